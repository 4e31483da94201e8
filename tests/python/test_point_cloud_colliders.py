"""Rigid actors and articulated links as point clouds (ColliderType.POINT_CLOUD): their samples are the nodes of
their shape (a box's corners, a mesh's vertices), which meet every collider as points; their shape is met only by
the samples of point clouds (rods, shells and other point-cloud actors). Samples of a body whose collider type is NONE
or POINT_CLOUD feel the colliders' extra threshold padding."""
import math

import numpy as np
import pytest

import kelvo_physics_double as k
from test_contact_pairs import distance_to_polyline, distance_to_triangles
from test_soft_contacts import slab

X = k.experimental
C = k.ColliderType
Q = k.QueryType
HALF = 0.1  # the resting box's half extent


@pytest.fixture
def scene(tight_scene):
    return tight_scene


def at(x=0.0, y=0.0, z=0.0):
    return k.TransformRT(translation=k.Real3(x, y, z))


def box_shape(h=HALF):
    return k.create_model_shape(box=k.Box(half_extents=k.Real3(h, h, h)))


def settle(scene, seconds=1.5, dt=1 / 100):
    for _ in range(int(round(seconds / dt))):
        scene.step(dt)


def plane(scene, y=0.0, contact=None):
    params = dict(shape=k.create_plane_shape(k.Real3(0, 1, 0), y), is_static=True)
    if contact is not None:
        params["contact"] = contact
    return scene.create_rigid_actor(**params)


def sheet(n=8, size=1.0):
    """A square of size m centred on the origin in the plane y = 0, (n + 1)² nodes, normals up."""
    coords = np.array([(size * (i / n - 0.5), 0.0, size * (j / n - 0.5)) for j in range(n + 1) for i in range(n + 1)])
    return k.create_tri_mesh_shape(coords.ravel(), sheet_triangles(n).ravel()), coords


def sheet_triangles(n):
    """The triangles of `sheet(n)`, one per row."""
    ids = lambda i, j: i + (n + 1) * j
    return np.array([t for j in range(n) for i in range(n)
                     for t in ((ids(i, j), ids(i + 1, j + 1), ids(i + 1, j)), (ids(i, j), ids(i, j + 1), ids(i + 1, j + 1)))],
                    np.int32)


def held_shell(scene, radius=0.01):
    """A flat sheet at y = 0 whose every node is held: a support that is a point cloud of this radius."""
    shape, coords = sheet()
    params = X.ShellActorParams(shape=shape, collider_type=C.POINT_CLOUD)
    params.point_cloud_collider.radius = radius
    shell = X.create_shell_actor(scene, params)
    shell.add_boundary_condition_nodes_world(list(range(len(coords))), coords.ravel().tolist())
    return shell


def held_rods(scene, radius=0.01, xs=(-0.06, 0.06)):
    """Rods along z at y = 0 and the given x, each held at every node: two rails the box rests across."""
    rods = []
    n = 20
    for x in xs:
        nodes = [k.Real3(x, 0.0, -0.5 + i / n) for i in range(n + 1)]
        model = X.generate_tubular_rod_model_data(nodes, [k.Real3(1, 0, 0)] * n, radius, 6, False)
        params = X.RodActorParams(shape=k.create_model_shape(model), collider_type=C.POINT_CLOUD)
        params.point_cloud_collider.radius = radius
        rod = X.create_rod_actor(scene, params)
        rod.add_boundary_condition_nodes_world(list(range(n + 1)), [c for p in nodes for c in p])
        rods.append(rod)
    return rods


def weight_of(scene, actor):
    return actor.get_mass() * -scene.get_gravity()[1]


def world_points(transform, local):
    """Local points (rows) in the world, by the transform's rotation (x, y, z, w) and translation."""
    q = np.array(list(transform.rotation))
    u, w = q[:3], q[3]
    local = np.asarray(local, float)
    return local + 2.0 * np.cross(u, np.cross(u, local) + w * local) + np.array(list(transform.translation))


CORNERS = np.array([(x, y, z) for x in (-HALF, HALF) for y in (-HALF, HALF) for z in (-HALF, HALF)])


