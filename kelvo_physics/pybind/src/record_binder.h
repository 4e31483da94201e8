#pragma once
// The one mechanism by which a record or an enumeration becomes a Python class. Everything
// comes from the type's field table (SReflect::RecordTable<T>) or value table
// (SReflect::EnumTable<E>):
//
//   pass 1   DeclareRecord<T>(m, registry)      the class, its name and docstring, entered in _handles
//            BindEnum<E>(m)                     the enumeration with its values and their docstrings
//   pass 2   DefineRecord<T>(registry, opts)    keyword constructor (keyword-only, every field optional,
//                                               defaults converted once from T{}), default constructor,
//                                               __eq__/__ne__ (opts.equality), __copy__/__deepcopy__,
//                                               one property per field in table order with its docstring
//
// DefineRecord returns the class so that a record's own methods are added after its properties.
//
// Property kinds follow the field's C++ type:
//   int, double, bool            plain field; typed setter; getter returns a new value
//   enumeration, nested record,  getter returns a view of the field (keeps the record alive, pins the
//   TransformRT, Aabb, ...       field's memory); typed setter copies an instance in
//   Int3, Real2/3/6, Color,      getter returns a view of the field; setter takes any object that
//   Quaternion                   converts (sequences included) and copies it in
//   kelvo::DynamicString         getter returns a new str; setter takes str, bytes or bytearray
//   std::optional<U>             getter returns None or a view of the value; setter takes None or a U
//   kelvo::DynamicArray<E>       getter returns the container class over the field; setter takes any
//                                object the container class accepts and copies its elements in
// A value that does not convert in the keyword constructor or in an object-typed setter raises the
// project's conversion error; None for a field of a bound class type makes the call not match
// (pybind11's TypeError).

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kelvo_core/math/value_types.h"
#include "kelvo_core/reflect/reflect.h"
#include "kelvo_core/utils/allocator.h"
#include "kelvo_core/utils/dynamic_array.h"
#include "pybind_helpers.h"
#include "view_pins.h"

namespace kelvo::pyb {

// A reference to a field that the getter hands to Python as a view of the field.
template <typename M>
struct FieldRef {
  M* field;
};
// A reference to an optional field: None when empty, else a view of the contained value.
template <typename U>
struct OptionalFieldRef {
  std::optional<U>* field;
};

}  // namespace kelvo::pyb

namespace pybind11::detail {

template <typename M>
struct type_caster<kelvo::pyb::FieldRef<M>> {
  static constexpr auto name = make_caster<M>::name;

  // The view of the field: the object that already stands for it, or a new reference-holding
  // object that keeps `parent` (the record) alive and pins the field's bytes.
  static handle cast(const kelvo::pyb::FieldRef<M>& ref, return_value_policy, handle parent) {
    if (handle existing = find_registered_python_instance(ref.field, get_type_info(typeid(M)))) return existing;
    object view = reinterpret_steal<object>(make_caster<M>::cast(ref.field, return_value_policy::reference, parent));
    if (view && parent) kelvo::pyb::AttachPin(view, parent, ref.field, sizeof(M));
    return view.release();
  }
};

template <typename U>
struct type_caster<kelvo::pyb::OptionalFieldRef<U>> {
  static constexpr auto name = const_name("Optional[") + make_caster<U>::name + const_name("]");

  static handle cast(const kelvo::pyb::OptionalFieldRef<U>& ref, return_value_policy policy, handle parent) {
    if (!ref.field->has_value()) return none().release();
    return make_caster<kelvo::pyb::FieldRef<U>>::cast(kelvo::pyb::FieldRef<U>{&**ref.field}, policy, parent);
  }
};

}  // namespace pybind11::detail

