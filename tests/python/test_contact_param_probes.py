"""Every contact parameter acts on every kind of collider the engine offers (a static plane, a rigid box, a
triangle mesh as MESH and as SDF collider, the surface of a soft slab, an articulated link) in the direction its
documentation gives. The colliding body is a small rigid box, whose faces carry normals (it moves between the soft
slab's surface nodes, which carry none and would hold it up on their own), and for friction, damping and the
alignment settings also a soft block; both sides take the same parameters (the pair combines them by geometric means or takes the collider's), and
each probe changes one field on both. A probe runs a short scene twice, with the field's two values, and compares one
measure: the distance a sliding body travels, the height it rests at, how high it bounces back, or where a box on
its edge ends up. Where there is a closed form (a Coulomb or viscous slide, the rest height against the threshold)
the tests check it on every collider."""

import functools
import math

import numpy as np
import pytest

import kelvo_physics_double as k
from test_soft_actors import cube_shape

DT = 1.0 / 120.0
HALF = (0.04, 0.01, 0.04)  # the colliding box's half extents: flat, so that friction does not tip it
MASS = 1.0
G = 9.8
COLLIDERS = ["plane", "box", "mesh", "sdf", "soft", "link"]
TILT = math.radians(30.0)  # the tilted box's turn about z: its bottom face's alignment is -cos 30°


def at(x=0.0, y=0.0, z=0.0, angle=0.0):
    return k.TransformRT(rotation=k.Quaternion(0.0, 0.0, math.sin(angle / 2), math.cos(angle / 2)),
                         translation=k.Real3(x, y, z))


def box_mesh(hx, hy, hz):
    v = np.array([(-1, -1, -1), (1, -1, -1), (1, 1, -1), (-1, 1, -1), (-1, -1, 1), (1, -1, 1), (1, 1, 1), (-1, 1, 1)],
                 float) * [hx, hy, hz]
    f = np.array([(0, 2, 1), (0, 3, 2), (4, 5, 6), (4, 6, 7), (0, 1, 5), (0, 5, 4), (2, 3, 7), (2, 7, 6), (1, 2, 6),
                  (1, 6, 5), (0, 4, 7), (0, 7, 3)], np.int32)
    return k.create_tri_mesh_shape(v.ravel(), f.ravel())


def slab_shape():
    """Tetrahedra of the box [-0.6, 0.6] x [-0.1, 0] x [-0.2, 0.2], 0.1 m cubes cut in six, and its coordinates."""
    n = (12, 1, 4)
    size = (1.2, 0.1, 0.4)
    ids = lambda i, j, kk: i + (n[0] + 1) * (j + (n[1] + 1) * kk)
    cube = [0, 1, 3, 7, 0, 5, 1, 7, 0, 2, 3, 7, 0, 6, 2, 7, 0, 4, 5, 7, 0, 6, 4, 7]
    coords = np.array([(size[0] * i / n[0] - 0.6, size[1] * j / n[1] - 0.1, size[2] * kk / n[2] - 0.2)
                       for kk in range(n[2] + 1) for j in range(n[1] + 1) for i in range(n[0] + 1)])
    tets = [ids(i + (c & 1), j + ((c >> 1) & 1), kk + ((c >> 2) & 1))
            for kk in range(n[2]) for j in range(n[1]) for i in range(n[0]) for c in cube]
    return k.create_tet_mesh_shape(coords.ravel(), np.array(tets, np.int32)), coords


def make_collider(scene, kind, contact):
    """The collider, its top surface at y = 0 over x in [-0.6, 0.6], z in [-0.2, 0.2]."""
    if kind == "plane":
        scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True, contact=contact)
    elif kind == "box":
        scene.create_rigid_actor(shape=k.create_model_shape(box=k.Box(half_extents=k.Real3(0.6, 0.1, 0.2))),
                                 world_from_local=at(y=-0.1), is_static=True, contact=contact)
    elif kind in ("mesh", "sdf"):
        scene.create_rigid_actor(shape=box_mesh(0.6, 0.1, 0.2), world_from_local=at(y=-0.1), is_static=True,
                                 contact=contact, collider_type=k.ColliderType.MESH if kind == "mesh" else k.ColliderType.SDF)
    elif kind == "soft":
        shape, coords = slab_shape()
        material = k.SoftMaterialParams()
        material.neo_hookean.youngs_modulus = 1e6
        material.neo_hookean.poisson_ratio = 0.3
        material.mass_damping_coefficient = 2.0
        slab = scene.create_soft_actor(k.SoftActorParams(shape=shape, material=material, contact=contact))
        bottom = np.flatnonzero(coords[:, 1] == -0.1).astype(np.int32)
        slab.add_boundary_condition_nodes_world_permanent(bottom, coords[bottom].ravel())
    elif kind == "link":
        link = k.ArticulatedLinkParams(shape=k.create_model_shape(box=k.Box(half_extents=k.Real3(0.6, 0.05, 0.2))),
                                       mass=10.0, contact=contact)
        scene.create_articulated_actor(links=[link], joints=[k.ArticulatedJointParams(type=k.ArticulatedJointType.HARD)],
                                       world_from_root=at(y=-0.05))
    else:
        raise ValueError(kind)


