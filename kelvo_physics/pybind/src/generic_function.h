#pragma once
// Python functions whose argument handling is compiled once for many C++ types. The binding
// library compiles a new dispatcher, argument loader and signature for every function object it
// wraps; the record binder would so compile one getter and one setter per field of every record.
// A GenericFunction instead takes
//   - a dispatcher (`impl`): a plain function that loads call.args itself and reads what it serves
//     (a record's type, a field's offset and name, a table) from the function record's three data
//     words, so that one dispatcher serves every field of one C++ type;
//   - the signature that help() shows, put together at run time (Signature) exactly as the library
//     puts it together at compile time: "({<arg>}, {<arg>}) -> <result>", a bound class standing
//     as '%' with its type in the type list;
//   - the usual attributes (name, is_method, sibling, policies, arguments), processed as the
//     library processes them.
// What Python sees (names, signatures, docstrings, overload resolution, errors) is what the
// library's own function objects show.

#include <pybind11/pybind11.h>

#include <string>
#include <typeinfo>
#include <vector>

namespace kelvo::pyb {

namespace py = pybind11;

// The binding library's Python name of a C++ type as a signature shows it ("float", "%" for a
// bound class, "Optional[%]"), with the types its '%' refer to (null-terminated).
template <typename A>
struct SignatureName {
  static constexpr auto kName = py::detail::make_caster<A>::name;
  static constexpr auto kTypes = decltype(kName)::types();
};

class Signature {
 public:
  Signature& Arg(const char* text, const std::type_info* const* types);
  Signature& Class(const std::type_info& type);  // a bound class, '%'
  template <typename A>
  Signature& Arg() {
    return Arg(SignatureName<A>::kName.text, SignatureName<A>::kTypes.data());
  }
  // The result ends the signature.
  Signature& Returns(const char* text, const std::type_info* const* types);
  Signature& ReturnsClass(const std::type_info& type);
  template <typename R>
  Signature& Returns() {
    return Returns(SignatureName<R>::kName.text, SignatureName<R>::kTypes.data());
  }

  const std::string& text() const { return _text; }
  const std::type_info* const* types() const { return _types.data(); }
  size_t count() const { return _count; }

 private:
  std::string _text = "(";
  std::vector<const std::type_info*> _types;
  size_t _count = 0;
};

class GenericFunction : public py::cpp_function {
 public:
  using Impl = py::handle (*)(py::detail::function_call& call);
  struct Data {
    const void* words[3] = {nullptr, nullptr, nullptr};
  };

  // The arguments `arguments` (keyword names with defaults) are added after `extra`.
  template <typename... Extra>
  GenericFunction(Impl impl, const Data& data, const Signature& signature, const std::vector<py::arg_v>& arguments,
                  const Extra&... extra) {
    unique_function_record rec = Start(impl, data, signature);
    py::detail::process_attributes<Extra...>::init(extra..., rec.get());
    Finish(std::move(rec), signature, arguments);
  }
  template <typename... Extra>
  GenericFunction(Impl impl, const Data& data, const Signature& signature, const Extra&... extra)
      : GenericFunction(impl, data, signature, std::vector<py::arg_v>(), extra...) {}

  // The function's record (attributes may still change, as class_::def_property changes them).
  static py::detail::function_record* Record(const GenericFunction& function) { return function._record; }

  // Data word `i` of the called function.
  template <typename P>
  static const P* Word(const py::detail::function_call& call, size_t i) {
    return static_cast<const P*>(call.func.data[i]);
  }

 private:
  unique_function_record Start(Impl impl, const Data& data, const Signature& signature);
  void Finish(unique_function_record&& rec, const Signature& signature, const std::vector<py::arg_v>& arguments);

  py::detail::function_record* _record = nullptr;
};

// Adds `function` to the class `cls` as class_::def does.
void AddMethod(py::handle cls, const char* name, const py::cpp_function& function);

// class_::def for a generic function: the method `name` of `cls` (an overload when one exists).
template <typename... Extra>
void DefineGenericMethod(py::handle cls, const char* name, GenericFunction::Impl impl,
                         const GenericFunction::Data& data, const Signature& signature,
                         const std::vector<py::arg_v>& arguments, const Extra&... extra) {
  GenericFunction function(impl, data, signature, arguments, py::name(name), py::is_method(cls),
                           py::sibling(py::getattr(cls, name, py::none())), extra...);
  AddMethod(cls, name, function);
}

// A default constructor (new-style: `__init__(self)`) making the native value with `make`.
void DefineDefaultConstructor(py::handle cls, void* (*make)());
template <typename T>
void* NewInstance() {
  return new T();
}

// The native object that argument `index` of `call` holds as an instance of the bound class
// `type`, loaded as the binding library loads a `T&` argument (conversions as the call allows):
// false when it does not load (the call does not match). `*value` is null when it loads but holds
// no value (the library then raises reference_cast_error once all arguments have loaded).
bool LoadInstance(py::detail::function_call& call, size_t index, const std::type_info& type, void** value);
// `object.cast<T&>()` for the bound class `type`: its conversion error when it does not load,
// reference_cast_error when it holds no value.
void* CastInstance(py::handle object, const std::type_info& type);

}  // namespace kelvo::pyb
