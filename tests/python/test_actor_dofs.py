"""The generic DoF interface of every dynamic actor kind (rod, shell, articulated, rigid): the DoF count and
layout, the values after the state was set, boundary conditions (clearable and permanent) that hold their
DoFs while the rest moves (a shell's mesh constrained nodes at rest too), external forces that accelerate a
free body by F/m (a joint by its generalized force through its inertia), the backward function of forces on
joints, rod and shell DoFs against central differences of re-simulated rollouts, the errors of misuse, and
the clamped rod against linear beam and torsion theory."""

import math

import numpy as np
import pytest

import kelvo_physics_double as k
from test_contacts import converge_tightly
from test_experimental_actors import rod_params, rod_shape, sheet, world_nodes
from test_soft_actors import at

X = k.experimental
D = k.diffsim
J = k.ArticulatedJointType
DT = 0.01
ERROR_TEXT = r"^.+\(\d+\): "


@pytest.fixture
def scene(no_context):
    k.initialize(0)
    yield k.create_scene("dofs")


def turned(x=0.0, y=0.0, z=0.0, angle=0.0):
    """A frame at (x, y, z) turned by `angle` about z."""
    c, s = math.cos(angle / 2.0), math.sin(angle / 2.0)
    return k.TransformRT(rotation=k.Quaternion(0.0, 0.0, s, c), translation=k.Real3(x, y, z))


def values(actor, indices=()):
    out = np.zeros(len(indices) if len(indices) else actor.get_num_dofs())
    actor.get_dof_values(np.asarray(indices, dtype=np.int32), out)
    return out


def link(parent=-1, mass=1.0, com=(0.0, -0.5, 0.0), inertia=(2e-3, 1e-3, 3e-3)):
    return k.ArticulatedLinkParams(parent_link=parent, mass=mass, center_of_mass=k.Real3(*com),
                                   moment_of_inertia=k.Real6(inertia[0], 0.0, 0.0, inertia[1], 0.0, inertia[2]))


def joint(type_, at_=(0.0, 0.0, 0.0), axis=(0.0, 0.0, 1.0)):
    return k.ArticulatedJointParams(type=type_, parent_link_from_joint=k.TransformRT(translation=k.Real3(*at_)),
                                    axis=k.Real3(*axis))


# ---- the kinds: a rod (7 nodes), a shell (a 2 x 2 sheet, 9 nodes), a chain of three joints ----------

def make_rod(scene, **kw):
    return X.create_rod_actor(scene, rod_params(rod_shape(6), world_from_local=turned(0.2, 1.0, 0.0, 0.3), **kw))


def make_shell(scene, shape=None, world_from_local=None, **kw):
    shape = sheet(2)[0] if shape is None else shape
    frame = turned(0.0, 1.0, 0.0, 0.3) if world_from_local is None else world_from_local
    return X.create_shell_actor(scene, X.ShellActorParams(shape=shape, world_from_local=frame, **kw))


def make_chain(scene):
    """A revolute joint about z, a spherical one and a prismatic one along y: 1 + 3 + 1 DoFs."""
    return scene.create_articulated_actor(
        links=[link(), link(parent=0, mass=0.5, com=(0.0, -0.3, 0.1)), link(parent=1, mass=0.3, com=(0.0, -0.2, 0.0))],
        joints=[joint(J.REVOLUTE), joint(J.SPHERICAL, at_=(0.0, -0.5, 0.0)),
                joint(J.PRISMATIC, at_=(0.0, -0.4, 0.0), axis=(0.0, 1.0, 0.0))])


def make_box(scene):
    return scene.create_rigid_actor(shape=k.create_model_shape(box=k.Box(half_extents=k.Real3(0.1, 0.2, 0.3))),
                                    world_from_local=turned(0.0, 1.0, 0.0, 0.3))


KINDS = {"rod": make_rod, "shell": make_shell, "articulated": make_chain, "rigid": make_box}


