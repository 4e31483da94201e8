"""Back-propagation through articulated actors: adjoint gradients of the pose, joint velocities and
pose-controller inputs against central differences of re-simulated losses, the articulated gradient
conversions against numerical derivatives, and misuse."""
import numpy as np
import pytest

import kelvo_physics_double as k
from test_contacts import converge_tightly
from test_diffsim_backprop import DT, as_array, compose, ctx, transform  # noqa: F401 (the fixture)
from test_experimental_actors import rod_params, rod_shape

D = k.diffsim
J = k.ArticulatedJointType


def link(parent=-1, mass=1.0, com=(0.0, -0.5, 0.0), inertia=(2e-3, 1e-3, 3e-3)):
    return k.ArticulatedLinkParams(parent_link=parent, mass=mass, center_of_mass=k.Real3(*com),
                                   moment_of_inertia=k.Real6(inertia[0], 0.0, 0.0, inertia[1], 0.0, inertia[2]))


def joint(type_, at=(0.0, 0.0, 0.0), axis=(0.0, 0.0, 1.0)):
    return k.ArticulatedJointParams(type=type_, parent_link_from_joint=k.TransformRT(translation=k.Real3(*at)),
                                    axis=k.Real3(*axis))


# ---- scenarios: joint types, initial pose, joint velocities, controller target and target velocity --

def revolute_pendulum(scene):
    return scene.create_articulated_actor(links=[link()], joints=[joint(J.REVOLUTE)])


def double_pendulum(scene):
    # a revolute joint about z carrying a spherical one: 3D rotations and a chain
    return scene.create_articulated_actor(
        links=[link(), link(parent=0, mass=0.5, com=(0.0, -0.3, 0.1))],
        joints=[joint(J.REVOLUTE), joint(J.SPHERICAL, at=(0.0, -0.5, 0.0))])


SCENARIOS = {
    "revolute": (revolute_pendulum, np.array([0.4]), np.array([0.7]), np.array([-0.2]), np.array([0.3])),
    "revolute_spherical": (double_pendulum, np.array([0.4, 0.3, -0.5, 0.2]), np.array([0.7, -0.4, 0.6, 0.2]),
                           np.array([-0.2, 0.1, 0.2, -0.3]), np.array([0.3, 0.1, -0.2, 0.4])),
}
W_POSE = np.array([0.7, -0.4, 1.1, 0.3])
INPUTS = ("pose", "velocity", "target", "target_velocity")


def controlled(actor, inputs):
    """The actor under a pose controller, in the pose, joint velocities, target and target velocity of
    `inputs`."""
    actor.add_articulated_pose_controller(
        k.PoseControllerParams(joint_tracking=[k.PoseTrackingParams(stiffness=40.0, damping=2.0)]))
    actor.set_articulated_pose_from_joints(inputs["pose"])
    actor.set_articulated_joint_velocities(inputs["velocity"])
    actor.set_articulated_target_pose(inputs["target"])
    actor.set_articulated_target_velocity(inputs["target_velocity"])
    return actor


def simulate(name, steps, deltas=None):
    """Steps the pendulum under its pose controller from the scenario's inputs (each moved by
    `deltas[input]`); returns the loss w . pose (rotations as rotation vectors), the scene, the actor
    and the captured states (before the first step, after each)."""
    make, pose, velocity, target, target_velocity = SCENARIOS[name]
    deltas = deltas or {}
    inputs = {"pose": pose, "velocity": velocity, "target": target, "target_velocity": target_velocity}
    inputs = {key: value + deltas.get(key, 0.0) for key, value in inputs.items()}
    scene = k.create_scene(name)
    converge_tightly(scene)
    actor = controlled(make(scene), inputs)
    states = [scene.capture_state()]
    for _ in range(steps):
        scene.step(DT)
        states.append(scene.capture_state())
    n = len(pose)
    out_pose = np.zeros(n)
    actor.get_articulated_pose(out_pose)
    return W_POSE[:n] @ out_pose, scene, actor, states


