"""Transforms, coordinate spaces and SDF baking of model data."""

import itertools
import math
import threading
import time

import numpy as np
import pytest

import kelvo_physics_double as k

M = k.model


def rotation_matrix(q):
    x, y, z, w = q
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def affine(scale, q, t):
    m = np.eye(4)
    m[:3, :3] = rotation_matrix(q) @ np.diag(scale)
    m[:3, 3] = t
    return m


def unit_quaternion(rng):
    q = rng.normal(size=4)
    return q / np.linalg.norm(q)


def points_of(mesh):
    return np.array(mesh.coordinates.tolist()).reshape(-1, 3)


def cube_mesh(half=0.5):
    corners = [(x, y, z) for x in (-half, half) for y in (-half, half) for z in (-half, half)]
    tris = [(0, 1, 3), (0, 3, 2), (4, 6, 7), (4, 7, 5), (0, 4, 5), (0, 5, 1), (2, 3, 7), (2, 7, 6), (0, 2, 6),
            (0, 6, 4), (1, 5, 7), (1, 7, 3)]
    return k.MeshData(nodes_per_element=3, coordinates=[c for p in corners for c in p],
                      connectivity=[i for t in tris for i in t])


# ---- Transforms ------------------------------------------------------------------------------------------

def test_points_follow_the_affine_map_and_compose_as_the_product():
    rng = np.random.default_rng(7)
    base = rng.normal(size=(500, 3))
    for _ in range(20):
        params = [(rng.uniform(0.5, 2, 3) * rng.choice([-1, 1], 3), unit_quaternion(rng), rng.normal(size=3))
                  for _ in range(2)]
        model = k.ModelData(mesh=k.MeshData(nodes_per_element=3, coordinates=base.ravel().tolist()))
        for s, q, t in params:
            M.bake_transform(model, k.Real3(*s), k.Quaternion(*q), k.Real3(*t))
        product = affine(*params[1]) @ affine(*params[0])
        expected = base @ product[:3, :3].T + product[:3, 3]
        np.testing.assert_allclose(points_of(model.mesh), expected, rtol=0, atol=1e-12)


def test_uniform_transforms_compose_for_every_part():
    """Two uniform transforms in turn equal their composition, for shapes, grids and frame axes."""
    rng = np.random.default_rng(3)
    for _ in range(10):
        (s1, q1, t1), (s2, q2, t2) = [(rng.uniform(0.5, 2), unit_quaternion(rng), rng.normal(size=3)) for _ in range(2)]
        qc = rotation_matrix(q2) @ rotation_matrix(q1)
        composed_q = k.Quaternion(*np.array([  # Hamilton product q2 * q1
            q2[3] * q1[0] + q1[3] * q2[0] + q2[1] * q1[2] - q2[2] * q1[1],
            q2[3] * q1[1] + q1[3] * q2[1] + q2[2] * q1[0] - q2[0] * q1[2],
            q2[3] * q1[2] + q1[3] * q2[2] + q2[0] * q1[1] - q2[1] * q1[0],
            q2[3] * q1[3] - np.dot(q2[:3], q1[:3])]))
        composed_t = s2 * rotation_matrix(q2) @ t1 + t2
        builds = [lambda: k.ModelData(box=k.Box(center=[1, 2, 3], half_extents=[1, 2, 3], rotation=[0, 0, 0.6, 0.8])),
                  lambda: k.ModelData(sphere=k.Sphere(center=[1, 2, 3], radius=2)),
                  lambda: k.ModelData(plane=k.Plane(normal=[0, 0.6, 0.8], distance=2)),
                  lambda: k.ModelData(mesh=cube_mesh(), sdf=k.GridSdfData(dims=[2, 2, 2], values=[0] * 8,
                                                                          rotation=[0.6, 0, 0, 0.8], scale=[3, 3, 3]))]
        for build in builds:
            stepwise, once = build(), build()
            M.bake_transform(stepwise, k.Real3(s1, s1, s1), k.Quaternion(*q1), k.Real3(*t1))
            M.bake_transform(stepwise, scale=k.Real3(s2, s2, s2), transform=k.TransformRT(
                rotation=k.Quaternion(*q2), translation=k.Real3(*t2)))
            M.bake_transform(once, k.Real3(s1 * s2, s1 * s2, s1 * s2), composed_q, k.Real3(*composed_t))
            a, b = k.model.save_to_json_string(stepwise), k.model.save_to_json_string(once)
            np.testing.assert_allclose(flatten(a), flatten(b), rtol=1e-9, atol=1e-9)
        del qc


