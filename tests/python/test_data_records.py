"""Data records (BlendingData, SkinningData, MeshData, GridSdfData, ModelData,
PerElementSoftMaterialData), their views, the conversions both ways, JSON through the
reflection descriptions, and the lifetime rules of views."""

import copy
import gc
import json

import numpy as np
import pytest

import kelvo_physics_double as k
import kelvo_test_probes as probes


def blending(name="shape", indices=(0, 1, 2, 3), weights=(0.25, 0.75, 1.0, 0.0)):
    return k.BlendingData(source_shape=name, indices=list(indices), weights=list(weights))


def skinning():
    return k.SkinningData(weights_per_node=2, indices=[0, 1, 2, 3], weights=[0.5, 0.5, 1.0, 0.0])


def mesh(with_skinning=True):
    return k.MeshData(nodes_per_element=3, coordinates=[0, 0, 0, 1, 0, 0, 0, 1, 0], connectivity=[0, 1, 2],
                      skinning=skinning() if with_skinning else None)


def sdf():
    return k.GridSdfData(dims=[2, 2, 2], values=[float(i) - 4 for i in range(8)],
                         bounds=k.Aabb(k.Real3(0, 0, 0), k.Real3(1, 1, 1)), rotation=[0, 0, 0, 1],
                         translation=[1, 2, 3])


def material():
    return k.PerElementSoftMaterialData(type=k.SoftMaterialType.ARAP, psd_strategy=k.MaterialPsdStrategy.FAST,
                                        youngs_modulus=[1e5], poisson_ratio=[0.3], arap_stiffness=[10.0, 20.0],
                                        shape_target_tensor=[0.0] * 12)


def model():
    return k.ModelData(mesh=mesh(), visual_mesh=mesh(False), blending=[blending("a"), blending("b" * 40)],
                       constrained_nodes=[1, 2], element_frame_axes=[0.0, 0.0, 1.0], box=k.Box(),
                       plane=k.Plane(distance=2.0), sphere=k.Sphere(radius=0.5), sdf=sdf(), material=material())


# (data class, view class, sample record, its JSON through the reflection description)
PAIRS = [
    (k.BlendingData, k.BlendingDataView, blending,
     {"sourceShape": "shape", "indices": [0, 1, 2, 3], "weights": [0.25, 0.75, 1, 0]}),
    (k.SkinningData, k.SkinningDataView, skinning,
     {"weightsPerNode": 2, "indices": [0, 1, 2, 3], "weights": [0.5, 0.5, 1, 0]}),
    (k.MeshData, k.MeshDataView, mesh,
     {"nodesPerElement": 3, "coordinates": [0, 0, 0, 1, 0, 0, 0, 1, 0], "connectivity": [0, 1, 2],
      "skinning": {"weightsPerNode": 2, "indices": [0, 1, 2, 3], "weights": [0.5, 0.5, 1, 0]}}),
    (k.GridSdfData, k.GridSdfDataView, sdf,
     {"dims": [2, 2, 2], "values": [-4, -3, -2, -1, 0, 1, 2, 3],
      "bounds": {"min": [0, 0, 0], "max": [1, 1, 1]}, "negativeValueBounds": {"min": [0, 0, 0], "max": [0, 0, 0]},
      "rotation": [0, 0, 0, 1], "translation": [1, 2, 3]}),
    (k.PerElementSoftMaterialData, k.PerElementSoftMaterialDataView, material,
     {"type": "Arap", "psdStrategy": "Fast", "youngsModulus": [100000], "poissonRatio": [0.3], "anisoAlpha": [],
      "anisoLength": [], "anisoTheta": [], "anisoPhi": [], "arapStiffness": [10, 20],
      "shapeTargetTensor": [0] * 12}),
    (k.ModelData, k.ModelDataView, model, None),  # checked member by member below
]
PAIR_IDS = [p[0].__name__ for p in PAIRS]


@pytest.mark.parametrize("data_cls, view_cls, make, _", PAIRS, ids=PAIR_IDS)
def test_round_trip_and_equality(data_cls, view_cls, make, _):
    record = make()
    view = view_cls(record)
    assert view == record and record == view and not (view != record)
    back = data_cls(view)
    assert back == record and type(back) is data_cls
    assert data_cls(record) == record  # through a temporary view
    assert view_cls(copy.deepcopy(record)) == view  # contents, not addresses
    assert data_cls() == data_cls() and view_cls() == view_cls() and view_cls() == data_cls()
    assert view_cls() != view
    with pytest.raises(TypeError):
        view_cls(view)  # a view is not a data record
    with pytest.raises(TypeError):
        hash(view)


