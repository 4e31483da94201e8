"""Call sequences a hostile or careless user may write: none may crash or hang the interpreter.

Where the failure would be a crash or a hang, the case runs in a fresh interpreter with a timeout."""
import os
import stat
import sys

import pytest

import kelvo_physics_double as k

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

CLASSES = """
import inspect, json, sys
import ranvilor.physics as p
import kelvo_physics_double as k

def bound_classes():
    found = {}
    for module in (k, k.model, k.prefab, k.diffsim, k.experimental):
        for name in dir(module):
            obj = getattr(module, name)
            if isinstance(obj, type) and obj.__module__.startswith("kelvo_physics_double"):
                found[obj] = None
    found[type(iter(k.DynamicArrayReal([1.0])))] = None
    return list(found)

def members(cls):
    for name in dir(cls):
        if name in ("__new__", "__init_subclass__", "__subclasshook__", "__class__", "__init__"):
            continue
        attr = inspect.getattr_static(cls, name)
        if isinstance(attr, property) or type(attr).__name__ == "instancemethod":
            yield name, attr
"""


def run_ok(fresh_python, code, timeout=60):
    result = fresh_python(code, timeout=timeout)
    assert result.returncode == 0, f"exit code {result.returncode}\n{result.stdout[-2000:]}\n{result.stderr[-3000:]}"
    return result


# ---- instances whose __init__ never ran, and None as self ---------------------------------------------------------

def test_issue_examples_of_uninitialised_instances_raise_type_error(fresh_python):
    run_ok(fresh_python, """
import copy
import ranvilor.physics as p
p.initialize(0)
for make in (lambda: copy.copy(p.ShapeHandle.__new__(p.ShapeHandle)),
             lambda: p.Scene.__new__(p.Scene).step(0.01),
             lambda: p.DynamicArrayReal.__new__(p.DynamicArrayReal).append(1.0),
             lambda: p.RigidActorParams.__new__(p.RigidActorParams).density):
    try:
        make()
    except TypeError as e:
        assert "never initialised" in str(e), e
    else:
        raise AssertionError("no TypeError")
# Methods a class inherits from its base load the instance as the base: refused as well.
blank = p.ActorHandle.__new__(p.ActorHandle)
for f in (lambda: blank.value, blank.is_valid, blank.get_hash, lambda: hash(blank)):
    try:
        f()
    except TypeError:
        pass
    else:
        raise AssertionError("no TypeError")
# __init__ may still run later and makes the object usable.
blank = p.DynamicArrayReal.__new__(p.DynamicArrayReal)
blank.__init__([1.0, 2.0])
blank.append(3.0)
assert list(blank) == [1.0, 2.0, 3.0]
""")


def test_every_member_of_an_uninitialised_instance_raises_type_error(fresh_python):
    result = run_ok(fresh_python, CLASSES + """
wrong, classes, checked = [], 0, 0
for cls in bound_classes():
    try:
        blank = cls.__new__(cls)
    except TypeError:
        continue
    classes += 1
    for name, attr in members(cls):
        if isinstance(attr, property):
            calls = [lambda: attr.fget(blank)] if attr.fget else []
        else:
            calls = [lambda: attr(blank)]
        for f in calls:
            checked += 1
            try:
                value = f()
            except TypeError:
                continue
            except Exception as e:
                wrong.append(f"{cls.__name__}.{name}: {type(e).__name__}: {e}")
            else:
                # An operator whose operands do not match; __iter__ handing back the object itself.
                if value is not NotImplemented and value is not blank:
                    wrong.append(f"{cls.__name__}.{name} returned {value!r}")
print(json.dumps([classes, checked, wrong]))
""")
    classes, checked, wrong = __import__("json").loads(result.stdout.splitlines()[-1])
    assert classes > 50 and checked > 500
    # A method whose arguments are missing also raises TypeError; none may answer or raise anything else.
    assert wrong == []


