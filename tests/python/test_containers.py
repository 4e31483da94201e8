"""The DynamicArray<Name> container classes: one table of cases, every member."""
import copy
import json
import pickle
from dataclasses import dataclass, field

import numpy as np
import pytest

import kelvo_physics_double as k


def swap_first(v):
    v[0] = v[1]


@dataclass
class Case:
    name: str
    type_name: str  # short reflected array name of __repr__
    samples: list  # three distinct elements, as Python objects
    default: object
    dtype: object = None  # numeric classes only
    convertible: list = field(default_factory=list)  # items that convert to samples[0]
    picklable: bool = True  # a container pickles only when its elements do
    mutate: object = None  # changes an element object in place (class elements only)
    module: object = k  # the module that registers the class


    @property
    def cls(self):
        return getattr(self.module, self.name)

    @property
    def numeric(self):
        return self.dtype is not None


def tr(x, y, z):
    return k.TransformRT(k.Real3(x, y, z))


CASES = [
    Case("DynamicArrayBool", "DynamicArray<bool>", [True, False, True], False, np.bool_, [1]),
    Case("DynamicArrayChar", "DynamicArray<int8>", ["a", "b", "\xe9"], "\x00", np.int8, [b"a"]),
    Case("DynamicArrayColor", "DynamicArray<NdArray<uint8,4>>", [k.Color(1, 2, 3, 4), k.Color(5, 6, 7, 8),
                                                                 k.Color(255, 0, 0, 255)], k.Color(), None,
         [(1, 2, 3, 4)], mutate=swap_first),
    Case("DynamicArrayInt", "DynamicArray<int32>", [1, -2, 2147483647], 0, np.int32, [np.int64(1)]),
    Case("DynamicArrayReal", "DynamicArray<double>", [1.5, -2.0, 3.25], 0.0, np.float64, [np.float32(1.5)]),
    Case("DynamicArrayReal2", "DynamicArray<NdArray<double,2>>", [k.Real2(1, 2), k.Real2(3, 4), k.Real2(5, 6)],
         k.Real2(), None, [(1.0, 2.0)], mutate=swap_first),
    Case("DynamicArrayReal3", "DynamicArray<NdArray<double,3>>", [k.Real3(1, 2, 3), k.Real3(4, 5, 6),
                                                                  k.Real3(7, 8, 9)], k.Real3(), None, [[1, 2, 3]],
         mutate=swap_first),
    Case("DynamicArrayString", "DynamicArray<DynamicString>", ["a", "", "a name longer than fifteen bytes"], "",
         None, [b"a"]),
    Case("DynamicArrayTransformRT", "DynamicArray<TransformRT>", [tr(1, 2, 3), tr(4, 5, 6), tr(7, 8, 9)],
         k.TransformRT.identity(), mutate=lambda v: setattr(v, "rotation", k.Quaternion(1, 0, 0, 0))),
    Case("DynamicArrayUint8", "DynamicArray<uint8>", [1, 2, 255], 0, np.uint8, [np.uint8(1)]),
    # Containers of records and enumerations.
    Case("DynamicArrayArticulatedCycleJoint", "DynamicArray<ArticulatedCycleJoint>",
         [k.ArticulatedCycleJoint(child=1, parent=2), k.ArticulatedCycleJoint(child=3),
          k.ArticulatedCycleJoint(parent=9)], k.ArticulatedCycleJoint(), picklable=False,
         mutate=lambda v: setattr(v, "child", 42)),
    Case("DynamicArrayArticulatedJointFrictionParams", "DynamicArray<ArticulatedJointFrictionParams>",
         [k.ArticulatedJointFrictionParams(viscous=1.5), k.ArticulatedJointFrictionParams(viscous=2.5),
          k.ArticulatedJointFrictionParams(viscous=3.5)], k.ArticulatedJointFrictionParams(), picklable=False,
         mutate=lambda v: setattr(v, "viscous", -1.0)),
    Case("DynamicArrayArticulatedJointType", "DynamicArray<ArticulatedJointType>",
         [k.ArticulatedJointType.REVOLUTE, k.ArticulatedJointType.CYCLE, k.ArticulatedJointType.FREE],
         k.ArticulatedJointType.FREE),
    Case("DynamicArrayRoutingElement", "DynamicArray<RoutingElement>",
         [k.RoutingElement(index=1), k.RoutingElement(index=2, coefficient=0.5), k.RoutingElement(index=3)],
         k.RoutingElement(), picklable=False, mutate=lambda v: setattr(v, "index", 42)),
    Case("DynamicArrayActorHandle", "DynamicArray<ActorHandle>",
         [k.ActorHandle(value=1), k.ActorHandle(value=2), k.ActorHandle(value=2**40)], k.ActorHandle(),
         picklable=False, mutate=lambda v: setattr(v, "value", 42)),
    Case("DynamicArrayBlendingData", "DynamicArray<BlendingData>",
         [k.BlendingData(weights=[0.5, 0.5], indices=[1, 2], source_shape="a source shape name longer than 15"),
          k.BlendingData(weights=[1.0]), k.BlendingData(source_shape="b")], k.BlendingData(), picklable=False,
         mutate=lambda v: setattr(v, "source_shape", "changed")),
]


