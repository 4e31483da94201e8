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

namespace {

// One term at the current poses: its points' poses, signs (the sample +1, the surface nodes minus
// their weights) and offsets, the gap and the tangential slip since the start of the step.
struct TermAt {
  int n = 0;  // 1 + the term's surface nodes
  const RigidPose* p[5] = {};
  double sign[5] = {};
  Vec3 offset[5];
  double gap = 0.0;
  Vec3 slip = Vec3::Zero();
};
TermAt Measure(const SoftSurfaceContactTerm& t, const std::vector<RigidPose>& poses) {
  TermAt m;
  m.n = 1 + t.count;
  m.p[0] = &poses[t.node];
  m.sign[0] = 1.0;
  m.offset[0] = t.offset;
  for (int k = 0; k < t.count; ++k) {
    m.p[k + 1] = &poses[t.surface[k]];
    m.sign[k + 1] = -t.weights[k];
    m.offset[k + 1] = Vec3::Zero();
  }
  m.gap = -t.radius;
  for (int i = 0; i < m.n; ++i) {
    m.gap += m.sign[i] * t.normal.dot(m.p[i]->Point(m.offset[i]));
    m.slip += m.sign[i] * (m.p[i]->Point(m.offset[i]) - m.p[i]->StartPoint(m.offset[i]));
  }
  m.slip -= t.normal * t.normal.dot(m.slip);
  return m;
}

// The term's two parts as energies of the weighted point sum: the friction and the penalty, each
// with its gradient and Hessian (a part that does not act is skipped).
template <typename Sink>
void TermParts(const SoftSurfaceContactTerm& t, const TermAt& m, Sink&& sink) {
  const double slipLength = m.slip.norm(), width = std::max(t.slipWidth, 1e-12);
  const double muLambda = t.friction * t.normalForce;
  if (muLambda > 0.0) {
    const double scale = muLambda / std::max(slipLength, width);  // force per unit slip
    sink(muLambda * (slipLength < width ? 0.5 * slipLength * slipLength / width : slipLength - 0.5 * width),
         Vec3(scale * m.slip), solver::Mat3d(scale * (solver::Mat3d::Identity() - t.normal * t.normal.transpose())));
  }
  const Penalty v = SmoothPenalty(t.threshold - m.gap, t.smoothing);
  if (v.stiffness == 0.0) return;
  sink(t.stiffness * v.energy, Vec3(-t.stiffness * v.force * t.normal),
       solver::Mat3d(t.stiffness * v.stiffness * t.normal * t.normal.transpose()));
}

}  // namespace

void SoftSurfaceContacts::Add(const Vector&, const std::vector<RigidPose>& poses, Assembly& out) const {
  using bodies::Mat36;
  for (const SoftSurfaceContactTerm& t : _terms) {
    const TermAt m = Measure(t, poses);
    Mat36 J[5];
    for (int i = 0; i < m.n; ++i) J[i] = m.sign[i] * m.p[i]->PointJacobian(m.offset[i]);
    // Each part: its energy, its gradient with respect to the points' weighted sum (a 3-vector) and
    // the Hessian of that (3x3), pushed through the Jacobians.
    TermParts(t, m, [&](double energy, const Vec3& g, const solver::Mat3d& H) {
      out.energy += energy;
      if (out.WantsGradient()) {
        for (int i = 0; i < m.n; ++i) bodies::AddPoseGradient(out, *m.p[i], J[i].transpose() * g);
      }
      if (out.WantsHessian()) {
        for (int i = 0; i < m.n; ++i) {
          const Eigen::Matrix<double, 6, 3> JiH = J[i].transpose() * H;
          for (int j = 0; j < m.n; ++j) bodies::AddPoseBlock(out, *m.p[i], *m.p[j], JiH * J[j]);
        }
      }
    });
  }
}

void SoftSurfaceContacts::Report(const std::vector<RigidPose>& poses,
                                 const std::function<void(const SoftSurfaceContactTerm&, const Vec3&, double,
                                                          const Vec3&)>& sink) const {
  for (const SoftSurfaceContactTerm& t : _terms) {
    const TermAt m = Measure(t, poses);
    Vec3 gradient = Vec3::Zero();
    bool acts = false;
    TermParts(t, m, [&](double, const Vec3& g, const solver::Mat3d&) {
      gradient += g;
      acts = true;
    });
    if (acts) sink(t, m.p[0]->Point(m.offset[0]), m.gap, -gradient);
  }
}

}  // namespace kelvo::energies