# (support, the height of the surface the box's nodes rest on: the plane, or the support's centre plus its radius)
SUPPORTS = [("plane", 0.0), ("shell", 0.01), ("rods", 0.01)]


@pytest.mark.parametrize("support, surface", SUPPORTS, ids=[s[0] for s in SUPPORTS])
def test_a_point_cloud_box_rests_on_its_nodes(scene, support, surface):
    """A point-cloud box comes to rest on a plane, on a held shell and across two held rods: the contact forces it
    reports sum to its weight (1 %), they act at its bottom corners (its nodes), and the points lie on the support's
    surface (within the penalty's smoothing layer, 2 x 5 mm, and its 1 mm threshold)."""
    {"plane": plane, "shell": held_shell, "rods": held_rods}[support](scene)
    box = scene.create_rigid_actor(shape=box_shape(), collider_type=C.POINT_CLOUD, world_from_local=at(y=HALF + 0.03))
    assert box.get_collider_type() == C.POINT_CLOUD
    box.register_query(Q.TOTAL_CONTACT_FORCE)
    box.register_query(Q.CONTACT_POINTS)
    settle(scene)
    assert np.linalg.norm(box.get_linear_velocity()) < 1e-3
    weight = weight_of(scene, box)
    force = np.array(box.get_contact_force_world())
    np.testing.assert_allclose(force, [0.0, weight, 0.0], atol=1e-2 * weight)
    points = box.get_contact_points_world()
    assert len(points) > 0
    total = np.zeros(3)
    bottom = world_points(box.get_root_transform(), CORNERS[CORNERS[:, 1] < 0])
    for p in points:
        f = np.array(list(p.force))
        own = np.array(list(p.pos_a if p.actor_a == box.get_handle() else p.pos_b))
        total += f if p.actor_a == box.get_handle() else -f
        if p.actor_a == box.get_handle():
            # One of the box's own nodes: a bottom corner.
            assert np.min(np.linalg.norm(bottom - own, axis=1)) < 1e-9
        assert surface - 0.01 - 1e-6 < own[1] < surface + 0.001 + 1e-6
    np.testing.assert_allclose(total, force, atol=1e-9 * weight)


# ---- A point-cloud link on the segments and triangles of rods and shells -----------------------------------------
# The rods and sheets have no node over the box's top or under its bottom ([-HALF, HALF]² in x and z): the box's
# corners meet the middle of a rod's segment or the inside of a shell's triangles, which hold them through its nodes
# alone.

ITEM_RADIUS = 0.01


def nodes_of(actor):
    return world_points(actor.get_root_transform(), np.asarray(actor.get_node_positions_local()).reshape(-1, 3))


def rails(scene, y=0.0, held=True):
    """Two stiff rods along x at z = ±HALF and this height, their nodes at x = ±0.15 and ±0.45, beside the box.
    Returns the rods and a function giving the distance of a point to the nearest rod's centreline now."""
    xs = (-0.45, -0.15, 0.15, 0.45)
    rods = []
    for z in (-HALF, HALF):
        nodes = np.array([(x, y, z) for x in xs])
        model = X.generate_tubular_rod_model_data([k.Real3(*p) for p in nodes], [k.Real3(0, 1, 0)] * 3, ITEM_RADIUS,
                                                  6, False)
        # (samples at the nodes only, so that none lies under the box: what holds it are its own nodes)
        params = X.RodActorParams(shape=k.create_model_shape(model), collider_type=C.POINT_CLOUD,
                                  contact_element_type=k.ActorSegmentElementType.P1Q2)
        params.point_cloud_collider.radius = ITEM_RADIUS
        params.material.flexural_stiffness = k.Real2(10.0, 10.0)
        params.material.mass_damping_coefficient = 20.0
        rod = X.create_rod_actor(scene, params)
        if held:
            rod.add_boundary_condition_nodes_world(list(range(len(nodes))), nodes.ravel().tolist())
        rods.append(rod)
    return rods, lambda: (lambda p: min(distance_to_polyline(p, nodes_of(rod)) for rod in rods))


