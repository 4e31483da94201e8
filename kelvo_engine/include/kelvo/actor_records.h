/*
 * Describes soft, articulated and soft-skinned actors as plain data, to be filled in by a caller
 * before the actor is created. The structs nest: an articulated record holds arrays of joints,
 * links and cycle joints plus an optional skin, and a soft-skinned record holds one articulated
 * skeleton and a list of soft actors. Arrays refer to each other by position or by link name, so
 * their order and sizes carry meaning. The structs themselves check nothing; the rules for valid
 * input are stated in the docstrings of the field tables. Those tables list every member in
 * declaration order, and the ActorRecords list at the end names each record after the ones it
 * contains.
 */
#pragma once

// Creation records of soft actors and of the parts of an articulated actor (cycle joints, joints,
// links, skin). Each is a plain struct plus one field table (SReflect::RecordTable) from which
// the module builds its class and its JSON form.

#include <cstdint>
#include <optional>

#include "kelvo/actor_enums.h"
#include "kelvo/handles.h"
#include "kelvo/scene_records.h"
#include "kelvo_core/math/value_types.h"
#include "kelvo_core/records/articulated_records.h"
#include "kelvo_core/records/contact_params.h"
#include "kelvo_core/records/core_enums.h"
#include "kelvo_core/records/material_params.h"
#include "kelvo_core/reflect/reflect.h"
#include "kelvo_core/math/value_types_reflect.h"
#include "kelvo_core/utils/allocator.h"
#include "kelvo_core/utils/dynamic_array.h"

namespace kelvo {

// Used in two roles: on its own for a single soft actor, and as an element of
// SoftSkinnedActorParams::softParams. In the second role worldFromLocal must be the identity and
// hasGravity must be false, so not every default suits it.
struct SoftActorParams {
  DynamicString name;
  DynamicString layer;
  // Names of this form read right to left: the transform takes coordinates in the local frame to
  // the world frame. Transforms chain when the inner names match, as in worldFromLocal followed on
  // the right by a localFrom transform.
  TransformRT worldFromLocal;
  ShapeHandle shape;
  // Applies to the whole body as a fallback: where the shape carries per-element data of the same
  // material type, that data takes precedence and the values here have no effect.
  SoftMaterialParams material;
  ContactParams contact;
  // True by default, so the caller must clear it explicitly in each entry of a soft-skinned actor,
  // where the enclosing record's own flag governs gravity instead.
  bool hasGravity = true;
  bool hasInertia = true;
  bool hasStress = true;
  ActorBoundaryElementType boundaryElementType = ActorBoundaryElementType::DEFAULT;

  // Shapes compare by handle value only.
  friend bool operator==(const SoftActorParams&, const SoftActorParams&) = default;
};

// Describes a joint that closes a loop, something the tree of links cannot express because each
// link there has one parent. For a four-bar loop, three of the joints fit in the tree and the
// fourth becomes a record of this type.
struct ArticulatedCycleJointParams {
  // Here -1 means "not set yet" for both indices, since a cycle joint needs two links. In
  // ArticulatedLinkParams the same value is a valid setting that marks the root.
  int32_t parentLink = -1;
  int32_t childLink = -1;
  // Of this transform only the translation currently matters, as the pivot point in the child
  // link's frame; the rotation is stored but not used.
  TransformRT jointFromChildLink;
  // The loop is closed by a spring rather than exactly, so a small gap remains under load. At the
  // default value a force of 50 N corresponds to a gap of 50 / 50000 = 0.001 m.
  double stiffness = 50000.0;  // [N/m]

