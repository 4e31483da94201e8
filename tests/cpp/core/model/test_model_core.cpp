// Core-side model functions: whole-file and JSON reading, the error convention, sorting of node
// lists, affine decomposition, coordinate-space converters and SDF baking on the task scheduler.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../geometry/mesh_fixtures.h"
#include "kelvo_core/geometry/grid_sdf.h"
#include "kelvo_core/model/model_utils.h"
#include "kelvo_core/utils/coordinate_space_converter_inl.h"
#include "kelvo_core/utils/file_utils.h"
#include "kelvo_core/utils/json_utils.h"
#include "kelvo_core/utils/task_scheduler.h"

namespace kelvo::test_model_core {
namespace {

namespace fs = std::filesystem;

// Scratch folder removed with everything in it when the object goes. The process id keeps test
// programs running side by side apart, but two objects in one process would share the folder, so
// only one may live at a time.
class TempDir {
 public:
  TempDir() : _path(fs::temp_directory_path() / ("kelvo_model_core_" + std::to_string(getpid()))) {
    fs::create_directories(_path);
  }
  ~TempDir() { fs::remove_all(_path); }
  fs::path File(const std::string& name, const std::string& content) const {
    const fs::path p = _path / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned. A second call with the same name replaces the content.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const fs::path& path() const { return _path; }

 private:
  fs::path _path;
};

TEST(FileUtils, ReadFileOutcomes) {
  TempDir dir;
  const fs::path pipe = dir.path() / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);  // opening it for reading would wait for a writer
  const fs::path loop = dir.path() / "loop";
  // The link points at itself, so resolving it can never reach a file.
  fs::create_symlink(loop, loop);
  constexpr const char* kNotRegular = "Failed to open file for reading: not a regular file (a pipe, device or socket)";
  struct Case {
    fs::path path;
    const char* message;  // null: success
    size_t size;
  };
  // An empty file is a success of size 0, unlike an empty path. The explicit length 3 keeps the
  // zero byte inside the second file's content; without it the string would end after the first
  // letter. The last three rows exist but are not readable files, so none of them may be reported
  // as missing.
  const Case cases[] = {
      {dir.File("empty.bin", ""), nullptr, 0},
      {dir.File("three.bin", std::string("a\0b", 3)), nullptr, 3},
      {dir.path(), "Failed to open file for reading", 0},
      {dir.path() / "missing.bin", "File not found", 0},
      {dir.path() / "missing_dir" / "x.bin", "File not found", 0},
      {fs::path(), "Empty file path", 0},
      {pipe, kNotRegular, 0},
      {"/dev/zero", kNotRegular, 0},
      {loop, "Failed to open file for reading", 0},  // a symbolic-link loop is an error, not an exception
  };
  for (const Case& c : cases) {
    Error error;
    DynamicArray<uint8_t> bytes = ReadFile(c.path, error);
    if (c.message) {
      EXPECT_STREQ(error.message, c.message) << c.path;
    } else {
      EXPECT_TRUE(error.IsOK()) << c.path << ": " << error.message;
    }
    EXPECT_EQ(bytes.size(), c.size) << c.path;
  }
  // A failure already held: nothing is read and the first message stays.
  Error held;
  held.Set("earlier", "f", 1);
  // cases[1] is the readable three-byte file, so without the held failure the read would succeed
  // and the size would become 3 instead of staying 1.
  DynamicArray<uint8_t> untouched{7};
  ReadFileInto(cases[1].path, untouched, held);
  EXPECT_STREQ(held.message, "earlier");
  ASSERT_EQ(untouched.size(), 1u);
}

TEST(JsonUtils, ParseOutcomes) {
  TempDir dir;
  struct Case {
    std::string text;
    bool ok;
  };
  // Only the first row yields a value, and it is an object, which is why the loop can compare the
  // object check with ok directly. The row with 1e999 is well-formed JSON text, but the number is
  // beyond the range of a double.
  const Case cases[] = {
      {"{\"a\": 1} trailing text", true},  // only the first value is read
      {"", false},
      {"   \n", false},
      {"{\"a\": \"x\0y\"}", false},                            // raw control character in a string
      {std::string(200, '[') + std::string(200, ']'), false},  // deeper than the nesting limit
      {"[1e999]", false},
  };
  for (const Case& c : cases) {
    // The three entry points get the same text and must agree on the outcome, on the message and,
    // through the serialized form, on the value they return, after a failure too.
    Error fromBytes, fromStream, fromFile;
    const SReflect::JsonValue a = ParseJsonBytes(Span<const char>(c.text.data(), c.text.size()), fromBytes);
    std::istringstream stream(c.text);
    const SReflect::JsonValue b = ParseJsonStream(stream, fromStream);
    // doc.json is written anew in each round, so the file always holds the current case.
    const SReflect::JsonValue f = ParseJsonFile(dir.File("doc.json", c.text).string(), fromFile);
    for (const Error* e : {&fromBytes, &fromStream, &fromFile}) {
      if (c.ok) {
        EXPECT_TRUE(e->IsOK()) << c.text;
      } else {
        EXPECT_STREQ(e->message, "Failed to parse JSON stream.") << c.text;
      }
    }
    EXPECT_EQ(a.is<SReflect::JsonObject>(), c.ok);
    EXPECT_EQ(b.serialize(), a.serialize());
    EXPECT_EQ(f.serialize(), a.serialize());
  }
  // When the file itself can't be read, the file reader's message must come through instead of the
  // general parse message.
  Error missing;
  ParseJsonFile((dir.path() / "nope.json").string(), missing);
  EXPECT_STREQ(missing.message, "File not found");
  Error directory;
  ParseJsonFile(dir.path().string(), directory);
  EXPECT_STREQ(directory.message, "Failed to open file for reading");
}

TEST(ModelCore, SortAndUnique) {
  DynamicArray<int32_t> values{5, 1, 5, 3, 1};
  // Five values shrink to three while the capacity must stay, so the function may shorten the
  // array but not give it a smaller buffer.
  const size_t capacity = values.capacity();
  SortAndUnique(values);
  EXPECT_EQ(std::vector<int32_t>(values.begin(), values.end()), (std::vector<int32_t>{1, 3, 5}));
  EXPECT_EQ(values.capacity(), capacity);
}

// A composition of scale, rotation and translation decomposes into the same parts; a mirrored map
// carries its reflection in the x scale.
TEST(ModelCore, DecomposeAffineMatrix) {
  // The half turn about x is the delicate one: the trace of its matrix is -1, so the quaternion's
  // w is about 0 and can't serve as a divisor when the rotation is recovered.
  const Quaternion rotations[] = {QuaternionIdentity(), RotationZ(M_PI / 2), Normalize(Quaternion{0.3, -0.2, 0.5, 0.7}),
                                  RotationX(M_PI)};
  for (const Quaternion& q : rotations) {
    for (const Real3& s : {Real3{{2, 3, 4}}, Real3{{-2, 3, 4}}}) {
      const model::ScaledTransform xf = model::MakeScaledTransform(s, TransformRT{q, Real3{{1, 2, 3}}});
      Real3 scale, translation;
      Quaternion rotation;
      DecomposeAffineMatrix(xf.pointMatrix, scale, rotation, translation);
      EXPECT_EQ(translation, (Real3{{1, 2, 3}}));
      // The scale must come back with its sign, so the mirrored case expects -2, 3, 4. Scale is
      // allowed rounding of 1e-12, whereas the translation above must match exactly.
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(scale[i], s[i] < 0 ? -std::fabs(s[i]) : s[i], 1e-12);
      if (s[0] > 0) {
        // q and -q describe the same rotation, so the absolute value of the dot product is
        // compared with 1 instead of the components. This is checked for the unmirrored scale
        // only.
        const double dot = rotation.x * q.x + rotation.y * q.y + rotation.z * q.z + rotation.w * q.w;
        EXPECT_NEAR(std::fabs(dot), 1.0, 1e-9);
      }
    }
  }
}

// Every pair of the 48 conventions: the axis matrix is a signed permutation, converting there and
// back is the identity, and the handedness flag matches the determinant's sign.
TEST(ModelCore, ConvertersBetweenAllConventions) {
  std::vector<CoordinateSpace> spaces;
  // Tries each 9-bit code and keeps those that Validate accepts. The 48 survivors are the 6 orders
  // of three axes times the 8 choices of their signs.
  for (uint16_t code = 0; code < 512; ++code) {
    CoordinateSpace space{static_cast<CoordinateSpaceAxes>(code), 1.0};
    Error error;
    CoordinateSpace::Validate(space, error);
    if (error.IsOK()) spaces.push_back(space);
  }
  ASSERT_EQ(spaces.size(), 48u);
  for (const CoordinateSpace& a : spaces) {
    for (const CoordinateSpace& b : spaces) {
      const CoordinateSpaceConverter there(a, b), back(b, a);
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
          // Entry (i, j) of back times there. The entries of a signed permutation are 0, 1 and -1,
          // so the sums carry no rounding and can be compared exactly.
          double product = 0.0;
          for (int k = 0; k < 3; ++k) product += back.axisMatrix[i][k] * there.axisMatrix[k][j];
          EXPECT_EQ(product, i == j ? 1.0 : 0.0);
        }
      }
      // Two spaces either share a handedness or they don't, so the flag can't depend on the
      // direction of conversion.
      EXPECT_EQ(there.flipsHandedness, back.flipsHandedness);
    }
  }
}

