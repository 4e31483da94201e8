/*
 * Turns caller input into ShapeData: spheres, planes, boxes, meshes from flat arrays, and whole
 * models. The validation helpers fill `error` and return false, and the builder passes that on as
 * a null pointer. A mesh is copied into the shape before its collider is created, so the spans
 * handed to the collider refer to the shape's own vectors. A closed surface also gets a distance
 * field, for which the collider is created a second time. BuildModelShape reuses the other
 * builders and checks the remaining parts against the node and element counts of the main mesh.
 * The view functions point into a finished shape and copy no arrays themselves.
 */
#include "api/shape_builder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "kelvo_core/contact/contact_utils.h"
#include "kelvo_core/geometry/tetrahedral_mesh.h"
#include "kelvo_core/geometry/vec3.h"
#include "kelvo_core/geometry/triangular_mesh.h"
#include "base/index_check.h"
#include "solver/physics_math.h"

namespace kelvo::engine {

namespace {

using geo::kInf;

bool AllFinite(const Real3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }


// One finite check on this result covers all four components, since a NaN or infinite component
// carries through the sum. Finite components so large that their squares overflow give infinity
// and are refused as well.
double QuaternionLength(const Quaternion& q) { return std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w); }

// True for an empty span, which is what lets optional arrays pass when they are left out. T is not
// deduced through a conversion, so callers holding a PySpan wrap it in Span<const double> first.
template <typename T>
bool AllFinite(Span<const T> values) {
  return std::all_of(values.begin(), values.end(), [](T v) { return std::isfinite(v); });
}

// The texts of one mesh's checks; errors hold literals only, so each role has its own.
struct MeshTexts {
  const char* empty;
  const char* wholeNodes;
  // Entries 0 and 1 are null, so the element size must be known to be 2, 3 or 4 before this is
  // indexed.
  const char* perElement[5];  // by nodes per element
  const char* elementSize;
  const char* tooLarge;
  const char* notFinite;
  const char* badIndex;
  const char* skinningWidth;
  const char* skinningSizes;
  const char* skinningWeights;
  const char* skinningIndices;
};

// The initializers are positional and must stay in the order of the MeshTexts fields. `noun` has
// to be a string literal, because the texts are joined by literal concatenation at compile time.
#define KELVO_MESH_TEXTS(noun)                                                                                   \
  MeshTexts {                                                                                                    \
    "The " noun " is empty: it needs coordinates and connectivity.",                                            \
        "The " noun " coordinates must hold three values (x, y, z) per node.",                                   \
        {nullptr, nullptr, "The " noun " connectivity must hold two node indices per polyline segment.",         \
         "The " noun " connectivity must hold three node indices per triangle.",                                 \
         "The " noun " connectivity must hold four node indices per tetrahedron."},                              \
        "The " noun " must have 2 (polyline), 3 (triangle) or 4 (tetrahedron) nodes per element.",               \
        "The " noun " has too many nodes or elements.",                                                          \
        "A " noun " node coordinate is not finite or beyond 1e150 in size.",                                     \
        "A " noun " connectivity index does not name an existing node",                                          \
        "The " noun " skinning needs at least one weight per node.",                                             \
        "The " noun " skinning must hold weights_per_node indices and weights for every node.",                  \
        "A " noun " skinning weight is not finite.", "A " noun " skinning index does not name a skinning node"   \
  }

const MeshTexts kMainMeshTexts = KELVO_MESH_TEXTS("mesh");
const MeshTexts kVisualMeshTexts = KELVO_MESH_TEXTS("visual mesh");
#undef KELVO_MESH_TEXTS

// Flat mesh arrays: whole nodes and elements, at least one element, finite coordinates, indices
// of existing nodes.
bool ValidateMeshArrays(Span<const double> coordinates, Span<const int> connectivity, int nodesPerElement,
                        const MeshTexts& texts, Error& error) {
  if (coordinates.size == 0 || connectivity.size == 0) {
    KELVO_SET_ERROR(error, texts.empty);
    return false;
  }
  // Must come before the divisibility check below: a size of zero would divide by zero there, and
  // a size above 4 would read past the end of texts.perElement.
  if (nodesPerElement < 2 || nodesPerElement > 4) {
    KELVO_SET_ERROR(error, texts.elementSize);
    return false;
  }
  if (coordinates.size % 3 != 0) {
    KELVO_SET_ERROR(error, texts.wholeNodes);
    return false;
  }
  if (connectivity.size % static_cast<size_t>(nodesPerElement) != 0) {
    KELVO_SET_ERROR(error, texts.perElement[nodesPerElement]);
    return false;
  }
  const size_t numNodes = coordinates.size / 3;
  // Node numbers are stored as int, here and in the compacted surface, so a count beyond the int
  // range could not be indexed.
  if (numNodes > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      connectivity.size > static_cast<size_t>(std::numeric_limits<int>::max())) {
    KELVO_SET_ERROR(error, texts.tooLarge);
    return false;
  }
  const auto inBound = [](double v) { return std::fabs(v) <= physics::kMaxStateValue; };  // false for NaN
  if (!std::all_of(coordinates.begin(), coordinates.end(), inBound)) {
    KELVO_SET_ERROR(error, texts.notFinite);
    return false;
  }
  // Runs last because it relies on numNodes, which is only meaningful once the coordinates are
  // known to form whole nodes. With 12 coordinates there are 4 nodes, so 3 is the highest index
  // that passes.
  for (size_t i = 0; i < connectivity.size; ++i) {
    if (!KELVO_CHECK_INDEX(error, connectivity[i], int64_t(numNodes), texts.badIndex, "connectivity", i)) return false;
  }
  return true;
}

// Skinning of a mesh of `numNodes` nodes onto `numTargets` nodes (no bound when negative).
bool ValidateSkinning(const SkinningDataView& skinning, size_t numNodes, int64_t numTargets, const MeshTexts& texts,
                      Error& error) {
  if (skinning.weightsPerNode <= 0) {
    KELVO_SET_ERROR(error, texts.skinningWidth);
    return false;
  }
  // Indices and weights are parallel arrays with a fixed width per node. For 10 nodes and 4
  // weights per node, both must hold exactly 40 values.
  const size_t expected = numNodes * static_cast<size_t>(skinning.weightsPerNode);
  if (skinning.indices.size != expected || skinning.weights.size != expected) {
    KELVO_SET_ERROR(error, texts.skinningSizes);
    return false;
  }
  if (!AllFinite(Span<const double>(skinning.weights))) {
    KELVO_SET_ERROR(error, texts.skinningWeights);
    return false;
  }
  // Without a target count the bound is one above the largest int32 value, so the check below can
  // only fail for a negative index.
  const int64_t bound = numTargets >= 0 ? numTargets : int64_t(std::numeric_limits<int32_t>::max()) + 1;
  for (size_t i = 0; i < skinning.indices.size; ++i) {
    if (!KELVO_CHECK_INDEX(error, skinning.indices[i], bound, texts.skinningIndices, "skinning.indices", i)) {
      return false;
    }
  }
  return true;
}

// The array check has to pass first: it guarantees whole nodes, so dividing the coordinate count
// by 3 gives the exact node count that the skinning sizes are compared with. A mesh without
// skinning is complete at that point.
bool ValidateMesh(const MeshDataView& mesh, int64_t numSkinningTargets, const MeshTexts& texts, Error& error) {
  if (!ValidateMeshArrays(mesh.coordinates, mesh.connectivity, mesh.nodesPerElement, texts, error)) return false;
  return !mesh.skinning ||
         ValidateSkinning(*mesh.skinning, mesh.coordinates.size / 3, numSkinningTargets, texts, error);
}

// Needs at least one node, since the first one seeds both corners; ValidateMeshArrays guarantees
// that. Nodes that no element uses still widen the box.
Aabb BoundsOf(const std::vector<double>& coordinates) {
  Real3 lo{{coordinates[0], coordinates[1], coordinates[2]}};
  Real3 hi = lo;
  for (size_t i = 0; i < coordinates.size(); i += 3) {
    for (size_t c = 0; c < 3; ++c) {
      lo[c] = std::min(lo[c], coordinates[i + c]);
      hi[c] = std::max(hi[c], coordinates[i + c]);
    }
  }
  return MakeAabb(lo, hi);
}

std::vector<Real3> ToPoints(const std::vector<double>& flat) {
  std::vector<Real3> points(flat.size() / 3);
  for (size_t i = 0; i < points.size(); ++i) points[i] = Real3{{flat[3 * i], flat[3 * i + 1], flat[3 * i + 2]}};
  return points;
}

// The triangles `faces` (three node indices each) over only the nodes they use, numbered in order
// of first use; `outNodes` gets the original index of each.
void CompactSurface(const std::vector<double>& coordinates, const std::vector<int>& faces,
                    std::vector<double>& outCoordinates, std::vector<int>& outConnectivity, std::vector<int>& outNodes) {
  // Maps an original node to its compact number, with -1 for a node not met yet. The faces {7, 2,
  // 5, 2, 7, 9} become the connectivity {0, 1, 2, 1, 0, 3}, and outNodes becomes {7, 2, 5, 9}.
  std::vector<int> newIndex(coordinates.size() / 3, -1);
  outConnectivity.resize(faces.size());
  for (size_t i = 0; i < faces.size(); ++i) {
    int& index = newIndex[size_t(faces[i])];
    if (index < 0) {
      // The next number is read from the size of the output, so outCoordinates and outNodes must
      // be empty on entry. `index` is a reference, so the assignment also records the number for
      // later uses of the same node.
      index = static_cast<int>(outCoordinates.size() / 3);
      outNodes.push_back(faces[i]);
      outCoordinates.insert(outCoordinates.end(), coordinates.begin() + 3 * faces[i],
                            coordinates.begin() + 3 * faces[i] + 3);
    }
    outConnectivity[i] = index;
  }
}

// The signed distance of a closed surface, answered by the core library's mesh collider.
class MeshDistanceField final : public physics::SignedDistanceField {
 public:
  explicit MeshDistanceField(std::shared_ptr<const TriangularMesh> mesh) : _collider(std::move(mesh)) {
    _collider.Build(false);
  }

