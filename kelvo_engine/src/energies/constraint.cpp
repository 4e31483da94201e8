/*
 * Evaluates constraint residuals and turns them into energy, derivatives and forces. Start must
 * run before the other evaluations, because the damper measures motion from the rStart it stores.
 * For a term between poses, the model's Residual gives r with world-form Jacobians,
 * ConstraintPotential gives energy and derivatives by r, and CoordinateJacobian carries them to
 * the solve's coordinates. Terms with a frame end take the same route through FrameResidual, which
 * also lists the coordinates of each end. Forces negates the gradient and stays in world form for
 * pose ends.
 */
#include "energies/constraint.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvo::energies {

using bodies::RigidPose;
using bodies::Skew;
using solver::Vec6;

Vec3 LogRotation(const Mat3d& R) {
  // The angle lies in [0, π], so the vector flips direction when a rotation passes half a turn;
  // the identity gives the zero vector.
  const Eigen::AngleAxisd aa(R);
  return aa.axis() * aa.angle();
}

Mat3d InverseRightJacobian(const Vec3& phi) {
  const double a2 = phi.squaredNorm();
  const Mat3d k = Skew(phi);
  double c;  // 1/a² - (1 + cos a)/(2 a sin a)
  // For small angles both terms of the closed form grow like 1/a² and cancel, and at zero they
  // would divide by zero. The series gives their limit, 1/12, with the next correction.
  if (a2 < 1e-8) {
    c = 1.0 / 12.0 + a2 / 720.0;
  } else {
    const double a = std::sqrt(a2);
    c = 1.0 / a2 - (1.0 + std::cos(a)) / (2.0 * a * std::sin(a));
  }
  return Mat3d::Identity() + 0.5 * k + c * k * k;
}

namespace {

// The Jacobian of a body point p = x + ρ (ρ = R r, world) in world form: [I, -[ρ]x].
Mat36 PointJacobianWorld(const Vec3& rho) {
  Mat36 j;
  j.leftCols<3>().setIdentity();
  j.rightCols<3>() = -Skew(rho);
  return j;
}

// Rotation `t` of the way from rotation `from` to rotation `to`.
Mat3d Interpolate(const Mat3d& from, const Mat3d& to, double t) {
  // The end values are returned untouched, which spares the logarithm and keeps them free of
  // rounding. Between them the turn is scaled: from the identity to 90° about z, t = 0.5 gives
  // 45°.
  if (t == 1.0) return to;
  if (t == 0.0) return from;
  return from * bodies::ExpRotation(t * LogRotation(from.transpose() * to));
}

}  // namespace

Vec3 PointPairModel::Residual(const RigidPose& a, const RigidPose& b, double blend, Mat36* jac) const {
  // The target moves in a straight line in b's axes: from 0 to 1 with blend 0.25 it lies at 0.25.
  const Vec3 target = blend == 1.0 ? rb : Vec3(oldTargetB + blend * (rb - oldTargetB));
  const Vec3 rhoA = a.R * ra;
  const Vec3 rhoB = b.R * target;
  if (jac != nullptr) {
    jac[0] = PointJacobianWorld(rhoA);
    // The residual subtracts b's point, hence the sign. When jac is given it must have room for
    // both ends.
    jac[1] = -PointJacobianWorld(rhoB);
  }
  return (a.x + rhoA) - (b.x + rhoB);
}

Vec3 PrismaticModel::Residual(const RigidPose& a, const RigidPose& b, double, Mat36* jac) const {
  const Vec3 rhoA = a.R * ra;
  const Vec3 rhoB = b.R * rb;
  const Vec3 d = (b.x + rhoB) - (a.x + rhoA);
  const Vec3 w = a.R * axis;
  const double s = w.dot(d);
  const double lo = min ? *min : -std::numeric_limits<double>::infinity();
  const double hi = max ? *max : std::numeric_limits<double>::infinity();
  // Raising the upper bound to at least lo keeps std::clamp defined when the limits cross; lo then
  // wins. With limits [0, 0.5] and s = 0.7, c is 0.5 and the residual keeps 0.2 along the axis.
  const double c = std::clamp(s, lo, std::max(lo, hi));
  // The comparison is strict, so equal limits lock the axis: the slope is then 0 and the component
  // along it stays in the Jacobian.
  const bool inside = s > lo && s < hi;
  if (jac != nullptr) {
    // r = d - w c(w·d): dr/dd = I - w wᵀ c', dr/dw = -(c I + c' w dᵀ), and w turns with a.
    const double slope = inside ? 1.0 : 0.0;
    const Mat3d dr = Mat3d::Identity() - slope * w * w.transpose();
    const Mat3d dw = -(c * Mat3d::Identity() + slope * w * d.transpose());
    jac[0].leftCols<3>() = -dr;
    // Turning a moves its anchor, which changes d by [ρa]x, and also turns the axis, which changes
    // w by -[w]x; the two terms are these two effects.
    jac[0].rightCols<3>() = dr * Skew(rhoA) - dw * Skew(w);
    jac[1].leftCols<3>() = dr;
    jac[1].rightCols<3>() = -dr * Skew(rhoB);
  }
  return d - w * c;
}

