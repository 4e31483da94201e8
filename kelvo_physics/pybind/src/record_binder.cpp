/*
 * Non-template half of the record binding: the dispatchers here work from type-erased data (a
 * keyword table, or a record type plus field offset) carried in the function's data words, so one
 * compiled body serves many record types. Construction converts the arguments into a fresh record
 * before handing it to the Python instance. Text properties find their field through the same
 * offset scheme, and values that refer to other memory leave a keeper with the owner.
 */
#include "record_binder.h"

namespace kelvo::pyb {

void LoadKeywords(const KeywordRecord& table, void* record, py::detail::function_call& call, size_t first,
                  py::object* keepers) {
  for (size_t i = 0; i < table.fields.size(); ++i) {
    const KeywordField& field = table.fields[i];
    // With first = 1, field 0 reads call.args[1], because args[0] carries the value_and_holder.
    keepers[i] = field.load(call.args[first + i], static_cast<char*>(record) + field.offset, field.name);
  }
}

py::handle ConstructFromKeywords(py::detail::function_call& call) {
  const KeywordRecord& table = *GenericFunction::Word<KeywordRecord>(call, 0);
  auto& holder = *reinterpret_cast<py::detail::value_and_holder*>(call.args[0].ptr());
  // The extra slot stays empty and still reaches KeepWithOwner below, which must therefore accept
  // an empty object.
  std::vector<py::object> keepers(table.fields.size() + 1);
  void* record = table.make();
  try {
    LoadKeywords(table, record, call, 1, keepers.data());
  } catch (...) {
    // The instance does not own the record until value_ptr is set, so a failed conversion has to
    // delete it here.
    table.destroy(record);
    throw;
  }
  holder.value_ptr() = record;
  for (const py::object& keeper : keepers) KeepWithOwner(py::handle(reinterpret_cast<PyObject*>(holder.inst)), keeper);
  return py::none().release();
}

Signature ConstructorSignature(size_t count) {
  Signature signature;
  signature.Class(typeid(py::detail::value_and_holder));
  for (size_t i = 0; i < count; ++i) signature.Arg<py::object>();
  signature.Returns<py::detail::void_type>();
  return signature;
}

void* LoadSelf(py::detail::function_call& call) {
  void* record = nullptr;
  if (!LoadInstance(call, 0, PropertyField::Record(call), &record)) return nullptr;
  // The argument loaded but holds no record, as with None; a T& cannot bind to that.
  if (!record) throw py::reference_cast_error();
  return record;
}

py::handle GetText(py::detail::function_call& call) {
  void* record = LoadSelf(call);
  if (!record) return PYBIND11_TRY_NEXT_OVERLOAD;
  const std::string_view& text = PropertyField::In<std::string_view>(record, call);
  return DecodeUtf8(text.data(), text.size()).release();
}

py::handle SetText(py::detail::function_call& call) {
  auto loaded = LoadStringView(call.args[1]);
  if (!loaded) throw py::reference_cast_error();  // does not match: TypeError
  StoreField(call.args[0], CastField<std::string_view>(call), std::move(*loaded));
  return py::none().release();
}

void DefineGenericProperty(py::handle cls, const char* name, GenericFunction& getter, GenericFunction& setter,
                           py::return_value_policy policy, const char* doc) {
  // What class_::def_property does with its attributes once the two functions exist (their docstrings
  // keep the signature alone).
  for (py::detail::function_record* rec : {GenericFunction::Record(getter), GenericFunction::Record(setter)}) {
    char* previous = rec->doc;
    py::detail::process_attributes<py::is_method, py::return_value_policy, py::return_value_policy, const char*>::init(
        py::is_method(cls), py::return_value_policy::reference_internal, policy, doc, rec);
    // The attributes leave rec->doc pointing at the caller's text, but a function record frees its
    // docstring with free(), so it needs its own heap copy.
    if (rec->doc && rec->doc != previous) {
      std::free(previous);
      rec->doc = PYBIND11_COMPAT_STRDUP(rec->doc);
    }
  }
  const py::detail::function_record* active = GenericFunction::Record(getter);
  // The property's docstring comes from the getter's record alone.
  const bool hasDoc = active->doc != nullptr && py::options::show_user_defined_docstrings();
  py::handle property(reinterpret_cast<PyObject*>(&PyProperty_Type));
  cls.attr(name) = property(getter, setter, py::none(), py::str(hasDoc ? active->doc : ""));
}

void RefuseCopy(py::handle self) { ThrowNotCopyable(self, false); }
void RefuseDeepCopy(py::handle self, const py::dict&) { ThrowNotCopyable(self, true); }

}  // namespace kelvo::pyb
