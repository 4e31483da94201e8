#pragma once

#include "kelvo/debug_server.h"

namespace kelvo::engine {

// The process's one debug server. It outlives every context (so a stale Python object never
// points to freed memory); a context makes it usable while it exists, and its shutdown stops it.
DebugServer& GetProcessDebugServer();
// While not usable, Start does nothing; making it unusable stops a running server.
void SetDebugServerUsable(bool usable);

}  // namespace kelvo::engine