  // Compares member by member and exactly, with no tolerance for the stiffness, so 50000.0 and
  // 50000.001 make two records unequal. A NaN in a floating-point member makes a record unequal
  // even to itself.
  friend bool operator==(const ArticulatedCycleJointParams&, const ArticulatedCycleJointParams&) = default;
};

// Has no index of its own: the position in ArticulatedActorParams::joints decides which link it
// belongs to. Moving a joint within the array without moving its link attaches it to a different
// link.
struct ArticulatedJointParams {
  DynamicString name;
  // Starting as INVALID makes a joint whose type was never chosen recognisable, where any real
  // type as default would let the omission pass unnoticed.
  ArticulatedJointType type = ArticulatedJointType::INVALID;
  // Together with ArticulatedLinkParams::parentJointFromLink this places a link relative to its
  // parent. With no rotations and the joint at rest, a joint at x = 1.0 m in the parent and a link
  // at x = 0.5 m from the joint put the link's origin at x = 1.5 m in the parent's frame.
  TransformRT parentLinkFromJoint;
  // The empty braces value-initialise the axis. PRISMATIC and REVOLUTE joints must still be given
  // a non-zero one; it need not have unit length, so (0, 0, 2) describes the same axis as (0, 0,
  // 1).
  Real3 axis{};
  ArticulatedJointFrictionParams friction;
  std::optional<double> inertia;
  // Unset is different from zero: an empty optional means that no limit was given, while a limit
  // of zero stops the joint at its zero position. The three components allow for up to three DoFs,
  // in metres or radians depending on the DoF.
  std::optional<Real3> minLimit;
  std::optional<Real3> maxLimit;
  // The limits are soft, so a joint can go past them. With 100 N·m/rad, a joint turned 0.1 rad
  // beyond its limit is pushed back with 10 N·m. With the zero default of limitDamping nothing is
  // taken out of that motion by the limit itself.
  double limitStiffness = 100.0;
  double limitDamping = 0.0;

  // An optional member matches when both sides are empty or both hold equal values. A joint with
  // unset inertia is therefore unequal to one with inertia 0.0, although both mean zero joint
  // inertia.
  friend bool operator==(const ArticulatedJointParams&, const ArticulatedJointParams&) = default;
};

// Pose and velocity are absent on purpose of the tree: a link's placement follows from
// worldFromRoot and the joints along the path to it, so storing it here as well would allow
// contradictions.
struct ArticulatedLinkParams {
  DynamicString name;
  // Index into ArticulatedActorParams::links. The default marks the root, which only the link at
  // index 0 may be, so every later link has to set it.
  int32_t parentLink = -1;
  // Only the translation may differ from the identity for now. An offset in orientation between
  // parent and child has to go into the joint's parentLinkFromJoint.
  TransformRT parentJointFromLink;
  ShapeHandle shape;
  DynamicString layer;
  // Affects one direction of contact only, namely how other actors detect this link. How the link
  // detects others depends on its own boundary samples, set by boundaryElementType and
  // boundarySubsampling.
  ColliderType colliderType = ColliderType::AUTO;
  ContactParams contact;
  bool hasGravity = true;
  // At most one of density and mass may be set, and the one given must be positive. Both are
  // optionals because a plain number could not tell "not given" from a value that was entered.
  std::optional<double> density;         // [kg/m^3]
  std::optional<double> mass;            // [kg]
  std::optional<Real3> centerOfMass;     // [m], link frame
  // Holds the upper triangle of the symmetric tensor row by row, so the diagonal sits at indices
  // 0, 3 and 5. A tensor with diagonal 2, 3, 4 and no products of inertia is written 2, 0, 0, 3,
  // 0, 4. It is taken about the centre of mass, not about the link's origin.
  std::optional<Real6> momentOfInertia;  // [kg m^2]
  ActorBoundaryElementType boundaryElementType = ActorBoundaryElementType::DEFAULT;
  // Empty means that no subsampling was asked for, which is a different state from a parameter
  // struct left at its defaults.
  std::optional<BoundarySubsamplingParams> boundarySubsampling;

  friend bool operator==(const ArticulatedLinkParams&, const ArticulatedLinkParams&) = default;
};

// Has no collider type, unlike a link, because the skin only detects contact through its own
// sample points and does not serve as geometry for others to collide with.
struct ArticulatedSkinParams {
  ShapeHandle shape;
  DynamicString layer;
  ContactParams contact;
  ActorBoundaryElementType boundaryElementType = ActorBoundaryElementType::DEFAULT;
  std::optional<BoundarySubsamplingParams> boundarySubsampling;

