"""Links as colliders and link self-collision: a rigid box resting on a horizontal link (welded, or held by a pose
controller) at the right height with a contact force equal to its weight, the weight reaching the controller as a
torque; a soft cube resting on a link, every contact report (queries, batches, recordings) naming the link actor
as the other side; an arm folding onto the base of its own actor, which the links' contact table and the actor
contact filters decide."""

import numpy as np
import pytest

import kelvo_physics_double as k

X = k.experimental

ERROR_TEXT = r"^.+\(\d+\): "
J = k.ArticulatedJointType
HALF = (0.5, 0.05, 0.2)  # the horizontal link's box
BOX = 0.1  # the rigid box's half size


@pytest.fixture
def scene(tight_scene):
    return tight_scene


def at(x=0.0, y=0.0, z=0.0):
    return k.TransformRT(translation=k.Real3(x, y, z))


def box_shape(hx, hy, hz):
    return k.create_model_shape(box=k.Box(half_extents=k.Real3(hx, hy, hz)))


def link_on(scene, driven):
    """A horizontal 1 kg link whose centre is at (0, 1, 0): welded to the world, or on a hinge about z at its left
    end (x = -0.5) held there by a stiff pose controller."""
    shape = box_shape(*HALF)
    link = k.ArticulatedLinkParams(shape=shape, mass=1.0, parent_joint_from_link=at(HALF[0] if driven else 0.0))
    joint = k.ArticulatedJointParams(type=J.REVOLUTE if driven else J.HARD, axis=k.Real3(0.0, 0.0, 1.0))
    actor = scene.create_articulated_actor(links=[link], joints=[joint],
                                           world_from_root=at(-HALF[0] if driven else 0.0, 1.0))
    if driven:
        gains = k.PoseTrackingParams(stiffness=1e6, damping=2e3)
        actor.add_articulated_pose_controller(k.PoseControllerParams(joint_tracking=[gains]))
    return actor


@pytest.mark.parametrize("driven", [False, True], ids=["welded", "driven"])
def test_a_rigid_box_rests_on_a_link_with_its_weight(scene, driven):
    actor = link_on(scene, driven)
    link = scene.get_actor(actor.get_nested_link_actors()[0])
    mass, x = 2.0, 0.2
    top = 1.0 + HALF[1]
    box = scene.create_rigid_actor(shape=box_shape(BOX, BOX, BOX), mass=mass, world_from_local=at(x, top + BOX + 0.05))
    force_query = box.register_query(k.QueryType.TOTAL_CONTACT_FORCE)
    box.register_query(k.QueryType.CONTACT_POINTS)
    if driven:
        actor.register_query(k.QueryType.ARTICULATED_CONTROLLER_FORCE)
    for _ in range(400):
        scene.step(0.005)
    g = -scene.get_gravity()[1]
    # At rest on the link's top face (within the contact threshold of 1 mm), pressing with its weight.
    y = box.get_center_of_mass_transform().translation[1]
    assert abs(y - (top + BOX)) < 2e-3
    assert np.linalg.norm(box.get_linear_velocity()) < 1e-3
    np.testing.assert_allclose(box.get_contact_force_world(), [0.0, mass * g, 0.0], rtol=1e-6, atol=1e-6 * mass * g)
    points = box.get_contact_points_world()
    assert len(points) > 0
    assert {p.actor_b.value for p in points} | {p.actor_a.value for p in points} == \
        {box.get_handle().value, link.get_handle().value}
    np.testing.assert_allclose(box.get_contact_force_from_actor_world(link), [0.0, mass * g, 0.0], rtol=1e-6,
                               atol=1e-6 * mass * g)
    assert X.get_contact_force_world_batch([link], [box]) == pytest.approx(mass * g, rel=1e-6)
    if driven:
        # The hinge's controller holds the link and the box: m_link g 0.5 + m_box g (0.5 + x) about the hinge.
        torque = actor.get_articulated_controller_force()[0]
        assert torque == pytest.approx((1.0 * 0.5 + mass * (HALF[0] + x)) * g, rel=1e-3)
        q = np.zeros(1)
        actor.get_articulated_pose(q)
        assert abs(q[0]) < 1e-4  # it stayed horizontal
    box.cancel_query(force_query)


def soft_cube_on_link(scene, steps=300):
    """The soft tests' damped 0.2 m cube of 48 tetrahedra dropped onto the welded link and left to settle, with its
    contact queries: (articulated actor, link actor, cube)."""
    from test_soft_contacts import damped, cube_shape

    actor = link_on(scene, driven=False)
    link = scene.get_actor(actor.get_nested_link_actors()[0])
    shape, _ = cube_shape()
    cube = scene.create_soft_actor(shape=shape, material=damped(), world_from_local=at(0.1, 1.0 + HALF[1] + 0.12))
    for t in (k.QueryType.CONTACT_POINTS, k.QueryType.NODE_CONTACT_FORCES, k.QueryType.TOTAL_CONTACT_FORCE):
        cube.register_query(t)
    for _ in range(steps):
        scene.step(0.005)
    return actor, link, cube