def test_none_as_self_raises_type_error_for_every_method(fresh_python):
    result = run_ok(fresh_python, CLASSES + """
p.initialize(0)
wrong, checked = [], 0
for cls in bound_classes():
    for name, attr in members(cls):
        functions = [f for f in (attr.fget, attr.fset) if f] if isinstance(attr, property) else [attr]
        for f in functions:
            for args in ((), (0,), (None,), (1.0, 2.0)):
                checked += 1
                try:
                    value = f(None, *args)
                except TypeError:
                    pass
                except Exception as e:
                    wrong.append(f"{cls.__name__}.{name}{args}: {type(e).__name__}: {e}")
                else:
                    if value is not NotImplemented:  # an operator whose operands do not match
                        wrong.append(f"{cls.__name__}.{name}{args} returned {value!r}")
for f in (p.Handle.is_valid, p.MeshData.get_num_nodes, p.DebugServer.stop, p.CoordinateSpace.get_up):
    try:
        f(None)
    except TypeError:
        pass
    else:
        wrong.append(f"{f} accepted None")
print(__import__("json").dumps([checked, wrong]))
""")
    checked, wrong = __import__("json").loads(result.stdout.splitlines()[-1])
    assert checked > 2000
    assert wrong == []


# ---- re-entrant calls from callbacks, across threads --------------------------------------------------------------

REENTRANT_CASES = {
    "log callback steps a destroyed scene": """
p.destroy_scene(s)
p.set_log_callback(lambda *a: s.step(0.01))
s.step(0.01)
""",
    "pre-step callback steps its own scene": """
s.register_pre_step_callback("nested", lambda info: s.step(0.01))
p.set_log_callback(lambda ch, msg, *rest: logged.append(msg))
s.step(0.01)
assert any("already being stepped" in m for m in logged)
assert s.get_total_simulation_time() == 0.01
""",
    "log callback shuts down": """
p.destroy_scene(s)
p.set_log_callback(lambda *a: p.shutdown() if p.is_initialized() else None)
s.step(0.01)
assert not p.is_initialized()
""",
    "log callback destroys the scene being stepped": """
other = p.create_scene("other")
p.destroy_scene(other)
def destroy(*a):
    p.destroy_scene(s)
p.set_log_callback(destroy)
s.register_pre_step_callback("log", lambda info: other.step(0.01))
s.step(0.01)
assert not p.is_valid_scene(s)
""",
    "post-step callback destroys its scene and shuts down": """
def end(info):
    p.destroy_scene(s)
    p.shutdown()
s.register_post_step_callback("end", end)
s.step(0.01)
assert not p.is_initialized()
s.step(0.01)  # a tombstone: logged, no step
""",
    "a worker thread steps while the main thread destroys the scene": """
s.register_pre_step_callback("nested", lambda info: s.step(0.01))
p.set_log_callback(lambda *a: time.sleep(0.001))
stop = False
def work():
    while not stop:
        try:
            s.step(0.01)
        except p.Error:
            pass
workers = [threading.Thread(target=work) for _ in range(2)]
for w in workers:
    w.start()
time.sleep(0.05)
p.destroy_scene(s)
time.sleep(0.05)
stop = True
for w in workers:
    w.join()
""",
    "the main thread shuts down while another thread steps": """
def fill(scene):
    sphere = p.create_sphere_shape(p.Real3(), 0.5)
    scene.create_rigid_actor(shape=p.create_plane_shape(p.Real3(0, 0, 1), 0.0), is_static=True)
    for i in range(200):
        scene.create_rigid_actor(shape=sphere, world_from_local=p.TransformRT(
            p.QUATERNION_IDENTITY, p.Real3(i % 15 * 1.01, i // 15 * 1.01, 0.3)))
for delay in (0.0, 0.002, 0.005, 0.01, 0.02, 0.05):
    if not p.is_initialized():
        p.initialize(2)
        s = p.create_scene("s")
    fill(s)
    started = threading.Event()
    def work():
        started.set()
        for _ in range(20):
            s.step(0.01)  # a step running when the context goes keeps its workers until it ends
    t = threading.Thread(target=work, daemon=True)
    t.start()
    started.wait()
    time.sleep(delay)
    p.shutdown()
    t.join(30)
    assert not t.is_alive(), f"the stepping thread hangs (shutdown after {delay} s)"
""",
    "log callback shuts down in the middle of a solve": """
def on_log(channel, message, *rest):
    logged.append(message)
    if p.is_initialized():
        p.shutdown()  # the rest of the step still runs its loops on the workers
for _ in range(4):
    if p.is_initialized():
        p.shutdown()
    p.initialize(2)
    s = p.create_scene("s")
    sphere = p.create_sphere_shape(p.Real3(), 0.5)
    s.create_rigid_actor(shape=p.create_plane_shape(p.Real3(0, 0, 1), 0.0), is_static=True)
    for i in range(200):
        s.create_rigid_actor(shape=sphere, world_from_local=p.TransformRT(
            p.QUATERNION_IDENTITY, p.Real3(i % 15 * 1.01, i // 15 * 1.01, 0.3)))
    params = s.get_solver_params()
    params.linear_solver.verbosity = p.VerbosityLevel.VERBOSE  # a message after every linear solve
    s.set_solver_params(params)
    p.set_log_callback(on_log)
    s.step(0.05)
    assert not p.is_initialized() and any("Linear solve" in m for m in logged), logged
""",
    "for_each_actor creates an actor per visit": """
sphere = p.create_sphere_shape(p.Real3(), 0.5)
first = [s.create_rigid_actor(shape=sphere) for _ in range(3)]
visited = []
def visit(actor):
    visited.append(actor.get_handle())
    s.create_rigid_actor(shape=sphere)
s.for_each_actor(visit)
assert visited == [a.get_handle() for a in first]
assert s.get_num_actors() == 6
doomed = []
s.for_each_actor(lambda a: s.destroy_actor(first[2]) if a.get_handle() == first[0].get_handle() else doomed.append(a))
assert first[2].get_handle() not in [a.get_handle() for a in doomed] and len(doomed) == 4
""",
    "for_each_actor creates a soft actor per soft visit": """
tet = p.create_tet_mesh_shape([0.0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1], [0, 1, 2, 3])
first = [s.create_soft_actor(shape=tet) for _ in range(3)]
visited = []
def visit(actor):
    visited.append(actor.get_handle())
    s.create_soft_actor(shape=tet)
s.for_each_actor(visit)
assert visited == [a.get_handle() for a in first]
assert s.get_num_actors() == 6
""",
}