  friend bool operator==(const ArticulatedSkinParams&, const ArticulatedSkinParams&) = default;
};

// The whole articulation in one record. Links and joints are parallel arrays of equal size, and
// cycles refers to links by index, so removing or reordering a link means updating joints, every
// parentLink and both indices of each cycle joint.
struct ArticulatedActorParams {
  DynamicString name;
  TransformRT worldFromRoot;
  DynamicArray<ArticulatedCycleJointParams> cycles;
  DynamicArray<ArticulatedJointParams> joints;
  // Listed parents first, so one forward pass can handle each link after its parent. Parent
  // indices -1, 0, 0, 2 are valid; -1, 2, 0 are not, because link 1 would refer to a link that
  // comes after it.
  DynamicArray<ArticulatedLinkParams> links;
  std::optional<ArticulatedSkinParams> skin;
  // Counted per DoF and not per joint, so its length can differ from that of joints. An unset
  // optional and an empty array are distinct values and compare as unequal.
  std::optional<DynamicArray<double>> jointVelocities;  // [m/s] or [rad/s] per DoF

  friend bool operator==(const ArticulatedActorParams&, const ArticulatedActorParams&) = default;
};

// Combines one skeleton with several soft bodies. Its flags start as false, the opposite of those
// in SoftActorParams, so gravity, inertia and elasticity on the posed positions have to be
// switched on one by one.
struct SoftSkinnedActorParams {
  // If its skin is set, that mesh becomes the colliding surface in place of the soft actors' own
  // surfaces, and it then needs blending data for each soft actor.
  ArticulatedActorParams skeletonParams;
  DynamicArray<SoftActorParams> softParams;
  // Either empty or parallel to softParams: with two soft actors, entry 0 names the skeleton link
  // for the first and entry 1 that for the second. When it is empty, the soft shapes must bring
  // skinning data of their own.
  DynamicArray<DynamicString> softAttachLinks;
  bool enableCollidingLinks = false;
  bool hasGravity = false;
  bool hasInertia = false;
  bool hasStress = false;

  friend bool operator==(const SoftSkinnedActorParams&, const SoftSkinnedActorParams&) = default;
};

// Carries types only and holds no data, so a function template can deduce the pack from it and
// handle the records in turn.
template <typename... T>
struct ActorRecordList {};

}  // namespace kelvo

// Shared by the soft actor, link and skin tables, so an edit here changes the layer documentation
// of all three. Record docstrings start at column zero, unlike the value docstrings in the
// enumeration tables, so continuation lines need no base indentation.
#define KELVO_LAYER_DOC                                                                                           \
  "Contact layer name for filtering contacts between actors.\n\nSee Also:\n    "                                  \
  ":meth:`~ranvilor.physics.Scene.enable_layer_contact_asymmetric`,\n    "                                        \
  ":meth:`~ranvilor.physics.Scene.enable_layer_contact_symmetric`,\n    "                                         \
  ":meth:`~ranvilor.physics.Scene.enable_actor_contact_asymmetric`,\n    "                                        \
  ":meth:`~ranvilor.physics.Scene.enable_actor_contact_symmetric`"
// Ends without a line break, which lets the soft actor table append its own "See Also" block while
// the link and skin tables use the text as it is.
#define KELVO_DEFORMABLE_BOUNDARY_ELEMENT_DOC \
  "Finite element type for boundary discretization.\n\nAffects accuracy and performance of contact and boundary integrals."
// The argument is the Python class name as a string literal; it makes the reference point to the
// boundary element field of the same record, so a copied line must have its class name adapted.
#define KELVO_SUBSAMPLING_DOC(cls)                                                                           \
  "Optional subsampling for boundary integrals such as contact.\n\nUses fewer sample points to save work; "  \
  "best combined with\n:attr:`~ranvilor.physics." cls ".boundary_element_type` = P1Q1."