def scene_with(eval_settings):
    scene = k.create_scene("probe")
    params = scene.get_solver_params()
    params.non_linear_solver.abs_tol = 1e-9
    params.non_linear_solver.rel_tol = 0.0
    params.non_linear_solver.max_iter = 100
    for name, value in eval_settings:
        if name == "fitted_contact_friction":
            params.experimental_eval.fitted_saturation_hessian.contact_friction = value
        else:
            setattr(params.experimental_eval, name, value)
    scene.set_solver_params(params)
    return scene


def run(scene, steps):
    for _ in range(steps):
        scene.step(DT)


def translation(actor):
    """The centre of mass of the rigid box; the centre of the soft block's bounds."""
    if actor.get_type() == k.ActorType.SOFT:
        return np.array(list(actor.get_aabb_world().get_center()))
    return np.array(list(actor.get_center_of_mass_transform().translation))


# ---- the scenarios: each returns one number ------------------------------------------------------------------

def slide(scene, box):
    """The box settles at rest for 0.1 s, then slides along x from 1 m/s for 0.25 s: the distance it travels."""
    run(scene, 12)
    start = translation(box)[0]
    box.set_velocity(k.Real3(1.0, 0, 0), k.Real3(0, 0, 0))
    run(scene, 30)
    return translation(box)[0] - start


def rest(scene, box):
    """The height of the box's centre after settling for 0.4 s."""
    run(scene, 48)
    return translation(box)[1]


def bounce(scene, box):
    """The box falls from 5 cm above the surface: the highest its centre gets after the first impact."""
    heights = []
    for _ in range(60):
        scene.step(DT)
        heights.append(translation(box)[1])
    lowest = int(np.argmin(heights[:30]))
    return max(heights[lowest:])


def tilted_slide(scene, box):
    """A box turned 30° about z stands on its edge, sliding along x from 1 m/s: the distance it travels in 0.1 s."""
    start = translation(box)[0]
    box.set_velocity(k.Real3(1.0, 0, 0), k.Real3(0, 0, 0))
    run(scene, 12)
    return translation(box)[0] - start


def tilted_height(scene, box):
    """A box turned 30° about z stands on its edge: the height of its centre after 0.1 s."""
    run(scene, 12)
    return translation(box)[1]


SCENARIOS = {
    "slide": (slide, 0.0, HALF[1] + 0.001),
    "rest": (rest, 0.0, HALF[1] + 0.001),
    "bounce": (bounce, 0.0, HALF[1] + 0.05),
    "tilted_slide": (tilted_slide, TILT, None),
    "tilted_height": (tilted_height, TILT, None),
}


SOFT_SIDE = 0.08  # the soft block's side


@functools.lru_cache(maxsize=None)
def measure(kind, scenario, contact_items, eval_items, body="box"):
    """One run: the collider of `kind`, the colliding body placed for `scenario` (the rigid box, or a soft block
    whose samples lie on its faces and carry their normals), both with ContactParams(**contact_items) and the
    scene's ExperimentalEvalParams set by `eval_items`."""
    k.initialize(0)
    try:
        scene = scene_with(eval_items)
        contact = k.ContactParams(**dict(contact_items))
        make_collider(scene, kind, contact)
        scenario_run, angle, y = SCENARIOS[scenario]
        if body == "soft":
            shape, _ = cube_shape(side=SOFT_SIDE, n=1)
            half = SOFT_SIDE / 2
            if y is None:  # the lower edge on the surface
                y = half * (math.sin(angle) + math.cos(angle)) + 0.001
            else:
                y = y - HALF[1] + half
            colliding = scene.create_soft_actor(shape=shape, material=block_material(), contact=contact,
                                                world_from_local=at(-0.25, y, 0.05, angle))
            return scenario_run(scene, colliding)
        if y is None:  # the lower edge on the surface
            y = HALF[0] * math.sin(angle) + HALF[1] * math.cos(angle) + 0.001
        box = scene.create_rigid_actor(shape=k.create_model_shape(box=k.Box(half_extents=k.Real3(*HALF))),
                                       mass=MASS, world_from_local=at(-0.25, y, 0.05, angle), contact=contact)
        return scenario_run(scene, box)
    finally:
        k.shutdown()


