"""Articulated actors: creation (record and keyword forms), poses, velocities and the pose
arithmetic of their joints, a pendulum and a free fall against closed forms, state capture, and the
errors of misuse."""

import math

import numpy as np
import pytest

import kelvo_physics_double as k

ERROR_TEXT = r"^.+\(\d+\): "
J = k.ArticulatedJointType


@pytest.fixture
def scene(no_context):
    k.initialize(0)
    yield k.create_scene("articulated")


def at(x=0.0, y=0.0, z=0.0):
    return k.TransformRT(translation=k.Real3(x, y, z))


def link(parent=-1, mass=1.0, com=(0.0, 0.0, 0.0), inertia=1e-3, **kw):
    return k.ArticulatedLinkParams(parent_link=parent, mass=mass, center_of_mass=k.Real3(*com),
                                   moment_of_inertia=k.Real6(inertia, 0.0, 0.0, inertia, 0.0, inertia), **kw)


def joint(type_, at_=(0.0, 0.0, 0.0), axis=(0.0, 0.0, 1.0), **kw):
    return k.ArticulatedJointParams(type=type_, parent_link_from_joint=at(*at_), axis=k.Real3(*axis), **kw)


def pendulum(scene, length=0.5, **kw):
    """A point-like mass hanging at `length` below a revolute joint about z."""
    return scene.create_articulated_actor(links=[link(com=(0.0, -length, 0.0), inertia=1e-6)],
                                          joints=[joint(J.REVOLUTE)], **kw)


def pose_of(actor, n):
    out = np.zeros(n)
    actor.get_articulated_pose(out)
    return out


def test_default_call_and_both_forms(scene):
    assert k.ArticulatedActorParams().joint_velocities is None
    with pytest.raises(k.Error, match=ERROR_TEXT + "An articulated actor needs at least one link."):
        scene.create_articulated_actor()
    assert scene.get_num_actors() == 0
    kw = dict(name="arm", links=[link(com=(0.0, -0.5, 0.0))], joints=[joint(J.REVOLUTE)], joint_velocities=[0.25])
    by_record = scene.create_articulated_actor(k.ArticulatedActorParams(**kw))
    by_keyword = scene.create_articulated_actor(**kw)
    for actor in (by_record, by_keyword):
        assert actor.get_type() == k.ActorType.ARTICULATED
        assert actor.get_name() == "arm"
        assert not actor.is_static()
        assert actor.get_mass() == 1.0
        v = np.zeros(1)
        actor.get_articulated_joint_velocities(v)
        assert v[0] == 0.25
        limits = k.DynamicArrayReal2([k.Real2(0.0, 0.0)])
        actor.get_articulated_dof_limits(limits)
        assert (limits[0][0], limits[0][1]) == (-math.inf, math.inf)
    assert scene.get_num_actors() == 4  # each actor and its nested link actor


ROUND_TRIP_CASES = [
    (J.FREE, [0.1, -2.0, 3.0, 0.3, -1.2, 0.7], [-1.0, 0.5, 2.0, -2.1, 0.4, 1.1]),
    (J.PRISMATIC, [0.25], [-1.75]),
    (J.REVOLUTE, [0.5], [7.5]),
    (J.SPHERICAL, [2.0, 1.0, -0.5], [-0.3, -1.9, 1.2]),
    (J.HARD, [], []),
]


@pytest.mark.parametrize("type_,pose,pose2", ROUND_TRIP_CASES)
def test_pose_arithmetic_round_trips(scene, type_, pose, pose2):
    actor = scene.create_articulated_actor(links=[link()], joints=[joint(type_, axis=(0.0, 0.6, 0.8))])
    n = len(pose)
    delta, back = np.zeros(n), np.zeros(n)
    actor.compute_articulated_pose_delta(pose, pose2, delta)
    actor.add_articulated_delta_to_pose(pose, delta, back)
    np.testing.assert_allclose(back, pose2, atol=1e-12)  # pose (+) (pose2 (-) pose) = pose2
    trans, rot = np.zeros(1), np.zeros(1)
    actor.get_articulated_pose_distance(pose, pose, trans, rot)
    assert (trans[0], rot[0]) == (0.0, 0.0)
    actor.get_articulated_pose_distance(pose, pose2, trans, rot)
    moves = {J.FREE: (True, True), J.PRISMATIC: (True, False), J.REVOLUTE: (False, True),
             J.SPHERICAL: (False, True), J.HARD: (False, False)}[type_]
    assert (trans[0] > 0.0, rot[0] > 0.0) == moves