// As with the enumerations, the specialisation has to stand outside namespace kelvo. The alias T
// is what the member pointers below are written against.
template <>
struct SReflect::RecordTable<kelvo::SoftActorParams> {
  using T = kelvo::SoftActorParams;
  static constexpr const char* name = "kelvo::SoftActorParams";
  static constexpr const char* doc =
      "Parameters to create a soft deformable actor.\n\nSoft actors are volumetric deformable bodies simulated with "
      "the Finite Element\nMethod. Soft actors created through\n:meth:`~ranvilor.physics.Scene.create_soft_actor` act "
      "as colliding actors through\ntheir own surface sample points but not as colliders; a soft actor with a\n"
      "collider is created through :func:`~ranvilor.physics.experimental.create_soft_actor`\nwith an explicit "
      ":attr:`~ranvilor.physics.experimental.ExperimentalSoftActorParams.collider_type`.\n\nSee Also:\n    "
      ":meth:`~ranvilor.physics.Scene.create_soft_actor`,\n    "
      ":func:`~ranvilor.physics.experimental.create_soft_actor`,\n    "
      ":class:`~ranvilor.physics.experimental.ExperimentalSoftActorParams`";
  // Each entry ties a member pointer to its C++ spelling and its snake_case Python name. Renaming
  // a member breaks the pointer at compile time but not the strings, which have to be changed by
  // hand. A member added to the struct without an entry compiles too, yet stays absent from
  // whatever is built from this table.
  static constexpr auto fields = Fields(
      Field(&T::name, "name", "name", "Optional actor name. Uniqueness of names is not enforced."),
      Field(&T::layer, "layer", "layer", KELVO_LAYER_DOC),
      Field(&T::worldFromLocal, "worldFromLocal", "world_from_local",
            "Initial rotation and translation of the actor's local frame with respect to\nworld frame.\n\nNote:\n    "
            "Must be the identity for an entry of\n    "
            ":attr:`~ranvilor.physics.SoftSkinnedActorParams.soft_params`."),
      Field(&T::shape, "shape", "shape",
            "Shape handle defining the actor's geometry and other metadata.\n\nNote:\n    Must be a "
            "TetrahedralMeshShape for soft actors.\n\nNote:\n    One shape can serve several actors, even in different "
            "scenes.\n\nSee Also:\n    :class:`~ranvilor.physics.ShapeHandle`,\n    "
            ":func:`~ranvilor.physics.load_shape_from_file`"),
      Field(&T::material, "material", "material",
            "Uniform material properties.\n\nNote:\n    Per-element material data of the same type in the shape take "
            "precedence.\n\nSee Also:\n    :meth:`~ranvilor.physics.Actor.set_soft_material_params`"),
      Field(&T::contact, "contact", "contact",
            "Contact mechanics parameters.\n\nSee Also:\n    :class:`~ranvilor.physics.ContactParams`"),
      Field(&T::hasGravity, "hasGravity", "has_gravity",
            "If true, actor is affected by gravity.\n\nSee Also:\n    :meth:`~ranvilor.physics.Scene.set_gravity`"),
      Field(&T::hasInertia, "hasInertia", "has_inertia",
            "If true, actor is affected by inertial forces.\n\nNote:\n    Disable it for quasi-static simulations."),
      Field(&T::hasStress, "hasStress", "has_stress", "If true, actor is affected by internal stress/strain forces."),
      Field(&T::boundaryElementType, "boundaryElementType", "boundary_element_type",
            KELVO_DEFORMABLE_BOUNDARY_ELEMENT_DOC "\n\nSee Also:\n    :class:`~ranvilor.physics.ActorBoundaryElementType`"));
};

