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
        actor.get_center_of_mass_transform()

    rigid = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 1.0))
    for call in (rigid.get_displacements, rigid.get_node_positions_local):
        with pytest.raises(k.Error, match="The operation is only supported for soft actors."):
            call()

    scene.destroy_actor(actor)
    assert scene.get_num_actors() == 1
    with pytest.raises(k.Error, match="The actor has been destroyed."):
        actor.get_displacements()
    scene.step(1.0 / 60.0)


def test_rigid_body_rows_of_a_soft_actor(scene):
    shape, coords = cube_shape()
    actor = scene.create_soft_actor(shape=shape, material=material(), world_from_local=at(1.0, 2.0, 3.0))
    # The lumped masses put the center of mass at the solid's (the cube's centre).
    np.testing.assert_allclose(list(actor.get_rigid_center_of_mass_local()), 0.0, atol=1e-15)
    # A spin about the center: its angular velocity comes back; the mean velocity is zero.
    omega = np.array([0.5, -1.0, 3.0])
    actor.set_node_velocities_local(np.cross(omega, coords.reshape(-1, 3)).ravel())
    np.testing.assert_allclose(list(actor.get_angular_velocity()), omega, rtol=1e-12)
    np.testing.assert_allclose(list(actor.get_linear_velocity()), 0.0, atol=1e-14)
    # set_velocity: every node the linear velocity; a soft actor takes no spin.
    actor.set_velocity(k.Real3(0.5, 0.0, -1.0), k.Real3(0, 0, 0))
    np.testing.assert_allclose(list(actor.get_angular_velocity()), 0.0, atol=1e-12)
    with pytest.raises(k.Error, match=ERROR_TEXT + "A soft actor takes only a zero angular velocity."):
        actor.set_velocity(k.Real3(9.0, 9.0, 9.0), k.Real3(0, 1, 0))
    with pytest.raises(k.Error, match=ERROR_TEXT + "The velocities must be finite."):
        actor.set_velocity(k.Real3(float("nan"), 0, 0), k.Real3(0, 0, 0))
    assert list(actor.get_linear_velocity()) == [0.5, 0.0, -1.0]
    scene.step(0.1)
    np.testing.assert_allclose(list(actor.get_linear_velocity()), [0.5, -0.98, -1.0], rtol=1e-12)
    # set_density: the node masses follow.
    actor.set_density(500.0)
    assert actor.get_density() == 500.0 and actor.get_mass() == pytest.approx(500.0 * 0.2 ** 3, rel=1e-12)
    with pytest.raises(k.Error, match=ERROR_TEXT + "The density must be positive and finite."):
        actor.set_density(-1.0)
    assert actor.get_density() == 500.0 and actor.get_soft_material_params().density == 500.0
    # set_root_transform carries the body with its frame; its local state is unchanged.
    before = np.array(actor.get_node_positions_local())
    turn = k.Quaternion.from_axis_angle(k.Real3(0, 1, 0), 0.5)
    actor.set_root_transform(k.TransformRT(rotation=turn, translation=k.Real3(-1.0, 0.0, 0.0)))
    np.testing.assert_allclose(np.array(actor.get_node_positions_local()), before, atol=1e-14)
    box = actor.get_aabb_world()
    assert abs((box.min[0] + box.max[0]) / 2 + 1.0) < 0.1 and abs(box.min[1] + box.max[1]) < 0.21
    with pytest.raises(k.Error, match=ERROR_TEXT + "The transform must be finite, with a non-zero rotation."):
        actor.set_root_transform(k.TransformRT(translation=k.Real3(float("inf"), 0, 0)))
    assert list(actor.get_root_transform().translation) == [-1.0, 0.0, 0.0]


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
def test_scenes_with_soft_actors_step_by_their_method(no_context, method):
    """A soft block and a ball falling freely side by side: methods of second order and above integrate
    the constant acceleration exactly (g t² / 2 for every node and the ball), where backward Euler
    falls g h² n (n + 1) / 2."""
    k.initialize(0)
    h, n = 1.0 / 60.0, 10
    for m in (k.IntegrationMethod.BACKWARD_EULER, method):
        scene = k.create_scene("soft")
        params = scene.get_solver_params()
        params.integration_method = m
        scene.set_solver_params(params)
        shape, _ = cube_shape()
        actor = scene.create_soft_actor(shape=shape, material=material(), world_from_local=at(0.0, 0.3))
        ball = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.1), world_from_local=at(1.0, 1.0))
        for _ in range(n):
            scene.step(h)
        fall = 9.8 * h * h * (n * (n + 1) / 2 if m == k.IntegrationMethod.BACKWARD_EULER else n * n / 2)
        displacements = np.array(actor.get_displacements()).reshape(-1, 3)
        np.testing.assert_allclose(displacements[:, 1], -fall, rtol=1e-6)
        np.testing.assert_allclose(displacements[:, [0, 2]], 0.0, atol=1e-9)
        assert ball.get_root_transform().translation[1] == pytest.approx(1.0 - fall, rel=1e-9)
        k.destroy_scene(scene)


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


