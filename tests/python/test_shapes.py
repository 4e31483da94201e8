"""Shapes from mesh and model records: the three forms of create_mesh_shape and create_model_shape,
what a model keeps and how it is checked, and the mesh views of a shape and their lifetimes."""
import gc

import numpy as np
import pytest

import kelvo_physics_double as k

# A unit tetrahedron plus one node that no element uses.
TET = [0.0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1]
TET_SPARE = TET + [5.0, 5, 5]
# A closed, outward triangle surface of the same tetrahedron.
TET_SURFACE = [0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3]


@pytest.fixture
def ctx(no_context):
    k.initialize(0)
    yield k


def tet_mesh(**kw):
    return k.MeshData(nodes_per_element=4, coordinates=TET_SPARE, connectivity=[0, 1, 2, 3], **kw)


def tri_mesh(**kw):
    return k.MeshData(nodes_per_element=3, coordinates=TET, connectivity=[0, 1, 2], **kw)


def triples(flat):
    flat = list(flat)
    return [tuple(flat[i:i + 3]) for i in range(0, len(flat), 3)]


# ---- the three forms --------------------------------------------------------------------------

@pytest.mark.parametrize("make", [
    lambda: k.create_mesh_shape(tet_mesh()),
    lambda: k.create_mesh_shape(mesh=tet_mesh()),
    lambda: k.create_mesh_shape(k.MeshDataView(tet_mesh())),
    lambda: k.create_mesh_shape(nodes_per_element=4, coordinates=TET_SPARE, connectivity=[0, 1, 2, 3]),
    lambda: k.create_model_shape(k.ModelData(mesh=tet_mesh())),
    lambda: k.create_model_shape(model=k.ModelData(mesh=tet_mesh())),
    lambda: k.create_model_shape(k.ModelDataView(k.ModelData(mesh=tet_mesh()))),
    lambda: k.create_model_shape(mesh=tet_mesh()),
])
def test_every_form_builds_the_same_mesh_shape(ctx, make):
    shape = make()
    assert isinstance(shape, k.ShapeHandle) and shape.is_valid() and k.get_num_shapes() == 1
    mesh = k.get_shape_mesh(shape)
    assert isinstance(mesh, k.MeshDataView)
    assert mesh.nodes_per_element == 4 and list(mesh.coordinates) == TET_SPARE
    assert list(mesh.connectivity) == [0, 1, 2, 3] and mesh.skinning is None
    box = k.get_shape_aabb(shape)
    assert list(box.max)[:3] == [5.0, 5.0, 5.0]


def test_keyword_forms(ctx):
    with pytest.raises(k.Error, match="The mesh is empty"):
        k.create_mesh_shape()  # the keyword form with its defaults: an empty mesh
    with pytest.raises(k.Error, match="neither a mesh nor an implicit shape"):
        k.create_model_shape()
    one = k.create_mesh_shape(nodes_per_element=3, coordinates=[0, 0, 0, 1, 0, 0, 0, 1, 0], connectivity=[0, 1, 2])
    assert k.get_shape_mesh(one).nodes_per_element == 3
    sphere = k.create_model_shape(sphere=k.Sphere(center=k.Real3(1, 0, 0), radius=2.0))
    assert list(k.get_shape_aabb(sphere).min)[:3] == [-1.0, -2.0, -2.0]
    # A value that does not convert is a cast error, not a mismatch; nothing reaches the engine.
    for call in (lambda: k.create_model_shape(mesh=k.MeshDataView()), lambda: k.create_model_shape(box=[1, 2, 3]),
                 lambda: k.create_mesh_shape(nodes_per_element=3.5)):
        with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
            call()
    # None for a record, positional values for a keyword form and mixed forms match nothing.
    for call in (lambda: k.create_mesh_shape(None), lambda: k.create_mesh_shape(mesh=tet_mesh(), coordinates=TET),
                 lambda: k.create_mesh_shape(coordinates=None), lambda: k.create_model_shape(None),
                 lambda: k.create_model_shape(k.MeshData())):
        with pytest.raises(TypeError):
            call()
    assert k.get_num_shapes() == 2


def test_record_forms_need_no_context_to_refuse_arguments(no_context):
    with pytest.raises(RuntimeError, match="^Unable to cast"):
        k.create_model_shape(plane=3)
    with pytest.raises(k.Error, match="not initialized"):
        k.create_model_shape()


