#pragma once

#include "kelvo_core/math/value_types.h"
#include "kelvo_core/utils/dynamic_array.h"
#include "kelvo_core/utils/span.h"

namespace kelvo {

// Dense grid of samples over an axis-aligned box: sample (0,0,0) at the min corner, sample
// (nx-1, ny-1, nz-1) at the max corner; sample (i, j, k) is entry (i*ny + j)*nz + k.
template <typename T>
class alignas(32) DenseGrid3D {
 public:
  // gridDims at least 2 per axis; optionalValues empty (zero-filled grid) or exactly nx*ny*nz
  // values, taken over. Bad dimensions or sizes are reported through the assertion hook and
  // replaced by 2 per axis and a zero-filled grid.
  DenseGrid3D(const Int3& gridDims, const Aabb& bounds, const Aabb& negativeValueBounds,
              DynamicArray<T>&& optionalValues);

  // Trilinear interpolation at grid-space points. The interior form expects points inside the
  // box (it clamps to the boundary cells); the extrapolating form adds the distance to the box
  // for points outside it.
  void SampleValues(Span<const Real3> points, Span<T> out) const;
  void SampleValuesExtrapolated(Span<const Real3> points, Span<T> out) const;
  // Gradients of the interpolant (of the extrapolated value in the extrapolating form).
  void SampleGradients(Span<const Real3> points, Span<Real3> out) const;
  void SampleGradientsExtrapolated(Span<const Real3> points, Span<Real3> out) const;

  const Aabb& GetBounds() const { return _bounds; }
  const Aabb& GetNegativeValueBounds() const { return _negativeValueBounds; }
  const Real3& GetSpacing() const { return _spacing; }
  const Real3& GetInverseSpacing() const { return _inverseSpacing; }
  const Int3& GetGridDims() const { return _gridDims; }
  const DynamicArray<T>& GetValues() const { return _values; }
  DynamicArray<T>& GetValues() { return _values; }
  Real3 SamplePosition(int i, int j, int k) const;

 private:
  template <bool kExtrapolate>
  void Values(Span<const Real3> points, Span<T> out) const;
  template <bool kExtrapolate>
  void Gradients(Span<const Real3> points, Span<Real3> out) const;

  Aabb _bounds;
  Aabb _negativeValueBounds;
  Real3 _spacing{{0.0, 0.0, 0.0}};
  Real3 _inverseSpacing{{0.0, 0.0, 0.0}};
  Int3 _gridDims{{0, 0, 0}};
  DynamicArray<T> _values;
};

extern template class DenseGrid3D<double>;

}  // namespace kelvo
