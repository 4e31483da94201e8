"""The model submodule: JSON model files (round trips, the old layout, the text layout), loading and
saving errors, validation (one case per message), auto-correction, winding order and view safety."""

import copy
import json
import math
import os

import pytest

import kelvo_physics_double as k

M = k.model
NAN = math.nan


# ---- Fixtures --------------------------------------------------------------------------------------

def tet_surface():
    """A closed triangle surface (outward winding) over the corners of a unit tetrahedron."""
    return k.MeshData(nodes_per_element=3, coordinates=[0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1],
                      connectivity=[0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3])


def tet_volume():
    return k.MeshData(nodes_per_element=4, coordinates=[0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1], connectivity=[0, 1, 2, 3])


def polyline(closed=False):
    coords = [0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0] if closed else [0, 0, 0, 1, 0, 0, 2, 0.5, 0, 3, 0, 0]
    conn = [0, 1, 1, 2, 2, 3] + ([3, 0] if closed else [])
    return k.MeshData(nodes_per_element=2, coordinates=coords, connectivity=conn)


def valid_sdf(**changes):
    fields = dict(dims=[2, 2, 2], values=[-1.0, 0.5, 1, 2, 3, 4, 5, 6],
                  bounds=k.Aabb([0, 0, 0], [1, 1, 1]), negative_value_bounds=k.Aabb([0.25, 0.25, 0.25], [0.75, 0.75, 0.75]))
    fields.update(changes)
    return k.GridSdfData(**fields)


def valid_models():
    """One valid model of each kind."""
    return {
        "triangles": k.ModelData(mesh=tet_surface()),
        "tetrahedra": k.ModelData(mesh=tet_volume(), constrained_nodes=[0, 2],
                                  material=k.PerElementSoftMaterialData(youngs_modulus=[1e5], poisson_ratio=[0.3])),
        "skinned": k.ModelData(mesh=k.MeshData(nodes_per_element=3, coordinates=[0, 0, 0, 1, 0, 0, 0, 1, 0],
                                               connectivity=[0, 1, 2],
                                               skinning=k.SkinningData(weights_per_node=2, indices=[0, 1] * 3,
                                                                       weights=[0.25, 0.75] * 3)),
                               visual_mesh=k.MeshData(nodes_per_element=3, coordinates=[0, 0, 0, 1, 0, 0, 0, 1, 0],
                                                      connectivity=[0, 1, 2],
                                                      skinning=k.SkinningData(weights_per_node=1, indices=[0, 1, 2],
                                                                              weights=[1, 1, 1])),
                               blending=[k.BlendingData(source_shape="smile", indices=[0] * 6, weights=[0.5] * 6)]),
        "polyline": k.ModelData(mesh=polyline(), element_frame_axes=[0, 0, 1] * 3),
        "closed polyline": k.ModelData(mesh=polyline(True), element_frame_axes=[0, 0, 1] * 4),
        "box": k.ModelData(box=k.Box(center=[1, 2, 3], half_extents=[1, 2, 3]), sdf=valid_sdf()),
        "plane": k.ModelData(plane=k.Plane(normal=[0, 0, 1], distance=2)),
        "sphere": k.ModelData(sphere=k.Sphere(center=[1, 2, 3], radius=0.5)),
    }


def full_model():
    """Every kind of model data at once, with reals that need all 17 digits (not a valid model)."""
    third = 1.0 / 3.0
    return k.ModelData(
        mesh=k.MeshData(nodes_per_element=3, coordinates=[0.1, third, -2.5e17, 1e-300, 123456789.123, 7],
                        connectivity=[0, 1, 0],
                        skinning=k.SkinningData(weights_per_node=2, indices=[0, 1, 1, 0], weights=[third, 2 * third, 0.5, 0.5])),
        visual_mesh=k.MeshData(nodes_per_element=3, coordinates=[1, 2, 3], connectivity=[0, 0, 0]),
        blending=[k.BlendingData(source_shape="brow \"up\"\n\\", indices=[0, 1, 2, 3], weights=[0.1, 0.2, 0.3, 0.4]),
                  k.BlendingData(source_shape="ünïcode", indices=[], weights=[])],
        constrained_nodes=[3, 1, 2 ** 31 - 1, -5],
        element_frame_axes=[0, 0.6, 0.8],
        box=k.Box(center=[1, 2, 3], half_extents=[0.5, third, 2], rotation=[0.1, 0.2, 0.3, 0.9]),
        plane=k.Plane(normal=[third, 0, 1], distance=-4.25),
        sphere=k.Sphere(center=[1e10, -1e-10, 0], radius=2.5),
        sdf=valid_sdf(scale=[2, 2, 2], rotation=[0, 0, 0.6, 0.8], translation=[third, 0, -1]),
        material=k.PerElementSoftMaterialData(type=k.SoftMaterialType.ACTIVE_NEO_HOOKEAN,
                                              psd_strategy=k.MaterialPsdStrategy.PROJECTION,
                                              youngs_modulus=[1e5, 2e5], poisson_ratio=[0.3, third],
                                              aniso_alpha=[1.5], aniso_length=[2], aniso_theta=[third], aniso_phi=[0.25],
                                              arap_stiffness=[7], shape_target_tensor=[0.5] * 6))


