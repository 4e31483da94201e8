"""Soft-skinned actors: a two-link limb whose flesh is tied to its bones (where it lies in them, or by
the skinning weights of its mesh, blended across both links), bent by a pose controller (the flesh
follows without tearing away), the nested soft actors, state capture and the errors of misuse."""

import math
import re

import numpy as np
import pytest

import kelvo_physics_double as k

J = k.ArticulatedJointType
# Corner bits (x, y, z) of the six tetrahedra around a cube's main diagonal.
CUBE_TETS = [0, 1, 3, 7, 0, 5, 1, 7, 0, 2, 3, 7, 0, 6, 2, 7, 0, 4, 5, 7, 0, 6, 4, 7]
BONE = 0.025  # half-width of a bone's square cross-section
ROOT = (0.0, 1.0, 0.0)  # the skeleton's root in the world


@pytest.fixture
def scene(no_context):
    k.initialize(0)
    yield k.create_scene("skinned")


def grid(lo, hi, n):
    """Coordinates and tetrahedra of the box [lo, hi] split into n[0] x n[1] x n[2] cubes."""
    ids = lambda i, j, kk: i + (n[0] + 1) * (j + (n[1] + 1) * kk)
    coords = [lo[a] + (hi[a] - lo[a]) * (i, j, kk)[a] / n[a]
              for kk in range(n[2] + 1) for j in range(n[1] + 1) for i in range(n[0] + 1) for a in range(3)]
    tets = [ids(i + (c & 1), j + ((c >> 1) & 1), kk + ((c >> 2) & 1))
            for kk in range(n[2]) for j in range(n[1]) for i in range(n[0]) for c in CUBE_TETS]
    return np.array(coords), np.array(tets, dtype=np.int32)


def bone_shape():
    """A bone from 0.02 to 0.38 along its link's x axis."""
    coords, tets = grid((0.02, -BONE, -BONE), (0.38, BONE, BONE), (1, 1, 1))
    return k.create_tet_mesh_shape(coords, tets)


def material(E=1e5, nu=0.4):
    m = k.SoftMaterialParams()
    m.type = k.SoftMaterialType.NEO_HOOKEAN
    for field in (m.neo_hookean, m.st_venant_kirchhoff, m.linear_elastic):
        field.youngs_modulus = E
        field.poisson_ratio = nu
    return m


# Flesh in the root frame: around the upper bone and 8 cm past the elbow, and around the lower
# bone from 12 cm past the elbow (the two pieces do not meet while the elbow bends up to 90°).
FLESH = [((0.0, -0.06, -0.06), (0.48, 0.06, 0.06), (12, 3, 3)),
         ((0.52, -0.06, -0.06), (0.80, 0.06, 0.06), (7, 3, 3))]
# One piece from the shoulder to the wrist, for flesh blended across both bones.
WHOLE_FLESH = [((0.0, -0.06, -0.06), (0.80, 0.06, 0.06), (20, 3, 3))]


def bone_weights(rest, link):
    """Skinning weights (upper, lower) of rest positions in the root frame that bind the nodes lying in
    the bone of `link` to it alone and leave the others free."""
    start = 0.4 * link
    inside = np.all((rest >= [start + 0.02 - 1e-9, -BONE - 1e-9, -BONE - 1e-9]) &
                    (rest <= [start + 0.38 + 1e-9, BONE + 1e-9, BONE + 1e-9]), axis=1)
    weights = np.zeros((len(rest), 2))
    weights[:, link] = inside
    return weights


def blend_weights(rest):
    """Skinning weights (upper, lower) of rest positions in the root frame: the upper bone's up to 8 cm
    before the elbow, the lower one's from 8 cm past it, a linear blend between."""
    lower = np.clip((rest[:, 0] - 0.32) / 0.16, 0.0, 1.0)
    return np.stack([1.0 - lower, lower], axis=1)


# The ways flesh is bound to the bones: tied where it lies in them (`links`, soft_attach_links), the same
# by the skinning weights of its meshes (`skinning`), or one piece blended across both (`blended`). Per
# form, its flesh and the skinning weights of soft entry i (None: no skinning data).
FORMS = {
    "links": (FLESH, lambda rest, i: None),
    "skinning": (FLESH, bone_weights),
    "blended": (WHOLE_FLESH, lambda rest, i: blend_weights(rest)),
}


def flesh_shape(lo, hi, n, weights):
    coords, tets = grid(lo, hi, n)
    w = weights(coords.reshape(-1, 3))
    if w is None:
        return k.create_tet_mesh_shape(coords, tets)
    skinning = k.SkinningData(weights_per_node=2, indices=[0, 1] * len(w), weights=w.ravel().tolist())
    return k.create_mesh_shape(k.MeshData(nodes_per_element=4, coordinates=coords.tolist(), connectivity=tets.tolist(),
                                          skinning=skinning))