# ---------------------------------------------------------------------------------------------
# Boundary conditions, node state, materials, meshes, DoFs, volume queries and the bounding box.
# ---------------------------------------------------------------------------------------------


def material_key(m):
    return (m.type, m.density, m.neo_hookean.youngs_modulus, m.neo_hookean.poisson_ratio, m.mass_damping_coefficient)


def recentering_key(r):
    return (r.use_recentering, r.rotation_epsilon_deg, r.translation_epsilon)


def bc_listing(actor):
    return list(actor.get_boundary_condition_dof_indices()), list(actor.get_boundary_condition_dof_values_world())


def test_boundary_condition_entries_are_listed_held_and_cleared(scene):
    shape, coords = cube_shape()
    actor = scene.create_soft_actor(shape=shape, material=material())
    xyz = coords.reshape(-1, 3)
    first, second = list(xyz[0] + 0.01), list(xyz[0] + 0.02)
    actor.add_boundary_condition_dofs_world(np.array([0, 1, 2], dtype=np.int32), first)
    actor.add_boundary_condition_dofs_world([0, 1, 2], second)  # a plain list is copied
    assert bc_listing(actor) == ([0, 1, 2, 0, 1, 2], first + second)
    # A view taken before the arrays grow keeps showing what it showed (its storage is kept).
    old = actor.get_boundary_condition_dof_indices()
    for node in range(8):
        actor.add_boundary_condition_nodes_world([node], xyz[node])
    actor.clear_boundary_conditions()
    assert list(old) == [0, 1, 2, 0, 1, 2]
    actor.add_boundary_condition_dofs_world([0, 1, 2], first)
    actor.add_boundary_condition_dofs_world([0, 1, 2], second)
    # The node stands at the latest target.
    np.testing.assert_array_equal(np.asarray(actor.get_node_positions_local()).reshape(-1, 3)[0], second)
    # Node conditions are the DoF conditions of the node's 3 DoFs.
    actor.add_boundary_condition_nodes_world_permanent([4], xyz[4])
    assert bc_listing(actor)[0][6:] == [12, 13, 14]
    actor.clear_boundary_conditions()
    assert bc_listing(actor) == ([12, 13, 14], list(xyz[4]))
    # A clearable entry on a permanent DoF wins until it is cleared.
    actor.add_boundary_condition_nodes_world([4], xyz[4] + [0.0, 0.05, 0.0])
    assert np.asarray(actor.get_node_positions_local()).reshape(-1, 3)[4][1] == pytest.approx(xyz[4][1] + 0.05)
    actor.clear_boundary_conditions()
    for _ in range(10):
        scene.step(1.0 / 60.0)
    d = np.asarray(actor.get_displacements()).reshape(-1, 3)
    np.testing.assert_array_equal(d[4], 0.0)  # held by its permanent entry
    assert abs(d[0][1] - 0.02) > 1e-3  # released: no longer at its old target


