"""Rods and shells as the other actor kinds see them: their contact queries (whichever side of the contact
they are on, against rigid colliders and other rods or shells), actor contact filters on both of their
contact paths, and their rows in scene recordings."""

import numpy as np
import pytest

import kelvo_physics_double as k
from test_experimental_actors import held_support, rod_params, rod_shape, settle, sheet, world_nodes

X = k.experimental
Q = k.QueryType
NO, YES = k.IncludeNestedActors.NO, k.IncludeNestedActors.YES
RADIUS = 0.01  # the dropped rod's and the held supports' point-cloud radius [m]
CONTACT_QUERIES = (Q.CONTACT_POINTS, Q.TOTAL_CONTACT_FORCE, Q.SDF_DISTANCES)


@pytest.fixture
def scene(converged_scene):
    return converged_scene


def at(x=0.0, y=0.0, z=0.0):
    return k.TransformRT(translation=k.Real3(x, y, z))


def vec(v):
    return np.array(list(v))


def ground(scene):
    return scene.create_rigid_actor(name="ground", shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)


def dropped_rod(scene, height):
    """A damped 0.4 m rod along x, centred over the origin at `height`, its queries registered."""
    params = rod_params(rod_shape(20, length=0.4), world_from_local=at(-0.2, height, 0.05))
    params.point_cloud_collider.radius = RADIUS
    params.material.flexural_stiffness = k.Real2(1e-2, 1e-2)
    params.material.mass_damping_coefficient = 5.0
    rod = X.create_rod_actor(scene, params)
    for q in CONTACT_QUERIES:
        rod.register_query(q)
    return rod


def weight(scene, actor):
    return actor.get_mass() * -scene.get_gravity()[1]


def distance_to_polyline(point, nodes):
    """The distance from `point` to the nearest segment between consecutive `nodes`."""
    a, b = nodes[:-1], nodes[1:]
    t = np.clip(np.einsum("ij,ij->i", point - a, b - a) / np.einsum("ij,ij->i", b - a, b - a), 0.0, 1.0)
    return np.linalg.norm(a + t[:, None] * (b - a) - point, axis=1).min()


# ---- Queries --------------------------------------------------------------------------------------------------

# kind -> the query types it supports (the contact queries of its node samples; a shell also has node contact
# forces and node positions)
SUPPORTED = {
    "rod": set(CONTACT_QUERIES),
    "shell": set(CONTACT_QUERIES) | {Q.NODE_CONTACT_FORCES, Q.NODE_POSITIONS},
}


@pytest.mark.parametrize("kind", SUPPORTED)
def test_query_support_and_refusals(scene, kind):
    actor = held_support(scene, kind, k.ColliderType.POINT_CLOUD)
    for q in (getattr(Q, name) for name in Q.__members__ if name != "COUNT"):
        assert actor.is_query_supported(q) == (q in SUPPORTED[kind]), q
        if q in SUPPORTED[kind]:
            actor.register_query(q)
        else:
            with pytest.raises(k.Error, match="not supported"):
                actor.register_query(q)
    settle(scene, 0.1)
    with pytest.raises(k.Error, match="only available for rigid actors"):
        actor.get_contact_torque_world()
    if kind == "rod":
        with pytest.raises(k.Error, match="no node contact forces"):
            actor.get_node_contact_forces_world()
    # Results need their query: a fresh actor has none yet.
    other = held_support(scene, kind, k.ColliderType.POINT_CLOUD)
    with pytest.raises(k.Error, match="register QueryType.CONTACT_POINTS"):
        other.get_contact_points_world()
    with pytest.raises(k.Error, match="register QueryType.TOTAL_CONTACT_FORCE"):
        other.get_contact_force_world()
    scene.destroy_actor(actor)
    with pytest.raises(k.Error, match="destroyed"):
        actor.get_contact_points_world()


# support -> the height of the dropped rod's centreline resting on it: on a plane at y = 0, on a welded link's box
# whose top is at y = 0, or across a rod along z clamped at y = 0 (a point cloud of radius RADIUS)
REST = {"plane": RADIUS, "link": RADIUS, "held rod": 2 * RADIUS}


def support_of(scene, name):
    """The support a rod is dropped on: a static plane, the link of a welded articulated actor, or a clamped rod
    with its queries registered."""
    if name == "plane":
        return ground(scene)
    if name == "link":
        plate = k.ArticulatedLinkParams(shape=k.create_model_shape(box=k.Box(half_extents=k.Real3(0.4, 0.05, 0.4))),
                                        mass=1.0)
        welded = scene.create_articulated_actor(links=[plate],
                                                joints=[k.ArticulatedJointParams(type=k.ArticulatedJointType.HARD)],
                                                world_from_root=at(0.0, -0.05, 0.0))
        return scene.get_actor(welded.get_nested_link_actors()[0])
    support = held_support(scene, "rod", k.ColliderType.POINT_CLOUD)
    for q in CONTACT_QUERIES:
        support.register_query(q)
    return support