def test_a_soft_cube_rests_on_a_link(scene):
    actor, link, cube = soft_cube_on_link(scene)
    top = 1.0 + HALF[1]
    nodes = np.array(cube.get_node_positions_local()).reshape(-1, 3) + np.array(cube.get_root_transform().translation)
    # Its lowest nodes press on the link's top face, sagging less than the contact layer; none fell through.
    assert abs(nodes[:, 1].min() - top) < 5e-3
    assert np.ptp(nodes[:, 1]) == pytest.approx(0.2, abs=0.01)
    # At rest the link carries its weight, and every contact report names the link actor as the other side
    # (the solver's tolerance and the damped leftover motion: 1e-4 of the weight).
    weight = cube.get_mass() * -scene.get_gravity()[1]
    from_link = np.array(cube.get_contact_force_from_actor_world(link))
    np.testing.assert_allclose(from_link, [0.0, weight, 0.0], rtol=1e-4, atol=1e-4 * weight)
    np.testing.assert_allclose(cube.get_contact_force_world(), from_link, rtol=1e-12)
    np.testing.assert_allclose(sum(np.array(f.force) for f in cube.get_node_contact_forces_world()), from_link,
                               rtol=1e-12)
    points = cube.get_contact_points_world()
    assert len(points) > 0
    assert {(p.actor_a.value, p.actor_b.value) for p in points} == {(cube.get_handle().value, link.get_handle().value)}
    for p in points:
        assert np.linalg.norm(p.point_velocity_a) < 1e-3 and list(p.point_velocity_b) == [0.0, 0.0, 0.0]
    for a, b in (([cube], [link]), ([link], [cube])):
        assert X.get_contact_force_world_batch(a, b) == pytest.approx(weight, rel=1e-4)
    with pytest.raises(k.Error, match=ERROR_TEXT + "Contact force batches are only available for rigid, soft, rod, "
                                                   "shell and nested link actors."):
        X.get_contact_force_world_batch([cube], [actor])  # its links are the contact sides


def test_recorded_soft_contacts_name_the_link(scene, tmp_path):
    h5py = pytest.importorskip("h5py")
    path = str(tmp_path / "link.h5")
    scene.start_recording(path, k.RecordingParams.all())
    actor, link, cube = soft_cube_on_link(scene, steps=100)
    scene.stop_recording()
    last = len(cube.get_contact_points_world())
    assert last > 0
    with h5py.File(path, "r") as f:
        contacts = f["contacts"]
        mine = (contacts["ids"][:, 0] == cube.get_handle().value) & (contacts["step"][:] == 99)
        assert mine.sum() == last
        assert (contacts["ids"][mine][:, 1] == cube.get_handle().value).all()
        assert (contacts["ids"][mine][:, 2] == link.get_handle().value).all()


def folding_arm(scene):
    """A welded base plate (top at y = 0.05), a small knuckle on a hinge at (0.55, 0.2) and an arm from the
    knuckle towards -x (0.6 m long), free to fall onto the plate: the plate and the arm are not neighbours. The arm
    lies across a narrow strip down the middle of the plate's top face, two triangles whose P1Q6 points reach into
    it (P1Q3's do not)."""
    links = [k.ArticulatedLinkParams(name="base", shape=box_shape(0.5, 0.05, 0.2), mass=5.0,
                                     boundary_element_type=k.ActorBoundaryElementType.P1Q6),
             k.ArticulatedLinkParams(name="knuckle", parent_link=0, shape=box_shape(0.04, 0.04, 0.04), mass=0.1),
             k.ArticulatedLinkParams(name="arm", parent_link=1, shape=box_shape(0.3, 0.03, 0.05), mass=1.0,
                                     parent_joint_from_link=at(-0.3))]
    joints = [k.ArticulatedJointParams(type=J.HARD),
              k.ArticulatedJointParams(type=J.REVOLUTE, axis=k.Real3(1.0, 0.0, 0.0), parent_link_from_joint=at(0.55, 0.2)),
              k.ArticulatedJointParams(type=J.REVOLUTE, axis=k.Real3(0.0, 0.0, 1.0))]
    actor = scene.create_articulated_actor(links=links, joints=joints)
    return actor, [scene.get_actor(h) for h in actor.get_nested_link_actors()]


