"""Articulated actors with a skin: a triangle (or tetrahedral) mesh whose nodes follow the links by linear blend
skinning and collide with other actors' colliders. A shapeless free link rests on the plane at its skin's height;
the links' own shapes collide as `enable_colliding_links` says; a skinned arm driven into a ceiling stops there;
the skin's nodes, read back through the surface-node and volume queries, are the weighted blend of the link
transforms; bad skins are refused."""

import math

import numpy as np
import pytest

import kelvo_physics_double as k

J = k.ArticulatedJointType
ERROR_TEXT = r"^.+\(\d+\): "
# A body resting on its contacts sits within this distance of the surface it rests on (the contact layer and the
# penalty's sag under the weight).
RESTING = 3e-3


@pytest.fixture
def scene(tight_scene):
    return tight_scene


def at(x=0.0, y=0.0, z=0.0, rotation=None):
    return k.TransformRT(rotation=rotation or k.Quaternion(0.0, 0.0, 0.0, 1.0), translation=k.Real3(x, y, z))


def rotation_matrix(q):
    x, y, z, w = list(q)
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def bar_mesh(x0, x1, hy, hz, segments, yc=0.0):
    """A closed triangle mesh of the box [x0, x1] x [yc - hy, yc + hy] x [-hz, hz], four nodes per ring at
    segments + 1 stations along x."""
    ring = [(-1, -1), (1, -1), (1, 1), (-1, 1)]
    coords = [c for i in range(segments + 1) for sy, sz in ring
              for c in (x0 + (x1 - x0) * i / segments, yc + sy * hy, sz * hz)]
    tris = []
    for i in range(segments):
        for j in range(4):
            a, b = 4 * i + j, 4 * i + (j + 1) % 4
            tris += [a, b, b + 4, a, b + 4, a + 4]
    end = 4 * segments
    tris += [0, 2, 1, 0, 3, 2, end, end + 1, end + 2, end, end + 2, end + 3]
    return np.array(coords), np.array(tris, dtype=np.int32)


def skin_shape(coords, tris, links=None, weights=None):
    skinning = None
    if links is not None:
        per = len(links) // (len(coords) // 3)
        skinning = k.SkinningData(weights_per_node=per, indices=list(links), weights=list(weights))
    return k.create_mesh_shape(k.MeshData(nodes_per_element=3, coordinates=coords, connectivity=tris,
                                          skinning=skinning))


def tet_box(hx, hy, hz, yc):
    """A tetrahedral box of six tetrahedra (its skin is its boundary)."""
    corners = [(sx * hx, yc + sy * hy, sz * hz) for sz in (-1, 1) for sy in (-1, 1) for sx in (-1, 1)]
    tets = [0, 1, 3, 7, 0, 5, 1, 7, 0, 2, 3, 7, 0, 6, 2, 7, 0, 4, 5, 7, 0, 6, 4, 7]
    return k.create_tet_mesh_shape(np.array(corners, dtype=float).ravel(), np.array(tets, dtype=np.int32))


def plane(scene):
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)


def link_transforms(actor, n):
    frames = k.DynamicArrayTransformRT([k.TransformRT()] * n)
    actor.get_articulated_link_transforms(frames)
    return [(rotation_matrix(f.rotation), np.array(list(f.translation))) for f in frames]


def skin_nodes_world(actor):
    """The skin's current nodes (surface-node query, root frame) in the world."""
    root = actor.get_root_transform()
    local = np.asarray(actor.get_surface_mesh_node_positions_local()).reshape(-1, 3)
    return local @ rotation_matrix(root.rotation).T + np.array(list(root.translation))


def free_link():
    """A shapeless 1 kg link."""
    return k.ArticulatedLinkParams(mass=1.0, moment_of_inertia=k.Real6(0.01, 0.0, 0.0, 0.01, 0.0, 0.01))


def settle(scene, steps=400, dt=0.005):
    for _ in range(steps):
        scene.step(dt)


