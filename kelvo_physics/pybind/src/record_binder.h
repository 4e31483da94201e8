#pragma once
// The one mechanism by which a record or an enumeration becomes a Python class. Everything
// comes from the type's field table (SReflect::RecordTable<T>) or value table
// (SReflect::EnumTable<E>):
//
//   pass 1   DeclareRecord<T>(m, registry)      the class, its name and docstring, entered in _handles
//            BindEnum<E>(m)                     the enumeration with its values and their docstrings
//   pass 2   DefineRecord<T>(registry, opts)    keyword constructor (keyword-only unless opts say
//                                               otherwise, every field optional, defaults converted
//                                               once from T{}), default constructor,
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
//   std::optional<U>             getter returns None, a new value (numbers) or a view of the value; setter
//                                takes None or a U (numbers and plain records: anything else does not
//                                match; fixed-size values and owning types: any object that converts)
//   kelvo::DynamicArray<E>       getter returns the container class over the field; setter takes any
//                                object the container class accepts and copies its elements in
//   kelvo::PySpan<const E>       (views) getter returns a new span object (SpanConstInt, ...) that
//                                keeps this record alive; setter takes what the span conversion takes
//   std::string_view             (views) getter returns a new str; setter takes str or bytes
//   pointer to an engine object  getter returns the object's Python object (or None); setter takes one or None
// A field whose table row has no Python name has neither property nor keyword argument.
//
// Records with non-owning fields (view records) refuse __copy__/__deepcopy__; every value stored in
// such a field keeps its keeper alive with the record's root owner (view_fields.h). A data record
// and its view (their tables name each other as View/Data) get the conversion constructors both
// ways: Data(src: View) copies, View(src: Data) views src, keeps it alive and pins what it views.
// A value that does not convert in the keyword constructor or in an object-typed setter raises the
// project's conversion error; None for a field of a bound class type makes the call not match
// (pybind11's TypeError).

#include <pybind11/pybind11.h>

#include <array>
#include <concepts>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "kelvo_core/math/value_types.h"
#include "kelvo_core/reflect/reflect.h"
#include "kelvo_core/utils/allocator.h"
#include "kelvo_core/utils/dynamic_array.h"
#include "pybind_helpers.h"
#include "kelvo_core/records/data_records.h"
#include "view_fields.h"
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
    if (view && parent) kelvo::pyb::AttachReference(view, parent, ref.field, sizeof(M));
    return view.release();
  }
};

template <typename U>
struct type_caster<kelvo::pyb::OptionalFieldRef<U>> {
  static constexpr auto name = const_name("Optional[") + make_caster<U>::name + const_name("]");

  static handle cast(const kelvo::pyb::OptionalFieldRef<U>& ref, return_value_policy policy, handle parent) {
    if (!ref.field->has_value()) return none().release();
    if constexpr (std::is_arithmetic_v<U> || std::is_same_v<U, kelvo::DynamicString>) {
      return make_caster<U>::cast(**ref.field, policy, parent);  // a new value
    }
    return make_caster<kelvo::pyb::FieldRef<U>>::cast(kelvo::pyb::FieldRef<U>{&**ref.field}, policy, parent);
  }
};

}  // namespace pybind11::detail