def flatten(text):
    import json

    def walk(v):
        if isinstance(v, dict):
            for key in sorted(v):
                yield from walk(v[key])
        elif isinstance(v, list):
            for item in v:
                yield from walk(item)
        else:
            yield float(v)

    doc = json.loads(text)
    if "box" in doc or "sdf" in doc:  # q and -q are the same rotation
        for part in ("box", "sdf"):
            if part in doc and "rotation" in doc[part] and doc[part]["rotation"][3] < 0:
                doc[part]["rotation"] = [-c for c in doc[part]["rotation"]]
    return list(walk(doc))


@pytest.mark.parametrize("case, expected", [
    # Scale (2, 3, 4), 90 degrees about z, translation (10, 20, 30).
    ("box", dict(center=k.Real3(4, 22, 42), half_extents=k.Real3(2, 3, 4))),
    ("plane mirror", k.Plane(normal=[0, 0, -1], distance=10)),
    ("plane", k.Plane(normal=[0, 0, 1], distance=10)),
    ("sphere mirrored", k.Sphere(center=[0, 0, 0], radius=2)),
    ("axes", [0, 0.8944271909999159, 0.4472135954999579]),
])
def test_documented_cases(case, expected):
    rz = k.Quaternion(0, 0, math.sin(math.pi / 4), math.cos(math.pi / 4))
    if case == "box":
        model = k.ModelData(box=k.Box(center=[1, 2, 3]), mesh=k.MeshData(coordinates=[1, 0, 0]))
        M.bake_transform(model, k.Real3(2, 3, 4), rz, k.Real3(10, 20, 30))
        np.testing.assert_allclose(list(model.mesh.coordinates), [10, 22, 30], atol=1e-12)
        np.testing.assert_allclose(list(model.box.center), list(expected["center"]), atol=1e-12)
        assert model.box.half_extents == expected["half_extents"] and model.box.rotation == rz
    elif case.startswith("plane"):
        model = k.ModelData(plane=k.Plane(normal=[0, 0, 1], distance=5))
        M.bake_transform(model, k.Real3(1, 1, -2 if case == "plane mirror" else 2))
        assert model.plane == expected
    elif case == "sphere mirrored":
        model = k.ModelData(sphere=k.Sphere(radius=1))
        M.bake_transform(model, scale=k.Real3(-2, 2, -2))
        assert model.sphere == expected
    else:
        model = k.ModelData(mesh=k.MeshData(nodes_per_element=2, coordinates=[0, 0, 0, 1, 0, 0, 2, 0, 0],
                                            connectivity=[0, 1, 1, 2]),
                            element_frame_axes=[0, math.sqrt(0.5), math.sqrt(0.5)] * 2)
        M.bake_transform(model, k.Real3(1, 2, 4))
        np.testing.assert_allclose(list(model.element_frame_axes)[:3], expected, atol=1e-15)


