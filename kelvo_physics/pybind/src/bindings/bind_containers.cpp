// DynamicArray<Name> and Span<Name> container classes: one table, in byte-wise order of the
// Python class names. The templates are instantiated once each, in the element group files
// (bind_containers_*.cpp); see container_table.h for how to add an element type.
#include "container_table.h"
#include "bindings/registration.h"
#include "kelvo_core/math/value_types.h"
#include "kelvo/actor.h"
#include "kelvo/constraint.h"
#include "kelvo/contact_records.h"
#include "kelvo/handles.h"
#include "kelvo/experimental_records.h"
#include "kelvo/prefab_records.h"
#include "kelvo_core/records/core_records.h"
#include "kelvo_core/utils/allocator.h"

namespace kelvo {

namespace {

using Color = NdArray<unsigned char, 4>;

// A variable template that yields a plain function pointer, so binders for unrelated element types
// fit in one table column. The variant is a template argument too: rows that name none get
// kFullVariant, while the pointer arrays, for example, pass kNoText. A changed variant therefore
// selects a different instantiation, which must exist in the matching element group file.
template <typename T, unsigned Variant = kFullVariant>
constexpr ContainerBinder Array = &BindDynamicArray<T, Variant>;
// Constness is part of the element type, so a read-only and a writable span are separate Python
// classes: SpanOf<const double> is SpanConstReal and SpanOf<double> is SpanReal. For pointers the
// position counts: in const Actor* const the first const protects the actor and the second the
// pointer stored in the span, which gives SpanConstActorConst its two Consts.
template <typename T>
constexpr ContainerBinder SpanOf = &BindPySpan<T>;

// clang-format off
const ContainerRow kContainers[] = {
    // Python class name           submodule  element type and variant
    {"DynamicArrayActor",          nullptr,   Array<Actor*, kNoText>},
    {"DynamicArrayActorContactEntry", "prefab", Array<prefab::ActorContactEntry>},
    {"DynamicArrayActorHandle",    nullptr,   Array<ActorHandle>},
    {"DynamicArrayArticulated3dRotationRangeConstraintPrefab", "prefab", Array<prefab::Articulated3dRotationRangeConstraintPrefab>},
    {"DynamicArrayArticulated3dRotationTargetConstraintPrefab", "prefab", Array<prefab::Articulated3dRotationTargetConstraintPrefab>},
    {"DynamicArrayArticulatedActorPrefab", "prefab", Array<prefab::ArticulatedActorPrefab>},
    {"DynamicArrayArticulatedCycleJoint",          nullptr, Array<ArticulatedCycleJoint>},
    {"DynamicArrayArticulatedCycleJointParams", nullptr, Array<ArticulatedCycleJointParams>},
    {"DynamicArrayArticulatedDofInfo",             nullptr, Array<ArticulatedDofInfo>},
    {"DynamicArrayArticulatedJointFrictionParams", nullptr, Array<ArticulatedJointFrictionParams>},
    {"DynamicArrayArticulatedJointParams", nullptr, Array<ArticulatedJointParams>},
    {"DynamicArrayArticulatedJointPrefab", "prefab", Array<prefab::ArticulatedJointPrefab>},
    {"DynamicArrayArticulatedJointType",           nullptr, Array<ArticulatedJointType>},
    {"DynamicArrayArticulatedLinkParams", nullptr, Array<ArticulatedLinkParams>},
    {"DynamicArrayArticulatedLinkPrefab", "prefab", Array<prefab::ArticulatedLinkPrefab>},
    {"DynamicArrayArticulatedSingleDofRangeConstraintPrefab", "prefab", Array<prefab::ArticulatedSingleDofRangeConstraintPrefab>},
    {"DynamicArrayArticulatedSingleDofTargetConstraintPrefab", "prefab", Array<prefab::ArticulatedSingleDofTargetConstraintPrefab>},
    {"DynamicArrayBlendingData",     nullptr, Array<BlendingData>},
    {"DynamicArrayBlendingDataView", nullptr, Array<BlendingDataView, kNoText>},
    {"DynamicArrayBool",           nullptr,   Array<bool>},
    {"DynamicArrayChar",           nullptr,   Array<char>},
    {"DynamicArrayColor",          nullptr,   Array<Color>},
    {"DynamicArrayConstraint",     nullptr,   Array<Constraint*, kNoText>},
    {"DynamicArrayContactPoint",   nullptr,   Array<ContactPoint, kNoEquality>},
    {"DynamicArrayControlType",    "experimental", Array<experimental::ControlType>},
    {"DynamicArrayDeformableNodePositionConstraintPrefab", "prefab", Array<prefab::DeformableNodePositionConstraintPrefab>},
    {"DynamicArrayDeformableNodeToDeformableNodeConstraintPrefab", "prefab", Array<prefab::DeformableNodeToDeformableNodeConstraintPrefab>},
    {"DynamicArrayDeformableNodeToRigidConstraintPrefab", "prefab", Array<prefab::DeformableNodeToRigidConstraintPrefab>},
    {"DynamicArrayExperimentalSoftActorParams", "experimental", Array<experimental::ExperimentalSoftActorParams>},
    {"DynamicArrayInt",            nullptr,   Array<int>},
    {"DynamicArrayJointRotationRangeConstraintPrefab", "prefab", Array<prefab::JointRotationRangeConstraintPrefab>},
    {"DynamicArrayJointRotationTrackingConstraintPrefab", "prefab", Array<prefab::JointRotationTrackingConstraintPrefab>},
    {"DynamicArrayLayerContactEntry", "prefab", Array<prefab::LayerContactEntry>},
    {"DynamicArrayNodeContactForce", nullptr, Array<NodeContactForce, kNoEquality>},
    {"DynamicArrayPoseConstraintInfo", nullptr, Array<PoseConstraintInfo, kNoEquality>},
    {"DynamicArrayPoseControllerPrefab", "prefab", Array<prefab::PoseControllerPrefab>},
    {"DynamicArrayPoseTrackingParams", nullptr, Array<PoseTrackingParams>},
    {"DynamicArrayPrefabReference", "prefab", Array<prefab::PrefabReference>},
    {"DynamicArrayReal",           nullptr,   Array<double>},
    {"DynamicArrayReal2",          nullptr,   Array<Real2>},
    {"DynamicArrayReal3",          nullptr,   Array<Real3>},
    {"DynamicArrayRigidActorPrefab", "prefab", Array<prefab::RigidActorPrefab>},
    {"DynamicArrayRigidPivotPositionConstraintPrefab", "prefab", Array<prefab::RigidPivotPositionConstraintPrefab>},
    {"DynamicArrayRigidPivotRotationConstraintPrefab", "prefab", Array<prefab::RigidPivotRotationConstraintPrefab>},
    {"DynamicArrayRigidPivotToRigidTargetConstraintPrefab", "prefab", Array<prefab::RigidPivotToRigidTargetConstraintPrefab>},
    {"DynamicArrayRigidPrismaticJointConstraintPrefab", "prefab", Array<prefab::RigidPrismaticJointConstraintPrefab>},
    {"DynamicArrayRigidSphericalJointConstraintPrefab", "prefab", Array<prefab::RigidSphericalJointConstraintPrefab>},
    {"DynamicArrayRoutingElement", nullptr,   Array<RoutingElement>},
    {"DynamicArraySoftActorParams", nullptr, Array<SoftActorParams>},
    {"DynamicArraySoftActorPrefab", "prefab", Array<prefab::SoftActorPrefab>},
    {"DynamicArraySoftSkinnedActorPrefab", "prefab", Array<prefab::SoftSkinnedActorPrefab>},
    {"DynamicArrayString",         nullptr,   Array<DynamicString>},
    {"DynamicArrayTransformRT",    nullptr,   Array<TransformRT>},
    {"DynamicArrayUint8",          nullptr,   Array<unsigned char>},
    {"SpanActor",                  nullptr,   SpanOf<Actor*>},
    {"SpanConstActor",             nullptr,   SpanOf<const Actor*>},
    {"SpanConstActorConst",        nullptr,   SpanOf<const Actor* const>},
    {"SpanConstActorHandle",       nullptr,   SpanOf<const ActorHandle>},
    {"SpanConstArticulatedCycleJoint", nullptr, SpanOf<const ArticulatedCycleJoint>},
    {"SpanConstArticulatedDofInfo", nullptr,  SpanOf<const ArticulatedDofInfo>},
    {"SpanConstArticulatedJointFrictionParams", nullptr, SpanOf<const ArticulatedJointFrictionParams>},
    {"SpanConstArticulatedJointType", nullptr, SpanOf<const ArticulatedJointType>},
    {"SpanConstChar",              nullptr,   SpanOf<const char>},
    {"SpanConstColor",             nullptr,   SpanOf<const Color>},
    {"SpanConstContactPoint",      nullptr,   SpanOf<const ContactPoint>},
    {"SpanConstControlType",       "experimental", SpanOf<const experimental::ControlType>},
    {"SpanConstInt",               nullptr,   SpanOf<const int>},
    {"SpanConstNodeContactForce",  nullptr,   SpanOf<const NodeContactForce>},
    {"SpanConstPoseConstraintInfo", nullptr,  SpanOf<const PoseConstraintInfo>},
    {"SpanConstReal",              nullptr,   SpanOf<const double>},
    {"SpanConstReal3",             nullptr,   SpanOf<const Real3>},
    {"SpanConstString",            nullptr,   SpanOf<const DynamicString>},
    {"SpanConstTransformRT",       nullptr,   SpanOf<const TransformRT>},
    {"SpanConstUint8",             nullptr,   SpanOf<const unsigned char>},
    {"SpanConstraintConst",        nullptr,   SpanOf<Constraint* const>},
    {"SpanReal",                   nullptr,   SpanOf<double>},
    {"SpanReal2",                  nullptr,   SpanOf<Real2>},
    {"SpanTransformRT",            nullptr,   SpanOf<TransformRT>},
};
// clang-format on

}  // namespace

// Walks the table once and calls the binder of each row, so adding a container means adding a row
// and its instantiation, with no change here. The byte-wise order compares characters by code:
// Articulated3d comes before ArticulatedActor because '3' sorts below 'A', and a name that is the
// beginning of another comes first, as ArticulatedCycleJoint does before
// ArticulatedCycleJointParams.
void DeclareContainerTypes(py::module_& m) {
  // Both submodules are obtained before the loop, since rows for them are mixed with rows for the
  // main module. If a submodule of that name already exists, def_submodule returns it, so classes
  // added elsewhere stay in place.
  py::module_ experimental = m.def_submodule("experimental");
  py::module_ prefab = m.def_submodule("prefab");
  for (const ContainerRow& row : kContainers) {
    // The null test must come first, because building a string_view from a null pointer is
    // undefined. Names are compared by content, as equal literals need not share an address. The
    // last branch takes whatever is left: DynamicArrayControlType is neither null nor "prefab" and
    // goes to experimental. A third submodule would need its own branch here, or its rows would
    // land there as well. The three operands are module variables, so target refers to one of them
    // without a copy.
    py::module_& target = !row.submodule                             ? m
                          : std::string_view(row.submodule) == "prefab" ? prefab
                                                                      : experimental;
    // The binder receives the submodule name along with the module object; it is null for classes
    // of the main module, so a binder has to accept that.
    row.bind(target, row.name, row.submodule);
  }
}

namespace {
// The parameter has no name because just its type is used: it lets the compiler deduce the pack D
// from the record list. The fold over the comma operator then makes one call per record, from left
// to right, pairing a record with its own ViewOf type. For a list of two records A and B it runs
// the call for A, then the one for B; an empty list expands to nothing. A record added to
// DataRecords is thus picked up without a change here.
template <typename... D>
void DeclareViewConversionsOf(DataRecordList<D...>) {
  (DeclareViewConversion<D, ViewOf<D>>(), ...);
}
}  // namespace

// Data records accepted where their views are expected, in the order of DataRecords.
void DeclareViewConversions(py::module_&) { DeclareViewConversionsOf(DataRecords{}); }

}  // namespace kelvo
