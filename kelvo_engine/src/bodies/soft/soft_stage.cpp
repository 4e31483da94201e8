#include "bodies/soft/soft_stage.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "bodies/node_stage.h"
#include "energies/contact.h"
#include "energies/rigid_coordinates.h"
#include "bodies/soft/soft_body_energy.h"

namespace kelvo::bodies {

namespace {

Mat3d ToMat(const physics::Mat3& m) {
  Mat3d r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r(i, j) = m(i, j);
  }
  return r;
}
// Node n of an array of 3 values per node.
Vec3 NodeAt(const std::vector<double>& values, size_t n) { return Eigen::Map<const Vec3>(&values[n * 3]); }

}  // namespace

void SoftStage::Layout(std::vector<RigidPose>& poses, int& numDofs, solver::LinearSystemLayout& layout) {
  // The last stage's entries, each one's arrays written in full below (their storage reused).
  _entries = std::move(_kept);
  size_t count = 0;
  for (size_t id = 0; id < _soft.size(); ++id) {
    physics::SoftBody* body = &_soft[id];
    if (!body->alive) continue;
    if (count == _entries.size()) _entries.emplace_back();
    Entry& entry = _entries[count++];
    entry.id = uint32_t(id);
    entry.body = body;
    entry.firstPose = int(poses.size());
    const int32_t numNodes = body->NumNodes();
    entry.offsets.assign(size_t(numNodes), -1);
    bool first = true;
    for (int32_t n = 0; n < numNodes; ++n) {
      RigidPose p;
      p.point = true;
      p.x0 = NodeAt(body->positions, size_t(n));
      p.x = p.x0;
      if (!body->fixed[size_t(n)]) {
        if (first) layout.actorOffsets.push_back(numDofs);
        first = false;
        p.offset = numDofs;
        entry.offsets[size_t(n)] = numDofs;
        layout.blockSizes.push_back(3);
        numDofs += 3;
      }
      poses.push_back(p);
    }
    // The contact samples: points blended from their triangles' nodes, with no coordinates of their
    // own; their places, velocities and triangle normals at the stage start.
    entry.firstSample = int(poses.size());
    const size_t numSamples = body->NumSamples();
    entry.samplePositions.resize(3 * numSamples);
    entry.sampleVelocities.resize(3 * numSamples);
    entry.sampleNormals.resize(3 * numSamples);
    for (size_t k = 0; k < numSamples; ++k) {
      int32_t nodes[3];
      double weights[3];
      body->SampleNodes(k, nodes, weights);
      RigidPose p = node_stage::BlendedPose(3, nodes, weights, entry.offsets, body->positions);
      const Real3 x = body->SamplePoint(k, body->positions), v = body->SamplePoint(k, body->velocities);
      const Real3 n = body->SampleNormal(k);
      for (size_t c = 0; c < 3; ++c) {
        entry.samplePositions[3 * k + c] = x[c];
        entry.sampleVelocities[3 * k + c] = v[c];
        entry.sampleNormals[3 * k + c] = n[c];
      }
      p.x0 = ToVec3(x);
      p.x = p.x0;
      poses.push_back(p);
    }
    entry.neighbourNormals.resize(body->sampleNeighbours.size());
    for (size_t i = 0; i < body->sampleNeighbours.size(); ++i) {
      entry.neighbourNormals[i] = body->TriangleNormal(size_t(body->sampleNeighbours[i]), Real3{{0.0, 0.0, 0.0}});
    }
  }
  _entries.resize(count);
}

void SoftStage::Start(const physics::StageSetup& setup, const std::vector<RigidPose>&, solver::Vector& u, solver::Vector& weights) {
  const double h = setup.h;
  const Real3& gravity = setup.gravity;
  const Vec3 g = ToVec3(gravity);
  for (const Entry& e : _entries) {
    const physics::SoftBody& body = *e.body;
    for (size_t n = 0; n < e.offsets.size(); ++n) {
      const int o = e.offsets[n];
      if (o < 0) continue;
      Vec3 dx = h * NodeAt(body.velocities, n);
      if (body.hasGravity && body.hasInertia) dx += h * h * g;
      u.segment<3>(o) = dx;
      const double m = body.nodeMass[n];
      weights.segment<3>(o).setConstant(m > 0.0 ? 1.0 / m : 1.0);
    }
  }
}

