#pragma once
// Pieces shared by the actors whose body is a set of nodes (soft actors, rod and shell actors; the
// body itself they reach through world/body.h NodeBody). The volume queries' walk over nodes also
// serves articulated skins.
#include <cmath>
#include <cstddef>
#include <vector>

#include "kelvo/actor.h"
#include "kelvo_core/math/value_types.h"
#include "kelvo_core/records/contact_params.h"
#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/memory_holds.h"

namespace kelvo::engine::node_actor {

// Node n of an array of 3 values per node.
template <typename Allocator>
inline Real3 NodeAt(const std::vector<double, Allocator>& values, size_t n) {
  return Real3{{values[3 * n], values[3 * n + 1], values[3 * n + 2]}};
}

// Whether a local position lies in a volume of the node queries.
inline bool InVolume(const Sphere& volume, const Real3& p) { return Length(p - volume.center) <= volume.radius; }
inline bool InVolume(const Aabb& volume, const Real3& p) {
  for (size_t k = 0; k < 3; ++k) {
    if (p[k] < volume.min[k] || p[k] > volume.max[k]) return false;
  }
  return true;
}
inline bool InVolume(const Obb& volume, const Real3& p) {
  // The point in the box's frame: rows of the rotation are its axes in the local frame.
  Real3 d;
  for (size_t k = 0; k < 3; ++k) d[k] = p[k] - volume.transform.translation[k];
  for (size_t r = 0; r < 3; ++r) {
    double along = 0.0;
    for (size_t k = 0; k < 3; ++k) along += volume.transform.rotation[k][r] * d[k];
    if (std::fabs(along) > volume.halfExtents[r]) return false;
  }
  return true;
}

// Calls `callback` with each node whose local position lies in `volume`: of every node (count =
// positionsLocal.size() / 3), or of the surface nodes only, whose positions `positionsLocal` holds
// in the order of `surfaceNodes` when `surfaceOrder`, else at their own index. The callback is
// given the node's index (of the whole mesh) and position.
template <typename Volume>
void ForNodesInVolume(const std::vector<double>& positionsLocal, const std::vector<int32_t>& surfaceNodes,
                      bool boundaryOnly, bool surfaceOrder, const Actor::NodeCallback& callback, const Volume& volume,
                      Error& error) {
  if (!callback) {
    KELVO_SET_ERROR(error, "The callback must be given.");
    return;
  }
  const size_t count = boundaryOnly ? surfaceNodes.size() : positionsLocal.size() / 3;
  for (size_t i = 0; i < count; ++i) {
    const size_t n = boundaryOnly ? size_t(surfaceNodes[i]) : i;
    const Real3 p = NodeAt(positionsLocal, surfaceOrder ? i : n);
    if (InVolume(volume, p)) callback(int(n), p);
  }
}

// The local node arrays of an actor whose frame turns world vectors by `localFromWorld`: each
// node's displacement from its world rest position turned into the local axes (exactly zero at
// rest), and the local rest position plus that displacement.
inline void LocalNodeArrays(const std::vector<double>& positions, const std::vector<double>& restWorld,
                            const Quaternion& localFromWorld, const std::vector<double>& restLocal,
                            ViewVector<double>& displacements, ViewVector<double>& positionsLocal) {
  for (size_t n = 0; n < positionsLocal.size() / 3; ++n) {
    const Real3 d = Rotate(localFromWorld, NodeAt(positions, n) - NodeAt(restWorld, n));
    for (size_t k = 0; k < 3; ++k) {
      displacements[3 * n + k] = d[k];
      positionsLocal[3 * n + k] = restLocal[3 * n + k] + d[k];
    }
  }
}

}  // namespace kelvo::engine::node_actor
