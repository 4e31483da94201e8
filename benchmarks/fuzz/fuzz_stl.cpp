// Hand-run fuzzer of the STL reader (ASCII and binary); see fuzz_driver.h.
#include "../../tests/cpp/core/model_files/mesh_file_writers.h"
#include "fuzz_driver.h"
#include "kelvo_core/model/model_utils_meshio.h"

int main(int argc, char** argv) {
  using namespace kelvo::test::meshfiles;
  const Mesh cube = Cube(-1.25, 0.5);
  return kelvo::fuzz::Run(argc, argv, "stl",
                          {WriteStlAscii(cube, "\n"), WriteStlAscii(cube, "\r\n"), WriteStlBinary(cube, "solid x")},
                          kelvo::fuzz::ModelReader(kelvo::model::LoadStlFromBytes));
}
