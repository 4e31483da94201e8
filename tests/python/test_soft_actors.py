"""Soft actors: creation (record and keyword forms), their node state, contacts with rigid colliders,
boundary conditions and the errors of misuse."""

import json

import numpy as np
import pytest

import kelvo_physics_double as k

ERROR_TEXT = r"^.+\(\d+\): "


@pytest.fixture
def scene(no_context):
    k.initialize(0)
    yield k.create_scene("soft")


def at(x=0.0, y=0.0, z=0.0):
    return k.TransformRT(translation=k.Real3(x, y, z))


# Corner bits (x, y, z) of the six tetrahedra around a cube's main diagonal.
CUBE_TETS = [0, 1, 3, 7, 0, 5, 1, 7, 0, 2, 3, 7, 0, 6, 2, 7, 0, 4, 5, 7, 0, 6, 4, 7]


def grid(size, n):
    """Coordinates and tetrahedra of the box [0, size] split into n[0] x n[1] x n[2] cubes."""
    ids = lambda i, j, kk: i + (n[0] + 1) * (j + (n[1] + 1) * kk)
    coords = [c for kk in range(n[2] + 1) for j in range(n[1] + 1) for i in range(n[0] + 1)
              for c in (size[0] * i / n[0], size[1] * j / n[1], size[2] * kk / n[2])]
    tets = [ids(i + (c & 1), j + ((c >> 1) & 1), kk + ((c >> 2) & 1))
            for kk in range(n[2]) for j in range(n[1]) for i in range(n[0]) for c in CUBE_TETS]
    return np.array(coords), np.array(tets, dtype=np.int32)


def cube_shape(side=0.2, n=2):
    coords, tets = grid((side, side, side), (n, n, n))
    return k.create_tet_mesh_shape(coords - side / 2, tets), coords - side / 2


def material(type_=k.SoftMaterialType.NEO_HOOKEAN, E=1e5, nu=0.45):
    m = k.SoftMaterialParams()
    m.type = type_
    for field in (m.neo_hookean, m.st_venant_kirchhoff, m.linear_elastic):
        field.youngs_modulus = E
        field.poisson_ratio = nu
    return m


def test_record_defaults_and_keyword_form_default_call(scene):
    p = k.SoftActorParams()
    assert (p.has_gravity, p.has_inertia, p.has_stress) == (True, True, True)
    assert p.material.type == k.SoftMaterialType.NEO_HOOKEAN and p.material.density == 1000.0
    assert p.contact.penalty_coefficient == 1e9 and p.contact.coulomb_friction_coefficient == 0.5
    assert p.boundary_element_type == k.ActorBoundaryElementType.P1Q3
    assert p.shape.value == 0
    assert p == k.SoftActorParams() and p != k.SoftActorParams(name="x")
    # A default record names no shape: the engine refuses it.
    with pytest.raises(k.Error, match=ERROR_TEXT + "The shape handle does not refer to a shape."):
        scene.create_soft_actor()
    assert scene.get_num_actors() == 0


@pytest.mark.parametrize("form", ["record", "keyword"])
def test_created_actor_starts_at_rest_in_its_frame(scene, form):
    shape, coords = cube_shape()
    kw = dict(name="jelly", world_from_local=at(1.0, 2.0, 3.0), shape=shape, material=material())
    actor = scene.create_soft_actor(k.SoftActorParams(**kw)) if form == "record" else scene.create_soft_actor(**kw)
    assert actor.get_type() == k.ActorType.SOFT
    assert actor.get_name() == "jelly"
    assert scene.get_actor(actor.get_handle()) is actor
    np.testing.assert_array_equal(np.asarray(actor.get_node_positions_local()), coords)
    np.testing.assert_array_equal(np.asarray(actor.get_displacements()), np.zeros_like(coords))
    assert actor.get_elastic_energy() == 0.0
    assert actor.get_mass() == pytest.approx(1000.0 * 0.2 ** 3)


def test_free_fall_moves_every_node_alike_and_spans_keep_their_address(scene, tmp_path):
    shape, coords = cube_shape()
    actor = scene.create_soft_actor(shape=shape, material=material(), world_from_local=at(0.0, 5.0))
    view = actor.get_displacements()
    address = np.asarray(view).__array_interface__["data"][0]
    dt, steps = 1.0 / 60.0, 20
    for _ in range(steps):
        scene.step(dt)
    again = actor.get_displacements()
    assert np.asarray(again).__array_interface__["data"][0] == address
    d = np.asarray(view).reshape(-1, 3)  # the old view shows the new values
    # Backward Euler: v_n = n g h, x_n = h^2 g n (n + 1) / 2.
    expected = -9.8 * dt * dt * steps * (steps + 1) / 2
    np.testing.assert_allclose(d[:, 1], expected, rtol=1e-9)
    np.testing.assert_allclose(d[:, [0, 2]], 0.0, atol=1e-12)
    assert actor.get_linear_velocity()[1] == pytest.approx(-9.8 * dt * steps, rel=1e-9)
    scene.capture_state_to_file(str(tmp_path / "state.json"))
    (entry,) = json.loads((tmp_path / "state.json").read_text())["actors"]
    assert entry["handle"] == actor.get_handle().value
    assert entry["linearVelocity"][1] == pytest.approx(-9.8 * dt * steps, rel=1e-9)


