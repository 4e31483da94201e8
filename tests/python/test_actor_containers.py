"""Containers and spans of engine objects: DynamicArrayActor, SpanActor, SpanConstActor, SpanConstActorConst,
DynamicArrayConstraint and SpanConstraintConst.

Their elements are non-owning pointers: an element reads as the engine object's Python object (the same object
while it lives) or None, compares by identity, and copies copy the pointers only. A destroyed object stays allocated
while a container or an object refers to it, so a stale element still reads as its object and reports Error when
used."""
import copy
import gc
import pickle
import types

import pytest

import kelvo_physics_double as k


def make_objects(scene, kind):
    """Three live engine objects of `kind` and one object of the other kind (never a valid element)."""
    shape = k.create_sphere_shape(k.Real3(), 0.5)
    actors = [scene.create_rigid_actor(name=n, shape=shape, world_from_local=k.TransformRT(translation=k.Real3(x, 0, 0)))
              for x, n in enumerate("abc")]
    if kind == "actor":
        return actors, None
    constraints = [scene.create_rigid_pivot_position_constraint(actor=a.get_handle(), stiffness=10.0) for a in actors]
    return constraints, actors[0]


KINDS = {"actor": k.DynamicArrayActor, "constraint": k.DynamicArrayConstraint}


@pytest.fixture
def scene(no_context):
    k.initialize(1)
    made = k.create_scene("containers")
    yield made
    k.destroy_scene(made)


@pytest.fixture(params=sorted(KINDS))
def objects(request, scene):
    made, other = make_objects(scene, request.param)
    return KINDS[request.param], made, other


def test_array_from_sizes_and_sequences(objects):
    cls, (a, b, _), other = objects
    empty = cls(3)
    assert len(empty) == 3 and empty.capacity() == 3 and list(empty) == [None] * 3
    arr = cls([None, a])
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
    arr.extend(cls([b]))
    assert arr[7] is b
    with pytest.raises(RuntimeError):
        cls([a, 5])
    for bad in (5, "a", k.Real3()) + ((other,) if other is not None else ()):
        with pytest.raises(TypeError):
            arr.append(bad)
        with pytest.raises(TypeError):
            arr[0] = bad
    with pytest.raises(IndexError):
        arr[8]


def test_array_equality_copies_and_pickling(objects):
    cls, (a, b, c), _ = objects
    x, y = cls([a, b]), cls([a, b])
    assert x == y and not (x != y)
    assert x == [a, b] and x != [a, c] and x != [b, a] and not (x == 5)
    assert cls() == cls() and cls(2) == [None, None]
    for dup in (copy.copy(x), copy.deepcopy(x)):
        assert type(dup) is cls and dup == x and dup[0] is a
        dup.append(c)
        assert len(x) == 2
    kind, args = cls(2).__reduce__()
    assert kind is cls and args == ([None, None],)
    assert pickle.loads(pickle.dumps(cls(2))) == [None, None]
    with pytest.raises(TypeError):
        pickle.dumps(x)  # engine objects do not pickle
    assert repr(x).startswith("<kelvo_physics_double.%s object at" % cls.__name__)
    assert not hasattr(x, "__array__")
    with pytest.raises(BufferError):
        memoryview(x)


def test_stale_elements_read_as_their_object_and_report_error(no_context):
    k.initialize(1)
    scene = k.create_scene("gone")
    (doomed, kept, _), _ = make_objects(scene, "constraint")
    constraints = k.DynamicArrayConstraint([doomed, kept])
    actors = k.DynamicArrayActor([kept.get_actor(0)])
    scene.destroy_constraint(doomed)
    assert isinstance(constraints[0], k.Constraint) and constraints[0] is doomed
    with pytest.raises(k.Error, match="destroyed"):
        constraints[0].set_stiffness(5.0)
    assert constraints[0].get_num_actors() == 0 and constraints[0].get_actor(0) is None
    constraints[1].set_stiffness(5.0)  # its neighbour is untouched
    assert constraints[1].get_stiffness() == 5.0

    k.destroy_scene(scene)
    del doomed, kept
    gc.collect()
    k.shutdown()
    # Destroyed actors and constraints stay allocated while the arrays hold them: elements still read as
    # their objects, and using them reports the error.
    assert isinstance(actors[0], k.Actor) and actors == actors.tolist()
    assert all(isinstance(c, k.Constraint) for c in constraints) and constraints == constraints.tolist()
    for c in k.SpanConstraintConst(constraints):
        with pytest.raises(k.Error):
            c.set_stiffness(1.0)
        assert c.get_num_actors() == 0