@pytest.mark.parametrize("kind, count", [("rod", 4 * 7), ("shell", 3 * 9), ("articulated", 5), ("rigid", 6)])
def test_dof_count_and_layout(scene, kind, count):
    actor = KINDS[kind](scene)
    assert actor.get_num_dofs() == count
    v = values(actor)
    if kind in ("rod", "shell"):
        stride = 4 if kind == "rod" else 3
        per_node = v.reshape(-1, stride)
        # Node positions in world frame, then (a rod) the twist of the element starting there: zero at rest.
        np.testing.assert_allclose(per_node[:, :3], world_nodes(actor), atol=1e-14)
        if kind == "rod":
            np.testing.assert_array_equal(per_node[:, 3], 0.0)
    elif kind == "articulated":
        np.testing.assert_array_equal(v, 0.0)
    else:
        np.testing.assert_allclose(v[:3], list(actor.get_center_of_mass_transform().translation), atol=1e-14)
        np.testing.assert_allclose(v[3:], [0.0, 0.0, 0.3], atol=1e-14)
    # Selected indices give the same values as the whole array, in the order asked.
    picked = [count - 1, 0, count // 2]
    np.testing.assert_array_equal(values(actor, picked), v[picked])


def test_dof_values_follow_node_positions_and_joint_poses(scene):
    rod, shell, chain = make_rod(scene), make_shell(scene), make_chain(scene)
    # Nodes moved by boundary conditions: their DoFs read the new world positions.
    rod.add_boundary_condition_nodes_world([2], [0.5, 1.1, 0.05])
    shell.add_boundary_condition_nodes_world([4], [0.3, 1.2, -0.1])
    np.testing.assert_array_equal(values(rod, [8, 9, 10]), [0.5, 1.1, 0.05])
    np.testing.assert_array_equal(values(shell, [12, 13, 14]), [0.3, 1.2, -0.1])
    np.testing.assert_allclose(values(rod).reshape(-1, 4)[:, :3], world_nodes(rod), atol=1e-14)
    # A joint pose (rotation vectors for the spherical joint) reads back as the joints' DoFs.
    pose = np.array([0.4, 0.3, -0.5, 0.2, 0.15])
    chain.set_articulated_pose_from_joints(pose)
    np.testing.assert_allclose(values(chain), pose, atol=1e-12)
    np.testing.assert_allclose(values(chain, [4, 1]), pose[[4, 1]], atol=1e-12)
    # After steps the DoFs are the state: the rod's nodes in world frame, the chain's pose.
    for _ in range(5):
        scene.step(DT)
    np.testing.assert_allclose(values(rod).reshape(-1, 4)[:, :3], world_nodes(rod), atol=1e-14)
    np.testing.assert_allclose(values(shell).reshape(-1, 3), world_nodes(shell), atol=1e-14)
    out = np.zeros(5)
    chain.get_articulated_pose(out)
    np.testing.assert_allclose(values(chain), out, atol=1e-12)


# ---- boundary conditions: held DoFs stay exactly, the rest moves ---------------------------------------

def pendulum_pair(scene):
    actor = scene.create_articulated_actor(links=[link(), link(parent=0, mass=0.5)],
                                           joints=[joint(J.REVOLUTE), joint(J.REVOLUTE, at_=(0.0, -0.5, 0.0))])
    actor.set_articulated_pose_from_joints(np.array([0.5, 0.3]))
    return actor


def sliding_box(scene):
    actor = make_box(scene)
    actor.set_velocity(k.Real3(1.0, 0.0, 0.0), k.Real3(0.0, 0.0, 0.0))
    return actor


# kind -> (factory, held DoFs, their targets, a free DoF that must move)
HOLDS = {
    # a rod's first node at a new place and its element's twist at zero; the last node's height falls
    "rod": (make_rod, [0, 1, 2, 3], [0.25, 1.05, 0.0, 0.0], 4 * 6 + 1),
    # a shell's middle node; a corner falls
    "shell": (make_shell, [12, 13, 14], [0.4, 1.0, 0.6], 1),
    # the upper joint of a double pendulum; the lower one swings
    "articulated": (pendulum_pair, [0], [0.5], 1),
    # a sliding box's height; it slides on along x
    "rigid": (sliding_box, [1], [1.25], 0),
}


@pytest.mark.parametrize("permanent", [False, True])
@pytest.mark.parametrize("kind", HOLDS)
def test_held_dofs_stay_through_100_steps_while_the_rest_moves(scene, kind, permanent):
    make, held, targets, free = HOLDS[kind]
    actor = make(scene)
    add = actor.add_boundary_condition_dofs_world_permanent if permanent else actor.add_boundary_condition_dofs_world
    add(np.array(held, dtype=np.int32), targets)
    assert list(actor.get_boundary_condition_dof_indices()) == held
    assert list(actor.get_boundary_condition_dof_values_world()) == targets
    start = values(actor, [free])[0]
    np.testing.assert_array_equal(values(actor, held), targets)  # moved to the targets at once
    for _ in range(100):
        scene.step(DT)
    # Held exactly (a held twist up to the round-off of carrying its frame along the centreline).
    np.testing.assert_allclose(values(actor, held), targets, rtol=0.0, atol=1e-12)
    assert abs(values(actor, [free])[0] - start) > 1e-3
    # Clearing removes only clearable entries: a permanent hold stays, a clearable one lets go.
    actor.clear_boundary_conditions()
    assert list(actor.get_boundary_condition_dof_indices()) == (held if permanent else [])
    for _ in range(30):
        scene.step(DT)
    moved = np.max(np.abs(values(actor, held) - targets))
    assert (moved <= 1e-12) if permanent else (moved > 1e-4)


def test_later_entries_win_and_a_clearable_one_overrides_a_permanent_one_until_cleared(scene):
    rod = make_rod(scene, has_gravity=False)
    rod.add_boundary_condition_dofs_world_permanent([0, 1, 2], [0.0, 1.0, 0.0])
    rod.add_boundary_condition_dofs_world([0, 1, 2], [0.0, 1.2, 0.0])
    rod.add_boundary_condition_dofs_world([0, 1, 2], [0.0, 1.1, 0.0])
    assert list(rod.get_boundary_condition_dof_indices()) == [0, 1, 2] * 3
    scene.step(DT)
    np.testing.assert_array_equal(values(rod, [0, 1, 2]), [0.0, 1.1, 0.0])
    rod.clear_boundary_conditions()
    assert list(rod.get_boundary_condition_dof_values_world()) == [0.0, 1.0, 0.0]
    np.testing.assert_array_equal(values(rod, [0, 1, 2]), [0.0, 1.0, 0.0])


def test_node_boundary_conditions_are_dof_conditions(scene):
    """add_boundary_condition_nodes_world with node [i] is the DoF condition on the node's position DoFs
    (4 i + 0..2 on a rod, 3 i + 0..2 on a shell); the permanent form survives clearing."""
    rod, shell = make_rod(scene), make_shell(scene)
    rod.add_boundary_condition_nodes_world_permanent([3], [0.5, 1.0, 0.0])
    shell.add_boundary_condition_nodes_world([2], [1.0, 1.0, 0.0])
    assert list(rod.get_boundary_condition_dof_indices()) == [12, 13, 14]
    assert list(shell.get_boundary_condition_dof_indices()) == [6, 7, 8]
    rod.clear_boundary_conditions()
    shell.clear_boundary_conditions()
    assert list(rod.get_boundary_condition_dof_indices()) == [12, 13, 14]
    assert list(shell.get_boundary_condition_dof_indices()) == []


# ---- a shell's constrained nodes held at rest ---------------------------------------------------------

EDGE = np.array([0, 3, 6], dtype=np.int32)  # the nodes of the sheet's edge x = 0


def constrained_shell(scene):
    return make_shell(scene, shape=sheet(2, constrained_nodes=EDGE)[0])


@pytest.mark.parametrize("permanent", [False, True])
def test_shell_constrained_nodes_stay_at_rest_while_the_rest_moves(scene, permanent):
    shell = constrained_shell(scene)
    rest = world_nodes(shell)
    if permanent:
        shell.add_boundary_condition_constrained_nodes_at_rest_permanent()
    else:
        shell.add_boundary_condition_constrained_nodes_at_rest()
    assert list(shell.get_boundary_condition_dof_indices()) == [3 * n + c for n in EDGE for c in range(3)]
    targets = np.array(shell.get_boundary_condition_dof_values_world()).reshape(-1, 3)
    np.testing.assert_allclose(targets, rest[EDGE], rtol=0.0, atol=1e-14)  # mesh coordinates in the actor's frame
    for _ in range(100):
        scene.step(DT)
    now = values(shell).reshape(-1, 3)
    np.testing.assert_array_equal(now[EDGE], targets)
    free = np.setdiff1d(np.arange(9), EDGE)
    assert (now[free, 1] < rest[free, 1] - 1e-2).all()  # the rest hangs from the held edge
    shell.clear_boundary_conditions()
    assert len(shell.get_boundary_condition_dof_indices()) == (9 if permanent else 0)
    # Another call adds the entries again (a clearable one after a permanent one wins, at the same place).
    shell.add_boundary_condition_constrained_nodes_at_rest()
    assert len(shell.get_boundary_condition_dof_indices()) == (18 if permanent else 9)


def differentiable_shell(scene):
    shell = constrained_shell(scene)
    k.diffsim.make_scene_differentiable(scene)
    return shell


def destroyed_shell(scene):
    shell = constrained_shell(scene)
    scene.destroy_actor(shell)
    return shell


# how the actor is made -> the error both calls give
AT_REST_REFUSED = [
    (make_rod, "not supported by this actor type"),
    (make_chain, "not supported by this actor type"),
    (differentiable_shell, "Boundary conditions are not supported in differentiable scenes"),
    (destroyed_shell, "destroyed"),
]


@pytest.mark.parametrize("make, message", AT_REST_REFUSED)
def test_constrained_nodes_at_rest_refusals(scene, make, message):
    actor = make(scene)
    for call in (actor.add_boundary_condition_constrained_nodes_at_rest,
                 actor.add_boundary_condition_constrained_nodes_at_rest_permanent):
        with pytest.raises(k.Error, match=ERROR_TEXT + ".*" + message):
            call()
    assert list(actor.get_boundary_condition_dof_indices()) == []


def test_a_shell_without_constrained_nodes_adds_nothing(scene):
    shell = make_shell(scene)
    shell.add_boundary_condition_constrained_nodes_at_rest()
    shell.add_boundary_condition_constrained_nodes_at_rest_permanent()
    assert list(shell.get_boundary_condition_dof_indices()) == []


# ---- external forces: F/m of a free body ------------------------------------------------------------

def free_rod(scene):
    return make_rod(scene, has_gravity=False)


def free_shell(scene):
    return make_shell(scene, has_gravity=False)


def weightless(make):
    def build(scene):
        scene.set_gravity(k.Real3(0.0, 0.0, 0.0))
        return make(scene)
    return build


def slider(scene):
    return scene.create_articulated_actor(links=[link(mass=2.5)],
                                          joints=[joint(J.PRISMATIC, axis=(1.0, 0.0, 0.0))])


def wheel(scene):
    return scene.create_articulated_actor(links=[link(mass=2.0, com=(0.0, -0.3, 0.0), inertia=(1e-2, 2e-2, 4e-2))],
                                          joints=[joint(J.REVOLUTE)])


def linear_momentum(actor, h):
    return actor.get_mass() * np.array(list(actor.get_linear_velocity()))


def rod_spin(actor, h):
    """Sum of the elements' twist inertia times their twist rate after one step from rest (the twist
    DoFs of a straight rod are the angles turned), as a momentum about the axis."""
    twists = values(actor).reshape(-1, 4)[:-1, 3]
    inertia = X.RodMaterialParams().linear_rotational_inertia * (1.0 / 6.0)
    return np.array([inertia * np.sum(twists) / h])


def joint_momentum(inertia):
    def read(actor, h):
        out = np.zeros(1)
        actor.get_articulated_joint_velocities(out)
        return inertia * out
    return read


# kind -> (factory, DoFs pushed, forces, momentum read after one step, the momentum F h it must gain)
PUSHES = {
    # one node pushed: the internal forces cancel, the mass moves at F/M
    "rod_node": (free_rod, [9], [0.3], linear_momentum, [0.0, 0.3, 0.0]),
    # x of node 0, x and y of node 3 (world frame)
    "rod_nodes": (free_rod, [0, 12, 13], [0.2, -0.1, 0.4], linear_momentum, [0.1, 0.4, 0.0]),
    # a torque on one element's twist: the rod's spin about its axis gains τ h
    "rod_twist": (free_rod, [7], [2e-6], rod_spin, [2e-6]),
    "shell_node": (free_shell, [4, 5], [0.5, -0.2], linear_momentum, [0.0, 0.5, -0.2]),
    # a generalized force through the joint's inertia: m on a slider, I + m r² on a revolute joint
    "slider": (weightless(slider), [0], [0.7], joint_momentum(2.5), [0.7]),
    "wheel": (weightless(wheel), [0], [0.05], joint_momentum(4e-2 + 2.0 * 0.3 ** 2), [0.05]),
    "rigid": (weightless(make_box), [0, 1, 2], [0.3, -0.2, 0.1], linear_momentum, [0.3, -0.2, 0.1]),
}


@pytest.mark.parametrize("case", PUSHES)
def test_external_forces_on_dofs_accelerate_a_free_body_by_f_over_m(scene, case):
    make, dofs, forces, momentum, expected = PUSHES[case]
    converge_tightly(scene)
    actor = make(scene)
    actor.set_external_forces_on_dofs(np.array(dofs, dtype=np.int32), forces)
    dense = np.zeros(actor.get_num_dofs())
    actor.get_external_forces(dense)
    want = np.zeros_like(dense)
    want[dofs] = forces
    np.testing.assert_array_equal(dense, want)
    scene.step(DT)
    expected = np.array(expected) * DT
    got = momentum(actor, DT)
    np.testing.assert_allclose(got, expected, rtol=1e-7, atol=1e-12 * np.max(np.abs(expected)))
    # Replacing with empty arrays clears every force: the momentum then stays.
    actor.set_external_forces_on_dofs([], [])
    actor.get_external_forces(dense)
    np.testing.assert_array_equal(dense, 0.0)


# ---- the backward function of joint forces against re-simulated rollouts -------------------------------

FORCE = np.array([0.3, -0.2, 0.4, 0.1])
W_POSE = np.array([0.7, -0.4, 1.1, 0.3])


def double_pendulum(scene):
    return scene.create_articulated_actor(
        links=[link(), link(parent=0, mass=0.5, com=(0.0, -0.3, 0.1))],
        joints=[joint(J.REVOLUTE), joint(J.SPHERICAL, at_=(0.0, -0.5, 0.0))])


def simulate(build, dofs, steps, force):
    """A new tightly converging scene built by `build` (-> the actor pushed, whatever else it needs),
    stepped `steps` times with the forces on `dofs` set before each step; the states captured around
    the steps."""
    scene = k.create_scene("rollout")
    converge_tightly(scene)
    actor, other = build(scene)
    states = [scene.capture_state()]
    for _ in range(steps):
        actor.set_external_forces_on_dofs(np.asarray(dofs, dtype=np.int32), force)
        scene.step(DT)
        states.append(scene.capture_state())
    return scene, actor, other, states


def swinging_pendulum(scene):
    actor = double_pendulum(scene)
    actor.set_articulated_pose_from_joints(np.array([0.4, 0.3, -0.5, 0.2]))
    actor.set_articulated_joint_velocities(np.array([0.7, -0.4, 0.6, 0.2]))
    return actor, None


def rollout(steps, force):
    scene, actor, _, states = simulate(swinging_pendulum, np.arange(4), steps, force)
    pose = np.zeros(4)
    actor.get_articulated_pose(pose)
    return W_POSE @ pose, scene, actor, states, pose


@pytest.mark.parametrize("steps", [1, 20])
def test_joint_force_gradient_matches_central_differences(no_context, steps):
    k.initialize(0)
    _, scene, actor, states, end_pose = rollout(steps, FORCE)
    D.make_scene_differentiable(scene)
    D.reset_back_propagation(scene)
    indices = np.array([3, 0, 1, 2], dtype=np.int32)  # any order: the gradient follows the indices
    grad = np.zeros(4)
    for step in range(steps, 0, -1):
        D.prepare_back_propagate(scene, states[step], states[step - 1])
        if step == steps:
            w = W_POSE.copy()
            D.convert_articulated_gradient_rotation_vector_to_lie(actor, end_pose, w)
            D.get_articulated_pose_backward(actor, w)
        D.back_propagate(scene)
        out = np.zeros(4)
        D.set_external_forces_on_dofs_backward(actor, indices, out)
        grad[indices] += out
    h = 1e-6
    fd = np.zeros(4)
    for i in range(4):
        e = np.zeros(4)
        e[i] = h
        fd[i] = (rollout(steps, FORCE + e)[0] - rollout(steps, FORCE - e)[0]) / (2 * h)
    scale = np.max(np.abs(fd))
    assert scale > 1e-6
    assert np.max(np.abs(grad - fd)) <= 1e-5 * scale, (grad, fd)
    with pytest.raises(k.Error, match=ERROR_TEXT + "dofIndices must be unique"):
        D.set_external_forces_on_dofs_backward(actor, [0, 0], np.zeros(2))
    with pytest.raises(k.Error, match=ERROR_TEXT + "Boundary conditions are not supported in differentiable"):
        actor.add_boundary_condition_dofs_world([0], [0.1])


# ---- the backward function of forces on a rod's and a shell's DoFs ------------------------------------
# The loss reads the nodes through a rigid body: one that follows the rotation of the rod's last element
# (a rod element rotation constraint), or a ball lying on the shell; the body's centre-of-mass transform
# after the steps is weighed.

W_COM = np.array([0.3, -0.2, 0.5, 0.7, -0.4, 1.1, 0.3])


def rod_and_follower(scene):
    rod = make_rod(scene)
    follower = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0.0, 0.0, 0.0), 0.05),
                                        world_from_local=turned(2.0, 1.0, 0.0))
    scene.create_rod_element_rotation_to_rigid_constraint(rigid_actor=follower.get_handle(), rod_actor=rod.get_handle(),
                                                          element_index=5, stiffness=10.0)
    return rod, follower


