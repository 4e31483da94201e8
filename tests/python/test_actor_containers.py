"""Containers and spans of engine actors: DynamicArrayActor, SpanActor, SpanConstActor, SpanConstActorConst.

Their elements are non-owning pointers: an element reads as the actor's Python object (the same object while it
lives) or None, compares by identity, and copies copy the pointers only."""
import copy
import pickle

import pytest

import kelvo_physics_double as k


@pytest.fixture
def actors(no_context):
    k.initialize(1)
    scene = k.create_scene("containers")
    shape = k.create_sphere_shape(k.Real3(), 0.5)
    made = [scene.create_rigid_actor(name=n, shape=shape) for n in ("a", "b", "c")]
    yield made
    k.destroy_scene(scene)


def test_array_of_actors_from_sizes_and_sequences(actors):
    a, b, _ = actors
    empty = k.DynamicArrayActor(3)
    assert len(empty) == 3 and empty.capacity() == 3 and list(empty) == [None] * 3
    arr = k.DynamicArrayActor([None, a])
    assert arr[0] is None and arr[1] is a and arr[1] is arr[1]
    assert arr.tolist() == [None, a] and [x for x in arr] == [None, a]
    arr.append(None)
    arr.append(b)
    arr[0] = b
    assert arr.tolist() == [b, a, None, b]
    arr.resize(6)
    assert arr[5] is None
    arr.resize(7, a)
    assert arr[6] is a
    arr.extend(k.DynamicArrayActor([b]))
    assert arr[7] is b
    with pytest.raises(RuntimeError):
        k.DynamicArrayActor([a, 5])
    for bad in (5, "a", k.Real3()):
        with pytest.raises(TypeError):
            arr.append(bad)
        with pytest.raises(TypeError):
            arr[0] = bad
    with pytest.raises(IndexError):
        arr[8]


def test_array_of_actors_equality_copies_and_pickling(actors):
    a, b, c = actors
    x, y = k.DynamicArrayActor([a, b]), k.DynamicArrayActor([a, b])
    assert x == y and not (x != y)
    assert x == [a, b] and x != [a, c] and x != [b, a] and not (x == 5)
    assert k.DynamicArrayActor() == k.DynamicArrayActor() and k.DynamicArrayActor(2) == [None, None]
    for dup in (copy.copy(x), copy.deepcopy(x)):
        assert type(dup) is k.DynamicArrayActor and dup == x and dup[0] is a
        dup.append(c)
        assert len(x) == 2
    cls, args = k.DynamicArrayActor(2).__reduce__()
    assert cls is k.DynamicArrayActor and args == ([None, None],)
    assert pickle.loads(pickle.dumps(k.DynamicArrayActor(2))) == [None, None]
    with pytest.raises(TypeError):
        pickle.dumps(x)  # actors do not pickle
    assert repr(x).startswith("<kelvo_physics_double.DynamicArrayActor object at")
    assert not hasattr(x, "__array__")
    with pytest.raises(BufferError):
        memoryview(x)


def test_actor_elements_outlive_their_scene_and_the_context(no_context):
    k.initialize(1)
    scene = k.create_scene("gone")
    arr = k.DynamicArrayActor([scene.create_rigid_actor(name="a", shape=k.create_sphere_shape(k.Real3(), 0.5))])
    k.destroy_scene(scene)
    k.shutdown()
    # Destroyed actors stay allocated until the process ends: the element still reads as an Actor.
    assert isinstance(arr[0], k.Actor) and arr == arr.tolist()


def test_span_of_actors_views_the_array(actors):
    a, b, c = actors
    arr = k.DynamicArrayActor([a, b, None])
    s = k.SpanActor(arr)
    assert len(s) == 3 and s[0] is a and s[2] is None and list(s) == [a, b, None] and s.tolist() == [a, b, None]
    s[2] = c
    assert arr[2] is c
    s[0] = None
    assert arr[0] is None and s[0] is None
    with pytest.raises(IndexError):
        s[3] = None
    with pytest.raises(TypeError):
        s[0] = 1
    dup = copy.copy(s)
    assert type(dup) is k.DynamicArrayActor and dup == [None, b, c]
    dup[1] = a
    assert s[1] is b
    assert type(copy.deepcopy(k.SpanActor())) is k.DynamicArrayActor
    with pytest.raises(TypeError):
        k.SpanActor([a])  # only a container instance


@pytest.mark.parametrize("name", ["SpanConstActor", "SpanConstActorConst"])
def test_spans_of_const_actors_have_no_container_class(name):
    cls = getattr(k, name)
    s = cls()
    assert len(s) == 0 and list(s) == [] and s.tolist() == []
    with pytest.raises(TypeError):
        cls(k.DynamicArrayActor(1))  # their container type has no Python class
    with pytest.raises(TypeError):
        copy.copy(s)
    if name == "SpanConstActorConst":
        with pytest.raises(TypeError, match="Cannot modify a const Span"):
            s[0] = None
    else:
        with pytest.raises(IndexError):
            s[0] = None
