// EngineLinkActor: the nested link actors of an articulated actor (engine_link_actor.h).
#include "api/engine_link_actor.h"
#include "api/recording.h"

#include <cmath>

#include "api/engine_articulated_actor.h"
#include "world/world.h"
#include "api/scene_impl.h"
#include "world/body.h"

namespace kelvo::engine {

namespace {

using bodies::Mat3d;
using bodies::Vec3;
using articulated::ToReal3;
using articulated::ToTransform;

constexpr const char* kNotOnLinks = "The operation is not supported by articulated links (nested link actors).";

}  // namespace

// The array gets six rows with one column per degree of freedom of the owner, so an owner with 7
// gives 42 values. It is sized here and nowhere else, which keeps its address fixed for the views
// handed out later.
EngineLinkActor::EngineLinkActor(EngineArticulatedActor& owner, Setup setup)
    : _owner(&owner), _setup(std::move(setup)) {
  Error error;
  const physics::Articulation* body = _owner->LiveBody(error);
  _jacobian.assign(body != nullptr ? 6 * size_t(body->NumDofs()) : 0, 0.0);
}

EngineLinkActor::~EngineLinkActor() = default;

Scene* EngineLinkActor::GetScene() const { return _owner->GetScene(); }

// A link counts as destroyed as soon as its owner is, even when its own flag was never set.
bool EngineLinkActor::IsDestroyed() const { return _destroyed.load() || _owner->IsDestroyed(); }

// The link is tested before the owner is asked, and the body is fetched anew on each call instead
// of being cached. The accessors below rely on the null result to return an empty value with the
// reason already in the error.
physics::Articulation* EngineLinkActor::Body(Error& error) const {
  if (IsDestroyed()) {
    KELVO_SET_ERROR(error, "The actor has been destroyed.");
    return nullptr;
  }
  return _owner->LiveBody(error);
}

// Asking for the body first lets a destroyed link report its destruction; the message about links
// is set only when the body is there.
void EngineLinkActor::RefuseOperation(Error& error) const {
  if (Body(error) != nullptr) KELVO_SET_ERROR(error, kNotOnLinks);
}

ConvergenceStatus EngineLinkActor::GetConvergenceStatus() const {
  return IsDestroyed() ? ConvergenceStatus::NONE : _owner->GetConvergenceStatus();
}

bool EngineLinkActor::IsStatic() const { return !IsDestroyed() && _owner->IsStatic(); }

ActorHandle EngineLinkActor::GetArticulatedActor(Error& error) {
  if (Body(error) == nullptr) return {};
  return _owner->GetHandle();
}

ContactParams EngineLinkActor::GetContactParams(Error& error) const {
  const physics::Articulation* body = Body(error);
  return body != nullptr ? body->LinkContact(_setup.link) : ContactParams{};
}

void EngineLinkActor::SetContactParams(const ContactParams& params, Error& error) {
  physics::Articulation* body = Body(error);
  // The parameters are validated only once the body is known to be alive, and invalid ones leave
  // the link's contact untouched.
  if (body != nullptr && physics::ValidContactParams(params, error)) body->SetLinkContactParams(_setup.link, params);
}

// There is no error to report through, so a destroyed link gives a default transform. The body
// computes the frames of its links together, and this link's entry is then picked by index.
TransformRT EngineLinkActor::GetRootTransform() const {
  Error error;
  const physics::Articulation* body = Body(error);
  if (body == nullptr) return {};
  std::vector<bodies::LinkFrame> frames;
  body->Frames(frames);
  return ToTransform(frames[size_t(_setup.link)].R, frames[size_t(_setup.link)].p);
}

TransformRT EngineLinkActor::GetCenterOfMassTransform(Error& error) const {
  const physics::Articulation* body = Body(error);
  if (body == nullptr) return {};
  std::vector<bodies::LinkFrame> frames;
  body->Frames(frames);
  // The rotation is the same as in the root transform; only the point differs, being the centre of
  // mass instead of the frame's origin.
  return ToTransform(frames[size_t(_setup.link)].R, frames[size_t(_setup.link)].com);
}

Real3 EngineLinkActor::GetRigidCenterOfMassLocal(Error& error) const {
  const physics::Articulation* body = Body(error);
  return body != nullptr ? ToReal3(body->LinkComLocal(_setup.link)) : Real3{};
}

Real6 EngineLinkActor::GetRigidMomentOfInertiaLocal(Error& error) const {
  const physics::Articulation* body = Body(error);
  if (body == nullptr) return {};
  const Mat3d& I = body->LinkInertia(_setup.link);
  // The inertia matrix is symmetric, so six entries carry it: the upper triangle row by row, in
  // the order xx, xy, xz, yy, yz, zz.
  return Real6{{I(0, 0), I(0, 1), I(0, 2), I(1, 1), I(1, 2), I(2, 2)}};
}

Real3 EngineLinkActor::GetLinearVelocity(Error& error) const {
  const physics::Articulation* body = Body(error);
  // The link's velocity is six consecutive numbers: the linear part is the first three and the
  // angular part, read by the next getter, starts at offset 3.
  return body != nullptr ? ToReal3(Vec3(body->LinkVelocity(_setup.link))) : Real3{};
}

Real3 EngineLinkActor::GetAngularVelocity(Error& error) const {
  const physics::Articulation* body = Body(error);
  return body != nullptr ? ToReal3(Vec3(body->LinkVelocity(_setup.link) + 3)) : Real3{};
}

double EngineLinkActor::GetMass(Error& error) const {
  const physics::Articulation* body = Body(error);
  return body != nullptr ? body->LinkMass(_setup.link) : 0.0;
}

double EngineLinkActor::GetDensity(Error& error) const {
  const physics::Articulation* body = Body(error);
  if (body == nullptr) return 0.0;
  // Written as a negated comparison so that a NaN volume is refused along with zero, and the
  // division below always has a positive divisor.
  if (!(_setup.volume > 0.0)) {
    KELVO_SET_ERROR(error, "The link has no solid shape: it has a mass but no density.");
    return 0.0;
  }
  // Density is not stored but derived from the current mass: a mass of 6 over a volume of 2 gives
  // 3.
  return body->LinkMass(_setup.link) / _setup.volume;
}

// The mass and the moment of inertia scale with the density; the centre of mass stays.
void EngineLinkActor::SetDensity(double density, Error& error) {
  // This call doubles as the check that the link is alive and has a solid volume; its error ends
  // the setter before anything changes.
  const double current = GetDensity(error);
  if (!error.IsOK()) return;
  // NaN fails the first comparison and infinity the second test.
  if (!(density > 0.0) || !std::isfinite(density)) {
    KELVO_SET_ERROR(error, "The density must be positive and finite.");
    return;
  }
  physics::Articulation* body = Body(error);
  // Only the ratio reaches the body: going from 1000 to 500 gives a scale of 0.5. The next density
  // read then follows from the scaled mass, as the volume stays the same.
  const double scale = density / current;
  body->ScaleLinkMass(_setup.link, scale);
}

void EngineLinkActor::SetRootTransform(const TransformRT&, Error& error) { RefuseOperation(error); }
void EngineLinkActor::SetCenterOfMassTransform(const TransformRT&, Error& error) { RefuseOperation(error); }
void EngineLinkActor::SetVelocity(const Real3&, const Real3&, Error& error) { RefuseOperation(error); }
void EngineLinkActor::SetInertiaProperties(double, const Real3&, const Real6&, Error& error) { RefuseOperation(error); }
// The zero only fills the return value; the refusal is in the error.
double EngineLinkActor::GetElasticEnergy(Error& error) const {
  RefuseOperation(error);
  return 0.0;
}
PySpan<const double> EngineLinkActor::GetDisplacements(Error& error) {
  RefuseOperation(error);
  return {};
}
PySpan<const double> EngineLinkActor::GetNodePositionsLocal(Error& error) {
  RefuseOperation(error);
  return {};
}
void EngineLinkActor::AddBoundaryConditionNodesWorld(PySpan<const int>, PySpan<const double>, Error& error) {
  RefuseOperation(error);
}

// The contact queries of a rigid actor, over the samples of the link (as the colliding or the
// collider side); the torque is about the link's centre of mass.
QueryHandle EngineLinkActor::RegisterQuery(QueryType type, Error& error) {
  if (Body(error) == nullptr) return {};
  // Tested after the body, so that a destroyed link reports its destruction and not an unsupported
  // query.
  if (!RigidSupportsQuery(type)) {
    KELVO_SET_ERROR(error, kNoQueries);
    return {};
  }
  return _queries.Register(type);
}

// The contact results need a solve: the data comes with the next step.
QueryHandle EngineLinkActor::RegisterQueryAndCompute(QueryType type, Error& error) { return RegisterQuery(type, error); }

void EngineLinkActor::UpdateQueries(const EngineScene& scene) {
  Error error;
  const physics::Articulation* body = Body(error);
  if (body == nullptr) return;
  std::vector<bodies::LinkFrame> frames;
  body->Frames(frames);
  // The link is identified by its owner's body together with its own index. The frames are read
  // just before, so the centre of mass passed for the torque belongs to the pose at the time of
  // this update.
  _contacts.Update(scene, _queries, ContactSide::Link(_owner->GetBody(), _setup.link),
                   ToReal3(frames[size_t(_setup.link)].com));
  // Marked last, once the results for the registered queries have been refreshed.
  _queries.MarkComputed();
}

// Like the other contact getters below, this reads what the last update stored and computes no
// contacts itself.
Span<const ContactPoint> EngineLinkActor::GetContactPointsWorld(Error& error) const {
  return Body(error) != nullptr ? _contacts.Points(_queries, error) : Span<const ContactPoint>{};
}

SdfDistances EngineLinkActor::GetSdfDistances(Error& error) const {
  return Body(error) != nullptr ? _contacts.Distances(_queries, error) : SdfDistances{};
}

// The macro supplies the whole body and uses the name `error` in it, so the signature passed here
// must call its parameter exactly that.
KELVO_REFUSED_OPERATION(Span<const NodeContactForce> EngineLinkActor::GetNodeContactForcesWorld(Error& error) const, {},
                        "Rigid actors have no node contact forces (QueryType.NODE_CONTACT_FORCES is not supported).")

Real3 EngineLinkActor::GetContactForceWorld(Error& error) const {
  return Body(error) != nullptr ? _contacts.Force(_queries, error) : Real3{};
}

Real3 EngineLinkActor::GetContactTorqueWorld(Error& error) const {
  return Body(error) != nullptr ? _contacts.Torque(_queries, error) : Real3{};
}

Real3 EngineLinkActor::GetContactForceFromActorWorld(const Actor* other, Error& error) const {
  return Body(error) != nullptr ? _contacts.ForceFrom(_queries, other, error) : Real3{};
}

// Columns per joint delta of the owner at its current pose (the layout of its joint velocities):
// rows 0-2 the centre of mass velocity, rows 3-5 the angular velocity, world frame.
PySpan<const double> EngineLinkActor::GetArticulatedJacobian(Error& error) {
  const physics::Articulation* body = Body(error);
  if (body == nullptr) return {};
  // The values are written in place into the link's own array, and the returned span points at it.
  // A later call overwrites what an earlier span shows, so copy the values to compare two poses.
  body->LinkJacobian(_setup.link, _jacobian.data());
  return PySpan<const double>(Span<const double>(_jacobian.data(), _jacobian.size()));
}

EngineArticulatedActor* EngineLinkActor::ArticulationOwner(int& link) const {
  // A destroyed link answers with -1 and null together, so callers can test either one.
  link = IsDestroyed() ? -1 : GetLink();
  return IsDestroyed() ? nullptr : &Owner();
}

bool EngineLinkActor::FilterContactId(uint32_t& id) const {
  const uint32_t slot = Owner().GetBody();
  // Ids exist only for a limited range of slots and link indices. Beyond it the answer is false
  // and `id` is left untouched; the cast turns a negative index into a huge one, which is refused
  // as well.
  if (slot >= physics::kMaxLinkContactSlots || uint32_t(GetLink()) >= physics::kMaxLinkContactLinks) return false;
  id = physics::LinkContactId(slot, uint32_t(GetLink()));
  return true;
}

bool EngineLinkActor::GetContactSide(ContactSide& side) const {
  side = ContactSide::Link(Owner().GetBody(), GetLink());
  return true;
}

void EngineLinkActor::Record(ActorRecorder& recorder) {
  // A destroyed link or one of a static articulation records nothing.
  if (!IsDestroyed() && !IsStatic()) recorder.Contacts(*this, ContactSide::Link(Owner().GetBody(), GetLink()));
}

}  // namespace kelvo::engine
