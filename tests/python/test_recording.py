"""Scene recording to HDF5, read back with h5py: exactly the steps and fields asked for, refusal of
unwritable paths, and a recording cut short by killing its process."""
import os
import signal
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest

import kelvo_physics_double as k

ERROR_TEXT = r"^.+\(\d+\): "


@pytest.fixture
def scene(no_context):
    k.initialize(0)
    yield k.create_scene("recorded")


def populate(scene):
    ground = scene.create_rigid_actor(name="ground", shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0),
                                      is_static=True)
    box = scene.create_rigid_actor(name="box", shape=k.create_model_shape(box=k.Box(half_extents=k.Real3(.5, .5, .5))),
                                   world_from_local=k.TransformRT(translation=k.Real3(0, 0.5, 0)))
    return ground, box


def group(f, actor):
    return f["actors/%d" % actor.get_handle().value]


def rows_of(table, actor):
    """The row mask of an actor in a state table."""
    return table["handle"][:] == actor.get_handle().value


def test_default_params_record_dynamic_state_only(scene, tmp_path):
    ground, box = populate(scene)
    path = str(tmp_path / "run.h5")
    assert not scene.is_recording()
    scene.start_recording(path, k.RecordingParams())
    assert scene.is_recording()
    heights = []
    for _ in range(5):
        scene.step(0.01)
        heights.append(box.get_root_transform().translation[1])
    scene.stop_recording()
    assert not scene.is_recording()
    scene.step(0.01)  # not recorded
    with h5py.File(path, "r") as f:
        assert f.attrs["format_version"] == 1
        assert list(f["steps/time"]) == pytest.approx([0.01 * (i + 1) for i in range(5)], abs=1e-15)
        assert list(f["steps/time_step"]) == [0.01] * 5
        b = group(f, box)
        assert b.attrs["name"] == b"box" and b.attrs["is_static"] == 0 and "mass_matrix" not in b
        assert group(f, ground).attrs["is_static"] == 1
        state = f["dynamic_state"]
        assert sorted(state.keys()) == ["angular_velocity", "handle", "linear_velocity", "position", "rotation", "step"]
        assert list(state["handle"]) == [box.get_handle().value] * 5  # only the dynamic actor
        assert list(state["step"]) == [0, 1, 2, 3, 4]
        assert state["position"].shape == (5, 3) and state["rotation"].shape == (5, 4)
        assert list(state["position"][:, 1]) == heights
        assert sorted(f.keys()) == ["actors", "dynamic_state", "params", "steps"]  # no static state, no contacts


def test_every_switch_adds_its_fields(scene, tmp_path):
    ground, box = populate(scene)
    path = str(tmp_path / "all.h5")
    scene.start_recording(path, k.RecordingParams.all())
    for _ in range(3):
        scene.step(0.01)
    scene.stop_recording()
    with h5py.File(path, "r") as f:
        assert f["params"].attrs["record_contact_points"] == 1
        b = group(f, box)
        assert b["mass_matrix"].shape == (6, 6)
        assert np.diag(b["mass_matrix"])[:3] == pytest.approx([box.get_mass()] * 3)
        static = f["static_state"]
        assert sorted(static.keys()) == ["handle", "position", "rotation", "step"]  # static: pose only
        assert list(static["handle"]) == [ground.get_handle().value] * 3 and list(static["step"]) == [0, 1, 2]
        contacts = f["contacts"]
        steps = contacts["step"][:]
        assert set(steps) == {0, 1, 2} and np.all(np.diff(steps) >= 0)
        last = steps == 2
        ids, values = contacts["ids"][:][last], contacts["values"][:][last]
        assert len(ids) >= 4 and contacts["values"].shape == (len(steps), 23) and contacts["ids"].shape[1] == 5
        # recorded for the dynamic box; its samples against the ground
        assert set(ids[:, 0]) == {box.get_handle().value} and set(ids[:, 1]) == {box.get_handle().value}
        assert set(ids[:, 2]) == {ground.get_handle().value}
        forces = values[:, 10:13]  # distance, pos_a, pos_b, normal, then force
        assert forces[:, 1].sum() > 0 and np.allclose(values[:, 7:10], [0, 1, 0])


def test_restart_and_actors_created_while_recording(scene, tmp_path):
    ground, box = populate(scene)
    first, second = str(tmp_path / "a.h5"), str(tmp_path / "b.h5")
    scene.start_recording(first, k.RecordingParams())
    scene.step(0.01)
    scene.start_recording(second, k.RecordingParams())  # replaces the first recording
    scene.step(0.01)
    late = scene.create_rigid_actor(name="late", shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.1),
                                    world_from_local=k.TransformRT(translation=k.Real3(3, 1, 0)))
    scene.step(0.01)
    scene.destroy_actor(box)
    scene.step(0.01)
    scene.stop_recording()
    scene.stop_recording()  # twice: nothing more
    with h5py.File(first, "r") as f:
        assert len(f["steps/time"]) == 1
    with h5py.File(second, "r") as f:
        assert len(f["steps/time"]) == 3
        state = f["dynamic_state"]
        assert list(state["step"][rows_of(state, box)]) == [0, 1]
        assert list(state["step"][rows_of(state, late)]) == [1, 2] and group(f, late).attrs["created_step"] == 1


