// EngineConstraint and the scene's constraint factories, lookup and destruction. A factory resolves
// the record's actors to world ends (a rigid body, a soft node, an articulated joint, a rod
// element), expresses the record's points and frames in the ends' body frames as they are at
// creation, and hands the model to the world.
#include "api/engine_constraint.h"
#include "api/state_slots.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "api/scene_impl.h"
#include "base/index_check.h"
#include "world/body.h"

namespace kelvo::engine {

namespace {

using energies::ConstraintEnd;
using solver::Mat3d;
using solver::Vec3;

// Counting starts at 1, so a handle value of 0 is not given to any constraint here.
std::atomic<uint64_t> g_nextConstraintValue{1};

constexpr const char* kConstraintDestroyed = "The constraint has been destroyed.";
constexpr const char* kNotApplicable = "The operation is not applicable to this constraint type.";

Real3 FromVec(const Vec3& v) { return Real3{{v.x(), v.y(), v.z()}}; }
bool Finite(const Real3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }
// Any length but zero will do, since the users normalize: (0, 0, 0, 2) is the identity. A zero
// quaternion has no direction to normalize and would turn the rotation matrix into garbage.
bool UsableRotation(const Quaternion& q) {
  const bool finite = std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
  return finite && (q.x != 0.0 || q.y != 0.0 || q.z != 0.0 || q.w != 0.0);
}
// The rotation of a (non-zero, finite) quaternion, normalized.
Mat3d Rotation(const Quaternion& q) { return Eigen::Quaterniond(q.w, q.x, q.y, q.z).normalized().toRotationMatrix(); }
Mat3d RotationOfVector(const Real3& v) { return bodies::ExpRotation(ToVec(v)); }

// A body's frame at creation: where anchors and frames given in world coordinates are fixed to it.
struct Frame {
  // The defaults make this the world frame, in which an anchor is the world point itself.
  Vec3 com = Vec3::Zero();
  Mat3d R = Mat3d::Identity();
  // The inverse of p = R a + com. With com (1, 0, 0) and R a quarter turn about z, the world point
  // (1, 2, 0) has the offset (0, 2, 0) and gets the anchor (2, 0, 0).
  Vec3 Anchor(const Vec3& world) const { return R.transpose() * (world - com); }
};

// Consecutive indices: Iota(6, 3) gives 6, 7, 8.
ViewVector<int> Iota(int first, int count) {
  ViewVector<int> v(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) v[size_t(i)] = first + i;
  return v;
}

// The closest surface node of a soft body's rest shape to a world point.
int32_t ClosestSurfaceNode(const physics::SoftNodeBody& body, const Vec3& point) {
  // Stays -1 when the body has no surface nodes. ResolveNode passes the result through its index
  // check, which refuses that value.
  int32_t best = -1;
  double bestDistance = std::numeric_limits<double>::infinity();
  const std::vector<double>& rest = body.RestNodePositions();
  for (int32_t n : body.SurfaceNodes()) {
    // Positions are stored flat, three values per node. Squared distances order the nodes as
    // distances would, and the strict comparison below keeps the first of several equally close
    // nodes.
    const double d = (Eigen::Map<const Vec3>(&rest[size_t(n) * 3]) - point).squaredNorm();
    if (d < bestDistance) {
      bestDistance = d;
      best = n;
    }
  }
  return best;
}

}  // namespace

// The counter is shared by the whole process, so constraints of different scenes do not share a
// handle value either.
uint64_t NewConstraintHandleValue() { return g_nextConstraintValue.fetch_add(1); }

// Zero passes. NaN and infinity are refused by isfinite before the sign is looked at.
bool CheckStiffness(double value, Error& error) {
  if (std::isfinite(value) && value >= 0.0) return true;
  KELVO_SET_ERROR(error, "The constraint stiffness must be non-negative and finite.");
  return false;
}

bool CheckDamping(double value, Error& error) {
  if (std::isfinite(value) && value >= 0.0) return true;
  KELVO_SET_ERROR(error, "The constraint damping must be non-negative and finite.");
  return false;
}

// Unlike the other two gains, the sign carries meaning here: -1 passes and switches saturation
// off, while 0 is refused.
bool CheckSaturation(double value, Error& error) {
  if (std::isfinite(value) && value != 0.0) return true;
  KELVO_SET_ERROR(error, "The constraint saturation must be finite and non-zero (negative: no saturation).");
  return false;
}

// ---- EngineConstraint -----------------------------------------------------------------------------

EngineConstraint::EngineConstraint(EngineScene& scene, Setup setup)
    : _scene(scene), _sceneRef(&scene), _setup(std::move(setup)) {
  // The force buffer gets one value per DoF of each actor, so two rigid actors need 6 + 6 = 12. It
  // keeps this size until the constraint is destroyed, which keeps spans from GetForce pointing at
  // the same memory from step to step.
  size_t n = 0;
  for (const ActorEntry& a : _setup.actors) n += a.dofs.size();
  _force.assign(n, 0.0);
}

// What remains is a tombstone for callers that still hold a reference. The flag is set first,
// since the getters test it before they touch the model. Swapping with an empty vector gives the
// memory back, which clear() would not do. Spans handed out earlier for DoFs, limits or forces end
// here.
void EngineConstraint::MarkDestroyed() {
  _destroyed = true;
  _setup.model.reset();
  std::vector<ActorEntry>().swap(_setup.actors);
  ViewVector<double>().swap(_setup.limitMin);
  ViewVector<double>().swap(_setup.limitMax);
  _setup.creation.reset();
  _queries = QueryRegistry{};
  ViewVector<double>().swap(_force);
}

// A constraint also counts as destroyed once its scene is, even though its own flag may still be
// unset.
bool EngineConstraint::IsDestroyed() const { return _destroyed.load() || _scene.IsDestroyed(); }

// The gate for operations that can report an error: null comes with `error` set, and a non-null
// result also tells the caller that the model is still there.
physics::PhysicsWorld* EngineConstraint::World(Error& error) const {
  if (IsDestroyed()) {
    KELVO_SET_ERROR(error, kConstraintDestroyed);
    return nullptr;
  }
  return _scene.GetWorld();
}

// These getters have no error to set, so a destroyed constraint reads as 0. That also keeps them
// from following the model pointer that MarkDestroyed has reset.
double EngineConstraint::GetStiffness() const { return IsDestroyed() ? 0.0 : _setup.model->gains.stiffness; }
double EngineConstraint::GetDamping() const { return IsDestroyed() ? 0.0 : _setup.model->gains.damping; }
double EngineConstraint::GetSaturation() const { return IsDestroyed() ? 0.0 : _setup.model->gains.saturation; }

// The order of the tests matters: a destroyed constraint reports that it is destroyed, whatever
// the value, and the model is only reached when it exists. The gain is written into the same model
// object that AddConstraint handed to the world.
void EngineConstraint::SetStiffness(double stiffness, Error& error) {
  if (World(error) != nullptr && CheckStiffness(stiffness, error)) _setup.model->gains.stiffness = stiffness;
}

void EngineConstraint::SetDamping(double damping, Error& error) {
  if (World(error) != nullptr && CheckDamping(damping, error)) _setup.model->gains.damping = damping;
}

void EngineConstraint::SetSaturation(double saturation, Error& error) {
  if (World(error) != nullptr && CheckSaturation(saturation, error)) _setup.model->gains.saturation = saturation;
}

// The world returns three components, of which only the first NumEquations() belong to this
// constraint. A coordinate term with one equation therefore gives one value. A destroyed
// constraint gives an empty array.
DynamicArray<double> EngineConstraint::GetDeviation() const {
  DynamicArray<double> out;
  const physics::PhysicsWorld* world = IsDestroyed() ? nullptr : _scene.GetWorld();
  if (world == nullptr) return out;
  const Real3 r = world->ConstraintResidual(_setup.id);
  for (int i = 0; i < _setup.model->NumEquations(); ++i) out.PushBack(r[size_t(i)]);
  return out;
}

Span<const double> EngineConstraint::GetForce(Error& error) const {
  if (World(error) == nullptr) return {};
  // Until UpdateQueries has run with the query registered, the buffer holds the zeros from
  // construction, which a caller could take for a real force. An error is given instead.
  if (!_queries.IsReady(QueryType::CONSTRAINT_FORCE)) {
    KELVO_SET_ERROR(error,
                    "The query CONSTRAINT_FORCE is not registered, or no step has run since it was registered.");
    return {};
  }
  // Values are packed actor after actor, each in the order of GetDofIndicesForActor.
  return Span<const double>(_force.data(), _force.size());
}

int EngineConstraint::GetNumActors() const { return IsDestroyed() ? 0 : int(_setup.actors.size()); }

Scene* EngineConstraint::GetScene() const { return &_scene; }

Actor* EngineConstraint::GetActor(int actorIndex) const {
  // The sign is tested before the cast, because a negative index would become a huge size_t. A bad
  // index gives null without an error.
  if (IsDestroyed() || actorIndex < 0 || size_t(actorIndex) >= _setup.actors.size()) return nullptr;
  return _setup.actors[size_t(actorIndex)].actor;
}

Span<const int> EngineConstraint::GetDofIndicesForActor(int actorIndex) const {
  if (IsDestroyed() || actorIndex < 0 || size_t(actorIndex) >= _setup.actors.size()) return {};
  const ViewVector<int>& dofs = _setup.actors[size_t(actorIndex)].dofs;
  return Span<const int>(dofs.data(), dofs.size());
}

// After MarkDestroyed the actor list is empty and this answers false, so it has to be asked before
// a constraint is destroyed.
bool EngineConstraint::Involves(ActorHandle actor) const {
  for (const ActorEntry& a : _setup.actors) {
    if (a.actor->GetHandle() == actor) return true;
  }
  return false;
}

// Tells whether the constraint has a target of this kind, and sets the error when it does not. The
// factory fixes the kind once in `_setup.target`, and the model casts in the setters rely on it.
bool EngineConstraint::Accepts(TargetKind kind, Error& error) const {
  if (World(error) == nullptr) return false;
  if (_setup.target == kind) return true;
  KELVO_SET_ERROR(error, kNotApplicable);
  return false;
}

// Two kinds take a position. For a point target it is the world point itself. For a rigid target
// it moves the stored transform, and the world point is derived again from the pivot. With no
// rotation, translation (1, 0, 0) and pivot (0, 0, 2), the point becomes (1, 0, 2).
void EngineConstraint::SetTargetPosition(const Real3& position, Error& error) {
  if (World(error) == nullptr) return;
  if (!Finite(position)) {
    KELVO_SET_ERROR(error, "The target position must be finite.");
    return;
  }
  if (_setup.target == TargetKind::kRigidTarget) {
    _setup.rigidTarget.translation = position;
  } else if (!Accepts(TargetKind::kPoint, error)) {
    return;
  }
  // The cast holds because every factory that sets kPoint or kRigidTarget builds a PointPairModel.
  // A new factory using these kinds must do the same.
  auto& model = static_cast<energies::PointPairModel&>(*_setup.model);
  model.rb = _setup.target == TargetKind::kPoint
                 ? ToVec(position)
                 : ToVec(TransformPoint(_setup.rigidTarget, _setup.pivotInCom));
}

void EngineConstraint::SetTargetRotation(const Quaternion& rotation, Error& error) {
  if (World(error) == nullptr) return;
  if (!UsableRotation(rotation)) {
    KELVO_SET_ERROR(error, "The target rotation must be finite and non-zero.");
    return;
  }
  if (_setup.target == TargetKind::kRigidTarget) {
    // The stored rotation is kept normalized because TransformPoint uses it directly, here and in
    // later calls of SetTargetPosition.
    _setup.rigidTarget.rotation = Normalize(rotation);
    // Turning the target about its origin moves the pivot, so the world point has to be computed
    // again. Without this the change would have no effect on the model.
    static_cast<energies::PointPairModel&>(*_setup.model).rb =
        ToVec(TransformPoint(_setup.rigidTarget, _setup.pivotInCom));
    return;
  }
  // Both rotation kinds are accepted. Accepts runs only for the others and for kRelativeRotation,
  // so the refusal is reported in one place. All factories with these kinds build a
  // RotationPairModel, which the cast below needs.
  if (_setup.target != TargetKind::kRotation && !Accepts(TargetKind::kRelativeRotation, error)) return;
  static_cast<energies::RotationPairModel&>(*_setup.model).target = Rotation(rotation);
}

void EngineConstraint::SetTargetDof(double value, Error& error) {
  if (!Accepts(TargetKind::kDof, error)) return;
  if (!std::isfinite(value)) {
    KELVO_SET_ERROR(error, "The target value must be finite.");
    return;
  }
  // kDof is set by a single factory, which builds a CoordinateModel.
  static_cast<energies::CoordinateModel&>(*_setup.model).target = value;
}

void EngineConstraint::UpdateOldTarget(Error& error) {
  if (World(error) == nullptr) return;
  if (_setup.target == TargetKind::kNone) {
    KELVO_SET_ERROR(error, kNotApplicable);
    return;
  }
  _setup.model->UpdateOldTarget();
}

// Sets the target from two world rotations instead of a relative one. With A turned by 30 degrees
// and B by 90 degrees about the same axis, the target is 60 degrees about it. Constraints against
// the world have kind kRotation and are refused, since they have no actor A.
void EngineConstraint::SetRefRelativeRotation(const Quaternion& rotationA, const Quaternion& rotationB,
                                              Error& error) {
  if (!Accepts(TargetKind::kRelativeRotation, error)) return;
  if (!UsableRotation(rotationA) || !UsableRotation(rotationB)) {
    KELVO_SET_ERROR(error, "Both rotations must be finite and non-zero.");
    return;
  }
  static_cast<energies::RotationPairModel&>(*_setup.model).target =
      Rotation(rotationA).transpose() * Rotation(rotationB);
}

Span<const double> EngineConstraint::GetLimitMinValues(Error& error) const {
  if (World(error) == nullptr) return {};
  // Sets the error and still falls through: the span returned below is then empty, as for a
  // destroyed constraint.
  if (_setup.limitMin.empty()) KELVO_SET_ERROR(error, kNotApplicable);
  return Span<const double>(_setup.limitMin.data(), _setup.limitMin.size());
}

Span<const double> EngineConstraint::GetLimitMaxValues(Error& error) const {
  if (World(error) == nullptr) return {};
  if (_setup.limitMax.empty()) KELVO_SET_ERROR(error, kNotApplicable);
  return Span<const double>(_setup.limitMax.data(), _setup.limitMax.size());
}

bool EngineConstraint::IsQuerySupported(QueryType type) const {
  return !IsDestroyed() && type == QueryType::CONSTRAINT_FORCE;
}

// The destroyed state is tested first, because IsQuerySupported is also false then and would lead
// to the wrong message.
QueryHandle EngineConstraint::RegisterQuery(QueryType type, Error& error) {
  if (World(error) == nullptr) return {};
  if (!IsQuerySupported(type)) {
    KELVO_SET_ERROR(error, "The query type is not supported by this constraint (see Constraint.is_query_supported).");
    return {};
  }
  return _queries.Register(type);
}

void EngineConstraint::CancelQuery(QueryHandle handle) { _queries.Cancel(handle); }

// Copies the world's forces for the last step into the packed buffer. The world stores a block of
// kEndForceValues per end, and an actor reads the block of its own end. When the world is end 0
// and a joint with 3 DoFs is end 1, the first three values of the second block go to `_force[0]`
// to `_force[2]`.
void EngineConstraint::UpdateQueries() {
  const physics::PhysicsWorld* world = IsDestroyed() ? nullptr : _scene.GetWorld();
  if (world == nullptr || !_queries.IsRegistered(QueryType::CONSTRAINT_FORCE)) return;
  const physics::ConstraintForceValues& forces = world->ConstraintForces(_setup.id);
  size_t i = 0;
  for (const ActorEntry& a : _setup.actors) {
    for (size_t j = 0; j < a.dofs.size(); ++j) _force[i++] = forces[size_t(a.end * energies::kEndForceValues) + j];
  }
  // Comes after the copy, since this is what lets GetForce hand out the buffer.
  _queries.MarkComputed();
}

// Needs a live constraint, as it reads the model. SaveState, LoadState and the state slots all
// size their data by this number, so the three methods must change together.
size_t EngineConstraint::NumStateValues() const {
  return size_t(_setup.model->NumTargetValues()) + (_setup.target == TargetKind::kRigidTarget ? 7 : 0);
}

void EngineConstraint::SaveState(double* out) const {
  _setup.model->SaveTargets(out);
  // A rigid target needs its transform too. The model only has the point derived from it, and a
  // later SetTargetPosition would otherwise combine the new position with a rotation from after
  // the capture.
  if (_setup.target != TargetKind::kRigidTarget) return;
  out += _setup.model->NumTargetValues();
  const TransformRT& t = _setup.rigidTarget;
  // Rotation x, y, z, w and then the translation: LoadState reads the same order.
  const double values[7] = {t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w,
                            t.translation[0], t.translation[1], t.translation[2]};
  std::copy(values, values + 7, out);
}

// Takes the values as they are and checks nothing. ReadConstraintState has to have accepted them
// first.
void EngineConstraint::LoadState(const double* in) {
  _setup.model->LoadTargets(in);
  if (_setup.target != TargetKind::kRigidTarget) return;
  in += _setup.model->NumTargetValues();
  _setup.rigidTarget = TransformRT{Quaternion{in[0], in[1], in[2], in[3]}, Real3{{in[4], in[5], in[6]}}};
}

// ---- Captured state -------------------------------------------------------------------------------
// After the scene header, before the world's bytes: the number of constraints the scene had created,
// the constraint slot count, then per slot whether it is alive and, for a live one, its number of
// target values and the values. The list drops destroyed entries, so the slots alone could match a
// later list whose live constraints are others: the creation count tells them apart.

void EngineScene::CaptureConstraintState(DynamicArray<unsigned char>& out) const {
  // The count is written as raw bytes and read back as a uint32_t, so the member must keep that
  // width.
  const auto* created = reinterpret_cast<const unsigned char*>(&_numConstraintsCreated);
  out.AppendRange(created, created + sizeof(_numConstraintsCreated));
  CaptureStateSlots(out, _constraints, [](const EngineConstraint& c, std::vector<double>& values) {
    values.assign(c.NumStateValues(), 0.0);
    c.SaveState(values.data());
  });
}

// Only reads and checks: the scene is const here, and the targets come out in `values`. Nothing is
// applied until LoadConstraintState runs, so refused data leaves the scene's targets untouched.
bool EngineScene::ReadConstraintState(Span<const unsigned char> data, std::vector<double>* values,
                                      Error& error) const {
  static constexpr StateSlotMessages kMessages{
      "The state was captured from a scene with a different set of constraints.",
      "The state data holds a non-finite constraint target.", "The state data's constraint part has a wrong length."};
  uint32_t created = 0;
  if (data.size < sizeof(created)) {
    KELVO_SET_ERROR(error, kMessages.otherObjects);
    return false;
  }
  // Copied rather than read through a cast pointer, because the position inside the byte buffer
  // need not be aligned for a uint32_t.
  std::memcpy(&created, data.data, sizeof(created));
  // Two scenes can both have one live constraint in one slot and still differ: one created a
  // single constraint, the other created more and dropped the destroyed ones. The counts then
  // disagree and the data is refused.
  if (created != _numConstraintsCreated) {
    KELVO_SET_ERROR(error, kMessages.otherObjects);
    return false;
  }
  return ReadStateSlots(Span<const unsigned char>(data.data + sizeof(created), data.size - sizeof(created)),
                        _constraints, [](const EngineConstraint& c) { return c.NumStateValues(); }, kMessages,
                        *values, error);
}

// Walks the list in order and skips destroyed entries, so it depends on `values` having been read
// against this same list. Between reading and loading, no constraint may be created or destroyed.
void EngineScene::LoadConstraintState(const std::vector<double>& values) {
  size_t at = 0;
  for (const auto& c : _constraints) {
    // A destroyed constraint has no values in the data and no model to load them into, so `at`
    // must not move for it.
    if (c->IsDestroyed()) continue;
    c->LoadState(values.data() + at);
    at += c->NumStateValues();
  }
}

// ---- Factories ------------------------------------------------------------------------------------

namespace {

// An end being resolved: the actor, its world end, its frame at creation and its DoFs.
struct Resolved {
  // Left at its defaults, the struct stands for the world as an end, and the factories pass
  // `Resolved{}` for that.
  Actor* actor = nullptr;
  ConstraintEnd end;
  Frame frame;
  // Set by ResolveNode only.
  const physics::SoftNodeBody* soft = nullptr;
};

}  // namespace

// Resolves a rigid actor of this scene.
static bool ResolveRigid(EngineScene& scene, ActorHandle handle, Resolved& out, Error& error) {
  // dynamic_cast turns a null pointer into null, so one test covers both an unknown handle and an
  // actor of another type. The second lookup only chooses the message.
  auto* actor = dynamic_cast<EngineActor*>(scene.GetActor(handle));
  if (actor == nullptr) {
    KELVO_SET_ERROR(error, scene.GetActor(handle) == nullptr
                               ? "The actor handle does not name a live actor of this scene."
                               : "The constraint needs a rigid actor here.");
    return false;
  }
  const TransformRT frame = scene.GetWorld()->GetBodyFrame(actor->GetBody(), error);
  // Decides by the caller's error object, so `error` must be OK on entry. A leftover error would
  // make a good actor look unresolved.
  if (!error.IsOK()) return false;
  out.actor = actor;
  out.end.kind = ConstraintEnd::Kind::kRigid;
  out.end.body = actor->GetBody();
  out.frame.com = ToVec(frame.translation);
  out.frame.R = Rotation(frame.rotation);
  return true;
}

// Resolves a node of a soft actor of this scene, given by the record's field `field`; `closestTo`
// picks the surface node of the rest shape closest to that point instead.
static bool ResolveNode(EngineScene& scene, ActorHandle handle, int32_t node, const char* field, const Vec3* closestTo,
                        Resolved& out, Error& error) {
  auto* actor = dynamic_cast<EngineSoftActor*>(scene.GetActor(handle));
  if (actor == nullptr) {
    KELVO_SET_ERROR(error, scene.GetActor(handle) == nullptr
                               ? "The actor handle does not name a live actor of this scene."
                               : "The constraint needs a soft actor here.");
    return false;
  }
  const physics::SoftNodeBody* body = scene.GetWorld()->FindSoftNodes(actor->GetBody(), error);
  if (body == nullptr) return false;
  // Replaces the node index of the record, which is then neither used nor checked. The search runs
  // over the rest shape, while the frame below takes the node's current position.
  if (closestTo != nullptr) node = ClosestSurfaceNode(*body, *closestTo);
  if (!KELVO_CHECK_INDEX(error, node, body->NumNodes(), "The node index is out of range for the soft actor's mesh",
                         field, kNoPosition)) {
    return false;
  }
  out.actor = actor;
  out.soft = body;
  out.end.kind = ConstraintEnd::Kind::kSoftNode;
  out.end.body = actor->GetBody();
  out.end.node = node;
  // A node has a position but no orientation, so R stays the identity and only the centre is set.
  out.frame.com = Eigen::Map<const Vec3>(&body->NodePositions()[size_t(node) * 3]);
  return true;
}

// A world point given in an actor's local frame.
static Vec3 ActorPointWorld(const Actor& actor, const Real3& local) {
  // The local frame is the actor's root transform, which is not the body frame that anchors are
  // stored in. Callers therefore go through world coordinates: this function first, then
  // Frame::Anchor.
  return ToVec(TransformPoint(actor.GetRootTransform(), local));
}

// Compares the actors, not the ends, so two different nodes of one soft actor are refused as well.
static bool CheckDistinct(const Resolved& a, const Resolved& b, Error& error) {
  if (a.actor != b.actor) return true;
  KELVO_SET_ERROR(error, "The constraint needs two different actors.");
  return false;
}

// Two different rigid actors of this scene.
static bool ResolveRigidPair(EngineScene& scene, ActorHandle a, ActorHandle b, Resolved r[2], Error& error) {
  // The chain stops at the first failure, so `error` describes the earliest problem and `r[1]` may
  // still be at its defaults.
  return ResolveRigid(scene, a, r[0], error) && ResolveRigid(scene, b, r[1], error) && CheckDistinct(r[0], r[1], error);
}

// The actor DoFs an end acts on, in the order of its forces: a body's 6, a soft node's 3, the joint
// coordinates of a joint end, and for a rod element its nodes' positions and its twist (4 DoFs per
// node, the twist of the element a node starts last).
static ViewVector<int> EndDofs(const physics::PhysicsWorld& world, const ConstraintEnd& e) {
  // The lookups below are used without a null test, and their error is dropped. That relies on the
  // end having been resolved and added to the world just before, so call this only for such ends.
  Error ignored;
  switch (e.kind) {
    // Three DoFs per node: node 5 has 15, 16 and 17.
    case ConstraintEnd::Kind::kSoftNode: return Iota(e.node * 3, 3);
    case ConstraintEnd::Kind::kJoint: {
      const physics::JointCoordinates j = world.FindArticulation(e.body, ignored)->JointLayout(e.node);
      // With `dof` -1 the three rotation coordinates are meant, which follow the joint's
      // translations. A free joint at offset 0 gives 3, 4, 5 and a spherical joint at offset 7
      // gives 7, 8, 9.
      return e.dof >= 0 ? Iota(j.offset + e.dof, 1) : Iota(j.offset + j.translations, 3);
    }
    case ConstraintEnd::Kind::kRodElement: {
      const std::vector<int> dofs = world.FindRodShellNodes(e.body, ignored)->ElementFrameDofs(e.node);
      return ViewVector<int>(dofs.begin(), dofs.end());
    }
    default: return Iota(0, 6);
  }
}

// A model of kind M between ends a and b (b null: the world).
template <typename M>
static std::shared_ptr<M> MakeModel(const Resolved& a, const Resolved* b = nullptr) {
  auto model = std::make_shared<M>();
  // End 0 is always `a`. To put the world there and the actor at end 1, callers pass a default
  // `Resolved` as `a`, and the actor list given to AddConstraint must then name end 1.
  model->ends[0] = a.end;
  if (b != nullptr) {
    model->numEnds = 2;
    model->ends[1] = b->end;
  }
  return model;
}

// The actors of a two-ended constraint, in end order.
static std::vector<std::pair<Actor*, int>> BothEnds(const Resolved r[2]) { return {{r[0].actor, 0}, {r[1].actor, 1}}; }

// The last step of every factory. Gains are checked before the world is touched, and nothing is
// recorded in the scene until the world has accepted the model. A refused constraint therefore
// uses up no handle and does not count as created.
Constraint* EngineScene::AddConstraint(const ConstraintParams& gains, ConstraintType type,
                                       std::shared_ptr<energies::ConstraintModel> model,
                                       std::vector<std::pair<Actor*, int>> actors, EngineConstraint::Setup setup,
                                       Error& error) {
  if (!CheckStiffness(gains.stiffness, error) || !CheckDamping(gains.damping, error) ||
      !CheckSaturation(gains.saturation, error)) {
    return nullptr;
  }
  model->gains = energies::ConstraintGains{gains.stiffness, gains.damping, gains.saturation};
  // The factory has put the initial target into the model by now. Taking the old target any
  // earlier would record the model's default instead, and the first step would see a target that
  // seems to have jumped.
  model->UpdateOldTarget();
  const physics::ConstraintId id = _world->AddConstraint(model, error);
  if (!error.IsOK()) return nullptr;
  setup.handle.value = NewConstraintHandleValue();
  setup.type = type;
  setup.model = std::move(model);
  setup.id = id;
  for (const auto& [actor, end] : actors) {
    // Reads the ends through `setup.model`, because `model` has been moved from and is null here.
    setup.actors.push_back(EngineConstraint::ActorEntry{actor, end, EndDofs(*_world, setup.model->ends[end])});
  }
  _constraints.reserve(_constraints.size() + 1);  // first, so that the push cannot fail
  EngineConstraint* raw = new EngineConstraint(*this, std::move(setup));
  _constraints.push_back(CountedRef<EngineConstraint>::Adopt(raw));
  // The list owns the constraint and the map only points to it. An entry must therefore leave the
  // map before the list lets go of the object.
  _liveConstraints[raw->GetHandle().value] = raw;
  // Not reduced on destruction: ReadConstraintState compares it to tell two histories apart.
  ++_numConstraintsCreated;
  return raw;
}

// Every factory starts here: a live scene.
#define KELVO_CONSTRAINT_FACTORY_PROLOGUE()               \
  if (IsDestroyed()) {                                    \
    KELVO_SET_ERROR(error, "The scene has been destroyed."); \
    return nullptr;                                       \
  }

// A joint of an articulated actor of this scene as a constraint end: one of its coordinates
// (`dof` >= 0, a translation or a single-DoF joint's coordinate, never a 3D rotation's) or, with
// `dof` -1, its 3D rotation (a spherical joint, or a free joint's rotation).
static bool ResolveJoint(EngineScene& scene, ActorHandle handle, int32_t joint, int32_t dof, Resolved& out,
                         Error& error) {
  // Fills in the actor and the end but leaves the frame at the identity, since a joint end is
  // described by its coordinates and needs no anchor.
  auto* actor = dynamic_cast<EngineArticulatedActor*>(scene.GetActor(handle));
  if (actor == nullptr) {
    KELVO_SET_ERROR(error, scene.GetActor(handle) == nullptr
                               ? "The actor handle does not name a live actor of this scene."
                               : "The constraint needs an articulated actor here.");
    return false;
  }
  const physics::Articulation* body = actor->LiveBody(error);
  if (body == nullptr) return false;
  if (!KELVO_CHECK_INDEX(error, joint, body->NumLinks(), "The joint index is out of range for the articulated actor",
                         "joint_index", kNoPosition)) {
    return false;
  }
  const physics::JointCoordinates j = body->JointLayout(joint);
  // The caller chooses the mode: -1 asks for the 3D rotation, so a hinge or a slider is refused
  // here.
  if (dof < 0 && !j.rotation3) {
    KELVO_SET_ERROR(error, "The joint has no 3D rotation: only spherical and free joints have one.");
    return false;
  }
  // A spherical joint has no translations, so each of its DoFs is a part of the 3D rotation and
  // cannot be used alone.
  if (dof >= 0 && j.rotation3 && j.translations == 0) {
    KELVO_SET_ERROR(error, "The joint is spherical: its 3D rotation takes the 3D rotation constraints.");
    return false;
  }
  // For a free joint the bound is 3 instead of its full size, which admits the translations 0 to 2
  // and refuses the rotation coordinates 3 to 5. For a hinge with one DoF only 0 passes.
  if (dof >= 0 && !KELVO_CHECK_INDEX(error, dof, j.translations == 3 ? 3 : j.size,
                                     j.translations == 3 ? "A free joint takes only its translation DoFs here"
                                                      : "The DoF index is out of range for the joint",
                                     "dof_index", kNoPosition)) {
    return false;
  }
  out.actor = actor;
  out.end.kind = ConstraintEnd::Kind::kJoint;
  out.end.body = actor->GetBody();
  out.end.node = joint;
  out.end.dof = dof;
  return true;
}

// A range [min, max] of one coordinate: not NaN, min <= max (an infinite bound leaves that side free).
static bool CheckRange(double min, double max, Error& error) {
  // Equal bounds are allowed and pin the coordinate: [0, 0] passes, as does [-infinity, 1], while
  // [1, 0] is refused.
  if (!std::isnan(min) && !std::isnan(max) && min <= max) return true;
  KELVO_SET_ERROR(error, "Each range must be [min, max] with min <= max.");
  return false;
}

Constraint* EngineScene::CreateArticulatedSingleDofRangeConstraint(
    const ArticulatedSingleDofRangeConstraintParams& params, Error& error) {
  KELVO_CONSTRAINT_FACTORY_PROLOGUE();
  Resolved r;
  if (!CheckRange(params.minValue, params.maxValue, error) ||
      !ResolveJoint(*this, params.actor, params.jointIndex, params.dofIndex, r, error)) {
    return nullptr;
  }
  auto model = MakeModel<energies::CoordinateModel>(r);
  model->limited = true;
  model->min = params.minValue;
  model->max = params.maxValue;
  EngineConstraint::Setup setup;
  // The setup keeps its own copy of the range because GetLimitMinValues and GetLimitMaxValues
  // return spans into it.
  setup.limitMin = {params.minValue};
  setup.limitMax = {params.maxValue};
  return AddConstraint(params, ConstraintType::ARTICULATED_SINGLE_DOF_RANGE, model, {{r.actor, 0}}, std::move(setup),
                       error);
}

Constraint* EngineScene::CreateArticulated3dRotationRangeConstraint(
    const Articulated3dRotationRangeConstraintParams& params, Error& error) {
  KELVO_CONSTRAINT_FACTORY_PROLOGUE();
  // All three ranges are checked before the joint is resolved, so a bad range is reported even
  // when the actor handle is bad too.
  for (size_t i = 0; i < 3; ++i) {
    if (!CheckRange(params.minValues[i], params.maxValues[i], error)) return nullptr;
  }
  Resolved r;
  if (!ResolveJoint(*this, params.actor, params.jointIndex, -1, r, error)) return nullptr;
  // The world is end a: log(Faᵀ Fb) is the joint's rotation vector.
  auto model = MakeModel<energies::RotationPairModel>(Resolved{}, &r);
  model->limited = true;
  model->min = ToVec(params.minValues);
  model->max = ToVec(params.maxValues);
  EngineConstraint::Setup setup;
  for (size_t i = 0; i < 3; ++i) {
    setup.limitMin.push_back(params.minValues[i]);
    setup.limitMax.push_back(params.maxValues[i]);
  }
  // The actor is listed with end 1, as the world takes end 0. With end 0 the DoFs and forces would
  // be looked up for the world instead of the joint.
  return AddConstraint(params, ConstraintType::ARTICULATED3D_ROTATION_RANGE, model, {{r.actor, 1}}, std::move(setup),
                       error);
}

Constraint* EngineScene::CreateArticulatedSingleDofTargetConstraint(
    const ArticulatedSingleDofTargetConstraintParams& params, Error& error) {
  KELVO_CONSTRAINT_FACTORY_PROLOGUE();
  if (!std::isfinite(params.targetValue)) {
    KELVO_SET_ERROR(error, "The target value must be finite.");
    return nullptr;
  }
  Resolved r;
  if (!ResolveJoint(*this, params.actor, params.jointIndex, params.dofIndex, r, error)) return nullptr;
  auto model = MakeModel<energies::CoordinateModel>(r);
  model->target = params.targetValue;
  EngineConstraint::Setup setup;
  // Naming the kind is what lets SetTargetDof accept this constraint. The range version has no
  // target and sets only limits.
  setup.target = EngineConstraint::TargetKind::kDof;
  return AddConstraint(params, ConstraintType::ARTICULATED_SINGLE_DOF_TARGET, model, {{r.actor, 0}}, std::move(setup),
                       error);
}

Constraint* EngineScene::CreateArticulated3dRotationTargetConstraint(
    const Articulated3dRotationTargetConstraintParams& params, Error& error) {
  KELVO_CONSTRAINT_FACTORY_PROLOGUE();
  if (!UsableRotation(params.target)) {
    KELVO_SET_ERROR(error, "The target rotation must be finite and non-zero.");
    return nullptr;
  }
  Resolved r;
  if (!ResolveJoint(*this, params.actor, params.jointIndex, -1, r, error)) return nullptr;
  auto model = MakeModel<energies::RotationPairModel>(Resolved{}, &r);
  model->target = Rotation(params.target);
  EngineConstraint::Setup setup;
  // An absolute rotation, not one between two actors: SetTargetRotation works on it,
  // SetRefRelativeRotation does not.
  setup.target = EngineConstraint::TargetKind::kRotation;
  return AddConstraint(params, ConstraintType::ARTICULATED3D_ROTATION_TARGET, model, {{r.actor, 1}}, std::move(setup),
                       error);
}

Constraint* EngineScene::CreateRodElementRotationToRigidConstraint(
    const RodElementRotationToRigidConstraintParams& params, Error& error) {
  KELVO_CONSTRAINT_FACTORY_PROLOGUE();
  if (!Finite(params.refFrameRotVec)) {
    KELVO_SET_ERROR(error, "The reference frame rotation vector must be finite.");
    return nullptr;
  }
  Resolved rigid;
  if (!ResolveRigid(*this, params.rigidActor, rigid, error)) return nullptr;
  // A failed cast leaves `rod` and then `body` null, which is reported below. An error from the
  // world lookup is returned first, so that it is not overwritten by the more general message.
  auto* rod = dynamic_cast<EngineRodShellActor*>(GetActor(params.rodActor));
  const physics::RodShellNodeBody* body =
      rod != nullptr ? GetWorld()->FindRodShellNodes(rod->GetBody(), error) : nullptr;
  if (!error.IsOK()) return nullptr;
  if (body == nullptr || !body->IsRod()) {
    KELVO_SET_ERROR(error, GetActor(params.rodActor) == nullptr
                               ? "The actor handle does not name a live actor of this scene."
                               : "The constraint needs a rod actor here.");
    return nullptr;
  }
  if (!KELVO_CHECK_INDEX(error, params.elementIndex, body->NumElements(),
                         "The element index is out of range for the rod actor", "element_index", kNoPosition)) {
    return nullptr;
  }
  Resolved element;
  element.actor = rod;
  element.end.kind = ConstraintEnd::Kind::kRodElement;
  element.end.body = rod->GetBody();
  // For a rod element the end's `node` field carries the element index, and EndDofs reads it that
  // way.
  element.end.node = params.elementIndex;
  // As a joint rotation tracking constraint with the element's material frame (t, m1, m2) for
  // actor B's rotation: both frames carry the reference frame as seen from the rigid actor at
  // creation, and the target starts as their relative rotation then.
  auto model = MakeModel<energies::RotationPairModel>(rigid, &element);
  const Mat3d elementR = body->ElementFrame(params.elementIndex);
  // The reference frame is brought into the rigid actor's axes. With an unturned rigid actor and a
  // zero reference vector, `qa` and `qb` are the identity and the target is simply the element's
  // frame.
  model->qa = rigid.frame.R.transpose() * RotationOfVector(params.refFrameRotVec);
  model->qb = model->qa;
  // Built from the same two frames that the model compares, so the rotation error is zero at
  // creation and the constraint starts without a pull.
  model->target = (rigid.frame.R * model->qa).transpose() * (elementR * model->qb);
  EngineConstraint::Setup setup;
  setup.target = EngineConstraint::TargetKind::kRelativeRotation;
  return AddConstraint(params, ConstraintType::ROD_ELEMENT_ROTATION_TO_RIGID, model, {{rigid.actor, 0}, {rod, 1}},
                       std::move(setup), error);
}

// The relative rotation of two rigid actors in a reference frame fixed to A (JOINT_ROTATION_*):
// frames Fa = Ra Qa and Fb = Rb Qb, with Qa = Ra0ᵀ Rref and Qb = Rb0ᵀ Rref when `fromRest` (the
// relative rotation is the identity at creation), else Qb = Qa.
static bool JointFrames(EngineScene& scene, ActorHandle actorA, ActorHandle actorB, const Real3& refFrame,
                        bool fromRest, Resolved r[2], energies::RotationPairModel& model, Error& error) {
  if (!Finite(refFrame)) {
    KELVO_SET_ERROR(error, "The reference frame rotation vector must be finite.");
    return false;
  }
  if (!ResolveRigidPair(scene, actorA, actorB, r, error)) return false;
  const Mat3d ref = RotationOfVector(refFrame);
  // The ends are set here rather than by MakeModel, because the callers create the model before
  // the actors are resolved.
  model.numEnds = 2;
  model.ends[0] = r[0].end;
  model.ends[1] = r[1].end;
  model.qa = r[0].frame.R.transpose() * ref;
  // Decides where zero lies for a range. Take A unturned, B turned by 0.2 about z and a zero
  // reference vector. With `fromRest` the relative rotation starts at 0 and a range of [-0.1, 0.1]
  // holds. Without it the rotation starts at 0.2 and is already outside.
  model.qb = fromRest ? Mat3d(r[1].frame.R.transpose() * ref) : model.qa;
  return true;
}

Constraint* EngineScene::CreateJointRotationRangeConstraint(const JointRotationRangeConstraintParams& params,
                                                            Error& error) {
  KELVO_CONSTRAINT_FACTORY_PROLOGUE();
  const Real2* ranges[3] = {&params.angleRangeX, &params.angleRangeY, &params.angleRangeZ};
  auto model = std::make_shared<energies::RotationPairModel>();
  model->limited = true;
  for (int i = 0; i < 3; ++i) {
    const Real2& range = *ranges[i];
    // Infinite bounds pass and leave that side open. NaN has to be tested by name, because a
    // comparison with NaN is false and would let it through.
    if (std::isnan(range[0]) || std::isnan(range[1]) || range[0] > range[1]) {
      KELVO_SET_ERROR(error, "Each angle range must be [min, max] with min <= max.");
      return nullptr;
    }
    model->min[i] = range[0];
    model->max[i] = range[1];
  }
  Resolved r[2];
  if (!JointFrames(*this, params.actorA, params.actorB, params.refFrameRotVec, params.rangeAroundRest, r, *model,
                   error)) {
    return nullptr;
  }
  EngineConstraint::Setup setup;
  for (int i = 0; i < 3; ++i) {
    setup.limitMin.push_back(model->min[i]);
    setup.limitMax.push_back(model->max[i]);
  }
  return AddConstraint(params, ConstraintType::JOINT_ROTATION_RANGE, model, BothEnds(r),
                       std::move(setup), error);
}

Constraint* EngineScene::CreateJointRotationTrackingConstraint(const JointRotationTrackingConstraintParams& params,
                                                               Error& error) {
  KELVO_CONSTRAINT_FACTORY_PROLOGUE();
  auto model = std::make_shared<energies::RotationPairModel>();
  Resolved r[2];
  // Passes false for `fromRest`: the target, not the frames, accounts for the rotation the actors
  // have at creation.
  if (!JointFrames(*this, params.actorA, params.actorB, params.refFrameRotVec, false, r, *model, error)) {
    return nullptr;
  }
  // The target starts as the relative rotation at creation.
  model->target = (r[0].frame.R * model->qa).transpose() * (r[1].frame.R * model->qb);
  EngineConstraint::Setup setup;
  setup.target = EngineConstraint::TargetKind::kRelativeRotation;
  return AddConstraint(params, ConstraintType::JOINT_ROTATION_TRACKING, model, BothEnds(r),
                       std::move(setup), error);
}

Constraint* EngineScene::CreateRigidPivotPositionConstraint(const RigidPivotPositionConstraintParams& params,
                                                            Error& error) {
  KELVO_CONSTRAINT_FACTORY_PROLOGUE();
  if (!Finite(params.targetPosition) || !Finite(params.localPosition)) {
    KELVO_SET_ERROR(error, "The target and local positions must be finite.");
    return nullptr;
  }
  Resolved r;
  if (!ResolveRigid(*this, params.actor, r, error)) return nullptr;
  auto model = MakeModel<energies::PointPairModel>(r);
  // The pivot goes from the actor's local frame to the world and from there into the body frame,
  // where it stays fixed as the body moves.
  model->ra = r.frame.Anchor(ActorPointWorld(*r.actor, params.localPosition));
  // With the world as the other side, the second point is plain world coordinates, which is why
  // SetTargetPosition can overwrite it directly.
  model->rb = ToVec(params.targetPosition);
  EngineConstraint::Setup setup;
  setup.target = EngineConstraint::TargetKind::kPoint;
  return AddConstraint(params, ConstraintType::RIGID_PIVOT_POSITION, model, {{r.actor, 0}}, std::move(setup), error);
}

Constraint* EngineScene::CreateRigidPivotToRigidTargetConstraint(const RigidPivotToRigidTargetConstraintParams& params,
                                                                 Error& error) {
  KELVO_CONSTRAINT_FACTORY_PROLOGUE();
  if (!Finite(params.localPosition) || !Finite(params.targetTransform.translation) ||
      !UsableRotation(params.targetTransform.rotation)) {
    KELVO_SET_ERROR(error, "The local position and the target transform must be finite, with a non-zero rotation.");
    return nullptr;
  }
  Resolved r;
  if (!ResolveRigid(*this, params.actor, r, error)) return nullptr;
  // The pivot in centre-of-mass coordinates (the actor's axes, origin at its centre of mass; a
  // static actor has no centre-of-mass transform of its own, its body's centre stands for it).
  Error comError;
  // Uses an error object of its own, so that the fallback for a static actor does not leave the
  // caller with a failed `error`.
  TransformRT worldFromCom = r.actor->GetCenterOfMassTransform(comError);
  if (!comError.IsOK()) worldFromCom = TransformRT{r.actor->GetRootTransform().rotation, FromVec(r.frame.com)};
  const Vec3 pivotWorld = ActorPointWorld(*r.actor, params.localPosition);
  const Mat3d comR = Rotation(worldFromCom.rotation);
  EngineConstraint::Setup setup;
  setup.target = EngineConstraint::TargetKind::kRigidTarget;
  setup.rigidTarget = TransformRT{Normalize(params.targetTransform.rotation), params.targetTransform.translation};
  // The same pivot is kept in two frames. `ra` is in the body's axes and follows the body, while
  // `pivotInCom` is in the actor's axes and is carried by the target transform.
  setup.pivotInCom = FromVec(comR.transpose() * (pivotWorld - ToVec(worldFromCom.translation)));
  auto model = MakeModel<energies::PointPairModel>(r);
  model->ra = r.frame.Anchor(pivotWorld);
  // The target transform says where the centre-of-mass frame should be. If it equals
  // `worldFromCom`, this point is the pivot's current world position and nothing has to move. It
  // must be computed before `setup` is moved below.
  model->rb = ToVec(TransformPoint(setup.rigidTarget, setup.pivotInCom));
  return AddConstraint(params, ConstraintType::RIGID_PIVOT_TO_RIGID_TARGET, model, {{r.actor, 0}}, std::move(setup),
                       error);
}

Constraint* EngineScene::CreateRigidPivotRotationConstraint(const RigidPivotRotationConstraintParams& params,
                                                            Error& error) {
  KELVO_CONSTRAINT_FACTORY_PROLOGUE();
  if (!Finite(params.targetRotation) || !Finite(params.localRotation)) {
    KELVO_SET_ERROR(error, "The target and local rotation vectors must be finite.");
    return nullptr;
  }
  Resolved r;
  if (!ResolveRigid(*this, params.actor, r, error)) return nullptr;
  // The world end is a, with the target as its frame; the pivot frame Rb Qb is the actor's frame
  // times the local rotation, carried into the body's axes.
  auto model = MakeModel<energies::RotationPairModel>(Resolved{}, &r);
  const Mat3d actorR = Rotation(r.actor->GetRootTransform().rotation);
  // Multiplied by the body's rotation at creation, this gives the actor's rotation times the local
  // one. The body's axes need not agree with the actor's, hence the detour.
  model->qb = r.frame.R.transpose() * actorR * RotationOfVector(params.localRotation);
  // At creation the target is a rotation vector, while SetTargetRotation later takes a quaternion.
  // Both end up as a matrix in the model.
  model->target = RotationOfVector(params.targetRotation);
  EngineConstraint::Setup setup;
  setup.target = EngineConstraint::TargetKind::kRotation;
  return AddConstraint(params, ConstraintType::RIGID_PIVOT_ROTATION, model, {{r.actor, 1}}, std::move(setup), error);
}

Constraint* EngineScene::CreateRigidPrismaticJointConstraint(const RigidPrismaticJointConstraintParams& params,
                                                             Error& error) {
  KELVO_CONSTRAINT_FACTORY_PROLOGUE();
  // A zero axis has no direction and could not be normalized below.
  if (!Finite(params.freeAxis) || physics::IsZero(params.freeAxis)) {
    KELVO_SET_ERROR(error, "The free axis must be finite and non-zero.");
    return nullptr;
  }
  // Each bound is optional. The order is tested only when both are given, and an infinite bound is
  // accepted.
  if ((params.min && std::isnan(*params.min)) || (params.max && std::isnan(*params.max)) ||
      (params.min && params.max && *params.min > *params.max)) {
    KELVO_SET_ERROR(error, "The translation limits must satisfy min <= max.");
    return nullptr;
  }
  Resolved r[2];
  if (!ResolveRigidPair(*this, params.actorA, params.actorB, r, error)) return nullptr;
  // Both anchors at B's centre of mass at creation: the rest position, where the translation is 0.
  auto model = MakeModel<energies::PrismaticModel>(r[0], &r[1]);
  model->ra = r[0].frame.Anchor(r[1].frame.com);
  // The axis is given in world coordinates at creation and stored in A's frame, so it turns with A
  // afterwards. Its length does not matter: (0, 0, 2) and (0, 0, 1) describe the same joint.
  model->axis = r[0].frame.R.transpose() * ToVec(params.freeAxis).normalized();
  model->min = params.min;
  model->max = params.max;
  return AddConstraint(params, ConstraintType::RIGID_PRISMATIC_JOINT, model, BothEnds(r), {},
                       error);
}

Constraint* EngineScene::CreateRigidSphericalJointConstraint(const RigidSphericalJointConstraintParams& params,
                                                             Error& error) {
  KELVO_CONSTRAINT_FACTORY_PROLOGUE();
  if (!Finite(params.localPosA) || !Finite(params.localPosB)) {
    KELVO_SET_ERROR(error, "The joint positions must be finite.");
    return nullptr;
  }
  Resolved r[2];
  if (!ResolveRigidPair(*this, params.actorA, params.actorB, r, error)) return nullptr;
  auto model = MakeModel<energies::PointPairModel>(r[0], &r[1]);
  // Each point is fixed to its own body, through that actor's root frame and then its body frame.
  // Nothing here requires the two points to coincide at creation.
  model->ra = r[0].frame.Anchor(ActorPointWorld(*r[0].actor, params.localPosA));
  model->rb = r[1].frame.Anchor(ActorPointWorld(*r[1].actor, params.localPosB));
  return AddConstraint(params, ConstraintType::RIGID_SPHERICAL_JOINT, model, BothEnds(r), {},
                       error);
}

Constraint* EngineScene::CreateDeformableNodePositionConstraint(const DeformableNodePositionConstraintParams& params,
                                                                Error& error) {
  KELVO_CONSTRAINT_FACTORY_PROLOGUE();
  if (!Finite(params.position)) {
    KELVO_SET_ERROR(error, "The target position must be finite.");
    return nullptr;
  }
  Resolved r;
  if (!ResolveNode(*this, params.actor, params.nodeIndex, "node_index", nullptr, r, error)) return nullptr;
  auto model = MakeModel<energies::PointPairModel>(r);
  // Only the target side is set. The node itself is the other point, so there is no offset to
  // store for it.
  model->rb = ToVec(params.position);
  EngineConstraint::Setup setup;
  setup.target = EngineConstraint::TargetKind::kPoint;
  return AddConstraint(params, ConstraintType::DEFORMABLE_NODE_POSITION, model, {{r.actor, 0}}, std::move(setup),
                       error);
}

Constraint* EngineScene::CreateDeformableNodeToDeformableNodeConstraint(
    const DeformableNodeToDeformableNodeConstraintParams& params, Error& error) {
  KELVO_CONSTRAINT_FACTORY_PROLOGUE();
  // With find_closest, each actor's surface node closest to the midpoint of the two root origins.
  Vec3 midpoint = Vec3::Zero();
  if (params.findClosest) {
    Actor* a = GetActor(params.actorA);
    Actor* b = GetActor(params.actorB);
    // If a handle is bad the midpoint stays at the origin, which does no harm: ResolveNode refuses
    // that handle before it searches for a node.
    if (a != nullptr && b != nullptr) {
      midpoint = 0.5 * (ToVec(a->GetRootTransform().translation) + ToVec(b->GetRootTransform().translation));
    }
  }
  // A null pointer makes ResolveNode use the indices of the record. Otherwise both searches share
  // one point: root origins at (0, 0, 0) and (2, 0, 0) give (1, 0, 0).
  const Vec3* closest = params.findClosest ? &midpoint : nullptr;
  Resolved r[2];
  if (!ResolveNode(*this, params.actorA, params.nodeIndexA, "node_index_a", closest, r[0], error) ||
      !ResolveNode(*this, params.actorB, params.nodeIndexB, "node_index_b", closest, r[1], error) ||
      !CheckDistinct(r[0], r[1], error)) {
    return nullptr;
  }
  auto model = MakeModel<energies::PointPairModel>(r[0], &r[1]);
  return AddConstraint(params, ConstraintType::DEFORMABLE_NODE_TO_DEFORMABLE_NODE, model,
                       {{r[0].actor, 0}, {r[1].actor, 1}}, {}, error);
}

Constraint* EngineScene::CreateDeformableNodeToRigidConstraint(const DeformableNodeToRigidConstraintParams& params,
                                                               Error& error) {
  KELVO_CONSTRAINT_FACTORY_PROLOGUE();
  if (!Finite(params.rigidLocalPos)) {
    KELVO_SET_ERROR(error, "The rigid local position must be finite.");
    return nullptr;
  }
  Resolved rigid, node;
  // The rigid actor comes first, because its point in world coordinates is what the closest-node
  // search below needs.
  if (!ResolveRigid(*this, params.rigidActor, rigid, error)) return nullptr;
  const Vec3 point = ActorPointWorld(*rigid.actor, params.rigidLocalPos);
  if (!ResolveNode(*this, params.deformableActor, params.deformableNodeIndex, "deformable_node_index",
                   params.findClosest ? &point : nullptr, node, error)) {
    return nullptr;
  }
  // The node is end a, the rigid actor end b; the coupling point is the node's position or the given one.
  auto model = MakeModel<energies::PointPairModel>(node, &rigid);
  // With `fixToDeformablePos` the anchor is put where the node is now, so the two sides coincide
  // at the start. Otherwise the given point is used, and any distance to the node is left for the
  // constraint to close.
  model->rb = rigid.frame.Anchor(params.fixToDeformablePos ? node.frame.com : point);
  return AddConstraint(params, ConstraintType::DEFORMABLE_NODE_TO_RIGID, model, {{node.actor, 0}, {rigid.actor, 1}},
                       {}, error);
}

#undef KELVO_CONSTRAINT_FACTORY_PROLOGUE

// ---- Lookup and destruction -----------------------------------------------------------------------

Constraint* EngineScene::GetConstraint(ConstraintHandle handle) {
  if (IsDestroyed()) return nullptr;
  auto it = _liveConstraints.find(handle.value);
  // The map is tried first, since it finds the scene's own constraints without a walk over the
  // actors. The two handle ranges do not meet, so the order cannot change the result.
  if (it != _liveConstraints.end()) return it->second;
  // The joint-limit and pose constraints articulated actors own (not in the scene's list).
  for (const auto& actor : _articulatedActors) {
    if (Constraint* own = actor->FindOwnConstraint(handle)) return own;
  }
  return nullptr;
}

void EngineScene::DestroyConstraint(ConstraintHandle handle) {
  if (IsDestroyed()) return;
  auto it = _liveConstraints.find(handle.value);
  // A handle of a joint-limit or pose constraint also ends up here and is ignored: those belong to
  // their actor and are not in this map.
  if (it == _liveConstraints.end()) return;
  EngineConstraint* constraint = it->second;
  _liveConstraints.erase(it);
  // The raw pointer is still good after the erase, because `_constraints` holds a reference until
  // DropDestroyedConstraints.
  DestroyOneConstraint(constraint);
  DropDestroyedConstraints();
}

// The caller must have taken the constraint out of `_liveConstraints`. The world is told first,
// because it is handed the model pointer, and MarkDestroyed lets go of the model.
void EngineScene::DestroyOneConstraint(EngineConstraint* constraint) {
  _world->RemoveConstraint(constraint->GetWorldId(), constraint->GetSetup().model.get());
  constraint->MarkDestroyed();
  ++_numDestroyedConstraints;
}

void EngineScene::DropDestroyedConstraints() {
  // Waiting until there are more destroyed entries than live ones, plus 32, spreads the cost of
  // compacting: with 10 live constraints it happens at the 42nd destroyed one. During a walk it
  // must not happen at all, since ForEachConstraint goes by index.
  if (_constraintWalks > 0 || IsDestroyed() || _numDestroyedConstraints < 32 + _liveConstraints.size()) return;
  _numDestroyedConstraints = 0;
  // The remaining entries keep their order, which the captured state relies on. A constraint that
  // a caller still references lives on as a tombstone.
  std::erase_if(_constraints, [](const auto& constraint) { return constraint->IsDestroyed(); });
}

void EngineScene::DestroyConstraint(Constraint* constraint) {
  // Only a live constraint of this scene is looked up by its handle; anything else is ignored.
  if (constraint == nullptr || IsDestroyed()) return;
  // The pointer is compared as well as the handle, so a constraint of another scene or of an
  // articulated actor is left alone. The handle is read from the object, so the pointer has to
  // refer to one that still exists, even if destroyed.
  auto it = _liveConstraints.find(constraint->GetHandle().value);
  if (it != _liveConstraints.end() && it->second == constraint) DestroyConstraint(constraint->GetHandle());
}

// Counts neither the destroyed entries still in the list nor the constraints that articulated
// actors own.
int EngineScene::GetNumConstraints() const { return IsDestroyed() ? 0 : int(_liveConstraints.size()); }

void EngineScene::ForEachConstraint(const std::function<void(Constraint*)>& callback) {
  if (!callback) return;
  // Over the constraints that existed when the iteration started; destroyed ones are skipped (and
  // stay in the list until the walk ends).
  const CountedRef<Scene> keep(this);  // (as ForEachActor's)
  // Counts walks, not just whether one is running, so a callback may start another one. The last
  // walk to end clears the list if a callback destroyed the scene. The guard is declared after
  // `keep` and so is destroyed before it, while the scene still exists.
  struct WalkGuard {
    EngineScene& scene;
    explicit WalkGuard(EngineScene& s) : scene(s) { ++scene._constraintWalks; }
    ~WalkGuard() {
      if (--scene._constraintWalks == 0 && scene.IsDestroyed()) scene._constraints.clear();
    }
  } walk(*this);
  // Fixing the count leaves out constraints that a callback creates, as they are appended behind
  // it. The loop also stops when the list gets shorter or the scene is destroyed.
  const size_t count = _constraints.size();
  for (size_t i = 0; i < count && i < _constraints.size() && !IsDestroyed(); ++i) {
    EngineConstraint* constraint = _constraints[i].get();
    // The callback may destroy the very constraint it is given: its entry stays in the list during
    // the walk, so the object is not freed under the caller.
    if (!constraint->IsDestroyed()) callback(constraint);
  }
}

void EngineScene::DestroyConstraintsOf(ActorHandle actor) {
  for (auto it = _liveConstraints.begin(); it != _liveConstraints.end();) {
    EngineConstraint* constraint = it->second;
    if (!constraint->Involves(actor)) {
      ++it;
      continue;
    }
    // erase returns the next entry, which keeps the loop valid while it removes from the map it
    // walks. The list is compacted once after the loop rather than after each removal.
    it = _liveConstraints.erase(it);
    DestroyOneConstraint(constraint);
  }
  DropDestroyedConstraints();
}

void EngineScene::AfterSolveConstraints(double dt) {
  if (IsDestroyed()) return;
  // Old targets move on only after a step that advanced time and did not diverge. After a diverged
  // step they stay as they were, so a repeated step starts from the same old targets.
  if (dt > 0.0 && _solverStats.convergenceStatus != ConvergenceStatus::DIVERGED) _world->UpdateOldConstraintTargets();
  // Queries are refreshed in either case, including after a step with dt 0.
  for (auto& [value, constraint] : _liveConstraints) constraint->UpdateQueries();
}

}  // namespace kelvo::engine
