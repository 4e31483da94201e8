// The class DebugDraw and the debug-draw records DebugDrawSpheres, DebugDrawLineVertices and
// DebugDrawData: view records (spans into memory owned elsewhere) bound by the record kernel.
#include "bindings/registration.h"
#include "kelvo/debug_draw.h"
#include "record_binder.h"

// This table is what the record binder reads for the sphere record. The specialization has to
// appear before the first use that would instantiate RecordTable for this type, which is why the
// tables stand above the declare and define functions.
template <>
struct SReflect::RecordTable<kelvo::DebugDrawSpheres> {
  using T = kelvo::DebugDrawSpheres;
  static constexpr const char* name = "kelvo::DebugDrawSpheres";
  static constexpr const char* doc = "Sphere primitives for debug visualization.";
  // Each entry pairs a member pointer with its C++ name, its Python name and its help text.
  // Renaming a member breaks the build at the pointer, but the two strings are not checked and
  // have to be kept in step by hand.
  static constexpr auto fields =
      SReflect::Fields(SReflect::Field(&T::positions, "positions", "positions", "Sphere center positions [m] in world frame."),
                       SReflect::Field(&T::radii, "radii", "radii", "Sphere radii [m]."),
                       SReflect::Field(&T::colors, "colors", "colors", "Sphere colors."));
};

// Segments share no vertices in this layout. Six positions make three segments, (0, 1), (2, 3) and
// (4, 5), and a connected path through three points needs four entries because the middle point is
// stored twice.
template <>
struct SReflect::RecordTable<kelvo::DebugDrawLineVertices> {
  using T = kelvo::DebugDrawLineVertices;
  static constexpr const char* name = "kelvo::DebugDrawLineVertices";
  static constexpr const char* doc =
      "Line primitives for debug visualization.\n\nVertices are stored as a line list: every two consecutive "
      "vertices form one line\nsegment (positions[0]\u2013positions[1] is the first segment,\n"
      "positions[2]\u2013positions[3] is the second, and so on). The total number of line\nsegments is half the "
      "size of :attr:`positions`.";
  // Colors belong to vertices, not to segments, so the two ends of a line can have different
  // colors.
  static constexpr auto fields = SReflect::Fields(
      SReflect::Field(&T::positions, "positions", "positions", "Line vertex positions [m] in world frame."),
      SReflect::Field(&T::colors, "colors", "colors", "Line vertex colors."));
};

// Holds the two primitive records as nested members. Their spans are the ones GatherData copies
// one by one below, so a new span field in either record also needs a copy step there.
template <>
struct SReflect::RecordTable<kelvo::DebugDrawData> {
  using T = kelvo::DebugDrawData;
  static constexpr const char* name = "kelvo::DebugDrawData";
  static constexpr const char* doc =
      "Collection of debug draw primitives.\n\nContains all geometric primitives to be rendered by the client's "
      "rendering\nsystem. Data is valid until the next call to\n:meth:`~ranvilor.physics.DebugDraw.gather_data` "
      "or\n:class:`~ranvilor.physics.Scene` modification.";
  // Here the C++ and Python names differ: the member lineVertices appears in Python as
  // line_vertices.
  static constexpr auto fields =
      SReflect::Fields(SReflect::Field(&T::lineVertices, "lineVertices", "line_vertices", "Line primitives."),
                       SReflect::Field(&T::spheres, "spheres", "spheres", "Sphere primitives."));
};