def test_span_of_actors_views_the_array(scene):
    (a, b, c), _ = make_objects(scene, "actor")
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


def test_span_of_constraints_is_read_only(scene):
    (a, b, c), other = make_objects(scene, "constraint")
    arr = k.DynamicArrayConstraint([a, None, c])
    s = k.SpanConstraintConst(arr)
    assert len(s) == 3 and s[0] is a and s[1] is None and list(s) == [a, None, c] and s.tolist() == [a, None, c]
    arr[1] = b  # the span views the array's storage
    assert s[1] is b
    for index in (0, 10**6):
        with pytest.raises(TypeError, match="Cannot modify a const Span"):
            s[index] = None
    with pytest.raises(TypeError, match="incompatible"):
        s[0] = 1
    with pytest.raises(TypeError):
        s[0] = other  # an actor is not a constraint
    assert list(arr) == [a, b, c]
    for dup in (copy.copy(s), copy.deepcopy(s)):
        assert type(dup) is k.DynamicArrayConstraint and dup == [a, b, c]
    with pytest.raises(IndexError):
        s[3]
    with pytest.raises(TypeError):
        k.SpanConstraintConst([a])  # only a container instance
    assert len(k.SpanConstraintConst()) == 0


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


# What may hold destroyed engine objects past the scene's own bookkeeping, for actors and for constraints: given
# the objects, returns the holder and a function reading its elements back.
HOLDERS = {
    "actor": {
        "actor objects": (lambda actors: list(actors), lambda held: held),
        "array": (lambda actors: k.DynamicArrayActor(actors), lambda held: list(held)),
        "span": (lambda actors: k.SpanActor(k.DynamicArrayActor(actors)), lambda held: list(held)),
        "result": (lambda actors: k.prefab.AddToSceneResult(actors=actors), lambda held: list(held.actors)),
        "filtered result": (lambda actors: k.prefab.AddToSceneResult(actors=actors).filter(k.ActorType.RIGID),
                            lambda held: list(held)),
    },
    "constraint": {
        "constraint objects": (lambda constraints: list(constraints), lambda held: held),
        "array": (lambda constraints: k.DynamicArrayConstraint(constraints), lambda held: list(held)),
        "span": (lambda constraints: k.SpanConstraintConst(k.DynamicArrayConstraint(constraints)),
                 lambda held: list(held)),
        "result": (lambda constraints: k.prefab.AddToSceneResult(constraints=constraints),
                   lambda held: list(held.constraints)),
    },
}


# How a scene makes, destroys and counts the objects of one kind: `doomed()` makes the objects to hold,
# `churned(i)` one made to be destroyed at once, `fresh()` one that stays; `identity` is what a held object keeps
# (its handle and, for an actor, its name), `use` a call that must raise `message` once it is destroyed, and
# `fresh_work(fresh)` checks the fresh objects.
Lifecycle = types.SimpleNamespace


def actor_lifecycle(scene, holder):
    shape = k.create_sphere_shape(k.Real3(), 0.5)
    soft_shape = k.create_tet_mesh_shape([0.2 * ((c >> a) & 1) for c in range(8) for a in range(3)],
                                         [0, 1, 3, 7, 0, 5, 1, 7, 0, 2, 3, 7, 0, 6, 2, 7, 0, 4, 5, 7, 0, 6, 4, 7])

    def doomed():
        actors = [scene.create_rigid_actor(name="doomed%d" % i, shape=shape) for i in range(3)]
        if holder != "filtered result":  # (the filter keeps the rigid ones)
            actors.append(scene.create_soft_actor(name="doomed3", shape=soft_shape))
        return actors

    def fresh_work(fresh):
        assert [a.get_name() for a in fresh] == ["fresh"] * 10 and all(a.get_mass() > 0 for a in fresh)
    return Lifecycle(
        doomed=doomed, destroy=scene.destroy_actor, count=scene.get_num_actors,
        churned=lambda i: scene.create_rigid_actor(shape=shape) if i % 3 else scene.create_soft_actor(shape=soft_shape),
        fresh=lambda: scene.create_rigid_actor(name="fresh", shape=shape),
        identity=lambda a: (a.get_handle(), a.get_name()),
        use=lambda a: a.get_mass(), message="The actor has been destroyed.", fresh_work=fresh_work)


