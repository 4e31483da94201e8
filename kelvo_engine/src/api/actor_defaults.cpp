// The Actor operations an actor kind does not support: each refuses with the actor's own message.
#include "kelvo/actor.h"

namespace kelvo {

// Being const, this serves the const getters and the non-const operations alike. It only fills in
// the caller's error and returns, so each method that has a result must still produce one itself.
void Actor::RefuseOperation(Error& error) const {
  KELVO_SET_ERROR(error, "The operation is not supported by this actor type.");
}

void Actor::SetRecenteringParams(const RecenteringParams&, Error& error) { RefuseOperation(error); }
void Actor::SetDisplacements(PySpan<const double>, Error& error) { RefuseOperation(error); }
// The parameters returned with the error are value-initialized and describe no material, so the
// error has to be looked at before they are used.
SoftMaterialParams Actor::GetSoftMaterialParams(Error& error) const {
  RefuseOperation(error);
  return {};
}
void Actor::SetSoftMaterialParams(const SoftMaterialParams&, Error& error) { RefuseOperation(error); }
// The span returned with the error refers to no node data; the three mesh getters after it refuse
// in the same way.
PySpan<const double> Actor::GetSurfaceMeshNodePositionsLocal(Error& error) {
  RefuseOperation(error);
  return {};
}
PySpan<const double> Actor::GetSurfaceMeshNodeNormalsLocal(Error& error) {
  RefuseOperation(error);
  return {};
}
PySpan<const double> Actor::GetVisualMeshNodePositionsLocal(Error& error) {
  RefuseOperation(error);
  return {};
}
PySpan<const double> Actor::GetVisualMeshNodeNormalsLocal(Error& error) {
  RefuseOperation(error);
  return {};
}
ShapeHandle Actor::GetReferenceShape(Error& error) const {
  RefuseOperation(error);
  return {};
}
// The output span is left unwritten, so the caller's buffer still holds whatever it held before
// the call.
void Actor::GetPointsDistanceToSurface(PySpan<const Real3>, PySpan<double>, Error& error) { RefuseOperation(error); }
void Actor::GetDofValues(PySpan<const int>, PySpan<double>, Error& error) { RefuseOperation(error); }
// The callback is not called even once, so an absence of visited nodes says nothing about the
// volume unless the error is clear.
void Actor::QueryNodesInVolumeLocal(const Sphere&, bool, const NodeCallback&, Error& error) { RefuseOperation(error); }
void Actor::QueryNodesInVolumeLocal(const Obb&, bool, const NodeCallback&, Error& error) { RefuseOperation(error); }
void Actor::QueryNodesInVolumeLocal(const Aabb&, bool, const NodeCallback&, Error& error) { RefuseOperation(error); }
// The box returned with the error is a placeholder, not the bounds of an empty actor.
Aabb Actor::GetAabbLocal(Error& error) const {
  RefuseOperation(error);
  return {};
}
Aabb Actor::GetAabbWorld(Error& error) const {
  RefuseOperation(error);
  return {};
}
void Actor::SetZeroDisplacementsAndVelocities(Error& error) { RefuseOperation(error); }
PySpan<const double> Actor::GetElementsDeformationGradient(Error& error) {
  RefuseOperation(error);
  return {};
}
void Actor::SetNodePositionsLocal(PySpan<const double>, Error& error) { RefuseOperation(error); }
void Actor::SetNodeVelocitiesLocal(PySpan<const double>, Error& error) { RefuseOperation(error); }
// Indices and values are not looked at, so spans of unequal length get this same message.
void Actor::AddBoundaryConditionDofsWorld(PySpan<const int>, PySpan<const double>, Error& error) {
  RefuseOperation(error);
}
void Actor::AddBoundaryConditionDofsWorldPermanent(PySpan<const int>, PySpan<const double>, Error& error) {
  RefuseOperation(error);
}
void Actor::AddBoundaryConditionNodesWorldPermanent(PySpan<const int>, PySpan<const double>, Error& error) {
  RefuseOperation(error);
}
void Actor::AddBoundaryConditionConstrainedNodesAtRest(Error& error) { RefuseOperation(error); }
void Actor::AddBoundaryConditionConstrainedNodesAtRestPermanent(Error& error) { RefuseOperation(error); }
void Actor::SetExternalForcesOnDofs(PySpan<const int>, PySpan<const double>, Error& error) { RefuseOperation(error); }
// As with the other output spans, nothing is written, not even zeros.
void Actor::GetExternalForces(PySpan<double>, Error& error) { RefuseOperation(error); }

}  // namespace kelvo
