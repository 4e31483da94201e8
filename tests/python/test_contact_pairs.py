"""Every pairing of actor kinds in contact: a body of each kind (rigid box, rigid mesh, soft block, articulated link,
rod, shell) dropped onto a held support of each collider (plane, rigid box, rigid mesh, SDF, soft surface, link,
rod, shell) comes to rest on it without passing through, the contact forces it reports carry its weight within 1 %,
and every contact point it reports lies on the surfaces of the two actors it names."""

import numpy as np
import pytest

import kelvo_physics_double as k

X = k.experimental
Q = k.QueryType
C = k.ColliderType
J = k.ArticulatedJointType

RADIUS = 0.01    # the point-cloud radius of rods and shells [m]
HALF = 0.05      # half the side of the dropped boxes and the soft block [m]
SUPPORT = 0.15   # half the side of every support's square top [m]; each top lies at y = 0
GAP = 0.002      # the drop height of each body's lowest surface above the support [m]
CENTRE = (0.006, 0.0, 0.008)  # the body's footprint centre: off the supports' rows of nodes and samples
SETTLE = 1.5     # [s] at 60 steps per second


@pytest.fixture
def scene(converged_scene):
    return converged_scene


def at(x=0.0, y=0.0, z=0.0):
    return k.TransformRT(translation=k.Real3(x, y, z))


def vec(v):
    return np.array(list(v))


# ---- Geometry: triangle meshes and the distances the surface checks measure ------------------------------------

def box_mesh(half):
    """The 8 corners and 12 outward triangles of a box centred at the origin with half extents `half`."""
    v = np.array([(-1, -1, -1), (1, -1, -1), (1, 1, -1), (-1, 1, -1), (-1, -1, 1), (1, -1, 1), (1, 1, 1), (-1, 1, 1)],
                 float) * np.asarray(half, float)
    f = np.array([(0, 2, 1), (0, 3, 2), (4, 5, 6), (4, 6, 7), (0, 1, 5), (0, 5, 4), (2, 3, 7), (2, 7, 6), (1, 2, 6),
                  (1, 6, 5), (0, 4, 7), (0, 7, 3)], np.int32)
    return v, f


def sheet(n, size):
    """A square of side `size` centred at the origin in the plane y = 0: (n + 1)² nodes, triangles with normals up."""
    coords = np.array([(size * (i / n - 0.5), 0.0, size * (j / n - 0.5)) for j in range(n + 1) for i in range(n + 1)])
    ids = lambda i, j: i + (n + 1) * j
    tris = np.array([t for j in range(n) for i in range(n)
                     for t in ((ids(i, j), ids(i + 1, j + 1), ids(i + 1, j)), (ids(i, j), ids(i, j + 1), ids(i + 1, j + 1)))],
                    np.int32)
    return coords, tris


def block(size, n):
    """Nodes and tetrahedra of the box [-size/2, size/2]³ (each axis split n times, six tetrahedra per cube)."""
    corners = [0, 1, 3, 7, 0, 5, 1, 7, 0, 2, 3, 7, 0, 6, 2, 7, 0, 4, 5, 7, 0, 6, 4, 7]
    ids = lambda i, j, m: i + (n[0] + 1) * (j + (n[1] + 1) * m)
    coords = np.array([(size[0] * (i / n[0] - 0.5), size[1] * (j / n[1] - 0.5), size[2] * (m / n[2] - 0.5))
                       for m in range(n[2] + 1) for j in range(n[1] + 1) for i in range(n[0] + 1)])
    tets = np.array([ids(i + (c & 1), j + ((c >> 1) & 1), m + ((c >> 2) & 1))
                     for m in range(n[2]) for j in range(n[1]) for i in range(n[0]) for c in corners], np.int32)
    return coords, tets.reshape(-1, 4)


def boundary_faces(tets):
    """The triangles that belong to one tetrahedron only."""
    faces = {}
    for t in tets:
        for face in ((t[0], t[1], t[2]), (t[0], t[1], t[3]), (t[0], t[2], t[3]), (t[1], t[2], t[3])):
            key = tuple(sorted(face))
            faces[key] = None if key in faces else face
    return np.array([f for f in faces.values() if f is not None], np.int32)


