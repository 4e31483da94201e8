"""Every contact parameter acts on every pairing of a colliding body and a collider in the direction its
documentation gives. The colliding bodies: a small flat rigid box, the same box as a triangle mesh, a soft block,
an articulated link, a rod and a shell. The colliders: a static plane, a rigid box, a triangle mesh as MESH and as
SDF collider, the surface of a held soft slab, a welded articulated link, a held bed of rod rows and a held shell
sheet, each with its top at y = 0. Both sides take the same parameters (the pair combines them by geometric means or
takes the collider's), and each probe changes one field on both. A probe runs a short scene twice, with the field's
two values, and compares one measure: the distance a sliding body travels, the height it rests at, how high it
bounces back, or where a body turned on its edge ends up. Where there is a closed form (a Coulomb or viscous slide,
the rest height against the threshold) the tests check it for the rigid box on the plane, box, mesh, SDF, soft and
link colliders. Other tests give the two sides different values and check, for every pairing, how the pair combines
them."""

import functools
import math

import numpy as np
import pytest

import kelvo_physics_double as k
from test_soft_actors import cube_shape

X = k.experimental
C = k.ColliderType
DT = 1.0 / 120.0
HALF = (0.04, 0.01, 0.04)  # the colliding box's half extents: flat, so that friction does not tip it
MASS = 1.0
G = 9.8
RADIUS = 0.01  # the node spheres and capsules of rods and shells [m]
SOFT_SIDE = 0.08  # the soft block's side
SPAN = 0.08  # the colliding rod's length and shell's side
START = (-0.25, 0.05)  # the colliding body's centre in x and z
BED_X = (-0.4, 0.2)   # the soft slab covers x in BED_X, z in BED_Z: the body's path
BED_Z = (-0.05, 0.15)
PATH_X = (-0.35, 0.05)  # the held rod bed and shell sheet: two rows along x under the body's path
PATH_Z = (0.02, 0.08)
TILT = math.radians(30.0)  # the tilted body's turn about z: its bottom face's alignment is -cos 30°
PUSH = 0.7 * G  # the tangential gravity that drives a rod or a shell, which take no velocity, along x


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
    """Tetrahedra of the box BED_X x [-0.1, 0] x BED_Z, 0.1 m cubes cut in six, and its coordinates."""
    n = (6, 1, 2)
    size = (BED_X[1] - BED_X[0], 0.1, BED_Z[1] - BED_Z[0])
    ids = lambda i, j, kk: i + (n[0] + 1) * (j + (n[1] + 1) * kk)
    cube = [0, 1, 3, 7, 0, 5, 1, 7, 0, 2, 3, 7, 0, 6, 2, 7, 0, 4, 5, 7, 0, 6, 4, 7]
    coords = np.array([(size[0] * i / n[0] + BED_X[0], size[1] * j / n[1] - 0.1, size[2] * kk / n[2] + BED_Z[0])
                       for kk in range(n[2] + 1) for j in range(n[1] + 1) for i in range(n[0] + 1)])
    tets = [ids(i + (c & 1), j + ((c >> 1) & 1), kk + ((c >> 2) & 1))
            for kk in range(n[2]) for j in range(n[1]) for i in range(n[0]) for c in cube]
    return k.create_tet_mesh_shape(coords.ravel(), np.array(tets, np.int32)), coords


def sheet(xs, zs):
    """A grid of nodes at (x, 0, z), x in `xs`, z in `zs`, cut in triangles with normals up: (coords, triangles)."""
    coords = np.array([(x, 0.0, z) for z in zs for x in xs])
    ids = lambda i, j: i + len(xs) * j
    tris = [t for j in range(len(zs) - 1) for i in range(len(xs) - 1)
            for t in ((ids(i, j), ids(i + 1, j + 1), ids(i + 1, j)), (ids(i, j), ids(i, j + 1), ids(i + 1, j + 1)))]
    return coords, np.array(tris, np.int32)


def rod_shape(points, normal):
    model = X.generate_tubular_rod_model_data([k.Real3(*p) for p in points], [k.Real3(*normal)] * (len(points) - 1),
                                              RADIUS, 6, False)
    return k.create_model_shape(model)