def load_text(text):
    return M.load_from_bytes_unchecked(text.encode() if isinstance(text, str) else text)


# ---- JSON round trips and layout -------------------------------------------------------------------

@pytest.mark.parametrize("name", ["full"] + list(valid_models()))
def test_round_trip_through_file_text_and_bytes(tmp_path, name):
    model = full_model() if name == "full" else valid_models()[name]
    path = tmp_path / "m.kelvo.json"
    M.save_to_file(model, str(path), k.FileFormat.JSON)
    text = M.save_to_json_string(model)
    assert path.read_text(encoding="utf-8") == text
    assert M.load_from_file_unchecked(str(path)) == model
    assert M.load_from_bytes_unchecked(path.read_bytes()) == model
    assert M.load_from_bytes_unchecked(text) == model  # a str holding JSON text is accepted as data
    # The view overload writes the same file.
    M.save_to_file(k.ModelDataView(model), str(tmp_path / "v.json"), k.FileFormat.JSON)
    assert (tmp_path / "v.json").read_text(encoding="utf-8") == text
    if name != "full":
        assert M.load_from_file(str(path)) == model


def test_text_layout():
    text = M.save_to_json_string(full_model())
    assert text.endswith("}\n") and text.startswith("{\n  \"blending\": [\n")
    top = [line.strip().split("\"")[1] for line in text.splitlines() if line.startswith("  \"")]
    assert top == ["blending", "box", "constrainedNodes", "elementFrameAxes", "material", "mesh", "plane", "sdf",
                   "sphere", "visualMesh"]
    doc = json.loads(text)
    assert list(doc["mesh"]) == ["connectivity", "coordinates", "nodesPerElement", "skinning"]
    assert doc["material"]["type"] == "ActiveNeoHookean" and doc["material"]["psdStrategy"] == "Projection"
    assert '"nodesPerElement": 3,' in text and "0.33333333333333331" in text
    assert M.save_to_json_string(k.ModelData()) == "{}\n"
    assert "experimentalDataDetected" not in text and "null" not in text


def test_reading_rules():
    assert load_text('{"box": null}') == k.ModelData()
    assert load_text('{"box": {}}') == k.ModelData(box=k.Box())
    assert load_text('{"plane": {}}').plane == k.Plane(normal=[0, 1, 0], distance=0)
    assert load_text('{"mesh": {"nodesPerElement": 3, "coordinates": [0, 1, 2]}}').mesh.coordinates.tolist() == [0, 1, 2]
    assert load_text('{"visualmesh": {}, "experimentalDataDetected": true}') == k.ModelData()
    for name in ("neohookean", "StableNeoHookean", ""):
        doc = '{"material": {"type": "%s", "psdStrategy": "None"}}' % name
        assert load_text(doc).material.type == k.SoftMaterialType.NEO_HOOKEAN
    assert load_text('{"material": {"type": "ActiveStableNeoHookean"}}').material.type == \
        k.SoftMaterialType.ACTIVE_NEO_HOOKEAN
    assert load_text('{"a": 1} and then anything') == k.ModelData()


@pytest.mark.parametrize("text, message", [
    ('{"mesh": {"nodesPerElement": 3.0}}', "Failed to load model file."),
    ('{"box": {"center": [1, 2]}}', "Failed to load model file."),
    ('{"box": {"rotation": [0, 0, 0, 1, 0]}}', "Failed to load model file."),
    ('{"material": {"type": "Rubber"}}', "Failed to load model file."),
    ('[1, 2]', "Failed to load model file."),
    ('3', "Failed to load model file."),
    ('null', "Failed to load model file."),
    ('', "Zero byte file data"),
    ('{"mesh": ', "Failed to parse JSON stream."),
    ('{"coordinates": [0, 0, 0], "connectivity": [0], "element_size": 2}', "Invalid element size."),
    ('{"coordinates": [0, 0, 0, 1, 0], "connectivity": [0, 1, 2], "element_size": 3}',
     "Coordinates array must have 3 values per node."),
    ('{"coordinates": [0, 0, 0, 1, 0, 0, 0, 1, 0], "connectivity": [0, 1, 2]}',
     "Connectivity array length must be a multiple of the element size."),
    ('{"coordinates": [], "connectivity": [0, 1, 2], "element_size": 3}',
     "Connectivity and coordinates arrays must not be empty."),
    ('{"coordinates": "x"}', "Failed to parse JSON model file"),
])
def test_malformed_documents(text, message):
    for load in (M.load_from_bytes, M.load_from_bytes_unchecked):
        with pytest.raises(k.Error) as info:
            load(text.encode())
        assert str(info.value).endswith(": " + message)


