"""The structure of articulated actors: nested link actors and their Jacobians (against finite differences of
forward kinematics, for every joint type), the shape information, the joint friction getter, joint limits and
their constraints, and the constraints of the pose controller with their info containers."""

import copy
import math

import numpy as np
import pytest

import kelvo_physics_double as k

ERROR_TEXT = r"^.+\(\d+\): "
J = k.ArticulatedJointType
INF = math.inf


@pytest.fixture
def scene(no_context):
    k.initialize(0)
    yield k.create_scene("structure")


def at(x=0.0, y=0.0, z=0.0, rotation=None):
    t = k.TransformRT(translation=k.Real3(x, y, z))
    if rotation is not None:
        t.rotation = k.Quaternion(*rotation)
    return t


def link(parent=-1, mass=1.0, com=(0.0, 0.0, 0.0), inertia=(1e-3, 1e-3, 1e-3), **kw):
    ixx, iyy, izz = inertia
    return k.ArticulatedLinkParams(parent_link=parent, mass=mass, center_of_mass=k.Real3(*com),
                                   moment_of_inertia=k.Real6(ixx, 0.0, 0.0, iyy, 0.0, izz), **kw)


def joint(type_, at_=(0.0, 0.0, 0.0), axis=(0.0, 0.0, 1.0), **kw):
    return k.ArticulatedJointParams(type=type_, parent_link_from_joint=at(*at_), axis=k.Real3(*axis), **kw)


def unit_quaternion(axis, angle):
    a = np.asarray(axis, float) / np.linalg.norm(axis)
    s = math.sin(angle / 2.0)
    return (a[0] * s, a[1] * s, a[2] * s, math.cos(angle / 2.0))


def rotation_matrix(q):
    x, y, z, w = list(q)
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def rotation_vector(R):
    angle = math.acos(max(-1.0, min(1.0, (np.trace(R) - 1.0) / 2.0)))
    v = np.array([R[2, 1] - R[1, 2], R[0, 2] - R[2, 0], R[1, 0] - R[0, 1]]) / 2.0
    return v if angle < 1e-12 else v * angle / math.sin(angle)


def links_of(scene, actor):
    return [scene.get_actor(h) for h in actor.get_nested_link_actors()]


# ---------------------------------------------------------------------------------------------
# Nested link actors and their Jacobians.
# ---------------------------------------------------------------------------------------------

def chain_with(type_):
    """A revolute root about an oblique axis, then a link on the joint under test (turned and offset joint
    frames, an oblique axis), then a revolute tip: the tested joint moves its own link and the tip."""
    quarter = unit_quaternion((1.0, 2.0, -1.0), 0.7)
    return dict(
        world_from_root=at(0.3, -0.2, 0.5, unit_quaternion((0.0, 1.0, 1.0), 0.4)),
        links=[link(com=(0.2, 0.05, 0.0)),
               link(0, com=(0.1, -0.1, 0.2), parent_joint_from_link=at(0.05, 0.0, -0.1, quarter)),
               link(1, com=(0.0, 0.15, 0.0))],
        joints=[joint(J.REVOLUTE, axis=(1.0, 1.0, 0.0)),
                joint(type_, at_=(0.4, 0.1, 0.0), axis=(0.3, -0.5, 0.8)),
                joint(J.REVOLUTE, at_=(0.0, 0.3, 0.1), axis=(0.0, 1.0, 0.0))])


JOINT_TYPES = [J.FREE, J.PRISMATIC, J.REVOLUTE, J.SPHERICAL, J.HARD]
DOFS = {J.FREE: 6, J.PRISMATIC: 1, J.REVOLUTE: 1, J.SPHERICAL: 3, J.HARD: 0}