def distance_to_triangles(p, x, tris):
    """The distance from point `p` to the nearest of the triangles `tris` over the nodes `x` (Ericson's regions)."""
    a, b, c = x[tris[:, 0]], x[tris[:, 1]], x[tris[:, 2]]
    ab, ac, ap = b - a, c - a, p - a
    d1, d2 = np.einsum("ij,ij->i", ab, ap), np.einsum("ij,ij->i", ac, ap)
    bp, cp = p - b, p - c
    d3, d4 = np.einsum("ij,ij->i", ab, bp), np.einsum("ij,ij->i", ac, bp)
    d5, d6 = np.einsum("ij,ij->i", ab, cp), np.einsum("ij,ij->i", ac, cp)
    va, vb, vc = d3 * d6 - d5 * d4, d5 * d2 - d1 * d6, d1 * d4 - d3 * d2
    with np.errstate(divide="ignore", invalid="ignore"):
        denominator = va + vb + vc
        v, w = vb / denominator, vc / denominator
        closest = a + ab * v[:, None] + ac * w[:, None]  # inside the face
        t_ab, t_ac, t_bc = d1 / (d1 - d3), d2 / (d2 - d6), (d4 - d3) / ((d4 - d3) + (d5 - d6))
        # Ericson's tests in his order: the first region that holds decides, so they are applied last to first.
        regions = [
            ((d1 <= 0) & (d2 <= 0), a),
            ((d3 >= 0) & (d4 <= d3), b),
            ((vc <= 0) & (d1 >= 0) & (d3 <= 0), a + ab * t_ab[:, None]),
            ((d6 >= 0) & (d5 <= d6), c),
            ((vb <= 0) & (d2 >= 0) & (d6 <= 0), a + ac * t_ac[:, None]),
            ((va <= 0) & (d4 - d3 >= 0) & (d5 - d6 >= 0), b + (c - b) * t_bc[:, None]),
        ]
        for mask, point in reversed(regions):
            closest = np.where(mask[:, None], point, closest)
    return np.linalg.norm(closest - p, axis=1).min()


def distance_to_polyline(p, nodes):
    a, b = nodes[:-1], nodes[1:]
    t = np.clip(np.einsum("ij,ij->i", p - a, b - a) / np.einsum("ij,ij->i", b - a, b - a), 0.0, 1.0)
    return np.linalg.norm(a + t[:, None] * (b - a) - p, axis=1).min()


def rotate(q, v):
    """The vector v turned by the unit quaternion q = (x, y, z, w)."""
    u, w = np.array(q[:3]), q[3]
    return v + 2.0 * np.cross(u, np.cross(u, v) + w * v)


def world_nodes(actor):
    t = actor.get_root_transform()
    local = np.asarray(actor.get_node_positions_local()).reshape(-1, 3)
    return rotate(list(t.rotation), local) + vec(t.translation)


def box_surface_distance(actor, half):
    """The unsigned distance of a world point to the surface of a box of half extents `half` centred at the actor's
    origin."""
    t = actor.get_root_transform()
    q, centre, half = list(t.rotation), vec(t.translation), np.asarray(half, float)
    inverse = [-q[0], -q[1], -q[2], q[3]]

    def distance(p):
        d = np.abs(rotate(inverse, p - centre)) - half
        outside = np.linalg.norm(np.maximum(d, 0.0))
        return outside if outside > 0.0 else -d.max()
    return distance


# ---- The colliding bodies --------------------------------------------------------------------------------------
# Each builder drops its body with its lowest surface GAP above y = 0 and returns (actor, surface distance function
# of the state after the fall, lowest point of the body).

def drop_at(height):
    return at(CENTRE[0], height, CENTRE[2])


def rigid_box(scene):
    shape = k.create_model_shape(box=k.Box(half_extents=k.Real3(HALF, HALF, HALF)))
    actor = scene.create_rigid_actor(shape=shape, world_from_local=drop_at(HALF + GAP))
    return actor, lambda: box_surface_distance(actor, (HALF,) * 3), lambda: rigid_lowest(actor)


