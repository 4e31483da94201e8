#pragma once
// Pieces of an implicit stage shared by the node bodies (soft bodies, rods and shells): their
// point samples (nodes, or a soft body's boundary samples) against the rigid colliders, the
// touching bodies' initial guess, and the new node state from the solution.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "energies/contact.h"
#include "energies/rigid_coordinates.h"
#include "bodies/rigid/rigid_body.h"
#include "collision/bounds.h"
#include "collision/broad_phase.h"
#include "collision/contact_filter.h"
#include "collision/contact_candidate.h"

namespace kelvo::bodies::node_stage {

// Where a pose of a node body lies on it: the nodes it follows with their weights (one node of weight
// 1 for a node pose), and for a soft body's contact sample its boundary triangle and its barycentric
// coordinates there (element -1 otherwise).
struct SampleSite {
  int count = 0;
  int32_t nodes[3] = {0, 0, 0};
  double weights[3] = {0.0, 0.0, 0.0};
  int32_t element = -1;
  Real3 parametric{{0.0, 0.0, 0.0}};
};

// A blended point pose (no coordinates of its own) following `count` nodes of a body (`nodeIndices`) with
// `weights`: the body's node coordinates are `offsets` (-1 for a held node) and its node positions at the
// start `positions` (3 per node); x0 is the nodes' weighted sum.
inline RigidPose BlendedPose(int count, const int32_t* nodeIndices, const double* weights,
                             const std::vector<int>& offsets, const std::vector<double>& positions) {
  RigidPose p;
  p.point = true;
  p.blendCount = count;
  p.x0 = Vec3::Zero();
  for (int i = 0; i < count; ++i) {
    const size_t n = size_t(nodeIndices[i]);
    p.blendOffsets[i] = offsets[n];
    p.blendWeights[i] = weights[i];
    p.blendNodes0[i] = p.blendNodes[i] = Vec3(Eigen::Map<const Vec3>(&positions[n * 3]));
    p.x0 += weights[i] * p.blendNodes0[i];
    if (p.offset < 0 && p.blendOffsets[i] >= 0 && weights[i] != 0.0) p.offset = p.blendOffsets[i];
  }
  p.x = p.x0;
  return p;
}

// A node body's side of the node-against-rigid contact search.
struct NodeSamples {
  const ContactParams& contact;
  const std::vector<double>& positions;   // 3 world values per node
  const std::vector<double>& velocities;  // 3 world values per node
  int firstPose = 0;                      // the pose of node 0
  // Spheres of this radius around the nodes (each term names its node as its sample) when
  // `spheres`; else points.
  bool spheres = false;
  double radius = 0.0;
  // Whether the colliders' penaltyThresholdExtraPadding applies (the body has no collider of its own
  // or a point cloud).
  bool padThreshold = false;
  // The samples' outward unit surface normals (3 world values per sample), when they have one.
  const std::vector<double>* normals = nullptr;
  // On a sharp edge or corner, the normals (world) of the other faces that meet there: those of sample
  // k are neighbourNormals[neighbourBegin[k], neighbourBegin[k + 1]) (none without `neighbourBegin`).
  const uint32_t* neighbourBegin = nullptr;
  const Real3* neighbourNormals = nullptr;
};

// The contact side of a node body at the stage start: the bounds of the points in `places` (3 world
// values per point: its nodes and samples), padded by the reach rule over the fastest of `velocities`
// and its samples' radius. It has samples and meets no rigid point cloud's collider.
inline physics::ContactSide NodeContactSide(physics::ContactSideKind kind, uint32_t index, uint32_t contactId,
                                            uint32_t layer, const ContactParams& contact, double radius, double h,
                                            std::initializer_list<const std::vector<double>*> places,
                                            std::initializer_list<const std::vector<double>*> velocities) {
  physics::ContactSide side;
  side.kind = kind;
  side.index = index;
  side.contactId = contactId;
  side.layer = layer;
  for (const std::vector<double>* values : places) {
    for (size_t i = 0; i + 2 < values->size(); i += 3) side.bounds.Add((*values)[i], (*values)[i + 1], (*values)[i + 2]);
  }
  double fastest = 0.0;
  for (const std::vector<double>* values : velocities) {
    for (size_t i = 0; i + 2 < values->size(); i += 3) {
      fastest = std::max(fastest, Vec3((*values)[i], (*values)[i + 1], (*values)[i + 2]).norm());
    }
  }
  side.pad = physics::ContactPad(contact, radius, fastest, h);
  return side;
}

// Adds a contact term for every sample of `body` that may touch a live rigid collider of `rigid`
// (layers permitting) within the step: its signed distance at the start is below the larger of
// both sides' reaches (penalty threshold, twice the smoothing half-distance, distance error bound;
// the sample radius added to each) plus twice the step's travel. `forSamples(visit)` calls
// visit(node, area) for each sample. The colliders are the rigid bodies the broad phase pairs with the
// body's side `side`, in their order. Returns whether any term was added.
template <typename ForSamples>
bool AddRigidContacts(const physics::ContactFilter& filter, const physics::RigidBodyList& rigid,
                      const physics::BroadPhase& broad, int32_t side, const NodeSamples& body, ForSamples forSamples,
                      double h, bool fadeFriction, std::vector<energies::ContactTerm>& terms) {
  if (side < 0) return false;
  auto node = [](const std::vector<double>& values, int32_t n) {
    return Vec3(Eigen::Map<const Vec3>(&values[size_t(n) * 3]));
  };
  auto toVec3 = [](const Real3& v) { return Vec3(v[0], v[1], v[2]); };
  // The bounds of the samples and their largest speed, against each collider's bounds first.
  double fastest = 0.0;
  const physics::WorldBounds bounds = physics::WorldBounds::OfPoints(body.positions.data(), [&](auto add) {
    forSamples([&](int32_t n, double) {
      add(size_t(n));
      fastest = std::max(fastest, node(body.velocities, n).norm());
    });
  });
  bool touching = false;
  const physics::ContactSide& own = broad.Side(uint32_t(side));
  for (const uint32_t near : broad.Near(uint32_t(side))) {
    const physics::ContactSide& other = broad.Side(near);
    if (other.kind != physics::ContactSideKind::kRigid || !physics::SamplesMeet(own, other, filter)) continue;
    const size_t i = other.index;
    const physics::RigidBody& b = rigid[i];
    Mat3d Rt;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) Rt(c, r) = b.rotationMatrix(r, c);
    }
    // No sample nearer to the collider's bounds than the largest limit below: none can touch it (its
    // distance is at least the gap between the bounds, less the distance field's error bound).
    const double farthest =
        physics::SampleReach(body.contact, b.contact, body.padThreshold, h * (fastest + b.speedBound) * 2.0) + body.radius;
    const double gap = physics::Separation(bounds, physics::WorldBounds::OfShape(*b.collider, b.rotationMatrix,
                                                                                b.rootPosition));
    if (gap - b.contact.distanceErrorBound > farthest * (1.0 + 1e-9) + 1e-12) continue;
    forSamples([&](int32_t n, double area) {
      const Vec3 x = node(body.positions, n);
      const Vec3 v = node(body.velocities, n);
      const Vec3 local = Rt * (x - toVec3(b.position)) + toVec3(b.comLocal);
      Real3 gradient;
      const double distance = b.collider->SignedDistance(Real3{{local.x(), local.y(), local.z()}}, gradient);
      const double limit =
          physics::SampleReach(body.contact, b.contact, body.padThreshold, h * (v.norm() + b.speedBound) * 2.0) + body.radius;
      if (!(distance < limit)) return;
      energies::ContactTerm t;
      t.colliding = body.firstPose + n;
      t.collider = int(i);
      if (body.spheres) {
        t.sample = uint32_t(n);
        t.radius = body.radius;
        t.sphereSample = true;
      }
      t.r = Vec3::Zero();
      t.shape = b.collider.get();
      t.colliderCom = toVec3(b.comLocal);
      t.area = area;
      if (body.normals != nullptr) {
        t.hasNormal = true;
        t.sampleNormal = node(*body.normals, n);
      }
      if (body.neighbourBegin != nullptr && body.neighbourBegin[n + 1] > body.neighbourBegin[n]) {
        t.neighbourNormals = body.neighbourNormals + body.neighbourBegin[n];
        t.numNeighbourNormals = body.neighbourBegin[n + 1] - body.neighbourBegin[n];
        t.sharpCorner = true;
      }
      energies::SetPairCoefficients(body.contact, b.contact, b.isStatic, area, t);
      t.threshold = b.contact.GetPenaltyThresholdDist(body.padThreshold);
      t.fadeFriction = fadeFriction;
      terms.push_back(t);
      touching = true;
    });
  }
  return touching;
}

