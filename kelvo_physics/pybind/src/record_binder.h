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
// The per-record code is only glue: properties, the keyword and default constructors and the copies
// are generic functions (generic_function.h) whose dispatchers are compiled once per field type (a
// property's getter and setter) or once for all records (the constructors, over the record's keyword
// table: each field's offset, name and conversion); __eq__/__ne__ are one function type for all
// records. Their signatures and docstrings are those the binding library would generate.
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
#include "generic_function.h"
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

// ---- Keyword constructors -------------------------------------------------------------------------
// One generic dispatcher (generic_function.h) serves the keyword constructors of every record: it
// reads the record's keyword table, which gives each field's place in the record and the function that
// converts a Python value into it (one per field type).

// The offset of a field within a record.
template <typename T, typename C, typename M>
size_t FieldOffset(const T& record, M C::*member) {
  return static_cast<size_t>(reinterpret_cast<const char*>(&(record.*member)) - reinterpret_cast<const char*>(&record));
}

struct KeywordField {
  size_t offset;
  const char* name;
  // Converts `value` (LoadNamedField) into the field at `field`; returns the value's keeper.
  py::object (*load)(py::handle value, void* field, const char* name);
};

struct KeywordRecord {
  std::vector<KeywordField> fields;  // the arguments, in keyword order
  void* (*make)();                   // a new T()
  void (*destroy)(void* record);
};

template <typename M>
py::object LoadKeyword(py::handle value, void* field, const char* name) {
  auto loaded = LoadNamedField<M>(value, "argument", name);
  *static_cast<M*>(field) = std::move(loaded.value);
  return std::move(loaded.keeper);
}

template <typename T>
void DeleteRecord(void* record) {
  delete static_cast<T*>(record);
}

// The keyword table of T: its fields with a Python name, in keyword order.
template <typename T>
const KeywordRecord& KeywordRecordOf() {
  static const KeywordRecord table = []<size_t... I>(std::index_sequence<I...>) {
    const T probe{};
    return KeywordRecord{{KeywordField{FieldOffset(probe, FieldAt<T, I>().member), FieldAt<T, I>().pyName,
                                       &LoadKeyword<FieldType<T, I>>}...},
                         &NewInstance<T>,
                         &DeleteRecord<T>};
  }(PropertyIndices<T>{});
  return table;
}

// Fills `record` from call.args[first...], one Python object per keyword field, converted in keyword
// order (the first value that does not convert ends the call). Each value's keeper lands in `keepers`.
void LoadKeywords(const KeywordRecord& table, void* record, py::detail::function_call& call, size_t first,
                  py::object* keepers);

// The dispatcher of the keyword constructor (data word 0: the keyword table).
py::handle ConstructFromKeywords(py::detail::function_call& call);

// The keyword arguments of T's fields, each defaulting to the field of T{} converted once.
template <typename T>
std::vector<py::arg_v> DefaultedArguments() {
  const T defaults{};
  return [&]<size_t... I>(std::index_sequence<I...>) {
    std::vector<py::arg_v> arguments;
    arguments.reserve(sizeof...(I));
    (arguments.push_back(DefaultedArgument(FieldAt<T, I>().pyName, defaults.*FieldAt<T, I>().member)), ...);
    return arguments;
  }(PropertyIndices<T>{});
}

// The signature of a constructor taking `count` objects.
Signature ConstructorSignature(size_t count);

