"""The inverse-kinematics solver: a 7-DoF arm reaches targets made by its own forward kinematics to
1e-6 m / 1e-6 rad, reports an unreachable target as the least-squares pose with its honest error,
re-solves a moved target from the previous pose in few iterations, keeps its joint limits, and every
solver parameter acts; then the lifetime of solvers and targets and every misuse."""

import math

import numpy as np
import pytest

import kelvo_physics_double as k
from test_newton_euler_terms import at, rotation as quat_matrix

ex = k.experimental
J = k.ArticulatedJointType
ERROR_TEXT = r"^.+\(\d+\): "

# The arm: 7 revolute joints (yaw, pitch, yaw, pitch, yaw, pitch, yaw) up the z axis; the end
# effector point sits 0.1 m beyond the last joint. The pitch joints are at z = 0.3, 0.7 and 1.1 and
# the end point is 1.0 m from the first of them when the arm is straight.
AXES = [(0, 0, 1), (0, 1, 0)] * 3 + [(0, 0, 1)]
OFFSETS = [0.1, 0.2, 0.2, 0.2, 0.2, 0.2, 0.1]
TIP = (0.0, 0.0, 0.1)
SHOULDER = np.array([0.0, 0.0, 0.3])
REACH = 1.0


@pytest.fixture
def scene(no_context):
    k.initialize(0)
    yield k.create_scene("ik")


def make_arm(scene, limits=None):
    links = [k.ArticulatedLinkParams(parent_link=i - 1, mass=1.0, center_of_mass=k.Real3(0, 0, 0.1),
                                     moment_of_inertia=k.Real6(1e-2, 0, 0, 1e-2, 0, 1e-2)) for i in range(7)]
    joints = [k.ArticulatedJointParams(type=J.REVOLUTE, parent_link_from_joint=at(0, 0, OFFSETS[i]),
                                       axis=k.Real3(*AXES[i]), **(limits or {}).get(i, {})) for i in range(7)]
    return scene.create_articulated_actor(links=links, joints=joints)


def rotvec_matrix(v):
    v = np.asarray(v, float)
    a = np.linalg.norm(v)
    if a < 1e-15:
        return np.eye(3)
    n = v / a
    K = np.array([[0, -n[2], n[1]], [n[2], 0, -n[0]], [-n[1], n[0], 0]])
    return np.eye(3) + math.sin(a) * K + (1 - math.cos(a)) * K @ K


def matrix_rotvec(R):
    angle = math.acos(max(-1.0, min(1.0, (np.trace(R) - 1) / 2)))
    if angle < 1e-12:
        return np.zeros(3)
    w = np.array([R[2, 1] - R[1, 2], R[0, 2] - R[2, 0], R[1, 0] - R[0, 1]])
    return w / (2 * math.sin(angle)) * angle


def end_frame(arm):
    """The last link's world rotation and the world position of the tip point."""
    frames = k.DynamicArrayTransformRT([k.TransformRT()] * 7)
    arm.get_articulated_link_transforms(frames)
    R = quat_matrix(frames[6].rotation)
    return R, np.array(list(frames[6].translation)) + R @ np.array(TIP)


def pose(arm):
    out = np.zeros(7)
    arm.get_articulated_pose(out)
    return out


def precise(solver, **changes):
    p = ex.IKSolverParams()
    p.abs_tol, p.max_iter, p.verbosity = 1e-9, 100, k.VerbosityLevel.VERBOSE
    p.position_error_thres = p.rotation_error_thres = 1e-6
    for name, value in changes.items():
        setattr(p, name, value)
    solver.set_solver_params(p)


class IterationLog:
    """Counts the solver's VERBOSE iteration lines and keeps its warnings."""

    def __init__(self):
        self.iterations, self.warnings = 0, []
        k.enable_log_channel(k.LogChannel.VERBOSE, True)
        k.set_log_callback(self)

    def __call__(self, channel, message, file, line):
        if message.startswith("IK iteration"):
            self.iterations += 1
        elif channel == k.LogChannel.WARNING:
            self.warnings.append(message)

    def take(self):
        n, self.iterations = self.iterations, 0
        return n

    def close(self):
        k.set_log_callback(None)
        k.enable_log_channel(k.LogChannel.VERBOSE, False)


