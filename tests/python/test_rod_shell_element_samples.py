"""Where a rod's or shell's contact element type places its samples, against rigid colliders, links and soft
surfaces: a rod or a sheet on a plane has as many samples per element as its type places; a rod over thin
supports (box ridges, small spheres, mesh and distance-field ridges) narrower than its node spacing falls between
them with samples at its nodes only and rests on them with samples inside its elements; a sheet on thin ridges
likewise; a rod or a sheet on a link rests with the samples its type places, and on a soft slab (which its
elements meet along their length or area, whatever the type) rests at its radius over the slab."""

import numpy as np
import pytest

import kelvo_physics_double as k
from test_articulated_contacts import HALF, box_shape, link_on
from test_contact_fidelity import box_mesh
from test_experimental_actors import rod_params, rod_shape, sheet, world_nodes
from test_rod_shell_contact_kinds import distance_to_polyline, slab_top
from test_soft_contacts import slab

X = k.experimental
Q = k.QueryType
S = k.ActorSegmentElementType
T = k.ActorBoundaryElementType
RADIUS = 0.01  # point-cloud radius of every rod and shell [m]
DT = 0.005


@pytest.fixture
def scene(converged_scene):
    return converged_scene


def at(x=0.0, y=0.0, z=0.0):
    return k.TransformRT(translation=k.Real3(x, y, z))


def vec(v):
    return np.array(list(v))


def settle(scene, seconds):
    for _ in range(int(round(seconds / DT))):
        scene.step(DT)


def weight(scene, actor):
    return actor.get_mass() * -scene.get_gravity()[1]


def queried(actor):
    for q in (Q.CONTACT_POINTS, Q.TOTAL_CONTACT_FORCE):
        actor.register_query(q)
    return actor


def rod(scene, elements, length, y, element_type, x=0.0):
    """A damped rod along x from (x, y, 0), of `elements` elements, its samples placed by `element_type`."""
    params = rod_params(rod_shape(elements, length=length), world_from_local=at(x, y, 0.0),
                        collider_type=k.ColliderType.POINT_CLOUD, contact_element_type=element_type)
    params.point_cloud_collider.radius = RADIUS
    params.material.flexural_stiffness = k.Real2(1e-1, 1e-1)
    params.material.mass_damping_coefficient = 5.0
    return queried(X.create_rod_actor(scene, params))


def shell(scene, cells, size, y, element_type, corner=0.0):
    """A damped square sheet in the plane y, corner at (corner, y, corner), cells x cells squares of two
    triangles."""
    shape, _ = sheet(cells, size=size)
    params = X.ShellActorParams(shape=shape, world_from_local=at(corner, y, corner), contact_element_type=element_type)
    params.point_cloud_collider.radius = RADIUS
    params.material.membrane_lambda = params.material.membrane_mu = 1e4
    params.material.bending_alpha = params.material.bending_beta = 1e-1
    params.material.mass_damping_coefficient = 5.0
    return queried(X.create_shell_actor(scene, params))


def own_points(actor):
    return [p for p in actor.get_contact_points_world() if p.actor_a.value == actor.get_handle().value]


def on_rod(point, nodes, p):
    """Whether a contact point lies on its sample's sphere about the rod's centreline: moved back along the
    normal by the radius, it lies on the centreline (1e-9 m)."""
    return distance_to_polyline(point + vec(p.normal) * RADIUS, nodes) < 1e-9


def sheet_triangles(cells):
    """The node triples of `sheet(cells)`'s triangles, in its order."""
    ids = lambda i, j: i + (cells + 1) * j
    return np.array([t for j in range(cells) for i in range(cells)
                     for t in ((ids(i, j), ids(i + 1, j + 1), ids(i + 1, j)), (ids(i, j), ids(i, j + 1), ids(i + 1, j + 1)))])


