"""Back-propagation through steps: adjoint gradients against central differences of re-simulated
losses, the step Jacobian of free flight, and the misuse of the backward pass."""
import numpy as np
import pytest

import kelvo_physics_double as k
from test_contacts import converge_tightly
from test_experimental_actors import rod_params, rod_shape
from test_soft_actors import cube_shape, material

D = k.diffsim
DT = 0.01


@pytest.fixture
def ctx(no_context):
    k.initialize(0)
    yield k


def box_shape(half=(0.3, 0.2, 0.1), rotation=(0.0, 0.0, 0.0, 1.0), center=(0.0, 0.0, 0.0)):
    return k.create_model_shape(box=k.Box(half_extents=k.Real3(*half), rotation=k.Quaternion(*rotation),
                                          center=k.Real3(*center)))


# ---- scenarios: a scene, its actor, and the initial pose and velocity the loss depends on ---------

def free_flight():
    scene = k.create_scene("flight")
    # a box turned and moved in the actor's frame, and the centre of mass away from the root, so that
    # the body's axes, the actor's and the root transform all differ
    shape = box_shape(rotation=(0.0, np.sin(0.3), 0.0, np.cos(0.3)), center=(0.1, 0.0, -0.05))
    body = scene.create_rigid_actor(name="box", shape=shape, world_from_local=k.TransformRT(),
                                    center_of_mass=k.Real3(0.05, -0.02, 0.03))
    pose = np.array([0.1, 2.0, -0.3, 0.1, 0.2, 0.3])  # translation, rotation vector
    velocity = np.array([1.0, 2.0, 0.5, 0.3, -0.2, 0.5])
    return scene, body, pose, velocity, None


def sliding():
    scene = k.create_scene("sliding")
    ground = scene.create_rigid_actor(name="ground", shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0),
                                      is_static=True)
    body = scene.create_rigid_actor(name="box", shape=box_shape((0.3, 0.1, 0.2)), world_from_local=k.TransformRT())
    body.register_query(k.QueryType.TOTAL_CONTACT_FORCE)
    params = body.get_contact_params()
    params.coulomb_friction_coefficient = 0.3
    body.set_contact_params(params)
    # resting on the ground, sliding along x and z and slowly spinning about the vertical
    pose = np.array([0.0, 0.1008537747689972, 0.0, 0.0, 0.0, 0.0])  # the resting height
    velocity = np.array([3.0, 0.0, 1.0, 0.0, 0.4, 0.0])
    return scene, body, pose, velocity, ground


