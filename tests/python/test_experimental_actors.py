"""Experimental rod and shell actors through the module, the scene utilities of the experimental
submodule, and the restitution calibration against a dropped sphere."""

import math

import numpy as np
import pytest

import kelvo_physics_double as k

X = k.experimental
ERROR_TEXT = r"^.+\(\d+\): "


@pytest.fixture
def scene(no_context):
    k.initialize(0)
    yield k.create_scene("experimental")


def at(x=0.0, y=0.0, z=0.0):
    return k.TransformRT(translation=k.Real3(x, y, z))


def rod_shape(n=10, length=1.0, radius=0.02):
    nodes = [k.Real3(length * i / n, 0.0, 0.0) for i in range(n + 1)]
    model = X.generate_tubular_rod_model_data(nodes, [k.Real3(0, 0, 1)] * n, radius, 6, False)
    return k.create_model_shape(model)


def sheet(n=4, size=1.0, constrained_nodes=None):
    """A square in the plane y = 0, (n + 1)² nodes, two triangles per cell, normals up; with
    `constrained_nodes`, a model shape whose mesh names them as its constrained nodes."""
    coords = np.array([(size * i / n, 0.0, size * j / n) for j in range(n + 1) for i in range(n + 1)]).ravel()
    ids = lambda i, j: i + (n + 1) * j
    tris = np.array([t for j in range(n) for i in range(n)
                     for t in (ids(i, j), ids(i + 1, j + 1), ids(i + 1, j), ids(i, j), ids(i, j + 1), ids(i + 1, j + 1))],
                    dtype=np.int32)
    if constrained_nodes is None:
        return k.create_tri_mesh_shape(coords, tris), coords
    mesh = k.MeshData(coordinates=coords, connectivity=tris, nodes_per_element=3)
    return k.create_model_shape(mesh=mesh, constrained_nodes=constrained_nodes), coords


def world_nodes(actor):
    """The nodes' world positions from the local ones and the actor's frame."""
    t = actor.get_root_transform()
    q = np.array(list(t.rotation))  # x, y, z, w
    local = np.asarray(actor.get_node_positions_local()).reshape(-1, 3)
    u, w = q[:3], q[3]
    rotated = local + 2.0 * np.cross(u, np.cross(u, local) + w * local)
    return rotated + np.array(list(t.translation))


def rod_params(shape, **kw):
    p = X.RodActorParams(shape=shape, **kw)
    p.material.axial_stiffness = 1e4
    return p


def test_rod_actor_creation_and_node_state(scene):
    n = 10
    actor = X.create_rod_actor(scene, rod_params(rod_shape(n), name="rope", world_from_local=at(0, 2, 0)))
    assert isinstance(actor, k.Actor) and actor.get_type() == k.ActorType.ROD
    assert actor.get_name() == "rope" and not actor.is_static()
    assert scene.get_actor(actor.get_handle()) is actor
    assert actor.get_mass() == pytest.approx(0.1 * 1.0, rel=1e-12)  # default linear density 0.1 kg/m
    assert actor.get_density() == pytest.approx(0.1, rel=1e-12)
    local = np.asarray(actor.get_node_positions_local()).reshape(-1, 3)
    np.testing.assert_array_equal(local[:, 0], [1.0 * i / n for i in range(n + 1)])
    assert actor.get_elastic_energy() == 0.0
    assert actor.get_collider_type() == k.ColliderType.NONE
    # Falls freely as a whole: g t²/2 after one step of backward Euler is g h² .
    h = 0.01
    scene.step(h)
    np.testing.assert_allclose(np.asarray(actor.get_displacements()).reshape(-1, 3)[:, 1], -9.8 * h * h, rtol=1e-9)
    assert actor.get_linear_velocity()[1] == pytest.approx(-9.8 * h, rel=1e-9)


@pytest.mark.parametrize("kind", ["rod", "shell"])
def test_a_scene_of_one_rod_or_shell_reports_its_solve(scene, kind):
    """The step's statistics speak of every kind of actor: a scene holding only a falling rod or shell
    reports the Newton iterations that moved it, not an empty solve."""
    if kind == "rod":
        actor = X.create_rod_actor(scene, rod_params(rod_shape(6), world_from_local=at(0, 1, 0)))
    else:
        actor = X.create_shell_actor(scene, X.ShellActorParams(shape=sheet(3)[0], world_from_local=at(0, 1, 0)))
    scene.step(1.0 / 60.0)
    stats = scene.get_solver_stats()
    assert actor.get_linear_velocity()[1] < 0.0  # it fell
    assert stats.convergence_status == k.ConvergenceStatus.CONVERGED
    assert stats.max_non_linear_iters >= 1


