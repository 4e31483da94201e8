"""Scene constraints on the joints of articulated actors (single-DoF and 3D rotation targets and
ranges) and on rod elements (rotation to a rigid actor): each against the closed form of its static
equilibrium, where a constraint of stiffness k holding a load stays off its target or limit by
load / k; their deviations, forces, limits and targets; their errors; their prefabs."""

import math

import numpy as np
import pytest

import kelvo_physics_double as k

X = k.experimental
P = k.prefab
J = k.ArticulatedJointType
C = k.ConstraintType
ERROR_TEXT = r"^.+\(\d+\): "
G = 9.8


@pytest.fixture
def scene(no_context):
    k.initialize(0)
    s = k.create_scene("joint constraints")
    p = s.get_solver_params()  # equilibria to the solver's round-off, not its default tolerance
    p.non_linear_solver.abs_tol = 1e-11
    p.non_linear_solver.rel_tol = 1e-14
    p.non_linear_solver.max_iter = 100
    p.linear_solver.abs_tol = 1e-14
    p.linear_solver.rel_tol = 1e-13
    s.set_solver_params(p)
    yield s


def at(x=0.0, y=0.0, z=0.0):
    return k.TransformRT(translation=k.Real3(x, y, z))


def link(parent=-1, mass=1.0, com=(0.0, 0.0, 0.0), inertia=1e-6, **kw):
    return k.ArticulatedLinkParams(parent_link=parent, mass=mass, center_of_mass=k.Real3(*com),
                                   moment_of_inertia=k.Real6(inertia, 0.0, 0.0, inertia, 0.0, inertia), **kw)


def joint(type_, axis=(0.0, 0.0, 1.0), **kw):
    return k.ArticulatedJointParams(type=type_, axis=k.Real3(*axis), **kw)


def one_link(scene, type_, pose, length=0.5, axis=(0.0, 0.0, 1.0)):
    """A point-like mass of 1 kg at `length` below a joint of `type_`, in pose `pose`."""
    actor = scene.create_articulated_actor(links=[link(com=(0.0, -length, 0.0))], joints=[joint(type_, axis=axis)])
    actor.set_articulated_pose_from_joints(np.asarray(pose, dtype=float))
    return actor


def pose_of(actor):
    out = np.zeros(actor.get_num_dofs())
    actor.get_articulated_pose(out)
    return out


def settle(scene, steps=400, dt=0.01):
    for _ in range(steps):
        scene.step(dt)


def solve(f, lo, hi):
    """The root of f in [lo, hi] by bisection (f changes sign there)."""
    flo = f(lo)
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if (f(mid) > 0.0) == (flo > 0.0):
            lo, flo = mid, f(mid)
        else:
            hi = mid
    return 0.5 * (lo + hi)


def quat_about(axis, angle):
    s = math.sin(0.5 * angle)
    return k.Quaternion(axis[0] * s, axis[1] * s, axis[2] * s, math.cos(0.5 * angle))


# ---- Single-DoF targets and ranges ------------------------------------------------------------------------
# A pendulum of mass m and length L on a revolute joint about z holds angle θ where the constraint's
# torque k (θ* − θ) meets gravity's m g L sin θ; a mass on a vertical prismatic joint, or on the y
# translation of a free joint, sits m g / k below its target. Each row: joint, pose, DoF index,
# stiffness, target, and the equation whose root is the equilibrium coordinate (with its bracket).

M, L = 1.0, 0.5
SINGLE_TARGETS = [
    ("revolute", J.REVOLUTE, [0.0], 0, 20.0, 0.6,
     lambda q, kk, t: kk * (t - q) - M * G * L * math.sin(q), (0.0, 0.6)),
    ("prismatic", J.PRISMATIC, [0.0], 0, 400.0, 0.3, lambda q, kk, t: kk * (t - q) - M * G, (-1.0, 1.0)),
    ("free translation", J.FREE, [0.0] * 6, 1, 400.0, -0.2, lambda q, kk, t: kk * (t - q) - M * G, (-1.0, 1.0)),
]