def soft_material():
    m = k.SoftMaterialParams()
    m.neo_hookean.youngs_modulus = 1e6
    m.neo_hookean.poisson_ratio = 0.3
    m.mass_damping_coefficient = 2.0
    return m


def point_cloud(params, contact):
    """Rod or shell parameters with node spheres of RADIUS and `contact`."""
    params.collider_type = C.POINT_CLOUD
    params.point_cloud_collider.radius = RADIUS
    params.contact = contact
    return params


def world_nodes(actor):
    """The nodes of a rod or a shell in the world (their frames are turned about z only)."""
    t = actor.get_root_transform()
    (_, _, s, c) = list(t.rotation)
    turn = np.array([[1 - 2 * s * s, -2 * s * c, 0.0], [2 * s * c, 1 - 2 * s * s, 0.0], [0.0, 0.0, 1.0]])
    return np.asarray(actor.get_node_positions_local()).reshape(-1, 3) @ turn.T + np.array(list(t.translation))


def hold(actor):
    """Holds every node of a rod or a shell where it is."""
    nodes = world_nodes(actor)
    actor.add_boundary_condition_nodes_world(np.arange(len(nodes)).tolist(), nodes.ravel().tolist())


# ---- the colliders: each puts its top surface at y = 0 under the colliding body's path -----------------------------

def plane(scene, contact):
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True, contact=contact)


def static_box(scene, contact):
    scene.create_rigid_actor(shape=k.create_model_shape(box=k.Box(half_extents=k.Real3(0.6, 0.1, 0.2))),
                             world_from_local=at(y=-0.1), is_static=True, contact=contact)


def static_mesh(collider):
    def make(scene, contact):
        scene.create_rigid_actor(shape=box_mesh(0.6, 0.1, 0.2), world_from_local=at(y=-0.1), is_static=True,
                                 contact=contact, collider_type=collider)
    return make


def soft_slab(scene, contact):
    shape, coords = slab_shape()
    slab = scene.create_soft_actor(k.SoftActorParams(shape=shape, material=soft_material(), contact=contact))
    bottom = np.flatnonzero(coords[:, 1] == -0.1).astype(np.int32)
    slab.add_boundary_condition_nodes_world_permanent(bottom, coords[bottom].ravel())


def welded_link(scene, contact):
    link = k.ArticulatedLinkParams(shape=k.create_model_shape(box=k.Box(half_extents=k.Real3(0.6, 0.05, 0.2))),
                                   mass=10.0, contact=contact)
    scene.create_articulated_actor(links=[link], joints=[k.ArticulatedJointParams(type=k.ArticulatedJointType.HARD)],
                                   world_from_root=at(y=-0.05))


def rod_bed(scene, contact):
    """One rod laid in two rows along x under the body's path, every node held (a body without a point cloud
    meets only its nodes: they lie 0.05 m apart, closer than the bodies are wide)."""
    xs = np.linspace(*PATH_X, 9)
    points = []
    for row, z in enumerate(PATH_Z):
        points += [(x, -RADIUS, z) for x in (xs if row % 2 == 0 else xs[::-1])]
    hold(X.create_rod_actor(scene, point_cloud(X.RodActorParams(shape=rod_shape(points, (0, 1, 0))), contact)))


def shell_sheet(scene, contact):
    """A sheet of 0.05 m by 0.06 m cells under the body's path, every node held, its triangles thickened by RADIUS."""
    coords, tris = sheet(np.linspace(*PATH_X, 9), PATH_Z)
    params = X.ShellActorParams(shape=k.create_tri_mesh_shape(coords.ravel(), tris.ravel()),
                                world_from_local=at(y=-RADIUS))
    hold(X.create_shell_actor(scene, point_cloud(params, contact)))


COLLIDERS = {"plane": plane, "box": static_box, "mesh": static_mesh(C.MESH), "sdf": static_mesh(C.SDF),
             "soft": soft_slab, "link": welded_link, "rod": rod_bed, "shell": shell_sheet}


# ---- the colliding bodies --------------------------------------------------------------------------------------
# Each builder places its body with its lowest surface `gap` above y = 0, turned by `angle` about z, and returns
# (the actor whose position is measured, a function that starts it sliding along x).

def on_edge(angle, gap):
    """The height of the flat box's centre that puts its lowest edge `gap` above y = 0 when turned by `angle`."""
    return HALF[0] * math.sin(angle) + HALF[1] * math.cos(angle) + gap


