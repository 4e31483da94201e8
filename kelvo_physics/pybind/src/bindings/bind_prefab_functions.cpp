// The prefab submodule's engine side: the class AddToSceneResult and the module functions that
// load, save, instantiate and export prefabs (kelvo/prefab.h). Every function is the engine
// function itself (EngineFunction: Error raised when set), except the four that use the context.
#include <pybind11/pybind11.h>

#include <string_view>
#include <tuple>
#include <utility>

#include "actor_holders.h"
#include "engine_functions.h"
#include "bindings/registration.h"
#include "kelvo/context.h"
#include "kelvo/prefab.h"
#include "len_hint.h"

namespace kelvo {

namespace {

using namespace prefab;

// Doc appends this to a docstring, so it opens with a blank line to start a section of its own.
// Text that belongs before the Raises section, such as the shared notes further down, has to be
// joined to the docstring before Doc is applied.
constexpr const char* kRaises = "\n\nRaises:\n    :class:`~ranvilor.physics.Error`: If an error occurs.";
// Text of the TypeError that __copy__ raises. The constant for __deepcopy__ repeats this sentence
// and adds one about shallow copies, so a change of wording belongs in both.
constexpr const char* kNoCopy =
    "AddToSceneResult cannot be copied because it contains non-owning members (Span, StringView, or pointer).";
constexpr const char* kNoDeepCopy =
    "AddToSceneResult cannot be copied because it contains non-owning members (Span, StringView, or pointer). "
    "Shallow copy is not currently allowed either, to prevent mistakes.";

// A pointer list as Python sees it: a DynamicArrayActor or DynamicArrayConstraint that views the
// record's own array and keeps `owner` alive, or a new one that owns a result.
template <typename T>
py::object PointerListObject(DynamicArray<T*>* view, DynamicArray<T*>&& result, py::handle owner) {
  // A non-null view wins and result is then ignored: reference_internal wraps the existing array
  // without taking ownership and ties the life of owner to the wrapper. With a null view the
  // result is moved into a new Python object and owner plays no part. The actors getter, for
  // example, passes the address of the record's array, an empty result and self, while filter
  // passes nullptr, the filtered array and None.
  return view ? py::cast(view, py::return_value_policy::reference_internal, owner)
              : py::cast(std::move(result), py::return_value_policy::move);
}

// Any object to a pointer list through the container class (with its implicit conversion from
// sequences); fails with the conversion error. None converts to no list: the call does not match
// (TypeError once no other overload does).
template <typename T>
DynamicArray<T*> PointerListFrom(py::handle source) {
  // pybind11's dispatcher catches reference_cast_error from a function body and goes on to the
  // next overload, which is how a refusal this late still ends as a TypeError. With actors=None
  // the keyword constructor is left, the constructor without arguments does not accept the
  // keyword, and the call fails.
  if (source.is_none()) throw py::reference_cast_error();
  // The list is returned by value, so the record that receives it holds an array of its own. The
  // pointers are copied, not the actors or constraints they point to.
  return CastOrThrow<DynamicArray<T*>>(source);
}

// The record of a getter's `self`, which is taken as an object to keep it alive with the view.
AddToSceneResult& ResultOf(const py::object& self) {
  // The property getters receive self as a plain py::object, so pybind11 does not check its type
  // for them. The check here makes a call of the getter on a foreign object a TypeError; the cast
  // below would report it as a cast_error, which Python sees as RuntimeError.
  if (!py::isinstance<AddToSceneResult>(self)) throw py::type_error("The object is not an AddToSceneResult.");
  // The reference points into the Python object itself and is not a copy. The address of a member
  // taken from it is therefore valid for as long as self lives, which is what the getters rely on
  // when they hand self to PointerListObject as the owner.
  return self.cast<AddToSceneResult&>();
}

using RecordWithParams = AddToSceneResult (*)(const ScenePrefab&, Scene*, const PrefabParams&, Error&);
using RecordOnly = AddToSceneResult (*)(const ScenePrefab&, Scene*, Error&);
using PathWithParams = AddToSceneResult (*)(std::string_view, std::string_view, Scene*, const PrefabParams&, Error&);
using PathOnly = AddToSceneResult (*)(std::string_view, std::string_view, Scene*, Error&);

// The actors to leave out: a DynamicArrayActorHandle is read in place, any other sized iterable
// is copied; an item that is not an ActorHandle makes the call not match (TypeError), and a
// failing length or iteration raises its own Python error.
void ExportExcluding(const Scene* scene, std::string_view exportName, std::string_view outputDir,
                     py::object excludeActors) {
  // An instance of the bound handle array, or of a subclass, takes the short way: its storage is
  // handed to the engine as a span with no conversion per item. The excludeActors parameter is
  // held by value, so its reference keeps the array alive until the engine call returns.
  if (py::isinstance(excludeActors, py::detail::get_type_handle(typeid(DynamicArray<ActorHandle>), false))) {
    const auto& handles = excludeActors.cast<const DynamicArray<ActorHandle>&>();
    pyb::EngineFunction<&ExportSceneExcluding>()(scene, exportName, outputDir, handles.AsSpan());
    return;
  }
  // The fallback gathers the handles in a local array because the engine takes a contiguous span.
  // The array has to outlive the call at the end of the function, since the span views its memory.
  DynamicArray<ActorHandle> handles;
  // PyObject_Length returns -1 with a Python error set when the object has no length. A generator
  // is therefore refused with TypeError although it could be iterated, and so is None. The length
  // serves just to reserve room: what ends up in the array is decided by the loop, so an object
  // that reports 2 and yields 3 handles still gives 3.
  const Py_ssize_t length = PyObject_Length(excludeActors.ptr());
  // The Python error is already pending here, so error_already_set picks it up and passes it on
  // unchanged instead of replacing it with a message of this function.
  if (length < 0) throw py::error_already_set();
  handles.Reserve(pyb::ReserveFromLen(length));
  for (py::handle item : excludeActors) {
    // The type is tested before the cast because a failing cast would throw cast_error and reach
    // Python as RuntimeError. With reference_cast_error the call counts as not matching, and as
    // the name has a single overload that becomes TypeError. Nothing has been exported at this
    // point, since the engine is called after the loop.
    if (!py::isinstance<ActorHandle>(item)) throw py::reference_cast_error();
    handles.PushBack(item.cast<ActorHandle>());
  }
  // An empty iterable arrives here as an empty span, which leaves no actor out. Both branches end
  // in the same engine call, so engine errors are raised in the same way for either kind of
  // argument.
  pyb::EngineFunction<&ExportSceneExcluding>()(scene, exportName, outputDir, handles.AsSpan());
}

// Returns a string by value, and the callers pass its c_str() straight to def. That temporary
// lives to the end of the def statement, and pybind11 stores its own copy of the docstring, so no
// pointer is left dangling. The text parameter is a const char*, which is why docstrings joined
// with std::string below call c_str() twice: once for Doc and once for def.
std::string Doc(const char* text, bool raises = true) { return std::string(text) + (raises ? kRaises : ""); }

}  // namespace

// Creates the class without members. It runs in the declaring pass, before functions are defined,
// because pybind11 writes a signature at the moment of def and can name a Python class in it only
// if that class is already registered.
void DeclarePrefabFunctionTypes(py::module_& prefab, ClassHandleRegistry& registry) {
  // The result owns raw actor pointers: it holds them while it lives (actor_holders.h).
  py::class_<AddToSceneResult, RecordPointersHolder<AddToSceneResult>> cls(
      prefab, "AddToSceneResult",
      "Struct used to return all created actors and constraints from\n:func:`~ranvilor.physics.prefab.add_to_scene`."
      "\n\nNote:\n    The returned pointers are non-owning. They remain valid as long as the\n    "
      ":class:`~ranvilor.physics.Scene` is alive and the actors/constraints have\n    not been destroyed.");
  // Puts the class in the registry, from which DefinePrefabFunctions takes it up again to add the
  // members. Without this entry the second pass would have no class to extend.
  AddClassHandle<AddToSceneResult>(registry, cls);
}

// The second pass: it fills in AddToSceneResult and then adds the module functions. It must follow
// DeclarePrefabFunctionTypes, and the pointer list classes must be registered by then, because the
// default arguments below are turned into Python objects right here and not at the time of a call.
void DefinePrefabFunctions(py::module_& prefab, ClassHandleRegistry& registry) {
  // The holder type has to be the one named in the declaration, since the objects of the class are
  // built around that holder.
  auto cls = GetClass<AddToSceneResult, RecordPointersHolder<AddToSceneResult>>(registry);
  // A null view and an empty result give a new, empty list object. It is created once and then
  // serves each constructor call that leaves out actors; the constructor copies from it, so the
  // records do not share an array through the default. The constraints default works the same way.
  py::object noActors = PointerListObject<Actor>(nullptr, {}, py::none());
  ForgetRecordPointers<DynamicArray<Actor*>>(noActors);  // the default stays empty
  py::object noConstraints = PointerListObject<Constraint>(nullptr, {}, py::none());
  ForgetRecordPointers<DynamicArray<Constraint*>>(noConstraints);
  // The arguments are taken as plain objects so that PointerListFrom does the conversion and
  // decides how a bad value is reported. If either conversion throws, the local result is dropped
  // and no Python object is initialised. As both arguments have defaults, a call without arguments
  // matches this overload too, and pybind11 tries it first because it is defined first.
  cls.def(py::init([](py::object actors, py::object constraints) {
            AddToSceneResult result;
            result.actors = PointerListFrom<Actor>(actors);
            result.constraints = PointerListFrom<Constraint>(constraints);
            return result;
          }),
          py::kw_only(), py::arg("actors") = noActors, py::arg("constraints") = noConstraints);
  cls.def(py::init<>());
  // Defined so that copy.copy finds a method that refuses, instead of falling back to Python's
  // generic copying.
  cls.def("__copy__", [](const AddToSceneResult&) { throw py::type_error(kNoCopy); });
  // copy.deepcopy passes its memo dictionary as an argument. The unused dict parameter is needed
  // for the call to match; without it the user would get a complaint about the arguments instead
  // of this message.
  cls.def("__deepcopy__", [](const AddToSceneResult&, py::dict) { throw py::type_error(kNoDeepCopy); });
  // Reading gives a view, so appending to result.actors changes the record itself. Assigning
  // replaces the contents of the same member array, so a view taken earlier shows the new contents
  // afterwards. The value is converted into a separate list before the assignment, so a failed
  // conversion leaves the record as it was, and assigning a record's own view back to it is sound.
  cls.def_property(
      "actors",
      [](py::object self) { return PointerListObject<Actor>(&ResultOf(self).actors, {}, self); },
      [](AddToSceneResult& self, py::object value) { self.actors = PointerListFrom<Actor>(value); },
      "All newly created actors.\n\nNote:\n    Order is not guaranteed except that actors from nested prefabs will be\n"
      "    listed before actors from the top-level prefab.\n\nNote:\n    Contains only top-level actors. "
      "Articulated actors' nested link actors and\n    soft-skinned actors' nested link and soft sub-actors are "
      "created but not\n    listed here.\n\nSee Also:\n    :meth:`~ranvilor.physics.prefab.AddToSceneResult.filter`");
  // Follows the same scheme as actors, on an array of its own: setting one of the two properties
  // does not touch the other.
  cls.def_property(
      "constraints",
      [](py::object self) { return PointerListObject<Constraint>(&ResultOf(self).constraints, {}, self); },
      [](AddToSceneResult& self, py::object value) { self.constraints = PointerListFrom<Constraint>(value); },
      "All newly created constraints.\n\nNote:\n    Order is not guaranteed except that constraints from nested "
      "prefabs will be\n    listed before constraints from the top-level prefab.\n\nSee Also:\n    "
      ":meth:`~ranvilor.physics.prefab.AddToSceneResult.filter`");
  // Both filter functions share one Python name, and the enum type of the argument selects between
  // them. pybind11 tries overloads in the order of definition, so swapping the two would change
  // which one gets an argument that both accept.
  cls.def(
      "filter",
      [](const AddToSceneResult& self, ActorType type) {
        // The filtered array is a new one, so it is moved into Python with no owner to keep alive.
        // Changing the returned list does not change the record, unlike the list read from the
        // actors property.
        return PointerListObject<Actor>(nullptr, self.Filter(type), py::none());
      },
      py::arg("type"),
      "Return all the newly created actors of a particular type, in order.\n\nArgs:\n    type (ActorType | int): "
      "Type of actor to return.\n\nReturns:\n    The newly created actors of that type.\n\nNote:\n    If there were "
      "nested prefabs, then actors will be listed in depth-first\n    order.\n\nNote:\n    For a single prefab (no "
      "nested prefabs) whose actors have no nested link or\n    soft sub-actors, the result is 1-to-1 with the "
      "prefab's actors of that type\n    (same size, same order). Nested link/soft sub-actors are not listed, and\n"
      "    soft-skinned actors are reported under :class:`ARTICULATED\n    <ranvilor.physics.ActorType>`.");
  cls.def(
      "filter",
      [](const AddToSceneResult& self, ConstraintType type) {
        return PointerListObject<Constraint>(nullptr, self.Filter(type), py::none());
      },
      py::arg("type"),
      "Return all the newly created constraints of a particular type, in order.\n\nArgs:\n    type (ConstraintType | "
      "int): Type of constraint to return.\n\nReturns:\n    The newly created constraints of that type.\n\nNote:\n    "
      "If there were nested prefabs, then constraints will be listed in depth-first\n    order.\n\nNote:\n    For a "
      "single prefab (no nested prefabs), the result will be 1-to-1 with the\n    constraint list in the prefab "
      "(same size, same order).");

  // The bounds of one load (kelvo_engine/src/api/prefab_internal.h), as the loading functions document them.
  const std::string kLoadBoundsDoc =
      "\n\nNote:\n    One load reads at most 100000 nested prefab instances, 256 MiB of prefab\n    files and 4 GiB "
      "of shape files (a file counts each time it is read); beyond\n    that it raises Error naming the file and "
      "the bound.";
  // The wrapper supplies the context, so Python sees two parameters and exactly two names are
  // given. pybind11 expects one py::arg for each visible parameter, so a parameter added to the
  // engine function needs a name here as well.
  prefab.def("load_from_file", pyb::WithContext<&LoadFromFile>(),
             py::arg("prefab_path"), py::arg("root_path"),
             Doc((std::string("Fully load a :class:`~ranvilor.physics.prefab.ScenePrefab` from a file,\nincluding "
                              "all nested prefabs and shapes.\n\nArgs:\n    prefab_path (str): Path of the prefab "
                              "file. Prefab files are in JSON format.\n    root_path (str): Root directory for "
                              "resolving relative paths, except those\n        resolved against a prefab file.\n\n"
                              "Returns:\n    The loaded prefab.\n\nNote:\n    A prefab must not reference itself, "
                              "directly or indirectly.") +
                  kLoadBoundsDoc)
                     .c_str())
                 .c_str());
  prefab.def("load_from_json_string",
             pyb::WithContext<&LoadFromJsonString>(), py::arg("json"),
             py::arg("root_path"),
             Doc("Fully load a :class:`~ranvilor.physics.prefab.ScenePrefab` from a JSON string,\nincluding all "
                 "nested prefabs and shapes.\n\nArgs:\n    json (str): The prefab as JSON text.\n    root_path (str): "
                 "Root directory for resolving relative paths, except those\n        resolved against a prefab "
                 "file.\n\nReturns:\n    The loaded prefab.\n\nNote:\n    A prefab must not reference itself, "
                 "directly or indirectly.")
                 .c_str());
  prefab.def("save_to_json_file", pyb::EngineFunction<&SaveToJsonFile>(), py::arg("prefab"), py::arg("path"),
             Doc("Serialize a :class:`~ranvilor.physics.prefab.ScenePrefab` to a JSON file.\n\nArgs:\n    prefab "
                 "(ScenePrefab): The prefab.\n    path (str): Path of the file. Automatically creates the output "
                 "directory path, as needed.\n\nNote:\n    Does NOT serialize nested prefabs. Only the top-level "
                 "prefab data is\n    written.")
                 .c_str());
  prefab.def("save_to_json_string", pyb::EngineFunction<&SaveToJsonString>(), py::arg("prefab"),
             Doc("Serialize a :class:`~ranvilor.physics.prefab.ScenePrefab` to a JSON string.\n\nArgs:\n    prefab "
                 "(ScenePrefab): The prefab.\n\nReturns:\n    The JSON text.\n\nNote:\n    Does NOT serialize nested "
                 "prefabs. Only the top-level prefab data is\n    written.")
                 .c_str());
  // Shared by the four add_to_scene overloads, since each carries its own docstring. It is a
  // std::string so that a literal can be joined to it with +, which two plain literals would not
  // allow.
  const std::string addDoc =
      "\n\nNote:\n    Actor names follow the hierarchy path of each actor; a non-empty\n    "
      ":attr:`~ranvilor.physics.prefab.PrefabParams.name` is its first token.\n\nNote:\n    The call is "
      "all-or-nothing: when it raises, the scene is left as it was.";
  // AddToScene is overloaded, and a template argument needs one definite function, so the cast to
  // a pointer type selects it. The trailing Error parameter of that type does not appear among the
  // Python arguments. Two of the overloads take three arguments and are told apart by type:
  // (prefab, scene, params) lands here, while (prefab_path, root_path, scene) goes to the PathOnly
  // form.
  prefab.def("add_to_scene", pyb::EngineFunction<static_cast<RecordWithParams>(&AddToScene)>(), py::arg("prefab"),
             py::arg("scene"), py::arg("params"),
             Doc(("Instantiate a :class:`~ranvilor.physics.prefab.ScenePrefab` and add it to a\n"
                  ":class:`~ranvilor.physics.Scene`.\n\nArgs:\n    prefab (ScenePrefab): The prefab. The prefab must "
                  "be fully loaded (nested prefabs and shapes) before calling\n    this function.\n    scene (Scene): "
                  "The scene.\n    params (PrefabParams): Placement and naming of the instance; its scale must be 1."
                  "\n\nReturns:\n    The created actors and constraints." +
                  addDoc)
                     .c_str())
                 .c_str());
  prefab.def("add_to_scene", pyb::EngineFunction<static_cast<RecordOnly>(&AddToScene)>(), py::arg("prefab"),
             py::arg("scene"),
             Doc(("Overload of :func:`~ranvilor.physics.prefab.add_to_scene` that instantiates a\n"
                  ":class:`~ranvilor.physics.prefab.ScenePrefab` using default\n"
                  ":class:`~ranvilor.physics.prefab.PrefabParams`." +
                  addDoc)
                     .c_str())
                 .c_str());
  prefab.def("add_to_scene", pyb::EngineFunction<static_cast<PathWithParams>(&AddToScene)>(), py::arg("prefab_path"),
             py::arg("root_path"), py::arg("scene"), py::arg("params"),
             Doc(("Load a scene prefab from a file and create an instance of it in the\n"
                  ":class:`~ranvilor.physics.Scene`.\n\nArgs:\n    prefab_path (str): Path of the prefab file.\n    "
                  "root_path (str): Root directory for resolving relative paths.\n    scene (Scene): The scene.\n    "
                  "params (PrefabParams): Placement, scale and naming of the instance.\n\nReturns:\n    The created "
                  "actors and constraints.\n\nNote:\n    Shapes are loaded at the instance's scale and released "
                  "afterwards. A prefab\n    added several times is better loaded once with "
                  ":func:`~ranvilor.physics.prefab.load_from_file`." +
                  addDoc + kLoadBoundsDoc)
                     .c_str())
                 .c_str());
  prefab.def("add_to_scene", pyb::EngineFunction<static_cast<PathOnly>(&AddToScene)>(), py::arg("prefab_path"),
             py::arg("root_path"), py::arg("scene"),
             Doc(("Overload of :func:`~ranvilor.physics.prefab.add_to_scene` that loads a prefab\nfrom a file and "
                  "instantiates it using default\n:class:`~ranvilor.physics.prefab.PrefabParams`." +
                  addDoc + kLoadBoundsDoc)
                     .c_str())
                 .c_str());
  // Bound directly, without the engine wrapper, and given a plain literal in place of Doc, so its
  // docstring has no Raises section.
  prefab.def("get_prefab_full_path", &GetPrefabFullPath, py::arg("input_path"), py::arg("root_for_relative_path"),
             py::arg("prefab_file_path"),
             "Resolve a path referenced inside a prefab to a full path.\n\nArgs:\n    input_path (str): The path as "
             "stored in the prefab.\n    root_for_relative_path (str): Root directory for relative paths that do not "
             "begin\n        with \"./\".\n    prefab_file_path (str): The prefab file that holds the path.\n\n"
             "Returns:\n    The resolved path.\n\nNote:\n    Absolute paths are returned unchanged. A path that begins "
             "with \"./\" is\n    relative to the folder of ``prefab_file_path``; any other relative path is\n    "
             "relative to ``root_for_relative_path``.");
  // First step of loading in stages: this function, then load_nested_prefabs, then load_shapes.
  // The order matters because load_shapes reaches into nested prefabs only when they are already
  // loaded.
  prefab.def("shallow_load_from_file", pyb::EngineFunction<&ShallowLoadFromFile>(), py::arg("path"),
             Doc("Deserialize a single :class:`~ranvilor.physics.prefab.ScenePrefab` from a file,\nwithout loading "
                 "any nested files.\n\nArgs:\n    path (str): Path of the prefab file.\n\nReturns:\n    The prefab.")
                 .c_str());
  prefab.def("shallow_load_from_json_string", pyb::EngineFunction<&ShallowLoadFromJsonString>(), py::arg("json"),
             Doc("Deserialize a single :class:`~ranvilor.physics.prefab.ScenePrefab` from a JSON\nstring, without "
                 "loading any nested files.\n\nArgs:\n    json (str): The prefab as JSON text.\n\nReturns:\n    The "
                 "prefab.")
                 .c_str());
  prefab.def("load_nested_prefabs", pyb::EngineFunction<&LoadNestedPrefabs>(), py::arg("prefab"),
             py::arg("root_path"),
             Doc("Load nested prefab files recursively.\n\nArgs:\n    prefab (ScenePrefab): The prefab, changed in "
                 "place.\n    root_path (str): Root directory for resolving relative paths.\n\nNote:\n    If called a "
                 "second time, the nested prefabs will be reloaded.\n\nNote:\n    A prefab must not reference "
                 "itself, directly or indirectly.")
                 .c_str());
  // Uses the context wrapper, unlike load_nested_prefabs. It comes after that function when
  // loading in stages; run the other way round, the shapes of the nested prefabs would still be
  // absent.
  prefab.def("load_shapes", pyb::WithContext<&LoadShapes>(), py::arg("prefab"),
             py::arg("root_path"),
             Doc("Load shape files referenced by ``prefab`` and its loaded nested prefabs.\n\nArgs:\n    prefab "
                 "(ScenePrefab): The prefab, changed in place.\n    root_path (str): Root directory for resolving "
                 "relative paths.\n\nNote:\n    Shapes are loaded from nested prefabs only if those prefabs are "
                 "already\n    loaded.\n\nNote:\n    Calling this function again reloads previously loaded shapes to "
                 "reflect\n    changes to shape file paths or transforms.")
                 .c_str());
  // Brings a prefab from any stage of loading to the state that the add_to_scene overloads taking
  // a ScenePrefab require.
  prefab.def("ensure_fully_loaded", pyb::WithContext<&EnsureFullyLoaded>(),
             py::arg("prefab"), py::arg("root_path"),
             Doc("Ensure that all nested prefabs and shape files are loaded, skipping any that are\nalready loaded."
                 "\n\nArgs:\n    prefab (ScenePrefab): The prefab, changed in place.\n    root_path (str): Root "
                 "directory for resolving relative paths.\n\nNote:\n    A prefab must not reference itself, directly "
                 "or indirectly.")
                 .c_str());
  // Shared by the two functions that export a whole scene. export_actor has its own text, so a
  // change here does not reach it.
  const std::string exportNotes =
      "\n\nNote:\n    The folder is \"<outputDir>/<exportName>\" with the prefab file\n    "
      "\"<exportName>.kelvo_scene\" and generated mesh files under \"generated_assets\".\n    Rigid, soft, "
      "articulated and soft-skinned actors with mesh shapes are\n    exported with their constraints and pose "
      "controllers; implicit (non-mesh)\n    shapes are not. Constraints and pose controllers keep their present "
      "gains,\n    and constraints the present targets their records hold. Articulated\n    actors keep their "
      "creation pose and joint velocities; soft actors their\n    rest shape. Exported actor names are made unique "
      "(\"box\", \"box1\").\n    Settings that explicitly enable contact are not recorded. An existing\n    "
      "folder keeps its files when the export fails.";
  prefab.def("export_scene", pyb::EngineFunction<&ExportScene>(), py::arg("scene"), py::arg("export_name"),
             py::arg("output_dir"),
             Doc(("Export a :class:`~ranvilor.physics.Scene` to a folder containing a prefab file\nand all "
                  "generated mesh files.\n\nArgs:\n    scene (Scene): The scene.\n    export_name (str): Name of the "
                  "export folder and of its prefab file.\n    output_dir (str): Folder in which the export folder is "
                  "created." +
                  exportNotes)
                     .c_str())
                 .c_str());
  // Bound without EngineFunction because ExportExcluding applies that wrapper itself, after it has
  // turned the Python argument into a span. Engine errors are still raised, so the docstring keeps
  // its Raises section.
  prefab.def("export_scene_excluding", &ExportExcluding, py::arg("scene"),
             py::arg("export_name"), py::arg("output_dir"), py::arg("exclude_actors"),
             Doc(("Export a :class:`~ranvilor.physics.Scene` to a folder containing a prefab file\nand all "
                  "generated mesh files, omitting a caller-provided set of actors.\n\nArgs:\n    scene (Scene): The "
                  "scene.\n    export_name (str): Name of the export folder and of its prefab file.\n    output_dir "
                  "(str): Folder in which the export folder is created.\n    exclude_actors (ArrayLikeActorHandle): "
                  "Actors to leave out.\n        Excluding an articulated actor also excludes all of its nested\n        "
                  "link actors. Excluding a soft-skinned actor also excludes all of its\n        nested link and "
                  "soft sub-actors. Any contact filter entries that\n        reference excluded actors are "
                  "dropped." +
                  exportNotes)
                     .c_str())
                 .c_str());
  prefab.def("export_actor", pyb::EngineFunction<&ExportActor>(), py::arg("actor"), py::arg("export_name"),
             py::arg("output_dir"),
             Doc("Export a single actor to a prefab file under\n``outputDir/exportName/<exportName>.kelvo_scene``."
                 "\n\nArgs:\n    actor (Actor): The actor (a rigid, soft or top-level articulated actor;\n"
                 "        soft-skinned actors are not supported). Must not be None.\n    export_name "
                 "(str): Name of the export folder, of its prefab file and of the\n        exported actor.\n    "
                 "output_dir (str): Folder in which the export folder is created.")
                 .c_str());
}

}  // namespace kelvo