  // The sign of a distance needs an inside and an outside, so an open surface is refused even when
  // the collider was built. MakeDistanceField asks this before it hands the field out.
  bool IsUsable() const { return _collider.IsBuilt() && _collider.IsMeshClosed(); }

  double Evaluate(const Real3& point, Real3& gradient) const override {
    ContactDetectionParams params;
    // No cutoff: the query has to report the nearest surface however far away the point is,
    // because a distance field must have a value everywhere.
    params.distanceThreshold = kInf;
    Simd contact, normal;
    double distance = kInf;
    if (!_collider.FindPointContact(ToSimd(point, 1.0), params, contact, distance, normal)) {
      // With no contact found, the distance is infinite and the gradient is still a unit vector,
      // so callers do not receive an unset direction.
      gradient = Real3{{0.0, 0.0, 1.0}};
      return kInf;
    }
    gradient = Real3{{normal[0], normal[1], normal[2]}};
    return distance;
  }

 private:
  MeshColliderBvh _collider;
};

// A distance field for the closed surface `triangles` over `coordinates`, or null when the core
// collider cannot answer for it (an open surface).
std::shared_ptr<const physics::SignedDistanceField> MakeDistanceField(const std::vector<double>& coordinates,
                                                                      const std::vector<int>& triangles) {
  // A null result is not an error here. Callers keep the collider they made without a field.
  if (triangles.empty()) return nullptr;
  const std::vector<Real3> points = ToPoints(coordinates);
  std::vector<Int3> faces(triangles.size() / 3);
  for (size_t t = 0; t < faces.size(); ++t) faces[t] = Int3{{triangles[3 * t], triangles[3 * t + 1], triangles[3 * t + 2]}};
  auto mesh = std::make_shared<const TriangularMesh>(Span<const Real3>(points.data(), points.size()),
                                                     Span<const Int3>(faces.data(), faces.size()));
  auto field = std::make_shared<MeshDistanceField>(std::move(mesh));
  if (!field->IsUsable()) return nullptr;
  return field;
}

// The span points into the vector, so the vector must outlive it and must not be resized while the
// span is in use.
template <typename T>
Span<const T> SpanOf(const std::vector<T>& v) {
  return Span<const T>(v.data(), v.size());
}

// ---- Checks of a model's parts against its main mesh ---------------------------------------------

struct MainMesh {
  // Points into the caller's model record and is valid only during BuildModelShape. The two counts
  // stay zero while it is null.
  const MeshDataView* mesh = nullptr;  // null: the model has none
  size_t numNodes = 0;
  size_t numElements = 0;
};

// Returns whether there is a mesh, so callers can chain it with `||` and stop before using counts
// that would be zero.
bool NeedsMesh(const MainMesh& main, const char* message, Error& error) {
  if (main.mesh == nullptr) KELVO_SET_ERROR(error, message);
  return main.mesh != nullptr;
}

// `bound` is exclusive. The field name and the position go to the index check along with the
// message, so that the failing entry can be identified.
bool ValidateIndices(Span<const int32_t> indices, size_t bound, const char* message, const char* field, Error& error) {
  for (size_t i = 0; i < indices.size; ++i) {
    if (!KELVO_CHECK_INDEX(error, indices[i], int64_t(bound), message, field, i)) return false;
  }
  return true;
}

bool ValidateBlending(const DynamicArray<BlendingDataView>& blending, const MainMesh& main, Error& error) {
  if (!NeedsMesh(main, "Blending data needs a model mesh.", error)) return false;
  for (size_t b = 0; b < blending.size(); ++b) {
    const BlendingDataView& entry = blending[b];
    // Each node blends between two entries, so a mesh of 10 nodes needs 20 indices and 20 weights
    // in every blending record.
    if (entry.indices.size != 2 * main.numNodes || entry.weights.size != 2 * main.numNodes) {
      KELVO_SET_ERROR(error, "Blending data must hold two indices and two weights per mesh node.");
      return false;
    }
    if (!AllFinite(Span<const double>(entry.weights))) {
      KELVO_SET_ERROR(error, "A blending weight is not finite.");
      return false;
    }
    const std::string field = FormatString("blending[%zu].indices", b);
    // What the indices refer to is not known here, so the bound is one above the int32 maximum and
    // only negative values are refused.
    if (!ValidateIndices(entry.indices, size_t(std::numeric_limits<int32_t>::max()) + 1, "A blending index is negative",
                         field.c_str(), error)) {
      return false;
    }
  }
  return true;
}

bool ValidateFrameAxes(Span<const double> axes, const MainMesh& main, Error& error) {
  // The null test has to come first, as the element size is read through the pointer. The required
  // count is per segment, not per node: a polyline of 5 nodes in 4 segments needs 12 axis values.
  if (main.mesh == nullptr || main.mesh->nodesPerElement != 2) {
    KELVO_SET_ERROR(error, "Element frame axes need a polyline mesh (2 nodes per element).");
    return false;
  }
  if (axes.size != 3 * main.numElements) {
    KELVO_SET_ERROR(error, "The element frame axes must hold three values per mesh element.");
    return false;
  }
  if (!AllFinite(axes)) {
    KELVO_SET_ERROR(error, "An element frame axis value is not finite.");
    return false;
  }
  return true;
}

bool ValidateSdf(const GridSdfDataView& sdf, Error& error) {
  // Running product of the dimensions. For dims 2, 3, 4 and 24 values it goes 1, 2, 6, 24, and the
  // last step passes because 6 <= 24 / 4. With dims 2, 3, 5 the last step fails, since 24 / 5 is
  // 4. After a failure the loop goes on, so a later dimension that is not positive still gets its
  // own message.
  size_t samples = 1;
  bool fits = true;
  for (int d : sdf.dims) {
    if (d <= 0) {
      KELVO_SET_ERROR(error, "The SDF grid dimensions must be positive.");
      return false;
    }
    // Compared before multiplying, so the product never overflows.
    fits = fits && samples <= sdf.values.size / static_cast<size_t>(d);
    if (fits) samples *= static_cast<size_t>(d);
  }
  // The product can fit and still be too small: dims 2, 3, 4 with 25 values pass every step but
  // give 24 samples. An empty value array fails at the first dimension.
  if (!fits || samples != sdf.values.size) {
    KELVO_SET_ERROR(error, "The SDF grid must hold dims[0] * dims[1] * dims[2] values.");
    return false;
  }
  if (!AllFinite(Span<const double>(sdf.values))) {
    KELVO_SET_ERROR(error, "An SDF grid value is not finite.");
    return false;
  }
  for (const Aabb* box : {&sdf.bounds, &sdf.negativeValueBounds}) {
    for (int k = 0; k < 3; ++k) {
      // The finite tests are needed besides the comparison, because a NaN bound compares false and
      // would slip through. A box with min equal to max is accepted.
      if (!std::isfinite(box->min[k]) || !std::isfinite(box->max[k]) || box->min[k] > box->max[k]) {
        KELVO_SET_ERROR(error, "The SDF grid bounds must be finite, with min not above max.");
        return false;
      }
    }
  }
  // An absent scale, rotation or translation is fine. A negative scale passes, as only zero would
  // collapse the grid, and the rotation may have any finite non-zero length.
  const bool scaleOk = !sdf.scale || (AllFinite(*sdf.scale) && (*sdf.scale)[0] != 0.0 && (*sdf.scale)[1] != 0.0 &&
                                      (*sdf.scale)[2] != 0.0);
  const bool rotationOk = !sdf.rotation || (std::isfinite(QuaternionLength(*sdf.rotation)) && QuaternionLength(*sdf.rotation) > 0.0);
  if (!scaleOk || !rotationOk || (sdf.translation && !AllFinite(*sdf.translation))) {
    KELVO_SET_ERROR(error, "The SDF grid transform must be finite, with non-zero scale and rotation.");
    return false;
  }
  return true;
}

bool ValidateMaterial(const PerElementSoftMaterialDataView& material, const MainMesh& main, Error& error) {
  if (!NeedsMesh(main, "Per-element material data needs a model mesh.", error)) return false;
  // The unsigned cast turns a negative enum value into a large one, so a single comparison catches
  // both ends of the range.
  if (static_cast<uint32_t>(material.type) >= static_cast<uint32_t>(SoftMaterialType::COUNT)) {
    KELVO_SET_ERROR(error, "The per-element material type is not a known material.");
    return false;
  }
  const bool arapFamily =
      material.type == SoftMaterialType::ARAP || material.type == SoftMaterialType::ACTIVE_SHAPE_TARGETING_ARAP;
  // One array is mandatory and depends on the material: the ARAP stiffness for the two ARAP types,
  // the Poisson ratio for the rest. It must have exactly one value per element, while the other
  // arrays may be empty.
  const PySpan<const double>& defining = arapFamily ? material.arapStiffness : material.poissonRatio;
  if (defining.size != main.numElements) {
    KELVO_SET_ERROR(error, arapFamily ? "Per-element material data must hold one ARAP stiffness per mesh element."
                                      : "Per-element material data must hold one Poisson ratio per mesh element.");
    return false;
  }
  // The defining array is listed here too, so it goes through the finite check below with the
  // others. Arrays that the chosen material does not require are also checked if they are given.
  const PySpan<const double>* perElement[] = {&material.youngsModulus, &material.poissonRatio, &material.anisoAlpha,
                                              &material.anisoLength,   &material.anisoTheta,   &material.anisoPhi,
                                              &material.arapStiffness};
  for (const PySpan<const double>* values : perElement) {
    if (values->size != 0 && values->size != main.numElements) {
      KELVO_SET_ERROR(error, "Per-element material arrays must be empty or hold one value per mesh element.");
      return false;
    }
  }
  // Kept apart from the list above because its width is six per element: 10 elements need 60
  // values.
  if (material.shapeTargetTensor.size != 0 && material.shapeTargetTensor.size != 6 * main.numElements) {
    KELVO_SET_ERROR(error, "The shape target tensor must be empty or hold six values per mesh element.");
    return false;
  }
  for (const PySpan<const double>* values : perElement) {
    if (!AllFinite(Span<const double>(*values))) {
      KELVO_SET_ERROR(error, "A per-element material value is not finite.");
      return false;
    }
  }
  if (!AllFinite(Span<const double>(material.shapeTargetTensor))) {
    KELVO_SET_ERROR(error, "A per-element material value is not finite.");
    return false;
  }
  return true;
}

}  // namespace

