// Penalty contact of sample points against a collider's signed distance, with regularised
// Coulomb friction, viscous friction and normal viscous damping as dissipation potentials.
//
// Normal: with x = threshold - distance, the PolyReLU energy k A e(x), whose force k A f(x) rises
// as x²/(4s) over (0, 2s) and as x - s beyond (s = the smoothing half-distance; a hard ReLU for
// s = 0). Friction acts on the tangential relative displacement u of the sample over the step,
// with the normal force λ lagged (from the start of the step, or from the current iterate when
// the normal force is implicit): μ λ f0(|u|) with the C1 (compact support ε = v_falloff h) or
// C∞ regularisation, ½ c_v λ |u|² / h and ½ c_n λ (n·Δp)² / h.
//
// Normals: the collider's distance gradient gives the normal force at the current iterate always.
// With explicit normals, the alignment of the colliding and collider normals (which drops a sample
// and fades its friction) and the friction plane are those of the stage start, also under an
// implicit normal force. Without, they follow the iterate: the friction plane is the collider's
// surface at its material point under the sample, turned with the collider (or the colliding face,
// turned with the colliding body, without `friction_with_collider_normal`; a soft sample's face is its
// triangle at the current nodes), and the fade is that of the current alignment. The dissipation potential is then a function of the turning normal, and its
// gradient carries the normal's derivative, so that the residual stays the gradient of the energy
// minimised (what the line searches and the quasi-Newton updates assume); the Hessian is its
// Gauss-Newton part through the turning slip, positive semi-definite.
#pragma once

#include <cstring>

#include "energies/contact_laws.h"
#include "energies/energy.h"
#include "kelvo_core/records/contact_params.h"
#include "kelvo_core/records/core_enums.h"
#include "solver/chunks.h"

namespace kelvo::physics {
class Shape;
struct BoundarySamples;
}

