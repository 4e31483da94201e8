/*
 * Checks the signed distance grid that GridSdf builds from a triangle mesh or takes as ready
 * samples. Meshes and parameters go into the constructor, and the tests read back either the grid
 * or the text left in Error. Baked values are held against a sphere's analytic distance, against a
 * second route through the point query, and against each other for several worker counts, while
 * heap counters bound the memory used. The query tests rely on fields known by formula, so values
 * and gradients can be worked out by hand both inside the grid and beyond it.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "kelvo_core/geometry/grid_sdf.h"
#include "kelvo_core/utils/task_scheduler.h"
#include "../heap_accounting.h"
#include "mesh_fixtures.h"

namespace test_grid_sdf {

using namespace kelvo;

namespace {

std::shared_ptr<const TriangularMesh> MakeMesh(const fixtures::SurfaceMesh& s) {
  return std::make_shared<const TriangularMesh>(s.X(), s.T());
}

// The default arguments repeat the values that DefaultsAndEquality expects of a new GridSdfParams,
// so a test spells out only the settings it varies.
GridSdfParams Params(GridSdfResolutionMode mode, Real3 delta = {{0.25, 0.25, 0.25}}, double pad = 0.005,
                     Int3 minRes = {{6, 6, 6}}) {
  GridSdfParams p;
  p.resolutionMode = mode;
  p.resolutionDelta = delta;
  p.boundaryPaddingDist = pad;
  p.minGridResolution = minRes;
  return p;
}

// Builds an SDF and returns its error text, with a null message turned into "" so that
// EXPECT_STREQ can check success as well as failure. A successful build must also have produced a
// grid.
const char* Message(const std::shared_ptr<const TriangularMesh>& mesh, const GridSdfParams& params) {
  Error error;
  GridSdf sdf(mesh, params, error);
  if (error.IsOK()) { EXPECT_NE(sdf.GetGrid(), nullptr); }
  return error.message ? error.message : "";
}

}  // namespace

TEST(GridSdfParams, DefaultsAndEquality) {
  GridSdfParams a, b;
  EXPECT_EQ(a.resolutionMode, GridSdfResolutionMode::MEAN_EDGE);
  EXPECT_EQ(a.resolutionDelta, (Real3{{0.25, 0.25, 0.25}}));
  EXPECT_EQ(a.boundaryPaddingDist, 0.005);
  EXPECT_EQ(a.minGridResolution, (Int3{{6, 6, 6}}));
  EXPECT_EQ(a, b);
  // NaN is unequal to itself, so two parameter sets holding it in the same place must differ. A
  // comparison of raw bytes would call them equal.
  b.resolutionDelta[1] = NAN;
  a.resolutionDelta[1] = NAN;
  EXPECT_NE(a, b);
}

TEST(GridSdf, SizingOfTheUnitCube) {
  auto cube = MakeMesh(fixtures::UnitCube());
  Error error;
  GridSdf sdf(cube, GridSdfParams{}, error);
  ASSERT_TRUE(error.IsOK());
  const auto& g = *sdf.GetGrid();
  // Padding of 0.005 on both sides makes each side 1.01 long. The minimum of 6 cells gives 7
  // samples per axis, hence the spacing of 1.01 / 6.
  EXPECT_EQ(g.GetGridDims(), (Int3{{7, 7, 7}}));
  EXPECT_NEAR(g.GetSpacing()[0], 1.01 / 6, 1e-12);
  EXPECT_EQ(g.GetNegativeValueBounds(), cube->GetAabb());
  EXPECT_LT(g.GetBounds().min[0], -0.005);
  EXPECT_TRUE(sdf.IsMeshClosed());
  EXPECT_EQ(sdf.GetAabb().kind, 1);
  EXPECT_EQ(sdf.GetAabb().AsAabb(), cube->GetAabb());

  GridSdf fine(cube, Params(GridSdfResolutionMode::EXPLICIT, {{0.1, 0.1, 0.1}}), error);
  // 1.01 / 0.1 is 10.1, which rounds up to 11 cells and so 12 samples.
  EXPECT_EQ(fine.GetGrid()->GetGridDims(), (Int3{{12, 12, 12}}));
  GridSdf lopsided(cube, Params(GridSdfResolutionMode::EXPLICIT, {{0.5, 0.5, 0.5}}, 0.005, {{0, -3, 6}}), error);
  // 1.01 / 0.5 is 2.02, so 3 cells and 4 samples. The minimums 0 and -3 change nothing on x and y,
  // while the 6 on z raises that axis to 7 samples.
  EXPECT_EQ(lopsided.GetGrid()->GetGridDims(), (Int3{{4, 4, 7}}));
  // Sample (i, j, k) is value entry (i * ny + j) * nz + k.
  const auto& lg = *lopsided.GetGrid();
  // Querying exactly at a sample position must give back the stored number, here entry (1 * 4 + 2)
  // * 7 + 3 = 45.
  const Real3 p = lg.SamplePosition(1, 2, 3);
  std::vector<double> v(1);
  lg.SampleValues(Span<const Real3>(&p, 1), Span<double>(v.data(), 1));
  EXPECT_EQ(v[0], lg.GetValues()[(1 * 4 + 2) * 7 + 3]);
}

TEST(GridSdf, ParameterAndMeshErrors) {
  auto cube = MakeMesh(fixtures::UnitCube());
  using M = GridSdfResolutionMode;
  // Both the mesh and the padding are wrong here, which fixes the order of the checks: the missing
  // mesh is reported first.
  EXPECT_STREQ(Message(nullptr, Params(M::MEAN_EDGE, {{0.25, 0.25, 0.25}}, -1.0)), "Must provide a triangle mesh");
  EXPECT_STREQ(Message(cube, Params(M::MEAN_EDGE, {{0.25, 0.25, 0.25}}, -1e-300)),
               "Boundary padding distance must be finite and non-negative.");
  // Negative zero is not less than zero, so it passes, while even -1e-300 above is refused.
  EXPECT_STREQ(Message(cube, Params(M::MEAN_EDGE, {{0.25, 0.25, 0.25}}, -0.0)), "");
  // One bad component is enough for a refusal, also when it is not the first one.
  EXPECT_STREQ(Message(cube, Params(M::MEAN_EDGE, {{0.25, 0.0, 0.25}})), "Resolution delta must be finite and positive.");
  EXPECT_STREQ(Message(cube, Params(M::MEAN_EDGE, {{0.25, NAN, 0.25}})), "Resolution delta must be finite and positive.");
  EXPECT_STREQ(Message(cube, Params(M::COUNT)), "Invalid GridSdfResolutionMode");
  EXPECT_STREQ(Message(cube, Params(static_cast<M>(-1))), "Invalid GridSdfResolutionMode");

  // Flat mesh: the smallest axis is zero; the largest axis works.
  fixtures::SurfaceMesh flat;
  // The triangle lies in z = 0, so its box measures 1 x 1 x 0. A cell size taken from the smallest
  // side would be zero, whereas the largest side gives a usable one.
  flat.x = {{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}};
  flat.t = {{{0, 1, 2}}};
  auto flatMesh = MakeMesh(flat);
  EXPECT_STREQ(Message(flatMesh, Params(M::SMALLEST_AXIS)),
               "Mesh AABB side length must be finite and positive for SDF computation.");
  EXPECT_STREQ(Message(flatMesh, Params(M::LARGEST_AXIS)), "");
  {
    Error e;
    GridSdf open(flatMesh, Params(M::LARGEST_AXIS), e);
    // A single triangle has open edges, yet the SDF is still built; openness is reported through
    // the flag and not as an error.
    EXPECT_FALSE(open.IsMeshClosed());
  }
  // Zero-length edges.
  fixtures::SurfaceMesh point;
  point.x = {{{1, 1, 1}}, {{1, 1, 1}}, {{1, 1, 1}}};
  point.t = {{{0, 1, 2}}};
  auto pointMesh = MakeMesh(point);
  // The same zero-length edges give different messages by mode: the mean is stopped by the edge
  // length check, the largest edge by the grid resolution check below.
  EXPECT_STREQ(Message(pointMesh, Params(M::MEAN_EDGE)), "Mesh edge length must be finite and non-zero to compute an SDF.");
  EXPECT_STREQ(Message(pointMesh, Params(M::LARGEST_EDGE)),
               "Computed SDF grid resolution would be too large. Your mesh may have degenerate bounds or degenerate "
               "triangles. See GridSdfParams for resolution options.");
  fixtures::SurfaceMesh repeated = fixtures::UnitCube();
  // The triangle (0, 0, 7) adds an edge from node 0 to itself, so the smallest edge has length
  // zero although the rest of the cube is sound.
  repeated.t.push_back({{0, 0, 7}});
  EXPECT_STREQ(Message(MakeMesh(repeated), Params(M::SMALLEST_EDGE)),
               "Mesh edge length must be finite and non-zero to compute an SDF.");
  // Too many cells, also when only the minimum resolution asks for them.
  EXPECT_STREQ(Message(cube, Params(M::EXPLICIT, {{1e-3, 1e-3, 1e-3}})),
               "Computed SDF resolution would include more than a billion cells. Your mesh may have degenerate bounds "
               "or degenerate triangles. See GridSdfParams for resolution options.");
  // One more sample than 2147483647 cells does not fit a 32-bit int, so the axis itself is refused
  // before the total cell count matters.
  EXPECT_STREQ(Message(cube, Params(M::MEAN_EDGE, {{0.25, 0.25, 0.25}}, 0.005, {{2147483647, 6, 6}})),
               "Computed SDF grid resolution would be too large. Your mesh may have degenerate bounds or degenerate "
               "triangles. See GridSdfParams for resolution options.");
  // Each axis is acceptable alone, but 2000 cubed is 8 billion cells.
  EXPECT_STREQ(Message(cube, Params(M::MEAN_EDGE, {{0.25, 0.25, 0.25}}, 0.005, {{2000, 2000, 2000}})),
               "Computed SDF resolution would include more than a billion cells. Your mesh may have degenerate bounds "
               "or degenerate triangles. See GridSdfParams for resolution options.");
  // Non-finite coordinates and meshes without triangles.
  fixtures::SurfaceMesh nan = fixtures::UnitCube();
  nan.x[3][1] = std::numeric_limits<double>::infinity();
  EXPECT_STREQ(Message(MakeMesh(nan), Params(M::EXPLICIT)), "Mesh coordinates must be finite to compute an SDF.");
  fixtures::SurfaceMesh empty = fixtures::UnitCube();
  empty.t.clear();
  // One mode of each kind (fixed size, box side, edge length) shows that the lack of triangles is
  // reported ahead of any size derived from the mesh.
  for (M mode : {M::EXPLICIT, M::MEAN_AXIS, M::MEAN_EDGE}) {
    EXPECT_STREQ(Message(MakeMesh(empty), Params(mode)), "Empty triangle mesh cannot be used to compute an SDF.");
  }
  // An error already present: nothing happens.
  Error held;
  // The constructor must keep the first error and build no grid, so a chain of calls sharing one
  // Error ends with the original cause.
  held.Set("earlier", "f", 1);
  GridSdf untouched(cube, GridSdfParams{}, held);
  EXPECT_STREQ(held.message, "earlier");
  EXPECT_EQ(untouched.GetGrid(), nullptr);
}

// The baked values of a sphere against the analytic distance; the direct bake against the bake
// through the general point query; both for 0, 1, 2 and 7 workers, bit for bit.
TEST(GridSdf, BakeMatchesAnalyticSphereAndIsWorkerIndependent) {
  auto sphere = MakeMesh(fixtures::Icosphere(4));
  GridSdfParams params = Params(GridSdfResolutionMode::EXPLICIT, {{0.05, 0.05, 0.05}}, 0.2);
  std::vector<double> first;
  for (int workers : {0, 1, 2, 7}) {
    // The scheduler is declared before the scope that points to it, so it is destroyed after that
    // scope has ended.
    TaskScheduler scheduler(workers);
    ScopedTaskScheduler scope(&scheduler);
    Error error;
    GridSdf sdf(sphere, params, error);
    ASSERT_TRUE(error.IsOK());
    const auto& g = *sdf.GetGrid();
    // The values are copied because the grid goes away with sdf at the end of each pass, while the
    // first result is needed in the later ones.
    const std::vector<double> values(g.GetValues().begin(), g.GetValues().end());
    // Only the first pass, with 0 workers, is compared with the formula and the point query. Later
    // passes need only equal it exactly.
    if (first.empty()) {
      first = values;
      const Int3 n = g.GetGridDims();
      for (int i = 0; i < n[0]; ++i)
        for (int j = 0; j < n[1]; ++j)
          for (int k = 0; k < n[2]; ++k) {
            const Real3 p = g.SamplePosition(i, j, k);
            const double r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
            // The tolerance leaves room for the flat facets of the mesh, since r - 1 is the
            // distance to the smooth unit sphere.
            ASSERT_NEAR(values[size_t((i * n[1] + j) * n[2] + k)], r - 1.0, 0.005);
          }
      // The reference grid has the same dimensions and bounds but starts without values; the call
      // below fills it. Starting failed at -1 makes the expected 0 prove that the count was
      // written.
      DenseGrid3D<double> reference(n, g.GetBounds(), g.GetNegativeValueBounds(), DynamicArray<double>());
      int64_t failed = -1;
      EXPECT_TRUE(FillSignedDistancesThroughContactQuery(sphere, reference, failed));
      EXPECT_EQ(failed, 0);
      EXPECT_TRUE(std::equal(values.begin(), values.end(), reference.GetValues().begin()));
    } else {
      EXPECT_EQ(values, first) << workers << " workers";
    }
  }
}

// Peak heap growth of a bake stays within 20 bytes per sample.
TEST(GridSdf, BakePeakMemoryPerSample) {
  auto sphere = MakeMesh(fixtures::Icosphere(3));
  TaskScheduler scheduler(3);
  ScopedTaskScheduler scope(&scheduler);
  // The mesh and the scheduler already exist at this point, so their memory is part of the
  // baseline and only the bake counts. The peak must be reset before the bake, or an earlier high
  // mark would be measured.
  const long long before = test::HeapCurrentBytes();
  test::ResetHeapPeak();
  Error error;
  GridSdf sdf(sphere, Params(GridSdfResolutionMode::EXPLICIT, {{0.02, 0.02, 0.02}}), error);
  ASSERT_TRUE(error.IsOK());
  const Int3 n = sdf.GetGrid()->GetGridDims();
  // Converting the first factor makes the whole product a double, so it cannot overflow int. With
  // about 100 cells per axis there are around a million samples, which spreads fixed costs thinly.
  const double samples = double(n[0]) * n[1] * n[2];
  const double perSample = double(test::HeapPeakBytes() - before) / samples;
  EXPECT_LE(perSample, 20.0) << samples << " samples";
  RecordProperty("bytes_per_sample", std::to_string(perSample));
}

TEST(GridSdf, QueriesInterpolateAndExtrapolate) {
  auto sphere = MakeMesh(fixtures::Icosphere(4));
  Error error;
  GridSdf sdf(sphere, Params(GridSdfResolutionMode::EXPLICIT, {{0.04, 0.04, 0.04}}, 0.1), error);
  ASSERT_TRUE(error.IsOK());
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-3, 3);
  std::vector<Real3> pts(1000);
  for (Real3& p : pts) p = Real3{{u(rng), u(rng), u(rng)}};
  // Point 0 is not finite and must be skipped. Each output already holds one entry, so the result
  // for point 1 lands at entry 1 and entry e belongs to point e throughout the loop below.
  pts[0] = Real3{{NAN, 0, 0}};
  TransformRT shift;
  shift.translation = Real3{{0.5, 0, 0}};
  const ContactDetectionParams all{std::numeric_limits<double>::infinity(), true};
  DynamicArray<int> idx;
  idx.PushBack(-1);
  DynamicArray<Real3> contacts;
  contacts.PushBack(Real3{});
  SdfInfo info;
  info.distances.PushBack(0);
  info.normals.PushBack(Real3{});
  // Set to true beforehand so that the later check shows the query wrote false.
  bool flag = true;
  sdf.QueryPoints(Span<const Real3>(pts.data(), pts.size()), shift, all, idx, contacts, info, flag);
  EXPECT_FALSE(flag);
  ASSERT_EQ(idx.size(), pts.size());  // every finite point, after the existing entry
  for (size_t e = 1; e < idx.size(); ++e) {
    EXPECT_EQ(idx[e], int(e));
    // Contacts are reported in the frame of the SDF, so the shift of 0.5 along x is undone before
    // comparing.
    const Real3 q{{pts[e][0] - 0.5, pts[e][1], pts[e][2]}};
    EXPECT_NEAR(contacts[e][0], q[0], 1e-12);
    const double r = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
    // The grid reaches 1.1 + 0.04: outside it the value grows with the distance to the box,
    // which overestimates the true distance but never underestimates it.
    const double boxOut = std::sqrt(std::pow(std::max(std::abs(q[0]) - 1.1, 0.0), 2) +
                                    std::pow(std::max(std::abs(q[1]) - 1.1, 0.0), 2) +
                                    std::pow(std::max(std::abs(q[2]) - 1.1, 0.0), 2));
    if (boxOut == 0.0) {
      EXPECT_NEAR(info.distances[e], r - 1.0, 0.01);
      const Real3& g = info.normals[e];
      // The normal is an interpolated gradient, so its length is only close to 1.
      EXPECT_NEAR(std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]), 1.0, 0.1);
    } else {
      // For q = (3, 0.5, 0) the nearest box point (1.1, 0.5, 0) has a value near 0.208, and adding
      // 1.9 gives 2.108. The true distance is 2.041, so only a lower bound can be checked.
      EXPECT_GE(info.distances[e], r - 1.0 - 0.01);
      for (int a = 0; a < 3; ++a) {
        if (std::abs(q[a]) > 1.11) { EXPECT_EQ(info.normals[e][a] > 0, q[a] > 0); }
      }
    }
  }
  // A negative threshold keeps points at least 0.2 inside; the interior form is used.
  std::vector<Real3> line;
  for (int i = 0; i <= 100; ++i) line.push_back(Real3{{-1.5 + 0.03 * i, 0, 0}});
  DynamicArray<int> li;
  DynamicArray<Real3> lc;
  SdfInfo ls;
  sdf.QueryPoints(Span<const Real3>(line.data(), line.size()), TransformRT{}, ContactDetectionParams{-0.2, true}, li, lc,
                  ls, flag);
  ASSERT_FALSE(li.empty());
  for (size_t e = 0; e < li.size(); ++e) {
    EXPECT_LE(ls.distances[e], -0.2);
    // On this line the distance is |x| - 1, so a threshold of -0.2 keeps |x| up to 0.8; the extra
    // 0.01 covers mesh and grid error. The entries of li are indices into line.
    EXPECT_LE(std::abs(line[size_t(li[e])][0]), 0.81);
  }
  EXPECT_EQ(li.capacity(), line.size());  // reserved once to the number of points
  // No points: outputs untouched.
  DynamicArray<int> ni;
  DynamicArray<Real3> nc;
  SdfInfo ns;
  sdf.QueryPoints(Span<const Real3>(), TransformRT{}, all, ni, nc, ns, flag);
  // The array is new, so this also shows that an empty query reserves no memory.
  EXPECT_FALSE(ni.HasStorage());
}

TEST(DenseGrid3D, MaxFaceAndExtrapolationOfALinearField) {
  // f(x, y, z) = x + 2y - z on a 3 x 4 x 5 grid over [0, 2] x [0, 3] x [0, 4]: trilinear
  // interpolation reproduces it exactly, and its gradient is (1, 2, -1).
  Aabb box;
  // With these sides the spacing is 1 along each axis (2 / 2, 3 / 3, 4 / 4), so a sample's index
  // equals its coordinate.
  box.max[0] = 2, box.max[1] = 3, box.max[2] = 4;
  DynamicArray<double> values;
  // The loops run with k innermost because the grid stores samples along z next to each other.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 5; ++k) values.PushBack(i + 2.0 * j - k);
  DenseGrid3D<double> g(Int3{{3, 4, 5}}, box, box, std::move(values));
  const std::vector<Real3> pts = {{{0.3, 1.7, 2.2}}, {{2, 3, 4}}, {{1, 1, 5}}};
  double v[3];
  Real3 grad[3];
  g.SampleValuesExtrapolated(Span<const Real3>(pts.data(), 3), Span<double>(v, 3));
  g.SampleGradientsExtrapolated(Span<const Real3>(pts.data(), 3), Span<Real3>(grad, 3));
  EXPECT_NEAR(v[0], 0.3 + 3.4 - 2.2, 1e-12);
  EXPECT_NEAR(v[1], 2 + 6 - 4, 1e-12);           // on the max corner: last cell, t = 1
  EXPECT_NEAR(v[2], 1 + 2 - 4 + 1.0, 1e-12);     // value at the nearest box point plus 1
  EXPECT_NEAR(grad[0][1], 2.0, 1e-12);
  // At (1, 1, 5) z is held at the box side, so the field's own slope of -1 along z drops out and
  // the offset's +1 takes its place. The slope along x stays.
  EXPECT_NEAR(grad[2][2], 1.0, 1e-12);           // outside along z: the unit offset
  EXPECT_NEAR(grad[2][0], 1.0, 1e-12);
}

namespace {

// The signed distance of the plane x = 0.3 (negative below), sampled over [-1, 1]^3 on n^3 samples:
// a linear field, which trilinear interpolation reads exactly.
DynamicArray<double> PlaneValues(int n) {
  DynamicArray<double> values;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      // The value is x - 0.3: for n = 5, i = 3 lies at x = 0.5 and stores 0.2.
      for (int k = 0; k < n; ++k) values.PushBack(-1.0 + 2.0 * i / (n - 1) - 0.3);
    }
  }
  return values;
}

}  // namespace

TEST(GridSdf, GridGivenAsDataIsPlacedByItsTransform) {
  // The view in data refers to this array's memory, so the array must outlive each SDF built from
  // it.
  const DynamicArray<double> values = PlaneValues(5);
  GridSdfDataView data;
  data.dims = Int3{{5, 5, 5}};
  data.values = PySpan<const double>(Span<const double>(values.data(), values.size()));
  data.bounds = MakeAabb(Real3{{-1, -1, -1}}, Real3{{1, 1, 1}});
  data.negativeValueBounds = data.bounds;
  // An empty optional means that part of the transform is left out. Point, distance and gradient
  // are in the outer frame, after the transform.
  struct Case {
    std::optional<Real3> scale;
    std::optional<Quaternion> rotation;
    std::optional<Real3> translation;
    Real3 point;
    double distance;
    Real3 gradient;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, Real3{{0.5, 0.2, -0.4}}, 0.2, Real3{{1, 0, 0}}},
      // Uniform scale 2: the plane at x = 0.6, distances doubled.
      {Real3{{2, 2, 2}}, std::nullopt, std::nullopt, Real3{{1.0, 0.2, -0.4}}, 0.4, Real3{{1, 0, 0}}},
      // A quarter turn about z carries x to y; then a shift by 1 along y: the plane at y = 1.3.
      {std::nullopt, Quaternion{0.0, 0.0, std::sqrt(0.5), std::sqrt(0.5)}, Real3{{0, 1, 0}}, Real3{{0.1, 1.0, 0.2}},
       -0.3, Real3{{0, 1, 0}}},
      // Outside the grid: the value at the box plus the distance to it, and that function's gradient.
      {std::nullopt, std::nullopt, std::nullopt, Real3{{0.0, 3.0, 0.0}}, -0.3 + 2.0,
       Real3{{std::sqrt(0.5), std::sqrt(0.5), 0}}},
  };
  for (const Case& c : cases) {
    data.scale = c.scale;
    data.rotation = c.rotation;
    data.translation = c.translation;
    Error error;
    GridSdf sdf(data, error);
    ASSERT_TRUE(error.IsOK()) << error.message;
    Real3 gradient;
    // Scale 2 maps x = 1.0 back to 0.5, whose stored 0.2 doubles to 0.4 while the gradient stays a
    // unit vector. In the last case the field's (1, 0, 0) and the offset's (0, 1, 0) add up and
    // are normalised, giving sqrt(0.5) twice.
    EXPECT_NEAR(sdf.Evaluate(c.point, gradient), c.distance, 1e-12);
    for (size_t a = 0; a < 3; ++a) EXPECT_NEAR(gradient[a], c.gradient[a], 1e-12) << a;
  }
  // Refusals: too few samples, a wrong value count, an empty box, a zero scale.
  const auto message = [&](auto edit) {
    // Each refusal edits its own copy with the transform cleared, so exactly one thing is wrong at
    // a time.
    GridSdfDataView bad = data;
    bad.scale.reset();
    bad.rotation.reset();
    bad.translation.reset();
    edit(bad);
    Error error;
    GridSdf sdf(bad, error);
    return std::string(error.message ? error.message : "");
  };
  // 1 * 5 * 25 is still 125, the true value count, so only the check per axis can refuse it.
  EXPECT_EQ(message([](GridSdfDataView& d) { d.dims = Int3{{1, 5, 25}}; }),
            "An SDF grid needs at least 2 samples along each axis.");
  EXPECT_EQ(message([](GridSdfDataView& d) { d.dims = Int3{{5, 5, 4}}; }),
            "The SDF grid must hold dims[0] * dims[1] * dims[2] values.");
  // The lower bound on y is also -1, so the box has no height there.
  EXPECT_EQ(message([](GridSdfDataView& d) { d.bounds.max[1] = -1.0; }),
            "The SDF grid bounds must be finite, with min below max.");
  EXPECT_EQ(message([](GridSdfDataView& d) { d.scale = Real3{{1, 0, 1}}; }),
            "The SDF grid transform must be finite, with non-zero scale and rotation.");
}

}  // namespace test_grid_sdf
