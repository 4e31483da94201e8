"""Malformed prefab files for the fuzz test and the hand-run fuzz script (scripts/fuzz_json.py prefab):
valid prefab documents (articulated, rigid, soft and soft-skinned actors, constraints, controllers, contact
filters, nested prefabs) with their link and cycle indices, actor names and counts mutated, values of the wrong
kind, truncations and byte mutations. Each case is loaded and, when it loads, added to a scene and stepped; the
only outcome allowed besides success is kelvo_physics_double.Error."""

import json
import os
import random
import time

import kelvo_physics_double as k
import model_fuzz

P = k.prefab

CUBE_OBJ = "".join("v %d %d %d\n" % (x, y, z) for z in (-1, 1) for y in (-1, 1) for x in (-1, 1)) + (
    "f 1 3 2\nf 2 3 4\nf 5 6 8\nf 5 8 7\nf 1 2 6\nf 1 6 5\nf 3 7 8\nf 3 8 4\nf 1 5 7\nf 1 7 3\nf 2 4 8\nf 2 8 6\n")
# Six tetrahedra filling the cube [0, 0.1]^3, as a JSON model file.
FLESH = {"mesh": {"nodesPerElement": 4,
                  "coordinates": [0.1 * ((c >> a) & 1) for c in range(8) for a in range(3)],
                  "connectivity": [0, 1, 3, 7, 0, 5, 1, 7, 0, 2, 3, 7, 0, 6, 2, 7, 0, 4, 5, 7, 0, 6, 4, 7]}}


def _arm(name, parents, cycles):
    return {"name": name,
            "joints": [{"name": "j%d" % i, "type": "Revolute", "axis": [0, 0, 1],
                        "parentLinkFromJoint": {"translation": [0, -0.2 * (i > 0), 0]}} for i in range(len(parents))],
            "links": [{"name": "l%d" % i, "parentLink": p, "mass": 1.0, "centerOfMass": [0, -0.1, 0]}
                      for i, p in enumerate(parents)],
            "cycles": [{"parentLink": a, "childLink": b, "stiffness": 1000} for a, b in cycles]}


SEED_DOCUMENTS = [
    {"actors": {"articulated": [_arm("arm", [-1, 0, 1, 1], [(2, 3)])]},
     "controllers": [{"articulatedActor": "arm"}]},
    {"actors": {"rigid": [{"name": "crate", "shape": "./cube.obj"},
                          {"name": "lid", "shape": "./cube.obj", "translation": [0, 3, 0]}],
                "articulated": [dict(_arm("hinge", [-1, 0], []),
                                     links=[{"name": "base", "shape": "./cube.obj"},
                                            {"name": "door", "parentLink": 0, "mass": 2.0}])]},
     "constraints": {"rigidSphericalJoint": [{"actorA": "crate", "actorB": "lid"}]},
     "contactFilter": {"actorContactSymmetric": [{"enable": False, "actors": ["crate", "lid"]}],
                       "layerContactSymmetric": [{"enable": False, "layers": ["a", "b"]}]}},
    {"actors": {"soft": [{"name": "jelly", "shape": "./flesh.json"},
                         {"name": "jam", "shape": "./flesh.json", "translation": [0.3, 0, 0]}],
                "rigid": [{"name": "plate", "shape": "./cube.obj", "translation": [0, -2, 0]}]},
     "constraints": {"deformableNodePosition": [{"actor": "jelly", "nodeIndex": 3}],
                     "deformableNodeToDeformableNode": [{"actorA": "jelly", "actorB": "jam", "nodeIndexA": 1,
                                                         "nodeIndexB": 0}],
                     "deformableNodeToRigid": [{"rigidActor": "plate", "deformableActor": "jam",
                                                "deformableNodeIndex": 7}]}},
    {"actors": {"softSkinned": [{"skeletonParams": _arm("limb", [-1, 0], []),
                                 "softParams": [{"name": "flesh", "shape": "./flesh.json", "hasGravity": False}],
                                 "softAttachLinks": ["l1"], "hasGravity": True}]}},
    {"prefabs": [{"name": "inner", "path": "./inner.kelvo_scene", "scale": 2.0}],
     "actors": {"articulated": [_arm("outer", [-1, 0, 0], [])]}},
]

