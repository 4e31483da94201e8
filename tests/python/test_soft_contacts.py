"""Soft actors in contact: their contact results (points, node contact forces, totals, SDF distances)
checked against the weights they carry, their surfaces as mesh and SDF colliders, signed distances of
points to a surface, contact layers and actor filters, reference shapes, recentering in the captured
state, and soft actors in recordings."""

import numpy as np
import pytest

import kelvo_physics_double as k
from test_experimental_actors import rod_shape
from test_soft_actors import at, cube_shape, grid, material

X = k.experimental
ERROR_TEXT = r"^.+\(\d+\): "
DT = 1.0 / 60.0
THRESHOLD = k.ContactParams().penalty_threshold_default
CONTACT_QUERIES = (k.QueryType.CONTACT_POINTS, k.QueryType.NODE_CONTACT_FORCES, k.QueryType.TOTAL_CONTACT_FORCE,
                   k.QueryType.SDF_DISTANCES)


def tight_scene(name):
    """A scene whose Newton solve stops only below 1e-6 N of residual: with the default 1e-3 N a step
    that starts within it is taken as it starts, and the forces would balance the weight only to that."""
    scene = k.create_scene(name)
    params = k.SolverParams()
    params.non_linear_solver.abs_tol = 1e-6
    scene.set_solver_params(params)
    return scene


@pytest.fixture
def scene(no_context):
    k.initialize(0)
    yield tight_scene("soft contacts")


def vec(r):
    return np.array([r[0], r[1], r[2]])


def plane(scene, **kw):
    return scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True, **kw)


def damped(E=1e5, nu=0.45, damping=2.0):
    m = material(E=E, nu=nu)
    m.mass_damping_coefficient = damping
    return m


def slab(scene, collider=None):
    """A soft slab 0.4 x 0.1 x 0.4 with its top face at y = 0, held by its bottom face."""
    coords, tets = grid((0.4, 0.1, 0.4), (4, 2, 4))
    coords = (coords.reshape(-1, 3) - [0.2, 0.1, 0.2]).ravel()
    params = k.SoftActorParams(shape=k.create_tet_mesh_shape(coords, tets), material=damped(E=1e6, nu=0.3))
    actor = (scene.create_soft_actor(params) if collider is None
             else X.create_soft_actor(scene, params, X.ExperimentalSoftActorParams(collider_type=collider)))
    xyz = coords.reshape(-1, 3)
    bottom = np.flatnonzero(xyz[:, 1] == -0.1).astype(np.int32)
    actor.add_boundary_condition_nodes_world_permanent(bottom, xyz[bottom].ravel())
    return actor


def box(scene, half=0.03, x=0.05, z=0.05, lift=0.005, **kw):
    return scene.create_rigid_actor(shape=k.create_model_shape(box=k.Box(half_extents=k.Real3(half, half, half))),
                                    world_from_local=at(x, half + lift, z), **kw)


def settle(scene, steps):
    for _ in range(steps):
        scene.step(DT)


# ---- Contact results -----------------------------------------------------------------------------