namespace kelvo::pyb {

// ---- Field kinds ------------------------------------------------------------------------------

template <typename M>
struct IsOptional : std::false_type {};
template <typename U>
struct IsOptional<std::optional<U>> : std::true_type {};

template <typename M>
struct IsDynamicArray : std::false_type {};
template <typename E>
struct IsDynamicArray<DynamicArray<E>> : std::true_type {};

template <typename M>
struct IsConvertedValue : std::false_type {};  // fixed-size values whose setter takes any object
template <typename E, size_t N>
struct IsConvertedValue<NdArray<E, N>> : std::true_type {};
template <>
struct IsConvertedValue<Quaternion> : std::true_type {};

template <typename M>
constexpr bool kIsPlainValue = std::is_arithmetic_v<M>;
template <typename M>
constexpr bool kIsString = std::is_same_v<M, DynamicString>;

// ---- Conversions --------------------------------------------------------------------------------

// A field's value as a new, independent Python object (keyword-constructor defaults).
template <typename M>
py::object ToPythonCopy(const M& value) {
  if constexpr (IsOptional<M>::value) {
    return value ? ToPythonCopy(*value) : py::none();
  } else if constexpr (kIsString<M>) {
    return py::str(value.data(), value.size());
  } else {
    return py::cast(value, py::return_value_policy::copy);
  }
}

// Converts one keyword-constructor argument or object-typed setter value to the field's type.
template <typename M>
M FromPython(py::handle obj) {
  if constexpr (IsOptional<M>::value) {
    if (obj.is_none()) return M{};
    return M{FromPython<typename M::value_type>(obj)};
  } else {
    return CastOrThrow<M>(obj);  // None for a bound class throws reference_cast_error: the call does not match
  }
}

// Raises BufferError when replacing `field` would free memory that a live view points into: the
// storage of an array (elements, buffers and NumPy arrays pin it), the value of an engaged
// optional of an owning type, and the same inside nested records. Trivially copyable fields are
// replaced in place and need no check.
template <typename M>
void CheckReplaceable(const M& field) {
  if constexpr (std::is_trivially_copyable_v<M> || kIsString<M>) {
    return;
  } else if constexpr (IsDynamicArray<M>::value) {
    CheckNotPinned(field.data(), field.capacity() * sizeof(typename M::value_type), "Cannot replace the array");
    for (const auto& element : field) CheckReplaceable(element);
  } else if constexpr (IsOptional<M>::value) {
    if (field) {
      CheckNotPinned(&*field, sizeof(*field), "Cannot replace the optional value");
      CheckReplaceable(*field);
    }
  } else if constexpr (SReflect::HasRecordTable<M>) {
    std::apply([&](const auto&... entry) { (CheckReplaceable(field.*entry.member), ...); },
               SReflect::RecordTable<M>::fields);
  }
}

template <typename M>
void AssignField(M& field, M value) {
  CheckReplaceable(field);
  field = std::move(value);
}

// ---- Names --------------------------------------------------------------------------------------

// "kelvo::Name" -> "Name".
constexpr const char* PythonName(const char* fullName) {
  const char* name = fullName;
  for (const char* c = fullName; *c; ++c) {
    if (c[0] == ':' && c[1] == ':') name = c + 2;
  }
  return name;
}

template <typename T>
constexpr const char* RecordDoc() {
  if constexpr (requires { SReflect::RecordTable<T>::doc; }) return SReflect::RecordTable<T>::doc;
  return nullptr;
}

// ---- Records ------------------------------------------------------------------------------------

struct RecordOptions {
  bool equality = false;  // __eq__ / __ne__ over operator== (the class becomes unhashable)
};

// Pass 1: the class with its name and docstring, entered in the registry.
template <typename T>
py::class_<T> DeclareRecord(py::module_& m, ClassHandleRegistry& registry) {
  py::class_<T> cls(m, PythonName(SReflect::RecordTable<T>::name), RecordDoc<T>());
  AddClassHandle<T>(registry, cls);
  return cls;
}

template <typename T, size_t I>
constexpr const auto& FieldAt() {
  return std::get<I>(SReflect::RecordTable<T>::fields);
}

template <typename T, size_t I>
using FieldType = typename std::remove_cvref_t<decltype(FieldAt<T, I>())>::Member;

template <size_t>
using ObjectArg = py::object;

template <typename T, size_t... I>
void DefineKeywordConstructor(py::class_<T>& cls, std::index_sequence<I...>) {
  const T defaults{};
  cls.def(py::init([](ObjectArg<I>... args) {
            T record{};
            // Converted in field order; the first value that does not convert ends the call.
            ((record.*FieldAt<T, I>().member = FromPython<FieldType<T, I>>(args)), ...);
            return record;
          }),
          py::kw_only(), py::arg_v(FieldAt<T, I>().pyName, ToPythonCopy(defaults.*FieldAt<T, I>().member))...);
}

template <typename T, size_t I>
void DefineProperty(py::class_<T>& cls) {
  using M = FieldType<T, I>;
  constexpr const auto& entry = FieldAt<T, I>();
  if constexpr (kIsPlainValue<M> || kIsString<M>) {
    cls.def_property(
        entry.pyName, [](const T& self) { return self.*FieldAt<T, I>().member; },
        [](T& self, const M& value) { self.*FieldAt<T, I>().member = value; }, entry.doc);
  } else if constexpr (IsOptional<M>::value) {
    cls.def_property(
        entry.pyName, [](T& self) { return OptionalFieldRef<typename M::value_type>{&(self.*FieldAt<T, I>().member)}; },
        [](T& self, const py::object& value) { AssignField(self.*FieldAt<T, I>().member, FromPython<M>(value)); },
        entry.doc);
  } else if constexpr (IsConvertedValue<M>::value || IsDynamicArray<M>::value) {
    cls.def_property(
        entry.pyName, [](T& self) { return FieldRef<M>{&(self.*FieldAt<T, I>().member)}; },
        [](T& self, const py::object& value) { AssignField(self.*FieldAt<T, I>().member, FromPython<M>(value)); },
        entry.doc);
  } else {
    cls.def_property(
        entry.pyName, [](T& self) { return FieldRef<M>{&(self.*FieldAt<T, I>().member)}; },
        [](T& self, const M& value) { AssignField(self.*FieldAt<T, I>().member, M(value)); }, entry.doc);
  }
}

// Pass 2: constructors, equality, copies and properties, in this order.
template <typename T>
py::class_<T> DefineRecord(ClassHandleRegistry& registry, RecordOptions options = {}) {
  constexpr size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(SReflect::RecordTable<T>::fields)>>;
  using Indices = std::make_index_sequence<kFieldCount>;
  auto cls = GetClass<T>(registry);
  DefineKeywordConstructor(cls, Indices{});
  cls.def(py::init<>());
  if (options.equality) {
    cls.def("__eq__", [](const T& a, const T& b) { return a == b; }, py::is_operator());
    cls.def("__ne__", [](const T& a, const T& b) { return !(a == b); }, py::is_operator());
  }
  cls.def("__copy__", [](const T& self) { return T(self); });
  cls.def("__deepcopy__", [](const T& self, const py::dict&) { return T(self); });
  [&]<size_t... I>(std::index_sequence<I...>) { (DefineProperty<T, I>(cls), ...); }(Indices{});
  return cls;
}

// ---- Enumerations -------------------------------------------------------------------------------

// The enumeration with every value of its table, in table order, each with its docstring.
template <typename E>
void BindEnum(py::module_& m) {
  using Table = SReflect::EnumTable<E>;
  const char* doc = nullptr;
  if constexpr (requires { Table::doc; }) doc = Table::doc;
  py::enum_<E> cls(m, PythonName(Table::name), doc);
  std::apply([&](const auto&... entry) { (cls.value(entry.pyName, entry.value, entry.doc), ...); }, Table::values);
}

}  // namespace kelvo::pyb