@pytest.mark.parametrize("data_cls, view_cls, make, _", PAIRS, ids=PAIR_IDS)
def test_copies(data_cls, view_cls, make, _):
    record = make()
    for duplicate in (copy.copy(record), copy.deepcopy(record)):
        assert duplicate == record and duplicate is not record
    view = view_cls(record)
    name = view_cls.__name__
    short = f"{name} cannot be copied because it contains non-owning members (Span, StringView, or pointer)."
    with pytest.raises(TypeError) as e:
        copy.copy(view)
    assert str(e.value) == short
    with pytest.raises(TypeError) as e:
        copy.deepcopy(view)
    assert str(e.value) == short + " Shallow copy is not currently allowed either, to prevent mistakes."
    with pytest.raises(TypeError):
        view.__deepcopy__(1)
    assert view == record  # unchanged


@pytest.mark.parametrize("data_cls, view_cls, make, expected", PAIRS, ids=PAIR_IDS)
def test_json_matches_the_reflection_description(data_cls, view_cls, make, expected):
    record = make()
    text = probes.record_json(record)
    if expected is not None:
        assert json.loads(text) == expected
    back = data_cls()
    assert probes.record_from_json(back, text) == 0
    assert back == record
    default_text = probes.record_json(data_cls())
    assert probes.record_from_json(data_cls(), default_text) == 0


def test_model_json_members():
    record = model()
    probes.set_experimental_data_detected(record)
    text = json.loads(probes.record_json(record))
    assert sorted(text) == sorted(["mesh", "visualMesh", "blending", "constrainedNodes", "elementFrameAxes", "box",
                                   "plane", "sphere", "sdf", "material"])  # the flag is never written
    assert text["blending"][1] == {"indices": [0, 1, 2, 3], "sourceShape": "b" * 40, "weights": [0.25, 0.75, 1, 0]}
    assert "skinning" not in text["visualMesh"]
    assert json.loads(probes.record_json(k.ModelData())) == {}
    # Members appear in byte order of their names.
    keys = list(json.loads(probes.record_json(blending()), object_pairs_hook=lambda p: [x for x, _ in p]))
    assert keys == ["indices", "sourceShape", "weights"]


def test_experimental_flag_takes_part_in_equality_and_conversions():
    record = model()
    probes.set_experimental_data_detected(record)
    assert record != model()
    assert copy.copy(record) == record
    view = k.ModelDataView(record)
    assert view == record and view != model()
    assert k.ModelData(view) == record


def test_model_members():
    record = k.ModelData()
    assert record == k.ModelData(mesh=None, material=None)
    for name in ("mesh", "visual_mesh", "blending", "constrained_nodes", "element_frame_axes", "box", "plane",
                 "sphere", "sdf", "material"):
        assert getattr(record, name) is None
        assert getattr(k.ModelDataView(record), name) is None
    assert not hasattr(record, "experimental_data_detected")
    record.blending = []
    assert isinstance(record.blending, k.DynamicArrayBlendingData) and len(record.blending) == 0
    assert record != k.ModelData()
    view = k.ModelDataView(record)
    assert isinstance(view.blending, k.DynamicArrayBlendingDataView) and len(view.blending) == 0
    record.constrained_nodes = [1, 2]
    record.constrained_nodes.append(3)
    assert list(record.constrained_nodes) == [1, 2, 3]
    record.constrained_nodes = None
    assert record.constrained_nodes is None
    box = k.Box()
    record.box = box
    box.center = [5, 5, 5]
    assert list(record.box.center) == [0, 0, 0]
    record.box.half_extents = [2, 2, 2]
    assert list(record.box.half_extents) == [2, 2, 2]
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type"):
        k.ModelData(mesh=k.MeshDataView(mesh()))
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type"):
        k.ModelData(box=[1, 2, 3])
    only_sphere = k.ModelData(sphere=k.Sphere(radius=2.0))
    view = k.ModelDataView(only_sphere)
    assert view.sphere == only_sphere.sphere and view.mesh is None
    assert k.ModelData(view) == only_sphere


@pytest.mark.parametrize("coordinates, connectivity, per_element, nodes, elements, empty", [
    ([], [], 0, 0, 0, True),
    ([0.0] * 3, [], 0, 1, 0, False),
    ([0.0] * 2, [], 3, 0, 0, True),
    ([0.0] * 8, [], 3, 2, 0, False),
    ([0.0] * 9, [0] * 6, 3, 3, 2, False),
    ([0.0] * 9, [0] * 6, 0, 3, 0, False),
    ([0.0] * 9, [0] * 6, -3, 3, 0, False),
    ([0.0] * 9, [0] * 6, 4, 3, 1, False),
    ([0.0] * 9, [0] * 7, 3, 3, 2, False),
])
def test_mesh_counts(coordinates, connectivity, per_element, nodes, elements, empty):
    record = k.MeshData(nodes_per_element=per_element, coordinates=coordinates, connectivity=connectivity)
    for m in (record, k.MeshDataView(record)):
        assert (m.get_num_nodes(), m.get_num_elements(), m.is_empty()) == (nodes, elements, empty)


