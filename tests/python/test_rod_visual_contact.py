"""Rods whose contact lies on their visual mesh (RodActorParams.use_visual_mesh_contact): a tube of radius R built
around the centreline rests on a plane, a box, a triangle mesh and a welded link at the tube's surface rather than
at the point-cloud radius, its contact forces carry its weight and its contact points lie on the tube; it rolls
down an incline, its contact turning its cross-sections; the visual-mesh contact element type sets the samples per
visual triangle; a shape without an embedded visual mesh is refused."""

import math

import numpy as np
import pytest

import kelvo_physics_double as k
from test_articulated_contacts import HALF, link_on
from test_soft_contacts import slab

X = k.experimental
Q = k.QueryType
E = k.ActorBoundaryElementType
ERROR_TEXT = r"^.+\(\d+\): "

TUBE = 0.03  # the visual tube's radius [m]
SEGMENTS = 16  # its vertices around the circumference
CLOUD = 0.01  # the rod's point-cloud radius, where its centreline contact would rest [m]
# The tube is a prism: its faces lie R cos(pi / S) from the centreline, its edges R.
FACE = TUBE * math.cos(math.pi / SEGMENTS)
DT = 1.0 / 120.0


@pytest.fixture
def scene(converged_scene):
    return converged_scene


def at(x=0.0, y=0.0, z=0.0):
    return k.TransformRT(translation=k.Real3(x, y, z))


def vec(v):
    return np.array(list(v))


def tube_model(n=8, length=0.4, radius=TUBE, segments=SEGMENTS):
    """A straight centreline along x with a tube around it; its frame axis is turned by half a segment from +y, so
    that a face of the tube, not an edge, is at the bottom."""
    nodes = [k.Real3(length * i / n, 0.0, 0.0) for i in range(n + 1)]
    a = math.pi / segments
    return X.generate_tubular_rod_model_data(nodes, [k.Real3(0.0, math.cos(a), math.sin(a))] * n, radius, segments,
                                             False)


def visual_rod(scene, y, model=None, x=0.0, **kw):
    params = X.RodActorParams(shape=k.create_model_shape(model or tube_model()), world_from_local=at(x, y, 0.0),
                              use_visual_mesh_contact=True, **kw)
    params.point_cloud_collider.radius = CLOUD
    params.material.mass_damping_coefficient = 5.0
    rod = X.create_rod_actor(scene, params)
    rod.register_query(Q.CONTACT_POINTS)
    rod.register_query(Q.TOTAL_CONTACT_FORCE)
    return rod


def centreline(rod, y, x=0.0):
    return np.asarray(rod.get_node_positions_local()).reshape(-1, 3) + [x, y, 0.0]


def distance_to_polyline(point, nodes):
    a, b = nodes[:-1], nodes[1:]
    t = np.clip(np.einsum("ij,ij->i", point - a, b - a) / np.einsum("ij,ij->i", b - a, b - a), 0.0, 1.0)
    return np.linalg.norm(a + t[:, None] * (b - a) - point, axis=1).min()


def box_mesh(half):
    """A closed box of half extents `half` centred on the origin, wound outwards."""
    hx, hy, hz = half
    corners = np.array([(x, y, z) for x in (-hx, hx) for y in (-hy, hy) for z in (-hz, hz)], float)
    quads = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
    tris = [t for a, b, c, d in quads for t in ((a, b, c), (a, c, d))]
    return k.create_tri_mesh_shape(corners.ravel(), np.array(tris, np.int32).ravel())


# name -> (support maker, the height of its top face)
def plane(scene):
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)


def box(scene):
    shape = k.create_model_shape(box=k.Box(half_extents=k.Real3(0.5, 0.1, 0.5)))
    scene.create_rigid_actor(shape=shape, is_static=True, world_from_local=at(0.2, -0.1, 0.0))


def mesh(scene):
    scene.create_rigid_actor(shape=box_mesh((0.5, 0.1, 0.5)), is_static=True, world_from_local=at(0.2, -0.1, 0.0))


def welded_link(scene):
    link_on(scene, driven=False)


def soft_slab(scene):
    slab(scene)


