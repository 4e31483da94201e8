/*
 * Holds the contact settings of one actor as plain numbers and describes them a second time in a
 * compile-time table that gives them their C++ and Python names. The struct neither checks nor
 * clamps, so whoever sets a field keeps it inside the range its doc states. The only computed
 * value is the detection threshold, which is built from two fields on each call and stored
 * nowhere. Struct and table have to change together: a member without a row still takes part in
 * equality but cannot be found through the table.
 */
#pragma once

// Contact-mechanics parameters of one actor.

#include "kelvo_core/reflect/reflect.h"

namespace kelvo {

// An aggregate with default member initializers: a list such as {1e8, 0.002} fills the fields in
// declaration order and leaves the rest at their defaults. Reordering the members would silently
// change what such lists mean. The numbers carry no unit type, so the SI units noted beside them
// are the agreement between writer and reader.
struct ContactParams {
  // On the linear part of the penalty, one more millimetre of depth adds 1e9 * 0.001 = 1e6 Pa at
  // the default. By the pairing rule in the docs below, 1e9 against 1e7 gives sqrt(1e16) = 1e8,
  // while a static collider leaves the colliding actor's own value in force.
  double penaltyCoefficient = 1e9;               // [Pa/m]
  // Half the width of the blend, so the whole blend is twice as wide. With the defaults it runs
  // from a distance of 0.001 m down to 0.001 - 2 * 0.005 = -0.009 m, so the force is fully linear
  // only from 9 mm of penetration. Zero shrinks the blend to a single point.
  double penaltySmoothingHalfDistance = 0.005;   // [m]
  // A signed distance, not a length: the default starts the force while the surfaces are still 1
  // mm apart, and a negative value lets them overlap before any force appears. Code that uses it
  // must not assume a value of at least zero.
  double penaltyThresholdDefault = 0.001;        // [m]
  // Kept apart from the default threshold because it applies only for some colliding actors, and
  // the caller of GetPenaltyThresholdDist decides that through its argument. At zero the argument
  // makes no difference.
  double penaltyThresholdExtraPadding = 0.0;     // [m]
  bool frictionWithColliderNormal = true;
  // Compared with the dot product of the two normals. Surfaces that face each other give -1 and
  // stay in contact; at the default of 0, a sample whose normals are 60 degrees apart gives 0.5
  // and is dropped. A value of 1 turns the filter off, because the dot product of two unit vectors
  // cannot exceed it.
  double maxAlignmentNormals = 0.0;
  // The unit follows from force = coefficient * contact force * tangential speed: 0.1 s/m with 100
  // N and 2 m/s gives 20 N. Since pairs are combined by geometric mean, an actor left at zero has
  // no viscous friction with any partner, so both sides need a positive value.
  double viscousFrictionCoefficient = 0.0;       // [s/m]
  // Two defaults combine to sqrt(0.5 * 0.5) = 0.5. The geometric mean leans towards the smaller
  // side: 0.5 against 0.08 gives sqrt(0.04) = 0.2, where an arithmetic mean would give 0.29.
  double coulombFrictionCoefficient = 0.5;
  // With the C1 model and the default, sliding at 0.02 m/s meets full Coulomb friction, while
  // sliding at 0.005 m/s is still inside the ramp and meets less. A body that should stick on a
  // slope can therefore creep slowly, and a smaller value reduces that creep.
  double frictionFalloffVel = 0.01;              // [m/s]
  // Has the same form as the viscous friction term, but uses the normal speed: 0.05 s/m with 200 N
  // and 1 m/s gives 10 N. It scales with the contact force, so it vanishes when the contact opens.
  double normalViscousDampingCoefficient = 0.0;  // [s/m]
  // Not part of GetPenaltyThresholdDist: it enlarges the volume used for culling, so raising it
  // can let more pairs through to the contact test but does not make the penalty force start
  // earlier.
  double distanceErrorBound = 0.0;               // [m]
  // A ratio and not a size, so the neutral value is 1.0 and not 0.
  double objScale = 1.0;
  // Makes up for the dimensions that the contact integral lacks. With a penalty of 1e9 and 0.01 m
  // here, a body that integrates along a line uses 1e9 * 0.01 = 1e7, and one that lumps forces on
  // a point uses 1e9 * 0.01 * 0.01 = 1e5. At 1.0 the number stays the same in both cases.
  double collidingPenaltyLengthScale = 1.0;      // [m]

  // The contact detection threshold: (extra padding if requested, else 0) + default threshold.
  double GetPenaltyThresholdDist(bool addPadding) const {
    // The sum is not clamped, so a negative default threshold can give a negative result. With a
    // default of 0.001 and a padding of 0.004, the call returns 0.005 with padding and 0.001
    // without it.
    return (addPadding ? penaltyThresholdExtraPadding : 0.0) + penaltyThresholdDefault;
  }

