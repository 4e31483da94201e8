// Integration, contacts, friction, filtering and springs of the rigid-body core.

#include <cmath>
#include <functional>
#include <string>

#include "physics_test_util.h"

namespace test_physics_dynamics {

namespace {

using namespace physics_test;
using kelvo::Error;
using kelvo::Quaternion;

// ---------------------------------------------------------------------------------------------
// Free fall: semi-implicit Euler, v += dt (g + F/m), x += dt v, bit for bit.
// ---------------------------------------------------------------------------------------------

struct FallCase {
  // Used as the name suffix of the instantiated test, so it has to be unique within the suite and
  // made of letters and digits.
  const char* name;
  double dt;
  Real3 gravity;
  bool hasGravity;
  Real3 v0;
  int steps;
  // Also set where every term of the closed form is zero: GravityOffAtRest steps by 0.01, which is
  // no power of two, but with neither gravity nor velocity the sums stay exact.
  bool closedFormExact;  // dt and g are powers of two: the closed form is exact too
};

class FreeFall : public ::testing::TestWithParam<FallCase> {};

// Repeats the integrator's arithmetic beside the world and compares with ==, so even a reordering
// of floating-point operations in the step fails here. The closed form then checks that the
// repeated recurrence is itself right.
TEST_P(FreeFall, MatchesTheUpdateOrderExactly) {
  const FallCase& c = GetParam();
  PhysicsWorld world;
  Error e;
  world.SetGravity(c.gravity, e);
  RigidBodyDesc d;
  d.shape = Sphere(0.25);
  d.worldFromLocal = At(1.0, 10.0, -2.0);
  d.hasGravity = c.hasGravity;
  d.linearVelocity = c.v0;
  const BodyId id = MustBody(world, d);

  // Must match the start pose and velocity given to the body. A sphere's centre of mass lies at
  // its root origin, so this one point is compared with both transforms below.
  Real3 x{{1.0, 10.0, -2.0}}, v = c.v0;
  for (int n = 1; n <= c.steps; ++n) {
    world.Step(c.dt, e);
    ASSERT_TRUE(e.IsOK());
    Real3 a{{0.0, 0.0, 0.0}};
    if (c.hasGravity) a = c.gravity + a;
    // Velocity first, then position from the new velocity. Swapped, the position would lag by g
    // dt^2 for each step taken.
    v = v + a * c.dt;
    x = x + v * c.dt;
    ASSERT_EQ(world.GetLinearVelocity(id, e), v) << "step " << n;
    ASSERT_EQ(world.GetCenterOfMassTransform(id, e).translation, x) << "step " << n;
    ASSERT_EQ(world.GetRootTransform(id, e).translation, x) << "step " << n;
    ASSERT_EQ(world.GetRootTransform(id, e).rotation, Quaternion{});
    const double nd = n;
    for (int k = 0; k < 3; ++k) {
      const double g = c.hasGravity ? c.gravity[k] : 0.0;
      const double vn = c.v0[k] + nd * g * c.dt;
      // Summing the updates gives x0 + n dt v0 + g dt^2 n(n+1)/2, with n(n+1) rather than n^2
      // because each step already uses the updated velocity. For PowersOfTwo at n = 1 this is 10 -
      // 8/4096 = 10 - 1/512, the same as one pass of the loop.
      const double xn = (k == 0 ? 1.0 : k == 1 ? 10.0 : -2.0) + nd * c.dt * c.v0[k] + g * c.dt * c.dt * nd * (nd + 1) / 2;
      if (c.closedFormExact) {
        ASSERT_EQ(v[k], vn);
        ASSERT_EQ(x[k], xn);
      } else {
        // Rounding builds up over the steps, so the bound is relative to the value; the added 1
        // keeps it from vanishing for components near zero.
        ASSERT_NEAR(v[k], vn, 1e-12 * (1 + std::fabs(vn)));
        ASSERT_NEAR(x[k], xn, 1e-11 * (1 + std::fabs(xn)));
      }
    }
  }
  EXPECT_DOUBLE_EQ(world.GetLastTimeStep(), c.dt);
  EXPECT_EQ(world.GetStatistics().numContacts, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Integration, FreeFall,
    ::testing::Values(FallCase{"PowersOfTwo", 1.0 / 64, Real3{{0.0, -8.0, 0.0}}, true, Real3{{0, 0, 0}}, 300, true},
                      FallCase{"DefaultGravity", 1.0 / 60, Real3{{0.0, -9.8, 0.0}}, true, Real3{{0, 0, 0}}, 300, false},
                      FallCase{"SidewaysGravityWithVelocity", 0.01, Real3{{1.5, -9.8, 0.25}}, true,
                               Real3{{2.0, 3.0, -1.0}}, 200, false},
                      FallCase{"GravityOff", 0.01, Real3{{0.0, -9.8, 0.0}}, false, Real3{{0.5, 1.0, 0.0}}, 200, false},
                      FallCase{"GravityOffAtRest", 0.01, Real3{{0.0, -9.8, 0.0}}, false, Real3{{0, 0, 0}}, 50, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A static body must refuse velocity, force and mass queries with an error, and its pose must be
// exactly equal before and after two seconds of being landed on.
TEST(Integration, StaticBodiesNeverMove) {
  PhysicsWorld world;
  AddGround(world);
  RigidBodyDesc d;
  d.shape = Box(1.0, 0.25, 1.0);
  d.isStatic = true;
  d.worldFromLocal = At(0.0, 2.0, 0.0, kelvo::RotationZ(0.3));
  const BodyId shelf = MustBody(world, d);
  Error first;
  const kelvo::TransformRT before = world.GetRootTransform(shelf, first);
  // Given the same 0.3 rad tilt as the shelf, so it comes down face to face with the slope instead
  // of on an edge.
  const BodyId block = AddDynamic(world, Box(0.2, 0.2, 0.2), At(0.1, 3.0, 0.0, kelvo::RotationZ(0.3)));
  Error e;
  world.SetVelocity(shelf, Real3{{1.0, 0.0, 0.0}}, Real3{{0, 0, 0}}, e);
  EXPECT_FALSE(e.IsOK());
  // A failure left over from the previous call could satisfy the next EXPECT_FALSE by itself, so
  // each expected failure starts from a fresh Error.
  e = Error{};
  world.SetExternalForce(shelf, Real3{{1.0, 0.0, 0.0}}, Real3{{0, 0, 0}}, e);
  EXPECT_FALSE(e.IsOK());
  e = Error{};
  EXPECT_EQ(world.GetMass(shelf, e), 0.0);
  EXPECT_FALSE(e.IsOK());
  StepN(world, 120, 1.0 / 60);
  // Cleared once more because the final assertion needs the remaining getters to have succeeded.
  e = Error{};
  EXPECT_EQ(world.GetRootTransform(shelf, e), before);
  EXPECT_EQ(world.GetLinearVelocity(shelf, e), (Real3{{0, 0, 0}}));
  EXPECT_EQ(world.GetAngularVelocity(shelf, e), (Real3{{0, 0, 0}}));
  // The block landed on the shelf and holds there (static friction on a 0.3 rad slope): the
  // regularised Coulomb friction lets a loaded contact creep only below the falloff velocity.
  EXPECT_GT(Position(world, block)[1], 2.0);
  EXPECT_LT(Length(world.GetLinearVelocity(block, e)), kelvo::ContactParams{}.frictionFalloffVel);
  ASSERT_TRUE(e.IsOK());
}

// With no gravity and no contacts, nothing but the integrator can change the spin. Over 2000
// steps, 20 s in all, the quaternion must keep unit length almost to rounding and the spin rate
// must neither decay nor grow noticeably.
TEST(Integration, TorqueFreeSpinKeepsAUnitQuaternion) {
  PhysicsWorld world;
  Error e;
  world.SetGravity(Real3{{0, 0, 0}}, e);
  RigidBodyDesc d;
  d.shape = Box(0.1, 0.4, 1.0);
  // Mostly about x, with small parts about y and z to disturb it. From the half extents the
  // moments go as 0.4^2 + 1.0^2 = 1.16 about x, 1.01 about y and 0.17 about z, so the main spin is
  // not about the unstable middle axis.
  d.angularVelocity = Real3{{3.0, 0.1, 0.05}};
  const BodyId id = MustBody(world, d);
  StepN(world, 2000, 0.01);
  const Quaternion q = world.GetRootTransform(id, e).rotation;
  EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0, 1e-14);
  // Spin about the smallest-inertia axis is stable: it stays close to its initial rate.
  EXPECT_NEAR(Length(world.GetAngularVelocity(id, e)), Length(Real3{{3.0, 0.1, 0.05}}), 0.05);
}

// One call to SetExternalForce must act in all ten following steps. After clearing, the velocity
// has to stay at 5, which also shows that nothing damps free motion.
TEST(Integration, ExternalForcesPersistUntilCleared) {
  PhysicsWorld world;
  RigidBodyDesc d;
  d.shape = Box(0.5, 0.5, 0.5);
  d.hasGravity = false;
  d.mass = 2.0;
  const BodyId id = MustBody(world, d);
  Error e;
  world.SetExternalForce(id, Real3{{4.0, 0.0, 0.0}}, Real3{{0, 0, 0}}, e);
  StepN(world, 10, 0.25);
  EXPECT_DOUBLE_EQ(world.GetLinearVelocity(id, e)[0], 5.0);  // 10 steps of 0.25 s at 2 m/s^2
  world.ClearExternalForces(id, e);
  StepN(world, 10, 0.25);
  EXPECT_DOUBLE_EQ(world.GetLinearVelocity(id, e)[0], 5.0);
  // The first vector is valid here, so the NaN in the second must be enough for the call to be
  // refused.
  world.SetExternalForce(id, Real3{{0, 0, 0}}, Real3{{std::nan(""), 0, 0}}, e);
  EXPECT_FALSE(e.IsOK());
}

// ---------------------------------------------------------------------------------------------
// Resting contact: bodies dropped on a plane settle at the analytic height and stay there.
// ---------------------------------------------------------------------------------------------

struct RestCase {
  const char* name;
  // A factory rather than a finished shape: the case list is built when tests are registered,
  // while the shape is made only when the test body runs.
  std::function<std::shared_ptr<const Shape>()> shape;
  Quaternion rotation;
  // Depends on where the shape's origin sits: 0.25 for a box with that half height, but 0 for the
  // cube meshes, whose origin lies on their bottom face.
  double restHeight;  // of the root frame
};

class RestOnPlane : public ::testing::TestWithParam<RestCase> {};

// Drops the body from 0.5 m above its rest height. The fall takes about 0.32 s, which leaves most
// of the first two seconds for settling; the next two seconds are then watched for movement.
TEST_P(RestOnPlane, SettlesWithoutSinkingOrDrifting) {
  const RestCase& c = GetParam();
  PhysicsWorld world;
  AddGround(world);
  const BodyId id = AddDynamic(world, c.shape(), At(0.3, c.restHeight + 0.5, -0.2, c.rotation));
  const double dt = 1.0 / 60;
  StepN(world, 120, dt);  // 2 s
  Error e;
  const double tolerance = RestTolerance();
  const kelvo::TransformRT settled = world.GetRootTransform(id, e);
  EXPECT_NEAR(settled.translation[1], c.restHeight, tolerance);
  EXPECT_LT(Length(world.GetLinearVelocity(id, e)), 1e-3);
  EXPECT_LT(Length(world.GetAngularVelocity(id, e)), 1e-3);
  // The extremes are followed through every step because a body that bounces and returns would
  // look still if only the end poses were compared.
  double lowest = settled.translation[1], highest = lowest;
  for (int i = 0; i < 120; ++i) {  // 2 s more: no drift, no jitter
    StepN(world, 1, dt);
    const double y = Position(world, id)[1];
    lowest = std::min(lowest, y);
    highest = std::max(highest, y);
  }
  const kelvo::TransformRT later = world.GetRootTransform(id, e);
  EXPECT_LT(highest - lowest, 1e-4);
  // Uses the whole displacement vector, so sideways creep counts as well as sinking.
  EXPECT_LT(Length(later.translation - settled.translation), 1e-4);
  EXPECT_NEAR(later.translation[1], c.restHeight, tolerance);
  EXPECT_TRUE(world.GetStatistics().converged);
  EXPECT_GT(world.GetStatistics().numContacts, 0);
  ASSERT_TRUE(e.IsOK());
}

// The cube spans y from 0 to 1, which puts the root origin at the centre of its bottom face. The
// flag chooses between a tetrahedral and a triangle mesh of the same box.
std::shared_ptr<const Shape> UnitCubeMesh(bool tets) {
  return BoxMesh(Real3{{-0.5, 0.0, -0.5}}, Real3{{0.5, 1.0, 0.5}}, tets);
}

INSTANTIATE_TEST_SUITE_P(
    Contacts, RestOnPlane,
    ::testing::Values(RestCase{"Box", [] { return Box(0.5, 0.25, 0.4); }, Quaternion{}, 0.25},
                      RestCase{"TiltedBoxLandsFlat", [] { return Box(0.3, 0.3, 0.3); }, kelvo::RotationZ(0.25), 0.3},
                      RestCase{"Sphere", [] { return Sphere(0.4); }, Quaternion{}, 0.4},
                      RestCase{"TriangleMesh", [] { return UnitCubeMesh(false); }, Quaternion{}, 0.0},
                      RestCase{"TetMesh", [] { return UnitCubeMesh(true); }, Quaternion{}, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Contacts, StackOfBoxesAndSphereOnBoxRest) {
  PhysicsWorld world;
  AddGround(world);
  const BodyId low = AddDynamic(world, Box(0.5, 0.5, 0.5), At(0.0, 0.5, 0.0));
  const BodyId high = AddDynamic(world, Box(0.3, 0.3, 0.3), At(0.05, 1.35, 0.0));
  const BodyId ball = AddDynamic(world, Sphere(0.2), At(-0.02, 2.2, 0.01));
  StepN(world, 240, 1.0 / 60);
  const double tol = 3 * RestTolerance();
  EXPECT_NEAR(Position(world, low)[1], 0.5, tol);
  EXPECT_NEAR(Position(world, high)[1], 1.3, tol);
  EXPECT_NEAR(Position(world, ball)[1], 1.8, tol);
}

TEST(Contacts, MeshGeometryAnswersThroughItsDistanceField) {
  // A static slab given as a triangle mesh whose exact distance comes from a plugged-in field
  // (here the slab's own box distance, offset so the stand-in would give another answer).
  struct SlabField : SignedDistanceField {
    // Evaluate is const, so the counter has to be mutable.
    mutable int calls = 0;
    double Evaluate(const Real3& p, Real3& gradient) const override {
      ++calls;
      // Shifting the query point by -0.25 centres the slab there, which puts its top face at y =
      // 0.
      return BoxSignedDistance(Real3{{2.0, 0.25, 2.0}}, p - Real3{{0.0, -0.25, 0.0}}, gradient);
    }
  };
  // The test keeps its own reference so that it can read the call count after the simulation.
  auto field = std::make_shared<SlabField>();
  // The mesh is larger than the slab, so its bounding-box stand-in would hold the ball higher.
  const std::vector<double> v = BoxVertices(Real3{{-2.0, -0.5, -2.0}}, Real3{{2.0, 0.5, 2.0}});
  const std::vector<int32_t> t = BoxTriangles(v);
  Error e;
  RigidBodyDesc slab;
  slab.shape = Shape::CreateTriangleMesh({v.data(), v.size()}, {t.data(), t.size()}, field, e);
  slab.isStatic = true;
  ASSERT_TRUE(e.IsOK());
  PhysicsWorld world;
  MustBody(world, slab);
  const BodyId ball = AddDynamic(world, Sphere(0.3), At(0.5, 1.5, 0.0));
  StepN(world, 120, 1.0 / 60);
  // The field's top at 0 gives a rest height of 0.3, the ball's radius. Resting on the mesh's
  // bounding box, whose top is at 0.5, would give 0.8.
  EXPECT_NEAR(Position(world, ball)[1], 0.3, RestTolerance());
  EXPECT_GT(field->calls, 0);
}

// ---------------------------------------------------------------------------------------------
// Friction: a sliding box stops after v0^2 / (2 mu g).
// ---------------------------------------------------------------------------------------------

class Sliding : public ::testing::TestWithParam<double> {};

// Friction slows the box by mu g, so it stops after v0/(mu g) seconds. For mu = 0.5 that is 0.61 s
// and 9/9.8 = 0.92 m.
TEST_P(Sliding, StopsAtTheCoulombDistance) {
  const double mu = GetParam();
  const double v0 = 3.0, g = 9.8, dt = 1.0 / 120;
  PhysicsWorld world;
  RigidBodyDesc ground;
  ground.shape = Ground();
  ground.isStatic = true;
  ground.contact.coulombFrictionCoefficient = mu;
  MustBody(world, ground);
  RigidBodyDesc d;
  // Friction acts 0.25 below the centre and the base reaches 0.5 ahead of it, so the box slides
  // without tipping even at mu = 1.
  d.shape = Box(0.5, 0.25, 0.5);
  // Placed where its contact force starts (the penalty threshold above the plane), not pressed
  // into the penalty layer, so the normal force is its weight from the first step on.
  d.worldFromLocal = At(0.0, 0.25 + RestTolerance(), 0.0);
  d.linearVelocity = Real3{{v0, 0.0, 0.0}};
  // Equal to the ground's coefficient, so a minimum, maximum or mean of the two comes to mu.
  d.contact.coulombFrictionCoefficient = mu;
  const BodyId id = MustBody(world, d);
  const double expected = v0 * v0 / (2 * mu * g);
  StepN(world, int(2 * v0 / (mu * g) / dt), dt);  // twice the stopping time
  Error e;
  // Allows 2 percent plus the distance covered in one step at full speed, 3/120 = 0.025 m, since
  // the stop can only be resolved to a step.
  EXPECT_NEAR(Position(world, id)[0], expected, 0.02 * expected + v0 * dt);
  EXPECT_LT(Length(world.GetLinearVelocity(id, e)), 1e-3);
  EXPECT_NEAR(Position(world, id)[2], 0.0, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Contacts, Sliding, ::testing::Values(0.2, 0.5, 1.0));

// Only the ground's coefficient is set to zero while the box keeps its default, so the test
// expects one zero to be enough to remove friction from the pair.
TEST(Contacts, FrictionlessBoxKeepsSliding) {
  PhysicsWorld world;
  RigidBodyDesc ground;
  ground.shape = Ground();
  ground.isStatic = true;
  ground.contact.coulombFrictionCoefficient = 0.0;
  MustBody(world, ground);
  RigidBodyDesc d;
  d.shape = Box(0.5, 0.25, 0.5);
  d.worldFromLocal = At(0.0, 0.25, 0.0);
  d.linearVelocity = Real3{{2.0, 0.0, 0.0}};
  const BodyId id = MustBody(world, d);
  StepN(world, 60, 1.0 / 60);
  Error e;
  EXPECT_NEAR(world.GetLinearVelocity(id, e)[0], 2.0, 1e-9);
  // 60 steps of 1/60 s at 2 m/s.
  EXPECT_NEAR(Position(world, id)[0], 2.0, 1e-6);
}

// ---------------------------------------------------------------------------------------------
// Filtering by layer and by body pair.
// ---------------------------------------------------------------------------------------------

struct FilterCase {
  const char* name;
  // Runs after both bodies exist, because the pair filters and SetLayer need their ids.
  std::function<void(PhysicsWorld&, BodyId box, BodyId ground)> setup;
  bool rests;
};

class Filtering : public ::testing::TestWithParam<FilterCase> {};

// The box starts with its bottom 0.5 above the plane and runs for 1.5 s. Held, it ends at 0.5;
// unheld, it falls about 11 m, far past the -1 limit, so the two outcomes cannot be confused.
TEST_P(Filtering, DecidesWhetherTheBoxLands) {
  PhysicsWorld world;
  RigidBodyDesc g;
  g.shape = Ground();
  g.isStatic = true;
  g.layer = 2;
  const BodyId ground = MustBody(world, g);
  RigidBodyDesc d;
  d.shape = Box(0.5, 0.5, 0.5);
  d.worldFromLocal = At(0.0, 1.0, 0.0);
  d.layer = 1;
  const BodyId box = MustBody(world, d);
  GetParam().setup(world, box, ground);
  StepN(world, 90, 1.0 / 60);
  if (GetParam().rests) {
    EXPECT_NEAR(Position(world, box)[1], 0.5, 1e-3);
  } else {
    EXPECT_LT(Position(world, box)[1], -1.0);
  }
}

// ASSERT_TRUE returns from the enclosing function, which must therefore return void. A failure
// ends only this helper: it is recorded, but the calling test carries on.
void Must(const std::function<void(Error&)>& f) {
  Error e;
  f(e);
  ASSERT_TRUE(e.IsOK()) << e.message;
}

INSTANTIATE_TEST_SUITE_P(
    Contacts, Filtering,
    ::testing::Values(
        FilterCase{"Default", [](PhysicsWorld&, BodyId, BodyId) {}, true},
        FilterCase{"LayersDisabledSymmetric",
                   [](PhysicsWorld& w, BodyId, BodyId) {
                     // The layers are given as ground, box; with the fourth argument true the
                     // order does not matter, as both directions are switched off.
                     Must([&](Error& e) { w.EnableLayerContact(2, 1, false, true, e); });
                   },
                   false},
        FilterCase{"BoxLayerAgainstGroundLayerDisabled",
                   [](PhysicsWorld& w, BodyId, BodyId) {
                     // With the fourth argument false only layer 1 against layer 2 is switched
                     // off. That is the direction that carries the box, so it falls.
                     Must([&](Error& e) { w.EnableLayerContact(1, 2, false, false, e); });
                   },
                   false},
        FilterCase{"OtherDirectionDisabledOnly",
                   [](PhysicsWorld& w, BodyId, BodyId) {
                     // The mirror of the case above: the direction from the box's layer to the
                     // ground's is still on, and that alone must hold the box.
                     Must([&](Error& e) { w.EnableLayerContact(2, 1, false, false, e); });
                   },
                   true},
        FilterCase{"OtherLayersDisabled",
                   [](PhysicsWorld& w, BodyId, BodyId) {
                     // No body is on layer 3, so this must leave the box and ground alone.
                     Must([&](Error& e) { w.EnableLayerContact(1, 3, false, true, e); });
                   },
                   true},
        FilterCase{"LayerDisabledThenEnabled",
                   [](PhysicsWorld& w, BodyId, BodyId) {
                     Must([&](Error& e) { w.EnableLayerContact(1, 2, false, true, e); });
                     // Names the layers in the opposite order to the call that disabled them, so a
                     // symmetric enable has to undo a symmetric disable either way round.
                     Must([&](Error& e) { w.EnableLayerContact(2, 1, true, true, e); });
                   },
                   true},
        FilterCase{"BodyMovedToAnotherLayer",
                   [](PhysicsWorld& w, BodyId box, BodyId) {
                     // Set up while the box is still on layer 1. The box falls only if the filter
                     // goes by its current layer and not the one it was created with.
                     Must([&](Error& e) { w.EnableLayerContact(5, 2, false, true, e); });
                     Must([&](Error& e) { w.SetLayer(box, 5, e); });
                   },
                   false},
        FilterCase{"PairDisabled",
                   [](PhysicsWorld& w, BodyId box, BodyId ground) {
                     Must([&](Error& e) { w.EnableBodyContact(ground, box, false, true, e); });
                   },
                   false},
        FilterCase{"PairDisabledAsymmetric",
                   [](PhysicsWorld& w, BodyId box, BodyId ground) {
                     // The box comes first, so its own direction against the ground is the one
                     // removed, as with the layers.
                     Must([&](Error& e) { w.EnableBodyContact(box, ground, false, false, e); });
                   },
                   false},
        FilterCase{"PairDisabledThenEnabled",
                   [](PhysicsWorld& w, BodyId box, BodyId ground) {
                     Must([&](Error& e) { w.EnableBodyContact(box, ground, false, true, e); });
                     Must([&](Error& e) { w.EnableBodyContact(ground, box, true, true, e); });
                   },
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

// Turns off the two directions one after the other. The ball must stay up while either remains and
// drop through the box once both are gone.
TEST(Contacts, FilteringBetweenDynamicBodiesFallsBackToTheOtherDirection) {
  // The sphere's samples against the box are filtered out: the box's samples against the sphere
  // still keep them apart (the ball is wide enough to rest on the top face's quadrature points).
  PhysicsWorld world;
  Error e;
  AddGround(world);
  RigidBodyDesc d;
  d.shape = Box(0.5, 0.5, 0.5);
  d.worldFromLocal = At(0.0, 0.5, 0.0);
  d.layer = 1;
  const BodyId box = MustBody(world, d);
  // The descriptor is reused, so everything not overwritten here carries over from the box.
  d.shape = Sphere(0.5);
  d.worldFromLocal = At(0.0, 1.6, 0.0);
  d.layer = 2;
  const BodyId ball = MustBody(world, d);
  world.EnableLayerContact(2, 1, false, false, e);
  ASSERT_TRUE(e.IsOK());
  StepN(world, 120, 1.0 / 60);
  // Resting on the box, the ball's centre would be near 1.0 + 0.5 = 1.5.
  EXPECT_GT(Position(world, ball)[1], 1.2);
  // Removes the direction that was left, by body pair this time, so a layer filter and a pair
  // filter have to combine. The ball still collides with the ground and ends with its centre near
  // 0.5, inside the box.
  world.EnableBodyContact(box, ball, false, false, e);
  StepN(world, 120, 1.0 / 60);
  EXPECT_LT(Position(world, ball)[1], 1.0);
}

TEST(Contacts, FilterArgumentsAreValidated) {
  PhysicsWorld world;
  const BodyId box = AddDynamic(world, Box(1, 1, 1), At(0, 0, 0));
  Error e;
  // Layers run from 0 to 31, so 32 is the first invalid one.
  world.EnableLayerContact(0, 32, false, true, e);
  EXPECT_FALSE(e.IsOK());
  e = Error{};
  world.SetLayer(box, 40, e);
  EXPECT_FALSE(e.IsOK());
  e = Error{};
  // The world holds a single body, so id 7 names nothing.
  world.EnableBodyContact(box, 7, false, true, e);
  EXPECT_FALSE(e.IsOK());
  EXPECT_TRUE(world.IsLayerContactEnabled(0, 31));
  // This query has no Error argument; an invalid layer simply reads as not enabled.
  EXPECT_FALSE(world.IsLayerContactEnabled(0, 32));
}

// ---------------------------------------------------------------------------------------------
// Soft springs.
// ---------------------------------------------------------------------------------------------

struct HangCase {
  const char* name;
  double mass;
  double stiffness;
  double damping;
  double dt;
};

class Hanging : public ::testing::TestWithParam<HangCase> {};

TEST_P(Hanging, SpringHoldsTheBodyAtItsStaticSag) {
  const HangCase& c = GetParam();
  PhysicsWorld world;
  RigidBodyDesc d;
  d.shape = Sphere(0.1);
  d.mass = c.mass;
  d.worldFromLocal = At(0.0, 2.0, 0.0);
  const BodyId id = MustBody(world, d);
  SpringDesc s;
  s.bodyA = id;
  s.bodyB = kWorldBody;
  // For the world body the anchor is a point in world space. It is placed at the body's start, so
  // the spring begins unstretched.
  s.anchorB = Real3{{0.0, 2.0, 0.0}};
  s.stiffness = c.stiffness;
  s.damping = c.damping;
  Error e;
  world.CreateSpring(s, e);
  ASSERT_TRUE(e.IsOK());
  StepN(world, int(3.0 / c.dt), c.dt);
  const double sag = c.mass * 9.8 / c.stiffness;
  // Relative to the sag, because an absolute bound loose enough for Soft would hide a wholly wrong
  // answer for the stiff cases.
  EXPECT_NEAR(Position(world, id)[1], 2.0 - sag, 1e-3 * sag);
  EXPECT_NEAR(Position(world, id)[0], 0.0, 1e-12);
  // Three of the cases have no damping, so there the time stepping itself has to bring the
  // oscillation to rest.
  EXPECT_LT(Length(world.GetLinearVelocity(id, e)), 1e-6);
  EXPECT_EQ(world.GetStatistics().numSprings, 1);
}

INSTANTIATE_TEST_SUITE_P(Springs, Hanging,
                         ::testing::Values(HangCase{"Stiff", 1.0, 1e6, 0.0, 1.0 / 60},
                                           HangCase{"HeavyBody", 1000.0, 1e6, 0.0, 1.0 / 60},
                                           HangCase{"LightBodyLongStep", 0.01, 1e6, 0.0, 1.0 / 30},
                                           HangCase{"Damped", 1.0, 1e6, 100.0, 0.01},
                                           HangCase{"Soft", 2.0, 1e3, 20.0, 0.01}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Springs, OffsetChainStaysStableAndAttached) {
  // Two boxes hanging by their corners at stiffness 1e6: the attachment points stay together.
  PhysicsWorld world;
  // Body a spans x from 0 to 0.4 and b from 0.4 to 0.8, so both springs start at zero length and
  // the chain swings down from horizontal.
  const BodyId a = AddDynamic(world, Box(0.2, 0.1, 0.1), At(0.2, 3.0, 0.0));
  const BodyId b = AddDynamic(world, Box(0.2, 0.1, 0.1), At(0.6, 3.0, 0.0));
  Error e;
  SpringDesc s;
  s.bodyA = a;
  s.anchorA = Real3{{-0.2, 0.0, 0.0}};
  s.anchorB = Real3{{0.0, 3.0, 0.0}};
  world.CreateSpring(s, e);
  // The same descriptor now joins a to b: bodyA stays a, and both anchors are replaced because
  // anchorB was a world point for the first spring.
  s.bodyB = b;
  s.anchorA = Real3{{0.2, 0.0, 0.0}};
  s.anchorB = Real3{{-0.2, 0.0, 0.0}};
  world.CreateSpring(s, e);
  ASSERT_TRUE(e.IsOK());
  // Checked on each of the 600 steps, since the load peaks during the swing and a check at the end
  // would miss it.
  for (int i = 0; i < 600; ++i) {
    StepN(world, 1, 1.0 / 60);
    const kelvo::TransformRT ta = world.GetRootTransform(a, e), tb = world.GetRootTransform(b, e);
    const Real3 top = kelvo::TransformPoint(ta, Real3{{-0.2, 0.0, 0.0}});
    const Real3 joint = kelvo::TransformPoint(ta, Real3{{0.2, 0.0, 0.0}}) -
                        kelvo::TransformPoint(tb, Real3{{-0.2, 0.0, 0.0}});
    // Springs, not rigid joints: they stretch with the swing's load, but only by millimetres.
    ASSERT_LT(Length(top - Real3{{0.0, 3.0, 0.0}}), 3e-3) << "step " << i;
    ASSERT_LT(Length(joint), 3e-3) << "step " << i;
  }
  // Hanging straight down at the end of the swing, the second body below the first.
  EXPECT_LT(Position(world, b)[1], Position(world, a)[1]);
  // Destroying an end leaves the spring inert.
  world.DestroyBody(a, e);
  // Both springs were attached to a, so stepping must cope with two springs that have lost an end
  // while b falls freely.
  StepN(world, 10, 1.0 / 60);
  EXPECT_TRUE(e.IsOK());
}

TEST(Springs, ArgumentsAreValidated) {
  PhysicsWorld world;
  const BodyId a = AddDynamic(world, Box(1, 1, 1), At(0, 0, 0));
  SpringDesc base;
  base.bodyA = a;
  // Each copy differs from the valid base in one respect, so every rejection can be traced to that
  // field.
  std::vector<SpringDesc> bad(6, base);
  bad[0].bodyA = kWorldBody;  // world to world
  bad[1].bodyB = 5;           // no such body
  bad[2].stiffness = -1.0;
  bad[3].damping = std::nan("");
  bad[4].anchorA[2] = INFINITY;
  bad[5].bodyB = a;  // both ends the same body
  for (const SpringDesc& s : bad) {
    Error e;
    // On failure CreateSpring returns kWorldBody in place of a constraint id, in addition to
    // setting the error.
    EXPECT_EQ(world.CreateSpring(s, e), kWorldBody);
    EXPECT_FALSE(e.IsOK());
  }
  Error e;
  // The unmodified base must be accepted, which shows that the rejections above came from the
  // changed fields.
  const ConstraintId id = world.CreateSpring(base, e);
  world.DestroyConstraint(id, e);
  EXPECT_TRUE(e.IsOK());
  // The id is dead after the first call, so destroying it again has to report an error.
  world.DestroyConstraint(id, e);
  EXPECT_FALSE(e.IsOK());
}

}  // namespace

}  // namespace test_physics_dynamics
