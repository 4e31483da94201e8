/*
 * Stores signed distances on a regular grid and answers contact queries by trilinear
 * interpolation. One GridSdf constructor derives the grid's resolution from a mesh and fills the
 * samples through a mesh collider; the other takes ready values with a scale, rotation and
 * translation, and builds the matrices between grid and parent frames. QueryPoints moves points
 * into the grid frame, drops those outside a box, samples values in batches, and samples gradients
 * just for the points within the threshold. Both constructors report problems through the error
 * argument and set _grid only after their checks pass, so the queries test it first.
 */
#include "kelvo_core/geometry/grid_sdf.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>
#include <new>

#include "kelvo_core/geometry/vec3.h"
#include "kelvo_core/utils/debug.h"
#include "kelvo_core/utils/task_scheduler.h"

namespace kelvo {

using geo::V3;

namespace {
using geo::kInf;
}  // namespace

// ---------------------------------------------------------------------------------------------
// Dense grid

template <typename T>
DenseGrid3D<T>::DenseGrid3D(const Int3& gridDims, const Aabb& bounds, const Aabb& negativeValueBounds,
                            DynamicArray<T>&& optionalValues) {
  // Two samples per axis are the minimum because the spacing divides by dims - 1. If the assertion
  // does not stop the program, short axes are raised to 2 and the supplied values are passed over
  // for zeros.
  const bool dimsOk = (gridDims[0] >= 2) && (gridDims[1] >= 2) && (gridDims[2] >= 2);
  KELVO_ASSERT_MSG(dimsOk, "Invalid grid dimensions. The smallest grid has 8 samples for the corners of one voxel.");
  _bounds = bounds;
  for (int a = 0; a < 3; ++a) {
    // Clipping to the grid means the gaps between the two boxes, which QueryPoints uses as its
    // margin, cannot be negative.
    _negativeValueBounds.min[a] = std::max(bounds.min[a], negativeValueBounds.min[a]);
    _negativeValueBounds.max[a] = std::min(bounds.max[a], negativeValueBounds.max[a]);
    _gridDims[a] = std::max(gridDims[a], 2);
    // Samples lie on both end faces, so 5 samples across [0, 1] are 0.25 apart and bound 4 cells.
    _spacing[a] = (_bounds.max[a] - _bounds.min[a]) / static_cast<double>(_gridDims[a] - 1);
    _inverseSpacing[a] = 1.0 / _spacing[a];
  }
  const size_t dataSize = size_t(_gridDims[0]) * size_t(_gridDims[1]) * size_t(_gridDims[2]);
  // Whatever storage the argument still holds afterwards goes back to its allocator here.
  DynamicArray<T> given(std::move(optionalValues));
  const bool take = dimsOk && !given.empty();
  if (take) KELVO_ASSERT_MSG(given.size() == dataSize, "Array size mismatch");
  // A matching array is moved in rather than copied; one of the wrong length leaves a grid of
  // zeros.
  if (take && given.size() == dataSize) {
    _values = std::move(given);
  } else {
    _values.Resize(dataSize, T(0));
  }
}

template <typename T>
Real3 DenseGrid3D<T>::SamplePosition(int i, int j, int k) const {
  // The fused multiply-add rounds once. With a minimum of -1 and a spacing of 0.25, index 3 lies
  // at -0.25.
  return Real3{{std::fma(double(i), _spacing[0], _bounds.min[0]), std::fma(double(j), _spacing[1], _bounds.min[1]),
                std::fma(double(k), _spacing[2], _bounds.min[2])}};
}

namespace {

// Cell index and weight along one axis; points on or beyond the max face use the last cell with
// weight 1, points below the min face (or without a finite grid coordinate) the first cell with 0.
inline void CellOf(double q, double min, double inverseSpacing, int n, int& i, double& t) {
  // With n = 5, min = 0 and a spacing of 0.25, q = 0.6 gives f = 2.4, so cell 2 with weight 0.4,
  // while q = 1 gives f = 4 and so cell 3 with weight 1.
  const double f = (q - min) * inverseSpacing;
  const double fl = std::floor(f);
  if (fl > double(n - 2)) {
    i = n - 2;
    t = 1.0;
  } else if (!(fl >= 0.0)) {
    i = 0;
    t = 0.0;
  } else {
    // The cast follows both range tests, so its input lies in 0 to n - 2: it cannot overflow, and
    // sample i + 1 exists.
    i = static_cast<int>(fl);
    t = f - fl;
  }
}

struct Cell {
  double c[2][2][2];  // c[a][b][c] = sample (i + a, j + b, k + c)
  double tx, ty, tz;
};

template <typename T>
inline Cell LoadCell(const DenseGrid3D<T>& g, const Real3& q) {
  const Int3& n = g.GetGridDims();
  const Real3& inv = g.GetInverseSpacing();
  const Aabb& b = g.GetBounds();
  int i, j, k;
  Cell cell;
  CellOf(q[0], b.min[0], inv[0], n[0], i, cell.tx);
  CellOf(q[1], b.min[1], inv[1], n[1], j, cell.ty);
  CellOf(q[2], b.min[2], inv[2], n[2], k, cell.tz);
  const T* v = g.GetValues().data();
  for (int a = 0; a < 2; ++a) {
    for (int bb = 0; bb < 2; ++bb) {
      // Samples are stored with x slowest and z fastest, so the z neighbour is the next element.
      // For dims (3, 4, 5), sample (1, 2, 3) is at (1 * 4 + 2) * 5 + 3 = 33.
      const size_t base = (size_t(i + a) * size_t(n[1]) + size_t(j + bb)) * size_t(n[2]) + size_t(k);
      cell.c[a][bb][0] = v[base];
      cell.c[a][bb][1] = v[base + 1];
    }
  }
  return cell;
}

// Gives u + t * (w - u), which is exactly u at t = 0; Lerp(2, 6, 0.25) is 3.
inline double Lerp(double u, double w, double t) { return std::fma(t, w - u, u); }

// Offset of q from the box (zero inside).
inline V3 OutsideOffset(const Real3& q, const Aabb& b) {
  return V3{q[0] - std::clamp(q[0], b.min[0], b.max[0]), q[1] - std::clamp(q[1], b.min[1], b.max[1]),
            q[2] - std::clamp(q[2], b.min[2], b.max[2])};
}

}  // namespace

// Interpolates along z, then y, then x. Outside the grid LoadCell clamps to the boundary, so the
// interpolated part is the value at the nearest boundary position; extrapolation adds the distance
// to that position, so a boundary value of 0.2 seen from 0.5 away becomes 0.7. The output must
// have room for one entry per point.
template <typename T>
template <bool kExtrapolate>
void DenseGrid3D<T>::Values(Span<const Real3> points, Span<T> out) const {
  for (size_t p = 0; p < points.size; ++p) {
    const Cell c = LoadCell(*this, points[p]);
    const double e00 = Lerp(c.c[0][0][0], c.c[0][0][1], c.tz), e01 = Lerp(c.c[0][1][0], c.c[0][1][1], c.tz);
    const double e10 = Lerp(c.c[1][0][0], c.c[1][0][1], c.tz), e11 = Lerp(c.c[1][1][0], c.c[1][1][1], c.tz);
    const double b0 = Lerp(e00, e01, c.ty), b1 = Lerp(e10, e11, c.ty);
    double value = Lerp(b0, b1, c.tx);
    if constexpr (kExtrapolate) value += geo::Length(OutsideOffset(points[p], _bounds));
    out[p] = value;
  }
}

// Differentiates the trilinear interpolant itself: along an axis it takes the differences between
// opposite samples, blends them with the weights of the other two axes, and divides by the
// spacing. The result is not normalised, and it can jump from one cell to the next.
template <typename T>
template <bool kExtrapolate>
void DenseGrid3D<T>::Gradients(Span<const Real3> points, Span<Real3> out) const {
  for (size_t p = 0; p < points.size; ++p) {
    const Cell c = LoadCell(*this, points[p]);
    const double tx = c.tx, ty = c.ty;
    const double e00 = Lerp(c.c[0][0][0], c.c[0][0][1], c.tz), e01 = Lerp(c.c[0][1][0], c.c[0][1][1], c.tz);
    const double e10 = Lerp(c.c[1][0][0], c.c[1][0][1], c.tz), e11 = Lerp(c.c[1][1][0], c.c[1][1][1], c.tz);
    const double b0 = Lerp(e00, e01, ty), b1 = Lerp(e10, e11, ty);
    double g[3];
    g[0] = (b1 - b0) * _inverseSpacing[0];
    g[1] = ((1.0 - tx) * (e01 - e00) + tx * (e11 - e10)) * _inverseSpacing[1];
    g[2] = ((1.0 - tx) * ((1.0 - ty) * (c.c[0][0][1] - c.c[0][0][0]) + ty * (c.c[0][1][1] - c.c[0][1][0])) +
            tx * ((1.0 - ty) * (c.c[1][0][1] - c.c[1][0][0]) + ty * (c.c[1][1][1] - c.c[1][1][0]))) *
           _inverseSpacing[2];
    // On axes where the point is outside, the slope is that of the added distance, the unit
    // offset's component; the other axes keep the grid's slope. An offset of (3, 4, 0) gives 0.6
    // and 0.8 for x and y. DBL_MIN keeps the divisor above zero.
    if constexpr (kExtrapolate) {
      const V3 d = OutsideOffset(points[p], _bounds);
      const double len = geo::Length(d) + DBL_MIN;
      const double da[3] = {d.x, d.y, d.z};
      for (int a = 0; a < 3; ++a) {
        const double q = points[p][a];
        if (!(_bounds.min[a] <= q && q <= _bounds.max[a])) g[a] = da[a] / len;
      }
    }
    out[p] = Real3{{g[0], g[1], g[2]}};
  }
}

// Beyond the bounds this repeats the boundary value, which is why QueryPoints uses it only when
// its candidates lie within the grid.
template <typename T>
void DenseGrid3D<T>::SampleValues(Span<const Real3> points, Span<T> out) const {
  Values<false>(points, out);
}
template <typename T>
void DenseGrid3D<T>::SampleValuesExtrapolated(Span<const Real3> points, Span<T> out) const {
  Values<true>(points, out);
}
template <typename T>
void DenseGrid3D<T>::SampleGradients(Span<const Real3> points, Span<Real3> out) const {
  Gradients<false>(points, out);
}
template <typename T>
void DenseGrid3D<T>::SampleGradientsExtrapolated(Span<const Real3> points, Span<Real3> out) const {
  Gradients<true>(points, out);
}

// The member definitions live in this source file, so another sample type needs its own
// instantiation here to link.
template class DenseGrid3D<double>;

// ---------------------------------------------------------------------------------------------
// Baking

namespace {

// The infinite threshold lets a sample find its contact however far it lies from the mesh.
ContactDetectionParams AllContacts() {
  ContactDetectionParams params;
  params.distanceThreshold = kInf;
  params.useBvh = true;
  return params;
}

}  // namespace

// Returns whether the mesh is closed, not whether the fill succeeded; the caller must check
// numFailed for that. Tasks write to disjoint rows, so the values need no locking.
bool FillSignedDistances(const std::shared_ptr<const TriangularMesh>& mesh, DenseGrid3D<double>& grid,
                         int64_t& numFailed) {
  MeshColliderBvh collider(mesh);
  collider.Build(false);
  const Int3 n = grid.GetGridDims();
  const int numRows = n[0] * n[1];
  double* values = grid.GetValues().data();
  const ContactDetectionParams params = AllContacts();
  std::atomic<int64_t> failed{0};
  std::atomic<int> nextRow{0};
  // Rows along z are handed out dynamically in small batches; each row starts its search from
  // triangle 0 and then from the previous sample's closest triangle, so a sample's value does
  // not depend on which task computed its row.
  constexpr int kRowsPerBatch = 4;
  auto runRows = [&](int) {
    int64_t localFailed = 0;
    for (;;) {
      // The atomic add gives a batch to exactly one task, so relaxed ordering is enough. With 10
      // rows the batches start at 0, 4 and 8, the last is cut to rows 8 and 9, and a start of 12
      // ends the loop.
      const int first = nextRow.fetch_add(kRowsPerBatch, std::memory_order_relaxed);
      if (first >= numRows) break;
      const int last = std::min(first + kRowsPerBatch, numRows);
      for (int row = first; row < last; ++row) {
        // Rows number the (i, j) pairs in storage order: with n[1] = 4, row 6 is i = 1, j = 2, and
        // its samples begin at 6 * n[2].
        const int i = row / n[1], j = row % n[1];
        int seed = 0;
        double* out = values + size_t(row) * size_t(n[2]);
        for (int k = 0; k < n[2]; ++k) {
          const Real3 p = grid.SamplePosition(i, j, k);
          Simd contact, normal;
          double distance = 0.0;
          if (collider.FindPointContact(Simd{{p[0], p[1], p[2], 0.0}}, params, contact, distance, normal, &seed)) {
            out[k] = distance;
          } else {
            out[k] = kInf;
            ++localFailed;
          }
          // A negative seed is no triangle index, so the next sample starts again from triangle 0.
          if (seed < 0) seed = 0;
        }
      }
    }
    failed.fetch_add(localFailed, std::memory_order_relaxed);
  };
  TaskScheduler* scheduler = TaskScheduler::GetCurrent();
  const int workers = scheduler ? scheduler->GetNumAvailableWorkers() : 0;
  // One task beyond the available workers, but no more than the number of full batches and at
  // least one; 10 rows give at most 2 tasks.
  const int tasks = std::min(workers + 1, std::max(1, numRows / kRowsPerBatch));
  ParallelForN("FillSignedDistances", tasks, 1, runRows);
  numFailed = failed.load();
  KELVO_ASSERT_MSG(numFailed == 0, "contacts.size() == samples.size()");
  return collider.IsMeshClosed();
}

// Fills the grid with a single batched contact query instead of one search per sample. The sample
// list is built in the grid's storage order, so the distances can be copied over directly. As
// above, the return value tells whether the mesh is closed.
bool FillSignedDistancesThroughContactQuery(const std::shared_ptr<const TriangularMesh>& mesh,
                                            DenseGrid3D<double>& grid, int64_t& numFailed) {
  const Int3 n = grid.GetGridDims();
  std::vector<Real3> samples;
  samples.reserve(size_t(n[0]) * size_t(n[1]) * size_t(n[2]));
  for (int i = 0; i < n[0]; ++i) {
    for (int j = 0; j < n[1]; ++j) {
      for (int k = 0; k < n[2]; ++k) samples.push_back(grid.SamplePosition(i, j, k));
    }
  }
  MeshColliderBvh collider(mesh);
  collider.Build(false);
  DynamicArray<int> pointIndices;
  DynamicArray<Real3> contacts;
  SdfInfo sdfInfo;
  bool success = false;
  FindPointContactsParallel(Span<const Real3>(samples.data(), samples.size()), &collider, AllContacts(),
                            TransformRT{}, pointIndices, contacts, sdfInfo, success, 5000);
  numFailed = int64_t(samples.size()) - int64_t(contacts.size());
  KELVO_ASSERT_MSG(contacts.size() == samples.size(), "contacts.size() == samples.size()");
  // The result holds an entry per contact found, so a missing one would shift those after it; the
  // copy is made only when the counts agree. It relies on contacts coming back in sample order.
  if (numFailed == 0) std::copy(sdfInfo.distances.begin(), sdfInfo.distances.end(), grid.GetValues().data());
  return collider.IsMeshClosed();
}

// ---------------------------------------------------------------------------------------------
// Construction

namespace {

// The reference length of the resolution mode, or a failure recorded in `error`.
bool ReferenceLength(const TriangularMesh& mesh, GridSdfResolutionMode mode, double& c, Error& error) {
  const Aabb& box = mesh.GetAabb();
  const double sx = box.max[0] - box.min[0], sy = box.max[1] - box.min[1], sz = box.max[2] - box.min[2];
  const std::vector<IntPair>& edges = mesh.GetEdges();
  const std::vector<Real3>& x = mesh.GetCoordinates();
  auto edgeLength = [&](const IntPair& e) { return geo::Length(geo::ToV3(x[size_t(e.first)]) - geo::ToV3(x[size_t(e.second)])); };
  // Axis modes measure the sides of the mesh's box and edge modes its edge lengths: sides 1, 2 and
  // 6 give 6, 1 or 3 for largest, smallest and mean. The caller multiplies the result by
  // resolutionDelta to get the cell size.
  switch (mode) {
    case GridSdfResolutionMode::LARGEST_AXIS:
    case GridSdfResolutionMode::SMALLEST_AXIS:
    case GridSdfResolutionMode::MEAN_AXIS: {
      if (mode == GridSdfResolutionMode::LARGEST_AXIS) {
        const double m = (sy > sx) ? sy : sx;
        c = (sz > m) ? sz : m;
      } else if (mode == GridSdfResolutionMode::SMALLEST_AXIS) {
        const double m = (sy < sx) ? sy : sx;
        c = (sz < m) ? sz : m;
      } else {
        c = (sz + (sx + sy)) / 3.0;
      }
      // A flat mesh has a side of length 0, which SMALLEST_AXIS would turn into a cell size of 0;
      // it is rejected here.
      if (!(std::isfinite(c) && c > 0.0)) {
        KELVO_SET_ERROR(error, "Mesh AABB side length must be finite and positive for SDF computation.");
        return false;
      }
      return true;
    }
    case GridSdfResolutionMode::LARGEST_EDGE:
    case GridSdfResolutionMode::SMALLEST_EDGE:
    case GridSdfResolutionMode::MEAN_EDGE: {
      // Without edges the mean would be 0 / 0, and the other two modes would return their starting
      // values.
      if (edges.empty()) {
        KELVO_SET_ERROR(error, "Empty triangle mesh cannot be used to compute an SDF.");
        return false;
      }
      if (mode == GridSdfResolutionMode::LARGEST_EDGE) {
        c = DBL_MIN;
        for (const IntPair& e : edges) {
          const double w = edgeLength(e);
          if (!(w <= c)) c = w;
        }
      } else if (mode == GridSdfResolutionMode::SMALLEST_EDGE) {
        c = DBL_MAX;
        for (const IntPair& e : edges) {
          const double w = edgeLength(e);
          if (!(c <= w)) c = w;
        }
      } else {
        double sum = 0.0;
        for (const IntPair& e : edges) sum += edgeLength(e);
        c = sum / static_cast<double>(edges.size());
      }
      if (!(std::isfinite(c) && c > 0.0)) {
        KELVO_SET_ERROR(error, "Mesh edge length must be finite and non-zero to compute an SDF.");
        return false;
      }
      return true;
    }
    case GridSdfResolutionMode::EXPLICIT:
      // The constructor takes resolutionDelta as absolute cell sizes in this mode, so this length
      // has no effect on them.
      c = 1.0;
      return true;
    default:
      KELVO_SET_ERROR(error, "Invalid GridSdfResolutionMode");
      return false;
  }
}

constexpr const char* kTooLarge =
    "Computed SDF grid resolution would be too large. Your mesh may have degenerate bounds or degenerate triangles. "
    "See GridSdfParams for resolution options.";
constexpr const char* kBillion =
    "Computed SDF resolution would include more than a billion cells. Your mesh may have degenerate bounds or "
    "degenerate triangles. See GridSdfParams for resolution options.";

}  // namespace

// Does nothing if error already holds a failure. The order of the steps matters: parameters are
// checked before the mesh is read, coordinates before lengths are derived from them, and sizes
// before memory is taken.
GridSdf::GridSdf(const std::shared_ptr<const TriangularMesh>& mesh, const GridSdfParams& params, Error& error) {
  if (!error.IsOK()) return;

  if (!mesh) KELVO_SET_ERROR(error, "Must provide a triangle mesh");
  const double pad = params.boundaryPaddingDist;
  if (!(std::isfinite(pad) && pad >= 0.0)) {
    KELVO_SET_ERROR(error, "Boundary padding distance must be finite and non-negative.");
  }
  for (double d : params.resolutionDelta) {
    if (!(std::isfinite(d) && d > 0.0)) {
      KELVO_SET_ERROR(error, "Resolution delta must be finite and positive.");
      break;
    }
  }
  if (!error.IsOK()) return;
  // A non-finite coordinate is reported here, before it can reach the edge lengths or the
  // collider.
  for (const Real3& x : mesh->GetCoordinates()) {
    if (!geo::IsFinite(x)) {
      KELVO_SET_ERROR(error, "Mesh coordinates must be finite to compute an SDF.");
      return;
    }
  }

  double c = 1.0;
  if (!ReferenceLength(*mesh, params.resolutionMode, c, error)) return;
  if (mesh->GetNumFaces() <= 0) {
    KELVO_SET_ERROR(error, "Empty triangle mesh cannot be used to compute an SDF.");
    return;
  }
  double voxel[3];
  for (int a = 0; a < 3; ++a) {
    // A reference length of 2 with a delta of 0.05 gives cells of 0.1.
    voxel[a] = params.resolutionMode == GridSdfResolutionMode::EXPLICIT ? params.resolutionDelta[a]
                                                                          : c * params.resolutionDelta[a];
  }

  // Padded box and cell counts; every parameter that can enlarge the grid is applied before the
  // size limits are checked, and they are checked before anything is allocated.
  const Aabb& box = mesh->GetAabb();
  constexpr double kEps = 2.220446049250313e-16;
  Aabb bounds;
  double cells[3];
  for (int a = 0; a < 3; ++a) {
    // The tiny relative widening keeps rounding from leaving the mesh on or outside the outer
    // samples. It can also add a cell: the range [0, 1] without padding and with a voxel of 0.25
    // gets 5 cells, not 4.
    const double extent = (box.max[a] + pad) - (box.min[a] - pad);
    bounds.min[a] = (box.min[a] - pad) - kEps * extent;
    bounds.max[a] = (box.max[a] + pad) + kEps * extent;
    // Rounding up keeps the real spacing at or below the requested one: a padded extent of 1.2
    // with a voxel of 0.25 gives 4.8, so 5 cells of 0.24.
    cells[a] = std::ceil((bounds.max[a] - bounds.min[a]) / voxel[a]);
  }
  // The negated test also catches NaN and infinity, which must not reach the integer conversion
  // below.
  for (double n : cells) {
    if (!(n < 2147483647.0)) KELVO_SET_ERROR(error, kTooLarge);
  }
  if (cells[0] * cells[1] * cells[2] >= 1e9) KELVO_SET_ERROR(error, kBillion);
  if (!error.IsOK()) return;
  Int3 dims;
  double total = 1.0, totalCells = 1.0;
  for (int a = 0; a < 3; ++a) {
    // At least one cell per axis gives at least two samples, the minimum DenseGrid3D accepts. The
    // minimum resolution can enlarge the grid, so the limits are tested again on the raised
    // counts.
    const double counted = std::max({cells[a], double(params.minGridResolution[a]), 1.0});
    if (!(counted + 1.0 < 2147483647.0)) KELVO_SET_ERROR(error, kTooLarge);
    totalCells *= counted;
    total *= counted + 1.0;
    // The loop goes on after a failure, so the clamp keeps this cast within the range of int.
    dims[a] = static_cast<int>(std::min(counted + 1.0, 2147483647.0));
  }
  if (totalCells >= 1e9) KELVO_SET_ERROR(error, kBillion);
  // Samples outnumber cells, so they need their own limit: 1 by 1 by 900 million cells pass the
  // cell limit but need about 3.6 billion samples.
  if (!(total < 2147483648.0)) KELVO_SET_ERROR(error, kTooLarge);
  if (!error.IsOK()) return;

  // The grid is built in a local, so running out of memory or a failed sample returns before any
  // member is assigned.
  std::shared_ptr<DenseGrid3D<double>> grid;
  bool closed = true;
  int64_t failed = 0;
  try {
    // The unpadded mesh box serves as the bounds of the negative values, since the inside of a
    // closed mesh cannot extend past it.
    grid = std::make_shared<DenseGrid3D<double>>(dims, bounds, box, DynamicArray<double>());
    closed = FillSignedDistances(mesh, *grid, failed);
  } catch (const std::bad_alloc&) {
    KELVO_SET_ERROR(error, "Not enough memory to build the SDF grid.");
    return;
  }
  if (failed != 0) {
    KELVO_SET_ERROR(error, "The signed distance could not be computed for every SDF grid sample.");
    return;
  }
  _meshIsClosed = closed;
  _aabb = box;
  _grid = std::move(grid);
}

GridSdf::~GridSdf() = default;

// The box is written straight into the volume's raw storage, and kind is set with it; the two must
// stay in step. It is the box of the mesh or of the negative values, without the grid's padding.
SdfBoundingVolume GridSdf::GetAabb() const {
  SdfBoundingVolume result;
  *reinterpret_cast<Aabb*>(result.storage) = _aabb;
  result.kind = 1;
  return result;
}

// ---------------------------------------------------------------------------------------------
// Queries

namespace {

// Matrices are indexed c[column][row] with the translation in column 3. The bottom row is ignored,
// so m must be affine.
V3 Apply(const Matrix4& m, const V3& p) {
  return V3{m.c[0][0] * p.x + m.c[1][0] * p.y + m.c[2][0] * p.z + m.c[3][0],
            m.c[0][1] * p.x + m.c[1][1] * p.y + m.c[2][1] * p.z + m.c[3][1],
            m.c[0][2] * p.x + m.c[1][2] * p.y + m.c[2][2] * p.z + m.c[3][2]};
}

// The product applies b first and then a.
Matrix4 Multiply(const Matrix4& a, const Matrix4& b) {
  Matrix4 r;
  for (int col = 0; col < 4; ++col) {
    for (int row = 0; row < 4; ++row) {
      double s = 0.0;
      for (int k = 0; k < 4; ++k) s += a.c[k][row] * b.c[col][k];
      r.c[col][row] = s;
    }
  }
  return r;
}

// The inverse of a rigid transform as a matrix.
Matrix4 InverseTransform(const TransformRT& t) {
  Matrix4 m;
  const V3 axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (int col = 0; col < 3; ++col) {
    const V3 c = RotateInverse(t.rotation, axes[col]);
    m.c[col][0] = c.x;
    m.c[col][1] = c.y;
    m.c[col][2] = c.z;
    m.c[col][3] = 0.0;
  }
  // The inverse of x -> R x + t is x -> R^T x - R^T t, so the translation is negated and rotated
  // back.
  const V3 tr = RotateInverse(t.rotation, -geo::ToV3(t.translation));
  m.c[3][0] = tr.x;
  m.c[3][1] = tr.y;
  m.c[3][2] = tr.z;
  m.c[3][3] = 1.0;
  return m;
}

// Inverse of an affine map whose linear part has orthogonal columns: row j of the inverse linear
// part is column j over its squared length.
Matrix4 InverseOrthogonal(const Matrix4& a) {
  Matrix4 r;
  for (int j = 0; j < 3; ++j) {
    const double len2 = a.c[j][0] * a.c[j][0] + a.c[j][1] * a.c[j][1] + a.c[j][2] * a.c[j][2];
    for (int k = 0; k < 3; ++k) r.c[k][j] = a.c[j][k] / len2;
    r.c[j][3] = 0.0;
  }
  for (int row = 0; row < 3; ++row) {
    r.c[3][row] = -(r.c[0][row] * a.c[3][0] + r.c[1][row] * a.c[3][1] + r.c[2][row] * a.c[3][2]);
  }
  r.c[3][3] = 1.0;
  return r;
}

inline bool InBox(const V3& p, const V3& lo, const V3& hi) {
  return lo.x <= p.x && p.x <= hi.x && lo.y <= p.y && p.y <= hi.y && lo.z <= p.z && p.z <= hi.z;
}

template <typename T>
void ReserveAtLeast(DynamicArray<T>& a, size_t n) {
  if (a.capacity() < n) a.Reallocate(n);
}

}  // namespace

// Appends one entry per hit to the four output arrays, in ascending order of point index.
// Candidates and hits are staged in fixed buffers on the stack, so the grid is sampled in batches
// and gradients are computed for hits alone.
void GridSdf::QueryPoints(Span<const Real3> points, const TransformRT& transform, const ContactDetectionParams& params,
                          DynamicArray<int>& pointIndices, DynamicArray<Real3>& contacts, SdfInfo& sdfInfo,
                          bool& flag) const {
  flag = false;
  if (!_grid) return;
  const DenseGrid3D<double>& grid = *_grid;
  const int numPoints = static_cast<int>(std::min(points.size, size_t(INT_MAX)));
  // From here on d is in grid units, and hits are multiplied back when emitted; a threshold of 1
  // with a scale of 2 becomes 0.5.
  const double d = params.distanceThreshold / _distanceScale;

  const Aabb& gb = grid.GetBounds();
  const Aabb& nb = grid.GetNegativeValueBounds();
  double margin = kInf;
  // The margin is the smallest gap between the negative box and the grid's faces. If it covers d,
  // the negative box grown by d lies within the grid and its candidates need no extrapolation: a
  // gap of 0.3 suffices for d = 0.25 but not for d = 0.5.
  for (int a = 0; a < 3; ++a) margin = std::min({margin, nb.min[a] - gb.min[a], gb.max[a] - nb.max[a]});
  const bool interior = margin >= d;

  const Matrix4 A = Multiply(_gridFromLocal, InverseTransform(transform));
  V3 localLo{-kInf, -kInf, -kInf}, localHi{kInf, kInf, kInf};
  V3 worldLo = localLo, worldHi = localHi;
  // For an infinite threshold the boxes stay infinite and keep every finite point; transforming
  // infinite corners would produce NaN from 0 times infinity.
  if (std::isfinite(d)) {
    localLo = V3{nb.min[0] - d, nb.min[1] - d, nb.min[2] - d};
    localHi = V3{nb.max[0] + d, nb.max[1] + d, nb.max[2] + d};
    const Matrix4 inverse = InverseOrthogonal(A);
    worldLo = V3{kInf, kInf, kInf};
    worldHi = V3{-kInf, -kInf, -kInf};
    for (int corner = 0; corner < 8; ++corner) {
      const V3 c{(corner & 1) ? localHi.x : localLo.x, (corner & 2) ? localHi.y : localLo.y,
                 (corner & 4) ? localHi.z : localLo.z};
      const V3 w = Apply(inverse, c);
      worldLo = geo::Min(worldLo, w);
      worldHi = geo::Max(worldHi, w);
    }
  }

  constexpr int kStage = 256;
  Real3 candidates[kStage];
  int candidateIndex[kStage];
  int numCandidates = 0;
  Real3 accepted[kStage];
  int acceptedIndex[kStage];
  double acceptedDistance[kStage];
  int numAccepted = 0;
  bool reserved = false;

  auto emit = [&]() {
    // Room for the whole input is taken once, at the first hit, so a query without hits allocates
    // nothing here.
    if (!reserved) {
      ReserveAtLeast(pointIndices, size_t(numPoints));
      ReserveAtLeast(contacts, size_t(numPoints));
      ReserveAtLeast(sdfInfo.distances, size_t(numPoints));
      ReserveAtLeast(sdfInfo.normals, size_t(numPoints));
      reserved = true;
    }
    Real3 gradients[kStage];
    const Span<const Real3> staged(accepted, size_t(numAccepted));
    if (interior) {
      grid.SampleGradients(staged, Span<Real3>(gradients, size_t(numAccepted)));
    } else {
      grid.SampleGradientsExtrapolated(staged, Span<Real3>(gradients, size_t(numAccepted)));
    }
    for (int s = 0; s < numAccepted; ++s) {
      pointIndices.PushBack(acceptedIndex[s]);
      // The contact is the query point itself, carried into the grid's parent frame, not the
      // nearest point on the surface.
      contacts.PushBack(geo::ToReal3(Apply(_localFromGrid, geo::ToV3(accepted[s]))));
      sdfInfo.distances.PushBack(acceptedDistance[s] * _distanceScale);
      const Real3& g = gradients[s];
      Real3 nrm;
      // The gradient is turned into the parent frame but not brought to unit length; Evaluate does
      // that for its own result.
      for (int r = 0; r < 3; ++r) {
        nrm[r] = g[0] * _normalTransform.c[0][r] + g[1] * _normalTransform.c[1][r] + g[2] * _normalTransform.c[2][r];
      }
      sdfInfo.normals.PushBack(nrm);
    }
    numAccepted = 0;
  };
  auto process = [&]() {
    double distances[kStage];
    const Span<const Real3> staged(candidates, size_t(numCandidates));
    if (interior) {
      grid.SampleValues(staged, Span<double>(distances, size_t(numCandidates)));
    } else {
      grid.SampleValuesExtrapolated(staged, Span<double>(distances, size_t(numCandidates)));
    }
    for (int s = 0; s < numCandidates; ++s) {
      // The negated test also discards NaN distances.
      if (!(distances[s] <= d)) continue;
      accepted[numAccepted] = candidates[s];
      acceptedIndex[numAccepted] = candidateIndex[s];
      acceptedDistance[numAccepted] = distances[s];
      // Hits gather over several candidate batches, and flushing as soon as the buffer is full
      // keeps the next write in range.
      if (++numAccepted == kStage) emit();
    }
    numCandidates = 0;
  };

  for (int i = 0; i < numPoints; ++i) {
    const V3 p = geo::ToV3(points[size_t(i)]);
    if (!InBox(p, worldLo, worldHi)) continue;
    const V3 q = Apply(A, p);
    if (!InBox(q, localLo, localHi)) continue;
    candidates[numCandidates] = geo::ToReal3(q);
    candidateIndex[numCandidates] = i;
    if (++numCandidates == kStage) process();
  }
  // Leftover candidates go first, because processing them can add hits that the last emit must
  // still write out.
  if (numCandidates > 0) process();
  if (numAccepted > 0) emit();
}

// ---------------------------------------------------------------------------------------------
// Grids given as data

GridSdf::GridSdf(const GridSdfDataView& data, Error& error) {
  if (!error.IsOK()) return;
  size_t samples = 1;
  for (int d : data.dims) {
    if (d < 2) {
      KELVO_SET_ERROR(error, "An SDF grid needs at least 2 samples along each axis.");
      return;
    }
    samples *= size_t(d);
  }
  // Values must come in the order LoadCell reads them, x slowest and z fastest; only their number
  // can be checked here.
  if (data.values.size != samples || (samples > 0 && data.values.data == nullptr)) {
    KELVO_SET_ERROR(error, "The SDF grid must hold dims[0] * dims[1] * dims[2] values.");
    return;
  }
  for (int a = 0; a < 3; ++a) {
    // The comparison rejects NaN as well as empty or reversed axes, and the difference rejects
    // infinite bounds and an extent that overflows.
    if (!(data.bounds.min[a] < data.bounds.max[a]) || !std::isfinite(data.bounds.max[a] - data.bounds.min[a])) {
      KELVO_SET_ERROR(error, "The SDF grid bounds must be finite, with min below max.");
      return;
    }
  }
  const Real3 scale = data.scale.value_or(Real3{{1.0, 1.0, 1.0}});
  const Quaternion rotation = data.rotation.value_or(Quaternion{});
  const Real3 translation = data.translation.value_or(Real3{{0.0, 0.0, 0.0}});
  const double rotationLength = std::sqrt(rotation.x * rotation.x + rotation.y * rotation.y + rotation.z * rotation.z +
                                          rotation.w * rotation.w);
  // The scale is divided by below, so zero is refused, while negative factors, which mirror the
  // grid, are accepted.
  if (!geo::IsFinite(scale) || scale[0] == 0.0 || scale[1] == 0.0 || scale[2] == 0.0 ||
      !(rotationLength > 0.0) || !std::isfinite(rotationLength) || !geo::IsFinite(translation)) {
    KELVO_SET_ERROR(error, "The SDF grid transform must be finite, with non-zero scale and rotation.");
    return;
  }
  // The caller's quaternion need not have unit length: (0, 0, 0, 2) becomes (0, 0, 0, 1).
  const Quaternion q{rotation.x / rotationLength, rotation.y / rotationLength, rotation.z / rotationLength,
                     rotation.w / rotationLength};
  // parent = R S grid + t; grid = S^-1 R^T (parent - t); a gradient turns by (S^-1 R^T)^T.
  const V3 axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  double R[3][3];  // R[row][col]
  for (int col = 0; col < 3; ++col) {
    // Rotating the unit axes yields the columns of the rotation matrix.
    const V3 c = geo::ToV3(Rotate(q, geo::ToReal3(axes[col])));
    R[0][col] = c.x;
    R[1][col] = c.y;
    R[2][col] = c.z;
  }
  for (int col = 0; col < 3; ++col) {
    for (int row = 0; row < 3; ++row) {
      // With no rotation, a scale of 2 and a translation of (1, 0, 0), grid x = 3 maps to 7, and
      // the inverse takes 7 back through 7 * 0.5 - 0.5 = 3.
      _localFromGrid.c[col][row] = R[row][col] * scale[col];
      _gridFromLocal.c[col][row] = R[col][row] / scale[row];  // (S^-1 R^T)[row][col]
    }
    _localFromGrid.c[col][3] = 0.0;
    _gridFromLocal.c[col][3] = 0.0;
  }
  for (int row = 0; row < 3; ++row) {
    _localFromGrid.c[3][row] = translation[row];
    _gridFromLocal.c[3][row] = -(_gridFromLocal.c[0][row] * translation[0] + _gridFromLocal.c[1][row] * translation[1] +
                                 _gridFromLocal.c[2][row] * translation[2]);
  }
  // Transposing the inverse linear part keeps normals perpendicular to the surface even when the
  // scale differs between axes.
  for (int k = 0; k < 3; ++k) {
    for (int r = 0; r < 3; ++r) _normalTransform.c[k][r] = _gridFromLocal.c[r][k];
    _normalTransform.c[k][3] = 0.0;
  }
  // The smallest factor makes the scaled distance a lower bound when the factors differ: a scale
  // of (2, 3, -1) gives 1.
  _distanceScale = std::min({std::fabs(scale[0]), std::fabs(scale[1]), std::fabs(scale[2])});
  try {
    DynamicArray<double> values;
    values.Reallocate(samples);
    // The values are copied, so the caller's array is not needed after construction.
    for (size_t i = 0; i < samples; ++i) values.PushBack(data.values[i]);
    _grid = std::make_shared<DenseGrid3D<double>>(data.dims, data.bounds, data.negativeValueBounds, std::move(values));
  } catch (const std::bad_alloc&) {
    KELVO_SET_ERROR(error, "Not enough memory to build the SDF grid.");
    return;
  }
  // The box of the negative values, carried into the parent frame.
  const Aabb& nb = _grid->GetNegativeValueBounds();
  V3 lo{kInf, kInf, kInf}, hi{-kInf, -kInf, -kInf};
  // Rotation tilts the box, so the eight corners are mapped and enclosed again; a unit square
  // turned by 45 degrees becomes about 1.414 wide.
  for (int corner = 0; corner < 8; ++corner) {
    const V3 c{(corner & 1) ? nb.max[0] : nb.min[0], (corner & 2) ? nb.max[1] : nb.min[1],
               (corner & 4) ? nb.max[2] : nb.min[2]};
    const V3 w = Apply(_localFromGrid, c);
    lo = geo::Min(lo, w);
    hi = geo::Max(hi, w);
  }
  _aabb = MakeAabb(geo::ToReal3(lo), geo::ToReal3(hi));
}

// Takes a point in the grid's parent frame and returns its scaled distance, extrapolating beyond
// the bounds. Without a grid the distance is infinite and the gradient is (0, 0, 1).
double GridSdf::Evaluate(const Real3& point, Real3& gradient) const {
  gradient = Real3{{0.0, 0.0, 1.0}};
  if (!_grid) return kInf;
  const Real3 q = geo::ToReal3(Apply(_gridFromLocal, geo::ToV3(point)));
  double value = 0.0;
  Real3 g;
  _grid->SampleValuesExtrapolated(Span<const Real3>(&q, 1), Span<double>(&value, 1));
  _grid->SampleGradientsExtrapolated(Span<const Real3>(&q, 1), Span<Real3>(&g, 1));
  V3 n{0.0, 0.0, 0.0};
  for (int r = 0; r < 3; ++r) {
    const double v = g[0] * _normalTransform.c[0][r] + g[1] * _normalTransform.c[1][r] + g[2] * _normalTransform.c[2][r];
    (r == 0 ? n.x : r == 1 ? n.y : n.z) = v;
  }
  const double length = geo::Length(n);
  // A zero or non-finite gradient has no direction, so the default set at the top stays in place.
  if (length > 0.0 && std::isfinite(length)) gradient = geo::ToReal3(n * (1.0 / length));
  return value * _distanceScale;
}

}  // namespace kelvo
