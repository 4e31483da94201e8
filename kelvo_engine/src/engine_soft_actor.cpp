// EngineSoftActor: a soft actor, one soft body of its scene's world.
#include <algorithm>
#include <atomic>
#include <cmath>

#include "actors/soft_body.h"
#include "scene_impl.h"

namespace kelvo::engine {

namespace {

// Set by Body() once the actor or its scene is destroyed. The refused operations below call Body()
// first, so a dead actor reports this message and not the one about the kind of operation.
constexpr const char* kActorDestroyed = "The actor has been destroyed.";
constexpr const char* kRigidOnly = "The operation is only supported for rigid actors.";

// Node arrays are flat, three doubles per node: node 2 is read from entries 6, 7 and 8. The index
// is not checked, so n must be below values.size() / 3.
Real3 NodeAt(const std::vector<double>& values, size_t n) {
  return Real3{{values[3 * n], values[3 * n + 1], values[3 * n + 2]}};
}

}  // namespace

// The arrays are sized from _setup, not from the parameter, which has been moved from by then.
// Members are initialised in declaration order, so _setup must stay declared before them.
EngineSoftActor::EngineSoftActor(EngineScene& scene, Setup setup)
    : _scene(scene),
      _setup(std::move(setup)),
      _positionsLocal(_setup.restLocal),
      _displacements(_setup.restLocal.size(), 0.0),
      _surfacePositions(_setup.shape->surfaceNodes.size() * 3, 0.0),
      _surfaceNormals(_setup.shape->surfaceNodes.size() * 3, 0.0) {
  // Connectivity holds four node indices per element and each gradient takes nine doubles: 8
  // indices are 2 elements, hence 18 doubles.
  _deformationGradients.assign(_setup.shape->connectivity.size() / 4 * 9, 0.0);
  Error error;
  // The actor keeps its own copy of the world rest positions, because UpdateLocalPositions
  // measures displacements from this copy and not from the body's array.
  if (const physics::SoftBody* body = Body(error)) _frameRestWorld = body->restPositions;
  _restFrame = _setup.worldFromLocal;
}

Scene* EngineSoftActor::GetScene() const { return &_scene; }

// Either flag is enough: an actor also counts as destroyed when its scene is, even if it was not
// marked itself.
bool EngineSoftActor::IsDestroyed() const { return _destroyed.load() || _scene.IsDestroyed(); }

// The common entry to the simulated state. Liveness is tested before the world is touched, and the
// body is looked up by its id on each call, so callers keep no pointer to it. Callers must test
// for null; the error is then already set for a destroyed actor.
physics::SoftBody* EngineSoftActor::Body(Error& error) const {
  if (IsDestroyed()) {
    KELVO_SET_ERROR(error, kActorDestroyed);
    return nullptr;
  }
  return _scene.GetWorld()->FindSoft(_setup.body, error);
}

ConvergenceStatus EngineSoftActor::GetConvergenceStatus() const {
  return IsDestroyed() ? ConvergenceStatus::NONE : _scene.GetLastConvergenceStatus();
}

ContactParams EngineSoftActor::GetContactParams(Error& error) const {
  const physics::SoftBody* body = Body(error);
  return body != nullptr ? body->contact : ContactParams{};
}

void EngineSoftActor::SetContactParams(const ContactParams& params, Error& error) {
  physics::SoftBody* body = Body(error);
  if (body == nullptr) return;
  // Written as a negated comparison so that NaN, for which every comparison is false, is refused
  // too; isfinite then catches infinity. A refusal returns before the assignment, leaving the
  // earlier parameters in force.
  if (!(params.coulombFrictionCoefficient >= 0.0) || !std::isfinite(params.coulombFrictionCoefficient)) {
    KELVO_SET_ERROR(error, "The Coulomb friction coefficient must be non-negative and finite.");
    return;
  }
  body->contact = params;
}

TransformRT EngineSoftActor::GetRootTransform() const { return IsDestroyed() ? TransformRT{} : _setup.worldFromLocal; }

// Rigid-body operations.
void EngineSoftActor::SetRootTransform(const TransformRT&, Error& error) {
  // The refusal is set only when the body was found; otherwise the error from Body() stands.
  if (Body(error) != nullptr) KELVO_SET_ERROR(error, kRigidOnly);
}
Real3 EngineSoftActor::GetRigidCenterOfMassLocal(Error& error) const {
  if (Body(error) != nullptr) KELVO_SET_ERROR(error, kRigidOnly);
  return {};
}
TransformRT EngineSoftActor::GetCenterOfMassTransform(Error& error) const {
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
void EngineSoftActor::SetVelocity(const Real3&, const Real3&, Error& error) {
  if (Body(error) != nullptr) KELVO_SET_ERROR(error, kRigidOnly);
}
Real3 EngineSoftActor::GetAngularVelocity(Error& error) const {
  if (Body(error) != nullptr) KELVO_SET_ERROR(error, kRigidOnly);
  return {};
}
void EngineSoftActor::SetDensity(double, Error& error) {
  if (Body(error) != nullptr) KELVO_SET_ERROR(error, kRigidOnly);
}
void EngineSoftActor::SetInertiaProperties(double, const Real3&, const Real6&, Error& error) {
  if (Body(error) != nullptr) KELVO_SET_ERROR(error, kRigidOnly);
}

// The mass-weighted mean velocity of the nodes (world frame).
Real3 EngineSoftActor::GetLinearVelocity(Error& error) const {
  const physics::SoftBody* body = Body(error);
  if (body == nullptr) return {};
  Real3 momentum{{0.0, 0.0, 0.0}};
  double mass = 0.0;
  for (size_t n = 0; n < body->nodeMass.size(); ++n) {
    // Sums momentum and divides by the total mass at the end: masses 1 and 3 with x velocities 4
    // and 0 give momentum 4 over mass 4, so 1.
    momentum = momentum + NodeAt(body->velocities, n) * body->nodeMass[n];
    mass += body->nodeMass[n];
  }
  // Without mass, as with no nodes, the result is zero instead of a division by zero.
  return mass > 0.0 ? momentum * (1.0 / mass) : Real3{};
}

double EngineSoftActor::GetMass(Error& error) const {
  const physics::SoftBody* body = Body(error);
  if (body == nullptr) return 0.0;
  double mass = 0.0;
  for (double m : body->nodeMass) mass += m;
  return mass;
}

double EngineSoftActor::GetDensity(Error& error) const {
  const physics::SoftBody* body = Body(error);
  return body != nullptr ? body->material.density : 0.0;
}

double EngineSoftActor::GetElasticEnergy(Error& error) const {
  const physics::SoftBody* body = Body(error);
  return body != nullptr ? body->ElasticEnergy() : 0.0;
}

namespace {

constexpr const char* kNoContactQueries = "Contact results are not available for soft actors.";

// Types listed here can be registered. Those that fill an array also need a case in ComputeQuery;
// node positions and elastic energy have none, since their getters work them out on request.
bool SoftSupports(QueryType type) {
  switch (type) {
    case QueryType::NODE_POSITIONS:
    case QueryType::ELEMENTS_DEFORMATION_GRADIENT:
    case QueryType::SURFACE_NODE_POSITIONS:
    case QueryType::SURFACE_NODE_NORMALS:
    case QueryType::ELASTIC_ENERGY:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool EngineSoftActor::IsQuerySupported(QueryType type) const { return !IsDestroyed() && SoftSupports(type); }

QueryHandle EngineSoftActor::RegisterQuery(QueryType type, Error& error) {
  if (Body(error) == nullptr) return {};
  if (!SoftSupports(type)) {
    KELVO_SET_ERROR(error, "The query type is not supported by this actor (see Actor.is_query_supported).");
    return {};
  }
  return _queries.Register(type);
}

QueryHandle EngineSoftActor::RegisterQueryAndCompute(QueryType type, Error& error) {
  const QueryHandle handle = RegisterQuery(type, error);
  if (!error.IsOK()) return handle;
  // Every soft query reads the current node positions: computed at once.
  if (const physics::SoftBody* body = Body(error)) ComputeQuery(type, *body);
  return handle;
}

void EngineSoftActor::CancelQuery(QueryHandle handle) { _queries.Cancel(handle); }

// Refreshes the arrays behind one query type from the body's current state, then marks the type
// computed. Types without a case only get the mark.
void EngineSoftActor::ComputeQuery(QueryType type, const physics::SoftBody& body) {
  switch (type) {
    case QueryType::ELEMENTS_DEFORMATION_GRADIENT:
      body.DeformationGradients(_deformationGradients.data());
      break;
    case QueryType::SURFACE_NODE_POSITIONS:
    case QueryType::SURFACE_NODE_NORMALS: {
      // The surface arrays are copied from the local positions, so these must be brought up to
      // date first. Both results are therefore in the actor's local frame.
      UpdateLocalPositions(body);
      const ShapeData& shape = *_setup.shape;
      for (size_t s = 0; s < shape.surfaceNodes.size(); ++s) {
        // surfaceNodes maps a surface index to a body node: if entry 2 holds 7, values 21 to 23 go
        // to 6 to 8.
        for (size_t k = 0; k < 3; ++k) _surfacePositions[3 * s + k] = _positionsLocal[3 * size_t(shape.surfaceNodes[s]) + k];
      }
      if (type == QueryType::SURFACE_NODE_POSITIONS) break;
      // Area-weighted triangle normals (the cross product is twice the area times the normal).
      std::fill(_surfaceNormals.begin(), _surfaceNormals.end(), 0.0);
      // These triangles index surface nodes, not body nodes, which is why the corners are read
      // from _surfacePositions.
      const std::vector<int>& tri = shape.surfaceConnectivity;
      auto at = [&](int s) { return NodeAt(_surfacePositions, size_t(s)); };
      for (size_t t = 0; t + 2 < tri.size(); t += 3) {
        // The corner order decides the side the normal points to: (0,0,0), (1,0,0), (0,1,0) give
        // (0,0,1), whose length is twice the area of 0.5.
        const Real3 n = Cross(at(tri[t + 1]) - at(tri[t]), at(tri[t + 2]) - at(tri[t]));
        for (size_t c = 0; c < 3; ++c) {
          for (size_t k = 0; k < 3; ++k) _surfaceNormals[3 * size_t(tri[t + c]) + k] += n[k];
        }
      }
      for (size_t s = 0; s < _surfaceNormals.size() / 3; ++s) {
        const double length = Length(NodeAt(_surfaceNormals, s));
        // A node whose sum is zero, such as one in no triangle, keeps a zero normal instead of
        // being divided by zero.
        for (size_t k = 0; k < 3 && length > 0.0; ++k) _surfaceNormals[3 * s + k] /= length;
      }
      break;
    }
    default:
      break;
  }
  _queries.MarkComputed(type);
}

void EngineSoftActor::UpdateQueries() {
  Error error;
  const physics::SoftBody* body = Body(error);
  if (body == nullptr) return;
  // Runs on each update, whether or not a query is registered, and before the queries are
  // computed.
  Recenter(*body);
  for (size_t t = 0; t < QueryRegistry::kNumTypes; ++t) {
    if (_queries.IsRegistered(QueryType(t))) ComputeQuery(QueryType(t), *body);
  }
}

Span<const ContactPoint> EngineSoftActor::GetContactPointsWorld(Error& error) const {
  if (Body(error) != nullptr) KELVO_SET_ERROR(error, kNoContactQueries);
  return {};
}
Span<const NodeContactForce> EngineSoftActor::GetNodeContactForcesWorld(Error& error) const {
  if (Body(error) != nullptr) KELVO_SET_ERROR(error, kNoContactQueries);
  return {};
}
Real3 EngineSoftActor::GetContactForceWorld(Error& error) const {
  if (Body(error) != nullptr) KELVO_SET_ERROR(error, kNoContactQueries);
  return {};
}
Real3 EngineSoftActor::GetContactTorqueWorld(Error& error) const {
  if (Body(error) != nullptr) KELVO_SET_ERROR(error, kNoContactQueries);
  return {};
}
Real3 EngineSoftActor::GetContactForceFromActorWorld(const Actor*, Error& error) const {
  if (Body(error) != nullptr) KELVO_SET_ERROR(error, kNoContactQueries);
  return {};
}

// Rewrites both local arrays in place. Only differences of world positions are rotated, so the
// frame's translation drops out. With the frame turned 90 degrees about z, a node moved by (0,1,0)
// in the world has the local displacement (1,0,0), and a rest position of (2,0,0) becomes (3,0,0).
void EngineSoftActor::UpdateLocalPositions(const physics::SoftBody& body) {
  for (size_t n = 0; n < _positionsLocal.size() / 3; ++n) {
    // The displacement from the world rest position turned into the local axes: exactly zero at rest.
    const Real3 d = Rotate(Conjugate(_setup.worldFromLocal.rotation),
                           NodeAt(body.positions, n) - NodeAt(_frameRestWorld, n));
    for (int k = 0; k < 3; ++k) {
      _displacements[3 * n + k] = d[k];
      _positionsLocal[3 * n + k] = _setup.restLocal[3 * n + k] + d[k];
    }
  }
}

// The span refers to the member array, whose values are brought up to date here and rewritten by
// later calls and by surface queries.
PySpan<const double> EngineSoftActor::GetDisplacements(Error& error) {
  const physics::SoftBody* body = Body(error);
  if (body == nullptr) return {};
  UpdateLocalPositions(*body);
  return PySpan<const double>(Span<const double>(_displacements.data(), _displacements.size()));
}

PySpan<const double> EngineSoftActor::GetNodePositionsLocal(Error& error) {
  const physics::SoftBody* body = Body(error);
  if (body == nullptr) return {};
  UpdateLocalPositions(*body);
  return PySpan<const double>(Span<const double>(_positionsLocal.data(), _positionsLocal.size()));
}

void EngineSoftActor::AddBoundaryConditionNodesWorld(PySpan<const int> nodeIndices, PySpan<const double> nodePositionsWorld,
                                                     Error& error) {
  AddNodeConditions(nodeIndices, nodePositionsWorld, false, error);
}

}  // namespace kelvo::engine
