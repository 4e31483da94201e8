#pragma once
// The two container binding templates: BindDynamicArray<T> makes the DynamicArray<Name> class
// over kelvo::DynamicArray<T>, BindPySpan<T> the Span<Name>/SpanConst<Name> class over
// kelvo::PySpan<T>. What differs between element types follows from the element's own C++
// type (ElementKind, NumericLayout) and the row's variant flags.
//
// Include this header only in a file that instantiates the templates explicitly (the element
// groups under bindings/bind_containers_*.cpp), so each instance is compiled once. The table
// that registers the classes (bindings/bind_containers.cpp) sees only the declarations in
// container_table.h.
//
// View safety (docs/ARCHITECTURE.md, "View safety"): element views, spans over containers and
// exported buffers pin the memory they point into; every operation that would move, free or
// destroy pinned elements (or storage they own) raises BufferError first. Iterators hold the
// container and an index and never a pointer. Elements that point into memory they do not own
// (BlendingDataView) make the array's owner keep their sources alive (view_fields.h).

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "container_table.h"
#include "generic_function.h"
#include "kelvo_core/math/value_types.h"
#include "kelvo_core/utils/dynamic_array.h"
#include "py_span.h"
#include "pybind_helpers.h"
#include "repr_json.h"
#include "view_fields.h"
#include "view_pins.h"

namespace kelvo {
class Actor;
class Constraint;
template <typename T>
class RecordPointersHolder;  // actor_holders.h, where the arrays of record pointers are instantiated
}  // namespace kelvo

