import json
import math

import pytest

import kelvo_physics_double as k


def pretty(value):
    return json.dumps(value, indent=2, sort_keys=True)


# (value, short type name, JSON content)
CASES = [
    (k.Int3(1, -2, 3), "NdArray<int32,3>", [1, -2, 3]),
    (k.Real2(1, 2.5), "NdArray<double,2>", [1, 2.5]),
    (k.Real3(0.125, -0.5, 2**52), "NdArray<double,3>", [0.125, -0.5, 2**52]),
    (k.Real6(1, 2, 3, 4, 5, 6), "NdArray<double,6>", [1, 2, 3, 4, 5, 6]),
    (k.Color(255, 0, 7, 128), "NdArray<uint8,4>", [255, 0, 7, 128]),
    (k.Quaternion(), "Quaternion", [0, 0, 0, 1]),
    (k.Quaternion(0.5, 0, -0.25, 2), "Quaternion", [0.5, 0, -0.25, 2]),
    (k.TransformRT(), "TransformRT", {"rotation": [0, 0, 0, 1], "translation": [0, 0, 0]}),
    (k.TransformRT(k.Quaternion(0, 0, 0.375, 0.75), [1, 2.5, 3]), "TransformRT",
     {"rotation": [0, 0, 0.375, 0.75], "translation": [1, 2.5, 3]}),
    (k.Aabb(), "Aabb", {"min": [0, 0, 0], "max": [0, 0, 0]}),
    (k.Aabb([1, 2, 3], [4, 5, 6.5]), "Aabb", {"min": [1, 2, 3], "max": [4, 5, 6.5]}),
    (k.Obb(k.TransformRT(), [1, 2, 3]), "Obb",
     {"transform": {"rotation": [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]], "translation": [0, 0, 0, 1]},
      "halfExtents": [1, 2, 3, 0]}),
    (k.Obb(), "Obb",
     {"transform": {"rotation": [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]], "translation": [0, 0, 0, 1]},
      "halfExtents": [0, 0, 0, 0]}),
]


@pytest.mark.parametrize("value, name, content", CASES, ids=[c[1] for c in CASES])
def test_repr_and_str_are_the_json_text(value, name, content):
    assert str(value) == pretty(content)
    assert repr(value) == "%s(%s)" % (name, pretty(content))
    assert json.loads(str(value)) == content


@pytest.mark.parametrize("value", [k.Real3(0.1, -1e-300, 1e300), k.Quaternion(0, 0, 0.6, 0.8 + 2**-52)])
def test_json_text_round_trips_every_bit(value):
    assert type(value)(json.loads(str(value))) == value


def test_obb_from_a_rotation_shows_the_matrix():
    box = k.Obb(k.TransformRT(k.Quaternion.rotation_z(math.pi / 2), [1, 2, 3]), [1, 1, 1])
    rows = json.loads(str(box))["transform"]["rotation"]
    expected = [[0, -1, 0, 0], [1, 0, 0, 0], [0, 0, 1, 0]]
    assert all(abs(a - b) < 1e-15 for row, want in zip(rows, expected) for a, b in zip(row, want))
    scaled = json.loads(str(k.Obb(k.TransformRT(k.Quaternion(0, 0, 0, 2)), [1, 1, 1])))
    assert scaled["transform"]["rotation"][0] == [1, 0, 0, 0]  # w = 2 is not normalized: v + w T + c x T = v


@pytest.mark.parametrize("value", [k.Real3(math.inf, 0, 0), k.Real2(0, math.nan), k.Quaternion(math.nan, 0, 0, 1),
                                   k.TransformRT([0, -math.inf, 0]), k.Aabb([0, 0, 0], [math.nan, 0, 0])])
def test_non_finite_values_do_not_print(value):
    for function in (repr, str):
        with pytest.raises(OverflowError) as info:
            function(value)
        assert str(info.value) == "json: !finite"