def test_old_layout_loads_into_the_same_record():
    old = {"element_size": 3, "coordinates": [0, 0, 0, 1, 0, 0, 0, 1, 0], "connectivity": [0, 1, 2],
           "weights": [0.5, 0.5] * 3, "indices": [0, 1] * 3, "num_skin_nodes": 99, "visual_element_size": 4,
           "blending_data": [{"bone_subset": "b", "weights": [1.0] * 6, "indices": [0] * 6}],
           "constrained_nodes": [2, 0], "visual_coordinates": [0, 0, 0, 2, 0, 0, 0, 2, 0], "visual_connectivity": [0, 1, 2],
           "embedding_weights": [1.0] * 12, "embedding_indices": [0] * 12}
    expected = k.ModelData(
        mesh=k.MeshData(nodes_per_element=3, coordinates=[0, 0, 0, 1, 0, 0, 0, 1, 0], connectivity=[0, 1, 2],
                        skinning=k.SkinningData(weights_per_node=2, indices=[0, 1] * 3, weights=[0.5, 0.5] * 3)),
        blending=[k.BlendingData(source_shape="b", indices=[0] * 6, weights=[1.0] * 6)],
        constrained_nodes=[2, 0],
        visual_mesh=k.MeshData(nodes_per_element=3, coordinates=[0, 0, 0, 2, 0, 0, 0, 2, 0], connectivity=[0, 1, 2],
                               skinning=k.SkinningData(weights_per_node=4, indices=[0] * 12, weights=[1.0] * 12)))
    assert load_text(json.dumps(old)) == expected
    # Converted on load, written in the current layout, read back unchanged.
    assert load_text(M.save_to_json_string(expected)) == expected
    bare = load_text('{"element_size": 3, "coordinates": [0, 0, 0], "connectivity": [0, 0, 0], "visual_coordinates": [1, 1, 1]}')
    assert bare.visual_mesh.skinning == k.SkinningData(weights_per_node=4)
    assert bare.mesh.skinning is None and bare.blending is None and bare.constrained_nodes is None


# ---- Loading and saving: files, formats, errors ------------------------------------------------------

def test_loading_errors_name_the_file(tmp_path):
    for path, reason in ((tmp_path / "missing.json", "File not found"), (tmp_path, "Failed to open file for reading")):
        with pytest.raises(k.Error) as info:
            M.load_from_file(str(path))
        assert str(info.value).endswith(": " + reason)
        assert any(str(path) in note for note in info.value.__notes__)
    bad = tmp_path / "bad.kelvo.json"
    bad.write_text('{"mesh": [')
    with pytest.raises(k.Error, match="Failed to parse JSON stream.") as info:
        M.load_from_file_unchecked(os.fsencode(bad))  # bytes paths are accepted too
    assert info.value.__notes__ == ["Model file: %s" % bad]
    with pytest.raises(TypeError):
        M.load_from_file(bytearray(b"x.json"))


def test_paths_read_as_json(tmp_path):
    model = valid_models()["plane"]
    for name in ("m.H5", "m.txt", "m", "h5", "m.kelvo.json", "m.objx"):
        path = tmp_path / name
        M.save_to_file(model, str(path), k.FileFormat.JSON)
        assert M.load_from_file(str(path)) == model
    # JSON text saved under an .h5 name goes to the HDF5 reader on loading, which refuses it.
    M.save_to_file(model, str(tmp_path / "m.h5"), k.FileFormat.JSON)
    with pytest.raises(k.Error):
        M.load_from_file(str(tmp_path / "m.h5"))


def test_checked_load_repairs_then_validates(tmp_path):
    path = tmp_path / "m.json"
    path.write_text('{"box": {"rotation": [0, 0, 0, 2]}}')
    assert M.load_from_file(str(path)).box.rotation == k.Quaternion(0, 0, 0, 1)
    assert M.load_from_file_unchecked(str(path)).box.rotation == k.Quaternion(0, 0, 0, 2)
    path.write_text('{"box": {}, "sphere": {"radius": 1}}')
    assert M.load_from_file_unchecked(str(path)).sphere.radius == 1
    with pytest.raises(k.Error, match="exactly one type of shape"):
        M.load_from_file(str(path))
    with pytest.raises(k.Error, match="exactly one type of shape"):
        M.load_from_bytes(data=path.read_bytes(), format=k.MeshFileType.LEGACY)


