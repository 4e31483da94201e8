"""SDF distances of an actor's active contact samples: the numbers the contact energy used, the view
record's arrays kept readable, and the errors of misuse."""

import copy

import numpy as np
import pytest

import kelvo_physics_double as k


@pytest.fixture
def scene(no_context):
    k.initialize(0)
    yield k.create_scene("sdf")


def resting_box(scene):
    scene.create_rigid_actor(name="ground", shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
    shape = k.create_model_shape(box=k.Box(half_extents=k.Real3(0.5, 0.5, 0.5)))
    return scene.create_rigid_actor(name="box", shape=shape, world_from_local=k.TransformRT(translation=k.Real3(0, 0.5, 0)))


def test_sdf_distances_of_a_box_on_a_plane_are_its_sample_heights(scene):
    box = resting_box(scene)
    assert box.is_query_supported(k.QueryType.SDF_DISTANCES)
    box.register_query(k.QueryType.SDF_DISTANCES)
    box.register_query(k.QueryType.CONTACT_POINTS)
    for _ in range(20):
        scene.step(0.01)
    sdf = box.get_sdf_distances()
    n = len(sdf.sample_indices)
    # the samples of the bottom face: its 4 corners (shared by its two triangles on their diagonal) and the
    # 3 inner points of each triangle
    assert n == 4 + 2 * 3
    assert len(sdf.world_positions) == len(sdf.distances) == len(sdf.distance_grads) == n
    assert len(set(np.asarray(sdf.sample_indices))) == n
    positions = np.array([p.tolist() for p in sdf.world_positions])
    distances = np.asarray(sdf.distances)
    # Against the plane y = 0 the signed distance is the height, its gradient the plane's normal, and a
    # resting box sits inside the contact layer.
    np.testing.assert_allclose(distances, positions[:, 1], atol=1e-12)
    reach = box.get_contact_params().penalty_threshold_default
    assert np.all(np.abs(distances) < reach), (distances, reach)
    np.testing.assert_allclose([g.tolist() for g in sdf.distance_grads], [[0, 1, 0]] * n, atol=1e-12)
    assert sdf.max_sdf_far_distance_evaluation == 0.0
    # The same samples as the contact points.
    points = box.get_contact_points_world()
    assert sorted(p.sample_index for p in points) == sorted(np.asarray(sdf.sample_indices))
    np.testing.assert_allclose(sorted(p.distance for p in points), sorted(distances), atol=1e-15)
    # A view record: copies are refused.
    with pytest.raises(TypeError, match="SdfDistances cannot be copied"):
        copy.copy(sdf)
    with pytest.raises(TypeError, match="SdfDistances cannot be copied"):
        copy.deepcopy(sdf)


def test_sdf_distances_need_the_query_and_a_step(scene):
    box = resting_box(scene)
    with pytest.raises(k.Error, match="register QueryType.SDF_DISTANCES"):
        box.get_sdf_distances()
    handle = box.register_query(k.QueryType.SDF_DISTANCES)
    with pytest.raises(k.Error, match="register QueryType.SDF_DISTANCES"):
        box.get_sdf_distances()
    scene.step(0.0)
    assert len(box.get_sdf_distances().distances) == 0  # nothing touched yet
    box.cancel_query(handle)
    with pytest.raises(k.Error):
        box.get_sdf_distances()
    scene.destroy_actor(box)
    with pytest.raises(k.Error, match="The actor has been destroyed."):
        box.get_sdf_distances()


def test_recorded_sdf_distances_are_the_queried_ones(scene, tmp_path):
    h5py = pytest.importorskip("h5py")
    box = resting_box(scene)
    box.register_query(k.QueryType.SDF_DISTANCES)
    path = str(tmp_path / "run.h5")
    scene.start_recording(path, k.RecordingParams(record_sdf_distances=True))
    for _ in range(3):
        scene.step(0.01)
    scene.stop_recording()
    sdf = box.get_sdf_distances()
    with h5py.File(path, "r") as f:
        group = f["sdf_distances"]
        last = group["step"][:] == 2
        assert set(group["step"][:]) == {0, 1, 2}
        ids = group["ids"][:][last]
        values = group["values"][:][last]
    assert list(ids[:, 0]) == [box.get_handle().value] * len(sdf.distances)
    assert list(ids[:, 1]) == list(np.asarray(sdf.sample_indices))
    np.testing.assert_array_equal(values[:, 0], np.asarray(sdf.distances))
    np.testing.assert_array_equal(values[:, 1:4], [p.tolist() for p in sdf.world_positions])
    np.testing.assert_array_equal(values[:, 4:7], [g.tolist() for g in sdf.distance_grads])
