"""Indices that records and files give and that the engine follows into arrays, checked where the record
enters, before anything is made from it: the connectivity and skinning indices of meshes, the constrained
nodes and blending indices of model shapes, the node indices of constraints (created in a scene or from a
prefab), and the joint and link indices of transmissions and tendons. Each bad index (one past the end,
negative, the ends of the 32-bit range) is an Error naming the field with its position, the index and the
valid range, and nothing is created. Link parents and cycle joints: test_link_indices.py."""

import json
import re

import numpy as np
import pytest

import kelvo_physics_double as k
from test_link_indices import joints, links

ERROR_TEXT = r"^.+\(\d+\): "
ex = k.experimental
P = k.prefab

# A tetrahedron: four nodes, valid node indices 0 to 3.
TET = [0.0, 0.0, 0.0, 0.1, 0.0, 0.0, 0.0, 0.1, 0.0, 0.0, 0.0, 0.1]
# Bad indices of a four-node (or four-link) array, as (id, index).
BAD = [("one past the end", 4), ("far past the end", 2 ** 31 - 1), ("negative", -1), ("most negative", -2 ** 31)]
BAD_IDS = [name for name, _ in BAD]
NEGATIVE = [case for case in BAD if case[1] < 0]


def expect(what, field, index, last):
    """The message of a refused index: the problem, the field, the index and the range 0 to `last`."""
    return ERROR_TEXT + re.escape("%s: %s is %d; valid indices are 0 to %d." % (what, field, index, last)) + "$"


def tri(bad):
    return [0, 1, bad]


def tet(bad):
    return [0, 1, bad, 3]


def mesh(connectivity, **kw):
    return k.MeshData(nodes_per_element=len(connectivity), coordinates=TET, connectivity=connectivity, **kw)


TRI_MODEL = dict(mesh=mesh([0, 1, 2]))  # a main mesh of four nodes
CONNECTIVITY = "A mesh connectivity index does not name an existing node"

# Every way a mesh is given to the engine, as (name, create(bad index), what the message says).
MESH_CREATORS = [
    ("tet mesh shape", lambda bad: k.create_tet_mesh_shape(np.array(TET), np.array(tet(bad), dtype=np.int32)),
     CONNECTIVITY),
    ("tri mesh shape", lambda bad: k.create_tri_mesh_shape(TET, tri(bad)), CONNECTIVITY),
    ("mesh record", lambda bad: k.create_mesh_shape(mesh(tet(bad))), CONNECTIVITY),
    ("model mesh", lambda bad: k.create_model_shape(mesh=mesh(tri(bad))), CONNECTIVITY),
    ("model visual mesh", lambda bad: k.create_model_shape(sphere=k.Sphere(radius=1.0), visual_mesh=mesh(tri(bad))),
     "A visual mesh connectivity index does not name an existing node"),
]

# Index arrays of model shapes over a main mesh with four nodes (or segments), as (name, create(bad index),
# what, field); each bad index sits at position 2 of its array.
MODEL_INDEX_ARRAYS = [
    ("visual skinning", lambda bad: k.create_model_shape(**TRI_MODEL, visual_mesh=mesh([0, 1, 2], skinning=k.SkinningData(
        weights_per_node=1, indices=[0, 1, bad, 3], weights=[1.0] * 4))),
     "A visual mesh skinning index does not name a skinning node", "skinning.indices[2]"),
    ("constrained nodes", lambda bad: k.create_model_shape(**TRI_MODEL, constrained_nodes=[0, 1, bad]),
     "A constrained node index does not name a mesh node", "constrained_nodes[2]"),
]
# A rod's visual mesh is embedded in the segments of its polyline: five nodes, four segments (0 to 3).
POLYLINE = dict(mesh=k.MeshData(nodes_per_element=2, coordinates=[0.1 * i if c == 0 else 0.0 for i in range(5)
                                                                 for c in range(3)],
                                connectivity=[0, 1, 1, 2, 2, 3, 3, 4]))
