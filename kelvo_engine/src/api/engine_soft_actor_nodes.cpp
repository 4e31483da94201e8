// EngineSoftActor: recentering, node state written from outside, materials, meshes, volume queries,
// bounding boxes, DoFs and boundary conditions. Arrays in the local frame cross the interface;
// the body holds world values.
#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include "api/engine_node_actor.h"
#include "api/scene_impl.h"
#include "api/shape_builder.h"
#include "world/body.h"

namespace kelvo::engine {

namespace {

using node_actor::NodeAt;
// Converts between the node data a soft actor exchanges in its local frame and the world-space
// state its body keeps, and passes materials and boundary conditions on to that body. The frame in
// _live->setup.worldFromLocal ties the two sides: Recenter refits it to the nodes, SetFrame stores
// it and rebuilds frameRestWorld, and displacements are then measured from that array. Volume
// queries and DoF reads call UpdateLocalPositions before they use the local arrays, while the
// query getters hand out buffers of _live once these are ready. LocalToWorld, SetFrame and
// Recenter read _live unchecked, so their callers must know that the actor is alive.
Real3 NodeAt(const double* values, size_t n) { return Real3{{values[3 * n], values[3 * n + 1], values[3 * n + 2]}}; }

}  // namespace

// The spans borrow the shape's arrays without copying, so the result must not outlive the shape.
// No value at all means the shape has no per-element data; an array left empty becomes a span of
// size 0, which ElementRecord reads as "keep the uniform value".
std::optional<PerElementSoftMaterialDataView> PerElementMaterialView(const ShapeData& shape) {
  if (!shape.model.material) return std::nullopt;
  const PerElementSoftMaterialData& m = *shape.model.material;
  auto view = [](const DynamicArray<double>& a) { return PySpan<const double>(Span<const double>(a.data(), a.size())); };
  return PerElementSoftMaterialDataView{m.type,
                                        m.psdStrategy,
                                        view(m.youngsModulus),
                                        view(m.poissonRatio),
                                        view(m.anisoAlpha),
                                        view(m.anisoLength),
                                        view(m.anisoTheta),
                                        view(m.anisoPhi),
                                        view(m.arapStiffness),
                                        view(m.shapeTargetTensor)};
}

// The message is set only when there is a body, so that a null result from Body is not reported as
// an unsupported operation.
void EngineSoftActor::RefuseOperation(Error& error) const {
  if (Body(error) != nullptr) KELVO_SET_ERROR(error, "The operation is not supported for soft actors.");
}

Real3 EngineSoftActor::LocalToWorld(const Real3& local) const { return TransformPoint(_live->setup.worldFromLocal, local); }

// ---- Recentering ------------------------------------------------------------------------------

RecenteringParams EngineSoftActor::GetRecenteringParams() const {
  // A destroyed actor answers with recentering off, without reading _live.
  return IsDestroyed() ? RecenteringParams{false} : _live->recentering;
}

void EngineSoftActor::SetRecenteringParams(const RecenteringParams& params, Error& error) {
  if (Body(error) == nullptr) return;
  // Written as !(x >= 0) so that NaN fails too, since every comparison with NaN is false; isfinite
  // then rules out infinity. Zero is accepted.
  if (!(params.rotationEpsilonDeg >= 0.0) || !std::isfinite(params.rotationEpsilonDeg) ||
      !(params.translationEpsilon >= 0.0) || !std::isfinite(params.translationEpsilon)) {
    KELVO_SET_ERROR(error, "The recentering epsilons must be non-negative and finite.");
    return;
  }
  _live->recentering = params;
}

// The frame that carries the rest shape onto the body's best rigid fit: the mass-weighted centre
// moves with the nodes' centre of mass, and the rotation is the polar rotation of
// sum m (x - c)(X - C)^T over the nodes (x current, X rest, both world).
void EngineSoftActor::Recenter(const physics::SoftNodeBody& body) {
  // With recentering off the frame stays where it was last set, however far the nodes travel.
  if (!_live->recentering.useRecentering) return;
  double mass = 0.0;
  Real3 c{{0.0, 0.0, 0.0}}, C{{0.0, 0.0, 0.0}};
  const std::vector<double>& masses = body.NodeMasses();
  const std::vector<double>& positions = body.NodePositions();
  const std::vector<double>& rest = body.RestNodePositions();
  const size_t numNodes = masses.size();
  for (size_t n = 0; n < numNodes; ++n) {
    // A node without positive mass counts with weight 1, so that a body whose masses are all zero
    // still has a centre: masses 2 and 0 weigh in as 2 and 1. The second loop must use the same
    // rule, or the matrix would be taken about the wrong centres.
    const double m = masses[n] > 0.0 ? masses[n] : 1.0;
    mass += m;
    c = c + NodeAt(positions, n) * m;
    C = C + NodeAt(rest, n) * m;
  }
  // Every weight is positive, so this stops a body with no nodes before the division.
  if (!(mass > 0.0)) return;
  c = c * (1.0 / mass);
  C = C * (1.0 / mass);
  Eigen::Matrix3d A = Eigen::Matrix3d::Zero();
  for (size_t n = 0; n < numNodes; ++n) {
    const double m = masses[n] > 0.0 ? masses[n] : 1.0;
    // Taking both offsets from their own centres removes the translation, which leaves only
    // rotation and deformation in A.
    const Real3 x = NodeAt(positions, n) - c, X = NodeAt(rest, n) - C;
    A += m * Eigen::Vector3d(x[0], x[1], x[2]) * Eigen::Vector3d(X[0], X[1], X[2]).transpose();
  }
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(A, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d U = svd.matrixU();
  // U V^T may be a reflection, for which no quaternion exists. Eigen sorts the singular values in
  // decreasing order, so flipping column 2 turns it into a proper rotation along the direction
  // that matters least to the fit; for a flat body that singular value is zero and the flip costs
  // nothing.
  if ((U * svd.matrixV().transpose()).determinant() < 0.0) U.col(2) *= -1.0;
  const Eigen::Quaterniond q(U * svd.matrixV().transpose());
  // Eigen's four-number constructor takes w first, whereas Quaternion is filled here as x, y, z,
  // w, hence the copy by name.
  const Quaternion fit{q.x(), q.y(), q.z(), q.w()};
  // One NaN or infinite coordinate of c makes the sum non-finite, even when opposite infinities
  // meet, as they give NaN. The frame then stays as it is, so a diverged state does not spread
  // into it.
  if (!std::isfinite(c[0] + c[1] + c[2]) || !std::isfinite(q.w())) return;
  TransformRT frame;
  // The fit acts in world space, so it multiplies from the left, after the rest frame's own
  // rotation. Starting from restFrame each time, rather than from the current frame, keeps
  // rounding errors from building up over many recenterings.
  frame.rotation = Normalize(fit * _live->restFrame.rotation);
  // The rest frame's origin is taken relative to the rest centre, turned by the fit and set down
  // at the current centre. For a body shifted by (1, 0, 0) without turning, c = C + (1, 0, 0) and
  // the origin moves by the same (1, 0, 0).
  frame.translation = Rotate(fit, _live->restFrame.translation - C) + c;
  const TransformRT& now = _live->setup.worldFromLocal;
  const double moved = Length(frame.translation - now.translation);
  // The relative rotation from the current frame to the new one, as an angle turned from radians
  // into degrees to match rotationEpsilonDeg.
  const double turned = Length(ToRotationVector(Conjugate(now.rotation) * frame.rotation)) * 180.0 / M_PI;
  // Either change alone is enough, and it must exceed its epsilon: with a translationEpsilon of
  // 0.1, a move of 0.1 keeps the frame and 0.11 replaces it. Both are measured from the frame in
  // use, so slow drift adds up until it crosses the limit.
  if (!(moved > _live->recentering.translationEpsilon) && !(turned > _live->recentering.rotationEpsilonDeg)) return;
  SetFrame(frame);
}

// The rest positions carried by a frame are computed as at creation (TransformPoint of the shape's
// coordinates), so that the creation frame gives back the body's own rest positions bit for bit.
void EngineSoftActor::SetFrame(const TransformRT& worldFromLocal) {
  // The frame must be stored before the loop, because LocalToWorld reads it from _live. The body's
  // world positions are not touched; only what counts as local position and displacement changes.
  _live->setup.worldFromLocal = worldFromLocal;
  for (size_t n = 0; n < _live->frameRestWorld.size() / 3; ++n) {
    const Real3 w = LocalToWorld(NodeAt(_live->setup.restLocal, n));
    for (size_t k = 0; k < 3; ++k) _live->frameRestWorld[3 * n + k] = w[k];
  }
}

// ---- Node state -------------------------------------------------------------------------------

void EngineSoftActor::SetNodeArrayLocal(PySpan<const double> values, NodeArray kind, Error& error) {
  physics::SoftNodeBody* body = Body(error);
  if (body == nullptr) return;
  // The loop below indexes the input by node with no further check, so the length must match
  // exactly.
  if (values.size != body->NodePositions().size()) {
    KELVO_SET_ERROR(error, "The array must hold 3 values per node.");
    return;
  }
  // The values are checked before the first write, so a refused array leaves the body's state
  // unchanged.
  if (!ValidStateValues(values, error)) return;
  // Held nodes keep their targets and stay at rest.
  const Quaternion& rotation = _live->setup.worldFromLocal.rotation;
  const std::vector<uint8_t>& held = body->HeldNodes();
  // Positions and displacements both end up in the body's world positions; they differ only in how
  // the world value is computed.
  std::vector<double>& target = kind == NodeArray::kVelocities ? body->NodeVelocities() : body->NodePositions();
  for (size_t n = 0; n < held.size(); ++n) {
    if (held[n]) continue;
    const Real3 v = NodeAt(values.data, n);
    Real3 w;
    switch (kind) {
      // A position takes the whole transform, while displacements and velocities are directions
      // and take only its rotation. With a frame turned 90 degrees about z and a node resting at
      // world (1, 0, 0), a displacement of (0.5, 0, 0) puts the node at (1, 0.5, 0).
      case NodeArray::kPositions: w = LocalToWorld(v); break;
      case NodeArray::kDisplacements: w = NodeAt(_live->frameRestWorld, n) + Rotate(rotation, v); break;
      case NodeArray::kVelocities: w = Rotate(rotation, v); break;
    }
    for (size_t k = 0; k < 3; ++k) target[3 * n + k] = w[k];
  }
  if (kind == NodeArray::kDisplacements) {
    // The caller's exact numbers are kept along with the positions they produced and the frame
    // they were given in, since recomputing displacements from world positions would bring in
    // rounding. The three belong together and mean something only as a set.
    _live->givenDisplacements.assign(values.data, values.data + values.size);
    _live->givenPositions = body->NodePositions();
    _live->givenFrame = _live->setup.worldFromLocal;
    for (size_t n = 0; n < held.size(); ++n) {
      if (!held[n]) continue;
      // The value given for a held node was not applied. NaN equals nothing, so no equality test
      // between this entry and the node's position can succeed.
      for (size_t k = 0; k < 3; ++k) _live->givenPositions[3 * n + k] = std::numeric_limits<double>::quiet_NaN();
    }
  }
}

void EngineSoftActor::SetNodePositionsLocal(PySpan<const double> positionsLocal, Error& error) {
  SetNodeArrayLocal(positionsLocal, NodeArray::kPositions, error);
}

void EngineSoftActor::SetNodeVelocitiesLocal(PySpan<const double> velocitiesLocal, Error& error) {
  SetNodeArrayLocal(velocitiesLocal, NodeArray::kVelocities, error);
}

void EngineSoftActor::SetDisplacements(PySpan<const double> displacements, Error& error) {
  SetNodeArrayLocal(displacements, NodeArray::kDisplacements, error);
}

// Zero displacement is relative to the current frame: after a recentering the nodes return to the
// rest shape as carried by that frame, not to where the body was created. Held nodes keep both
// position and velocity.
void EngineSoftActor::SetZeroDisplacementsAndVelocities(Error& error) {
  physics::SoftNodeBody* body = Body(error);
  if (body == nullptr) return;
  const std::vector<uint8_t>& held = body->HeldNodes();
  std::vector<double>& positions = body->NodePositions();
  std::vector<double>& velocities = body->NodeVelocities();
  for (size_t n = 0; n < held.size(); ++n) {
    if (held[n]) continue;
    for (size_t k = 0; k < 3; ++k) {
      positions[3 * n + k] = _live->frameRestWorld[3 * n + k];
      velocities[3 * n + k] = 0.0;
    }
  }
}

// Shared by the getters below; `type` and `array` must name the same query, as nothing here checks
// that they match. The span points into _live without a copy, so it must not be used after the
// buffer is resized or the actor is gone.
PySpan<const double> EngineSoftActor::QueryArray(QueryType type, ViewVector<double> Live::*array,
                                                 const char* missing, Error& error) const {
  if (Body(error) == nullptr) return {};
  // Readiness is tested rather than size, so a query that is ready but has no values returns an
  // empty span without an error.
  if (!_live->queries.IsReady(type)) {
    KELVO_SET_ERROR(error, missing);
    return {};
  }
  const ViewVector<double>& values = (*_live).*array;
  return PySpan<const double>(Span<const double>(values.data(), values.size()));
}

PySpan<const double> EngineSoftActor::GetElementsDeformationGradient(Error& error) {
  return QueryArray(QueryType::ELEMENTS_DEFORMATION_GRADIENT, &Live::deformationGradients,
                    "No deformation gradients: register QueryType.ELEMENTS_DEFORMATION_GRADIENT on the actor and "
                    "step the scene first.",
                    error);
}

PySpan<const double> EngineSoftActor::GetSurfaceMeshNodePositionsLocal(Error& error) {
  return QueryArray(QueryType::SURFACE_NODE_POSITIONS, &Live::surfacePositions,
                    "No surface node positions: register QueryType.SURFACE_NODE_POSITIONS on the actor and step "
                    "the scene first.",
                    error);
}

PySpan<const double> EngineSoftActor::GetSurfaceMeshNodeNormalsLocal(Error& error) {
  return QueryArray(QueryType::SURFACE_NODE_NORMALS, &Live::surfaceNormals,
                    "No surface node normals: register QueryType.SURFACE_NODE_NORMALS on the actor and step the "
                    "scene first.",
                    error);
}

PySpan<const double> EngineSoftActor::GetVisualMeshNodePositionsLocal(Error& error) {
  return QueryArray(QueryType::VISUAL_NODE_POSITIONS, &Live::visualPositions,
                    "No visual node positions: register QueryType.VISUAL_NODE_POSITIONS on the actor (it needs a "
                    "visual mesh) and step the scene first.",
                    error);
}

PySpan<const double> EngineSoftActor::GetVisualMeshNodeNormalsLocal(Error& error) {
  return QueryArray(QueryType::VISUAL_NODE_NORMALS, &Live::visualNormals,
                    "No visual node normals: register QueryType.VISUAL_NODE_NORMALS on the actor (it needs a visual "
                    "mesh) and step the scene first.",
                    error);
}

// ---- Material and meshes ----------------------------------------------------------------------

SoftMaterialParams EngineSoftActor::GetSoftMaterialParams(Error& error) const {
  const physics::SoftNodeBody* body = Body(error);
  // Without a body the caller gets default parameters, so the error has to be looked at before the
  // values are used.
  return body != nullptr ? body->Material() : SoftMaterialParams{};
}

void EngineSoftActor::SetSoftMaterialParams(const SoftMaterialParams& params, Error& error) {
  physics::SoftNodeBody* body = Body(error);
  if (body == nullptr) return;
  // The per-element view goes along with each change of the uniform material, so that the body
  // receives both together. The view is a local variable and the pointer to it holds only for the
  // duration of the call.
  std::optional<PerElementSoftMaterialDataView> perElement = PerElementMaterialView(*_live->setup.shape);
  body->SetMaterial(params, perElement ? &*perElement : nullptr, error);
}

namespace {

// `record` with element i's values of the shape's per-element data `data` (when the data are of
// the record's material type). The data were checked when the body took them: each array holds
// one value per element (six for the shape target tensor) or none.
SoftMaterialParams ElementRecord(SoftMaterialParams record, const PerElementSoftMaterialDataView& data, size_t i) {
  // Per-element data written for another material type have no meaning in this record, so the
  // uniform values come back unchanged.
  if (data.type != record.type) return record;
  // An empty array leaves `out` alone. Arrays with several values per element are stored element
  // by element: for element 2 with stride 6, component 3 is read at 6 * 2 + 3 = 15.
  auto pick = [i](const PySpan<const double>& values, double& out, size_t stride = 1, size_t k = 0) {
    if (values.size != 0) out = values.data[stride * i + k];
  };
  // MATERIAL_DEFAULT in the per-element data counts as "not given" and keeps the strategy of the
  // uniform record.
  auto strategy = [&](auto& r) {
    if (data.psdStrategy != MaterialPsdStrategy::MATERIAL_DEFAULT) r.psdStrategy = data.psdStrategy;
  };
  auto lame = [&](auto& r) {
    pick(data.youngsModulus, r.youngsModulus);
    pick(data.poissonRatio, r.poissonRatio);
    // The requires test is made at compile time, so records without a psdStrategy member can share
    // this lambda and simply skip the strategy.
    if constexpr (requires { r.psdStrategy; }) strategy(r);
  };
  switch (record.type) {
    case SoftMaterialType::NEO_HOOKEAN:
      lame(record.neoHookean);
      break;
    case SoftMaterialType::ST_VENANT_KIRCHHOFF:
      lame(record.stVenantKirchhoff);
      break;
    case SoftMaterialType::LINEAR_ELASTIC:
      lame(record.linearElastic);
      break;
    case SoftMaterialType::ACTIVE_NEO_HOOKEAN: {
      lame(record.activeNeoHookean.passiveIsotropic);
      ActiveAnisoArapMaterialParams& active = record.activeNeoHookean.activeAnisotropic;
      pick(data.anisoAlpha, active.alpha);
      pick(data.anisoLength, active.length);
      // One of the two angles is enough to enter here; the other is then taken from the uniform
      // direction. With neither given, anisoDir is left exactly as it is, without a round trip
      // through angles.
      if (data.anisoTheta.size != 0 || data.anisoPhi.size != 0) {
        // The angles of the uniform direction, normalised as the material takes it.
        const Eigen::Vector3d dir = Eigen::Vector3d(active.anisoDir[0], active.anisoDir[1], active.anisoDir[2]).normalized();
        // Theta runs in the x-z plane from x towards z, and phi is the elevation towards y. A
        // uniform direction of (0, 0, 2) becomes (0, 0, 1), so theta is pi/2 and phi is 0; if only
        // anisoPhi is given, theta stays pi/2.
        double theta = std::atan2(dir.z(), dir.x());
        // Rounding in the normalisation can leave y slightly beyond 1, for which asin returns NaN;
        // the clamp prevents that.
        double phi = std::asin(std::clamp(dir.y(), -1.0, 1.0));
        pick(data.anisoTheta, theta);
        pick(data.anisoPhi, phi);
        active.anisoDir = ActiveAnisoArapMaterialParams::ComputeFiberDirection(theta, phi);
      }
      break;
    }
    case SoftMaterialType::ACTIVE_SHAPE_TARGETING_ARAP: {
      ActiveShapeTargetingArapMaterialParams& p = record.activeShapeTargetingArap;
      pick(data.arapStiffness, p.stiffness);
      // The tensor has six numbers per element, so component 2 of element 1 comes from index 6 * 1
      // + 2 = 8.
      for (size_t k = 0; k < 6; ++k) pick(data.shapeTargetTensor, p.shapeTargetTensor[k], 6, k);
      strategy(p);
      break;
    }
    case SoftMaterialType::ARAP:
      pick(data.arapStiffness, record.arap.stiffness);
      strategy(record.arap);
      break;
    // Types without a case take no per-element values and keep the uniform record.
    default:
      break;
  }
  return record;
}

bool CheckElementIndex(const physics::SoftNodeBody& body, int32_t element, Error& error) {
  // The sign is tested first, so callers may cast an accepted index to size_t.
  if (element >= 0 && element < body.NumElements()) return true;
  KELVO_SET_ERROR(error, "The element index is out of range: it must lie in [0, number of elements).");
  return false;
}

}  // namespace

SoftMaterialParams EngineSoftActor::GetElementMaterialParams(int32_t element, Error& error) const {
  const physics::SoftNodeBody* body = Body(error);
  if (body == nullptr || !CheckElementIndex(*body, element, error)) return SoftMaterialParams{};
  // The lookup goes from specific to general: a record of the element's own wins, then the uniform
  // record overlaid with the shape's per-element data, then the uniform record alone.
  if (const SoftMaterialParams* own = body->ElementMaterial(element)) return *own;
  std::optional<PerElementSoftMaterialDataView> perElement = PerElementMaterialView(*_live->setup.shape);
  return perElement ? ElementRecord(body->Material(), *perElement, static_cast<size_t>(element)) : body->Material();
}

void EngineSoftActor::SetElementMaterialParams(const SoftMaterialParams& params, int32_t element, Error& error) {
  physics::SoftNodeBody* body = Body(error);
  // The index is checked before the body is asked to change anything, so a bad one has no effect
  // on the material.
  if (body == nullptr || !CheckElementIndex(*body, element, error)) return;
  body->SetElementMaterial(params, element, error);
}

MeshDataView EngineSoftActor::GetMesh() const { return IsDestroyed() ? MeshDataView{} : MainMeshView(*_live->setup.shape); }
MeshDataView EngineSoftActor::GetSurfaceMesh() const {
  return IsDestroyed() ? MeshDataView{} : SurfaceMeshView(*_live->setup.shape);
}
MeshDataView EngineSoftActor::GetVisualMesh() const {
  return IsDestroyed() ? MeshDataView{} : VisualMeshView(*_live->setup.shape);
}

// ---- Volume queries and bounding boxes --------------------------------------------------------

// (positions copied: the callback may step or change the actor)
#define KELVO_SOFT_NODES_IN_VOLUME(VolumeType)                                                              \
  void EngineSoftActor::QueryNodesInVolumeLocal(const VolumeType& volume, bool boundaryOnly,                 \
                                                const NodeCallback& callback, Error& error) {                \
    const physics::SoftNodeBody* body = Body(error);                                                            \
    if (body == nullptr) return;                                                                            \
    UpdateLocalPositions(*body);                                                                            \
    const std::vector<double> positions(_live->positionsLocal.begin(), _live->positionsLocal.end());         \
    node_actor::ForNodesInVolume(positions, body->SurfaceNodes(), boundaryOnly, false, callback, volume, error); \
  }
// Each expansion defines one overload, with the volume given in the actor's local frame. The
// cached local positions are refreshed before they are copied, since the nodes or the frame may
// have changed since the last update.
KELVO_SOFT_NODES_IN_VOLUME(Sphere)
KELVO_SOFT_NODES_IN_VOLUME(Obb)
KELVO_SOFT_NODES_IN_VOLUME(Aabb)
#undef KELVO_SOFT_NODES_IN_VOLUME

namespace {
Aabb BoundsOf(size_t count, const std::function<Real3(size_t)>& at) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The bounds start inverted so that the first point replaces both ends. With a count of zero
  // they stay inverted, and MakeAabb is handed +infinity as the low corner and -infinity as the
  // high one.
  Real3 lo{{kInf, kInf, kInf}}, hi{{-kInf, -kInf, -kInf}};
  for (size_t n = 0; n < count; ++n) {
    const Real3 p = at(n);
    for (size_t k = 0; k < 3; ++k) {
      // The argument order matters: std::min and std::max return their first argument when the
      // comparison is false, so a NaN coordinate is skipped instead of replacing the bound found
      // so far.
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  }
  return MakeAabb(lo, hi);
}
}  // namespace

Aabb EngineSoftActor::GetAabbLocal(Error& error) const {
  const physics::SoftNodeBody* body = Body(error);
  if (body == nullptr) return {};
  const TransformRT& t = _live->setup.worldFromLocal;
  const std::vector<double>& positions = body->NodePositions();
  // Each node is brought into the local frame before the bounds are taken. Transforming the
  // finished world box instead would give a looser box whenever the frame is rotated.
  return BoundsOf(body->HeldNodes().size(), [&](size_t n) { return TransformPointInverse(t, NodeAt(positions, n)); });
}

Aabb EngineSoftActor::GetAabbWorld(Error& error) const {
  const physics::SoftNodeBody* body = Body(error);
  if (body == nullptr) return {};
  const std::vector<double>& positions = body->NodePositions();
  return BoundsOf(body->HeldNodes().size(), [&](size_t n) { return NodeAt(positions, n); });
}

// ---- DoFs -------------------------------------------------------------------------------------

int32_t EngineSoftActor::GetNumDofs() const { return IsDestroyed() ? 0 : int32_t(_live->setup.restLocal.size()); }

// DoF 3 n + k is coordinate k of node n's displacement in the local frame.
void EngineSoftActor::GetDofValues(PySpan<const int> dofIndices, PySpan<double> outDofValues, Error& error) {
  const physics::SoftNodeBody* body = Body(error);
  if (body == nullptr) return;
  const size_t numDofs = _live->displacements.size();
  // An empty index list asks for every DoF in order, so a body of 10 nodes then needs an output of
  // 30 values.
  const size_t wanted = dofIndices.size == 0 ? numDofs : dofIndices.size;
  if (!KELVO_CHECK_COUNT(error, outDofValues.size, wanted,
                         "The output array must hold one value per DoF index (all DoFs when no index is given)")) {
    return;
  }
  // The indices are all checked before the first output is written, so a bad one leaves the output
  // array as it was.
  for (size_t i = 0; i < dofIndices.size; ++i) {
    if (dofIndices[i] < 0 || size_t(dofIndices[i]) >= numDofs) {
      KELVO_SET_ERROR(error, "A DoF index is out of range.");
      return;
    }
  }
  // The displacements follow from the body's world positions and the current frame, so they are
  // brought up to date before being read.
  UpdateLocalPositions(*body);
  // Outputs follow the order of the request: indices {3, 7} give node 1's x displacement and then
  // node 2's y displacement, as 7 = 3 * 2 + 1.
  for (size_t i = 0; i < wanted; ++i) outDofValues[i] = _live->displacements[dofIndices.size == 0 ? i : size_t(dofIndices[i])];
}

// ---- Boundary conditions ----------------------------------------------------------------------

PySpan<const int> EngineSoftActor::GetBoundaryConditionDofIndices() const {
  // This getter has no way to report an error, so the message is dropped and a missing body shows
  // up as an empty span.
  Error error;
  const physics::SoftNodeBody* body = Body(error);
  return body != nullptr ? body->Conditions().DofView() : PySpan<const int>{};
}

PySpan<const double> EngineSoftActor::GetBoundaryConditionDofValuesWorld() const {
  Error error;
  const physics::SoftNodeBody* body = Body(error);
  return body != nullptr ? body->Conditions().ValueView() : PySpan<const double>{};
}

void EngineSoftActor::AddBoundaryConditionDofsWorld(PySpan<const int> dofIndices, PySpan<const double> dofValuesWorld,
                                                    Error& error) {
  // The values are world coordinates and are passed on without a change of frame. The `false`
  // marks the conditions as not permanent; the next method differs only in that flag.
  if (physics::SoftNodeBody* body = Body(error)) body->AddBoundaryConditions(dofIndices, dofValuesWorld, false, error);
}

void EngineSoftActor::AddBoundaryConditionDofsWorldPermanent(PySpan<const int> dofIndices,
                                                             PySpan<const double> dofValuesWorld, Error& error) {
  if (physics::SoftNodeBody* body = Body(error)) body->AddBoundaryConditions(dofIndices, dofValuesWorld, true, error);
}

// Turns conditions on whole nodes into conditions on their three DoFs. The checks come before the
// single call that changes the body, so input refused here adds none of the conditions.
void EngineSoftActor::AddNodeConditions(PySpan<const int> nodeIndices, PySpan<const double> nodePositionsWorld,
                                        bool permanent, Error& error) {
  physics::SoftNodeBody* body = Body(error);
  if (body == nullptr) return;
  if (nodePositionsWorld.size != 3 * nodeIndices.size) {
    KELVO_SET_ERROR(error, "The node positions must hold 3 values per node index.");
    return;
  }
  std::vector<int> dofs(3 * nodeIndices.size);
  for (size_t i = 0; i < nodeIndices.size; ++i) {
    if (nodeIndices[i] < 0 || nodeIndices[i] >= body->NumNodes()) {
      KELVO_SET_ERROR(error, "A node index is out of range.");
      return;
    }
    // With node 4 at i = 1, entries 3 to 5 become DoFs 12, 13 and 14, which line up with values 3
    // to 5 of nodePositionsWorld.
    for (int k = 0; k < 3; ++k) dofs[3 * i + size_t(k)] = 3 * nodeIndices[i] + k;
  }
  // Tested before the size limit so that NaN and infinity get their own message instead of being
  // reported as too large.
  if (!AllFinite(nodePositionsWorld)) {
    KELVO_SET_ERROR(error, "The node positions must be finite.");
    return;
  }
  if (!AllWithin(nodePositionsWorld, kMaxStateValue)) {
    KELVO_SET_ERROR(error, physics::kStateTooLarge);
    return;
  }
  body->AddBoundaryConditions(Span<const int>(dofs.data(), dofs.size()), nodePositionsWorld, permanent, error);
}

void EngineSoftActor::AddBoundaryConditionNodesWorldPermanent(PySpan<const int> nodeIndices,
                                                              PySpan<const double> nodePositionsWorld, Error& error) {
  AddNodeConditions(nodeIndices, nodePositionsWorld, true, error);
}

// The mesh's constrained nodes at their reference positions carried by the current local frame.
void EngineSoftActor::AddConstrainedNodesAtRest(bool permanent, Error& error) {
  physics::SoftNodeBody* body = Body(error);
  if (body == nullptr) return;
  const auto& constrained = _live->setup.shape->model.constrainedNodes;
  // A mesh without constrained nodes is not an error; the call just adds nothing.
  if (!constrained || constrained->size() == 0) return;
  std::vector<int> nodes(constrained->begin(), constrained->end());
  std::vector<double> targets;
  for (int n : nodes) {
    // The index is checked here as well as in AddNodeConditions, because restLocal is read with it
    // just below.
    if (n < 0 || n >= body->NumNodes()) {
      KELVO_SET_ERROR(error, "A constrained node of the mesh is out of range.");
      return;
    }
    // The targets use the frame of this moment and are stored as world positions, so a later
    // recentering does not move them.
    const Real3 w = LocalToWorld(NodeAt(_live->setup.restLocal, size_t(n)));
    targets.insert(targets.end(), w.begin(), w.end());
  }
  // `nodes` and `targets` are local to this method, so the spans over them are valid only until it
  // returns.
  AddNodeConditions(PySpan<const int>(Span<const int>(nodes.data(), nodes.size())),
                    PySpan<const double>(Span<const double>(targets.data(), targets.size())), permanent, error);
}

void EngineSoftActor::AddBoundaryConditionConstrainedNodesAtRest(Error& error) { AddConstrainedNodesAtRest(false, error); }

void EngineSoftActor::AddBoundaryConditionConstrainedNodesAtRestPermanent(Error& error) {
  AddConstrainedNodesAtRest(true, error);
}

void EngineSoftActor::ClearBoundaryConditions() {
  // There is no error to hand back, so without a body the call does nothing and says nothing.
  Error error;
  if (physics::SoftNodeBody* body = Body(error)) body->ClearBoundaryConditions();
}

}  // namespace kelvo::engine
