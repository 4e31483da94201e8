"""Scenes from Python: stepping and its time steps, gravity, solver settings, statistics, rigid actor
creation (record and keyword forms), lookup, destruction and iteration, step callbacks, state capture
and restore, and the one-thread rule."""
import gc
import json
import math
import os
import re
import threading
import time
import weakref

import numpy as np
import pytest

import kelvo_physics_double as k

CAST_ERROR = "Unable to cast Python instance of type <class '%s'> to C++ type '%s' (argument '%s')"
ERROR_TEXT = r"^.+\(\d+\): "  # "file(line): message"


def cast_error(type_name, expected, argument):
    return "^" + re.escape(CAST_ERROR % (type_name, expected, argument)) + "$"


@pytest.fixture
def scene(no_context):
    k.initialize(0)
    yield k.create_scene("test")
    k.set_log_callback(None)


@pytest.fixture
def logged():
    messages = []
    k.set_log_callback(lambda channel, text, file, line: messages.append(text))
    return messages


def at(x=0.0, y=0.0, z=0.0):
    return k.TransformRT(translation=k.Real3(x, y, z))


def ground(scene):
    return scene.create_rigid_actor(name="ground", shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)


def ball(scene, y=2.0, radius=0.5, **kw):
    return scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), radius), world_from_local=at(0, y),
                                    **kw)


def box(scene, y=2.0, half=(0.5, 0.5, 0.5), **kw):
    shape = k.create_model_shape(box=k.Box(half_extents=k.Real3(*half)))
    return scene.create_rigid_actor(shape=shape, world_from_local=at(0, y), **kw)


def height(actor):
    return actor.get_root_transform().translation[1]


# ---- the class and its attributes ------------------------------------------------------------------

def test_class_attributes(scene):
    with pytest.raises(TypeError, match="No constructor defined!$"):
        k.Scene()
    assert k.Scene.DEFAULT_CALLBACK_PRIORITY == 100 and scene.DEFAULT_CALLBACK_PRIORITY == 100
    assert type(k.Scene.DEFAULT_CALLBACK_PRIORITY) is int
    for owner in (k.Scene, scene):
        with pytest.raises(AttributeError):
            owner.DEFAULT_CALLBACK_PRIORITY = 5
    assert k.DEFAULT_GRAVITY == k.Real3(0.0, -9.8, 0.0)
    assert k.Scene.__doc__.startswith("Represents a simulation scene.")
    assert scene.get_handle() is not scene.get_handle() and scene.get_handle() == scene.get_handle()
    assert scene.get_name() == "test"


def test_scene_outlives_its_python_object(scene):
    handle = scene.get_handle()
    actor = ball(scene)
    del scene, actor
    gc.collect()
    again = k.get_scene(handle)
    assert again.get_num_actors() == 1


def test_gravity_and_solver_params(scene):
    assert scene.get_gravity() == k.DEFAULT_GRAVITY
    scene.set_gravity(k.Real3(0, 0, -1))
    assert scene.get_gravity() == k.Real3(0, 0, -1)
    scene.set_gravity([1, 2, 3])
    assert scene.get_gravity() == k.Real3(1, 2, 3)
    with pytest.raises(TypeError):
        scene.set_gravity(None)
    params = scene.get_solver_params()
    params.non_linear_solver.max_iter = 12
    assert scene.get_solver_params().non_linear_solver.max_iter == 4
    scene.set_solver_params(params)
    assert scene.get_solver_params() == params
    params.non_linear_solver.max_iter = 0
    with pytest.raises(k.Error, match=ERROR_TEXT + "Invalid solver parameters"):
        scene.set_solver_params(params)
    assert scene.get_solver_params().non_linear_solver.max_iter == 12
    with pytest.raises(TypeError):
        scene.set_solver_params(None)
    assert scene.get_force_single_island() is False
    scene.set_force_single_island(True)
    assert scene.get_force_single_island() is True


# ---- stepping ------------------------------------------------------------------------------------------