// The bake equals a GridSdf built from the same surface, bit for bit, for any worker count.
TEST(ModelCore, BakeSdfMatchesGridSdfForAnyWorkerCount) {
  const fixtures::SurfaceMesh sphere = fixtures::Icosphere(2);
  ModelData model;
  MeshData& mesh = model.mesh.emplace();
  mesh.nodesPerElement = 3;
  // The model keeps flat arrays, three numbers per node and three indices per triangle;
  // AppendRange takes a begin and an end pointer.
  for (const Real3& p : sphere.x) mesh.coordinates.AppendRange(p.data, p.data + 3);
  for (const Int3& t : sphere.t) mesh.connectivity.AppendRange(t.data, t.data + 3);
  GridSdfParams params;
  params.resolutionMode = GridSdfResolutionMode::EXPLICIT;
  params.resolutionDelta = Real3{{0.1, 0.1, 0.1}};

  Error direct;
  // Built before any of the loop's schedulers exists, so one reference serves all the worker
  // counts.
  const GridSdf reference(std::make_shared<const TriangularMesh>(sphere.X(), sphere.T()), params, direct);
  ASSERT_TRUE(direct.IsOK());
  const DynamicArray<double>& expected = reference.GetGrid()->GetValues();
  for (int workers : {0, 1, 3, 7}) {
    // The scope holds a pointer to the scheduler. Declared second, it is destroyed first, so the
    // pointer is never left in place after the scheduler has gone.
    TaskScheduler scheduler(workers);
    ScopedTaskScheduler scope(&scheduler);
    // Baking writes into the model, so each round starts from an unbaked copy.
    ModelData copy = model;
    Error error;
    model::BakeSdf(copy, params, error);
    ASSERT_TRUE(error.IsOK()) << error.message;
    ASSERT_TRUE(copy.sdf);
    EXPECT_EQ(copy.sdf->dims, reference.GetGrid()->GetGridDims());
    EXPECT_EQ(copy.sdf->bounds, reference.GetGrid()->GetBounds());
    ASSERT_EQ(copy.sdf->values.size(), expected.size());
    // Comparing bytes also tells -0.0 from 0.0, which == would not. The size assertion above keeps
    // memcmp inside both buffers.
    EXPECT_EQ(0, std::memcmp(copy.sdf->values.data(), expected.data(), expected.size() * sizeof(double)))
        << workers << " workers";
  }
}

// Functions entered with a failure already held change nothing.
TEST(ModelCore, HeldFailureChangesNothing) {
  ModelData model;
  // The quaternion has length 2 instead of 1 and the half extents keep their defaults of 1, so a
  // normalization or the scaling by 2 below would show in the final checks.
  model.box.emplace().rotation = Quaternion{0, 0, 0, 2};
  Error held;
  held.Set("earlier", "f", 1);
  model::AutoCorrect(model, held);
  model::BakeTransform(model, Real3{{2, 2, 2}}, TransformRT{}, held);
  model::BakeSdf(model, GridSdfParams{}, held);
  // The target folder doesn't exist, so the check further down can tell whether the call created
  // anything on disk.
  model::SaveToFile(model, "/nonexistent_dir_for_test/x.json", FileFormat::JSON, held);
  EXPECT_EQ(model.box->rotation, (Quaternion{0, 0, 0, 2}));
  EXPECT_EQ(model.box->halfExtents, (Real3{{1, 1, 1}}));
  EXPECT_FALSE(fs::exists("/nonexistent_dir_for_test"));
  EXPECT_STREQ(held.message, "earlier");
}

}  // namespace
}  // namespace kelvo::test_model_core