Vec3 RotationPairModel::Residual(const RigidPose& a, const RigidPose& b, double blend, Mat36* jac) const {
  const Mat3d fa = a.R * qa;
  const Mat3d fb = b.R * qb;
  const Mat3d rel = fa.transpose() * fb;
  // A limited model measures from coinciding frames and ignores both targets and blend.
  const Mat3d t = limited ? Mat3d::Identity() : Interpolate(oldTarget, target, blend);
  const Vec3 phi = LogRotation(t.transpose() * rel);
  Vec3 r = phi;
  Mat3d rows = Mat3d::Identity();  // which components depend on the rotation
  if (limited) {
    for (int i = 0; i < 3; ++i) {
      // Each component pays only for its excess: with limits [-0.2, 0.2] a value of 0.5 leaves
      // 0.3, while 0.1 leaves exactly 0 and its Jacobian row is cleared, so a free component adds
      // no stiffness or damping.
      const double c = std::clamp(phi[i], min[i], std::max(min[i], max[i]));
      r[i] = phi[i] - c;
      if (r[i] == 0.0) rows(i, i) = 0.0;
    }
  }
  if (jac != nullptr) {
    // log(E exp(Fbᵀ(δb - δa))) ≈ φ + Jr⁻¹(φ) Fbᵀ (δb - δa), δ the world rotations of the bodies.
    const Mat3d j = rows * InverseRightJacobian(phi) * fb.transpose();
    jac[0].leftCols<3>().setZero();
    jac[0].rightCols<3>() = -j;
    jac[1].leftCols<3>().setZero();
    jac[1].rightCols<3>() = j;
    // A point has no orientation, so its columns are cleared and it receives no torque.
    if (a.point) jac[0].setZero();
    if (b.point) jac[1].setZero();
  }
  return r;
}

Vec3 CoordinateModel::Residual(const RigidPose& a, const RigidPose&, double blend, Mat36* jac) const {
  const double value = a.x[0];
  double r;
  if (limited) {
    // With limits [0, 1], a value of 1.3 leaves 0.3 and a value of 0.4 leaves 0, in which case the
    // Jacobian below stays zero too.
    r = value - std::clamp(value, min, std::max(min, max));
  } else {
    r = value - (blend == 1.0 ? target : oldTarget + blend * (target - oldTarget));
  }
  if (jac != nullptr) {
    jac[0].setZero();
    jac[1].setZero();
    if (!limited || r != 0.0) jac[0](0, 0) = 1.0;
  }
  // The two unused components are constant zeros with zero rows, so the three-component potential
  // treats a scalar constraint correctly.
  return Vec3(r, 0.0, 0.0);
}

void Constraints::Start(const std::vector<RigidPose>& poses, double blend) {
  _startBlend = blend;
  EndColumns ends[2];
  for (ConstraintTerm& t : _terms) {
    // Frame ends get null coordinates, which means the stage start. Only the residual is kept
    // here; the columns written to ends are scratch.
    t.rStart = t.HasFrames() ? FrameResidual(t, nullptr, poses, ends, blend)
                             : t.model->Residual(poses[t.poses[0]], poses[t.poses[1]], blend, nullptr);
  }
}