def test_byte_arguments():
    text = b'{"sphere": {"radius": 2}}'
    expected = k.ModelData(sphere=k.Sphere(radius=2))
    for data in (text, bytearray(text), memoryview(text).cast("b"), text.decode(), list(text.decode())):
        assert M.load_from_bytes(data) == expected
    for wrong in (memoryview(text), [1, 2], 5, None):
        with pytest.raises(TypeError):
            M.load_from_bytes(wrong)
    for fmt in (k.MeshFileType.COUNT,):
        with pytest.raises(k.Error) as info:
            M.load_from_bytes(text, fmt)
        assert str(info.value).endswith(": Invalid MeshFileType")
    for fmt in (k.MeshFileType.LEGACY, k.MeshFileType.STL, k.MeshFileType.COUNT):
        with pytest.raises(k.Error) as info:
            M.load_from_bytes_unchecked(b"", fmt)
        assert str(info.value).endswith(": Zero byte file data")
    # Four bytes of an HDF5 signature are too few to be HDF5: read as JSON.
    with pytest.raises(k.Error, match="Failed to parse JSON stream."):
        M.load_from_bytes(b"\x89HDF")


def test_saving(tmp_path):
    model = valid_models()["sphere"]
    nested = tmp_path / "out" / "sub" / "model.h5"
    M.save_to_file(model, str(nested), k.FileFormat.JSON)  # the format decides, never the ending
    assert json.loads(nested.read_text()) == json.loads(M.save_to_json_string(model))
    with pytest.raises(k.Error) as info:
        M.save_to_file(model, str(tmp_path / "new_dir" / "x.json"), k.FileFormat.COUNT)
    assert str(info.value).endswith(": Unknown file format") and (tmp_path / "new_dir").is_dir()
    with pytest.raises(k.Error, match="Failed to save model file.") as info:
        M.save_to_file(model, str(tmp_path), k.FileFormat.JSON)
    assert info.value.__notes__ == ["Model file: %s" % tmp_path]
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(k.Error, match="Failed to (create directory path|save model file)"):
        M.save_to_file(model, str(blocker / "sub" / "m.json"), k.FileFormat.JSON)
    assert blocker.read_text() == "x"


def test_failed_save_keeps_the_existing_file(tmp_path):
    path = tmp_path / "m.json"
    M.save_to_file(valid_models()["sphere"], str(path), k.FileFormat.JSON)
    before = path.read_bytes()
    broken = k.ModelData(sphere=k.Sphere(radius=NAN))
    with pytest.raises(OverflowError, match="json: !finite"):
        M.save_to_file(broken, str(path), k.FileFormat.JSON)
    with pytest.raises(OverflowError, match="json: !finite"):
        M.save_to_json_string(broken)
    assert path.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["m.json"]  # no temporary file left behind


# ---- Validation: one case per message ---------------------------------------------------------------

def tri(**changes):
    return k.ModelData(mesh=tet_surface(), **changes)


def with_mesh(**fields):
    base = dict(nodes_per_element=3, coordinates=[0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1],
                connectivity=[0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3])
    base.update(fields)
    return k.ModelData(mesh=k.MeshData(**base))


def skinned(weights_per_node=1, indices=(0, 1, 2, 3), weights=(1, 1, 1, 1)):
    return with_mesh(skinning=k.SkinningData(weights_per_node=weights_per_node, indices=list(indices),
                                             weights=list(weights)))


def poly(coords, conn, **changes):
    return k.ModelData(mesh=k.MeshData(nodes_per_element=2, coordinates=coords, connectivity=conn), **changes)


def visual(sim, vis):
    return k.ModelData(mesh=sim, visual_mesh=vis)


def blend(**fields):
    entry = dict(source_shape="s", indices=[0] * 8, weights=[0.5] * 8)
    entry.update(fields)
    return tri(blending=[k.BlendingData(**entry)])


def box(**fields):
    return k.ModelData(box=k.Box(**fields))


def sdf_model(**changes):
    return k.ModelData(sphere=k.Sphere(radius=1), sdf=valid_sdf(**changes))


def material(**fields):
    return k.ModelData(mesh=tet_volume(), material=k.PerElementSoftMaterialData(**fields))


NEO = dict(youngs_modulus=[1e5], poisson_ratio=[0.3])
ACTIVE = dict(type=k.SoftMaterialType.ACTIVE_NEO_HOOKEAN, youngs_modulus=[1e5], poisson_ratio=[0.3], aniso_alpha=[1],
              aniso_length=[1], aniso_theta=[0], aniso_phi=[0])
TARGETING = dict(type=k.SoftMaterialType.ACTIVE_SHAPE_TARGETING_ARAP, arap_stiffness=[1], shape_target_tensor=[0] * 6)
SEGMENT = [0, 0, 0, 1, 0, 0]
BAD_BOUNDS = k.Aabb([0, 0, 0], [1, 0, 1])

