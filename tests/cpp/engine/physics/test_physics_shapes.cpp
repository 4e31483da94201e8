// Shapes and mass properties of the rigid-body core.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <string>

#include "physics_test_util.h"

namespace test_physics_shapes {

namespace {

using namespace physics_test;
using kelvo::Error;
using kelvo::Real6;

// Inertia (upper triangle, negative products) of a box of mass m with half extents h, about its centre.
Real6 BoxInertia(double m, const Real3& h) {
  // With half extents the usual m/12 factor on full edges becomes m/3. The six entries run xx, xy,
  // xz, yy, yz, zz, so the diagonal sits at indices 0, 3 and 5 and the products at 1, 2 and 4,
  // which are zero for a box aligned with its axes.
  return Real6{{m / 3.0 * (h[1] * h[1] + h[2] * h[2]), 0.0, 0.0, m / 3.0 * (h[0] * h[0] + h[2] * h[2]), 0.0,
                m / 3.0 * (h[0] * h[0] + h[1] * h[1])}};
}

// One row of the table below. The shape is held as a function, so it is built inside the running
// test and not while the table is set up. An empty density or mass leaves that field of the body
// unset, and the expected inertia is about the centre of mass, not the local origin.
struct MassCase {
  const char* name;
  std::function<std::shared_ptr<const Shape>()> shape;
  std::optional<double> density;
  std::optional<double> mass;
  double expectedMass;
  Real3 expectedCom;
  Real6 expectedInertia;
};

class MassProperties : public ::testing::TestWithParam<MassCase> {};

// Builds one body per row and compares what the world reports with closed-form values. The getters
// share one error, which is checked once after the last of them.
TEST_P(MassProperties, MatchAnalyticValues) {
  const MassCase& c = GetParam();
  PhysicsWorld world;
  RigidBodyDesc d;
  d.shape = c.shape();
  ASSERT_NE(d.shape, nullptr);
  d.density = c.density;
  d.mass = c.mass;
  const BodyId id = MustBody(world, d);
  Error e;
  const double mass = world.GetMass(id, e);
  const Real3 com = world.GetCenterOfMassLocal(id, e);
  const Real6 inertia = world.GetMomentOfInertiaLocal(id, e);
  const double density = world.GetDensity(id, e);
  ASSERT_TRUE(e.IsOK());
  // The tolerance grows with the mass, since rounding does too: about 5e-10 for the 524 kg sphere,
  // and never below 1e-12 for light bodies. Inertia entries get ten times as much.
  const double tol = 1e-12 * std::max(1.0, c.expectedMass);
  EXPECT_NEAR(mass, c.expectedMass, tol);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(com[k], c.expectedCom[k], 1e-12) << k;
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(inertia[k], c.expectedInertia[k], tol * 10) << k;
  // The reported density has to agree with the mass in use, even where the mass was given. The box
  // of volume 6 with mass 3 must report 0.5, not the 50 in its description.
  EXPECT_NEAR(density * d.shape->GetUnitMassProperties().volume, mass, tol);
}

std::shared_ptr<const Shape> CubeMesh(bool tets) {
  // [0, 2] x [0, 1] x [0, 3]: centre (1, 0.5, 1.5), half extents (1, 0.5, 1.5).
  return BoxMesh(Real3{{0.0, 0.0, 0.0}}, Real3{{2.0, 1.0, 3.0}}, tets);
}

// Two unit cubes touching along an edge, as tetrahedra: products of inertia are non-zero.
std::shared_ptr<const Shape> TwoCubes() {
  // The cubes fill [0, 1]³ and [1, 2] x [1, 2] x [0, 1] and meet along the edge x = y = 1. Both
  // lie on the same diagonal about the common centre (1, 1, 0.5), so their xy products add up
  // instead of cancelling.
  std::vector<double> v = BoxVertices(Real3{{0.0, 0.0, 0.0}}, Real3{{1.0, 1.0, 1.0}});
  const std::vector<double> w = BoxVertices(Real3{{1.0, 1.0, 0.0}}, Real3{{2.0, 2.0, 1.0}});
  v.insert(v.end(), w.begin(), w.end());
  std::vector<int32_t> t = BoxTetrahedra();
  // The second cube's corners follow the first one's 8, so its indices move up by 8. The two
  // corners on the common edge are stored twice, which leaves the cubes without shared vertices.
  for (int32_t i : BoxTetrahedra()) t.push_back(i + 8);
  Error e;
  return MustShape(Shape::CreateTetMesh({v.data(), v.size()}, {t.data(), t.size()}, nullptr, e), e);
}

// Mass of a sphere of radius 0.5 at 1000 kg/m³, 0.125 being the radius cubed. Its inertia 2/5 m r²
// is then 0.1 m, the factor used in the table.
const double kSphereMass = 1000.0 * 4.0 / 3.0 * std::numbers::pi * 0.125;
// The x and y offsets of each cube have equal signs, so each contributes m x y = 0.25. The tensor
// stores products negated, which gives -0.5.
const double kTwoCubesIxy = -2.0 * 0.5 * 0.5;  // each cube: mass 1, offsets (+-0.5, +-0.5) from the centre

INSTANTIATE_TEST_SUITE_P(
    Shapes, MassProperties,
    ::testing::Values(
        MassCase{"SphereDefaultDensity", [] { return Sphere(0.5); }, std::nullopt, std::nullopt, kSphereMass,
                 Real3{{0, 0, 0}},
                 Real6{{0.1 * kSphereMass, 0, 0, 0.1 * kSphereMass, 0, 0.1 * kSphereMass}}},
        MassCase{"BoxDensity", [] { return Box(0.5, 1.0, 1.5); }, 2.0, std::nullopt, 12.0, Real3{{0, 0, 0}},
                 BoxInertia(12.0, Real3{{0.5, 1.0, 1.5}})},
        MassCase{"BoxMassWinsOverDensity", [] { return Box(0.5, 1.0, 1.5); }, 50.0, 3.0, 3.0, Real3{{0, 0, 0}},
                 BoxInertia(3.0, Real3{{0.5, 1.0, 1.5}})},
        MassCase{"TriangleMeshCube", [] { return CubeMesh(false); }, 10.0, std::nullopt, 60.0,
                 Real3{{1.0, 0.5, 1.5}}, BoxInertia(60.0, Real3{{1.0, 0.5, 1.5}})},
        MassCase{"TriangleMeshCubeMass", [] { return CubeMesh(false); }, std::nullopt, 6.0, 6.0,
                 Real3{{1.0, 0.5, 1.5}}, BoxInertia(6.0, Real3{{1.0, 0.5, 1.5}})},
        MassCase{"TetMeshCube", [] { return CubeMesh(true); }, 10.0, std::nullopt, 60.0, Real3{{1.0, 0.5, 1.5}},
                 BoxInertia(60.0, Real3{{1.0, 0.5, 1.5}})},
        MassCase{"TetMeshProductsOfInertia", [] { return TwoCubes(); }, 1.0, std::nullopt, 2.0,
                 Real3{{1.0, 1.0, 0.5}},
                 Real6{{2.0 / 6.0 + 2 * 0.25, kTwoCubesIxy, 0.0, 2.0 / 6.0 + 2 * 0.25, 0.0, 2.0 / 6.0 + 2 * 0.5}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MassOverrides, CentreOfMassShiftsInertiaAndExplicitTensorIsKept) {
  PhysicsWorld world;
  RigidBodyDesc d;
  d.shape = Box(0.5, 0.5, 0.5);
  d.mass = 2.0;
  d.centerOfMass = Real3{{0.0, 0.5, 0.0}};
  const BodyId shifted = MustBody(world, d);
  // The description is reused, so this second body keeps the mass and the moved centre of the
  // first and differs only in having an explicit tensor.
  d.momentOfInertia = Real6{{1.0, -0.1, 0.0, 2.0, 0.0, 3.0}};
  const BodyId given = MustBody(world, d);
  Error e;
  const Real6 a = world.GetMomentOfInertiaLocal(shifted, e);
  // 2/3 * (0.25 + 0.25) = 1/3, the same about all three axes of the cube.
  const double i0 = 2.0 / 3.0 * 0.5;  // box about its centre
  // Parallel axis theorem: the centre of mass is 0.5 m off along y, so the x and z entries grow by
  // 2 * 0.5² = 0.5 to about 0.833. The y entry below stays at 1/3 because the offset lies along
  // that axis.
  EXPECT_NEAR(a[0], i0 + 2.0 * 0.25, 1e-12);
  EXPECT_NEAR(a[3], i0, 1e-12);
  EXPECT_NEAR(a[5], i0 + 2.0 * 0.25, 1e-12);
  // Compared exactly: a given tensor is taken as already being about the given centre of mass, so
  // no shift and no rounding may touch it.
  EXPECT_EQ(world.GetMomentOfInertiaLocal(given, e), (Real6{{1.0, -0.1, 0.0, 2.0, 0.0, 3.0}}));
  // The root frame stays at the given transform; the centre of mass sits at its local offset.
  EXPECT_EQ(world.GetCenterOfMassTransform(given, e).translation, (Real3{{0.0, 0.5, 0.0}}));
  EXPECT_EQ(world.GetRootTransform(given, e).translation, (Real3{{0.0, 0.0, 0.0}}));
  ASSERT_TRUE(e.IsOK());
}

TEST(MassOverrides, DensityAndInertiaSetters) {
  PhysicsWorld world;
  // A cube with 1 m edges has volume 1, so mass and density are the same number throughout this
  // test. The first check therefore also pins the default density of 1000.
  const BodyId id = AddDynamic(world, Box(0.5, 0.5, 0.5), At(0, 0, 0));
  Error e;
  EXPECT_DOUBLE_EQ(world.GetMass(id, e), 1000.0);
  world.SetDensity(id, 2000.0, e);
  EXPECT_DOUBLE_EQ(world.GetMass(id, e), 2000.0);
  // A cube's inertia is m a² / 6, here with a = 1. Doubling the density has to double the inertia
  // along with the mass.
  EXPECT_DOUBLE_EQ(world.GetMomentOfInertiaLocal(id, e)[0], 2000.0 / 6.0);
  world.SetInertiaProperties(id, 5.0, Real3{{0.1, 0.0, 0.0}}, Real6{{1, 0, 0, 1, 0, 1}}, e);
  EXPECT_DOUBLE_EQ(world.GetMass(id, e), 5.0);
  EXPECT_DOUBLE_EQ(world.GetDensity(id, e), 5.0);
  // Moving the centre of mass must leave the root frame where it was; only the local offset
  // changes.
  EXPECT_EQ(world.GetRootTransform(id, e).translation, (Real3{{0.0, 0.0, 0.0}}));
  EXPECT_EQ(world.GetCenterOfMassLocal(id, e), (Real3{{0.1, 0.0, 0.0}}));
  // Density rescales mass and inertia about the new values; the centre of mass stays.
  world.SetDensity(id, 10.0, e);
  EXPECT_DOUBLE_EQ(world.GetMass(id, e), 10.0);
  // Going from density 5 to 10 doubles the unit tensor set above. Recomputing it from the box
  // would give 10 / 6 instead, so this shows that the explicit tensor is scaled and not replaced.
  EXPECT_DOUBLE_EQ(world.GetMomentOfInertiaLocal(id, e)[0], 2.0);
  EXPECT_EQ(world.GetCenterOfMassLocal(id, e), (Real3{{0.1, 0.0, 0.0}}));
  ASSERT_TRUE(e.IsOK());
}

// ---------------------------------------------------------------------------------------------
// Invalid shapes and bodies are refused with an error and no object.
// ---------------------------------------------------------------------------------------------

struct BadShapeCase {
  const char* name;
  std::function<std::shared_ptr<const Shape>(Error&)> make;
};

class BadShapes : public ::testing::TestWithParam<BadShapeCase> {};

// A refusal has two signs, a null shape and a set error, and both are required. A null without an
// error would leave the caller with no reason.
TEST_P(BadShapes, AreRefused) {
  Error e;
  EXPECT_EQ(GetParam().make(e), nullptr);
  EXPECT_FALSE(e.IsOK());
}

// The arrays are taken by value so that a case can pass a literal list or its own altered copy.
// The views handed to the factory point into these parameters, which live until it returns. The
// null argument means that no distance field is supplied.
std::shared_ptr<const Shape> MeshFrom(std::vector<double> v, std::vector<int32_t> t, bool tets, Error& e) {
  if (tets) return Shape::CreateTetMesh({v.data(), v.size()}, {t.data(), t.size()}, nullptr, e);
  return Shape::CreateTriangleMesh({v.data(), v.size()}, {t.data(), t.size()}, nullptr, e);
}

const double kNaN = std::nan("");
const double kInf = INFINITY;
// The intact unit cube, 8 corners with three coordinates each. The mesh cases copy it and break
// one thing, so that a refusal can be traced to that one change.
const std::vector<double> kCube = BoxVertices(Real3{{0, 0, 0}}, Real3{{1, 1, 1}});

INSTANTIATE_TEST_SUITE_P(
    Validation, BadShapes,
    ::testing::Values(
        BadShapeCase{"SphereZero", [](Error& e) { return Shape::CreateSphere(0.0, e); }},
        BadShapeCase{"SphereNaN", [](Error& e) { return Shape::CreateSphere(kNaN, e); }},
        BadShapeCase{"SphereInf", [](Error& e) { return Shape::CreateSphere(kInf, e); }},
        BadShapeCase{"BoxNegative", [](Error& e) { return Shape::CreateBox(Real3{{1, -1, 1}}, e); }},
        BadShapeCase{"PlaneZeroNormal", [](Error& e) { return Shape::CreatePlane(Real3{{0, 0, 0}}, 0.0, e); }},
        BadShapeCase{"PlaneNaNOffset", [](Error& e) { return Shape::CreatePlane(Real3{{0, 1, 0}}, kNaN, e); }},
        BadShapeCase{"MeshEmpty", [](Error& e) { return MeshFrom({}, {}, false, e); }},
        BadShapeCase{"MeshRaggedVertices",
                     [](Error& e) {
                       std::vector<double> v = kCube;
                       // Leaves 23 coordinates, no longer a multiple of three. The triangles are
                       // still built from the intact cube, so the indices are not at fault.
                       v.pop_back();
                       return MeshFrom(v, BoxTriangles(kCube), false, e);
                     }},
        BadShapeCase{"MeshRaggedIndices",
                     [](Error& e) {
                       std::vector<int32_t> t = BoxTriangles(kCube);
                       t.pop_back();
                       return MeshFrom(kCube, t, false, e);
                     }},
        BadShapeCase{"MeshIndexOutOfRange",
                     [](Error& e) {
                       std::vector<int32_t> t = BoxTriangles(kCube);
                       // The cube's corners are 0 to 7, so 8 is the first index past the end.
                       t[4] = 8;
                       return MeshFrom(kCube, t, false, e);
                     }},
        BadShapeCase{"MeshNegativeIndex",
                     [](Error& e) {
                       std::vector<int32_t> t = BoxTriangles(kCube);
                       t[0] = -1;
                       return MeshFrom(kCube, t, false, e);
                     }},
        BadShapeCase{"MeshNotFinite",
                     [](Error& e) {
                       std::vector<double> v = kCube;
                       v[5] = kNaN;
                       return MeshFrom(v, BoxTriangles(kCube), false, e);
                     }},
        BadShapeCase{"MeshOpen",
                     [](Error& e) {
                       std::vector<int32_t> t = BoxTriangles(kCube);
                       // Dropping the last triangle leaves its three edges with a single
                       // neighbour, so the surface no longer encloses a volume.
                       t.resize(t.size() - 3);
                       return MeshFrom(kCube, t, false, e);
                     }},
        BadShapeCase{"MeshInward",
                     [](Error& e) {
                       std::vector<int32_t> t = BoxTriangles(kCube);
                       // Swapping two corners of every triangle reverses the winding. The surface
                       // stays closed, but its normals point inwards and its signed volume turns
                       // negative.
                       for (size_t i = 0; i < t.size(); i += 3) std::swap(t[i + 1], t[i + 2]);
                       return MeshFrom(kCube, t, false, e);
                     }},
        BadShapeCase{"MeshRepeatedIndex",
                     [](Error& e) {
                       std::vector<int32_t> t = BoxTriangles(kCube);
                       t[1] = t[0];
                       return MeshFrom(kCube, t, false, e);
                     }},
        BadShapeCase{"TetDegenerate",
                     [](Error& e) {
                       std::vector<double> v = kCube;
                       return MeshFrom(v, {0, 1, 2, 3}, true, e);  // four corners of one face
                     }},
        BadShapeCase{"TetRagged", [](Error& e) { return MeshFrom(kCube, {0, 1, 3, 7, 0}, true, e); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Each edit is applied to a description that is otherwise valid, so the changed fields alone cause
// the refusal.
struct BadBodyCase {
  const char* name;
  std::function<void(RigidBodyDesc&)> edit;
};

class BadBodies : public ::testing::TestWithParam<BadBodyCase> {};

TEST_P(BadBodies, AreRefusedAndAddNothing) {
  PhysicsWorld world;
  RigidBodyDesc d;
  d.shape = Box(0.5, 0.5, 0.5);
  GetParam().edit(d);
  Error e;
  // A refused body yields the world's own id in place of a new one. The slot count checked below
  // must stay at zero, so a failed creation leaves nothing half added.
  EXPECT_EQ(world.CreateBody(d, e), kWorldBody);
  EXPECT_FALSE(e.IsOK());
  EXPECT_EQ(world.GetNumBodySlots(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Validation, BadBodies,
    ::testing::Values(BadBodyCase{"NoShape", [](RigidBodyDesc& d) { d.shape = nullptr; }},
                      BadBodyCase{"DynamicPlane", [](RigidBodyDesc& d) { d.shape = Ground(); }},
                      BadBodyCase{"ZeroMass", [](RigidBodyDesc& d) { d.mass = 0.0; }},
                      BadBodyCase{"NaNDensity", [](RigidBodyDesc& d) { d.density = kNaN; }},
                      BadBodyCase{"NegativeDensityWithMass",
                                  [](RigidBodyDesc& d) {
                                    d.mass = 1.0;
                                    // The mass would win over the density, yet a density that goes
                                    // unused still has to be valid.
                                    d.density = -1.0;
                                  }},
                      BadBodyCase{"ZeroQuaternion",
                                  [](RigidBodyDesc& d) { d.worldFromLocal.rotation = kelvo::Quaternion{0, 0, 0, 0}; }},
                      BadBodyCase{"InfiniteTranslation",
                                  [](RigidBodyDesc& d) { d.worldFromLocal.translation[1] = kInf; }},
                      BadBodyCase{"NaNInertia",
                                  [](RigidBodyDesc& d) { d.momentOfInertia = Real6{{1, 0, 0, kNaN, 0, 1}}; }},
                      BadBodyCase{"StaticWithVelocity",
                                  [](RigidBodyDesc& d) {
                                    d.isStatic = true;
                                    d.linearVelocity = Real3{{1, 0, 0}};
                                  }},
                      BadBodyCase{"NaNVelocity", [](RigidBodyDesc& d) { d.angularVelocity = Real3{{0, kNaN, 0}}; }},
                      BadBodyCase{"Layer32", [](RigidBodyDesc& d) { d.layer = 32; }},
                      BadBodyCase{"NegativeFriction", [](RigidBodyDesc& d) { d.contact.coulombFrictionCoefficient = -0.1; }},
                      BadBodyCase{"ZeroPenalty", [](RigidBodyDesc& d) { d.contact.penaltyCoefficient = 0.0; }},
                      BadBodyCase{"AlignmentOutOfRange", [](RigidBodyDesc& d) { d.contact.maxAlignmentNormals = 1.5; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShapeDistance, AnalyticSignedDistances) {
  Real3 g;
  const auto box = Box(1.0, 2.0, 3.0);
  EXPECT_DOUBLE_EQ(box->SignedDistance(Real3{{2.0, 0.0, 0.0}}, g), 1.0);
  EXPECT_EQ(g, (Real3{{1.0, 0.0, 0.0}}));
  // Inside, the distance is the largest of |p| - h over the axes: -1, -0.5 and -3 here. So y
  // decides, and the gradient points to the nearest face, the one at negative y.
  EXPECT_DOUBLE_EQ(box->SignedDistance(Real3{{0.0, -1.5, 0.0}}, g), -0.5);
  EXPECT_EQ(g, (Real3{{0.0, -1.0, 0.0}}));
  EXPECT_DOUBLE_EQ(box->SignedDistance(Real3{{4.0, 6.0, 3.0}}, g), 5.0);  // corner region: (3, 4, 0)
  const auto sphere = Sphere(2.0);
  EXPECT_DOUBLE_EQ(sphere->SignedDistance(Real3{{0.0, 0.0, -5.0}}, g), 3.0);
  EXPECT_EQ(g, (Real3{{0.0, 0.0, -1.0}}));
  Error e;
  // The normal has length 2 on purpose. The expected 0.25 - 1 = -0.75 holds only if the normal is
  // normalised while the offset is kept as given; scaling the offset too would give -0.25.
  const auto plane = Shape::CreatePlane(Real3{{0.0, 2.0, 0.0}}, 1.0, e);
  ASSERT_TRUE(e.IsOK());
  EXPECT_DOUBLE_EQ(plane->SignedDistance(Real3{{7.0, 0.25, 1.0}}, g), -0.75);
  // A mesh without a distance field answers with its bounding box; a given field is used.
  struct Fixed : SignedDistanceField {
    double Evaluate(const Real3&, Real3& gradient) const override {
      // A constant that no unit box could return, so seeing it proves that the supplied field
      // answered.
      gradient = Real3{{0.0, 0.0, 1.0}};
      return -42.0;
    }
  };
  const std::vector<int32_t> t = BoxTriangles(kCube);
  const auto standIn = Shape::CreateTriangleMesh({kCube.data(), kCube.size()}, {t.data(), t.size()}, nullptr, e);
  const auto custom = Shape::CreateTriangleMesh({kCube.data(), kCube.size()}, {t.data(), t.size()},
                                                std::make_shared<Fixed>(), e);
  ASSERT_TRUE(e.IsOK());
  // The mesh spans [0, 1] along y, so a point at y = 3 is 2 above its bounding box. The next check
  // asks at the same point, and only the supplied field makes the difference.
  EXPECT_DOUBLE_EQ(standIn->SignedDistance(Real3{{0.5, 3.0, 0.5}}, g), 2.0);
  EXPECT_DOUBLE_EQ(custom->SignedDistance(Real3{{0.5, 3.0, 0.5}}, g), -42.0);
}

// Outside a box, the distance and gradient are those of the excess over the box, m = max(|p| - h, 0): |m| and
// m / |m| with p's signs, bit for bit whichever region the point is in (a face's, an edge's, a corner's), also
// at excesses whose squares leave the normal numbers, at infinite ones and with a NaN coordinate.
TEST(ShapeDistance, BoxOutsideIsTheExcessBitForBit) {
  // (bit for bit, a NaN as any NaN: the product by a sign of -1 may be compiled as a negation, which flips a NaN's sign)
  auto bits = [](double v) { return std::isnan(v) ? ~uint64_t(0) : std::bit_cast<uint64_t>(v); };
  // Zero of either sign and NaN count as positive here; only values below zero flip the gradient.
  auto sign = [](double v) { return v < 0.0 ? -1.0 : 1.0; };
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // The zero half extents of the last box matter for the tiny excesses: 0.5 + 1e-17 rounds back to
  // 0.5, but 0 + 1e-17 keeps its value.
  const Real3 halves[] = {Real3{{0.5, 0.5, 0.5}}, Real3{{1.0, 2.0, 3.0}}, Real3{{0.0, 0.25, 0.0}}};
  // The powers of two sit around the ends of the range of squares: (2^-520)² = 2^-1040 is
  // subnormal, (2^-500)² = 2^-1000 is still normal and (2^501)² = 2^1002 is still finite. The
  // square of 1e300 overflows to infinity.
  const double aside[] = {0.0, -0.0, 1e-17, -1e-17, 0x1p-520, 0x1p-500, 0x1p-499, 3e-9, 0.1, -0.3, 0x1p500, 0x1p501,
                          1e300, inf, nan};
  // A point just past the box or further per axis (its excess `aside`), or within it (aside < 0 moves it inwards).
  uint32_t state = 12345;
  // A small linear congruential generator: the state wraps modulo 2^32, and its upper 24 bits
  // divided by 2^24 give a value in [0, 1). With the fixed seed, every run tests the same points.
  auto random = [&state]() { return double((state = state * 1664525u + 1013904223u) >> 8) / double(1u << 24); };
  int checked = 0;
  for (const Real3& h : halves) {
    for (int face = 0; face < 3; ++face) {
      for (const double e : aside) {
        // Trials 0 to 3 put the other two axes at random places within the box, 4 and 5 exactly on
        // its boundary, and 6 and 7 past it by the same excess.
        for (int trial = 0; trial < 8; ++trial) {
          Real3 p;
          for (int i = 0; i < 3; ++i) {
            const double s = random() < 0.5 ? -1.0 : 1.0;
            // the face's axis past it by e; the others within the box, on its edge, or past it too
            const double within = trial < 4 ? (2.0 * random() - 1.0) * h[i] : (trial < 6 ? s * h[i] : s * (h[i] + e));
            p[i] = i == face ? s * (h[i] + e) : within;
          }
          Real3 g;
          const double d = kelvo::physics::BoxSignedDistance(h, p, g);
          // The excess is computed again from the point, because adding e to h rounds: (0.5 + 0.1)
          // - 0.5 is not exactly 0.1, and the comparison is on bits.
          const Real3 q{{std::fabs(p[0]) - h[0], std::fabs(p[1]) - h[1], std::fabs(p[2]) - h[2]}};
          // Written as a negated "greater than" so that a NaN on one axis does not drop a point
          // that is outside on another. Points exactly on the surface have no positive excess and
          // are skipped as well.
          if (!(q[0] > 0.0 || q[1] > 0.0 || q[2] > 0.0)) continue;  // (inside: another expression)
          // The order of the arguments matters: std::max returns its first argument when the
          // comparison is false, so a NaN excess stays NaN. With 0.0 first it would become zero.
          const Real3 m{{std::max(q[0], 0.0), std::max(q[1], 0.0), std::max(q[2], 0.0)}};
          // The plain formula is the reference, with no rescaling. For 1e300 the squares overflow,
          // so the expected length is infinite and the gradient zero; std::hypot would give other
          // bits.
          const double len = std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
          EXPECT_EQ(bits(d), bits(len)) << p[0] << " " << p[1] << " " << p[2];
          // The sign also applies to axes without excess: a point at -0.2 within the box expects
          // -0.0 there, which differs in bits from 0.0.
          for (int i = 0; i < 3; ++i) EXPECT_EQ(bits(g[i]), bits(m[i] / len * sign(p[i]))) << i << " " << p[i];
          ++checked;
        }
      }
    }
  }
  // The loops make 3 * 3 * 15 * 8 = 1080 points, some of them inside. This guards against a change
  // that would skip most of them and let the test pass without comparing much.
  EXPECT_GT(checked, 500);
}

}  // namespace

}  // namespace test_physics_shapes