template <>
struct SReflect::RecordTable<kelvo::ArticulatedCycleJointParams> {
  using T = kelvo::ArticulatedCycleJointParams;
  static constexpr const char* name = "kelvo::ArticulatedCycleJointParams";
  static constexpr const char* doc =
      "Parameters for a cycle-closing joint within an articulated actor.\n\nCycle joints close loops in the "
      "kinematic chain, enabling topologies beyond\nsimple trees. A cycle joint is implemented as a soft spherical "
      "joint constraint\n(see :attr:`joint_from_child_link` and :attr:`stiffness`).\n\nSee Also:\n    "
      ":attr:`~ranvilor.physics.ArticulatedActorParams.cycles`,\n    :class:`~ranvilor.physics.ArticulatedCycleJoint`";
  // The two link indices refer to ArticulatedActorParams::links, the same numbering that
  // parentLink uses in a link record.
  static constexpr auto fields = Fields(
      Field(&T::parentLink, "parentLink", "parent_link", "Parent link index."),
      Field(&T::childLink, "childLink", "child_link", "Child link index."),
      Field(&T::jointFromChildLink, "jointFromChildLink", "joint_from_child_link",
            "Position and rotation of the cycle joint constraint in the child link's local\nframe.\n\nNote:\n    A "
            "cycle joint is implemented with a spherical joint constraint: the\n    translation is the pivot point in "
            "the child link's local frame. The rotation\n    is not used for now but may affect joint limits later."),
      Field(&T::stiffness, "stiffness", "stiffness", "Stiffness [N/m] for the cycle joint constraint."));
};

template <>
struct SReflect::RecordTable<kelvo::ArticulatedJointParams> {
  using T = kelvo::ArticulatedJointParams;
  static constexpr const char* name = "kelvo::ArticulatedJointParams";
  static constexpr const char* doc =
      "Parameters describing a single joint within an articulated actor.\n\nEach joint connects a link to its "
      "parent in the kinematic tree. Joints are\nreferenced positionally \u2014 the i-th entry of\n"
      ":attr:`~ranvilor.physics.ArticulatedActorParams.joints` is the joint that connects\nlink i to its parent. "
      "Cycle-closing joints are declared separately through\n"
      ":attr:`~ranvilor.physics.ArticulatedActorParams.cycles`.\n\nSee Also:\n    "
      ":class:`~ranvilor.physics.ArticulatedActorParams`,\n    :class:`~ranvilor.physics.ArticulatedLinkParams`,\n"
      "    :class:`~ranvilor.physics.ArticulatedJointType`";
  // Empty and unset have separate meanings here: an empty name is replaced by a numbered default,
  // whereas the type has no fallback and must be chosen. Units differ by kind of DoF, so the same
  // number means newtons per metre on a sliding joint and newton metres per radian on a turning
  // one.
  static constexpr auto fields = Fields(
      Field(&T::name, "name", "name",
            "Joint name.\n\nNote:\n    Must be unique among the joints of one articulated actor. If empty, a\n    "
            "unique default name (\"joint_0\", \"joint_1\", ...) is assigned."),
      Field(&T::type, "type", "type",
            "Joint type.\n\nNote:\n    The default INVALID must be overwritten. CYCLE is reserved for the joints\n    "
            "of :attr:`~ranvilor.physics.ArticulatedActorParams.cycles`."),
      Field(&T::parentLinkFromJoint, "parentLinkFromJoint", "parent_link_from_joint",
            "Rotation and translation of the joint with respect to the parent link."),
      Field(&T::axis, "axis", "axis",
            "Local axis of motion for the joint, in the joint's local frame.\n\nNote:\n    Used only by PRISMATIC and "
            "REVOLUTE joints, for which it must be non-zero\n    and finite; it is normalized when the actor is "
            "created."),
      Field(&T::friction, "friction", "friction",
            "Joint friction parameters.\n\nNote:\n    Ignored for FREE and HARD joints."),
      Field(&T::inertia, "inertia", "inertia",
            "Joint inertia coefficient.\n\nNote:\n    [kg] for translation DoFs, [kg·m²] for rotation DoFs. Empty means "
            "zero\n    joint inertia. Ignored for FREE and HARD joints."),
      Field(&T::minLimit, "minLimit", "min_limit",
            "Minimum joint limits for each DoF.\n\nNote:\n    [m] for translation DoFs, [rad] for rotation DoFs."),
      Field(&T::maxLimit, "maxLimit", "max_limit",
            "Maximum joint limits for each DoF.\n\nNote:\n    [m] for translation DoFs, [rad] for rotation DoFs."),
      Field(&T::limitStiffness, "limitStiffness", "limit_stiffness",
            "Stiffness coefficient [N/m or N·m/rad] for the joint limit constraints.\n\nNote:\n    Ignored for joints "
            "without limits."),
      Field(&T::limitDamping, "limitDamping", "limit_damping",
            "Damping coefficient [N·s/m or N·m·s/rad] for the joint limit constraints.\n\nNote:\n    Ignored for "
            "joints without limits."));
};

