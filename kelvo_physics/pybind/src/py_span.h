#pragma once
// kelvo::PySpan<T>, the binding layer's view of an array, and the argument casters that turn a
// Python argument into one for an engine call. One template, SpanArgCaster<T>, serves every
// element type; T const makes a read-only (input) span, T mutable a writable (output) span.
//
// Read-only span of E: a DynamicArray<E> container is viewed in place and pinned; a Span/SpanConst
// object of E is viewed and kept; a one-dimensional (scalars) or (n, N) (NdArray<S, N> vectors)
// contiguous, aligned buffer of E's format is viewed and its export held; any other sized
// iterable (a misaligned or strided buffer included) is copied item by item into storage the
// caster owns, and an iteration that yields more or fewer items than len() raises TypeError. An
// item that does not convert makes the argument a mismatch (pybind11 tries the next overload); a
// None item where a class is expected is a null reference (reference_cast_error), which a bound
// call also takes as a mismatch and a record's setter does not turn into a conversion error.
//
// Writable span of E: only memory that can receive the results is accepted: a DynamicArray<E>
// container (pinned), a writable Span object of E, or a writable contiguous, aligned buffer of
// E's format. Anything else, a plain Python list included, raises TypeError "Incompatible
// argument type. ..." at once (no other overload is tried): results written into a temporary
// copy would be silently lost.
//
// Everything the caster holds (the pin, the buffer export, the source object, the owned copy) is
// released when the caster dies, after the bound call has returned; so while the engine reads
// or writes, a container cannot grow, shrink or be cleared (BufferError) and an exporter cannot
// free or move the buffer.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kelvo_core/math/value_types.h"
#include "kelvo_core/records/articulated_records.h"
#include "kelvo_core/utils/dynamic_array.h"
#include "kelvo_core/utils/format.h"
#include "kelvo_core/utils/span.h"
#include "len_hint.h"
#include "view_pins.h"

// kelvo::PySpan<T> itself is declared in kelvo_core/utils/span.h (view records hold it).

namespace kelvo::experimental {
enum class ControlType : int32_t;
}

namespace pybind11::detail {

// The buffer layout a span of E can view: scalars, or NdArray<Scalar, N> vectors as (n, N) arrays.
template <typename E, typename = void>
struct SpanBufferLayout {
  static constexpr bool kViewable = false;
};
template <typename E>
struct SpanBufferLayout<E, std::enable_if_t<std::is_arithmetic_v<E>>> {
  static constexpr bool kViewable = true;
  using Scalar = E;
  static constexpr int kDims = 1;
  static constexpr size_t kComponents = 1;
};
template <typename S, size_t N>
struct SpanBufferLayout<kelvo::NdArray<S, N>, std::enable_if_t<std::is_arithmetic_v<S>>> {
  static constexpr bool kViewable = true;
  using Scalar = S;
  static constexpr int kDims = 2;
  static constexpr size_t kComponents = N;
};

// The one-character struct formats that describe S in native byte order.
template <typename S>
bool AcceptsSpanFormat(char f) {
  if constexpr (std::is_same_v<S, double>) return f == 'd';
  else if constexpr (std::is_same_v<S, int>) return f == 'i' || f == 'l';  // item size is checked too
  else if constexpr (std::is_same_v<S, unsigned char>) return f == 'B';
  else return false;
}

// The texts of a refused writable argument (py_span.cpp): the element's reflected short name,
// the container class that would receive results and, for scalars, the NumPy dtype.
template <typename E>
struct WritableSpanText {
  static const char* ElementName();  // explicitly instantiated in py_span.cpp
  static const char* NumpyDtype();
};
[[noreturn]] void ThrowWritableSpanError(const char* element, handle containerClass, const char* dtype);
[[noreturn]] void ThrowSpanCountMismatch(handle src, Py_ssize_t length, const char* moreOrFewer);

template <typename T>
class SpanArgCaster {
 public:
  using E = std::remove_const_t<T>;
  using Value = kelvo::PySpan<T>;
  static constexpr bool kReadOnly = std::is_const_v<T>;
  static constexpr auto name = const_name("Span[") + make_caster<E>::name + const_name("]");

  SpanArgCaster() = default;
  SpanArgCaster(const SpanArgCaster&) = delete;
  SpanArgCaster& operator=(const SpanArgCaster&) = delete;
  ~SpanArgCaster() { Release(); }

