"""Constraints: joints, pivots, node constraints and ranges against analytic motion; the Constraint
class (gains, deviation, forces, actors, targets, limits, queries); lookup, destruction and the errors
of misuse."""

import math

import numpy as np
import pytest

import kelvo_physics_double as k

ERROR_TEXT = r"^.+\(\d+\): "
G = 9.8


@pytest.fixture
def scene(no_context):
    k.initialize(0)
    yield k.create_scene("constraints")


def at(x=0.0, y=0.0, z=0.0, rotation=None):
    t = k.TransformRT(translation=k.Real3(x, y, z))
    if rotation is not None:
        t.rotation = rotation
    return t


def vec(v):
    return np.array([v[0], v[1], v[2]], dtype=float)


def quat_matrix(q):
    x, y, z, w = q.tolist()
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def world_point(actor, local):
    t = actor.get_root_transform()
    return quat_matrix(t.rotation) @ np.asarray(local, dtype=float) + vec(t.translation)


def sphere(scene, x=0.0, y=0.0, z=0.0, radius=0.05, static=False, **kw):
    return scene.create_rigid_actor(name="sphere", shape=k.create_sphere_shape(k.Real3(0, 0, 0), radius), world_from_local=at(x, y, z),
                                    is_static=static, **kw)


def box(scene, half, x=0.0, y=0.0, z=0.0, static=False, **kw):
    return scene.create_rigid_actor(name="box", shape=k.create_model_shape(box=k.Box(half_extents=k.Real3(*half))), world_from_local=at(x, y, z),
                                    is_static=static, **kw)


def tight(scene, abs_tol=1e-11):
    p = scene.get_solver_params()
    p.non_linear_solver.abs_tol = abs_tol
    p.non_linear_solver.rel_tol = 1e-14
    p.non_linear_solver.max_iter = 100
    p.linear_solver.abs_tol = 1e-14
    p.linear_solver.rel_tol = 1e-13
    scene.set_solver_params(p)


# ---- Joints against analytic motion -----------------------------------------------------------------


def test_pendulum_on_a_spherical_joint_keeps_its_length_and_rope_tension(scene):
    length = 1.0
    anchor = box(scene, (0.05, 0.05, 0.05), static=True)
    bob = sphere(scene, x=length)
    joint = scene.create_rigid_spherical_joint_constraint(actor_a=anchor.get_handle(), actor_b=bob.get_handle(),
                                                          local_pos_a=k.Real3(0, 0, 0),
                                                          local_pos_b=k.Real3(-length, 0, 0))
    assert joint.get_type() == k.ConstraintType.RIGID_SPHERICAL_JOINT
    joint.register_query(k.QueryType.CONSTRAINT_FORCE)
    tight(scene)
    mass = bob.get_mass()
    lowest, worst = 0.0, 0.0
    dt = 0.005
    v = np.zeros(3)
    for step in range(2000):  # 10 s
        scene.step(dt)
        v_before, v = v, vec(bob.get_linear_velocity())
        p = vec(bob.get_root_transform().translation)
        worst = max(worst, abs(np.linalg.norm(p) - length))
        lowest = min(lowest, p[1])
        if step % 50 == 0:
            force = np.asarray(joint.get_force())
            on_bob = force[6:9]
            # The step's momentum balance holds exactly: m (v' - v) / h = F + m g.
            np.testing.assert_allclose(on_bob + [0, -mass * G, 0], mass * (v - v_before) / dt, atol=1e-6 * mass * G)
            # The rope pulls the bob towards the pivot with m (g cos θ + v²/L), to the step's first order
            # (backward Euler: about 3% at this step).
            tension = -on_bob @ (p / np.linalg.norm(p))
            assert tension == pytest.approx(mass * (G * (-p[1]) / length + v @ v / length), rel=0.05,
                                            abs=0.01 * mass * G)
            # Action and reaction: the anchor feels the opposite force.
            np.testing.assert_allclose(force[0:3], -on_bob, atol=1e-9 * mass * G)
    assert worst < 1e-4
    assert lowest < -0.99 * length  # it did swing through the bottom


def test_hinge_door_swings_about_its_axis_only(scene):
    # A door 1 m wide and 2 m tall, hinged on its left edge (the y axis) by two spherical joints.
    frame = box(scene, (0.02, 1.0, 0.02), static=True)
    door = box(scene, (0.5, 1.0, 0.02), x=0.5)
    scene.enable_actor_contact_symmetric(frame.get_handle(), door.get_handle(), False, k.IncludeNestedActors.NO)
    for y in (-1.0, 1.0):
        scene.create_rigid_spherical_joint_constraint(actor_a=frame.get_handle(), actor_b=door.get_handle(),
                                                      local_pos_a=k.Real3(0, y, 0), local_pos_b=k.Real3(-0.5, y, 0),
                                                      stiffness=1e8)
    omega = 2.0
    door.set_velocity(k.Real3(0, 0, -omega * 0.5), k.Real3(0, omega, 0))
    tight(scene)
    dt = 0.005
    for step in range(1, 201):
        scene.step(dt)
        t = door.get_root_transform()
        R = quat_matrix(t.rotation)
        # The door's own vertical stays vertical, and the hinge line stays put.
        np.testing.assert_allclose(R[:, 1], [0, 1, 0], atol=1e-5)
        for y in (-1.0, 1.0):
            np.testing.assert_allclose(world_point(door, (-0.5, y, 0)), [0, y, 0], atol=1e-4)
    # No torque about the hinge: the door keeps turning at its rate (backward Euler takes a little of it
    # each step), through the angle that rate predicts.
    w = vec(door.get_angular_velocity())
    assert w == pytest.approx([0, omega, 0], abs=0.02 * omega)
    angle = math.atan2(-R[2, 0], R[0, 0])
    assert angle == pytest.approx(omega * 1.0, rel=0.02)


