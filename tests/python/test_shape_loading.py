"""Shapes from files and from file contents in memory: the twelve overloads of load_shape_from_file and
load_shape_from_bytes, the conversion of the byte-data argument, baking, the file cache, errors that name
the file, and an actor of a loaded mesh resting on the ground."""
import math
import pathlib

import numpy as np
import pytest

import kelvo_physics_double as k

M = k.model

# A unit cube centred at the origin, outward triangles, nodes in order of first use.
CORNERS = [(-0.5, -0.5, -0.5), (0.5, -0.5, -0.5), (0.5, 0.5, -0.5), (-0.5, 0.5, -0.5),
           (-0.5, -0.5, 0.5), (0.5, -0.5, 0.5), (0.5, 0.5, 0.5), (-0.5, 0.5, 0.5)]
FACES = [(0, 2, 1), (0, 3, 2), (4, 5, 6), (4, 6, 7), (0, 1, 5), (0, 5, 4),
         (3, 7, 6), (3, 6, 2), (0, 4, 7), (0, 7, 3), (1, 2, 6), (1, 6, 5)]
CUBE_OBJ = "".join("v %r %r %r\n" % c for c in CORNERS) + "".join(
    "f %d %d %d\n" % (a + 1, b + 1, c + 1) for a, b, c in FACES)
SPHERE_JSON = b'{"sphere": {"center": [1, 2, 3], "radius": 0.5}}'

TURN = k.TransformRT(rotation=k.Quaternion(0, 0, math.sin(math.pi / 4), math.cos(math.pi / 4)),
                     translation=k.Real3(1, 2, 3))
SCALE = k.Real3(2, 3, 4)


@pytest.fixture
def ctx(no_context):
    k.initialize(0)
    yield k
    k.enable_file_cache(False)


@pytest.fixture
def cube_path(tmp_path):
    path = tmp_path / "cube.obj"
    path.write_text(CUBE_OBJ)
    return str(path)


def coordinates(shape):
    return list(k.get_shape_mesh(shape).coordinates)


def baked(model, scale=k.Real3(1, 1, 1), transform=k.TransformRT()):
    M.bake_transform(model, scale=scale, transform=transform)
    return model


# ---- the twelve overloads ---------------------------------------------------------------------------

BAKES = [  # keyword arguments of one overload, and the scale and transform the engine must bake
    ({}, k.Real3(1, 1, 1), k.TransformRT()),
    ({"bake_scale": SCALE}, SCALE, k.TransformRT()),
    ({"bake_transform": TURN}, k.Real3(1, 1, 1), TURN),
    ({"bake_scale": SCALE, "bake_transform": TURN}, SCALE, TURN),
]


@pytest.mark.parametrize("bake, scale, transform", BAKES)
@pytest.mark.parametrize("how", ["path", "path bytes", "data", "data positional", "data with format"])
def test_every_overload_loads_and_bakes(ctx, cube_path, how, bake, scale, transform):
    if how == "path":
        shape = k.load_shape_from_file(cube_path, **bake)
    elif how == "path bytes":
        shape = k.load_shape_from_file(cube_path.encode(), **bake)
    elif how == "data":
        shape = k.load_shape_from_bytes(file_data=CUBE_OBJ.encode(), format=k.MeshFileType.OBJ, **bake)
    elif how == "data positional":
        shape = k.load_shape_from_bytes(CUBE_OBJ.encode(), k.MeshFileType.OBJ, *bake.values())
    else:
        shape = k.load_shape_from_bytes(CUBE_OBJ, k.MeshFileType.OBJ, **bake)
    assert isinstance(shape, k.ShapeHandle) and shape.is_valid() and k.get_num_shapes() == 1
    expected = baked(M.load_from_file(cube_path), scale, transform)
    mesh = k.get_shape_mesh(shape)
    assert mesh.nodes_per_element == 3
    assert list(mesh.coordinates) == list(expected.mesh.coordinates)
    assert list(mesh.connectivity) == list(expected.mesh.connectivity)


