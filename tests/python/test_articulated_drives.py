"""What drives articulated actors besides their pose controller, against analytic results: transmission
displacements and their Jacobians (finite differences), the displacement, force and McKibben actuators
(equilibria and accelerations), mixed force/pose control (a force-driven joint accelerates as its
inertia says while pose-driven joints hold), the Newton-Euler inertia switch (a step obeys the
Newton-Euler terms' M q'' + C = tau), and every misuse."""

import math
import re

import numpy as np
import pytest

import kelvo_physics_double as k
from test_inverse_kinematics import matrix_rotvec
from test_newton_euler_terms import at, joint, link, rotation as quat_matrix

ex = k.experimental
J = k.ArticulatedJointType
CT = ex.ControlType
ERROR_TEXT = r"^.+\(\d+\): "
G = 9.8


@pytest.fixture
def scene(no_context):
    k.initialize(0)
    scene = k.create_scene("drives")
    params = scene.get_solver_params()
    params.non_linear_solver.abs_tol = 1e-10
    params.non_linear_solver.max_iter = 50
    scene.set_solver_params(params)
    yield scene


def pose(actor):
    out = np.zeros(actor.get_num_dofs())
    actor.get_articulated_pose(out)
    return out


def velocities(actor):
    out = np.zeros(actor.get_num_dofs())
    actor.get_articulated_joint_velocities(out)
    return out


def link_frames(actor, n):
    frames = k.DynamicArrayTransformRT([k.TransformRT()] * n)
    actor.get_articulated_link_transforms(frames)
    return [(quat_matrix(f.rotation), np.array(list(f.translation))) for f in frames]


def state_bytes(scene):
    out = k.DynamicArrayUint8()
    scene.capture_state_to_bytes(out)
    return bytes(np.asarray(out))


# ---- Transmissions ---------------------------------------------------------------------------------

def spatial_arm(scene):
    """A free root, a spherical shoulder, an oblique revolute elbow and a prism (11 DoFs)."""
    links = [link(mass=2.0, com=(0.0, 0.05, 0.0))] + [link(parent=i, com=(0.2, 0.0, 0.03)) for i in range(3)]
    joints = [joint(J.FREE), joint(J.SPHERICAL, (0.1, 0.2, 0.0)),
              joint(J.REVOLUTE, (0.4, 0.0, 0.0), axis=(0.0, 0.6, 0.8)),
              joint(J.PRISMATIC, (0.4, 0.0, 0.0), axis=(1.0, 0.0, 0.0))]
    return scene.create_articulated_actor(links=links, joints=joints)


def waypoint(link_index, x, y, z):
    return k.RoutingElement(type=k.RoutingElementType.WAYPOINT, index=link_index, local_position=k.Real3(x, y, z))


def linear_joint(joint_index, coefficient):
    return k.RoutingElement(type=k.RoutingElementType.LINEAR_JOINT, index=joint_index, coefficient=coefficient)


# Two polylines (the linear-joint element breaks the path) and a constant moment arm on the elbow.
ROUTE = [waypoint(0, 0.05, 0.1, 0.0), waypoint(1, 0.1, 0.0, 0.05), waypoint(2, 0.2, 0.02, 0.0),
         linear_joint(2, 0.03), waypoint(3, 0.1, 0.0, 0.0), waypoint(0, 0.0, 0.0, 0.1)]


