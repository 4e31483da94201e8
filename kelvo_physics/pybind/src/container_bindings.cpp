// Non-template parts of the container bindings: class lookup for pickling, the instance
// lookup behind element views, the buffer protocol slots and the arrays' generic methods.
#include "container_bindings.h"

#include <memory>

namespace kelvo {

namespace {

// Holds the container binding code that does not depend on the element type. Buffer requests
// arrive through the type slots, are described by a BufferLayout and answered by FillBuffer, whose
// shape, strides and pin live until ReleaseBuffer. Array methods share one handler,
// CallArrayMethod: each bound method carries a pointer to its type's ArrayOperations and a method
// code, and the handler loads the arguments, then calls the matching operation. The signature
// built at definition time and the argument positions read at call time must therefore agree.
constexpr const char* kModuleName = "kelvo_physics_double";

// Shape and strides of one exported buffer, and its pin.
struct BufferState {
  // Both entries are filled even for one-dimensional data; `ndim` tells the consumer how many to
  // read. Five vectors of three 8-byte doubles give shape {5, 3} and strides {24, 8}.
  Py_ssize_t shape[2];
  Py_ssize_t strides[2];
  void* pin = nullptr;
};

// Data address of a buffer over no storage: consumers get a valid pointer to zero bytes.
alignas(16) char kNoStorage[16];

}  // namespace

py::object ReturnSelf(py::object self) { return self; }

// A null `submodule` means the class sits in the top-level module. The lookup is by name at call
// time, so a class that was renamed or moved makes it raise a Python error.
py::object FindContainerClass(const char* name, const char* submodule) {
  py::object module = py::module_::import(kModuleName);
  if (submodule) module = module.attr(submodule);
  return module.attr(name);
}

void CheckElementsNotPinned(const void* begin, size_t bytes, const char* what) {
  CheckNotPinned(begin, bytes, what);
}

// Leaves `obj` null, as the buffer protocol requires on failure. An error that is already pending
// is kept because it says more than the general `message`.
int BufferFailure(Py_buffer* view, const char* message) {
  view->obj = nullptr;
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_BufferError, message);
  return -1;
}

// Everything that can throw, the allocation and the pin, comes before `view->obj` is set and the
// exporter's reference is taken. An exception then leaves no reference behind, and the unique_ptr
// frees the state.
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
  // An array without storage has a null data pointer, so it exports the static block with length 0
  // and takes no pin.
  view->buf = layout.data ? const_cast<void*>(layout.data) : static_cast<void*>(kNoStorage);
  view->obj = exporter;
  // This reference keeps the exporter alive while the buffer is in use; PyBuffer_Release gives it
  // back.
  Py_INCREF(exporter);
  view->len = static_cast<Py_ssize_t>(bytes);
  view->itemsize = static_cast<Py_ssize_t>(layout.itemSize);
  view->readonly = layout.readOnly ? 1 : 0;
  view->ndim = layout.components > 1 ? 2 : 1;
  // The format is handed out only on request. A null format tells the consumer to treat the data
  // as unsigned bytes.
  view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(layout.format) : nullptr;
  view->shape = (flags & PyBUF_ND) == PyBUF_ND ? state->shape : nullptr;
  // PyBUF_STRIDES contains the PyBUF_ND bit, so the whole mask has to be compared: a plain
  // non-zero test would also hand strides to a consumer that asked for the shape only. Leaving
  // them out loses nothing because the data is contiguous in C order.
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? state->strides : nullptr;
  view->suboffsets = nullptr;
  // Ownership of the state passes to the view here, and `shape` and `strides` point into it, so it
  // must not be freed before ReleaseBuffer.
  view->internal = state.release();
  return 0;
}

// Undoes what FillBuffer stored in `internal`. It must not drop the exporter's reference, since
// PyBuffer_Release does that itself after calling this slot.
void ReleaseBuffer(PyObject* /*exporter*/, Py_buffer* view) {
  auto* state = static_cast<BufferState*>(view->internal);
  if (!state) return;
  if (state->pin) ReleaseRawPin(state->pin);
  delete state;
  view->internal = nullptr;
}

