"""Contact queries, actor contact filters and recordings of link actors: a link resting on a plane reports its
contact points on the plane and a contact force equal to its weight; a link carrying a box reports the box's weight
and the torque of it about the link's centre of mass; filters between a link and a rigid box switch their contact
off and on in each direction; recordings hold the links' contact points."""

import numpy as np
import pytest

import kelvo_physics_double as k
from test_articulated_contacts import at, box_shape

ERROR_TEXT = r"^.+\(\d+\): "
J = k.ArticulatedJointType
Q = k.QueryType
NO, YES = k.IncludeNestedActors.NO, k.IncludeNestedActors.YES
HALF = (0.2, 0.05, 0.1)  # the falling link's box
MASS = 1.5


@pytest.fixture
def scene(tight_scene):
    return tight_scene


def ground(scene):
    return scene.create_rigid_actor(name="ground", shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)


def placed(height, tilt):
    """At (0.3, height, -0.2), turned by `tilt` [rad] about the axis (1, 0, 1) / sqrt(2)."""
    c, s = np.cos(tilt / 2), np.sin(tilt / 2) / np.sqrt(2.0)
    return k.TransformRT(translation=k.Real3(0.3, height, -0.2), rotation=k.Quaternion(s, 0.0, s, c))


def falling_link(scene, joint, height=0.1, tilt=0.0):
    """A box link of MASS whose centre starts at (0.3, height, -0.2) (turned by `tilt`, see `placed`), on a FREE
    joint or on a PRISMATIC joint along y: (articulated actor, link actor)."""
    link = k.ArticulatedLinkParams(shape=box_shape(*HALF), mass=MASS)
    params = k.ArticulatedJointParams(type=joint)
    if joint == J.PRISMATIC:
        params.axis = k.Real3(0.0, 1.0, 0.0)
    actor = scene.create_articulated_actor(links=[link], joints=[params], world_from_root=placed(height, tilt))
    return actor, scene.get_actor(actor.get_nested_link_actors()[0])


def settle(scene, steps=300):
    for _ in range(steps):
        scene.step(0.005)


CONTACT_QUERIES = (Q.CONTACT_POINTS, Q.TOTAL_CONTACT_FORCE, Q.SDF_DISTANCES)


def test_links_support_the_contact_queries_of_rigid_actors(scene):
    actor, link = falling_link(scene, J.FREE)
    assert {t for t in Q.__members__.values() if t != Q.COUNT and link.is_query_supported(t)} == set(CONTACT_QUERIES)
    with pytest.raises(k.Error, match=ERROR_TEXT + "The query type is not supported by this actor"):
        link.register_query(Q.NODE_CONTACT_FORCES)
    for t in CONTACT_QUERIES:
        link.register_query_and_compute(t)
    # Registered, but no step has computed them yet.
    for read in (link.get_contact_points_world, link.get_contact_force_world, link.get_contact_torque_world,
                 link.get_sdf_distances):
        with pytest.raises(k.Error, match=ERROR_TEXT + "No "):
            read()
    scene.step(0.005)
    assert len(link.get_contact_points_world()) == 0  # still in the air
    scene.destroy_actor(actor)
    assert not link.is_query_supported(Q.CONTACT_POINTS)
    with pytest.raises(k.Error, match=ERROR_TEXT + "The actor has been destroyed."):
        link.get_contact_force_world()


@pytest.mark.parametrize("joint", [J.FREE, J.PRISMATIC], ids=["free", "prismatic"])
def test_a_link_resting_on_a_plane_reports_its_weight(scene, joint):
    plane = ground(scene)
    actor, link = falling_link(scene, joint)
    for t in CONTACT_QUERIES:
        link.register_query(t)
    settle(scene)
    weight = MASS * -scene.get_gravity()[1]
    com = np.array(link.get_center_of_mass_transform().translation)
    assert np.linalg.norm(link.get_linear_velocity()) < 1e-3
    # The plane carries the weight (1 %), centred under the centre of mass: no torque about it.
    force = np.array(link.get_contact_force_world())
    np.testing.assert_allclose(force, [0.0, weight, 0.0], rtol=1e-2, atol=1e-2 * weight)
    np.testing.assert_allclose(link.get_contact_force_from_actor_world(plane), force, rtol=1e-12)
    assert np.linalg.norm(link.get_contact_torque_world()) < 1e-2 * weight * HALF[0]
    # Every point is the link's sample (actor_a) against the plane (actor_b), on the plane inside the footprint.
    points = link.get_contact_points_world()
    assert len(points) > 0
    assert {(p.actor_a.value, p.actor_b.value) for p in points} == {(link.get_handle().value, plane.get_handle().value)}
    on_plane = np.array([p.pos_b for p in points])
    np.testing.assert_allclose(on_plane[:, 1], 0.0, atol=1e-9)
    assert (np.abs(on_plane[:, 0] - com[0]) <= HALF[0] + 1e-6).all()
    assert (np.abs(on_plane[:, 2] - com[2]) <= HALF[2] + 1e-6).all()
    np.testing.assert_allclose(sum(np.array(p.force) for p in points), force, rtol=1e-12, atol=1e-12 * weight)
    # The distances are the samples' own, as the points report them.
    sdf = link.get_sdf_distances()
    np.testing.assert_allclose(sorted(sdf.distances), sorted(p.distance for p in points), rtol=1e-12)