def test_tendon_length_and_its_jacobian(scene):
    arm = spatial_arm(scene)
    tendon = ex.add_spatial_tendon(arm, ex.SpatialTendonParams(routing_elements=ROUTE))
    linear = ex.add_linear_transmission(arm, ex.LinearTransmissionParams(joint_indices=[3, 2],
                                                                         joint_coefficients=[2.0, -0.5]))
    assert (tendon, linear) == (0, 1)
    rng = np.random.default_rng(3)
    for _ in range(3):
        q = rng.uniform(-1.0, 1.0, 11)
        arm.set_articulated_pose_from_joints(q)
        # The path length from the link frames: the polylines plus c q of the elbow (DoF 9).
        frames = link_frames(arm, 4)
        points = [frames[e.index][1] + frames[e.index][0] @ np.array(list(e.local_position)) for e in ROUTE
                  if e.type == k.RoutingElementType.WAYPOINT]
        length = (np.linalg.norm(points[1] - points[0]) + np.linalg.norm(points[2] - points[1]) +
                  np.linalg.norm(points[4] - points[3]) + 0.03 * q[9])
        assert ex.get_transmission_displacement(arm, tendon) == pytest.approx(length, abs=1e-12)
        assert ex.get_transmission_displacement(arm, linear) == pytest.approx(2.0 * q[10] - 0.5 * q[9], abs=1e-15)
        # The Jacobian against central differences along each DoF, in the solver's delta convention.
        jac = np.full(11, np.nan)
        ex.get_transmission_displacement_jacobian(arm, tendon, jac)
        eps, fd = 1e-6, np.zeros(11)
        for j in range(11):
            values = []
            for sign in (1.0, -1.0):
                moved = np.zeros(11)
                delta = np.zeros(11)
                delta[j] = sign * eps
                arm.add_articulated_delta_to_pose(q, delta, moved)
                arm.set_articulated_pose_from_joints(moved)
                values.append(ex.get_transmission_displacement(arm, tendon))
            fd[j] = (values[0] - values[1]) / (2 * eps)
        arm.set_articulated_pose_from_joints(q)
        np.testing.assert_allclose(jac, fd, atol=1e-8)
        ex.get_transmission_displacement_jacobian(arm, linear, jac)
        np.testing.assert_array_equal(jac, [0.0] * 9 + [-0.5, 2.0])


def hanging_slider(scene, mass=2.0, q0=0.3, **joint_kw):
    """A mass on a prismatic joint along -y (the joint coordinate grows downwards, with gravity)."""
    actor = scene.create_articulated_actor(links=[link(mass=mass)],
                                           joints=[joint(J.PRISMATIC, axis=(0.0, -1.0, 0.0), **joint_kw)])
    actor.set_articulated_pose_from_joints([q0])
    index = ex.add_linear_transmission(actor, ex.LinearTransmissionParams(joint_indices=[0], joint_coefficients=[1.0]))
    return actor, index


def run(scene, seconds, dt=0.01):
    for _ in range(int(round(seconds / dt))):
        scene.step(dt)


@pytest.mark.parametrize("stiffness", [1e5, 1e9])
def test_displacement_actuator_holds_its_target(scene, stiffness):
    m = 2.0
    slider, index = hanging_slider(scene, m)
    ex.attach_displacement_control_actuator(slider, index, ex.DisplacementControlActuatorParams(
        target_displacement=0.3, stiffness=stiffness, damping=2.0 * math.sqrt(stiffness * m)))
    run(scene, 1.0)
    # The cable stretches until its tension carries the weight: k (q - q_target) = m g.
    assert pose(slider)[0] == pytest.approx(0.3 + m * G / stiffness, abs=1e-9)
    assert ex.get_num_transmission_actuator_state_variables(slider, index) == 1
    out = np.zeros(1)
    ex.get_transmission_actuator_state_variables(slider, index, out)
    assert list(out) == [0.3]
    # A longer cable: the mass drops onto it and is caught (a shorter one would yank the mass up and
    # let it fly, as a cable that cannot push does).
    ex.set_transmission_actuator_state_variables(slider, index, [0.35])
    run(scene, 1.0)
    assert pose(slider)[0] == pytest.approx(0.35 + m * G / stiffness, abs=1e-9)


@pytest.mark.parametrize("compressive", [False, True])
def test_a_cable_goes_slack_unless_it_may_push(scene, compressive):
    slider, index = hanging_slider(scene, q0=0.3)
    k_ = 1e5
    ex.attach_displacement_control_actuator(slider, index, ex.DisplacementControlActuatorParams(
        target_displacement=0.5, stiffness=k_, damping=2.0 * math.sqrt(2.0 * k_), allow_compressive_force=compressive))
    dt, n = 0.01, 10
    run(scene, n * dt, dt)
    if compressive:  # pushed down past the target... and then held at it
        run(scene, 1.0)
        assert pose(slider)[0] == pytest.approx(0.5 + 2.0 * G / k_, abs=1e-9)
    else:  # slack: free fall, which backward Euler integrates exactly for the velocity
        assert velocities(slider)[0] == pytest.approx(G * n * dt, rel=1e-9)