def adjoint_gradients(name, steps):
    """The loss's gradients by the inputs (rotations as rotation vectors) by back-propagation; the
    controller inputs' gradients summed over the steps, as the target is held over them."""
    _, scene, actor, states = simulate(name, steps)
    n = len(SCENARIOS[name][1])
    end_pose = np.zeros(n)
    actor.get_articulated_pose(end_pose)
    D.make_scene_differentiable(scene)
    D.reset_back_propagation(scene)
    grads = {key: np.zeros(n) for key in INPUTS}
    readers = {"target": D.set_articulated_target_pose_backward,
               "target_velocity": D.set_articulated_target_velocity_backward}
    for step in range(steps, 0, -1):
        D.prepare_back_propagate(scene, states[step], states[step - 1])
        if step == steps:
            # the loss reads rotation vectors: its gradient in the tangent form at the end pose
            w = W_POSE[:n].copy()
            D.convert_articulated_gradient_rotation_vector_to_lie(actor, end_pose, w)
            D.get_articulated_pose_backward(actor, w)
        D.back_propagate(scene)
        for key, reader in readers.items():
            out = np.zeros(n)
            reader(actor, out)
            grads[key] += out
    D.set_articulated_pose_from_joints_backward(actor, grads["pose"])
    D.set_articulated_joint_velocities_backward(actor, grads["velocity"])
    # the target and the start pose are rotation vectors for the differences below
    D.convert_articulated_gradient_lie_to_rotation_vector(actor, SCENARIOS[name][1], grads["pose"])
    D.convert_articulated_gradient_lie_to_rotation_vector(actor, SCENARIOS[name][3], grads["target"])
    return grads


def central_differences(name, steps, key, h=1e-6):
    n = len(SCENARIOS[name][1])
    grad = np.zeros(n)
    for i in range(n):
        e = np.zeros(n)
        e[i] = h
        grad[i] = (simulate(name, steps, {key: e})[0] - simulate(name, steps, {key: -e})[0]) / (2 * h)
    return grad


@pytest.mark.parametrize("name", SCENARIOS)
@pytest.mark.parametrize("steps", [1, 50])
def test_gradients_match_central_differences(ctx, name, steps):
    grads = adjoint_gradients(name, steps)
    for key in INPUTS:
        fd = central_differences(name, steps, key)
        scale = np.max(np.abs(fd))
        assert scale > 1e-6, key
        assert np.max(np.abs(grads[key] - fd)) <= 1e-5 * scale, (key, grads[key], fd)


# ---- a rigid ball hitting a pendulum: dynamic rigid and articulated actors in one scene --------------

W_BALL = np.array([0.7, -0.4, 1.1, 0.3, -0.5, 0.2, 0.6])
BALL = {"ball_pose": np.array([0.35, -0.45, 0.02, 0.0, 0.0, 0.0]), "ball_velocity": np.array([-3.0, 0.2, 0.0, 0.0, 0.0, 1.0]),
        "ball_force": np.array([0.4, -0.3, 0.2, 0.03, -0.02, 0.01])}
PENDULUM = {"pose": np.array([0.0]), "velocity": np.array([0.3]), "target": np.array([0.1]),
            "target_velocity": np.array([0.2])}


def ball_and_pendulum(steps, deltas=None):
    """A ball thrown spinning at the bob of a pendulum under its pose controller, each input moved by
    `deltas[input]` (the ball's pose in tangent form); returns the loss (the ball's centre-of-mass
    transform and the pendulum's angle), the scene, the ball, the pendulum and the captured states."""
    deltas = deltas or {}
    inputs = {key: value + deltas.get(key, 0.0) for key, value in {**BALL, **PENDULUM}.items()}
    scene = k.create_scene("ball and pendulum")
    converge_tightly(scene)
    bob = k.ArticulatedLinkParams(mass=1.0, center_of_mass=k.Real3(0.0, -0.5, 0.0),
                                  moment_of_inertia=k.Real6(2e-3, 0.0, 0.0, 1e-3, 0.0, 3e-3),
                                  shape=k.create_sphere_shape(k.Real3(0.0, -0.5, 0.0), 0.1))
    pendulum = controlled(scene.create_articulated_actor(links=[bob], joints=[joint(J.REVOLUTE)]), inputs)
    ball = scene.create_rigid_actor(name="ball", shape=k.create_sphere_shape(k.Real3(0.0, 0.0, 0.0), 0.1),
                                    world_from_local=k.TransformRT())
    pose = BALL["ball_pose"].copy()
    pose[:3] += deltas.get("ball_pose", np.zeros(6))[:3]
    pose[3:] = compose(pose[3:], deltas.get("ball_pose", np.zeros(6))[3:])
    ball.set_center_of_mass_transform(transform(pose))
    v = inputs["ball_velocity"]
    ball.set_velocity(k.Real3(*v[:3]), k.Real3(*v[3:]))
    ball.set_external_forces_on_dofs(list(range(6)), inputs["ball_force"])
    states = [scene.capture_state()]
    for _ in range(steps):
        scene.step(DT)
        states.append(scene.capture_state())
    angle = np.zeros(1)
    pendulum.get_articulated_pose(angle)
    return W_BALL @ as_array(ball.get_center_of_mass_transform()) + W_POSE[0] * angle[0], scene, ball, pendulum, states


