"""Rods and shells against articulated links and soft actors: a rod resting across a welded link, across
a link held by a pose controller (its weight reaching the controller's torque) and on a soft slab; a shell lying on
a soft slab; a rod resting across a clamped rod with its samples and the support's collider placed by element
types. Each comes to rest at the contact radius, its contact forces carry its weight and its contact points lie on
both surfaces."""

import numpy as np
import pytest

import kelvo_physics_double as k
from test_articulated_contacts import HALF, link_on
from test_experimental_actors import rod_params, rod_shape, sheet, world_nodes
from test_soft_contacts import slab

X = k.experimental
Q = k.QueryType
RADIUS = 0.01  # point-cloud radius of every rod and shell [m]
DT = 0.005
CONTACT_QUERIES = (Q.CONTACT_POINTS, Q.TOTAL_CONTACT_FORCE)


@pytest.fixture
def scene(tight_scene):
    return tight_scene


def at(x=0.0, y=0.0, z=0.0):
    return k.TransformRT(translation=k.Real3(x, y, z))


def vec(v):
    return np.array(list(v))


def settle(scene, seconds):
    for _ in range(int(round(seconds / DT))):
        scene.step(DT)


def weight(scene, actor):
    return actor.get_mass() * -scene.get_gravity()[1]


def distance_to_polyline(point, nodes):
    a, b = nodes[:-1], nodes[1:]
    t = np.clip(np.einsum("ij,ij->i", point - a, b - a) / np.einsum("ij,ij->i", b - a, b - a), 0.0, 1.0)
    return np.linalg.norm(a + t[:, None] * (b - a) - point, axis=1).min()


def distance_to_sheet(point, nodes, n=4):
    """The distance from `point` to the nearest triangle of an n x n sheet whose nodes `nodes` are in the order
    `sheet` gives them."""
    ids = lambda i, j: i + (n + 1) * j
    best = np.inf
    for j in range(n):
        for i in range(n):
            for tri in ((ids(i, j), ids(i + 1, j + 1), ids(i + 1, j)), (ids(i, j), ids(i, j + 1), ids(i + 1, j + 1))):
                a, b, c = nodes[list(tri)]
                normal = np.cross(b - a, c - a)
                normal /= np.linalg.norm(normal)
                foot = point - normal * np.dot(point - a, normal)
                inside = all(np.dot(np.cross(q - p, foot - p), normal) >= 0.0 for p, q in ((a, b), (b, c), (c, a)))
                best = min(best, np.linalg.norm(point - foot) if inside else
                           distance_to_polyline(point, np.array([a, b, c, a])))
    return best


def soft_nodes(actor):
    return np.asarray(actor.get_node_positions_local()).reshape(-1, 3) + vec(actor.get_root_transform().translation)


def slab_top(support, point):
    """The height of the soft slab's top face under `point`: that of its top node nearest to it."""
    nodes = soft_nodes(support)
    top = nodes[np.abs(nodes[:, 1]) < 0.02]
    return top[np.argmin(np.linalg.norm(top[:, [0, 2]] - point[[0, 2]], axis=1)), 1]


def query(actor):
    for q in CONTACT_QUERIES:
        actor.register_query(q)
    return actor


# ---- A rod or shell resting on a link or a soft slab -------------------------------------------------------------

LINK_TOP = 1.0 + HALF[1]
ROD_X = 0.2  # the dropped rod's centre, along x


def dropped_rod(scene, top, x):
    """A damped 0.3 m rod along x, centred at (x, ., 0), 5 mm above the height it rests at over `top`."""
    params = rod_params(rod_shape(15, length=0.3), world_from_local=at(x - 0.15, top + RADIUS + 0.005, 0.0),
                        collider_type=k.ColliderType.POINT_CLOUD)
    params.point_cloud_collider.radius = RADIUS
    params.material.flexural_stiffness = k.Real2(1e-2, 1e-2)
    params.material.mass_damping_coefficient = 5.0
    return query(X.create_rod_actor(scene, params))


def dropped_sheet(scene, top, x=0.0):
    """A damped 0.2 m sheet (4 x 4 cells), 5 mm above the height it rests at over `top`."""
    shape, _ = sheet(4, size=0.2)
    params = X.ShellActorParams(shape=shape, world_from_local=at(x - 0.1, top + RADIUS + 0.005, -0.1))
    params.point_cloud_collider.radius = RADIUS
    params.material.membrane_lambda = params.material.membrane_mu = 1e4
    params.material.bending_alpha = params.material.bending_beta = 1e-2
    params.material.mass_damping_coefficient = 5.0
    return query(X.create_shell_actor(scene, params))