# ---- Tracking: the lag a spring-damper predicts ---------------------------------------------------------


@pytest.mark.parametrize("zeta", [0.3, 1.0, 2.0], ids=["underdamped", "critical", "overdamped"])
def test_tracking_a_moving_target_lags_as_the_spring_damper_predicts(scene, zeta):
    scene.set_gravity(k.Real3(0, 0, 0))
    body = sphere(scene, radius=0.1)
    m = body.get_mass()
    w0 = 2.0 * math.pi
    stiffness, damping = m * w0 * w0, 2.0 * zeta * m * w0
    c = scene.create_rigid_pivot_position_constraint(actor=body.get_handle(), stiffness=stiffness, damping=damping)
    tight(scene)
    speed, dt = 0.5, 0.001
    # The target starts at the body and moves at constant speed; the lag e = target - x obeys
    # m e'' + c e' + k e = 0 with e(0) = 0, e'(0) = speed (the damper acts on the relative velocity).
    r = np.roots([m, damping, stiffness]).astype(complex)
    if abs(r[0] - r[1]) < 1e-9:
        lag = lambda t: speed * t * math.exp(r[0].real * t)
    else:
        lag = lambda t: (speed * (np.exp(r[0] * t) - np.exp(r[1] * t)) / (r[0] - r[1])).real
    peak = max(abs(lag(i * 0.01)) for i in range(200))
    for n in range(1, 1501):
        c.set_target_position(k.Real3(speed * n * dt, 0, 0))
        scene.step(dt)
        if n % 100 == 0:
            x = vec(body.get_root_transform().translation)
            e = speed * n * dt - x[0]
            assert e == pytest.approx(lag(n * dt), abs=0.02 * peak)
            assert abs(x[1]) < 1e-9 and abs(x[2]) < 1e-9
            assert c.get_deviation()[0] == pytest.approx(-e, abs=1e-12)


def test_a_jump_of_the_target_with_update_old_target_starts_from_rest(scene):
    # Without the old target updated, the jump reads as a huge target velocity and the damper kicks
    # the body; with it, the body starts like an undamped-at-rest spring: x(t) = d (1 - cos w t) e^...
    scene.set_gravity(k.Real3(0, 0, 0))
    body = sphere(scene, radius=0.1)
    m = body.get_mass()
    c = scene.create_rigid_pivot_position_constraint(actor=body.get_handle(), stiffness=100.0 * m, damping=20.0 * m)
    c.set_target_position(k.Real3(0.1, 0, 0))
    c.update_old_target()
    scene.step(0.001)
    v_smooth = vec(body.get_linear_velocity())[0]
    # From rest, one step of backward Euler: v = h k d / (m + h c + h² k).
    h, kk, cc = 0.001, 100.0 * m, 20.0 * m
    assert v_smooth == pytest.approx(h * kk * 0.1 / (m + h * cc + h * h * kk), rel=1e-6)


def test_gravity_sag_of_a_pivot_is_weight_over_stiffness(scene):
    body = sphere(scene, y=1.0, radius=0.1)
    m = body.get_mass()
    stiffness = 1e4
    c = scene.create_rigid_pivot_position_constraint(actor=body.get_handle(), target_position=k.Real3(0, 1, 0),
                                                     stiffness=stiffness, damping=50.0)
    c.register_query(k.QueryType.CONSTRAINT_FORCE)
    tight(scene)
    for _ in range(300):
        scene.step(0.01)
    assert vec(body.get_root_transform().translation)[1] == pytest.approx(1.0 - m * G / stiffness, rel=1e-6)
    force = np.asarray(c.get_force())
    assert len(force) == 6
    np.testing.assert_allclose(force, [0, m * G, 0, 0, 0, 0], atol=1e-6 * m * G)


def test_saturation_limits_the_elastic_force_to_stiffness_times_saturation(scene):
    scene.set_gravity(k.Real3(0, 0, 0))
    cases = [(-1.0, 1000.0 * 10.0), (0.01, 1000.0 * 0.01 * math.tanh(10.0 / 0.01)), (2.0, 1000.0 * 2.0 * math.tanh(5.0))]
    constraints = []
    for i, (saturation, _) in enumerate(cases):
        body = sphere(scene, z=10.0 * i, radius=0.1, mass=1e9)  # heavy: it barely moves in one step
        c = scene.create_rigid_pivot_position_constraint(actor=body.get_handle(), stiffness=1000.0,
                                                         saturation=saturation,
                                                         target_position=k.Real3(10.0, 0, 10.0 * i))
        c.register_query(k.QueryType.CONSTRAINT_FORCE)
        constraints.append(c)
    scene.step(0.01)
    for c, (saturation, expected) in zip(constraints, cases):
        assert c.get_saturation() == saturation
        assert np.asarray(c.get_force())[0] == pytest.approx(expected, rel=1e-6)


