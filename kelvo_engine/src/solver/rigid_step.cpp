// PhysicsWorld::SolveImplicitStage: one minimisation of the incremental potential over the
// generalized coordinates of every dynamic body (6 per body, in body order), then the new state: a
// backward-Euler step of the given length from the bodies' current state. The integration methods
// (solver/integration.cpp) are built from such stages.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>

#include "actors/articulated_stage.h"
#include "energies/articulated_contact.h"
#include "actors/rigid_free_motion.h"
#include "actors/rod_shell_stage.h"
#include "actors/soft_stage.h"
#include "energies/constraint.h"
#include "energies/contact.h"
#include "energies/pose_derivatives.h"
#include "energies/rigid_inertia.h"
#include "energies/spring.h"
#include "physics/eigen_convert.h"
#include "physics/world_internal.h"
#include "solver/chunks.h"
#include "solver/nonlinear_solver.h"
#include "solver/rigid_step_derivatives.h"

namespace kelvo::physics {

namespace {

using actors::RigidPose;
using solver::Mat3d;
using solver::Vec3;

// Bodies (and contact terms) per chunk of the parallel loops of a stage.
constexpr size_t kBodyChunk = 256;

// The velocity of the body's material point at world position p (zero for a static body).
Real3 PointVelocity(const PhysicsWorld::Body& b, const Real3& p) {
  if (!b.IsDynamic()) return Real3{{0.0, 0.0, 0.0}};
  return b.linearVelocity + Cross(b.angularVelocity, p - b.position);
}

// The scene's incremental potential as the non-linear solver sees it.
class SceneObjective final : public solver::Objective {
 public:
  // `trialPoses`: storage for the poses of the line search's trial moves (any content).
  SceneObjective(std::vector<RigidPose> poses, std::vector<RigidPose> trialPoses, int numDofs)
      : _poses(std::move(poses)), _to(std::move(trialPoses)), _numDofs(numDofs) {}

  void AddEnergy(std::unique_ptr<energies::Energy> energy) { _energies.push_back(std::move(energy)); }
  // Coordinates held where they are (boundary conditions), sorted.
  void SetFixed(std::vector<int> fixed) { _fixed = std::move(fixed); }
  solver::Vector& Weights() { return _weights; }
  const std::vector<RigidPose>& Poses() const { return _poses; }
  // Hands the pose storage on (to the next stage): the poses, then the trial poses.
  void TakePoses(std::vector<RigidPose>& poses, std::vector<RigidPose>& trialPoses) {
    poses = std::move(_poses);
    trialPoses = std::move(_to);
  }

  double MaxStepFraction(const solver::Vector& u, const solver::Vector& d) override {
    SetPoses(u);
    if (_toAt.size() == 0) {  // the first trial move: the start poses copied
      _to.resize(_poses.size());
      solver::ForEachIndex(_poses.size(), kBodyChunk, [&](size_t i) { _to[i] = _poses[i]; });
    }
    SetPoses(u + d, _to, _toAt);
    double fraction = 1.0;
    for (const auto& e : _energies) fraction = std::min(fraction, e->MaxStepFraction(u, d, _poses, _to));
    return fraction;
  }

  void SetPoses(const solver::Vector& u) { SetPoses(u, _poses, _posesAt); }

  // Per pose, the forces between movable bodies at u and the couples that put each reaction where
  // its action is.
  void PairForces(const solver::Vector& u, std::vector<Vec3>& forces, std::vector<Vec3>& couples) {
    SetPoses(u);
    forces.assign(_poses.size(), Vec3::Zero());
    couples.assign(_poses.size(), Vec3::Zero());
    for (const auto& e : _energies) e->AddPairForces(u, _poses, forces, couples);
  }

  // The forces on articulated links from outside their bodies at u.
  void LinkForces(const solver::Vector& u, std::vector<energies::LinkForce>& forces) {
    SetPoses(u);
    forces.clear();
    for (const auto& e : _energies) e->AddLinkForces(u, _poses, forces);
  }

  int NumDofs() const override { return _numDofs; }
  bool Evaluate(const solver::Vector& u, int want, solver::Assembly& out) override {
    SetPoses(u);
    out.Reset(_numDofs, want);
    for (const auto& e : _energies) e->Add(u, _poses, out);
    out.FixCoordinates(_fixed);
    return std::isfinite(out.energy) && (!out.WantsGradient() || out.gradient.allFinite());
  }
  bool Lag(const solver::Vector& u) override {
    SetPoses(u);
    bool changed = false;
    for (const auto& e : _energies) changed = e->Lag(_poses) || changed;
    return changed;
  }
  const solver::Vector& ResidualWeights() const override { return _weights; }
  bool HasExactSaturation() const override {
    return std::any_of(_energies.begin(), _energies.end(), [](const auto& e) { return e->HasExactSaturation(); });
  }
  // The terms' exact derivatives at u; false when a term has none.
  bool AddPoseDerivatives(const solver::Vector& u, energies::PoseDerivatives& out) {
    SetPoses(u);
    for (const auto& e : _energies) {
      if (!e->AddPoseDerivatives(_poses, out)) return false;
    }
    return true;
  }

