"""Hostile files: pipes, devices and folders where a file is expected, references leaving the
referencing file's folder, and files that cannot be parsed. No reader may wait, grow without
bound, or quote what it could not parse.

A reader that regresses to waiting on a pipe would hang the suite: such cases run in a fresh
interpreter with a timeout."""
import json
import math
import os
import textwrap

import numpy as np
import pytest

import kelvo_physics_double as k

P = k.prefab
ERROR_TEXT = r"^.+\(\d+\): "

CUBE_OBJ = "".join("v %d %d %d\n" % (x, y, z) for x in (0, 1) for y in (0, 1) for z in (0, 1)) + textwrap.dedent("""\
    f 1 3 4
    f 1 4 2
    f 5 6 8
    f 5 8 7
    f 1 2 6
    f 1 6 5
    f 3 7 8
    f 3 8 4
    f 1 5 7
    f 1 7 3
    f 2 4 8
    f 2 8 6
    """)


@pytest.fixture
def ctx(no_context):
    k.initialize(0)
    yield


def write_json(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(data))
    return str(path)


def rigid_prefab(shape):
    return {"actors": {"rigid": [{"name": "crate", "shape": shape}]}}


def make_special(kind, path):
    """Puts a non-regular file of `kind` at `path` (a symbolic link for a device)."""
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        os.mkdir(path)
    else:
        os.symlink("/dev/zero", path)


# Each reader, given the path of the special file (named with the reader's extension).
READERS = {
    "model json": ("m.kelvo.json", "k.model.load_from_file(path)"),
    "model h5": ("m.h5", "k.model.load_from_file(path)"),
    "model obj": ("m.obj", "k.model.load_from_file(path)"),
    "model stl": ("m.stl", "k.model.load_from_file(path)"),
    "model ply": ("m.ply", "k.model.load_from_file(path)"),
    "model off": ("m.off", "k.model.load_from_file(path)"),
    "shape obj": ("m.obj", "k.load_shape_from_file(path)"),
    "prefab file": ("p.kelvo_scene", "k.prefab.load_from_file(path, '')"),
    "nested prefab": ("p.kelvo_scene", "k.prefab.load_from_file(write_json(folder / 'main.kelvo_scene', "
                                      "{'prefabs': [{'name': 'n', 'path': './p.kelvo_scene'}]}), '')"),
    "prefab shape": ("m.obj", "k.prefab.add_to_scene(write_json(folder / 'main.kelvo_scene', "
                              "rigid_prefab('./m.obj')), '', k.create_scene('s'))"),
}

RUN_READER = """
import json, pathlib, sys
import kelvo_physics_double as k
folder, path = pathlib.Path(sys.argv[1]), sys.argv[2]
def write_json(p, data):
    p.write_text(json.dumps(data))
    return str(p)
def rigid_prefab(shape):
    return {"actors": {"rigid": [{"name": "crate", "shape": shape}]}}
k.initialize(0)
try:
    %s
except k.Error as e:
    print("ERROR", e)
else:
    print("LOADED")
"""


def run_reader(tmp_path, call, path, timeout=60):
    import subprocess
    import sys
    result = subprocess.run([sys.executable, "-c", RUN_READER % call, str(tmp_path), str(path)],
                            capture_output=True, text=True, timeout=timeout, env=dict(os.environ))
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


@pytest.mark.parametrize("kind", ["fifo", "device", "directory"])
@pytest.mark.parametrize("reader", list(READERS))
def test_readers_refuse_special_files_at_once(tmp_path, kind, reader):
    name, call = READERS[reader]
    path = tmp_path / name
    make_special(kind, path)
    out = run_reader(tmp_path, call, path, timeout=60)
    assert out.startswith("ERROR"), out
    if kind != "directory" and not reader.startswith("model json"):
        assert "not a regular file" in out or "Failed to read" in out, out
    if reader.startswith("prefab") or reader == "nested prefab":
        assert name in out  # the message names the file


# ---- references of an OBJ file: its material libraries -----------------------------------------

def obj_with_library(folder, library):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "cube.obj").write_text("mtllib %s\n" % library + CUBE_OBJ)
    return str(folder / "cube.obj")


MATERIAL = "newmtl red\nKd 1 0 0\n"