// ---- Implicit shapes --------------------------------------------------------------------------

std::shared_ptr<ShapeData> BuildSphereShape(const Real3& center, double radius, Error& error) {
  if (!AllFinite(center)) {
    KELVO_SET_ERROR(error, "The sphere center must be finite.");
    return nullptr;
  }
  auto data = std::make_shared<ShapeData>();
  // The radius is checked by CreateSphere, which reports through `error`. The bounds are computed
  // only after that check.
  data->collider = physics::Shape::CreateSphere(radius, error);
  if (!error.IsOK()) return nullptr;
  data->kind = ShapeKind::eSphere;
  data->center = center;
  data->radius = radius;
  // The collider is created from the radius alone, so the center has to travel in the pose.
  data->colliderPose.translation = center;
  const Real3 extent{{radius, radius, radius}};
  data->bounds = MakeAabb(center - extent, center + extent);
  return data;
}

std::shared_ptr<ShapeData> BuildPlaneShape(const Real3& normal, double distance, Error& error) {
  auto data = std::make_shared<ShapeData>();
  data->collider = physics::Shape::CreatePlane(normal, distance, error);
  if (!error.IsOK()) return nullptr;
  data->kind = ShapeKind::ePlane;
  // Read back from the collider rather than taken from the argument, so the bounds below are based
  // on the normal the collider really uses.
  data->normal = data->collider->GetPlaneNormal();
  data->distance = distance;
  // The half space below the plane: bounded only along an axis-aligned normal.
  Real3 lo{{-kInf, -kInf, -kInf}};
  Real3 hi{{kInf, kInf, kInf}};
  for (size_t axis = 0; axis < 3; ++axis) {
    const Real3& n = data->normal;
    // Exact comparison on purpose: with even a slight tilt the half space reaches infinitely far
    // along every axis. Normal (0, 0, 1) with distance 2 gives z <= 2, so hi[2] is 2. Normal (0,
    // 0, -1) with distance 2 gives -z <= 2, so lo[2] is -2.
    const bool alongAxis = std::abs(n[axis]) == 1.0;
    if (alongAxis && n[axis] > 0.0) hi[axis] = distance;
    if (alongAxis && n[axis] < 0.0) lo[axis] = -distance;
  }
  data->bounds = MakeAabb(lo, hi);
  return data;
}

