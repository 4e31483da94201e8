#pragma once
// Fields that own storage and fields that point into storage owned elsewhere, as the record and
// container bindings see them:
//
//   CheckReplaceable(field)   raises BufferError before an assignment or removal would free memory
//                             that a live view points into (array blocks, heap string buffers,
//                             engaged optionals, recursively through records and arrays)
//   kHasNonOwning<M>          M holds a PySpan, a std::string_view, an engine object pointer, or a
//                             view record (recursively)
//   LoadField<M>(obj)         converts a Python object to M together with the object that keeps
//                             what the value points to valid (its keeper; empty for owning types)
//   PinViewedMemory(...)      pins every range a view points into (views made from data records)
//   HoldViewedMemory(...)     keeps every range a view of engine memory points into allocated while
//                             the view lives (spans and view records returned by engine calls)
//
// Lifetimes of stored views (the view-safety rules of docs/ARCHITECTURE.md): a non-owning value
// stored into a record or container makes that object's root owner keep the value's keeper alive
// (pyb::KeepWithOwner): the buffer export or converted copy behind a span, the str or bytes behind
// a string view, the Python object (root) whose view was copied in. Keepers accumulate until the
// owner dies, so a copy of a view never outlives what it points into.

#include <pybind11/pybind11.h>

#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kelvo_core/reflect/reflect.h"
#include "kelvo_core/utils/allocator.h"
#include "kelvo_core/utils/dynamic_array.h"
#include "kelvo_core/utils/type_traits.h"
#include "py_span.h"
#include "pybind_helpers.h"
#include "view_pins.h"

