"""The PSD projection modes of the non-linear solver and the fitted saturation Hessians: a compressed
Neo-Hookean block (an indefinite exact Hessian) in each mode, with the projections each mode makes as
the solver reports them, a rigid box sliding to rest with friction (nothing to project: every mode
gives the same bits; the exact friction Hessian reaches the same solution as the fitted one), and a
spinning joint whose stiction fades beyond the friction's regularisation (the exact joint-friction
Hessian is tried first and its failed iteration redone with the fitted one unless `joint_friction`
asks for the fitted one from the start), and a stiff saturated spring of the pose controller (the
same with `constraint_saturation`)."""

import contextlib
import functools
import math
import re

import numpy as np
import pytest

import kelvo_physics_double as k
from test_newton_euler_terms import joint, link

PSD = k.PsdProjectionMode
# Corner bits (x, y, z) of the six tetrahedra around a cube's main diagonal.
CUBE_TETS = [0, 1, 3, 7, 0, 5, 1, 7, 0, 2, 3, 7, 0, 6, 2, 7, 0, 4, 5, 7, 0, 6, 4, 7]


@pytest.fixture(autouse=True)
def context(no_context):
    k.initialize(0)
    yield


def grid(side, n):
    """Coordinates and tetrahedra of the cube [0, side]³ split into n³ cubes."""
    ids = lambda i, j, kk: i + (n + 1) * (j + (n + 1) * kk)
    coords = [c for kk in range(n + 1) for j in range(n + 1) for i in range(n + 1)
              for c in (side * i / n, side * j / n, side * kk / n)]
    tets = [ids(i + (c & 1), j + ((c >> 1) & 1), kk + ((c >> 2) & 1))
            for kk in range(n) for j in range(n) for i in range(n) for c in CUBE_TETS]
    return np.array(coords).reshape(-1, 3), np.array(tets, dtype=np.int32)


@contextlib.contextmanager
def verbose_log():
    """The messages logged meanwhile, with the VERBOSE channel on."""
    messages = []
    k.set_log_callback(lambda channel, text, file, line: messages.append(text))
    k.enable_log_channel(k.LogChannel.VERBOSE, True)
    try:
        yield messages
    finally:
        k.enable_log_channel(k.LogChannel.VERBOSE, False)
        k.set_log_callback(None)


SOLVE_REPORT = re.compile(r"Newton solve: (\d+) iterations, (\d+) Hessians projected to PSD, (\d+) redone")


def solve_statistics(messages):
    """The solver's statistics of one step from its VERBOSE report: iterations, Hessian assemblies
    projected to PSD and failed iterations redone."""
    reports = [SOLVE_REPORT.fullmatch(m.rstrip("\n")) for m in messages]
    reports = [tuple(int(g) for g in r.groups()) for r in reports if r]
    assert len(reports) == 1, messages  # one backward-Euler stage
    return reports[0]


@functools.lru_cache(maxsize=None)
def squeezed_block(mode):
    """A stiff Neo-Hookean cube (20 cm, E = 1 MPa) whose top and bottom faces are held at 30 % of its
    height, the rest released from the squeezed shape, over three steps of 0.1 s: per step the status,
    the iterations, the projected Hessians and the redone iterations, and the node displacements at the
    end."""
    scene = k.create_scene("squeezed")
    params = scene.get_solver_params()
    params.non_linear_solver.psd_proj_mode = mode
    params.non_linear_solver.max_iter = 100
    params.non_linear_solver.verbosity = k.VerbosityLevel.VERBOSE
    scene.set_solver_params(params)
    coords, tets = grid(0.2, 2)
    material = k.SoftMaterialParams()
    material.type = k.SoftMaterialType.NEO_HOOKEAN
    material.neo_hookean.youngs_modulus = 1e6
    material.neo_hookean.poisson_ratio = 0.45
    actor = scene.create_soft_actor(shape=k.create_tet_mesh_shape(coords.ravel(), tets), material=material)
    squeezed = coords * [1.0, 0.3, 1.0]
    ends = np.flatnonzero((coords[:, 1] == 0.0) | (coords[:, 1] == 0.2)).astype(np.int32)
    actor.add_boundary_condition_nodes_world_permanent(ends, squeezed[ends].ravel())
    actor.set_node_positions_local(squeezed.ravel())
    steps = []
    for _ in range(3):
        with verbose_log() as messages:
            scene.step(0.1)
        stats = scene.get_solver_stats()
        iterations, projected, redone = solve_statistics(messages)
        assert iterations == stats.max_non_linear_iters
        steps.append((stats.convergence_status, iterations, projected, redone))
    displacements = np.array(actor.get_displacements(), copy=True)
    k.destroy_scene(scene)
    return steps, displacements


