"""The collider type of a rigid actor or an articulated link decides what other bodies' samples meet: nothing (NONE), the shape's
sphere or box stand-in (SPHERE, BOX), the exact mesh (MESH) or a grid signed distance field of the mesh (SDF, what
AUTO gives a mesh). The actor's own samples, mass and surface stay those of its shape."""
import math

import numpy as np
import pytest

import kelvo_physics_double as k

C = k.ColliderType
R_OCTA = 0.3


@pytest.fixture
def scene(no_context):
    k.initialize(0)
    yield k.create_scene("colliders")


def octahedron():
    """A closed octahedron of radius R_OCTA, vertices on the axes, faces outward."""
    v = np.array([(R_OCTA, 0, 0), (-R_OCTA, 0, 0), (0, R_OCTA, 0), (0, -R_OCTA, 0), (0, 0, R_OCTA), (0, 0, -R_OCTA)])
    faces = []
    for x in (0, 1):
        for y in (2, 3):
            for z in (4, 5):
                f = [x, y, z]
                a, b, c = v[f]
                if np.cross(b - a, c - a) @ (a + b + c) < 0:
                    f = [x, z, y]
                faces.append(f)
    return k.create_tri_mesh_shape(v.ravel(), np.array(faces, np.int32).ravel())


def shapes():
    return {"sphere": k.create_sphere_shape(k.Real3(), 0.25),
            "box": k.create_model_shape(box=k.Box(half_extents=k.Real3(1.0, 0.25, 1.0))),
            "plane": k.create_plane_shape(k.Real3(0, 1, 0), 0.0),
            "mesh": octahedron()}


@pytest.mark.parametrize("shape, requested, chosen", [
    ("sphere", C.AUTO, C.SPHERE), ("box", C.AUTO, C.BOX), ("plane", C.AUTO, C.PLANE), ("mesh", C.AUTO, C.SDF),
    ("mesh", C.MESH, C.MESH), ("mesh", C.SDF, C.SDF), ("mesh", C.SPHERE, C.SPHERE), ("mesh", C.BOX, C.BOX),
    ("box", C.SPHERE, C.SPHERE), ("sphere", C.BOX, C.BOX), ("plane", C.PLANE, C.PLANE),
    ("sphere", C.NONE, C.NONE), ("plane", C.NONE, C.NONE), ("mesh", C.NONE, C.NONE),
    ("box", C.POINT_CLOUD, C.POINT_CLOUD), ("mesh", C.POINT_CLOUD, C.POINT_CLOUD),
    ("sphere", C.POINT_CLOUD, C.POINT_CLOUD),
])
def test_the_collider_type_an_actor_gets(scene, shape, requested, chosen):
    actor = scene.create_rigid_actor(shape=shapes()[shape], collider_type=requested, is_static=shape == "plane")
    assert actor.get_collider_type() == chosen


@pytest.mark.parametrize("shape, requested, message", [
    ("sphere", C.MESH, "collider type does not suit the shape"),
    ("box", C.SDF, "collider type does not suit the shape"),
    ("plane", C.SPHERE, "collider type does not suit the shape"),
    ("plane", C.BOX, "collider type does not suit the shape"),
    ("mesh", C.PLANE, "collider type does not suit the shape"),
    ("plane", C.POINT_CLOUD, "collider type does not suit the shape"),  # (a plane has no nodes)
    ("box", C.COUNT, "collider type is not valid"),
])
def test_collider_types_that_do_not_suit_are_refused(scene, shape, requested, message):
    with pytest.raises(k.Error, match=message):
        scene.create_rigid_actor(shape=shapes()[shape], collider_type=requested, is_static=shape == "plane")
    assert scene.get_num_actors() == 0


def drop(scene, ball_radius, x, y, seconds=1.5, dt=1 / 120):
    ball = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(), ball_radius),
                                    world_from_local=k.TransformRT(translation=k.Real3(x, y, 0)))
    for _ in range(int(round(seconds / dt))):
        scene.step(dt)
    return list(ball.get_root_transform().translation)


