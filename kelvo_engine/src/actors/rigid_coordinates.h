// Generalized coordinates of a rigid body over one step: a translation of the centre of mass and
// a rotation increment dθ in body axes, R' = R exp(dθ). Evaluated poses carry the derivatives
// the energies need (point Jacobians).
#pragma once

#include <cmath>

#include "kelvo_core/math/value_types.h"
#include "solver/assembly.h"

namespace kelvo::actors {

using solver::Mat3d;
using solver::Mat6;
using solver::Vec3;
using solver::Vec6;
using Mat36 = Eigen::Matrix<double, 3, 6>;

inline Vec3 ToVec3(const Real3& v) { return Vec3(v[0], v[1], v[2]); }

inline Mat3d Skew(const Vec3& a) {
  Mat3d m;
  m << 0.0, -a.z(), a.y(), a.z(), 0.0, -a.x(), -a.y(), a.x(), 0.0;
  return m;
}

// exp of the rotation vector `v` as a matrix.
inline Mat3d ExpRotation(const Vec3& v) {
  const double a2 = v.squaredNorm();
  const Mat3d k = Skew(v);
  double s, c;  // sin(a)/a, (1-cos(a))/a^2
  if (a2 < 1e-8) {
    s = 1.0 - a2 / 6.0;
    c = 0.5 - a2 / 24.0;
  } else {
    const double a = std::sqrt(a2);
    s = std::sin(a) / a;
    c = (1.0 - std::cos(a)) / a2;
  }
  return Mat3d::Identity() + s * k + c * k * k;
}

// The coefficients of the right Jacobian at an angle a (a2 = a²): b = (1 - cos a)/a², c = (a - sin a)/a³.
inline void RightJacobianCoefficients(double a2, double& b, double& c) {
  if (a2 < 1e-8) {
    b = 0.5 - a2 / 24.0;
    c = 1.0 / 6.0 - a2 / 120.0;
  } else {
    const double a = std::sqrt(a2);
    b = (1.0 - std::cos(a)) / a2;
    c = (a - std::sin(a)) / (a2 * a);
  }
}

// Right Jacobian of the exponential: R exp(v + d) ≈ R exp(v) exp(Jr(v) d).
inline Mat3d RightJacobian(const Vec3& v) {
  const Mat3d k = Skew(v);
  double b, c;
  RightJacobianCoefficients(v.squaredNorm(), b, c);
  return Mat3d::Identity() - b * k + c * k * k;
}

// Where a body is at the start of the step and at the current iterate.
struct RigidPose {
  int offset = -1;  // first of the body's 6 DoFs; -1 for a fixed body
  bool point = false;  // a point with 3 DoFs (a soft node): translation only, R stays R0
  Vec3 x0 = Vec3::Zero();
  Mat3d R0 = Mat3d::Identity();
  Vec3 x = Vec3::Zero();
  Mat3d R = Mat3d::Identity();
  Mat3d Jr = Mat3d::Identity();

  // Sets the iterate from the body's 6 coordinates (translation, body-axis rotation increment).
  void Evaluate(const double* u) {
    const Vec3 dx(u[0], u[1], u[2]);
    if (point) {
      x = x0 + dx;
      return;
    }
    const Vec3 dtheta(u[3], u[4], u[5]);
    x = x0 + dx;
    R = R0 * ExpRotation(dtheta);
    Jr = RightJacobian(dtheta);
  }
  void SetFixed() {
    x = x0;
    R = R0;
    Jr = Mat3d::Identity();
  }

  // World position of the body point with body-axis offset r from the centre of mass.
  Vec3 Point(const Vec3& r) const { return x + R * r; }
  Vec3 StartPoint(const Vec3& r) const { return x0 + R0 * r; }
  // d Point / d u (3x6): [I, -R [r]x Jr].
  Mat36 PointJacobian(const Vec3& r) const {
    Mat36 g;
    g.leftCols<3>().setIdentity();
    g.rightCols<3>() = -R * Skew(r) * Jr;
    return g;
  }
};

// Adds an energy that depends on the difference of two body points, pa - pb, given its gradient
// g and Hessian H with respect to that difference (Gauss-Newton: the curvature of the body
// motions is left out, which keeps the blocks positive semi-definite).
// Point poses (3 DoFs) take the translation rows of the 6-DoF terms.
inline void AddPoseGradient(solver::Assembly& out, const RigidPose& p, const Vec6& g) {
  if (p.point) {
    out.AddGradientEntries(p.offset, g, 3);
  } else {
    out.AddGradient(p.offset, g);
  }
}
inline void AddPoseBlock(solver::Assembly& out, const RigidPose& a, const RigidPose& b, const Mat6& block) {
  if (!a.point && !b.point) {
    out.AddBlock(a.offset, b.offset, block);
  } else {
    out.AddEntries(a.offset, b.offset, block, a.point ? 3 : 6, b.point ? 3 : 6);
  }
}

inline void AddPointPairTerm(solver::Assembly& out, const RigidPose& a, const Vec3& ra, const RigidPose& b,
                             const Vec3& rb, const Vec3& g, const Mat3d& H) {
  // A fixed pose (negative offset) has no coordinates: its Jacobian is not needed.
  const bool movableA = a.offset >= 0, movableB = b.offset >= 0;
  const Mat36 ga = movableA ? a.PointJacobian(ra) : Mat36::Zero();
  const Mat36 gb = movableB ? b.PointJacobian(rb) : Mat36::Zero();
  if (out.WantsGradient()) {
    if (movableA) AddPoseGradient(out, a, ga.transpose() * g);
    if (movableB) AddPoseGradient(out, b, -(gb.transpose() * g));
  }
  if (out.WantsHessian()) {
    const Eigen::Matrix<double, 6, 3> gaH = ga.transpose() * H;
    const Eigen::Matrix<double, 6, 3> gbH = gb.transpose() * H;
    if (movableA) AddPoseBlock(out, a, a, gaH * ga);
    if (movableB) AddPoseBlock(out, b, b, gbH * gb);
    if (movableA && movableB) {
      const Mat6 cross = -(gaH * gb);
      AddPoseBlock(out, a, b, cross);
      AddPoseBlock(out, b, a, cross.transpose());
    }
  }
}

}  // namespace kelvo::actors
