// EngineSoftActor: a soft actor, one soft body of its scene's world.
#include <cmath>

#include "actors/soft_body.h"
#include "scene_impl.h"

namespace kelvo::engine {

namespace {

constexpr const char* kActorDestroyed = "The actor has been destroyed.";
constexpr const char* kRigidOnly = "The operation is only supported for rigid actors.";

Real3 NodeAt(const std::vector<double>& values, size_t n) {
  return Real3{{values[3 * n], values[3 * n + 1], values[3 * n + 2]}};
}

}  // namespace

EngineSoftActor::EngineSoftActor(EngineScene& scene, Setup setup)
    : _scene(scene),
      _setup(std::move(setup)),
      _positionsLocal(_setup.restLocal),
      _displacements(_setup.restLocal.size(), 0.0) {}

Scene* EngineSoftActor::GetScene() const { return &_scene; }

bool EngineSoftActor::IsDestroyed() const { return _destroyed.load() || _scene.IsDestroyed(); }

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
  if (!(params.coulombFrictionCoefficient >= 0.0) || !std::isfinite(params.coulombFrictionCoefficient)) {
    KELVO_SET_ERROR(error, "The Coulomb friction coefficient must be non-negative and finite.");
    return;
  }
  body->contact = params;
}

TransformRT EngineSoftActor::GetRootTransform() const { return IsDestroyed() ? TransformRT{} : _setup.worldFromLocal; }

// Rigid-body operations.
void EngineSoftActor::SetRootTransform(const TransformRT&, Error& error) {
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
    momentum = momentum + NodeAt(body->velocities, n) * body->nodeMass[n];
    mass += body->nodeMass[n];
  }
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
constexpr const char* kNoQueries = "The query type is not supported by this actor (see Actor.is_query_supported).";
}  // namespace

QueryHandle EngineSoftActor::RegisterQuery(QueryType, Error& error) {
  if (Body(error) != nullptr) KELVO_SET_ERROR(error, kNoQueries);
  return {};
}
QueryHandle EngineSoftActor::RegisterQueryAndCompute(QueryType type, Error& error) { return RegisterQuery(type, error); }
Span<const ContactPoint> EngineSoftActor::GetContactPointsWorld(Error& error) const {
  if (Body(error) != nullptr) KELVO_SET_ERROR(error, kNoQueries);
  return {};
}
Span<const NodeContactForce> EngineSoftActor::GetNodeContactForcesWorld(Error& error) const {
  if (Body(error) != nullptr) KELVO_SET_ERROR(error, kNoQueries);
  return {};
}
Real3 EngineSoftActor::GetContactForceWorld(Error& error) const {
  if (Body(error) != nullptr) KELVO_SET_ERROR(error, kNoQueries);
  return {};
}
Real3 EngineSoftActor::GetContactTorqueWorld(Error& error) const {
  if (Body(error) != nullptr) KELVO_SET_ERROR(error, kNoQueries);
  return {};
}
Real3 EngineSoftActor::GetContactForceFromActorWorld(const Actor*, Error& error) const {
  if (Body(error) != nullptr) KELVO_SET_ERROR(error, kNoQueries);
  return {};
}

void EngineSoftActor::UpdateLocalPositions(const physics::SoftBody& body) {
  for (size_t n = 0; n < _positionsLocal.size() / 3; ++n) {
    // The displacement from the world rest position turned into the local axes: exactly zero at rest.
    const Real3 d = Rotate(Conjugate(_setup.worldFromLocal.rotation),
                           NodeAt(body.positions, n) - NodeAt(body.restPositions, n));
    for (int k = 0; k < 3; ++k) {
      _displacements[3 * n + k] = d[k];
      _positionsLocal[3 * n + k] = _setup.restLocal[3 * n + k] + d[k];
    }
  }
}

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
  physics::SoftBody* body = Body(error);
  if (body == nullptr) return;
  if (nodePositionsWorld.size != 3 * nodeIndices.size) {
    KELVO_SET_ERROR(error, "The node positions must hold 3 values per node index.");
    return;
  }
  for (size_t i = 0; i < nodeIndices.size; ++i) {
    if (nodeIndices[i] < 0 || nodeIndices[i] >= body->NumNodes()) {
      KELVO_SET_ERROR(error, "A node index is out of range.");
      return;
    }
  }
  for (size_t i = 0; i < nodePositionsWorld.size; ++i) {
    if (!std::isfinite(nodePositionsWorld[i])) {
      KELVO_SET_ERROR(error, "The node positions must be finite.");
      return;
    }
  }
  // Checked first, written after: a failed call changes nothing.
  for (size_t i = 0; i < nodeIndices.size; ++i) {
    const size_t n = size_t(nodeIndices[i]);
    body->fixed[n] = 1;
    for (int k = 0; k < 3; ++k) {
      body->positions[3 * n + k] = nodePositionsWorld[3 * i + k];
      body->velocities[3 * n + k] = 0.0;
    }
  }
}

}  // namespace kelvo::engine
