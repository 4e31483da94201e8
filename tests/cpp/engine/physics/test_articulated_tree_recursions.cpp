// The tree recursions of articulated bodies (mass matrix, velocity products, gravity forces, and the
// stage energy's gradient and Hessian) against sums over links with the link Jacobians, the velocity
// products' link accelerations taken by a fourth-order difference of J(q (+) t q') q' in t, on random
// trees that mix every joint kind under a random root frame.

#include <Eigen/Geometry>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "bodies/articulated/articulated_body.h"
#include "bodies/articulated/articulated_dynamics.h"
#include "bodies/articulated/articulated_energy.h"
#include "physics_test_util.h"

namespace test_articulated_tree_recursions {

namespace {

using namespace physics_test;
using kelvo::ArticulatedJointType;
using kelvo::Error;
using kelvo::bodies::JointState;
using kelvo::bodies::LinkFrame;
using kelvo::bodies::MatX;
using kelvo::bodies::Mat3d;
using kelvo::bodies::Vec3;
using Eigen::MatrixXd;
using Mat6 = Eigen::Matrix<double, 6, 6>;
using Eigen::VectorXd;

// Central differences of the body's energy (`part` of it) at deltas `u`, step 1e-6.
VectorXd CentralDifferenceGradient(const kelvo::energies::ArticulatedTerm& term, const VectorXd& u, double h,
                                   kelvo::energies::ArticulatedPart part) {
  const double step = 1e-6;
  VectorXd fd(u.size());
  for (Eigen::Index k = 0; k < u.size(); ++k) {
    VectorXd up = u, down = u;
    up[k] += step;
    down[k] -= step;
    fd[k] = (kelvo::energies::EvaluateArticulated(term, up.data(), h, nullptr, nullptr, part) -
             kelvo::energies::EvaluateArticulated(term, down.data(), h, nullptr, nullptr, part)) /
            (2.0 * step);
  }
  return fd;
}

kelvo::Quaternion RandomRotation(std::mt19937& rng) {
  std::normal_distribution<double> n(0.0, 1.0);
  Eigen::Quaterniond q(n(rng), n(rng), n(rng), n(rng));
  q.normalize();
  return kelvo::Quaternion{q.x(), q.y(), q.z(), q.w()};
}

Real3 RandomVector(std::mt19937& rng, double scale) {
  std::uniform_real_distribution<double> u(-scale, scale);
  return Real3{{u(rng), u(rng), u(rng)}};
}

// A tree of `links` links, each on a random earlier link, the joint kinds in turn (a free root; free
// and hard joints inside the tree too), random joint frames, centres, masses, full inertias and
// armatures, at a random pose and joint velocities.
ArticulatedBodyDesc RandomTree(std::mt19937& rng, int links) {
  const ArticulatedJointType kinds[] = {ArticulatedJointType::SPHERICAL, ArticulatedJointType::REVOLUTE,
                                        ArticulatedJointType::PRISMATIC, ArticulatedJointType::REVOLUTE,
                                        ArticulatedJointType::FREE,      ArticulatedJointType::HARD};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  ArticulatedBodyDesc d;
  d.worldFromRoot = kelvo::TransformRT{RandomRotation(rng), RandomVector(rng, 2.0)};
  for (int i = 0; i < links; ++i) {
    ArticulatedLinkDesc l;
    l.mass = 0.5 + 2.0 * unit(rng);
    l.comLocal = RandomVector(rng, 0.3);
    // A random SPD inertia: a rotated diagonal.
    const Eigen::Quaterniond q = Eigen::Quaterniond::UnitRandom();
    const Eigen::Vector3d diag(0.01 + 0.1 * unit(rng), 0.01 + 0.1 * unit(rng), 0.01 + 0.1 * unit(rng));
    const Mat3d I = q.toRotationMatrix() * diag.asDiagonal() * q.toRotationMatrix().transpose();
    l.inertia = kelvo::Real6{{I(0, 0), I(0, 1), I(0, 2), I(1, 1), I(1, 2), I(2, 2)}};
    d.links.push_back(l);
    ArticulatedJointDesc j;
    j.type = i == 0 ? ArticulatedJointType::FREE : kinds[size_t(i) % 6];
    j.parent = i == 0 ? -1 : int(std::uniform_int_distribution<int>(0, i - 1)(rng));
    j.parentLinkFromJoint = kelvo::TransformRT{RandomRotation(rng), RandomVector(rng, 0.4)};
    j.jointFromChildLink = kelvo::TransformRT{RandomRotation(rng), RandomVector(rng, 0.2)};
    j.axis = RandomVector(rng, 1.0);
    j.armature = 0.1 * unit(rng);
    d.joints.push_back(j);
  }
  return d;
}

struct TreeCase {
  int links;
  unsigned seed;
};

class TreeRecursions : public ::testing::TestWithParam<TreeCase> {
 protected:
  void SetUp() override {
    std::mt19937 rng(GetParam().seed);
    ArticulatedBodyDesc d = RandomTree(rng, GetParam().links);
    Error e;
    const ArticulatedBodyId id = world.CreateArticulatedBody(d, e);
    ASSERT_TRUE(e.IsOK()) << (e.message ? e.message : "");
    body = world.Bodies().FindArticulated(id, e);
    const int n = body->NumDofs();
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    q.resize(size_t(n));
    dq.resize(size_t(n));
    for (int k = 0; k < n; ++k) {
      q[size_t(k)] = 0.8 * u(rng);
      dq[size_t(k)] = 2.0 * u(rng);
    }
  }
  // The link Jacobians at joint states `states`.
  std::vector<MatX> JacobiansAt(const std::vector<JointState>& states, std::vector<LinkFrame>& frames) const {
    std::vector<MatX> J;
    body->model.Forward(body->rootR, body->rootP, states, frames);
    body->model.Jacobians(body->rootR, body->rootP, states, frames, J);
    return J;
  }
  PhysicsWorld world;
  ArticulatedBody* body = nullptr;
  std::vector<double> q, dq;
};

double MaxAbs(const MatrixXd& m) { return m.cwiseAbs().maxCoeff(); }

TEST_P(TreeRecursions, MassMatrixVelocityProductsAndGravityMatchLinkSums) {
  const int n = body->NumDofs();
  const int L = body->NumLinks();
  const Vec3 gravity(0.3, -9.8, 1.1);
  kelvo::bodies::JointSpaceDynamics dyn;
  kelvo::bodies::ComputeJointSpaceDynamics(*body, q.data(), dq.data(), gravity, dyn);

  std::vector<JointState> states;
  body->model.StatesFromPose(q.data(), states);
  std::vector<LinkFrame> frames;
  const std::vector<MatX> J = JacobiansAt(states, frames);
  const Eigen::Map<const VectorXd> v(dq.data(), n);
  // Per link, d/dt [J(q (+) t q') q'] at t = 0 by the five-point difference (error O(eps^4)).
  std::vector<VectorXd> bias(size_t(L), VectorXd::Zero(6));
  const double eps = 1e-3 / std::max(1.0, v.lpNorm<Eigen::Infinity>());
  for (const auto& [steps, weight] : {std::pair{2.0, -1.0}, {1.0, 8.0}, {-1.0, -8.0}, {-2.0, 1.0}}) {
    std::vector<double> delta(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) delta[size_t(k)] = steps * eps * dq[size_t(k)];
    std::vector<JointState> moved;
    body->model.Advance(states, delta.data(), moved);
    std::vector<LinkFrame> movedFrames;
    const std::vector<MatX> Jm = JacobiansAt(moved, movedFrames);
    for (int l = 0; l < L; ++l) bias[size_t(l)] += weight / (12.0 * eps) * (Jm[size_t(l)] * v);
  }
  MatrixXd M = MatrixXd::Zero(n, n);
  VectorXd C = VectorXd::Zero(n), G = VectorXd::Zero(n);
  for (int l = 0; l < L; ++l) {
    const auto lin = J[size_t(l)].topRows<3>();
    const auto ang = J[size_t(l)].bottomRows<3>();
    const double m = body->mass[size_t(l)];
    const Mat3d I = frames[size_t(l)].R * body->inertia[size_t(l)] * frames[size_t(l)].R.transpose();
    const Vec3 w = ang * v;
    M += m * lin.transpose() * lin + ang.transpose() * I * ang;
    C += lin.transpose() * (m * bias[size_t(l)].head<3>()) +
         ang.transpose() * (I * bias[size_t(l)].tail<3>() + w.cross(I * w));
    G += lin.transpose() * (m * gravity);
  }
  for (int l = 0; l < L; ++l) {
    const kelvo::bodies::ArticulatedJoint& j = body->model.Joint(l);
    for (int c = 0; c < j.Size(); ++c) M(j.offset + c, j.offset + c) += body->armature[size_t(l)];
  }
  const MatrixXd Mr = dyn.M;
  EXPECT_LT(MaxAbs(Mr - M), 1e-12 * MaxAbs(M));
  EXPECT_LT((dyn.velocityProducts - C).lpNorm<Eigen::Infinity>(), 1e-10 * C.lpNorm<Eigen::Infinity>());
  EXPECT_LT((dyn.gravityForce - G).lpNorm<Eigen::Infinity>(), 1e-12 * G.lpNorm<Eigen::Infinity>());
  // The kinetic energy of the links' velocities is q'ᵀ M q' / 2 less the armature's share.
  std::vector<kelvo::bodies::Vec6> velocity, accel;
  kelvo::bodies::LinkVelocityProducts(body->model, body->rootR, body->rootP, states, frames, dq.data(), velocity, accel);
  double kinetic = 0.0, armature = 0.0;
  for (int l = 0; l < L; ++l) {
    const Vec3 w = velocity[size_t(l)].tail<3>();
    const Mat3d I = frames[size_t(l)].R * body->inertia[size_t(l)] * frames[size_t(l)].R.transpose();
    kinetic += 0.5 * body->mass[size_t(l)] * velocity[size_t(l)].head<3>().squaredNorm() + 0.5 * w.dot(I * w);
    const kelvo::bodies::ArticulatedJoint& j = body->model.Joint(l);
    armature += 0.5 * body->armature[size_t(l)] * v.segment(j.offset, j.Size()).squaredNorm();
  }
  EXPECT_NEAR(0.5 * v.dot(Mr * v), kinetic + armature, 1e-12 * (kinetic + armature));
  // The diagonal the stage weighs its residuals with.
  VectorXd diagonal;
  kelvo::bodies::JointSpaceInertiaDiagonal(*body, states, frames, diagonal);
  VectorXd armatures(n);
  for (int l = 0; l < L; ++l) {
    const kelvo::bodies::ArticulatedJoint& j = body->model.Joint(l);
    armatures.segment(j.offset, j.Size()).setConstant(body->armature[size_t(l)]);
  }
  EXPECT_LT((diagonal + armatures - M.diagonal()).lpNorm<Eigen::Infinity>(), 1e-12 * MaxAbs(M));
}

// The tree's sum H = sum_l J_lᵀ K_l J_l against the link Jacobians' products, for per-link K_l of the
// links' own form [m 1, 0; 0, I] (which the tree moves without its zero blocks) and for K_l it must not
// take for that form: [m 1, B; Bᵀ, I] (a coupling block alone), random symmetric ones, and one link's K
// with a coupling block among links of the own form.
TEST_P(TreeRecursions, LinkTermsToJointSpaceMatchLinkSums) {
  const int n = body->NumDofs();
  const int L = body->NumLinks();
  std::vector<JointState> states;
  body->model.StatesFromPose(q.data(), states);
  std::vector<LinkFrame> frames;
  const std::vector<MatX> J = JacobiansAt(states, frames);
  const Vec3 ref = frames[0].com;
  std::mt19937 rng(GetParam().seed + 2);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  enum class Form { kOwn, kCoupled, kRandom, kOneCoupled };
  for (const Form form : {Form::kOwn, Form::kCoupled, Form::kRandom, Form::kOneCoupled}) {
    std::vector<Mat6> K(size_t(L), Mat6::Zero());
    for (int l = 0; l < L; ++l) {
      Mat6& k = K[size_t(l)];
      k.topLeftCorner<3, 3>().diagonal().setConstant(body->mass[size_t(l)]);
      k.bottomRightCorner<3, 3>() = frames[size_t(l)].R * body->inertia[size_t(l)] * frames[size_t(l)].R.transpose();
      if (form == Form::kCoupled || (form == Form::kOneCoupled && l == L / 2)) {
        for (int i = 0; i < 3; ++i) {
          for (int c = 0; c < 3; ++c) k(i, 3 + c) = k(3 + c, i) = unit(rng);
        }
      } else if (form == Form::kRandom) {
        Mat6 r;
        for (int i = 0; i < 36; ++i) r.data()[i] = unit(rng);
        k += 0.5 * (r + r.transpose());
      }
    }
    kelvo::bodies::TreeWork work;
    kelvo::bodies::ComputeJointTwists(body->model, body->rootR, body->rootP, states, frames, ref, nullptr, work.S);
    MatrixXd H = MatrixXd::Zero(n, n);
    kelvo::bodies::AddLinkTermsToJointSpace(body->model, frames, ref, &K, nullptr, &H, nullptr, work);
    MatrixXd Href = MatrixXd::Zero(n, n);
    for (int l = 0; l < L; ++l) Href += J[size_t(l)].transpose() * K[size_t(l)] * J[size_t(l)];
    EXPECT_LT(MaxAbs(H - Href), 1e-12 * MaxAbs(Href)) << "form " << int(form);
  }
}

// The stage energy of the links' inertia and gravity (no joint terms): its gradient and Gauss-Newton
// Hessian against sum_l A_lᵀ (ge_l, He_l) with A_l = [J_lin; Jr(dθ_l)⁻¹ R_lᵀ J_ang] (Jacobians with
// respect to the deltas), and the gradient against central differences of the energy.
TEST_P(TreeRecursions, StageEnergyDerivativesMatchLinkSums) {
  const int n = body->NumDofs();
  const int L = body->NumLinks();
  for (int l = 0; l < L; ++l) body->armature[size_t(l)] = 0.0;
  body->pose = q;
  body->velocities = dq;
  body->UpdateLinkVelocities();
  const double h = 0.01;
  const Vec3 gravity(0.0, -9.8, 0.0);
  const kelvo::energies::ArticulatedTerm term = kelvo::energies::MakeArticulatedTerm(*body, 0, h, gravity);
  std::mt19937 rng(GetParam().seed + 1);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  VectorXd u(n);
  for (int k = 0; k < n; ++k) u[k] = h * dq[size_t(k)] + 0.05 * unit(rng);
  VectorXd g;
  MatrixXd H;
  kelvo::energies::EvaluateArticulated(term, u.data(), h, &g, &H);

  std::vector<JointState> states;
  body->model.Advance(term.start, u.data(), states);
  std::vector<LinkFrame> frames;
  std::vector<MatX> J = JacobiansAt(states, frames);
  body->model.ChainDelta(u.data(), J);
  MatrixXd Href = MatrixXd::Zero(n, n);
  VectorXd gref = VectorXd::Zero(n);
  for (int l = 0; l < L; ++l) {
    const double m = body->mass[size_t(l)];
    const Vec3 dtheta = kelvo::bodies::LogRotation(term.startFrames[size_t(l)].R.transpose() * frames[size_t(l)].R);
    MatrixXd A(6, n);
    A << J[size_t(l)].topRows<3>(),
        kelvo::bodies::RightJacobian(dtheta).inverse() * frames[size_t(l)].R.transpose() * J[size_t(l)].bottomRows<3>();
    Eigen::Matrix<double, 6, 1> ge;
    ge << m / (h * h) * (frames[size_t(l)].com - term.xHat[size_t(l)]) - m * gravity,
        body->inertia[size_t(l)] * (dtheta - term.thetaHat[size_t(l)]) / (h * h);
    Eigen::Matrix<double, 6, 6> He = Eigen::Matrix<double, 6, 6>::Zero();
    He.topLeftCorner<3, 3>().diagonal().setConstant(m / (h * h));
    He.bottomRightCorner<3, 3>() = body->inertia[size_t(l)] / (h * h);
    gref += A.transpose() * ge;
    Href += A.transpose() * He * A;
  }
  EXPECT_LT(MaxAbs(H - Href), 1e-12 * MaxAbs(Href));
  EXPECT_LT((g - gref).lpNorm<Eigen::Infinity>(), 1e-10 * gref.lpNorm<Eigen::Infinity>());
  const VectorXd fd = CentralDifferenceGradient(term, u, h, kelvo::energies::ArticulatedPart::kAll);
  EXPECT_LT((g - fd).lpNorm<Eigen::Infinity>(), 1e-6 * g.lpNorm<Eigen::Infinity>());
}

// The pose controller's joint springs (no dampers) against each joint's error from the target, a 3D
// rotation's taken as log(R_targetᵀ (R_start exp(u_r))), and the energy's central difference. The term
// is made again in place (its kept storage, as a stage's) for each new target, from a new start in the
// last case, and evaluated at the last case's deltas first, then at new ones: an error left from an
// earlier target, start or point fails it.
TEST_P(TreeRecursions, ControllerJointSpringsFollowEachStagesTarget) {
  struct SpringCase {
    const char* name;
    bool newStart;
  };
  const SpringCase cases[] = {{"first target", false}, {"new target", false}, {"new target and start", true}};
  const int n = body->NumDofs();
  const int L = body->NumLinks();
  const double h = 0.01, k = 3.0;
  kelvo::physics::ArticulatedController c;
  c.joint.assign(size_t(L), kelvo::physics::TrackingGains{k, 0.0, -1.0});
  c.linkPos.assign(size_t(L), kelvo::physics::TrackingGains{});
  c.linkRot.assign(size_t(L), kelvo::physics::TrackingGains{});
  c.targetVelocity.assign(size_t(n), 0.0);
  body->controller = c;
  body->pose = q;
  body->velocities = dq;
  body->UpdateLinkVelocities();
  std::mt19937 rng(GetParam().seed + 2);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  kelvo::energies::ArticulatedTerm term;
  VectorXd last = VectorXd::Zero(n);
  for (const SpringCase& sc : cases) {
    SCOPED_TRACE(sc.name);
    if (sc.newStart) {
      for (int i = 0; i < n; ++i) body->pose[size_t(i)] = q[size_t(i)] + 0.3 * unit(rng);
      body->UpdateLinkVelocities();
    }
    std::vector<double>& target = body->controller->target;
    target.resize(size_t(n));
    for (int i = 0; i < n; ++i) target[size_t(i)] = q[size_t(i)] + 0.6 * unit(rng);
    body->controller->previousTarget = target;
    kelvo::energies::MakeArticulatedTerm(term, *body, 0, h, Vec3::Zero());
    std::vector<JointState> targetStates;
    body->model.StatesFromPose(target.data(), targetStates);
    VectorXd fresh(n);
    for (int i = 0; i < n; ++i) fresh[i] = 0.1 * unit(rng);
    for (const VectorXd& u : {last, fresh}) {
      double expected = 0.0;
      for (int l = 0; l < L; ++l) {
        const kelvo::bodies::ArticulatedJoint& j = body->model.Joint(l);
        const JointState& s = term.start[size_t(l)];
        const JointState& ts = targetStates[size_t(l)];
        const int o = j.offset;
        if (j.Size() == 1) expected += 0.5 * k * std::pow(s.s + u[o] - ts.s, 2);
        if (j.transSize == 3) expected += 0.5 * k * (s.t + u.segment<3>(o) - ts.t).squaredNorm();
        if (j.HasRotation3()) {
          const Mat3d R = s.R * kelvo::bodies::ExpRotation(u.segment<3>(o + j.transSize));
          expected += 0.5 * k * kelvo::bodies::LogRotation(ts.R.transpose() * R).squaredNorm();
        }
      }
      VectorXd g;
      const double energy = kelvo::energies::EvaluateArticulated(term, u.data(), h, &g, nullptr,
                                                                 kelvo::energies::ArticulatedPart::kController);
      EXPECT_NEAR(energy, expected, 1e-12 * expected);
      const VectorXd fd = CentralDifferenceGradient(term, u, h, kelvo::energies::ArticulatedPart::kController);
      EXPECT_LT((g - fd).lpNorm<Eigen::Infinity>(), 1e-6 * g.lpNorm<Eigen::Infinity>());
    }
    last = fresh;
  }
}

// The kinematics cache hands out the Jacobians of the links asked for, then of every link, at a
// point and at the next one (its matrices reused): each, when handed out, matches the link's
// Jacobian with respect to the deltas there (taken whole for every link at once, on its own), and
// each link's centre moves as its Jacobian says (a central difference in the deltas).
TEST_P(TreeRecursions, KinematicsCacheJacobiansOfSomeLinksMatchEveryLinks) {
  const int n = body->NumDofs();
  const int L = body->NumLinks();
  std::vector<JointState> start;
  body->model.StatesFromPose(q.data(), start);
  kelvo::energies::ArticulatedKinematicsCache cache;
  // (the reference at deltas `u`: every link's, at start (+) u, turned to the deltas)
  auto reference = [&](const std::vector<double>& u) {
    std::vector<JointState> states;
    body->model.Advance(start, u.data(), states);
    std::vector<LinkFrame> frames;
    std::vector<MatX> J = JacobiansAt(states, frames);
    body->model.ChainDelta(u.data(), J);
    return J;
  };
  auto centre = [&](const std::vector<double>& u, int l) {
    std::vector<JointState> states;
    body->model.Advance(start, u.data(), states);
    std::vector<LinkFrame> frames;
    body->model.Forward(body->rootR, body->rootP, states, frames);
    return frames[size_t(l)].com;
  };
  std::mt19937 rng(GetParam().seed + 1);
  std::uniform_real_distribution<double> unit(-0.5, 0.5);
  for (const int pass : {0, 1}) {
    std::vector<double> u(static_cast<size_t>(n));
    for (double& x : u) x = unit(rng);
    const std::vector<MatX> expected = reference(u);
    // (every other link first, starting with the first one on the first pass, the second on the second)
    std::vector<uint8_t> some(static_cast<size_t>(L), 0);
    for (int l = pass; l < L; l += 2) some[size_t(l)] = 1;
    const std::vector<uint8_t>* const asks[] = {&some, nullptr};
    for (const std::vector<uint8_t>* asked : asks) {
      const kelvo::energies::ArticulatedKinematics& k = cache.At(*body, start, u.data(), true, asked);
      for (int l = 0; l < L; ++l) {
        if (asked != nullptr && (*asked)[size_t(l)] == 0) continue;
        const double scale = 1.0 + MaxAbs(expected[size_t(l)]);
        EXPECT_LE(MaxAbs(k.J[size_t(l)] - expected[size_t(l)]), 1e-12 * scale) << "link " << l << " pass " << pass;
        // The centre's motion along each delta.
        const double step = 1e-6;
        for (int c = 0; c < n; ++c) {
          std::vector<double> up = u, down = u;
          up[size_t(c)] += step;
          down[size_t(c)] -= step;
          const Vec3 fd = (centre(up, l) - centre(down, l)) / (2.0 * step);
          EXPECT_LE((fd - k.J[size_t(l)].col(c).head<3>()).lpNorm<Eigen::Infinity>(), 1e-6 * scale)
              << "link " << l << " delta " << c << " pass " << pass;
        }
      }
    }
  }
}

// A link's turn from its start frame (TurnOf) bit for bit as its sums give it, log(R0ᵀR), Jr and Jr⁻¹: at the start
// (the frames the start's own, where it is taken without the sums), at deltas, and at frames that equal their start
// but are not finite, too large to square or zero (where it must be summed). NaN entries compare as NaN.
TEST_P(TreeRecursions, LinkTurnsAreTheirSums) {
  const int n = body->NumDofs();
  const int L = body->NumLinks();
  std::vector<JointState> start;
  body->model.StatesFromPose(q.data(), start);
  std::vector<LinkFrame> startFrames;
  body->model.Forward(body->rootR, body->rootP, start, startFrames);
  std::mt19937 rng(GetParam().seed + 2);
  std::uniform_real_distribution<double> unit(-0.5, 0.5);
  std::vector<double> u(static_cast<size_t>(n));
  for (double& x : u) x = unit(rng);
  std::vector<JointState> moved;
  body->model.Advance(start, u.data(), moved);
  std::vector<LinkFrame> movedFrames;
  body->model.Forward(body->rootR, body->rootP, moved, movedFrames);
  auto withEntry = [&](double value) {
    std::vector<LinkFrame> frames = startFrames;
    for (LinkFrame& f : frames) f.R(1, 2) = value;
    return frames;
  };
  auto zero = [&] {
    std::vector<LinkFrame> frames = startFrames;
    for (LinkFrame& f : frames) f.R.setZero();
    return frames;
  };
  struct TurnCase {
    const char* name;
    std::vector<LinkFrame> start, frames;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const TurnCase cases[] = {
      {"at the start", startFrames, startFrames},
      {"at deltas", startFrames, movedFrames},
      {"a NaN entry", withEntry(nan), withEntry(nan)},
      {"an infinite entry", withEntry(inf), withEntry(inf)},
      {"an entry whose square overflows", withEntry(1e200), withEntry(1e200)},
      {"zero", zero(), zero()},
  };
  auto same = [](const double* a, const double* b, int count) {
    for (int k = 0; k < count; ++k) {
      if (!(std::memcmp(a + k, b + k, sizeof(double)) == 0 || (std::isnan(a[k]) && std::isnan(b[k])))) return false;
    }
    return true;
  };
  for (const TurnCase& c : cases) {
    kelvo::energies::ArticulatedKinematics k;
    k.frames = c.frames;
    k.Moved();
    for (int l = 0; l < L; ++l) {
      const kelvo::energies::LinkTurn& turn = k.TurnOf(l, c.start);
      const Vec3 dtheta = kelvo::bodies::LogRotation(c.start[size_t(l)].R.transpose() * c.frames[size_t(l)].R);
      const Mat3d jr = kelvo::bodies::RightJacobian(dtheta);
      const Mat3d inverse = jr.inverse();
      EXPECT_TRUE(same(turn.dtheta.data(), dtheta.data(), 3)) << c.name << ", link " << l;
      EXPECT_TRUE(same(turn.jr.data(), jr.data(), 9)) << c.name << ", link " << l;
      EXPECT_TRUE(same(turn.inverseJr.data(), inverse.data(), 9)) << c.name << ", link " << l;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RandomTrees, TreeRecursions,
                         ::testing::Values(TreeCase{1, 11}, TreeCase{7, 5}, TreeCase{13, 23}, TreeCase{30, 42}));

}  // namespace

}  // namespace test_articulated_tree_recursions