def test_constrained_nodes_of_the_mesh_are_held_at_rest(scene):
    coords, tets = grid((1.0, 0.1, 0.1), (10, 1, 1))
    xyz = coords.reshape(-1, 3)
    clamped = np.flatnonzero(xyz[:, 0] == 0.0).astype(np.int32)
    mesh = k.MeshData(coordinates=coords, connectivity=tets, nodes_per_element=4)
    shape = k.create_model_shape(mesh=mesh, constrained_nodes=clamped)
    actor = scene.create_soft_actor(shape=shape, material=material(k.SoftMaterialType.LINEAR_ELASTIC, 1e6, 0.3),
                                    world_from_local=at(0.0, 1.0))
    actor.add_boundary_condition_constrained_nodes_at_rest_permanent()
    indices, values = bc_listing(actor)
    assert indices == [3 * n + c for n in clamped for c in range(3)]
    np.testing.assert_array_equal(np.array(values).reshape(-1, 3), xyz[clamped] + [0.0, 1.0, 0.0])
    for _ in range(30):
        scene.step(1.0 / 60.0)
    d = np.asarray(actor.get_displacements()).reshape(-1, 3)
    np.testing.assert_array_equal(d[clamped], 0.0)
    assert (d[np.flatnonzero(xyz[:, 0] == 1.0), 1] < -1e-3).all()
    # Without constrained nodes in the mesh the call adds nothing.
    plain = scene.create_soft_actor(shape=cube_shape()[0])
    plain.add_boundary_condition_constrained_nodes_at_rest()
    assert bc_listing(plain) == ([], [])


def test_node_state_written_in_the_local_frame(scene):
    shape, coords = cube_shape()
    scene.set_gravity(k.Real3(0, 0, 0))
    # Turned a quarter around z: local x is world y.
    turn = k.TransformRT(rotation=k.Quaternion(0.0, 0.0, np.sin(np.pi / 4), np.cos(np.pi / 4)),
                         translation=k.Real3(1.0, 2.0, 3.0))
    actor = scene.create_soft_actor(shape=shape, material=material(), world_from_local=turn)
    n = len(coords) // 3
    velocities = np.tile([1.0, 0.0, 0.0], n)
    actor.set_node_velocities_local(velocities)
    v = actor.get_linear_velocity()
    np.testing.assert_allclose([v[0], v[1], v[2]], [0.0, 1.0, 0.0], atol=1e-12)
    d = np.tile([0.0, 0.01, 0.0], n)
    actor.set_displacements(d)
    np.testing.assert_allclose(np.asarray(actor.get_displacements()), d, atol=1e-15)
    actor.set_node_positions_local(coords * 1.1)
    np.testing.assert_allclose(np.asarray(actor.get_node_positions_local()), coords * 1.1, atol=1e-15)
    assert actor.get_elastic_energy() > 0.0
    actor.set_zero_displacements_and_velocities()
    np.testing.assert_array_equal(np.asarray(actor.get_displacements()), 0.0)
    assert actor.get_elastic_energy() == 0.0
    np.testing.assert_array_equal(np.asarray(actor.get_linear_velocity()), 0.0)


@pytest.mark.parametrize("frame", [
    k.TransformRT(),
    k.TransformRT(rotation=k.Quaternion(0.5, -0.5, 0.5, 0.5), translation=k.Real3(1.1, -2.3, 0.7)),
], ids=["identity", "turned and moved"])
def test_displacements_read_back_bit_exactly(scene, frame):
    shape, coords = cube_shape()
    actor = scene.create_soft_actor(shape=shape, material=material(), world_from_local=frame)
    n = len(coords) // 3
    u = np.random.default_rng(3).uniform(-0.05, 0.05, 3 * n)  # values whose sums with the rest round
    actor.add_boundary_condition_nodes_world([0], list(frame.translation))  # node 0 held at the frame's origin
    held = np.array(actor.get_displacements())[:3]
    actor.set_displacements(u)
    d = np.array(actor.get_displacements())
    np.testing.assert_array_equal(d[3:], u[3:])
    np.testing.assert_array_equal(d[:3], held)  # a held node keeps its target
    np.testing.assert_array_equal(np.array(actor.get_node_positions_local())[3:], coords[3:] + u[3:])
    # Nodes moved since read their new displacement, not the given one.
    scene.step(0.01)
    assert not np.array_equal(np.array(actor.get_displacements())[3:], u[3:])
    actor.set_node_positions_local(coords * 1.1)
    np.testing.assert_allclose(np.array(actor.get_displacements())[3:], coords[3:] * 0.1, atol=1e-15)