# Indices around the bounds of a three- or four-link actor (and of the eight-node flesh), and the ends of the
# 32-bit range.
INDICES = [-2 ** 31, -2, -1, 0, 1, 2, 3, 4, 5, 7, 8, 2 ** 31 - 1]
# The members that hold link or node indices.
INDEX_FIELDS = ("parentLink", "childLink", "nodeIndex", "nodeIndexA", "nodeIndexB", "deformableNodeIndex")


def write_files(folder):
    """The shape files and the nested prefab the seed documents refer to, written into `folder`."""
    with open(os.path.join(folder, "cube.obj"), "w") as f:
        f.write(CUBE_OBJ)
    with open(os.path.join(folder, "flesh.json"), "w") as f:
        json.dump(FLESH, f)
    with open(os.path.join(folder, "inner.kelvo_scene"), "w") as f:
        json.dump(SEED_DOCUMENTS[0], f)


def _index_fields(value, path=()):
    """Paths to every index-like member: link and cycle indices, node indices of constraints."""
    if isinstance(value, dict):
        for key, item in value.items():
            if key in INDEX_FIELDS:
                yield path + (key,)
            else:
                yield from _index_fields(item, path + (key,))
    elif isinstance(value, list):
        for i, item in enumerate(value):
            yield from _index_fields(item, path + (i,))


def _lists(value, path=()):
    """Paths to every list of objects (actors, links, joints, cycles, constraints, ...)."""
    if isinstance(value, dict):
        for key, item in value.items():
            yield from _lists(item, path + (key,))
    elif isinstance(value, list):
        if value and all(isinstance(item, dict) for item in value):
            yield path
        for i, item in enumerate(value):
            yield from _lists(item, path + (i,))


def _at(document, path):
    for key in path:
        document = document[key]
    return document


def index_mutations(document, rng, count):
    """The document with one to three changes: an index replaced by one around the bounds, or an entry of a list
    (actors, links, joints, cycles, constraints, ...) dropped or repeated."""
    for _ in range(count):
        doc = json.loads(json.dumps(document))
        for _ in range(rng.randint(1, 3)):
            fields, lists = list(_index_fields(doc)), [p for p in _lists(doc) if _at(doc, p)]
            if rng.random() < 0.6 and fields:
                path = rng.choice(fields)
                _at(doc, path[:-1])[path[-1]] = rng.choice(INDICES)
            elif lists:
                items = _at(doc, rng.choice(lists))
                i = rng.randrange(len(items))
                if rng.random() < 0.5:
                    del items[i]
                else:
                    items.insert(rng.randrange(len(items) + 1), json.loads(json.dumps(items[i])))
        yield json.dumps(doc).encode()


def cases(rng, mutation_count=40, truncation_step=11):
    """Every case of one round, for one random generator."""
    for document in SEED_DOCUMENTS:
        text = json.dumps(document).encode()
        yield from index_mutations(document, rng, mutation_count)
        yield from model_fuzz.truncations(text, truncation_step)
        yield from model_fuzz.mutations(text, rng, mutation_count)
        yield from model_fuzz.wrong_types(document)


def exercise(data, folder, scene):
    """Loads `data` as a prefab with its files in `folder`, adds it to `scene`, steps, and writes it back; anything
    but success or Error is a failure (raised to the caller). Returns whether actors were added."""
    try:
        prefab = P.load_from_json_string(data, folder)
    except k.Error:
        return False
    try:
        P.save_to_json_string(prefab)
    except k.Error:
        pass
    except UnicodeDecodeError:
        pass  # JSON strings are read byte for byte: a name that is not UTF-8 has no str (as for model files)
    try:
        result = P.add_to_scene(prefab, scene)
    except k.Error:
        return False
    try:
        scene.step(0.01)
    except k.Error:
        pass
    return len(result.actors) > 0


def run(seed, folder, until=None, **kwargs):
    """One round of cases from `seed` (cut short at the monotonic time `until`), with the files written into
    `folder`; returns the number of cases."""
    write_files(folder)
    rng = random.Random(seed)
    scene = k.create_scene("prefab fuzz")
    count = 0
    for data in cases(rng, **kwargs):
        if until is not None and time.monotonic() > until:
            break
        if exercise(data, folder, scene):
            k.destroy_scene(scene)  # a fresh scene: each case starts from an empty one
            scene = k.create_scene("prefab fuzz")
        count += 1
    k.destroy_scene(scene)
    return count