def constraint_lifecycle(scene, holder):
    anchor = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(), 0.5))
    pivot = lambda stiffness: scene.create_rigid_pivot_position_constraint(actor=anchor.get_handle(),
                                                                         stiffness=stiffness)

    def fresh_work(fresh):
        assert all(c.get_stiffness() == 99.0 for c in fresh)
        assert [scene.get_constraint(c.get_handle()) for c in fresh] == fresh
    return Lifecycle(
        doomed=lambda: [pivot(10.0 + i) for i in range(3)], destroy=scene.destroy_constraint,
        count=scene.get_num_constraints, churned=lambda i: pivot(1.0), fresh=lambda: pivot(99.0),
        identity=lambda c: (c.get_handle(),),
        use=lambda c: c.set_stiffness(5.0), message="The constraint has been destroyed.", fresh_work=fresh_work)


LIFECYCLES = {"actor": actor_lifecycle, "constraint": constraint_lifecycle}


@pytest.mark.parametrize("kind, holder", [(kind, holder) for kind in HOLDERS for holder in HOLDERS[kind]],
                         ids=["%s-%s" % (kind, holder) for kind in HOLDERS for holder in HOLDERS[kind]])
def test_held_destroyed_objects_raise_and_never_alias_new_ones(scene, kind, holder):
    make, read = HOLDERS[kind][holder]
    life = LIFECYCLES[kind](scene, holder)
    doomed = life.doomed()
    identities = [life.identity(x) for x in doomed]
    held = make(doomed)
    for x in doomed:
        life.destroy(x)
    del doomed, x
    gc.collect()

    def churn():  # new objects, in the freed memory and world slots, and enough destroyed ones for drops
        for i in range(300):
            life.destroy(life.churned(i))
    churn()
    fresh = [life.fresh() for _ in range(10)]
    stale = read(held)
    assert [life.identity(x) for x in stale] == identities
    for x in stale:
        assert x not in fresh
        with pytest.raises(k.Error, match=life.message):
            life.use(x)
    del stale, x
    gc.collect()
    churn()  # held, still
    assert [life.identity(x)[0] for x in read(held)] == [i[0] for i in identities]
    del held
    gc.collect()
    churn()  # let go: freed
    assert life.count() == len(fresh)
    life.fresh_work(fresh)


def limited_arm(scene, name):
    """A two-link arm with joint limits (two joint-limit constraints) and a pose controller."""
    link = lambda parent, n: k.ArticulatedLinkParams(name=n, parent_link=parent, mass=1.0, shape=k.create_sphere_shape(
        k.Real3(), 0.2), moment_of_inertia=k.Real6(1e-3, 0, 0, 1e-3, 0, 1e-3))
    joint = k.ArticulatedJointParams(type=k.ArticulatedJointType.REVOLUTE, axis=k.Real3(0, 0, 1),
                                     min_limit=k.Real3(-1, 0, 0), max_limit=k.Real3(1, 0, 0))
    return dict(name=name, links=[link(-1, "upper"), link(0, "lower")], joints=[joint, joint])


def make_arm(scene, name):
    arm = scene.create_articulated_actor(**limited_arm(scene, name))
    arm.add_articulated_pose_controller(k.PoseControllerParams())
    return arm


def make_skinned(scene, name):
    flesh = k.create_tet_mesh_shape([0.2 * ((c >> a) & 1) - 0.1 for c in range(8) for a in range(3)],
                                    [0, 1, 3, 7, 0, 5, 1, 7, 0, 2, 3, 7, 0, 6, 2, 7, 0, 4, 5, 7, 0, 6, 4, 7])
    return scene.create_soft_skinned_actor(
        skeleton_params=k.ArticulatedActorParams(**limited_arm(scene, name)),
        soft_params=[k.SoftActorParams(name=name + "-flesh", shape=flesh, has_gravity=False)],
        soft_attach_links=["upper"], has_gravity=True, has_inertia=True, has_stress=True)