double ConstraintPotential(const ConstraintGains& k, double h, const Vec3& r, const Vec3& rStart, Vec3& g, Mat3d& H,
                           bool fitted) {
  // Dividing by h turns the residual's change over the stage into a rate, so c times the change is
  // the damping force.
  const double c = k.damping / h;
  const Vec3 moved = r - rStart;
  double energy = 0.5 * c * moved.squaredNorm();
  g = c * moved;
  H = c * Mat3d::Identity();
  const double rho = r.norm();
  // Without saturation the Hessian is a constant multiple of the identity, the same with or
  // without `fitted`.
  if (!(k.saturation > 0.0)) {
    energy += 0.5 * k.stiffness * rho * rho;
    g += k.stiffness * r;
    H += k.stiffness * Mat3d::Identity();
    return energy;
  }
  // ψ = k s² log cosh(ρ/s), ψ' = k s tanh(ρ/s), ψ'' = k sech²(ρ/s).
  const double s = k.saturation;
  const double x = rho / s;
  // This form of log cosh avoids evaluating cosh, which would overflow for a residual much larger
  // than s.
  const double logCosh = x + std::log1p(std::exp(-2.0 * x)) - std::log(2.0);
  const double tanhX = std::tanh(x);
  energy += k.stiffness * s * s * logCosh;
  // tanh(x)/x tends to 1, so the secant tends to k; the branch avoids 0/0 at a vanishing residual.
  const double secant = x < 1e-8 ? k.stiffness : k.stiffness * s * tanhX / rho;  // ψ'/ρ
  g += secant * r;
  // A zero residual has no direction n, and there the curvature and the secant agree, so the
  // isotropic form is exact.
  if (fitted || rho == 0.0) {
    H += secant * Mat3d::Identity();
  } else {
    const Vec3 n = r / rho;
    const double curvature = k.stiffness * (1.0 - tanhX * tanhX);
    // Stiffness along r is the curvature and across it the secant. At ρ = s these are about 0.42 k
    // and 0.76 k, so the fitted form is the stiffer one along r.
    H += curvature * n * n.transpose() + secant * (Mat3d::Identity() - n * n.transpose());
  }
  return energy;
}

bool Constraints::HasExactSaturation() const {
  return !_fitted && std::any_of(_terms.begin(), _terms.end(),
                                 [](const ConstraintTerm& t) { return t.model->gains.saturation > 0.0; });
}

namespace {

// The Jacobian with respect to the pose's coordinates: world rotations are R Jr dθ.
Mat36 CoordinateJacobian(const RigidPose& p, const Mat36& world) {
  // A point has no rotation coordinates and its translations are world ones already, so nothing
  // needs converting.
  if (p.point) return world;
  Mat36 j;
  j.leftCols<3>() = world.leftCols<3>();
  j.rightCols<3>() = world.rightCols<3>() * (p.R * p.Jr);
  return j;
}

}  // namespace

Vec3 Constraints::FrameResidual(const ConstraintTerm& t, const double* u, const std::vector<RigidPose>& poses,
                                EndColumns ends[2], double blend) const {
  RigidPose p[2];
  FrameEnd::Map maps[2];
  for (int k = 0; k < 2; ++k) {
    if (t.frames[k] != nullptr) {
      t.frames[k]->Evaluate(u, p[k], maps[k]);
    } else {
      p[k] = poses[size_t(t.poses[k])];
    }
  }
  Mat36 jw[2];
  const Vec3 r = t.model->Residual(p[0], p[1], blend, jw);
  for (int k = 0; k < 2; ++k) {
    EndColumns& e = ends[k];
    e.world = jw[k];
    if (t.frames[k] != nullptr) {
      // The map takes the frame's coordinates to world translation and rotation, so the product is
      // the residual's Jacobian by those coordinates.
      e.jac = jw[k] * maps[k];
      e.dofs = t.frames[k]->dofs;
      continue;
    }
    const int n = p[k].point ? 3 : 6;
    e.jac = CoordinateJacobian(p[k], jw[k]).leftCols(n);
    e.dofs.assign(size_t(n), -1);
    // An end that is not part of the solve has a negative offset and keeps -1 for its coordinates,
    // yet its columns are still filled.
    for (int i = 0; i < n && p[k].offset >= 0; ++i) e.dofs[size_t(i)] = p[k].offset + i;
  }
  return r;
}

void Constraints::AddFrameTerm(const ConstraintTerm& t, const Vector& u, const std::vector<RigidPose>& poses,
                               Assembly& out) const {
  EndColumns ends[2];
  const Vec3 r = FrameResidual(t, u.data(), poses, ends, 1.0);
  Vec3 g;
  Mat3d H;
  // The secant is used if either the energy or the assembly asks for it.
  out.energy += Evaluate(t, r, g, H, _fitted || out.FitsSaturation());
  for (int k = 0; k < 2; ++k) {
    const Eigen::VectorXd gk = ends[k].jac.transpose() * g;
    // Entries go out one by one because a frame's coordinates come from a list and need not be
    // consecutive.
    for (size_t i = 0; i < ends[k].dofs.size() && out.WantsGradient(); ++i) {
      solver::Vec6 entry = solver::Vec6::Zero();
      entry[0] = gk[Eigen::Index(i)];
      out.AddGradientEntries(ends[k].dofs[i], entry, 1);
    }
    if (!out.WantsHessian()) continue;
    const Eigen::MatrixXd jh = ends[k].jac.transpose() * H;
    // All four blocks are needed: the off-diagonal ones couple the two ends, and ends that share
    // coordinates contribute to the same entries.
    for (int l = 0; l < 2; ++l) {
      const Eigen::MatrixXd block = jh * ends[l].jac;
      for (size_t i = 0; i < ends[k].dofs.size(); ++i) {
        for (size_t j = 0; j < ends[l].dofs.size(); ++j) {
          out.AddEntry(ends[k].dofs[i], ends[l].dofs[j], block(Eigen::Index(i), Eigen::Index(j)));
        }
      }
    }
  }
}

