// Scale-rotation-translation transforms and coordinate-space conversion of model data.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>

#include "kelvo_core/model/model_utils.h"
#include "kelvo_core/utils/coordinate_space_converter_inl.h"
#include "kelvo_core/utils/task_scheduler.h"
#include "model_math.h"

namespace kelvo {

namespace {

constexpr int kMinPointChunk = 8192;

// Runs body(first, last) over [0, count) in parallel chunks; counts beyond the 32-bit range of the
// scheduler's loops are cut into slices.
template <typename F>
void ForPoints(const char* label, size_t count, const F& body) {
  // Loop indices are ints relative to base, and base is added back in size_t. Three billion points
  // run as slices of 2147483647 and 852516353.
  for (size_t base = 0; base < count; base += size_t(INT_MAX)) {
    const int n = static_cast<int>(std::min<size_t>(count - base, size_t(INT_MAX)));
    ParallelForRange(label, 0, n, kMinPointChunk, INT_MAX,
                     [&](int b, int e) { body(base + size_t(b), base + size_t(e)); });
  }
}

}  // namespace

// Takes the matrix transposed: c[0] to c[2] are the columns of the linear part and c[3] is the
// translation. Each point is copied before its output is written, so out and in may be the same
// span. The shorter span sets the count.
void ArrayTransformPoints_MatT(Span<Real3> out, Span<const Real3> in, const double c[4][4]) {
  ForPoints("TransformPoints", std::min(out.size, in.size), [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const Real3 p = in[i];
      for (int k = 0; k < 3; ++k)
        out[i][k] = std::fma(p[0], c[0][k], std::fma(p[1], c[1][k], std::fma(p[2], c[2][k], c[3][k])));
    }
  });
}

// The same layout without a translation, for directions. It may also run in place.
void ArrayRotateVectors_MatT(Span<Real3> out, Span<const Real3> in, const double c[3][4]) {
  ForPoints("RotateVectors", std::min(out.size, in.size), [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const Real3 v = in[i];
      for (int k = 0; k < 3; ++k) out[i][k] = std::fma(v[0], c[0][k], std::fma(v[1], c[1][k], v[2] * c[2][k]));
    }
  });
}

// Splits an affine matrix into a scale, applied first, then a rotation and a translation. Column
// lengths give the scale, which is exact only when the columns are perpendicular. For diag(2, 3,
// -4) the result is scale (-2, 3, 4) with a half turn about y.
void DecomposeAffineMatrix(const double m[4][4], Real3& scale, Quaternion& rotation, Real3& translation) {
  Real3 c[3];
  double length[3];
  for (int j = 0; j < 3; ++j) {
    c[j] = Real3{{m[0][j], m[1][j], m[2][j]}};
    length[j] = Length(c[j]);
  }
  // A negative determinant means the matrix mirrors, which no rotation can express. The mirror
  // goes into the sign of the x scale.
  if (Dot(c[0], Cross(c[1], c[2])) < 0.0) length[0] = -length[0];
  double q[3][3];
  for (int j = 0; j < 3; ++j) {
    // Dividing by the signed length also negates the first column in the mirrored case, so q is a
    // proper rotation as RotationFromMatrix requires. DBL_MIN avoids 0/0 for a zero column.
    for (int i = 0; i < 3; ++i) q[i][j] = c[j][i] / (length[j] + DBL_MIN);
  }
  rotation = model::detail::RotationFromMatrix(q);
  scale = Real3{{length[0], length[1], length[2]}};
  translation = Real3{{m[0][3], m[1][3], m[2][3]}};
}

}  // namespace kelvo

