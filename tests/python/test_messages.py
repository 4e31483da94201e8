"""What a user sees when something goes wrong: log lines in the order they were made wherever standard output goes,
and errors that say what was expected and what was given, with nothing printed on the side."""
import os
import re
import subprocess
import sys

import pytest

import kelvo_physics_double as k

M = k.model

# ---- log lines and Python's own output keep their order ------------------------------------------------------------

# Python prints, engine messages logged on behalf of a Python call (log()) and by a step, which runs without the
# interpreter lock, alternate; each line says what it is.
ORDER_SCRIPT = """
import kelvo_physics_double as k
print("python 1")
k.log("engine 1")
print("python 2")
k.initialize(0)
s = k.create_scene("s")
k.destroy_scene(s)
s.step(0.01)
print("python 3")
k.log("engine 2", k.LogChannel.WARNING)
print("python 4")
k.shutdown()
"""


def run_child(destination, tmp_path):
    env = {name: value for name, value in os.environ.items() if name != "PYTHONUNBUFFERED"}
    command = [sys.executable, "-c", ORDER_SCRIPT]
    if destination == "pipe":
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, timeout=60)
        return done, done.stdout
    with open(tmp_path / "out.txt", "w") as out:
        done = subprocess.run(command, stdout=out, stderr=subprocess.PIPE, text=True, env=env, timeout=60)
    return done, (tmp_path / "out.txt").read_text()