@pytest.mark.parametrize("force, compressive, acceleration", [
    (3.0, False, -1.5), (-3.0, False, 0.0), (-3.0, True, 1.5)])
def test_force_actuator_through_a_tendon(scene, force, compressive, acceleration):
    # A 2 kg slider along x on a welded base; the tendon runs from a base point 1 m behind to the
    # slider, so its length is 1 + q and its tension pulls the slider back.
    actor = scene.create_articulated_actor(
        links=[link(), link(parent=0, mass=2.0)], joints=[joint(J.HARD), joint(J.PRISMATIC, axis=(1.0, 0.0, 0.0))])
    index = ex.add_spatial_tendon(actor, ex.SpatialTendonParams(
        routing_elements=[waypoint(0, -1.0, 0.0, 0.0), waypoint(1, 0.0, 0.0, 0.0)]))
    assert ex.get_transmission_displacement(actor, index) == pytest.approx(1.0, abs=1e-15)
    ex.attach_force_control_actuator(actor, index,
                                     ex.ForceControlActuatorParams(force=force, allow_compressive_force=compressive))
    dt, n = 0.01, 20
    run(scene, n * dt, dt)
    assert velocities(actor)[0] == pytest.approx(acceleration * n * dt, abs=1e-12)
    out = np.zeros(1)
    ex.get_transmission_actuator_state_variables(actor, index, out)
    assert out[0] == force


def mckibben_tension(q, pressure, b, wraps, kd, l0):
    active = pressure * (3 * q * q - b * b) / (4 * math.pi * wraps * wraps) if q > b / math.sqrt(3) else 0.0
    return active + kd * (q - l0)


@pytest.mark.parametrize("pressure, minimum", [(2e4, 0.0), (5e3, 1e4)])
def test_mckibben_muscle_carries_a_weight_where_its_force_law_says(scene, pressure, minimum):
    m, b, wraps, kd, l0 = 3.0, 0.3, 1.5, 50.0, 0.2
    slider, index = hanging_slider(scene, m, q0=0.25,
                                   friction=k.ArticulatedJointFrictionParams(viscous=100.0))  # settles it
    params = ex.McKibbenActuatorParams(pressure=pressure, minimum_pressure=minimum, thread_length=b,
                                       number_of_wraps=wraps, deflated_stiffness=kd, deflated_equilibrium_length=l0)
    ex.attach_mc_kibben_actuator(slider, index, params)
    run(scene, 6.0)
    # The equilibrium length: tension(q) = m g, by bisection on the force law.
    lo, hi = b / math.sqrt(3), 1.0
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if mckibben_tension(mid, max(pressure, minimum), b, wraps, kd, l0) < m * G else (lo, mid)
    assert pose(slider)[0] == pytest.approx(lo, abs=1e-7)
    assert abs(velocities(slider)[0]) < 1e-7
    out = np.zeros(1)
    ex.get_transmission_actuator_state_variables(slider, index, out)
    assert out[0] == pressure


def test_actuator_state_is_part_of_the_captured_state(scene):
    slider, index = hanging_slider(scene)
    ex.attach_displacement_control_actuator(slider, index, ex.DisplacementControlActuatorParams(
        target_displacement=0.3, stiffness=1e5, damping=900.0))
    ex.set_articulated_force_and_target_pose(slider, [0.0], [CT.FORCE], [0])
    run(scene, 0.1)
    saved = state_bytes(scene)

    def trajectory():
        out = []
        for _ in range(10):
            scene.step(0.01)
            out.append(pose(slider)[0])
        return out

    first = trajectory()
    ex.set_transmission_actuator_state_variables(slider, index, [0.6])
    ex.set_articulated_force_and_target_pose(slider, [5.0], [CT.FORCE], [0])
    scene.restore_state_from_bytes(saved)
    out = np.zeros(1)
    ex.get_transmission_actuator_state_variables(slider, index, out)
    assert out[0] == 0.3
    assert trajectory() == first  # bit for bit: the force went back to 0 as well
    # A state with the layout of other drives is refused.
    ex.add_linear_transmission(slider, ex.LinearTransmissionParams(joint_indices=[0], joint_coefficients=[1.0]))
    ex.attach_force_control_actuator(slider, 1, ex.ForceControlActuatorParams())
    with pytest.raises(k.Error):
        scene.restore_state_from_bytes(saved)