def test_deformation_gradients_and_surface_queries(scene):
    shape, coords = cube_shape()
    actor = scene.create_soft_actor(shape=shape, material=material())
    with pytest.raises(k.Error, match="register QueryType.ELEMENTS_DEFORMATION_GRADIENT"):
        actor.get_elements_deformation_gradient()
    # A uniform deformation: every element has F = [[1.2, 0.3, 0], [0, 1, 0], [0, 0, 0.9]] (row-major).
    xyz = coords.reshape(-1, 3)
    F = np.array([[1.2, 0.3, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 0.9]])
    actor.set_node_positions_local((xyz @ F.T).ravel())
    handle = actor.register_query_and_compute(k.QueryType.ELEMENTS_DEFORMATION_GRADIENT)
    gradients = actor.get_elements_deformation_gradient()
    assert len(gradients) == 9 * 48
    np.testing.assert_allclose(np.asarray(gradients).reshape(-1, 3, 3), np.broadcast_to(F, (48, 3, 3)), atol=1e-12)
    actor.cancel_query(handle)
    actor.cancel_query(handle)  # a second cancel does nothing
    with pytest.raises(k.Error, match="ELEMENTS_DEFORMATION_GRADIENT"):
        actor.get_elements_deformation_gradient()

    # Surface: 26 of the 27 nodes, 48 triangles; at rest the normal of a face's middle node is the face's.
    actor.set_zero_displacements_and_velocities()
    surface = actor.get_surface_mesh()
    assert surface.nodes_per_element == 3 and surface.get_num_nodes() == 26 and surface.get_num_elements() == 48
    for query in (k.QueryType.SURFACE_NODE_POSITIONS, k.QueryType.SURFACE_NODE_NORMALS):
        assert actor.is_query_supported(query)
        actor.register_query(query)
    scene.step(0.0)  # a zero step computes the registered queries
    positions = np.asarray(actor.get_surface_mesh_node_positions_local()).reshape(-1, 3)
    normals = np.asarray(actor.get_surface_mesh_node_normals_local()).reshape(-1, 3)
    np.testing.assert_array_equal(positions, np.asarray(surface.coordinates).reshape(-1, 3))
    for axis in range(3):
        for side in (-0.1, 0.1):
            middle = np.flatnonzero((positions[:, axis] == side) & (np.abs(positions).sum(axis=1) == 0.1))
            assert len(middle) == 1
            np.testing.assert_allclose(normals[middle[0]], np.eye(3)[axis] * np.sign(side), atol=1e-12)


def test_meshes_dofs_and_bounding_boxes(scene):
    shape, coords = cube_shape()
    actor = scene.create_soft_actor(shape=shape, material=material(), world_from_local=at(1.0, 2.0, 3.0))
    mesh = actor.get_mesh()
    assert mesh.nodes_per_element == 4
    np.testing.assert_array_equal(np.asarray(mesh.coordinates), coords)
    assert actor.get_visual_mesh().is_empty()
    assert actor.get_num_dofs() == len(coords)
    out = np.zeros(len(coords))
    actor.set_displacements(np.arange(len(coords)) * 1e-3)
    actor.get_dof_values([], out)
    np.testing.assert_allclose(out, np.arange(len(coords)) * 1e-3, atol=1e-15)
    some = np.zeros(2)
    actor.get_dof_values(np.array([5, 1], dtype=np.int32), some)
    np.testing.assert_allclose(some, [5e-3, 1e-3], atol=1e-15)
    with pytest.raises(TypeError):
        actor.get_dof_values([], [0.0] * len(coords))
    actor.set_zero_displacements_and_velocities()
    lo, hi = actor.get_aabb_local().min, actor.get_aabb_local().max
    np.testing.assert_allclose([lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]], [-0.1] * 3 + [0.1] * 3, atol=1e-15)
    w = actor.get_aabb_world()
    np.testing.assert_allclose([w.min[0], w.min[1], w.min[2]], [0.9, 1.9, 2.9], atol=1e-12)
    assert actor.get_aabb_world() is not w

    # Rigid actors: 6 DoFs (centre of mass, rotation vector), none when static; their meshes.
    ball = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.5), world_from_local=at(0.0, 4.0))
    assert ball.get_num_dofs() == 6 and ball.get_mesh().is_empty()
    values = np.zeros(6)
    ball.get_dof_values([], values)
    np.testing.assert_allclose(values, [0.0, 4.0, 0.0, 0.0, 0.0, 0.0], atol=1e-15)
    b = ball.get_aabb_world()
    np.testing.assert_allclose([b.min[1], b.max[1]], [3.5, 4.5], atol=1e-12)
    ground = scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
    assert ground.get_num_dofs() == 0
    with pytest.raises(k.Error):
        ground.get_dof_values([], np.zeros(0))
    solid = scene.create_rigid_actor(shape=shape, world_from_local=at(5.0))
    assert solid.get_mesh().get_num_nodes() == 26 and solid.get_mesh().nodes_per_element == 3


