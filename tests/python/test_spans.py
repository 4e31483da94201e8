"""The Span<Name>/SpanConst<Name> view classes over containers."""
import copy
import ctypes
import pickle

import numpy as np
import pytest

import kelvo_physics_double as k


def request_writable_buffer(obj):
    """PyObject_GetBuffer(obj, PyBUF_WRITABLE), released at once."""
    api = ctypes.pythonapi
    api.PyObject_GetBuffer.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_int]
    api.PyBuffer_Release.argtypes = [ctypes.c_void_p]
    view = (ctypes.c_char * 256)()
    api.PyObject_GetBuffer(obj, view, 1)
    api.PyBuffer_Release(view)


def tr(x, y, z):
    return k.TransformRT(k.Real3(x, y, z))


# span class, owning class, three elements, writable, numeric layout (dtype, components) or None
SPANS = [
    ("SpanConstChar", "DynamicArrayChar", ["a", "\xff", "c"], False, (np.int8, 1)),
    ("SpanConstColor", "DynamicArrayColor", [k.Color(1, 2, 3, 4), k.Color(5, 6, 7, 8), k.Color(9, 9, 9, 9)], False,
     (np.uint8, 4)),
    ("SpanConstInt", "DynamicArrayInt", [-5, 6, 7], False, (np.int32, 1)),
    ("SpanConstReal", "DynamicArrayReal", [1.0, 2.0, 3.0], False, (np.float64, 1)),
    ("SpanConstReal3", "DynamicArrayReal3", [k.Real3(1, 2, 3), k.Real3(4, 5, 6), k.Real3(7, 8, 9)], False,
     (np.float64, 3)),
    ("SpanConstString", "DynamicArrayString", ["a", "", "a name of twenty chr"], False, None),
    ("SpanConstTransformRT", "DynamicArrayTransformRT", [tr(1, 2, 3), tr(4, 5, 6), tr(7, 8, 9)], False, None),
    ("SpanConstUint8", "DynamicArrayUint8", [0, 255, 7], False, (np.uint8, 1)),
    ("SpanReal", "DynamicArrayReal", [1.0, 2.0, 3.0], True, (np.float64, 1)),
    ("SpanReal2", "DynamicArrayReal2", [k.Real2(1, 2), k.Real2(3, 4), k.Real2(5, 6)], True, (np.float64, 2)),
    ("SpanTransformRT", "DynamicArrayTransformRT", [tr(1, 2, 3), tr(4, 5, 6), tr(7, 8, 9)], True, None),
    ("SpanConstActorHandle", "DynamicArrayActorHandle", [k.ActorHandle(value=1), k.ActorHandle(value=2),
                                                 k.ActorHandle(value=2**64 - 1)],
     False, None),
    ("SpanConstArticulatedCycleJoint", "DynamicArrayArticulatedCycleJoint",
     [k.ArticulatedCycleJoint(child=1), k.ArticulatedCycleJoint(parent=2), k.ArticulatedCycleJoint(child=3)], False,
     None),
    ("SpanConstArticulatedJointFrictionParams", "DynamicArrayArticulatedJointFrictionParams",
     [k.ArticulatedJointFrictionParams(viscous=v) for v in (1.0, 2.0, 3.0)], False, None),
    ("SpanConstArticulatedJointType", "DynamicArrayArticulatedJointType",
     [k.ArticulatedJointType.REVOLUTE, k.ArticulatedJointType.CYCLE, k.ArticulatedJointType.FREE], False, None),
]
IDS = [s[0] for s in SPANS]


@pytest.mark.parametrize("name,owner,items,writable,layout", SPANS, ids=IDS)
def test_span_members(name, owner, items, writable, layout):
    cls, owner_cls = getattr(k, name), getattr(k, owner)
    empty = cls()
    assert len(empty) == 0 and not empty and list(empty) == [] and empty.tolist() == []
    assert type(copy.copy(empty)) is owner_cls and len(copy.copy(empty)) == 0
    with pytest.raises(IndexError):
        empty[0]

    a = owner_cls(items)
    s = cls(a)
    assert len(s) == 3 and list(s) == items and s.tolist() == items and [s[i] for i in range(3)] == items
    assert s[np.int64(1)] == items[1]
    with pytest.raises(IndexError) as error:
        s[3]
    assert str(error.value) == ""
    for bad in (-1, 1.0, None, slice(0, 1)):
        with pytest.raises(TypeError):
            s[bad]
    it = iter(s)
    assert iter(it) is it and list(it) == items
    with pytest.raises(StopIteration):
        next(it)

    for c in (copy.copy(s), copy.deepcopy(s), s.__deepcopy__(memo={})):
        assert type(c) is owner_cls and c.tolist() == items and c.capacity() == 3
    with pytest.raises(TypeError):
        s.__deepcopy__(None)
    with pytest.raises(TypeError):
        cls(None)
    with pytest.raises(TypeError):
        cls(items)  # only container instances, never a temporary made from a list

    if writable:
        s[0] = items[2]
        assert a[0] == items[2]
        with pytest.raises(IndexError):
            s[3] = items[0]
    else:
        for index in (0, 3):
            with pytest.raises(TypeError, match="Cannot modify a const Span"):
                s[index] = items[0]
        assert a.tolist() == items
    with pytest.raises(TypeError):
        s[0] = object()