std::unique_ptr<energies::Energy> SoftStage::MakeEnergy(const physics::StageSetup& setup, const std::vector<RigidPose>&) {
  const double h = setup.h;
  const Real3& gravity = setup.gravity;
  if (_entries.empty()) return nullptr;
  std::vector<energies::SoftBodyTerm> terms;
  for (const Entry& e : _entries) {
    energies::SoftBodyTerm t;
    t.body = e.body;
    t.firstPose = e.firstPose;
    t.gravity = ToVec3(gravity);
    terms.push_back(t);
  }
  return std::make_unique<energies::SoftBodyEnergy>(std::move(terms), h);
}

void SoftStage::AddContactSides(const physics::StageSetup& setup, physics::BroadPhase& broad) {
  // Every node and contact sample; a soft body meets samples with its surface when it has one.
  for (const Entry& e : _entries) {
    const physics::SoftBody& body = *e.body;
    physics::ContactSide side = node_stage::NodeContactSide(
        physics::ContactSideKind::kSoft, e.id, physics::SoftContactId(e.id), body.layer, body.contact, 0.0, setup.h,
        {&body.positions, &e.samplePositions}, {&body.velocities, &e.sampleVelocities});
    side.collider = body.IsCollider();
    broad.Add(side);
  }
}

void SoftStage::AddContactTerms(const physics::StageSetup& setup, const std::vector<RigidPose>&, solver::Vector& u,
                                std::vector<energies::ContactTerm>& terms) {
  const double h = setup.h;
  const bool fadeFriction = setup.eval->fadeFriction;
  for (const Entry& e : _entries) {
    const physics::SoftBody& body = *e.body;
    // The boundary samples, as points with their triangles' normals.
    node_stage::NodeSamples samples{body.contact, e.samplePositions, e.sampleVelocities, e.firstSample, false, 0.0};
    samples.normals = &e.sampleNormals;
    samples.neighbourBegin = body.sampleNeighbourBegin.data();
    samples.neighbourNormals = e.neighbourNormals.data();
    auto forSamples = [&](auto visit) {
      for (size_t k = 0; k < body.NumSamples(); ++k) visit(int32_t(k), body.samples->weights[k]);
    };
    const size_t first = terms.size();
    const int32_t side = setup.broadPhase->SideOf(physics::ContactSideKind::kSoft, e.id);
    if (node_stage::AddRigidContacts(_filter, _bodies, *setup.broadPhase, side, samples, forSamples, h, fadeFriction,
                                     terms)) {
      node_stage::StartFromVelocities(e.offsets, body.velocities, h, u);
    }
    for (size_t i = first; i < terms.size(); ++i) terms[i].slopeWithinSticking = true;
  }
}

namespace {

// A body's node box, grown by `margin`, and the fastest node speed.
struct NodeBounds {
  Vec3 lo, hi;
  double speed = 0.0;
};
NodeBounds BoundsOf(const physics::SoftBody& body, double margin) {
  NodeBounds b;
  b.lo = Vec3::Constant(std::numeric_limits<double>::infinity());
  b.hi = -b.lo;
  for (size_t n = 0; n < size_t(body.NumNodes()); ++n) {
    b.lo = b.lo.cwiseMin(NodeAt(body.positions, n));
    b.hi = b.hi.cwiseMax(NodeAt(body.positions, n));
    b.speed = std::max(b.speed, NodeAt(body.velocities, n).norm());
  }
  b.lo -= Vec3::Constant(margin);
  b.hi += Vec3::Constant(margin);
  return b;
}

// A soft body as the collider side of surface contacts: its node box and poses.
struct SurfaceCollider {
  const physics::SoftBody* body = nullptr;
  uint32_t contactId = 0;
  int firstPose = 0;
  NodeBounds box;
};

// Pairs the sample point p with the closest point of `c`'s surface within `reach` (its collider,
// bodies/soft/soft_surface.h); fills the term's surface nodes, weights and normal, or returns false.
bool PairWithSurface(const SurfaceCollider& c, const Vec3& p, double reach, energies::SoftSurfaceContactTerm& t,
                     int& seed) {
  if (((p - c.box.hi).array() > reach).any() || ((c.box.lo - p).array() > reach).any()) return false;
  physics::SoftSurfaceCollider::Hit hit;
  if (!c.body->surface->Find(*c.body, p, reach, hit, seed)) return false;
  TakeSurfaceHit(hit, c.firstPose, t);
  t.collider = c.contactId;
  return true;
}

// The pair coefficients, as against a rigid collider that moves (a soft surface is never static).
void SetSurfaceCoefficients(const ContactParams& a, const ContactParams& b, double area, bool fadeFriction,
                            energies::SoftSurfaceContactTerm& t) {
  energies::SetPairCoefficients(a, b, false, area, t);
  t.area = area;
  t.fadeFriction = fadeFriction;
  t.slopeWithinSticking = true;
}

// How far from the surface a sample may be and still touch within the step (collision/broad_phase.h).
double SurfaceReach(const ContactParams& a, const ContactParams& b, double travel) {
  return physics::SampleReach(a, b, false, travel);
}

// A rod's visual-mesh sample (a point, at x moving at v, `area` its share) against the surface of `c`
// (refitted): its term in t, or false when it cannot touch within the step. (Rods and shells have a
// point cloud or no collider: the surface's extra threshold padding applies.)
bool VisualSampleOnSurface(const SurfaceCollider& c, const physics::RodShellBody& A, uint32_t idA, uint32_t sample,
                           int pose, const Vec3& x, const Vec3& v, double area, double h,
                           const ExperimentalEvalParams& eval, energies::SoftSurfaceContactTerm& t) {
  const physics::SoftBody& B = *c.body;
  const double reach = SurfaceReach(A.contact, B.contact, 2.0 * h * (v.norm() + c.box.speed));
  int seed = 0;
  if (!PairWithSurface(c, x, reach, t, seed)) return false;
  // A sample outside the surface meets it along the line from its closest point to it. The surface's
  // smoothed normal bends towards the nodes' normals near an edge: along it, the gap would come out short
  // and the push would tilt sideways, a bump that the body slides against.
  if (t.count == 3) {
    Vec3 q = Vec3::Zero();
    for (int k = 0; k < 3; ++k) q += t.weights[k] * NodeAt(B.positions, size_t(t.surfaceNodes[k]));
    const Vec3 d = x - q;
    const double length = d.norm();
    if (length > 1e-12 * (1.0 + x.norm()) && d.dot(t.normal) > 0.0) t.normal = d / length;
  }
  t.node = pose;
  t.radius = 0.0;
  t.colliding = idA;
  t.sample = sample;
  SetSurfaceCoefficients(A.contact, B.contact, area, eval.fadeFriction, t);
  t.threshold = B.contact.GetPenaltyThresholdDist(true);
  return true;
}

}  // namespace

