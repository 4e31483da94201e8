// The class Constraint.
#include "generated/registration.h"

namespace kelvo {

void DeclareConstraintTypes(py::module_& m, ClassHandleRegistry& registry) {}

void DefineConstraintTypes(py::module_& m, ClassHandleRegistry& registry) {}

}  // namespace kelvo