def test_volume_queries_report_nodes_in_the_local_frame(scene):
    shape, coords = cube_shape()
    actor = scene.create_soft_actor(shape=shape, material=material(), world_from_local=at(1.0, 2.0, 3.0))
    half = k.Real3(0.11, 0.11, 0.01)
    cases = [  # volume, boundary only, expected node count
        (k.Sphere(center=k.Real3(0, 0, 0), radius=0.01), False, 1),
        (k.Sphere(center=k.Real3(0, 0, 0), radius=0.01), True, 0),
        (k.Aabb(k.Real3(-1, -1, 0.05), k.Real3(1, 1, 1)), False, 9),
        (k.Obb(k.TransformRT(), half), False, 9),  # the middle layer z = 0
        (k.Obb(k.TransformRT(), half), True, 8),
    ]
    for volume, boundary, count in cases:
        found = []
        actor.query_nodes_in_volume_local(volume, boundary, lambda i, p: found.append((i, [p[0], p[1], p[2]])))
        assert len(found) == count, (volume, boundary)
        for i, p in found:
            np.testing.assert_array_equal(p, coords[3 * i:3 * i + 3])
    actor.query_nodes_in_volume_local(cases[0][0], 1, lambda i, p: None)  # an int is taken as a bool
    with pytest.raises(TypeError):
        actor.query_nodes_in_volume_local(None, False, lambda i, p: None)

    def fail(i, p):
        raise ValueError("stop")

    with pytest.raises(ValueError, match="stop"):
        actor.query_nodes_in_volume_local(cases[2][0], False, fail)


def test_material_recentering_and_external_forces(scene):
    shape, coords = cube_shape()
    actor = scene.create_soft_actor(shape=shape, material=material(), world_from_local=at(0.0, 5.0))
    m = actor.get_soft_material_params()
    assert material_key(m) == material_key(material())
    m.density = 2000.0
    actor.set_soft_material_params(m)
    assert actor.get_mass() == pytest.approx(2000.0 * 0.2 ** 3) and actor.get_density() == 2000.0
    assert material_key(actor.get_soft_material_params()) == material_key(m)

    # Recentering: off at creation; with it on, the frame falls with the body and the displacements
    # show only the (zero) deformation.
    assert not actor.get_recentering_params().use_recentering
    actor.set_recentering_params(k.RecenteringParams())
    dt, steps = 1.0 / 60.0, 20
    for _ in range(steps):
        scene.step(dt)
    fall = -9.8 * dt * dt * steps * (steps + 1) / 2
    assert actor.get_root_transform().translation[1] == pytest.approx(5.0 + fall, rel=1e-9)
    np.testing.assert_allclose(np.asarray(actor.get_displacements()), 0.0, atol=1e-12)
    rigid = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.1), world_from_local=at(3.0, 1.0))
    assert not rigid.get_recentering_params().use_recentering
    with pytest.raises(k.Error, match="not supported"):
        rigid.set_recentering_params(k.RecenteringParams())

    # Rigid external forces: a force that balances gravity holds the ball; clearing lets it fall.
    weight = rigid.get_mass() * 9.8
    rigid.set_external_forces_on_dofs([1, 5], [weight, 0.0])
    forces = np.zeros(6)
    rigid.get_external_forces(forces)
    np.testing.assert_array_equal(forces, [0.0, weight, 0.0, 0.0, 0.0, 0.0])
    for _ in range(10):
        scene.step(dt)
    assert abs(rigid.get_linear_velocity()[1]) < 1e-9
    rigid.set_external_forces_on_dofs([], [])
    rigid.get_external_forces(forces)
    np.testing.assert_array_equal(forces, 0.0)
    scene.step(dt)
    assert rigid.get_linear_velocity()[1] == pytest.approx(-9.8 * dt, rel=1e-9)
    with pytest.raises(TypeError):
        rigid.get_external_forces([0.0] * 6)


