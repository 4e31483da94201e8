"""The diffsim submodule's records (one table: defaults, properties in order with their
docstrings, positional and keyword construction, setters, copies, JSON) and the conversions of
rigid-state gradients between the local (Lie), rotation-vector and quaternion forms, checked
against central finite differences of a loss."""
import copy
import math
import pickle
import re

import numpy as np
import pytest

import kelvo_physics_double as k
import kelvo_test_probes as probes

D = k.diffsim

# ---- records ----------------------------------------------------------------------------------------

# (class, class docstring, [(property, default, docstring, another value)])
RECORDS = [
    ("BackPropagationSolverParams", "Parameters of the solve in differentiability back-propagation.", [
        ("verbosity", k.VerbosityLevel.WARNING, "Verbosity level of the back-propagation solver's logging.",
         k.VerbosityLevel.SILENT),
        ("use_newton_outer_solver", False, "Use a Newton solver for the outer adjoint solve instead of the default "
                                           "Krylov\nsolver.", True),
        ("outer_solver_max_iter", 10, "Maximum number of outer-solver iterations for the adjoint solve.", 25),
        ("outer_solver_abs_tol", 0.001, "Absolute convergence tolerance for the outer solver.", 1e-6),
        ("outer_solver_rel_tol", 1e-10, "Relative convergence tolerance for the outer solver.", 1e-4),
        ("outer_solver_convergence_mode", k.NonLinearSolverConvergenceMode.GLOBAL,
         "Convergence-checking mode for the outer solver.", k.NonLinearSolverConvergenceMode.PER_ACTOR_WEIGHTED),
        ("inner_solver_abs_tol", 1e-10, "Absolute convergence tolerance for the inner (linear) solver.", 1e-8),
        ("eps_finite_diff", 1e-7, "Finite-difference step size used for Hessian-vector products in the adjoint\n"
                                  "solve.", 1e-5),
        ("validate_finite_diff", False, "Validate analytic Hessian-vector products against finite differences\n"
                                        "(diagnostic; slower).", True),
    ]),
    ("BackPropagationSceneStats", "Performance metrics for the last back-propagation step.", [
        ("total_duration_sec", 0.0, "Total wall-clock time spent in the last back-propagation step.", 1.5),
        ("solve_duration_sec", 0.0, "Wall-clock time spent in the adjoint solve of the last back-propagation step.",
         0.5),
        ("max_outer_iters", 0, "Maximum number of outer-solver iterations across all islands in the last\n"
                               "back-propagation step.", 4),
        ("residual_norm", 0.0, "Final residual norm of the adjoint solve in the last back-propagation step.", 1e-9),
        ("finite_diff_valid", True, "True if every finite-difference Hvp validation check across every island and\n"
                                    "every Hvp evaluation in this back-prop step passed its tolerance.\n\nNote:\n    "
                                    "Only meaningful when\n    :attr:`~ranvilor.physics.diffsim.BackPropagationSolver"
                                    "Params.validate_finite_diff`\n    is set; otherwise stays at its default of true.",
         False),
    ]),
]


def same(actual, expected):
    return type(actual) is type(expected) and actual == expected


@pytest.mark.parametrize("name,doc,fields", RECORDS, ids=[r[0] for r in RECORDS])
def test_record(name, doc, fields):
    cls = getattr(D, name)
    assert cls.__module__ == "kelvo_physics_double.diffsim" and cls.__doc__ == doc
    for member in ("__eq__", "__ne__", "__repr__", "__str__", "__getstate__"):
        assert member not in vars(cls), member
    assert [n for n, v in vars(cls).items() if isinstance(v, property)] == [f[0] for f in fields]
    pattern = r"1\. __init__\(self: kelvo_physics_double\.diffsim\.%s, %s\) -> None" % (
        name, ", ".join(r"%s: object = .*?" % f[0] for f in fields))
    assert re.search(pattern, cls.__init__.__doc__, re.DOTALL), cls.__init__.__doc__

    record = cls()
    for prop, default, prop_doc, _ in fields:
        assert same(getattr(record, prop), default), prop
        assert getattr(cls, prop).__doc__ == prop_doc, prop
    # By position in field order, or by keyword: each value lands in its own field only.
    values = [f[3] for f in fields]
    positional = cls(*values)
    for (prop, _, _, value) in fields:
        assert same(getattr(positional, prop), value), prop
    for i, (prop, _, _, value) in enumerate(fields):
        built = cls(**{prop: value})
        assert [getattr(built, f[0]) for f in fields] == [v if j == i else f[1] for j, (f, v) in
                                                        enumerate(zip(fields, values))]
        setattr(record, prop, value)
    with pytest.raises(TypeError):
        cls(no_such_field=1)
    with pytest.raises(TypeError):
        cls(*values, 1)  # one argument too many

    # JSON through the reflection description.
    text = probes.record_json(record)
    assert text != probes.record_json(cls())
    read = cls()
    assert probes.record_from_json(read, text) == 0 and probes.record_json(read) == text

    # Copies are independent records; there is no equality, repr or pickling of their own.
    for duplicate in (copy.copy(record), copy.deepcopy(record), record.__deepcopy__({})):
        assert type(duplicate) is cls and duplicate != record
        assert probes.record_json(duplicate) == text
        setattr(duplicate, fields[0][0], fields[0][1])
        assert probes.record_json(record) == text
    with pytest.raises(TypeError):
        record.__deepcopy__([])
    with pytest.raises((TypeError, pickle.PicklingError)):
        pickle.dumps(record)
    with pytest.raises(AttributeError):
        record.no_such_field = 1