  bool load(handle src, bool /*convert: both passes accept the same inputs*/) {
    Release();
    _value = Value();
    if (TryContainer(src) || TrySpanObject(src) || TryBuffer(src)) return true;
    if constexpr (kReadOnly) {
      return LoadCopy(src);
    } else {
      ThrowWritableSpanError(WritableSpanText<E>::ElementName(), get_type_handle(typeid(kelvo::DynamicArray<E>), false),
                             WritableSpanText<E>::NumpyDtype());
    }
  }

  // A span returned by a bound function becomes an object of the span class registered for its
  // type (SpanConstReal, SpanReal2, ...), holding a copy of the view record.
  static handle cast(const Value& src, return_value_policy, handle parent) {
    return type_caster_base<Value>::cast(src, return_value_policy::copy, parent);
  }

  // Hands what keeps the loaded span valid (the pin and source, the buffer export, or the
  // converted copy) to a new Python object: the span stays valid for as long as that object lives.
  object TakeKeeper() {
    auto* keep = new Keep{};
    keep->buffer = _buffer;
    keep->hasBuffer = _hasBuffer;
    keep->pin = _pin;
    keep->source = std::move(_source);
    keep->copy = std::move(_copy);
    _hasBuffer = false;
    _pin = nullptr;
    return capsule(keep, [](void* p) { delete static_cast<Keep*>(p); });
  }

  operator Value&() { return _value; }
  operator const Value&() const { return _value; }
  template <typename U>
  using cast_op_type = Value&;

 private:
  struct Keep {
    Py_buffer buffer{};
    bool hasBuffer = false;
    void* pin = nullptr;
    object source;
    kelvo::DynamicArray<E> copy;
    ~Keep() {
      if (hasBuffer) PyBuffer_Release(&buffer);
      if (pin) kelvo::pyb::ReleaseRawPin(pin);
    }
  };

  // A container of E (never a temporary converted from another object): viewed and pinned.
  bool TryContainer(handle src) {
    type_caster_base<kelvo::DynamicArray<E>> caster;
    if (!caster.load(src, false) || !caster.value) return false;
    auto& array = *static_cast<kelvo::DynamicArray<E>*>(caster.value);
    if (array.data()) _pin = kelvo::pyb::AcquireRawPin(array.data(), array.size() * sizeof(E));
    _source = reinterpret_borrow<object>(src);
    _value = Value(array.data(), array.size());
    return true;
  }

  // A span object of E (a read-only span also takes a const span object): viewed; the span
  // object keeps what it views valid.
  bool TrySpanObject(handle src) {
    if (TrySpanClass<E>(src)) return true;
    if constexpr (kReadOnly) return TrySpanClass<const E>(src);
    return false;
  }
  template <typename S>
  bool TrySpanClass(handle src) {
    type_caster_base<kelvo::PySpan<S>> caster;
    if (!caster.load(src, false) || !caster.value) return false;
    const auto& span = *static_cast<const kelvo::PySpan<S>*>(caster.value);
    _source = reinterpret_borrow<object>(src);
    _value = Value(span.data, span.size);
    return true;
  }

  bool TryBuffer(handle src) {
    using Layout = SpanBufferLayout<E>;
    if constexpr (!Layout::kViewable) {
      (void)src;
      return false;
    } else {
      using S = typename Layout::Scalar;
      if (!PyObject_CheckBuffer(src.ptr())) return false;
      const int flags = PyBUF_STRIDES | PyBUF_FORMAT | (kReadOnly ? 0 : PyBUF_WRITABLE);
      if (PyObject_GetBuffer(src.ptr(), &_buffer, flags) != 0) {
        PyErr_Clear();
        return false;
      }
      _hasBuffer = true;
      const char* format = _buffer.format;
      const auto scalar = static_cast<Py_ssize_t>(sizeof(S));
      bool viewable = _buffer.ndim == Layout::kDims && _buffer.itemsize == scalar && format != nullptr &&
                      format[0] != '\0' && format[1] == '\0' && AcceptsSpanFormat<S>(format[0]) &&
                      _buffer.strides != nullptr && _buffer.shape != nullptr &&
                      reinterpret_cast<uintptr_t>(_buffer.buf) % alignof(E) == 0;
      if (viewable && Layout::kDims == 1) {
        viewable = _buffer.strides[0] == scalar || _buffer.shape[0] <= 1;
      } else if (viewable) {
        viewable = _buffer.shape[1] == static_cast<Py_ssize_t>(Layout::kComponents) &&
                   _buffer.strides[1] == scalar &&
                   (_buffer.strides[0] == static_cast<Py_ssize_t>(sizeof(E)) || _buffer.shape[0] <= 1);
      }
      if (!viewable) {
        Release();
        return false;
      }
      _value = Value(static_cast<T*>(_buffer.buf), static_cast<size_t>(_buffer.shape[0]));
      return true;
    }
  }