def converged_iterations(scene, steps, line_search=None):
    """Steps the scene at 1/60 s with room for 100 Newton iterations (and the given line search); every step must
    converge. The iterations of each step."""
    solver = scene.get_solver_params()
    solver.non_linear_solver.max_iter = 100
    if line_search is not None:
        solver.non_linear_solver.line_search_type = line_search
    scene.set_solver_params(solver)
    iterations = []
    for _ in range(steps):
        scene.step(1.0 / 60.0)
        stats = scene.get_solver_stats()
        assert stats.convergence_status == k.ConvergenceStatus.CONVERGED
        iterations.append(stats.max_non_linear_iters)
    return iterations


def test_a_swinging_sheet_starts_each_step_near_its_solution(scene):
    """A stiff sheet held along one side swings down under gravity: its triangles turn by several degrees
    per step, and a start that moved every node along a straight line would stretch each of them by the
    square of its turn, costing Newton extra iterations to pull it back (8 in the worst step of this
    scene). Every step converges, none in more than 5 iterations."""
    n = 6
    shape, _ = sheet(n)
    params = X.ShellActorParams(shape=shape, world_from_local=at(0, 1, 0), collider_type=k.ColliderType.NONE)
    params.material.membrane_lambda = params.material.membrane_mu = 1e4
    actor = X.create_shell_actor(scene, params)
    held = [(n + 1) * j for j in range(n + 1)]
    actor.add_boundary_condition_nodes_world(held, [c for j in range(n + 1) for c in (0.0, 1.0, j / n)])
    iterations = converged_iterations(scene, 40)
    assert world_nodes(actor)[:, 1].min() < 0.5  # it swung down
    assert max(iterations) <= 5, iterations


@pytest.mark.parametrize("line_search", [k.LineSearchType.ARMIJO, k.LineSearchType.ARMIJO_OR_RESIDUAL_NORM])
def test_a_swinging_rod_converges_with_an_energy_line_search(scene, line_search):
    """A stiff rod held at one end swings down and whips its free end through the bottom. Full Newton steps there
    lower the energy while the residual grows, so a search on the energy takes them: every step converges within
    12 iterations (a residual that were not the energy's gradient, or a Hessian that were not the residual's
    derivative, would have the search cut the steps short and stall)."""
    n = 20
    params = rod_params(rod_shape(n, radius=0.01), world_from_local=at(0, 1, 0), collider_type=k.ColliderType.NONE)
    actor = X.create_rod_actor(scene, params)
    actor.add_boundary_condition_nodes_world([0, 1], [0.0, 1.0, 0.0, 1.0 / n, 1.0, 0.0])
    iterations = converged_iterations(scene, 40, line_search)
    assert world_nodes(actor)[-1, 0] < 0.0  # the free end swung past the held one
    assert max(iterations) <= 12, iterations


def test_pinned_rod_hangs_and_keeps_its_length(scene):
    n = 20
    params = rod_params(rod_shape(n), world_from_local=at(0, 1, 0))
    params.material.mass_damping_coefficient = 2.0
    actor = X.create_rod_actor(scene, params)
    actor.add_boundary_condition_nodes_world([0], [0.0, 1.0, 0.0])
    for _ in range(200):
        scene.step(0.02)
    p = np.asarray(actor.get_node_positions_local()).reshape(-1, 3) + [0.0, 1.0, 0.0]
    # Hanging straight down from the pin, nearly inextensible (weight 1 N against EA = 1e4 N).
    assert p[0] == pytest.approx([0.0, 1.0, 0.0])
    assert p[-1, 1] == pytest.approx(0.0, abs=0.02)
    lengths = np.linalg.norm(np.diff(p, axis=0), axis=1)
    np.testing.assert_allclose(lengths, 1.0 / n, rtol=2e-4)


@pytest.mark.parametrize("flexural", [1.0, 3.0, 10.0])
def test_clamped_rod_sags_as_a_beam_under_its_own_weight(scene, flexural):
    """A 0.9 m cantilever of 10 elements with the default torsional stiffness (2000 times softer than the
    bending here), left to swing out undamped: its tip settles q L⁴ / (8 B) below the clamp (linear beam
    theory; the deflection is at most 9 % of the length). Twisting its elements against each other must
    not relieve the bending, or the swing twists the rod until it hangs straight down."""
    n, length = 10, 0.9
    assert X.RodMaterialParams().torsional_stiffness == 5e-4
    # The clamp holds both nodes of the first element, whose middle is the beam's root.
    step = length / (n - 0.5)
    nodes = [k.Real3(step * (i - 0.5), 0.0, 0.0) for i in range(n + 1)]
    model = X.generate_tubular_rod_model_data(nodes, [k.Real3(0, 0, 1)] * n, 0.01, 6, False)
    params = X.RodActorParams(shape=k.create_model_shape(model))
    params.material.flexural_stiffness = k.Real2(flexural, flexural)
    actor = X.create_rod_actor(scene, params)
    actor.add_boundary_condition_nodes_world([0, 1], [-0.5 * step, 0.0, 0.0, 0.5 * step, 0.0, 0.0])
    settle(scene, seconds=5.0)
    q = params.material.linear_density * -scene.get_gravity()[1]
    sag = q * length ** 4 / (8.0 * flexural)
    tip = np.asarray(actor.get_node_positions_local()).reshape(-1, 3)[-1]
    assert -tip[1] == pytest.approx(sag, rel=0.05)
    assert tip[2] == pytest.approx(0.0, abs=1e-9)  # bent in its plane