def surface_distance(support_name, support, point):
    """How far `point` lies from the support's surface."""
    if support_name in ("plane", "link"):
        return abs(point[1])
    return abs(distance_to_polyline(point, world_nodes(support)) - RADIUS)


def height_above_support(support_name, support, point):
    """The height of `point` above the plane or the link's top, or above the held rod's node nearest to it (it sags
    under the load)."""
    if support_name in ("plane", "link"):
        return point[1]
    below = world_nodes(support)
    return point[1] - below[np.argmin(np.linalg.norm(below[:, [0, 2]] - point[[0, 2]], axis=1)), 1]


@pytest.mark.parametrize("support_name", ["plane", "link", "held rod"])
def test_a_resting_rod_reports_its_weight(scene, support_name):
    """A rod resting on a plane, or across a clamped rod, reports contact forces that carry its weight (within
    1 %); its contact points lie on both surfaces; the points, the total and the force from the support agree;
    a held rod support reports the opposite force (from both sides' samples)."""
    support = support_of(scene, support_name)
    rod = dropped_rod(scene, REST[support_name] + 0.005)
    settle(scene, 2.0)
    w = weight(scene, rod)
    force = vec(rod.get_contact_force_world())
    np.testing.assert_allclose(force, [0.0, w, 0.0], rtol=0, atol=0.01 * w)
    np.testing.assert_allclose(vec(rod.get_contact_force_from_actor_world(support)), force, rtol=1e-12, atol=1e-12 * w)
    points = rod.get_contact_points_world()
    assert len(points) > 0
    handles = {rod.get_handle().value, support.get_handle().value}
    summed = np.zeros(3)
    nodes = world_nodes(rod)
    for p in points:
        assert {p.actor_a.value, p.actor_b.value} == handles
        summed += vec(p.force) if p.actor_a.value == rod.get_handle().value else -vec(p.force)
        np.testing.assert_allclose(vec(p.pos_b), vec(p.pos_a) - vec(p.normal) * p.distance, atol=1e-12)
        on_rod, on_support = (p.pos_a, p.pos_b) if p.actor_a.value == rod.get_handle().value else (p.pos_b, p.pos_a)
        # Each point lies on its body's surface (the gap between them is the distance; where the rod bends over
        # the support, its neighbouring segments come within 1e-5 of its node's sphere).
        assert abs(distance_to_polyline(vec(on_rod), nodes) - RADIUS) < 1e-5
        assert surface_distance(support_name, support, vec(on_support)) < 1e-5
    np.testing.assert_allclose(summed, force, rtol=1e-9, atol=1e-12 * w)
    assert X.get_contact_force_world_batch([rod], [support]) == pytest.approx(np.linalg.norm(force), rel=1e-9)
    sdf = rod.get_sdf_distances()
    assert len(sdf.distances) == sum(p.actor_a.value == rod.get_handle().value for p in points)
    if support_name == "held rod":
        # The clamped rod reports the opposite force, as the collider side (and as the colliding one where its
        # samples press on the dropped rod).
        np.testing.assert_allclose(vec(support.get_contact_force_from_actor_world(rod)), -force, rtol=1e-12,
                                   atol=1e-12 * w)


def test_a_shell_on_a_plane_reports_node_forces(scene):
    """A damped sheet lying on a plane: its node contact forces, the total and the points each carry its weight."""
    plane = ground(scene)
    shape, _ = sheet(6, size=0.5)
    params = X.ShellActorParams(shape=shape, world_from_local=at(-0.25, 0.012, -0.25))
    params.point_cloud_collider.radius = RADIUS
    params.material.membrane_lambda = params.material.membrane_mu = 1e4
    params.material.bending_alpha = params.material.bending_beta = 1e-2
    params.material.mass_damping_coefficient = 5.0
    shell = X.create_shell_actor(scene, params)
    for q in CONTACT_QUERIES + (Q.NODE_CONTACT_FORCES,):
        shell.register_query(q)
    settle(scene, 2.0)
    w = weight(scene, shell)
    force = vec(shell.get_contact_force_world())
    np.testing.assert_allclose(force, [0.0, w, 0.0], rtol=0, atol=0.01 * w)
    nodes = shell.get_node_contact_forces_world()
    np.testing.assert_allclose(sum(vec(f.force) for f in nodes), force, rtol=1e-9)
    assert len({f.index for f in nodes}) == len(nodes)
    positions = world_nodes(shell)
    points = shell.get_contact_points_world()
    np.testing.assert_allclose(sum(vec(p.force) for p in points), force, rtol=1e-9)
    for p in points:
        assert (p.actor_a.value, p.actor_b.value) == (shell.get_handle().value, plane.get_handle().value)
        # pos_a on the sample node's sphere, pos_b on the plane.
        assert np.linalg.norm(positions - vec(p.pos_a), axis=1).min() == pytest.approx(RADIUS, abs=1e-9)
        assert abs(p.pos_b[1]) < 1e-9


