"""Boundary conditions on rigid actors: held DoFs (the center of mass's world x, y, z; the rotation, all
three together) stay at their targets while the free ones move as the physics says, under every
integration method; the listings, clearing and permanent entries; and the errors of misuse."""

import numpy as np
import pytest

import kelvo_physics_double as k
from test_soft_actors import at

ERROR_TEXT = r"^.+\(\d+\): "
DT = 1.0 / 60.0
G = 9.8


@pytest.fixture
def scene(no_context):
    k.initialize(0)
    yield k.create_scene("held")


def vec(r):
    return np.array([r[0], r[1], r[2]])


def box(scene, half=(0.1, 0.1, 0.1), y=1.0, **kw):
    return scene.create_rigid_actor(shape=k.create_model_shape(box=k.Box(half_extents=k.Real3(*half))),
                                    world_from_local=at(0.0, y, 0.0), **kw)


def listing(actor):
    return list(actor.get_boundary_condition_dof_indices()), list(actor.get_boundary_condition_dof_values_world())


@pytest.mark.parametrize("method", [k.IntegrationMethod.BACKWARD_EULER, k.IntegrationMethod.BDF2,
                                    k.IntegrationMethod.DIRK33])
def test_a_held_height_stops_the_fall_and_leaves_the_rest_free(scene, method):
    params = scene.get_solver_params()
    params.integration_method = method
    scene.set_solver_params(params)
    body = box(scene)
    body.set_velocity(k.Real3(1.0, 0.0, 0.5), k.Real3(0.0, 2.0, 0.0))
    body.add_boundary_condition_dofs_world([1], [1.25])  # moved up to its target at once
    assert body.get_root_transform().translation[1] == 1.25 and body.get_linear_velocity()[1] == 0.0
    steps = 60
    for _ in range(steps):
        scene.step(DT)
    p, v = vec(body.get_center_of_mass_transform().translation), vec(body.get_linear_velocity())
    assert p[1] == 1.25 and v[1] == 0.0  # held exactly, at rest
    # Nothing acts along x and z: uniform motion there; the spin about y goes on.
    np.testing.assert_allclose(v[[0, 2]], [1.0, 0.5], rtol=1e-12)
    np.testing.assert_allclose(p[[0, 2]], [1.0 * steps * DT, 0.5 * steps * DT], rtol=1e-9)
    np.testing.assert_allclose(vec(body.get_angular_velocity()), [0.0, 2.0, 0.0], rtol=1e-9, atol=1e-12)


def slide(scene, held):
    """A tall box sliding on a plane at 2 m/s: friction at its base tips it unless its rotation is held."""
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
    body = box(scene, half=(0.05, 0.3, 0.05), y=0.3 + 0.001)
    if held:
        body.add_boundary_condition_dofs_world([3, 4, 5], [0.0, 0.0, 0.0])
    for _ in range(30):  # settles on the plane first
        scene.step(DT)
    body.set_velocity(k.Real3(2.0, 0.0, 0.0), k.Real3(0.0, 0.0, 0.0))
    velocities, turns = [], []
    for _ in range(36):  # 0.6 s
        scene.step(DT)
        velocities.append(body.get_linear_velocity()[0])
        turns.append(np.linalg.norm(body.get_root_transform().rotation.to_rotation_vector().tolist()))
    return body, np.array(velocities), np.array(turns)


def test_a_held_rotation_slides_without_turning(scene):
    body, v, turns = slide(scene, held=True)
    np.testing.assert_array_equal(turns, 0.0)
    assert vec(body.get_angular_velocity()).tolist() == [0.0, 0.0, 0.0]
    # Coulomb friction (mu = 0.5 from both sides) decelerates it at mu g until it stops after
    # v0^2 / (2 mu g) less the half step backward Euler loses (it moves by the end-of-step velocity):
    # within 1 % (the regularisation of the stick-slip transition).
    mu = 0.5
    t = DT * np.arange(1, len(v) + 1)
    sliding = t < 0.35
    np.testing.assert_allclose(v[sliding], 2.0 - mu * G * t[sliding], atol=0.02 * 2.0)
    assert abs(v[-1]) < 1e-3
    stop = body.get_center_of_mass_transform().translation[0]  # it started at x = 0
    assert stop == pytest.approx(2.0 ** 2 / (2 * mu * G) - 2.0 * DT / 2, rel=0.01)