@pytest.mark.parametrize("type_", JOINT_TYPES, ids=lambda t: t.name)
def test_link_jacobians_match_finite_differences_of_forward_kinematics(scene, type_):
    actor = scene.create_articulated_actor(**chain_with(type_))
    n = 2 + DOFS[type_]
    assert actor.get_num_dofs() == n
    rng = np.random.default_rng(int(type_))
    pose = rng.uniform(-1.0, 1.0, n)
    actor.set_articulated_pose_from_joints(pose)
    eps = 1e-6
    for l, link_actor in enumerate(links_of(scene, actor)):
        jac = np.array(link_actor.get_articulated_jacobian()).reshape(6, n)
        for c in range(n):
            frames = []
            for sign in (1.0, -1.0):
                moved = np.zeros(n)
                actor.add_articulated_delta_to_pose(pose, sign * eps * np.eye(n)[c], moved)
                actor.set_articulated_pose_from_joints(moved)
                t = link_actor.get_center_of_mass_transform()
                frames.append((np.array(t.translation), rotation_matrix(t.rotation)))
            (x_plus, r_plus), (x_minus, r_minus) = frames
            np.testing.assert_allclose(jac[:3, c], (x_plus - x_minus) / (2 * eps), atol=1e-7, err_msg=f"link {l}")
            np.testing.assert_allclose(jac[3:, c], rotation_vector(r_plus @ r_minus.T) / (2 * eps), atol=1e-7,
                                       err_msg=f"link {l}")
        actor.set_articulated_pose_from_joints(pose)
    # The Jacobian maps joint velocities to the links' velocities (what the link actors report).
    velocities = rng.uniform(-1.0, 1.0, n)
    actor.set_articulated_joint_velocities(velocities)
    for link_actor in links_of(scene, actor):
        jac = np.array(link_actor.get_articulated_jacobian()).reshape(6, n)
        np.testing.assert_allclose(jac[:3] @ velocities, link_actor.get_linear_velocity(), atol=1e-12)
        np.testing.assert_allclose(jac[3:] @ velocities, link_actor.get_angular_velocity(), atol=1e-12)


def test_link_actors_are_nested_rigid_actors_of_their_owner(scene):
    ball = k.create_sphere_shape(k.Real3(0.0, 0.0, 0.0), 0.1)
    arm = scene.create_articulated_actor(
        name="arm", links=[link(com=(0.1, 0.0, 0.0), inertia=(0.01, 0.02, 0.03)), link(0, name="fore", shape=ball)],
        joints=[joint(J.REVOLUTE), joint(J.SPHERICAL, at_=(0.3, 0.0, 0.0))])
    unnamed = scene.create_articulated_actor(links=[link()], joints=[joint(J.HARD)])
    rigid = scene.create_rigid_actor(shape=ball)
    assert scene.get_num_actors() == 6
    visited = []
    scene.for_each_actor(lambda a: visited.append(a.get_name()))
    assert visited == ["", "arm", "arm/link_0", "arm/fore", "", "unnamed_articulation/link_0"]
    root, fore = links_of(scene, arm)
    for l, link_actor in enumerate((root, fore)):
        assert link_actor.is_nested_link_actor() and not link_actor.is_nested_soft_actor()
        assert link_actor.get_type() == k.ActorType.RIGID and not link_actor.is_static()
        assert link_actor.get_articulated_actor() == arm.get_handle()
    assert links_of(scene, unnamed)[0].is_static()  # a welded skeleton does not move
    for top in (arm, rigid):
        assert not top.is_nested_link_actor()
        with pytest.raises(k.Error, match=ERROR_TEXT + "Only applicable to nested link actors"):
            top.get_articulated_jacobian()
    with pytest.raises(k.Error, match=ERROR_TEXT + "Only applicable to nested link or nested soft actors"):
        rigid.get_articulated_actor()
    for method in ("get_nested_link_actors", "get_nested_soft_actors"):
        with pytest.raises(k.Error, match=ERROR_TEXT + "Only applicable to articulated actors."):
            getattr(rigid, method)()
    assert len(arm.get_nested_soft_actors()) == 0

    # Mass properties and frames are the link's.
    assert root.get_mass() == 1.0
    assert list(root.get_rigid_center_of_mass_local()) == [0.1, 0.0, 0.0]
    assert list(root.get_rigid_moment_of_inertia_local()) == [0.01, 0.0, 0.0, 0.02, 0.0, 0.03]
    arm.set_articulated_pose_from_joints([0.5, 0.1, -0.2, 0.3])
    frames = k.DynamicArrayTransformRT([k.TransformRT()] * 2)
    arm.get_articulated_link_transforms(frames)
    for frame, link_actor in zip(frames, (root, fore)):
        t = link_actor.get_root_transform()
        np.testing.assert_allclose(list(t.translation), list(frame.translation), atol=1e-15)
        np.testing.assert_allclose(rotation_matrix(t.rotation), rotation_matrix(frame.rotation), atol=1e-15)
    com = root.get_center_of_mass_transform()
    np.testing.assert_allclose(list(com.translation), [0.1 * math.cos(0.5), 0.1 * math.sin(0.5), 0.0], atol=1e-15)
    # A link with a solid shape has a density: its mass and inertia scale with it.
    density = fore.get_density()
    assert density == pytest.approx(fore.get_mass() / (4.0 / 3.0 * math.pi * 0.1**3))
    inertia = np.array(fore.get_rigid_moment_of_inertia_local())
    fore.set_density(2.0 * density)
    assert fore.get_mass() == pytest.approx(2.0, rel=1e-12)
    np.testing.assert_allclose(fore.get_rigid_moment_of_inertia_local(), 2.0 * inertia, rtol=1e-12)
    with pytest.raises(k.Error, match="no solid shape"):
        root.get_density()
    # A link moves only through its owner's joints.
    for refused in (lambda: root.set_root_transform(k.TransformRT()), lambda: root.set_velocity([1, 0, 0], [0, 0, 0]),
                    lambda: root.set_inertia_properties(1.0, [0, 0, 0], [1, 0, 0, 1, 0, 1]),
                    lambda: root.register_query(k.QueryType.NODE_CONTACT_FORCES)):
        with pytest.raises(k.Error, match=ERROR_TEXT):
            refused()
    contact = fore.get_contact_params()
    contact.coulomb_friction_coefficient = 0.7
    fore.set_contact_params(contact)
    assert fore.get_contact_params().coulomb_friction_coefficient == 0.7
    contact.penalty_coefficient = -1.0
    with pytest.raises(k.Error, match="penalty coefficient"):
        fore.set_contact_params(contact)

    # Nested link actors go with their owner only.
    scene.destroy_actor(fore.get_handle())
    assert scene.get_num_actors() == 6 and fore.get_mass() > 0.0
    scene.step(0.01)
    scene.destroy_actor(arm.get_handle())
    assert scene.get_num_actors() == 3
    assert scene.get_actor(root.get_handle()) is None
    with pytest.raises(k.Error, match="The actor has been destroyed."):
        root.get_mass()
    assert not root.has_root_transform()