def stacked():
    # a box sliding and spinning on a dynamic slab that rests on the ground: contact and friction
    # between two movable bodies (the slab is the other actor of the pair contact force)
    scene = k.create_scene("stacked")
    scene.create_rigid_actor(name="ground", shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
    slab = scene.create_rigid_actor(name="slab", shape=box_shape((0.5, 0.1, 0.5)),
                                    world_from_local=k.TransformRT(translation=k.Real3(0.0, 0.1, 0.0)))
    body = scene.create_rigid_actor(name="box", shape=box_shape((0.2, 0.1, 0.15)), world_from_local=k.TransformRT())
    body.register_query(k.QueryType.TOTAL_CONTACT_FORCE)
    for actor in (slab, body):
        params = actor.get_contact_params()
        params.coulomb_friction_coefficient = 0.1
        actor.set_contact_params(params)
    # still sliding after 50 steps, and on the slab
    pose = np.array([-0.25, 0.3, -0.02, 0.0, 0.1, 0.0])
    velocity = np.array([1.0, 0.0, 0.2, 0.0, 0.4, 0.0])
    return scene, body, pose, velocity, slab


# Each with the step of its central differences: the penalty contact is stiff along the normal, so
# the sliding box needs a short one (at 1e-6 the difference along the normal is still 1e-4 off).
SCENARIOS = {"free_flight": (free_flight, 1e-6), "sliding": (sliding, 1e-7), "stacked": (stacked, 3e-7)}
# A shorter step for the initial pose where its differences need one: over 50 steps the stacked box's contact force
# curves along the normal so that a step of 3e-7 leaves them 2e-5 off (1e-7: 3e-6; 3e-8: 3e-7, where those by the
# velocity already drown in the solves' round-off).
POSE_STEP = {"stacked": 1e-7}

# The external force and torque on the actor over every step (world frame).
FORCE = np.array([0.4, -0.3, 0.2, 0.03, -0.02, 0.01])


def quaternion(rotvec):
    angle = np.linalg.norm(rotvec)
    if angle == 0.0:
        return np.array([0.0, 0.0, 0.0, 1.0])
    axis = rotvec / angle
    return np.concatenate([axis * np.sin(angle / 2), [np.cos(angle / 2)]])


def transform(pose):
    q = quaternion(pose[3:])
    return k.TransformRT(rotation=k.Quaternion(*q), translation=k.Real3(*pose[:3]))


def product(a, b):
    """The quaternion product a b (x, y, z, w)."""
    x1, y1, z1, w1 = a
    x2, y2, z2, w2 = b
    return np.array([w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2, w1 * y2 - x1 * z2 + y1 * w2 + z1 * x2,
                     w1 * z2 + x1 * y2 - y1 * x2 + z1 * w2, w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2])


def log(q):
    """The rotation vector of a unit quaternion."""
    q = -q if q[3] < 0 else q
    s = np.linalg.norm(q[:3])
    return q[:3] * (2 * np.arctan2(s, q[3]) / s) if s > 0 else 2 * q[:3]


def compose(rotvec_q, delta):
    """The rotation vector of R(rotvec) exp(delta) (body-axis increment)."""
    return log(product(quaternion(rotvec_q), quaternion(delta)))


def relative(a, b):
    """The body-axis increment from R(a) to R(b): log(R(a)^T R(b))."""
    qa = quaternion(a)
    return log(product(np.array([-qa[0], -qa[1], -qa[2], qa[3]]), quaternion(b)))


def rotation_matrix(rotvec):
    angle = np.linalg.norm(rotvec)
    if angle == 0.0:
        return np.eye(3)
    kx = np.cross(np.eye(3), rotvec / angle)
    return np.eye(3) + np.sin(angle) * kx + (1 - np.cos(angle)) * kx @ kx


def as_array(transform_rt):
    t, r = transform_rt.translation, transform_rt.rotation
    return np.concatenate([list(t), list(r)])


# The loss weights of the last pose (translation + quaternion) and of the total contact force.
W_POSE = np.array([0.7, -0.4, 1.1, 0.3, -0.5, 0.2, 0.6])
W_FORCE = np.array([0.002, 0.001, -0.003])

# The outputs a loss can read after the last step: (weights, reader, its backward function).
OUTPUTS = {
    "center_of_mass": (lambda: W_POSE, lambda body, other: as_array(body.get_center_of_mass_transform()),
                       lambda body, other, w: D.get_center_of_mass_transform_backward(body, w)),
    "root": (lambda: W_POSE[::-1].copy(), lambda body, other: as_array(body.get_root_transform()),
             lambda body, other, w: D.get_root_transform_backward(body, w)),
    "contact_force": (lambda: W_FORCE, lambda body, other: np.array(body.get_contact_force_world()),
                      lambda body, other, w: D.get_contact_force_world_backward(body, w.tolist())),
    "contact_force_from_ground": (lambda: W_FORCE[::-1].copy(),
                                  lambda body, other: np.array(body.get_contact_force_from_actor_world(other)),
                                  lambda body, other, w: D.get_contact_force_from_actor_world_backward(body, other, w)),
}


def simulate(make, steps, pose_delta=np.zeros(6), velocity_delta=np.zeros(6), force_delta=np.zeros(6),
             outputs=("center_of_mass",)):
    """Runs `steps` steps from the scenario's initial pose (moved in tangent form) and velocity under the
    external force and torque; returns the loss, the scene, the actor and the captured states (before
    the first step, after each)."""
    scene, body, pose, velocity, other = make()
    converge_tightly(scene)
    start = pose.copy()
    start[:3] += pose_delta[:3]
    start[3:] = compose(pose[3:], pose_delta[3:])
    body.set_center_of_mass_transform(transform(start))
    v = velocity + velocity_delta
    body.set_velocity(k.Real3(*v[:3]), k.Real3(*v[3:]))
    body.set_external_forces_on_dofs(list(range(6)), FORCE + force_delta)
    states = [scene.capture_state()]
    for _ in range(steps):
        scene.step(DT)
        states.append(scene.capture_state())
    loss = sum(OUTPUTS[name][0]() @ OUTPUTS[name][1](body, other) for name in outputs)
    return loss, scene, body, other, states


def adjoint_gradient(make, steps, outputs=("center_of_mass",), params=None, force=None):
    """dL/d(initial velocity) (6) and dL/d(initial pose) in tangent form (6) by back-propagation; with
    `force` (6 zeros), dL/d(external force and torque) summed over the steps into it."""
    _, scene, body, other, states = simulate(make, steps, outputs=outputs)
    D.make_scene_differentiable(scene)
    if params is not None:
        D.set_back_propagation_solver_params(scene, params)
    D.reset_back_propagation(scene)
    for step in range(steps, 0, -1):
        D.prepare_back_propagate(scene, states[step], states[step - 1])
        if step == steps:
            for name in outputs:
                OUTPUTS[name][2](body, other, OUTPUTS[name][0]())
        D.back_propagate(scene)
        if force is not None:
            per_step = np.zeros(6)
            D.set_external_forces_on_dofs_backward(body, np.arange(6, dtype=np.int32), per_step)
            force += per_step
    lin, ang, pose7 = np.zeros(3), np.zeros(3), np.zeros(7)
    D.set_velocity_backward(body, lin, ang)
    D.set_center_of_mass_transform_backward(body, pose7)
    start = as_array(body.get_center_of_mass_transform())  # unchanged by the backward pass
    pose6 = np.zeros(6)
    D.convert_rigid_gradient_quaternion_to_lie(transform(make()[2]), pose7, pose6)
    return np.concatenate([lin, ang]), pose6, start


def central_difference(make, steps, which, outputs, h):
    grad = np.zeros(6)
    for i in range(6):
        e = np.zeros(6)
        e[i] = h
        kw_plus = {which: e}
        kw_minus = {which: -e}
        grad[i] = (simulate(make, steps, outputs=outputs, **kw_plus)[0] -
                   simulate(make, steps, outputs=outputs, **kw_minus)[0]) / (2 * h)
    return grad


@pytest.mark.parametrize("scenario,output", [("free_flight", "center_of_mass"), ("free_flight", "root"),
                                             ("sliding", "center_of_mass"), ("sliding", "root"),
                                             ("sliding", "contact_force"), ("sliding", "contact_force_from_ground"),
                                             ("stacked", "center_of_mass"), ("stacked", "root"),
                                             ("stacked", "contact_force"), ("stacked", "contact_force_from_ground")])
@pytest.mark.parametrize("steps", [1, 50])
def test_gradients_match_central_differences(ctx, scenario, output, steps):
    make, h = SCENARIOS[scenario]
    force_grad = np.zeros(6)
    velocity_grad, pose_grad, _ = adjoint_gradient(make, steps, (output,), force=force_grad)
    # a force moves the heavy boxes little: its differences take a longer step (1e-4 N, N m)
    for name, adjoint, which, step in (("velocity", velocity_grad, "velocity_delta", h),
                                       ("pose", pose_grad, "pose_delta", POSE_STEP.get(scenario, h)),
                                       ("force", force_grad, "force_delta", 1e-4)):
        fd = central_difference(make, steps, which, (output,), step)
        scale = np.max(np.abs(fd))
        assert np.max(np.abs(adjoint - fd)) <= 1e-5 * scale, (name, adjoint, fd)


def test_free_flight_translation_gradient_is_analytic(ctx):
    # x_N = x_0 + N h v_0 + (gravity terms): dL/dv_0 = N h w, dL/dx_0 = w for the translation weights w.
    steps = 50
    velocity_grad, pose_grad, _ = adjoint_gradient(free_flight, steps)
    np.testing.assert_allclose(velocity_grad[:3], steps * DT * W_POSE[:3], rtol=1e-7)
    np.testing.assert_allclose(pose_grad[:3], W_POSE[:3], rtol=1e-7)


# ---- the exact step derivatives against central differences of the stage ----------------------------

def sphere(radius):
    return k.create_sphere_shape(k.Real3(0, 0, 0), radius)


def at(x, y, z, rotation=(0.0, 0.0, 0.0, 1.0)):
    return k.TransformRT(rotation=k.Quaternion(*rotation), translation=k.Real3(x, y, z))


def with_contact(actor, friction, viscous=0.0, damping=0.0, collider_normal=True):
    params = actor.get_contact_params()
    params.coulomb_friction_coefficient = friction
    params.viscous_friction_coefficient = viscous
    params.normal_viscous_damping_coefficient = damping
    params.friction_with_collider_normal = collider_normal
    actor.set_contact_params(params)
    return actor


def moving(actor, linear, angular):
    actor.set_velocity(k.Real3(*linear), k.Real3(*angular))
    return actor


# Scenes whose contacts take every path of the exact derivatives: the free rotation of a spinning
# body; the curvature of a sphere's and a box edge's distance field; a sphere's friction point; a
# box's face samples with the friction plane of their own normal and the fade by the normals'
# alignment; viscous friction and normal damping; contact between two movable bodies (the orbital
# part of the new angular velocity). Each scene builder returns its dynamic actors.
def spinning(scene):
    return [moving(scene.create_rigid_actor(shape=box_shape(), world_from_local=at(0, 2, 0)), (1, 2, 0.5), (3, -2, 5))]


def on_sphere(scene):
    # frictionless, so that the sphere's curvature is not lost beside a stiff friction
    with_contact(scene.create_rigid_actor(shape=sphere(1.0), is_static=True), 0.0)
    # resting on it (0.5 mm deep) and sliding along it
    ball = with_contact(scene.create_rigid_actor(shape=sphere(0.2), world_from_local=at(0.3017, 1.1566, 0.1006)),
                        0.0, 0.0, 0.2)
    return [moving(ball, (1.047, -0.318, 0.516), (1, 3, -2))]


def on_box_edge(scene):
    with_contact(scene.create_rigid_actor(shape=box_shape((0.5, 0.1, 0.5)), is_static=True), 0.4)
    ball = with_contact(scene.create_rigid_actor(shape=sphere(0.2), world_from_local=at(0.6, 0.19, 0)), 0.6, 0.1, 0.1)
    return [moving(ball, (-0.5, -0.3, 0.2), (0, 1, 0.2))]


def tilted_on_ground(scene):
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
    body = with_contact(scene.create_rigid_actor(shape=box_shape((0.3, 0.1, 0.2)),
                                                 world_from_local=at(0, 0.13, 0, (0.05, 0, 0.03, 1))), 0.4, 0.2, 0.3)
    return [moving(body, (3, -0.5, 1), (0.5, 0.4, -0.3))]


def face_on_box(scene):
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
    slab = with_contact(scene.create_rigid_actor(shape=box_shape((0.5, 0.1, 0.5)), world_from_local=at(0, 0.1, 0)),
                        0.4, collider_normal=False)
    body = with_contact(scene.create_rigid_actor(shape=box_shape((0.2, 0.1, 0.2)),
                                                 world_from_local=at(0.05, 0.3, 0, (0.02, 0.1, 0, 1))),
                        0.6, 0.2, 0.1, collider_normal=False)
    return [moving(body, (1, -0.3, 0.2), (0.3, 1, 0.2)), moving(slab, (0, 0, 0), (0.2, 0, 0))]


def two_spheres(scene):
    a = with_contact(scene.create_rigid_actor(shape=sphere(0.3)), 0.4, 0.1, 0.1)
    b = with_contact(scene.create_rigid_actor(shape=sphere(0.2), world_from_local=at(0.3, 0.399, 0.1)), 0.6, 0.1, 0.1)
    return [moving(a, (0, 0, 0), (1, 0, 0.2)), moving(b, (-0.5, -1, 0.2), (0, 1, 0.2))]


# Constraints, soft enough that their curvature shows beside their stiffness: spherical joints between
# movable bodies and to a static anchor, a prismatic joint inside its limits, rotation tracking and a
# rotation range, pivots to world targets (one saturated).
def jointed(scene):
    anchor = scene.create_rigid_actor(shape=box_shape((0.05, 0.05, 0.05)), is_static=True)
    a = scene.create_rigid_actor(shape=box_shape(), world_from_local=at(1.0, 0, 0, (0.1, 0.2, 0, 1)))
    b = scene.create_rigid_actor(shape=box_shape((0.2, 0.1, 0.1)), world_from_local=at(1.5, -0.3, 0))
    scene.create_rigid_spherical_joint_constraint(actor_a=anchor.get_handle(), actor_b=a.get_handle(),
                                                  local_pos_b=k.Real3(-1.0, 0, 0), stiffness=1e3, damping=5.0)
    scene.create_rigid_spherical_joint_constraint(actor_a=a.get_handle(), actor_b=b.get_handle(),
                                                  local_pos_a=k.Real3(0.2, -0.1, 0.1), local_pos_b=k.Real3(-0.3, 0.2, 0.1),
                                                  stiffness=1e3, damping=10.0)
    scene.create_rigid_prismatic_joint_constraint(actor_a=a.get_handle(), actor_b=b.get_handle(),
                                                  free_axis=k.Real3(1, 0.5, 0), stiffness=1e3, damping=50.0,
                                                  min=-0.01, max=0.4)
    return [moving(a, (0, 1, 0.3), (1, 2, 0.5)), moving(b, (0.5, 0, 0), (0, 1, 3))]


def turned(scene):
    anchor = scene.create_rigid_actor(shape=box_shape((0.02, 0.02, 0.02)), is_static=True)
    a = scene.create_rigid_actor(shape=box_shape(), world_from_local=at(0, 0.5, 0, (0.1, 0.2, 0, 1)))
    b = scene.create_rigid_actor(shape=box_shape((0.2, 0.05, 0.2)), world_from_local=at(0, 1.0, 0))
    bob = scene.create_rigid_actor(shape=box_shape((0.1, 0.1, 0.1)), world_from_local=at(1.0, -0.6, 0))
    tracking = scene.create_joint_rotation_tracking_constraint(actor_a=a.get_handle(), actor_b=b.get_handle(),
                                                               stiffness=50.0, damping=5.0)
    tracking.set_target_rotation(k.Quaternion(0, np.sin(0.3), 0, np.cos(0.3)))
    scene.create_rigid_spherical_joint_constraint(actor_a=anchor.get_handle(), actor_b=bob.get_handle(),
                                                  local_pos_b=k.Real3(-1.0, 0.6, 0))
    scene.create_joint_rotation_range_constraint(actor_a=anchor.get_handle(), actor_b=bob.get_handle(),
                                                 angle_range_z=k.Real2(-0.5, 0.5), damping=10.0)
    scene.create_rigid_pivot_rotation_constraint(actor=a.get_handle(), stiffness=100.0, damping=20.0,
                                                 target_rotation=k.Real3(0.5, 0, 0))
    scene.create_rigid_pivot_position_constraint(actor=b.get_handle(), local_position=k.Real3(0.1, 0.2, 0),
                                                 stiffness=1e3, damping=40.0, saturation=0.01,
                                                 target_position=k.Real3(0.5, 1.5, 0))
    return [moving(a, (0, 0.3, 0.3), (1, 2, 0.5)), moving(b, (0.5, 0, 0), (0, 1, 3)),
            moving(bob, (0, 0, 0), (0.3, 0.2, -1.0))]


C1, CINF = k.CoulombFrictionModel.C1_REGULARIZED, k.CoulombFrictionModel.CINF_REGULARIZED


# (friction model, normal force of the dissipative terms lagged at the iterate, explicit normals)
@pytest.mark.parametrize("model,implicit,explicit", [(C1, False, False), (CINF, False, False), (C1, True, False),
                                                     (CINF, True, True), (C1, False, True)])
@pytest.mark.parametrize("build", [spinning, on_sphere, on_box_edge, tilted_on_ground, face_on_box, two_spheres, jointed,
                                   turned])
def test_exact_step_derivatives_match_central_differences(ctx, build, model, implicit, explicit):
    # validate_finite_diff compares every Jacobian block of each step with central differences of the
    # stage (relative to the magnitude of each family of entries of one unit, 1e-4); a step of 1e-8
    # keeps their truncation error of the stiff regularised friction below that. The fitted Hessian of
    # a saturated constraint does not change the exact derivatives.
    scene = k.create_scene(build.__name__)
    converge_tightly(scene)
    params = scene.get_solver_params()
    params.experimental_eval.friction_model = model
    params.experimental_eval.implicit_normal_force_for_dissipation = implicit
    params.experimental_eval.explicit_normals = explicit
    params.experimental_eval.fitted_saturation_hessian.constraint_saturation = model == C1
    scene.set_solver_params(params)
    bodies = build(scene)
    D.make_scene_differentiable(scene)
    states = [scene.capture_state()]
    for _ in range(3):
        scene.step(DT)
        states.append(scene.capture_state())
    D.reset_back_propagation(scene)
    D.set_back_propagation_solver_params(scene, D.BackPropagationSolverParams(validate_finite_diff=True,
                                                                            eps_finite_diff=1e-8))
    for step in range(3, 0, -1):
        D.prepare_back_propagate(scene, states[step], states[step - 1])
        for body in bodies:
            D.get_center_of_mass_transform_backward(body, W_POSE)
            D.get_contact_force_world_backward(body, W_FORCE)
        D.back_propagate(scene)
        assert D.get_back_propagation_scene_stats(scene).finite_diff_valid, step


@pytest.mark.parametrize("newton,mode", [(False, k.NonLinearSolverConvergenceMode.GLOBAL),
                                         (True, k.NonLinearSolverConvergenceMode.GLOBAL),
                                         (False, k.NonLinearSolverConvergenceMode.PER_ACTOR_WEIGHTED)])
def test_outer_solvers_agree_and_report(ctx, newton, mode):
    params = D.BackPropagationSolverParams(use_newton_outer_solver=newton, outer_solver_abs_tol=1e-12,
                                           outer_solver_convergence_mode=mode, validate_finite_diff=True)
    reference, _, _ = adjoint_gradient(sliding, 3, ("center_of_mass", "contact_force"))
    grad, _, _ = adjoint_gradient(sliding, 3, ("center_of_mass", "contact_force"), params=params)
    np.testing.assert_allclose(grad, reference, rtol=1e-7, atol=1e-12)


def test_stats_report_the_last_step_and_a_failed_solve_changes_nothing(ctx):
    _, scene, body, _, states = simulate(sliding, 2)
    D.make_scene_differentiable(scene)
    D.reset_back_propagation(scene)
    D.prepare_back_propagate(scene, states[2], states[1])
    D.get_center_of_mass_transform_backward(body, W_POSE)
    # no tolerance can be met: the solve fails and leaves the adjoint as it was
    D.set_back_propagation_solver_params(scene, D.BackPropagationSolverParams(
        outer_solver_abs_tol=0.0, outer_solver_rel_tol=0.0, outer_solver_max_iter=2))
    with pytest.raises(k.Error, match="did not converge"):
        D.back_propagate(scene)
    D.set_back_propagation_solver_params(scene, D.BackPropagationSolverParams(validate_finite_diff=True))
    for step in (2, 1):
        if step == 1:
            D.prepare_back_propagate(scene, states[1], states[0])
        D.back_propagate(scene)
        stats = D.get_back_propagation_scene_stats(scene)
        assert 1 <= stats.max_outer_iters <= 10 and stats.residual_norm <= 1e-3 and stats.finite_diff_valid
        assert 0.0 < stats.solve_duration_sec <= stats.total_duration_sec
    linear, angular = np.zeros(3), np.zeros(3)
    D.set_velocity_backward(body, linear, angular)
    reference, _, _ = adjoint_gradient(sliding, 2)
    np.testing.assert_array_equal(np.concatenate([linear, angular]), reference)


def test_gradient_is_linear_in_a_tiny_seed(ctx):
    # A seed far below the outer solver's absolute tolerance still gets its adjoint solved.
    global W_POSE
    full, _, _ = adjoint_gradient(sliding, 3)
    saved, W_POSE = W_POSE, W_POSE * 1e-9
    try:
        tiny, _, _ = adjoint_gradient(sliding, 3)
    finally:
        W_POSE = saved
    np.testing.assert_allclose(tiny, 1e-9 * full, rtol=1e-7)


def test_step_jacobian_of_free_fall_without_spin(ctx):
    # x_t = 2 x_{t-1} - x_{t-2} + h^2 g, and likewise for the rotation at rest: dq_t/dq_{t-1} = 2 I,
    # dq_t/dq_{t-2} = -I per body.
    scene = k.create_scene("fall")
    a = scene.create_rigid_actor(name="a", shape=box_shape(), world_from_local=k.TransformRT())
    b = scene.create_rigid_actor(name="b", shape=box_shape(), world_from_local=transform(np.array([5.0, 0, 0, 0.3, 0, 0])))
    a.set_velocity(k.Real3(1.0, 0.0, 0.0), k.Real3(0.0, 0.0, 0.0))
    D.make_scene_differentiable(scene)
    states = [scene.capture_state()]
    for _ in range(2):
        scene.step(DT)
        states.append(scene.capture_state())
    nq = 12
    jac_curr, jac_old = np.zeros(nq * nq), np.zeros(nq * nq)
    D.get_step_jacobian(scene, states[2], states[1], states[0], jac_curr, jac_old)
    np.testing.assert_allclose(jac_curr.reshape(nq, nq, order="F"), 2 * np.eye(nq), atol=1e-6)
    np.testing.assert_allclose(jac_old.reshape(nq, nq, order="F"), -np.eye(nq), atol=1e-6)
    with pytest.raises(k.Error, match="outJacCurr"):
        D.get_step_jacobian(scene, states[2], states[1], states[0], np.zeros(nq), jac_old)


# ---- misuse ------------------------------------------------------------------------------------------

def test_misuse_gives_errors_and_changes_nothing(ctx):
    steps = 2
    reference, reference_pose, _ = adjoint_gradient(free_flight, steps)

    grounds = []

    def with_ground():
        scene, body, pose, velocity, _ = free_flight()
        grounds.append(scene.create_rigid_actor(name="ground", shape=k.create_plane_shape(k.Real3(0, 1, 0), -50.0),
                                                is_static=True))
        return scene, body, pose, velocity, None

    _, scene, body, _, states = simulate(with_ground, steps)
    ground = grounds[0]
    other_scene, other_body, _, _, _ = free_flight()
    other_state = other_scene.capture_state()
    # before the scene is differentiable
    with pytest.raises(k.Error, match="not differentiable"):
        D.reset_back_propagation(scene)
    D.make_scene_differentiable(scene)
    D.make_scene_differentiable(other_scene)
    before = as_array(body.get_center_of_mass_transform())
    seven, three = np.zeros(7), np.zeros(3)
    # before reset
    with pytest.raises(k.Error, match="reset_back_propagation must be called"):
        D.prepare_back_propagate(scene, states[1], states[0])
    D.reset_back_propagation(scene)
    D.reset_back_propagation(other_scene)

    misuse_before_prepare = [
        (lambda: D.back_propagate(scene), "prepare_back_propagate must be called before back_propagate"),
        (lambda: D.get_center_of_mass_transform_backward(body, W_POSE), "prepare_back_propagate must be called"),
        (lambda: D.prepare_back_propagate(scene, other_state, states[0]), "does not name a captured state"),
        (lambda: D.prepare_back_propagate(scene, states[1], other_state), "does not name a captured state"),
        (lambda: D.prepare_back_propagate(scene, states[2], states[0]), "not the state one step after"),
        (lambda: D.prepare_back_propagate(scene, states[1], states[1]), "not the state one step after"),
        (lambda: D.prepare_back_propagate(scene, states[0], states[1]), "not captured after a step"),
    ]
    misuse_prepared = [
        (lambda: D.get_center_of_mass_transform_backward(body, np.zeros(6)), "size 7"),
        (lambda: D.get_root_transform_backward(body, [1.0] * 8), "size 7"),
        (lambda: D.get_contact_force_world_backward(body, np.zeros(4)), "size 3"),
        (lambda: D.get_center_of_mass_transform_backward(ground, W_POSE), "static"),
        (lambda: D.get_center_of_mass_transform_backward(None, W_POSE), "must not be None"),
        (lambda: D.get_contact_force_from_actor_world_backward(body, body, three), "itself"),
        (lambda: D.get_contact_force_from_actor_world_backward(body, other_body, three), "another scene"),
        (lambda: D.get_center_of_mass_transform_backward(body, [np.nan] * 7), "finite"),
        (lambda: D.get_articulated_pose_backward(body, three), "articulated actor"),
        (lambda: D.set_articulated_target_pose_backward(body, three), "articulated actor"),
    ]
    misuse_propagated = [
        (lambda: D.set_velocity_backward(body, np.zeros(2), three), "outGradLinearVel"),
        (lambda: D.set_velocity_backward(body, three, np.zeros(4)), "outGradAngularVel"),
        (lambda: D.set_center_of_mass_transform_backward(body, np.zeros(6)), "size 7"),
        (lambda: D.set_external_forces_on_dofs_backward(body, [0, 0], np.zeros(2)), "unique"),
        (lambda: D.set_external_forces_on_dofs_backward(body, [6], np.zeros(1)), "unique"),
        (lambda: D.set_external_forces_on_dofs_backward(body, [0, 1], np.zeros(1)), "same size"),
        (lambda: D.set_velocity_backward(other_body, three, three.copy()), "back_propagate must be called"),
        (lambda: D.set_velocity_backward(ground, three, three.copy()), "static"),
    ]

    def misuse(cases):
        for call, message in cases:
            with pytest.raises(k.Error, match=message):
                call()
            np.testing.assert_array_equal(as_array(body.get_center_of_mass_transform()), before)

    misuse([(lambda: D.set_velocity_backward(body, three, three.copy()), "back_propagate must be called before")])
    for step in range(steps, 0, -1):
        misuse(misuse_before_prepare)
        D.prepare_back_propagate(scene, states[step], states[step - 1])
        misuse(misuse_prepared)
        if step == steps:
            D.get_center_of_mass_transform_backward(body, W_POSE)
        D.back_propagate(scene)
        misuse(misuse_propagated)
    lin, ang, pose7 = np.zeros(3), np.zeros(3), np.zeros(7)
    D.set_velocity_backward(body, lin, ang)
    np.testing.assert_array_equal(np.concatenate([lin, ang]), reference)
    # a list cannot receive results
    with pytest.raises(TypeError):
        D.set_velocity_backward(body, [0.0] * 3, ang)
    # new actors after reset
    scene.create_rigid_actor(name="late", shape=box_shape(), world_from_local=k.TransformRT())
    with pytest.raises(k.Error, match="actors changed"):
        D.prepare_back_propagate(scene, states[1], states[0])


def test_solver_params_round_trip_and_checks(ctx):
    scene = k.create_scene("params")
    with pytest.raises(k.Error, match="not differentiable"):
        D.get_back_propagation_solver_params(scene)
    D.make_scene_differentiable(scene)
    params = D.get_back_propagation_solver_params(scene)
    assert params.outer_solver_max_iter == 10 and D.get_back_propagation_scene_stats(scene).finite_diff_valid
    params.outer_solver_max_iter = 3
    assert D.get_back_propagation_solver_params(scene).outer_solver_max_iter == 10  # a copy
    D.set_back_propagation_solver_params(scene, params)
    assert D.get_back_propagation_solver_params(scene).outer_solver_max_iter == 3
    for field, value in (("outer_solver_max_iter", 0), ("eps_finite_diff", 0.0), ("outer_solver_abs_tol", -1.0),
                         ("inner_solver_abs_tol", float("nan"))):
        bad = D.BackPropagationSolverParams()
        setattr(bad, field, value)
        with pytest.raises(k.Error):
            D.set_back_propagation_solver_params(scene, bad)
        assert D.get_back_propagation_solver_params(scene).outer_solver_max_iter == 3


def test_integration_method_is_set_to_backward_euler(ctx):
    scene = k.create_scene("bdf")
    params = scene.get_solver_params()
    params.integration_method = k.IntegrationMethod.BDF2
    scene.set_solver_params(params)
    D.make_scene_differentiable(scene)
    assert scene.get_solver_params().integration_method == k.IntegrationMethod.BACKWARD_EULER



def test_step_jacobian_of_sliding_matches_central_differences(ctx):
    # The step from two poses (the start velocity the derived step between them) against central
    # differences of re-simulated steps, for a box sliding with friction.
    make, h = SCENARIOS["sliding"]

    def pose_of(body):
        t = as_array(body.get_center_of_mass_transform())
        return np.concatenate([t[:3], log(t[3:])])

    def step_from(older, old, base=None):
        """The pose after a step from `old` with the derived velocity, and the states t-2, t-1, t."""
        scene, body, _, _, _ = make()
        converge_tightly(scene)
        body.set_center_of_mass_transform(transform(older))
        states = [scene.capture_state()]
        body.set_center_of_mass_transform(transform(old))
        omega = rotation_matrix(older[3:]) @ relative(older[3:], old[3:]) / DT
        body.set_velocity(k.Real3(*((old[:3] - older[:3]) / DT)), k.Real3(*omega))
        states.append(scene.capture_state())
        scene.step(DT)
        states.append(scene.capture_state())
        new = pose_of(body)
        if base is not None:  # in tangent form about the unperturbed result
            new = np.concatenate([new[:3], relative(base[3:], new[3:])])
        return new, scene, states

    _, _, pose0, velocity, _ = make()
    older = pose0
    old = np.concatenate([pose0[:3] + DT * velocity[:3], pose0[3:]])
    base, scene, states = step_from(older, old)
    D.make_scene_differentiable(scene)
    jac_curr, jac_old = np.zeros(36), np.zeros(36)
    D.get_step_jacobian(scene, states[2], states[1], states[0], jac_curr, jac_old)
    jac_curr, jac_old = jac_curr.reshape(6, 6, order="F"), jac_old.reshape(6, 6, order="F")
    for which, adjoint in ((1, jac_curr), (0, jac_old)):
        fd = np.zeros((6, 6))
        for i in range(6):
            e = np.zeros(6)
            e[i] = h
            moved = []
            for sign in (1, -1):
                inputs = [older.copy(), old.copy()]
                inputs[which][:3] += sign * e[:3]
                inputs[which][3:] = compose(inputs[which][3:], sign * e[3:])
                moved.append(step_from(*inputs, base=base)[0])
            fd[:, i] = (moved[0] - moved[1]) / (2 * h)
        assert np.max(np.abs(adjoint - fd)) <= 1e-5 * np.max(np.abs(fd)), (which, adjoint, fd)


def test_backward_pass_from_a_step_callback(ctx):
    # The scene is held by its stepping thread: a backward pass from a callback runs there, and the
    # step goes on from the state it left.
    scene = k.create_scene("callback")
    ball = scene.create_rigid_actor(name="ball", shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.2),
                                    world_from_local=k.TransformRT(translation=k.Real3(0, 2, 0)))
    D.make_scene_differentiable(scene)
    states = [scene.capture_state()]
    scene.step(DT)
    states.append(scene.capture_state())
    D.reset_back_propagation(scene)
    gradients = []

    def backward(info):
        D.prepare_back_propagate(scene, states[1], states[0])
        D.get_center_of_mass_transform_backward(ball, [0, 1, 0, 0, 0, 0, 0])
        D.back_propagate(scene)
        linear, angular = np.zeros(3), np.zeros(3)
        D.set_velocity_backward(ball, linear, angular)
        gradients.append(linear)

    before = scene.capture_state()
    scene.step(DT)
    reference = scene.capture_state()
    scene.restore_state(before, False)
    scene.register_post_step_callback("backward", backward)
    scene.step(DT)
    np.testing.assert_allclose(gradients[0], [0.0, DT, 0.0], atol=1e-12)  # y_1 = y_0 + h v_0 + ...
    assert scene.is_equal_state(reference, scene.capture_state())  # the scene as the step left it