def test_pose_from_links_reads_back_the_joint_pose(scene):
    actor = scene.create_articulated_actor(
        links=[link(), link(parent=0, parent_joint_from_link=at(0.0, -0.3, 0.0)),
               link(parent=1, parent_joint_from_link=at(0.0, -0.2, 0.0))],
        joints=[joint(J.FREE), joint(J.REVOLUTE, (0.0, -0.1, 0.0), (1.0, 0.0, 0.0)),
                joint(J.SPHERICAL, (0.0, -0.3, 0.0))])
    pose = np.array([0.1, 0.2, -0.3, 0.4, -0.2, 0.6, 0.9, -0.5, 0.3, 0.2])
    actor.set_articulated_pose_from_joints(pose)
    links = k.DynamicArrayTransformRT([k.TransformRT()] * 3)
    actor.get_articulated_link_transforms(links)
    actor.set_articulated_pose_from_joints(np.zeros(10))
    actor.set_articulated_pose_from_links(links)
    np.testing.assert_allclose(pose_of(actor, 10), pose, atol=1e-12)
    # The root link sits where its free joint puts it in the root frame.
    assert list(links[0].translation) == pytest.approx([0.1, 0.2, -0.3])


def pendulum_on_welded_base(scene, length=0.5):
    """The pendulum below a root link welded to the world that has no shape and no mass (a robot's
    base as model files often give it)."""
    return scene.create_articulated_actor(
        links=[k.ArticulatedLinkParams(name="base"), link(parent=0, com=(0.0, -length, 0.0), inertia=1e-6)],
        joints=[joint(J.HARD, (0.3, 1.0, 0.0)), joint(J.REVOLUTE, (0.1, 0.0, 0.0))])


@pytest.mark.parametrize("welded_base", [False, True], ids=["alone", "on a massless welded base"])
def test_small_angle_pendulum_period(scene, welded_base):
    g = -scene.get_gravity()[1]
    length, amplitude, h = 0.5, 0.01, 1e-3
    actor = (pendulum_on_welded_base if welded_base else pendulum)(scene, length)
    assert actor.get_mass() == 1.0
    actor.set_articulated_pose_from_joints([amplitude])
    period = 2.0 * math.pi * math.sqrt(length / g)
    q, t, previous, crossings = np.zeros(1), 0.0, amplitude, []
    while len(crossings) < 3:
        scene.step(h)
        t += h
        actor.get_articulated_pose(q)
        if (previous < 0.0) != (q[0] < 0.0):
            crossings.append(t - h * q[0] / (q[0] - previous))
        previous = q[0]
    assert crossings[2] - crossings[0] == pytest.approx(period, rel=0.01)
    if welded_base:
        links = k.DynamicArrayTransformRT([k.TransformRT()] * 2)
        actor.get_articulated_link_transforms(links)
        assert list(links[0].translation) == [0.3, 1.0, 0.0]


def test_free_root_falls_as_backward_euler_says(scene):
    gy = scene.get_gravity()[1]
    actor = scene.create_articulated_actor(links=[link(), link(parent=0)],
                                           joints=[joint(J.FREE), joint(J.REVOLUTE, (0.2, 0.0, 0.0))])
    h, n = 0.01, 20
    for _ in range(n):
        scene.step(h)
    pose = pose_of(actor, 7)
    # v_{i+1} = v_i + h g, x_{i+1} = x_i + h v_{i+1}: after n steps x = g h² n (n + 1) / 2.
    assert pose[1] == pytest.approx(gy * h * h * n * (n + 1) / 2, rel=1e-9)
    np.testing.assert_allclose(pose[[0, 2, 3, 4, 5, 6]], 0.0, atol=1e-12)


