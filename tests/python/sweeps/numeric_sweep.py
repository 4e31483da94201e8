"""A numeric-robustness sweep. Every setter of a scene, of its actors (rigid, soft, articulated, rod, shell) and
of its constraints gets NaN, infinities, 1e308 and other extreme doubles in each of its numeric inputs (a float
argument, a component of a vector or transform, an element of an array, a float field of a record), on a scene
built anew for every case; the scene then takes a few steps. A call may refuse the value (Error, TypeError or
ValueError) and a step may refuse to go on (Error); what is accepted must leave every actor's state finite, and
no call or step may log an assertion failure. Anything else is garbage, a case that takes longer than a minute
is a hang, and both are listed.

Short run (the test suite):  test_numeric_sweep.py runs `sweep()`: every numeric input of every setter once
                             with each value of VALUES.
By hand (long mode):         python3 tests/python/sweeps/numeric_sweep.py --minutes 10 [--seed 1]
The long mode draws random cases from the seed: one to three setters in a row, each with a random value of
VALUES (or a random double of any magnitude) at a random numeric input, then one to five steps of random length.
It prints the cases run, the refusals, the garbage and hangs found (with what reproduces them) and the setters
no case reached.
"""
import argparse
import copy
import inspect
import math
import random
import re
import sys
import time

import numpy as np

import kelvo_physics_double as k

X = k.experimental
VALUES = [math.nan, math.inf, -math.inf, 1e308, -1e308, 1e200, 1e151, -1e151, 5e-324, -0.0]
# Not setters of state: callbacks, threading, the debugger.
SKIP = {"set_log_callback", "set_is_single_threaded", "update_debugger", "enable_feature", "enable_actor"}
SETTER = re.compile(r"(set|add|apply|update|enable)_")
HANG_SECONDS = 60.0
CUBE_TETS = [0, 1, 3, 7, 0, 5, 1, 7, 0, 2, 3, 7, 0, 6, 2, 7, 0, 4, 5, 7, 0, 6, 4, 7]


def at(x, y, z=0.0):
    return k.TransformRT(translation=k.Real3(x, y, z))


def build():
    """The scene of every case, and its objects by name."""
    scene = k.create_scene("numeric")
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
    box = k.create_model_shape(box=k.Box(half_extents=k.Real3(0.2, 0.2, 0.2)))
    rigid = scene.create_rigid_actor(shape=box, world_from_local=at(0.0, 0.2))
    other = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.2), world_from_local=at(1.0, 0.2))
    coords = [0.2 * ((c >> a) & 1) - 0.1 + (0.1 if a == 1 else 0.0) for c in range(8) for a in range(3)]
    soft = scene.create_soft_actor(shape=k.create_tet_mesh_shape(coords, CUBE_TETS), world_from_local=at(-1.0, 0.0))
    link = lambda parent: k.ArticulatedLinkParams(parent_link=parent, mass=1.0, shape=k.create_sphere_shape(
        k.Real3(0, 0, 0), 0.05), moment_of_inertia=k.Real6(1e-3, 0, 0, 1e-3, 0, 1e-3))
    joint = k.ArticulatedJointParams(type=k.ArticulatedJointType.REVOLUTE, axis=k.Real3(0, 0, 1))
    arm = scene.create_articulated_actor(links=[link(-1), link(0)], joints=[joint, joint],
                                         world_from_root=at(0.0, 2.0))
    arm.add_articulated_pose_controller(k.PoseControllerParams())  # its targets and gains are setters too
    n = 4
    nodes = [k.Real3(i / n, 0.0, 0.0) for i in range(n + 1)]
    rod_shape = k.create_model_shape(X.generate_tubular_rod_model_data(nodes, [k.Real3(0, 0, 1)] * n, 0.02, 6, False))
    rod = X.create_rod_actor(scene, X.RodActorParams(shape=rod_shape, world_from_local=at(2.0, 1.0)))
    ids = lambda i, j: i + 3 * j
    sheet = k.create_tri_mesh_shape([c for j in range(3) for i in range(3) for c in (i / 2, 0.0, j / 2)],
                                    [t for j in range(2) for i in range(2) for t in (
                                        ids(i, j), ids(i + 1, j + 1), ids(i + 1, j), ids(i, j), ids(i, j + 1),
                                        ids(i + 1, j + 1))])
    shell = X.create_shell_actor(scene, X.ShellActorParams(shape=sheet, world_from_local=at(-2.0, 1.0)))
    joint_constraint = scene.create_rigid_spherical_joint_constraint(actor_a=rigid.get_handle(),
                                                                     actor_b=other.get_handle())
    pivot = scene.create_rigid_pivot_position_constraint(actor=other.get_handle())
    turn = scene.create_rigid_pivot_rotation_constraint(actor=rigid.get_handle())
    slide = scene.create_rigid_prismatic_joint_constraint(actor_a=rigid.get_handle(), actor_b=other.get_handle(),
                                                          free_axis=k.Real3(1, 0, 0))
    dof = scene.create_articulated_single_dof_target_constraint(
        k.ArticulatedSingleDofTargetConstraintParams(actor=arm.get_handle()))
    tracking = scene.create_joint_rotation_tracking_constraint(
        k.JointRotationTrackingConstraintParams(actor_a=rigid.get_handle(), actor_b=other.get_handle()))
    objects = {"scene": scene, "rigid": rigid, "soft": soft, "articulated": arm, "rod": rod, "shell": shell,
               "joint constraint": joint_constraint, "pivot constraint": pivot, "rotation constraint": turn,
               "prismatic constraint": slide, "dof constraint": dof, "tracking constraint": tracking}
    return scene, objects


