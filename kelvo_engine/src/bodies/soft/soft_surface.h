// The surface of a soft body as a collider: what other bodies' contact samples and distance queries
// are measured against. Two kinds:
// - mesh: the body's boundary triangles at the current node positions, searched through the core
//   BVH (MeshColliderBvh, refit to the nodes); the closest point on the closest triangle;
// - SDF (the mapping collider): a grid SDF of the rest shape. A point is carried into the rest
//   shape through the element that holds it (the closest element of a BVH over the current
//   elements; outside the body, that element's affine map extended), the grid is read there, and
//   its gradient is carried back by the element's deformation gradient: normal F^-T u / |F^-T u|
//   and distance phi / |F^-T u| for the unit rest gradient u (exact at rest, first order under
//   deformation).
// Either answers a point with the unit outward normal, the signed distance, and the closest
// surface point as a combination of body nodes (3 triangle nodes, or the element's 4), so that a
// contact's gap n . (p - sum w_i x_i) is linear in the node coordinates.
#pragma once

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "kelvo_core/geometry/grid_sdf.h"
#include "kelvo_core/math/value_types.h"

namespace kelvo::physics {

struct SoftBody;

class SoftSurfaceCollider {
 public:
  // The mesh collider of the body's boundary (`body` must have its surface found).
  explicit SoftSurfaceCollider(const SoftBody& body);
  ~SoftSurfaceCollider();
  SoftSurfaceCollider(const SoftSurfaceCollider&) = delete;
  SoftSurfaceCollider& operator=(const SoftSurfaceCollider&) = delete;

  // Makes it an SDF collider: `sdf` of the rest shape in a frame placed at `worldRestFromSdf`.
  void UseSdf(std::shared_ptr<const GridSdf> sdf, const TransformRT& worldRestFromSdf);
  bool IsSdf() const { return _sdf != nullptr; }

  // Follows the body's current node positions (call before the queries of a new configuration).
  void Refit(const SoftBody& body);

  struct Hit {
    int count = 0;       // 3 (a triangle) or 4 (an element)
    int nodes[4] = {0, 0, 0, 0};
    double weights[4] = {0.0, 0.0, 0.0, 0.0};
    Eigen::Vector3d normal = Eigen::Vector3d::UnitZ();  // unit, outward
    double distance = 0.0;  // n . (p - closest point), negative inside
  };
  // The surface point closest to p when the distance is below `reach` in magnitude; false beyond.
  // `seed` carries the search from one point to a nearby next one (any value is valid).
  bool Find(const SoftBody& body, const Eigen::Vector3d& p, double reach, Hit& hit, int& seed) const;
  // The signed distance of p (any distance).
  double Distance(const SoftBody& body, const Eigen::Vector3d& p, int& seed) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
  std::shared_ptr<const GridSdf> _sdf;
  TransformRT _sdfFrame;
};

}  // namespace kelvo::physics