@pytest.mark.parametrize("library, setup, refusal", [
    ("../../../../../../../../dev/zero", None, "outside the OBJ file's folder"),
    ("/dev/zero", None, "outside the OBJ file's folder"),
    ("../secret.mtl", lambda d: (d.parent / "secret.mtl").write_text(MATERIAL), "outside the OBJ file's folder"),
    ("link.mtl", lambda d: ((d.parent / "secret.mtl").write_text(MATERIAL), os.symlink(d.parent / "secret.mtl",
                                                                                       d / "link.mtl")),
     "outside the OBJ file's folder"),
    ("pipe.mtl", lambda d: os.mkfifo(d / "pipe.mtl"), "not a readable regular file"),
    ("zero.mtl", lambda d: os.symlink("/dev/zero", d / "zero.mtl"), "outside the OBJ file's folder"),
    ("lib", lambda d: os.mkdir(d / "lib"), "not a readable regular file"),
    ("missing.mtl", None, None),  # left out, as a missing library always was
    ("sub/../red.mtl", lambda d: (d / "red.mtl").write_text(MATERIAL), None),
    ("mats/red.mtl", lambda d: ((d / "mats").mkdir(), (d / "mats" / "red.mtl").write_text(MATERIAL)), None),
])
def test_obj_material_libraries_stay_in_the_obj_folder(tmp_path, library, setup, refusal):
    folder = tmp_path / "meshes"
    path = obj_with_library(folder, library)
    if setup:
        setup(folder)
    call = "k.model.load_from_file(path)"
    out = run_reader(tmp_path, call, path, timeout=60)
    if refusal is None:
        assert out == "LOADED"
    else:
        assert out.startswith("ERROR") and refusal in out, out
        # A prefab using the OBJ fails the same way, naming the shape file.
        prefab = write_json(tmp_path / "main.kelvo_scene", rigid_prefab("./meshes/cube.obj"))
        out = run_reader(tmp_path, "k.prefab.load_from_file(%r, '')" % prefab, path, timeout=60)
        assert out.startswith("ERROR") and "cube.obj" in out and refusal in out, out


def test_obj_text_in_memory_reads_no_library(ctx, tmp_path):
    (tmp_path / "red.mtl").write_text(MATERIAL)
    data = ("mtllib /dev/zero\nmtllib red.mtl\n" + CUBE_OBJ).encode()
    model = k.model.load_from_bytes(data, k.MeshFileType.OBJ)
    assert len(model.mesh.coordinates) == 24


# ---- what messages may quote, file-system failures, text that cannot round-trip -----------------

SECRET = "root:x:0:0:SECRET-CONTENT:/root:/bin/bash\n"


@pytest.mark.parametrize("content, reason", [
    (SECRET, "not valid JSON: syntax error at line 1"),
    ('{"name": 1}\n' + SECRET, "not valid JSON"),
    ('\n\n{"prefabs": [SECRET-CONTENT]}', "not valid JSON: syntax error at line 3"),
    (b'{"actors": {"rigid": [{"name": "SECRET-CONTENT\xff"}]}}', "not UTF-8 text (byte 46)"),
    (b'{"a": "\xed\xa0\x80 SECRET-CONTENT"}', "not UTF-8 text (byte 7)"),  # an encoded surrogate
])
@pytest.mark.parametrize("nested", [False, True])
def test_unreadable_prefab_files_are_named_not_quoted(ctx, tmp_path, content, reason, nested):
    target = tmp_path / "passwd"
    target.write_bytes(content if isinstance(content, bytes) else content.encode())
    path = str(target)
    if nested:
        path = write_json(tmp_path / "main.kelvo_scene", {"prefabs": [{"name": "n", "path": str(target)}]})
    with pytest.raises(k.Error, match=ERROR_TEXT) as raised:
        P.load_from_file(path, "")
    text = str(raised.value)
    assert "passwd" in text and reason in text and "SECRET" not in text


def test_prefab_text_that_is_not_utf8_is_refused(ctx):
    with pytest.raises(k.Error, match="JSON text\\) is not UTF-8 text \\(byte 1\\)"):
        P.shallow_load_from_json_string(b'"\xc0\xaf"')  # an overlong "/"