def test_solver_params_conversions():
    assert D.BackPropagationSolverParams(outer_solver_abs_tol=1).outer_solver_abs_tol == 1.0
    first_two = D.BackPropagationSolverParams(k.VerbosityLevel.SILENT, True)
    assert first_two.verbosity == k.VerbosityLevel.SILENT and first_two.use_newton_outer_solver is True
    assert first_two.outer_solver_max_iter == 10
    assert D.BackPropagationSolverParams(validate_finite_diff=None).validate_finite_diff is False
    assert D.BackPropagationSolverParams().eps_finite_diff == k.DEFAULT_BACK_PROPAGATION_EPS_FINITE_DIFF
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        D.BackPropagationSolverParams(verbosity=None)
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        D.BackPropagationSolverParams(outer_solver_convergence_mode=None)
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class 'str'>"):
        D.BackPropagationSolverParams(outer_solver_rel_tol="small")
    with pytest.raises(RuntimeError, match="Unable to cast"):
        D.BackPropagationSolverParams(outer_solver_max_iter=2.5)
    params = D.BackPropagationSolverParams()
    verbosity = params.verbosity  # a view of the field
    params.verbosity = k.VerbosityLevel.SILENT
    assert verbosity == k.VerbosityLevel.SILENT
    with pytest.raises(TypeError):
        params.outer_solver_max_iter = 1.5
    with pytest.raises(TypeError):
        params.outer_solver_abs_tol = None
    assert params.outer_solver_max_iter == 10 and params.outer_solver_abs_tol == 0.001


# ---- rigid gradient conversions -------------------------------------------------------------------------

def qmul(a, b):
    ax, ay, az, aw = a
    bx, by, bz, bw = b
    return np.array([aw * bx + ax * bw + ay * bz - az * by, aw * by - ax * bz + ay * bw + az * bx,
                     aw * bz + ax * by - ay * bx + az * bw, aw * bw - ax * bx - ay * by - az * bz])


def from_rotvec(v):
    angle = np.linalg.norm(v)
    if angle < 1e-12:
        return np.array([v[0] / 2, v[1] / 2, v[2] / 2, 1.0])
    s = math.sin(angle / 2) / angle
    return np.array([v[0] * s, v[1] * s, v[2] * s, math.cos(angle / 2)])


def to_rotvec(q):
    q = q / np.linalg.norm(q)
    if q[3] < 0:
        q = -q
    s = np.linalg.norm(q[:3])
    return np.zeros(3) if s == 0 else q[:3] / s * 2 * math.atan2(s, q[3])


def rotate(q, v):
    p = qmul(qmul(q, np.array([v[0], v[1], v[2], 0.0])), q * np.array([-1, -1, -1, 1]))
    return p[:3]


def loss(t, q):
    """A smooth loss of a rigid pose (q need not be normalized here: the callers normalize)."""
    a = rotate(q, np.array([0.3, -1.2, 0.8]))
    b = rotate(q, np.array([1.0, 0.5, -0.25]))
    return float(np.dot(t, [0.4, -0.3, 1.1]) + 0.2 * np.dot(t, t) + np.dot(a, [0.7, 0.1, -0.4])
                 + 0.5 * b[0] * b[1] + 0.25 * a[2] ** 2 + 0.1 * t[0] * a[1])