# ---- Actor contact filters ------------------------------------------------------------------------------------

def sym(a, b, enable, include=NO):
    return lambda s, h: s.enable_actor_contact_symmetric(h[a], h[b], enable, include)


def asym(a, b, enable, include=NO):
    return lambda s, h: s.enable_actor_contact_asymmetric(h[a], h[b], enable, include)


# name -> (support, filter calls on the handles of "rod", "support" and "owner" (the link's articulated actor, or the
# support itself), whether the rod rests on the support). The plane has no samples of its own: only the rod's samples
# against it act, and against the link too (only point clouds meet the rod's point cloud). On the held rod both sides' samples act, so that only switching off both directions lets the rod through.
FILTERS = {
    "plane": ("plane", [], True),
    "plane off": ("plane", [sym("rod", "support", False)], False),
    "plane, rod's samples off": ("plane", [asym("rod", "support", False)], False),
    "plane, plane's samples off": ("plane", [asym("support", "rod", False)], True),
    "plane off through YES": ("plane", [sym("support", "rod", False, YES)], False),
    "plane off, then on": ("plane", [sym("rod", "support", False), asym("rod", "support", True)], True),
    "link": ("link", [], True),
    "link off": ("link", [sym("rod", "support", False)], False),
    "link off through its actor": ("link", [sym("owner", "rod", False, YES)], False),
    "link's actor alone names no link": ("link", [sym("owner", "rod", False, NO)], True),
    "link, rod's samples off through its actor": ("link", [asym("rod", "owner", False, YES)], False),
    "link off, then on through its actor": ("link", [sym("rod", "support", False), sym("rod", "owner", True, YES)],
                                            True),
    "held rod": ("held rod", [], True),
    "held rod off": ("held rod", [sym("rod", "support", False)], False),
    "held rod off through YES": ("held rod", [sym("rod", "support", False, YES)], False),
    "held rod off, then on": ("held rod", [sym("support", "rod", False), sym("rod", "support", True)], True),
}


@pytest.mark.parametrize("name", FILTERS)
def test_filters_between_a_rod_and_its_support(scene, name):
    support_name, calls, rests = FILTERS[name]
    support = support_of(scene, support_name)
    rod = dropped_rod(scene, REST[support_name] + 0.005)
    found = []
    scene.for_each_actor(found.append)
    owner = next((a for a in found if a.get_type() == k.ActorType.ARTICULATED), support)
    handles = {"rod": rod.get_handle(), "support": support.get_handle(), "owner": owner.get_handle()}
    for call in calls:
        call(scene, handles)
    settle(scene, 1.0)
    middle = height_above_support(support_name, support, world_nodes(rod)[10])
    if rests:
        # On the support, within the penalty's reach (threshold and smoothing layer).
        assert REST[support_name] - 0.012 < middle < REST[support_name] + 0.002
        assert rod.get_contact_force_world()[1] > 0.0
    else:
        assert middle < -0.5
        assert len(rod.get_contact_points_world()) == 0


def test_filters_accept_every_actor_kind(scene):
    """A rod or a shell may be filtered against every kind of actor (rigid, soft, articulated with its links,
    link, rod, shell) and against itself; the setting of a pair stays with that pair."""
    from test_soft_contacts import cube_shape

    rod = held_support(scene, "rod", k.ColliderType.POINT_CLOUD)
    shell = held_support(scene, "shell", k.ColliderType.POINT_CLOUD)
    box_shape = k.create_model_shape(box=k.Box(half_extents=k.Real3(0.1, 0.1, 0.1)))
    box = scene.create_rigid_actor(shape=box_shape, world_from_local=at(0, 3, 0))
    soft = scene.create_soft_actor(shape=cube_shape()[0], world_from_local=at(2, 3, 0))
    link_params = k.ArticulatedLinkParams(shape=box_shape, mass=1.0)
    articulated = scene.create_articulated_actor(links=[link_params],
                                                 joints=[k.ArticulatedJointParams(type=k.ArticulatedJointType.HARD)],
                                                 world_from_root=at(-2, 3, 0))
    link = scene.get_actor(articulated.get_nested_link_actors()[0])
    for mine in (rod, shell):
        for other in (box, soft, articulated, link, rod, shell):
            for include in (NO, YES):
                scene.enable_actor_contact_symmetric(mine.get_handle(), other.get_handle(), False, include)
                scene.enable_actor_contact_asymmetric(other.get_handle(), mine.get_handle(), True, include)
    settle(scene, 0.05)


