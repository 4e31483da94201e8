"""Calls every public function, class, method and property of the module with odd arguments, also after the
objects' scene is destroyed and after shutdown; calls every method and property of every class on an instance
whose __init__ never ran and with None as self. Exceptions are expected; ending the interpreter is a bug. Each
call is written to standard error first, so the last line names the call that crashed. Files the calls create
land in a temporary folder. At the end it prints "uncovered N" and one line per public function, method or
property that no call reached on a live object of its class."""
import copy
import gc
import inspect
import itertools
import math
import os
import pickle
import sys
import tempfile

import kelvo_physics_double as k

ODD = [None, -1, 0, 1, 2**40, 2**64, -2**63, math.nan, math.inf, -0.0, "", "x", b"\x00", [], [1, 2, 3],
       [math.nan] * 3, (1.0, 2.0), {}, object(), k.Real3(), k.TransformRT(), k.DynamicArrayReal([1.0, 2.0]),
       k.DynamicArrayInt([0, 1, 2]), k.LogChannel.ERROR]
SKIP = {"initialize", "shutdown", "set_log_callback", "step"}
calls = 0
touched = set()  # (class, name) reached on a live instance; (module, name) for module functions


def call(f, *args):
    global calls
    calls += 1
    try:
        text = repr(args)
    except Exception:
        text = "<arguments without repr>"
    sys.stderr.write(f"{getattr(f, '__qualname__', f)} {text}\n")
    try:
        f(*args)
    except Exception:
        pass


def sweep_callable(f, max_args, limit):
    for n in range(max_args + 1):
        for args in itertools.islice(itertools.product(ODD, repeat=n), limit):
            call(f, *args)


SWEPT_DUNDERS = ("__getitem__", "__setitem__", "__eq__", "__array__", "__reduce__", "__copy__", "__deepcopy__",
                 "__len__", "__iter__")


def sweep_object(obj, limit, live=True):
    for name in dir(obj):
        if name in SKIP or (name.startswith("__") and name not in SWEPT_DUNDERS):
            continue
        if live:
            touched.add((type(obj), name))
        try:
            attr = getattr(obj, name)
        except Exception:
            continue
        if callable(attr):
            sweep_callable(attr, 2, limit)
        else:
            for value in ODD:
                call(setattr, obj, name, value)


os.chdir(tempfile.mkdtemp(prefix="kelvo_sweep_"))


def bound_classes(extra_objects):
    """Every class the module registered, the lazily created ones (iterators) included."""
    found = {}
    for module in (k, k.model, k.prefab, k.diffsim, k.experimental):
        for name in dir(module):
            obj = getattr(module, name)
            if isinstance(obj, type) and obj.__module__.startswith("kelvo_physics_double"):
                found[obj] = None
    for obj in extra_objects:
        try:
            found[type(iter(obj))] = None
        except Exception:
            pass
    return [cls for cls in found if cls.__module__.startswith("kelvo_physics_double")]


def method_functions(cls):
    """The functions behind every method and property of `cls` (inherited ones included)."""
    for name in dir(cls):
        if name in ("__new__", "__init_subclass__", "__subclasshook__", "__class__"):
            continue
        try:
            attr = inspect.getattr_static(cls, name)
        except AttributeError:
            continue
        if isinstance(attr, property):
            yield from (f for f in (attr.fget, attr.fset, attr.fdel) if f is not None)
        elif type(attr).__name__ == "instancemethod":
            yield attr


def sweep_blank_instances_and_none_self(classes):
    for cls in classes:
        for f in method_functions(cls):
            for args in itertools.islice(itertools.product(ODD, repeat=1), 6):
                call(f, None, *args)
            call(f, None)
        try:
            blank = cls.__new__(cls)
        except Exception:
            continue
        sweep_object(blank, 3, live=False)
        for f in (copy.copy, copy.deepcopy, pickle.dumps, repr, str, hash, bool, len, list, bytes, memoryview):
            call(f, blank)
        call(lambda a, b: a == b, blank, blank)
        del blank
        gc.collect()