namespace {

bool TakesOtherArray(ArrayMethod method) {
  return method == ArrayMethod::kEq || method == ArrayMethod::kNe || method == ArrayMethod::kExtendArray;
}
// The count is argument 1 for all of these. Three of them also take an element, which then follows
// as argument 2.
bool TakesCount(ArrayMethod method) {
  return method == ArrayMethod::kReserve || method == ArrayMethod::kResize || method == ArrayMethod::kSetItem ||
         method == ArrayMethod::kResizeFilled || method == ArrayMethod::kConstructFilled;
}
bool TakesElement(ArrayMethod method) {
  return method == ArrayMethod::kSetItem || method == ArrayMethod::kResizeFilled || method == ArrayMethod::kAppend ||
         method == ArrayMethod::kConstructFilled;
}
bool Constructs(ArrayMethod method) {
  return method == ArrayMethod::kConstructFilled || method == ArrayMethod::kConstructSequence;
}

// The class an array's __reduce__ names.
struct ArrayClassName {
  // The pointers are stored as given, without copying the text, so both strings must outlive the
  // class. A null `submodule` stands for the top-level module.
  const char* name;
  const char* submodule;
};

// Serves every method in ArrayMethod. Arguments that do not load return the try-next marker, so
// pybind11 goes on to the next overload, such as the other `extend` or `__init__`; an exception
// from an operation passes through to pybind11.
py::handle CallArrayMethod(py::detail::function_call& call) {
  const auto& operations = *pyb::GenericFunction::Word<ArrayOperations>(call, 0);
  const auto method = static_cast<ArrayMethod>(reinterpret_cast<uintptr_t>(call.func.data[1]));
  // The arguments load as the binding library loads them: all of them in order, then the null
  // checks. A constructor's first argument is the new instance's value_and_holder.
  void* self = nullptr;
  void* other = nullptr;
  py::detail::make_caster<size_t> count;
  bool loaded = true;
  if (Constructs(method)) {
    // No array exists yet, so `self` is the value_and_holder that the construct operations fill
    // with a new one.
    self = call.args[0].ptr();
  } else {
    loaded = pyb::LoadInstance(call, 0, *operations.type, &self);
  }
  if (TakesOtherArray(method)) {
    // The load stands to the left of `&& loaded` so that it runs even when `self` has already
    // failed to load.
    loaded = pyb::LoadInstance(call, 1, *operations.type, &other) && loaded;
  } else if (TakesCount(method)) {
    loaded = count.load(call.args[1], call.args_convert[1]) && loaded;
  } else if (method == ArrayMethod::kExtendSequence || method == ArrayMethod::kConstructSequence) {
    loaded = py::isinstance<py::sequence>(call.args[1]) && loaded;
  }
  if (TakesElement(method)) {
    // append(x) finds its element at argument 1, while a[3] = x has the index at 1 and the element
    // at 2.
    const size_t at = method == ArrayMethod::kAppend ? 1 : 2;
    // `count` is read only if it was loaded; append passes 0. The element is still unloaded here,
    // because only withElement knows its type, and a null `self` is also left to withElement to
    // reject.
    const ElementCall element{method, self, loaded && TakesCount(method) ? static_cast<size_t>(count) : 0,
                              call.args[at], call.args_convert[at], loaded};
    if (!operations.withElement(element)) return PYBIND11_TRY_NEXT_OVERLOAD;
    return py::none().release();
  }
  if (!loaded) return PYBIND11_TRY_NEXT_OVERLOAD;
  // An argument can load and still hold no value, as None does. pybind11 treats
  // reference_cast_error as an overload that does not match, so a null pointer never reaches the
  // operations below.
  if (!self || (TakesOtherArray(method) && !other)) throw py::reference_cast_error();
  switch (method) {
    case ArrayMethod::kLen:
    case ArrayMethod::kSize:
      return PyLong_FromSize_t(operations.size(self));
    case ArrayMethod::kCapacity:
      return PyLong_FromSize_t(operations.capacity(self));
    case ArrayMethod::kBool:
      return py::bool_(operations.size(self) != 0).release();
    case ArrayMethod::kEmpty:
      return py::bool_(operations.size(self) == 0).release();
    case ArrayMethod::kRepr:
    case ArrayMethod::kStr:
      return py::detail::make_caster<std::string>::cast(operations.text(self, method == ArrayMethod::kRepr),
                                                         call.func.policy, call.parent);
    case ArrayMethod::kEq:
      return py::bool_(operations.equal(self, other)).release();
    case ArrayMethod::kNe:
      return py::bool_(!operations.equal(self, other)).release();
    case ArrayMethod::kClear:
      operations.clear(self);
      break;
    case ArrayMethod::kReserve:
      operations.reserve(self, static_cast<size_t>(count));
      break;
    case ArrayMethod::kResize:
      operations.resize(self, static_cast<size_t>(count));
      break;
    case ArrayMethod::kExtendSequence:
      operations.extendSequence(self, call.args[1]);
      break;
    case ArrayMethod::kExtendArray:
      operations.extendArray(self, other);
      break;
    case ArrayMethod::kReduce: {
      py::object payload = operations.reducePayload(self);
      const auto& cls = *pyb::GenericFunction::Word<ArrayClassName>(call, 2);
      // Unpickling calls the class with the payload as its single argument, which lands in the
      // constructor taking a sequence.
      return py::make_tuple(FindContainerClass(cls.name, cls.submodule), py::make_tuple(payload)).release();
    }
    case ArrayMethod::kNumpy: {
      py::object array = operations.numpyCopy(self);
      // numpyCopy already returns an independent array, so without a dtype it is handed over as
      // is; otherwise astype converts it.
      if (call.args[1].is_none()) return array.release();
      return array.attr("astype")(call.args[1]).release();
    }
    case ArrayMethod::kConstructSequence:
      operations.constructFromSequence(*reinterpret_cast<py::detail::value_and_holder*>(self), call.args[1]);
      break;
    case ArrayMethod::kSetItem:  // the element-taking methods returned above
    case ArrayMethod::kResizeFilled:
    case ArrayMethod::kAppend:
    case ArrayMethod::kConstructFilled:
      break;
  }
  return py::none().release();
}

// Binds one method, pairing its signature with the data words that CallArrayMethod reads back: the
// operations in word 0, the method code in word 1 and `word` in word 2, which only kReduce uses.
// `operations` is stored by address and must outlive the class. A new ArrayMethod needs a case
// here and in the handler.
void DefineArrayMethodWith(py::handle cls, const char* name, const ArrayOperations& operations, ArrayMethod method,
                           const void* word, py::object defaultValue) {
  pyb::Signature signature;
  signature.Class(Constructs(method) ? typeid(py::detail::value_and_holder) : *operations.type);
  const pyb::GenericFunction::Data data{
      {&operations, reinterpret_cast<const void*>(static_cast<uintptr_t>(method)), word}};
  // Captures `signature` by reference, so each case must finish adding arguments and the return
  // type before it calls define().
  const auto define = [&](const auto&... extra) {
    pyb::DefineGenericMethod(cls, name, &CallArrayMethod, data, signature, {}, extra...);
  };
  const auto element = [&] { signature.Arg(operations.elementName, operations.elementTypes); };
  switch (method) {
    case ArrayMethod::kLen:
    case ArrayMethod::kSize:
    case ArrayMethod::kCapacity:
      signature.Returns<size_t>();
      return define();
    case ArrayMethod::kBool:
    case ArrayMethod::kEmpty:
      signature.Returns<bool>();
      return define();
    case ArrayMethod::kRepr:
    case ArrayMethod::kStr:
      signature.Returns<std::string>();
      return define();
    case ArrayMethod::kEq:
    case ArrayMethod::kNe:
      signature.Class(*operations.type).Returns<bool>();
      // With is_operator, an operand of another type yields NotImplemented instead of a TypeError,
      // and Python falls back to its own comparison.
      return define(py::is_operator());
    case ArrayMethod::kClear:
      signature.Returns<py::detail::void_type>();
      return define();
    case ArrayMethod::kReserve:
      signature.Arg<size_t>().Returns<py::detail::void_type>();
      return define(py::arg("capacity"));
    case ArrayMethod::kResize:
      signature.Arg<size_t>().Returns<py::detail::void_type>();
      return define(py::arg("size"));
    case ArrayMethod::kExtendSequence:
      signature.Arg<py::sequence>().Returns<py::detail::void_type>();
      return define(py::arg("sequence"));
    case ArrayMethod::kExtendArray:
      signature.Class(*operations.type).Returns<py::detail::void_type>();
      return define(py::arg("sequence"));
    case ArrayMethod::kReduce:
      signature.Returns<py::tuple>();
      return define();
    case ArrayMethod::kNumpy:
      signature.Arg<py::object>().Arg<py::object>().Returns<py::object>();
      return define(py::arg("dtype") = py::none(), py::arg("copy") = py::none());
    case ArrayMethod::kSetItem:
      signature.Arg<size_t>();
      element();
      signature.Returns<py::detail::void_type>();
      return define();
    case ArrayMethod::kResizeFilled:
      signature.Arg<size_t>();
      element();
      signature.Returns<py::detail::void_type>();
      return define(py::arg("size"), py::arg("value"));
    case ArrayMethod::kAppend:
      element();
      signature.Returns<py::detail::void_type>();
      return define(py::arg("item"));
    case ArrayMethod::kConstructFilled:
      signature.Arg<size_t>();
      element();
      signature.Returns<py::detail::void_type>();
      // is_new_style_constructor makes pybind11 pass the value_and_holder as the first argument,
      // which the handler relies on. The default makes Array(4) valid: four copies of
      // `defaultValue`.
      return define(py::detail::is_new_style_constructor(), py::arg("size"), py::arg("value") = defaultValue);
    case ArrayMethod::kConstructSequence:
      signature.Arg<py::sequence>().Returns<py::detail::void_type>();
      return define(py::detail::is_new_style_constructor(), py::arg("sequence"));
  }
}

}  // namespace

void DefineArrayMethod(py::handle cls, const char* name, const ArrayOperations& operations, ArrayMethod method) {
  DefineArrayMethodWith(cls, name, operations, method, nullptr, py::object());
}

// pybind11 tries overloads in the order they are defined. Array(3) matches the size form at once;
// for Array([1, 2]) the list does not load as a count, so the call moves on to the sequence form.
void DefineArrayConstructors(py::handle cls, const ArrayOperations& operations, py::object defaultValue) {
  DefineArrayMethodWith(cls, "__init__", operations, ArrayMethod::kConstructFilled, nullptr, std::move(defaultValue));
  DefineArrayMethodWith(cls, "__init__", operations, ArrayMethod::kConstructSequence, nullptr, py::object());
}

void DefineArrayReduce(py::handle cls, const ArrayOperations& operations, const char* name, const char* submodule) {
  // Read by every call for as long as the class exists, which is as long as the process.
  const auto* target = new ArrayClassName{name, submodule};
  DefineArrayMethodWith(cls, "__reduce__", operations, ArrayMethod::kReduce, target, py::object());
}

}  // namespace kelvo