def test_the_engine_copies_the_data(ctx):
    data = tet_mesh()
    view = k.MeshDataView(data)
    shape = k.create_mesh_shape(view)
    data.coordinates[0] = 42.0
    del view, data
    gc.collect()
    assert list(k.get_shape_mesh(shape).coordinates) == TET_SPARE


# ---- what a shape is made of ---------------------------------------------------------------------

def test_box_shapes(ctx):
    turned = k.Quaternion(0.0, 0.0, np.sin(np.pi / 4), np.cos(np.pi / 4))  # 90 degrees about z
    shape = k.create_model_shape(box=k.Box(center=k.Real3(1, 2, 3), half_extents=k.Real3(1, 2, 3), rotation=turned))
    box = k.get_shape_aabb(shape)
    assert np.allclose(list(box.min)[:3], [-1, 1, 0]) and np.allclose(list(box.max)[:3], [3, 3, 6])
    assert k.get_shape_mesh(shape).coordinates.__len__() == 0  # no main mesh: an empty view
    assert len(k.get_shape_surface_mesh(shape).connectivity) == 0
    assert len(k.get_shape_visual_mesh(shape).coordinates) == 0


def test_models_keep_a_visual_mesh_with_an_implicit_shape(ctx):
    visual = k.MeshData(nodes_per_element=3, coordinates=TET_SPARE, connectivity=[0, 1, 2],
                        skinning=k.SkinningData(weights_per_node=1, indices=[0, 0, 1, 1, 2], weights=[1.0] * 5))
    shape = k.create_model_shape(plane=k.Plane(normal=k.Real3(0, 0, 2), distance=1.0), visual_mesh=visual)
    view = k.get_shape_visual_mesh(shape)
    assert view == k.MeshDataView(visual)  # everything, unreferenced nodes and skinning included
    assert list(k.get_shape_aabb(shape).max)[2] == 1.0


def test_models_keep_their_parts_with_a_mesh(ctx):
    polyline = k.MeshData(nodes_per_element=2, coordinates=[0, 0, 0, 1, 0, 0, 2, 0, 0], connectivity=[0, 1, 1, 2])
    shape = k.create_model_shape(
        mesh=polyline, constrained_nodes=[0, 2], element_frame_axes=[0, 1, 0, 0, 1, 0],
        blending=[k.BlendingData(source_shape="a", indices=[0] * 6, weights=[0.5] * 6)],
        sdf=k.GridSdfData(dims=k.Int3(1, 1, 2), values=[-1.0, 1.0]), box=k.Box())
    mesh = k.get_shape_mesh(shape)
    assert mesh.nodes_per_element == 2 and list(mesh.connectivity) == [0, 1, 1, 2]
    assert len(k.get_shape_surface_mesh(shape).coordinates) == 0  # a polyline has no surface


def test_surface_meshes(ctx):
    tet = k.create_mesh_shape(tet_mesh())
    surface = k.get_shape_surface_mesh(tet)
    assert surface.nodes_per_element == 3 and surface.get_num_elements() == 4
    # Only the boundary nodes (not the spare one), indexed compactly, every face outward.
    points = triples(surface.coordinates)
    assert sorted(points) == sorted(triples(TET))
    faces = list(surface.connectivity)
    assert max(faces) == 3
    for t in range(0, 12, 3):
        a, b, c = (np.array(points[i]) for i in faces[t:t + 3])
        assert np.dot(np.cross(b - a, c - a), (a + b + c) / 3 - [0.25] * 3) > 0
    # A triangle mesh: its triangles over the nodes they use, in order of first use.
    tri = k.create_mesh_shape(nodes_per_element=3, coordinates=TET_SPARE, connectivity=[3, 1, 2])
    surface = k.get_shape_surface_mesh(tri)
    assert list(surface.connectivity) == [0, 1, 2]
    assert triples(surface.coordinates) == [(0, 0, 1), (1, 0, 0), (0, 1, 0)]
    assert len(k.get_shape_mesh(tri).coordinates) == 15


def test_implicit_shapes_have_empty_views(ctx):
    for shape in (k.create_sphere_shape(k.Real3(0, 0, 0), 1.0), k.create_plane_shape(k.Real3(0, 1, 0), 0.0)):
        for get in (k.get_shape_mesh, k.get_shape_surface_mesh, k.get_shape_visual_mesh):
            view = get(shape)
            assert view == k.MeshDataView() and view.nodes_per_element == 0