def test_free_fall_matches_the_integrator_bit_for_bit(scene):
    dt, g = 0.01, -9.8
    falling = ball(scene, y=100.0)
    floating = ball(scene, y=100.0, has_gravity=False)
    floating.set_root_transform(at(10.0, 100.0))
    y, v = 100.0, 0.0
    for _ in range(50):
        scene.step(dt)
        v += dt * g
        y += dt * v
    assert height(falling) == y
    assert falling.get_linear_velocity() == k.Real3(0, v, 0)
    assert height(floating) == 100.0 and floating.get_linear_velocity() == k.Real3(0, 0, 0)
    assert scene.get_last_time_step() == dt
    assert scene.get_total_simulation_time() == pytest.approx(0.5)


def test_time_steps_zero_negative_nan(scene, logged):
    actor = ball(scene, y=10.0)
    calls = []
    scene.register_pre_step_callback("pre", lambda info: calls.append(("pre", info.time_step_sec)))
    scene.register_post_step_callback("post", lambda info: calls.append(("post", info.time_step_sec)))
    scene.step(0.02)
    before = (actor.get_root_transform(), actor.get_linear_velocity(), scene.get_total_simulation_time())
    calls.clear()
    scene.step(0.0)
    assert calls == [("pre", 0.0), ("post", 0.0)]
    assert (actor.get_root_transform(), actor.get_linear_velocity(), scene.get_total_simulation_time()) == before
    assert scene.get_last_time_step() == 0.02
    assert scene.get_solver_stats().convergence_status == k.ConvergenceStatus.NONE
    calls.clear()
    for bad in (-1.0, math.nan, math.inf):
        scene.step(bad)  # logged, not raised
    assert calls == [] and actor.get_root_transform() == before[0]
    assert len([m for m in logged if "no step is taken" in m]) == 3
    scene.step(1)  # an int is a time step of one second
    assert scene.get_last_time_step() == 1.0
    with pytest.raises(TypeError):
        scene.step("0.1")


def test_static_actors_never_move_and_bodies_come_to_rest(scene):
    floor = ground(scene)
    balls = [ball(scene, y=1.0 + i, radius=0.25 + 0.1 * i) for i in range(3)]
    boxes = [box(scene, y=3.0 + i, half=(0.3, 0.2 + 0.1 * i, 0.3)) for i in range(2)]
    for i, a in enumerate(balls + boxes):
        a.set_root_transform(at(2.0 * i, height(a)))
    floor_pose = floor.get_root_transform()
    for _ in range(300):
        scene.step(1 / 60)
    assert floor.get_root_transform() == floor_pose
    tolerance = 2e-3  # the contact tolerance plus the speculative margin's rounding
    for i, a in enumerate(balls):
        assert abs(height(a) - (0.25 + 0.1 * i)) < tolerance
    for i, a in enumerate(boxes):
        assert abs(height(a) - (0.2 + 0.1 * i)) < tolerance
    resting = [height(a) for a in balls + boxes]
    for _ in range(60):
        scene.step(1 / 60)
    assert max(abs(height(a) - h) for a, h in zip(balls + boxes, resting)) < 1e-4  # no jitter
    assert all(abs(v) < 1e-3 for a in balls + boxes for v in a.get_linear_velocity())
    stats = scene.get_solver_stats()
    # At rest the initial guess (x + h v) is the solution already: the solve converges, often
    # without an iteration, and never needs to backtrack.
    assert stats.convergence_status == k.ConvergenceStatus.CONVERGED
    assert 0 <= stats.max_non_linear_iters <= scene.get_solver_params().non_linear_solver.max_iter
    assert stats.max_line_search_iters == 0


def test_friction_stops_a_sliding_box(scene):
    ground(scene)
    # Placed where its contact force starts (the penalty threshold above the plane), so that the
    # normal force is its weight from the first step on.
    sliding = box(scene, y=0.5 + k.ContactParams().penalty_threshold_default, linear_velocity=k.Real3(2, 0, 0))
    for _ in range(120):
        scene.step(0.01)
    # Coulomb friction 0.5: stopping distance v^2 / (2 mu g) = 0.41 m
    assert abs(sliding.get_linear_velocity()[0]) < 1e-3
    assert sliding.get_root_transform().translation[0] == pytest.approx(4 / (2 * 0.5 * 9.8), rel=0.1)


@pytest.mark.parametrize("method", [m for m in k.IntegrationMethod.__members__.values()
                                    if m.name not in ("COUNT", "DEFAULT")])