namespace kelvo::pyb {

// ---- Field kinds ------------------------------------------------------------------------------

template <typename M>
struct IsConvertedValue : std::false_type {};  // fixed-size values whose setter takes any object
template <typename E, size_t N>
struct IsConvertedValue<NdArray<E, N>> : std::true_type {};
template <>
struct IsConvertedValue<Quaternion> : std::true_type {};

template <typename M>
constexpr bool kIsPlainValue = std::is_arithmetic_v<M>;

// Optional numbers and optional plain records: their setter takes None or the value type itself.
template <typename M>
constexpr bool kIsTypedOptional = false;
template <typename U>
constexpr bool kIsTypedOptional<std::optional<U>> =
    kIsPlainValue<U> || (SReflect::HasRecordTable<U> && std::is_trivially_copyable_v<U> && !kHasNonOwning<U>);

// ---- Conversions --------------------------------------------------------------------------------

// A field's value as a new, independent Python object (keyword-constructor defaults).
template <typename M>
py::object ToPythonCopy(const M& value) {
  if constexpr (IsOptional<M>::value) {
    return value ? ToPythonCopy(*value) : py::none();
  } else if constexpr (kIsString<M> || kIsStringView<M>) {
    return py::str(value.data(), value.size());
  } else {
    return py::cast(value, py::return_value_policy::copy);
  }
}

// A keyword argument defaulting to a copy of `value`.
template <typename M>
py::arg_v DefaultedArgument(const char* name, const M& value) {
  py::object object = ToPythonCopy(value);
  const char* text = DefaultValueText(object);
  return py::arg_v(name, std::move(object), text);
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
  bool equality = false;     // __eq__ / __ne__ over operator== (the class becomes unhashable)
  bool keywordOnly = true;   // false: the constructor's arguments may also be given by position
};
inline constexpr RecordOptions kEquality{.equality = true};

// A record whose table names a Base derives from it natively and in Python: the base's class is the
// Python base class, the base's fields come first among the keywords, and the class defines
// properties for its own fields only (the inherited ones come with the base class).
template <typename T>
concept DerivedRecord = SReflect::detail::TableHasBase<SReflect::RecordTable<T>>;

template <typename T>
struct PythonClassOf {
  using type = py::class_<T>;
};
template <DerivedRecord T>
struct PythonClassOf<T> {
  using type = py::class_<T, typename SReflect::RecordTable<T>::Base>;
};
template <typename T>
using PythonClass = typename PythonClassOf<T>::type;

// Pass 1: the class with its name, docstring and Python base, entered in the registry.
template <typename T>
PythonClass<T> DeclareRecord(py::module_& m, ClassHandleRegistry& registry) {
  PythonClass<T> cls(m, PythonName(SReflect::RecordTable<T>::name), RecordDoc<T>());
  AddClassHandle<T>(registry, cls);
  return cls;
}

// Every record of a type list (any list template: RecordList<T...>, ...), in list order.
template <template <typename...> typename List, typename... T>
void DeclareRecords(py::module_& m, ClassHandleRegistry& registry, List<T...>) {
  (DeclareRecord<T>(m, registry), ...);
}

// Every field of T in keyword order: the base's fields (outermost base first), then T's own.
template <typename T>
constexpr auto AllFields() {
  if constexpr (DerivedRecord<T>) {
    return SReflect::Concat(AllFields<typename SReflect::RecordTable<T>::Base>(), SReflect::RecordTable<T>::fields);
  } else {
    return SReflect::RecordTable<T>::fields;
  }
}
template <typename T>
inline constexpr auto kAllFields = AllFields<T>();

template <typename T, size_t I>
constexpr const auto& FieldAt() {
  return SReflect::Get<I>(kAllFields<T>);
}

template <typename T, size_t I>
using FieldType = typename std::remove_cvref_t<decltype(FieldAt<T, I>())>::Member;

template <size_t>
using ObjectArg = py::object;

template <typename T>
constexpr size_t kFieldCount = kAllFields<T>.size;
// The number of inherited fields, which precede T's own in kAllFields<T>.
template <typename T>
constexpr size_t kBaseFieldCount = kFieldCount<T> - SReflect::RecordTable<T>::fields.size;

// The indices of the fields that Python sees (those with a Python name), in table order.
template <typename T>
constexpr auto PropertyIndexArray() {
  constexpr auto has = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<bool, sizeof...(I)>{(FieldAt<T, I>().pyName != nullptr)...};
  }(std::make_index_sequence<kFieldCount<T>>{});
  constexpr size_t n = [&] {
    size_t count = 0;
    for (bool b : has) count += b ? 1 : 0;
    return count;
  }();
  std::array<size_t, n> out{};
  size_t k = 0;
  for (size_t i = 0; i < has.size(); ++i) {
    if (has[i]) out[k++] = i;
  }
  return out;
}
template <typename T, size_t... J>
std::index_sequence<PropertyIndexArray<T>()[J]...> PropertyIndicesOf(std::index_sequence<J...>);
template <typename T>
using PropertyIndices = decltype(PropertyIndicesOf<T>(std::make_index_sequence<PropertyIndexArray<T>().size()>{}));

