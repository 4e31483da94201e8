import copy
import math
import pickle

import pytest

import kelvo_physics_double as k

Q, T, R3 = k.Quaternion, k.TransformRT, k.Real3
PI = math.pi
S = math.sin(PI / 4)


def hamilton(a, b):
    ax, ay, az, aw = a
    bx, by, bz, bw = b
    return (aw * bx + ax * bw + ay * bz - az * by, aw * by - ax * bz + ay * bw + az * bx,
            aw * bz + ax * by - ay * bx + az * bw, aw * bw - ax * bx - ay * by - az * bz)


def rotate(q, v):
    p = hamilton(hamilton(q, (v[0], v[1], v[2], 0.0)), (-q[0], -q[1], -q[2], q[3]))
    return p[:3]


def close(a, b, tol=1e-12):
    return len(list(a)) == len(list(b)) and all(abs(x - y) <= tol for x, y in zip(a, b))


def tf(q, t):
    return T(Q(*q), R3(*t))


def apply(t, p):
    return tuple(r + s for r, s in zip(rotate(list(t.rotation), p), t.translation))


A = tf(Q.from_axis_angle((1, 2, 3), 0.7), (1, -2, 0.5))
B = tf(Q.from_axis_angle((-2, 0.5, 1), 2.1), (0.3, 4, -1))