def coarse_sheet(scene, y=0.0, held=True):
    """A sheet at this height of 3 x 3 squares 0.3 m wide, stiff in bending: its nodes at ±0.15 and ±0.45 in x and z,
    beside the box. Returns the sheet and a function giving the distance of a point to its triangles now."""
    shape, coords = sheet(3, 0.9)
    params = X.ShellActorParams(shape=shape, collider_type=C.POINT_CLOUD, world_from_local=at(y=y))
    params.point_cloud_collider.radius = ITEM_RADIUS
    params.material.bending_alpha = params.material.bending_beta = 1.0
    params.material.mass_damping_coefficient = 20.0
    shell = X.create_shell_actor(scene, params)
    if held:
        shell.add_boundary_condition_nodes_world(list(range(len(coords))), (coords + [0.0, y, 0.0]).ravel().tolist())
    return [shell], lambda: (lambda p: distance_to_triangles(p, nodes_of(shell), sheet_triangles(3)))


def point_cloud_link(scene, mount, height):
    """A point-cloud box link whose frame is at this height: the root of its own free joint, the child of a welded
    root on a prismatic joint along y (its force reaching that joint through its Jacobian), or welded itself."""
    box = k.ArticulatedLinkParams(shape=box_shape(), mass=1.0, collider_type=C.POINT_CLOUD)
    kind = {"free": k.ArticulatedJointType.FREE, "welded": k.ArticulatedJointType.HARD}
    if mount in kind:
        links, joints = [box], [k.ArticulatedJointParams(type=kind[mount])]
    else:
        box.parent_link = 0
        root = k.ArticulatedLinkParams(mass=1.0, moment_of_inertia=k.Real6(1e-3, 0.0, 0.0, 1e-3, 0.0, 1e-3))
        links = [root, box]
        joints = [k.ArticulatedJointParams(type=k.ArticulatedJointType.HARD),
                  k.ArticulatedJointParams(type=k.ArticulatedJointType.PRISMATIC, axis=k.Real3(0, 1, 0))]
    articulated = scene.create_articulated_actor(links=links, joints=joints, world_from_root=at(y=height))
    link = scene.get_actor(articulated.get_nested_link_actors()[len(links) - 1])
    assert link.get_collider_type() == C.POINT_CLOUD
    return link


ITEMS = {"rod": rails, "shell": coarse_sheet}


def positions(actors):
    return np.concatenate([np.array(list(a.get_root_transform().translation))[None] if a.get_type() not in
                           (k.ActorType.ROD, k.ActorType.SHELL) else nodes_of(a) for a in actors])


def expect_rest_on_items(scene, link, dropped, surface, corners):
    """After the settling: the dropped actors are at rest (1 mm/s), the contact forces on them sum to their weight
    (1 %); the link's contact points are the `corners` (local) of its box (its nodes, 1e-9 m), each within the penalty's layer (2 x 5 mm
    smoothing, 1 mm threshold) of an element's thickened surface and paired with the closest point of that surface
    (1e-9 m), their forces summing to the link's total (1e-9 of the weight)."""
    before = positions(dropped)
    scene.step(0.01)
    assert np.abs(positions(dropped) - before).max() / 0.01 < 1e-3
    weight = sum(weight_of(scene, a) for a in dropped)
    carried = sum(np.array(a.get_contact_force_world()) for a in dropped)
    np.testing.assert_allclose(carried, [0.0, weight, 0.0], atol=1e-2 * weight)
    distance = surface()
    corners = world_points(link.get_root_transform(), corners)
    points = link.get_contact_points_world()
    assert len(points) >= 4
    total = np.zeros(3)
    for p in points:
        assert p.actor_a == link.get_handle()
        own, other = np.array(list(p.pos_a)), np.array(list(p.pos_b))
        assert np.min(np.linalg.norm(corners - own, axis=1)) < 1e-9
        assert abs(distance(other) - ITEM_RADIUS) < 1e-9, distance(other)
        assert -0.01 - 1e-6 < distance(own) - ITEM_RADIUS < 0.001 + 1e-6
        total += np.array(list(p.force))
    np.testing.assert_allclose(total, link.get_contact_force_world(), atol=1e-9 * weight)


