/*
 * Describes a deformable actor for creation: its identity and placement, shape, material, contact
 * settings and the switches for the force terms. A caller fills a SoftActorParams and hands it to
 * the scene, while the RecordTable gives the same members their names and help texts. The table
 * also relies on scene_records.h for the macros KELVO_ACTOR_LAYER_DOC and
 * KELVO_BOUNDARY_ELEMENT_DOC, so that include has to stay. The struct checks nothing itself; the
 * conditions on its values are stated in the field texts.
 */
#pragma once

// The record a scene takes to create a soft (finite-element) actor, with its field table.

#include "kelvo/scene_records.h"
#include "kelvo_core/records/material_params.h"

namespace kelvo {

// Resembles RigidActorParams, but the order differs: worldFromLocal comes before shape here and
// after it there, which matters for positional initialisation. Mass, density and initial
// velocities have no members in this record.
struct SoftActorParams {
  DynamicString name;
  DynamicString layer;
  TransformRT worldFromLocal;
  ShapeHandle shape;
  SoftMaterialParams material;
  ContactParams contact;
  // The three flags start out true, which meets the rule that a standalone soft actor keeps at
  // least one of them on. A quasi-static setup clears hasInertia and can keep hasStress. Clearing
  // all three is left to soft parts of a soft-skinned actor.
  bool hasGravity = true;
  bool hasInertia = true;
  bool hasStress = true;
  ActorBoundaryElementType boundaryElementType = ActorBoundaryElementType::DEFAULT;

  // Shapes compare by handle value only.
  friend bool operator==(const SoftActorParams&, const SoftActorParams&) = default;
};

}  // namespace kelvo

// The rule the three term flags share.
#define KELVO_SOFT_FLAG_RULE                                                                                  \
  "\n\nNote:\n    Unless the soft actor is part of a soft-skinned actor\n    "                                   \
  "(:attr:`~ranvilor.physics.SoftSkinnedActorParams.soft_params`), at least one of\n    has_gravity, has_inertia " \
  "and has_stress must be enabled."

// Takes the addresses of the members, so it has to follow the complete struct.
template <>
struct SReflect::RecordTable<kelvo::SoftActorParams> {
  using T = kelvo::SoftActorParams;
  static constexpr const char* name = "kelvo::SoftActorParams";
  static constexpr const char* doc =
      "Parameters to create a soft deformable actor.\n\nSoft actors are volumetric deformable bodies simulated with "
      "the Finite Element\nMethod.\n\nNote:\n    Soft actors created with :meth:`~ranvilor.physics.Scene.create_soft_actor` "
      "act as\n    colliding actors through their surface sample points, but not as colliders.\n    A soft actor with a "
      "collider is created with\n    :func:`~ranvilor.physics.experimental.create_soft_actor` and an explicit\n    "
      ":attr:`~ranvilor.physics.ExperimentalSoftActorParams.collider_type`.\n\nSee Also:\n    "
      ":meth:`~ranvilor.physics.Scene.create_soft_actor`,\n    "
      ":func:`~ranvilor.physics.experimental.create_soft_actor`,\n    "
      ":class:`~ranvilor.physics.ExperimentalSoftActorParams`";
  // KELVO_SOFT_FLAG_RULE is spliced into the texts of the three flags. It starts with two newline
  // escapes and ends without one, so the literal before it must not end in a newline, and the See
  // Also part of hasGravity brings its own. No field here passes Units, unlike the physical
  // quantities of the rigid table.
  static constexpr auto fields = Fields(
      Field(&T::name, "name", "name", "Optional actor name. Uniqueness of names is not enforced."),
      Field(&T::layer, "layer", "layer", KELVO_ACTOR_LAYER_DOC),
      Field(&T::worldFromLocal, "worldFromLocal", "world_from_local",
            "Initial rotation and translation of the actor's local frame with respect to\nworld frame.\n\nNote:\n    "
            "As an entry of :attr:`~ranvilor.physics.SoftSkinnedActorParams.soft_params` the\n    transform must be "
            "the identity: the shape is defined in the reference frame of\n    the articulated actor, placed by "
            ":attr:`~ranvilor.physics.ArticulatedActorParams.world_from_root`."),
      Field(&T::shape, "shape", "shape",
            "Shape handle defining the actor's geometry and other metadata.\n\nNote:\n    Must be a "
            "TetrahedralMeshShape for soft actors.\n\nNote:\n    One shape can serve several actors, even in different "
            "scenes.\n\nSee Also:\n    :class:`~ranvilor.physics.ShapeHandle`,\n    "
            ":func:`~ranvilor.physics.load_shape_from_file`"),
      Field(&T::material, "material", "material",
            "Uniform material properties.\n\nNote:\n    Per-element material data in the shape of the same "
            ":class:`~ranvilor.physics.SoftMaterialType`\n    take precedence over and replace these uniform values; "
            "with a different\n    per-element type the uniform values are used.\n\nNote:\n    The actor uses one PSD "
            "strategy for all elements: by default the strategy\n    of :attr:`material`\\'s, unless the shape supplies "
            "matching per-element data\n    whose :attr:`~ranvilor.physics.PerElementSoftMaterialData.psd_strategy` is "
            "specified;\n    if :attr:`material`\\'s strategy is also specified the two must be equal.\n\nNote:\n    "
            "Non-uniform properties can also be applied after the actor is created with\n    "
            "experimental::SetSoftMaterialParamsField.\n\nSee Also:\n    "
            ":meth:`~ranvilor.physics.Actor.set_soft_material_params`,\n    "
            ":func:`~ranvilor.physics.experimental.set_soft_material_params_field`"),
      Field(&T::contact, "contact", "contact",
            "Contact mechanics parameters.\n\nSee Also:\n    :class:`~ranvilor.physics.ContactParams`"),
      Field(&T::hasGravity, "hasGravity", "has_gravity",
            "If true, actor is affected by gravity." KELVO_SOFT_FLAG_RULE
            "\n\nSee Also:\n    :meth:`~ranvilor.physics.Scene.set_gravity`"),
      Field(&T::hasInertia, "hasInertia", "has_inertia",
            "If true, actor is affected by inertial forces.\n\nNote:\n    Disable it for quasi-static "
            "simulations." KELVO_SOFT_FLAG_RULE),
      Field(&T::hasStress, "hasStress", "has_stress",
            "If true, actor is affected by internal stress/strain forces." KELVO_SOFT_FLAG_RULE),
      Field(&T::boundaryElementType, "boundaryElementType", "boundary_element_type", KELVO_BOUNDARY_ELEMENT_DOC));
};