def floor(scene, y):
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), y), is_static=True)


# (collider shape, collider type, where the ball of radius 0.1 is dropped (x), the height its centre rests at)
# The floor is at y = -1: a ball that nothing stops ends at -0.9.
SLAB_TOP = 0.25
RESTING = [
    ("box", C.AUTO, 0.6, SLAB_TOP + 0.1),       # the box itself
    ("box", C.NONE, 0.6, -0.9),                 # nothing collides with the box: on to the floor
    ("box", C.SPHERE, 0.0, SLAB_TOP + 0.1),     # the inscribed sphere (radius 0.25) is as high at its top...
    ("box", C.SPHERE, 0.6, -0.9),               # ...but misses a ball 0.6 m aside
    ("sphere", C.BOX, 0.2, 0.25 + 0.1),         # a sphere's cube: flat at 0.25 where the sphere is lower
    ("sphere", C.AUTO, 0.0, 0.25 + 0.1),        # the sphere itself, straight on top
    ("mesh", C.BOX, 0.2, R_OCTA + 0.1),         # the octahedron's bounding box
    ("mesh", C.SPHERE, 0.0, R_OCTA + 0.1),      # its bounding sphere: the vertices' radius
    ("mesh", C.NONE, 0.0, -0.9),
]


def static_rigid(scene, shape, collider):
    return scene.create_rigid_actor(shape=shape, collider_type=collider, is_static=True)


def welded_link(scene, shape, collider):
    """A link welded to the world at the origin (its one link actor)."""
    link = k.ArticulatedLinkParams(shape=shape, mass=1.0, collider_type=collider)
    actor = scene.create_articulated_actor(links=[link], joints=[k.ArticulatedJointParams(type=k.ArticulatedJointType.HARD)])
    return scene.get_actor(actor.get_nested_link_actors()[0])


@pytest.mark.parametrize("make", [static_rigid, welded_link], ids=["rigid", "link"])
@pytest.mark.parametrize("shape, collider, x, height", RESTING)
def test_a_ball_rests_on_the_geometry_the_collider_type_gives(scene, make, shape, collider, x, height):
    """A ball dropped onto a static actor or a welded link comes to rest on the collider's geometry (within the
    penalty's 2 mm), and the actor reports the type it got."""
    if make is welded_link and shape == "mesh" and collider == C.AUTO:
        collider = C.MESH
    if shape == "mesh" and collider == C.NONE:
        # NONE leaves the actor's own samples: its triangles' corners reach the top vertex, which meets the ball.
        height = R_OCTA + 0.1
    floor(scene, -1.0)
    actor = make(scene, shapes()[shape], collider)
    if collider != C.AUTO:
        assert actor.get_collider_type() == collider
    position = drop(scene, 0.1, x, 0.8)
    assert position[1] == pytest.approx(height, abs=2e-3)
    if height > 0:
        assert position[0] == pytest.approx(x, abs=1e-3)  # it stayed where it landed (a flat or top contact)


def test_an_actor_nothing_collides_with_still_collides_with_others(scene):
    """NONE is only the collider side: a box with no collider still lands on the floor."""
    floor(scene, 0.0)
    box = scene.create_rigid_actor(shape=shapes()["box"], collider_type=C.NONE,
                                   world_from_local=k.TransformRT(translation=k.Real3(0, 0.5, 0)))
    for _ in range(120):
        scene.step(1 / 120)
    assert box.get_root_transform().translation[1] == pytest.approx(SLAB_TOP, abs=2e-3)


