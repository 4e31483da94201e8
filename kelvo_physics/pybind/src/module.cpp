// Entry point of the extension module kelvo_physics_double.
#include <pybind11/pybind11.h>

#include "kelvo_core/utils/error.h"

namespace py = pybind11;

PYBIND11_MODULE(kelvo_physics_double, m) {
  m.doc() = "Ranvilor Physics: a double-precision physics engine.";
  m.def("is_debug", []() {
#ifdef NDEBUG
    return false;
#else
    return true;
#endif
  });
  py::register_exception<KelvoErrorException>(m, "Error", PyExc_RuntimeError);
  m.def_submodule("diffsim");
  m.def_submodule("experimental");
  m.def_submodule("model");
  m.def_submodule("prefab");
}