# ---- Recordings -----------------------------------------------------------------------------------------------

def test_recordings_hold_rods_and_shells(scene, tmp_path):
    """A rod resting across a held sheet, both recorded: their groups with type, node masses and mesh, their node
    state rows, their contact points as the queries report them, and node contact forces for the shell only."""
    h5py = pytest.importorskip("h5py")
    path = str(tmp_path / "rods.h5")
    shell = held_support(scene, "shell", k.ColliderType.POINT_CLOUD)
    shell.register_query(Q.NODE_CONTACT_FORCES)
    for q in CONTACT_QUERIES:
        shell.register_query(q)
    rod = dropped_rod(scene, 2 * RADIUS + 0.005)
    scene.start_recording(path, k.RecordingParams.all())
    steps = 60
    settle(scene, steps / 60.0)
    scene.stop_recording()
    last = steps - 1
    with h5py.File(path, "r") as f:
        for actor, kind in ((rod, "ROD"), (shell, "SHELL")):
            handle = actor.get_handle().value
            group = f["actors/%d" % handle]
            assert group.attrs["type"] == kind.encode() and group.attrs["handle"] == handle
            assert group["node_masses"][:].sum() == pytest.approx(actor.get_mass(), rel=1e-12)
            nodes = f["rod_shell_node_state"]
            mine = (nodes["ids"][:, 0] == handle) & (nodes["step"][:] == last)
            np.testing.assert_array_equal(nodes["ids"][mine][:, 1], np.arange(len(world_nodes(actor))))
            np.testing.assert_allclose(nodes["values"][mine][:, :3],
                                       np.asarray(actor.get_displacements()).reshape(-1, 3), rtol=0, atol=1e-15)
            contacts = f["contacts"]
            rows = (contacts["ids"][:, 0] == handle) & (contacts["step"][:] == last)
            points = actor.get_contact_points_world()
            assert rows.sum() == len(points) > 0
            np.testing.assert_allclose(np.sort(contacts["values"][rows][:, 0]), np.sort([p.distance for p in points]),
                                       rtol=1e-12)
            forces = f["node_contact_forces"]
            recorded = forces["ids"][:, 0] == handle
            assert recorded.any() == (kind == "SHELL")
        held = (f["node_contact_forces/ids"][:, 0] == shell.get_handle().value) & \
               (f["node_contact_forces/step"][:] == last)
        np.testing.assert_allclose(f["node_contact_forces/values"][held].sum(axis=0),
                                   sum(vec(x.force) for x in shell.get_node_contact_forces_world()), rtol=1e-12)


def test_recorded_node_tables_hold_their_own_actors_from_their_first_step(scene, tmp_path):
    """A falling rod recorded from the first step and a soft tetrahedron created at the third: each node state table
    holds its own actor's nodes only, one row per node for every step the actor lived (none before), its last rows
    the actor's displacements, and node contact forces are written beside them."""
    h5py = pytest.importorskip("h5py")
    path = str(tmp_path / "mixed.h5")
    rod = dropped_rod(scene, 0.5)
    scene.start_recording(path, k.RecordingParams.all())
    steps, born = 5, 2
    tet = k.create_tet_mesh_shape(np.array([0.0, 0, 0, 0.1, 0, 0, 0, 0.1, 0, 0, 0, 0.1]),
                                  np.array([0, 1, 2, 3], dtype=np.int32))
    for step in range(steps):
        if step == born:
            soft = scene.create_soft_actor(name="tet", shape=tet, has_gravity=False,
                                           world_from_local=at(2.0, 0.0, 0.0))
        scene.step(1.0 / 60.0)
    scene.stop_recording()
    with h5py.File(path, "r") as f:
        for table, actor, first in (("rod_shell_node_state", rod, 0), ("soft_node_state", soft, born)):
            nodes = f[table]
            displacements = np.asarray(actor.get_displacements()).reshape(-1, 3)
            assert set(nodes["ids"][:, 0]) == {actor.get_handle().value}
            np.testing.assert_array_equal(np.bincount(nodes["step"][:], minlength=steps),
                                          [len(displacements) if s >= first else 0 for s in range(steps)])
            last = nodes["step"][:] == steps - 1
            np.testing.assert_array_equal(nodes["ids"][last][:, 1], np.arange(len(displacements)))
            np.testing.assert_array_equal(nodes["values"][last][:, :3], displacements)
        assert f["node_contact_forces/ids"].shape[1] == 2
