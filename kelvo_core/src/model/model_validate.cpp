// Validation of model data: the checks run in a fixed order and the first failure is reported.
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "kelvo_core/materials/material_params_utils.h"
#include "kelvo_core/model/model_utils.h"
#include "model_math.h"

namespace kelvo::model {

namespace {

// An int32_t tops out at 2147483647. The size checks use >=, so an array of exactly 2^31 entries
// is refused and the last position of any accepted array still fits in an int32_t.
constexpr size_t kMaxIndexedSize = size_t(1) << 31;  // arrays indexed by 32-bit node indices
// One lower than kMaxIndexedSize. With the same >= test, the largest accepted array has 2^31 - 2
// entries.
constexpr size_t kMaxValueSize = kMaxIndexedSize - 1;

template <typename T>
bool AllFinite(Span<const T> values) {
  for (const T& v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// Walks the flat storage, so one template serves vectors of any length N, including the Real3
// values checked further down.
template <size_t N>
bool AllFinite(const NdArray<double, N>& v) {
  for (double x : v.data) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

bool AllFinite(const Quaternion& q) {
  return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}

using detail::NearlyEqual;
using detail::QuaternionNorm;

// |value - 1| <= tolerance, false for NaN.
bool NearOne(double value, double tolerance) { return std::fabs(value - 1.0) <= tolerance; }

// Reinterprets flat x, y, z triples as points without copying, so the result is valid only as long
// as the source array is. This relies on Real3 being laid out as three consecutive doubles. The
// division drops any remainder (7 doubles become 2 points), so callers must check that the size is
// a multiple of 3 first.
Span<const Real3> AsPoints(PySpan<const double> coordinates) {
  return Span<const Real3>(reinterpret_cast<const Real3*>(coordinates.data), coordinates.size / 3);
}

// A polyline is closed when its connectivity holds exactly two indices per node.
bool IsClosedPolyline(const MeshDataView& mesh) {
  const size_t n = mesh.coordinates.size / 3;
  // With 4 nodes, 8 indices mean closed and 6 mean open. Missing connectivity counts as open;
  // without the empty test, a mesh with no nodes would match 0 == 0 and be called closed.
  return !mesh.connectivity.empty() && mesh.connectivity.size == 2 * n;
}

// The strict comparison rejects a box that is flat on any axis, as well as an inverted one.
bool BoundsHaveVolume(const Aabb& box) {
  for (int i = 0; i < 3; ++i) {
    if (!std::isfinite(box.min[i]) || !std::isfinite(box.max[i]) || !(box.max[i] > box.min[i])) return false;
  }
  return true;
}

// Checks sizes and finiteness first, then the indices, then the weight sum of each node.
// maxSkinningIndex is inclusive and chosen by the caller, because the valid range depends on what
// the indices refer to.
void ValidateSkinning(const SkinningDataView& skinning, size_t numNodes, int32_t maxSkinningIndex, Error& error) {
  const int32_t w = skinning.weightsPerNode;
  if (w < 1) {
    KELVO_SET_ERROR(error, "Mesh skinning must provide at least one weight and one index per node");
  }
  if (skinning.weights.size >= kMaxValueSize) {
    KELVO_SET_ERROR(error, "Mesh skinning weights array is larger than what Kelvo currently supports.");
  }
  // w < 1 is tested first so that a negative count is never cast to a huge size_t. For 4 nodes
  // with 2 weights each, exactly 8 weights are needed.
  if (w < 1 || skinning.weights.size != numNodes * static_cast<size_t>(w)) {
    KELVO_SET_ERROR(error,
                    "Mesh skinning weights array length is incorrect. Must be the number of nodes times the number "
                    "of values per node.");
  }
  if (skinning.indices.size != skinning.weights.size) {
    KELVO_SET_ERROR(error, "Mesh skinning indices array must be the same length as the weights array.");
  }
  if (!AllFinite(Span<const double>(skinning.weights))) {
    KELVO_SET_ERROR(error, "Mesh skinning weights contains one or more non-finite values.");
  }
  // The size checks above do not return on their own. This stop is required because the sum loop
  // below reads weights[n * w + k] and depends on the array having numNodes * w entries.
  if (!error.IsOK()) return;
  for (int32_t index : skinning.indices) {
    if (index < 0 || index > maxSkinningIndex) {
      KELVO_SET_ERROR(error, "Mesh skinning contains one or more out-of-bounds indices.");
      return;
    }
  }
  for (size_t n = 0; n < numNodes; ++n) {
    double sum = 0.0;
    for (int32_t k = 0; k < w; ++k) sum += skinning.weights[n * w + k];
    // Written as a negated <= so that a NaN sum also fails. Weights 0.3 and 0.6999 sum to 0.9999,
    // which is off by 1e-4 and is rejected.
    if (!(std::fabs(sum - 1.0) <= 1e-5)) {
      KELVO_SET_ERROR(error, "Mesh skinning weights should add to one.");
      return;
    }
  }
}

}  // namespace

// Walks the elements in order, keeping the unit tangent of the previous one to measure the turn at
// each shared node. Does nothing if the error is already set. Coordinates are expected to be
// finite, which ValidateMesh checks before calling.
void ValidatePolyline(Span<const Real3> p, bool closed, Error& error) {
  if (!error.IsOK()) return;
  const size_t n = p.size;
  if (n < 2) KELVO_SET_ERROR(error, "Polyline must have at least 2 nodes");
  if (closed && n < 3) KELVO_SET_ERROR(error, "Closed-loop polyline must have at least 3 nodes");
  if (!error.IsOK()) return;
  // A closed loop has one more element, from the last node back to node 0: 5 nodes give 5 elements
  // closed and 4 open.
  const size_t segments = closed ? n : n - 1;
  // The modulo takes effect only for the closing element, where i = n - 1 yields p[0] - p[n - 1].
  auto tangent = [&](size_t i) { return p[(i + 1) % n] - p[i]; };
  const char* const kZeroLength = "Polyline elements must have nonzero length (nodes cannot be coincident)";
  const char* const kReversal = "Consecutive polyline elements cannot have 180-degree tangent rotations";
  Real3 previous = tangent(0);
  double previousLength = Length(previous);
  // The length must be tested before dividing by it. The negated >= also catches a NaN length.
  if (!(previousLength >= 1e-6)) {
    error.Set(kZeroLength, __FILE__, __LINE__);
    return;
  }
  // Kept apart from previousUnit because the closing check after the loop needs the first tangent
  // again.
  const Real3 first = previous * (1.0 / previousLength);
  Real3 previousUnit = first;
  for (size_t i = 1; i < segments; ++i) {
    const Real3 t = tangent(i);
    const double length = Length(t);
    if (!(length >= 1e-6)) {
      error.Set(kZeroLength, __FILE__, __LINE__);
      return;
    }
    const Real3 unit = t * (1.0 / length);
    // The dot product of two unit tangents is the cosine of the turn angle, so -0.999 rejects
    // turns sharper than about 177.4 degrees. A right-angle corner gives 0 and passes.
    if (Dot(previousUnit, unit) < -0.999) error.Set(kReversal, __FILE__, __LINE__);
    previousUnit = unit;
  }
  // The loop compares neighbours from element 1 onward, which leaves out the joint at node 0,
  // where the last element of a closed loop meets the first.
  if (closed && Dot(previousUnit, first) < -0.999) error.Set(kReversal, __FILE__, __LINE__);
}

// Expects one unit axis per element, perpendicular to that element. The element count follows the
// same closed or open rule as ValidatePolyline, so both must be given the same closed flag.
void ValidateElementFrameAxes(Span<const Real3> axes, Span<const Real3> p, bool closed, Error& error) {
  if (!error.IsOK()) return;
  const size_t n = p.size;
  // n is unsigned, so n - 1 would wrap to a huge count for an empty polyline. The zero case avoids
  // that.
  const size_t segments = closed ? n : (n == 0 ? 0 : n - 1);
  if (axes.size != segments) {
    KELVO_SET_ERROR(error, "Element frame axes array size is incorrect. Expected one axis per element.");
    return;
  }
  for (size_t i = 0; i < segments; ++i) {
    const Real3& a = axes[i];
    // This is the test that stops NaN axes: the two > comparisons below are false for NaN and
    // would let them through.
    if (!AllFinite(a)) KELVO_SET_ERROR(error, "Element frame axes must be finite.");
    if (std::fabs(Length(a) - 1.0) > 0.001) KELVO_SET_ERROR(error, "Element frame axes must be unit vectors");
    const Real3 t = p[(i + 1) % n] - p[i];
    // For a unit axis, this ratio is the absolute cosine of the angle to the element, so the axis
    // may lean about 0.06 degrees from perpendicular. DBL_MIN keeps a zero-length element from
    // producing 0 / 0.
    if (std::fabs(Dot(a, t)) / (Length(t) + DBL_MIN) > 0.001) {
      KELVO_SET_ERROR(error, "Element frame axes must be orthogonal to elements");
    }
  }
}

// Runs in stages, and each IsOK test protects the stage after it: sizes before the node count,
// coordinates before connectivity, and both before skinning. Meshes with 2 nodes per element then
// get the extra polyline rules. maxSkinningIndex is only passed on to ValidateSkinning.
void ValidateMesh(const MeshDataView& mesh, int32_t maxSkinningIndex, Error& error) {
  if (!error.IsOK()) return;
  const int32_t npe = mesh.nodesPerElement;
  // Must come first: npe is later cast to size_t and used as a divisor, so a zero would turn the
  // connectivity remainder into a division by zero.
  detail::CheckElementSize(npe, error);
  if (mesh.coordinates.size >= kMaxIndexedSize) {
    KELVO_SET_ERROR(error, "Mesh coordinates array is larger than what Kelvo currently supports.");
  }
  if (mesh.coordinates.size % 3 != 0) {
    KELVO_SET_ERROR(error, "Mesh coordinates array must be a multiple of 3 (the spatial dimension).");
  }
  if (!error.IsOK()) return;
  const size_t numNodes = mesh.coordinates.size / 3;
  // A triangle mesh, for example, needs at least 3 nodes, or 9 coordinates.
  if (numNodes < static_cast<size_t>(npe))
    KELVO_SET_ERROR(error, "Mesh must have coordinates for at least one element.");
  if (!AllFinite(Span<const double>(mesh.coordinates))) {
    KELVO_SET_ERROR(error, "Mesh coordinates array contains non-finite values.");
  }
  if (!error.IsOK()) return;
  if (mesh.connectivity.size >= kMaxIndexedSize) {
    KELVO_SET_ERROR(error, "Mesh connectivity array is larger than what Kelvo currently supports.");
  }
  if (mesh.connectivity.size % static_cast<size_t>(npe) != 0) {
    KELVO_SET_ERROR(error,
                    "Mesh connectivity array length must be a multiple of the element size (example: 3 indices per "
                    "triangle).");
  }
  for (int32_t index : mesh.connectivity) {
    // The sign is tested before the cast, since a negative index would turn into a very large
    // unsigned value.
    if (index < 0 || static_cast<size_t>(index) >= numNodes) {
      KELVO_SET_ERROR(error,
                      "Mesh connectivity array contains one or more indices that are out-of-bounds. Must be greater "
                      "than zero and less than the number of nodes.");
      break;
    }
  }
  if (!error.IsOK()) return;
  if (mesh.skinning) ValidateSkinning(*mesh.skinning, numNodes, maxSkinningIndex, error);
  // Other element sizes are finished here; everything below applies to polylines.
  if (npe != 2 || !error.IsOK()) return;

  if (numNodes < 2) {
    KELVO_SET_ERROR(error, "Polyline must have at least 2 nodes");
    return;
  }
  const bool closed = IsClosedPolyline(mesh);
  ValidatePolyline(AsPoints(mesh.coordinates), closed, error);
  // Connectivity is optional for a polyline. Without it, the nodes form an open chain in array
  // order, and that has just been checked.
  if (!error.IsOK() || mesh.connectivity.empty()) return;
  const size_t segments = closed ? numNodes : numNodes - 1;
  // Closed is itself deduced from a size of 2 * numNodes, so only the open case can fail here.
  // With 4 nodes, 8 indices are a loop, 6 are an open chain and 4 are an error.
  if (mesh.connectivity.size != 2 * segments) {
    KELVO_SET_ERROR(error,
                    "Polyline connectivity size must be 2 * numNodes (closed loop) or 2 * (numNodes - 1) (open).");
    return;
  }
  for (size_t l = 0; l < segments; ++l) {
    // Element l must join node l to the next one. For 4 nodes the last pair is [3,0] when closed
    // and [2,3] when open; the modulo wraps only in the closed case.
    if (static_cast<size_t>(mesh.connectivity[2 * l]) != l ||
        static_cast<size_t>(mesh.connectivity[2 * l + 1]) != (l + 1) % numNodes) {
      KELVO_SET_ERROR(error,
                      "Polyline connectivity must be sequential: [0,1], [1,2], ..., [n-1,0] (closed loop) or [0,1], "
                      "..., [n-2,n-1] (open).");
      return;
    }
  }
}

// Checks the shape count, then each optional section that is present, returning after the first
// section that fails. The simulation mesh goes first because visual mesh, blending, constraints,
// frame axes and material are all measured against its node or element count.
void Validate(const ModelDataView& data, Error& error) {
  if (!error.IsOK()) return;
  const int shapes = int(data.mesh.has_value()) + int(data.box.has_value()) + int(data.plane.has_value()) +
                     int(data.sphere.has_value());
  if (shapes != 1) {
    KELVO_SET_ERROR(error, "Model file must contain exactly one type of shape.");
    return;
  }
  // Taken before the mesh is validated, so the division may truncate, but it is used only after
  // ValidateMesh has accepted the coordinates. It stays 0 for box, plane and sphere models.
  const size_t numNodes = data.mesh ? data.mesh->coordinates.size / 3 : 0;
  if (data.mesh) {
    // INT32_MAX leaves the simulation mesh's own skinning indices with no effective upper limit.
    ValidateMesh(*data.mesh, INT32_MAX, error);
    if (!error.IsOK()) return;
  }

  if (data.visualMesh) {
    // Visual skinning indices are limited by the simulation mesh. For a polyline the limit is the
    // last element index: 5 nodes allow up to 4 when closed and 3 when open. For other meshes it
    // is the last node index, and without a mesh there is no limit beyond the type.
    int64_t maxIndex = INT32_MAX;
    if (data.mesh && data.mesh->nodesPerElement == 2) {
      maxIndex = IsClosedPolyline(*data.mesh) ? int64_t(numNodes) - 1 : int64_t(numNodes) - 2;
    } else if (data.mesh) {
      maxIndex = int64_t(numNodes) - 1;
    }
    // The narrowing cast cannot lose data, because ValidateMesh has already kept the coordinate
    // count below 2^31.
    ValidateMesh(*data.visualMesh, static_cast<int32_t>(maxIndex), error);
    // ValidateMesh also handles 2-node elements, so the triangle requirement has to be enforced
    // separately here.
    if (data.visualMesh->nodesPerElement != 3) {
      KELVO_SET_ERROR(error, "Visual mesh must have 3 nodes per element (triangles).");
    }
    if (!error.IsOK()) return;
    if (data.mesh && data.mesh->nodesPerElement == 2 && !data.visualMesh->skinning) {
      KELVO_SET_ERROR(error, "Polyline mesh with visual mesh requires skinning data for embedding.");
      return;
    }
  }

  if (data.blending) {
    if (!data.mesh) {
      KELVO_SET_ERROR(error, "Model has blending data but no simulation mesh.");
      return;
    }
    for (const BlendingDataView& entry : *data.blending) {
      if (entry.sourceShape.empty()) KELVO_SET_ERROR(error, "Mesh blending must provide a source shape name.");
      // Each node carries a pair of weights and a pair of indices, so 10 nodes need 20 of each.
      if (entry.weights.size != 2 * numNodes) {
        KELVO_SET_ERROR(error, "Mesh blending weights array length is incorrect. Expected 2 values per node.");
      }
      if (!AllFinite(Span<const double>(entry.weights))) {
        KELVO_SET_ERROR(error, "Mesh blending weights array contains non-finite values.");
      }
      if (entry.indices.size != 2 * numNodes) {
        KELVO_SET_ERROR(error, "Mesh blending indices array length is incorrect. Expected 2 values per node.");
      }
      if (!error.IsOK()) return;
      for (int32_t index : entry.indices) {
        // Only the lower bound is tested. The entry refers to its source shape by name, so there
        // is no node count here to compare with.
        if (index < 0) {
          KELVO_SET_ERROR(error, "Mesh blending indices cannot be negative.");
          return;
        }
      }
    }
  }

  if (data.constrainedNodes) {
    if (!data.mesh) {
      KELVO_SET_ERROR(error, "Model has constrained nodes but no simulation mesh.");
      return;
    }
    const PySpan<const int32_t>& nodes = *data.constrainedNodes;
    if (nodes.size >= kMaxValueSize) {
      KELVO_SET_ERROR(error, "Mesh constrained nodes array size is larger than Kelvo currently supports.");
    }
    // An empty list passes, and so do repeated nodes; only the range of each index matters.
    for (int32_t index : nodes) {
      if (index < 0 || static_cast<size_t>(index) >= numNodes) {
        KELVO_SET_ERROR(error, "Mesh constrained nodes array contains one or more out-of-bounds indices");
        break;
      }
    }
    if (!error.IsOK()) return;
  }

  if (data.elementFrameAxes) {
    if (!data.mesh || data.mesh->nodesPerElement != 2) {
      KELVO_SET_ERROR(error,
                      "Model should only have element frame axes if the mesh is a polyline mesh (2 nodes per "
                      "element).");
      return;
    }
    const PySpan<const double>& axes = *data.elementFrameAxes;
    if (data.mesh->coordinates.size % 3 != 0)
      KELVO_SET_ERROR(error, "Coordinates array must be a multiple of 3 in size.");
    if (axes.size >= kMaxValueSize) KELVO_SET_ERROR(error, "Element frame axes array is too large.");
    // Needed before AsPoints, which would silently drop the leftover values.
    if (axes.size % 3 != 0) KELVO_SET_ERROR(error, "Element frame axes array size must be a multiple of 3.");
    if (!error.IsOK()) return;
    // Closedness comes from the same helper ValidateMesh used, so the expected axis count matches
    // the validated elements: 4 nodes need 12 doubles when closed and 9 when open.
    ValidateElementFrameAxes(AsPoints(axes), AsPoints(data.mesh->coordinates), IsClosedPolyline(*data.mesh), error);
    if (!error.IsOK()) return;
  }

  if (data.box) {
    const Box& box = *data.box;
    if (!AllFinite(box.center) || !AllFinite(box.halfExtents) || !AllFinite(box.rotation)) {
      KELVO_SET_ERROR(error, "Implicit box data contains non-finite values");
    }
    // Requiring every comparison to hold and negating the whole also rejects negative and NaN
    // extents.
    if (!(box.halfExtents[0] >= DBL_EPSILON && box.halfExtents[1] >= DBL_EPSILON &&
          box.halfExtents[2] >= DBL_EPSILON)) {
      KELVO_SET_ERROR(error, "Implicit box must have positive volume");
    }
    if (!NearOne(QuaternionNorm(box.rotation), 1e-6))
      KELVO_SET_ERROR(error, "Implicit box rotation should be a unit quaternion.");
    if (!error.IsOK()) return;
  }

  if (data.plane) {
    const Plane& plane = *data.plane;
    if (!std::isfinite(plane.distance) || !AllFinite(plane.normal)) {
      KELVO_SET_ERROR(error, "Implicit plane data contains non-finite values");
    }
    // NearOne is false for NaN, so a broken normal fails here too.
    if (!NearOne(Length(plane.normal), 1e-6)) KELVO_SET_ERROR(error, "Implicit plane normal must be unit length");
    if (!error.IsOK()) return;
  }

  if (data.sphere) {
    const Sphere& sphere = *data.sphere;
    if (!AllFinite(sphere.center) || !std::isfinite(sphere.radius)) {
      KELVO_SET_ERROR(error, "Implicit sphere data contains non-finite values.");
    }
    if (!(sphere.radius > 0.0)) KELVO_SET_ERROR(error, "Implicit sphere radius must be greater than zero.");
    if (!error.IsOK()) return;
  }

  if (data.sdf) {
    const GridSdfDataView& sdf = *data.sdf;
    // The smallest grid, 2x2x2, holds 8 values.
    if (sdf.dims[0] < 2 || sdf.dims[1] < 2 || sdf.dims[2] < 2) {
      KELVO_SET_ERROR(error, "Model SDF has invalid dimensions. The minimum is 2x2x2.");
    }
    if (sdf.values.size >= kMaxValueSize) KELVO_SET_ERROR(error, "Model SDF grid is too large.");
    // Three 32-bit factors can overflow 64 bits: a product that does not fit matches no array.
    int64_t cells = 0;
    // The second multiplication runs only if the first one fitted. Dimensions 4, 5 and 6 give 20,
    // then 120.
    const bool fits = !__builtin_mul_overflow(int64_t(sdf.dims[0]), int64_t(sdf.dims[1]), &cells) &&
                      !__builtin_mul_overflow(cells, int64_t(sdf.dims[2]), &cells);
    // fits must be tested first, because after an overflow cells holds a wrapped number that could
    // match the array size by chance.
    if (!fits || static_cast<int64_t>(sdf.values.size) != cells) {
      KELVO_SET_ERROR(error, "Model SDF value array size must be the product of the grid dimensions.");
    }
    if (!BoundsHaveVolume(sdf.bounds)) {
      KELVO_SET_ERROR(error, "Model SDF bounds must have finite volume with (max[i] > min[i]) for each axis.");
    }
    if (!BoundsHaveVolume(sdf.negativeValueBounds)) {
      KELVO_SET_ERROR(error,
                      "Model SDF negative value bounds must have finite volume with (max[i] > min[i]) for each "
                      "axis.");
    }
    for (int i = 0; i < 3; ++i) {
      // The inner box may touch the outer one, since only a strict overshoot on either side fails.
      if (sdf.bounds.min[i] > sdf.negativeValueBounds.min[i] || sdf.negativeValueBounds.max[i] > sdf.bounds.max[i]) {
        KELVO_SET_ERROR(error, "Model SDF negative value bounds must fit within the overall bounds.");
      }
    }
    if (!AllFinite(Span<const double>(sdf.values))) KELVO_SET_ERROR(error, "Model SDF contains non-finite values.");
    if (sdf.scale) {
      const Real3& s = *sdf.scale;
      if (!AllFinite(s)) KELVO_SET_ERROR(error, "Model SDF scale must be finite.");
      // Magnitudes are used so that mirrored axes are not mistaken for small ones: (2, -2, 2) has
      // a minimum of 2 and passes, while (1, 1, 0) fails.
      const double a = std::fabs(s[0]), b = std::fabs(s[1]), c = std::fabs(s[2]);
      if (!(std::min({a, b, c}) > 1e-6)) KELVO_SET_ERROR(error, "Model SDF scale cannot be zero on any axis.");
      if (!detail::UniformByAbsoluteValue(s)) {
        KELVO_SET_ERROR(error, "Model SDF scale must be uniform (by absolute value) on all axes.");
      }
    }
    if (sdf.rotation) {
      if (!AllFinite(*sdf.rotation)) KELVO_SET_ERROR(error, "Model SDF rotation must be finite.");
      if (!NearOne(QuaternionNorm(*sdf.rotation), 1e-6))
        KELVO_SET_ERROR(error, "Model SDF rotation must be a unit quaternion.");
    }
    if (sdf.translation && !AllFinite(*sdf.translation))
      KELVO_SET_ERROR(error, "Model SDF translation must be finite.");
    if (!error.IsOK()) return;
  }

  if (data.material) {
    if (!data.mesh) {
      KELVO_SET_ERROR(error, "Model has per-element material data, but no simulation mesh.");
      return;
    }
    // The element count comes from a mesh that has already passed ValidateMesh. This is the last
    // section, so any failure simply stays in error for the caller.
    ValidatePerElementSoftMaterialData(*data.material, data.mesh->GetNumElements(), error);
  }
}

}  // namespace kelvo::model