def test_file_system_failures_are_errors(ctx, tmp_path):
    (tmp_path / "a").symlink_to(tmp_path / "b")
    (tmp_path / "b").symlink_to(tmp_path / "a")
    long_name = str(tmp_path / ("x" * 300 + ".kelvo_scene"))
    loop = str(tmp_path / "a")
    for path in (loop, long_name, loop + "/inner.kelvo_scene"):
        with pytest.raises(k.Error):
            P.load_from_file(path, "")
        main = write_json(tmp_path / "main.kelvo_scene", {"prefabs": [{"name": "n", "path": path}]})
        with pytest.raises(k.Error):
            P.load_from_file(main, "")
        main = write_json(tmp_path / "main.kelvo_scene", rigid_prefab(path))
        with pytest.raises(k.Error):
            P.load_from_file(main, "")
        for suffix in ("", ".obj", ".h5", ".kelvo.json"):
            with pytest.raises(k.Error):
                k.model.load_from_file(path + suffix)


def test_negative_zero_round_trips(ctx):
    prefab = P.shallow_load_from_json_string(
        '{"actors": {"rigid": [{"name": "a", "translation": [-0.0, 0.0, -0.0]}]}}')
    for _ in range(2):
        text = P.save_to_json_string(prefab)
        prefab = P.shallow_load_from_json_string(text)
        signs = [math.copysign(1.0, v) for v in prefab.actors.rigid[0].translation]
        assert signs == [-1.0, 1.0, -1.0], text