def projections_made(mode, iterations, projected, redone):
    """Whether a step's projected Hessian assemblies are those its mode makes: NEVER none, ALWAYS one per
    iteration and per iteration redone (with fitted saturation Hessians), IF_FAIL_RETRY one for each
    failed iteration done again, IF_FAIL_ALWAYS from the first failure to the end of the solve (one
    failure at most)."""
    if mode == PSD.NEVER:
        return projected == 0
    if mode == PSD.ALWAYS:
        return projected == iterations + redone
    if mode == PSD.IF_FAIL_RETRY:
        return projected == redone
    return redone <= 1 and (projected > 0) == (redone > 0) and projected <= iterations + redone


# Per mode: whether every step converges, and how its iterations compare with ALWAYS's (exact Newton
# converges quadratically where the projected Hessian does not).
@pytest.mark.parametrize("mode, converges, fewer_iterations", [
    (PSD.NEVER, False, None),           # exact Hessians alone: an iteration fails and the solve stops
    (PSD.ALWAYS, True, False),
    (PSD.IF_FAIL_RETRY, True, True),    # exact, projected only for the iterations that failed
    (PSD.IF_FAIL_ALWAYS, True, False),  # the first iteration fails: projected from there on
])
def test_modes_on_a_squeezed_neo_hookean_block(mode, converges, fewer_iterations):
    steps, displacements = squeezed_block(mode)
    reference_steps, reference = squeezed_block(PSD.ALWAYS)
    assert all(status == k.ConvergenceStatus.CONVERGED for status, *_ in reference_steps)
    for _, iterations, projected, redone in steps:
        assert projections_made(mode, iterations, projected, redone), (iterations, projected, redone)
        if mode in (PSD.NEVER, PSD.ALWAYS):
            assert redone == 0  # nothing else to try: no saturation term has a fitted Hessian
    statuses = [status for status, *_ in steps]
    if not converges:
        assert k.ConvergenceStatus.STOPPED in statuses
        return
    assert statuses == [k.ConvergenceStatus.CONVERGED] * 3
    if mode != PSD.ALWAYS:
        assert sum(redone for *_, redone in steps) > 0  # the exact Hessian failed somewhere
    # The same minimiser whatever the Hessian's form (to the solve's tolerance; the block is 20 cm).
    np.testing.assert_allclose(displacements, reference, rtol=0, atol=1e-4)
    iterations = sum(n for _, n, _, _ in steps)
    reference_iterations = sum(n for _, n, _, _ in reference_steps)
    if fewer_iterations:
        assert 2 * iterations < reference_iterations
    else:
        assert iterations == reference_iterations


def slide(mode=PSD.ALWAYS, fitted_friction=True):
    """A box resting on a plane with friction 0.5 (settled for 0.5 s) launched at 2 m/s along it, stepped until
    it has stopped (0.8 s): per step its position and the solve's status. (Placed with its base on the plane,
    it starts deeper than it rests in the contact layer, whose push sets the first step's friction: launched
    from there, it would tumble.)"""
    scene = k.create_scene("slide")
    params = scene.get_solver_params()
    params.non_linear_solver.psd_proj_mode = mode
    params.non_linear_solver.max_iter = 50
    params.experimental_eval.fitted_saturation_hessian.contact_friction = fitted_friction
    scene.set_solver_params(params)
    contact = k.ContactParams(coulomb_friction_coefficient=0.5)
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True,
                             contact=contact)
    box = scene.create_rigid_actor(shape=k.create_model_shape(box=k.Box(half_extents=k.Real3(0.1, 0.1, 0.1))),
                                   world_from_local=k.TransformRT(translation=k.Real3(0, 0.1, 0)), contact=contact)
    for _ in range(30):
        scene.step(1 / 60)
    box.set_velocity(k.Real3(2.0, 0, 0), k.Real3(0, 0, 0))
    trajectory = []
    for _ in range(48):
        scene.step(1 / 60)
        trajectory.append((tuple(box.get_root_transform().translation), scene.get_solver_stats().convergence_status))
    k.destroy_scene(scene)
    return trajectory