# (expression, expected value): every algebra rule of the quaternion and transform classes.
RULES = [
    # construction
    ("Q()", (0, 0, 0, 1)),
    ("Q(0.0)", (0, 0, 0, 0)),
    ("Q(x=0.0)", (0, 0, 0, 0)),
    ("Q(0, 0, 0)", (0, 0, 0, 0)),
    ("Q(1.0)", (1, 0, 0, 0)),
    ("Q(w=1.0)", (0, 0, 0, 1)),
    ("Q([1, 2, 3, 4])", (1, 2, 3, 4)),
    ("Q((1, 2, 3, 4))", (1, 2, 3, 4)),
    ("Q(Q(1, 2, 3, 4))", (1, 2, 3, 4)),
    ("Q.identity()", (0, 0, 0, 1)),
    ("Q.zero()", (0, 0, 0, 0)),
    ("Q(2, 0, 0, 0)", (2, 0, 0, 0)),
    # static constructors
    ("Q.rotation_x(PI / 2)", (S, 0, 0, S)),
    ("Q.rotation_y(PI / 2)", (0, S, 0, S)),
    ("Q.rotation_z(PI / 2)", (0, 0, S, S)),
    ("Q.from_axis_angle((0, 0, 2), PI)", tuple(Q.from_axis_angle((0, 0, 1), PI))),
    ("Q.from_axis_angle((0, 0, 0), 1.0)", (0, 0, 0, math.cos(0.5))),
    ("Q.from_axis_angle((0, 0, 1e-300), PI)", (0, 0, 1, math.cos(PI / 2))),
    ("Q.from_rotation_vector((0, 0, PI / 2))", (0, 0, S, S)),
    ("Q.from_rotation_vector((1e-10, 0, 0))", (5e-11, 0, 0, 1.0)),
    ("Q.from_rotation_vector((0, 0, 0))", (0, 0, 0, 1)),
    # rotation vectors
    ("Q(2, 0, 0, 0).to_rotation_vector()", (PI, 0, 0)),
    ("Q().to_rotation_vector()", (0, 0, 0)),
    ("Q(0, 0, 0, -1).to_rotation_vector()", (0, 0, 0)),
    ("Q.zero().to_rotation_vector()", (0, 0, 0)),
    ("Q(0, 0, -0.6, -0.8).to_rotation_vector()", tuple(Q(0, 0, 0.6, 0.8).to_rotation_vector())),
    ("Q.rotation_z(-2.5).to_rotation_vector()", (0, 0, -2.5)),
    # Tiny rotations keep their axis; huge components normalize first.
    ("Q(0, 1e-10, 0, 1).to_rotation_vector()", (0, 2e-10, 0)),
    ("Q(0, 0, -1e-200, 1).to_rotation_vector()", (0, 0, -2e-200)),
    ("Q(3e300, 0, 0, 3e300).to_rotation_vector()", (PI / 2, 0, 0)),
    ("Q.from_rotation_vector((0.3, -0.2, 0.1)).to_rotation_vector()", (0.3, -0.2, 0.1)),
    # products and arithmetic
    ("Q(1, 2, 3, 4) * Q(5, 6, 7, 8)", hamilton((1, 2, 3, 4), (5, 6, 7, 8))),
    ("Q.rotation_z(0.3) * Q.rotation_z(0.4)", tuple(Q.rotation_z(0.7))),
    ("Q(1, 2, 3, 4) * Q(1, 2, 3, 4).get_conjugate()", (0, 0, 0, 30)),
    ("Q(1, 2, 3, 4).get_conjugate()", (-1, -2, -3, 4)),
    ("Q(1, 2, 3, 4) * [0, 0, 0, 1]", (1, 2, 3, 4)),
    ("Q(1, 2, 3, 4) + Q(1, 1, 1, 1)", (2, 3, 4, 5)),
    ("Q(1, 2, 3, 4) - Q(1, 1, 1, 1)", (0, 1, 2, 3)),
    ("Q(1, 2, 3, 4) * 2", (2, 4, 6, 8)),
    ("2 * Q(1, 2, 3, 4)", (2, 4, 6, 8)),
    ("Q(1, 2, 3, 4) / 2", (0.5, 1, 1.5, 2)),
    ("-Q(1, 2, 3, 4)", (-1, -2, -3, -4)),
    # transforms
    ("T().rotation", (0, 0, 0, 1)),
    ("T().translation", (0, 0, 0)),
    ("T.identity().rotation", (0, 0, 0, 1)),
    ("T([0, 0, 1, 0]).rotation", (0, 0, 1, 0)),
    ("T([1, 2, 3]).translation", (1, 2, 3)),
    ("T([1, 2, 3]).rotation", (0, 0, 0, 1)),
    ("T(Q(0, 0, 0, 2)).rotation", (0, 0, 0, 2)),
    ("T(rotation=Q(0, 1, 0, 0), translation=[4, 5, 6]).translation", (4, 5, 6)),
    ("tf(Q.rotation_z(PI / 2), (1, 0, 0)).inverse().rotation", (0, 0, -S, S)),
    ("tf(Q.rotation_z(PI / 2), (1, 0, 0)).inverse().translation", (0, 1, 0)),
    ("tf(Q.rotation_z(PI / 2), (1, 0, 0)).transform_point_inverse((1, 1, 0))", (1, 0, 0)),
    ("A.transform_point_inverse(A.translation)", (0, 0, 0)),
    ("A.transform_point_inverse(apply(A, (0.25, 1, -3)))", (0.25, 1, -3)),
    ("(A * A.inverse()).rotation", (0, 0, 0, 1)),
    ("(A * A.inverse()).translation", (0, 0, 0)),
    ("(A.inverse() * A).translation", (0, 0, 0)),
    ("(A * B).rotation", hamilton(tuple(A.rotation), tuple(B.rotation))),
    ("(A * B).translation", apply(A, tuple(B.translation))),
    ("(A * B).transform_point_inverse((1, 2, 3))", tuple(B.transform_point_inverse(A.transform_point_inverse((1, 2, 3))))),
]


@pytest.mark.parametrize("expression, expected", RULES)
def test_rotation_algebra(expression, expected):
    result = eval(expression)
    assert close(result, expected), (list(result), expected)