@pytest.mark.parametrize("name,type_,pose,dof,stiffness,target,balance,bracket", SINGLE_TARGETS,
                         ids=[row[0] for row in SINGLE_TARGETS])
def test_single_dof_target_settles_off_its_target_by_load_over_stiffness(scene, name, type_, pose, dof, stiffness,
                                                                          target, balance, bracket):
    axis = (0.0, 1.0, 0.0) if type_ == J.PRISMATIC else (0.0, 0.0, 1.0)
    actor = one_link(scene, type_, pose, axis=axis)
    c = scene.create_articulated_single_dof_target_constraint(actor=actor.get_handle(), joint_index=0,
                                                              dof_index=dof, target_value=target,
                                                              stiffness=stiffness, damping=0.2 * stiffness)
    c.register_query(k.QueryType.CONSTRAINT_FORCE)
    assert c.get_type() == C.ARTICULATED_SINGLE_DOF_TARGET
    assert c.get_num_actors() == 1 and c.get_actor(0) is actor
    assert list(c.get_dof_indices_for_actor(0)) == [dof]
    settle(scene)
    q = pose_of(actor)[dof]
    expected = solve(lambda x: balance(x, stiffness, target), *bracket)
    assert q == pytest.approx(expected, abs=1e-6)
    # The deviation is the offset from the target; the force the stiffness times minus it.
    (deviation,) = list(c.get_deviation())
    assert deviation == pytest.approx(q - target, abs=1e-12)
    (force,) = list(c.get_force())
    assert force == pytest.approx(-stiffness * deviation, rel=1e-6, abs=1e-9)
    if type_ == J.FREE:  # the other coordinates of the free joint are left alone (no rotation)
        others = np.delete(pose_of(actor), dof)
        np.testing.assert_allclose(others, 0.0, atol=1e-9)

    # A new target moves the equilibrium by as much.
    c.set_target_dof(target + 0.1)
    settle(scene)
    expected = solve(lambda x: balance(x, stiffness, target + 0.1), bracket[0], bracket[1] + 0.1)
    assert pose_of(actor)[dof] == pytest.approx(expected, abs=1e-6)


SINGLE_RANGES = [
    # Held at its lower limit against gravity: below min by the load over the stiffness.
    ("revolute at min", J.REVOLUTE, 0.8, (0.5, 1.0), 30.0,
     lambda q, kk: kk * (0.5 - q) - M * G * L * math.sin(q), (0.0, 0.5)),
    ("prismatic at min", J.PRISMATIC, 0.0, (-0.2, 0.5), 500.0, lambda q, kk: kk * (-0.2 - q) - M * G, (-1.0, -0.2)),
    # Wholly inside its range it exerts nothing: the pendulum hangs at 0.
    ("revolute inside", J.REVOLUTE, 0.4, (-1.0, 1.0), 30.0, lambda q, kk: -math.sin(q), (-0.5, 0.5)),
]


@pytest.mark.parametrize("name,type_,start,limits,stiffness,balance,bracket", SINGLE_RANGES,
                         ids=[row[0] for row in SINGLE_RANGES])
def test_single_dof_range_holds_its_limit_to_load_over_stiffness(scene, name, type_, start, limits, stiffness,
                                                                 balance, bracket):
    axis = (0.0, 1.0, 0.0) if type_ == J.PRISMATIC else (0.0, 0.0, 1.0)
    actor = one_link(scene, type_, [start], axis=axis)
    # Damped near critically at the limit; joint damping settles the pendulum inside the range too.
    inertia = M * L * L if type_ == J.REVOLUTE else M
    c = scene.create_articulated_single_dof_range_constraint(actor=actor.get_handle(), min_value=limits[0],
                                                             max_value=limits[1], stiffness=stiffness,
                                                             damping=2.0 * math.sqrt(stiffness * inertia))
    actor.set_articulated_joint_friction_params([k.ArticulatedJointFrictionParams(viscous=2.0)])
    c.register_query(k.QueryType.CONSTRAINT_FORCE)
    assert (list(c.get_limit_min_values()), list(c.get_limit_max_values())) == ([limits[0]], [limits[1]])
    settle(scene, steps=600)
    q = pose_of(actor)[0]
    assert q == pytest.approx(solve(lambda x: balance(x, stiffness), *bracket), abs=1e-5)
    violation = q - limits[0] if q < limits[0] else q - limits[1] if q > limits[1] else 0.0
    assert list(c.get_deviation()) == [pytest.approx(violation, abs=1e-12)]
    assert list(c.get_force()) == [pytest.approx(-stiffness * violation, rel=1e-6, abs=1e-9)]