namespace kelvo {

using pyb::AcquireRawPin;
using pyb::AttachReference;
using pyb::DecodeUtf8;
using pyb::FindPythonObject;
using pyb::AttachPin;
using pyb::CheckNotPinned;
using pyb::ReleaseRawPin;

// ---------------------------------------------------------------------------------------------
// Element traits.
// ---------------------------------------------------------------------------------------------

enum class ElementKind {
  kNumeric,        // bool, char, integers, double: plain Python values, buffer and NumPy
  kString,         // kelvo::DynamicString: Python str (UTF-8), bytes accepted on input
  kEnginePointer,  // pointer to an engine object: the object's Python class, or None
  kClass,          // a bound class (value type, record, handle, enumeration): element views
};

template <typename T>
inline constexpr ElementKind kElementKind =
    std::is_arithmetic_v<std::remove_const_t<T>>                 ? ElementKind::kNumeric
    : std::is_same_v<std::remove_const_t<T>, DynamicString>     ? ElementKind::kString
    : std::is_pointer_v<std::remove_const_t<T>>                  ? ElementKind::kEnginePointer
                                                                 : ElementKind::kClass;

// Scalar layout of elements that a buffer can describe: scalars, and NdArray<Scalar, N>
// vectors (spans only; the DynamicArray classes of vectors hand out Python objects).
template <typename T, typename = void>
struct NumericLayout {
  static constexpr bool kIsNumeric = false;
};
template <typename T>
struct NumericLayout<T, std::enable_if_t<std::is_arithmetic_v<T>>> {
  static constexpr bool kIsNumeric = true;
  using Scalar = T;
  static constexpr size_t kComponents = 1;
};
template <typename S, size_t N>
struct NumericLayout<NdArray<S, N>, std::enable_if_t<std::is_arithmetic_v<S>>> {
  static constexpr bool kIsNumeric = true;
  using Scalar = S;
  static constexpr size_t kComponents = N;
};

// The struct-module format character of a scalar.
template <typename S>
constexpr const char* ScalarFormat() {
  if constexpr (std::is_same_v<S, bool>) return "?";
  else if constexpr (std::is_same_v<S, char> || std::is_same_v<S, signed char>) return "b";
  else if constexpr (std::is_same_v<S, unsigned char>) return "B";
  else if constexpr (std::is_same_v<S, int>) return "i";
  else if constexpr (std::is_same_v<S, double>) return "d";
  else static_assert(sizeof(S) == 0, "no buffer format for this scalar");
}

// Reads an element value. A bool element may hold any byte (written through a buffer); every
// non-zero byte reads as true, without loading an invalid bool.
template <typename T>
auto LoadValue(const T& element) {
  if constexpr (std::is_same_v<std::remove_const_t<T>, bool>) {
    unsigned char byte;
    std::memcpy(&byte, &element, 1);
    return byte != 0;
  } else {
    return element;
  }
}

// ---------------------------------------------------------------------------------------------
// Non-template helpers (container_bindings.cpp).
// ---------------------------------------------------------------------------------------------

// The class `name` as unpickling finds it: in "kelvo_physics_double", or in its submodule.
py::object FindContainerClass(const char* name, const char* submodule);

// Raises BufferError when elements in [begin, begin + bytes) are pinned by views.
void CheckElementsNotPinned(const void* begin, size_t bytes, const char* what);

// The buffer protocol of numeric containers and spans.
struct BufferLayout {
  const void* data;  // may be null (no storage)
  size_t count;      // elements
  size_t components; // scalars per element
  size_t itemSize;   // bytes per scalar
  const char* format;
  bool readOnly;
};
int FillBuffer(PyObject* exporter, Py_buffer* view, int flags, const BufferLayout& layout);
void ReleaseBuffer(PyObject* exporter, Py_buffer* view);
// Reports a failure inside a buffer slot as BufferError (or the pending Python error).
int BufferFailure(Py_buffer* view, const char* message);

// Methods compiled once for every element type. A method whose arguments name no element type
// (self taken as an object) is one function type for all container classes: the per-element-type
// work is a function pointer it carries, so the binding library compiles its argument handling
// once (the iterators' methods included). The arrays' methods whose only typed arguments are arrays
// (counts, texts, equality, clear, reserve, resize to a size, extend) are generic functions
// (generic_function.h) over the per-element-type operations of ArrayOperations (below).
struct ObjectMethod {  // (self: object) -> object
  py::object (*call)(py::object self);
  py::object operator()(py::object self) const { return call(std::move(self)); }
};
struct ObjectMemoMethod {  // (self: object, memo: dict) -> object
  py::object (*call)(py::object self);
  py::object operator()(py::object self, const py::dict&) const { return call(std::move(self)); }
};
struct ListMethod {  // (self: object) -> list
  py::list (*call)(py::object self);
  py::list operator()(py::object self) const { return call(std::move(self)); }
};
struct SizeMethod {  // (self: object) -> int
  size_t (*call)(py::object self);
  size_t operator()(py::object self) const { return call(std::move(self)); }
};
struct ElementMethod {  // (self: object, arg0: int) -> object
  py::object (*get)(py::handle source, size_t index, py::handle parent);
  py::object operator()(py::object self, size_t index) const { return get(self, index, self); }
};
struct NumpyMethod {  // (self: object, dtype: object = None, copy: object = None) -> object
  py::object (*call)(py::object self);
  py::object operator()(py::object self, const py::object&, const py::object&) const { return call(std::move(self)); }
};

// Index-based iterator: holds its source object and the next index, and asks `get` for each
// element, so it never holds a pointer into storage that may move. Elements appended after
// the iterator was made are not visited; elements removed end the iteration.
template <typename T>
struct ElementIterator {
  using Getter = py::object (*)(py::handle source, size_t index, py::handle parent);
  py::object source;
  size_t index;
  size_t end;
  Getter get;
};

// The iterators' __iter__ and __next__.
py::object ReturnSelf(py::object self);

template <typename T>
py::object NextElement(py::object self) {
  ElementIterator<T>& it = self.cast<ElementIterator<T>&>();
  if (it.index >= it.end) throw py::stop_iteration();
  const size_t i = it.index++;
  try {
    return it.get(it.source, i, self);
  } catch (py::index_error&) {  // the source shrank: stop for good
    it.index = it.end;
    throw py::stop_iteration();
  }
}

// One iterator class, named "iterator", per element type as seen (const for const spans).
template <typename T>
py::object MakeIterator(py::handle source, size_t count, typename ElementIterator<T>::Getter get) {
  using It = ElementIterator<T>;
  if (!py::detail::get_type_info(typeid(It), false)) {
    py::class_<It>(py::handle(), "iterator", py::module_local())
        .def("__iter__", ObjectMethod{&ReturnSelf})
        .def("__next__", ObjectMethod{&NextElement<T>});
  }
  return py::cast(It{py::reinterpret_borrow<py::object>(source), 0, count, get});
}

// The methods of an array class: generic functions over the per-element-type operations of
// ArrayOperations. Those that take an element load it through the operation `withElement`, the
// only place that compiles the element's argument conversion; the rest of their argument handling
// and their signatures are shared by all classes.
enum class ArrayMethod {
  kLen, kBool, kEmpty, kSize, kCapacity,  // (self)
  kRepr, kStr,                            // (self), when the element type has a text
  kEq, kNe,                               // (self, other array)
  kClear,                                 // (self)
  kReserve, kResize,                      // (self, count)
  kExtendSequence, kExtendArray,          // (self, sequence), (self, other array)
  kReduce,                                // (self) -> (class, (payload,))
  kNumpy,                                 // (self, dtype=None, copy=None), numeric elements
  kSetItem, kResizeFilled,                // (self, index or size, element)
  kAppend,                                // (self, element)
  kConstructFilled,                       // __init__(size, element = T())
  kConstructSequence,                     // __init__(sequence)
};
// A call of a method that takes an element: `target` is the array (null when the argument held
// no value) or, for a constructor, the value_and_holder; `count` the index or size.
struct ElementCall {
  ArrayMethod method;
  void* target;
  size_t count;
  py::handle element;
  bool convert;
  bool othersLoaded;  // the call's other arguments loaded
};
struct ArrayOperations {
  const std::type_info* type;  // DynamicArray<T>
  size_t (*size)(const void* array);
  size_t (*capacity)(const void* array);
  std::string (*text)(const void* array, bool withName);
  bool (*equal)(const void* x, const void* y);
  void (*clear)(void* array);
  void (*reserve)(void* array, size_t capacity);
  void (*resize)(void* array, size_t size);
  void (*extendSequence)(void* array, py::handle sequence);
  void (*extendArray)(void* array, const void* other);
  // Loads the element (false: it does not load, or the other arguments did not: the call does not
  // match) and applies the method.
  bool (*withElement)(const ElementCall& call);
  void (*constructFromSequence)(py::detail::value_and_holder& holder, py::handle sequence);
  py::object (*reducePayload)(const void* array);  // a snapshot of the elements
  py::object (*numpyCopy)(const void* array);      // numeric elements
  // The element as signatures name it ("float", '%' for a bound class, with its types).
  const char* elementName;
  const std::type_info* const* elementTypes;
};
// The method `name` of the array class `cls`.
void DefineArrayMethod(py::handle cls, const char* name, const ArrayOperations& operations, ArrayMethod method);
// __init__(size, value = defaultValue) and __init__(sequence).
void DefineArrayConstructors(py::handle cls, const ArrayOperations& operations, py::object defaultValue);
// __reduce__: the class `name` as unpickling finds it (FindContainerClass) with a snapshot.
void DefineArrayReduce(py::handle cls, const ArrayOperations& operations, const char* name, const char* submodule);


// ---------------------------------------------------------------------------------------------
// Element conversions.
// ---------------------------------------------------------------------------------------------

// An element as an independent Python value: numbers, str, a copy of a class element, or the
// engine object a pointer refers to.
template <typename T>
py::object ValueToPython(const T& element) {
  using U = std::remove_const_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return py::bool_(LoadValue(element));
  } else if constexpr (std::is_same_v<U, char>) {
    // The byte read as unsigned is the code point (Latin-1).
    PyObject* s = PyUnicode_FromOrdinal(static_cast<unsigned char>(element));
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
  } else if constexpr (std::is_arithmetic_v<U>) {
    return py::cast(element);
  } else if constexpr (kElementKind<U> == ElementKind::kString) {
    return DecodeUtf8(element.data(), element.size());
  } else if constexpr (kElementKind<U> == ElementKind::kEnginePointer) {
    return py::cast(element, py::return_value_policy::reference);
  } else {
    return py::cast(U(element), py::return_value_policy::move);
  }
}

