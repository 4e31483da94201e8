// EngineActor: queries and the contact results of the last step. The results come from the contact
// samples the solver evaluated at the end of the step (PhysicsWorld::GetContactSamples), so that
// they are the forces the step balanced.
#include <algorithm>
#include <atomic>

#include <numeric>

#include "api/contact_results.h"
#include "api/engine_node_actor.h"
#include "api/scene_impl.h"
#include "api/shape_builder.h"

namespace kelvo::engine {

namespace {

// The values of a node array (none for a destroyed actor, which World reports).
template <typename Values>
Span<const double> ValuesOf(const Values* values) {
  // A view, not a copy: it holds only while the vector is neither resized nor destroyed.
  return values != nullptr ? Span<const double>(values->data(), values->size()) : Span<const double>{};
}

}  // namespace

// Dereferences `_live`, so callers first rule out a destroyed actor, through World or IsDestroyed.
bool EngineActor::ShapeSupportsQuery(QueryType type) const {
  const ShapeData& shape = *_live->setup.shape;
  switch (type) {
    // (a mesh shape: its surface nodes, and the contact forces spread over them)
    case QueryType::SURFACE_NODE_POSITIONS:
    case QueryType::SURFACE_NODE_NORMALS:
    case QueryType::NODE_CONTACT_FORCES:
      return !shape.surfaceConnectivity.empty();
    case QueryType::VISUAL_NODE_POSITIONS:
    case QueryType::VISUAL_NODE_NORMALS:
      // Triangles only: the normals made in UpdateQueries read the connectivity as plain node
      // triples.
      return shape.model.visualMesh && shape.model.visualMesh->nodesPerElement == 3;
    default:
      return false;
  }
}

// IsDestroyed has to be tested first, since the shape test reads `_live`.
bool EngineActor::IsQuerySupported(QueryType type) const {
  return !IsDestroyed() && (RigidSupportsQuery(type) || ShapeSupportsQuery(type));
}

// Only records the interest; the data is filled by UpdateQueries after a solve. On failure the
// handle is empty and `error` says why.
QueryHandle EngineActor::RegisterQuery(QueryType type, Error& error) {
  if (World(error) == nullptr) return {};
  if (!RigidSupportsQuery(type) && !ShapeSupportsQuery(type)) {
    KELVO_SET_ERROR(error, kNoQueries);
    return {};
  }
  return _live->queries.Register(type);
}

QueryHandle EngineActor::RegisterQueryAndCompute(QueryType type, Error& error) {
  // The contact results need a solve: the data comes with the next step.
  return RegisterQuery(type, error);
}

// Cancelling on a destroyed actor does nothing and reports no error, as its queries went with
// `_live`.
void EngineActor::CancelQuery(QueryHandle handle) {
  if (_live) _live->queries.Cancel(handle);
}

// Runs from EngineScene::AfterSolve. It refreshes the contact results, makes the normals that are
// asked for and still lacking, and then marks the queries computed, which is what NodeQueryArray
// checks before handing out an array.
void EngineActor::UpdateQueries() {
  const physics::PhysicsWorld* world = _scene.GetWorld();
  if (IsDestroyed() || world == nullptr) return;
  Error error;
  const ShapeData& shape = *_live->setup.shape;
  // Points into the shape's arrays and carries this step's root transform, so it is rebuilt on
  // each call. It is passed on only when node contact forces are registered.
  RigidSurface surface{&shape.surfaceCoordinates, &shape.surfaceConnectivity, GetRootTransform()};
  const bool meshNodes = _live->queries.IsRegistered(QueryType::NODE_CONTACT_FORCES);
  _live->contacts.Update(_scene, _live->queries, _kept.body, world->GetCenterOfMassTransform(_kept.body, error).translation,
                         meshNodes ? &surface : nullptr);
  // The node normals do not change in the local frame: made once, when first asked for.
  if (_live->queries.IsRegistered(QueryType::SURFACE_NODE_NORMALS) && _live->surfaceNormals.empty()) {
    // An empty array doubles as the "not made yet" mark, so sizing it here also stops later steps
    // from repeating the work.
    _live->surfaceNormals.resize(shape.surfaceCoordinates.size());
    AreaWeightedNormals(shape.surfaceCoordinates.data(), shape.surfaceCoordinates.size(), shape.surfaceConnectivity.data(),
                        shape.surfaceConnectivity.size(), _live->surfaceNormals.data());
  }
  // ShapeSupportsQuery accepts this type only with a triangle visual mesh, which the dereference
  // below relies on.
  if (_live->queries.IsRegistered(QueryType::VISUAL_NODE_NORMALS) && _live->visualNormals.empty()) {
    const MeshData& visual = *shape.model.visualMesh;
    _live->visualNormals.resize(visual.coordinates.size());
    AreaWeightedNormals(visual.coordinates.data(), visual.coordinates.size(), visual.connectivity.data(),
                        visual.connectivity.size(), _live->visualNormals.data());
  }
  // Comes last: marking earlier would let a getter see a query as ready while its array is still
  // empty.
  _live->queries.MarkComputed();
}

// Common gate of the node array getters. It refuses in turn a destroyed actor, a shape without
// such nodes, and a query not yet computed, the last with the caller's `missing` text. `values` is
// built before these tests run, so the getters must cope with a null `_live` themselves.
PySpan<const double> EngineActor::NodeQueryArray(QueryType type, Span<const double> values,
                                                 const char* missing, Error& error) const {
  if (World(error) == nullptr) return {};
  if (!ShapeSupportsQuery(type)) {
    KELVO_SET_ERROR(error, kNoQueries);
    return {};
  }
  if (!_live->queries.IsReady(type)) {
    KELVO_SET_ERROR(error, missing);
    return {};
  }
  return PySpan<const double>(values);
}

namespace {

// The surface nodes of a rigid actor's mesh shape (in the order of its surface mesh, which is its mesh's)
// that lie in a local volume; its nodes are all boundary nodes.
template <typename Volume>
void SurfaceNodesInVolume(const ShapeData& shape, const Volume& volume, bool boundaryOnly,
                          const Actor::NodeCallback& callback, Error& error) {
  // Refused instead of answered with the boundary nodes, so that a caller wanting interior nodes
  // learns there are none.
  if (!boundaryOnly) {
    KELVO_SET_ERROR(error, "A rigid actor has boundary nodes only: ask with boundary_only true.");
    return;
  }
  if (shape.surfaceConnectivity.empty()) {
    KELVO_SET_ERROR(error, "The actor's shape has no nodes (only mesh shapes have).");
    return;
  }
  std::vector<int32_t> order(shape.surfaceCoordinates.size() / 3);
  // The identity order: 12 coordinates make 4 nodes, listed as 0, 1, 2, 3, so indices stay those
  // of the surface mesh.
  std::iota(order.begin(), order.end(), 0);
  node_actor::ForNodesInVolume(shape.surfaceCoordinates, order, true, true, callback, volume, error);
}

}  // namespace

// One body for the three volume overloads. The World test guards the dereference of `_live`, and a
// destroyed actor gets the error without any callback.
#define KELVO_RIGID_NODES_IN_VOLUME(VolumeType)                                                              \
  void EngineActor::QueryNodesInVolumeLocal(const VolumeType& volume, bool boundaryOnly,                     \
                                            const NodeCallback& callback, Error& error) {                    \
    if (World(error) != nullptr) SurfaceNodesInVolume(*_live->setup.shape, volume, boundaryOnly, callback, error); \
  }
KELVO_RIGID_NODES_IN_VOLUME(Sphere)
KELVO_RIGID_NODES_IN_VOLUME(Obb)
KELVO_RIGID_NODES_IN_VOLUME(Aabb)
#undef KELVO_RIGID_NODES_IN_VOLUME

PySpan<const double> EngineActor::GetSurfaceMeshNodePositionsLocal(Error& error) {
  // The positions are the shape's own constant local coordinates, yet the query must still be
  // registered and a step taken before they are handed out.
  return NodeQueryArray(QueryType::SURFACE_NODE_POSITIONS, ValuesOf(_live ? &_live->setup.shape->surfaceCoordinates : nullptr),
                        "No surface node positions: register QueryType.SURFACE_NODE_POSITIONS on the actor and step "
                        "the scene first.",
                        error);
}

PySpan<const double> EngineActor::GetSurfaceMeshNodeNormalsLocal(Error& error) {
  // Filled by the first UpdateQueries that finds the query registered; until then the span is
  // empty and NodeQueryArray refuses it.
  return NodeQueryArray(QueryType::SURFACE_NODE_NORMALS, ValuesOf(_live ? &_live->surfaceNormals : nullptr),
                        "No surface node normals: register QueryType.SURFACE_NODE_NORMALS on the actor and step the "
                        "scene first.",
                        error);
}

PySpan<const double> EngineActor::GetVisualMeshNodePositionsLocal(Error& error) {
  // Null for a destroyed actor, and the visual mesh may be missing too; both are tested here
  // because the argument is evaluated before NodeQueryArray can refuse.
  const ShapeData* shape = _live ? _live->setup.shape.get() : nullptr;
  return NodeQueryArray(QueryType::VISUAL_NODE_POSITIONS,
                        ValuesOf(shape != nullptr && shape->model.visualMesh ? &shape->model.visualMesh->coordinates : nullptr),
                        "No visual node positions: register QueryType.VISUAL_NODE_POSITIONS on the actor (it needs a "
                        "visual mesh) and step the scene first.",
                        error);
}

PySpan<const double> EngineActor::GetVisualMeshNodeNormalsLocal(Error& error) {
  return NodeQueryArray(QueryType::VISUAL_NODE_NORMALS, ValuesOf(_live ? &_live->visualNormals : nullptr),
                        "No visual node normals: register QueryType.VISUAL_NODE_NORMALS on the actor (it needs a "
                        "visual mesh) and step the scene first.",
                        error);
}

Span<const ContactPoint> EngineActor::GetContactPointsWorld(Error& error) const {
  // World is asked before `_live` is touched. The same pattern guards the other contact getters
  // below.
  return World(error) != nullptr ? _live->contacts.Points(_live->queries, error) : Span<const ContactPoint>{};
}

SdfDistances EngineActor::GetSdfDistances(Error& error) const {
  return World(error) != nullptr ? _live->contacts.Distances(_live->queries, error) : SdfDistances{};
}

Span<const NodeContactForce> EngineActor::GetNodeContactForcesWorld(Error& error) const {
  if (World(error) == nullptr) return {};
  // Forces are spread over mesh nodes, so a shape without surface connectivity gets its own
  // message here, ahead of the check on the query's state.
  if (!ShapeSupportsQuery(QueryType::NODE_CONTACT_FORCES)) {
    KELVO_SET_ERROR(error, "Rigid actors have no node contact forces without a mesh shape "
                           "(QueryType.NODE_CONTACT_FORCES is not supported).");
    return {};
  }
  return _live->contacts.NodeForces(_live->queries, error);
}

Real3 EngineActor::GetContactForceWorld(Error& error) const {
  // A failed call returns zeros, which can pass for "no contact"; only `error` tells them apart.
  return World(error) != nullptr ? _live->contacts.Force(_live->queries, error) : Real3{};
}

Real3 EngineActor::GetContactTorqueWorld(Error& error) const {
  return World(error) != nullptr ? _live->contacts.Torque(_live->queries, error) : Real3{};
}

Real3 EngineActor::GetContactForceFromActorWorld(const Actor* other, Error& error) const {
  return World(error) != nullptr ? _live->contacts.ForceFrom(_live->queries, other, error) : Real3{};
}

const Actor* EngineScene::ActorOfContactId(uint32_t id) const { return _actorOfSide.Find(ContactSide(id)); }

// `collider` picks which of the sample's two sides to look up. ActorOfContactId searches the same
// table with a key made from a bare contact id.
const Actor* EngineScene::ActorOfSide(const physics::ContactSample& s, bool collider) const {
  return _actorOfSide.Find(ContactSide::Of(s, collider));
}

// Actors without capabilities or without a side are skipped silently, and contact reports then
// find no actor for them.
void EngineScene::EnterContactSide(const Actor* actor) {
  const ActorCapabilities* capabilities = CapabilitiesOf(actor);
  ContactSide side;
  if (capabilities != nullptr && capabilities->GetContactSide(side)) _actorOfSide.Enter(side, actor);
}

// Works out the key again from the actor, so it must be called while the actor still reports the
// side it was entered under.
void EngineScene::LeaveContactSide(const Actor* actor) {
  const ActorCapabilities* capabilities = CapabilitiesOf(actor);
  ContactSide side;
  if (capabilities != nullptr && capabilities->GetContactSide(side)) _actorOfSide.Leave(side, actor);
}

// The order matters: every actor's queries are updated before the constraints' after-solve work
// and the recording, so both can read this step's results and not the previous ones.
void EngineScene::AfterSolve(double dt) {
  if (IsDestroyed()) return;
  // A generic lambda, as the lists may hold different actor classes; rigid actors that are
  // destroyed return early from UpdateQueries.
  ForEachActorList([](const auto& list) {
    for (const auto& actor : list) actor->UpdateQueries();
  });
  AfterSolveConstraints(dt);
  RecordStep(dt);
}

}  // namespace kelvo::engine