# Results that must be bit-exact.
@pytest.mark.parametrize("expression, expected", [
    ("list(Q(1, 2, 3, 4) * Q(5, 6, 7, 8))", [24.0, 48.0, 48.0, -6.0]),
    ("list(T(Q(0, 0, 0, 2)).rotation)", [0.0, 0.0, 0.0, 2.0]),
    ("list(tf((0.1, 0.2, 0.3, 0.9), (1e300, -3, 7)).transform_point_inverse((1e300, -3, 7)))", [0.0, 0.0, 0.0]),
    ("list(Q.from_rotation_vector((1e-10, 0, 0)))", [5e-11, 0.0, 0.0, 1.0]),
    ("list(Q(2, 0, 0, 0).to_rotation_vector())", [PI, 0.0, 0.0]),
])
def test_exact_results(expression, expected):
    assert eval(expression) == expected


def test_quaternion_sequence_protocol_and_errors():
    q = Q(1, 2, 3, 4)
    x, y, z, w = q
    assert (x, y, z, w) == (1, 2, 3, 4) and len(q) == 4 and q.tolist() == [1.0, 2.0, 3.0, 4.0]
    q[3] = 5
    assert q[3] == 5.0
    with pytest.raises(IndexError):
        q[4]
    with pytest.raises(TypeError):
        q[-1]
    for bad in ([1, 2, 3], R3(1, 2, 3)):
        with pytest.raises(RuntimeError) as info:
            Q(bad)
        assert str(info.value) == "Quaternion requires exactly 4 elements in order [x, y, z, w]"
    with pytest.raises(TypeError):
        q * R3(1, 2, 3)
    with pytest.raises(TypeError):
        q + 1.0
    assert (Q() == [0, 0, 0, 1]) is True and (Q() == 5) is False
    nan = Q(math.nan, 0, 0, 1)
    assert not (nan == nan) and nan != nan
    with pytest.raises(TypeError):
        hash(Q())


@pytest.mark.parametrize("value", [Q(0, -0.0, 0.6, 0.8), A, k.Aabb([1, 2, 3], [-1, 5e-324, 0])],
                         ids=["Quaternion", "TransformRT", "Aabb"])
def test_pickle_and_copies(value):
    for other in (pickle.loads(pickle.dumps(value)), copy.copy(value), copy.deepcopy(value)):
        assert type(other) is type(value) and other == value and other is not value
        assert pickle.dumps(other) == pickle.dumps(value)  # bit-exact, signs of zeros included


def test_transform_reduce_arguments():
    cls, (rotation, translation) = A.__reduce__()
    assert cls is T and type(rotation) is Q and type(translation) is R3


def test_rotation_property_is_a_live_view_and_translation_a_copy():
    t = T()
    r = t.rotation
    r[3] = 0.5
    assert list(t.rotation) == [0, 0, 0, 0.5]
    t.rotation = Q(1, 0, 0, 0)
    assert list(r) == [1, 0, 0, 0]
    v = t.translation
    v[0] = 5.0
    assert list(t.translation) == [0, 0, 0]
    t.translation = [1, 2, 3]
    t.rotation = (0, 0, 0, 1)
    assert list(t.translation) == [1, 2, 3] and list(t.rotation) == [0, 0, 0, 1]
    del t
    assert list(r) == [0, 0, 0, 1]  # keeps its transform alive
    for bad in ([1, 2], 5):
        with pytest.raises(TypeError):
            T().rotation = bad
        with pytest.raises(TypeError):
            T().translation = bad


def test_transform_operators():
    a = T()
    b = a
    a *= B
    assert a is b and a == B
    for bad in ("T() * 2", "T() * [0, 0, 0, 1]", "T([1, 2])"):
        with pytest.raises(TypeError):
            eval(bad)
    assert (T() == 5) is False
    with pytest.raises(TypeError):
        hash(T())
    assert tf((0, 0, 0, 1), (0.0, 0, 0)) == tf((0, 0, 0, 1), (-0.0, 0, 0))
    nan = tf((0, 0, 0, 1), (math.nan, 0, 0))
    assert nan != nan