def rigid(shape, **collider):
    def make(scene, contact, angle, gap):
        box = scene.create_rigid_actor(shape=shape(), mass=MASS, contact=contact, **collider,
                                       world_from_local=at(START[0], on_edge(angle, gap), START[1], angle))
        return box, lambda: box.set_velocity(k.Real3(1.0, 0, 0), k.Real3(0, 0, 0))
    return make


def flat_box():
    return k.create_model_shape(box=k.Box(half_extents=k.Real3(*HALF)))


def soft_block(scene, contact, angle, gap):
    """A block of six tetrahedra, whose samples lie on its faces and carry their normals."""
    shape, _ = cube_shape(side=SOFT_SIDE, n=1)
    y = SOFT_SIDE / 2 * (math.sin(angle) + math.cos(angle)) + gap
    block = scene.create_soft_actor(shape=shape, material=soft_material(), contact=contact,
                                    world_from_local=at(START[0], y, START[1], angle))
    return block, lambda: block.set_velocity(k.Real3(1.0, 0, 0), k.Real3(0, 0, 0))


def free_link(scene, contact, angle, gap):
    link = k.ArticulatedLinkParams(shape=flat_box(), mass=MASS, contact=contact)
    arm = scene.create_articulated_actor(links=[link],
                                         joints=[k.ArticulatedJointParams(type=k.ArticulatedJointType.FREE)],
                                         world_from_root=at(START[0], on_edge(angle, gap), START[1], angle))
    # (the free joint's velocity is given in the turned root frame)
    velocity = np.array([math.cos(angle), -math.sin(angle), 0, 0, 0, 0])
    return scene.get_actor(arm.get_nested_link_actors()[0]), lambda: arm.set_articulated_joint_velocities(velocity)


def pushed(scene):
    """Rods and shells take no velocity: gravity turned by PUSH along x drives them."""
    return lambda: scene.set_gravity(k.Real3(PUSH, -G, 0.0))


# Rods and shells weigh MASS as the box does: for a much lighter body the same penalty is so stiff that the
# implicit step takes all of its rebound.

def rod(scene, contact, angle, gap):
    """A rod of SPAN m along z, damped (a turn about z leaves it as it lies)."""
    points = [(0.0, 0.0, SPAN * (i / 4 - 0.5)) for i in range(5)]
    params = X.RodActorParams(shape=rod_shape(points, (1, 0, 0)),
                              world_from_local=at(START[0], RADIUS + gap, START[1], angle))
    params.material.mass_damping_coefficient = 5.0
    params.material.linear_density = MASS / SPAN
    params.material.axial_stiffness = 1e4
    params.material.flexural_stiffness = k.Real2(1e-2, 1e-2)
    return X.create_rod_actor(scene, point_cloud(params, contact)), pushed(scene)


def shell(scene, contact, angle, gap):
    """A square sheet of side SPAN, two cells a side, damped."""
    coords, tris = sheet(np.linspace(-SPAN / 2, SPAN / 2, 3), np.linspace(-SPAN / 2, SPAN / 2, 3))
    params = X.ShellActorParams(shape=k.create_tri_mesh_shape(coords.ravel(), tris.ravel()),
                                world_from_local=at(START[0], SPAN / 2 * math.sin(angle) + RADIUS + gap, START[1],
                                                    angle))
    params.material.mass_damping_coefficient = 5.0
    params.material.density = MASS / SPAN ** 2
    params.material.membrane_lambda = params.material.membrane_mu = 1e4
    params.material.bending_alpha = params.material.bending_beta = 1e-2
    return X.create_shell_actor(scene, point_cloud(params, contact)), pushed(scene)


BODIES = {"rigid box": rigid(flat_box), "rigid mesh": rigid(lambda: box_mesh(*HALF), collider_type=C.MESH),
          "soft block": soft_block, "link": free_link, "rod": rod, "shell": shell}


def translation(actor):
    """The centre of mass of a rigid body or link, the centre of a soft block's bounds, the mean of a rod's or a
    shell's nodes."""
    if actor.get_type() == k.ActorType.RIGID:
        return np.array(list(actor.get_center_of_mass_transform().translation))
    if actor.get_type() == k.ActorType.SOFT:
        return np.array(list(actor.get_aabb_world().get_center()))
    return world_nodes(actor).mean(axis=0)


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