H = 1e-6


def central(n, f):
    return np.array([(f(i, H) - f(i, -H)) / (2 * H) for i in range(n)])


def unit(n, i, h):
    e = np.zeros(n)
    e[i] = h
    return e


def lie_gradient(t, q):
    return np.concatenate([central(3, lambda i, h: loss(t + unit(3, i, h), q)),
                           central(3, lambda i, h: loss(t, qmul(q, from_rotvec(unit(3, i, h)))))])


AXIS = np.array([0.36, -0.48, 0.8])
STATES = {  # the rotations of the table, as rotation vectors
    "identity": np.zeros(3),
    "near identity": 1e-6 * AXIS,
    "general": 1.3 * AXIS,
    "near half turn": (math.pi - 1e-4) * AXIS,
    "half turn": math.pi * np.array([0.0, 1.0, 0.0]),
}
TRANSLATION = np.array([0.5, -2.0, 1.25])


def state_of(q):
    return k.TransformRT(k.Quaternion(*q), list(TRANSLATION))


@pytest.mark.parametrize("r", STATES.values(), ids=STATES.keys())
def test_lie_to_rotation_vector_matches_finite_differences(r):
    q = from_rotvec(r)
    r = to_rotvec(q)  # the rotation vector the state stands for, angle in [0, pi]
    expected = np.concatenate([central(3, lambda i, h: loss(TRANSLATION + unit(3, i, h), q)),
                               central(3, lambda i, h: loss(TRANSLATION, from_rotvec(r + unit(3, i, h))))])
    grad = lie_gradient(TRANSLATION, q)
    D.convert_rigid_gradient_lie_to_rotation_vector(state_of(q), grad)  # in place
    np.testing.assert_allclose(grad, expected, rtol=1e-6, atol=1e-8)


@pytest.mark.parametrize("sign", [1.0, -1.0], ids=["w>=0", "w<0"])
@pytest.mark.parametrize("r", STATES.values(), ids=STATES.keys())
def test_quaternion_conversions_match_finite_differences_and_invert(r, sign):
    q = sign * from_rotvec(r)
    state = state_of(q)
    g_lie = lie_gradient(TRANSLATION, q)
    # Lie -> quaternion: the gradient of the loss of the normalized quaternion.
    g_quat = np.zeros(7)
    D.convert_rigid_gradient_lie_to_quaternion(state, g_lie, g_quat)
    expected = np.concatenate([g_lie[:3], central(4, lambda i, h: loss(TRANSLATION, (q + unit(4, i, h))
                                                                          / np.linalg.norm(q + unit(4, i, h))))])
    np.testing.assert_allclose(g_quat, expected, rtol=1e-6, atol=1e-8)
    # ... and back again exactly.
    back = np.zeros(6)
    D.convert_rigid_gradient_quaternion_to_lie(state, g_quat, back)
    np.testing.assert_allclose(back, g_lie, rtol=1e-12, atol=1e-14)

    # Quaternion -> Lie for a function of the raw components.
    def raw(t, p):
        return float(np.dot(t, [1.0, 2.0, -1.0]) + 0.3 * p[0] - 1.1 * p[1] + 0.2 * p[2] * p[3] + 0.7 * p[3] ** 2)

    grad_raw = [1.0, 2.0, -1.0, 0.3, -1.1, 0.2 * q[3], 0.2 * q[2] + 1.4 * q[3]]
    lie = np.zeros(6)
    D.convert_rigid_gradient_quaternion_to_lie(state, grad_raw, lie)  # a list is copied
    expected = np.concatenate([central(3, lambda i, h: raw(TRANSLATION + unit(3, i, h), q)),
                               central(3, lambda i, h: raw(TRANSLATION, qmul(q, from_rotvec(unit(3, i, h)))))])
    np.testing.assert_allclose(lie, expected, rtol=1e-6, atol=1e-8)


def test_rotation_vector_conversion_inverts_through_the_quaternion_form():
    # rotation vector -> Lie is not a module function; its composition with the forward map is
    # checked in C++. Here: Lie -> quaternion -> Lie is the identity for arbitrary gradients.
    rng = np.random.default_rng(3)
    for _ in range(20):
        q = rng.normal(size=4)
        q /= np.linalg.norm(q)
        g = rng.normal(size=6)
        quat, back = np.zeros(7), np.zeros(6)
        D.convert_rigid_gradient_lie_to_quaternion(state_of(q), g, quat)
        D.convert_rigid_gradient_quaternion_to_lie(state_of(q), quat, back)
        np.testing.assert_allclose(back, g, rtol=1e-12, atol=1e-14)
        assert abs(np.dot(quat[3:], q)) < 1e-12  # tangent to the unit quaternions


