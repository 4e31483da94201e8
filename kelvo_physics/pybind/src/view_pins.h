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

// Raw pins for the buffer protocol (released in bf_releasebuffer). Call with the GIL held.
void* AcquireRawPin(const void* begin, size_t bytes);
void ReleaseRawPin(void* pin);

}  // namespace kelvo::pyb