def prefab_record(cls, field, values, changed, module=k.prefab):
    """The case of the container of `cls` records: samples differ in `field`, mutate sets it to `changed`."""
    name = cls.__name__
    return Case("DynamicArray" + name, "DynamicArray<%s>" % name, [cls(**{field: v}) for v in values], cls(),
                picklable=False, mutate=lambda v: setattr(v, field, changed), module=module)


P = k.prefab
# Containers of prefab records (and of the engine records that prefab records list). The elements of
# DynamicArrayPoseControllerPrefab, DynamicArrayPrefabReference and DynamicArraySoftSkinnedActorPrefab
# compare by identity in Python; test_prefab_records.py covers those three.
CASES += [
    prefab_record(k.ArticulatedCycleJointParams, "child_link", [1, 2, 3], 42, k),
    prefab_record(k.PoseTrackingParams, "stiffness", [1.0, 2.0, 3.0], 42.0, k),
    prefab_record(k.ArticulatedJointParams, "name", ["a", "b", "a joint name longer than 15 bytes"], "c", k),
    prefab_record(k.ArticulatedLinkParams, "parent_link", [0, 1, 2], 42, k),
    prefab_record(k.SoftActorParams, "layer", ["a", "b", "c"], "changed", k),
    prefab_record(P.RigidActorPrefab, "shape_file", ["a.obj", "b.obj", "a shape file name longer than 15"], "c"),
    prefab_record(P.SoftActorPrefab, "flow_file", ["a", "b", "c"], "changed"),
    prefab_record(P.ArticulatedJointPrefab, "name", ["a", "b", "c"], "changed"),
    prefab_record(P.ArticulatedLinkPrefab, "parent_link", [0, 1, 2], 42),
    prefab_record(P.ArticulatedActorPrefab, "scale", [1.5, 2.0, 3.0], 42.0),
    prefab_record(P.ActorContactEntry, "actors", [["a", "b"], ["b", "a"], ["a", "a"]], ["c", "c"]),
    prefab_record(P.LayerContactEntry, "layers", [["a", "b"], ["b", "a"], ["a", "a"]], ["c", "c"]),
] + [
    prefab_record(getattr(P, name), field, [v(1), v(2), v(3)], v(42)) for name, field, v in [
        ("RigidSphericalJointConstraintPrefab", "actor_name_a", str),
        ("RigidPrismaticJointConstraintPrefab", "actor_name_b", str),
        ("DeformableNodeToDeformableNodeConstraintPrefab", "node_index_a", int),
        ("DeformableNodeToRigidConstraintPrefab", "rigid_actor_name", str),
        ("JointRotationRangeConstraintPrefab", "damping", float),
        ("RigidPivotPositionConstraintPrefab", "actor_name", str),
        ("RigidPivotToRigidTargetConstraintPrefab", "actor_name", str),
        ("RigidPivotRotationConstraintPrefab", "stiffness", float),
        ("DeformableNodePositionConstraintPrefab", "actor_name", str),
        ("JointRotationTrackingConstraintPrefab", "saturation", float),
        ("ArticulatedSingleDofTargetConstraintPrefab", "target_value", float),
        ("Articulated3dRotationTargetConstraintPrefab", "joint_index", int),
        ("ArticulatedSingleDofRangeConstraintPrefab", "max_value", float),
        ("Articulated3dRotationRangeConstraintPrefab", "actor_name", str),
    ]
]
IDS = [c.name for c in CASES]
NUMERIC = [c for c in CASES if c.numeric]

