"""Contacts against closed forms: friction keeps the momentum of colliding bodies, and a resting face sinks as the
penalty law says."""
import math

import numpy as np
import pytest

import kelvo_physics_double as k
from test_contacts import converge_tightly

G = 9.8


@pytest.fixture
def scene(no_context):
    k.initialize(0)
    yield k.create_scene("fidelity")


def matrix(q):
    x, y, z, w = q
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def about(axis, angle):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    return k.Quaternion(*(axis * math.sin(angle / 2)), math.cos(angle / 2))


def about_z(angle):
    return about((0, 0, 1), angle)


def pose(actor):
    t = actor.get_root_transform()
    return np.array(list(t.translation)), matrix(t.rotation.tolist())


def mesh_shape(vertices, faces):
    """A triangle mesh with every face turned outward (the solids here are convex about the origin)."""
    vertices = np.asarray(vertices, float)
    faces = np.array(faces, np.int32)
    for f in faces:
        a, b, c = vertices[f]
        if np.cross(b - a, c - a) @ (a + b + c) < 0:
            f[1], f[2] = f[2], f[1]
    return k.create_tri_mesh_shape(vertices.ravel(), faces.ravel())


def box_mesh(hx, hy, hz):
    """A box of 12 triangles, two per face."""
    v = np.array([(x, y, z) for x in (-hx, hx) for y in (-hy, hy) for z in (-hz, hz)])
    quads = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
    return mesh_shape(v, [t for a, b, c, d in quads for t in ((a, b, c), (a, c, d))])


def ground(scene, mu=0.5):
    return scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True,
                                    contact=k.ContactParams(coulomb_friction_coefficient=mu))


def run(scene, seconds, dt):
    for _ in range(int(round(seconds / dt))):
        scene.step(dt)


# ---- friction keeps the momentum of colliding bodies; a sphere rolls -------------------------------------------

def momentum(actors):
    linear, angular = np.zeros(3), np.zeros(3)
    for actor in actors:
        x, R = pose(actor)
        m = actor.get_mass()
        v = np.array(list(actor.get_linear_velocity()))
        w = np.array(list(actor.get_angular_velocity()))
        i = list(actor.get_rigid_moment_of_inertia_local())
        inertia = R @ np.array([[i[0], i[1], i[2]], [i[1], i[3], i[4]], [i[2], i[4], i[5]]]) @ R.T
        linear += m * v
        angular += np.cross(x, m * v) + inertia @ w
    return linear, angular


@pytest.mark.parametrize("dt", [1 / 60, 1 / 240])
@pytest.mark.parametrize("kind", ["sphere", "box"])
def test_off_centre_collision_with_friction_keeps_momentum(scene, kind, dt):
    """Two bodies meet off-centre with friction (no gravity): the total linear and angular momentum stay what
    they were, to 1e-9 of their scale, with the default tolerances (each step converged, given the iterations)."""
    params = scene.get_solver_params()
    params.non_linear_solver.max_iter = 100
    scene.set_solver_params(params)
    rough = k.ContactParams(coulomb_friction_coefficient=0.8)
    if kind == "sphere":
        shape = k.create_sphere_shape(k.Real3(), 0.4)
    else:
        shape = k.create_model_shape(box=k.Box(half_extents=k.Real3(0.4, 0.3, 0.35)))
    bodies = []
    for x, y, vx, turn in ((-1.0, 0.0, 4.0, 0.3), (1.0, 0.3, -2.0, -0.2)):
        body = scene.create_rigid_actor(shape=shape, contact=rough, has_gravity=False,
                                        world_from_local=k.TransformRT(rotation=about_z(turn),
                                                                       translation=k.Real3(x, y, 0.05 * x)))
        body.set_velocity(k.Real3(vx, 0, 0), k.Real3(0.5, 0, 1.0))
        bodies.append(body)
    linear, angular = momentum(bodies)
    run(scene, 0.6, dt)
    after_linear, after_angular = momentum(bodies)
    assert np.array(list(bodies[0].get_linear_velocity()))[0] < 3.0  # they met
    scale = bodies[0].get_mass() * 4.0
    assert np.abs(after_linear - linear).max() < 1e-9 * scale
    assert np.abs(after_angular - angular).max() < 1e-9 * scale * 1.0


def rolled(scene, radius, dt, seconds=2.0, incline=math.radians(30.0), mu=0.5):
    """A sphere let go on a rough incline: its speed, the slip speed of its contact point and ω h at the end."""
    normal = np.array([-math.sin(incline), math.cos(incline), 0.0])
    rough = k.ContactParams(coulomb_friction_coefficient=mu)
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(*normal), 0.0), is_static=True, contact=rough)
    ball = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(), radius), contact=rough,
                                    world_from_local=k.TransformRT(translation=k.Real3(*(radius * normal))))
    run(scene, seconds, dt)
    v, w = np.array(list(ball.get_linear_velocity())), np.array(list(ball.get_angular_velocity()))
    return np.linalg.norm(v), np.linalg.norm(v + np.cross(w, -radius * normal)), np.linalg.norm(w) * dt


@pytest.mark.parametrize("dt", [1 / 60, 1 / 240])
@pytest.mark.parametrize("radius", [0.3, 0.5])
def test_a_sphere_rolls_down_a_rough_incline(scene, radius, dt):
    """On 30 degrees with mu = 0.5 (rolling needs mu >= 2/7 tan 30 = 0.165) a let-go sphere rolls: after 2 s (7 m/s,
    up to 0.39 rad a step at 1/60 s) its speed is 5/7 g sin 30 t to 1 %, and its contact point slips no faster than
    the friction's regularisation lets a loaded contact creep, the falloff velocity (0.15 % of v)."""
    closed = 5.0 / 7.0 * G * 0.5 * 2.0
    speed, slip, _ = rolled(scene, radius, dt)
    assert speed == pytest.approx(closed, rel=0.01)
    assert slip < k.ContactParams().friction_falloff_vel


# ---- resting depth follows the penalty law ---------------------------------------------------------------------

def resting_depth(pressure, params):
    """The depth below the collider's surface at which a face resting with `pressure` settles (the README)."""
    s, t, k_ = params.penalty_smoothing_half_distance, params.penalty_threshold_default, params.penalty_coefficient
    x = 2 * math.sqrt(s * pressure / k_) if pressure < k_ * s else s + pressure / k_
    return x - t


@pytest.mark.parametrize("kind", ["box", "mesh"])
@pytest.mark.parametrize("pressure", [1e4, 1e6, 1e7])
def test_resting_face_sinks_as_the_penalty_law_says(scene, kind, pressure):
    """A 0.4 m x 0.4 m face carrying `pressure` at default contact parameters is at rest at the depth x - t of the
    PolyReLU law the README gives (x = 2 sqrt(s p / k) below k s, s + p / k above), whether the box is analytic
    or 12 triangles: put there, it stays."""
    converge_tightly(scene)
    ground(scene)
    half = 0.2
    shape = (k.create_model_shape(box=k.Box(half_extents=k.Real3(half, half, half))) if kind == "box"
             else box_mesh(half, half, half))
    depth = resting_depth(pressure, k.ContactParams())
    box = scene.create_rigid_actor(shape=shape, mass=pressure * (2 * half) ** 2 / G,
                                   world_from_local=k.TransformRT(translation=k.Real3(0, half - depth, 0)))
    for _ in range(60):
        scene.step(1 / 120)
        assert half - pose(box)[0][1] == pytest.approx(depth, abs=1e-6)
