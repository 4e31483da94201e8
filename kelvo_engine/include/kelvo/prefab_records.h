/*
 * Describes a physics scene as a tree of value structs. The root record owns the actor lists,
 * constraint lists, pose controllers, contact filter and references to nested prefabs; code
 * outside the structs fills the runtime members when shapes are loaded and the scene is populated.
 * The table specializations that follow pair members with a JSON key, a Python name and a
 * docstring, with macros supplying the repeated text and rows. A member without a row, such as the
 * loaded nested prefab, stays out of JSON and Python but is still copied and compared. The closing
 * type list names the records for registration.
 */
#pragma once

// The records of a prefab: a scene described as data, read from and written to JSON. Actors and
// constraints are named by name or hierarchy path instead of by handle, shapes by file path
// instead of by loaded shape. Each record is a plain struct plus one field table
// (SReflect::RecordTable). A record that extends an engine creation record derives from it; its
// table names that record as Base, removes the inherited runtime fields from the JSON form
// (RemovesBaseField, ReplacesBaseField) and keeps them as Python properties and keywords.

#include <cstdint>
#include <memory>
#include <optional>

#include "kelvo/actor_records.h"
#include "kelvo/constraint_records.h"
#include "kelvo/scene_records.h"
#include "kelvo_core/math/value_types.h"
#include "kelvo_core/reflect/reflect.h"
#include "kelvo_core/math/value_types_reflect.h"
#include "kelvo_core/utils/allocator.h"
#include "kelvo_core/utils/dynamic_array.h"

namespace kelvo::prefab {

// The starting value of the scale members of type Real3. They need it spelled out, because the
// empty braces used for translations would give (0, 0, 0), which is an invalid scale.
inline constexpr Real3 kUnitScale{{1.0, 1.0, 1.0}};

// Both physical settings are optional so that "not given" can be told apart from a real value.
// They take effect for the top-level prefab alone, so a prefab may carry settings for its own use
// and still be nested elsewhere without disturbing the enclosing scene.
struct SceneParams {
  // An absent comment and an empty one are different states and compare unequal.
  std::optional<DynamicString> comment;
  DynamicString description;
  // Absent leaves the scene's gravity as it is, while a present (0, 0, 0) is a real override that
  // makes the scene weightless. Code that tests this member must therefore test for presence, not
  // for a zero vector.
  std::optional<Real3> gravity;  // [m/s^2], world frame
  // Taken as a whole or not at all. A SolverParams made to change one setting brings its own
  // defaults for the others, and these replace the scene's current values too; to alter one
  // setting, start from a copy of the scene's parameters.
  std::optional<SolverParams> solver;

  friend bool operator==(const SceneParams&, const SceneParams&) = default;
};

// Carries two separate placements. The shape members are baked into the geometry when the file is
// loaded, and the plain rotation and translation place the finished actor in the prefab's frame.
// The inherited worldFromLocal and shape are the runtime counterparts that instantiation derives
// from these members, so an author of a prefab sets the members here and not the inherited ones.
struct RigidActorPrefab : RigidActorParams {
  std::optional<DynamicString> comment;
  // Holds the path as written, not a resolved one; which folder it is relative to depends on its
  // form and on the prefab file it came from. Moving the string into a prefab stored elsewhere can
  // make a "./" path point to another file.
  DynamicString shapeFile;
  // Signs and sizes matter separately. (2, -2, 2) mirrors the shape but is uniform by absolute
  // value, so a precomputed grid SDF survives; (2, 2, 1) is not uniform, so that SDF is discarded
  // and may have to be rebuilt at runtime. A component of 0 is invalid.
  Real3 scale = kUnitScale;
  Quaternion shapeRotation;
  // Moves the geometry inside the actor's local frame, so it also shifts the shape relative to the
  // point about which the actor's rotation turns.
  Real3 shapeTranslation{};  // [m]
  // Relative to the prefab, not to the world. The same prefab can thus be placed many times, with
  // the instance's own transform applied on top.
  Quaternion rotation;
  Real3 translation{};  // [m]
  // The JSON key of this member is "renderModel", shorter than the member name. While the path is
  // empty, the three render model members below have no effect.
  DynamicString renderModelFile;
  // Independent of the shape's scale above: the render model has its own scale, rotation and
  // translation members, so a change to the shape placement may need a matching change here to
  // keep the picture aligned with the simulated geometry.
  Real3 renderModelScale = kUnitScale;
  Quaternion renderModelRotation;
  Real3 renderModelTranslation{};  // [m]

  // A defaulted comparison covers the base class first and then the members in order, so a member
  // added to this struct takes part without further edits. It needs RigidActorParams to be
  // comparable too.
  friend bool operator==(const RigidActorPrefab&, const RigidActorPrefab&) = default;
};

// Serves two roles: a standalone entry in the soft actor list, or one body of a soft skinned
// actor. In the second role its rotation and translation are ignored, and its scale must be
// uniform, because the body is placed through the skeleton's link attachments.
struct SoftActorPrefab : SoftActorParams {
  std::optional<DynamicString> comment;
  DynamicString shapeFile;
  // Describes how others detect this actor, not how this actor detects them. With the default NONE
  // it offers no collider geometry, but it can still test its own contact points against other
  // actors.
  ColliderType colliderType = ColliderType::NONE;
  // Has an effect under two conditions together: colliderType is SDF, and the loaded shape does
  // not already bring a grid SDF. Otherwise changing these values changes nothing.
  GridSdfParams sdf;
  // Setting this path forces scale to stay at (1, 1, 1), both for a standalone actor and for a
  // body of a soft skinned actor.
  DynamicString flowFile;
  // Holds a shared reference, so copies of this prefab keep the loaded flow shape alive until the
  // last of them is gone.
  ShapeHandle flow;  // loaded from flowFile; not part of the JSON form
  // On by default for standalone soft actors. Soft skinned actors ignore it, so the value has no
  // meaning for entries of softParams.
  bool useRecentering = true;
  // Stricter than the scale of a rigid actor: components must be positive, so (-1, 1, 1), a valid
  // mirror for a rigid actor, is rejected here.
  Real3 scale = kUnitScale;
  Quaternion shapeRotation;
  Real3 shapeTranslation{};  // [m]
  // Read for a standalone soft actor; a soft skinned actor takes the placement from its skeleton
  // instead.
  Quaternion rotation;
  Real3 translation{};  // [m]
  DynamicString renderModelFile;
  Real3 renderModelScale = kUnitScale;
  Quaternion renderModelRotation;
  Real3 renderModelTranslation{};  // [m]

  // The flow handle takes part through the comparison of Handle, which looks at the numeric value
  // and not at the shared pointer. A prefab whose flow shape has been loaded therefore differs
  // from the same prefab before loading, when the value is still 0. Compare prefabs in the same
  // loading state.
  friend bool operator==(const SoftActorPrefab&, const SoftActorPrefab&) = default;
};

// Adds no members. It is a type of its own so that the joint of a prefab has its own table, name
// and docstring next to the link and skin records.
struct ArticulatedJointPrefab : ArticulatedJointParams {
  friend bool operator==(const ArticulatedJointPrefab&, const ArticulatedJointPrefab&) = default;
};

// Has a shape placement but, unlike the rigid and soft records, declares no rotation or
// translation of the link itself. Its scale is called shapeScale, which keeps it apart from the
// scale of the whole articulated actor.
struct ArticulatedLinkPrefab : ArticulatedLinkParams {
  // Empty marks a dummy link, one without geometry. The shape scale, rotation and translation
  // below are then ignored, so their defaults can stay in place.
  DynamicString shapeFile;
  // Combined with the scale of the owning actor, which is baked into the link shapes as well.
  // Unlike that scale it is per axis and may be negative to mirror the link.
  Real3 shapeScale = kUnitScale;
  Quaternion shapeRotation;
  Real3 shapeTranslation{};  // [m]
  DynamicString renderModelFile;
  Real3 renderModelScale = kUnitScale;
  Quaternion renderModelRotation;
  Real3 renderModelTranslation{};  // [m]

  friend bool operator==(const ArticulatedLinkPrefab&, const ArticulatedLinkPrefab&) = default;
};

// Unlike a link, a skin has no shape scale, rotation or translation. The mesh is taken as the file
// gives it, apart from the uniform scale of the whole actor, so any other correction must be made
// in the file.
struct ArticulatedSkinPrefab : ArticulatedSkinParams {
  DynamicString shapeFile;
  DynamicString renderModelFile;
  Real3 renderModelScale = kUnitScale;
  Quaternion renderModelRotation;
  Real3 renderModelTranslation{};  // [m]

