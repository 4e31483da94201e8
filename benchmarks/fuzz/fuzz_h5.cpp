// Hand-run fuzzer of the HDF5 model reader over file images in memory; the seeds are model files this writer
// makes. Extra seed files (for instance files written by h5py) can be given on the command line. See
// fuzz_driver.h.
#include <H5Cpp.h>

#include <filesystem>

#include "../../tests/cpp/core/model_files/mesh_file_writers.h"
#include "fuzz_driver.h"
#include "kelvo_core/model/model_utils_hdf5.h"
#include "kelvo_core/utils/group_rw.h"

int main(int argc, char** argv) {
  using namespace kelvo;
  {
    std::lock_guard<std::recursive_mutex> lock(GetHdf5Mutex());
    H5::Exception::dontPrint();
  }
  ModelData model = test::meshfiles::Expected(test::meshfiles::Cube(-1, 1));
  model.mesh->skinning = SkinningData{1, {}, {}};
  model.mesh->skinning->indices.Resize(8);
  model.mesh->skinning->weights.Resize(8, 1.0);
  model.blending.emplace().PushBack(BlendingData{DynamicString("smile"), {0, 1, 2, 3}, {0.5, 0.5, 1, 0}});
  model.sphere = Sphere{Real3{{0, 0, 0}}, 1};
  GridSdfData& sdf = model.sdf.emplace();
  sdf.dims = Int3{{2, 2, 2}};
  sdf.values.Resize(8, -0.5);
  sdf.scale = Real3{{1, 1, 1}};
  PerElementSoftMaterialData& material = model.material.emplace();
  material.type = SoftMaterialType::ARAP;
  material.arapStiffness = {1, 2};
  const std::string path = (std::filesystem::temp_directory_path() / "kelvo_fuzz_seed.h5").string();
  Error error;
  model::SaveToH5File(MakeView(model), path, error);
  std::ifstream in(path, std::ios::binary);
  const std::string seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return fuzz::Run(argc, argv, "h5", {seed}, fuzz::ModelReader(model::LoadFromH5Bytes));
}
