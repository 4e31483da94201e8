/*
 * Describes meshes, distance grids, soft materials and whole models twice over, as records that
 * own their storage and as light views into that storage, and converts between the two without
 * code per type. One field macro per pair expands into two reflection tables, and the conversion
 * templates walk both tables in step. MakeView and MakeData call ConvertRecord, which hands
 * matching members to ViewMember or CopyMember; those call back into MakeView or MakeData for
 * nested records. A view made by MakeView points into its source, so the source must outlive it
 * and keep its arrays in place.
 */
#pragma once

// The owning data records of meshes and model files and their non-owning views:
//
//   BlendingData / BlendingDataView                      per-node blending toward one source shape
//   SkinningData / SkinningDataView                      per-node skinning influences
//   MeshData / MeshDataView                              a simplicial mesh with optional skinning
//   GridSdfData / GridSdfDataView                        a precomputed signed-distance grid
//   PerElementSoftMaterialData / ...DataView             per-element soft material parameters
//   ModelData / ModelDataView                            the contents of a model file
//
// A view mirrors its data record field for field: a PySpan<const T> for each DynamicArray<T>, a
// std::string_view for each DynamicString, the view of each nested data record, everything else
// by value. Both forms are described by field tables that pair up by index (the view's table names
// its data record as `Data`, the data record's names its view as `View`), so MakeView and MakeData
// are written once for all six pairs. Only the data records have reflection descriptions.

#include <climits>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "kelvo_core/math/value_types.h"
#include "kelvo_core/math/value_types_reflect.h"
#include "kelvo_core/records/core_enums.h"
#include "kelvo_core/records/implicit_shapes.h"
#include "kelvo_core/reflect/reflect.h"
#include "kelvo_core/utils/allocator.h"
#include "kelvo_core/utils/dynamic_array.h"
#include "kelvo_core/utils/span.h"
#include "kelvo_core/utils/type_traits.h"

