/*
 * Builds pybind11 function records by hand, so that many bindings can share one implementation
 * function and differ in the three data words stored in their record. A Signature gathers the text
 * and the types that pybind11 turns into the visible signature: arguments first, then one Returns,
 * which closes the type list. Start fills a record from it, and Finish adds the argument names and
 * registers the function. The remaining functions load C++ instances by type_info instead of by
 * template type.
 */
#include "generic_function.h"

namespace kelvo::pyb {

// Each "%" in the text takes the next entry of _types, so types must be listed in the order of
// their "%" signs. The incoming list ends with a null pointer.
Signature& Signature::Arg(const char* text, const std::type_info* const* types) {
  if (_count > 0) _text += ", ";
  _text += '{';
  _text += text;
  _text += '}';
  for (const std::type_info* const* t = types; *t; ++t) _types.push_back(*t);
  ++_count;
  return *this;
}

Signature& Signature::Class(const std::type_info& type) {
  // A local array is enough, because Arg copies the pointers and type_info objects live as long as
  // the program.
  const std::type_info* types[] = {&type, nullptr};
  return Arg("%", types);
}

Signature& Signature::Returns(const char* text, const std::type_info* const* types) {
  _text += ") -> ";
  _text += text;
  for (const std::type_info* const* t = types; *t; ++t) _types.push_back(*t);
  // pybind11 expects this null right after the last type used by a "%"; an argument added later
  // would land behind it.
  _types.push_back(nullptr);
  return *this;
}

Signature& Signature::ReturnsClass(const std::type_info& type) {
  const std::type_info* types[] = {&type, nullptr};
  return Returns("%", types);
}

GenericFunction::unique_function_record GenericFunction::Start(Impl impl, const Data& data,
                                                               const Signature& signature) {
  unique_function_record rec = make_function_record();
  _record = rec.get();
  for (size_t i = 0; i < 3; ++i) rec->data[i] = const_cast<void*>(data.words[i]);
  rec->impl = impl;
  rec->nargs_pos = static_cast<std::uint16_t>(signature.count());
  rec->has_args = false;
  rec->has_kwargs = false;
  return rec;
}

void GenericFunction::Finish(unique_function_record&& rec, const Signature& signature,
                             const std::vector<py::arg_v>& arguments) {
  // For a record already marked as a method, pybind11 inserts the self entry before the first
  // named argument.
  for (const py::arg_v& argument : arguments) py::detail::process_attribute<py::arg_v>::init(argument, rec.get());
  initialize_generic(std::move(rec), signature.text().c_str(), signature.types(), signature.count());
}

void AddMethod(py::handle cls, const char* name, const py::cpp_function& function) {
  py::object object = py::reinterpret_borrow<py::object>(cls);
  // Like py::class_::def, this also sets __hash__ to None when __eq__ is added to a class without
  // its own __hash__.
  py::detail::add_class_method(object, name, function);
}

namespace {

py::handle ConstructDefault(py::detail::function_call& call) {
  const auto make = reinterpret_cast<void* (*)()>(call.func.data[0]);
  // For a new-style constructor pybind11 passes a value_and_holder pointer in the first slot, not
  // a Python object. Only the value is set here; the dispatcher builds the holder afterwards.
  auto& holder = *reinterpret_cast<py::detail::value_and_holder*>(call.args[0].ptr());
  holder.value_ptr() = make();
  return py::none().release();
}

}  // namespace

void DefineDefaultConstructor(py::handle cls, void* (*make)()) {
  Signature signature;
  signature.Class(typeid(py::detail::value_and_holder)).Returns<py::detail::void_type>();
  DefineGenericMethod(cls, "__init__", &ConstructDefault, GenericFunction::Data{{reinterpret_cast<const void*>(make)}},
                      signature, {}, py::detail::is_new_style_constructor());
}

// Returns false on a mismatch, leaving *value untouched. None loads as a null pointer where
// conversion is allowed, so callers can get true with a null value.
bool LoadInstance(py::detail::function_call& call, size_t index, const std::type_info& type, void** value) {
  py::detail::type_caster_generic caster(type);
  if (!caster.load(call.args[index], call.args_convert[index])) return false;
  *value = caster.value;
  return true;
}

#if defined(PYBIND11_DETAILED_ERROR_MESSAGES)
static std::string CleanTypeName(const std::type_info& type) {
  std::string name = type.name();
  py::detail::clean_type_id(name);
  return name;
}
#endif

void* CastInstance(py::handle object, const std::type_info& type) {
  py::detail::type_caster_generic caster(type);
  if (!caster.load(object, true)) {
#if !defined(PYBIND11_DETAILED_ERROR_MESSAGES)
    throw py::cast_error(
        "Unable to cast Python instance to C++ type (#define "
        "PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)");
#else
    throw py::cast_error("Unable to cast Python instance of type " + (std::string)py::str(py::type::handle_of(object)) +
                         " to C++ type '" + CleanTypeName(type) + "'");
#endif
  }
  // None passes the load above as a null pointer and is refused here, so the result is never null.
  if (!caster.value) throw py::reference_cast_error();
  return caster.value;
}

}  // namespace kelvo::pyb
