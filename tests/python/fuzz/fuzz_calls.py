"""Random call sequences over live objects of the module, with hostile arguments, re-entrant callbacks and threads.

A batch runs in a child process (`--batch SEED --calls N --replay FILE`): it grows a pool of live objects (scenes,
actors, shapes, containers, records, spans, instances whose __init__ never ran, the debug server, ...) and makes
random calls on them. Before each call it appends the call, as a line of Python, to the replay file, so the file
is a standalone script that repeats the batch up to the call that ended the process. Exceptions are expected;
a crash (the process ends by a signal or an abort) or a hang (the batch outlives its time limit) is a fault.

The driver (`run_batches`, used by test_fuzz.py, or `--seconds S [--seed N]` by hand) runs batches with seeds
N, N+1, ... in child processes until S seconds have passed, and returns the replay script of the first failure.
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile
import time

# Everything a replay needs; the child runs this text too, so the replay repeats exactly what ran.
PRELUDE = r'''
import gc, math, sys, threading, time
import kelvo_physics_double as k

A = [None, -1, 0, 1, 2, 7, -0.0, 0.5, 1e-300, 1e300, 2**40, 2**63, -2**63, 2**64, math.nan, math.inf, -math.inf,
     "", "x", "a\0b", "\udcff", b"\xff\x00", bytearray(3), [], [1, 2, 3], [0.5, 0.5, 0.5], [math.nan] * 3,
     [[1, 2, 3]], (1.0, 2.0), {}, {"a": 1}, object(), k.LogChannel.ERROR, k.Real3(), k.TransformRT(),
     k.DynamicArrayReal([1.0, 2.0, 3.0]), k.DynamicArrayInt([0, 1, 2]), k.Quaternion()]
o = [None]
LIMIT = 80


def keep(value):
    if value is None or isinstance(value, (bool, int, float, str, bytes)):
        return
    if len(o) < LIMIT:
        o.append(value)
    else:
        o[1 + (len(o) * 7919 + id(value)) % (LIMIT - 1)] = value


def r(f):
    """Runs one call; what it raises is expected, what it returns joins the pool."""
    try:
        keep(f())
    except Exception:
        pass


def cb(f):
    """A callback that makes a call when invoked (any arguments), swallowing what it raises."""
    def callback(*args):
        try:
            f()
        except Exception:
            pass
    return callback


def spawn(f, times):
    def work():
        for _ in range(times):
            try:
                f()
            except Exception:
                pass
    threading.Thread(target=work, daemon=True).start()
'''

SETUP = [
    "r(lambda: k.initialize(2))",
    "r(lambda: k.create_scene('fuzz'))",  # o[1]
    "r(lambda: k.create_sphere_shape(k.Real3(), 0.5))",  # o[2]
    "r(lambda: k.create_plane_shape(k.Real3([0, 0, 1]), 0.0))",  # o[3]
    "r(lambda: o[1].create_rigid_actor(shape=o[2]))",
    "r(lambda: o[1].create_rigid_actor(shape=o[2], world_from_local=k.TransformRT(k.QUATERNION_IDENTITY, k.Real3([0, 0, 2]))))",
    "r(lambda: o[1].create_rigid_actor(shape=o[3], is_static=True))",
    "r(lambda: k.get_debug_server())",
    "r(lambda: o[1].get_debug_draw())",
    "r(lambda: k.create_scene('second'))",
    "r(lambda: k.DynamicArrayReal([1.0, 2.0]))",
    "r(lambda: k.RigidActorParams())",
    "r(lambda: k.MeshData())",
]

SKIP_NAMES = {"__class__", "__init_subclass__", "__subclasshook__", "__getattribute__", "__setattr__",
              "__delattr__", "__dir__", "__format__", "__reduce_ex__", "__sizeof__", "__init__", "__new__"}
# Module functions that change the process-wide state are made by their own (rarer) actions.
MODULE_SKIP = {"initialize", "shutdown", "set_log_callback"}


class Generator:
    """Makes the next line from the live pool (the child generates and runs line by line)."""

    def __init__(self, seed, ns):
        self.rng = random.Random(seed)
        self.ns = ns
        k = ns["k"]
        self.module_functions = sorted(n for n in dir(k) if not n.startswith("_") and callable(getattr(k, n))
                                       and not isinstance(getattr(k, n), type) and n not in MODULE_SKIP)
        self.classes = sorted(n for n in dir(k) if not n.startswith("_") and isinstance(getattr(k, n), type))

    def arg(self):
        rng, pool = self.rng, self.ns["o"]
        roll = rng.random()
        if roll < 0.45:
            return f"o[{rng.randrange(len(pool))}]"
        if roll < 0.9:
            return f"A[{rng.randrange(len(self.ns['A']))}]"
        if roll < 0.95:
            return f"k.{rng.choice(self.classes)}.__new__(k.{rng.choice(self.classes)})"
        return f"cb(lambda: {self.call_text(depth=1)})"

    def args(self):
        return ", ".join(self.arg() for _ in range(self.rng.choice((0, 0, 1, 1, 1, 2, 2, 3))))

    def member(self, index):
        obj = self.ns["o"][index]
        names = [n for n in dir(obj) if n not in SKIP_NAMES and (not n.startswith("_") or n.startswith("__"))]
        return self.rng.choice(names) if names else None

    def call_text(self, depth=0):
        """A call expression on a pool object or the module."""
        rng, pool = self.rng, self.ns["o"]
        if rng.random() < 0.25:
            return f"k.{rng.choice(self.module_functions)}({self.args()})"
        index = rng.randrange(len(pool))
        name = self.member(index)
        if name is None:
            return f"k.{rng.choice(self.module_functions)}({self.args()})"
        if rng.random() < 0.2:
            return f"setattr(o[{index}], {name!r}, {self.arg()})"
        return f"getattr(o[{index}], {name!r})({self.args()})"

    def scene_index(self):
        scenes = [i for i, x in enumerate(self.ns["o"]) if type(x).__name__ == "Scene"]
        return self.rng.choice(scenes) if scenes else self.rng.randrange(len(self.ns["o"]))

    def articulated_text(self):
        """An articulated actor of one to four links whose parent and cycle-joint indices lie around their
        bounds (two roots, a parent after its child, out of range, itself, cycles), with some link shapes."""
        rng = self.rng
        n = rng.randint(1, 4)
        index = lambda: rng.choice([-2 ** 31, -2, -1, -1, 0, 0, 1, 2, 3, 4, 2 ** 31 - 1])
        parents = [-1] + [rng.randrange(i) for i in range(1, n)]
        for _ in range(rng.randint(0, 2)):
            parents[rng.randrange(n)] = index()
        links = ", ".join(f"k.ArticulatedLinkParams(parent_link={p}, mass=1.0"
                          + (", shape=o[2]" if rng.random() < 0.3 else "") + ")" for p in parents)
        joint = rng.choice(["REVOLUTE", "SPHERICAL", "FREE", "HARD", "PRISMATIC"])
        cycles = ", ".join(f"k.ArticulatedCycleJointParams(parent_link={index()}, child_link={index()})"
                           for _ in range(rng.choice((0, 0, 1, 2))))
        return (f"o[{self.scene_index()}].create_articulated_actor(links=[{links}], joints=[k.ArticulatedJointParams("
                f"type=k.ArticulatedJointType.{joint}, axis=k.Real3([0, 0, 1]))] * {n}, cycles=[{cycles}])")

    def line(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.59:
            return f"r(lambda: {self.call_text()})"
        if roll < 0.62:
            return f"r(lambda: {self.articulated_text()})"
        if roll < 0.72:
            return f"r(lambda: o[{self.scene_index()}].step({rng.choice(['0.01', '0.0', 'A[14]', '1e300', '0.02'])}))"
        if roll < 0.78:
            kind = rng.choice(["register_pre_step_callback", "register_post_step_callback"])
            return f"r(lambda: o[{self.scene_index()}].{kind}('f', cb(lambda: {self.call_text(depth=1)})))"
        if roll < 0.81:
            return f"r(lambda: k.set_log_callback(cb(lambda: {self.call_text(depth=1)})))"
        if roll < 0.84:
            return f"r(lambda: k.set_log_callback({rng.choice(['None', 'print', 'lambda *a: time.sleep(0.001)'])}))"
        if roll < 0.88:
            return f"spawn(lambda: {self.call_text()}, {rng.choice([1, 5, 20])})"
        if roll < 0.90:
            return f"spawn(lambda: o[{self.scene_index()}].step(0.01), {rng.choice([5, 20])})"
        if roll < 0.92:
            return f"r(lambda: k.{rng.choice(self.classes)}.__new__(k.{rng.choice(self.classes)}))"
        if roll < 0.94:
            return f"r(lambda: k.destroy_scene(o[{self.scene_index()}]))"
        if roll < 0.96:
            return f"o[{rng.randrange(len(self.ns['o']))}] = None; gc.collect()"
        if roll < 0.975:
            return "r(lambda: k.shutdown())"
        if roll < 0.99:
            return f"r(lambda: k.initialize({rng.choice([0, 1, 2, -1])}))"
        return "r(lambda: k.create_scene('again'))"


def run_batch(seed, calls, replay_path):
    """Child side: runs one batch, writing each line to the replay file before running it."""
    os.chdir(tempfile.mkdtemp(prefix="kelvo_fuzz_"))  # files the calls create land here
    ns = {}
    with open(replay_path, "w") as replay:
        replay.write(f"# Fuzz batch, seed {seed}: run with the module on PYTHONPATH.\n{PRELUDE}\n")
        replay.flush()
        exec(PRELUDE, ns)
        generator = Generator(seed, ns)
        lines = SETUP + [None] * calls
        for line in lines:
            if line is None:
                line = generator.line()
            replay.write(line + "\n")
            replay.flush()
            exec(line, ns)
        replay.write("print('batch done')\n")
    print("batch done", flush=True)


def run_batches(seconds, seed, calls=250, batch_timeout=120, log=print):
    """Runs batches in child processes until `seconds` have passed. Returns (batches, failure or None), where a
    failure is (seed, reason, replay script text)."""
    start = time.monotonic()
    here = os.path.abspath(__file__)
    folder = tempfile.mkdtemp(prefix="kelvo_fuzz_replays_")
    batches = 0
    while batches == 0 or time.monotonic() - start < seconds:
        replay = os.path.join(folder, f"replay_{seed}.py")
        command = [sys.executable, here, "--batch", str(seed), "--calls", str(calls), "--replay", replay]
        try:
            result = subprocess.run(command, capture_output=True, text=True, errors="replace", timeout=batch_timeout)
            failed = result.returncode != 0 or "batch done" not in result.stdout
            reason = f"exit code {result.returncode}; last output:\n{(result.stdout + result.stderr)[-1500:]}"
        except subprocess.TimeoutExpired:
            failed, reason = True, f"no end after {batch_timeout} s (hang)"
        batches += 1
        if failed:
            with open(replay) as f:
                return batches, (seed, reason, f.read())
        log(f"batch {seed}: ok")
        seed += 1
    return batches, None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--batch", type=int, help="child mode: run the batch of this seed")
    parser.add_argument("--calls", type=int, default=250)
    parser.add_argument("--replay", help="child mode: where to write the replay script")
    parser.add_argument("--seconds", type=float, default=600.0, help="driver mode: how long to run batches")
    parser.add_argument("--seed", type=int, default=1, help="driver mode: the first batch's seed")
    options = parser.parse_args()
    if options.batch is not None:
        run_batch(options.batch, options.calls, options.replay)
        return
    batches, failure = run_batches(options.seconds, options.seed, options.calls)
    if failure is None:
        print(f"{batches} batches ({batches * options.calls} calls), no crash, no hang")
        return
    seed, reason, script = failure
    print(f"batch {seed} failed: {reason}\n---- replay script ----\n{script}")
    sys.exit(1)


if __name__ == "__main__":
    main()