template <>
struct SReflect::RecordTable<kelvo::ArticulatedLinkParams> {
  using T = kelvo::ArticulatedLinkParams;
  static constexpr const char* name = "kelvo::ArticulatedLinkParams";
  static constexpr const char* doc =
      "Parameters describing a single rigid link within an articulated actor.\n\nEach link is a rigid body in the "
      "articulation's kinematic tree. The record\nmirrors :class:`~ranvilor.physics.RigidActorParams` for the "
      "per-link rigid-body\nproperties (shape, mass, inertia, contact) and adds the tree-structure fields\n"
      ":attr:`parent_link` and :attr:`parent_joint_from_link`. Pose and velocity at\ncreation time come from the "
      "articulated body, not from per-link fields.\n\nSee Also:\n    "
      ":class:`~ranvilor.physics.ArticulatedActorParams`,\n    :class:`~ranvilor.physics.ArticulatedJointParams`,\n"
      "    :class:`~ranvilor.physics.RigidActorParams`";
  // The four physical quantities pass an additional Units argument. It is written in plain ASCII
  // such as "kg/m^3", while the docstrings contain characters like the superscript three, so the
  // source has to be read as UTF-8 for them to come out right.
  static constexpr auto fields = Fields(
      Field(&T::name, "name", "name",
            "Link local name.\n\nNote:\n    Must be unique among the links of one articulated actor and must not\n    "
            "contain a forward slash, a backslash or an embedded NUL character."),
      Field(&T::parentLink, "parentLink", "parent_link",
            "Index of the parent link in\n:attr:`~ranvilor.physics.ArticulatedActorParams.links`, or -1 for the root."),
      Field(&T::parentJointFromLink, "parentJointFromLink", "parent_joint_from_link",
            "Rotation and translation of the link with respect to the parent joint.\n\nWarning:\n    The rotation "
            "must be identity; other rotations are not supported yet."),
      Field(&T::shape, "shape", "shape",
            "Shape handle defining the actor's geometry and other metadata.\n\nNote:\n    One shape can serve several "
            "actors, even in different scenes."),
      Field(&T::layer, "layer", "layer", KELVO_LAYER_DOC),
      Field(&T::colliderType, "colliderType", "collider_type",
            "Collision detection geometry.\n\nNote:\n    Decides how OTHER actors detect contact with this actor, not "
            "how this\n    actor detects contact with others."),
      Field(&T::contact, "contact", "contact", "Contact mechanics parameters."),
      Field(&T::hasGravity, "hasGravity", "has_gravity",
            "If true, the link actor will be affected by gravity.\n\nSee Also:\n    "
            ":meth:`~ranvilor.physics.Scene.set_gravity`"),
      Field(&T::density, "density", "density",
            "Uniform density [kg/m³] of the actor.\n\nNote:\n    Must be positive if given. Specify either density or "
            "mass, but not both.",
            Units{"kg/m^3"}),
      Field(&T::mass, "mass", "mass",
            "Total mass [kg] of the actor.\n\nNote:\n    Must be positive if given. Specify either density or mass, "
            "but not both.",
            Units{"kg"}),
      Field(&T::centerOfMass, "centerOfMass", "center_of_mass",
            "Position [m] of the center of mass in the link actor's local frame.\n\nNote:\n    If unset, it is "
            "computed from the geometry.",
            Units{"m"}),
      Field(&T::momentOfInertia, "momentOfInertia", "moment_of_inertia",
            "Moment of inertia tensor [kg·m²] at the center of mass in the actor's local\nframe.\n\nStored as [ixx, "
            "ixy, ixz, iyy, iyz, izz] in negative tensor notation.",
            Units{"kg*m^2"}),
      Field(&T::boundaryElementType, "boundaryElementType", "boundary_element_type", KELVO_DEFORMABLE_BOUNDARY_ELEMENT_DOC),
      Field(&T::boundarySubsampling, "boundarySubsampling", "boundary_subsampling",
            KELVO_SUBSAMPLING_DOC("ArticulatedLinkParams")));
};