# (id, skin shape factory, height of the skin's lowest point below the link's origin)
RESTING_SKINS = [
    ("centred bar", lambda: skin_shape(*bar_mesh(-0.2, 0.2, 0.1, 0.15, 2)), 0.1),
    ("skin above the link's origin", lambda: skin_shape(*bar_mesh(-0.2, 0.2, 0.06, 0.15, 3, yc=0.04)), 0.02),
    ("tetrahedral skin", lambda: tet_box(0.2, 0.08, 0.15, 0.0), 0.08),
]


@pytest.mark.parametrize("_, make, depth", RESTING_SKINS, ids=[c[0] for c in RESTING_SKINS])
def test_a_shapeless_free_link_rests_on_the_plane_at_its_skin_height(scene, _, make, depth):
    plane(scene)
    bare = scene.create_articulated_actor(name="bare", links=[free_link()], joints=[k.ArticulatedJointParams(
        type=J.FREE)], world_from_root=at(2.0, depth + 0.05))
    actor = scene.create_articulated_actor(name="skinned", links=[free_link()], joints=[k.ArticulatedJointParams(
        type=J.FREE)], world_from_root=at(0.0, depth + 0.05), skin=k.ArticulatedSkinParams(shape=make()))
    actor.register_query(k.QueryType.SURFACE_NODE_POSITIONS)
    settle(scene)
    (_, p), = link_transforms(actor, 1)
    assert p[1] == pytest.approx(depth, abs=RESTING)
    assert skin_nodes_world(actor)[:, 1].min() == pytest.approx(0.0, abs=RESTING)
    v = np.zeros(6)
    actor.get_articulated_joint_velocities(v)
    assert np.abs(v).max() < 1e-2
    # Without a skin the same link falls through the plane.
    (_, q), = link_transforms(bare, 1)
    assert q[1] < -1.0


E = k.ActorBoundaryElementType


@pytest.mark.parametrize("element", [E.P1Q1, E.P1Q3, E.P1Q6, E.EXPERIMENTAL_P1Q16])
def test_a_skin_face_sinks_by_weight_over_penalty_times_area(scene, element):
    """A skin is sampled as a rigid actor's surface is: the quadrature points of its element type, each standing for
    its share of the area. So the 0.4 m x 0.3 m bottom face of a 1 kg link's skin on a hard plane sinks by
    m g / (k A), whatever the element type."""
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True,
                             contact=k.ContactParams(penalty_smoothing_half_distance=0.0, penalty_threshold_default=0.0))
    skin = k.ArticulatedSkinParams(shape=skin_shape(*bar_mesh(-0.2, 0.2, 0.1, 0.15, 2)), boundary_element_type=element,
                                   contact=k.ContactParams(penalty_coefficient=1e5))
    actor = scene.create_articulated_actor(links=[free_link()], joints=[k.ArticulatedJointParams(type=J.FREE)],
                                           world_from_root=at(0.0, 0.1), skin=skin)
    settle(scene)
    (_, p), = link_transforms(actor, 1)
    assert 0.1 - p[1] == pytest.approx(9.8 / (1e5 * 0.4 * 0.3), rel=1e-4)


@pytest.mark.parametrize("density, rests", [(1.0, True), (0.5, True), (0.0, False)])
def test_a_skins_subsampling_decides_its_samples(scene, density, rests):
    """With no triangle kept a skin has no contact samples and its link falls through the plane."""
    plane(scene)
    skin = k.ArticulatedSkinParams(shape=skin_shape(*bar_mesh(-0.2, 0.2, 0.1, 0.15, 4)),
                                   boundary_subsampling=k.BoundarySubsamplingParams(subsampling_density=density))
    actor = scene.create_articulated_actor(links=[free_link()], joints=[k.ArticulatedJointParams(type=J.FREE)],
                                           world_from_root=at(0.0, 0.15), skin=skin)
    settle(scene, steps=200)
    (_, p), = link_transforms(actor, 1)
    assert (p[1] > 0.05) == rests