def test_solver_parameters_reach_the_step(scene, method):
    # A ball dropped on the ground under every integration method: it never passes through the
    # ground, never bounces higher than it fell from (an impact step is taken by backward Euler: no
    # stage combination across a contact change) and, under the methods that damp stiff motion,
    # comes to rest at its height. (The symplectic ones keep the penalty layer's small oscillation.)
    ground(scene)
    falling = ball(scene, y=1.0, radius=0.25)
    params = scene.get_solver_params()
    params.integration_method = method
    params.non_linear_solver.max_iter = 20
    scene.set_solver_params(params)
    assert scene.get_solver_params().integration_method == method
    heights = []
    for _ in range(120):
        scene.step(1 / 60)
        assert scene.get_solver_stats().convergence_status != k.ConvergenceStatus.DIVERGED
        heights.append(falling.get_root_transform().translation[1])
    assert min(heights) > 0.25 - 0.01 and max(heights[30:]) < 1.0
    if not method.name.startswith("SYMPLECTIC"):
        assert 0.25 - 1e-6 < heights[-1] < 0.25 + k.ContactParams().penalty_threshold_default
        assert abs(falling.get_linear_velocity()[1]) < 1e-3


def test_solver_limits_and_explosion_control(scene, logged):
    ground(scene)
    falling = box(scene, y=0.6, linear_velocity=k.Real3(0, -5, 0))
    for _ in range(3):
        scene.step(1 / 60)
    params = scene.get_solver_params()
    params.non_linear_solver.max_iter = 1
    params.non_linear_solver.abs_tol = 0.0
    params.non_linear_solver.rel_tol = 0.0
    scene.set_solver_params(params)
    scene.step(1 / 60)
    stats = scene.get_solver_stats()
    assert stats.convergence_status == k.ConvergenceStatus.STOPPED and stats.max_non_linear_iters == 1
    # A step whose residual "explodes" is undone and reported, and the state is kept.
    params.non_linear_solver.abs_div_tol = 1e-12
    scene.set_solver_params(params)
    before = falling.get_root_transform()
    time_before = scene.get_total_simulation_time()
    scene.step(1 / 60)
    assert scene.get_solver_stats().convergence_status == k.ConvergenceStatus.DIVERGED
    assert falling.get_root_transform() == before and scene.get_total_simulation_time() == time_before
    assert any("diverged" in m for m in logged)


def test_settings_that_cannot_act_say_so_once(scene, logged):
    """A scene with a soft actor steps by the method it is given, so nothing is warned about the method;
    the default settings say nothing either. Every PSD projection mode acts, so none is warned about."""
    warnings = lambda text: [m for m in logged if text in m]
    for method, psd in ((k.IntegrationMethod.BACKWARD_EULER, k.PsdProjectionMode.ALWAYS),
                        (k.IntegrationMethod.BDF2, k.PsdProjectionMode.NEVER)):
        logged.clear()
        scene = k.create_scene("settings")
        params = scene.get_solver_params()
        params.integration_method = method
        params.non_linear_solver.psd_proj_mode = psd
        scene.set_solver_params(params)
        scene.set_solver_params(params)
        tet = k.create_tet_mesh_shape([0, 0, 0, 0.1, 0, 0, 0, 0.1, 0, 0, 0, 0.1], [0, 1, 2, 3])
        scene.create_soft_actor(shape=tet, world_from_local=at(0, 1))
        for _ in range(3):
            scene.step(1 / 60)
        assert not warnings("backward Euler") and not warnings("integration method")
        assert not warnings("PsdProjectionMode")
        k.destroy_scene(scene)