# ---- signatures and baseline arguments -------------------------------------------------------------------

def signatures(method, name):
    """The parameter lists (name, type text) of each overload, from the docstring pybind11 writes."""
    found = []
    for line in (method.__doc__ or "").splitlines():
        m = re.match(r"^(?:\d+\. )?" + re.escape(name) + r"\((.*)\) -> ", line.strip())
        if not m:
            continue
        params, depth, current = [], 0, ""
        for ch in m.group(1):
            depth += ch in "[(" and 1 or (-1 if ch in "])" else 0)
            if ch == "," and depth == 0:
                params.append(current)
                current = ""
            else:
                current += ch
        params.append(current)
        parsed = []
        for p in params:
            p = p.strip()
            if not p or p.startswith("self"):
                continue
            pname, _, rest = p.partition(":")
            ptype = rest.split("=")[0].strip()
            parsed.append((pname.strip(), ptype, "=" in rest))
        found.append(parsed)
    return found


def short(type_text):
    return re.sub(r"[\w.]*\.", "", type_text).replace("typing.", "")


# Getters whose names do not follow from their setters'.
GETTERS = {"set_articulated_pose_from_links": "get_articulated_link_transforms",
           "set_articulated_pose_from_joints": "get_articulated_pose",
           "set_articulated_target_velocity": "get_articulated_joint_velocities",
           "set_node_velocities_local": "get_node_positions_local",
           "set_displacements": "get_node_positions_local",
           "set_target_rotation": "get_root_transform"}


def getter_value(obj, setter_name):
    """What the matching getter returns (set_x / add_x -> get_x), or None."""
    stem = SETTER.sub("", setter_name, count=1)
    names = ("get_" + stem, "get_" + stem.replace("_world", "_local"), "get_" + stem + "_local")
    for getter in ((GETTERS[setter_name],) if setter_name in GETTERS else names):
        f = getattr(obj, getter, None)
        value = call_getter(f, getter) if f is not None else None
        if value is not None:
            return value
    return None


def call_getter(f, name):
    """What a getter returns, or fills into the one array or record it takes (arrays tried at sizes 1 to 64)."""
    try:
        return f()
    except Exception:
        pass
    for params in signatures(f, name):
        if len(params) != 1:
            continue
        t = short(params[0][1])
        element = t[len("Span["):-1] if t.startswith("Span[") else None
        for n in range(1, 65) if element else [None]:
            if element == "float":
                out = np.zeros(n)
            elif element:
                container = getattr(k, "DynamicArray" + element, None)
                if container is None:
                    break
                out = container([getattr(k, element)() for _ in range(n)])
            else:
                cls = getattr(k, t, None)
                if not isinstance(cls, type):
                    break
                out = cls()
            try:
                f(out)
            except Exception:
                continue
            return [float(x) for x in out] if element == "float" else (list(out) if element else out)
    return None


def as_floats(value):
    try:
        return [float(x) for x in np.asarray(value, dtype=float).ravel()]
    except Exception:
        return None


def is_array(t):
    return "list" in t.lower() or "Sequence" in t or "Span" in t or "Array" in t


