// The model submodule: loading, checking, repairing, transforming, SDF baking and saving of model
// data through the core library's model functions. Each function converts its arguments, makes one
// core call with a fresh kelvo::Error, and raises Error when the call recorded a failure; failures of
// calls that name a file carry a note naming that file.
#include <Python.h>

#include <memory>
#include <string>
#include <string_view>

#include "engine_methods.h"
#include "file_args.h"
#include "len_hint.h"
#include "bindings/registration.h"
#include "kelvo/context.h"
#include "kelvo_core/model/model_utils.h"
#include "kelvo_core/utils/task_scheduler.h"
#include "record_binder.h"
#include "view_fields.h"

namespace kelvo::model_binding {

// File contents in memory: a view of bytes, a bytearray or a buffer of single signed bytes ("b"),
// or a copy of a str's UTF-8 text or of a sequence of one-character strings.
struct ByteArg {
  // This is what the loaders read. It owns nothing: it points into the Python object, into copy or
  // into the memory held by buffer, so it is valid only while that source lives and stays
  // unchanged.
  Span<const char> span;
  // When span points here, the struct must not be copied or moved without setting span again,
  // because a short string keeps its characters inside the object itself.
  std::string copy;
  // Holds the buffer export open for as long as span points into it; the last owner releases the
  // export.
  std::shared_ptr<Py_buffer> buffer;
};

}  // namespace kelvo::model_binding

namespace pybind11::detail {

// Each branch of load either sets span and returns true, or returns false with the Python error
// cleared, so that pybind11 can go on to the next overload. The order matters: bytes would fail
// the format test of the buffer branch, and a str is also a sequence, so both are handled before
// those general cases.
template <>
struct type_caster<kelvo::model_binding::ByteArg> {
  PYBIND11_TYPE_CASTER(kelvo::model_binding::ByteArg, const_name("Span[str]"));