def test_rod_rests_on_a_plane_at_its_radius(scene):
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
    params = rod_params(rod_shape(8), world_from_local=at(0, 0.1, 0))
    params.point_cloud_collider.radius = 0.02
    params.material.mass_damping_coefficient = 5.0
    actor = X.create_rod_actor(scene, params)
    for _ in range(120):
        scene.step(1.0 / 60.0)
    y = np.asarray(actor.get_node_positions_local()).reshape(-1, 3)[:, 1] + 0.1
    # Contact starts at the threshold (1 mm) outside the radius; the penalty holds the weight within it.
    assert np.all(y > 0.02) and np.all(y < 0.02 + 0.002)


def settle(scene, seconds=3.0, dt=1.0 / 60.0):
    for _ in range(int(round(seconds / dt))):
        scene.step(dt)


HARD_GROUND = dict(penalty_smoothing_half_distance=0.0, penalty_threshold_default=0.0)


@pytest.mark.parametrize("length_scale", [1.0, 0.25])
def test_rod_penalty_takes_the_colliding_length_scale(scene, length_scale):
    """A rod lumps its contact on its centreline: the penalty [Pa/m] times the colliding length scale
    [m] is the stiffness per unit length, so a straight rod on a plane sinks by rho g / (k L)."""
    params = scene.get_solver_params()
    params.non_linear_solver.max_iter = 100
    params.non_linear_solver.abs_tol = 1e-11
    params.non_linear_solver.rel_tol = 1e-14
    scene.set_solver_params(params)
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True,
                             contact=k.ContactParams(**HARD_GROUND))
    radius, k_penalty, rho = 0.02, 1e4, 0.1
    rod = rod_params(rod_shape(8), world_from_local=at(0, radius, 0))
    rod.point_cloud_collider.radius = radius
    rod.material.mass_damping_coefficient = 20.0
    rod.contact = k.ContactParams(penalty_coefficient=k_penalty, colliding_penalty_length_scale=length_scale)
    actor = X.create_rod_actor(scene, rod)
    settle(scene)
    y = np.asarray(actor.get_node_positions_local()).reshape(-1, 3)[:, 1] + radius
    np.testing.assert_allclose(radius - y, rho * 9.8 / (k_penalty * length_scale), rtol=1e-6)


def test_point_clouds_feel_the_colliders_extra_threshold_padding(scene):
    """Rods and shells are point clouds: against them a collider's contact starts its extra padding further
    out, so a resting sheet floats exactly that much higher; rigid bodies never see it."""
    heights = []
    for x, padding in ((0.0, 0.0), (3.0, 0.01)):
        contact = k.ContactParams(penalty_threshold_extra_padding=padding, **HARD_GROUND)
        scene.create_rigid_actor(shape=k.create_model_shape(box=k.Box(half_extents=k.Real3(1, 0.5, 1))),
                                 world_from_local=at(x + 0.5, -0.5, 0.5), is_static=True, contact=contact)
        shape, _ = sheet()
        params = X.ShellActorParams(shape=shape, world_from_local=at(x, 0.05, 0))
        params.material.mass_damping_coefficient = 20.0
        shell = X.create_shell_actor(scene, params)
        box = scene.create_rigid_actor(shape=k.create_model_shape(box=k.Box(half_extents=k.Real3(0.1, 0.1, 0.1))),
                                       world_from_local=at(x - 0.3, 0.1, -0.3))  # beside the sheet
        heights.append((shell, box))
    settle(scene)
    (sheet0, box0), (sheet1, box1) = heights
    y0 = np.asarray(sheet0.get_node_positions_local()).reshape(-1, 3)[:, 1]
    y1 = np.asarray(sheet1.get_node_positions_local()).reshape(-1, 3)[:, 1]
    np.testing.assert_allclose(y1 - y0, 0.01, rtol=1e-6)
    # (each step leaves a box resting on the hard contact within its solve's tolerance: the two heights jitter by
    # some 1e-10 m, against the 1e-2 m the padding would lift it by)
    assert box1.get_root_transform().translation[1] == pytest.approx(box0.get_root_transform().translation[1],
                                                                     abs=1e-9)


def test_shell_collider_type_decides_contact(scene):
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
    shape, _ = sheet()
    resting = X.create_shell_actor(scene, X.ShellActorParams(shape=shape, world_from_local=at(0, 0.05, 0)))
    through = X.create_shell_actor(scene, X.ShellActorParams(shape=shape, world_from_local=at(2, 0.05, 0),
                                                               collider_type=k.ColliderType.NONE))
    assert resting.get_type() == k.ActorType.SHELL
    assert resting.get_collider_type() == k.ColliderType.POINT_CLOUD
    assert resting.get_mass() == pytest.approx(1.0, rel=1e-12)  # density 1 kg/m² over 1 m²
    for _ in range(60):
        scene.step(1.0 / 60.0)
    y_rest = np.asarray(resting.get_node_positions_local()).reshape(-1, 3)[:, 1] + 0.05
    y_through = np.asarray(through.get_node_positions_local()).reshape(-1, 3)[:, 1] + 0.05
    assert np.all(y_rest > 0.0) and np.all(y_rest < 0.02)
    assert np.all(y_through < -1.0)