def test_a_tumbling_free_link_moves_as_a_rigid_actor(scene):
    # The same body as a rigid actor and as the link of a free joint, tumbling about no principal axis without
    # gravity in one scene: their states agree to the solver's tolerance (the step's error for both).
    scene.set_gravity([0.0, 0.0, 0.0])
    params = scene.get_solver_params()
    params.non_linear_solver.abs_tol = 1e-10
    params.non_linear_solver.rel_tol = 0.0
    params.non_linear_solver.max_iter = 50
    scene.set_solver_params(params)
    inertia = k.Real6(0.3, 0.02, -0.01, 0.5, 0.03, 0.8)
    w0 = np.array([1.0, 2.0, 3.0])
    rigid = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.05), mass=2.0,
                                     center_of_mass=k.Real3(0, 0, 0), moment_of_inertia=inertia,
                                     world_from_local=at(5.0), angular_velocity=k.Real3(*w0))
    free = scene.create_articulated_actor(
        links=[k.ArticulatedLinkParams(mass=2.0, center_of_mass=k.Real3(0, 0, 0), moment_of_inertia=inertia)],
        joints=[joint(J.FREE)], joint_velocities=[0.0, 0.0, 0.0, *w0])
    tumbling = links_of(scene, free)[0]
    spin0 = np.array(tumbling.get_angular_velocity())
    np.testing.assert_allclose(spin0, w0, atol=1e-15)
    for _ in range(200):
        scene.step(0.01)
    wr, wl = np.array(rigid.get_angular_velocity()), np.array(tumbling.get_angular_velocity())
    assert np.linalg.norm(wr - w0) > 0.5  # it tumbled
    np.testing.assert_allclose(wl, wr, atol=1e-8)
    rr = rotation_matrix(rigid.get_center_of_mass_transform().rotation)
    rl = rotation_matrix(tumbling.get_center_of_mass_transform().rotation)
    np.testing.assert_allclose(rl, rr, atol=1e-8)


# ---------------------------------------------------------------------------------------------
# Shape information.
# ---------------------------------------------------------------------------------------------