def rigid_mesh(scene):
    v, f = box_mesh((HALF,) * 3)
    actor = scene.create_rigid_actor(shape=k.create_tri_mesh_shape(v.ravel(), f.ravel()),
                                     world_from_local=drop_at(HALF + GAP), collider_type=C.MESH)
    return actor, lambda: box_surface_distance(actor, (HALF,) * 3), lambda: rigid_lowest(actor)


def rigid_lowest(actor):
    t = actor.get_root_transform()
    v, _ = box_mesh((HALF,) * 3)
    return (rotate(list(t.rotation), v) + vec(t.translation))[:, 1].min()


def soft_material(E):
    m = k.SoftMaterialParams()
    for field in (m.neo_hookean, m.st_venant_kirchhoff, m.linear_elastic):
        field.youngs_modulus = E
        field.poisson_ratio = 0.3
    m.mass_damping_coefficient = 5.0
    return m


def soft_block(scene):
    coords, tets = block((2 * HALF,) * 3, (2, 2, 2))
    actor = scene.create_soft_actor(shape=k.create_tet_mesh_shape(coords.ravel(), tets.ravel()),
                                    material=soft_material(1e5), world_from_local=drop_at(HALF + GAP))
    faces = boundary_faces(tets)
    return actor, lambda: surface_of(world_nodes(actor), faces), lambda: world_nodes(actor)[:, 1].min()


def surface_of(x, faces):
    return lambda p: distance_to_triangles(p, x, faces)


def link_box(scene):
    shape = k.create_model_shape(box=k.Box(half_extents=k.Real3(HALF, HALF, HALF)))
    articulated = scene.create_articulated_actor(links=[k.ArticulatedLinkParams(shape=shape, mass=1.0)],
                                                 joints=[k.ArticulatedJointParams(type=J.FREE)],
                                                 world_from_root=drop_at(HALF + GAP))
    actor = scene.get_actor(articulated.get_nested_link_actors()[0])
    return actor, lambda: box_surface_distance(actor, (HALF,) * 3), lambda: rigid_lowest(actor)


def rod_model(points, normal):
    model = X.generate_tubular_rod_model_data([k.Real3(*p) for p in points], [k.Real3(*normal)] * (len(points) - 1),
                                              RADIUS, 6, False)
    return k.create_model_shape(model)


def rod(scene):
    """A 0.2 m rod along z, damped and soft in bending."""
    points = [(0.0, 0.0, 0.2 * (i / 10 - 0.5)) for i in range(11)]
    params = X.RodActorParams(shape=rod_model(points, (1, 0, 0)), world_from_local=drop_at(RADIUS + GAP),
                              collider_type=C.POINT_CLOUD)
    params.point_cloud_collider.radius = RADIUS
    params.material.axial_stiffness = 1e4
    params.material.flexural_stiffness = k.Real2(1e-2, 1e-2)
    params.material.mass_damping_coefficient = 5.0
    actor = X.create_rod_actor(scene, params)
    return (actor, lambda: capsules(world_nodes(actor)), lambda: world_nodes(actor)[:, 1].min() - RADIUS)


def node_spheres(p, nodes):
    return abs(np.linalg.norm(nodes - p, axis=1).min() - RADIUS)


def capsules(nodes):
    """A rod's contact surface: its segments thickened by RADIUS (as a collider) or its nodes' spheres (its
    samples; where it bends, a node's sphere dips into its neighbouring segments' capsules)."""
    return lambda p: min(abs(distance_to_polyline(p, nodes) - RADIUS), node_spheres(p, nodes))


