#pragma once
// Exported engine functions bound as module functions, written once:
//
//   EngineFunction<&diffsim::ConvertRigidGradientLieToQuaternion>()
//
// gives a callable with the function's parameters minus the trailing kelvo::Error&, each Span<T>
// taken as PySpan<T> (so the span argument casters of py_span.h convert it). A call passes a
// zeroed Error and raises Error ("file(line): message") when the engine sets it; otherwise it
// returns the engine's result.

#include <tuple>
#include <type_traits>
#include <utility>

#include "kelvo/context.h"
#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/span.h"
#include "engine_methods.h"
#include "py_span.h"

namespace kelvo::pyb {

template <auto Function, typename = decltype(Function)>
struct EngineFunctionOf;
template <auto Function, typename R, typename... A>
struct EngineFunctionOf<Function, R (*)(A...)> {
  static_assert(sizeof...(A) > 0 && std::is_same_v<std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>, Error&>,
                "an engine function reports through kelvo::Error& last");
  using Args = std::tuple<A...>;

  static auto Make() {
    return []<size_t... I>(std::index_sequence<I...>) {
      return [](typename BoundArg<std::tuple_element_t<I, Args>>::type... args) -> R {
        Error error{};
        if constexpr (std::is_void_v<R>) {
          Function(args..., error);
          ThrowIfError(error);
        } else {
          R result = Function(args..., error);
          ThrowIfError(error);
          return result;
        }
      };
    }(std::make_index_sequence<sizeof...(A) - 1>{});
  }
};

template <auto Function>
auto EngineFunction() {
  return EngineFunctionOf<Function>::Make();
}

// The functions that use the context: the same function without its Context* parameter, which
// checks the context and passes it; bound like every other engine function.
template <auto Function, typename R, typename Args, typename Indices>
struct ContextPassed;
template <auto Function, typename R, typename... A, size_t... I>
struct ContextPassed<Function, R, std::tuple<A...>, std::index_sequence<I...>> {
  static R Call(std::tuple_element_t<I, std::tuple<A...>>... args, Error& error) {
    CheckContext();
    return Function(args..., GetContext(), error);
  }
};
template <auto Function, typename R, typename... A>
auto WithContextOf(R (*)(A...)) {
  using Passed = ContextPassed<Function, R, std::tuple<A...>, std::make_index_sequence<sizeof...(A) - 2>>;
  return EngineFunction<&Passed::Call>();
}
template <auto Function>
auto WithContext() {
  return WithContextOf<Function>(Function);
}

}  // namespace kelvo::pyb
