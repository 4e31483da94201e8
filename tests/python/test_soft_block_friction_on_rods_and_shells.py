"""A coarse soft block (six tetrahedra) on a held bed of two rod rows, or on a held shell sheet, under gravity tilted
to (4, -9.8, 0) m/s^2: the block meets the rods' capsules and the sheet's thickened triangles over its whole bottom
face. With a Coulomb coefficient above the tilt's tangent (4 / 9.8) it stays put; below it, it slides as a block on
an incline, with the acceleration g_t - mu g_n. The block has no mass damping, so nothing else slows it."""

import math

import numpy as np
import pytest

import kelvo_physics_double as k
from test_soft_actors import cube_shape

X = k.experimental
DT = 1.0 / 120.0
RADIUS = 0.01  # the rods' radius and the sheet's half thickness [m]
SIDE = 0.08  # the block's side [m]
START_X = -0.15  # the block's centre; the bed runs along x from -0.3 to 0.3 under it
G_T, G_N = 4.0, 9.8  # the tilted gravity's components along x and down [m/s^2]
FALLOFF = k.ContactParams().friction_falloff_vel  # the regularised friction's velocity scale [m/s]


def contact(mu):
    return k.ContactParams(coulomb_friction_coefficient=mu, penalty_coefficient=1e7)


def point_cloud(params, mu):
    params.collider_type = k.ColliderType.POINT_CLOUD
    params.point_cloud_collider.radius = RADIUS
    params.contact = contact(mu)
    return params


def hold(actor):
    """Holds every node where it is (the beds lie untransformed in the world)."""
    nodes = np.asarray(actor.get_node_positions_local()).reshape(-1, 3)
    actor.add_boundary_condition_nodes_world(list(range(len(nodes))), nodes.ravel().tolist())


def rod_bed(scene, mu):
    """One rod laid in two rows along x, 0.04 m apart in z, their tops at y = 0 (the block's bottom edges lie 0.02 m
    beside them: only its face meets them, along their length)."""
    xs = np.linspace(-0.3, 0.3, 13)
    points = [(x, -RADIUS, -0.02) for x in xs] + [(x, -RADIUS, 0.02) for x in xs[::-1]]
    model = X.generate_tubular_rod_model_data([k.Real3(*p) for p in points], [k.Real3(0, 1, 0)] * (len(points) - 1),
                                              RADIUS, 6, False)
    hold(X.create_rod_actor(scene, point_cloud(X.RodActorParams(shape=k.create_model_shape(model)), mu)))


def shell_sheet(scene, mu):
    """A sheet of 0.05 m by 0.06 m cells wider than the block, its top at y = 0."""
    xs, zs = np.linspace(-0.3, 0.3, 13), np.linspace(-0.06, 0.06, 3)
    coords = np.array([(x, -RADIUS, z) for z in zs for x in xs])
    ids = lambda i, j: i + len(xs) * j
    tris = [t for j in range(len(zs) - 1) for i in range(len(xs) - 1)
            for t in ((ids(i, j), ids(i + 1, j + 1), ids(i + 1, j)), (ids(i, j), ids(i, j + 1), ids(i + 1, j + 1)))]
    shape = k.create_tri_mesh_shape(coords.ravel(), np.array(tris, np.int32).ravel())
    hold(X.create_shell_actor(scene, point_cloud(X.ShellActorParams(shape=shape), mu)))


BEDS = {"rod bed": rod_bed, "shell sheet": shell_sheet}


def block(scene, mu):
    shape, _ = cube_shape(side=SIDE, n=1)
    material = k.SoftMaterialParams()
    material.neo_hookean.youngs_modulus = 1e6
    material.neo_hookean.poisson_ratio = 0.3
    material.mass_damping_coefficient = 0.0
    return scene.create_soft_actor(shape=shape, material=material, contact=contact(mu),
                                   world_from_local=k.TransformRT(translation=k.Real3(START_X, SIDE / 2 + 0.001, 0.0)))


