#pragma once
// The contact results an actor hands out (CONTACT_POINTS, NODE_CONTACT_FORCES, TOTAL_CONTACT_FORCE,
// SDF_DISTANCES), taken after each step from the contact samples the solver evaluated at the end of
// it (PhysicsWorld::GetContactSamples), so that they are the forces the step balanced. One actor's
// samples are those whose colliding or collider body is the actor's (by contact id,
// world/world.h). Arrays handed out as spans are StableBuffers: they keep their address while the
// actor lives.

#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

#include "kelvo/actor.h"
#include "kelvo/contact_records.h"
#include "world/world.h"
#include "api/query_registry.h"
#include "api/stable_buffer.h"

namespace kelvo::engine {

class EngineScene;

// One side of the contact samples: a body by contact id (world/world.h), or a link of an articulated
// body (Link), as the one number the world gives a side (PhysicsWorld::SideKey).
struct ContactSide {
  uint64_t key = 0;
  ContactSide() = default;
  ContactSide(uint32_t contactId) : key(contactId) {}  // NOLINT: a body is named by its contact id
  // Link `link` of the articulated body of slot `articulated`.
  static ContactSide Link(uint32_t articulated, int32_t link) {
    ContactSide side;
    side.key = physics::PhysicsWorld::LinkSideKey(articulated, link);
    return side;
  }
  // Whether the sample's colliding side (or its collider side) is this one.
  bool Is(const physics::ContactSample& s, bool collider) const {
    return physics::PhysicsWorld::SideKey(s, collider) == key;
  }
  // The colliding side of a sample (its collider side when `collider`).
  static ContactSide Of(const physics::ContactSample& s, bool collider) {
    ContactSide side;
    side.key = physics::PhysicsWorld::SideKey(s, collider);
    return side;
  }
  uint64_t Key() const { return key; }
};

// The actor of each contact side: an actor enters with its side when the scene takes it and leaves
// when it is released; a side no live actor holds names none.
class ActorsBySide {
 public:
  void Enter(const ContactSide& side, const Actor* actor) { _actors[side.Key()] = actor; }
  // Only while the side is still `actor`'s (a new actor may hold a released one's slot).
  void Leave(const ContactSide& side, const Actor* actor) {
    const auto it = _actors.find(side.Key());
    if (it != _actors.end() && it->second == actor) _actors.erase(it);
  }
  const Actor* Find(const ContactSide& side) const {
    const auto it = _actors.find(side.Key());
    return it != _actors.end() ? it->second : nullptr;
  }
  void Clear() { _actors.clear(); }

 private:
  std::unordered_map<uint64_t, const Actor*> _actors;
};

// The samples of the last step that involve the side `side`: each as a contact point (the actor is
// actor_a when it holds the sample, else actor_b), the force on the body from each other actor (by
// handle value), and, when `nodeForces` is given, the force on each of a soft body's, rod's or shell's
// nodes.
// The surface of a rigid body's mesh shape (local frame, nodes in the order of its surface mesh) and
// where its local frame is: the node forces of such a body spread each force over the nodes of the
// surface triangle nearest to the point it acts at, by the barycentric coordinates of that point, so
// that they add up to the body's total contact force.
struct RigidSurface {
  const std::vector<double>* coordinates = nullptr;
  const std::vector<int>* triangles = nullptr;
  TransformRT worldFromLocal;
};

struct ContactCollection {
  std::vector<ContactPoint>* points = nullptr;
  std::map<int32_t, Real3>* nodeForces = nullptr;
  const RigidSurface* surface = nullptr;  // for the node forces of a rigid body
  Real3 force{{0.0, 0.0, 0.0}};
  Real3 torque{{0.0, 0.0, 0.0}};  // about `com` of Collect
  std::map<uint64_t, Real3> byActor;
};
void CollectContacts(const EngineScene& scene, const ContactSide& side, const Real3& com, ContactCollection& out);
// Calls `visit` for each sample the side holds (the contact acted on it in the last step).
void ForEachHeldSample(const EngineScene& scene, const ContactSide& side,
                       const std::function<void(const physics::ContactSample&)>& visit);

// The query types of an actor with rigid contact samples (rigid actors and articulated links), which
// rods and shells share.
inline bool RigidSupportsQuery(QueryType type) {
  return type == QueryType::CONTACT_POINTS || type == QueryType::TOTAL_CONTACT_FORCE || type == QueryType::SDF_DISTANCES;
}

class ContactResults {
 public:
  // The contact query types.
  static bool IsContactQuery(QueryType type) {
    return type == QueryType::CONTACT_POINTS || type == QueryType::NODE_CONTACT_FORCES ||
           type == QueryType::TOTAL_CONTACT_FORCE || type == QueryType::SDF_DISTANCES;
  }
  // Refreshes the results of the registered contact queries for the side (torques about `com`; the
  // node forces of a rigid body's mesh over `surface`).
  void Update(const EngineScene& scene, const QueryRegistry& queries, const ContactSide& side, const Real3& com,
              const RigidSurface* surface = nullptr);

  // The results, once a step has computed them since their query was registered; else an Error
  // that says what to register.
  Span<const ContactPoint> Points(const QueryRegistry& queries, Error& error) const;
  Span<const NodeContactForce> NodeForces(const QueryRegistry& queries, Error& error) const;
  Real3 Force(const QueryRegistry& queries, Error& error) const;
  Real3 Torque(const QueryRegistry& queries, Error& error) const;
  Real3 ForceFrom(const QueryRegistry& queries, const Actor* other, Error& error) const;
  SdfDistances Distances(const QueryRegistry& queries, Error& error) const;

 private:
  StableBuffer<ContactPoint> _points;
  StableBuffer<NodeContactForce> _nodeForces;
  struct SdfSamples {
    StableBuffer<int> indices;
    StableBuffer<Real3> positions, grads;
    StableBuffer<double> distances;
  } _sdf;
  Real3 _force{{0.0, 0.0, 0.0}};
  Real3 _torque{{0.0, 0.0, 0.0}};
  std::map<uint64_t, Real3> _forceFromActor;  // by the other actor's handle value
};

}  // namespace kelvo::engine
