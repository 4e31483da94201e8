#include "bodies/rod_shell/rod_shell_stage.h"

#include <algorithm>
#include <cmath>

#include "bodies/node_stage.h"
#include "energies/rigid_coordinates.h"
#include "bodies/rod_shell/rod_shell_energy.h"

namespace kelvo::bodies {

namespace {


}  // namespace

void RodShellStage::Layout(std::vector<RigidPose>& poses, int& numDofs, solver::LinearSystemLayout& layout) {
  for (auto& body : _bodies) {
    if (!body->alive) continue;
    Entry entry;
    entry.body = body.get();
    entry.firstPose = int(poses.size());
    if (body->IsRod() || std::find(body->fixed.begin(), body->fixed.end(), 0) != body->fixed.end()) {
      layout.actorOffsets.push_back(numDofs);
    }
    const int32_t numNodes = body->NumNodes();
    entry.offsets.assign(size_t(numNodes), -1);
    for (int32_t n = 0; n < numNodes; ++n) {
      RigidPose p;
      p.point = true;
      p.x0 = body->Node(body->positions, n);
      p.x = p.x0;
      if (!body->fixed[size_t(n)]) {
        p.offset = numDofs;
        entry.offsets[size_t(n)] = numDofs;
        layout.blockSizes.push_back(3);
        numDofs += 3;
      }
      poses.push_back(p);
    }
    if (body->IsRod()) {
      for (int32_t e = 0; e < body->NumElements(); ++e) {
        if (body->twistHeld[size_t(e)]) {
          entry.twistOffsets.push_back(-1);
          continue;
        }
        entry.twistOffsets.push_back(numDofs);
        layout.blockSizes.push_back(1);
        ++numDofs;
      }
    }
    _entries.push_back(std::move(entry));
  }
}

void RodShellStage::Start(const physics::StageSetup& setup, const std::vector<RigidPose>&, solver::Vector& u, solver::Vector& weights) {
  const double h = setup.h;
  for (const Entry& e : _entries) {
    const physics::RodShellBody& body = *e.body;
    for (size_t n = 0; n < e.offsets.size(); ++n) {
      const int o = e.offsets[n];
      if (o < 0) continue;
      // x + h v: a free fall would stretch the stiff elements next to held nodes far beyond
      // what the step will end with.
      u.segment<3>(o) = h * body.Node(body.velocities, int32_t(n));
      weights.segment<3>(o).setConstant(1.0 / body.nodeMass[n]);
    }
    for (size_t k = 0; k < e.twistOffsets.size(); ++k) {
      if (e.twistOffsets[k] < 0) continue;
      u[e.twistOffsets[k]] = h * body.twistRates[k];
      weights[e.twistOffsets[k]] = 1.0 / body.twistInertia[k];
    }
  }
}

std::unique_ptr<energies::Energy> RodShellStage::MakeEnergy(const physics::StageSetup& setup, const std::vector<RigidPose>& poses) {
  const double h = setup.h;
  const Real3& gravity = setup.gravity;
  if (_entries.empty()) return nullptr;
  std::vector<energies::RodShellBodyTerm> terms;
  for (const Entry& e : _entries) {
    energies::RodShellBodyTerm t;
    t.body = e.body;
    t.firstPose = e.firstPose;
    t.twistOffsets = e.twistOffsets;
    if (e.body->IsRod()) {
      for (int32_t k = 0; k < e.body->NumElements(); ++k) t.starts.push_back(e.body->ElementStart(k));
    }
    t.gravity = ToVec3(gravity);
    terms.push_back(std::move(t));
  }
  return std::make_unique<energies::RodShellEnergy>(std::move(terms), h, poses);
}

void RodShellStage::AddContactTerms(const physics::StageSetup& setup, const std::vector<RigidPose>&, solver::Vector& u,
                                    std::vector<energies::ContactTerm>& terms) {
  const double h = setup.h;
  const bool fadeFriction = setup.eval->fadeFriction;
  for (const Entry& e : _entries) {
    const physics::RodShellBody& body = *e.body;
    // Every node with a share of the body's measure is a sample, as a sphere of the body's radius.
    // Rods and shells are point clouds (or have no collider): the colliders' extra threshold padding
    // applies. A rod's contact traction lies on a line: its penalty (per unit area) takes the
    // colliding length scale, so that a node's share of the centreline [m] times it is an area.
    node_stage::NodeSamples samples{body.contact, body.layer, body.positions, body.velocities,
                                    e.firstPose,  true,       body.radius};
    samples.padThreshold = true;
    const double lengthScale =
        body.IsRod() ? body.contact.collidingPenaltyLengthScale : 1.0;
    auto forSamples = [&](auto visit) {
      for (int32_t n = 0; n < body.NumNodes(); ++n) {
        if (body.sampleArea[size_t(n)] > 0.0) visit(n, body.sampleArea[size_t(n)] * lengthScale);
      }
    };
    if (node_stage::AddRigidContacts(_filter, _rigid, samples, forSamples, h, fadeFriction, terms)) {
      node_stage::StartFromVelocities(e.offsets, body.velocities, h, u);
    }
  }
}

bool RodShellStage::Finish(const physics::StageSetup& setup, const physics::StageSolution& solution) {
  const solver::Vector& u = solution.u;
  const double h = setup.h;
  bool finite = true;
  for (Entry& e : _entries) {
    const physics::RodShellBody& body = *e.body;
    node_stage::StepNodes(body.positions, e.offsets, u, h, e.positions, e.velocities);
    e.frames = body.frames;
    e.twistRates = body.twistRates;
    for (size_t k = 0; k < e.twistOffsets.size(); ++k) {
      // The start axis carried to the new tangent and turned by the solved twist, then made exactly
      // unit and perpendicular again.
      const energies::stencils::RodElementStart start = body.ElementStart(int32_t(k));
      const int32_t a = body.elements[2 * k], b = body.elements[2 * k + 1];
      const Vec3 d = Eigen::Map<const Vec3>(&e.positions[3 * size_t(b)]) - Eigen::Map<const Vec3>(&e.positions[3 * size_t(a)]);
      energies::jet::V3<double> t, m1;
      const double theta = e.twistOffsets[k] >= 0 ? u[e.twistOffsets[k]] : 0.0;
      energies::stencils::RodMaterialAxis<double>({0.0, 0.0, 0.0}, {d.x(), d.y(), d.z()}, theta, start, t, m1);
      const Vec3 tv(t.x, t.y, t.z);
      Vec3 m(m1.x, m1.y, m1.z);
      m = (m - m.dot(tv) * tv).normalized();
      for (int c = 0; c < 3; ++c) e.frames[3 * k + size_t(c)] = m[c];
      e.twistRates[k] = theta / h;
    }
    for (double x : e.positions) finite = finite && std::isfinite(x);
    for (double x : e.velocities) finite = finite && std::isfinite(x);
    for (double x : e.frames) finite = finite && std::isfinite(x);
    for (double x : e.twistRates) finite = finite && std::isfinite(x);
  }
  return finite;
}

void RodShellStage::Commit() {
  // Copied element by element: the arrays keep their addresses.
  for (Entry& e : _entries) {
    node_stage::CommitNodes(e.positions, e.velocities, *e.body);
    std::copy(e.frames.begin(), e.frames.end(), e.body->frames.begin());
    std::copy(e.twistRates.begin(), e.twistRates.end(), e.body->twistRates.begin());
  }
}

}  // namespace kelvo::bodies