namespace kelvo::model {

namespace detail {

Quaternion RotationFromMatrix(const double q[3][3]) {
  // The trace of a rotation matrix is 1 + 2 cos(angle). Rounding can push the result slightly
  // outside [-1, 1], where acos would return NaN, hence the clamp.
  const double cosA = std::clamp(((q[0][0] + q[1][1] + q[2][2]) - 1.0) * 0.5, -1.0, 1.0);
  const double angle = std::acos(cosA);
  // With almost no turn the axis is undefined, so the identity is returned.
  if (std::fabs(angle) <= 1e-6) return QuaternionIdentity();
  constexpr double kPi = 3.141592653589793;
  constexpr double kHalfSqrt2 = 0.7071067811865476;
  Real3 axis;
  double halfAngle;
  // Near a half turn sin(angle) approaches zero and the antisymmetric part used further down
  // vanishes. The symmetric part still holds the axis a: (q[i][i] + 1) / 2 is a[i] squared and
  // (q[i][j] + q[j][i]) / 4 is a[i] a[j]. Angles in this band are treated as exactly pi.
  if (std::fabs(angle - kPi) <= 0.001) {
    halfAngle = 1.5707963267948966;
    const double xx = (q[0][0] + 1) / 2, yy = (q[1][1] + 1) / 2, zz = (q[2][2] + 1) / 2;
    const double xy = (q[0][1] + q[1][0]) / 4, xz = (q[0][2] + q[2][0]) / 4, yz = (q[1][2] + q[2][1]) / 4;
    // The largest squared component is picked as the divisor, so the division stays well
    // conditioned. For diag(-1, 1, -1) yy is 1 and the others 0, giving the axis (0, 1, 0). The
    // min guards against rounding above one.
    if (xx > yy && xx > zz) {
      const double x = std::sqrt(std::min(xx, 1.0));
      axis = xx < 0.001 ? Real3{{0, kHalfSqrt2, kHalfSqrt2}} : Real3{{x, xy / x, xz / x}};
    } else if (yy > zz) {
      const double y = std::sqrt(std::min(yy, 1.0));
      axis = yy < 0.001 ? Real3{{kHalfSqrt2, 0, kHalfSqrt2}} : Real3{{xy / y, y, yz / y}};
    } else {
      const double z = std::sqrt(std::min(zz, 1.0));
      axis = zz < 0.001 ? Real3{{kHalfSqrt2, kHalfSqrt2, 0}} : Real3{{xz / z, yz / z, z}};
    }
  } else {
    // Away from a half turn, q[2][1] - q[1][2] equals 2 a[0] sin(angle), and the other pairs
    // follow the same pattern. A quarter turn about z has q[1][0] = 1 and q[0][1] = -1, so k = 0.5
    // gives the axis (0, 0, 1).
    const double k = 0.5 / std::sin(angle);
    axis = Real3{{(q[2][1] - q[1][2]) * k, (q[0][2] - q[2][0]) * k, (q[1][0] - q[0][1]) * k}};
    halfAngle = angle / 2;
  }
  // Normalizing removes rounding errors left in the axis, so the quaternion has unit length.
  const Real3 v = Normalize(axis) * std::sin(halfAngle);
  return Quaternion{v[0], v[1], v[2], std::cos(halfAngle)};
}

}  // namespace detail

namespace {

using detail::CanonicalRotation;
using detail::ExactlyUniformByAbsoluteValue;
using detail::IsExactly;
using detail::NearlyEqual;
using detail::UniformAndPositive;
using detail::UniformByAbsoluteValue;

Real3 Abs(const Real3& v) { return Real3{{std::fabs(v[0]), std::fabs(v[1]), std::fabs(v[2])}}; }

// Here the matrix multiplies a column vector, with the translation in the fourth column. The array
// versions above take the transposed layout.
Real3 ApplyPoint(const double m[4][4], const Real3& p) {
  Real3 r;
  for (int i = 0; i < 3; ++i) r[i] = m[i][0] * p[0] + m[i][1] * p[1] + m[i][2] * p[2] + m[i][3];
  return r;
}

// Ignores the fourth column, so directions are not translated.
Real3 ApplyVector(const double m[3][4], const Real3& v) {
  Real3 r;
  for (int i = 0; i < 3; ++i) r[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
  return r;
}

// [R(q) diag(s) | t] over (0, 0, 0, 1).
void AffineMatrix(const Real3& s, const Quaternion& q, const Real3& t, double m[4][4]) {
  double r[3][3];
  detail::RotationMatrix(q, r);
  for (int i = 0; i < 3; ++i) {
    // Scaling column j by s[j] makes the scale act before the rotation, along the unrotated axes.
    for (int j = 0; j < 3; ++j) m[i][j] = r[i][j] * s[j];
    m[i][3] = t[i];
    m[3][i] = 0.0;
  }
  m[3][3] = 1.0;
}

// The product applies b first and then a. out must be a different array from both inputs, since it
// is written while they are still being read.
void Multiply(const double a[4][4], const double b[4][4], double out[4][4]) {
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      double sum = 0.0;
      for (int k = 0; k < 4; ++k) sum += a[i][k] * b[k][j];
      out[i][j] = sum;
    }
  }
}

// Views the flat values as points in place. One or two values left over at the end would be
// outside the view, so callers check the size first.
Span<Real3> AsPoints(DynamicArray<double>& values) {
  return Span<Real3>(reinterpret_cast<Real3*>(values.data()), values.size() / 3);
}

void TransformPointsInPlace(DynamicArray<double>& coordinates, const double pointMatrix[4][4]) {
  double columns[4][4];
  for (int i = 0; i < 4; ++i) {
    // Transposes into the layout ArrayTransformPoints_MatT expects, which puts the translation in
    // row 3.
    for (int j = 0; j < 4; ++j) columns[j][i] = pointMatrix[i][j];
  }
  const Span<Real3> points = AsPoints(coordinates);
  ArrayTransformPoints_MatT(points, points, columns);
}

void TransformMeshPoints(MeshData& mesh, const double pointMatrix[4][4], Error& error) {
  if (mesh.coordinates.size() % 3 != 0) {
    KELVO_SET_ERROR(error, "Coordinates array size must be a multiple of three.");
    return;
  }
  TransformPointsInPlace(mesh.coordinates, pointMatrix);
}

// A box holds only a center, a rotation and half extents, so it cannot represent the shear that a
// non-uniform scale causes on rotated axes. That case is refused before anything changes.
void TransformBox(Box& box, const ScaledTransform& xf, Error& error) {
  const Quaternion& r = box.rotation;
  // Both signs of w are tested because they describe the same rotation.
  const bool nearIdentity = std::fabs(r.x) <= 1e-6 && std::fabs(r.y) <= 1e-6 && std::fabs(r.z) <= 1e-6 &&
                            (std::fabs(r.w - 1.0) <= 1e-6 || std::fabs(r.w + 1.0) <= 1e-6);
  const Real3& s = xf.scale;
  if (!nearIdentity && !UniformByAbsoluteValue(s)) {
    KELVO_SET_ERROR(error, "Cannot apply non-uniform scale to a rotated implicit box.");
    return;
  }
  // When the box is aligned with the axes, or the scale is positive and uniform, scaling does not
  // turn the box and the rotations simply multiply. Mirrors need no care for an aligned box, as it
  // is symmetric about its own axes.
  if (IsExactly(r, 1.0) || IsExactly(r, -1.0) || (s[0] > 0.0 && s[0] == s[1] && s[0] == s[2])) {
    box.rotation = Normalize(xf.rotation * r);
  } else {
    // For a mirrored or only nearly aligned box, the full matrices are multiplied and just the
    // rotation is taken from the result. The center and extents are computed below in every case.
    double own[4][4], combined[4][4];
    AffineMatrix(Real3{{1.0, 1.0, 1.0}}, r, box.center, own);
    Multiply(xf.pointMatrix, own, combined);
    Real3 scale, translation;
    Quaternion rotation;
    DecomposeAffineMatrix(combined, scale, rotation, translation);
    box.rotation = Normalize(rotation);
  }
  box.halfExtents = Abs(s) * box.halfExtents;
  box.center = ApplyPoint(xf.pointMatrix, box.center);
}

// The plane holds the points x with Dot(normal, x) equal to distance. Normals follow the inverse
// of the scale, and the signs of the scale are already in vectorMatrix.
void TransformPlane(Plane& plane, const ScaledTransform& xf) {
  const Real3& s = xf.scale;
  if (ExactlyUniformByAbsoluteValue(s)) {
    plane.normal = ApplyVector(xf.vectorMatrix, plane.normal);
    // Uses the normal assigned just above, so the order matters. Normal (0, 0, 1) at distance 1
    // with scale 2 and translation (0, 0, 3) gives distance 2 + 3 = 5.
    plane.distance = std::fabs(s[0]) * plane.distance + Dot(plane.normal, xf.translation);
    return;
  }
  // With unequal scales the normal is divided by them and then brought back to unit length by f,
  // and the distance takes the same factor. Normal (0, 0, 1) at distance 1 with scale (1, 1, 4)
  // gives m = (0, 0, 0.25), f = 4 and distance 4.
  const Real3 m = ApplyVector(xf.vectorMatrix, plane.normal / Abs(s));
  const double f = 1.0 / (Length(m) + DBL_MIN);
  plane.normal = Normalize(m * f);
  plane.distance = f * plane.distance + Dot(plane.normal, xf.translation);
}

// All checks run before any axis is changed, so a failure here leaves the axes as they were.
void TransformFrameAxes(ModelData& data, const ScaledTransform& xf, Error& error) {
  if (!data.mesh) KELVO_SET_ERROR(error, "Model has element frame axes but no simulation mesh.");
  if (!error.IsOK()) return;
  const MeshData& mesh = *data.mesh;
  DynamicArray<double>& axes = *data.elementFrameAxes;
  if (mesh.nodesPerElement != 2)
    KELVO_SET_ERROR(error, "Element frame axes can only be transformed for polyline meshes.");
  const int64_t numNodes = static_cast<int64_t>(mesh.coordinates.size() / 3);
  // A closed polyline has as many segments as nodes, an open one has one fewer. Four nodes with 8
  // connectivity entries need 12 axis values; with 6 entries they need 9.
  const bool closed = mesh.nodesPerElement == 2 && int64_t(mesh.connectivity.size()) == 2 * numNodes;
  const int64_t elements = closed ? numNodes : numNodes - 1;
  if (static_cast<int64_t>(axes.size()) != 3 * elements) {
    KELVO_SET_ERROR(error, "Element frame axes array size is incorrect. Expected 3 values per element.");
  }
  for (double v : axes) {
    if (!std::isfinite(v)) {
      KELVO_SET_ERROR(error, "Element frame axes must be finite.");
      break;
    }
  }
  if (!error.IsOK()) return;
  const Span<Real3> vectors = AsPoints(axes);
  // Rotating or mirroring keeps lengths, so no rescaling to unit length follows in this case.
  if (ExactlyUniformByAbsoluteValue(xf.scale)) {
    double columns[3][4] = {};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) columns[j][i] = xf.vectorMatrix[i][j];
    }
    ArrayRotateVectors_MatT(vectors, vectors, columns);
    return;
  }
  // Axes transform like plane normals, by the inverse scale, and are then normalized.
  // ApplyTransform has already refused scales near zero, which would divide by zero here.
  const Real3 inverse{{1.0 / std::fabs(xf.scale[0]), 1.0 / std::fabs(xf.scale[1]), 1.0 / std::fabs(xf.scale[2])}};
  for (Real3& a : vectors) a = Normalize(ApplyVector(xf.vectorMatrix, a * inverse));
}

