// Handle classes: Handle, SceneHandle, ActorHandle, ShapeHandle, CallbackHandle, ConstraintHandle, StateHandle, QueryHandle.
#include "bindings/registration.h"
#include "kelvo/handles.h"

namespace kelvo {

namespace {

// T is used only as a tag: no member has that type, but a row's type tells the generic lambdas
// below which C++ handle class to bind.
template <typename T>
struct HandleClass {
  const char* name;
  const char* doc;
};

constexpr const char* kShapeHandleDoc =
    "Handle to a shape (mesh, sphere, plane, etc.) within a Kelvo context.\n\nThe shape remains in memory while "
    "referenced by any handle, actor, or file cache\nentry. A ShapeHandle is reference-counted and releases its "
    "reference automatically\nwhen destroyed; callers of the engine's interface without reference counting must\n"
    "call :func:`~ranvilor.physics.release_shape` when done with the handle.\n\nSee Also:\n    "
    ":func:`~ranvilor.physics.release_shape`";

// The rows need a tuple because each one has its own type, HandleClass<T>. Both DeclareHandleTypes
// and DefineHandleTypes walk this list, so a row added here is declared and then given its members
// without other changes in this table's users.
const std::tuple kTypedHandles = {
    HandleClass<SceneHandle>{"SceneHandle",
                             "Unique identifier for a :class:`~ranvilor.physics.Scene` within a Kelvo context."},
    HandleClass<ActorHandle>{
        "ActorHandle",
        "Unique identifier for an :class:`~ranvilor.physics.Actor` within a\n:class:`~ranvilor.physics.Scene`.\n\n"
        "Note:\n    An ActorHandle can only be used with the Scene that created it.\n\nNote:\n    Creating and "
        "destroying many actors in the same scene may eventually cause\n    an ActorHandle value of a previously "
        "destroyed actor to be re-used."},
    HandleClass<ShapeHandle>{"ShapeHandle", kShapeHandleDoc},
    HandleClass<CallbackHandle>{"CallbackHandle",
                                "Unique identifier for a callback registration within a\n"
                                ":class:`~ranvilor.physics.Scene`.\n\nNote:\n    A CallbackHandle can only be used "
                                "with the Scene that created it."},
    HandleClass<ConstraintHandle>{
        "ConstraintHandle",
        "Unique identifier for a :class:`~ranvilor.physics.Constraint` within a\n:class:`~ranvilor.physics.Scene`."
        "\n\nNote:\n    A ConstraintHandle can only be used with the Scene that created it.\n\nNote:\n    Creating "
        "and destroying many constraints in the same scene may eventually\n    cause a ConstraintHandle value of a "
        "previously destroyed constraint to be\n    re-used."},
    HandleClass<StateHandle>{
        "StateHandle",
        "Unique identifier for a captured simulation state within a\n:class:`~ranvilor.physics.Scene`.\n\nNote:\n "
        "   A StateHandle can only be used with the Scene that created it.\n\nSee Also:\n    "
        ":meth:`~ranvilor.physics.Scene.capture_state`, :meth:`~ranvilor.physics.Scene.restore_state`,\n    "
        ":meth:`~ranvilor.physics.Scene.release_state`"},
    HandleClass<QueryHandle>{
        "QueryHandle",
        "Unique identifier for a query within a :class:`~ranvilor.physics.Scene`.\n\nNote:\n    A QueryHandle can "
        "only be used with the Scene that created it.\n\nSee Also:\n    "
        ":meth:`~ranvilor.physics.Actor.register_query`, :meth:`~ranvilor.physics.Actor.cancel_query`,\n    "
        ":meth:`~ranvilor.physics.Constraint.register_query`, :meth:`~ranvilor.physics.Constraint.cancel_query`"},
};

// A handle of type T with `value`; a ShapeHandle made here holds no shape reference.
template <typename T>
T MakeHandle(uint64_t value) {
  T handle;
  handle.value = value;
  return handle;
}

// Members every class has itself: the keyword and default constructors and the copies.
template <typename T, typename Class>
void DefineOwnMembers(Class& cls) {
  // The value can be given only by keyword, as in ActorHandle(value=5). Taking a py::object lets
  // the overload match whatever was passed, and the conversion to uint64_t is left to CastOrThrow
  // in the body.
  cls.def(py::init([](const py::object& value) { return MakeHandle<T>(CastOrThrow<uint64_t>(value)); }),
          py::kw_only(), py::arg("value") = 0);
  cls.def(py::init([]() { return MakeHandle<T>(0); }));
}

// Each class needs its own copies: an inherited version would be the one bound for Handle and
// would return a plain Handle instead of a T. The memo dict of __deepcopy__ is ignored, and both
// forms go through T's copy constructor.
template <typename T, typename Class>
void DefineCopies(Class& cls) {
  cls.def("__copy__", [](const T& self) { return T(self); });
  cls.def("__deepcopy__", [](const T& self, const py::dict&) { return T(self); });
}

}  // namespace

// Creates the Python classes without members and stores them in the registry, from which
// DefineHandleTypes fetches them, so this must run first. Handle comes before the rows because
// pybind11 needs a base class registered before a class derived from it.
void DeclareHandleTypes(py::module_& m, ClassHandleRegistry& registry) {
  py::class_<Handle> base(m, "Handle", "Generic 64-bit handle providing base functionality for strongly-typed handles.");
  AddClassHandle<Handle>(registry, base);
  std::apply(
      [&](const auto&... row) {
        auto declare = [&]<typename T>(const HandleClass<T>& r) {
          // Naming Handle as the base makes comparison, hashing, value, is_valid and get_hash
          // available on the typed classes by inheritance.
          py::class_<T, Handle> cls(m, r.name, r.doc);
          AddClassHandle<T>(registry, cls);
        };
        (declare(row), ...);
      },
      kTypedHandles);
}

void DefineHandleTypes(py::module_& m, ClassHandleRegistry& registry) {
  auto base = GetClass<Handle>(registry);
  DefineOwnMembers<Handle>(base);
  // With is_operator, an operand that is not a Handle yields NotImplemented instead of a TypeError
  // from the binding, so Python can apply its own fallback. Operands of two different typed
  // classes are accepted and compared as plain Handles.
  base.def("__eq__", [](const Handle& a, const Handle& b) { return a == b; }, py::is_operator());
  base.def("__ne__", [](const Handle& a, const Handle& b) { return a != b; }, py::is_operator());
  base.def("__lt__", [](const Handle& a, const Handle& b) { return a < b; }, py::is_operator());
  // pybind11 sets __hash__ to None when __eq__ is defined on a class without a hash, so this
  // definition is what keeps handles usable as dict keys. The cast keeps the bits and changes the
  // sign: a hash of 2^64 - 1 becomes -1. Since value can be written, a handle should not be
  // changed while it is a key.
  base.def("__hash__", [](const Handle& self) { return static_cast<int64_t>(self.GetHash()); });
  DefineCopies<Handle>(base);
  base.def_property(
      "value", [](const Handle& self) { return self.value; }, [](Handle& self, uint64_t value) { self.value = value; },
      "Raw 64-bit identifier. Zero indicates an invalid handle.");
  // Only Handle takes a positional number, as in Handle(5). A typed class has its own
  // constructors, which hide this one.
  base.def(py::init([](uint64_t raw) { return MakeHandle<Handle>(raw); }),
           "Construct a handle from its raw 64-bit identifier.\n\nArgs:\n    raw (ValueTypeLike): The raw handle "
           "identifier.",
           py::arg("raw"));
  base.def("is_valid", &Handle::IsValid,
           "Check whether the handle is valid (i.e., its value is non-zero).\n\nReturns:\n    True if the handle is "
           "valid, false otherwise.");
  base.def("get_hash", &Handle::GetHash,
           "Compute a hash of the handle for use in unordered containers.\n\nReturns:\n    The hash of the handle's "
           "raw identifier.");
  base.attr("ValueType") = py::module_::import("builtins").attr("int");
  base.attr("ValueTypeLike") = py::module_::import("builtins").attr("int");

  std::apply(
      [&](const auto&... row) {
        auto define = [&]<typename T>(const HandleClass<T>&) {
          auto cls = GetClass<T, Handle>(registry);
          DefineOwnMembers<T>(cls);
          DefineCopies<T>(cls);
        };
        (define(row), ...);
      },
      kTypedHandles);
  // This is a plain int, equal to the default of the value keyword, and not a Handle object.
  m.attr("INVALID_HANDLE") = py::int_(0);
}

}  // namespace kelvo