@pytest.mark.parametrize("abs_tol", [None, 1e-8], ids=["default solver", "tight solver"])
def test_free_floating_chain_keeps_its_momentum_to_the_solver_tolerance(scene, abs_tol):
    """Without gravity nothing acts on a free-floating chain from outside. Each converged step leaves the
    root's translation residual, the chain's momentum change over the step divided by h, within the total
    mass times abs_tol, so the momentum changes by at most M abs_tol per second."""
    scene.set_gravity(k.Real3(0, 0, 0))
    params = scene.get_solver_params()
    if abs_tol is not None:
        params.non_linear_solver.abs_tol = abs_tol
        params.non_linear_solver.rel_tol = 0.0
        params.non_linear_solver.max_iter = 50
        scene.set_solver_params(params)
    actor = scene.create_articulated_actor(
        links=[link(mass=2.0, inertia=0.05), link(0, 1.0, (0.2, 0.0, 0.0), 0.02), link(1, 0.5, (0.2, 0.0, 0.0), 0.01),
               link(2, 0.7, (0.2, 0.0, 0.0), 0.01)],
        joints=[joint(J.FREE), joint(J.REVOLUTE, (0.2, 0.0, 0.0), (0.0, 1.0, 1.0)),
                joint(J.REVOLUTE, (0.4, 0.0, 0.0), (1.0, 0.0, 1.0)), joint(J.REVOLUTE, (0.4, 0.0, 0.0))],
        joint_velocities=[0.3, -0.2, 0.1, 1.0, -2.0, 3.0, 3.0, -2.0, 2.5])
    mass = actor.get_mass()
    p0 = mass * np.array(actor.get_linear_velocity())
    h, seconds = 1e-3, 2.0
    start = pose_of(actor, 9)
    for _ in range(int(round(seconds / h))):
        scene.step(h)
        assert scene.get_solver_stats().convergence_status == k.ConvergenceStatus.CONVERGED
    assert np.abs(pose_of(actor, 9)[6:] - start[6:]).max() > 0.1  # the links turned against each other
    drift = np.linalg.norm(mass * np.array(actor.get_linear_velocity()) - p0)
    assert drift <= mass * params.non_linear_solver.abs_tol * seconds


def test_link_shapes_rest_on_a_rigid_plane(scene):
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
    radius = 0.1
    ball = k.ArticulatedLinkParams(shape=k.create_sphere_shape(k.Real3(0, 0, 0), radius), mass=1.0)
    actor = scene.create_articulated_actor(links=[ball], joints=[joint(J.FREE)],
                                           world_from_root=at(0.0, 0.3, 0.0))
    for _ in range(480):
        scene.step(1.0 / 240.0)
    links = k.DynamicArrayTransformRT([k.TransformRT()])
    actor.get_articulated_link_transforms(links)
    assert links[0].translation[1] == pytest.approx(radius, abs=3e-3)
    v = np.zeros(6)
    actor.get_articulated_joint_velocities(v)
    assert np.abs(v).max() < 1e-2


def test_state_restore_covers_joint_coordinates_bit_exactly(scene):
    actor = pendulum(scene, joint_velocities=[1.0])
    for _ in range(5):
        scene.step(1.0 / 60.0)
    state = k.DynamicArrayUint8()
    scene.capture_state_to_bytes(state)
    state = bytes(np.asarray(state))

    def run():
        out = []
        for _ in range(10):
            scene.step(1.0 / 60.0)
            out.append(pose_of(actor, 1)[0])
        return out

    first = run()
    scene.restore_state_from_bytes(state)
    assert run() == first
    bad = bytearray(state)
    bad[-8:] = np.array([np.nan]).tobytes()
    before = pose_of(actor, 1)
    with pytest.raises(k.Error, match="not finite"):
        scene.restore_state_from_bytes(bytes(bad))
    np.testing.assert_array_equal(pose_of(actor, 1), before)