// Restores the rule that an absent part means the identity. Only exact identities are dropped;
// other rotations are rescaled to unit length.
void CleanUpSdfTransform(GridSdfData& sdf) {
  if (sdf.scale && *sdf.scale == Real3{{1.0, 1.0, 1.0}}) sdf.scale.reset();
  if (sdf.rotation) {
    if (IsExactly(*sdf.rotation, 1.0) || IsExactly(*sdf.rotation, -1.0)) {
      sdf.rotation.reset();
    } else {
      sdf.rotation = CanonicalRotation(*sdf.rotation);
    }
  }
  if (sdf.translation && *sdf.translation == Real3{{0.0, 0.0, 0.0}}) sdf.translation.reset();
}

// Recomposes the grid's own transform with xf; drops the grid when it cannot follow the scale.
void TransformSdf(ModelData& data, const ScaledTransform& xf) {
  GridSdfData& sdf = *data.sdf;
  const Real3& s = xf.scale;
  // Stored distances stay correct up to one factor only under a uniform scale, mirrored or not.
  // Stretching the axes differently would make them wrong, so the grid is dropped.
  bool drop = !UniformByAbsoluteValue(s);
  // A grid whose own scale has nearly collapsed, or whose quaternion is nearly zero, has no usable
  // transform to build on.
  if (sdf.scale &&
      std::min({std::fabs((*sdf.scale)[0]), std::fabs((*sdf.scale)[1]), std::fabs((*sdf.scale)[2])}) <= 1e-6) {
    drop = true;
  }
  if (sdf.rotation) {
    const Quaternion& r = *sdf.rotation;
    if (std::fabs(r.x) <= 1e-6 && std::fabs(r.y) <= 1e-6 && std::fabs(r.z) <= 1e-6 && std::fabs(r.w) <= 1e-6)
      drop = true;
  }
  if (drop) {
    data.sdf.reset();
    return;
  }
  // A scale that passed the nearly uniform test may still differ slightly between axes or in sign.
  // The mean magnitude is used on all three axes with each sign kept, so (2, -2, 2) stays as it
  // is.
  Real3 u = s;
  if (!(s[0] == s[1] && s[0] == s[2])) {
    const double a = (std::fabs(s[0]) + std::fabs(s[1]) + std::fabs(s[2])) / 3;
    for (int i = 0; i < 3; ++i) u[i] = s[i] >= 0.0 ? a : -a;
  }
  // With no transform of its own, the grid simply takes over the new one.
  if (!sdf.scale && !sdf.rotation && !sdf.translation) {
    sdf.scale = u;
    sdf.rotation = xf.rotation;
    sdf.translation = xf.translation;
    CleanUpSdfTransform(sdf);
    return;
  }
  const Real3 gs = sdf.scale.value_or(Real3{{1.0, 1.0, 1.0}});
  const Quaternion gq = sdf.rotation ? CanonicalRotation(*sdf.rotation) : QuaternionIdentity();
  const Real3 gt = sdf.translation.value_or(Real3{{0.0, 0.0, 0.0}});
  // Positive uniform scales commute with rotations, so the parts combine directly without a
  // matrix. Grid scale 2 and translation (1, 0, 0) under scale 3 and translation (0, 0, 5) become
  // scale 6 and translation (3, 0, 5).
  if (UniformAndPositive(gs) && UniformAndPositive(u)) {
    const double k = u[0] * gs[0];
    sdf.scale = Real3{{k, k, k}};
    sdf.rotation = xf.rotation * gq;
    sdf.translation = Rotate(xf.rotation, gt * u[0]) + xf.translation;
  } else {
    // A negative component does not commute with rotation, so the transforms are multiplied as
    // matrices and split again. inner is the grid's own transform and acts first.
    double outer[4][4], inner[4][4], combined[4][4];
    AffineMatrix(u, xf.rotation, xf.translation, outer);
    AffineMatrix(gs, gq, gt, inner);
    Multiply(outer, inner, combined);
    Real3 scale, translation;
    Quaternion rotation;
    DecomposeAffineMatrix(combined, scale, rotation, translation);
    if (!(scale[0] == scale[1] && scale[0] == scale[2])) {
      const double a = (std::fabs(scale[0]) + std::fabs(scale[1]) + std::fabs(scale[2])) / 3;
      for (int i = 0; i < 3; ++i) scale[i] = scale[i] >= 0.0 ? a : -a;
    }
    sdf.scale = scale;
    sdf.rotation = rotation;
    sdf.translation = translation;
  }
  CleanUpSdfTransform(sdf);
}

}  // namespace