@pytest.mark.parametrize("mount", ["free", "prismatic"])
@pytest.mark.parametrize("support", ITEMS)
def test_a_point_cloud_link_rests_on_rod_and_shell_elements(scene, support, mount):
    """A point-cloud box link dropped onto held rods or a held sheet comes to rest on its bottom corners, the
    elements under them carrying its weight."""
    _, surface = ITEMS[support](scene)
    link = point_cloud_link(scene, mount, HALF + ITEM_RADIUS + 0.02)
    link.register_query(Q.TOTAL_CONTACT_FORCE)
    link.register_query(Q.CONTACT_POINTS)
    settle(scene)
    bottom = CORNERS[CORNERS[:, 1] < 0]
    assert np.all(world_points(link.get_root_transform(), bottom)[:, 1] > ITEM_RADIUS - 0.01 - 1e-6)  # not through
    expect_rest_on_items(scene, link, [link], surface, bottom)


@pytest.mark.parametrize("dropped", ITEMS)
def test_rods_and_shells_rest_on_a_welded_point_cloud_links_nodes(scene, dropped):
    """Two rods (along the top's edges) or a sheet dropped onto a welded point-cloud box come to rest on its top
    corners, their elements over the corners carrying their weight."""
    link = point_cloud_link(scene, "welded", 0.0)
    link.register_query(Q.CONTACT_POINTS)
    link.register_query(Q.TOTAL_CONTACT_FORCE)
    actors, surface = ITEMS[dropped](scene, y=HALF + ITEM_RADIUS + 0.01, held=False)
    for a in actors:
        a.register_query(Q.TOTAL_CONTACT_FORCE)
    settle(scene)
    expect_rest_on_items(scene, link, actors, surface, CORNERS[CORNERS[:, 1] > 0])


@pytest.mark.parametrize("filtered", [False, True], ids=["on", "off"])
def test_the_actor_filter_decides_whether_a_point_cloud_link_meets_a_sheet(scene, filtered):
    """With the contact between the link and the held sheet turned off, the link's corners pass through the sheet and
    report no contact; with it on they rest on it."""
    (sheet_actor,), _ = coarse_sheet(scene)
    link = point_cloud_link(scene, "free", HALF + ITEM_RADIUS + 0.02)
    link.register_query(Q.CONTACT_POINTS)
    if filtered:
        scene.enable_actor_contact_symmetric(link.get_handle(), sheet_actor.get_handle(), False,
                                             k.IncludeNestedActors.NO)
    settle(scene, 0.5)
    lowest = world_points(link.get_root_transform(), CORNERS)[:, 1].min()
    if filtered:
        assert lowest < -0.5 and len(link.get_contact_points_world()) == 0
    else:
        assert lowest > 0.0 and len(link.get_contact_points_world()) == 4


def point_cloud_support(scene, make):
    """A static point-cloud box of half extent 0.25 (top at y = 0.25) as a static rigid actor or a welded link."""
    shape = k.create_model_shape(box=k.Box(half_extents=k.Real3(0.25, 0.25, 0.25)))
    if make == "rigid":
        actor = scene.create_rigid_actor(shape=shape, collider_type=C.POINT_CLOUD, is_static=True)
    else:
        link = k.ArticulatedLinkParams(shape=shape, mass=1.0, collider_type=C.POINT_CLOUD)
        articulated = scene.create_articulated_actor(links=[link],
                                                     joints=[k.ArticulatedJointParams(type=k.ArticulatedJointType.HARD)])
        actor = scene.get_actor(articulated.get_nested_link_actors()[0])
    assert actor.get_collider_type() == C.POINT_CLOUD
    return actor


def ball(scene, collider):
    return scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(), 0.05), collider_type=collider,
                                    world_from_local=at(0.02, 0.4, 0.01))


def rod(scene, collider):
    nodes = [k.Real3(-0.15 + 0.3 * i / 10, 0.35, 0.0) for i in range(11)]
    model = X.generate_tubular_rod_model_data(nodes, [k.Real3(0, 0, 1)] * 10, 0.01, 6, False)
    params = X.RodActorParams(shape=k.create_model_shape(model), collider_type=collider)
    params.point_cloud_collider.radius = 0.01
    params.material.axial_stiffness = 1e4
    params.material.mass_damping_coefficient = 5.0
    return X.create_rod_actor(scene, params)


