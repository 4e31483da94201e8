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

}  // namespace kelvo::pyb