  friend bool operator==(const ArticulatedSkinPrefab&, const ArticulatedSkinPrefab&) = default;
};

// Stands alone instead of extending an engine record. The links, joints and skin are prefab
// records with file paths, and instantiation builds the engine's parameters from them. Members
// inherited elsewhere, such as the name, are therefore declared here directly.
struct ArticulatedActorPrefab {
  std::optional<DynamicString> comment;
  // May be empty. The runtime paths of the links then start with a fallback name, but a
  // constraint, controller or contact filter cannot reach the actor through that fallback. Name
  // the actor if anything has to refer to it.
  DynamicString name;
  // A single number, because the articulated actor takes uniform scale alone. It multiplies with
  // the scales around it: an instance scale of 2, a nested reference scale of 0.5 and an actor
  // scale of 3 give 2 * 0.5 * 3 = 3 baked into the shapes.
  double scale = 1.0;
  Quaternion rotation;
  Real3 translation{};  // [m]
  // Uses the engine's record as it stands, unlike the joints and links around it, so a change to
  // ArticulatedCycleJointParams directly affects the prefab format.
  DynamicArray<ArticulatedCycleJointParams> cycles;
  DynamicArray<ArticulatedJointPrefab> joints;
  DynamicArray<ArticulatedLinkPrefab> links;
  // Absent means the actor has no skin. This differs from a present skin whose shape file is
  // empty, so test for presence first.
  std::optional<ArticulatedSkinPrefab> skin;
  // Counted per degree of freedom and not per joint. One revolute, one spherical and one prismatic
  // joint need 1 + 3 + 1 = 5 entries, in mixed units. Absent means no initial velocities were
  // given, which is not the same state as an empty array.
  std::optional<DynamicArray<double>> jointVelocities;  // [rad/s] or [m/s] per DoF

  friend bool operator==(const ArticulatedActorPrefab&, const ArticulatedActorPrefab&) = default;
};

// Built by composition: one complete articulated prefab as the skeleton plus a list of soft
// bodies. Entry i of softAttachLinks names the link that carries entry i of softParams, so the two
// arrays must be reordered, extended and shortened together.
struct SoftSkinnedActorPrefab {
  std::optional<DynamicString> comment;
  // A full actor record with its own name, comment and placement. Since the soft bodies ignore
  // their own rotation and translation, this placement positions the whole actor.
  ArticulatedActorPrefab skeletonParams;
  DynamicArray<SoftActorPrefab> softParams;
  // With 3 soft bodies, 0 or 3 names are valid and 2 are not. The names are local to the skeleton,
  // without the path prefix that constraints use to reach actors in nested prefabs.
  DynamicArray<DynamicString> softAttachLinks;
  bool enableCollidingLinks = false;
  // This flag and the two after it start as false, so a soft skinned actor described without them
  // has neither gravity, inertia nor material stress applied. Switch on those the simulation
  // needs.
  bool hasGravity = false;
  bool hasInertia = false;
  bool hasStress = false;

  friend bool operator==(const SoftSkinnedActorPrefab&, const SoftSkinnedActorPrefab&) = default;
};

// Groups actors by kind, while names form one space across the lists: a rigid and a soft actor
// that share a name cannot be referenced by it. The order within a list is kept in the
// instantiation result, so reordering entries changes the positions that callers see there.
struct ActorLists {
  std::optional<DynamicString> comment;
  DynamicArray<ArticulatedActorPrefab> articulated;
  DynamicArray<RigidActorPrefab> rigid;
  DynamicArray<SoftActorPrefab> soft;
  DynamicArray<SoftSkinnedActorPrefab> softSkinned;

  friend bool operator==(const ActorLists&, const ActorLists&) = default;
};

// The constraint prefabs: the engine record of the kind plus the names of the actors it binds (the
// inherited handles stay, unused until the prefab is instantiated).
template <typename Params>
struct OneActorConstraintPrefab : Params {
  // Resolved to an actor when the prefab is instantiated, and the result goes into the handle
  // inherited from Params. A name that matches no actor, or more than one, is an error at that
  // point and not when the prefab is read.
  DynamicString actorName;

  // If Params has no comparison of its own, this defaulted operator is silently deleted, and the
  // compile error appears only where constraint prefabs are compared.
  friend bool operator==(const OneActorConstraintPrefab&, const OneActorConstraintPrefab&) = default;
};

// A and B are not interchangeable in general: each name stands for the actor handle of the same
// side in Params. Every engine record yields its own distinct type, which lets the aliases below
// have separate tables. Two aliases over the same Params would be one type and could not both have
// one.
template <typename Params>
struct TwoActorConstraintPrefab : Params {
  // Which kind of actor belongs on this side depends on the alias. For the
  // deformable-node-to-rigid constraint this must be the rigid actor.
  DynamicString actorNameA;
  DynamicString actorNameB;

  friend bool operator==(const TwoActorConstraintPrefab&, const TwoActorConstraintPrefab&) = default;
};

using RigidSphericalJointConstraintPrefab = TwoActorConstraintPrefab<RigidSphericalJointConstraintParams>;
using RigidPrismaticJointConstraintPrefab = TwoActorConstraintPrefab<RigidPrismaticJointConstraintParams>;
using DeformableNodeToDeformableNodeConstraintPrefab =
    TwoActorConstraintPrefab<DeformableNodeToDeformableNodeConstraintParams>;
using DeformableNodeToRigidConstraintPrefab =
    TwoActorConstraintPrefab<DeformableNodeToRigidConstraintParams>;  // A: the rigid actor, B: the deformable one
using JointRotationRangeConstraintPrefab = TwoActorConstraintPrefab<JointRotationRangeConstraintParams>;
using RigidPivotPositionConstraintPrefab = OneActorConstraintPrefab<RigidPivotPositionConstraintParams>;
using RigidPivotToRigidTargetConstraintPrefab = OneActorConstraintPrefab<RigidPivotToRigidTargetConstraintParams>;
using RigidPivotRotationConstraintPrefab = OneActorConstraintPrefab<RigidPivotRotationConstraintParams>;
using DeformableNodePositionConstraintPrefab = OneActorConstraintPrefab<DeformableNodePositionConstraintParams>;
using JointRotationTrackingConstraintPrefab = TwoActorConstraintPrefab<JointRotationTrackingConstraintParams>;
using ArticulatedSingleDofTargetConstraintPrefab =
    OneActorConstraintPrefab<ArticulatedSingleDofTargetConstraintParams>;
using Articulated3dRotationTargetConstraintPrefab =
    OneActorConstraintPrefab<Articulated3dRotationTargetConstraintParams>;
using ArticulatedSingleDofRangeConstraintPrefab = OneActorConstraintPrefab<ArticulatedSingleDofRangeConstraintParams>;
using Articulated3dRotationRangeConstraintPrefab =
    OneActorConstraintPrefab<Articulated3dRotationRangeConstraintParams>;

// Holds one list per constraint kind, so the type of an entry follows from the list it is in. A
// new kind needs an alias, a list here, a table, a row in the table of this struct and an entry in
// the registration list at the end.
struct ConstraintLists {
  std::optional<DynamicString> comment;
  DynamicArray<Articulated3dRotationRangeConstraintPrefab> articulated3dRotationRange;
  DynamicArray<ArticulatedSingleDofRangeConstraintPrefab> articulatedSingleDofRange;
  DynamicArray<Articulated3dRotationTargetConstraintPrefab> articulated3dRotationTarget;
  DynamicArray<ArticulatedSingleDofTargetConstraintPrefab> articulatedSingleDofTarget;
  DynamicArray<JointRotationRangeConstraintPrefab> jointRotationRange;
  DynamicArray<JointRotationTrackingConstraintPrefab> jointRotationTracking;
  DynamicArray<RigidPivotPositionConstraintPrefab> rigidPivotPosition;
  DynamicArray<RigidPivotToRigidTargetConstraintPrefab> rigidPivotToRigidTarget;
  DynamicArray<RigidPivotRotationConstraintPrefab> rigidPivotRotation;
  DynamicArray<RigidPrismaticJointConstraintPrefab> rigidPrismaticJoint;
  DynamicArray<RigidSphericalJointConstraintPrefab> rigidSphericalJoint;
  DynamicArray<DeformableNodePositionConstraintPrefab> deformableNodePosition;
  DynamicArray<DeformableNodeToRigidConstraintPrefab> deformableNodeToRigid;
  DynamicArray<DeformableNodeToDeformableNodeConstraintPrefab> deformableNodeToDeformableNode;

  friend bool operator==(const ConstraintLists&, const ConstraintLists&) = default;
};

// Repeats the three arrays of PoseControllerParams instead of deriving from it, and names its
// actor by text. A gain array added to the engine record does not appear here by itself; it needs
// a member and a table row.
struct PoseControllerPrefab {
  std::optional<DynamicString> comment;
  // Must lead to an articulated actor. This is a path as seen from the prefab that contains the
  // controller, so the instance name chosen at instantiation is not part of it.
  DynamicString articulatedActor;
  // Follows the size rule of the engine's parameters: empty, one element for all links, or one per
  // link. With 7 links, 1 or 7 elements work and 3 do not. The struct does not check this, and the
  // same holds for the two arrays below.
  DynamicArray<PoseTrackingParams> linkPosTracking;
  DynamicArray<PoseTrackingParams> linkRotTracking;
  DynamicArray<PoseTrackingParams> jointTracking;

  friend bool operator==(const PoseControllerPrefab&, const PoseControllerPrefab&) = default;
};

// Places another prefab inside this one. Name, scale, rotation and translation play the same part
// for the nested prefab that PrefabParams plays for the top-level one; the path says which file to
// load, and the loaded result is kept in the last member.
struct PrefabReference {
  std::optional<DynamicString> comment;
  // Becomes one token in the paths of the nested actors, so renaming a reference breaks the
  // constraints, controllers and contact filters of enclosing prefabs that reach through it.
  // References inside the nested prefab are unaffected, because they resolve within their own
  // instance.
  DynamicString name;
  // Changing the path does not by itself replace a nested prefab that is already held in
  // internalHandle; the two members are independent, and the nested prefabs have to be loaded
  // again.
  DynamicString path;
  // Already applied to shapes when they are loaded, so changing it afterwards leaves the loaded
  // shapes at the old size until the shapes of the top-level prefab are loaded again.
  double scale = 1.0;
  Quaternion rotation;
  Real3 translation{};                   // [m]
  // The element type is erased because ScenePrefab is defined further down and itself contains an
  // array of these references. A change made to the nested prefab through one copy of the
  // reference is seen through the others.
  std::shared_ptr<void> internalHandle;  // the loaded nested prefab; shared by copies, never described