def test_shape_info_describes_links_joints_and_cycles(scene):
    turned = unit_quaternion((0.0, 0.0, 1.0), 0.5)
    params = dict(
        world_from_root=at(1.0, 2.0, 3.0),
        links=[link(name="base"), link(0, parent_joint_from_link=at(0.0, -0.2, 0.0, turned)), link(0, name="tip")],
        joints=[joint(J.REVOLUTE, name="hip", min_limit=k.Real3(0.0, 0.0, -0.5)),
                joint(J.SPHERICAL, at_=(0.3, 0.0, 0.0), max_limit=k.Real3(0.1, 0.2, 0.3)),
                joint(J.PRISMATIC, at_=(0.0, 0.4, 0.0), axis=(0.0, 2.0, 0.0))],
        cycles=[k.ArticulatedCycleJointParams(parent_link=1, child_link=2, joint_from_child_link=at(0.1, 0.0, 0.0))])
    actor = scene.create_articulated_actor(**params)
    info = actor.get_articulated_shape_info()
    assert isinstance(info, k.ArticulatedShapeInfo) and actor.get_articulated_shape_info() is not info
    assert list(info.link_names) == ["base", "link_1", "tip"]
    assert list(info.joint_names) == ["hip", "joint_1", "joint_2", "cycle_0"]
    assert list(info.parents) == [-1, 0, 0]
    assert list(info.joint_types) == [J.REVOLUTE, J.SPHERICAL, J.PRISMATIC, J.CYCLE]
    assert [(c.parent, c.child) for c in info.cycles] == [(1, 2)]
    assert [list(a) for a in info.joint_axes] == [[0, 0, 1], [0, 0, 1], [0, 2, 0], [0, 0, 0]]
    assert [(d.offset, d.trans_size, d.rot_size) for d in info.dof_info] == [(0, 0, 1), (1, 0, 3), (4, 1, 0),
                                                                              (5, 0, 0)]
    assert [list(t.translation) for t in info.parent_link_from_joint][:3] == [[0, 0, 0], [0.3, 0, 0], [0, 0.4, 0]]
    assert [list(t.translation) for t in info.joint_from_child_link] == [[0, 0, 0], [0, -0.2, 0], [0, 0, 0],
                                                                         [0.1, 0, 0]]
    # The cycle's pivot (0.1, 0.4, 0 in the root frame), seen from its parent link (at (0.3, -0.2, 0), turned
    # by 0.5 rad about z) where it was at creation.
    c, s = math.cos(0.5), math.sin(0.5)
    np.testing.assert_allclose(list(info.parent_link_from_joint[3].translation),
                               [-0.2 * c + 0.6 * s, 0.2 * s + 0.6 * c, 0.0], atol=1e-15)
    assert [list(v) for v in info.joint_min_limits] == [[0, 0, -0.5], [-INF] * 3, [-INF] * 3, [-INF] * 3]
    assert [list(v) for v in info.joint_max_limits] == [[INF] * 3, [0.1, 0.2, 0.3], [INF] * 3, [INF] * 3]
    # Links at rest in the root frame (the actor's root transform left out).
    rest = info.root_from_links_at_rest
    assert [list(t.translation) for t in rest] == [[0, 0, 0], [0.3, -0.2, 0], [0, 0.4, 0]]
    np.testing.assert_allclose(rotation_matrix(rest[1].rotation),
                               rotation_matrix(k.Quaternion(*turned)), atol=1e-15)
    # The views are the actor's and outlive the record; the record refuses copies.
    names = info.joint_names
    del info
    assert list(names) == ["hip", "joint_1", "joint_2", "cycle_0"]
    with pytest.raises(TypeError, match="Cannot modify a const Span"):
        names[0] = "x"
    info = actor.get_articulated_shape_info()
    with pytest.raises(TypeError, match="^ArticulatedShapeInfo cannot be copied because it contains non-owning members"):
        copy.copy(info)
    with pytest.raises(TypeError, match="Shallow copy is not currently allowed either"):
        copy.deepcopy(info)
    # Without any limit the limit arrays are empty.
    plain = scene.create_articulated_actor(links=[link()], joints=[joint(J.REVOLUTE)])
    assert len(plain.get_articulated_shape_info().joint_min_limits) == 0
    with pytest.raises(k.Error, match=ERROR_TEXT + "Only applicable to articulated actors"):
        scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 1.0)).get_articulated_shape_info()