INVALID = [
    ("Model file must contain exactly one type of shape.", lambda: tri(box=k.Box())),
    ("Model file must contain exactly one type of shape.", lambda: k.ModelData(visual_mesh=tet_surface())),
    ("Model file must contain exactly one type of shape.", lambda: k.ModelData(sdf=valid_sdf())),
    ("Mesh element size must be 2 for a polyline mesh, 3 for triangle mesh, or 4 for tetrahedral mesh.",
     lambda: with_mesh(nodes_per_element=5, connectivity=[])),
    ("Mesh coordinates array must be a multiple of 3 (the spatial dimension).",
     lambda: with_mesh(coordinates=[0] * 10, connectivity=[])),
    ("Mesh must have coordinates for at least one element.", lambda: with_mesh(coordinates=[0] * 6, connectivity=[])),
    ("Mesh coordinates array contains non-finite values.",
     lambda: with_mesh(coordinates=[0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, math.inf])),
    ("Mesh connectivity array length must be a multiple of the element size (example: 3 indices per triangle).",
     lambda: with_mesh(connectivity=[0, 1, 2, 3])),
    ("Mesh connectivity array contains one or more indices that are out-of-bounds. Must be greater than zero and "
     "less than the number of nodes.", lambda: with_mesh(connectivity=[0, 1, 4])),
    ("Mesh skinning must provide at least one weight and one index per node", lambda: skinned(0, (), ())),
    ("Mesh skinning weights array length is incorrect. Must be the number of nodes times the number of values per "
     "node.", lambda: skinned(2)),
    ("Mesh skinning indices array must be the same length as the weights array.", lambda: skinned(indices=(0, 1, 2))),
    ("Mesh skinning weights contains one or more non-finite values.", lambda: skinned(weights=(1, 1, 1, NAN))),
    ("Mesh skinning contains one or more out-of-bounds indices.", lambda: skinned(indices=(0, 1, 2, -1))),
    ("Mesh skinning weights should add to one.", lambda: skinned(weights=(1, 1, 1, 1 + 2e-5))),
    ("Closed-loop polyline must have at least 3 nodes", lambda: poly(SEGMENT, [0, 1, 1, 0])),
    ("Polyline elements must have nonzero length (nodes cannot be coincident)",
     lambda: poly([0, 0, 0, 5e-7, 0, 0, 1, 0, 0], [0, 1, 1, 2])),
    ("Consecutive polyline elements cannot have 180-degree tangent rotations",
     lambda: poly([0, 0, 0, 1, 0, 0, 0, 0, 0], [0, 1, 1, 2])),
    ("Polyline connectivity size must be 2 * numNodes (closed loop) or 2 * (numNodes - 1) (open).",
     lambda: poly([0, 0, 0, 1, 0, 0, 1, 1, 0], [0, 1])),
    ("Polyline connectivity must be sequential: [0,1], [1,2], ..., [n-1,0] (closed loop) or [0,1], ..., [n-2,n-1] "
     "(open).", lambda: poly([0, 0, 0, 1, 0, 0, 1, 1, 0], [0, 1, 2, 1])),
    ("Visual mesh must have 3 nodes per element (triangles).", lambda: visual(tet_surface(), tet_volume())),
    ("Polyline mesh with visual mesh requires skinning data for embedding.", lambda: visual(polyline(), tet_surface())),
    ("Mesh skinning contains one or more out-of-bounds indices.",
     lambda: visual(polyline(), k.MeshData(nodes_per_element=3, coordinates=[0] * 9, connectivity=[0, 1, 2],
                                           skinning=k.SkinningData(weights_per_node=1, indices=[0, 1, 3],
                                                                   weights=[1, 1, 1])))),
    ("Model has blending data but no simulation mesh.",
     lambda: k.ModelData(box=k.Box(), blending=[k.BlendingData(source_shape="s")])),
    ("Mesh blending must provide a source shape name.", lambda: blend(source_shape="")),
    ("Mesh blending weights array length is incorrect. Expected 2 values per node.", lambda: blend(weights=[0.5] * 6)),
    ("Mesh blending weights array contains non-finite values.",
     lambda: blend(weights=[NAN] * 8, indices=[0] * 3)),
    ("Mesh blending indices array length is incorrect. Expected 2 values per node.", lambda: blend(indices=[0] * 7)),
    ("Mesh blending indices cannot be negative.", lambda: blend(indices=[0] * 7 + [-1])),
    ("Model has constrained nodes but no simulation mesh.", lambda: k.ModelData(box=k.Box(), constrained_nodes=[0])),
    ("Mesh constrained nodes array contains one or more out-of-bounds indices", lambda: tri(constrained_nodes=[0, 4])),
    ("Model should only have element frame axes if the mesh is a polyline mesh (2 nodes per element).",
     lambda: tri(element_frame_axes=[0, 0, 1])),
    ("Element frame axes array size must be a multiple of 3.", lambda: poly(SEGMENT, [0, 1], element_frame_axes=[0, 0])),
    ("Element frame axes array size is incorrect. Expected one axis per element.",
     lambda: poly(SEGMENT, [0, 1], element_frame_axes=[0, 0, 1] * 2)),
    ("Element frame axes must be finite.", lambda: poly(SEGMENT, [0, 1], element_frame_axes=[0, 0, NAN])),
    ("Element frame axes must be unit vectors", lambda: poly(SEGMENT, [0, 1], element_frame_axes=[0, 0, 1.01])),
    ("Element frame axes must be orthogonal to elements", lambda: poly(SEGMENT, [0, 1], element_frame_axes=[0.6, 0.8, 0])),
    ("Implicit box data contains non-finite values", lambda: box(center=[0, NAN, 0])),
    ("Implicit box must have positive volume", lambda: box(half_extents=[1, 0, 1])),
    ("Implicit box rotation should be a unit quaternion.", lambda: box(rotation=[0, 0, 0, 1.000002])),
    ("Implicit plane data contains non-finite values", lambda: k.ModelData(plane=k.Plane(distance=math.inf))),
    ("Implicit plane normal must be unit length", lambda: k.ModelData(plane=k.Plane(normal=[0, 2, 0]))),
    ("Implicit sphere data contains non-finite values.", lambda: k.ModelData(sphere=k.Sphere(center=[NAN, 0, 0], radius=1))),
    ("Implicit sphere radius must be greater than zero.", lambda: k.ModelData(sphere=k.Sphere(radius=0))),
    ("Model SDF has invalid dimensions. The minimum is 2x2x2.", lambda: sdf_model(dims=[2, 2, 1], values=[0] * 4)),
    ("Model SDF value array size must be the product of the grid dimensions.", lambda: sdf_model(values=[0] * 7)),
    ("Model SDF value array size must be the product of the grid dimensions.",
     lambda: sdf_model(dims=[2 ** 31 - 1] * 3)),  # a product beyond 64 bits
    ("Model SDF bounds must have finite volume with (max[i] > min[i]) for each axis.", lambda: sdf_model(bounds=BAD_BOUNDS)),
    ("Model SDF negative value bounds must have finite volume with (max[i] > min[i]) for each axis.",
     lambda: sdf_model(negative_value_bounds=BAD_BOUNDS)),
    ("Model SDF negative value bounds must fit within the overall bounds.",
     lambda: sdf_model(negative_value_bounds=k.Aabb([0.5, 0.5, 0.5], [1.5, 1, 1]))),
    ("Model SDF contains non-finite values.", lambda: sdf_model(values=[0] * 7 + [NAN])),
    ("Model SDF scale must be finite.", lambda: sdf_model(scale=[1, 1, math.inf])),
    ("Model SDF scale cannot be zero on any axis.", lambda: sdf_model(scale=[1e-7, 1, 1])),
    ("Model SDF scale must be uniform (by absolute value) on all axes.", lambda: sdf_model(scale=[2, 2, 2.00001])),
    ("Model SDF rotation must be finite.", lambda: sdf_model(rotation=[0, 0, NAN, 1])),
    ("Model SDF rotation must be a unit quaternion.", lambda: sdf_model(rotation=[0, 0, 0, 0.5])),
    ("Model SDF translation must be finite.", lambda: sdf_model(translation=[0, -math.inf, 0])),
    ("Model has per-element material data, but no simulation mesh.",
     lambda: k.ModelData(box=k.Box(), material=k.PerElementSoftMaterialData())),
    ("Unsupported soft material type.", lambda: material(type=k.SoftMaterialType.COUNT)),
    ("PSD strategy not supported for this material type.",
     lambda: material(psd_strategy=k.MaterialPsdStrategy.PER_TERM_PROJECTION, **NEO)),
    ("Invalid material: youngs modulus array size must match the number of elements. Each value must be finite and "
     "greater than zero.", lambda: material(youngs_modulus=[0], poisson_ratio=[0.3])),
    ("Invalid material: Poisson ratio array size must match the number of elements. Each value must be in the range "
     "(-1, 0.5).", lambda: material(youngs_modulus=[1], poisson_ratio=[0.5])),
    ("Invalid material: Aniso alpha array size must match the number of elements. Each value must also be finite and "
     "not negative.", lambda: material(**dict(ACTIVE, aniso_alpha=[-1e-300]))),
    ("Invalid material: Aniso length array size must match the number of elements. Each value must also be finite "
     "and not negative.", lambda: material(**dict(ACTIVE, aniso_length=[]))),
    ("Invalid material: Aniso theta array must match the number of elements. Each value must also be finite.",
     lambda: material(**dict(ACTIVE, aniso_theta=[NAN]))),
    ("Invalid material: Aniso phi array must match the number of elements. Each value must also be finite.",
     lambda: material(**dict(ACTIVE, aniso_phi=[0, 0]))),
    ("Invalid material: ARAP stiffness array must match the number of elements. Each value must also be finite and "
     "greater than zero.", lambda: material(type=k.SoftMaterialType.ARAP, arap_stiffness=[0])),
    ("Invalid material: Shape target tensor array should have 6 values per element.",
     lambda: material(**dict(TARGETING, shape_target_tensor=[0] * 5))),
    ("Invalid material: Shape target tensor array contains non-finite values.",
     lambda: material(**dict(TARGETING, shape_target_tensor=[0] * 5 + [NAN]))),
]


