"""Input no step can keep finite is refused where it enters, and long runs of creating and
destroying actors keep their memory flat."""
import gc
import os
import resource

import numpy as np
import pytest

import kelvo_physics_double as k

X = k.experimental

BOX_FACES = [0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 2, 3, 7, 2, 7, 6, 1, 2, 6, 1, 6, 5, 0, 4, 7, 0, 7, 3]
CUBE_TETS = [0, 1, 3, 7, 0, 5, 1, 7, 0, 2, 3, 7, 0, 6, 2, 7, 0, 4, 5, 7, 0, 6, 4, 7]
# AddressSanitizer holds freed memory back in its quarantine (256 MB by default), so the resident size
# says nothing about what the engine gives back there.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.fixture
def scene(no_context):
    k.initialize(0)
    yield k.create_scene("bounded")


def box_coordinates(half, corner_x=None):
    corners = [(-1, -1, -1), (1, -1, -1), (1, 1, -1), (-1, 1, -1), (-1, -1, 1), (1, -1, 1), (1, 1, 1), (-1, 1, 1)]
    coords = [half * c for p in corners for c in p]
    if corner_x is not None:
        coords[0] = corner_x
    return coords


def soft_cube(scene):
    coords = [0.2 * ((c >> a) & 1) - 0.1 for c in range(8) for a in range(3)]
    return scene.create_soft_actor(shape=k.create_tet_mesh_shape(coords, CUBE_TETS))


# ---- input that cannot give a finite state ------------------------------------------------------------

@pytest.mark.parametrize("corner_x", [-2e183, 1.0000001e150, float("inf"), float("nan")])
def test_mesh_coordinates_beyond_the_bound_are_refused(scene, corner_x):
    with pytest.raises(k.Error, match="node coordinate is not finite or beyond 1e150 in size"):
        k.create_tri_mesh_shape(box_coordinates(0.5, corner_x), BOX_FACES)
    k.create_tri_mesh_shape(box_coordinates(0.5, -1e150), BOX_FACES)  # the bound itself is accepted


def test_a_body_whose_mass_properties_overflow_is_refused(scene):
    # A cube of side 2e100 has a finite mass (8e303 at unit density) but an infinite inertia.
    huge = k.create_tri_mesh_shape(box_coordinates(1e100), BOX_FACES)
    with pytest.raises(k.Error, match="mass properties are not finite"):
        scene.create_rigid_actor(shape=huge, density=1.0)
    assert scene.get_num_actors() == 0
    # The same shape as a static body needs no mass; a moderate one steps to finite values.
    scene.create_rigid_actor(shape=huge, is_static=True)
    box = scene.create_rigid_actor(shape=k.create_tri_mesh_shape(box_coordinates(0.5), BOX_FACES),
                                   world_from_local=k.TransformRT(translation=k.Real3(0.0, 1e100 + 10.0, 0.0)))
    scene.step(0.01)
    assert np.isfinite(list(box.get_root_transform().translation)).all()


@pytest.mark.parametrize("setter", ["set_node_positions_local", "set_node_velocities_local", "set_displacements"])
@pytest.mark.parametrize("value, message", [
    (1e308, "at most 1e150 in size"), (-1e151, "at most 1e150 in size"), (float("nan"), "must be finite"),
    (float("inf"), "must be finite")])
def test_soft_node_state_beyond_the_bound_is_refused(scene, setter, value, message):
    soft = soft_cube(scene)
    before = list(soft.get_node_positions_local())
    values = [0.0] * len(before)
    values[0] = value
    with pytest.raises(k.Error, match=message):
        getattr(soft, setter)(values)
    assert list(soft.get_node_positions_local()) == before
    logged = []
    k.set_log_callback(lambda channel, text, file, line: logged.append(text))
    try:
        scene.step(0.01)
    finally:
        k.set_log_callback(None)
    assert not [t for t in logged if "ASSERTION" in t or "diverged" in t]
    assert np.isfinite(list(soft.get_node_positions_local())).all()


