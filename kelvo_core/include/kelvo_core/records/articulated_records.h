/*
 * Declares four small value records for articulated bodies and, after the namespace closes,
 * describes each one to the reflection library through a RecordTable specialisation. The structs
 * hold plain numbers and an enum with defaults, compare member by member, and do not check their
 * contents. Each table pairs a member pointer with two spellings of its name and a doc text, so a
 * member added to a struct joins the comparison by itself but is missing from the table until a
 * Field entry is written for it.
 */
#pragma once

// Small records of articulated bodies: cycle-closing joints, tendon routing elements, per-joint
// friction and the DoF layout of one joint.

#include <cstdint>

#include "kelvo_core/math/value_types.h"
#include "kelvo_core/records/core_enums.h"
#include "kelvo_core/reflect/reflect.h"

namespace kelvo {

// Holds link indices, not pointers, so a record means something only together with the body it
// indexes. Both members start at 0, so a default-built record names link 0 on both sides.
struct ArticulatedCycleJoint {
  int32_t child = 0;
  int32_t parent = 0;

  // The roles count: child 1 with parent 2 differs from child 2 with parent 1.
  friend bool operator==(const ArticulatedCycleJoint&, const ArticulatedCycleJoint&) = default;
};

// A tagged record rather than a union: the members for both kinds are present whatever the type
// says. Changing type alone leaves index in place, where the same number is then read as a joint
// instead of a link, or the reverse.
struct RoutingElement {
  RoutingElementType type = RoutingElementType::WAYPOINT;
  int32_t index = 0;
  Real3 localPosition{{0.0, 0.0, 0.0}};  // [m]
  // For example, 0.02 turns a joint motion of 0.5 rad into a displacement of 0.01 m, and -0.02
  // into -0.01 m.
  double coefficient = 0.0;              // [m / joint DoF]

  // Compares every member, including those the current type does not use, so two linear-joint
  // elements that differ only in localPosition are unequal.
  friend bool operator==(const RoutingElement&, const RoutingElement&) = default;
};

struct ArticulatedJointFrictionParams {
  double viscous = 0.0;
  double coulomb = 0.0;
  // The one non-zero default. It is the width of the ramp from zero force to the peak, so a
  // positive value keeps dry friction from jumping at zero velocity.
  double falloffVel = 0.001;
  // Worked through the formula in the doc text below: with coulomb 2, stictionExtra 1, falloffVel
  // 0.001 and stribeckVel 0.1, the peak is 3, and at speed 0.101 the dry part is 2 + exp(-1),
  // about 2.37.
  double stictionExtra = 0.0;
  double stribeckVel = 0.0;

  // Exact comparison of doubles without tolerance; a NaN in any member makes a record unequal even
  // to itself.
  friend bool operator==(const ArticulatedJointFrictionParams&, const ArticulatedJointFrictionParams&) = default;
};

// Describes one contiguous run of DoFs, translational first and rotational right after. With
// offset 6, transSize 3 and rotSize 3, translation takes 6 to 8, rotation 9 to 11, and the size is
// 6. The default offset of -1 is not a valid array index and marks a layout that has not been
// assigned.
struct ArticulatedDofInfo {
  int32_t offset = -1;
  int32_t transSize = 0;
  int32_t rotSize = 0;

  // 32-bit sums that wrap around instead of overflowing.
  int32_t GetTransOffset() const { return offset; }
  // With transSize 0 this equals GetTransOffset(), so a purely rotational joint starts at offset
  // itself.
  int32_t GetRotOffset() const { return WrappingAdd(offset, transSize); }
  int32_t GetSize() const { return WrappingAdd(transSize, rotSize); }

  friend bool operator==(const ArticulatedDofInfo&, const ArticulatedDofInfo&) = default;

 private:
  static int32_t WrappingAdd(int32_t a, int32_t b) {
    // Signed overflow is undefined behaviour, while unsigned addition is modulo 2^32, hence the
    // casts. Negative inputs still add correctly: -1 + 3 gives 2. 2147483647 + 1 gives
    // -2147483648.
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
  }
};

}  // namespace kelvo

// Written at global scope with a qualified name because a specialisation must sit in a namespace
// enclosing the template. Keeping it beside the struct lets code that includes the record see the
// table before first using it.
template <>
struct SReflect::RecordTable<kelvo::ArticulatedCycleJoint> {
  using T = kelvo::ArticulatedCycleJoint;
  static constexpr const char* name = "kelvo::ArticulatedCycleJoint";
  static constexpr const char* doc =
      "Defines a cycle-closing joint in an articulated body.\n\nCycle joints create closed loops in the kinematic "
      "chain, allowing topologies\nbeyond simple trees.";
  // The first string repeats the C++ member name and the second is its snake_case form, which the
  // doc texts use in their cross-references.
  static constexpr auto fields = Fields(Field(&T::child, "child", "child", "Child link index."),
                                        Field(&T::parent, "parent", "parent", "Parent link index."));
};

template <>
struct SReflect::RecordTable<kelvo::RoutingElement> {
  using T = kelvo::RoutingElement;
  static constexpr const char* name = "kelvo::RoutingElement";
  static constexpr const char* doc =
      "One ordered element in a spatial tendon's heterogeneous routing list.\n\nA :class:`WAYPOINT "
      "<ranvilor.physics.RoutingElementType>` uses :attr:`index` (a\nlink index) and :attr:`local_position`; a "
      ":class:`LINEAR_JOINT\n<ranvilor.physics.RoutingElementType>` uses :attr:`index` (a joint index) and\n"
      ":attr:`coefficient`. Order matters: a segment forms only between adjacent\nwaypoints, so a linear-joint "
      "element between two waypoints leaves a gap.";
  static constexpr auto fields = Fields(
      Field(&T::type, "type", "type", "Selects the interpretation of the remaining fields."),
      Field(&T::index, "index", "index", "Link index for a waypoint, or joint index for a linear-joint element."),
      Field(&T::localPosition, "localPosition", "local_position",
            "Waypoint position in the link's local frame, the same frame in which the link's\nmesh and geometry are "
            "authored (the link's root-transform frame) [m]. Only used\nfor waypoint elements."),
      Field(&T::coefficient, "coefficient", "coefficient",
            "Signed constant moment arm d(displacement)/d(joint DoF) [m / joint DoF]. Only\nused for linear-joint "
            "elements. Its sign sets whether the tendon lengthens or\nshortens with the joint DoF."));
};