def test_transform_refusals_and_grid_rules():
    rz = k.Quaternion(0, 0, math.sin(math.pi / 4), math.cos(math.pi / 4))
    for kwargs, message in [(dict(rotation=k.Quaternion(0, 0, 0, 0)), "Rotation quaternion cannot have zero magnitude."),
                            (dict(rotation=k.Quaternion(math.nan, 0, 0, 1)), "Parameters must be finite."),
                            (dict(scale=k.Real3(1e-16, 1, 1)), "Scale of zero is not allowed since it would result in "
                                                               "zero volume.")]:
        model = k.ModelData(sphere=k.Sphere(radius=1))
        with pytest.raises(k.Error) as info:
            M.bake_transform(model, **kwargs)
        assert str(info.value).endswith(": " + message) and model.sphere.radius == 1
    M.bake_transform(k.ModelData(), scale=k.Real3(1e-15, 1, 1))
    rotated = k.ModelData(box=k.Box(rotation=rz))
    with pytest.raises(k.Error, match="Cannot apply non-uniform scale to a rotated implicit box."):
        M.bake_transform(rotated, k.Real3(2, 2, 2.00001))
    M.bake_transform(rotated, k.Real3(2, 2, 2.000001))
    assert rotated.box.half_extents == k.Real3(2, 2, 2.000001)
    both = k.ModelData(box=k.Box(), sphere=k.Sphere(radius=1), mesh=k.MeshData(coordinates=[1, 1, 1]))
    with pytest.raises(k.Error, match="Cannot apply non-uniform scale to an implicit sphere."):
        M.bake_transform(both, k.Real3(2, 2, 2.0001))
    assert both.box.half_extents == k.Real3(2, 2, 2.0001) and list(both.mesh.coordinates) == [1, 1, 1]
    aniso = k.ModelData(mesh=k.MeshData(coordinates=[1, 1, 1]),
                        material=k.PerElementSoftMaterialData(aniso_theta=[0.5]))
    with pytest.raises(k.Error, match="anisoTheta and anisoPhi"):
        M.bake_transform(aniso, k.Real3(-1, 1, 1))
    M.bake_transform(aniso, k.Real3(2, 2, 2), rz)
    # Grids: a first transform becomes the grid's own; a non-uniform scale drops the grid.
    grid = k.ModelData(sdf=k.GridSdfData(dims=[2, 2, 2], values=[0] * 8))
    M.bake_transform(grid, k.Real3(2, 2, 2), rz, k.Real3(1, 2, 3))
    assert grid.sdf.scale == k.Real3(2, 2, 2) and grid.sdf.rotation == rz and grid.sdf.translation == k.Real3(1, 2, 3)
    grid = k.ModelData(sdf=k.GridSdfData(dims=[2, 2, 2], values=[0] * 8, scale=[1, 2, 3]))
    M.bake_transform(grid, k.Real3(2, 2, 2))
    assert grid.sdf.scale == k.Real3(4, 4, 4)
    M.bake_transform(grid, k.Real3(2, 3, 2))
    assert grid.sdf is None


def test_box_rotation_rules():
    nearly = k.ModelData(box=k.Box(rotation=[0, 0, 1e-7, 1]))
    M.bake_transform(nearly, k.Real3(2, 3, 4))
    assert nearly.box.rotation == k.Quaternion(0, 0, 0, 1) and nearly.box.half_extents == k.Real3(2, 3, 4)
    rz = [0, 0, math.sin(math.pi / 4), math.cos(math.pi / 4)]
    mirrored = k.ModelData(box=k.Box(rotation=rz, half_extents=[1, 2, 3]))
    M.bake_transform(mirrored, k.Real3(-2, -2, -2))
    assert mirrored.box.half_extents == k.Real3(2, 4, 6)
    np.testing.assert_allclose(list(mirrored.box.rotation), [math.sqrt(0.5), math.sqrt(0.5), 0, 0], atol=1e-15)
    untouched = k.ModelData(box=k.Box(rotation=[0, 0, 0, -1]))
    M.bake_transform(untouched, rotation=k.Quaternion(0, 0, 0, -1))  # the identity: nothing changes
    assert untouched.box.rotation == k.Quaternion(0, 0, 0, -1)


def test_mirroring_flips_winding():
    for scale, flips in [((2, 3, -4), True), ((-2, -2, -2), True), ((-2, -2, 2), False), ((1, 1, 1), False)]:
        model = k.ModelData(mesh=cube_mesh(), visual_mesh=cube_mesh())
        M.bake_transform(model, k.Real3(*scale))
        first = model.mesh.connectivity.tolist()[:3]
        assert (first == [1, 0, 3]) == flips and model.visual_mesh.connectivity.tolist()[:3] == first


# ---- Coordinate spaces -------------------------------------------------------------------------------------

AXES = sorted({int(v) for v in k.CoordinateSpaceAxes.__members__.values()})


def space_matrix(axes):
    """Columns: the space's coordinates of right, up and forward."""
    s = k.CoordinateSpace(axes=k.CoordinateSpaceAxes(axes))
    return np.array([list(s.get_right()), list(s.get_up()), list(s.get_forward())]).T


def test_every_pair_of_conventions_converts_and_back():
    assert len(AXES) == 48
    rng = np.random.default_rng(1)
    points = rng.normal(size=(5, 3))
    tris = [0, 1, 2, 2, 3, 4]
    for a, b in itertools.product(AXES, AXES):
        sa, sb = (k.CoordinateSpace(axes=k.CoordinateSpaceAxes(x)) for x in (a, b))
        mesh = k.MeshData(nodes_per_element=3, coordinates=points.ravel().tolist(), connectivity=tris)
        M.bake_coordinate_space_transform(mesh, sa, sb)
        r = space_matrix(b) @ space_matrix(a).T
        assert np.array_equal(points_of(mesh), points @ r.T)
        flipped = np.linalg.det(r) < 0
        assert mesh.connectivity.tolist() == ([1, 0, 2, 3, 2, 4] if flipped else tris)
        M.bake_coordinate_space_transform(mesh, from_space=sb, to_space=sa)
        assert np.array_equal(points_of(mesh), points) and mesh.connectivity.tolist() == tris