def centre(actor):
    return np.array(list(actor.get_aabb_world().get_center()))


def tilted_run(scene, bed, mu, steps):
    """The block settles for 0.2 s under plain gravity, then gravity tilts: (its centre at the tilt, its centres over
    the next `steps` steps)."""
    BEDS[bed](scene, mu)
    actor = block(scene, mu)
    for _ in range(24):
        scene.step(DT)
    settled = centre(actor)
    scene.set_gravity(k.Real3(G_T, -G_N, 0.0))
    path = []
    for _ in range(steps):
        scene.step(DT)
        path.append(centre(actor))
    return settled, np.array(path)


@pytest.mark.parametrize("mu", [1.0, 2.0, 5.0])
@pytest.mark.parametrize("bed", BEDS)
def test_the_block_sticks_when_friction_exceeds_the_tilt(tight_scene, bed, mu):
    """mu > tan(tilt) = 0.41: after 0.5 s the regularised friction holds the block to a creep below half its falloff
    velocity, it has moved less than 2 mm, and it stands level (a block tipped onto its leading edge would have its
    bounds' centre raised, one sunk into the capsules lowered)."""
    settled, path = tilted_run(tight_scene, bed, mu, 60)
    speed = abs(path[-1][0] - path[-13][0]) / (12 * DT)
    assert speed < 0.5 * FALLOFF
    assert abs(path[-1][0] - settled[0]) < 0.002
    assert np.abs(path[:, 1] - settled[1]).max() < 0.001


@pytest.mark.parametrize("mu", [0.0, 0.1, 0.2, 0.3])
@pytest.mark.parametrize("bed", BEDS)
def test_the_block_slides_with_the_inclines_acceleration(tight_scene, bed, mu):
    """mu < tan(tilt): past the first 0.05 s the block's path is a parabola of acceleration g_t - mu g_n within 2.5 %
    of g_t (its speed rises to between 0.4 and 1.6 m/s, far above the friction's falloff velocity), and it neither
    sinks nor tips (its centre's height within 1 mm of the settled one). (The friction takes the normal force of the
    step's start: on the rods' stiff line contact that brakes by up to 2 % of g_t more at 1/120 s steps, less as the
    step shrinks.)"""
    settled, path = tilted_run(tight_scene, bed, mu, 48)
    t = DT * np.arange(1, 49)
    acceleration = 2.0 * np.polyfit(t[6:], path[6:, 0], 2)[0]
    assert acceleration == pytest.approx(G_T - mu * G_N, abs=0.025 * G_T)
    assert np.abs(path[:, 1] - settled[1]).max() < 0.001


def test_the_block_rests_on_capsules_whose_nodes_lie_beyond_it(tight_scene):
    """Two held rods of one segment each, 0.6 m long, their nodes far beyond the block's footprint: the block rests on
    their capsules' middles (its centre within 1 mm of SIDE / 2 above their tops, not through them), and the contact
    forces it reports carry its weight within 1 %, all of them upwards."""
    for z in (-0.02, 0.02):
        points = [(-0.3, -RADIUS, z), (0.3, -RADIUS, z)]
        model = X.generate_tubular_rod_model_data([k.Real3(*p) for p in points], [k.Real3(0, 1, 0)], RADIUS, 6, False)
        hold(X.create_rod_actor(tight_scene, point_cloud(X.RodActorParams(shape=k.create_model_shape(model)), 0.5)))
    actor = block(tight_scene, 0.5)
    actor.register_query(k.QueryType.TOTAL_CONTACT_FORCE)
    for _ in range(60):
        tight_scene.step(DT)
    assert centre(actor)[1] == pytest.approx(SIDE / 2, abs=0.001)
    weight = actor.get_mass() * G_N
    force = np.array(list(actor.get_contact_force_world()))
    np.testing.assert_allclose(force, [0.0, weight, 0.0], atol=0.01 * weight)