  // The nested prefab is compared by address, not by content. Copies of one loaded reference are
  // equal, while two references loaded separately from the same path can differ even though their
  // contents match.
  friend bool operator==(const PrefabReference&, const PrefabReference&) = default;
};

// Names an ordered pair, kept in an array. The type accepts a wrong number of names, and the rule
// that there are exactly two has to be enforced by the code that reads the entry.
struct ActorContactEntry {
  // Defaults to true, so an entry that lists two actors and leaves this out enables their contact.
  // To switch contact off, the file has to say false explicitly.
  bool enable = true;
  DynamicArray<DynamicString> actors;
  // Turns one entry into a cross product. A parent with 2 nested actors against an actor without
  // any resolves to sets of 3 and 1, so 3 ordered pairs change. Naming that parent twice gives 3 *
  // 3 = 9 pairs, including self-pairs and adjacent links. With false, the entry covers the single
  // named pair.
  bool includeNestedActors = true;

  friend bool operator==(const ActorContactEntry&, const ActorContactEntry&) = default;
};

// Works on contact layers instead of actors, so one entry reaches all actors in the two layers and
// there is no nested-actor switch. Contact needs the consent of both filters: enabling a layer
// pair here does not bring back an actor pair that was disabled.
struct LayerContactEntry {
  bool enable = true;
  DynamicArray<DynamicString> layers;

  friend bool operator==(const LayerContactEntry&, const LayerContactEntry&) = default;
};

// The order of the members is not the order of application: the layer lists are applied before the
// actor lists, and the asymmetric list before the symmetric one of the same kind. If an asymmetric
// entry disables (A, B) and a symmetric entry enables A with B, the pair ends up enabled in both
// directions.
struct ContactFilter {
  std::optional<DynamicString> comment;
  // Absent and empty lists both change no contact, yet they are different values and compare
  // unequal. The same goes for the three lists below.
  std::optional<DynamicArray<ActorContactEntry>> actorContactAsymmetric;
  std::optional<DynamicArray<ActorContactEntry>> actorContactSymmetric;
  std::optional<DynamicArray<LayerContactEntry>> layerContactAsymmetric;
  std::optional<DynamicArray<LayerContactEntry>> layerContactSymmetric;

  friend bool operator==(const ContactFilter&, const ContactFilter&) = default;
};

// The root of the tree, and also the form in which a nested prefab is described. Copying it copies
// the lists, but the loaded nested prefabs remain shared with the original through the references.
struct ScenePrefab {
  std::optional<DynamicString> comment;
  ActorLists actors;
  ConstraintLists constraints;
  // Entries refer to actors of this prefab or of prefabs nested in it, by name; the actors
  // themselves live in the lists above, so removing an actor can leave a controller without its
  // target.
  DynamicArray<PoseControllerPrefab> controllers;
  // These are instantiated depth-first before this prefab's own actors. That is why the
  // constraints, controllers and contact filter at this level can refer to nested actors.
  DynamicArray<PrefabReference> prefabs;
  // Ignored when this prefab is nested in another one, and also when the caller switches off
  // applySceneSettings.
  std::optional<SceneParams> scene;
  std::optional<DynamicString> internalText;  // kept for the loader; never described
  // Applied after the filters of the nested prefabs, so an entry here can override what a nested
  // prefab set for the same pair.
  std::optional<ContactFilter> contactFilter;

  // Covers the members that are not in the JSON form as well. A prefab that was loaded can
  // therefore differ from one built in code with the same visible content, through internalText or
  // through the addresses of nested prefabs.
  friend bool operator==(const ScenePrefab&, const ScenePrefab&) = default;
};

// Describes one instantiation and is not part of a scene prefab. The same ScenePrefab can be added
// several times with different parameters, for instance under different names so that its actors
// stay distinguishable.
struct PrefabParams {
  // Adds no path token when empty. With the name "cell", a reference "arm" and an actor "base",
  // the actor becomes "cell/arm/base"; without the name it is "arm/base".
  DynamicString name;
  // The outermost factor of the scale chain. Because scale is baked into the shapes and not kept
  // as a transform, two instances at different scales need different shape data.
  double scale = 1.0;
  Quaternion rotation;
  Real3 translation{};  // [m], world frame
  // Governs gravity and solver together; there is no separate switch. True changes nothing by
  // itself if the prefab gives neither value. Set it to false when adding a prefab to a scene
  // whose settings must stay as they are.
  bool applySceneSettings = true;

  friend bool operator==(const PrefabParams&, const PrefabParams&) = default;
};

// Carries types and no data. Code that receives a PrefabRecordList can deduce the pack T and visit
// the records one after another. The list at the end is ordered so that a record comes after the
// prefab records it contains; keep this when inserting a new one, as it is also the order of
// registration.
template <typename... T>
struct PrefabRecordList {};

}  // namespace kelvo::prefab

// ---- Docstring fragments ----------------------------------------------------------------------

#define KELVO_PREFAB_REF(name) ":class:`~ranvilor.physics.prefab." name "`"
// The fragments below are string literals that the compiler joins with their neighbours. This
// requires plain literals on both sides; a variable or constexpr pointer in between does not
// compile.
#define KELVO_COMMENT_DOC "Optional serialized comment."
// Starts with a blank line so that the warning forms its own paragraph. Append it directly to the
// last sentence of a docstring, without a line break before it.
#define KELVO_PREFAB_EXPERIMENTAL "\n\n" KELVO_EXPERIMENTAL_WARNING
// Shared by the rigid, soft, link and skin records, so the text must stay true for all four.
#define KELVO_RENDER_MODEL_DOC                                                                                   \
  "Optional render model file path (for example a .glb file), for visualization only.\n\nNote:\n    Ranvilor " \
  "Physics does not use this field for simulation. It provides\n    additional metadata for visualization in "  \
  "supported tools. Ignored if empty."
// The argument is a quoted class name without its module path, because it is pasted between two
// literals. It must name the class that owns the row, since the link points to that class's
// render_model_file.
#define KELVO_RENDER_IGNORED(cls) \
  "\n\nNote:\n    Ignored if\n    :attr:`~ranvilor.physics.prefab." cls ".render_model_file` is\n    empty."
#define KELVO_SHAPE_FILE_DOC \
  "Path of the model file that is loaded and then referenced through a\n:class:`~ranvilor.physics.ShapeHandle`."
// Fits records that replace both worldFromLocal and shape, which are the rigid and soft actor
// prefabs. Links and skins replace the shape alone and use a separate text further down.
#define KELVO_REPLACES_DOC(base)                                                                                  \
  "\n\nExtends :class:`~ranvilor.physics." base "`. The inherited\n:attr:`~ranvilor.physics." base               \
  ".world_from_local` is replaced by the\nprefab-relative :attr:`rotation` and :attr:`translation` fields, and " \
  "the\ninherited :attr:`~ranvilor.physics." base ".shape` (a runtime\n:class:`~ranvilor.physics.ShapeHandle`) "  \
  "is replaced by :attr:`shape_file` (a\npath serialized to JSON. The shape is loaded at instantiation time)."
// Continues an existing docstring: the leading blank line opens a new note, and the four spaces
// after each break keep the lines inside that note.
#define KELVO_NAME_REFERENCE_NOTE                                                                            \
  "\n\nNote:\n    A referenced actor name must identify exactly one existing actor. Actor\n    names need not " \
  "be unique, but referencing a name shared by more than one\n    actor, or a name that matches no actor, is "  \
  "invalid and rejected at\n    :func:`~ranvilor.physics.prefab.add_to_scene`."
// Takes the name of the engine record as a string; the table macro produces it by stringizing its
// argument. It includes the name reference note, so callers should not append that note again.
#define KELVO_CONSTRAINT_PREFAB_DOC(params)                                                                      \
  "Prefab parameters for a\n:class:`~ranvilor.physics." params "`.\n\nNote:\n    Actor names follow the "       \
  "convention of\n    :attr:`~ranvilor.physics.prefab.PoseControllerPrefab.articulated_actor`: a plain\n    "    \
  "name such as \"myActor\" refers to an actor in the same prefab, and a path such\n    as \"myPrefab/myActor\" " \
  "refers to an actor in a nested prefab." KELVO_NAME_REFERENCE_NOTE
// The argument is inserted in the middle of the sentence and needs no final period: "rigid actor
// A" gives "Name or hierarchy path identifying rigid actor A."
#define KELVO_NAME_DOC(what) "Name or hierarchy path identifying " what "."

