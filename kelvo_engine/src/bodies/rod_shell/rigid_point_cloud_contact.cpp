// RodShellStage::MakeRigidPointCloudContactEnergy: the nodes of rigid bodies that are point clouds
// (collider type POINT_CLOUD) against the items of the rods' and shells' point clouds. A node is a
// point of the body's shape (zero radius), an item a segment or triangle thickened by its body's
// radius (or a sphere of that radius at a point of its collider element type); the pairing (the item's
// nodes, their weights and the normal from the item to the node) is taken at the stage start, as among
// rods and shells, and the term is that of a rigid sample against a soft surface
// (energies/soft_contact.h), whose surface point is here the item's point.
#include <algorithm>
#include <cmath>
#include <limits>

#include "bodies/node_stage.h"
#include "bodies/rod_shell/rod_shell_stage.h"
#include "collision/point_cloud.h"
#include "energies/soft_contact.h"
#include "solver/eigen_convert.h"

namespace kelvo::bodies {

namespace {

// How far a side's contact starts to act: its penalty threshold (with the extra padding a point-cloud
// sample takes, on the collider's side), its smoothing layer and its distance error bound.
double Reach(const ContactParams& c, bool padded) {
  return std::max(c.GetPenaltyThresholdDist(padded), 0.0) + 2.0 * c.penaltySmoothingHalfDistance + c.distanceErrorBound;
}

}  // namespace

std::unique_ptr<energies::SoftSurfaceContacts> RodShellStage::MakeRigidPointCloudContactEnergy(
    const physics::StageSetup& setup, const std::vector<RigidPose>& poses, solver::Vector& u) const {
  const double h = setup.h;
  const ExperimentalEvalParams& eval = *setup.eval;
  std::vector<energies::SoftSurfaceContactTerm> terms;
  std::vector<uint8_t> rigidTouching(_rigid.size(), 0);
  physics::SpatialHash hash;
  for (const Entry& eb : _entries) {
    const physics::RodShellBody& B = *eb.body;
    if (!B.pointCloud || B.NumElements() == 0) continue;
    const ColliderItems items(B);
    const bool colliderStatic = std::all_of(B.fixed.begin(), B.fixed.end(), [](uint8_t f) { return f != 0; });
    Vec3 lo = Vec3::Constant(std::numeric_limits<double>::infinity()), hi = -lo;
    double speed = 0.0;
    for (int32_t n = 0; n < B.NumNodes(); ++n) {
      lo = lo.cwiseMin(B.Node(B.positions, n));
      hi = hi.cwiseMax(B.Node(B.positions, n));
      speed = std::max(speed, B.Node(B.velocities, n).norm());
    }
    const uint32_t idB = physics::RodShellContactId(eb.index);
    bool hashed = false;
    bool touching = false;
    for (size_t i = 0; i < _rigid.size(); ++i) {
      const physics::RigidBody& R = _rigid[i];
      if (!R.alive || !R.pointCloud || !R.samples || (R.isStatic && colliderStatic) ||
          !_filter.IsLayerContactEnabled(R.layer, B.layer) || !_filter.IsBodyContactEnabled(uint32_t(i), idB)) {
        continue;
      }
      const physics::BoundarySamples& samples = *R.samples;
      const double limit = std::max(Reach(R.contact, false), Reach(B.contact, true)) + 2.0 * h * (R.speedBound + speed);
      const double reach = limit + samples.radius + B.radius;
      const Vec3 centre = physics::ToEigen(R.position);
      const double bound = physics::ToEigen(R.shape->GetBoundsHalfExtents()).norm() +
                           physics::ToEigen(R.shape->GetBoundsCenter() - R.comLocal).norm();
      if (((centre - hi).array() > reach + bound).any() || ((lo - centre).array() > reach + bound).any()) continue;
      if (!hashed) {
        HashItems(items, hash);
        hashed = true;
      }
      const Mat3d rotation = physics::ToEigen(R.rotationMatrix);
      for (size_t s = 0; s < samples.Size(); ++s) {
        if (!(samples.weights[s] > 0.0)) continue;
        const Vec3 offset = physics::ToEigen(samples.points[s] - R.comLocal);
        const Vec3 x = rotation * offset + centre;
        // The elements nearest first; one whose normal is within 60 degrees of a nearer one's is the same
        // contact seen from a neighbouring element (a node over a shared edge or node of the collider).
        std::vector<ElementCandidate> found;
        hash.Query(x - Vec3::Constant(reach), x + Vec3::Constant(reach), [&](size_t e) {
          ElementCandidate c;
          c.element = int32_t(e);
          c.weights[2] = 0.0;
          const Vec3 d = x - items.Closest(B.positions, e, x, c.weights);
          const double distance = d.norm();
          c.gap = distance - samples.radius - B.radius;
          if (!(c.gap < limit)) return;
          c.normal = distance > 1e-12 * (1.0 + x.norm()) ? Vec3(d / distance) : items.Across(e);
          found.push_back(c);
        });
        KeepOnePerDirection(found);
        for (const ElementCandidate& c : found) {
          energies::SoftSurfaceContactTerm t;
          t.node = int(i);
          t.offset = offset;
          t.radius = samples.radius + B.radius;
          t.colliderRadius = B.radius;
          t.colliderPoint = items.ArePoints();
          const int32_t* nodes = items.Nodes(size_t(c.element), t.count);
          for (int j = 0; j < t.count; ++j) {
            const int32_t node = nodes[j];
            t.surface[j] = eb.firstPose + node;
            t.surfaceNodes[j] = node;
            t.weights[j] = c.weights[j];
          }
          t.normal = c.normal;
          energies::SetPairCoefficients(R.contact, B.contact, colliderStatic, samples.weights[s], t);
          // (the node belongs to a point cloud: the collider's extra threshold padding applies)
          t.threshold = B.contact.GetPenaltyThresholdDist(true);
          t.area = samples.weights[s];
          t.fadeFriction = eval.fadeFriction;
          t.colliding = uint32_t(i);
          t.collider = idB;
          t.sample = uint32_t(s);
          terms.push_back(t);
          rigidTouching[i] = 1;
          touching = true;
        }
      }
    }
    if (touching) node_stage::StartFromVelocities(eb.offsets, B.velocities, h, u);
  }
  // Touching bodies start from x + h v rather than their free motion.
  for (size_t i = 0; i < _rigid.size(); ++i) {
    if (rigidTouching[i] && poses[i].offset >= 0) u.segment<3>(poses[i].offset) = h * physics::ToEigen(_rigid[i].linearVelocity);
  }
  return energies::SoftSurfaceContacts::Started(std::move(terms), h, eval, poses);
}

}  // namespace kelvo::bodies
