// PhysicsWorld::SolveImplicitStage, the stage driver: one minimisation of the incremental potential
// over the generalized coordinates of every body of every kind, then the new state: a backward-Euler
// step of the given length from the bodies' current state. Each kind takes part through its
// BodyStage (world/body.h); the terms between kinds (springs, constraints, skin ties, the contacts of
// soft surfaces and of links) are added here. The integration methods (world/integration.cpp) are
// built from such stages.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "bodies/articulated/articulated_contact.h"
#include "bodies/articulated/articulated_stage.h"
#include "bodies/rigid/rigid_stage.h"
#include "bodies/rod_shell/rod_shell_stage.h"
#include "bodies/soft/soft_stage.h"
#include "energies/constraint.h"
#include "energies/contact.h"
#include "energies/pose_derivatives.h"
#include "energies/rigid_free_motion.h"
#include "energies/rigid_inertia.h"
#include "energies/spring.h"
#include "solver/chunks.h"
#include "solver/eigen_convert.h"
#include "solver/nonlinear_solver.h"
#include "world/body_store.h"
#include "world/rigid_step_derivatives.h"
#include "world/world_internal.h"

namespace kelvo::physics {

using bodies::RigidPose;
using solver::Vec3;

// The scene's incremental potential as the non-linear solver sees it.
class SceneObjective final : public solver::Objective {
 public:
  // `trialPoses`: storage for the poses of the line search's trial moves (any content); `kept`:
  // storage for the coordinates the two pose sets were last set at, for a trial move's end and for the
  // residual weights (any content); `energies`: an empty list whose storage the energies' list takes.
  SceneObjective(std::vector<RigidPose> poses, std::vector<RigidPose> trialPoses, std::array<solver::Vector, 4> kept,
                 std::vector<std::unique_ptr<energies::Energy>> energies, int numDofs)
      : _poses(std::move(poses)),
        _to(std::move(trialPoses)),
        _posesAt{false, std::move(kept[0])},
        _toAt{false, std::move(kept[1])},
        _trial(std::move(kept[2])),
        _numDofs(numDofs),
        _energies(std::move(energies)),
        _weights(std::move(kept[3])) {
    _energies.clear();
    // The skinned poses (found in parallel, in order) and where their Jacobians go in each set's storage;
    // per chunk of poses, the coordinates its plain movable poses own (a blended pose owns none).
    solver::ChunkValues<size_t> owned((_poses.size() + kBodyChunk - 1) / kBodyChunk, 0);
    _skinned = solver::GatherChunks<SkinnedPose>(_poses.size(), kBodyChunk, [&](size_t begin, size_t end,
                                                                                std::vector<SkinnedPose>& out) {
      for (size_t i = begin; i < end; ++i) {
        const RigidPose& p = _poses[i];
        if (p.skin != nullptr) out.push_back(SkinnedPose{i, 0});
        if (p.offset < 0 || p.skin != nullptr || p.blendCount > 0) continue;
        owned[begin / kBodyChunk] += p.point ? 3 : 6;
      }
    });
    size_t numOwned = 0;
    for (size_t n : owned) numOwned += n;
    _posesOwnAll = _skinned.empty() && numOwned == size_t(numDofs);
    size_t size = 0;
    for (SkinnedPose& s : _skinned) {
      s.jacobian = size;
      size += 3 * _poses[s.pose].skin->Coordinates().size();
    }
    _jacobians.resize(size);
    _toJacobians.resize(size);
    // (their Jacobians at the start until the poses are first set)
    for (const SkinnedPose& s : _skinned) _poses[s.pose].EvaluateSkin(nullptr, _jacobians.data() + s.jacobian);
  }

  void AddEnergy(std::unique_ptr<energies::Energy> energy) { _energies.push_back(std::move(energy)); }
  // Coordinates held where they are (boundary conditions), sorted.
  void SetFixed(std::vector<int> fixed) { _fixed = std::move(fixed); }
  solver::Vector& Weights() { return _weights; }
  const std::vector<RigidPose>& Poses() const { return _poses; }
  // Hands the storage on (to the next stage): the poses, the trial poses, the kept coordinates and the
  // energies' list (its energies let go here).
  void TakePoses(std::vector<RigidPose>& poses, std::vector<RigidPose>& trialPoses,
                 std::array<solver::Vector, 4>& kept, std::vector<std::unique_ptr<energies::Energy>>& energies) {
    poses = std::move(_poses);
    trialPoses = std::move(_to);
    kept = {std::move(_posesAt.u), std::move(_toAt.u), std::move(_trial), std::move(_weights)};
    _energies.clear();
    energies = std::move(_energies);
  }

  double MaxStepFraction(const solver::Vector& u, const solver::Vector& d) override {
    // Not moving keeps the state as admissible as it is (every body resting in contact starts so).
    if (solver::AllZeroCoordinates(d)) return 1.0;
    SetPoses(u);
    if (!_toAt.known) {  // the first trial move: the start poses copied
      _to.resize(_poses.size());
      solver::ForEachIndex(_poses.size(), kBodyChunk, [&](size_t i) { _to[i] = _poses[i]; });
    }
    solver::SetStepCoordinates(u, 1.0, d, _trial);
    SetPoses(_trial, _to, _toAt, _toJacobians);
    _toAtTrial = true;
    double fraction = 1.0;
    for (const auto& e : _energies) fraction = std::min(fraction, e->MaxStepFraction(u, d, _poses, _to));
    return fraction;
  }

  void SetPoses(const solver::Vector& u) { SetPoses(u, _poses, _posesAt, _jacobians); }

  // Per pose, the forces between movable bodies at u and the couples that put each reaction where
  // its action is.
  void PairForces(const solver::Vector& u, std::vector<Vec3>& forces, std::vector<Vec3>& couples) {
    SetPoses(u);
    forces.resize(_poses.size());
    couples.resize(_poses.size());
    solver::ForEachIndex(_poses.size(), kBodyChunk, [&](size_t i) {
      forces[i].setZero();
      couples[i].setZero();
    });
    for (const auto& e : _energies) e->AddPairForces(u, _poses, forces, couples);
  }
  // No energy but `energy` adds pair forces.
  bool PairForcesOnlyOf(const energies::Energy* energy) const {
    return std::none_of(_energies.begin(), _energies.end(),
                        [&](const auto& e) { return e.get() != energy && e->AddsPairForces(); });
  }

  // The forces on articulated links from outside their bodies at u.
  void LinkForces(const solver::Vector& u, std::vector<energies::LinkForce>& forces) {
    SetPoses(u);
    forces.clear();
    for (const auto& e : _energies) e->AddLinkForces(u, _poses, forces);
  }