std::shared_ptr<ShapeData> BuildBoxShape(const Box& box, Error& error) {
  // A zero quaternion has no direction and could not be normalized for the pose below. Any other
  // finite length is accepted, and data->box keeps the rotation as it was given.
  const double rotationLength = QuaternionLength(box.rotation);
  if (!AllFinite(box.center) || !std::isfinite(rotationLength) || rotationLength == 0.0) {
    KELVO_SET_ERROR(error, "The box needs a finite center and a finite non-zero rotation.");
    return nullptr;
  }
  auto data = std::make_shared<ShapeData>();
  data->collider = physics::Shape::CreateBox(box.halfExtents, error);
  if (!error.IsOK()) return nullptr;
  data->kind = ShapeKind::eBox;
  data->box = box;
  data->colliderPose.rotation = Normalize(box.rotation);
  data->colliderPose.translation = box.center;
  // Extent along each world axis: the absolute rotated half extents.
  Real3 extent{{0.0, 0.0, 0.0}};
  // Turns each half edge by itself and adds up the absolute parts. Half extents (1, 2, 3) turned
  // 90 degrees about z give the edges (0, 1, 0), (-2, 0, 0) and (0, 0, 3), so the world extent is
  // (2, 1, 3).
  for (int axis = 0; axis < 3; ++axis) {
    Real3 edge{{0.0, 0.0, 0.0}};
    edge[axis] = box.halfExtents[axis];
    const Real3 turned = Rotate(data->colliderPose.rotation, edge);
    for (int k = 0; k < 3; ++k) extent[k] += std::abs(turned[k]);
  }
  data->bounds = MakeAabb(box.center - extent, box.center + extent);
  return data;
}