def block_material():
    m = k.SoftMaterialParams()
    m.neo_hookean.youngs_modulus = 1e6
    m.neo_hookean.poisson_ratio = 0.3
    m.mass_damping_coefficient = 2.0
    return m


# The defaults the probes start from: some friction, a contact soft enough to measure how far the box sinks.
BASE = {"coulomb_friction_coefficient": 0.5, "penalty_coefficient": 1e7}

# (field, baseline, changed, scenario, effect of the change on the measure)
#   "less"/"more": the measure decreases/increases; "same": the run does not change (to the solver's tolerance);
#   "differs": it changes (the documentation names no direction).
CONTACT_PROBES = [
    ("coulomb_friction_coefficient", 0.2, 0.8, "slide", "less"),
    ("friction_falloff_vel", 0.01, 2.0, "slide", "more"),
    ("viscous_friction_coefficient", 0.0, 1.0, "slide", "less"),
    ("normal_viscous_damping_coefficient", 0.0, 5.0, "bounce", "less"),
    ("penalty_coefficient", 1e6, 1e8, "rest", "more"),
    ("penalty_smoothing_half_distance", 0.001, 0.01, "rest", "less"),
    ("penalty_threshold_default", 0.001, 0.01, "rest", "more"),
    # (padding applies only to colliding actors with a NONE or POINT_CLOUD collider; the box has its own)
    ("penalty_threshold_extra_padding", 0.0, 0.01, "rest", "same"),
    # (the tilted box's faces align by -cos 30° and +sin 30° with the surface normal: below both, no contact)
    ("max_alignment_normals", 0.0, -0.95, "tilted_height", "less"),
    ("friction_with_collider_normal", True, False, "tilted_slide", "differs"),
    # (culling padding, deep flow's scale and the length scale of rods and point masses: no effect on a box)
    ("distance_error_bound", 0.0, 0.05, "slide", "same"),
    ("obj_scale", 1.0, 2.0, "slide", "same"),
    ("colliding_penalty_length_scale", 1.0, 2.0, "rest", "same"),
]

C1, CINF = k.CoulombFrictionModel.C1_REGULARIZED, k.CoulombFrictionModel.CINF_REGULARIZED
# (setting, baseline, changed, scenario, effect, contact fields changed from BASE for both runs)
EVAL_PROBES = [
    # (the smooth model reaches full strength only asymptotically: a weaker friction at the same falloff velocity)
    ("friction_model", C1, CINF, "slide", "more", {"friction_falloff_vel": 0.3}),
    # (the tilted box's friction fades by (max - alignment) / (max + 1) = cos 30°)
    ("fade_friction", True, False, "tilted_slide", "less", {}),
    ("implicit_normal_force_for_dissipation", False, True, "bounce", "differs",
     {"normal_viscous_damping_coefficient": 5.0}),
    ("explicit_normals", False, True, "tilted_slide", "differs", {}),
    # (the Hessian the Newton solve takes: the same solution)
    ("fitted_contact_friction", True, False, "slide", "same", {}),
]


def check_effect(effect, base, changed, scale):
    if effect == "less":
        assert changed < base - 1e-3 * scale
    elif effect == "more":
        assert changed > base + 1e-3 * scale
    elif effect == "same":
        assert changed == pytest.approx(base, abs=1e-6 * scale)
    else:
        assert abs(changed - base) > 1e-4 * scale


SCALE = {"slide": 0.1, "rest": 0.01, "bounce": 0.01, "tilted_slide": 0.1, "tilted_height": 0.01}


def contact_items(**changes):
    return tuple(sorted({**BASE, **changes}.items()))


@pytest.mark.parametrize("kind", COLLIDERS)
@pytest.mark.parametrize("field, base, changed, scenario, effect", CONTACT_PROBES, ids=[p[0] for p in CONTACT_PROBES])
def test_each_contact_parameter_moves_the_result_as_documented(no_context, kind, field, base, changed, scenario,
                                                               effect):
    before = measure(kind, scenario, contact_items(**{field: base}), ())
    after = measure(kind, scenario, contact_items(**{field: changed}), ())
    check_effect(effect, before, after, SCALE[scenario])