def height_of(actor):
    """The centre's height of a ball, the mean height of a rod's nodes."""
    if actor.get_type() == k.ActorType.ROD:
        local = np.asarray(actor.get_node_positions_local()).reshape(-1, 3)
        return float(np.mean(world_points(actor.get_root_transform(), local)[:, 1]))
    return actor.get_root_transform().translation[1]


# (what is dropped, its collider type, where it rests: on the box's top at 0.25 plus its radius, or on the floor at
# y = -1 when it passes through the box)
DROPPED = [
    ("ball", C.SPHERE, -1.0 + 0.05),       # not a point cloud: nothing of the box meets it
    ("ball", C.POINT_CLOUD, 0.25 + 0.05),  # a point cloud of its centre, with its radius
    ("rod", C.NONE, -1.0 + 0.01),          # a rod without a point cloud falls through
    ("rod", C.POINT_CLOUD, 0.25 + 0.01),   # its node spheres meet the box
]


DROP_CASES = [pytest.param(make, *d, id=f"{make}-{d[0]}-{d[1].name}") for make in ("rigid", "link") for d in DROPPED]


@pytest.mark.parametrize("make, what, collider, height", DROP_CASES)
def test_only_point_clouds_meet_a_point_cloud(scene, make, what, collider, height):
    """A point-cloud box (a static rigid actor or a welded link) is met by the samples of point clouds only: a
    point-cloud ball and a rod's node spheres rest on its top, a plain ball and a rod without a point cloud fall
    through it onto the floor (within the penalty's 2 x 5 mm smoothing layer and 1 mm threshold)."""
    plane(scene, -1.0)
    point_cloud_support(scene, make)
    dropped = ball(scene, collider) if what == "ball" else rod(scene, collider)
    settle(scene, 1.5)
    assert height_of(dropped) == pytest.approx(height, abs=0.011)


# (collider type of the resting box, whether the support's extra threshold padding lifts it)
PADDED = [(C.NONE, True), (C.POINT_CLOUD, True), (C.BOX, False)]


def padded_support(s, support, padding):
    """A plane at y = 0, or a soft slab whose top is at y = 0, with this extra threshold padding."""
    contact = k.ContactParams(penalty_threshold_extra_padding=padding)
    if support == "plane":
        plane(s, 0.0, contact)
    else:
        slab(s).set_contact_params(contact)


@pytest.mark.parametrize("support", ["plane", "soft slab"])
@pytest.mark.parametrize("collider, padded", PADDED, ids=[p[0].name for p in PADDED])
def test_colliders_extra_padding_lifts_bodies_without_their_own_collider(scene, support, collider, padded):
    """The support's penalty_threshold_extra_padding moves the penalty law of the samples of a box whose collider
    type is NONE or POINT_CLOUD by the padding: at rest (the same force, so the same depth into the law and the same
    deformation of a soft support) such a box stands exactly that much higher (1e-5 m); a box with its own collider
    is not moved."""
    heights = []
    for padding in (0.0, 0.01):
        s = k.create_scene(f"padding {padding}")
        s.set_solver_params(scene.get_solver_params())
        padded_support(s, support, padding)
        box = s.create_rigid_actor(shape=box_shape(0.03), collider_type=collider,
                                   world_from_local=at(0.05, 0.03 + 0.005 + padding, 0.05))
        settle(s, 3.0, 1 / 60)
        heights.append(box.get_root_transform().translation[1])
    assert heights[1] - heights[0] == pytest.approx(0.01 if padded else 0.0, abs=1e-5)


def cube_mesh(h=HALF):
    """A closed cube of half extent h as a triangle mesh, faces outward, with an unused last node."""
    v = np.array([(x, y, z) for x in (-h, h) for y in (-h, h) for z in (-h, h)] + [(5 * h, 0, 0)], float)
    faces = []
    for axis in range(3):
        for side in (-h, h):
            quad = [i for i in range(8) if v[i, axis] == side]
            a, b, c, d = quad  # (two coordinates vary: 00, 01, 10, 11)
            for tri in ((a, b, d), (a, d, c)):
                p, q, r = v[list(tri)]
                normal = np.cross(q - p, r - p)
                faces.append(tri if normal[axis] * side > 0 else (tri[0], tri[2], tri[1]))
    return v, np.array(faces, np.int32)