LINK_BOX = (0.1, 0.2, 0.1)  # the link's own shape reaches 0.2 m below its origin, its skin 0.1 m


def skinned_flesh_params(enable_colliding_links):
    """A soft-skinned actor: one free link with a box shape, a skin bar and a small purely skinned flesh cube."""
    corners = [(sx * 0.03, sy * 0.03, sz * 0.03) for sz in (-1, 1) for sy in (-1, 1) for sx in (-1, 1)]
    tets = [0, 1, 3, 7, 0, 5, 1, 7, 0, 2, 3, 7, 0, 6, 2, 7, 0, 4, 5, 7, 0, 6, 4, 7]
    flesh = k.SoftActorParams(shape=k.create_tet_mesh_shape(np.array(corners, dtype=float).ravel(),
                                                            np.array(tets, dtype=np.int32)), has_gravity=False)
    skeleton = k.ArticulatedActorParams(
        name="body", links=[k.ArticulatedLinkParams(name="trunk", shape=k.create_model_shape(
            box=k.Box(half_extents=k.Real3(*LINK_BOX))), mass=1.0)],
        joints=[k.ArticulatedJointParams(type=J.FREE)], world_from_root=at(0.0, 0.3),
        skin=k.ArticulatedSkinParams(shape=skin_shape(*bar_mesh(-0.25, 0.25, 0.1, 0.15, 2))))
    return k.SoftSkinnedActorParams(skeleton_params=skeleton, soft_params=[flesh], soft_attach_links=["trunk"],
                                    enable_colliding_links=enable_colliding_links, has_gravity=True,
                                    has_inertia=False, has_stress=False)


# (id, factory of the actor, height of the resting link's origin: the lowest part that collides)
COLLIDING_LINKS = [
    ("soft-skinned, links collide", lambda s: s.create_soft_skinned_actor(skinned_flesh_params(True)), LINK_BOX[1]),
    ("soft-skinned, skin only", lambda s: s.create_soft_skinned_actor(skinned_flesh_params(False)), 0.1),
    ("articulated, links collide", lambda s: s.create_articulated_actor(
        skinned_flesh_params(False).skeleton_params), LINK_BOX[1]),
]


@pytest.mark.parametrize("_, make, height", COLLIDING_LINKS, ids=[c[0] for c in COLLIDING_LINKS])
def test_the_links_own_shapes_collide_as_the_record_says(scene, _, make, height):
    plane(scene)
    actor = make(scene)
    settle(scene)
    (_, p), = link_transforms(actor, 1)
    assert p[1] == pytest.approx(height, abs=RESTING)


ARM = 0.5      # the arm's length: upper and fore links of 0.25 m each
CEILING = 0.3  # the ceiling's lower face, above the arm's hinge


def arm(scene, links, weights, world_from_root=None, gravity=False, segments=4):
    """Two links on hinges about z (the root at the actor's origin, the elbow 0.25 m out along x) under a bar skin
    of x in [0, 0.5] with the given per-node links and weights."""
    params = [k.ArticulatedLinkParams(name=name, parent_link=parent, mass=1.0, has_gravity=gravity,
                                      center_of_mass=k.Real3(0.125, 0.0, 0.0),
                                      moment_of_inertia=k.Real6(1e-3, 0.0, 0.0, 6e-3, 0.0, 6e-3))
              for name, parent in (("upper", -1), ("fore", 0))]
    joints = [k.ArticulatedJointParams(type=J.REVOLUTE, axis=k.Real3(0.0, 0.0, 1.0), parent_link_from_joint=at(x))
              for x in (0.0, ARM / 2)]
    coords, tris = bar_mesh(0.0, ARM, 0.05, 0.05, segments)
    return scene.create_articulated_actor(links=params, joints=joints, world_from_root=world_from_root or at(),
                                          skin=k.ArticulatedSkinParams(shape=skin_shape(coords, tris, links, weights)))