@pytest.mark.parametrize("steps", [1, 50])
def test_mixed_scene_gradients_match_central_differences(ctx, steps):
    _, scene, ball, pendulum, states = ball_and_pendulum(steps)
    D.make_scene_differentiable(scene)
    D.reset_back_propagation(scene)
    grads = {key: np.zeros(len(value)) for key, value in {**BALL, **PENDULUM}.items()}
    per_step = {"target": D.set_articulated_target_pose_backward,
                "target_velocity": D.set_articulated_target_velocity_backward,
                "ball_force": lambda actor, out: D.set_external_forces_on_dofs_backward(actor, list(range(6)), out)}
    for step in range(steps, 0, -1):
        D.prepare_back_propagate(scene, states[step], states[step - 1])
        if step == steps:
            D.get_center_of_mass_transform_backward(ball, W_BALL)
            D.get_articulated_pose_backward(pendulum, W_POSE[:1])  # a revolute angle: tangent and vector agree
        D.back_propagate(scene)
        for key, reader in per_step.items():
            out = np.zeros(len(grads[key]))
            reader(ball if key.startswith("ball") else pendulum, out)
            grads[key] += out
    D.set_articulated_pose_from_joints_backward(pendulum, grads["pose"])
    D.set_articulated_joint_velocities_backward(pendulum, grads["velocity"])
    linear, angular, pose7 = np.zeros(3), np.zeros(3), np.zeros(7)
    D.set_velocity_backward(ball, linear, angular)
    grads["ball_velocity"] = np.concatenate([linear, angular])
    D.set_center_of_mass_transform_backward(ball, pose7)
    D.convert_rigid_gradient_quaternion_to_lie(transform(BALL["ball_pose"]), pose7, grads["ball_pose"])
    # the contact is stiff along the normal: the ball's pose takes a short step; a force and the
    # pendulum's inputs, whose small gradients the solver's tolerance blurs, long ones
    steps_of = {"ball_pose": 1e-7, "ball_velocity": 1e-6, "ball_force": 1e-4}
    for key, adjoint in grads.items():
        h = steps_of.get(key, 1e-5)
        fd = np.zeros(len(adjoint))
        for i in range(len(adjoint)):
            e = np.zeros(len(adjoint))
            e[i] = h
            fd[i] = (ball_and_pendulum(steps, {key: e})[0] - ball_and_pendulum(steps, {key: -e})[0]) / (2 * h)
        scale = np.max(np.abs(fd))
        assert scale > 1e-6, key
        assert np.max(np.abs(adjoint - fd)) <= 1e-5 * scale, (key, adjoint, fd)


# ---- conversions between the tangent (Lie) and rotation-vector forms ------------------------------

def skew(v):
    return np.array([[0.0, -v[2], v[1]], [v[2], 0.0, -v[0]], [-v[1], v[0], 0.0]])


def exp(r):
    angle = np.linalg.norm(r)
    if angle < 1e-12:
        return np.eye(3) + skew(r)
    s = skew(r / angle)
    return np.eye(3) + np.sin(angle) * s + (1.0 - np.cos(angle)) * s @ s


A, B = np.array([0.3, -0.8, 0.5]), np.array([0.6, 0.2, -0.9])


def loss_of_rotation(rotation):
    # a smooth loss of the rotation matrix, not of the rotation vector (no branch cut at a half turn)
    return A @ rotation @ B + 0.5 * (A @ rotation @ A) ** 2


AXIS = np.array([0.48, -0.6, 0.64])


@pytest.mark.parametrize("rotation", [np.zeros(3), 1e-7 * AXIS, 0.02 * AXIS, 1.3 * AXIS, (np.pi - 1e-3) * AXIS,
                                      np.pi * AXIS])