@pytest.mark.parametrize("kind", COLLIDERS)
@pytest.mark.parametrize("field, base, changed, scenario, effect, fields", EVAL_PROBES, ids=[p[0] for p in EVAL_PROBES])
def test_each_friction_evaluation_setting_moves_the_result(no_context, kind, field, base, changed, scenario, effect,
                                                          fields):
    contact = contact_items(**fields)
    before = measure(kind, scenario, contact, ((field, base),))
    after = measure(kind, scenario, contact, ((field, changed),))
    check_effect(effect, before, after, SCALE[scenario])


# A soft block slides, bounces and stands on its edge on every collider, its samples' friction and damping acting
# as the box's do; its samples carry their faces' normals, so that the alignment settings act on them as on the
# box's (turned 30° its faces align by -cos 30° and +sin 30°: below both, no contact; friction in the plane of the
# block's face rather than the collider's differs).
SOFT_BLOCK_PROBES = [
    ("coulomb_friction_coefficient", 0.2, 0.8, "slide", "less"),
    ("viscous_friction_coefficient", 0.0, 5.0, "slide", "less"),
    ("normal_viscous_damping_coefficient", 0.0, 5.0, "bounce", "less"),
    ("max_alignment_normals", 0.0, -0.95, "tilted_height", "less"),
    ("friction_with_collider_normal", True, False, "tilted_slide", "differs"),
]


@pytest.mark.parametrize("kind", COLLIDERS)
@pytest.mark.parametrize("field, base, changed, scenario, effect", SOFT_BLOCK_PROBES,
                         ids=[p[0] for p in SOFT_BLOCK_PROBES])
def test_a_soft_blocks_friction_and_damping_act_on_every_collider(no_context, kind, field, base, changed, scenario,
                                                                  effect):
    before = measure(kind, scenario, contact_items(**{field: base}), (), "soft")
    after = measure(kind, scenario, contact_items(**{field: changed}), (), "soft")
    check_effect(effect, before, after, SCALE[scenario])


# The friction fade by the alignment acts on a soft block's samples as on the box's (by cos 30° on its edge).
SOFT_BLOCK_EVAL_PROBES = [
    ("fade_friction", True, False, "tilted_slide", "less"),
]


@pytest.mark.parametrize("kind", COLLIDERS)
@pytest.mark.parametrize("field, base, changed, scenario, effect", SOFT_BLOCK_EVAL_PROBES,
                         ids=[p[0] for p in SOFT_BLOCK_EVAL_PROBES])
def test_a_soft_blocks_friction_fades_with_its_faces_alignment(no_context, kind, field, base, changed, scenario,
                                                               effect):
    before = measure(kind, scenario, contact_items(), ((field, base),), "soft")
    after = measure(kind, scenario, contact_items(), ((field, changed),), "soft")
    check_effect(effect, before, after, SCALE[scenario])


# ---- closed forms -----------------------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", COLLIDERS)
def test_a_higher_threshold_lifts_the_resting_box_by_the_difference(no_context, kind):
    """At rest the penetration past the threshold is what carries the weight, whatever the threshold: the rest
    distance follows the threshold one for one."""
    low = measure(kind, "rest", contact_items(penalty_threshold_default=0.001), ())
    high = measure(kind, "rest", contact_items(penalty_threshold_default=0.01), ())
    assert high - low == pytest.approx(0.009, rel=0.02)


@pytest.mark.parametrize("kind", COLLIDERS)
@pytest.mark.parametrize("mu", [0.5, 0.8])
def test_coulomb_friction_stops_a_slide_in_v2_over_2_mu_g(no_context, kind, mu):
    """A box sliding from 1 m/s stops within v² / (2 μ g): each implicit step takes μ g h off its speed and moves it
    by the new speed, which comes to h v / 2 less (to the falloff's regularisation)."""
    travelled = measure(kind, "slide", contact_items(coulomb_friction_coefficient=mu), ())
    assert travelled == pytest.approx(1.0 / (2.0 * mu * G) - DT * 1.0 / 2.0, rel=0.01)


@pytest.mark.parametrize("kind", COLLIDERS)
def test_viscous_friction_decelerates_by_c_g_v(no_context, kind):
    """Without Coulomb friction the viscous force c λ v with λ = m g decelerates the box by c g v: each implicit
    step divides the velocity by 1 + c g h, so over n steps it travels h v0 Σ (1 + c g h)^-i, i = 1..n."""
    c = 1.0
    travelled = measure(kind, "slide", contact_items(coulomb_friction_coefficient=0.0, viscous_friction_coefficient=c),
                        ())
    ratio = 1.0 / (1.0 + c * G * DT)
    expected = DT * 1.0 * sum(ratio ** i for i in range(1, 31))
    assert travelled == pytest.approx(expected, rel=0.02)