// Rows shared by the rigid and soft actor prefabs (after their own comment and shape file).
#define KELVO_PREFAB_PLACEMENT_ROWS(cls, rotationRule, translationRule)                                           \
  Field(&T::shapeRotation, "shapeRotation", "shape_rotation", "Rotation [x, y, z, w] baked into the shape file."),  \
      Field(&T::shapeTranslation, "shapeTranslation", "shape_translation",                                          \
            "Translation [x, y, z] baked into the shape file.", Units{"m"}),                                        \
      Field(&T::rotation, "rotation", "rotation",                                                                   \
            "Actor rotation [x, y, z, w] relative to the prefab's local frame\n(prefab-from-local rotation). It "    \
            "composes with\n:attr:`~ranvilor.physics.prefab.PrefabParams.rotation` into the final\nworld-from-local " \
            "rotation." rotationRule),                                                                              \
      Field(&T::translation, "translation", "translation",                                                          \
            "Actor translation [x, y, z] relative to the prefab's local frame\n(prefab-from-local translation). It " \
            "composes with the scale, rotation and\ntranslation of :class:`~ranvilor.physics.prefab.PrefabParams` "  \
            "into the final\nworld-from-local translation." translationRule,                                        \
            Units{"m"}),                                                                                            \
      Field(&T::renderModelFile, "renderModel", "render_model_file", KELVO_RENDER_MODEL_DOC),                       \
      Field(&T::renderModelScale, "renderModelScale", "render_model_scale",                                        \
            "Scale applied to the render model." KELVO_RENDER_IGNORED(cls)),                                        \
      Field(&T::renderModelRotation, "renderModelRotation", "render_model_rotation",                               \
            "Rotation applied to the render model." KELVO_RENDER_IGNORED(cls)),                                     \
      Field(&T::renderModelTranslation, "renderModelTranslation", "render_model_translation",                      \
            "Translation applied to the render model." KELVO_RENDER_IGNORED(cls), Units{"m"})

// ---- Tables ------------------------------------------------------------------------------------

template <>
struct SReflect::RecordTable<kelvo::prefab::SceneParams> {
  using T = kelvo::prefab::SceneParams;
  // Written by hand and not derived from the type, so it must be edited along with the struct when
  // that is renamed.
  static constexpr const char* name = "kelvo::prefab::SceneParams";
  // Users read this as the Python docstring. The line breaks and the four-space indents after
  // "Note:" are part of its markup, so keep them when rewording.
  static constexpr const char* doc =
      "Parameters that are global to the :class:`~ranvilor.physics.Scene` in which this\nprefab will be "
      "instantiated.\n\nNote:\n    If prefabs are nested, then only the top-level prefab will use these\n    "
      "parameters.";
  // A row gives the member, JSON key, Python name and docstring, then optional attributes such as
  // the unit. Renaming a JSON key breaks existing files, and renaming a Python name breaks
  // scripts, independently of each other.
  static constexpr auto fields = Fields(
      Field(&T::comment, "_comment", "comment", KELVO_COMMENT_DOC),
      Field(&T::description, "description", "description", "Human-readable description of the scene."),
      Field(&T::gravity, "gravity", "gravity",
            "Gravity vector [m/s^2] in the world frame.\n\n:func:`~ranvilor.physics.prefab.add_to_scene` replaces "
            "the scene's gravity only\nwhen this value is provided by the top-level prefab and\n"
            ":attr:`~ranvilor.physics.prefab.PrefabParams.apply_scene_settings` is true.\nOtherwise, the existing "
            "scene gravity is preserved.",
            Units{"m/s^2"}),
      Field(&T::solver, "solver", "solver",
            "Complete solver parameters of the scene.\n\n:func:`~ranvilor.physics.prefab.add_to_scene` replaces the "
            "scene's complete\nsolver parameters only when this value is provided by the top-level prefab and\n"
            ":attr:`~ranvilor.physics.prefab.PrefabParams.apply_scene_settings` is true. In\nall other cases, the "
            "existing scene solver parameters are preserved."));
};

// Base makes the rows of RigidActorParams part of this record, so a field added to the engine
// record can reach the prefab format without an edit here. A new runtime-only field there would
// have to be removed or replaced in this table.
template <>
struct SReflect::RecordTable<kelvo::prefab::RigidActorPrefab> {
  using T = kelvo::prefab::RigidActorPrefab;
  using Base = kelvo::RigidActorParams;
  static constexpr const char* name = "kelvo::prefab::RigidActorPrefab";
  static constexpr const char* doc =
      "Prefab parameters for a rigid actor." KELVO_REPLACES_DOC("RigidActorParams")
      "\n\nNote:\n    The inherited :attr:`~ranvilor.physics.RigidActorParams.name` field need not\n    be unique, "
      "but a name shared by more than one actor cannot be referenced by\n    a constraint, pose controller, or "
      "contact filter.";
  // RemovesBaseField sits on the comment row but concerns the base: it takes the inherited
  // worldFromLocal out of the JSON form, which would otherwise offer a second placement beside
  // rotation and translation. ReplacesBaseField lets the key "shape" hold a file path where the
  // base has a runtime handle. Keep both attributes when rows are moved or merged.
  static constexpr auto fields = Fields(
      Field(&T::comment, "_comment", "comment", KELVO_COMMENT_DOC, RemovesBaseField{"worldFromLocal"}),
      Field(&T::shapeFile, "shape", "shape_file", KELVO_SHAPE_FILE_DOC, ReplacesBaseField{}),
      Field(&T::scale, "scale", "scale",
            "Scale [x, y, z] baked into the shape when the shape file is loaded.\n\nNote:\n    All components must "
            "be non-zero and finite. Negative scale mirrors the\n    shape.\n\nNote:\n    Some shape data cannot "
            "bake arbitrary non-uniform scale. Unsupported scale\n    values are rejected when the shape is loaded."
            "\n\nNote:\n    Precomputed grid SDF data is preserved only when\n    "
            ":attr:`~ranvilor.physics.prefab.RigidActorPrefab.scale` is uniform by\n    absolute value. Non-uniform "
            "scale by absolute value discards the precomputed\n    SDF. If an SDF collider is used, Ranvilor Physics "
            "regenerates the SDF from\n    the transformed mesh at runtime, which may be expensive."),
      KELVO_PREFAB_PLACEMENT_ROWS("RigidActorPrefab", "\n\nNote:\n    Must be finite and non-zero.",
                                  "\n\nNote:\n    Must be finite."));
};

// Follows the rigid actor's table, with the same removal of worldFromLocal and replacement of the
// shape, and adds the rows for the collider, flow shape and recentering.
template <>
struct SReflect::RecordTable<kelvo::prefab::SoftActorPrefab> {
  using T = kelvo::prefab::SoftActorPrefab;
  using Base = kelvo::SoftActorParams;
  static constexpr const char* name = "kelvo::prefab::SoftActorPrefab";
  static constexpr const char* doc =
      "Prefab parameters for a soft actor." KELVO_REPLACES_DOC("SoftActorParams")
      "\n\nNote:\n    When used as a standalone soft actor prefab, the inherited\n    "
      ":attr:`~ranvilor.physics.SoftActorParams.name` field need not be unique, but\n    a name shared by more "
      "than one actor cannot be referenced by a constraint,\n    pose controller, or contact filter.";
  // The flow handle has nullptr in place of a JSON key: it is visible in Python but not in a file,
  // where flow_file under the key "flow" stands for it. The placement rows receive longer rule
  // texts than those of the rigid actor, because rotation and translation lose their meaning
  // inside a soft skinned actor.
  static constexpr auto fields = Fields(
      Field(&T::comment, "_comment", "comment", KELVO_COMMENT_DOC, RemovesBaseField{"worldFromLocal"}),
      Field(&T::shapeFile, "shape", "shape_file", KELVO_SHAPE_FILE_DOC, ReplacesBaseField{}),
      Field(&T::colliderType, "colliderType", "collider_type",
            "[Experimental] Collision detection geometry through which other actors detect\ncontact with this actor."
            "\n\nNote:\n    Determines how OTHER actors detect contact with this actor. It does not\n    affect how this "
            "actor detects contact with other actors." KELVO_PREFAB_EXPERIMENTAL),
      Field(&T::sdf, "sdf", "sdf",
            "[Experimental] Parameters used to build a grid-based signed distance field if\nthe shape doesn't already "
            "have one.\n\nNote:\n    Ignored if :attr:`~ranvilor.physics.prefab.SoftActorPrefab.collider_type` is\n"
            "    not :class:`SDF <ranvilor.physics.ColliderType>`.\n\nNote:\n    Ignored if the shape already has a "
            "grid-based SDF." KELVO_PREFAB_EXPERIMENTAL),
      Field(&T::flowFile, "flow", "flow_file",
            "[Experimental] Optional path of a deep flow shape used for collision detection."
            KELVO_PREFAB_EXPERIMENTAL),
      Field(&T::flow, nullptr, "flow",
            "[Experimental] Deep flow shape handle loaded from\n"
            ":attr:`~ranvilor.physics.prefab.SoftActorPrefab.flow_file`." KELVO_PREFAB_EXPERIMENTAL),
      Field(&T::useRecentering, "useRecentering", "use_recentering",
            "[Experimental] Automatic recentering of the actor's local coordinate system.\n\nNote:\n    Recentering "
            "moves the root transform along with the actor so that\n    local-space displacements stay small, which "
            "keeps actors that travel far\n    from their start numerically stable.\n\nNote:\n    Ignored by soft "
            "skinned actors, which do not support recentering." KELVO_PREFAB_EXPERIMENTAL),
      Field(&T::scale, "scale", "scale",
            "Scale [x, y, z] baked into the shape file.\n\nNote:\n    All components must be strictly positive and "
            "finite. Negative scale\n    (mirroring) is not supported and rejected at\n    "
            ":func:`~ranvilor.physics.prefab.add_to_scene`.\n\nNote:\n    If "
            ":attr:`~ranvilor.physics.prefab.SoftActorPrefab.flow_file` is set,\n    "
            ":attr:`~ranvilor.physics.prefab.SoftActorPrefab.scale` must be (1, 1, 1).\n\nNote:\n    Non-uniform "
            "scale is supported only for shape data that supports arbitrary\n    per-axis bake scale. Unsupported "
            "scale values are rejected when the shape is\n    loaded."),
      KELVO_PREFAB_PLACEMENT_ROWS("SoftActorPrefab",
                                  "\n\nNote:\n    Must be finite and non-zero when used in\n    "
                                  ":attr:`~ranvilor.physics.prefab.ActorLists.soft`.\n\nNote:\n    Ignored when used "
                                  "in\n    :attr:`~ranvilor.physics.prefab.SoftSkinnedActorPrefab.soft_params`.",
                                  "\n\nNote:\n    Must be finite when used in\n    "
                                  ":attr:`~ranvilor.physics.prefab.ActorLists.soft`.\n\nNote:\n    Ignored when used "
                                  "in\n    :attr:`~ranvilor.physics.prefab.SoftSkinnedActorPrefab.soft_params`."));
};