def limb_params(form="links", **overrides):
    """A two-link limb with its flesh bound in one of the FORMS."""
    links = [k.ArticulatedLinkParams(name=name, parent_link=parent, shape=bone_shape(), mass=1.0,
                                     center_of_mass=k.Real3(0.2, 0.0, 0.0),
                                     moment_of_inertia=k.Real6(1e-3, 0.0, 0.0, 0.015, 0.0, 0.015))
             for name, parent in (("upper", -1), ("lower", 0))]
    joints = [k.ArticulatedJointParams(type=J.REVOLUTE, axis=k.Real3(0.0, 0.0, 1.0),
                                       parent_link_from_joint=k.TransformRT(translation=k.Real3(x, 0.0, 0.0)))
              for x in (0.0, 0.4)]
    skeleton = k.ArticulatedActorParams(name="limb", links=links, joints=joints,
                                        world_from_root=k.TransformRT(translation=k.Real3(*ROOT)))
    flesh, weights = FORMS[form]
    softs = [k.SoftActorParams(shape=flesh_shape(lo, hi, n, lambda rest: weights(rest, i)), material=material(),
                               has_gravity=False)
             for i, (lo, hi, n) in enumerate(flesh)]
    kw = dict(skeleton_params=skeleton, soft_params=softs,
              soft_attach_links=["upper", "lower"] if form == "links" else [], has_gravity=True, has_inertia=True,
              has_stress=True)
    kw.update(overrides)
    return kw


def nested_softs(scene):
    found = []
    scene.for_each_actor(lambda a: found.append(a) if a.is_nested_soft_actor() else None)
    return sorted(found, key=lambda a: a.get_name())


def link_frames(actor):
    frames = k.DynamicArrayTransformRT([k.TransformRT()] * 2)
    actor.get_articulated_link_transforms(frames)
    out = []
    for f in frames:
        x, y, z, w = list(f.rotation)
        R = np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                      [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                      [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])
        out.append((R, np.array(list(f.translation))))
    return out


def world_nodes(actor):
    return np.asarray(actor.get_node_positions_local()).reshape(-1, 3) + np.array(ROOT)


def bindings(form, limb, softs, every_node=False):
    """Per nested soft actor, its tied nodes, their weights over the two links and their rest positions in
    each link's frame: by the skinning weights of its mesh, or in the `links` form the nodes inside its
    link's bone (every node with `every_node`), following it alone."""
    frames = link_frames(limb)
    out = []
    for i, soft in enumerate(softs):
        rest = world_nodes(soft)
        weights = FORMS[form][1](rest - ROOT, i)
        if weights is None:
            weights = np.ones((len(rest), 2)) * [i == 0, i == 1] if every_node else bone_weights(rest - ROOT, i)
        nodes = np.flatnonzero(weights.sum(axis=1) > 0)
        out.append((soft, nodes, weights[nodes], [(rest[nodes] - p) @ R for R, p in frames]))
    return out


def tie_targets(limb, binding):
    """Where the skeleton's pose puts the tied nodes of one soft actor: the weighted blend of where the
    links carry their rest positions."""
    _, nodes, weights, locals_ = binding
    return sum(weights[:, [l]] * (local @ R.T + p) for l, ((R, p), local) in enumerate(zip(link_frames(limb), locals_)))


@pytest.mark.parametrize("form", ["links", "skinning"])
def test_flesh_follows_a_bending_limb_without_tearing_away(scene, form):
    limb = scene.create_soft_skinned_actor(**limb_params(form))
    assert limb.get_type() == k.ActorType.ARTICULATED and limb.get_name() == "limb"
    softs = nested_softs(scene)
    assert [s.get_name() for s in softs] == ["soft_0", "soft_1"]
    tied = bindings(form, limb, softs)
    rest_positions = [world_nodes(s) - ROOT for s in softs]  # in the root frame
    assert [len(nodes) for _, nodes, _, _ in tied] == [9 * 4, 7 * 4]
    queries = [s.register_query(k.QueryType.ELEMENTS_DEFORMATION_GRADIENT) for s in softs]

    limb.add_articulated_pose_controller(
        k.PoseControllerParams(joint_tracking=[k.PoseTrackingParams(stiffness=1e6, damping=2e3)]))
    bend = math.radians(75.0)
    h = 0.005
    volume = sum(np.prod(np.subtract(hi, lo)) for lo, hi, _ in FLESH)
    for step in range(300):
        limb.set_articulated_target_pose([0.0, bend * min(1.0, (step + 1) / 150)])
        scene.step(h)
        for binding in tied:
            # Ties hold within 1 mm (2.5 % of the mesh spacing) however the bones move.
            soft, nodes = binding[:2]
            assert np.abs(world_nodes(soft)[nodes] - tie_targets(limb, binding)).max() < 1e-3
        for soft in softs:
            F = np.asarray(soft.get_elements_deformation_gradient()).reshape(-1, 3, 3)
            assert np.linalg.det(F).min() > 0.5  # no element inverted or crushed
        energy = sum(s.get_elastic_energy() for s in softs)
        # Bounded: an average strain below 10 % (E V ε² / 2), though the flesh hangs on its bones.
        assert math.isfinite(energy) and energy < 0.5 * 1e5 * volume * 0.1 ** 2
    pose = np.zeros(2)
    limb.get_articulated_pose(pose)
    np.testing.assert_allclose(pose, [0.0, bend], atol=1e-3)
    # The flesh past the elbow turned with the lower bone: its centre lies on the lower link's axis,
    # bent by 75°.
    R, p = link_frames(limb)[1]
    beyond = np.concatenate([world_nodes(s)[x0[:, 0] > 0.5] for s, x0 in zip(softs, rest_positions)])
    centre = beyond.mean(axis=0)
    along = (centre - p) @ R
    assert abs(along[2]) < 1e-3 and abs(along[1]) < 0.01
    assert R[0, 0] == pytest.approx(math.cos(bend), abs=1e-3)
    for soft, q in zip(softs, queries):
        soft.cancel_query(q)