def baseline_value(obj, objects, setter_name, pname, ptype, single):
    """A valid value for one parameter, or raises LookupError."""
    t = short(ptype)
    if single:
        got = getter_value(obj, setter_name)
        if got is not None and not isinstance(got, (bool, int, str)):
            if "float" in t and is_array(t):
                floats = as_floats(got)
                if floats:
                    return [0.0] * len(floats) if setter_name in ("set_node_velocities_local",
                                                                  "set_displacements") else floats
            elif is_array(t):
                try:
                    return list(got)
                except TypeError:
                    pass
            elif type(got).__name__ == t:
                return got
            elif t == "Quaternion" and isinstance(got, k.TransformRT):
                return got.rotation
    if t == "float":
        return 1.0
    if t == "int":
        return 0
    if t == "bool":
        return False
    if t == "str":
        return "layer"
    if "ActorHandle" in t:
        return objects["rigid"].get_handle() if obj is not objects["rigid"] else objects["scene"].get_actor_handles()[1]
    if "int" in t and is_array(t):
        return [0]
    if "float" in t and is_array(t):
        return [0.0, 0.1, 0.0] if "position" in pname else [0.0]  # one DoF, or one node's position
    if t == "Quaternion":
        return k.Quaternion()
    if t == "Real3":
        return k.Real3(0.0, 0.1, 0.0)
    if t == "Real6":
        return k.Real6(1e-3, 0.0, 0.0, 1e-3, 0.0, 1e-3)
    if t == "TransformRT":
        got = getter_value(obj, setter_name)
        return got if isinstance(got, k.TransformRT) else k.TransformRT()
    cls = getattr(k, t, None) or getattr(X, t, None) or getattr(k.diffsim, t, None)
    if isinstance(cls, type):
        try:
            return cls()
        except Exception:
            pass
    raise LookupError(ptype)


def baselines(obj_name, setter_name):
    """Argument tuples (as functions of the objects) that the setter takes on a fresh scene, one per overload
    that has one."""
    _, objects = build()
    obj = objects[obj_name]
    method = getattr(obj, setter_name)
    found = []
    for params in signatures(method, setter_name):
        required = [p for p in params if not p[2]]
        try:
            args = [baseline_value(obj, objects, setter_name, n, t, len(required) == 1) for n, t, _ in required]
        except LookupError:
            continue
        try:
            method(*args)
        except Exception:
            continue
        found.append(args)
    return found


# ---- numeric inputs ---------------------------------------------------------------------------------------

def leaves(value, path=()):
    """Paths to the doubles inside a value."""
    if isinstance(value, bool) or isinstance(value, int):
        return
    if isinstance(value, float):
        yield path
    elif isinstance(value, list):
        for i, v in enumerate(value):
            yield from leaves(v, path + (i,))
    elif type(value).__module__.startswith("kelvo_physics_double") and not hasattr(type(value), "__members__"):
        if hasattr(value, "__len__") and hasattr(value, "__getitem__"):
            try:
                items = [value[i] for i in range(len(value))]
            except Exception:
                items = []
            if items and all(isinstance(v, float) for v in items):
                for i in range(len(items)):
                    yield path + (i,)
                return
        for name in dir(type(value)):
            if name.startswith("_") or not isinstance(inspect.getattr_static(type(value), name, None), property):
                continue
            try:
                v = getattr(value, name)
            except Exception:
                continue
            yield from leaves(v, path + (name,))


def replaced(value, path, x):
    if not path:
        return x
    head, rest = path[0], path[1:]
    if isinstance(value, list):
        out = list(value)
        out[head] = replaced(value[head], rest, x)
        return out
    out = copy.copy(value)
    if isinstance(head, int):
        out[head] = replaced(value[head], rest, x)
    else:
        setattr(out, head, replaced(getattr(value, head), rest, x))
    return out


# ---- one case -------------------------------------------------------------------------------------------

def finite_state(objects):
    """Whether every actor's state reads finite; else what is not."""
    scene = objects["scene"]
    actors = []
    scene.for_each_actor(actors.append)
    for actor in actors:
        t = actor.get_root_transform()
        values = list(t.translation) + list(t.rotation.tolist())
        if actor.get_type() == k.ActorType.RIGID and not actor.is_static():
            values += list(actor.get_linear_velocity()) + list(actor.get_angular_velocity())
        if actor.get_type() in (k.ActorType.SOFT, k.ActorType.ROD, k.ActorType.SHELL):
            values += list(np.asarray(actor.get_node_positions_local(), dtype=float).ravel())
        if not np.isfinite(values).all():
            return "%s %r is not finite" % (actor.get_type(), actor.get_name())
    return None


def run_case(calls, steps):
    """calls: (object name, setter, base args, path or None, value). Returns the number of refused calls, the
    garbage found (or None) and whether a step diverged (and was undone)."""
    logged = []
    k.set_log_callback(lambda channel, text, file, line: logged.append(text))
    try:
        _, objects = build()
        refused = 0
        for obj_name, setter, args, where, value in calls:
            args = list(args)
            if where is not None:
                i, path = where
                args[i] = replaced(args[i], path, value)
            try:
                getattr(objects[obj_name], setter)(*args)
            except (k.Error, TypeError, ValueError, OverflowError):
                refused += 1
        for dt in steps:
            try:
                objects["scene"].step(dt)
            except k.Error:
                pass
        bad = finite_state(objects)
        asserted = [t for t in logged if "ASSERTION" in t]
        garbage = bad or (asserted[0] if asserted else None)
        k.destroy_scene(objects["scene"])
        return refused, garbage, any("diverged" in t for t in logged)
    finally:
        k.set_log_callback(None)