// ---- Meshes -----------------------------------------------------------------------------------

std::shared_ptr<ShapeData> BuildMeshShape(Span<const double> coordinates, Span<const int> connectivity,
                                          int nodesPerElement, Error& error) {
  // Wraps the caller's arrays in a record without copying them; the overload below copies them
  // after validation. Skinning stays unset, as flat arrays carry none.
  MeshDataView mesh;
  mesh.nodesPerElement = nodesPerElement;
  mesh.coordinates = PySpan<const double>(coordinates.data, coordinates.size);
  mesh.connectivity = PySpan<const int32_t>(connectivity.data, connectivity.size);
  return BuildMeshShape(mesh, error);
}

std::shared_ptr<ShapeData> BuildMeshShape(const MeshDataView& mesh, Error& error) {
  // The number of skinning targets of a main mesh is unknown, so -1 leaves its skinning indices
  // without an upper bound.
  if (!ValidateMesh(mesh, -1, kMainMeshTexts, error)) return nullptr;
  auto data = std::make_shared<ShapeData>();
  data->nodesPerElement = mesh.nodesPerElement;
  // The shape owns its arrays from here on. The spans taken below point into these vectors, which
  // must therefore not change size afterwards.
  data->coordinates.assign(mesh.coordinates.begin(), mesh.coordinates.end());
  data->connectivity.assign(mesh.connectivity.begin(), mesh.connectivity.end());
  if (mesh.skinning) data->skinning = MakeData(*mesh.skinning);
  data->bounds = BoundsOf(data->coordinates);
  const Span<const double> flat = SpanOf(data->coordinates);
  const Span<const int> elements = SpanOf(data->connectivity);
  switch (mesh.nodesPerElement) {
    case 4: {
      data->kind = ShapeKind::eTetrahedralMesh;
      // This first call, without a field, is the one whose errors reach the caller. The work on
      // the boundary starts only if it succeeds.
      data->collider = physics::Shape::CreateTetMesh(flat, elements, nullptr, error);
      if (!error.IsOK()) return nullptr;
      // The boundary, outward even where tetrahedra are inverted.
      const std::vector<Real3> points = ToPoints(data->coordinates);
      std::vector<Int4> tets(data->connectivity.size() / 4);
      for (size_t t = 0; t < tets.size(); ++t) {
        for (size_t k = 0; k < 4; ++k) tets[t][k] = data->connectivity[4 * t + k];
      }
      const TetrahedralMesh volume(SpanOf(points), SpanOf(tets));
      std::vector<int> faces;
      faces.reserve(volume.GetBoundaryFacesConnectivity().size() * 3);
      for (const Int3& face : volume.GetBoundaryFacesConnectivity()) faces.insert(faces.end(), face.begin(), face.end());
      // Interior nodes appear in no boundary face and drop out of the surface. surfaceNodes leads
      // from a surface node back to its node in the full mesh.
      CompactSurface(data->coordinates, faces, data->surfaceCoordinates, data->surfaceConnectivity,
                     data->surfaceNodes);
      // A distance field over the boundary serves contacts against the volume.
      if (auto field = MakeDistanceField(data->surfaceCoordinates, data->surfaceConnectivity)) {
        Error ignored;
        // Repeats the creation with the same arrays, now with the field attached, and replaces the
        // first collider.
        data->collider = physics::Shape::CreateTetMesh(flat, elements, std::move(field), ignored);
      }
      break;
    }
    case 3: {
      data->kind = ShapeKind::eTriangleMesh;
      CompactSurface(data->coordinates, data->connectivity, data->surfaceCoordinates, data->surfaceConnectivity,
                     data->surfaceNodes);
      // An open or inward-facing surface is still a valid shape; it just cannot be a rigid collider.
      Error colliderError;
      // colliderError stays local, so a refused surface does not fail the build. The shape is then
      // returned with a null collider, which users of a triangle mesh must be ready for.
      data->collider = physics::Shape::CreateTriangleMesh(flat, elements, nullptr, colliderError);
      if (data->collider) {
        // Uses the full node arrays rather than the compacted ones, so the field is built over the
        // same indices as the collider it is attached to.
        if (auto field = MakeDistanceField(data->coordinates, data->connectivity)) {
          data->collider = physics::Shape::CreateTriangleMesh(flat, elements, std::move(field), colliderError);
        }
      }
      break;
    }
    default:
      // A polyline gets neither a surface nor a collider: both stay empty in the result.
      data->kind = ShapeKind::ePolyline;
      break;
  }
  return data;
}