namespace kelvo {

// ---- Counting helpers ---------------------------------------------------------------------------
// Counts from element counts only, clamped to the 32-bit range instead of wrapping, and never
// reading an element: sizes that do not fit the layout drop their remainder.

inline int32_t ClampCount(size_t n) { return n > size_t(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(n); }

// Rejects a group size of zero or less first: zero would divide by zero, and a negative one would
// turn into a huge size_t. A partial group at the end is dropped, so 10 coordinates at 3 per node
// give 10 / 3 = 3 nodes.
inline int32_t CountGroups(size_t values, int32_t perGroup) {
  return perGroup <= 0 ? 0 : ClampCount(values / static_cast<size_t>(perGroup));
}

// ---- Blending and skinning ----------------------------------------------------------------------

struct BlendingData {
  DynamicString sourceShape;
  // Runs parallel to weights: for 4 nodes both arrays hold 8 entries. The struct does not enforce
  // this, so code that fills one array has to fill the other to the same length.
  DynamicArray<int32_t> indices;  // 2 per node
  DynamicArray<double> weights;   // 2 per node

  friend bool operator==(const BlendingData&, const BlendingData&) = default;
};

struct BlendingDataView {
  // Holds a pointer and a length into the characters of the source string, so changing or
  // destroying that string leaves this member dangling.
  std::string_view sourceShape;
  PySpan<const int32_t> indices;
  PySpan<const double> weights;

  // Compares member by member: the name by its characters, the arrays by whatever PySpan's own
  // operator== does.
  friend bool operator==(const BlendingDataView&, const BlendingDataView&) = default;
};

struct SkinningData {
  // The stride of both arrays below. With 4 weights per node, 100 nodes need 400 indices and 400
  // weights; the default of 0 matches a record whose arrays are still empty.
  int32_t weightsPerNode = 0;
  DynamicArray<int32_t> indices;  // numNodes * weightsPerNode
  DynamicArray<double> weights;   // numNodes * weightsPerNode

  friend bool operator==(const SkinningData&, const SkinningData&) = default;
};

struct SkinningDataView {
  int32_t weightsPerNode = 0;
  PySpan<const int32_t> indices;
  PySpan<const double> weights;

  friend bool operator==(const SkinningDataView&, const SkinningDataView&) = default;
};

// ---- Meshes -------------------------------------------------------------------------------------

template <typename T>
size_t ElementCount(const DynamicArray<T>& a) { return a.size(); }
// Together with the overload above, hides that an array reports its length through a size() call
// and a span through a size member, so that one macro can supply the counting methods of both mesh
// types.
template <typename T>
size_t ElementCount(const Span<T>& s) { return s.size; }

// The counting rules of MeshData and MeshDataView.
#define KELVO_MESH_COUNTS                                                                                  \
  int32_t GetNumNodes() const { return CountGroups(ElementCount(coordinates), 3); }                       \
  int32_t GetNumElements() const { return CountGroups(ElementCount(connectivity), nodesPerElement); }     \
  bool IsEmpty() const { return ElementCount(coordinates) < 3; }

struct MeshData {
  int32_t nodesPerElement = 0;        // 2 polyline, 3 triangle, 4 tetrahedron
  DynamicArray<double> coordinates;   // [m] x0, y0, z0, x1, ...
  // Entries are node numbers, not offsets into coordinates: node 2 has its x at coordinates[2 * 3]
  // = coordinates[6]. With nodesPerElement 3, 12 entries describe 12 / 3 = 4 triangles.
  DynamicArray<int32_t> connectivity; // nodesPerElement per element
  std::optional<SkinningData> skinning;

  // IsEmpty agrees with GetNumNodes: two leftover values are less than one node, so the mesh
  // counts as empty and has 0 nodes. It looks at coordinates alone; a mesh with nodes but no
  // connectivity is not empty. While nodesPerElement is 0, GetNumElements returns 0 whatever
  // connectivity holds.
  KELVO_MESH_COUNTS
  friend bool operator==(const MeshData&, const MeshData&) = default;
};

struct MeshDataView {
  int32_t nodesPerElement = 0;
  PySpan<const double> coordinates;
  PySpan<const int32_t> connectivity;
  std::optional<SkinningDataView> skinning;

  KELVO_MESH_COUNTS
  friend bool operator==(const MeshDataView&, const MeshDataView&) = default;
};

#undef KELVO_MESH_COUNTS

// ---- Grid SDF -----------------------------------------------------------------------------------

struct GridSdfData {
  // The product of the three entries must match the length of values: dims of 4, 5 and 6 call for
  // 120 values. The zero default fits the empty array of a new record.
  Int3 dims{{0, 0, 0}};
  DynamicArray<double> values;  // [m] dims[0] * dims[1] * dims[2]
  Aabb bounds{};
  Aabb negativeValueBounds{};
  // The three optional parts apply in the order of declaration, and the order changes the result.
  // With a scale of 2 and a translation of 0.5 m along x, a point at x = 1 lands at 1 * 2 + 0.5 =
  // 2.5, whereas translating first would give 3.
  std::optional<Real3> scale;
  std::optional<Quaternion> rotation;
  std::optional<Real3> translation;  // [m]

  friend bool operator==(const GridSdfData&, const GridSdfData&) = default;
};

struct GridSdfDataView {
  Int3 dims{{0, 0, 0}};
  PySpan<const double> values;
  Aabb bounds{};
  Aabb negativeValueBounds{};
  std::optional<Real3> scale;
  std::optional<Quaternion> rotation;
  std::optional<Real3> translation;

  friend bool operator==(const GridSdfDataView&, const GridSdfDataView&) = default;
};

// ---- Per-element soft material ------------------------------------------------------------------

struct PerElementSoftMaterialData {
  // Besides naming the model, this selects the array that GetNumElements counts, so changing the
  // type of a filled record can change its element count.
  SoftMaterialType type = SoftMaterialType::NEO_HOOKEAN;
  MaterialPsdStrategy psdStrategy = MaterialPsdStrategy::MATERIAL_DEFAULT;
  DynamicArray<double> youngsModulus;      // [Pa]
  DynamicArray<double> poissonRatio;
  DynamicArray<double> anisoAlpha;         // [Pa]
  DynamicArray<double> anisoLength;
  DynamicArray<double> anisoTheta;         // [rad]
  DynamicArray<double> anisoPhi;           // [rad]
  DynamicArray<double> arapStiffness;      // [Pa]
  // Six consecutive values form one element's tensor, so 10 elements take 60 values, while the
  // other arrays of this record hold one value per element.
  DynamicArray<double> shapeTargetTensor;  // 6 per element

  // Elements described: poissonRatio's count for the Lame-based types, arapStiffness's for the
  // ARAP family; any other type is reported through the assertion hook and counts 0.
  int32_t GetNumElements() const;

  friend bool operator==(const PerElementSoftMaterialData&, const PerElementSoftMaterialData&) = default;
};

// Unlike the mesh pair, the element count is offered on the data record alone. Code that holds
// just a view has to take the count from the span that fits its type.
struct PerElementSoftMaterialDataView {
  SoftMaterialType type = SoftMaterialType::NEO_HOOKEAN;
  MaterialPsdStrategy psdStrategy = MaterialPsdStrategy::MATERIAL_DEFAULT;
  PySpan<const double> youngsModulus;
  PySpan<const double> poissonRatio;
  PySpan<const double> anisoAlpha;
  PySpan<const double> anisoLength;
  PySpan<const double> anisoTheta;
  PySpan<const double> anisoPhi;
  PySpan<const double> arapStiffness;
  PySpan<const double> shapeTargetTensor;

  friend bool operator==(const PerElementSoftMaterialDataView&, const PerElementSoftMaterialDataView&) = default;
};

// ---- Model data ---------------------------------------------------------------------------------

struct ModelData {
  // An empty optional means the model has no such part, which differs from a part that is present
  // with empty arrays. Equality and both conversions keep that difference.
  std::optional<MeshData> mesh;
  std::optional<MeshData> visualMesh;
  std::optional<DynamicArray<BlendingData>> blending;
  std::optional<DynamicArray<int32_t>> constrainedNodes;
  std::optional<DynamicArray<double>> elementFrameAxes;  // 3 per element of a polyline mesh
  std::optional<Box> box;
  std::optional<Plane> plane;
  std::optional<Sphere> sphere;
  std::optional<GridSdfData> sdf;
  std::optional<PerElementSoftMaterialData> material;
  // Although left out of JSON, the flag is an ordinary member otherwise: the defaulted operator==
  // compares it, and the conversions carry it across because it has an entry in the field table.
  bool experimentalDataDetected = false;  // set by file readers only; never written to JSON

  friend bool operator==(const ModelData&, const ModelData&) = default;
};

struct ModelDataView {
  std::optional<MeshDataView> mesh;
  std::optional<MeshDataView> visualMesh;
  // A span cannot serve here, because the source array stores BlendingData objects and a
  // BlendingDataView has a different layout. MakeView therefore builds a new array of views, which
  // makes this the one member whose conversion to a view allocates by itself. The strings, indices
  // and weights inside the views still belong to the source.
  std::optional<DynamicArray<BlendingDataView>> blending;  // owned array of views
  std::optional<PySpan<const int32_t>> constrainedNodes;
  std::optional<PySpan<const double>> elementFrameAxes;
  std::optional<Box> box;
  std::optional<Plane> plane;
  std::optional<Sphere> sphere;
  std::optional<GridSdfDataView> sdf;
  std::optional<PerElementSoftMaterialDataView> material;
  bool experimentalDataDetected = false;

  friend bool operator==(const ModelDataView&, const ModelDataView&) = default;
};

}  // namespace kelvo

// ---- Field tables ---------------------------------------------------------------------------------
// A field whose Python name is null has no property and no keyword argument.

namespace kelvo::data_docs {
// The texts that a data record and its view have in common are constants here, so that both tables
// refer to the same wording.
inline constexpr const char* kSourceShape = "Name of the soft source shape.";
inline constexpr const char* kBlendingIndices = "Indices for blending. Size is numNodes * 2.";
inline constexpr const char* kBlendingWeights = "Weights for blending. Size is numNodes * 2.";
inline constexpr const char* kWeightsPerNode = "Number of weights and indices per skinned node.";
inline constexpr const char* kSkinningIndices = "Indices for each node. Size is numNodes * weightsPerNode.";
inline constexpr const char* kSkinningWeights = "Weights for each node. Size is numNodes * weightsPerNode.";
inline constexpr const char* kNodesPerElement =
    "Number of nodes (vertices) per element.\n\nNote:\n    2 for polyline meshes, 3 for triangle meshes, 4 for "
    "tetrahedral meshes.";
inline constexpr const char* kCoordinates = "Flat array of node coordinate values [m].\n\nNote:\n    Size must be a "
                                            "multiple of 3.";
// A macro rather than a constant, because the class name must be joined to the neighbouring string
// literals at compile time. The argument has to be a string literal as well.
#define KELVO_CONNECTIVITY_DOC(cls)                                                                 \
  "Flat array of node indices forming the elements.\n\nNote:\n    Size must be a multiple of\n    " \
  ":attr:`~ranvilor.physics." cls ".nodes_per_element`."
inline constexpr const char* kDims = "Dimensions of the SDF grid in X, Y, and Z.";
inline constexpr const char* kValues = "Signed distance values [m]. Size must be dims[0] * dims[1] * dims[2].";
inline constexpr const char* kBounds =
    "Spatial bounds of the SDF grid. Values are distributed uniformly within this\nvolume.";
inline constexpr const char* kNegativeValueBounds =
    "Spatial bounds of the portion of the SDF grid with negative values.\n\nNote:\n    This is generally the bounds "
    "of the mesh for which the SDF grid was\n    computed, while the overall grid bounds may be larger due to "
    "padding for\n    penalty fall-off distance.";
// Repeats the order of application in each of the three texts below, since a reader may look up
// just one of the properties. It is needed for these constants alone and is undefined right after
// them.
#define KELVO_SDF_TRANSFORM_DOC(what)                                                                          \
  "Optional parent-from-grid " what " to apply at runtime.\n\nNote:\n    Applied order is scale, then rotation, " \
  "then translation.\n\nNote:\n    Typically set when a transform is baked into the containing model."
inline constexpr const char* kScale = KELVO_SDF_TRANSFORM_DOC("per-axis scale");
inline constexpr const char* kRotation = KELVO_SDF_TRANSFORM_DOC("rotation");
inline constexpr const char* kTranslation = KELVO_SDF_TRANSFORM_DOC("translation [m]");
#undef KELVO_SDF_TRANSFORM_DOC
inline constexpr const char* kMaterialType = "Material constitutive model.";
inline constexpr const char* kPsdStrategy =
    "Strategy for ensuring positive semi-definite Hessian matrices.\n\nSee Also:\n    "
    ":class:`~ranvilor.physics.MaterialPsdStrategy`";
inline constexpr const char* kYoungsModulus = "Young's modulus [Pa]. 1 per element.";
inline constexpr const char* kPoissonRatio = "Poisson's ratio (dimensionless). 1 per element.";
inline constexpr const char* kAnisoAlpha = "Anisotropic stiffness (α) [Pa]. 1 per element.";
inline constexpr const char* kAnisoLength = "Anisotropic reference length (dimensionless). 1 per element.";
inline constexpr const char* kAnisoTheta = "Fiber azimuthal angle (θ) [rad]. 1 per element.";
inline constexpr const char* kAnisoPhi = "Fiber elevation angle (φ) [rad]. 1 per element.";
inline constexpr const char* kArapStiffness = "ARAP stiffness (μ) [Pa]. 1 per element.";
// The off-diagonal values appear twice in the symmetric matrix. With s1 = 0.1 and the other five
// at 0, S_t is the identity plus 0.1 at row 0, column 1 and at row 1, column 0. Six zeros leave
// S_t equal to the identity.
inline constexpr const char* kShapeTargetTensor =
    "Shape target tensor offset in flat symmetric upper-triangle layout.\n\nSix values per element. Defines S_t = I + "
    "[[s0, s1, s2], [s1, s3, s4], [s2, s4,\ns5]].";
inline constexpr const char* kConstrainedNodes = "Indices of mesh nodes that are constrained.";
#define KELVO_FRAME_AXES_DOC(cls)                                                                                  \
  "Per-element reference frame axes for polyline meshes.\n\nFlat array of unit vectors (3 reals per element), each " \
  "orthogonal to its\nelement's tangent. Only valid when the mesh is a polyline with\n:attr:`~ranvilor.physics." cls \
  ".nodes_per_element` equal to 2."
}  // namespace kelvo::data_docs

#define KELVO_SEE_ALSO(cls) "\n\nSee Also:\n    :class:`~ranvilor.physics." cls "`"

// Each data record and its view share one field list: the view mirrors the data record field for
// field (spans for arrays, string views for strings); only units and a few docstrings differ.
#define KELVO_WITH_UNITS(u) , Units { u }
// Swallows its argument, so the text before it stays the last argument of Field. KELVO_WITH_UNITS
// carries its own leading comma for the same reason: `doc units("m")` becomes either `doc,
// Units{"m"}` or plain `doc`, with no stray comma in the second case.
#define KELVO_NO_UNITS(u)

// T is not a parameter but the alias that each table declares before its fields, which lets the
// same list bind to the members of either struct. Member names must therefore be identical in
// both. Expanding one list twice also gives both tables the same order, on which ConvertRecord
// relies.
#define KELVO_BLENDING_FIELDS                                                                 \
  Field(&T::sourceShape, "sourceShape", "source_shape", kelvo::data_docs::kSourceShape),      \
      Field(&T::indices, "indices", "indices", kelvo::data_docs::kBlendingIndices),           \
      Field(&T::weights, "weights", "weights", kelvo::data_docs::kBlendingWeights)

#define KELVO_SKINNING_FIELDS                                                                              \
  Field(&T::weightsPerNode, "weightsPerNode", "weights_per_node", kelvo::data_docs::kWeightsPerNode),      \
      Field(&T::indices, "indices", "indices", kelvo::data_docs::kSkinningIndices),                        \
      Field(&T::weights, "weights", "weights", kelvo::data_docs::kSkinningWeights)

// cls is the class that the connectivity text links to, and units is the name of one of the two
// unit macros, which expands once it meets its argument inside the list.
#define KELVO_MESH_FIELDS(cls, units, skinningDoc)                                                           \
  Field(&T::nodesPerElement, "nodesPerElement", "nodes_per_element", kelvo::data_docs::kNodesPerElement),    \
      Field(&T::coordinates, "coordinates", "coordinates", kelvo::data_docs::kCoordinates units("m")),       \
      Field(&T::connectivity, "connectivity", "connectivity", KELVO_CONNECTIVITY_DOC(cls)),                  \
      Field(&T::skinning, "skinning", "skinning", skinningDoc)

#define KELVO_GRID_SDF_FIELDS(units)                                                                        \
  Field(&T::dims, "dims", "dims", kelvo::data_docs::kDims),                                                 \
      Field(&T::values, "values", "values", kelvo::data_docs::kValues units("m")),                          \
      Field(&T::bounds, "bounds", "bounds", kelvo::data_docs::kBounds),                                     \
      Field(&T::negativeValueBounds, "negativeValueBounds", "negative_value_bounds",                        \
            kelvo::data_docs::kNegativeValueBounds),                                                        \
      Field(&T::scale, "scale", "scale", kelvo::data_docs::kScale),                                         \
      Field(&T::rotation, "rotation", "rotation", kelvo::data_docs::kRotation),                             \
      Field(&T::translation, "translation", "translation", kelvo::data_docs::kTranslation)

// Declaring View is what makes BlendingData satisfy the DataRecord concept below. The
// specialization must be visible before anything uses the table or tests the concept for this
// type. The tables sit outside the kelvo namespace because a specialization has to be declared in
// a scope that encloses its primary template.
template <>
struct SReflect::RecordTable<kelvo::BlendingData> {
  using T = kelvo::BlendingData;
  using View = kelvo::BlendingDataView;
  static constexpr const char* name = "kelvo::BlendingData";
  static constexpr const char* doc =
      "Blending data for one source shape within a soft skinned mesh." KELVO_SEE_ALSO("BlendingDataView");
  static constexpr auto fields = Fields(KELVO_BLENDING_FIELDS);
};

// The counterpart names Data instead of View and so satisfies ViewRecord. The two aliases must
// point at each other; otherwise converting to a view and back would end in another type.
template <>
struct SReflect::RecordTable<kelvo::BlendingDataView> {
  using T = kelvo::BlendingDataView;
  using Data = kelvo::BlendingData;
  static constexpr const char* name = "kelvo::BlendingDataView";
  static constexpr const char* doc =
      "Non-owning view of blending data for one source shape within a soft skinned\nmesh." KELVO_SEE_ALSO(
          "BlendingData");
  static constexpr auto fields = Fields(KELVO_BLENDING_FIELDS);
};

template <>
struct SReflect::RecordTable<kelvo::SkinningData> {
  using T = kelvo::SkinningData;
  using View = kelvo::SkinningDataView;
  static constexpr const char* name = "kelvo::SkinningData";
  static constexpr const char* doc = "Skinning data for a Ranvilor mesh." KELVO_SEE_ALSO("SkinningDataView");
  static constexpr auto fields = Fields(KELVO_SKINNING_FIELDS);
};

template <>
struct SReflect::RecordTable<kelvo::SkinningDataView> {
  using T = kelvo::SkinningDataView;
  using Data = kelvo::SkinningData;
  static constexpr const char* name = "kelvo::SkinningDataView";
  static constexpr const char* doc =
      "Non-owning view of skinning data for a Ranvilor mesh." KELVO_SEE_ALSO("SkinningData");
  static constexpr auto fields = Fields(KELVO_SKINNING_FIELDS);
};

template <>
struct SReflect::RecordTable<kelvo::MeshData> {
  using T = kelvo::MeshData;
  using View = kelvo::MeshDataView;
  static constexpr const char* name = "kelvo::MeshData";
  static constexpr const char* doc = "Mesh data for a Ranvilor actor or model file." KELVO_SEE_ALSO("MeshDataView");
  // The unit macro is passed by bare name. A function-like macro without parentheses after it is
  // left alone, so it survives as an argument and expands only where the list writes units("m").
  static constexpr auto fields = Fields(KELVO_MESH_FIELDS("MeshData", KELVO_WITH_UNITS, "Optional skinning data."));
};

template <>
struct SReflect::RecordTable<kelvo::MeshDataView> {
  using T = kelvo::MeshDataView;
  using Data = kelvo::MeshData;
  static constexpr const char* name = "kelvo::MeshDataView";
  static constexpr const char* doc =
      "Non-owning view of mesh data for a Ranvilor actor or model file." KELVO_SEE_ALSO("MeshData");
  static constexpr auto fields = Fields(KELVO_MESH_FIELDS("MeshDataView", KELVO_NO_UNITS,
                                                          "Optional skinning data.\n\nReturns:\n    Optional skinning data."));
};

template <>
struct SReflect::RecordTable<kelvo::GridSdfData> {
  using T = kelvo::GridSdfData;
  using View = kelvo::GridSdfDataView;
  static constexpr const char* name = "kelvo::GridSdfData";
  static constexpr const char* doc =
      "Data for a precomputed signed-distance-field grid." KELVO_SEE_ALSO("GridSdfDataView");
  static constexpr auto fields = Fields(KELVO_GRID_SDF_FIELDS(KELVO_WITH_UNITS));
};

template <>
struct SReflect::RecordTable<kelvo::GridSdfDataView> {
  using T = kelvo::GridSdfDataView;
  using Data = kelvo::GridSdfData;
  static constexpr const char* name = "kelvo::GridSdfDataView";
  static constexpr const char* doc =
      "Non-owning view of data for a precomputed signed-distance-field grid." KELVO_SEE_ALSO("GridSdfData");
  static constexpr auto fields = Fields(KELVO_GRID_SDF_FIELDS(KELVO_NO_UNITS));
};

// Angles and stiffnesses pass through units, while the ratio, the reference length and the target
// tensor are dimensionless and have none. To add a material parameter, add the member to both
// structs and one entry here.
#define KELVO_MATERIAL_FIELDS(units)                                                                              \
  Field(&T::type, "type", "type", kelvo::data_docs::kMaterialType),                                               \
      Field(&T::psdStrategy, "psdStrategy", "psd_strategy", kelvo::data_docs::kPsdStrategy),                      \
      Field(&T::youngsModulus, "youngsModulus", "youngs_modulus", kelvo::data_docs::kYoungsModulus units("Pa")),  \
      Field(&T::poissonRatio, "poissonRatio", "poisson_ratio", kelvo::data_docs::kPoissonRatio),                  \
      Field(&T::anisoAlpha, "anisoAlpha", "aniso_alpha", kelvo::data_docs::kAnisoAlpha units("Pa")),              \
      Field(&T::anisoLength, "anisoLength", "aniso_length", kelvo::data_docs::kAnisoLength),                      \
      Field(&T::anisoTheta, "anisoTheta", "aniso_theta", kelvo::data_docs::kAnisoTheta units("rad")),             \
      Field(&T::anisoPhi, "anisoPhi", "aniso_phi", kelvo::data_docs::kAnisoPhi units("rad")),                     \
      Field(&T::arapStiffness, "arapStiffness", "arap_stiffness", kelvo::data_docs::kArapStiffness units("Pa")),  \
      Field(&T::shapeTargetTensor, "shapeTargetTensor", "shape_target_tensor", kelvo::data_docs::kShapeTargetTensor)

template <>
struct SReflect::RecordTable<kelvo::PerElementSoftMaterialData> {
  using T = kelvo::PerElementSoftMaterialData;
  using View = kelvo::PerElementSoftMaterialDataView;
  static constexpr const char* name = "kelvo::PerElementSoftMaterialData";
  static constexpr const char* doc =
      "Per-element soft material data for heterogeneous materials." KELVO_SEE_ALSO("PerElementSoftMaterialDataView");
  static constexpr auto fields = Fields(KELVO_MATERIAL_FIELDS(KELVO_WITH_UNITS));
};

template <>
struct SReflect::RecordTable<kelvo::PerElementSoftMaterialDataView> {
  using T = kelvo::PerElementSoftMaterialDataView;
  using Data = kelvo::PerElementSoftMaterialData;
  static constexpr const char* name = "kelvo::PerElementSoftMaterialDataView";
  static constexpr const char* doc =
      "Non-owning view of per-element soft material data." KELVO_SEE_ALSO("PerElementSoftMaterialData");
  static constexpr auto fields = Fields(KELVO_MATERIAL_FIELDS(KELVO_NO_UNITS));
};

// The last entry has a null Python name and DoNotSerialize, which hides the flag from Python
// properties and from JSON. It is still listed so that the field counts agree and the conversions
// copy it. cls goes only into the text on frame axes.
#define KELVO_MODEL_FIELDS(cls)                                                                              \
  Field(&T::mesh, "mesh", "mesh", nullptr), Field(&T::visualMesh, "visualMesh", "visual_mesh", nullptr),     \
      Field(&T::blending, "blending", "blending", nullptr),                                                  \
      Field(&T::constrainedNodes, "constrainedNodes", "constrained_nodes", kelvo::data_docs::kConstrainedNodes), \
      Field(&T::elementFrameAxes, "elementFrameAxes", "element_frame_axes", KELVO_FRAME_AXES_DOC(cls)),      \
      Field(&T::box, "box", "box", nullptr), Field(&T::plane, "plane", "plane", nullptr),                    \
      Field(&T::sphere, "sphere", "sphere", nullptr), Field(&T::sdf, "sdf", "sdf", nullptr),                 \
      Field(&T::material, "material", "material", nullptr),                                                  \
      Field(&T::experimentalDataDetected, "experimentalDataDetected", nullptr, nullptr, DoNotSerialize{})

template <>
struct SReflect::RecordTable<kelvo::ModelData> {
  using T = kelvo::ModelData;
  using View = kelvo::ModelDataView;
  static constexpr const char* name = "kelvo::ModelData";
  static constexpr const char* doc = "Contents of a Ranvilor model file." KELVO_SEE_ALSO("ModelDataView");
  // Passes the mesh class rather than the model class, because the frame axes text links to
  // nodes_per_element, a property of the mesh.
  static constexpr auto fields = Fields(KELVO_MODEL_FIELDS("MeshData"));
};

template <>
struct SReflect::RecordTable<kelvo::ModelDataView> {
  using T = kelvo::ModelDataView;
  using Data = kelvo::ModelData;
  static constexpr const char* name = "kelvo::ModelDataView";
  static constexpr const char* doc =
      "Non-owning view of the contents of a Ranvilor model file." KELVO_SEE_ALSO("ModelData");
  static constexpr auto fields = Fields(KELVO_MODEL_FIELDS("MeshDataView"));
};

#undef KELVO_BLENDING_FIELDS
#undef KELVO_SKINNING_FIELDS
#undef KELVO_MESH_FIELDS
#undef KELVO_GRID_SDF_FIELDS
#undef KELVO_MODEL_FIELDS
#undef KELVO_MATERIAL_FIELDS
#undef KELVO_WITH_UNITS
#undef KELVO_NO_UNITS
#undef KELVO_CONNECTIVITY_DOC
#undef KELVO_FRAME_AXES_DOC
#undef KELVO_SEE_ALSO

// ---- Conversions between a data record and its view --------------------------------------------------

namespace kelvo {

// Holds for types whose table declares View. A type without a table, or with a table that has
// neither alias such as that of GridSdfParams, satisfies neither this concept nor ViewRecord, and
// MakeView and MakeData do not accept it.
template <typename T>
concept DataRecord = requires { typename SReflect::RecordTable<T>::View; };
template <typename T>
concept ViewRecord = requires { typename SReflect::RecordTable<T>::Data; };

// Looks up the partner type in the table, so ViewOf<MeshData> is MeshDataView and DataOf leads
// back again.
template <typename T>
using ViewOf = typename SReflect::RecordTable<T>::View;
template <typename T>
using DataOf = typename SReflect::RecordTable<T>::Data;

// Declared ahead of their definitions because the recursion is mutual: the member helpers below
// call these functions for nested records, and these functions are built on the helpers.
template <DataRecord D>
ViewOf<D> MakeView(const D& data);
template <ViewRecord V>
DataOf<V> MakeData(const V& view);

namespace data_view_detail {

// Points `out` (a view member) at `in` (the matching data member); nothing is copied.
template <typename V, typename D>
void ViewMember(V& out, const D& in) {
  // The order of the branches matters. Identical types come first, which covers numbers,
  // enumerations and bounds, and also optionals such as scale or box that are the same on both
  // sides; they are copied whole and never reach the optional branch.
  if constexpr (std::is_same_v<V, D>) {
    out = in;
  } else if constexpr (std::is_same_v<V, std::string_view>) {
    out = std::string_view(in.data(), in.size());
  } else if constexpr (IsOptional<V>::value) {
    // Unwraps one level and starts over on the contents. For a present mesh, emplace creates an
    // empty MeshDataView, and the inner call then takes the DataRecord branch and fills it through
    // MakeView.
    if (in) {
      ViewMember(out.emplace(), *in);
    } else {
      out.reset();
    }
  } else if constexpr (IsDynamicArray<V>::value) {  // array of data records -> owned array of views
    // Tests the view side for an array, because on the data side plain number arrays are
    // DynamicArray too and belong in the span branch at the end. Starting from an empty array
    // discards whatever `out` held.
    out = V();
    // Makes room once for the known number of elements; an empty source skips the allocation and
    // leaves `out` as constructed.
    if (!in.empty()) out.Reallocate(in.size());
    for (const auto& element : in) out.PushBack(MakeView(element));
  } else if constexpr (DataRecord<D>) {
    out = MakeView(in);
  } else {  // array -> span
    // An empty array yields a span of size 0, so code that reads a view must go by its size and
    // not by the pointer.
    out = V(in.data(), in.size());
  }
}

// Fills `out` (a data member) with a copy of what `in` (the matching view member) points to; new
// storage comes from the default allocator and holds exactly the copied elements.
template <typename D, typename V>
void CopyMember(D& out, const V& in) {
  // Mirrors ViewMember branch by branch with the roles swapped: `out` is now the owning side.
  // Members of identical type own their values already, so plain assignment is a full copy.
  if constexpr (std::is_same_v<V, D>) {
    out = in;
  } else if constexpr (std::is_same_v<V, std::string_view>) {
    // Builds the string from pointer and length, since a string_view need not end in a null
    // character.
    out = D(in.data(), in.size());
  } else if constexpr (IsOptional<D>::value) {
    if (in) {
      CopyMember(out.emplace(), *in);
    } else {
      out.reset();
    }
  } else if constexpr (IsDynamicArray<V>::value) {  // array of views -> array of data records
    // Again the view side decides. D is a DynamicArray for copied spans as well, so testing D
    // would send a span of numbers here and call MakeData on a double.
    out = D();
    if (!in.empty()) out.Reallocate(in.size());
    for (const auto& element : in) out.PushBack(MakeData(element));
  } else if constexpr (ViewRecord<V>) {
    out = MakeData(in);
  } else {  // span -> array
    // Replaces the old contents first, so a span of size 0 results in an empty array even if `out`
    // held values before.
    out = D();
    // With nothing to copy, in.data is not touched and no storage is requested. Otherwise the
    // storage is sized once for the whole range: 12 coordinates are reserved together and appended
    // in one call.
    if (in.size) {
      out.Reallocate(in.size);
      out.AppendRange(in.data, in.data + in.size);
    }
  }
}

// Converts in either direction; convertMember decides whether a member is pointed at or copied. In
// and Out must be the two halves of one pair, since members are matched by position in the tables
// and their names are not compared.
template <typename Out, typename In, typename F>
Out ConvertRecord(const In& in, F convertMember) {
  constexpr auto& outFields = SReflect::RecordTable<Out>::fields;
  constexpr auto& inFields = SReflect::RecordTable<In>::fields;
  // Stops the build if the tables differ in length. It cannot notice two entries in swapped order;
  // the shared field macros take care of that.
  static_assert(outFields.size == inFields.size);
  // Value-initialized so that a member missing from the tables keeps its default. Such a member
  // would be lost silently, so each new struct member also needs an entry in the field macro.
  Out out{};
  // Expands to one convertMember call per field, run in table order by the comma operator. For a
  // mesh, I = 0 pairs nodesPerElement with nodesPerElement and I = 1 pairs the coordinates array
  // with its span.
  [&]<size_t... I>(std::index_sequence<I...>) {
    (convertMember(out.*SReflect::Get<I>(outFields).member, in.*SReflect::Get<I>(inFields).member), ...);
  }(std::make_index_sequence<outFields.size>{});
  return out;
}

}  // namespace data_view_detail

// The view of a data record: spans over its arrays, string views of its strings, views of its
// nested records; the view owns nothing but arrays of nested views (ModelDataView::blending).
template <DataRecord D>
ViewOf<D> MakeView(const D& data) {
  // The generic lambda stands in for ViewMember because a function template cannot be passed as a
  // value before its types are known; here they are deduced anew for each member.
  return data_view_detail::ConvertRecord<ViewOf<D>>(
      data, [](auto& out, const auto& in) { data_view_detail::ViewMember(out, in); });
}

// An owning record holding copies of everything `view` points to.
template <ViewRecord V>
DataOf<V> MakeData(const V& view) {
  // Each array in the result gets storage of its own, so the record stays valid after the source
  // of the view is gone. The cost grows with the total amount of data, unlike that of MakeView.
  return data_view_detail::ConvertRecord<DataOf<V>>(
      view, [](auto& out, const auto& in) { data_view_detail::CopyMember(out, in); });
}

// The six data/view pairs, in the order in which the module declares the implicit conversions.
template <typename... T>
struct DataRecordList {};
using DataRecords = DataRecordList<BlendingData, SkinningData, MeshData, GridSdfData, ModelData,
                                   PerElementSoftMaterialData>;

}  // namespace kelvo