def station_weights(segments=4):
    """Per node: the upper link before the elbow, both halves at it, the fore link beyond (two influences)."""
    links, weights = [], []
    for i in range(segments + 1):
        x = ARM * i / segments
        w = 1.0 if x < ARM / 2 else 0.5 if x == ARM / 2 else 0.0
        for _ in range(4):
            links += [0, 1]
            weights += [w, 1.0 - w]
    return links, weights


def test_a_skinned_arm_driven_into_a_ceiling_stops_there(scene):
    scene.create_rigid_actor(shape=k.create_model_shape(box=k.Box(half_extents=k.Real3(0.5, 0.1, 0.5))),
                             world_from_local=at(0.3, CEILING + 0.1), is_static=True)
    actor = arm(scene, *station_weights())
    actor.add_articulated_pose_controller(k.PoseControllerParams(joint_tracking=[
        k.PoseTrackingParams(stiffness=20.0, damping=2.0), k.PoseTrackingParams(stiffness=5000.0, damping=50.0)]))
    actor.set_articulated_target_pose([math.pi / 2, 0.0])
    actor.register_query(k.QueryType.SURFACE_NODE_POSITIONS)
    settle(scene, steps=600)
    q = np.zeros(2)
    actor.get_articulated_pose(q)
    v = np.zeros(2)
    actor.get_articulated_joint_velocities(v)
    assert np.abs(v).max() < 1e-3
    # The arm stopped far short of its target where the top corner of its tip, 0.25 sin(q0) + 0.25 sin(q0 + q1) +
    # 0.05 cos(q0 + q1) above the hinge, touches the ceiling; the stiff elbow bends a little under the tip's load.
    tip = 0.25 * math.sin(q[0]) + 0.25 * math.sin(q[0] + q[1]) + 0.05 * math.cos(q[0] + q[1])
    assert tip == pytest.approx(CEILING, abs=RESTING)
    straight = math.asin(CEILING / math.hypot(ARM, 0.05)) - math.atan2(0.05, ARM)
    assert q[0] == pytest.approx(straight, abs=0.02)
    assert -0.02 < q[1] <= 0.0
    # The skin's nodes, read back, reach the ceiling and no further.
    assert skin_nodes_world(actor)[:, 1].max() == pytest.approx(CEILING, abs=RESTING)