namespace kelvo {

namespace {

using pyb::kEquality;

constexpr const char* kDebugDrawDoc =
    "Manages debug visualization features for a scene.\n\nFeatures visualize aspects of the simulation, such as "
    "contact points, normals,\nvelocities or AABBs, and are enabled or disabled one by one. The client "
    "application\nrenders the generated primitives with its own graphics API.\n\nNote:\n    Access this object on "
    "the same thread as its :class:`~ranvilor.physics.Scene`.\n    Debug draw is disabled by default.\n    A client "
    "that consumes the data on another thread must deep-copy it into its\n    own buffers before the scene's thread "
    "calls :meth:`gather_data` again or\n    modifies the scene.\n    Generating and gathering the geometry costs "
    "significant time.\n\nWarning:\n    This documentation references the following C++ API, which is not "
    "available\n    in Python: ``kelvo::Span``.\n\nSee Also:\n    :meth:`~ranvilor.physics.Scene.get_debug_draw`, "
    ":class:`~ranvilor.physics.DebugDrawData`";

// The gathered span's elements copied into storage that `owner` (the gathered record) keeps.
template <typename E>
void KeepCopy(py::handle owner, PySpan<const E>& field, const PySpan<const E>& gathered) {
  // The field is cleared first, so it stays a valid empty span if the function returns early or a
  // later step throws.
  field = PySpan<const E>();
  // Nothing is allocated for an empty span; the field simply keeps its default value.
  if (gathered.size == 0) return;
  auto* copy = new DynamicArray<E>();
  // The capsule takes ownership before any element is copied, so the array is freed if Assign
  // throws. A capsule stores just a void pointer, so the deleter casts back to the exact array
  // type to run the right destructor.
  py::capsule keeper(copy, [](void* p) { delete static_cast<DynamicArray<E>*>(p); });
  copy->Assign(gathered.begin(), gathered.end());
  // The span is taken after Assign because filling the array may move its storage. The array must
  // not be resized from here on, or the span would point at released memory.
  field = PySpan<const E>(copy->data(), copy->size());
  // Ties the capsule's lifetime to the gathered record. Without this the capsule would be
  // destroyed when the function returns, and the field would be left pointing at freed memory.
  pyb::KeepWithOwner(owner, keeper);
}

// Gives Python a result that does not depend on the memory behind the native spans. The native
// result is a set of views, so each span is copied into an array kept alive by the returned
// object.
py::object GatherData(DebugDraw& draw) {
  const DebugDrawData gathered = draw.GatherData();
  // The Python object is created from an empty record before any copying, because KeepCopy needs
  // an owner to attach each array to. The move policy places the record in a new instance owned by
  // Python.
  py::object result = py::cast(DebugDrawData{}, py::return_value_policy::move);
  // This must be a reference to the record inside the Python object. With a by-value copy the
  // spans would be written to a local that is thrown away, and Python would receive an empty
  // result.
  auto& data = py::cast<DebugDrawData&>(result);
  // One call for each of the five spans. When nothing was gathered all five return early and the
  // result stays the empty record made above. A span without a call here would reach Python empty,
  // with no error.
  KeepCopy(result, data.lineVertices.positions, gathered.lineVertices.positions);
  KeepCopy(result, data.lineVertices.colors, gathered.lineVertices.colors);
  KeepCopy(result, data.spheres.positions, gathered.spheres.positions);
  KeepCopy(result, data.spheres.radii, gathered.spheres.radii);
  KeepCopy(result, data.spheres.colors, gathered.spheres.colors);
  return result;
}

}  // namespace

// Creates the classes and stores their handles, so that signatures defined later can name them.
// DefineDebugDrawTypes relies on this having run with the same registry.
void DeclareDebugDrawTypes(py::module_& m, ClassHandleRegistry& registry) {
  pyb::DeclareRecord<DebugDrawSpheres>(m, registry);
  pyb::DeclareRecord<DebugDrawLineVertices>(m, registry);
  pyb::DeclareRecord<DebugDrawData>(m, registry);
  // The nodelete holder means that destroying the Python wrapper never deletes the DebugDraw,
  // whose lifetime is managed on the C++ side. No constructor is bound, so Python obtains the
  // object from a scene instead of creating one.
  py::class_<DebugDraw, std::unique_ptr<DebugDraw, py::nodelete>> cls(m, "DebugDraw", kDebugDrawDoc);
  AddClassHandle<DebugDraw>(registry, cls);
}

void DefineDebugDrawTypes(py::module_& m, ClassHandleRegistry& registry) {
  pyb::DefineRecord<DebugDrawSpheres>(registry, kEquality);
  pyb::DefineRecord<DebugDrawLineVertices>(registry, kEquality);
  pyb::DefineRecord<DebugDrawData>(registry, kEquality);

  // The holder type has to be repeated. Leaving it out would name py::class_ with its default
  // holder, which is a different C++ type from the one declared above.
  auto cls = GetClass<DebugDraw, std::unique_ptr<DebugDraw, py::nodelete>>(registry);
  cls.def("is_enabled", &DebugDraw::IsEnabled,
          "Check if debug drawing is enabled for the scene.\n\nReturns:\n    True if enabled. When disabled, "
          ":meth:`gather_data` returns empty data\n    regardless of feature settings.\n\nSee Also:\n    "
          ":meth:`enable`");
  cls.def("enable", &DebugDraw::Enable,
          "Enable or disable debug drawing for the entire scene.\n\nThis is a master switch that overrides all "
          "individual feature settings.\n\nArgs:\n    enable (bool): True to enable, False to disable.\n\nSee "
          "Also:\n    :meth:`is_enabled`",
          py::arg("enable"));
  // The count bounds the index taken by the feature methods below. With 5 features, the valid
  // indices are 0 to 4.
  cls.def("get_num_features", &DebugDraw::GetNumFeatures,
          "Get the number of debug draw features available.\n\nReturns:\n    The number of features that can be "
          "individually enabled or disabled.\n\nSee Also:\n    :meth:`find_feature`");
  // The result can be passed on to enable_feature or is_feature_enabled, but an unknown name gives
  // -1, which is outside their documented range. Callers should test for it first.
  cls.def("find_feature", &DebugDraw::FindFeature,
          "Find a feature by name.\n\nArgs:\n    name (str): Feature name (case sensitive).\n\nReturns:\n    The "
          "feature index, or -1 if not found.\n\nSee Also:\n    :meth:`get_feature_name`",
          py::arg("name"));
  cls.def("get_feature_name", &DebugDraw::GetFeatureName,
          "Get the name of a feature by index.\n\nArgs:\n    index (int): Feature index in the range [0, "
          ":meth:`get_num_features`).\n\nReturns:\n    The feature name.\n\nSee Also:\n    :meth:`find_feature`",
          py::arg("index"));
  cls.def("get_feature_description", &DebugDraw::GetFeatureDescription,
          "Get the description of a feature by index.\n\nArgs:\n    index (int): Feature index in the range [0, "
          ":meth:`get_num_features`).\n\nReturns:\n    A human-readable description of the feature.\n\nSee Also:\n "
          "   :meth:`get_feature_name`",
          py::arg("index"));
  cls.def("is_feature_enabled", &DebugDraw::IsFeatureEnabled,
          "Check if a feature is currently enabled.\n\nArgs:\n    index (int): Feature index in the range [0, "
          ":meth:`get_num_features`).\n\nReturns:\n    True if the feature is enabled.\n\nSee Also:\n    "
          ":meth:`enable_feature`",
          py::arg("index"));
  // Two switches decide the outcome: enabling feature 2 while the master switch is off stores the
  // setting, but gather_data stays empty until enable(True) is called.
  cls.def("enable_feature", &DebugDraw::EnableFeature,
          "Enable or disable a specific feature.\n\nWhile the master switch is off no data is generated, but "
          "per-feature settings\nare remembered and take effect when it is switched on.\n\nArgs:\n    index (int): "
          "Feature index in the range [0, :meth:`get_num_features`).\n    enable (bool): True to enable, False to "
          "disable.\n\nSee Also:\n    :meth:`is_feature_enabled`",
          py::arg("index"), py::arg("enable"));
  // Binds the copying function above and not the member DebugDraw::GatherData. Binding the member
  // directly would hand Python spans that a later gather or a change to the scene can invalidate.
  cls.def("gather_data", &GatherData,
          "Generate debug draw primitives for all currently enabled features.\n\nReturns:\n    A "
          ":class:`~ranvilor.physics.DebugDrawData`; empty while :meth:`is_enabled` is\n    false. The returned "
          "object keeps its own copy of the primitives, so it stays\n    readable after the next call or a change of "
          "the scene.\n\nSee Also:\n    :meth:`enable`, :meth:`enable_feature`");
  // A lambda is needed because EnableActor reports failure through an Error out parameter. It
  // hides that parameter from the Python signature and raises an exception instead.
  cls.def(
      "enable_actor",
      [](DebugDraw& self, ActorHandle actor, bool enable) {
        Error error;
        self.EnableActor(actor, enable, error);
        ThrowIfError(error);
      },
      "Enable or disable debug drawing for a specific actor.\n\nDrawing is enabled by default for all actors, "
      "including nested actors (child\nactors of articulated, soft-skinned and blended actors). No data is generated "
      "for\nany actor while the master switch is off.\n\nArgs:\n    actor (ActorHandle): The actor.\n    enable "
      "(bool): True to enable, False to disable.\n\nRaises:\n    Error: If an error occurs.\n\nSee Also:\n    "
      ":meth:`enable`",
      py::arg("actor"), py::arg("enable"));
}

}  // namespace kelvo