@pytest.mark.parametrize("message, build", INVALID, ids=[f"{i}:{m[:40]}" for i, (m, _) in enumerate(INVALID)])
def test_validation_messages(message, build):
    model = build()
    before = copy.deepcopy(model)
    with pytest.raises(k.Error) as info:
        M.validate(model)
    assert str(info.value).endswith(": " + message)
    if before == before:  # (NaN compares unequal to itself)
        assert model == before  # validation never changes the model


@pytest.mark.parametrize("name", list(valid_models()))
def test_valid_models_pass_and_auto_correct_leaves_them_alone(name):
    model = valid_models()[name]
    M.validate(model)
    M.validate(k.ModelDataView(model))
    before = copy.deepcopy(model)
    assert M.auto_correct(model) is None
    assert model == before


def test_validation_edges():
    M.validate(with_mesh(connectivity=[]))  # a mesh without elements
    M.validate(skinned(weights=(1, 1, 1, 1 + 5e-6)))
    M.validate(box(rotation=[0, 0, 0, 1.0000005]))
    M.validate(sdf_model(scale=[2, -2, 2.000001], negative_value_bounds=k.Aabb([0, 0, 0], [1, 1, 1])))
    M.validate(material(type=k.SoftMaterialType.LINEAR_ELASTIC, psd_strategy=k.MaterialPsdStrategy.PER_TERM_PROJECTION,
                        **NEO))
    M.validate(material(psd_strategy=k.MaterialPsdStrategy.FAST, youngs_modulus=[1], poisson_ratio=[-0.999]))
    M.validate(material(**dict(TARGETING, psd_strategy=k.MaterialPsdStrategy.PER_TERM_PROJECTION)))
    with pytest.raises(k.Error, match="PSD strategy"):
        M.validate(material(**dict(TARGETING, psd_strategy=k.MaterialPsdStrategy.FAST)))
    # Visual-mesh skinning indices name segments of a polyline: 0..3 of an open one of 5 nodes, 0..4 closed.
    five = [0, 0, 0, 1, 0, 0, 2, 1, 0, 3, 0, 0, 4, 1, 0]
    for closed, top in ((False, 3), (True, 4)):
        conn = [0, 1, 1, 2, 2, 3, 3, 4] + ([4, 0] if closed else [])
        for index, ok in ((top, True), (top + 1, False)):
            vis = k.MeshData(nodes_per_element=3, coordinates=[0] * 9, connectivity=[0, 1, 2],
                             skinning=k.SkinningData(weights_per_node=1, indices=[0, 0, index], weights=[1, 1, 1]))
            model = k.ModelData(mesh=k.MeshData(nodes_per_element=2, coordinates=five, connectivity=conn),
                                visual_mesh=vis)
            if ok:
                M.validate(model)
            else:
                with pytest.raises(k.Error, match="out-of-bounds indices"):
                    M.validate(model)


