// EngineSoftActor: a soft actor, one soft body of its scene's world.
#include <algorithm>
#include <atomic>
#include <cmath>

#include <Eigen/QR>

#include "api/engine_node_actor.h"
#include "api/recording.h"
#include "api/scene_impl.h"
#include "api/shape_builder.h"
#include "world/body.h"

namespace kelvo::engine {

using node_actor::NodeAt;

namespace {


}  // namespace

// The _kept fields are copied in the initializer list, before the body moves setup into _live.
// They sit outside _live, so they remain after MarkDestroyed frees it.
EngineSoftActor::EngineSoftActor(EngineScene& scene, Setup setup)
    : _scene(scene),
      _sceneRef(&scene),
      _kept{setup.handle, setup.name, setup.body, setup.colliderType},
      _live(std::make_unique<Live>()) {
  Live& live = *_live;
  live.setup = std::move(setup);
  const ShapeData& shape = *live.setup.shape;
  // The actor starts undeformed: local positions equal the rest positions and displacements are
  // zero. The buffers get their sizes here, and ComputeQuery later writes into them by index.
  live.positionsLocal.assign(live.setup.restLocal.begin(), live.setup.restLocal.end());
  live.displacements.assign(live.setup.restLocal.size(), 0.0);
  live.surfacePositions.assign(shape.surfaceNodes.size() * 3, 0.0);
  live.surfaceNormals.assign(shape.surfaceNodes.size() * 3, 0.0);
  // The integer division rounds down to whole nodes: 9 coordinates give 9 values, 3 per node.
  // Without a visual mesh both arrays stay empty.
  if (const auto& visual = shape.model.visualMesh) {
    live.visualPositions.assign(visual->coordinates.size() / 3 * 3, 0.0);
    live.visualNormals.assign(live.visualPositions.size(), 0.0);
  }
  // Nine doubles, a 3x3 matrix, for each element of four nodes: 8 connectivity entries are 2
  // elements and give 18 doubles.
  live.deformationGradients.assign(shape.connectivity.size() / 4 * 9, 0.0);
  Error error;
  // The world rest positions are the reference UpdateLocalPositions measures displacements from.
  // If the lookup fails they stay empty, and the local error is dropped.
  if (const physics::SoftNodeBody* body = Body(error)) live.frameRestWorld = body->RestNodePositions();
  live.restFrame = live.setup.worldFromLocal;
}

// The flag is set before _live is freed, and methods here test IsDestroyed, directly or through
// Body, before they dereference _live. A new method that reads _live needs the same test first.
void EngineSoftActor::MarkDestroyed() {
  _destroyed = true;
  _live.reset();
}

bool EngineSoftActor::ReleaseFromScene(EngineScene& scene) {
  scene.ReleaseBody(*this, &physics::PhysicsWorld::DestroySoftBody, GetBody());
  scene.ForgetActorOfBody(GetBody(), this);
  return true;
}

Scene* EngineSoftActor::GetScene() const { return &_scene; }

// A destroyed scene counts as a destroyed actor too, even while this actor's own flag is unset and
// _live still exists.
bool EngineSoftActor::IsDestroyed() const { return _destroyed.load() || _scene.IsDestroyed(); }

// The gate for most methods: the body is looked up again on each call instead of being cached, so
// no pointer is held across calls. On null, callers return a default value and leave the reason in
// error.
physics::SoftNodeBody* EngineSoftActor::Body(Error& error) const {
  if (IsDestroyed()) {
    KELVO_SET_ERROR(error, kActorDestroyed);
    return nullptr;
  }
  return _scene.GetWorld()->FindSoftNodes(_kept.body, error);
}

// This is the status of the whole scene's last solve, not one kept for this actor.
ConvergenceStatus EngineSoftActor::GetConvergenceStatus() const {
  return IsDestroyed() ? ConvergenceStatus::NONE : _scene.GetLastConvergenceStatus();
}

ContactParams EngineSoftActor::GetContactParams(Error& error) const {
  const physics::SoftNodeBody* body = Body(error);
  return body != nullptr ? body->Contact() : ContactParams{};
}

void EngineSoftActor::SetContactParams(const ContactParams& params, Error& error) {
  if (physics::SoftNodeBody* body = Body(error)) body->SetContact(params, error);
}

// There is no error argument, so a destroyed actor gives a default transform that the caller can't
// tell from a real one.
TransformRT EngineSoftActor::GetRootTransform() const { return IsDestroyed() ? TransformRT{} : _live->setup.worldFromLocal; }

// The nested soft actors of a soft-skinned actor follow their skeleton: they are not moved alone.
bool EngineSoftActor::NotNested(Error& error) const {
  if (IsNestedSoftActor()) KELVO_SET_ERROR(error, "Not supported for the nested soft actors of a soft-skinned actor.");
  return !IsNestedSoftActor();
}

// Moves the body with its local frame: every free node keeps its place in the frame (held nodes keep
// their targets); velocities are unchanged.
void EngineSoftActor::SetRootTransform(const TransformRT& worldFromLocal, Error& error) {
  // Body comes first, so a destroyed actor reports that rather than the nested-actor error. All
  // checks come before the first write, so a rejected transform leaves nodes and frame as they
  // were.
  physics::SoftNodeBody* body = Body(error);
  if (body == nullptr || !NotNested(error)) return;
  const double length = std::sqrt(worldFromLocal.rotation.x * worldFromLocal.rotation.x +
                                  worldFromLocal.rotation.y * worldFromLocal.rotation.y +
                                  worldFromLocal.rotation.z * worldFromLocal.rotation.z +
                                  worldFromLocal.rotation.w * worldFromLocal.rotation.w);
  const Real3& t = worldFromLocal.translation;
  // Writing !(length > 0.0) also catches NaN, which length <= 0.0 would let through. Summing the
  // translation tests three numbers at once: a NaN or infinity in one of them makes the sum
  // non-finite, and opposite infinities add up to NaN.
  if (!(length > 0.0) || !std::isfinite(length) || !std::isfinite(t[0] + t[1] + t[2])) {
    KELVO_SET_ERROR(error, "The transform must be finite, with a non-zero rotation.");
    return;
  }
  if (!physics::IsWithinStateBound(t)) {
    KELVO_SET_ERROR(error, physics::kStateTooLarge);
    return;
  }
  TransformRT frame = worldFromLocal;
  // A rotation need not arrive with unit length: (0, 0, 0, 2) is stored as (0, 0, 0, 1).
  // UpdateLocalPositions uses the conjugate as the inverse rotation, which holds only for unit
  // quaternions.
  frame.rotation = Normalize(frame.rotation);
  const TransformRT old = _live->setup.worldFromLocal;
  const std::vector<uint8_t>& held = body->HeldNodes();
  std::vector<double>& positions = body->NodePositions();
  for (size_t n = 0; n < held.size(); ++n) {
    if (held[n]) continue;
    // World to old local, then to new world. With no rotation, an old translation of (1, 0, 0) and
    // a new one of (0, 5, 0), a node at (3, 0, 0) has local position (2, 0, 0) and moves to (2, 5,
    // 0).
    const Real3 p = TransformPoint(frame, TransformPointInverse(old, NodeAt(positions, n)));
    for (size_t k = 0; k < 3; ++k) positions[3 * n + k] = p[k];
  }
  SetFrame(frame);
}

// Computed from the body's current center of mass, so the result shifts as the nodes deform, even
// while the frame stands still.
Real3 EngineSoftActor::GetRigidCenterOfMassLocal(Error& error) const {
  const physics::SoftNodeBody* body = Body(error);
  if (body == nullptr) return {};
  return TransformPointInverse(_live->setup.worldFromLocal, body->CenterOfMass());
}
TransformRT EngineSoftActor::GetCenterOfMassTransform(Error& error) const {
  // The lookup result serves only to pick the error: a destroyed actor reports its destruction, a
  // live one reports that the call is for rigid actors. The other rigid-only methods follow the
  // same pattern.
  if (Body(error) != nullptr) KELVO_SET_ERROR(error, kRigidOnly);
  return {};
}
void EngineSoftActor::SetCenterOfMassTransform(const TransformRT&, Error& error) {
  if (Body(error) != nullptr) KELVO_SET_ERROR(error, kRigidOnly);
}
Real6 EngineSoftActor::GetRigidMomentOfInertiaLocal(Error& error) const {
  if (Body(error) != nullptr) KELVO_SET_ERROR(error, kRigidOnly);
  return {};
}
void EngineSoftActor::SetInertiaProperties(double, const Real3&, const Real6&, Error& error) {
  if (Body(error) != nullptr) KELVO_SET_ERROR(error, kRigidOnly);
}

// Every free node takes the linear velocity (held nodes stay at rest); a soft actor takes no spin.
void EngineSoftActor::SetVelocity(const Real3& linearVel, const Real3& angularVel, Error& error) {
  physics::SoftNodeBody* body = Body(error);
  if (body == nullptr || !NotNested(error)) return;
  // Both vectors are checked before a node is written. NaN differs from 0.0, so without this check
  // a NaN spin would be refused below with the misleading zero-velocity message.
  if (!std::isfinite(linearVel[0] + linearVel[1] + linearVel[2]) ||
      !std::isfinite(angularVel[0] + angularVel[1] + angularVel[2])) {
    KELVO_SET_ERROR(error, "The velocities must be finite.");
    return;
  }
  if (angularVel[0] != 0.0 || angularVel[1] != 0.0 || angularVel[2] != 0.0) {
    KELVO_SET_ERROR(error, "A soft actor takes only a zero angular velocity.");
    return;
  }
  const std::vector<uint8_t>& held = body->HeldNodes();
  std::vector<double>& velocities = body->NodeVelocities();
  for (size_t n = 0; n < held.size(); ++n) {
    // Held nodes are skipped, so their velocity entries are left exactly as they were.
    if (held[n]) continue;
    for (size_t k = 0; k < 3; ++k) velocities[3 * n + k] = linearVel[k];
  }
}

// The angular velocity of the nodes' best rigid motion: I^-1 L about the center of mass.
Real3 EngineSoftActor::GetAngularVelocity(Error& error) const {
  const physics::SoftNodeBody* body = Body(error);
  if (body == nullptr) return {};
  const Real3 c = body->CenterOfMass(), v = body->MeanVelocity();
  Eigen::Matrix3d I = Eigen::Matrix3d::Zero();
  Eigen::Vector3d L = Eigen::Vector3d::Zero();
  const std::vector<double>& masses = body->NodeMasses();
  const std::vector<double>& positions = body->NodePositions();
  const std::vector<double>& velocities = body->NodeVelocities();
  for (size_t n = 0; n < masses.size(); ++n) {
    // Positions and velocities are taken relative to the center of mass and the mean velocity, so
    // plain translation adds no spin. Two unit masses at x = 1 and x = -1 with y velocities 2 and
    // -2 give L = 4 and I = 2 about z, so the result is 2.
    const Real3 r = NodeAt(positions, n) - c, u = NodeAt(velocities, n) - v;
    const Eigen::Vector3d re(r[0], r[1], r[2]), ue(u[0], u[1], u[2]);
    L += masses[n] * re.cross(ue);
    I += masses[n] * (re.squaredNorm() * Eigen::Matrix3d::Identity() - re * re.transpose());
  }
  const Eigen::Vector3d w = I.completeOrthogonalDecomposition().solve(L);
  return w.allFinite() ? Real3{{w.x(), w.y(), w.z()}} : Real3{{0.0, 0.0, 0.0}};
}

void EngineSoftActor::SetDensity(double density, Error& error) {
  if (physics::SoftNodeBody* body = Body(error)) body->SetDensity(density, error);
}

// The mass-weighted mean velocity of the nodes (world frame).
Real3 EngineSoftActor::GetLinearVelocity(Error& error) const {
  const physics::SoftNodeBody* body = Body(error);
  return body != nullptr ? body->MeanVelocity() : Real3{};
}

double EngineSoftActor::GetMass(Error& error) const {
  const physics::SoftNodeBody* body = Body(error);
  return body != nullptr ? body->TotalMass() : 0.0;
}

double EngineSoftActor::GetDensity(Error& error) const {
  const physics::SoftNodeBody* body = Body(error);
  return body != nullptr ? body->Material().density : 0.0;
}

double EngineSoftActor::GetElasticEnergy(Error& error) const {
  const physics::SoftNodeBody* body = Body(error);
  return body != nullptr ? body->ElasticEnergy() : 0.0;
}

namespace {

// The visual node queries need a triangle visual mesh in the shape.
bool SoftSupports(QueryType type, const ShapeData& shape) {
  // ComputeQuery dereferences visualMesh without a null test, relying on this check at
  // registration. Three nodes per element are required because the normals read the connectivity
  // as triangles. A query type not listed here is refused.
  switch (type) {
    case QueryType::NODE_POSITIONS:
    case QueryType::ELEMENTS_DEFORMATION_GRADIENT:
    case QueryType::SURFACE_NODE_POSITIONS:
    case QueryType::SURFACE_NODE_NORMALS:
    case QueryType::ELASTIC_ENERGY:
    case QueryType::CONTACT_POINTS:
    case QueryType::NODE_CONTACT_FORCES:
    case QueryType::TOTAL_CONTACT_FORCE:
    case QueryType::SDF_DISTANCES:
      return true;
    case QueryType::VISUAL_NODE_POSITIONS:
    case QueryType::VISUAL_NODE_NORMALS:
      return shape.model.visualMesh && shape.model.visualMesh->nodesPerElement == 3;
    default:
      return false;
  }
}

// Unit area-weighted vertex normals of triangles over `positions` (3 per node); zero for nodes no
// triangle references.
void AreaWeightedNormals(const ViewVector<double>& positions, const int32_t* triangles, size_t numIndices,
                         ViewVector<double>& normals) {
  // The engine:: qualifier is needed: inside this unnamed namespace the plain name would find only
  // this wrapper. The smaller of the two sizes keeps both the reads and the writes within their
  // arrays.
  engine::AreaWeightedNormals(positions.data(), std::min(positions.size(), normals.size()), triangles, numIndices,
                              normals.data());
}

}  // namespace

bool EngineSoftActor::IsQuerySupported(QueryType type) const {
  // IsDestroyed must be tested first, since _live may already be null and the second operand
  // dereferences it.
  return !IsDestroyed() && SoftSupports(type, *_live->setup.shape);
}

QueryHandle EngineSoftActor::RegisterQuery(QueryType type, Error& error) {
  if (Body(error) == nullptr) return {};
  if (!SoftSupports(type, *_live->setup.shape)) {
    KELVO_SET_ERROR(error, "The query type is not supported by this actor (see Actor.is_query_supported).");
    return {};
  }
  return _live->queries.Register(type);
}

QueryHandle EngineSoftActor::RegisterQueryAndCompute(QueryType type, Error& error) {
  const QueryHandle handle = RegisterQuery(type, error);
  if (!error.IsOK()) return handle;
  // The node queries read the current node positions: computed at once. The contact results need
  // a solve: they come with the next step.
  if (ContactResults::IsContactQuery(type)) return handle;
  if (const physics::SoftNodeBody* body = Body(error)) ComputeQuery(type, *body);
  return handle;
}

void EngineSoftActor::CancelQuery(QueryHandle handle) {
  // Tests _live rather than calling Body, so cancelling a handle after MarkDestroyed does nothing
  // and raises no error.
  if (_live) _live->queries.Cancel(handle);
}

void EngineSoftActor::ComputeQuery(QueryType type, const physics::SoftNodeBody& body) {
  switch (type) {
    case QueryType::ELEMENTS_DEFORMATION_GRADIENT:
      body.DeformationGradients(_live->deformationGradients.data());
      break;
    case QueryType::SURFACE_NODE_POSITIONS:
    case QueryType::SURFACE_NODE_NORMALS: {
      // The gather below copies from positionsLocal, so that array must be brought up to date
      // first.
      UpdateLocalPositions(body);
      const ShapeData& shape = *_live->setup.shape;
      for (size_t s = 0; s < shape.surfaceNodes.size(); ++s) {
        // Maps the surface numbering to the mesh numbering: if surfaceNodes[1] is 7, values 21 to
        // 23 of positionsLocal go to values 3 to 5 of surfacePositions.
        for (size_t k = 0; k < 3; ++k) _live->surfacePositions[3 * s + k] = _live->positionsLocal[3 * size_t(shape.surfaceNodes[s]) + k];
      }
      if (type == QueryType::SURFACE_NODE_NORMALS) {
        // The triangles index surfacePositions, so surfaceConnectivity must count surface nodes,
        // not mesh nodes. The positions were refilled above even when normals alone are
        // registered.
        AreaWeightedNormals(_live->surfacePositions, shape.surfaceConnectivity.data(), shape.surfaceConnectivity.size(),
                            _live->surfaceNormals);
      }
      break;
    }
    case QueryType::VISUAL_NODE_POSITIONS:
    case QueryType::VISUAL_NODE_NORMALS: {
      // The rest position plus the skinned displacement of the mesh nodes (none without skinning).
      UpdateLocalPositions(body);
      const MeshData& visual = *_live->setup.shape->model.visualMesh;
      // Restarting from the rest coordinates matters because the loop below adds to
      // visualPositions; otherwise displacements would pile up from one call to the next.
      std::copy(visual.coordinates.begin(), visual.coordinates.end(), _live->visualPositions.begin());
      if (visual.skinning && visual.skinning->weightsPerNode > 0) {
        const SkinningData& skin = *visual.skinning;
        const size_t per = size_t(skin.weightsPerNode), numMeshNodes = _live->displacements.size() / 3;
        for (size_t v = 0; v < _live->visualPositions.size() / 3; ++v) {
          // Each visual node owns a run of per entries: with 4 weights per node, node 2 reads
          // entries 8 to 11. The extra bounds stop the loop when either array is shorter than
          // that.
          for (size_t i = v * per; i < (v + 1) * per && i < skin.indices.size() && i < skin.weights.size(); ++i) {
            const int32_t node = skin.indices[i];
            // An influence with an index outside the mesh is dropped, and the remaining weights
            // are not rescaled.
            if (node < 0 || size_t(node) >= numMeshNodes) continue;
            // Weights 0.25 and 0.75 on nodes displaced by 4 and 0 along x move the visual node by
            // 1.
            for (size_t k = 0; k < 3; ++k) _live->visualPositions[3 * v + k] += skin.weights[i] * _live->displacements[3 * size_t(node) + k];
          }
        }
      }
      if (type == QueryType::VISUAL_NODE_NORMALS) {
        AreaWeightedNormals(_live->visualPositions, visual.connectivity.data(), visual.connectivity.size(), _live->visualNormals);
      }
      break;
    }
    // Types such as NODE_POSITIONS and ELASTIC_ENERGY need no buffer filled here, because their
    // getters work from the body when called. They are just marked as computed below.
    default:
      break;
  }
  _live->queries.MarkComputed(type);
}

void EngineSoftActor::UpdateQueries() {
  Error error;
  const physics::SoftNodeBody* body = Body(error);
  if (body == nullptr) return;
  // Recenter runs before the loop, so the queries are computed from whatever frame it leaves.
  Recenter(*body);
  for (size_t t = 0; t < QueryRegistry::kNumTypes; ++t) {
    // Contact queries are left out because _live->contacts.Update handles them together after the
    // loop.
    if (_live->queries.IsRegistered(QueryType(t)) && !ContactResults::IsContactQuery(QueryType(t))) {
      ComputeQuery(QueryType(t), *body);
    }
  }
  _live->contacts.Update(_scene, _live->queries, ContactId(), Real3{{0.0, 0.0, 0.0}});
  _live->queries.MarkComputed();
}

Span<const ContactPoint> EngineSoftActor::GetContactPointsWorld(Error& error) const {
  // The Body test also guards _live, which is null after MarkDestroyed. The other contact getters
  // rely on it in the same way.
  return Body(error) != nullptr ? _live->contacts.Points(_live->queries, error) : Span<const ContactPoint>{};
}
Span<const NodeContactForce> EngineSoftActor::GetNodeContactForcesWorld(Error& error) const {
  return Body(error) != nullptr ? _live->contacts.NodeForces(_live->queries, error) : Span<const NodeContactForce>{};
}
Real3 EngineSoftActor::GetContactForceWorld(Error& error) const {
  return Body(error) != nullptr ? _live->contacts.Force(_live->queries, error) : Real3{};
}
Real3 EngineSoftActor::GetContactTorqueWorld(Error& error) const {
  if (Body(error) != nullptr) KELVO_SET_ERROR(error, kContactTorqueRigidOnly);
  return {};
}
Real3 EngineSoftActor::GetContactForceFromActorWorld(const Actor* other, Error& error) const {
  return Body(error) != nullptr ? _live->contacts.ForceFrom(_live->queries, other, error) : Real3{};
}
SdfDistances EngineSoftActor::GetSdfDistances(Error& error) const {
  return Body(error) != nullptr ? _live->contacts.Distances(_live->queries, error) : SdfDistances{};
}

void EngineSoftActor::UpdateLocalPositions(const physics::SoftNodeBody& body) {
  const std::vector<double>& positions = body.NodePositions();
  // Displacements are expressed in the local frame, hence the inverse rotation. Both output arrays
  // are overwritten on each call, which the surface and visual queries and the two getters below
  // depend on.
  node_actor::LocalNodeArrays(positions, _live->frameRestWorld, Conjugate(_live->setup.worldFromLocal.rotation),
                              _live->setup.restLocal, _live->displacements, _live->positionsLocal);
  // Stored displacements apply only under the frame they were given in and for the same number of
  // values. Otherwise the computed arrays stand.
  if (_live->givenPositions.size() != positions.size() || !(_live->givenFrame == _live->setup.worldFromLocal)) return;
  for (size_t n = 0; n < positions.size() / 3; ++n) {
    const size_t i = 3 * n;
    // The exact comparison is deliberate: a node still at its given position gets back the very
    // displacement that was given, free of the rounding from a trip through world space. A node
    // that has moved at all keeps the computed value.
    if (positions[i] != _live->givenPositions[i] || positions[i + 1] != _live->givenPositions[i + 1] ||
        positions[i + 2] != _live->givenPositions[i + 2]) {
      continue;
    }
    for (size_t k = i; k < i + 3; ++k) {
      _live->displacements[k] = _live->givenDisplacements[k];
      _live->positionsLocal[k] = _live->setup.restLocal[k] + _live->givenDisplacements[k];
    }
  }
}

PySpan<const double> EngineSoftActor::GetDisplacements(Error& error) {
  const physics::SoftNodeBody* body = Body(error);
  if (body == nullptr) return {};
  // Refreshed on every call, so the result follows the current nodes without a registered query.
  // This write to _live is also shared with GetNodePositionsLocal.
  UpdateLocalPositions(*body);
  return PySpan<const double>(Span<const double>(_live->displacements.data(), _live->displacements.size()));
}

PySpan<const double> EngineSoftActor::GetNodePositionsLocal(Error& error) {
  const physics::SoftNodeBody* body = Body(error);
  if (body == nullptr) return {};
  UpdateLocalPositions(*body);
  return PySpan<const double>(Span<const double>(_live->positionsLocal.data(), _live->positionsLocal.size()));
}

void EngineSoftActor::AddBoundaryConditionNodesWorld(PySpan<const int> nodeIndices, PySpan<const double> nodePositionsWorld,
                                                     Error& error) {
  AddNodeConditions(nodeIndices, nodePositionsWorld, false, error);
}

// Through the body's surface at the current node positions.
void EngineSoftActor::GetPointsDistanceToSurface(PySpan<const Real3> pointsWorld, PySpan<double> outDistances,
                                                 Error& error) {
  physics::SoftNodeBody* body = Body(error);
  if (body == nullptr || !CheckDistanceQuery(pointsWorld, outDistances, error)) return;
  // Only the number of points is passed on, so outDistances must have room for that many values;
  // CheckDistanceQuery has to pass before anything is written.
  body->SurfaceDistances(pointsWorld.data, pointsWorld.size, outDistances.data);
}

void EngineSoftActor::Record(ActorRecorder& recorder) {
  // Without a body nothing is recorded and no error is raised. The nodes struct is a local passed
  // by address, so the recorder must not keep that pointer after the call.
  if (const physics::SoftNodeBody* body = GetNodeBody()) {
    const ActorRecorder::Nodes nodes{"SOFT", true, body->NodeMasses(), body->NodeVelocities(), "soft_node_state"};
    recorder.Body(*this, GetShapeData(), ContactId(), &nodes);
  }
}

}  // namespace kelvo::engine