def test_the_skin_follows_the_links_by_its_weights(scene):
    rng = np.random.default_rng(7)
    segments = 3
    w = rng.uniform(0.0, 1.0, size=4 * (segments + 1))
    links = [l for _ in w for l in (0, 1)]
    weights = [x for wi in w for x in (2.0 * wi, 2.0 * (1.0 - wi))]  # sums of 2: normalised to 1
    tilt = k.Quaternion(0.0, math.sin(0.25), 0.0, math.cos(0.25))
    actor = arm(scene, links, weights, world_from_root=at(0.1, 1.0, 0.2, tilt), segments=segments)
    actor.register_query(k.QueryType.SURFACE_NODE_POSITIONS)
    mesh = actor.get_mesh()
    rest = np.asarray(mesh.coordinates).reshape(-1, 3)  # root frame, node order of the shape
    surface = np.asarray(actor.get_surface_mesh().coordinates).reshape(-1, 3)
    # The surface nodes in the shape's node order (each node has its own position).
    order = [int(np.argmin(np.linalg.norm(rest - s, axis=1))) for s in surface]
    assert sorted(order) == list(range(len(rest)))
    root = actor.get_root_transform()
    R_root, t_root = rotation_matrix(root.rotation), np.array(list(root.translation))
    frames0 = link_transforms(actor, 2)
    np.testing.assert_allclose(skin_nodes_world(actor), surface @ R_root.T + t_root, atol=1e-12)
    actor.set_articulated_joint_velocities([3.0, -8.0])
    for _ in range(10):
        scene.step(0.01)
    frames = link_transforms(actor, 2)
    q = np.zeros(2)
    actor.get_articulated_pose(q)
    assert abs(q[1]) > 0.2  # the elbow bent
    world_rest = rest @ R_root.T + t_root
    blend = np.zeros_like(rest)
    for n in range(len(rest)):
        for link, weight in ((0, w[n]), (1, 1.0 - w[n])):
            (R0, p0), (R, p) = frames0[link], frames[link]
            blend[n] += weight * (R @ (R0.T @ (world_rest[n] - p0)) + p)
    np.testing.assert_allclose(skin_nodes_world(actor), blend[order], atol=1e-9)
    # The volume queries find the same nodes (by their index in the skin's mesh, in the root frame): all of them in
    # a box around the actor, one in a small sphere about a node; only the surface nodes can be asked for.
    local = (blend - t_root) @ R_root
    lo, hi = local.min(axis=0) - 0.01, local.max(axis=0) + 0.01
    for volume, nodes in ((k.Aabb(k.Real3(*lo), k.Real3(*hi)), range(len(rest))),
                          (k.Sphere(center=k.Real3(*local[5]), radius=0.01), [5])):
        found = []
        actor.query_nodes_in_volume_local(volume, True, lambda i, p: found.append((i, [p[0], p[1], p[2]])))
        assert sorted(i for i, _ in found) == list(nodes)
        for i, p in found:
            np.testing.assert_allclose(p, local[i], atol=1e-9)
    with pytest.raises(k.Error, match="boundary_only"):
        actor.query_nodes_in_volume_local(k.Sphere(center=k.Real3(0, 0, 0), radius=1.0), False, lambda i, p: None)


def test_skins_that_do_not_fit_are_refused_and_create_nothing(scene):
    coords, tris = bar_mesh(0.0, ARM, 0.05, 0.05, 1)
    two = station_weights(1)
    cases = [
        ("an implicit shape", lambda: scene.create_articulated_actor(
            links=[free_link()], joints=[k.ArticulatedJointParams(type=J.FREE)], skin=k.ArticulatedSkinParams(
                shape=k.create_model_shape(box=k.Box(half_extents=k.Real3(0.1, 0.1, 0.1))))),
         "The skin's shape must be a triangle or tetrahedral mesh."),
        ("no skinning on two links", lambda: arm(scene, None, None), "needs skinning data"),
        ("an index past the links", lambda: arm(scene, [2 if i == 5 else l for i, l in enumerate(two[0])], two[1],
                                                segments=1),
         "does not name a link of the actor"),
        ("a node without weight", lambda: arm(scene, two[0], [0.0, 0.0] + two[1][2:], segments=1),
         "must have a positive sum"),
        ("a subsampling density past 1", lambda: scene.create_articulated_actor(
            links=[free_link()], joints=[k.ArticulatedJointParams(type=J.FREE)], skin=k.ArticulatedSkinParams(
                shape=skin_shape(coords, tris), boundary_subsampling=k.BoundarySubsamplingParams(
                    subsampling_density=2.0))),
         "density must lie in"),
    ]
    for _, create, message in cases:
        with pytest.raises(k.Error, match=ERROR_TEXT + ".*" + message):
            create()
        assert scene.get_num_actors() == 0
    # Without a skin there is no mesh and no surface-node query; with one, its nodes wait for the query.
    bare = scene.create_articulated_actor(links=[free_link()], joints=[k.ArticulatedJointParams(type=J.FREE)])
    assert bare.get_mesh().get_num_nodes() == 0
    with pytest.raises(k.Error):
        bare.register_query(k.QueryType.SURFACE_NODE_POSITIONS)
    skinned = arm(scene, *station_weights())
    with pytest.raises(k.Error, match="register QueryType.SURFACE_NODE_POSITIONS"):
        skinned.get_surface_mesh_node_positions_local()
    assert skinned.get_mesh().get_num_nodes() == 20