def test_node_contact_forces_of_a_cube_resting_on_a_plane_carry_its_weight(scene):
    ground = plane(scene)
    shape, coords = cube_shape(n=3)
    cube = scene.create_soft_actor(shape=shape, material=damped(), world_from_local=at(0.0, 0.1 + 0.001))
    for t in CONTACT_QUERIES:
        assert cube.is_query_supported(t)
        cube.register_query(t)
    ground.register_query(k.QueryType.TOTAL_CONTACT_FORCE)
    ground.register_query(k.QueryType.CONTACT_POINTS)
    settle(scene, 200)
    assert np.linalg.norm(cube.get_linear_velocity()) < 1e-6
    weight = cube.get_mass() * 9.8
    forces = cube.get_node_contact_forces_world()
    total = sum(vec(f.force) for f in forces)
    # At rest the contact carries the weight (the solver's tolerance and the leftover motion: 1e-6).
    assert total[1] == pytest.approx(weight, rel=1e-6)
    assert abs(total[0]) < 1e-9 * weight and abs(total[2]) < 1e-9 * weight
    # The nodes pressed (through the samples that blend them) are those of the bottom face, in ascending order.
    bottom = np.flatnonzero(coords.reshape(-1, 3)[:, 1] == -0.1)
    assert [f.index for f in forces] == list(bottom)
    # (sums in other orders: the components near zero to 1e-12 of the weight)
    np.testing.assert_allclose(vec(cube.get_contact_force_world()), total, rtol=1e-12, atol=1e-12 * weight)
    # The plane feels the opposite, in total and from the cube.
    np.testing.assert_allclose(vec(ground.get_contact_force_world()), -total, rtol=1e-12, atol=1e-12 * weight)
    np.testing.assert_allclose(vec(ground.get_contact_force_from_actor_world(cube)), -total, rtol=1e-12,
                               atol=1e-12 * weight)
    np.testing.assert_allclose(vec(cube.get_contact_force_from_actor_world(ground)), total, rtol=1e-12,
                               atol=1e-12 * weight)
    assert vec(cube.get_contact_force_from_actor_world(cube)).tolist() == [0.0, 0.0, 0.0]

    # The pressed samples are those of the bottom face (P1Q3): one at each of its 16 nodes, which its coplanar
    # triangles share, and 3 inner points in each of its 18 triangles; they stand for its area.
    points = cube.get_contact_points_world()
    assert len(points) == 16 + 18 * 3 and len(ground.get_contact_points_world()) == len(points)
    assert len({p.element_index for p in points}) == 18
    assert sum(p.int_weight for p in points) == pytest.approx(0.2 ** 2, rel=1e-12)
    for p in points:
        assert (p.actor_a.value, p.actor_b.value) == (cube.get_handle().value, ground.get_handle().value)
        assert sum(p.parametric_coords) == pytest.approx(1.0, abs=1e-12)
        np.testing.assert_allclose(vec(p.normal), [0.0, 1.0, 0.0], atol=1e-12)
        np.testing.assert_allclose(vec(p.pos_b), vec(p.pos_a) - vec(p.normal) * p.distance, atol=1e-15)
        assert -2 * THRESHOLD < p.distance < THRESHOLD and p.int_weight > 0.0
    np.testing.assert_allclose(sum(vec(p.force) for p in points), total, rtol=1e-12, atol=1e-12 * weight)
    sdf = cube.get_sdf_distances()
    assert sorted(sdf.sample_indices) == sorted(p.sample_index for p in points)
    np.testing.assert_allclose(np.asarray(sdf.distances), [p.distance for p in points])
    with pytest.raises(k.Error, match=ERROR_TEXT + "The contact torque is only available for rigid actors."):
        cube.get_contact_torque_world()


# The points of each element type's rule on a triangle: the contact samples of a face are its corners (one
# per node the coplanar triangles share) and these points of each of its triangles.
RULE_POINTS = {
    k.ActorBoundaryElementType.P1Q1: 1,
    k.ActorBoundaryElementType.P1Q3: 3,
    k.ActorBoundaryElementType.P1Q6: 6,
    k.ActorBoundaryElementType.EXPERIMENTAL_P1Q7: 7,
    k.ActorBoundaryElementType.EXPERIMENTAL_P1Q12: 12,
    k.ActorBoundaryElementType.EXPERIMENTAL_P1Q16: 16,
}


def test_a_block_resting_on_a_plane_meets_the_newton_tolerance_within_three_iterations(no_context):
    """A Neo-Hookean block (side 0.5 m, 6^3 cubes of six tetrahedra) settling on a plane under the default
    solver settings: once it has landed, every step's Newton solve meets its tolerance (CONVERGED, not stopped
    at the limit of four iterations) within three. Its resting contacts stick well within the friction's
    regularisation, where the fitted friction Hessian takes the force's own slope along the slip; with the
    secant there the iterations converged at the ratio of the two (about tenfold per iteration), and the
    steps ran into the limit unconverged."""
    k.initialize(0)
    scene = k.create_scene("resting block")
    plane(scene)
    coords, tets = grid((0.5, 0.5, 0.5), (6, 6, 6))
    coords = coords.reshape(-1, 3) + [0.0, 0.001, 0.0]
    m = damped(E=1e5, nu=0.4, damping=1.0)
    scene.create_soft_actor(shape=k.create_tet_mesh_shape(coords.ravel(), tets), material=m)
    solves = []
    for _ in range(25):
        scene.step(DT)
        stats = scene.get_solver_stats()
        solves.append((stats.convergence_status.name, stats.max_non_linear_iters))
    landed = solves[8:]
    assert all(status == "CONVERGED" for status, _ in landed), solves
    assert max(iterations for _, iterations in landed) <= 3, solves