def test_misuse_gives_errors(scene):
    tets = k.create_tet_mesh_shape(np.array([0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1.0]), np.array([0, 1, 2, 3], dtype=np.int32))
    shape, _ = sheet()
    rod = rod_shape()
    # (a polyline without a visual mesh: visual-mesh contact has no surface to place its samples on)
    bare_rod = k.create_model_shape(mesh=k.MeshData(coordinates=np.array([0.0, 0, 0, 1, 0, 0]),
                                                    connectivity=np.array([0, 1], np.int32), nodes_per_element=2))
    cases = [
        (X.create_rod_actor, X.RodActorParams(), "shape"),
        (X.create_rod_actor, X.RodActorParams(shape=tets), "polyline"),
        (X.create_rod_actor, X.RodActorParams(shape=rod, collider_type=k.ColliderType.BOX), "NONE or POINT_CLOUD"),
        (X.create_rod_actor, X.RodActorParams(shape=bare_rod, use_visual_mesh_contact=True), "[Vv]isual-mesh"),
        (X.create_rod_actor, X.RodActorParams(shape=rod, material=X.RodMaterialParams(linear_density=0.0)), "density"),
        (X.create_rod_actor, X.RodActorParams(shape=rod, material=X.RodMaterialParams(axial_stiffness=-1.0)),
         "non-negative"),
        (X.create_shell_actor, X.ShellActorParams(), "shape"),
        (X.create_shell_actor, X.ShellActorParams(shape=rod), "triangle mesh"),
        (X.create_shell_actor, X.ShellActorParams(shape=shape, material=X.ShellMaterialParams(density=-1.0)),
         "density"),
        (X.create_shell_actor, X.ShellActorParams(shape=shape, collider_type=k.ColliderType.SDF),
         "NONE or POINT_CLOUD"),
    ]
    for field, value, message in (("spatial_hash_load_factor", 0.0, "load factor"),
                                  ("spatial_hash_load_factor", math.inf, "load factor"),
                                  ("self_contact_exclusion_ratio", -1.0, "exclusion ratio"),
                                  ("self_contact_exclusion_ratio", math.nan, "exclusion ratio")):
        collider = X.PointCloudColliderParams(**{field: value})
        cases += [(X.create_rod_actor, X.RodActorParams(shape=rod, point_cloud_collider=collider), message),
                  (X.create_shell_actor, X.ShellActorParams(shape=shape, point_cloud_collider=collider), message)]
    for function, params, message in cases:
        with pytest.raises(k.Error, match=ERROR_TEXT + ".*" + message):
            function(scene, params)
    assert scene.get_num_actors() == 0
    with pytest.raises(TypeError):
        X.create_rod_actor(scene, None)
    with pytest.raises(k.Error, match="scene"):
        X.create_shell_actor(None, X.ShellActorParams(shape=shape))
    # Node operations check everything before they change anything.
    actor = X.create_rod_actor(scene, rod_params(rod))
    before = np.array(actor.get_node_positions_local())
    for indices, positions, message in (([0, 1], [0.0] * 3, "3 values"), ([99], [0.0] * 3, "out of range"),
                                        ([0], [0.0, math.nan, 0.0], "finite"),
                                        ([0, 1], [0.5, 0.0, 0.0] * 2, "collapse"),
                                        ([1], [0.0, 0.0, 0.1], "along its frame axis")):
        with pytest.raises(k.Error, match=message):
            actor.add_boundary_condition_nodes_world(indices, positions)
    np.testing.assert_array_equal(np.array(actor.get_node_positions_local()), before)
    for call in (lambda: actor.set_velocity(k.Real3(), k.Real3()), actor.get_center_of_mass_transform,
                 lambda: actor.register_query(k.QueryType.NODE_CONTACT_FORCES)):
        with pytest.raises(k.Error):
            call()
    scene.destroy_actor(actor)
    with pytest.raises(k.Error, match="destroyed"):
        actor.get_node_positions_local()
    scene.step(0.01)