def shell(scene):
    """A 0.12 m square sheet, damped."""
    coords, tris = sheet(4, 0.12)
    params = X.ShellActorParams(shape=k.create_tri_mesh_shape(coords.ravel(), tris.ravel()),
                                world_from_local=drop_at(RADIUS + GAP), collider_type=C.POINT_CLOUD)
    params.point_cloud_collider.radius = RADIUS
    params.material.membrane_lambda = params.material.membrane_mu = 1e4
    params.material.bending_alpha = params.material.bending_beta = 1e-2
    params.material.mass_damping_coefficient = 5.0
    actor = X.create_shell_actor(scene, params)
    return actor, lambda: thick_sheet(world_nodes(actor), tris), lambda: world_nodes(actor)[:, 1].min() - RADIUS


def thick_sheet(x, tris):
    """A shell's contact surface: its triangles thickened by RADIUS, or its nodes' spheres."""
    return lambda p: min(abs(distance_to_triangles(p, x, tris) - RADIUS), node_spheres(p, x))


BODIES = {"rigid box": rigid_box, "rigid mesh": rigid_mesh, "soft block": soft_block, "link": link_box,
          "rod": rod, "shell": shell}


# ---- The held supports -----------------------------------------------------------------------------------------
# Each builder returns (actor, surface distance function, how far a contact point may lie off that surface [m]).

EXACT = 1e-6  # points on exact geometry: the solver's and the samples' rounding


def plane(scene):
    actor = scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
    return actor, lambda p: abs(p[1]), EXACT


SUPPORT_HALF = (SUPPORT, 0.05, SUPPORT)


def static_box(scene):
    shape = k.create_model_shape(box=k.Box(half_extents=k.Real3(*SUPPORT_HALF)))
    actor = scene.create_rigid_actor(shape=shape, world_from_local=at(0.0, -SUPPORT_HALF[1]), is_static=True)
    return actor, box_surface_distance(actor, SUPPORT_HALF), EXACT


SDF_CELL = 0.01


def static_mesh(collider):
    def make(scene):
        v, f = box_mesh(SUPPORT_HALF)
        grid = k.GridSdfParams(resolution_mode=k.GridSdfResolutionMode.EXPLICIT,
                               resolution_delta=k.Real3(SDF_CELL, SDF_CELL, SDF_CELL))
        actor = scene.create_rigid_actor(shape=k.create_tri_mesh_shape(v.ravel(), f.ravel()), is_static=True,
                                         world_from_local=at(0.0, -SUPPORT_HALF[1]), collider_type=collider, sdf=grid)
        # The grid's distance is exact on the flat top away from its edges; a point projected by it lies within a
        # small fraction of a cell of the face.
        return actor, box_surface_distance(actor, SUPPORT_HALF), EXACT if collider == C.MESH else 0.05 * SDF_CELL
    return make


def soft_slab(scene):
    """A soft slab whose every node is held: its top face is the collider surface."""
    coords, tets = block((2 * SUPPORT, 0.05, 2 * SUPPORT), (6, 1, 6))
    coords[:, 1] -= 0.025
    actor = scene.create_soft_actor(shape=k.create_tet_mesh_shape(coords.ravel(), tets.ravel()),
                                    material=soft_material(1e6))
    actor.add_boundary_condition_nodes_world_permanent(np.arange(len(coords), dtype=np.int32), coords.ravel())
    return actor, surface_of(coords, boundary_faces(tets)), EXACT


def welded_link(scene):
    shape = k.create_model_shape(box=k.Box(half_extents=k.Real3(*SUPPORT_HALF)))
    articulated = scene.create_articulated_actor(links=[k.ArticulatedLinkParams(shape=shape, mass=1.0)],
                                                 joints=[k.ArticulatedJointParams(type=J.HARD)],
                                                 world_from_root=at(0.0, -SUPPORT_HALF[1]))
    actor = scene.get_actor(articulated.get_nested_link_actors()[0])
    return actor, box_surface_distance(actor, SUPPORT_HALF), EXACT


def held(actor):
    nodes = world_nodes(actor)
    actor.add_boundary_condition_nodes_world(np.arange(len(nodes)).tolist(), nodes.ravel().tolist())
    return nodes


BED = 0.1  # half the side of the held rod's square
ROWS = 9   # its rows along x, 0.025 m apart: a bed of capsules under the bodies