@pytest.mark.parametrize("element_type", list(RULE_POINTS), ids=lambda t: t.name)
def test_a_soft_blocks_samples_follow_its_boundary_element_type(scene, element_type):
    """A one-cell soft cube at rest on a plane: its bottom face (two triangles, four nodes) presses with the
    element type's samples, which stand for the face's area exactly and whose first moment is the face's
    (a linear function is integrated exactly), while the side walls' samples along the bottom edges leave
    the ground to the face there; the contact carries the weight, and the node forces spread it over the
    bottom nodes."""
    side = 0.1
    ground = plane(scene)
    shape, coords = cube_shape(side=side, n=1)
    cube = scene.create_soft_actor(shape=shape, material=damped(), world_from_local=at(0.0, side / 2 + 0.001),
                                   boundary_element_type=element_type)
    for t in CONTACT_QUERIES:
        cube.register_query(t)
    ground.register_query(k.QueryType.TOTAL_CONTACT_FORCE)
    settle(scene, 120)
    weight = cube.get_mass() * 9.8
    points = cube.get_contact_points_world()
    assert len(points) == 4 + 2 * RULE_POINTS[element_type]
    assert len({p.element_index for p in points}) == 2
    assert sum(p.int_weight for p in points) == pytest.approx(side ** 2, rel=1e-12)
    for p in points:
        assert sum(p.parametric_coords) == pytest.approx(1.0, abs=1e-12) and min(p.parametric_coords) >= 0.0
        assert abs(p.pos_a[1]) < 2 * THRESHOLD
    # The first moment: the weights times the sample points is the integral of the position over the face,
    # linear over each triangle: half the area times each triangle's centroid, whichever diagonal splits the
    # face (nodes 0, 1, 5, 4 around it; the cube is only translated, so a node is its rest place plus its
    # displacement). Exact while the face deforms affinely: a corner the two triangles share is one sample,
    # placed in one of them, so the face's non-affine squeeze (~1e-5 of the side here) moves it by that
    # squeeze's share of the 1 % inset: 1e-6 of the side allowed.
    nodes = coords.reshape(-1, 3) + [0.0, side / 2 + 0.001, 0.0] + np.asarray(cube.get_displacements()).reshape(-1, 3)
    moment = sum(p.int_weight * vec(p.pos_a) for p in points) / side ** 2
    split = [(2 * nodes[a] + 2 * nodes[c] + nodes[b] + nodes[d]) / 6 for a, c, b, d in ((0, 5, 1, 4), (1, 4, 0, 5))]
    assert min(np.abs(moment - m).max() for m in split) < 1e-6 * side
    bottom = np.flatnonzero(coords.reshape(-1, 3)[:, 1] == -side / 2)
    forces = cube.get_node_contact_forces_world()
    assert [f.index for f in forces] == list(bottom)
    # (the rest state's residual force: the solver's 1e-6 N tolerance; asked: 1 %)
    total = vec(cube.get_contact_force_world())
    assert total[1] == pytest.approx(weight, rel=1e-3)
    np.testing.assert_allclose(sum(vec(f.force) for f in forces), total, rtol=1e-9, atol=1e-12 * weight)
    np.testing.assert_allclose(vec(ground.get_contact_force_world()), -total, rtol=1e-12)
    assert sorted(cube.get_sdf_distances().sample_indices) == sorted(p.sample_index for p in points)


def test_an_unknown_boundary_element_type_is_refused(scene):
    shape, _ = cube_shape(n=1)
    params = k.SoftActorParams(shape=shape)
    with pytest.raises((k.Error, TypeError, ValueError)):
        params.boundary_element_type = k.ActorBoundaryElementType.COUNT
        scene.create_soft_actor(params)
    assert scene.get_num_actors() == 0