@pytest.fixture
def log(scene):
    log = IterationLog()
    yield log
    log.close()


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_reachable_targets_are_met_to_a_micrometre_and_a_microradian(scene, seed):
    arm = make_arm(scene)
    # A target pose the arm can take: its own forward kinematics at random joint angles.
    goal = np.random.default_rng(seed).uniform(-1.2, 1.2, 7)
    arm.set_articulated_pose_from_joints(goal)
    R_goal, p_goal = end_frame(arm)
    arm.set_articulated_pose_from_joints(np.zeros(7))
    solver = ex.create_ik_solver(scene)
    precise(solver)
    position = solver.create_position_target(arm.get_handle(), k.Real3(*TIP), k.Real3(*p_goal), 1000.0)
    rotation = solver.create_rotation_target(arm.get_handle(), k.Real3(0, 0, 0), k.Real3(*matrix_rotvec(R_goal)),
                                             100.0)
    assert solver.solve_ik() is True
    # Checked against the arm's own link transforms, not the solver's report.
    R, p = end_frame(arm)
    assert np.linalg.norm(p - p_goal) < 1e-6
    assert np.linalg.norm(matrix_rotvec(R_goal.T @ R)) < 1e-6
    assert np.abs(np.asarray(position.get_deviation())).max() < 1e-6
    assert np.abs(np.asarray(rotation.get_deviation())).max() < 1e-6
    v = np.ones(7)
    arm.get_articulated_joint_velocities(v)
    assert not v.any()  # left at rest


def test_a_nested_link_actor_names_its_own_link_as_end_effector(scene):
    """A link actor's handle puts the target on that link; targets on two links of one arm are met
    together."""
    arm = make_arm(scene)
    links = arm.get_nested_link_actors()
    goal = np.random.default_rng(7).uniform(-1.0, 1.0, 7)
    arm.set_articulated_pose_from_joints(goal)
    frames = k.DynamicArrayTransformRT([k.TransformRT()] * 7)
    arm.get_articulated_link_transforms(frames)
    p3_goal = np.array(list(frames[3].translation))
    R_goal, p_goal = end_frame(arm)
    arm.set_articulated_pose_from_joints(np.zeros(7))
    solver = ex.create_ik_solver(scene)
    precise(solver)
    solver.create_position_target(links[3], k.Real3(0, 0, 0), k.Real3(*p3_goal), 1000.0)
    solver.create_position_target(arm.get_handle(), k.Real3(*TIP), k.Real3(*p_goal), 1000.0)
    assert solver.solve_ik() is True
    arm.get_articulated_link_transforms(frames)
    assert np.linalg.norm(np.array(list(frames[3].translation)) - p3_goal) < 1e-6
    assert np.linalg.norm(end_frame(arm)[1] - p_goal) < 1e-6


def test_unreachable_target_ends_at_the_closest_pose_and_is_reported(scene, log):
    arm = make_arm(scene)
    arm.set_articulated_pose_from_joints([0.0, 0.3, 0.0, 0.2, 0.0, 0.1, 0.0])
    solver = ex.create_ik_solver(scene)
    precise(solver, abs_tol=1e-7)
    far = np.array([3.0, 0.0, 0.3])
    target = solver.create_position_target(arm.get_handle(), k.Real3(*TIP), k.Real3(*far), 1000.0)
    assert solver.solve_ik() is False
    assert any("not reached" in w for w in log.warnings)
    # The least-squares pose: the arm stretched from its shoulder towards the target, |far - shoulder|
    # - reach = 2 m short of it.
    _, p = end_frame(arm)
    np.testing.assert_allclose(p, SHOULDER + REACH * (far - SHOULDER) / np.linalg.norm(far - SHOULDER), atol=1e-5)
    np.testing.assert_allclose(np.asarray(target.get_deviation()), p - far, atol=1e-12)
    # A threshold above that error counts the same pose as reached.
    precise(solver, position_error_thres=2.0 + 1e-4)
    assert solver.solve_ik() is True