def test_shape_info_record_built_from_python(no_context):
    info = k.ArticulatedShapeInfo()
    assert all(len(getattr(info, name)) == 0 for name in (
        "root_from_links_at_rest", "link_names", "parents", "joint_types", "cycles", "joint_axes", "dof_info",
        "joint_from_child_link", "parent_link_from_joint", "joint_min_limits", "joint_max_limits", "joint_names"))
    axes = k.DynamicArrayReal3([k.Real3(1, 0, 0)])
    info.joint_axes = axes
    axes[0] = k.Real3(0, 1, 0)  # viewed in place
    assert list(info.joint_axes[0]) == [0, 1, 0]
    info = k.ArticulatedShapeInfo(link_names=["a", b"b"], parents=np.array([-1, 0], dtype=np.int32),
                                  joint_types=[J.FREE, J.CYCLE], dof_info=[k.ArticulatedDofInfo(offset=3)])
    assert list(info.link_names) == ["a", "b"] and list(info.parents) == [-1, 0]
    assert list(info.joint_types) == [J.FREE, J.CYCLE] and info.dof_info[0].offset == 3
    with pytest.raises(TypeError):
        info.joint_axes = None  # no length
    with pytest.raises(TypeError):
        info.cycles = [None]  # a null reference: no overload matches
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class 'list'>"):
        info.joint_types = [1.5]
    assert list(info.joint_types) == [J.FREE, J.CYCLE]  # a failed setter keeps the old view


def test_the_module_function_knows_no_articulated_shape(no_context):
    k.initialize(0)
    sphere = k.create_sphere_shape(k.Real3(0, 0, 0), 1.0)
    with pytest.raises(k.Error, match=ERROR_TEXT + "Only supported for articulated shapes"):
        k.get_articulated_shape_info(sphere)
    with pytest.raises(k.Error, match=ERROR_TEXT):
        k.get_articulated_shape_info(k.ShapeHandle())


# ---------------------------------------------------------------------------------------------
# Joint friction, limits and their constraints.
# ---------------------------------------------------------------------------------------------

def test_joint_friction_reads_back_what_was_set(scene):
    actor = scene.create_articulated_actor(
        links=[link(), link(0)],
        joints=[joint(J.REVOLUTE, friction=k.ArticulatedJointFrictionParams(viscous=0.5)), joint(J.SPHERICAL)])
    friction = actor.get_articulated_joint_friction_params()
    assert isinstance(friction, k.SpanConstArticulatedJointFrictionParams)
    assert [f.viscous for f in friction] == [0.5, 0.0]
    actor.set_articulated_joint_friction_params([k.ArticulatedJointFrictionParams(coulomb=c) for c in (1.0, 2.0)])
    assert [f.coulomb for f in actor.get_articulated_joint_friction_params()] == [1.0, 2.0]
    with pytest.raises(k.Error, match=ERROR_TEXT + "Only applicable to articulated actors"):
        scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 1.0)) \
            .get_articulated_joint_friction_params()


def test_limits_are_scalars_along_the_joint_axis(scene):
    # A 1D joint's limit is its scalar times the joint axis: its component along the unit axis (here given with
    # length 2), in the DoF's unit. A free joint takes none.
    actor = scene.create_articulated_actor(
        links=[link(), link(0)],
        joints=[joint(J.PRISMATIC, axis=(0.0, 2.0, 0.0), min_limit=k.Real3(0.0, -0.4, 0.0),
                      max_limit=k.Real3(0.0, 1.2, 0.0)),
                joint(J.SPHERICAL, min_limit=k.Real3(-0.1, -0.2, -0.3))])
    limits = k.DynamicArrayReal2([k.Real2()] * 4)
    actor.get_articulated_dof_limits(limits)
    assert [tuple(l) for l in limits] == [(-0.4, 1.2), (-0.1, INF), (-0.2, INF), (-0.3, INF)]
    with pytest.raises(k.Error, match=ERROR_TEXT + "Free joints take no limits."):
        scene.create_articulated_actor(links=[link()], joints=[joint(J.FREE, max_limit=k.Real3(1, 1, 1))])


