#include "api/rigid_collider.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "collision/collider_stand_ins.h"
#include "kelvo/context.h"
#include "kelvo_core/geometry/triangular_mesh.h"
#include "kelvo_core/utils/task_scheduler.h"

namespace kelvo::engine {

namespace {

// A grid SDF as the distance of a collider. Its gradient is the interpolant's, which jumps between
// cells: the Hessian is taken over a cell. Beyond a grid baked here (in the shape frame) the grid only
// extrapolates an upper bound, which would let a sample with a radius (a sphere's centre) sink before it
// is found: there the exact distance of the mesh answers.
class GridDistanceField final : public physics::SignedDistanceField {
 public:
  GridDistanceField(std::shared_ptr<const GridSdf> sdf, std::shared_ptr<const physics::Shape> exact, bool baked)
      : _sdf(std::move(sdf)), _exact(std::move(exact)) {
    if (const auto& grid = _sdf->GetGrid()) {
      const Real3& h = grid->GetSpacing();
      // The smallest spacing is used so that the step does not exceed a cell along any axis:
      // spacings of 0.1, 0.05 and 0.2 give 0.05. It stays 0 when the SDF has no grid.
      _step = std::min({h[0], h[1], h[2]});
      if (baked && _exact) {
        const Aabb& b = grid->GetBounds();
        for (int k = 0; k < 3; ++k) {
          _lo[k] = b.min[k];
          _hi[k] = b.max[k];
        }
      }
    }
  }
  double Evaluate(const Real3& point, Real3& gradient) const override {
    const bool inside = point[0] >= _lo[0] && point[0] <= _hi[0] && point[1] >= _lo[1] && point[1] <= _hi[1] &&
                        point[2] >= _lo[2] && point[2] <= _hi[2];
    return inside || !_exact ? _sdf->Evaluate(point, gradient) : _exact->SignedDistance(point, gradient);
  }
  double HessianStep() const override { return _step; }