def rod_bed(scene):
    """One rod laid in a serpentine of ROWS rows along x, every node held, its top at y = 0."""
    step = 2 * BED / (ROWS - 1)
    points = []
    for row in range(ROWS):
        xs = [BED * (2 * i / (ROWS - 1) - 1) for i in range(ROWS)]
        points += [(x, -RADIUS, row * step - BED) for x in (xs if row % 2 == 0 else xs[::-1])]
    params = X.RodActorParams(shape=rod_model(points, (0, 1, 0)), collider_type=C.POINT_CLOUD)
    params.point_cloud_collider.radius = RADIUS
    actor = X.create_rod_actor(scene, params)
    nodes = held(actor)
    return actor, capsules(nodes), EXACT


def shell_sheet(scene):
    """A sheet whose every node is held, its triangles thickened by RADIUS, top at y = 0."""
    coords, tris = sheet(12, 2 * SUPPORT)
    params = X.ShellActorParams(shape=k.create_tri_mesh_shape(coords.ravel(), tris.ravel()),
                                world_from_local=at(0.0, -RADIUS), collider_type=C.POINT_CLOUD)
    params.point_cloud_collider.radius = RADIUS
    actor = X.create_shell_actor(scene, params)
    nodes = held(actor)
    return actor, thick_sheet(nodes, tris), EXACT


SUPPORTS = {"plane": plane, "box": static_box, "mesh": static_mesh(C.MESH), "sdf": static_mesh(C.SDF),
            "soft surface": soft_slab, "link": welded_link, "rod": rod_bed, "shell": shell_sheet}


# ---- The table -------------------------------------------------------------------------------------------------

MISSING = {}  # (body, support) -> why the pairing does not come to rest yet


def pairs():
    for body in BODIES:
        for support in SUPPORTS:
            marks = [pytest.mark.xfail(strict=True, reason=MISSING[body, support])] if (body, support) in MISSING else []
            yield pytest.param(body, support, marks=marks, id=f"{body} on {support}")


REST = 2e-3    # how far the body's lowest surface may end from the support's top: the penalty's reach [m]
CREEP = 1e-3   # the largest speed [m/s] of a body at rest


def where(actor):
    """The body's position: its nodes' mean, or its frame's origin if it has no nodes."""
    try:
        return world_nodes(actor).mean(axis=0)
    except k.Error:
        return vec(actor.get_root_transform().translation)


@pytest.mark.parametrize("body_name, support_name", pairs())
def test_a_body_rests_on_a_held_support(scene, body_name, support_name):
    support, support_surface, off_support = SUPPORTS[support_name](scene)
    body, body_surface, lowest = BODIES[body_name](scene)
    for q in (Q.CONTACT_POINTS, Q.TOTAL_CONTACT_FORCE):
        body.register_query(q)
    for _ in range(int(SETTLE * 60)):
        scene.step(1.0 / 60.0)
    before = where(body)
    scene.step(1.0 / 60.0)
    # It lies at rest on the support's top, not through it nor above it.
    assert np.linalg.norm(where(body) - before) * 60.0 < CREEP
    assert abs(lowest()) < REST, lowest()
    # Its reported contact force carries its weight, straight up, within 1 %.
    weight = body.get_mass() * -scene.get_gravity()[1]
    force = vec(body.get_contact_force_world())
    np.testing.assert_allclose(force, [0.0, weight, 0.0], rtol=0, atol=0.01 * weight)
    # Every contact point names the body and the support, its two positions lie on their surfaces, and the points'
    # forces (on the side named first) add up to the total.
    points = body.get_contact_points_world()
    assert len(points) > 0
    mine, theirs = body.get_handle().value, support.get_handle().value
    surfaces = {mine: (body_surface(), EXACT), theirs: (support_surface, off_support)}
    summed = np.zeros(3)
    for p in points:
        assert {p.actor_a.value, p.actor_b.value} == {mine, theirs}
        for side, position in ((p.actor_a.value, p.pos_a), (p.actor_b.value, p.pos_b)):
            distance, tolerance = surfaces[side]
            assert distance(vec(position)) < tolerance, (side == mine, vec(position), distance(vec(position)))
        summed += vec(p.force) if p.actor_a.value == mine else -vec(p.force)
    np.testing.assert_allclose(summed, force, rtol=1e-9, atol=1e-9 * weight)