def test_conversions_invert_each_other_and_match_numerical_derivatives(ctx, rotation):
    scene = k.create_scene("conversions")
    actor = double_pendulum(scene)
    pose = np.concatenate([[0.9], rotation])
    h = 1e-6
    by_vector, by_tangent = np.zeros(4), np.zeros(4)
    by_vector[0] = by_tangent[0] = 2.5  # a revolute angle's gradient passes unchanged
    for i in range(3):
        e = np.zeros(3)
        e[i] = h
        by_vector[1 + i] = (loss_of_rotation(exp(rotation + e)) - loss_of_rotation(exp(rotation - e))) / (2 * h)
        by_tangent[1 + i] = (loss_of_rotation(exp(rotation) @ exp(e)) -
                             loss_of_rotation(exp(rotation) @ exp(-e))) / (2 * h)
    out = by_tangent.copy()
    D.convert_articulated_gradient_lie_to_rotation_vector(actor, pose, out)
    np.testing.assert_allclose(out, by_vector, rtol=1e-6, atol=1e-8)
    D.convert_articulated_gradient_rotation_vector_to_lie(actor, pose, out)
    np.testing.assert_allclose(out, by_tangent, rtol=1e-12, atol=1e-12)
    if np.linalg.norm(rotation) < np.pi:  # at exactly a half turn the rotation vector's map is singular
        out = by_vector.copy()
        D.convert_articulated_gradient_rotation_vector_to_lie(actor, pose, out)
        np.testing.assert_allclose(out, by_tangent, rtol=1e-6, atol=1e-8)


def test_conversion_misuse_gives_errors_and_changes_nothing(ctx):
    scene = k.create_scene("conversions")
    actor = double_pendulum(scene)
    rigid = scene.create_rigid_actor(name="box", shape=k.create_model_shape(box=k.Box(half_extents=k.Real3(1, 1, 1))),
                                     world_from_local=k.TransformRT())
    pose, grad = np.array([0.1, 0.2, 0.3, 0.4]), np.array([1.0, 2.0, 3.0, 4.0])
    cases = [
        (lambda f, out: f(actor, pose[:3], out), k.Error, "pose must have one value per DoF"),
        (lambda f, out: f(actor, pose, np.zeros(5)), k.Error, "outGrad must have one value per DoF"),
        (lambda f, out: f(actor, [0.1, np.inf, 0.0, 0.0], out), k.Error, "finite"),
        (lambda f, out: f(rigid, pose, out), k.Error, "must be an articulated actor"),
        (lambda f, out: f(None, pose, out), k.Error, "must not be None"),
        (lambda f, out: f(actor, pose, [1.0, 2.0, 3.0, 4.0]), TypeError, ""),
    ]
    for f in (D.convert_articulated_gradient_lie_to_rotation_vector,
              D.convert_articulated_gradient_rotation_vector_to_lie):
        for call, error, message in cases:
            out = grad.copy()
            with pytest.raises(error, match=message):
                call(f, out)
            np.testing.assert_array_equal(out, grad)


# ---- misuse of the backward pass -------------------------------------------------------------------

