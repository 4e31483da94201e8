// Value records: actor, solver, constraint, contact, statistics, pose and debug-draw records.
#include "generated/registration.h"

namespace kelvo {

void DeclareValueRecordTypes(py::module_& m, ClassHandleRegistry& registry) {}

void DefineValueRecordTypes(py::module_& m, ClassHandleRegistry& registry) {}

}  // namespace kelvo