def test_soft_actors_are_refused_and_rods_take_no_rigid_gradients(ctx):
    scene = k.create_scene("soft")
    soft = scene.create_soft_actor(shape=cube_shape()[0], material=material(),
                                   world_from_local=k.TransformRT(translation=k.Real3(0, 1, 0)))
    with pytest.raises(k.Error, match="soft actors"):
        D.make_scene_differentiable(scene)
    # A scene with a rod is differentiable; the rigid actors' gradients refuse the rod.
    rod_scene = k.create_scene("rod")
    rod = k.experimental.create_rod_actor(rod_scene, rod_params(rod_shape(4), name="rope", world_from_local=transform(
        np.array([0.0, 2.0, 0.0, 0.0, 0.0, 0.0]))))
    D.make_scene_differentiable(rod_scene)
    rod_states = [rod_scene.capture_state()]
    rod_scene.step(DT)
    rod_states.append(rod_scene.capture_state())
    D.reset_back_propagation(rod_scene)
    D.prepare_back_propagate(rod_scene, rod_states[1], rod_states[0])
    with pytest.raises(k.Error, match="must be a rigid actor"):
        D.get_center_of_mass_transform_backward(rod, W_POSE)
    D.back_propagate(rod_scene)
    with pytest.raises(k.Error, match="must be a rigid actor"):
        D.set_velocity_backward(rod, np.zeros(3), np.zeros(3))
    # a rod gone since the reset stops the backward pass
    rod_scene.destroy_actor(rod)
    with pytest.raises(k.Error, match="actors changed since reset_back_propagation"):
        D.prepare_back_propagate(rod_scene, rod_states[1], rod_states[0])
    rigid_scene, body, _, _, _ = free_flight()
    D.make_scene_differentiable(rigid_scene)
    states = [rigid_scene.capture_state()]
    rigid_scene.step(DT)
    states.append(rigid_scene.capture_state())
    D.reset_back_propagation(rigid_scene)
    D.prepare_back_propagate(rigid_scene, states[1], states[0])
    for call in (lambda: D.get_center_of_mass_transform_backward(soft, W_POSE),
                 lambda: D.set_velocity_backward(soft, np.zeros(3), np.zeros(3)),
                 lambda: D.get_contact_force_from_actor_world_backward(body, soft, np.zeros(3))):
        with pytest.raises(k.Error, match="must be a rigid actor"):
            call()
    # a soft actor added to a differentiable scene stops its backward pass
    rigid_scene.create_soft_actor(shape=cube_shape()[0], material=material(),
                                  world_from_local=k.TransformRT(translation=k.Real3(5, 1, 0)))
    with pytest.raises(k.Error, match="soft actors"):
        D.back_propagate(rigid_scene)