  int NumDofs() const override { return _numDofs; }
  bool Evaluate(const solver::Vector& u, int want, solver::Assembly& out) override {
    TakeTrialPoses(u);
    SetPoses(u);
    out.Reset(_numDofs, want);
    for (const auto& e : _energies) e->Add(u, _poses, out);
    out.FixCoordinates(_fixed);
    return std::isfinite(out.energy) && (!out.WantsGradient() || solver::AllFiniteCoordinates(out.gradient));
  }
  bool Lag(const solver::Vector& u) override {
    SetPoses(u);
    bool changed = false;
    for (const auto& e : _energies) changed = e->LagAt(u, _poses) || changed;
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
  // Where a pose set was last set: whether it was (its fixed poses too), and the coordinates then (of
  // its movable poses; the others any content).
  struct SetAt {
    bool known;
    solver::Vector u;
  };

  // Sets the poses at u; `at` is where they were set last (a pose whose coordinates did not change
  // is left as it is); the skinned poses' Jacobians go to `jacobians`. `at` keeps only the poses' own
  // coordinates, each copied by the chunk that sets its pose (no two movable poses share one), so
  // that setting the poses is one pass over them.
  void SetPoses(const solver::Vector& u, std::vector<RigidPose>& poses, SetAt& setAt,
                std::vector<double>& jacobians) const {
    solver::Vector& at = setAt.u;
    const bool known = setAt.known && at.size() == u.size();
    // When the plain poses own every coordinate, `at` is all of u as last set: the same coordinates
    // leave every pose as it is, found by one compare over the coordinate chunks (a loop that wakes no
    // worker) instead of a loop over the poses (the solve sets the poses at one u several times). A
    // blended pose is a function of u and of start values the stage fixes, set by every pass, and keeps
    // all it has in the pose (a swap of the sets moves it with its set's `at`): the same u leaves it as
    // it is too. (The sets with skinned poses keep the pass.)
    if (known && _posesOwnAll && solver::SameCoordinates(u, at)) return;
    if (!known) at.resize(u.size());
    solver::ForEachIndex(poses.size(), kBodyChunk, [&](size_t i) {
      RigidPose& p = poses[i];
      if (p.offset < 0) {
        if (!known) p.SetFixed();
        return;
      }
      if (p.blendCount > 0) {
        p.EvaluateBlend(u.data());
        return;
      }
      if (p.skin != nullptr) return;  // (below)
      // (sizes known to the compiler: the comparisons stay inline)
      auto set = [&](size_t bytes) {
        if (known && std::memcmp(u.data() + p.offset, at.data() + p.offset, bytes) == 0) return;
        p.Evaluate(u.data() + p.offset);
        std::memcpy(at.data() + p.offset, u.data() + p.offset, bytes);
      };
      p.point ? set(3 * sizeof(double)) : set(6 * sizeof(double));
    });
    solver::ForEachIndex(_skinned.size(), kBodyChunk, [&](size_t k) {
      RigidPose& p = poses[_skinned[k].pose];
      if (p.offset >= 0) p.EvaluateSkin(u.data(), jacobians.data() + _skinned[k].jacobian);
    });
    setAt.known = true;
  }

  // The line search's full step is the trial move's end, whose poses MaxStepFraction has just set: when u is
  // that end bit for bit, the two pose sets change places (with where each was set and their skinned
  // Jacobians' storage) instead of the iterate's poses being evaluated again at the same coordinates. The
  // trial set then holds the last iterate, until the next trial move sets it.
  void TakeTrialPoses(const solver::Vector& u) {
    if (!_toAtTrial || !solver::SameCoordinates(u, _trial)) return;
    std::swap(_poses, _to);
    std::swap(_posesAt, _toAt);
    std::swap(_jacobians, _toJacobians);
    _toAtTrial = false;
  }

  // A skinned pose: its index, and the first value of its Jacobian in a pose set's storage.
  struct SkinnedPose {
    size_t pose, jacobian;
  };

  std::vector<RigidPose> _poses, _to;  // at the iterate; at the end of a trial move
  SetAt _posesAt, _toAt;
  solver::Vector _trial;  // the end of a trial move
  bool _toAtTrial = false;  // whether _to is set at _trial (not swapped with the iterate's set since)
  std::vector<SkinnedPose> _skinned;
  std::vector<double> _jacobians, _toJacobians;  // of the skinned poses of each set
  int _numDofs;
  bool _posesOwnAll = false;  // the movable poses are plain ones whose own coordinates are all of u
  std::vector<std::unique_ptr<energies::Energy>> _energies;
  solver::Vector _weights;
  std::vector<int> _fixed;
};

// A sample between two rigid bodies as a stage's report keeps it until the samples are read: the
// contact sample without its sides' velocities, nor its element and place there, which its colliding
// body's samples give when it is made (they stay that body's for its life, and the samples are made
// before a slot's body goes).
// (Made with every field given, or streamed into place by StreamReported, which writes every field: the constructor
// without them writes none, so that a part sized to its chunk before the chunk's contacts are streamed into it is not
// written twice.)
struct ReportedContact {
  ReportedContact() {}
  ReportedContact(BodyId colliding, BodyId collider, uint32_t sample, double area, double distance, Real3 position,
                  Real3 normal, Real3 force)
      : colliding(colliding), collider(collider), sample(sample), area(area), distance(distance), position(position),
        normal(normal), force(force) {}
  BodyId colliding, collider;
  uint32_t sample;
  double area, distance;
  Real3 position, normal, force;
};

// The last committed stage's contact samples when all of them are between rigid bodies: made when they
// are first read (PhysicsWorld::GetContactSamples), from the samples as reported and the bodies' motions
// as the stage left them (`pending` until then). A stage gathers its samples into `gathered`.
struct ContactReport {
  solver::ChunkParts<ReportedContact> contacts, gathered;  // (per chunk of contact terms)
  std::vector<BodyStore::RigidMotion> motions;
  std::vector<int> pressed;  // (a stage's report's scratch: per chunk of terms, its pressed samples)
  bool pending = false;
  // `contacts` and `pressed` hold what the last committed stage's terms said, their sides their candidates':
  // a stage whose terms say the same (Contacts::RecordsHandedAt) keeps them.
  bool ofLastStage = false;
  std::mutex making;
};

// Large buffers a stage leaves to the next one, so that a step does not allocate and initialise them
// again on the stepping thread: the poses (at the start, and those of the line search), the rigid
// bodies' free motions, inertia terms and per-body scratch, the new states, the contact candidates and the parts the search gathers them in, the
// contact energy's terms, records and assembly parts, the pair forces and couples, the reported
// samples, the stage start's zero coordinates, the soft bodies' per-node and per-sample arrays and the articulated bodies' entries and terms. Also what the next stage's contact start may take from
// this one's: the sample search's findings, the colliders its terms name.
struct StageBuffers {
  std::vector<RigidPose> poses, trialPoses;
  std::array<solver::Vector, 4> objective;  // the coordinates the objective keeps
  std::vector<std::unique_ptr<energies::Energy>> energies;  // (empty: the storage of the objective's list)
  // The stage's layout and its iterate (their content set anew by each stage).
  solver::LinearSystemLayout layout;
  solver::Vector u;
  bodies::RigidStage::Storage rigid;  // (the free motions, inertia terms, dynamic bodies and per-body scratch)
  std::vector<PhysicsWorld::StageProbe::Next> next;
  energies::Contacts::Storage contacts;
  energies::ArticulatedLinkContacts::Storage linkContacts;
  std::vector<ContactSample> samples;
  physics::BroadPhase broadPhase;
  std::vector<ContactCandidate> candidates;
  solver::ChunkParts<ContactCandidate> candidateParts;
  physics::SampleSearchMemory search, linkSearch;  // (the rigid bodies' pairs, the links')
  std::vector<Vec3> pairForces, pairCouples;
  bool pairForcesOfContacts = false;  // (they are the contact energy's alone, at the end of the stage that left them)
  solver::Vector zero;  // (zeros, written by the stage start alone)
  solver::NonLinearWorkspace solve;
  std::vector<bodies::SoftStage::Entry> soft;
  bodies::ArticulatedStage::Storage articulated;  // (the articulated bodies' entries and terms)
  // The rigid bodies' colliders as the last stage met them, kept alive until this stage's contact start
  // has compared its terms with the last ones by their colliders' addresses (energies::Contacts::Start).
  std::vector<std::shared_ptr<const Shape>> colliders;
  ContactReport report;
};

namespace {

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
  if (probe.wantGradient || probe.wantCouplings) {
    objective.Evaluate(u, solver::Assembly::kGradient | (probe.wantCouplings ? solver::Assembly::kHessian : 0),
                       assembly);
  }
  if (probe.wantGradient) {
    probe.gradient.assign(assembly.gradient.data(), assembly.gradient.data() + assembly.gradient.size());
  } else {
    probe.gradient.clear();
  }
  probe.couplings.clear();
  probe.entries.clear();
  for (const auto& t : assembly.Triplets()) {
    if (probe.wantCouplings) probe.entries.emplace_back(int(t.row()), int(t.col()));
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

// A rigid or link colliding side's sample lies in one of its boundary triangles (a soft body's is a
// node). (Sample: a ContactSample or a ReportedContact.)
bool InElement(const BoundarySamples* bodySamples, uint32_t sample) {
  return bodySamples != nullptr && sample < bodySamples->Size();
}
template <typename Sample>
void SetElement(const BoundarySamples* bodySamples, Sample& s) {
  if (!InElement(bodySamples, s.sample)) return;
  s.element = bodySamples->elements[s.sample];
  s.parametric = bodySamples->parametric[s.sample];
}
// A colliding side's samples by its contact id (none but a rigid body's).
const BoundarySamples* SamplesOf(const RigidBodyList& bodies, BodyId colliding) {
  return colliding < bodies.size() ? bodies[colliding].samples.get() : nullptr;
}

// A reported sample's sides, its sample among its colliding side's and the share of the surface it stands for.
struct ReportedSides {
  BodyId colliding, collider;
  uint32_t sample;
  double area;
};

// A sample's element, area, gap, point, normal and force as its contact term reported them (the sides
// and the sample set; `bodySamples`: its colliding side's samples).
template <typename Sample>
void SetFromActing(const BoundarySamples* bodySamples, const energies::Contacts::Acting& a, Sample& s) {
  SetElement(bodySamples, s);
  s.area = a.term->area;
  s.distance = a.distance;
  s.position = FromEigen(a.point);
  s.normal = FromEigen(a.normal);
  s.force = FromEigen(a.force);
}

// The same kept for later (SetFromActing's values but the element's), written at `to` with every field given, in a
// part sized to its chunk before: no contact staged on the stack and copied, no new element zeroed first, nor the
// part's room checked contact by contact.
// (It and StreamReported inline in the gathering's loop: a call a contact would take a quarter of its work.)
[[gnu::always_inline]] inline void PutReported(ReportedContact* to, const energies::Contacts::Acting& a,
                                               const ReportedSides& sides) {
  *to = ReportedContact(sides.colliding, sides.collider, sides.sample, sides.area, a.distance, FromEigen(a.point),
                        FromEigen(a.normal), FromEigen(a.force));
}

#if defined(__x86_64__)
// The same written at `to` past the caches, for a report of kTermsFromMemory terms or more (energies/contact.h: the
// terms and records come from memory): such a report (10 MB at 10000 resting boxes) is read, if at all, after the
// next stage's passes have taken the caches, and its lines are written whole, one contact after the other, without
// being read in first. (The writer then fences its chunk's contacts before they are read elsewhere: FenceReported.)
constexpr bool kStreamReported = true;
[[gnu::always_inline]] inline void StreamReported(ReportedContact* to, const energies::Contacts::Acting& a,
                                                  const ReportedSides& sides) {
  static_assert(sizeof(ReportedContact) == 13 * sizeof(long long) && alignof(ReportedContact) == sizeof(long long));
  static_assert(offsetof(ReportedContact, collider) == 4 && offsetof(ReportedContact, sample) == 8 &&
                offsetof(ReportedContact, area) == 16 && offsetof(ReportedContact, distance) == 24 &&
                offsetof(ReportedContact, position) == 32 && offsetof(ReportedContact, normal) == 56 &&
                offsetof(ReportedContact, force) == 80);
  long long* q = reinterpret_cast<long long*>(to);
  auto put = [&](int k, long long value) { _mm_stream_si64(q + k, value); };
  auto bits = [](double x) { return std::bit_cast<long long>(x); };
  put(0, (long long)((uint64_t(sides.collider) << 32) | uint64_t(sides.colliding)));
  put(1, (long long)sides.sample);  // (and the 4 bytes that align `area`)
  put(2, bits(sides.area));
  put(3, bits(a.distance));
  for (int c = 0; c < 3; ++c) {
    put(4 + c, bits(a.point[c]));
    put(7 + c, bits(a.normal[c]));
    put(10 + c, bits(a.force[c]));
  }
}
void FenceReported() { _mm_sfence(); }
#else
constexpr bool kStreamReported = false;
[[gnu::always_inline]] inline void StreamReported(ReportedContact* to, const energies::Contacts::Acting& a,
                                                  const ReportedSides& sides) {
  PutReported(to, a, sides);
}
void FenceReported() {}
#endif

// The closest points of a sample and the surface or element it met (energies/contact_pair.h).
void SetPair(const energies::ContactPair& pair, ContactSample& s) {
  s.position = FromEigen(pair.position);
  s.normal = FromEigen(pair.normal);
  s.distance = pair.distance;
}

// A soft body's or a rod's or shell's sample on the colliding side: the nodes it blends (a node pose:
// the node alone, named by the sample; a rod's visual sample: the nodes its position follows linearly),
// and a soft sample's triangle and its place there.
void SetSampleSite(const bodies::node_stage::SampleSite& site, ContactSample& s) {
  if (site.element < 0 && site.count <= 1) return;
  if (site.element >= 0) {
    s.element = site.element;
    s.parametric = site.parametric;
  }
  s.collidingNodeCount = site.count;
  for (int k = 0; k < site.count; ++k) {
    s.collidingNodes[k] = site.nodes[k];
    s.collidingWeights[k] = site.weights[k];
  }
}

// The contacts of links (with rigid bodies, soft samples, rod and shell nodes and other links) as contact
// samples.
void ReportLinkContacts(const energies::ArticulatedLinkContacts& contacts, const solver::Vector& u,
                        const std::vector<RigidPose>& poses, const RigidBodyList& bodies,
                        const bodies::SoftStage& soft, const bodies::RodShellStage& rodShell,
                        const BodyStore& store, std::vector<ContactSample>& samples) {
  using Side = energies::ArticulatedLinkContacts::Side;
  // A side of `s` (the collider's when `collider`) by contact id (a soft node pose gives its body's id
  // and, with `site`, the node and the sample's site), or a link.
  auto name = [&](const Side& side, bool collider, ContactSample& s, bool site) {
    if (side.pose < 0) {
      BodyStore::SetLinkSide(side.body->slot, side.link, collider, s);
      return true;
    }
    BodyId& body = collider ? s.collider : s.colliding;
    body = BodyId(side.pose);
    if (size_t(side.pose) < bodies.size()) return true;
    uint32_t ignored = 0;
    uint32_t& index = site ? s.sample : ignored;
    bodies::node_stage::SampleSite where;
    if (!rodShell.SampleOf(side.pose, body, index, &where) && !soft.SampleOf(side.pose, body, index, &where)) return false;
    if (site) SetSampleSite(where, s);
    return true;
  };
  contacts.Report(u, poses, [&](const Side& a, const Side& b, const energies::Contacts::Acting& acting) {
    ContactSample s;
    s.sample = acting.term->sample;
    if (!name(a, false, s, true) || !name(b, true, s, false)) return;
    SetFromActing(SamplesOf(bodies, s.colliding), acting, s);
    if (a.pose < 0) SetElement(a.body->samples[size_t(a.link)].get(), s);
    // (a rod's or shell's sample sphere touches at its surface)
    const NodeBody* node = store.NodeBodyOf(s.colliding);
    if (node != nullptr && node->SampleTouchesAtSurface()) s.position = s.position - s.normal * acting.term->radius;
    samples.push_back(s);
  });
  // Link and skin samples on soft surfaces: the reaction on the surface's nodes by their weights.
  contacts.ReportSurface(u, poses, [&](const Side& a, const energies::SoftSurfaceContactTerm& t,
                                       const energies::ContactPair& pair, const Vec3& f) {
    ContactSample s;
    s.sample = t.sample;
    if (!name(a, false, s, false)) return;
    s.collider = t.collider;
    s.area = t.area;
    SetPair(pair, s);
    s.force = FromEigen(f);
    s.colliderNodeCount = t.count;
    for (int k = 0; k < t.count; ++k) {
      s.colliderNodes[k] = t.surfaceNodes[k];
      s.colliderWeights[k] = t.weights[k];
    }
    samples.push_back(s);
  });
}

}  // namespace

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

// Everything one stage builds, in the order the driver builds it.
struct PhysicsWorld::ImplicitStage {
  ImplicitStage(PhysicsWorld& world, StageBuffers& buffers, double dt, double rotationStep, StageProbe* probe,
                bool jointSpaceInertia)
      : probe(probe),
        buffers(buffers),
        rigid(world._bodies, buffers.rigid, probe != nullptr ? probeNext : buffers.next),
        soft(world._store->soft, world._bodies, world._contactFilter, buffers.soft),
        rodShell(world._store->rodShell, world._bodies, world._contactFilter),
        articulated(world._store->articulated, buffers.articulated) {
    setup.h = dt;
    setup.rotationStep = rotationStep;
    setup.gravity = world._settings.gravity;
    setup.eval = &world._settings.experimentalEval;
    setup.jointSpaceInertia = jointSpaceInertia;
  }