std::unique_ptr<energies::SoftSurfaceContacts> SoftStage::MakeSurfaceContactEnergy(const physics::StageSetup& setup,
                                                                                   const std::vector<RigidPose>& poses,
                                                                                   const RodShellStage& rodShell,
                                                                                   solver::Vector& u) const {
  if (_entries.empty()) return nullptr;  // (no soft surface, no term: nothing of the rigid bodies' made)
  const double h = setup.h;
  const ExperimentalEvalParams& eval = *setup.eval;
  const physics::BroadPhase& broad = *setup.broadPhase;
  // (a soft body's entry by its index)
  std::vector<int32_t> entryOf;
  for (size_t b = 0; b < _entries.size(); ++b) {
    if (entryOf.size() <= _entries[b].id) entryOf.resize(size_t(_entries[b].id) + 1, -1);
    entryOf[_entries[b].id] = int32_t(b);
  }
  std::vector<energies::SoftSurfaceContactTerm> terms;
  std::vector<uint8_t> touching(_entries.size(), 0), rigidTouching(_bodies.size(), 0);
  std::vector<SurfaceCollider> colliders(_entries.size());
  for (size_t b = 0; b < _entries.size(); ++b) {
    colliders[b].body = _entries[b].body;
    colliders[b].contactId = physics::SoftContactId(_entries[b].id);
    colliders[b].firstPose = _entries[b].firstPose;
    colliders[b].box = BoundsOf(*_entries[b].body, 0.0);
  }
  for (size_t b = 0; b < _entries.size(); ++b) {
    const physics::SoftBody& B = *_entries[b].body;
    if (!B.IsCollider()) continue;
    const NodeBounds& boxB = colliders[b].box;
    const int32_t sideB = broad.SideOf(physics::ContactSideKind::kSoft, _entries[b].id);
    const physics::ContactSide& colliderSide = broad.Side(uint32_t(sideB));
    // The sides of `kind` paired with this one whose samples meet its surface, in their order.
    auto forNear = [&](physics::ContactSideKind kind, auto visit) {
      for (const uint32_t near : broad.Near(uint32_t(sideB))) {
        const physics::ContactSide& other = broad.Side(near);
        if (other.kind == kind && physics::SamplesMeet(other, colliderSide, _filter)) visit(other.index);
      }
    };
    // The collider follows the current nodes once it is needed in this stage.
    bool refitted = false;
    auto refit = [&] {
      if (!refitted) B.surface->Refit(B);
      refitted = true;
    };
    // Surface nodes of the other soft bodies.
    forNear(physics::ContactSideKind::kSoft, [&](uint32_t id) {
      const size_t a = size_t(entryOf[id]);
      const physics::SoftBody& A = *_entries[a].body;
      const uint32_t idA = colliders[a].contactId;
      const NodeBounds& boxA = colliders[a].box;
      const double reach = SurfaceReach(A.contact, B.contact, 2.0 * h * (boxA.speed + boxB.speed));
      if (((boxA.lo - boxB.hi).array() > reach).any() || ((boxB.lo - boxA.hi).array() > reach).any()) return;
      refit();
      int seed = 0;
      const Entry& ea = _entries[a];
      for (size_t k = 0; k < A.NumSamples(); ++k) {
        energies::SoftSurfaceContactTerm t;
        if (!PairWithSurface(colliders[b], NodeAt(ea.samplePositions, k), reach, t, seed)) continue;
        t.node = ea.firstSample + int(k);
        t.colliding = idA;
        t.sample = uint32_t(k);
        SetSurfaceCoefficients(A.contact, B.contact, A.samples->weights[k], eval.fadeFriction, t);
        t.hasNormal = true;
        t.sampleNormal = NodeAt(ea.sampleNormals, k);
        // (on a sharp edge, as a rigid body's sample: only the face that turns towards the surface about
        // as much as the others there touches with it)
        const uint32_t first = A.sampleNeighbourBegin[k], last = A.sampleNeighbourBegin[k + 1];
        if (last > first) {
          const Span<const Real3> neighbours(ea.neighbourNormals.data() + first, last - first);
          if (B.contact.maxAlignmentNormals < 1.0 &&
              !energies::FaceTakesSample(t.sampleNormal, neighbours, Mat3d::Identity(), t.normal)) {
            continue;
          }
          t.sharpCorner = true;
        }
        terms.push_back(t);
        touching[a] = touching[b] = 1;
      }
    });
    // Rods and shells meet the surface through the point-cloud contacts, their elements clipped to its
    // faces (RodShellStage::AddElementSurfaceContacts); a rod with visual-mesh contact meets it here with
    // its visual samples instead.
    rodShell.ForEachContactSample([&](uint32_t idA, const physics::RodShellBody& A, uint32_t sample, int pose,
                                      const Vec3& x, const Vec3& v, bool sphere, double area) {
      if (sphere) return;  // (an element-type sample: its element meets the surface instead)
      const int32_t sideA = broad.SideOf(physics::ContactSideKind::kRodShell, idA & ~physics::kRodShellContactTag);
      if (sideA < 0 || !broad.Paired(uint32_t(sideB), uint32_t(sideA)) ||
          !physics::SamplesMeet(broad.Side(uint32_t(sideA)), colliderSide, _filter)) {
        return;
      }
      refit();
      energies::SoftSurfaceContactTerm t;
      if (!VisualSampleOnSurface(colliders[b], A, idA, sample, pose, x, v, area, h, eval, t)) return;
      terms.push_back(t);
      touching[b] = 1;
    });
    // The contact samples of the dynamic rigid bodies (static ones meet the soft nodes instead).
    forNear(physics::ContactSideKind::kRigid, [&](uint32_t index) {
      const size_t i = index;
      const physics::RigidBody& R = _bodies[i];
      if (R.isStatic || !R.shape) return;
      // Its boundary samples, each with its share of the surface (collision/boundary_samples.h).
      const physics::BoundarySamples& samples = *R.samples;
      if (samples.Size() == 0) return;
      const double reach = SurfaceReach(R.contact, B.contact, 2.0 * h * (R.speedBound + boxB.speed)) +
                           (R.padThreshold ? std::max(B.contact.penaltyThresholdExtraPadding, 0.0) : 0.0);
      const Mat3d rotation = ToMat(R.rotationMatrix);
      const Vec3 centre = ToVec3(R.position);
      const double radius = samples.radius;
      // Far from the soft body's box: no sample can reach it.
      const double bound = (ToVec3(R.shape->GetBoundsHalfExtents())).norm() + (ToVec3(R.shape->GetBoundsCenter() - R.comLocal)).norm();
      if (((centre - boxB.hi).array() > reach + radius + bound).any() ||
          ((boxB.lo - centre).array() > reach + radius + bound).any()) {
        return;
      }
      refit();
      int seed = 0;
      for (size_t k = 0; k < samples.Size(); ++k) {
        const Vec3 offset = ToVec3(samples.points[k] - R.comLocal);
        energies::SoftSurfaceContactTerm t;
        if (!PairWithSurface(colliders[b], rotation * offset + centre, reach + radius, t, seed)) continue;
        // (a sample on a sharp corner touches as its face's only while that face turns towards the
        // surface about as much as the others there, as against rigid colliders, unless every
        // alignment may touch)
        const Span<const Real3> neighbours = samples.NeighbourNormals(k);
        if (neighbours.size > 0 && B.contact.maxAlignmentNormals < 1.0 &&
            !energies::FaceTakesSample(rotation * ToVec3(samples.normals[k]), neighbours, rotation, t.normal)) {
          continue;
        }
        t.node = int(i);
        t.offset = offset;
        t.radius = radius;
        t.colliding = uint32_t(i);
        t.sample = uint32_t(k);
        SetSurfaceCoefficients(R.contact, B.contact, samples.weights[k], eval.fadeFriction, t);
        t.threshold = B.contact.GetPenaltyThresholdDist(R.padThreshold);
        t.hasNormal = samples.elements[k] >= 0;
        t.sampleNormal = ToVec3(samples.normals[k]);
        t.sharpCorner = neighbours.size > 0;
        terms.push_back(t);
        touching[b] = 1;
        rigidTouching[i] = 1;
      }
    });
  }
  // Bodies that may touch start from x + h v rather than their free motion.
  for (size_t i = 0; i < _entries.size(); ++i) {
    if (touching[i]) node_stage::StartFromVelocities(_entries[i].offsets, _entries[i].body->velocities, h, u);
  }
  for (size_t i = 0; i < _bodies.size(); ++i) {
    if (rigidTouching[i] && poses[i].offset >= 0) u.segment<3>(poses[i].offset) = h * ToVec3(_bodies[i].linearVelocity);
  }
  return energies::SoftSurfaceContacts::Started(std::move(terms), h, eval, poses);
}