SPANS = {
    # span class: (owning class, writable)
    "SpanConstChar": ("DynamicArrayChar", False),
    "SpanConstColor": ("DynamicArrayColor", False),
    "SpanConstInt": ("DynamicArrayInt", False),
    "SpanConstReal": ("DynamicArrayReal", False),
    "SpanConstReal3": ("DynamicArrayReal3", False),
    "SpanConstString": ("DynamicArrayString", False),
    "SpanConstTransformRT": ("DynamicArrayTransformRT", False),
    "SpanConstUint8": ("DynamicArrayUint8", False),
    "SpanReal": ("DynamicArrayReal", True),
    "SpanReal2": ("DynamicArrayReal2", True),
    "SpanTransformRT": ("DynamicArrayTransformRT", True),
    "SpanActor": ("DynamicArrayActor", True),
    "SpanConstActor": (None, True),
    "SpanConstActorConst": (None, False),
    "SpanConstActorHandle": ("DynamicArrayActorHandle", False),
    "SpanConstArticulatedCycleJoint": ("DynamicArrayArticulatedCycleJoint", False),
    "SpanConstArticulatedDofInfo": ("DynamicArrayArticulatedDofInfo", False),
    "SpanConstArticulatedJointFrictionParams": ("DynamicArrayArticulatedJointFrictionParams", False),
    "SpanConstArticulatedJointType": ("DynamicArrayArticulatedJointType", False),
    "SpanConstPoseConstraintInfo": ("DynamicArrayPoseConstraintInfo", False),
    "SpanConstraintConst": ("DynamicArrayConstraint", False),
}


def full(case):
    return case.cls(case.samples)


# ---------------------------------------------------------------------------------------------
# Registration.
# ---------------------------------------------------------------------------------------------

def test_the_table_covers_every_container_class():
    registered = {n for m in (k, k.prefab) for n in dir(m) if n.startswith("DynamicArray")}
    # ArticulatedDofInfo, ContactPoint and NodeContactForce have no equality and BlendingDataView elements are
    # views that refuse copies: their containers are exercised in the record and contact tests, as are those of
    # prefab elements compared by identity.
    # DynamicArrayActor and DynamicArrayConstraint hold engine objects: test_actor_containers.py. PoseConstraintInfo
    # has no equality either: test_articulated_structure.py.
    assert registered - {"DynamicArrayActor", "DynamicArrayConstraint",
                         "DynamicArrayArticulatedDofInfo", "DynamicArrayBlendingDataView", "DynamicArrayContactPoint",
                         "DynamicArrayNodeContactForce", "DynamicArrayPoseConstraintInfo",
                         "DynamicArrayPoseControllerPrefab",
                         "DynamicArrayPrefabReference", "DynamicArraySoftSkinnedActorPrefab"} == set(IDS)


def test_every_class_is_registered_on_its_module():
    for name, module in [(c.name, c.module) for c in CASES] + [(s, k) for s in SPANS]:
        cls = getattr(module, name)
        assert cls.__name__ == name
        assert cls.__module__ == module.__name__
        others = [m for m in (k, k.prefab, k.experimental) if m is not module]
        assert not any(hasattr(m, name) for m in others)