def test_without_the_held_rotation_the_box_tips(no_context):
    k.initialize(0)
    _, _, turns = slide(k.create_scene("free"), held=False)
    assert turns.max() > 0.05


def test_entries_are_listed_cleared_and_permanent_ones_stay(scene):
    body = box(scene)
    body.add_boundary_condition_dofs_world_permanent([0, 1, 2], [0.0, 1.0, 0.0])
    body.add_boundary_condition_dofs_world([1], [2.0])  # a clearable entry wins over the permanent one
    assert listing(body) == ([0, 1, 2, 1], [0.0, 1.0, 0.0, 2.0])
    scene.step(DT)
    assert body.get_root_transform().translation[1] == 2.0
    body.clear_boundary_conditions()
    assert listing(body) == ([0, 1, 2], [0.0, 1.0, 0.0])
    scene.step(DT)
    assert vec(body.get_root_transform().translation).tolist() == [0.0, 1.0, 0.0]
    # A held rotation given by its rotation vector; the body frame is the actor's.
    turn = [0.0, 0.0, 0.5]
    body.add_boundary_condition_dofs_world([3, 4, 5], turn)
    scene.step(DT)
    np.testing.assert_allclose(body.get_root_transform().rotation.to_rotation_vector().tolist(), turn, atol=1e-15)
    values = np.zeros(6)
    body.get_dof_values([], values)
    np.testing.assert_allclose(values, [0.0, 1.0, 0.0] + turn, atol=1e-15)
    # Cleared, the rotation is free again and the body still hangs at its held center.
    body.clear_boundary_conditions()
    body.set_velocity(k.Real3(0, 0, 0), k.Real3(1.0, 0.0, 0.0))
    scene.step(DT)
    assert body.get_angular_velocity()[0] == pytest.approx(1.0, rel=1e-9)


MISUSE = [  # arguments of add_boundary_condition_dofs_world, message
    (([6], [0.0]), "A DoF index is out of range."),
    (([-1], [0.0]), "A DoF index is out of range."),
    (([1, 1], [0.0, 0.0]), "The DoF indices must be strictly increasing."),
    (([2, 1], [0.0, 0.0]), "The DoF indices must be strictly increasing."),
    (([3, 4], [0.0, 0.0]), "The 3 rotation DoFs of a rigid actor must be given together."),
    (([0, 1], [0.0]), "The target values must hold one value per DoF index: expected 2, given 1."),
    (([0], [float("nan")]), "The target values must be finite."),
]


@pytest.mark.parametrize("args, message", MISUSE)
def test_misuse_is_refused_and_changes_nothing(scene, args, message):
    body = box(scene)
    body.add_boundary_condition_dofs_world([0], [0.5])
    before = (listing(body), vec(body.get_root_transform().translation).tolist())
    for add in (body.add_boundary_condition_dofs_world, body.add_boundary_condition_dofs_world_permanent):
        with pytest.raises(k.Error, match=ERROR_TEXT + message):
            add(*args)
    assert (listing(body), vec(body.get_root_transform().translation).tolist()) == before


def test_static_nodes_and_differentiable_scenes_are_refused(scene):
    ground = scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
    with pytest.raises(k.Error, match=ERROR_TEXT + "The operation is not supported for static actors."):
        ground.add_boundary_condition_dofs_world([], [])
    ground.clear_boundary_conditions()  # nothing to clear, no error
    assert listing(ground) == ([], [])
    body = box(scene)
    with pytest.raises(k.Error, match=ERROR_TEXT + "The operation is not supported by this actor type."):
        body.add_boundary_condition_nodes_world_permanent([0], [0.0, 0.0, 0.0])
    body.add_boundary_condition_dofs_world([1], [1.0])
    with pytest.raises(k.Error, match=ERROR_TEXT + "Boundary conditions are not supported in differentiable scenes"):
        k.diffsim.make_scene_differentiable(scene)
    body.clear_boundary_conditions()
    k.diffsim.make_scene_differentiable(scene)
    with pytest.raises(k.Error, match=ERROR_TEXT + "Boundary conditions are not supported in differentiable scenes."):
        body.add_boundary_condition_dofs_world([1], [1.0])
    assert listing(body) == ([], [])
    scene.destroy_actor(body)
    with pytest.raises(k.Error, match="The actor has been destroyed."):
        body.add_boundary_condition_dofs_world([1], [1.0])
    assert listing(body) == ([], [])