def shell_and_ball(scene):
    """A level sheet with a frictionless ball pressed slightly onto its middle node."""
    shell = make_shell(scene, world_from_local=turned(0.0, 1.0, 0.0))
    ball = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0.0, 0.0, 0.0), 0.1),
                                    world_from_local=turned(0.5, 1.0 + 0.01 + 0.1 - 1e-3, 0.5), density=100.0,
                                    contact=k.ContactParams(coulomb_friction_coefficient=0.0))
    return shell, ball


# case -> (scene, DoFs pushed, their forces, DoFs that take no force)
NODE_PUSHES = {
    # y of node 5, z of node 6 (which turn the last element), y of node 2, the twists of elements 0 and 5;
    # the last node's twist is padding
    "rod": (rod_and_follower, [21, 26, 9, 3, 23], np.array([0.02, -0.01, 0.015, 2e-4, -1e-4]), [27]),
    # y and x of the middle node (under the ball), y of node 3, x of node 5
    "shell": (shell_and_ball, [13, 12, 10, 15], np.array([0.5, 0.05, 0.1, 0.2]), []),
}


def follower_loss(case, steps, force):
    build, dofs, _, _ = NODE_PUSHES[case]
    scene, actor, follower, states = simulate(build, dofs, steps, force)
    t = follower.get_center_of_mass_transform()
    return W_COM @ np.array(list(t.translation) + list(t.rotation)), scene, actor, follower, states


