#include "bodies/articulated/articulated_energy.h"

#include <Eigen/LU>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <utility>

#include "base/avx_target.h"
#include "bodies/articulated/articulated_dynamics.h"
#include "energies/contact_laws.h"
#include "energies/rigid_inertia.h"
#include "energies/residual_accumulator.h"

namespace kelvo::energies {

namespace {

using bodies::ArticulatedJoint;
using bodies::JointState;
using bodies::LinkFrame;
using bodies::MatX;
using bodies::RightJacobian;
using bodies::Skew;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using solver::Mat3d;
using solver::Vec3;

Vec3 Load3(const double* p) { return Vec3(p[0], p[1], p[2]); }

using Accumulator = ResidualAccumulator;
// A joint's error and its Jacobian (at most six coordinates), on the stack.
using JointResidual = Accumulator::Residual;
using JointResidualJacobian = Accumulator::ResidualHessian;

// The error of a joint's coordinates from a reference configuration (translations and
// single-DoF coordinates subtract, 3D rotations compare as log(R_refᵀ R)), and its Jacobian with
// respect to the joint's own deltas (columns from j.offset on). For a 3D rotation, `jrDelta` is the right
// Jacobian of the rotation delta, Jr(u_r), and `expDelta` its rotation, exp(u_r), when the caller keeps them
// (null: made here); `turn`, R_refᵀ R_start, likewise (the same product, so the same values).
void JointError(const ArticulatedJoint& j, const JointState& ref, const JointState& start, const Mat3d* jrDelta,
                const Mat3d* expDelta, const double* u, JointResidual& e, JointResidualJacobian& A,
                const Mat3d* turn = nullptr) {
  const int m = j.Size();
  e.setZero(m);
  // (a rotation alone has its whole Jacobian written below)
  if (j.HasRotation3() && j.transSize == 0) {
    A.resize(m, m);
  } else {
    A.setIdentity(m, m);
  }
  const int o = j.offset;
  if (j.Size() == 1) {
    e[0] = start.s + u[o] - ref.s;
    return;
  }
  if (j.transSize == 3) e.head<3>() = start.t + Load3(u + o) - ref.t;
  if (j.HasRotation3()) {
    const int r = j.transSize;
    const Vec3 ur = Load3(u + o + r);
    Mat3d made;
    const Mat3d& refStart = turn != nullptr ? *turn : (made = ref.R.transpose() * start.R);
    const Vec3 er = expDelta != nullptr ? bodies::LogRotation(refStart * *expDelta)
                                        : bodies::LogRotation(refStart * bodies::ExpRotation(ur));
    e.segment<3>(r) = er;
    A.block<3, 3>(r, r) = RightJacobian(er).inverse() * (jrDelta != nullptr ? *jrDelta : RightJacobian(ur));
  }
}

bool SameDeltas(const std::vector<double>& kept, const double* u) {
  return std::memcmp(kept.data(), u, sizeof(double) * kept.size()) == 0;
}

bool HasJointTerms(const ArticulatedJoint& j) {
  return j.type != ArticulatedJointType::FREE && j.type != ArticulatedJointType::HARD;
}

// Joint friction as a dissipation potential of the joint displacement u over the step,
// c Φ(|u|) + s Ψ(|u|): Φ' and Ψ' rise as 2y/ε - y²/ε² up to the fall-off displacement ε; beyond it
// Φ' stays 1 (Coulomb c) and Ψ' decays as exp(-((y - ε)/w)²) with w the Stribeck displacement
// (the stiction extra s is lost once the joint slides). The Hessian as `form` says: the exact
// curvature (c + s) Φ'' within ε and -2 s z e^(-z²)/w beyond, the latter negative and left out
// when projected; or the fitted secant, the force over the displacement, as contact friction's.
void JointFriction(Accumulator& acc, const ArticulatedJointFrictionParams& f, double h, double u, int dof,
                   JointFrictionHessian form) {
  const double c = f.coulomb, s = f.stictionExtra;
  if (!(c > 0.0) && !(s > 0.0)) return;
  const double eps = (f.falloffVel > 0.0 ? f.falloffVel : 1e-6) * h;
  const double w = (f.stribeckVel > 0.0 ? f.stribeckVel : f.falloffVel > 0.0 ? f.falloffVel : 1e-6) * h;
  const double y = std::fabs(u);
  const bool fitted = form == JointFrictionHessian::kFitted;
  double e, de, dde;
  if (y < eps) {
    // Φ is the C1-regularised Coulomb potential of contact friction (less its value at 0).
    const FrictionValue rise = Coulomb(y, eps, CoulombFrictionModel::C1_REGULARIZED);
    const double phi = y * y / eps - y * y * y / (3.0 * eps * eps);
    e = (c + s) * phi;
    de = (c + s) * (2.0 * y / eps - y * y / (eps * eps));
    dde = (c + s) * (fitted ? rise.forceOverSlip : rise.slope);
  } else {
    const double z = (y - eps) / w;
    const double decay = std::exp(-z * z);
    e = c * (y - eps / 3.0) + s * (2.0 * eps / 3.0 + w * 0.5 * std::sqrt(std::numbers::pi) * std::erf(z));
    de = c + s * decay;
    dde = fitted ? de / y : form == JointFrictionHessian::kExact ? -2.0 * s * decay * z / w : 0.0;
  }
  acc.energy += e;
  if (acc.g != nullptr) (*acc.g)[dof] += de * (u < 0.0 ? -1.0 : 1.0);
  if (acc.H != nullptr) (*acc.H)(dof, dof) += dde;
}

// The pose controller's spring and damper on the centre of mass of link l at `com`, with `A` the
// derivative of `com` (the link's linear Jacobian, or the identity for the force itself).
bool TracksLinkPosition(const ArticulatedTerm& t, int l) {
  const physics::TrackingGains& gp = t.body->controller->linkPos[size_t(l)];
  return (gp.stiffness > 0.0 || gp.damping > 0.0) && !t.body->drives.HasLinkPosition(l);
}

template <class AM>
void LinkPositionTracking(Accumulator& acc, const ArticulatedTerm& t, int l, const Vec3& com, double h,
                          const Eigen::MatrixBase<AM>& A) {
  if (!TracksLinkPosition(t, l)) return;
  const physics::TrackingGains& gp = t.body->controller->linkPos[size_t(l)];
  acc.Spring(gp.stiffness, gp.saturation, com - t.targetFrames[size_t(l)].com, A);
  acc.Quadratic(gp.damping / h, com - t.startFrames[size_t(l)].com - h * t.targetLinear[size_t(l)], A);
}

}  // namespace

void ArticulatedExternalForces(const ArticulatedTerm& t, const std::vector<LinkFrame>& frames, double h,
                               std::vector<Vec3>& forces) {
  const physics::ArticulatedBody& body = *t.body;
  forces.assign(size_t(body.NumLinks()), Vec3::Zero());
  for (int l = 0; l < body.NumLinks(); ++l) {
    if (body.hasGravity[size_t(l)]) forces[size_t(l)] = body.mass[size_t(l)] * t.gravity;
    if (!body.controller || !TracksLinkPosition(t, l)) continue;
    VectorXd g = VectorXd::Zero(3);
    Accumulator acc;
    acc.g = &g;
    LinkPositionTracking(acc, t, l, frames[size_t(l)].com, h, Mat3d::Identity());
    forces[size_t(l)] -= g;
  }
}

ArticulatedKinematics& ArticulatedKinematicsCache::At(const physics::ArticulatedBody& body,
                                                      const std::vector<JointState>& start, const double* u,
                                                      bool jacobians, const std::vector<uint8_t>* links) {
  const bodies::ArticulatedModel& model = body.model;
  const size_t n = size_t(model.NumDofs());
  ArticulatedKinematics* k = nullptr;
  for (ArticulatedKinematics& kept : _kept) {
    if (kept.u.size() == n && !kept.frames.empty() && SameDeltas(kept.u, u)) k = &kept;
  }
  if (k == nullptr) {
    k = &_kept[_next];
    _next = 1 - _next;
    k->u.assign(u, u + n);
    k->jacobians = false;
    k->hasJacobian.assign(size_t(model.NumLinks()), 0);
    model.Advance(start, u, k->states, &k->deltaRotations);
    model.Forward(body.rootR, body.rootP, k->states, k->frames, &k->places);
    k->Moved();
    k->hasDeltaRotations = true;
  }
  if (jacobians && !k->jacobians) {
    // (the matrices are kept for this body alone: reused, each link's written whole when it is)
    if (links == nullptr) {
      thread_local std::vector<uint8_t> missing;
      missing.resize(k->hasJacobian.size());
      for (size_t l = 0; l < missing.size(); ++l) missing[l] = k->hasJacobian[l] == 0;
      model.Jacobians(body.rootR, body.rootP, k->states, k->frames, k->J, true, &missing, k->Places());
      model.ChainDelta(u, k->J, &missing, &k->DeltaRightJacobians(model));
      k->hasJacobian.assign(k->hasJacobian.size(), 1);
      k->jacobians = true;
    } else {
      thread_local std::vector<uint8_t> missing;
      missing.resize(k->hasJacobian.size());
      bool any = false;
      for (size_t l = 0; l < missing.size(); ++l) {
        missing[l] = (*links)[l] != 0 && k->hasJacobian[l] == 0;
        any = any || missing[l] != 0;
      }
      if (any) {
        model.Jacobians(body.rootR, body.rootP, k->states, k->frames, k->J, true, &missing, k->Places());
        model.ChainDelta(u, k->J, &missing, &k->DeltaRightJacobians(model));
        for (size_t l = 0; l < missing.size(); ++l) k->hasJacobian[l] = k->hasJacobian[l] || missing[l];
      }
    }
  }
  return *k;
}

void ArticulatedKinematicsCache::Forget() {
  for (ArticulatedKinematics& kept : _kept) {
    kept.u.clear();
    kept.frames.clear();
    kept.jacobians = false;
    kept.Moved();
  }
  _next = 0;
  _ahead.usable = false;
}

void ArticulatedKinematicsCache::KeepStart(int numDofs, const std::vector<JointState>& start,
                                           const std::vector<LinkFrame>& startFrames) {
  ArticulatedKinematics& k = _kept[_next];
  _next = 1 - _next;
  k.u.assign(size_t(numDofs), 0.0);
  k.jacobians = false;
  k.hasJacobian.assign(startFrames.size(), 0);
  k.states = start;
  k.frames = startFrames;
  k.places.clear();
  k.Moved();
  _ahead.usable = false;  // (another stage's start)
}

namespace {

bool SameValues(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

}  // namespace

const std::vector<JointState>& ArticulatedKinematicsCache::TargetStates(const bodies::ArticulatedModel& model,
                                                                         const std::vector<double>& target) {
  if (!_hasStates || !SameValues(_statesOf, target)) {
    model.StatesFromPose(target.data(), _targetStates);
    _statesOf = target;
    _hasStates = true;
  }
  return _targetStates;
}

const std::vector<double>& ArticulatedKinematicsCache::TargetVelocity(const bodies::ArticulatedModel& model,
                                                                      const std::vector<double>& previous,
                                                                      const std::vector<double>& target, double h) {
  if (!_hasVelocity || !(std::memcmp(&_velocityH, &h, sizeof(double)) == 0) || !SameValues(_velocityFrom, previous) ||
      !SameValues(_velocityTo, target)) {
    _targetVelocity.assign(size_t(model.NumDofs()), 0.0);
    model.Difference(previous.data(), target.data(), _targetVelocity.data());
    for (double& v : _targetVelocity) v /= h;
    _velocityFrom = previous;
    _velocityTo = target;
    _velocityH = h;
    _hasVelocity = true;
  }
  return _targetVelocity;
}

const std::vector<Mat3d>& ArticulatedKinematics::DeltaRightJacobians(const bodies::ArticulatedModel& model) {
  if (!hasDeltaRightJacobians) {
    deltaRightJacobians.resize(size_t(model.NumLinks()));
    for (int i = 0; i < model.NumLinks(); ++i) {
      const ArticulatedJoint& j = model.Joint(i);
      if (j.HasRotation3()) deltaRightJacobians[size_t(i)] = RightJacobian(Load3(u.data() + j.offset + j.transSize));
    }
    hasDeltaRightJacobians = true;
  }
  return deltaRightJacobians;
}

namespace {

// Whether rotation R is R0 bit for bit, every entry finite and below 1e100 in size (no square or sum of squares
// overflows) and one of them far from zero (a link at its start, as at the stage start's point). Then R0ᵀR is exactly symmetric (each entry and its mirror sum the same three
// products in the same order) with a positive trace, so its quaternion's vector part is (+0, +0, +0): the
// logarithm is +0 and Jr(+0) and its inverse are the exact identity, which the sums would give.
bool Unturned(const Mat3d& R0, const Mat3d& R) {
  bool sized = false;
  for (int k = 0; k < 9; ++k) {
    const uint64_t bits = std::bit_cast<uint64_t>(R.data()[k]);
    if (bits != std::bit_cast<uint64_t>(R0.data()[k]) || (bits & 0x7ff0000000000000ull) == 0x7ff0000000000000ull) {
      return false;
    }
    const double size = std::fabs(R.data()[k]);
    if (size >= 1e100) return false;
    sized = sized || size > 1e-100;  // (its square, in the trace, is not zero)
  }
  return sized;
}

}  // namespace

const LinkTurn& ArticulatedKinematics::TurnOf(int l, const std::vector<LinkFrame>& start) {
  if (turns.size() < frames.size()) turns.resize(frames.size());
  LinkTurn& turn = turns[size_t(l)];
  if (hasTurn[size_t(l)] == 0) {
    const Mat3d& R0 = start[size_t(l)].R;
    const Mat3d& R = frames[size_t(l)].R;
    if (Unturned(R0, R)) {
      turn.dtheta.setZero();
      turn.jr.setIdentity();
      turn.inverseJr.setIdentity();
    } else {
      turn.dtheta = bodies::LogRotation(R0.transpose() * R);
      turn.jr = RightJacobian(turn.dtheta);
      turn.inverseJr = turn.jr.inverse();
    }
    hasTurn[size_t(l)] = 1;
  }
  return turn;
}

namespace {

// The inverse of link l's inertia (zero where it cannot be inverted), factored again only when the
// inertia differs from the one the kept inverse was made from.
const Mat3d& InverseInertia(physics::ArticulatedBody& body, int l) {
  const size_t L = body.inertia.size();
  if (body.inverseInertia.size() != L) {
    body.inverseInertia.assign(L, Mat3d::Zero());
    body.inverseInertiaOf.assign(L, Mat3d::Constant(std::numeric_limits<double>::quiet_NaN()));
  }
  const Mat3d& I = body.inertia[size_t(l)];
  Mat3d& inverse = body.inverseInertia[size_t(l)];
  Mat3d& of = body.inverseInertiaOf[size_t(l)];
  // (a NaN entry never compares equal, so a kept NaN inertia is factored again: same result)
  if (!(of.array() == I.array()).all()) {
    const Eigen::FullPivLU<Mat3d> lu(I);
    inverse = lu.isInvertible() ? Mat3d(lu.inverse()) : Mat3d::Zero();
    if (!inverse.allFinite()) inverse.setZero();
    of = I;
  }
  return inverse;
}

// Whether the controller tracks some link's position or rotation (the only readers of the target's
// link frames and velocities).
bool TracksLinks(const physics::ArticulatedBody& body) {
  const physics::ArticulatedController& c = *body.controller;
  for (int l = 0; l < body.NumLinks(); ++l) {
    const physics::TrackingGains& gp = c.linkPos[size_t(l)];
    const physics::TrackingGains& gr = c.linkRot[size_t(l)];
    if ((gp.stiffness > 0.0 || gp.damping > 0.0) && !body.drives.HasLinkPosition(l)) return true;
    if ((gr.stiffness > 0.0 || gr.damping > 0.0) && !body.drives.HasLinkRotation(l)) return true;
  }
  return false;
}

}  // namespace

void MakeArticulatedTerm(ArticulatedTerm& t, physics::ArticulatedBody& body, int offset, double h, const Vec3& gravity,
                         bool jointSpace) {
  t.body = &body;
  t.offset = offset;
  // The body's kept kinematics storage, unless another holder still reads it (a copy of the body, or
  // a term kept past its stage): then this body starts its own (the term's, when no one else reads that).
  if (body.keptKinematics && body.keptKinematics.use_count() == 1) {
    body.keptKinematics->Forget();
    t.kinematics = body.keptKinematics;
  } else {
    if (!t.kinematics || t.kinematics.use_count() != 1) t.kinematics = std::make_shared<ArticulatedKinematicsCache>();
    body.keptKinematics = t.kinematics;
  }
  t.gravity = gravity;
  const bodies::ArticulatedModel& model = body.model;
  if (const physics::ArticulatedBody::PoseKinematics* k = body.KeptPoseKinematics()) {
    t.start = k->states;  // (made as the last stage committed this pose)
    t.startFrames = k->frames;
  } else {
    model.StatesFromPose(body.pose.data(), t.start);
    model.Forward(body.rootR, body.rootP, t.start, t.startFrames);
  }
  t.kinematics->KeepStart(model.NumDofs(), t.start, t.startFrames);
  const int L = model.NumLinks();
  t.xHat.resize(size_t(L));
  t.thetaHat.resize(size_t(L));
  t.freeRotation.resize(size_t(L));
  t.inverseInertia.resize(size_t(L));
  t.drives = MakeDriveTerm(body, h, t.start, t.startFrames, jointSpace);
  t.jointSpace = false;
  if (jointSpace) {
    bodies::JointSpaceDynamics dynamics;
    bodies::ComputeJointSpaceDynamics(body, body.pose.data(), body.velocities.data(), Vec3::Zero(), dynamics);
    t.jointSpace = true;
    t.M0 = std::move(dynamics.M);
    t.hVelocity = h * Eigen::Map<const VectorXd>(body.velocities.data(), model.NumDofs());
    t.lagged = -dynamics.velocityProducts;
  }
  for (int l = 0; l < L; ++l) {
    const double* v = &body.linkVelocities[size_t(l) * 6];
    t.xHat[size_t(l)] = t.startFrames[size_t(l)].com + h * Load3(v);
    const Vec3 omega = t.startFrames[size_t(l)].R.transpose() * Load3(v + 3);
    // The free rotation of a rigid body (gyroscopic term included), as for rigid actors; a link
    // whose inertia cannot be inverted keeps its body-axis angular velocity instead.
    const Mat3d& I = body.inertia[size_t(l)];
    Mat3d& inverse = t.inverseInertia[size_t(l)];
    inverse = InverseInertia(body, l);
    bodies::RigidFreeMotion& free = t.freeRotation[size_t(l)];
    if (!inverse.isZero(0.0)) {
      free = bodies::PredictRotation(I, inverse, omega, Vec3::Zero(), h);
    } else {
      free = bodies::RigidFreeMotion{};
      free.dtheta = h * omega;
      free.momentum = I * omega;
    }
    t.thetaHat[size_t(l)] = free.dtheta;
  }
  // (the controller's target, as a new term has it: empty unless made below)
  t.targetStates.clear();
  t.targetTurns.clear();
  t.targetFrames.clear();
  t.targetVelocity.clear();
  t.targetLinear.clear();
  t.targetAngular.clear();
  if (body.controller) {
    physics::ArticulatedController& c = *body.controller;
    const int n = model.NumDofs();
    t.targetStates = t.kinematics->TargetStates(model, c.target);
    t.targetTurns.resize(size_t(L));
    for (int l = 0; l < L; ++l) {
      if (model.Joint(l).HasRotation3()) {
        t.targetTurns[size_t(l)].noalias() = t.targetStates[size_t(l)].R.transpose() * t.start[size_t(l)].R;
      }
    }
    const bool tracksLinks = TracksLinks(body);
    if (tracksLinks) model.Forward(body.rootR, body.rootP, t.targetStates, t.targetFrames);
    t.targetVelocity.assign(size_t(n), 0.0);
    if (c.velocityOverride || c.fromReset) {
      t.targetVelocity = c.targetVelocity;
    } else {
      t.targetVelocity = t.kinematics->TargetVelocity(model, c.previousTarget, c.target, h);
    }
    if (!tracksLinks) return;
    thread_local std::vector<solver::Vec6> velocity, accelerations;
    bodies::LinkVelocityProducts(model, body.rootR, body.rootP, t.targetStates, t.targetFrames,
                                 t.targetVelocity.data(), velocity, accelerations);
    t.targetLinear.resize(size_t(L));
    t.targetAngular.resize(size_t(L));
    for (int l = 0; l < L; ++l) {
      t.targetLinear[size_t(l)] = velocity[size_t(l)].head<3>();
      t.targetAngular[size_t(l)] = velocity[size_t(l)].tail<3>();
    }
  }
}

namespace {

// The links' inertia (unless Newton-Euler or the joint-space inertia stands for it) and gravity,
// taken to joint space over the tree.
void AddLinkInertia(const ArticulatedTerm& t, const double* u, double h, ArticulatedKinematics& kinematics,
                    Accumulator& acc) {
  const std::vector<LinkFrame>& frames = kinematics.frames;
  const physics::ArticulatedBody& body = *t.body;
  const bodies::ArticulatedModel& model = body.model;
  const int L = model.NumLinks();
  VectorXd* g = acc.g;
  MatrixXd* H = acc.H;
  // Newton-Euler inertia (articulated_drives.h) or the joint-space inertia replaces the links' inertia.
  const double linkInertia = body.drives.newtonEulerInertia || t.jointSpace ? 0.0 : 1.0;
  const double w = linkInertia / (h * h);
  // Per link, its inertia term's curvature and its force and torque (gravity included) on the
  // centre of mass in world axes, taken to joint space over the tree.
  thread_local std::vector<solver::Mat6> K;
  thread_local std::vector<solver::Vec6> wrench;
  const bool curvature = H != nullptr && w > 0.0;
  if (acc.WantsDerivatives()) {
    K.resize(size_t(L));
    wrench.resize(size_t(L));
  }
  for (int l = 0; l < L; ++l) {
    const double m = body.mass[size_t(l)];
    const LinkFrame& f = frames[size_t(l)];
    const LinkTurn& turn = kinematics.TurnOf(l, t.startFrames);
    const Vec3& dtheta = turn.dtheta;
    solver::Vec6 e, ge;
    solver::Mat6 He;
    e << f.com - t.xHat[size_t(l)], dtheta - t.thetaHat[size_t(l)];
    acc.energy += RigidInertiaTerm(m, body.inertia[size_t(l)], e, w, w, acc.g != nullptr ? &ge : nullptr,
                                   curvature ? &He : nullptr);
    const Vec3 gravityForce = body.hasGravity[size_t(l)] ? Vec3(m * t.gravity) : Vec3::Zero();
    acc.energy -= gravityForce.dot(f.com);
    if (!acc.WantsDerivatives()) continue;
    // d(dθ)/dθ_world = Jr(dθ)⁻¹ Rᵀ: a body-axis gradient is the world torque T ge, T = R Jr(dθ)⁻ᵀ.
    const Mat3d T = f.R * turn.inverseJr.transpose();
    if (acc.g != nullptr) wrench[size_t(l)] << ge.head<3>() - gravityForce, T * ge.tail<3>();
    if (curvature) {
      solver::Mat6& Kl = K[size_t(l)];
      Kl.topLeftCorner<3, 3>() = He.topLeftCorner<3, 3>();
      // (He's coupling blocks are zero, so are they turned: K is of the form the tree moves without them)
      Kl.topRightCorner<3, 3>().setZero();
      Kl.bottomLeftCorner<3, 3>().setZero();
      Kl.bottomRightCorner<3, 3>() = T * He.bottomRightCorner<3, 3>() * T.transpose();
    }
  }
  if (acc.WantsDerivatives() && L > 0) {
    const Vec3 ref = frames[0].com;
    bodies::TreeWork& work = kinematics.tree;
    if (!kinematics.hasTwists) {
      bodies::ComputeJointTwists(model, body.rootR, body.rootP, kinematics.states, frames, ref, u, work.S,
                                 kinematics.Places(), &kinematics.DeltaRightJacobians(model));
      kinematics.hasTwists = true;
    }
    bodies::AddLinkTermsToJointSpace(model, frames, ref, curvature ? &K : nullptr, acc.g != nullptr ? &wrench : nullptr,
                                     H, g, work);
  }
}

// External generalized forces, the joints' armature, viscous and dry friction, and their limits.
void AddJointTerms(const ArticulatedTerm& t, const double* u, double h, JointFrictionHessian frictionForm,
                   ArticulatedKinematics& kinematics, Accumulator& acc) {
  const physics::ArticulatedBody& body = *t.body;
  const bodies::ArticulatedModel& model = body.model;
  const int L = model.NumLinks();
  VectorXd* g = acc.g;
  const Eigen::Map<const VectorXd> du(u, model.NumDofs());
  // External generalized forces on the joint DoFs.
  for (size_t k = 0; k < body.externalForces.size(); ++k) {
    acc.energy -= body.externalForces[k] * u[k];
    if (g != nullptr) (*g)[Eigen::Index(k)] -= body.externalForces[k];
  }
  for (int i = 0; i < L; ++i) {
    const ArticulatedJoint& j = model.Joint(i);
    if (HasJointTerms(j)) {
      const ArticulatedJointFrictionParams& fr = body.friction[size_t(i)];
      for (int k = j.offset; k < j.offset + j.Size(); ++k) {
        if (!t.jointSpace) acc.Scalar(body.armature[size_t(i)] / (h * h), u[k] - h * body.velocities[size_t(k)], k);
        acc.Scalar(fr.viscous / h, u[k], k);
        JointFriction(acc, fr, h, u[k], k, frictionForm);
      }
    }
    // Limits on the joint's coordinates.
    bool limited = false;  // (every coordinate tested, without a branch per test)
    for (int k = j.offset; k < j.offset + j.Size(); ++k) {
      limited |= std::isfinite(body.minLimit[size_t(k)]) | std::isfinite(body.maxLimit[size_t(k)]);
    }
    if (!limited) continue;
    JointResidual e;
    JointResidualJacobian A;
    const Mat3d* jr = j.HasRotation3() ? &kinematics.DeltaRightJacobians(model)[size_t(i)] : nullptr;
    JointError(j, JointState{}, t.start[size_t(i)], jr, kinematics.DeltaRotation(i), u, e, A);
    for (int c = 0; c < j.Size(); ++c) {
      const int k = j.offset + c;
      double violation = 0.0;
      if (e[c] > body.maxLimit[size_t(k)]) violation = e[c] - body.maxLimit[size_t(k)];
      if (e[c] < body.minLimit[size_t(k)]) violation = e[c] - body.minLimit[size_t(k)];
      if (violation == 0.0) continue;
      const auto row = A.row(c);
      Eigen::Matrix<double, 1, 1> r;
      r[0] = violation;
      acc.Quadratic(body.limitStiffness[size_t(i)], r, row, j.offset);
      r[0] = (row * du.segment(j.offset, j.Size()))(0, 0);
      acc.Quadratic(body.limitDamping[size_t(i)] / h, r, row, j.offset);
    }
  }
}

// The springs of the cycle joints between their two links' points.
void AddCycles(const ArticulatedTerm& t, const std::vector<LinkFrame>& frames, const std::vector<MatX>& J,
               Accumulator& acc) {
  const physics::ArticulatedBody& body = *t.body;
  for (size_t c = 0; c < body.cycles.size(); ++c) {
    const physics::ArticulatedCycleDesc& cy = body.cycles[c];
    auto point = [&](int l, const Vec3& local, Vec3& p, MatrixXd& A) {
      const LinkFrame& f = frames[size_t(l)];
      p = f.p + f.R * local;
      A = J[size_t(l)].topRows<3>() - Skew(p - f.com) * J[size_t(l)].bottomRows<3>();
    };
    Vec3 pc, pp;
    MatrixXd Ac, Ap;
    const Real3& pv = cy.pivot;
    point(cy.child, Vec3(pv[0], pv[1], pv[2]), pc, Ac);
    point(cy.parent, body.cycleParentPoints[c], pp, Ap);
    acc.Quadratic(cy.stiffness, pc - pp, Ac - Ap);
  }
}

// The pose controller's joint springs and dampers and its link position and rotation tracking.
void AddController(const ArticulatedTerm& t, const double* u, double h, ArticulatedKinematics& kinematics,
                   const std::vector<MatX>& J, Accumulator& acc) {
  const physics::ArticulatedBody& body = *t.body;
  const bodies::ArticulatedModel& model = body.model;
  const std::vector<LinkFrame>& frames = kinematics.frames;
  const int L = model.NumLinks();
  // (the errors of the joints with a 3D rotation are made once per point)
  const bool errorsKept = kinematics.hasControllerErrors;
  kinematics.controllerError.resize(size_t(L));
  kinematics.controllerJacobian.resize(size_t(L));
  kinematics.hasControllerErrors = true;
  // The rotation increment of link l over the stage (link axes) and its Jacobian.
  auto rotation = [&](int l, Vec3& dtheta, MatrixXd& B) {
    const LinkTurn& turn = kinematics.TurnOf(l, t.startFrames);
    dtheta = turn.dtheta;
    B = turn.inverseJr * frames[size_t(l)].R.transpose() * J[size_t(l)].bottomRows<3>();
  };
  Vec3 dtheta;
  MatrixXd B;
  const physics::ArticulatedController& c = *body.controller;
  for (int l = 0; l < L; ++l) {
    const ArticulatedJoint& j = model.Joint(l);
    const physics::TrackingGains& gj = c.joint[size_t(l)];
    if (j.Size() > 0 && (gj.stiffness > 0.0 || gj.damping > 0.0) && !body.drives.ForceControlled(j)) {
      if (j.Size() == 1 && !(gj.saturation > 0.0)) {
        // A single coordinate's error is its own (A = 1): no Jacobian made.
        JointResidual e(1);
        e[0] = t.start[size_t(l)].s + u[j.offset] - t.targetStates[size_t(l)].s;
        if (gj.stiffness > 0.0) acc.Diagonal(gj.stiffness, e, j.offset);
        e[0] = u[j.offset] - h * t.targetVelocity[size_t(j.offset)];
        acc.Diagonal(gj.damping / h, e, j.offset);
      } else {
        JointResidual local;
        JointResidualJacobian localA;
        JointResidual& e = j.HasRotation3() ? kinematics.controllerError[size_t(l)] : local;
        JointResidualJacobian& A = j.HasRotation3() ? kinematics.controllerJacobian[size_t(l)] : localA;
        if (!j.HasRotation3() || !errorsKept) {
          const Mat3d* jr = j.HasRotation3() ? &kinematics.DeltaRightJacobians(model)[size_t(l)] : nullptr;
          const Mat3d* turn = j.HasRotation3() ? &t.targetTurns[size_t(l)] : nullptr;
          JointError(j, t.targetStates[size_t(l)], t.start[size_t(l)], jr, kinematics.DeltaRotation(l), u, e, A, turn);
        }
        acc.Spring(gj.stiffness, gj.saturation, e, A, j.offset);
        JointResidual r(j.Size());
        for (int k = 0; k < j.Size(); ++k) r[k] = u[j.offset + k] - h * t.targetVelocity[size_t(j.offset + k)];
        acc.Diagonal(gj.damping / h, r, j.offset);
      }
    }
    if (!J.empty()) LinkPositionTracking(acc, t, l, frames[size_t(l)].com, h, J[size_t(l)].topRows<3>());
    const physics::TrackingGains& gr = c.linkRot[size_t(l)];
    if ((gr.stiffness > 0.0 || gr.damping > 0.0) && !body.drives.HasLinkRotation(l) && !J.empty()) {
      const Vec3 e = bodies::LogRotation(t.targetFrames[size_t(l)].R.transpose() * frames[size_t(l)].R);
      const MatrixXd A = RightJacobian(e).inverse() * frames[size_t(l)].R.transpose() * J[size_t(l)].bottomRows<3>();
      acc.Spring(gr.stiffness, gr.saturation, e, A);
      rotation(l, dtheta, B);
      acc.Quadratic(gr.damping / h,
                    dtheta - h * (t.startFrames[size_t(l)].R.transpose() * t.targetAngular[size_t(l)]), B);
    }
  }
}

// EvaluateArticulated; `cleared`: *H is n x n and all zero already (ArticulatedEnergy::Add's, see
// ArticulatedKinematicsCache::Hessian), so it is not cleared again.
double EvaluateTerm(const ArticulatedTerm& t, const double* u, double h, VectorXd* g, MatrixXd* H,
                    ArticulatedPart part, JointFrictionHessian frictionForm, bool fittedSprings, bool cleared) {
  const physics::ArticulatedBody& body = *t.body;
  const bodies::ArticulatedModel& model = body.model;
  const int n = model.NumDofs();
  const int L = model.NumLinks();
  Accumulator acc;
  acc.g = g;
  acc.H = H;
  acc.fittedSaturation = fittedSprings;
  if (g != nullptr) g->setZero(n);
  if (H != nullptr && !cleared) H->setZero(n, n);

  const bool all = part == ArticulatedPart::kAll;
  // The link Jacobians, for the terms that read them (the links' inertia and gravity go through the
  // tree recursions instead).
  bool linkTerms = !body.cycles.empty() || t.drives != nullptr;
  if (body.controller) {
    auto any = [](const std::vector<physics::TrackingGains>& gains) {
      return std::any_of(gains.begin(), gains.end(),
                         [](const physics::TrackingGains& g) { return g.stiffness > 0.0 || g.damping > 0.0; });
    };
    linkTerms = linkTerms || any(body.controller->linkPos) || any(body.controller->linkRot);
  }
  ArticulatedKinematics& kinematics = t.KinematicsAt(u, acc.WantsDerivatives() && linkTerms);
  const std::vector<JointState>& states = kinematics.states;
  const std::vector<LinkFrame>& frames = kinematics.frames;
  thread_local std::vector<MatX> noJacobians;
  const std::vector<MatX>* linkJacobians = &kinematics.J;
  if (!linkTerms) {
    noJacobians.clear();
    linkJacobians = &noJacobians;
  } else if (!acc.WantsDerivatives()) {
    noJacobians.resize(size_t(L));
    for (MatX& Jl : noJacobians) Jl.setZero(6, n);  // the residuals need no derivatives
    linkJacobians = &noJacobians;
  }
  const std::vector<MatX>& J = *linkJacobians;
  const Eigen::Map<const VectorXd> du(u, n);

  if (all) {
    if (t.jointSpace) {
      const VectorXd r = du - t.hVelocity;
      const MatrixXd Mh = t.M0 / (h * h);
      const VectorXd Mr = Mh * r;
      acc.energy += 0.5 * r.dot(Mr) - t.lagged.dot(du);
      if (g != nullptr) *g += Mr - t.lagged;
      if (H != nullptr) *H += Mh;
    }
    AddLinkInertia(t, u, h, kinematics, acc);
    AddJointTerms(t, u, h, frictionForm, kinematics, acc);
    AddCycles(t, frames, J, acc);
  }

  if (body.controller) AddController(t, u, h, kinematics, J, acc);
  if (t.drives) AddDrives(*t.drives, body, u, h, states, frames, t.startFrames, J, !all, acc);
  return acc.energy;
}

}  // namespace

double EvaluateArticulated(const ArticulatedTerm& t, const double* u, double h, VectorXd* g, MatrixXd* H,
                           ArticulatedPart part, JointFrictionHessian frictionForm, bool fittedSprings) {
  return EvaluateTerm(t, u, h, g, H, part, frictionForm, fittedSprings, false);
}

bool ArticulatedEnergy::LagAt(const Vector& u, const std::vector<RigidPose>&) {
  bool changed = false;
  for (ArticulatedTerm& t : *_terms) {
    if (!t.jointSpace) continue;
    const physics::ArticulatedBody& body = *t.body;
    const int n = body.NumDofs();
    const Eigen::Map<const VectorXd> du(u.data() + t.offset, n);
    if (!du.allFinite()) continue;
    std::vector<JointState> states;
    body.model.Advance(t.start, du.data(), states);
    std::vector<double> pose(static_cast<size_t>(n));
    body.model.PoseFromStates(states, pose.data());
    const VectorXd velocity = du / _h;
    bodies::JointSpaceDynamics dynamics;
    bodies::ComputeJointSpaceDynamics(body, pose.data(), velocity.data(), Vec3::Zero(), dynamics);
    // The joint-space force M(q) (v - q') / h + C at v = u / h, taken to the deltas as the other terms'
    // gradients are: a 3D rotation's delta turns the joint by exp(u), and its gradient is Jr(u)ᵀ times the
    // force on the joint's velocity.
    VectorXd force = dynamics.M * (du - t.hVelocity) / (_h * _h) + dynamics.velocityProducts;
    for (int i = 0; i < body.NumLinks(); ++i) {
      const ArticulatedJoint& j = body.model.Joint(i);
      if (!j.HasRotation3()) continue;
      const int r = j.offset + j.transSize;
      force.segment<3>(r) = RightJacobian(du.segment<3>(r)).transpose() * force.segment<3>(r);
    }
    const VectorXd lagged = t.M0 * (du - t.hVelocity) / (_h * _h) - force;
    if (!lagged.allFinite() || lagged == t.lagged) continue;
    t.lagged = lagged;
    changed = true;
    for (Kept& k : _storage->kept) k.valid = false;  // (the joint-space inertia's force moved)
  }
  return changed;
}

bool ArticulatedEnergy::HasExactSaturation() const {
  auto saturates = [](const std::vector<physics::TrackingGains>& gains) {
    return std::any_of(gains.begin(), gains.end(),
                       [](const physics::TrackingGains& g) { return g.stiffness > 0.0 && g.saturation > 0.0; });
  };
  for (const ArticulatedTerm& t : *_terms) {
    const physics::ArticulatedBody& body = *t.body;
    if (!_fitted.jointFriction) {
      for (const ArticulatedJointFrictionParams& f : body.friction) {
        if (f.coulomb > 0.0 || f.stictionExtra > 0.0) return true;
      }
    }
    if (!_fitted.constraintSaturation && body.controller &&
        (saturates(body.controller->joint) || saturates(body.controller->linkPos) ||
         saturates(body.controller->linkRot))) {
      return true;
    }
  }
  return false;
}

void ArticulatedEnergy::Add(const Vector& u, const std::vector<RigidPose>&, Assembly& out) const {
  auto formOf = [&](int want) {
    return _fitted.jointFriction || (want & Assembly::kFittedSaturation) ? JointFrictionHessian::kFitted
           : !(want & Assembly::kExactHessian)                           ? JointFrictionHessian::kProjected
                                                                         : JointFrictionHessian::kExact;
  };
  auto fittedSpringsOf = [&](int want) { return _fitted.constraintSaturation || (want & Assembly::kFittedSaturation); };
  const JointFrictionHessian form = formOf(out.Want());
  const bool fittedSprings = fittedSpringsOf(out.Want());
  // (energy and gradient alone: the same values again at the same point)
  const bool keep = out.WantsGradient() && !out.WantsHessian();
  const bool hessianAlone = out.WantsHessian() && !out.WantsGradient();
  // The first gradient the solve asks for also makes the Hessian it expects next, where that is of the form the
  // gradient is evaluated in (the same evaluation with the Hessian's sums beside: the same values of both).
  const int expected = keep ? std::exchange(_storage->expectedHessian, 0) : 0;
  const bool ahead = expected != 0 && formOf(expected) == form && fittedSpringsOf(expected) == fittedSprings;
  std::vector<Kept>& keptTerms = _storage->kept;
  keptTerms.resize(_terms->size());
  for (size_t i = 0; i < _terms->size(); ++i) {
    const ArticulatedTerm& t = (*_terms)[i];
    const int n = t.body->NumDofs();
    const double* du = u.data() + t.offset;
    VectorXd& g = _storage->g;
    // The body's Hessian storage, all zero (left so by the assembly's MoveDenseBlock) unless empty, of another
    // size or holding a Hessian made ahead. It is taken out of the cache while it is written, so that an evaluation
    // cut short leaves the cache's empty rather than half summed.
    MatrixXd& keptHessian = t.kinematics->Hessian();
    ArticulatedKinematicsCache::HessianAhead& made = t.kinematics->Ahead();
    MatrixXd H = std::move(keptHessian);
    if (hessianAlone && made.held && made.usable && made.form == form && made.fittedSprings == fittedSprings &&
        SameDeltas(made.u, du)) {
      made.held = false;
      out.energy += made.energy;
      out.MoveDenseBlock(t.offset, H);
      keptHessian = std::move(H);
      continue;
    }
    // (a Hessian made ahead and not taken is cleared by the next evaluation that writes one)
    const bool makeAhead = ahead && !t.jointSpace;  // (the joint-space terms' energy moves with their lag)
    const bool cleared = H.rows() == n && H.cols() == n && !made.held;
    Kept& kept = keptTerms[i];
    if (keep && kept.valid && kept.form == form && kept.fittedSprings == fittedSprings && SameDeltas(kept.u, du)) {
      out.energy += kept.energy;
      g = kept.g;
    } else {
      // (in its AVX copy where the processor runs it: the kinematics and the terms' sums inline)
      auto evaluate = [](const ArticulatedTerm& t, const double* du, double h, VectorXd* g, MatrixXd* H,
                         JointFrictionHessian form, bool fittedSprings, bool cleared) {
        return EvaluateTerm(t, du, h, g, H, ArticulatedPart::kAll, form, fittedSprings, cleared);
      };
      const bool writesH = out.WantsHessian() || makeAhead;
      if (writesH) made.held = false;
      const double energy = CallAvxCopy(evaluate, t, du, _h, out.WantsGradient() ? &g : nullptr,
                                        writesH ? &H : nullptr, form, fittedSprings, cleared);
      out.energy += energy;
      if (keep) {
        kept.u.assign(du, du + n);
        kept.energy = energy;
        kept.g = g;
        kept.form = form;
        kept.fittedSprings = fittedSprings;
        kept.valid = true;
      }
      if (makeAhead) {
        made.held = made.usable = true;
        made.u.assign(du, du + n);
        made.form = form;
        made.fittedSprings = fittedSprings;
        made.energy = energy;
      }
    }
    if (out.WantsGradient()) {
      for (int k = 0; k < n; k += 6) {
        solver::Vec6 part = solver::Vec6::Zero();
        const int m = std::min(6, n - k);
        part.head(m) = g.segment(k, m);
        out.AddGradientEntries(t.offset + k, part, m);
      }
    }
    if (out.WantsHessian()) out.MoveDenseBlock(t.offset, H);
    keptHessian = std::move(H);
  }
}

}  // namespace kelvo::energies