@pytest.mark.parametrize("bake, scale, transform", BAKES)
def test_byte_overloads_without_format_read_json_and_hdf5(ctx, tmp_path, bake, scale, transform):
    M.save_to_file(M.load_from_bytes(SPHERE_JSON), str(tmp_path / "s.h5"), k.FileFormat.H5)
    sphere = baked(M.load_from_bytes(SPHERE_JSON), scale, transform).sphere if "bake_scale" not in bake else None
    for data in (SPHERE_JSON, (tmp_path / "s.h5").read_bytes()):
        for call in (lambda: k.load_shape_from_bytes(data, **bake),
                     lambda: k.load_shape_from_bytes(data, k.MeshFileType.LEGACY, **bake)):
            if sphere is None:  # a sphere takes no non-uniform scale
                with pytest.raises(k.Error):
                    call()
                continue
            box = k.get_shape_aabb(call())
            assert list(box.min)[:3] == pytest.approx([c - 0.5 for c in sphere.center], abs=1e-12)
            assert list(box.max)[:3] == pytest.approx([c + 0.5 for c in sphere.center], abs=1e-12)
    with pytest.raises(k.Error):  # surface mesh formats need the format
        k.load_shape_from_bytes(CUBE_OBJ.encode(), **bake)


def test_file_formats_by_ending(ctx, tmp_path):
    model = k.ModelData(sphere=k.Sphere(radius=2))
    M.save_to_file(model, str(tmp_path / "m.kelvo.json"), k.FileFormat.JSON)
    M.save_to_file(model, str(tmp_path / "m.kelvo.h5"), k.FileFormat.H5)
    for name in ("m.kelvo.json", "m.kelvo.h5"):
        assert list(k.get_shape_aabb(k.load_shape_from_file(str(tmp_path / name))).max)[:3] == [2, 2, 2]


def test_docstrings():
    file_doc = k.load_shape_from_file.__doc__
    for first in ("Load a shape from a file of supported format.",
                  "Load a shape from a file of supported format, and bake in some scale.",
                  "Load a shape from a file of supported format, and bake in rotation and\ntranslation.",
                  "Load a shape from a file of supported format, and bake in some scale, rotation,\nand translation."):
        assert first in file_doc
    bytes_doc = k.load_shape_from_bytes.__doc__
    base = "Load a shape from a file of supported format, where the file has already been\nloaded into memory"
    for hint in ("", ", with an explicit mesh format hint"):
        for bake in ("", ", and baking in some scale", ", and baking in rotation and translation",
                     ", and baking in some scale, rotation, and translation"):
            assert base + hint + bake + "." in bytes_doc
    assert file_doc.count(". load_shape_from_file(") == 4 and bytes_doc.count(". load_shape_from_bytes(") == 8
    assert "file_data: Span[str]" in bytes_doc and "Call on any thread." in file_doc


# ---- the byte-data argument --------------------------------------------------------------------------

class Overlong:
    """Reports a length of 2 but yields the whole JSON text."""

    def __len__(self):
        return 2

    def __iter__(self):
        return iter(SPHERE_JSON.decode())


@pytest.mark.parametrize("data", [
    SPHERE_JSON,
    bytearray(SPHERE_JSON),
    np.frombuffer(SPHERE_JSON, dtype=np.int8),
    memoryview(SPHERE_JSON).cast("b"),
    SPHERE_JSON.decode(),                              # a str: each character one byte
    list(SPHERE_JSON.decode()),
    [bytes([b]) for b in SPHERE_JSON],                 # one-byte bytes objects
    tuple(SPHERE_JSON.decode()),
    Overlong(),                                        # more items than its length: all are kept
], ids=["bytes", "bytearray", "int8", "memoryview b", "str", "list of str", "list of bytes", "tuple", "overlong"])
def test_accepted_byte_data(ctx, data):
    assert list(k.get_shape_aabb(k.load_shape_from_bytes(data)).max)[:3] == [1.5, 2.5, 3.5]


@pytest.mark.parametrize("data, error", [
    (memoryview(SPHERE_JSON), TypeError),              # format "B": its items are ints
    (np.frombuffer(SPHERE_JSON, dtype=np.uint8), TypeError),
    (np.frombuffer(SPHERE_JSON, dtype=np.int8)[::2], TypeError),   # strided: copied, items are ints
    (np.zeros((2, 2), dtype=np.int8), TypeError),
    ([1, 2], TypeError),
    (5, TypeError),                                    # no length
    (None, TypeError),
    ("a\u0100", ValueError),                           # a character above 255
    (["ab"], ValueError),
    ([""], ValueError),
    ([None], ValueError),
    ([b"ab"], ValueError),
])
def test_refused_byte_data(ctx, data, error):
    with pytest.raises(error):
        k.load_shape_from_bytes(data)