# ---- Ranges -------------------------------------------------------------------------------------------


@pytest.mark.parametrize("axis,limits,expected", [
    ((0, 1, 0), dict(min=-0.3), -0.3),             # slides down to its lower stop
    ((1, -1, 0), dict(max=0.2), 0.2),              # gravity pulls along +axis, up to the upper stop
    ((0, 1, 0), dict(min=-0.3, max=0.0), -0.3),
    ((1, 0, 0), {}, 0.0),                          # no force along a horizontal axis: it stays
], ids=["vertical-min", "tilted-max", "vertical-both", "horizontal-free"])
def test_prismatic_joint_moves_along_its_axis_within_its_limits(scene, axis, limits, expected):
    rail = box(scene, (0.02, 0.02, 0.02), static=True)
    slider = box(scene, (0.05, 0.05, 0.05), x=1.0)
    stiffness = 1e6
    c = scene.create_rigid_prismatic_joint_constraint(actor_a=rail.get_handle(), actor_b=slider.get_handle(),
                                                      free_axis=k.Real3(*axis), stiffness=stiffness, damping=1e3,
                                                      **limits)
    tight(scene)
    for _ in range(200):
        scene.step(0.01)
    a = np.asarray(axis, dtype=float) / np.linalg.norm(axis)
    d = vec(slider.get_root_transform().translation) - [1.0, 0.0, 0.0]
    weight = slider.get_mass() * G
    assert d @ a == pytest.approx(expected, abs=2 * weight / stiffness)
    assert np.linalg.norm(d - (d @ a) * a) < 2 * weight / stiffness
    assert np.linalg.norm(c.get_deviation()) < 2 * weight / stiffness


def test_joint_rotation_range_stops_a_falling_pendulum_at_its_limit(scene):
    anchor = box(scene, (0.02, 0.02, 0.02), static=True)
    bob = sphere(scene, x=1.0)
    scene.create_rigid_spherical_joint_constraint(actor_a=anchor.get_handle(), actor_b=bob.get_handle(),
                                                  local_pos_b=k.Real3(-1.0, 0, 0))
    limit = scene.create_joint_rotation_range_constraint(actor_a=anchor.get_handle(), actor_b=bob.get_handle(),
                                                         angle_range_z=k.Real2(-0.5, 0.5), damping=10.0)
    assert np.asarray(limit.get_limit_min_values()) == pytest.approx([-2 * math.pi, -2 * math.pi, -0.5])
    assert np.asarray(limit.get_limit_max_values()) == pytest.approx([2 * math.pi, 2 * math.pi, 0.5])
    np.testing.assert_array_equal(np.asarray(limit.get_deviation()), [0, 0, 0])  # inside its range
    tight(scene)
    lowest = 0.0
    for _ in range(300):
        scene.step(0.01)
        p = vec(bob.get_root_transform().translation)
        lowest = min(lowest, math.atan2(p[1], p[0]))
    # Gravity's torque about the pivot is m g L cos(0.5); the rotational stiffness is 1e6 N m/rad.
    overshoot = bob.get_mass() * G * math.cos(0.5) / 1e6
    assert math.atan2(p[1], p[0]) == pytest.approx(-0.5, abs=2 * overshoot + 1e-6)
    assert lowest > -0.5 - 0.01
    assert limit.get_deviation()[2] == pytest.approx(0.0, abs=2 * overshoot + 1e-6)


def test_joint_rotation_tracking_holds_and_then_turns_to_a_new_relative_rotation(scene):
    scene.set_gravity(k.Real3(0, 0, 0))
    base = box(scene, (0.1, 0.1, 0.1), static=True)
    wheel = box(scene, (0.2, 0.05, 0.2), y=1.0)
    scene.create_rigid_spherical_joint_constraint(actor_a=base.get_handle(), actor_b=wheel.get_handle(),
                                                  local_pos_a=k.Real3(0, 1, 0))
    c = scene.create_joint_rotation_tracking_constraint(actor_a=base.get_handle(), actor_b=wheel.get_handle(),
                                                        stiffness=50.0, damping=5.0)
    target = k.Quaternion(0, math.sin(0.3), 0, math.cos(0.3))  # 0.6 rad about y
    c.set_target_rotation(target)
    c.update_old_target()
    tight(scene)
    for _ in range(500):
        scene.step(0.01)
    R = quat_matrix(wheel.get_root_transform().rotation)
    np.testing.assert_allclose(R, quat_matrix(target), atol=1e-4)
    np.testing.assert_allclose(np.asarray(c.get_deviation()), [0, 0, 0], atol=1e-4)
    # The same target from two rotations in a common frame: a⁻¹ b.
    c.set_ref_relative_rotation(k.Quaternion(0, math.sin(0.1), 0, math.cos(0.1)),
                                k.Quaternion(0, math.sin(0.4), 0, math.cos(0.4)))
    np.testing.assert_allclose(np.asarray(c.get_deviation()), [0, 0, 0], atol=1e-4)