def test_points_between_soft_surfaces_lie_on_both(scene):
    """A soft block on the held slab: its nodes press on the slab's top, and the slab's nodes beside the block's
    bottom edges on its surface. Each point lies on both surfaces, also where the slab's node is not straight under
    the block's face (the term's normal is that of the step's start)."""
    support, support_surface, _ = soft_slab(scene)
    body, body_surface, _ = soft_block(scene)
    body.register_query(Q.CONTACT_POINTS)
    for _ in range(30):
        scene.step(1.0 / 60.0)
    mine = body.get_handle().value
    surfaces = {mine: body_surface(), support.get_handle().value: support_surface}
    points = body.get_contact_points_world()
    assert {p.actor_a.value for p in points} == set(surfaces)  # both sides' nodes press
    for p in points:
        for side, position in ((p.actor_a.value, p.pos_a), (p.actor_b.value, p.pos_b)):
            assert surfaces[side](vec(position)) < EXACT, (side == mine, vec(position))


# Where a held rod lies along a soft block's bottom edge or under its face: (its axis' offset in x and y from the edge
# [m], the force's direction on the rod). The capsule meets the surface along the line from the closest point to its
# axis, whatever the nodes' smoothed normals there (45° at an edge).
EDGE_CASES = [
    pytest.param((0.003, -0.008), id="below the edge"),
    pytest.param((0.008, -0.003), id="beside the edge"),
    pytest.param((-0.02, -0.008), id="under the face"),
]


@pytest.mark.parametrize("offset", EDGE_CASES)
def test_a_capsule_pushes_a_soft_block_from_its_closest_point(scene, offset):
    scene.set_gravity(k.Real3(0.0, 0.0, 0.0))
    frictionless = k.ContactParams(coulomb_friction_coefficient=0.0)  # (the push alone)
    coords, tets = block((2 * HALF,) * 3, (2, 2, 2))
    soft = scene.create_soft_actor(shape=k.create_tet_mesh_shape(coords.ravel(), tets.ravel()),
                                   material=soft_material(1e5), contact=frictionless)
    centre = (HALF + offset[0], -HALF + offset[1])
    params = X.RodActorParams(shape=rod_model([(*centre, -0.02), (*centre, 0.02)], (0, 1, 0)),
                              collider_type=C.POINT_CLOUD, contact=frictionless)
    params.point_cloud_collider.radius = RADIUS
    rod_actor = X.create_rod_actor(scene, params)
    held(rod_actor)
    soft.register_query(Q.CONTACT_POINTS)
    scene.step(1e-3)
    # The forces on the capsule at the ends of its parts along each face or edge it meets, at least its two ends (the
    # block's own samples against the capsule aside).
    mine = rod_actor.get_handle().value
    forces = [vec(p.force) for p in soft.get_contact_points_world() if p.actor_a.value == mine]
    assert len(forces) >= 2
    # Expected: from the edge (x = HALF, y = -HALF), or from the face straight under the sphere when it lies under it.
    expected = np.array([max(offset[0], 0.0), offset[1], 0.0])
    expected /= np.linalg.norm(expected)
    for f in forces:
        # (the pairing is that of the step's start: the block moves by far less than a degree over 1 ms)
        assert np.dot(f, expected) / np.linalg.norm(f) > np.cos(np.radians(0.5)), (f, expected)


# ---- A rigid mesh as the colliding side: queries, filters and recordings ----------------------------------------

NO, YES = k.IncludeNestedActors.NO, k.IncludeNestedActors.YES
BOTTOM = (4, 5)  # the triangles of box_mesh's face y = -half


