"""Views into containers never reach freed memory: operations that would move, free or destroy
viewed elements raise BufferError while the views live, and work again once they are gone.

Without the pins, each refused operation below frees the storage that the view then reads or
writes, which the AddressSanitizer build reports as a use after free."""
import gc

import numpy as np
import pytest

import kelvo_physics_double as k


def full_real():
    return k.DynamicArrayReal([1.0, 2.0, 3.0])


def full_transforms():
    return k.DynamicArrayTransformRT([k.TransformRT(k.Real3(i, 0, 0)) for i in range(3)])


def full_strings():
    return k.DynamicArrayString(["a name longer than the inline buffer", "b", "c"])


# How a view is made: (name, container factory, make view, read through the view).
VIEWS = [
    ("element view", full_transforms, lambda a: a[0], lambda v: v.translation[0]),
    ("nested view", full_transforms, lambda a: a[0].rotation, lambda v: v[3]),
    ("iterated element", full_transforms, lambda a: next(iter(a)), lambda v: v.translation[0]),
    ("memoryview", full_real, memoryview, lambda v: v[0]),
    ("numpy.asarray", full_real, np.asarray, lambda v: v[0]),
    ("span", full_real, k.SpanReal, lambda v: v[0]),
    ("span element", full_transforms, lambda a: k.SpanTransformRT(a)[0], lambda v: v.translation[0]),
    ("span __array__", full_real, lambda a: k.SpanConstReal(a).__array__(), lambda v: v[0]),
    ("string span", full_strings, k.SpanConstString, lambda v: v[0]),
]

# Operations that move or free every element: (name, operation).
MOVING = [
    ("append past the capacity", lambda a: [a.append(a.tolist()[0]) for _ in range(2)]),
    ("extend", lambda a: a.extend(a.tolist() * 4)),
    ("extend with itself", lambda a: a.extend(a)),
    ("reserve", lambda a: a.reserve(100)),
    ("resize larger", lambda a: a.resize(50)),
    ("resize smaller", lambda a: a.resize(0)),
    ("clear", lambda a: a.clear()),
]


@pytest.mark.parametrize("operation", [m[1] for m in MOVING], ids=[m[0] for m in MOVING])
@pytest.mark.parametrize("make,view,read", [v[1:] for v in VIEWS], ids=[v[0] for v in VIEWS])
def test_views_refuse_moving_their_storage(make, view, read, operation):
    a = make()
    v = view(a)
    before = read(v)
    with pytest.raises(BufferError, match="while views of it exist"):
        operation(a)
    assert read(v) == before  # still the live element
    assert len(a) == 3
    del v
    gc.collect()
    operation(a)  # allowed again once the view is gone


def test_growth_within_the_capacity_keeps_views_valid():
    a = k.DynamicArrayReal([1.0, 2.0])
    a.reserve(10)
    mv = memoryview(a)
    a.append(3.0)
    a.extend([4.0, 5.0])
    a[0] = 9.0
    assert mv[0] == 9.0 and len(mv) == 2


def test_replacing_an_element_that_owns_storage_is_refused_while_viewed():
    a = full_strings()
    s = k.SpanConstString(a)
    with pytest.raises(BufferError):
        a[0] = "x"
    assert s[0] == "a name longer than the inline buffer"
    del s
    a[0] = "x"
    # Trivially copyable elements are assigned in place, views see the new value.
    t = full_transforms()
    v = t[0]
    t[0] = k.TransformRT(k.Real3(7, 7, 7))
    assert v.translation[0] == 7


def test_iterators_hold_an_index_not_a_pointer():
    a = k.DynamicArrayReal([1.0, 2.0, 3.0])
    it = iter(a)
    assert next(it) == 1.0
    a.clear()  # an iterator is no view: it only stops
    with pytest.raises(StopIteration):
        next(it)
    a.extend([5.0, 6.0])
    with pytest.raises(StopIteration):
        next(it)

    b = k.DynamicArrayString(["x" * 40, "y" * 40])
    it = iter(b)
    b.resize(1)
    b.reserve(100)
    assert list(it) == ["x" * 40]


def test_views_keep_their_container_alive():
    a = k.DynamicArrayReal([1.0, 2.0])
    arr = np.asarray(k.SpanReal(a))
    mv = memoryview(k.DynamicArrayInt([4, 5]))
    view = k.DynamicArrayColor([(1, 2, 3, 4)])[0]
    del a
    gc.collect()
    arr[1] = 8.0
    assert arr.tolist() == [1.0, 8.0] and mv.tolist() == [4, 5] and view == k.Color(1, 2, 3, 4)


def test_pins_are_released_with_their_views():
    a = full_transforms()
    views = [a[0], a[1], k.SpanTransformRT(a), memoryview(k.DynamicArrayReal([1.0]))]
    del views
    gc.collect()
    a.clear()
    a.reserve(1000)


def test_numpy_views_of_a_container_follow_writes_and_refuse_growth():
    a = k.DynamicArrayReal(np.zeros(4))
    arr = np.asarray(a)
    arr += 1.0
    assert a.tolist() == [1.0] * 4
    with pytest.raises(BufferError):
        a.append(2.0)
    del arr
    a.append(2.0)
    assert len(a) == 5