namespace kelvo::energies {

struct TurningNormal;  // (contact.cpp)

// What defines a term: its bodies, sample, geometry, normals and coefficients (all a start reads of a
// term). The fields are ordered so that the flags fill the gaps the others leave.
struct ContactDefinition : ContactCoefficients {
  bool hasNormal = false;       // (see sampleNormal)
  int colliding = 0;  // pose indices
  int collider = 0;
  uint32_t sample = 0;          // index of the sample among the colliding body's samples
  double area = 0.0;            // the share of the colliding surface it stands for [m^2]
  solver::Vec3 r = solver::Vec3::Zero();  // sample offset from the colliding body's centre of mass, body axes
  double radius = 0.0;          // sample radius (a sphere's centre sample)
  const physics::Shape* shape = nullptr;  // the collider's geometry, in its root frame
  solver::Vec3 colliderCom = solver::Vec3::Zero();  // the collider's centre of mass in its root frame
  // The colliding surface normal at the sample (body axes) when it has one (hasNormal); a sphere's
  // centre sample always opposes the collider normal.
  solver::Vec3 sampleNormal = solver::Vec3::Zero();
  // On a sharp corner: the outward normals (body axes) of the other faces that meet there. The
  // sample's face takes it only while it turns towards the collider about as much as each of them
  // (alignments within kSharedSampleMargin), as decided at the stage start for the stage: the side
  // wall of a box resting on its base does not press the ground with its bottom corners. Unused with
  // a maximal alignment of 1 (every contact). (The rigid bodies' contact search decides this before
  // it makes their terms, which list no other faces.)
  const Real3* neighbourNormals = nullptr;
  uint32_t numNeighbourNormals = 0;
  bool sphereSample = false;
  // A sample on a sharp corner: whether it touches (its face's alignment and whether the face takes
  // it) is decided at the stage start, for the stage.
  bool sharpCorner = false;
  // (the law's coefficients: ContactCoefficients)
  bool explicitNormals = false;  // alignment and friction plane from the stage start
};

// A term: its definition and what its start fixes for the stage.
struct ContactTerm : ContactDefinition {
  // Lagged state.
  bool startHasAlignment = false;
  double startAlignment = -1.0;  // the normals' alignment at the stage start
  bool startActive = true;  // it touched at the stage start (see sharpCorner)
  // Its start holds for its definition (Contacts::Start sets it; a new definition clears it: Redefine).
  bool started = false;
  // A collider without coordinates stays where the stage started: its collider point and collider normal
  // in world axes, placed once at the start (with `heldCollider`) rather than at every evaluation.
  bool heldCollider = false;
  // What its definition was made from, as the stage that made it tells it apart (the rigid stage's: the larger
  // of its two bodies' contact revisions); 0 when not told (Redefine).
  uint64_t definedFrom = 0;
  double lambda = 0.0;        // elastic normal force [N]
  double fade = 1.0;
  solver::Vec3 frictionNormal = solver::Vec3::UnitY();  // world, at the stage start
  solver::Vec3 colliderNormal = solver::Vec3::UnitY();  // the collider's at the stage start, its body axes
  solver::Vec3 frictionPoint = solver::Vec3::Zero();  // the colliding body point friction acts on (body axes):
                                                      // the sample, or a sphere's surface point at the start
  solver::Vec3 colliderPoint = solver::Vec3::Zero();  // the collider's body point under it at the start
  solver::Vec3 heldColliderPoint = solver::Vec3::Zero();
  solver::Vec3 heldColliderNormal = solver::Vec3::Zero();
};

// The bytes of a definition: its fields leave no gap between them (contact.cpp checks it), only the last
// byte of its size, which a term's first field of its own takes.
constexpr size_t kContactDefinitionBytes = 191;

// The two definitions are the same, bit for bit (a -0 is not a 0, a NaN is itself), compared as one run of
// bytes. The collider's shape is compared by address: the world keeps the colliders of its last stage alive
// until the next one's start, so that a new shape never takes an old one's address in between.
inline bool SameDefinition(const ContactDefinition& a, const ContactDefinition& b) {
  // (16 bytes at a time, the last run overlapping the one before it: inline, where a call to memcmp had the
  // caller keep the definition it made in memory across the call)
  using Run = uint64_t __attribute__((vector_size(16)));
  const char* p = reinterpret_cast<const char*>(&a);
  const char* q = reinterpret_cast<const char*>(&b);
  Run differ = {0, 0};
  auto compare = [&](size_t at) {
    Run x, y;
    std::memcpy(&x, p + at, sizeof(Run));
    std::memcpy(&y, q + at, sizeof(Run));
    differ |= x ^ y;
  };
  for (size_t at = 0; at + sizeof(Run) <= kContactDefinitionBytes; at += sizeof(Run)) compare(at);
  compare(kContactDefinitionBytes - sizeof(Run));
  return (differ[0] | differ[1]) == 0;
}

// Defines term t, storage the last stage left (its term at this place), as `d`, made from `from`
// (ContactTerm::definedFrom): a term defined so already keeps its start for Contacts::Start to take (and its
// lines of memory are only read but for `from`); any other is written and started anew.
inline void Redefine(ContactTerm& t, const ContactDefinition& d, uint64_t from = 0) {
  if (!(t.started && SameDefinition(t, d))) {
    static_cast<ContactDefinition&>(t) = d;
    t.started = false;
  }
  if (t.definedFrom != from) t.definedFrom = from;
}

// The colliding surface's normals of a term whose sample is sample k of a body's boundary samples:
// its triangle's (a sphere's centre has none) and the other faces' meeting there at an angle.
void SetBoundarySampleNormals(const physics::BoundarySamples& samples, uint32_t k, ContactTerm& t);

// Asks for the lines that hold these fields ahead of their reads, in a pass over the terms in order that reads a
// few of each term's six lines (and of its record's four): with a hundred thousand terms they come from memory,
// and the pass would wait on each in turn. kTermsAhead: how far ahead of its term such a pass asks; it asks
// before the terms below AheadEnd(size) only, and not at all below kTermsFromMemory terms (those stay in the
// caches from pass to pass: the asking would only add instructions).
template <typename... Fields>
inline void PrefetchLines(const Fields&... fields) {
  (__builtin_prefetch(static_cast<const void*>(&fields)), ...);
}
constexpr size_t kTermsAhead = 8;
constexpr size_t kTermsFromMemory = size_t(1) << 15;
constexpr size_t AheadEnd(size_t size) { return size >= kTermsFromMemory ? size - kTermsAhead : 0; }

// How much less a face may turn towards the collider than a face it shares a sample with, in
// alignment (cosine), and still touch with that sample.
constexpr double kSharedSampleMargin = 0.25;

// Whether a face takes its sample on a sharp corner against a collider whose outward normal
// is `colliderNormal` (world): its outward normal `face` (world) turns towards the collider at least
// about as much as those of the other faces there (`neighbours`, body axes of rotation R).
bool FaceTakesSample(const solver::Vec3& face, Span<const Real3> neighbours, const solver::Mat3d& R,
                     const solver::Vec3& colliderNormal);
// The same with the neighbours' normals in the axes of `face` and `colliderNormal` (R the identity).
bool FaceTakesSample(const solver::Vec3& face, Span<const Real3> neighbours, const solver::Vec3& colliderNormal);

// The couple on a body whose friction force, of gradient g by the point, acts at its arc point
// ArcPoint(r) (a sphere's friction point): the moment of the force about the centre less the torque
// the step reads off the force's rotation gradient, so that the two give the moment (world axes).
solver::Vec3 ArcCouple(const RigidPose& a, const solver::Vec3& r, const solver::Vec3& g);

class Contacts final : public Energy {
 public:
  struct Storage;  // (below)
  Contacts(std::vector<ContactTerm> terms, double h, bool implicitNormalForce, CoulombFrictionModel model,
           bool fittedFrictionHessian);
  // `storage`: what an earlier energy handed back (TakeStorage), reused rather than allocated and
  // initialised again. `terms` are then its terms (Storage::terms) defined anew in place, each by Redefine
  // (or made new: not started); the other storage's content does not matter.
  Contacts(std::vector<ContactTerm> terms, Storage storage, double h, bool implicitNormalForce,
           CoulombFrictionModel model, bool fittedFrictionHessian);