// A Python object that refers to `element` in place. An existing wrapper of that element is
// returned as is (it already pins it); a new one pins the element and keeps `owner` alive.
template <typename T>
py::object PinnedElementView(T& element, py::handle owner) {
  if (py::object existing = FindPythonObject(&element, typeid(T))) return existing;
  py::object view = py::cast(&element, py::return_value_policy::reference);
  AttachReference(view, owner, &element, sizeof(T));
  return view;
}

// Converts a sequence item, raising the conversion error when it does not convert. A None
// given for a class element raises pybind11's reference_cast_error (no match).
template <typename T>
T ConvertItem(py::handle item) {
  return CastOrThrow<T>(item);
}

// ---------------------------------------------------------------------------------------------
// Storage changes with the pin check.
// ---------------------------------------------------------------------------------------------

template <typename T>
void GuardGrowth(const DynamicArray<T>& a, size_t required) {
  if (required > a.capacity() && a.HasStorage()) {
    CheckElementsNotPinned(a.data(), a.capacity() * sizeof(T), "Cannot grow or reallocate the array");
  }
}

template <typename T>
void GuardRemoval(const DynamicArray<T>& a, size_t newSize) {
  if (newSize < a.size()) {
    CheckElementsNotPinned(a.data() + newSize, (a.size() - newSize) * sizeof(T), "Cannot remove elements");
    if constexpr (!std::is_trivially_copyable_v<T>) {
      for (size_t i = newSize; i < a.size(); ++i) pyb::CheckReplaceable(a[i]);  // storage the elements own
    }
  }
}

// Elements that point into memory they do not own: the array's owner keeps the Python object the
// element was copied from alive (found by the loaded value's address; the temporary view of an
// implicit conversion included).
template <typename T>
void KeepElementSource(const DynamicArray<T>& a, const T& value) {
  if constexpr (pyb::kHasNonOwning<T>) {
    if (py::object source = FindPythonObject(&value, typeid(T))) {
      pyb::KeepWithOwner(FindPythonObject(&a, typeid(DynamicArray<T>)), source);
    }
  }
}

