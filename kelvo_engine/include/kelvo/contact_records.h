/*
 * Pairs plain result structs with compile-time tables, so that reflection code can walk their
 * members without naming each one. A struct carries the values of a query result, and the matching
 * SReflect::RecordTable specialization gives, per member, a member pointer, its C++ name, a
 * snake_case name, documentation text and sometimes a unit. Nothing here computes or keeps state:
 * struct and table are linked only by the member pointers and hand-written strings, so a change to
 * a member has to be carried into its table entry. The point and node records hold their values
 * directly, while SdfDistances mostly holds views.
 */
#pragma once

// The records of an actor's contact queries: one contact sample between two actors, and the contact
// force on one node. Each is a plain struct plus one field table (SReflect::RecordTable).

#include <cstdint>
#include <type_traits>

#include "kelvo/constraint_records.h"
#include "kelvo/handles.h"
#include "kelvo_core/math/value_types.h"
#include "kelvo_core/reflect/reflect.h"
#include "kelvo_core/utils/span.h"

namespace kelvo {

// Every quantity is tied to the A/B order, not to the actor that was queried, so a reader compares
// the handles first. When the queried actor turns out to be actorB, the force on it is the
// negative of `force`, and the direction away from the other actor is the negative of `normal`.
struct ContactPoint {
  ActorHandle actorA;
  ActorHandle actorB;
  // Measured along `normal` from B's surface to posA. With normal (0, 0, 1), posA (0, 0, -0.01)
  // and distance -0.01, posB is posA - normal * distance = (0, 0, 0), so A's point lies 1 cm
  // inside B.
  double distance = 0.0;  // [m]
  Real3 posA{{0.0, 0.0, 0.0}};
  Real3 posB{{0.0, 0.0, 0.0}};
  Real3 normal{{0.0, 0.0, 0.0}};
  // Already includes intWeight, so forces of several samples are summed as they stand. Dividing by
  // the weight gives the load per area or length: 2 N on a 0.01 m² sample is 200 N/m².
  Real3 force{{0.0, 0.0, 0.0}};
  // The two velocities combine as (pointVelocityA - pointVelocityB) dotted with normal, which is
  // negative while the points approach. For example, A moving at (0, 0, -1) over a resting B with
  // normal (0, 0, 1) gives -1 m/s.
  Real3 pointVelocityA{{0.0, 0.0, 0.0}};
  Real3 pointVelocityB{{0.0, 0.0, 0.0}};
  int32_t sampleIndex = 0;
  double intWeight = 0.0;
  // Starts at -1, which cannot be a real element, whereas sampleIndex starts at 0. Rod actors
  // report 0 according to the field text below, so a 0 alone does not prove that element 0 was
  // hit.
  int32_t elementIndex = -1;
  // For a linear triangle these are the weights of its three vertices: coordinates (0.2, 0.3, 0.5)
  // with vertex values 10, 20 and 30 interpolate to 2 + 6 + 15 = 23.
  Real3 parametricCoords{{0.0, 0.0, 0.0}};
};

// The index counts nodes of the volumetric mesh if the actor has one, otherwise of the surface
// mesh, so it must be looked up in the matching mesh. A default record reads as zero force on node
// 0, because 0 is also a valid index.
struct NodeContactForce {
  int32_t index = 0;
  Real3 force{{0.0, 0.0, 0.0}};
};

// The signed distances of an actor's active contact samples to what they touch, with the distance
// gradients (outward normals), world frame. A view record: its arrays live in the actor.
struct SdfDistances {
  // Entry i of the four arrays describes the same sample, and this array maps i back to the
  // actor's full sample list. With sampleIndices {4, 9}, distances[1] belongs to sample 9, not to
  // sample 1. Copying the record copies the views, not the elements.
  PySpan<const int> sampleIndices;
  PySpan<const Real3> worldPositions;  // [m]
  PySpan<const double> distances;      // [m], negative inside
  // The distance grows along the gradient, so a sample at distance -0.002 with gradient (0, 0, 1)
  // leaves the surface by moving about 0.002 m in +z.
  PySpan<const Real3> distanceGrads;
  // Stored in the record itself, so unlike the arrays it does not depend on the actor's memory.
  double maxSdfFarDistanceEvaluation = 0.0;  // [m]
};

// Carries types only and has no members; code reads the pack by template deduction. SdfDistances
// is not in the list below, although it has a field table too.
template <typename... T>
struct ContactRecordList {};
using ContactRecords = ContactRecordList<ContactPoint, NodeContactForce>;

}  // namespace kelvo

// The actor handles of the records here are described by the handle's record table
// (kelvo/constraint_records.h).

