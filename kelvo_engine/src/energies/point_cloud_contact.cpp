/*
 * Evaluates penalty contact with friction and normal damping between cloud samples and colliders,
 * each term working on one relative point q, a weighted sum of node positions. The gap at q gives
 * the penalty; the move from q0, the same sum at the start of the step, gives the dissipation,
 * scaled by the term's stored normal force lambda. Add spreads both over the nodes by the weights,
 * and Report evaluates them again to hand out contact pairs and forces. Add only reads lambda; Lag
 * renews it from the current gap, so friction follows the contact force only as often as Lag runs.
 */
#include "energies/point_cloud_contact.h"

#include <algorithm>
#include <cmath>

#include "energies/contact_laws.h"
#include "energies/soft_contact.h"

namespace kelvo::energies {

using solver::Mat3d;
using solver::Vec3;

double PointCloudNormalForce(const PointCloudContactTerm& t, double gap) {
  return t.stiffness * PolyReLU(t.threshold - gap, t.smoothing).force;
}

PointCloudContactValue EvaluatePointCloudContact(const PointCloudContactTerm& t, const Vec3& q, const Vec3& q0,
                                                 double h, CoulombFrictionModel model, bool fittedFriction) {
  return EvaluatePointCloudContact(t, q, q0, h, model, fittedFriction, t.normal);
}

// `frictionNormal` turns only the dissipation's plane; the gap and the penalty keep t.normal.
PointCloudContactValue EvaluatePointCloudContact(const PointCloudContactTerm& t, const Vec3& q, const Vec3& q0,
                                                 double h, CoulombFrictionModel model, bool fittedFriction,
                                                 const Vec3& frictionNormal) {
  PointCloudContactValue v;
  const Vec3& n = t.normal;
  const PenaltyValue p = PolyReLU(t.threshold - PointCloudGap(t, q), t.smoothing);
  v.energy = t.stiffness * p.energy;
  // Negative because the depth, threshold - gap, shrinks as q moves along n. The contact force,
  // minus this gradient, pushes along +n.
  v.gradient = -t.stiffness * p.force * n;
  v.penaltyHessian = t.stiffness * p.stiffness * n * n.transpose();
  // The penalty's part is also kept on its own, since Add assembles the dissipation's part by
  // another route when the friction normal turns with the surface.
  v.hessian = v.penaltyHessian;
  // Without a normal force or a time step there is no dissipation, and the result is the penalty
  // alone. The negated comparisons send NaN the same way.
  if (!(t.lambda > 0.0) || !(h > 0.0)) return v;
  // The dissipation of the relative move over the step, with no fade (the sample is a sphere).
  ContactCoefficients law;
  law.friction = t.friction;
  law.falloff = t.falloff;
  law.viscousFriction = t.viscousFriction;
  law.normalDamping = t.normalDamping;
  v.dissipation = Dissipation(law, t.lambda, 1.0, frictionNormal, q - q0, h, model, fittedFriction, true);
  if (!v.dissipation.acts) return v;
  v.energy += v.dissipation.energy;
  v.gradient += v.dissipation.g;
  v.hessian += v.dissipation.H;
  return v;
}

bool TurnFrictionNormalWithSoftSurface(PointCloudContactTerm& t, const Vec3* startNodes) {
  const int count = t.count - t.sampleCount;
  // The collider's nodes follow the samples in t.poses: 5 points with 1 sample leave 4. With other
  // counts the frame is not computed and friction keeps t.normal.
  t.softSurfaceNormalTurns =
      (count == 3 || count == 4) && SurfaceNormalFrame(startNodes, count, t.normal, t.softSurfaceNormalInFrame);
  return t.softSurfaceNormalTurns;
}

namespace {

// The normal of a term's friction plane at the poses without explicit normals: a soft surface's, turned with
// its nodes (with its derivatives by them when asked); not `valid` where it keeps the start's.
SurfaceNormal TurnedFrictionNormal(const PointCloudContactTerm& t, const std::vector<RigidPose>& poses,
                                   bool explicitNormals, bool derivatives) {
  // A default SurfaceNormal stands for "no turning"; the callers test `valid` and fall back to
  // t.normal.
  if (explicitNormals || !t.softSurfaceNormalTurns) return SurfaceNormal{};
  Vec3 x[4];
  const int count = std::min(t.count - t.sampleCount, 4);
  for (int k = 0; k < count; ++k) x[k] = poses[size_t(t.poses[t.sampleCount + k])].x;
  return SurfaceNormalOf(x, count, t.softSurfaceNormalInFrame, derivatives);
}

}  // namespace

Vec3 PointCloudContacts::RelativePoint(const PointCloudContactTerm& t, const std::vector<RigidPose>& poses) {
  Vec3 q = Vec3::Zero();
  // Collider weights carry the opposite sign, as Report's point - q shows: a sample of weight 1
  // over a triangle with weights of -1/3 gives the sample minus the centroid.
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
  // The normal's derivatives by the nodes serve only the gradient and Hessian, so an evaluation of
  // the energy alone skips them.
  const bool derivatives = out.WantsGradient() || out.WantsHessian();
  for (const PointCloudContactTerm& t : _terms) {
    const SurfaceNormal turned = TurnedFrictionNormal(t, poses, _explicitNormals, derivatives);
    const Vec3 q = RelativePoint(t, poses), q0 = StartRelativePoint(t, poses), moved = q - q0;
    const PointCloudContactValue v =
        EvaluatePointCloudContact(t, q, q0, _h, _model, fitted, turned.valid ? turned.n : t.normal);
    // Exact zeros, not a tolerance: a term is skipped only when leaving it out changes no value at
    // all.
    if (v.energy == 0.0 && v.gradient.isZero(0.0) && v.hessian.isZero(0.0)) continue;
    out.energy += v.energy;
    // The dissipation also depends on the turning normal n: dE/dn = -(n·m) gs - (n·gs) m + c (n·m) m, which
    // reaches the surface's nodes through dn/dx_k.
    const DissipationPart& d = v.dissipation;
    // A normal that turns matters only while the dissipation acts; otherwise the plain assembly by
    // weights is already complete.
    const bool turns = turned.valid && d.acts;
    // The points are nodes (3 coordinates each): q's Jacobian by node i is weights[i] I.
    for (int i = 0; i < t.count && out.WantsGradient(); ++i) {
      solver::Vec6 g = solver::Vec6::Zero();
      // The last three entries stay zero: these points act through their positions alone.
      g.head<3>() = t.weights[i] * v.gradient;
      bodies::AddPoseGradient(out, poses[size_t(t.poses[i])], g);
    }
    if (turns && out.WantsGradient()) {
      const Vec3& n = turned.n;
      const Vec3 byNormal = -d.vn * d.gs - n.dot(d.gs) * moved + d.damping * d.vn * moved;
      for (int k = 0; k < t.count - t.sampleCount; ++k) {
        solver::Vec6 g = solver::Vec6::Zero();
        // Chain rule through the normal: by[k] is dn/dx_k, and its transpose takes the derivative
        // by n to node k. This comes on top of the node's share through q above.
        g.head<3>() = turned.by[k].transpose() * byNormal;
        bodies::AddPoseGradient(out, poses[size_t(t.poses[t.sampleCount + k])], g);
      }
    }
    if (!out.WantsHessian()) continue;
    // (with a turning normal, the penalty's part here and the dissipation's through the turning slip below)
    const Mat3d& byPoints = turns ? v.penaltyHessian : v.hessian;
    for (int i = 0; i < t.count; ++i) {
      const RigidPose& pi = poses[size_t(t.poses[i])];
      for (int j = 0; j < t.count; ++j) {
        solver::Mat6 block = solver::Mat6::Zero();
        // Runs over ordered pairs, so both (i, j) and (j, i) are added. Weights 1 and -0.5 scale
        // the blocks by 1, -0.5, -0.5 and 0.25.
        block.topLeftCorner<3, 3>() = (t.weights[i] * t.weights[j]) * byPoints;
        bodies::AddPoseBlock(out, pi, poses[size_t(t.poses[j])], block);
      }
    }
    if (!turns) continue;
    const RigidPose* sides[PointCloudContactTerm::kMaxPoints];
    bodies::Mat36 jd[PointCloudContactTerm::kMaxPoints];
    // Null for the samples' points: the normal depends on the collider's nodes alone, while q
    // depends on all of them through jd.
    const Mat3d* pointNormals[PointCloudContactTerm::kMaxPoints] = {};
    for (int i = 0; i < t.count; ++i) {
      sides[i] = &poses[size_t(t.poses[i])];
      jd[i].setZero();
      jd[i].leftCols<3>() = t.weights[i] * Mat3d::Identity();
      if (i >= t.sampleCount) pointNormals[i] = &turned.by[i - t.sampleCount];
    }
    AddBlendSlipBlocks(out, sides, jd, t.count, BlendFace{}, 1.0, turned.n, moved, d.SlipHessian(), d.damping, pointNormals);
  }
}

bool PointCloudContacts::Lag(const std::vector<RigidPose>& poses) {
  // Without implicit lagging the terms keep the lambda they came with, and the caller is told that
  // nothing changed.
  if (!_implicit) return false;
  bool changed = false;
  for (PointCloudContactTerm& t : _terms) {
    const double lambda = PointCloudNormalForce(t, PointCloudGap(t, RelativePoint(t, poses)));
    // Compared exactly, so the smallest change in any term reports true. Every term is still
    // renewed after the first difference, because the assignment stands outside the test.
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
    // At least `slack` below the start, so a term already deep in contact still allows some
    // motion. With threshold 0.01, smoothing 0.001 and start 0.012: min(0.012, 0.008) - 0.0001 =
    // 0.0079.
    const double limit = std::min(start, t.threshold - 2.0 * t.smoothing) - slack;
    // Takes the gap as linear between the two poses. From 0.012 to -0.008 with the limit 0.0079
    // the fraction is 0.0041 / 0.02 = 0.205. Separating terms never limit the step, and the
    // smallest fraction wins.
    if (end < limit && start > end) fraction = std::min(fraction, std::max(0.0, (start - limit) / (start - end)));
  }
  return fraction;
}

void PointCloudContacts::Report(const std::vector<RigidPose>& poses,
                                const std::function<void(const PointCloudContactTerm&, const ContactPair&,
                                                         const Vec3&)>& sink) const {
  for (const PointCloudContactTerm& t : _terms) {
    const Vec3 q = RelativePoint(t, poses);
    const SurfaceNormal turned = TurnedFrictionNormal(t, poses, _explicitNormals, false);
    const PointCloudContactValue v = EvaluatePointCloudContact(t, q, StartRelativePoint(t, poses), _h, _model, _fitted,
                                                               turned.valid ? turned.n : t.normal);
    // Terms that exert no force are not reported.
    if (v.gradient.isZero(0.0)) continue;
    Vec3 point = Vec3::Zero();
    // Only the samples' weights enter, which gives the sample's own position instead of the
    // relative one.
    for (int i = 0; i < t.sampleCount; ++i) point += t.weights[i] * poses[size_t(t.poses[i])].x;
    // The element's nodes, or its one point (q_e = point - q).
    Vec3 nodes[3] = {Vec3(point - q), Vec3::Zero(), Vec3::Zero()};
    // A frame corner is left out of the reported element: 5 points with 1 sample and a frame
    // corner leave 3 nodes. The cap matches the array's size.
    const int count = t.colliderPoint ? 1 : std::min(t.count - t.sampleCount - (t.frameCorner ? 1 : 0), 3);
    for (int j = 0; j < count && !t.colliderPoint; ++j) nodes[j] = poses[size_t(t.poses[t.sampleCount + j])].x;
    // The sample's element: the nodes it blends (one node: its sphere).
    Vec3 own[3];
    int ownCount = 0;
    for (int i = 0; i < t.sampleCount && ownCount < 3; ++i) {
      // Nodes of zero weight do not shape the sample, so they are left out of its element.
      if (t.weights[i] != 0.0) own[ownCount++] = poses[size_t(t.poses[i])].x;
    }
    // With a single blended node, or none, the sample's own position stands in as the centre of
    // its sphere.
    if (ownCount <= 1) {
      own[0] = point;
      ownCount = 1;
    }
    // t.radius spans both sides, so the collider gets what the sample leaves: 0.03 - 0.01 = 0.02.
    // The force passed on is minus the gradient by q, the one on the sample.
    sink(t, ClosestContactPair(point, own, ownCount, t.sampleRadius, nodes, count, t.radius - t.sampleRadius, t.normal),
         Vec3(-v.gradient));
  }
}

}  // namespace kelvo::energies