def test_residual_is_the_gradient_of_the_objective(scene, logged):
    # The consistency check compares the residual with central differences of the objective at every
    # iteration: sliding and resting boxes with friction, a spring, gravity.
    ground(scene)
    box(scene, y=0.501, linear_velocity=k.Real3(1.5, 0, 0.5))
    box(scene, y=1.6, half=(0.3, 0.3, 0.3), angular_velocity=k.Real3(0, 1, 0))
    params = scene.get_solver_params()
    params.experimental_eval.consistency_res_norm = True
    # Steps well below the friction's regularisation length (falloff velocity x time step, 0.17 mm):
    # central differences over longer steps see its curvature, not a wrong gradient (near convergence,
    # where the slopes are 1e-10, a step of 1e-7 already shows it at the check's 1e-3; 1e-8 shows the
    # energy's rounding).
    params.experimental_eval.consistency_res_norm_step = 3e-8
    params.non_linear_solver.max_iter = 8
    scene.set_solver_params(params)
    for _ in range(60):
        scene.step(1 / 60)
    assert not [m for m in logged if "not the gradient" in m]


def test_statistics(scene):
    assert scene.get_solver_stats() == k.SolverStats()
    assert scene.get_performance_stats() == k.PerformanceStats()
    scene.step(0.01)
    assert scene.get_solver_stats().convergence_status == k.ConvergenceStatus.NONE  # no dynamic actor
    ball(scene)
    scene.register_pre_step_callback("slow", lambda info: time.sleep(0.01))
    scene.step(0.01)
    assert scene.get_solver_stats().convergence_status == k.ConvergenceStatus.CONVERGED
    perf = scene.get_performance_stats()
    assert perf.pre_step_callbacks_duration_sec >= 0.009
    assert perf.total_step_duration_sec >= perf.pre_step_callbacks_duration_sec + perf.solve_step_duration_sec
    assert perf.solve_step_duration_sec > 0 and perf.recording_step_duration_sec == 0.0


def test_step_releases_the_interpreter_lock(scene):
    ball(scene)
    progress = []
    gate = threading.Event()

    def pre(info):
        gate.wait(5)  # the worker runs while the step waits here

    scene.register_pre_step_callback("wait", pre)

    def worker():
        progress.append(1)
        gate.set()

    thread = threading.Thread(target=worker)
    thread.start()
    scene.step(0.01)
    thread.join()
    assert progress == [1]


def test_another_thread_gets_error_while_a_scene_steps(scene):
    actor = ball(scene)
    inside, release = threading.Event(), threading.Event()
    scene.register_pre_step_callback("hold", lambda info: (inside.set(), release.wait(5)))
    stepper = threading.Thread(target=scene.step, args=(0.01,))
    stepper.start()
    assert inside.wait(5)
    errors = []
    for call in (scene.get_gravity, lambda: scene.step(0.01), actor.get_root_transform, scene.capture_state,
                 lambda: scene.create_rigid_actor(), lambda: actor.set_velocity([0, 0, 0], [0, 0, 0])):
        try:
            call()
        except k.Error as e:
            errors.append(str(e))
    release.set()
    stepper.join()
    assert len(errors) == 6
    assert all("being stepped on another thread" in e for e in errors)
    scene.step(0.01)  # usable again once the step has ended
    assert actor.get_root_transform().translation[1] < 2.0


# ---- actor creation: record and keyword forms ---------------------------------------------------------

