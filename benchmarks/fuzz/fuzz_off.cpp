// Hand-run fuzzer of the OFF reader; see fuzz_driver.h.
#include "../../tests/cpp/core/model_files/mesh_file_writers.h"
#include "fuzz_driver.h"
#include "kelvo_core/model/model_utils_meshio.h"

// Runs the shared mutation loop on the OFF loader, which accepts an input when its error stays
// clear.
int main(int argc, char** argv) {
  using namespace kelvo::test::meshfiles;
  const Mesh cube = Cube(-1.25, 0.5);
  // One cube written with the flag both ways, so rounds can start from, or splice together, either
  // form.
  return kelvo::fuzz::Run(argc, argv, "off", {WriteOff(cube, true), WriteOff(cube, false)},
                          kelvo::fuzz::ModelReader(kelvo::model::LoadOffFromBytes));
}
