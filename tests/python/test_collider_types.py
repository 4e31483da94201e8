"""The collider type of a rigid actor or an articulated link decides what other bodies' samples meet: nothing (NONE), the shape's
sphere or box stand-in (SPHERE, BOX), the exact mesh (MESH) or a grid signed distance field of the mesh (SDF, what
AUTO gives a mesh). The actor's own samples, mass and surface stay those of its shape. A soft actor is met through its
surface mesh, or by nothing when its collider type is NONE, while its own samples meet the others either way."""
import math

import numpy as np
import pytest

import kelvo_physics_double as k
import test_contact_pairs as pairs

C = k.ColliderType
J = k.ArticulatedJointType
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


# ---- Soft actors ------------------------------------------------------------------------------------------------

def soft_slab(scene, collider):
    """A soft slab 0.3 x 0.05 x 0.3 with its top at y = 0 and every node held, made by Scene.create_soft_actor
    (collider None) or by the experimental factory with `collider`."""
    coords, tets = pairs.block((0.3, 0.05, 0.3), (6, 1, 6))
    coords[:, 1] -= 0.025
    params = k.SoftActorParams(shape=k.create_tet_mesh_shape(coords.ravel(), tets.ravel()),
                               material=pairs.soft_material(1e6))
    actor = (scene.create_soft_actor(params) if collider is None else
             k.experimental.create_soft_actor(scene, params, k.experimental.ExperimentalSoftActorParams(
                 collider_type=collider)))
    actor.add_boundary_condition_nodes_world_permanent(np.arange(len(coords), dtype=np.int32), coords.ravel())
    return actor


def falling(scene, kind, collider):
    """A box of side 0.1 m (rigid, a link on a FREE joint, or a soft block of the experimental factory) with the
    collider type `collider`, dropped 2 mm above y = 0: (actor, the height of its lowest point as a function)."""
    half = pairs.HALF
    shape = k.create_model_shape(box=k.Box(half_extents=k.Real3(half, half, half)))
    where = pairs.drop_at(half + pairs.GAP)
    if kind == "rigid box":
        actor = scene.create_rigid_actor(shape=shape, world_from_local=where, collider_type=collider)
        return actor, lambda: pairs.rigid_lowest(actor)
    if kind == "link":
        link = k.ArticulatedLinkParams(shape=shape, mass=1.0, collider_type=collider)
        articulated = scene.create_articulated_actor(links=[link], joints=[k.ArticulatedJointParams(type=J.FREE)],
                                                     world_from_root=where)
        actor = scene.get_actor(articulated.get_nested_link_actors()[0])
        return actor, lambda: pairs.rigid_lowest(actor)
    coords, tets = pairs.block((2 * half,) * 3, (2, 2, 2))
    params = k.SoftActorParams(shape=k.create_tet_mesh_shape(coords.ravel(), tets.ravel()),
                               material=pairs.soft_material(1e5), world_from_local=where)
    actor = k.experimental.create_soft_actor(scene, params,
                                             k.experimental.ExperimentalSoftActorParams(collider_type=collider))
    return actor, lambda: pairs.world_nodes(actor)[:, 1].min()


# The slab's collider type as asked (None: Scene.create_soft_actor), the type it reports, and whether others meet it.
SLABS = [pytest.param(None, C.MESH, True, id="plain slab"), pytest.param(C.MESH, C.MESH, True, id="mesh slab"),
         pytest.param(C.NONE, C.NONE, False, id="none slab")]
FALL = 0.5  # [s] at 60 steps per second: 1.2 m of free fall (0.6 m for the mass-damped soft block)
BELOW = -0.2  # [m] a body whose lowest point ends below this is clear of the slab (bottom at y = -0.05) by its size


@pytest.mark.parametrize("asked, reported, met", SLABS)
@pytest.mark.parametrize("kind", ["rigid box", "link", "soft block"])
def test_a_body_falls_through_a_soft_slab_only_when_nothing_meets_it(converged_scene, kind, asked, reported, met):
    """A body whose collider type is NONE (so the slab's own samples find nothing of it) meets the slab only with its
    own samples: dropped 2 mm above it, it rests on the slab's top (its lowest point within the penalty's 2 mm of
    y = 0) when the slab is met, and falls through it, clear of its bottom, when the slab's collider type is NONE."""
    scene = converged_scene
    slab = soft_slab(scene, asked)
    assert slab.get_collider_type() == reported
    _, lowest = falling(scene, kind, C.NONE)
    for _ in range(int(FALL * 60)):
        scene.step(1.0 / 60.0)
    if met:
        assert abs(lowest()) < 2e-3, lowest()
    else:
        assert lowest() < BELOW, lowest()


@pytest.mark.parametrize("asked, reported, met", [p for p in SLABS if p.id != "plain slab"])
@pytest.mark.parametrize("kind", ["rigid box", "link", "soft block", "rod", "shell"])
def test_only_a_none_slabs_own_samples_meet_a_body(converged_scene, kind, asked, reported, met):
    """A body with a collider (a rod or shell: its point cloud) on the slab: on a met slab, its own samples or
    elements press on the slab's surface among the contact points it reports; on a slab of collider type NONE, only the
    slab's samples against the body's collider do, and these still hold it on the slab's top (within 2 mm)."""
    scene = converged_scene
    slab = soft_slab(scene, asked)
    body, _, lowest = pairs.BODIES[kind](scene)
    body.register_query(k.QueryType.CONTACT_POINTS)
    for _ in range(30):
        scene.step(1.0 / 60.0)
    pressing = {p.actor_a.value for p in body.get_contact_points_world()}
    assert body.get_handle().value in pressing if met else pressing == {slab.get_handle().value}
    assert abs(lowest()) < 2e-3, lowest()


@pytest.mark.parametrize("support", ["plane", "soft slab"])
def test_a_soft_actor_nothing_meets_still_rests_on_others(converged_scene, support):
    """NONE is only the collider side: a soft block with no collider lands on a plane or on a plain soft slab with
    its own samples, the contact force it reports carrying its weight within 1 %."""
    scene = converged_scene
    if support == "plane":
        scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
    else:
        soft_slab(scene, None)
    cube, lowest = falling(scene, "soft block", C.NONE)
    assert cube.get_collider_type() == C.NONE
    cube.register_query(k.QueryType.TOTAL_CONTACT_FORCE)
    for _ in range(90):
        scene.step(1.0 / 60.0)
    assert abs(lowest()) < 2e-3, lowest()
    weight = cube.get_mass() * 9.8
    np.testing.assert_allclose(list(cube.get_contact_force_world()), [0.0, weight, 0.0], atol=0.01 * weight)