def test_a_moved_target_is_met_again_from_the_previous_pose_in_few_iterations(scene, log):
    arm = make_arm(scene)
    solver = ex.create_ik_solver(scene)
    precise(solver)
    p0 = np.array([0.4, 0.2, 0.7])
    position = solver.create_position_target(arm.get_handle(), k.Real3(*TIP), k.Real3(*p0), 1000.0)
    rotation = solver.create_rotation_target(arm.get_handle(), k.Real3(0, 0, 0), k.Real3(0, math.pi / 2, 0), 100.0)
    assert solver.solve_ik()
    cold = log.take()
    for step in range(1, 4):
        p = p0 + step * np.array([0.01, -0.01, 0.005])
        position.set_target_position(k.Real3(*p))
        assert solver.solve_ik()
        warm = log.take()
        assert warm <= 5 < cold
        _, tip = end_frame(arm)
        assert np.linalg.norm(tip - p) < 1e-6
    # A rotation target moved as a quaternion.
    half = 0.5 * (math.pi / 2 + 0.02)
    rotation.set_target_rotation(k.Quaternion(0.0, math.sin(half), 0.0, math.cos(half)))
    assert solver.solve_ik() and log.take() <= 5
    R, _ = end_frame(arm)
    np.testing.assert_allclose(matrix_rotvec(R), [0.0, 2 * half, 0.0], atol=1e-6)


@pytest.mark.parametrize("limit, reached", [(1.2, True), (0.97, False)])
def test_joint_limits_take_part(no_context, limit, reached):
    # The elbow (the middle pitch joint) alone sets the distance from the shoulder to the wrist, so a
    # full pose target fixes its angle: here 1.0768 rad. A stiff limit below that makes the target
    # unreachable; the elbow then stops at the limit (to its stiffness) and the solve says so.
    k.initialize(0)
    scene = k.create_scene("limits")
    # A one-dimensional joint's limit is given as the scalar limit times its axis (here y).
    arm = make_arm(scene, limits={3: dict(min_limit=k.Real3(0, -limit, 0), max_limit=k.Real3(0, limit, 0),
                                          limit_stiffness=1e7)})
    goal = np.random.default_rng(1).uniform(-1.2, 1.2, 7)
    assert goal[3] == pytest.approx(1.0768, abs=1e-4)
    arm.set_articulated_pose_from_joints(goal)
    R_goal, p_goal = end_frame(arm)
    arm.set_articulated_pose_from_joints(np.zeros(7))
    solver = ex.create_ik_solver(scene)
    precise(solver, verbosity=k.VerbosityLevel.SILENT)
    solver.create_position_target(arm.get_handle(), k.Real3(*TIP), k.Real3(*p_goal), 1000.0)
    solver.create_rotation_target(arm.get_handle(), k.Real3(0, 0, 0), k.Real3(*matrix_rotvec(R_goal)), 100.0)
    assert solver.solve_ik() is reached
    assert abs(pose(arm)[3]) < limit + 1e-6
    _, p = end_frame(arm)
    assert bool(np.linalg.norm(p - p_goal) < 1e-6) is reached


