#pragma once

// Traits that tell the owning member kinds of records apart.

#include <optional>
#include <type_traits>

#include "kelvo_core/utils/dynamic_array.h"

namespace kelvo {

template <typename T>
struct IsOptional : std::false_type {};
template <typename U>
struct IsOptional<std::optional<U>> : std::true_type {};

template <typename T>
struct IsDynamicArray : std::false_type {};
template <typename E>
struct IsDynamicArray<DynamicArray<E>> : std::true_type {};

}  // namespace kelvo