@pytest.mark.parametrize("case", sorted(REENTRANT_CASES))
def test_reentrant_calls_never_deadlock(fresh_python, case):
    result = run_ok(fresh_python, """
import threading, time
import ranvilor.physics as p
logged = []
p.initialize(1)
s = p.create_scene("s")
""" + REENTRANT_CASES[case] + "\nprint('done')\n", timeout=60)
    assert result.stdout.splitlines()[-1] == "done"


# ---- the first NumPy array of a process, made by several threads at once ------------------------------------------
# The first NumPy array imports numpy. An import lets other threads run, and one that asked for an array meanwhile
# once waited for the import while holding the interpreter lock the importing thread needed: the process hung.

NUMPY_FIRST_USE = {
    "container __array__": "lambda: a.__array__()",
    "container __reduce__": "lambda: a.__reduce__()",
    "span __array__": "lambda: k.SpanReal(a).__array__()",
    "value array __array__": "lambda: k.Real3().__array__()",
    "value array __reduce__": "lambda: k.Real3().__reduce__()",
}


@pytest.mark.parametrize("case", sorted(NUMPY_FIRST_USE))
def test_first_numpy_array_made_by_several_threads_never_hangs(fresh_python, case):
    result = run_ok(fresh_python, """
import sys, threading
import kelvo_physics_double as k
assert "numpy" not in sys.modules
a = k.DynamicArrayReal([1.0, 2.0, 3.0])
make = """ + NUMPY_FIRST_USE[case] + """
start = threading.Barrier(6)
made = []
def work():
    start.wait()
    for _ in range(3):
        made.append(make())
threads = [threading.Thread(target=work) for _ in range(6)]
for t in threads:
    t.start()
for t in threads:
    t.join()
assert len(made) == 18
print("done")
""", timeout=30)
    assert result.stdout.splitlines()[-1] == "done"


