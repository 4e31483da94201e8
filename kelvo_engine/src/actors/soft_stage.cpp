/*
 * Gives every node of the live soft bodies a translation-only pose, and every free node three
 * solver coordinates holding its displacement over the step. Layout fills the entries that the
 * other methods walk, so it runs first. Start writes a guess that AddContactTerms may overwrite
 * for bodies near a collider. Finish keeps the solved state in the entries, and the bodies change
 * only in Commit, so a solution that is not finite can be dropped with nothing to undo.
 */
#include "actors/soft_stage.h"

#include <algorithm>
#include <cmath>

#include "energies/soft_body_energy.h"

namespace kelvo::actors {

namespace {

Vec3 ToVec3(const Real3& v) { return Vec3(v[0], v[1], v[2]); }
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

// Appends to `_entries` without clearing, so one call serves a stage. With 2 poses and 12 DoFs
// already laid out, a body of 3 nodes whose middle one is fixed gets firstPose 2 and offsets {12,
// -1, 15}, and numDofs ends at 18.
void SoftStage::Layout(std::vector<RigidPose>& poses, int& numDofs, solver::LinearSystemLayout& layout) {
  for (auto& body : _soft) {
    if (!body->alive) continue;
    Entry entry;
    entry.body = body.get();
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
        // One actor offset per body, at its first free node; a body with all nodes fixed adds
        // none.
        if (first) layout.actorOffsets.push_back(numDofs);
        first = false;
        p.offset = numDofs;
        entry.offsets[size_t(n)] = numDofs;
        layout.blockSizes.push_back(3);
        numDofs += 3;
      }
      // Fixed nodes get a pose too, with offset -1, so that firstPose + n is node n's pose.
      poses.push_back(p);
    }
    _entries.push_back(std::move(entry));
  }
}

void SoftStage::Start(solver::Vector& u, solver::Vector& weights, double h, const Real3& gravity) const {
  const Vec3 g = ToVec3(gravity);
  for (const Entry& e : _entries) {
    const physics::SoftBody& body = *e.body;
    for (size_t n = 0; n < e.offsets.size(); ++n) {
      const int o = e.offsets[n];
      if (o < 0) continue;
      Vec3 dx = h * NodeAt(body.velocities, n);
      // With h = 0.01, v = (1, 0, 0) and g = (0, 0, -10) the guess is (0.01, 0, -0.001).
      if (body.hasGravity && body.hasInertia) dx += h * h * g;
      u.segment<3>(o) = dx;
      const double m = body.nodeMass[n];
      // A node without mass takes weight 1, which avoids a division by zero.
      weights.segment<3>(o).setConstant(m > 0.0 ? 1.0 / m : 1.0);
    }
  }
}

std::unique_ptr<energies::Energy> SoftStage::MakeEnergy(double h, const Real3& gravity) const {
  if (_entries.empty()) return nullptr;
  std::vector<energies::SoftBodyTerm> terms;
  for (const Entry& e : _entries) {
    energies::SoftBodyTerm t;
    t.body = e.body;
    t.firstPose = e.firstPose;
    t.gravity = ToVec3(gravity);
    terms.push_back(t);
  }
  return std::make_unique<energies::SoftBodies>(std::move(terms), h);
}

void SoftStage::AddContactTerms(double h, bool fadeFriction, solver::Vector& u,
                                std::vector<energies::ContactTerm>& terms) const {
  for (const Entry& e : _entries) {
    const physics::SoftBody& body = *e.body;
    // Distance at which the body's own contact settings can matter: threshold 0.002, half distance
    // 0.001 and error bound 0.0005 give 0.0045. A negative threshold counts as zero.
    const double reach = std::max(body.contact.GetPenaltyThresholdDist(false), 0.0) +
                         2.0 * body.contact.penaltySmoothingHalfDistance + body.contact.distanceErrorBound;
    bool touching = false;
    for (size_t i = 0; i < _bodies.size(); ++i) {
      const physics::PhysicsWorld::Body& b = _bodies[i];
      if (!b.alive || !b.shape || !_world.IsLayerContactEnabled(body.layer, b.layer)) continue;
      const Mat3d Rt = ToMat(b.rotationMatrix).transpose();
      const double colliderReach = std::max(b.contact.GetPenaltyThresholdDist(false), 0.0) +
                                   2.0 * b.contact.penaltySmoothingHalfDistance + b.contact.distanceErrorBound;
      for (size_t s = 0; s < body.surfaceNodes.size(); ++s) {
        const int32_t n = body.surfaceNodes[s];
        const Vec3 x = NodeAt(body.positions, size_t(n));
        const Vec3 v = NodeAt(body.velocities, size_t(n));
        // World to shape frame: the offset from the centre of mass is rotated back, then shifted
        // by the centre's place in that frame.
        const Vec3 local = Rt * (x - ToVec3(b.position)) + ToVec3(b.comLocal);
        Real3 gradient;
        const double distance = b.shape->SignedDistance(Real3{{local.x(), local.y(), local.z()}}, gradient);
        // The larger reach plus twice the travel at the current speeds: 0.0045 with h = 0.01, node
        // speed 1 and speed bound 0.5 gives 0.0345.
        const double limit = std::max(reach, colliderReach) + h * (v.norm() + b.speedBound) * 2.0;
        // Written as a negation so that a NaN distance is skipped as well.
        if (!(distance < limit)) continue;
        energies::ContactTerm t;
        t.colliding = e.firstPose + n;
        t.collider = int(i);
        t.r = Vec3::Zero();
        t.shape = b.shape.get();
        t.colliderCom = ToVec3(b.comLocal);
        energies::SetPairCoefficients(body.contact, b.contact, b.isStatic, body.surfaceArea[s], t);
        t.fadeFriction = fadeFriction;
        terms.push_back(t);
        touching = true;
      }
    }
    // One touching node resets the guess of the whole body, so this has to run after Start.
    if (!touching) continue;
    for (size_t n = 0; n < e.offsets.size(); ++n) {
      if (e.offsets[n] >= 0) u.segment<3>(e.offsets[n]) = h * NodeAt(body.velocities, n);
    }
  }
}

bool SoftStage::Finish(const solver::Vector& u, double h) {
  bool finite = true;
  for (Entry& e : _entries) {
    const physics::SoftBody& body = *e.body;
    // Fixed nodes keep these copied positions and the zero velocities below.
    e.positions = body.positions;
    e.velocities.assign(body.velocities.size(), 0.0);
    for (size_t n = 0; n < e.offsets.size(); ++n) {
      const int o = e.offsets[n];
      if (o < 0) continue;
      for (int k = 0; k < 3; ++k) {
        // Displacements count from the start of the step: u = 0.002 with h = 0.01 gives velocity
        // 0.2.
        e.positions[n * 3 + k] = body.positions[n * 3 + k] + u[o + k];
        e.velocities[n * 3 + k] = u[o + k] / h;
        finite = finite && std::isfinite(e.positions[n * 3 + k]) && std::isfinite(e.velocities[n * 3 + k]);
      }
    }
  }
  return finite;
}

// Needs a preceding Finish; before it the entry arrays are empty and nothing is copied.
void SoftStage::Commit() {
  // Copied element by element: the arrays keep their addresses.
  for (Entry& e : _entries) {
    std::copy(e.positions.begin(), e.positions.end(), e.body->positions.begin());
    std::copy(e.velocities.begin(), e.velocities.end(), e.body->velocities.begin());
  }
}

}  // namespace kelvo::actors