# ---- the scenarios: each returns one number ------------------------------------------------------------------

def slide(scene, body, start):
    """The body settles at rest for 0.1 s, then slides along x (from 1 m/s, or pushed) for 0.25 s: the distance it
    travels."""
    run(scene, 12)
    x0 = translation(body)[0]
    start()
    run(scene, 30)
    return translation(body)[0] - x0


def rest(scene, body, start):
    """The height of the body's centre after settling for 0.4 s."""
    run(scene, 48)
    return translation(body)[1]


def bounce(scene, body, start):
    """The body falls from 5 cm above the surface: the highest its centre gets after the first impact."""
    heights = []
    for _ in range(60):
        scene.step(DT)
        heights.append(translation(body)[1])
    lowest = int(np.argmin(heights[:30]))
    return max(heights[lowest:])


def tilted_slide(scene, body, start):
    """A body turned 30° about z stands on its edge, sliding along x: the distance it travels in 0.1 s."""
    x0 = translation(body)[0]
    start()
    run(scene, 12)
    return translation(body)[0] - x0


def settled_tilted_slide(scene, body, start):
    """A body turned 30° about z is let down on its edge for 0.1 s, then slides along x: the distance it travels in
    the next 0.1 s. A soft block sinks onto what it stands on and leans onto the face beside its edge."""
    run(scene, 12)
    return tilted_slide(scene, body, start)


def tilted_height(scene, body, start):
    """A body turned 30° about z stands on its edge: the height of its centre after 0.1 s."""
    run(scene, 12)
    return translation(body)[1]


# scenario -> (run, turn about z, the body's lowest surface above the collider, the scale of its measure [m])
SCENARIOS = {
    "slide": (slide, 0.0, 0.001, 0.1),
    "rest": (rest, 0.0, 0.001, 0.01),
    "bounce": (bounce, 0.0, 0.05, 0.01),
    "tilted_slide": (tilted_slide, TILT, 0.001, 0.1),
    "settled_tilted_slide": (settled_tilted_slide, TILT, 0.001, 0.1),
    "tilted_height": (tilted_height, TILT, 0.001, 0.01),
}


@functools.lru_cache(maxsize=None)
def run_pair(body, collider, scenario, contact_items, eval_items, collider_items=None):
    """One run of `scenario`: the colliding `body` over the `collider`, both with ContactParams(**contact_items) (the
    collider with ContactParams(**collider_items) if given), in a scene whose ExperimentalEvalParams are set by
    `eval_items`: (the scenario's measure, the height of the body's centre at the end)."""
    k.initialize(0)
    try:
        scene = scene_with(eval_items)
        contact = k.ContactParams(**dict(contact_items))
        COLLIDERS[collider](scene, contact if collider_items is None else k.ContactParams(**dict(collider_items)))
        scenario_run, angle, gap, _ = SCENARIOS[scenario]
        actor, start = BODIES[body](scene, contact, angle, gap)
        return scenario_run(scene, actor, start), translation(actor)[1]
    finally:
        k.shutdown()


def measure(body, collider, scenario, contact_items, eval_items, collider_items=None):
    return run_pair(body, collider, scenario, contact_items, eval_items, collider_items)[0]


def meets(body, collider):
    """The body, settled for 0.4 s, rests on the collider's top (within 5 mm), not through it."""
    return run_pair(body, collider, "rest", contact_items(), ())[1] > -0.005


# ---- the probe table ---------------------------------------------------------------------------------------------

# The defaults the probes start from: some friction, a contact soft enough to measure how far the body sinks.
BASE = {"coulomb_friction_coefficient": 0.5, "penalty_coefficient": 1e7}
C1, CINF = k.CoulombFrictionModel.C1_REGULARIZED, k.CoulombFrictionModel.CINF_REGULARIZED


