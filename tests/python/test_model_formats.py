"""Model files other than JSON, through ranvilor.physics.model: HDF5 round trips of every kind of model
data, one closed object written by the test as OBJ, STL (ASCII and binary), PLY (three encodings, every
scalar type) and OFF loading into the same mesh as its reference JSON model, and damaged files."""
import random
import struct

import numpy as np
import pytest

import kelvo_physics_double as k
from ranvilor.physics import model as M
from test_model import full_model, valid_models

# ---- HDF5 round trips ----------------------------------------------------------------------------------

ROUND_TRIP = dict(valid_models(), full=full_model())


@pytest.mark.parametrize("name", sorted(ROUND_TRIP))
def test_hdf5_round_trip(tmp_path, name):
    model = ROUND_TRIP[name]
    path = tmp_path / "m.kelvo.h5"
    M.save_to_file(model, str(path), k.FileFormat.H5)
    assert M.load_from_file_unchecked(str(path)) == model
    assert M.load_from_bytes_unchecked(path.read_bytes()) == model
    assert M.load_from_bytes_unchecked(path.read_bytes(), k.MeshFileType.LEGACY) == model
    if name != "full":
        assert M.load_from_file(str(path)) == model
    # Saving again over the file replaces it whole.
    M.save_to_file(ROUND_TRIP["sphere"], str(path), k.FileFormat.H5)
    assert M.load_from_file(str(path)) == ROUND_TRIP["sphere"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.kelvo.h5"]


# ---- one closed object in every mesh format --------------------------------------------------------------

def cube(lo, hi):
    """A cube with outward triangles; nodes numbered in order of first use (the order welding gives)."""
    c = [(lo, lo, lo), (hi, lo, lo), (hi, hi, lo), (lo, hi, lo), (lo, lo, hi), (hi, lo, hi), (hi, hi, hi), (lo, hi, hi)]
    t = [0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 3, 7, 6, 3, 6, 2, 0, 4, 7, 0, 7, 3, 1, 2, 6, 1, 6, 5]
    order = {}
    for v in t:
        order.setdefault(v, len(order))
    nodes = sorted(order, key=order.get)
    return [c[v] for v in nodes], [tuple(order[v] for v in t[i:i + 3]) for i in range(0, len(t), 3)]


NODES, TRIANGLES = cube(0.0, 2.0)


def write_obj(nodes, tris):
    return ("# cube\no cube\n" + "".join("v %r %r %r\nvn 0 0 1\n" % p for p in nodes)
            + "".join("f %d//1 %d//1 %d//1\n" % (a + 1, b + 1, c + 1) for a, b, c in tris)).encode()


def write_off(nodes, tris):
    return ("OFF\n# comment\n%d %d 0\n" % (len(nodes), len(tris)) + "".join("%r %r %r\n" % p for p in nodes)
            + "".join("3 %d %d %d\n" % t for t in tris)).encode()


def write_stl_ascii(nodes, tris):
    facets = "".join("facet normal 0 0 0\n outer loop\n" + "".join("  vertex %r %r %r\n" % nodes[v] for v in t)
                     + " endloop\nendfacet\n" for t in tris)
    return ("solid cube\n" + facets + "endsolid cube\n").encode()


def write_stl_binary(nodes, tris):
    out = b"binary cube".ljust(80) + struct.pack("<I", len(tris))
    for t in tris:
        out += struct.pack("<12fH", 0, 0, 0, *(x for v in t for x in nodes[v]), 0)
    return out


PLY_TYPES = {"char": "b", "uchar": "B", "short": "h", "ushort": "H", "int": "i", "uint": "I", "float": "f",
             "double": "d", "int8": "b", "uint8": "B", "int16": "h", "uint16": "H", "int32": "i", "uint32": "I",
             "float32": "f", "float64": "d"}
ENCODINGS = {"ascii": None, "binary_little_endian": "<", "binary_big_endian": ">"}


def write_ply(nodes, tris, encoding, coord_type, count_type="uchar", index_type="int"):
    """A PLY file with an unused property before z, the face list and an unused element after the faces."""
    header = ("ply\nformat %s 1.0\ncomment made by the test\nelement vertex %d\nproperty %s x\nproperty %s y\n"
              "property uchar unused\nproperty %s z\nelement face %d\nproperty list %s %s vertex_indices\n"
              "element extra 1\nproperty short value\nend_header\n"
              % (encoding, len(nodes), coord_type, coord_type, coord_type, len(tris), count_type, index_type))
    rows = [((PLY_TYPES[coord_type], x), (PLY_TYPES[coord_type], y), ("B", 7), (PLY_TYPES[coord_type], z))
            for x, y, z in nodes]
    rows += [((PLY_TYPES[count_type], 3),) + tuple((PLY_TYPES[index_type], v) for v in t) for t in tris]
    rows += [(("h", -3),)]
    order = ENCODINGS[encoding]
    if order is None:
        body = "".join(" ".join(repr(v) if f in "fd" else str(int(v)) for f, v in row) + "\n" for row in rows).encode()
    else:
        body = b"".join(struct.pack(order + "".join(f for f, _ in row), *(v if f in "fd" else int(v) for f, v in row))
                       for row in rows)
    return header.encode() + body


MESH_FILES = {
    "cube.obj": write_obj(NODES, TRIANGLES),
    "cube.OBJ": write_obj(NODES, TRIANGLES),
    "cube.off": write_off(NODES, TRIANGLES),
    "ascii.stl": write_stl_ascii(NODES, TRIANGLES),
    "binary.stl": write_stl_binary(NODES, TRIANGLES),
}
for _encoding in ENCODINGS:
    for _i, _type in enumerate(PLY_TYPES):
        _count = ["uchar", "char", "ushort", "short", "uint", "int"][_i % 6]
        _index = ["int", "uint", "short", "ushort", "int32", "uint32", "uchar", "char"][_i % 8]
        MESH_FILES["%s-%s-%s-%s.ply" % (_encoding, _type, _count, _index)] = write_ply(
            NODES, TRIANGLES, _encoding, _type, _count, _index)
FORMATS = {".obj": k.MeshFileType.OBJ, ".off": k.MeshFileType.OFF, ".stl": k.MeshFileType.STL,
           ".ply": k.MeshFileType.PLY}


def file_type(name):
    return FORMATS[name[name.rindex("."):].lower()]


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """The cube as a JSON model file, loaded back."""
    path = tmp_path_factory.mktemp("reference") / "cube.kelvo.json"
    flat = [x for p in NODES for x in p]
    M.save_to_file(k.ModelData(mesh=k.MeshData(nodes_per_element=3, coordinates=flat,
                                               connectivity=[v for t in TRIANGLES for v in t])),
                   str(path), k.FileFormat.JSON)
    return M.load_from_file(str(path))


def signed_volume(mesh):
    p = np.array(list(mesh.coordinates)).reshape(-1, 3)
    t = np.array(list(mesh.connectivity)).reshape(-1, 3)
    return np.einsum("ij,ij->i", p[t[:, 0]], np.cross(p[t[:, 1]], p[t[:, 2]])).sum() / 6


def test_every_ply_scalar_type_is_written():
    types = {name.split("-")[i] for name in MESH_FILES if name.endswith(".ply") for i in (1, 2, 3)}
    assert {"char", "uchar", "short", "ushort", "int", "uint", "float", "double"} <= types


@pytest.mark.parametrize("name", sorted(MESH_FILES))
def test_mesh_files_load_into_the_reference_mesh(tmp_path, reference, name):
    path = tmp_path / name
    path.write_bytes(MESH_FILES[name])
    for model in (M.load_from_file(str(path)), M.load_from_bytes(MESH_FILES[name], file_type(name))):
        assert model == reference
    # A closed surface wound outward: every edge used once each way, positive volume.
    edges = [(t[i], t[(i + 1) % 3]) for t in TRIANGLES for i in range(3)]
    assert sorted(edges) == sorted((b, a) for a, b in edges)
    assert signed_volume(reference.mesh) == pytest.approx(8.0, rel=1e-12)


# ---- damaged files -----------------------------------------------------------------------------------

DAMAGED = [  # (format, bytes) that no reader may accept
    (k.MeshFileType.OBJ, b"v 0 0 0\nv 1 0 0\nf 1 2 3\n"),                              # index out of range
    (k.MeshFileType.OBJ, b"v 0 0 0\nv 1 0 0\nv 0 1 nan\nf 1 2 3\n"),                    # NaN coordinate
    (k.MeshFileType.OBJ, b"v 0 0 0\nv 1 0 0\nv 0 1e999 0\nf 1 2 3\n"),                  # overflow
    (k.MeshFileType.OBJ, b"v 0 0 0\nv 1 0 0\nv 0 1\nf 1 2 3\n"),                        # a coordinate missing
    (k.MeshFileType.OBJ, b"v 0 0 0\nv 1 0 0\nv 0 one 0\nf 1 2 3\n"),
    (k.MeshFileType.OFF, b"OFF\n1000000000 1 0\n0 0 0\n"),                              # counts beyond the file
    (k.MeshFileType.OFF, b"OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 7\n"),
    (k.MeshFileType.OFF, b"COFF\n3 1 0\n"),
    (k.MeshFileType.STL, b"solid x\nfacet normal 0 0 0\nouter loop\nvertex 0 0 0\nvertex 1 0 0\n"),
    (k.MeshFileType.STL, b"x" * 80 + struct.pack("<I", 1000000)),                      # binary count beyond the file
    (k.MeshFileType.STL, b"nothing like an STL file"),
    (k.MeshFileType.PLY, b"ply\nformat binary_little_endian 1.0\nelement vertex 4000000000\nproperty double x\n"
                         b"end_header\n\0\0\0\0"),
    (k.MeshFileType.PLY, b"ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                         b"property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n"
                         b"0 0 0\n1 0 0\n0 1 0\n3 0 1 3\n"),
    (k.MeshFileType.PLY, b"plx\nformat ascii 1.0\n"),                                    # wrong magic
    (k.MeshFileType.LEGACY, b"\x89HDF\r\n\x1a\n" + bytes(200)),
]


@pytest.mark.parametrize("fmt, data", DAMAGED)
def test_damaged_data_raises_error(fmt, data):
    with pytest.raises(k.Error):
        M.load_from_bytes(data, fmt)


@pytest.mark.parametrize("name", ["cube.obj", "cube.off", "ascii.stl", "binary.stl"]
                         + sorted(n for n in MESH_FILES if n.endswith(".ply"))[::7])
def test_truncated_and_mutated_files(tmp_path, name):
    """Every truncation of the file (and some random byte changes) either loads a valid model or raises
    Error naming the file; never anything else."""
    data = MESH_FILES[name]
    path = tmp_path / name
    cuts = sorted(set(range(0, len(data), max(1, len(data) // 60))) | {len(data) - 1})
    rng = random.Random(name)
    mutants = [data[:n] for n in cuts]
    for _ in range(60):
        raw = bytearray(data)
        for _ in range(rng.randint(1, 4)):
            raw[rng.randrange(len(raw))] = rng.choice(b"\0\xff-9.e\n x" + bytes([rng.randrange(256)]))
        mutants.append(bytes(raw))
    refused = 0
    for mutant in mutants:
        path.write_bytes(mutant)
        try:
            model = M.load_from_file(str(path))
        except k.Error as error:
            assert error.__notes__ == ["Model file: %s" % path]
            refused += 1
            continue
        M.validate(model)
    assert refused > 0


def test_hdf5_damage(tmp_path):
    path = tmp_path / "m.kelvo.h5"
    M.save_to_file(ROUND_TRIP["tetrahedra"], str(path), k.FileFormat.H5)
    data = path.read_bytes()
    for n in range(0, len(data), max(1, len(data) // 40)):
        path.write_bytes(data[:n])
        with pytest.raises(k.Error) as info:
            M.load_from_file(str(path))
        assert info.value.__notes__ == ["Model file: %s" % path]