@pytest.mark.parametrize("collider", [None, k.ColliderType.MESH, k.ColliderType.SDF])
def test_rigid_box_on_a_soft_slab_feels_equal_and_opposite_forces(scene, collider):
    base = slab(scene, collider)
    body = box(scene)
    base.register_query(k.QueryType.NODE_CONTACT_FORCES)
    base.register_query(k.QueryType.TOTAL_CONTACT_FORCE)
    body.register_query(k.QueryType.TOTAL_CONTACT_FORCE)
    body.register_query(k.QueryType.CONTACT_POINTS)
    settle(scene, 400)  # the slab's slow mode under the box decays (the box creeps outwards at 5e-7 m/s)
    weight = body.get_mass() * 9.8
    on_box = vec(body.get_contact_force_from_actor_world(base))
    on_slab = vec(base.get_contact_force_from_actor_world(body))
    assert on_box[1] == pytest.approx(weight, rel=1e-6)
    np.testing.assert_allclose(on_slab, -on_box, rtol=1e-12, atol=1e-12 * weight)
    np.testing.assert_allclose(vec(body.get_contact_force_world()), on_box, rtol=1e-12)
    # The slab's node forces add up to the box's push; each points down.
    forces = base.get_node_contact_forces_world()
    np.testing.assert_allclose(sum(vec(f.force) for f in forces), on_slab, rtol=1e-9, atol=1e-12 * weight)
    assert all(f.force[1] <= 1e-12 for f in forces)
    assert np.linalg.norm(vec(body.get_contact_torque_world())) < 1e-6 * weight * 0.03
    # Both ways: the box's samples press the slab's surface, and the samples of the slab's top face under the
    # box press the box. Each is a boundary sample of its body: its triangle and barycentric coordinates.
    points = body.get_contact_points_world()
    sides = {(body.get_handle().value, base.get_handle().value), (base.get_handle().value, body.get_handle().value)}
    for p in points:
        assert (p.actor_a.value, p.actor_b.value) in sides
        assert p.element_index >= 0 and sum(p.parametric_coords) == pytest.approx(1.0, abs=1e-12)
    own = [p for p in points if p.actor_a.value == body.get_handle().value]
    slabs = [p for p in points if p.actor_a.value == base.get_handle().value]
    # The box's pressed samples are those of its bottom face's two triangles (the face's 4 corners and 3 inner
    # points each), none of the side walls', and they stand for the face's area.
    assert len(own) == 4 + 2 * 3 and len({p.element_index for p in own}) == 2
    assert sum(p.int_weight for p in own) == pytest.approx(0.06 ** 2, rel=1e-12)
    # The slab's lie on its top face, within the box's footprint.
    assert slabs and all(abs(p.pos_a[1]) < 0.005 and abs(p.pos_a[0] - 0.05) < 0.03 + 1e-3 for p in slabs)


def test_contact_queries_come_with_the_next_step(scene):
    plane(scene)
    shape, _ = cube_shape()
    cube = scene.create_soft_actor(shape=shape, material=damped(), world_from_local=at(0.0, 0.1))
    settle(scene, 10)
    handle = cube.register_query_and_compute(k.QueryType.NODE_CONTACT_FORCES)
    with pytest.raises(k.Error, match=ERROR_TEXT + "No node contact forces: register QueryType.NODE_CONTACT_FORCES"):
        cube.get_node_contact_forces_world()
    for getter, name in ((cube.get_contact_points_world, "CONTACT_POINTS"), (cube.get_sdf_distances, "SDF_DISTANCES"),
                         (cube.get_contact_force_world, "TOTAL_CONTACT_FORCE")):
        with pytest.raises(k.Error, match=name):
            getter()
    scene.step(0.0)  # a zero-length step computes the registered queries from the last step
    assert len(cube.get_node_contact_forces_world()) > 0
    cube.cancel_query(handle)
    with pytest.raises(k.Error, match="NODE_CONTACT_FORCES"):
        cube.get_node_contact_forces_world()
    assert not cube.is_query_supported(k.QueryType.CONSTRAINT_FORCE)


# ---- SDF colliders of soft surfaces ----------------------------------------------------------------