def test_pivot_rotation_and_rigid_target_constraints_reach_their_targets(scene):
    scene.set_gravity(k.Real3(0, 0, 0))
    a = box(scene, (0.1, 0.2, 0.3))
    b = box(scene, (0.1, 0.2, 0.3), x=2.0)
    turn = k.Quaternion(math.sin(0.25), 0, 0, math.cos(0.25))  # 0.5 rad about x
    rot = scene.create_rigid_pivot_rotation_constraint(actor=a.get_handle(), stiffness=100.0, damping=20.0,
                                                       target_rotation=k.Real3(0.5, 0, 0))
    target = at(2.5, 1.0, 0.0, rotation=turn)
    pivots = [scene.create_rigid_pivot_to_rigid_target_constraint(actor=b.get_handle(), target_transform=target,
                                                                  local_position=k.Real3(*p), stiffness=1e3,
                                                                  damping=400.0)
              for p in ((0.1, 0, 0), (0, 0.2, 0), (0, 0, 0.3))]
    assert rot.get_type() == k.ConstraintType.RIGID_PIVOT_ROTATION
    tight(scene)
    for _ in range(600):
        scene.step(0.01)
    np.testing.assert_allclose(quat_matrix(a.get_root_transform().rotation), quat_matrix(turn), atol=1e-4)
    com = b.get_center_of_mass_transform()
    np.testing.assert_allclose(vec(com.translation), [2.5, 1.0, 0.0], atol=1e-4)
    np.testing.assert_allclose(quat_matrix(com.rotation), quat_matrix(turn), atol=1e-4)
    for p in pivots:
        assert np.linalg.norm(p.get_deviation()) < 1e-4


# ---- Soft actors ----------------------------------------------------------------------------------------

CUBE_TETS = [0, 1, 3, 7, 0, 5, 1, 7, 0, 2, 3, 7, 0, 6, 2, 7, 0, 4, 5, 7, 0, 6, 4, 7]


def soft_cube(scene, y=0.0, side=0.2, n=2, layer=""):
    ids = lambda i, j, kk: i + (n + 1) * (j + (n + 1) * kk)
    coords = np.array([c for kk in range(n + 1) for j in range(n + 1) for i in range(n + 1)
                       for c in (side * i / n, side * j / n, side * kk / n)]) - side / 2
    tets = np.array([ids(i + (c & 1), j + ((c >> 1) & 1), kk + ((c >> 2) & 1))
                     for kk in range(n) for j in range(n) for i in range(n) for c in CUBE_TETS], dtype=np.int32)
    m = k.SoftMaterialParams()
    m.neo_hookean.youngs_modulus = 1e6
    m.neo_hookean.poisson_ratio = 0.4
    actor = scene.create_soft_actor(name="cube", world_from_local=at(y=y), shape=k.create_tet_mesh_shape(coords, tets),
                                    material=m, layer=layer)
    world = coords.reshape(-1, 3) + [0, y, 0]
    return actor, world


def node_world(actor, node):
    return np.asarray(actor.get_node_positions_local()).reshape(-1, 3)[node] + vec(actor.get_root_transform().translation)


def test_node_position_constraints_hold_a_soft_cube_by_its_top_nodes(scene):
    cube, nodes = soft_cube(scene)
    top = [i for i, p in enumerate(nodes) if p[1] == nodes[:, 1].max()]
    stiffness = 1e6
    pins = [scene.create_deformable_node_position_constraint(actor=cube.get_handle(), node_index=i,
                                                             position=k.Real3(*nodes[i]), stiffness=stiffness,
                                                             damping=100.0) for i in top]
    for p in pins:
        p.register_query(k.QueryType.CONSTRAINT_FORCE)
    assert [list(np.asarray(p.get_dof_indices_for_actor(0))) for p in pins] == [[3 * i, 3 * i + 1, 3 * i + 2]
                                                                                 for i in top]
    tight(scene, 1e-7)
    for _ in range(200):
        scene.step(0.01)
    weight = cube.get_mass() * G
    for i, p in zip(top, pins):
        assert np.linalg.norm(node_world(cube, i) - nodes[i]) < weight / stiffness
    # The pins carry the cube's weight.
    total = sum(np.asarray(p.get_force())[1] for p in pins)
    assert total == pytest.approx(weight, rel=1e-3)
    # The pins follow their targets: moved together, they carry the cube along.
    for i, p in zip(top, pins):
        p.set_target_position(k.Real3(*(nodes[i] + [0.0, 0.0, 0.01])))
    for _ in range(100):
        scene.step(0.01)
    for i in top:
        assert np.linalg.norm(node_world(cube, i) - nodes[i] - [0, 0, 0.01]) < weight / stiffness