MISUSE = [  # method, arguments, message
    ("add_boundary_condition_dofs_world", ([0, 1, 2], [0.0, 0.0]), "one value per DoF index"),
    ("add_boundary_condition_dofs_world", ([0, 1, 81], [0.0] * 3), "DoF index is out of range"),
    ("add_boundary_condition_dofs_world", ([0, 1], [0.0] * 2), "All 3 DoFs of a node must be given together"),
    ("add_boundary_condition_dofs_world_permanent", ([3, 4, 5], [0.0, float("inf"), 0.0]), "must be finite"),
    ("add_boundary_condition_nodes_world_permanent", ([-1], [0.0] * 3), "node index is out of range"),
    ("set_displacements", ([0.0] * 80,), "3 values per node"),
    ("set_displacements", ([float("nan")] * 81,), "must be finite"),
    ("set_node_positions_local", ([0.0] * 3,), "3 values per node"),
    ("set_node_velocities_local", ([float("nan")] * 81,), "must be finite"),
    ("get_dof_values", ([], np.zeros(80)), "one value per DoF index"),
    ("get_dof_values", ([81], np.zeros(1)), "DoF index is out of range"),
    ("set_recentering_params", (k.RecenteringParams(translation_epsilon=-1.0),), "non-negative and finite"),
    ("set_external_forces_on_dofs", ([0], [1.0]), "not supported for soft actors"),
    ("get_external_forces", (np.zeros(81),), "not supported for soft actors"),
    ("register_query", (k.QueryType.CONSTRAINT_FORCE,), "not supported by this actor"),
    ("get_surface_mesh_node_positions_local", (), "register QueryType.SURFACE_NODE_POSITIONS"),
    ("get_surface_mesh_node_normals_local", (), "register QueryType.SURFACE_NODE_NORMALS"),
]


def test_soft_misuse_is_refused_and_changes_nothing(scene):
    shape, coords = cube_shape()
    actor = scene.create_soft_actor(shape=shape, material=material(), world_from_local=at(0.0, 1.0))
    actor.set_node_velocities_local(np.tile([0.0, 0.5, 0.0], 27))
    state = lambda: (np.array(actor.get_node_positions_local()), bc_listing(actor), list(actor.get_linear_velocity()),
                     material_key(actor.get_soft_material_params()), recentering_key(actor.get_recentering_params()))
    before = state()
    for name, args, message in MISUSE:
        with pytest.raises(k.Error, match=ERROR_TEXT + ".*" + message):
            getattr(actor, name)(*args)
    bad = material()
    bad.neo_hookean.poisson_ratio = 0.5
    with pytest.raises(k.Error):
        actor.set_soft_material_params(bad)
    after = state()
    np.testing.assert_array_equal(before[0], after[0])
    assert before[1:] == after[1:]
    # Every operation of a destroyed actor says so.
    scene.destroy_actor(actor)
    for name, args, _ in MISUSE[:-2]:
        with pytest.raises(k.Error, match="The actor has been destroyed."):
            getattr(actor, name)(*args)
    assert actor.get_num_dofs() == 0 and actor.get_mesh().is_empty()
    assert bc_listing(actor) == ([], [])