// Stores a converted value into a field of the record `self` stands for; the value's keeper is
// kept with the record's owner.
template <typename M>
void StoreField(py::handle self, M& field, Loaded<M> loaded) {
  CheckReplaceable(field);
  field = std::move(loaded.value);
  KeepWithOwner(self, loaded.keeper);
}

// A record assembled from one Python object per field with a Python name (in table order),
// converted in that order; the first value that does not convert ends the call. Each value's
// keeper lands in `keepers` (at least one slot per field).
template <typename T, size_t... I>
T LoadRecord(std::index_sequence<I...>, py::object* keepers, const ObjectArg<I>&... args) {
  T record{};
  size_t k = 0;
  (
      [&] {
        auto loaded = LoadNamedField<FieldType<T, I>>(args, "argument", FieldAt<T, I>().pyName);
        record.*FieldAt<T, I>().member = std::move(loaded.value);
        keepers[k++] = std::move(loaded.keeper);
      }(),
      ...);
  return record;
}

// The constructor taking T's fields as arguments, defaults converted once from T{}. `leading` goes before the
// fields' arguments (py::kw_only() for the keyword-only form). The arguments go to def() as a pack, never
// gathered in a std::tuple (whose constructors are costly to compile for a record's many arguments).
template <typename T, typename Class, size_t... I, typename... Leading>
void DefineKeywordConstructor(Class& cls, std::index_sequence<I...>, const Leading&... leading) {
  const T defaults{};
  cls.def(
      "__init__",
      [](py::detail::value_and_holder& vh, ObjectArg<I>... args) {
        py::object keepers[sizeof...(I) + 1];
        vh.value_ptr() = new T(LoadRecord<T>(std::index_sequence<I...>{}, keepers, args...));
        for (py::object& keeper : keepers) {
          KeepWithOwner(py::handle(reinterpret_cast<PyObject*>(vh.inst)), keeper);
        }
      },
      py::detail::is_new_style_constructor(), leading...,
      DefaultedArgument(FieldAt<T, I>().pyName, defaults.*FieldAt<T, I>().member)...);
}

// A module function that takes the fields of the owning record T as keyword-only arguments
// (defaults from T{}), assembles a temporary T with the keyword constructor's conversions and
// returns call(record).
template <typename T, typename F, size_t... I>
void DefineRecordKeywordFunction(py::module_& m, const char* name, F call, const char* doc,
                                 std::index_sequence<I...>) {
  static_assert(!kHasNonOwning<T>, "the temporary record must own its data");
  const T defaults{};
  m.def(
      name,
      [call](ObjectArg<I>... args) {
        py::object keepers[sizeof...(I) + 1];
        const T record = LoadRecord<T>(std::index_sequence<I...>{}, keepers, args...);
        return call(record);
      },
      doc, py::kw_only(), DefaultedArgument(FieldAt<T, I>().pyName, defaults.*FieldAt<T, I>().member)...);
}
template <typename T, typename F>
void DefineRecordKeywordFunction(py::module_& m, const char* name, F call, const char* doc) {
  DefineRecordKeywordFunction<T>(m, name, std::move(call), doc, PropertyIndices<T>{});
}

// The keyword form of a method that takes a record: every field of T (with a Python name) as a
// keyword-only argument typed object, defaulting to the field of T{} (converted once, here). A call
// converts the values in field order into a record that lives for the call (the first value that
// does not convert raises, as in the keyword constructor) and returns call(self, record).
template <typename T, typename Class, typename Call, typename... Extra>
void DefineKeywordForm(Class& cls, const char* name, Call call, const Extra&... extra) {
  using Self = typename Class::type;
  [&]<size_t... I>(std::index_sequence<I...>) {
    const T defaults{};
    cls.def(
        name,
        [call](Self& self, ObjectArg<I>... args) {
          T record{};
          py::object keepers[sizeof...(I) + 1];  // what non-owning fields point to, kept for the call
          size_t k = 0;
          (
              [&] {
                auto loaded = LoadNamedField<FieldType<T, I>>(args, "argument", FieldAt<T, I>().pyName);
                record.*FieldAt<T, I>().member = std::move(loaded.value);
                keepers[k++] = std::move(loaded.keeper);
              }(),
              ...);
          return call(self, static_cast<const T&>(record));
        },
        py::kw_only(), DefaultedArgument(FieldAt<T, I>().pyName, defaults.*FieldAt<T, I>().member)..., extra...);
  }(PropertyIndices<T>{});
}