// ---- Models -----------------------------------------------------------------------------------

std::shared_ptr<ShapeData> BuildModelShape(const ModelDataView& model, Error& error) {
  // Each implicit shape is checked; without a mesh the one implicit shape is the shape.
  std::shared_ptr<ShapeData> implicit;
  int numImplicit = 0;
  // The builder runs while the argument is evaluated, so `error` already reflects its outcome when
  // it is read here. Only the first shape is kept, but every one is counted, which is how a model
  // with several is detected below.
  auto consider = [&](std::shared_ptr<ShapeData> built) {
    ++numImplicit;
    if (!implicit) implicit = std::move(built);
    return error.IsOK();
  };
  if (model.box && !consider(BuildBoxShape(*model.box, error))) return nullptr;
  if (model.plane && !consider(BuildPlaneShape(model.plane->normal, model.plane->distance, error))) return nullptr;
  if (model.sphere && !consider(BuildSphereShape(model.sphere->center, model.sphere->radius, error))) return nullptr;

  std::shared_ptr<ShapeData> data;
  MainMesh main;
  // A mesh takes precedence over the implicit shapes. They have been checked by now and stay in
  // the model record, but they do not become the shape itself.
  if (model.mesh) {
    data = BuildMeshShape(*model.mesh, error);
    if (!data) return nullptr;
    main.mesh = &*model.mesh;
    main.numNodes = model.mesh->coordinates.size / 3;
    // The division relies on BuildMeshShape having succeeded, which guarantees an element size
    // from 2 to 4.
    main.numElements = model.mesh->connectivity.size / size_t(model.mesh->nodesPerElement);
  } else if (numImplicit == 1) {
    data = std::move(implicit);
  } else if (numImplicit == 0) {
    KELVO_SET_ERROR(error, "The model holds neither a mesh nor an implicit shape (box, plane or sphere).");
    return nullptr;
  } else {
    KELVO_SET_ERROR(error, "A model without a mesh must hold exactly one implicit shape (box, plane or sphere).");
    return nullptr;
  }

  if (model.visualMesh) {
    if (model.visualMesh->nodesPerElement != 3) {
      KELVO_SET_ERROR(error, "The visual mesh must be a triangle mesh (3 nodes per element).");
      return nullptr;
    }
    // Visual skinning refers to the nodes of the main mesh, or to the segments of a polyline (a rod's
    // visual mesh is embedded in its elements).
    const bool polyline = main.mesh && main.mesh->nodesPerElement == 2;
    // For a polyline of 5 nodes the targets are its 4 segments, so the highest valid index is 3.
    // For other meshes they are the nodes, and without a main mesh only negative indices can be
    // refused.
    const int64_t targets = !main.mesh ? -1 : polyline ? int64_t(main.numElements) : int64_t(main.numNodes);
    if (!ValidateMesh(*model.visualMesh, targets, kVisualMeshTexts, error)) return nullptr;
  }
  if (model.blending && !ValidateBlending(*model.blending, main, error)) return nullptr;
  // `||` keeps the index check from running without a mesh, where the bound would be zero and the
  // message misleading.
  if (model.constrainedNodes &&
      (!NeedsMesh(main, "Constrained nodes need a model mesh.", error) ||
       !ValidateIndices(*model.constrainedNodes, main.numNodes, "A constrained node index does not name a mesh node",
                        "constrained_nodes", error))) {
    return nullptr;
  }
  if (model.elementFrameAxes && !ValidateFrameAxes(*model.elementFrameAxes, main, error)) return nullptr;
  if (model.sdf && !ValidateSdf(*model.sdf, error)) return nullptr;
  if (model.material && !ValidateMaterial(*model.material, main, error)) return nullptr;

  // Keep everything but the main mesh, which the shape already holds.
  ModelDataView rest = model;
  // Cleared before MakeData, so the mesh arrays are not stored twice. The visual mesh stays in the
  // record, which is where VisualMeshView looks for it.
  rest.mesh.reset();
  data->model = MakeData(rest);
  return data;
}