def effects(default, point_cloud=None, rod=None, point_cloud_body=None):
    """The documented effect of a change on a pairing: `default`, `point_cloud` where a rod or a shell takes part,
    `rod` where a rod does and `point_cloud_body` where the colliding body is a rod or a shell. The nodes of rods
    and shells collide with every collider as spheres whose normals are ambiguous, and only point clouds collide
    with theirs: where one takes part, every contact of the pair has a point-cloud node on its colliding side."""
    def effect(body, collider):
        pair = {body, collider}
        if point_cloud_body is not None and body in ("rod", "shell"):
            return point_cloud_body
        if rod is not None and "rod" in pair:
            return rod
        if point_cloud is not None and pair & {"rod", "shell"}:
            return point_cloud
        return default
    return effect


def settled_for(*pairings):
    """The tilted slide, after the body settles on its edge for the (body, collider) `pairings` given."""
    return lambda body, collider: "settled_tilted_slide" if (body, collider) in pairings else "tilted_slide"


# (kind, field, baseline, changed, scenario (or a function of the pairing that names it), effect of the
# change on the measure for a pairing, fields changed for both runs: ContactParams fields from BASE, or scene
# settings). kind "contact" changes a ContactParams field on both sides, "eval" a scene setting.
#   "less"/"more": the measure decreases/increases; "same": the run does not change (to the solver's tolerance);
#   "differs": it changes (the documentation names no direction).
PROBES = [
    ("contact", "coulomb_friction_coefficient", 0.2, 0.8, "slide", effects("less"), {}),
    ("contact", "friction_falloff_vel", 0.01, 2.0, "slide", effects("more"), {}),
    ("contact", "viscous_friction_coefficient", 0.0, 1.0, "slide", effects("less"), {}),
    ("contact", "normal_viscous_damping_coefficient", 0.0, 5.0, "bounce", effects("less"), {}),
    ("contact", "penalty_coefficient", 1e6, 1e8, "rest", effects("more"), {}),
    ("contact", "penalty_smoothing_half_distance", 0.001, 0.01, "rest", effects("less"), {}),
    ("contact", "penalty_threshold_default", 0.001, 0.01, "rest", effects("more"), {}),
    # (padding applies only to colliding bodies with a NONE or POINT_CLOUD collider: the nodes of rods and shells)
    ("contact", "penalty_threshold_extra_padding", 0.0, 0.01, "rest", effects("same", point_cloud="more"), {}),
    # (the tilted body's faces align by -cos 30° and +sin 30° with the surface normal: below both, no contact)
    ("contact", "max_alignment_normals", 0.0, -0.95, "tilted_height", effects("less", point_cloud="same"), {}),
    ("contact", "friction_with_collider_normal", True, False, "tilted_slide", effects("differs", point_cloud="same"),
     {}),
    # (culling padding and deep flow's scale: no effect without a deep flow collider)
    ("contact", "distance_error_bound", 0.0, 0.05, "slide", effects("same"), {}),
    ("contact", "obj_scale", 1.0, 2.0, "slide", effects("same"), {}),
    # (the penalty of a body that lumps its contact on a line scales by the length: a rod sinks less)
    ("contact", "colliding_penalty_length_scale", 1.0, 2.0, "rest", effects("same", rod="more"), {}),
    # (the smooth model reaches full strength only asymptotically: a weaker friction at the same falloff velocity)
    ("eval", "friction_model", C1, CINF, "slide", effects("more"), {"friction_falloff_vel": 0.3}),
    # (the tilted body's friction fades by (max - alignment) / (max + 1) = cos 30°)
    ("eval", "fade_friction", True, False, "tilted_slide", effects("less", point_cloud="same"), {}),
    ("eval", "implicit_normal_force_for_dissipation", False, True, "bounce", effects("differs"),
     {"normal_viscous_damping_coefficient": 5.0}),
    # (the normals that turn are those of the tilted body's faces and of the surfaces under them; a rod's or a shell's
    # own normals are ambiguous, and under a rod or a shell the held colliders do not turn, but for the soft slab,
    # whose surface turns too little there to move the slide by 1e-7 m. The soft block on its edge crosses the rods
    # of the bed: it rests there on its own samples, against the held capsules, whose normals do not turn, and the
    # rods turn their friction planes with its surface only under a face; it settles first, to lean onto the face
    # beside its edge.)
    ("eval", "explicit_normals", False, True, settled_for(("soft block", "rod")),
     effects("differs", point_cloud_body="same"), {}),
    # (the Hessian the Newton solve takes: the same solution)
    ("eval", "fitted_contact_friction", True, False, "slide", effects("same"), {}),
    # (a check of the solve: it reads the objective on either side of each Newton step and changes nothing)
    ("eval", "consistency_res_norm", False, True, "slide", effects("same"), {}),
    ("eval", "consistency_res_norm_step", 1e-4, 1e-6, "slide", effects("same"), {"consistency_res_norm": True}),
]