def test_material_counts():
    record = k.PerElementSoftMaterialData(poisson_ratio=[0.3] * 3, arap_stiffness=[1.0] * 5, youngs_modulus=[1.0])
    T = k.SoftMaterialType
    for kind, count in [(T.NEO_HOOKEAN, 3), (T.LINEAR_ELASTIC, 3), (T.ACTIVE_NEO_HOOKEAN, 3), (T.ARAP, 5),
                        (T.ACTIVE_SHAPE_TARGETING_ARAP, 5), (T.COUNT, 0)]:
        record.type = kind
        assert record.get_num_elements() == count
    assert k.PerElementSoftMaterialData().get_num_elements() == 0
    assert not hasattr(k.PerElementSoftMaterialDataView, "get_num_elements")


def test_field_conversions():
    with pytest.raises(TypeError):
        k.BlendingData(indices=None)
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class 'int'>"):
        k.BlendingData(weights=5)
    with pytest.raises(RuntimeError, match="float"):
        k.SkinningData(weights_per_node=2.0)
    record = k.BlendingData(source_shape=bytearray(b"ab"))
    assert record.source_shape == "ab"
    record.source_shape = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        record.source_shape
    view = k.BlendingDataView(source_shape=b"xy")
    assert view.source_shape == "xy"
    with pytest.raises(RuntimeError, match="bytearray"):
        k.BlendingDataView(source_shape=bytearray(b"x"))
    with pytest.raises(TypeError):
        view.source_shape = bytearray(b"x")
    with pytest.raises(TypeError):
        view.source_shape = None
    with pytest.raises(RuntimeError):
        k.MeshData(skinning=k.SkinningDataView())
    assert k.MeshDataView(skinning=skinning()).skinning == skinning()  # implicit conversion
    grid = k.GridSdfData()
    grid.scale = [1, 1, 1]
    assert grid != k.GridSdfData()
    grid.scale = None
    assert grid == k.GridSdfData() and grid.rotation is None
    grid.dims[0] = 5
    assert list(grid.dims) == [5, 0, 0]


def test_views_follow_in_place_changes_of_their_source():
    record = sdf()
    view = k.GridSdfDataView(record)
    record.values[0] = 42.0
    assert view.values[0] == 42.0
    record.dims = [3, 3, 3]
    assert list(view.dims) == [2, 2, 2]  # copied
    numbers = np.array([1, 2, 3], dtype=np.int32)
    b = k.BlendingDataView(indices=numbers)
    numbers[0] = 7
    assert list(b.indices) == [7, 2, 3]


# ---- Lifetimes ----------------------------------------------------------------------------------------


def test_view_keeps_its_record_alive_and_pins_what_it_views():
    record = model()
    view = k.ModelDataView(record)
    del record
    gc.collect()
    assert list(view.mesh.coordinates)[3] == 1.0 and view.blending[1].source_shape == "b" * 40
    record = view_source = None
    record = k.MeshData(coordinates=[1, 2, 3], connectivity=[0])
    view_source = k.MeshDataView(record)
    refusals = [
        lambda: record.coordinates.append(4.0),  # growth past the capacity
        lambda: setattr(record, "coordinates", [5.0]),
        lambda: record.connectivity.clear() or record.connectivity.extend([1] * 100),
    ]
    for refuse in refusals:
        with pytest.raises(BufferError):
            refuse()
    record.coordinates[0] = 9.0  # in place: allowed
    assert view_source.coordinates[0] == 9.0
    del view_source
    gc.collect()
    record.coordinates.append(4.0)
    record.coordinates = [1.0]


def test_strings_and_blending_arrays_of_a_viewed_record_are_pinned():
    long_name = blending("n" * 50)
    view = k.BlendingDataView(long_name)
    for text in ("m" * 80, "short"):  # replacing a heap-held text frees it
        with pytest.raises(BufferError):
            long_name.source_shape = text
    short_name = blending("s")
    short_view = k.BlendingDataView(short_name)
    short_name.source_shape = "t"  # a short text lives inside the record: replaced in place
    assert short_view.source_shape == "t"
    record = model()
    view = k.ModelDataView(record)
    for refuse in (lambda: record.blending.append(blending()), lambda: setattr(record, "blending", None),
                   lambda: setattr(record, "mesh", None), lambda: record.blending[0].indices.append(5)):
        with pytest.raises(BufferError):
            refuse()
    with pytest.raises(BufferError):
        record.blending[1] = blending("z" * 60, indices=range(50))
    assert view == record
    del view
    gc.collect()
    record.blending = None
    record.mesh = None


def test_spans_from_view_getters_keep_the_view_alive():
    span = k.MeshDataView(mesh()).coordinates
    values = k.ModelDataView(model()).constrained_nodes
    gc.collect()
    assert list(span)[3] == 1.0 and list(values) == [1, 2]