def test_misuse_is_refused_with_its_message(scene):
    bad_joint_cases = [
        (dict(links=[link()], joints=[]), "needs one joint per link"),
        (dict(links=[link()], joints=[joint(J.INVALID)]), "invalid type"),
        (dict(links=[link()], joints=[joint(J.REVOLUTE, axis=(0.0, 0.0, 0.0))]), "non-zero and finite"),
        (dict(links=[link(parent=1), link()], joints=[joint(J.HARD)] * 2), "listed before it"),
        # A link that moves needs a mass; only one welded to the world may go without.
        (dict(links=[k.ArticulatedLinkParams()], joints=[joint(J.REVOLUTE)]), "needs a mass"),
        (dict(links=[link(), k.ArticulatedLinkParams(parent_link=0)], joints=[joint(J.REVOLUTE), joint(J.HARD)]),
         "needs a mass"),
        (dict(links=[link()], joints=[joint(J.REVOLUTE)], joint_velocities=[1.0, 2.0]), "one value per DoF"),
    ]
    for kw, message in bad_joint_cases:
        with pytest.raises(k.Error, match=message):
            scene.create_articulated_actor(**kw)
    assert scene.get_num_actors() == 0

    actor = pendulum(scene)
    for call, message in [
        (lambda: actor.get_articulated_pose(np.zeros(2)), "one value per DoF"),
        (lambda: actor.set_articulated_pose_from_joints([math.nan]), "must be finite"),
        (lambda: actor.set_articulated_joint_velocities([1.0, 2.0]), "one value per DoF"),
        (lambda: actor.get_articulated_link_transforms(k.DynamicArrayTransformRT()), "one transform per link"),
        (lambda: actor.set_articulated_joint_inertia_params([-1.0]), "finite and non-negative"),
        (lambda: actor.set_articulated_joint_friction_params([k.ArticulatedJointFrictionParams(viscous=math.inf)]),
         "finite and non-negative"),
        (lambda: actor.set_articulated_joint_friction_params([]), "one value per joint"),
        (lambda: actor.get_articulated_pose_distance([0.0], [0.0], np.zeros(2), np.zeros(1)), "one value per joint"),
        (lambda: actor.set_velocity(k.Real3(0, 0, 0), k.Real3(0, 0, 0)), "not supported by articulated actors"),
    ]:
        with pytest.raises(k.Error, match=message):
            call()
    assert pose_of(actor, 1)[0] == 0.0
    actor.set_articulated_joint_inertia_params(np.array([0.5]))
    assert list(actor.get_articulated_joint_inertia_params()) == [0.5]

    rigid = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 1.0))
    with pytest.raises(k.Error, match="Only applicable to articulated actors."):
        rigid.get_articulated_pose(np.zeros(1))
    for each in (actor, rigid):
        assert not each.is_nested_link_actor() and not each.is_nested_soft_actor()
        with pytest.raises(k.Error, match="Only applicable to nested link or nested soft actors"):
            each.get_articulated_actor()
    scene.destroy_actor(actor)
    with pytest.raises(k.Error, match="The actor has been destroyed."):
        actor.get_articulated_pose(np.zeros(1))
    scene.step(1.0 / 60.0)


def arm(scene, n=7):
    """An upright chain of n revolute joints with alternating axes."""
    links = [link(parent=i - 1, com=(0.0, 0.1, 0.0), inertia=0.004) for i in range(n)]
    joints = [joint(J.REVOLUTE, (0.0, 0.0 if i == 0 else 0.2, 0.0), (0.0, 0.0, 1.0) if i % 2 == 0 else (1.0, 0.0, 0.0))
              for i in range(n)]
    return scene.create_articulated_actor(links=links, joints=joints)