  // Fixes the collider points and the lagged quantities at the start-of-step poses; returns the
  // number of samples pressed by a normal force there. A term still started (the last stage's term at its
  // place in the storage handed on, defined alike: Redefine), between two bodies at the poses the last
  // start saw, bit for bit, starts as it did there: its start is kept, not measured again. `at`: the coordinates of those poses, when
  // the poses are set from the coordinates pose by pose (each from its own), so that an evaluation or
  // a lag there takes the gaps and normal forces measured now, and an evaluation the gaps of terms
  // whose bodies have not moved since the last one.
  int Start(const std::vector<RigidPose>& poses, const Vector* at = nullptr);
  void Add(const Vector& u, const std::vector<RigidPose>& poses, Assembly& out) const override;
  // Add with a gradient (and no Hessian) that also adds to `hessian` what an evaluation of the Hessian
  // alone of its form (hessian.Want()) at u would add after it, the same bits, each term visited once.
  void AddWithHessian(const Vector& u, const std::vector<RigidPose>& poses, Assembly& out, Assembly& hessian) const;
  bool Lag(const std::vector<RigidPose>& poses) override;
  // Lag at the coordinates u: nothing changes (false) where the normal forces were lagged last; the
  // gaps are those of the last evaluation or lag at u when there was one.
  bool LagAt(const Vector& u, const std::vector<RigidPose>& poses) override;
  bool HasExactSaturation() const override { return !_fittedFrictionHessian; }
  void AddPairForces(const Vector& u, const std::vector<RigidPose>& poses, std::vector<solver::Vec3>& forces,
                     std::vector<solver::Vec3>& couples) const override;
  bool AddsPairForces() const override { return true; }
  // Exact derivatives at these poses (contact_derivatives.cpp).
  bool AddPoseDerivatives(const std::vector<RigidPose>& poses, PoseDerivatives& out) const override;

