// Articulated bodies in the implicit step against analytic results and conservation laws: the
// small-angle normal modes of a double pendulum, momentum of a free-floating chain, joint limits
// and joint friction under gravity, a 7-joint arm under a pose controller, and a four-bar linkage
// closed by a cycle joint.

#include <Eigen/Eigenvalues>
#include <cmath>
#include <numbers>

#include "actors/articulated_body.h"
#include "physics_test_util.h"

namespace {

using namespace physics_test;
using kelvo::ArticulatedJointType;
using kelvo::Error;
using kelvo::actors::LinkFrame;
using kelvo::actors::Vec3;

constexpr double kG = 9.8;

ArticulatedLinkDesc PointLink(double mass, const Real3& com, double inertia = 1e-6) {
  ArticulatedLinkDesc l;
  l.mass = mass;
  l.comLocal = com;
  l.inertia = kelvo::Real6{{inertia, 0.0, 0.0, inertia, 0.0, inertia}};
  return l;
}

// A world with gravity -y and a tight non-linear tolerance.
void Tighten(PhysicsWorld& world, double gravity = kG) {
  WorldSettings s = world.GetSettings();
  s.gravity = Real3{{0.0, -gravity, 0.0}};
  s.nonLinearSolver.maxIter = 50;
  s.nonLinearSolver.absTol = 1e-10;
  s.nonLinearSolver.relTol = 0.0;
  Error e;
  world.SetSettings(s, e);
  ASSERT_TRUE(e.IsOK());
}

ArticulatedBody& MustArticulated(PhysicsWorld& world, const ArticulatedBodyDesc& desc) {
  Error e;
  const ArticulatedBodyId id = world.CreateArticulatedBody(desc, e);
  EXPECT_TRUE(e.IsOK()) << (e.message ? e.message : "");
  Error e2;
  return *world.FindArticulated(id, e2);
}

void MustStep(PhysicsWorld& world, double h) {
  Error e;
  world.Step(h, e);
  ASSERT_TRUE(e.IsOK()) << (e.message ? e.message : "");
}

TEST(ArticulatedDynamics, DoublePendulumNormalModePeriodsAndEnergy) {
  const double m1 = 1.0, m2 = 0.5, L = 0.5, I = 1e-3;
  // Linearised about hanging down, in absolute angles: M θ'' + K θ = 0.
  Eigen::Matrix2d M, K;
  M << (m1 + m2) * L * L + I, m2 * L * L, m2 * L * L, m2 * L * L + I;
  K << (m1 + m2) * kG * L, 0.0, 0.0, m2 * kG * L;
  Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::Matrix2d> modes(K, M);
  for (int mode = 0; mode < 2; ++mode) {
    SCOPED_TRACE(mode);
    const double omega = std::sqrt(modes.eigenvalues()[mode]);
    const double period = 2.0 * std::numbers::pi / omega;
    Eigen::Vector2d shape = modes.eigenvectors().col(mode);
    shape *= 0.01 / shape.cwiseAbs().maxCoeff();
    PhysicsWorld world;
    Tighten(world);
    ArticulatedBodyDesc d;
    d.links = {PointLink(m1, Real3{{0.0, -L, 0.0}}, I), PointLink(m2, Real3{{0.0, -L, 0.0}}, I)};
    d.joints = {Joint(ArticulatedJointType::REVOLUTE, -1, Real3{{0, 0, 0}}),
                Joint(ArticulatedJointType::REVOLUTE, 0, Real3{{0.0, -L, 0.0}})};
    d.pose = {shape[0], shape[1] - shape[0]};  // joint angles are relative
    ArticulatedBody& body = MustArticulated(world, d);
    const double h = 5e-4;
    const double e0 = body.KineticEnergy() + body.GravityEnergy(world.GetSettings().gravity);
    double previousEnergy = e0, t = 0.0, previous = body.pose[0];
    std::vector<double> crossings;
    while (crossings.size() < 5 && t < 10.0 * period) {
      MustStep(world, h);
      t += h;
      const double energy = body.KineticEnergy() + body.GravityEnergy(world.GetSettings().gravity);
      ASSERT_LE(energy, previousEnergy + 1e-10);  // near its minimum backward Euler only dissipates
      previousEnergy = energy;
      const double q = body.pose[0];
      if ((previous < 0.0) != (q < 0.0)) crossings.push_back(t - h * q / (q - previous));
      previous = q;
    }
    ASSERT_EQ(crossings.size(), 5u);
    const double measured = (crossings[4] - crossings[0]) / 2.0;
    EXPECT_NEAR(measured, period, 0.01 * period);
    // The gravity zero is arbitrary: compare the energy above the hanging rest state.
    PhysicsWorld rest;
    ArticulatedBodyDesc r = d;
    r.pose.clear();
    const double floor = MustArticulated(rest, r).GravityEnergy(world.GetSettings().gravity);
    EXPECT_GT(previousEnergy - floor, 0.5 * (e0 - floor));  // little numerical damping at this step
  }
}

TEST(ArticulatedDynamics, FreeFloatingChainKeepsMomentum) {
  PhysicsWorld world;
  Tighten(world, 0.0);
  ArticulatedBodyDesc d;
  d.links = {PointLink(2.0, Real3{{0.0, 0.0, 0.0}}, 0.05), PointLink(1.0, Real3{{0.2, 0.0, 0.0}}, 0.02),
             PointLink(0.5, Real3{{0.2, 0.0, 0.0}}, 0.01), PointLink(0.7, Real3{{0.0, 0.1, 0.1}}, 0.01)};
  d.joints = {Joint(ArticulatedJointType::FREE, -1, Real3{{0, 0, 0}}),
              Joint(ArticulatedJointType::REVOLUTE, 0, Real3{{0.2, 0.0, 0.0}}, Real3{{0, 1, 1}}),
              Joint(ArticulatedJointType::SPHERICAL, 1, Real3{{0.4, 0.0, 0.0}}),
              Joint(ArticulatedJointType::PRISMATIC, 0, Real3{{0.0, 0.2, 0.0}}, Real3{{0, 1, 0}})};
  d.velocities = {0.3, -0.2, 0.1, 1.0, -2.0, 0.5, 3.0, 1.0, -2.0, 2.5, 0.4};
  ArticulatedBody& body = MustArticulated(world, d);
  auto momentum = [&body]() {
    Vec3 p = Vec3::Zero();
    for (int l = 0; l < body.NumLinks(); ++l) p += body.mass[size_t(l)] * Vec3(&body.linkVelocities[size_t(l) * 6]);
    return p;
  };
  const Vec3 p0 = momentum();
  ASSERT_GT(p0.norm(), 0.1);
  for (int i = 0; i < 300; ++i) MustStep(world, 1e-3);
  EXPECT_LT((momentum() - p0).norm(), 1e-8 * p0.norm());
  // The links did move relative to each other.
  EXPECT_GT(std::fabs(body.pose[6]), 0.5);
}

// A horizontal link on a revolute joint pulled down by gravity: torque m g l at q = 0.
ArticulatedBodyDesc HorizontalLink(double mass, double length) {
  ArticulatedBodyDesc d;
  d.links = {PointLink(mass, Real3{{length, 0.0, 0.0}})};
  d.joints = {Joint(ArticulatedJointType::REVOLUTE, -1, Real3{{0, 0, 0}})};
  return d;
}

TEST(ArticulatedDynamics, JointLimitHoldsUnderLoad) {
  const double m = 1.0, l = 0.5, k = 1e4, limit = -0.1;
  PhysicsWorld world;
  Tighten(world);
  ArticulatedBodyDesc d = HorizontalLink(m, l);
  d.joints[0].minLimit = Real3{{limit, 0.0, 0.0}};
  d.joints[0].maxLimit = Real3{{0.5, 0.0, 0.0}};
  d.joints[0].limitStiffness = k;
  d.joints[0].limitDamping = 20.0;
  ArticulatedBody& body = MustArticulated(world, d);
  for (int i = 0; i < 2000; ++i) MustStep(world, 1e-3);
  // Static balance k (limit - q) = m g l cos(q).
  const double q = body.pose[0];
  EXPECT_NEAR(k * (limit - q), m * kG * l * std::cos(q), 1e-3 * m * kG * l);
  EXPECT_LT(std::fabs(body.velocities[0]), 1e-4);
}

TEST(ArticulatedDynamics, JointFrictionHoldsBelowBreakawayAndSlipsAbove) {
  const double m = 1.0, l = 0.5, torque = m * kG * l;
  struct Case {
    double coulomb, stiction;
    bool held;
  };
  // Stiction adds to the breakaway torque only: once sliding, the Coulomb torque is what resists.
  for (const Case& c : {Case{1.2 * torque, 0.0, true}, Case{0.6 * torque, 0.0, false},
                        Case{0.6 * torque, 0.6 * torque, true}, Case{0.6 * torque, 0.3 * torque, false}}) {
    SCOPED_TRACE(c.coulomb);
    SCOPED_TRACE(c.stiction);
    PhysicsWorld world;
    Tighten(world);
    ArticulatedBodyDesc d = HorizontalLink(m, l);
    d.joints[0].friction.coulomb = c.coulomb;
    d.joints[0].friction.stictionExtra = c.stiction;
    ArticulatedBody& body = MustArticulated(world, d);
    const double h = 1e-3, duration = 0.3;
    for (int i = 0; i < int(duration / h); ++i) MustStep(world, h);
    if (c.held) {
      // Below breakaway the link creeps at less than the fall-off velocity.
      EXPECT_LT(std::fabs(body.pose[0]), d.joints[0].friction.falloffVel * duration);
    } else {
      // Above it, the net torque accelerates it: angle ~ (torque - coulomb) t² / (2 m l²).
      const double expected = (torque - c.coulomb) * duration * duration / (2.0 * m * l * l);
      EXPECT_NEAR(-body.pose[0], expected, 0.1 * expected);
    }
  }
}

TEST(ArticulatedDynamics, SevenJointArmReachesAndHoldsTargetUnderPoseController) {
  PhysicsWorld world;
  Tighten(world);
  ArticulatedBodyDesc d;
  for (int i = 0; i < 7; ++i) {
    d.links.push_back(PointLink(1.0, Real3{{0.0, 0.1, 0.0}}, 0.004));
    d.joints.push_back(Joint(ArticulatedJointType::REVOLUTE, i - 1, Real3{{0.0, i == 0 ? 0.0 : 0.2, 0.0}},
                             i % 2 == 0 ? Real3{{0, 0, 1}} : Real3{{1, 0, 0}}));
  }
  ArticulatedBody& body = MustArticulated(world, d);
  ArticulatedController c;
  c.joint.assign(7, TrackingGains{1e6, 2e3, -1.0});
  c.linkPos.assign(7, TrackingGains{});
  c.linkRot.assign(7, TrackingGains{});
  c.target = {0.5, -0.4, 0.3, 0.8, -0.6, 0.2, 0.7};
  c.previousTarget = c.target;
  c.targetVelocity.assign(7, 0.0);
  body.controller = c;
  for (int i = 0; i < 1000; ++i) MustStep(world, 1e-3);
  for (int k = 0; k < 7; ++k) EXPECT_NEAR(body.pose[size_t(k)], c.target[size_t(k)], 1e-3) << k;
  for (int i = 0; i < 1000; ++i) MustStep(world, 1e-3);  // and holds it against gravity
  for (int k = 0; k < 7; ++k) {
    EXPECT_NEAR(body.pose[size_t(k)], c.target[size_t(k)], 1e-3) << k;
    EXPECT_LT(std::fabs(body.velocities[size_t(k)]), 1e-3) << k;
  }
}

// A horizontal link held at q = 0 by a joint spring: the controller's generalized force balances
// the gravity torque m g l; a saturation angle whose capped torque k s is below it cannot hold the link.
TEST(ArticulatedDynamics, PoseControllerForceBalancesGravityUnlessSaturated) {
  const double m = 1.0, l = 0.5, torque = m * kG * l, k = 1e5;
  struct Case {
    double saturation;
    bool holds;
  };
  for (const Case& c : {Case{-1.0, true}, Case{2.0 * torque / k, true}, Case{0.5 * torque / k, false}}) {
    SCOPED_TRACE(c.saturation);
    PhysicsWorld world;
    Tighten(world);
    ArticulatedBody& body = MustArticulated(world, HorizontalLink(m, l));
    ArticulatedController ctl;
    ctl.joint = {TrackingGains{k, 1.0, c.saturation}};
    ctl.linkPos = ctl.linkRot = {TrackingGains{}};
    ctl.target = ctl.previousTarget = ctl.targetVelocity = {0.0};
    ctl.wantForces = true;
    ctl.forces = {0.0};
    body.controller = ctl;
    for (int i = 0; i < 1000; ++i) MustStep(world, 1e-3);
    const double q = body.pose[0];
    if (c.holds) {
      EXPECT_NEAR(q, -torque / k, 1e-3 * torque / k);  // static balance k q = -m g l cos(q)
      EXPECT_NEAR(body.controller->forces[0], torque * std::cos(q), 1e-6 * torque);
    } else {
      EXPECT_LT(q, -0.5);  // it fell, pulled back only by the saturated force
      EXPECT_LE(std::fabs(body.controller->forces[0]), 0.5 * torque + 1.0 * std::fabs(body.velocities[0]) + 1e-9);
    }
  }
}

TEST(ArticulatedDynamics, FourBarLinkageStaysClosed) {
  const double a = 0.4, w = 0.6;
  PhysicsWorld world;
  Tighten(world);
  ArticulatedBodyDesc d;
  // Crank and rocker hang from the ground at x = 0 and x = w; the coupler joins their ends.
  d.links = {PointLink(1.0, Real3{{0.0, -a / 2, 0.0}}, 0.01), PointLink(1.0, Real3{{w / 2, 0.0, 0.0}}, 0.01),
             PointLink(1.0, Real3{{0.0, -a / 2, 0.0}}, 0.01)};
  d.joints = {Joint(ArticulatedJointType::REVOLUTE, -1, Real3{{0, 0, 0}}),
              Joint(ArticulatedJointType::REVOLUTE, 0, Real3{{0.0, -a, 0.0}}),
              Joint(ArticulatedJointType::REVOLUTE, -1, Real3{{w, 0.0, 0.0}})};
  ArticulatedCycleDesc cycle;
  cycle.parent = 1;
  cycle.child = 2;
  cycle.pivot = Real3{{0.0, -a, 0.0}};
  cycle.stiffness = 1e10;
  d.cycles = {cycle};
  d.pose = {0.3, -0.3, 0.3};  // a parallelogram, released from rest
  ArticulatedBody& body = MustArticulated(world, d);
  double worst = 0.0;
  for (int i = 0; i < 500; ++i) {
    MustStep(world, 1e-3);
    std::vector<LinkFrame> f;
    body.Frames(f);
    const Vec3 child = f[2].p + f[2].R * Vec3(0.0, -a, 0.0);
    const Vec3 parent = f[1].p + f[1].R * body.cycleParentPoints[0];
    worst = std::max(worst, (child - parent).norm());
  }
  EXPECT_LT(worst, 1e-6);
  EXPECT_LT(body.pose[0], 0.2);  // it swung
  EXPECT_NEAR(body.pose[2], body.pose[0], 1e-4);  // a parallelogram stays one
}

// Links collide with rigid colliders through the contact energy: a box on a free joint comes to
// rest on the ground at its half height, or on top of a dynamic rigid box that the ground carries
// (action and reaction pass through the link Jacobian).
TEST(ArticulatedDynamics, LinksRestOnRigidColliders) {
  const double half = 0.1;
  for (bool onBox : {false, true}) {
    SCOPED_TRACE(onBox);
    PhysicsWorld world;
    Tighten(world);
    RigidBodyDesc ground;
    ground.shape = Ground();
    ground.isStatic = true;
    MustBody(world, ground);
    BodyId support = 0;
    if (onBox) {
      RigidBodyDesc box;
      box.shape = Box(half, half, half);
      box.mass = 1.0;
      box.worldFromLocal = At(0.0, half, 0.0);
      support = MustBody(world, box);
    }
    ArticulatedBodyDesc d;
    ArticulatedLinkDesc cube = PointLink(1.0, Real3{{0, 0, 0}}, 1.0 * (4 * half * half) / 6.0);
    cube.shape = Box(half, half, half);
    d.links = {cube};
    d.joints = {Joint(ArticulatedJointType::FREE, -1, Real3{{0, 0, 0}})};
    const double rest = onBox ? 3.0 * half : half;
    d.pose = {0.0, rest + 0.1, 0.0, 0.0, 0.0, 0.0};
    ArticulatedBody& body = MustArticulated(world, d);
    for (int i = 0; i < 1500; ++i) MustStep(world, 1e-3);
    EXPECT_NEAR(body.pose[1], rest, 4e-3);
    for (int k = 0; k < 6; ++k) EXPECT_LT(std::fabs(body.velocities[size_t(k)]), 1e-2) << k;
    // The contact force balances the weight: the height no longer changes.
    const double y = body.pose[1];
    for (int i = 0; i < 100; ++i) MustStep(world, 1e-3);
    EXPECT_NEAR(body.pose[1], y, 1e-4);
    if (onBox) {
      Error e;
      EXPECT_NEAR(world.GetCenterOfMassTransform(support, e).translation[1], half, 4e-3);
      EXPECT_LT(std::fabs(world.GetLinearVelocity(support, e)[1]), 1e-2);
    }
  }
}

TEST(ArticulatedDynamics, InvalidDescriptionsAreRefused) {
  struct Case {
    const char* what;
    void (*change)(ArticulatedBodyDesc&);
  };
  const Case cases[] = {
      {"no links", [](ArticulatedBodyDesc& d) { d.links.clear(), d.joints.clear(); }},
      {"joint count", [](ArticulatedBodyDesc& d) { d.joints.pop_back(); }},
      {"zero mass", [](ArticulatedBodyDesc& d) { d.links[0].mass = 0.0; }},
      {"invalid type", [](ArticulatedBodyDesc& d) { d.joints[0].type = ArticulatedJointType::INVALID; }},
      {"pose size", [](ArticulatedBodyDesc& d) { d.pose = {0.0, 0.0}; }},
      {"nan velocity", [](ArticulatedBodyDesc& d) { d.velocities = {std::nan("")}; }},
      {"negative friction", [](ArticulatedBodyDesc& d) { d.joints[0].friction.viscous = -1.0; }},
      {"inverted limits",
       [](ArticulatedBodyDesc& d) {
         d.joints[0].minLimit = Real3{{1.0, 0, 0}};
         d.joints[0].maxLimit = Real3{{0.0, 0, 0}};
       }},
      {"cycle to itself",
       [](ArticulatedBodyDesc& d) {
         ArticulatedCycleDesc c;
         c.parent = c.child = 0;
         d.cycles = {c};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArticulatedBodyDesc d = HorizontalLink(1.0, 0.5);
    c.change(d);
    PhysicsWorld world;
    Error e;
    world.CreateArticulatedBody(d, e);
    EXPECT_FALSE(e.IsOK());
    EXPECT_FALSE(world.HasArticulatedBodies());
  }
}

}  // namespace