def test_pose_controller_lifecycle_and_parameters(scene):
    actor = arm(scene, 3)
    assert not actor.has_articulated_pose_controller()
    with pytest.raises(TypeError):
        actor.add_articulated_pose_controller(None)
    for call in (actor.remove_articulated_pose_controller, lambda: actor.get_articulated_target_pose(np.zeros(3)),
                 lambda: actor.set_articulated_target_pose([0.0] * 3), actor.get_articulated_controller_force):
        with pytest.raises(k.Error, match="no pose controller"):
            call()
    actor.set_articulated_pose_from_joints([0.1, 0.2, 0.3])
    actor.add_articulated_pose_controller(k.PoseControllerParams())
    assert actor.has_articulated_pose_controller()
    with pytest.raises(k.Error, match="Only one pose controller is allowed per actor."):
        actor.add_articulated_pose_controller(k.PoseControllerParams())
    target = np.zeros(3)
    actor.get_articulated_target_pose(target)
    assert list(target) == [0.1, 0.2, 0.3]  # the current pose

    gains = k.PoseTrackingParams(stiffness=10.0, damping=1.0, saturation=0.5)
    actor.set_articulated_pose_controller_params(k.PoseControllerParams(link_pos_tracking=[gains]))
    out = k.PoseControllerParams(3)
    actor.get_articulated_pose_controller_params(out)
    assert list(out.link_pos_tracking) == [gains] * 3  # broadcast
    assert list(out.joint_tracking) == [k.PoseTrackingParams()] * 3
    with pytest.raises(k.Error, match="pre-sized"):
        actor.get_articulated_pose_controller_params(k.PoseControllerParams())
    for bad, message in [(k.PoseControllerParams(joint_tracking=[gains] * 2), "empty, of size 1"),
                         (k.PoseControllerParams(joint_tracking=[k.PoseTrackingParams(stiffness=-1.0)]),
                          "non-negative"),
                         (k.PoseControllerParams(joint_tracking=[k.PoseTrackingParams(saturation=0.0)]), "non-zero")]:
        with pytest.raises(k.Error, match=message):
            actor.set_articulated_pose_controller_params(bad)
    actor.get_articulated_pose_controller_params(out)
    assert list(out.link_pos_tracking) == [gains] * 3  # a refused call changes nothing
    with pytest.raises(k.Error, match="must be finite"):
        actor.reset_articulated_target_pose([0.0, math.nan, 0.0])
    # Targets given as link transforms read back as the joint pose they stand for.
    frames = k.DynamicArrayTransformRT([k.TransformRT()] * 3)
    actor.get_articulated_link_transforms(frames)  # at the pose (0.1, 0.2, 0.3)
    actor.reset_articulated_target_pose([0.0] * 3)
    actor.reset_articulated_target_link_transforms(frames)
    actor.get_articulated_target_pose(target)
    np.testing.assert_allclose(target, [0.1, 0.2, 0.3], atol=1e-12)
    back = k.DynamicArrayTransformRT([k.TransformRT()] * 3)
    actor.get_articulated_target_link_transforms(back)
    for a, b in zip(frames, back):
        np.testing.assert_allclose(list(a.translation), list(b.translation), atol=1e-12)
    with pytest.raises(k.Error, match="one transform per link"):
        actor.set_articulated_target_link_transforms(k.DynamicArrayTransformRT([k.TransformRT()]))
    with pytest.raises(k.Error, match="not registered"):
        actor.get_articulated_controller_force()
    actor.remove_articulated_pose_controller()
    assert not actor.has_articulated_pose_controller()
    with pytest.raises(k.Error, match="no pose controller"):
        actor.remove_articulated_pose_controller()
    rigid = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 1.0))
    with pytest.raises(k.Error, match="Only applicable to articulated actors."):
        rigid.has_articulated_pose_controller()


def test_seven_joint_arm_reaches_and_holds_its_target_against_gravity(scene):
    actor = arm(scene)
    actor.add_articulated_pose_controller(
        k.PoseControllerParams(joint_tracking=[k.PoseTrackingParams(stiffness=1e6, damping=2e3)]))
    query = actor.register_query(k.QueryType.ARTICULATED_CONTROLLER_FORCE)
    target = np.array([0.5, -0.4, 0.3, 0.8, -0.6, 0.2, 0.7])
    actor.set_articulated_target_pose(target)
    for _ in range(200):
        scene.step(0.005)
    np.testing.assert_allclose(pose_of(actor, 7), target, atol=1e-3)
    for _ in range(200):
        scene.step(0.005)
    np.testing.assert_allclose(pose_of(actor, 7), target, atol=1e-3)
    v = np.zeros(7)
    actor.get_articulated_joint_velocities(v)
    assert np.abs(v).max() < 1e-3
    # At rest the controller carries the weight: its force on joint i balances the moment of the
    # weights of links i.. about the joint's axis.
    force = np.asarray(actor.get_articulated_controller_force())
    frames = k.DynamicArrayTransformRT([k.TransformRT()] * 7)
    actor.get_articulated_link_transforms(frames)
    def rot(q, v):
        x, y, z, w = list(q)
        u, v = np.array([x, y, z]), np.asarray(v)
        return v + 2.0 * w * np.cross(u, v) + 2.0 * np.cross(u, np.cross(u, v))

    origins = [np.asarray(frames[i].translation) for i in range(7)]
    coms = [origins[i] + rot(frames[i].rotation, (0.0, 0.1, 0.0)) for i in range(7)]
    weight = np.asarray(scene.get_gravity())
    for i in range(7):
        axis = rot(frames[i].rotation, (0.0, 0.0, 1.0) if i % 2 == 0 else (1.0, 0.0, 0.0))
        moment = sum(np.cross(coms[l] - origins[i], weight) for l in range(i, 7)) @ axis
        assert force[i] == pytest.approx(-moment, rel=1e-3, abs=1e-6)
    actor.cancel_query(query)
    with pytest.raises(k.Error, match="not registered"):
        actor.get_articulated_controller_force()