MODEL_INDEX_ARRAYS.append(
    ("polyline visual skinning", lambda bad: k.create_model_shape(**POLYLINE, visual_mesh=mesh([0, 1, 2], skinning=(
        k.SkinningData(weights_per_node=1, indices=[0, 1, bad, 3], weights=[1.0] * 4)))),
     "A visual mesh skinning index does not name a skinning node", "skinning.indices[2]"))


@pytest.fixture
def ctx(no_context):
    k.initialize(0)
    yield


@pytest.fixture
def scene(ctx):
    yield k.create_scene("indices")


def refused_shape(create, bad, pattern):
    with pytest.raises(k.Error, match=pattern):
        create(bad)
    assert k.get_num_shapes() == 0


@pytest.mark.parametrize("_, bad", BAD, ids=BAD_IDS)
@pytest.mark.parametrize("__, create, what", MESH_CREATORS, ids=[c[0] for c in MESH_CREATORS])
def test_connectivity_index_names_a_node(ctx, __, create, what, _, bad):
    refused_shape(create, bad, expect(what, "connectivity[2]", bad, 3))


@pytest.mark.parametrize("_, bad", BAD, ids=BAD_IDS)
@pytest.mark.parametrize("__, create, what, field", MODEL_INDEX_ARRAYS, ids=[c[0] for c in MODEL_INDEX_ARRAYS])
def test_model_index_arrays_name_main_mesh_nodes(ctx, __, create, what, field, _, bad):
    refused_shape(create, bad, expect(what, field, bad, 3))


@pytest.mark.parametrize("_, bad", NEGATIVE, ids=[c[0] for c in NEGATIVE])
@pytest.mark.parametrize("__, create, what, field", [
    # The skinning of a main mesh and the blending indices name nodes of other meshes: only their sign is known.
    ("main skinning", lambda bad: k.create_mesh_shape(mesh(tet(0), skinning=k.SkinningData(
        weights_per_node=1, indices=[0, 1, bad, 3], weights=[1.0] * 4))),
     "A mesh skinning index does not name a skinning node", "skinning.indices[2]"),
    ("blending", lambda bad: k.create_model_shape(**TRI_MODEL, blending=[
        k.BlendingData(source_shape="a", indices=[0] * 8, weights=[0.5] * 8),
        k.BlendingData(source_shape="b", indices=[0, 0, bad, 0, 0, 0, 0, 0], weights=[0.5] * 8)]),
     "A blending index is negative", "blending[1].indices[2]"),
], ids=["main skinning", "blending"])
def test_indices_into_other_meshes_are_not_negative(ctx, __, create, what, field, _, bad):
    refused_shape(create, bad, expect(what, field, bad, 2 ** 31 - 1))


def test_valid_index_arrays_are_kept(ctx):
    """The control: the largest valid index of each array is accepted."""
    shape = k.create_model_shape(**TRI_MODEL, constrained_nodes=[3], visual_mesh=mesh([0, 1, 3], skinning=k.SkinningData(
        weights_per_node=1, indices=[3, 2, 1, 0], weights=[1.0] * 4)))
    assert list(k.get_shape_visual_mesh(shape).skinning.indices) == [3, 2, 1, 0]
    rod = k.create_model_shape(**POLYLINE, visual_mesh=mesh([0, 1, 2], skinning=k.SkinningData(
        weights_per_node=1, indices=[3, 3, 0, 0], weights=[1.0] * 4)))
    assert list(k.get_shape_visual_mesh(rod).skinning.indices) == [3, 3, 0, 0]
    assert k.get_num_shapes() == 2


# ---- Node indices of constraints ----------------------------------------------------------------------

NODE_TEXT = "The node index is out of range for the soft actor's mesh"

