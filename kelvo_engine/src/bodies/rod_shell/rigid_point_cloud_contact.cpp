// RodShellStage::AddPointCloudNodeTerms: the nodes of rigid bodies and links that are point clouds
// (collider type POINT_CLOUD) against the items of the rods' and shells' point clouds. A node is a
// point of the body's shape (zero radius), an item a segment or triangle thickened by its body's
// radius (or a sphere of that radius at a point of its collider element type); the pairing (the item's
// nodes, their weights and the normal from the item to the node) is taken at the stage start, as among
// rods and shells, and the term is that of a rigid sample against a soft surface
// (energies/soft_contact.h), whose surface point is here the item's point. The rigid bodies' terms make
// an energy of their own (MakeRigidPointCloudContactEnergy), the links' join their contacts on soft
// surfaces (bodies/articulated/articulated_contact_search.cpp), their poses being the extended ones.
#include <algorithm>
#include <cmath>
#include <limits>

#include "bodies/node_stage.h"
#include "bodies/rod_shell/rod_shell_stage.h"
#include "collision/point_cloud.h"
#include "energies/soft_contact.h"
#include "solver/eigen_convert.h"

namespace kelvo::bodies {

void RodShellStage::AddPointCloudNodeTerms(const physics::StageSetup& setup, std::vector<PointCloudNodes>& clouds,
                                           solver::Vector& u,
                                           std::vector<energies::SoftSurfaceContactTerm>& terms) const {
  if (clouds.empty()) return;
  const double h = setup.h;
  const ExperimentalEvalParams& eval = *setup.eval;
  const physics::BroadPhase& broad = *setup.broadPhase;
  physics::SpatialHash hash;
  for (const Entry& eb : _entries) {
    const physics::RodShellBody& B = *eb.body;
    if (!B.pointCloud || B.NumElements() == 0) continue;
    const ColliderItems items(B);
    // (a rod or a shell held at every node meets no static point cloud; it is never a static actor itself)
    const bool colliderHeld = std::all_of(B.fixed.begin(), B.fixed.end(), [](uint8_t f) { return f != 0; });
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
    for (PointCloudNodes& A : clouds) {
      const int32_t sideB = broad.SideOf(physics::ContactSideKind::kRodShell, eb.index);
      if ((A.isStatic && colliderHeld) || A.side < 0 || sideB < 0 || !broad.Paired(uint32_t(A.side), uint32_t(sideB)) ||
          !physics::SamplesMeet(broad.Side(uint32_t(A.side)), broad.Side(uint32_t(sideB)), _filter)) {
        continue;
      }
      const physics::BoundarySamples& samples = *A.samples;
      const double limit = physics::SampleReach(*A.contact, B.contact, true, 2.0 * h * (A.speed + speed));
      const double reach = limit + samples.radius + B.radius;
      if (((A.com - hi).array() > reach + A.bound).any() || ((lo - A.com).array() > reach + A.bound).any()) continue;
      if (!hashed) {
        HashItems(items, hash);
        hashed = true;
      }
      for (size_t s = 0; s < samples.Size(); ++s) {
        if (!(samples.weights[s] > 0.0)) continue;
        const Vec3 offset = physics::ToEigen(samples.points[s]) - A.comInShape;
        const Vec3 x = A.R * offset + A.com;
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
          t.node = A.pose();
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
          energies::SetPairCoefficients(*A.contact, B.contact, false, samples.weights[s], t);
          // (the node belongs to a point cloud: the collider's extra threshold padding applies)
          t.threshold = B.contact.GetPenaltyThresholdDist(true);
          t.area = samples.weights[s];
          t.fadeFriction = eval.fadeFriction;
          t.colliding = A.contactId;
          t.collider = idB;
          t.sample = uint32_t(s);
          terms.push_back(t);
          A.touching = true;
          touching = true;
        }
      }
    }
    if (touching) node_stage::StartFromVelocities(eb.offsets, B.velocities, h, u);
  }
}

std::unique_ptr<energies::SoftSurfaceContacts> RodShellStage::MakeRigidPointCloudContactEnergy(
    const physics::StageSetup& setup, const std::vector<RigidPose>& poses, solver::Vector& u) const {
  if (_entries.empty()) return nullptr;  // (no rod or shell for a point cloud to meet: no scan of the bodies)
  std::vector<PointCloudNodes> clouds;
  std::vector<size_t> bodies;
  for (size_t i = 0; i < _rigid.size(); ++i) {
    const physics::RigidBody& R = _rigid[i];
    if (!R.alive || !R.pointCloud || !R.samples) continue;
    PointCloudNodes c;
    c.samples = R.samples.get();
    c.R = physics::ToEigen(R.rotationMatrix);
    c.com = physics::ToEigen(R.position);
    c.comInShape = physics::ToEigen(R.comLocal);
    c.bound = physics::ToEigen(R.shape->GetBoundsHalfExtents()).norm() +
              physics::ToEigen(R.shape->GetBoundsCenter() - R.comLocal).norm();
    c.speed = R.speedBound;
    c.contact = &R.contact;
    c.layer = R.layer;
    c.contactId = uint32_t(i);
    c.isStatic = R.isStatic;
    c.side = setup.broadPhase->SideOf(physics::ContactSideKind::kRigid, uint32_t(i));
    c.pose = [i] { return int(i); };
    clouds.push_back(std::move(c));
    bodies.push_back(i);
  }
  std::vector<energies::SoftSurfaceContactTerm> terms;
  AddPointCloudNodeTerms(setup, clouds, u, terms);
  // Touching bodies start from x + h v rather than their free motion.
  for (size_t k = 0; k < clouds.size(); ++k) {
    const size_t i = bodies[k];
    if (clouds[k].touching && poses[i].offset >= 0) u.segment<3>(poses[i].offset) = setup.h * physics::ToEigen(_rigid[i].linearVelocity);
  }
  return energies::SoftSurfaceContacts::Started(std::move(terms), setup.h, *setup.eval, poses);
}

}  // namespace kelvo::bodies
