// Articulated bodies in the implicit step against analytic results and conservation laws: the
// small-angle normal modes of a double pendulum, momentum of a free-floating chain, a tumbling free
// link against a rigid body, joint limits and joint friction under gravity, a 7-joint arm under a
// pose controller, and a four-bar linkage closed by a cycle joint.

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <cmath>
#include <functional>
#include <numbers>
#include <set>

#include "bodies/articulated/articulated_body.h"
#include "physics_test_util.h"

namespace test_articulated_dynamics {

namespace {

using namespace physics_test;
using kelvo::ArticulatedJointType;
using kelvo::Error;
using kelvo::bodies::LinkFrame;
using kelvo::bodies::Vec3;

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
  return *world.Bodies().FindArticulated(id, e2);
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
  Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::MatrixXd> modes(K, M);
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

// The link frames a step keeps with the pose it commits (read by the contact report and the next
// step's start) must follow a pose written between steps, a moved root frame and a model of other
// joints: after each, the body's frames are those made afresh from its pose, and a step of the body
// at rest starts from the pose written (it stays there) rather than from the one the last step left.
TEST(ArticulatedDynamics, KeptFramesFollowPoseRootAndModel) {
  PhysicsWorld world;
  Tighten(world, 0.0);
  ArticulatedBodyDesc d;
  d.links = {PointLink(2.0, Real3{{0.0, 0.0, 0.0}}, 0.05), PointLink(1.0, Real3{{0.2, 0.0, 0.0}}, 0.02),
             PointLink(0.5, Real3{{0.2, 0.0, 0.0}}, 0.01)};
  d.joints = {Joint(ArticulatedJointType::FREE, -1, Real3{{0, 0, 0}}),
              Joint(ArticulatedJointType::REVOLUTE, 0, Real3{{0.2, 0.0, 0.0}}, Real3{{0, 1, 1}}),
              Joint(ArticulatedJointType::SPHERICAL, 1, Real3{{0.4, 0.0, 0.0}})};
  d.pose = {0.1, 0.2, -0.1, 0.3, -0.2, 0.1, 0.4, 0.2, -0.3, 0.1};
  ArticulatedBody& body = MustArticulated(world, d);
  auto fresh = [&body]() {
    std::vector<kelvo::bodies::JointState> states;
    std::vector<LinkFrame> frames;
    body.model.StatesFromPose(body.pose.data(), states);
    body.model.Forward(body.rootR, body.rootP, states, frames);
    return frames;
  };
  auto expectFresh = [&]() {
    std::vector<LinkFrame> f;
    body.Frames(f);
    const std::vector<LinkFrame> g = fresh();
    ASSERT_EQ(f.size(), g.size());
    for (size_t l = 0; l < f.size(); ++l) {
      EXPECT_TRUE(f[l].R == g[l].R && f[l].p == g[l].p && f[l].com == g[l].com) << "link " << l;
    }
  };
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"nothing", [] {}},
      {"pose written", [&body] { body.pose[7] += 0.5; }},
      {"root frame moved",
       [&body] {
         body.SetRootFrame(Eigen::AngleAxisd(0.4, Vec3(0.0, 0.0, 1.0)).toRotationMatrix(), Vec3(1.0, -0.5, 0.2));
       }},
      {"model of other joints",
       [&body] {
         kelvo::bodies::ArticulatedModel m;
         Error e;
         for (int i = 0; i < body.model.NumLinks(); ++i) {
           const kelvo::bodies::ArticulatedJoint& j = body.model.Joint(i);
           const Vec3 at = i == 2 ? Vec3(j.parentPos + Vec3(0.0, 0.3, 0.0)) : j.parentPos;
           ASSERT_TRUE(m.AddJoint(j.type, j.parent, j.parentRot, at, j.childRot, j.childPos, j.axis,
                                  body.model.ComLocal(i), e));
         }
         body.model = m;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MustStep(world, 1e-2);  // (keeps the frames of the pose it commits)
    std::fill(body.velocities.begin(), body.velocities.end(), 0.0);
    std::fill(body.linkVelocities.begin(), body.linkVelocities.end(), 0.0);
    c.change();
    expectFresh();
    const std::vector<double> written = body.pose;
    MustStep(world, 1e-2);
    for (size_t k = 0; k < written.size(); ++k) EXPECT_NEAR(body.pose[k], written[k], 1e-9) << "coordinate " << k;
    expectFresh();
  }
}

// World angular momentum (about the origin) and kinetic energy of an articulated body from its link
// velocities.
Vec3 AngularMomentum(const ArticulatedBody& body) {
  std::vector<LinkFrame> f;
  body.Frames(f);
  Vec3 L = Vec3::Zero();
  for (int l = 0; l < body.NumLinks(); ++l) {
    const Vec3 v(&body.linkVelocities[size_t(l) * 6]), w(&body.linkVelocities[size_t(l) * 6 + 3]);
    const kelvo::bodies::Mat3d& R = f[size_t(l)].R;
    L += body.mass[size_t(l)] * f[size_t(l)].com.cross(v) + R * body.inertia[size_t(l)] * R.transpose() * w;
  }
  return L;
}

const kelvo::Real6 kTumblingInertia{{0.3, 0.02, -0.01, 0.5, 0.03, 0.8}};  // asymmetric, off-diagonal terms

// A free link and a rigid body with the same mass properties and state, both tumbling at
// ω = (1, 2, 3) rad/s without gravity in one world (so under the same integration method, backward
// Euler): the link's free rotation is the rigid body's (Euler's equations with the gyroscopic term),
// so their states agree to the solver's tolerance, and the link keeps its world angular momentum
// and kinetic energy as the rigid body does (to round-off: the free rotation conserves both).
TEST(ArticulatedDynamics, TumblingFreeLinkMatchesRigidBody) {
  for (double h : {1e-3, 1e-2}) {
    SCOPED_TRACE(h);
    PhysicsWorld world;
    Tighten(world, 0.0);
    const Eigen::Quaterniond q0(Eigen::AngleAxisd(0.7, Vec3(1.0, -2.0, 0.5).normalized()));
    const Vec3 v0(0.3, -0.2, 0.1), w0(1.0, 2.0, 3.0);
    RigidBodyDesc rigid;
    rigid.shape = Sphere(0.05);
    rigid.mass = 2.0;
    rigid.centerOfMass = Real3{{0.0, 0.0, 0.0}};
    rigid.momentOfInertia = kTumblingInertia;
    rigid.worldFromLocal = At(5.0, 0.0, 0.0, kelvo::Quaternion{q0.x(), q0.y(), q0.z(), q0.w()});
    rigid.linearVelocity = Real3{{v0.x(), v0.y(), v0.z()}};
    rigid.angularVelocity = Real3{{w0.x(), w0.y(), w0.z()}};
    const BodyId id = MustBody(world, rigid);
    ArticulatedBodyDesc d;
    ArticulatedLinkDesc link = PointLink(2.0, Real3{{0.0, 0.0, 0.0}});
    link.inertia = kTumblingInertia;
    d.links = {link};
    d.joints = {Joint(ArticulatedJointType::FREE, -1, Real3{{0, 0, 0}})};
    const Eigen::AngleAxisd aa(q0);
    const Vec3 r0 = aa.axis() * aa.angle();
    const Vec3 wBody = q0.toRotationMatrix().transpose() * w0;  // a free joint's rotation rate is in link axes
    d.pose = {-5.0, 0.0, 0.0, r0.x(), r0.y(), r0.z()};
    d.velocities = {v0.x(), v0.y(), v0.z(), wBody.x(), wBody.y(), wBody.z()};
    ArticulatedBody& body = MustArticulated(world, d);
    const Vec3 L0 = AngularMomentum(body) - Vec3(-5.0, 0.0, 0.0).cross(2.0 * v0);  // about the centre at t = 0
    const double e0 = body.KineticEnergy();
    const kelvo::bodies::Mat3d R0 = q0.toRotationMatrix();
    ASSERT_LT((L0 - R0 * body.inertia[0] * R0.transpose() * w0).norm(), 1e-12);
    const int steps = int(std::lround(2.0 / h));
    for (int i = 0; i < steps; ++i) MustStep(world, h);
    Error e;
    const kelvo::TransformRT t = world.GetCenterOfMassTransform(id, e);
    const Eigen::Quaterniond qr(t.rotation.w, t.rotation.x, t.rotation.y, t.rotation.z);
    const kelvo::Real3 wr = world.GetAngularVelocity(id, e);
    std::vector<LinkFrame> f;
    body.Frames(f);
    const Eigen::Quaterniond ql(f[0].R);
    EXPECT_LT(qr.angularDistance(ql), 1e-8);
    EXPECT_LT((Vec3(wr[0], wr[1], wr[2]) - Vec3(&body.linkVelocities[3])).norm(), 1e-8 * w0.norm());
    EXPECT_LT((f[0].com - Vec3(t.translation[0] - 10.0, t.translation[1], t.translation[2])).norm(), 1e-10);
    // It did tumble: the angular velocity moved away from its start in world axes.
    EXPECT_GT((Vec3(&body.linkVelocities[3]) - w0).norm(), 0.1);
    const Vec3 L = AngularMomentum(body) - f[0].com.cross(2.0 * v0);
    EXPECT_LT((L - L0).norm(), 1e-9 * L0.norm());
    EXPECT_NEAR(body.KineticEnergy(), e0, 1e-9 * e0);
  }
}

// A free-floating chain of three links on spherical joints, tumbling without gravity: the joints'
// reactions are forces between the links, whose moments the step takes about the links' centres at
// the start of the step (as for forces between rigid bodies), so the world angular momentum is kept
// to the solve's tolerance: a step's momentum balance holds up to its residual (abs_tol 1e-10), far
// below 1e-10 |L| over 2000 steps. Without that choice backward Euler would lose O(h) of it (2 % here).
TEST(ArticulatedDynamics, FreeFloatingSphericalChainKeepsAngularMomentum) {
  PhysicsWorld world;
  Tighten(world, 0.0);
  ArticulatedBodyDesc d;
  ArticulatedLinkDesc a = PointLink(2.0, Real3{{0.0, 0.0, 0.0}}), b = PointLink(1.0, Real3{{0.2, 0.0, 0.0}}),
                      c = PointLink(0.5, Real3{{0.15, 0.05, 0.0}});
  a.inertia = kelvo::Real6{{0.02, 0.0, 0.0, 0.05, 0.0, 0.04}};
  b.inertia = kelvo::Real6{{0.004, 0.001, 0.0, 0.02, 0.0, 0.018}};
  c.inertia = kelvo::Real6{{0.002, 0.0, 0.0005, 0.006, 0.0, 0.007}};
  d.links = {a, b, c};
  d.joints = {Joint(ArticulatedJointType::FREE, -1, Real3{{0, 0, 0}}),
              Joint(ArticulatedJointType::SPHERICAL, 0, Real3{{0.1, 0.0, 0.0}}),
              Joint(ArticulatedJointType::SPHERICAL, 1, Real3{{0.4, 0.0, 0.0}})};
  d.pose = {0.0, 0.0, 0.0, 0.1, 0.2, -0.3, 0.0, 0.3, 0.2, -0.2, 0.0, 0.4};
  d.velocities = {0.2, -0.1, 0.3, 1.0, 2.0, 3.0, -2.0, 1.5, 0.5, 1.0, -3.0, 2.0};
  ArticulatedBody& body = MustArticulated(world, d);
  const Vec3 L0 = AngularMomentum(body);
  const double e0 = body.KineticEnergy();
  ASSERT_GT(L0.norm(), 0.1);
  for (int i = 0; i < 2000; ++i) MustStep(world, 1e-3);
  EXPECT_LT((AngularMomentum(body) - L0).norm(), 1e-10 * L0.norm());
  // No force does work on a free chain: its energy changes only by backward Euler's first-order error.
  EXPECT_NEAR(body.KineticEnergy(), e0, 0.02 * e0);
  // The links did move relative to each other.
  EXPECT_GT(std::fabs(body.pose[6]) + std::fabs(body.pose[9]), 0.5);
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
  d.joints[0].minLimit = Real3{{0.0, 0.0, limit}};  // the scalar limit times the joint axis (z)
  d.joints[0].maxLimit = Real3{{0.0, 0.0, 0.5}};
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

// Which links of one body collide by default: every pair with shapes except kinematic neighbours
// (links welded by hard joints form one group; groups joined through shapeless links are neighbours).
TEST(ArticulatedDynamics, LinkContactTableLeavesOutNeighbours) {
  using T = ArticulatedJointType;
  struct Case {
    const char* what;
    std::vector<int> parents;
    std::vector<T> types;
    std::vector<bool> shaped;
    std::set<std::pair<int, int>> colliding;  // unordered pairs (a < b)
  };
  const Case cases[] = {
      {"chain", {-1, 0, 1, 2}, {T::REVOLUTE, T::REVOLUTE, T::REVOLUTE, T::REVOLUTE}, {true, true, true, true},
       {{0, 2}, {0, 3}, {1, 3}}},
      {"welded pair", {-1, 0, 1, 2}, {T::REVOLUTE, T::HARD, T::REVOLUTE, T::REVOLUTE}, {true, true, true, true},
       {{0, 3}, {1, 3}}},
      {"through a dummy", {-1, 0, 1, 2}, {T::REVOLUTE, T::REVOLUTE, T::REVOLUTE, T::SPHERICAL},
       {true, false, true, true}, {{0, 3}}},
      {"dummy root", {-1, 0, 0, 2}, {T::FREE, T::REVOLUTE, T::REVOLUTE, T::PRISMATIC}, {false, true, true, true},
       {{1, 3}}},
      {"shapeless links collide with nothing", {-1, 0, 1}, {T::REVOLUTE, T::REVOLUTE, T::REVOLUTE},
       {true, true, false}, {}},
      // The model takes several roots (the engine's actors have one): no joint path joins two trees.
      {"two trees", {-1, 0, -1, 2}, {T::REVOLUTE, T::REVOLUTE, T::FREE, T::REVOLUTE}, {true, true, true, true},
       {{0, 2}, {0, 3}, {1, 2}, {1, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArticulatedBodyDesc d;
    for (size_t i = 0; i < c.parents.size(); ++i) {
      ArticulatedLinkDesc l = PointLink(1.0, Real3{{0, 0, 0}});
      if (c.shaped[i]) l.shape = Box(0.1, 0.1, 0.1);
      d.links.push_back(l);
      d.joints.push_back(Joint(c.types[i], c.parents[i], Real3{{0.0, 0.3, 0.0}}));
    }
    PhysicsWorld world;
    const ArticulatedBody& body = MustArticulated(world, d);
    const size_t L = d.links.size();
    for (size_t a = 0; a < L; ++a) {
      for (size_t b = 0; b < L; ++b) {
        const bool expected = c.colliding.count({int(std::min(a, b)), int(std::max(a, b))}) != 0;
        EXPECT_EQ(body.linkContact[a * L + b] != 0, expected) << a << " " << b;
      }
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
         d.joints[0].minLimit = Real3{{0.0, 0, 1.0}};
         d.joints[0].maxLimit = Real3{{0.0, 0, 0.0}};
       }},
      {"limits on a free joint",
       [](ArticulatedBodyDesc& d) {
         d.joints[0].type = ArticulatedJointType::FREE;
         d.joints[0].minLimit = Real3{{-1.0, -1.0, -1.0}};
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

}  // namespace test_articulated_dynamics