def test_node_to_rigid_and_node_to_node_constraints_hang_a_chain(scene):
    hook = box(scene, (0.2, 0.02, 0.2), y=1.0, static=True)  # out of reach: the constraints alone hold
    # The cubes share a face: only the constraints join them, their contact is off.
    scene.enable_layer_contact_symmetric("upper", "lower", False)
    upper, nodes = soft_cube(scene, layer="upper")
    lower, _ = soft_cube(scene, y=-0.2, layer="lower")  # its top face on the upper cube's bottom face
    top = [i for i, p in enumerate(nodes) if p[1] == nodes[:, 1].max()]
    bottom = [i for i, p in enumerate(nodes) if p[1] == nodes[:, 1].min()]
    for i in top:
        c = scene.create_deformable_node_to_rigid_constraint(rigid_actor=hook.get_handle(),
                                                             deformable_actor=upper.get_handle(),
                                                             deformable_node_index=i)
        assert [c.get_actor(0).get_handle(), c.get_actor(1).get_handle()] == [upper.get_handle(), hook.get_handle()]
        assert list(np.asarray(c.get_dof_indices_for_actor(1))) == [0, 1, 2, 3, 4, 5]
        assert np.linalg.norm(c.get_deviation()) < 1e-12  # coupled where the node is
    # The same (x, z) order on both faces: bottom node j of the upper cube meets top node j of the lower.
    links = [scene.create_deformable_node_to_deformable_node_constraint(
        actor_a=upper.get_handle(), actor_b=lower.get_handle(), node_index_a=i, node_index_b=j)
        for i, j in zip(bottom, top)]
    assert np.linalg.norm(links[0].get_deviation()) < 1e-12
    tight(scene, 1e-7)
    for _ in range(300):
        scene.step(0.01)
    weight = (upper.get_mass() + lower.get_mass()) * G
    for i in top:
        assert np.linalg.norm(node_world(upper, i) - nodes[i]) < weight / 1e6
    for c in links:
        assert np.linalg.norm(c.get_deviation()) < weight / 1e6


# ---- The Constraint class ---------------------------------------------------------------------------------


def test_gains_actors_and_dofs_read_back(scene):
    a = sphere(scene, static=True)
    b = sphere(scene, x=1.0)
    c = scene.create_rigid_spherical_joint_constraint(actor_a=a.get_handle(), actor_b=b.get_handle(), stiffness=5,
                                                      damping=2, saturation=0.5)
    assert (c.get_stiffness(), c.get_damping(), c.get_saturation()) == (5.0, 2.0, 0.5)
    c.set_stiffness(100)
    c.set_damping(3.5)
    c.set_saturation(-1.0)
    assert (c.get_stiffness(), c.get_damping(), c.get_saturation()) == (100.0, 3.5, -1.0)
    assert c.get_num_actors() == 2
    assert c.get_actor(0) is a and c.get_actor(1) is b
    assert c.get_actor(2) is None and c.get_actor(-1) is None
    assert list(np.asarray(c.get_dof_indices_for_actor(1))) == [0, 1, 2, 3, 4, 5]
    assert len(c.get_dof_indices_for_actor(7)) == 0
    assert c.is_query_supported(k.QueryType.CONSTRAINT_FORCE)
    assert not c.is_query_supported(k.QueryType.CONTACT_POINTS)
    with pytest.raises(TypeError):
        c.register_query(9)
    with pytest.raises(TypeError):
        k.Constraint()


def test_deviation_is_the_error_from_the_target(scene):
    body = sphere(scene, x=1.0, y=2.0, z=3.0)
    c = scene.create_rigid_pivot_position_constraint(actor=body.get_handle(), local_position=k.Real3(0.5, 0, 0),
                                                     target_position=k.Real3(1.0, 1.0, 1.0))
    deviation = c.get_deviation()
    np.testing.assert_allclose(np.asarray(deviation), [0.5, 1.0, 2.0], atol=1e-12)
    scene.destroy_constraint(c)
    np.testing.assert_allclose(np.asarray(deviation), [0.5, 1.0, 2.0], atol=1e-12)  # an owning copy


def test_force_query_is_counted_and_needs_a_step(scene):
    body = sphere(scene)
    c = scene.create_rigid_pivot_position_constraint(actor=body.get_handle())
    with pytest.raises(k.Error, match=ERROR_TEXT + "The query CONSTRAINT_FORCE is not registered"):
        c.get_force()
    h1 = c.register_query(k.QueryType.CONSTRAINT_FORCE)
    h2 = c.register_query(k.QueryType.CONSTRAINT_FORCE)
    assert h1 != h2
    with pytest.raises(k.Error, match="not registered, or no step"):
        c.get_force()
    scene.step(0.0)  # a zero step computes the data too
    assert len(c.get_force()) == 6
    c.cancel_query(h1)
    assert len(c.get_force()) == 6
    c.cancel_query(h2)
    with pytest.raises(k.Error):
        c.get_force()


# ---- Lookup, destruction and tombstones -------------------------------------------------------------------


