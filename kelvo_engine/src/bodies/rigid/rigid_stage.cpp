#include "bodies/rigid/rigid_stage.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "base/avx_target.h"
#include "solver/chunks.h"
#include "solver/eigen_convert.h"

namespace kelvo::bodies {

namespace {

using physics::FromEigen;
using physics::IsFinite;
using physics::RotationMatrix;
using physics::ToEigen;

// Whether no point of the body moves faster than its friction's falloff velocity: it rests (sticks) on
// what it touches.
bool Resting(const physics::RigidBody& b) {
  return Length(b.linearVelocity) + Length(b.angularVelocity) * b.boundsReach < b.contact.frictionFalloffVel;
}

// A pass over many bodies whose work a body is long (a thousand instructions: the new state's) asks for the lines
// it will read of a body a few bodies ahead: each body is an allocation of its own (1 KB, spread over the heap as
// the bodies were made), so the processor cannot tell where the next one lies, nor reach its loads past the
// work of the one before; and from kBodiesFromMemory bodies on (with their poses, 576 bytes each) few of their
// lines are left in the caches by the pass before. Below that the asking would only add instructions.
constexpr size_t kBodiesAhead = 4;
constexpr size_t kBodiesFromMemory = 4096;
constexpr size_t BodiesAheadEnd(size_t size) { return size >= kBodiesFromMemory ? size - kBodiesAhead : 0; }

}  // namespace

void RigidStage::Layout(std::vector<RigidPose>& poses, int& numDofs, solver::LinearSystemLayout& layout) {
  // One parallel pass over the bodies sets the poses and places the dynamic bodies: each chunk's dynamic bodies take
  // their places in body order from the count of those in the chunks before it, which the last layout's counts give
  // while they still hold (a resting scene keeps its bodies). Each chunk counts its own as it goes; where a count
  // differs from the last layout's, the places are set again from the new counts in a second pass.
  const size_t numBodies = _bodies.size();
  const size_t numChunks = (numBodies + 1 + solver::kBodyChunk - 1) / solver::kBodyChunk;  // (the world's pose too)
  std::vector<size_t>& before = _storage.dynamicBefore;  // [c]: the dynamic bodies before chunk c; [numChunks]: all
  std::vector<size_t>& counts = _storage.dynamicCounts;  // [c]: chunk c's dynamic bodies, counted by this pass
  const bool kept = before.size() == numChunks + 1;
  counts.resize(numChunks);
  const size_t keptDynamic = kept ? before[numChunks] : 0;
  // (sized to the last layout's count and written in place by the pass below)
  const size_t firstActor = layout.actorOffsets.size();
  _dynamic.resize(keptDynamic);
  layout.actorOffsets.resize(firstActor + keptDynamic);
  const int firstDof = numDofs;
  _firstDof = firstDof;
  poses.resize(numBodies + 1);
  // (whether a dynamic body holds a DoF, read on the same line of the body as its flags: HeldCoordinates then
  // visits the bodies only when one does; only a holding body writes it)
  bool anyHeld = false;
  // Only the start of each pose is set here (its kind, offset, x0 and R0: the first two of its nine cache
  // lines): the iterate's part (x, R, Jr, R Jr, dθ) is set for every pose by the objective's first setting
  // of the poses at the stage start, before anything reads it, and the blended and skinned parts are read
  // only with a blend count or a skin, which stay cleared. (A pose left from the last stage may have been
  // another kind's.) (Per chunk of poses in its AVX copy where the processor runs it: the same bits.)
  auto startPoses = [&](size_t begin, size_t end) {
    const size_t c = begin / solver::kBodyChunk;
    size_t k = kept ? before[c] : 0;  // (the chunk's first dynamic body among all, as the last layout counted)
    const size_t kEnd = kept ? before[c + 1] : 0;
    size_t count = 0;
    for (size_t i = begin; i < end; ++i) {
      RigidPose& p = poses[i];
      p.offset = -1;
      p.point = false;
      p.blendCount = 0;
      p.skin = nullptr;
      if (i == numBodies || !_bodies[i].alive) {
        p.x0.setZero();
        p.R0.setIdentity();
        continue;
      }
      physics::RigidBody& b = _bodies[i];
      int offset = -1;
      if (!b.isStatic) {
        ++count;
        if (b.heldMask != 0) std::atomic_ref<bool>(anyHeld).store(true, std::memory_order_relaxed);
        if (k < kEnd) {  // (past the chunk's places as last counted: placed again below)
          offset = firstDof + 6 * int(k);
          _dynamic[k] = uint32_t(i);
          layout.actorOffsets[firstActor + k] = offset;
        }
        ++k;
      }
      b.rotationMatrix = RotationMatrix(b.rotation);
      b.rootPosition = b.position - b.rotationMatrix * b.comLocal;
      p.x0 = ToEigen(b.position);
      p.R0 = ToEigen(b.rotationMatrix);
      p.offset = offset;
    }
    counts[c] = count;
  };
  solver::ForChunks(numBodies + 1, solver::kBodyChunk,
                    [&](size_t begin, size_t end) { CallAvxCopy(startPoses, begin, end); });
  _anyHeld = anyHeld;
  bool holds = kept;
  for (size_t c = 0; c < numChunks && holds; ++c) holds = counts[c] == before[c + 1] - before[c];
  if (!holds) {
    before.resize(numChunks + 1);
    before[0] = 0;
    for (size_t c = 0; c < numChunks; ++c) before[c + 1] = before[c] + counts[c];
    _dynamic.resize(before[numChunks]);
    layout.actorOffsets.resize(firstActor + before[numChunks]);
    solver::ForChunks(numBodies, solver::kBodyChunk, [&](size_t begin, size_t end) {
      size_t k = before[begin / solver::kBodyChunk];
      for (size_t i = begin; i < end; ++i) {
        if (!_bodies[i].IsDynamic()) continue;
        const int offset = firstDof + 6 * int(k);
        poses[i].offset = offset;
        _dynamic[k] = uint32_t(i);
        layout.actorOffsets[firstActor + k] = offset;
        ++k;
      }
    });
  }
  const size_t numDynamic = before[numChunks];
  layout.blockSizes.resize(layout.blockSizes.size() + numDynamic, 6);
  numDofs = firstDof + 6 * int(numDynamic);
}

namespace {

// A dynamic body's free motion (the inertia target and initial guess), its residual weights at the stage start, and
// whether it rests (read here, on the lines of the body its free motion reads, for AddContactTerms).
// (Flattened: its 3x3 products and copies inline, once per body and stage; the rotation's prediction stays a call.)
[[gnu::flatten]] void StartBody(const physics::StageSetup& setup, const physics::RigidBody& b, const RigidPose& pose,
                                RigidFreeMotion& f, energies::RigidInertiaBody& body, solver::Vector& u,
                                solver::Vector& weights, uint8_t& rests) {
  const double h = setup.h;
  Real3 a = b.force * b.invMass;
  if (b.hasGravity) a = setup.gravity + a;
  const Real3 v = b.linearVelocity + a * h;
  const Real3 dx = v * h;
  const Mat3d I = ToEigen(b.inertiaLocal);
  const Mat3d invI = ToEigen(b.invInertiaLocal);
  const Mat3d Rt = pose.R0.transpose();
  f = PredictRotation(I, invI, Rt * ToEigen(b.angularVelocity), Rt * ToEigen(b.torque), setup.rotationStep);
  f.linearVelocity = ToEigen(v);
  f.dx = ToEigen(dx);
  body.offset = pose.offset;
  body.mass = b.mass;
  body.inertia = I;
  body.target << f.dx, f.dtheta;
  u.segment<6>(body.offset) = body.target;
  const double meanInertia = (I(0, 0) + I(1, 1) + I(2, 2)) / 3.0;
  weights.segment<3>(body.offset).setConstant(1.0 / b.mass);
  weights.segment<3>(body.offset + 3).setConstant(meanInertia > 0.0 ? 1.0 / meanInertia : 1.0);
  rests = Resting(b);
}

}  // namespace

void RigidStage::Start(const physics::StageSetup& setup, const std::vector<RigidPose>& poses, solver::Vector& u,
                       solver::Vector& weights) {
  _free.resize(_bodies.size());
  _inertia.resize(_dynamic.size());
  std::vector<uint8_t>& resting = _storage.resting;
  resting.resize(_dynamic.size());
  // (per chunk of bodies in its AVX copy where the processor runs it: the same bits in fewer instructions)
  auto start = [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      const size_t i = _dynamic[k];
      StartBody(setup, _bodies[i], poses[i], _free[i], _inertia[k], u, weights, resting[k]);
    }
  };
  solver::ForChunks(_dynamic.size(), solver::kBodyChunk,
                    [&](size_t begin, size_t end) { CallAvxCopy(start, begin, end); });
}

