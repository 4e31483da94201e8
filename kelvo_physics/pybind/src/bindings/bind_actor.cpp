// The class Actor: identity, contact parameters, transforms, mass properties, velocity and energy.
// An Actor object holds a reference to the engine's actor (actor_holders.h); a destroyed actor is an
// inert tombstone while referred to (its methods raise Error or return neutral values).
#include <pybind11/stl.h>

#include "actor_holders.h"
#include "engine_methods.h"
#include "bindings/registration.h"
#include "kelvo/actor.h"
#include "kelvo/scene.h"
#include "py_span.h"

#include <optional>
#include <string>

namespace kelvo {

namespace {

using ActorClass = py::class_<Actor, ActorRef<Actor>>;
using pyb::EngineMethod;

// The docstring pieces are macros because the compiler joins only adjacent string literals; a
// `const char*` could not be spliced in. The text opens with a blank line and ends without a
// newline, so it goes straight after a full stop, and whatever follows has to bring its own line
// breaks.
#define KELVO_RAISES "\n\nRaises:\n    :class:`~ranvilor.physics.Error`: If an error occurs."
// For the setters that break the motion a multi-step scheme reads from its past states: here the
// two transform setters and set_velocity. It is a Note, so it goes before any "See Also" part.
#define KELVO_RESETS_INTEGRATORS                                                                      \
  "\n\nNote:\n    Resets multi-step time integrators, e.g. BDF2 falls back to backward Euler\n    in the " \
  "first time step after this method is called."

// A constant is enough here, since the text is handed over whole and not joined to another
// literal.
constexpr const char* kActorDoc =
    "Represents a simulated body (actor) in a scene.\n\nNote:\n    Every body in the simulation is an actor.\n\n"
    "Note:\n    Actors always belong to exactly one scene.\n\nNote:\n    Actors can be static or dynamic.\n\n"
    "Warning:\n    Concurrent access to the actor or its scene is illegal.";

}  // namespace

namespace {

// `name` has to be a string literal: "get_mass" gives ":meth:`~ranvilor.physics.Actor.get_mass`",
// and the tilde makes Sphinx show only the last part as the link text. The compiler does not check
// these references, so renaming a method means changing them by hand.
#define KELVO_ACTOR_REF(name) ":meth:`~ranvilor.physics.Actor." name "`"
// `type` is a literal too. It becomes the link text, while the link goes to the enum:
// "SDF_DISTANCES" gives ":class:`SDF_DISTANCES <ranvilor.physics.QueryType>`". Nothing ties this
// text to the query that the bound method reads, so the two have to be kept in step by hand.
#define KELVO_QUERY_NOTES(type)                                                                                    \
  "\n\nNote:\n    The query type :class:`" type " <ranvilor.physics.QueryType>` must be registered\n    with "       \
  KELVO_ACTOR_REF("register_query") " before the simulation step; results are\n    available after the step "     \
  "completes.\n\nNote:\n    The actor must support :class:`" type " <ranvilor.physics.QueryType>`.\n\nNote:\n    If " \
  "the solver diverged in the last step, results may be unavailable or stale."

// Adds the getters of step results and the query methods they depend on. The order for a caller is
// to register a query, step the scene, read the result and cancel the handle. The class comes by
// reference, so the methods land on the one DefineActorTypes fills, and C is deduced, so the
// holder type need not be repeated here.
template <typename C>
void DefineContactQueries(C& cls) {
  // The span is good for one step only. A caller who compares the contacts of two steps has to
  // copy the first points before stepping again.
  cls.def("get_contact_points_world", EngineMethod<&Actor::GetContactPointsWorld>(),
      "Get all the active contact points of the actor.\n\nReturns:\n    Span of the active contact points. It "
      "describes the last step and must\n    not be used after the next one." KELVO_RAISES KELVO_QUERY_NOTES(
          "CONTACT_POINTS") "\n\nSee Also:\n    " KELVO_ACTOR_REF("register_query") ",\n    "
                            ":class:`~ranvilor.physics.ContactPoint`,\n    :class:`CONTACT_POINTS "
                            "<ranvilor.physics.QueryType>`");
  // This needs NODE_CONTACT_FORCES, a query type of its own; registering TOTAL_CONTACT_FORCE for
  // the getters below does not stand in for it.
  cls.def("get_node_contact_forces_world", EngineMethod<&Actor::GetNodeContactForcesWorld>(),
      "Get contact forces on nodes.\n\nReturns:\n    Per-node contact forces [N] in world frame." KELVO_RAISES
          KELVO_QUERY_NOTES("NODE_CONTACT_FORCES") "\n\nSee Also:\n    " KELVO_ACTOR_REF(
              "register_query") ",\n    :class:`~ranvilor.physics.NodeContactForce`");
  // The total force, the torque and the force from one other actor all rest on
  // TOTAL_CONTACT_FORCE, so one registration serves the three getters.
  cls.def("get_contact_force_world", EngineMethod<&Actor::GetContactForceWorld>(),
          "Get the total contact force on the actor.\n\nReturns:\n    The total contact force [N] in world "
          "frame." KELVO_RAISES KELVO_QUERY_NOTES("TOTAL_CONTACT_FORCE") "\n\nSee Also:\n    " KELVO_ACTOR_REF(
              "register_query") ",\n    " KELVO_ACTOR_REF("get_contact_torque_world") ",\n    " KELVO_ACTOR_REF(
              "get_contact_force_from_actor_world"));
  // A force F at point p adds (p - c) × F, with c the center of mass: 10 N along z, applied 0.2 m
  // from c along x, gives -2 N·m about y. For the torque about another point r, add (c - r) × the
  // total force.
  cls.def("get_contact_torque_world", EngineMethod<&Actor::GetContactTorqueWorld>(),
          "Get the total contact torque about the center of mass.\n\nReturns:\n    The total contact torque [N·m] in "
          "world frame about the center of mass." KELVO_RAISES KELVO_QUERY_NOTES(
              "TOTAL_CONTACT_FORCE") "\n\nSee Also:\n    " KELVO_ACTOR_REF("register_query") ",\n    " KELVO_ACTOR_REF(
              "get_contact_force_world"));
  // The sign depends on which actor is asked: the force acts on this actor and is exerted by
  // `other`. Swapping the two asks for the opposite reaction.
  cls.def("get_contact_force_from_actor_world", EngineMethod<&Actor::GetContactForceFromActorWorld>(),
          py::arg("other"),
          "Get the total contact force on the actor from another specified actor.\n\nArgs:\n    other (Actor): The "
          "actor exerting the contact force on this actor.\n\nReturns:\n    The total contact force [N] from other, "
          "in world frame." KELVO_RAISES KELVO_QUERY_NOTES("TOTAL_CONTACT_FORCE") "\n\nSee Also:\n    " KELVO_ACTOR_REF(
              "register_query") ",\n    " KELVO_ACTOR_REF("get_contact_force_world"));
  // The arrays are views of the actor's own storage, so one that is kept shows the values of a
  // later step after the scene has moved on. Copy them to keep a step's distances.
  cls.def("get_sdf_distances", EngineMethod<&Actor::GetSdfDistances>(),
          "Get SDF distances for contact sample points.\n\nReturns:\n    SDF distance information for the actor's "
          "active contact sample points,\n    viewing arrays of the actor that stay readable while it lives; their "
          "contents\n    describe the last step." KELVO_RAISES KELVO_QUERY_NOTES("SDF_DISTANCES") "\n\nSee Also:\n    "
          KELVO_ACTOR_REF("register_query") ",\n    :class:`~ranvilor.physics.SdfDistances`");
  // Registrations are counted per handle: after two calls for one type, cancelling the first
  // handle leaves the data available, and only cancelling the second ends it. cancel_query takes
  // the handle and not the type, so callers have to keep each one.
  cls.def("register_query", EngineMethod<&Actor::RegisterQuery>(), py::arg("type"),
          "Register a query to compute data for this actor.\n\nArgs:\n    type (QueryType | int): The type of query "
          "to register.\n\nReturns:\n    The :class:`~ranvilor.physics.QueryHandle` of the registered query, or an "
          "invalid\n    handle if registration fails." KELVO_RAISES
          "\n\nNote:\n    Queries may add substantial computational overhead. Use only when necessary.\n\nNote:\n    "
          "The data is available after the next simulation step, also when that step's\n    time step is "
          "zero.\n\nNote:\n    Call " KELVO_ACTOR_REF("cancel_query") " when the query is not needed again.\n\nNote:\n "
          "   Queries are reference counted: the data stays available while one\n    QueryHandle for it is "
          "outstanding.\n\nNote:\n    Registration is all-or-nothing.\n\nSee Also:\n    " KELVO_ACTOR_REF(
              "cancel_query") ",\n    " KELVO_ACTOR_REF("register_query_and_compute") ",\n    " KELVO_ACTOR_REF(
              "is_query_supported"));
  // Skipping the immediate computation is not a failure: the query is registered either way, so
  // the returned handle has to be cancelled in both cases. For contact results the first values
  // come with the next step.
  cls.def("register_query_and_compute", EngineMethod<&Actor::RegisterQueryAndCompute>(), py::arg("type"),
          "Register a query for this actor and compute the result immediately.\n\nArgs:\n    type (QueryType | int): "
          "The type of query to register.\n\nReturns:\n    The :class:`~ranvilor.physics.QueryHandle` of the "
          "registered query." KELVO_RAISES
          "\n\nNote:\n    The same as " KELVO_ACTOR_REF("register_query") " except that the data is computed\n    "
          "immediately (blocking) rather than at the next step.\n\nNote:\n    Immediate computation is not supported "
          "for all query types (contact\n    results need a step); for the others the query is still registered, the\n "
          "   computation is skipped and the data becomes available after the next step.\n\nNote:\n    Stepping the "
          "scene with a zero time step is another way to force queries\n    to update without advancing the "
          "simulation.");
  // That a second cancel of the same handle does nothing keeps the count right: it cannot take
  // away the registration of another holder.
  cls.def("cancel_query", EngineMethod<&Actor::CancelQuery>(), py::arg("handle"),
          "Cancel a previously registered query.\n\nArgs:\n    handle (QueryHandle): The handle from " KELVO_ACTOR_REF(
              "register_query") "\n        or " KELVO_ACTOR_REF("register_query_and_compute") ".\n\nNote:\n    "
                                                                                            "Cancelling an invalid or "
                                                                                            "already cancelled handle "
                                                                                            "has no effect.\n\nNote:\n"
                                                                                            "    Cancelling may "
                                                                                            "improve memory use or "
                                                                                            "performance when the\n    "
                                                                                            "query is no longer "
                                                                                            "needed.");
  // Lets a caller ask first where register_query would fail, with no handle to cancel afterwards.
  cls.def("is_query_supported", EngineMethod<&Actor::IsQuerySupported>(), py::arg("type"),
          "Check whether a query type is supported for this actor.\n\nArgs:\n    type (QueryType | int): The query "
          "type.\n\nReturns:\n    True if " KELVO_ACTOR_REF("register_query") " would succeed for this query type, "
          "false\n    otherwise.");
  // Gives handles and not Actor objects; Scene.get_actor turns each into an actor.
  // get_articulated_actor leads the other way, from a link to its articulated actor.
  cls.def("get_nested_link_actors", EngineMethod<&Actor::GetNestedLinkActors>(),
          "Get the actor handles for the nested rigid link actors.\n\nReturns:\n    Span of the nested link actors' "
          "handles, one per link." KELVO_RAISES "\n\nNote:\n    Only applicable to articulated actors.\n\nSee Also:\n    "
          KELVO_ACTOR_REF("get_nested_soft_actors") ",\n    " KELVO_ACTOR_REF("is_nested_link_actor") ",\n    "
          KELVO_ACTOR_REF("get_articulated_actor"));
  // An empty span is a normal answer for an articulated actor without soft parts, so callers can
  // loop over it without a test.
  cls.def("get_nested_soft_actors", EngineMethod<&Actor::GetNestedSoftActors>(),
          "Get the actor handles for the nested soft actors (if any).\n\nReturns:\n    Span of the nested soft "
          "actors' handles; empty when there are none." KELVO_RAISES
          "\n\nNote:\n    Only applicable to articulated actors.\n\nSee Also:\n    " KELVO_ACTOR_REF(
              "get_nested_link_actors") ",\n    " KELVO_ACTOR_REF("is_nested_soft_actor") ",\n    " KELVO_ACTOR_REF(
              "get_articulated_actor"));
}

}  // namespace

// Declared between the unnamed namespaces on purpose: inside one it would name a separate function
// with internal linkage, and the call at the end of DefineActorTypes would find no definition.
void DefineActorDeformableMethods(py::class_<Actor, ActorRef<Actor>>& cls);

// First of two passes: it registers the class with its holder and docstring but binds no method.
// pybind11 writes a method's signature when `def` runs, and a type not registered by then appears
// under its C++ name. With the classes declared first, methods can refer to each other's types in
// any order.
void DeclareActorTypes(py::module_& m, ClassHandleRegistry& registry) {
  ActorClass cls(m, "Actor", kActorDoc);
  // `cls` goes out of scope here, so the registry keeps the handle for the second pass. The Python
  // class itself lives on as an attribute of the module.
  AddClassHandle<Actor>(registry, cls);
}

// Second pass: binds the methods to the class that DeclareActorTypes made, so that function must
// have run before with the same registry.
void DefineActorTypes(py::module_& m, ClassHandleRegistry& registry) {
  // The type and holder repeat those of ActorClass. They have to match, because pybind11 lays out
  // and frees each instance by the holder the class was registered with.
  auto cls = GetClass<Actor, ActorRef<Actor>>(registry);
  // EngineMethod takes the member pointer as a template argument, so the name must stand for a
  // single member function. Adding a C++ overload of a bound method makes the expression ambiguous
  // until one is picked with a cast.
  cls.def("get_handle", EngineMethod<&Actor::GetHandle>(),
          "Get the actor's handle.\n\nReturns:\n    The actor's handle.\n\nNote:\n    Handles are safe to store and "
          "remain valid throughout the actor's lifespan.\n\nNote:\n    Use :meth:`~ranvilor.physics.Scene.get_actor` "
          "to look up the actor's pointer from\n    its handle.\n\nSee Also:\n    "
          ":meth:`~ranvilor.physics.Scene.get_actor`");
  // The scene belongs to the engine. For a returned raw pointer pybind11 would by default take
  // ownership, so the policy has to say that this is a reference.
  cls.def("get_scene", EngineMethod<&Actor::GetScene>(),
          "Get the :class:`~ranvilor.physics.Scene` that this actor belongs to.\n\nReturns:\n    Pointer to the scene "
          "that this actor belongs to.",
          py::return_value_policy::reference);
  // A lambda, because the C string may be null and has to become an optional first; the caster in
  // pybind11/stl.h turns an empty optional into None.
  cls.def(
      "get_name",
      [](const Actor& self) -> std::optional<std::string> {
        // This binding does not go through EngineMethod, so it calls the access guard itself, and
        // does so before it reads anything from the actor.
        pyb::GuardAccess(self);
        const char* name = self.GetName();
        // Null gives None while an empty name gives an empty string, so Python can tell the two
        // apart. The characters are copied, so the Python string does not depend on the engine's
        // pointer.
        return name ? std::optional<std::string>(name) : std::nullopt;
      },
      "Get the name of the actor.\n\nReturns:\n    The actor's name.\n\nNote:\n    Actor names are not guaranteed to "
      "be unique.");
  cls.def("get_type", EngineMethod<&Actor::GetType>(), "Get the type of the actor.\n\nReturns:\n    The actor type.");
  cls.def("get_convergence_status", EngineMethod<&Actor::GetConvergenceStatus>(),
          "Get the convergence status of the actor in the most recent simulation step.\n\nReturns:\n    The "
          "convergence status.\n\nNote:\n    Static actors do not participate in the solver and may return\n    "
          ":class:`NONE <ranvilor.physics.ConvergenceStatus>`.\n\nSee Also:\n    "
          ":class:`~ranvilor.physics.ConvergenceStatus`,\n    "
          ":attr:`~ranvilor.physics.SolverStats.convergence_status`");
  // The mass, density and center of mass methods below are documented as unsupported for static
  // actors, so code that walks a mixed scene should ask this first.
  cls.def("is_static", EngineMethod<&Actor::IsStatic>(),
          "Check whether the actor is static.\n\nReturns:\n    True if the actor is static. False if it's dynamic.");
  cls.def("get_contact_params", EngineMethod<&Actor::GetContactParams>(),
          "Get the contact parameters of the actor.\n\nReturns:\n    The contact parameters." KELVO_RAISES);
  cls.def("set_contact_params", EngineMethod<&Actor::SetContactParams>(), py::arg("params"),
          "Set the contact parameters of the actor.\n\nArgs:\n    params (ContactParams): Contact parameters to "
          "set." KELVO_RAISES);
  // Since AUTO is resolved at creation, passing this value on to a new actor fixes the collider
  // that was chosen for this one and does not repeat the choice.
  cls.def("get_collider_type", EngineMethod<&Actor::GetColliderType>(),
          "Get the collider type of the actor.\n\nReturns:\n    The collider type.\n\nNote:\n    When "
          ":class:`AUTO <ranvilor.physics.ColliderType>` was specified at creation, this\n    returns the collider "
          "type selected automatically from the actor's shape.");
  cls.def("has_root_transform", EngineMethod<&Actor::HasRootTransform>(),
          "Check if the actor has a root transform.\n\nReturns:\n    True if the actor has a root transform.\n\n"
          "Note:\n    Non-rendered actors may not have a root transform.");
  // An identity result has two meanings: an actor placed at the origin, or one without a root
  // transform. Only has_root_transform tells them apart.
  cls.def("get_root_transform", EngineMethod<&Actor::GetRootTransform>(),
          "Get the actor's world-from-local transform (root transform).\n\nReturns:\n    The world-from-local "
          "transform.\n\nNote:\n    Returns an identity transform when\n    "
          ":meth:`~ranvilor.physics.Actor.has_root_transform` returns false.\n\nNote:\n    For a top-level "
          "articulated actor, the local frame is the articulation root\n    frame, not the root link's frame.\n\n"
          "Note:\n    For a nested link actor, the local frame is that link's frame.");
  // A static actor's velocity follows from its transforms in consecutive steps: moved by 0.1 m
  // before a step of 0.01 s, it acts on its contacts as if it moved at 10 m/s. To place it without
  // that push, call set_velocity with zeros after this method.
  cls.def("set_root_transform", EngineMethod<&Actor::SetRootTransform>(), py::arg("world_from_local"),
          "Set the actor's world-from-local transform (root transform).\n\nArgs:\n    world_from_local "
          "(TransformRT): The new world-from-local transform." KELVO_RAISES
          "\n\nNote:\n    Not allowed on articulated links.\n\nNote:\n    For a top-level articulated actor, the "
          "local frame is the articulation root\n    frame.\n\nNote:\n    For dynamic actors the velocity is "
          "unchanged. For static actors it changes,\n    because their velocity is implicitly defined by the root "
          "transform in\n    consecutive time steps; use :meth:`~ranvilor.physics.Actor.set_velocity` to\n    cancel "
          "it." KELVO_RESETS_INTEGRATORS);
  // The vector c is in the local frame, so it stays the same while a rigid actor moves. The world
  // position is t + R c, with R and t from get_root_transform.
  cls.def("get_rigid_center_of_mass_local", EngineMethod<&Actor::GetRigidCenterOfMassLocal>(),
          "Get the position of the center of mass in the actor's local coordinate frame\n(see "
          ":meth:`~ranvilor.physics.Actor.get_root_transform`).\n\nReturns:\n    Position vector of the center of "
          "mass in the actor's local frame [m]." KELVO_RAISES
          "\n\nNote:\n    Only supported for dynamic rigid actors (including articulated links) and\n    soft actors.");
  // Only the translation differs from the root transform: with the root at (1, 0, 0), turned 90°
  // about z, and a local center of mass (0.1, 0, 0), it is (1, 0.1, 0).
  cls.def("get_center_of_mass_transform", EngineMethod<&Actor::GetCenterOfMassTransform>(),
          "Get the world-space transform of the actor expressed at the center of mass.\n\nThe rotation is the one of "
          ":meth:`~ranvilor.physics.Actor.get_root_transform`; the\ntranslation accounts for the local position of "
          "the center of mass with respect\nto the root transform.\n\nReturns:\n    The world-from-center-of-mass "
          "transform." KELVO_RAISES
          "\n\nNote:\n    Only supported for dynamic rigid actors.\n\nSee Also:\n    "
          ":meth:`~ranvilor.physics.Actor.set_center_of_mass_transform`,\n    "
          ":meth:`~ranvilor.physics.Actor.get_root_transform`");
  // The inverse of the getter: the root ends up at t - R c, for the given rotation R and
  // translation t and the local center of mass c. The argument has the same type as that of
  // set_root_transform, so mixing up the two raises no type error and shifts the actor by R c.
  cls.def("set_center_of_mass_transform", EngineMethod<&Actor::SetCenterOfMassTransform>(),
          py::arg("world_from_com"),
          "Set the world-space transform of the actor expressed at the center of mass.\n\nArgs:\n    world_from_com "
          "(TransformRT): The new world-from-center-of-mass transform." KELVO_RAISES
          "\n\nNote:\n    Only supported for dynamic rigid actors.\n\nNote:\n    Does not change the "
          "velocity." KELVO_RESETS_INTEGRATORS "\n\nSee Also:\n    "
          ":meth:`~ranvilor.physics.Actor.get_center_of_mass_transform`,\n    "
          ":meth:`~ranvilor.physics.Actor.set_root_transform`");
  // The off-diagonal entries carry the minus sign of the tensor, so products of inertia from a
  // tool with the other convention must be negated. Two points of 1 kg at (1, 1, 0) and (-1, -1,
  // 0) give [2, -2, 0, 2, 0, 4].
  cls.def("get_rigid_moment_of_inertia_local", EngineMethod<&Actor::GetRigidMomentOfInertiaLocal>(),
          "Get the moment of inertia tensor of the actor at the center of mass, aligned\nwith the actor's local "
          "reference system (root transform), using *negative*\ntensor notation::\n\n    | ixx  ixy  ixz |\n    | "
          "ixy  iyy  iyz |\n    | ixz  iyz  izz |\n\n    ixx = +∫(y²+z²)dm, iyy = +∫(x²+z²)dm, izz = +∫(x²+y²)dm,\n"
          "    ixy = -∫(xy)dm, ixz = -∫(xz)dm, iyz = -∫(yz)dm\n\nReturns:\n    Upper-right triangle in the form [ixx, "
          "ixy, ixz, iyy, iyz, izz]. Units:\n    kg·m²." KELVO_RAISES
          "\n\nNote:\n    Only supported for dynamic rigid actors.");
  // Both arguments are plain vectors of three numbers, so a swapped pair is not noticed; passing
  // them by keyword avoids that. The keywords come from the py::arg names, so renaming one breaks
  // such calls.
  cls.def("set_velocity", EngineMethod<&Actor::SetVelocity>(), py::arg("linear_vel"), py::arg("angular_vel"),
          "Set the world-frame linear and angular velocity of the actor at the center of\nmass.\n\nArgs:\n    "
          "linear_vel (Real3Like): Linear velocity [m/s] of the center of mass in\n        world frame.\n    "
          "angular_vel (Real3Like): Angular velocity [rad/s] at the center of mass in\n        world "
          "frame." KELVO_RAISES
          "\n\nNote:\n    Only supported for rigid actors (except articulated links) and soft actors\n    (except "
          "ROMs and soft-skinned actors).\n\nNote:\n    For static actors only zero velocity is supported.\n\nNote:\n"
          "    For soft actors the angular velocity must be zero." KELVO_RESETS_INTEGRATORS);
  // For a rigid actor this is not the velocity of the root's origin. Another point p moves with v
  // + ω × (p - c): at ω = 2 rad/s about z, a point 0.5 m from c along x moves 1 m/s faster along
  // y.
  cls.def("get_linear_velocity", EngineMethod<&Actor::GetLinearVelocity>(),
          "Get the linear velocity of the actor in world frame.\n\nReturns:\n    Linear velocity in world frame "
          "[m/s]." KELVO_RAISES
          "\n\nNote:\n    Only supported for rigid and soft actors. For rigid actors, this is the\n    velocity of the "
          "center of mass. For soft actors, it is an estimate of the\n    linear velocity of the root transform, "
          "accurate only with recentering\n    enabled.\n\nNote:\n    Not supported for ROM actors.");
  cls.def("get_angular_velocity", EngineMethod<&Actor::GetAngularVelocity>(),
          "Get the angular velocity of the actor in world frame.\n\nReturns:\n    Angular velocity in world frame "
          "[rad/s]." KELVO_RAISES
          "\n\nNote:\n    For rigid actors, this is the actual angular velocity. For soft actors, it\n    is an "
          "estimate of the angular velocity of the root transform (recentering\n    is needed for accurate "
          "results).\n\nNote:\n    Not supported for ROM actors.");
  cls.def("get_mass", EngineMethod<&Actor::GetMass>(),
          "Get the total mass of the actor.\n\nReturns:\n    The mass [kg]." KELVO_RAISES
          "\n\nNote:\n    Not supported for static actors.");
  // After set_inertia_properties this is the given mass over the volume: 2 kg in 0.001 m³ reads as
  // 2000 kg/m³, whatever density the actor had before.
  cls.def("get_density", EngineMethod<&Actor::GetDensity>(),
          "Get the density of the actor in the undeformed configuration.\n\nReturns:\n    The density "
          "[kg/m³]." KELVO_RAISES
          "\n\nNote:\n    Only supported for rigid actors (except static rigid actors), articulated\n    links and soft "
          "actors.\n\nSee Also:\n    :meth:`~ranvilor.physics.Actor.set_density`,\n    "
          ":meth:`~ranvilor.physics.Actor.get_soft_material_params`");
  // Mass and moment of inertia scale with the density: going from 2000 to 1000 kg/m³ halves both.
  // The center of mass stays, as a uniform scaling does not move it.
  cls.def("set_density", EngineMethod<&Actor::SetDensity>(), py::arg("density"),
          "Set the density of the actor in the undeformed configuration.\n\nArgs:\n    density (float): Density "
          "[kg/m³] to set. Must be positive." KELVO_RAISES
          "\n\nNote:\n    Only supported for rigid actors (except static rigid actors), articulated\n    links and soft "
          "actors.\n\nNote:\n    The moment of inertia is updated from the new density; the center of mass\n    is "
          "left unchanged.\n\nSee Also:\n    :meth:`~ranvilor.physics.Actor.get_density`,\n    "
          ":meth:`~ranvilor.physics.Actor.set_inertia_properties`,\n    "
          ":meth:`~ranvilor.physics.Actor.set_soft_material_params`");
  // Finite is required but physically valid is not: diagonal moments of 1, 1 and 3 break the
  // triangle inequality (1 + 1 < 3) and still pass with a warning, so callers who need a valid
  // tensor have to check it. A later set_density scales these values and does not go back to those
  // computed from the shape.
  cls.def("set_inertia_properties", EngineMethod<&Actor::SetInertiaProperties>(), py::arg("mass"),
          py::arg("center_of_mass"), py::arg("moment_of_inertia"),
          "Set the mass properties of the actor.\n\nDirectly sets the mass, the center-of-mass position in local "
          "coordinates and the\nmoment of inertia tensor at the center of mass, bypassing the density-based\n"
          "computation, so that exact inertia from CAD data or measurements can be given.\n\nArgs:\n    mass "
          "(float): Mass [kg]. Must be positive and finite.\n    center_of_mass (Real3Like): Center of mass [m] in the "
          "actor's local frame.\n    moment_of_inertia (Real6Like): Moment of inertia [kg·m²] in the convention of\n"
          "        :meth:`~ranvilor.physics.Actor.get_rigid_moment_of_inertia_local`. Must be\n        "
          "finite." KELVO_RAISES
          "\n\nNote:\n    Only supported for dynamic rigid actors (not static, soft or shell actors,\n    nor "
          "articulated links).\n\nNote:\n    A finite but physically invalid tensor (negative principal moments, or "
          "one\n    that violates the triangle inequality) is accepted with a warning.\n\nNote:\n    The call "
          "re-anchors the density reference state: later\n    :meth:`~ranvilor.physics.Actor.set_density` calls "
          "rescale mass and moment of\n    inertia proportionally and leave the center of mass unchanged. Afterwards\n"
          "    :meth:`~ranvilor.physics.Actor.get_density` returns mass / volume.\n\nSee Also:\n    "
          ":meth:`~ranvilor.physics.Actor.get_mass`,\n    :meth:`~ranvilor.physics.Actor.get_density`,\n    "
          ":meth:`~ranvilor.physics.Actor.set_density`,\n    "
          ":meth:`~ranvilor.physics.Actor.get_rigid_center_of_mass_local`,\n    "
          ":meth:`~ranvilor.physics.Actor.get_rigid_moment_of_inertia_local`");
  // This getter also depends on a registered query, ELASTIC_ENERGY, although it is bound apart
  // from the contact getters. Being a difference to the rest state, the energy is zero in the
  // undeformed shape.
  cls.def("get_elastic_energy", EngineMethod<&Actor::GetElasticEnergy>(),
          "Get the elastic energy of the actor, measured as the difference with respect to\nthe rest state.\n\n"
          "Returns:\n    The elastic energy [J]." KELVO_RAISES
          "\n\nNote:\n    The query type :class:`ELASTIC_ENERGY <ranvilor.physics.QueryType>` must be\n    registered "
          "with :meth:`~ranvilor.physics.Actor.register_query` before the\n    simulation step; results are "
          "available after the step completes, and the\n    actor must support that query type.");
  // The place of this call among the others is free: the docstrings name other methods only as
  // text, so these need not be bound yet.
  DefineContactQueries(cls);
  // The values lie node after node, so node 2 has entries 6 to 8. As a view they change with each
  // step; copy them to compare two steps.
  cls.def("get_displacements", EngineMethod<&Actor::GetDisplacements>(),
          "Get the node displacements of the actor in the actor's local frame, relative to\nreference (rest) "
          "positions.\n\nReturns:\n    Displacements [m] in the actor's local frame, 3 values per node for soft "
          "actors.\n    The node count comes from :meth:`~ranvilor.physics.Actor.get_mesh`." KELVO_RAISES
          "\n\nNote:\n    Only supported for soft actors.\n\nNote:\n    The returned view stays valid until the "
          "actor is destroyed; its values\n    change with every step.");
  // The same layout as get_displacements, with the rest positions added. The frame is local, so
  // world positions need the root transform on top.
  cls.def("get_node_positions_local", EngineMethod<&Actor::GetNodePositionsLocal>(),
          "Get the current position (reference + displacements) of each node in the actor's\nlocal frame.\n\n"
          "Returns:\n    Positions [m], 3 values (x, y, z) per node." KELVO_RAISES
          "\n\nNote:\n    Only supported for soft actors.\n\nNote:\n    The returned view stays valid until the "
          "actor is destroyed; its values\n    change with every step.");
  // Each index needs three values, so 4 nodes take 12. The targets are in world frame while
  // get_node_positions_local is not: to hold nodes where they are now, apply get_root_transform to
  // their local positions first.
  cls.def("add_boundary_condition_nodes_world", EngineMethod<&Actor::AddBoundaryConditionNodesWorld>(),
          py::arg("node_indices"), py::arg("node_positions_world"),
          "Add world-space boundary conditions for specified nodes.\n\nArgs:\n    node_indices (ArrayLikeInt): "
          "Indices of the nodes to hold.\n    node_positions_world (ArrayLikeReal): Their target positions [m] in "
          "world\n        frame, 3 values per node." KELVO_RAISES
          "\n\nNote:\n    Only supported for soft actors. The nodes are held at the targets from\n    now on; a "
          "failed call changes nothing.");
  // Adds further methods to the same class object. pybind11 chains a second `def` of a name as an
  // overload, tried after the first, so a name already bound above would not be replaced there.
  DefineActorDeformableMethods(cls);
}

}  // namespace kelvo