def test_transmission_misuse_is_refused_and_changes_nothing(scene):
    arm = spatial_arm(scene)
    rigid = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.1))
    lin = ex.LinearTransmissionParams
    tendon = ex.SpatialTendonParams
    single_dof = "A transmission's joints must be single-DoF (PRISMATIC or REVOLUTE) joints of the actor."
    for call, message in [
        (lambda: ex.add_linear_transmission(rigid, lin(joint_indices=[0], joint_coefficients=[1.0])),
         "Only applicable to articulated actors."),
        (lambda: ex.add_linear_transmission(None, lin()), "Only applicable to articulated actors."),
        (lambda: ex.add_linear_transmission(arm, lin()),
         "A linear transmission needs at least one joint and one coefficient per joint."),
        (lambda: ex.add_linear_transmission(arm, lin(joint_indices=[2, 3], joint_coefficients=[1.0])),
         "A linear transmission needs at least one joint and one coefficient per joint."),
        (lambda: ex.add_linear_transmission(arm, lin(joint_indices=[1], joint_coefficients=[1.0])), single_dof),
        (lambda: ex.add_linear_transmission(arm, lin(joint_indices=[4], joint_coefficients=[1.0])),
         single_dof[:-1] + ": joint_indices[0] is 4; valid indices are 0 to 3."),
        (lambda: ex.add_linear_transmission(arm, lin(joint_indices=[2], joint_coefficients=[math.nan])),
         "The coefficients of a transmission must be finite."),
        (lambda: ex.add_spatial_tendon(arm, tendon()),
         "A spatial tendon needs two adjacent waypoints or a linear-joint element."),
        (lambda: ex.add_spatial_tendon(arm, tendon(routing_elements=[waypoint(0, 0, 0, 0), linear_joint(0, 1.0)])),
         single_dof),
        (lambda: ex.add_spatial_tendon(arm, tendon(routing_elements=[waypoint(0, 0, 0, 0)])),
         "A spatial tendon needs two adjacent waypoints or a linear-joint element."),
        (lambda: ex.add_spatial_tendon(arm, tendon(routing_elements=[waypoint(0, 0, 0, 0), waypoint(4, 0, 0, 0)])),
         "A waypoint needs a link of the actor and a finite local position: routing_elements[1].index is 4; valid "
         "indices are 0 to 3."),
        (lambda: ex.add_spatial_tendon(arm, tendon(routing_elements=[waypoint(0, 0, 0, 0),
                                                                     waypoint(1, math.inf, 0, 0)])),
         "A waypoint needs a link of the actor and a finite local position."),
    ]:
        with pytest.raises(k.Error, match=ERROR_TEXT + re.escape(message) + "$"):
            call()
    first = ex.add_linear_transmission(arm, lin(joint_indices=[3], joint_coefficients=[1.0]))
    assert first == 0  # none of the refused calls added one
    no_transmission = "The transmission index does not name a transmission of the actor."
    size = ("The array must hold get_num_transmission_actuator_state_variables values (1 with an actuator, 0 "
            "without).")
    displacement = ex.DisplacementControlActuatorParams
    for call, message in [
        (lambda: ex.attach_force_control_actuator(arm, 1, ex.ForceControlActuatorParams()), no_transmission),
        (lambda: ex.attach_force_control_actuator(arm, -1, ex.ForceControlActuatorParams()), no_transmission),
        (lambda: ex.get_transmission_displacement(arm, 5), no_transmission),
        (lambda: ex.get_num_transmission_actuator_state_variables(rigid, 0), "Only applicable to articulated actors."),
        (lambda: ex.attach_displacement_control_actuator(arm, 0, displacement(stiffness=-1.0)),
         "A displacement-control actuator needs a finite target and a finite, non-negative stiffness and damping."),
        (lambda: ex.attach_displacement_control_actuator(arm, 0, displacement(damping=math.inf)),
         "A displacement-control actuator needs a finite target and a finite, non-negative stiffness and damping."),
        (lambda: ex.attach_force_control_actuator(arm, 0, ex.ForceControlActuatorParams(force=math.nan)),
         "A force-control actuator needs a finite force."),
        (lambda: ex.attach_mc_kibben_actuator(arm, 0, ex.McKibbenActuatorParams()),
         "A McKibben actuator needs a finite pressure, a finite non-negative minimum pressure, a positive thread "
         "length and number of wraps, a finite non-negative deflated stiffness and a finite deflated equilibrium "
         "length."),
        (lambda: ex.set_transmission_actuator_state_variables(arm, 0, [1.0]), size),
        (lambda: ex.get_transmission_displacement_jacobian(arm, 0, np.zeros(10)),
         "out_jacobian must hold one value per DoF of the actor (Actor.get_num_dofs): expected %d, given 10."
         % arm.get_num_dofs()),
    ]:
        with pytest.raises(k.Error, match=ERROR_TEXT + message.replace("(", r"\(").replace(")", r"\)") + "$"):
            call()
    assert ex.get_num_transmission_actuator_state_variables(arm, 0) == 0  # no actuator was attached
    ex.get_transmission_actuator_state_variables(arm, 0, np.zeros(0))
    ex.attach_force_control_actuator(arm, 0, ex.ForceControlActuatorParams(force=2.0))
    for values in ([1.0, 2.0], []):
        with pytest.raises(k.Error, match=ERROR_TEXT + "The array must hold"):
            ex.set_transmission_actuator_state_variables(arm, 0, values)
    with pytest.raises(k.Error, match=ERROR_TEXT + "The state variables must be finite.$"):
        ex.set_transmission_actuator_state_variables(arm, 0, [math.nan])
    out = np.zeros(1)
    ex.get_transmission_actuator_state_variables(arm, 0, out)
    assert out[0] == 2.0
    # Attaching again replaces the actuator.
    ex.attach_displacement_control_actuator(arm, 0, displacement(target_displacement=0.1))
    ex.get_transmission_actuator_state_variables(arm, 0, out)
    assert out[0] == 0.1
    with pytest.raises(TypeError, match="Incompatible argument type"):
        ex.get_transmission_displacement_jacobian(arm, 0, [0.0] * 11)
    with pytest.raises(TypeError, match="Incompatible argument type"):
        ex.get_transmission_actuator_state_variables(arm, 0, [0.0])
    assert arm.get_num_dofs() == 11
    scene.destroy_actor(arm)
    with pytest.raises(k.Error, match=ERROR_TEXT + "The actor has been destroyed.$"):
        ex.get_transmission_displacement(arm, 0)


