"""Malformed JSON model files for the fuzz test and the hand-run fuzz script
(scripts/fuzz_json.py model): truncated, mutated and oversized documents built from valid ones."""

import json
import random
import time

import kelvo_physics_double as k

SEED_DOCUMENTS = [
    {"mesh": {"nodesPerElement": 3, "coordinates": [0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1],
              "connectivity": [0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3],
              "skinning": {"weightsPerNode": 2, "indices": [0, 1, 1, 2, 2, 3, 3, 0],
                           "weights": [0.5, 0.5, 0.25, 0.75, 1, 0, 0.5, 0.5]}},
     "visualMesh": {"nodesPerElement": 3, "coordinates": [0, 0, 0, 1, 0, 0, 0, 1, 0], "connectivity": [0, 1, 2],
                    "skinning": {"weightsPerNode": 1, "indices": [0, 1, 2], "weights": [1, 1, 1]}},
     "blending": [{"sourceShape": "s", "indices": [0] * 8, "weights": [0.5] * 8}],
     "constrainedNodes": [0, 3],
     "sdf": {"dims": [2, 2, 2], "values": [-1, 0, 1, 2, 3, 4, 5, 6], "bounds": {"min": [0, 0, 0], "max": [1, 1, 1]},
             "negativeValueBounds": {"min": [0, 0, 0], "max": [1, 1, 1]}, "scale": [2, 2, 2],
             "rotation": [0, 0, 0, 1], "translation": [1, 2, 3]},
     "material": {"type": "NeoHookean", "psdStrategy": "Fast", "youngsModulus": [1e5] * 4,
                  "poissonRatio": [0.3] * 4}},
    {"mesh": {"nodesPerElement": 2, "coordinates": [0, 0, 0, 1, 0, 0, 2, 0.5, 0], "connectivity": [0, 1, 1, 2]},
     "elementFrameAxes": [0, 0, 1, 0, 0, 1]},
    {"box": {"center": [1, 2, 3], "halfExtents": [1, 2, 3], "rotation": [0, 0, 0.7071067811865476, 0.7071067811865476]}},
    {"plane": {"normal": [0, 0, 1], "distance": 2}},
    {"sphere": {"center": [0, 0, 0], "radius": 1}},
    {"element_size": 3, "coordinates": [0, 0, 0, 1, 0, 0, 0, 1, 0], "connectivity": [0, 1, 2],
     "weights": [1, 1, 1], "indices": [0, 1, 2], "blending_data": [{"bone_subset": "b", "weights": [1] * 6,
                                                                   "indices": [0] * 6}],
     "constrained_nodes": [1], "visual_coordinates": [0, 0, 0], "visual_connectivity": []},
]

ODD_VALUES = [None, True, "text", "", 1.5, -1, 0, [], {}, [[]], [None], 1e308, -1e308, 2 ** 31, -2 ** 31 - 1,
              2 ** 63 - 1, -2 ** 63, [2 ** 31] * 3, [1.5, "x", None], {"min": 1}, "NeoHookean", "1"]


def _paths(value, prefix=()):
    """Every path to a value inside a JSON document."""
    yield prefix
    if isinstance(value, dict):
        for key, item in value.items():
            yield from _paths(item, prefix + (key,))
    elif isinstance(value, list):
        for i, item in enumerate(value[:3]):
            yield from _paths(item, prefix + (i,))


def _replaced(document, path, new):
    doc = json.loads(json.dumps(document))
    if not path:
        return new
    target = doc
    for key in path[:-1]:
        target = target[key]
    target[path[-1]] = new
    return doc


def wrong_types(document):
    """The document with one value replaced by a value of another kind, for every value."""
    for path in _paths(document):
        for value in ODD_VALUES:
            yield json.dumps(_replaced(document, path, value)).encode()


def truncations(text, step):
    for end in range(0, len(text), step):
        yield text[:end]