@pytest.mark.parametrize("name,owner,items,writable,layout", [s for s in SPANS if s[4]], ids=lambda x: x)
def test_numeric_spans(name, owner, items, writable, layout):
    dtype, k_ = layout
    a = getattr(k, owner)(items)
    s = getattr(k, name)(a)
    mv = memoryview(s)
    assert mv.readonly == (not writable) and mv.itemsize == np.dtype(dtype).itemsize
    assert mv.shape == ((3,) if k_ == 1 else (3, k_))
    array = s.__array__()
    assert array.dtype == dtype and array.shape == (3 * k_,) and array.base is s
    assert array.flags.writeable == writable
    assert s.__array__(dtype=np.float32, copy=True).dtype == dtype
    if writable:
        request_writable_buffer(s)
        array[0] = 42
        assert np.asarray(a if k_ == 1 else [x.tolist() for x in a]).ravel()[0] == 42
    else:
        with pytest.raises(BufferError, match="Writable buffer requested for readonly storage"):
            request_writable_buffer(s)
    mv.release()
    empty = getattr(k, name)()
    assert empty.__array__().shape == (0,) and empty.__array__().base is None
    assert memoryview(empty).shape == ((0,) if k_ == 1 else (0, k_))


def test_byte_spans_read_chars_as_latin1_and_buffers_as_signed():
    s = k.SpanConstChar(k.DynamicArrayChar(["\xff"]))
    assert s[0] == "\xff" and s.tolist() == ["\xff"] and s.__array__().tolist() == [-1]
    assert k.SpanConstUint8(k.DynamicArrayUint8([255])).tolist() == [255]
    with pytest.raises(ValueError):
        s[0] = "ab"
    with pytest.raises(TypeError):
        k.SpanConstUint8(k.DynamicArrayUint8([1]))[0] = 300


def test_element_objects_of_spans():
    a = k.DynamicArrayReal2([k.Real2(1, 2)])
    s = k.SpanReal2(a)
    v = s[0]
    assert s[0] is v
    v[1] = 5.0
    assert a[0] == k.Real2(1, 5)
    s[0] = (7.0, 8.0)
    assert a[0] == k.Real2(7, 8)
    with pytest.raises(TypeError):
        s[0] = (1.0, 2.0, 3.0)
    del s, a
    assert v == k.Real2(7, 8)  # keeps the span, and so the container, alive

    a = k.DynamicArrayReal3([k.Real3(1, 2, 3), k.Real3(4, 5, 6)])
    c = k.SpanConstReal3(a)[1]
    c[0] = 9.0
    assert a[1] == k.Real3(4, 5, 6)  # const spans hand out copies

    t = k.DynamicArrayTransformRT([tr(1, 2, 3)])
    k.SpanTransformRT(t)[0].rotation = k.Quaternion(1, 0, 0, 0)
    assert t[0].rotation == k.Quaternion(1, 0, 0, 0)
    assert type(iter(k.SpanTransformRT(t))) is type(iter(t))
    assert type(iter(k.SpanConstTransformRT(t))) is not type(iter(t))


def test_string_span_decoding():
    a = k.DynamicArrayString([b"a\x00b", b"\xc3\x28"])
    s = k.SpanConstString(a)
    assert s[0] == "a\x00b"
    with pytest.raises(UnicodeDecodeError):
        s[1]
    with pytest.raises(UnicodeDecodeError):
        s.tolist()
    assert copy.copy(s) == a


def test_spans_have_no_value_members():
    s = k.SpanConstReal(k.DynamicArrayReal([1.0]))
    assert s != k.SpanConstReal(k.DynamicArrayReal([1.0]))
    with pytest.raises(TypeError):
        pickle.dumps(s)
    for member in ("append", "extend", "clear", "size", "capacity", "resize"):
        assert not hasattr(s, member)
    with pytest.raises(BufferError, match=r"pybind11_getbuffer\(\): Internal error"):
        memoryview(k.SpanConstTransformRT())


def test_spans_returned_by_bound_functions_become_span_objects():
    probes = pytest.importorskip("kelvo_test_probes")
    s = probes.static_real_span()
    assert type(s) is k.SpanConstReal and s.tolist() == [1.0, 2.0, 3.0]
    assert s.__array__().tolist() == [1.0, 2.0, 3.0] and not s.__array__().flags.writeable
    # And span objects pass to engine calls without a copy.
    values, address = probes.real_span(s)
    assert values == [1.0, 2.0, 3.0] and address == s.__array__().ctypes.data


def test_span_of_dof_infos_hands_out_copies():
    # ArticulatedDofInfo has no value equality, so it is not in the table above.
    a = k.DynamicArrayArticulatedDofInfo(2)
    s = k.SpanConstArticulatedDofInfo(a)
    assert len(s) == 2 and type(s[0]) is k.ArticulatedDofInfo and s[0] is not s[0]
    assert type(copy.copy(s)) is k.DynamicArrayArticulatedDofInfo and len(copy.copy(s)) == 2
    with pytest.raises(TypeError, match="Cannot modify a const Span"):
        s[0] = k.ArticulatedDofInfo()