// Prepares both matrices once for all parts of a model. pointMatrix carries the full scale, while
// vectorMatrix carries only its signs and so keeps lengths. Scale (-2, 3, 4) without rotation
// gives diag(-2, 3, 4) and diag(-1, 1, 1).
ScaledTransform MakeScaledTransform(const Real3& scale, const TransformRT& transform) {
  ScaledTransform xf;
  xf.scale = scale;
  // The canonical form lets ApplyTransform recognise the identity by exact comparison. A zero
  // quaternion stays zero and is refused there.
  xf.rotation = CanonicalRotation(transform.rotation);
  xf.translation = transform.translation;
  double r[3][3];
  detail::RotationMatrix(xf.rotation, r);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) xf.vectorMatrix[i][j] = scale[j] >= 0.0 ? r[i][j] : -r[i][j];
    xf.vectorMatrix[i][3] = 0.0;
  }
  AffineMatrix(scale, xf.rotation, xf.translation, xf.pointMatrix);
  return xf;
}

// Transforms the parts in place, one after another. If a later part fails, earlier ones have
// already been changed, so the data is not restored on error.
void ApplyTransform(ModelData& data, const ScaledTransform& xf, Error& error) {
  if (!error.IsOK()) return;
  const Real3& s = xf.scale;
  const Quaternion& q = xf.rotation;
  const Real3& t = xf.translation;
  bool finite = std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
  for (int i = 0; i < 3; ++i) finite = finite && std::isfinite(s[i]) && std::isfinite(t[i]);
  if (!finite) KELVO_SET_ERROR(error, "Parameters must be finite.");
  if (detail::QuaternionNorm(q) <= 1e-6) KELVO_SET_ERROR(error, "Rotation quaternion cannot have zero magnitude.");
  if (std::min({std::fabs(s[0]), std::fabs(s[1]), std::fabs(s[2])}) < DBL_EPSILON) {
    KELVO_SET_ERROR(error, "Scale of zero is not allowed since it would result in zero volume.");
  }
  if (!error.IsOK()) return;
  // An exact identity returns early, which keeps every value bit for bit.
  if (IsExactly(q, 1.0) && t == Real3{{0.0, 0.0, 0.0}} && s == Real3{{1.0, 1.0, 1.0}}) return;

  // This refusal comes before any part is touched, so the data stays unchanged.
  if (data.material && !UniformAndPositive(s) &&
      (!data.material->anisoTheta.empty() || !data.material->anisoPhi.empty())) {
    KELVO_SET_ERROR(error,
                    "Transformation of per-element ActiveNeoHookean material data (anisoTheta and anisoPhi) is not "
                    "currently supported.");
    return;
  }
  if (data.box) TransformBox(*data.box, xf, error);
  if (data.sphere && error.IsOK()) {
    if (!UniformByAbsoluteValue(s)) {
      KELVO_SET_ERROR(error, "Cannot apply non-uniform scale to an implicit sphere.");
    } else {
      data.sphere->center = ApplyPoint(xf.pointMatrix, data.sphere->center);
      // The radius takes the absolute scale, so a mirror leaves it positive.
      data.sphere->radius = std::fabs(s[0]) * data.sphere->radius;
    }
  }
  if (data.plane && error.IsOK()) TransformPlane(*data.plane, xf);
  if (data.mesh && error.IsOK()) TransformMeshPoints(*data.mesh, xf.pointMatrix, error);
  if (data.elementFrameAxes) {
    // Needs only the mesh's node and connectivity counts, which transforming the points does not
    // alter.
    TransformFrameAxes(data, xf, error);
    if (!error.IsOK()) return;
  }
  if (data.visualMesh && error.IsOK()) TransformMeshPoints(*data.visualMesh, xf.pointMatrix, error);
  if (data.sdf && error.IsOK()) TransformSdf(data, xf);
  // An odd number of negative scales mirrors the mesh and turns its elements inside out; flipping
  // the winding undoes that. Scale (-1, -1, 1) is just a half turn and needs no flip.
  if (s[0] * s[1] * s[2] < 0.0 && error.IsOK()) {
    if (data.mesh) FlipWindingOrder(*data.mesh, error);
    if (data.visualMesh) FlipWindingOrder(*data.visualMesh, error);
  }
}