@pytest.mark.parametrize("body", ["rigid box", "soft cube"])
def test_sdf_and_mesh_colliders_carry_a_body_alike(no_context, body):
    k.initialize(0)
    rest = {}
    for collider in (k.ColliderType.MESH, k.ColliderType.SDF):
        scene = tight_scene(str(collider))
        base = slab(scene, collider)
        assert base.get_collider_type() == collider
        if body == "rigid box":
            top = box(scene)
            bottom = lambda: top.get_root_transform().translation[1] - 0.03
        else:
            top = scene.create_soft_actor(shape=cube_shape(side=0.06, n=2)[0], material=damped(),
                                          world_from_local=at(0.05, 0.031, 0.05))
            bottom = lambda: np.asarray(top.get_node_positions_local()).reshape(-1, 3)[:, 1].min() + 0.031
        top.register_query(k.QueryType.TOTAL_CONTACT_FORCE)
        settle(scene, 300)
        assert np.linalg.norm(top.get_linear_velocity()) < 1e-5
        assert top.get_contact_force_world()[1] == pytest.approx(top.get_mass() * 9.8, rel=1e-6)
        rest[collider] = bottom()
        assert 0.0 < rest[collider] < THRESHOLD  # on the slab, pressed into its contact layer
        k.destroy_scene(scene)
    # The grid reads the flat top face exactly; the slab's small deformation is carried to first order.
    assert rest[k.ColliderType.SDF] == pytest.approx(rest[k.ColliderType.MESH], abs=1e-8)


def box_sdf(half, pad, n):
    """The analytic signed distance of the box [-half, half]^3 sampled on a grid n^3 over it, padded."""
    lo, hi = -half - pad, half + pad
    axis = np.linspace(lo, hi, n)
    p = np.stack(np.meshgrid(axis, axis, axis, indexing="ij"), axis=-1).reshape(-1, 3)
    q = np.abs(p) - half
    values = np.linalg.norm(np.maximum(q, 0.0), axis=1) + np.minimum(q.max(axis=1), 0.0)
    return k.GridSdfData(dims=[n, n, n], values=values, bounds=k.Aabb([lo] * 3, [hi] * 3),
                         negative_value_bounds=k.Aabb([-half] * 3, [half] * 3))


def box_distance(points, half, centre=(0.0, 0.0, 0.0)):
    q = np.abs(np.asarray(points) - centre) - half
    return np.linalg.norm(np.maximum(q, 0.0), axis=1) + np.minimum(q.max(axis=1), 0.0)


def test_the_sdf_a_shape_carries_is_its_soft_collider(scene):
    coords, tets = grid((0.2, 0.2, 0.2), (2, 2, 2))
    mesh = k.MeshData(coordinates=coords - 0.1, connectivity=tets, nodes_per_element=4)
    shape = k.create_model_shape(mesh=mesh, sdf=box_sdf(0.1, 0.02, 15))
    auto = X.create_soft_actor(scene, k.SoftActorParams(shape=shape, world_from_local=at(1.0, 2.0, 3.0)),
                               X.ExperimentalSoftActorParams(collider_type=k.ColliderType.AUTO))
    assert auto.get_collider_type() == k.ColliderType.SDF
    plain = scene.create_soft_actor(shape=shape, world_from_local=at(1.0, 2.0, 3.0))
    assert plain.get_collider_type() == k.ColliderType.MESH  # (others meet its surface mesh)
    # Points along the axes, where the box's distance is linear and the grid reads it exactly.
    points = np.array([[0.0, y, 0.0] for y in np.linspace(0.03, 0.115, 9)] +
                      [[x, 0.0, 0.0] for x in np.linspace(-0.115, -0.03, 9)]) + [1.0, 2.0, 3.0]
    for actor in (auto, plain):
        out = np.zeros(len(points))
        actor.get_points_distance_to_surface(points, out)
        np.testing.assert_allclose(out, box_distance(points, 0.1, (1.0, 2.0, 3.0)), atol=1e-12)