def ball_shape(radius, n=4):
    """A tetrahedral ball: the cube grid [-1, 1]^3 pushed onto the sphere along rays. Each cube's
    diagonal is mirrored across the middle planes, so the mesh is mirror symmetric."""
    coords, _ = grid((2.0, 2.0, 2.0), (n, n, n))
    ids = lambda i, j, kk: i + (n + 1) * (j + (n + 1) * kk)
    flip = lambda i, j, kk: (i >= n // 2) | (j >= n // 2) << 1 | (kk >= n // 2) << 2
    tets = np.array([ids(i + (c & 1), j + ((c >> 1) & 1), kk + ((c >> 2) & 1))
                     for kk in range(n) for j in range(n) for i in range(n)
                     for c in (b ^ flip(i, j, kk) for b in CUBE_TETS)], dtype=np.int32)
    p = coords.reshape(-1, 3) - 1.0
    norm = np.linalg.norm(p, axis=1)
    scale = np.where(norm > 0, np.abs(p).max(axis=1) / np.where(norm > 0, norm, 1.0), 0.0)
    return k.create_tet_mesh_shape((p * scale[:, None] * radius).ravel(), tets)


def test_soft_ball_rests_on_soft_ball(scene):
    # The lower ball's bottom cap is held (as if glued to a stand); the upper one is dropped on it
    # from 5 mm and comes to rest on its top: pressed against it, not through it (its samples: its
    # nodes only to the corner inset of the samples).
    r = 0.1
    m = material(E=2e5, nu=0.4)
    m.mass_damping_coefficient = 2.0
    lower = scene.create_soft_actor(shape=ball_shape(r), material=m, world_from_local=at(0.0, r))
    upper = scene.create_soft_actor(shape=ball_shape(r), material=m, world_from_local=at(0.0, 3 * r + 0.005))
    xyz = np.asarray(lower.get_node_positions_local()).reshape(-1, 3)
    held = np.flatnonzero(xyz[:, 1] < -0.5 * r).astype(np.int32)
    lower.add_boundary_condition_nodes_world(held, (xyz[held] + [0.0, r, 0.0]).ravel())
    for _ in range(240):
        scene.step(1.0 / 60.0)
    assert np.linalg.norm(upper.get_linear_velocity()) < 1e-5
    low = np.asarray(lower.get_node_positions_local()).reshape(-1, 3) + [0.0, r, 0.0]
    up = np.asarray(upper.get_node_positions_local()).reshape(-1, 3) + [0.0, 3 * r + 0.005, 0.0]
    gap = up[:, 1].min() - low[:, 1].max()
    # The contact samples reach each pole's triangles to within 1 % of the way to their centroids (the corner
    # inset), so the two pole nodes, which no sample stands on, may overlap by up to twice the drop of the
    # faceted cap over that inset: 1 % of the mean height of a pole triangle's other corners below the pole
    # (rest grid points (1/2, 1, 0) and (1/2, 1, 1/2) pushed onto the sphere), a third of it at the centroid.
    drop = r * ((1.0 - 2.0 / np.sqrt(5.0)) + (1.0 - np.sqrt(2.0 / 3.0))) / 3.0
    assert -2 * 0.01 * drop < gap < k.ContactParams().penalty_threshold_default
    centre = up.mean(axis=0)
    # Still on top. (The mesh is mirror symmetric, but a corner sample that coplanar triangles share lies in one
    # of them, which only an affine deformation keeps in its mirror place: 1e-5 of the radius allowed.)
    assert abs(centre[0]) < 1e-5 * r and abs(centre[2]) < 1e-5 * r
    assert 2 * r < centre[1] < 3 * r  # pressed down by its weight, above the lower ball's centre


@pytest.mark.parametrize("body", ["box", "sphere"])
def test_rigid_body_rests_on_soft_slab(scene, body):
    # A slab held at its bottom face; a rigid body dropped on it from 5 mm rests on its top face. It
    # stands in the middle of a 0.1 m cell, clear of the slab's nodes: only its own samples against
    # the slab's surface carry it.
    coords, tets = grid((0.4, 0.1, 0.4), (4, 2, 4))
    coords = (coords.reshape(-1, 3) - [0.2, 0.1, 0.2]).ravel()  # top face at y = 0
    slab = scene.create_soft_actor(shape=k.create_tet_mesh_shape(coords, tets), material=material(E=1e6, nu=0.3))
    xyz = coords.reshape(-1, 3)
    bottom = np.flatnonzero(xyz[:, 1] == -0.1).astype(np.int32)
    slab.add_boundary_condition_nodes_world_permanent(bottom, xyz[bottom].ravel())
    half = 0.03
    shape = (k.create_model_shape(box=k.Box(half_extents=k.Real3(half, half, half))) if body == "box"
             else k.create_sphere_shape(k.Real3(0, 0, 0), half))
    rigid = scene.create_rigid_actor(shape=shape, world_from_local=at(0.05, half + 0.005, 0.05))
    for _ in range(120):
        scene.step(1.0 / 60.0)
    assert np.linalg.norm(rigid.get_linear_velocity()) < 1e-3
    threshold = k.ContactParams().penalty_threshold_default
    bottom_of_body = rigid.get_root_transform().translation[1] - half
    top = np.asarray(slab.get_node_positions_local()).reshape(-1, 3)[:, 1].max()
    # On the slab (which it presses down a little), not through it.
    assert -threshold < bottom_of_body - top < 2 * threshold
    assert -0.01 < bottom_of_body < 2 * threshold


def test_visual_mesh_follows_the_skinned_nodes(scene):
    # A visual quad over the cube's top face, each visual node skinned to the cube node under it (the
    # last visual node is referenced by no triangle), plus one node halfway between two corners.
    shape_coords, tets = grid((0.2, 0.2, 0.2), (2, 2, 2))
    xyz = shape_coords.reshape(-1, 3)
    top = [int(np.flatnonzero((xyz == c).all(axis=1))[0]) for c in ([0, 0.2, 0], [0.2, 0.2, 0], [0.2, 0.2, 0.2], [0, 0.2, 0.2])]
    visual_coords = np.concatenate([xyz[top].ravel(), [0.1, 0.2, 0.0]])
    skin = k.SkinningData(weights_per_node=2, indices=np.array([top[0], top[0], top[1], top[1], top[2], top[2],
                                                                 top[3], top[3], top[0], top[1]], dtype=np.int32),
                          weights=np.array([1.0, 0.0] * 4 + [0.5, 0.5]))
    visual = k.MeshData(coordinates=visual_coords, connectivity=np.array([0, 3, 2, 0, 2, 1], dtype=np.int32),
                        nodes_per_element=3, skinning=skin)
    mesh = k.MeshData(coordinates=shape_coords, connectivity=tets, nodes_per_element=4)
    actor = scene.create_soft_actor(shape=k.create_model_shape(mesh=mesh, visual_mesh=visual), material=material())
    no_visual = scene.create_soft_actor(shape=cube_shape()[0], world_from_local=at(1.0))
    assert not no_visual.is_query_supported(k.QueryType.VISUAL_NODE_POSITIONS)
    with pytest.raises(k.Error, match="VISUAL_NODE_POSITIONS"):
        actor.get_visual_mesh_node_positions_local()
    actor.register_query(k.QueryType.VISUAL_NODE_POSITIONS)
    actor.register_query(k.QueryType.VISUAL_NODE_NORMALS)
    # Lift the top face by 0.05 and shift it by 0.02 along x.
    d = np.zeros_like(xyz)
    d[xyz[:, 1] == 0.2] = [0.02, 0.05, 0.0]
    actor.set_displacements(d.ravel())
    scene.step(0.0)
    positions = np.asarray(actor.get_visual_mesh_node_positions_local()).reshape(-1, 3)
    np.testing.assert_allclose(positions, visual_coords.reshape(-1, 3) + [0.02, 0.05, 0.0], atol=1e-15)
    normals = np.asarray(actor.get_visual_mesh_node_normals_local()).reshape(-1, 3)
    np.testing.assert_allclose(normals[:4], np.tile([0.0, 1.0, 0.0], (4, 1)), atol=1e-12)
    np.testing.assert_array_equal(normals[4], 0.0)  # in no triangle
    assert len(actor.get_visual_mesh().coordinates) == 15
