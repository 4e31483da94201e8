// Containers and spans of engine actors and constraints (non-owning pointers), actor handles and
// the pose constraints of articulated actors.
#include "actor_holders.h"
#include "container_bindings.h"
#include "kelvo/actor.h"
#include "kelvo/constraint.h"
#include "kelvo/contact_records.h"
#include "kelvo/handles.h"

namespace kelvo {

// Generates the binding functions for containers and spans of actors, constraints, actor handles
// and pose constraint records. These are explicit instantiations, so the compiler emits the code
// here, and nothing reaches Python until one of the functions is called with a module.
template py::object BindDynamicArray<Actor*, kNoText>(py::module_&, const char*, const char*);
template py::object BindDynamicArray<ActorHandle, kFullVariant>(py::module_&, const char*, const char*);
template py::object BindDynamicArray<Constraint*, kNoText>(py::module_&, const char*, const char*);

template py::object BindPySpan<Actor*>(py::module_&, const char*, const char*);
template py::object BindPySpan<const Actor*>(py::module_&, const char*, const char*);
// Here the pointer slot itself is const as well as the actor, which makes it a different type from
// the span above.
template py::object BindPySpan<const Actor* const>(py::module_&, const char*, const char*);
template py::object BindPySpan<const ActorHandle>(py::module_&, const char*, const char*);
template py::object BindPySpan<Constraint* const>(py::module_&, const char*, const char*);

template py::object BindDynamicArray<PoseConstraintInfo, kNoEquality>(py::module_&, const char*, const char*);
template py::object BindPySpan<const PoseConstraintInfo>(py::module_&, const char*, const char*);

}  // namespace kelvo
