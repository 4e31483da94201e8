import array

import numpy as np
import pytest

import ranvilor.physics as rp

probes = pytest.importorskip("kelvo_test_probes")


def address(buffer):
    return np.frombuffer(buffer, dtype=np.uint8).ctypes.data if not isinstance(buffer, np.ndarray) \
        else buffer.ctypes.data


# (caster, argument, expected values, viewed without copying)
CASES = [
    ("int_span", np.arange(5, dtype=np.int32), [0, 1, 2, 3, 4], True),
    ("int_span", array.array("i", [7, -8]), [7, -8], True),
    ("int_span", np.arange(4, dtype=np.int64), [0, 1, 2, 3], False),
    ("int_span", np.arange(4, dtype=np.float32), [0, 1, 2, 3], False),
    ("int_span", np.array([2.0**40], dtype=np.float64), None, False),
    ("int_span", np.arange(6, dtype=np.int32)[::2], [0, 2, 4], False),
    ("int_span", np.arange(3, dtype=">i4"), [0, 1, 2], False),
    ("int_span", [1, 2, 3], [1, 2, 3], False),
    ("int_span", b"\x01\x02", [1, 2], False),
    ("int_span", [], [], False),
    ("int_span", "abc", None, False),
    ("int_span", [1.0], None, False),
    ("int_span", [2**31], None, False),
    ("real_span", np.arange(3.0), [0.0, 1.0, 2.0], True),
    ("real_span", np.arange(3.0)[::-1], [2.0, 1.0, 0.0], False),
    ("real_span", memoryview(array.array("d", [1.5, 2.5])), [1.5, 2.5], True),
    ("real_span", [1, 2, 3], [1.0, 2.0, 3.0], False),
    ("real_span", np.zeros((2, 2)), None, False),
    ("real_span", "ab", None, False),
]


@pytest.mark.parametrize("caster, argument, expected, viewed", CASES)
def test_read_only_span_casters(caster, argument, expected, viewed):
    function = getattr(probes, caster)
    if expected is None:
        with pytest.raises(TypeError):
            function(argument)
        return
    values, pointer = function(argument)
    assert values == expected
    if viewed:
        assert pointer == np.asarray(argument).ctypes.data
    elif isinstance(argument, np.ndarray) and argument.size:
        assert pointer != argument.ctypes.data


def test_read_only_buffers_are_viewed():
    source = np.arange(3, dtype=np.int32)
    source.setflags(write=False)
    assert probes.int_span(source) == ([0, 1, 2], source.ctypes.data)


def test_unaligned_buffers_are_copied():
    raw = bytearray(17)
    unaligned = np.frombuffer(raw, dtype=np.float64, count=2, offset=1)
    assert probes.real_span(unaligned)[0] == [0.0, 0.0]


def test_buffer_stays_exported_while_the_call_reads_it():
    source = array.array("i", [1, 2, 3])
    with pytest.raises(BufferError):
        probes.int_span(source, lambda: source.extend([4]))
    source.extend([4])  # released after the call
    assert probes.int_span(source, lambda: None)[0] == [1, 2, 3, 4]


class WrongLength(list):
    def __init__(self, items, length):
        super().__init__(items)
        self.length = length

    def __len__(self):
        return self.length


@pytest.mark.parametrize("items, length, word", [([1, 2, 3], 2, "more"), ([1], 3, "fewer")])
def test_iteration_must_match_len(items, length, word):
    with pytest.raises(TypeError) as info:
        probes.int_span(WrongLength(items, length))
    assert str(info.value) == "Iterating the WrongLength object yielded %s items than its len() of %d." % (
        word, length)


@pytest.mark.parametrize("argument", [None, 5, (x for x in range(3))])
def test_objects_without_len(argument):
    with pytest.raises(TypeError, match="has no len"):
        probes.real_span(argument)


