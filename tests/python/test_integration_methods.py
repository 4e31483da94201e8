"""Every integration method for every kind of actor: a scene holding a soft block, a pendulum of two links,
a rod and a shell steps under each method; the order of accuracy of each method on an oscillator built of
each kind (error ratio when halving the step, against a fine run of the same method, or against the closed
form of an articulated oscillator); the symplectic methods
never gain energy with damping off; and a state captured mid-run continues bit-identically, the multistep
history included."""

import math

import numpy as np
import pytest

import kelvo_physics_double as k

X = k.experimental
M = k.IntegrationMethod
J = k.ArticulatedJointType
G = 9.8

# Each method and its order of accuracy.
ORDERS = {M.BACKWARD_EULER: 1, M.BDF2: 2, M.BDF3: 3, M.DIRK22: 2, M.DIRK23: 3, M.DIRK33: 3,
          M.SYMPLECTIC_DIRK12: 2, M.SYMPLECTIC_DIRK22: 2}
METHODS = list(ORDERS)
SYMPLECTIC = [M.SYMPLECTIC_DIRK12, M.SYMPLECTIC_DIRK22]


@pytest.fixture
def ctx(no_context):
    k.initialize(0)
    yield


def at(x=0.0, y=0.0, z=0.0):
    return k.TransformRT(translation=k.Real3(x, y, z))


def make_scene(method, gravity=True, abs_tol=1e-10):
    scene = k.create_scene("methods")
    params = scene.get_solver_params()
    params.integration_method = method
    # Newton converged far below the discretization errors measured here (the residual is an acceleration: a
    # stage of length h leaves positions off by about abs_tol h²).
    params.non_linear_solver.convergence_mode = k.NonLinearSolverConvergenceMode.GLOBAL
    params.non_linear_solver.abs_tol = abs_tol
    params.non_linear_solver.rel_tol = 1e-14
    params.non_linear_solver.max_iter = 200
    scene.set_solver_params(params)
    if not gravity:
        scene.set_gravity(k.Real3(0.0, 0.0, 0.0))
    return scene


# Soft block: a cube of 2 x 2 x 2 cells (six tetrahedra each) centred at the origin.
CUBE_TETS = [0, 1, 3, 7, 0, 5, 1, 7, 0, 2, 3, 7, 0, 6, 2, 7, 0, 4, 5, 7, 0, 6, 4, 7]


def cube(side=0.2, n=2):
    ids = lambda i, j, kk: i + (n + 1) * (j + (n + 1) * kk)
    coords = np.array([(side * i / n, side * j / n, side * kk / n) for kk in range(n + 1) for j in range(n + 1)
                       for i in range(n + 1)]) - side / 2
    tets = [ids(i + (c & 1), j + ((c >> 1) & 1), kk + ((c >> 2) & 1))
            for kk in range(n) for j in range(n) for i in range(n) for c in CUBE_TETS]
    return k.create_tet_mesh_shape(coords.ravel(), np.array(tets, dtype=np.int32)), coords


def soft_block(scene, damping=0.0, held=True, origin=(0.0, 0.0, 0.0)):
    shape, coords = cube()
    m = k.SoftMaterialParams()
    m.neo_hookean.youngs_modulus = 1e4
    m.neo_hookean.poisson_ratio = 0.3
    m.mass_damping_coefficient = damping
    actor = scene.create_soft_actor(shape=shape, material=m, world_from_local=at(*origin))
    if held:  # the bottom face held: the block bobs under its weight
        bottom = np.flatnonzero(coords[:, 1] < -0.09).astype(np.int32)
        actor.add_boundary_condition_nodes_world(bottom, (coords[bottom] + origin).ravel())
    return actor


def soft_probe(actor):
    return np.array(actor.get_node_positions_local())