# ---------------------------------------------------------------------------------------------
# Construction and the sequence protocol.
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_construction(case):
    empty = case.cls()
    assert (len(empty), empty.size(), empty.capacity(), empty.empty(), bool(empty)) == (0, 0, 0, True, False)

    sized = case.cls(3)
    assert sized.tolist() == [case.default] * 3 and sized.capacity() == 3
    assert case.cls(True).tolist() == [case.default]

    filled = case.cls(size=2, value=case.samples[1])
    assert filled.tolist() == [case.samples[1]] * 2 and filled.capacity() == 2

    a = case.cls(case.samples)
    assert a.tolist() == case.samples and a.capacity() == 3 and bool(a)
    assert case.cls(tuple(case.samples)).tolist() == case.samples
    assert case.cls(sequence=case.samples).tolist() == case.samples
    b = case.cls(a)
    assert b.tolist() == case.samples
    b[0] = case.samples[1]
    assert a[0] == case.samples[0]
    for item in case.convertible:
        assert case.cls([item])[0] == case.samples[0]

    for bad in (-1, 2.0):
        with pytest.raises(TypeError):
            case.cls(bad)
    for bad in ({}, (x for x in case.samples), {1, 2}):
        with pytest.raises(TypeError):
            case.cls(bad)
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class .object.>"):
        case.cls([case.samples[0], object()])


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_subclasses_construct_and_methods_refuse_a_stray_self(case):
    class Derived(case.cls):
        pass

    value = case.samples[1]
    for derived, items in ((Derived(), []), (Derived(2, value), [value] * 2), (Derived(case.samples), case.samples)):
        assert type(derived) is Derived and derived.tolist() == items

    never_initialised = case.cls.__new__(case.cls)
    for method, args in (("append", (value,)), ("__setitem__", (0, value)), ("resize", (1, value)),
                         ("__reduce__", ())):
        for self in (3, never_initialised):
            with pytest.raises(TypeError):
                getattr(case.cls, method)(self, *args)


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_sizes_whose_byte_count_overflows_are_refused(case):
    with pytest.raises(MemoryError):
        case.cls(2**63)
    a = case.cls(case.samples)
    with pytest.raises(MemoryError):
        a.reserve(2**64 - 1)
    with pytest.raises(MemoryError):
        a.resize(2**63)
    assert a.tolist() == case.samples and a.capacity() == 3


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_indexing(case):
    a = full(case)
    assert [a[i] for i in range(3)] == case.samples
    assert a[True] == case.samples[1]
    assert a[np.uint64(2)] == case.samples[2]
    with pytest.raises(IndexError) as error:
        a[3]
    assert str(error.value) == ""
    for bad in (-1, 1.0, slice(0, 2), "0"):
        with pytest.raises(TypeError):
            a[bad]
    a[0] = case.samples[2]
    assert a[0] == case.samples[2]
    a[1] = a[2]
    assert a.tolist() == [case.samples[2], case.samples[2], case.samples[2]]
    with pytest.raises(IndexError):
        a[3] = case.samples[0]
    with pytest.raises(TypeError):
        a[0] = object()


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_iteration(case):
    a = full(case)
    it = iter(a)
    assert iter(it) is it
    assert type(it).__name__ == "iterator"
    assert type(iter(case.cls())) is type(it)
    a.append(case.samples[0])  # within the iterator's range only the first three are visited
    assert list(it) == case.samples
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
    assert list(case.cls()) == []
    assert case.samples[1] in a and list(reversed(a))[0] == case.samples[0]


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_growth_rules(case):
    a = case.cls()
    capacities = []
    for _ in range(13):
        a.append(case.samples[0])
        capacities.append(a.capacity())
    assert capacities[0] == 8 and capacities[8] == 12 and capacities[12] == 18

    a = case.cls()
    a.extend(case.samples + case.samples[:2])
    assert a.capacity() == 5
    a = case.cls(8)
    a.extend(case.samples + case.samples[:2])
    assert (len(a), a.capacity()) == (13, 13)

    a = full(case)
    a.extend(a)
    assert a.tolist() == case.samples * 2 and a.capacity() == 6

    a = case.cls()
    a.resize(3)
    assert a.capacity() == 3 and a.tolist() == [case.default] * 3
    a = case.cls(0)
    a.resize(3)
    assert a.capacity() == 8
    a = case.cls(10)
    a.resize(11)
    assert a.capacity() == 15
    a = case.cls(10)
    a.resize(size=20, value=case.samples[1])
    assert a.capacity() == 20 and a[10] == case.samples[1] and a[9] == case.default
    a.resize(1)
    assert len(a) == 1 and a.capacity() == 20
    a.reserve(5)
    assert a.capacity() == 20
    a.reserve(capacity=100)
    assert a.capacity() == 100
    a.clear()
    assert len(a) == 0 and a.capacity() == 100 and a.empty()

    for bad in (-1, 2.0):
        with pytest.raises(TypeError):
            a.reserve(bad)
        with pytest.raises(TypeError):
            a.resize(bad)
    with pytest.raises(TypeError):
        a.extend(x for x in case.samples)
    with pytest.raises(TypeError):
        a.extend({1: 2})


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_extend_keeps_items_before_a_failing_one(case):
    a = case.cls()
    with pytest.raises(RuntimeError, match="Unable to cast"):
        a.extend([case.samples[0], object()])
    assert a.tolist() == [case.samples[0]]