@pytest.mark.parametrize("steps", [1, 8])
@pytest.mark.parametrize("case", NODE_PUSHES)
def test_node_force_gradient_matches_central_differences(no_context, case, steps):
    k.initialize(0)
    _, dofs, force, unforced = NODE_PUSHES[case]
    _, scene, actor, follower, states = follower_loss(case, steps, force)
    D.make_scene_differentiable(scene)
    D.reset_back_propagation(scene)
    indices = np.array(dofs, dtype=np.int32)
    with pytest.raises(k.Error, match=ERROR_TEXT + "back_propagate must be called before"):
        D.set_external_forces_on_dofs_backward(actor, indices, np.zeros(len(dofs)))
    grad = np.zeros(len(dofs))
    for step in range(steps, 0, -1):
        D.prepare_back_propagate(scene, states[step], states[step - 1])
        if step == steps:
            D.get_center_of_mass_transform_backward(follower, W_COM)
        D.back_propagate(scene)
        out = np.zeros(len(dofs))
        D.set_external_forces_on_dofs_backward(actor, indices, out)
        grad += out
    h = 1e-4
    fd = np.zeros(len(dofs))
    for i in range(len(dofs)):
        e = np.zeros(len(dofs))
        e[i] = h
        fd[i] = (follower_loss(case, steps, force + e)[0] - follower_loss(case, steps, force - e)[0]) / (2 * h)
    scale = np.max(np.abs(fd))
    assert scale > 1e-6
    assert np.max(np.abs(grad - fd)) <= 1e-5 * scale, (grad, fd)
    zero = np.ones(len(unforced))
    D.set_external_forces_on_dofs_backward(actor, unforced, zero)
    np.testing.assert_array_equal(zero, 0.0)
    for bad in ([dofs[0], dofs[0]], [actor.get_num_dofs()]):
        with pytest.raises(k.Error, match=ERROR_TEXT + "dofIndices must be unique"):
            D.set_external_forces_on_dofs_backward(actor, bad, np.zeros(len(bad)))


