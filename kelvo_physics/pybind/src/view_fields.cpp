/*
 * Borrows text from Python strings without copying it, pairing each view with the object that owns
 * the characters, and builds the copy-refusal error and the conversion docstrings used by the
 * bindings.
 */
#include "view_fields.h"

#include <string>

namespace kelvo::pyb {

std::optional<Loaded<std::string_view>> LoadStringView(py::handle obj) {
  if (PyUnicode_Check(obj.ptr())) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);  // cached in the str object
    if (!text) {
      // A str with a lone surrogate has no UTF-8 form. The pending Python error is cleared because
      // the empty result already reports the failure.
      PyErr_Clear();
      return std::nullopt;
    }
    return Loaded<std::string_view>{std::string_view(text, static_cast<size_t>(size)),
                                    py::reinterpret_borrow<py::object>(obj)};
  }
  // Bytes are taken as they are, without a UTF-8 check.
  if (PyBytes_Check(obj.ptr())) {
    return Loaded<std::string_view>{
        std::string_view(PyBytes_AS_STRING(obj.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(obj.ptr()))),
        py::reinterpret_borrow<py::object>(obj)};
  }
  return std::nullopt;
}

void ThrowNotCopyable(py::handle self, bool deep) {
  std::string text = py::str(py::type::handle_of(self).attr("__name__"));
  text += " cannot be copied because it contains non-owning members (Span, StringView, or pointer).";
  if (deep) text += " Shallow copy is not currently allowed either, to prevent mistakes.";
  throw py::type_error(text);
}

}  // namespace kelvo::pyb

namespace kelvo::pyb {

std::string ConversionDoc(const char* prefix, const char* otherFullName) {
  std::string_view name(otherFullName);
  // Keeps what follows the last "::": in "kelvo::Real3" it is found at 5, so 7 characters go and
  // "Real3" remains.
  if (const size_t colon = name.rfind("::"); colon != std::string_view::npos) name.remove_prefix(colon + 2);
  const std::string other(name);
  return std::string(prefix) + " :class:`~ranvilor.physics." + other + "`.\n\nArgs:\n    src (" + other +
         "): Source data.";
}

}  // namespace kelvo::pyb