# ---- Mixed force/pose control ------------------------------------------------------------------------

# A yaw joint at the base, then two pitch joints 0.4 m apart along x; each link's centre of mass
# 0.2 m along its x axis.
MASSES, INERTIAS = [1.0, 1.0, 0.5], [(0.01, 0.02, 0.03), (0.02, 0.01, 0.02), (0.01, 0.01, 0.01)]


def yaw_pitch_arm(scene, viscous=0.0, **controller):
    links = [link(parent=i - 1, mass=MASSES[i], com=(0.2, 0.0, 0.0), inertia=INERTIAS[i]) for i in range(3)]
    friction = k.ArticulatedJointFrictionParams(viscous=viscous)
    joints = [joint(J.REVOLUTE, axis=(0, 0, 1), friction=friction),
              joint(J.REVOLUTE, (0.4, 0, 0), (0, 1, 0), friction=friction),
              joint(J.REVOLUTE, (0.4, 0, 0), (0, 1, 0), friction=friction)]
    arm = scene.create_articulated_actor(links=links, joints=joints)
    if controller:
        arm.add_articulated_pose_controller(k.PoseControllerParams(**controller))
    return arm


def rot_y(a):
    return np.array([[math.cos(a), 0, math.sin(a)], [0, 1, 0], [-math.sin(a), 0, math.cos(a)]])


