/*
 * Describes one articulated body as a set of parallel arrays that are matched up by index, plus
 * the table through which reflection reads them. Two index spaces are in play. Per-link arrays
 * have one entry for each link, while per-joint arrays hold one entry for each link's own joint
 * and then one for each cycle joint. With 3 links and 1 cycle joint, linkNames has 3 entries and
 * jointNames has 4, of which entry 3 belongs to cycles[0].
 */
#pragma once

// The kinematic structure of an articulated shape (an articulated actor's links, joints and cycle
// joints) as read-only views into arrays the engine keeps. A view record: it owns nothing.

#include "kelvo_core/math/value_types.h"
#include "kelvo_core/records/articulated_records.h"
#include "kelvo_core/records/core_enums.h"
#include "kelvo_core/reflect/reflect.h"
#include "kelvo_core/utils/dynamic_array.h"
#include "kelvo_core/utils/span.h"

namespace kelvo {

// Copying this record copies views and not elements, so a copy is valid only as long as the arrays
// it points into. The element types are const, so the structure cannot be edited through it.
struct ArticulatedShapeInfo {
  PySpan<const TransformRT> rootFromLinksAtRest;      // per link
  PySpan<const DynamicString> linkNames;              // per link
  // With parents {-1, 0, 0}, link 0 is the root and links 1 and 2 both hang from it. A parent has
  // a smaller index than its child, so one forward pass over the links meets each parent before
  // its children.
  PySpan<const int> parents;                          // per link, -1 for none
  // Joint i belongs to link i for i below the number of links, and cycle joint k sits at number of
  // links + k. The type also decides how the axis and limit entries at the same index are to be
  // read.
  PySpan<const ArticulatedJointType> jointTypes;      // per joint: the links' joints, then the cycle joints
  PySpan<const ArticulatedCycleJoint> cycles;         // per cycle joint
  PySpan<const Real3> jointAxes;                      // per joint
  PySpan<const ArticulatedDofInfo> dofInfo;           // per joint
  PySpan<const TransformRT> jointFromChildLink;       // per joint
  PySpan<const TransformRT> parentLinkFromJoint;      // per joint
  // Test for empty before indexing. For a revolute joint with axis (0, 0, -1) and a lower limit of
  // -0.5, the entry is (0, 0, 0.5), and the scalar comes back as its dot product with the axis,
  // -0.5. The marker for "no limit" is not scaled by the axis, so check for it before projecting.
  PySpan<const Real3> jointMinLimits;                 // per joint, or empty when no joint has limits
  PySpan<const Real3> jointMaxLimits;                 // likewise
  PySpan<const DynamicString> jointNames;             // per joint
};

}  // namespace kelvo

// The explicit specialization has to be visible before the first use that needs this record's
// table, which is why it sits beside the struct.
template <>
struct SReflect::RecordTable<kelvo::ArticulatedShapeInfo> {
  using T = kelvo::ArticulatedShapeInfo;
  static constexpr const char* name = "kelvo::ArticulatedShapeInfo";
  static constexpr const char* doc =
      "Information describing an articulated shape's kinematic structure.\n\nProvides read-only access to the links, "
      "joints and hierarchy of an articulated\nshape. The information is immutable once the shape is created and "
      "defines the\narticulation's topology and configuration limits.\n\nNote:\n    The number of joints equals the "
      "number of links plus the number of cycle\n    joints.\n\nSee Also:\n    "
      ":meth:`~ranvilor.physics.Actor.get_articulated_shape_info`,\n    "
      ":func:`~ranvilor.physics.get_articulated_shape_info`";
  // Each entry ties a member pointer to two spellings of its name and a doc text. Renaming a
  // member breaks the pointer at compile time, but the strings have to be changed by hand.
  static constexpr auto fields = Fields(
      Field(&T::rootFromLinksAtRest, "rootFromLinksAtRest", "root_from_links_at_rest",
            "Rotation and translation of each link in rest configuration relative to the\nlocal reference system of "
            "the articulated shape.\n\nNote:\n    One entry per link."),
      Field(&T::linkNames, "linkNames", "link_names", "Name of each link."),
      Field(&T::parents, "parents", "parents",
            "Parent link indices defining a tree-like joint structure with no cycles.\n\nNote:\n    One entry per "
            "link. A parent comes before its child (its index is\n    smaller); -1 marks a link without parent."),
      Field(&T::jointTypes, "jointTypes", "joint_types",
            "Type of each joint.\n\nNote:\n    One entry per joint (number of links + number of cycle joints).\n\n"
            "See Also:\n    :class:`~ranvilor.physics.ArticulatedJointType`"),
      Field(&T::cycles, "cycles", "cycles",
            "Cycle joints creating closed kinematic loops in the articulated body.\n\nNote:\n    Empty for a pure "
            "tree. The entries of cycle joints lie at indices\n    [numLinks, numLinks + numCycles) of the per-joint "
            "arrays\n    (joint_types, joint_axes, joint_from_child_link, parent_link_from_joint,\n    "
            "joint_min_limits, joint_max_limits and joint_names).\n\nSee Also:\n    "
            ":class:`~ranvilor.physics.ArticulatedCycleJoint`"),
      Field(&T::jointAxes, "jointAxes", "joint_axes",
            "Axis of each joint in the joint's local frame.\n\nNote:\n    One entry per joint."),
      Field(&T::dofInfo, "dofInfo", "dof_info",
            "DoF information of each joint (offset within the full pose, number of\ntranslation DoFs, number of "
            "rotation DoFs).\n\nNote:\n    One entry per joint."),
      Field(&T::jointFromChildLink, "jointFromChildLink", "joint_from_child_link",
            "Transform from each joint's child link to the joint frame (rotation +\ntranslation).\n\nNote:\n    One "
            "entry per joint: ArticulatedLinkParams.parent_joint_from_link for\n    tree joints, "
            "ArticulatedCycleJointParams.joint_from_child_link for cycle\n    joints. The joint axis and the joint "
            "motion are interpreted in this\n    joint frame."),
      Field(&T::parentLinkFromJoint, "parentLinkFromJoint", "parent_link_from_joint",
            "Joint frame of each joint expressed in its parent link's local frame (rotation +\ntranslation).\n\n"
            "Note:\n    One entry per joint (ArticulatedJointParams.parent_link_from_joint)."),
      Field(&T::jointMinLimits, "jointMinLimits", "joint_min_limits",
            "Minimum joint limits for each joint DoF.\n\nNote:\n    One entry per joint, or empty when no joint has "
            "limits. A joint\n    without a minimum limit has the entry -kInf3. For a 1D joint the entry\n    is the "
            "scalar limit times the joint axis; for a 3D joint each\n    component is the limit along one axis of the "
            "joint.\n\nNote:\n    Limits of spherical joints can be complex to define; three co-located\n    revolute "
            "joints may be easier to model."),
      Field(&T::jointMaxLimits, "jointMaxLimits", "joint_max_limits",
            "Maximum joint limits for each joint DoF.\n\nNote:\n    One entry per joint, or empty when no joint has "
            "limits. A joint\n    without a maximum limit has the entry kInf3. For a 1D joint the entry\n    is the "
            "scalar limit times the joint axis; for a 3D joint each\n    component is the limit along one axis of the "
            "joint."),
      Field(&T::jointNames, "jointNames", "joint_names", "Name of each joint."));
};