def test_byte_data_values(ctx):
    # Characters below 256 are their code points (not UTF-8); fewer items than the length leave zeros.
    class Short:
        def __len__(self):
            return 4

        def __iter__(self):
            return iter("OFF")

    with pytest.raises(k.Error, match="Zero byte file data$"):
        k.load_shape_from_bytes(b"")
    with pytest.raises(k.Error, match="Zero byte file data$"):
        k.load_shape_from_bytes([], k.MeshFileType.OFF)
    with pytest.raises(k.Error, match="OFF"):
        k.load_shape_from_bytes(Short(), k.MeshFileType.OFF)
    latin = "OFF\n#\xe9\n4 4 0\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n3 0 2 1\n3 0 1 3\n3 0 3 2\n3 1 2 3\n"
    shape = k.load_shape_from_bytes(latin, k.MeshFileType.OFF)
    assert list(k.get_shape_mesh(shape).connectivity)[:3] == [0, 2, 1]


class Failing:
    def __len__(self):
        raise RuntimeError("no length")


@pytest.mark.parametrize("call, error", [
    (lambda p: k.load_shape_from_file(pathlib.Path(p)), TypeError),
    (lambda p: k.load_shape_from_file(bytearray(p.encode())), TypeError),
    (lambda p: k.load_shape_from_file(p, None), TypeError),
    (lambda p: k.load_shape_from_file(p, bake_transform=None), TypeError),
    (lambda p: k.load_shape_from_file(p, bake_scale=TURN), TypeError),
    (lambda p: k.load_shape_from_bytes(SPHERE_JSON, 4), TypeError),       # a plain int is no MeshFileType
    (lambda p: k.load_shape_from_bytes(SPHERE_JSON, None), TypeError),
    (lambda p: k.load_shape_from_bytes(SPHERE_JSON, k.MeshFileType.OBJ, None), TypeError),
    (lambda p: k.load_shape_from_bytes(Failing()), RuntimeError),          # the length's own error
])
def test_wrong_arguments(ctx, cube_path, call, error):
    with pytest.raises(error):
        call(cube_path)
    assert k.get_num_shapes() == 0


def test_arguments_are_converted_before_the_context_is_checked(no_context, cube_path):
    with pytest.raises(TypeError):
        k.load_shape_from_file(pathlib.Path(cube_path))
    with pytest.raises(TypeError):
        k.load_shape_from_bytes(SPHERE_JSON, 4)
    for call in (lambda: k.load_shape_from_file(cube_path), lambda: k.load_shape_from_bytes(SPHERE_JSON)):
        with pytest.raises(k.Error, match="not initialized"):
            call()


# ---- errors ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("name, content, message", [
    ("missing.obj", None, ": File not found$"),
    ("missing.kelvo.json", None, ": File not found$"),
    ("cube.obj", "v 0 0 0\nf 1 2 3\n", "out-of-range vertex index"),
    ("cube.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n", "OFF vertex data is malformed"),
    ("cube.stl", "solid x\nfacet normal 0 0 0\nouter loop\nvertex 0 0 nan\n", "STL"),
    ("cube.ply", "ply\nformat ascii 1.0\nelement vertex 1000000000\nproperty float x\nend_header\n", "PLY"),
    ("m.kelvo.json", '{"mesh": ', "Failed to parse JSON stream."),
    ("m.kelvo.h5", "\x89HDF\r\n\x1a\n" + "x" * 100, ""),
    ("open.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 nan\nf 1 2 3\n", ""),
    ("sphere.kelvo.json", '{"sphere": {"radius": -1}}', ""),
])
def test_bad_files_raise_error_naming_the_file(ctx, tmp_path, name, content, message):
    path = tmp_path / name
    if content is not None:
        path.write_bytes(content.encode("latin-1"))
    k.enable_file_cache(True)
    with pytest.raises(k.Error, match=message) as info:
        k.load_shape_from_file(str(path))
    assert info.value.__notes__ == ["Model file: %s" % path]
    assert k.get_num_shapes() == 0
    if name.endswith(".obj"):  # a failed load is not cached: the mended file loads
        path.write_text(CUBE_OBJ)
        assert k.load_shape_from_file(str(path)).is_valid()


def test_rejected_bakes(ctx, cube_path):
    for scale in (k.Real3(0, 1, 1), k.Real3(math.nan, 1, 1), k.Real3(math.inf, 1, 1)):
        with pytest.raises(k.Error) as info:
            k.load_shape_from_file(cube_path, scale)
        assert info.value.__notes__ == ["Model file: %s" % cube_path]
    nan_move = k.TransformRT(translation=k.Real3(math.nan, 0, 0))
    with pytest.raises(k.Error):
        k.load_shape_from_bytes(CUBE_OBJ, k.MeshFileType.OBJ, nan_move)
    assert k.get_num_shapes() == 0