  // The largest fraction of the move from poses `from` to poses `to` (straight paths of the samples
  // in the collider's frame) along which no sample goes deeper than the penalty's smoothing layer
  // (or than it already is): conservative advancement on the collider's distance.
  double MaxStepFraction(const std::vector<RigidPose>& from, const std::vector<RigidPose>& to) const override;
  // The same from the coordinates u to u + d: where the records are at u (the last evaluation's, or
  // the stage start's at u = 0), the samples' distances there are not measured again.
  double MaxStepFraction(const Vector& u, const Vector& d, const std::vector<RigidPose>& from,
                         const std::vector<RigidPose>& to) const override;

  // A sample on which the contact acts at some poses: its world point, its distance to the collider,
  // the collider's outward normal, the force on the colliding body (penalty, friction, damping) and
  // whether a normal force presses it.
  struct Acting {
    const ContactTerm* term;
    solver::Vec3 point, normal, force;
    double distance;
    bool pressed;
  };
  // Every acting sample at u (the poses set there), in term order, kept per fixed chunk of terms.
  solver::ChunkParts<Acting> Report(const Vector& u, const std::vector<RigidPose>& poses) const;
  // The same into `acting`, whose parts keep their storage.
  void Report(const Vector& u, const std::vector<RigidPose>& poses, solver::ChunkParts<Acting>& acting) const;
  // The same term by term, without gathering: after RecordAt(u, poses), whether term i acts at u and
  // its acting sample there (valid until the next evaluation).
  void RecordAt(const Vector& u, const std::vector<RigidPose>& poses) const { RecordsAt(u, poses); }
  // The records at u are those the last stage's energy handed on, unchanged, and that stage's end read them at u
  // (its report's): a stage that repeats the last one's start and ends where its first evaluation was
  // (the stage's first evaluation taken from the last stage's, and no record made since).
  bool RecordsHandedAt(const Vector& u) const { return _recordsHanded && RecordedAt(u); }
  bool Acts(size_t i) const { return _records[i].acts; }
  Acting ActingOf(size_t i) const {
    const Record& r = _records[i];
    return Acting{&_terms[i], r.gap.point, r.gap.normal, solver::Vec3(-r.force), r.gap.distance, r.pressed};
  }
  // Asks for the lines Acts(i) and ActingOf(i) read (PrefetchLines), ahead of a pass over the terms in order: its
  // record's and (with `term`) the line of its term's sides, sample and area.
  void PrefetchActing(size_t i, bool term = true) const {
    const Record& r = _records[i];
    PrefetchLines(r.force, r.gap.normal);
    if (term) PrefetchLines(_terms[i].colliding, _terms[i].area);
  }
  // The fixed chunk of terms the parallel loops over them use.
  static constexpr size_t kChunk = 256;

  size_t Size() const { return _terms.size(); }
  // Hands the storage of the terms, the records and the parallel assembly back, for the next stage
  // to reuse; the energy is empty afterwards.
  Storage TakeStorage();

