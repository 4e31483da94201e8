// Physics of the implicit step against analytic results and conservation laws, each at the
// default time step (1/60 s) and at 1/240 s.

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>

#include "physics_test_util.h"

namespace test_physics_implicit {

namespace {

using namespace physics_test;
using kelvo::DynamicArray;
using kelvo::Error;
using kelvo::Quaternion;
using kelvo::Real6;

const double kThreshold = RestTolerance();
const double kFalloff = kelvo::ContactParams{}.frictionFalloffVel;

class AtTimeStep : public ::testing::TestWithParam<double> {
 protected:
  double dt() const { return GetParam(); }
  int Steps(double seconds) const { return int(std::lround(seconds / dt())); }
};

std::string StepName(const ::testing::TestParamInfo<double>& info) {
  return "Dt1over" + std::to_string(std::lround(1.0 / info.param));
}

Real3 Velocity(const PhysicsWorld& world, BodyId id) {
  Error e;
  return world.GetLinearVelocity(id, e);
}

// ---------------------------------------------------------------------------------------------
// Resting: a box and a sphere settle at their exact height (within the penalty threshold).
// ---------------------------------------------------------------------------------------------

TEST_P(AtTimeStep, BoxesAndSpheresRestAtTheirHeight) {
  PhysicsWorld world;
  AddGround(world);
  const BodyId box = AddDynamic(world, Box(0.4, 0.3, 0.2), At(0.0, 0.3 + 0.05, 0.0));
  const BodyId ball = AddDynamic(world, Sphere(0.35), At(2.0, 0.35 + 0.05, 0.0));
  StepN(world, Steps(2.0), dt());
  for (auto [id, height] : {std::pair{box, 0.3}, std::pair{ball, 0.35}}) {
    EXPECT_GE(Position(world, id)[1], height - 1e-6);
    EXPECT_LE(Position(world, id)[1], height + kThreshold);
    EXPECT_LT(Length(Velocity(world, id)), 1e-4);
  }
}

// Boundary subsampling: a box on a static box uses fewer samples for a density below 1 (the kept
// triangles share the surface's stiffness, see test_boundary_samples.cpp; a box has two triangles
// per face, so half of them may leave one side of it unsupported: accuracy is what subsampling
// trades). With every triangle it rests at its height; with none it falls through.
TEST_P(AtTimeStep, SubsampledBoxUsesFewerSamples) {
  using kelvo::BoundarySubsamplingStrategy;
  struct Case {
    double density;
    BoundarySubsamplingStrategy strategy;
    bool rests;
  };
  int fullCandidates = 0;
  for (const Case c : {Case{1.0, BoundarySubsamplingStrategy::UNIFORM_PROBABILITY, true},
                       Case{0.5, BoundarySubsamplingStrategy::AREA_PROPORTIONAL, false},
                       Case{0.5, BoundarySubsamplingStrategy::UNIFORM_PROBABILITY, false},
                       Case{0.75, BoundarySubsamplingStrategy::UNIFORM_PROBABILITY, false},
                       Case{0.0, BoundarySubsamplingStrategy::AREA_PROPORTIONAL, false}}) {
    SCOPED_TRACE(c.density);
    PhysicsWorld world;
    RigidBodyDesc table;
    table.shape = c.density == 0.0 ? Ground() : Box(3.0, 0.5, 3.0);  // a plane has no samples of its own
    table.worldFromLocal = At(0.0, c.density == 0.0 ? 0.0 : -0.5, 0.0);
    table.isStatic = true;
    MustBody(world, table);
    RigidBodyDesc d;
    d.shape = Box(0.4, 0.3, 0.2);
    d.worldFromLocal = At(0.0, 0.3 + 0.5 * kThreshold, 0.0);
    d.sampling.density = c.density;
    d.sampling.strategy = c.strategy;
    const BodyId box = MustBody(world, d);
    StepN(world, 1, dt());
    const int candidates = world.GetStatistics().numContactCandidates;
    if (c.density == 1.0) fullCandidates = candidates;
    if (c.density == 0.0) {
      EXPECT_EQ(candidates, 0);
      StepN(world, Steps(2.0), dt());
      EXPECT_LT(Position(world, box)[1], 0.0);
      continue;
    }
    EXPECT_GT(candidates, 0);
    if (c.density < 1.0) {
      EXPECT_LT(candidates, fullCandidates);
    }
    if (!c.rests) continue;
    StepN(world, Steps(2.0), dt());
    EXPECT_GE(Position(world, box)[1], 0.3 - 1e-6);
    EXPECT_LE(Position(world, box)[1], 0.3 + kThreshold);
    EXPECT_LT(Length(Velocity(world, box)), 1e-4);
  }
}

// A box's corner sample is a contact candidate of the faces there turned towards the collider
// (within the shared-sample margin) alone: a cube (0.5 m) on its base offers its base's 4 corners
// (its two triangles share the two on their diagonal) and its triangles' 3 inner points each, not
// its side walls' bottom corners; balanced on an edge at 45 degrees, the two faces along it offer
// their 2 corners there each, the end faces none.
// The same against a plane and against a static box's top face.
TEST(ContactCandidates, CornersAreCandidatesOfTheFacesTurnedTowardsTheCollider) {
  struct Case {
    double tilt;  // about z [rad]
    int candidates;
  };
  for (const bool plane : {true, false}) {
    for (const Case c : {Case{0.0, 4 + 2 * 3}, Case{0.25 * std::numbers::pi, 2 * 2}}) {
      SCOPED_TRACE(std::to_string(plane) + " " + std::to_string(c.tilt));
      PhysicsWorld world;
      RigidBodyDesc table;
      table.shape = plane ? Ground() : Box(3.0, 0.5, 3.0);
      table.worldFromLocal = At(0.0, plane ? 0.0 : -0.5, 0.0);
      table.isStatic = true;
      MustBody(world, table);
      const double lowest = 0.5 * (std::cos(c.tilt) + std::sin(c.tilt));  // the centre's height over its lowest point
      AddDynamic(world, Box(0.5, 0.5, 0.5), At(0.0, lowest + 0.5 * kThreshold, 0.0, kelvo::RotationZ(c.tilt)));
      StepN(world, 1, 1.0 / 60);
      EXPECT_EQ(world.GetStatistics().numContactCandidates, c.candidates);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// A stack of 10 equal cubes stands for 10 s.
// ---------------------------------------------------------------------------------------------

TEST_P(AtTimeStep, TenCubeStackStands) {
  PhysicsWorld world;
  AddGround(world);
  std::vector<BodyId> cubes;
  for (int i = 0; i < 10; ++i) {
    // One threshold apart: where the contact force starts.
    cubes.push_back(AddDynamic(world, Box(0.5, 0.5, 0.5), At(0.0, 0.5 + i * 1.0 + (i + 1) * kThreshold, 0.0)));
  }
  const Real3 top = Position(world, cubes.back());
  StepN(world, Steps(10.0), dt());
  EXPECT_LT(Length(Position(world, cubes.back()) - top), 0.01);
  EXPECT_LT(Length(Velocity(world, cubes.back())), 1e-3);
}

// Once a stack has settled, every step of it converges with the default solver settings (4
// Newton iterations): resting contact is the common case and must not end each step STOPPED.
TEST_P(AtTimeStep, SettledStackConvergesAtDefaultSettings) {
  PhysicsWorld world;
  AddGround(world);
  for (int i = 0; i < 10; ++i) AddDynamic(world, Box(0.5, 0.5, 0.5), At(0.0, 0.5 + i * 1.0 + (i + 1) * kThreshold, 0.0));
  StepN(world, Steps(1.0), dt());
  Error e;
  for (int s = 0; s < Steps(2.0); ++s) {
    world.Step(dt(), e);
    ASSERT_TRUE(e.IsOK()) << e.message;
    const StepStatistics& stats = world.GetStatistics();
    ASSERT_EQ(stats.status, kelvo::ConvergenceStatus::CONVERGED) << "step " << s << ", residual " << stats.residual;
    ASSERT_LE(stats.iterations, kelvo::NonLinearSolverParams{}.maxIter);
  }
}

// Bodies at rest in contact start each step's solve where they are: a step whose start already
// balances the forces (within the solver's tolerance) converges without a Newton iteration and
// leaves every resting body exactly in place, and most settled steps are such steps. Each scene
// settles for 2 s, then is watched for 2 s.
TEST_P(AtTimeStep, RestingBodiesStayPutWhenTheirStartConverges) {
  struct Case {
    const char* name;
    int cubes;      // stacked 1 m cubes (0: a box and a sphere side by side)
    double iterating;  // the largest share of settled steps that may take a Newton iteration
  };
  for (const Case c : {Case{"box and sphere", 0, 0.6}, Case{"10-cube stack", 10, 0.6}}) {
    SCOPED_TRACE(c.name);
    PhysicsWorld world;
    AddGround(world);
    std::vector<BodyId> bodies;
    if (c.cubes == 0) {
      bodies.push_back(AddDynamic(world, Box(0.4, 0.3, 0.2), At(0.0, 0.3 + 0.05, 0.0)));
      bodies.push_back(AddDynamic(world, Sphere(0.35), At(2.0, 0.35 + 0.05, 0.0)));
    }
    for (int i = 0; i < c.cubes; ++i) {
      bodies.push_back(AddDynamic(world, Box(0.5, 0.5, 0.5), At(0.0, 0.5 + i * 1.0 + (i + 1) * kThreshold, 0.0)));
    }
    StepN(world, Steps(2.0), dt());
    Error e;
    int withIterations = 0;
    for (int s = 0; s < Steps(2.0); ++s) {
      std::vector<Real3> before;
      for (BodyId b : bodies) before.push_back(Position(world, b));
      world.Step(dt(), e);
      ASSERT_TRUE(e.IsOK()) << e.message;
      const StepStatistics& stats = world.GetStatistics();
      ASSERT_EQ(stats.status, kelvo::ConvergenceStatus::CONVERGED) << "step " << s;
      if (stats.iterations > 0) {
        ++withIterations;
        continue;
      }
      for (size_t k = 0; k < bodies.size(); ++k) {
        const Real3 now = Position(world, bodies[k]);
        EXPECT_EQ(std::memcmp(&now, &before[k], sizeof(Real3)), 0) << "step " << s << ", body " << k;
      }
    }
    EXPECT_LE(withIterations, int(c.iterating * Steps(2.0)));
  }
}

// ---------------------------------------------------------------------------------------------
// A 1 m mesh cube let go 1 cm above another (static, or dynamic on the ground), twisted about the
// vertical, comes to rest on it: its edge and face samples hold it when no vertex lies over the
// lower cube.
// ---------------------------------------------------------------------------------------------

struct StackedMeshCase {
  double twistDegrees;
  bool lowerIsStatic;
};

class MeshOnMesh : public ::testing::TestWithParam<std::tuple<double, StackedMeshCase>> {};

std::shared_ptr<const Shape> MeshCube() {
  static const std::vector<double> v = BoxVertices(Real3{{-0.5, 0.0, -0.5}}, Real3{{0.5, 1.0, 0.5}});
  static const std::vector<int32_t> t = BoxTriangles(v);
  Error e;
  return MustShape(Shape::CreateTriangleMesh({v.data(), v.size()}, {t.data(), t.size()}, nullptr, e), e);
}

TEST_P(MeshOnMesh, UpperCubeComesToRest) {
  const auto [dt, c] = GetParam();
  PhysicsWorld world;
  RigidBodyDesc lower;
  lower.shape = MeshCube();
  lower.isStatic = c.lowerIsStatic;
  lower.worldFromLocal = At(0.0, c.lowerIsStatic ? 0.0 : kThreshold, 0.0);
  if (!c.lowerIsStatic) AddGround(world);
  MustBody(world, lower);
  const double twist = c.twistDegrees * std::numbers::pi / 180.0;
  const BodyId upper = AddDynamic(world, MeshCube(), At(0.0, 1.01, 0.0, kelvo::RotationY(twist)));
  StepN(world, int(std::lround(3.0 / dt)), dt);
  const double rest = c.lowerIsStatic ? 1.0 : 1.0 + kThreshold;
  EXPECT_GE(Position(world, upper)[1], rest - 1e-4);
  EXPECT_LE(Position(world, upper)[1], rest + 2 * kThreshold);
  EXPECT_LT(Length(Velocity(world, upper)), 1e-3);
  Error e;
  const Quaternion q = world.GetRootTransform(upper, e).rotation;
  EXPECT_NEAR(std::fabs(q.w * std::cos(twist / 2) + q.y * std::sin(twist / 2)), 1.0, 1e-4);  // still twisted, upright
}

INSTANTIATE_TEST_SUITE_P(Contacts, MeshOnMesh,
                         ::testing::Combine(::testing::Values(1.0 / 60, 1.0 / 240),
                                            ::testing::Values(StackedMeshCase{0, true}, StackedMeshCase{10, true},
                                                              StackedMeshCase{45, true}, StackedMeshCase{0, false},
                                                              StackedMeshCase{10, false},
                                                              StackedMeshCase{45, false})),
                         [](const auto& info) {
                           const StackedMeshCase& c = std::get<1>(info.param);
                           return "Dt1over" + std::to_string(std::lround(1.0 / std::get<0>(info.param))) + "Twist" +
                                  std::to_string(int(c.twistDegrees)) + (c.lowerIsStatic ? "Static" : "Dynamic");
                         });

// ---------------------------------------------------------------------------------------------
// Inclines: a box sticks when μ > tan θ and slides with a = g (sin θ − μ cos θ) otherwise; a
// sphere rolls with a = 5/7 g sin θ.
// ---------------------------------------------------------------------------------------------

struct Incline {
  PhysicsWorld world;
  double angle;
  Real3 normal, downhill;

  Incline(double degrees, double mu) : angle(degrees * std::numbers::pi / 180.0) {
    normal = Real3{{-std::sin(angle), std::cos(angle), 0.0}};
    downhill = Real3{{-std::cos(angle), -std::sin(angle), 0.0}};
    Error e;
    RigidBodyDesc plane;
    plane.shape = MustShape(Shape::CreatePlane(normal, 0.0, e), e);
    plane.isStatic = true;
    plane.contact.coulombFrictionCoefficient = mu;
    MustBody(world, plane);
  }
  BodyId Add(std::shared_ptr<const Shape> shape, double height, double mu) {
    RigidBodyDesc d;
    d.shape = std::move(shape);
    d.worldFromLocal = kelvo::TransformRT{kelvo::RotationZ(angle), normal * (height + kThreshold)};
    d.contact.coulombFrictionCoefficient = mu;
    return MustBody(world, d);
  }
  double Along(const Real3& v) const { return kelvo::Dot(v, downhill); }
};

TEST_P(AtTimeStep, BoxSticksOnAnInclineSteeperThanItsFriction) {
  const double mu = 0.6;  // tan 20° = 0.36
  Incline incline(20.0, mu);
  const BodyId box = incline.Add(Box(0.3, 0.2, 0.3), 0.2, mu);
  const Real3 start = Position(incline.world, box);
  StepN(incline.world, Steps(2.0), dt());
  // Regularised friction lets a loaded contact creep below the falloff velocity, never more.
  EXPECT_LT(std::fabs(incline.Along(Velocity(incline.world, box))), kFalloff);
  EXPECT_LT(Length(Position(incline.world, box) - start), 2.0 * kFalloff);
}

TEST_P(AtTimeStep, BoxSlidesDownAnInclineWithTheCoulombAcceleration) {
  const double mu = 0.2;
  Incline incline(30.0, mu);
  const BodyId box = incline.Add(Box(0.3, 0.2, 0.3), 0.2, mu);
  StepN(incline.world, Steps(0.5), dt());
  const double v1 = incline.Along(Velocity(incline.world, box));
  StepN(incline.world, Steps(1.0), dt());
  const double v2 = incline.Along(Velocity(incline.world, box));
  const double expected = 9.8 * (std::sin(incline.angle) - mu * std::cos(incline.angle));
  EXPECT_NEAR(v2 - v1, expected, 0.05 * expected);
}

TEST_P(AtTimeStep, SphereRollsWithFiveSeventhsOfTheSlopeAcceleration) {
  const double mu = 0.5;
  Incline incline(20.0, mu);
  const BodyId ball = incline.Add(Sphere(0.2), 0.2, mu);
  StepN(incline.world, Steps(0.5), dt());
  const double v1 = incline.Along(Velocity(incline.world, ball));
  StepN(incline.world, Steps(1.0), dt());
  const double v2 = incline.Along(Velocity(incline.world, ball));
  const double expected = 5.0 / 7.0 * 9.8 * std::sin(incline.angle);
  EXPECT_NEAR(v2 - v1, expected, 0.05 * expected);
  // Rolling, not sliding: the contact point is at rest (ω r = v).
  Error e;
  EXPECT_NEAR(Length(incline.world.GetAngularVelocity(ball, e)) * 0.2, v2, 0.05 * v2);
}

// A fixed 4 m x 2 cm x 4 m slab, its top face at y = 0.01.
void AddSlab(PhysicsWorld& world) {
  RigidBodyDesc slab;
  slab.shape = Box(2.0, 0.01, 2.0);
  slab.isStatic = true;
  MustBody(world, slab);
}

// ---------------------------------------------------------------------------------------------
// A 100 m/s sphere never passes through a 2 cm slab.
// ---------------------------------------------------------------------------------------------

TEST_P(AtTimeStep, FastSphereNeverPassesThroughAThinSlab) {
  PhysicsWorld world;
  AddSlab(world);
  RigidBodyDesc d;
  d.shape = Sphere(0.1);
  d.worldFromLocal = At(0.0, 1.0, 0.0);
  d.linearVelocity = Real3{{0.0, -100.0, 0.0}};
  const BodyId ball = MustBody(world, d);
  for (int i = 0; i < Steps(1.0); ++i) {
    StepN(world, 1, dt());
    ASSERT_GT(Position(world, ball)[1], 0.01) << "step " << i;
  }
  EXPECT_LT(Position(world, ball)[1], 0.11 + kThreshold);  // it came to rest on the slab
}

// ---------------------------------------------------------------------------------------------
// A box swung about a centre of mass 3 m away stops on a slab it is 5 cm above: the contact search
// reaches as far as the box's sweep about that centre, whether the body was made with it or has it
// from SetInertiaProperties.
// ---------------------------------------------------------------------------------------------

// The height of the lowest corner of a box of half extents h.
double LowestCorner(const PhysicsWorld& world, BodyId id, const Real3& h) {
  Error e;
  const kelvo::TransformRT t = world.GetRootTransform(id, e);
  const kelvo::physics::Mat3 R = kelvo::physics::RotationMatrix(t.rotation);
  double lowest = std::numeric_limits<double>::infinity();
  for (int k = 0; k < 8; ++k) {
    const Real3 corner{{(k & 1 ? h[0] : -h[0]), (k & 2 ? h[1] : -h[1]), (k & 4 ? h[2] : -h[2])}};
    lowest = std::min(lowest, (R * corner + t.translation)[1]);
  }
  return lowest;
}

TEST_P(AtTimeStep, BoxSwungAboutAFarCentreOfMassStopsOnASlab) {
  const Real3 half{{0.1, 0.1, 0.1}}, com{{3.0, 0.0, 0.0}};
  // 1 kg: the box's own inertia, moved 3 m along x
  const Real6 inertia{{0.02 / 3.0, 0.0, 0.0, 9.0 + 0.02 / 3.0, 0.0, 9.0 + 0.02 / 3.0}};
  for (const bool setLater : {false, true}) {
    SCOPED_TRACE(setLater ? "centre of mass set later" : "centre of mass given");
    PhysicsWorld world;
    Error e;
    AddSlab(world);
    RigidBodyDesc d;
    d.shape = Box(half[0], half[1], half[2]);
    d.worldFromLocal = At(0.0, 0.01 + half[1] + 0.05, 0.0);
    d.mass = 1.0;
    d.momentOfInertia = inertia;
    if (!setLater) d.centerOfMass = com;
    d.angularVelocity = Real3{{0.0, 0.0, 2.0}};  // the box moves down at 6 m/s: 5 cm in 1/120 s
    const BodyId box = MustBody(world, d);
    if (setLater) world.SetInertiaProperties(box, 1.0, com, inertia, e);
    ASSERT_TRUE(e.IsOK());
    for (int i = 0; i < Steps(0.1); ++i) {
      StepN(world, 1, dt());
      ASSERT_GT(LowestCorner(world, box, half), 0.01 - 2.0 * kThreshold) << "step " << i;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Conservation: free bodies colliding keep their total momentum (a tumbling box: below, under every
// integration method).
// ---------------------------------------------------------------------------------------------

// The world inertia tensor of a body.
kelvo::physics::Mat3 WorldInertia(const PhysicsWorld& world, BodyId id) {
  Error e;
  const kelvo::physics::Mat3 R = kelvo::physics::RotationMatrix(world.GetRootTransform(id, e).rotation);
  return kelvo::physics::RotateTensor(R, kelvo::physics::Mat3::FromUpperTriangle(world.GetMomentOfInertiaLocal(id, e)));
}

double RotationalEnergy(const PhysicsWorld& world, BodyId id) {
  Error e;
  const Real3 w = world.GetAngularVelocity(id, e);
  return 0.5 * kelvo::Dot(w, WorldInertia(world, id) * w);
}

struct Momenta {
  Real3 linear{{0, 0, 0}}, angular{{0, 0, 0}};
};

Momenta TotalMomenta(const PhysicsWorld& world, const std::vector<BodyId>& ids) {
  Momenta m;
  Error e;
  for (BodyId id : ids) {
    const double mass = world.GetMass(id, e);
    const kelvo::TransformRT com = world.GetCenterOfMassTransform(id, e);
    const Real3 v = world.GetLinearVelocity(id, e);
    const kelvo::physics::Mat3 I = WorldInertia(world, id);
    m.linear = m.linear + v * mass;
    m.angular = m.angular + kelvo::Cross(com.translation, v * mass) + I * world.GetAngularVelocity(id, e);
  }
  return m;
}

TEST_P(AtTimeStep, CollidingFreeBodiesKeepTheirMomentum) {
  PhysicsWorld world;
  Error e;
  world.SetGravity(Real3{{0, 0, 0}}, e);
  WorldSettings settings = world.GetSettings();
  settings.nonLinearSolver.maxIter = 100;  // converged to round-off
  settings.nonLinearSolver.absTol = 0.0;
  settings.nonLinearSolver.relTol = 1e-13;
  settings.nonLinearSolver.relStepTol = 0.0;
  world.SetSettings(settings, e);
  RigidBodyDesc d;
  d.shape = Box(0.3, 0.2, 0.25);
  d.worldFromLocal = At(-1.0, 0.15, 0.0, kelvo::RotationZ(0.3));
  d.linearVelocity = Real3{{3.0, 0.0, 0.2}};
  d.angularVelocity = Real3{{0.0, 1.0, 0.5}};
  d.contact.coulombFrictionCoefficient = 0.4;
  const BodyId a = MustBody(world, d);
  d.shape = Sphere(0.3);
  d.worldFromLocal = At(0.2, 0.0, 0.0);
  d.linearVelocity = Real3{{-1.0, 0.0, 0.0}};
  d.angularVelocity = Real3{{2.0, 0.0, 0.0}};
  const BodyId b = MustBody(world, d);
  const Momenta before = TotalMomenta(world, {a, b});
  int contactSteps = 0;
  for (int i = 0; i < Steps(1.0); ++i) {
    StepN(world, 1, dt());
    contactSteps += world.GetStatistics().numContacts > 0;
  }
  ASSERT_GT(contactSteps, 0);
  const Momenta after = TotalMomenta(world, {a, b});
  const double p = Length(before.linear), l = Length(before.angular);
  EXPECT_LT(Length(after.linear - before.linear), 1e-9 * p);
  EXPECT_LT(Length(after.angular - before.angular), 1e-9 * l);
}

INSTANTIATE_TEST_SUITE_P(Physics, AtTimeStep, ::testing::Values(1.0 / 60, 1.0 / 240), StepName);

// ---------------------------------------------------------------------------------------------
// Integration methods: order of accuracy on a damped oscillator and a damped torsional oscillator
// (error ratio when halving the step), a tumbling box under every method at both time steps, and
// bit-exact restore with a multistep history.
// ---------------------------------------------------------------------------------------------

namespace methods {

using kelvo::IntegrationMethod;

struct MethodCase {
  const char* name;
  IntegrationMethod method;
  double order;
};

class EveryMethod : public ::testing::TestWithParam<MethodCase> {};

// x'' = -(k/m) x - (c/m) x' from x = 0.1, v = 0, integrated to t = 1 s; the error at the end.
double OscillatorError(IntegrationMethod method, int stepsPerSecond) {
  const double m = 1.0, k = 4.0 * std::numbers::pi * std::numbers::pi, c = 0.5, x0 = 0.1;
  PhysicsWorld world;
  Error e;
  WorldSettings settings;
  settings.gravity = Real3{{0, 0, 0}};
  settings.integrationMethod = method;
  world.SetSettings(settings, e);
  RigidBodyDesc d;
  d.shape = Sphere(0.1);
  d.mass = m;
  d.worldFromLocal = At(x0, 0.0, 0.0);
  const BodyId id = MustBody(world, d);
  SpringDesc s;
  s.bodyA = id;
  s.stiffness = k;
  s.damping = c;
  world.CreateSpring(s, e);
  StepN(world, stepsPerSecond, 1.0 / stepsPerSecond);
  // x(t) = e^(-ζ ω0 t) (A cos ωd t + B sin ωd t); the error of the state (x, v / ω0) at t = 1.
  const double w0 = std::sqrt(k / m), zeta = c / (2.0 * std::sqrt(k * m)), wd = w0 * std::sqrt(1.0 - zeta * zeta);
  const double A = x0, B = zeta * w0 * x0 / wd, decay = std::exp(-zeta * w0);
  const double x = decay * (A * std::cos(wd) + B * std::sin(wd));
  const double v = decay * ((B * wd - zeta * w0 * A) * std::cos(wd) - (A * wd + zeta * w0 * B) * std::sin(wd));
  return std::hypot(Position(world, id)[0] - x, (Velocity(world, id)[0] - v) / w0);
}

// A torsional oscillator: a ball held at its centre's height by two damped springs from (±a, 0, 0)
// on it to the same world points, turned 0.5 rad about z and let go. The springs' pull is symmetric,
// so the centre stays and the ball turns about z only; (θ, ω) at t = 1 s.
std::pair<double, double> TorsionState(IntegrationMethod method, int stepsPerSecond) {
  PhysicsWorld world;
  Error e;
  WorldSettings settings;
  settings.gravity = Real3{{0, 0, 0}};
  settings.integrationMethod = method;
  settings.nonLinearSolver.absTol = 1e-12;
  settings.nonLinearSolver.relTol = 0.0;
  settings.nonLinearSolver.maxIter = 50;
  world.SetSettings(settings, e);
  RigidBodyDesc d;
  d.shape = Sphere(0.1);
  d.mass = 1.0;
  d.worldFromLocal = At(0.0, 0.0, 0.0, kelvo::RotationZ(0.5));
  const BodyId id = MustBody(world, d);
  for (const double side : {-1.0, 1.0}) {
    SpringDesc s;
    s.bodyA = id;
    s.anchorA = Real3{{0.2 * side, 0.0, 0.0}};
    s.anchorB = Real3{{0.2 * side, 0.0, 0.0}};
    s.stiffness = 2.0;
    s.damping = 0.02;
    world.CreateSpring(s, e);
  }
  StepN(world, stepsPerSecond, 1.0 / stepsPerSecond);
  const Real3 axis = kelvo::ToRotationVector(world.GetRootTransform(id, e).rotation);
  return {axis[2], world.GetAngularVelocity(id, e)[2]};
}

TEST_P(EveryMethod, ConvergesWithItsOrder) {
  const MethodCase& c = GetParam();
  const double coarse = OscillatorError(c.method, 100), fine = OscillatorError(c.method, 200);
  EXPECT_GT(std::log2(coarse / fine), c.order - 0.3) << coarse << " " << fine;
}

// The same in rotation, against a third-order solution at a 32 times finer step.
TEST_P(EveryMethod, RotatesWithItsOrder) {
  const MethodCase& c = GetParam();
  static const std::pair<double, double> reference = TorsionState(IntegrationMethod::DIRK33, 3200);
  ASSERT_GT(std::fabs(reference.second), 0.1);  // still swinging
  auto error = [&](int stepsPerSecond) {
    const auto [theta, omega] = TorsionState(c.method, stepsPerSecond);
    return std::hypot(theta - reference.first, (omega - reference.second) / std::sqrt(40.0));  // ω0 = √(2 k a² / I)
  };
  const double coarse = error(50), fine = error(100);
  EXPECT_GT(std::log2(coarse / fine), c.order - 0.3) << coarse << " " << fine;
}

class EveryMethodAtTimeStep : public ::testing::TestWithParam<std::tuple<MethodCase, double>> {};

// A box tumbling about all three axes (no gravity, nothing touching it) keeps its world angular
// momentum to round-off and never gains energy, under every method and at either time step.
TEST_P(EveryMethodAtTimeStep, TumblingBoxKeepsItsAngularMomentumAndEnergy) {
  const auto [c, dt] = GetParam();
  PhysicsWorld world;
  Error e;
  WorldSettings settings;
  settings.gravity = Real3{{0, 0, 0}};
  settings.integrationMethod = c.method;
  world.SetSettings(settings, e);
  RigidBodyDesc d;
  d.shape = Box(0.1, 0.2, 0.3);
  d.angularVelocity = Real3{{1.0, 2.0, 3.0}};
  const BodyId id = MustBody(world, d);
  auto energy = [&] { return RotationalEnergy(world, id); };
  const Momenta start = TotalMomenta(world, {id});
  const double initial = energy();
  double previous = initial;
  for (int i = 0; i < int(std::lround(10.0 / dt)); ++i) {
    StepN(world, 1, dt);
    const double now = energy();
    ASSERT_LE(now, previous * (1.0 + 1e-12)) << "step " << i;
    previous = now;
  }
  EXPECT_LT(Length(TotalMomenta(world, {id}).angular - start.angular), 1e-9 * Length(start.angular));
  EXPECT_NEAR(previous, initial, 1e-9 * initial);
}

TEST_P(EveryMethod, RestoredHistoryStepsToIdenticalBits) {
  PhysicsWorld world;
  Error e;
  WorldSettings settings;
  settings.integrationMethod = GetParam().method;
  world.SetSettings(settings, e);
  AddGround(world);
  const BodyId box = AddDynamic(world, Box(0.3, 0.2, 0.25), At(0.0, 0.5, 0.0, kelvo::RotationZ(0.2)));
  AddDynamic(world, Sphere(0.2), At(0.1, 1.2, 0.0));
  SpringDesc s;
  s.bodyA = box;
  s.anchorB = Real3{{0.0, 1.5, 0.0}};
  s.stiffness = 300.0;
  world.CreateSpring(s, e);
  StepN(world, 20, 1.0 / 60);
  DynamicArray<uint8_t> checkpoint, after, again;
  world.CaptureState(checkpoint, e);
  StepN(world, 20, 1.0 / 60);
  world.CaptureState(after, e);
  StepN(world, 5, 1.0 / 90);
  world.RestoreState(checkpoint.AsSpan(), e);
  ASSERT_TRUE(e.IsOK());
  StepN(world, 20, 1.0 / 60);
  world.CaptureState(again, e);
  EXPECT_TRUE(after.size() == again.size() && std::memcmp(after.data(), again.data(), after.size()) == 0);
}

const MethodCase kMethods[] = {MethodCase{"BackwardEuler", IntegrationMethod::BACKWARD_EULER, 1.0},
                               MethodCase{"Bdf2", IntegrationMethod::BDF2, 2.0},
                               MethodCase{"Bdf3", IntegrationMethod::BDF3, 3.0},
                               MethodCase{"Dirk22", IntegrationMethod::DIRK22, 2.0},
                               MethodCase{"Dirk23", IntegrationMethod::DIRK23, 3.0},
                               MethodCase{"Dirk33", IntegrationMethod::DIRK33, 3.0},
                               MethodCase{"SymplecticDirk12", IntegrationMethod::SYMPLECTIC_DIRK12, 2.0},
                               MethodCase{"SymplecticDirk22", IntegrationMethod::SYMPLECTIC_DIRK22, 2.0}};

INSTANTIATE_TEST_SUITE_P(Integration, EveryMethod, ::testing::ValuesIn(kMethods),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Integration, EveryMethodAtTimeStep,
                         ::testing::Combine(::testing::ValuesIn(kMethods), ::testing::Values(1.0 / 60, 1.0 / 240)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "Dt1over" +
                                  std::to_string(std::lround(1.0 / std::get<1>(info.param)));
                         });

}  // namespace methods

}  // namespace

}  // namespace test_physics_implicit