def pendulum(scene, damping=0.0, origin=(0.0, 0.0, 0.0), lengths=(0.4, 0.3), start=(1.0, -0.5)):
    """Two links hanging from revolute joints about z, point-like masses at their ends."""
    friction = k.ArticulatedJointFrictionParams(viscous=damping)
    links = [k.ArticulatedLinkParams(parent_link=p, mass=1.0, center_of_mass=k.Real3(0.0, -l, 0.0),
                                     moment_of_inertia=k.Real6(1e-4, 0.0, 0.0, 1e-4, 0.0, 1e-4))
             for p, l in ((-1, lengths[0]), (0, lengths[1]))]
    joints = [k.ArticulatedJointParams(type=J.REVOLUTE, parent_link_from_joint=at(*p), axis=k.Real3(0.0, 0.0, 1.0),
                                       friction=friction)
              for p in (origin, (0.0, -lengths[0], 0.0))]
    actor = scene.create_articulated_actor(links=links, joints=joints)
    actor.set_articulated_pose_from_joints(np.array(start))
    return actor


def pendulum_pose(actor):
    out = np.zeros(2)
    actor.get_articulated_pose(out)
    return out


def pendulum_energy(actor, lengths=(0.4, 0.3)):
    """Kinetic and gravitational energy of the two point-like masses (their small rotational inertia
    included) [J]."""
    q = pendulum_pose(actor)
    w = np.zeros(2)
    actor.get_articulated_joint_velocities(w)
    a1, a2 = q[0], q[0] + q[1]
    w1, w2 = w[0], w[0] + w[1]
    p1 = lengths[0] * np.array([math.sin(a1), -math.cos(a1)])
    p2 = p1 + lengths[1] * np.array([math.sin(a2), -math.cos(a2)])
    v1 = lengths[0] * w1 * np.array([math.cos(a1), math.sin(a1)])
    v2 = v1 + lengths[1] * w2 * np.array([math.cos(a2), math.sin(a2)])
    return 0.5 * (v1 @ v1 + v2 @ v2) + 0.5 * 1e-4 * (w1 * w1 + w2 * w2) + G * (p1[1] + p2[1])


ROD_NODES, ROD_LENGTH = 8, 0.6


def rod(scene, damping=0.0, origin=(0.0, 0.0, 0.0)):
    """A cantilever clamped at its first two nodes, swinging down under its weight."""
    nodes = [k.Real3(origin[0] + ROD_LENGTH * i / ROD_NODES, origin[1], origin[2]) for i in range(ROD_NODES + 1)]
    model = X.generate_tubular_rod_model_data(nodes, [k.Real3(0, 0, 1)] * ROD_NODES, 0.01, 6, False)
    p = X.RodActorParams(shape=k.create_model_shape(model))
    p.material.axial_stiffness = 1e3
    p.material.flexural_stiffness = k.Real2(0.05, 0.05)
    p.material.torsional_stiffness = 0.05
    p.material.mass_damping_coefficient = damping
    actor = X.create_rod_actor(scene, p)
    actor.add_boundary_condition_nodes_world([0, 1], [c for n in nodes[:2] for c in n])
    return actor


def node_probe(actor):
    return np.array(actor.get_node_positions_local())


SHEET_N, SHEET_SIZE = 3, 0.3


def shell(scene, damping=0.0, origin=(0.0, 0.0, 0.0)):
    """A square sheet in the plane y = 0 held along its edge z = 0, flapping down under its weight."""
    n, size = SHEET_N, SHEET_SIZE
    coords = np.array([(size * i / n, 0.0, size * j / n) for j in range(n + 1) for i in range(n + 1)])
    ids = lambda i, j: i + (n + 1) * j
    tris = [t for j in range(n) for i in range(n)
            for t in (ids(i, j), ids(i + 1, j + 1), ids(i + 1, j), ids(i, j), ids(i, j + 1), ids(i + 1, j + 1))]
    p = X.ShellActorParams(shape=k.create_tri_mesh_shape(coords.ravel(), np.array(tris, dtype=np.int32)),
                           world_from_local=at(*origin))
    p.material.mass_damping_coefficient = damping
    actor = X.create_shell_actor(scene, p)
    edge = np.arange(n + 1, dtype=np.int32)
    actor.add_boundary_condition_nodes_world(edge, (coords[edge] + origin).ravel())
    return actor


# Per kind: build the oscillator (with damping), read what the error is measured on, and the highest order
# the kind reaches at these steps: the stiff modes of a rod and a shell keep the third-order methods at second
# order there (the stages of the methods are first order on stiff modes); at finer steps they reach third order
# (test_third_order_methods_on_rods_and_shells_at_fine_steps).
KINDS = {
    "soft": (lambda scene: soft_block(scene, damping=2.0), soft_probe, 3),
    "rod": (lambda scene: rod(scene, damping=1.0), node_probe, 2),
    "shell": (lambda scene: shell(scene, damping=1.0), node_probe, 2),
}