def mutations(text, rng, count):
    tokens = [b"[", b"]", b"{", b"}", b",", b":", b"\"", b"\\", b"\x00", b"-", b"1e999", b"nan", b"9" * 30,
              b"\xff", b"\"\\u0000\"", b"null", b"true"]
    for _ in range(count):
        data = bytearray(text)
        for _ in range(rng.randint(1, 4)):
            pos = rng.randrange(len(data) + 1)
            choice = rng.random()
            if choice < 0.4 and pos < len(data):
                data[pos] = rng.randrange(256)
            elif choice < 0.7:
                data[pos:pos] = rng.choice(tokens)
            else:
                del data[pos:pos + rng.randint(1, 8)]
        yield bytes(data)


def oversized():
    """Deep nesting, huge counts and long arrays."""
    yield b"[" * 100000
    yield b"[" * 5000 + b"]" * 5000
    yield b"{\"a\":" * 5000 + b"1" + b"}" * 5000
    yield b"{\"mesh\": " * 3000 + b"{}" + b"}" * 3000
    yield b"{\"mesh\": {\"coordinates\": " + b"[" * 120 + b"]" * 120 + b"}}"
    yield json.dumps({"sdf": {"dims": [2 ** 31 - 1] * 3, "values": [0.0] * 8}}).encode()
    yield json.dumps({"mesh": {"nodesPerElement": 2 ** 31 - 1, "coordinates": [0.0] * 9,
                               "connectivity": [0, 1, 2]}}).encode()
    yield json.dumps({"mesh": {"nodesPerElement": 3, "coordinates": [0.0] * 9, "connectivity": [0, 1, 2],
                               "skinning": {"weightsPerNode": 2 ** 31 - 1, "indices": [], "weights": []}}}).encode()
    yield json.dumps({"mesh": {"nodesPerElement": 3, "coordinates": [0.0] * 300000,
                               "connectivity": [2 ** 31 - 1] * 3000}}).encode()
    yield json.dumps({"elementFrameAxes": [1.0] * 100000, "mesh": {"nodesPerElement": 2,
                                                                  "coordinates": [0.0] * 6}}).encode()
    yield b"{\"coordinates\": [" + b"1," * 200000 + b"1], \"connectivity\": [" + b"0," * 10 + b"0]}"
    yield b"\"" + b"a" * 1000000 + b"\""
    yield b"{\"mesh\": {\"coordinates\": [1e400]}}"
    yield b"{\"mesh\": {\"nodesPerElement\": 99999999999999999999999}}"


def cases(rng, mutation_count=40, truncation_step=7):
    """Every case of one round, for one random generator."""
    for document in SEED_DOCUMENTS:
        text = json.dumps(document).encode()
        yield from truncations(text, truncation_step)
        yield from mutations(text, rng, mutation_count)
        yield from wrong_types(document)
    yield from oversized()


def exercise(data):
    """Loads `data` every way; anything but success or Error is a failure (raised to the caller).
    Models that load are then checked, repaired, transformed and written again."""
    for load in (k.model.load_from_bytes, k.model.load_from_bytes_unchecked):
        try:
            loaded = load(data)
        except k.Error:
            continue
        for step in (k.model.validate, k.model.auto_correct, k.model.flip_winding_order, save_text,
                     lambda m: k.model.bake_transform(m, k.Real3(2, 2, -2), k.Quaternion(0, 0, 1, 1))):
            try:
                step(loaded)
            except k.Error:
                pass


def save_text(model):
    """JSON strings are read byte for byte, so a blend-shape name may hold bytes that are not UTF-8: its text
    cannot become a Python str (UnicodeDecodeError), which is the documented outcome."""
    try:
        k.model.save_to_json_string(model)
    except UnicodeDecodeError:
        assert model.blending is not None


def run(seed, until=None, **kwargs):
    """One round of cases from `seed` (cut short at the monotonic time `until`); returns the number of cases."""
    rng = random.Random(seed)
    count = 0
    for data in cases(rng, **kwargs):
        if until is not None and time.monotonic() > until:
            break
        exercise(data)
        count += 1
    return count