def test_backward_misuse_gives_errors_and_changes_nothing(ctx):
    name, steps = "revolute_spherical", 2
    reference = adjoint_gradients(name, steps)
    _, scene, actor, states = simulate(name, steps)
    other_scene = k.create_scene("other")
    other = revolute_pendulum(other_scene)
    D.make_scene_differentiable(scene)
    D.make_scene_differentiable(other_scene)
    D.reset_back_propagation(scene)
    D.reset_back_propagation(other_scene)
    start = np.zeros(4)
    actor.get_articulated_pose(start)
    four, three = np.zeros(4), np.zeros(3)

    before_prepare = [
        (lambda: D.get_articulated_pose_backward(actor, four), "prepare_back_propagate must be called"),
    ]
    prepared = [
        (lambda: D.get_articulated_pose_backward(actor, three), "one value per DoF"),
        (lambda: D.get_articulated_pose_backward(actor, [np.nan] * 4), "finite"),
        (lambda: D.get_articulated_pose_backward(None, four), "must not be None"),
        (lambda: D.get_center_of_mass_transform_backward(actor, np.zeros(7)), "must be a rigid actor"),
        (lambda: D.set_articulated_joint_velocities_backward(other, np.zeros(1)), "back_propagate must be called"),
    ]
    propagated = [
        (lambda: D.set_articulated_pose_from_joints_backward(actor, three), "outGradPose must have one value"),
        (lambda: D.set_articulated_joint_velocities_backward(actor, np.zeros(5)), "outGradVelocities"),
        (lambda: D.set_articulated_target_pose_backward(actor, three), "outGradTargetPose"),
        (lambda: D.set_articulated_target_velocity_backward(actor, three), "outGradTargetVelocity"),
        (lambda: D.set_velocity_backward(actor, three, three.copy()), "must be a rigid actor"),
    ]

    def misuse(cases):
        for call, message in cases:
            with pytest.raises(k.Error, match=message):
                call()
            now = np.zeros(4)
            actor.get_articulated_pose(now)
            np.testing.assert_array_equal(now, start)

    misuse([(lambda: D.set_articulated_target_pose_backward(actor, four), "back_propagate must be called")])
    target = np.zeros(4)
    for step in range(steps, 0, -1):
        misuse(before_prepare)
        D.prepare_back_propagate(scene, states[step], states[step - 1])
        misuse(prepared)
        if step == steps:
            end = np.zeros(4)
            # the end pose of the reference run: the loss weights in tangent form
            _, _, ref_actor, _ = simulate(name, steps)
            ref_actor.get_articulated_pose(end)
            w = W_POSE.copy()
            D.convert_articulated_gradient_rotation_vector_to_lie(actor, end, w)
            D.get_articulated_pose_backward(actor, w)
        D.back_propagate(scene)
        misuse(propagated)
        out = np.zeros(4)
        D.set_articulated_target_pose_backward(actor, out)
        target += out
    velocity = np.zeros(4)
    D.set_articulated_joint_velocities_backward(actor, velocity)
    np.testing.assert_array_equal(velocity, reference["velocity"])
    D.convert_articulated_gradient_lie_to_rotation_vector(actor, SCENARIOS[name][3], target)
    np.testing.assert_array_equal(target, reference["target"])
    # the controller's inputs of an actor without one
    plain_scene = k.create_scene("plain")
    plain = revolute_pendulum(plain_scene)
    plain_states = [plain_scene.capture_state()]
    plain_scene.step(DT)
    plain_states.append(plain_scene.capture_state())
    D.make_scene_differentiable(plain_scene)
    D.reset_back_propagation(plain_scene)
    D.prepare_back_propagate(plain_scene, plain_states[1], plain_states[0])
    D.back_propagate(plain_scene)
    for reader in (D.set_articulated_target_pose_backward, D.set_articulated_target_velocity_backward):
        with pytest.raises(k.Error, match="no pose controller"):
            reader(plain, np.zeros(1))
    # a dynamic rigid actor created after reset
    scene.create_rigid_actor(name="box", shape=k.create_model_shape(box=k.Box(half_extents=k.Real3(1, 1, 1))),
                             world_from_local=k.TransformRT())
    with pytest.raises(k.Error, match="actors changed"):
        D.prepare_back_propagate(scene, states[1], states[0])
    # a new articulated actor after reset
    _, scene2, actor2, states2 = simulate(name, 1)
    D.make_scene_differentiable(scene2)
    D.reset_back_propagation(scene2)
    revolute_pendulum(scene2)
    with pytest.raises(k.Error, match="actors changed"):
        D.prepare_back_propagate(scene2, states2[1], states2[0])


def rope(scene):
    return k.experimental.create_rod_actor(scene, rod_params(rod_shape(4), world_from_local=transform(
        np.array([0.0, 2.0, 0.0, 0.0, 0.0, 0.0]))))