@pytest.mark.parametrize("call", [
    lambda scene: scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 1.0),
                                           world_from_local=k.TransformRT(translation=k.Real3(2e150, 0, 0))),
    lambda scene: scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 1.0)).set_root_transform(
        k.TransformRT(translation=k.Real3(0, -1e308, 0))),
    lambda scene: scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 1.0))
    .set_center_of_mass_transform(k.TransformRT(translation=k.Real3(0, 0, 1e200))),
    lambda scene: soft_cube(scene).set_root_transform(k.TransformRT(translation=k.Real3(1e308, 0, 0))),
], ids=["rigid creation", "rigid root transform", "rigid centre of mass", "soft root transform"])
def test_placements_beyond_the_bound_are_refused(scene, call):
    with pytest.raises(k.Error, match="at most 1e150 in size"):
        call(scene)
    scene.step(0.01)
    actors = []
    scene.for_each_actor(actors.append)
    for actor in actors:
        assert np.isfinite(list(actor.get_root_transform().translation)).all()


def resting_box(scene):
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
    return scene.create_rigid_actor(shape=k.create_model_shape(box=k.Box(half_extents=k.Real3(0.5, 0.5, 0.5))),
                                    world_from_local=k.TransformRT(translation=k.Real3(0, 0.5, 0)))


def resting_cube(scene):
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
    coords = [0.2 * ((c >> a) & 1) - 0.1 + (0.1 if a == 1 else 0.0) for c in range(8) for a in range(3)]
    return scene.create_soft_actor(shape=k.create_tet_mesh_shape(coords, CUBE_TETS))


def swinging_arm(scene):
    link = lambda parent: k.ArticulatedLinkParams(parent_link=parent, mass=1.0, shape=k.create_sphere_shape(
        k.Real3(0, 0, 0), 0.05), moment_of_inertia=k.Real6(1e-3, 0, 0, 1e-3, 0, 1e-3))
    joint = k.ArticulatedJointParams(type=k.ArticulatedJointType.REVOLUTE, axis=k.Real3(0, 0, 1),
                                     parent_link_from_joint=k.TransformRT(translation=k.Real3(0.2, 0, 0)))
    arm = scene.create_articulated_actor(links=[link(-1), link(0)], joints=[joint, joint],
                                         world_from_root=k.TransformRT(translation=k.Real3(0, 2, 0)))
    arm.add_articulated_pose_controller(k.PoseControllerParams())
    return arm


R6 = (1.0, 0.0, 0.0, 1.0, 0.0, 1.0)
SETTERS = {
    "rigid velocity": (resting_box, lambda a, v: a.set_velocity(k.Real3(v, 0, 0), k.Real3(0, 0, 0))),
    "rigid angular velocity": (resting_box, lambda a, v: a.set_velocity(k.Real3(0, 0, 0), k.Real3(0, v, 0))),
    "rigid density": (resting_box, lambda a, v: a.set_density(v)),
    "rigid mass": (resting_box, lambda a, v: a.set_inertia_properties(v, k.Real3(0, 0, 0), k.Real6(*R6))),
    "rigid centre of mass": (resting_box, lambda a, v: a.set_inertia_properties(1.0, k.Real3(v, 0, 0), k.Real6(*R6))),
    "rigid inertia": (resting_box, lambda a, v: a.set_inertia_properties(1.0, k.Real3(0, 0, 0),
                                                                        k.Real6(v, *R6[1:]))),
    "rigid force": (resting_box, lambda a, v: a.set_external_forces_on_dofs([0], [v])),
    "rigid torque": (resting_box, lambda a, v: a.set_external_forces_on_dofs([4], [v])),
    "rigid root transform": (resting_box, lambda a, v: a.set_root_transform(k.TransformRT(translation=k.Real3(0, v, 0)))),
    "soft velocities": (resting_cube, lambda a, v: a.set_node_velocities_local([v] + [0.0] * 23)),
    "soft displacements": (resting_cube, lambda a, v: a.set_displacements([v] + [0.0] * 23)),
    "soft force": (resting_cube, lambda a, v: a.set_external_forces_on_dofs([0], [v])),
    "soft density": (resting_cube, lambda a, v: a.set_density(v)),
    "joint coordinates": (swinging_arm, lambda a, v: a.set_articulated_pose_from_joints([v, 0.0])),
    "joint velocities": (swinging_arm, lambda a, v: a.set_articulated_joint_velocities([0.0, v])),
    "joint target": (swinging_arm, lambda a, v: a.set_articulated_target_pose([v, 0.0])),
    "joint target velocity": (swinging_arm, lambda a, v: a.set_articulated_target_velocity([0.0, v])),
}