 private:
  // (what the report and MaxStepFraction read first: in a record, its first two lines with the force)
  struct Gap {
    bool active = false;   // alignment allows contact
    double distance = 0.0;
    solver::Vec3 point;    // the sample, world
    solver::Vec3 normal;   // world, collider outward
    solver::Vec3 colliderOffset;  // the collider's body point under the sample, body axes
    solver::Vec3 lever;    // its offset from the colliding body's centre, world (R r)
    solver::Vec3 face;     // the colliding surface normal at the sample, world (when the term has one)
    double alignment = -1.0;
    bool hasAlignment = false;
  };
  // A sink that takes nothing.
  struct NoSink {
    template <typename... Args>
    void operator()(Args&&...) const {}
  };
  // Add, also into `alsoHessian` (AddWithHessian) when not null.
  void Assemble(const Vector& u, const std::vector<RigidPose>& poses, Assembly& out, Assembly* alsoHessian) const;
  Gap Measure(const ContactTerm& t, const std::vector<RigidPose>& poses) const;
  Gap Measure(const ContactTerm& t, const RigidPose& colliding, const RigidPose& collider) const;
  // Calls sink(term, a, ra, b, rb, energy, g, H, shift, turning) for the normal and the friction
  // part of a pressed term whose gap at poses a, b is measured: an energy of the relative point
  // pa - pb with gradient g and Hessian H (zero unless `want` has the Hessian, and then also the
  // Hessian in `turning`); `turning` (null for the normal part and for a friction normal that does
  // not turn) says how the friction part also depends on the iterate through its normal. `want`: the
  // Assembly::Want bits of the evaluation.
  // With `alsoHessian`, the same parts go to it as an evaluation of the Hessian alone takes them, from
  // the same values (their Hessians are formed with the gradients).
  template <typename Sink, typename HessianSink = NoSink>
  void VisitTerm(const ContactTerm& t, const RigidPose& a, const RigidPose& b, const Gap& gap, int want,
                 Sink& sink, HessianSink* alsoHessian = nullptr) const;
  // A sphere's friction acts at its arc point (ArcPoint of the friction point) when its body turns
  // and the friction normal does not turn with it.
  static bool OnArc(const ContactTerm& t, const RigidPose& a) { return t.sphereSample && !t.hasNormal && !a.point; }
  // A normal force presses the sample at this gap.
  static bool Pressed(const ContactTerm& t, const Gap& gap) { return gap.active && t.threshold - gap.distance > 0.0; }
  void LagTerm(ContactTerm& t, const Gap& gap, const std::vector<RigidPose>& poses) const;
  // What LagTerm lags at poses a and b, by them (columns P_a, P_b): λ, the friction normal (world),
  // the collider normal (its axes) and the fade, with their values.
  using Mat3x12 = Eigen::Matrix<double, 3, 12>;
  using Row12 = Eigen::Matrix<double, 1, 12>;
  struct Lagged {
    Row12 lambdaBy, fadeBy;
    solver::Vec3 frictionNormal, colliderNormal;
    Mat3x12 frictionNormalBy, colliderNormalBy;
  };
  // How much of it Lag gives, each part with those before it: λ's derivatives (and the collider normal's value),
  // the collider normal's derivatives, the friction normal and the fade with theirs. The fields of the parts not
  // asked for are left unset.
  enum class LagParts { Lambda, ColliderNormal, All };
  Lagged Lag(const ContactTerm& t, const RigidPose& a, const RigidPose& b, LagParts parts) const;
  // The exact derivatives of a term's dissipative part (contact_derivatives.cpp).
  void AddDissipationDerivatives(const ContactTerm& t, const std::vector<RigidPose>& poses,
                                 PoseDerivatives& out) const;
  // The friction plane's normal at a gap measured at these poses.
  static solver::Vec3 FrictionNormal(const ContactTerm& t, const Gap& gap, const std::vector<RigidPose>& poses);

