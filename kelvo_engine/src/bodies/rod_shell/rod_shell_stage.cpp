#include "bodies/rod_shell/rod_shell_stage.h"

#include <algorithm>
#include <cmath>

#include "bodies/node_stage.h"
#include "energies/rigid_coordinates.h"
#include "bodies/rod_shell/rod_shell_energy.h"

namespace kelvo::bodies {

namespace {

namespace st = energies::stencils;

// The start tangent and material axis of rod element k of `body` with node positions `positions` and
// material axes `frames`.
st::RodElementStart ElementStartOf(const physics::RodShellBody& body, const double* positions, const double* frames,
                                   size_t k) {
  const int32_t a = body.elements[2 * k], b = body.elements[2 * k + 1];
  st::RodElementStart s;
  s.t0 = (Eigen::Map<const Vec3>(positions + 3 * size_t(b)) - Eigen::Map<const Vec3>(positions + 3 * size_t(a))).normalized();
  s.m0 = Eigen::Map<const Vec3>(frames + 3 * k);
  return s;
}

// The element's tangent at node positions `positions`.
Vec3 ElementTangent(const physics::RodShellBody& body, const double* positions, size_t k) {
  const int32_t a = body.elements[2 * k], b = body.elements[2 * k + 1];
  return (Eigen::Map<const Vec3>(positions + 3 * size_t(b)) - Eigen::Map<const Vec3>(positions + 3 * size_t(a))).normalized();
}

// The start axis of rod element k carried to its tangent at node positions `positions` and turned by
// `twist`, then made exactly unit and perpendicular again.
Vec3 CarriedAxis(const physics::RodShellBody& body, const st::RodElementStart& start, const double* positions, size_t k,
                 double twist) {
  const int32_t a = body.elements[2 * k], b = body.elements[2 * k + 1];
  const Vec3 d = Eigen::Map<const Vec3>(positions + 3 * size_t(b)) - Eigen::Map<const Vec3>(positions + 3 * size_t(a));
  energies::jet::V3<double> t, m1;
  st::RodMaterialAxis<double>({0.0, 0.0, 0.0}, {d.x(), d.y(), d.z()}, twist, start, t, m1);
  const Vec3 tv(t.x, t.y, t.z);
  const Vec3 m(m1.x, m1.y, m1.z);
  return (m - m.dot(tv) * tv).normalized();
}

}  // namespace

void RodShellStage::Layout(std::vector<RigidPose>& poses, int& numDofs, solver::LinearSystemLayout& layout) {
  for (physics::RodShellBody& slot : _bodies) {
    physics::RodShellBody* body = &slot;
    if (!body->alive) continue;
    Entry entry;
    entry.body = body;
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
      // The start axis carried to the new tangent and turned by the solved twist (a held twist: none).
      const double theta = e.twistOffsets[k] >= 0 ? u[e.twistOffsets[k]] : 0.0;
      const Vec3 m = CarriedAxis(body, body.ElementStart(int32_t(k)), e.positions.data(), k, theta);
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

std::vector<int> RodShellStage::ElementCoordinates(const physics::RodShellBody* body, int32_t element) const {
  std::vector<int> dofs(7, -1);
  for (const Entry& e : _entries) {
    if (e.body != body || size_t(element) >= e.twistOffsets.size()) continue;
    for (int n = 0; n < 2; ++n) {
      const int o = e.offsets[size_t(body->elements[2 * size_t(element) + size_t(n)])];
      for (int i = 0; i < 3 && o >= 0; ++i) dofs[size_t(3 * n + i)] = o + i;
    }
    dofs[6] = e.twistOffsets[size_t(element)];
  }
  return dofs;
}

void RodShellStage::Commit() {
  // Copied element by element: the arrays keep their addresses.
  for (Entry& e : _entries) {
    node_stage::CommitNodes(e.positions, e.velocities, *e.body);
    std::copy(e.frames.begin(), e.frames.end(), e.body->frames.begin());
    std::copy(e.twistRates.begin(), e.twistRates.end(), e.body->twistRates.begin());
  }
}

void RodShellStates::Read(size_t i, double* state) const {
  const physics::RodShellBody& b = _bodies[i];
  solver::GatherValues({&b.positions, &b.frames, &b.velocities, &b.twistRates}, state);
}

void RodShellStates::Write(size_t i, const double* state) {
  physics::RodShellBody& b = _bodies[i];
  solver::ScatterValues(state, {&b.positions, &b.frames, &b.velocities, &b.twistRates});
}

void RodShellStates::Retract(size_t i, const double* base, const double* tangent, double* config) const {
  const physics::RodShellBody& b = _bodies[i];
  const size_t n = b.positions.size();
  for (size_t k = 0; k < n; ++k) config[k] = base[k] + tangent[k];
  for (size_t k = 0; k < b.twistRates.size(); ++k) {
    const Vec3 m = CarriedAxis(b, ElementStartOf(b, base, base + n, k), config, k, tangent[n + k]);
    for (int c = 0; c < 3; ++c) config[n + 3 * k + size_t(c)] = m[c];
  }
}

void RodShellStates::Difference(size_t i, const double* base, const double* config, double* tangent) const {
  const physics::RodShellBody& b = _bodies[i];
  const size_t n = b.positions.size();
  for (size_t k = 0; k < n; ++k) tangent[k] = config[k] - base[k];
  for (size_t k = 0; k < b.twistRates.size(); ++k) {
    // The angle from the base axis carried to the element's tangent to its axis, about the tangent.
    const st::RodElementStart start = ElementStartOf(b, base, base + n, k);
    const Vec3 t = ElementTangent(b, config, k);
    const energies::jet::V3<double> carried =
        st::Transport<double>({start.t0.x(), start.t0.y(), start.t0.z()}, {t.x(), t.y(), t.z()},
                              {start.m0.x(), start.m0.y(), start.m0.z()});
    const Vec3 u(carried.x, carried.y, carried.z);
    const Vec3 m = Eigen::Map<const Vec3>(config + n + 3 * k);
    tangent[n + k] = std::atan2(u.cross(m).dot(t), u.dot(m));
  }
}

}  // namespace kelvo::bodies