def test_strings_set_as_bytes_that_are_not_utf8_cannot_be_saved(ctx, tmp_path):
    prefab = P.shallow_load_from_json_string('{"actors": {"rigid": [{"name": "a"}]}}')
    prefab.actors.rigid[0].name = b"\xff\xfe"
    with pytest.raises(k.Error, match="string that is not UTF-8 text"):
        P.save_to_json_string(prefab)
    with pytest.raises(k.Error, match="string that is not UTF-8 text"):
        P.save_to_json_file(prefab, str(tmp_path / "p.kelvo_scene"))
    assert not (tmp_path / "p.kelvo_scene").exists()


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="address-space limits break ASan")
def test_out_of_memory_while_saving_is_reported_as_such(fresh_python):
    code = textwrap.dedent("""
        import resource
        import kelvo_physics_double as k
        k.initialize(0)
        prefab = k.prefab.shallow_load_from_json_string('{"actors": {"rigid": [{"name": "a"}]}}')
        prefab.actors.rigid[0].name = "n" * (64 << 20)
        used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + (96 << 20), resource.RLIM_INFINITY))
        try:
            k.prefab.save_to_json_string(prefab)
        except k.Error as e:
            print(e)
        """)
    result = fresh_python(code, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "Out of memory while writing the prefab" in result.stdout, result.stdout


# ---- bounds on the work of one load ---------------------------------------------------------------

def test_load_bounds_are_documented():
    for function in (P.load_from_file, P.add_to_scene):
        assert "100000 nested prefab instances, 256 MiB of prefab\n    files and 4 GiB" in function.__doc__


def test_nested_prefab_bombs_stop_at_the_instance_bound(ctx, tmp_path):
    # Three levels of 400 references each would make 64 million instances from 1.2 MB of text.
    fan = 400
    write_json(tmp_path / "leaf.kelvo_scene", {})
    for level, child in (("mid", "leaf"), ("top", "mid")):
        write_json(tmp_path / ("%s.kelvo_scene" % level),
                   {"prefabs": [{"name": "n%d" % i, "path": "./%s.kelvo_scene" % child} for i in range(fan)]})
    with pytest.raises(k.Error, match="leaf.kelvo_scene' would make more than 100000 nested prefab instances"):
        P.load_from_file(str(tmp_path / "top.kelvo_scene"), "")


def sparse_file(path, size):
    with open(path, "wb") as f:
        f.truncate(size)
    return str(path)


def test_file_bytes_are_bounded_before_reading(ctx, tmp_path):
    big = sparse_file(tmp_path / "big.kelvo_scene", (256 << 20) + 1)
    with pytest.raises(k.Error, match="big.kelvo_scene' is larger than 256 MiB"):
        P.load_from_file(big, "")
    sparse_file(tmp_path / "huge.obj", 3 << 30)
    main = write_json(tmp_path / "main.kelvo_scene", {"actors": {"rigid": [
        {"name": "a", "shape": "./huge.obj"}, {"name": "b", "shape": "./huge.obj"}]}})
    with pytest.raises(k.Error, match=r"rigid\[1\] \('b'\): loading the shape file '.*huge.obj' would read more "
                                      r"than 4 GiB of shape files"):
        P.add_to_scene(main, "", k.create_scene("s"))


# ---- sizes claimed by len() ------------------------------------------------------------------------

class LyingLength:
    """Claims a billion items, yields three."""

    def __init__(self, items=(0.5, 0.25, 0.25)):
        self.items = list(items)

    def __len__(self):
        return 10 ** 9

    def __iter__(self):
        return iter(self.items)

    def __getitem__(self, i):
        return self.items[i]


def peak_rss_mb():
    import resource
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


@pytest.mark.parametrize("assign", [
    lambda: setattr(k.SkinningDataView(k.SkinningData()), "weights", LyingLength()),
    lambda: setattr(k.SkinningData(), "weights", LyingLength()),
    lambda: k.model.load_from_bytes(LyingLength(["a", "b", "c"])),
    lambda: k.DynamicArrayReal().extend(LyingLength()),
    lambda: k.prefab.export_scene_excluding(k.create_scene("s"), "x", "/nonexistent-dir/x", LyingLength([])),
], ids=["SkinningDataView.weights", "SkinningData.weights", "model bytes", "DynamicArrayReal.extend",
        "export_scene excluding"])
def test_a_lying_len_costs_nothing(ctx, assign):
    before = peak_rss_mb()
    try:
        assign()
    except (TypeError, IndexError, ValueError, RuntimeError):
        pass
    assert peak_rss_mb() - before < 100


# ---- recording onto a full disk -------------------------------------------------------------------

FILL_DISK = """
import sys
import kelvo_physics_double as k
k.initialize(0)
scene = k.create_scene("full")
box = k.create_model_shape(box=k.Box(half_extents=k.Real3(0.1, 0.1, 0.1)))
boxes = [scene.create_rigid_actor(shape=box, world_from_local=k.TransformRT(translation=k.Real3(i, 1.0, 0.0)))
         for i in range(200)]
path = sys.argv[1]
scene.start_recording(path, k.RecordingParams(record_static_actor_state=True))
failure = None
for step in range(10000):
    try:
        scene.step(0.01)
    except k.Error as e:
        failure = (step, str(e))
        break
assert failure is not None, "the disk never filled"
assert not scene.is_recording()
scene.step(0.01)  # goes on without the recording, raising nothing
print("FAILED AT", failure[0], failure[1])
"""


@pytest.fixture
def small_disk(tmp_path):
    import subprocess
    disk = tmp_path / "disk"
    disk.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(disk)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a small tmpfs here: " + mounted.stderr.decode().strip())
    yield disk
    subprocess.run(["umount", str(disk)], check=True)


def test_recording_onto_a_full_disk_stops_with_an_error_and_keeps_whole_steps(small_disk):
    import subprocess
    import sys

    import h5py
    path = small_disk / "run.h5"
    result = subprocess.run([sys.executable, "-c", FILL_DISK, str(path)], capture_output=True, text=True,
                            timeout=300, env=dict(os.environ))
    assert result.returncode == 0, result.stderr
    assert "infinite loop" not in result.stderr
    failed_at = int(result.stdout.split()[2])
    assert "could not be written" in result.stdout and "recording is stopped" in result.stdout, result.stdout
    with h5py.File(path, "r") as f:
        times = f["steps/time"][:]
        steps = len(times)
        assert steps == failed_at and steps > 0
        np.testing.assert_allclose(times, 0.01 * np.arange(1, steps + 1), rtol=1e-12)
        assert list(f["steps/time_step"][:]) == [0.01] * steps
        # Every complete step has its 200 rows, none of them the zeros of unwritten space.
        state = f["dynamic_state"]
        assert len(state["step"]) == 200 * steps
        np.testing.assert_array_equal(state["step"][:], np.repeat(np.arange(steps), 200))
        assert (np.linalg.norm(state["rotation"][:], axis=1) > 0.5).all()
        assert (state["position"][:, 1] > 0.0).all()