  // What a term does at some coordinates: its sample's world point and gap, whether it acts and
  // the sum of its parts' forces on the collider (the colliding body takes the opposite), their
  // couples that move the reactions onto the sample, the couple that gives a sphere's friction its
  // moment about the centre (`spin`, on the colliding body: ArcCouple), and the couple a turning
  // friction normal puts on its body, answered on the other (pose `answered`, or -1).
  // (its lines whole, and what a pass after the solve reads in the first two: whether it acts, the force, the gap's
  // distance, point, normal and collider point)
  struct alignas(64) Record {
    solver::Vec3 force;
    int answered;
    bool acts, pressed;
    Gap gap;
    solver::Vec3 couple, spin, answer;
  };
  // Visits a term as VisitTerm, after measuring its gap (unless `measure` is false: the record's
  // gap is the term's at these poses already), and writes its record.
  template <typename Sink, typename HessianSink = NoSink>
  void VisitRecording(const ContactTerm& t, const RigidPose& a, const RigidPose& b, Record& record, int want,
                      Sink& sink, bool measure = true, HessianSink* alsoHessian = nullptr) const;
  // VisitTerm and VisitRecording flattened: the law, the turning friction's gradient and the sink's sums inline.
  // For the passes' part adders; RecordsAt's records (read after a solve) take the visits as they are, so that the
  // unit does not flatten them for a cold sink.
  template <typename Sink, typename HessianSink = NoSink>
  void VisitTermFlat(const ContactTerm& t, const RigidPose& a, const RigidPose& b, const Gap& gap, int want,
                     Sink& sink, HessianSink* alsoHessian = nullptr) const;
  template <typename Sink, typename HessianSink = NoSink>
  void VisitRecordingFlat(const ContactTerm& t, const RigidPose& a, const RigidPose& b, Record& record, int want,
                          Sink& sink, bool measure = true, HessianSink* alsoHessian = nullptr) const;
  // VisitTerm (and, with `record`, VisitRecording without the measure) for a term all of whose parts act at
  // its sample: a sample (not a sphere's centre) of a rigid body against a held collider, whose friction
  // plane and fade do not turn with the iterate (a box resting on the ground). Its parts go to the adders already
  // summed, as one point pair, with the sums the adders would form part by part. False, having done
  // nothing, for any other term of those MayBePlain (contact.cpp) admits, the only terms it is handed.
  template <typename Adder>
  bool VisitPlain(const ContactTerm& t, const RigidPose& a, const RigidPose& b, const Gap& gap, int want, Adder& add,
                  Adder* alsoHessian, Record* record) const;
  // The records at u: those of the last evaluation with a gradient when it was at u (the solution
  // of a solve, usually), else evaluated now (in parallel over fixed chunks of terms).
  const std::vector<Record>& RecordsAt(const Vector& u, const std::vector<RigidPose>& poses) const;
  // MaxStepFraction with the gaps at `from` given by knownGap(i) (its colliderOffset and distance), or
  // measured (nullptr).
  template <typename KnownGap>
  double MaxStepFraction(const std::vector<RigidPose>& from, const std::vector<RigidPose>& to,
                         const KnownGap& knownGap) const;
  // The terms between two movable bodies at these poses, in term order.
  std::vector<uint32_t> BetweenMovable(const std::vector<RigidPose>& poses) const;
  // The records are those at u (compared bitwise).
  bool RecordedAt(const Vector& u) const;
  // The records' gaps are those at u (compared bitwise); they do not depend on the normal forces.
  bool GapsAt(const Vector& u) const;
  // Which records' gaps hold at u: all of them (GapsAt), or those of the terms whose two bodies have the
  // same coordinates at u as where the gaps were measured (`some`), or none.
  struct KnownGaps {
    bool all = false, some = false;
  };
  KnownGaps KnownGapsAt(const Vector& u) const;
  // Whether the record of term t holds its gap at u (its poses `a` and `b`).
  bool GapKnown(const KnownGaps& known, const RigidPose& a, const RigidPose& b, const Vector& u) const;

