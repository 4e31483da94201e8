// The experimental submodule: the control-type enumeration, the experimental records and the
// module functions. Each record is its field table; the binder does the rest.
#include <pybind11/stl.h>

#include "engine_functions.h"
#include "bindings/registration.h"
#include "kelvo/actor.h"
#include "kelvo/experimental.h"
#include "kelvo/scene.h"
#include "record_binder.h"

namespace kelvo {

namespace {

using namespace experimental;

using NewtonEulerTermsClass = py::class_<NewtonEulerTerms, std::unique_ptr<NewtonEulerTerms, py::nodelete>>;
using IKSolverClass = py::class_<IKSolver, std::unique_ptr<IKSolver, py::nodelete>>;

// Builds a Sphinx cross-reference by joining literals, so both arguments have to be string
// literals. With "func" and "destroy_ik_solver" the result is a func role on
// ranvilor.physics.experimental.destroy_ik_solver, and the tilde makes Sphinx show just the last
// part of that path.
#define KELVO_IK_REF(kind, name) ":" kind ":`~ranvilor.physics.experimental." name "`"

constexpr const char* kIKSolverDoc =
    "Inverse kinematics solver for articulated bodies.\n\n"
    "Performs quasistatic optimization to find time-invariant configurations that\noptimize a user-provided "
    "energy function. At present that energy is made of soft\nconstraints that set the target position and "
    "orientation of rigid links of\narticulated bodies.\n\n"
    "Note:\n    The solver takes ownership of the scene passed at creation. That scene is\n    changed (gravity "
    "zeroed, a single simulation island forced, contact friction\n    zeroed, articulated inertia and joint "
    "friction removed), is unsuitable for\n    general simulation afterwards, and is to be used only through the "
    "IKSolver.\n\n"
    "Note:\n    Targets must be set before "
    KELVO_IK_REF("meth", "IKSolver.solve_ik") " is called.\n\n"
    "See Also:\n    " KELVO_IK_REF("func", "create_ik_solver") ",\n    " KELVO_IK_REF("func", "destroy_ik_solver");

constexpr const char* kSetSolverParamsDoc =
    "Set the IK solver parameters.\n\nArgs:\n    params (IKSolverParams): IK solver parameters to set.\n\n"
    "See Also:\n    :meth:`~ranvilor.physics.experimental.IKSolver.get_solver_params`";
constexpr const char* kGetSolverParamsDoc =
    "Get the current IK solver parameters.\n\nReturns:\n    Current IK solver parameters.\n\n"
    "See Also:\n    :meth:`~ranvilor.physics.experimental.IKSolver.set_solver_params`";
// The returned pointer lets a script move the target between solves without building it again.
// Since a second call for the same actor invalidates the first pointer, a script has to keep the
// newest one, and holding on to the old object does not keep it usable.
constexpr const char* kCreatePositionTargetDoc =
    "Create a position target constraint for IK.\n\nArgs:\n    actor (ActorHandle): Target articulated actor.\n"
    "    local_position (Real3Like): Position [m] in link's local frame.\n"
    "    target_position (Real3Like): Target position [m] in world frame.\n"
    "    weight (float): Objective function weight (stiffness) [N/m] for the position\n        target. Must be "
    "non-negative. The relative magnitude between position\n        and rotation weights determines the tradeoff "
    "in mixed problems.\n\n"
    "Returns:\n    Constraint pointer to update target dynamically.\n\n"
    "Raises:\n    :class:`~ranvilor.physics.Error`: If an error occurs.\n\n"
    "Warning:\n    Only one position target per actor is supported. Calling this method again\n    for the same "
    "actor replaces the previous target and invalidates the\n    previously returned "
    ":class:`~ranvilor.physics.Constraint` pointer.\n\n"
    "See Also:\n    :meth:`~ranvilor.physics.experimental.IKSolver.clear_position_target`,\n"
    "    :meth:`~ranvilor.physics.experimental.IKSolver.create_rotation_target`";
constexpr const char* kClearPositionTargetDoc =
    "Remove position target constraint for given actor.\n\nArgs:\n    actor (ActorHandle): Handle of the actor "
    "whose target constraint is to be\n        removed.\n\n"
    "Raises:\n    :class:`~ranvilor.physics.Error`: If an error occurs.\n\n"
    "See Also:\n    :meth:`~ranvilor.physics.experimental.IKSolver.create_position_target`";
// A rotation vector's length is the angle, so a quarter turn about z is (0, 0, 1.571). Position
// and rotation targets are counted separately, so one actor can have one of each, and their
// weights then share one objective.
constexpr const char* kCreateRotationTargetDoc =
    "Create a rotation target constraint for IK.\n\nArgs:\n    actor (ActorHandle): Target articulated actor.\n"
    "    local_rotation (Real3Like): Rotation vector [radians] in link's local frame.\n"
    "    target_rotation (Real3Like): Target rotation vector [radians] in world\n        frame.\n"
    "    weight (float): Objective function weight (stiffness) [N*m/rad] for the\n        rotation target. Must be "
    "non-negative. The relative magnitude between\n        position and rotation weights determines the tradeoff "
    "in mixed problems.\n\n"
    "Returns:\n    Constraint pointer to update target dynamically.\n\n"
    "Raises:\n    :class:`~ranvilor.physics.Error`: If an error occurs.\n\n"
    "Note:\n    Both rotations are rotation vectors (axis * angle).\n\n"
    "Warning:\n    Only one rotation target per actor is supported. Calling this method again\n    for the same "
    "actor replaces the previous target and invalidates the\n    previously returned "
    ":class:`~ranvilor.physics.Constraint` pointer.\n\n"
    "See Also:\n    :meth:`~ranvilor.physics.experimental.IKSolver.clear_rotation_target`,\n"
    "    :meth:`~ranvilor.physics.experimental.IKSolver.create_position_target`";
constexpr const char* kClearRotationTargetDoc =
    "Remove rotation target constraint for given actor.\n\nArgs:\n    actor (ActorHandle): Handle of the actor "
    "whose target constraint is to be\n        removed.\n\n"
    "Raises:\n    :class:`~ranvilor.physics.Error`: If an error occurs.\n\n"
    "See Also:\n    :meth:`~ranvilor.physics.experimental.IKSolver.create_rotation_target`";
// The threshold applies to the largest component and not to the length of the error. With a
// threshold of 0.01 an error of (0.009, 0.009, 0.009) passes, although its length is about 0.0156.
// A false result means that a target was missed; failures of the call itself arrive as exceptions.
constexpr const char* kSolveIKDoc =
    "Solve the IK problem to find joint configuration satisfying targets.\n\n"
    "Returns:\n    True if every target is reached within the per-component error thresholds\n    (the maximum "
    "absolute component is no greater than\n    "
    ":attr:`~ranvilor.physics.experimental.IKSolverParams.position_error_thres` /\n    "
    ":attr:`~ranvilor.physics.experimental.IKSolverParams.rotation_error_thres`),\n    false otherwise.\n\n"
    "Raises:\n    :class:`~ranvilor.physics.Error`: If an error occurs.\n\n"
    "Note:\n    At least one target (position or rotation) must be set before calling.\n\n"
    "See Also:\n    :attr:`~ranvilor.physics.experimental.IKSolverParams.position_error_thres`,\n"
    "    :attr:`~ranvilor.physics.experimental.IKSolverParams.rotation_error_thres`,\n"
    "    :meth:`~ranvilor.physics.experimental.IKSolver.create_position_target`,\n"
    "    :meth:`~ranvilor.physics.experimental.IKSolver.create_rotation_target`";

// A worked layout: control_types of SINGLE_DOF, LINK_POS and FORCE with dof_or_link_indices of 4,
// 2 and 5 need 1 + 3 + 1 = 5 values. target[0] drives DoF 4, target[1] to target[3] are the world
// position for link 2, and target[4] is the force or torque on DoF 5. A further FORCE entry for
// DoF 4 would break the uniqueness rule, as SINGLE_DOF already has it.
constexpr const char* kSetForceAndTargetPoseDoc =
    "Set force, target pose, or other control modes for an articulated actor.\n\n"
    "Each entry of ``control_types`` opens one control channel, which consumes its\nvalues from ``target`` in "
    "order:\n\n"
    "- :class:`SINGLE_DOF <ranvilor.physics.experimental.ControlType>`: PD target of a single-DoF joint\n"
    "  (1 value); its entry of ``dof_or_link_indices`` is the DoF index.\n"
    "- :class:`LINK_POS <ranvilor.physics.experimental.ControlType>`: PD target of a link position in the\n"
    "  world frame [m] (3 values); its entry is the link index.\n"
    "- :class:`LINK_ROT <ranvilor.physics.experimental.ControlType>`: PD target of a link rotation in the\n"
    "  world frame, as a rotation vector (axis times angle) [rad] (3 values); its\n  entry is the link index.\n"
    "- :class:`FORCE <ranvilor.physics.experimental.ControlType>`: force [N] or torque [N*m] on a single-DoF\n"
    "  joint (1 value); its entry is the DoF index.\n\n"
    "Args:\n    actor (Actor): The articulated actor. Only applicable to articulated actors.\n"
    "    target (Span[float]): The combined control values. Its size must equal the\n        sum of the values "
    "consumed by the control types (1 for each single-DoF\n        mode, 3 for each 3D mode).\n"
    "    control_types (Span[ControlType]): One control type per channel.\n"
    "    dof_or_link_indices (Span[int]): The DoF index of each single-DoF channel and\n        the link index of "
    "each 3D channel. Must be same size as controlTypes.\n\n"
    "Raises:\n    :class:`~ranvilor.physics.Error`: If an error occurs.\n\n"
    "Note:\n    SINGLE_DOF, LINK_POS and LINK_ROT need a pose controller on the actor and act\n    through its "
    "gains; FORCE does not need one. A call sets the whole channel set:\n    DoFs and links it does not name are "
    "afterwards neither force-controlled nor\n    directly targeted.\n\n"
    "Note:\n    A link-joint pair cannot be controlled by both link-level (LINK_POS, LINK_ROT)\n    and DoF-level "
    "(SINGLE_DOF) controls simultaneously.\n\n"
    "Note:\n    Control indices must be unique within their control groups. SINGLE_DOF and\n    FORCE share the "
    "DoF indices, so a DoF occurs at most once across both;\n    LINK_POS and LINK_ROT are validated separately "
    "(at most one position and one\n    rotation target per link).\n\n"
    "See Also:\n    :class:`~ranvilor.physics.experimental.ControlType`,\n"
    "    :meth:`~ranvilor.physics.Actor.add_articulated_pose_controller`";

// An entry of 0.02 means that moving that DoF by 0.1 changes the transmission displacement by
// about 0.002. It is a local value at the current pose, so it has to be read again after the actor
// has moved.
constexpr const char* kDisplacementJacobianDoc =
    "Get a transmission's displacement Jacobian at the actor's current pose.\n\n"
    "Entry j of ``out_jacobian`` is the derivative of the transmission displacement\nwith respect to reduced DoF j "
    "(the articulated solver's reduced tangent (Lie)\nconvention and DoF ordering), that is the moment arm of the "
    "transmission for\nthat DoF.\n\n"
    "Args:\n    actor (Actor): The articulated actor.\n"
    "    transmission_index (int): Index returned by\n        "
    ":func:`~ranvilor.physics.experimental.add_linear_transmission` or\n        "
    ":func:`~ranvilor.physics.experimental.add_spatial_tendon`.\n"
    "    out_jacobian (Span[float]): Output array. Its size must equal\n        "
    ":meth:`~ranvilor.physics.Actor.get_num_dofs`; every entry is overwritten.\n\n"
    "Raises:\n    :class:`~ranvilor.physics.Error`: If an error occurs.\n\n"
    "Note:\n    A joint's entries begin at the offset of its DoFs in the actor's pose layout;\n    a revolute "
    "joint has one entry there.";

// Creation takes over the scene and changes it, so a script that still wants to simulate needs a
// separate scene for the solver. The scene is not handed back later: it goes when the solver is
// destroyed.
constexpr const char* kCreateIKSolverDoc =
    "Create a new inverse kinematics (IK) solver.\n\n"
    "Args:\n    scene (Scene): The scene the solver takes over. It must contain only\n        "
    ":class:`ARTICULATED <ranvilor.physics.ActorType>` and :class:`RIGID\n        "
    "<ranvilor.physics.ActorType>` actors.\n\n"
    "Returns:\n    The new IKSolver, or None on error.\n\n"
    "Raises:\n    :class:`~ranvilor.physics.Error`: If an error occurs.\n\n"
    "Warning:\n    The solver takes exclusive control of the scene: it must not be used\n    directly afterwards, "
    "and it is destroyed by\n    " KELVO_IK_REF("func", "destroy_ik_solver") ". The scene's solver parameters, "
    "gravity,\n    single-island setting, contact friction and articulated inertia and\n    joint-friction terms "
    "are reconfigured for inverse kinematics and cannot be\n    relied upon afterwards.\n\n"
    "See Also:\n    " KELVO_IK_REF("class", "IKSolver") ",\n    " KELVO_IK_REF("func", "destroy_ik_solver");
// The solver's scene is destroyed along with it, which is why destroying that scene separately is
// forbidden. After this call Python variables for the solver, its scene, actors and constraints
// still exist but refer to objects that are gone.
constexpr const char* kDestroyIKSolverDoc =
    "Destroy an IK solver and the scene it owns.\n\n"
    "Does nothing when ``solver`` is None or unknown to this Kelvo context. Call on\nany thread. IK solvers that "
    "remain are cleaned up automatically when the Kelvo\ncontext is destroyed.\n\n"
    "Args:\n    solver (IKSolver): The solver to destroy.\n\n"
    "Warning:\n    Do not destroy the solver's scene with\n    :func:`~ranvilor.physics.destroy_scene` while the "
    "solver exists, and do not\n    use the solver, its scene or that scene's actors and constraints after this\n"
    "    call.\n\n"
    "See Also:\n    " KELVO_IK_REF("func", "create_ik_solver") ",\n    " KELVO_IK_REF("func", "is_valid_ik_solver");
constexpr const char* kIsValidIKSolverDoc =
    "Check if an IK solver pointer is valid.\n\n"
    "Args:\n    solver (IKSolver): The solver to check.\n\n"
    "Returns:\n    True if the solver is valid (not destroyed) and belongs to the current\n    Kelvo context, false "
    "otherwise.\n\n"
    "Note:\n    Call on any thread.\n\n"
    "See Also:\n    " KELVO_IK_REF("func", "create_ik_solver") ",\n    " KELVO_IK_REF("func", "destroy_ik_solver");

// With e = 0.5 the formula gives alpha = 0.5 * 3.25 / (0.5 * 2.3333) = 1.3929, so an impact
// velocity of 2 m/s yields c = 0.6964 s/m. At e = 1 the factor (1 - e) makes c zero, which is no
// damping. Both e and v end up in a denominator, hence the ranges that leave out zero.
constexpr const char* kCalibrateDoc =
    "Calibrate the normal viscous damping coefficient for a target coefficient of\nrestitution (CoR).\n\n"
    "With the damping coefficient c and the impact velocity v, alpha = c * v and the\napproximate coefficient of "
    "restitution e satisfy\nalpha = (1 - e) * (1 + a*e) / (e * (1 + b*e)) with a = 9/2 and b = 8/3. The\nfunction "
    "evaluates alpha for the requested e and returns c = alpha / v. As e\napproaches 0, alpha approaches 1/e, so c "
    "diverges for fully inelastic\ncollisions.\n\n"
    "Args:\n    cor (float): Target coefficient of restitution. Must be finite and in the\n        interval (0, 1].\n"
    "    impact_velocity (float): Impact velocity [m/s]. Must be finite and positive.\n\n"
    "Returns:\n    The normal viscous damping coefficient [s/m], for\n    "
    ":attr:`~ranvilor.physics.ContactParams.normal_viscous_damping_coefficient`.\n\n"
    "Raises:\n    :class:`~ranvilor.physics.Error`: If an error occurs.\n\n"
    "See Also:\n    :func:`~ranvilor.physics.experimental.effective_coefficient_of_restitution`";

// Multiplying out the calibration formula gives A*e^2 + B*e - 1 = 0. A is at least 4.5 and the
// product of the roots is -1/A, so exactly one root is positive. With c = 0.6964 and v = 2, alpha
// = 1.3929, A = 8.2143, B = -2.1071 and e = (2.1071 + 6.1071) / 16.4286 = 0.5. Zero damping gives
// A = 4.5, B = -3.5 and e = 9 / 9 = 1.
constexpr const char* kEffectiveDoc =
    "Get the effective coefficient of restitution of a normal viscous damping\ncoefficient at an impact velocity.\n\n"
    "This is the exact inverse of\n:func:`~ranvilor.physics.experimental.calibrate_normal_viscous_damping_coefficient`"
    ":\nwith alpha = c * v, A = a + b*alpha and B = alpha + 1 - a (a = 9/2, b = 8/3), it\nreturns the positive root "
    "e = (-B + sqrt(B^2 + 4A)) / (2A).\n\n"
    "Args:\n    normal_viscous_damping_coefficient (float): Damping coefficient [s/m].\n        Must be finite and "
    "non-negative.\n    impact_velocity (float): Impact velocity [m/s]. Must be finite and positive.\n\n"
    "Returns:\n    The effective coefficient of restitution, in (0, 1].\n\n"
    "Raises:\n    :class:`~ranvilor.physics.Error`: If an error occurs.";

}  // namespace

// Creates the classes of the submodule and stores their handles; members and functions follow in
// DefineExperimentalTypes. Splitting the work lets a member of one class mention a class that is
// declared further down, since all of them exist before the first member is added.
void DeclareExperimentalTypes(py::module_& m, ClassHandleRegistry& registry) {
  py::module_ sub = m.def_submodule("experimental");
  // The enumeration is finished in this one step and has no counterpart in the second phase.
  pyb::BindEnum<ControlType>(sub);
  // Each record declared in this function has a matching DefineRecord in the second phase, so a
  // type added to one list has to be added to the other.
  pyb::DeclareRecord<LinearTransmissionParams>(sub, registry);
  pyb::DeclareRecord<SpatialTendonParams>(sub, registry);
  pyb::DeclareRecord<DisplacementControlActuatorParams>(sub, registry);
  pyb::DeclareRecord<ForceControlActuatorParams>(sub, registry);
  pyb::DeclareRecord<McKibbenActuatorParams>(sub, registry);
  pyb::DeclareRecord<IKSolverParams>(sub, registry);
  // Engine objects: the Python object never deletes them; their destroy function does.
  IKSolverClass ikSolver(sub, "IKSolver", kIKSolverDoc);
  // Puts the class in the registry by hand, since it does not go through DeclareRecord. The later
  // GetClass relies on this entry to find the class and attach its methods.
  AddClassHandle<IKSolver>(registry, ikSolver);
  // Neither engine class gets a constructor, so Python code cannot build one directly; instances
  // come from create_ik_solver and create_newton_euler_terms. With py::nodelete the holder's
  // destructor does nothing, so losing the last Python reference leaves the engine object alive.
  NewtonEulerTermsClass newtonEuler(sub, "NewtonEulerTerms");
  AddClassHandle<NewtonEulerTerms>(registry, newtonEuler);
  pyb::DeclareRecord<RodMaterialParams>(sub, registry);
  pyb::DeclareRecord<PointCloudColliderParams>(sub, registry);
  pyb::DeclareRecord<RodActorParams>(sub, registry);
  pyb::DeclareRecord<ShellMaterialParams>(sub, registry);
  pyb::DeclareRecord<ShellActorParams>(sub, registry);
  pyb::DeclareRecord<DebugStats>(sub, registry);
  pyb::DeclareRecord<ExperimentalSoftActorParams>(sub, registry);
  pyb::DeclareRecord<ExperimentalSoftSkinnedActorParams>(sub, registry);
}

// Runs after DeclareExperimentalTypes and needs the registry that it filled, because DefineRecord
// and GetClass look classes up by type and take no module.
void DefineExperimentalTypes(py::module_& m, ClassHandleRegistry& registry) {
  py::module_ sub = m.def_submodule("experimental");
  // No options are passed, in contrast to the diffsim records, so the binder's default decides
  // whether fields may be given by position.
  pyb::DefineRecord<LinearTransmissionParams>(registry);
  pyb::DefineRecord<SpatialTendonParams>(registry);
  pyb::DefineRecord<DisplacementControlActuatorParams>(registry);
  pyb::DefineRecord<ForceControlActuatorParams>(registry);
  pyb::DefineRecord<McKibbenActuatorParams>(registry);
  pyb::DefineRecord<IKSolverParams>(registry);
  // The holder type is part of the class_ type in pybind11, so it has to be the one used at
  // declaration. A different holder here would treat the same Python class as if it owned its
  // objects in another way.
  GetClass<IKSolver, std::unique_ptr<IKSolver, py::nodelete>>(registry)
      .def("set_solver_params", pyb::EngineMethod<&IKSolver::SetSolverParams>(), kSetSolverParamsDoc, py::arg("params"))
      .def("get_solver_params", pyb::EngineMethod<&IKSolver::GetSolverParams>(), kGetSolverParamsDoc)
      .def("create_position_target", pyb::EngineMethod<&IKSolver::CreatePositionTarget>(), kCreatePositionTargetDoc,
           py::arg("actor"), py::arg("local_position"), py::arg("target_position"), py::arg("weight"))
      .def("clear_position_target", pyb::EngineMethod<&IKSolver::ClearPositionTarget>(), kClearPositionTargetDoc,
           py::arg("actor"))
      .def("create_rotation_target", pyb::EngineMethod<&IKSolver::CreateRotationTarget>(), kCreateRotationTargetDoc,
           py::arg("actor"), py::arg("local_rotation"), py::arg("target_rotation"), py::arg("weight"))
      .def("clear_rotation_target", pyb::EngineMethod<&IKSolver::ClearRotationTarget>(), kClearRotationTargetDoc,
           py::arg("actor"))
      .def("solve_ik", pyb::EngineMethod<&IKSolver::SolveIK>(), kSolveIKDoc);
  // Three inputs are followed by four out_ arguments that receive the results, all named so that
  // callers can pass them by keyword; with seven arguments, a swapped pair is easily overlooked.
  GetClass<NewtonEulerTerms, std::unique_ptr<NewtonEulerTerms, py::nodelete>>(registry).def(
      "compute", pyb::EngineMethod<&NewtonEulerTerms::Compute>(), py::arg("dt"), py::arg("q"), py::arg("dq"),
      py::arg("out_m"), py::arg("out_c"), py::arg("out_j"), py::arg("out_jt_f"));
  pyb::DefineRecord<RodMaterialParams>(registry);
  pyb::DefineRecord<PointCloudColliderParams>(registry);
  pyb::DefineRecord<RodActorParams>(registry);
  pyb::DefineRecord<ShellMaterialParams>(registry);
  pyb::DefineRecord<ShellActorParams>(registry);
  pyb::DefineRecord<DebugStats>(registry);
  pyb::DefineRecord<ExperimentalSoftActorParams>(registry);
  pyb::DefineRecord<ExperimentalSoftSkinnedActorParams>(registry);

  // Module functions, in the submodule's order.
  sub.def("restore_state_from_scene", pyb::EngineFunction<&RestoreStateFromScene>(), py::arg("scene_to"),
          py::arg("scene_from"), py::arg("handle_from"));
  sub.def("apply_improved_convergence_settings", pyb::EngineFunction<&ApplyImprovedConvergenceSettings>(),
          py::arg("scene"));
  // Any sized iterable of actors (None entries are null) for either list.
  sub.def(
      "get_contact_force_world_batch",
      [](const std::vector<Actor*>& actors, const std::vector<Actor*>& colliders) {
        Error error{};
        // The spans only borrow the memory of the two vectors, which pybind11 filled from the
        // Python lists and which live until the lambda returns. An empty list gives a span of size
        // 0. The const on Actor is added in the conversion of data(), so the engine function sees
        // the actors through pointers to const.
        const double force = GetContactForceWorldBatch(Span<const Actor* const>(actors.data(), actors.size()),
                                                       Span<const Actor* const>(colliders.data(), colliders.size()),
                                                       error);
        // Comes before the return so that a failed call raises and its number does not reach
        // Python.
        ThrowIfError(error);
        return force;
      },
      py::arg("actors"), py::arg("colliders"));
  sub.def("enable_newton_euler_inertia", pyb::EngineFunction<&EnableNewtonEulerInertia>(), py::arg("actor"),
          py::arg("enable"));
  sub.def("is_newton_euler_inertia_enabled", pyb::EngineFunction<&IsNewtonEulerInertiaEnabled>(), py::arg("actor"));
  sub.def("set_soft_material_params_field", pyb::EngineFunction<&SetSoftMaterialParamsField>(), py::arg("actor"),
          py::arg("params"), py::arg("element_index"));
  sub.def("get_soft_material_params_field", pyb::EngineFunction<&GetSoftMaterialParamsField>(), py::arg("actor"),
          py::arg("element_index"));
  // The three arrays belong together: control_types and dof_or_link_indices have one entry per
  // channel, target has one or three. Each call replaces the whole channel set, so changing one
  // channel means passing all of them again.
  sub.def("set_articulated_force_and_target_pose", pyb::EngineFunction<&SetArticulatedForceAndTargetPose>(),
          kSetForceAndTargetPoseDoc, py::arg("actor"), py::arg("target"), py::arg("control_types"),
          py::arg("dof_or_link_indices"));
  // This call and add_spatial_tendon return the index that the attach, state and displacement
  // functions below take as transmission_index, so a script has to keep it together with the actor
  // it was made on.
  sub.def("add_linear_transmission", pyb::EngineFunction<&AddLinearTransmission>(), py::arg("actor"),
          py::arg("params"));
  sub.def("add_spatial_tendon", pyb::EngineFunction<&AddSpatialTendon>(), py::arg("actor"), py::arg("params"));
  // An actuator is attached to a transmission that already exists, so the add call comes first.
  // Each kind of actuator has its own attach function and its own parameter record.
  sub.def("attach_displacement_control_actuator", pyb::EngineFunction<&AttachDisplacementControlActuator>(),
          py::arg("actor"), py::arg("transmission_index"), py::arg("params"));
  sub.def("attach_force_control_actuator", pyb::EngineFunction<&AttachForceControlActuator>(), py::arg("actor"),
          py::arg("transmission_index"), py::arg("params"));
  sub.def("attach_mc_kibben_actuator", pyb::EngineFunction<&AttachMcKibbenActuator>(), py::arg("actor"),
          py::arg("transmission_index"), py::arg("params"));
  sub.def("set_transmission_actuator_state_variables", pyb::EngineFunction<&SetTransmissionActuatorStateVariables>(),
          py::arg("actor"), py::arg("transmission_index"), py::arg("state_variables"));
  sub.def("get_transmission_displacement", pyb::EngineFunction<&GetTransmissionDisplacement>(), py::arg("actor"),
          py::arg("transmission_index"));
  // The caller supplies the array with one entry per DoF of the actor, not one per joint the
  // transmission crosses.
  sub.def("get_transmission_displacement_jacobian", pyb::EngineFunction<&GetTransmissionDisplacementJacobian>(),
          kDisplacementJacobianDoc, py::arg("actor"), py::arg("transmission_index"), py::arg("out_jacobian"));
  // Fills an array that the caller brings, whose size can be asked from
  // get_num_transmission_actuator_state_variables for the same actor and index.
  sub.def("get_transmission_actuator_state_variables", pyb::EngineFunction<&GetTransmissionActuatorStateVariables>(),
          py::arg("actor"), py::arg("transmission_index"), py::arg("out_state_variables"));
  sub.def("get_num_transmission_actuator_state_variables",
          pyb::EngineFunction<&GetNumTransmissionActuatorStateVariables>(), py::arg("actor"),
          py::arg("transmission_index"));
  // WithContext stands in place of EngineFunction: solvers belong to a Kelvo context, which the
  // adapter supplies, so Python names just the scene. The same adapter serves the destroy and
  // is_valid calls and the Newton-Euler terms.
  sub.def("create_ik_solver", pyb::WithContext<&CreateIKSolver>(), kCreateIKSolverDoc, py::arg("scene"));
  sub.def("destroy_ik_solver", pyb::WithContext<&DestroyIKSolver>(), kDestroyIKSolverDoc, py::arg("solver"));
  // Useful because the Python object can outlive the solver: a variable stays non-None after
  // destroy_ik_solver, and this check is how a script can tell.
  sub.def("is_valid_ik_solver", pyb::WithContext<&IsValidIKSolver>(), kIsValidIKSolverDoc, py::arg("solver"));
  sub.def("create_newton_euler_terms", pyb::WithContext<&CreateNewtonEulerTerms>(), py::arg("robot"));
  sub.def("destroy_newton_euler_terms", pyb::WithContext<&DestroyNewtonEulerTerms>(),
          py::arg("newton_euler_terms"));
  sub.def("is_valid_newton_euler_terms", pyb::WithContext<&IsValidNewtonEulerTerms>(),
          py::arg("newton_euler_terms"));
  sub.def("create_soft_actor", pyb::EngineFunction<&CreateSoftActor>(), py::arg("scene"), py::arg("params"),
          py::arg("experimental_params"));
  sub.def("create_rod_actor", pyb::EngineFunction<&CreateRodActor>(), py::arg("scene"), py::arg("params"));
  // Needs neither a scene nor an actor as an argument, so it can run before either exists.
  sub.def("generate_tubular_rod_model_data", pyb::EngineFunction<&GenerateTubularRodModelData>(), py::arg("nodes"),
          py::arg("element_frame_axes"), py::arg("radius"), py::arg("num_cross_section_segments"),
          py::arg("is_closed_loop"));
  sub.def("create_shell_actor", pyb::EngineFunction<&CreateShellActor>(), py::arg("scene"), py::arg("params"));
  sub.def("shell_material_params_from3d_isotropic", pyb::EngineFunction<&ShellMaterialParamsFrom3dIsotropic>(),
          py::arg("youngs_modulus3d"), py::arg("poissons_ratio3d"), py::arg("density3d"), py::arg("thickness"));
  // This function and the next one round-trip: a coefficient from this call, given to
  // effective_coefficient_of_restitution with the same impact velocity, returns the requested
  // value. At another velocity the restitution differs, because alpha = c * v: c = 0.6964 was
  // calibrated for 0.5 at 2 m/s, and at 1 m/s it gives about 0.674.
  sub.def("calibrate_normal_viscous_damping_coefficient",
          pyb::EngineFunction<&CalibrateNormalViscousDampingCoefficient>(), kCalibrateDoc, py::arg("cor"),
          py::arg("impact_velocity"));
  sub.def("effective_coefficient_of_restitution", pyb::EngineFunction<&EffectiveCoefficientOfRestitution>(),
          kEffectiveDoc, py::arg("normal_viscous_damping_coefficient"), py::arg("impact_velocity"));
  sub.def("get_debug_stats", pyb::EngineFunction<&GetDebugStats>(), py::arg("scene"));
}

}  // namespace kelvo
