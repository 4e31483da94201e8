#pragma once
// Arguments that carry model or mesh files, shared by the model submodule and the shape loading
// functions: file contents in memory ("Span[str]") and failures of calls that name a file.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "kelvo_core/utils/dynamic_array.h"
#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/span.h"

namespace kelvo::pyb {

// File contents for the duration of one call. In order:
// 1. a bytes object is viewed in place;
// 2. a one-dimensional buffer of contiguous single bytes of format "b", or a bytearray, is viewed in
//    place (its export is held for the call, so a bytearray cannot be resized meanwhile);
// 3. any other object with a length is iterated and each item converted to one byte as a single
//    character (a one-character str below 256 or a one-byte bytes object) into `owned`: the length
//    failing raises its Python error, an item of another type makes the argument not match, a str of
//    the wrong length, a character at or above 256 or None raises ValueError. An iteration yielding
//    more items than the length grows the array; fewer leave the rest zero.
struct ByteData {
  Span<const char> span;
  DynamicArray<uint8_t> owned;
  pybind11::object source;
  std::shared_ptr<Py_buffer> buffer;
};

bool LoadByteData(pybind11::handle src, ByteData& value);

// Raises Error ("file(line): message") for a failed call on a file, with the note "Model file:
// <path>" so that the traceback names the file. Returns when `error` holds no failure.
void ThrowIfFileError(const Error& error, std::string_view path);

}  // namespace kelvo::pyb

namespace pybind11::detail {

template <>
struct type_caster<kelvo::pyb::ByteData> {
  PYBIND11_TYPE_CASTER(kelvo::pyb::ByteData, const_name("Span[str]"));
  bool load(handle src, bool) { return kelvo::pyb::LoadByteData(src, value); }
};

}  // namespace pybind11::detail