bool SoftStage::SampleOf(int pose, uint32_t& contactId, uint32_t& sample, SampleSite* site) const {
  for (const Entry& e : _entries) {
    if (pose >= e.firstPose && pose < e.firstSample + int(e.body->NumSamples())) {
      contactId = physics::SoftContactId(e.id);
      if (pose < e.firstSample) {  // a node
        sample = uint32_t(pose - e.firstPose);
        if (site != nullptr) *site = SampleSite{1, {int32_t(sample), 0, 0}, {1.0, 0.0, 0.0}, -1, Real3{{0.0, 0.0, 0.0}}};
        return true;
      }
      sample = uint32_t(pose - e.firstSample);
      if (site != nullptr) {
        site->count = 3;
        e.body->SampleNodes(sample, site->nodes, site->weights);
        site->element = e.body->samples->elements[sample];
        site->parametric = e.body->samples->parametric[sample];
      }
      return true;
    }
  }
  return false;
}

bool SoftStage::Finish(const physics::StageSetup& setup, const physics::StageSolution& solution) {
  const solver::Vector& u = solution.u;
  const double h = setup.h;
  bool finite = true;
  for (Entry& e : _entries) {
    finite = node_stage::StepNodes(e.body->positions, e.offsets, u, h, e.positions, e.velocities) && finite;
  }
  return finite;
}