std::unique_ptr<energies::Energy> RigidStage::MakeEnergy(const physics::StageSetup& setup,
                                                         const std::vector<RigidPose>&) {
  auto energy = std::make_unique<energies::RigidInertia>(std::move(_inertia), setup.h, setup.rotationStep);
  _energy = energy.get();
  return energy;
}

void RigidStage::AddContactTerms(const physics::StageSetup& setup, const std::vector<RigidPose>&,
                                 solver::Vector& u, std::vector<energies::ContactTerm>& terms) {
  static const std::vector<physics::ContactCandidate> kNone;
  const std::vector<physics::ContactCandidate>& candidates = _candidates != nullptr ? *_candidates : kNone;
  const double h = setup.h;
  const bool fadeFriction = setup.eval->fadeFriction;
  const bool explicitNormals = setup.eval->explicitNormals;
  std::vector<uint8_t>& nearContact = _storage.flags;
  nearContact.assign(_bodies.size(), 0);
  // The last stage's keys tell its terms apart while these are those terms, each started since (Contacts::Start
  // starts every term of its stage): the same storage, handed back by the stage that defined them (a failed
  // stage's terms go with its energy: the next stage's are new storage, empty here), under the same settings.
  std::vector<Storage::TermKey>& keys = _storage.keys;
  const bool keysHold = terms.data() == _storage.keyedTerms && _storage.keyedFadeFriction == fadeFriction &&
                        _storage.keyedExplicitNormals == explicitNormals;
  const size_t numKeyed = keysHold ? std::min(keys.size(), terms.size()) : 0;
  terms.resize(candidates.size());
  keys.resize(candidates.size());
  // (the candidates of a pair come together: its bodies' revision is read and the bodies marked as near contact once
  // per run, its coefficients, per unit area, set once per run when a term is to be made)
  solver::ForChunks(candidates.size(), solver::kBodyChunk, [&](size_t begin, size_t end) {
    energies::ContactCoefficients pair;
    uint32_t pairOf[2] = {~0u, ~0u};
    const physics::RigidBody* bodyA = nullptr;
    const physics::RigidBody* bodyB = nullptr;
    uint64_t from = 0;
    bool pairSet = false;
    const size_t aheadEnd = energies::AheadEnd(terms.size());
    // (the storage and the keyed count held in locals: the loop's stores (the flags, keys and terms) would have them
    // read again through the captures term by term)
    const physics::ContactCandidate* const candidate = candidates.data();
    Storage::TermKey* const keyOf = keys.data();
    energies::ContactTerm* const term = terms.data();
    const size_t keyed = numKeyed;
    for (size_t k = begin; k < end; ++k) {
      if (k < aheadEnd && k + energies::kTermsAhead >= keyed) {
        const energies::ContactTerm& next = term[k + energies::kTermsAhead];
        energies::PrefetchLines(next.fadeFriction, next.sample, next.explicitNormals, next.definedFrom);
      }
      const physics::ContactCandidate& c = candidate[k];
      if (c.colliding != pairOf[0] || c.collider != pairOf[1]) {
        bodyA = &_bodies[c.colliding];
        bodyB = &_bodies[c.collider];
        from = std::max(bodyA->contactRevision, bodyB->contactRevision);
        pairOf[0] = c.colliding;
        pairOf[1] = c.collider;
        pairSet = false;
        std::atomic_ref<uint8_t>(nearContact[c.colliding]).store(1, std::memory_order_relaxed);
        std::atomic_ref<uint8_t>(nearContact[c.collider]).store(1, std::memory_order_relaxed);
      }
      // A term made from this candidate at its bodies' present contact revisions, under the same settings, is
      // defined alike: it is neither made again nor compared. (A keyed term is told by its key, whose fields
      // are its own: one that differs is defined anew.)
      Storage::TermKey& key = keyOf[k];
      if (k < keyed) {
        if (key.from == from && key.candidate.colliding == c.colliding && key.candidate.collider == c.collider &&
            key.candidate.sample == c.sample) {
          continue;
        }
      } else {
        const energies::ContactTerm& kept = term[k];
        if (kept.started && kept.definedFrom == from && kept.colliding == int(c.colliding) &&
            kept.collider == int(c.collider) && kept.sample == c.sample && kept.fadeFriction == fadeFriction &&
            kept.explicitNormals == explicitNormals) {
          key = Storage::TermKey{c, from};
          continue;
        }
      }
      key = Storage::TermKey{c, from};
      const physics::RigidBody& a = *bodyA;
      const physics::RigidBody& b = *bodyB;
      const physics::BoundarySamples& samples = *a.samples;
      if (!pairSet) {
        energies::SetPairCoefficients(a.contact, b.contact, b.isStatic, 1.0, pair);
        pair.threshold = b.contact.GetPenaltyThresholdDist(a.padThreshold);
        pair.fadeFriction = fadeFriction;
        pairSet = true;
      }
      // (the term is defined anew over the last stage's term at its place: one defined alike keeps its start
      // for Contacts::Start and is only read)
      energies::ContactDefinition t;
      static_cast<energies::ContactCoefficients&>(t) = pair;
      t.colliding = int(c.colliding);
      t.collider = int(c.collider);
      t.sample = c.sample;
      t.area = samples.weights[c.sample];
      t.r = ToEigen(samples.points[c.sample] - a.comLocal);
      t.radius = samples.radius;
      t.shape = b.collider.get();
      t.colliderCom = ToEigen(b.comLocal);
      t.sphereSample = a.shape->GetType() == physics::ShapeType::eSphere;
      // A boundary triangle's sample has the triangle's normal. (A sample on a sharp corner is a candidate
      // only while its face takes it, as the contact search decided for the stage: the term needs no other
      // faces.)
      t.hasNormal = samples.elements[c.sample] >= 0;
      t.sampleNormal = ToEigen(samples.normals[c.sample]);
      t.sharpCorner = samples.NeighbourNormals(c.sample).size > 0;
      t.neighbourNormals = nullptr;
      t.numNeighbourNormals = 0;
      t.explicitNormals = explicitNormals;
      t.stiffness = pair.stiffness * t.area;  // (the penalty coefficient times the area, as for any area)
      energies::Redefine(term[k], t, from);
    }
  });
  _storage.keyedTerms = terms.data();
  _storage.keyedFadeFriction = fadeFriction;
  _storage.keyedExplicitNormals = explicitNormals;
  // (the start coordinates of the bodies near contact: none for one at rest, its velocity's move otherwise; whether
  // it rests Start found, and its offset is Layout's place for it: a resting body's own lines are not read here)
  const std::vector<uint8_t>& resting = _storage.resting;
  solver::ForEachIndex(_dynamic.size(), solver::kBodyChunk, [&](size_t k) {
    if (!nearContact[_dynamic[k]]) return;
    const int o = _firstDof + 6 * int(k);
    if (resting[k]) {
      u.segment<6>(o).setZero();
    } else {
      u.segment<3>(o) = ToEigen(_bodies[_dynamic[k]].linearVelocity * h);
    }
  });
}