// A new Python object owning `copy`, which views what the array `source` views.
template <typename T>
py::object NewArrayObject(DynamicArray<T>&& copy, py::handle source) {
  py::object result = py::cast(std::move(copy));
  if constexpr (pyb::kHasNonOwning<T>) pyb::KeepWithOwner(result, source);
  return result;
}

template <typename T>
void CheckedPushBack(DynamicArray<T>& a, T&& value) {
  GuardGrowth(a, a.size() + 1);
  a.PushBack(std::move(value));
}

// Appends the items of a 1-dimensional contiguous buffer of exactly T's format in one copy.
// Returns false (nothing done) when `source` offers no such buffer.
template <typename T>
bool TryAppendBuffer(DynamicArray<T>& a, py::handle source) {
  if constexpr (!std::is_arithmetic_v<T> || std::is_same_v<T, char>) {
    return false;  // char items are one-character strings, never numbers
  } else {
    if (!PyObject_CheckBuffer(source.ptr())) return false;
    Py_buffer view;
    if (PyObject_GetBuffer(source.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
      PyErr_Clear();
      return false;
    }
    struct Release {
      Py_buffer* v;
      ~Release() { PyBuffer_Release(v); }
    } release{&view};
    const char* format = view.format ? view.format : "B";
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    const bool matches = view.ndim == 1 && view.itemsize == static_cast<Py_ssize_t>(sizeof(T)) &&
                         format[0] != '\0' && format[1] == '\0' &&
                         (format[0] == ScalarFormat<T>()[0] ||
                          (std::is_same_v<T, int> && format[0] == 'l' && sizeof(long) == sizeof(int)));
    if (!matches) return false;
    const size_t n = static_cast<size_t>(view.shape ? view.shape[0] : view.len / view.itemsize);
    const size_t total = a.size() + n;
    GuardGrowth(a, total);
    a.Reserve(total);
    const T* first = static_cast<const T*>(view.buf);
    a.AppendRange(first, first + n);
    return true;
  }
}

// Appends the items of a Python sequence: one exact reservation for its length (for at most
// kMaxReserveFromLen items: a longer len() is believed as the items arrive), then each item
// converted and appended. Items that fail raise; those appended before stay, except
// when an item converts to no element at all (None for a class element): then the call
// counts as not matching and the array is put back to its former length, so pybind11's
// second pass cannot append the earlier items twice.
template <typename T>
void AppendSequence(DynamicArray<T>& a, py::handle sequence, std::vector<py::object>* keepers = nullptr) {
  if (py::object same = FindPythonObject(&a, typeid(DynamicArray<T>)); same && same.is(sequence)) {
    const size_t n = a.size();
    GuardGrowth(a, n + n);
    a.Reserve(n + n);  // exactly, as for any other sequence
    a.AppendRange(a.data(), a.data() + n);
    return;
  }
  if (TryAppendBuffer(a, sequence)) return;
  const Py_ssize_t length = PyObject_Size(sequence.ptr());
  if (length < 0) throw py::error_already_set();
  const size_t start = a.size();
  const size_t reserve = start + pyb::ReserveFromLen(length);
  if (reserve > a.capacity()) {
    GuardGrowth(a, reserve);
    a.Reserve(reserve);
  }
  const Py_ssize_t m = PySequence_Size(sequence.ptr());
  if (m < 0) throw py::error_already_set();
  try {
    for (Py_ssize_t i = 0; i < m; ++i) {
      py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(sequence.ptr(), i));
      if (!item) throw py::error_already_set();
      if constexpr (pyb::kHasNonOwning<T>) {
        auto loaded = pyb::LoadField<T>(item);
        item = py::object();
        CheckedPushBack(a, std::move(loaded.value));
        if (keepers) {
          keepers->push_back(std::move(loaded.keeper));
        } else {
          pyb::KeepWithOwner(FindPythonObject(&a, typeid(DynamicArray<T>)), loaded.keeper);
        }
      } else {
        T value = ConvertItem<T>(item);
        item = py::object();  // release a view of our own element before a possible growth
        CheckedPushBack(a, std::move(value));
      }
    }
  } catch (py::reference_cast_error&) {
    GuardRemoval(a, start);
    a.Resize(start);
    throw;
  }
}

// ---------------------------------------------------------------------------------------------
// Shared by arrays and spans.
// ---------------------------------------------------------------------------------------------

// A new list of independent copies of [first, first + n).
template <typename T>
py::list ToPyList(const T* first, size_t n) {
  py::list list(n);
  for (size_t i = 0; i < n; ++i) {
    py::object item = ValueToPython(first[i]);
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
  }
  return list;
}

// A new NumPy array owning a copy of [first, first + n) (numeric elements).
template <typename T>
py::object ToNumpyCopy(const T* first, size_t n) {
  using U = std::remove_const_t<T>;
  LoadNumpy();
  py::array_t<U> array(static_cast<py::ssize_t>(n));
  U* out = array.mutable_data();
  if constexpr (std::is_same_v<U, bool>) {
    for (size_t i = 0; i < n; ++i) out[i] = LoadValue(first[i]);
  } else if (n) {
    std::memcpy(out, first, n * sizeof(U));
  }
  return array;
}