def test_a_welded_link_reports_the_weight_and_torque_of_a_box_on_it(scene):
    """The link as the collider side: a 2 kg box at rest off centre on a welded plate."""
    plate = k.ArticulatedLinkParams(shape=box_shape(0.5, 0.05, 0.2), mass=1.0)
    actor = scene.create_articulated_actor(links=[plate], joints=[k.ArticulatedJointParams(type=J.HARD)],
                                           world_from_root=at(0.0, 1.0))
    link = scene.get_actor(actor.get_nested_link_actors()[0])
    box = scene.create_rigid_actor(shape=box_shape(0.1, 0.1, 0.1), mass=2.0, world_from_local=at(0.2, 1.2))
    link.register_query(Q.TOTAL_CONTACT_FORCE)
    link.register_query(Q.CONTACT_POINTS)
    settle(scene, 400)
    weight = 2.0 * -scene.get_gravity()[1]
    x = box.get_center_of_mass_transform().translation[0]
    np.testing.assert_allclose(link.get_contact_force_world(), [0.0, -weight, 0.0], rtol=1e-2, atol=1e-2 * weight)
    np.testing.assert_allclose(link.get_contact_force_from_actor_world(box), link.get_contact_force_world(), rtol=1e-12)
    # The box's weight acts on the line through its centre: its moment about the plate's centre is -x W about z.
    torque = np.array(link.get_contact_torque_world())
    assert torque[2] == pytest.approx(-x * weight, rel=1e-2)
    assert abs(torque[0]) < 1e-2 * weight * 0.1
    assert all(p.actor_b.value == link.get_handle().value or p.actor_a.value == link.get_handle().value
               for p in link.get_contact_points_world())


# ---- Actor contact filters between a link and a rigid box ----------------------------------------------------

PLATE = (0.5, 0.05, 0.2)  # the welded link and the falling box have this footprint: either side's samples carry it


def welded_plate(scene):
    """A welded plate link, top at y = 1.05: (articulated actor, link actor)."""
    plate = k.ArticulatedLinkParams(shape=box_shape(*PLATE), mass=1.0)
    actor = scene.create_articulated_actor(links=[plate], joints=[k.ArticulatedJointParams(type=J.HARD)],
                                           world_from_root=at(0.0, 1.0))
    return actor, scene.get_actor(actor.get_nested_link_actors()[0])


def plate_and_box(scene, other="rigid"):
    """The welded plate and a box of the same size just above it, a rigid actor or the link of another articulated
    actor on a FREE joint: (articulated actor, link actor, box)."""
    actor, link = welded_plate(scene)
    above = at(0.0, 1.0 + 2 * PLATE[1] + 0.01)
    if other == "rigid":
        box = scene.create_rigid_actor(shape=box_shape(*PLATE), mass=1.0, world_from_local=above)
    else:
        free = scene.create_articulated_actor(links=[k.ArticulatedLinkParams(shape=box_shape(*PLATE), mass=1.0)],
                                              joints=[k.ArticulatedJointParams(type=J.FREE)], world_from_root=above)
        box = scene.get_actor(free.get_nested_link_actors()[0])
    box.register_query(Q.CONTACT_POINTS)
    return actor, link, box


def sym(a, b, enable, include):
    return lambda s, h: s.enable_actor_contact_symmetric(h[a], h[b], enable, include)


def asym(a, b, enable, include):
    return lambda s, h: s.enable_actor_contact_asymmetric(h[a], h[b], enable, include)