def test_lookup_iteration_and_destruction(scene):
    a = sphere(scene, static=True)
    b = sphere(scene, x=1.0)
    d = sphere(scene, x=2.0)
    ab = scene.create_rigid_spherical_joint_constraint(actor_a=a.get_handle(), actor_b=b.get_handle())
    bd = scene.create_rigid_spherical_joint_constraint(actor_a=b.get_handle(), actor_b=d.get_handle())
    pin = scene.create_rigid_pivot_position_constraint(actor=d.get_handle())
    assert scene.get_num_constraints() == 3
    assert scene.get_constraint(ab.get_handle()) is ab
    assert scene.get_constraint(k.ConstraintHandle()) is None
    seen = []
    scene.for_each_constraint(seen.append)
    assert seen == [ab, bd, pin]
    # Destroying an actor destroys the constraints on it, and only those.
    handle = bd.get_handle()
    scene.destroy_actor(d)
    assert scene.get_num_constraints() == 1
    assert scene.get_constraint(handle) is None
    for stale in (bd, pin):
        with pytest.raises(k.Error, match=ERROR_TEXT + "The constraint has been destroyed."):
            stale.set_stiffness(1.0)
        with pytest.raises(k.Error, match="The constraint has been destroyed."):
            stale.register_query(k.QueryType.CONSTRAINT_FORCE)
        assert stale.get_num_actors() == 0 and stale.get_actor(0) is None
        assert len(stale.get_deviation()) == 0 and stale.get_stiffness() == 0.0
        assert stale.get_handle().value != 0  # identity still reads back
    scene.destroy_constraint(None)
    scene.destroy_constraint(handle)  # stale: nothing happens
    scene.destroy_constraint(ab.get_handle())
    scene.destroy_constraint(ab)
    assert scene.get_num_constraints() == 0
    scene.step(0.01)
    # A dropped Python object leaves the constraint in the scene.
    c = scene.create_rigid_spherical_joint_constraint(actor_a=a.get_handle(), actor_b=b.get_handle())
    h = c.get_handle()
    del c
    assert scene.get_constraint(h).get_type() == k.ConstraintType.RIGID_SPHERICAL_JOINT


def test_a_destroyed_scene_leaves_its_constraints_as_tombstones(no_context):
    k.initialize(0)
    scene = k.create_scene("doomed")
    body = sphere(scene)
    c = scene.create_rigid_pivot_position_constraint(actor=body.get_handle())
    k.destroy_scene(scene)
    with pytest.raises(k.Error, match="The constraint has been destroyed."):
        c.set_target_position(k.Real3(1, 2, 3))
    assert c.get_type() == k.ConstraintType.RIGID_PIVOT_POSITION
    k.shutdown()
    with pytest.raises(k.Error, match="The constraint has been destroyed."):
        c.update_old_target()


# ---- Misuse --------------------------------------------------------------------------------------------


def actors(scene):
    a = sphere(scene, static=True)
    b = sphere(scene, x=1.0)
    soft, _ = soft_cube(scene, y=3.0)
    return dict(a=a.get_handle(), b=b.get_handle(), soft=soft.get_handle(), none=k.ActorHandle())


FACTORY_ERRORS = [
    ("create_rigid_spherical_joint_constraint", dict(actor_a="a", actor_b="b", stiffness=-1.0), "stiffness must be"),
    ("create_rigid_spherical_joint_constraint", dict(actor_a="a", actor_b="b", damping=float("nan")), "damping must"),
    ("create_rigid_spherical_joint_constraint", dict(actor_a="a", actor_b="b", saturation=0.0), "saturation must"),
    ("create_rigid_spherical_joint_constraint", dict(actor_a="a", actor_b="b", stiffness=float("inf")), "stiffness"),
    ("create_rigid_spherical_joint_constraint", dict(actor_a="a", actor_b="none"), "does not name a live actor"),
    ("create_rigid_spherical_joint_constraint", dict(actor_a="a", actor_b="a"), "two different actors"),
    ("create_rigid_spherical_joint_constraint", dict(actor_a="a", actor_b="soft"), "needs a rigid actor"),
    ("create_rigid_spherical_joint_constraint", dict(actor_a="a", actor_b="b", local_pos_a=(math.nan, 0, 0)),
     "must be finite"),
    ("create_rigid_pivot_position_constraint", dict(actor="b", target_position=(0, math.inf, 0)), "must be finite"),
    ("create_rigid_pivot_to_rigid_target_constraint",
     dict(actor="b", target_transform=k.TransformRT(rotation=k.Quaternion(0, 0, 0, 0))), "non-zero rotation"),
    ("create_rigid_pivot_rotation_constraint", dict(actor="soft"), "needs a rigid actor"),
    ("create_rigid_prismatic_joint_constraint", dict(actor_a="a", actor_b="b"), "free axis must be"),
    ("create_rigid_prismatic_joint_constraint", dict(actor_a="a", actor_b="b", free_axis=(1, 0, 0), min=1.0, max=0.0),
     "min <= max"),
    ("create_joint_rotation_range_constraint", dict(actor_a="a", actor_b="b", angle_range_y=(1.0, -1.0)),
     "min <= max"),
    ("create_joint_rotation_tracking_constraint", dict(actor_a="b", actor_b="b"), "two different actors"),
    ("create_deformable_node_position_constraint", dict(actor="soft"), "node index is out of range"),
    ("create_deformable_node_position_constraint", dict(actor="soft", node_index=27), "node index is out of range"),
    ("create_deformable_node_position_constraint", dict(actor="soft", node_index=2 ** 31 - 1),
     "node index is out of range"),
    ("create_deformable_node_position_constraint", dict(actor="soft", node_index=-2 ** 31),
     "node index is out of range"),
    ("create_deformable_node_to_deformable_node_constraint", dict(actor_a="soft", actor_b="soft", node_index_a=-2,
                                                                  node_index_b=0), "node index is out of range"),
    ("create_deformable_node_to_deformable_node_constraint", dict(actor_a="soft", actor_b="soft", node_index_a=0,
                                                                  node_index_b=27), "node index is out of range"),
    ("create_deformable_node_to_rigid_constraint", dict(rigid_actor="b", deformable_actor="soft",
                                                        deformable_node_index=27), "node index is out of range"),
    ("create_deformable_node_position_constraint", dict(actor="b", node_index=0), "needs a soft actor"),
    ("create_deformable_node_to_deformable_node_constraint", dict(actor_a="soft", actor_b="soft", node_index_a=0,
                                                                  node_index_b=1), "two different actors"),
    ("create_deformable_node_to_rigid_constraint", dict(rigid_actor="b", deformable_actor="soft"),
     "node index is out of range"),
    ("create_deformable_node_to_rigid_constraint", dict(rigid_actor="soft", deformable_actor="soft",
                                                        deformable_node_index=0), "needs a rigid actor"),
    ("create_articulated_single_dof_range_constraint", dict(actor="b"), "needs an articulated actor"),
    ("create_articulated3d_rotation_range_constraint", dict(actor="soft"), "needs an articulated actor"),
    ("create_articulated_single_dof_target_constraint", dict(actor="none"), "does not name a live actor"),
    ("create_articulated3d_rotation_target_constraint", dict(actor="b"), "needs an articulated actor"),
    ("create_rod_element_rotation_to_rigid_constraint", dict(rigid_actor="b", rod_actor="b"), "needs a rod actor"),
    ("create_rod_element_rotation_to_rigid_constraint", dict(rigid_actor="b", rod_actor="soft"), "needs a rod actor"),
]