def test_state_restore_covers_flesh_and_skeleton_bit_exactly(scene):
    limb = scene.create_soft_skinned_actor(**limb_params())
    limb.set_articulated_joint_velocities([0.5, -1.0])
    softs = nested_softs(scene)
    for _ in range(3):
        scene.step(0.01)
    state = k.DynamicArrayUint8()
    scene.capture_state_to_bytes(state)
    state = bytes(np.asarray(state))

    def run():
        out = []
        for _ in range(5):
            scene.step(0.01)
            pose = np.zeros(2)
            limb.get_articulated_pose(pose)
            out.append((pose.tolist(), [world_nodes(s).tolist() for s in softs]))
        return out

    first = run()
    scene.restore_state_from_bytes(state)
    assert run() == first


def test_nested_actors_answer_for_their_owner_and_go_with_it(scene):
    limb = scene.create_soft_skinned_actor(k.SoftSkinnedActorParams(**limb_params()))
    softs = nested_softs(scene)
    assert scene.get_num_actors() == 5  # the skeleton, its two nested soft and two nested link actors
    assert [h.value for h in limb.get_nested_soft_actors()] == [s.get_handle().value for s in softs]
    assert [scene.get_actor(h).get_name() for h in limb.get_nested_link_actors()] == ["limb/upper", "limb/lower"]
    for soft in softs:
        assert soft.get_type() == k.ActorType.SOFT and not soft.is_nested_link_actor()
        assert soft.get_articulated_actor() == limb.get_handle()
    assert not limb.is_nested_soft_actor()
    with pytest.raises(k.Error, match="Only applicable to nested link or nested soft actors"):
        limb.get_articulated_actor()
    # The flesh follows the skeleton: it is not moved alone.
    for call in (lambda s: s.set_velocity(k.Real3(1, 0, 0), k.Real3(0, 0, 0)),
                 lambda s: s.set_root_transform(k.TransformRT(translation=k.Real3(1, 0, 0)))):
        with pytest.raises(k.Error, match="Not supported for the nested soft actors of a soft-skinned actor."):
            call(softs[0])
    scene.destroy_actor(softs[0])  # nested actors go only with their owner
    scene.destroy_actor(limb.get_nested_link_actors()[0])
    assert scene.get_num_actors() == 5
    scene.step(0.01)
    scene.destroy_actor(limb)
    assert scene.get_num_actors() == 0
    with pytest.raises(k.Error, match="The actor has been destroyed."):
        softs[1].get_node_positions_local()
    scene.step(0.01)


@pytest.mark.parametrize("form", ["links", "blended"])
def test_purely_skinned_flesh_is_carried_by_its_links(scene, form):
    # Without inertia and stress every node is tied: the flesh is carried as a skin, rigidly with its
    # link or blended across both.
    limb = scene.create_soft_skinned_actor(**limb_params(form, has_inertia=False, has_stress=False))
    softs = nested_softs(scene)
    tied = bindings(form, limb, softs, every_node=True)
    limb.set_articulated_joint_velocities([1.0, 2.0])
    for _ in range(10):
        scene.step(0.01)
    pose = np.zeros(2)
    limb.get_articulated_pose(pose)
    assert abs(pose[1]) > 0.1  # the elbow bent
    for binding in tied:
        assert np.abs(world_nodes(binding[0]) - tie_targets(limb, binding)).max() < 1e-3