template <>
struct SReflect::RecordTable<kelvo::ArticulatedSkinParams> {
  using T = kelvo::ArticulatedSkinParams;
  static constexpr const char* name = "kelvo::ArticulatedSkinParams";
  static constexpr const char* doc =
      "Optional skinned mesh attached to an articulated actor for collision and\nrendering.\n\nThe skin is a "
      "triangle mesh deformed by the underlying articulated links. It\nacts as a colliding actor (its contact sample "
      "points are tested against other\nactors' collider geometry) but not as a collider actor.\n\nSee Also:\n    "
      ":attr:`~ranvilor.physics.ArticulatedActorParams.skin`";
  // These five members have the same names in the link record, so a change to one of the shared
  // texts usually concerns both tables.
  static constexpr auto fields = Fields(
      Field(&T::shape, "shape", "shape",
            "Shape handle defining the skinned triangle mesh.\n\nNote:\n    One shape can serve several actors, even "
            "in different scenes.\n\nSee Also:\n    :class:`~ranvilor.physics.ShapeHandle`,\n    "
            ":func:`~ranvilor.physics.load_shape_from_file`"),
      Field(&T::layer, "layer", "layer", KELVO_LAYER_DOC),
      Field(&T::contact, "contact", "contact", "Contact mechanics parameters."),
      Field(&T::boundaryElementType, "boundaryElementType", "boundary_element_type", KELVO_DEFORMABLE_BOUNDARY_ELEMENT_DOC),
      Field(&T::boundarySubsampling, "boundarySubsampling", "boundary_subsampling",
            KELVO_SUBSAMPLING_DOC("ArticulatedSkinParams")));
};

template <>
struct SReflect::RecordTable<kelvo::ArticulatedActorParams> {
  using T = kelvo::ArticulatedActorParams;
  static constexpr const char* name = "kelvo::ArticulatedActorParams";
  static constexpr const char* doc =
      "Parameters to create an articulated actor.\n\nArticulated actors are composed of rigid links connected by "
      "joints, forming a\nkinematic tree with optional cycle joints. Per-link properties are supplied\nthrough "
      ":attr:`links`, per-joint properties through :attr:`joints`, cycle-closing\njoints through :attr:`cycles`, "
      "and an optional skinned surface mesh through\n:attr:`skin`. Contact is automatically disabled between links "
      "that are directly\nadjacent, reachable through hard joints, or reachable through shapeless links.\n\nSee "
      "Also:\n    :meth:`~ranvilor.physics.Scene.create_articulated_actor`";
  // Link actors get composed names: actor "arm" with link "hand" yields "arm/hand", and an empty
  // actor name yields "unnamed_articulation/hand". The slash as separator is why link names must
  // not contain one.
  static constexpr auto fields = Fields(
      Field(&T::name, "name", "name",
            "Name of the articulated actor.\n\nNote:\n    Uniqueness of names is not enforced. The actors of the "
            "links are named\n    \"articulatedActorName/linkLocalName\"; with an empty name the links use\n    "
            "\"unnamed_articulation\" as the parent name."),
      Field(&T::worldFromRoot, "worldFromRoot", "world_from_root",
            "Initial rotation and translation of the articulated actor's local frame with\nrespect to world frame."),
      Field(&T::cycles, "cycles", "cycles",
            "Optional cycle joints creating closed kinematic loops. Empty if no cycles exist."),
      Field(&T::joints, "joints", "joints",
            "Joint parameters (one per joint).\n\nNote:\n    Its size must match that of :attr:`links`."),
      Field(&T::links, "links", "links",
            "Link actor parameters (one per link).\n\nNote:\n    At least one link, listed parent first: the root "
            "link is at index 0 with\n    parent_link -1, every other link's parent_link is smaller than its own\n"
            "    index."),
      Field(&T::skin, "skin", "skin", "Optional skinned mesh parameters."),
      Field(&T::jointVelocities, "jointVelocities", "joint_velocities",
            "Optional initial joint velocity per DoF [m/s or rad/s].\n\nSee Also:\n    "
            ":meth:`~ranvilor.physics.Actor.get_articulated_joint_velocities`,\n    "
            ":meth:`~ranvilor.physics.Actor.set_articulated_joint_velocities`"));
};