// A touching body starts from x + h v: the free nodes' coordinates (offsets[n] >= 0) become h v.
inline void StartFromVelocities(const std::vector<int>& offsets, const std::vector<double>& velocities, double h,
                                solver::Vector& u) {
  for (size_t n = 0; n < offsets.size(); ++n) {
    if (offsets[n] >= 0) u.segment<3>(offsets[n]) = h * Eigen::Map<const Vec3>(&velocities[n * 3]);
  }
}

// The new node state from the solution: a free node moves by its coordinates u (velocity u / h),
// a held node keeps its position at zero velocity. Returns whether the moved nodes' values are finite.
inline bool StepNodes(const std::vector<double>& positions, const std::vector<int>& offsets, const solver::Vector& u,
                      double h, std::vector<double>& newPositions, std::vector<double>& newVelocities) {
  bool finite = true;
  newPositions = positions;
  newVelocities.assign(positions.size(), 0.0);
  for (size_t n = 0; n < offsets.size(); ++n) {
    const int o = offsets[n];
    if (o < 0) continue;
    for (int k = 0; k < 3; ++k) {
      newPositions[n * 3 + size_t(k)] = positions[n * 3 + size_t(k)] + u[o + k];
      newVelocities[n * 3 + size_t(k)] = u[o + k] / h;
      finite = finite && std::isfinite(newPositions[n * 3 + size_t(k)]) && std::isfinite(newVelocities[n * 3 + size_t(k)]);
    }
  }
  return finite;
}

// Copies a new node state into the body element by element, so that its arrays keep their addresses.
template <typename Body>
void CommitNodes(const std::vector<double>& positions, const std::vector<double>& velocities, Body& body) {
  std::copy(positions.begin(), positions.end(), body.positions.begin());
  std::copy(velocities.begin(), velocities.end(), body.velocities.begin());
}

}  // namespace kelvo::bodies::node_stage