def horizontal_arm_on_a_limit(scene, stiffness):
    """A horizontal arm (1 kg at 0.5 m) on a revolute joint about z, under gravity -y, stopped at angle 0 by its
    minimum limit."""
    return scene.create_articulated_actor(
        links=[link(com=(0.5, 0.0, 0.0), inertia=(1e-4, 1e-4, 1e-4))],
        joints=[joint(J.REVOLUTE, min_limit=k.Real3(0.0, 0.0, 0.0), limit_stiffness=stiffness, limit_damping=20.0)])


def test_joint_limit_constraints_act_on_the_step(scene):
    arm = horizontal_arm_on_a_limit(scene, 1e4)
    limits = arm.get_articulated_joint_limit_constraints()
    assert isinstance(limits, k.SpanConstraintConst) and len(limits) == 1
    limit = limits[0]
    assert limit.get_type() == k.ConstraintType.ARTICULATED_SINGLE_DOF_RANGE
    assert (list(limit.get_limit_min_values()), list(limit.get_limit_max_values())) == ([0.0], [INF])
    assert (limit.get_stiffness(), limit.get_damping(), limit.get_saturation()) == (1e4, 20.0, -1.0)
    assert limit.get_num_actors() == 1 and limit.get_actor(0).get_handle() == arm.get_handle()
    assert list(limit.get_dof_indices_for_actor(0)) == [0]
    assert scene.get_constraint(limit.get_handle()).get_handle() == limit.get_handle()
    assert scene.get_num_constraints() == 0  # the actor's own, not the scene's
    weight_torque = -scene.get_gravity()[1] * 0.5 * 1.0
    for stiffness in (1e4, 4e4):
        limit.set_stiffness(stiffness)  # acts as the joint's limit stiffness
        for _ in range(1500):
            scene.step(0.002)
        q = np.zeros(1)
        arm.get_articulated_pose(q)
        # Static balance: k (0 - q) = m g l cos(q), and the deviation is the violation q - 0.
        assert stiffness * -q[0] == pytest.approx(weight_torque * math.cos(q[0]), rel=1e-3)
        assert list(limit.get_deviation()) == pytest.approx([q[0]], rel=1e-12)
    with pytest.raises(k.Error, match=ERROR_TEXT + "Joint limits have no saturation."):
        limit.set_saturation(0.1)
    with pytest.raises(k.Error, match=ERROR_TEXT + "The constraint stiffness must be non-negative and finite."):
        limit.set_stiffness(-1.0)
    for target in (lambda: limit.set_target_dof(0.0), lambda: limit.register_query(k.QueryType.CONSTRAINT_FORCE)):
        with pytest.raises(k.Error, match=ERROR_TEXT):
            target()
    scene.destroy_actor(arm.get_handle())
    with pytest.raises(k.Error, match=ERROR_TEXT + "The constraint has been destroyed."):
        limit.set_stiffness(1.0)
    assert limit.get_stiffness() == 0.0 and limit.get_num_actors() == 0


# ---------------------------------------------------------------------------------------------
# Pose constraints.
# ---------------------------------------------------------------------------------------------