# ---- boxes landing and coming to rest ---------------------------------------------------------------

LANDING_STEPS = 40
LANDING_DT = 1.0 / 60.0


def landing_boxes(velocity_delta=np.zeros(3), tight=False):
    """Three boxes dropped 2 cm onto the ground, sliding with friction until they stop; box 0 starts
    with velocity (1, 0, 0.5) + velocity_delta. Every step's solve converges: to the default
    tolerances (the residual left there is taken off the momenta), or tightly. Returns the scene, the
    boxes and the states (before the first step, after each)."""
    scene = k.create_scene("landing")
    if tight:
        converge_tightly(scene)
    else:
        params = scene.get_solver_params()
        params.non_linear_solver.max_iter = 100
        scene.set_solver_params(params)
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
    boxes = []
    for i in range(3):
        box = scene.create_rigid_actor(shape=box_shape((0.3, 0.1, 0.2)),
                                       world_from_local=k.TransformRT(translation=k.Real3(1.5 * i, 0.12, 0.0)))
        params = box.get_contact_params()
        params.coulomb_friction_coefficient = 0.8
        box.set_contact_params(params)
        v = np.array([1.0, 0.0, 0.5]) * (1.0 - 0.3 * i) + (velocity_delta if i == 0 else 0.0)
        box.set_velocity(k.Real3(*v), k.Real3(0.0, 0.0, 0.0))
        boxes.append(box)
    D.make_scene_differentiable(scene)
    states = [scene.capture_state()]
    for _ in range(LANDING_STEPS):
        scene.step(LANDING_DT)
        states.append(scene.capture_state())
    return scene, boxes, states