@pytest.mark.parametrize("collider", [k.ColliderType.NONE, k.ColliderType.SDF])
def test_point_distances_to_a_soft_surface_follow_its_deformation(scene, collider):
    shape, coords = cube_shape(side=0.2, n=2)
    actor = X.create_soft_actor(scene, k.SoftActorParams(shape=shape, world_from_local=at(0.5, 0.0, 0.0)),
                                X.ExperimentalSoftActorParams(collider_type=collider))
    # At rest: the box's distance. The mesh collider is exact everywhere; the baked grid exactly where
    # the distance is linear (along the axes, inside its padded box).
    rng = np.random.default_rng(7)
    if collider == k.ColliderType.NONE:
        points = rng.uniform(-0.3, 0.3, (200, 3))
    else:
        points = np.array([[0.0, y, 0.0] for y in np.linspace(-0.104, -0.04, 7)] +
                          [[0.0, 0.0, z] for z in np.linspace(0.04, 0.104, 7)])
    out = np.zeros(len(points))
    actor.get_points_distance_to_surface(points + [0.5, 0.0, 0.0], out)
    np.testing.assert_allclose(out, box_distance(points, 0.1), atol=1e-12)
    # Stretched by 1.5 along x: the distances of the stretched box (the grid's carried through the
    # elements, exact for a uniform stretch).
    actor.set_displacements((coords.reshape(-1, 3) * [0.5, 0.0, 0.0]).ravel())
    points = np.array([[x, 0.0, 0.0] for x in np.linspace(0.1, 0.155, 6)])
    out = np.zeros(len(points))
    actor.get_points_distance_to_surface(points + [0.5, 0.0, 0.0], out)
    np.testing.assert_allclose(out, box_distance(points, [0.15, 0.1, 0.1]), atol=1e-12)


def test_point_distances_of_rigid_actors_and_misuse(scene):
    ball = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.5), world_from_local=at(1.0, 2.0, 3.0))
    ground = plane(scene)
    points = np.array([[1.0, 2.0, 3.0], [1.0, 3.0, 3.0], [2.0, 2.0, 3.5], [0.0, -1.0, 0.0]])
    out = np.zeros(4)
    ball.get_points_distance_to_surface(points, out)
    np.testing.assert_allclose(out, np.linalg.norm(points - [1.0, 2.0, 3.0], axis=1) - 0.5, atol=1e-12)
    ground.get_points_distance_to_surface(points, out)
    np.testing.assert_allclose(out, points[:, 1], atol=1e-12)
    shape, _ = cube_shape()
    soft = scene.create_soft_actor(shape=shape)
    for actor in (ball, soft):
        before = out.copy()
        with pytest.raises(k.Error, match=ERROR_TEXT + "The output array must hold one distance per point."):
            actor.get_points_distance_to_surface(points, np.zeros(3))
        with pytest.raises(k.Error, match=ERROR_TEXT + "The points must be finite."):
            actor.get_points_distance_to_surface([[0.0, float("nan"), 0.0]] + points[1:].tolist(), out)
        np.testing.assert_array_equal(out, before)  # nothing written
        with pytest.raises(TypeError):
            actor.get_points_distance_to_surface(points, [0.0] * 4)
    scene.destroy_actor(soft)
    with pytest.raises(k.Error, match="The actor has been destroyed."):
        soft.get_points_distance_to_surface(points, out)


# ---- Contact layers and actor filters ----------------------------------------------------------------

def test_contact_layers_of_actors_read_back_and_filter(scene):
    ground = plane(scene, layer="ground")
    shape, _ = cube_shape()
    cube = scene.create_soft_actor(shape=shape, material=damped(), world_from_local=at(0.0, 0.1 + 0.001))
    ball = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.05), world_from_local=at(1.0, 0.051))
    assert (ground.get_contact_layer(), cube.get_contact_layer(), ball.get_contact_layer()) == ("ground", "", "")
    name = "gh" + "ost"
    cube.set_contact_layer(name)
    ball.set_contact_layer(b"ghost")  # bytes are taken as they are
    del name
    assert cube.get_contact_layer() == "ghost" and ball.get_contact_layer() == "ghost"
    assert scene.get_num_contact_layers() == 2
    with pytest.raises(TypeError):
        cube.set_contact_layer(None)
    # Ghosts pass through the ground; a ground actor moved to the default layer catches nothing either
    # way, since the filter is by layer.
    scene.enable_layer_contact_symmetric("ghost", "ground", False)
    settle(scene, 30)
    assert np.asarray(cube.get_node_positions_local()).reshape(-1, 3)[:, 1].max() + 0.101 < -0.05
    assert ball.get_root_transform().translation[1] < -0.05
    # A destroyed actor reads an empty layer and ignores a new one.
    scene.destroy_actor(ball)
    ball.set_contact_layer("other")
    assert ball.get_contact_layer() == "" and scene.get_num_contact_layers() == 2