def test_each_actor_reads_its_own_part_of_the_adjoint(ctx):
    # A ball, a pendulum and a rope, apart in one scene (no term couples them). A loss of the ball's centre
    # of mass x alone: over one backward-Euler step x_1 = x_0 + h v_0 + h^2 (F / m + g), so the gradient by
    # the ball's force is (h^2 / m, 0, 0) and by the pendulum's and the rope's forces zero. The scene is
    # propagated by central differences of the stage, exact here (the step is linear in F) but for their
    # round-off: a few 1e-9 relative.
    scene = k.create_scene("kinds")
    ball = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.1),
                                    world_from_local=transform(np.array([5.0, 0.0, 0.0, 0.0, 0.0, 0.0])))
    pendulum = revolute_pendulum(scene)
    link = scene.get_actor(pendulum.get_nested_link_actors()[0])
    rod = rope(scene)
    D.make_scene_differentiable(scene)
    states = [scene.capture_state()]
    scene.step(DT)
    states.append(scene.capture_state())
    D.reset_back_propagation(scene)
    D.prepare_back_propagate(scene, states[1], states[0])
    # A function of one kind refuses the others (a link is not a rigid actor here): the output functions
    # on the prepared step, the input functions on the propagated one.
    seven, three, one = np.zeros(7), np.zeros(3), np.zeros(1)
    refusals = {"prepared": [
        (lambda: D.get_center_of_mass_transform_backward(link, seven), "must be a rigid actor"),
        (lambda: D.get_center_of_mass_transform_backward(pendulum, seven), "must be a rigid actor"),
        (lambda: D.get_contact_force_from_actor_world_backward(ball, link, three), "other actor must be a rigid"),
        (lambda: D.get_contact_force_from_actor_world_backward(ball, rod, three), "other actor must be a rigid"),
        (lambda: D.get_articulated_pose_backward(rod, one), "must be an articulated actor"),
        (lambda: D.get_articulated_pose_backward(link, one), "must be an articulated actor"),
        (lambda: D.get_articulated_pose_backward(ball, one), "must be an articulated actor"),
    ], "propagated": [
        (lambda: D.set_external_forces_on_dofs_backward(link, [0], one), "must be a rigid actor"),
        (lambda: D.set_external_forces_on_dofs_backward(None, [0], one), "must not be None"),
        (lambda: D.set_velocity_backward(rod, three, three.copy()), "must be a rigid actor"),
        (lambda: D.set_articulated_joint_velocities_backward(rod, one), "must be an articulated actor"),
        (lambda: D.set_articulated_joint_velocities_backward(ball, one), "must be an articulated actor"),
    ]}

    def refused(stage):
        for call, message in refusals[stage]:
            with pytest.raises(k.Error, match=message):
                call()

    refused("prepared")
    D.get_center_of_mass_transform_backward(ball, np.array([1.0, 0, 0, 0, 0, 0, 0]))
    D.back_propagate(scene)
    refused("propagated")

    ball_grad = np.zeros(3)
    D.set_external_forces_on_dofs_backward(ball, [0, 1, 2], ball_grad)
    np.testing.assert_allclose(ball_grad, [DT * DT / ball.get_mass(), 0.0, 0.0], rtol=1e-7, atol=1e-15)
    pendulum_grad = np.full(1, np.nan)
    D.set_external_forces_on_dofs_backward(pendulum, [0], pendulum_grad)
    node_dofs = [4 * n + c for n in range(5) for c in range(3)]  # 5 nodes, 4 DoFs each (the 4th a twist)
    rod_grad = np.full(len(node_dofs), np.nan)
    D.set_external_forces_on_dofs_backward(rod, node_dofs, rod_grad)
    np.testing.assert_allclose(np.concatenate([pendulum_grad, rod_grad]), 0.0, atol=1e-12)


@pytest.mark.parametrize("make", [revolute_pendulum, rope], ids=["articulated", "rod"])
def test_an_actor_in_a_destroyed_ones_slot_after_reset_stops_the_backward_pass(ctx, make):
    # The new actor takes the destroyed one's world slot, with as many coordinates: the slot count and sizes
    # match the reset, but the actors are not those the adjoints were made for.
    scene = k.create_scene("reused")
    doomed = make(scene)
    D.make_scene_differentiable(scene)
    states = [scene.capture_state()]
    scene.step(DT)
    states.append(scene.capture_state())
    D.reset_back_propagation(scene)
    scene.destroy_actor(doomed)
    fresh = make(scene)
    with pytest.raises(k.Error, match="actors changed since reset_back_propagation"):
        D.prepare_back_propagate(scene, states[1], states[0])
    with pytest.raises(k.Error, match="actors changed since reset_back_propagation"):
        D.set_external_forces_on_dofs_backward(fresh, [0], np.zeros(1))
    D.reset_back_propagation(scene)  # the new actor's adjoints
    with pytest.raises(k.Error, match="The actor has been destroyed."):
        D.set_external_forces_on_dofs_backward(doomed, [0], np.zeros(1))
