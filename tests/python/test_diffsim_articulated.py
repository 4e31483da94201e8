"""Back-propagation through articulated actors: adjoint gradients of the pose, joint velocities and
pose-controller inputs against central differences of re-simulated losses, the articulated gradient
conversions against numerical derivatives, and misuse."""
import numpy as np
import pytest

import kelvo_physics_double as k
from test_contacts import converge_tightly
from test_diffsim_backprop import DT, ctx  # noqa: F401 (the fixture)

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
    actor = make(scene)
    actor.add_articulated_pose_controller(
        k.PoseControllerParams(joint_tracking=[k.PoseTrackingParams(stiffness=40.0, damping=2.0)]))
    actor.set_articulated_pose_from_joints(inputs["pose"])
    actor.set_articulated_joint_velocities(inputs["velocity"])
    actor.set_articulated_target_pose(inputs["target"])
    actor.set_articulated_target_velocity(inputs["target_velocity"])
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
    # a scene with a dynamic rigid actor next to an articulated one is refused
    scene.create_rigid_actor(name="box", shape=k.create_model_shape(box=k.Box(half_extents=k.Real3(1, 1, 1))),
                             world_from_local=k.TransformRT())
    with pytest.raises(k.Error, match="not both kinds"):
        D.reset_back_propagation(scene) or D.prepare_back_propagate(scene, states[1], states[0])
    # a new articulated actor after reset
    _, scene2, actor2, states2 = simulate(name, 1)
    D.make_scene_differentiable(scene2)
    D.reset_back_propagation(scene2)
    revolute_pendulum(scene2)
    with pytest.raises(k.Error, match="actors changed"):
        D.prepare_back_propagate(scene2, states2[1], states2[0])