def yaw_inertia(q1, q2):
    """The inertia of the whole arm about the yaw axis with the pitch joints at q1, q2 (yaw 0)."""
    total, R, p = 0.0, np.eye(3), np.zeros(3)
    for i, angle in enumerate((0.0, q1, q2)):
        if i > 0:
            p = p + R @ np.array([0.4, 0.0, 0.0])
            R = R @ rot_y(angle)
        com = p + R @ np.array([0.2, 0.0, 0.0])
        I = R @ np.diag(INERTIAS[i]) @ R.T
        total += MASSES[i] * (com[0] ** 2 + com[1] ** 2) + I[2, 2]
    return total


def test_force_driven_joint_follows_its_torque_while_pose_driven_joints_hold(scene):
    scene.set_gravity(k.Real3(0, 0, 0))
    hold = k.PoseTrackingParams(stiffness=1e5, damping=2e3)
    arm = yaw_pitch_arm(scene, joint_tracking=[hold])
    q1, q2, torque = 0.3, -0.5, 0.4
    arm.set_articulated_pose_from_joints([0.0, q1, q2])  # the controller's target follows
    ex.set_articulated_force_and_target_pose(arm, np.array([torque, q1, q2]), [CT.FORCE, CT.SINGLE_DOF, CT.SINGLE_DOF],
                                             np.array([0, 1, 2], np.int32))
    dt, n = 0.005, 100
    run(scene, n * dt, dt)
    # The held arm turns as one body about the yaw axis: I w' = torque (the controller's spring on
    # the yaw joint is off: it would keep the joint at 0).
    expected = torque / yaw_inertia(q1, q2) * n * dt
    assert velocities(arm)[0] == pytest.approx(expected, rel=2e-4)
    assert pose(arm)[0] == pytest.approx(0.5 * expected * n * dt, rel=2e-2)  # backward Euler: (n + 1) / n
    np.testing.assert_allclose(pose(arm)[1:], [q1, q2], atol=1e-5)
    # The next call sets the whole channel set: without FORCE the yaw joint is pose-held again.
    ex.set_articulated_force_and_target_pose(arm, [0.0], [CT.SINGLE_DOF], [0])
    run(scene, 0.5, dt)
    np.testing.assert_allclose(pose(arm), [0.0, q1, q2], atol=1e-4)
    # A force alone needs no controller.
    arm.remove_articulated_pose_controller()
    ex.set_articulated_force_and_target_pose(arm, [torque], [CT.FORCE], [0])


@pytest.mark.parametrize("channel", [CT.LINK_POS, CT.LINK_ROT])
def test_link_targets_move_a_link_to_a_world_position_or_rotation(scene, channel):
    scene.set_gravity(k.Real3(0, 0, 0))
    # Gains on link 2 only, of the channel's kind (the controller's other springs would pull towards
    # its target pose); joint friction stops the motions a single target leaves free.
    gains = [k.PoseTrackingParams()] * 2 + [k.PoseTrackingParams(stiffness=50.0, damping=10.0)]
    arm = yaw_pitch_arm(scene, viscous=0.5,
                        **{"link_pos_tracking" if channel == CT.LINK_POS else "link_rot_tracking": gains})
    goal = [0.5, 0.4, -0.7]
    arm.set_articulated_pose_from_joints(goal)
    R_goal, p_goal = link_frames(arm, 3)[2]
    arm.set_articulated_pose_from_joints([0.0, 0.0, 0.0])
    values = p_goal if channel == CT.LINK_POS else matrix_rotvec(R_goal)
    ex.set_articulated_force_and_target_pose(arm, list(values), [channel], [2])
    run(scene, 4.0)
    R, p = link_frames(arm, 3)[2]
    if channel == CT.LINK_POS:  # the link frame's origin
        np.testing.assert_allclose(p, p_goal, atol=1e-5)
    else:
        assert np.linalg.norm(matrix_rotvec(R_goal.T @ R)) < 1e-5