std::vector<int> RigidStage::HeldCoordinates(solver::Vector& u, const std::vector<RigidPose>& poses) const {
  if (!_anyHeld) return {};
  // (found per chunk of bodies in parallel, in body order: the held DoFs come sorted)
  return solver::GatherChunks<int>(_dynamic.size(), solver::kBodyChunk, [&](size_t begin, size_t end,
                                                                     std::vector<int>& fixed) {
    for (size_t k = begin; k < end; ++k) {
      const physics::RigidBody& b = _bodies[_dynamic[k]];
      if (b.heldMask == 0) continue;
      const int o = poses[_dynamic[k]].offset;
      for (int c = 0; c < 3; ++c) {
        if (!(b.heldMask & (1u << c))) continue;
        u[o + c] = b.heldPosition[c] - b.position[c];
        fixed.push_back(o + c);
      }
      if (b.heldMask & physics::RigidBody::kHeldRotation) {
        u.segment<3>(o + 3) = ToEigen(ToRotationVector(Conjugate(b.rotation) * b.heldRotation));
        for (int c = 3; c < 6; ++c) fixed.push_back(o + c);
      }
    }
  });
}

bool RigidStage::Finish(const physics::StageSetup& setup, const physics::StageSolution& solution) {
  const solver::Vector& u = solution.u;
  const double h = setup.h;
  const solver::NonLinearSolveResult& result = solution.result;
  _next.resize(_bodies.size());  // (entries of bodies that are not dynamic are not read)
  // The dynamic bodies' inertia terms as Start made them (their offsets, masses and inertias, read there rather
  // than from the bodies and their poses, spread over the heap), in the stage's energy until Commit.
  const std::vector<energies::RigidInertiaBody>& inertia = _energy != nullptr ? _energy->Bodies() : _inertia;
  // A dynamic body's new state, and whether it is finite.
  auto finish = [&](size_t k) {
    const size_t i = _dynamic[k];
    const physics::RigidBody& b = _bodies[i];
    const RigidFreeMotion& f = _free[i];
    const energies::RigidInertiaBody& body = inertia[k];
    const int o = body.offset;
    const Vec3 dx = u.segment<3>(o);
    const Vec3 dtheta = u.segment<3>(o + 3);
    physics::RigidState& s = _next[i];
    s.position = b.position + FromEigen(dx);
    // v = dx / h, written so that an untouched free motion keeps the prediction's exact bits. After a
    // converged solve the momenta change by the impulses of the other terms themselves: the solve's
    // residual (force and torque rows of the objective's gradient at the solution) is taken off what
    // the inertia term says, so that action and reaction cancel in the total momentum however closely
    // the solve converged. (A probe of a given solution, or a solve that stopped short, keeps the map
    // of the solution alone.)
    const bool hasResidual = result.status == ConvergenceStatus::CONVERGED && result.residual.size() == u.size();
    s.linearVelocity = FromEigen(f.linearVelocity) + FromEigen(dx - f.dx) * (1.0 / h);
    Vec3 v = ToEigen(s.linearVelocity);
    if (hasResidual) {
      v -= result.residual.segment<3>(o) * (h / body.mass);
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
    const physics::Mat3 rotation = RotationMatrix(s.rotation);
    const Mat3d R = ToEigen(rotation);
    Vec3 moment = (dx.cross(solution.pairForces[i]) + solution.pairCouples[i]) * h;
    if (hasResidual) moment -= (dx - h * v).cross(body.mass * v);
    const Vec3 orbital = R.transpose() * moment;
    const Vec3 residual = hasResidual ? Vec3(result.residual.segment<3>(o + 3)) : Vec3::Zero();
    const Vec3 omegaBody = FinalAngularVelocity(body.inertia, ToEigen(b.invInertiaLocal), f, dtheta, orbital,
                                                setup.rotationStep, residual);
    s.angularVelocity = rotation * FromEigen(omegaBody);
    // Held DoFs stand at their targets, at rest.
    for (int a = 0; a < 3; ++a) {
      if (!(b.heldMask & (1u << a))) continue;
      s.position[a] = b.heldPosition[a];
      s.linearVelocity[a] = 0.0;
    }
    if (b.heldMask & physics::RigidBody::kHeldRotation) {
      s.rotation = b.heldRotation;
      s.angularVelocity = Real3{{0.0, 0.0, 0.0}};
    }
    return IsFinite(s.position) && IsFinite(s.rotation) && IsFinite(s.linearVelocity) && IsFinite(s.angularVelocity);
  };
  // (every body's state is set, per chunk of bodies in parallel, whether or not another's is finite)
  return solver::AllChunks(_dynamic.size(), solver::kBodyChunk, [&](size_t begin, size_t end) {
    bool finite = true;
    const size_t bodiesAheadEnd = BodiesAheadEnd(_dynamic.size());
    // (a body's state in finish's AVX copy, flattened, where the processor runs it)
    for (size_t k = begin; k < end; ++k) {
      if (k < bodiesAheadEnd) {
        const size_t j = _dynamic[k + kBodiesAhead];
        const physics::RigidBody& next = _bodies[j];
        energies::PrefetchLines(next.position, next.rotation, next.linearVelocity, next.invInertiaLocal,
                                next.boundsReach, next.heldMask, _free[j]);
      }
      finite = CallAvxCopy(finish, k) && finite;
    }
    return finite;
  });
}

void RigidStage::Commit() {
  solver::ForEachIndex(_dynamic.size(), solver::kBodyChunk, [&](size_t k) {
    physics::RigidBody& b = _bodies[_dynamic[k]];
    const physics::RigidState& s = _next[_dynamic[k]];
    b.position = s.position;
    b.rotation = s.rotation;
    b.linearVelocity = s.linearVelocity;
    b.angularVelocity = s.angularVelocity;
  });
  if (_energy != nullptr) _inertia = _energy->TakeBodies();
  _energy = nullptr;
}

}  // namespace kelvo::bodies