@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf"), 1e308, 1e200, 1e151])
@pytest.mark.parametrize("setter", list(SETTERS))
def test_setters_refuse_what_the_step_cannot_keep_finite(scene, setter, value):
    make, call = SETTERS[setter]
    actor = make(scene)
    logged = []
    k.set_log_callback(lambda channel, text, file, line: logged.append(text))
    try:
        try:
            call(actor, value)
        except k.Error:
            pass  # refused: nothing changed
        for _ in range(3):
            scene.step(0.01)
    finally:
        k.set_log_callback(None)
    actors = []
    scene.for_each_actor(actors.append)  # the links of an articulated actor too
    for each in actors:
        pose = each.get_root_transform()
        assert np.isfinite(list(pose.translation) + list(pose.rotation.tolist())).all(), each.get_name()
    assert not [t for t in logged if "ASSERTION" in t or "diverged" in t or "not finite" in t], logged


# ---- destroyed actors give their memory back ----------------------------------------------------------

def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / (1 << 20)


def test_create_and_destroy_keeps_memory_flat(scene):
    mesh = k.create_tri_mesh_shape(box_coordinates(0.5), BOX_FACES)

    def churn(count):
        for _ in range(count):
            scene.destroy_actor(scene.create_rigid_actor(shape=mesh))
        gc.collect()

    churn(2000)  # warm-up: containers reach their working size
    before = rss_mb()
    churn(10000)
    grown = rss_mb() - before
    # A destroyed actor keeps nothing once no Python object refers to it: not its body's contact samples
    # (which made it 8 kB and more, growing with the shape), nor its record or world slot.
    assert UNDER_ASAN or grown < 10000 * 64 / (1 << 20), grown
    stale = scene.create_rigid_actor(shape=mesh)
    scene.destroy_actor(stale)
    with pytest.raises(k.Error, match="The actor has been destroyed."):
        stale.get_mass()
    assert scene.get_num_actors() == 0


def make_rigid(scene):
    return scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.2))


def make_soft(scene):
    return soft_cube(scene)


def link_params(parent, name=""):
    return k.ArticulatedLinkParams(name=name, parent_link=parent, mass=1.0, shape=k.create_sphere_shape(
        k.Real3(0, 0, 0), 0.2), moment_of_inertia=k.Real6(1e-3, 0, 0, 1e-3, 0, 1e-3))


def revolute(offset):
    return k.ArticulatedJointParams(type=k.ArticulatedJointType.REVOLUTE, axis=k.Real3(0, 0, 1),
                                    parent_link_from_joint=k.TransformRT(translation=k.Real3(offset, 0, 0)))


def make_arm(scene):
    return scene.create_articulated_actor(k.ArticulatedActorParams(links=[link_params(-1), link_params(0)],
                                                                   joints=[revolute(0.0), revolute(0.3)]))


def make_skinned(scene):
    return scene.create_soft_skinned_actor(
        skeleton_params=k.ArticulatedActorParams(links=[link_params(-1, "upper"), link_params(0, "lower")],
                                                 joints=[revolute(0.0), revolute(0.3)]),
        soft_params=[k.SoftActorParams(shape=k.create_tet_mesh_shape(
            [0.2 * ((c >> a) & 1) - 0.1 for c in range(8) for a in range(3)], CUBE_TETS), has_gravity=False)],
        soft_attach_links=["upper"], has_gravity=True, has_inertia=True, has_stress=True)


def make_rod(scene):
    nodes = [k.Real3(i / 4, 1.0, 0.0) for i in range(5)]
    shape = k.create_model_shape(X.generate_tubular_rod_model_data(nodes, [k.Real3(0, 0, 1)] * 4, 0.02, 6, False))
    return X.create_rod_actor(scene, X.RodActorParams(shape=shape))


def make_shell(scene):
    coords = [0.0, 1.0, 0.0, 1.0, 1.0, 0.0, 1.0, 1.0, 1.0, 0.0, 1.0, 1.0]
    return X.create_shell_actor(scene, X.ShellActorParams(shape=k.create_tri_mesh_shape(coords, [0, 2, 1, 0, 3, 2])))


@pytest.mark.parametrize("make", [make_rigid, make_soft, make_arm, make_skinned, make_rod, make_shell],
                         ids=["rigid", "soft", "articulated", "soft-skinned", "rod", "shell"])
def test_captured_state_does_not_grow_with_destroyed_actors(scene, make):
    state = k.DynamicArrayUint8()

    def captured_bytes_after(pairs):
        for _ in range(pairs):
            scene.destroy_actor(make(scene))
        state.clear()
        scene.capture_state_to_bytes(state)
        return len(state)

    first = captured_bytes_after(1)
    assert captured_bytes_after(200) == first