template <>
struct SReflect::RecordTable<kelvo::prefab::ArticulatedJointPrefab> {
  static constexpr const char* name = "kelvo::prefab::ArticulatedJointPrefab";
  static constexpr const char* doc = "Joint parameters for an articulated actor prefab.";
  using Base = kelvo::ArticulatedJointParams;
  // Empty because the struct adds no members; the joint's fields come from the table of Base. The
  // specialization is still needed, since the base's table belongs to another type.
  static constexpr auto fields = SReflect::Fields();
};

// Used by the link and skin tables. It leaves out world_from_local, which these records do not
// replace.
#define KELVO_LINK_SKIN_DOC(base)                                                                              \
  "\n\nExtends :class:`~ranvilor.physics." base "`. The inherited\n:attr:`~ranvilor.physics." base            \
  ".shape` (a runtime\n:class:`~ranvilor.physics.ShapeHandle`) is replaced by :attr:`shape_file` (a path\n"    \
  "serialized to JSON. The shape is loaded at instantiation time)."

template <>
struct SReflect::RecordTable<kelvo::prefab::ArticulatedLinkPrefab> {
  using T = kelvo::prefab::ArticulatedLinkPrefab;
  using Base = kelvo::ArticulatedLinkParams;
  static constexpr const char* name = "kelvo::prefab::ArticulatedLinkPrefab";
  static constexpr const char* doc =
      "Link parameters for an articulated actor prefab." KELVO_LINK_SKIN_DOC("ArticulatedLinkParams")
      "\n\nNote:\n    A link name must not contain a forward slash, a backslash or an embedded\n    NUL character, "
      "and must be unique within the parent articulated actor's\n    nested actor namespace after default-name "
      "assignment.";
  // Spells out its rows instead of using the shared placement rows. Those refer to the actor-level
  // rotation and translation, which this record does not declare, and the texts here add what
  // happens when the shape file is empty.
  static constexpr auto fields = Fields(
      Field(&T::shapeFile, "shape", "shape_file",
            "Path to a simulation model file that defines the geometry of the link.\n\nNote:\n    Leave empty for "
            "dummy links.",
            ReplacesBaseField{}),
      Field(&T::shapeScale, "shapeScale", "shape_scale",
            "Scale [x, y, z] baked into the shape when the file is loaded.\n\nNote:\n    All components must be "
            "non-zero and finite. A negative component mirrors\n    the link shape. Ignored if :attr:`shape_file` is "
            "empty."),
      Field(&T::shapeRotation, "shapeRotation", "shape_rotation",
            "Rotation quaternion [x, y, z, w] baked into the shape.\n\nNote:\n    Ignored if :attr:`shape_file` is "
            "empty."),
      Field(&T::shapeTranslation, "shapeTranslation", "shape_translation",
            "Translation [x, y, z] baked into the shape.\n\nNote:\n    Ignored if :attr:`shape_file` is empty.",
            Units{"m"}),
      Field(&T::renderModelFile, "renderModel", "render_model_file", KELVO_RENDER_MODEL_DOC),
      Field(&T::renderModelScale, "renderModelScale", "render_model_scale",
            "Scale [x, y, z] applied to the render model." KELVO_RENDER_IGNORED("ArticulatedLinkPrefab")),
      Field(&T::renderModelRotation, "renderModelRotation", "render_model_rotation",
            "Rotation quaternion applied to the render model." KELVO_RENDER_IGNORED("ArticulatedLinkPrefab")),
      Field(&T::renderModelTranslation, "renderModelTranslation", "render_model_translation",
            "Translation applied to the render model." KELVO_RENDER_IGNORED("ArticulatedLinkPrefab"), Units{"m"}));
};

// Replaces the inherited shape with a path in the same way as the link table, so both kinds of
// record use the key "shape" for a file.
template <>
struct SReflect::RecordTable<kelvo::prefab::ArticulatedSkinPrefab> {
  using T = kelvo::prefab::ArticulatedSkinPrefab;
  using Base = kelvo::ArticulatedSkinParams;
  static constexpr const char* name = "kelvo::prefab::ArticulatedSkinPrefab";
  static constexpr const char* doc =
      "Skin parameters for an articulated actor prefab." KELVO_LINK_SKIN_DOC("ArticulatedSkinParams");
  // Has no rows for shape scale, rotation or translation, matching the struct. If such members are
  // added, they need rows here, or they stay out of files without any compile error.
  static constexpr auto fields = Fields(
      Field(&T::shapeFile, "shape", "shape_file", "Path to the model file containing a skinned mesh.",
            ReplacesBaseField{}),
      Field(&T::renderModelFile, "renderModel", "render_model_file", KELVO_RENDER_MODEL_DOC),
      Field(&T::renderModelScale, "renderModelScale", "render_model_scale",
            "Scale [x, y, z] applied to the render model." KELVO_RENDER_IGNORED("ArticulatedSkinPrefab")),
      Field(&T::renderModelRotation, "renderModelRotation", "render_model_rotation",
            "Rotation quaternion applied to the render model." KELVO_RENDER_IGNORED("ArticulatedSkinPrefab")),
      Field(&T::renderModelTranslation, "renderModelTranslation", "render_model_translation",
            "Translation applied to the render model." KELVO_RENDER_IGNORED("ArticulatedSkinPrefab"), Units{"m"}));
};

template <>
struct SReflect::RecordTable<kelvo::prefab::ArticulatedActorPrefab> {
  using T = kelvo::prefab::ArticulatedActorPrefab;
  static constexpr const char* name = "kelvo::prefab::ArticulatedActorPrefab";
  static constexpr const char* doc = "Prefab parameters for an articulated actor.";
  // No row removes or replaces anything, because there is no base record. The members that hold
  // other prefab records rely on the tables of those records, so the layout of a link in JSON is
  // decided in the link's table.
  static constexpr auto fields = Fields(
      Field(&T::comment, "_comment", "comment", KELVO_COMMENT_DOC),
      Field(&T::name, "name", "name",
            "Optional actor name. Uniqueness is not enforced.\n\nNote:\n    Runtime paths of the actor's nested "
            "actors (its links) use the effective\n    actor name as parent path: this name combined with any "
            "enclosing\n    :attr:`~ranvilor.physics.prefab.PrefabParams.name` or\n    "
            ":attr:`~ranvilor.physics.prefab.PrefabReference.name` path. When the effective\n    name is empty, "
            "\"unnamed_articulation\" is used, and references never resolve\n    through that fallback.\n\nNote:\n    "
            "A name shared by more than one actor cannot be referenced by a\n    constraint, pose controller, or "
            "contact filter."),
      Field(&T::scale, "scale", "scale",
            "Uniform scale baked into all link and skin shapes when the prefab is\ninstantiated.\n\nNote:\n    Must "
            "be strictly positive and finite."),
      Field(&T::rotation, "rotation", "rotation",
            "Actor rotation [x, y, z, w] relative to the prefab's local frame\n(prefab-from-root rotation).\n\nNote:\n"
            "    Must be finite and non-zero."),
      Field(&T::translation, "translation", "translation",
            "Actor translation [x, y, z] relative to the prefab's local frame\n(prefab-from-root translation).\n\n"
            "Note:\n    Must be finite.",
            Units{"m"}),
      Field(&T::cycles, "cycles", "cycles",
            "Cycle joints creating closed kinematic loops. Empty if no cycles exist."),
      Field(&T::joints, "joints", "joints", "Joint parameters, one per joint."),
      Field(&T::links, "links", "links", "Link parameters, one per link."),
      Field(&T::skin, "skin", "skin", "Optional skinned mesh parameters."),
      Field(&T::jointVelocities, "jointVelocities", "joint_velocities",
            "Optional initial velocity per degree of freedom: [rad/s] for revolute and\nspherical joints, [m/s] for "
            "prismatic joints."));
};