def mesh_on_plate(scene):
    """A rigid mesh box (exact mesh collider) dropped onto a welded link plate of its footprint, so that either side's
    samples carry it: (mesh box, plate link, the plate's articulated actor)."""
    shape = k.create_model_shape(box=k.Box(half_extents=k.Real3(HALF, SUPPORT_HALF[1], HALF)))
    articulated = scene.create_articulated_actor(links=[k.ArticulatedLinkParams(shape=shape, mass=1.0)],
                                                 joints=[k.ArticulatedJointParams(type=J.HARD)],
                                                 world_from_root=at(CENTRE[0], -SUPPORT_HALF[1], CENTRE[2]))
    plate = scene.get_actor(articulated.get_nested_link_actors()[0])
    body, _, _ = rigid_mesh(scene)
    return body, plate, articulated


def test_a_rigid_mesh_reports_the_triangles_it_rests_on(scene):
    """Its contact points are samples of its bottom face: each names its triangle and the barycentric coordinates
    that give its position; the forces carry its weight, and the plate reports the opposite."""
    body, plate, _ = mesh_on_plate(scene)
    assert {q for q in Q.__members__.values() if q != Q.COUNT and body.is_query_supported(q)} == \
        {Q.CONTACT_POINTS, Q.TOTAL_CONTACT_FORCE, Q.SDF_DISTANCES, Q.NODE_CONTACT_FORCES, Q.SURFACE_NODE_POSITIONS,
         Q.SURFACE_NODE_NORMALS}
    for q in (Q.CONTACT_POINTS, Q.TOTAL_CONTACT_FORCE, Q.SDF_DISTANCES):
        body.register_query(q)
    plate.register_query(Q.TOTAL_CONTACT_FORCE)
    for _ in range(60):
        scene.step(1.0 / 60.0)
    weight = body.get_mass() * -scene.get_gravity()[1]
    force = vec(body.get_contact_force_world())
    np.testing.assert_allclose(force, [0.0, weight, 0.0], rtol=0, atol=0.01 * weight)
    np.testing.assert_allclose(vec(plate.get_contact_force_from_actor_world(body)), -force, rtol=1e-12,
                               atol=1e-12 * weight)
    t = body.get_center_of_mass_transform()
    v, f = box_mesh((HALF,) * 3)
    corners = rotate(list(t.rotation), v) + vec(t.translation)
    own = [p for p in body.get_contact_points_world() if p.actor_a.value == body.get_handle().value]
    assert len(own) > 0
    for p in own:
        assert p.actor_b.value == plate.get_handle().value and p.element_index in BOTTOM
        weights = vec(p.parametric_coords)
        assert weights.sum() == pytest.approx(1.0, abs=1e-12) and (weights >= -1e-12).all()
        np.testing.assert_allclose(weights @ corners[f[p.element_index]], vec(p.pos_a), rtol=0, atol=1e-12)
    sdf = body.get_sdf_distances()
    np.testing.assert_allclose(sorted(sdf.distances), sorted(p.distance for p in own), rtol=1e-12)


def sym(a, b, enable, include):
    return lambda s, h: s.enable_actor_contact_symmetric(h[a], h[b], enable, include)


def asym(a, b, enable, include):
    return lambda s, h: s.enable_actor_contact_asymmetric(h[a], h[b], enable, include)


# name -> (filter calls on the handles of "mesh", "plate" (the link) and "actor" (its articulated actor); the
# colliding sides that act: "mesh" for the mesh's samples on the plate, "plate" for the plate's samples on the mesh)
MESH_FILTERS = {
    "default": ([], {"mesh", "plate"}),
    "off": ([sym("mesh", "plate", False, NO)], set()),
    "off through the actor": ([sym("mesh", "actor", False, YES)], set()),
    "the actor alone names no link": ([sym("actor", "mesh", False, NO)], {"mesh", "plate"}),
    "the mesh's samples off through the actor": ([asym("mesh", "actor", False, YES)], {"plate"}),
    "the plate's samples off through the actor": ([asym("actor", "mesh", False, YES)], {"mesh"}),
    "off, then on through the actor": ([sym("mesh", "plate", False, NO), sym("actor", "mesh", True, YES)],
                                       {"mesh", "plate"}),
}


