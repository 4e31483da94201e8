"""Link indices of the records that build articulated actors, checked before anything is made: the
links of a scene's articulated actor, of a soft-skinned actor's skeleton and of an articulated
prefab must form one tree listed parents first, and cycle joints must join two different links.
Each bad index is an Error naming the offending link (index and name), and nothing is created."""

import json

import numpy as np
import pytest

import kelvo_physics_double as k

ERROR_TEXT = r"^.+\(\d+\): "
J = k.ArticulatedJointType
P = k.prefab
NAMES = ("base", "arm", "hand")

# (what, parent_link of each link, what the message says)
BAD_TREES = [
    ("two roots", [-1, 0, -1], r"Link 2 \('hand'\) is a second root \(parent_link -1\).*link 0 \('base'\)"),
    ("root listed last", [1, 2, -1], r"Link 0 \('base'\) has parent_link 1, which is not listed before it"),
    ("parent after its child", [-1, 2, 0], r"Link 1 \('arm'\) has parent_link 2, which is not listed before it"),
    ("parent out of range", [-1, 0, 3], r"Link 2 \('hand'\) has parent_link 3, out of range.*3 links"),
    ("largest parent", [-1, 0, 2 ** 31 - 1], r"Link 2 \('hand'\) has parent_link 2147483647, out of range"),
    ("negative parent", [-1, -2, 0], r"Link 1 \('arm'\) has parent_link -2, out of range"),
    ("most negative parent", [-1, 0, -2 ** 31], r"Link 2 \('hand'\) has parent_link -2147483648, out of range"),
    ("self-parent", [-1, 1, 0], r"Link 1 \('arm'\) is its own parent \(parent_link 1\)"),
    ("root its own parent", [0, 0, 1], r"Link 0 \('base'\) is its own parent"),
    ("two-link cycle", [-1, 2, 1], r"Link 1 \('arm'\) lies on a cycle of parent links"),
    ("cycle without a root", [2, 0, 1], r"Link 0 \('base'\) lies on a cycle of parent links"),
]
BAD_TREE_IDS = [case[0] for case in BAD_TREES]

# (parent_link, child_link) of a cycle joint of a three-link actor
BAD_CYCLES = [(1, 1), (-1, 2), (0, -5), (0, 3), (2 ** 31 - 1, 0), (-2 ** 31, 1)]


@pytest.fixture
def scene(no_context):
    k.initialize(0)
    yield k.create_scene("links")


def links(parents):
    return [k.ArticulatedLinkParams(name=name, parent_link=parent, mass=1.0, center_of_mass=k.Real3(0.0, -0.1, 0.0),
                                    moment_of_inertia=k.Real6(1e-3, 0.0, 0.0, 1e-3, 0.0, 1e-3))
            for name, parent in zip(NAMES, parents)]


def joints():
    return [k.ArticulatedJointParams(type=J.REVOLUTE, axis=k.Real3(0.0, 0.0, 1.0),
                                     parent_link_from_joint=k.TransformRT(translation=k.Real3(0.0, -0.2 * bool(i), 0)))
            for i in range(len(NAMES))]


def cycle(parent, child):
    return k.ArticulatedCycleJointParams(parent_link=parent, child_link=child)


def soft_skinned(parents):
    """A soft-skinned actor whose flesh (one tetrahedron, skinned only) hangs on the arm."""
    coords = np.array([0.0, 0.0, 0.0, 0.1, 0.0, 0.0, 0.0, 0.1, 0.0, 0.0, 0.0, 0.1])
    flesh = k.SoftActorParams(shape=k.create_tet_mesh_shape(coords, np.array([0, 1, 2, 3], dtype=np.int32)),
                              has_gravity=False)
    return k.SoftSkinnedActorParams(skeleton_params=k.ArticulatedActorParams(links=links(parents), joints=joints()),
                                    soft_params=[flesh], soft_attach_links=["arm"], has_gravity=True)


