#pragma once

// View safety: one mechanism for every container, record and span.
//
// A Python object that points into memory owned by something else (an element of a
// container, a sub-record or array field of a record, a span, an exported buffer, a NumPy
// array over a container) "pins" the byte range it points into and keeps the owner alive.
// An operation that would free, move or destroy pinned memory (growth past the capacity,
// clear, shrinking resize, replacing a record field or element that holds owning members)
// checks the range first and raises BufferError instead. Everything else works in place
// through the views.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <typeinfo>

namespace kelvo::pyb {

namespace py = pybind11;

// True when a live pin overlaps [begin, begin + bytes).
bool IsPinned(const void* begin, size_t bytes);

// Number of live pins (for tests and diagnostics).
size_t GetNumPins();

// Raises BufferError "<what> while views of it exist (...)" when [begin, begin + bytes) is pinned.
void CheckNotPinned(const void* begin, size_t bytes, const char* what);

// A capsule that holds one pin over [begin, begin + bytes) and a strong reference to
// `owner`; the pin is released when the capsule dies. Use it as the base of a NumPy array.
py::capsule MakePin(py::handle owner, const void* begin, size_t bytes);

// Ties a new pin to the lifetime of `view`: `owner` stays alive and the range stays pinned
// for as long as `view` exists.
void AttachPin(py::handle view, py::handle owner, const void* begin, size_t bytes);

// AttachPin for a reference object: `view` stands for memory inside `owner` (a field of a record,
// an element of a container). Besides the pin, `owner` becomes the view's root owner.
void AttachReference(py::handle view, py::handle owner, const void* begin, size_t bytes);

// Ties a memory hold over [begin, begin + bytes) to the lifetime of `view` (a span, view record or
// exported buffer over engine memory): the engine may free that memory (an actor destroyed, an array
// outgrown), but the allocator keeps it, with its last contents, until `view` dies
// (kelvo_core/utils/memory_holds.h). Nothing happens for an empty range.
void AttachMemoryHold(py::handle view, const void* begin, size_t bytes);

// The object that owns the memory `obj` stands for: follows reference objects to their owners.
py::handle RootOwner(py::handle obj);

// Keeps `keeper` alive as long as the root owner of `writer`. Used when a non-owning value (a span,
// a string view, a view record) is stored into memory that `writer` stands for: the keeper keeps
// the viewed memory valid. Keepers accumulate until the owner dies. Nothing happens when either
// is empty or None, or when both have the same root owner.
void KeepWithOwner(py::handle writer, py::handle keeper);

// The Python object that wraps `pointer` as an instance of the class of `type`, or an empty
// object when none does.
py::object FindPythonObject(const void* pointer, const std::type_info& type);

// A new Python str decoded from UTF-8 (strict); a decoding failure raises UnicodeDecodeError.
py::object DecodeUtf8(const char* data, size_t size);

// Raw pins for the buffer protocol (released in bf_releasebuffer). Call with the GIL held.
void* AcquireRawPin(const void* begin, size_t bytes);
void ReleaseRawPin(void* pin);

}  // namespace kelvo::pyb