def area_weighted_normals(x, triangles):
    n = np.zeros_like(x)
    for tri in triangles:
        a, b, c = x[tri]
        for i in tri:
            n[i] += np.cross(b - a, c - a)
    lengths = np.linalg.norm(n, axis=1)
    n[lengths > 0] /= lengths[lengths > 0, None]
    return n


def test_rigid_mesh_node_queries(scene):
    """A rigid mesh resting on a plane: its surface node positions are the mesh's vertices (local frame; in the world
    by its root transform), its surface node normals the area-weighted vertex normals, and the node contact forces,
    spread over the nodes of the faces they act on, sum to its total contact force, which is its weight (1 %),
    carried by the bottom nodes."""
    plane(scene)
    v, faces = cube_mesh()
    mesh = k.create_tri_mesh_shape(v.ravel(), faces.ravel())
    box = scene.create_rigid_actor(shape=mesh, collider_type=C.MESH, world_from_local=at(0.3, HALF + 0.02, -0.1))
    node_queries = (Q.SURFACE_NODE_POSITIONS, Q.SURFACE_NODE_NORMALS, Q.NODE_CONTACT_FORCES)
    for q in node_queries + (Q.TOTAL_CONTACT_FORCE,):
        assert box.is_query_supported(q)
        box.register_query(q)
    assert not box.is_query_supported(Q.VISUAL_NODE_POSITIONS)  # no visual mesh
    with pytest.raises(k.Error, match="register QueryType.SURFACE_NODE_POSITIONS"):
        box.get_surface_mesh_node_positions_local()
    settle(scene, 1.0)
    surface = box.get_surface_mesh()
    x = np.asarray(surface.coordinates).reshape(-1, 3)
    triangles = np.asarray(surface.connectivity).reshape(-1, 3)
    assert len(x) == 8  # (the unused node is left out)
    np.testing.assert_array_equal(np.asarray(box.get_surface_mesh_node_positions_local()).reshape(-1, 3), x)
    np.testing.assert_allclose(np.asarray(box.get_surface_mesh_node_normals_local()).reshape(-1, 3),
                               area_weighted_normals(x, triangles), atol=1e-12)
    world = world_points(box.get_root_transform(), x)
    assert np.all(np.abs(world[x[:, 1] < 0, 1]) < 2e-3)  # the bottom vertices on the plane
    weight = weight_of(scene, box)
    total = np.array(box.get_contact_force_world())
    np.testing.assert_allclose(total, [0, weight, 0], atol=1e-2 * weight)
    nodes = box.get_node_contact_forces_world()
    summed = np.sum([list(n.force) for n in nodes], axis=0)
    np.testing.assert_allclose(summed, total, atol=1e-9 * weight)
    assert {n.index for n in nodes} <= set(np.flatnonzero(x[:, 1] < 0))


def test_rigid_visual_node_queries(scene):
    """A rigid actor whose shape has a visual mesh reports its visual nodes (all of them, in the local frame, as the
    shape holds them) and their area-weighted normals (zero for a node no triangle uses)."""
    v, faces = cube_mesh()
    visual_x = np.array([(0, 0, 0), (0.2, 0, 0), (0, 0.2, 0), (0, 0, 0.2), (1, 1, 1)], float)
    visual_tris = np.array([(0, 2, 1), (0, 1, 3), (0, 3, 2), (1, 2, 3)], np.int32)
    shape = k.create_model_shape(
        mesh=k.MeshData(nodes_per_element=3, coordinates=v[:8].ravel(), connectivity=faces.ravel()),
        visual_mesh=k.MeshData(nodes_per_element=3, coordinates=visual_x.ravel(), connectivity=visual_tris.ravel()))
    actor = scene.create_rigid_actor(shape=shape, has_gravity=False, world_from_local=at(1, 2, 3))
    for q in (Q.VISUAL_NODE_POSITIONS, Q.VISUAL_NODE_NORMALS):
        assert actor.is_query_supported(q)
        actor.register_query(q)
    with pytest.raises(k.Error, match="register QueryType.VISUAL_NODE_NORMALS"):
        actor.get_visual_mesh_node_normals_local()
    scene.step(0.01)
    np.testing.assert_array_equal(np.asarray(actor.get_visual_mesh_node_positions_local()).reshape(-1, 3), visual_x)
    normals = np.asarray(actor.get_visual_mesh_node_normals_local()).reshape(-1, 3)
    np.testing.assert_allclose(normals, area_weighted_normals(visual_x, visual_tris), atol=1e-12)
    assert np.all(normals[4] == 0.0)