def test_every_solver_parameter_acts(scene, log):
    arm = make_arm(scene)
    solver = ex.create_ik_solver(scene)
    target = solver.create_position_target(arm.get_handle(), k.Real3(*TIP), k.Real3(0.4, 0.2, 0.7), 1000.0)

    def solve(**changes):
        arm.set_articulated_pose_from_joints(np.zeros(7))
        precise(solver, **changes)
        log.warnings.clear()
        reached = solver.solve_ik()
        return reached, log.take(), np.linalg.norm(np.asarray(target.get_deviation()))

    reached, full, error = solve()
    assert reached and error < 1e-9
    assert solve(max_iter=3) == (False, 3, pytest.approx(solve(max_iter=3)[2]))
    assert solve(max_iter=0)[:2] == (False, 0) and np.array_equal(pose(arm), np.zeros(7))
    loose = solve(abs_tol=50.0)
    assert loose[1] < full and loose[2] > 1e-6
    relative = solve(rel_tol=0.1)
    assert relative[1] < full and relative[2] > 1e-6
    assert solve(max_elapsed_time_seconds=1e-9)[:2] == (False, 0)
    assert solve(position_error_thres=1.0, max_iter=1)[0] is True
    # Line search: with no backtracking allowed, steps the search would shorten are not taken.
    far = k.Real3(3.0, 0.0, 0.3)
    target.set_target_position(far)
    log.take()
    arm.set_articulated_pose_from_joints(np.zeros(7))
    messages = []
    k.set_log_callback(lambda channel, message, file, line: messages.append(message))
    precise(solver, line_search_max_iter=0, max_iter=30)
    solver.solve_ik()
    iterations = [m for m in messages if m.startswith("IK iteration")]
    assert iterations and all("backtracks 0" in m for m in iterations)
    assert any("step 0," in m for m in iterations)  # a refused step
    # Verbosity: WARNING reports an unreached target, SILENT nothing, VERBOSE every iteration.
    k.set_log_callback(log)
    for verbosity, warns, counts in [(k.VerbosityLevel.SILENT, False, False),
                                     (k.VerbosityLevel.WARNING, True, False),
                                     (k.VerbosityLevel.VERBOSE, True, True)]:
        arm.set_articulated_pose_from_joints(np.zeros(7))
        log.warnings.clear()
        precise(solver, verbosity=verbosity, max_iter=5)
        assert solver.solve_ik() is False
        assert bool(log.warnings) == warns and (log.take() > 0) == counts


def test_params_record_and_solver_state(scene):
    p = ex.IKSolverParams()
    assert (p.max_iter, p.verbosity, p.abs_tol, p.rel_tol, p.position_error_thres, p.rotation_error_thres,
            p.line_search_max_iter, p.max_elapsed_time_seconds) == (20, k.VerbosityLevel.WARNING, 0.01, 1e-8, 0.01,
                                                                    0.01, 10, 0.0)
    solver = ex.create_ik_solver(scene)
    a, b = solver.get_solver_params(), solver.get_solver_params()
    assert a is not b and a.max_iter == b.max_iter == 20
    a.max_iter = 3
    assert solver.get_solver_params().max_iter == 20  # a snapshot
    solver.set_solver_params(a)
    assert solver.get_solver_params().max_iter == 3
    arm = make_arm(scene)
    solver.create_position_target(arm.get_handle(), k.Real3(0, 0, 0), k.Real3(0.3, 0, 1.0), 1.0)
    for field, value in [("max_iter", -1), ("abs_tol", math.nan), ("rotation_error_thres", -0.1),
                         ("max_elapsed_time_seconds", math.inf), ("line_search_max_iter", -2)]:
        bad = ex.IKSolverParams()
        setattr(bad, field, value)
        solver.set_solver_params(bad)  # stored as given ...
        with pytest.raises(k.Error, match=ERROR_TEXT + "The IK solver parameters are invalid"):
            solver.solve_ik()  # ... and refused when used
        np.testing.assert_array_equal(pose(arm), np.zeros(7))