# kind -> (factory, a DoF condition held)
HELD_BEFORE = {
    "articulated": (double_pendulum, [0], [0.2]),
    "rod": (make_rod, [3], [0.0]),
    "shell": (make_shell, [0, 1, 2], [0.0, 1.0, 0.0]),
}


@pytest.mark.parametrize("kind", HELD_BEFORE)
def test_held_dofs_keep_a_scene_from_becoming_differentiable(scene, kind):
    make, dofs, targets = HELD_BEFORE[kind]
    actor = make(scene)
    actor.add_boundary_condition_dofs_world(dofs, targets)
    with pytest.raises(k.Error, match=ERROR_TEXT + "Boundary conditions are not supported in differentiable"):
        D.make_scene_differentiable(scene)
    actor.clear_boundary_conditions()
    D.make_scene_differentiable(scene)


# ---- misuse ---------------------------------------------------------------------------------------

MISUSE = [
    ("rod", "add_boundary_condition_dofs_world", ([0, 1], [0.0, 1.0]), "All 3 position DoFs of a node"),
    ("rod", "add_boundary_condition_dofs_world", ([3], [0.2]), "only be held at zero"),
    ("rod", "add_boundary_condition_dofs_world", ([28], [0.0]), "out of range"),
    ("rod", "add_boundary_condition_dofs_world", ([0, 1, 2], [0.0, 1.0]), "one value per DoF index"),
    ("rod", "add_boundary_condition_dofs_world", ([0, 1, 2], [0.0, math.nan, 0.0]), "finite"),
    # node 1 onto node 0: the element between them would collapse
    ("rod", "add_boundary_condition_nodes_world", ([1], [0.2, 1.0, 0.0]), "collapse a rod element"),
    ("rod", "set_external_forces_on_dofs", ([27], [1.0]), "padding"),
    ("rod", "set_external_forces_on_dofs", ([4, 4], [1.0, 1.0]), "unique"),
    ("rod", "set_external_forces_on_dofs", ([4], [math.inf]), "finite"),
    ("rod", "set_external_forces_on_dofs", ([4], [1e151]), "at most 1e150"),
    ("articulated", "add_boundary_condition_dofs_world", ([0], [-1e200]), "at most 1e150"),
    ("shell", "add_boundary_condition_dofs_world", ([3, 4], [0.0, 0.0]), "All 3 position DoFs of a node"),
    ("shell", "set_external_forces_on_dofs", ([-1], [1.0]), "out of range"),
    ("articulated", "add_boundary_condition_dofs_world", ([1, 2], [0.0, 0.0]), "3 rotation DoFs"),
    ("articulated", "add_boundary_condition_dofs_world", ([4, 0], [0.0, 0.0]), "strictly increasing"),
    ("articulated", "set_external_forces_on_dofs", ([0, 5], [1.0, 1.0]), "out of range"),
    ("articulated", "get_dof_values", ([0, 1], np.zeros(3)), "one value per DoF index"),
    ("articulated", "get_external_forces", (np.zeros(4),), "one value per DoF"),
]