  std::vector<ContactTerm> _terms;
  mutable std::vector<Assembly> _parts;  // of the parallel assembly, kept between evaluations
  // Per term: the gap at _recordedAt (valid while _gapsKnown), and what the term does there with the
  // normal forces lagged now (valid while _recorded as well).
  mutable std::vector<Record> _records;
  // What the admissible-step search needs of a gap Start measured at the stage start (u = 0), per term
  // (Start without the coordinates; with them, the records hold the start's gaps).
  struct StartGap {
    solver::Vec3 colliderOffset;
    double distance;
  };
  std::vector<StartGap> _startGaps;
  // What the last start saw and left, for this stage's start (handed on in the storage, with its terms,
  // which the next stage defines anew in place): the terms' gaps there, and its poses (those a start can
  // be taken at: not blended nor skinned).
  struct StartPose {
    solver::Vec3 x0, x;
    solver::Mat3d R0, R;
    int offset;
    bool point, usable;
  };
  std::vector<Gap> _startedGaps;
  std::vector<StartPose> _startedPoses;
  // The first terms whose records' gaps are their _startedGaps', bit for bit: every term after Start with the
  // coordinates, none after a gap measured into a record elsewhere. A start taken from the last one finds them
  // there (no copy).
  mutable size_t _startedGapsInRecords = 0;
  // The poses that are those the last start saw (into _samePose); then `poses` kept as the ones seen.
  const std::vector<uint8_t>& SameStartPoses(const std::vector<RigidPose>& poses);
  // The terms between two movable bodies, in term order, as Start found them among its poses (their
  // number kept in _betweenPoses; -1 before Start): the only terms whose forces the pair forces sum; the
  // parts Start gathers them in per chunk of terms.
  std::vector<uint32_t> _between;
  solver::ChunkParts<uint32_t> _betweenParts;
  long _betweenPoses = -1;
  // Start's scratch: per pose whether it is the last start's, per chunk of terms its pressed samples.
  std::vector<uint8_t> _samePose;
  std::vector<int> _pressed;

 public:
  // What TakeStorage hands on (declared here, after the private types it holds).
  struct Storage {
    std::vector<ContactTerm> terms;  // as the last stage left them (only their normal forces changed after its start)
    std::vector<Assembly> parts;
    std::vector<Record> records;
    std::vector<StartGap> startGaps;
    std::vector<Gap> startedGaps;
    std::vector<StartPose> startedPoses;
    size_t startedGapsInRecords = 0;
    // The Hessian's parts an evaluation of the gradient assembled with it; the form (Assembly::Want) of
    // the last Hessian asked for.
    std::vector<Assembly> hessianParts;
    int hessianWant = 0;
    // Storage only, whatever it holds: the coordinate copies (where the records, the Hessian's parts and
    // the lag were made), the terms between movable bodies and their parts, Start's scratch.
    Vector recordedAt, hessianAt, laggedAt;
    std::vector<uint32_t> between;
    solver::ChunkParts<uint32_t> betweenParts;
    std::vector<uint8_t> samePose;
    std::vector<int> pressed;
    std::vector<uint8_t> startKept;
    // What an evaluation of one chunk of terms added to its assembly, add by add (Contacts::_addedEnergies).
    std::vector<double> addedEnergies;
    std::vector<bodies::AddedPoseGradient> addedGradients;
    // And the Hessian it assembled with them, add by add (Contacts::_addedHessianEnergies).
    std::vector<double> addedHessianEnergies;
    std::vector<bodies::AddedPoseBlock> addedHessianBlocks;
    // Whether `parts` (or, with one chunk of terms, the adds above) hold the gradient of the evaluation whose
    // records `records` hold, made at the start's coordinates (`recordedAt`) with the start's gaps, in the form
    // `partsWant`, by an energy of these settings: the next stage's first evaluation takes them where nothing it
    // reads changed (Start).
    bool partsRecorded = false;
    // Whether `hessianParts` (or, with one chunk, the Hessian's adds above) hold the Hessian that evaluation
    // assembled with its gradient (form `hessianWant`).
    bool hessianKnown = false;
    int partsWant = 0;
    double h = 0.0;
    bool implicitNormalForce = false, fittedFrictionHessian = false;
    // Whether the terms' normal forces are those their last start lagged (Contacts::_lambdasStarted).
    bool lambdasStarted = false;
    CoulombFrictionModel model{};
  };