def skinned_cube(indices, weights):
    """A soft entry: a 10 cm cube (8 nodes) whose skinning gives two (link, weight) pairs per node."""
    coords, tets = grid((0.0, -0.05, -0.05), (0.1, 0.05, 0.05), (1, 1, 1))
    skinning = k.SkinningData(weights_per_node=2, indices=indices, weights=weights)
    shape = k.create_mesh_shape(k.MeshData(nodes_per_element=4, coordinates=coords.tolist(),
                                           connectivity=tets.tolist(), skinning=skinning))
    return k.SoftActorParams(shape=shape, material=material(), has_gravity=False)


def test_misuse_is_refused_with_its_message_and_creates_nothing(scene):
    base = limb_params()
    fresh = lambda: limb_params()
    hard = fresh()["skeleton_params"]
    hard.joints = [k.ArticulatedJointParams(type=J.HARD)] * 2
    bare = fresh()["skeleton_params"]
    bare.links = [k.ArticulatedLinkParams(name=l.name, parent_link=l.parent_link, mass=1.0) for l in bare.links]
    gravity_soft = fresh()["soft_params"][0]
    gravity_soft.has_gravity = True
    moved_soft = fresh()["soft_params"][0]
    moved_soft.world_from_local = k.TransformRT(translation=k.Real3(0.1, 0.0, 0.0))
    named = fresh()["soft_params"]
    named[0].name = "lower"
    far_coords, far_tets = grid((2.0, 2.0, 2.0), (2.1, 2.1, 2.1), (1, 1, 1))
    far = k.SoftActorParams(shape=k.create_tet_mesh_shape(far_coords, far_tets), has_gravity=False)
    cases = [
        (dict(skeleton_params=hard), "The skeleton must have at least one non-Hard joint."),
        (dict(soft_params=[], soft_attach_links=[]), "needs at least one entry in soft_params"),
        (dict(soft_attach_links=[]), r"soft_params\[0\]\.shape\.skinning is missing: without soft_attach_links"),
        (dict(soft_attach_links=["upper"]), "one link name per entry of soft_params"),
        (dict(soft_attach_links=["upper", "shin"]), "No skeleton link is named 'shin'"),
        (dict(soft_params=[gravity_soft, base["soft_params"][1]]), "has_gravity false"),
        (dict(soft_params=[moved_soft, base["soft_params"][1]]), "world_from_local must be the identity"),
        (dict(soft_params=named), "The soft actor name 'lower' is already taken"),
        (dict(skeleton_params=bare), "The link 'upper' needs a shape"),
        (dict(soft_params=[far, base["soft_params"][1]]), "No node of the soft actor 'soft_0' lies inside"),
    ]
    # Skinning weights: shares of their node, summing to 1 (0: a free node, not for flesh without
    # inertia and stress), some of them binding the flesh.
    skin = lambda *first, rest=(1.0, 0.0): dict(soft_params=[skinned_cube([0, 1] * 8, list(first) + list(rest) * 7)],
                                                soft_attach_links=[])
    cases += [
        (skin(-0.5, 1.5), r"soft_params\[0\]\.shape\.skinning\.weights\[0\] is -0\.5; a skinning weight is a "
                          r"share of its node, 0 to 1\."),
        (skin(0.5, 0.4), r"weights of node 0 sum to 0\.9; the weights of a node sum to 1, or to 0 for a node left"),
        (dict(skin(0.0, 0.0), has_inertia=False, has_stress=False),
         r"weights of node 0 sum to 0; the weights of a node sum to 1 \(every node is bound"),
        (skin(0.0, 0.0, rest=(0.0, 0.0)), "No node of the soft actor 'soft_0' has a skinning weight"),
    ]
    for overrides, message in cases:
        with pytest.raises(k.Error, match=message):
            scene.create_soft_skinned_actor(**dict(base, **overrides))
        assert scene.get_num_actors() == 0
    with pytest.raises(k.Error, match="non-Hard joint"):
        scene.create_soft_skinned_actor()
    scene.step(0.01)


@pytest.mark.parametrize("bad", [2, 2 ** 31 - 1])
def test_skinning_index_names_a_skeleton_link(scene, bad):
    # Checked for every pair, a zero weight's too; the skeleton's links are 0 (upper) and 1 (lower).
    # (A negative index is refused with the mesh shape already.)
    params = limb_params("skinning", soft_params=[skinned_cube([0, 1, 1, bad] + [0, 1] * 6, [1.0, 0.0] * 8)])
    with pytest.raises(k.Error, match=r"^.+\(\d+\): " + re.escape(
            "A skinning index does not name a skeleton link: soft_params[0].shape.skinning.indices[3] is %d; "
            "valid indices are 0 to 1." % bad) + "$"):
        scene.create_soft_skinned_actor(**params)
    assert scene.get_num_actors() == 0