@pytest.mark.parametrize("destination", ["pipe", "file"])
def test_engine_log_lines_and_python_prints_come_out_in_order(tmp_path, destination):
    done, out = run_child(destination, tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    lines = out.splitlines()
    kinds = ["engine" if "[Kelvo]" in line else line for line in lines]
    assert kinds == ["python 1", "engine", "python 2", "engine", "python 3", "engine", "python 4"], out
    assert lines[1] == "<string>(4): [Kelvo] engine 1"
    assert lines[5] == "<string>(11): [Kelvo] [WARNING] engine 2"
    # The step's message names its source file from the project root, not the build machine's directories.
    assert re.match(r"kelvo_engine/\S+\.(cpp|h)\(\d+\): \[Kelvo\] ", lines[3]), lines[3]


# ---- mistakes and what they say ------------------------------------------------------------------------------------

@pytest.fixture
def setup(no_context, tmp_path):
    k.initialize(0)
    scene = k.create_scene("mistakes")
    box = k.create_model_shape(box=k.Box(half_extents=k.Real3(0.1, 0.1, 0.1)))
    body = scene.create_rigid_actor(name="box", shape=box)
    (tmp_path / "notes.dat").write_text("these are not a model\n")
    (tmp_path / "text.kelvo.h5").write_text("{}\n")
    (tmp_path / "folder.kelvo.json").mkdir()
    yield scene, body, tmp_path


MODEL = k.ModelData(mesh=k.MeshData(nodes_per_element=3, coordinates=[0, 0, 0, 1, 0, 0, 0, 1, 0],
                                    connectivity=[0, 1, 2]))

# (call on (scene, body, folder), exception type, texts the message holds)
MISTAKES = {
    "keyword of the wrong type": (
        lambda s, b, d: s.create_rigid_actor(name="x", shape="box"), RuntimeError,
        ["<class 'str'>", "C++ type 'ShapeHandle'", "(argument 'shape')"]),
    "constructor keyword of the wrong type": (
        lambda s, b, d: k.Box(half_extents="wide"), RuntimeError,
        ["<class 'str'>", "C++ type 'Real3'", "(argument 'half_extents')"]),
    "property of the wrong type": (
        lambda s, b, d: setattr(k.Box(), "half_extents", 3.5), RuntimeError,
        ["<class 'float'>", "C++ type 'Real3'", "(property 'half_extents')"]),
    "misspelt keyword": (
        lambda s, b, d: s.create_rigid_actor(nmae="x"), TypeError,
        ["create_rigid_actor(): incompatible function arguments", "kwargs: nmae='x'",
         "world_from_local: object = TransformRT({\"rotation\": [0, 0, 0, 1], \"translation\": [0, 0, 0]})",
         "collider_type: object = ColliderType.AUTO"]),
    "too few values": (
        lambda s, b, d: b.add_boundary_condition_dofs_world([0, 1], [0.0]), k.Error,
        ["The target values must hold one value per DoF index: expected 2, given 1."]),
    "too many output values": (
        lambda s, b, d: b.get_dof_values([], k.DynamicArrayReal([0.0] * 7)), k.Error,
        ["expected 6, given 7."]),
    **{"missing %s file" % ext: (
        lambda s, b, d, ext=ext: k.load_shape_from_file(str(d / ("missing" + ext))), k.Error, ["): File not found"])
       for ext in (".obj", ".stl", ".ply", ".off", ".kelvo.json", ".kelvo.h5")},
    "missing model file": (
        lambda s, b, d: M.load_from_file(str(d / "missing.json")), k.Error, ["): File not found"]),
    "folder for a model file": (
        lambda s, b, d: M.load_from_file(str(d / "folder.kelvo.json")), k.Error, ["): Failed to open file for reading"]),
    "unknown extension": (
        lambda s, b, d: k.load_shape_from_file(str(d / "notes.dat")), k.Error,
        ["Unknown model file extension '.dat' (expected .kelvo.json, .json, .h5, .obj, .stl, .ply or .off)"]),
    "HDF5 file that is not one": (
        lambda s, b, d: M.load_from_file(str(d / "text.kelvo.h5")), k.Error,
        ["Failed to open HDF5 file '", "text.kelvo.h5': "]),
    "unwritable HDF5 path": (
        lambda s, b, d: M.save_to_file(MODEL, "/proc/self/model.kelvo.h5", k.FileFormat.H5), k.Error,
        ["Failed to create HDF5 file '/proc/self/model.kelvo.h5"]),
    "HDF5 path taken by a folder": (
        lambda s, b, d: M.save_to_file(MODEL, str(d / "folder.kelvo.json"), k.FileFormat.H5), k.Error,
        ["Failed to create HDF5 file '", "folder.kelvo.json': Is a directory"]),
}


@pytest.mark.parametrize("case", sorted(MISTAKES))
def test_mistakes_say_what_was_expected_and_given(setup, capfd, case):
    call, error, texts = MISTAKES[case]
    capfd.readouterr()
    with pytest.raises(error) as info:
        call(*setup)
    message = str(info.value)
    for text in texts:
        assert text in message
    assert "object at 0x" not in message.split("Invoked with:")[0]  # defaults show their values
    if error is k.Error:
        # "file(line): message", the file named from the project root
        assert re.match(r"kelvo_(core|engine)/[^(]+\(\d+\): ", message), message
    assert capfd.readouterr().err == ""


def test_a_model_under_an_unknown_extension_still_loads_as_json(no_context, tmp_path):
    # Only a file that holds no JSON object is refused for its extension: stored JSON models keep loading.
    path = tmp_path / "ball.model"
    path.write_text('{"sphere": {"center": [1, 2, 3], "radius": 0.5}}')
    assert M.load_from_file(str(path)).sphere.radius == 0.5
    broken = tmp_path / "broken.model"
    broken.write_text('{"sphere": ')
    with pytest.raises(k.Error, match="Failed to parse JSON stream."):
        M.load_from_file(str(broken))


def test_a_stdout_whose_flush_logs_neither_loops_nor_loses_lines(fresh_python):
    # The flush before an engine line runs the program's own Python code; when that code logs, its line is
    # printed without another flush.
    done = fresh_python("""
import sys
import kelvo_physics_double as k
class Out:
    def __init__(self, out):
        self.out = out
    def write(self, text):
        return self.out.write(text)
    def flush(self):
        k.log("from flush")
        self.out.flush()
sys.stdout = Out(sys.stdout)
print("python")
k.log("engine")
sys.stdout = sys.stdout.out
print("done")
""")
    assert done.returncode == 0, done.stderr
    # The flush logs its line first, then writes out what Python printed; the engine line follows.
    lines = [line.split("[Kelvo] ")[-1] for line in done.stdout.splitlines()]
    assert lines == ["from flush", "python", "engine", "done"]
