#pragma once
// View records: records whose fields are spans (pointer and count) into memory owned elsewhere,
// and records that hold such records by value. Their Python classes come from the same field
// tables as every record (SReflect::RecordTable<T>, which gives names, docstrings and members)
// and the same two passes:
//
//   pass 1   DeclareViewRecord<T>(m, registry)
//   pass 2   DefineViewRecord<T>(registry)   keyword constructor, default constructor, __eq__/__ne__
//                                            over the viewed contents, __copy__/__deepcopy__ that
//                                            refuse, one property per field
//
// Memory safety. The native record never owns or keeps anything alive; the Python side does,
// through keepers: every span field of a record object that Python owns has a keeper object
// (registered by the field's address) that keeps the viewed memory valid. A span given a
// container (DynamicArray<E>) views it in place and pins it (the container stays alive and
// cannot move its elements); a span object is viewed in place and kept alive; any other sized
// iterable is copied into storage owned by the keeper. Records gathered by the engine get
// copies of the engine's buffers as keepers, so they stay readable after the next gather.
// Keepers go with their record object (KeeperHolder); assigning a nested record copies the
// source's keepers along with its views. A span read from a field keeps that field's keeper
// (not the record) alive, so it stays valid after the field is assigned again.

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kelvo_core/reflect/reflect.h"
#include "kelvo_core/utils/dynamic_array.h"
#include "kelvo_core/utils/span.h"
#include "py_span.h"
#include "pybind_helpers.h"
#include "record_binder.h"
#include "view_pins.h"