// A new container owning copies of [first, first + n), capacity n, default allocator.
template <typename T>
py::object CopyIntoContainer(const T* first, size_t n) {
  using U = std::remove_const_t<T>;
  DynamicArray<U> copy;
  copy.Reallocate(n);
  copy.AppendRange(first, first + n);
  return py::cast(std::move(copy));
}

// JSON text helpers: bool elements are written from their normalised values.
template <typename T>
std::string ArrayText(const DynamicArray<T>& a, bool withName) {
  if constexpr (std::is_same_v<T, bool>) {
    DynamicArray<bool> normalised;
    normalised.Reserve(a.size());
    for (const bool& b : a) normalised.PushBack(LoadValue(b));
    return withName ? ToRepr(normalised) : ToReprJson(normalised);
  } else {
    return withName ? ToRepr(a) : ToReprJson(a);
  }
}

template <typename T>
bool ArraysEqual(const DynamicArray<T>& x, const DynamicArray<T>& y) {
  if constexpr (std::is_same_v<T, bool>) {  // stored bytes
    return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size()) == 0);
  } else {
    return x == y;
  }
}

// ---------------------------------------------------------------------------------------------
// BindDynamicArray<T, Variant>.
// ---------------------------------------------------------------------------------------------

template <typename T>
py::object ArrayElement(py::handle source, size_t index, py::handle parent) {
  DynamicArray<T>& a = source.cast<DynamicArray<T>&>();
  if (index >= a.size()) throw py::index_error();
  T& element = a[index];
  if constexpr (kElementKind<T> == ElementKind::kClass) {
    return PinnedElementView(element, parent);
  } else if constexpr (kElementKind<T> == ElementKind::kEnginePointer) {
    return py::reinterpret_steal<py::object>(
        py::detail::make_caster<T>::cast(element, py::return_value_policy::reference_internal, parent));
  } else {
    return ValueToPython(element);
  }
}

template <typename T>
int ArrayGetBuffer(PyObject* exporter, Py_buffer* view, int flags) {
  try {
    py::detail::type_caster_base<DynamicArray<T>> caster;
    if (!caster.load(exporter, false) || !caster.value) return BufferFailure(view, "Error getting buffer");
    const auto& a = *static_cast<const DynamicArray<T>*>(caster.value);
    return FillBuffer(exporter, view, flags, {a.data(), a.size(), 1, sizeof(T), ScalarFormat<T>(), false});
  } catch (...) {
    return BufferFailure(view, "Error getting buffer");
  }
}

template <typename T>
bool ApplyWithElement(const ElementCall& call) {
  using Array = DynamicArray<T>;
  py::detail::make_caster<T> caster;
  if (!caster.load(call.element, call.convert) || !call.othersLoaded) return false;
  if (!call.target) throw py::reference_cast_error();
  const T& value = py::detail::cast_op<const T&>(caster);
  if (call.method == ArrayMethod::kConstructFilled) {
    auto& holder = *static_cast<py::detail::value_and_holder*>(call.target);
    py::object source;
    if constexpr (pyb::kHasNonOwning<T>) source = FindPythonObject(&value, typeid(T));
    Array a;
    a.Reallocate(call.count);  // exactly size elements, also for 0
    a.Resize(call.count, value);
    holder.value_ptr() = new Array(std::move(a));
    // The new object keeps the source of its elements alive.
    if constexpr (pyb::kHasNonOwning<T>) pyb::KeepWithOwner(py::handle(reinterpret_cast<PyObject*>(holder.inst)), source);
    return true;
  }
  Array& a = *static_cast<Array*>(call.target);
  if (call.method == ArrayMethod::kSetItem) {
    if (call.count >= a.size()) throw py::index_error();
    if constexpr (!std::is_trivially_copyable_v<T>) {
      CheckElementsNotPinned(&a[call.count], sizeof(T), "Cannot replace the element");
      pyb::CheckReplaceable(a[call.count]);
    }
    KeepElementSource(a, value);
    a[call.count] = value;
  } else if (call.method == ArrayMethod::kAppend) {
    KeepElementSource(a, value);
    CheckedPushBack(a, T(value));
  } else {  // kResizeFilled
    GuardGrowth(a, call.count);
    GuardRemoval(a, call.count);
    if (call.count > a.size()) KeepElementSource(a, value);
    a.Resize(call.count, value);
  }
  return true;
}