# Each constraint record with a node index, as (record, scene factory, its prefab list, the record's actor and
# index fields: (Python name, JSON name, value), the field holding the bad index).
NODE_RECORDS = [
    ("DeformableNodePosition", "create_deformable_node_position_constraint", "deformableNodePosition",
     [("actor", "actor", "soft"), ("node_index", "nodeIndex", None)], "node_index"),
    ("DeformableNodeToDeformableNode A", "create_deformable_node_to_deformable_node_constraint",
     "deformableNodeToDeformableNode",
     [("actor_a", "actorA", "soft"), ("actor_b", "actorB", "other"), ("node_index_a", "nodeIndexA", None),
      ("node_index_b", "nodeIndexB", 0)], "node_index_a"),
    ("DeformableNodeToDeformableNode B", "create_deformable_node_to_deformable_node_constraint",
     "deformableNodeToDeformableNode",
     [("actor_a", "actorA", "other"), ("actor_b", "actorB", "soft"), ("node_index_a", "nodeIndexA", 1),
      ("node_index_b", "nodeIndexB", None)], "node_index_b"),
    ("DeformableNodeToRigid", "create_deformable_node_to_rigid_constraint", "deformableNodeToRigid",
     [("rigid_actor", "rigidActor", "rigid"), ("deformable_actor", "deformableActor", "soft"),
      ("deformable_node_index", "deformableNodeIndex", None)], "deformable_node_index"),
]
NODE_IDS = [r[0] for r in NODE_RECORDS]


def tet_shape():
    return k.create_tet_mesh_shape(np.array(TET), np.array([0, 1, 2, 3], dtype=np.int32))


def scene_actors(scene):
    made = dict(soft=scene.create_soft_actor(name="soft", shape=tet_shape(), has_gravity=False),
                other=scene.create_soft_actor(name="other", shape=tet_shape(), has_gravity=False,
                                              world_from_local=k.TransformRT(translation=k.Real3(1.0, 0.0, 0.0))),
                rigid=scene.create_rigid_actor(name="rigid", shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.1)))
    return {name: actor.get_handle() for name, actor in made.items()}


@pytest.mark.parametrize("_, bad", BAD, ids=BAD_IDS)
@pytest.mark.parametrize("__, factory, ___, fields, field", NODE_RECORDS, ids=NODE_IDS)
def test_constraint_node_index_names_a_node(scene, __, factory, ___, fields, field, _, bad):
    handles = scene_actors(scene)
    kwargs = {name: (handles[value] if isinstance(value, str) else bad if value is None else value)
              for name, _json, value in fields}
    with pytest.raises(k.Error, match=expect(NODE_TEXT, field, bad, 3)):
        getattr(scene, factory)(**kwargs)
    assert scene.get_num_constraints() == 0
    scene.step(0.01)


def write_prefab(folder, constraint_list, entry):
    with open(folder / "tet.json", "w") as f:
        json.dump({"mesh": {"nodesPerElement": 4, "coordinates": TET, "connectivity": [0, 1, 2, 3]}}, f)
    document = {"actors": {"soft": [{"name": "soft", "shape": "./tet.json", "hasGravity": False},
                                    {"name": "other", "shape": "./tet.json", "hasGravity": False,
                                     "translation": [1.0, 0.0, 0.0]}],
                           "rigid": [{"name": "rigid", "shape": "./ball.obj"}]},
                "constraints": {constraint_list: [entry]}}
    with open(folder / "ball.obj", "w") as f:
        f.write("v 0 0 0\nv 0.1 0 0\nv 0 0.1 0\nv 0 0 0.1\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n")
    path = folder / "scene.kelvo_scene"
    path.write_text(json.dumps(document))
    return str(path)


