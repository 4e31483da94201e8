/*
 * Holds the gains a caller supplies for an articulated pose controller, and the record that
 * reports back which constraints such a controller contains. The structs are plain values that
 * check nothing, so the array-size rule is left to the code that receives them. The table
 * specializations after the namespace map members to serialized keys, Python names and docstrings.
 */
#pragma once

// The gains of an articulated actor's pose controller: three arrays of tracking parameters (link
// positions, link rotations, joints), each empty, of size 1 (broadcast) or one per link.

#include "kelvo/actor_enums.h"
#include "kelvo/constraint_records.h"
#include "kelvo_core/utils/dynamic_array.h"

namespace kelvo {

// For an actor with 5 links the valid sizes are 0, 1 and 5, and the three arrays may differ from
// one another in size.
struct PoseControllerParams {
  DynamicArray<PoseTrackingParams> linkPosTracking;
  DynamicArray<PoseTrackingParams> linkRotTracking;
  DynamicArray<PoseTrackingParams> jointTracking;

  // Compares the arrays as stored: one broadcast element and five equal elements are unequal,
  // although they describe the same gains.
  friend bool operator==(const PoseControllerParams&, const PoseControllerParams&) = default;
};

// One constraint of a pose controller, as the engine reports it: the constraint, what it controls
// and the link it controls (with that link's parent).
struct PoseConstraintInfo {
  ConstraintHandle handle;
  PoseConstraintType type = PoseConstraintType::INVALID;
  // -1 means no link, because 0 is a usable index.
  int32_t link = -1;
  int32_t parent = -1;
};

}  // namespace kelvo

template <>
struct SReflect::RecordTable<kelvo::PoseControllerParams> {
  using T = kelvo::PoseControllerParams;
  static constexpr const char* name = "kelvo::PoseControllerParams";
  static constexpr const char* doc =
      "Parameters to create a pose controller for an articulated actor.\n\nNote:\n    Each tracking array must be "
      "empty, have size 1, or have size equal to the\n    number of links. Empty arrays use zero-gain defaults. "
      "Size-1 arrays are\n    broadcast to all applicable constraints. Full-size arrays are indexed by\n    link.\n\n"
      "Note:\n    Empty controllers are allowed. Constraints are created even when stiffness\n    and damping are both "
      "zero, and can be accessed/updated via\n    "
      ":meth:`~ranvilor.physics.Actor.set_articulated_pose_controller_params`.\n\nSee Also:\n    "
      ":meth:`~ranvilor.physics.Actor.add_articulated_pose_controller`,\n    "
      ":class:`~ranvilor.physics.PoseTrackingParams`";
  // The arguments of a row are the member, its serialized key, its Python name and its docstring.
  static constexpr auto fields =
      Fields(Field(&T::linkPosTracking, "linkPosTracking", "link_pos_tracking",
                   "Tracking parameters for link position constraints."),
             Field(&T::linkRotTracking, "linkRotTracking", "link_rot_tracking",
                   "Tracking parameters for link rotation constraints."),
             Field(&T::jointTracking, "jointTracking", "joint_tracking", "Tracking parameters for joint constraints."));
};

// Templates are specialized by exact type, so the table of Handle does not serve a type derived
// from it. This one adds no rows and points to Handle through Base.
template <>
struct SReflect::RecordTable<kelvo::ConstraintHandle> {
  static constexpr const char* name = "kelvo::ConstraintHandle";
  using Base = kelvo::Handle;
  static constexpr auto fields = SReflect::Fields();
};

template <>
struct SReflect::RecordTable<kelvo::PoseConstraintInfo> {
  using T = kelvo::PoseConstraintInfo;
  static constexpr const char* name = "kelvo::PoseConstraintInfo";
  static constexpr const char* doc =
      "Information about a single pose constraint in a pose controller.\n\nSee Also:\n    "
      ":class:`~ranvilor.physics.PoseConstraintType`,\n    "
      ":meth:`~ranvilor.physics.Actor.get_articulated_pose_constraints`";
  static constexpr auto fields =
      Fields(Field(&T::handle, "handle", "handle", "Handle to the underlying constraint."),
             Field(&T::type, "type", "type", "Type of constraint."),
             Field(&T::link, "link", "link", "Index of the target link in the articulated body."),
             Field(&T::parent, "parent", "parent", "Index of the parent link, or -1 if none."));
};