LINK_TOP = 1.0 + HALF[1]
# (the soft slab, 0.4 m wide, sags under the rod by a fraction of a millimetre)
SUPPORTS = {"plane": (plane, 0.0, 0.0), "box": (box, 0.0, 0.0), "mesh": (mesh, 0.0, 0.0),
            "welded link": (welded_link, LINK_TOP, 0.0), "soft slab": (soft_slab, 0.0, 5e-4)}


@pytest.mark.parametrize("support", SUPPORTS)
def test_a_tube_rests_on_its_visual_surface(scene, support):
    """Dropped 5 mm above its rest height, the rod comes to rest with its centreline a face's distance of the tube
    above the support, FACE = R cos(pi/S), not the point-cloud radius (the penalty acts from 1 mm outside the
    surface and holds the weight within it: 2 mm allowed); its contact forces sum to its weight (1 %) and point
    up; every contact point lies on the tube (between FACE and R from the centreline) and at the support's top
    (within 2 mm)."""
    make, top, sag = SUPPORTS[support]
    make(scene)
    y0, x0 = top + FACE + 0.005, -0.15
    rod = visual_rod(scene, y0, model=tube_model(length=0.3), x=x0)
    for _ in range(int(round(2.0 / DT))):
        scene.step(DT)
    nodes = centreline(rod, y0, x0)
    heights = nodes[:, 1] - top
    assert np.all(heights > FACE - sag) and np.all(heights < FACE + 0.002), heights
    weight = rod.get_mass() * -scene.get_gravity()[1]
    np.testing.assert_allclose(vec(rod.get_contact_force_world()), [0.0, weight, 0.0], atol=1e-2 * weight)
    points = list(rod.get_contact_points_world())
    assert len(points) > 0
    total = np.zeros(3)
    for p in points:
        assert p.actor_a == rod.get_handle()
        total += vec(p.force)
        d = distance_to_polyline(vec(p.pos_a), nodes)
        assert FACE - 1e-6 <= d <= TUBE + 1e-6
        assert -1e-4 - sag < p.pos_a[1] - top < 0.002
    np.testing.assert_allclose(total, [0.0, weight, 0.0], atol=1e-2 * weight)


def test_centreline_contact_rests_at_the_point_cloud_radius(scene):
    """The same rod without visual-mesh contact rests on its centreline samples, at the point-cloud radius."""
    plane(scene)
    params = X.RodActorParams(shape=k.create_model_shape(tube_model()), world_from_local=at(0.0, CLOUD + 0.005, 0.0))
    params.point_cloud_collider.radius = CLOUD
    params.material.mass_damping_coefficient = 5.0
    rod = X.create_rod_actor(scene, params)
    for _ in range(int(round(2.0 / DT))):
        scene.step(DT)
    heights = centreline(rod, CLOUD + 0.005)[:, 1]
    assert np.all(heights > CLOUD) and np.all(heights < CLOUD + 0.002)


# I / (m R^2) of the rod's cross-section: a thin-walled tube (a hoop), a solid cylinder
ROLLING = [1.0, 0.5]


@pytest.mark.parametrize("share", ROLLING, ids=["hoop", "cylinder"])
def test_a_tube_rolls_down_an_incline_through_its_twist(scene, share):
    """A tube (32 segments) lying across a 20 degree incline with friction 0.8 rolls down it without slipping: its
    contact forces turn its cross-sections through the element frames (the twists). Its centre travels
    g sin(a) t^2 / (2 (1 + I / (m R^2))) in t = 0.5 s (within 3 %), with m its linear density and I its linear
    rotational inertia. With centreline contact the same rod sticks (friction above tan a)."""
    angle, radius, density, seconds, dt = math.radians(20.0), TUBE, 0.1, 0.5, DT
    contact = k.ContactParams(coulomb_friction_coefficient=0.8)
    normal = k.Real3(math.sin(angle), math.cos(angle), 0.0)
    scene.create_rigid_actor(shape=k.create_plane_shape(normal, 0.0), is_static=True, contact=contact)
    n, length = 8, 0.4
    nodes = [k.Real3(0.0, 0.0, length * i / n) for i in range(n + 1)]
    model = X.generate_tubular_rod_model_data(nodes, [k.Real3(0, 1, 0)] * n, radius, 32, False)
    lift = radius + 0.0008  # (the tube's lowest edge just inside the penalty's reach)
    down = np.array([math.cos(angle), -math.sin(angle), 0.0])
    rods = []
    for visual in (True, False):
        # (the centreline rod 1 m further down the slope, its centreline at its radius above it)
        place = lift * np.array(list(normal)) + (0.0 if visual else 1.0) * down
        params = X.RodActorParams(shape=k.create_model_shape(model), contact=contact, use_visual_mesh_contact=visual,
                                  world_from_local=at(*place))
        params.point_cloud_collider.radius = radius
        params.material.linear_density = density
        params.material.linear_rotational_inertia = share * density * radius ** 2
        rods.append(X.create_rod_actor(scene, params))
    start = [np.asarray(r.get_node_positions_local()).reshape(-1, 3).mean(axis=0) for r in rods]
    for _ in range(int(round(seconds / dt))):
        scene.step(dt)
    travel = [np.dot(np.asarray(r.get_node_positions_local()).reshape(-1, 3).mean(axis=0) - s, down)
              for r, s in zip(rods, start)]
    rolling = 0.5 * 9.8 * math.sin(angle) / (1.0 + share) * seconds ** 2
    assert travel[0] == pytest.approx(rolling, rel=0.03)
    assert abs(travel[1]) < 0.01 * rolling


