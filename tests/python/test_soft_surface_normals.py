"""A soft body's surface as the collider turns the normal of its friction plane with its nodes within a step.
A ball pressed on the top of a spinning soft cube (no gravity) slides on it: over one step the cube's top carries
the contact point 1 cm along x and turns by OMEGA * DT = 0.1 rad. So does a heavy rod of one segment lying along z
over the top's centre line (where the spin moves the top along x alone), which meets the top along its length. The
Coulomb friction on the body, mu lambda in the sliding regime (lambda lagged from the step's start, the same for
both settings), acts against its slip over the surface projected on the friction plane: the top face as it is at
the end of the step, or with explicit normals as it was at the start. The penalty acts along the start's normal (y)
in both, so the body's change of velocity along x is the friction's alone, and the ratio of the two settings' is
that of the slip directions' x-components, computed here from the end state of each run."""

import numpy as np
import pytest

import kelvo_physics_double as k
from test_soft_actors import at, cube_shape, material

X = k.experimental

DT = 1.0 / 60.0
OMEGA = 6.0  # the cube's spin about z [rad/s]
SIDE = 0.2
RADIUS = 0.05
# The ball starts 0.06 mm past the contact threshold: a normal force of about 6 N (some times its weight), whose
# friction makes the ball slide on the top rather than roll with it.
DEPTH = 6e-5


def rotation(q):
    x, y, z, w = q
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def ball(scene, contact):
    """The ball, its centre RADIUS over the top less DEPTH past the contact threshold: a function of its velocity
    and a function of its contact point. (A NONE collider: the cube's own samples do not meet the ball; the ball's
    centre meets the cube's top at its centre node.)"""
    body = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(), RADIUS),
                                    world_from_local=at(0.0, SIDE / 2 + RADIUS + contact.penalty_threshold_default
                                                        - DEPTH), contact=contact, collider_type=k.ColliderType.NONE)

    def contact_point():
        t = body.get_root_transform()
        return np.array(list(t.translation)) + rotation(list(t.rotation)) @ (0.0, -RADIUS, 0.0)
    return lambda: np.array(list(body.get_linear_velocity())), contact_point


def rod(scene, contact):
    """A rod of one 10 cm segment along z over the top's centre line, its axis ROD_RADIUS over the top less DEPTH
    past the contact threshold, 10 kg, so that it slides (its velocity: its nodes' mean move from rest over the
    step, by DT). (A NONE collider: the cube's own samples do not meet it; its segment meets the cube's top.)"""
    y = SIDE / 2 + ROD_RADIUS + contact.penalty_threshold_default - DEPTH
    model = X.generate_tubular_rod_model_data([k.Real3(0.0, y, -0.05), k.Real3(0.0, y, 0.05)], [k.Real3(1, 0, 0)],
                                              ROD_RADIUS, 6, False)
    params = X.RodActorParams(shape=k.create_model_shape(model))
    params.collider_type = k.ColliderType.NONE
    params.point_cloud_collider.radius = ROD_RADIUS
    params.contact = contact
    params.material.linear_density = 100.0
    body = X.create_rod_actor(scene, params)
    centre = lambda: np.asarray(body.get_node_positions_local()).reshape(-1, 3).mean(axis=0)
    start = centre()
    return lambda: (centre() - start) / DT, lambda: centre() - (0.0, ROD_RADIUS, 0.0)


ROD_RADIUS = 0.01


def one_step(body, explicit_normals):
    """One step of the body on the spinning cube: the body's change of velocity, and the x-component of the unit
    slip direction in the friction plane the setting takes (from the run's start and end states)."""
    k.initialize(0)
    try:
        scene = k.create_scene("spinning surface")
        params = scene.get_solver_params()
        params.non_linear_solver.abs_tol = 1e-10
        params.non_linear_solver.rel_tol = 0.0
        params.non_linear_solver.max_iter = 100
        params.experimental_eval.explicit_normals = explicit_normals
        scene.set_solver_params(params)
        scene.set_gravity(k.Real3(0, 0, 0))
        contact = k.ContactParams(coulomb_friction_coefficient=0.5)
        shape, coords = cube_shape(SIDE, 2)
        coords = coords.reshape(-1, 3)
        cube = scene.create_soft_actor(k.SoftActorParams(shape=shape, material=material(E=1e7), contact=contact))
        cube.set_node_velocities_local(np.cross([0.0, 0.0, OMEGA], coords).ravel())
        velocity, contact_point = body(scene, contact)
        find = lambda x, z: int(np.flatnonzero((np.abs(coords - (x, SIDE / 2, z)) < 1e-12).all(axis=1))[0])
        h = SIDE / 2
        corners = [find(-h, -h), find(h, h), find(h, -h), find(-h, h)]
        centre = find(0.0, 0.0)

        def state():
            x = np.asarray(cube.get_node_positions_local()).reshape(-1, 3)
            c = x[corners]
            normal = np.cross(c[3] - c[2], c[1] - c[0])
            return normal / np.linalg.norm(normal), x[centre], contact_point()

        n0, q0, p0 = state()
        scene.step(DT)
        n1, q1, p1 = state()
        slip = (p1 - p0) - (q1 - q0)
        n = n0 if explicit_normals else n1
        direction = slip - np.dot(n, slip) * n
        return velocity(), (direction / np.linalg.norm(direction))[0], np.arccos(n0 @ n1)
    finally:
        k.shutdown()


@pytest.mark.parametrize("body", [ball, rod], ids=["ball", "rod"])
def test_friction_on_a_spinning_surface_lies_in_its_current_plane(no_context, body):
    implicit, explicit = one_step(body, False), one_step(body, True)
    dv, direction, turn = implicit
    dv_explicit, direction_explicit, _ = explicit
    assert 0.9 * OMEGA * DT < turn < OMEGA * DT  # (the implicit step turns the cube a little short of its spin)
    # The body is dragged along -x by the top (it slides: the slip is about 1 cm, the regularisation 0.2 mm).
    assert dv[0] < 0.0 and dv_explicit[0] < 0.0
    # The slip directions differ by the turn (1 - cos 0.1 = 0.5 %); the friction's ratio follows them to 1e-5.
    assert abs(direction / direction_explicit - 1.0) > 3e-3
    assert dv[0] / dv_explicit[0] == pytest.approx(direction / direction_explicit, abs=1e-5)