def test_model_conversions():
    flu, ruf = k.CoordinateSpace(axes=k.CoordinateSpaceAxes.FLU), k.CoordinateSpace(axes=k.CoordinateSpaceAxes.RUF)
    model = k.ModelData(mesh=k.MeshData(nodes_per_element=3, coordinates=[1, 0, 0, 0, 1, 0, 0, 0, 1],
                                        connectivity=[0, 1, 2]), box=k.Box(center=[1, 2, 3]))
    M.bake_coordinate_space_transform(model, flu, ruf)
    assert model.mesh.coordinates.tolist() == [0, 0, 1, -1, 0, 0, 0, 1, 0] and model.mesh.connectivity.tolist() == [1, 0, 2]
    assert model.box.center == k.Real3(-2, 3, 1) and model.box.half_extents == k.Real3(1, 1, 1)
    M.bake_coordinate_space_transform(model, ruf, flu)
    assert model.mesh.coordinates.tolist() == [1, 0, 0, 0, 1, 0, 0, 0, 1] and model.box.center == k.Real3(1, 2, 3)
    np.testing.assert_allclose(abs(list(model.box.rotation)[3]), 1, atol=1e-15)

    unreal = k.CoordinateSpace(axes=k.CoordinateSpaceAxes.FRU, units_per_meter=100)
    model = k.ModelData(sphere=k.Sphere(center=[1, 2, 3], radius=0.5))
    M.bake_coordinate_space_transform(model, flu, unreal)
    assert model.sphere == k.Sphere(center=[100, -200, 300], radius=50)
    model = k.ModelData(plane=k.Plane(normal=[1, 0, 0], distance=2))
    M.bake_coordinate_space_transform(model, flu, unreal)
    assert model.plane == k.Plane(normal=[1, 0, 0], distance=200)
    model = k.ModelData(box=k.Box())
    M.bake_coordinate_space_transform(model, flu, unreal)
    assert model.box.half_extents == k.Real3(100, 100, 100)
    np.testing.assert_allclose(list(model.box.rotation), [0, 0, 1, 0], atol=1e-15)

    odd = k.MeshData(coordinates=[1, 2, 3, 4])
    M.bake_coordinate_space_transform(odd, flu, flu)  # nothing to do: the mesh is not even looked at
    with pytest.raises(k.Error, match="Coordinates array size must be a multiple of three."):
        M.bake_coordinate_space_transform(odd, flu, ruf)
    for bad, message in [(k.CoordinateSpace(axes=k.CoordinateSpaceAxes(511)), "CoordinateSpaceAxes must map X, Y"),
                         (k.CoordinateSpace(units_per_meter=0), "unitsPerMeter must be finite and greater than zero."),
                         (k.CoordinateSpace(units_per_meter=math.inf), "unitsPerMeter must be finite")]:
        with pytest.raises(k.Error, match=message):
            M.bake_coordinate_space_transform(k.ModelData(), flu, bad)
    with pytest.raises(k.Error, match="Parameters must be finite."):
        M.bake_coordinate_space_transform(k.ModelData(), k.CoordinateSpace(units_per_meter=1e-300),
                                          k.CoordinateSpace(units_per_meter=1e300))


# ---- SDF baking --------------------------------------------------------------------------------------------

def cube_distance(p, half=0.5):
    q = np.abs(p) - half
    outside = np.linalg.norm(np.maximum(q, 0), axis=-1)
    inside = np.minimum(np.max(q, axis=-1), 0)
    return outside + inside


def sample_positions(sdf):
    dims = list(sdf.dims)
    lo = np.array(list(sdf.bounds.min)[:3])
    hi = np.array(list(sdf.bounds.max)[:3])
    axes = [lo[i] + (hi[i] - lo[i]) * np.arange(dims[i]) / (dims[i] - 1) for i in range(3)]
    grid = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1)
    return grid.reshape(-1, 3)