void SoftStates::Read(size_t i, double* state) const {
  const physics::SoftBody& b = _bodies[i];
  solver::GatherValues({&b.positions, &b.velocities}, state);
}

void SoftStates::Write(size_t i, const double* state) {
  physics::SoftBody& b = _bodies[i];
  solver::ScatterValues(state, {&b.positions, &b.velocities});
}

void SoftStates::Retract(size_t i, const double* base, const double* tangent, double* config) const {
  for (size_t k = 0; k < ConfigSize(i); ++k) config[k] = base[k] + tangent[k];
}

void SoftStates::Difference(size_t i, const double* base, const double* config, double* tangent) const {
  for (size_t k = 0; k < ConfigSize(i); ++k) tangent[k] = config[k] - base[k];
}

void SoftStage::Commit() {
  // Copied element by element: the arrays keep their addresses.
  for (Entry& e : _entries) node_stage::CommitNodes(e.positions, e.velocities, *e.body);
}

void TakeSurfaceHit(const physics::SoftSurfaceCollider::Hit& hit, int firstPose, energies::SoftSurfaceContactTerm& t) {
  t.count = hit.count;
  for (int k = 0; k < hit.count; ++k) {
    t.surface[k] = firstPose + hit.nodes[k];
    t.surfaceNodes[k] = hit.nodes[k];
    t.weights[k] = hit.weights[k];
  }
  t.normal = hit.normal;
  t.surfaceNormalTurns = true;  // (a soft body's surface turns with its nodes within the stage)
}

}  // namespace kelvo::bodies