def test_mixed_control_rules_are_refused_and_change_nothing(scene):
    arm = yaw_pitch_arm(scene)
    ball = scene.create_articulated_actor(links=[link(), link(parent=0)], joints=[joint(J.HARD), joint(J.SPHERICAL)])
    rigid = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.1))
    ex.set_articulated_force_and_target_pose(arm, [0.2], [CT.FORCE], [1])
    before = state_bytes(scene)
    unique = ("Control indices must be unique within their control groups (SINGLE_DOF and FORCE share the DoF "
              "indices; LINK_POS and LINK_ROT each take a link once).")
    size = ("The size of target must be the number of values the control types consume (1 for SINGLE_DOF and "
            "FORCE, 3 for LINK_POS and LINK_ROT).")
    pair = ("A link-joint pair cannot be controlled by both link-level (LINK_POS, LINK_ROT) and DoF-level "
            "(SINGLE_DOF) controls simultaneously.")
    no_controller = "SINGLE_DOF, LINK_POS and LINK_ROT channels need a pose controller on the actor."
    cases = [
        ((rigid, [1.0], [CT.FORCE], [0]), "Only applicable to articulated actors."),
        ((None, [1.0], [CT.FORCE], [0]), "Only applicable to articulated actors."),
        ((arm, [1.0], [CT.FORCE], [0, 1]), "dof_or_link_indices must have the same size as control_types."),
        ((arm, [1.0, 2.0], [CT.FORCE], [0]), size),
        ((arm, [1.0, 2.0], [CT.LINK_POS], [0]), size),
        ((arm, [1.0], [CT.COUNT], [0]), "A control type must be SINGLE_DOF, LINK_POS, LINK_ROT or FORCE."),
        ((arm, [math.inf], [CT.FORCE], [0]), "The target values must be finite."),
        ((arm, [1.0], [CT.FORCE], [3]), "A DoF index of a SINGLE_DOF or FORCE channel is out of range."),
        ((arm, [1.0], [CT.FORCE], [-1]), "A DoF index of a SINGLE_DOF or FORCE channel is out of range."),
        ((arm, [0, 0, 0], [CT.LINK_ROT], [3]), "A link index of a LINK_POS or LINK_ROT channel is out of range."),
        ((ball, [1.0], [CT.FORCE], [1]),
         "SINGLE_DOF and FORCE channels need the DoF of a single-DoF (PRISMATIC or REVOLUTE) joint."),
        ((arm, [1.0, 2.0], [CT.FORCE, CT.FORCE], [0, 0]), unique),
        ((arm, [1.0, 2.0], [CT.FORCE, CT.SINGLE_DOF], [2, 2]), unique),
        ((arm, [0.0] * 6, [CT.LINK_POS, CT.LINK_POS], [1, 1]), unique),
        ((arm, [0.0] * 6, [CT.LINK_ROT, CT.LINK_ROT], [2, 2]), unique),
        ((arm, [0.0] * 4, [CT.SINGLE_DOF, CT.LINK_POS], [2, 2]), pair),
        ((arm, [0.0] * 4, [CT.LINK_ROT, CT.SINGLE_DOF], [1, 1]), pair),
        ((arm, [0.0], [CT.SINGLE_DOF], [1]), no_controller),
        ((arm, [0.0] * 3, [CT.LINK_POS], [1]), no_controller),
    ]
    for args, message in cases:
        with pytest.raises(k.Error, match=ERROR_TEXT + message.replace("(", r"\(").replace(")", r"\)") + "$"):
            ex.set_articulated_force_and_target_pose(*args)
        assert state_bytes(scene) == before
    # Accepted forms: a position and a rotation target of one link, a DoF of another joint; plain lists
    # and a DynamicArrayControlType alike.
    arm.add_articulated_pose_controller(k.PoseControllerParams())
    types = ex.DynamicArrayControlType([CT.LINK_POS, CT.LINK_ROT, CT.SINGLE_DOF, CT.FORCE])
    ex.set_articulated_force_and_target_pose(arm, [0.0] * 8, types, [2, 2, 1, 0])
    target = np.zeros(3)
    arm.get_articulated_target_pose(target)
    assert target[1] == 0.0
    with pytest.raises(TypeError):
        ex.set_articulated_force_and_target_pose(arm, [1.0], [3], [0])  # an int is not a ControlType
    with pytest.raises(TypeError):
        ex.set_articulated_force_and_target_pose(arm, [1.0], [CT.FORCE])