def test_mirroring_keeps_the_surface_outward(ctx, cube_path):
    # A negative scale mirrors; the baked surface still encloses a positive volume.
    mesh = k.get_shape_mesh(k.load_shape_from_file(cube_path, k.Real3(-1, 2, 1)))
    p = np.array(list(mesh.coordinates)).reshape(-1, 3)
    t = np.array(list(mesh.connectivity)).reshape(-1, 3)
    volume = np.einsum("ij,ij->i", p[t[:, 0]], np.cross(p[t[:, 1]], p[t[:, 2]])).sum() / 6
    assert volume == pytest.approx(2.0, rel=1e-12)


# ---- the file cache ----------------------------------------------------------------------------------

def test_file_cache(ctx, cube_path):
    first = k.load_shape_from_file(cube_path)
    before = coordinates(first)
    moved = CUBE_OBJ.replace("v -0.5", "v -1.5", 1)
    pathlib.Path(cube_path).write_text(moved)
    # Without the cache every load reads the file.
    assert coordinates(k.load_shape_from_file(cube_path)) != before
    pathlib.Path(cube_path).write_text(CUBE_OBJ)

    k.enable_file_cache(True)
    assert k.is_file_cache_enabled()
    cached = k.load_shape_from_file(cube_path)
    pathlib.Path(cube_path).write_text(moved)
    del first
    again = k.load_shape_from_file(cube_path)
    assert coordinates(again) == before and again != cached and k.get_num_shapes() == 2
    # Another bake, or another spelling of the path, is another entry: read from the file.
    assert coordinates(k.load_shape_from_file(cube_path, TURN)) != before
    assert coordinates(k.load_shape_from_file(cube_path.encode())) == before   # bytes: the same path
    # Released handles leave the shape in the cache; the handle count ignores the cache.
    k.release_shape(cached)
    k.release_shape(again)
    del cached, again
    assert k.get_num_shapes() == 0
    kept = k.load_shape_from_file(cube_path)
    assert coordinates(kept) == before and k.get_num_shapes() == 1
    # Clearing by a path that differs in letter case removes nothing; the exact path does.
    k.clear_file_from_cache(cube_path.upper())
    assert coordinates(k.load_shape_from_file(cube_path)) == before
    k.clear_file_from_cache(cube_path.encode())
    assert coordinates(k.load_shape_from_file(cube_path)) != before
    with pytest.raises(TypeError):
        k.clear_file_from_cache(bytearray(cube_path.encode()))
    # Disabling releases the cached shapes: the next load reads the file again.
    pathlib.Path(cube_path).write_text(CUBE_OBJ)
    k.enable_file_cache(False)
    assert not k.is_file_cache_enabled()
    assert coordinates(k.load_shape_from_file(cube_path)) == before
    assert coordinates(kept) == before  # a live handle keeps its shape


def test_cache_serves_bakes_by_value(ctx, cube_path):
    k.enable_file_cache(True)
    plain = coordinates(k.load_shape_from_file(cube_path, k.Real3(1, 1, 1), k.TransformRT()))
    turned = coordinates(k.load_shape_from_file(cube_path, TURN))
    pathlib.Path(cube_path).write_text(CUBE_OBJ.replace("v -0.5", "v -1.5", 1))
    # The plain overload is the unit scale and identity transform: the same entry.
    assert coordinates(k.load_shape_from_file(cube_path)) == plain
    assert coordinates(k.load_shape_from_file(cube_path, k.Real3(1, 1, 1), TURN)) == turned
    k.clear_file_cache()
    assert coordinates(k.load_shape_from_file(cube_path)) != plain
    # Bytes are never cached.
    assert coordinates(k.load_shape_from_bytes(CUBE_OBJ, k.MeshFileType.OBJ)) == plain


# ---- a loaded mesh as an actor -----------------------------------------------------------------------

def test_an_actor_of_a_loaded_mesh_rests_on_the_ground(ctx, cube_path):
    scene = k.create_scene("loaded")
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
    shape = k.load_shape_from_file(cube_path, bake_scale=k.Real3(1, 0.5, 1))   # half a metre high
    cube = scene.create_rigid_actor(shape=shape, world_from_local=k.TransformRT(translation=k.Real3(0, 1, 0)))
    del shape
    for _ in range(240):
        scene.step(1 / 60)
    # Resting: its lowest face on the ground (within the contact tolerance), not moving.
    assert cube.get_root_transform().translation[1] == pytest.approx(0.25, abs=3e-3)
    assert all(abs(v) < 1e-3 for v in cube.get_linear_velocity())