@pytest.mark.parametrize("collider", ["plane", "box", "sphere", "dynamic box"])
def test_cube_comes_to_rest_on_rigid_collider(scene, collider):
    if collider == "dynamic box":  # resting on a plane; the soft cube presses it down
        scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
        box = scene.create_rigid_actor(shape=k.create_model_shape(box=k.Box(half_extents=k.Real3(1.0, 0.5, 1.0))),
                                       world_from_local=at(0.0, 0.5))
        top = 1.0
    elif collider == "plane":
        shape, top = k.create_plane_shape(k.Real3(0, 1, 0), 0.0), 0.0
    elif collider == "box":
        shape, top = k.create_model_shape(box=k.Box(half_extents=k.Real3(1.0, 0.5, 1.0))), 0.5
    else:
        shape, top = k.create_sphere_shape(k.Real3(0, 0, 0), 1.0), 1.0
    if collider != "dynamic box":
        scene.create_rigid_actor(shape=shape, is_static=True)
    soft_shape, coords = cube_shape(n=3)
    m = material()
    m.mass_damping_coefficient = 1.0
    actor = scene.create_soft_actor(shape=soft_shape, material=m, world_from_local=at(0.0, top + 0.2))
    for _ in range(150):
        scene.step(1.0 / 60.0)
    p = np.asarray(actor.get_node_positions_local()).reshape(-1, 3) + [0.0, top + 0.2, 0.0]
    assert np.linalg.norm(actor.get_linear_velocity()) < 1e-3
    threshold = k.ContactParams().penalty_threshold_default
    assert p[:, 1].min() > top - 2 * threshold - (0.01 if collider == "sphere" else 0.0)
    assert p[:, 1].min() < top + 2 * threshold
    assert actor.get_elastic_energy() > 0.0
    if collider == "dynamic box":
        assert np.linalg.norm(box.get_linear_velocity()) < 1e-3
        assert box.get_root_transform().translation[1] == pytest.approx(0.5, abs=2 * threshold)


def test_clamped_nodes_stay_and_the_rest_sags(scene):
    coords, tets = grid((1.0, 0.1, 0.1), (10, 1, 1))
    actor = scene.create_soft_actor(shape=k.create_tet_mesh_shape(coords, tets),
                                    material=material(k.SoftMaterialType.LINEAR_ELASTIC, 1e6, 0.3))
    xyz = coords.reshape(-1, 3)
    clamped = np.flatnonzero(xyz[:, 0] == 0.0).astype(np.int32)
    actor.add_boundary_condition_nodes_world(clamped, xyz[clamped].ravel())
    for _ in range(60):
        scene.step(1.0 / 60.0)
    d = np.asarray(actor.get_displacements()).reshape(-1, 3)
    np.testing.assert_array_equal(d[clamped], 0.0)
    tip = np.flatnonzero(xyz[:, 0] == 1.0)
    assert (d[tip, 1] < -1e-3).all()


def test_misuse_is_refused_with_its_message_and_changes_nothing(scene):
    shape, coords = cube_shape()
    with pytest.raises(k.Error, match="The shape of a soft actor must be a tetrahedral mesh."):
        scene.create_soft_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 1.0))
    with pytest.raises(k.Error, match="At least one of has_gravity, has_inertia and has_stress must be enabled."):
        scene.create_soft_actor(shape=shape, has_gravity=False, has_inertia=False, has_stress=False)
    bad = material()
    bad.density = -1.0
    with pytest.raises(k.Error):
        scene.create_soft_actor(shape=shape, material=bad)
    assert scene.get_num_actors() == 0

    actor = scene.create_soft_actor(shape=shape)
    with pytest.raises(k.Error, match="The node positions must hold 3 values per node index."):
        actor.add_boundary_condition_nodes_world([0, 1], [0.0, 0.0, 0.0])
    with pytest.raises(k.Error, match="A node index is out of range."):
        actor.add_boundary_condition_nodes_world([0, 27], [0.0] * 6)
    with pytest.raises(k.Error, match="The node positions must be finite."):
        actor.add_boundary_condition_nodes_world([0], [0.0, float("nan"), 0.0])
    np.testing.assert_array_equal(np.asarray(actor.get_node_positions_local()), coords)
    with pytest.raises(k.Error, match="The operation is only supported for rigid actors."):
        actor.set_velocity(k.Real3(0, 0, 0), k.Real3(0, 0, 0))

    rigid = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 1.0))
    for call in (rigid.get_displacements, rigid.get_node_positions_local):
        with pytest.raises(k.Error, match="The operation is only supported for soft actors."):
            call()

    scene.destroy_actor(actor)
    assert scene.get_num_actors() == 1
    with pytest.raises(k.Error, match="The actor has been destroyed."):
        actor.get_displacements()
    scene.step(1.0 / 60.0)