@pytest.mark.parametrize("case", [c for c in CASES if not c.numeric and c.name != "DynamicArrayString"],
                         ids=lambda c: c.name)
def test_none_items_of_class_elements_never_append_twice(case):
    a = case.cls([case.samples[0]])
    with pytest.raises(TypeError):
        a.extend([case.samples[1], None])
    assert a.tolist() == [case.samples[0]]
    with pytest.raises(TypeError):
        a.append(None)
    with pytest.raises(TypeError):
        case.cls([case.samples[0], None])


# ---------------------------------------------------------------------------------------------
# Lists, text, equality, copies, pickling, implicit conversion.
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_tolist_returns_independent_copies(case):
    a = full(case)
    items = a.tolist()
    assert type(items) is list and items == case.samples
    if hasattr(items[0], "__setitem__") and not isinstance(items[0], str):
        items[0][0] = items[0][1]
        assert a[0] == case.samples[0]
    a[0] = case.samples[1]
    assert items[0] != a[0] or case.samples[0] == case.samples[1]


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_text(case):
    a = full(case)
    text = str(a)
    assert repr(a) == "%s(%s)" % (case.type_name, text)
    assert not text.endswith(("\n", "\r"))
    assert len(json.loads(text)) == 3
    assert str(case.cls()) == "[]" and repr(case.cls()) == case.type_name + "([])"


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_equality(case):
    a, b = full(case), full(case)
    assert a == b and not (a != b)
    assert case.cls() == case.cls()
    assert a == case.samples and a == tuple(case.samples)
    assert a != case.samples[:2] and not (a == case.samples[:2])
    assert a != case.cls(case.samples[1:] + case.samples[:1])
    assert not (a == 5) and a != 5 and not (a == None)  # noqa: E711
    assert a != [object(), object(), object()]
    with pytest.raises(TypeError):
        hash(a)


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_copies(case):
    a = case.cls(case.samples)
    a.reserve(100)
    memo = {}
    for c in (copy.copy(a), copy.deepcopy(a), a.__deepcopy__(memo)):
        assert type(c) is case.cls and c == a and c.capacity() == 3
        c[0] = case.samples[1]
        assert a[0] == case.samples[0]
    assert memo == {}
    with pytest.raises(TypeError):
        a.__deepcopy__(5)
    assert case.cls().__copy__().capacity() == 0