def held_support(scene, kind, collider_type):
    """A rod along z clamped at both ends, or a 1 m sheet held at its edges, in the plane y = 0."""
    if kind == "rod":
        shape = rod_shape(50)
        params = rod_params(shape, world_from_local=k.TransformRT(
            rotation=k.Quaternion(0.0, math.sin(-math.pi / 4), 0.0, math.cos(-math.pi / 4)),
            translation=k.Real3(0.0, 0.0, -0.5)), collider_type=collider_type)
        params.point_cloud_collider.radius = 0.01
        params.material.mass_damping_coefficient = 5.0
        actor = X.create_rod_actor(scene, params)
        held = [0, 1, 49, 50]
    else:
        shape, _ = sheet(10)
        params = X.ShellActorParams(shape=shape, world_from_local=at(-0.5, 0.0, -0.5), collider_type=collider_type)
        params.material.membrane_lambda = params.material.membrane_mu = 1e4
        params.material.bending_alpha = params.material.bending_beta = 1e-2
        params.material.mass_damping_coefficient = 5.0
        actor = X.create_shell_actor(scene, params)
        held = [i + 11 * j for j in range(11) for i in range(11) if i in (0, 10) or j in (0, 10)]
    actor.add_boundary_condition_nodes_world(held, world_nodes(actor)[held].ravel().tolist())
    return actor


@pytest.mark.parametrize("kind", ["rod", "shell"])
@pytest.mark.parametrize("collider_type", [k.ColliderType.POINT_CLOUD, k.ColliderType.NONE])
def test_a_rod_rests_on_a_held_rod_or_shell_that_is_a_point_cloud(scene, kind, collider_type):
    """A rod dropped across a clamped rod or onto a held sheet rests on it, its centreline two radii above
    the support's (within the penalty's smoothing layer), when the support is a point-cloud collider; with the
    collider type NONE it falls through."""
    support = held_support(scene, kind, collider_type)
    params = rod_params(rod_shape(20, length=0.4), world_from_local=at(-0.2, 0.025, 0.05))
    params.point_cloud_collider.radius = 0.01
    params.material.flexural_stiffness = k.Real2(1e-2, 1e-2)
    params.material.mass_damping_coefficient = 5.0
    rod = X.create_rod_actor(scene, params)
    settle(scene, 2.0)
    middle = world_nodes(rod)[10]
    below = world_nodes(support)
    # The support's height under the rod's middle node: its nearest node's.
    under = below[np.argmin(np.linalg.norm(below[:, [0, 2]] - middle[[0, 2]], axis=1)), 1]
    if collider_type == k.ColliderType.POINT_CLOUD:
        assert 0.02 - 0.011 < middle[1] - under < 0.02 + 0.002
    else:
        assert middle[1] < under - 1.0