def test_short_soak_keeps_memory_flat(no_context):
    # The short run of the soak (tests/python/soak.py; its long mode is run by hand).
    from soak import soak
    grown, destroyed, diverged = soak(operations=5000)
    assert destroyed > 1000
    assert diverged == 0
    assert grown < 20.0, (grown, destroyed)


def test_short_soak_with_articulated_actors_keeps_memory_flat(no_context):
    # The same with articulated and soft-skinned actors among the rigid ones (their links, joint-limit and
    # pose constraints, nested soft actors and skin ties go with them).
    from soak import soak
    grown, destroyed, diverged = soak(operations=3000, with_articulated=True)
    assert destroyed > 600
    assert diverged == 0  # no arm is made inside another body
    assert UNDER_ASAN or grown < 20.0, (grown, destroyed)


# Bytes a destroyed object may keep, by kind: an actor of any kind (an articulated one with its links and joint
# constraints) or a constraint gives its record back once no Python object refers to it, and a new body of its
# kind takes its world slot (a new constraint its world id), so they keep nothing (the bounds are the
# measurement's noise). A destroyed scene goes too once nothing refers to it (its stale Python objects kept here
# hold 50 of them).
CHURN_BOUNDS = [
    ("rigid", 20000, 16),
    ("filtered rigid", 5000, 16),  # its 40 pairs in the body contact filter (8 bytes each) go with it
    ("soft", 5000, 16),
    ("viewed soft", 5000, 16),  # views held its memory past the destruction, then let it go
    ("articulated", 5000, 16),
    ("soft-skinned", 2000, 16),
    ("rod", 10000, 16),
    ("shell", 5000, 16),
    ("scene", 5000, 64),  # its world, its actors' records and its own
    ("constraint", 20000, 16),
]


def test_objects_of_a_destroyed_scene_outlive_its_python_object(no_context):
    # An actor, a constraint and the debug draw of a destroyed scene whose Scene object went keep its record:
    # each still answers as a tombstone, and the actor reaches the scene's.
    k.initialize(0)
    scene = k.create_scene("gone")
    actor = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.1))
    constraint = scene.create_rigid_pivot_position_constraint(actor=actor.get_handle())
    draw = scene.get_debug_draw()
    k.destroy_scene(scene)
    del scene
    gc.collect()
    with pytest.raises(k.Error, match="The actor has been destroyed."):
        actor.get_contact_params()
    with pytest.raises(k.Error, match="The constraint has been destroyed."):
        constraint.set_stiffness(1.0)
    draw.enable(True)
    assert draw.gather_data() == k.DebugDrawData()
    again = actor.get_scene()
    assert again.get_name() == "gone" and not k.is_valid_scene(again)
    with pytest.raises(k.Error, match="The scene has been destroyed."):
        again.capture_state_to_bytes(k.DynamicArrayUint8())
    del actor, constraint
    gc.collect()
    k.shutdown()
    assert again.get_name() == "gone"
    again.step(0.01)  # a tombstone: logged, no step


@pytest.mark.parametrize("kind,count,bound", CHURN_BOUNDS, ids=[c[0] for c in CHURN_BOUNDS])
def test_destroyed_objects_give_their_memory_back(kind, count, bound):
    # In a child interpreter, so that the resident set is this churn's alone.
    import os
    import subprocess
    import sys
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, os.path.join(here, "churn_memory.py"), kind, str(count)],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    grown, raised, checked = out.stdout.split()
    # (Under AddressSanitizer the child's freed memory waits in the quarantine: its size measures nothing.)
    assert UNDER_ASAN or float(grown) < bound, (kind, grown)
    # Every stale object still says it has been destroyed (and the step over the dead slots ran).
    assert int(raised) == int(checked) == 50


# ---- a new actor in a destroyed one's world slot ------------------------------------------------------

def box_link(scene, y):
    """A 0.1 m cube link of 1.5 kg on a FREE joint, its centre at height y: (actor, link actor)."""
    shape = k.create_model_shape(box=k.Box(half_extents=k.Real3(0.05, 0.05, 0.05)))
    actor = scene.create_articulated_actor(links=[k.ArticulatedLinkParams(shape=shape, mass=1.5)],
                                           joints=[k.ArticulatedJointParams(type=k.ArticulatedJointType.FREE)],
                                           world_from_root=k.TransformRT(translation=k.Real3(0.0, y, 0.0)))
    return actor, scene.get_actor(actor.get_nested_link_actors()[0])