// Works by joining adjacent string literals, so name must itself be a literal; a variable or
// constant would not compile.
#define KELVO_FRICTION_ATTR(name) ":attr:`~ranvilor.physics.ArticulatedJointFrictionParams." name "`"
// Begins with a blank line so that it can follow directly after the last sentence of a field's
// text.
#define KELVO_FRICTION_WARNINGS                                                                                    \
  "\n\nWarning:\n    This is an experimental feature. It may be changed or removed in the future.\n    Use at your " \
  "own risk.\n\nWarning:\n    Nonzero values may harm convergence.\n\nWarning:\n    Nonzero extra stiction with "   \
  "zero Stribeck velocity results in a nonsmooth\n    force."

template <>
struct SReflect::RecordTable<kelvo::ArticulatedJointFrictionParams> {
  using T = kelvo::ArticulatedJointFrictionParams;
  static constexpr const char* name = "kelvo::ArticulatedJointFrictionParams";
  static constexpr const char* doc =
      "Per-joint friction parameters for articulated bodies.\n\nViscous and dry friction force/torque contributions "
      "are added together. -\nViscous friction force/torque is proportional to velocity with coefficient\n"
      ":attr:`viscous`. - The static-friction peak/breakaway force/torque is given by\n:attr:`coulomb` + "
      ":attr:`stiction_extra`. Static friction is regularized to\nallow slight slippage at speeds of up to "
      ":attr:`falloff_vel`. - Above the\nsmoothing threshold ``|v|`` > :attr:`falloff_vel`, dynamic dry friction\n"
      "force/torque (excluding additional viscous friction) has magnitude\n:attr:`coulomb` + :attr:`stiction_extra` "
      "* exp(-pow((``|v|`` -\n:attr:`falloff_vel`) / :attr:`stribeck_vel`, 2)) when :attr:`stribeck_vel` is\n"
      "positive. If it is zero, the Stribeck term is omitted and the magnitude is\n:attr:`coulomb`. Here ``|v|`` is "
      "the magnitude of the relative (linear or\nangular) velocity. This causes friction to decrease smoothly from "
      "the peak\nstatic value to :attr:`coulomb` at high velocities.";
  static constexpr auto fields = Fields(
      Field(&T::viscous, "viscous", "viscous",
            "Viscous friction coefficient [N·s/m or N·m·s/rad].\n\nNote:\n    Default is zero (no viscous "
            "friction)."),
      Field(&T::coulomb, "coulomb", "coulomb",
            "Coulomb friction coefficient [N or N·m].\n\nNote:\n    Default is zero (no Coulomb friction)."),
      Field(&T::falloffVel, "falloffVel", "falloff_vel",
            "Velocity threshold for dry friction smoothing [m/s or rad/s].\n\nThe dry friction force/torque smoothly "
            "transitions from 0 to the peak value as\n(linear or angular) velocity increases from 0 to\n" KELVO_FRICTION_ATTR(
                "falloff_vel") ".\n\nNote:\n    Smaller velocity thresholds improve physical accuracy but may "
                               "degrade\n    stability."),
      Field(&T::stictionExtra, "stictionExtra", "stiction_extra",
            "[Experimental] Extra stiction force/torque [N or N·m] representing the\ndifference between static and "
            "dynamic friction.\n\nNote:\n    Must not be negative. The\n    " KELVO_FRICTION_ATTR(
                "coulomb") " represents\n    dynamic friction in the high-velocity limit, and peak static friction "
                           "is\n    " KELVO_FRICTION_ATTR("coulomb") " +\n    " KELVO_FRICTION_ATTR(
                               "stiction_extra") ".\n\nNote:\n    Defaults to zero (no difference between static and "
                                                 "dynamic friction)." KELVO_FRICTION_WARNINGS),
      Field(&T::stribeckVel, "stribeckVel", "stribeck_vel",
            "[Experimental] Stribeck velocity [m/s or rad/s] governing how sharply friction\ntransitions from static "
            "to dynamic coefficients as velocity increases.\n\nNote:\n    Must not be negative. A smaller value "
            "means a sharper transition.\n\nNote:\n    Defaults to zero.\n\nNote:\n    This has no effect if\n    " KELVO_FRICTION_ATTR(
                "stiction_extra") " is\n    zero." KELVO_FRICTION_WARNINGS));
};

template <>
struct SReflect::RecordTable<kelvo::ArticulatedDofInfo> {
  using T = kelvo::ArticulatedDofInfo;
  static constexpr const char* name = "kelvo::ArticulatedDofInfo";
  static constexpr const char* doc = "Degree-of-freedom layout information for one articulated joint.";
  // Lists just the stored members. The rotational offset and total size are computed from them on
  // each call, so they cannot fall out of step.
  static constexpr auto fields =
      Fields(Field(&T::offset, "offset", "offset", "Offset of this joint's DoFs in the flattened DoF array."),
             Field(&T::transSize, "transSize", "trans_size", "Number of translational DoFs for this joint."),
             Field(&T::rotSize, "rotSize", "rot_size", "Number of rotational DoFs for this joint."));
};
