// EngineRodShellActor and the scene's rod and shell factories.
#include "api/engine_rod_actor.h"
#include "api/recording.h"

#include <algorithm>
#include <cmath>

#include "bodies/rod_shell/rod_shell_body.h"  // the description a new body is made from
#include "api/engine_node_actor.h"
#include "api/scene_impl.h"
#include "world/body.h"

namespace kelvo::engine {

using node_actor::NodeAt;

// Each actor's setup keeps the address of one of these two records, so they must outlive the
// actors, which their static storage ensures. The flags are false for rods and true for shells,
// and they gate the node contact queries and the constrained nodes of the mesh.
const RodShellKindInfo kRodActorKind{ActorType::ROD, "ROD", false, false, physics::RodShellKind::kRod};
const RodShellKindInfo kShellActorKind{ActorType::SHELL, "SHELL", true, true, physics::RodShellKind::kShell};

namespace {


// The shape's nodes in world coordinates.
std::vector<double> WorldNodes(const ShapeData& shape, const TransformRT& worldFromLocal) {
  // Coordinates are flat, three per node, so node 2 occupies entries 6 to 8; the result keeps the
  // same layout and length.
  std::vector<double> world(shape.coordinates.size());
  for (size_t n = 0; n < shape.coordinates.size() / 3; ++n) {
    const Real3 p = TransformPoint(worldFromLocal, NodeAt(shape.coordinates, n));
    for (int k = 0; k < 3; ++k) world[3 * n + size_t(k)] = p[k];
  }
  return world;
}

}  // namespace

// The two arrays are built from the member `_setup`, not from the parameter, which has already
// been moved from. Positions start at the rest shape and displacements at zero, and both keep this
// size until the actor is destroyed.
EngineRodShellActor::EngineRodShellActor(EngineScene& scene, Setup setup)
    : _scene(scene),
      _sceneRef(&scene),
      _setup(std::move(setup)),
      _positionsLocal(_setup.restLocal.begin(), _setup.restLocal.end()),
      _displacements(_setup.restLocal.size(), 0.0) {}

void EngineRodShellActor::MarkDestroyed() {
  // Set before anything is freed: from here on Body() returns null, and the getters ask it before
  // they touch the queries or the arrays.
  _destroyed = true;
  // Swapping with an empty temporary gives the storage up, where clear() would keep the capacity.
  std::vector<double>().swap(_setup.restLocal);
  ViewVector<double>().swap(_positionsLocal);
  ViewVector<double>().swap(_displacements);
  _setup.shape.reset();
  _queries.reset();
}

bool EngineRodShellActor::ReleaseFromScene(EngineScene& scene) {
  // The world's destroy function for this kind of body is passed along with the body's id, so the
  // scene can release different kinds of bodies through one routine.
  scene.ReleaseBody(*this, &physics::PhysicsWorld::DestroyRodShellBody, GetBody());
  return true;
}

Scene* EngineRodShellActor::GetScene() const { return &_scene; }

// The end of the scene also ends the actor, even when its own flag was never set.
bool EngineRodShellActor::IsDestroyed() const { return _destroyed.load() || _scene.IsDestroyed(); }

// The destroyed test must come first, because it also covers the scene, whose world is used right
// after. The body is looked up by id on each call and no pointer to it is kept.
physics::RodShellNodeBody* EngineRodShellActor::Body(Error& error) const {
  if (IsDestroyed()) {
    KELVO_SET_ERROR(error, kActorDestroyed);
    return nullptr;
  }
  return _scene.GetWorld()->FindRodShellNodes(_setup.body, error);
}

// A destroyed actor keeps the error set by Body(); `message` is reported only for a live one.
void EngineRodShellActor::Unsupported(const char* message, Error& error) const {
  if (Body(error) != nullptr) KELVO_SET_ERROR(error, message);
}

ConvergenceStatus EngineRodShellActor::GetConvergenceStatus() const {
  return IsDestroyed() ? ConvergenceStatus::NONE : _scene.GetLastConvergenceStatus();
}

ContactParams EngineRodShellActor::GetContactParams(Error& error) const {
  const physics::RodShellNodeBody* body = Body(error);
  return body != nullptr ? body->Contact() : ContactParams{};
}

void EngineRodShellActor::SetContactParams(const ContactParams& params, Error& error) {
  // The body receives the error along with the parameters, so nothing is checked at this level.
  if (physics::RodShellNodeBody* body = Body(error)) body->SetContact(params, error);
}

TransformRT EngineRodShellActor::GetRootTransform() const {
  // This is the frame given at creation. It does not follow the nodes as they move or deform, and
  // the local node arrays are measured against it.
  return IsDestroyed() ? TransformRT{} : _setup.worldFromLocal;
}

void EngineRodShellActor::SetRootTransform(const TransformRT&, Error& error) { Unsupported(kRigidOnly, error); }
Real3 EngineRodShellActor::GetRigidCenterOfMassLocal(Error& error) const {
  Unsupported(kRigidOnly, error);
  return {};
}
TransformRT EngineRodShellActor::GetCenterOfMassTransform(Error& error) const {
  Unsupported(kRigidOnly, error);
  return {};
}
void EngineRodShellActor::SetCenterOfMassTransform(const TransformRT&, Error& error) { Unsupported(kRigidOnly, error); }
Real6 EngineRodShellActor::GetRigidMomentOfInertiaLocal(Error& error) const {
  Unsupported(kRigidOnly, error);
  return {};
}
void EngineRodShellActor::SetVelocity(const Real3&, const Real3&, Error& error) { Unsupported(kRigidOnly, error); }
Real3 EngineRodShellActor::GetAngularVelocity(Error& error) const {
  Unsupported(kRigidOnly, error);
  return {};
}
void EngineRodShellActor::SetDensity(double, Error& error) { Unsupported(kRigidOnly, error); }
void EngineRodShellActor::SetInertiaProperties(double, const Real3&, const Real6&, Error& error) {
  Unsupported(kRigidOnly, error);
}

// The mass-weighted mean velocity of the nodes (world frame).
Real3 EngineRodShellActor::GetLinearVelocity(Error& error) const {
  const physics::RodShellNodeBody* body = Body(error);
  return body != nullptr ? body->MeanVelocity() : Real3{};
}

double EngineRodShellActor::GetMass(Error& error) const {
  const physics::RodShellNodeBody* body = Body(error);
  return body != nullptr ? body->TotalMass() : 0.0;
}

// Mass per unit length of a rod, per unit area of a shell.
double EngineRodShellActor::GetDensity(Error& error) const {
  const physics::RodShellNodeBody* body = Body(error);
  if (body == nullptr) return 0.0;
  // The rest measure is a length for a rod and an area for a shell: a mass of 0.6 on a rod with a
  // rest length of 2 gives 0.3.
  return GetMass(error) / body->RestMeasure();
}

double EngineRodShellActor::GetElasticEnergy(Error& error) const {
  const physics::RodShellNodeBody* body = Body(error);
  return body != nullptr ? body->ElasticEnergy() : 0.0;
}

bool EngineRodShellActor::IsQuerySupported(QueryType type) const {
  if (IsDestroyed()) return false;
  // Both kinds take the contact queries of rigid actors; node contact forces and node positions
  // are added only for a kind with node contact forces, which means shells.
  return RigidSupportsQuery(type) || (_setup.kind->nodeContactForces &&
                                      (type == QueryType::NODE_CONTACT_FORCES || type == QueryType::NODE_POSITIONS));
}

QueryHandle EngineRodShellActor::RegisterQuery(QueryType type, Error& error) {
  // The order matters for the message: a destroyed actor supports no query at all, so without this
  // test it would be reported as an unsupported query.
  if (Body(error) == nullptr) return {};
  if (!IsQuerySupported(type)) {
    KELVO_SET_ERROR(error, kNoQueries);
    return {};
  }
  // The registry lives behind a pointer that is released on destruction; the body test above
  // guards this access.
  return _queries->registry.Register(type);
}
// The contact results need a solve: they come with the next step (node positions are read at once
// by their getter).
QueryHandle EngineRodShellActor::RegisterQueryAndCompute(QueryType type, Error& error) {
  return RegisterQuery(type, error);
}

void EngineRodShellActor::UpdateQueries() {
  Error error;
  if (Body(error) == nullptr) return;
  // Contacts are looked up by the id derived from the body. The zero vector stands where a link
  // passes its centre of mass as the torque's reference point; contact torque is refused for this
  // actor, so no meaningful point is needed.
  _queries->contacts.Update(_scene, _queries->registry, physics::RodShellContactId(_setup.body), Real3{{0.0, 0.0, 0.0}});
  // Marked after the contact results are updated, so that the queries count as computed only with
  // the new data in place.
  _queries->registry.MarkComputed();
}

Span<const ContactPoint> EngineRodShellActor::GetContactPointsWorld(Error& error) const {
  return Body(error) != nullptr ? _queries->contacts.Points(_queries->registry, error) : Span<const ContactPoint>{};
}
Span<const NodeContactForce> EngineRodShellActor::GetNodeContactForcesWorld(Error& error) const {
  if (Body(error) == nullptr) return {};
  // Rods are refused here with their own message, after the check that the actor is alive.
  if (!_setup.kind->nodeContactForces) {
    KELVO_SET_ERROR(error, "Rod actors have no node contact forces (QueryType.NODE_CONTACT_FORCES is not supported).");
    return {};
  }
  return _queries->contacts.NodeForces(_queries->registry, error);
}
Real3 EngineRodShellActor::GetContactForceWorld(Error& error) const {
  return Body(error) != nullptr ? _queries->contacts.Force(_queries->registry, error) : Real3{};
}
Real3 EngineRodShellActor::GetContactTorqueWorld(Error& error) const {
  // Refused for both rods and shells; the zero vector returned is not a measured torque.
  if (Body(error) != nullptr) KELVO_SET_ERROR(error, kContactTorqueRigidOnly);
  return {};
}
Real3 EngineRodShellActor::GetContactForceFromActorWorld(const Actor* other, Error& error) const {
  return Body(error) != nullptr ? _queries->contacts.ForceFrom(_queries->registry, other, error) : Real3{};
}
SdfDistances EngineRodShellActor::GetSdfDistances(Error& error) const {
  return Body(error) != nullptr ? _queries->contacts.Distances(_queries->registry, error) : SdfDistances{};
}

void EngineRodShellActor::UpdateLocalPositions(const physics::RodShellNodeBody& body) {
  // The conjugate of the frame's unit rotation is its inverse, so it turns world vectors into
  // local axes. With a frame turned by 90 degrees about z, a node moved by (0, 1, 0) in the world
  // gets the local displacement (1, 0, 0). The frame's translation plays no part, since only
  // differences of positions are turned.
  node_actor::LocalNodeArrays(body.NodePositions(), body.RestNodePositions(), Conjugate(_setup.worldFromLocal.rotation),
                              _setup.restLocal, _displacements, _positionsLocal);
}

PySpan<const double> EngineRodShellActor::GetDisplacements(Error& error) {
  const physics::RodShellNodeBody* body = Body(error);
  if (body == nullptr) return {};
  // Both local arrays are refreshed from the current node positions whichever getter is called, so
  // nothing has to be updated after a step. The span points at the actor's own array, and a later
  // call to either getter changes the values seen through it.
  UpdateLocalPositions(*body);
  return PySpan<const double>(Span<const double>(_displacements.data(), _displacements.size()));
}

PySpan<const double> EngineRodShellActor::GetNodePositionsLocal(Error& error) {
  const physics::RodShellNodeBody* body = Body(error);
  if (body == nullptr) return {};
  UpdateLocalPositions(*body);
  return PySpan<const double>(Span<const double>(_positionsLocal.data(), _positionsLocal.size()));
}

physics::DofAccess* EngineRodShellActor::Dofs(Error& error) const {
  physics::RodShellNodeBody* body = Body(error);
  if (body == nullptr) return nullptr;
  return &body->Dofs();
}

// The scene counts as differentiable exactly when it holds a back propagation object.
bool EngineRodShellActor::InDifferentiableScene() const { return _scene.backPropagation != nullptr; }

void EngineRodShellActor::AddBoundaryConditionNodesWorld(PySpan<const int> nodeIndices,
                                                         PySpan<const double> nodePositionsWorld, Error& error) {
  if (physics::DofAccess* dofs = Conditioned(error)) {
    // The `false` marks the conditions as not permanent; the next method differs only in passing
    // `true`. A null result from Conditioned() means that nothing is added.
    physics::dofs::AddNodeConditions(*dofs, nodeIndices, nodePositionsWorld, false, error);
  }
}

void EngineRodShellActor::AddBoundaryConditionNodesWorldPermanent(PySpan<const int> nodeIndices,
                                                                  PySpan<const double> nodePositionsWorld,
                                                                  Error& error) {
  if (physics::DofAccess* dofs = Conditioned(error)) {
    physics::dofs::AddNodeConditions(*dofs, nodeIndices, nodePositionsWorld, true, error);
  }
}

// Each constrained node of the mesh at its reference coordinate carried by the actor's frame (which
// stays where the actor was created).
void EngineRodShellActor::AddConstrainedNodesAtRest(bool permanent, Error& error) {
  physics::DofAccess* dofs = Conditioned(error);
  if (dofs == nullptr) return;
  // Rods do not take constrained nodes, so the call is refused before the mesh is looked at.
  if (!_setup.kind->constrainedNodes) {
    RefuseOperation(error);
    return;
  }
  const auto& constrained = _setup.shape->model.constrainedNodes;
  // A mesh without constrained nodes is no error: the call succeeds and adds nothing.
  if (!constrained || constrained->size() == 0) return;
  std::vector<double> targets;
  targets.reserve(3 * constrained->size());
  const size_t numNodes = _setup.restLocal.size() / 3;
  for (const int32_t n : *constrained) {
    // The sign is tested before the cast, which would turn a negative index into a huge one.
    // Targets are collected first and applied in one call at the end, so a bad index leaves no
    // condition half added.
    if (n < 0 || size_t(n) >= numNodes) {
      KELVO_SET_ERROR(error, "A constrained node of the mesh is out of range.");
      return;
    }
    // The target comes from the rest position, wherever the node is at the moment. With a frame
    // moved by (0, 0, 2) and not turned, a node resting at local (1, 0, 0) is held at (1, 0, 2).
    const Real3 w = TransformPoint(_setup.worldFromLocal, NodeAt(_setup.restLocal, size_t(n)));
    targets.insert(targets.end(), w.begin(), w.end());
  }
  // Entry i of the node list pairs with values 3i to 3i + 2 of the targets, which holds because
  // the loop above adds one point per node in list order.
  physics::dofs::AddNodeConditions(*dofs, Span<const int>(constrained->data(), constrained->size()),
                                   Span<const double>(targets.data(), targets.size()), permanent, error);
}

// ---- The scene's factories -------------------------------------------------------------------------

namespace {

// The point-cloud collider settings of a rod or shell.
void SetPointCloud(const experimental::PointCloudColliderParams& p, ColliderType type, physics::RodShellBodyDesc& desc) {
  desc.radius = p.radius;
  // The flag alone depends on the collider type; the other settings are copied even for a type of
  // NONE.
  desc.pointCloud = type == ColliderType::POINT_CLOUD;
  desc.selfContact = p.selfContact;
  desc.selfContactExclusionRatio = p.selfContactExclusionRatio;
  desc.spatialHashLoadFactor = p.spatialHashLoadFactor;
  desc.colliderSegmentType = p.colliderSegmentElementType;
  desc.colliderTriangleType = p.colliderTriangleElementType;
}

// A rod's visual mesh (turned into the world) and its embedding, for its contact; false, with the
// error set, when the shape has no visual triangles with embedding data.
bool SetVisualMeshContact(const ShapeData& shape, const experimental::RodActorParams& params,
                          physics::RodShellBodyDesc& desc, Error& error) {
  const std::optional<MeshData>& visual = shape.model.visualMesh;
  // The tests run from left to right, so the mesh and its skinning data are dereferenced only
  // after they are known to exist. At least one triangle, a positive weight count per node and a
  // non-empty index list are required.
  const bool embedded = visual && visual->nodesPerElement == 3 && visual->connectivity.size() >= 3 &&
                        visual->skinning && visual->skinning->weightsPerNode > 0 &&
                        !visual->skinning->indices.empty();
  if (!embedded) {
    KELVO_SET_ERROR(error, "Visual-mesh contact requires the rod shape to have a visual mesh with embedding data.");
    return false;
  }
  // Dividing and multiplying by 3 in integers rounds down to whole vertices: 10 coordinates give
  // room for 9 values, or 3 vertices.
  desc.visualPositions.resize(visual->coordinates.size() / 3 * 3);
  for (size_t n = 0; n < desc.visualPositions.size() / 3; ++n) {
    const DynamicArray<double>& c = visual->coordinates;
    // Vertices go into the world by the same transform as the rod's nodes, so that the mesh and
    // the elements it is embedded in stay aligned.
    const Real3 p = TransformPoint(params.worldFromLocal, Real3{{c[3 * n], c[3 * n + 1], c[3 * n + 2]}});
    for (int k = 0; k < 3; ++k) desc.visualPositions[3 * n + size_t(k)] = p[k];
  }
  desc.visualTriangles.assign(visual->connectivity.begin(), visual->connectivity.end());
  desc.skinWeightsPerVertex = visual->skinning->weightsPerNode;
  desc.skinElements.assign(visual->skinning->indices.begin(), visual->skinning->indices.end());
  desc.skinWeights.assign(visual->skinning->weights.begin(), visual->skinning->weights.end());
  desc.visualContactType = params.visualMeshContactElementType;
  return true;
}

}  // namespace

// The common end of both factories. The caller has already filled in the material, collider and
// contact type settings; this adds the geometry, layer and contact, creates the world body and
// then wraps it in an actor.
Actor* EngineScene::AddRodShellActor(physics::RodShellBodyDesc& desc, const ContactParams& contact,
                                     const DynamicString& layerName, const DynamicString& name,
                                     const TransformRT& worldFromLocal, const RodShellKindInfo& kind,
                                     ColliderType colliderType, std::shared_ptr<const ShapeData> shape, Error& error) {
  uint32_t layer = 0;
  // Contact parameters and layer are checked before the world is touched, so a refusal leaves no
  // body behind.
  if (!CheckContactAndLayer(contact, layerName, layer, error)) return nullptr;
  desc.kind = kind.body;
  desc.positions = WorldNodes(*shape, worldFromLocal);
  desc.elements.assign(shape->connectivity.begin(), shape->connectivity.end());
  desc.layer = layer;
  desc.contact = contact;
  const physics::RodShellBodyId body = _world->CreateRodShellBody(desc, error);
  // No actor is made and no handle value is drawn when the world reports an error.
  if (!error.IsOK()) return nullptr;
  EngineRodShellActor::Setup setup;
  setup.handle.value = NextActorHandleValue();
  setup.name.assign(name.data(), name.size());
  // Only the address is kept, so `kind` must be one of the long-lived records at the top and never
  // a temporary.
  setup.kind = &kind;
  setup.colliderType = colliderType;
  setup.body = body;
  setup.worldFromLocal = worldFromLocal;
  // The coordinates are copied while `shape` is still valid; the next line moves the pointer away,
  // so these two must stay in this order.
  setup.restLocal = shape->coordinates;
  setup.shape = std::move(shape);
  EngineRodShellActor* actor = AddActor(_rodShellActors, std::move(setup));
  return actor;
}

Actor* EngineScene::CreateRodActor(const experimental::RodActorParams& params, Error& error) {
  std::shared_ptr<const ShapeData> shape = FindActorShape(params.shape, error);
  if (!shape) return nullptr;
  if (shape->kind != ShapeKind::ePolyline) {
    KELVO_SET_ERROR(error, "The shape of a rod actor must be a polyline shape.");
    return nullptr;
  }
  // Other collider types are refused here, before a description is built.
  if (params.colliderType != ColliderType::NONE && params.colliderType != ColliderType::POINT_CLOUD) {
    KELVO_SET_ERROR(error, "The collider type of a rod actor must be NONE or POINT_CLOUD.");
    return nullptr;
  }
  physics::RodShellBodyDesc desc;
  // Runs only when the rod asks for visual mesh contact; a shape without the needed data then ends
  // the creation with the error set.
  if (params.useVisualMeshContact && !SetVisualMeshContact(*shape, params, desc, error)) return nullptr;
  desc.rod = params.material;
  SetPointCloud(params.pointCloudCollider, params.colliderType, desc);
  desc.segmentContactType = params.contactElementType;
  desc.hasGravity = params.hasGravity;
  // The element frame axes turned into the world; without them, any axis perpendicular to the element.
  const size_t numElements = shape->connectivity.size() / 2;
  // A polyline element joins two nodes, so there are half as many elements as connectivity
  // entries. Each gets one axis of three values: 4 elements make 12.
  desc.frameAxes.resize(3 * numElements);
  for (size_t e = 0; e < numElements; ++e) {
    Real3 axis;
    // Axes from the shape are used only when there is exactly one for each element; with any other
    // count they are all computed instead.
    if (shape->model.elementFrameAxes && shape->model.elementFrameAxes->size() == 3 * numElements) {
      const DynamicArray<double>& a = *shape->model.elementFrameAxes;
      axis = Rotate(params.worldFromLocal.rotation, Real3{{a[3 * e], a[3 * e + 1], a[3 * e + 2]}});
    } else {
      const Real3 d = NodeAt(shape->coordinates, size_t(shape->connectivity[2 * e + 1])) -
                      NodeAt(shape->coordinates, size_t(shape->connectivity[2 * e]));
      // Picks the coordinate axis least aligned with the element, ties going to the lower index.
      // Crossing with that axis keeps the result away from zero, which an axis parallel to the
      // element would give. For d = (1, 0, 3) the y axis is chosen.
      const int least = std::fabs(d[0]) <= std::fabs(d[1]) && std::fabs(d[0]) <= std::fabs(d[2]) ? 0
                        : std::fabs(d[1]) <= std::fabs(d[2])                                 ? 1
                                                                                              : 2;
      Real3 unit{{0.0, 0.0, 0.0}};
      unit[least] = 1.0;
      // The cross product is perpendicular to the element but not of unit length: d = (0, 0, 2)
      // with the x axis gives (0, 2, 0). It is formed in local coordinates and then turned, like
      // the axes given by the shape.
      axis = Rotate(params.worldFromLocal.rotation, Cross(d, unit));
    }
    for (int k = 0; k < 3; ++k) desc.frameAxes[3 * e + size_t(k)] = axis[k];
  }
  // `shape` is moved in this call, so everything read from it has to be finished by now.
  return AddRodShellActor(desc, params.contact, params.layer, params.name, params.worldFromLocal, kRodActorKind,
                          params.colliderType, std::move(shape), error);
}

Actor* EngineScene::CreateShellActor(const experimental::ShellActorParams& params, Error& error) {
  std::shared_ptr<const ShapeData> shape = FindActorShape(params.shape, error);
  if (!shape) return nullptr;
  // Tested before the description is filled, since the world body takes the shape's connectivity
  // as its elements.
  if (shape->kind != ShapeKind::eTriangleMesh) {
    KELVO_SET_ERROR(error, "The shape of a shell actor must be a triangle mesh.");
    return nullptr;
  }
  if (params.colliderType != ColliderType::NONE && params.colliderType != ColliderType::POINT_CLOUD) {
    KELVO_SET_ERROR(error, "The collider type of a shell actor must be NONE or POINT_CLOUD.");
    return nullptr;
  }
  physics::RodShellBodyDesc desc;
  desc.shell = params.material;
  SetPointCloud(params.pointCloudCollider, params.colliderType, desc);
  desc.triangleContactType = params.contactElementType;
  // A shell collides only as a point cloud; with a type of NONE its settings are still passed on,
  // but the flag is off.
  desc.collides = params.colliderType == ColliderType::POINT_CLOUD;
  desc.hasGravity = params.hasGravity;
  return AddRodShellActor(desc, params.contact, params.layer, params.name, params.worldFromLocal, kShellActorKind,
                          params.colliderType, std::move(shape), error);
}

bool EngineRodShellActor::GetContactSide(ContactSide& side) const {
  side = ContactSide(physics::RodShellContactId(GetBody()));
  return true;
}

bool EngineRodShellActor::FilterContactId(uint32_t& id) const {
  // Contact ids cover a limited number of bodies. Past that limit the answer is false and `id` is
  // not written.
  if (GetBody() >= physics::kMaxRodShellContactBodies) return false;
  id = physics::RodShellContactId(GetBody());
  return true;
}

void EngineRodShellActor::Record(ActorRecorder& recorder) {
  // Without a node body there is nothing to record, so the actor is skipped silently.
  if (const physics::NodeBody* body = GetNodeBody()) {
    // The masses and velocities are taken from the body at the time of recording. The struct is
    // local and passed by address, so the pointer is good only during the call below.
    const ActorRecorder::Nodes nodes{Kind().name, Kind().nodeContactForces, body->NodeMasses(),
                                     body->NodeVelocities(), "rod_shell_node_state"};
    recorder.Body(*this, GetShapeData(), physics::RodShellContactId(GetBody()), &nodes);
  }
}

}  // namespace kelvo::engine