@pytest.mark.parametrize("kind, method, args, message", MISUSE)
def test_misuse_gives_errors_and_changes_nothing(scene, kind, method, args, message):
    actor = KINDS[kind](scene)
    before = values(actor)
    with pytest.raises(k.Error, match=ERROR_TEXT + ".*" + message):
        getattr(actor, method)(*args)
    np.testing.assert_array_equal(values(actor), before)
    assert list(actor.get_boundary_condition_dof_indices()) == []
    dense = np.zeros(actor.get_num_dofs())
    actor.get_external_forces(dense)
    np.testing.assert_array_equal(dense, 0.0)


def test_destroyed_actors_refuse_and_report_no_dofs(scene):
    for make in (make_rod, make_shell, make_chain):
        actor = make(scene)
        scene.destroy_actor(actor)
        assert actor.get_num_dofs() == 0
        with pytest.raises(k.Error, match="destroyed"):
            actor.get_dof_values([], np.zeros(0))
        with pytest.raises(k.Error, match="destroyed"):
            actor.set_external_forces_on_dofs([], [])
        actor.clear_boundary_conditions()
        actor.clear_external_forces()
        assert list(actor.get_boundary_condition_dof_indices()) == []


# ---- the clamped rod against beam and torsion theory ----------------------------------------------------