def test_create_rigid_actor_forms(scene):
    sphere = k.create_sphere_shape(k.Real3(0, 0, 0), 1.0)
    a = scene.create_rigid_actor(k.RigidActorParams(name="a", shape=sphere))
    b = scene.create_rigid_actor(params=k.RigidActorParams(name="b", shape=sphere))
    c = scene.create_rigid_actor(name="c", shape=sphere, density=2)
    assert [x.get_name() for x in (a, b, c)] == ["a", "b", "c"]
    assert c.get_mass() == pytest.approx(2 * 4 / 3 * math.pi)
    assert scene.create_rigid_actor(shape=sphere, mass=3.0, density=100.0).get_mass() == 3.0  # mass wins
    assert scene.create_rigid_actor(shape=sphere, is_static=None).is_static() is False
    nograv = scene.create_rigid_actor(shape=sphere, has_gravity=0, world_from_local=at(100.0))
    scene.step(0.1)
    assert nograv.get_linear_velocity() == k.Real3(0, 0, 0)
    with pytest.raises(k.Error, match=ERROR_TEXT + "The shape handle does not refer to a shape"):
        scene.create_rigid_actor()  # a default record names no shape
    for call in (lambda: scene.create_rigid_actor("x"), lambda: scene.create_rigid_actor(None),
                 lambda: scene.create_rigid_actor(params=None),
                 lambda: scene.create_rigid_actor(params=k.RigidActorParams(), name="x"),
                 lambda: scene.create_rigid_actor(shape=None), lambda: scene.create_rigid_actor(nonsense=1)):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(RuntimeError, match=cast_error("NoneType", "str", "name")):
        scene.create_rigid_actor(name=None, shape=None)  # converted in order: name fails first
    with pytest.raises(RuntimeError, match=cast_error("list", "bool", "is_static")):
        scene.create_rigid_actor(shape=sphere, is_static=[1])
    with pytest.raises(RuntimeError, match=cast_error("str", "float", "density")):
        scene.create_rigid_actor(shape=sphere, density="dense")
    assert scene.get_num_actors() == 6
    with pytest.raises(k.Error, match="A static rigid actor takes no initial velocity"):
        scene.create_rigid_actor(shape=sphere, is_static=True, linear_velocity=k.Real3(1, 0, 0))
    with pytest.raises(k.Error, match="A given mass or density must be positive"):
        scene.create_rigid_actor(shape=sphere, mass=-1.0)
    with pytest.raises(k.Error, match="A plane can only be the shape of a static body"):
        scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0))
    with pytest.raises(k.Error, match="collider type does not suit"):
        scene.create_rigid_actor(shape=sphere, collider_type=k.ColliderType.MESH)
    assert scene.get_num_actors() == 6


def test_shape_handles_are_shared_not_consumed(scene):
    sphere = k.create_sphere_shape(k.Real3(0, 0, 0), 1.0)
    shapes = k.get_num_shapes()
    actors = [scene.create_rigid_actor(shape=sphere) for _ in range(3)]
    assert k.get_num_shapes() == shapes and sphere.value != 0
    del actors
    gc.collect()
    assert scene.get_num_actors() == 3  # dropping Python objects destroys nothing


def test_initial_velocities_and_layers(scene):
    a = ball(scene, linear_velocity=k.Real3(1, 2, 3), angular_velocity=[0, 0, 1], layer="balls")
    assert a.get_linear_velocity() == k.Real3(1, 2, 3) and a.get_angular_velocity() == k.Real3(0, 0, 1)
    for i in range(30):
        scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 1.0), layer="layer%d" % i)
    with pytest.raises(k.Error, match="at most 32 contact layers"):
        scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 1.0), layer="one too many")


# ---- lookup, destruction and iteration --------------------------------------------------------------------

def test_lookup_destruction_and_iteration(scene):
    seen = []
    assert scene.for_each_actor(seen.append) is None and seen == []
    a, b = ball(scene), ball(scene)
    assert scene.get_actor(a.get_handle()) is a
    assert scene.get_actor(k.ActorHandle()) is None
    with pytest.raises(TypeError):
        scene.get_actor(None)
    scene.for_each_actor(seen.append)
    assert seen == [a, b]
    scene.for_each_actor(lambda actor: 42)  # results are ignored

    def fail(actor):
        raise ValueError("from the callback")

    with pytest.raises(ValueError, match="from the callback"):
        scene.for_each_actor(fail)
    with pytest.raises(TypeError):
        scene.for_each_actor(5)
    scene.for_each_actor(None)  # an empty callable: nothing is called
    scene.destroy_actor(None)
    assert scene.get_num_actors() == 2
    handle = a.get_handle()
    scene.destroy_actor(a)
    assert scene.get_actor(handle) is None and scene.get_num_actors() == 1
    scene.destroy_actor(handle)  # a second time: nothing
    scene.destroy_actor(b.get_handle())
    assert scene.get_num_actors() == 0
    seen.clear()
    scene.for_each_actor(seen.append)
    assert seen == []


def test_destroyed_actor_objects_are_inert(scene):
    a = ball(scene, name="gone")
    handle = a.get_handle()
    scene.destroy_actor(a)
    assert a.get_handle() == handle and a.get_name() == "gone" and a.get_scene() is scene
    assert a.get_root_transform() == k.TransformRT() and a.has_root_transform() is False
    assert a.get_convergence_status() == k.ConvergenceStatus.NONE
    for call in (a.get_mass, a.get_linear_velocity, a.get_contact_params, lambda: a.set_density(1.0),
                 lambda: a.set_root_transform(k.TransformRT()), lambda: a.set_velocity([0, 0, 0], [0, 0, 0])):
        with pytest.raises(k.Error, match=ERROR_TEXT + r"The actor has been destroyed\.$"):
            call()
    scene.destroy_actor(a)  # by the stale object: nothing
    scene.step(0.01)