def test_pose_constraints_list_the_controller_springs(scene):
    arm = scene.create_articulated_actor(
        links=[link(com=(0.2, 0.0, 0.0)), link(0, com=(0.2, 0.0, 0.0)), link(1)],
        joints=[joint(J.REVOLUTE), joint(J.SPHERICAL, at_=(0.4, 0.0, 0.0)), joint(J.HARD, at_=(0.4, 0.0, 0.0))])
    with pytest.raises(k.Error, match=ERROR_TEXT + "The articulated actor has no pose controller."):
        arm.get_articulated_pose_constraints()
    arm.add_articulated_pose_controller(k.PoseControllerParams())
    infos = arm.get_articulated_pose_constraints()
    assert isinstance(infos, k.SpanConstPoseConstraintInfo)
    T = k.PoseConstraintType
    # Per link its joint (a welded link has none), its translation and its rotation.
    assert [(i.type, i.link, i.parent) for i in infos] == [
        (T.JOINT, 0, -1), (T.LINK_TRANSLATION, 0, -1), (T.LINK_ROTATION, 0, -1),
        (T.JOINT, 1, 0), (T.LINK_TRANSLATION, 1, 0), (T.LINK_ROTATION, 1, 0),
        (T.LINK_TRANSLATION, 2, 1), (T.LINK_ROTATION, 2, 1)]
    constraints = [scene.get_constraint(i.handle) for i in infos]
    assert [c.get_type() for c in constraints[:6]] == [
        k.ConstraintType.ARTICULATED_SINGLE_DOF_TARGET, k.ConstraintType.RIGID_PIVOT_POSITION,
        k.ConstraintType.RIGID_PIVOT_ROTATION, k.ConstraintType.ARTICULATED3D_ROTATION_TARGET,
        k.ConstraintType.RIGID_PIVOT_POSITION, k.ConstraintType.RIGID_PIVOT_ROTATION]
    assert [list(c.get_dof_indices_for_actor(0)) for c in constraints[3:6]] == [[1, 2, 3], [0, 1, 2, 3],
                                                                                   [0, 1, 2, 3]]
    # Gains set on a constraint are the controller's, and the other way round.
    constraints[3].set_stiffness(50.0)
    constraints[4].set_damping(3.0)
    constraints[5].set_saturation(0.2)
    out = k.PoseControllerParams(3)
    arm.get_articulated_pose_controller_params(out)
    assert (out.joint_tracking[1].stiffness, out.link_pos_tracking[1].damping, out.link_rot_tracking[1].saturation) \
        == (50.0, 3.0, 0.2)
    arm.set_articulated_pose_controller_params(k.PoseControllerParams(
        joint_tracking=[k.PoseTrackingParams(stiffness=7.0)]))
    assert constraints[0].get_stiffness() == 7.0 and constraints[4].get_damping() == 0.0
    # Deviations: the joint's pose from its target, a link's offset and rotation from its target frame.
    arm.reset_articulated_target_pose([0.0, 0.0, 0.0, 0.0])
    arm.set_articulated_pose_from_joints([0.3, 0.0, 0.0, 0.2])
    arm.reset_articulated_target_pose([0.1, 0.0, 0.0, 0.0])
    assert list(constraints[0].get_deviation()) == pytest.approx([0.2])
    assert list(constraints[3].get_deviation()) == pytest.approx([0.0, 0.0, 0.2])
    np.testing.assert_allclose(list(constraints[2].get_deviation()), [0.0, 0.0, 0.2], atol=1e-15)
    np.testing.assert_allclose(list(constraints[1].get_deviation()),
                               [0.2 * (math.cos(0.3) - math.cos(0.1)), 0.2 * (math.sin(0.3) - math.sin(0.1)), 0.0],
                               atol=1e-15)
    with pytest.raises(k.Error, match="set_articulated_target_pose"):
        constraints[1].set_target_position(k.Real3(0, 0, 0))
    # Removing the controller destroys its constraints; the listing read before stays readable.
    arm.remove_articulated_pose_controller()
    assert len(infos) == 8 and infos[7].link == 2
    assert scene.get_constraint(infos[0].handle) is None
    with pytest.raises(k.Error, match="The constraint has been destroyed."):
        constraints[0].set_stiffness(1.0)
    arm.add_articulated_pose_controller(k.PoseControllerParams())
    fresh = arm.get_articulated_pose_constraints()
    assert len(fresh) == 8 and fresh[0].handle != infos[0].handle


def test_pose_constraint_info_record_and_containers(no_context):
    info = k.PoseConstraintInfo()
    assert (info.handle.value, info.type, info.link, info.parent) == (0, k.PoseConstraintType.INVALID, -1, -1)
    info = k.PoseConstraintInfo(handle=k.ConstraintHandle(value=7), type=k.PoseConstraintType.JOINT, link=2, parent=1)
    dup = copy.copy(info)
    dup.link = 5
    assert info.link == 2 and dup.handle.value == 7 and info != dup and info == info  # identity comparison
    with pytest.raises(TypeError):
        k.PoseConstraintInfo(type=None)
    array = k.DynamicArrayPoseConstraintInfo([info, k.PoseConstraintInfo()])
    array.append(dup)
    assert len(array) == 3 and [i.link for i in array] == [2, -1, 5]
    assert '"type": "Joint"' in repr(array) and '"value": 7' in str(array)
    array[1] = info
    assert array[1].link == 2 and array.tolist()[2].link == 5
    assert [i.link for i in copy.deepcopy(array)] == [2, 2, 5]
    span = k.SpanConstPoseConstraintInfo(array)
    assert [i.parent for i in span] == [1, 1, 1]
    with pytest.raises(TypeError, match="Cannot modify a const Span"):
        span[0] = info
    assert k.SpanConstraintConst().tolist() == []