 private:
  std::shared_ptr<const GridSdf> _sdf;
  std::shared_ptr<const physics::Shape> _exact;  // (null: the grid everywhere)
  Real3 _lo{{1.0, 1.0, 1.0}}, _hi{{-1.0, -1.0, -1.0}};  // the baked grid's box (empty: the grid everywhere)
  double _step = 0.0;
};

// The mesh shape answering with the grid of `params` (one per shape and parameters: baking is costly).
std::shared_ptr<const physics::Shape> GridShape(const ShapeData& shape, const GridSdfParams& params, Error& error) {
  // Held during the baking as well, so a second thread that asks for the same grid waits and then
  // finds it in the cache instead of baking it again. Requests for other parameters of the same
  // shape wait too.
  std::lock_guard<std::mutex> lock(shape.gridMutex);
  for (const auto& [key, built] : shape.gridColliders) {
    // A grid that came with the model does not depend on the parameters, so its first entry serves
    // every request.
    if (key == params || shape.model.sdf) return built;
  }
  // A failure leaves the cache unchanged, so the next request tries again.
  std::shared_ptr<const GridSdf> sdf = ShapeGridSdf(shape, params, error);
  if (!sdf) return nullptr;
  auto field = std::make_shared<GridDistanceField>(std::move(sdf), shape.collider, !shape.model.sdf);
  const Span<const double> flat(shape.coordinates.data(), shape.coordinates.size());
  const Span<const int32_t> elements(shape.connectivity.data(), shape.connectivity.size());
  // The collision mesh is built from the full coordinates and connectivity (tetrahedra for a tet
  // mesh), while a baked grid comes from the surface triangles.
  std::shared_ptr<const physics::Shape> built =
      shape.kind == ShapeKind::eTetrahedralMesh ? physics::Shape::CreateTetMesh(flat, elements, std::move(field), error)
                                                : physics::Shape::CreateTriangleMesh(flat, elements, std::move(field), error);
  if (!built) return nullptr;
  shape.gridColliders.emplace_back(params, built);
  return built;
}

// Returns false so that a case can be written as "condition || Refuse(error)", which sets the
// error only when the condition fails.
bool Refuse(Error& error) {
  KELVO_SET_ERROR(error, "The collider type does not suit the shape (use ColliderType.AUTO).");
  return false;
}

}  // namespace

std::shared_ptr<const GridSdf> ShapeGridSdf(const ShapeData& shape, const GridSdfParams& params, Error& error) {
  std::shared_ptr<const GridSdf> sdf;
  if (shape.model.sdf) {
    const GridSdfData& data = *shape.model.sdf;
    // Only a view over the model's arrays is made here; params is not read on this branch.
    const GridSdfDataView view{data.dims,
                               PySpan<const double>(Span<const double>(data.values.data(), data.values.size())),
                               data.bounds,
                               data.negativeValueBounds,
                               data.scale,
                               data.rotation,
                               data.translation};
    sdf = std::make_shared<const GridSdf>(view, error);
  } else {
    // Regroups the flat arrays into triples: 12 surface coordinates make 4 points, and point 1
    // takes entries 3 to 5.
    std::vector<Real3> points(shape.surfaceCoordinates.size() / 3);
    for (size_t n = 0; n < points.size(); ++n) {
      points[n] = Real3{{shape.surfaceCoordinates[3 * n], shape.surfaceCoordinates[3 * n + 1],
                         shape.surfaceCoordinates[3 * n + 2]}};
    }
    std::vector<Int3> faces(shape.surfaceConnectivity.size() / 3);
    for (size_t f = 0; f < faces.size(); ++f) {
      faces[f] = Int3{{shape.surfaceConnectivity[3 * f], shape.surfaceConnectivity[3 * f + 1],
                       shape.surfaceConnectivity[3 * f + 2]}};
    }
    auto mesh = std::make_shared<const TriangularMesh>(Span<const Real3>(points.data(), points.size()),
                                                       Span<const Int3>(faces.data(), faces.size()));
    Context* context = GetContext();
    // The scheduler scope ends with this branch, so it covers the baking only. Without a context
    // it is given a null scheduler.
    ScopedTaskScheduler scope(context != nullptr ? &context->GetTaskScheduler() : nullptr);
    sdf = std::make_shared<const GridSdf>(mesh, params, error);
  }
  // A constructor cannot return a failure, so the error is the only sign of one. It must therefore
  // be OK on entry: an error left from earlier would discard a good grid.
  if (!error.IsOK()) return nullptr;
  return sdf;
}

// Use `out` only when this returns true, since a refused request leaves it partly filled. The
// shape must have a collider, which is read without a null test.
bool ChooseCollider(const ShapeData& shape, ColliderType requested, const GridSdfParams& sdf, ColliderOwner owner,
                    RigidCollider& out, Error& error) {
  out = RigidCollider{};
  out.shape = shape.collider;
  const physics::ShapeType kind = shape.collider->GetType();
  const bool plane = kind == physics::ShapeType::ePlane;
  const bool mesh = kind == physics::ShapeType::eTriangleMesh || kind == physics::ShapeType::eTetMesh;
  ColliderType type = requested;
  // A triangle mesh under AUTO becomes MESH on a link, keeping the collider it has, and SDF for
  // other owners, which may bake a grid. A plane becomes PLANE, which is then refused for a link
  // below.
  if (type == ColliderType::AUTO) {
    type = kind == physics::ShapeType::eSphere ? ColliderType::SPHERE
           : kind == physics::ShapeType::eBox  ? ColliderType::BOX
           : plane                             ? ColliderType::PLANE
           : owner == ColliderOwner::kLink     ? ColliderType::MESH
                                               : ColliderType::SDF;
  }
  // Stores the settled type, so callers do not see AUTO here. The flag below follows it too and is
  // false for whatever AUTO picks.
  out.type = type;
  out.padThreshold = type == ColliderType::NONE || type == ColliderType::POINT_CLOUD;
  switch (type) {
    case ColliderType::NONE:
      out.isCollider = false;
      return true;
    case ColliderType::PLANE:
      // (a plane collides only as a static rigid actor: the link searches pass planes by)
      if (plane && owner == ColliderOwner::kLink) {
        KELVO_SET_ERROR(error, "An articulated link cannot collide as a plane (use ColliderType.NONE).");
        return false;
      }
      return plane || Refuse(error);
    case ColliderType::MESH:
      return mesh || Refuse(error);
    case ColliderType::SDF:
      if (!mesh) return Refuse(error);
      // Replaces the shape's own collider set above; the other types leave that one in place.
      out.shape = GridShape(shape, sdf, error);
      return out.shape != nullptr;
    case ColliderType::SPHERE:
    case ColliderType::BOX:
      // A plane is unbounded, so no sphere or box can stand in for it.
      if (plane) return Refuse(error);
      out.standIn = type == ColliderType::SPHERE ? physics::SphereStandIn(shape.collider, error)
                                                 : physics::BoxStandIn(shape.collider, error);
      return out.standIn != nullptr;
    case ColliderType::POINT_CLOUD:
      if (plane) return Refuse(error);
      out.pointCloud = true;
      return true;
    // Reached by values outside the enumeration, such as an integer cast to ColliderType.
    default:
      KELVO_SET_ERROR(error, "The collider type is not valid.");
      return false;
  }
}

}  // namespace kelvo::engine