k.initialize(2)
scene = k.create_scene("sweep")
sphere = k.create_sphere_shape(k.Real3(), 0.5)
rigid_a = scene.create_rigid_actor(name="a", shape=sphere)
rigid_b = scene.create_rigid_actor(name="b", shape=sphere, world_from_local=k.TransformRT(translation=k.Real3(2, 0, 0)))
tet = k.create_tet_mesh_shape([0.0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1], [0, 1, 2, 3])
objects = [scene, sphere, k.get_debug_server(), scene.get_debug_draw(), rigid_a, rigid_b,
           scene.create_soft_actor(name="soft", shape=tet, world_from_local=k.TransformRT(translation=k.Real3(0, 3, 0))),
           scene.create_rigid_spherical_joint_constraint(actor_a=rigid_a.get_handle(), actor_b=rigid_b.get_handle())]
arm = scene.create_articulated_actor(
    links=[k.ArticulatedLinkParams(mass=1.0, moment_of_inertia=k.Real6(1e-3, 0, 0, 1e-3, 0, 1e-3))],
    joints=[k.ArticulatedJointParams(type=k.ArticulatedJointType.REVOLUTE, axis=k.Real3(0, 0, 1))],
    world_from_root=k.TransformRT(translation=k.Real3(0, -3, 0)))
objects += [arm, k.experimental.create_newton_euler_terms(arm)]
# An IK solver takes over a scene of its own; its target is a constraint the solver owns.
ik_scene = k.create_scene("ik")
ik_arm = ik_scene.create_articulated_actor(
    links=[k.ArticulatedLinkParams(mass=1.0, moment_of_inertia=k.Real6(1e-3, 0, 0, 1e-3, 0, 1e-3))],
    joints=[k.ArticulatedJointParams(type=k.ArticulatedJointType.REVOLUTE, axis=k.Real3(0, 0, 1))])
ik_solver = k.experimental.create_ik_solver(ik_scene)
objects += [ik_solver, ik_solver.create_position_target(ik_arm.get_handle(), k.Real3(1, 0, 0), k.Real3(0, 1, 0), 1.0)]

for module in (k, k.model, k.prefab, k.diffsim, k.experimental):
    for name in dir(module):
        if name.startswith("_") or name in SKIP:
            continue
        obj = getattr(module, name)
        touched.add((module, name))
        if isinstance(obj, type):
            sweep_callable(obj, 1, 10**6)
            try:
                objects.append(obj())
            except Exception:
                pass
            members = inspect.getattr_static(obj, "__members__", None)  # an enumeration's values
            if members is not None:
                objects.extend(dict(obj.__members__).values())
        elif callable(obj):
            sweep_callable(obj, 2, 200)

for obj in objects:
    sweep_object(obj, 150)
gc.collect()
sweep_blank_instances_and_none_self(bound_classes(objects + [k.DynamicArrayReal([1.0]), k.SpanReal(k.DynamicArrayReal([1.0]))]))

# What the sweeps above leave out (SKIP), with arguments that end quickly: a second initialize is refused or
# ignored, and steps of odd lengths are refused or short.
for args in [(), (None,), ("x",), (-1,), (0,), (math.nan,)]:
    call(k.initialize, *args)
for callback in ("x", 1, lambda *args: None, None):
    call(k.set_log_callback, callback)
for dt in (None, "x", -1.0, math.nan, math.inf, 0.0, 1e-3):
    call(scene.step, dt)
touched.update({(k, "initialize"), (k, "set_log_callback"), (type(scene), "step")})

# Stale objects: after their scene is destroyed, then after shutdown.
k.destroy_scene(scene)
for obj in objects:
    sweep_object(obj, 4)
call(k.shutdown)
touched.add((k, "shutdown"))
for obj in objects:
    sweep_object(obj, 4)
print("calls", calls)


def public_callables(classes):
    """(owner, name) of every public function, class, method and property of the module."""
    for module in (k, k.model, k.prefab, k.diffsim, k.experimental):
        for name in dir(module):
            if not name.startswith("_") and callable(getattr(module, name)):
                yield module, name
    for cls in classes:
        for name in dir(cls):
            if name.startswith("_") and name not in SWEPT_DUNDERS:
                continue
            try:
                attr = inspect.getattr_static(cls, name)
            except AttributeError:
                continue
            if isinstance(attr, property) or type(attr).__name__ == "instancemethod":
                yield cls, name


def reached(owner, name):
    if not isinstance(owner, type):
        return (owner, name) in touched
    return any(n == name and isinstance(t, type) and issubclass(t, owner) for t, n in touched)


uncovered = [f"{getattr(owner, '__qualname__', owner.__name__)}.{name}"
             for owner, name in public_callables(bound_classes(objects)) if not reached(owner, name)]
print("uncovered", len(uncovered))
for line in sorted(set(uncovered)):
    print("  ", line)
