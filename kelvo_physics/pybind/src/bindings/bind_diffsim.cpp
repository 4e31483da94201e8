// The diffsim submodule: the back-propagation records and the module functions.
#include "engine_functions.h"
#include "bindings/registration.h"
#include "kelvo/actor.h"
#include "kelvo/diffsim.h"
#include "kelvo/scene.h"
#include "pybind_helpers.h"
#include "record_binder.h"

namespace kelvo {

namespace {

using namespace diffsim;

// Arguments may be given by position as well as by keyword.
constexpr pyb::RecordOptions kPositional{.keywordOnly = false};

// These fragments are macros and not constants because the compiler joins only adjacent string
// literals. This one brings its own blank line and has no newline at its end, so it goes last in a
// docstring, right after the final argument or return text.
#define KELVO_DIFFSIM_RAISES "\n\nRaises:\n    :class:`~ranvilor.physics.Error`: If an error occurs."
#define KELVO_DIFFSIM_STATE "    state (TransformRT): The rigid-actor state transform.\n"

constexpr const char* kLieToRotationVectorDoc =
    "Convert in-place gradient wrt rigid-actor state from local (Lie-parameterized)\nrepresentation to full "
    "rotation-vector representation.\n\nThis conversion is necessary for gradient-based optimization over the "
    "rigid-actor\nstate: the local representation is only valid around the current state.\n\n"
    "Args:\n" KELVO_DIFFSIM_STATE
    "    out_grad (ArrayLikeReal): Gradient of size 6 (3 translation + 3 rotation DoFs):\n        "
    "Lie-parameterized on entry, rotation-vector representation on return." KELVO_DIFFSIM_RAISES;

// The sizes differ, 6 in and 7 out, so this conversion takes two buffers where the rotation-vector
// one works in place. Tangent means that the four rotation entries have a zero dot product with
// the quaternion: at the identity (0, 0, 0, 1) the last of the seven entries is 0.
constexpr const char* kLieToQuaternionDoc =
    "Convert gradient wrt rigid-actor state from local (Lie-parameterized) to\nquaternion representation.\n\n"
    "The quaternion gradient is tangent to the unit quaternions: it is the gradient\nof the loss extended to every "
    "non-zero quaternion by normalization.\n\n"
    "Args:\n" KELVO_DIFFSIM_STATE
    "    in_grad (ArrayLikeReal): Lie-parameterized gradient of size 6 (3 translation + 3\n        rotation DoFs).\n"
    "    out_grad (ArrayLikeReal): Quaternion gradient of size 7 (3 translation + 4\n        rotation DoFs, XYZW "
    "order)." KELVO_DIFFSIM_RAISES;

// Goes the other way, 7 in and 6 out. A worked case of the dropped part: at the identity
// quaternion (0, 0, 0, 1) a rotation gradient of (0, 0, 0, 5) points along the quaternion, so the
// three rotation entries of the result are 0.
constexpr const char* kQuaternionToLieDoc =
    "Convert gradient wrt rigid-actor state from quaternion to local\n(Lie-parameterized) representation.\n\n"
    "The part of the quaternion gradient along the quaternion itself changes no\nrotation and does not appear in the "
    "result.\n\n"
    "Args:\n" KELVO_DIFFSIM_STATE
    "    in_grad (ArrayLikeReal): Quaternion gradient of size 7 (3 translation + 4\n        rotation DoFs, XYZW "
    "order).\n"
    "    out_grad (ArrayLikeReal): Lie-parameterized gradient of size 6 (3 translation + 3\n        rotation "
    "DoFs)." KELVO_DIFFSIM_RAISES;


#define KELVO_DIFFSIM_SCENE "    scene (Scene): The differentiable scene.\n"
#define KELVO_DIFFSIM_ACTOR "    actor (Actor): The rigid actor.\n"
#define KELVO_DIFFSIM_ART "    actor (Actor): The articulated actor.\n"
#define KELVO_DIFFSIM_ACCUMULATES "\n\nThe caller is responsible\n        for accumulation."
// Shared by the docstrings of the set_*_backward functions, which read results. They give the
// values of the last back_propagate, so over a rollout of three steps the caller reads three
// times, once after each call, and adds the three values up.
#define KELVO_DIFFSIM_AFTER_BP \
  "Must be called after :func:`~ranvilor.physics.diffsim.back_propagate`; the\ngradient is that of the last " \
  "propagated step, and the caller sums it over steps.\n\n"
// The counterpart for the get_*_backward functions, which feed loss gradients in. They have to run
// in the window between the two calls because back_propagate consumes what they accumulated; a
// gradient added later misses the step it belongs to.
#define KELVO_DIFFSIM_BEFORE_BP \
  "Must be called after :func:`~ranvilor.physics.diffsim.prepare_back_propagate`\nand before " \
  ":func:`~ranvilor.physics.diffsim.back_propagate`.\n\n"

constexpr const char* kMakeDifferentiableDoc =
    "Make a scene differentiable.\n\nDifferentiability is only recommended in double precision, is only supported "
    "for\nrigid and articulated actors, and requires\n:attr:`~ranvilor.physics.SolverParams.integration_method` to be "
    "BACKWARD_EULER.\nThe function adds the internal data that\n:func:`~ranvilor.physics.diffsim.back_propagate` and "
    ":func:`~ranvilor.physics.diffsim.get_step_jacobian`\nneed, and logs a warning when it overrides a setting the "
    "user chose; change\nthat setting yourself to keep the same behaviour where the scene is used\nelsewhere.\n\n"
    "Args:\n    scene (Scene): The scene to make differentiable." KELVO_DIFFSIM_RAISES;
constexpr const char* kGetParamsDoc =
    "Get solver parameters.\n\nArgs:\n" KELVO_DIFFSIM_SCENE
    "\nReturns:\n    BackPropagationSolverParams: The back-propagation solver parameters." KELVO_DIFFSIM_RAISES;
constexpr const char* kSetParamsDoc =
    "Set solver parameters.\n\nArgs:\n" KELVO_DIFFSIM_SCENE
    "    params (BackPropagationSolverParams): The back-propagation solver parameters\n        to set." KELVO_DIFFSIM_RAISES;
constexpr const char* kGetStatsDoc =
    "Get the performance metrics of the last back-propagation step.\n\nArgs:\n" KELVO_DIFFSIM_SCENE
    "\nReturns:\n    BackPropagationSceneStats: The performance metrics of the last back-propagation step."
    KELVO_DIFFSIM_RAISES;
// Reset belongs before the whole backward pass and not before each step. The adjoint carries the
// gradient from step k to step k-1, so a reset between two steps would throw away what the later
// steps contributed.
constexpr const char* kResetDoc =
    "Reset back-propagation state.\n\nMust be called once before a backward pass.\n\nArgs:\n" KELVO_DIFFSIM_SCENE
    KELVO_DIFFSIM_RAISES;
// The states are named by simulation order while the backward pass walks them in reverse. For a
// trajectory q_0 to q_3 the pairs are (q_3, q_2), then (q_2, q_1), then (q_1, q_0), newest state
// first in each.
constexpr const char* kPrepareDoc =
    "Prepare one simulation step for backward mode differentiation.\n\nValidates the state pair and marks the scene as "
    "ready for the per-step output\nbackward functions and :func:`~ranvilor.physics.diffsim.back_propagate`. Must be\n"
    "called before the per-step loss gradients are accumulated with the output\nbackward functions.\n\nArgs:\n"
    KELVO_DIFFSIM_SCENE "    state_new (StateHandle): State handle at step k (q_k).\n"
    "    state_old (StateHandle): State handle at step k-1 (q_{k-1})." KELVO_DIFFSIM_RAISES;
constexpr const char* kBackPropagateDoc =
    "Backward mode differentiation through the step function.\n\nSolves the adjoint system to propagate gradients "
    "backward through one\nsimulation step. Per-step loss gradients are accumulated into the per-actor\nadjoint "
    "after :func:`~ranvilor.physics.diffsim.prepare_back_propagate` and before\nthis call with the output backward "
    "functions (for example\n:func:`~ranvilor.physics.diffsim.get_center_of_mass_transform_backward`). The\nadjoint "
    "buffers are managed by the scene and must be initialized with\n"
    ":func:`~ranvilor.physics.diffsim.reset_back_propagation` before the first call;\neach call must be preceded by "
    ":func:`~ranvilor.physics.diffsim.prepare_back_propagate`\nfor the same state pair. Gradients with respect to the "
    "step's inputs and\ninitial conditions are read after each call with the input backward functions\n(for example "
    ":func:`~ranvilor.physics.diffsim.set_center_of_mass_transform_backward`).\nThe forward simulation is assumed to "
    "run per step as: set the inputs, step,\nread the outputs; the state handles are captured right before and right "
    "after\nthe step, with no input set in between.\n\nArgs:\n" KELVO_DIFFSIM_SCENE
    "\nRaises:\n    :class:`~ranvilor.physics.Error`: If an error occurs.\n\nNote:\n    Not yet tested with variable "
    "time-stepping.";
// Column-major puts entry (row i, column j) at index j * |q| + i. With |q| = 6 each buffer needs
// 36 elements, and the derivative of q_t[2] with respect to q_t-1[4] is at 4 * 6 + 2 = 26. Reading
// the buffer as a row-major array gives the transpose.
constexpr const char* kStepJacobianDoc =
    "Forward mode differentiation through the step function.\n\nProvides the full column-major Jacobian matrices "
    "outJacCurr = dq_t/dq_t-1 and\noutJacOld = dq_t/dq_t-2, each |q| x |q|.\nThe rows and columns of the Jacobian "
    "matrices are sorted according to the order\ngiven in Scene.GetActors(). The three states are consecutive states "
    "captured\nduring one simulated trajectory.\n\nArgs:\n" KELVO_DIFFSIM_SCENE
    "    state_new (StateHandle): State at step t.\n    state_curr (StateHandle): State at step t-1.\n"
    "    state_old (StateHandle): State at step t-2.\n"
    "    out_jac_curr (ArrayLikeReal): dq_t/dq_t-1, |q| x |q| elements, column-major.\n"
    "    out_jac_old (ArrayLikeReal): dq_t/dq_t-2, |q| x |q| elements, column-major." KELVO_DIFFSIM_RAISES;
// Needs the pose because the relation between the two rotation forms depends on the rotation at
// which the gradient is taken. Entries of joints without a 3D rotation come through unchanged.
constexpr const char* kArtLieToRotVecDoc =
    "Convert in-place gradient wrt articulated-actor pose from local\n(Lie-parameterized) representation to full "
    "rotation-vector representation.\n\nThe conversion is applied only to joints with 3D rotations.\n\nArgs:\n"
    KELVO_DIFFSIM_ART "    pose (ArrayLikeReal): The articulated-actor pose.\n"
    "    out_grad (ArrayLikeReal): Gradient with the actor's number of DoFs, converted\n        in place."
    KELVO_DIFFSIM_RAISES;
constexpr const char* kArtRotVecToLieDoc =
    "Convert in-place gradient wrt articulated-actor pose from full rotation-vector\nrepresentation to local "
    "(Lie-parameterized) representation.\n\nThe conversion is applied only to joints with 3D rotations.\n\nArgs:\n"
    KELVO_DIFFSIM_ART "    pose (ArrayLikeReal): The articulated-actor pose.\n"
    "    out_grad (ArrayLikeReal): Gradient with the actor's number of DoFs, converted\n        in place."
    KELVO_DIFFSIM_RAISES;
// Seven entries come in and six reach the state gradient: the quaternion part is reduced to three
// Lie entries before it is added. Because the call accumulates, passing the same gradient twice in
// one step counts it twice.
constexpr const char* kComBackwardDoc =
    "Backward pass for\n:meth:`~ranvilor.physics.Actor.get_center_of_mass_transform`.\n\nConverts the gradient with "
    "respect to the centre-of-mass transform output to a\nLie-parameterized state gradient and accumulates it into "
    "the actor (rigid\nactors only). " KELVO_DIFFSIM_BEFORE_BP "Args:\n" KELVO_DIFFSIM_ACTOR
    "    grad_output (ArrayLikeReal): Gradient with respect to the transform: 3\n        translation and 4 quaternion "
    "components (XYZW), size 7." KELVO_DIFFSIM_RAISES;
constexpr const char* kRootBackwardDoc =
    "Backward pass for :meth:`~ranvilor.physics.Actor.get_root_transform`.\n\nConverts the gradient with respect to "
    "the root transform output to a\nLie-parameterized state gradient and accumulates it into the actor (rigid\n"
    "actors only). " KELVO_DIFFSIM_BEFORE_BP "Args:\n" KELVO_DIFFSIM_ACTOR
    "    grad_output (ArrayLikeReal): Gradient with respect to the transform: 3\n        translation and 4 quaternion "
    "components (XYZW), size 7." KELVO_DIFFSIM_RAISES;
constexpr const char* kContactBackwardDoc =
    "Backward pass for :meth:`~ranvilor.physics.Actor.get_contact_force_world`.\n\nAccumulates the gradient with "
    "respect to the world-frame total contact force\non the actor (rigid actors only). " KELVO_DIFFSIM_BEFORE_BP
    "Args:\n" KELVO_DIFFSIM_ACTOR
    "    grad_output (ArrayLikeReal): Gradient with respect to the total contact force\n        [N] in world frame, "
    "size 3." KELVO_DIFFSIM_RAISES;
constexpr const char* kContactFromBackwardDoc =
    "Backward pass for\n:meth:`~ranvilor.physics.Actor.get_contact_force_from_actor_world`.\n\nAccumulates the "
    "gradient with respect to the contact force that `other` exerts\non `actor` (rigid actors only). "
    KELVO_DIFFSIM_BEFORE_BP "Args:\n    actor (Actor): The rigid actor receiving the contact force.\n"
    "    other (Actor): The actor exerting the contact force.\n"
    "    grad_output (ArrayLikeReal): Gradient with respect to the contact force [N]\n        in world frame, size 3."
    KELVO_DIFFSIM_RAISES;
constexpr const char* kArtPoseBackwardDoc =
    "Backward pass for :meth:`~ranvilor.physics.Actor.get_articulated_pose`.\n\nConverts the gradient with respect "
    "to the articulated pose output (joint DoFs\nin rotation-vector representation) to a Lie-parameterized state "
    "gradient and\naccumulates it into the actor (articulated actors only). " KELVO_DIFFSIM_BEFORE_BP "Args:\n"
    KELVO_DIFFSIM_ART "    grad_output (ArrayLikeReal): Gradient with the actor's number of DoFs."
    KELVO_DIFFSIM_RAISES;
constexpr const char* kTargetPoseBackwardDoc =
    "Backward pass for\n:meth:`~ranvilor.physics.Actor.set_articulated_target_pose`.\n\nWrites the sum of the "
    "gradients with respect to the current and the previous\npose-controller targets; the actor must have a pose "
    "controller.\n" KELVO_DIFFSIM_AFTER_BP "Args:\n" KELVO_DIFFSIM_ART
    "    out_grad_target_pose (ArrayLikeReal): Gradient with the actor's number of DoFs." KELVO_DIFFSIM_ACCUMULATES
    KELVO_DIFFSIM_RAISES;
// Three quantities are set from one joint vector, so their gradients add: 0.4 for the body pose,
// 0.5 for the current target and -0.2 for the previous one give 0.7.
constexpr const char* kPoseFromJointsBackwardDoc =
    "Backward pass for\n:meth:`~ranvilor.physics.Actor.set_articulated_pose_from_joints`.\n\nThe forward call sets "
    "the body pose and the current and previous controller\ntargets; the output sums the three contributions.\n"
    KELVO_DIFFSIM_AFTER_BP "Args:\n" KELVO_DIFFSIM_ART
    "    out_grad_pose (ArrayLikeReal): Gradient with the actor's number of DoFs." KELVO_DIFFSIM_RAISES;
constexpr const char* kTargetVelocityBackwardDoc =
    "Backward pass for\n:meth:`~ranvilor.physics.Actor.set_articulated_target_velocity`.\n\nThe forward call sets the "
    "previous controller target to target_current - dt *\nvelocity, so the gradient is -dt * dg/dgamma_{k-1}; the "
    "actor must have a pose\ncontroller.\n" KELVO_DIFFSIM_AFTER_BP "Args:\n" KELVO_DIFFSIM_ART
    "    out_grad_target_velocity (ArrayLikeReal): Gradient with the actor's number of\n        DoFs."
    KELVO_DIFFSIM_RAISES;
// Two paths lead from the velocity to the loss, the derived step and, with a pose controller, the
// previous target, so two terms are added. Without a controller the first term stands alone,
// whereas the target-velocity function requires a controller.
constexpr const char* kJointVelocitiesBackwardDoc =
    "Backward pass for\n:meth:`~ranvilor.physics.Actor.set_articulated_joint_velocities`.\n\nThe velocity determines "
    "the derived step dx = v * dt, so dL/dv = dt * dL/d(dx) *\nd(dx)/dq, plus the contribution through the previous "
    "controller target when a\npose controller is present.\n" KELVO_DIFFSIM_AFTER_BP "Args:\n" KELVO_DIFFSIM_ART
    "    out_grad_velocities (ArrayLikeReal): Gradient with the actor's number of DoFs." KELVO_DIFFSIM_RAISES;
// The index list has to be that of the forward call so that the values line up. For a standalone
// rigid actor, indices 2 and 5 mean the third force component and the third torque component, and
// the output then has two entries, not six.
constexpr const char* kForcesOnDofsBackwardDoc =
    "Backward pass for\n:meth:`~ranvilor.physics.Actor.set_external_forces_on_dofs`.\n\nReads the gradient with "
    "respect to the external forces at the given DoF indices\n(articulated, rod, shell and standalone rigid actors; a "
    "rigid actor's DoFs\nare the force 0-2 and the torque 3-5, world frame).\n" KELVO_DIFFSIM_AFTER_BP "Args:\n"
    "    actor (Actor): The actor.\n"
    "    dof_indices (ArrayLikeInt): The DoF indices of the forward call, unique.\n"
    "    out_grad_force_values (ArrayLikeReal): Gradient per DoF index, the size of\n        dof_indices."
    KELVO_DIFFSIM_RAISES;
// With dt = 0.01 and dL/d(dx) = 4 the velocity gradient is 0.04. The six results are split over
// two outputs, three entries for v_com and three for omega.
constexpr const char* kVelocityBackwardDoc =
    "Backward pass for :meth:`~ranvilor.physics.Actor.set_velocity`.\n\nThe velocity v = (v_com, omega) determines "
    "the derived step dx = v * dt, so\ndL/dv = dt * dL/d(dx) (standalone rigid actors only).\n" KELVO_DIFFSIM_AFTER_BP
    "Args:\n" KELVO_DIFFSIM_ACTOR "    out_grad_linear_vel (ArrayLikeReal): Gradient wrt the linear velocity, size 3.\n"
    "    out_grad_angular_vel (ArrayLikeReal): Gradient wrt the angular velocity, size 3." KELVO_DIFFSIM_RAISES;
constexpr const char* kSetComBackwardDoc =
    "Backward pass for\n:meth:`~ranvilor.physics.Actor.set_center_of_mass_transform`.\n\nThe forward call sets the "
    "rigid-body pose directly, so this reads dL/d(state)\nin quaternion representation, matching the forward call "
    "(standalone rigid\nactors only).\n" KELVO_DIFFSIM_AFTER_BP "Args:\n" KELVO_DIFFSIM_ACTOR
    "    out_grad_transform (ArrayLikeReal): 7 elements, translation(3) + quaternion(4)\n        in XYZW order."
    KELVO_DIFFSIM_RAISES;

#undef KELVO_DIFFSIM_SCENE
#undef KELVO_DIFFSIM_ACTOR
#undef KELVO_DIFFSIM_ART
#undef KELVO_DIFFSIM_ACCUMULATES
#undef KELVO_DIFFSIM_AFTER_BP
#undef KELVO_DIFFSIM_BEFORE_BP

// The two calls that run without the interpreter lock.
void PrepareWithoutLock(Scene* scene, StateHandle stateNew, StateHandle stateOld) {
  // The engine call reports failure through this last parameter. It lives in this frame and the
  // lambda writes to it by reference, so the lambda has to finish before the check below.
  Error error{};
  // Other Python threads can run during this call. The lambda uses only C++ arguments that
  // pybind11 has already converted; anything that touches a Python object has to stay outside it,
  // as that needs the lock.
  CallWithoutInterpreterLock([&] { PrepareBackPropagate(scene, stateNew, stateOld, error); });
  // Checked after the lambda, once the lock is held again, because turning an error into a Python
  // exception needs the interpreter.
  ThrowIfError(error);
}
// Takes just the scene, since the state pair was given to the prepare call. This puts the two
// calls in a fixed order, with one prepare before each back-propagated step.
void BackPropagateWithoutLock(Scene* scene) {
  Error error{};
  CallWithoutInterpreterLock([&] { BackPropagate(scene, error); });
  ThrowIfError(error);
}

#undef KELVO_DIFFSIM_RAISES
#undef KELVO_DIFFSIM_STATE

}  // namespace

// First of two phases. The classes are created and put in the registry here without their members,
// and DefineDiffsimTypes fills them in later through the same registry. pybind11 writes a
// function's signature when the function is defined, so a class that exists by then appears under
// its Python name instead of its C++ one.
void DeclareDiffsimTypes(py::module_& m, ClassHandleRegistry& registry) {
  py::module_ sub = m.def_submodule("diffsim");
  pyb::DeclareRecord<BackPropagationSolverParams>(sub, registry);
  pyb::DeclareRecord<BackPropagationSceneStats>(sub, registry);
}

void DefineDiffsimTypes(py::module_& m, ClassHandleRegistry& registry) {
  // Asking for a submodule name a second time returns the module that already exists, so the
  // functions land beside the classes declared earlier.
  py::module_ sub = m.def_submodule("diffsim");
  // Both records take the positional option, which turns the order of their fields into part of
  // the Python interface: moving a field could change the meaning of a positional call without an
  // error.
  pyb::DefineRecord<BackPropagationSolverParams>(registry, kPositional);
  pyb::DefineRecord<BackPropagationSceneStats>(registry, kPositional);

  // Module functions, in the submodule's order.
  sub.def("make_scene_differentiable", pyb::EngineFunction<&MakeSceneDifferentiable>(), kMakeDifferentiableDoc,
          py::arg("scene"));
  // EngineFunction receives the engine function as a template argument and keeps the error
  // parameter out of the Python signature, so py::arg names just what Python passes. pybind11
  // compares the number of names with the number of parameters at compile time, so a missing one
  // does not build.
  sub.def("get_back_propagation_solver_params", pyb::EngineFunction<&GetBackPropagationSolverParams>(),
          kGetParamsDoc, py::arg("scene"));
  sub.def("set_back_propagation_solver_params", pyb::EngineFunction<&SetBackPropagationSolverParams>(),
          kSetParamsDoc, py::arg("scene"), py::arg("params"));
  sub.def("get_back_propagation_scene_stats", pyb::EngineFunction<&GetBackPropagationSceneStats>(), kGetStatsDoc,
          py::arg("scene"));
  sub.def("reset_back_propagation", pyb::EngineFunction<&ResetBackPropagation>(), kResetDoc, py::arg("scene"));
  // Goes through the local wrapper so the lock is released while the engine works. Both states
  // have the same C++ type, so the compiler cannot tell if the two names are swapped; a swap would
  // make keyword callers pass the pair in reverse.
  sub.def("prepare_back_propagate", &PrepareWithoutLock, kPrepareDoc, py::arg("scene"), py::arg("state_new"),
          py::arg("state_old"));
  sub.def("back_propagate", &BackPropagateWithoutLock, kBackPropagateDoc, py::arg("scene"));
  sub.def("get_step_jacobian", pyb::EngineFunction<&GetStepJacobian>(), kStepJacobianDoc, py::arg("scene"),
          py::arg("state_new"), py::arg("state_curr"), py::arg("state_old"), py::arg("out_jac_curr"),
          py::arg("out_jac_old"));
  sub.def("convert_rigid_gradient_lie_to_rotation_vector",
          pyb::EngineFunction<&ConvertRigidGradientLieToRotationVector>(), kLieToRotationVectorDoc, py::arg("state"),
          py::arg("out_grad"));
  sub.def("convert_rigid_gradient_lie_to_quaternion", pyb::EngineFunction<&ConvertRigidGradientLieToQuaternion>(),
          kLieToQuaternionDoc, py::arg("state"), py::arg("in_grad"), py::arg("out_grad"));
  // Takes the actor as well as the pose, since the actor's joints determine which entries are 3D
  // rotations; the rigid version can do with the state alone.
  sub.def("convert_articulated_gradient_lie_to_rotation_vector",
          pyb::EngineFunction<&ConvertArticulatedGradientLieToRotationVector>(), kArtLieToRotVecDoc, py::arg("actor"),
          py::arg("pose"), py::arg("out_grad"));
  sub.def("convert_rigid_gradient_quaternion_to_lie", pyb::EngineFunction<&ConvertRigidGradientQuaternionToLie>(),
          kQuaternionToLieDoc, py::arg("state"), py::arg("in_grad"), py::arg("out_grad"));
  sub.def("convert_articulated_gradient_rotation_vector_to_lie",
          pyb::EngineFunction<&ConvertArticulatedGradientRotationVectorToLie>(), kArtRotVecToLieDoc, py::arg("actor"),
          py::arg("pose"), py::arg("out_grad"));
  sub.def("get_center_of_mass_transform_backward", pyb::EngineFunction<&GetCenterOfMassTransformBackward>(),
          kComBackwardDoc, py::arg("actor"), py::arg("grad_output"));
  sub.def("get_root_transform_backward", pyb::EngineFunction<&GetRootTransformBackward>(), kRootBackwardDoc,
          py::arg("actor"), py::arg("grad_output"));
  sub.def("get_contact_force_world_backward", pyb::EngineFunction<&GetContactForceWorldBackward>(),
          kContactBackwardDoc, py::arg("actor"), py::arg("grad_output"));
  sub.def("get_contact_force_from_actor_world_backward",
          pyb::EngineFunction<&GetContactForceFromActorWorldBackward>(), kContactFromBackwardDoc, py::arg("actor"),
          py::arg("other"), py::arg("grad_output"));
  sub.def("get_articulated_pose_backward", pyb::EngineFunction<&GetArticulatedPoseBackward>(), kArtPoseBackwardDoc,
          py::arg("actor"), py::arg("grad_output"));
  // The set_*_backward bindings turn the direction round: their out_ arguments are buffers that
  // the engine writes, so Python has to pass writable arrays of the stated size.
  sub.def("set_articulated_target_pose_backward", pyb::EngineFunction<&SetArticulatedTargetPoseBackward>(),
          kTargetPoseBackwardDoc, py::arg("actor"), py::arg("out_grad_target_pose"));
  sub.def("set_articulated_pose_from_joints_backward", pyb::EngineFunction<&SetArticulatedPoseFromJointsBackward>(),
          kPoseFromJointsBackwardDoc, py::arg("actor"), py::arg("out_grad_pose"));
  sub.def("set_articulated_target_velocity_backward", pyb::EngineFunction<&SetArticulatedTargetVelocityBackward>(),
          kTargetVelocityBackwardDoc, py::arg("actor"), py::arg("out_grad_target_velocity"));
  sub.def("set_articulated_joint_velocities_backward",
          pyb::EngineFunction<&SetArticulatedJointVelocitiesBackward>(), kJointVelocitiesBackwardDoc,
          py::arg("actor"), py::arg("out_grad_velocities"));
  sub.def("set_external_forces_on_dofs_backward", pyb::EngineFunction<&SetExternalForcesOnDofsBackward>(),
          kForcesOnDofsBackwardDoc, py::arg("actor"), py::arg("dof_indices"), py::arg("out_grad_force_values"));
  sub.def("set_velocity_backward", pyb::EngineFunction<&SetVelocityBackward>(), kVelocityBackwardDoc,
          py::arg("actor"), py::arg("out_grad_linear_vel"), py::arg("out_grad_angular_vel"));
  sub.def("set_center_of_mass_transform_backward", pyb::EngineFunction<&SetCenterOfMassTransformBackward>(),
          kSetComBackwardDoc, py::arg("actor"), py::arg("out_grad_transform"));
}

}  // namespace kelvo