def on_sheet(point, nodes, triangles, p):
    """Whether a contact point lies on its sample's sphere about the sheet: moved back along the normal by the
    radius, it lies in one of the sheet's triangles (1e-9 m)."""
    c = point + vec(p.normal) * RADIUS
    for a, b, d in nodes[triangles]:
        normal = np.cross(b - a, d - a)
        normal /= np.linalg.norm(normal)
        if abs(np.dot(c - a, normal)) > 1e-9:
            continue
        # (barycentric coordinates of the point in the triangle's plane)
        m = np.array([b - a, d - a]).T
        u, v = np.linalg.lstsq(m, c - a, rcond=None)[0]
        if min(u, v, 1.0 - u - v) > -1e-9:
            return True
    return False


def check_carried(scene, body, tolerance=0.01):
    """The body's contact forces carry its weight within `tolerance`, and its contact points' forces sum to it
    (those of its own samples, less those of a soft support's samples pressing on it)."""
    w = weight(scene, body)
    force = vec(body.get_contact_force_world())
    np.testing.assert_allclose(force, [0.0, w, 0.0], rtol=0, atol=tolerance * w)
    mine = body.get_handle().value
    summed = np.sum([vec(p.force) * (1.0 if p.actor_a.value == mine else -1.0)
                     for p in body.get_contact_points_world()], axis=0)
    np.testing.assert_allclose(summed, force, rtol=1e-9, atol=1e-12 * w)


# ---- Samples per element on a plane ---------------------------------------------------------------------------------

ELEMENTS = 8  # of the rod; the sheet has 3 x 3 cells: 16 nodes, 18 triangles
# the element type -> the samples it places: (per node, per element)
PER_ELEMENT = {
    S.P1Q1: (0, 1), S.P1Q2: (1, 0), S.P1Q3: (1, 1),
    T.P1Q1: (0, 1), T.P1Q3: (1, 0), T.P1Q6: (1, 6), T.EXPERIMENTAL_P1Q7: (1, 7), T.EXPERIMENTAL_P1Q12: (1, 12),
}


@pytest.mark.parametrize("element_type", PER_ELEMENT, ids=lambda t: f"{type(t).__name__[5:-11]}-{t.name}")
def test_samples_per_element_on_a_plane(scene, element_type):
    """A rod or a sheet lying on a plane touches it with every sample its element type places (the nodes it
    includes, and its points inside each element), at the sample's radius over the plane; the forces carry its
    weight (1 %)."""
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
    if isinstance(element_type, S):
        body = rod(scene, ELEMENTS, 0.4, RADIUS, element_type)
        nodes, elements = ELEMENTS + 1, ELEMENTS
    else:
        body = shell(scene, 3, 0.3, RADIUS, element_type)
        nodes, elements = 16, 18
    settle(scene, 0.5)
    points = own_points(body)
    per_node, per_element = PER_ELEMENT[element_type]
    indices = sorted(p.sample_index for p in points)
    assert len(indices) == per_node * nodes + per_element * elements
    assert len(set(indices)) == len(indices)
    # Samples 0 .. nodes - 1 are the nodes; those inside the elements follow.
    assert sum(i < nodes for i in indices) == per_node * nodes
    on_plane = np.array([vec(p.pos_b)[1] for p in points])
    np.testing.assert_allclose(on_plane, 0.0, atol=1e-12)
    depth = np.array([vec(p.pos_a)[1] for p in points])
    assert np.all(np.abs(depth) < 2e-3)  # the sphere's lowest point, within the contact's depth of the plane
    check_carried(scene, body)


# ---- A rod over thin supports between its nodes ----------------------------------------------------------------------

SPACING = 0.05  # of the rod's nodes: 10 elements, 0.5 m
SUPPORTS = (0.125, 0.375)  # along x: the midpoints of elements 2 and 7
WIDTH = 0.01  # of a ridge; a small sphere's radius is WIDTH / 2