@pytest.mark.parametrize("source", [[1.0, 2.0, 3.0], (1, 2, 3), np.array([1, 2, 3], dtype=np.float32),
                                    np.repeat([1.0, 2.0, 3.0], 2)[::2], k.DynamicArrayReal([1, 2, 3])])
def test_spans_set_from_any_sequence_stay_valid(source):
    view = k.MeshDataView(coordinates=source)
    setter = k.PerElementSoftMaterialDataView()
    setter.poisson_ratio = source
    nested = k.ModelDataView(element_frame_axes=source)
    del source
    gc.collect()
    for span in (view.coordinates, setter.poisson_ratio, nested.element_frame_axes):
        assert list(span) == [1.0, 2.0, 3.0]


def test_a_buffer_viewed_by_a_view_cannot_be_resized():
    values = k.DynamicArrayReal([1.0, 2.0])
    view = k.GridSdfDataView(values=values)
    with pytest.raises(BufferError):
        values.extend([0.0] * 100)
    data = bytearray(8)
    k.BlendingDataView(indices=memoryview(data).cast("i"))
    del view
    gc.collect()
    values.extend([0.0] * 100)


def test_view_strings_keep_their_str_alive():
    view = k.BlendingDataView(source_shape="".join(["name-", "x" * 30]))
    view2 = k.BlendingDataView()
    view2.source_shape = "".join(["other-", "y" * 30])
    gc.collect()
    assert view.source_shape == "name-" + "x" * 30 and view2.source_shape == "other-" + "y" * 30


def test_nested_views_keep_temporary_records_alive():
    view = k.ModelDataView(mesh=mesh(), sdf=sdf(), material=material(),
                           blending=[blending("t" * 30), k.BlendingDataView(blending("u" * 30))])
    view.visual_mesh = mesh()
    view.mesh.skinning = k.SkinningData(weights_per_node=1, indices=[9], weights=[0.5])
    view.blending[0].indices = [4, 5]  # written through an element view: kept by the model view
    gc.collect()
    assert list(view.mesh.coordinates) == list(mesh().coordinates)
    assert list(view.visual_mesh.skinning.indices) == [0, 1, 2, 3]
    assert list(view.mesh.skinning.indices) == [9]
    assert view.sdf == sdf() and view.material == material()
    assert [b.source_shape for b in view.blending] == ["t" * 30, "u" * 30]
    assert list(view.blending[0].indices) == [4, 5]
    copied = k.ModelData(view)
    del view
    gc.collect()
    assert list(copied.blending[0].indices) == [4, 5]


def test_blending_view_arrays_keep_their_sources_alive():
    array = k.DynamicArrayBlendingDataView([blending("a" * 30), blending("b" * 30)])
    filled = k.DynamicArrayBlendingDataView(2, blending("c" * 30))
    array.append(blending("d" * 30))
    array[0] = blending("e" * 30)
    array.resize(5, blending("f" * 30))
    array.extend([blending("g" * 30)])
    listed = array.tolist()
    duplicate = copy.copy(array)
    del array
    gc.collect()
    names = [b.source_shape for b in duplicate]
    assert names == ["e" * 30, "b" * 30, "d" * 30, "f" * 30, "f" * 30, "g" * 30]
    assert [b.source_shape for b in listed] == names
    assert [b.source_shape for b in filled] == ["c" * 30] * 2
    duplicate.reserve(10)
    first = duplicate[0]
    duplicate.append(first)  # its own element, kept without a cycle
    assert duplicate[len(duplicate) - 1].source_shape == "e" * 30
    with pytest.raises(TypeError):
        duplicate.append(None)
    with pytest.raises(RuntimeError, match="Unable to cast"):
        k.DynamicArrayBlendingDataView([1])


def test_blending_data_array():
    array = k.DynamicArrayBlendingData(3)
    assert array.capacity() == 3 and all(b == k.BlendingData() for b in array)
    array.resize(5)
    assert array.capacity() == 8
    array.resize(1)
    assert array.capacity() == 8
    assert str(k.DynamicArrayBlendingData()) == "[]"
    assert repr(k.DynamicArrayBlendingData()) == "DynamicArray<BlendingData>([])"
    one = k.DynamicArrayBlendingData([blending("s", [0, 1], [0.25, 0.75])])
    assert json.loads(str(one)) == [{"indices": [0, 1], "sourceShape": "s", "weights": [0.25, 0.75]}]
    with pytest.raises(RuntimeError, match="Unable to cast"):
        k.DynamicArrayBlendingData([k.BlendingDataView()])
    record = k.ModelData(blending=[blending()])
    record.blending.append(blending("x"))
    assert len(record.blending) == 2
    assert "object at" in repr(k.DynamicArrayBlendingDataView())