# ---- 3D rotation targets and ranges ----------------------------------------------------------------------


def test_3d_rotation_target_on_a_spherical_joint_settles_off_its_target_by_load_over_stiffness(scene):
    """Targeting a turn by α about z, gravity holds the pendulum back to θ with k (α − θ) = m g L sin θ,
    about z alone; the deviation is the rotation vector from the target, (0, 0, θ − α)."""
    stiffness, alpha = 20.0, 0.6
    actor = one_link(scene, J.SPHERICAL, [0.0, 0.0, 0.0])
    c = scene.create_articulated3d_rotation_target_constraint(actor=actor.get_handle(),
                                                              target=quat_about((0, 0, 1), alpha),
                                                              stiffness=stiffness, damping=0.2 * stiffness)
    c.register_query(k.QueryType.CONSTRAINT_FORCE)
    assert c.get_type() == C.ARTICULATED3D_ROTATION_TARGET
    assert list(c.get_dof_indices_for_actor(0)) == [0, 1, 2]
    settle(scene)
    theta = solve(lambda x: stiffness * (alpha - x) - M * G * L * math.sin(x), 0.0, alpha)
    np.testing.assert_allclose(pose_of(actor), [0.0, 0.0, theta], atol=1e-6)
    np.testing.assert_allclose(list(c.get_deviation()), [0.0, 0.0, theta - alpha], atol=1e-6)
    np.testing.assert_allclose(list(c.get_force()), [0.0, 0.0, stiffness * (alpha - theta)], rtol=1e-5, atol=1e-8)

    # Without gravity a new target about another axis is reached exactly.
    scene.set_gravity(k.Real3(0.0, 0.0, 0.0))
    axis = np.array([1.0, 2.0, 2.0]) / 3.0
    c.set_target_rotation(quat_about(axis, 0.9))
    settle(scene)
    np.testing.assert_allclose(pose_of(actor), 0.9 * axis, atol=1e-7)
    np.testing.assert_allclose(list(c.get_deviation()), 0.0, atol=1e-7)


def test_3d_rotation_target_turns_a_free_joint_and_leaves_its_translation(scene):
    scene.set_gravity(k.Real3(0.0, 0.0, 0.0))
    actor = scene.create_articulated_actor(links=[link(inertia=0.01)], joints=[joint(J.FREE)])
    actor.set_articulated_pose_from_joints(np.array([0.1, 0.2, 0.3, 0.0, 0.0, 0.0]))
    c = scene.create_articulated3d_rotation_target_constraint(actor=actor.get_handle(),
                                                              target=quat_about((0, 1, 0), -0.7),
                                                              stiffness=5.0, damping=1.0)
    assert list(c.get_dof_indices_for_actor(0)) == [3, 4, 5]
    settle(scene)
    np.testing.assert_allclose(pose_of(actor), [0.1, 0.2, 0.3, 0.0, -0.7, 0.0], atol=1e-7)