def cantilever(scene, flexural, n=10, length=0.9, **kw):
    """A rod of n elements along x whose first element is clamped (both nodes and its twist held), its
    middle at the origin: the beam's length from the clamp to the tip is `length`."""
    step = length / (n - 0.5)
    nodes = [k.Real3(step * (i - 0.5), 0.0, 0.0) for i in range(n + 1)]
    model = X.generate_tubular_rod_model_data(nodes, [k.Real3(0, 0, 1)] * n, 0.01, 6, False)
    params = X.RodActorParams(shape=k.create_model_shape(model), **kw)
    params.material.flexural_stiffness = k.Real2(flexural, flexural)
    params.material.mass_damping_coefficient = 5.0
    actor = X.create_rod_actor(scene, params)
    actor.add_boundary_condition_dofs_world([0, 1, 2, 3, 4, 5, 6], [-0.5 * step, 0.0, 0.0, 0.0, 0.5 * step, 0.0, 0.0])
    return actor, params, step


@pytest.mark.parametrize("flexural", [1.0, 3.0, 10.0])
def test_clamped_rod_sags_as_a_beam_with_the_default_torsional_stiffness(scene, flexural):
    """Tip deflection q L⁴ / (8 B) of linear beam theory within 5 % (at most 9 % of the length here); the
    default torsional stiffness is 2000 times softer than the bending."""
    assert X.RodMaterialParams().torsional_stiffness == 5e-4
    actor, params, _ = cantilever(scene, flexural)
    for _ in range(150):
        scene.step(0.02)
    q = params.material.linear_density * -scene.get_gravity()[1]
    sag = q * 0.9 ** 4 / (8.0 * flexural)
    tip = values(actor).reshape(-1, 4)[-1]
    assert -tip[1] == pytest.approx(sag, rel=0.05)
    assert tip[2] == pytest.approx(0.0, abs=1e-9)


@pytest.mark.parametrize("torque", [1e-4, -2e-5])
def test_twisted_end_turns_by_the_torque_times_length_over_gj(scene, torque):
    """A torque τ on the free end's element of a weightless clamped rod turns it by θ = τ L / (G J), L the
    distance between the clamped and the end element's middles (so the end feels G J θ / L)."""
    n = 12
    actor, params, step = cantilever(scene, 1.0, n=n, has_gravity=False)
    end = 4 * (n - 1) + 3  # the twist DoF of the last element (it starts at node n - 1)
    actor.set_external_forces_on_dofs([end], [torque])
    for _ in range(200):
        scene.step(0.02)
    gj = params.material.torsional_stiffness
    theta = values(actor, [end])[0]
    assert theta == pytest.approx(torque * step * (n - 1) / gj, rel=0.05)
    # The twist grows linearly along the rod, from zero at the clamp.
    twists = values(actor).reshape(-1, 4)[:n, 3]
    np.testing.assert_allclose(twists, torque * step * np.arange(n) / gj, rtol=0.05, atol=1e-3 * abs(theta))
