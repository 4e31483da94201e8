// Core enumerations and record classes.
#include "generated/registration.h"

#include "kelvo_core/utils/log.h"

namespace kelvo {

void DeclareCoreTypes(py::module_& m, ClassHandleRegistry& registry) {
  // COUNT is bound next to the channels, so Python code that walks LogChannel.__members__ meets
  // five entries, VERBOSE to COUNT, not four.
  py::enum_<LogChannel>(m, "LogChannel")
      .value("VERBOSE", LogChannel::VERBOSE)
      .value("INFO", LogChannel::INFO)
      .value("WARNING", LogChannel::WARNING)
      .value("ERROR", LogChannel::ERROR)
      .value("COUNT", LogChannel::COUNT);
}

void DefineCoreTypes(py::module_& m, ClassHandleRegistry& registry) {}

}  // namespace kelvo
