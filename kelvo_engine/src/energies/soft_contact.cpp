#include "energies/soft_contact.h"

#include <algorithm>

namespace kelvo::energies {

using solver::Vec3;

namespace {

// The penalty of the rigid contacts (contact.cpp) per unit stiffness, for a penetration x past the
// threshold and smoothing half distance s: cubic up to 2 s, then quadratic (C2 at 2 s).
struct Penalty {
  double energy = 0.0, force = 0.0, stiffness = 0.0;
};
Penalty SmoothPenalty(double x, double s) {
  Penalty v;
  if (!(x > 0.0)) return v;
  if (s <= 0.0) return {0.5 * x * x, x, 1.0};
  if (x < 2.0 * s) return {x * x * x / (12.0 * s), x * x / (4.0 * s), x / (2.0 * s)};
  return {2.0 * s * s / 3.0 + 0.5 * (x - s) * (x - s) - 0.5 * s * s, x - s, 1.0};
}

}  // namespace

Vec3 ClosestTrianglePoint(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) {
  // Voronoi regions of the vertices, then of the edges, then the face (Ericson, Real-Time
  // Collision Detection, 5.1.5).
  const Vec3 ab = b - a, ac = c - a, ap = p - a;
  const double d1 = ab.dot(ap), d2 = ac.dot(ap);
  if (d1 <= 0.0 && d2 <= 0.0) return Vec3(1.0, 0.0, 0.0);
  const Vec3 bp = p - b;
  const double d3 = ab.dot(bp), d4 = ac.dot(bp);
  if (d3 >= 0.0 && d4 <= d3) return Vec3(0.0, 1.0, 0.0);
  const double vc = d1 * d4 - d3 * d2;
  if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) {
    const double v = d1 / (d1 - d3);
    return Vec3(1.0 - v, v, 0.0);
  }
  const Vec3 cp = p - c;
  const double d5 = ab.dot(cp), d6 = ac.dot(cp);
  if (d6 >= 0.0 && d5 <= d6) return Vec3(0.0, 0.0, 1.0);
  const double vb = d5 * d2 - d1 * d6;
  if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) {
    const double w = d2 / (d2 - d6);
    return Vec3(1.0 - w, 0.0, w);
  }
  const double va = d3 * d6 - d5 * d4;
  if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0) {
    const double w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
    return Vec3(0.0, 1.0 - w, w);
  }
  const double denominator = va + vb + vc;
  if (!(denominator > 0.0)) return Vec3(1.0, 0.0, 0.0);  // a degenerate triangle: its first corner
  const double v = vb / denominator, w = vc / denominator;
  return Vec3(1.0 - v - w, v, w);
}

double SoftSurfaceNormalForce(const SoftSurfaceContactTerm& t, double gap) {
  return t.stiffness * SmoothPenalty(t.threshold - gap, t.smoothing).force;
}

void SoftSurfaceContacts::Add(const Vector&, const std::vector<RigidPose>& poses, Assembly& out) const {
  using actors::Mat36;
  for (const SoftSurfaceContactTerm& t : _terms) {
    const RigidPose* p[4] = {&poses[t.node], &poses[t.triangle[0]], &poses[t.triangle[1]], &poses[t.triangle[2]]};
    const double sign[4] = {1.0, -t.weights[0], -t.weights[1], -t.weights[2]};
    const Vec3 offsets[4] = {t.offset, Vec3::Zero(), Vec3::Zero(), Vec3::Zero()};
    // The gap, the slip since the start of the step, and d(point)/du of each pose, weighted.
    double gap = -t.radius;
    Vec3 slip = Vec3::Zero();
    Mat36 J[4];
    for (int i = 0; i < 4; ++i) {
      gap += sign[i] * t.normal.dot(p[i]->Point(offsets[i]));
      slip += sign[i] * (p[i]->Point(offsets[i]) - p[i]->StartPoint(offsets[i]));
      J[i] = sign[i] * p[i]->PointJacobian(offsets[i]);
    }
    slip -= t.normal * t.normal.dot(slip);
    // Each term: its energy, its gradient with respect to the points' weighted sum (a 3-vector) and
    // the Hessian of that (3x3), pushed through the Jacobians.
    auto add = [&](double energy, const Vec3& g, const solver::Mat3d& H) {
      out.energy += energy;
      if (out.WantsGradient()) {
        for (int i = 0; i < 4; ++i) actors::AddPoseGradient(out, *p[i], J[i].transpose() * g);
      }
      if (out.WantsHessian()) {
        for (int i = 0; i < 4; ++i) {
          const Eigen::Matrix<double, 6, 3> JiH = J[i].transpose() * H;
          for (int j = 0; j < 4; ++j) actors::AddPoseBlock(out, *p[i], *p[j], JiH * J[j]);
        }
      }
    };
    // Friction: Huber potential of the slip, scaled by the start's normal force.
    const double slipLength = slip.norm(), width = std::max(t.slipWidth, 1e-12);
    const double muLambda = t.friction * t.normalForce;
    if (muLambda > 0.0) {
      const double scale = muLambda / std::max(slipLength, width);  // force per unit slip
      add(muLambda * (slipLength < width ? 0.5 * slipLength * slipLength / width : slipLength - 0.5 * width),
          scale * slip, scale * (solver::Mat3d::Identity() - t.normal * t.normal.transpose()));
    }
    const Penalty v = SmoothPenalty(t.threshold - gap, t.smoothing);
    if (v.stiffness == 0.0) continue;
    add(t.stiffness * v.energy, -t.stiffness * v.force * t.normal, t.stiffness * v.stiffness * t.normal * t.normal.transpose());
  }
}

}  // namespace kelvo::energies