// ---- Views ------------------------------------------------------------------------------------

MeshDataView MainMeshView(const ShapeData& shape) {
  // The view points into the shape's vectors, so the caller must keep the shape alive while using
  // it. Implicit shapes have no coordinates and give the empty view.
  MeshDataView view;
  if (shape.coordinates.empty()) return view;
  view.nodesPerElement = shape.nodesPerElement;
  view.coordinates = PySpan<const double>(shape.coordinates.data(), shape.coordinates.size());
  view.connectivity = PySpan<const int32_t>(shape.connectivity.data(), shape.connectivity.size());
  if (shape.skinning) view.skinning = MakeView(*shape.skinning);
  return view;
}

MeshDataView SurfaceMeshView(const ShapeData& shape) {
  MeshDataView view;
  // Empty for polylines and implicit shapes. Otherwise the indices use the compact surface
  // numbering, and surfaceNodes is needed to get back to nodes of the main mesh.
  if (shape.surfaceConnectivity.empty()) return view;
  view.nodesPerElement = 3;
  view.coordinates = PySpan<const double>(shape.surfaceCoordinates.data(), shape.surfaceCoordinates.size());
  view.connectivity = PySpan<const int32_t>(shape.surfaceConnectivity.data(), shape.surfaceConnectivity.size());
  return view;
}