def test_a_full_set_of_layers_keeps_the_actor_layer(scene):
    ball = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.05))
    for i in range(31):
        ball.set_contact_layer(f"layer{i}")
    assert scene.get_num_contact_layers() == 31
    ball.set_contact_layer("one too many")  # logged; the actor keeps its layer
    assert ball.get_contact_layer() == "layer30"


@pytest.mark.parametrize("pair", ["soft-rigid", "rigid-soft", "soft-soft"])
def test_actor_filters_take_soft_actors(scene, pair):
    if pair == "soft-rigid":  # a soft cube over a static plane
        lower, upper = plane(scene), scene.create_soft_actor(shape=cube_shape()[0], world_from_local=at(0.0, 0.101))
        height = lambda: np.asarray(upper.get_node_positions_local()).reshape(-1, 3)[:, 1].min() + 0.101
    elif pair == "rigid-soft":  # a rigid box over a soft slab
        lower, upper = slab(scene), box(scene)
        height = lambda: upper.get_root_transform().translation[1] - 0.03
    else:  # a soft cube over a soft slab
        lower, upper = slab(scene), scene.create_soft_actor(shape=cube_shape()[0], world_from_local=at(0.0, 0.101))
        height = lambda: np.asarray(upper.get_node_positions_local()).reshape(-1, 3)[:, 1].min() + 0.101
    scene.enable_actor_contact_symmetric(upper.get_handle(), lower.get_handle(), False, k.IncludeNestedActors.NO)
    settle(scene, 20)
    assert height() < -0.05  # through
    scene.enable_actor_contact_symmetric(upper.get_handle(), lower.get_handle(), True, k.IncludeNestedActors.YES)


def test_actor_filters_take_rods_next_to_soft_actors(scene):
    rod = X.create_rod_actor(scene, X.RodActorParams(shape=rod_shape()))
    soft = scene.create_soft_actor(shape=cube_shape()[0], world_from_local=at(1.0))
    scene.enable_actor_contact_asymmetric(rod.get_handle(), soft.get_handle(), False, k.IncludeNestedActors.NO)
    rod.set_contact_layer("rods")
    assert rod.get_contact_layer() == "rods"


# ---- Reference shapes ----------------------------------------------------------------------------

def test_reference_shapes_are_new_handles_of_the_same_data(scene):
    shape, coords = cube_shape()
    soft = scene.create_soft_actor(shape=shape)
    ball_shape = k.create_sphere_shape(k.Real3(0, 0, 0), 0.1)
    ball = scene.create_rigid_actor(shape=ball_shape, world_from_local=at(1.0))
    count = k.get_num_shapes()
    first, second = soft.get_reference_shape(), soft.get_reference_shape()
    assert len({first.value, second.value, shape.value}) == 3
    assert k.get_num_shapes() == count + 2
    np.testing.assert_array_equal(np.asarray(k.get_shape_mesh(first).coordinates), coords)
    # The data outlives the handles the actors were made with.
    k.release_shape(shape)
    del shape
    twin = scene.create_soft_actor(shape=second, world_from_local=at(2.0))
    np.testing.assert_array_equal(np.asarray(twin.get_node_positions_local()), coords)
    assert ball.get_reference_shape().value != ball_shape.value
    scene.destroy_actor(soft)
    with pytest.raises(k.Error, match=ERROR_TEXT + "The actor has been destroyed."):
        soft.get_reference_shape()
    assert k.get_num_shapes() == count + 1  # the released handle went; the reference shapes stay


# ---- Recentering in the captured state ---------------------------------------------------------------