# ---- Newton-Euler inertia --------------------------------------------------------------------------

def one_step_dynamics(scene, arm, links, q, dq, dt):
    """Steps once from (q, dq); returns M, C, J^T F at the start, J^T F at the end and the acceleration."""
    n = arm.get_num_dofs()
    arm.set_articulated_pose_from_joints(q)
    arm.set_articulated_joint_velocities(dq)
    terms = ex.create_newton_euler_terms(arm)
    m, c, jac, jtf = np.zeros(n * n), np.zeros(n), np.zeros(6 * links * n), np.zeros(n)
    terms.compute(dt, q, dq, m, c, jac, jtf)
    scene.step(dt)
    acceleration = (velocities(arm) - dq) / dt
    jtf_end = np.zeros(n)
    terms.compute(dt, pose(arm), np.zeros(n), np.zeros(n * n), np.zeros(n), jac, jtf_end)
    ex.destroy_newton_euler_terms(terms)
    return m.reshape(n, n), c, jtf, jtf_end, acceleration


# Without gravity, the spatial arm (3D rotations included); with gravity, the revolute arm, whose
# joint forces at the step's end need no change of tangent convention.
@pytest.mark.parametrize("make, links, gravity", [(spatial_arm, 4, 0.0), (yaw_pitch_arm, 3, G)])
def test_newton_euler_inertia_steps_by_the_newton_euler_terms(scene, make, links, gravity):
    scene.set_gravity(k.Real3(0, -gravity, 0))
    arm = make(scene)
    n = arm.get_num_dofs()
    assert ex.is_newton_euler_inertia_enabled(arm) is False
    rng = np.random.default_rng(11)
    q, dq, dt = rng.uniform(-1.0, 1.0, n), rng.uniform(-2.0, 2.0, n), 1e-3
    ex.enable_newton_euler_inertia(arm, True)
    assert ex.is_newton_euler_inertia_enabled(arm) is True
    m, c, jtf, jtf_end, a = one_step_dynamics(scene, arm, links, q, dq, dt)
    # M (q'_1 - q'_0)/h + C(q_0, q'_0) = tau, with gravity at the step's end (implicit), the velocity
    # products at its start: C holds the start's gravity, so the end's replaces it.
    residual = m @ a + c + jtf - jtf_end
    assert np.abs(residual).max() < 1e-6 * np.abs(m @ a).max()
    # The links' inertia through forward kinematics integrates otherwise.
    ex.enable_newton_euler_inertia(arm, False)
    m, c, jtf, jtf_end, a = one_step_dynamics(scene, arm, links, q, dq, dt)
    assert np.abs(m @ a + c + jtf - jtf_end).max() > 1e-4 * np.abs(m @ a).max()


def test_newton_euler_inertia_switch_misuse(scene):
    rigid = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.1))
    for call in (lambda: ex.enable_newton_euler_inertia(rigid, True), lambda: ex.is_newton_euler_inertia_enabled(None)):
        with pytest.raises(k.Error, match=ERROR_TEXT + "Only applicable to articulated actors.$"):
            call()
    arm = yaw_pitch_arm(scene)
    ex.enable_newton_euler_inertia(arm, None)  # None is false
    assert ex.is_newton_euler_inertia_enabled(arm) is False
    scene.destroy_actor(arm)
    with pytest.raises(k.Error, match=ERROR_TEXT + "The actor has been destroyed.$"):
        ex.enable_newton_euler_inertia(arm, True)
