// Module functions that act on the process-wide context: threads, log channels and the log
// callback, shapes, the file cache, scenes and the debug server. Every function converts its
// arguments first, then checks that a context exists, then makes one engine call.
#include <pybind11/stl.h>

#include <functional>
#include <optional>
#include <string_view>

#include "engine_methods.h"
#include "file_args.h"
#include "bindings/registration.h"
#include "kelvo/context.h"
#include "kelvo_core/records/data_records.h"
#include "log_callback.h"
#include "py_span.h"
#include "record_binder.h"
#include "view_pins.h"

namespace kelvo {

namespace {

// Registers the module-level Python functions for threads, logging, shapes, the file cache, scenes
// and the debug server. A Python call goes through pybind11's argument conversion into a small
// lambda, which asks for the context at call time and keeps no pointer from import, so a replaced
// context is picked up. Engine calls that take an Error run through Checked, or through
// LoadChecked for shape loading, so that a failure becomes an exception. Docstrings are put
// together from shared fragments during registration. CheckContext has to run before the pointer
// from GetContext is dereferenced.
Context& Ctx() {
  CheckContext();
  return *GetContext();
}

// Runs an engine call that reports through kelvo::Error and turns a failure into Error.
template <typename F>
auto Checked(F&& call) {
  // The context is fetched before the engine call is entered, so a lambda passed in can use its
  // reference without a check of its own.
  Context& context = Ctx();
  Error error;
  // Plain auto drops references, so the result is held by value. It is handed out only after the
  // error check; if that throws, unwinding destroys the result, including any handle in it.
  auto result = call(context, error);
  ThrowIfError(error);
  return result;
}

// Opens with a blank line and its own section heading, so it can be appended to a docstring whose
// last section is finished.
constexpr const char* kReleaseNote =
    "\n\nNote:\n    The shape remains in memory while referenced by any handle or actor.\n    Explicit release with "
    ":func:`~ranvilor.physics.release_shape` is optional in Python:\n    :class:`~ranvilor.physics.ShapeHandle` "
    "releases its reference when destroyed.\n    Call on any thread.\n\nSee Also:\n    "
    ":class:`~ranvilor.physics.ShapeHandle`, :func:`~ranvilor.physics.release_shape`";

// Both texts must fit into running sentences: perElement lands between "Node indices, " and a full
// stop, as in "Node indices, 3 values per triangle."
std::string MeshDoc(const char* summary, const char* perElement) {
  return std::string(summary) +
         "\n\nArgs:\n    coordinates (ArrayLikeReal): Node positions [m], 3 values per node.\n    connectivity "
         "(ArrayLikeInt): Node indices, " +
         perElement +
         ".\n\nReturns:\n    A :class:`~ranvilor.physics.ShapeHandle` that can be used to create actors.\n\nRaises:\n "
         "   Error: If an error occurs." +
         kReleaseNote + "\n\nNote:\n    \"Vertex\" is another word for \"node\" here.";
}

// A name or path: a str (its UTF-8 text) or bytes.
std::string_view TextArgument(const py::handle& obj) {
  // The returned view owns nothing. For a str it points at the UTF-8 copy that Python caches
  // inside the object, for bytes at the object's own buffer, so the Python object must outlive the
  // view.
  if (PyUnicode_Check(obj.ptr())) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
    if (text == nullptr) throw py::error_already_set();
    return std::string_view(text, static_cast<size_t>(size));
  }
  // These macros do no type check, so obj must be bytes here. The callers ensure it by declaring
  // py::str or py::bytes parameters. The explicit size keeps embedded zero bytes: b"a\0b" gives a
  // view of length 3.
  return std::string_view(PyBytes_AS_STRING(obj.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(obj.ptr())));
}

void DefineThreadAndLogFunctions(py::module_& m) {
  // The setters and getters of this group use Ctx() directly because their engine calls take no
  // Error, which leaves nothing for Checked to test.
  m.def(
      "set_is_single_threaded", [](bool isSingleThreaded) { Ctx().SetIsSingleThreaded(isSingleThreaded); },
      "Enable or disable single-threaded mode.\n\nIn single-threaded mode each new task runs on the calling thread, "
      "even when other\nthreads are available, which helps debugging and batch simulation. Enabling it does\nnot "
      "stop tasks already running asynchronously; they run to completion.\n\nArgs:\n    is_single_threaded (bool): "
      "True to enable single-threaded mode.\n\nNote:\n    Call on any thread.",
      py::arg("is_single_threaded"));
  m.def(
      "is_single_threaded", []() { return Ctx().IsSingleThreaded(); },
      "Return true if running in single-threaded mode.\n\nThis is the case when the context was created with zero "
      "worker threads or\nsingle-threaded mode was enabled.\n\nNote:\n    Call on any thread.");
  m.def(
      "get_num_threads", []() { return Ctx().GetNumThreads(); },
      "Return the number of worker threads available to execute asynchronous tasks.\n\nReturns:\n    The configured "
      "worker-thread count, or zero while single-threaded mode is\n    enabled.\n\nNote:\n    Call on any thread.");
  m.def(
      "enable_log_channel",
      [](LogChannel channel, bool enable) {
        // Called only for its context check; the reference is dropped because the log functions
        // below are not members called on an object.
        Ctx();
        EnableLogChannel(channel, enable);
        // The module and the engine each receive the setting through a separate call. Leaving one
        // out would let the same channel be enabled for one and disabled for the other.
        Context::EnableLogChannelInternal(channel, enable);
      },
      "Enable or disable log messages on the specified channel.\n\nMessages of a disabled channel are discarded "
      "before they reach the logging\ncallback. By default, all channels are enabled except for VERBOSE.\n\nArgs:\n "
      "   channel (LogChannel): The channel.\n    enable (bool): True to enable, False to disable.\n\nNote:\n    Call "
      "on any thread.",
      py::arg("channel"), py::arg("enable"));
  m.def(
      "is_log_channel_enabled",
      [](LogChannel channel) {
        Ctx();
        // Reads the engine's setting, not the module's. The answer covers both as long as channels
        // are switched through enable_log_channel, which passes the same value to the two.
        return Context::IsLogChannelEnabled(channel);
      },
      "Return true if messages on the specified log channel are enabled.\n\nArgs:\n    channel (LogChannel): The "
      "channel.\n\nNote:\n    Call on any thread.",
      py::arg("channel"));
  m.def(
      "set_log_callback",
      [](std::optional<py::function> callback) {
        // The check comes before either callback is replaced, so a call that fails here leaves
        // both as they were. None arrives as an empty optional, and both places then receive a
        // default-constructed LogCallback.
        Ctx();
        // The module's own messages may propagate the callback's exception to the Python call
        // that logged; the engine's never do.
        SetLogCallback(callback ? MakePythonLogCallback(*callback, true) : LogCallback());
        // The same Python function is wrapped a second time because the flag differs: true for the
        // module's messages, false for the engine's. Sharing one wrapper would give both the same
        // exception behaviour.
        Context::SetLogCallbackInternal(callback ? MakePythonLogCallback(*callback, false) : LogCallback());
      },
      "Optionally provide a callback function to redirect Ranvilor Physics logging.\n\nThe default function outputs "
      "to standard output and to the debugger if one is\nattached.\n\nArgs:\n    callback (Callable[[LogChannel, "
      "str, str, int], None]): The function to handle\n        logging, called with (channel, message, file, line), "
      "or None to restore the\n        default logging function.\n\nNote:\n    Call on any thread.\n\nWarning:\n    "
      "Your callback function may be called on any thread. An exception it raises\n    for a message of the engine "
      "is reported and dropped.",
      py::arg("callback").none(true));
}

// ---- Shape loading ----------------------------------------------------------------------------

constexpr Real3 kUnitScale{{1.0, 1.0, 1.0}};

constexpr const char* kFormatsDoc =
    "Supported file formats: JSON (``.kelvo.json``), HDF5 (``.kelvo.h5``), OBJ (``.obj``),\n"
    "OFF (``.off``), PLY (``.ply``) and STL (``.stl``). The path is case sensitive on some\nfile systems.";
constexpr const char* kBytesDoc =
    "Without ``format`` only JSON and HDF5 data are accepted, told apart by their header\nbytes; surface mesh "
    "formats (PLY, OFF, STL, OBJ) need the overloads with ``format``.";
// This fragment and the two argument fragments after it start with a newline and four spaces, so
// they continue an open "Args:" list. They have to be appended in parameter order.
constexpr const char* kFormatArgDoc =
    "\n    format (MeshFileType): Mesh format hint. ``MeshFileType.LEGACY`` auto-detects\n        between HDF5 and "
    "JSON from the header bytes; ``PLY``, ``OFF``, ``STL`` and\n        ``OBJ`` go straight to that reader.";
// "Uniform by absolute value" allows mirroring: (-2, 2, 2) keeps a precomputed SDF, while (1, 1,
// 2) has it discarded.
constexpr const char* kScaleArgDoc =
    "\n    bake_scale (Real3Like): Scale to bake into the shape; (1, 1, 1) means no\n        change and a negative "
    "scale mirrors. Some shape data cannot bake arbitrary\n        non-uniform scale, and unsupported values are "
    "rejected. Precomputed grid SDF\n        data survives only a scale that is uniform by absolute value; "
    "otherwise it is\n        discarded and regenerated from the transformed mesh when an SDF collider\n        needs "
    "it, which may be expensive.";
constexpr const char* kTransformArgDoc =
    "\n    bake_transform (TransformRT): Rotation and translation to bake into the shape;\n        the identity means "
    "no change.";
// With scale (2, 1, 1) the inverse transpose turns the direction (1, 1, 0) into (0.5, 1, 0), about
// (0.447, 0.894, 0) once normalised. Multiplying by the scale itself would tilt it the other way,
// and it would no longer be perpendicular to the scaled surface.
constexpr const char* kFrameAxesNote =
    "\n    A model's element_frame_axes are transformed as normal directions, by the\n    inverse transpose of the "
    "scale, rotation or scale-rotation transform, then\n    normalised.";

// The docstring of one overload: `summary`, then the facts for its arguments (`bake` bit 1: scale,
// bit 2: transform).
std::string LoadShapeDoc(const std::string& summary, bool fromBytes, bool withFormat, int bake) {
  // The text grows strictly from top to bottom, and later fragments rely on the section that is
  // open at that moment. With fromBytes, withFormat and bake 3, the argument list becomes
  // file_data, format, bake_scale, bake_transform, the same order as the registered parameters.
  std::string doc = summary + "\n\n" + kFormatsDoc;
  if (fromBytes) doc += std::string("\n\n") + kBytesDoc;
  doc += "\n\nArgs:\n    ";
  doc += fromBytes ? "file_data (ArrayLikeChar): The file contents in memory." : "file_path (str): Path to the file.";
  if (withFormat) doc += kFormatArgDoc;
  // The two bits are tested separately: bake 2 skips this line and adds only the transform, and
  // bake 3 adds both.
  if (bake & 1) doc += kScaleArgDoc;
  if (bake & 2) doc += kTransformArgDoc;
  // Ends with an open "Note:" heading. The frame axes note, when there is one, and the lifetime
  // text after it both start on a new indented line and so become its entries.
  doc +=
      "\n\nReturns:\n    A :class:`~ranvilor.physics.ShapeHandle` that can be used to create actors.\n\nRaises:\n    "
      "Error: If an error occurs.\n\nNote:";
  if (bake != 0) doc += kFrameAxesNote;
  doc +=
      "\n    The shape remains in memory while referenced by any handle or actor.\n    Explicit release with "
      ":func:`~ranvilor.physics.release_shape` is optional in Python:\n    :class:`~ranvilor.physics.ShapeHandle` "
      "releases its reference when destroyed.\n    Call on any thread.\n\nSee Also:\n    ";
  // The reference points to the other loader: the bytes form names the file function and the file
  // form names the bytes function.
  doc += fromBytes ? ":func:`~ranvilor.physics.load_shape_from_file`" : ":func:`~ranvilor.physics.load_shape_from_bytes`";
  return doc;
}

// Registers the four forms of one loader: plain, with bake_scale, with bake_transform, with both.
// `Lead` are the leading parameters (the path, or the data with or without a format).
template <typename... Lead, typename Plain, typename Bake, typename... LeadArgs>
void DefineBakeForms(py::module_& m, const char* name, Plain plain, Bake bake,
                     const std::function<std::string(int)>& doc, LeadArgs... leadArgs) {
  // Registering one name repeatedly makes pybind11 overloads, tried in registration order, first
  // without implicit conversion and then with it. Lead appears in no function parameter, so
  // callers must spell it out. doc(0) returns a temporary that lives until the end of this
  // statement, which is enough because pybind11 copies docstrings. leadArgs is copied into each
  // definition and not moved, since all four need it.
  m.def(name, [plain](const Lead&... lead) { return plain(lead...); }, doc(0).c_str(), leadArgs...);
  // The baking callable takes both values, so the forms with one value fill in the other: a
  // default TransformRT here, kUnitScale in the next one. The argument to doc follows the same
  // scheme, 1 for scale, 2 for transform and 3 for both.
  m.def(
      name, [bake](const Lead&... lead, const Real3& scale) { return bake(lead..., scale, TransformRT{}); },
      doc(1).c_str(), leadArgs..., py::arg("bake_scale"));
  m.def(
      name, [bake](const Lead&... lead, const TransformRT& xf) { return bake(lead..., kUnitScale, xf); },
      doc(2).c_str(), leadArgs..., py::arg("bake_transform"));
  m.def(
      name, [bake](const Lead&... lead, const Real3& scale, const TransformRT& xf) { return bake(lead..., scale, xf); },
      doc(3).c_str(), leadArgs..., py::arg("bake_scale"), py::arg("bake_transform"));
}

// Calls the engine with a fresh Error; a failure raises Error, with a note naming the file when
// `path` is given.
template <typename F>
ShapeHandle LoadChecked(std::string_view path, F&& call) {
  Context& context = Ctx();
  Error error;
  // The callable runs before this function returns, so the lambdas passed in may capture their
  // caller's arguments by reference.
  ShapeHandle handle = call(context, error);
  // The test looks at data() and not at the length. Byte loaders pass {}, whose data() is null,
  // and skip this step, while an empty path with a non-null pointer still counts as a path. It
  // must come before the general check, which would otherwise throw first and lose the file name.
  if (path.data() != nullptr) pyb::ThrowIfFileError(error, path);
  ThrowIfError(error);
  return handle;
}

// The path loader gives four overloads. The byte loader gives eight under one name, four without a
// format and four with it.
void DefineShapeLoadingFunctions(py::module_& m) {
  using pyb::ByteData;
  using pyb::TextView;
  // Both tables are indexed by the bake number: 0 plain, 1 scale, 2 transform, 3 both. Static
  // storage lets the lambdas below read them without a capture.
  static const char* const kFileSummaries[4] = {
      "Load a shape from a file of supported format.",
      "Load a shape from a file of supported format, and bake in some scale.",
      "Load a shape from a file of supported format, and bake in rotation and\ntranslation.",
      "Load a shape from a file of supported format, and bake in some scale, rotation,\nand translation."};
  static const char* const kBakeClauses[4] = {"", ", and baking in some scale", ", and baking in rotation and translation",
                                              ", and baking in some scale, rotation, and translation"};
  // The clauses join into one sentence: bytesSummary(true, 2) ends with "memory, with an explicit
  // mesh format hint, and baking in rotation and translation."
  const auto bytesSummary = [](bool withFormat, int bake) {
    return std::string("Load a shape from a file of supported format, where the file has already been\nloaded into "
                       "memory") +
           (withFormat ? ", with an explicit mesh format hint" : "") + kBakeClauses[bake] + ".";
  };

  // One callable serves the plain form and the second serves the three baking forms, so an unbaked
  // load uses the engine overload without scale and transform and not one with neutral values.
  DefineBakeForms<TextView>(
      m, "load_shape_from_file",
      [](const TextView& path) {
        return LoadChecked(path.text, [&](Context& c, Error& e) { return c.LoadShapeFromFile(path.text, e); });
      },
      [](const TextView& path, const Real3& scale, const TransformRT& xf) {
        return LoadChecked(path.text,
                           [&](Context& c, Error& e) { return c.LoadShapeFromFile(path.text, scale, xf, e); });
      },
      [](int bake) { return LoadShapeDoc(kFileSummaries[bake], false, false, bake); }, py::arg("file_path"));

  // The empty braces stand for "no path", so a failure is reported without a file name. The format
  // is always a parameter here; the overloads that do not expose it pass LEGACY.
  const auto fromBytes = [](const ByteData& data, MeshFileType format) {
    return LoadChecked({}, [&](Context& c, Error& e) { return c.LoadShapeFromBytes(data.span, format, e); });
  };
  const auto fromBytesBaked = [](const ByteData& data, MeshFileType format, const Real3& scale,
                                 const TransformRT& xf) {
    return LoadChecked({}, [&](Context& c, Error& e) { return c.LoadShapeFromBytes(data.span, format, scale, xf, e); });
  };
  // The loader lambdas copy their captures because pybind11 stores them and calls them long after
  // this function has returned. The docstring lambda may capture by reference, since it runs only
  // while DefineBakeForms is registering.
  DefineBakeForms<ByteData>(
      m, "load_shape_from_bytes", [=](const ByteData& data) { return fromBytes(data, MeshFileType::LEGACY); },
      [=](const ByteData& data, const Real3& scale, const TransformRT& xf) {
        return fromBytesBaked(data, MeshFileType::LEGACY, scale, xf);
      },
      [&](int bake) { return LoadShapeDoc(bytesSummary(false, bake), true, false, bake); }, py::arg("file_data"));
  // Here the two loaders fit as they are: Lead is data then format, and the scale and transform
  // follow, which is the parameter order of fromBytesBaked.
  DefineBakeForms<ByteData, MeshFileType>(
      m, "load_shape_from_bytes", fromBytes, fromBytesBaked,
      [&](int bake) { return LoadShapeDoc(bytesSummary(true, bake), true, true, bake); }, py::arg("file_data"),
      py::arg("format"));
}

// The pieces are joined without separators, so argDoc has to begin with ": ". countField comes
// last on purpose: kMeshKindNote stops in the middle of a sentence, and the caller finishes it by
// appending the attribute name and a full stop.
std::string RecordShapeDoc(const char* what, const char* arg, const char* argDoc, const char* countField) {
  return std::string("Create a shape using in-memory ") + what +
         " data, so that it can be used to create\nactors.\n\nArgs:\n    " + arg + argDoc +
         "\n\nReturns:\n    A :class:`~ranvilor.physics.ShapeHandle` that can be used to create actors.\n\nRaises:\n"
         "    Error: If an error occurs." +
         kReleaseNote + "\n\nNote:\n    " + countField;
}

constexpr const char* kMeshKindNote =
    "The shape can be a tetrahedral, a triangular or a polyline mesh, depending\n    on ";
constexpr const char* kModelKindNote = "Can be a mesh or an implicit shape, depending on the contents.";

// The getters' views point into the shape's data; the returned object keeps that data alive
// (not the handle, which stays counted only while its own copies live).
constexpr const char* kViewLifetimeNote =
    "\n\nRaises:\n    Error: If an error occurs.\n\nNote:\n    Can be called on any thread.\n    The returned view "
    "will be invalid after the shape handle has been released.\n    (In Python the view keeps the shape's data "
    "alive, so it stays readable.)";

// The getter is a template argument and not a runtime one, so each instantiation is an ordinary
// function taking just a shape, and its address can go straight to m.def.
template <MeshDataView (Context::*Get)(ShapeHandle, Error&)>
py::object ShapeMeshView(const ShapeHandle& shape) {
  // The checked call comes first, so a shape the engine rejects raises before any keeper is
  // allocated.
  MeshDataView view = Checked([&](Context& c, Error& e) { return (c.*Get)(shape, e); });
  // A capsule carries one raw pointer, so the shared_ptr itself is placed on the heap. The
  // capsule's destructor deletes it, which gives up this share of the shape data.
  auto* keep = new std::shared_ptr<const void>(Ctx().RetainShapeData(shape));
  py::capsule keeper(keep, [](void* p) { delete static_cast<std::shared_ptr<const void>*>(p); });
  py::object result = py::cast(std::move(view), py::return_value_policy::move);
  // Ties the capsule to the returned view object. Without this link the capsule would die at the
  // end of this function, and the view could be left pointing at freed memory.
  pyb::KeepWithOwner(result, keeper);
  return result;
}

// Each of the two names gets three overloads: one taking the owning record, one that
// DefineRecordKeywordFunction builds for that record type, and one taking the non-owning view.
void DefineRecordShapeFunctions(py::module_& m) {
  const std::string meshDoc = RecordShapeDoc("mesh", "mesh (MeshData)", ": The mesh data, which the engine copies.",
                                             kMeshKindNote) +
                              ":attr:`~ranvilor.physics.MeshData.nodes_per_element`.";
  // One lambda backs both the record overload and the keyword overload, so their engine call and
  // error handling stay the same.
  const auto createMesh = [](const MeshData& mesh) {
    return Checked([&](Context& c, Error& e) { return c.CreateMeshShape(mesh, e); });
  };
  m.def("create_mesh_shape", createMesh, meshDoc.c_str(), py::arg("mesh"));
  pyb::DefineRecordKeywordFunction<MeshData>(m, "create_mesh_shape", createMesh, meshDoc.c_str());
  // The body looks like createMesh, but the parameter type makes it select the engine's
  // MeshDataView overload. The docstring is a temporary, alive until the end of the statement.
  m.def(
      "create_mesh_shape",
      [](const MeshDataView& mesh) {
        return Checked([&](Context& c, Error& e) { return c.CreateMeshShape(mesh, e); });
      },
      (RecordShapeDoc("mesh", "mesh (MeshDataView)", ": A non-owning view of the mesh data, which the engine\n"
                      "        copies.", kMeshKindNote) +
       ":attr:`~ranvilor.physics.MeshDataView.nodes_per_element`.")
          .c_str(),
      py::arg("mesh"));

  // kModelKindNote is a complete sentence, so nothing is appended here, unlike the mesh text.
  const std::string modelDoc = RecordShapeDoc(
      "model", "model (ModelData)", ": The model data, which the engine copies.", kModelKindNote);
  const auto createModel = [](const ModelData& model) {
    return Checked([&](Context& c, Error& e) { return c.CreateModelShape(model, e); });
  };
  m.def("create_model_shape", createModel, modelDoc.c_str(), py::arg("model"));
  pyb::DefineRecordKeywordFunction<ModelData>(m, "create_model_shape", createModel, modelDoc.c_str());
  m.def(
      "create_model_shape",
      [](const ModelDataView& model) {
        return Checked([&](Context& c, Error& e) { return c.CreateModelShape(model, e); });
      },
      RecordShapeDoc("model", "model (ModelDataView)",
                     ": A non-owning view of the model data, which the engine\n        copies.", kModelKindNote)
          .c_str(),
      py::arg("model"));
}

void DefineShapeMeshGetters(py::module_& m) {
  // Being a std::string, args also makes the concatenations below valid, since two adjacent
  // operands of + cannot both be plain character pointers.
  const std::string args = "\n\nArgs:\n    shape (ShapeHandle): Handle to a valid shape.";
  // The three getters share ShapeMeshView and differ only in the engine member they name, so a
  // change to view lifetime belongs in that template.
  m.def("get_shape_mesh", &ShapeMeshView<&Context::GetShapeMesh>,
        ("Get a view of the shape's main mesh data.\n\nFor tetrahedral mesh shapes this is the volume mesh (4 nodes "
         "per element), for\ntriangular mesh shapes the surface mesh (3 nodes per element), for polyline shapes\nthe "
         "polyline mesh (2 nodes per element). Shapes without a main mesh, including\nimplicit spheres and planes, "
         "give an empty view." +
         args + "\n\nReturns:\n    A :class:`~ranvilor.physics.MeshDataView` of the main mesh." + kViewLifetimeNote +
         "\n\nSee Also:\n    :class:`~ranvilor.physics.MeshDataView`, "
         ":func:`~ranvilor.physics.get_shape_surface_mesh`,\n    :func:`~ranvilor.physics.get_shape_visual_mesh`, "
         ":meth:`~ranvilor.physics.Actor.get_mesh`")
            .c_str(),
        py::arg("shape"));
  // Connectivity from this view indexes only its own coordinates. If a volume mesh has nodes 0 to
  // 4 and node 2 is interior, the surface view holds four nodes, and its indices need not match
  // the main mesh numbers.
  m.def("get_shape_surface_mesh", &ShapeMeshView<&Context::GetShapeSurfaceMesh>,
        ("Get a view of the shape's surface mesh data.\n\nA triangle mesh (3 nodes per element) of the shape's "
         "surface. The coordinate array\nholds exactly the surface nodes referenced by the returned connectivity "
         "(nodes of\nthe main mesh that no surface triangle uses are left out), and the connectivity\nvalues index "
         "that returned coordinate array. For triangular mesh shapes it may\ndiffer from the main mesh when that has "
         "unreferenced nodes; for tetrahedral mesh\nshapes it is the boundary surface of the volume mesh without the "
         "interior nodes.\nShapes without a surface mesh give an empty view." +
         args + "\n\nReturns:\n    A :class:`~ranvilor.physics.MeshDataView` of the surface mesh." +
         kViewLifetimeNote + "\n\nSee Also:\n    :meth:`~ranvilor.physics.Actor.get_surface_mesh`")
            .c_str(),
        py::arg("shape"));
  m.def("get_shape_visual_mesh", &ShapeMeshView<&Context::GetShapeVisualMesh>,
        ("Get a view of the shape's visual mesh data, including skinning data if\navailable.\n\nA triangle mesh (3 "
         "nodes per element) meant for rendering: coordinates and\nconnectivity in visual-mesh node-index space, "
         "including visual nodes that the\nvisual connectivity does not reference, possibly with linear skinning "
         "data for\ndeformation. Skinning indices refer to the node ordering of\n"
         ":func:`~ranvilor.physics.get_shape_mesh`, not to the compact surface ordering of\n"
         ":func:`~ranvilor.physics.get_shape_surface_mesh`. Shapes without a visual mesh give an\nempty view." +
         args + "\n\nReturns:\n    A :class:`~ranvilor.physics.MeshDataView` of the visual mesh." +
         kViewLifetimeNote + "\n\nSee Also:\n    :meth:`~ranvilor.physics.Actor.get_visual_mesh`")
            .c_str(),
        py::arg("shape"));
}

void DefineShapeFunctions(py::module_& m) {
  DefineRecordShapeFunctions(m);
  // Array lengths are passed on without a check here, and what the engine reports in Error is
  // raised. A single tetrahedron takes 12 coordinates (4 nodes of 3 values) and 4 indices.
  m.def(
      "create_tet_mesh_shape",
      [](PySpan<const double> coordinates, PySpan<const int> connectivity) {
        return Checked([&](Context& c, Error& e) { return c.CreateTetMeshShape(coordinates, connectivity, e); });
      },
      MeshDoc("Create a tetrahedral mesh shape using in-memory data.", "4 values per tetrahedron").c_str(),
      py::arg("coordinates"), py::arg("connectivity"));
  // A square made of two triangles takes 12 coordinates for its 4 nodes and 6 indices, as the
  // shared corners are listed once as nodes and twice in the connectivity.
  m.def(
      "create_tri_mesh_shape",
      [](PySpan<const double> coordinates, PySpan<const int> connectivity) {
        return Checked([&](Context& c, Error& e) { return c.CreateTriMeshShape(coordinates, connectivity, e); });
      },
      MeshDoc("Create a triangle mesh shape using in-memory data.", "3 values per triangle").c_str(),
      py::arg("coordinates"), py::arg("connectivity"));
  // The radius goes to the engine as given; no range is tested in this lambda.
  m.def(
      "create_sphere_shape",
      [](const Real3& center, double radius) {
        return Checked([&](Context& c, Error& e) { return c.CreateSphereShape(center, radius, e); });
      },
      (std::string("Create an implicit sphere shape.\n\nArgs:\n    center (Real3Like): Center of the sphere [m] in "
                   "the shape's local frame.\n    radius (float): Radius of the sphere [m].\n\nReturns:\n    A "
                   ":class:`~ranvilor.physics.ShapeHandle` that can be used to create rigid\n    actors.\n\nRaises:\n  "
                   "  Error: If an error occurs.") +
       kReleaseNote)
          .c_str(),
      py::arg("center"), py::arg("radius"));
  // By the formula in the docstring the distance is not divided by the normal's length: normal (0,
  // 0, 2) with distance 3 is the plane z = 3, not z = 1.5.
  m.def(
      "create_plane_shape",
      [](const Real3& normal, double distance) {
        return Checked([&](Context& c, Error& e) { return c.CreatePlaneShape(normal, distance, e); });
      },
      (std::string("Create an implicit plane with infinite extents.\n\nThe plane is dot(normalize(normal), x) = "
                   "distance.\n\nArgs:\n    normal (Real3Like): Plane normal in the shape's local frame; it need not "
                   "be\n        unit length and is normalized internally.\n    distance (float): Signed offset [m] "
                   "from the origin to the plane along the\n        normalized normal.\n\nReturns:\n    A "
                   ":class:`~ranvilor.physics.ShapeHandle` that can be used to create rigid\n    actors.\n\nRaises:\n  "
                   "  Error: If an error occurs.") +
       kReleaseNote)
          .c_str(),
      py::arg("normal"), py::arg("distance"));
  DefineShapeMeshGetters(m);
  m.def(
      "get_shape_aabb",
      [](const ShapeHandle& shape) {
        return Checked([&](Context& c, Error& e) { return c.GetShapeAabb(shape, e); });
      },
      "Get an axis-aligned bounding box (AABB) that contains the shape, in its local\ncoordinate frame.\n\nArgs:\n    "
      "shape (ShapeHandle): Handle to a valid shape.\n\nReturns:\n    The box of the shape in local coordinates; "
      "unbounded directions of a plane are\n    infinite.\n\nRaises:\n    Error: If an error occurs.\n\nNote:\n    "
      "Call on any thread.",
      py::arg("shape"));
  // No keeper is attached to this result, unlike the mesh getters, so the rule in the docstring
  // matters: keep the shape handle unreleased while the information is in use.
  m.def(
      "get_articulated_shape_info",
      [](const ShapeHandle& shape) {
        return Checked([&](Context& c, Error& e) { return c.GetArticulatedShapeInfo(shape, e); });
      },
      "Get information about an articulated shape.\n\nArgs:\n    shape (ShapeHandle): Handle to a valid shape.\n\n"
      "Returns:\n    The :class:`~ranvilor.physics.ArticulatedShapeInfo` of the shape.\n\nRaises:\n    Error: If an "
      "error occurs.\n\nNote:\n    Only supported for articulated shapes; an error otherwise.\n    Can be called on "
      "any thread.\n    The returned information will be invalid after the shape handle has been\n    released.\n\n"
      "See Also:\n    :class:`~ranvilor.physics.ArticulatedShapeInfo`,\n    "
      ":meth:`~ranvilor.physics.Actor.get_articulated_shape_info`",
      py::arg("shape"));
  // ReleaseShape takes no Error, so the call does not go through Checked.
  m.def(
      "release_shape", [](const ShapeHandle& shape) { Ctx().ReleaseShape(shape); },
      "Release a shape handle.\n\nExplicit release is optional in Python: :class:`~ranvilor.physics.ShapeHandle` "
      "releases\nits reference by itself when destroyed. The shape memory is freed when no handle,\nactor or "
      "file-cache entry refers to it any more. An invalid or already released\nhandle is ignored.\n\nArgs:\n    "
      "shape (ShapeHandle): The handle to release.\n\nNote:\n    Call on any thread.\n\nSee Also:\n    "
      ":class:`~ranvilor.physics.ShapeHandle`, :func:`~ranvilor.physics.is_file_cache_enabled`",
      py::arg("shape"));
  m.def(
      "get_num_shapes", []() { return Ctx().GetNumShapes(); },
      "Get the number of shape handles that have been created/loaded and have not yet\nbeen released.\n\nReturns:\n "
      "   The number of active shape handles.\n\nNote:\n    The file cache does not affect this value.\n    Call on "
      "any thread.");
  m.def(
      "enable_file_cache", [](bool enable) { Ctx().EnableFileCache(enable); },
      "Enable or disable the file cache.\n\nWhile enabled, shape memory is preserved after the ShapeHandle has been "
      "released,\nand later requests for the same file with the same baked-in scale and transform are\nfast. The "
      "cache can waste memory on shapes no longer needed.\n\nArgs:\n    enable (bool): True to enable, False to "
      "disable.\n\nNote:\n    Call on any thread.\n    Disabling immediately releases all currently cached shapes, as "
      ":func:`clear_file_cache` does.\n\nSee Also:\n    :func:`~ranvilor.physics.is_file_cache_enabled`, "
      ":func:`~ranvilor.physics.clear_file_cache`,\n    :func:`~ranvilor.physics.clear_file_from_cache`",
      py::arg("enable"));
  m.def(
      "is_file_cache_enabled", []() { return Ctx().IsFileCacheEnabled(); },
      "Return true if the file cache feature is enabled.\n\nReturns:\n    True if the file cache is enabled, false "
      "otherwise.\n\nNote:\n    Call on any thread.");
  m.def(
      "clear_file_cache", []() { Ctx().ClearFileCache(); },
      "Release all shapes that are being preserved by the file cache (if any).\n\nUse it to free memory or to force "
      "later file requests to be loaded from disk\nagain, in case they were modified.\n\nNote:\n    Call on any "
      "thread.");
  // One constant for both overloads, so the str and bytes forms show the same help text.
  constexpr const char* kClearFileDoc =
      "Release all cached entries for a given shape file.\n\nAll entries for `file_path` are removed, including every "
      "variant produced by\ndifferent bake scale and transform combinations. The path match is case-sensitive\nand "
      "must equal the path used at load time exactly.\n\nArgs:\n    file_path (str): The path of the file.\n\nNote:\n "
      "   Call on any thread.";
  // str (its UTF-8 text) or bytes.
  m.def(
      "clear_file_from_cache", [](const py::str& path) { Ctx().ClearFileFromCache(TextArgument(path)); },
      kClearFileDoc, py::arg("file_path"));
  // The bytes form can name a path that is not valid UTF-8. An argument that is neither str nor
  // bytes matches no overload, and pybind11 raises TypeError before the context is looked up.
  m.def(
      "clear_file_from_cache", [](const py::bytes& path) { Ctx().ClearFileFromCache(TextArgument(path)); },
      kClearFileDoc, py::arg("file_path"));
}

void DefineSceneFunctions(py::module_& m) {
  constexpr const char* kCreateSceneDoc =
      "Create a new :class:`~ranvilor.physics.Scene`.\n\nA scene is a collection of actors and constraints that is "
      "stepped to advance the\nsimulation. Scenes are independent: actors of one scene cannot affect another. A\n"
      "scene may be created on any thread but must only be accessed from one thread at a\ntime, with synchronous, "
      "well-ordered reads and writes; several scenes may be stepped\nconcurrently.\n\nArgs:\n    name (str): The "
      "name of the new scene, for debugging.\n\nReturns:\n    The new scene. Call :func:`~ranvilor.physics.destroy_scene` "
      "when done with it.\n\nNote:\n    Call on any thread.\n\nSee Also:\n    :func:`~ranvilor.physics.destroy_scene`";
  // The reference policy leaves ownership with the context. For a returned pointer pybind11 would
  // otherwise take ownership and delete the scene when its Python object is collected, although
  // the context also destroys it.
  m.def(
      "create_scene", [](const py::str& name) { return Ctx().CreateScene(TextArgument(name)); }, kCreateSceneDoc,
      py::arg("name"), py::return_value_policy::reference);
  m.def(
      "create_scene", [](const py::bytes& name) { return Ctx().CreateScene(TextArgument(name)); }, kCreateSceneDoc,
      py::arg("name"), py::return_value_policy::reference);
  // None converts to a null pointer and is passed on like any other scene. The call removes the
  // engine's scene, not the Python object, which can still be referenced afterwards.
  m.def(
      "destroy_scene", [](Scene* scene) { Ctx().DestroyScene(scene); },
      "Immediately destroy a scene and all its actors and constraints.\n\nArgs:\n    scene (Optional[Scene]): The "
      "scene to destroy.\n\nNote:\n    A no-op if the scene is None or does not belong to this context.\n    Call on "
      "any thread.\n    Remaining scenes are cleaned up automatically when the context is destroyed.\n\nWarning:\n "
      "   This documentation references the following C++ API, which is not available\n    in Python: "
      "``kelvo::AsyncScene``, ``kelvo::Context::DestroyAsyncScene``.\n    Later use of the scene object raises Error "
      "or returns a neutral value.\n\nSee Also:\n    :func:`~ranvilor.physics.create_scene`",
      py::arg("scene").none(true));
  // A null result becomes None in Python. The reference policy is needed here for the same reason
  // as in create_scene, as this only looks up an existing scene.
  m.def(
      "get_scene", [](const SceneHandle& handle) { return Ctx().GetScene(handle); },
      "Get a pointer to a scene by its handle.\n\nArgs:\n    handle (SceneHandle): The scene handle.\n\nReturns:\n    "
      "The scene, or None if the handle is invalid in this context.\n\nNote:\n    Call on any thread.",
      py::arg("handle"), py::return_value_policy::reference);
  m.def(
      "is_valid_scene", [](const Scene* scene) { return Ctx().IsValidScene(scene); },
      "Check if a scene is valid (not destroyed), and belongs to this Kelvo context.\n\nArgs:\n    scene "
      "(Optional[Scene]): The scene.\n\nReturns:\n    True if the scene is valid and belongs to this context.\n\nNote:\n"
      "    Call on any thread.\n\nSee Also:\n    :func:`~ranvilor.physics.create_scene`, "
      ":func:`~ranvilor.physics.destroy_scene`",
      py::arg("scene").none(true));
  // The written return type matters: without it the lambda would return DebugServer by value. The
  // policy matters too, because pybind11 copies objects returned by lvalue reference unless told
  // otherwise.
  m.def(
      "get_debug_server", []() -> DebugServer& { return Ctx().GetDebugServer(); },
      "Get the debug server for this context.\n\nReturns:\n    A reference to the "
      ":class:`~ranvilor.physics.DebugServer`, which accepts\n    connections from external debug tools.\n\nSee "
      "Also:\n    :class:`~ranvilor.physics.DebugServer`",
      py::return_value_policy::reference);
}

}  // namespace

// The four steps register different function names, so their order does not affect overload
// choice. Types used in the signatures, such as ShapeHandle and Scene, are best bound before this
// runs: pybind11 writes signature text at definition time and shows raw C++ names for types it
// does not know yet.
void DefineContextFunctions(py::module_& m, ClassHandleRegistry&) {
  DefineThreadAndLogFunctions(m);
  DefineShapeLoadingFunctions(m);
  DefineShapeFunctions(m);
  DefineSceneFunctions(m);
}

}  // namespace kelvo