def tube_counts(n, segments):
    """The tube's visual vertices and triangles: a circle per node and two cap centres; two triangles per segment
    and element, and a fan of `segments` triangles per cap."""
    return (n + 1) * segments + 2, 2 * segments * n + 2 * segments


# element type -> samples for V vertices and T triangles: the centroid of each triangle (P1Q1), one per vertex
# (the corners, merged: P1Q3), or the corners and the rule's points inside each triangle.
SAMPLES = [
    (E.P1Q1, lambda v, t: t),
    (E.P1Q3, lambda v, t: v),
    (E.P1Q6, lambda v, t: v + 6 * t),
    (E.EXPERIMENTAL_P1Q7, lambda v, t: v + 7 * t),
    (E.EXPERIMENTAL_P1Q12, lambda v, t: v + 12 * t),
    (E.EXPERIMENTAL_P1Q16, lambda v, t: v + 16 * t),
]


@pytest.mark.parametrize("element_type, count", SAMPLES, ids=[s[0].name for s in SAMPLES])
def test_the_element_type_sets_the_samples_per_visual_triangle(scene, element_type, count):
    """A weightless rod 1 m under a plane (whose outside is above it): every visual sample is inside the collider
    and reports a contact point. Their number is the element type's per triangle, and their integration weights
    add up to the area of the tube's surface (computed here from its triangles) to 1e-12."""
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 1.0), is_static=True,
                             contact=k.ContactParams(penalty_coefficient=1e-6))
    n, segments = 4, 6
    model = tube_model(n=n, segments=segments)
    rod = visual_rod(scene, 0.0, model=model, has_gravity=False, visual_mesh_contact_element_type=element_type,
                     contact=k.ContactParams(penalty_coefficient=1e-6))
    scene.step(DT)
    points = list(rod.get_contact_points_world())
    vertices, triangles = tube_counts(n, segments)
    assert len(points) == count(vertices, triangles)
    coords = np.asarray(model.visual_mesh.coordinates).reshape(-1, 3)
    tris = coords[np.asarray(model.visual_mesh.connectivity).reshape(-1, 3)]
    area = 0.5 * np.linalg.norm(np.cross(tris[:, 1] - tris[:, 0], tris[:, 2] - tris[:, 0]), axis=1).sum()
    assert sum(p.int_weight for p in points) == pytest.approx(area, rel=1e-12)


def polyline_without_visual_mesh():
    mesh = k.MeshData(coordinates=np.array([0.0, 0, 0, 0.5, 0, 0, 1.0, 0, 0]),
                      connectivity=np.array([0, 1, 1, 2], np.int32), nodes_per_element=2)
    return k.create_model_shape(mesh=mesh)


def test_a_shape_without_an_embedded_visual_mesh_or_a_bad_element_type_is_refused(scene):
    cases = [
        (X.RodActorParams(shape=polyline_without_visual_mesh(), use_visual_mesh_contact=True),
         "Visual-mesh contact requires the rod shape to have a visual mesh with embedding data."),
        (X.RodActorParams(shape=k.create_model_shape(tube_model()), use_visual_mesh_contact=True,
                          visual_mesh_contact_element_type=E.COUNT), "not a valid element type"),
    ]
    for params, message in cases:
        with pytest.raises(k.Error, match=ERROR_TEXT + ".*" + message):
            X.create_rod_actor(scene, params)
    assert scene.get_num_actors() == 0
    # Without visual-mesh contact neither matters.
    X.create_rod_actor(scene, X.RodActorParams(shape=polyline_without_visual_mesh(),
                                               visual_mesh_contact_element_type=E.COUNT))
    assert scene.get_num_actors() == 1