  // Compares all members exactly, without a tolerance, so values that differ only by rounding
  // count as different and an object holding NaN is unequal to its own copy. A new member joins
  // the comparison by itself.
  friend bool operator==(const ContactParams&, const ContactParams&) = default;
};

}  // namespace kelvo

// Works by joining adjacent string literals, so the argument must be a quoted literal and not a
// variable. It takes the Python spelling of the field; when a Python name in the table below
// changes, the links that use it have to change too.
#define KELVO_CONTACT_ATTR(name) ":attr:`~ranvilor.physics.ContactParams." name "`"
// Shows the enumerator as the link text but points at the ColliderType class, so the enumerator
// itself is plain text that no link check covers.
#define KELVO_COLLIDER(name) ":class:`" name " <ranvilor.physics.ColliderType>`"
// Begins without a line break, so the text in front of it has to end with an empty line, as the
// doc of distanceErrorBound does. Otherwise the warning would run into the paragraph before it.
#define KELVO_EXPERIMENTAL_WARNING \
  "Warning:\n    This is an experimental feature. It may be changed or removed in the future.\n    Use at your own risk."

// Stands outside namespace kelvo because SReflect is not a member of it, and after the struct
// because the member pointers need the complete type. The specialization must be visible before
// the first code that uses the table for this type.
template <>
struct SReflect::RecordTable<kelvo::ContactParams> {
  using T = kelvo::ContactParams;
  static constexpr const char* name = "kelvo::ContactParams";
  // The pairing rules in this text are not carried out by the record, which knows one actor only.
  // If the way two actors are combined changes, this text and the field notes that repeat the rule
  // have to follow.
  static constexpr const char* doc =
      "Parameters for contact mechanics simulation.\n\nNote:\n    In contact between a colliding actor and a "
      "collider, the collider's contact\n    parameters (not the colliding actor's) are used. The exceptions are: - "
      "For\n    friction and dissipation coefficients (viscousFrictionCoefficient,\n    coulombFrictionCoefficient, "
      "normalViscousDampingCoefficient), the geometric\n    mean of the colliding and collider's coefficients is "
      "used. This disables\n    friction/dissipation if either of them does. - For penalty coefficient\n    "
      "(penaltyCoefficient) and friction velocity threshold (frictionFalloffVel),\n    the geometric mean of the "
      "colliding and collider's values is used, except if\n    the collider is static in which case the "
      "colliding's values are used.";
  // A row holds the member pointer, the C++ name, the Python name, the doc and, where the value
  // has a dimension, its unit. The four rows without a unit are the flag, the normal alignment,
  // the Coulomb coefficient and the object scale. A wrong member pointer stops the build, but a
  // wrong name or unit does not, so compare the strings by eye when a row is copied.
  static constexpr auto fields = Fields(
      Field(&T::penaltyCoefficient, "penaltyCoefficient", "penalty_coefficient",
            "Stiffness of the contact penalty force [Pa/m].\n\nNote:\n    Must be strictly positive.\n\nNote:\n    "
            "Higher penalties create stiffer contacts and reduce penetration.\n\nNote:\n    Arbitrarily large "
            "penalties may degrade stability.\n\nNote:\n    The default penalty is appropriate for actors with "
            "default density. For\n    actors with much higher/lower density than the default density, the "
            "penalty\n    coefficient may need to be increased/decreased accordingly.\n\nNote:\n    The penalty "
            "coefficient used in a collision is the geometric mean of the\n    colliding and collider's "
            "coefficients. The exception is if the collider is\n    static, in which case the colliding's penalty is "
            "used.\n\nNote:\n    The penalty coefficient is additionally scaled by length-scale corrections\n    when "
            "the colliding or collider integrates contact over a non-2D manifold\n    (e.g., rod, shell). See\n    " KELVO_CONTACT_ATTR(
                "colliding_penalty_length_scale") ".",
            Units{"Pa/m"}),
      Field(&T::penaltySmoothingHalfDistance, "penaltySmoothingHalfDistance", "penalty_smoothing_half_distance",
            "PolyReLU smoothing half-width [m].\n\nThe penalty force transitions from 0 to linear over the decreasing "
            "distance\nrange (penaltyThreshold, penaltyThreshold - 2 *\n" KELVO_CONTACT_ATTR(
                "penalty_smoothing_half_distance") ").\n\nNote:\n    Must not be negative.\n\nNote:\n    Larger "
                                                   "smoothing distances improve stability but may increase "
                                                   "penetration.\n\nNote:\n    Smoothing distance is expected to be "
                                                   "small relative to the collider\n    geometry.",
            Units{"m"}),
      Field(&T::penaltyThresholdDefault, "penaltyThresholdDefault", "penalty_threshold_default",
            "Default contact detection threshold [m].\n\nThe penalty force transitions from 0 to linear over the "
            "decreasing distance\nrange (penaltyThreshold, penaltyThreshold - 2 *\n"
            KELVO_CONTACT_ATTR("penalty_smoothing_half_distance") ").\n\nNote:\n    Negative values are legal.\n\n"
            "Note:\n    If the colliding actor has " KELVO_COLLIDER("NONE") " or\n    " KELVO_COLLIDER("POINT_CLOUD")
            ", penaltyThreshold =\n    penaltyThresholdDefault +\n    "
            KELVO_CONTACT_ATTR("penalty_threshold_extra_padding") ".\n    Otherwise, penaltyThreshold = "
            "penaltyThresholdDefault.\n\nSee Also:\n    " KELVO_CONTACT_ATTR("penalty_threshold_extra_padding")
            ",\n    :meth:`~ranvilor.physics.ContactParams.get_penalty_threshold_dist`",
            Units{"m"}),
      Field(&T::penaltyThresholdExtraPadding, "penaltyThresholdExtraPadding", "penalty_threshold_extra_padding",
            "Extra padding [m] added to the default contact detection threshold if the\ncolliding actor has " KELVO_COLLIDER(
                "NONE") " or\n" KELVO_COLLIDER("POINT_CLOUD") ".\n\nNote:\n    Must not be negative.\n\nNote:\n    "
                                                             "Extra padding is useful to avoid tunneling through "
                                                             "thin actors when the\n    other actor has " KELVO_COLLIDER(
                                                                 "NONE") " or\n    " KELVO_COLLIDER(
                                                                 "POINT_CLOUD") ".\n\nSee Also:\n    " KELVO_CONTACT_ATTR(
                                                                 "penalty_threshold_default") ",\n    "
                                                                                              ":meth:`~ranvilor."
                                                                                              "physics.ContactParams."
                                                                                              "get_penalty_threshold_"
                                                                                              "dist`",
            Units{"m"}),
      Field(&T::frictionWithColliderNormal, "frictionWithColliderNormal", "friction_with_collider_normal",
            "Use collider's normal (normalized SDF gradient) for friction direction if true,\nor the colliding's "
            "surface normal at the sample point if false.\n\nNote:\n    For co-dimensional colliding actors with "
            "ambiguous normals, the collider's\n    normal is always used regardless of frictionWithColliderNormal."),
      Field(&T::maxAlignmentNormals, "maxAlignmentNormals", "max_alignment_normals",
            "Maximum normal alignment threshold.\n\nNormal alignment is defined as the dot product between colliding "
            "and collider\nnormals. Contact is disabled for sample points whose normal alignment exceeds\nthis "
            "threshold. This prevents sample points from being trapped inside the\ncollider when penetration is "
            "large.\n\nNote:\n    Valid range is [-1, 1]. -1 allows contact only for perfectly opposing\n    "
            "normals, 1 allows all contacts.\n\nNote:\n    For co-dimensional colliding actors with ambiguous "
            "normals, contact is not\n    disabled regardless of maxAlignmentNormals (normal alignment cannot be\n    "
            "computed)."),
      Field(&T::viscousFrictionCoefficient, "viscousFrictionCoefficient", "viscous_friction_coefficient",
            "Viscous friction coefficient [s/m].\n\nNote:\n    Friction force is proportional to contact force and "
            "tangential velocity.\n\nNote:\n    Must not be negative.\n\nNote:\n    Both viscousFrictionCoefficient "
            "and\n    " KELVO_CONTACT_ATTR("coulomb_friction_coefficient") " can be\n    >0.\n\nNote:\n    The "
                                                                           "viscous friction coefficient used in a "
                                                                           "collision is the geometric mean\n    of "
                                                                           "the colliding and collider's "
                                                                           "coefficients. This disables viscous "
                                                                           "friction\n    if either of them does.",
            Units{"s/m"}),
      Field(&T::coulombFrictionCoefficient, "coulombFrictionCoefficient", "coulomb_friction_coefficient",
            "Coulomb friction coefficient (dimensionless).\n\nNote:\n    Must not be negative.\n\nNote:\n    Both " KELVO_CONTACT_ATTR(
                "viscous_friction_coefficient") "\n    and coulombFrictionCoefficient can be >0.\n\nNote:\n    The "
                                                "Coulomb friction coefficient used in a collision is the geometric "
                                                "mean\n    of the colliding and collider's coefficients. This "
                                                "disables Coulomb friction\n    if either of them does."),
      Field(&T::frictionFalloffVel, "frictionFalloffVel", "friction_falloff_vel",
            "Velocity threshold for Coulomb friction smoothing [m/s].\n\nFor C1Regularized, the Coulomb friction "
            "force smoothly transitions from 0 to\nfull strength as tangential velocity increases from 0 to "
            "frictionFalloffVel\n(compact support). For CinfRegularized, the force asymptotically approaches "
            "full\nstrength with no compact support boundary; frictionFalloffVel controls the\nregularization "
            "scale.\n\nNote:\n    Must not be negative. For CinfRegularized, a value of zero is clamped\n    "
            "internally to avoid numerical issues.\n\nNote:\n    Smaller velocity thresholds improve physical "
            "accuracy but may degrade\n    stability.\n\nNote:\n    The velocity threshold used in a collision is "
            "the geometric mean of the\n    colliding and collider's thresholds. The exception is if the collider "
            "is\n    static, in which case the colliding's threshold is used.",
            Units{"m/s"}),
      Field(&T::normalViscousDampingCoefficient, "normalViscousDampingCoefficient",
            "normal_viscous_damping_coefficient",
            "Normal viscous damping coefficient [s/m].\n\nDamping force in the normal direction, proportional to the "
            "elastic normal\ncontact force and the normal velocity. Analogous to\n" KELVO_CONTACT_ATTR(
                "viscous_friction_coefficient") " but acting\nin the normal direction instead of "
                                                "tangentially.\n\nNote:\n    Must not be negative.\n\nNote:\n    The "
                                                "normal viscous damping coefficient used in a collision is the "
                                                "geometric\n    mean of the colliding and collider's coefficients. "
                                                "This disables normal\n    damping if either of them "
                                                "does.\n\nNote:\n    The resulting coefficient of restitution (CoR) "
                                                "is velocity-dependent. For a\n    characteristic impact velocity,\n "
                                                "   "
                                                ":func:`~ranvilor.physics.experimental.calibrate_normal_viscous_"
                                                "damping_coefficient`\n    computes the coefficient that "
                                                "approximates a target CoR, while\n    "
                                                ":func:`~ranvilor.physics.experimental.effective_coefficient_of_"
                                                "restitution`\n    recovers the CoR produced by a "
                                                "coefficient.\n\nNote:\n    Because the damping force depends on the "
                                                "normal velocity at each contact\n    point, it also introduces "
                                                "rolling resistance: a body rolling on a surface\n    dissipates "
                                                "energy through the differing normal velocities across its\n    "
                                                "contacting region.\n\nWarning:\n    The calibration diverges as CoR "
                                                "approaches zero, which may cause numerical\n    problems when "
                                                "approaching fully-inelastic collisions.",
            Units{"s/m"}),
      Field(&T::distanceErrorBound, "distanceErrorBound", "distance_error_bound",
            "[Experimental] Padding [m] added to the collider's bounding volume for collision\nculling.\n\nNote:\n    "
            "Useful, for example, with approximate SDFs (e.g., deep flow map) to\n    compensate for potentially "
            "overestimating the true distance.\n\n" KELVO_EXPERIMENTAL_WARNING,
            Units{"m"}),
      Field(&T::objScale, "objScale", "obj_scale",
            "[Experimental] Object scale relative to default size (dimensionless). Used by\ndeep flow "
            "only.\n\nWarning:\n    Deep flow is an experimental feature. It may be changed or removed in the\n    "
            "future. Use at your own risk."),
      Field(&T::collidingPenaltyLengthScale, "collidingPenaltyLengthScale", "colliding_penalty_length_scale",
            "[Experimental] Length scale [m] used to correct the penalty coefficient when the\ncolliding body "
            "integrates contact traction over a lower-than-two-dimensional\nmanifold, such as a rod or point mass. "
            "E.g., the penalty is scaled by this value\nif the colliding body lumps contact tractions on a line, or "
            "this value squared\nif lumping contact forces on a point.\n\nNote:\n    This value is not used in the "
            "most common case, where contact traction is\n    integrated over a two-dimensional surface.\n\nNote:\n "
            "   The colliding body's value is always used in a contact pair, because the\n    colliding body "
            "determines the dimension of the contact traction integral.\n\nWarning:\n    Contact with "
            "lower-dimensional bodies is an experimental feature. It may be\n    changed or removed in the future. "
            "Use at your own risk.",
            Units{"m"}));
};