@pytest.mark.parametrize("self_contact", [True, False])
def test_a_folding_cloth_meets_itself_with_self_contact(scene, self_contact):
    """A strip lying on the ground, its second half standing up and tilted back over the first, folds onto
    itself: with self contact the upper layer rests on the lower one (two radii higher), without it sinks
    through it onto the ground."""
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
    radius, tilt, nx, nz = 0.01, 0.5, 20, 4
    coords = []
    for j in range(nz + 1):
        for i in range(nx + 1):
            s = i / nx - 0.5
            coords.append((s, radius, 0.2 * j / nz) if s <= 0 else
                          (-s * math.sin(tilt), radius + s * math.cos(tilt), 0.2 * j / nz))
    ids = lambda i, j: i + (nx + 1) * j
    tris = [t for j in range(nz) for i in range(nx)
            for t in (ids(i, j), ids(i + 1, j + 1), ids(i + 1, j), ids(i, j), ids(i, j + 1), ids(i + 1, j + 1))]
    shape = k.create_tri_mesh_shape(np.array(coords).ravel(), np.array(tris, dtype=np.int32))
    params = X.ShellActorParams(shape=shape, material=X.ShellMaterialParams(
        membrane_lambda=5e3, membrane_mu=1e4, bending_alpha=1e-6, bending_beta=1e-6, density=0.2,
        mass_damping_coefficient=2.0), point_cloud_collider=X.PointCloudColliderParams(
        radius=radius, self_contact=self_contact))
    cloth = X.create_shell_actor(scene, params)
    settle(scene, 2.5)
    # The upper layer past the loop of the fold (0.2 m or more past it).
    upper = world_nodes(cloth).reshape(nz + 1, nx + 1, 3)[:, nx // 2 + nx // 5:, 1]
    if self_contact:
        assert upper.min() > 3 * radius - 0.005
    else:
        assert upper.min() < radius + 0.005


def smallest_rod_self_gap(x, rest, radius, ratio=1.5):
    """The smallest distance less both radii between a rod's nodes and its segments, over the pairs self
    contact does not exclude (a node's own segments, and those within ratio times the two radii of it at rest)."""
    def distances(p):
        a, b = p[:-1][None, :, :], p[1:][None, :, :]
        d = b - a
        t = np.clip(np.sum((p[:, None, :] - a) * d, axis=2) / np.sum(d * d, axis=2), 0.0, 1.0)
        return np.linalg.norm(p[:, None, :] - a - t[:, :, None] * d, axis=2)
    own = np.zeros((len(x), len(x) - 1), dtype=bool)
    for i in range(len(x)):
        own[i, max(i - 1, 0):i + 1] = True
    excluded = own | (distances(rest) < ratio * 2 * radius)
    return (distances(x) - 2 * radius)[~excluded].min()


# (self contact, its exclusion ratio, whether the coils meet): a ratio so large that every pair of the rope lies
# within it of each other at rest excludes them all.
ROPES = [(True, 1.5, True), (False, 1.5, False), (True, 1000.0, False)]


def falling_rope(scene, **collider):
    """A rope of 50 elements standing in a loose wave over a plane, with these point-cloud collider settings:
    (the rod actor, its rest nodes, its radius)."""
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
    n, radius = 50, 0.01
    rest = np.array([(0.06 * math.sin(2.5 * math.pi * i / n), 0.02 + 0.8 * i / n, 0.05 * math.sin(7 * i / n))
                     for i in range(n + 1)])
    model = X.generate_tubular_rod_model_data([k.Real3(*p) for p in rest], [k.Real3(0, 0, 1)] * n, radius, 6, False)
    params = X.RodActorParams(shape=k.create_model_shape(model), collider_type=k.ColliderType.POINT_CLOUD,
                              material=X.RodMaterialParams(axial_stiffness=1e3, flexural_stiffness=k.Real2(1e-4, 1e-4),
                                                           mass_damping_coefficient=1.0),
                              point_cloud_collider=X.PointCloudColliderParams(radius=radius, **collider))
    return X.create_rod_actor(scene, params), rest, radius


@pytest.mark.parametrize("self_contact, ratio, meets", ROPES)
def test_a_falling_rope_coils_on_itself_with_self_contact(scene, self_contact, ratio, meets):
    """A rope standing in a loose wave falls and piles up: with self contact its coils lie on each other, never
    nearer than the two radii less the penalty's smoothing layer; without, they cross and all lie on the
    ground."""
    rope, rest, radius = falling_rope(scene, self_contact=self_contact, self_contact_exclusion_ratio=ratio)
    smallest = math.inf
    for _ in range(12):
        settle(scene, 1.0 / 6.0)
        smallest = min(smallest, smallest_rod_self_gap(world_nodes(rope), rest, radius))
    highest = world_nodes(rope)[:, 1].max()
    if meets:
        assert smallest > -0.005
        assert highest > 3 * radius - 0.005
    else:
        assert smallest < -radius
        assert highest < radius + 0.005


@pytest.mark.parametrize("load", [0.005, 4.0])
def test_the_spatial_hash_load_factor_finds_the_same_contacts(no_context, load):
    """The load factor sizes the point cloud's spatial hash, not what it finds: a coiling rope with a sparse or a
    crowded hash moves as with the default one (to the rounding of its sums, 1e-9 m)."""
    k.initialize(0)
    ropes = []
    for collider in ({}, {"spatial_hash_load_factor": load}):
        scene = k.create_scene("rope")
        rope, _, radius = falling_rope(scene, self_contact=True, **collider)
        settle(scene, 1.0)
        ropes.append(world_nodes(rope))
    assert ropes[0][:, 1].max() > 2.5 * radius  # (coils lie on coils)
    np.testing.assert_allclose(ropes[1], ropes[0], rtol=0, atol=1e-9)


def test_a_cloth_dropped_on_a_sphere_drapes_and_rests_on_it(scene):
    """A square sheet falls centred onto a static sphere: it comes to rest hanging around it, its middle on the
    top, its corners hanging, no node nearer the centre than the sphere's and its own radius (less the
    penalty's reach); the contact carries its weight (1 %) and each contact point lies on the sphere."""
    centre, big, radius, n, size = np.array([0.0, 1.0, 0.0]), 0.2, 0.005, 16, 0.8
    sphere = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), big), is_static=True,
                                      world_from_local=at(*centre))
    shape, _ = sheet(n, size)
    params = X.ShellActorParams(
        shape=shape, world_from_local=at(centre[0] - size / 2, centre[1] + big + radius + 0.01, centre[2] - size / 2),
        material=X.ShellMaterialParams(membrane_lambda=5e3, membrane_mu=1e4, bending_alpha=1e-5, bending_beta=1e-5,
                                       density=0.2, mass_damping_coefficient=2.0),
        point_cloud_collider=X.PointCloudColliderParams(radius=radius))
    cloth = X.create_shell_actor(scene, params)
    for q in (k.QueryType.CONTACT_POINTS, k.QueryType.TOTAL_CONTACT_FORCE):
        cloth.register_query(q)
    nearest = math.inf
    for _ in range(8):
        settle(scene, 0.5)
        nearest = min(nearest, np.linalg.norm(world_nodes(cloth) - centre, axis=1).min())
    before = world_nodes(cloth)
    scene.step(1.0 / 60.0)
    nodes = world_nodes(cloth)
    assert np.abs(nodes - before).max() * 60.0 < 1e-2  # at rest
    assert nearest > big + radius - 0.002  # never through the sphere (the penalty reaches 2 mm past the threshold)
    # On the top: the node in the middle lies within the contact threshold (1 mm) plus the sag of a cell's diagonal
    # over the sphere (its triangles' samples touch the sphere between the nodes) of the height of two radii.
    middle = nodes[n // 2 + (n + 1) * (n // 2)]
    sag = 2 * (size / n) ** 2 / (8 * big)
    assert abs(middle[[0, 2]]).max() < 1e-6
    assert -0.002 < middle[1] - centre[1] - (big + radius) < 0.001 + sag
    corners = nodes[[0, n, (n + 1) * n, (n + 1) ** 2 - 1], 1]
    # Hanging: every corner has turned down past 60° from the top (the sheet cannot wrap the sphere without folds,
    # and its triangles' diagonals keep two corners higher than the others).
    assert (corners < centre[1] + big / 2).all() and corners.mean() < centre[1]
    weight = cloth.get_mass() * -scene.get_gravity()[1]
    np.testing.assert_allclose(list(cloth.get_contact_force_world()), [0.0, weight, 0.0], atol=0.01 * weight)
    points = cloth.get_contact_points_world()
    assert len(points) > 0
    for p in points:
        assert p.actor_b.value == sphere.get_handle().value
        assert abs(np.linalg.norm(np.array(list(p.pos_b)) - centre) - big) < 1e-9


def test_state_restore_covers_rods_and_shells_bit_exactly(scene):
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
    rod = X.create_rod_actor(scene, rod_params(rod_shape(6), world_from_local=at(0, 0.3, 0)))
    rod.add_boundary_condition_nodes_world([0], [0.0, 0.3, 0.0])
    shape, _ = sheet(3)
    shell = X.create_shell_actor(scene, X.ShellActorParams(shape=shape, world_from_local=at(2, 0.1, 0)))
    for _ in range(5):
        scene.step(1.0 / 60.0)
    state = k.DynamicArrayUint8()
    scene.capture_state_to_bytes(state)
    state = bytes(np.asarray(state))
    run = lambda: [(np.array(rod.get_node_positions_local()), np.array(shell.get_node_positions_local()))
                   for _ in range(10) if scene.step(1.0 / 60.0) or True]
    first = run()
    scene.restore_state_from_bytes(state)
    second = run()
    for (a, b), (c, d) in zip(first, second):
        np.testing.assert_array_equal(a, c)
        np.testing.assert_array_equal(b, d)

    # The shell's part closes the state (16 header bytes, 52 per node); before it, the rod's last element
    # (its axis, then its twist rate). An axis that is not unit, or a number that is not finite, is
    # refused before anything changes.
    before = np.array(rod.get_node_positions_local())
    shell_bytes = 16 + 16 * 52
    for offset, value in ((shell_bytes + 32, 2.0), (shell_bytes + 8, math.inf)):
        bad = bytearray(state)
        bad[len(bad) - offset:len(bad) - offset + 8] = np.array([value]).tobytes()
        with pytest.raises(k.Error, match="invalid rod or shell values"):
            scene.restore_state_from_bytes(bytes(bad))
    np.testing.assert_array_equal(np.array(rod.get_node_positions_local()), before)


def build_rod_scene(name, with_ball):
    scene = k.create_scene(name)
    X.create_rod_actor(scene, rod_params(rod_shape(6), world_from_local=at(0, 1, 0)))
    if with_ball:
        scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.1), world_from_local=at(3, 1, 0))
    return scene