 private:
  mutable solver::Vector _recordedAt;
  mutable bool _gapsKnown = false, _recorded = false;
  // The poses are set from the coordinates pose by pose, each from its own (Start was told the
  // coordinates): a pose whose coordinates are the same is the same.
  bool _posesOfCoordinates = false;
  // A stage's first evaluation with a gradient also assembles the Hessian there (the stage iterates from
  // there, or ends at its guess and the next stage, starting where it started, takes this evaluation and
  // the Hessian with it: a resting scene's steps alternate between the two): in parts, which an evaluation of the
  // Hessian alone of the same form at the same coordinates merges as its own (the same bits: the same parts in the
  // same order); with one chunk of terms, kept add by add (_addedHessianEnergies: below).
  mutable std::vector<Assembly> _hessianParts;
  mutable solver::Vector _hessianAt;
  mutable bool _hessianKnown = false;  // _hessianParts hold the Hessian at _hessianAt (form _hessianWant)
  mutable bool _fuseHessian = false;   // the next evaluation with a gradient assembles it too
  mutable int _hessianWant = 0;        // the form of the last Hessian asked for (this stage or an earlier one)
  // A stage that starts where the last one started (every term's start taken, its normal force the same) and
  // evaluates first at the coordinates of the last stage's evaluation that its records and parts (or adds: below)
  // still hold (`_partsRecorded`: at that stage's start, with its gaps) meets the same terms at the same poses: that
  // evaluation takes the parts as they are (`_startRepeats`, for the first evaluation after Start only).
  mutable bool _partsRecorded = false;
  mutable int _partsWant = 0;
  // One chunk of terms is assembled into the evaluation's own assembly, not in parts: an evaluation that the next
  // stage may take as its own (with a gradient and no Hessian, at the coordinates and gaps of the start) keeps
  // what it adds there instead, add by add: the energies of the parts in order and the gradients of the pose
  // pairs' runs. Added again in the same order to the sums they find, they give what the evaluation would.
  mutable std::vector<double> _addedEnergies;
  mutable std::vector<bodies::AddedPoseGradient> _addedGradients;
  // The Hessian such an evaluation assembles with its gradient (where it would the Hessian's parts: _fuseHessian),
  // kept the same way: its parts' energies and the pose pairs' blocks, in order; an evaluation of the Hessian alone
  // of that form at those coordinates adds them again (_hessianKnown).
  mutable std::vector<double> _addedHessianEnergies;
  mutable std::vector<bodies::AddedPoseBlock> _addedHessianBlocks;
  mutable bool _startRepeats = false;
  // The records are the last stage's, as that stage's end read them: its first evaluation taken (RecordsHandedAt),
  // until a record is made again.
  mutable bool _recordsHanded = false;
  // The Hessian's parts that evaluation made with its gradient came with the parts (from the last stage's
  // storage, then for the first evaluation after Start): taken with them, a Hessian there merges them.
  mutable bool _hessianHanded = false;
  std::vector<uint8_t> _startKept;  // (Start's scratch: per chunk of terms, whether every start was taken)
  // Where the normal forces were lagged last (valid while _lagKnown).
  solver::Vector _laggedAt;
  bool _lagKnown = false;
  // Every started term's normal force is the one its start lagged from its started gap: no lag since the last
  // Start (handed on with the terms), so that a start taken from the last one keeps it without forming it again.
  bool _lambdasStarted = false;
  double _h;
  // The friction width of the first term's falloff velocity, formed once (most terms share it).
  FrictionWidth _width;
  FrictionWidth WidthOf(const ContactTerm& t) const {
    return t.falloff == _width.falloff ? _width : FrictionWidthOf(t, _h);
  }
  bool _implicit;
  CoulombFrictionModel _model;
  bool _fittedFrictionHessian;
};

}  // namespace kelvo::energies
