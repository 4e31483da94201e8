// Loading and saving model data: format dispatch, the JSON model file (current and old layout),
// checked loading.
#include "kelvo_core/model/model_utils.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>

#include "kelvo_core/model/model_utils_hdf5.h"
#include "kelvo_core/model/model_utils_meshio.h"
#include "kelvo_core/utils/file_utils.h"
#include "kelvo_core/utils/json_utils.h"

// ---- The old JSON layout (input only) ------------------------------------------------------------

namespace kelvo::model::detail {

// One blending entry of the old layout. FromOldLayout turns bone_subset into the sourceShape of a
// BlendingData and moves the two arrays over unchanged.
struct BlendingDataDeprecated {
  std::string bone_subset;
  DynamicArray<double> weights;
  DynamicArray<int32_t> indices;
};

// The flat form of a whole model: the main mesh, visual mesh, skinning, blending and constraints
// sit side by side as plain arrays. Coordinates hold three values per node and connectivity holds
// element_size node numbers per element.
struct JsonModelDataDeprecated {
  int32_t element_size = 4;
  DynamicArray<double> coordinates;
  DynamicArray<int32_t> connectivity;
  int32_t visual_element_size = 3;
  DynamicArray<double> visual_coordinates;
  DynamicArray<int32_t> visual_connectivity;
  // Skinning of the visual mesh. FromOldLayout takes both arrays as four entries per visual node.
  DynamicArray<double> embedding_weights;
  DynamicArray<int32_t> embedding_indices;
  int32_t num_skin_nodes = 0;
  // Skinning of the main mesh. No per-node count is read for it; FromOldLayout derives the count
  // from the length of indices.
  DynamicArray<double> weights;
  DynamicArray<int32_t> indices;
  DynamicArray<BlendingDataDeprecated> blending_data;
  int32_t num_constrained_nodes = 0;
  DynamicArray<int32_t> constrained_nodes;
};

}  // namespace kelvo::model::detail

// The specialization must stand in a namespace that encloses SReflect and come before Deserialize
// first uses it in FromOldLayout, which is why the kelvo namespaces are closed here and reopened
// below. A field added to the struct needs an entry in this table as well, or reflection does not
// know of it.
template <>
struct SReflect::RecordTable<kelvo::model::detail::BlendingDataDeprecated> {
  using T = kelvo::model::detail::BlendingDataDeprecated;
  static constexpr const char* name = "BlendingDataDeprecated";
  static constexpr auto fields =
      Fields(Field(&T::bone_subset, "bone_subset", nullptr, nullptr), Field(&T::weights, "weights", nullptr, nullptr),
             Field(&T::indices, "indices", nullptr, nullptr));
};

template <>
struct SReflect::RecordTable<kelvo::model::detail::JsonModelDataDeprecated> {
  using T = kelvo::model::detail::JsonModelDataDeprecated;
  static constexpr const char* name = "JsonModelDataDeprecated";
  static constexpr auto fields = Fields(
      Field(&T::element_size, "element_size", nullptr, nullptr),
      Field(&T::coordinates, "coordinates", nullptr, nullptr),
      Field(&T::connectivity, "connectivity", nullptr, nullptr),
      Field(&T::visual_element_size, "visual_element_size", nullptr, nullptr),
      Field(&T::visual_coordinates, "visual_coordinates", nullptr, nullptr),
      Field(&T::visual_connectivity, "visual_connectivity", nullptr, nullptr),
      Field(&T::embedding_weights, "embedding_weights", nullptr, nullptr),
      Field(&T::embedding_indices, "embedding_indices", nullptr, nullptr),
      Field(&T::num_skin_nodes, "num_skin_nodes", nullptr, nullptr), Field(&T::weights, "weights", nullptr, nullptr),
      Field(&T::indices, "indices", nullptr, nullptr), Field(&T::blending_data, "blending_data", nullptr, nullptr),
      Field(&T::num_constrained_nodes, "num_constrained_nodes", nullptr, nullptr),
      Field(&T::constrained_nodes, "constrained_nodes", nullptr, nullptr));
};