def test_state_restore_covers_nodes_bit_exactly(scene):
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
    shape, coords = cube_shape()
    actor = scene.create_soft_actor(shape=shape, material=material(), world_from_local=at(0.0, 0.15))
    actor.add_boundary_condition_nodes_world([0], coords[:3] + [0.0, 0.15, 0.0])
    for _ in range(5):
        scene.step(1.0 / 60.0)
    state = k.DynamicArrayUint8()
    scene.capture_state_to_bytes(state)
    state = bytes(np.asarray(state))
    run = lambda: [np.array(actor.get_node_positions_local()) for _ in range(10) if scene.step(1.0 / 60.0) or True]
    first = run()
    scene.restore_state_from_bytes(state)
    second = run()
    for a, b in zip(first, second):
        np.testing.assert_array_equal(a, b)

    # A node value that is not finite is refused before anything changes.
    before = np.array(actor.get_node_positions_local())
    bad = bytearray(state)
    bad[-12:-4] = np.array([np.nan]).tobytes()  # the last node's last velocity component
    with pytest.raises(k.Error, match="not finite"):
        scene.restore_state_from_bytes(bytes(bad))
    np.testing.assert_array_equal(np.array(actor.get_node_positions_local()), before)


@pytest.mark.parametrize("method", [k.IntegrationMethod.BDF2, k.IntegrationMethod.DIRK33])
def test_scenes_with_soft_actors_step_by_backward_euler(no_context, method):
    k.initialize(0)
    results = []
    for m in (k.IntegrationMethod.BACKWARD_EULER, method):
        scene = k.create_scene("soft")
        params = scene.get_solver_params()
        params.integration_method = m
        scene.set_solver_params(params)
        shape, _ = cube_shape()
        actor = scene.create_soft_actor(shape=shape, material=material(), world_from_local=at(0.0, 0.3))
        ball = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.1), world_from_local=at(1.0, 1.0))
        for _ in range(10):
            scene.step(1.0 / 60.0)
        results.append((np.array(actor.get_displacements()), ball.get_root_transform().translation[1]))
        k.destroy_scene(scene)
    np.testing.assert_array_equal(results[0][0], results[1][0])
    assert results[0][1] == results[1][1]


def test_soft_steps_are_bit_identical_for_any_number_of_workers(no_context):
    results = []
    for workers in (0, 3):
        k.initialize(workers)
        scene = k.create_scene("soft")
        scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
        coords, tets = grid((0.3, 0.3, 0.3), (6, 6, 6))  # 1296 elements: several evaluation blocks
        actor = scene.create_soft_actor(shape=k.create_tet_mesh_shape(coords, tets), material=material(),
                                        world_from_local=at(0.0, 0.05))
        for _ in range(5):
            scene.step(1.0 / 60.0)
        results.append(np.array(actor.get_displacements()))
        k.shutdown()
    np.testing.assert_array_equal(results[0], results[1])


def test_queries_filters_and_recording_beside_a_soft_actor(scene, tmp_path):
    ground = scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
    soft_shape, _ = cube_shape(n=2)
    actor = scene.create_soft_actor(shape=soft_shape, material=material(), world_from_local=at(0.0, 0.1))
    # Soft actors take no queries and no actor filters yet: each refusal is an Error and changes nothing.
    assert not actor.is_query_supported(k.QueryType.CONTACT_POINTS)
    with pytest.raises(k.Error, match="not supported by this actor"):
        actor.register_query(k.QueryType.CONTACT_POINTS)
    with pytest.raises(k.Error, match="between rigid actors only"):
        scene.enable_actor_contact_symmetric(ground.get_handle(), actor.get_handle(), False, k.IncludeNestedActors.NO)
    # The ground's query and a recording run while soft nodes press on it.
    ground.register_query(k.QueryType.CONTACT_POINTS)
    scene.start_recording(str(tmp_path / "run.h5"), k.RecordingParams())
    for _ in range(30):
        scene.step(1.0 / 60.0)
    scene.stop_recording()
    assert len(ground.get_contact_points_world()) == 0  # soft nodes are not reported as contact points yet
    p = np.asarray(actor.get_node_positions_local()).reshape(-1, 3) + [0.0, 0.1, 0.0]
    assert p[:, 1].min() > -2 * k.ContactParams().penalty_threshold_default