def test_the_solver_takes_over_its_scene(scene):
    arm = make_arm(scene)
    arm.set_articulated_joint_inertia_params([0.1] * 7)
    arm.set_articulated_joint_friction_params([k.ArticulatedJointFrictionParams(coulomb=1.0)] * 7)
    ball = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.1))
    solver = ex.create_ik_solver(scene)
    assert list(scene.get_gravity()) == [0.0, 0.0, 0.0] and scene.get_force_single_island()
    assert list(arm.get_articulated_joint_inertia_params()) == [0.0] * 7
    assert ball.get_contact_params().coulomb_friction_coefficient == 0.0
    with pytest.raises(k.Error, match=ERROR_TEXT + "The scene already belongs to an IK solver."):
        ex.create_ik_solver(scene)
    # Targets name a live articulated actor of this scene.
    other_scene = k.create_scene("other")
    stranger = make_arm(other_scene)
    for handle in (ball.get_handle(), stranger.get_handle(), k.ActorHandle()):
        with pytest.raises(k.Error, match=ERROR_TEXT + "IK targets need a live articulated actor"):
            solver.create_position_target(handle, k.Real3(0, 0, 0), k.Real3(0, 0, 1), 1.0)
    soft_scene = k.create_scene("soft")
    coords = [0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1]
    soft_scene.create_soft_actor(shape=k.create_tet_mesh_shape(coords, [0, 1, 2, 3]))
    with pytest.raises(k.Error, match=ERROR_TEXT + "An IK solver needs a scene that holds only articulated and rigid"):
        ex.create_ik_solver(soft_scene)
    for bad in (None, k.get_scene(k.SceneHandle())):
        with pytest.raises(k.Error, match=ERROR_TEXT + "A scene is required."):
            ex.create_ik_solver(bad)


def _rod(scene):
    nodes = [k.Real3(0.1 * i, 1.0, 0.0) for i in range(4)]
    model = ex.generate_tubular_rod_model_data(nodes, [k.Real3(0, 0, 1)] * 3, 0.02, 6, False)
    return ex.create_rod_actor(scene, ex.RodActorParams(shape=k.create_model_shape(model)))


def _shell(scene):
    coords = [0, 1, 0, 1, 1, 0, 0, 1, 1]
    return ex.create_shell_actor(scene, ex.ShellActorParams(shape=k.create_tri_mesh_shape(coords, [0, 1, 2])))


def _soft(scene):
    coords = [0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1]
    return scene.create_soft_actor(shape=k.create_tet_mesh_shape(coords, [0, 1, 2, 3]))


@pytest.mark.parametrize("make", [_rod, _shell, _soft], ids=["rod", "shell", "soft"])
def test_a_scene_with_a_deformable_actor_is_refused_and_left_as_it_was(scene, make):
    # Beside an arm and a ball, one actor of a kind the solver does not take: nothing of the scene changes.
    arm = make_arm(scene)
    arm.set_articulated_joint_inertia_params([0.1] * 7)
    ball = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.1))
    contact = ball.get_contact_params()
    contact.coulomb_friction_coefficient = 0.5
    ball.set_contact_params(contact)
    make(scene)
    gravity = list(scene.get_gravity())
    with pytest.raises(k.Error, match=ERROR_TEXT + "An IK solver needs a scene that holds only articulated and rigid"):
        ex.create_ik_solver(scene)
    assert list(scene.get_gravity()) == gravity and not scene.get_force_single_island()
    assert list(arm.get_articulated_joint_inertia_params()) == [0.1] * 7
    assert ball.get_contact_params().coulomb_friction_coefficient == 0.5


def test_the_solver_takes_the_friction_off_the_links(scene):
    # A link with a collider carries contact friction like a rigid actor; the solver's scene has none.
    make_arm(scene)
    hand = scene.create_articulated_actor(
        links=[k.ArticulatedLinkParams(mass=1.0, moment_of_inertia=k.Real6(1e-2, 0, 0, 1e-2, 0, 1e-2),
                                       shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.05))],
        joints=[k.ArticulatedJointParams(type=J.REVOLUTE, parent_link_from_joint=at(2, 0, 0), axis=k.Real3(0, 0, 1))])
    link = scene.get_actor(hand.get_nested_link_actors()[0])
    contact = link.get_contact_params()
    contact.coulomb_friction_coefficient = 0.5
    contact.viscous_friction_coefficient = 0.2
    link.set_contact_params(contact)
    ex.create_ik_solver(scene)
    after = link.get_contact_params()
    assert (after.coulomb_friction_coefficient, after.viscous_friction_coefficient) == (0.0, 0.0)