# name -> (support maker: scene -> (support actor, the actor whose contacts name it), height of its top face,
#          dropped body maker, where along x it is dropped)
def welded_link(scene):
    actor = link_on(scene, driven=False)
    return actor, scene.get_actor(actor.get_nested_link_actors()[0])


def held_link(scene):
    actor = link_on(scene, driven=True)
    actor.register_query(Q.ARTICULATED_CONTROLLER_FORCE)
    return actor, scene.get_actor(actor.get_nested_link_actors()[0])


def soft_slab(scene):
    support = slab(scene)
    return support, support


# (the dropped body's centre along x: ROD_X on the 1 m link, 0 on the 0.4 m slab)
RESTING = {
    "rod across a welded link": (welded_link, LINK_TOP, dropped_rod, ROD_X),
    "rod across a held link": (held_link, LINK_TOP, dropped_rod, ROD_X),
    "rod on a soft slab": (soft_slab, 0.0, dropped_rod, 0.0),
    "shell on a soft slab": (soft_slab, 0.0, dropped_sheet, 0.0),
}


SURFACE_TOLERANCE = {"rod across a welded link": 1e-9, "rod across a held link": 2e-5, "rod on a soft slab": 1e-3,
                     "shell on a soft slab": 1e-3}


@pytest.mark.parametrize("name", RESTING)
def test_a_rod_or_shell_rests_on_a_link_or_a_soft_slab(scene, name):
    make_support, top, drop, x = RESTING[name]
    support, side = make_support(scene)
    body = drop(scene, top, x)
    settle(scene, 1.5)
    w = weight(scene, body)
    nodes = world_nodes(body)
    # At rest at its radius over the support: within the contact's depth (penalty threshold and smoothing
    # layer, 1 mm each by default); the soft slab sags under it by less than that.
    surface = np.array([top if side is not support else slab_top(support, p) for p in nodes])
    assert np.all(np.abs(nodes[:, 1] - surface - RADIUS) < 2e-3), nodes[:, 1] - surface
    # Its contact forces carry its weight (1 %), all of them from the support.
    force = vec(body.get_contact_force_world())
    np.testing.assert_allclose(force, [0.0, w, 0.0], rtol=0, atol=0.01 * w)
    np.testing.assert_allclose(vec(body.get_contact_force_from_actor_world(side)), force, rtol=1e-12, atol=1e-12 * w)
    # Each point lies on both surfaces. The body's sample spheres press on the link, its elements on the slab; on the
    # slab the slab's contact samples on its top face also press on the body's point cloud (both sides act, as
    # between two point clouds).
    points = body.get_contact_points_world()
    assert len(points) > 0
    summed = np.zeros(3)
    for p in points:
        np.testing.assert_allclose(vec(p.pos_b), vec(p.pos_a) - vec(p.normal) * p.distance, atol=1e-12)
        if p.actor_a.value != body.get_handle().value:
            assert side is support and (p.actor_a.value, p.actor_b.value) == (side.get_handle().value,
                                                                              body.get_handle().value)
            summed -= vec(p.force)
            distance = np.zeros(1)
            support.get_points_distance_to_surface(vec(p.pos_a)[None, :], distance)
            assert abs(distance[0]) < 1e-9  # a sample on the slab's surface
            continue
        assert p.actor_b.value == side.get_handle().value
        summed += vec(p.force)
        on_body, on_support = vec(p.pos_a), vec(p.pos_b)
        if side is support:
            # On the slab the rod's capsules and the sheet's thickened triangles meet its surface along their length
            # and area: the point lies at the radius from the centreline or mid-surface along the slab face's normal
            # (the body lies within 1e-3 rad of the face, which brings it closer by at most r theta^2 / 2 < 1e-8 m).
            middle = distance_to_polyline(on_body, nodes) if name.startswith("rod") else \
                distance_to_sheet(on_body, nodes)
            assert RADIUS - 1e-8 < middle < RADIUS + 1e-9
        else:
            # On the sphere of the sample it names: a node, or past the nodes (a rod's default P1Q3) the middle of
            # element sample_index - len(nodes).
            centres = np.concatenate([nodes, 0.5 * (nodes[1:] + nodes[:-1])]) if drop is dropped_rod else nodes
            assert np.linalg.norm(centres[p.sample_index] - on_body) == pytest.approx(RADIUS, abs=1e-9)
        # (the welded link's top face is exact; the held link turns by its controller's give under the load,
        # micrometres at the rod; on the slab the point lies in the plane of the surface normal taken at the
        # step's start, within the contact's depth of its face)
        expected = top if side is not support else slab_top(support, on_support)
        assert abs(on_support[1] - expected) < SURFACE_TOLERANCE[name]
    np.testing.assert_allclose(summed, force, rtol=1e-9, atol=1e-12 * w)
    # The support feels the opposite force.
    assert X.get_contact_force_world_batch([side], [body]) == pytest.approx(np.linalg.norm(force), rel=1e-9)
    if name == "rod across a held link":
        # The hinge's controller holds the 1 kg link (its centre 0.5 m out) and the rod (ROD_X + 0.5 m out).
        g = -scene.get_gravity()[1]
        torque = support.get_articulated_controller_force()[0]
        assert torque == pytest.approx(1.0 * g * HALF[0] + w * (HALF[0] + ROD_X), rel=0.01)