def test_3d_rotation_range_holds_each_component_within_its_limits(scene):
    """A spherical pendulum let go at 0.8 rad about z falls back to the lower limit 0.5 of that
    component and stays below it by the load over the stiffness; the others stay in their ranges."""
    stiffness = 30.0
    actor = one_link(scene, J.SPHERICAL, [0.0, 0.0, 0.8])
    c = scene.create_articulated3d_rotation_range_constraint(actor=actor.get_handle(),
                                                             min_values=k.Real3(-1.0, -1.0, 0.5),
                                                             max_values=k.Real3(1.0, 1.0, 1.0),
                                                             stiffness=stiffness,
                                                             damping=2.0 * math.sqrt(stiffness * M * L * L))
    actor.set_articulated_joint_friction_params([k.ArticulatedJointFrictionParams(viscous=2.0)])
    c.register_query(k.QueryType.CONSTRAINT_FORCE)
    assert list(c.get_limit_min_values()) == [-1.0, -1.0, 0.5]
    assert list(c.get_limit_max_values()) == [1.0, 1.0, 1.0]
    settle(scene, steps=600)
    theta = solve(lambda x: stiffness * (0.5 - x) - M * G * L * math.sin(x), 0.0, 0.5)
    np.testing.assert_allclose(pose_of(actor), [0.0, 0.0, theta], atol=1e-5)
    np.testing.assert_allclose(list(c.get_deviation()), [0.0, 0.0, theta - 0.5], atol=1e-5)
    np.testing.assert_allclose(list(c.get_force()), [0.0, 0.0, stiffness * (0.5 - theta)], rtol=1e-4, atol=1e-8)


def test_constraints_on_joints_go_with_their_actor_and_keep_their_targets_in_captured_state(scene):
    actor = one_link(scene, J.REVOLUTE, [0.0])
    c = scene.create_articulated_single_dof_target_constraint(actor=actor.get_handle(), target_value=0.3,
                                                              stiffness=50.0, damping=5.0)

    def run(steps):
        out = []
        for _ in range(steps):
            scene.step(0.01)
            out.append(pose_of(actor)[0])
        return out

    run(3)
    state = scene.capture_state()
    reference = run(20)
    # A target changed after the capture (and its old value) comes back with the state.
    c.set_target_dof(-0.4)
    run(5)
    scene.restore_state(state, False)
    assert run(20) == reference
    scene.destroy_actor(actor)
    assert scene.get_num_constraints() == 0
    with pytest.raises(k.Error, match="The constraint has been destroyed."):
        c.set_target_dof(0.0)


# ---- Rod element rotation to a rigid actor -----------------------------------------------------------------


def rod(scene, n=10, length=1.0, torsion=1.0):
    # The rod's energy does not reach the tight tolerance of the joints' tests in round-off: the
    # default one, to which these steps converge in one or two iterations.
    scene.set_solver_params(k.SolverParams())
    nodes = [k.Real3(length * i / n, 0.0, 0.0) for i in range(n + 1)]
    model = X.generate_tubular_rod_model_data(nodes, [k.Real3(0, 0, 1)] * n, 0.02, 6, False)
    params = X.RodActorParams(shape=k.create_model_shape(model), has_gravity=False)
    params.material.axial_stiffness = 1e4
    params.material.torsional_stiffness = torsion
    params.material.flexural_stiffness = k.Real2(1.0, 1.0)
    params.material.mass_damping_coefficient = 5.0
    return X.create_rod_actor(scene, params)


