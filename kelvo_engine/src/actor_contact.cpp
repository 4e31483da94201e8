// EngineActor: queries and the contact results of the last step. The results come from the contact
// samples the solver evaluated at the end of the step (PhysicsWorld::GetContactSamples), so that
// they are the forces the step balanced.
#include <algorithm>
#include <atomic>

#include "scene_impl.h"

namespace kelvo::engine {

namespace {

// The one list behind both IsQuerySupported and RegisterQuery. A type added here also needs a
// branch in UpdateQueries that fills its results.
bool RigidSupports(QueryType type) {
  return type == QueryType::CONTACT_POINTS || type == QueryType::TOTAL_CONTACT_FORCE ||
         type == QueryType::SDF_DISTANCES;
}

}  // namespace

// Turns one side of a contact sample into an actor. A plain body id is looked up directly; the
// value kLinkSide means that the side is a link, found through its articulated actor and link
// index. The result is a borrowed pointer, null if nothing fits: link 3 of an actor with 3 links
// fails the test 3 < 3.
const Actor* EngineScene::ActorOfSide(physics::BodyId body, uint32_t articulated, int32_t link) const {
  if (body != physics::ContactSample::kLinkSide) return ActorOfBody(body);
  for (const auto& actor : _articulatedActors) {
    if (actor->GetBody() == articulated && !actor->IsDestroyed()) {
      return link >= 0 && size_t(link) < actor->Links().size() ? actor->Links()[size_t(link)].get() : nullptr;
    }
  }
  return nullptr;
}

bool EngineActor::IsQuerySupported(QueryType type) const { return !IsDestroyed() && RigidSupports(type); }

// An empty handle signals failure. An accepted query has no results until UpdateQueries has run
// after a solve.
QueryHandle EngineActor::RegisterQuery(QueryType type, Error& error) {
  if (World(error) == nullptr) return {};
  if (!RigidSupports(type)) {
    KELVO_SET_ERROR(error, "The query type is not supported by this actor (see Actor.is_query_supported).");
    return {};
  }
  return _queries.Register(type);
}

QueryHandle EngineActor::RegisterQueryAndCompute(QueryType type, Error& error) {
  // The contact results need a solve: the data comes with the next step.
  return RegisterQuery(type, error);
}

void EngineActor::CancelQuery(QueryHandle handle) { _queries.Cancel(handle); }

// Makes one pass over the samples for up to four outputs, and a null pointer skips that output.
// Sums are added to what the caller passes in, so they must start at zero; an early return leaves
// them untouched.
void EngineActor::CollectContacts(std::vector<ContactPoint>* points, Real3* force, Real3* torque,
                                  std::map<uint64_t, Real3>* byActor) const {
  const physics::PhysicsWorld* world = _scene.GetWorld();
  if (IsDestroyed() || world == nullptr) return;
  Error error;
  // The torque is taken about this point.
  const Real3 com = world->GetCenterOfMassTransform(_setup.body, error).translation;
  for (const physics::ContactSample& s : world->GetContactSamples()) {
    // The actor can be on either side of a sample, and the side decides the sign of the force and
    // the contact point used below.
    const bool colliding = s.colliding == _setup.body;
    if (!colliding && s.collider != _setup.body) continue;
    const Actor* a = _scene.ActorOfSide(s.colliding, s.collidingArticulated, s.collidingLink);
    const Actor* b = _scene.ActorOfSide(s.collider, s.colliderArticulated, s.colliderLink);
    // A sample with an unresolved side is left out of the force and torque sums too, not just out
    // of the points.
    if (a == nullptr || b == nullptr) continue;
    ContactPoint p;
    p.actorA = a->GetHandle();
    p.actorB = b->GetHandle();
    p.distance = s.distance;
    p.posA = s.position;
    // Steps back along the normal by the signed distance. Position (0, -0.01, 0), normal (0, 1, 0)
    // and distance -0.01 give (0, 0, 0).
    p.posB = s.position - s.normal * s.distance;
    p.normal = s.normal;
    p.force = s.force;
    p.pointVelocityA = s.velocityColliding;
    p.pointVelocityB = s.velocityCollider;
    p.sampleIndex = int32_t(s.sample);
    p.elementIndex = s.element;
    p.parametricCoords = s.parametric;
    p.intWeight = s.area;
    // Points keep the colliding side as A even when this actor is B, so the stored force is not
    // turned round for it.
    if (points != nullptr) points->push_back(p);
    // The force on this actor and the point it acts at.
    const Real3 f = colliding ? s.force : Real3{{0.0, 0.0, 0.0}} - s.force;
    if (force != nullptr) *force = *force + f;
    // A lever arm of (1, 0, 0) and a force of (0, 5, 0) add (0, 0, 5).
    if (torque != nullptr) *torque = *torque + Cross((colliding ? p.posA : p.posB) - com, f);
    if (byActor != nullptr) {
      // try_emplace inserts a zero for the first contact with an actor and leaves an existing sum
      // alone, so several samples against one actor add up.
      Real3& from = byActor->try_emplace((colliding ? b : a)->GetHandle().value, Real3{{0.0, 0.0, 0.0}}).first->second;
      from = from + f;
    }
  }
}

// Unlike CollectContacts, this skips samples where the actor is the collider.
void EngineActor::ForEachActiveSample(const std::function<void(const physics::ContactSample&)>& visit) const {
  const physics::PhysicsWorld* world = _scene.GetWorld();
  if (IsDestroyed() || world == nullptr) return;
  for (const physics::ContactSample& s : world->GetContactSamples()) {
    if (s.colliding == _setup.body) visit(s);
  }
}

// Runs from AfterSolve and replaces the stored results of the registered queries.
void EngineActor::UpdateQueries() {
  if (IsDestroyed()) return;
  if (_queries.IsRegistered(QueryType::SDF_DISTANCES)) {
    // The samples of this actor the contact acted on, with the collider's distance and normal there.
    std::vector<int> indices;
    std::vector<Real3> positions, grads;
    std::vector<double> distances;
    ForEachActiveSample([&](const physics::ContactSample& s) {
      indices.push_back(int(s.sample));
      positions.push_back(s.position);
      grads.push_back(s.normal);
      distances.push_back(s.distance);
    });
    // The four lists are parallel: one index describes one sample in all of them. They are
    // assigned even when empty, so a step without contact does not keep old samples.
    _sdf.indices.Assign(indices);
    _sdf.positions.Assign(positions);
    _sdf.grads.Assign(grads);
    _sdf.distances.Assign(distances);
  }
  const bool points = _queries.IsRegistered(QueryType::CONTACT_POINTS);
  if (points || _queries.IsRegistered(QueryType::TOTAL_CONTACT_FORCE)) {
    std::vector<ContactPoint> found;
    Real3 force{{0.0, 0.0, 0.0}}, torque{{0.0, 0.0, 0.0}};
    std::map<uint64_t, Real3> byActor;
    // Both queries share this pass. Without CONTACT_POINTS no points are gathered and found stays
    // empty. The locals start at zero, so nothing carries over from the step before.
    CollectContacts(points ? &found : nullptr, &force, &torque, &byActor);
    _points.Assign(found);
    _contactForce = force;
    _contactTorque = torque;
    _forceFromActor = std::move(byActor);
  }
  // Comes last, so that a query counts as computed after its results are stored.
  _queries.MarkComputed();
}

namespace {

// Types other than CONTACT_POINTS get the force message, which is why GetSdfDistances makes its
// own check.
bool Ready(const QueryRegistry& queries, QueryType type, Error& error) {
  if (queries.IsReady(type)) return true;
  KELVO_SET_ERROR(error, type == QueryType::CONTACT_POINTS
                             ? "No contact points: register QueryType.CONTACT_POINTS on the actor and step the "
                               "scene first."
                             : "No contact forces: register QueryType.TOTAL_CONTACT_FORCE on the actor and step the "
                               "scene first.");
  return false;
}

}  // namespace

Span<const ContactPoint> EngineActor::GetContactPointsWorld(Error& error) const {
  if (World(error) == nullptr || !Ready(_queries, QueryType::CONTACT_POINTS, error)) return {};
  // A view into _points, which the next UpdateQueries fills again; copy what has to outlive the
  // step.
  return _points.View();
}

SdfDistances EngineActor::GetSdfDistances(Error& error) const {
  if (World(error) == nullptr) return {};
  if (!_queries.IsReady(QueryType::SDF_DISTANCES)) {
    KELVO_SET_ERROR(error, "No SDF distances: register QueryType.SDF_DISTANCES on the actor and step the scene first.");
    return {};
  }
  // Filled by position, with distances before grads.
  return SdfDistances{_sdf.indices.View(), _sdf.positions.View(), _sdf.distances.View(), _sdf.grads.View(), 0.0};
}

Span<const NodeContactForce> EngineActor::GetNodeContactForcesWorld(Error& error) const {
  if (World(error) == nullptr) return {};
  KELVO_SET_ERROR(error, "Rigid actors have no node contact forces (QueryType.NODE_CONTACT_FORCES is not supported).");
  return {};
}

// Depends on TOTAL_CONTACT_FORCE, even though a CONTACT_POINTS query alone also fills the sum.
// Read the error to tell a failure from a zero force.
Real3 EngineActor::GetContactForceWorld(Error& error) const {
  if (World(error) == nullptr || !Ready(_queries, QueryType::TOTAL_CONTACT_FORCE, error)) return {};
  return _contactForce;
}

Real3 EngineActor::GetContactTorqueWorld(Error& error) const {
  if (World(error) == nullptr || !Ready(_queries, QueryType::TOTAL_CONTACT_FORCE, error)) return {};
  return _contactTorque;
}

Real3 EngineActor::GetContactForceFromActorWorld(const Actor* other, Error& error) const {
  if (World(error) == nullptr || !Ready(_queries, QueryType::TOTAL_CONTACT_FORCE, error)) return {};
  if (other == nullptr) {
    KELVO_SET_ERROR(error, "The other actor must be given (it is None).");
    return {};
  }
  auto it = _forceFromActor.find(other->GetHandle().value);
  // An actor without contact in the last step yields zero, not an error.
  return it == _forceFromActor.end() ? Real3{{0.0, 0.0, 0.0}} : it->second;
}

// The order matters: queries are updated first, so the recorder at the end sees the results of
// this step.
void EngineScene::AfterSolve(double dt) {
  if (IsDestroyed()) return;
  for (const auto& actor : _actors) actor->UpdateQueries();
  for (const auto& actor : _softActors) actor->UpdateQueries();
  AfterSolveConstraints(dt);
  if (_recorder) _recorder->RecordStep(*this, dt);
}

}  // namespace kelvo::engine