def tube_with_embedding(change):
    """The model of a 2-element tube of 3 segments as mesh and visual mesh, its visual mesh's embedding (indices,
    weights, weights per vertex) passed through `change`."""
    model = tube_model(n=2, segments=3)
    visual = model.visual_mesh
    indices, weights, per_vertex = change(np.array(visual.skinning.indices, np.int32),
                                          np.array(visual.skinning.weights), 1)
    skinning = k.SkinningData(weights_per_node=per_vertex, indices=np.asarray(indices, np.int32),
                              weights=np.asarray(weights, float))
    embedded = k.MeshData(coordinates=np.array(visual.coordinates), nodes_per_element=3,
                          connectivity=np.array(visual.connectivity, np.int32), skinning=skinning)
    mesh = k.MeshData(coordinates=np.array(model.mesh.coordinates), nodes_per_element=2,
                      connectivity=np.array(model.mesh.connectivity, np.int32))
    return dict(mesh=mesh, visual_mesh=embedded)


def with_first(index=None, weight=None):
    def change(indices, weights, per_vertex):
        if index is not None:
            indices[0] = index
        if weight is not None:
            weights[0] = weight
        return indices, weights, per_vertex
    return change


BAD_EMBEDDINGS = {
    "an element past the last": with_first(index=5),
    "a negative element": with_first(index=-1),
    "a weight that is not finite": with_first(weight=math.nan),
    "no weights at all": lambda indices, weights, per_vertex: ([], [], 4),
}


@pytest.mark.parametrize("name", BAD_EMBEDDINGS)
def test_a_bad_embedding_is_refused(scene, name):
    """A visual vertex embedded in an element the polyline does not have, by a weight that is not finite, or an
    embedding without weights: refused with an Error when the shape is made, or at the latest when the rod is."""
    with pytest.raises(k.Error):
        shape = k.create_model_shape(**tube_with_embedding(BAD_EMBEDDINGS[name]))
        X.create_rod_actor(scene, X.RodActorParams(shape=shape, use_visual_mesh_contact=True))
    assert scene.get_num_actors() == 0


def test_the_embedding_as_given_is_accepted(scene):
    """(The fixture of the refusals above, unchanged, makes a rod.)"""
    shape = k.create_model_shape(**tube_with_embedding(lambda i, w, p: (i, w, p)))
    X.create_rod_actor(scene, X.RodActorParams(shape=shape, use_visual_mesh_contact=True))
    assert scene.get_num_actors() == 1


# ---- Against rods and shells ---------------------------------------------------------------------------------------

SUPPORT = 0.01  # the point-cloud radius of the supporting rod or sheet [m]


def held(actor):
    """Every node of `actor` held where it is; its contact forces recorded."""
    actor.register_query(Q.TOTAL_CONTACT_FORCE)
    t = actor.get_root_transform()
    nodes = np.asarray(actor.get_node_positions_local()).reshape(-1, 3) + vec(t.translation)
    actor.add_boundary_condition_nodes_world(list(range(len(nodes))), nodes.ravel().tolist())
    return nodes


def rods_along_z(scene):
    """Two held 0.6 m rods along z through (-0.1, 0, 0) and (0.1, 0, 0), their segments thickened by SUPPORT;
    returns them and the distance from a point to their surface."""
    supports, axes = [], []
    for x in (-0.1, 0.1):
        nodes = [k.Real3(0.0, 0.0, -0.3 + 0.6 * i / 12) for i in range(13)]
        model = X.generate_tubular_rod_model_data(nodes, [k.Real3(1, 0, 0)] * 12, SUPPORT, 6, False)
        params = X.RodActorParams(shape=k.create_model_shape(model), collider_type=k.ColliderType.POINT_CLOUD,
                                  world_from_local=at(x, 0.0, 0.0))
        params.point_cloud_collider.radius = SUPPORT
        supports.append(X.create_rod_actor(scene, params))
        axes.append(held(supports[-1]))
    return supports, lambda p: min(distance_to_polyline(p, axis) for axis in axes) - SUPPORT