def node_body(scene, y, kind):
    """A 0.4 m rod along x or a 0.4 m square sheet, its nodes' spheres (radius 0.01 m) at height y."""
    if kind == "rod":
        nodes = [k.Real3(0.04 * i, 0.0, 0.0) for i in range(11)]
        params = X.RodActorParams(shape=k.create_model_shape(X.generate_tubular_rod_model_data(
            nodes, [k.Real3(0, 0, 1)] * 10, 0.02, 6, False)), world_from_local=k.TransformRT(
            translation=k.Real3(-0.2, y, 0.0)))
        params.material.axial_stiffness = 1e4
        create = X.create_rod_actor
    else:
        ids = lambda i, j: i + 5 * j
        coords = [c for j in range(5) for i in range(5) for c in (0.1 * i, 0.0, 0.1 * j)]
        tris = [t for j in range(4) for i in range(4)
                for t in (ids(i, j), ids(i + 1, j + 1), ids(i + 1, j), ids(i, j), ids(i, j + 1), ids(i + 1, j + 1))]
        params = X.ShellActorParams(shape=k.create_tri_mesh_shape(coords, tris), world_from_local=k.TransformRT(
            translation=k.Real3(-0.2, y, -0.2)))
        create = X.create_shell_actor
    params.point_cloud_collider.radius = 0.01
    actor = create(scene, params)
    return actor, actor


def body_height(actor):
    if actor.get_type() in (k.ActorType.ROD, k.ActorType.SHELL):
        local = np.asarray(actor.get_node_positions_local()).reshape(-1, 3)
        return float(local[:, 1].mean()) + actor.get_root_transform().translation[1]
    return actor.get_center_of_mass_transform().translation[1]


# Each kind placed touching the ground (its contact samples pressed) or at a height.
SLOT_KINDS = {
    "articulated": (lambda scene, y: box_link(scene, y), 0.049),
    "rod": (lambda scene, y: node_body(scene, y, "rod"), 0.009),
    "shell": (lambda scene, y: node_body(scene, y, "shell"), 0.009),
}


@pytest.mark.parametrize("kind", SLOT_KINDS)
def test_a_new_actor_in_a_destroyed_ones_slot_never_aliases_it(scene, kind):
    # A destroyed actor's world slot goes to the next actor of its kind. The stale object still says it is
    # destroyed, the old actor's contacts are not the new one's, a state captured before the reuse is refused
    # (and changes nothing) while one captured after it restores, and the new actor falls freely: nothing of
    # the old one (its constraints, contacts) acts on it.
    make, resting = SLOT_KINDS[kind]
    h, g = 0.01, -scene.get_gravity()[1]
    floor = scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
    doomed, doomed_side = make(scene, resting)
    for _ in range(10):
        scene.step(h)
    assert X.get_contact_force_world_batch([doomed_side], [floor]) > 0.0
    before = k.DynamicArrayUint8()
    scene.capture_state_to_bytes(before)
    scene.destroy_actor(doomed)
    with pytest.raises(k.Error):
        scene.restore_state_from_bytes(before)

    fresh, side = make(scene, 5.0)
    state = k.DynamicArrayUint8()
    scene.capture_state_to_bytes(state)
    assert len(state) == len(before)  # the same slots: the destroyed one's was taken
    assert X.get_contact_force_world_batch([side], [floor]) == 0.0
    for stale in {doomed, doomed_side}:
        with pytest.raises(k.Error, match="The actor has been destroyed."):
            stale.get_mass()
    with pytest.raises(k.Error):
        scene.restore_state_from_bytes(before)
    again = k.DynamicArrayUint8()
    scene.capture_state_to_bytes(again)
    assert bytes(again) == bytes(state)

    start, n = body_height(side), 5
    for _ in range(n):
        scene.step(h)
    # Backward Euler in free fall: v_i = i g h, so the drop after n steps is g h² n (n + 1) / 2.
    assert start - body_height(side) == pytest.approx(g * h * h * n * (n + 1) / 2, rel=1e-6)
    scene.restore_state_from_bytes(state)
    again = k.DynamicArrayUint8()
    scene.capture_state_to_bytes(again)
    assert bytes(again) == bytes(state)
    assert body_height(side) == pytest.approx(start, abs=1e-12)