@pytest.mark.parametrize("_, bad", BAD, ids=BAD_IDS)
@pytest.mark.parametrize("__, ___, constraint_list, fields, field", NODE_RECORDS, ids=NODE_IDS)
def test_prefab_constraint_node_index_names_the_entry_and_the_node(scene, tmp_path, __, ___, constraint_list, fields,
                                                                   field, _, bad):
    entry = {json_name: (bad if value is None else value) for _name, json_name, value in fields}
    prefab = P.load_from_file(write_prefab(tmp_path, constraint_list, entry), "")
    keep = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.1), name="keep")
    message = re.escape("constraints.%s[0]: %s: %s is %d; valid indices are 0 to 3." % (constraint_list, NODE_TEXT,
                                                                                         field, bad))
    with pytest.raises(k.Error, match=ERROR_TEXT + ".*" + message):
        P.add_to_scene(prefab, scene)
    assert scene.get_num_actors() == 1 and scene.get_actor(keep.get_handle()) is keep
    assert scene.get_num_constraints() == 0
    scene.step(0.01)


def test_valid_node_indices_make_constraints(scene, tmp_path):
    """The control: the last node of each actor is accepted, in a scene and from a prefab."""
    handles = scene_actors(scene)
    for _, factory, constraint_list, fields, _field in NODE_RECORDS:
        getattr(scene, factory)(**{name: (handles[value] if isinstance(value, str) else 3 if value is None else value)
                                   for name, _json, value in fields})
        entry = {json_name: (3 if value is None else value) for _name, json_name, value in fields}
        made = P.add_to_scene(P.load_from_file(write_prefab(tmp_path, constraint_list, entry), ""), scene)
        assert len(made.constraints) == 1
    assert scene.get_num_constraints() == 2 * len(NODE_RECORDS)
    scene.step(0.01)


# ---- Joint and link indices of transmissions ----------------------------------------------------------

SINGLE_DOF = "A transmission's joints must be single-DoF (PRISMATIC or REVOLUTE) joints of the actor"
WAYPOINT = "A waypoint needs a link of the actor and a finite local position"


def waypoint(link):
    return k.RoutingElement(type=k.RoutingElementType.WAYPOINT, index=link, local_position=k.Real3(0.0, -0.05, 0.0))


def linear_joint(joint):
    return k.RoutingElement(type=k.RoutingElementType.LINEAR_JOINT, index=joint, coefficient=1.0)


# Each transmission record with joint or link indices, as (name, add(actor, bad index), what, field). The arm
# has three links with revolute joints: valid indices 0 to 2.
TRANSMISSIONS = [
    ("linear joint_indices", lambda arm, bad: ex.add_linear_transmission(arm, ex.LinearTransmissionParams(
        joint_indices=[1, bad], joint_coefficients=[1.0, 1.0])), SINGLE_DOF, "joint_indices[1]"),
    ("tendon waypoint", lambda arm, bad: ex.add_spatial_tendon(arm, ex.SpatialTendonParams(
        routing_elements=[waypoint(0), waypoint(bad)])), WAYPOINT, "routing_elements[1].index"),
    ("tendon linear joint", lambda arm, bad: ex.add_spatial_tendon(arm, ex.SpatialTendonParams(
        routing_elements=[waypoint(0), waypoint(1), linear_joint(bad)])), SINGLE_DOF, "routing_elements[2].index"),
]
ARM_BAD = [("one past the end", 3), ("far past the end", 2 ** 31 - 1), ("negative", -1), ("most negative", -2 ** 31)]


@pytest.mark.parametrize("_, bad", ARM_BAD, ids=[c[0] for c in ARM_BAD])
@pytest.mark.parametrize("__, add, what, field", TRANSMISSIONS, ids=[c[0] for c in TRANSMISSIONS])
def test_transmission_indices_name_joints_and_links(scene, __, add, what, field, _, bad):
    arm = scene.create_articulated_actor(links=links([-1, 0, 1]), joints=joints())
    with pytest.raises(k.Error, match=expect(what, field, bad, 2)):
        add(arm, bad)
    # Nothing was added: the next transmission is the first.
    assert add(arm, 2) == 0
    scene.step(0.01)
