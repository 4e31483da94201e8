// The cold paths of the span argument casters: their error texts.
#include "py_span.h"

#include <string>

#include "kelvo_core/math/value_types_reflect.h"
#include "kelvo_core/reflect/reflect.h"

namespace pybind11::detail {

template <typename E>
const char* WritableSpanText<E>::ElementName() {
  return SReflect::GetTypeInfo<E>()->name;
}

template <typename E>
const char* WritableSpanText<E>::NumpyDtype() {
  // A null result leaves the NumPy hint out of the error text.
  return std::is_same_v<E, double> ? "float64" : nullptr;
}

// Only the writable casters use these members, so this list mirrors the writable type_caster
// specializations in the header; a further writable element type needs its own line here, or
// linking fails.
template struct WritableSpanText<double>;
template struct WritableSpanText<kelvo::Real2>;
template struct WritableSpanText<kelvo::TransformRT>;

void ThrowWritableSpanError(const char* element, handle containerClass, const char* dtype) {
  std::string text = kelvo::FormatString(
      "Incompatible argument type. Kelvo requires a contiguous span of values of type %s that it can write to.",
      element);
  // The handle is empty when no Python class is registered for the element's DynamicArray.
  if (containerClass) {
    const std::string container = str(containerClass.attr("__name__"));
    text += kelvo::FormatString(" Consider using Kelvo type %s", container.c_str());
  }
  if (dtype) text += kelvo::FormatString(" or a numpy array with dtype=%s", dtype);
  text += ".";
  throw type_error(text);
}

// LoadCopy passes "more" as soon as an item arrives beyond the length, and "fewer" once iteration
// ends early: with a len() of 2, a third item raises before it is converted.
void ThrowSpanCountMismatch(handle src, Py_ssize_t length, const char* moreOrFewer) {
  const std::string type = str(type::handle_of(src).attr("__name__"));
  throw type_error(kelvo::FormatString("Iterating the %s object yielded %s items than its len() of %zd.",
                                       type.c_str(), moreOrFewer, length));
}

}  // namespace pybind11::detail