# ---- invalid shape data ----------------------------------------------------------------------------

def bad_model(**kw):
    return lambda: k.create_model_shape(**kw)


TRI = dict(mesh=k.MeshData(nodes_per_element=3, coordinates=TET, connectivity=[0, 1, 2]))


@pytest.mark.parametrize("call, message", [
    (lambda: k.create_mesh_shape(nodes_per_element=5, coordinates=TET, connectivity=[0, 1, 2, 3, 0]),
     "2 \\(polyline\\), 3 \\(triangle\\) or 4"),
    (lambda: k.create_mesh_shape(nodes_per_element=2, coordinates=TET, connectivity=[0, 1, 2]), "two node indices"),
    (lambda: k.create_mesh_shape(tri_mesh(skinning=k.SkinningData())), "at least one weight per node"),
    (lambda: k.create_mesh_shape(tri_mesh(skinning=k.SkinningData(weights_per_node=1, indices=[0], weights=[1.0]))),
     "every node"),
    (lambda: k.create_mesh_shape(tri_mesh(skinning=k.SkinningData(weights_per_node=1, indices=[0, 0, 0, -1],
                                                                  weights=[1.0] * 4))), "skinning index"),
    (lambda: k.create_mesh_shape(tri_mesh(skinning=k.SkinningData(weights_per_node=1, indices=[0] * 4,
                                                                  weights=[1.0, 1.0, float("nan"), 1.0]))),
     "skinning weight is not finite"),
    (bad_model(box=k.Box(half_extents=k.Real3(1, 0, 1))), "half extents must be positive"),
    (bad_model(box=k.Box(rotation=k.Quaternion(0, 0, 0, 0))), "non-zero rotation"),
    (bad_model(sphere=k.Sphere(radius=-1.0)), "radius must be positive"),
    (bad_model(plane=k.Plane(normal=k.Real3(0, 0, 0))), "non-zero normal"),
    (bad_model(box=k.Box(), plane=k.Plane()), "exactly one implicit shape"),
    (bad_model(mesh=k.MeshData(nodes_per_element=4, coordinates=TET, connectivity=[0, 1, 2, 9])), "existing node"),
    (bad_model(sphere=k.Sphere(radius=1), visual_mesh=k.MeshData(nodes_per_element=4, coordinates=TET,
                                                                 connectivity=[0, 1, 2, 3])), "visual mesh must be"),
    (bad_model(sphere=k.Sphere(radius=1), visual_mesh=k.MeshData(nodes_per_element=3, coordinates=TET,
                                                                 connectivity=[0, 1, 7])), "visual mesh connectivity"),
    (bad_model(**TRI, visual_mesh=k.MeshData(nodes_per_element=3, coordinates=TET, connectivity=[0, 1, 2], skinning=k.SkinningData(
        weights_per_node=1, indices=[0, 1, 2, 4], weights=[1.0] * 4))), "visual mesh skinning index"),
    (bad_model(**TRI, visual_mesh=k.MeshData(nodes_per_element=3, coordinates=TET, connectivity=[0, 1, 2], skinning=k.SkinningData(
        weights_per_node=1, indices=[0, -2 ** 31, 2, 3], weights=[1.0] * 4))), "visual mesh skinning index"),
    (bad_model(**TRI, constrained_nodes=[-1]), "constrained node index"),
    (bad_model(sphere=k.Sphere(radius=1), constrained_nodes=[0]), "Constrained nodes need a model mesh"),
    (bad_model(**TRI, constrained_nodes=[0, 4]), "constrained node index"),
    (bad_model(**TRI, element_frame_axes=[0, 1, 0]), "need a polyline mesh"),
    (bad_model(mesh=k.MeshData(nodes_per_element=2, coordinates=TET, connectivity=[0, 1]), element_frame_axes=[0, 1]),
     "three values per mesh element"),
    (bad_model(**TRI, blending=[k.BlendingData(indices=[0], weights=[1.0])]), "two indices and two weights"),
    (bad_model(**TRI, blending=[k.BlendingData(indices=[-1] * 8, weights=[1.0] * 8)]), "blending index"),
    (bad_model(**TRI, sdf=k.GridSdfData(dims=k.Int3(2, 2, 2), values=[0.0] * 7)), "dims\\[0\\] \\* dims\\[1\\]"),
    (bad_model(**TRI, sdf=k.GridSdfData(dims=k.Int3(0, 2, 2))), "dimensions must be positive"),
    (bad_model(**TRI, sdf=k.GridSdfData(dims=k.Int3(2**30, 2**30, 2**30), values=[0.0])), "dims\\[0\\]"),
    (bad_model(**TRI, sdf=k.GridSdfData(dims=k.Int3(1, 1, 1), values=[float("inf")])), "not finite"),
    (bad_model(**TRI, sdf=k.GridSdfData(dims=k.Int3(1, 1, 1), values=[0.0],
                                       bounds=k.Aabb(k.Real3(1, 0, 0), k.Real3(0, 0, 0)))), "min not above max"),
    (bad_model(**TRI, sdf=k.GridSdfData(dims=k.Int3(1, 1, 1), values=[0.0], scale=k.Real3(1, 0, 1))), "non-zero scale"),
    (bad_model(sphere=k.Sphere(radius=1), material=k.PerElementSoftMaterialData()), "material data needs a model mesh"),
    (bad_model(**TRI, material=k.PerElementSoftMaterialData(poisson_ratio=[0.3, 0.3])), "one Poisson ratio"),
    (bad_model(**TRI, material=k.PerElementSoftMaterialData(type=k.SoftMaterialType.ARAP)), "one ARAP stiffness"),
    (bad_model(**TRI, material=k.PerElementSoftMaterialData(poisson_ratio=[0.3], youngs_modulus=[1.0, 2.0])),
     "empty or hold one value"),
    (bad_model(**TRI, material=k.PerElementSoftMaterialData(poisson_ratio=[0.3], shape_target_tensor=[0.0] * 5)),
     "six values per mesh element"),
    (bad_model(**TRI, material=k.PerElementSoftMaterialData(poisson_ratio=[float("nan")])), "not finite"),
])
def test_invalid_shape_data(ctx, call, message):
    with pytest.raises(k.Error, match=message):
        call()
    assert k.get_num_shapes() == 0


