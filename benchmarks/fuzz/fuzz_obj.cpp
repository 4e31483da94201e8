// Hand-run fuzzer of the OBJ reader; see fuzz_driver.h.
#include "../../tests/cpp/core/model_files/mesh_file_writers.h"
#include "fuzz_driver.h"
#include "kelvo_core/model/model_utils_meshio.h"

// Hands two OBJ seeds and the loader to the shared mutation loop, whose result becomes the exit
// code.
int main(int argc, char** argv) {
  using namespace kelvo::test::meshfiles;
  // In OBJ, -1 means the latest vertex, so the second seed's face reads 1 2 3 3, a quad repeating
  // a corner.
  return kelvo::fuzz::Run(argc, argv, "obj", {WriteObj(Cube(-1.25, 0.5)), "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3 -1\n"},
                          kelvo::fuzz::ModelReader(kelvo::model::LoadObjFromBytes));
}