def flat_sheet(scene):
    """A held 0.4 m square sheet in the plane y = 0 centred on the origin (8 x 8 cells), thickened by SUPPORT."""
    n, size = 8, 0.4
    coords = np.array([(size * i / n, 0.0, size * j / n) for j in range(n + 1) for i in range(n + 1)]).ravel()
    ids = lambda i, j: i + (n + 1) * j
    tris = np.array([t for j in range(n) for i in range(n)
                     for t in (ids(i, j), ids(i + 1, j + 1), ids(i + 1, j), ids(i, j), ids(i, j + 1), ids(i + 1, j + 1))],
                    dtype=np.int32)
    params = X.ShellActorParams(shape=k.create_tri_mesh_shape(coords, tris),
                                world_from_local=at(-0.5 * size, 0.0, -0.5 * size))
    params.point_cloud_collider.radius = SUPPORT
    support = X.create_shell_actor(scene, params)
    held(support)
    return [support], lambda p: abs(p[1]) - SUPPORT


ELEMENT_SUPPORTS = {"across two rods": rods_along_z, "on a sheet": flat_sheet}


@pytest.mark.parametrize("support_of", ELEMENT_SUPPORTS)
def test_a_tube_rests_on_rods_and_shells_at_its_visual_surface(scene, support_of):
    """A stiff rod with visual-mesh contact (its point-cloud radius CLOUD, a tube of radius R around it) dropped 5 mm
    above its rest height across two held rods along z under its second and sixth nodes, or on a held sheet, both
    of radius SUPPORT, comes to rest with its centreline SUPPORT + R cos(pi/S) above the support's centre: its
    visual samples meet the support's elements (its rings of vertices at those nodes touch the rods) and its
    centreline samples do not (they would rest at SUPPORT + CLOUD). Tolerance 2 mm above (the penalty acts from
    1 mm outside the surface and holds the weight within it) and 0.2 mm below. Its contact forces sum to its weight
    (1 %) and the supports take their opposite; every contact point lies on the tube (between its face and edge
    distance from the centreline) and on a support's surface (1e-9)."""
    supports, to_surface = ELEMENT_SUPPORTS[support_of](scene)
    face = TUBE * math.cos(math.pi / SEGMENTS)
    y0, x0 = SUPPORT + face + 0.005, -0.15
    params = X.RodActorParams(shape=k.create_model_shape(tube_model(n=6, length=0.3)),
                              world_from_local=at(x0, y0, 0.0), use_visual_mesh_contact=True,
                              collider_type=k.ColliderType.POINT_CLOUD)
    params.point_cloud_collider.radius = CLOUD
    params.material.flexural_stiffness = k.Real2(1.0, 1.0)
    params.material.mass_damping_coefficient = 5.0
    rod = X.create_rod_actor(scene, params)
    rod.register_query(Q.CONTACT_POINTS)
    rod.register_query(Q.TOTAL_CONTACT_FORCE)
    for _ in range(int(round(1.5 / DT))):
        scene.step(DT)
    nodes = centreline(rod, y0, x0)
    heights = nodes[:, 1]
    assert np.all(heights > SUPPORT + face - 2e-4) and np.all(heights < SUPPORT + face + 0.002), heights
    weight = rod.get_mass() * -scene.get_gravity()[1]
    force = vec(rod.get_contact_force_world())
    np.testing.assert_allclose(force, [0.0, weight, 0.0], atol=1e-2 * weight)
    reaction = sum(vec(support.get_contact_force_from_actor_world(rod)) for support in supports)
    np.testing.assert_allclose(reaction, -force, atol=1e-9 * weight)
    points = [p for p in rod.get_contact_points_world() if p.actor_a.value == rod.get_handle().value]
    assert len(points) > 0
    for p in points:
        assert p.actor_b.value in [support.get_handle().value for support in supports]
        assert face - 1e-6 <= distance_to_polyline(vec(p.pos_a), nodes) <= TUBE + 1e-6
        assert abs(to_surface(vec(p.pos_b))) < 1e-9


