"""Coarse meshes in contact against statics: a face carries its load out to its own edges and corners, whatever
its triangulation. An octahedron does not sink on its vertex, a box of 12 triangles tips on an incline where statics
says, a spinning one slows as Coulomb friction under uniform pressure says, and resting bodies sink by no more than
a millimetre with the default contact parameters."""
import math

import numpy as np
import pytest

import kelvo_physics_double as k
from test_contact_fidelity import G, about, box_mesh, ground, mesh_shape, pose, run


@pytest.fixture
def scene(no_context):
    k.initialize(0)
    yield k.create_scene("faces")


def octahedron(radius):
    """The vertices and faces of a regular octahedron with its vertices on the axes."""
    v = [(s * radius * (a == 0), s * radius * (a == 1), s * radius * (a == 2)) for a in range(3) for s in (1, -1)]
    return np.array(v, float), [(x, y, z) for x in (0, 1) for y in (2, 3) for z in (4, 5)]


def icosphere(radius, levels):
    """The vertices and faces of an icosahedron whose faces are split in four `levels` times, its vertices pushed
    onto the sphere."""
    t = (1 + math.sqrt(5)) / 2
    v = [(-1, t, 0), (1, t, 0), (-1, -t, 0), (1, -t, 0), (0, -1, t), (0, 1, t), (0, -1, -t), (0, 1, -t),
         (t, 0, -1), (t, 0, 1), (-t, 0, -1), (-t, 0, 1)]
    v = [np.array(p, float) / np.linalg.norm(p) for p in v]
    faces = [(0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11), (1, 5, 9), (5, 11, 4), (11, 10, 2),
             (10, 7, 6), (7, 1, 8), (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8), (3, 8, 9), (4, 9, 5), (2, 4, 11),
             (6, 2, 10), (8, 6, 7), (9, 8, 1)]
    for _ in range(levels):
        middle = {}

        def mid(a, b):
            key = (min(a, b), max(a, b))
            if key not in middle:
                p = v[a] + v[b]
                v.append(p / np.linalg.norm(p))
                middle[key] = len(v) - 1
            return middle[key]
        faces = [f for a, b, c in faces for f in ((a, mid(a, b), mid(c, a)), (b, mid(b, c), mid(a, b)),
                                                  (c, mid(c, a), mid(b, c)), (mid(a, b), mid(b, c), mid(c, a)))]
    return np.array(v) * radius, faces


def world_points(actor, local):
    x, R = pose(actor)
    return local @ R.T + x


def tilt(actor):
    """The angle [rad] between the body's y axis and the world's."""
    return math.acos(min(1.0, pose(actor)[1][1, 1]))


# ---- an octahedron on its vertex -------------------------------------------------------------------------------

@pytest.mark.parametrize("lean", [0.0, 0.25])
def test_octahedron_dropped_on_its_vertex_stays_above_the_plane(scene, lean):
    """A closed octahedron (radius 0.3 m, 8 triangles) dropped vertex-down, upright or leaning by `lean` [rad]
    towards a face: no vertex ever goes more than 5 mm below the plane; upright it stands on its vertex, leaning it
    falls onto that face (three vertices on the plane) and rests."""
    ground(scene)
    local, faces = octahedron(0.3)
    body = scene.create_rigid_actor(shape=mesh_shape(local, faces), world_from_local=k.TransformRT(
        rotation=about((1, 0, -1), lean), translation=k.Real3(0, 0.32, 0)))
    deepest = 0.0
    for _ in range(240):
        scene.step(1 / 60)
        deepest = min(deepest, world_points(body, local)[:, 1].min())
    assert deepest > -0.005
    heights = np.sort(world_points(body, local)[:, 1])
    if lean == 0.0:
        assert abs(heights[0]) < 0.005 and heights[1] > 0.2  # on its vertex
    else:
        assert np.abs(heights[:3]).max() < 0.005 and heights[3] > 0.1  # on a face
        assert np.linalg.norm(np.array(list(body.get_linear_velocity()))) < 0.01


# ---- a box of 12 triangles on an incline -----------------------------------------------------------------------

@pytest.mark.parametrize("dt", [1 / 60, 1 / 240])
@pytest.mark.parametrize("aspect", [0.5, 1.0, 2.0])
def test_box_of_triangles_tips_on_an_incline_where_statics_says(scene, aspect, dt):
    """A box 0.2 m wide and `aspect` times as tall, of 12 triangles, on a tilting table (the ground, with gravity
    turned by the incline over 1.5 s, then held for 1.5 s; friction 3 tan θ, so that it does not slide): it stands
    1° below its static tipping angle θ = atan(width / height) and tips 1° above it. The contact is stiff (penalty
    1e10 Pa/m, smoothing 0.1 mm): a soft penalty layer lets a loaded edge sink and the box lean, which statics
    leaves out (with the defaults the box leans by several degrees before it tips)."""
    width, height = 0.2, 0.2 * aspect
    limit = math.atan(width / height)
    stiff = k.ContactParams(coulomb_friction_coefficient=3 * math.tan(limit), penalty_coefficient=1e10,
                            penalty_smoothing_half_distance=1e-4)
    shape = box_mesh(width / 2, height / 2, width / 2)
    tilts = []
    for incline in (limit - math.radians(1), limit + math.radians(1)):
        table = k.create_scene("incline")
        table.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True, contact=stiff)
        box = table.create_rigid_actor(shape=shape, contact=stiff,
                                       world_from_local=k.TransformRT(translation=k.Real3(0, height / 2, 0)))
        ramp, steps, most = int(round(1.5 / dt)), int(round(3.0 / dt)), 0.0
        for step in range(steps):
            angle = incline * min(1.0, (step + 1) / ramp)
            table.set_gravity(k.Real3(G * math.sin(angle), -G * math.cos(angle), 0))
            table.step(dt)
            most = max(most, tilt(box))
        tilts.append(most)
    assert tilts[0] < math.radians(0.5)  # stands
    assert tilts[1] > math.radians(60)  # tips