void AreaWeightedNormals(const double* positions, size_t numValues, const int32_t* triangles, size_t numIndices,
                         double* normals) {
  // Clears the sums before any position is read, so `normals` must not overlap `positions`.
  std::fill(normals, normals + numValues, 0.0);
  const size_t numNodes = numValues / 3;
  // The index is widened before it is multiplied by 3, so the product is not computed in 32 bits.
  auto at = [&](int32_t n) { return Real3{{positions[3 * size_t(n)], positions[3 * size_t(n) + 1], positions[3 * size_t(n) + 2]}}; };
  for (size_t t = 0; t + 2 < numIndices; t += 3) {
    const int32_t a = triangles[t], b = triangles[t + 1], c = triangles[t + 2];
    if (a < 0 || b < 0 || c < 0 || size_t(a) >= numNodes || size_t(b) >= numNodes || size_t(c) >= numNodes) continue;
    // Left unnormalized so that larger triangles weigh more. The corners (0,0,0), (2,0,0), (0,2,0)
    // have area 2 and add (0, 0, 4) to each of their nodes.
    const Real3 n = Cross(at(b) - at(a), at(c) - at(a));  // twice the area times the normal
    for (int32_t corner : {a, b, c}) {
      for (size_t k = 0; k < 3; ++k) normals[3 * size_t(corner) + k] += n[k];
    }
  }
  for (size_t s = 0; s < numNodes; ++s) {
    const double length = Length(Real3{{normals[3 * s], normals[3 * s + 1], normals[3 * s + 2]}});
    // The length test is part of the loop condition, so a node whose sum is zero is left alone
    // instead of being divided by zero. This covers unused nodes and normals that cancel out.
    for (size_t k = 0; k < 3 && length > 0.0; ++k) normals[3 * s + k] /= length;
  }
}

MeshDataView VisualMeshView(const ShapeData& shape) {
  return shape.model.visualMesh ? MakeView(*shape.model.visualMesh) : MeshDataView{};
}

}  // namespace kelvo::engine
