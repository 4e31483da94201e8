/*
 * Gives one call a char span over file contents by trying three routes in turn: a view of a bytes
 * object, a view of an accepted buffer, then an item-by-item copy. Each route fills the same
 * ByteData, whose span points into the Python object's memory or into the record's own array, so
 * the record must outlive any use of the span. Failures of calls on a file are raised separately,
 * as a Python exception that carries the path as a note.
 */
#include "file_args.h"

#include <string_view>

#include "len_hint.h"
#include "pybind_helpers.h"

namespace kelvo::pyb {

namespace py = pybind11;

namespace {

bool ViewBytes(py::handle src, ByteData& value) {
  if (!PyBytes_Check(src.ptr())) return false;
  value.span = Span<const char>(PyBytes_AS_STRING(src.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(src.ptr())));
  value.source = py::reinterpret_borrow<py::object>(src);
  return true;
}

// Any failure here only means "not viewed": the caller copies instead.
bool ViewBuffer(py::handle src, ByteData& value) {
  PyObject* obj = src.ptr();
  if (!PyObject_CheckBuffer(obj)) return false;
  auto* raw = new Py_buffer();
  if (PyObject_GetBuffer(obj, raw, PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
    PyErr_Clear();
    // A failed PyObject_GetBuffer leaves no export to release, so just the structure is freed.
    delete raw;
    return false;
  }
  // From here on the deleter ends the export, also on the early returns below.
  std::shared_ptr<Py_buffer> buffer(raw, [](Py_buffer* b) {
    PyBuffer_Release(b);
    delete b;
  });
  if (buffer->ndim != 1 || buffer->itemsize != 1) return false;
  // A bytearray exports format "B", hence its own type check on the next line.
  const bool signedBytes = buffer->format != nullptr && std::string_view(buffer->format) == "b";
  if (!signedBytes && !PyByteArray_Check(obj)) return false;
  if (buffer->strides != nullptr && buffer->strides[0] != 1) return false;
  value.span = Span<const char>(static_cast<const char*>(buffer->buf), static_cast<size_t>(buffer->shape[0]));
  value.source = py::reinterpret_borrow<py::object>(src);
  value.buffer = std::move(buffer);
  return true;
}

bool CopyItems(py::handle src, ByteData& value) {
  const Py_ssize_t length = PyObject_Length(src.ptr());
  if (length < 0) throw py::error_already_set();
  value.owned.Clear();
  value.owned.Reserve(ReserveFromLen(length));
  for (py::handle item : py::iter(src)) {
    py::detail::make_caster<char> byte;
    if (!byte.load(item, true)) return false;
    const char c = py::detail::cast_op<char>(byte);  // ValueError for None and wrong lengths
    value.owned.PushBack(static_cast<uint8_t>(c));
  }
  // Set after the loop, because growing the array can move its storage.
  value.span = Span<const char>(reinterpret_cast<const char*>(value.owned.data()), value.owned.size());
  value.source = py::reinterpret_borrow<py::object>(src);
  return true;
}

}  // namespace

bool LoadByteData(py::handle src, ByteData& value) {
  return ViewBytes(src, value) || ViewBuffer(src, value) || CopyItems(src, value);
}

void ThrowIfFileError(const Error& error, std::string_view path) {
  if (error.IsOK()) return;
  const KelvoErrorException exception(error);
  py::object type = py::module_::import("kelvo_physics_double").attr("Error");
  py::object instance = type(EscapedText(exception.what()));
  instance.attr("add_note")(py::str("Model file: {}").format(EscapedText(path)));
  // error_already_set captures the interpreter's current error, so the instance with its note has
  // to be set first.
  PyErr_SetObject(type.ptr(), instance.ptr());
  throw py::error_already_set();
}

}  // namespace kelvo::pyb
