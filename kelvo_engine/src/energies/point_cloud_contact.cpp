#include "energies/point_cloud_contact.h"

#include <algorithm>
#include <cmath>

#include "energies/contact_laws.h"

namespace kelvo::energies {

using solver::Mat3d;
using solver::Vec3;

double PointCloudNormalForce(const PointCloudContactTerm& t, double gap) {
  return t.stiffness * PolyReLU(t.threshold - gap, t.smoothing).force;
}

PointCloudContactValue EvaluatePointCloudContact(const PointCloudContactTerm& t, const Vec3& q, const Vec3& q0,
                                                 double h, CoulombFrictionModel model, bool fittedFriction) {
  PointCloudContactValue v;
  const Vec3& n = t.normal;
  const PenaltyValue p = PolyReLU(t.threshold - PointCloudGap(t, q), t.smoothing);
  v.energy = t.stiffness * p.energy;
  v.gradient = -t.stiffness * p.force * n;
  v.hessian = t.stiffness * p.stiffness * n * n.transpose();
  if (!(t.lambda > 0.0) || !(h > 0.0)) return v;
  const Vec3 moved = q - q0;
  const double vn = n.dot(moved);
  const Vec3 slip = moved - vn * n;
  const double y = slip.norm();
  // By the slip: an isotropic part in the tangent plane and one along the slip; by the normal move: the
  // damping.
  double isotropic = 0.0, alongSlip = 0.0, damping = 0.0;
  Vec3 gs = Vec3::Zero();
  if (t.friction > 0.0) {
    const double eps = std::max(t.falloff * h, 1e-12 * h);
    const FrictionValue f = Coulomb(y, eps, model);
    const double scale = t.friction * t.lambda;
    v.energy += scale * f.energy;
    gs += scale * f.forceOverSlip * slip;
    isotropic += scale * f.forceOverSlip;
    if (!fittedFriction && y > 0.0) alongSlip += scale * (f.slope - f.forceOverSlip);
  }
  if (t.viscousFriction > 0.0) {
    const double c = t.viscousFriction * t.lambda / h;
    v.energy += 0.5 * c * y * y;
    gs += c * slip;
    isotropic += c;
  }
  if (t.normalDamping > 0.0) {
    damping = t.normalDamping * t.lambda / h;
    v.energy += 0.5 * damping * vn * vn;
  }
  v.gradient += gs + damping * vn * n;
  // P (isotropic I + alongSlip ŝŝᵀ) P + damping n nᵀ (the slip lies in the plane).
  const Mat3d plane = Mat3d::Identity() - n * n.transpose();
  v.hessian += isotropic * plane + damping * n * n.transpose();
  if (alongSlip != 0.0) v.hessian += (alongSlip / (y * y)) * slip * slip.transpose();
  return v;
}

Vec3 PointCloudContacts::RelativePoint(const PointCloudContactTerm& t, const std::vector<RigidPose>& poses) {
  Vec3 q = Vec3::Zero();
  for (int i = 0; i < t.count; ++i) q += t.weights[i] * poses[size_t(t.poses[i])].x;
  return q;
}

Vec3 PointCloudContacts::StartRelativePoint(const PointCloudContactTerm& t, const std::vector<RigidPose>& poses) {
  Vec3 q = Vec3::Zero();
  for (int i = 0; i < t.count; ++i) q += t.weights[i] * poses[size_t(t.poses[i])].x0;
  return q;
}

void PointCloudContacts::Add(const Vector&, const std::vector<RigidPose>& poses, Assembly& out) const {
  const bool fitted = _fitted || (out.Want() & Assembly::kFittedSaturation);
  for (const PointCloudContactTerm& t : _terms) {
    const PointCloudContactValue v =
        EvaluatePointCloudContact(t, RelativePoint(t, poses), StartRelativePoint(t, poses), _h, _model, fitted);
    if (v.energy == 0.0 && v.gradient.isZero(0.0) && v.hessian.isZero(0.0)) continue;
    out.energy += v.energy;
    // The points are nodes (3 coordinates each): q's Jacobian by node i is weights[i] I.
    for (int i = 0; i < t.count; ++i) {
      const RigidPose& pi = poses[size_t(t.poses[i])];
      if (out.WantsGradient()) {
        solver::Vec6 g = solver::Vec6::Zero();
        g.head<3>() = t.weights[i] * v.gradient;
        bodies::AddPoseGradient(out, pi, g);
      }
      if (!out.WantsHessian()) continue;
      for (int j = 0; j < t.count; ++j) {
        solver::Mat6 block = solver::Mat6::Zero();
        block.topLeftCorner<3, 3>() = (t.weights[i] * t.weights[j]) * v.hessian;
        bodies::AddPoseBlock(out, pi, poses[size_t(t.poses[j])], block);
      }
    }
  }
}

bool PointCloudContacts::Lag(const std::vector<RigidPose>& poses) {
  if (!_implicit) return false;
  bool changed = false;
  for (PointCloudContactTerm& t : _terms) {
    const double lambda = PointCloudNormalForce(t, PointCloudGap(t, RelativePoint(t, poses)));
    changed = changed || lambda != t.lambda;
    t.lambda = lambda;
  }
  return changed;
}

double PointCloudContacts::MaxStepFraction(const std::vector<RigidPose>& from, const std::vector<RigidPose>& to) const {
  double fraction = 1.0;
  for (const PointCloudContactTerm& t : _terms) {
    const double start = PointCloudGap(t, RelativePoint(t, from));
    const double end = PointCloudGap(t, RelativePoint(t, to));
    const double slack = std::max(0.1 * t.smoothing, 1e-4);
    const double limit = std::min(start, t.threshold - 2.0 * t.smoothing) - slack;
    if (end < limit && start > end) fraction = std::min(fraction, std::max(0.0, (start - limit) / (start - end)));
  }
  return fraction;
}

void PointCloudContacts::Report(const std::vector<RigidPose>& poses,
                                const std::function<void(const PointCloudContactTerm&, const ContactPair&,
                                                         const Vec3&)>& sink) const {
  for (const PointCloudContactTerm& t : _terms) {
    const Vec3 q = RelativePoint(t, poses);
    const PointCloudContactValue v = EvaluatePointCloudContact(t, q, StartRelativePoint(t, poses), _h, _model, _fitted);
    if (v.gradient.isZero(0.0)) continue;
    Vec3 point = Vec3::Zero();
    for (int i = 0; i < t.sampleCount; ++i) point += t.weights[i] * poses[size_t(t.poses[i])].x;
    // The element's nodes, or its one point (q_e = point - q).
    Vec3 nodes[3] = {Vec3(point - q), Vec3::Zero(), Vec3::Zero()};
    const int count = t.colliderPoint ? 1 : std::min(t.count - t.sampleCount, 3);
    for (int j = 0; j < count && !t.colliderPoint; ++j) nodes[j] = poses[size_t(t.poses[t.sampleCount + j])].x;
    // The sample's element: the nodes it blends (one node: its sphere).
    Vec3 own[3];
    int ownCount = 0;
    for (int i = 0; i < t.sampleCount && ownCount < 3; ++i) {
      if (t.weights[i] != 0.0) own[ownCount++] = poses[size_t(t.poses[i])].x;
    }
    if (ownCount <= 1) {
      own[0] = point;
      ownCount = 1;
    }
    sink(t, ClosestContactPair(point, own, ownCount, t.sampleRadius, nodes, count, t.radius - t.sampleRadius, t.normal),
         Vec3(-v.gradient));
  }
}

}  // namespace kelvo::energies