template <typename T, unsigned Variant>
const ArrayOperations& ArrayOperationsOf() {
  using Array = DynamicArray<T>;
  static const ArrayOperations operations = [] {
    ArrayOperations o{};
    o.type = &typeid(Array);
    o.size = [](const void* a) { return static_cast<const Array*>(a)->size(); };
    o.capacity = [](const void* a) { return static_cast<const Array*>(a)->capacity(); };
    o.clear = [](void* array) {
      Array& a = *static_cast<Array*>(array);
      GuardRemoval(a, 0);
      a.Clear();
    };
    o.reserve = [](void* array, size_t capacity) {
      Array& a = *static_cast<Array*>(array);
      GuardGrowth(a, capacity);
      a.Reserve(capacity);
    };
    o.resize = [](void* array, size_t size) {
      Array& a = *static_cast<Array*>(array);
      GuardGrowth(a, size);
      GuardRemoval(a, size);
      a.Resize(size);
    };
    o.extendSequence = [](void* array, py::handle sequence) { AppendSequence(*static_cast<Array*>(array), sequence); };
    o.extendArray = [](void* array, const void* source) {
      Array& a = *static_cast<Array*>(array);
      const Array& other = *static_cast<const Array*>(source);
      GuardGrowth(a, a.size() + other.size());
      if constexpr (pyb::kHasNonOwning<T>) {
        pyb::KeepWithOwner(FindPythonObject(&a, typeid(Array)), FindPythonObject(&other, typeid(Array)));
      }
      a.AppendRange(other.data(), other.data() + other.size());
    };
    if constexpr (!(Variant & kNoText)) {
      o.text = [](const void* a, bool withName) { return ArrayText(*static_cast<const Array*>(a), withName); };
    }
    if constexpr (!(Variant & kNoEquality)) {
      o.equal = [](const void* x, const void* y) {
        return ArraysEqual(*static_cast<const Array*>(x), *static_cast<const Array*>(y));
      };
    }
    o.withElement = &ApplyWithElement<T>;
    o.constructFromSequence = [](py::detail::value_and_holder& holder, py::handle sequence) {
      Array a;
      if constexpr (pyb::kHasNonOwning<T>) {
        // The new object keeps the sources of its elements alive.
        std::vector<py::object> keepers;
        AppendSequence(a, sequence, &keepers);
        holder.value_ptr() = new Array(std::move(a));
        for (const py::object& keeper : keepers) {
          pyb::KeepWithOwner(py::handle(reinterpret_cast<PyObject*>(holder.inst)), keeper);
        }
      } else {
        AppendSequence(a, sequence);
        holder.value_ptr() = new Array(std::move(a));
      }
    };
    o.reducePayload = [](const void* array) {
      const Array& a = *static_cast<const Array*>(array);
      py::object payload;
      if constexpr (kElementKind<T> == ElementKind::kNumeric && !std::is_same_v<T, char>) {
        payload = ToNumpyCopy(a.data(), a.size());  // a snapshot, never a view of live storage
      } else {
        payload = ToPyList(a.data(), a.size());  // char: one-character strings, which unpickle
        if constexpr (pyb::kHasNonOwning<T>) {
          for (py::handle item : payload) pyb::KeepWithOwner(item, FindPythonObject(&a, typeid(Array)));
        }
      }
      return payload;
    };
    if constexpr (kElementKind<T> == ElementKind::kNumeric) {
      o.numpyCopy = [](const void* array) {
        const Array& a = *static_cast<const Array*>(array);
        return ToNumpyCopy(a.data(), a.size());
      };
    }
    o.elementName = pyb::SignatureName<T>::kName.text;
    o.elementTypes = pyb::SignatureName<T>::kTypes.data();
    return o;
  }();
  return operations;
}

template <typename T>
py::object ArrayIterator(py::object self) {
  return MakeIterator<T>(self, self.cast<const DynamicArray<T>&>().size(), &ArrayElement<T>);
}

template <typename T>
py::list ArrayList(py::object self) {
  const DynamicArray<T>& a = self.cast<const DynamicArray<T>&>();
  py::list list = ToPyList(a.data(), a.size());
  if constexpr (pyb::kHasNonOwning<T>) {
    for (py::handle item : list) pyb::KeepWithOwner(item, self);
  }
  return list;
}

template <typename T>
py::object ArrayCopy(py::object self) {
  return NewArrayObject(DynamicArray<T>(self.cast<const DynamicArray<T>&>()), self);
}