namespace kelvo::pyb {

// ---- Keepers ------------------------------------------------------------------------------------

void SetFieldKeeper(const void* field, py::object keeper);
py::object GetFieldKeeper(const void* field);  // None when the field has none
void DropFieldKeepers(const void* begin, size_t bytes);
// Keepers of [begin, begin + bytes), as (offset from begin, keeper).
std::vector<std::pair<size_t, py::object>> GetFieldKeepers(const void* begin, size_t bytes);

template <typename T>
struct KeeperDeleter {
  void operator()(T* p) const {
    DropFieldKeepers(p, sizeof(T));
    delete p;
  }
};
template <typename T>
using KeeperHolder = std::unique_ptr<T, KeeperDeleter<T>>;

// A converted field value with the keepers that keep what it views valid.
template <typename M>
struct Kept {
  M value{};
  std::vector<std::pair<size_t, py::object>> keepers;
};

template <typename M>
void AssignKept(M& field, Kept<M> kept) {
  field = kept.value;
  DropFieldKeepers(&field, sizeof(M));
  for (auto& [offset, keeper] : kept.keepers) {
    SetFieldKeeper(reinterpret_cast<const char*>(&field) + offset, std::move(keeper));
  }
}

// Storage that a keeper owns.
template <typename E>
py::capsule OwnedArrayKeeper(DynamicArray<E>&& array, const E*& data) {
  auto* owned = new DynamicArray<E>(std::move(array));
  data = owned->data();
  return py::capsule(owned, [](void* p) { delete static_cast<DynamicArray<E>*>(p); });
}

// ---- Span fields --------------------------------------------------------------------------------

template <typename M>
struct IsConstSpan : std::false_type {};
template <typename E>
struct IsConstSpan<Span<const E>> : std::true_type {
  using Element = E;
};

template <typename E>
Kept<Span<const E>> ToKeptSpan(py::handle obj) {
  Kept<Span<const E>> kept;
  // A container: viewed in place and pinned.
  {
    py::detail::type_caster_base<DynamicArray<E>> caster;
    if (!obj.is_none() && caster.load(obj, false) && caster.value) {
      auto& array = *static_cast<DynamicArray<E>*>(caster.value);
      kept.value = Span<const E>(array.data(), array.size());
      if (array.data()) kept.keepers.emplace_back(0, MakePin(obj, array.data(), array.size() * sizeof(E)));
      return kept;
    }
  }
  // A span object: viewed in place and kept alive (it keeps its own source valid).
  {
    py::detail::type_caster_base<PySpan<const E>> caster;
    if (!obj.is_none() && caster.load(obj, false) && caster.value) {
      const auto& span = *static_cast<const PySpan<const E>*>(caster.value);
      kept.value = Span<const E>(span.data, span.size);
      if (span.data) kept.keepers.emplace_back(0, py::reinterpret_borrow<py::object>(obj));
      return kept;
    }
  }
  // Anything else sized and iterable: copied into storage the keeper owns.
  const Py_ssize_t length = PyObject_Length(obj.ptr());
  if (length < 0) throw py::error_already_set();
  DynamicArray<E> copy;
  copy.Reserve(static_cast<size_t>(length));
  py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(obj.ptr()));
  if (!iterator) throw py::error_already_set();
  while (PyObject* raw = PyIter_Next(iterator.ptr())) {
    py::object item = py::reinterpret_steal<py::object>(raw);
    py::detail::make_caster<E> caster;
    if (!caster.load(item, true)) ThrowCastError(obj);
    copy.PushBack(py::detail::cast_op<E>(caster));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  if (copy.empty()) return kept;
  const size_t size = copy.size();
  const E* data = nullptr;
  py::capsule keeper = OwnedArrayKeeper(std::move(copy), data);
  kept.value = Span<const E>(data, size);
  kept.keepers.emplace_back(0, std::move(keeper));
  return kept;
}

// A span field read from a record: a new span object over the same memory, keeping the
// field's current keeper alive.
template <typename E>
py::object SpanToPython(const Span<const E>& field) {
  py::object span = py::reinterpret_steal<py::object>(py::detail::type_caster_base<PySpan<const E>>::cast(
      PySpan<const E>(field.data, field.size), py::return_value_policy::copy, nullptr));
  py::object keeper = GetFieldKeeper(&field);
  if (!keeper.is_none()) py::detail::keep_alive_impl(span, keeper);
  return span;
}

// ---- Field conversion ---------------------------------------------------------------------------

template <typename M>
Kept<M> ToKept(py::handle obj) {
  if constexpr (IsConstSpan<M>::value) {
    return ToKeptSpan<typename IsConstSpan<M>::Element>(obj);
  } else {
    // A nested view record: its views and its keepers. None makes the call not match.
    const M& source = py::cast<const M&>(obj);
    return Kept<M>{source, GetFieldKeepers(&source, sizeof(M))};
  }
}

// ---- The class ----------------------------------------------------------------------------------

template <typename T>
py::class_<T, KeeperHolder<T>> DeclareViewRecord(py::module_& m, ClassHandleRegistry& registry) {
  py::class_<T, KeeperHolder<T>> cls(m, PythonName(SReflect::RecordTable<T>::name), RecordDoc<T>());
  AddClassHandle<T>(registry, cls);
  return cls;
}

// The default of a keyword argument: an empty span object, or a default nested record.
template <typename M>
py::object ViewFieldDefault() {
  if constexpr (IsConstSpan<M>::value) {
    using E = typename IsConstSpan<M>::Element;
    return py::reinterpret_steal<py::object>(py::detail::type_caster_base<PySpan<const E>>::cast(
        PySpan<const E>(), py::return_value_policy::copy, nullptr));
  } else {
    return py::cast(M{}, py::return_value_policy::move);
  }
}

template <typename T, size_t... I>
void DefineViewKeywordConstructor(py::class_<T, KeeperHolder<T>>& cls, std::index_sequence<I...>) {
  cls.def(
      "__init__",
      [](py::detail::value_and_holder& vh, ObjectArg<I>... args) {
        // Every argument is converted before the record exists, in field order.
        auto converted = std::make_tuple(ToKept<FieldType<T, I>>(args)...);
        T* record = new T{};
        (AssignKept(record->*FieldAt<T, I>().member, std::move(std::get<I>(converted))), ...);
        vh.value_ptr() = record;
      },
      py::detail::is_new_style_constructor(), py::kw_only(),
      py::arg_v(FieldAt<T, I>().pyName, ViewFieldDefault<FieldType<T, I>>())...);
}

template <typename T, size_t I>
void DefineViewProperty(py::class_<T, KeeperHolder<T>>& cls) {
  using M = FieldType<T, I>;
  constexpr const auto& entry = FieldAt<T, I>();
  if constexpr (IsConstSpan<M>::value) {
    cls.def_property(
        entry.pyName, [](const T& self) { return SpanToPython(self.*FieldAt<T, I>().member); },
        [](T& self, const py::object& value) { AssignKept(self.*FieldAt<T, I>().member, ToKept<M>(value)); },
        entry.doc);
  } else {
    cls.def_property(
        entry.pyName, [](T& self) { return FieldRef<M>{&(self.*FieldAt<T, I>().member)}; },
        [](T& self, const M& value) {
          AssignKept(self.*FieldAt<T, I>().member, Kept<M>{value, GetFieldKeepers(&value, sizeof(M))});
        },
        entry.doc);
  }
}

// Pass 2. `copyRefusal` is the text of the TypeError that __copy__ raises.
template <typename T>
py::class_<T, KeeperHolder<T>> DefineViewRecord(ClassHandleRegistry& registry, const char* copyRefusal) {
  constexpr size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(SReflect::RecordTable<T>::fields)>>;
  using Indices = std::make_index_sequence<kFieldCount>;
  auto cls = GetClass<T, KeeperHolder<T>>(registry);
  DefineViewKeywordConstructor(cls, Indices{});
  cls.def(py::init<>());
  cls.def("__eq__", [](const T& a, const T& b) { return a == b; }, py::is_operator());
  cls.def("__ne__", [](const T& a, const T& b) { return !(a == b); }, py::is_operator());
  const std::string shallow = copyRefusal;
  const std::string deep = shallow + " Shallow copy is not currently allowed either, to prevent mistakes.";
  cls.def("__copy__", [shallow](const T&) { throw py::type_error(shallow); });
  cls.def("__deepcopy__", [deep](const T&, const py::dict&) { throw py::type_error(deep); });
  [&]<size_t... I>(std::index_sequence<I...>) { (DefineViewProperty<T, I>(cls), ...); }(Indices{});
  return cls;
}

}  // namespace kelvo::pyb