def test_valid_material_and_sdf_are_kept(ctx):
    shape = k.create_model_shape(**TRI, material=k.PerElementSoftMaterialData(poisson_ratio=[0.3], youngs_modulus=[1e5]),
                                 sdf=k.GridSdfData(dims=k.Int3(1, 1, 1), values=[0.0]))
    assert k.get_num_shapes() == 1 and k.get_shape_mesh(shape).get_num_elements() == 1


# ---- view lifetimes ----------------------------------------------------------------------------------

def test_views_keep_the_shape_data_but_not_the_handle(ctx):
    shape = k.create_model_shape(mesh=tet_mesh(), sphere=k.Sphere(radius=1.0),
                                 visual_mesh=k.MeshData(nodes_per_element=3, coordinates=TET, connectivity=[0, 1, 2]))
    views = [get(shape) for get in (k.get_shape_mesh, k.get_shape_surface_mesh, k.get_shape_visual_mesh)]
    spans = [views[0].coordinates, np.asarray(views[1].coordinates)]
    k.release_shape(shape)
    del shape
    gc.collect()
    assert k.get_num_shapes() == 0  # the views do not count as handles
    for _ in range(3):
        k.create_mesh_shape(tet_mesh())  # reuse of freed memory would show up as changed values
    assert list(views[0].coordinates) == TET_SPARE and list(spans[0]) == TET_SPARE
    assert sorted(triples(spans[1])) == sorted(triples(TET))
    assert list(views[2].connectivity) == [0, 1, 2]
    del views
    gc.collect()
    assert list(spans[0]) == TET_SPARE  # a span keeps its view, which keeps the data


def test_views_outlive_the_context(no_context):
    k.initialize(0)
    view = k.get_shape_mesh(k.create_mesh_shape(tet_mesh()))
    k.shutdown()
    assert list(view.connectivity) == [0, 1, 2, 3]


def test_views_are_not_copyable_but_convert_to_data(ctx):
    view = k.get_shape_mesh(k.create_mesh_shape(tet_mesh()))
    with pytest.raises(TypeError, match="cannot be copied"):
        import copy
        copy.copy(view)
    assert k.MeshData(view) == tet_mesh()


def test_bad_handles(ctx):
    with pytest.raises(TypeError):
        k.get_shape_mesh(None)
    for get in (k.get_shape_mesh, k.get_shape_surface_mesh, k.get_shape_visual_mesh):
        with pytest.raises(k.Error, match="does not refer to a shape"):
            get(k.ShapeHandle(value=7))