  bool load(handle src, bool) {
    PyObject* obj = src.ptr();
    if (PyBytes_Check(obj)) {
      value.span = kelvo::Span<const char>(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
      return true;
    }
    // No buffer export is taken here, so the span holds only as long as nothing resizes the
    // bytearray during the call.
    if (PyByteArray_Check(obj)) {
      value.span = kelvo::Span<const char>(PyByteArray_AS_STRING(obj), static_cast<size_t>(PyByteArray_GET_SIZE(obj)));
      return true;
    }
    if (PyUnicode_Check(obj)) {
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
      // Text with no UTF-8 form, such as a lone surrogate, ends here and counts as a mismatch.
      if (text == nullptr) {
        PyErr_Clear();
        return false;
      }
      value.copy.assign(text, static_cast<size_t>(size));
      value.span = kelvo::Span<const char>(value.copy.data(), value.copy.size());
      return true;
    }
    if (PyObject_CheckBuffer(obj)) {
      auto* raw = new Py_buffer();
      // The C-contiguous request makes an export with gaps between its elements fail, since span
      // can describe only one unbroken run of bytes. On failure nothing was acquired, so the
      // struct is deleted without PyBuffer_Release.
      if (PyObject_GetBuffer(obj, raw, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        delete raw;
        return false;
      }
      // Ownership passes to the shared_ptr directly after the export succeeds, so the early return
      // for a wrong format below also releases it.
      std::shared_ptr<Py_buffer> view(raw, [](Py_buffer* b) {
        PyBuffer_Release(b);
        delete b;
      });
      // In the buffer protocol a null format means unsigned bytes, "B".
      const std::string_view format = view->format ? view->format : "B";
      // An array.array("b") passes, while a memoryview of a bytes object has format "B" and is
      // refused. A refused buffer does not go on to the sequence branch, even if it is also a
      // sequence.
      if (view->itemsize != 1 || format != "b") return false;
      value.span = kelvo::Span<const char>(static_cast<const char*>(view->buf), static_cast<size_t>(view->len));
      value.buffer = std::move(view);
      return true;
    }
    // What remains is a sequence such as ["a", "b"], which is read item by item into copy.
    if (!PySequence_Check(obj)) return false;
    const Py_ssize_t length = PySequence_Size(obj);
    if (length < 0) {
      PyErr_Clear();
      return false;
    }
    value.copy.clear();
    // The length is what the object reports about itself, so it goes through ReserveFromLen
    // instead of being used directly as the size to reserve.
    value.copy.reserve(kelvo::pyb::ReserveFromLen(length));
    for (Py_ssize_t i = 0; i < length; ++i) {
      // PySequence_GetItem returns a new reference, which the steal takes over. A sequence that
      // turns out shorter than its reported length fails here and is treated as a mismatch.
      object item = reinterpret_steal<object>(PySequence_GetItem(obj, i));
      if (!item) {
        PyErr_Clear();
        return false;
      }
      if (!PyUnicode_Check(item.ptr()) || PyUnicode_GET_LENGTH(item.ptr()) != 1) return false;
      const Py_UCS4 c = PyUnicode_READ_CHAR(item.ptr(), 0);
      // Each character stands for one byte, so code points above 255 are refused. The list ["é"]
      // gives the single byte 0xE9, whereas the str "é" gives its two UTF-8 bytes 0xC3 0xA9 in the
      // branch above.
      if (c > 0xFF) return false;
      value.copy.push_back(static_cast<char>(c));
    }
    // Set only after the loop, because push_back may move the string's storage.
    value.span = kelvo::Span<const char>(value.copy.data(), value.copy.size());
    return true;
  }
};

}  // namespace pybind11::detail

namespace kelvo {

namespace {

using model_binding::ByteArg;
using PathArg = pyb::TextView;  // a str's UTF-8 text or a bytes object's bytes

using pyb::ThrowIfFileError;

// Runs the core library's parallel loops of `call` on the context's scheduler (serially without a
// context), which lives until the call ends, even if the context is shut down meanwhile.
template <typename F>
void OnContextScheduler(F&& call) {
  // The scope has to be a named local: a temporary would end before call() runs.
  ScopedTaskScheduler scope(ShareGlobalTaskScheduler());
  call();
}

// Runs a core call that takes an Error and turns a recorded failure into a Python exception. The
// throw comes after OnContextScheduler has returned, so the scheduler scope is already closed by
// then. Calls that name a file use ThrowIfFileError instead.
template <typename F>
void CheckedCall(F&& call) {
  Error error;
  OnContextScheduler([&] { call(error); });
  ThrowIfError(error);
}

// The parts of a model that a repair may remove must not be viewed (BufferError otherwise).
void CheckRepairable(const ModelData& data) {
  // Only parts that are present but empty are checked; an absent part or one with content is
  // passed over. For example, a constrainedNodes object with no entries and a live view raises
  // here, while one with three entries does not. The visual mesh counts as empty when its
  // connectivity is.
  if (data.visualMesh && data.visualMesh->connectivity.empty()) pyb::CheckReplaceable(data.visualMesh);
  if (data.blending && data.blending->empty()) pyb::CheckReplaceable(data.blending);
  if (data.constrainedNodes && data.constrainedNodes->empty()) pyb::CheckReplaceable(data.constrainedNodes);
  if (data.elementFrameAxes && data.elementFrameAxes->empty()) pyb::CheckReplaceable(data.elementFrameAxes);
}

// The macros from here on expand to string literals that the compiler joins with their neighbours,
// so their arguments must be literals too.
#define KELVO_MODEL_RAISES "\n\nRaises:\n    Error: If an error occurs."
#define KELVO_MODEL_FORMATS                                                                            \
  "\n\nSupported formats: JSON (.kelvo.json), HDF5 (.kelvo.h5), OBJ (.obj), OFF (.off),\nPLY (.ply), " \
  "and STL (.stl)."
// KELVO_REF("func", "model.validate") becomes :func:`~ranvilor.physics.model.validate`.
#define KELVO_REF(kind, name) ":" kind ":`~ranvilor.physics." name "`"
#define KELVO_PATH_ARGS "\n\nArgs:\n    path (str): Path of the model file."
#define KELVO_LOAD_RETURNS "\n\nReturns:\n    The loaded " KELVO_REF("class", "ModelData") "."
#define KELVO_BYTES_ARGS                                                                                          \
  "\n\nArgs:\n    data (ArrayLikeChar): The file contents in memory.\n    format (MeshFileType | int): A mesh "   \
  "file format hint. LEGACY, the default,\n        detects HDF5 or JSON from the header bytes; PLY, OFF, STL or " \
  "OBJ go\n        straight to that reader."
#define KELVO_BYTES_LEGACY_ARGS "\n\nArgs:\n    data (ArrayLikeChar): The file contents in memory."
#define KELVO_CHECKS_RUN                                                                      \
  "\n\n" KELVO_REF("func", "model.auto_correct") " and " KELVO_REF("func", "model.validate") \
  " are called\nautomatically after loading."
// Starts with a space because it continues the sentence begun by KELVO_FROM_FILE or
// KELVO_FROM_MEMORY. KELVO_CHECKS_RUN starts a new paragraph instead, which is why the docs that
// use it put a "." in between.
#define KELVO_NO_CHECKS                                                           \
  " without calling\n" KELVO_REF("func", "model.auto_correct") " nor " KELVO_REF( \
      "func", "model.validate") ". Can be used to load a model that is\nnot currently in a valid state."
#define KELVO_LEGACY "Convenience overload using " KELVO_REF("attr", "MeshFileType.LEGACY") ".\n\n"
#define KELVO_FROM_FILE "Load model data from a file"
#define KELVO_FROM_MEMORY "Load model data from a file in memory"

constexpr const char* kLoadFromFileDoc =
    KELVO_FROM_FILE "." KELVO_CHECKS_RUN KELVO_MODEL_FORMATS KELVO_PATH_ARGS KELVO_LOAD_RETURNS KELVO_MODEL_RAISES;
constexpr const char* kLoadFromFileUncheckedDoc =
    KELVO_FROM_FILE KELVO_NO_CHECKS KELVO_MODEL_FORMATS KELVO_PATH_ARGS KELVO_LOAD_RETURNS KELVO_MODEL_RAISES;
constexpr const char* kLoadFromBytesLegacyDoc =
    KELVO_LEGACY KELVO_FROM_MEMORY "." KELVO_CHECKS_RUN KELVO_BYTES_LEGACY_ARGS KELVO_LOAD_RETURNS KELVO_MODEL_RAISES;
constexpr const char* kLoadFromBytesDoc =
    KELVO_FROM_MEMORY "." KELVO_CHECKS_RUN KELVO_BYTES_ARGS KELVO_LOAD_RETURNS KELVO_MODEL_RAISES;
constexpr const char* kLoadFromBytesUncheckedLegacyDoc =
    KELVO_LEGACY KELVO_FROM_MEMORY KELVO_NO_CHECKS KELVO_BYTES_LEGACY_ARGS KELVO_LOAD_RETURNS KELVO_MODEL_RAISES;
constexpr const char* kLoadFromBytesUncheckedDoc =
    KELVO_FROM_MEMORY KELVO_NO_CHECKS KELVO_BYTES_ARGS KELVO_LOAD_RETURNS KELVO_MODEL_RAISES;
// The two save_to_file overloads share this text; only the line describing the data argument
// differs.
#define KELVO_SAVE_DOC(dataArg)                                                                                     \
  "Save a model to a file of the specified format.\n\nArgs:\n    " dataArg                                          \
  "\n    path (str): Path of the file to "                                                                          \
  "write.\n    format (FileFormat | int): The file format to write (the path's extension\n        plays no "        \
  "part)." KELVO_MODEL_RAISES                                                                                       \
  "\n\nNote:\n    Creates the destination directories if necessary.\n\nNote:\n    The file is written to a "        \
  "temporary file in the same folder and then\n    renamed over the destination, so a failed save never damages "   \
  "an existing\n    file.\n\nWarning:\n    Some model files hold data for experimental features (e.g. ROMs) that\n" \
  "    " KELVO_REF("class", "ModelData") " cannot represent; that data is lost when a\n    " KELVO_REF(             \
      "class", "ModelData") " is saved over the file it came from."
constexpr const char* kSaveDataDoc = KELVO_SAVE_DOC("data (ModelData): The model data to write.");
constexpr const char* kSaveViewDoc =
    KELVO_SAVE_DOC("data (ModelDataView): A non-owning view of the model data to write.");
constexpr const char* kSaveJsonStringDoc =
    "Save a model to a JSON string in memory.\n\nArgs:\n    data (ModelData): The model data to write.\n\nReturns:\n "
    "   JSON string containing the model data." KELVO_MODEL_RAISES;
constexpr const char* kValidateDoc =
    "Check the model for errors.\n\nArgs:\n    data (ModelDataView): A non-owning view of the model to "
    "check." KELVO_MODEL_RAISES;
constexpr const char* kAutoCorrectDoc =
    "Apply automatic in-place fixes to the model data, such as normalizing vectors\nand weights.\n\nArgs:\n    data "
    "(ModelData): The model data to fix in place." KELVO_MODEL_RAISES;
// Already begins with KELVO_MODEL_RAISES, so a doc that ends with this macro must not add that
// section again.
#define KELVO_TRANSFORM_NOTES \
  KELVO_MODEL_RAISES          \
  "\n\nNote:\n    A negative scale mirrors the model, and " KELVO_REF("func", "model.flip_winding_order") " is\n" \
  "    then called automatically.\n\nNote:\n    Element frame axes, when present, are transformed as normal "        \
  "directions\n    with the inverse-transpose of the scale-rotation transform and normalized.\n\nWarning:\n    Some " \
  "model data cannot bake an arbitrary non-uniform scale and fails.\n\nWarning:\n    Precomputed grid SDF data "     \
  "survives only a scale that is uniform by\n    absolute value; otherwise it is discarded and Kelvo regenerates "   \
  "the SDF\n    from the transformed mesh at run time when an SDF collider needs it,\n    which may be expensive."
constexpr const char* kBakeTransformDoc =
    "Modify the " KELVO_REF("class", "ModelData") " by applying a scale, rotation,\nand translation (in that "
    "order).\n\nArgs:\n    data (ModelData): The model data to transform in place.\n    scale (Real3Like): The scale, "
    "possibly non-uniform.\n    rotation (QuaternionLike): The rotation, in [x, y, z, w] order.\n    translation "
    "(Real3Like): The translation." KELVO_TRANSFORM_NOTES;
constexpr const char* kBakeTransformRTDoc =
    "Modify the " KELVO_REF("class", "ModelData") " by applying a scale, rotation,\nand translation (in that "
    "order).\n\nTakes a combined " KELVO_REF("class", "TransformRT") " instead of separate\nrotation and "
    "translation.\n\nArgs:\n    data (ModelData): The model data to transform in place.\n    scale (Real3Like): The "
    "scale, possibly non-uniform.\n    transform (TransformRT): The rotation and translation." KELVO_TRANSFORM_NOTES;
constexpr const char* kCoordinateMeshDoc =
    "Modify the " KELVO_REF("class", "MeshData") " to convert it from one " KELVO_REF(
        "class", "CoordinateSpace") " to another.\n\nIf the conversion flips handedness, the mesh winding order is "
                                    "reversed too.\n\nArgs:\n    data (MeshData): The mesh data to convert in "
                                    "place.\n    from_space (CoordinateSpace): The space the data is in now.\n    "
                                    "to_space (CoordinateSpace): The space to convert to." KELVO_MODEL_RAISES
                                    "\n\nNote:\n    The conversion is exact when units_per_meter is unchanged, "
                                    "because it only permutes and negates axes.";
constexpr const char* kCoordinateModelDoc =
    "Modify the " KELVO_REF("class", "ModelData") " to convert it from one " KELVO_REF(
        "class", "CoordinateSpace") " to another.\n\nAll spatial data within the model will be transformed. If the "
                                    "conversion flips\nhandedness, the mesh winding order is reversed too.\n\nArgs:\n "
                                    "   data (ModelData): The model data to convert in place.\n    from_space "
                                    "(CoordinateSpace): The space the data is in now.\n    to_space "
                                    "(CoordinateSpace): The space to convert to." KELVO_MODEL_RAISES
                                    "\n\nNote:\n    The conversion is exact when units_per_meter is unchanged, except "
                                    "for\n    orientations stored as a quaternion (implicit box and grid SDF), which "
                                    "cannot\n    represent a 90 degree rotation exactly.";
constexpr const char* kBakeSdfDoc =
    "Compute and bake an SDF grid into the model data.\n\nThe grid is computed from the model's triangle or "
    "tetrahedral mesh and stored in\n" KELVO_REF("attr", "ModelData.sdf") ", replacing any existing SDF.\n\nArgs:\n "
    "   data (ModelData): The model data to update in place.\n    params (GridSdfParams): Controls the grid "
    "resolution and padding." KELVO_MODEL_RAISES
    "\n\nNote:\n    The grid is computed on the context's worker threads (on the calling\n    thread without a "
    "context) with the interpreter lock released.\n\nWarning:\n    SDF computation may be slow.";
constexpr const char* kFlipMeshDoc =
    "Flip mesh winding order by swapping the connectivity indices within each\nelement.\n\nArgs:\n    data "
    "(MeshData): The mesh data to change in place." KELVO_MODEL_RAISES;
constexpr const char* kFlipModelDoc =
    "Flip mesh winding order by swapping the connectivity indices within each\nelement.\n\nWorks on both "
    "mesh and visual_mesh when present; implicit shapes and SDF\ndata are left alone.\n\nArgs:\n    data (ModelData): "
    "The model data to change in place." KELVO_MODEL_RAISES;

// The function pointer selects the checked or the unchecked loader, and the rest is the same for
// both. The model is returned only if no error was recorded; otherwise the path goes into the
// raised error.
ModelData LoadFile(ModelData (*load)(std::string_view, Error&), const PathArg& path) {
  Error error;
  ModelData model;
  OnContextScheduler([&] { model = load(path.text, error); });
  ThrowIfFileError(error, path.text);
  return model;
}

// Works like LoadFile, but there is no path to name, so plain ThrowIfError is used. The loader
// reads straight from data.span, whose source must therefore outlive this call.
ModelData LoadBytes(ModelData (*load)(Span<const char>, MeshFileType, Error&), const ByteArg& data,
                    MeshFileType format) {
  Error error;
  ModelData model;
  OnContextScheduler([&] { model = load(data.span, format, error); });
  ThrowIfError(error);
  return model;
}

// Unlike the loaders, this calls the core library without setting up the context's scheduler. The
// format argument decides what is written, whatever extension the path has.
template <typename Data>
void SaveFile(const Data& data, const PathArg& path, FileFormat format) {
  Error error;
  model::SaveToFile(data, path.text, format, error);
  ThrowIfFileError(error, path.text);
}

// A transform may drop the model's grid (a scale that is not uniform): it must not be viewed.
void CheckGridReplaceable(const ModelData& data) {
  if (data.sdf) pyb::CheckReplaceable(data.sdf);
}
// A MeshData has no grid to protect. This empty overload lets ConvertSpace make the same call for
// both of its data types.
void CheckGridReplaceable(const MeshData&) {}

// The pack is either a rotation and a translation or one TransformRT, and it is passed on
// unchanged between scale and the error. The grid check comes first, so a BufferError leaves the
// model untouched.
template <typename... Rotation>
void BakeTransform(ModelData& data, const Real3& scale, Rotation... rotation) {
  CheckGridReplaceable(data);
  CheckedCall([&](Error& e) { model::BakeTransform(data, scale, rotation..., e); });
}

// Serves MeshData and ModelData. Overload resolution picks the matching grid check and the
// matching core function, and the check runs before anything is converted.
template <typename Data>
void ConvertSpace(Data& data, const CoordinateSpace& from, const CoordinateSpace& to) {
  CheckGridReplaceable(data);
  CheckedCall([&](Error& e) { model::BakeCoordinateSpaceTransform(data, from, to, e); });
}

// There is no check for views here, in contrast to the transforms: the winding change leaves the
// SDF grid alone.
template <typename Data>
void FlipWinding(Data& data) {
  CheckedCall([&](Error& e) { model::FlipWindingOrder(data, e); });
}

// The grid is computed from a copy of the surface with the interpreter lock released; the model is
// read and written only while the lock is held.
void BakeSdfReleased(ModelData& data, const GridSdfParams& params) {
  // Checking before the work starts makes a viewed grid fail at once instead of after a slow
  // computation.
  pyb::CheckReplaceable(data.sdf);
  Error error;
  const std::shared_ptr<const TriangularMesh> surface = model::MakeSdfSurface(data, error);
  // The surface must not be used before this check, since a failure in MakeSdfSurface is reported
  // only through error.
  ThrowIfError(error);
  const GridSdfParams ownParams = params;  // the Python object may change meanwhile
  std::optional<GridSdfData> grid;
  // The lambda may touch only the locals surface, ownParams, grid and error. Reading data or a
  // Python object here would race with other Python threads. If one of them edits the mesh
  // meanwhile, the grid still belongs to the surface as it was copied at the start.
  CallWithoutInterpreterLock(
      [&] { OnContextScheduler([&] { grid = model::ComputeSdfGrid(surface, ownParams, error); }); });
  // Raised only once the interpreter lock is held again, and before grid is dereferenced below.
  ThrowIfError(error);
  pyb::CheckReplaceable(data.sdf);  // a view may have been made while the grid was computed
  // The grid is moved, not copied, into the model. No Python thread can make a new view between
  // the check above and this line as long as the lock stays held.
  model::StoreSdf(data, std::move(*grid));
}

}  // namespace

// Functions registered under one name form an overload set, which pybind11 tries in the order of
// registration. The argument types and the defaults below must already be convertible to Python
// when this runs, because py::cast throws for a type it does not know.
void DefineModelFunctions(py::module_& top, ClassHandleRegistry&) {
  py::module_ m = top.def_submodule("model");
  using model::LoadFromBytes;
  using model::LoadFromBytesUnchecked;

  m.def(
      "load_from_file", [](const PathArg& path) { return LoadFile(&model::LoadFromFile, path); }, py::arg("path"),
      kLoadFromFileDoc);
  m.def(
      "load_from_file_unchecked", [](const PathArg& path) { return LoadFile(&model::LoadFromFileUnchecked, path); },
      py::arg("path"), kLoadFromFileUncheckedDoc);
  // The one-argument form passes LEGACY itself, so load_from_bytes(data) and load_from_bytes(data,
  // MeshFileType.LEGACY) make the same core call.
  m.def(
      "load_from_bytes", [](const ByteArg& data) { return LoadBytes(&LoadFromBytes, data, MeshFileType::LEGACY); },
      py::arg("data"), kLoadFromBytesLegacyDoc);
  m.def(
      "load_from_bytes",
      [](const ByteArg& data, MeshFileType format) { return LoadBytes(&LoadFromBytes, data, format); }, py::arg("data"),
      py::arg("format"), kLoadFromBytesDoc);
  // The same pair of overloads as for load_from_bytes, with the unchecked loader passed in;
  // LoadBytes does the remaining work for all four.
  m.def(
      "load_from_bytes_unchecked",
      [](const ByteArg& data) { return LoadBytes(&LoadFromBytesUnchecked, data, MeshFileType::LEGACY); },
      py::arg("data"), kLoadFromBytesUncheckedLegacyDoc);
  m.def(
      "load_from_bytes_unchecked",
      [](const ByteArg& data, MeshFileType format) { return LoadBytes(&LoadFromBytesUnchecked, data, format); },
      py::arg("data"), py::arg("format"), kLoadFromBytesUncheckedDoc);
  // The two instantiations differ only in the data type: a ModelData is tried first, then a
  // non-owning ModelDataView.
  m.def("save_to_file", &SaveFile<ModelData>, py::arg("data"), py::arg("path"), py::arg("format"), kSaveDataDoc);
  m.def("save_to_file", &SaveFile<ModelDataView>, py::arg("data"), py::arg("path"), py::arg("format"), kSaveViewDoc);
  m.def(
      "save_to_json_string",
      [](const ModelData& data) {
        Error error;
        const DynamicString text = model::SaveToJsonString(data, error);
        ThrowIfError(error);
        // Decodes the text as UTF-8 into a new str. Passing the size keeps the result from ending
        // at an embedded null character.
        return py::str(text.data(), text.size());
      },
      py::arg("data"), kSaveJsonStringDoc);
  // Takes a const view and only reads the model, so unlike auto_correct it needs no check for live
  // views.
  m.def(
      "validate", [](const ModelDataView& data) { CheckedCall([&](Error& e) { model::Validate(data, e); }); },
      py::arg("data"), kValidateDoc);
  m.def(
      "auto_correct",
      [](ModelData& data) {
        // Must come before the correction, so that a BufferError leaves the model as it was.
        CheckRepairable(data);
        CheckedCall([&](Error& e) { model::AutoCorrect(data, e); });
      },
      py::arg("data"), kAutoCorrectDoc);

  // Defaults are objects made once, here.
  const py::object unitScale = py::cast(Real3{{1.0, 1.0, 1.0}});
  const py::object identityRotation = py::cast(QuaternionIdentity());
  const py::object zeroTranslation = py::cast(Real3{{0.0, 0.0, 0.0}});
  const py::object identityTransform = py::cast(TRANSFORM_RT_IDENTITY);
  // The template arguments are spelled out because the pack cannot be deduced from a bare function
  // address, and as references they avoid copies. A call that gives only data, or data and scale,
  // matches this overload first and uses the identity rotation and zero translation.
  m.def("bake_transform", &BakeTransform<const Quaternion&, const Real3&>, py::arg("data"),
        py::arg("scale") = unitScale, py::arg("rotation") = identityRotation, py::arg("translation") = zeroTranslation,
        kBakeTransformDoc);
  // Reached, for example, with the transform keyword, which the overload above does not have.
  m.def("bake_transform", &BakeTransform<const TransformRT&>, py::arg("data"), py::arg("scale") = unitScale,
        py::arg("transform") = identityTransform, kBakeTransformRTDoc);
  m.def("bake_coordinate_space_transform", &ConvertSpace<MeshData>, py::arg("data"), py::arg("from_space"),
        py::arg("to_space"), kCoordinateMeshDoc);
  m.def("bake_coordinate_space_transform", &ConvertSpace<ModelData>, py::arg("data"), py::arg("from_space"),
        py::arg("to_space"), kCoordinateModelDoc);
  // No call guard releases the interpreter lock here: BakeSdfReleased needs it for its view checks
  // and for access to the model, and gives it up only around the grid computation.
  m.def("bake_sdf", &BakeSdfReleased, py::arg("data"), py::arg("params"), kBakeSdfDoc);
  // The class of the argument picks the overload: a MeshData flips that one mesh, while a
  // ModelData goes to the core function for whole models.
  m.def("flip_winding_order", &FlipWinding<MeshData>, py::arg("data"), kFlipMeshDoc);
  m.def("flip_winding_order", &FlipWinding<ModelData>, py::arg("data"), kFlipModelDoc);
}

}  // namespace kelvo