def test_capture_and_restore_are_bit_exact_with_recentering(scene):
    plane(scene)
    shape, _ = cube_shape()
    cube = X.create_soft_actor(scene, k.SoftActorParams(shape=shape, material=damped(damping=0.5),
                                                        world_from_local=at(0.0, 0.3)),
                               X.ExperimentalSoftActorParams(use_recentering=True))
    cube.set_node_velocities_local(np.tile([0.4, 0.0, 0.1], 27))
    settle(scene, 5)
    state = scene.capture_state()
    run = lambda: [(list(cube.get_root_transform().translation), cube.get_root_transform().rotation.tolist(),
                    np.array(cube.get_displacements())) for _ in range(20) if scene.step(DT) or True]
    first = run()
    scene.restore_state(state, False)
    second = run()
    for (ta, wa, da), (tb, wb, db) in zip(first, second):
        assert ta == tb and wa == wb
        np.testing.assert_array_equal(da, db)
    assert first[-1][0] != first[0][0]  # the frame did move
    # A frame that is not a rotation is refused before anything changes.
    data = k.DynamicArrayUint8()
    scene.capture_state_to_bytes(data)
    bad = bytearray(np.asarray(data))
    frames_at = 28 + int(np.frombuffer(bytes(bad[12:16]), dtype=np.uint32)[0])
    # Slot count, alive flag and value count (uint32 each), then the first frame's rotation x.
    bad[frames_at + 12:frames_at + 20] = np.array([2.0]).tobytes()
    before = list(cube.get_root_transform().translation)
    with pytest.raises(k.Error, match=ERROR_TEXT + "The state data holds an invalid soft actor frame."):
        scene.restore_state_from_bytes(bytes(bad))
    assert list(cube.get_root_transform().translation) == before


# ---- Recording ----------------------------------------------------------------------------------

def test_soft_actors_in_recordings(scene, tmp_path):
    h5py = pytest.importorskip("h5py")
    ground = plane(scene)
    shape, coords = cube_shape()
    cube = scene.create_soft_actor(shape=shape, material=damped(), world_from_local=at(0.0, 0.101), name="jelly")
    path = str(tmp_path / "soft.h5")
    scene.start_recording(path, k.RecordingParams.all())
    settle(scene, 60)
    scene.stop_recording()
    cube.register_query(k.QueryType.NODE_CONTACT_FORCES)
    cube.register_query(k.QueryType.CONTACT_POINTS)
    scene.step(0.0)
    handle = cube.get_handle().value
    with h5py.File(path, "r") as f:
        group = f["actors"][str(handle)]
        assert group.attrs["type"] == b"SOFT" and group.attrs["name"] == b"jelly" and group.attrs["is_static"] == 0
        np.testing.assert_array_equal(group["mesh/vertices"][:], coords.reshape(-1, 3))
        assert group["mesh/elements"].shape == (48, 4)
        np.testing.assert_allclose(group["node_masses"][:].sum(), cube.get_mass(), rtol=1e-12)
        rows = f["dynamic_state/handle"][:] == handle
        assert rows.sum() == 60
        np.testing.assert_array_equal(f["dynamic_state/position"][rows][-1], list(cube.get_root_transform().translation))
        np.testing.assert_array_equal(f["dynamic_state/linear_velocity"][rows][-1], list(cube.get_linear_velocity()))
        np.testing.assert_array_equal(f["dynamic_state/angular_velocity"][rows][-1], list(cube.get_angular_velocity()))
        nodes = f["soft_node_state"]
        last = (nodes["ids"][:, 0] == handle) & (nodes["step"][:] == 59)
        assert last.sum() == 27
        np.testing.assert_array_equal(nodes["values"][last][:, :3], np.asarray(cube.get_displacements()).reshape(-1, 3))
        # The last step's contact rows and node forces are the queries' results.
        forces = f["node_contact_forces"]
        mine = (forces["ids"][:, 0] == handle) & (forces["step"][:] == 59)
        queried = cube.get_node_contact_forces_world()
        assert len(queried) > 0
        np.testing.assert_array_equal(forces["ids"][mine][:, 1], [n.index for n in queried])
        np.testing.assert_array_equal(forces["values"][mine], [list(n.force) for n in queried])
        contacts = f["contacts"]
        mine = (contacts["ids"][:, 0] == handle) & (contacts["step"][:] == 59)
        assert mine.sum() == len(cube.get_contact_points_world())
        assert (contacts["ids"][mine][:, 2] == ground.get_handle().value).all()
        sdf = f["sdf_distances"]
        assert ((sdf["ids"][:, 0] == handle) & (sdf["step"][:] == 59)).sum() == mine.sum()