def test_a_tube_with_self_contact_keeps_clear_of_its_own_neighbourhood(scene):
    """A straight rod with self contact whose tube (R = 6 mm) lies inside its own point-cloud radius (10 mm), its
    elements 5 mm long, resting on a plane: its visual samples lie inside the capsules of the segments up to two
    away from theirs, but the exclusion ratio's neighbourhood of their host segment (1.5 x 2 x 10 mm) keeps them
    apart, so no contact names it on both sides, it rests on its tube (the plane below its centreline by R cos(pi/S), 2 mm) and
    its contact forces carry its weight (1 %)."""
    plane(scene)
    tube = 0.006
    face = tube * math.cos(math.pi / SEGMENTS)
    params = X.RodActorParams(shape=k.create_model_shape(tube_model(n=60, length=0.3, radius=tube)),
                              world_from_local=at(0.0, face + 0.005, 0.0), use_visual_mesh_contact=True,
                              collider_type=k.ColliderType.POINT_CLOUD)
    params.point_cloud_collider.radius = CLOUD
    params.point_cloud_collider.self_contact = True
    params.material.mass_damping_coefficient = 5.0
    rod = X.create_rod_actor(scene, params)
    rod.register_query(Q.CONTACT_POINTS)
    rod.register_query(Q.TOTAL_CONTACT_FORCE)
    for _ in range(int(round(1.0 / DT))):
        scene.step(DT)
        assert all(p.actor_b.value != rod.get_handle().value for p in rod.get_contact_points_world())
    heights = centreline(rod, face + 0.005)[:, 1]
    assert np.all(heights > face - 1e-4) and np.all(heights < face + 0.002), heights
    weight = rod.get_mass() * -scene.get_gravity()[1]
    np.testing.assert_allclose(vec(rod.get_contact_force_world()), [0.0, weight, 0.0], atol=1e-2 * weight)


def test_a_folded_tube_rests_on_itself_at_its_visual_surface(scene):
    """A soft rod with self contact folded into a hairpin (two 0.25 m legs 80 mm apart, joined by a short upright)
    lying on a plane: its upper leg falls onto its lower one and rests there, the upper leg's visual samples
    meeting the lower leg's segments and the lower's meeting the upper's, so the legs' centrelines end
    R cos(pi/S) + CLOUD apart (2 mm; with its centreline samples they would be 2 CLOUD apart) and the lower leg
    rests on its tube on the plane (the plane R cos(pi/S) below it, 2 mm). Contacts of the rod with itself
    are reported."""
    plane(scene)
    a, legs, apart = math.pi / SEGMENTS, 6, 0.08
    points = ([(0.25 - 0.25 * i / legs, 0.0) for i in range(legs)] + [(0.0, 0.0), (0.0, 0.5 * apart)] +
              [(0.25 * i / legs, apart) for i in range(legs + 1)])
    axes = [k.Real3(0.0, math.cos(a), math.sin(a)) if p[1] == q[1] else k.Real3(math.cos(a), 0.0, math.sin(a))
            for p, q in zip(points[:-1], points[1:])]
    model = X.generate_tubular_rod_model_data([k.Real3(x, y, 0.0) for x, y in points], axes, TUBE, SEGMENTS, False)
    y0 = FACE + 0.001
    params = X.RodActorParams(shape=k.create_model_shape(model), world_from_local=at(0.0, y0, 0.0),
                              use_visual_mesh_contact=True, collider_type=k.ColliderType.POINT_CLOUD)
    params.point_cloud_collider.radius = CLOUD
    params.point_cloud_collider.self_contact = True
    params.material.flexural_stiffness = k.Real2(1e-4, 1e-4)
    params.material.mass_damping_coefficient = 5.0
    rod = X.create_rod_actor(scene, params)
    rod.register_query(Q.CONTACT_POINTS)
    for _ in range(int(round(1.0 / DT))):
        scene.step(DT)
    nodes = centreline(rod, y0)
    lower, upper = nodes[:legs - 1], nodes[-4:]  # (the legs away from the bend)
    np.testing.assert_allclose(lower[:, 1], FACE, atol=2e-3)
    for p in upper:
        assert abs(distance_to_polyline(p, nodes[:legs + 1]) - (FACE + CLOUD)) < 2e-3
    assert any(p.actor_b.value == rod.get_handle().value for p in rod.get_contact_points_world())