void BakeTransform(ModelData& data, const Real3& scale, const TransformRT& transform, Error& error) {
  if (!error.IsOK()) return;
  ApplyTransform(data, MakeScaledTransform(scale, transform), error);
}

void BakeTransform(ModelData& data, const Real3& scale, const Quaternion& rotation, const Real3& translation,
                   Error& error) {
  BakeTransform(data, scale, TransformRT{rotation, translation}, error);
}

namespace {

// Validates both spaces; true when there is something to convert.
bool NeedsConversion(const CoordinateSpace& from, const CoordinateSpace& to, Error& error) {
  if (!error.IsOK()) return false;
  CoordinateSpace::Validate(from, error);
  CoordinateSpace::Validate(to, error);
  if (!error.IsOK()) return false;
  // Equal spaces give false without an error. A failed validation also gives false, so callers
  // return in both cases and error tells them apart.
  return !(from.axes == to.axes && from.unitsPerMeter == to.unitsPerMeter);
}

}  // namespace

void BakeCoordinateSpaceTransform(MeshData& data, const CoordinateSpace& fromSpace, const CoordinateSpace& toSpace,
                                  Error& error) {
  if (!NeedsConversion(fromSpace, toSpace, error)) return;
  const CoordinateSpaceConverter converter(fromSpace, toSpace);
  TransformMeshPoints(data, converter.pointMatrix, error);
  // A change of handedness reverses the orientation of the elements, so the node order is swapped
  // to match. If the points could not be transformed, the flip sees the error and does nothing.
  if (converter.flipsHandedness) FlipWindingOrder(data, error);
}

