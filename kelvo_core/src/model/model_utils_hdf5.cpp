// The HDF5 model file: one ModelData as groups "mesh", "visual_mesh", "sdf", "material", "box", "sphere" and
// "plane" (each only when the model has that part), written and read through the group writer and reader.
// Loads and saves hold the HDF5 lock for their whole run. A save writes a temporary file next to the target and
// renames it over the target only when everything was written, so a failed save leaves the old file as it was.
#include "kelvo_core/model/model_utils_hdf5.h"

#include <unistd.h>

#include <H5Cpp.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "../utils/hdf5_utils.h"
#include "kelvo_core/reflect/descriptions.h"
#include "kelvo_core/utils/debug.h"
#include "kelvo_core/utils/group_rw.h"
#include "kelvo_core/utils/log.h"

namespace kelvo::model {

namespace {

// Root groups of data a ModelData cannot carry: their presence is flagged on load and warned about on overwrite.
constexpr std::array<const char*, 3> kUnsupportedGroups = {"rom", "sample_meshes", "bsh"};

// The span points into `dims` and owns nothing. Passing a temporary array is fine inside a single
// call expression, where it lives until the call returns; storing the result of such a call would
// leave it dangling.
template <size_t N>
Span<const uint64_t> DimsOf(const std::array<uint64_t, N>& dims) {
  return Span<const uint64_t>(dims.data(), N);
}

// The per-element arrays of a material stored as one-dimensional datasets, in writing order.
struct MaterialArray {
  const char* name;
  // Member pointers for the same array in the owning struct and in its view, so that ReadMaterial
  // and WriteMaterial can walk one table and use the same dataset names.
  DynamicArray<double> PerElementSoftMaterialData::*data;
  PySpan<const double> PerElementSoftMaterialDataView::*view;
};
using MD = PerElementSoftMaterialData;
using MV = PerElementSoftMaterialDataView;
// A row added here is both saved and loaded. arap_stiffness and shape_target_tensor are handled
// apart, because the reader also accepts an older name for each, and the tensor has six columns.
constexpr MaterialArray kMaterialArrays[] = {
    {"youngs_modulus", &MD::youngsModulus, &MV::youngsModulus}, {"poisson_ratio", &MD::poissonRatio, &MV::poissonRatio},
    {"aniso_alpha", &MD::anisoAlpha, &MV::anisoAlpha},          {"aniso_length", &MD::anisoLength, &MV::anisoLength},
    {"aniso_theta", &MD::anisoTheta, &MV::anisoTheta},          {"aniso_phi", &MD::anisoPhi, &MV::anisoPhi},
};

// The downcast holds only when E is an enum, so this must not be instantiated with another type.
template <typename E>
const SReflect::EnumTypeInfoImpl& EnumInfo() {
  return *static_cast<const SReflect::EnumTypeInfoImpl*>(SReflect::GetTypeInfo<E>());
}

// Finds a value by name: exactly, then ignoring case, then by an earlier name.
template <typename E>
bool LookUpEnum(const std::string& text, E& out) {
  const SReflect::EnumTypeInfoImpl::Value* value = EnumInfo<E>().FindValue(text);
  // An unknown name leaves `out` as it was; the callers turn the false into an error of their own.
  if (!value) return false;
  out = static_cast<E>(static_cast<std::underlying_type_t<E>>(value->value));
  return true;
}

template <typename E>
const char* EnumName(E value) {
  // The step through int64_t sign-extends negative values to the full 64 bits: -1 becomes the
  // value with every bit set, whatever the width of the enum.
  return EnumInfo<E>().GetValueName(static_cast<uint64_t>(static_cast<int64_t>(value)));
}

// ---- Writing --------------------------------------------------------------------------------------------------

void WriteMeshData(GroupWriter& writer, const MeshDataView& mesh, bool embedding, Error& error) {
  // Guards the divisions by k below: zero would divide by zero, and a negative count would become
  // a huge unsigned number.
  if (mesh.nodesPerElement < 1) KELVO_SET_ERROR(error, "Mesh data must have at least one node per element.");
  if (!error.IsOK()) return;
  const uint64_t k = static_cast<uint64_t>(mesh.nodesPerElement);
  // The shape follows from the length: 12 values are stored as 4 rows of 3.
  writer.WriteDataset("coordinates", Span<const double>(mesh.coordinates),
                      DimsOf(std::array<uint64_t, 2>{mesh.coordinates.size / 3, 3}), error);
  // With no connectivity the dataset is left out and the element size is not stored. ReadMeshData
  // then sets 2 nodes per element.
  if (!mesh.connectivity.empty()) {
    writer.WriteDataset("connectivity", Span<const int32_t>(mesh.connectivity),
                        DimsOf(std::array<uint64_t, 2>{mesh.connectivity.size / k, k}), error);
  }
  if (!mesh.skinning) return;
  const SkinningDataView& skinning = *mesh.skinning;
  // The group name depends on the mesh: "embedding" under the visual mesh, "skinning" under the
  // main one. ReadMeshData accepts either. The scope object keeps the group open until the
  // function returns, so the two datasets below land inside it.
  GroupWriterScope scope = writer.EnterGroup(embedding ? "embedding" : "skinning", error);
  if (skinning.weightsPerNode < 1) {
    KELVO_SET_ERROR(error, "Skinning data must have at least one weight per node.");
    return;
  }
  // Positive because of the test above, so it can serve as divisor. 400 weights at 4 per node
  // become 100 rows of 4.
  const uint64_t w = static_cast<uint64_t>(skinning.weightsPerNode);
  writer.WriteDataset("weights", Span<const double>(skinning.weights),
                      DimsOf(std::array<uint64_t, 2>{skinning.weights.size / w, w}), error);
  writer.WriteDataset("indices", Span<const int32_t>(skinning.indices),
                      DimsOf(std::array<uint64_t, 2>{skinning.indices.size / w, w}), error);
}

// Needs data.mesh to be set; WriteModelData tests that. Blending, constrained nodes and element
// frame axes are separate members of the model but are stored inside the "mesh" group, so they are
// saved only together with a mesh.
void WriteMesh(GroupWriter& writer, const ModelDataView& data, Error& error) {
  GroupWriterScope scope = writer.EnterGroup("mesh", error);
  WriteMeshData(writer, *data.mesh, false, error);
  if (!error.IsOK()) return;
  if (data.blending && !data.blending->empty()) {
    GroupWriterScope blendingScope = writer.EnterGroup("blending", error);
    for (const BlendingDataView& entry : *data.blending) {
      // The source shape is stored only as the name of this subgroup, and ReadBlending takes it
      // back from there. Names therefore have to differ between entries.
      GroupWriterScope entryScope = writer.EnterGroup(entry.sourceShape, error);
      // One shape serves both datasets and is computed from the weights, so indices must hold
      // equally many values. Ten weights give 5 rows of 2.
      const std::array<uint64_t, 2> dims{entry.weights.size / 2, 2};
      writer.WriteDataset("weights", Span<const double>(entry.weights), DimsOf(dims), error);
      writer.WriteDataset("indices", Span<const int32_t>(entry.indices), DimsOf(dims), error);
    }
  }
  if (!error.IsOK()) return;
  // An empty array is treated like an unset one and leaves no dataset, so it comes back from a
  // load as unset. Blending and the frame axes follow the same rule.
  if (data.constrainedNodes && !data.constrainedNodes->empty()) {
    writer.WriteDataset("constrained_nodes", Span<const int32_t>(*data.constrainedNodes),
                        DimsOf(std::array<uint64_t, 1>{data.constrainedNodes->size}), error);
  }
  if (!error.IsOK()) return;
  if (data.elementFrameAxes && !data.elementFrameAxes->empty()) {
    writer.WriteDataset("element_frame_axes", Span<const double>(*data.elementFrameAxes),
                        DimsOf(std::array<uint64_t, 2>{data.elementFrameAxes->size / 3, 3}), error);
  }
}

void WriteSdf(GroupWriter& writer, const GridSdfDataView& sdf, Error& error) {
  GroupWriterScope scope = writer.EnterGroup("sdf", error);
  // The dimensions are cast to unsigned below, where -1 would turn into an enormous size, so they
  // must be positive first. The grid needs one value per cell: dimensions 2, 3 and 4 call for 24
  // values.
  if (sdf.dims[0] <= 0 || sdf.dims[1] <= 0 || sdf.dims[2] <= 0) KELVO_SET_ERROR(error, "Invalid SDF grid dimensions");
  if (!error.IsOK()) return;
  const std::array<uint64_t, 3> dims{uint64_t(sdf.dims[0]), uint64_t(sdf.dims[1]), uint64_t(sdf.dims[2])};
  writer.WriteDataset("grid", Span<const double>(sdf.values), DimsOf(dims), error);
  // These attach to "grid", the dataset just written.
  writer.WriteAttribute("grid_min", sdf.bounds.min.v, 3, error);
  writer.WriteAttribute("grid_max", sdf.bounds.max.v, 3, error);
  writer.WriteAttribute("collider_min", sdf.negativeValueBounds.min.v, 3, error);
  writer.WriteAttribute("collider_max", sdf.negativeValueBounds.max.v, 3, error);
  // The three optional placements are written only when present. ReadSdf looks for each attribute
  // and leaves the member unset without it.
  if (sdf.scale) writer.WriteAttribute("scale", sdf.scale->data, 3, error);
  // Passes four doubles starting at x, which relies on the rotation's components lying next to
  // each other in memory, x first. The box rotation is written and read in the same way.
  if (sdf.rotation) writer.WriteAttribute("rotation", &sdf.rotation->x, 4, error);
  if (sdf.translation) writer.WriteAttribute("translation", sdf.translation->data, 3, error);
}

void WriteMaterial(GroupWriter& writer, const PerElementSoftMaterialDataView& material, Error& error) {
  GroupWriterScope scope = writer.EnterGroup("material", error);
  if (!error.IsOK()) return;
  // A value without a name is a programming error; the save still goes on, with empty text.
  const char* typeStr = EnumName(material.type);
  KELVO_ASSERT_MSG(typeStr && typeStr[0] != '\0', "Unknown SoftMaterialType enum value.");
  // Both attributes must be written before the first dataset below. Once a dataset has been
  // written, attributes attach to that dataset and no longer to the "material" group, where
  // ReadMaterial looks for them.
  writer.WriteAttribute("type", typeStr, std::char_traits<char>::length(typeStr), error);
  const char* psdStr = EnumName(material.psdStrategy);
  KELVO_ASSERT_MSG(psdStr && psdStr[0] != '\0', "Unknown MaterialPsdStrategy enum value.");
  writer.WriteAttribute("psd_strategy", psdStr, std::char_traits<char>::length(psdStr), error);
  // Skips empty arrays, so an absent dataset means "not given" to the reader. Twelve values with 6
  // columns are stored as 2 by 6.
  auto writeArray = [&](const char* name, const PySpan<const double>& values, uint64_t columns) {
    if (values.empty()) return;
    const std::array<uint64_t, 2> dims{values.size / columns, columns};
    // A single column is stored with rank 1: ten values get the shape {10} and not {10, 1}, which
    // fits the one-dimensional read in ReadMaterial.
    writer.WriteDataset(name, Span<const double>(values), Span<const uint64_t>(dims.data(), columns == 1 ? 1 : 2),
                        error);
  };
  for (const MaterialArray& array : kMaterialArrays) writeArray(array.name, material.*array.view, 1);
  writeArray("arap_stiffness", material.arapStiffness, 1);
  writeArray("shape_target_tensor", material.shapeTargetTensor, 6);
}

// Tests error on entry, so WriteModelData can call it several times in a row, and right after
// WriteMaterial, without a check in between. After a failure the remaining shapes are skipped.
template <typename Shape, typename WriteFields>
void WriteShape(GroupWriter& writer, const char* name, const std::optional<Shape>& shape, Error& error,
                WriteFields writeFields) {
  if (!shape || !error.IsOK()) return;
  GroupWriterScope scope = writer.EnterGroup(name, error);
  if (!error.IsOK()) return;
  writeFields(*shape);
}

// Writes the parts one after another under the root group and stops at the first failure. What was
// written up to then is dropped with the temporary file by SaveToH5File.
void WriteModelData(GroupWriter& writer, const ModelDataView& data, Error& error) {
  if (data.mesh) WriteMesh(writer, data, error);
  if (!error.IsOK()) return;
  if (data.visualMesh) {
    // The scope must end with this block. If it stayed open, the groups written next would be
    // nested in "visual_mesh" and not found at the root by ReadModelData.
    GroupWriterScope scope = writer.EnterGroup("visual_mesh", error);
    WriteMeshData(writer, *data.visualMesh, true, error);
  }
  if (!error.IsOK()) return;
  if (data.sdf) WriteSdf(writer, *data.sdf, error);
  if (!error.IsOK()) return;
  if (data.material) WriteMaterial(writer, *data.material, error);
  WriteShape(writer, "box", data.box, error, [&](const Box& box) {
    writer.WriteAttribute("center", box.center.data, 3, error);
    writer.WriteAttribute("half_extents", box.halfExtents.data, 3, error);
    writer.WriteAttribute("rotation", &box.rotation.x, 4, error);
  });
  WriteShape(writer, "sphere", data.sphere, error, [&](const Sphere& sphere) {
    writer.WriteAttribute("center", sphere.center.data, 3, error);
    writer.WriteAttribute("radius", &sphere.radius, 1, error);
  });
  WriteShape(writer, "plane", data.plane, error, [&](const Plane& plane) {
    writer.WriteAttribute("normal", plane.normal.data, 3, error);
    writer.WriteAttribute("distance", &plane.distance, 1, error);
  });
}

// ---- Reading --------------------------------------------------------------------------------------------------

// Reads a fixed-length string attribute as text, dropping one trailing zero byte.
void ReadStringAttributeText(GroupReader& reader, std::string_view name, std::string& out, Error& error) {
  // This step fails for an attribute that is not a string. ReadMaterial depends on that to
  // recognise attributes stored as integers.
  const size_t length = reader.GetStringAttributeLength(name, error);
  if (!error.IsOK()) return;
  out.assign(length, '\0');
  reader.ReadStringAttribute(name, Span<char>(out.data(), out.size()), error);
  if (!out.empty() && out.back() == '\0') out.pop_back();
}

// Starts from an empty mesh and takes the element size and the weights per node from the dataset
// shapes, as the file holds no separate counts for them. It reads from the group the caller has
// entered, which lets the main and the visual mesh share it.
void ReadMeshData(GroupReader& reader, MeshData& mesh, Error& error) {
  if (!error.IsOK()) return;
  mesh = MeshData{};
  std::array<uint64_t, 2> dims{};
  ReadDatasetWithDims(reader, "coordinates", mesh.coordinates, Span<uint64_t>(dims.data(), 2), error);
  if (!error.IsOK()) return;
  if (dims[1] != 3) KELVO_SET_ERROR(error, "Mesh coordinates should be an Nx3 dataset for N nodes.");
  if (reader.HasDataset("connectivity")) {
    ReadDatasetWithDims(reader, "connectivity", mesh.connectivity, Span<uint64_t>(dims.data(), 2), error);
    // The second dimension is the element size: a 50 by 4 dataset gives 4 nodes per element.
    // `dims` is reused, so the check of the coordinate columns has to come before the read above.
    mesh.nodesPerElement = ClampCount(dims[1]);
  } else {
    mesh.nodesPerElement = 2;
  }
  // "embedding" wins if a file has both groups. With neither, skinning stays unset.
  const char* skinningName = reader.HasGroup("embedding") ? "embedding" : "skinning";
  if (!reader.HasGroup(skinningName)) return;
  GroupReaderScope scope = reader.EnterGroup(skinningName, error);
  SkinningData& skinning = mesh.skinning.emplace();
  std::array<uint64_t, 2> weightDims{}, indexDims{};
  ReadDatasetWithDims(reader, "weights", skinning.weights, Span<uint64_t>(weightDims.data(), 2), error);
  ReadDatasetWithDims(reader, "indices", skinning.indices, Span<uint64_t>(indexDims.data(), 2), error);
  if (!error.IsOK()) return;
  skinning.weightsPerNode = ClampCount(weightDims[1]);
  // Rows and columns must both agree: weights of 100 by 4 with indices of 100 by 3 are refused.
  if (weightDims != indexDims) KELVO_SET_ERROR(error, "Skinning weights and indices should be the same size");
}

void ReadBlending(GroupReader& reader, DynamicArray<BlendingData>& blending, Error& error) {
  GroupReaderScope scope = reader.EnterGroup("blending", error);
  const DynamicArray<std::string> names = reader.GetGroupNames(error);
  if (!error.IsOK()) return;
  blending.Resize(names.size());
  // Stops at the first failing entry. The array already has its full size by then, so later
  // entries remain in their default state, and the caller has to go by error.
  for (size_t i = 0; i < names.size() && error.IsOK(); ++i) {
    GroupReaderScope entryScope = reader.EnterGroup(names[i], error);
    BlendingData& entry = blending[i];
    entry.sourceShape.assign(names[i].data(), names[i].size());
    // Declared inside the loop so that each entry starts from zeros and cannot be judged by the
    // shape of the one before.
    std::array<uint64_t, 2> weightDims{}, indexDims{};
    ReadDatasetWithDims(reader, "weights", entry.weights, Span<uint64_t>(weightDims.data(), 2), error);
    ReadDatasetWithDims(reader, "indices", entry.indices, Span<uint64_t>(indexDims.data(), 2), error);
    if (weightDims != indexDims) {
      KELVO_SET_ERROR(error, "Blending dataset dimensions do not match for weights and indices.");
    }
    if (weightDims[1] != 2) {
      KELVO_SET_ERROR(error, "Blending weights and indices datasets should have dimension Nx2 for N nodes.");
    }
  }
}

void ReadMesh(GroupReader& reader, ModelData& data, Error& error) {
  GroupReaderScope scope = reader.EnterGroup("mesh", error);
  // The optional is filled before reading, so data.mesh is set even if the read fails. The
  // blending and the other optional arrays are created only when their group or dataset exists.
  ReadMeshData(reader, data.mesh.emplace(), error);
  if (!error.IsOK()) return;
  if (reader.HasGroup("blending")) ReadBlending(reader, data.blending.emplace(), error);
  if (!error.IsOK()) return;
  // Two slots serve both reads: the one-dimensional constrained_nodes fills the first, the frame
  // axes fill both.
  std::array<uint64_t, 2> dims{};
  if (reader.HasDataset("constrained_nodes")) {
    ReadDatasetWithDims(reader, "constrained_nodes", data.constrainedNodes.emplace(),
                        Span<uint64_t>(dims.data(), 1), error);
  }
  if (!error.IsOK()) return;
  if (reader.HasDataset("element_frame_axes")) {
    ReadDatasetWithDims(reader, "element_frame_axes", data.elementFrameAxes.emplace(),
                        Span<uint64_t>(dims.data(), 2), error);
    if (error.IsOK() && dims[1] != 3) {
      KELVO_SET_ERROR(error, "The element_frame_axes dataset should have dimensions Nx3 for N elements.");
    }
  }
}

void ReadSdf(GroupReader& reader, GridSdfData& sdf, Error& error) {
  GroupReaderScope scope = reader.EnterGroup("sdf", error);
  if (!error.IsOK()) return;
  std::array<uint64_t, 3> dims{};
  ReadDatasetWithDims(reader, "grid", sdf.values, Span<uint64_t>(dims.data(), 3), error);
  for (int i = 0; i < 3; ++i) {
    // The sizes are kept as int32_t, whose largest value is 2147483647. The limit is 2 to the
    // power 31, the first value that no longer fits.
    if (dims[i] >= (uint64_t(1) << 31)) KELVO_SET_ERROR(error, "Grid SDF data is too large");
    sdf.dims[i] = static_cast<int32_t>(dims[i]);
  }
  // "grid" has just been read: the attributes below are looked up on it.
  reader.ReadAttribute("grid_min", Span<double>(sdf.bounds.min.v, 3), error);
  reader.ReadAttribute("grid_max", Span<double>(sdf.bounds.max.v, 3), error);
  reader.ReadAttribute("collider_min", Span<double>(sdf.negativeValueBounds.min.v, 3), error);
  reader.ReadAttribute("collider_max", Span<double>(sdf.negativeValueBounds.max.v, 3), error);
  if (reader.HasAttribute("scale")) {
    Real3& scale = sdf.scale.emplace();
    // A scale may be stored as one number or as three. A single 0.5 is spread to 0.5 on each axis;
    // WriteSdf writes three values.
    if (reader.GetAttributeSize("scale", error) == 1) {
      double uniform = 0.0;
      ReadSingleAttribute(reader, "scale", uniform, error);
      scale = Real3{{uniform, uniform, uniform}};
    } else {
      reader.ReadAttribute("scale", Span<double>(scale.data, 3), error);
    }
  }
  if (reader.HasAttribute("rotation")) reader.ReadAttribute("rotation", Span<double>(&sdf.rotation.emplace().x, 4), error);
  if (reader.HasAttribute("translation")) {
    reader.ReadAttribute("translation", Span<double>(sdf.translation.emplace().data, 3), error);
  }
}

// Shared by the current and the older dataset name. The caller passes the message, so the error
// names the dataset that is really in the file.
void ReadShapeTargets(GroupReader& reader, const char* name, const char* columnsMessage, DynamicArray<double>& out,
                      Error& error) {
  std::array<uint64_t, 2> dims{};
  ReadDatasetWithDims(reader, name, out, Span<uint64_t>(dims.data(), 2), error);
  // Six columns per row, as WriteMaterial stores them. The shape is looked at only after a
  // successful read, since dims may not be filled otherwise.
  if (error.IsOK() && dims[1] != 6) error.Set(columnsMessage, __FILE__, __LINE__);
}

// Settles conflicts first, then reads the attributes, then the datasets. A current name and its
// older counterpart may not both be present, which is why the later branches can use either one
// without deciding which should win.
void ReadMaterial(GroupReader& reader, PerElementSoftMaterialData& material, Error& error) {
  GroupReaderScope scope = reader.EnterGroup("material", error);
  if (!error.IsOK()) return;
  const bool hasType = reader.HasAttribute("type");
  const bool hasOldType = reader.HasAttribute("material_type");
  if (!hasType && !hasOldType) KELVO_SET_ERROR(error, "Missing material type.");
  if (hasType && hasOldType) {
    KELVO_SET_ERROR(error, "Both 'type' and 'material_type' found. Exactly one must be provided.");
  }
  if (reader.HasDataset("arap_stiffness") && reader.HasDataset("mu")) {
    KELVO_SET_ERROR(error, "Both 'arap_stiffness' and 'mu' found. At most one may be provided.");
  }
  if (reader.HasDataset("shape_target_tensor") && reader.HasDataset("shape_targets")) {
    KELVO_SET_ERROR(error,
                    "Both 'shape_target_tensor' and 'shape_targets' found. At most one may be provided.");
  }
  if (!error.IsOK()) return;
  // Resetting gives optional entries their defaults: a file without "psd_strategy" keeps the
  // default strategy, and an array without a dataset stays empty.
  material = PerElementSoftMaterialData{};

  // Attributes first: before any dataset is read they address the group itself.
  const char* typeName = hasType ? "type" : "material_type";
  if (!hasType) {
    KELVO_LOG_WARNING(
        "HDF5 attribute ['material']['material_type'] is deprecated. Support will be removed in a future release. "
        "Please rename to ['material']['type'] or use model::SaveToFile to re-export the HDF5 file with the new "
        "schema.");
  }
  std::string text;
  // A separate error, because failing to read the attribute as text is not yet a failure of the
  // load: the number form is tried next. Only the second attempt reports into `error`.
  Error textError;
  ReadStringAttributeText(reader, typeName, text, textError);
  if (textError.IsOK()) {
    if (!LookUpEnum(text, material.type)) KELVO_SET_ERROR(error, "Unknown SoftMaterialType in HDF5 file.");
  } else {
    int32_t number = 0;
    ReadSingleAttribute(reader, typeName, number, error);
    if (error.IsOK()) {
      material.type = static_cast<SoftMaterialType>(number);
      KELVO_LOG_WARNING(
          "Integer-based encoding for HDF5 attribute ['material']['%s'] is deprecated. Support will be removed in "
          "a future release. Please use model::SaveToFile to re-export the HDF5 file with string-based encoding.",
          typeName);
    }
  }
  if (!error.IsOK()) return;
  if (reader.HasAttribute("psd_strategy")) {
    // Here the separate error serves to replace the general read failure with a message that tells
    // the user what to change. Unlike the type, the strategy has no number form to fall back to.
    Error strategyError;
    ReadStringAttributeText(reader, "psd_strategy", text, strategyError);
    if (!strategyError.IsOK()) {
      KELVO_SET_ERROR(error,
                      "Integer-based encoding for HDF5 attribute 'psd_strategy' is no longer supported. Please "
                      "update the HDF5 file to use string-based encoding.");
    } else if (!LookUpEnum(text, material.psdStrategy)) {
      KELVO_SET_ERROR(error, "Unknown MaterialPsdStrategy in HDF5 file.");
    }
  }
  if (!error.IsOK()) return;

  // Needed by the read calls, but the values are not used afterwards: the lengths of the material
  // arrays are not compared here.
  std::array<uint64_t, 1> dims{};
  for (const MaterialArray& array : kMaterialArrays) {
    if (reader.HasDataset(array.name)) {
      ReadDatasetWithDims(reader, array.name, material.*array.data, Span<uint64_t>(dims.data(), 1), error);
    }
  }
  if (reader.HasDataset("arap_stiffness")) {
    ReadDatasetWithDims(reader, "arap_stiffness", material.arapStiffness, Span<uint64_t>(dims.data(), 1), error);
  } else if (reader.HasDataset("mu")) {
    // The older name fills the same member as the current one. WriteMaterial uses only the current
    // name, so saving the model again brings the file up to date.
    KELVO_LOG_WARNING(
        "HDF5 dataset 'mu' for ARAP stiffness is deprecated. Support will be removed in a future release. Please "
        "rename to 'arap_stiffness' or use model::SaveToFile to re-export the HDF5 file with the new schema.");
    ReadDatasetWithDims(reader, "mu", material.arapStiffness, Span<uint64_t>(dims.data(), 1), error);
  }
  if (reader.HasDataset("shape_target_tensor")) {
    ReadShapeTargets(reader, "shape_target_tensor", "shape_target_tensor has incorrect number of columns.",
                     material.shapeTargetTensor, error);
  } else if (reader.HasDataset("shape_targets")) {
    KELVO_LOG_WARNING(
        "HDF5 dataset 'shape_targets' for shape target tensor is deprecated. Support will be removed in a future "
        "release. Please rename to 'shape_target_tensor' or use model::SaveToFile to re-export the HDF5 file with "
        "the new schema.");
    ReadShapeTargets(reader, "shape_targets", "shape_targets has incorrect number of columns.",
                     material.shapeTargetTensor, error);
  }
}

// Does nothing when an error is set or the group is missing, so the calls in ReadModelData need no
// checks between them, and an absent shape stays unset.
template <typename Shape, typename ReadFields>
void ReadShape(GroupReader& reader, const char* name, std::optional<Shape>& shape, Error& error,
               ReadFields readFields) {
  if (!error.IsOK() || !reader.HasGroup(name)) return;
  GroupReaderScope scope = reader.EnterGroup(name, error);
  Shape& value = shape.emplace();
  if (!error.IsOK()) return;
  readFields(value);
}

// Counterpart of WriteModelData. It expects the reader to stand at the root and replaces the whole
// content of `data`. The parts are read in turn, with an early return after a failure.
void ReadModelData(GroupReader& reader, ModelData& data, Error& error) {
  if (!error.IsOK()) return;
  data = ModelData{};
  if (reader.HasGroup("mesh")) ReadMesh(reader, data, error);
  if (!error.IsOK()) return;
  if (reader.HasGroup("visual_mesh")) {
    GroupReaderScope scope = reader.EnterGroup("visual_mesh", error);
    // A "visual_mesh" group without datasets counts as no visual mesh. Reading it would fail on
    // the missing coordinates.
    if (!reader.GetDatasetNames(error).empty()) ReadMeshData(reader, data.visualMesh.emplace(), error);
  }
  if (!error.IsOK()) return;
  if (reader.HasGroup("sdf")) ReadSdf(reader, data.sdf.emplace(), error);
  if (!error.IsOK()) return;
  if (reader.HasGroup("material")) ReadMaterial(reader, data.material.emplace(), error);
  ReadShape(reader, "box", data.box, error, [&](Box& box) {
    reader.ReadAttribute("center", Span<double>(box.center.data, 3), error);
    reader.ReadAttribute("half_extents", Span<double>(box.halfExtents.data, 3), error);
    reader.ReadAttribute("rotation", Span<double>(&box.rotation.x, 4), error);
  });
  ReadShape(reader, "sphere", data.sphere, error, [&](Sphere& sphere) {
    reader.ReadAttribute("center", Span<double>(sphere.center.data, 3), error);
    ReadSingleAttribute(reader, "radius", sphere.radius, error);
  });
  ReadShape(reader, "plane", data.plane, error, [&](Plane& plane) {
    reader.ReadAttribute("normal", Span<double>(plane.normal.data, 3), error);
    ReadSingleAttribute(reader, "distance", plane.distance, error);
  });
  if (!error.IsOK()) return;
  // Reached only after a successful read. A file with a "rom" group, for example, still loads, and
  // the flag tells the caller that it held more than the model shows.
  bool unsupported = false;
  for (const char* name : kUnsupportedGroups) unsupported = reader.HasGroup(name) || unsupported;
  data.experimentalDataDetected = unsupported;
}

// Opens a reader with `open` and reads the model, all under the HDF5 lock.
template <typename Open>
ModelData LoadWith(Open open, Error& error) {
  // The opening step comes in as a callable because it must run under the lock too. The reader is
  // declared after the lock and so destroyed before it, which means that closing also happens
  // while the lock is held.
  ModelData data;
  if (!error.IsOK()) return data;
  Hdf5Lock lock(GetHdf5Mutex());
  std::unique_ptr<GroupReader> reader = open();
  // A null reader gives an empty model; the reason is left to `open`, which has the caller's error
  // at hand.
  if (reader) ReadModelData(*reader, data, error);
  return data;
}

// Builds a name that differs between processes through the process id and between calls through
// the atomic counter. In process 812 the first call for "a/m.h5" gives "a/m.h5.812.0.tmp". Staying
// in the target's directory keeps the later rename on one file system, which std::rename needs.
std::string TemporarySibling(std::string_view path) {
  static std::atomic<unsigned> counter{0};
  return FormatString("%.*s.%d.%u.tmp", static_cast<int>(path.size()), path.data(), static_cast<int>(getpid()),
                      counter++);
}

}  // namespace

ModelData LoadFromH5File(std::string_view path, Error& error) {
  return LoadWith([&] { return OpenGroupReaderH5(path, error); }, error);
}

ModelData LoadFromH5Bytes(Span<const char> data, Error& error) {
  return LoadWith([&] { return OpenGroupReaderH5FromMemory(data, error); }, error);
}

void SaveToH5File(const ModelDataView& data, std::string_view path, Error& error) {
  if (!error.IsOK()) return;
  if (path.empty()) {
    KELVO_SET_ERROR(error, "Invalid file path");
    return;
  }
  // Held until the end, so the rename and the clean-up fall under the lock as well.
  // WarnIfH5OverwriteLosesData takes the same lock itself and is called before this function, not
  // from inside it.
  Hdf5Lock lock(GetHdf5Mutex());
  // Written next to the target and renamed over it only once complete and flushed.
  const std::string temporary = TemporarySibling(path);
  {
    // The writer lives in its own block so that it is destroyed, and the file closed, before the
    // rename below.
    std::unique_ptr<GroupWriter> writer = CreateGroupWriterH5(temporary, error);
    if (!writer) return;
    WriteModelData(*writer, data, error);
    writer->Flush(error);
  }
  const std::string target(path);
  // On POSIX systems the rename replaces an existing target in one step, so another process
  // opening the path finds either the old file or the complete new one.
  if (error.IsOK() && std::rename(temporary.c_str(), target.c_str()) != 0) {
    KELVO_SET_ERROR_TEXT(error, "Failed to create HDF5 file '%s': %s", target.c_str(), std::strerror(errno));
  }
  // Covers a failed write, flush or rename. After a success the temporary name no longer exists,
  // so there is nothing to remove.
  if (!error.IsOK()) std::remove(temporary.c_str());
}

// Only warns: it has no error parameter and does not stop the save. With no file at the path there
// is nothing to lose, and it returns before touching any global setting.
void WarnIfH5OverwriteLosesData(std::string_view path) {
  if (path.empty() || !std::filesystem::exists(std::filesystem::path(std::string(path)))) return;
  Hdf5Lock lock(GetHdf5Mutex());
  H5E_auto2_t printFunction = nullptr;
  void* printData = nullptr;
  // Saves the HDF5 library's own error printing so that the end of the function can restore it. Do
  // not add a return between here and there, or the printing and the log channel would stay
  // switched off.
  H5::Exception::getAutoPrint(printFunction, &printData);
  H5::Exception::dontPrint();
  // A file that is not HDF5 must not log an "HDF5 EXCEPTION" line: the ERROR channel is off during the probe.
  const bool errorChannel = IsLogChannelEnabled(LogChannel::ERROR);
  EnableLogChannel(LogChannel::ERROR, false);
  {
    // Dropped on purpose: a file that cannot be opened as HDF5 holds none of these groups, and the
    // save may replace it.
    Error probeError;
    std::unique_ptr<GroupReader> reader = OpenGroupReaderH5(path, probeError);
    if (reader) {
      std::string found;
      for (const char* name : kUnsupportedGroups) {
        if (!reader->HasGroup(name)) continue;
        // The separator goes in before every name but the first, so groups "rom" and "bsh" are
        // reported as "rom, bsh".
        if (!found.empty()) found += ", ";
        found += name;
      }
      if (!found.empty()) {
        KELVO_LOG_WARNING(
            "Model file \"%.*s\" is being overwritten in a way that will lose data. The file previously contained "
            "the following data types, which will not be preserved because they are not supported by the "
            "ModelData struct: %s. If this was a mistake, then revert the change.",
            static_cast<int>(path.size()), path.data(), found.c_str());
      }
    }
  }
  // Comes after the inner block, so the reader is already closed and its closing was still covered
  // by the silence.
  EnableLogChannel(LogChannel::ERROR, errorChannel);
  H5::Exception::setAutoPrint(printFunction, printData);
}

}  // namespace kelvo::model