def test_a_links_collider_type(scene):
    """AUTO gives a link's mesh its exact distance (MESH); SDF on a link's box is refused; a link may be a point
    cloud."""
    assert welded_link(scene, shapes()["mesh"], C.AUTO).get_collider_type() == C.MESH
    assert welded_link(scene, shapes()["box"], C.AUTO).get_collider_type() == C.BOX
    with pytest.raises(k.Error, match="collider type does not suit the shape"):
        welded_link(scene, shapes()["box"], C.SDF)
    assert welded_link(scene, shapes()["box"], C.POINT_CLOUD).get_collider_type() == C.POINT_CLOUD
    # A plane collides only as a static rigid actor: a link's plane would be passed by, so only NONE is taken.
    for collider in (C.AUTO, C.PLANE):
        with pytest.raises(k.Error, match="An articulated link cannot collide as a plane"):
            welded_link(scene, shapes()["plane"], collider)
    assert welded_link(scene, shapes()["plane"], C.NONE).get_collider_type() == C.NONE
    assert welded_link(scene, shapes()["mesh"], C.POINT_CLOUD).get_collider_type() == C.POINT_CLOUD


def test_a_stand_in_keeps_the_actors_own_mass(scene):
    box = shapes()["box"]
    plain = scene.create_rigid_actor(shape=box, density=500)
    approximated = scene.create_rigid_actor(shape=box, density=500, collider_type=C.SPHERE)
    assert approximated.get_mass() == pytest.approx(plain.get_mass(), rel=1e-12) == 500 * 2 * 0.5 * 2


def sdf_distances_near_a_vertex(scene, collider, sdf=None):
    """The distance the contact energy measured from a ball's centre 3 cm above the octahedron's top vertex, and its
    exact value there: the distance to the vertex (the centre lies in the vertex's normal cone) less the ball's
    radius. The ball's contact layer reaches 5 cm and its penalty is weak, so that it is measured where it is; the
    grid is padded to hold it."""
    far = k.ContactParams(penalty_threshold_default=0.05, penalty_coefficient=1.0)
    params = dict(shape=octahedron(), collider_type=collider, is_static=True, contact=far)
    if sdf is not None:
        sdf.boundary_padding_dist = 0.06
        params["sdf"] = sdf
    scene.create_rigid_actor(**params)
    radius = 0.02
    ball = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(), radius), has_gravity=False,
                                    contact=far,
                                    world_from_local=k.TransformRT(translation=k.Real3(0.004, R_OCTA + 0.03, 0.002)))
    ball.register_query(k.QueryType.SDF_DISTANCES)
    scene.step(1e-3)
    result = ball.get_sdf_distances()
    assert len(result.distances) == 1
    p = np.array(result.world_positions[0].tolist())
    assert p[1] - R_OCTA >= abs(p[0]) + abs(p[2])  # in the vertex's normal cone
    return result.distances[0], np.linalg.norm(p - (0, R_OCTA, 0)) - radius


def explicit_grid(cell):
    return k.GridSdfParams(resolution_mode=k.GridSdfResolutionMode.EXPLICIT, resolution_delta=k.Real3(cell, cell, cell))


def test_sdf_uses_the_grid_its_parameters_set(scene):
    """MESH measures the exact distance; SDF the grid's, which approaches it as the cells shrink: a coarse grid
    rounds the vertex off, within a cell, and its result differs from a fine grid's."""
    exact_mesh, exact = sdf_distances_near_a_vertex(scene, C.MESH)
    assert exact_mesh == pytest.approx(exact, abs=1e-9)
    errors = {}
    for cell in (0.01, 0.08):
        measured, exact = sdf_distances_near_a_vertex(k.create_scene(f"grid {cell}"), C.SDF, explicit_grid(cell))
        errors[cell] = measured - exact
        assert abs(errors[cell]) < cell, (cell, measured, exact)
    assert abs(errors[0.01]) < 2e-3
    assert abs(errors[0.08]) > 5 * abs(errors[0.01]), errors  # the coarse grid is a different collider


def test_auto_on_a_mesh_is_a_grid(scene):
    """AUTO on a mesh answers with the grid its parameters set, as SDF does: not with the exact mesh."""
    auto, exact = sdf_distances_near_a_vertex(scene, C.AUTO, explicit_grid(0.04))
    sdf, _ = sdf_distances_near_a_vertex(k.create_scene("sdf"), C.SDF, explicit_grid(0.04))
    assert auto == sdf
    assert abs(auto - exact) > 1e-6