// Expresses the conversion as a ScaledTransform, so that ApplyTransform handles every part of the
// model, including the winding flip triggered by the negative scale.
void BakeCoordinateSpaceTransform(ModelData& data, const CoordinateSpace& fromSpace, const CoordinateSpace& toSpace,
                                  Error& error) {
  if (!NeedsConversion(fromSpace, toSpace, error)) return;
  const CoordinateSpaceConverter converter(fromSpace, toSpace);
  const double k = converter.unitScale;
  double proper[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) proper[i][j] = converter.axisMatrix[i][j];
  }
  // A mirror is carried by a negative x scale, so that the rotation stays proper.
  if (converter.flipsHandedness) {
    // Negating the first column makes the determinant positive, and the negative x scale below
    // negates it back. With axisMatrix diag(1, 1, -1), proper is diag(-1, 1, -1), a half turn
    // about y, and multiplying by (-k, k, k) gives k diag(1, 1, -1).
    for (int i = 0; i < 3; ++i) proper[i][0] = -proper[i][0];
  }
  ScaledTransform xf;
  xf.scale = Real3{{converter.flipsHandedness ? -k : k, k, k}};
  xf.rotation = detail::RotationFromMatrix(proper);
  xf.translation = Real3{{0.0, 0.0, 0.0}};
  // Both matrices are copied from the converter instead of rebuilt from the quaternion, which
  // avoids its rounding. They must describe the same mapping as scale and rotation, since some
  // parts use the matrices and others the separate values.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) xf.vectorMatrix[i][j] = converter.axisMatrix[i][j];
    xf.vectorMatrix[i][3] = 0.0;
  }
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) xf.pointMatrix[i][j] = converter.pointMatrix[i][j];
  }
  ApplyTransform(data, xf, error);
}

}  // namespace kelvo::model
