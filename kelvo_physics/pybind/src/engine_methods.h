#pragma once
// Engine operations bound as methods of their Python class, written once for every Scene and Actor
// method:
//
//   EngineMethod<&Scene::GetGravity>()        (self, args...) -> result
//   EngineMethod<&Actor::GetContactPointsWorld>()  a span result becomes a PySpan (its span class);
//                                             it and view records hold the engine memory they
//                                             point into while they live (held_view.h)
//   EngineMethod<&Scene::SetSolverParams>()   an operation whose last parameter is kelvo::Error&:
//                                             the method passes a zeroed Error and raises Error
//                                             ("file(line): message") when the engine sets it
//
// Every method first checks that no other thread is stepping the object's scene (Scene::CheckAccess)
// and raises Error if one is: a scene belongs to one thread at a time.

#include <pybind11/pybind11.h>

#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kelvo/actor.h"
#include "kelvo/constraint.h"
#include "kelvo/experimental.h"
#include "kelvo/scene.h"
#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/span.h"
#include "held_view.h"

namespace kelvo::pyb {

namespace py = pybind11;

inline void GuardAccess(const Scene& scene) {
  Error error{};
  scene.CheckAccess(error);
  ThrowIfError(error);
}
inline void GuardAccess(const Actor& actor) { GuardAccess(*actor.GetScene()); }
inline void GuardAccess(const Constraint& constraint) { GuardAccess(*constraint.GetScene()); }
// Newton-Euler terms and IK solvers check the access to their scene themselves, through their Error.
inline void GuardAccess(const experimental::NewtonEulerTerms&) {}
inline void GuardAccess(const experimental::IKSolver&) {}

// The call of a scene factory (Scene::CreateRigidActor, ...) with the record a keyword form built:
// an Error set by the engine is raised.
template <auto Create, typename Params>
auto CallFactory(Scene& self, const Params& params) {
  GuardAccess(self);
  Error error{};
  auto* created = (self.*Create)(params, error);
  ThrowIfError(error);
  return created;
}

// A text argument that is a str (its UTF-8 text) or bytes; anything else, bytearray included, does
// not match. The text stays valid while the argument lives (the whole call).
struct TextView {
  std::string_view text;
};

// An engine parameter as the Python method takes it: text parameters (std::string_view) as TextView.
template <typename T>
using PyArg = std::conditional_t<std::is_same_v<std::decay_t<T>, std::string_view>, TextView, T>;
template <typename T>
decltype(auto) EngineArg(T&& arg) {
  if constexpr (std::is_same_v<std::decay_t<T>, TextView>) {
    return arg.text;
  } else {
    return std::forward<T>(arg);
  }
}

// An engine span as bindings take or return it: a PySpan (argument: the span casters of py_span.h;
// result: an object of the span class registered for the element type); other types as they are.
template <typename A>
struct BoundArg {
  using type = A;
};
template <typename T>
struct BoundArg<Span<T>> {
  using type = PySpan<T>;
};
// A result that points into engine memory (a span, a view record) is returned as a HeldView: the
// Python object keeps that memory allocated while it lives (held_view.h).
template <typename R>
struct BoundResult {
  using type = R;
};
template <typename R>
  requires(SReflect::HasRecordTable<R> && kHasNonOwning<R>)
struct BoundResult<R> {
  using type = HeldView<R>;
};
template <typename T>
struct BoundResult<Span<T>> {
  using type = HeldView<PySpan<T>>;
};
template <typename T>
struct BoundResult<PySpan<T>> {
  using type = HeldView<PySpan<T>>;
};
template <typename R>
using PyResult = typename BoundResult<R>::type;

template <typename... A>
constexpr bool EndsWithError() {
  if constexpr (sizeof...(A) == 0) {
    return false;
  } else {
    return std::is_same_v<std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>, Error&>;
  }
}

template <auto Method, typename C, typename R, typename... A>
auto MakeEngineMethod() {
  if constexpr (EndsWithError<A...>()) {
    using Args = std::tuple<A...>;
    return []<size_t... I>(std::index_sequence<I...>) {
      return [](C& self, PyArg<std::tuple_element_t<I, Args>>... args) -> PyResult<R> {
        GuardAccess(self);
        Error error{};
        if constexpr (std::is_void_v<R>) {
          (self.*Method)(EngineArg(std::forward<PyArg<std::tuple_element_t<I, Args>>>(args))..., error);
          ThrowIfError(error);
        } else {
          PyResult<R> result =
              (self.*Method)(EngineArg(std::forward<PyArg<std::tuple_element_t<I, Args>>>(args))..., error);
          ThrowIfError(error);
          return result;
        }
      };
    }(std::make_index_sequence<sizeof...(A) - 1>{});
  } else {
    return [](C& self, PyArg<A>... args) -> PyResult<R> {
      GuardAccess(self);
      return (self.*Method)(EngineArg(std::forward<PyArg<A>>(args))...);
    };
  }
}

template <auto Method, typename = decltype(Method)>
struct EngineMethodOf;
template <auto Method, typename C, typename R, typename... A>
struct EngineMethodOf<Method, R (C::*)(A...)> {
  static auto Make() { return MakeEngineMethod<Method, C, R, A...>(); }
};
template <auto Method, typename C, typename R, typename... A>
struct EngineMethodOf<Method, R (C::*)(A...) const> {
  static auto Make() { return MakeEngineMethod<Method, const C, R, A...>(); }
};

template <auto Method>
auto EngineMethod() {
  return EngineMethodOf<Method>::Make();
}

}  // namespace kelvo::pyb

namespace pybind11::detail {

template <>
struct type_caster<kelvo::pyb::TextView> {
  PYBIND11_TYPE_CASTER(kelvo::pyb::TextView, const_name("str"));

  bool load(handle src, bool) {
    if (PyUnicode_Check(src.ptr())) {
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(src.ptr(), &size);
      if (text == nullptr) {
        PyErr_Clear();
        return false;
      }
      value.text = std::string_view(text, static_cast<size_t>(size));
      return true;
    }
    if (PyBytes_Check(src.ptr())) {
      value.text = std::string_view(PyBytes_AS_STRING(src.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(src.ptr())));
      return true;
    }
    return false;
  }

  static handle cast(const kelvo::pyb::TextView& src, return_value_policy, handle) {
    return PyUnicode_DecodeUTF8(src.text.data(), static_cast<Py_ssize_t>(src.text.size()), nullptr);
  }
};

}  // namespace pybind11::detail