def test_bake_sdf_of_a_cube_matches_the_analytic_distance():
    for mesh in (cube_mesh(), None):
        if mesh is None:  # tetrahedra of the cube: measured against their boundary only
            corners = cube_mesh().coordinates.tolist()
            tets = [0, 1, 3, 7, 0, 3, 2, 7, 0, 2, 6, 7, 0, 6, 4, 7, 0, 4, 5, 7, 0, 5, 1, 7]
            mesh = k.MeshData(nodes_per_element=4, coordinates=corners, connectivity=tets)
        model = k.ModelData(mesh=mesh, sdf=k.GridSdfData(dims=[2, 2, 2], values=[0] * 8, scale=[2, 2, 2]))
        params = k.GridSdfParams(resolution_mode=k.GridSdfResolutionMode.EXPLICIT, resolution_delta=[0.1, 0.1, 0.1],
                                 boundary_padding_dist=0.2)
        M.bake_sdf(model, params)
        sdf = model.sdf
        assert sdf.scale is None and len(sdf.values) == np.prod(list(sdf.dims))
        np.testing.assert_allclose(np.array(sdf.values.tolist()), cube_distance(sample_positions(sdf)), atol=1e-9)
        M.validate(model)


def test_bake_sdf_failures_leave_the_model_alone():
    params = k.GridSdfParams()
    for model, message in [(k.ModelData(box=k.Box()), "Baking an SDF requires a mesh"),
                           (k.ModelData(mesh=k.MeshData(nodes_per_element=2, coordinates=[0, 0, 0, 1, 0, 0],
                                                        connectivity=[0, 1])), "Unsupported mesh type"),
                           (k.ModelData(mesh=k.MeshData(nodes_per_element=3, coordinates=[0] * 9,
                                                        connectivity=[0, 1, 3])), "out-of-bounds")]:
        with pytest.raises(k.Error, match=message):
            M.bake_sdf(model, params)
        assert model.sdf is None
    model = k.ModelData(mesh=cube_mesh(), sdf=k.GridSdfData(dims=[2, 2, 2], values=[1] * 8))
    with pytest.raises(k.Error, match="Resolution delta must be finite and positive."):
        M.bake_sdf(model, k.GridSdfParams(resolution_delta=[0, 0, 0]))
    assert model.sdf.values.tolist() == [1] * 8
    view = k.ModelDataView(model)
    with pytest.raises(BufferError):
        M.bake_sdf(model, k.GridSdfParams())
    del view


def icosphere_like(n=40):
    """A closed UV sphere with n rings."""
    coords, tris = [0, 0, 1], []
    for i in range(1, n):
        theta = math.pi * i / n
        for j in range(n):
            phi = 2 * math.pi * j / n
            coords += [math.sin(theta) * math.cos(phi), math.sin(theta) * math.sin(phi), math.cos(theta)]
    coords += [0, 0, -1]
    bottom = 1 + (n - 1) * n
    for j in range(n):
        tris += [0, 1 + j, 1 + (j + 1) % n]
        tris += [bottom, 1 + (n - 2) * n + (j + 1) % n, 1 + (n - 2) * n + j]
    for i in range(n - 2):
        for j in range(n):
            a, b = 1 + i * n + j, 1 + i * n + (j + 1) % n
            tris += [a, a + n, b, b, a + n, b + n]
    return k.MeshData(nodes_per_element=3, coordinates=coords, connectivity=tris)


def test_bake_sdf_is_identical_for_any_worker_count_and_releases_the_interpreter_lock(no_context):
    params = k.GridSdfParams(resolution_mode=k.GridSdfResolutionMode.EXPLICIT, resolution_delta=[0.03] * 3)
    results = []
    for workers in (0, 1, 3):
        k.initialize(workers)
        model = k.ModelData(mesh=icosphere_like())
        ticks = []
        stop = threading.Event()

        def tick():
            while not stop.is_set():
                ticks.append(time.perf_counter())
                time.sleep(0.001)

        ticker = threading.Thread(target=tick)
        ticker.start()
        time.sleep(0.01)
        start = time.perf_counter()
        M.bake_sdf(model, params)
        end = time.perf_counter()
        stop.set()
        ticker.join()
        # The other thread kept running while the grid was computed.
        assert end - start > 0.05 and sum(start < t < end for t in ticks) >= 5, (end - start, workers)
        results.append(np.array(model.sdf.values.tolist()).tobytes())
        k.shutdown()
    assert results[0] == results[1] == results[2]