NO, YES = k.IncludeNestedActors.NO, k.IncludeNestedActors.YES
FILTERS = {
    # filter calls (actor, link actors) -> whether the arm lands on the plate
    "default": (lambda s, a, base, arm: None, True),
    "pair off": (lambda s, a, base, arm: s.enable_actor_contact_symmetric(base.get_handle(), arm.get_handle(), False,
                                                                         NO), False),
    "one way off": (lambda s, a, base, arm: s.enable_actor_contact_asymmetric(arm.get_handle(), base.get_handle(),
                                                                             False, NO), True),
    "both ways off": (lambda s, a, base, arm: [s.enable_actor_contact_asymmetric(x, y, False, NO) for x, y in (
        (arm.get_handle(), base.get_handle()), (base.get_handle(), arm.get_handle()))], False),
    "all links off": (lambda s, a, base, arm: s.enable_actor_contact_symmetric(a.get_handle(), a.get_handle(), False,
                                                                              YES), False),
    "off, then on": (lambda s, a, base, arm: [s.enable_actor_contact_symmetric(base.get_handle(), arm.get_handle(), e,
                                                                              NO) for e in (False, True)], True),
}


@pytest.mark.parametrize("name", FILTERS)
def test_an_arm_folds_onto_its_own_base_as_the_filters_say(scene, name):
    actor, (base, knuckle, arm) = folding_arm(scene)
    apply, lands = FILTERS[name]
    apply(scene, actor, base, arm)
    lowest = np.inf
    for _ in range(1200):
        scene.step(0.005)
        lowest = min(lowest, arm.get_center_of_mass_transform().translation[1])
    if lands:
        # Its far end lies on the plate's top face (y = 0.05): the centre stays above it, and it comes to rest
        # (slowly where only the plate's samples hold it).
        assert lowest > 0.1
        assert np.linalg.norm(arm.get_angular_velocity()) < 1e-2
    else:
        assert lowest < 0.0  # it swung down through the plate


# A 1 kg rigid ball of radius R created deep inside a two-link arm (links: balls of radius R at x = 0 and x = 0.3
# from the root at height 2, revolute joints about z limited to +-1 rad, no controller), or beside a free rigid
# ball for comparison. Wedged between the two links, whose joints hold them, the ball starts where its large
# contact forces balance: every way out raises the residual from almost nothing while the energy falls.
R = 0.2
OVERLAPS = [("arm", 0.45), ("arm", 0.15), ("arm", 0.1), ("arm", -0.15), ("rigid", 0.45)]


def overlapping_ball(scene, other, x):
    """The ground, the other bodies (their centres) and the ball at (x, 2, 0)."""
    ball_shape = lambda: k.create_sphere_shape(k.Real3(0, 0, 0), R)
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
    if other == "arm":
        limits = dict(min_limit=k.Real3(0, 0, -1), max_limit=k.Real3(0, 0, 1))
        arm = scene.create_articulated_actor(
            links=[k.ArticulatedLinkParams(shape=ball_shape(), mass=1.0),
                   k.ArticulatedLinkParams(shape=ball_shape(), mass=1.0, parent_link=0)],
            joints=[k.ArticulatedJointParams(type=J.REVOLUTE, axis=k.Real3(0, 0, 1), **limits),
                    k.ArticulatedJointParams(type=J.REVOLUTE, axis=k.Real3(0, 0, 1), parent_link_from_joint=at(0.3),
                                             **limits)],
            world_from_root=at(0.0, 2.0))
        bodies = [scene.get_actor(h) for h in arm.get_nested_link_actors()]
    else:
        bodies = [scene.create_rigid_actor(shape=ball_shape(), mass=1.0, world_from_local=at(0.3, 2.0))]
    return bodies, scene.create_rigid_actor(shape=ball_shape(), mass=1.0, world_from_local=at(x, 2.0))


@pytest.mark.parametrize("other,x", OVERLAPS, ids=[f"{o}-{x}" for o, x in OVERLAPS])
def test_a_ball_created_deep_inside_an_arm_gets_out(no_context, other, x):
    no_context.initialize(0)
    scene = k.create_scene("overlap")  # the default solver settings
    bodies, ball = overlapping_ball(scene, other, x)
    g = -scene.get_gravity()[1]

    def ball_energy():  # kinetic and potential [J] of the 1 kg ball
        v = np.array(ball.get_linear_velocity())
        return 0.5 * v @ v + g * ball.get_center_of_mass_transform().translation[1]

    def gaps():  # between the ball and each other body [m]
        centre = np.array(ball.get_center_of_mass_transform().translation)
        return [np.linalg.norm(centre - np.array(b.get_center_of_mass_transform().translation)) - 2 * R
                for b in bodies]

    energies, apart = [], []
    for _ in range(150):
        scene.step(0.01)
        assert scene.get_solver_stats().convergence_status != k.ConvergenceStatus.DIVERGED
        energies.append(ball_energy())
        # Apart: no body within another beyond the contact layer's resting depth (5 mm).
        apart.append(min(gaps()) > -5e-3)
    assert np.all(np.isfinite(energies))
    assert apart[-1], gaps()
    # Once apart, the ball gains no energy (backward Euler only dissipates, and nothing drives the arm): it
    # stays below its energy when it came out (1 mJ for the contact layer's motion).
    out = apart.index(True)
    assert max(energies[out:]) <= energies[out] + 1e-3, (out, energies[out], max(energies[out:]))