W_LANDING = np.array([0.7, -0.4, 1.1])


# Converged to the default tolerances (a weighted residual of 1e-3 per box), each re-simulated loss is
# off by what that residual leaves, which bounds central differences to about 1e-4 of the gradient: that
# row compares at 1e-3. Converged tightly, the differences' truncation (step 1e-3 m/s, second order)
# stays below 1e-5. Before the pair check accounted for the residual a converged solve takes off the
# momenta, the default row failed with "state_new is not the state one step after state_old" once the
# boxes had nearly stopped.
@pytest.mark.parametrize("tight,h,tolerance", [(False, 3e-3, 1e-3), (True, 1e-3, 1e-5)])
def test_landing_boxes_come_to_rest_and_back_propagate_through_every_step(ctx, tight, h, tolerance):
    scene, boxes, states = landing_boxes(tight=tight)
    # all three have stopped well before the last step
    for box in boxes:
        assert np.linalg.norm(np.array(box.get_linear_velocity())) < 1e-3
    D.reset_back_propagation(scene)
    for step in range(LANDING_STEPS, 0, -1):
        D.prepare_back_propagate(scene, states[step], states[step - 1])
        if step == LANDING_STEPS:
            D.get_center_of_mass_transform_backward(boxes[0], np.concatenate([W_LANDING, np.zeros(4)]))
        D.back_propagate(scene)
    lin, ang = np.zeros(3), np.zeros(3)
    D.set_velocity_backward(boxes[0], lin, ang)
    fd = np.zeros(3)
    for i in range(3):
        e = np.zeros(3)
        e[i] = h
        losses = []
        for sign in (1.0, -1.0):
            _, moved, _ = landing_boxes(sign * e, tight=tight)
            losses.append(W_LANDING @ np.array(moved[0].get_center_of_mass_transform().translation))
        fd[i] = (losses[0] - losses[1]) / (2 * h)
    scale = np.max(np.abs(fd))
    assert scale > 0.1
    assert np.max(np.abs(lin - fd)) <= tolerance * scale, (lin, fd)