template <typename T, unsigned Variant>
py::object BindDynamicArray(py::module_& module, const char* name, const char* submodule) {
  using Array = DynamicArray<T>;
  constexpr ElementKind kind = kElementKind<T>;
  constexpr bool numeric = kind == ElementKind::kNumeric;

  auto setup = [](PyHeapTypeObject* heapType) {
    if constexpr (numeric) {
      heapType->as_buffer.bf_getbuffer = &ArrayGetBuffer<T>;
      heapType->as_buffer.bf_releasebuffer = &ReleaseBuffer;
    }
  };
  // An array of raw actor or constraint pointers holds them while it lives (actor_holders.h).
  using Holder = std::conditional_t<std::is_same_v<T, Actor*> || std::is_same_v<T, Constraint*>,
                                    RecordPointersHolder<Array>, std::unique_ptr<Array>>;
  py::class_<Array, Holder> cls(module, name, py::buffer_protocol(), py::custom_type_setup(setup));

  const ArrayOperations& operations = ArrayOperationsOf<T, Variant>();
  pyb::DefineDefaultConstructor(cls, &pyb::NewInstance<Array>);

  // The default element, made once; each call copies from it.
  py::object defaultValue;
  if constexpr (kind == ElementKind::kClass) {
    defaultValue = py::cast(T(), py::return_value_policy::move);
  } else if constexpr (kind == ElementKind::kEnginePointer) {
    defaultValue = py::none();
  } else {
    defaultValue = ValueToPython(T());
  }
  DefineArrayConstructors(cls, operations, defaultValue);
  if constexpr (numeric) DefineArrayMethod(cls, "__array__", operations, ArrayMethod::kNumpy);
  DefineArrayMethod(cls, "__len__", operations, ArrayMethod::kLen);
  DefineArrayMethod(cls, "__bool__", operations, ArrayMethod::kBool);
  cls.def("__getitem__", ElementMethod{&ArrayElement<T>});
  DefineArrayMethod(cls, "__setitem__", operations, ArrayMethod::kSetItem);
  cls.def("__iter__", ObjectMethod{&ArrayIterator<T>});
  DefineArrayReduce(cls, operations, name, submodule);
  DefineArrayMethod(cls, "append", operations, ArrayMethod::kAppend);
  DefineArrayMethod(cls, "extend", operations, ArrayMethod::kExtendSequence);
  DefineArrayMethod(cls, "extend", operations, ArrayMethod::kExtendArray);
  DefineArrayMethod(cls, "clear", operations, ArrayMethod::kClear);
  DefineArrayMethod(cls, "empty", operations, ArrayMethod::kEmpty);
  DefineArrayMethod(cls, "size", operations, ArrayMethod::kSize);
  DefineArrayMethod(cls, "capacity", operations, ArrayMethod::kCapacity);
  DefineArrayMethod(cls, "reserve", operations, ArrayMethod::kReserve);
  DefineArrayMethod(cls, "resize", operations, ArrayMethod::kResize);
  DefineArrayMethod(cls, "resize", operations, ArrayMethod::kResizeFilled);
  cls.def("tolist", ListMethod{&ArrayList<T>});
  if constexpr (!(Variant & kNoText)) {
    DefineArrayMethod(cls, "__repr__", operations, ArrayMethod::kRepr);
    DefineArrayMethod(cls, "__str__", operations, ArrayMethod::kStr);
  }
  if constexpr (!(Variant & kNoEquality)) {
    DefineArrayMethod(cls, "__eq__", operations, ArrayMethod::kEq);
    DefineArrayMethod(cls, "__ne__", operations, ArrayMethod::kNe);
  }
  cls.def("__copy__", ObjectMethod{&ArrayCopy<T>});
  cls.def("__deepcopy__", ObjectMemoMethod{&ArrayCopy<T>}, py::arg("memo"));
  AddGuardedImplicitConversion<Array, &IsSequence>();
  return cls;
}

// ---------------------------------------------------------------------------------------------
// BindPySpan<T>.
// ---------------------------------------------------------------------------------------------

// The span behind a span object, without the argument casters of py_span.h (which turn
// buffers and sequences into spans for engine calls).
template <typename T>
PySpan<T>& SpanOf(py::handle object) {
  py::detail::type_caster_base<PySpan<T>> caster;
  if (!caster.load(object, false) || !caster.value) throw py::reference_cast_error();
  return *static_cast<PySpan<T>*>(caster.value);
}

template <typename T>
py::object SpanElement(py::handle source, size_t index, py::handle parent) {
  PySpan<T>& span = SpanOf<T>(source);
  if (index >= span.size) throw py::index_error();
  T& element = span.data[index];
  if constexpr (kElementKind<T> == ElementKind::kEnginePointer) {
    // A span of const pointers hands out objects that keep nothing alive.
    constexpr auto policy =
        std::is_const_v<T> ? py::return_value_policy::reference : py::return_value_policy::reference_internal;
    return py::reinterpret_steal<py::object>(
        py::detail::make_caster<std::remove_const_t<T>>::cast(element, policy, parent));
  } else if constexpr (kElementKind<T> == ElementKind::kClass && !std::is_const_v<T>) {
    // In place; the span pins the memory it views when it was built over a container.
    return py::reinterpret_steal<py::object>(py::detail::make_caster<T>::cast(
        &element, py::return_value_policy::reference_internal, parent));
  } else {
    return ValueToPython(element);
  }
}