#define KELVO_CP(name) ":attr:`~ranvilor.physics.ContactPoint." name "`"
// Works by joining adjacent string literals, so both arguments must be quoted names;
// KELVO_CP("force") becomes one attribute reference ending in ContactPoint.force. `other` selects
// the side named in the self-contact note.
#define KELVO_CP_SIDE_NOTE(self, other)                                                                          \
  "\n\nNote:\n    When calling :meth:`~ranvilor.physics.Actor.get_contact_points_world`, the\n    actor being "    \
  "queried may be reported as either\n    " KELVO_CP("actor_a") " or\n    " KELVO_CP("actor_b") " in this struct, " \
  "depending on\n    the direction of the contact test.\n\nNote:\n    May be the same as " KELVO_CP(other)         \
  " in the\n    case of self-contact."

// Specialized outside namespace kelvo, because a specialization must be declared in a namespace
// that encloses its template. It also has to be visible before the first use of this table, so
// code that reflects the record needs this header.
template <>
struct SReflect::RecordTable<kelvo::ContactPoint> {
  using T = kelvo::ContactPoint;
  static constexpr const char* name = "kelvo::ContactPoint";
  // The pieces form a single string, in which the four spaces after a line break keep text inside
  // its Note or See Also block.
  static constexpr const char* doc =
      "Information about a contact point between two actors.\n\nDescribes a single contact or near-contact point "
      "between two actors. Contains\ngeometric information (positions, normal, distance), kinematic data\n"
      "(velocities), and dynamic data (force). Also includes finite element\ndiscretization information for "
      "accurate force interpolation.\n\nNote:\n    Available via :meth:`~ranvilor.physics.Actor.get_contact_points_"
      "world` after\n    registering :class:`CONTACT_POINTS <ranvilor.physics.QueryType>`.\n\nSee Also:\n    "
      ":class:`CONTACT_POINTS <ranvilor.physics.QueryType>`,\n    :meth:`~ranvilor.physics.Actor.register_query`,\n"
      "    :meth:`~ranvilor.physics.Actor.get_contact_points_world`";
  // Renaming a member breaks the build at its member pointer, but the two name strings and the
  // references inside the texts must be updated by hand. intWeight has no Units entry because its
  // unit varies between m² and m.
  static constexpr auto fields = Fields(
      Field(&T::actorA, "actorA", "actor_a", "Handle of the colliding actor." KELVO_CP_SIDE_NOTE("actor_a", "actor_b")),
      Field(&T::actorB, "actorB", "actor_b", "Handle of the collider actor." KELVO_CP_SIDE_NOTE("actor_b", "actor_a")),
      Field(&T::distance, "distance", "distance",
            "Signed separation distance [m] between\n" KELVO_CP("pos_a") " (on\n" KELVO_CP(
                "actor_a") ") and the closest point on the\nsurface of " KELVO_CP("actor_b") ". Negative if the "
                                                                                              "point\nis inside (i.e. "
                                                                                              "actors overlap).",
            Units{"m"}),
      Field(&T::posA, "posA", "pos_a", "Contact position [m] on " KELVO_CP("actor_a") " in world\nframe.",
            Units{"m"}),
      Field(&T::posB, "posB", "pos_b",
            "Approximate contact position [m] on\n" KELVO_CP("actor_b") " in world frame.\n\nNote:\n    Equivalent to "
                                                                         "(posA - normal * distance).",
            Units{"m"}),
      Field(&T::normal, "normal", "normal",
            "Contact normal in world frame pointing away from\n" KELVO_CP("actor_b") ". Unit length."),
      Field(&T::force, "force", "force",
            "Contact force [N] applied to " KELVO_CP("actor_a") " from\n" KELVO_CP("actor_b") " in world frame.",
            Units{"N"}),
      Field(&T::pointVelocityA, "pointVelocityA", "point_velocity_a",
            "Velocity [m/s] of the contact point on\n" KELVO_CP("actor_a") " in world frame.", Units{"m/s"}),
      Field(&T::pointVelocityB, "pointVelocityB", "point_velocity_b",
            "Velocity [m/s] of the contact point on\n" KELVO_CP("actor_b") " in world frame.", Units{"m/s"}),
      Field(&T::sampleIndex, "sampleIndex", "sample_index", "Sample point index of " KELVO_CP("actor_a") "."),
      Field(&T::intWeight, "intWeight", "int_weight",
            "Quadrature integration weight of the sample point on the colliding manifold of\n" KELVO_CP(
                "actor_a") ".\n\nNote:\n    Units depend on the dimensionality of the colliding manifold of\n    " KELVO_CP(
                "actor_a") ": [m²] for surface contact\n    (e.g., rigid, articulated, soft, shell, and rod actors with "
                           "visual-mesh\n    contact enabled), or [m] for rod actors using centerline "
                           "contact.\n\nNote:\n    For surface contact, represents the surface area corresponding "
                           "to the sample\n    point. For rod centerline contact, represents the arc "
                           "length.\n\nNote:\n    Useful for contact area/length estimation and other "
                           "post-processing.\n\nNote:\n    " KELVO_CP("force") " is already weighted by this\n    "
                                                                             "value."),
      Field(&T::elementIndex, "elementIndex", "element_index",
            "Element index on the surface mesh of\n" KELVO_CP("actor_a") ".\n\nNote:\n    For rod actors, this field "
                                                                         "is not populated and is reported as 0. "
                                                                         "Use\n    " KELVO_CP(
                                                                             "sample_index") " to identify the "
                                                                                             "contact\n    location."),
      Field(&T::parametricCoords, "parametricCoords", "parametric_coords",
            "Parametric coordinates within the surface element of\n" KELVO_CP(
                "actor_a") ".\n\nNote:\n    Corresponds to finite-element basis function values at the contact "
                           "sample\n    quadrature point.\n\nNote:\n    For linear finite elements, these match "
                           "barycentric coordinates.\n\nNote:\n    Allows interpolation of functions defined on "
                           "triangle vertices.\n\nNote:\n    For rod actors, this field is not populated and is "
                           "reported as {0, 0, 0}.\n    Use " KELVO_CP("sample_index") " to identify the\n    "
                                                                                        "contact location."));
};