def ridges(scene, kind):
    """Two static supports across the rod's path with their tops at y = 0, each narrower than the gap its
    neighbouring node spheres leave."""
    for x in SUPPORTS:
        if kind == "sphere":
            scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), WIDTH / 2),
                                     world_from_local=at(x, -WIDTH / 2, 0.0), is_static=True)
            continue
        shape = box_mesh(WIDTH / 2, 0.05, 0.1) if kind in ("mesh", "sdf") else \
            box_shape(WIDTH / 2, 0.05, 0.1)
        collider = {"box": k.ColliderType.AUTO, "mesh": k.ColliderType.MESH, "sdf": k.ColliderType.SDF}[kind]
        scene.create_rigid_actor(shape=shape, world_from_local=at(x, -0.05, 0.0), is_static=True,
                                 collider_type=collider)


def on_support(point, kind):
    """The distance of a point on a support's surface to that surface (its nearest support)."""
    x = SUPPORTS[int(np.argmin([abs(point[0] - s) for s in SUPPORTS]))]
    if kind == "sphere":
        return abs(np.linalg.norm(point - [x, -WIDTH / 2, 0.0]) - WIDTH / 2)
    # On the top face, or rounded over one of its edges by the distance field's error (the mesh's exact)
    return abs(point[1]) if abs(point[0] - x) <= WIDTH / 2 + 1e-9 else np.inf


SUPPORT_KINDS = ("box", "sphere", "mesh", "sdf")
# (how close the contact points lie to the support's surface: exact shapes, the mesh's exact distance, the grid's)
SURFACE_TOLERANCE = {"box": 1e-9, "sphere": 1e-9, "mesh": 1e-9, "sdf": 2e-3}


@pytest.mark.parametrize("element_type", [S.P1Q2, S.P1Q3], ids=lambda t: t.name)
@pytest.mark.parametrize("kind", SUPPORT_KINDS)
def test_a_rod_over_thin_supports(scene, kind, element_type):
    """A rod dropped onto two supports, each under the middle of an element and narrower than the gap between
    its node spheres there: with samples at its nodes only (P1Q2) it falls between them; with a sample at each
    element's middle (P1Q3) it rests on them at its radius, the forces carrying its weight (1 %) and every
    contact point on both surfaces."""
    ridges(scene, kind)
    body = rod(scene, 10, 0.5, RADIUS + 0.002, element_type)
    settle(scene, 0.6)
    nodes = world_nodes(body)
    if element_type == S.P1Q2:
        assert nodes[:, 1].max() < -0.2  # fallen past the supports (1.8 m in 0.6 s unhindered)
        return
    middles = 0.5 * (nodes[1:] + nodes[:-1])
    for x in SUPPORTS:
        above = middles[np.argmin(np.abs(middles[:, 0] - x))]
        assert abs(above[1] - RADIUS) < 2e-3  # at the radius over the top, within the contact's depth
    points = own_points(body)
    assert points and all(p.sample_index > 10 for p in points)  # only the samples inside elements touch
    for p in points:
        assert on_rod(vec(p.pos_a), nodes, p)
        assert on_support(vec(p.pos_b), kind) < SURFACE_TOLERANCE[kind]
    check_carried(scene, body)


# ---- A sheet over thin ridges inside its triangles -------------------------------------------------------------------

SHEET_RIDGES = (0.025, 0.175)  # along x: the middles of the first and last cell columns of the 0.2 m sheet


