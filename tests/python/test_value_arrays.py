import copy
import re
import math
import pickle

import numpy as np
import pytest

import kelvo_physics_double as k

# class, N, element type, NumPy dtype, component names
CLASSES = [
    (k.Int3, 3, int, np.int32, ("x", "y", "z")),
    (k.Real2, 2, float, np.float64, ("x", "y")),
    (k.Real3, 3, float, np.float64, ("x", "y", "z")),
    (k.Real6, 6, float, np.float64, ("a", "b", "c", "d", "e", "f")),
    (k.Color, 4, int, np.uint8, ("r", "g", "b", "a")),
]
IDS = [c[0].__name__ for c in CLASSES]


@pytest.mark.parametrize("cls, n, elem, dtype, names", CLASSES, ids=IDS)
def test_construction(cls, n, elem, dtype, names):
    assert list(cls()) == [0] * n
    values = list(range(1, n + 1))
    for made in (cls(*values), cls(values), cls(tuple(values)), cls(np.array(values, dtype=dtype)),
                 cls(**dict(zip(names, values))), cls(cls(*values))):
        assert list(made) == values and all(type(v) is elem for v in made)
    assert list(cls(5)) == [5] + [0] * (n - 1)
    assert list(cls(**{names[1]: 2})) == [0, 2] + [0] * (n - 2)
    assert len(cls()) == n


@pytest.mark.parametrize("cls, n, elem, dtype, names", CLASSES, ids=IDS)
def test_length_errors(cls, n, elem, dtype, names):
    message = "%s requires exactly %d elements" % (cls.__name__, n)
    for wrong in ([1] * (n - 1), [1] * (n + 1), [], "a" * (n + 1), b""):
        with pytest.raises(RuntimeError) as info:
            cls(wrong)
        assert str(info.value) == message
    with pytest.raises(TypeError):
        cls({"a": 1})
    with pytest.raises(TypeError):
        cls(np.float64(1.0) if elem is int else object())


CAST_ERROR = "Unable to cast Python instance of type <class '%s'> to C++ type '%s'"


@pytest.mark.parametrize("cls, items, bad_type, element", [
    (k.Int3, [1.0, 2.0, 3.0], "float", "int"),
    (k.Int3, "abc", "str", "int"),
    (k.Int3, [1, 2, 2**31], "int", "int"),
    (k.Color, [256, 0, 0, 0], "int", "int"),
    (k.Color, [-1, 0, 0, 0], "int", "int"),
    (k.Real3, [1, "2", 3], "str", "float"),
    (k.Real2, [None, 1], "NoneType", "float"),
])
def test_item_cast_errors(cls, items, bad_type, element):
    with pytest.raises(RuntimeError) as info:
        cls(items)
    assert str(info.value) == CAST_ERROR % (bad_type, element)


def test_item_conversions():
    assert list(k.Real3(k.Int3(1, 2, 3))) == [1.0, 2.0, 3.0]
    assert list(k.Color(b"\x01\x02\x03\xff")) == [1, 2, 3, 255]
    assert list(k.Int3(np.array([1, 2, 3], dtype=np.int64))) == [1, 2, 3]
    with pytest.raises(TypeError):
        k.Int3(1.5)
    with pytest.raises(TypeError):
        k.Color(256, 0, 0, 0)


@pytest.mark.parametrize("cls, n, elem, dtype, names", CLASSES, ids=IDS)
def test_indexing(cls, n, elem, dtype, names):
    x = cls()
    x[n - 1] = 7
    assert x[n - 1] == 7 and type(x[n - 1]) is elem
    x[np.int64(0)] = 1
    assert x[0] == 1
    for bad in (n, 2**40):
        with pytest.raises(IndexError) as info:
            x[bad]
        assert str(info.value) == ""
        with pytest.raises(IndexError):
            x[bad] = 1
    for bad in (-1, 1.0, slice(0, 1)):
        with pytest.raises(TypeError):
            x[bad]
    with pytest.raises(TypeError):
        x[0] = "1"
    assert list(reversed(x))[0] == 7 and (7 in x)


@pytest.mark.parametrize("cls, n, elem, dtype, names", CLASSES, ids=IDS)
def test_numpy_pickle_copy(cls, n, elem, dtype, names):
    x = cls(*range(1, n + 1))
    array = np.asarray(x)
    assert array.dtype == dtype and array.tolist() == list(x)
    x[0] = 9
    assert array[0] == 1  # a copy, not a view
    assert np.asarray(x, dtype=np.float32).dtype == np.float32
    assert x.tolist() == [float(v) for v in x] and all(type(v) is float for v in x.tolist())

    reduced = x.__reduce__()
    assert reduced[0] is cls
    reduced[1][0][1] = 5  # the reduce array is a live view of the object
    assert x[1] == 5
    for y in (pickle.loads(pickle.dumps(x)), copy.copy(x), copy.deepcopy(x)):
        assert type(y) is cls and y is not x and y == x
        y[0] = 3
        assert x[0] == 9
    with pytest.raises(TypeError):
        x.__deepcopy__([])


def test_pickling_is_bit_exact():
    x = k.Real3(-0.0, 5e-324, 1.0000000000000002)
    y = pickle.loads(pickle.dumps(x))
    assert [math.copysign(1, v) for v in y] == [-1, 1, 1] and list(y) == list(x)