def test_destroyed_scene_leaves_inert_objects(scene):
    a = ball(scene)
    k.destroy_scene(scene)
    assert a.get_root_transform() == k.TransformRT()
    with pytest.raises(k.Error, match="The actor has been destroyed"):
        a.get_mass()
    with pytest.raises(k.Error, match="The scene has been destroyed"):
        scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 1.0))
    with pytest.raises(k.Error, match="The scene has been destroyed"):
        scene.capture_state()
    scene.step(0.01)  # logged only
    assert scene.get_num_actors() == 0 and scene.get_actor(a.get_handle()) is None


# ---- step callbacks -------------------------------------------------------------------------------------------

def test_callback_order_and_cancellation(scene):
    order = []
    handles = {}
    for name, priority in [("p5", 5), ("p1", 1)]:
        handles[name] = scene.register_pre_step_callback(name, lambda info, n=name: order.append(n), priority)
    handles["post"] = scene.register_post_step_callback("post", lambda info: order.append("post"), priority=-100)
    handles["default"] = scene.register_pre_step_callback("default", lambda info: order.append("default"))
    scene.step(0.01)
    assert order == ["p1", "p5", "default", "post"]
    scene.cancel_callback(handles["p5"])
    scene.cancel_callback(handles["p5"])  # again: ignored
    scene.cancel_callback(k.CallbackHandle())
    order.clear()
    scene.step(0.01)
    assert order == ["p1", "default", "post"]
    with pytest.raises(TypeError):
        scene.register_pre_step_callback("bad", lambda info: None, 1.5)
    with pytest.raises(TypeError):
        scene.register_pre_step_callback("bad", 5)
    with pytest.raises(TypeError):
        scene.register_pre_step_callback(bytearray(b"bad"), lambda info: None)
    with pytest.raises(TypeError):
        scene.cancel_callback(None)


def test_callbacks_cancelled_from_inside_a_callback(scene):
    order = []
    later = []

    def first(info):
        order.append("first")
        scene.cancel_callback(later[0])  # a callback of the same phase that has not run yet
        scene.cancel_callback(own[0])  # and itself

    own = [scene.register_pre_step_callback("first", first, 1)]
    later.append(scene.register_pre_step_callback("second", lambda info: order.append("second"), 2))
    scene.register_pre_step_callback("third", lambda info: order.append("third"), 3)
    scene.step(0.01)
    assert order == ["first", "third"]
    order.clear()
    scene.step(0.01)
    assert order == ["third"]


def test_step_info_and_callback_lifetimes(scene, logged):
    kept = []
    scene.register_post_step_callback("keep", kept.append)
    scene.step(0.025)
    info = kept[0]
    assert info.time_step_sec == 0.025 and info.scene is scene and info.scene is info.scene

    class Owner:
        def visit(self, info):
            self.seen = info.time_step_sec

    owner = Owner()
    alive = weakref.ref(owner)
    handle = scene.register_pre_step_callback("bound", owner.visit)
    del owner
    gc.collect()
    assert alive() is not None  # the registration keeps the bound method's object
    scene.step(0.01)
    assert alive().seen == 0.01
    scene.cancel_callback(handle)
    gc.collect()
    assert alive() is None
    scene.register_pre_step_callback("empty", None)  # an empty callable is never called
    scene.register_pre_step_callback("nested", lambda info: info.scene.step(0.01))
    scene.step(0.01)
    assert any("already being stepped" in m for m in logged)


def test_callback_exception_reaches_the_caller(scene):
    actor = ball(scene)

    def boom(info):
        raise KeyError("boom")

    handle = scene.register_pre_step_callback("boom", boom)
    before = actor.get_root_transform()
    with pytest.raises(KeyError, match="boom"):
        scene.step(0.01)
    assert actor.get_root_transform() == before  # a failing pre-step callback ends the step
    scene.cancel_callback(handle)
    scene.step(0.01)
    assert actor.get_root_transform() != before


