// Non-template parts of the container bindings: class lookup for pickling, the instance
// lookup behind element views, and the buffer protocol slots.
#include "container_bindings.h"

#include <memory>

namespace kelvo {

namespace {

constexpr const char* kModuleName = "kelvo_physics_double";

// Shape and strides of one exported buffer, and its pin.
struct BufferState {
  Py_ssize_t shape[2];
  Py_ssize_t strides[2];
  void* pin = nullptr;
};

// Data address of a buffer over no storage: consumers get a valid pointer to zero bytes.
alignas(16) char kNoStorage[16];

}  // namespace

py::object FindContainerClass(const char* name, const char* submodule) {
  py::object module = py::module_::import(kModuleName);
  if (submodule) module = module.attr(submodule);
  return module.attr(name);
}

void CheckElementsNotPinned(const void* begin, size_t bytes, const char* what) {
  CheckNotPinned(begin, bytes, what);
}

int BufferFailure(Py_buffer* view, const char* message) {
  view->obj = nullptr;
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_BufferError, message);
  return -1;
}

int FillBuffer(PyObject* exporter, Py_buffer* view, int flags, const BufferLayout& layout) {
  view->obj = nullptr;
  if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE && layout.readOnly) {
    PyErr_SetString(PyExc_BufferError, "Writable buffer requested for readonly storage");
    return -1;
  }
  const size_t scalars = layout.count * layout.components;
  const size_t bytes = scalars * layout.itemSize;
  auto state = std::make_unique<BufferState>();
  state->shape[0] = static_cast<Py_ssize_t>(layout.count);
  state->shape[1] = static_cast<Py_ssize_t>(layout.components);
  state->strides[0] = static_cast<Py_ssize_t>(layout.components * layout.itemSize);
  state->strides[1] = static_cast<Py_ssize_t>(layout.itemSize);
  // The pin keeps growth, clear and shrinking from freeing the memory while it is exported.
  if (layout.data) state->pin = AcquireRawPin(layout.data, bytes);
  view->buf = layout.data ? const_cast<void*>(layout.data) : static_cast<void*>(kNoStorage);
  view->obj = exporter;
  Py_INCREF(exporter);
  view->len = static_cast<Py_ssize_t>(bytes);
  view->itemsize = static_cast<Py_ssize_t>(layout.itemSize);
  view->readonly = layout.readOnly ? 1 : 0;
  view->ndim = layout.components > 1 ? 2 : 1;
  view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(layout.format) : nullptr;
  view->shape = (flags & PyBUF_ND) == PyBUF_ND ? state->shape : nullptr;
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? state->strides : nullptr;
  view->suboffsets = nullptr;
  view->internal = state.release();
  return 0;
}

void ReleaseBuffer(PyObject* /*exporter*/, Py_buffer* view) {
  auto* state = static_cast<BufferState*>(view->internal);
  if (!state) return;
  if (state->pin) ReleaseRawPin(state->pin);
  delete state;
  view->internal = nullptr;
}

}  // namespace kelvo