def test_targets_as_constraints(scene):
    arm = make_arm(scene)
    solver = ex.create_ik_solver(scene)
    handle = arm.get_handle()
    first = solver.create_position_target(handle, k.Real3(*TIP), k.Real3(0.3, 0.2, 0.9), 10.0)
    assert isinstance(first, k.Constraint)
    assert first.get_type() == k.ConstraintType.RIGID_PIVOT_POSITION
    assert first.get_stiffness() == 10.0 and first.get_damping() == 0.0 and first.get_saturation() == -1.0
    assert first.get_num_actors() == 1 and first.get_actor(0).get_handle() == handle and first.get_actor(1) is None
    assert list(first.get_dof_indices_for_actor(0)) == list(range(7))
    assert not first.is_query_supported(k.QueryType.CONSTRAINT_FORCE)
    first.set_stiffness(20.0)
    first.set_saturation(0.5)
    assert (first.get_stiffness(), first.get_saturation()) == (20.0, 0.5)
    first.set_damping(0.0)
    _, tip = end_frame(arm)
    np.testing.assert_allclose(np.asarray(first.get_deviation()), tip - [0.3, 0.2, 0.9], atol=1e-15)
    not_applicable = "The operation is not applicable to this constraint type."
    for call, message in [
        (lambda: first.set_stiffness(-1.0), "The weight of an IK target must be non-negative and finite."),
        (lambda: first.set_damping(1.0), "IK targets have no damping: inverse kinematics is quasistatic."),
        (lambda: first.set_saturation(0.0),
         r"The constraint saturation must be finite and non-zero \(negative: no saturation\)."),
        (lambda: first.set_target_position(k.Real3(math.nan, 0, 0)), "The target position must be finite."),
        (lambda: first.set_target_rotation(k.Quaternion(0, 0, 0, 1)), not_applicable),
        (lambda: first.set_target_dof(0.0), not_applicable),
        (lambda: first.get_limit_min_values(), not_applicable),
        (lambda: first.get_force(), "IK targets report no forces."),
        (lambda: first.register_query(k.QueryType.CONSTRAINT_FORCE),
         r"The query type is not supported by this constraint \(see Constraint.is_query_supported\)."),
    ]:
        with pytest.raises(k.Error, match=ERROR_TEXT + message + "$"):
            call()
    # Only one target of a kind per actor: a new one replaces the old, which becomes inert.
    second = solver.create_position_target(handle, k.Real3(*TIP), k.Real3(0.3, 0.2, 0.9), 10.0)
    assert second.get_handle() != first.get_handle()
    assert first.get_type() == k.ConstraintType.RIGID_PIVOT_POSITION  # handle and type still read back
    assert first.get_stiffness() == 0.0 and first.get_num_actors() == 0 and len(first.get_deviation()) == 0
    for call in (lambda: first.set_target_position(k.Real3(0, 0, 1)), lambda: first.set_stiffness(1.0),
                 lambda: first.update_old_target()):
        with pytest.raises(k.Error, match=ERROR_TEXT + "The constraint has been destroyed."):
            call()
    rotation = solver.create_rotation_target(handle, k.Real3(0, 0, 0), k.Real3(0, 0, 0), 1.0)
    assert rotation.get_type() == k.ConstraintType.RIGID_PIVOT_ROTATION
    with pytest.raises(k.Error, match=ERROR_TEXT + "The target rotation must be finite and non-zero."):
        rotation.set_target_rotation(k.Quaternion(0, 0, 0, 0))
    # The scene's own constraint list does not hold them, and destroying one there does nothing.
    assert scene.get_num_constraints() == 0
    scene.destroy_constraint(second)
    assert second.get_stiffness() == 10.0
    solver.clear_position_target(handle)
    with pytest.raises(k.Error, match=ERROR_TEXT + "The constraint has been destroyed."):
        second.set_target_position(k.Real3(0, 0, 1))
    with pytest.raises(k.Error, match=ERROR_TEXT + "The actor has no IK position target."):
        solver.clear_position_target(handle)
    solver.clear_rotation_target(handle)
    with pytest.raises(k.Error, match=ERROR_TEXT + "At least one target"):
        solver.solve_ik()
    weight = "The weight of an IK target must be non-negative and finite."
    for kwargs, message in [(dict(weight=-1.0), weight), (dict(weight=math.nan), weight),
                            (dict(target_position=k.Real3(math.inf, 0, 0)), "The positions of an IK target must be finite.")]:
        args = dict(actor=handle, local_position=k.Real3(0, 0, 0), target_position=k.Real3(0, 0, 1), weight=1.0)
        with pytest.raises(k.Error, match=ERROR_TEXT + message):
            solver.create_position_target(**{**args, **kwargs})
    with pytest.raises((TypeError, RuntimeError)):
        solver.create_position_target(handle, k.Real3(0, 0, 0), None, 1.0)
    with pytest.raises(TypeError):
        solver.create_position_target(handle, k.Real3(0, 0, 0), k.Real3(0, 0, 1), "heavy")
    with pytest.raises(TypeError):
        solver.create_rotation_target(7, k.Real3(0, 0, 0), k.Real3(0, 0, 1), 1.0)
    # A target whose actor has been destroyed makes the solve an error.
    solver.create_position_target(handle, k.Real3(0, 0, 0), k.Real3(0, 0, 1), 1.0)
    scene.destroy_actor(arm)
    with pytest.raises(k.Error, match=ERROR_TEXT + "The actor has been destroyed."):
        solver.solve_ik()