def test_destroying_the_scene_inside_a_callback(scene):
    actor = ball(scene)
    scene.register_pre_step_callback("destroy", lambda info: k.destroy_scene(info.scene))
    scene.step(0.01)
    with pytest.raises(k.Error, match="destroyed"):
        actor.get_mass()


# ---- state capture and restore -----------------------------------------------------------------------------------

def populated(scene):
    ground(scene)
    actors = [ball(scene, y=1.0), box(scene, y=3.0, angular_velocity=k.Real3(0, 1, 2))]
    for _ in range(10):
        scene.step(0.01)
    return actors


def poses(actors):
    return [(a.get_root_transform(), a.get_linear_velocity(), a.get_angular_velocity()) for a in actors]


def test_state_handles(scene):
    actors = populated(scene)
    h = scene.capture_state()
    start = poses(actors)
    for _ in range(20):
        scene.step(0.01)
    after = poses(actors)
    last = scene.get_last_time_step()
    scene.step(0.02)
    scene.restore_state(h, False)
    assert poses(actors) == start and scene.get_last_time_step() == 0.01
    for _ in range(20):
        scene.step(0.01)
    assert poses(actors) == after and last == 0.01  # a restored scene steps to the same bits
    scene.restore_state(h, True)
    with pytest.raises(k.Error, match="does not name a captured state"):
        scene.restore_state(h, False)
    scene.release_state(h)
    scene.release_state(h)
    a, b, c = scene.capture_state(), scene.capture_state(), None
    assert scene.is_equal_state(a, b)
    scene.step(0.01)
    c = scene.capture_state()
    assert not scene.is_equal_state(a, c)
    scene.release_all_states()
    assert not scene.is_equal_state(a, a)
    with pytest.raises(TypeError):
        scene.restore_state(None, True)


def test_state_bytes(scene):
    actors = populated(scene)
    data = k.DynamicArrayUint8()
    scene.capture_state_to_bytes(data)
    size = len(data)
    start = poses(actors)
    scene.capture_state_to_bytes(data)
    assert len(data) == 2 * size and list(data)[:size] == list(data)[size:]
    one = k.DynamicArrayUint8(list(data)[:size])
    with pytest.raises(TypeError):
        scene.capture_state_to_bytes([])
    for form in (one, bytes(one), memoryview(bytes(one)), list(one), np.array(list(one), dtype=np.uint8)[::-1][::-1],
                 np.array(list(one)[::-1], dtype=np.uint8)[::-1]):
        scene.step(0.05)
        scene.restore_state_from_bytes(form)
        assert poses(actors) == start
    for bad in ([256], [-1], [1.0]):
        with pytest.raises(TypeError):
            scene.restore_state_from_bytes(bad)
    with pytest.raises(TypeError, match="has no len"):
        scene.restore_state_from_bytes(5)
    scene.step(0.05)
    moved = poses(actors)
    for broken in (b"", bytes(one)[:-1], bytes(one) + b"\0", b"x" * size):
        with pytest.raises(k.Error):
            scene.restore_state_from_bytes(broken)
        assert poses(actors) == moved  # validated before anything changes
    corrupt = bytearray(one)
    corrupt[-8:] = np.array([math.nan], dtype=np.float64).tobytes()  # a NaN in the last number
    with pytest.raises(k.Error):
        scene.restore_state_from_bytes(corrupt)
    assert poses(actors) == moved


def test_state_bytes_of_another_scene(scene):
    actors = populated(scene)
    data = k.DynamicArrayUint8()
    scene.capture_state_to_bytes(data)
    twin = k.create_scene("twin")
    twins = populated(twin)
    twin.step(0.3)
    twin.restore_state_from_bytes(data)  # same composition: compatible
    assert poses(twins) == poses(actors)
    other = k.create_scene("other")
    lone = ball(other)
    with pytest.raises(k.Error, match="different set of actors"):
        other.restore_state_from_bytes(data)
    assert lone.get_root_transform() == at(0, 2.0)
    third = k.create_scene("third")
    ground(third)
    third_actors = [ball(third, y=1.0), ball(third, y=3.0)]  # same count, another shape type
    before = poses(third_actors)
    with pytest.raises(k.Error):
        third.restore_state_from_bytes(data)
    assert poses(third_actors) == before


