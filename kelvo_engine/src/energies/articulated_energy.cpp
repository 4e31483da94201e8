/*
 * Builds and evaluates the step potential of an articulated body in its joint displacements u.
 * MakeArticulatedTerm runs first and stores what stays fixed during the solve: start states and
 * frames, predicted link motion, and the controller's target frames and velocities.
 * EvaluateArticulated then advances the start states by u and feeds each contribution to one
 * ResidualAccumulator as a residual with a Jacobian as wide as the body's DoFs.
 * ArticulatedBodies::Add copies each body's dense result into the shared assembly at that body's
 * offset. A term keeps only a pointer to its body, so masses, gains and limits are read at
 * evaluation and the body must outlive the term.
 */
#include "energies/articulated_energy.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "energies/residual_accumulator.h"

namespace kelvo::energies {

namespace {

using actors::ArticulatedJoint;
using actors::JointState;
using actors::LinkFrame;
using actors::MatX;
using actors::RightJacobian;
using actors::Skew;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using solver::Mat3d;
using solver::Vec3;

Vec3 Load3(const double* p) { return Vec3(p[0], p[1], p[2]); }

using Accumulator = ResidualAccumulator;

// The error of a joint's coordinates from a reference configuration (translations and
// single-DoF coordinates subtract, 3D rotations compare as log(R_refᵀ R)), and its Jacobian with
// respect to the body's deltas (full width).
void JointError(const ArticulatedJoint& j, const JointState& ref, const JointState& start, const double* u, int numDofs,
                VectorXd& e, MatrixXd& A) {
  const int m = j.Size();
  e.setZero(m);
  A.setZero(m, numDofs);
  const int o = j.offset;
  // The identity is already the right Jacobian for scalar and translation coordinates, which
  // depend linearly on u; only the 3D rotation block is overwritten below.
  A.block(0, o, m, m).setIdentity();
  if (j.Size() == 1) {
    e[0] = start.s + u[o] - ref.s;
    return;
  }
  if (j.transSize == 3) e.head<3>() = start.t + Load3(u + o) - ref.t;
  if (j.HasRotation3()) {
    // Rotation deltas follow the translations, so this row and column shift is 3 when the joint
    // translates and 0 when it only rotates.
    const int r = j.transSize;
    const Vec3 ur = Load3(u + o + r);
    const Vec3 er = actors::LogRotation(ref.R.transpose() * start.R * actors::ExpRotation(ur));
    e.segment<3>(r) = er;
    // A change δ of ur turns the rotation by Jr(ur) δ in body axes, and Jr⁻¹(er) carries that turn
    // to the logarithm, hence the product in this order.
    A.block<3, 3>(r, o + r) = RightJacobian(er).inverse() * RightJacobian(ur);
  }
}

// A full-width selector of one DoF.
MatrixXd Row(int dof, int numDofs) {
  MatrixXd A = MatrixXd::Zero(1, numDofs);
  A(0, dof) = 1.0;
  return A;
}

// Free and hard joints get no armature, viscous or Coulomb terms; the limit check in
// EvaluateArticulated does not go through this test.
bool HasJointTerms(const ArticulatedJoint& j) {
  return j.type != ArticulatedJointType::FREE && j.type != ArticulatedJointType::HARD;
}

// Joint friction as a dissipation potential of the joint displacement u over the step,
// c Φ(|u|) + s Ψ(|u|): Φ' and Ψ' rise as 2y/ε - y²/ε² up to the fall-off displacement ε; beyond it
// Φ' stays 1 (Coulomb c) and Ψ' decays as exp(-((y - ε)/w)²) with w the Stribeck displacement
// (the stiction extra s is lost once the joint slides). Curvature is kept where positive.
void JointFriction(Accumulator& acc, const ArticulatedJointFrictionParams& f, double h, double u, int dof,
                   int numDofs) {
  const double c = f.coulomb, s = f.stictionExtra;
  if (!(c > 0.0) && !(s > 0.0)) return;
  // Velocities become displacements over the step: a fall-off of 0.1 with h = 0.01 gives ε =
  // 0.001. The 1e-6 fallback keeps the divisions by ε and w away from zero when no positive
  // velocity is set.
  const double eps = (f.falloffVel > 0.0 ? f.falloffVel : 1e-6) * h;
  const double w = (f.stribeckVel > 0.0 ? f.stribeckVel : f.falloffVel > 0.0 ? f.falloffVel : 1e-6) * h;
  const double y = std::fabs(u);
  double e, de, dde;
  if (y < eps) {
    // This is the integral of 2y/ε - y²/ε². It reaches 2ε/3 at y = ε, which is the value the
    // sliding branch starts from, so energy and slope are both continuous there. Halfway, at y =
    // ε/2, the slope is 1 - 1/4 = 0.75.
    const double phi = y * y / eps - y * y * y / (3.0 * eps * eps);
    e = (c + s) * phi;
    de = (c + s) * (2.0 * y / eps - y * y / (eps * eps));
    dde = (c + s) * (2.0 / eps - 2.0 * y / (eps * eps));
  } else {
    const double z = (y - eps) / w;
    const double decay = std::exp(-z * z);
    // The erf term integrates the Gaussian decay of the stiction part. At z = 0 it vanishes and
    // the sum is (c + s) 2ε/3, matching the other branch.
    e = c * (y - eps / 3.0) + s * (2.0 * eps / 3.0 + w * 0.5 * std::sqrt(std::numbers::pi) * std::erf(z));
    de = c + s * decay;
    dde = 0.0;  // the decay's negative curvature is left out
  }
  VectorXd gr(1);
  // The sign chosen for u = 0 does not matter, because de is 0 there.
  gr[0] = de * (u < 0.0 ? -1.0 : 1.0);
  MatrixXd H1(1, 1);
  H1(0, 0) = dde;
  acc.Add(e, gr, H1, Row(dof, numDofs));
}

}  // namespace

ArticulatedTerm MakeArticulatedTerm(physics::ArticulatedBody& body, int offset, double h, const Vec3& gravity) {
  ArticulatedTerm t;
  t.body = &body;
  t.offset = offset;
  t.gravity = gravity;
  const actors::ArticulatedModel& model = body.model;
  model.StatesFromPose(body.pose.data(), t.start);
  model.Forward(body.rootR, body.rootP, t.start, t.startFrames);
  const int L = model.NumLinks();
  t.xHat.resize(size_t(L));
  t.thetaHat.resize(size_t(L));
  // The drive term takes the start states and frames, so it can only be made after Forward has
  // filled them.
  t.drives = MakeDriveTerm(body, h, t.start, t.startFrames);
  for (int l = 0; l < L; ++l) {
    const double* v = &body.linkVelocities[size_t(l) * 6];
    // Each link stores six velocity values, linear then angular, in world axes. The prediction is
    // where the centre of mass would go without forces: at speed 2 and h = 0.01 it lies 0.02
    // ahead.
    t.xHat[size_t(l)] = t.startFrames[size_t(l)].com + h * Load3(v);
    // The predicted turn is expressed in the link's start axes because EvaluateArticulated
    // compares it with log(R_startᵀ R).
    t.thetaHat[size_t(l)] = h * (t.startFrames[size_t(l)].R.transpose() * Load3(v + 3));
  }
  if (body.controller) {
    physics::ArticulatedController& c = *body.controller;
    const int n = model.NumDofs();
    model.StatesFromPose(c.target.data(), t.targetStates);
    model.Forward(body.rootR, body.rootP, t.targetStates, t.targetFrames);
    t.targetVelocity.assign(size_t(n), 0.0);
    // With an override or after a reset the controller's own velocity is used, so a jump from
    // previousTarget to target is not read as motion. Otherwise the difference over the step
    // counts: a target going from 0.30 to 0.32 with h = 0.01 moves at 2 per second.
    if (c.velocityOverride || c.fromReset) {
      t.targetVelocity = c.targetVelocity;
    } else {
      model.Difference(c.previousTarget.data(), c.target.data(), t.targetVelocity.data());
      for (double& v : t.targetVelocity) v /= h;
    }
    std::vector<MatX> J;
    model.Jacobians(body.rootR, body.rootP, t.targetStates, t.targetFrames, J);
    // The map reads n values unchecked, so a targetVelocity supplied by the controller must hold
    // one value per DoF.
    const Eigen::Map<const VectorXd> tv(t.targetVelocity.data(), n);
    t.targetLinear.resize(size_t(L));
    t.targetAngular.resize(size_t(L));
    for (int l = 0; l < L; ++l) {
      // The Jacobians are taken at the target pose, so these are the world velocities the links
      // would have while following the target, linear rows first.
      const VectorXd w = J[size_t(l)] * tv;
      t.targetLinear[size_t(l)] = w.head<3>();
      t.targetAngular[size_t(l)] = w.tail<3>();
    }
  }
  return t;
}

double EvaluateArticulated(const ArticulatedTerm& t, const double* u, double h, VectorXd* g, MatrixXd* H,
                           ArticulatedPart part) {
  const physics::ArticulatedBody& body = *t.body;
  const actors::ArticulatedModel& model = body.model;
  const int n = model.NumDofs();
  const int L = model.NumLinks();
  Accumulator acc;
  acc.g = g;
  acc.H = H;
  // The outputs are sized and cleared here, so callers may pass empty matrices, and earlier
  // contents are not accumulated.
  if (g != nullptr) g->setZero(n);
  if (H != nullptr) H->setZero(n, n);

  std::vector<JointState> states;
  std::vector<LinkFrame> frames;
  model.Advance(t.start, u, states);
  model.Forward(body.rootR, body.rootP, states, frames);
  std::vector<MatX> J(static_cast<size_t>(L));
  // ChainDelta must follow Jacobians and precede every use of J, since the terms below treat its
  // columns as derivatives by u.
  if (acc.WantsDerivatives()) {
    model.Jacobians(body.rootR, body.rootP, states, frames, J);
    model.ChainDelta(u, J);
  } else {
    // The terms still form products with these blocks when only the energy is wanted, so they need
    // the full 6 by n shape.
    for (MatX& Jl : J) Jl.setZero(6, n);  // energy only: the residuals need no derivatives
  }
  const Eigen::Map<const VectorXd> du(u, n);
  // The rotation increment of link l over the stage (link axes) and its Jacobian.
  auto rotation = [&](int l, Vec3& dtheta, MatrixXd& B) {
    dtheta = actors::LogRotation(t.startFrames[size_t(l)].R.transpose() * frames[size_t(l)].R);
    // Rᵀ brings the world angular rows into link axes before Jr⁻¹ maps them to the rotation
    // vector.
    B = RightJacobian(dtheta).inverse() * frames[size_t(l)].R.transpose() * J[size_t(l)].bottomRows<3>();
  };
  const bool all = part == ArticulatedPart::kAll;
  Vec3 dtheta;
  MatrixXd B;

  // Everything in this block is passive behaviour of the body; another part than kAll skips it and
  // leaves the controller and the drives.
  if (all) {
    // Newton-Euler inertia (articulated_drives.h) replaces the links' inertia.
    const double linkInertia = body.drives.newtonEulerInertia ? 0.0 : 1.0;
    for (int l = 0; l < L; ++l) {
      const double m = body.mass[size_t(l)];
      const MatrixXd Alin = J[size_t(l)].topRows<3>();
      // The inertia weight is m/h²: a mass of 2 with h = 0.01 gives 20000. At the minimum this
      // pull toward the predicted position balances the other forces, as in an implicit Euler
      // step.
      acc.Quadratic(linkInertia * m / (h * h), frames[size_t(l)].com - t.xHat[size_t(l)], Alin);
      rotation(l, dtheta, B);
      const Vec3 r = dtheta - t.thetaHat[size_t(l)];
      const Mat3d I = linkInertia * body.inertia[size_t(l)] / (h * h);
      acc.Add(0.5 * r.dot(I * r), I * r, I, B);
      // Gravity keeps the full mass even when linkInertia is 0. It is linear in the centre of mass
      // and has no residual, so it goes straight into energy and gradient and adds nothing to the
      // Hessian.
      if (body.hasGravity[size_t(l)]) {
        const Vec3 f = m * t.gravity;
        acc.energy -= f.dot(frames[size_t(l)].com);
        if (g != nullptr) *g -= Alin.transpose() * f;
      }
    }
    for (int i = 0; i < L; ++i) {
      const ArticulatedJoint& j = model.Joint(i);
      if (HasJointTerms(j)) {
        const ArticulatedJointFrictionParams& fr = body.friction[size_t(i)];
        for (int k = j.offset; k < j.offset + j.Size(); ++k) {
          const MatrixXd A = Row(k, n);
          VectorXd r(1);
          // Armature resists a change of joint velocity, so its residual is the displacement minus
          // the one the old velocity would give. Viscous friction below resists the displacement
          // itself.
          r[0] = u[k] - h * body.velocities[size_t(k)];
          acc.Quadratic(body.armature[size_t(i)] / (h * h), r, A);
          r[0] = u[k];
          acc.Quadratic(fr.viscous / h, r, A);
          JointFriction(acc, fr, h, u[k], k, n);
        }
      }
      // Limits on the joint's coordinates.
      bool limited = false;
      // An infinite bound means no limit. One finite bound on the joint is enough to need the
      // error and its Jacobian.
      for (int k = j.offset; k < j.offset + j.Size(); ++k) {
        limited = limited || std::isfinite(body.minLimit[size_t(k)]) || std::isfinite(body.maxLimit[size_t(k)]);
      }
      if (!limited) continue;
      VectorXd e;
      MatrixXd A;
      JointError(j, JointState{}, t.start[size_t(i)], u, n, e, A);
      for (int c = 0; c < j.Size(); ++c) {
        const int k = j.offset + c;
        double violation = 0.0;
        // The violation keeps its sign: a value of 1.2 over a maximum of 1.0 gives 0.2, and -1.3
        // under a minimum of -1.0 gives -0.3. Inside the range it stays 0 and the coordinate is
        // skipped, so limit damping acts only during a violation.
        if (e[c] > body.maxLimit[size_t(k)]) violation = e[c] - body.maxLimit[size_t(k)];
        if (e[c] < body.minLimit[size_t(k)]) violation = e[c] - body.minLimit[size_t(k)];
        if (violation == 0.0) continue;
        const MatrixXd row = A.row(c);
        VectorXd r(1);
        r[0] = violation;
        acc.Quadratic(body.limitStiffness[size_t(i)], r, row);
        // The damper works on the coordinate's change over the stage, linearised by the current
        // row; for a scalar joint this is exactly u.
        r[0] = (row * du)(0, 0);
        acc.Quadratic(body.limitDamping[size_t(i)] / h, r, row);
      }
    }
    // Cycle joints.
    for (size_t c = 0; c < body.cycles.size(); ++c) {
      const physics::ArticulatedCycleDesc& cy = body.cycles[c];
      auto point = [&](int l, const Vec3& local, Vec3& p, MatrixXd& A) {
        const LinkFrame& f = frames[size_t(l)];
        p = f.p + f.R * local;
        // The linear rows of J belong to the centre of mass, so the lever arm runs from there and
        // not from the link origin.
        A = J[size_t(l)].topRows<3>() - Skew(p - f.com) * J[size_t(l)].bottomRows<3>();
      };
      Vec3 pc, pp;
      MatrixXd Ac, Ap;
      const Real3& pv = cy.pivot;
      point(cy.child, Vec3(pv[0], pv[1], pv[2]), pc, Ac);
      point(cy.parent, body.cycleParentPoints[c], pp, Ap);
      // The loop is closed by a spring on the gap between the two world points. The relative
      // Jacobian makes a motion shared by both links cost nothing.
      acc.Quadratic(cy.stiffness, pc - pp, Ac - Ap);
    }
  }

  if (body.controller) {
    const physics::ArticulatedController& c = *body.controller;
    for (int l = 0; l < L; ++l) {
      const ArticulatedJoint& j = model.Joint(l);
      const physics::TrackingGains& gj = c.joint[size_t(l)];
      // Joints the drives report as force controlled get no tracking here; the link targets below
      // have the matching tests.
      if (j.Size() > 0 && (gj.stiffness > 0.0 || gj.damping > 0.0) && !body.drives.ForceControlled(j)) {
        VectorXd e;
        MatrixXd A;
        JointError(j, t.targetStates[size_t(l)], t.start[size_t(l)], u, n, e, A);
        acc.Spring(gj.stiffness, gj.saturation, e, A);
        VectorXd r(j.Size());
        MatrixXd S = MatrixXd::Zero(j.Size(), n);
        for (int k = 0; k < j.Size(); ++k) {
          // The damper compares the step's displacement with the one the target velocity asks for,
          // so it does not brake a joint that moves along with its target.
          r[k] = u[j.offset + k] - h * t.targetVelocity[size_t(j.offset + k)];
          S(k, j.offset + k) = 1.0;
        }
        acc.Quadratic(gj.damping / h, r, S);
      }
      const physics::TrackingGains& gp = c.linkPos[size_t(l)];
      if ((gp.stiffness > 0.0 || gp.damping > 0.0) && !body.drives.HasLinkPosition(l)) {
        const MatrixXd Alin = J[size_t(l)].topRows<3>();
        acc.Spring(gp.stiffness, gp.saturation, frames[size_t(l)].com - t.targetFrames[size_t(l)].com, Alin);
        acc.Quadratic(gp.damping / h,
                      frames[size_t(l)].com - t.startFrames[size_t(l)].com - h * t.targetLinear[size_t(l)], Alin);
      }
      const physics::TrackingGains& gr = c.linkRot[size_t(l)];
      if ((gr.stiffness > 0.0 || gr.damping > 0.0) && !body.drives.HasLinkRotation(l)) {
        const Vec3 e = actors::LogRotation(t.targetFrames[size_t(l)].R.transpose() * frames[size_t(l)].R);
        // This error is measured from the target frame, so it needs its own Jacobian; B from
        // rotation() belongs to the increment since the start frame.
        const MatrixXd A = RightJacobian(e).inverse() * frames[size_t(l)].R.transpose() * J[size_t(l)].bottomRows<3>();
        acc.Spring(gr.stiffness, gr.saturation, e, A);
        rotation(l, dtheta, B);
        // targetAngular is in world axes and is turned into the start axes in which dtheta is
        // expressed.
        acc.Quadratic(gr.damping / h,
                      dtheta - h * (t.startFrames[size_t(l)].R.transpose() * t.targetAngular[size_t(l)]), B);
      }
    }
  }
  if (t.drives) AddDrives(*t.drives, body, u, h, states, frames, t.startFrames, J, !all, acc);
  return acc.energy;
}

void ArticulatedBodies::Add(const Vector& u, const std::vector<RigidPose>&, Assembly& out) const {
  for (const ArticulatedTerm& t : _terms) {
    const int n = t.body->NumDofs();
    VectorXd g;
    MatrixXd H;
    out.energy += EvaluateArticulated(t, u.data() + t.offset, _h, out.WantsGradient() ? &g : nullptr,
                                      out.WantsHessian() ? &H : nullptr);
    if (out.WantsGradient()) {
      // The assembly takes gradients in pieces of at most six values: a body with 8 DoFs sends 6,
      // then 2, with the rest of the piece zero.
      for (int k = 0; k < n; k += 6) {
        solver::Vec6 part = solver::Vec6::Zero();
        const int m = std::min(6, n - k);
        part.head(m) = g.segment(k, m);
        out.AddGradientEntries(t.offset + k, part, m);
      }
    }
    if (out.WantsHessian()) {
      for (int r = 0; r < n; ++r) {
        // The whole square is written, both triangles, since any two DoFs of one body may be
        // coupled.
        for (int c = 0; c < n; ++c) out.AddEntry(t.offset + r, t.offset + c, H(r, c));
      }
    }
  }
}

}  // namespace kelvo::energies