// A span field's value as a new span object that keeps the record (and so what it views) alive.
template <typename M>
py::object SpanToPython(const M& span, py::handle self) {
  if constexpr (IsOptional<M>::value) {
    if (!span) return py::none();
    return SpanToPython(*span, self);
  } else {
    py::object object = py::cast(span);
    py::detail::keep_alive_impl(object, self);
    return object;
  }
}

template <typename M>
struct IsSpanField : IsPySpan<M> {};
template <typename U>
struct IsSpanField<std::optional<U>> : IsPySpan<U> {};
template <typename M>
constexpr bool kIsSpanField = IsSpanField<M>::value;

template <typename T, size_t I, typename Class>
void DefineProperty(Class& cls) {
  using M = FieldType<T, I>;
  constexpr const auto& entry = FieldAt<T, I>();
  constexpr auto member = entry.member;
  if constexpr (kIsSpanField<M>) {
    cls.def_property(
        entry.pyName, [](py::object self) { return SpanToPython(self.cast<T&>().*member, self); },
        [](py::object self, const py::object& value) {
          StoreField(self, self.cast<T&>().*member, LoadNamedField<M>(value, "property", FieldAt<T, I>().pyName));
        },
        entry.doc);
  } else if constexpr (kIsStringView<M>) {
    cls.def_property(
        entry.pyName, [](const T& self) { return DecodeUtf8((self.*member).data(), (self.*member).size()); },
        [](py::object self, const py::object& value) {
          auto loaded = LoadStringView(value);
          if (!loaded) throw py::reference_cast_error();  // does not match: TypeError
          StoreField(self, self.cast<T&>().*member, std::move(*loaded));
        },
        entry.doc);
  } else if constexpr (kIsString<M>) {
    cls.def_property(
        entry.pyName, [](const T& self) { return self.*member; },
        [](T& self, const M& value) { AssignField(self.*member, M(value)); }, entry.doc);
  } else if constexpr (std::is_pointer_v<M>) {
    cls.def_property(
        entry.pyName, [](const T& self) { return self.*member; }, [](T& self, M value) { self.*member = value; },
        py::return_value_policy::reference, entry.doc);
  } else if constexpr (kIsPlainValue<M>) {
    cls.def_property(
        entry.pyName, [](const T& self) { return self.*member; }, [](T& self, const M& value) { self.*member = value; },
        entry.doc);
  } else if constexpr (kIsTypedOptional<M>) {
    // None or a value of the type itself: anything else does not match (TypeError).
    using U = typename M::value_type;
    cls.def_property(
        entry.pyName, [](T& self) { return OptionalFieldRef<U>{&(self.*member)}; },
        [](T& self, const py::object& value) {
          if (value.is_none()) {
            (self.*member).reset();
            return;
          }
          py::detail::make_caster<U> caster;
          if (!caster.load(value, true)) throw py::reference_cast_error();
          self.*member = py::detail::cast_op<U>(std::move(caster));
        },
        entry.doc);
  } else if constexpr (IsOptional<M>::value) {
    cls.def_property(
        entry.pyName, [](T& self) { return OptionalFieldRef<typename M::value_type>{&(self.*member)}; },
        [](py::object self, const py::object& value) { StoreField(self, self.cast<T&>().*member, LoadNamedField<M>(value, "property", FieldAt<T, I>().pyName)); },
        entry.doc);
  } else if constexpr (IsConvertedValue<M>::value || IsDynamicArray<M>::value || kHasNonOwning<M>) {
    cls.def_property(
        entry.pyName, [](T& self) { return FieldRef<M>{&(self.*member)}; },
        [](py::object self, const py::object& value) { StoreField(self, self.cast<T&>().*member, LoadNamedField<M>(value, "property", FieldAt<T, I>().pyName)); },
        entry.doc);
  } else {
    cls.def_property(
        entry.pyName, [](T& self) { return FieldRef<M>{&(self.*member)}; },
        [](T& self, const M& value) { AssignField(self.*member, M(value)); }, entry.doc);
  }
}