 private:
  // Sets the poses at u; `at` is where they were set last (a pose whose coordinates did not change
  // is left as it is).
  static void SetPoses(const solver::Vector& u, std::vector<RigidPose>& poses, solver::Vector& at) {
    const bool known = at.size() == u.size();
    solver::ForEachIndex(poses.size(), kBodyChunk, [&](size_t i) {
      RigidPose& p = poses[i];
      if (p.offset < 0) {
        if (!known) p.SetFixed();
        return;
      }
      const size_t bytes = sizeof(double) * (p.point ? 3 : 6);
      if (known && std::memcmp(u.data() + p.offset, at.data() + p.offset, bytes) == 0) return;
      p.Evaluate(u.data() + p.offset);
    });
    at = u;
  }

  std::vector<RigidPose> _poses, _to;  // at the iterate; at the end of a trial move
  solver::Vector _posesAt, _toAt;
  int _numDofs;
  std::vector<std::unique_ptr<energies::Energy>> _energies;
  solver::Vector _weights;
  std::vector<int> _fixed;
};

// Large buffers a stage leaves to the next one, so that a step does not allocate and initialise them
// again on the stepping thread: the poses (at the start, and those of the line search), the free
// motions, the new states, the contact energy's terms, records and assembly parts, and the reported
// samples.
struct StageBuffers {
  std::vector<RigidPose> poses, trialPoses;
  std::vector<actors::RigidFreeMotion> free;
  std::vector<PhysicsWorld::StageProbe::Next> next;
  energies::Contacts::Storage contacts;
  std::vector<ContactSample> samples;
};

// The probe's view of a stage evaluated at its solution u: residual, couplings, new state, contact
// forces.
void FillProbe(PhysicsWorld::StageProbe& probe, SceneObjective& objective, const solver::Vector& u,
               const std::vector<RigidPose>& poses, const std::vector<PhysicsWorld::ContactCandidate>& candidates,
               std::vector<PhysicsWorld::StageProbe::Next> next, const std::vector<ContactSample>& samples) {
  const size_t numBodies = next.size();
  probe.offsets.assign(numBodies, -1);
  std::vector<int> bodyOfOffset(size_t(objective.NumDofs()) / 6 + 1, -1);
  for (size_t i = 0; i < numBodies; ++i) {
    probe.offsets[i] = poses[i].offset;
    if (poses[i].offset >= 0) bodyOfOffset[size_t(poses[i].offset) / 6] = int(i);
  }
  solver::Assembly assembly;
  objective.Evaluate(u, solver::Assembly::kGradient | (probe.wantCouplings ? solver::Assembly::kHessian : 0),
                     assembly);
  probe.gradient.assign(assembly.gradient.data(), assembly.gradient.data() + assembly.gradient.size());
  probe.couplings.clear();
  for (const auto& t : assembly.Triplets()) {
    const int a = bodyOfOffset[size_t(t.row()) / 6], b = bodyOfOffset[size_t(t.col()) / 6];
    if (a >= 0 && b >= 0 && a != b) probe.couplings.emplace_back(BodyId(a), BodyId(b));
  }
  for (const auto& c : candidates) {
    if (!probe.wantCouplings) break;
    if (poses[c.colliding].offset >= 0 && poses[c.collider].offset >= 0) {
      probe.couplings.emplace_back(c.colliding, c.collider);
    }
  }
  std::sort(probe.couplings.begin(), probe.couplings.end());
  probe.couplings.erase(std::unique(probe.couplings.begin(), probe.couplings.end()), probe.couplings.end());
  probe.next = std::move(next);
  probe.contactForce.assign(numBodies, Real3{{0.0, 0.0, 0.0}});
  probe.pairForces.clear();
  for (const ContactSample& s : samples) {
    if (s.colliding >= numBodies || s.collider >= numBodies) continue;  // soft bodies are not probed
    probe.contactForce[s.colliding] = probe.contactForce[s.colliding] + s.force;
    probe.contactForce[s.collider] = probe.contactForce[s.collider] - s.force;
    probe.pairForces.push_back({s.colliding, s.collider, s.force});
    probe.pairForces.push_back({s.collider, s.colliding, Real3{{0.0, 0.0, 0.0}} - s.force});
  }
}

// A rigid colliding side's sample lies in one of its boundary triangles (a soft body's is a node, a
// link's a point of its shape).
void SetElement(const RigidBodyList& bodies, ContactSample& s) {
  if (s.colliding >= bodies.size() || !bodies[s.colliding].samples) return;
  const BoundarySamples& bodySamples = *bodies[s.colliding].samples;
  s.element = bodySamples.elements[s.sample];
  s.parametric = bodySamples.parametric[s.sample];
}

// A sample's element, area, gap, point, normal and force as its contact term reported them (the sides
// and the sample set).
void SetFromActing(const RigidBodyList& bodies, const energies::Contacts::Acting& a,
                   ContactSample& s) {
  SetElement(bodies, s);
  s.area = a.term->area;
  s.distance = a.distance;
  s.position = FromEigen(a.point);
  s.normal = FromEigen(a.normal);
  s.force = FromEigen(a.force);
}

// The contacts of links (with rigid bodies, soft nodes and other links) as contact samples.
void ReportLinkContacts(const energies::ArticulatedLinkContacts& contacts, const solver::Vector& u,
                        const std::vector<RigidPose>& poses, const RigidBodyList& bodies,
                        const actors::SoftStage& soft, std::vector<ContactSample>& samples) {
  using Side = energies::ArticulatedLinkContacts::Side;
  // A side by contact id (a soft node pose gives its body's id and the node), or a link.
  auto name = [&](const Side& side, BodyId& body, uint32_t& articulated, int32_t& link, uint32_t* node) {
    if (side.pose < 0) {
      body = ContactSample::kLinkSide;
      articulated = side.body->slot;
      link = side.link;
      return true;
    }
    body = BodyId(side.pose);
    if (size_t(side.pose) < bodies.size()) return true;
    uint32_t ignored = 0;
    return soft.SampleOf(side.pose, body, node != nullptr ? *node : ignored);
  };
  contacts.Report(u, poses, [&](const Side& a, const Side& b, const energies::Contacts::Acting& acting) {
    ContactSample s;
    s.sample = acting.term->sample;
    if (!name(a, s.colliding, s.collidingArticulated, s.collidingLink, &s.sample) ||
        !name(b, s.collider, s.colliderArticulated, s.colliderLink, nullptr)) {
      return;
    }
    SetFromActing(bodies, acting, s);
    samples.push_back(s);
  });
}

}  // namespace

Real3 PhysicsWorld::SidePointVelocity(const ContactSample& s, bool collider,
                                      const std::vector<std::vector<actors::LinkFrame>>& linkFrames) const {
  const BodyId body = collider ? s.collider : s.colliding;
  const Real3 p = collider ? s.position - s.normal * s.distance : s.position;
  if (body == ContactSample::kLinkSide) {
    const uint32_t articulated = collider ? s.colliderArticulated : s.collidingArticulated;
    const size_t link = size_t(collider ? s.colliderLink : s.collidingLink);
    const ArticulatedBody& b = _articulatedBodies[articulated];
    const Vec3 v(&b.linkVelocities[link * 6]), w(&b.linkVelocities[link * 6 + 3]);
    return FromEigen(v + w.cross(ToEigen(p) - linkFrames[articulated][link].com));
  }
  if (!IsSoftContactId(body)) return PointVelocity(_bodies[body], p);
  const SoftBody& soft = _softBodies[body & ~kSoftContactTag];
  const int32_t node = int32_t(s.sample);
  const double one = 1.0;
  const int count = collider ? s.colliderNodeCount : 1;
  const int32_t* nodes = collider ? s.colliderNodes : &node;
  const double* weights = collider ? s.colliderWeights : &one;
  Real3 v{{0.0, 0.0, 0.0}};
  for (int k = 0; k < count; ++k) {
    for (size_t c = 0; c < 3; ++c) v[c] += weights[k] * soft.velocities[3 * size_t(nodes[k]) + c];
  }
  return v;
}

PhysicsWorld::Body* PhysicsWorld::DynamicBody(BodyId body) {
  return body < _bodies.size() && _bodies[body].IsDynamic() ? &_bodies[body] : nullptr;
}

bool PhysicsWorld::ProbeImplicitStage(double dt, StageProbe& probe, Error& error) {
  if (!error.IsOK()) return false;
  const StepStatistics stats = _stats;
  const bool ok = SolveImplicitStage(dt, dt, error, &probe);
  _stats = stats;
  return ok;
}

bool PhysicsWorld::SolveImplicitStage(double dt, double rotationStep, Error& error, StageProbe* probe) {
  _stats = StepStatistics{};
  if (!_stageBuffers) _stageBuffers = std::make_shared<StageBuffers>();
  StageBuffers& buffers = *static_cast<StageBuffers*>(_stageBuffers.get());

  // Poses at the start of the step and the layout of the coordinates; the last pose is the
  // fixed world (spring ends attached to it). The offsets in body order, then the poses in parallel.
  const size_t numBodies = _bodies.size();
  std::vector<int> offsets(numBodies, -1);
  std::vector<uint32_t> dynamicBodies;
  int numDofs = 0;
  solver::LinearSystemLayout layout;
  std::vector<uint8_t> dynamic(numBodies);  // (read from the bodies in parallel)
  solver::ForEachIndex(numBodies, kBodyChunk, [&](size_t i) { dynamic[i] = _bodies[i].IsDynamic(); });
  for (size_t i = 0; i < numBodies; ++i) {
    if (!dynamic[i]) continue;
    offsets[i] = numDofs;
    dynamicBodies.push_back(uint32_t(i));
    layout.actorOffsets.push_back(numDofs);
    layout.blockSizes.push_back(6);
    numDofs += 6;
  }
  std::vector<RigidPose> startPoses = std::move(buffers.poses);
  startPoses.resize(numBodies + 1);
  solver::ForEachIndex(numBodies + 1, kBodyChunk, [&](size_t i) {
    RigidPose& p = startPoses[i];
    p = RigidPose{};
    if (i == numBodies || !_bodies[i].alive) return;
    Body& b = _bodies[i];
    b.rotationMatrix = RotationMatrix(b.rotation);
    b.rootPosition = b.position - b.rotationMatrix * b.comLocal;
    p.x0 = ToEigen(b.position);
    p.R0 = ToEigen(b.rotationMatrix);
    p.offset = offsets[i];
  });
  actors::SoftStage soft(_softBodies, _bodies, *this);
  soft.Layout(startPoses, numDofs, layout);
  actors::RodShellStage rodShell(_rodShellBodies, _bodies, *this);
  rodShell.Layout(startPoses, numDofs, layout);
  actors::ArticulatedStage articulated(_articulatedBodies);
  articulated.Layout(numDofs, layout);
  layout.actorOffsets.push_back(numDofs);
  layout.scheduler = TaskScheduler::GetCurrent();
  SceneObjective objective(std::move(startPoses), std::move(buffers.trialPoses), numDofs);
  // (the start poses: the objective sets their iterate parts, x, R and Jr, as it goes)
  const std::vector<RigidPose>& poses = objective.Poses();

  // Free motion: the inertia targets and the initial guess.
  std::vector<actors::RigidFreeMotion> free = std::move(buffers.free);
  free.resize(numBodies);
  std::vector<energies::RigidInertiaBody> inertia(dynamicBodies.size());
  solver::Vector u(numDofs);
  solver::Vector weights(numDofs);
  solver::ForChunks(size_t(numDofs), 1024, [&](size_t begin, size_t end) {  // (zero, in parallel)
    u.segment(begin, end - begin).setZero();
  });
  solver::ForEachIndex(dynamicBodies.size(), kBodyChunk, [&](size_t k) {
    const size_t i = dynamicBodies[k];
    const Body& b = _bodies[i];
    Real3 a = b.force * b.invMass;
    if (b.hasGravity) a = _settings.gravity + a;
    const Real3 v = b.linearVelocity + a * dt;
    const Real3 dx = v * dt;
    const Mat3d I = ToEigen(b.inertiaLocal);
    const Mat3d invI = ToEigen(b.invInertiaLocal);
    const Mat3d Rt = poses[i].R0.transpose();
    actors::RigidFreeMotion& f = free[i];
    f = actors::PredictRotation(I, invI, Rt * ToEigen(b.angularVelocity), Rt * ToEigen(b.torque), rotationStep);
    f.linearVelocity = ToEigen(v);
    f.dx = ToEigen(dx);
    energies::RigidInertiaBody& body = inertia[k];
    body.offset = poses[i].offset;
    body.mass = b.mass;
    body.inertia = I;
    body.target << f.dx, f.dtheta;
    u.segment<6>(body.offset) = body.target;
    const double meanInertia = (I(0, 0) + I(1, 1) + I(2, 2)) / 3.0;
    weights.segment<3>(body.offset).setConstant(1.0 / b.mass);
    weights.segment<3>(body.offset + 3).setConstant(meanInertia > 0.0 ? 1.0 / meanInertia : 1.0);
  });

  soft.Start(u, weights, dt, _settings.gravity);
  articulated.Start(u, weights, dt, _settings.gravity);
  rodShell.Start(u, weights, dt);

  objective.Weights() = weights;
  objective.AddEnergy(std::make_unique<energies::RigidInertia>(std::move(inertia), dt, rotationStep));
  if (auto energy = soft.MakeEnergy(dt, _settings.gravity)) objective.AddEnergy(std::move(energy));
  if (auto energy = articulated.MakeEnergy(dt, _settings.experimentalEval.fittedSaturationHessian.jointFriction)) {
    objective.AddEnergy(std::move(energy));
  }
  if (auto energy = rodShell.MakeEnergy(dt, _settings.gravity, poses)) objective.AddEnergy(std::move(energy));

  // Springs whose ends are alive and not both fixed.
  std::vector<energies::SpringTerm> springs;
  const int worldPose = int(numBodies);
  for (const Spring& s : _springs) {
    if (!s.alive) continue;
    const SpringDesc& d = s.desc;
    const bool worldA = d.bodyA == kWorldBody, worldB = d.bodyB == kWorldBody;
    if ((!worldA && !_bodies[d.bodyA].alive) || (!worldB && !_bodies[d.bodyB].alive)) continue;
    const bool fixedA = worldA || _bodies[d.bodyA].isStatic, fixedB = worldB || _bodies[d.bodyB].isStatic;
    if (fixedA && fixedB) continue;
    energies::SpringTerm t;
    t.bodyA = worldA ? worldPose : int(d.bodyA);
    t.bodyB = worldB ? worldPose : int(d.bodyB);
    t.ra = worldA ? ToEigen(d.anchorA) : ToEigen(d.anchorA - _bodies[d.bodyA].comLocal);
    t.rb = worldB ? ToEigen(d.anchorB) : ToEigen(d.anchorB - _bodies[d.bodyB].comLocal);
    t.stiffness = d.stiffness;
    t.damping = d.damping;
    springs.push_back(t);
  }
  _stats.numSprings = int(springs.size());
  if (!springs.empty()) objective.AddEnergy(std::make_unique<energies::Springs>(std::move(springs), dt));
  std::vector<ConstraintId> constraintIds;
  energies::Constraints* constraints = nullptr;
  if (auto energy = MakeConstraintEnergy(poses, soft, dt, constraintIds)) {
    constraints = energy.get();
    objective.AddEnergy(std::move(energy));
  }

  if (auto energy = MakeSkinEnergy(soft, articulated, dt)) objective.AddEnergy(std::move(energy));

  // Contacts: the candidate samples with the combined parameters of their pair.
  // (the terms of the last stage are overwritten in the parallel loop below, not cleared first)
  std::vector<energies::ContactTerm> terms = std::move(buffers.contacts.terms);
  const std::vector<ContactCandidate> candidates = FindContactCandidates(dt);
  // A body that may touch something starts from x + h v rather than from its free motion: a
  // resting body is then at its solution already, instead of a free-fall step inside its support.
  std::vector<uint8_t> nearContact(numBodies, 0);
  solver::ForEachIndex(candidates.size(), kBodyChunk, [&](size_t k) {
    std::atomic_ref<uint8_t>(nearContact[candidates[k].colliding]).store(1, std::memory_order_relaxed);
    std::atomic_ref<uint8_t>(nearContact[candidates[k].collider]).store(1, std::memory_order_relaxed);
  });
  solver::ForEachIndex(dynamicBodies.size(), kBodyChunk, [&](size_t k) {
    const Body& b = _bodies[dynamicBodies[k]];
    if (nearContact[dynamicBodies[k]]) u.segment<3>(poses[dynamicBodies[k]].offset) = ToEigen(b.linearVelocity * dt);
  });
  terms.resize(candidates.size());
  solver::ForEachIndex(candidates.size(), kBodyChunk, [&](size_t k) {
    const ContactCandidate& c = candidates[k];
    const Body& a = _bodies[c.colliding];
    const Body& b = _bodies[c.collider];
    const ContactParams& pa = a.contact;
    const ContactParams& pb = b.contact;
    const BoundarySamples& samples = *a.samples;
    energies::ContactTerm& t = terms[k];
    t = energies::ContactTerm{};
    t.colliding = int(c.colliding);
    t.collider = int(c.collider);
    t.sample = c.sample;
    t.area = samples.weights[c.sample];
    t.r = ToEigen(samples.points[c.sample] - a.comLocal);
    t.radius = samples.radius;
    t.shape = b.shape.get();
    t.colliderCom = ToEigen(b.comLocal);
    t.sphereSample = a.shape->GetType() == ShapeType::eSphere;
    // A boundary triangle's sample has the triangle's normal.
    t.hasNormal = samples.elements[c.sample] >= 0;
    t.sampleNormal = ToEigen(samples.normals[c.sample]);
    energies::SetPairCoefficients(pa, pb, b.isStatic, t.area, t);
    t.fadeFriction = _settings.experimentalEval.fadeFriction;
  });
  soft.AddContactTerms(dt, _settings.experimentalEval.fadeFriction, u, terms);
  rodShell.AddContactTerms(dt, _settings.experimentalEval.fadeFriction, u, terms);
  solver::ForEachIndex(terms.size(), kBodyChunk,
                       [&](size_t k) { terms[k].explicitNormals = _settings.experimentalEval.explicitNormals; });
  energies::SoftSurfaceContacts* surfaceContacts = nullptr;
  if (auto energy = soft.MakeSurfaceContactEnergy(dt, poses, u)) {
    surfaceContacts = energy.get();
    objective.AddEnergy(std::move(energy));
  }
  objective.SetPoses(solver::Vector::Zero(numDofs));
  energies::ArticulatedLinkContacts* linkContacts = nullptr;
  if (auto energy = articulated.MakeContactEnergy(dt, _settings.experimentalEval, objective.Poses(), numDofs, _bodies,
                                                  *this, soft, u)) {
    linkContacts = energy.get();
    objective.AddEnergy(std::move(energy));
    // Links, too, start no further than their first admissible contact.
    const double fraction = objective.MaxStepFraction(solver::Vector::Zero(numDofs), u);
    if (fraction < 1.0) u *= fraction;
  }
  _stats.numContactCandidates = int(terms.size());
  energies::Contacts* contacts = nullptr;
  if (!terms.empty()) {
    auto energy = std::make_unique<energies::Contacts>(std::move(terms), std::move(buffers.contacts), dt,
                                                       _settings.experimentalEval.implicitNormalForceForDissipation,
                                                       _settings.experimentalEval.frictionModel,
                                                       _settings.experimentalEval.fittedSaturationHessian.contactFriction);
    objective.SetPoses(solver::Vector::Zero(numDofs));
    _stats.numContactsAtStart = energy->Start(objective.Poses());
    contacts = energy.get();
    objective.AddEnergy(std::move(energy));
    // The initial guess goes no further than the first admissible contact along the way.
    const solver::Vector zero = solver::Vector::Zero(numDofs);
    const double fraction = probe == nullptr ? objective.MaxStepFraction(zero, u) : 1.0;  // (a probe sets u)
    if (fraction < 1.0) u *= fraction;
  }

  // DoFs held by boundary conditions start at their targets and do not move in the solve (found per
  // chunk of bodies in parallel, in body order: the held DoFs come sorted).
  objective.SetFixed(solver::GatherChunks<int>(dynamicBodies.size(), kBodyChunk, [&](size_t begin, size_t end,
                                                                                     std::vector<int>& fixed) {
    for (size_t k = begin; k < end; ++k) {
      const Body& b = _bodies[dynamicBodies[k]];
      if (b.heldMask == 0) continue;
      const int o = poses[dynamicBodies[k]].offset;
      for (int c = 0; c < 3; ++c) {
        if (!(b.heldMask & (1u << c))) continue;
        u[o + c] = b.heldPosition[c] - b.position[c];
        fixed.push_back(o + c);
      }
      if (b.heldMask & kHeldRotation) {
        u.segment<3>(o + 3) = ToEigen(ToRotationVector(Conjugate(b.rotation) * b.heldRotation));
        for (int c = 3; c < 6; ++c) fixed.push_back(o + c);
      }
    }
  }));

  solver::NonLinearSolveResult result;
  if (probe != nullptr) {  // evaluated at the given solution, not solved
    if (probe->solution.size() != size_t(numDofs)) {
      KELVO_SET_ERROR(error, "The solution to probe does not match the world's coordinates.");
      return false;
    }
    u = Eigen::Map<const solver::Vector>(probe->solution.data(), numDofs);
    result.status = ConvergenceStatus::CONVERGED;
    if (_settings.experimentalEval.implicitNormalForceForDissipation) {
      // As the solve ends: the normal forces lagged at the solution (after an evaluation there, which
      // the links' contacts lag from).
      solver::Assembly atSolution;
      objective.Evaluate(u, solver::Assembly::kGradient, atSolution);
      objective.Lag(u);
    }
  } else {
    result = solver::SolveNonLinear(
        objective, u, _settings.nonLinearSolver, _settings.linearSolver, *_linearSolver, layout,
        _settings.experimentalEval.consistencyResNorm ? _settings.experimentalEval.consistencyResNormStep : 0.0);
  }
  _stats.iterations = result.iterations;
  _stats.lineSearchIterations = result.lineSearchIterations;
  _stats.linearIterations = result.linearIterations;
  _stats.assemblySeconds = result.assemblySeconds;
  _stats.linearSolveSeconds = result.linearSolveSeconds;
  _stats.maxConsistencyError = result.maxConsistencyError;
  _stats.projectedHessians = result.projectedHessians;
  _stats.retriedIterations = result.retriedIterations;
  _stats.initialResidual = result.initialResidualNorm;
  _stats.residual = result.residualNorm;
  _stats.status = result.status;
  _stats.converged = result.status == ConvergenceStatus::CONVERGED;
  if (result.diverged && (_settings.nonLinearSolver.explosionControl || !u.allFinite())) {
    _stats.numContactCandidates = 0;
    KELVO_SET_ERROR(error, "The step diverged (non-finite or exploding values); the world is left as it was.");
    return false;
  }

  // The new state, all of it computed before any of it is written.
  using NewState = StageProbe::Next;
  std::vector<NewState> next = probe != nullptr ? std::vector<NewState>() : std::move(buffers.next);
  next.resize(numBodies);  // (entries of bodies that are not dynamic are not read)
  std::vector<Vec3> pairForces, pairCouples;
  objective.PairForces(u, pairForces, pairCouples);
  std::vector<char> finiteBody(dynamicBodies.size(), 1);
  solver::ForEachIndex(dynamicBodies.size(), kBodyChunk, [&](size_t k) {
    const size_t i = dynamicBodies[k];
    const Body& b = _bodies[i];
    const actors::RigidFreeMotion& f = free[i];
    const int o = poses[i].offset;
    const Vec3 dx = u.segment<3>(o);
    const Vec3 dtheta = u.segment<3>(o + 3);
    NewState& s = next[i];
    s.position = b.position + FromEigen(dx);
    // v = dx / h, written so that an untouched free motion keeps the prediction's exact bits. After a
    // converged solve the momenta change by the impulses of the other terms themselves: the solve's
    // residual (force and torque rows of the objective's gradient at the solution) is taken off what
    // the inertia term says, so that action and reaction cancel in the total momentum however closely
    // the solve converged. (A probe of a given solution, or a solve that stopped short, keeps the map
    // of the solution alone.)
    const bool hasResidual = result.status == ConvergenceStatus::CONVERGED && result.residual.size() == u.size();
    s.linearVelocity = FromEigen(f.linearVelocity) + FromEigen(dx - f.dx) * (1.0 / dt);
    Vec3 v = ToEigen(s.linearVelocity);
    if (hasResidual) {
      v -= result.residual.segment<3>(o) * (dt / b.mass);
      s.linearVelocity = FromEigen(v);
    }
    s.rotation = b.rotation;
    if (!dtheta.isZero(0.0)) s.rotation = Normalize(b.rotation * FromRotationVector(FromEigen(dtheta)));
    // Backward Euler moves the centre by dx while forces act at the end of the step: the moment of a
    // force between two movable bodies is taken about the centre at the start of the step (adding
    // dx × h F to the spin), and a friction reaction at the point where its action is, so that
    // action and reaction cancel in the total angular momentum as they do in the linear one.
    // Forces from fixed bodies keep their moment about the final centre. With the residual taken off,
    // the centre moves by dx while the momentum says h v: the moment of the difference is kept off the
    // spin, -(dx - h v) × m v, so the total stays what the impulses make it.
    const Mat3d R = ToEigen(RotationMatrix(s.rotation));
    Vec3 moment = (dx.cross(pairForces[i]) + pairCouples[i]) * dt;
    if (hasResidual) moment -= (dx - dt * v).cross(b.mass * v);
    const Vec3 orbital = R.transpose() * moment;
    const Vec3 residual = hasResidual ? Vec3(result.residual.segment<3>(o + 3)) : Vec3::Zero();
    const Vec3 omegaBody =
        actors::FinalAngularVelocity(ToEigen(b.inertiaLocal), ToEigen(b.invInertiaLocal), f, dtheta, orbital,
                                     rotationStep, residual);
    s.angularVelocity = RotationMatrix(s.rotation) * FromEigen(omegaBody);
    // Held DoFs stand at their targets, at rest.
    for (int a = 0; a < 3; ++a) {
      if (!(b.heldMask & (1u << a))) continue;
      s.position[a] = b.heldPosition[a];
      s.linearVelocity[a] = 0.0;
    }
    if (b.heldMask & kHeldRotation) {
      s.rotation = b.heldRotation;
      s.angularVelocity = Real3{{0.0, 0.0, 0.0}};
    }
    finiteBody[k] = IsFinite(s.position) && IsFinite(s.rotation) && IsFinite(s.linearVelocity) &&
                    IsFinite(s.angularVelocity);
  });
  bool finite = std::find(finiteBody.begin(), finiteBody.end(), char(0)) == finiteBody.end();
  finite = soft.Finish(u, dt) && finite;
  std::vector<energies::LinkForce> linkForces;
  if (articulated.HasBodies()) objective.LinkForces(u, linkForces);
  finite = articulated.Finish(u, dt, linkForces) && finite;
  finite = rodShell.Finish(u, dt) && finite;
  if (!finite) {
    _stats = StepStatistics{};
    _stats.status = ConvergenceStatus::DIVERGED;
    KELVO_SET_ERROR(error, "The step gave non-finite values; the world is left as it was.");
    return false;
  }
  // (the samples of an earlier step are overwritten in parallel below, not cleared first)
  std::vector<ContactSample> samples = std::move(buffers.samples);
  if (contacts == nullptr || (probe != nullptr && !probe->wantContactForces)) samples.clear();
  if (contacts != nullptr && (probe == nullptr || probe->wantContactForces)) {
    objective.SetPoses(u);
    const solver::ChunkParts<energies::Contacts::Acting> acting = contacts->Report(u, objective.Poses());
    // Rigid samples, and soft nodes against rigid colliders, by contact id (the nodes of rods and
    // shells are not reported as contact samples yet): chosen per chunk of terms, in parallel, where the
    // pressed samples are counted too.
    struct Held {
      const energies::Contacts::Acting* acting;
      BodyId colliding;
      uint32_t sample;
    };
    std::vector<int> pressed(acting.parts.size(), 0);
    solver::ChunkParts<Held> held =
        solver::GatherParts<Held>(acting.parts.size(), 1, [&](size_t begin, size_t end, std::vector<Held>& out) {
          for (size_t c = begin; c < end; ++c) {
            for (const energies::Contacts::Acting& a : acting.parts[c]) {
              pressed[c] += a.pressed ? 1 : 0;
              const energies::ContactTerm& t = *a.term;
              if (size_t(t.collider) >= numBodies) continue;
              Held h{&a, BodyId(t.colliding), t.sample};
              if (size_t(t.colliding) < numBodies || soft.SampleOf(t.colliding, h.colliding, h.sample)) {
                out.push_back(h);
              }
            }
          }
        });
    for (int count : pressed) _stats.numContacts += count;
    samples.resize(held.Size());
    held.ForEach([&](size_t k, const Held& h) {
      const energies::Contacts::Acting& a = *h.acting;
      ContactSample& s = samples[k];
      s = ContactSample{};
      s.colliding = h.colliding;
      s.collider = BodyId(a.term->collider);
      s.sample = h.sample;
      SetFromActing(_bodies, a, s);
    });
  }
  if (surfaceContacts != nullptr && probe == nullptr) {
    objective.SetPoses(u);
    surfaceContacts->Report(objective.Poses(), [&](const energies::SoftSurfaceContactTerm& t, const Vec3& p,
                                                   double gap, const Vec3& f) {
      ContactSample s;
      s.colliding = t.colliding;
      s.collider = t.collider;
      s.sample = t.sample;
      s.area = t.area;
      s.distance = gap;
      s.position = FromEigen(p);
      s.normal = FromEigen(t.normal);
      s.force = FromEigen(f);
      SetElement(_bodies, s);
      s.colliderNodeCount = t.count;
      for (int k = 0; k < t.count; ++k) {
        s.colliderNodes[k] = t.surfaceNodes[k];
        s.colliderWeights[k] = t.weights[k];
      }
      samples.push_back(s);
    });
  }
  if (linkContacts != nullptr && probe == nullptr) {
    objective.SetPoses(u);
    ReportLinkContacts(*linkContacts, u, objective.Poses(), _bodies, soft, samples);
  }
  if (probe != nullptr) {
    probe->derivatives.reset();
    energies::PoseDerivatives terms(poses.size());
    if (probe->wantDerivatives && objective.AddPoseDerivatives(u, terms)) {
      std::vector<RigidStageBody> records(numBodies);
      std::vector<const RigidStageBody*> bodies(numBodies, nullptr);
      for (uint32_t i : dynamicBodies) {
        const Body& b = _bodies[i];
        records[i] = RigidStageBody{b.mass,         ToEigen(b.inertiaLocal), ToEigen(b.invInertiaLocal),
                                    ToEigen(b.angularVelocity), ToEigen(b.torque), free[i],
                                    pairForces[i],  pairCouples[i]};
        bodies[i] = &records[i];
      }
      auto derivatives = std::make_shared<StageDerivatives>();
      RigidStageDerivatives(u, objective.Poses(), std::move(terms), bodies, dt, *derivatives);
      probe->derivatives = std::move(derivatives);
    }
    FillProbe(*probe, objective, u, poses, candidates, std::move(next), samples);
    probe->articulated.assign(_articulatedBodies.size(), StageProbe::ArticulatedNext{});
    articulated.ForEachResult([&](const ArticulatedBody* body, int offset, const std::vector<double>& pose,
                                  const std::vector<double>& velocities, const std::vector<double>& links) {
      for (size_t k = 0; k < _articulatedBodies.size(); ++k) {
        if (&_articulatedBodies[k] == body) probe->articulated[k] = {offset, pose, velocities, links};
      }
    });
    return true;
  }
  solver::ForEachIndex(dynamicBodies.size(), kBodyChunk, [&](size_t k) {
    Body& b = _bodies[dynamicBodies[k]];
    const NewState& s = next[dynamicBodies[k]];
    b.position = s.position;
    b.rotation = s.rotation;
    b.linearVelocity = s.linearVelocity;
    b.angularVelocity = s.angularVelocity;
  });
  soft.Commit();
  articulated.Commit();
  objective.SetPoses(u);
  StoreConstraintForces(constraints, objective.Poses(), constraintIds);
  rodShell.Commit();
  // The velocities of the contact points on both sides, with the link frames of the articulated
  // bodies that sides name.
  std::vector<std::vector<actors::LinkFrame>> linkFrames(_articulatedBodies.size());
  for (const ContactSample& s : samples) {
    if (_articulatedBodies.empty()) break;  // (no link sides)
    for (const auto& [body, articulated] : {std::pair{s.colliding, s.collidingArticulated},
                                            std::pair{s.collider, s.colliderArticulated}}) {
      if (body == ContactSample::kLinkSide && linkFrames[articulated].empty()) {
        _articulatedBodies[articulated].Frames(linkFrames[articulated]);
      }
    }
  }
  solver::ForEachIndex(samples.size(), kBodyChunk, [&](size_t k) {
    ContactSample& s = samples[k];
    s.velocityColliding = SidePointVelocity(s, false, linkFrames);
    s.velocityCollider = SidePointVelocity(s, true, linkFrames);
  });
  buffers.samples = std::move(_contactSamples);
  _contactSamples = std::move(samples);
  if (contacts != nullptr) buffers.contacts = contacts->TakeStorage();
  objective.TakePoses(buffers.poses, buffers.trialPoses);
  buffers.free = std::move(free);
  buffers.next = std::move(next);
  return true;
}

}  // namespace kelvo::physics