namespace kelvo::pyb {

template <typename M>
struct IsPySpan : std::false_type {};
template <typename E>
struct IsPySpan<PySpan<E>> : std::true_type {
  using Element = std::remove_const_t<E>;
};

template <typename M>
constexpr bool kIsString = std::is_same_v<M, DynamicString>;
template <typename M>
constexpr bool kIsStringView = std::is_same_v<M, std::string_view>;

template <typename M>
constexpr bool HasNonOwning() {
  if constexpr (IsPySpan<M>::value || kIsStringView<M> || std::is_pointer_v<M>) {
    return true;
  } else if constexpr (IsOptional<M>::value || IsDynamicArray<M>::value) {
    return HasNonOwning<typename M::value_type>();
  } else if constexpr (SReflect::HasRecordTable<M>) {
    return SReflect::Apply(
        [](const auto&... entry) {
          return (HasNonOwning<typename std::remove_cvref_t<decltype(entry)>::Member>() || ... || false);
        },
        SReflect::RecordTable<M>::fields);
  } else {
    return false;
  }
}
template <typename M>
constexpr bool kHasNonOwning = HasNonOwning<M>();

// ---- Freeing memory that views point into --------------------------------------------------------

// Raises BufferError when replacing or destroying `field` would free memory that a live view points
// into. Trivially copyable fields are replaced in place and need no check; a short string lives
// inside its record, so only a string's heap buffer is checked.
template <typename M>
void CheckReplaceable(const M& field) {
  if constexpr (std::is_trivially_copyable_v<M>) {
    return;
  } else if constexpr (kIsString<M>) {
    const auto* self = reinterpret_cast<const char*>(&field);
    const char* data = field.data();
    if (data < self || data >= self + sizeof(M)) {
      CheckNotPinned(data, field.capacity() + 1, "Cannot replace the string");
    }
  } else if constexpr (IsDynamicArray<M>::value) {
    CheckNotPinned(field.data(), field.capacity() * sizeof(typename M::value_type), "Cannot replace the array");
    if constexpr (!std::is_trivially_copyable_v<typename M::value_type>) {
      for (const auto& element : field) CheckReplaceable(element);
    }
  } else if constexpr (IsOptional<M>::value) {
    if (field) {
      CheckNotPinned(&*field, sizeof(*field), "Cannot replace the optional value");
      CheckReplaceable(*field);
    }
  } else if constexpr (SReflect::HasRecordTable<M>) {
    SReflect::Apply([&](const auto&... entry) { (CheckReplaceable(field.*entry.member), ...); },
               SReflect::RecordTable<M>::fields);
  }
}

// ---- Loading values with their keepers -----------------------------------------------------------

template <typename M>
struct Loaded {
  M value;
  py::object keeper;  // keeps what `value` points to valid; empty for owning values
};

// A str (its cached UTF-8 text) or bytes (their bytes); anything else, bytearray included, does
// not convert. The keeper is the object itself.
std::optional<Loaded<std::string_view>> LoadStringView(py::handle obj);

// Converts `obj` to M with conversions allowed. A value that does not convert raises the project's
// conversion error; None for a bound class raises reference_cast_error (the call does not match).
template <typename M>
Loaded<M> LoadField(py::handle obj) {
  if constexpr (IsOptional<M>::value) {
    if (obj.is_none()) return {M{}, py::object()};
    auto inner = LoadField<typename M::value_type>(obj);
    return {M{std::move(inner.value)}, std::move(inner.keeper)};
  } else if constexpr (IsPySpan<M>::value) {
    // The span argument caster: containers viewed and pinned, span objects kept, buffers viewed,
    // anything else copied; the keeper holds whichever it was.
    py::detail::make_caster<M> caster;
    if (!caster.load(obj, true)) ThrowCastError<M>(obj);
    M value = static_cast<M&>(caster);
    return {value, caster.TakeKeeper()};
  } else if constexpr (kIsStringView<M>) {
    auto loaded = LoadStringView(obj);
    if (!loaded) ThrowCastError(obj, "str");
    return std::move(*loaded);
  } else if constexpr (std::is_pointer_v<M>) {
    // An engine object that outlives every binding object (a scene: its shell is never freed), so
    // nothing is kept. (Raw actor pointers live only in objects that hold them: actor_holders.h.)
    return {CastOrThrow<M>(obj), py::object()};
  } else if constexpr (kHasNonOwning<M>) {
    // A view record or array of views: the keeper is the object the value was copied from (the
    // temporary view made by an implicit conversion, or the given object), by its root owner.
    py::detail::make_caster<M> caster;
    if (!caster.load(obj, true)) ThrowCastError<M>(obj);
    const M& value = py::detail::cast_op<const M&>(caster);
    py::object source = FindPythonObject(&value, typeid(M));
    if (!source) source = py::reinterpret_borrow<py::object>(obj);
    return {value, py::reinterpret_borrow<py::object>(RootOwner(source))};
  } else {
    return {CastOrThrow<M>(obj), py::object()};
  }
}

// LoadField for the value of the keyword argument or property `name` (`what`: "argument" or
// "property"): its conversion error ends with " (argument 'name')".
template <typename M>
Loaded<M> LoadNamedField(py::handle obj, const char* what, const char* name) {
  try {
    return LoadField<M>(obj);
  } catch (const py::cast_error& e) {
    throw py::cast_error(std::string(e.what()) + " (" + what + " '" + name + "')");
  }
}

// ---- Views made from data records ---------------------------------------------------------------

// Calls visit(begin, bytes) for every range that `field` (a view member) points into: the arrays of
// its spans and the texts of its string views. With `kStringBuffers`, also the heap buffer of each
// string a span of strings points at (a short string lives inside the array).
template <bool kStringBuffers = false, typename M, typename Visit>
void ForEachViewedRange(const M& field, Visit&& visit) {
  if constexpr (IsPySpan<M>::value) {
    if (field.size == 0) return;
    visit(static_cast<const void*>(field.data), field.size * sizeof(*field.data));
    if constexpr (kStringBuffers && kIsString<typename IsPySpan<M>::Element>) {
      for (const DynamicString& text : field) {
        const auto* self = reinterpret_cast<const char*>(&text);
        if (text.data() < self || text.data() >= self + sizeof(text)) visit(text.data(), text.capacity() + 1);
      }
    }
  } else if constexpr (kIsStringView<M>) {
    if (!field.empty()) visit(static_cast<const void*>(field.data()), field.size());
  } else if constexpr (!kHasNonOwning<M> || std::is_pointer_v<M>) {
    return;
  } else if constexpr (IsOptional<M>::value) {
    if (field) ForEachViewedRange<kStringBuffers>(*field, visit);
  } else if constexpr (IsDynamicArray<M>::value) {
    for (const auto& element : field) ForEachViewedRange<kStringBuffers>(element, visit);
  } else {
    SReflect::Apply([&](const auto&... entry) { (ForEachViewedRange<kStringBuffers>(field.*entry.member, visit), ...); },
               SReflect::RecordTable<M>::fields);
  }
}

// Pins every range that `field` (a view member) points into, each pin keeping `owner` alive, all
// tied to `view`'s lifetime. Returns the number of pins made.
template <typename M>
size_t PinViewedMemory(py::handle view, py::handle owner, const M& field) {
  size_t pins = 0;
  ForEachViewedRange(field, [&](const void* begin, size_t bytes) {
    AttachPin(view, owner, begin, bytes);
    ++pins;
  });
  return pins;
}

// Holds every range that `value` (a span or view record over engine memory) points into for as long
// as `view` lives (AttachMemoryHold): freed by the engine meanwhile, it stays readable.
template <typename M>
void HoldViewedMemory(py::handle view, const M& value) {
  ForEachViewedRange<true>(value, [&](const void* begin, size_t bytes) { AttachMemoryHold(view, begin, bytes); });
}

// The copy refusal of records and arrays that point into memory they do not own.
[[noreturn]] void ThrowNotCopyable(py::handle self, bool deep);

}  // namespace kelvo::pyb
