#pragma once
// kelvo::PySpan<T>, the binding layer's view of an array, and the argument casters of the
// read-only spans of ints and doubles.
//
// A read-only span argument accepts, without copying, a one-dimensional contiguous buffer of
// the element type (a NumPy array, an array.array, a memoryview), and otherwise copies the
// items of any sized iterable into storage the caster owns. The caster holds the buffer export
// until it is destroyed, after the bound call has returned, so the exporter can neither free
// nor move the memory while the engine reads it (a bytearray cannot be resized meanwhile).

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>

#include "kelvo_core/utils/dynamic_array.h"
#include "kelvo_core/utils/format.h"
#include "kelvo_core/utils/span.h"

// kelvo::PySpan<T> itself is declared in kelvo_core/utils/span.h (view records hold it).

namespace pybind11::detail {

template <typename T>
struct ReadOnlySpanTraits;
template <>
struct ReadOnlySpanTraits<int> {
  static bool AcceptsFormat(char f) { return f == 'i' || f == 'l'; }
};
template <>
struct ReadOnlySpanTraits<double> {
  static bool AcceptsFormat(char f) { return f == 'd'; }
};
template <>
struct ReadOnlySpanTraits<unsigned char> {
  static bool AcceptsFormat(char f) { return f == 'B'; }
};

template <typename T>
class ReadOnlySpanCaster {
 public:
  using Value = kelvo::PySpan<const T>;
  static constexpr auto name = const_name("Sequence[") + make_caster<T>::name + const_name("]");

  ReadOnlySpanCaster() = default;
  ReadOnlySpanCaster(const ReadOnlySpanCaster&) = delete;
  ReadOnlySpanCaster& operator=(const ReadOnlySpanCaster&) = delete;
  ~ReadOnlySpanCaster() { ReleaseBuffer(); }

  bool load(handle src, bool /*convert: both passes accept the same inputs*/) {
    ReleaseBuffer();
    _value = Value();
    if (TryView(src)) return true;
    return LoadCopy(src);
  }

  // A span returned by a bound function becomes an object of the span class registered for
  // its type (SpanConstInt, SpanConstReal), holding a copy of the view record.
  static handle cast(const Value& src, return_value_policy, handle parent) {
    return type_caster_base<Value>::cast(src, return_value_policy::copy, parent);
  }

  // Hands what keeps the loaded span valid (the buffer export, or the converted copy of the
  // items) to a new Python object: the span stays valid for as long as that object lives.
  object TakeKeeper() {
    struct Keep {
      Py_buffer buffer;
      bool hasBuffer;
      kelvo::DynamicArray<T> copy;
      ~Keep() {
        if (hasBuffer) PyBuffer_Release(&buffer);
      }
    };
    auto* keep = new Keep{_buffer, _hasBuffer, std::move(_copy)};
    _hasBuffer = false;
    return capsule(keep, [](void* p) { delete static_cast<Keep*>(p); });
  }

  operator Value&() { return _value; }
  operator const Value&() const { return _value; }
  template <typename U>
  using cast_op_type = Value&;

 private:
  bool TryView(handle src) {
    if (!PyObject_CheckBuffer(src.ptr())) return false;
    if (PyObject_GetBuffer(src.ptr(), &_buffer, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
      PyErr_Clear();
      return false;
    }
    _hasBuffer = true;
    const char* format = _buffer.format;
    const bool viewable = _buffer.ndim == 1 && _buffer.itemsize == static_cast<Py_ssize_t>(sizeof(T)) &&
                          format != nullptr && format[0] != '\0' && format[1] == '\0' &&
                          ReadOnlySpanTraits<T>::AcceptsFormat(format[0]) && _buffer.strides != nullptr &&
                          _buffer.strides[0] == _buffer.itemsize &&
                          reinterpret_cast<uintptr_t>(_buffer.buf) % alignof(T) == 0;
    if (!viewable) {
      ReleaseBuffer();
      return false;
    }
    _value = Value(static_cast<const T*>(_buffer.buf), static_cast<size_t>(_buffer.shape[0]));
    return true;
  }

  bool LoadCopy(handle src) {
    const Py_ssize_t length = PyObject_Length(src.ptr());
    if (length < 0) throw error_already_set();
    _copy.Resize(static_cast<size_t>(length));
    object iterator = reinterpret_steal<object>(PyObject_GetIter(src.ptr()));
    if (!iterator) throw error_already_set();
    Py_ssize_t count = 0;
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
      object item = reinterpret_steal<object>(raw);
      if (count == length) ThrowCountMismatch(src, length, "more");
      make_caster<T> caster;
      if (!caster.load(item, true)) return false;
      _copy.data()[count++] = cast_op<T>(caster);
    }
    if (PyErr_Occurred()) throw error_already_set();
    if (count != length) ThrowCountMismatch(src, length, "fewer");
    _value = Value(_copy.data(), _copy.size());
    return true;
  }

  [[noreturn]] static void ThrowCountMismatch(handle src, Py_ssize_t length, const char* moreOrFewer) {
    const std::string type = str(type::handle_of(src).attr("__name__"));
    throw type_error(kelvo::FormatString("Iterating the %s object yielded %s items than its len() of %zd.",
                                         type.c_str(), moreOrFewer, length));
  }

  void ReleaseBuffer() {
    if (_hasBuffer) {
      PyBuffer_Release(&_buffer);
      _hasBuffer = false;
    }
  }

  Value _value;
  kelvo::DynamicArray<T> _copy;
  Py_buffer _buffer{};
  bool _hasBuffer = false;
};

template <>
class type_caster<kelvo::PySpan<const int>> : public ReadOnlySpanCaster<int> {};
template <>
class type_caster<kelvo::PySpan<const double>> : public ReadOnlySpanCaster<double> {};
// Bytes: a one-dimensional contiguous buffer of format "B" (bytes, bytearray, memoryview, a uint8
// array) is viewed; other sized iterables are copied item by item, each an integer in [0, 255].
template <>
class type_caster<kelvo::PySpan<const unsigned char>> : public ReadOnlySpanCaster<unsigned char> {
 public:
  static constexpr auto name = const_name("Span[int]");
};

}  // namespace pybind11::detail