def test_unnormalized_state_rotation_is_normalized():
    q = from_rotvec(1.3 * AXIS)
    g = lie_gradient(TRANSLATION, q)
    scaled = np.zeros(7)
    unit_result = np.zeros(7)
    D.convert_rigid_gradient_lie_to_quaternion(k.TransformRT(k.Quaternion(*(3 * q)), list(TRANSLATION)), g, scaled)
    D.convert_rigid_gradient_lie_to_quaternion(state_of(q), g, unit_result)
    np.testing.assert_allclose(scaled, unit_result, rtol=1e-14)


MISUSE = [
    ("lie_to_rotation_vector", lambda s, a, b: D.convert_rigid_gradient_lie_to_rotation_vector(s, b), 6, 5),
    ("lie_to_rotation_vector", lambda s, a, b: D.convert_rigid_gradient_lie_to_rotation_vector(s, b), 6, 7),
    ("lie_to_quaternion in", lambda s, a, b: D.convert_rigid_gradient_lie_to_quaternion(s, a, b), 5, 7),
    ("lie_to_quaternion out", lambda s, a, b: D.convert_rigid_gradient_lie_to_quaternion(s, a, b), 6, 6),
    ("quaternion_to_lie in", lambda s, a, b: D.convert_rigid_gradient_quaternion_to_lie(s, a, b), 6, 6),
    ("quaternion_to_lie out", lambda s, a, b: D.convert_rigid_gradient_quaternion_to_lie(s, a, b), 7, 7),
]


@pytest.mark.parametrize("name,call,n_in,n_out", MISUSE, ids=[m[0] for m in MISUSE])
def test_wrong_sizes_raise_and_change_nothing(name, call, n_in, n_out):
    state = state_of(from_rotvec(1.3 * AXIS))
    a = np.arange(n_in, dtype=np.float64) + 1
    b = np.arange(n_out, dtype=np.float64) + 10
    before = b.copy()
    with pytest.raises(k.Error, match=r"\.cpp\(\d+\): .*must have size"):
        call(state, a, b)
    np.testing.assert_array_equal(b, before)


@pytest.mark.parametrize("rotation", [(0, 0, 0, 0), (math.nan, 0, 0, 1), (0, math.inf, 0, 1)])
def test_state_without_a_rotation_raises_and_changes_nothing(rotation):
    grad = np.arange(6, dtype=np.float64)
    with pytest.raises(k.Error):
        D.convert_rigid_gradient_lie_to_rotation_vector(k.TransformRT(k.Quaternion(*rotation), [0, 0, 0]), grad)
    np.testing.assert_array_equal(grad, np.arange(6))
    with pytest.raises(k.Error):
        D.convert_rigid_gradient_lie_to_rotation_vector(k.TransformRT(k.Quaternion(0, 0, 0, 1), [math.nan, 0, 0]),
                                                        grad)


def test_argument_conversions():
    state = k.TransformRT()
    with pytest.raises(TypeError, match="contiguous span"):
        D.convert_rigid_gradient_lie_to_rotation_vector(state, [0.0] * 6)  # a list cannot receive results
    with pytest.raises(TypeError):
        D.convert_rigid_gradient_lie_to_rotation_vector(state, np.zeros(6, dtype=np.float32))
    with pytest.raises(TypeError):
        D.convert_rigid_gradient_lie_to_rotation_vector(None, np.zeros(6))
    out = k.DynamicArrayReal([1, 2, 3, 4, 5, 6])
    D.convert_rigid_gradient_lie_to_rotation_vector(state=state, out_grad=out)  # identity: unchanged
    assert list(out) == [1, 2, 3, 4, 5, 6]
    quat = np.zeros(7)
    D.convert_rigid_gradient_lie_to_quaternion(state, (0, 0, 0, 1, 0, 0), quat)
    np.testing.assert_array_equal(quat, [0, 0, 0, 2, 0, 0, 0])
    assert D.convert_rigid_gradient_lie_to_quaternion.__doc__.startswith(
        "convert_rigid_gradient_lie_to_quaternion(state: kelvo_physics_double.TransformRT, in_grad: Span[float], "
        "out_grad: Span[float]) -> None")