def prefab_text(parents, cycles=()):
    """An articulated prefab of the three links, as JSON text."""
    actor = {"name": "arm",
             "joints": [{"type": "Revolute", "axis": [0, 0, 1]} for _ in NAMES],
             "links": [{"name": name, "parentLink": parent, "mass": 1.0} for name, parent in zip(NAMES, parents)],
             "cycles": [{"parentLink": a, "childLink": b} for a, b in cycles]}
    return json.dumps({"actors": {"articulated": [actor]}})


def add_prefab(scene, parents, cycles=()):
    return P.add_to_scene(P.load_from_json_string(prefab_text(parents, cycles), ""), scene)


# Every way an articulated actor is made from link records, as (name, create(scene, parents, cycles)).
CREATORS = [
    ("scene", lambda scene, parents, cycles: scene.create_articulated_actor(
        links=links(parents), joints=joints(), cycles=[cycle(a, b) for a, b in cycles])),
    ("record", lambda scene, parents, cycles: scene.create_articulated_actor(k.ArticulatedActorParams(
        links=links(parents), joints=joints(), cycles=[cycle(a, b) for a, b in cycles]))),
    ("soft-skinned skeleton", lambda scene, parents, cycles: scene.create_soft_skinned_actor(
        _with_cycles(soft_skinned(parents), cycles))),
    ("prefab", add_prefab),
]
CREATOR_IDS = [name for name, _ in CREATORS]


def _with_cycles(params, cycles):
    params.skeleton_params.cycles = [cycle(a, b) for a, b in cycles]
    return params


def refused(scene, create, parents, cycles, message):
    """`create` raises Error with `message` and leaves the scene as it was."""
    keep = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.1), name="keep")
    count = scene.get_num_actors()
    with pytest.raises(k.Error, match=ERROR_TEXT + ".*" + message):
        create(scene, parents, cycles)
    assert scene.get_num_actors() == count and scene.get_actor(keep.get_handle()) is keep
    scene.step(0.01)


@pytest.mark.parametrize("_, create", CREATORS, ids=CREATOR_IDS)
def test_a_tree_listed_parents_first_is_built(scene, _, create):
    """The control: a branching tree with a cycle joint builds in every way."""
    made = create(scene, [-1, 0, 0], [(1, 2)])
    actor = made.actors[0] if hasattr(made, "actors") else made
    assert actor.get_type() == k.ActorType.ARTICULATED
    info = actor.get_articulated_shape_info()
    assert list(info.parents) == [-1, 0, 0] and len(info.cycles) == 1
    scene.step(0.01)


@pytest.mark.parametrize("_, create", CREATORS, ids=CREATOR_IDS)
@pytest.mark.parametrize("what, parents, message", BAD_TREES, ids=BAD_TREE_IDS)
def test_links_that_are_no_tree_are_refused_naming_the_link(scene, _, create, what, parents, message):
    refused(scene, create, parents, (), message)


@pytest.mark.parametrize("_, create", CREATORS, ids=CREATOR_IDS)
@pytest.mark.parametrize("parent, child", BAD_CYCLES)
def test_cycle_joints_must_join_two_links_of_the_actor(scene, _, create, parent, child):
    message = r"Cycle joint 1 joins parent_link %d to child_link %d: .*two different links.*0 to 2" % (parent, child)
    refused(scene, create, [-1, 0, 0], [(1, 2), (parent, child)], message)


def test_prefab_message_names_the_entry_and_the_link(scene):
    with pytest.raises(k.Error, match=r"actors\.articulated\[0\] \('arm'\).*Link 2 \('hand'\) is a second root"):
        add_prefab(scene, [-1, 0, -1])


def test_a_link_name_that_is_not_utf8_still_gives_error(scene):
    bad = links([-1, 0, -1])
    bad[2].name = b"h\xffnd"
    with pytest.raises(k.Error, match=r"Link 2 \('h.*nd'\) is a second root"):
        scene.create_articulated_actor(links=bad, joints=joints())
    assert scene.get_num_actors() == 0