# ---- Element types of the point-cloud samples and colliders --------------------------------------------------------

S = k.ActorSegmentElementType
NODES = 16  # of the dropped rod


def held_rod(scene, collider_points):
    """A 1 m rod along z (50 elements) in the plane y = 0, clamped at both ends: a point cloud of its segments
    thickened by RADIUS, or of spheres of RADIUS at the points of `collider_points`."""
    params = rod_params(rod_shape(50), world_from_local=k.TransformRT(
        rotation=k.Quaternion(0.0, np.sin(-np.pi / 4), 0.0, np.cos(-np.pi / 4)), translation=k.Real3(0.0, 0.0, -0.5)),
        collider_type=k.ColliderType.POINT_CLOUD)
    params.point_cloud_collider.radius = RADIUS
    params.point_cloud_collider.collider_segment_element_type = collider_points
    params.material.mass_damping_coefficient = 5.0
    rod = query(X.create_rod_actor(scene, params))
    held = [0, 1, 49, 50]
    rod.add_boundary_condition_nodes_world(held, world_nodes(rod)[held].ravel().tolist())
    return rod


# (the dropped rod's contact element type, the held rod's collider element type) -> which samples it has: those at
# nodes (indices below NODES), those inside segments, or both
ELEMENT_TYPES = {
    (S.P1Q1, None): "inside",
    (S.P1Q2, None): "nodes",
    (S.P1Q3, None): "both",
    (S.P1Q2, S.P1Q3): "nodes",
    (S.P1Q3, S.P1Q1): "both",
}


@pytest.mark.parametrize("types", ELEMENT_TYPES, ids=lambda t: f"{t[0].name}-{t[1].name if t[1] else 'segments'}")
def test_element_types_of_point_cloud_samples_and_colliders(scene, types):
    """A rod dropped across a clamped rod rests on it whatever element types place its samples and make the
    collider: the contact forces carry its weight (1 %), each contact point lies on the sphere of its sample (a
    node, or a point inside a segment as the type places it) and on the support's surface (its segments
    thickened, or the sphere of one of its collider points)."""
    contact_type, collider_type = types
    support = held_rod(scene, collider_type)
    params = rod_params(rod_shape(15, length=0.3), world_from_local=at(-0.15, 2 * RADIUS + 0.005, 0.05),
                        collider_type=k.ColliderType.POINT_CLOUD, contact_element_type=contact_type)
    params.point_cloud_collider.radius = RADIUS
    params.material.flexural_stiffness = k.Real2(1e-2, 1e-2)
    params.material.mass_damping_coefficient = 5.0
    rod = query(X.create_rod_actor(scene, params))
    settle(scene, 1.5)
    w = weight(scene, rod)
    force = vec(rod.get_contact_force_world())
    np.testing.assert_allclose(force, [0.0, w, 0.0], rtol=0, atol=0.01 * w)
    np.testing.assert_allclose(vec(support.get_contact_force_from_actor_world(rod)), -force, rtol=1e-9, atol=1e-9 * w)
    nodes, below = world_nodes(rod), world_nodes(support)
    # Over the support, within the contact's depth (1 mm threshold and 1 mm smoothing layer); not through it.
    middle = nodes[np.argmin(np.abs(nodes[:, 0]))]
    assert 2 * RADIUS - 2e-3 < middle[1] - below[np.argmin(np.abs(below[:, 2] - middle[2])), 1] < 2 * RADIUS + 2e-3
    points = rod.get_contact_points_world()
    assert len(points) > 0
    kinds = set()
    for p in points:
        if p.actor_a.value != rod.get_handle().value:  # the support's samples on the dropped rod (both sides act)
            assert (p.actor_a.value, p.actor_b.value) == (support.get_handle().value, rod.get_handle().value)
            continue
        assert p.actor_b.value == support.get_handle().value
        kinds.add("nodes" if p.sample_index < NODES else "inside")
        assert abs(distance_to_polyline(vec(p.pos_a), nodes) - RADIUS) < 1e-9
        if collider_type is None:
            assert abs(distance_to_polyline(vec(p.pos_b), below) - RADIUS) < 1e-9
        else:
            # On the sphere of a collider point: a node, a midpoint or (P1Q3) either.
            centres = np.concatenate([below, 0.5 * (below[1:] + below[:-1])]) if collider_type != S.P1Q1 \
                else 0.5 * (below[1:] + below[:-1])
            assert np.min(np.abs(np.linalg.norm(centres - vec(p.pos_b), axis=1) - RADIUS)) < 1e-9
    expected = ELEMENT_TYPES[types]
    # P1Q1 places no sample at a node, P1Q2 none inside a segment; P1Q3 has both (which of them touch depends on
    # where the rods cross; where none of the dropped rod's do, the support's samples carry it).
    assert kinds <= ({"nodes", "inside"} if expected == "both" else {expected})