def test_unwritable_path_records_nothing(scene, tmp_path):
    populate(scene)
    blocker = tmp_path / "file"
    blocker.write_text("not a folder")
    existing = tmp_path / "keep.h5"
    existing.write_bytes(b"old contents")
    for bad in (str(blocker / "run.h5"), "", str(tmp_path)):
        with pytest.raises(k.Error, match=ERROR_TEXT + "Cannot record to"):
            scene.start_recording(bad, k.RecordingParams())
        assert not scene.is_recording()
    scene.step(0.01)
    assert sorted(os.listdir(tmp_path)) == ["file", "keep.h5"]  # no temporary left behind
    with pytest.raises(TypeError):
        scene.start_recording(str(existing), None)
    assert existing.read_bytes() == b"old contents"


def test_killed_recording_is_readable(tmp_path):
    """A recording process killed (no stop, no close, no exit handlers) between two steps leaves a file that
    holds every step it completed."""
    path = str(tmp_path / "killed.h5")
    code = textwrap.dedent("""
        import sys
        import time
        import kelvo_physics_double as k
        k.initialize(0)
        scene = k.create_scene("killed")
        box = scene.create_rigid_actor(name="ball", shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.5),
                                       world_from_local=k.TransformRT(translation=k.Real3(0, 100, 0)))
        scene.start_recording(sys.argv[1], k.RecordingParams.all())
        for step in range(1, 1000):
            scene.step(0.01)
            print(step, flush=True)
            if step == int(sys.argv[2]):
                time.sleep(60)  # killed here
    """)
    steps = 150
    child = subprocess.Popen([sys.executable, "-c", code, path, str(steps)], stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ))
    try:
        for _ in range(steps):
            last = int(child.stdout.readline())
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    assert last == steps and child.returncode == -signal.SIGKILL
    with h5py.File(path, "r") as f:
        assert len(f["steps/time"]) == steps
        assert f["steps/time"][-1] == pytest.approx(0.01 * steps)
        (actor,) = f["actors"].values()
        assert actor.attrs["name"] == b"ball"
        assert list(f["dynamic_state/step"]) == list(range(steps))
        heights = f["dynamic_state/position"][:, 1]
        assert heights[-1] == pytest.approx(100 - 0.5 * 9.8 * (0.01 * steps) ** 2, abs=0.1)
        assert np.all(np.diff(heights) < 0)  # falling, step after step


def test_articulated_actors_record_their_joint_state_and_targets(scene, tmp_path):
    """An articulated actor's rows: the root and centre-of-mass velocity in the dynamic state table, its joint
    pose and velocities every step, and its pose controller's target and gains while it has one (and
    record_target_state asks for them)."""
    J = k.ArticulatedJointType
    inertia = k.Real6(1e-3, 0, 0, 1e-3, 0, 1e-3)
    links = [k.ArticulatedLinkParams(parent_link=-1, mass=1.0, center_of_mass=k.Real3(0, -0.5, 0),
                                     moment_of_inertia=inertia),
             k.ArticulatedLinkParams(parent_link=0, mass=1.0, center_of_mass=k.Real3(0, -0.5, 0),
                                     moment_of_inertia=inertia)]
    joints = [k.ArticulatedJointParams(type=J.REVOLUTE, axis=k.Real3(0, 0, 1)),
              k.ArticulatedJointParams(type=J.REVOLUTE, axis=k.Real3(0, 0, 1),
                                       parent_link_from_joint=k.TransformRT(translation=k.Real3(0, -1, 0)))]
    arm = scene.create_articulated_actor(name="arm", links=links, joints=joints)
    arm.set_articulated_pose_from_joints([0.3, -0.2])
    path = str(tmp_path / "arm.h5")
    for params in (k.RecordingParams(), k.RecordingParams(record_target_state=False)):
        scene.start_recording(path, params)
        poses, velocities, targets = [], [], []
        for step in range(4):
            if step == 2:
                arm.add_articulated_pose_controller(k.PoseControllerParams(
                    joint_tracking=[k.PoseTrackingParams(stiffness=50.0, damping=2.0, saturation=0.5)]))
                arm.set_articulated_target_pose([0.1, 0.0])
            scene.step(0.01)
            poses.append(np.zeros(2))
            arm.get_articulated_pose(poses[-1])
            velocities.append(np.zeros(2))
            arm.get_articulated_joint_velocities(velocities[-1])
        scene.stop_recording()
        arm.remove_articulated_pose_controller()
        with h5py.File(path, "r") as f:
            g = group(f, arm)
            assert g.attrs["type"] == b"ARTICULATED" and g.attrs["name"] == b"arm" and g.attrs["is_static"] == 0
            np.testing.assert_array_equal(g["joint_state/step"][:], [0, 1, 2, 3])
            np.testing.assert_array_equal(g["joint_state/pose"][:], poses)
            np.testing.assert_array_equal(g["joint_state/velocities"][:], velocities)
            rows = rows_of(f["dynamic_state"], arm)
            assert rows.sum() == 4
            root = arm.get_root_transform()
            assert list(f["dynamic_state/position"][rows][-1]) == list(root.translation)
            assert list(f["dynamic_state/linear_velocity"][rows][-1]) == list(arm.get_linear_velocity())
            if params.record_target_state:
                np.testing.assert_array_equal(g["targets/step"][:], [2, 3])
                np.testing.assert_array_equal(g["targets/pose"][:], [[0.1, 0.0]] * 2)
                # per link: position, rotation and joint tracking (stiffness, damping, saturation)
                np.testing.assert_array_equal(g["targets/tracking"][:],
                                              [[0.0, 0.0, -1.0, 0.0, 0.0, -1.0, 50.0, 2.0, 0.5] * 2] * 2)
            else:
                assert "targets" not in g