def test_iteration_errors_propagate():
    class Broken:
        def __len__(self):
            return 2

        def __iter__(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        probes.int_span(Broken())


# ---- Spans of every element type: containers, span objects, buffers, copies, outputs -----------

def components(value):
    """Plain numbers of a span element, for comparisons."""
    if isinstance(value, (int, float)):
        return value
    if isinstance(value, rp.TransformRT):
        return (tuple(value.rotation), tuple(value.translation))
    if isinstance(value, rp.ArticulatedJointFrictionParams):
        return (value.viscous, value.coulomb, value.falloff_vel, value.stiction_extra, value.stribeck_vel)
    return tuple(value)


def transform(x):
    t = rp.TransformRT()
    t.translation = rp.Real3(x, 2 * x, 3 * x)
    return t


# Element table: Python element class, container, writable span class, read-only span class,
# signature text, two sample elements.
ELEMENTS = {
    "real": (float, "DynamicArrayReal", "SpanReal", "SpanConstReal", "Span[float]", [1.5, -2.0]),
    "int": (int, "DynamicArrayInt", None, "SpanConstInt", "Span[int]", [3, -4]),
    "byte": (int, "DynamicArrayUint8", None, "SpanConstUint8", "Span[int]", [7, 255]),
    "real2": ("Real2", "DynamicArrayReal2", "SpanReal2", None, "Span[kelvo_physics_double.Real2]",
              [(1.0, 2.0), (-3.0, 4.5)]),
    "real3": ("Real3", "DynamicArrayReal3", None, "SpanConstReal3", "Span[kelvo_physics_double.Real3]",
              [(1.0, 2.0, 3.0), (-4.0, 5.0, 6.5)]),
    "transform": ("TransformRT", "DynamicArrayTransformRT", "SpanTransformRT", "SpanConstTransformRT",
                  "Span[kelvo_physics_double.TransformRT]", ["t1", "t2"]),
    "friction": ("ArticulatedJointFrictionParams", "DynamicArrayArticulatedJointFrictionParams", None, None,
                 "Span[kelvo_physics_double.ArticulatedJointFrictionParams]", ["f1", "f2"]),
}


def make_items(kind):
    cls, _, _, _, _, samples = ELEMENTS[kind]
    if kind == "transform":
        return [transform(1.0), transform(-2.0)]
    if kind == "friction":
        return [rp.ArticulatedJointFrictionParams(viscous=1.0), rp.ArticulatedJointFrictionParams(coulomb=2.0)]
    if isinstance(cls, str):
        return [getattr(rp, cls)(*s) for s in samples]
    return list(samples)


def container(kind):
    return getattr(rp, ELEMENTS[kind][1])(make_items(kind))


READ_PROBES = {"real": "real_span", "int": "int_span", "byte": "byte_span", "real3": "real3_span",
               "transform": "transform_span", "friction": "friction_span"}
FILL_PROBES = {"real": "fill_real_span", "real2": "fill_real2_span", "transform": "fill_transform_span"}


def filled(kind, i):
    if kind == "real":
        return i + 0.25
    if kind == "real2":
        return (float(i), -float(i))
    return ((0.0, 0.0, 0.0, 1.0), (float(i), 2.0 * i, 3.0 * i))


@pytest.mark.parametrize("kind", sorted(READ_PROBES))
def test_read_only_span_signatures(kind):
    doc = getattr(probes, READ_PROBES[kind]).__doc__
    assert doc.startswith("%s(span: %s," % (READ_PROBES[kind], ELEMENTS[kind][4]))


@pytest.mark.parametrize("kind", sorted(FILL_PROBES))
def test_writable_span_signatures(kind):
    doc = getattr(probes, FILL_PROBES[kind]).__doc__
    assert doc.startswith("%s(span: %s," % (FILL_PROBES[kind], ELEMENTS[kind][4]))


@pytest.mark.parametrize("kind", sorted(READ_PROBES))
def test_read_only_span_views_containers_and_span_objects(kind):
    probe = getattr(probes, READ_PROBES[kind])
    source = container(kind)
    expected = [components(v) for v in make_items(kind)]
    values, pointer = probe(source)
    assert [components(v) for v in values] == expected
    # The container is read in place: a span object over it views the same memory.
    for span_class in ELEMENTS[kind][2:4]:
        if span_class:
            span = getattr(rp, span_class)(source)
            assert probe(span)[1] == pointer
            assert [components(v) for v in probe(span)[0]] == expected
    assert probe(getattr(rp, ELEMENTS[kind][1])()) == ([], 0)


@pytest.mark.parametrize("kind", sorted(READ_PROBES))
def test_read_only_span_copies_sized_iterables(kind):
    probe = getattr(probes, READ_PROBES[kind])
    items = make_items(kind)
    expected = [components(v) for v in items]
    for argument in (list(items), tuple(items)):
        assert [components(v) for v in probe(argument)[0]] == expected
    assert probe([]) == ([], 0)


@pytest.mark.parametrize("kind, argument", [
    ("real3", [(1.0, 2.0)]),
    ("real3", ["abc"]),
    ("real3", [None]),
    ("transform", [None]),
    ("transform", [1.0]),
    ("friction", [None]),
    ("friction", [rp.Real3()]),
])
def test_read_only_span_items_that_do_not_convert(kind, argument):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(probes, READ_PROBES[kind])(argument)


@pytest.mark.parametrize("kind", sorted(READ_PROBES))
@pytest.mark.parametrize("argument", [None, 5, (x for x in range(3))])
def test_read_only_span_needs_len(kind, argument):
    with pytest.raises(TypeError, match="has no len"):
        getattr(probes, READ_PROBES[kind])(argument)


@pytest.mark.parametrize("kind", ["real3", "transform", "friction"])
@pytest.mark.parametrize("length, word", [(1, "more"), (3, "fewer")])
def test_read_only_class_span_iteration_must_match_len(kind, length, word):
    with pytest.raises(TypeError) as info:
        getattr(probes, READ_PROBES[kind])(WrongLength(make_items(kind), length))
    assert str(info.value) == "Iterating the WrongLength object yielded %s items than its len() of %d." % (
        word, length)


def test_read_only_real3_buffers():
    rows = np.arange(6.0).reshape(2, 3)
    values, pointer = probes.real3_span(rows)
    assert pointer == rows.ctypes.data  # viewed
    assert [tuple(v) for v in values] == [(0.0, 1.0, 2.0), (3.0, 4.0, 5.0)]
    # Strided, wrongly shaped or misaligned buffers are copied row by row.
    strided = np.arange(12.0).reshape(2, 6)[:, ::2]
    values, pointer = probes.real3_span(strided)
    assert pointer != strided.ctypes.data
    assert [tuple(v) for v in values] == [(0.0, 2.0, 4.0), (6.0, 8.0, 10.0)]
    raw = bytearray(8 * 3 + 1)
    unaligned = np.frombuffer(raw, dtype=np.float64, count=3, offset=1).reshape(1, 3)
    values, pointer = probes.real3_span(unaligned)
    assert [tuple(v) for v in values] == [(0.0, 0.0, 0.0)]
    assert pointer % 8 == 0
    with pytest.raises(TypeError, match="incompatible function arguments"):
        probes.real3_span(np.zeros((2, 2)))


@pytest.mark.parametrize("kind", sorted(FILL_PROBES))
def test_writable_span_fills_containers_and_span_objects(kind):
    probe = getattr(probes, FILL_PROBES[kind])
    source = container(kind)
    assert probe(source)[0] == 2
    assert [components(v) for v in source] == [filled(kind, i) for i in range(2)]
    span_class = ELEMENTS[kind][2]
    source = container(kind)
    span = getattr(rp, span_class)(source)
    assert probe(span)[0] == 2
    assert [components(v) for v in source] == [filled(kind, i) for i in range(2)]
    assert probe(getattr(rp, ELEMENTS[kind][1])())[0] == 0


@pytest.mark.parametrize("argument", [
    np.zeros(3), np.zeros(0), array.array("d", [0.0] * 3), memoryview(bytearray(24)).cast("d")])
def test_writable_real_span_fills_buffers_in_place(argument):
    size, pointer = probes.fill_real_span(argument)
    assert size == len(argument)
    assert list(argument) == [i + 0.25 for i in range(size)]
    if size:
        assert pointer == np.frombuffer(argument, dtype=np.float64).ctypes.data


def test_writable_real2_span_fills_n_by_2_arrays():
    out = np.zeros((3, 2))
    assert probes.fill_real2_span(out) == (3, out.ctypes.data)
    assert out.tolist() == [[0.0, -0.0], [1.0, -1.0], [2.0, -2.0]]


def read_only(array):
    array.setflags(write=False)
    return array


REAL_MESSAGE = ("Incompatible argument type. Kelvo requires a contiguous span of values of type double that it can "
                "write to. Consider using Kelvo type DynamicArrayReal or a numpy array with dtype=float64.")
CLASS_MESSAGE = ("Incompatible argument type. Kelvo requires a contiguous span of values of type %s that it can "
                 "write to. Consider using Kelvo type %s.")
REFUSED_OUTPUTS = [
    ("real", [1.0, 2.0], REAL_MESSAGE),
    ("real", None, REAL_MESSAGE),
    ("real", (1.0,), REAL_MESSAGE),
    ("real", np.zeros(3, dtype=np.float32), REAL_MESSAGE),
    ("real", np.zeros((3, 1)), REAL_MESSAGE),
    ("real", np.zeros(3, dtype=">f8"), REAL_MESSAGE),
    ("real", read_only(np.zeros(3)), REAL_MESSAGE),
    ("real", np.zeros(6)[::2], REAL_MESSAGE),
    ("real", np.zeros(3)[::-1], REAL_MESSAGE),
    ("real", np.frombuffer(bytearray(25), dtype=np.float64, count=3, offset=1), REAL_MESSAGE),
    ("real", b"\0" * 8, REAL_MESSAGE),
    ("real", "lorem", REAL_MESSAGE),
    ("real2", [rp.Real2(0.0, 0.0)], CLASS_MESSAGE % ("NdArray<double,2>", "DynamicArrayReal2")),
    ("real2", 5, CLASS_MESSAGE % ("NdArray<double,2>", "DynamicArrayReal2")),
    ("real2", None, CLASS_MESSAGE % ("NdArray<double,2>", "DynamicArrayReal2")),
    ("real2", np.zeros((3, 3)), CLASS_MESSAGE % ("NdArray<double,2>", "DynamicArrayReal2")),
    ("real2", np.zeros(4), CLASS_MESSAGE % ("NdArray<double,2>", "DynamicArrayReal2")),
    ("real2", read_only(np.zeros((3, 2))), CLASS_MESSAGE % ("NdArray<double,2>", "DynamicArrayReal2")),
    ("transform", [rp.TransformRT()], CLASS_MESSAGE % ("TransformRT", "DynamicArrayTransformRT")),
    ("transform", None, CLASS_MESSAGE % ("TransformRT", "DynamicArrayTransformRT")),
    ("transform", np.zeros((2, 8)), CLASS_MESSAGE % ("TransformRT", "DynamicArrayTransformRT")),
]


@pytest.mark.parametrize("kind, argument, message", REFUSED_OUTPUTS)
def test_writable_span_refuses_what_cannot_receive_results(kind, argument, message):
    before = list(argument) if isinstance(argument, list) else None
    with pytest.raises(TypeError) as info:
        getattr(probes, FILL_PROBES[kind])(argument)
    assert str(info.value) == message
    if before is not None:
        assert [components(v) for v in argument] == [components(v) for v in before]


@pytest.mark.parametrize("kind, span_class", [("real", "SpanConstReal"), ("transform", "SpanConstTransformRT")])
def test_writable_span_refuses_const_span_objects(kind, span_class):
    span = getattr(rp, span_class)(container(kind))
    with pytest.raises(TypeError, match="that it can write to"):
        getattr(probes, FILL_PROBES[kind])(span)


def grow(source, kind):
    return lambda: source.extend(make_items(kind) * 20)


@pytest.mark.parametrize("kind, probe", [(k, READ_PROBES[k]) for k in sorted(READ_PROBES)] +
                         [(k, FILL_PROBES[k]) for k in sorted(FILL_PROBES)])
@pytest.mark.parametrize("change", ["grow", "clear", "shrink"])
def test_containers_are_pinned_for_the_call(kind, probe, change):
    source = container(kind)
    action = {"grow": grow(source, kind), "clear": source.clear, "shrink": lambda: source.resize(1)}[change]
    with pytest.raises(BufferError):
        getattr(probes, probe)(source, action)
    action()  # released once the call has returned
    assert len(source) in (0, 1, 42)


@pytest.mark.parametrize("probe", ["real_span", "fill_real_span"])
def test_buffers_are_held_for_the_call(probe):
    source = array.array("d", [1.0, 2.0])
    with pytest.raises(BufferError):
        getattr(probes, probe)(source, lambda: source.extend([3.0]))
    source.extend([3.0])
    assert getattr(probes, probe)(source)[0] in (3, [1.0, 2.0, 3.0])


def test_span_objects_are_kept_for_the_call():
    source = container("real3")
    span = rp.SpanConstReal3(source)
    values = probes.real3_span(span)[0]
    assert [tuple(v) for v in values] == [components(v) for v in make_items("real3")]
    with pytest.raises(BufferError):
        source.clear()  # the span object pins its container
    del span
    source.clear()