def test_unused_material_arrays_are_warnings(ctx_with_log):
    model = material(type=k.SoftMaterialType.ARAP, arap_stiffness=[1], youngs_modulus=[1], aniso_phi=[1],
                     shape_target_tensor=[0] * 6)
    M.validate(model)
    warnings = [m for channel, m in ctx_with_log if channel == k.LogChannel.WARNING]
    assert len(warnings) == 3 and all("Did you mean to select a different material type?" in w for w in warnings)


@pytest.fixture
def ctx_with_log(no_context):
    k.initialize(0)
    messages = []
    k.set_log_callback(lambda channel, message, file, line: messages.append((channel, message)))
    yield messages
    k.set_log_callback(None)


# ---- Auto-correction -----------------------------------------------------------------------------------

CORRECTABLE = [
    ("skinning weights", lambda: skinned(2, (0, 1) * 4, (2, 2) * 4),
     lambda m: m.mesh.skinning.weights.tolist() == [0.5] * 8),
    ("box rotation", lambda: box(rotation=[0, 0, 0, 2]), lambda m: m.box.rotation == k.Quaternion(0, 0, 0, 1)),
    ("plane normal", lambda: k.ModelData(plane=k.Plane(normal=[0, 0, 2], distance=3)),
     lambda m: m.plane == k.Plane(normal=[0, 0, 1], distance=3)),
    ("frame axes", lambda: poly(SEGMENT, [0, 1], element_frame_axes=[0, 2, 0]),
     lambda m: m.element_frame_axes.tolist() == [0, 1, 0]),
    ("empty visual mesh", lambda: visual(tet_surface(), k.MeshData(nodes_per_element=4, coordinates=[0] * 3)),
     lambda m: m.visual_mesh is None),
    ("sdf rotation", lambda: sdf_model(rotation=[0, 0, 0, 2], scale=[1, 1, 1], translation=[0, -0.0, 0]),
     lambda m: m.sdf.rotation == k.Quaternion(0, 0, 0, 1) and m.sdf.scale is None and m.sdf.translation is None),
    ("sdf rotation scaled", lambda: sdf_model(rotation=[0, 0, 3, 4]), lambda m: list(m.sdf.rotation) == pytest.approx([0, 0, 0.6, 0.8], abs=1e-15)),
]


