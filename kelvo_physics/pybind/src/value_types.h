#pragma once

#include <pybind11/pybind11.h>

namespace kelvo {

// Registers Int3, Real2, Real3, Real6, Color, Quaternion, TransformRT, Aabb and Obb, in this
// order, each complete before the next.
void BindValueTypes(pybind11::module_& m);

}  // namespace kelvo