# ---- the sweep -----------------------------------------------------------------------------------------

def setters():
    """(object name, setter name) of every setter of the built objects."""
    _, objects = build()
    out = []
    for obj_name, obj in objects.items():
        for name in dir(obj):
            if SETTER.match(name) and name not in SKIP and callable(getattr(obj, name)):
                out.append((obj_name, name))
    return out


class Report:
    def __init__(self):
        self.cases = self.refused = 0
        self.garbage, self.hangs, self.diverged = [], [], []
        self.reached = set()

    def run(self, calls, steps):
        start = time.monotonic()
        refused, garbage, diverged = run_case(calls, steps)
        seconds = time.monotonic() - start
        self.cases += 1
        self.refused += refused
        for obj_name, setter, *_ in calls:
            self.reached.add((obj_name, setter))
        described = [(o, s, w, v) for o, s, _, w, v in calls]
        if garbage:
            self.garbage.append((garbage, described, steps))
        elif diverged:
            self.diverged.append(("diverged", described, steps))
        if seconds > HANG_SECONDS:
            self.hangs.append((seconds, described, steps))

    def show(self, all_setters, out=sys.stdout):
        print("cases %d, refused calls %d, garbage %d, hangs %d" % (self.cases, self.refused, len(self.garbage),
                                                                    len(self.hangs)), file=out)
        for garbage, calls, steps in self.garbage[:50]:
            print("  garbage: %s after %r, steps %r" % (garbage, calls, steps), file=out)
        print("diverged steps (undone, the state kept) in %d cases" % len(self.diverged), file=out)
        for _, calls, steps in self.diverged[:50]:
            print("  diverged after %r, steps %r" % (calls, steps), file=out)
        for seconds, calls, steps in self.hangs[:50]:
            print("  hang: %.0f s after %r, steps %r" % (seconds, calls, steps), file=out)
        # A setter most kinds refuse (set_velocity of a soft actor) counts as reached when one kind took it.
        missed = sorted({s for _, s in all_setters} - {s for _, s in self.reached})
        print("unreached %d" % len(missed), file=out)
        for setter in missed:
            print("  ", setter, file=out)


def inputs(all_setters):
    """Every (object name, setter, base args, (argument index, path)) with a numeric input."""
    out = []
    for obj_name, setter in all_setters:
        for args in baselines(obj_name, setter):
            for i, arg in enumerate(args):
                for path in leaves(arg):
                    out.append((obj_name, setter, args, (i, path)))
    return out


def sweep(values=VALUES, report=None):
    """Every numeric input of every setter once with each value, then three steps of 0.01 s."""
    k.initialize(0)
    try:
        all_setters = setters()
        report = report or Report()
        for obj_name, setter, args, where in inputs(all_setters):
            for value in values:
                report.run([(obj_name, setter, args, where, value)], [0.01] * 3)
        return report, all_setters
    finally:
        k.shutdown()


def random_double(rng):
    if rng.random() < 0.7:
        return rng.choice(VALUES)
    return rng.choice([-1.0, 1.0]) * 10.0 ** rng.uniform(-320, 308)


def long_run(minutes, seed, progress=None):
    rng = random.Random(seed)
    k.initialize(0)
    try:
        all_setters = setters()
        table = inputs(all_setters)
        report = Report()
        end = time.monotonic() + 60.0 * minutes
        while time.monotonic() < end:
            calls = []
            for _ in range(rng.randint(1, 3)):
                obj_name, setter, args, where = rng.choice(table)
                calls.append((obj_name, setter, args, where, random_double(rng)))
            steps = [rng.choice([1e-4, 1e-3, 0.01, 0.05]) for _ in range(rng.randint(1, 5))]
            report.run(calls, steps)
            if progress and report.cases % 500 == 0:
                progress(report)
        return report, all_setters
    finally:
        k.shutdown()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minutes", type=float, default=None, help="long mode: random cases for this long")
    parser.add_argument("--seed", type=int, default=1)
    a = parser.parse_args()
    if a.minutes is None:
        result, names = sweep()
    else:
        result, names = long_run(a.minutes, a.seed, progress=lambda r: print(
            "cases %d, garbage %d, hangs %d" % (r.cases, len(r.garbage), len(r.hangs)), file=sys.stderr, flush=True))
    result.show(names)
