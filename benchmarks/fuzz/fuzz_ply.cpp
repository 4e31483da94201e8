// Hand-run fuzzer of the PLY reader (three encodings, every scalar type among the seeds); see fuzz_driver.h.
#include "../../tests/cpp/core/model_files/mesh_file_writers.h"
#include "fuzz_driver.h"
#include "kelvo_core/model/model_utils_meshio.h"

int main(int argc, char** argv) {
  using namespace kelvo::test::meshfiles;
  const Mesh cube = Cube(0, 2);
  const auto& types = PlyTypes();
  std::vector<std::string> seeds;
  for (int e = 0; e < 3; ++e) {
    for (size_t t = 0; t < types.size(); ++t) {
      seeds.push_back(WritePly(cube, Encoding(e), types[t], types[(t + 1) % 6], types[(t + 2) % 6]));
    }
  }
  return kelvo::fuzz::Run(argc, argv, "ply", seeds, kelvo::fuzz::ModelReader(kelvo::model::LoadPlyFromBytes));
}