@pytest.mark.parametrize("method,kwargs,message", FACTORY_ERRORS, ids=[f"{m}-{msg}" for m, _, msg in FACTORY_ERRORS])
def test_factory_misuse_gives_its_error_and_creates_nothing(scene, method, kwargs, message):
    handles = actors(scene)
    resolved = {}
    for key, value in kwargs.items():
        if isinstance(value, str):
            value = handles[value]
        elif isinstance(value, tuple):
            value = k.Real2(*value) if len(value) == 2 else k.Real3(*value)
        resolved[key] = value
    with pytest.raises(k.Error, match=ERROR_TEXT + ".*" + message):
        getattr(scene, method)(**resolved)
    assert scene.get_num_constraints() == 0


def test_method_misuse_gives_its_error(scene):
    h = actors(scene)
    joint = scene.create_rigid_spherical_joint_constraint(actor_a=h["a"], actor_b=h["b"])
    pin = scene.create_rigid_pivot_position_constraint(actor=h["b"])
    cases = [
        (lambda: joint.set_target_position(k.Real3(0, 0, 0)), "not applicable"),
        (lambda: joint.set_target_rotation(k.Quaternion(0, 0, 0, 1)), "not applicable"),
        (lambda: joint.update_old_target(), "not applicable"),
        (lambda: joint.set_target_dof(1.0), "not applicable"),
        (lambda: joint.get_limit_min_values(), "not applicable"),
        (lambda: joint.get_limit_max_values(), "not applicable"),
        (lambda: pin.set_ref_relative_rotation(k.Quaternion(0, 0, 0, 1), k.Quaternion(0, 0, 0, 1)), "not applicable"),
        (lambda: pin.set_target_rotation(k.Quaternion(0, 0, 0, 1)), "not applicable"),
        (lambda: pin.set_target_position(k.Real3(math.nan, 0, 0)), "must be finite"),
        (lambda: pin.set_stiffness(-1.0), "stiffness must be"),
        (lambda: pin.set_damping(math.inf), "damping must be"),
        (lambda: pin.set_saturation(0.0), "saturation must be"),
        (lambda: pin.register_query(k.QueryType.CONTACT_POINTS), "not supported by this constraint"),
    ]
    for call, message in cases:
        with pytest.raises(k.Error, match=ERROR_TEXT + ".*" + message):
            call()
    assert (pin.get_stiffness(), pin.get_damping(), pin.get_saturation()) == (1e6, 0.0, -1.0)