template <>
struct SReflect::RecordTable<kelvo::prefab::SoftSkinnedActorPrefab> {
  using T = kelvo::prefab::SoftSkinnedActorPrefab;
  static constexpr const char* name = "kelvo::prefab::SoftSkinnedActorPrefab";
  static constexpr const char* doc =
      "Prefab parameters for a soft skinned actor.\n\nA soft skinned actor consists of an articulated skeleton with "
      "one or more\nattached soft bodies.";
  // The skeleton is written as an object under its own key, not merged into this one. The first
  // link's shape path is therefore found at skeletonParams.links[0].shape, relative to the soft
  // skinned actor.
  static constexpr auto fields = Fields(
      Field(&T::comment, "_comment", "comment", KELVO_COMMENT_DOC),
      Field(&T::skeletonParams, "skeletonParams", "skeleton_params", "Articulated actor parameters for the skeleton."),
      Field(&T::softParams, "softParams", "soft_params",
            "Soft body parameters, one per soft actor.\n\nNote:\n    The rotation and translation of each entry are "
            "ignored: soft actor\n    transforms come from the skeleton's link attachments. Each entry's scale\n    "
            "must be uniform (three equal, strictly positive, finite values). An entry\n    with a flow_file must have "
            "scale (1, 1, 1)."),
      Field(&T::softAttachLinks, "softAttachLinks", "soft_attach_links",
            "Local link names to attach each soft actor to.\n\nNote:\n    Either empty or one non-empty skeleton link "
            "name per entry of\n    :attr:`soft_params`."),
      Field(&T::enableCollidingLinks, "enableCollidingLinks", "enable_colliding_links",
            "Whether links can collide with each other."),
      Field(&T::hasGravity, "hasGravity", "has_gravity", "Whether gravity is applied."),
      Field(&T::hasInertia, "hasInertia", "has_inertia", "Whether inertia is applied."),
      Field(&T::hasStress, "hasStress", "has_stress", "Whether soft material stress is applied."));
};

template <>
struct SReflect::RecordTable<kelvo::prefab::ActorLists> {
  using T = kelvo::prefab::ActorLists;
  static constexpr const char* name = "kelvo::prefab::ActorLists";
  static constexpr const char* doc = "Lists of actors grouped by type.";
  // With the keys of the enclosing records, the first rigid actor's shape path is at
  // actors.rigid[0].shape in a file and at actors.rigid[0].shape_file in Python.
  static constexpr auto fields = Fields(Field(&T::comment, "_comment", "comment", KELVO_COMMENT_DOC),
                                        Field(&T::articulated, "articulated", "articulated", "Articulated actors."),
                                        Field(&T::rigid, "rigid", "rigid", "Rigid actors."),
                                        Field(&T::soft, "soft", "soft", "Soft actors."),
                                        Field(&T::softSkinned, "softSkinned", "soft_skinned", "Soft skinned actors."));
};