def test_first_numpy_array_from_log_callbacks_of_two_threads_never_hangs(fresh_python):
    # How the random call sequences met it: a log callback that pickles a container, called for an engine message
    # on the main thread and on a thread whose step logs at the same time.
    result = run_ok(fresh_python, """
import sys, threading
import kelvo_physics_double as k
assert "numpy" not in sys.modules
k.initialize(1)
s = k.create_scene("s")
k.destroy_scene(s)
a = k.DynamicArrayReal([1.0, 2.0])
k.set_log_callback(lambda *args: a.__reduce__())
def work():
    for _ in range(20):
        s.step(0.01)  # logs that the scene has been destroyed
threads = [threading.Thread(target=work) for _ in range(3)]
for t in threads:
    t.start()
for _ in range(20):
    try:
        s.register_post_step_callback("f", lambda info: None)  # logs as well
    except k.Error:
        pass
for t in threads:
    t.join()
print("done")
""", timeout=30)
    assert result.stdout.splitlines()[-1] == "done"


def test_numpy_that_cannot_be_loaded_raises_and_is_tried_again(fresh_python):
    run_ok(fresh_python, """
import sys
import kelvo_physics_double as k
sys.modules["numpy"] = None  # makes "import numpy" raise ImportError
a = k.DynamicArrayReal([1.0, 2.0])
for make in (a.__array__, a.__reduce__, k.Real3().__array__):
    try:
        make()
    except ImportError:
        pass
    else:
        raise AssertionError("no ImportError")
del sys.modules["numpy"]
assert a.__array__().tolist() == [1.0, 2.0]
""")


def test_hdf5_warnings_with_a_python_log_callback_on_several_threads_never_hang(fresh_python, tmp_path):
    # The warnings of an old HDF5 model file were logged while the HDF5 lock was held: the Python callback then
    # let another thread run, which waited for the HDF5 lock holding the interpreter lock the callback needed.
    h5py = pytest.importorskip("h5py")
    path = str(tmp_path / "old.h5")
    model = k.ModelData(mesh=k.MeshData(nodes_per_element=4, coordinates=[0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1],
                                        connectivity=[0, 1, 2, 3]),
                        material=k.PerElementSoftMaterialData(youngs_modulus=[1e5], poisson_ratio=[0.3]))
    k.model.save_to_file(model, path, k.FileFormat.H5)
    with h5py.File(path, "r+") as f:  # the attribute's older name, which loads with a deprecation warning
        f["material"].attrs["material_type"] = f["material"].attrs["type"]
        del f["material"].attrs["type"]
    result = run_ok(fresh_python, f"""
import threading
import kelvo_physics_double as k
k.initialize(0)
warnings = []
def on_log(channel, message, *rest):
    warnings.append(message)
    sum(range(20000))  # Python work: other threads run meanwhile
k.set_log_callback(on_log)
def work():
    for _ in range(20):
        k.model.load_from_file({path!r})
threads = [threading.Thread(target=work) for _ in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
assert len(warnings) == 80 and all("deprecated" in w for w in warnings), warnings[:3]
print("done")
""", timeout=30)
    assert result.stdout.splitlines()[-1] == "done"


# ---- a worker thread that cannot be created -----------------------------------------------------------------------

@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer runtime needs address space of its own")
def test_initialize_reports_a_thread_that_cannot_be_created(fresh_python):
    result = run_ok(fresh_python, """
import resource
import ranvilor.physics as p
vm = int([l for l in open('/proc/self/status') if l.startswith('VmSize')][0].split()[1]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + 20 * 2**20,) * 2)
try:
    p.initialize(8)
except p.Error as e:
    print("Error:", e)
assert not p.is_initialized()
p.initialize(0)  # nothing was left half made
s = p.create_scene("s")
s.step(0.01)
p.shutdown()
print("done")
""")
    lines = result.stdout.splitlines()
    assert lines[-1] == "done"
    assert any("a worker thread could not be created" in line for line in lines), result.stdout