# ---- a spinning box slows as Coulomb friction says ----------------------------------------------------------------

@pytest.mark.parametrize("dt", [1 / 60, 1 / 240])
def test_spinning_box_of_triangles_slows_as_coulomb_friction_says(scene, dt):
    """A box of 12 triangles spins on its square face (half width a = 0.1 m) on level ground: under uniform pressure
    Coulomb friction brakes it with the torque μ m g a (√2 + ln(1 + √2)) / 3, which its moment of inertia
    m (2a)² / 6 turns into a constant deceleration; the measured one is within 1 %. (It turns by at most 0.1 rad a
    step: friction acts along the chord a point moves on in a step.)"""
    a, mu, spin = 0.1, 0.05, 6.0
    rough = k.ContactParams(coulomb_friction_coefficient=mu)
    ground(scene, mu)
    box = scene.create_rigid_actor(shape=box_mesh(a, 2 * a, a), contact=rough,
                                   world_from_local=k.TransformRT(translation=k.Real3(0, 2 * a, 0)))
    run(scene, 0.25, dt)  # settled on the ground
    box.set_velocity(k.Real3(0, 0, 0), k.Real3(0, spin, 0))
    run(scene, 0.1, dt)
    before = box.get_angular_velocity()[1]
    run(scene, 0.5, dt)
    after = box.get_angular_velocity()[1]
    lever = a * (math.sqrt(2) + math.log(1 + math.sqrt(2))) / 3
    expected = mu * G * lever / ((2 * a) ** 2 / 6)
    assert after > 2.0  # still spinning, far from the friction's falloff
    assert (before - after) / 0.5 == pytest.approx(expected, rel=0.01)


# ---- resting depth ----------------------------------------------------------------------------------------------

def face_down(vertices, face):
    """The vertices of a convex solid turned so that the outward normal of `face` points straight down (-y)."""
    a, b, c = vertices[list(face)]
    c = np.cross(b - a, c - a)
    c *= np.sign(c @ a) / np.linalg.norm(c)
    down = np.array([0.0, -1.0, 0.0])
    axis, cos = np.cross(c, down), c @ down
    skew = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    turn = np.eye(3) + skew + skew @ skew / (1 + cos)
    return vertices @ turn.T


@pytest.mark.parametrize("kind", ["mesh sphere", "mesh box", "box"])
def test_resting_bodies_sink_less_than_a_millimetre(scene, kind):
    """Dropped from 1 cm, a box of 12 triangles and an analytic box (0.4 m, density 1000) keep their lowest point
    within 1 mm of the plane once they have settled, with the default contact parameters. A mesh icosphere (radius
    0.5 m, density 1000, 320 triangles) on one of its faces (one whose corners each join six faces) carries 506 kg
    on 0.009 m²: with the penalty the README gives for a depth of 1 mm under that pressure, it too stays within
    1 mm."""
    if kind == "mesh sphere":
        local, faces = icosphere(0.5, 2)
        joined = np.bincount(np.ravel(faces))
        down = next(f for f in faces if all(joined[i] == 6 for i in f))
        local = face_down(local, down)
        shape = mesh_shape(local, faces)
    else:
        local = np.array([(x, y, z) for x in (-0.2, 0.2) for y in (-0.2, 0.2) for z in (-0.2, 0.2)])
        shape = (box_mesh(0.2, 0.2, 0.2) if kind == "mesh box"
                 else k.create_model_shape(box=k.Box(half_extents=k.Real3(0.2, 0.2, 0.2))))
    body = scene.create_rigid_actor(shape=shape, density=1000.0, world_from_local=k.TransformRT(
        translation=k.Real3(0, 0.01 - local[:, 1].min(), 0)))
    if kind == "mesh sphere":  # the README's recipe
        a, b, c = local[list(down)]
        load, area, depth = body.get_mass() * G, np.linalg.norm(np.cross(b - a, c - a)) / 2, 0.001
        contact = k.ContactParams()
        pressure = load / area
        contact.penalty_coefficient = max(contact.penalty_coefficient, 4 * contact.penalty_smoothing_half_distance *
                                          pressure / (depth + contact.penalty_threshold_default) ** 2)
        body.set_contact_params(contact)
    ground(scene)
    run(scene, 2.0, 1 / 60)
    for _ in range(60):
        scene.step(1 / 60)
        assert abs(world_points(body, local)[:, 1].min()) < 0.001
    assert np.linalg.norm(np.array(list(body.get_linear_velocity()))) < 0.01