def test_friction_scenes_have_nothing_to_project_and_converge_with_either_friction_hessian():
    reference = slide()
    # Coulomb friction brings the box to rest after v²/(2 μ g) = 0.41 m, less v h / 2 by backward Euler
    # (each step moves by the velocity at its end).
    x = [position[0] for position, _ in reference]
    assert x[-1] == pytest.approx(2.0 ** 2 / (2 * 0.5 * 9.81) - 2.0 / 60 / 2, rel=0.05)
    assert x[-1] - x[-8] < 1e-6
    assert all(status == k.ConvergenceStatus.CONVERGED for _, status in reference)
    for mode in (PSD.NEVER, PSD.IF_FAIL_RETRY, PSD.IF_FAIL_ALWAYS):
        assert slide(mode) == reference, mode
    # The exact friction Hessian (sharp at the edge of the regularisation, where the box stops)
    # reaches the same solutions.
    exact = slide(fitted_friction=False)
    assert all(status == k.ConvergenceStatus.CONVERGED for _, status in exact)
    np.testing.assert_allclose([p for p, _ in exact], [p for p, _ in reference], rtol=0, atol=2e-5)


# The spinning joint: a 1 kg link 0.1 m off a vertical axis (I = 0.011 kg m² about it; gravity exerts no
# torque), at 0.017 rad/s, with Coulomb friction 0.2 N m, stiction 1 N m and fall-off and Stribeck
# velocities 0.01 rad/s. Over a step of 10 ms the free motion (1.7e-4 rad) lies beyond the fall-off
# displacement ε = 1e-4 rad, where the exact friction curvature is -8.6e3 N m against I / h² = 110.
SPIN, STEP, INERTIA, COULOMB, STICTION, FALLOFF = 0.017, 0.01, 0.011, 0.2, 1.0, 0.01


def vertical_joint_steps(mode, fitted, abs_tol, joint_params=None, velocity=0.0, controller=None, target=None):
    """Three steps of a 1 kg link 0.1 m off a vertical revolute axis (I = 0.011 kg m² about it; gravity
    exerts no torque), with `fitted` the flags of the fitted saturation Hessians: per step the status,
    the solver's reports of retried iterations (in its verbose log) and its statistics (iterations,
    projected Hessians, redone iterations), and the joint angle at the end."""
    scene = k.create_scene("vertical joint")
    params = scene.get_solver_params()
    params.non_linear_solver.psd_proj_mode = mode
    params.non_linear_solver.max_iter = 100
    params.non_linear_solver.abs_tol = abs_tol
    params.non_linear_solver.rel_tol = 0.0
    params.non_linear_solver.verbosity = k.VerbosityLevel.VERBOSE
    params.experimental_eval.fitted_saturation_hessian = fitted
    scene.set_solver_params(params)
    actor = scene.create_articulated_actor(links=[link(com=(0.1, 0.0, 0.0))],
                                           joints=[joint(k.ArticulatedJointType.REVOLUTE, axis=(0.0, 1.0, 0.0),
                                                         **(joint_params or {}))])
    actor.set_articulated_joint_velocities([velocity])
    if controller is not None:
        actor.add_articulated_pose_controller(controller)
        actor.set_articulated_target_pose([target])
    steps = []
    for _ in range(3):
        with verbose_log() as messages:
            scene.step(STEP)
        retried = [m for m in messages if "retried" in m]
        steps.append((scene.get_solver_stats().convergence_status, retried, solve_statistics(messages)))
    angle = np.zeros(1)
    actor.get_articulated_pose(angle)
    k.destroy_scene(scene)
    return steps, angle[0]


def spinning_joint(mode, fitted_joint_friction):
    friction = k.ArticulatedJointFrictionParams(coulomb=COULOMB, stiction_extra=STICTION, falloff_vel=FALLOFF,
                                                stribeck_vel=FALLOFF)
    return vertical_joint_steps(mode, k.SaturationHessianParams(joint_friction=fitted_joint_friction), 1e-12,
                                {"friction": friction}, velocity=SPIN)


