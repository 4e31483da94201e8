#include "energies/soft_contact.h"

#include <algorithm>

namespace kelvo::energies {

using solver::Vec3;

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

namespace {

// A term's points at some poses: the sample (at `sampleOffset` of its pose) and the surface nodes,
// with their signs in the relative point x_sample - sum_i w_i x_i.
struct TermPoints {
  int n = 0;  // 1 + the term's surface nodes
  const RigidPose* p[5] = {};
  double sign[5] = {};
};
TermPoints PointsOf(const SoftSurfaceContactTerm& t, const std::vector<RigidPose>& poses) {
  TermPoints m;
  m.n = 1 + t.count;
  m.p[0] = &poses[t.node];
  m.sign[0] = 1.0;
  for (int k = 0; k < t.count; ++k) {
    m.p[k + 1] = &poses[t.surface[k]];
    m.sign[k + 1] = -t.weights[k];
  }
  return m;
}

// The surface point under the sample: now, or at the start.
Vec3 SurfacePoint(const SoftSurfaceContactTerm& t, const TermPoints& m, bool start) {
  Vec3 q = Vec3::Zero();
  for (int i = 1; i < m.n; ++i) q -= m.sign[i] * (start ? m.p[i]->StartPoint(Vec3::Zero()) : m.p[i]->x);
  return q;
}

// The gap along the surface's normal at the poses (or at their start).
double GapOf(const SoftSurfaceContactTerm& t, const TermPoints& m, bool start) {
  const Vec3 p = start ? m.p[0]->StartPoint(t.offset) : m.p[0]->Point(t.offset);
  return t.normal.dot(p - SurfacePoint(t, m, start)) - t.radius;
}

}  // namespace

void SoftSurfaceContacts::Start(const std::vector<RigidPose>& poses) {
  for (SoftSurfaceContactTerm& t : _terms) {
    const TermPoints m = PointsOf(t, poses);
    const RigidPose& a = *m.p[0];
    // The face normal's alignment with the surface's, at the start.
    const Vec3 face = a.R0 * t.sampleNormal;
    const double alignment = face.dot(t.normal);
    t.active = AlignmentAllows(t, t.hasNormal, alignment);
    t.lambda = NormalForce(t, t.active, GapOf(t, m, true));
    t.fade = FrictionFade(t, t.hasNormal, alignment);
    t.frictionNormal = FrictionPlaneNormal(t, t.hasNormal, face, t.normal);
    // (a sphere's friction acts at its surface point under the contact, which rolls with it)
    t.frictionOffset = t.offset;
    if (t.radius > 0.0 && !a.point) t.frictionOffset -= t.radius * (a.R0.transpose() * t.frictionNormal);
  }
}

bool SoftSurfaceContacts::Lag(const std::vector<RigidPose>& poses) {
  if (!_implicit || _terms.empty()) return false;
  for (SoftSurfaceContactTerm& t : _terms) t.lambda = NormalForce(t, t.active, GapOf(t, PointsOf(t, poses), false));
  return true;
}

namespace {

// The term's parts at the poses, each an energy of the relative point with its gradient g and
// Hessian H there: sink(sampleOffset, energy, g, H) for the penalty (at the sample) and the
// dissipation (at the friction point) that act. `want`: the Assembly::Want bits.
template <typename Sink>
void VisitParts(const SoftSurfaceContactTerm& t, const TermPoints& m, double h, CoulombFrictionModel model,
                bool fitted, int want, Sink&& sink) {
  const bool hessian = want & Assembly::kHessian;
  if (t.active) {
    const NormalPart normal = NormalPenalty(t, GapOf(t, m, false), t.normal, hessian);
    if (normal.acts) sink(t.offset, normal.energy, normal.g, normal.H);
  }
  if (!(t.lambda > 0.0)) return;
  // The relative displacement over the step of the friction point and the surface point that
  // started under it.
  const RigidPose& a = *m.p[0];
  const Vec3 moved = a.Point(t.frictionOffset) - a.StartPoint(t.frictionOffset) - SurfacePoint(t, m, false) +
                     SurfacePoint(t, m, true);
  const DissipationPart d = Dissipation(t, t.lambda, t.fade, t.frictionNormal, moved, h, model,
                                        fitted || (want & Assembly::kFittedSaturation), hessian);
  if (d.acts) sink(t.frictionOffset, d.energy, d.g, d.H);
}

}  // namespace

void SoftSurfaceContacts::Add(const Vector&, const std::vector<RigidPose>& poses, Assembly& out) const {
  using bodies::Mat36;
  const int want = out.Want();
  for (const SoftSurfaceContactTerm& t : _terms) {
    const TermPoints m = PointsOf(t, poses);
    // Each part: its energy, its gradient with respect to the relative point (a 3-vector) and the
    // Hessian of that (3x3), pushed through the points' Jacobians.
    VisitParts(t, m, _h, _model, _fitted, want, [&](const Vec3& offset, double energy, const Vec3& g,
                                                    const solver::Mat3d& H) {
      out.energy += energy;
      Mat36 J[5];
      for (int i = 0; i < m.n; ++i) J[i] = m.sign[i] * m.p[i]->PointJacobian(i == 0 ? offset : Vec3::Zero());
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
    const TermPoints m = PointsOf(t, poses);
    Vec3 gradient = Vec3::Zero();
    bool acts = false;
    VisitParts(t, m, _h, _model, _fitted, Assembly::kGradient,
               [&](const Vec3&, double, const Vec3& g, const solver::Mat3d&) {
                 gradient += g;
                 acts = true;
               });
    if (acts) sink(t, m.p[0]->Point(t.offset), GapOf(t, m, false), -gradient);
  }
}

}  // namespace kelvo::energies