# name -> (filter calls on the handles of "box", "link", "actor"; the colliding sides that act: "box" for the box's
# samples on the plate, "link" for the plate's samples on the box)
LINK_FILTERS = {
    "default": ([], {"box", "link"}),
    "symmetric off": ([sym("box", "link", False, NO)], set()),
    "symmetric off, link first": ([sym("link", "box", False, NO)], set()),
    "symmetric off through the actor": ([sym("actor", "box", False, YES)], set()),
    "symmetric off through the actor, box first": ([sym("box", "actor", False, YES)], set()),
    "the actor alone names no link": ([sym("actor", "box", False, NO)], {"box", "link"}),
    "box samples off": ([asym("box", "link", False, NO)], {"link"}),
    "link samples off": ([asym("link", "box", False, NO)], {"box"}),
    "link samples off through the actor": ([asym("actor", "box", False, YES)], {"box"}),
    "box samples off through the actor": ([asym("box", "actor", False, YES)], {"link"}),
    "both ways off one by one": ([asym("box", "link", False, NO), asym("link", "box", False, NO)], set()),
    "off, then on": ([sym("box", "link", False, NO), sym("box", "link", True, NO)], {"box", "link"}),
    "off, then on through the actor": ([sym("box", "link", False, NO), sym("actor", "box", True, YES)], {"box", "link"}),
    "off, then one way on": ([sym("box", "link", False, NO), asym("link", "box", True, NO)], {"link"}),
}


@pytest.mark.parametrize("other", ["rigid", "link"])
@pytest.mark.parametrize("name", LINK_FILTERS)
def test_filters_between_a_link_and_a_box(scene, name, other):
    actor, link, box = plate_and_box(scene, other)
    calls, acting = LINK_FILTERS[name]
    handles = {"box": box.get_handle(), "link": link.get_handle(), "actor": actor.get_handle()}
    for call in calls:
        call(scene, handles)
    settle(scene, 150)
    y = box.get_center_of_mass_transform().translation[1]
    points = box.get_contact_points_world()
    if not acting:
        assert y < 1.0 - 2 * PLATE[1]  # it fell through the plate
        assert len(points) == 0
        return
    assert abs(y - (1.0 + 2 * PLATE[1])) < 2e-3  # at rest on the plate
    colliding = {{box.get_handle().value: "box", link.get_handle().value: "link"}[p.actor_a.value] for p in points}
    assert colliding == acting


# name -> (filter calls on the handles of "cube", "link", "actor"; whether the cube's nodes meet the link)
SOFT_FILTERS = {
    "default": ([], True),
    "off": ([sym("cube", "link", False, NO)], False),
    "cube's nodes off": ([asym("cube", "link", False, NO)], False),
    "link's samples off": ([asym("link", "cube", False, NO)], True),  # (the cube's nodes still meet the plate)
    "off through the actor": ([sym("actor", "cube", False, YES)], False),
    "off, then on through the actor": ([sym("cube", "link", False, NO), sym("cube", "actor", True, YES)], True),
}


@pytest.mark.parametrize("name", SOFT_FILTERS)
def test_filters_between_a_link_and_a_soft_cube(scene, name):
    from test_soft_contacts import damped, cube_shape

    actor, link = welded_plate(scene)
    cube = scene.create_soft_actor(shape=cube_shape()[0], material=damped(), world_from_local=at(0.1, 1.0 + PLATE[1] + 0.12))
    calls, meets = SOFT_FILTERS[name]
    handles = {"cube": cube.get_handle(), "link": link.get_handle(), "actor": actor.get_handle()}
    for call in calls:
        call(scene, handles)
    settle(scene, 150)
    lowest = (np.asarray(cube.get_node_positions_local()).reshape(-1, 3)[:, 1] +
              cube.get_root_transform().translation[1]).min()
    if meets:
        assert abs(lowest - (1.0 + PLATE[1])) < 5e-3  # on the plate's top face
    else:
        assert lowest < 1.0 - PLATE[1]  # through the plate


def test_filters_name_live_actors(scene):
    actor, link, box = plate_and_box(scene)
    from test_experimental_actors import rod_shape

    rod = k.experimental.create_rod_actor(scene, k.experimental.RodActorParams(shape=rod_shape(),
                                                                               world_from_local=at(0.0, 3.0)))
    stale = rod.get_handle()
    scene.destroy_actor(rod)
    with pytest.raises(k.Error, match=ERROR_TEXT + "The actor handle does not refer to a live actor of this scene."):
        scene.enable_actor_contact_symmetric(stale, link.get_handle(), False, NO)
    # A refused call changes nothing: the box still lands on the plate.
    settle(scene, 150)
    assert abs(box.get_center_of_mass_transform().translation[1] - (1.0 + 2 * PLATE[1])) < 2e-3