def stuck_joint_angle():
    """The angle after three backward-Euler steps: each step the joint sticks within ε, where the
    friction torque rises as (c + s)(2u/ε - u²/ε²), so its move u solves
    I (u - ω h) / h² + (c + s)(2u/ε - u²/ε²) = 0 (the smaller root); the next step starts at ω = u / h."""
    eps, peak, omega, angle = FALLOFF * STEP, COULOMB + STICTION, SPIN, 0.0
    for _ in range(3):
        a, b, c = peak / eps**2, INERTIA / STEP**2 + 2 * peak / eps, INERTIA * omega / STEP
        u = 2 * c / (b + math.sqrt(b * b - 4 * a * c))
        angle, omega = angle + u, u / STEP
    return angle


# Per case, whether the first step's first iteration is redone (with the fitted Hessians; projected too
# where the mode projects on failure). NEVER with the exact joint-friction Hessian finds no descent
# direction; with the fitted one nothing fails.
@pytest.mark.parametrize("mode, fitted_joint_friction, retried", [
    (PSD.NEVER, False, True),
    (PSD.IF_FAIL_RETRY, False, True),
    (PSD.IF_FAIL_ALWAYS, False, True),
    (PSD.NEVER, True, False),
    (PSD.ALWAYS, True, False),
    (PSD.IF_FAIL_RETRY, True, False),
])
def test_joint_friction_selects_the_fitted_hessian(mode, fitted_joint_friction, retried):
    steps, angle = spinning_joint(mode, fitted_joint_friction)
    assert [status for status, _, _ in steps] == [k.ConvergenceStatus.CONVERGED] * 3
    for _, _, statistics in steps:
        assert projections_made(mode, *statistics), statistics
    first, later = steps[0][1], [m for _, messages, _ in steps[1:] for m in messages]
    assert len(first) == int(retried), first
    if retried:
        assert "fitted saturation 1" in first[0]
    assert later == []  # the later steps start within ε
    assert angle == pytest.approx(stuck_joint_angle(), rel=1e-6)


# A stiff joint spring of the pose controller (1e5 N m/rad) saturated at 1 mrad, the link at rest and
# its target 3 mrad away: beyond the saturation the torque stays k s = 100 N m, and the exact Hessian of
# the capped spring has no curvature along the error (an exact Newton step, the inertia alone, lands
# 0.9 rad away, and no backtracking improves); the fitted secant reaches the target at once.
SPRING, SATURATION, TARGET = 1e5, 1e-3, 3e-3


@pytest.mark.parametrize("mode", [PSD.NEVER, PSD.ALWAYS, PSD.IF_FAIL_RETRY])
@pytest.mark.parametrize("fitted_constraint_saturation", [False, True])
def test_constraint_saturation_selects_the_fitted_hessian_of_saturated_pose_springs(mode,
                                                                                   fitted_constraint_saturation):
    controller = k.PoseControllerParams(joint_tracking=[k.PoseTrackingParams(stiffness=SPRING, saturation=SATURATION)])
    steps, angle = vertical_joint_steps(mode, k.SaturationHessianParams(
        constraint_saturation=fitted_constraint_saturation), 1e-9, controller=controller, target=TARGET)
    assert [status for status, _, _ in steps] == [k.ConvergenceStatus.CONVERGED] * 3
    # Backward Euler with the spring unsaturated at the end of each step: the move u solves
    # I (u - v h) / h² + k (q + u - q*) = 0 and the next step starts at v = u / h. The solve starts from
    # the free motion v h; where the spring is saturated there, the exact Hessian's iteration fails.
    q = v = 0.0
    for _, retried, statistics in steps:
        assert projections_made(mode, *statistics), statistics
        saturated_start = abs(q + v * STEP - TARGET) > SATURATION
        assert len(retried) == int(saturated_start and not fitted_constraint_saturation), retried
        u = (INERTIA * v / STEP - SPRING * (q - TARGET)) / (INERTIA / STEP**2 + SPRING)
        q, v = q + u, u / STEP
        assert abs(q - TARGET) < SATURATION
    assert angle == pytest.approx(q, rel=1e-9)