def test_keyword_forms_take_record_defaults_and_refuse_bad_arguments(scene):
    h = actors(scene)
    # The record form leaves its record alone; the keyword form with no argument uses the defaults.
    params = k.RigidPivotPositionConstraintParams(actor=h["b"], stiffness=5)
    c = scene.create_rigid_pivot_position_constraint(params)
    assert params == k.RigidPivotPositionConstraintParams(actor=h["b"], stiffness=5.0) and c.get_stiffness() == 5.0
    with pytest.raises(k.Error, match="does not name a live actor"):
        scene.create_rigid_spherical_joint_constraint()
    c = scene.create_rigid_prismatic_joint_constraint(actor_a=h["a"], actor_b=h["b"], free_axis=k.Real3(1, 0, 0),
                                                      min=0.0, max=None)
    assert c.get_type() == k.ConstraintType.RIGID_PRISMATIC_JOINT
    with pytest.raises(TypeError):
        scene.create_rigid_pivot_position_constraint(actor=None)
    with pytest.raises(TypeError):
        scene.create_articulated_single_dof_range_constraint(1000.0)
    with pytest.raises(TypeError):
        scene.create_rigid_prismatic_joint_constraint(k.RigidSphericalJointConstraintParams())
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type"):
        scene.create_articulated_single_dof_target_constraint(actor=h["b"], joint_index=1.0)
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class 'str'>"):
        scene.create_articulated_single_dof_target_constraint(actor=None, stiffness="x")
    doc = " ".join(k.Scene.create_rigid_spherical_joint_constraint.__doc__.split())
    assert "Create a spherical joint constraint between two rigid actors." in doc
    assert "Parameters defining the spherical joint constraint." in doc


def test_state_capture_restores_targets_bit_exactly(scene):
    scene.set_gravity(k.Real3(0, 0, 0))
    body = box(scene, (0.1, 0.2, 0.3))
    pin = scene.create_rigid_pivot_to_rigid_target_constraint(actor=body.get_handle(), stiffness=100.0, damping=5.0,
                                                              local_position=k.Real3(0.1, 0, 0))
    turn = scene.create_rigid_pivot_rotation_constraint(actor=body.get_handle(), stiffness=10.0, damping=1.0)

    def run(steps):
        out = []
        for n in range(steps):
            pin.set_target_position(k.Real3(0.01 * n, 0, 0))
            scene.step(0.01)
            out.append(body.get_root_transform().translation.tolist() + body.get_root_transform().rotation.tolist())
        return out

    run(5)
    state = scene.capture_state()
    turn.set_target_rotation(k.Quaternion(0, 0, math.sin(0.2), math.cos(0.2)))
    reference = run(10)
    # Targets changed after the capture (and their old values) come back with the state.
    pin.set_target_rotation(k.Quaternion(math.sin(0.3), 0, 0, math.cos(0.3)))
    turn.set_target_rotation(k.Quaternion(0, math.sin(0.5), 0, math.cos(0.5)))
    run(3)
    scene.restore_state(state, False)
    turn.set_target_rotation(k.Quaternion(0, 0, math.sin(0.2), math.cos(0.2)))
    assert run(10) == reference
    # A state of another set of constraints is refused before anything changes.
    before = body.get_root_transform().translation.tolist()
    scene.destroy_constraint(turn)
    with pytest.raises(k.Error, match="different set of constraints"):
        scene.restore_state(state, False)
    assert body.get_root_transform().translation.tolist() == before


def test_find_closest_picks_the_surface_node_nearest_the_search_point(scene):
    cube, nodes = soft_cube(scene)
    other, other_nodes = soft_cube(scene, y=0.5)
    hook = box(scene, (0.05, 0.05, 0.05), x=1.0, static=True)
    # Near the corner (0.1, 0.1, -0.1) of the lower cube, given in the hook's frame (at x = 1).
    c = scene.create_deformable_node_to_rigid_constraint(rigid_actor=hook.get_handle(),
                                                         deformable_actor=cube.get_handle(), find_closest=True,
                                                         rigid_local_pos=k.Real3(-0.88, 0.09, -0.12))
    corner = int(np.argmin(np.linalg.norm(nodes - [0.1, 0.1, -0.1], axis=1)))
    assert list(np.asarray(c.get_dof_indices_for_actor(0))) == [3 * corner, 3 * corner + 1, 3 * corner + 2]
    # fix_to_deformable_pos (the default) couples where the node is: no deviation.
    assert np.linalg.norm(c.get_deviation()) < 1e-12
    loose = scene.create_deformable_node_to_rigid_constraint(rigid_actor=hook.get_handle(),
                                                             deformable_actor=cube.get_handle(),
                                                             deformable_node_index=corner,
                                                             fix_to_deformable_pos=False,
                                                             rigid_local_pos=k.Real3(-0.88, 0.09, -0.12))
    np.testing.assert_allclose(np.asarray(loose.get_deviation()), nodes[corner] - [0.12, 0.09, -0.12], atol=1e-12)
    # Node to node: each cube's surface node nearest the midpoint of the two root origins, (0, 0.25, 0).
    link = scene.create_deformable_node_to_deformable_node_constraint(actor_a=cube.get_handle(),
                                                                      actor_b=other.get_handle(), find_closest=True)
    a = int(np.argmin(np.linalg.norm(nodes - [0, 0.25, 0], axis=1)))
    b = int(np.argmin(np.linalg.norm(other_nodes - [0, 0.25, 0], axis=1)))
    assert list(np.asarray(link.get_dof_indices_for_actor(0)))[0] == 3 * a
    assert list(np.asarray(link.get_dof_indices_for_actor(1)))[0] == 3 * b
    np.testing.assert_allclose(np.asarray(link.get_deviation()), nodes[a] - other_nodes[b], atol=1e-12)