template <typename T>
int SpanGetBuffer(PyObject* exporter, Py_buffer* view, int flags) {
  using Layout = NumericLayout<std::remove_const_t<T>>;
  using Scalar = typename Layout::Scalar;
  try {
    py::detail::type_caster_base<PySpan<T>> caster;
    if (!caster.load(exporter, false) || !caster.value) return BufferFailure(view, "Error getting buffer");
    const auto& span = *static_cast<const PySpan<T>*>(caster.value);
    return FillBuffer(exporter, view, flags,
                      {span.data, span.size, Layout::kComponents, sizeof(Scalar), ScalarFormat<Scalar>(),
                       std::is_const_v<T>});
  } catch (...) {
    return BufferFailure(view, "Error getting buffer");
  }
}

template <typename T>
size_t SpanSize(py::object self) {
  return SpanOf<T>(self).size;
}

template <typename T>
py::object SpanIterator(py::object self) {
  return MakeIterator<T>(self, SpanOf<T>(self).size, &SpanElement<T>);
}

template <typename T>
py::list SpanList(py::object self) {
  const PySpan<T>& span = SpanOf<T>(self);
  return ToPyList(span.data, span.size);
}

template <typename T>
py::object SpanCopy(py::object self) {
  const PySpan<T>& span = SpanOf<T>(self);
  return CopyIntoContainer(span.data, span.size);
}

// A NumPy view of the span's memory whose base is the span object: the span keeps its container
// alive and pins the viewed elements.
template <typename T>
py::object SpanNumpy(py::object self) {
  using Layout = NumericLayout<std::remove_const_t<T>>;
  using Scalar = typename Layout::Scalar;
  const PySpan<T>& span = SpanOf<T>(self);
  LoadNumpy();
  if (!span.data) return py::array_t<Scalar>(0);
  const auto* data = reinterpret_cast<const Scalar*>(span.data);
  py::array array(py::dtype::of<Scalar>(), {static_cast<py::ssize_t>(span.size * Layout::kComponents)},
                  {static_cast<py::ssize_t>(sizeof(Scalar))}, data, self);
  if constexpr (std::is_const_v<T>) array.attr("setflags")(py::arg("write") = false);
  return array;
}

template <typename T>
py::object BindPySpan(py::module_& module, const char* name, const char* /*submodule*/) {
  using Span = PySpan<T>;
  using U = std::remove_const_t<T>;
  using Owner = DynamicArray<U>;
  constexpr bool numeric = NumericLayout<U>::kIsNumeric;
  static_assert(std::is_const_v<T> || std::is_trivially_copyable_v<T>,
                "a writable span assigns elements in place, which needs trivially copyable elements");

  auto setup = [](PyHeapTypeObject* heapType) {
    if constexpr (numeric) {
      heapType->as_buffer.bf_getbuffer = &SpanGetBuffer<T>;
      heapType->as_buffer.bf_releasebuffer = &ReleaseBuffer;
    }
  };
  py::class_<Span> cls(module, name, py::buffer_protocol(), py::custom_type_setup(setup));
  pyb::DefineDefaultConstructor(cls, &pyb::NewInstance<Span>);
  // Only a container instance: a temporary converted from a Python sequence would die with
  // the call. The span keeps the container alive and pins the elements it views.
  cls.def(
      "__init__",
      [](py::detail::value_and_holder& vh, Owner& array) {
        py::object arrayObject = FindPythonObject(&array, typeid(Owner));
        vh.value_ptr() = new Span(array.data(), array.size());
        py::handle self(reinterpret_cast<PyObject*>(vh.inst));
        if (array.data()) {
          AttachPin(self, arrayObject, array.data(), array.size() * sizeof(U));
        } else {
          py::detail::keep_alive_impl(self, arrayObject);
        }
      },
      py::detail::is_new_style_constructor(), py::arg("array").noconvert());
  cls.def("__len__", SizeMethod{&SpanSize<T>});
  cls.def("__getitem__", ElementMethod{&SpanElement<T>});
  cls.def("__setitem__", [](py::object self, size_t index, const U& value) {
    if constexpr (std::is_const_v<T>) {
      (void)self, (void)index, (void)value;
      throw py::type_error("Cannot modify a const Span");
    } else {
      Span& span = SpanOf<T>(self);
      if (index >= span.size) throw py::index_error();
      span.data[index] = value;
    }
  });
  cls.def("__iter__", ObjectMethod{&SpanIterator<T>});
  cls.def("tolist", ListMethod{&SpanList<T>});
  cls.def("__copy__", ObjectMethod{&SpanCopy<T>});
  cls.def("__deepcopy__", ObjectMemoMethod{&SpanCopy<T>}, py::arg("memo"));
  if constexpr (numeric) {
    cls.def("__array__", NumpyMethod{&SpanNumpy<T>}, py::arg("dtype") = py::none(), py::arg("copy") = py::none());
  }
  return cls;
}

}  // namespace kelvo