def test_restore_state_from_scene(no_context):
    k.initialize(0)
    source, twin, other = build_rod_scene("a", True), build_rod_scene("b", True), build_rod_scene("c", False)
    for _ in range(7):
        source.step(0.01)
    handle = source.capture_state()
    rod = rod_nodes
    X.restore_state_from_scene(twin, source, handle)
    np.testing.assert_array_equal(rod(twin), rod(source))
    assert twin.get_total_simulation_time() == source.get_total_simulation_time()
    # Into a scene with other actors: refused, nothing changes.
    before = rod(other)
    with pytest.raises(k.Error, match="other|different"):
        X.restore_state_from_scene(other, source, handle)
    np.testing.assert_array_equal(rod(other), before)
    assert other.get_total_simulation_time() == 0.0
    # A handle of another scene, and the scene into itself.
    with pytest.raises(k.Error, match="state handle"):
        X.restore_state_from_scene(twin, other, handle)
    source.step(0.01)
    X.restore_state_from_scene(source, source, handle)
    np.testing.assert_array_equal(rod(source), rod(twin))
    with pytest.raises(TypeError):
        X.restore_state_from_scene(twin, source, None)


def rod_nodes(scene):
    found = []
    scene.for_each_actor(found.append)
    return np.array(next(a for a in found if a.get_type() == k.ActorType.ROD).get_node_positions_local())


