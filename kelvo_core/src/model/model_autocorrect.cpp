// Auto-correction of model data and winding-order flips.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "kelvo_core/model/model_utils.h"
#include "model_math.h"

namespace kelvo {

// Sorts ascending and removes duplicates, so 5, 2, 5 becomes 2, 5. std::unique only drops equal
// neighbours, so the order has to be established first; Resize then cuts off the leftover tail.
void SortAndUnique(DynamicArray<int32_t>& values) {
  if (!std::is_sorted(values.begin(), values.end())) std::sort(values.begin(), values.end());
  values.Resize(static_cast<size_t>(std::unique(values.begin(), values.end()) - values.begin()));
}

}  // namespace kelvo

namespace kelvo::model {

using detail::IsExactly;
using detail::RescaleToUnit;

// Scales each node's group of weights to sum to one, in place: 1 and 3 become 0.25 and 0.75.
// Groups already within 1e-6 of one are left bit for bit.
void NormalizeSkinningWeights(SkinningData& skinning, Error& error) {
  if (!error.IsOK()) return;
  const int32_t w = skinning.weightsPerNode;
  if (w < 1) {
    KELVO_SET_ERROR(error, "Skinning data must provide at least one weight and one index per node");
    return;
  }
  // Both layout errors are tested before returning. The loop below relies on them, since an
  // incomplete last group would be read past the end of the array.
  if (skinning.indices.size() != skinning.weights.size()) {
    KELVO_SET_ERROR(error, "Skinning requires the same number of weights and indices");
  }
  if (skinning.indices.size() % static_cast<size_t>(w) != 0) {
    KELVO_SET_ERROR(error, "Skinning weights and indices must be an even multiple of weightsPerNode.");
  }
  if (!error.IsOK()) return;
  double* weights = skinning.weights.data();
  const size_t count = skinning.weights.size();
  for (size_t g = 0; g * w < count; ++g) {
    double* group = weights + g * w;
    double sum = 0.0;
    for (int32_t k = 0; k < w; ++k) sum += group[k];
    if (std::fabs(1.0 - sum) <= 1e-6) continue;
    // The test is on the sum, so weights 1 and -1 fail as well as all zeros. The group is left
    // alone and the loop goes on, so other groups may still be rescaled after a failure.
    if (std::fabs(sum) <= 1e-6) {
      KELVO_SET_ERROR(error, "Skinning weights for each node must be non-zero.");
      continue;
    }
    const double f = 1.0 / sum;
    for (int32_t k = 0; k < w; ++k) group[k] *= f;
  }
}

// Brings optional parts to one canonical form in place. Parts that are present but empty become
// absent.
void AutoCorrect(ModelData& data, Error& error) {
  if (!error.IsOK()) return;
  if (data.mesh && data.mesh->skinning) NormalizeSkinningWeights(*data.mesh->skinning, error);
  if (data.visualMesh) {
    if (data.visualMesh->connectivity.empty()) {
      data.visualMesh.reset();
    } else if (data.visualMesh->skinning) {
      NormalizeSkinningWeights(*data.visualMesh->skinning, error);
    }
  }
  if (data.blending && data.blending->empty()) data.blending.reset();
  if (data.constrainedNodes) {
    if (data.constrainedNodes->empty()) {
      data.constrainedNodes.reset();
    } else {
      SortAndUnique(*data.constrainedNodes);
    }
  }
  if (data.elementFrameAxes) {
    DynamicArray<double>& axes = *data.elementFrameAxes;
    if (axes.empty()) {
      data.elementFrameAxes.reset();
    } else {
      if (axes.size() % 3 != 0) KELVO_SET_ERROR(error, "Element frame axes array size must be a multiple of 3");
      if (error.IsOK()) {
        for (size_t i = 0; i + 3 <= axes.size(); i += 3) RescaleToUnit(axes.data() + i, 3);
      }
    }
  }
  if (data.box) {
    RescaleToUnit(data.box->rotation);
    // A quaternion and its negative are the same rotation, so (0, 0, 0, -1) is stored as the
    // identity. Rescaling first lets (0, 0, 0, -2) end up there too.
    if (IsExactly(data.box->rotation, -1.0)) data.box->rotation = QuaternionIdentity();
  }
  if (data.plane) RescaleToUnit(data.plane->normal.data, 3);
  if (data.sdf && error.IsOK()) {
    GridSdfData& sdf = *data.sdf;
    // An absent scale, rotation or translation stands for the identity, so exact identities are
    // dropped instead of stored.
    if (sdf.scale && *sdf.scale == Real3{{1.0, 1.0, 1.0}}) sdf.scale.reset();
    if (sdf.rotation) {
      if (IsExactly(*sdf.rotation, 1.0) || IsExactly(*sdf.rotation, -1.0)) {
        sdf.rotation.reset();
      } else {
        RescaleToUnit(*sdf.rotation);
        if (IsExactly(*sdf.rotation, -1.0)) sdf.rotation = QuaternionIdentity();
      }
    }
    if (sdf.translation && *sdf.translation == Real3{{0.0, 0.0, 0.0}}) sdf.translation.reset();
  }
}

// Swapping the first two nodes reverses a triangle's orientation, as (0, 1, 2) becomes (1, 0, 2),
// and likewise the sign of a tetrahedron's volume. A second call restores the original order.
void FlipWindingOrder(MeshData& mesh, Error& error) {
  if (!error.IsOK()) return;
  const int32_t npe = mesh.nodesPerElement;
  if (!detail::CheckElementSize(npe, error)) return;
  if (mesh.connectivity.size() % static_cast<size_t>(npe) != 0) {
    KELVO_SET_ERROR(error, "Invalid mesh connectivity. Must be a multiple of the element size.");
    return;
  }
  // Segments have no winding. This return follows the size checks, so malformed polylines are
  // still reported.
  if (npe == 2) return;
  int32_t* c = mesh.connectivity.data();
  for (size_t e = 0; e < mesh.connectivity.size(); e += static_cast<size_t>(npe)) std::swap(c[e], c[e + 1]);
}

void FlipWindingOrder(ModelData& data, Error& error) {
  if (!error.IsOK()) return;
  if (data.mesh) FlipWindingOrder(*data.mesh, error);
  if (data.visualMesh) FlipWindingOrder(*data.visualMesh, error);
}

}  // namespace kelvo::model