# ---- interpreter exit while daemon threads are inside step --------------------------------------------------------

EXIT_SCRIPT = """
import threading, time
import ranvilor.physics as p
p.initialize(2)
s = p.create_scene("s")
sphere = p.create_sphere_shape(p.Real3(), 0.5)
for i in range(20):
    s.create_rigid_actor(shape=sphere, world_from_local=p.TransformRT(p.QUATERNION_IDENTITY, p.Real3(0, 0, 1.1 * i)))
if {callbacks}:
    s.register_pre_step_callback("read", lambda info: info.scene.get_gravity())
    s.register_post_step_callback("nested", lambda info: s.step(0.01))
    p.set_log_callback(lambda *a: None)
def work():
    while True:
        try:
            s.step(0.01)
        except Exception:
            pass
for _ in range(2):
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.02)
"""


@pytest.mark.parametrize("callbacks", [False, True])
def test_interpreter_exit_with_daemon_threads_inside_step(fresh_python, callbacks):
    for _ in range(8):
        run_ok(fresh_python, EXIT_SCRIPT.format(callbacks=callbacks))


# ---- state files: saved atomically, never over a read-only file, through links, keeping the mode -----------------

@pytest.fixture
def state_scene(no_context):
    k.initialize(0)
    scene = k.create_scene("files")
    scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(), 0.5))
    yield scene


def folder_names(folder):
    return sorted(p.name for p in folder.iterdir())


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o664, 0o755])
def test_state_file_keeps_its_mode(state_scene, tmp_path, mode):
    path = tmp_path / "state.json"
    path.write_text("old")
    path.chmod(mode)
    state_scene.capture_state_to_file(str(path))
    assert stat.S_IMODE(path.stat().st_mode) == mode
    assert '"files"' in path.read_text()
    assert folder_names(tmp_path) == ["state.json"]


def test_state_file_refuses_a_read_only_target(state_scene, tmp_path):
    path = tmp_path / "state.json"
    path.write_text("keep me")
    path.chmod(0o444)
    with pytest.raises(k.Error, match="read-only"):
        state_scene.capture_state_to_file(str(path))
    assert path.read_text() == "keep me"
    assert stat.S_IMODE(path.stat().st_mode) == 0o444
    assert folder_names(tmp_path) == ["state.json"]
    with pytest.raises(k.Error, match="not a regular file"):
        state_scene.capture_state_to_file(str(tmp_path))


def test_state_file_follows_links(state_scene, tmp_path):
    target = tmp_path / "data" / "state.json"
    target.parent.mkdir()
    target.write_text("old")
    target.chmod(0o640)
    (tmp_path / "inner").symlink_to("data/state.json")  # relative, resolved from the link's folder
    link = tmp_path / "outer"
    link.symlink_to(tmp_path / "inner")
    state_scene.capture_state_to_file(str(link))
    assert link.is_symlink() and (tmp_path / "inner").is_symlink()
    assert '"files"' in target.read_text()
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert folder_names(target.parent) == ["state.json"]
    # A link to a file not yet there creates the file; a read-only link target is refused.
    (tmp_path / "new").symlink_to("data/new.json")
    state_scene.capture_state_to_file(str(tmp_path / "new"))
    assert (tmp_path / "new").is_symlink() and (tmp_path / "data" / "new.json").exists()
    target.chmod(0o444)
    with pytest.raises(k.Error, match="read-only"):
        state_scene.capture_state_to_file(str(link))
    # A loop of links is refused.
    (tmp_path / "loop_a").symlink_to("loop_b")
    (tmp_path / "loop_b").symlink_to("loop_a")
    with pytest.raises(k.Error, match="symbolic links"):
        state_scene.capture_state_to_file(str(tmp_path / "loop_a"))