template <>
struct SReflect::RecordTable<kelvo::SoftSkinnedActorParams> {
  using T = kelvo::SoftSkinnedActorParams;
  static constexpr const char* name = "kelvo::SoftSkinnedActorParams";
  static constexpr const char* doc =
      "Parameters to create soft-skinned actors with a shared articulated skeleton.\n\nSoft-skinned actors combine "
      "deformable soft bodies with an articulated skeleton,\nallowing realistic tissue simulation that follows "
      "skeletal motion.\n\nSee Also:\n    :meth:`~ranvilor.physics.Scene.create_soft_skinned_actor`";
  // Soft names and skeleton link names share one namespace, so an explicit soft name must not
  // repeat a link name. An unnamed entry at index 1 becomes "soft_1" if nothing else has that
  // name.
  static constexpr auto fields = Fields(
      Field(&T::skeletonParams, "skeletonParams", "skeleton_params",
            "Parameters for the articulated skeleton.\n\nNote:\n    With a skin shape, the skin mesh is the colliding "
            "surface instead of the\n    soft actor surfaces, and it must include blending data for each soft actor."),
      Field(&T::softParams, "softParams", "soft_params",
            "Parameters for the soft deformable actors.\n\nNote:\n    Every entry must have has_gravity false; this "
            "record's has_gravity is\n    used instead. Each entry's world_from_local must be the identity.\n\nNote:\n"
            "    Each entry's name is a nested soft local name: explicit names must be\n    unique across the skeleton's "
            "link names and the other soft names; an\n    empty name at index i becomes \"soft_i\" when free."),
      Field(&T::softAttachLinks, "softAttachLinks", "soft_attach_links",
            "Optional local names of the rigid links where soft actors are attached.\n\nNote:\n    If empty, the soft "
            "actor shapes must include skinning data. If given,\n    one non-empty skeleton link name per entry of "
            ":attr:`soft_params`."),
      Field(&T::enableCollidingLinks, "enableCollidingLinks", "enable_colliding_links",
            "Enable internal skeleton links as colliding actors.\n\nNote:\n    If false, only the soft actors or the "
            "skin mesh act as colliding actors."),
      Field(&T::hasGravity, "hasGravity", "has_gravity",
            "Enable gravity evaluation of soft actors on posed/skinned positions.\n\nSee Also:\n    "
            ":meth:`~ranvilor.physics.Scene.set_gravity`"),
      Field(&T::hasInertia, "hasInertia", "has_inertia",
            "Enable inertia evaluation of soft actors on posed/skinned positions."),
      Field(&T::hasStress, "hasStress", "has_stress",
            "Enable elasticity evaluation of soft actors on posed/skinned positions."));
};

namespace kelvo {
// The actor records in registration order.
using ActorRecords = ActorRecordList<SoftActorParams, ArticulatedCycleJointParams, ArticulatedJointParams,
                                     ArticulatedLinkParams, ArticulatedSkinParams, ArticulatedActorParams,
                                     SoftSkinnedActorParams>;
}  // namespace kelvo