# Probes that do not act as documented yet: (body, collider, field) -> why.
MISSING = {}


# Fields a colliding body stores but does not act on yet: (body, field) -> why.
IGNORED = {}


def probe_cases():
    for body in BODIES:
        for collider in COLLIDERS:
            for kind, field, base, changed, scenario, effect, fields in PROBES:
                reason = MISSING.get((body, collider, field)) or IGNORED.get((body, field))
                marks = [pytest.mark.xfail(strict=True, reason=reason)] if reason else []
                measured = scenario(body, collider) if callable(scenario) else scenario
                yield pytest.param(body, collider, kind, field, base, changed, measured, effect(body, collider), fields,
                                   marks=marks, id=f"{body} on {collider}-{field}")


def check_effect(effect, base, changed, scale):
    if effect == "less":
        assert changed < base - 1e-3 * scale
    elif effect == "more":
        assert changed > base + 1e-3 * scale
    elif effect == "same":
        assert changed == pytest.approx(base, abs=1e-6 * scale)
    else:
        assert abs(changed - base) > 1e-4 * scale


def contact_items(**changes):
    return tuple(sorted({**BASE, **changes}.items()))


@pytest.mark.parametrize("body, collider, kind, field, base, changed, scenario, effect, fields", probe_cases())
def test_each_contact_parameter_moves_the_result_as_documented(no_context, body, collider, kind, field, base, changed,
                                                               scenario, effect, fields):
    contact = {name: value for name, value in fields.items() if hasattr(k.ContactParams, name)}
    settings = tuple(sorted((name, value) for name, value in fields.items() if name not in contact))
    if kind == "contact":
        runs = [(scenario, contact_items(**contact, **{field: value}), settings) for value in (base, changed)]
    else:
        runs = [(scenario, contact_items(**contact), settings + ((field, value),)) for value in (base, changed)]
    assert meets(body, collider), "the body passed through the collider"
    before, after = (measure(body, collider, *run) for run in runs)
    check_effect(effect, before, after, SCENARIOS[scenario][3])


# ---- the two sides' coefficients ----------------------------------------------------------------------------------

# (a coefficient the pair takes as the geometric mean of its two sides', the value given to one side, the scenario
# that measures it, fields changed from BASE on both sides)
MEANS = [
    ("coulomb_friction_coefficient", 0.8, "slide", {}),
    ("viscous_friction_coefficient", 1.0, "slide", {"coulomb_friction_coefficient": 0.0}),
    ("normal_viscous_damping_coefficient", 5.0, "bounce", {}),
]


def mean_cases():
    for body in BODIES:
        for collider in COLLIDERS:
            for field, value, scenario, fields in MEANS:
                yield pytest.param(body, collider, field, value, scenario, fields, id=f"{body} on {collider}-{field}")


@pytest.mark.parametrize("body, collider, field, value, scenario, fields", mean_cases())
def test_a_coefficient_off_on_either_side_is_off_for_the_pair(no_context, body, collider, field, value, scenario,
                                                              fields):
    """Friction and damping coefficients combine by their geometric mean whatever the kinds: a zero on either side
    (the colliding body's or the collider's) gives the run of zero on both."""
    off = measure(body, collider, scenario, contact_items(**fields, **{field: 0.0}), ())
    for colliding, other in ((value, 0.0), (0.0, value)):
        one_side = measure(body, collider, scenario, contact_items(**fields, **{field: colliding}), (),
                           contact_items(**fields, **{field: other}))
        assert one_side == pytest.approx(off, abs=1e-6 * SCENARIOS[scenario][3]), (colliding, other)


# (a coefficient the pair takes as the geometric mean of its two sides' unless the collider is static, then the
# colliding body's; the colliding body's value, the collider's, the scenario that measures it)
STATIC_RULES = [
    ("penalty_coefficient", 1e6, 1e8, "rest"),
    ("friction_falloff_vel", 0.01, 1.0, "slide"),
]
STATIC = {"plane", "box", "mesh", "sdf"}  # static rigid actors: only the body's samples meet them
# A link welded to the world is static too, but its own samples may meet the body as well, and those take the mean
# against a body that moves: its pairings lie between the two rules.
WELDED = {"link"}