namespace kelvo::model {

namespace {

// Validates first and moves afterwards: the checks run before the first array is taken out of
// `old`, so a rejected file gives an empty model and not a half-filled one. Parts that are empty
// in the file stay unset in the result.
ModelData FromOldLayout(const SReflect::JsonValue& json, Error& error) {
  detail::JsonModelDataDeprecated old;
  if (SReflect::Deserialize(json, old) != 0) KELVO_SET_ERROR(error, "Failed to parse JSON model file");
  // Setting an error does not leave the function, so the return after the checks is what stops bad
  // input. It has to come before the modulo further down.
  if (old.element_size != 3 && old.element_size != 4) KELVO_SET_ERROR(error, "Invalid element size.");
  if (!error.IsOK()) return {};
  if (old.connectivity.empty() || old.coordinates.empty()) {
    KELVO_SET_ERROR(error, "Connectivity and coordinates arrays must not be empty.");
  }
  if (old.coordinates.size() % 3 != 0) KELVO_SET_ERROR(error, "Coordinates array must have 3 values per node.");
  // element_size is 3 or 4 by now, so the modulo cannot divide by zero. Ten entries with size 4
  // leave a remainder of 2 and are refused.
  if (old.connectivity.size() % static_cast<size_t>(old.element_size) != 0) {
    KELVO_SET_ERROR(error, "Connectivity array length must be a multiple of the element size.");
  }
  if (!error.IsOK()) return {};

  ModelData model;
  MeshData& mesh = model.mesh.emplace();
  mesh.nodesPerElement = old.element_size;
  // At least 1, because coordinates is neither empty nor of a length that 3 does not divide. It
  // has to be computed before the array is moved away on the next line.
  const size_t numNodes = old.coordinates.size() / 3;
  mesh.coordinates = std::move(old.coordinates);
  mesh.connectivity = std::move(old.connectivity);
  if (!old.weights.empty()) {
    SkinningData& skinning = mesh.skinning.emplace();
    // Read from the length of indices before they are moved. With 12 coordinates there are 4
    // nodes, and 16 indices then give 4 weights per node.
    skinning.weightsPerNode = ClampCount(old.indices.size() / numNodes);
    skinning.indices = std::move(old.indices);
    skinning.weights = std::move(old.weights);
  }
  if (!old.blending_data.empty()) {
    auto& blending = model.blending.emplace();
    blending.Reallocate(old.blending_data.size());
    for (auto& entry : old.blending_data) {
      BlendingData b;
      b.sourceShape = DynamicString(entry.bone_subset.data(), entry.bone_subset.size());
      b.indices = std::move(entry.indices);
      b.weights = std::move(entry.weights);
      blending.PushBack(std::move(b));
    }
  }
  // An empty list leaves the optional unset, so "no constraints" has one form in the converted
  // model.
  if (!old.constrained_nodes.empty()) model.constrainedNodes = std::move(old.constrained_nodes);
  if (!old.visual_coordinates.empty()) {
    MeshData& visual = model.visualMesh.emplace();
    // Visual meshes of the old layout are built as triangles with four weights per node, whatever
    // the file says about its visual element size.
    visual.nodesPerElement = 3;
    visual.coordinates = std::move(old.visual_coordinates);
    visual.connectivity = std::move(old.visual_connectivity);
    SkinningData& skinning = visual.skinning.emplace();
    skinning.weightsPerNode = 4;
    skinning.indices = std::move(old.embedding_indices);
    skinning.weights = std::move(old.embedding_weights);
  }
  return model;
}

bool EndsWith(std::string_view path, std::string_view suffix, bool ignoreCase) {
  // Without this test the subtraction below would wrap around for a short path, and substr would
  // throw.
  if (path.size() < suffix.size()) return false;
  const std::string_view tail = path.substr(path.size() - suffix.size());
  if (!ignoreCase) return tail == suffix;
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char can hold
    // for bytes above 127. Both ranges have the same length here, so the three-iterator std::equal
    // stays inside suffix.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

// A path with an embedded zero byte would name another file than the caller gave.
bool HasZeroByte(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// A JSON model file. Paths ending in .json or .txt, or without an extension, are read as JSON; so is
// one with an extension that names no model format, as long as it holds a JSON object: otherwise
// the failure names the unknown extension rather than a JSON syntax error.
ModelData LoadJsonModelFile(std::string_view path, Error& error) {
  if (HasZeroByte(path)) {
    KELVO_SET_ERROR(error, "Unable to open file.");
    return {};
  }
  // Only the last dot of the file name counts: "a.kelvo.json" gives ".json", and "dir.v2/model"
  // gives an empty extension although the directory has a dot.
  const std::string extension = std::filesystem::path(std::string(path)).extension().string();
  if (extension.empty() || EndsWith(path, ".json", true) || EndsWith(path, ".txt", true)) {
    // A parse failure needs no test here: LoadFromJson returns an empty model when error is
    // already set.
    const SReflect::JsonValue json = ParseJsonFile(path, error);
    return LoadFromJson(json, error);
  }
  DynamicArray<uint8_t> bytes;
  ReadFileInto(std::filesystem::path(std::string(path)), bytes, error);
  if (!error.IsOK()) return {};
  const Span<const char> text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Finds the first byte that is not white space. For "\n  {" it ends at 3; for an empty or blank
  // file it ends at text.size, which the test below must check before it indexes the text.
  size_t first = 0;
  while (first < text.size && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
  if (first == text.size || text[first] != '{') {
    KELVO_SET_ERROR_TEXT(error,
                         "Unknown model file extension '%s' (expected .kelvo.json, .json, .h5, .obj, .stl, .ply or "
                         ".off), and the file holds no JSON model.",
                         extension.c_str());
    return {};
  }
  const SReflect::JsonValue json = ParseJsonBytes(text, error);
  return LoadFromJson(json, error);
}

// The order matters: AutoCorrect may change the model, and Validate must judge the corrected
// state, through a view made after it. The loaders pass their result on without testing error, so
// a failed load skips Validate here.
void Check(ModelData& model, Error& error) {
  AutoCorrect(model, error);
  if (error.IsOK()) Validate(MakeView(model), error);
}

// Creates the missing parent directories of `path`; false (with the failure recorded) when that fails.
bool CreateParentDirectories(std::string_view path, Error& error) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name such as "model.h5" has no parent part, so there is nothing to create.
  if (parent.empty()) return true;
  std::error_code code;
  const std::filesystem::file_status status = std::filesystem::status(parent, code);
  // These two codes only mean that the directory is not there yet. Other query failures leave as
  // an exception and not through `error`, so callers of SaveToFile can see both kinds.
  if (code && code != std::errc::no_such_file_or_directory && code != std::errc::not_a_directory) {
    throw std::filesystem::filesystem_error("Failed to query the directory status", parent, code);
  }
  if (std::filesystem::exists(status)) return true;
  std::filesystem::create_directories(parent, code);
  // The code decides, not the return value of create_directories, which is also false when no new
  // directory had to be made.
  if (code) {
    KELVO_SET_ERROR(error, "Failed to create directory path for model file.");
    return false;
  }
  return true;
}

}  // namespace

ModelData LoadFromJson(const SReflect::JsonValue& json, Error& error) {
  if (!error.IsOK()) return {};
  // A top-level "coordinates" key marks the old layout. The object test has to come first, since
  // get is only meaningful for the type the value holds.
  if (json.is<SReflect::JsonObject>() && json.get<SReflect::JsonObject>().count("coordinates") != 0) {
    return FromOldLayout(json, error);
  }
  ModelData model;
  // The model is returned even when this fails and may then be partly filled, so callers must look
  // at error before using it.
  if (SReflect::Deserialize(json, model) != 0) KELVO_SET_ERROR(error, "Failed to load model file.");
  return model;
}

ModelData LoadFromFileUnchecked(std::string_view path, Error& error) {
  if (!error.IsOK()) return {};
  // This suffix is matched with exact case, unlike the ones below: "a.obj" and "a.OBJ" take the
  // same branch, while "a.H5" falls through to LoadJsonModelFile.
  if (EndsWith(path, ".h5", false)) return LoadFromH5File(path, error);
  if (EndsWith(path, ".obj", true)) return LoadObjFromFile(path, error);
  if (EndsWith(path, ".stl", true)) return LoadStlFromFile(path, error);
  if (EndsWith(path, ".ply", true)) return LoadPlyFromFile(path, error);
  if (EndsWith(path, ".off", true)) return LoadOffFromFile(path, error);
  return LoadJsonModelFile(path, error);
}

ModelData LoadFromFile(std::string_view path, Error& error) {
  if (!error.IsOK()) return {};
  ModelData model = LoadFromFileUnchecked(path, error);
  Check(model, error);
  return model;
}

ModelData LoadFromBytesUnchecked(Span<const char> data, MeshFileType format, Error& error) {
  if (data.size == 0) KELVO_SET_ERROR(error, "Zero byte file data");
  if (!error.IsOK()) return {};
  switch (static_cast<uint32_t>(format)) {
    case uint32_t(MeshFileType::LEGACY): {
      // LEGACY stands for two encodings, so the content decides: data recognised as HDF5 goes to
      // that reader, the rest is parsed as JSON.
      if (IsHdf5Data(data)) return LoadFromH5Bytes(data, error);
      const SReflect::JsonValue json = ParseJsonBytes(data, error);
      return LoadFromJson(json, error);
    }
    case uint32_t(MeshFileType::PLY):
      return LoadPlyFromBytes(data, error);
    case uint32_t(MeshFileType::OFF):
      return LoadOffFromBytes(data, error);
    case uint32_t(MeshFileType::STL):
      return LoadStlFromBytes(data, error);
    case uint32_t(MeshFileType::OBJ):
      return LoadObjFromBytes(data, error);
    default:
      KELVO_SET_ERROR(error, "Invalid MeshFileType");
      return {};
  }
}

ModelData LoadFromBytes(Span<const char> data, MeshFileType format, Error& error) {
  if (!error.IsOK()) return {};
  ModelData model = LoadFromBytesUnchecked(data, format, error);
  Check(model, error);
  return model;
}

void SaveToFile(const ModelData& data, std::string_view path, FileFormat format, Error& error) {
  if (!error.IsOK()) return;
  // Checked before directories are created, so a refused path leaves no trace on disk. The zero
  // byte matters because the path is later handed on as a C string, which would end there.
  if (path.empty() || HasZeroByte(path)) {
    KELVO_SET_ERROR(error, "Failed to save model file.");
    return;
  }
  if (!CreateParentDirectories(path, error)) return;
  switch (format) {
    case FileFormat::H5:
      // Must run before the save: it looks into the old file, which SaveToH5File replaces.
      WarnIfH5OverwriteLosesData(path);
      SaveToH5File(MakeView(data), path, error);
      return;
    case FileFormat::JSON: {
      // The copy supplies the terminating zero that a string_view does not promise.
      const std::string target(path);
      if (!SReflect::WriteJsonFile(&data, SReflect::GetTypeInfo<ModelData>(), target.c_str(), true)) {
        KELVO_SET_ERROR(error, "Failed to save model file.");
      }
      return;
    }
    default:
      KELVO_SET_ERROR(error, "Unknown file format");
  }
}

// HDF5 is written straight from the view. The other formats go through a ModelData made by
// MakeData, and the overload above then does the path checks and creates the directories.
void SaveToFile(const ModelDataView& data, std::string_view path, FileFormat format, Error& error) {
  if (!error.IsOK()) return;
  if (format == FileFormat::H5) {
    if (path.empty() || HasZeroByte(path)) {
      KELVO_SET_ERROR(error, "Failed to save model file.");
      return;
    }
    if (!CreateParentDirectories(path, error)) return;
    WarnIfH5OverwriteLosesData(path);
    SaveToH5File(data, path, error);
    return;
  }
  SaveToFile(MakeData(data), path, format, error);
}

DynamicString SaveToJsonString(const ModelData& data, Error& error) {
  if (!error.IsOK()) return {};
  const std::string text = SReflect::ToJsonString(data, true);
  return DynamicString(text.data(), text.size());
}

}  // namespace kelvo::model
