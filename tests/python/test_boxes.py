import copy
import math

import pytest

import kelvo_physics_double as k


def test_aabb():
    box = k.Aabb()
    assert list(box.min) == [0, 0, 0] and list(box.max) == [0, 0, 0]
    box = k.Aabb(min=[2, 2, 2], max=(1, 1, 1))
    assert list(box.get_size()) == [-1, -1, -1] and list(box.get_center()) == [1.5, 1.5, 1.5]
    box.min = [0, 0, 0]
    assert list(box.max) == [1, 1, 1]
    box.max = k.Real3(4, 6, 8)
    assert list(box.min) == [0, 0, 0] and list(box.get_center()) == [2, 3, 4]
    corner = box.min
    corner[0] = 9
    assert box.min[0] == 0  # getters return copies
    assert box == k.Aabb([0, 0, 0], [4, 6, 8]) and box != k.Aabb()
    assert (box == 5) is False
    with pytest.raises(TypeError):
        hash(box)
    with pytest.raises(TypeError):
        k.Aabb([1, 2], [1, 2, 3])
    nan = k.Aabb([math.nan, 0, 0], [0, 0, 0])
    assert nan != nan


@pytest.mark.parametrize("bad, type_name", [([1, 2], "list"), (5, "int"), ("abc", "str")])
def test_aabb_corner_assignment_errors(bad, type_name):
    box = k.Aabb([1, 2, 3], [4, 5, 6])
    with pytest.raises(RuntimeError) as info:
        box.min = bad
    assert str(info.value) == "Unable to cast Python instance of type <class '%s'> to C++ type 'Real3'" % type_name
    assert box == k.Aabb([1, 2, 3], [4, 5, 6])


def test_obb():
    box = k.Obb()
    assert list(box.get_size()) == [0, 0, 0] and list(box.get_center()) == [0, 0, 0]
    box = k.Obb(k.TransformRT(), [1, 2, 3])
    assert list(box.get_size()) == [2, 4, 6] and list(box.get_half_extents()) == [1, 2, 3]
    box = k.Obb(transform=k.TransformRT(k.Quaternion.rotation_z(1.0), [7, 8, 9]), half_extents=[1, 1, 1])
    assert list(box.get_center()) == [7, 8, 9]
    for other in (copy.copy(box), copy.deepcopy(box)):
        assert other is not box and list(other.get_center()) == [7, 8, 9]
    assert not hasattr(box, "__reduce__") or k.Obb.__reduce__ is object.__reduce__
    with pytest.raises(TypeError):
        k.Obb([0, 0, 0, 1], [1, 1, 1])