def test_rod_twisted_between_two_rigid_frames_carries_the_series_torque(scene):
    """Element 0 held by one static frame, element n−1 by another that asks for a twist φ about the rod's
    axis: the two constraints (stiffness k each) and the rod's torsion G J over the n − 1 joints between
    those elements (length L' = (n − 1) L / n) act in series, so the torque is T = φ / (2/k + L'/GJ) and
    each constraint stays off its target by T / k about the axis. An element's rotation is its material
    frame (tangent, m1, tangent × m1): here (x, z, −y), a quarter turn about x."""
    n, torsion, stiffness, phi = 10, 1.0, 10.0, 0.1
    rope = rod(scene, n=n, torsion=torsion)
    # (away from the rod, which touches neither)
    frames = [scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.05), world_from_local=at(x, -1.0),
                                       is_static=True) for x in (0.0, 1.0)]
    ends = [scene.create_rod_element_rotation_to_rigid_constraint(rigid_actor=f.get_handle(),
                                                                  rod_actor=rope.get_handle(), element_index=e,
                                                                  stiffness=stiffness, damping=1.0)
            for f, e in zip(frames, (0, n - 1))]
    for c in ends:
        c.register_query(k.QueryType.CONSTRAINT_FORCE)
        assert c.get_type() == C.ROD_ELEMENT_ROTATION_TO_RIGID
        assert c.get_actor(0) is not None and c.get_actor(1) is rope
    e = n - 1
    assert list(ends[1].get_dof_indices_for_actor(1)) == [4 * e, 4 * e + 1, 4 * e + 2, 4 * e + 4, 4 * e + 5,
                                                          4 * e + 6, 4 * e + 3]
    # The relative rotation at creation is the element's frame: asking for it again changes nothing.
    identity = k.Quaternion(0, 0, 0, 1)
    ends[1].set_ref_relative_rotation(identity, quat_about((1, 0, 0), math.pi / 2))
    np.testing.assert_allclose(list(ends[1].get_deviation()), 0.0, atol=1e-12)
    ends[1].set_target_rotation(quat_about((1, 0, 0), math.pi / 2 + phi))
    ends[1].update_old_target()
    settle(scene, steps=500)
    torque = phi / (2.0 / stiffness + (n - 1) / n / torsion)
    # The deviations are rotation vectors in the reference frame (the world's here): about x.
    for c, sign in zip(ends, (1.0, -1.0)):
        d = np.array(list(c.get_deviation()))
        assert abs(d[0]) == pytest.approx(torque / stiffness, rel=1e-6)
        np.testing.assert_allclose(d[1:], 0.0, atol=1e-6)
        force = np.array(list(c.get_force()))
        assert force.shape == (13,)
        # On the frame: no force, a torque about x.
        np.testing.assert_allclose(force[:3], 0.0, atol=1e-9)
        assert sign * force[3] == pytest.approx(torque, rel=1e-6)
        np.testing.assert_allclose(force[4:6], 0.0, atol=1e-6)
        # On the rod: the opposite torque on the element's twist, nothing on its nodes.
        np.testing.assert_allclose(force[6:12], 0.0, atol=1e-6)
        assert sign * force[12] == pytest.approx(-torque, rel=1e-6)
    # Twisted, not bent or moved.
    p = np.asarray(rope.get_node_positions_local()).reshape(-1, 3)
    np.testing.assert_allclose(p[:, 1:], 0.0, atol=1e-6)


def test_rod_element_follows_a_turning_rigid_actor(scene):
    """A static frame joined to the rod's first element, nothing else acting: turning the target by
    set_target_rotation spins the free rod about its own axis until the element's frame matches."""
    rope = rod(scene, n=4, length=0.4)
    box = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.05), world_from_local=at(y=-1.0),
                                   is_static=True)
    c = scene.create_rod_element_rotation_to_rigid_constraint(rigid_actor=box.get_handle(),
                                                              rod_actor=rope.get_handle(), stiffness=5.0, damping=0.5)
    c.set_target_rotation(quat_about((1, 0, 0), math.pi / 2 + 0.5))
    settle(scene, steps=400)
    np.testing.assert_allclose(list(c.get_deviation()), 0.0, atol=1e-6)
    # The rod stays on its axis: it turned, it did not bend.
    p = np.asarray(rope.get_node_positions_local()).reshape(-1, 3)
    np.testing.assert_allclose(p[:, 1:], 0.0, atol=1e-6)


# ---- Errors ------------------------------------------------------------------------------------------


def error_scene(scene):
    a = scene.create_articulated_actor(
        links=[link(), link(parent=0), link(parent=1), link(parent=2)],
        joints=[joint(J.REVOLUTE), joint(J.SPHERICAL), joint(J.FREE), joint(J.HARD)])
    rigid = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.05))
    rope = rod(scene, n=3)
    sheet = X.create_shell_actor(scene, X.ShellActorParams(shape=k.create_tri_mesh_shape(
        [0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0], [0, 1, 2])))
    return dict(art=a.get_handle(), rigid=rigid.get_handle(), rod=rope.get_handle(), shell=sheet.get_handle(),
                none=k.ActorHandle())


