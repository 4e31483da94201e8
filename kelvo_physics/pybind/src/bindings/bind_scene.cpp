// The class Scene: identity, gravity, solver settings, stepping, statistics, state capture and
// restore, rigid actor creation, lookup and iteration, and step callbacks. A Scene object points to
// the engine's scene and owns nothing; a destroyed scene is an inert tombstone.
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "engine_methods.h"
#include "bindings/registration.h"
#include "kelvo/scene.h"
#include "py_span.h"
#include "python_callable.h"
#include "pybind_helpers.h"
#include "record_binder.h"

namespace kelvo {

namespace {

using SceneClass = py::class_<Scene, CountedRef<Scene>>;  // (a Scene object holds a reference)
using pyb::EngineMethod;
using pyb::GuardAccess;
using pyb::TextView;

// These three are macros and not constants because adjacent string literals are joined by the
// compiler, which lets them stand in the middle of a docstring without building a std::string. A
// constexpr pointer such as kCallbackArgs cannot be used that way.
#define KELVO_RAISES "\n\nRaises:\n    :class:`~ranvilor.physics.Error`: If an error occurs."
// The argument must be a string literal, as it is joined to its neighbours.
// KELVO_SCENE_REF("step") becomes a :meth: reference to ranvilor.physics.Scene.step, shown by its
// last part because of the tilde. The name is not checked against the class, so renaming a Python
// method means changing its references by hand.
#define KELVO_SCENE_REF(name) ":meth:`~ranvilor.physics.Scene." name "`"
// Goes on the three capture methods: to a handle, to bytes and to a file.
#define KELVO_NO_ROM "\n\nWarning:\n    Not supported for scenes with ROM actors."

constexpr const char* kSceneDoc =
    "Represents a simulation scene.\n\nNote:\n    Each scene manages the simulation of a series of actors.\n\nNote:\n"
    "    Actors from different scenes do not interact with each other.\n\nWarning:\n    Concurrent access to the "
    "scene and its actors and constraints is illegal.";

// The binding passes the time step on unchecked, so what is said here about zero, negative and NaN
// values describes Scene::Step itself. The last note, on recordings, matches the error that the
// binding collects after the step.
constexpr const char* kStepDoc =
    "Advance the simulation of the :class:`~ranvilor.physics.Scene` one step.\n\nThe simulation uses fully "
    "implicit time integration, which allows substantially\nlarger stable time steps than explicit or "
    "semi-implicit methods, particularly for\nstiff systems. Fewer steps per simulated second therefore often "
    "improve\nperformance and real-time factor.\n\nArgs:\n    time_step_sec (float): Time step [s]. Must be "
    "non-negative.\n\nNote:\n    Time steps of 10 to 25 ms (40 to 100 steps per simulated second) run robustly\n"
    "    in most scenes, including contact-rich and deformable ones. This is a\n    practical starting range, not a "
    "guarantee: smaller steps may still be needed\n    for fast motion, short contacts, small geometric or "
    "discretization length\n    scales, or solver convergence.\n\nNote:\n    It is OK to use a different time step "
    "each time.\n\nNote:\n    With a zero time step the state does not change, but pre-step and post-step\n    "
    "callbacks are still called and queries are updated.\n\nNote:\n    With a negative or NaN time step no step is "
    "taken and an error is logged (not\n    raised).\n\nNote:\n    When the step cannot be written to an active "
    "recording (a full disk), the\n    recording stops, its file keeps the complete steps before this one, and\n    "
    "Error is raised after the step.\n\nSee Also:\n    :class:`~ranvilor.physics.IntegrationMethod`";

// Ends inside an open See Also section, with the indentation already in place. Whatever uses it
// must append a reference, as the two strings below do, each naming the other registration method.
constexpr const char* kCallbackArgs =
    "\n\nArgs:\n    debug_name (str): Descriptive name for debugging and profiling.\n    callback "
    "(Callable[[StepInfo], None]): Callback function receiving\n        :class:`~ranvilor.physics.StepInfo`.\n    "
    "priority (int): Execution order. Lower values execute first (higher\n        priority).\n\nReturns:\n    "
    ":class:`~ranvilor.physics.CallbackHandle` for the registered callback.\n\nNote:\n    Callbacks run "
    "sequentially on the thread that calls\n    :meth:`~ranvilor.physics.Scene.step`, in increasing priority order "
    "(lower\n    values first).\n\nNote:\n    The relative order of callbacks registered with equal priority is\n    "
    "unspecified. Assign distinct priorities when ordering matters.\n\nNote:\n    Callbacks must be thread-safe if "
    "they access shared state.\n\nNote:\n    Callbacks should not modify scene structure (add/remove "
    "actors/constraints).\n\nSee Also:\n    :meth:`~ranvilor.physics.Scene.cancel_callback`,\n    ";

// Built at run time because kCallbackArgs is a pointer and not a literal; starting from
// std::string makes the + valid. The parts are compile-time constants, so the string does not
// depend on the order in which globals are initialised.
const std::string kPreStepDoc = std::string("Register a callback to execute before each simulation step.") +
                                kCallbackArgs + KELVO_SCENE_REF("register_post_step_callback");
const std::string kPostStepDoc = std::string("Register a callback to execute after each simulation step.") +
                                 kCallbackArgs + KELVO_SCENE_REF("register_pre_step_callback");

// Used for both forms of create_rigid_actor, the one taking a params object and the keyword form,
// so the text has to hold for either. The other three creation docstrings are shared in the same
// way.
constexpr const char* kCreateRigidDoc =
    "Create a rigid body actor.\n\nArgs:\n    params (RigidActorParams): The parameters defining the rigid "
    "actor.\n\nReturns:\n    The created :class:`~ranvilor.physics.Actor`, or None on error." KELVO_RAISES
    "\n\nSee Also:\n    :class:`~ranvilor.physics.RigidActorParams`,\n    " KELVO_SCENE_REF("destroy_actor");

constexpr const char* kCreateSoftDoc =
    "Create a soft deformable actor.\n\nArgs:\n    params (SoftActorParams): The parameters defining the soft "
    "actor.\n\nReturns:\n    The created :class:`~ranvilor.physics.Actor`, or None on error." KELVO_RAISES
    "\n\nSee Also:\n    :class:`~ranvilor.physics.SoftActorParams`,\n    " KELVO_SCENE_REF("destroy_actor");

constexpr const char* kCreateArticulatedDoc =
    "Create an articulated actor.\n\nArgs:\n    params (ArticulatedActorParams): The parameters defining the "
    "articulated\n        actor.\n\nReturns:\n    The created :class:`~ranvilor.physics.Actor`, or None on error."
    KELVO_RAISES "\n\nWarning:\n    A skeleton with zero degrees of freedom (every joint of type\n    "
    ":class:`HARD <ranvilor.physics.ArticulatedJointType>`) is a static welded structure\n    and cannot carry a skin "
    "(:attr:`~ranvilor.physics.ArticulatedActorParams.skin`).\n\nSee Also:\n    "
    ":class:`~ranvilor.physics.ArticulatedActorParams`,\n    " KELVO_SCENE_REF("destroy_actor");

constexpr const char* kCreateSoftSkinnedDoc =
    "Create a soft-skinned actor with an articulated skeleton.\n\nArgs:\n    params (SoftSkinnedActorParams): The "
    "parameters defining the\n        soft-skinned actor.\n\nReturns:\n    The created "
    ":class:`~ranvilor.physics.Actor`, or None on error." KELVO_RAISES "\n\nNote:\n    The underlying soft actors are "
    "reached with\n    :meth:`~ranvilor.physics.Actor.get_nested_soft_actors`, the underlying rigid link\n    actors "
    "with :meth:`~ranvilor.physics.Actor.get_nested_link_actors`.\n\nWarning:\n    The skeleton must have at least "
    "one non-Hard joint.\n\nSee Also:\n    :class:`~ranvilor.physics.SoftSkinnedActorParams`,\n    " KELVO_SCENE_REF(
        "destroy_actor");

// Common to both destroy_actor docstrings. What differs between them is the contract for a bad
// argument, which each adds after these notes.
constexpr const char* kDestroyActorNotes =
    "\n\nNote:\n    Nested actors cannot be destroyed individually. When you destroy the parent\n    actor (e.g. an "
    "articulation), all the nested actors will be destroyed\n    automatically.\n\nNote:\n    Constraints attached "
    "to the actor are automatically destroyed.";

// For the overload that takes an Actor. It is stricter than the handle form because the binding
// calls GetHandle on the pointer, which must therefore still refer to a live actor, whereas a
// stale handle can simply fail to identify one.
const std::string kDestroyActorByObjectDoc =
    std::string("Destroy an actor and remove it from the scene.\n\nArgs:\n    actor (Optional[Actor]): Pointer to the "
                "actor to destroy.") +
    kDestroyActorNotes +
    "\n\nNote:\n    If actor is None, the function has no effect.\n\nNote:\n    After the actor is destroyed, do not "
    "use the pointer or its handle.\n\nWarning:\n    The pointer must be None or point to a live actor owned by this "
    "scene.\n    Passing a pointer to an actor that has been destroyed is undefined behavior.\n\nSee Also:\n    " +
    KELVO_SCENE_REF("get_actor") + ",\n    :meth:`~ranvilor.physics.Actor.get_handle`";

const std::string kDestroyActorByHandleDoc =
    std::string("Destroy an actor and remove it from the scene.\n\nArgs:\n    actor (ActorHandle): Handle of the actor "
                "to destroy. If valid, it must be\n        owned by this scene.") +
    kDestroyActorNotes +
    "\n\nNote:\n    An invalid handle or one that does not currently identify an actor in the\n    scene has no "
    "effect.\n\nNote:\n    After the actor is destroyed, do not use its handle.\n\nSee Also:\n    " +
    KELVO_SCENE_REF("get_actor") + ",\n    :meth:`~ranvilor.physics.Actor.get_handle`";

// Adds the members for identity, settings, stepping and statistics. Methods that need no
// adaptation go through EngineMethod; those that must convert a value or order several calls are
// lambdas. The lambdas in this file that take a Scene call GuardAccess before anything else, and a
// new one should keep to that.
void DefineIdentityAndStepping(SceneClass& cls) {
  // pybind11 passes the class object to the getter of a static property, which is why the lambda
  // has a parameter it does not use. The value is the same constant that the two callback
  // registration methods take as their default priority.
  cls.def_property_readonly_static(
      "DEFAULT_CALLBACK_PRIORITY", [](const py::object&) { return DEFAULT_CALLBACK_PRIORITY; },
      "Default priority for callback ordering. Lower values execute earlier (higher\npriority).");
  cls.def("get_handle", EngineMethod<&Scene::GetHandle>(),
          "Get the scene handle.\n\nReturns:\n    The scene's handle.\n\nNote:\n    Handles are safe to store and "
          "remain valid throughout the scene's\n    lifespan.\n\nNote:\n    Use :func:`~ranvilor.physics.get_scene` to "
          "look up the scene from its handle.");
  cls.def(
      "get_name",
      [](const Scene& self) -> std::optional<std::string> {
        GuardAccess(self);
        // The engine hands out a C string that may be null, and building a std::string from null
        // is undefined behaviour, so the null case is turned into an empty optional and reaches
        // Python as None. A name that exists is copied, so the Python string does not depend on
        // the engine's memory. The optional is converted by pybind11/stl.h, so that include is
        // needed.
        const char* name = self.GetName();
        return name ? std::optional<std::string>(name) : std::nullopt;
      },
      "Get the name of the scene.\n\nReturns:\n    The scene's name.");
  cls.def("get_gravity", EngineMethod<&Scene::GetGravity>(),
          "Get the gravity vector in world frame.\n\nReturns:\n    The gravity vector [m/s^2] in world frame.");
  cls.def("set_gravity", EngineMethod<&Scene::SetGravity>(), py::arg("gravity"),
          "Set the gravity vector in world frame.\n\nArgs:\n    gravity (Real3Like): The gravity vector [m/s^2] in "
          "world frame.");
  cls.def("get_solver_params", EngineMethod<&Scene::GetSolverParams>(),
          "Get the solver parameters.\n\nReturns:\n    A copy of the scene's :class:`~ranvilor.physics.SolverParams`.");
  // The getter gives out a copy, so changing a field of what it returned has no effect on the
  // scene. To change one setting, read the params, modify the copy and pass it back here.
  cls.def("set_solver_params", EngineMethod<&Scene::SetSolverParams>(), py::arg("params"),
          "Set the solver parameters.\n\nArgs:\n    params (SolverParams): The solver parameters." KELVO_RAISES);
  // A lambda and not a plain EngineMethod because a step has two parts: the simulation runs
  // without the interpreter lock, and then a failure of the recording is fetched and raised. The
  // order cannot be changed, since the failure belongs to the step just taken.
  cls.def(
      "step",
      [](Scene& self, double timeStepSec) {
        GuardAccess(self);
        // Other Python threads can run while the engine computes. Nothing inside this call may
        // touch Python objects without taking the lock again, which applies to Python callbacks
        // registered for before and after the step as well.
        CallWithoutInterpreterLock([&] { self.Step(timeStepSec); });
        Error error;
        // Runs once the step is over and the lock is held again. An Error raised from here
        // therefore does not mean that the step failed: the scene has already advanced, and a
        // caller that repeats the call would advance it twice.
        self.TakeRecordingFailure(error);
        ThrowIfError(error);
      },
      py::arg("time_step_sec"), kStepDoc);
  // After step(0.01) followed by step(0.0) this still returns 0.01, because a zero step does not
  // replace the value.
  cls.def("get_last_time_step", EngineMethod<&Scene::GetLastTimeStep>(),
          "Returns the time step size [s] from the most recent positive call to\n" KELVO_SCENE_REF(
              "step") ".\n\nReturns:\n    The last positive time step [s].\n\nNote:\n    The value is unspecified in "
                      "a newly created scene until the first positive\n    step.\n\nNote:\n    " KELVO_SCENE_REF(
                          "restore_state") " and\n    " KELVO_SCENE_REF("restore_state_from_bytes") " restore it "
                                                                                                   "from the "
                                                                                                   "captured\n    "
                                                                                                   "state.\n\nNote:\n "
                                                                                                   "   A call of "
          KELVO_SCENE_REF("step") " with a zero time step does not change it.");
  cls.def("get_total_simulation_time", EngineMethod<&Scene::GetTotalSimulationTime>(),
          "Returns the total simulation time [s] in the scene.\n\nReturns:\n    The total simulation time [s].\n\n"
          "Note:\n    This may not match the real time elapsed.");
  // Since the result is a copy, one kept across further steps goes on showing the step it was read
  // after. Read it again after each step to follow convergence; the same holds for
  // get_performance_stats.
  cls.def("get_solver_stats", EngineMethod<&Scene::GetSolverStats>(),
          "Get solver convergence metrics from the last simulation step.\n\nReturns:\n    A copy of the "
          ":class:`~ranvilor.physics.SolverStats`.\n\nSee Also:\n    "
          ":meth:`~ranvilor.physics.Actor.get_convergence_status`");
  cls.def("get_performance_stats", EngineMethod<&Scene::GetPerformanceStats>(),
          "Get timing and profiling metrics from the last simulation step.\n\nReturns:\n    A copy of the "
          ":class:`~ranvilor.physics.PerformanceStats`.");
  // Stays in force for later steps until it is called again with False, and
  // get_force_single_island reads it back.
  cls.def("set_force_single_island", EngineMethod<&Scene::SetForceSingleIsland>(), py::arg("force_single_island"),
          "Enables/disables forcing all actors in the scene to be in a single simulation\nisland.\n\nAn island is a "
          "group of actors and constraints solved together. Islands are\nmanaged automatically based on proximity "
          "and other factors and can be solved in\nparallel, which can greatly improve performance. Forcing all "
          "actors into one\nisland rules out island partitioning as the cause of a problem.\n\nArgs:\n    "
          "force_single_island (bool): True to force a single island.\n\nWarning:\n    Forcing single-island is a "
          "debugging feature. It will hurt performance.");
  cls.def("get_force_single_island", EngineMethod<&Scene::GetForceSingleIsland>(),
          "Get whether all actors are forced to be in a single simulation island.\n\nReturns:\n    True if a single "
          "island is forced.");
}

// Offers three destinations for a capture: memory of the scene, reached through a handle; a byte
// array of the caller; and a JSON file. The first two have a matching restore method here, while
// the file is meant for reading by a person.
void DefineStateCapture(SceneClass& cls) {
  // The captured data stays in the scene until the handle is released, so a loop that captures at
  // each step without releasing makes memory grow with the number of steps.
  cls.def("capture_state", EngineMethod<&Scene::CaptureState>(),
          "Capture the simulation state that changes from step to step for later\nrestoration.\n\nCaptured state "
          "includes actor solution, transforms, and velocities; current and\nprevious constraint/controller targets; "
          "and external forces.\n\nReturns:\n    A :class:`~ranvilor.physics.StateHandle` to use with " KELVO_SCENE_REF(
              "restore_state") ". Release it\n    with " KELVO_SCENE_REF("release_state") " or " KELVO_SCENE_REF(
              "release_all_states") " when done." KELVO_RAISES KELVO_NO_ROM);
  // release_immediately has no default, so each caller must say whether the handle is to survive.
  // With True it is gone even after a failed restore, so a state that may be needed for a second
  // attempt should be restored with False and released later.
  cls.def("restore_state", EngineMethod<&Scene::RestoreState>(), py::arg("handle"), py::arg("release_immediately"),
          "Restore captured simulation state. Optionally release the\n:class:`~ranvilor.physics.StateHandle` at the "
          "same time.\n\nArgs:\n    handle (StateHandle): A handle from a successful " KELVO_SCENE_REF(
              "capture_state") "\n        of this same scene.\n    release_immediately (bool): If true, the handle is "
                               "released as if\n        " KELVO_SCENE_REF("release_state") " were called, even if the "
                                                                                           "restore fails." KELVO_RAISES
          "\n\nNote:\n    The scene's composition (actors, constraints) must be the same as when the\n    state was "
          "captured. The restore neither creates nor destroys actors or\n    constraints, nor restores shapes, "
          "materials or scene parameters; captured\n    mutable state on existing actors, static actor transforms "
          "included, is\n    restored.\n\nWarning:\n    Restoration is not transactional. A failed restore may leave "
          "the scene\n    partially modified; restore a known-good checkpoint or recreate the scene\n    before "
          "continuing.");
  // noconvert is essential for an output argument. With implicit conversion, a Python list would
  // be turned into a temporary array, the capture would be written there and the caller's list
  // would stay unchanged; now such a call is refused. Data is appended: an array of 100 bytes that
  // receives a capture of 40 ends with 140, and the capture begins at offset 100. Clear the array
  // before reusing it for a single capture.
  cls.def("capture_state_to_bytes", EngineMethod<&Scene::CaptureStateToBytes>(), py::arg("out_data").noconvert(),
          "Capture simulation state to a binary byte buffer.\n\nCaptures the same state as " KELVO_SCENE_REF(
              "capture_state") " but writes it into\ncaller-owned memory instead of storing it in the scene, for "
                               "transfer between\nprocesses or caching outside the scene.\n\nArgs:\n    out_data "
                               "(ArrayLikeUint8): Capture data is appended to\n        the buffer." KELVO_RAISES
          "\n\nNote:\n    On failure the array may hold a partial capture; discard it or truncate it\n    to the size "
          "it had before the call.\n\nNote:\n    The bytes are meant only for compatible scenes (the same actors and\n"
          "    constraints, created in the same order) and the same build of the engine.\n    They are no stable "
          "serialization format." KELVO_NO_ROM);
  // The input is taken as a PySpan, a read-only view that carries its own length, and this
  // parameter type is the reason for the lambda. The bytes should be one whole capture, so if
  // several were appended to the same array, pass just the part that belongs to one of them.
  cls.def(
      "restore_state_from_bytes",
      [](Scene& self, PySpan<const unsigned char> data) {
        GuardAccess(self);
        Error error{};
        self.RestoreStateFromBytes(data, error);
        // The error is looked at after the restore has run. As a restore is not transactional, a
        // caller that catches this Error must not assume that the scene still has its former
        // state.
        ThrowIfError(error);
      },
      py::arg("data"),
      "Restore simulation state from a binary byte buffer produced by\n" KELVO_SCENE_REF(
          "capture_state_to_bytes") ".\n\nArgs:\n    data (Span[int]): Bytes from a successful " KELVO_SCENE_REF(
          "capture_state_to_bytes") "\n        of this scene or a compatible one, made with the same engine "
                                    "build." KELVO_RAISES
      "\n\nNote:\n    The requirements of " KELVO_SCENE_REF(
          "restore_state") " apply, the same composition\n    of actors and constraints included.\n\nWarning:\n    "
                           "Restoration is not transactional.");
  cls.def("release_state", EngineMethod<&Scene::ReleaseState>(), py::arg("handle"),
          "Release a :class:`~ranvilor.physics.StateHandle` when you are done with it.\n\nFrees the state's "
          "memory.\n\nArgs:\n    handle (StateHandle): The handle to release.\n\nNote:\n    Redundant calls to "
          "ReleaseState will be ignored.");
  // Affects handles held anywhere in the program, not just those of the caller. Code that shares a
  // scene should release its own handles one by one with release_state instead.
  cls.def("release_all_states", EngineMethod<&Scene::ReleaseAllStates>(),
          "Release memory for all captured state and invalidate all prior\n:class:`~ranvilor.physics.StateHandle` "
          "objects.");
  // False has two meanings: the states differ, or at least one handle is not valid. A released
  // handle compared with itself therefore gives False.
  cls.def("is_equal_state", EngineMethod<&Scene::IsEqualState>(), py::arg("state_a"), py::arg("state_b"),
          "Return true if both StateHandles are valid and refer to identical state\ninformation (full precision)."
          "\n\nArgs:\n    state_a (StateHandle): First StateHandle to compare\n    state_b (StateHandle): Second "
          "StateHandle to compare\n\nReturns:\n    True if both states are valid and identical.");
  // Writes a file for inspection, and no method here reads it back. Use capture_state or
  // capture_state_to_bytes for a state that is to be restored.
  cls.def(
      "capture_state_to_file",
      [](Scene& self, TextView filePath) {
        GuardAccess(self);
        Error error{};
        // The engine reports failure through the Error argument, which is turned into a Python
        // exception on the next line. Without that line a file that could not be written would go
        // unnoticed.
        self.CaptureStateToFile(filePath.text, error);
        ThrowIfError(error);
      },
      py::arg("file_path"),
      "Captures a snapshot of the state of a :class:`~ranvilor.physics.Scene`, similar\nto " KELVO_SCENE_REF(
          "capture_state") ", then writes the data to a JSON\nfile for manual inspection.\n\nArgs:\n    file_path "
                           "(str): Path of the file to write or overwrite. The path is\n        case sensitive on "
                           "some file systems." KELVO_RAISES KELVO_NO_ROM);
}

// Each kind of actor is bound twice under one Python name: first with a params object, then in a
// keyword form built on the same engine method. pybind11 tries them in that order. A new kind of
// actor needs both definitions, with the engine method, the params type and the docstring agreeing
// between them.
void DefineActors(SceneClass& cls) {
  cls.def("create_rigid_actor", EngineMethod<&Scene::CreateRigidActor>(), py::arg("params"), kCreateRigidDoc);
  // The params type appears twice, as the record of the keyword form and as an argument of
  // CallFactory, and the two must be the same type that the engine method accepts.
  pyb::DefineKeywordForm<RigidActorParams>(
      cls, "create_rigid_actor",
      &pyb::CallFactory<&Scene::CreateRigidActor, RigidActorParams>,
      kCreateRigidDoc);
  cls.def("create_soft_actor", EngineMethod<&Scene::CreateSoftActor>(), py::arg("params"), kCreateSoftDoc);
  pyb::DefineKeywordForm<SoftActorParams>(
      cls, "create_soft_actor",
      &pyb::CallFactory<&Scene::CreateSoftActor, SoftActorParams>,
      kCreateSoftDoc);
  cls.def("create_articulated_actor", EngineMethod<&Scene::CreateArticulatedActor>(), py::arg("params"),
          kCreateArticulatedDoc);
  pyb::DefineKeywordForm<ArticulatedActorParams>(cls, "create_articulated_actor",
                                                 &pyb::CallFactory<&Scene::CreateArticulatedActor, ArticulatedActorParams>,
                                                 kCreateArticulatedDoc);
  cls.def("create_soft_skinned_actor", EngineMethod<&Scene::CreateSoftSkinnedActor>(), py::arg("params"),
          kCreateSoftSkinnedDoc);
  pyb::DefineKeywordForm<SoftSkinnedActorParams>(
      cls, "create_soft_skinned_actor", &pyb::CallFactory<&Scene::CreateSoftSkinnedActor, SoftSkinnedActorParams>,
      kCreateSoftSkinnedDoc);
  // None arrives as a null pointer and is skipped, so destroying nothing is harmless. Otherwise
  // the actor is destroyed through its handle, so both overloads end in the same
  // Scene::DestroyActor. The pointer is dereferenced to get that handle, and this happens before
  // the engine could notice that the actor is gone.
  cls.def(
      "destroy_actor",
      [](Scene& self, Actor* actor) {
        GuardAccess(self);
        if (actor != nullptr) self.DestroyActor(actor->GetHandle());
      },
      py::arg("actor"), kDestroyActorByObjectDoc.c_str());
  // The overload for handles, tried after the one for actors. It needs no null test of its own,
  // since an invalid handle has no effect.
  cls.def("destroy_actor", EngineMethod<&Scene::DestroyActor>(), py::arg("actor"), kDestroyActorByHandleDoc.c_str());
  // The way back from a stored handle to an actor. Code that keeps a reference to an actor which
  // others may destroy should store the handle and look it up here each time, testing for None.
  cls.def("get_actor", EngineMethod<&Scene::GetActor>(), py::arg("actor"),
          "Get the :class:`~ranvilor.physics.Actor` pointer associated with an\n:class:`~ranvilor.physics.ActorHandle`."
          "\n\nArgs:\n    actor (ActorHandle): Handle of the actor. If valid, it must be owned by this\n        scene."
          "\n\nReturns:\n    The actor, or None if the handle does\n    not currently identify an actor in this "
          "scene.\n\nSee Also:\n    :class:`~ranvilor.physics.Actor`,\n    :class:`~ranvilor.physics.ActorHandle`,\n    "
          KELVO_SCENE_REF("destroy_actor") ",\n    :meth:`~ranvilor.physics.Actor.get_handle`");
  // Nested actors count as well: an articulated actor with three nested link actors adds four to
  // the number, not one. A loop that compares this count with its own list of created actors has
  // to allow for that.
  cls.def("get_num_actors", EngineMethod<&Scene::GetNumActors>(),
          "Get the number of actors in the scene, including nested link actors and nested\nsoft actors.\n\nReturns:\n"
          "    The number of actors.\n\nNote:\n    To count only top-level actors, iterate with\n    " KELVO_SCENE_REF(
              "for_each_actor") " and skip actors for which\n    :meth:`~ranvilor.physics.Actor.is_nested_link_actor` "
                                "or\n    :meth:`~ranvilor.physics.Actor.is_nested_soft_actor` returns true.");
  // Visits the same actors that get_num_actors counts, nested ones included. To destroy actors
  // chosen by some test, collect their handles in the callback and destroy them after the
  // iteration has returned.
  cls.def("for_each_actor", EngineMethod<&Scene::ForEachActor>(), py::arg("callback"),
          "Iterate over all the actors in the scene using a callback. Includes nested link\nactors and nested soft "
          "actors.\n\nArgs:\n    callback (Callable[[Actor], None]): Function called once for each actor.\n\nNote:\n"
          "    To skip nested actors, check :meth:`~ranvilor.physics.Actor.is_nested_link_actor`\n    and "
          ":meth:`~ranvilor.physics.Actor.is_nested_soft_actor` inside the callback.\n\nWarning:\n    Destroying "
          "other actors or constraints from within the callback is illegal.");
  // The constraint methods are defined by a separate function but belong to the same Python class,
  // so they are added to the same cls.
  DefineSceneConstraintMethods(cls);
}

// Binds registration and cancelling. The callbacks registered here are run by Scene::Step, which
// the step binding calls without the interpreter lock, so a Python callable has to arrive in the
// PythonFunction wrapper and not as a bare object.
void DefineCallbacks(SceneClass& cls) {
  cls.def(
      "register_pre_step_callback",
      [](Scene& self, TextView debugName, PythonFunction<void(const StepInfo&)> callback, int priority) {
        GuardAccess(self);
        // The callable is moved out of the wrapper into the scene, and the wrapper must not be
        // used afterwards. The returned handle is what cancel_callback asks for, so a caller that
        // drops it gives up the means to cancel this callback alone.
        return self.RegisterPreStepCallback(debugName.text, std::move(callback.function), priority);
      },
      py::arg("debug_name"), py::arg("callback"), py::arg("priority") = DEFAULT_CALLBACK_PRIORITY,
      kPreStepDoc.c_str());
  // Mirrors the registration for before the step, with the same argument names and default, so
  // that a callback can be moved from one side of the step to the other by changing the method
  // name. Keep the two in line.
  cls.def(
      "register_post_step_callback",
      [](Scene& self, TextView debugName, PythonFunction<void(const StepInfo&)> callback, int priority) {
        GuardAccess(self);
        return self.RegisterPostStepCallback(debugName.text, std::move(callback.function), priority);
      },
      py::arg("debug_name"), py::arg("callback"), py::arg("priority") = DEFAULT_CALLBACK_PRIORITY,
      kPostStepDoc.c_str());
  // Takes handles from both registration methods, so there is no need to remember on which side of
  // the step a callback was registered. Cancelling twice is harmless, which lets clean-up code run
  // without tracking what it has already cancelled.
  cls.def("cancel_callback", EngineMethod<&Scene::CancelCallback>(), py::arg("handle"),
          "Cancel a previously registered callback.\n\nArgs:\n    handle (CallbackHandle): The handle returned by "
          KELVO_SCENE_REF("register_pre_step_callback") "\n        or " KELVO_SCENE_REF(
              "register_post_step_callback") "; it must be owned by this\n        scene.\n\nNote:\n    Invalid and "
                                             "already-cancelled handles are ignored.");
}

// Each line but the last must end in a backslash, and a // comment inside the macro would swallow
// the lines that follow it. The text is a run of complete Note sections, so it belongs after the
// arguments and the Raises section.
#define KELVO_LAYER_NOTES                                                                                        \
  "\n\nNote:\n    Contact is enabled by default. You only need to call this method if you wish\n    to disable (or " \
  "re-enable) contact for a specific layer pair.\n\nNote:\n    Both layer-to-layer and actor-to-actor contact must " \
  "be enabled for contact\n    to occur.\n\nNote:\n    A layer name not seen before in the scene registers a new "   \
  "contact layer: it\n    increases " KELVO_SCENE_REF("get_num_contact_layers") " and is reported by\n    "         \
  KELVO_SCENE_REF("enumerate_contact_layer_names") "."
#define KELVO_ACTOR_CONTACT_NOTES                                                                                  \
  "\n\nNote:\n    Contact is enabled by default. You only need to call this method if you wish\n    to disable (or " \
  "re-enable) contact for a specific actor pair.\n\nNote:\n    Both layer-to-layer and actor-to-actor contact must " \
  "be enabled for contact\n    to occur.\n\nNote:\n    Contact between adjacent links is automatically disabled "    \
  "when an articulated\n    or soft-skinned actor is created. A later setting overrides it pair by pair."
// Unlike the note macros, this one continues the Args list: it begins with a single newline and
// the indentation of an argument, so it must directly follow the last argument and stand before
// KELVO_RAISES. As an example of the cross-product, a parent with two nested links given for both
// sides resolves to three handles on each, so nine ordered pairs are set, three of them
// self-pairs.
#define KELVO_NESTED_ARG                                                                                           \
  "\n    include_nested_actors (IncludeNestedActors | int): With YES, a handle of a\n        parent actor with "   \
  "nested actors stands for the parent and its nested\n        actors; with NO only the given handles are "         \
  "affected. The setting is applied to every ordered pair in the\n        cross-product of the two resolved handle " \
  "sets; no pairs outside that\n        cross-product are affected. If the resolved sets overlap, pairs in the\n    " \
  "    overlap, including self-pairs, are affected."

// Binds the start, the end and the query of a recording. The recording itself advances with
// Scene::Step, and a failure to write is raised by the step binding, not by the methods defined
// here.
void DefineRecording(SceneClass& cls) {
  cls.def("is_recording", EngineMethod<&Scene::IsRecording>(),
          "Check if the scene is currently recording.\n\nReturns:\n    True if recording is active.\n\nNote:\n    A "
          "recording write failure does not end the recording session.\n\nSee Also:\n    " KELVO_SCENE_REF(
              "start_recording") ",\n    " KELVO_SCENE_REF("stop_recording"));
  // Neither argument has a default. The file is replaced, so starting again with the path of an
  // earlier recording loses that one; choose a new path to keep both. Since each step is flushed
  // to disk, recording costs time in every step that falls between start and stop.
  cls.def("start_recording", EngineMethod<&Scene::StartRecording>(), py::arg("file_path"), py::arg("params"),
          "Create or replace the specified file and start recording the scene to an HDF5\nfile.\n\nArgs:\n    "
          "file_path (str): Path of the output recording file (case sensitive on\n        some filesystems). It is "
          "created or replaced.\n    params (RecordingParams): Parameters controlling what data to record." KELVO_RAISES
          "\n\nNote:\n    Enabling additional recording features will generally increase the recording\n    file "
          "size and degrade performance.\n\nNote:\n    If the scene is already recording, the previous recording is "
          "stopped before\n    starting the new one.\n\nNote:\n    Every step appends one row to the recording and "
          "flushes the file, so that\n    the file stays readable up to the last step if the process ends "
          "early.\n\nWarning:\n    Requires a build with HDF5 support.\n\nWarning:\n    The recording system may "
          "undergo a substantial refactor to expand its\n    capabilities. Its API and recorded file format may change "
          "in future\n    releases.\n\nSee Also:\n    " KELVO_SCENE_REF("stop_recording") ",\n    " KELVO_SCENE_REF(
              "is_recording") ",\n    :class:`~ranvilor.physics.RecordingParams`");
  cls.def("stop_recording", EngineMethod<&Scene::StopRecording>(),
          "Stop recording the scene and close the recording file.\n\nSee Also:\n    " KELVO_SCENE_REF(
              "start_recording"));
}

// Two separate filters are bound here, one between layer names and one between pairs of actors,
// and contact needs the consent of both. Enabling a pair of actors therefore does not help while
// their layers are disabled. Both filters are directional, and each has a form that sets one
// direction and one that sets both.
void DefineContactFilters(SceneClass& cls) {
  // After a call with ("robot", "floor", False), actors in robot no longer check against floor,
  // while floor still checks against robot. A misspelt name is not an error: it registers a
  // further layer, and the intended pair keeps its setting.
  cls.def("enable_layer_contact_asymmetric", EngineMethod<&Scene::EnableLayerContactAsymmetric>(), py::arg("layer_a"),
          py::arg("layer_b"), py::arg("enable"),
          "Enable or disable collision detection for an ordered pair of contact layer\nnames. Order matters: controls "
          "only the specified direction (actors in layerA\nchecking against actors in layerB).\n\nArgs:\n    layer_a "
          "(str): Layer of the colliding actor (the one checking for\n        contact). Must be non-empty.\n    "
          "layer_b (str): Layer of the collider actor (the one with a\n        :class:`~ranvilor.physics.ColliderType` "
          "being tested). Must be non-empty.\n    enable (bool): True to enable contact, false to disable it." KELVO_RAISES
              KELVO_LAYER_NOTES "\n\nNote:\n    Call twice with swapped arguments, or use\n    " KELVO_SCENE_REF(
                  "enable_layer_contact_symmetric") ", to set both directions.\n\nSee Also:\n    " KELVO_SCENE_REF(
                  "enable_layer_contact_symmetric") ",\n    " KELVO_SCENE_REF("is_layer_contact_enabled"));
  // Overwrites both directions with one value, so a difference set up earlier with the asymmetric
  // form is lost. Where the directions are to differ, call this first and the asymmetric form
  // after it.
  cls.def("enable_layer_contact_symmetric", EngineMethod<&Scene::EnableLayerContactSymmetric>(), py::arg("layer_a"),
          py::arg("layer_b"), py::arg("enable"),
          "Equivalent to calling\n:meth:`~ranvilor.physics.Scene.enable_layer_contact_asymmetric` twice, with\nlayer_a "
          "and layer_b in both orders.\n\nArgs:\n    layer_a (str): First layer name. Must be non-empty.\n    layer_b "
          "(str): Second layer name. Must be non-empty.\n    enable (bool): True to enable contact, false to disable "
          "it." KELVO_RAISES "\n\nSee Also:\n    " KELVO_SCENE_REF("enable_layer_contact_asymmetric"));
  // Answers for one direction of the layer filter, so a symmetric setting takes two calls to
  // confirm. True does not yet mean that two actors will collide, as the actor filter may still
  // forbid it.
  cls.def("is_layer_contact_enabled", EngineMethod<&Scene::IsLayerContactEnabled>(), py::arg("layer_a"),
          py::arg("layer_b"),
          "Check if collision detection is enabled for an ordered pair of contact layer\nnames. Order matters: refers "
          "only to the specified direction (actors in layerA\nchecking against actors in layerB).\n\nArgs:\n    layer_a "
          "(str): Layer of the colliding actor.\n    layer_b (str): Layer of the collider actor.\n\nReturns:\n    True "
          "if layer-to-layer contact is enabled.\n\nNote:\n    Contact is enabled by default, so you will get true for "
          "any pair of layers\n    unless overridden via " KELVO_SCENE_REF("enable_layer_contact_asymmetric") " or\n    "
          KELVO_SCENE_REF("enable_layer_contact_symmetric") ".\n\nNote:\n    This only checks the layer filter. "
          "Actor-to-actor contact can still be\n    disabled with " KELVO_SCENE_REF("enable_actor_contact_asymmetric")
          " or\n    " KELVO_SCENE_REF("enable_actor_contact_symmetric") ".\n\nSee Also:\n    " KELVO_SCENE_REF(
              "enable_layer_contact_asymmetric"));
  cls.def("get_num_contact_layers", EngineMethod<&Scene::GetNumContactLayers>(),
          "Get the number of unique contact layer names in the scene.\n\nReturns:\n    The number of contact layer "
          "names.\n\nNote:\n    The count may include layer names not currently assigned to an actor.\n\nSee Also:\n    "
          KELVO_SCENE_REF("enumerate_contact_layer_names"));
  // To add layers based on what is found, collect the names in the callback and register them
  // after the call has returned, since registering during the enumeration can invalidate it.
  cls.def("enumerate_contact_layer_names", EngineMethod<&Scene::EnumerateContactLayerNames>(), py::arg("callback"),
          "Enumerate all unique contact layer names in the scene.\n\nArgs:\n    callback (Callable[[str], None]): "
          "Function called once for each layer name.\n\nNote:\n    The callback is called " KELVO_SCENE_REF(
              "get_num_contact_layers") " times.\n\nNote:\n    Enumeration order is unspecified.\n\nWarning:\n    Do "
                                        "not register new contact layers from inside the callback. Doing so may\n    "
                                        "invalidate the enumeration and cause undefined behavior.\n\nSee Also:\n    "
          KELVO_SCENE_REF("get_num_contact_layers"));
  // The two handles are not interchangeable: the first checks, the second is checked against.
  // include_nested_actors has no default, so the caller must decide whether a parent's handle also
  // covers its links and soft parts. With NO, disabling the parent leaves the settings of its
  // nested actors as they were.
  cls.def("enable_actor_contact_asymmetric", EngineMethod<&Scene::EnableActorContactAsymmetric>(),
          py::arg("colliding"), py::arg("collider"), py::arg("enable"), py::arg("include_nested_actors"),
          "Enable or disable collision detection between two actors. Order matters:\ncontrols only the specified "
          "direction (colliding actor checking against collider\nactor).\n\nArgs:\n    colliding (ActorHandle): Handle "
          "of the colliding actor.\n    collider (ActorHandle): Handle of the collider actor.\n    enable (bool): True "
          "to enable contact, false to disable it." KELVO_NESTED_ARG KELVO_RAISES KELVO_ACTOR_CONTACT_NOTES
          "\n\nNote:\n    Call twice with swapped arguments, or use\n    " KELVO_SCENE_REF(
              "enable_actor_contact_symmetric") ", to set both directions.\n\nSee Also:\n    " KELVO_SCENE_REF(
              "enable_actor_contact_symmetric"));
  // Applies the same nested choice to both orders. Because it writes each resolved pair, it also
  // replaces the settings made automatically for adjacent links when those pairs fall inside the
  // two sets.
  cls.def("enable_actor_contact_symmetric", EngineMethod<&Scene::EnableActorContactSymmetric>(), py::arg("actor_a"),
          py::arg("actor_b"), py::arg("enable"), py::arg("include_nested_actors"),
          "Equivalent to calling\n:meth:`~ranvilor.physics.Scene.enable_actor_contact_asymmetric` twice, with\nactor_a "
          "and actor_b in both orders, using the same include_nested_actors.\n\nArgs:\n    actor_a (ActorHandle): "
          "Handle of the first actor.\n    actor_b (ActorHandle): Handle of the second actor.\n    enable (bool): True "
          "to enable contact, false to disable it.\n    include_nested_actors (IncludeNestedActors | int): See\n        "
          KELVO_SCENE_REF("enable_actor_contact_asymmetric") " for details." KELVO_RAISES "\n\nSee Also:\n    "
          KELVO_SCENE_REF("enable_actor_contact_asymmetric"));
}

}  // namespace

// Registers Scene by name, without methods, so that functions defined later can show it in their
// signatures and accept it as an argument. DefineSceneTypes fills it in afterwards.
void DeclareSceneTypes(py::module_& m, ClassHandleRegistry& registry) {
  SceneClass cls(m, "Scene", kSceneDoc);
  AddClassHandle<Scene>(registry, cls);
}

// Runs after the declaring pass and adds the members group by group. Overloads that share a name
// are defined inside one group, so the order of the groups does not affect which overload a call
// reaches.
void DefineSceneTypes(py::module_& m, ClassHandleRegistry& registry) {
  // The holder named here must match SceneClass, because the helper functions take that exact type
  // by reference.
  auto cls = GetClass<Scene, CountedRef<Scene>>(registry);
  DefineIdentityAndStepping(cls);
  DefineStateCapture(cls);
  DefineActors(cls);
  // reference_internal returns the engine's own object and keeps the Scene object alive while
  // Python holds it. The default policy would copy a returned reference or take ownership of a
  // returned pointer, and either would be wrong for a part of the scene.
  cls.def("get_debug_draw", &Scene::GetDebugDraw,
          "Get the debug draw interface for this scene.\n\nReturns:\n    Reference to the "
          ":class:`~ranvilor.physics.DebugDraw` interface.",
          py::return_value_policy::reference_internal);  // (part of the scene's record, which it keeps)
  cls.def("update_debugger", EngineMethod<&Scene::UpdateDebugger>(),
          "This gives the debugger a chance to process messages that require reading or\nwriting scene state.\n\n"
          "Please call this periodically if you are not actively stepping the scene. If\nthis function is never "
          "called and the scene is never stepped, then some debugger\nfeatures will not work.\n\nNote:\n    Call it "
          "on the scene's owning thread, like other Scene methods.");
  DefineRecording(cls);
  DefineContactFilters(cls);
  DefineCallbacks(cls);
  // Converted once, when the module is set up, so the Python class of the value has to be
  // registered by then. The copy policy gives Python an object of its own, and changing it in
  // place does not alter the engine's constant.
  m.attr("DEFAULT_GRAVITY") = py::cast(DEFAULT_GRAVITY, py::return_value_policy::copy);
}

}  // namespace kelvo