void Constraints::Add(const Vector& u, const std::vector<RigidPose>& poses, Assembly& out) const {
  for (const ConstraintTerm& t : _terms) {
    if (t.HasFrames()) {
      AddFrameTerm(t, u, poses, out);
      continue;
    }
    const RigidPose* p[2] = {&poses[t.poses[0]], &poses[t.poses[1]]};
    Mat36 jw[2];
    const Vec3 r = t.model->Residual(*p[0], *p[1], 1.0, jw);
    Vec3 g;
    Mat3d H;
    out.energy += Evaluate(t, r, g, H, _fitted || out.FitsSaturation());
    Mat36 jc[2];
    for (int k = 0; k < 2; ++k) jc[k] = CoordinateJacobian(*p[k], jw[k]);
    if (out.WantsGradient()) {
      for (int k = 0; k < 2; ++k) {
        // An end outside the solve takes no gradient or Hessian entries, but it has still shaped
        // r, so the other end feels it.
        if (p[k]->offset >= 0) bodies::AddPoseGradient(out, *p[k], jc[k].transpose() * g);
      }
    }
    if (out.WantsHessian()) {
      for (int k = 0; k < 2; ++k) {
        if (p[k]->offset < 0) continue;
        const Eigen::Matrix<double, 6, 3> jh = jc[k].transpose() * H;
        for (int l = 0; l < 2; ++l) {
          if (p[l]->offset >= 0) bodies::AddPoseBlock(out, *p[k], *p[l], jh * jc[l]);
        }
      }
    }
  }
}

void Constraints::Forces(size_t term, const std::vector<RigidPose>& poses, Vec6 out[2]) const {
  // This overload indexes poses for both ends, so it must not be called for a term with a frame
  // end, whose pose index may be -1.
  const ConstraintTerm& t = _terms[term];
  Mat36 jw[2];
  const Vec3 r = t.model->Residual(poses[t.poses[0]], poses[t.poses[1]], 1.0, jw);
  Vec3 g;
  Mat3d H;
  Evaluate(t, r, g, H, _fitted);
  // The world-form Jacobian is used directly, without CoordinateJacobian, so the result is world
  // force then torque, not forces on the rotation coordinates.
  for (int k = 0; k < 2; ++k) out[k] = -(jw[k].transpose() * g);
}

void Constraints::Forces(size_t term, const Vector& u, const std::vector<RigidPose>& poses,
                         double out[2][kEndForceValues]) const {
  const ConstraintTerm& t = _terms[term];
  // Clearing first leaves zeros in the values an end does not fill: a pose end writes 6 of them.
  for (int k = 0; k < 2; ++k) std::fill(out[k], out[k] + kEndForceValues, 0.0);
  if (!t.HasFrames()) {
    Vec6 f[2];
    Forces(term, poses, f);
    for (int k = 0; k < 2; ++k) std::copy(f[k].data(), f[k].data() + 6, out[k]);
    return;
  }
  EndColumns ends[2];
  const Vec3 r = FrameResidual(t, u.data(), poses, ends, 1.0);
  Vec3 g;
  Mat3d H;
  Evaluate(t, r, g, H, _fitted);
  for (int k = 0; k < 2; ++k) {
    // A pose end takes world force and torque, as in a term without frames.
    const Eigen::VectorXd f = t.frames[k] != nullptr ? Eigen::VectorXd(-(ends[k].jac.transpose() * g))
                                                     : Eigen::VectorXd(-(ends[k].world.transpose() * g));
    for (Eigen::Index i = 0; i < f.size() && i < kEndForceValues; ++i) out[k][i] = f[i];
  }
}

void Constraints::AddPairForces(const Vector&, const std::vector<RigidPose>& poses, std::vector<Vec3>& forces,
                                std::vector<Vec3>&) const {
  for (size_t i = 0; i < _terms.size(); ++i) {
    const ConstraintTerm& t = _terms[i];
    // Only terms between two movable pose ends count here; one tied to the world or to a frame end
    // is left out.
    if (t.HasFrames() || poses[t.poses[0]].offset < 0 || poses[t.poses[1]].offset < 0) continue;
    Vec6 f[2];
    Forces(i, poses, f);
    // Only the force half is added, at the end's pose index; torques are not passed on.
    for (int k = 0; k < 2; ++k) forces[t.poses[k]] += f[k].head<3>();
  }
}

}  // namespace kelvo::energies