NEEDS_3D = "no 3D rotation"
FACTORY_ERRORS = [
    ("create_articulated_single_dof_target_constraint", dict(actor="rigid"), "needs an articulated actor"),
    ("create_articulated_single_dof_target_constraint", dict(actor="none"), "does not name a live actor"),
    ("create_articulated_single_dof_target_constraint", dict(actor="art", joint_index=4), "joint index is out of range"),
    ("create_articulated_single_dof_target_constraint", dict(actor="art", joint_index=-1),
     "joint index is out of range"),
    ("create_articulated_single_dof_target_constraint", dict(actor="art", dof_index=1), "DoF index is out of range"),
    ("create_articulated_single_dof_target_constraint", dict(actor="art", joint_index=1), "joint is spherical"),
    ("create_articulated_single_dof_target_constraint", dict(actor="art", joint_index=2, dof_index=3),
     "only its translation DoFs"),
    ("create_articulated_single_dof_target_constraint", dict(actor="art", joint_index=3), "nothing it could name"),
    ("create_articulated_single_dof_target_constraint", dict(actor="art", target_value=math.nan), "must be finite"),
    ("create_articulated_single_dof_target_constraint", dict(actor="art", stiffness=-1.0), "stiffness must be"),
    ("create_articulated_single_dof_range_constraint", dict(actor="art", min_value=1.0, max_value=0.0),
     "min <= max"),
    ("create_articulated_single_dof_range_constraint", dict(actor="art", min_value=math.nan), "min <= max"),
    ("create_articulated3d_rotation_target_constraint", dict(actor="art", joint_index=1,
                                                             target=k.Quaternion(0, 0, 0, 0)), "finite and non-zero"),
    ("create_articulated3d_rotation_target_constraint", dict(actor="art", joint_index=0), NEEDS_3D),
    ("create_articulated3d_rotation_target_constraint", dict(actor="art", joint_index=3), NEEDS_3D),
    ("create_articulated3d_rotation_range_constraint", dict(actor="art", joint_index=0), NEEDS_3D),
    ("create_articulated3d_rotation_range_constraint", dict(actor="art", joint_index=1,
                                                            min_values=k.Real3(0.0, 0.1, 0.0)), "min <= max"),
    ("create_rod_element_rotation_to_rigid_constraint", dict(rigid_actor="rigid", rod_actor="shell"),
     "needs a rod actor"),
    ("create_rod_element_rotation_to_rigid_constraint", dict(rigid_actor="rigid", rod_actor="rigid"),
     "needs a rod actor"),
    ("create_rod_element_rotation_to_rigid_constraint", dict(rigid_actor="rod", rod_actor="rod"),
     "needs a rigid actor"),
    ("create_rod_element_rotation_to_rigid_constraint", dict(rigid_actor="rigid", rod_actor="rod", element_index=3),
     "element index is out of range"),
    ("create_rod_element_rotation_to_rigid_constraint", dict(rigid_actor="rigid", rod_actor="rod",
                                                             ref_frame_rot_vec=k.Real3(math.inf, 0, 0)),
     "must be finite"),
]


@pytest.mark.parametrize("method,kwargs,message", FACTORY_ERRORS, ids=[f"{m}-{msg}" for m, _, msg in FACTORY_ERRORS])
def test_factory_misuse_gives_its_error_and_creates_nothing(scene, method, kwargs, message):
    handles = error_scene(scene)
    resolved = {key: handles[value] if isinstance(value, str) else value for key, value in kwargs.items()}
    with pytest.raises(k.Error, match=ERROR_TEXT + ".*" + message):
        getattr(scene, method)(**resolved)
    assert scene.get_num_constraints() == 0


def test_targets_apply_only_to_their_kinds(scene):
    h = error_scene(scene)
    single = scene.create_articulated_single_dof_target_constraint(actor=h["art"])
    limit = scene.create_articulated_single_dof_range_constraint(actor=h["art"], max_value=1.0)
    turn = scene.create_articulated3d_rotation_target_constraint(actor=h["art"], joint_index=1)
    cases = [
        (lambda: single.set_target_dof(math.inf), "must be finite"),
        (lambda: single.set_target_rotation(k.Quaternion(0, 0, 0, 1)), "not applicable"),
        (lambda: limit.set_target_dof(1.0), "not applicable"),
        (lambda: limit.update_old_target(), "not applicable"),
        (lambda: turn.set_target_dof(1.0), "not applicable"),
        (lambda: turn.get_limit_min_values(), "not applicable"),
        (lambda: turn.set_ref_relative_rotation(k.Quaternion(0, 0, 0, 1), k.Quaternion(0, 0, 0, 1)),
         "not applicable"),
    ]
    for call, message in cases:
        with pytest.raises(k.Error, match=ERROR_TEXT + ".*" + message):
            call()


