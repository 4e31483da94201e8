/*
 * Turns the contact samples of the world's last step into the results of one actor. Update looks
 * at which contact queries are registered, walks the samples once for the distances and once for
 * the forces, and stores what it finds in the member buffers. The getters compute nothing: they
 * ask Ready whether a step has filled their query, then hand out the stored values. Forces and
 * torques are those on the body of the given side, so a sample's force is negated when that body
 * is its collider.
 */
#include "api/contact_results.h"

#include <limits>

#include "api/scene_impl.h"
#include "bodies/soft/soft_body.h"
#include "energies/soft_contact.h"

namespace kelvo::engine {

namespace {

// Seeds the force maps: try_emplace leaves an existing entry alone, so this value counts only the
// first time a node or actor turns up.
constexpr Real3 kZero{{0.0, 0.0, 0.0}};

// Sets an error that names the query to register when the results are not there yet. The default
// case speaks for TOTAL_CONTACT_FORCE, which Force, Torque and ForceFrom share.
bool Ready(const QueryRegistry& queries, QueryType type, Error& error) {
  if (queries.IsReady(type)) return true;
  switch (type) {
    case QueryType::CONTACT_POINTS:
      KELVO_SET_ERROR(error, "No contact points: register QueryType.CONTACT_POINTS on the actor and step the scene first.");
      break;
    case QueryType::NODE_CONTACT_FORCES:
      KELVO_SET_ERROR(error, "No node contact forces: register QueryType.NODE_CONTACT_FORCES on the actor and step the "
                             "scene first.");
      break;
    case QueryType::SDF_DISTANCES:
      KELVO_SET_ERROR(error, "No SDF distances: register QueryType.SDF_DISTANCES on the actor and step the scene first.");
      break;
    default:
      KELVO_SET_ERROR(error, "No contact forces: register QueryType.TOTAL_CONTACT_FORCE on the actor and step the "
                             "scene first.");
      break;
  }
  return false;
}

// Adds force f acting at world point p to the nodes of the surface triangle nearest to p.
void SpreadOverSurface(const RigidSurface& surface, const Real3& p, const Real3& f, std::map<int32_t, Real3>& nodes) {
  const std::vector<double>& x = *surface.coordinates;
  const std::vector<int>& triangles = *surface.triangles;
  // The mesh coordinates are local, so the point is brought to them. The force stays in world
  // axes, because only the weights are taken from the local frame.
  const Real3 q = TransformPointInverse(surface.worldFromLocal, p);
  const solver::Vec3 local(q[0], q[1], q[2]);
  auto node = [&](int n) { return solver::Vec3(x[3 * size_t(n)], x[3 * size_t(n) + 1], x[3 * size_t(n) + 2]); };
  double best = std::numeric_limits<double>::infinity();
  size_t nearest = triangles.size();
  solver::Vec3 weights = solver::Vec3::Zero();
  // The bound skips an incomplete last triple: with 7 indices, t takes the values 0 and 3 and the
  // seventh index is not read.
  for (size_t t = 0; t + 2 < triangles.size(); t += 3) {
    const solver::Vec3 a = node(triangles[t]), b = node(triangles[t + 1]), c = node(triangles[t + 2]);
    const solver::Vec3 w = energies::ClosestTrianglePoint(local, a, b, c);
    const double d = (w[0] * a + w[1] * b + w[2] * c - local).squaredNorm();
    // Squared distances are enough for comparing, and the strict test keeps the first of several
    // equally near triangles, such as those sharing the nearest edge.
    if (d < best) {
      best = d;
      nearest = t;
      weights = w;
    }
  }
  // Still the end value when the mesh has no triangle, in which case no node receives anything.
  if (nearest == triangles.size()) return;
  for (size_t k = 0; k < 3; ++k) {
    // With weights 0.5, 0.3 and 0.2, a force of 10 along z adds 5, 3 and 2 to the three nodes, so
    // the sum stays 10.
    Real3& at = nodes.try_emplace(triangles[nearest + k], kZero).first->second;
    at = at + f * weights[Eigen::Index(k)];
  }
}

}  // namespace

// Adds to whatever is already in out, so the caller passes a fresh collection for each step.
// Without a world it leaves out as it is.
void CollectContacts(const EngineScene& scene, const ContactSide& side, const Real3& com, ContactCollection& out) {
  const physics::PhysicsWorld* world = scene.GetWorld();
  if (world == nullptr) return;
  for (const physics::ContactSample& s : world->GetContactSamples()) {
    const bool holds = side.Is(s, false);
    // A sample with this side on both ends counts once, as the colliding side.
    if (!holds && !side.Is(s, true)) continue;
    const Actor* a = scene.ActorOfSide(s, false);
    const Actor* b = scene.ActorOfSide(s, true);
    // A sample with no live actor on one of its sides is dropped whole, from the force totals as
    // well as from the points.
    if (a == nullptr || b == nullptr) continue;
    ContactPoint p;
    p.actorA = a->GetHandle();
    p.actorB = b->GetHandle();
    p.distance = s.distance;
    p.posA = s.position;
    // With the position at z = 0.02, normal +z and distance 0.02, posB lies at z = 0; a negative
    // distance puts it beyond posA along the normal.
    p.posB = s.position - s.normal * s.distance;  // (the samples report the closest points of both surfaces)
    p.normal = s.normal;
    // Stays the force on actorA whichever side was asked for; only f below is turned round for the
    // collider.
    p.force = s.force;
    p.pointVelocityA = s.velocityColliding;
    p.pointVelocityB = s.velocityCollider;
    p.sampleIndex = int32_t(s.sample);
    p.elementIndex = s.element;
    p.parametricCoords = s.parametric;
    p.intWeight = s.area;
    if (out.points != nullptr) out.points->push_back(p);
    // The force on this body and the point it acts at.
    const Real3 f = holds ? s.force : kZero - s.force;
    out.force = out.force + f;
    // The lever arm ends at this body's own closest point. An arm of (1, 0, 0) and a force of (0,
    // 0, 10) give a torque of (0, -10, 0).
    out.torque = out.torque + Cross((holds ? p.posA : p.posB) - com, f);
    // The key is the actor on the other side, so several samples against the same actor add up in
    // one entry.
    Real3& from = out.byActor.try_emplace((holds ? b : a)->GetHandle().value, kZero).first->second;
    from = from + f;
    if (out.nodeForces != nullptr && out.surface != nullptr) {
      SpreadOverSurface(*out.surface, holds ? p.posA : p.posB, f, *out.nodeForces);
      continue;
    }
    // A side without a node body has no nodes to load; its totals above are already counted.
    if (out.nodeForces == nullptr || world->NodeBodyOfSide(side.key) == nullptr) continue;
    if (holds && s.collidingNodeCount > 0) {
      for (int k = 0; k < s.collidingNodeCount; ++k) {
        Real3& node = out.nodeForces->try_emplace(s.collidingNodes[k], kZero).first->second;
        node = node + f * s.collidingWeights[k];
      }
    } else if (holds) {
      // Without a node list the sample index itself is taken as the node, which then receives the
      // full force.
      Real3& node = out.nodeForces->try_emplace(int32_t(s.sample), kZero).first->second;
      node = node + f;
    } else {
      for (int k = 0; k < s.colliderNodeCount; ++k) {
        Real3& node = out.nodeForces->try_emplace(s.colliderNodes[k], kZero).first->second;
        node = node + f * s.colliderWeights[k];
      }
    }
  }
}

// Does not ask for live actors, so it can visit samples that CollectContacts drops.
void ForEachHeldSample(const EngineScene& scene, const ContactSide& side,
                       const std::function<void(const physics::ContactSample&)>& visit) {
  const physics::PhysicsWorld* world = scene.GetWorld();
  if (world == nullptr) return;
  for (const physics::ContactSample& s : world->GetContactSamples()) {
    if (side.Is(s, false)) visit(s);
  }
}

void ContactResults::Update(const EngineScene& scene, const QueryRegistry& queries, const ContactSide& side,
                            const Real3& com, const RigidSurface* surface) {
  if (queries.IsRegistered(QueryType::SDF_DISTANCES)) {
    // The samples the body holds that the contact acted on, with the collider's distance and normal.
    std::vector<int> indices;
    // Filled in step with indices, so entry i of all four arrays belongs to the same sample.
    std::vector<Real3> positions, grads;
    std::vector<double> distances;
    ForEachHeldSample(scene, side, [&](const physics::ContactSample& s) {
      indices.push_back(int(s.sample));
      positions.push_back(s.position);
      grads.push_back(s.normal);
      distances.push_back(s.distance);
    });
    // Assigned even when no sample was held, so that the samples of an earlier step do not linger.
    _sdf.indices.Assign(indices);
    _sdf.positions.Assign(positions);
    _sdf.grads.Assign(grads);
    _sdf.distances.Assign(distances);
  }
  const bool points = queries.IsRegistered(QueryType::CONTACT_POINTS);
  const bool nodes = queries.IsRegistered(QueryType::NODE_CONTACT_FORCES);
  // Comes after the distances, which need no force collection. The force results keep their old
  // values on this return.
  if (!points && !nodes && !queries.IsRegistered(QueryType::TOTAL_CONTACT_FORCE)) return;
  std::vector<ContactPoint> found;
  std::map<int32_t, Real3> nodeForces;
  ContactCollection collection;
  // A null pointer switches that part of the collection off; force, torque and the per-actor
  // forces are gathered regardless.
  collection.points = points ? &found : nullptr;
  collection.nodeForces = nodes ? &nodeForces : nullptr;
  collection.surface = surface;
  CollectContacts(scene, side, com, collection);
  _points.Assign(found);
  std::vector<NodeContactForce> perNode;
  perNode.reserve(nodeForces.size());
  // The map is ordered, so the records come out by ascending node index, one for each node that
  // was touched.
  for (const auto& [node, force] : nodeForces) perNode.push_back(NodeContactForce{node, force});
  _nodeForces.Assign(perNode);
  _force = collection.force;
  _torque = collection.torque;
  _forceFromActor = std::move(collection.byActor);
}

Span<const ContactPoint> ContactResults::Points(const QueryRegistry& queries, Error& error) const {
  return Ready(queries, QueryType::CONTACT_POINTS, error) ? _points.View() : Span<const ContactPoint>{};
}

Span<const NodeContactForce> ContactResults::NodeForces(const QueryRegistry& queries, Error& error) const {
  return Ready(queries, QueryType::NODE_CONTACT_FORCES, error) ? _nodeForces.View() : Span<const NodeContactForce>{};
}

Real3 ContactResults::Force(const QueryRegistry& queries, Error& error) const {
  return Ready(queries, QueryType::TOTAL_CONTACT_FORCE, error) ? _force : Real3{};
}

Real3 ContactResults::Torque(const QueryRegistry& queries, Error& error) const {
  return Ready(queries, QueryType::TOTAL_CONTACT_FORCE, error) ? _torque : Real3{};
}

Real3 ContactResults::ForceFrom(const QueryRegistry& queries, const Actor* other, Error& error) const {
  if (!Ready(queries, QueryType::TOTAL_CONTACT_FORCE, error)) return {};
  if (other == nullptr) {
    KELVO_SET_ERROR(error, "The other actor must be given (it is None).");
    return {};
  }
  auto it = _forceFromActor.find(other->GetHandle().value);
  // An actor that did not touch this one gives a zero force without an error.
  return it == _forceFromActor.end() ? kZero : it->second;
}

SdfDistances ContactResults::Distances(const QueryRegistry& queries, Error& error) const {
  if (!Ready(queries, QueryType::SDF_DISTANCES, error)) return {};
  return SdfDistances{_sdf.indices.View(), _sdf.positions.View(), _sdf.distances.View(), _sdf.grads.View(), 0.0};
}

}  // namespace kelvo::engine