# ---- storage a backward pass keeps from one step to the next ----------------------------------------

def stacked_scene():
    _, scene, body, slab, states = simulate(stacked, 20)
    D.make_scene_differentiable(scene)
    return scene, [body, slab], states


def pass_gradients(scene, bodies, states, fresh):
    """Each body's velocity gradient after every step of one backward pass, seeded on each body's centre of mass
    at the last step and on its total contact force at every step. With `fresh`, each step is prepared twice:
    the one propagated then takes none of the storage the step before it left."""
    D.reset_back_propagation(scene)
    gradients = []
    for step in range(len(states) - 1, 0, -1):
        for _ in range(2 if fresh else 1):
            D.prepare_back_propagate(scene, states[step], states[step - 1])
        for i, body in enumerate(bodies):
            if step == len(states) - 1:
                D.get_center_of_mass_transform_backward(body, np.concatenate([W_LANDING * (i + 1), np.zeros(4)]))
            D.get_contact_force_world_backward(body, W_FORCE * (i + 1))
        D.back_propagate(scene)
        for body in bodies:
            lin, ang = np.zeros(3), np.zeros(3)
            D.set_velocity_backward(body, lin, ang)
            gradients.append(np.concatenate([lin, ang]))
    return np.array(gradients)


# The boxes land (steps without contacts, then with them) and stop; the stacked box slides on a movable slab (terms
# and forces between two movable bodies). A step's gradients must not depend on the steps propagated before it:
# the same bits whether its derivatives take over the last step's storage or are made anew.
@pytest.mark.parametrize("build", [landing_boxes, stacked_scene])
def test_steps_propagate_alike_in_kept_and_new_storage(ctx, build):
    scene, bodies, states = build()
    kept = pass_gradients(scene, bodies, states, fresh=False)
    new = pass_gradients(scene, bodies, states, fresh=True)
    assert np.all(np.isfinite(kept)) and np.max(np.abs(kept)) > 0.0
    np.testing.assert_array_equal(kept, new)