// A constraint prefab: its engine record as base, each actor handle's JSON key taken over by a name.
#define KELVO_CONSTRAINT_PREFAB_TABLE(Record, Params, ...)                    \
  template <>                                                                 \
  struct SReflect::RecordTable<kelvo::prefab::Record> {                       \
    using T = kelvo::prefab::Record;                                          \
    using Base = kelvo::Params;                                               \
    static constexpr const char* name = "kelvo::prefab::" #Record;            \
    static constexpr const char* doc = KELVO_CONSTRAINT_PREFAB_DOC(#Params); \
    static constexpr auto fields = Fields(__VA_ARGS__);                       \
  }
// Usable only inside a table that defines T. ReplacesBaseField lets the name take over the key
// that belongs to the actor handle in the engine record, so the key must match the base's key
// exactly.
#define KELVO_NAME_FIELD(member, key, py, what) Field(&T::member, key, py, KELVO_NAME_DOC(what), ReplacesBaseField{})
// Expands to two rows with a comma between them, which the variadic table macro passes on as they
// are. The kind is a string literal: "rigid" becomes "rigid actor A" and "rigid actor B" in the
// docstrings.
#define KELVO_PAIR_NAME_FIELDS(kind)                                       \
  KELVO_NAME_FIELD(actorNameA, "actorA", "actor_name_a", kind " actor A"), \
      KELVO_NAME_FIELD(actorNameB, "actorB", "actor_name_b", kind " actor B")

// Each use below expands to a complete specialization, with the closing semicolon supplied here.
// The reported name is the alias, not the template spelling, since the macro stringizes its first
// argument. The second argument must be the same engine record that the alias was built from,
// because it becomes Base.
KELVO_CONSTRAINT_PREFAB_TABLE(RigidSphericalJointConstraintPrefab, RigidSphericalJointConstraintParams,
                              KELVO_PAIR_NAME_FIELDS("rigid"));
KELVO_CONSTRAINT_PREFAB_TABLE(RigidPrismaticJointConstraintPrefab, RigidPrismaticJointConstraintParams,
                              KELVO_PAIR_NAME_FIELDS("rigid"));
KELVO_CONSTRAINT_PREFAB_TABLE(DeformableNodeToDeformableNodeConstraintPrefab,
                              DeformableNodeToDeformableNodeConstraintParams, KELVO_PAIR_NAME_FIELDS("deformable"));
// Uses keys that state the role instead of actorA and actorB. The mapping must agree with the
// alias: actorNameA is the rigid actor and actorNameB the deformable one. Swapping the two rows'
// members would compile and bind the wrong actors.
KELVO_CONSTRAINT_PREFAB_TABLE(DeformableNodeToRigidConstraintPrefab, DeformableNodeToRigidConstraintParams,
                              KELVO_NAME_FIELD(actorNameA, "rigidActor", "rigid_actor_name", "the rigid actor"),
                              KELVO_NAME_FIELD(actorNameB, "deformableActor", "deformable_actor_name",
                                               "the deformable actor"));
KELVO_CONSTRAINT_PREFAB_TABLE(JointRotationRangeConstraintPrefab, JointRotationRangeConstraintParams,
                              KELVO_PAIR_NAME_FIELDS("rigid"));
// With a single actor the key is plain "actor". The tables below that use OneActorConstraintPrefab
// share this key and the Python name actor_name, and differ in the described kind of actor.
KELVO_CONSTRAINT_PREFAB_TABLE(RigidPivotPositionConstraintPrefab, RigidPivotPositionConstraintParams,
                              KELVO_NAME_FIELD(actorName, "actor", "actor_name", "the rigid actor"));
// One name, although the constraint has two ends: the target is not given as an actor name here.
KELVO_CONSTRAINT_PREFAB_TABLE(RigidPivotToRigidTargetConstraintPrefab, RigidPivotToRigidTargetConstraintParams,
                              KELVO_NAME_FIELD(actorName, "actor", "actor_name", "the rigid actor"));
KELVO_CONSTRAINT_PREFAB_TABLE(RigidPivotRotationConstraintPrefab, RigidPivotRotationConstraintParams,
                              KELVO_NAME_FIELD(actorName, "actor", "actor_name", "the rigid actor"));
KELVO_CONSTRAINT_PREFAB_TABLE(DeformableNodePositionConstraintPrefab, DeformableNodePositionConstraintParams,
                              KELVO_NAME_FIELD(actorName, "actor", "actor_name", "the deformable actor"));
// Names two rigid actors, in contrast to the articulated target constraints below, which name one
// articulated actor.
KELVO_CONSTRAINT_PREFAB_TABLE(JointRotationTrackingConstraintPrefab, JointRotationTrackingConstraintParams,
                              KELVO_PAIR_NAME_FIELDS("rigid"));
// The name stands for the articulated actor as a whole, not for a link. This also holds for the
// three tables that follow.
KELVO_CONSTRAINT_PREFAB_TABLE(ArticulatedSingleDofTargetConstraintPrefab, ArticulatedSingleDofTargetConstraintParams,
                              KELVO_NAME_FIELD(actorName, "actor", "actor_name", "the articulated actor"));
KELVO_CONSTRAINT_PREFAB_TABLE(Articulated3dRotationTargetConstraintPrefab,
                              Articulated3dRotationTargetConstraintParams,
                              KELVO_NAME_FIELD(actorName, "actor", "actor_name", "the articulated actor"));
KELVO_CONSTRAINT_PREFAB_TABLE(ArticulatedSingleDofRangeConstraintPrefab, ArticulatedSingleDofRangeConstraintParams,
                              KELVO_NAME_FIELD(actorName, "actor", "actor_name", "the articulated actor"));
KELVO_CONSTRAINT_PREFAB_TABLE(Articulated3dRotationRangeConstraintPrefab, Articulated3dRotationRangeConstraintParams,
                              KELVO_NAME_FIELD(actorName, "actor", "actor_name", "the articulated actor"));

template <>
struct SReflect::RecordTable<kelvo::prefab::ConstraintLists> {
  using T = kelvo::prefab::ConstraintLists;
  static constexpr const char* name = "kelvo::prefab::ConstraintLists";
  static constexpr const char* doc = "Lists of constraints grouped by type.";
  // Each row's key is the name of the list and tells the reader of a file which constraint kind
  // its entries have. A list without a row would still compile, but its constraints would be
  // missing from saved files.
  static constexpr auto fields = Fields(
      Field(&T::comment, "_comment", "comment", KELVO_COMMENT_DOC),
      Field(&T::articulated3dRotationRange, "articulated3dRotationRange", "articulated3d_rotation_range",
            "3D rotation range constraints on articulated actors."),
      Field(&T::articulatedSingleDofRange, "articulatedSingleDofRange", "articulated_single_dof_range",
            "Single-DoF range constraints on articulated actors."),
      Field(&T::articulated3dRotationTarget, "articulated3dRotationTarget", "articulated3d_rotation_target",
            "3D rotation target constraints on articulated actors."),
      Field(&T::articulatedSingleDofTarget, "articulatedSingleDofTarget", "articulated_single_dof_target",
            "Single-DoF target constraints on articulated actors."),
      Field(&T::jointRotationRange, "jointRotationRange", "joint_rotation_range", "Joint rotation range constraints."),
      Field(&T::jointRotationTracking, "jointRotationTracking", "joint_rotation_tracking",
            "Joint rotation tracking constraints."),
      Field(&T::rigidPivotPosition, "rigidPivotPosition", "rigid_pivot_position",
            "Position constraints on a rigid actor's pivot point."),
      Field(&T::rigidPivotToRigidTarget, "rigidPivotToRigidTarget", "rigid_pivot_to_rigid_target",
            "Position constraints attaching a rigid actor's pivot point to a rigid target."),
      Field(&T::rigidPivotRotation, "rigidPivotRotation", "rigid_pivot_rotation",
            "Rotation constraints on a rigid actor's pivot frame."),
      Field(&T::rigidPrismaticJoint, "rigidPrismaticJoint", "rigid_prismatic_joint",
            "Prismatic joint constraints between two rigid actors."),
      Field(&T::rigidSphericalJoint, "rigidSphericalJoint", "rigid_spherical_joint",
            "Spherical joint constraints between two rigid actors."),
      Field(&T::deformableNodePosition, "deformableNodePosition", "deformable_node_position",
            "Position constraints on a deformable actor node."),
      Field(&T::deformableNodeToRigid, "deformableNodeToRigid", "deformable_node_to_rigid",
            "Constraints connecting a deformable node to a rigid actor."),
      Field(&T::deformableNodeToDeformableNode, "deformableNodeToDeformableNode", "deformable_node_to_deformable_node",
            "Constraints connecting two deformable actor nodes."));
};

template <>
struct SReflect::RecordTable<kelvo::prefab::PoseControllerPrefab> {
  using T = kelvo::prefab::PoseControllerPrefab;
  static constexpr const char* name = "kelvo::prefab::PoseControllerPrefab";
  static constexpr const char* doc = "Prefab parameters for an articulated pose controller.";
  // Contains the same three gain arrays as the engine's controller parameters, under the same
  // keys. Keep the names in step, so that gains look alike in both records.
  static constexpr auto fields = Fields(
      Field(&T::comment, "_comment", "comment", KELVO_COMMENT_DOC),
      Field(&T::articulatedActor, "articulatedActor", "articulated_actor",
            "Name or hierarchy path of the articulated actor to control.\n\nA plain name such as \"myArticulation\" "
            "refers to an articulated actor of the\nsame prefab; a path such as \"myPrefab/myArticulation\" refers to "
            "one in a\nnested prefab." KELVO_NAME_REFERENCE_NOTE),
      Field(&T::linkPosTracking, "linkPosTracking", "link_pos_tracking", "Per-link position tracking parameters."),
      Field(&T::linkRotTracking, "linkRotTracking", "link_rot_tracking", "Per-link rotation tracking parameters."),
      Field(&T::jointTracking, "jointTracking", "joint_tracking", "Per-joint pose tracking parameters."));
};

template <>
struct SReflect::RecordTable<kelvo::prefab::PrefabReference> {
  using T = kelvo::prefab::PrefabReference;
  static constexpr const char* name = "kelvo::prefab::PrefabReference";
  static constexpr const char* doc = "Reference to another prefab file (scene or actor) for prefab nesting.";
  // There is no row for the loaded nested prefab: a saved file contains the path, not the content
  // behind it. Changes made in memory to a nested prefab are therefore not written out with its
  // parent.
  static constexpr auto fields = Fields(
      Field(&T::comment, "_comment", "comment", KELVO_COMMENT_DOC),
      Field(&T::name, "name", "name",
            "Name of the nested prefab instance. It is used to format the names of the\nnested prefab's actors as "
            "prefabName/actorName.\n\nNote:\n    Name-reference ambiguity is evaluated per nested subtree. A nested "
            "prefab's\n    own references (from its constraints, pose controllers, and contact filters)\n    resolve "
            "within its own instance first, so a name reused across independent\n    sibling instances is not "
            "ambiguous for each instance's internal references.\n    It becomes ambiguous only for a reference written "
            "at the enclosing (parent)\n    scope or above."),
      Field(&T::path, "path", "path", "File path of the nested prefab."),
      Field(&T::scale, "scale", "scale",
            "Uniform scale of the nested prefab relative to the parent prefab.\n\nThe scale applied to this nested "
            "prefab is this value multiplied by\n:attr:`~ranvilor.physics.prefab.PrefabParams.scale` and each "
            "enclosing\n:attr:`~ranvilor.physics.prefab.PrefabReference.scale`.\n\nNote:\n    Set this value before "
            "loading shapes. If changed later, call\n    :func:`~ranvilor.physics.prefab.load_shapes` on the "
            "top-level\n    :class:`~ranvilor.physics.prefab.ScenePrefab` before adding it to a\n    "
            ":class:`~ranvilor.physics.Scene`.\n\nNote:\n    Must be strictly positive and finite. Negative or zero "
            "scale is invalid and\n    rejected at :func:`~ranvilor.physics.prefab.add_to_scene`."),
      Field(&T::rotation, "rotation", "rotation",
            "Rotation [x, y, z, w] of the nested prefab in the parent's local space.\n\nNote:\n    Must be finite "
            "and non-zero."),
      Field(&T::translation, "translation", "translation",
            "Translation [x, y, z] [m] of the nested prefab in the parent's local space.\n\nNote:\n    Must be "
            "finite.",
            Units{"m"}));
};

// Ends inside the note it opens. Text appended after it must begin with a space and continues that
// note.
#define KELVO_ORDER_MATTERS "\n\nNote:\n    Order matters when contact settings are applied asymmetrically."
// Begins a separate warning, so it has to come last in a docstring or be followed by a new
// paragraph.
#define KELVO_TWO_ELEMENTS "\n\nWarning:\n    Must contain exactly 2 elements."

template <>
struct SReflect::RecordTable<kelvo::prefab::ActorContactEntry> {
  using T = kelvo::prefab::ActorContactEntry;
  static constexpr const char* name = "kelvo::prefab::ActorContactEntry";
  static constexpr const char* doc =
      "Used by :class:`~ranvilor.physics.prefab.ContactFilter` to enable or disable\ncontact for a pair of actors."
      "\n\nSee Also:\n    :meth:`~ranvilor.physics.Scene.enable_actor_contact_asymmetric`,\n    "
      ":meth:`~ranvilor.physics.Scene.enable_actor_contact_symmetric`";
  // The attribute on the last row leaves include_nested_actors out when it is true, even where the
  // entry is written on its own. The other two rows do not have it, so they depend on the
  // attribute of the enclosing prefab.
  static constexpr auto fields = Fields(
      Field(&T::enable, "enable", "enable",
            "Enable (true) or disable (false) contact for the pair of actors.\n\nNote:\n    Contact is enabled for "
            "all actor pairs by default, except that automatic\n    contact filtering disables adjacent links in "
            "articulated and soft-skinned\n    actors. Therefore, you should usually only list additional pairs of "
            "actors\n    for which contact should be explicitly disabled."),
      Field(&T::actors, "actors", "actors",
            "The two actors, by name (\"myActor\") or by hierarchy path for actors of nested\nprefabs "
            "(\"myPrefab/myActor\"). Each name must identify exactly one actor." KELVO_ORDER_MATTERS
            " The first actor is the colliding actor and the second the collider:\n    when contact is enabled, the "
            "first actor's contact sample points are tested\n    against the second actor's collider geometry.\n\n"
            "Note:\n    If both actors are the same, then the setting affects self-contact within\n    the actor."
            KELVO_TWO_ELEMENTS),
      Field(&T::includeNestedActors, "includeNestedActors", "include_nested_actors",
            "When true, a parent actor name resolves to the parent actor plus nested actors.\nThe contact setting is "
            "applied to every ordered pair in the cross-product of the\ntwo resolved actor sets; no pairs outside that "
            "cross-product are affected. If\nthe resolved sets overlap, pairs in the overlap, including self-pairs, "
            "are\naffected. When false, the contact setting applies only to the exact named\nactors.\n\nNote:\n    "
            "Actors without nested actors are affected as exact actors irrespective of\n    this setting.\n\nNote:\n"
            "    Default contact filtering disables contact between adjacent links in\n    articulated and soft-skinned "
            "actors. Actor-contact entries override those\n    defaults for pairs included in the resolved actor sets. "
            "If\n    :attr:`~ranvilor.physics.prefab.ActorContactEntry.include_nested_actors` is\n    true and both "
            "actor names resolve to the same parent actor, the entry also\n    covers pairs between that parent's "
            "nested actors, including adjacent links.",
            DoNotSerializeDefaults{}));
};

template <>
struct SReflect::RecordTable<kelvo::prefab::LayerContactEntry> {
  using T = kelvo::prefab::LayerContactEntry;
  static constexpr const char* name = "kelvo::prefab::LayerContactEntry";
  static constexpr const char* doc =
      "Used by :class:`~ranvilor.physics.prefab.ContactFilter` to enable or disable\ncontact for a pair of layers."
      "\n\nSee Also:\n    :meth:`~ranvilor.physics.Scene.enable_layer_contact_asymmetric`,\n    "
      ":meth:`~ranvilor.physics.Scene.enable_layer_contact_symmetric`";
  // Has the same shape as the actor entry except for the nested-actor switch, and uses the key
  // "layers" instead of "actors".
  static constexpr auto fields = Fields(
      Field(&T::enable, "enable", "enable",
            "Enable (true) or disable (false) contact for the pair of contact layer names.\n\nNote:\n    Contact is "
            "enabled for any pair of layers by default. Therefore, you should\n    usually only list pairs of layers "
            "for which contact should be explicitly\n    disabled."),
      Field(&T::layers, "layers", "layers",
            "The two contact layer names." KELVO_ORDER_MATTERS
            " The first layer is the colliding layer and the second the\n    collider: when contact is enabled, the "
            "contact sample points on an actor in\n    the first layer are tested against the collider geometry of an "
            "actor in\n    the second layer.\n\nNote:\n    Both layer names can be the same. In that case, the "
            "setting applies between\n    actors within the same layer." KELVO_TWO_ELEMENTS));
};

// All three arguments are string literals; the last two are a class name and a Scene method name
// that become links in the docstring.
#define KELVO_CONTACT_LIST_DOC(summary, entry, method)                                                         \
  summary "\n\nSee Also:\n    :class:`~ranvilor.physics.prefab.ContactFilter`,\n    "                         \
  ":class:`~ranvilor.physics.prefab." entry "`,\n    :meth:`~ranvilor.physics.Scene." method "`"

template <>
struct SReflect::RecordTable<kelvo::prefab::ContactFilter> {
  using T = kelvo::prefab::ContactFilter;
  static constexpr const char* name = "kelvo::prefab::ContactFilter";
  static constexpr const char* doc =
      "Contact filtering parameters for a prefab.\n\nNote:\n    By default, all actor pairs can potentially collide "
      "with each other, except\n    that automatic contact filtering disables adjacent links in articulated and\n    "
      "soft-skinned actors. Contact can be prevented for a specific pair of actors\n    with the actor lists, or for "
      "a specific pair of contact layer names with the\n    layer lists, which then applies to all actors in those "
      "layers.\n\nNote:\n    Contact only occurs if it is allowed by both the actor-vs-actor contact\n    filter and "
      "the layer-vs-layer contact filter. Either can prevent contact.\n\nNote:\n    You can also explicitly enable "
      "contact for a pair of actors or layers to\n    override a setting applied earlier. Actor entries can also "
      "override\n    automatic adjacent-link exclusions.\n\nNote:\n    Contact filters are applied after all actors "
      "in the prefab have been\n    created. Nested child prefab contact filters are applied before parent\n    "
      "prefab contact filters, so parent settings can override child settings in\n    the same actor-vs-actor or "
      "layer-vs-layer filter table.\n\nNote:\n    Settings are applied in this fixed order: "
      ":attr:`layer_contact_asymmetric`,\n    :attr:`layer_contact_symmetric`, :attr:`actor_contact_asymmetric`, "
      "then\n    :attr:`actor_contact_symmetric`. Within each list, entries are applied in\n    array order, so later "
      "entries can override earlier entries in the same\n    actor-vs-actor or layer-vs-layer filter table.\n\n"
      "Note:\n    Contact filter settings are not necessarily symmetric.\n\nNote:\n    Exporting a scene stores "
      "disabled pairs from the effective contact-filter\n    state, not the exact JSON representation originally "
      "used to author it.";
  // The rows list the actor filters first, while the filters are applied with the layers first.
  // The position of a row says nothing about the order of application.
  static constexpr auto fields = Fields(
      Field(&T::comment, "_comment", "comment", KELVO_COMMENT_DOC),
      Field(&T::actorContactAsymmetric, "actorContactAsymmetric", "actor_contact_asymmetric",
            KELVO_CONTACT_LIST_DOC("Enables or disables contact asymmetrically for each ordered pair of actors.",
                                   "ActorContactEntry", "enable_actor_contact_asymmetric")),
      Field(&T::actorContactSymmetric, "actorContactSymmetric", "actor_contact_symmetric",
            KELVO_CONTACT_LIST_DOC("Enables or disables contact symmetrically for each pair of actors.",
                                   "ActorContactEntry", "enable_actor_contact_symmetric")),
      Field(&T::layerContactAsymmetric, "layerContactAsymmetric", "layer_contact_asymmetric",
            KELVO_CONTACT_LIST_DOC("Enables or disables contact asymmetrically for each ordered pair of layers.",
                                   "LayerContactEntry", "enable_layer_contact_asymmetric")),
      Field(&T::layerContactSymmetric, "layerContactSymmetric", "layer_contact_symmetric",
            KELVO_CONTACT_LIST_DOC("Enables or disables contact symmetrically for each pair of layers.",
                                   "LayerContactEntry", "enable_layer_contact_symmetric")));
};

// A prefab file leaves out every member that holds its default value, at every depth.
template <>
struct SReflect::RecordTable<kelvo::prefab::ScenePrefab> {
  using T = kelvo::prefab::ScenePrefab;
  static constexpr const char* name = "kelvo::prefab::ScenePrefab";
  static constexpr const char* doc =
      "Top-level prefab describing a complete or partial physics scene (possibly just\none actor).";
  // Makes the initializers in the structs part of the file format. A nested reference with scale
  // 1.0 is written without a scale and gets 1.0 back from its initializer when read. If that
  // initializer were changed to 2.0, existing files without the key would load at twice the size,
  // so treat a changed default as a change of format.
  static constexpr auto attributes = Fields(DoNotSerializeDefaults{});
  // internalText has no row on purpose of its role as loader data: it cannot be set from a file or
  // from Python. Any other member added to ScenePrefab needs a row here to be saved.
  static constexpr auto fields = Fields(
      Field(&T::comment, "_comment", "comment", KELVO_COMMENT_DOC),
      Field(&T::actors, "actors", "actors", "Lists of actors by type."),
      Field(&T::constraints, "constraints", "constraints", "Lists of constraints by type."),
      Field(&T::controllers, "controllers", "controllers", "List of pose controllers."),
      Field(&T::prefabs, "prefabs", "prefabs", "List of nested prefab references."),
      Field(&T::scene, "scene", "scene", "Global scene parameters (top-level prefab only)."),
      Field(&T::contactFilter, "contactFilter", "contact_filter",
            "Contact filter settings for selective contact filtering."));
};

template <>
struct SReflect::RecordTable<kelvo::prefab::PrefabParams> {
  using T = kelvo::prefab::PrefabParams;
  static constexpr const char* name = "kelvo::prefab::PrefabParams";
  static constexpr const char* doc =
      "Parameters for instantiating a :class:`~ranvilor.physics.prefab.ScenePrefab`\ninto a "
      ":class:`~ranvilor.physics.Scene`.";
  // The name, scale, rotation and translation rows mirror those of a prefab reference, with world
  // space in place of the parent's space. A rule changed for one of the two records usually has to
  // be changed for the other as well.
  static constexpr auto fields = Fields(
      Field(&T::name, "name", "name",
            "Name prefix for the created actors.\n\nActor names are formatted based on their hierarchy paths. If this "
            "string is not\nempty, it will be used as the first token in the path (\"prefabName/actorName\",\n"
            "\"prefabName/nestedPrefabName/actorName\")."),
      Field(&T::scale, "scale", "scale",
            "Uniform scale of the new prefab instance in world space.\n\nComposes multiplicatively with any nested\n"
            ":attr:`~ranvilor.physics.prefab.PrefabReference.scale` and any per-actor scale\n(e.g. "
            ":attr:`~ranvilor.physics.prefab.ArticulatedActorPrefab.scale`) to give the\ncumulative effective scale, "
            "which is baked into each actor at instantiation.\n\nNote:\n    Must be strictly positive and finite. "
            "Negative or zero scale is invalid and\n    rejected at :func:`~ranvilor.physics.prefab.add_to_scene`."),
      Field(&T::rotation, "rotation", "rotation",
            "Rotation [x, y, z, w] of the new instance in world space.\n\nNote:\n    Must be finite and non-zero."),
      Field(&T::translation, "translation", "translation",
            "Position of the new instance in world space [m].\n\nNote:\n    Must be finite.", Units{"m"}),
      Field(&T::applySceneSettings, "applySceneSettings", "apply_scene_settings",
            "When true, :func:`~ranvilor.physics.prefab.add_to_scene` applies gravity and\nsolver overrides from the "
            ":class:`~ranvilor.physics.prefab.SceneParams` of the\ntop-level prefab. Omitted overrides preserve "
            "existing scene values. When false,\nneither override is applied. Scene settings from nested prefabs are "
            "always\nignored."));
};

namespace kelvo::prefab {
// The prefab records in registration order.
using PrefabRecords =
    PrefabRecordList<SceneParams, RigidActorPrefab, SoftActorPrefab, ArticulatedJointPrefab, ArticulatedLinkPrefab,
                     ArticulatedSkinPrefab, ArticulatedActorPrefab, SoftSkinnedActorPrefab, ActorLists,
                     RigidSphericalJointConstraintPrefab, RigidPrismaticJointConstraintPrefab,
                     DeformableNodeToDeformableNodeConstraintPrefab, DeformableNodeToRigidConstraintPrefab,
                     JointRotationRangeConstraintPrefab, RigidPivotPositionConstraintPrefab,
                     RigidPivotToRigidTargetConstraintPrefab, RigidPivotRotationConstraintPrefab,
                     DeformableNodePositionConstraintPrefab, JointRotationTrackingConstraintPrefab,
                     ArticulatedSingleDofTargetConstraintPrefab, Articulated3dRotationTargetConstraintPrefab,
                     ArticulatedSingleDofRangeConstraintPrefab, Articulated3dRotationRangeConstraintPrefab,
                     ConstraintLists, PoseControllerPrefab, PrefabReference, ActorContactEntry, LayerContactEntry,
                     ContactFilter, ScenePrefab, PrefabParams>;
}  // namespace kelvo::prefab