@pytest.mark.parametrize("cls, n, elem, dtype, names", CLASSES, ids=IDS)
def test_object_protocol(cls, n, elem, dtype, names):
    x = cls()
    assert cls.__hash__ is None
    with pytest.raises(TypeError):
        hash(x)
    with pytest.raises(AttributeError):
        x.new_attribute = 1
    with pytest.raises(TypeError):
        memoryview(x)
    assert bool(x) is True
    assert x == [0] * n and not (x != [0] * n)
    assert not (x == [0] * (n + 1)) and x != {"a": 1}


# (expression, expected elements) for every arithmetic rule.
ARITHMETIC = [
    ("k.Int3(7, -7, 8) / 2", [3, -3, 4]),
    ("10 / k.Int3(3, 4, 5)", [3, 2, 2]),
    ("k.Int3(2147483647, 0, 0) + 1", [-2147483648, 1, 1]),
    ("k.Int3(-2147483648, 0, 0) - 1", [2147483647, -1, -1]),
    ("k.Int3(65536, 3, 0) * k.Int3(65536, -3, 0)", [0, -9, 0]),
    ("-k.Int3(-2147483648, 0, 5)", [-2147483648, 0, -5]),
    ("k.Int3(-2147483648, 4, 4) / -1", [-2147483648, -4, -4]),
    ("k.Int3(1, 2, 3) - k.Int3(3, 2, 1)", [-2, 0, 2]),
    ("5 - k.Int3(1, 2, 3)", [4, 3, 2]),
    ("k.Color(200, 3, 16, 255) + k.Color(100, 5, 16, 1)", [44, 8, 32, 0]),
    ("k.Color(3, 0, 0, 0) - 5", [254, 251, 251, 251]),
    ("-k.Color(1, 0, 0, 0)", [255, 0, 0, 0]),
    ("k.Color(16, 255, 2, 0) * 17", [16, 239, 34, 0]),
    ("k.Color(255, 7, 9, 1) / k.Color(2, 2, 3, 1)", [127, 3, 3, 1]),
    ("255 / k.Color(1, 2, 3, 4)", [255, 127, 85, 63]),
    ("k.Real3(1, 2, 3) + [1, 1, 1]", [2, 3, 4]),
    ("2 * k.Real3(1, 2, 3)", [2, 4, 6]),
    ("k.Real3(1, 2, 3) * 2", [2, 4, 6]),
    ("k.Real3(1, 2, 3) * k.Real3(2, 2, 0.5)", [2, 4, 1.5]),
    ("1 / k.Real2(2, 4)", [0.5, 0.25]),
    ("3 - k.Real2(1, 2)", [2, 1]),
    ("k.Real6(1, 2, 3, 4, 5, 6) - 1", [0, 1, 2, 3, 4, 5]),
    ("k.Real3(1, 0, -1) / 0.0", [math.inf, math.nan, -math.inf]),
]


@pytest.mark.parametrize("expression, expected", ARITHMETIC)
def test_arithmetic(expression, expected):
    result = eval(expression)
    assert type(result).__name__ == re.search(r"k\.(\w+)\(", expression).group(1)
    assert [("nan" if isinstance(v, float) and math.isnan(v) else v) for v in result] == \
           [("nan" if isinstance(v, float) and math.isnan(v) else v) for v in expected]


@pytest.mark.parametrize("operation", ["a / b", "a / 0", "10 / b", "a.__itruediv__(b)", "a.__itruediv__(0)"])
@pytest.mark.parametrize("cls", [k.Int3, k.Color])
def test_integer_division_by_zero(cls, operation):
    a = cls(*[1] * len(cls()))
    b = cls(*[1] * (len(cls()) - 1))  # last element zero
    with pytest.raises(ZeroDivisionError):
        eval(operation)
    assert list(a) == [1] * len(a)


def test_real_signs_and_nan():
    z = -k.Real3()
    assert [math.copysign(1, v) for v in z] == [-1, -1, -1] and z == k.Real3()
    x = k.Real3(math.nan, 0, 0)
    assert not (x == x) and (x != x)


@pytest.mark.parametrize("expression", ["[1, 1, 1] + k.Real3(1, 2, 3)", "k.Color(1, 2, 3, 4) * 300",
                                        "k.Int3() + 1.5", "k.Real3() + 'abc'", "k.Real3() * [1, 2]"])
def test_operand_refused(expression):
    with pytest.raises(TypeError):
        eval(expression)


@pytest.mark.parametrize("op", ["+=", "-=", "*=", "/="])
@pytest.mark.parametrize("operand", ["2", "k.Real3(1, 2, 4)", "[1, 2, 4]"])
def test_in_place_operators_keep_identity(op, operand):
    a = k.Real3(2, 4, 8)
    b = a
    expected = list(eval("a %s %s" % (op[0], operand)))
    exec("a %s %s" % (op, operand))
    assert a is b and list(b) == expected


def test_in_place_on_integers_wraps():
    a = k.Color(250, 0, 0, 0)
    b = a
    a += 10
    assert a is b and list(a) == [4, 10, 10, 10]
    c = a + 1
    assert c is not a