def test_pickling_in_a_fresh_interpreter(fresh_python):
    picklable = [c for c in CASES if c.picklable]
    for c in CASES:
        if not c.picklable:
            with pytest.raises(TypeError, match="cannot pickle"):
                pickle.dumps(full(c))
    payloads = {c.name: pickle.dumps(full(c)) for c in picklable}
    payloads["empty"] = pickle.dumps(k.DynamicArrayReal())
    code = (
        "import pickle, kelvo_physics_double as k\n"
        f"payloads = {payloads!r}\n"
        "for name, data in payloads.items():\n"
        "    a = pickle.loads(data)\n"
        "    print(name, type(a).__name__, repr(str(a)))\n"
    )
    result = fresh_python(code)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    expected = [f"{c.name} {c.name} {str(full(c))!r}" for c in picklable]
    assert lines == expected + ["empty DynamicArrayReal '[]'"]


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_reduce(case):
    a = full(case)
    cls, (payload,) = a.__reduce__()
    assert cls is case.cls
    if case.numeric and case.name != "DynamicArrayChar":
        assert isinstance(payload, np.ndarray) and payload.dtype == case.dtype
        a[0] = case.samples[1]  # a snapshot, not a view
        assert payload.tolist() == case.samples
    else:
        assert payload == case.samples
    del a
    assert cls(payload).tolist() == case.samples


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_sequences_convert_where_a_container_is_expected(case):
    # __eq__ takes a container; a tuple or list converts into a temporary one.
    assert full(case) == tuple(case.samples)
    span_name = {"DynamicArrayReal": "SpanConstReal", "DynamicArrayInt": "SpanConstInt"}.get(case.name)
    if span_name:
        # A span only views container instances, never a temporary converted from a list.
        with pytest.raises(TypeError):
            getattr(k, span_name)(case.samples)


# ---------------------------------------------------------------------------------------------
# Numeric containers.
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("case", NUMERIC, ids=lambda c: c.name)
def test_numpy_and_buffer(case):
    a = full(case)
    array = a.__array__()
    assert array.dtype == case.dtype and array.shape == (3,)
    array[0] = array[1]
    assert a[0] == case.samples[0]  # __array__ copies
    assert a.__array__(copy=False).base is None
    assert a.__array__(np.float32).dtype == np.float32

    view = np.asarray(a)  # buffer: no copy
    assert view.dtype == case.dtype and not view.flags.owndata
    view[0] = view[1]
    assert a[0] == case.samples[1]
    del view
    mv = memoryview(a)
    assert (mv.format, mv.itemsize, mv.shape, mv.readonly) == (
        np.dtype(case.dtype).char if case.dtype is not np.bool_ else "?", np.dtype(case.dtype).itemsize, (3,), False)
    mv.release()
    empty = case.cls()
    assert np.asarray(empty).shape == (0,) and empty.__array__().dtype == case.dtype
    assert memoryview(empty).shape == (0,)


def test_buffer_of_non_numeric_containers_is_refused():
    for case in CASES:
        if not case.numeric:
            with pytest.raises(BufferError, match=r"pybind11_getbuffer\(\): Internal error"):
                memoryview(full(case))
            assert not hasattr(case.cls, "__array__")


def test_numeric_construction_from_numpy_copies_in_one_block():
    data = np.arange(1000, dtype=np.float64)
    a = k.DynamicArrayReal(data)
    assert a.capacity() == 1000 and a.tolist() == data.tolist()
    data[0] = 7
    assert a[0] == 0.0
    a.extend(np.ones(3))
    assert len(a) == 1003 and a.capacity() == 1003
    assert k.DynamicArrayInt(np.array([1, -2], dtype=np.int32)).tolist() == [1, -2]
    assert k.DynamicArrayInt(np.array([1, -2], dtype=np.int64)).tolist() == [1, -2]  # item by item
    assert k.DynamicArrayUint8(b"hi").tolist() == [104, 105]
    assert k.DynamicArrayReal(np.arange(6.0)[::2]).tolist() == [0.0, 2.0, 4.0]  # strided: item by item
    with pytest.raises(RuntimeError, match="Unable to cast"):
        k.DynamicArrayInt([1, 2.5])