@pytest.mark.parametrize("name, build, check", CORRECTABLE, ids=[c[0] for c in CORRECTABLE])
def test_auto_correct_makes_correctable_models_valid(name, build, check):
    model = build()
    with pytest.raises(k.Error):
        M.validate(model)
    M.auto_correct(model)
    M.validate(model)
    assert check(model)


def test_auto_correct_details():
    model = box(rotation=[0, 0, 0, -1])
    M.auto_correct(model)
    assert model.box.rotation == k.Quaternion(0, 0, 0, 1)
    model = sdf_model(rotation=[-0.0, 0, 0, -1], scale=[1, 1, 1.0000001])
    M.auto_correct(model)
    assert model.sdf.rotation is None and model.sdf.scale == k.Real3(1, 1, 1.0000001)
    model = tri(constrained_nodes=[3, 1, 3, 0, 1], blending=[], element_frame_axes=[])
    M.auto_correct(model)
    assert model.constrained_nodes.tolist() == [0, 1, 3] and model.blending is None and model.element_frame_axes is None
    model = skinned(2, (0, 1) * 4, (0, 0, 1, 3, 0.5, 0.5000005, 1, 1))
    with pytest.raises(k.Error, match="Skinning weights for each node must be non-zero."):
        M.auto_correct(model)
    assert model.mesh.skinning.weights.tolist() == [0, 0, 0.25, 0.75, 0.5, 0.5000005, 0.5, 0.5]
    model = skinned(4, (0,) * 6, (1,) * 6)
    model.box = k.Box(rotation=[0, 0, 0, 2])
    model.element_frame_axes = [0, 2, 0]
    with pytest.raises(k.Error, match="must be an even multiple of weightsPerNode."):
        M.auto_correct(model)
    assert model.mesh.skinning.weights.tolist() == [1] * 6
    assert model.box.rotation == k.Quaternion(0, 0, 0, 1) and model.element_frame_axes.tolist() == [0, 2, 0]
    model = poly(SEGMENT, [0, 1], element_frame_axes=[0, 0, 0, 1])
    with pytest.raises(k.Error, match="Element frame axes array size must be a multiple of 3$"):
        M.auto_correct(model)


def test_flip_winding_order():
    model = k.ModelData(mesh=k.MeshData(nodes_per_element=3, coordinates=[0] * 12, connectivity=[0, 1, 2, 2, 3, 0]),
                        visual_mesh=tet_volume(), box=k.Box(rotation=[0, 0, 1, 0]))
    M.flip_winding_order(model)
    assert model.mesh.connectivity.tolist() == [1, 0, 2, 3, 2, 0]
    assert model.visual_mesh.connectivity.tolist() == [1, 0, 2, 3] and model.box.rotation == k.Quaternion(0, 0, 1, 0)
    M.flip_winding_order(model)
    assert model.mesh.connectivity.tolist() == [0, 1, 2, 2, 3, 0]
    line = polyline()
    M.flip_winding_order(line)
    assert line.connectivity.tolist() == polyline().connectivity.tolist()
    with pytest.raises(k.Error, match="Invalid mesh connectivity. Must be a multiple of the element size."):
        M.flip_winding_order(k.MeshData(nodes_per_element=3, connectivity=[0] * 7))


def test_repairs_refuse_to_free_viewed_parts():
    model = visual(tet_surface(), k.MeshData(nodes_per_element=3, coordinates=[0] * 3))
    view = k.ModelDataView(model)
    with pytest.raises(BufferError):
        M.auto_correct(model)
    assert model.visual_mesh is not None
    del view
    M.auto_correct(model)
    assert model.visual_mesh is None


def test_syntax_errors_are_logged_as_warnings_when_enabled(ctx_with_log):
    for enabled in (True, False):
        k.enable_log_channel(k.LogChannel.WARNING, enabled)
        del ctx_with_log[:]
        with pytest.raises(k.Error, match="Failed to parse JSON stream."):
            M.load_from_bytes(b'{"mesh": }')
        warnings = [m for channel, m in ctx_with_log if channel == k.LogChannel.WARNING]
        assert len(warnings) == (1 if enabled else 0)
        if enabled:
            assert warnings[0].startswith("JSON parsing error: syntax error at line 1 near: ")
    k.enable_log_channel(k.LogChannel.WARNING, True)