// The constructor taking T's fields as arguments, defaults converted once from T{}; `keywordOnly`
// puts py::kw_only() before the fields' arguments.
template <typename T>
void DefineKeywordConstructor(py::handle cls, bool keywordOnly) {
  const KeywordRecord& table = KeywordRecordOf<T>();
  const GenericFunction::Data data{{&table}};
  const Signature signature = ConstructorSignature(table.fields.size());
  if (keywordOnly) {
    DefineGenericMethod(cls, "__init__", &ConstructFromKeywords, data, signature, DefaultedArguments<T>(),
                        py::detail::is_new_style_constructor(), py::kw_only());
  } else {
    DefineGenericMethod(cls, "__init__", &ConstructFromKeywords, data, signature, DefaultedArguments<T>(),
                        py::detail::is_new_style_constructor());
  }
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

// ---- Properties ---------------------------------------------------------------------------------
// A property's getter and setter are generic functions: one dispatcher per field type and property
// kind serves every record. Their data words are the record's type, the field's offset in it and the
// field's Python name (PropertyField).

struct PropertyField {
  static const std::type_info& Record(const py::detail::function_call& call) {
    return *GenericFunction::Word<std::type_info>(call, 0);
  }
  template <typename M>
  static M& In(void* record, const py::detail::function_call& call) {
    return *reinterpret_cast<M*>(static_cast<char*>(record) + reinterpret_cast<size_t>(call.func.data[1]));
  }
  static const char* Name(const py::detail::function_call& call) { return GenericFunction::Word<char>(call, 2); }
};

// The record a `T&` self argument holds, or nullptr when the argument does not load.
void* LoadSelf(py::detail::function_call& call);
// The field that a `py::object self` argument's record holds (self.cast<T&>()).
template <typename M>
M& CastField(py::detail::function_call& call) {
  return PropertyField::In<M>(CastInstance(call.args[0], PropertyField::Record(call)), call);
}

template <typename R>
py::handle CastResult(R&& result, const py::detail::function_call& call) {
  using Result = std::remove_cvref_t<R>;
  return py::detail::make_caster<Result>::cast(
      std::forward<R>(result), py::detail::return_value_policy_override<Result>::policy(call.func.policy), call.parent);
}

// (const T& self) -> M: a new value.
template <typename M>
py::handle GetCopy(py::detail::function_call& call) {
  void* record = LoadSelf(call);
  if (!record) return PYBIND11_TRY_NEXT_OVERLOAD;
  M value = PropertyField::In<M>(record, call);
  return CastResult(std::move(value), call);
}
// (T& self) -> FieldRef / OptionalFieldRef: a view of the field.
template <typename Ref>
py::handle GetView(py::detail::function_call& call) {
  void* record = LoadSelf(call);
  if (!record) return PYBIND11_TRY_NEXT_OVERLOAD;
  return CastResult(Ref{&PropertyField::In<std::remove_pointer_t<decltype(Ref::field)>>(record, call)}, call);
}
// (object self) -> object: a span object keeping the record alive.
template <typename M>
py::handle GetSpan(py::detail::function_call& call) {
  return SpanToPython(CastField<M>(call), call.args[0]).release();
}
// (const T& self) -> object: the text of a string view.
py::handle GetText(py::detail::function_call& call);

// (T& self, const M& value): a typed value copied in.
template <typename M>
py::handle SetTyped(py::detail::function_call& call) {
  void* record = nullptr;
  py::detail::make_caster<M> value;
  const bool selfLoaded = LoadInstance(call, 0, PropertyField::Record(call), &record);
  const bool valueLoaded = value.load(call.args[1], call.args_convert[1]);
  if (!selfLoaded || !valueLoaded) return PYBIND11_TRY_NEXT_OVERLOAD;
  if (!record) throw py::reference_cast_error();
  M& field = PropertyField::In<M>(record, call);
  if constexpr (std::is_pointer_v<M>) {
    AssignField(field, py::detail::cast_op<M>(value));
  } else {
    AssignField(field, M(py::detail::cast_op<const M&>(value)));
  }
  return py::none().release();
}
// (object self, object value): any object that converts, its keeper kept with the record's owner.
template <typename M>
py::handle SetLoaded(py::detail::function_call& call) {
  auto loaded = LoadNamedField<M>(call.args[1], "property", PropertyField::Name(call));
  StoreField(call.args[0], CastField<M>(call), std::move(loaded));
  return py::none().release();
}
// (object self, object value): str or bytes viewed by a string view.
py::handle SetText(py::detail::function_call& call);
// (T& self, const object& value): None or a value of the optional's type itself.
template <typename M>
py::handle SetOptional(py::detail::function_call& call) {
  using U = typename M::value_type;
  void* record = LoadSelf(call);
  if (!record) return PYBIND11_TRY_NEXT_OVERLOAD;
  M& field = PropertyField::In<M>(record, call);
  py::handle value = call.args[1];
  if (value.is_none()) {
    field.reset();
  } else {
    py::detail::make_caster<U> caster;
    if (!caster.load(value, true)) throw py::reference_cast_error();
    field = py::detail::cast_op<U>(std::move(caster));
  }
  return py::none().release();
}

// The property `name` of `cls` over the getter and setter (class_::def_property's attributes:
// reference_internal, then `policy`, then the docstring).
void DefineGenericProperty(py::handle cls, const char* name, GenericFunction& getter, GenericFunction& setter,
                           py::return_value_policy policy, const char* doc);

// The property of a field of type M (getter and setter kinds as listed at the top).
template <typename M>
void DefineFieldProperty(py::handle cls, const std::type_info& record, size_t offset, const char* name,
                         const char* doc) {
  using None = py::detail::void_type;
  const GenericFunction::Data data{{&record, reinterpret_cast<const void*>(offset), name}};
  Signature reads, writes;
  GenericFunction::Impl getter = nullptr, setter = nullptr;
  py::return_value_policy policy = py::return_value_policy::reference_internal;
  if constexpr (kIsSpanField<M>) {
    reads.Arg<py::object>().Returns<py::object>();
    getter = &GetSpan<M>;
  } else if constexpr (kIsStringView<M>) {
    reads.Class(record).Returns<py::object>();
    getter = &GetText;
  } else if constexpr (kIsString<M> || std::is_pointer_v<M> || kIsPlainValue<M>) {
    reads.Class(record).Returns<M>();
    getter = &GetCopy<M>;
    if constexpr (std::is_pointer_v<M>) policy = py::return_value_policy::reference;
  } else if constexpr (IsOptional<M>::value) {
    using Ref = OptionalFieldRef<typename M::value_type>;
    reads.Class(record).Returns<Ref>();
    getter = &GetView<Ref>;
  } else {
    reads.Class(record).Returns<FieldRef<M>>();
    getter = &GetView<FieldRef<M>>;
  }
  if constexpr (kIsStringView<M>) {
    writes.Arg<py::object>().Arg<py::object>().Returns<None>();
    setter = &SetText;
  } else if constexpr (kIsTypedOptional<M>) {
    writes.Class(record).Arg<py::object>().Returns<None>();
    setter = &SetOptional<M>;
  } else if constexpr (kIsSpanField<M> || IsOptional<M>::value || IsConvertedValue<M>::value ||
                       IsDynamicArray<M>::value || (kHasNonOwning<M> && !std::is_pointer_v<M>)) {
    writes.Arg<py::object>().Arg<py::object>().Returns<None>();
    setter = &SetLoaded<M>;
  } else {
    writes.Class(record);
    writes.Arg<M>();
    writes.Returns<None>();
    setter = &SetTyped<M>;
  }
  GenericFunction fget(getter, data, reads), fset(setter, data, writes);
  DefineGenericProperty(cls, name, fget, fset, policy, doc);
}

template <typename T, size_t I>
void DefineProperty(py::handle cls, const T& probe) {
  constexpr const auto& entry = FieldAt<T, I>();
  DefineFieldProperty<FieldType<T, I>>(cls, typeid(T), FieldOffset(probe, entry.member), entry.pyName, entry.doc);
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

// __eq__ / __ne__ of every record: one function type for all records (the comparison as data).
struct RecordComparison {
  py::object (*compare)(py::handle self, py::handle other, bool equal);
  bool equal;
  py::object operator()(py::handle self, py::handle other) const { return compare(self, other, equal); }
};

// __copy__ and __deepcopy__ of a record (data word 0: its type): a new record copied from self.
template <typename T>
py::handle CopyRecord(py::detail::function_call& call) {
  void* record = nullptr;
  const bool selfLoaded = LoadInstance(call, 0, typeid(T), &record);
  const bool memoLoaded = call.args.size() < 2 || py::isinstance<py::dict>(call.args[1]);
  if (!selfLoaded || !memoLoaded) return PYBIND11_TRY_NEXT_OVERLOAD;
  if (!record) throw py::reference_cast_error();
  return CastResult(T(*static_cast<const T*>(record)), call);
}
// The same of a record that points into memory it does not own: refused.
void RefuseCopy(py::handle self);
void RefuseDeepCopy(py::handle self, const py::dict& memo);

template <typename T>
PythonClass<T> DefineRecord(ClassHandleRegistry& registry, RecordOptions options = {}) {
  auto cls = py::reinterpret_borrow<PythonClass<T>>(GetClassHandle<T>(registry));
  DefineKeywordConstructor<T>(cls, options.keywordOnly);
  DefineDefaultConstructor(cls, &NewInstance<T>);
  if constexpr (std::equality_comparable<T>) {
    if (options.equality) {
      cls.def("__eq__", RecordComparison{&CompareRecords<T>, true}, py::is_operator());
      cls.def("__ne__", RecordComparison{&CompareRecords<T>, false}, py::is_operator());
    }
  }
  if constexpr (kHasNonOwning<T>) {
    cls.def("__copy__", &RefuseCopy);
    cls.def("__deepcopy__", &RefuseDeepCopy);
  } else {
    const GenericFunction::Data data{};
    DefineGenericMethod(cls, "__copy__", &CopyRecord<T>, data, Signature().Class(typeid(T)).ReturnsClass(typeid(T)), {});
    DefineGenericMethod(cls, "__deepcopy__", &CopyRecord<T>, data,
                        Signature().Class(typeid(T)).Arg<py::dict>().ReturnsClass(typeid(T)), {});
  }
  const T probe{};
  [&]<size_t... I>(std::index_sequence<I...>) {
    ([&] {
      if constexpr (I >= kBaseFieldCount<T>) DefineProperty<T, I>(cls, probe);
    }(), ...);
  }(PropertyIndices<T>{});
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