template <>
struct SReflect::RecordTable<kelvo::NodeContactForce> {
  using T = kelvo::NodeContactForce;
  static constexpr const char* name = "kelvo::NodeContactForce";
  static constexpr const char* doc =
      "Contact force applied to a specific node.\n\nNote:\n    Available via "
      ":meth:`~ranvilor.physics.Actor.get_node_contact_forces_world`\n    after registering :class:`NODE_CONTACT_"
      "FORCES <ranvilor.physics.QueryType>`.\n\nSee Also:\n    :class:`NODE_CONTACT_FORCES "
      "<ranvilor.physics.QueryType>`,\n    :meth:`~ranvilor.physics.Actor.register_query`,\n    "
      ":meth:`~ranvilor.physics.Actor.get_node_contact_forces_world`";
  // Only the force has a Units entry, since the index is a plain number.
  static constexpr auto fields = Fields(
      Field(&T::index, "index", "index",
            "Node index in the volumetric mesh (for actors with a volumetric mesh) or surface\nmesh (for actors "
            "without a volumetric mesh)."),
      Field(&T::force, "force", "force", "Contact force [N] applied to the node.", Units{"N"}));
};

template <>
struct SReflect::RecordTable<kelvo::SdfDistances> {
  using T = kelvo::SdfDistances;
  static constexpr const char* name = "kelvo::SdfDistances";
  static constexpr const char* doc =
      "SDF distance information for active contact sample points.\n\nSigned distance values and gradients of the "
      "actor's contact sample points against\nthe geometry they touch. Negative distances mean penetration.\n\n"
      "Note:\n    Available via :meth:`~ranvilor.physics.Actor.get_sdf_distances` after\n    registering "
      ":class:`SDF_DISTANCES <ranvilor.physics.QueryType>`.\n\nSee Also:\n    :class:`SDF_DISTANCES "
      "<ranvilor.physics.QueryType>`,\n    :meth:`~ranvilor.physics.Actor.register_query`,\n    "
      ":meth:`~ranvilor.physics.Actor.get_sdf_distances`";
  // The member pointers of the arrays lead to spans, so values reached through this table have the
  // same lifetime limit as the record's own views.
  static constexpr auto fields = Fields(
      Field(&T::sampleIndices, "sampleIndices", "sample_indices", "Indices into the actor's contact sample points array."),
      Field(&T::worldPositions, "worldPositions", "world_positions", "Sample positions [m] in world frame."),
      Field(&T::distances, "distances", "distances",
            "Signed distances [m] to the closest surface.\n\nNote:\n    Negative values indicate penetration inside "
            "the surface."),
      Field(&T::distanceGrads, "distanceGrads", "distance_grads", "SDF gradients at sample positions, in world frame."),
      Field(&T::maxSdfFarDistanceEvaluation, "maxSdfFarDistanceEvaluation", "max_sdf_far_distance_evaluation",
            "Maximum distance [m] at which SDF evaluation was performed.\n\nNote:\n    Non-zero only if the actor "
            "has far SDF evaluation enabled."));
};