@pytest.mark.parametrize("name", MESH_FILTERS)
def test_filters_between_a_rigid_mesh_and_a_link(scene, name):
    body, plate, articulated = mesh_on_plate(scene)
    body.register_query(Q.CONTACT_POINTS)
    calls, acting = MESH_FILTERS[name]
    handles = {"mesh": body.get_handle(), "plate": plate.get_handle(), "actor": articulated.get_handle()}
    for call in calls:
        call(scene, handles)
    for _ in range(60):
        scene.step(1.0 / 60.0)
    lowest = rigid_lowest(body)
    points = body.get_contact_points_world()
    if not acting:
        assert lowest < -2 * SUPPORT_HALF[1]  # through the plate
        assert len(points) == 0
        return
    assert abs(lowest) < REST
    sides = {body.get_handle().value: "mesh", plate.get_handle().value: "plate"}
    assert {sides[p.actor_a.value] for p in points} == acting


def test_recordings_hold_a_rigid_mesh_and_its_contacts(scene, tmp_path):
    """Its group holds its mesh (the shape's nodes and triangles), its rows the contact points its query reports:
    ids (recorded actor, colliding, collider, sample, triangle) and the triangle's barycentric coordinates."""
    h5py = pytest.importorskip("h5py")
    path = str(tmp_path / "mesh.h5")
    body, plate, _ = mesh_on_plate(scene)
    body.register_query(Q.CONTACT_POINTS)
    scene.start_recording(path, k.RecordingParams.all())
    steps = 30
    for _ in range(steps):
        scene.step(1.0 / 60.0)
    scene.stop_recording()
    points = sorted(body.get_contact_points_world(), key=lambda p: (p.actor_a.value, p.sample_index))
    assert len(points) > 0
    v, f = box_mesh((HALF,) * 3)
    with h5py.File(path, "r") as h5:
        group = h5["actors/%d" % body.get_handle().value]
        assert group.attrs["type"] == b"RIGID"
        np.testing.assert_array_equal(group["mesh/vertices"][:], v)
        np.testing.assert_array_equal(group["mesh/elements"][:], f)
        contacts = h5["contacts"]
        mine = (contacts["ids"][:, 0] == body.get_handle().value) & (contacts["step"][:] == steps - 1)
        order = np.lexsort((contacts["ids"][mine][:, 3], contacts["ids"][mine][:, 1]))
        ids, values = contacts["ids"][mine][order], contacts["values"][mine][order]
        assert len(ids) == len(points)
        np.testing.assert_array_equal(ids[:, 1:], [(p.actor_a.value, p.actor_b.value, p.sample_index, p.element_index)
                                                   for p in points])
        np.testing.assert_array_equal(values[:, 0], [p.distance for p in points])
        np.testing.assert_array_equal(values[:, 1:4], [list(p.pos_a) for p in points])
        np.testing.assert_array_equal(values[:, 19:22], [list(p.parametric_coords) for p in points])


def test_a_rigid_mesh_gives_its_surface_nodes(scene):
    """A rigid mesh's surface nodes are its shape's corners (in the order the shape keeps them), fixed in its frame;
    their normals point outwards at every corner."""
    body, _, _ = rigid_mesh(scene)
    for q in (Q.SURFACE_NODE_POSITIONS, Q.SURFACE_NODE_NORMALS):
        body.register_query(q)
    scene.step(1.0 / 60.0)
    v, _ = box_mesh((HALF,) * 3)
    nodes = np.asarray(body.get_surface_mesh_node_positions_local()).reshape(-1, 3)
    np.testing.assert_allclose(nodes[np.lexsort(nodes.T)], v[np.lexsort(v.T)], atol=1e-15)
    normals = np.asarray(body.get_surface_mesh_node_normals_local()).reshape(-1, 3)
    np.testing.assert_allclose(np.linalg.norm(normals, axis=1), 1.0, rtol=1e-12)
    assert (np.einsum("ij,ij->i", normals, nodes) > 0).all()  # outwards at every corner