def test_solver_lifetime(scene):
    with pytest.raises(TypeError, match="No constructor defined"):
        ex.IKSolver()
    assert ex.IKSolver.__doc__.startswith("Inverse kinematics solver for articulated bodies.")
    arm = make_arm(scene)
    solver = ex.create_ik_solver(scene)
    target = solver.create_position_target(arm.get_handle(), k.Real3(0, 0, 0), k.Real3(0, 0, 1), 1.0)
    assert ex.is_valid_ik_solver(solver)
    assert ex.destroy_ik_solver(None) is None and not ex.is_valid_ik_solver(None)
    ex.destroy_ik_solver(solver)
    assert not ex.is_valid_ik_solver(solver)
    ex.destroy_ik_solver(solver)  # unknown now: nothing happens
    assert not k.is_valid_scene(scene)  # the solver's scene went with it
    # The Python objects outlive the engine objects without harm.
    for call in (solver.solve_ik, lambda: solver.clear_position_target(arm.get_handle()),
                 lambda: solver.create_rotation_target(arm.get_handle(), k.Real3(0, 0, 0), k.Real3(0, 0, 0), 1.0)):
        with pytest.raises(k.Error, match=ERROR_TEXT + "The IK solver has been destroyed."):
            call()
    solver.set_solver_params(ex.IKSolverParams(max_iter=4))
    assert solver.get_solver_params().max_iter == 4
    with pytest.raises(k.Error, match=ERROR_TEXT + "The constraint has been destroyed."):
        target.set_target_position(k.Real3(0, 0, 1))
    # A solver whose scene was destroyed directly reports it.
    other = k.create_scene("other")
    make_arm(other)
    second = ex.create_ik_solver(other)
    k.destroy_scene(other)
    with pytest.raises(k.Error, match=ERROR_TEXT + "The IK solver.s scene has been destroyed."):
        second.solve_ik()
    ex.destroy_ik_solver(second)


def test_solvers_end_with_the_context(no_context):
    k.initialize(0)
    scene = k.create_scene("a")
    arm = make_arm(scene)
    solver = ex.create_ik_solver(scene)
    target = solver.create_position_target(arm.get_handle(), k.Real3(0, 0, 0), k.Real3(0, 0, 1), 1.0)
    k.shutdown()
    k.initialize(0)
    assert not ex.is_valid_ik_solver(solver)
    with pytest.raises(k.Error, match=ERROR_TEXT + "The IK solver has been destroyed."):
        solver.solve_ik()
    with pytest.raises(k.Error, match=ERROR_TEXT + "The constraint has been destroyed."):
        target.set_stiffness(1.0)
    ex.destroy_ik_solver(solver)  # not this context's: nothing happens