CELLS = 20  # of the held sheet, each side [-0.2, 0.2] m


@pytest.mark.parametrize("collider_points", [None, k.ActorBoundaryElementType.P1Q1], ids=["triangles", "P1Q1"])
def test_a_sheets_collider_points_follow_its_triangle_element_type(scene, collider_points):
    """A rod laid along a row of a held sheet's nodes, its centreline 18.5 mm above the sheet (gravity off), presses
    on the sheet's point-cloud collider: the triangles thickened by RADIUS, or spheres of RADIUS at the points the
    collider's triangle element type places (P1Q1: each triangle's centroid, 9.4 mm aside of the row). Either way
    its node spheres reach into that collider's threshold, and each contact point lies on that collider's
    surface."""
    scene.set_gravity(k.Real3(0.0, 0.0, 0.0))
    shape, _ = sheet(CELLS, 0.4)
    params = X.ShellActorParams(shape=shape, world_from_local=at(-0.2, 0.0, -0.2),
                                collider_type=k.ColliderType.POINT_CLOUD)
    params.point_cloud_collider.radius = RADIUS
    params.point_cloud_collider.collider_triangle_element_type = collider_points
    support = X.create_shell_actor(scene, params)
    below = world_nodes(support)
    support.add_boundary_condition_nodes_world(list(range(len(below))), below.ravel().tolist())
    params = rod_params(rod_shape(15, length=0.3), world_from_local=at(-0.15, 0.0185, 0.0),
                        collider_type=k.ColliderType.POINT_CLOUD, contact_element_type=S.P1Q2)
    params.point_cloud_collider.radius = RADIUS
    rod = query(X.create_rod_actor(scene, params))
    # (the sheet's own samples against the rod off: the rod's node samples alone press)
    scene.enable_actor_contact_asymmetric(support.get_handle(), rod.get_handle(), False, k.IncludeNestedActors.NO)
    scene.step(1e-3)
    ids = lambda i, j: i + (CELLS + 1) * j
    triangles = np.array([t for j in range(CELLS) for i in range(CELLS)
                          for t in ((ids(i, j), ids(i + 1, j + 1), ids(i + 1, j)),
                                    (ids(i, j), ids(i, j + 1), ids(i + 1, j + 1)))])
    centroids = below[triangles].mean(axis=1)
    points = rod.get_contact_points_world()
    assert len(points) >= NODES - 2  # (every node but maybe the two at the sheet's edges)
    for p in points:
        assert (p.actor_a.value, p.actor_b.value) == (rod.get_handle().value, support.get_handle().value)
        on_support = vec(p.pos_b)
        if collider_points is None:
            assert abs(on_support[1] - RADIUS) < 1e-9  # (on the top of the thickened sheet)
        else:
            assert np.min(np.abs(np.linalg.norm(centroids - on_support, axis=1) - RADIUS)) < 1e-9
            assert on_support[1] < RADIUS - 1e-4  # (on a sphere's side, below the top of the thickened sheet)


def test_element_types_out_of_range_give_errors(scene):
    for where, value in (("contact_element_type", S.COUNT), ("collider_segment_element_type", S.COUNT)):
        params = rod_params(rod_shape(4), collider_type=k.ColliderType.POINT_CLOUD)
        if where == "contact_element_type":
            params.contact_element_type = value
        else:
            params.point_cloud_collider.collider_segment_element_type = value
        with pytest.raises(k.Error, match="element type"):
            X.create_rod_actor(scene, params)
    shape, _ = sheet(2, size=0.2)
    params = X.ShellActorParams(shape=shape, contact_element_type=k.ActorBoundaryElementType.COUNT)
    with pytest.raises(k.Error, match="element type"):
        X.create_shell_actor(scene, params)