def test_improved_convergence_settings_and_debug_stats(scene):
    X.apply_improved_convergence_settings(scene)
    p = scene.get_solver_params()
    assert p.non_linear_solver.max_iter >= 50 and p.non_linear_solver.line_search_max_iter >= 16
    assert p.linear_solver.solver_type == k.LinearSolverType.LDLT
    assert p.non_linear_solver.explosion_control and p.non_linear_solver.gradient_descent_fallback
    assert X.get_debug_stats(scene).max_residual_norm_relative_error == 0.0
    X.create_rod_actor(scene, rod_params(rod_shape(6)))
    scene.step(0.01)
    assert X.get_debug_stats(scene).max_residual_norm_relative_error == 0.0  # the check is off
    p.experimental_eval.consistency_res_norm = True
    scene.set_solver_params(p)
    scene.step(0.01)
    stats = X.get_debug_stats(scene)
    assert isinstance(stats, X.DebugStats)
    # Central differences agree with the analytic residual to truncation and round-off.
    assert 0.0 < stats.max_residual_norm_relative_error < 1e-4
    with pytest.raises(k.Error):
        X.get_debug_stats(None)


# ---- restitution -------------------------------------------------------------------------------------------

def test_calibrated_damping_gives_the_restitution(scene):
    """A sphere dropped on a plane with the normal damping calibrated for e = 0.5 at its impact
    speed rebounds to e² = 0.25 of its drop height."""
    drop, radius = 0.2, 0.1
    impact = math.sqrt(2 * 9.8 * drop)
    c = X.calibrate_normal_viscous_damping_coefficient(0.5, impact)
    contact = k.ContactParams(penalty_coefficient=1e6, penalty_smoothing_half_distance=0.0,
                              penalty_threshold_default=0.0, coulomb_friction_coefficient=0.0,
                              normal_viscous_damping_coefficient=c)
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True, contact=contact)
    ball = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), radius), contact=contact,
                                    world_from_local=at(0, radius + drop, 0))
    params = scene.get_solver_params()
    params.non_linear_solver.max_iter = 20
    scene.set_solver_params(params)
    h, bounced, top = 5e-5, False, 0.0
    for _ in range(int(0.6 / h)):
        scene.step(h)
        y = ball.get_root_transform().translation[1] - radius
        v = ball.get_linear_velocity()[1]
        bounced = bounced or (y < 0.0 and v > 0.0)
        if bounced:
            top = max(top, y)
    assert bounced
    assert top / drop == pytest.approx(0.25, rel=0.10)


def test_contact_force_batch_is_the_supporting_force(scene):
    ground = scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
    balls = [scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.1),
                                      world_from_local=at(x, 0.1, 0)) for x in (0.0, 1.0)]
    for _ in range(60):
        scene.step(1.0 / 60.0)
    weight = sum(b.get_mass() for b in balls) * 9.8
    for actors in (balls, tuple(balls)):
        assert X.get_contact_force_world_batch(actors, [ground]) == pytest.approx(weight, rel=1e-3)
    # The other way round: the same magnitude; one ball alone carries half.
    assert X.get_contact_force_world_batch([ground], balls) == pytest.approx(weight, rel=1e-3)
    assert X.get_contact_force_world_batch(balls[:1], [ground]) == pytest.approx(weight / 2, rel=1e-3)
    assert X.get_contact_force_world_batch([], []) == 0.0
    assert X.get_contact_force_world_batch(balls, []) == 0.0
    with pytest.raises(TypeError):
        X.get_contact_force_world_batch([balls[0], 3], [ground])
    with pytest.raises(k.Error, match="None"):
        X.get_contact_force_world_batch([None], [ground])
    rod = X.create_rod_actor(scene, rod_params(rod_shape(4)))
    assert X.get_contact_force_world_batch([rod], [ground]) == 0.0  # (not stepped since it was made)
    other = k.create_scene("other")
    stranger = other.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.1))
    with pytest.raises(k.Error, match="one scene"):
        X.get_contact_force_world_batch(balls, [stranger])


@pytest.mark.parametrize("workers,method", [(3, k.IntegrationMethod.BACKWARD_EULER), (0, k.IntegrationMethod.BDF2),
                                            (0, k.IntegrationMethod.DIRK33)])
def test_rod_and_shell_steps_are_independent_of_workers(no_context, workers, method):
    """Scenes with rods or shells step by their method with the same bits for any number of workers."""
    results = []
    for w, m in ((0, method), (workers, method)):
        k.initialize(w)
        scene = k.create_scene("rods")
        params = scene.get_solver_params()
        params.integration_method = m
        scene.set_solver_params(params)
        scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
        rod = X.create_rod_actor(scene, rod_params(rod_shape(6), world_from_local=at(0, 0.05, 0)))
        shape, _ = sheet(3)
        shell = X.create_shell_actor(scene, X.ShellActorParams(shape=shape, world_from_local=at(2, 0.05, 0)))
        for _ in range(10):
            scene.step(1.0 / 60.0)
        results.append((np.array(rod.get_displacements()), np.array(shell.get_displacements())))
        k.shutdown()
    np.testing.assert_array_equal(results[0][0], results[1][0])
    np.testing.assert_array_equal(results[0][1], results[1][1])