  StageSetup setup;
  StageProbe* probe;
  StageBuffers& buffers;
  std::vector<StageProbe::Next> probeNext;  // (a probe's new states go to the probe)
  bodies::RigidStage rigid;
  bodies::SoftStage soft;
  bodies::RodShellStage rodShell;
  bodies::ArticulatedStage articulated;
  // The kinds' parts in the order of their coordinates: the rigid bodies (their poses, then the fixed
  // world's), soft nodes, rod and shell nodes, articulated joints.
  BodyStage* parts[4] = {&rigid, &soft, &rodShell, &articulated};

  int numDofs = 0;
  solver::LinearSystemLayout layout;
  std::optional<SceneObjective> objective;
  solver::Vector u;
  std::vector<ContactCandidate> candidates;
  std::vector<ConstraintId> constraintIds;
  energies::Constraints* constraints = nullptr;
  energies::Contacts* contacts = nullptr;
  energies::SoftSurfaceContacts* surfaceContacts = nullptr;
  energies::SoftSurfaceContacts* rigidPointCloudContacts = nullptr;  // rigid point clouds' nodes on rods and shells
  energies::PointCloudContacts* pointCloudContacts = nullptr;
  energies::ArticulatedLinkContacts* linkContacts = nullptr;
  solver::NonLinearSolveResult result;
  std::vector<Vec3> pairForces, pairCouples;
  std::vector<ContactSample> samples;
  bool reportLater = false;  // (the samples are made when read: ContactReport)
  bool reportOfCandidates = false;  // (reported later from the terms' records with their candidates' sides)
  bool reportKept = false;          // (the last stage's report kept: ContactReport::ofLastStage)
};

bool PhysicsWorld::SolveImplicitStage(double dt, double rotationStep, Error& error, StageProbe* probe,
                                      bool jointSpaceInertia) {
  _stats = StepStatistics{};
  if (!_stageBuffers) _stageBuffers = std::make_shared<StageBuffers>();
  ImplicitStage stage(*this, *static_cast<StageBuffers*>(_stageBuffers.get()), dt, rotationStep, probe,
                      jointSpaceInertia);
  LayOutStage(stage);
  AddStageEnergies(stage);
  AddStageContacts(stage);
  std::vector<int> held = stage.rigid.HeldCoordinates(stage.u, stage.objective->Poses());
  for (BodyStage* part : stage.parts) part->AddHeldCoordinates(held);
  std::sort(held.begin(), held.end());
  stage.objective->SetFixed(std::move(held));
  if (!SolveStage(stage, error) || !FinishStage(stage, error)) return false;
  ReportStageContacts(stage);
  if (probe != nullptr) {
    FillProbeResults(stage);
    stage.buffers.samples = std::move(stage.samples);
    HandBackStageBuffers(stage);
    return true;
  }
  CommitStage(stage);
  return true;
}

void PhysicsWorld::LayOutStage(ImplicitStage& stage) {
  // Poses at the start of the step and the layout of the coordinates, kind by kind; then the free
  // motion of every body as initial guess and its residual weights.
  std::vector<RigidPose> startPoses = std::move(stage.buffers.poses);
  stage.layout = std::move(stage.buffers.layout);
  stage.layout.blockSizes.clear();
  stage.layout.actorOffsets.clear();
  stage.u = std::move(stage.buffers.u);
  for (BodyStage* part : stage.parts) part->Layout(startPoses, stage.numDofs, stage.layout);
  stage.layout.actorOffsets.push_back(stage.numDofs);
  stage.layout.scheduler = TaskScheduler::GetCurrent();
  stage.objective.emplace(std::move(startPoses), std::move(stage.buffers.trialPoses),
                          std::move(stage.buffers.objective), std::move(stage.buffers.energies), stage.numDofs);
  // (the start poses: the objective sets their iterate parts, x, R and Jr, as it goes)
  const int numDofs = stage.numDofs;
  stage.u.resize(numDofs);
  // (the residual weights written by the parts where the objective keeps them)
  solver::Vector& weights = stage.objective->Weights();
  weights.resize(numDofs);
  // (zero, in parallel, past the rigid part's coordinates: the rigid part comes first, and its Start writes every one
  // of them, each dynamic body's six)
  const size_t rigidDofs = 6 * stage.rigid.DynamicBodies().size();
  solver::ForChunks(size_t(numDofs) - rigidDofs, 1024, [&](size_t begin, size_t end) {
    stage.u.segment(rigidDofs + begin, end - begin).setZero();
  });
  for (BodyStage* part : stage.parts) part->Start(stage.setup, stage.objective->Poses(), stage.u, weights);
}

void PhysicsWorld::AddStageEnergies(ImplicitStage& stage) {
  const double dt = stage.setup.h;
  SceneObjective& objective = *stage.objective;
  const std::vector<RigidPose>& poses = objective.Poses();
  for (BodyStage* part : stage.parts) {
    if (auto energy = part->MakeEnergy(stage.setup, poses)) objective.AddEnergy(std::move(energy));
  }
  if (stage.probe == nullptr) stage.articulated.ExpectHessian(solver::FirstHessianWant(_settings.nonLinearSolver));
  // Springs whose ends are alive and not both fixed.
  std::vector<energies::SpringTerm> springs;
  const int worldPose = int(_bodies.size());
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
  if (auto energy = MakeConstraintEnergy(poses, stage.soft, stage.rodShell, stage.articulated, dt, stage.constraintIds)) {
    stage.constraints = energy.get();
    objective.AddEnergy(std::move(energy));
  }
  if (auto energy = MakeSkinEnergy(stage.soft, stage.articulated, dt)) objective.AddEnergy(std::move(energy));
}

void PhysicsWorld::AddStageContacts(ImplicitStage& stage) {
  const double dt = stage.setup.h;
  const ExperimentalEvalParams& eval = _settings.experimentalEval;
  SceneObjective& objective = *stage.objective;
  const int numDofs = stage.numDofs;
  solver::Vector& u = stage.u;
  // (the stage start: nothing writes these coordinates but this, so those of the last stage, of the same count, are
  // zeros still)
  solver::Vector& zero = stage.buffers.zero;
  if (zero.size() != numDofs) solver::ZeroCoordinates(zero, size_t(numDofs));
  // The samples of every kind against the rigid colliders, with the combined parameters of their pair.
  // (the terms of the last stage are defined anew in place, in parallel: those defined alike keep their start)
  std::vector<energies::ContactTerm> terms = std::move(stage.buffers.contacts.terms);
  // (a changed collider is let go only now: no new shape has taken its address since the last start)
  std::vector<std::shared_ptr<const Shape>>& colliders = stage.buffers.colliders;
  colliders.resize(_bodies.size());
  solver::ForEachIndex(_bodies.size(), kBodyChunk, [&](size_t i) {
    if (colliders[i] != _bodies[i].collider) colliders[i] = _bodies[i].collider;
  });
  stage.candidates = std::move(stage.buffers.candidates);
  // One broad phase for every search: the sides of every kind, their pairs.
  physics::BroadPhase& broad = stage.buffers.broadPhase;
  broad.Clear();
  AddRigidContactSides(dt, broad);
  for (BodyStage* part : stage.parts) part->AddContactSides(stage.setup, broad);
  broad.Find();
  stage.setup.broadPhase = &broad;
  FindContactCandidates(dt, broad, stage.candidates, stage.buffers.candidateParts, stage.buffers.search);
  stage.rigid.SetCandidates(stage.candidates);
  for (BodyStage* part : stage.parts) part->AddContactTerms(stage.setup, objective.Poses(), u, terms);
  // (the rigid stage defines its terms with the normals asked for, the other parts with normals that follow the
  // iterate; a term whose definition changes is started anew)
  if (eval.explicitNormals) {
    solver::ForEachIndex(terms.size(), kBodyChunk, [&](size_t k) {
      energies::ContactTerm& t = terms[k];
      if (!t.explicitNormals) t.explicitNormals = true, t.started = false;
    });
  }
  if (auto energy = stage.soft.MakeSurfaceContactEnergy(stage.setup, objective.Poses(), stage.rodShell, u)) {
    stage.surfaceContacts = energy.get();
    objective.AddEnergy(std::move(energy));
  }
  if (auto energy = stage.rodShell.MakeRigidPointCloudContactEnergy(stage.setup, objective.Poses(), u)) {
    stage.rigidPointCloudContacts = energy.get();
    objective.AddEnergy(std::move(energy));
  }
  if (auto energy = stage.rodShell.MakePointCloudContactEnergy(stage.setup, stage.soft)) {
    stage.pointCloudContacts = energy.get();
    objective.AddEnergy(std::move(energy));
    // The rods and shells start no further than their first admissible contact among them.
    objective.SetPoses(zero);
    const double fraction = stage.probe == nullptr ? objective.MaxStepFraction(zero, u) : 1.0;
    if (fraction < 1.0) u *= fraction;
  }
  objective.SetPoses(zero);
  if (auto energy = stage.articulated.MakeContactEnergy(stage.setup, objective.Poses(), numDofs, _bodies, _contactFilter,
                                                        stage.soft, stage.rodShell, stage.buffers.linkSearch,
                                                        stage.buffers.linkContacts, u)) {
    stage.linkContacts = energy.get();
    if (stage.probe == nullptr) energy->ExpectHessian(solver::FirstHessianWant(_settings.nonLinearSolver));
    objective.AddEnergy(std::move(energy));
    // Links, too, start no further than their first admissible contact.
    const double fraction = objective.MaxStepFraction(zero, u);
    if (fraction < 1.0) u *= fraction;
  }
  _stats.numContactCandidates = int(terms.size());
  if (terms.empty()) return;
  auto energy = std::make_unique<energies::Contacts>(std::move(terms), std::move(stage.buffers.contacts), dt,
                                                     eval.implicitNormalForceForDissipation, eval.frictionModel,
                                                     eval.fittedSaturationHessian.contactFriction);
  objective.SetPoses(zero);
  _stats.numContactsAtStart = energy->Start(objective.Poses(), &zero);
  stage.contacts = energy.get();
  objective.AddEnergy(std::move(energy));
  // The initial guess goes no further than the first admissible contact along the way.
  const double fraction = stage.probe == nullptr ? objective.MaxStepFraction(zero, u) : 1.0;  // (a probe sets u)
  if (fraction < 1.0) u *= fraction;
}

bool PhysicsWorld::SolveStage(ImplicitStage& stage, Error& error) {
  SceneObjective& objective = *stage.objective;
  solver::Vector& u = stage.u;
  solver::NonLinearSolveResult& result = stage.result;
  if (stage.probe != nullptr) {  // evaluated at the given solution, not solved
    if (stage.probe->solution.size() != size_t(stage.numDofs)) {
      KELVO_SET_ERROR(error, "The solution to probe does not match the world's coordinates.");
      return false;
    }
    u = Eigen::Map<const solver::Vector>(stage.probe->solution.data(), stage.numDofs);
    result.status = ConvergenceStatus::CONVERGED;
    if (_settings.experimentalEval.implicitNormalForceForDissipation) {
      // As the solve ends: the normal forces lagged at the solution (after an evaluation there, which
      // the links' contacts lag from).
      solver::Assembly atSolution;
      objective.Evaluate(u, solver::Assembly::kGradient, atSolution);
      objective.Lag(u);
    }
    if (stage.probe->asSolved) {
      solver::Assembly atSolution;
      objective.Evaluate(u, solver::Assembly::kGradient, atSolution);
      result.residual = atSolution.gradient;
    }
  } else {
    const ExperimentalEvalParams& eval = _settings.experimentalEval;
    result = solver::SolveNonLinear(objective, u, _settings.nonLinearSolver, _settings.linearSolver, *_linearSolver,
                                    stage.layout, eval.consistencyResNorm ? eval.consistencyResNormStep : 0.0,
                                    &stage.buffers.solve);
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
  return true;
}

bool PhysicsWorld::FinishStage(ImplicitStage& stage, Error& error) {
  // The new state, all of it computed before any of it is written.
  SceneObjective& objective = *stage.objective;
  stage.pairForces = std::move(stage.buffers.pairForces);
  stage.pairCouples = std::move(stage.buffers.pairCouples);
  // Where the contact records are those the last stage's end read (Contacts::RecordsHandedAt) and its pair forces
  // and this stage's are the contact energy's alone, they are the same: kept.
  const size_t numPoses = objective.Poses().size();
  const bool forcesKept = stage.buffers.pairForcesOfContacts && stage.contacts != nullptr &&
                          stage.pairForces.size() == numPoses && stage.pairCouples.size() == numPoses &&
                          stage.contacts->RecordsHandedAt(stage.u) && objective.PairForcesOnlyOf(stage.contacts);
  stage.buffers.pairForcesOfContacts = false;  // (set again by the commit)
  if (!forcesKept) objective.PairForces(stage.u, stage.pairForces, stage.pairCouples);
  std::vector<energies::LinkForce> linkForces;
  if (stage.articulated.HasBodies()) objective.LinkForces(stage.u, linkForces);
  const StageSolution solution{stage.u,          stage.result,      objective.Poses(),
                               stage.pairForces, stage.pairCouples, linkForces};
  bool finite = true;
  for (BodyStage* part : stage.parts) finite = part->Finish(stage.setup, solution) && finite;
  if (!finite) {
    _stats = StepStatistics{};
    _stats.status = ConvergenceStatus::DIVERGED;
    KELVO_SET_ERROR(error, "The step gave non-finite values; the world is left as it was.");
    return false;
  }
  return true;
}

void PhysicsWorld::ReportContactTerms(ImplicitStage& stage) {
  SceneObjective& objective = *stage.objective;
  const solver::Vector& u = stage.u;
  const size_t numBodies = _bodies.size();
  energies::Contacts* contacts = stage.contacts;
  std::vector<ContactSample>& samples = stage.samples;
  objective.SetPoses(u);
  contacts->RecordAt(u, objective.Poses());
  // Where every term is a rigid candidate's, made at its candidate's place (the rigid part's terms come first, and
  // no other part added one), its sides and sample are its candidate's and its area its sample's weight (a body's
  // samples are fixed for its life): the passes below then read the terms' records, not their lines.
  const std::vector<ContactCandidate>& candidates = stage.candidates;
  const bool sidesOfCandidates = candidates.size() == contacts->Size();
  stage.reportOfCandidates = stage.reportLater && sidesOfCandidates;
  // Terms defined alike, with the records the last stage reported them from at the same coordinates (its first
  // evaluation taken as this one's), say what they said there: its contacts and pressed counts are kept.
  ContactReport& report = stage.buffers.report;
  if (stage.reportOfCandidates && report.ofLastStage && contacts->RecordsHandedAt(u) &&
      report.pressed.size() == (contacts->Size() + energies::Contacts::kChunk - 1) / energies::Contacts::kChunk) {
    stage.reportKept = true;
    for (int count : report.pressed) _stats.numContacts += count;
    return;
  }
  report.ofLastStage = false;  // (its pressed counts written again below; its contacts kept until the commit)
  // Rigid samples, and the nodes of soft bodies, rods and shells against rigid colliders, by contact
  // id, per chunk of terms in parallel, the pressed samples counted there. A report made later keeps
  // them per chunk in one pass; samples made now are counted per chunk first, then each written, from
  // its record, at its place in chunk order.
  constexpr size_t kChunk = energies::Contacts::kChunk;
  const size_t numChunks = (contacts->Size() + kChunk - 1) / kChunk;
  std::vector<int>& pressed = stage.buffers.report.pressed;
  pressed.assign(numChunks, 0);
  // Calls f(acting, sides) for each acting term of [begin, end) that is reported, with its colliding body by
  // contact id, its sample and a node body's sample site (the nodes it follows; null: not wanted), and counts
  // the pressed ones (`count`: the chunk's count is kept).
  // (what the loop reads of the stage held in locals: not read again through the captures after each contact's
  // writes; inline in each pass, so that what f counts or writes through stays in registers, not in the pass's frame
  // contact by contact)
  auto forKept = [&](size_t begin, size_t end, bool count, bodies::node_stage::SampleSite* site, const auto& f)
                     __attribute__((always_inline)) {
    int numPressed = 0;
    const energies::Contacts& terms = *contacts;
    const bool ofCandidates = sidesOfCandidates;
    const ContactCandidate* const candidate = candidates.data();
    const size_t aheadEnd = energies::AheadEnd(terms.Size());
    uint32_t samplesOf = ~0u;  // (the colliding body whose sample weights `weights` are)
    const double* weights = nullptr;
    // (each term's visit inlined in a loop of its own for the candidates' terms and one for any: the loop does not
    // test which per term)
    auto acting = [&](size_t i) __attribute__((always_inline)) {
      const energies::Contacts::Acting a = terms.ActingOf(i);
      numPressed += a.pressed ? 1 : 0;
      if (site != nullptr) *site = bodies::node_stage::SampleSite{};
      return a;
    };
    auto over = [&](const auto& visit) __attribute__((always_inline)) {
      for (size_t i = begin; i < end; ++i) {
        if (i < aheadEnd) terms.PrefetchActing(i + energies::kTermsAhead, !ofCandidates);
        if (terms.Acts(i)) visit(i);
      }
    };
    if (ofCandidates) {
      over([&](size_t i) __attribute__((always_inline)) {
        const energies::Contacts::Acting a = acting(i);
        const ContactCandidate& c = candidate[i];
        if (c.colliding != samplesOf) {
          samplesOf = c.colliding;
          weights = _bodies[c.colliding].samples->weights.data();
        }
        f(a, ReportedSides{c.colliding, c.collider, c.sample, weights[c.sample]});
      });
    } else {
      over([&](size_t i) __attribute__((always_inline)) {
        const energies::Contacts::Acting a = acting(i);
        const energies::ContactTerm& t = *a.term;
        if (size_t(t.collider) >= numBodies) return;
        BodyId colliding = BodyId(t.colliding);
        uint32_t sample = t.sample;
        if (size_t(t.colliding) < numBodies || stage.soft.SampleOf(t.colliding, colliding, sample, site) ||
            stage.rodShell.SampleOf(t.colliding, colliding, sample, site)) {
          f(a, ReportedSides{colliding, BodyId(t.collider), sample, t.area});
        }
      });
    }
    if (count) pressed[begin / kChunk] = numPressed;
  };
  auto set = [&](const energies::Contacts::Acting& a, const ReportedSides& sides, auto& s) {
    s.colliding = sides.colliding;
    s.collider = sides.collider;
    s.sample = sides.sample;
    SetFromActing(SamplesOf(_bodies, sides.colliding), a, s);
  };
  if (stage.reportLater) {
    const bool stream = kStreamReported && contacts->Size() >= energies::kTermsFromMemory;
    solver::GatherParts<ReportedContact>(
        contacts->Size(), kChunk,
        [&](size_t begin, size_t end, std::vector<ReportedContact>& out) {
          out.resize(end - begin);  // (room for every term of the chunk, nothing written: cut to the acting ones)
          ReportedContact* const to = out.data();
          size_t n = 0;
          if (!stream) {
            forKept(begin, end, true, nullptr,
                    [&](const energies::Contacts::Acting& a, const ReportedSides& sides)
                        __attribute__((always_inline)) { PutReported(to + n++, a, sides); });
            out.resize(n);
            return;
          }
          forKept(begin, end, true, nullptr,
                  [&](const energies::Contacts::Acting& a, const ReportedSides& sides)
                      __attribute__((always_inline)) { StreamReported(to + n++, a, sides); });
          out.resize(n);
          FenceReported();
        },
        stage.buffers.report.gathered);
    for (int count : pressed) _stats.numContacts += count;
    return;
  }
  std::vector<size_t> first(numChunks + 1, 0);  // per chunk: its kept count, then its first sample
  solver::ForChunks(contacts->Size(), kChunk, [&](size_t begin, size_t end) {
    forKept(begin, end, true, nullptr,
            [&](const energies::Contacts::Acting&, const ReportedSides&) { ++first[begin / kChunk + 1]; });
  });
  for (int count : pressed) _stats.numContacts += count;
  for (size_t c = 0; c < numChunks; ++c) first[c + 1] += first[c];
  samples.resize(first.back());
  solver::ForChunks(contacts->Size(), kChunk, [&](size_t begin, size_t end) {
    size_t k = first[begin / kChunk];
    bodies::node_stage::SampleSite site;
    forKept(begin, end, false, &site, [&](const energies::Contacts::Acting& a, const ReportedSides& sides) {
      ContactSample& s = samples[k++];
      s = ContactSample{};
      set(a, sides, s);
      SetSampleSite(site, s);
      // A rod's or shell's sample sphere touches at its surface (the term's point is its centre, its
      // gap the sphere's; a rigid body's term is none).
      const NodeBody* node = size_t(a.term->colliding) < numBodies ? nullptr : _store->NodeBodyOf(s.colliding);
      if (node != nullptr && node->SampleTouchesAtSurface()) s.position = s.position - s.normal * a.term->radius;
    });
  });
}

void PhysicsWorld::ReportStageContacts(ImplicitStage& stage) {
  SceneObjective& objective = *stage.objective;
  const solver::Vector& u = stage.u;
  const StageProbe* probe = stage.probe;
  // (the samples of an earlier step are overwritten in parallel by ReportContactTerms, not cleared first)
  std::vector<ContactSample>& samples = stage.samples;
  samples = std::move(stage.buffers.samples);
  energies::Contacts* contacts = stage.contacts;
  const bool wanted = contacts != nullptr && (probe == nullptr || probe->wantContactForces);
  // A step whose samples can only be between rigid bodies makes them when they are read (ContactReport):
  // here only what its terms say, into the report's `gathered`.
  stage.reportLater = wanted && probe == nullptr && !stage.soft.HasBodies() && !stage.rodShell.HasBodies() &&
                      stage.surfaceContacts == nullptr && stage.rigidPointCloudContacts == nullptr &&
                      stage.linkContacts == nullptr && stage.pointCloudContacts == nullptr;
  if (!wanted || stage.reportLater) samples.clear();
  if (wanted) ReportContactTerms(stage);
  // Samples against the surfaces of soft bodies, and the rigid point clouds' nodes against rod and shell
  // elements: the collider's nodes by their weights.
  for (const energies::SoftSurfaceContacts* surface : {stage.surfaceContacts, stage.rigidPointCloudContacts}) {
    if (surface == nullptr || probe != nullptr) continue;
    objective.SetPoses(u);
    surface->Report(objective.Poses(), [&](const energies::SoftSurfaceContactTerm& t, const energies::ContactPair& pair,
                                          const Vec3& f) {
      ContactSample s;
      s.colliding = t.colliding;
      s.collider = t.collider;
      s.sample = t.sample;
      s.area = t.area;
      SetPair(pair, s);
      s.force = FromEigen(f);
      SetElement(SamplesOf(_bodies, s.colliding), s);
      s.colliderNodeCount = t.count;
      for (int k = 0; k < t.count; ++k) {
        s.colliderNodes[k] = t.surfaceNodes[k];
        s.colliderWeights[k] = t.weights[k];
      }
      if (_store->NodeBodyOf(s.colliding) != nullptr) {
        uint32_t id = 0, sample = 0;
        bodies::node_stage::SampleSite site;
        if (stage.soft.SampleOf(t.node, id, sample, &site) || stage.rodShell.SampleOf(t.node, id, sample, &site)) {
          SetSampleSite(site, s);
        }
      }
      samples.push_back(s);
    });
  }
  if (stage.linkContacts != nullptr && probe == nullptr) {
    objective.SetPoses(u);
    ReportLinkContacts(*stage.linkContacts, u, objective.Poses(), _bodies, stage.soft, stage.rodShell, *_store,
                       samples);
  }
  if (stage.pointCloudContacts != nullptr && probe == nullptr) {
    // A rod's or shell's sample, or a soft sample, against an item of a rod or shell: the closest points
    // of its sphere and the item; the reaction acts on the item's nodes.
    objective.SetPoses(u);
    stage.pointCloudContacts->Report(objective.Poses(), [&](const energies::PointCloudContactTerm& t,
                                                            const energies::ContactPair& pair, const Vec3& f) {
      ContactSample s;
      s.colliding = t.colliding;
      s.collider = t.collider;
      s.sample = t.sample;
      s.area = t.area;
      SetPair(pair, s);
      s.force = FromEigen(f);
      // (a node pose of a rod, a shell or a soft body: that node)
      auto nodeOf = [&](int pose, uint32_t& node) {
        uint32_t id = 0;
        return stage.rodShell.SampleOf(pose, id, node) || stage.soft.SampleOf(pose, id, node);
      };
      if (t.sampleCount == 1 && objective.Poses()[size_t(t.poses[0])].skin != nullptr) {
        // (a rod's visual sample: the nodes its place follows linearly)
        uint32_t id = 0, sample = 0;
        bodies::node_stage::SampleSite site;
        if (stage.rodShell.SampleOf(t.poses[0], id, sample, &site)) SetSampleSite(site, s);
      } else if (t.sampleCount > 1) {
        for (int k = 0; k < t.sampleCount; ++k) {
          uint32_t node = 0;
          if (!nodeOf(t.poses[k], node)) continue;
          s.collidingNodes[s.collidingNodeCount] = int32_t(node);
          s.collidingWeights[s.collidingNodeCount++] = t.weights[k];
        }
      }
      // (a soft sample: its boundary triangle and its place there)
      if (const NodeBody* node = _store->NodeBodyOf(t.colliding)) node->SampleTriangleOf(t.sample, s.element, s.parametric);
      for (int k = t.sampleCount; k < t.count && s.colliderNodeCount < 4; ++k) {
        uint32_t node = 0;
        if (!nodeOf(t.poses[k], node)) continue;
        s.colliderNodes[s.colliderNodeCount] = int32_t(node);
        s.colliderWeights[s.colliderNodeCount++] = -t.weights[k];
      }
      samples.push_back(s);
      if (t.threshold - pair.distance > 0.0) ++_stats.numContacts;
    });
  }
}

void PhysicsWorld::FillProbeResults(ImplicitStage& stage) {
  StageProbe& probe = *stage.probe;
  SceneObjective& objective = *stage.objective;
  const solver::Vector& u = stage.u;
  const size_t numBodies = _bodies.size();
  const std::vector<RigidPose>& poses = objective.Poses();
  probe.derivatives.reset();
  std::shared_ptr<StageDerivatives> derivatives = std::move(probe.spentDerivatives);
  if (probe.wantDerivatives) {
    if (derivatives == nullptr) derivatives = std::make_shared<StageDerivatives>();
    derivatives->terms.Reset(poses.size());
  }
  if (probe.wantDerivatives && objective.AddPoseDerivatives(u, derivatives->terms)) {
    std::vector<RigidStageBody> records(numBodies);
    std::vector<const RigidStageBody*> bodies(numBodies, nullptr);
    const std::vector<bodies::RigidFreeMotion>& free = stage.rigid.FreeMotions();
    for (uint32_t i : stage.rigid.DynamicBodies()) {
      const Body& b = _bodies[i];
      records[i] = RigidStageBody{b.mass,         ToEigen(b.inertiaLocal),     ToEigen(b.invInertiaLocal),
                                  ToEigen(b.angularVelocity), ToEigen(b.torque), free[i],
                                  stage.pairForces[i], stage.pairCouples[i]};
      bodies[i] = &records[i];
    }
    RigidStageDerivatives(u, objective.Poses(), bodies, stage.setup.h, *derivatives);
    probe.derivatives = std::move(derivatives);
  }
  FillProbe(probe, objective, u, poses, stage.candidates, std::move(stage.probeNext), stage.samples);
  probe.articulated.assign(GetNumArticulatedSlots(), StageProbe::ArticulatedNext{});
  stage.articulated.ForEachResult([&](const Articulation* body, int offset, const std::vector<double>& pose,
                                      const std::vector<double>& velocities, const std::vector<double>& links) {
    for (size_t k = 0; k < probe.articulated.size(); ++k) {
      if (_store->ArticulatedAt(k) == body) probe.articulated[k] = {offset, pose, velocities, links};
    }
  });
  probe.rodShell.assign(GetNumRodShellSlots(), StageProbe::NodeBodyNext{});
  stage.rodShell.ForEachResult([&](const NodeBody* body, const std::vector<int>& nodeOffsets,
                                   const std::vector<int>& twistOffsets, const std::vector<double>& state) {
    for (size_t k = 0; k < probe.rodShell.size(); ++k) {
      if (_store->RodShellAt(k) == body) probe.rodShell[k] = {nodeOffsets, twistOffsets, state};
    }
  });
}

void PhysicsWorld::CommitStage(ImplicitStage& stage) {
  SceneObjective& objective = *stage.objective;
  for (BodyStage* part : stage.parts) part->Commit();
  objective.SetPoses(stage.u);
  StoreConstraintForces(stage.constraints, stage.u, objective.Poses(), stage.constraintIds);
  StageBuffers& buffers = stage.buffers;
  // The velocities of the contact points on both sides: now, or from the bodies' motions kept now.
  std::vector<ContactSample>& samples = stage.samples;
  ContactReport& report = buffers.report;
  {
    std::lock_guard<std::mutex> lock(report.making);
    report.pending = stage.reportLater;
    report.ofLastStage = stage.reportOfCandidates;
    if (report.pending) {
      if (!stage.reportKept) std::swap(report.contacts, report.gathered);
      report.motions.resize(_bodies.size());
      solver::ForEachIndex(_bodies.size(), solver::kBodyChunk,
                           [&](size_t i) { report.motions[i] = BodyStore::MotionOf(_bodies[i]); });
    }
  }
  if (!stage.reportLater) _store->SetSideVelocities(samples);
  buffers.samples = std::move(_contactSamples);
  _contactSamples = std::move(samples);
  HandBackStageBuffers(stage);
  // (a probe's stage hands its buffers back too, but the next stage keeps pair forces after a commit only)
  buffers.pairForcesOfContacts = stage.contacts != nullptr && objective.PairForcesOnlyOf(stage.contacts);
}

void PhysicsWorld::HandBackStageBuffers(ImplicitStage& stage) {
  StageBuffers& buffers = stage.buffers;
  if (stage.contacts != nullptr) buffers.contacts = stage.contacts->TakeStorage();
  if (stage.linkContacts != nullptr) buffers.linkContacts = stage.linkContacts->TakeStorage();
  buffers.candidates = std::move(stage.candidates);
  buffers.pairForces = std::move(stage.pairForces);
  buffers.pairCouples = std::move(stage.pairCouples);
  buffers.layout = std::move(stage.layout);
  buffers.u = std::move(stage.u);
  buffers.solve.residual = std::move(stage.result.residual);  // (read by the stage's end only)
  stage.objective->TakePoses(buffers.poses, buffers.trialPoses, buffers.objective, buffers.energies);
}

const std::vector<ContactSample>& PhysicsWorld::GetContactSamples() const {
  MakeReportedSamples();
  return _contactSamples;
}

void PhysicsWorld::MakeReportedSamples() const {
  if (!_stageBuffers) return;
  ContactReport& report = static_cast<StageBuffers*>(_stageBuffers.get())->report;
  std::lock_guard<std::mutex> lock(report.making);
  if (!report.pending) return;
  _contactSamples.resize(report.contacts.Size());
  report.contacts.ForEach([&](size_t k, const ReportedContact& r) {
    ContactSample& s = _contactSamples[k];
    s = ContactSample{};
    s.colliding = r.colliding;
    s.collider = r.collider;
    s.sample = r.sample;
    SetElement(SamplesOf(_bodies, r.colliding), s);
    s.area = r.area;
    s.distance = r.distance;
    s.position = r.position;
    s.normal = r.normal;
    s.force = r.force;
    s.velocityColliding = BodyStore::RigidSideVelocity(s, false, report.motions);
    s.velocityCollider = BodyStore::RigidSideVelocity(s, true, report.motions);
  });
  report.pending = false;
}

}  // namespace kelvo::physics