// "<prefix> :class:`~ranvilor.physics.<Other>`.\n\nArgs:\n    src (<Other>): Source data."
std::string ConversionDoc(const char* prefix, const char* otherFullName);

// The conversion constructor of a data record (copying from its view) or of a view (viewing a
// data record: keeps `src` alive and pins every range the view points into).
template <typename T, typename Class>
void DefineConversionConstructor(Class& cls) {
  if constexpr (DataRecord<T>) {
    using View = ViewOf<T>;
    cls.def(py::init([](const View& src) { return MakeData(src); }), py::arg("src"),
            ConversionDoc("Copy from", SReflect::RecordTable<View>::name).c_str());
  } else if constexpr (ViewRecord<T>) {
    using Data = DataOf<T>;
    cls.def(
        "__init__",
        [](py::detail::value_and_holder& vh, const Data& src) {
          T* view = new T(MakeView(src));
          vh.value_ptr() = view;
          py::handle self(reinterpret_cast<PyObject*>(vh.inst));
          py::object source = FindPythonObject(&src, typeid(Data));
          if (PinViewedMemory(self, source, *view) == 0) py::detail::keep_alive_impl(self, source);
        },
        py::detail::is_new_style_constructor(), py::arg("src"),
        ConversionDoc("Implicit conversion from", SReflect::RecordTable<Data>::name).c_str());
  }
}

// Pass 2: constructors, equality, copies and properties, in this order, then the conversion
// constructor of a data record or view.
// Compares `self` with `other` converted to T (implicit conversions included, so a data record
// compares with its view). Records of two classes of one hierarchy (a prefab and the engine record it
// extends, two constraint kinds) are never equal: the operator answers NotImplemented for them, as
// for anything that does not convert.
template <typename T>
py::object CompareRecords(py::handle self, py::handle other, bool equal) {
  const py::handle selfType = py::type::of(self), otherType = py::type::of(other);
  py::detail::make_caster<T> caster;
  const bool related = PyObject_IsInstance(self.ptr(), otherType.ptr()) == 1 ||
                       PyObject_IsInstance(other.ptr(), selfType.ptr()) == 1;
  if ((!selfType.is(otherType) && related) || !caster.load(other, true)) {
    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  }
  return py::bool_((self.cast<const T&>() == py::detail::cast_op<const T&>(caster)) == equal);
}

template <typename T>
PythonClass<T> DefineRecord(ClassHandleRegistry& registry, RecordOptions options = {}) {
  using Indices = PropertyIndices<T>;
  auto cls = py::reinterpret_borrow<PythonClass<T>>(GetClassHandle<T>(registry));
  if (options.keywordOnly) {
    DefineKeywordConstructor<T>(cls, Indices{}, py::kw_only());
  } else {
    DefineKeywordConstructor<T>(cls, Indices{});
  }
  cls.def(py::init<>());
  if constexpr (std::equality_comparable<T>) {
    if (options.equality) {
      cls.def("__eq__", [](py::handle a, py::handle b) { return CompareRecords<T>(a, b, true); }, py::is_operator());
      cls.def("__ne__", [](py::handle a, py::handle b) { return CompareRecords<T>(a, b, false); }, py::is_operator());
    }
  }
  if constexpr (kHasNonOwning<T>) {
    cls.def("__copy__", [](py::handle self) { ThrowNotCopyable(self, false); });
    cls.def("__deepcopy__", [](py::handle self, const py::dict&) { ThrowNotCopyable(self, true); });
  } else {
    cls.def("__copy__", [](const T& self) { return T(self); });
    cls.def("__deepcopy__", [](const T& self, const py::dict&) { return T(self); });
  }
  [&]<size_t... I>(std::index_sequence<I...>) {
    ([&] {
      if constexpr (I >= kBaseFieldCount<T>) DefineProperty<T, I>(cls);
    }(), ...);
  }(Indices{});
  DefineConversionConstructor<T>(cls);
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
  SReflect::Apply([&](const auto&... entry) { (cls.value(entry.pyName, entry.value, entry.doc), ...); }, Table::values);
}

// Every enumeration of a type list (any list template: EnumList<E...>, ...), in list order.
template <template <typename...> typename List, typename... E>
void BindEnums(py::module_& m, List<E...>) {
  (BindEnum<E>(m), ...);
}

}  // namespace kelvo::pyb