def test_a_new_actor_takes_a_destroyed_ones_slot_without_aliasing(scene):
    # A rigid actor created after a destruction takes the destroyed one's body slot. The stale object still
    # says it is destroyed, a state captured before the destruction is refused, and the last step's contacts
    # of the destroyed actor are not reported as the new actor's.
    floor = ground(scene)
    kept = ball(scene, y=0.5)
    doomed_shape = k.create_model_shape(box=k.Box(half_extents=k.Real3(0.5, 0.5, 0.5)))
    doomed = scene.create_rigid_actor(shape=doomed_shape, world_from_local=at(3.0, 0.5))
    for _ in range(20):
        scene.step(0.01)
    before = k.DynamicArrayUint8()
    scene.capture_state_to_bytes(before)
    weight = 9.8 * doomed.get_mass()
    assert k.experimental.get_contact_force_world_batch([doomed], [floor]) == pytest.approx(weight, rel=1e-3)
    scene.destroy_actor(doomed)
    with pytest.raises(k.Error, match="different set of actors|other bodies"):
        scene.restore_state_from_bytes(before)
    new = scene.create_rigid_actor(shape=doomed_shape, world_from_local=at(-3.0, 5.0))  # in the box's slot
    assert k.experimental.get_contact_force_world_batch([new], [floor]) == 0.0
    with pytest.raises(k.Error, match="The actor has been destroyed."):
        doomed.get_mass()
    with pytest.raises(k.Error, match="The actor has been destroyed."):
        doomed.set_root_transform(at(0.0, 9.0))
    assert height(new) == 5.0 and new.get_handle() != doomed.get_handle()
    start = poses([kept, new])
    with pytest.raises(k.Error, match="different set of actors|other bodies"):
        scene.restore_state_from_bytes(before)
    assert poses([kept, new]) == start
    after = k.DynamicArrayUint8()
    scene.capture_state_to_bytes(after)
    scene.step(0.05)
    scene.restore_state_from_bytes(after)
    assert poses([kept, new]) == start
    actors = []
    scene.for_each_actor(actors.append)
    assert [a.get_handle() for a in actors] == [floor.get_handle(), kept.get_handle(), new.get_handle()]
    for _ in range(150):  # the new box lands: its contacts are its own
        scene.step(0.01)
    assert k.experimental.get_contact_force_world_batch([new], [floor]) == pytest.approx(
        9.8 * new.get_mass(), rel=1e-3)


def test_capture_state_to_file(scene, tmp_path):
    actors = populated(scene)
    path = tmp_path / "state.json"
    scene.capture_state_to_file(str(path))
    content = json.loads(path.read_text())
    assert content["scene"] == "test" and len(content["actors"]) == 3
    translation = actors[0].get_root_transform().translation
    assert content["actors"][1]["rootTransform"]["translation"] == [translation[0], translation[1], translation[2]]
    scene.capture_state_to_file(os.fsencode(tmp_path / "bytes.json"))
    assert (tmp_path / "bytes.json").exists()
    with pytest.raises(TypeError):
        scene.capture_state_to_file(bytearray(b"x.json"))
    path.write_text("keep me")
    with pytest.raises(k.Error, match="Could not write the state file"):
        scene.capture_state_to_file(str(tmp_path / "missing" / "state.json"))
    assert path.read_text() == "keep me"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bytes.json", "state.json"]


@pytest.mark.parametrize("density, falls", [(1.0, False), (0.0, True)])
def test_boundary_subsampling_reaches_the_contacts(scene, density, falls):
    # A ball has one contact sample (its centre): with a density of 0 it keeps none and falls
    # through the ground; with 1 it rests on it.
    ground(scene)
    sampling = k.BoundarySubsamplingParams(subsampling_density=density)
    b = ball(scene, y=0.5, radius=0.5, boundary_subsampling=sampling)
    for _ in range(60):
        scene.step(1 / 60)
    assert (height(b) < 0.0) == falls
    assert falls or abs(height(b) - 0.5) < 2e-3
