// The HDF5 model file: round trips of every kind of model data, the names older files use, the overwrite rules,
// atomic saves, the HDF5 lock, and hostile files.
#include <H5Cpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "kelvo_core/model/model_utils_hdf5.h"
#include "kelvo_core/utils/debug.h"
#include "kelvo_core/utils/group_rw.h"
#include "model_file_test_utils.h"

namespace test_model_h5 {

#if defined(__SANITIZE_ADDRESS__)
// libhdf5 1.10 leaks a few hundred bytes on some of its error paths for damaged files (the truncation and
// mutation test below); those leaks are the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libhdf5_serial.so\n"; }
#endif

namespace {

using namespace kelvo;
using kelvo::test::LogRecorder;
using kelvo::test::ReadBytes;
using kelvo::test::WriteBytes;

// Builds a model whose array lengths agree with each other, because the writer refuses arrays that
// do not fit their dimensions. The mesh has 15 coordinates, so 5 nodes, and 8 indices at 4 per
// element, so 2 elements. Its skinning needs 5 nodes times 2 weights, which gives 10 indices and
// 10 weights. Tests that change one length rely on everything else here being consistent.
ModelData FullModel() {
  ModelData model;
  MeshData& mesh = model.mesh.emplace();
  mesh.nodesPerElement = 4;
  // One third has no exact binary form, so comparing for equality after a load shows that doubles
  // come back bit for bit and not through rounded text.
  mesh.coordinates = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1.0 / 3.0, 0.25, -2.5e-7};
  mesh.connectivity = {0, 1, 2, 3, 1, 2, 3, 4};
  mesh.skinning = SkinningData{2, {0, 1, 1, 2, 2, 3, 3, 0, 4, 4}, {0.5, 0.5, 0.1, 0.9, 1, 0, 0.3, 0.7, 0.2, 0.8}};
  MeshData& visual = model.visualMesh.emplace();
  visual.nodesPerElement = 3;
  visual.coordinates = {0, 0, 0, 2, 0, 0, 0, 2, 0};
  visual.connectivity = {0, 2, 1};
  visual.skinning = SkinningData{1, {4, 0, 1}, {1, 1, 1}};
  auto& blending = model.blending.emplace();
  blending.PushBack(BlendingData{DynamicString("smile"), {0, 1, 2, 3}, {0.5, 0.5, 0.25, 0.75}});
  blending.PushBack(BlendingData{DynamicString("a frown"), {4, 3, 2, 1}, {1, 0, 0.125, 0.875}});
  model.constrainedNodes = DynamicArray<int32_t>{0, 3};
  model.elementFrameAxes = DynamicArray<double>{0, 0, 1, 0, 1, 0};
  model.box = Box{Real3{{1, 2, 3}}, Real3{{0.5, 0.25, 4}}, Quaternion{0, 0.6, 0, 0.8}};
  model.plane = Plane{Real3{{0, 0, 1}}, -1.5};
  model.sphere = Sphere{Real3{{-1, 0, 1}}, 0.75};
  GridSdfData& sdf = model.sdf.emplace();
  sdf.dims = Int3{{2, 3, 4}};
  // The grid needs exactly 2 * 3 * 4 = 24 values; they run from -1.0 to about 1.3, so both signs
  // occur.
  for (int i = 0; i < 24; ++i) sdf.values.PushBack(0.1 * i - 1.0);
  sdf.bounds = MakeAabb(Real3{{-1, -2, -3}}, Real3{{1, 2, 3}});
  sdf.negativeValueBounds = MakeAabb(Real3{{-0.5, -1, -1.5}}, Real3{{0.5, 1, 1.5}});
  sdf.scale = Real3{{2, 2, 3}};
  sdf.rotation = Quaternion{0.6, 0, 0, 0.8};
  sdf.translation = Real3{{0, 1, 0}};
  PerElementSoftMaterialData& material = model.material.emplace();
  material.type = SoftMaterialType::ACTIVE_SHAPE_TARGETING_ARAP;
  material.psdStrategy = MaterialPsdStrategy::PROJECTION;
  material.youngsModulus = {1e5, 2e5};
  material.poissonRatio = {0.3, 0.45};
  material.anisoAlpha = {1, 2};
  material.anisoLength = {0.9, 1.1};
  material.anisoTheta = {0.1, 0.2};
  material.anisoPhi = {0.3, 0.4};
  material.arapStiffness = {10, 20};
  // Six values per element for the two elements, hence 12. The reader refuses a tensor whose rows
  // are not six wide.
  material.shapeTargetTensor = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  return model;
}

// Returns what was read back from the file, not the model passed in, so a caller can compare the
// two. One Error runs through both steps, and checking it once afterwards covers the save and the
// load.
ModelData Save(const ModelData& model, const std::string& path, Error& error) {
  model::SaveToH5File(MakeView(model), path, error);
  return model::LoadFromH5File(path, error);
}

// The base supplies PathOf and the scratch directory `folder`, whose entries one test counts to
// prove that a failed save leaves nothing behind.
class ModelH5 : public kelvo::test::ScratchFolderTest {};

TEST_F(ModelH5, EveryPartSurvivesSaveAndLoadFromFileAndFromBytes) {
  const ModelData model = FullModel();
  const std::string path = PathOf("sub/dir/model.h5");  // missing folders are created
  Error error;
  EXPECT_EQ(Save(model, path, error), model);
  ASSERT_TRUE(error.IsOK()) << error.message;
  const std::string bytes = ReadBytes(path);
  ASSERT_TRUE(IsHdf5Data(Span<const char>(bytes.data(), bytes.size())));
  // Loading from memory has to give the same model as loading by path. The Error can be used again
  // because the assertion above has shown it to be OK.
  EXPECT_EQ(model::LoadFromH5Bytes(Span<const char>(bytes.data(), bytes.size()), error), model);
  EXPECT_TRUE(error.IsOK()) << error.message;
}

TEST_F(ModelH5, EachPartAloneRoundTrips) {
  const ModelData full = FullModel();
  // All twelve cases are saved to the same path one after another. Each save therefore also
  // replaces the file of the case before it, and a part left over from that file would make the
  // comparison fail.
  std::vector<ModelData> cases(12);
  cases[0] = ModelData{};  // no groups at all
  cases[1].mesh = full.mesh;
  cases[2].mesh = full.mesh, cases[2].blending = full.blending;
  cases[3].mesh = full.mesh, cases[3].constrainedNodes = full.constrainedNodes;
  cases[4].mesh = full.mesh, cases[4].elementFrameAxes = full.elementFrameAxes;
  cases[5].visualMesh = full.visualMesh;
  cases[6].sdf = full.sdf;
  // FullModel sets all three optional transforms, so they are cleared here to check that an absent
  // transform loads as absent and not as an identity value.
  cases[6].sdf->scale.reset(), cases[6].sdf->rotation.reset(), cases[6].sdf->translation.reset();
  // Even a default material carries a type that has to be written, since a material group without
  // one does not load.
  cases[7].material = PerElementSoftMaterialData{};  // defaults, no arrays
  cases[8].box = Box{};
  cases[9].plane = full.plane;
  cases[10].sphere = full.sphere;
  cases[11].mesh = MeshData{3, {}, {}, std::nullopt};  // an empty mesh: a (0, 3) coordinate dataset
  cases[11].mesh->nodesPerElement = 2;                    // as a mesh without connectivity reads back
  for (size_t i = 0; i < cases.size(); ++i) {
    Error error;
    EXPECT_EQ(Save(cases[i], PathOf("part.h5"), error), cases[i]) << "case " << i;
    EXPECT_TRUE(error.IsOK()) << "case " << i << ": " << error.message;
  }
}

// An optional that holds an empty array does not survive the round trip: it comes back without a
// value. For this reason the loaded model is not compared with the saved one as a whole; only the
// mesh has to be equal.
TEST_F(ModelH5, PresentButEmptyArraysAreNotWrittenAndLoadAbsent) {
  ModelData model;
  model.mesh = FullModel().mesh;
  model.blending.emplace();
  model.constrainedNodes.emplace();
  model.elementFrameAxes.emplace();
  Error error;
  const ModelData loaded = Save(model, PathOf("m.h5"), error);
  ASSERT_TRUE(error.IsOK()) << error.message;
  EXPECT_FALSE(loaded.blending || loaded.constrainedNodes || loaded.elementFrameAxes);
  EXPECT_EQ(loaded.mesh, model.mesh);
}

// Builds a file by hand through the group writer.
template <typename F>
void WriteFile(const std::string& path, F body) {
  Error error;
  std::unique_ptr<GroupWriter> writer = CreateGroupWriterH5(path, error);
  // ASSERT_TRUE returns from this helper only, so the calling test goes on after a failure here.
  // It still has to stand before the next line, which dereferences the writer.
  ASSERT_TRUE(writer) << error.message;
  // The body records its failures in the same Error, which is checked once at the end. The writer
  // is destroyed when the helper returns, so callers open the path only after that.
  body(*writer, error);
  ASSERT_TRUE(error.IsOK()) << error.message;
}

// Passes values and dimensions on without comparing them, so a test can hand over a mismatch on
// purpose, such as 7 values for dimensions {2, 3}, and see the writer's own check report it.
void WriteDoubles(GroupWriter& writer, const char* name, std::vector<double> values, std::vector<uint64_t> dims,
                  Error& error) {
  writer.WriteDataset(name, Span<const double>(values.data(), values.size()),
                      Span<const uint64_t>(dims.data(), dims.size()), error);
}

// The length is passed explicitly and counts no terminator, so empty text is written with length
// 0.
void WriteText(GroupWriter& writer, const char* name, std::string_view text, Error& error) {
  writer.WriteAttribute(name, text.data(), text.size(), error);
}

void WriteInt(GroupWriter& writer, const char* name, int32_t value, Error& error) {
  writer.WriteAttribute(name, &value, 1, error);
}

// One way to fill the material group and what loading it must give. A non-null `message` means the
// load has to fail with exactly that text, and `warning` and `check` are then not looked at. With
// a null `message` the load has to succeed and `check` is called without a test, so it must be
// set.
struct MaterialCase {
  const char* what;
  std::function<void(GroupWriter&, Error&)> write;
  const char* message;  // null: loads
  const char* warning;  // logged on WARNING when non-null
  std::function<void(const PerElementSoftMaterialData&)> check;
};

// Runs each way of writing a material group through a real file. The rule for renamed fields is
// that the older name alone loads with a warning, while the old and the new name together are an
// error, even when both hold the same value.
TEST_F(ModelH5, MaterialAcceptsOlderNamesAndRefusesAmbiguity) {
  using MD = const PerElementSoftMaterialData&;
  // The five cases that load come first, the ones that must be refused follow. A null warning
  // means that the log is not checked, not that it has to be empty.
  const std::vector<MaterialCase> cases = {
      {"older attribute name and enumerator name",
       [](GroupWriter& w, Error& e) { WriteText(w, "material_type", "StableNeoHookean", e); }, nullptr,
       "['material']['material_type'] is deprecated", [](MD m) { EXPECT_EQ(m.type, SoftMaterialType::NEO_HOOKEAN); }},
      {"name in another case", [](GroupWriter& w, Error& e) { WriteText(w, "type", "activeneohookean", e); }, nullptr,
       nullptr, [](MD m) { EXPECT_EQ(m.type, SoftMaterialType::ACTIVE_NEO_HOOKEAN); }},
      {"integer type", [](GroupWriter& w, Error& e) { WriteInt(w, "type", 3, e); }, nullptr,
       "Integer-based encoding for HDF5 attribute ['material']['type'] is deprecated",
       [](MD m) { EXPECT_EQ(m.type, SoftMaterialType::ACTIVE_NEO_HOOKEAN); }},
      {"mu for the ARAP stiffness",
       [](GroupWriter& w, Error& e) {
         // A type is written although this case is about the stiffness: without one the load would
         // fail with "Missing material type." The later cases about arrays and strategies write
         // one for the same reason.
         WriteText(w, "type", "Arap", e);
         WriteDoubles(w, "mu", {4, 5}, {2}, e);
       },
       nullptr, "HDF5 dataset 'mu' for ARAP stiffness is deprecated",
       [](MD m) { EXPECT_EQ(m.arapStiffness, (DynamicArray<double>{4, 5})); }},
      {"shape_targets for the tensor",
       [](GroupWriter& w, Error& e) {
         WriteText(w, "type", "Arap", e);
         // One row of six columns, which the reader flattens to the six values expected below.
         WriteDoubles(w, "shape_targets", {1, 2, 3, 4, 5, 6}, {1, 6}, e);
       },
       nullptr, "HDF5 dataset 'shape_targets' for shape target tensor is deprecated",
       [](MD m) { EXPECT_EQ(m.shapeTargetTensor.size(), 6u); }},
      {"no type", [](GroupWriter&, Error&) {}, "Missing material type.", nullptr, nullptr},
      {"both type names",
       [](GroupWriter& w, Error& e) {
         // Both names carry the same text, so the refusal comes from both being present and not
         // from a contradiction between them.
         WriteText(w, "type", "Arap", e);
         WriteText(w, "material_type", "Arap", e);
       },
       "Both 'type' and 'material_type' found. Exactly one must be provided.", nullptr, nullptr},
      {"both stiffness names",
       [](GroupWriter& w, Error& e) {
         WriteText(w, "type", "Arap", e);
         WriteDoubles(w, "arap_stiffness", {1}, {1}, e);
         WriteDoubles(w, "mu", {1}, {1}, e);
       },
       "Both 'arap_stiffness' and 'mu' found. At most one may be provided.", nullptr, nullptr},
      {"both tensor names",
       [](GroupWriter& w, Error& e) {
         WriteText(w, "type", "Arap", e);
         WriteDoubles(w, "shape_target_tensor", {1, 2, 3, 4, 5, 6}, {1, 6}, e);
         WriteDoubles(w, "shape_targets", {1, 2, 3, 4, 5, 6}, {1, 6}, e);
       },
       "Both 'shape_target_tensor' and 'shape_targets' found. At most one may be provided.", nullptr, nullptr},
      {"unknown type name", [](GroupWriter& w, Error& e) { WriteText(w, "type", "Rubber", e); },
       "Unknown SoftMaterialType in HDF5 file.", nullptr, nullptr},
      {"integer strategy",
       [](GroupWriter& w, Error& e) {
         WriteText(w, "type", "Arap", e);
         // An integer is still accepted for `type`, with a warning, but not for this attribute,
         // where it is an error.
         WriteInt(w, "psd_strategy", 2, e);
       },
       "Integer-based encoding for HDF5 attribute 'psd_strategy' is no longer supported. Please update the HDF5 "
       "file to use string-based encoding.",
       nullptr, nullptr},
      {"unknown strategy",
       [](GroupWriter& w, Error& e) {
         WriteText(w, "type", "Arap", e);
         WriteText(w, "psd_strategy", "Sometimes", e);
       },
       "Unknown MaterialPsdStrategy in HDF5 file.", nullptr, nullptr},
      {"tensor of five columns",
       [](GroupWriter& w, Error& e) {
         WriteText(w, "type", "Arap", e);
         // The values fill the {1, 5} dimensions, so the writer accepts the dataset and it is the
         // reader that rejects the width.
         WriteDoubles(w, "shape_target_tensor", {1, 2, 3, 4, 5}, {1, 5}, e);
       },
       "shape_target_tensor has incorrect number of columns.", nullptr, nullptr},
      {"older tensor of five columns",
       [](GroupWriter& w, Error& e) {
         WriteText(w, "type", "Arap", e);
         // The message has to name the dataset that is in the file, `shape_targets`, and not its
         // newer name.
         WriteDoubles(w, "shape_targets", {1, 2, 3, 4, 5}, {1, 5}, e);
       },
       "shape_targets has incorrect number of columns.", nullptr, nullptr},
  };
  for (const MaterialCase& c : cases) {
    const std::string path = PathOf("material.h5");
    WriteFile(path, [&](GroupWriter& writer, Error& error) {
      // The scope has to live until the lambda ends: leaving the group happens in its destructor,
      // and everything the case writes must land inside "material".
      GroupWriterScope scope = writer.EnterGroup("material", error);
      c.write(writer, error);
    });
    // Created only after the file is written, so that it records the lines of the load alone.
    LogRecorder log;
    Error error;
    const ModelData loaded = model::LoadFromH5File(path, error);
    if (c.message) {
      EXPECT_STREQ(error.message, c.message) << c.what;
      // After an expected failure there is no material to look at, so the checks below are
      // skipped.
      continue;
    }
    ASSERT_TRUE(error.IsOK()) << c.what << ": " << error.message;
    // Has to be an assertion that stops the test, because the next line dereferences the optional.
    ASSERT_TRUE(loaded.material) << c.what;
    c.check(*loaded.material);
    if (c.warning) {
      EXPECT_TRUE(log.Contains(LogChannel::WARNING, c.warning)) << c.what;
    }
  }
}

// A log callback may be Python code that waits for the interpreter lock, which a thread waiting for the HDF5 lock may
// hold: the warnings of a load reach the callback only after the lock is released.
TEST_F(ModelH5, WarningsReachTheLogCallbackAfterTheHdf5LockIsReleased) {
  const std::string path = PathOf("old.h5");
  // Uses two older names, `material_type` and `mu`, so that the load gives two warnings and the
  // callback runs more than once.
  WriteFile(path, [&](GroupWriter& writer, Error& error) {
    GroupWriterScope scope = writer.EnterGroup("material", error);
    WriteText(writer, "material_type", "Arap", error);
    WriteDoubles(writer, "mu", {4, 5}, {2}, error);
  });
  std::vector<bool> lockFree;
  SetLogCallback([&](LogChannel, const char*, const char*, int) {
    bool free = false;
    // The mutex is recursive, so trying it on the thread that runs the callback would succeed even
    // if that thread still held it. A separate thread gives the true answer. The temporary lock is
    // released at the end of the expression, so the probe does not keep the mutex.
    std::thread([&] { free = std::unique_lock<std::recursive_mutex>(GetHdf5Mutex(), std::try_to_lock).owns_lock(); })
        .join();
    lockFree.push_back(free);
  });
  Error error;
  const ModelData loaded = model::LoadFromH5File(path, error);
  // The callback refers to the local vector, so it is removed before the first assertion that
  // could leave the test early.
  SetLogCallback({});
  ASSERT_TRUE(error.IsOK()) << error.message;
  EXPECT_EQ(lockFree, (std::vector<bool>{true, true}));  // two deprecation warnings
}

// An integer type is taken over without a check against the known enumerators, so 9 loads as 9.
// Saving then finds no name for it, reports this through the assert callback only, and writes
// empty text, which the next load refuses as an unknown name.
TEST_F(ModelH5, ATypeWithoutANameLoadsButSavesAsEmptyTextThatNoLongerLoads) {
  const std::string path = PathOf("m.h5");
  WriteFile(path, [&](GroupWriter& writer, Error& error) {
    GroupWriterScope scope = writer.EnterGroup("material", error);
    WriteInt(writer, "type", 9, error);
  });
  Error error;
  const ModelData loaded = model::LoadFromH5File(path, error);
  ASSERT_TRUE(error.IsOK()) << error.message;
  EXPECT_EQ(static_cast<int>(loaded.material->type), 9);

  std::vector<std::string> reports;
  // Collects the reports so that the test can compare them. After the callback returns false the
  // save carries on, and it ends without setting the Error.
  SetAssertCallback([&](const char* expression, const char* message, const char*, int) {
    reports.push_back(std::string(expression) + " | " + message);
    return false;
  });
  model::SaveToH5File(MakeView(loaded), path, error);
  SetAssertCallback({});
  EXPECT_TRUE(error.IsOK()) << error.message;
  // Stops the test unless there is exactly one report, since the next line reads the first
  // element.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "typeStr && typeStr[0] != '\\0' | Unknown SoftMaterialType enum value.");
  model::LoadFromH5File(path, error);
  EXPECT_STREQ(error.message, "Unknown SoftMaterialType in HDF5 file.");
}

// Builds one file that touches several reader rules at once. The inner braces matter: each closes
// its group scopes, so that the next group becomes a sibling at the root and not a child of the
// one before.
TEST_F(ModelH5, ReaderRulesForMeshesGridsAndUnsupportedGroups) {
  const std::string path = PathOf("m.h5");
  WriteFile(path, [&](GroupWriter& writer, Error& error) {
    {
      GroupWriterScope mesh = writer.EnterGroup("mesh", error);
      // Two nodes and no connectivity: the mesh still loads, with empty connectivity and 2 nodes
      // per element, as expected below.
      WriteDoubles(writer, "coordinates", {0, 0, 0, 1, 1, 1}, {2, 3}, error);  // no connectivity
      // Entered while the mesh scope is still open, so this becomes mesh/skinning. The scopes are
      // destroyed in reverse order, the inner group first.
      GroupWriterScope skinning = writer.EnterGroup("skinning", error);
      WriteDoubles(writer, "weights", {1, 1}, {2, 1}, error);
      const int32_t indices[] = {0, 1};
      const uint64_t dims[] = {2, 1};
      writer.WriteDataset("indices", Span<const int32_t>(indices, 2), Span<const uint64_t>(dims, 2), error);
    }
    {
      GroupWriterScope visual = writer.EnterGroup("visual_mesh", error);  // only a subgroup: absent
      GroupWriterScope inner = writer.EnterGroup("embedding", error);
    }
    {
      GroupWriterScope sdf = writer.EnterGroup("sdf", error);
      // The value is 2.0, not 1, so the scale read back as {2, 2, 2} cannot be mistaken for a
      // scale of one.
      const double one = 2.0;
      writer.WriteAttribute("translation", &one, 1, error);  // on the group: never looked at
      // From here on attributes attach to this dataset and no longer to the group, because the
      // writer's location follows the last dataset written. The order is what separates the
      // ignored translation above from the bounds and the scale below.
      WriteDoubles(writer, "grid", std::vector<double>(8, 1.0), {2, 2, 2}, error);
      const double corner[3] = {0, 0, 0};
      for (const char* name : {"grid_min", "grid_max", "collider_min", "collider_max"}) {
        writer.WriteAttribute(name, corner, 3, error);
      }
      writer.WriteAttribute("scale", &one, 1, error);  // one value: uniform scale
    }
    // An empty group of this name is enough to set `experimentalDataDetected`; its contents play
    // no part in this test.
    GroupWriterScope sampleMeshes = writer.EnterGroup("sample_meshes", error);
  });
  Error error;
  const ModelData loaded = model::LoadFromH5File(path, error);
  ASSERT_TRUE(error.IsOK()) << error.message;
  EXPECT_EQ(loaded.mesh->nodesPerElement, 2);
  EXPECT_TRUE(loaded.mesh->connectivity.empty());
  EXPECT_EQ(loaded.mesh->skinning->weightsPerNode, 1);
  EXPECT_FALSE(loaded.visualMesh);
  EXPECT_EQ(loaded.sdf->scale, (Real3{{2, 2, 2}}));
  // Shows that the attribute on the group was ignored; transforms count only on the grid dataset.
  EXPECT_FALSE(loaded.sdf->translation);
  EXPECT_EQ(loaded.sdf->dims, (Int3{{2, 2, 2}}));
  EXPECT_TRUE(loaded.experimentalDataDetected);
}

TEST_F(ModelH5, EmbeddingWinsOverSkinningUnderEitherMesh) {
  const std::string path = PathOf("m.h5");
  WriteFile(path, [&](GroupWriter& writer, Error& error) {
    GroupWriterScope mesh = writer.EnterGroup("mesh", error);
    WriteDoubles(writer, "coordinates", {0, 0, 0}, {1, 3}, error);
    // Both groups are written into the same mesh, with 1 weight per node under "skinning" and 2
    // under "embedding". The count that is loaded tells which group the reader chose.
    for (const auto& [group, perNode] : {std::pair{"skinning", 1}, std::pair{"embedding", 2}}) {
      GroupWriterScope skin = writer.EnterGroup(group, error);
      const uint64_t dims[] = {1, uint64_t(perNode)};
      const std::vector<int32_t> indices(perNode, 0);
      WriteDoubles(writer, "weights", std::vector<double>(perNode, 0.5), {1, uint64_t(perNode)}, error);
      writer.WriteDataset("indices", Span<const int32_t>(indices.data(), indices.size()),
                          Span<const uint64_t>(dims, 2), error);
    }
  });
  Error error;
  EXPECT_EQ(model::LoadFromH5File(path, error).mesh->skinning->weightsPerNode, 2);
  EXPECT_TRUE(error.IsOK()) << error.message;
}

TEST_F(ModelH5, ShapeMismatchesAreReported) {
  struct Case {
    const char* what;
    std::function<void(ModelData&)> change;
    const char* message;
  };
  // Each entry spoils one thing in a fresh FullModel. For example, the skinning needs 5 nodes
  // times 2 = 10 indices and is cut to 9, and a blending entry keeps 2 of its 4 indices. Renaming
  // the second blending entry to "smile" repeats the name of the first, and the second group of
  // that name cannot be created.
  const std::vector<Case> cases = {
      {"no nodes per element", [](ModelData& m) { m.mesh->nodesPerElement = 0; },
       "Mesh data must have at least one node per element."},
      {"no weights per node", [](ModelData& m) { m.mesh->skinning->weightsPerNode = 0; },
       "Skinning data must have at least one weight per node."},
      {"skinning arrays of other lengths", [](ModelData& m) { m.mesh->skinning->indices.Resize(9); },
       "Total data size does not match the given dimensions."},
      {"blending arrays of other lengths", [](ModelData& m) { (*m.blending)[1].indices.Resize(2); },
       "Total data size does not match the given dimensions."},
      {"two blending entries of one name", [](ModelData& m) { (*m.blending)[1].sourceShape = "smile"; },
       "Failed to create group"},
      {"empty grid axis", [](ModelData& m) { m.sdf->dims = Int3{{4, 0, 4}}; }, "Invalid SDF grid dimensions"},
  };
  const std::string path = PathOf("keep.h5");
  const ModelData original = FullModel();
  Error error;
  model::SaveToH5File(MakeView(original), path, error);
  ASSERT_TRUE(error.IsOK());
  // Keeps the exact bytes of a good file, so that the loop can show that a failed save changes
  // nothing in it, not even metadata.
  const std::string before = ReadBytes(path);
  for (const Case& c : cases) {
    // Built anew for each case, so that one change cannot hide or cause the failure of the next.
    ModelData model = FullModel();
    c.change(model);
    Error saveError;
    model::SaveToH5File(MakeView(model), path, saveError);
    EXPECT_STREQ(saveError.message, c.message) << c.what;
    // The failed save left the old file as it was, and no temporary file behind.
    EXPECT_EQ(ReadBytes(path), before) << c.what;
    // Exactly one entry may be in the folder, keep.h5 itself; a leftover temporary file would make
    // it two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1)
        << c.what;
  }
}

TEST_F(ModelH5, OverwriteWarnsOnlyWhenUnsupportedGroupsWouldBeLost) {
  const std::string path = PathOf("m.h5");
  WriteFile(path, [](GroupWriter& writer, Error& error) {
    // Each scope ends with its loop pass, so the three groups are siblings at the root.
    // "mesh_extra" is not in the expected warning, which shows that an unfamiliar name alone does
    // not cause one. The warning lists "rom, bsh" although "bsh" was written first, so its order
    // does not come from the file.
    for (const char* name : {"bsh", "mesh_extra", "rom"}) GroupWriterScope scope = writer.EnterGroup(name, error);
  });
  {
    LogRecorder log;
    model::WarnIfH5OverwriteLosesData(path);
    // One line in total, not one per lost group. It stops the test here because the lines below
    // read the first entry.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].channel, LogChannel::WARNING);
    EXPECT_EQ(log.lines[0].text,
              "Model file \"" + path +
                  "\" is being overwritten in a way that will lose data. The file previously contained the following "
                  "data types, which will not be preserved because they are not supported by the ModelData struct: "
                  "rom, bsh. If this was a mistake, then revert the change.\n");
  }
  for (const char* content : {"{\"mesh\": {}}", ""}) {  // not HDF5: no warning, no exception line
    WriteBytes(path, content);
    LogRecorder log;
    model::WarnIfH5OverwriteLosesData(path);
    EXPECT_TRUE(log.lines.empty());
    // The ERROR channel has to be on after the call, so the check may not buy its silence by
    // leaving that channel switched off.
    EXPECT_TRUE(IsLogChannelEnabled(LogChannel::ERROR));
  }
  LogRecorder log;
  model::WarnIfH5OverwriteLosesData(PathOf("missing.h5"));
  EXPECT_TRUE(log.lines.empty());
}

// A failed load returns an empty model together with the message. Failures found early have fixed
// texts, whereas a file the library cannot open gives a message that also names the path and a
// reason.
TEST_F(ModelH5, FailuresOfOpeningFiles) {
  struct Case {
    std::function<ModelData(Error&)> load;
    const char* message;
  };
  const std::string json = PathOf("model.json");
  WriteBytes(json, "{}");
  // The length 8 is given explicitly to take the whole signature. The bytes pass as HDF5 by their
  // start, but 200 filler bytes follow, so opening them still has to fail cleanly with an Error.
  const std::string fakeHdf5 = std::string("\x89HDF\r\n\x1a\n", 8) + std::string(200, 'x');
  const std::vector<Case> cases = {
      {[&](Error& e) { return model::LoadFromH5File(PathOf("missing.h5"), e); }, "File not found"},
      {[&](Error& e) { return model::LoadFromH5File("", e); }, "Invalid file path"},
      {[&](Error& e) { return model::LoadFromH5Bytes(Span<const char>(fakeHdf5.data(), fakeHdf5.size()), e); },
       "Not a valid HDF5 file"},
      {[&](Error& e) { return model::LoadFromH5Bytes(Span<const char>(), e); }, "Not a valid HDF5 file"},
  };
  for (const Case& c : cases) {
    LogRecorder log;
    Error error;
    EXPECT_EQ(c.load(error), ModelData{});
    EXPECT_STREQ(error.message, c.message);
  }
  // A file HDF5 cannot open: the Error names the file and HDF5's reason; nothing is logged and HDF5
  // prints nothing.
  {
    LogRecorder log;
    Error error;
    // The HDF5 library prints its error stack to stderr by default, past the log callback, so
    // stderr itself has to be captured to prove that nothing is printed.
    testing::internal::CaptureStderr();
    model::LoadFromH5File(json, error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(log.lines.empty());
    // The reason after this prefix is the library's own wording, so the test only requires the
    // message to start with the prefix and to be longer than it.
    const std::string prefix = "Failed to open HDF5 file '" + json + "': ";
    // Has to stop the test on null, because building a std::string from a null pointer is
    // undefined.
    ASSERT_NE(error.message, nullptr);
    EXPECT_EQ(std::string(error.message).rfind(prefix, 0), 0u) << error.message;
    EXPECT_GT(std::strlen(error.message), prefix.size()) << "no reason given";
  }
  // Nor when it cannot create one: a directory stands where the file should go, or the folder takes
  // no new files (HDF5 fails to create the file written first).
  const std::string folder = PathOf("folder.h5");
  // In the rest of this test `folder` means this local path and not the fixture's member of the
  // same name.
  std::filesystem::create_directories(folder);
  for (const std::string& path : {folder, std::string("/proc/self/model.h5")}) {
    Error error;
    testing::internal::CaptureStderr();
    model::SaveToH5File(MakeView(FullModel()), path, error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(error.message, nullptr);
    // The expected prefix has no closing quote after the path, so it also matches when the file
    // being created has a longer name that starts with the path.
    EXPECT_EQ(std::string(error.message).rfind("Failed to create HDF5 file '" + path, 0), 0u) << error.message;
  }
  // A recorded failure stops everything before any file is touched.
  Error failed;
  // An Error that is already set when the save begins keeps its first message, and the save
  // returns without creating a file.
  failed.Set("earlier", "here", 1);
  model::SaveToH5File(MakeView(FullModel()), PathOf("never.h5"), failed);
  EXPECT_FALSE(std::filesystem::exists(PathOf("never.h5")));
  EXPECT_STREQ(failed.message, "earlier");
}

TEST(Hdf5Signature, NeedsFiveBytesStartingWithTheSignature) {
  const std::string sig("\x89HDF", 4);
  EXPECT_FALSE(IsHdf5Data(Span<const char>()));
  EXPECT_FALSE(IsHdf5Data(Span<const char>(sig.data(), 4)));
  // The fifth byte here is not the one real files have, and the test still expects true: five
  // bytes must be present, but only the first four are compared. Four correct bytes alone are
  // refused, and so is a wrong first byte.
  const std::string five = sig + "!";
  EXPECT_TRUE(IsHdf5Data(Span<const char>(five.data(), 5)));
  const std::string other = "\x88HDF!";
  EXPECT_FALSE(IsHdf5Data(Span<const char>(other.data(), 5)));
}

TEST_F(ModelH5, LoadsSavesAndTheOverwriteCheckWaitForTheHdf5Lock) {
  const std::string path = PathOf("m.h5");
  Error error;
  model::SaveToH5File(MakeView(FullModel()), path, error);
  ASSERT_TRUE(error.IsOK());
  // Each operation uses its own Error, because it runs on a worker thread while the test thread
  // goes on.
  const std::vector<std::function<void()>> operations = {
      [&] {
        Error e;
        model::LoadFromH5File(path, e);
      },
      [&] {
        Error e;
        model::SaveToH5File(MakeView(FullModel()), PathOf("other.h5"), e);
      },
      [&] { model::WarnIfH5OverwriteLosesData(path); },
  };
  for (const auto& operation : operations) {
    std::atomic<bool> done{false};
    // The lock is taken before the worker starts, and the operation runs on another thread because
    // the mutex is recursive and would let this thread in again.
    std::unique_lock<std::recursive_mutex> lock(GetHdf5Mutex());
    std::thread worker([&] {
      operation();
      done = true;
    });
    // Gives the worker time to run into the lock. A slow machine cannot make the next check fail,
    // since the operation cannot finish while the lock is held, however long the worker takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done);  // the whole operation waits while another thread holds the lock
    // Must come before the join: the worker needs this lock to finish, so joining first would wait
    // for ever.
    lock.unlock();
    worker.join();
    EXPECT_TRUE(done);
  }
}

// Every prefix and many mutations of a file this writer made are refused or read, never crash: the writer uses
// the checksummed metadata format, so damaged metadata is refused before the library follows it.
TEST_F(ModelH5, TruncatedAndMutatedFilesGiveErrors) {
  const std::string path = PathOf("m.h5");
  Error error;
  model::SaveToH5File(MakeView(FullModel()), path, error);
  ASSERT_TRUE(error.IsOK());
  const std::string bytes = ReadBytes(path);
  {
    // This is a direct call into the library, so it needs the lock like any other. It turns off
    // the automatic error printing, which would otherwise flood the output with one stack for each
    // damaged input.
    std::lock_guard<std::recursive_mutex> lock(GetHdf5Mutex());
    H5::Exception::dontPrint();
  }
  LogRecorder quiet;
  // Steps through the prefix lengths 0, 97, 194 and so on, which keeps the run short. The full
  // length is never reached, so each input really is cut off and has to give an error.
  for (size_t n = 0; n < bytes.size(); n += 97) {
    Error e;
    model::LoadFromH5Bytes(Span<const char>(bytes.data(), n), e);
    EXPECT_FALSE(e.IsOK()) << "prefix of " << n << " bytes";
  }
  // The fixed seed gives the same mutations on every run, so a crash can be reproduced.
  std::mt19937 random(7);
  for (int trial = 0; trial < 1000; ++trial) {
    std::string mutated = bytes;
    for (int k = 0; k < 4; ++k) mutated[random() % mutated.size()] = static_cast<char>(random());
    Error e;
    // The result is not checked, because a mutation may hit plain array values and leave a file
    // that still loads. The test only requires that the call returns.
    model::LoadFromH5Bytes(Span<const char>(mutated.data(), mutated.size()), e);
  }
}

// A dataset that claims a billion rows while storing none is refused before anything is allocated for it.
TEST_F(ModelH5, DatasetsLargerThanTheirStoredDataAreRefused) {
  const std::string path = PathOf("huge.h5");
  {
    // The file is made with the library directly, because the group writer insists that the data
    // fill the dimensions. The block closes the file and releases the lock before the load.
    std::lock_guard<std::recursive_mutex> lock(GetHdf5Mutex());
    H5::H5File file(path, H5F_ACC_TRUNC);
    H5::Group mesh = file.createGroup("mesh");
    // The claimed size is 1,000,000,000 rows * 3 * 8 bytes, about 24 GB, so an allocation made on
    // trust would be hard to miss.
    const hsize_t dims[2] = {1000000000, 3};
    const hsize_t chunk[2] = {1024, 3};
    H5::DSetCreatPropList properties;
    // Chunks are needed for the deflate filter, and they also let the dataset exist without
    // storage: nothing is written below, so no chunk is ever stored.
    properties.setChunk(2, chunk);
    properties.setDeflate(6);
    mesh.createDataSet("coordinates", H5::PredType::NATIVE_DOUBLE, H5::DataSpace(2, dims), properties);
  }
  Error error;
  model::LoadFromH5File(path, error);
  EXPECT_STREQ(error.message, "Dataset is larger than the data stored in the file.");
}

// A model file cannot make the reader open or read other files: external links are not followed and data kept
// in external raw files is refused.
TEST_F(ModelH5, OtherFilesAreNeverReadThroughAModelFile) {
  const std::string secret = PathOf("secret.bin");
  // 48 bytes are exactly the 2 * 3 doubles declared further down, so the dataset is complete and
  // its size gives no reason to refuse it.
  kelvo::test::WriteBytes(secret, std::string(48, 'S'));
  Error error;
  // The target of the link holds a real mesh. If the reader followed the link, a mesh would appear
  // in the result.
  model::SaveToH5File(MakeView(FullModel()), PathOf("other.h5"), error);
  ASSERT_TRUE(error.IsOK());
  const std::string linked = PathOf("linked.h5"), external = PathOf("external.h5");
  {
    std::lock_guard<std::recursive_mutex> lock(GetHdf5Mutex());
    H5::H5File file(linked, H5F_ACC_TRUNC);
    // Creates an entry called "mesh" in the new file that points to /mesh in other.h5. The load of
    // this file succeeds without a mesh, while the raw external data below is an error.
    H5Lcreate_external(PathOf("other.h5").c_str(), "/mesh", file.getId(), "mesh", H5P_DEFAULT, H5P_DEFAULT);
    H5::H5File second(external, H5F_ACC_TRUNC);
    H5::Group mesh = second.createGroup("mesh");
    H5::DSetCreatPropList properties;
    // Places the dataset's values in the other file, from offset 0 for 48 bytes, instead of inside
    // the HDF5 file.
    properties.setExternal(secret.c_str(), 0, 48);
    const hsize_t dims[2] = {2, 3};
    mesh.createDataSet("coordinates", H5::PredType::NATIVE_DOUBLE, H5::DataSpace(2, dims), properties);
  }
  LogRecorder quiet;
  const ModelData viaLink = model::LoadFromH5File(linked, error);
  EXPECT_TRUE(error.IsOK()) << error.message;
  EXPECT_FALSE(viaLink.mesh);  // the link is not taken for a group of this file
  model::LoadFromH5File(external, error);
  EXPECT_STREQ(error.message, "Datasets stored outside the file are not supported.");
}

// ---- The group writer and reader ---------------------------------------------------------------------------------

class GroupRw : public kelvo::test::ScratchFolderTest {};

// Level 0 (and anything below) writes contiguous unfiltered datasets; other levels one chunk, shuffle, deflate.
TEST_F(GroupRw, CompressionLevelIsClampedAndChoosesTheLayout) {
  const std::string path = PathOf("levels.h5");
  {
    Error error;
    std::unique_ptr<GroupWriter> writer = CreateGroupWriterH5(path, error);
    for (const auto& [name, level] : {std::pair{"minus3", -3}, std::pair{"twelve", 12}, std::pair{"next", 0}}) {
      // The 0 paired with "next" is a filler that is never applied. That dataset is written at the
      // level set for "twelve".
      if (std::string(name) != "next") writer->SetCompressionLevel(level);
      WriteDoubles(*writer, name, std::vector<double>(100, 1.0), {50, 2}, error);
    }
    // Written while level 9 is still in force, yet expected to be contiguous: a dataset without
    // elements is not chunked or compressed.
    WriteDoubles(*writer, "empty", {}, {0, 3}, error);
    ASSERT_TRUE(error.IsOK()) << error.message;
  }
  std::lock_guard<std::recursive_mutex> lock(GetHdf5Mutex());
  H5::H5File file(path, H5F_ACC_RDONLY);
  // Describes how a dataset is stored as text, with its filters in the order they are applied, for
  // example "chunked shuffle deflate 9". A filter other than shuffle is labelled deflate along
  // with its first parameter, which for deflate is the level.
  auto layout = [&](const char* name) {
    const H5::DSetCreatPropList properties = file.openDataSet(name).getCreatePlist();
    std::string text = properties.getLayout() == H5D_CHUNKED ? "chunked" : "contiguous";
    for (int i = 0; i < properties.getNfilters(); ++i) {
      unsigned flags = 0, values[4] = {};
      // Goes in as the capacity of `values` and comes back as the number of parameters the filter
      // has, so it has to be set again for each filter.
      size_t count = 4;
      char filterName[32];
      const H5Z_filter_t filter = properties.getFilter(i, flags, count, values, sizeof(filterName), filterName, flags);
      text += filter == H5Z_FILTER_SHUFFLE ? " shuffle" : " deflate " + std::to_string(values[0]);
    }
    return text;
  };
  EXPECT_EQ(layout("minus3"), "contiguous");
  // The requested level 12 is cut to 9, the highest that deflate knows, while -3 ends up as level
  // 0 and so without filters.
  EXPECT_EQ(layout("twelve"), "chunked shuffle deflate 9");
  EXPECT_EQ(layout("next"), "chunked shuffle deflate 9");  // the level stays until it is changed
  EXPECT_EQ(layout("empty"), "contiguous");
}

TEST_F(GroupRw, DatasetsStringsAttributesAndLocations) {
  const std::string path = PathOf("g.h5");
  {
    Error error;
    std::unique_ptr<GroupWriter> writer = CreateGroupWriterH5(path, error);
    ASSERT_TRUE(writer);
    for (const char* name : {"z", "a", "m"}) GroupWriterScope scope = writer->EnterGroup(name, error);
    // Stays entered until the block ends, so everything below is written inside "g". It is
    // declared after the writer and therefore destroyed before it, which lets it leave the group
    // while the writer still exists.
    GroupWriterScope g = writer->EnterGroup("g", error);
    WriteDoubles(*writer, "empty", {}, {0, 3}, error);
    // Expected failures get Errors of their own, so that `error` can show at the end that all the
    // other calls succeeded.
    Error bad;
    // Seven values for 2 * 3 = 6 places: too many values are refused, not cut off.
    WriteDoubles(*writer, "seven", {1, 2, 3, 4, 5, 6, 7}, {2, 3}, bad);
    EXPECT_STREQ(bad.message, "Total data size does not match the given dimensions.");
    Error noDims;
    WriteDoubles(*writer, "nodims", {1}, {}, noDims);
    EXPECT_STREQ(noDims.message, "Invalid dims.");
    // Strings of different lengths, one of them empty, to show that each comes back with its own
    // length and without padding.
    const std::string strings[] = {"a", "abc", ""};
    const uint64_t three = 3;
    writer->WriteDataset("strings", Span<const std::string>(strings, 3), Span<const uint64_t>(&three, 1), error);
    WriteText(*writer, "empty_text", "", error);  // attaches to "strings"
    const double triple[3] = {1, 2, 3};
    writer->WriteAttribute("triple", triple, 3, error);
    { GroupWriterScope first = writer->EnterGroup("inner", error); }
    Error twice;
    {
      // The name is taken, so creating the group fails.
      GroupWriterScope second = writer->EnterGroup("inner", twice);
      EXPECT_TRUE(second.IsActive());  // pushed all the same, so that leaving stays paired
    }
    EXPECT_STREQ(twice.message, "Failed to create group");
    EXPECT_TRUE(error.IsOK()) << error.message;
  }
  Error error;
  std::unique_ptr<GroupReader> reader = OpenGroupReaderH5(path, error);
  ASSERT_TRUE(reader);
  const DynamicArray<std::string> groups = reader->GetGroupNames(error);
  // Groups are listed in the order they were created; sorted by name they would be a, g, m, z.
  EXPECT_EQ(groups, (DynamicArray<std::string>{"z", "a", "m", "g"}));
  Error missing;
  {
    LogRecorder quiet;
    // Unlike the writer, the reader gives back an inactive scope when the group cannot be entered,
    // so nothing is left when that scope ends. The recorder takes up the log lines this failure
    // causes.
    EXPECT_FALSE(reader->EnterGroup("nope", missing).IsActive());
  }
  EXPECT_STREQ(missing.message, "HDF5 EXCEPTION (see log for details)");
  GroupReaderScope g = reader->EnterGroup("g", error);
  EXPECT_EQ(reader->GetDatasetDims("empty", error), (DynamicArray<uint64_t>{0, 3}));
  EXPECT_FALSE(reader->HasAttribute("triple"));  // on "strings", which has not been read yet
  std::string strings[3];
  // Reading the dataset also moves the reader's location to it, which is why the attribute that
  // was not found before is found afterwards.
  reader->ReadDataset("strings", Span<std::string>(strings, 3), error);
  EXPECT_EQ(strings[0], "a");
  EXPECT_EQ(strings[1], "abc");
  EXPECT_EQ(strings[2], "");
  EXPECT_TRUE(reader->HasAttribute("triple"));
  // Empty text reports length 1 although it was written with length 0, so a length of 1 does not
  // prove that there is a character.
  EXPECT_EQ(reader->GetStringAttributeLength("empty_text", error), 1u);
  EXPECT_EQ(reader->GetAttributeNames(error), (DynamicArray<std::string>{"empty_text", "triple"}));
  double one = 0;
  Error sizeError;
  // The attribute holds 3 values and the span has room for 1; the reader wants an exact match and
  // does not fill what fits.
  reader->ReadAttribute("triple", Span<double>(&one, 1), sizeError);
  EXPECT_STREQ(sizeError.message, "Span size does not match attribute size.");
  Error single;
  ReadSingleAttribute(*reader, "triple", one, single);
  EXPECT_STREQ(single.message, "Attribute is not a single value");
  Error notString;
  char c;
  reader->ReadStringAttribute("triple", Span<char>(&c, 1), notString);
  EXPECT_STREQ(notString.message, "Attribute is not a string type.");
  EXPECT_TRUE(error.IsOK()) << error.message;
  // A new reader is needed because the first one has entered "g". This one stands at the root, so
  // a single ExitGroup is already one too many and has to give an error.
  std::unique_ptr<GroupReader> fresh = OpenGroupReaderH5(path, error);
  Error tooMany;
  fresh->ExitGroup(tooMany);
  EXPECT_STREQ(tooMany.message, "ExitGroup called too many times.");
}

}  // namespace

}  // namespace test_model_h5