def test_numeric_element_conversions():
    b = k.DynamicArrayBool()
    b.append(2)
    b.append(None)
    assert b.tolist() == [True, False]
    with pytest.raises(TypeError):
        b.append("x")
    assert k.DynamicArrayBool(2, np.bool_(True)).tolist() == [True, True]

    i = k.DynamicArrayInt()
    i.append(2147483647)
    for bad in (2147483648, 1.0):
        with pytest.raises(TypeError):
            i.append(bad)
    u = k.DynamicArrayUint8()
    u.append(255)
    for bad in (256, -1):
        with pytest.raises(TypeError):
            u.append(bad)
    r = k.DynamicArrayReal()
    r.append(1)
    assert r[0] == 1.0 and type(r[0]) is float


def test_bool_elements_read_any_nonzero_byte_as_true():
    a = k.DynamicArrayBool([False, True, False])
    memoryview(a).cast("B")[0] = 2
    assert a[0] is True and a.tolist() == [True, True, False] and list(a) == [True, True, False]
    assert a.__array__().tolist() == [True, True, False]
    assert str(a).split() == ["[", "true,", "true,", "false", "]"]
    assert a != k.DynamicArrayBool([True, True, False])  # stored bytes differ
    assert a == copy.copy(a)


def test_char_elements():
    a = k.DynamicArrayChar("ab\xe9")
    assert a.tolist() == ["a", "b", "\xe9"] and len(a) == 3
    assert a.__array__().tolist() == [97, 98, -23]
    assert memoryview(a).tolist() == [97, 98, -23]
    assert json.loads(str(a)) == [97, 98, -23]
    for value, message in (("\u20ac", "Character code point not in range"),
                           ("ab", "Expected a character, but multi-character string found"),
                           ("", "Cannot convert empty string to a character"),
                           (None, "Cannot convert None to a character")):
        with pytest.raises(ValueError, match=message):
            a.append(value)
    with pytest.raises(ValueError):
        a[10] = "ab"  # the character is converted before the index is checked
    with pytest.raises(RuntimeError, match="Unable to cast"):
        k.DynamicArrayChar(b"hi")
    with pytest.raises(TypeError):
        a.append(5)


def test_real_nan():
    a = k.DynamicArrayReal([float("nan")])
    assert a != a and not (a == a)
    for text in (repr, str):
        with pytest.raises(OverflowError, match="json: !finite"):
            text(a)
    assert k.DynamicArrayReal([0.0]) == k.DynamicArrayReal([-0.0])


# ---------------------------------------------------------------------------------------------
# Strings and class elements.
# ---------------------------------------------------------------------------------------------

def test_string_elements():
    a = k.DynamicArrayString(["a", b"b\x00c", bytearray(b"d")])
    assert a.tolist() == ["a", "b\x00c", "d"]
    assert k.DynamicArrayString("xy").tolist() == ["x", "y"]
    a.append(b"\xc3\x28")  # not UTF-8: stored, but cannot be read as str
    with pytest.raises(UnicodeDecodeError):
        a[3]
    with pytest.raises(UnicodeDecodeError):
        a.tolist()
    it = iter(a)
    assert [next(it) for _ in range(3)] == ["a", "b\x00c", "d"]
    with pytest.raises(UnicodeDecodeError):
        next(it)
    assert copy.copy(a) == a
    with pytest.raises(TypeError):
        a.append(5)
    with pytest.raises(TypeError):
        a.append(None)
    assert a == ["a", b"b\x00c", "d", b"\xc3\x28"]


@pytest.mark.parametrize("case", [c for c in CASES if c.mutate], ids=lambda c: c.name)
def test_class_elements_are_views(case):
    a = full(case)
    view = a[0]
    assert a[0] is view
    assert type(view) is type(case.samples[0])
    case.mutate(view)
    expected = copy.copy(case.samples[0])
    case.mutate(expected)
    assert a[0] == expected and a.tolist()[0] == expected
    del a
    assert view == expected  # the view keeps the container alive
    b = full(case)
    for item, sample in zip(b, case.samples):
        assert item == sample