# ---- Recordings ------------------------------------------------------------------------------------------------

def test_recordings_hold_the_contact_points_of_links(scene, tmp_path):
    h5py = pytest.importorskip("h5py")
    path = str(tmp_path / "links.h5")
    plane = ground(scene)
    actor, link = falling_link(scene, J.FREE)
    link.register_query(Q.CONTACT_POINTS)
    link.register_query(Q.SDF_DISTANCES)
    scene.start_recording(path, k.RecordingParams.all())
    settle(scene, 100)
    scene.stop_recording()
    points = link.get_contact_points_world()
    assert len(points) > 0
    with h5py.File(path, "r") as f:
        contacts = f["contacts"]
        mine = (contacts["ids"][:, 0] == link.get_handle().value) & (contacts["step"][:] == 99)
        assert mine.sum() == len(points)
        ids, values = contacts["ids"][mine], contacts["values"][mine]
        assert (ids[:, 1] == link.get_handle().value).all() and (ids[:, 2] == plane.get_handle().value).all()
        # pos_b (columns 4-6) lies on the plane; the rows are the points the query reports.
        np.testing.assert_allclose(values[:, 5], 0.0, atol=1e-9)
        np.testing.assert_allclose(np.sort(values[:, 0]), np.sort([p.distance for p in points]), rtol=1e-12)
        sdf = f["sdf_distances"]
        held = (sdf["ids"][:, 0] == link.get_handle().value) & (sdf["step"][:] == 99)
        assert held.sum() == len(link.get_sdf_distances().distances)


def rigid_box(scene, height=0.1, tilt=0.0):
    """A rigid box of the falling link's size and mass at the same place: (actor, actor)."""
    box = scene.create_rigid_actor(shape=box_shape(*HALF), mass=MASS, world_from_local=placed(height, tilt))
    return box, box


@pytest.mark.parametrize("make", [rigid_box, lambda scene: falling_link(scene, J.FREE)], ids=["rigid", "link"])
def test_contacts_name_the_actor_that_took_a_destroyed_actors_slot(scene, make):
    # The first actor goes before it touches anything; the second takes its body slot. Its resting contacts name it
    # and the plane, and carry its weight (static equilibrium, 1 %).
    plane = ground(scene)
    first, _ = make(scene)
    scene.destroy_actor(first)
    _, side = make(scene)
    side.register_query(Q.CONTACT_POINTS)
    side.register_query(Q.TOTAL_CONTACT_FORCE)
    settle(scene)
    points = side.get_contact_points_world()
    assert len(points) > 0
    assert {(p.actor_a.value, p.actor_b.value) for p in points} == {(side.get_handle().value, plane.get_handle().value)}
    weight = MASS * -scene.get_gravity()[1]
    np.testing.assert_allclose(side.get_contact_force_world(), [0.0, weight, 0.0], rtol=1e-2, atol=1e-2 * weight)
    np.testing.assert_allclose(side.get_contact_force_from_actor_world(plane), side.get_contact_force_world(),
                               rtol=1e-12)


@pytest.mark.parametrize("make", [rigid_box, lambda scene, **kw: falling_link(scene, J.FREE, **kw)],
                         ids=["rigid", "link"])
def test_contact_points_move_with_the_body_they_lie_on(scene, make):
    # A tilted box lands on a corner and tips over: while it turns, the velocity each contact reports on its side
    # is that of its material point, v + w x (p - c) from the body's own velocities and centre of mass after the
    # step (to rounding), and the fixed plane's point does not move.
    plane = ground(scene)
    _, side = make(scene, height=0.25, tilt=0.6)
    side.register_query(Q.CONTACT_POINTS)
    turning = 0
    for _ in range(120):
        scene.step(0.005)
        v, w = np.array(side.get_linear_velocity()), np.array(side.get_angular_velocity())
        com = np.array(side.get_center_of_mass_transform().translation)
        for p in side.get_contact_points_world():
            assert (p.actor_a.value, p.actor_b.value) == (side.get_handle().value, plane.get_handle().value)
            expected = v + np.cross(w, np.array(p.pos_a) - com)
            scale = np.linalg.norm(v) + np.linalg.norm(w) * np.linalg.norm(np.array(p.pos_a) - com)
            np.testing.assert_allclose(p.point_velocity_a, expected, rtol=0, atol=1e-12 * max(scale, 1.0))
            assert list(p.point_velocity_b) == [0.0, 0.0, 0.0]
            turning += np.linalg.norm(w) > 0.5
    assert turning > 10  # (points reported while the box turned fast enough to tell a wrong centre)