# What an articulated or soft-skinned actor hands out that may outlive it: given the actor, the held objects
# (each with the call that must raise and its message) and how to read them back.
DESTROYED = "The actor has been destroyed."
GONE = "The constraint has been destroyed."
ARTICULATED_HOLDERS = {
    "actor": lambda scene, arm: [(arm, lambda a: a.get_mass(), DESTROYED)],
    "links": lambda scene, arm: [(scene.get_actor(h), lambda a: a.get_articulated_jacobian(), DESTROYED)
                                 for h in arm.get_nested_link_actors()],
    "nested soft actors": lambda scene, arm: [(scene.get_actor(h), lambda a: a.get_mass(), DESTROYED)
                                              for h in arm.get_nested_soft_actors()],
    "joint-limit constraints": lambda scene, arm: [(c, lambda c: c.set_stiffness(5.0), GONE)
                                                   for c in list(arm.get_articulated_joint_limit_constraints())],
    "joint-limit span": lambda scene, arm: [(arm.get_articulated_joint_limit_constraints(),
                                             lambda span: span[1].set_stiffness(5.0), GONE)],
    "pose constraints": lambda scene, arm: [(scene.get_constraint(i.handle), lambda c: c.set_stiffness(5.0), GONE)
                                            for i in arm.get_articulated_pose_constraints()],
}


@pytest.mark.parametrize("make", [make_arm, make_skinned], ids=["articulated", "soft-skinned"])
@pytest.mark.parametrize("holder", ARTICULATED_HOLDERS, ids=list(ARTICULATED_HOLDERS))
def test_held_parts_of_destroyed_articulated_actors_raise_and_never_alias_new_ones(scene, make, holder):
    if make is make_skinned and holder == "pose constraints":
        pytest.skip("a soft-skinned actor is made without a pose controller")
    doomed = make(scene, "doomed")
    held = ARTICULATED_HOLDERS[holder](scene, doomed)
    if make is make_arm and holder == "nested soft actors":
        assert held == []
        return
    assert held
    names = [obj.get_name() if isinstance(obj, k.Actor) else None for obj, _, _ in held]
    state = k.DynamicArrayUint8()
    scene.capture_state_to_bytes(state)
    size = len(state)
    scene.destroy_actor(doomed)
    del doomed
    gc.collect()

    def churn():  # new actors, in the freed memory, and enough destroyed ones for drops
        for i in range(60):
            scene.destroy_actor(make(scene, "churned"))
    churn()
    fresh = make(scene, "fresh")
    state.clear()
    scene.capture_state_to_bytes(state)
    assert len(state) == size  # the new actor's bodies are in the destroyed one's world slots
    live_links = [scene.get_actor(h) for h in fresh.get_nested_link_actors()]
    for (obj, call, message), name in zip(held, names):
        assert obj is not fresh and obj not in live_links
        if name is not None:
            assert obj.get_name() == name and obj.get_name().startswith("doomed")
        with pytest.raises(k.Error, match=message):
            call(obj)
    del held, obj
    gc.collect()
    churn()  # let go: freed
    assert scene.get_num_actors() == 1 + len(live_links) + len(fresh.get_nested_soft_actors())
    assert fresh.get_mass() > 0.0
    assert [a.get_name() for a in live_links] == ["fresh/upper", "fresh/lower"]


def test_stale_references_dropped_while_another_thread_steps(scene):
    # The records of destroyed actors go on the thread that drops the last reference, while the scene steps on
    # another: the step never meets them (the scene let them go before).
    import threading
    shape = k.create_sphere_shape(k.Real3(), 0.2)
    live = [scene.create_rigid_actor(shape=shape, world_from_local=k.TransformRT(translation=k.Real3(x, 0.0, 0.0)))
            for x in range(10)]
    stale = [scene.create_rigid_actor(shape=shape) for _ in range(200)]
    for a in stale:
        scene.destroy_actor(a)
    del a
    inside = threading.Event()
    scene.register_pre_step_callback("signal", lambda info: inside.set())
    stepper = threading.Thread(target=lambda: [scene.step(0.01) for _ in range(30)])
    stepper.start()
    assert inside.wait(5)
    while stale:
        stale.pop()
    gc.collect()
    stepper.join()
    assert scene.get_num_actors() == 10
    assert all(a.get_root_transform().translation[1] < 0.0 for a in live)  # they fell for 30 steps