def run(method, kind, steps, duration):
    build, probe, _ = KINDS[kind]
    scene = make_scene(method)
    actor = build(scene)
    for _ in range(steps):
        scene.step(duration / steps)
    out = probe(actor)
    k.destroy_scene(scene)
    return out


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("method", METHODS, ids=lambda m: m.name)
def test_order_of_accuracy_on_a_damped_oscillator_of_each_kind(ctx, method, kind):
    """Halving the step divides the error at a fixed time by 2^p, p the method's order as far as the kind
    reaches it (within 0.5 of an order; where the kind reaches the method's order, at most 0.6 above it: a
    method silently replaced by another shows). The error is taken against a run of the same method with a
    step 16 times finer than the coarse one."""
    duration, steps = 0.2, 20
    reference = run(method, kind, 16 * steps, duration)
    errors = [np.max(np.abs(run(method, kind, n, duration) - reference)) for n in (steps, 2 * steps)]
    order = math.log2(errors[0] / errors[1])
    p = min(ORDERS[method], KINDS[kind][2])
    assert order > p - 0.5, (errors, order)
    if p == ORDERS[method]:
        assert order < p + 0.6, (errors, order)


# Articulated oscillators: one link held by its joint's pose-controller spring (stiffness K, damping C, target 0)
# without gravity, so that the joint coordinate is a damped oscillator of the joint's effective inertia,
# M q'' = -K q - C q'. On a prismatic joint M is the link's mass; on a revolute joint about the z axis with the
# centre of mass R off it, M = m R² + I_zz whatever the angle, while the centre moves on a circle (its velocity
# turns with the angle), started from a large angle.
LINK_MASS, LINK_OFFSET, LINK_IZZ, JOINT_K, JOINT_C = 1.0, 0.3, 1e-3, 40.0, 1.5


def one_link_oscillator(scene, joint_type, start):
    revolute = joint_type == J.REVOLUTE
    links = [k.ArticulatedLinkParams(parent_link=-1, mass=LINK_MASS,
                                     center_of_mass=k.Real3(0.0, -LINK_OFFSET if revolute else 0.0, 0.0),
                                     moment_of_inertia=k.Real6(LINK_IZZ, 0.0, 0.0, LINK_IZZ, 0.0, LINK_IZZ))]
    joints = [k.ArticulatedJointParams(type=joint_type, parent_link_from_joint=at(),
                                       axis=k.Real3(0.0, 0.0, 1.0) if revolute else k.Real3(1.0, 0.0, 0.0))]
    actor = scene.create_articulated_actor(links=links, joints=joints)
    actor.add_articulated_pose_controller(
        k.PoseControllerParams(joint_tracking=[k.PoseTrackingParams(stiffness=JOINT_K, damping=JOINT_C)]))
    actor.set_articulated_pose_from_joints(np.array([start]))
    actor.reset_articulated_target_pose(np.array([0.0]))
    return actor


def damped_oscillation(t, inertia, start):
    """q(t) of M q'' = -K q - C q' from rest at `start` (under-damped)."""
    w0 = math.sqrt(JOINT_K / inertia)
    zeta = JOINT_C / (2.0 * math.sqrt(JOINT_K * inertia))
    wd = w0 * math.sqrt(1.0 - zeta * zeta)
    return start * math.exp(-zeta * w0 * t) * (math.cos(wd * t) + zeta * w0 / wd * math.sin(wd * t))


def spherical_pendulum(scene):
    """A link hanging off a ball joint, its centre off the vertical, released from a turned pose."""
    links = [k.ArticulatedLinkParams(parent_link=-1, mass=1.0, center_of_mass=k.Real3(0.05, -0.3, 0.02),
                                     moment_of_inertia=k.Real6(2e-3, 0.0, 0.0, 1e-3, 0.0, 3e-3))]
    actor = scene.create_articulated_actor(
        links=links, joints=[k.ArticulatedJointParams(type=J.SPHERICAL, parent_link_from_joint=at())])
    actor.set_articulated_pose_from_joints(np.array([0.3, 0.5, -0.4]))
    return actor