def static_rule_cases():
    for body in BODIES:
        for collider in COLLIDERS:
            for field, mine, theirs, scenario in STATIC_RULES:
                yield pytest.param(body, collider, field, mine, theirs, scenario, id=f"{body} on {collider}-{field}")


@pytest.mark.parametrize("body, collider, field, mine, theirs, scenario", static_rule_cases())
def test_a_static_collider_takes_the_colliding_bodys_penalty_and_falloff(no_context, body, collider, field, mine,
                                                                         theirs, scenario):
    """The penalty and the friction falloff of a pair are the colliding body's where the collider is static, the
    geometric mean of the two sides' otherwise, whatever the kinds (a held rod, shell or soft slab is not static):
    the run with the two values is that of one value on both sides."""
    mixed = measure(body, collider, scenario, contact_items(**{field: mine}), (), contact_items(**{field: theirs}))
    expected = {value: measure(body, collider, scenario, contact_items(**{field: value}), ())
                for value in (mine, (mine * theirs) ** 0.5)}
    scale = SCENARIOS[scenario][3]
    assert abs(expected[mine] - expected[(mine * theirs) ** 0.5]) > 1e-4 * scale  # (the two rules differ here)
    if collider in WELDED:
        low, high = sorted(expected.values())
        assert low - 1e-6 * scale <= mixed <= high + 1e-6 * scale
        return
    rule = mine if collider in STATIC else (mine * theirs) ** 0.5
    assert mixed == pytest.approx(expected[rule], abs=1e-6 * scale)


# ---- closed forms -----------------------------------------------------------------------------------------------

RIGID_COLLIDERS = ["plane", "box", "mesh", "sdf", "soft", "link"]


@pytest.mark.parametrize("collider", RIGID_COLLIDERS)
def test_a_higher_threshold_lifts_the_resting_box_by_the_difference(no_context, collider):
    """At rest the penetration past the threshold is what carries the weight, whatever the threshold: the rest
    distance follows the threshold one for one."""
    low = measure("rigid box", collider, "rest", contact_items(penalty_threshold_default=0.001), ())
    high = measure("rigid box", collider, "rest", contact_items(penalty_threshold_default=0.01), ())
    assert high - low == pytest.approx(0.009, rel=0.02)


@pytest.mark.parametrize("collider", RIGID_COLLIDERS)
@pytest.mark.parametrize("mu_box, mu_collider", [(0.5, 0.5), (0.8, 0.8), (0.2, 0.8)])
def test_coulomb_friction_stops_a_slide_in_v2_over_2_mu_g(no_context, collider, mu_box, mu_collider):
    """A box sliding from 1 m/s stops within v² / (2 μ g), μ the geometric mean of the box's and the collider's
    coefficients: each implicit step takes μ g h off its speed and moves it by the new speed, which comes to h v / 2
    less (to the falloff's regularisation)."""
    travelled = measure("rigid box", collider, "slide", contact_items(coulomb_friction_coefficient=mu_box), (),
                        contact_items(coulomb_friction_coefficient=mu_collider))
    mu = (mu_box * mu_collider) ** 0.5
    assert travelled == pytest.approx(1.0 / (2.0 * mu * G) - DT * 1.0 / 2.0, rel=0.01)


@pytest.mark.parametrize("collider", RIGID_COLLIDERS)
def test_viscous_friction_decelerates_by_c_g_v(no_context, collider):
    """Without Coulomb friction the viscous force c λ v with λ = m g decelerates the box by c g v: each implicit
    step divides the velocity by 1 + c g h, so over n steps it travels h v0 Σ (1 + c g h)^-i, i = 1..n."""
    c = 1.0
    travelled = measure("rigid box", collider, "slide",
                        contact_items(coulomb_friction_coefficient=0.0, viscous_friction_coefficient=c), ())
    ratio = 1.0 / (1.0 + c * G * DT)
    expected = DT * 1.0 * sum(ratio ** i for i in range(1, 31))
    assert travelled == pytest.approx(expected, rel=0.02)