@pytest.mark.parametrize("shape, supported", [
    ("sphere", False), ("box", False), ("mesh", True)])
def test_which_rigid_actors_have_node_queries(scene, shape, supported):
    """Only a mesh shape has surface nodes: spheres and boxes support none of the node queries."""
    v, faces = cube_mesh()
    shapes = {"sphere": k.create_sphere_shape(k.Real3(), 0.1), "box": box_shape(),
              "mesh": k.create_tri_mesh_shape(v.ravel(), faces.ravel())}
    actor = scene.create_rigid_actor(shape=shapes[shape])
    for q in (Q.SURFACE_NODE_POSITIONS, Q.SURFACE_NODE_NORMALS, Q.NODE_CONTACT_FORCES):
        assert actor.is_query_supported(q) == supported
        if not supported:
            with pytest.raises(k.Error, match="not supported"):
                actor.register_query(q)
    for q in (Q.NODE_POSITIONS, Q.VISUAL_NODE_POSITIONS, Q.ELASTIC_ENERGY):
        assert not actor.is_query_supported(q)


@pytest.mark.parametrize("collider", [C.NONE, C.POINT_CLOUD])
def test_surface_distances_need_a_collider(scene, collider):
    """An actor with no collider, or a point cloud, has no surface to measure points against: an Error, nothing
    written (a box with its own collider answers)."""
    points, out = np.array([[0.0, 0.3, 0.0]]), np.full(1, 7.0)
    plain = scene.create_rigid_actor(shape=box_shape())
    plain.get_points_distance_to_surface(points, out)
    assert out[0] == pytest.approx(0.3 - HALF, abs=1e-12)
    actor = scene.create_rigid_actor(shape=box_shape(), collider_type=collider)
    out[0] = 7.0
    with pytest.raises(k.Error, match="need a collider"):
        actor.get_points_distance_to_surface(points, out)
    assert out[0] == 7.0


def test_rigid_mesh_nodes_in_a_volume(scene):
    """The boundary nodes of a rigid mesh within a local box or sphere are its surface nodes there (indices and
    positions of its mesh); a rigid actor has no other nodes, and a box shape none."""
    v, faces = cube_mesh()
    actor = scene.create_rigid_actor(shape=k.create_tri_mesh_shape(v.ravel(), faces.ravel()), has_gravity=False,
                                     world_from_local=at(1, 2, 3))
    x = np.asarray(actor.get_mesh().coordinates).reshape(-1, 3)
    volumes = [(k.Aabb(k.Real3(-1, -1, -1), k.Real3(1, 0, 1)), np.flatnonzero(x[:, 1] < 0)),
               (k.Sphere(center=k.Real3(*x[3]), radius=0.01), [3])]
    for volume, expected in volumes:
        found = []
        actor.query_nodes_in_volume_local(volume, True, lambda i, p: found.append((i, [p[0], p[1], p[2]])))
        assert sorted(i for i, _ in found) == sorted(expected)
        for i, p in found:
            assert p == list(x[i])
    with pytest.raises(k.Error, match="boundary nodes only"):
        actor.query_nodes_in_volume_local(volumes[0][0], False, lambda i, p: None)
    box = scene.create_rigid_actor(shape=box_shape())
    with pytest.raises(k.Error, match="has no nodes"):
        box.query_nodes_in_volume_local(volumes[0][0], True, lambda i, p: None)
