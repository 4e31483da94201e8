// Containers of the prefab records (submodule prefab) and of the engine records that prefab and
// actor records hold in lists (main module).
#include "container_bindings.h"
#include "kelvo/prefab_records.h"

// Generates array binding functions for prefab records and the engine records they hold. The macro
// fixes the variant to kFullVariant and expands to one explicit instantiation without its
// semicolon, which the use supplies. Expansion happens at the point of use, so the element names
// are looked up inside kelvo and not here at file scope.
#define KELVO_BIND_ARRAY(T) template py::object BindDynamicArray<T, kFullVariant>(py::module_&, const char*, const char*)

namespace kelvo {

using namespace prefab;

// The using-directive above lets prefab types and kelvo types be written in the same unqualified
// form. An element type with a comma in its template arguments would be split into two macro
// arguments.
KELVO_BIND_ARRAY(ArticulatedCycleJointParams);
KELVO_BIND_ARRAY(ArticulatedJointParams);
KELVO_BIND_ARRAY(ArticulatedLinkParams);
KELVO_BIND_ARRAY(SoftActorParams);
KELVO_BIND_ARRAY(PoseTrackingParams);
KELVO_BIND_ARRAY(ActorContactEntry);
KELVO_BIND_ARRAY(Articulated3dRotationRangeConstraintPrefab);
KELVO_BIND_ARRAY(Articulated3dRotationTargetConstraintPrefab);
KELVO_BIND_ARRAY(ArticulatedActorPrefab);
KELVO_BIND_ARRAY(ArticulatedJointPrefab);
KELVO_BIND_ARRAY(ArticulatedLinkPrefab);
KELVO_BIND_ARRAY(ArticulatedSingleDofRangeConstraintPrefab);
KELVO_BIND_ARRAY(ArticulatedSingleDofTargetConstraintPrefab);
KELVO_BIND_ARRAY(DeformableNodePositionConstraintPrefab);
KELVO_BIND_ARRAY(DeformableNodeToDeformableNodeConstraintPrefab);
KELVO_BIND_ARRAY(DeformableNodeToRigidConstraintPrefab);
KELVO_BIND_ARRAY(JointRotationRangeConstraintPrefab);
KELVO_BIND_ARRAY(JointRotationTrackingConstraintPrefab);
KELVO_BIND_ARRAY(LayerContactEntry);
KELVO_BIND_ARRAY(PoseControllerPrefab);
KELVO_BIND_ARRAY(PrefabReference);
KELVO_BIND_ARRAY(RigidActorPrefab);
KELVO_BIND_ARRAY(RigidPivotPositionConstraintPrefab);
KELVO_BIND_ARRAY(RigidPivotRotationConstraintPrefab);
KELVO_BIND_ARRAY(RigidPivotToRigidTargetConstraintPrefab);
KELVO_BIND_ARRAY(RigidPrismaticJointConstraintPrefab);
KELVO_BIND_ARRAY(RigidSphericalJointConstraintPrefab);
KELVO_BIND_ARRAY(SoftActorPrefab);
KELVO_BIND_ARRAY(SoftSkinnedActorPrefab);

}  // namespace kelvo