# ---- Prefabs -------------------------------------------------------------------------------------------


def test_prefabs_of_the_four_joint_constraints_load_and_instantiate_the_same_mechanism(scene, tmp_path):
    """An arm (a revolute joint, then a spherical one) with the four joint constraints, exported, loaded
    and added to a fresh scene, gives the same constraints (kind, actor, gains, limits, present targets)
    and the same motion."""
    links = [link(com=(0.0, -0.3, 0.0), inertia=1e-3), link(parent=0, com=(0.0, -0.3, 0.0), inertia=1e-3)]
    joints = [joint(J.REVOLUTE), joint(J.SPHERICAL, parent_link_from_joint=at(y=-0.3))]
    arm = scene.create_articulated_actor(name="arm", links=links, joints=joints, joint_velocities=[2.0, 1.0, 0.0, 1.5])
    h = arm.get_handle()
    scene.create_articulated3d_rotation_range_constraint(actor=h, joint_index=1, min_values=k.Real3(-0.2, -0.2, -0.2),
                                                         max_values=k.Real3(0.2, 0.2, 0.2), stiffness=300.0)
    scene.create_articulated_single_dof_range_constraint(actor=h, min_value=-0.5, max_value=0.5, stiffness=200.0)
    turn = scene.create_articulated3d_rotation_target_constraint(actor=h, joint_index=1,
                                                                 target=quat_about((0, 0, 1), 0.1), stiffness=3.0,
                                                                 damping=0.1)
    single = scene.create_articulated_single_dof_target_constraint(actor=h, target_value=0.1, stiffness=4.0,
                                                                   damping=0.2)
    # Targets set after creation are exported as they are now.
    single.set_target_dof(0.25)
    turn.set_target_rotation(quat_about((0, 1, 0), 0.3))
    for c in (single, turn):
        c.update_old_target()
    P.export_scene(scene, "arm", str(tmp_path))
    prefab = P.load_from_file(str(tmp_path / "arm" / "arm.kelvo_scene"), str(tmp_path))
    lists = prefab.constraints
    assert [c.actor_name for c in lists.articulated3d_rotation_range] == ["arm"]
    assert [(c.actor_name, c.min_value, c.max_value) for c in lists.articulated_single_dof_range] == [
        ("arm", -0.5, 0.5)]
    assert [(c.actor_name, c.joint_index) for c in lists.articulated3d_rotation_target] == [("arm", 1)]
    np.testing.assert_allclose(lists.articulated3d_rotation_target[0].target.tolist(),
                               quat_about((0, 1, 0), 0.3).tolist(), atol=1e-15)
    assert [(c.actor_name, c.target_value, c.stiffness) for c in lists.articulated_single_dof_target] == [
        ("arm", 0.25, 4.0)]
    assert list(lists.articulated3d_rotation_range[0].max_values) == [0.2, 0.2, 0.2]

    fresh = k.create_scene("copy")
    result = P.add_to_scene(prefab, fresh)
    (copy,) = [a for a in result.actors if a.get_name() == "arm"]
    assert [c.get_type() for c in result.constraints] == [
        C.ARTICULATED3D_ROTATION_RANGE, C.ARTICULATED_SINGLE_DOF_RANGE, C.ARTICULATED3D_ROTATION_TARGET,
        C.ARTICULATED_SINGLE_DOF_TARGET]
    assert all(c.get_actor(0) is copy for c in result.constraints)
    assert list(result.constraints[0].get_limit_min_values()) == [-0.2, -0.2, -0.2]
    assert result.constraints[3].get_stiffness() == 4.0

    def run(s, actor):
        out = []
        for _ in range(60):
            s.step(0.01)
            out.append(list(pose_of(actor)))
        return out

    # (to round-off: the rotation target went through a quaternion)
    np.testing.assert_allclose(run(fresh, copy), run(scene, arm), rtol=0.0, atol=1e-12)