# Per row: the builder, whether gravity acts, the closed form q(t) (None: a run of the same method with a step 16
# times finer than the coarse one is the reference), the coarse step count over 0.2 s and the highest order the
# row reaches. The pendulum of two links has a mass matrix that changes with its pose and velocity products
# (Coriolis, centrifugal). A ball joint's rotations combine in the chart of the step's start, which keeps the
# third-order methods at second order.
ARTICULATED = {
    "prismatic": (lambda s: one_link_oscillator(s, J.PRISMATIC, 0.1), False,
                  lambda t: damped_oscillation(t, LINK_MASS, 0.1), 20, 3),
    "revolute": (lambda s: one_link_oscillator(s, J.REVOLUTE, 0.8), False,
                 lambda t: damped_oscillation(t, LINK_MASS * LINK_OFFSET ** 2 + LINK_IZZ, 0.8), 20, 3),
    "two-link pendulum": (lambda s: pendulum(s, damping=0.3), True, None, 40, 3),
    "spherical pendulum": (spherical_pendulum, True, None, 20, 2),
}


def articulated_samples(method, row, steps, duration=0.2, samples=10):
    """The joint coordinates at `samples` evenly spaced times of a run of `steps` steps."""
    build, gravity = ARTICULATED[row][:2]
    scene = make_scene(method, gravity=gravity)
    actor = build(scene)
    out = []
    for i in range(steps):
        scene.step(duration / steps)
        if (i + 1) % (steps // samples) == 0:
            q = np.zeros(actor.get_num_dofs())
            actor.get_articulated_pose(q)
            out.append(q)
    k.destroy_scene(scene)
    return np.array(out)


@pytest.mark.parametrize("row", list(ARTICULATED))
@pytest.mark.parametrize("method", METHODS, ids=lambda m: m.name)
def test_order_of_accuracy_of_articulated_actors(ctx, method, row):
    """Articulated actors reach every method's order: halving the step divides the largest error over ten
    times of the run by 2^p, p the method's order as far as the row reaches it (within 0.5 of an order; where
    the row reaches the method's order, at most 0.6 above it), the error taken against the closed form where
    there is one."""
    exact, steps, top = ARTICULATED[row][2:]
    if exact is None:
        reference = articulated_samples(method, row, 16 * steps)
    else:
        reference = np.array([[exact(0.02 * (i + 1))] for i in range(10)])
    errors = [np.max(np.abs(articulated_samples(method, row, n) - reference)) for n in (steps, 2 * steps)]
    order = math.log2(errors[0] / errors[1])
    p = min(ORDERS[method], top)
    assert order > p - 0.5, (errors, order)
    if p == ORDERS[method]:
        assert order < p + 0.6, (errors, order)


@pytest.mark.parametrize("kind", ["rod", "shell"])
@pytest.mark.parametrize("method", [m for m in METHODS if ORDERS[m] == 3], ids=lambda m: m.name)
def test_third_order_methods_on_rods_and_shells_at_fine_steps(ctx, method, kind):
    """At steps of 1.25 ms and 0.625 ms a rod and a shell reach third order: halving the step divides the largest
    error over ten times of a 25 ms run by 2^3 (within 0.5 of an order, at most 0.6 above it), against a run of
    the same method with a step 16 times finer than the coarse one."""
    build, probe, _ = KINDS[kind]

    def samples(steps, duration=0.025):
        # (1e-10 m/s² would be below the round-off of the residual at these steps; 1e-6 leaves 1e-14 m.)
        scene = make_scene(method, abs_tol=1e-6)
        actor = build(scene)
        out = []
        for i in range(steps):
            scene.step(duration / steps)
            if (i + 1) % (steps // 10) == 0:
                out.append(probe(actor))
        k.destroy_scene(scene)
        return np.array(out)

    reference = samples(320)
    errors = [np.max(np.abs(samples(n) - reference)) for n in (20, 40)]
    order = math.log2(errors[0] / errors[1])
    assert 2.5 < order < 3.6, (errors, order)


def free_floating_chain_momentum_drift(method, h, seconds=1.0):
    """The change of a free-floating chain's linear momentum [N s] over `seconds` without gravity."""
    from test_articulated_actors import joint, link
    scene = make_scene(method, gravity=False)
    actor = scene.create_articulated_actor(
        links=[link(mass=2.0, inertia=0.05), link(0, 1.0, (0.2, 0.0, 0.0), 0.02), link(1, 0.5, (0.2, 0.0, 0.0), 0.01)],
        joints=[joint(J.FREE), joint(J.REVOLUTE, (0.2, 0.0, 0.0), (0.0, 1.0, 1.0)),
                joint(J.REVOLUTE, (0.4, 0.0, 0.0), (1.0, 0.0, 1.0))],
        joint_velocities=[0.3, -0.2, 0.1, 1.0, -2.0, 3.0, 3.0, -2.0])
    mass = actor.get_mass()
    p0 = mass * np.array(actor.get_linear_velocity())
    for _ in range(int(round(seconds / h))):
        scene.step(h)
    drift = np.linalg.norm(mass * np.array(actor.get_linear_velocity()) - p0)
    k.destroy_scene(scene)
    return drift, np.linalg.norm(p0)


@pytest.mark.parametrize("method", METHODS, ids=lambda m: m.name)
def test_free_floating_chain_keeps_its_momentum_to_the_method_order(ctx, method):
    """Nothing acts on a free-floating chain from outside. Backward Euler keeps its momentum to the solver's
    tolerance; the other methods step its joint-space dynamics, whose momentum they keep to their order (at
    least second, the free root turning in 3D): halving the step divides the drift by at least 2^1.5, and at
    10 ms it stays below 1 % of the momentum over a second."""
    (coarse, p0), (fine, _) = (free_floating_chain_momentum_drift(method, h) for h in (0.01, 0.005))
    if method == M.BACKWARD_EULER:
        assert max(coarse, fine) < 1e-8 * p0
    else:
        assert coarse < 1e-2 * p0
        assert math.log2(coarse / fine) > 1.5, (coarse, fine)


def four_kinds_builders(damping):
    """A soft block, a pendulum of two links, a rod and a shell, apart from each other."""
    return [lambda s: soft_block(s, damping), lambda s: pendulum(s, damping, origin=(2.0, 0.0, 0.0)),
            lambda s: rod(s, damping, origin=(4.0, 0.0, 0.0)), lambda s: shell(s, damping, origin=(6.0, 0.0, 0.0))]


PROBES = [soft_probe, pendulum_pose, node_probe, node_probe]


def four_kinds(scene, damping=0.0):
    return [build(scene) for build in four_kinds_builders(damping)]


def state_of(actors):
    return np.concatenate([probe(actor) for probe, actor in zip(PROBES, actors)])


def alone(method, index, damping):
    """Kind `index` of four_kinds stepped in a scene of its own: what it reads after 10 steps."""
    scene = make_scene(method)
    actor = four_kinds_builders(damping)[index](scene)
    for _ in range(10):
        scene.step(0.01)
    out = PROBES[index](actor)
    k.destroy_scene(scene)
    return out


@pytest.mark.parametrize("method", METHODS, ids=lambda m: m.name)
def test_a_scene_of_every_kind_steps_under_every_method(ctx, method):
    """The four kinds in one scene move under every method as each does alone (to the solver's
    tolerance), and the method is used: the result differs from backward Euler's unless it is backward
    Euler."""
    results = []
    for m in (M.BACKWARD_EULER, method):
        scene = make_scene(m)
        actors = four_kinds(scene, damping=0.5)
        for _ in range(10):
            scene.step(0.01)
        results.append(state_of(actors))
        k.destroy_scene(scene)
    assert np.all(np.isfinite(results[1]))
    np.testing.assert_allclose(results[1], np.concatenate([alone(method, i, 0.5) for i in range(4)]), rtol=0,
                               atol=1e-9)
    if method == M.BACKWARD_EULER:
        np.testing.assert_array_equal(results[0], results[1])
    else:
        assert np.max(np.abs(results[0] - results[1])) > 1e-6


@pytest.mark.parametrize("method", SYMPLECTIC, ids=lambda m: m.name)
def test_symplectic_methods_never_gain_energy_without_damping(ctx, method):
    """With damping off, energy never grows above its start (to 0.5 % of the swing, the bounded error of a
    symplectic method); the soft block keeps oscillating. The pendulum's energy is read
    from its joints, and neither grows nor falls by more than 0.05 % of its swing; a soft block released from a stretch without gravity, and a rod and a shell released
    from rest, never hold more potential energy than they started with (their kinetic energy is never
    negative)."""
    scene = make_scene(method, gravity=False)
    soft = soft_block(scene, held=False)
    stretch = soft_probe(soft).reshape(-1, 3) * [0.08, 0.0, 0.0]
    soft.set_displacements(stretch.ravel())
    soft_start = soft.get_elastic_energy()
    soft_energy = []
    for _ in range(200):
        scene.step(0.005)
        soft_energy.append(soft.get_elastic_energy())
    assert max(soft_energy) <= soft_start * 1.005
    assert max(soft_energy[-50:]) > 0.8 * soft_start  # still oscillating
    k.destroy_scene(scene)

    scene = make_scene(method)
    arm = pendulum(scene)
    start = pendulum_energy(arm)
    swing = start - (-G * (0.4 + 0.7))  # above the pendulum's lowest energy (both masses straight down)
    energies = []
    for _ in range(300):
        scene.step(0.01)
        energies.append(pendulum_energy(arm))
    assert max(energies) - start <= 0.005 * swing
    # Its stages combine the joint-space dynamics: it keeps its energy to 0.05 % of the swing either way.
    assert max(abs(e - start) for e in energies) <= 5e-4 * swing
    k.destroy_scene(scene)

    scene = make_scene(method)
    rope, sheet = rod(scene), shell(scene, origin=(2.0, 0.0, 0.0))
    masses = {id(rope): rod_masses(), id(sheet): sheet_masses()}

    def potential(actor, origin):
        y = np.array(actor.get_node_positions_local()).reshape(-1, 3)[:, 1]
        return actor.get_elastic_energy() + G * float(masses[id(actor)] @ y)

    starts = [potential(rope, 0.0), potential(sheet, 0.0)]
    peaks = [-math.inf, -math.inf]
    lows = [math.inf, math.inf]
    for _ in range(200):
        scene.step(0.005)
        for i, actor in enumerate((rope, sheet)):
            e = potential(actor, 0.0)
            peaks[i] = max(peaks[i], e)
            lows[i] = min(lows[i], e)
    for start, peak, low in zip(starts, peaks, lows):
        assert peak - start <= 0.005 * (start - low)
    k.destroy_scene(scene)


def rod_masses():
    """Lumped node masses of the rod: half of each element's mass to each of its nodes."""
    element = X.RodMaterialParams().linear_density * ROD_LENGTH / ROD_NODES
    m = np.full(ROD_NODES + 1, element)
    m[[0, -1]] *= 0.5
    return m


def sheet_masses():
    """Lumped node masses of the sheet: a third of each triangle's mass to each of its corners."""
    n = SHEET_N
    area = (SHEET_SIZE / n) ** 2 / 2
    m = np.zeros((n + 1) ** 2)
    ids = lambda i, j: i + (n + 1) * j
    for j in range(n):
        for i in range(n):
            for t in ((ids(i, j), ids(i + 1, j + 1), ids(i + 1, j)), (ids(i, j), ids(i, j + 1), ids(i + 1, j + 1))):
                m[list(t)] += X.ShellMaterialParams().density * area / 3
    return m


@pytest.mark.parametrize("method", METHODS, ids=lambda m: m.name)
def test_state_restore_mid_run_continues_bit_identically(ctx, method):
    """A state captured after a few steps (a multistep method's history full by then) and restored after
    more steps continues exactly as the first run did, for every kind and every method."""
    scene = make_scene(method)
    actors = four_kinds(scene, damping=0.5)
    for _ in range(4):
        scene.step(0.01)
    state = k.DynamicArrayUint8()
    scene.capture_state_to_bytes(state)
    first = []
    for _ in range(6):
        scene.step(0.01)
        first.append(state_of(actors))
    scene.restore_state_from_bytes(state)
    for expected in first:
        scene.step(0.01)
        np.testing.assert_array_equal(state_of(actors), expected)
    k.destroy_scene(scene)