  bool LoadCopy(handle src) {
    const Py_ssize_t length = PyObject_Length(src.ptr());
    if (length < 0) throw error_already_set();
    _copy.Clear();
    _copy.Reserve(kelvo::pyb::ReserveFromLen(length));
    object iterator = reinterpret_steal<object>(PyObject_GetIter(src.ptr()));
    if (!iterator) throw error_already_set();
    Py_ssize_t count = 0;
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
      object item = reinterpret_steal<object>(raw);
      if (count == length) ThrowSpanCountMismatch(src, length, "more");
      make_caster<E> caster;
      if (!caster.load(item, true)) return false;
      if constexpr (std::is_base_of_v<type_caster_generic, make_caster<E>>) {
        // None for a class element: a null reference, so the call matches no overload.
        if (!caster.value) throw reference_cast_error();
      }
      _copy.PushBack(cast_op<E>(caster));
      ++count;
    }
    if (PyErr_Occurred()) throw error_already_set();
    if (count != length) ThrowSpanCountMismatch(src, length, "fewer");
    _value = Value(_copy.data(), _copy.size());
    return true;
  }

  void Release() {
    if (_hasBuffer) {
      PyBuffer_Release(&_buffer);
      _hasBuffer = false;
    }
    if (_pin) {
      kelvo::pyb::ReleaseRawPin(_pin);
      _pin = nullptr;
    }
    _source = object();
  }

  Value _value;
  kelvo::DynamicArray<E> _copy;
  Py_buffer _buffer{};
  bool _hasBuffer = false;
  void* _pin = nullptr;
  object _source;
};

// Read-only spans: engine inputs.
template <>
class type_caster<kelvo::PySpan<const int>> : public SpanArgCaster<const int> {};
template <>
class type_caster<kelvo::PySpan<const double>> : public SpanArgCaster<const double> {};
// Bytes: bytes, bytearray, memoryview or a uint8 array are viewed; other sized iterables are
// copied item by item, each an integer in [0, 255]. Shown as Span[int].
template <>
class type_caster<kelvo::PySpan<const unsigned char>> : public SpanArgCaster<const unsigned char> {};
template <>
class type_caster<kelvo::PySpan<const kelvo::Real3>> : public SpanArgCaster<const kelvo::Real3> {};
template <>
class type_caster<kelvo::PySpan<const kelvo::NdArray<unsigned char, 4>>>
    : public SpanArgCaster<const kelvo::NdArray<unsigned char, 4>> {};
template <>
class type_caster<kelvo::PySpan<const kelvo::TransformRT>> : public SpanArgCaster<const kelvo::TransformRT> {};
template <>
class type_caster<kelvo::PySpan<const kelvo::ArticulatedJointFrictionParams>>
    : public SpanArgCaster<const kelvo::ArticulatedJointFrictionParams> {};
// The views of ArticulatedShapeInfo: strings (str, or bytes), joint types, cycle joints, DoF infos.
template <>
class type_caster<kelvo::PySpan<const kelvo::DynamicString>> : public SpanArgCaster<const kelvo::DynamicString> {};
template <>
class type_caster<kelvo::PySpan<const kelvo::ArticulatedJointType>>
    : public SpanArgCaster<const kelvo::ArticulatedJointType> {};
template <>
class type_caster<kelvo::PySpan<const kelvo::ArticulatedCycleJoint>>
    : public SpanArgCaster<const kelvo::ArticulatedCycleJoint> {};
template <>
class type_caster<kelvo::PySpan<const kelvo::ArticulatedDofInfo>> : public SpanArgCaster<const kelvo::ArticulatedDofInfo> {};
// Control types: a DynamicArrayControlType is viewed; a list of ControlType members is copied.
template <>
class type_caster<kelvo::PySpan<const kelvo::experimental::ControlType>>
    : public SpanArgCaster<const kelvo::experimental::ControlType> {};

// Writable spans: engine outputs.
template <>
class type_caster<kelvo::PySpan<double>> : public SpanArgCaster<double> {};
template <>
class type_caster<kelvo::PySpan<kelvo::Real2>> : public SpanArgCaster<kelvo::Real2> {};
template <>
class type_caster<kelvo::PySpan<kelvo::TransformRT>> : public SpanArgCaster<kelvo::TransformRT> {};

}  // namespace pybind11::detail