@pytest.mark.parametrize("element_type", [T.P1Q3, T.P1Q6], ids=lambda t: t.name)
def test_a_shell_over_thin_ridges(scene, element_type):
    """A 0.2 m sheet (4 x 4 cells) dropped onto two box ridges along z, each along the middle of a column of cells
    and narrower than the gap between the node spheres there: with samples at its corners only (P1Q3) it falls
    between them; with samples inside its triangles (P1Q6) it rests on them, the forces carrying its weight (1 %)
    and every contact point on both surfaces."""
    for x in SHEET_RIDGES:
        scene.create_rigid_actor(shape=box_shape(WIDTH / 2, 0.05, 0.15),
                                 world_from_local=at(x, -0.05, 0.1), is_static=True)
    body = shell(scene, 4, 0.2, RADIUS + 0.002, element_type)
    settle(scene, 0.6)
    nodes = world_nodes(body)
    if element_type == T.P1Q3:
        assert nodes[:, 1].max() < -0.2
        return
    assert np.all(np.abs(nodes[:, 1] - RADIUS) < 5e-3)  # resting on the ridges (sagging less between them)
    points = own_points(body)
    assert points and all(p.sample_index >= 25 for p in points)
    for p in points:
        a, b = vec(p.pos_a), vec(p.pos_b)
        x = SHEET_RIDGES[int(np.argmin([abs(a[0] - s) for s in SHEET_RIDGES]))]
        assert abs(b[1]) < 1e-9 and abs(b[0] - x) <= WIDTH / 2 + 1e-9  # on a ridge's top face
        np.testing.assert_allclose(b, a - vec(p.normal) * p.distance, atol=1e-12)
    check_carried(scene, body)


# ---- A rod or a shell on a link and on a soft slab -----------------------------------------------------------------

def welded_link(scene):
    actor = link_on(scene, driven=False)
    return scene.get_actor(actor.get_nested_link_actors()[0]), 1.0 + HALF[1]


def soft_slab(scene):
    support = slab(scene)
    return support, 0.0


@pytest.mark.parametrize("element_type", [S.P1Q1, S.P1Q2, S.P1Q3, T.P1Q1, T.P1Q3, T.P1Q6],
                         ids=lambda t: f"{type(t).__name__[5:-11]}-{t.name}")
@pytest.mark.parametrize("support", [welded_link, soft_slab], ids=["link", "soft slab"])
def test_a_rod_or_shell_on_a_link_or_a_soft_slab_touches_with_its_element_samples(scene, support, element_type):
    """A 0.3 m rod (15 elements) or a 0.2 m sheet (4 x 4 cells, 32 triangles) resting on a welded link touches it
    with every sample its type places; on a soft slab its elements meet the slab's surface whatever the type, and it
    rests at its radius over the slab. Each point lies on the body's surface (the radius from its centreline or
    mid-surface along the normal) and on the support's, the forces carrying its weight (1 %)."""
    side, top = support(scene)
    if isinstance(element_type, S):
        body = rod(scene, 15, 0.3, top + RADIUS + 0.003, element_type, x=-0.15)
        nodes, elements = 16, 15
        on_body = lambda a, p: on_rod(a, world_nodes(body), p)
    else:
        body = shell(scene, 4, 0.2, top + RADIUS + 0.003, element_type, corner=-0.1)
        nodes, elements = 25, 32
        on_body = lambda a, p: on_sheet(a, world_nodes(body), sheet_triangles(4), p)
    settle(scene, 1.0)
    points = own_points(body)
    assert points
    if support is welded_link:
        per_node, per_element = PER_ELEMENT[element_type]
        kinds = {i < nodes for i in (p.sample_index for p in points)}
        assert kinds == ({True} if per_element == 0 else {False} if per_node == 0 else {True, False})
        assert len(points) == per_node * nodes + per_element * elements
    else:
        # At rest at its radius over the slab's top face, within the contact's depth (penalty threshold and
        # smoothing layer, 1 mm each by default); the slab sags under it by less than that.
        at_rest = world_nodes(body)
        surface = np.array([slab_top(side, x) for x in at_rest])
        assert np.all(np.abs(at_rest[:, 1] - surface - RADIUS) < 2e-3), at_rest[:, 1] - surface
    for p in points:
        assert p.actor_b.value == side.get_handle().value
        a, b = vec(p.pos_a), vec(p.pos_b)
        assert on_body(a, p)
        expected = top if support is welded_link else slab_top(side, b)
        assert abs(b[1] - expected) < (1e-9 if support is welded_link else 1e-3)
    check_carried(scene, body)
