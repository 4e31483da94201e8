"""The core parameter records: one table drives the checks every record shares (keyword
constructor, defaults, properties and their docstrings, copies, equality, JSON), then the cases
particular to single records."""
import copy
import math
import pickle
import re

import pytest

import kelvo_physics_double as k
import kelvo_test_probes as probes

E = k  # enumerations live on the module

CAST_ERROR = "Unable to cast Python instance of type {} to C++ type '{}' (argument '{}')"

# kinds: int, float, bool, enum, value (Real3, Int3, Real6, Quaternion), record
# (class name, equality, [(property, default, kind, start of its docstring)])
RECORDS = [
    ("ArticulatedCycleJoint", True, [
        ("child", 0, "int", "Child link index."),
        ("parent", 0, "int", "Parent link index."),
    ]),
    ("RoutingElement", True, [
        ("type", E.RoutingElementType.WAYPOINT, "enum", "Selects the interpretation"),
        ("index", 0, "int", "Link index for a waypoint"),
        ("local_position", [0, 0, 0], "value", "Waypoint position in the link's local frame"),
        ("coefficient", 0.0, "float", "Signed constant moment arm"),
    ]),
    ("Box", True, [
        ("center", [0, 0, 0], "value", "Center position [m]."),
        ("half_extents", [1, 1, 1], "value", "Half-size along each local axis [m]."),
        ("rotation", [0, 0, 0, 1], "value", "Orientation of the box local frame."),
    ]),
    ("Plane", True, [
        ("normal", [0, 1, 0], "value", "Unit normal vector."),
        ("distance", 0.0, "float", "Signed distance from the origin [m]."),
    ]),
    ("Sphere", True, [
        ("center", [0, 0, 0], "value", "Center position [m]."),
        ("radius", 0.0, "float", "Radius [m]."),
    ]),
    ("GridSdfParams", False, [
        ("resolution_mode", E.GridSdfResolutionMode.MEAN_EDGE, "enum", "Defines the mesh feature"),
        ("resolution_delta", [0.25, 0.25, 0.25], "value", "The maximum voxel size will be"),
        ("boundary_padding_dist", 0.005, "float", "Additional distance (in meters)"),
        ("min_grid_resolution", [6, 6, 6], "value", "The minimum grid resolution"),
    ]),
    ("LinearElasticMaterialParams", False, [
        ("youngs_modulus", 100000.0, "float", "Young's modulus [Pa]. Must be positive."),
        ("poisson_ratio", 0.45, "float", "Poisson's ratio (dimensionless)."),
    ]),
    ("StVenantKirchhoffMaterialParams", False, [
        ("youngs_modulus", 100000.0, "float", "Young's modulus [Pa]. Must be positive."),
        ("poisson_ratio", 0.45, "float", "Poisson's ratio (dimensionless)."),
        ("psd_strategy", E.MaterialPsdStrategy.PROJECTION, "enum", "Strategy for ensuring positive"),
    ]),
    ("NeoHookeanMaterialParams", False, [
        ("youngs_modulus", 100000.0, "float", "Young's modulus [Pa]. Must be positive."),
        ("poisson_ratio", 0.45, "float", "Poisson's ratio (dimensionless)."),
        ("psd_strategy", E.MaterialPsdStrategy.PROJECTION, "enum", "Strategy for ensuring positive"),
    ]),
    ("ActiveAnisoArapMaterialParams", False, [
        ("alpha", 1000.0, "float", "Anisotropic stiffness (α)"),
        ("length", 1.0, "float", "Anisotropic reference length"),
        ("aniso_dir", [1, 0, 0], "value", "Fiber direction unit vector"),
        ("psd_strategy", E.MaterialPsdStrategy.PROJECTION, "enum", "Strategy for ensuring positive"),
    ]),
    ("ActiveNeoHookeanMaterialParams", False, [
        ("passive_isotropic", "NeoHookeanMaterialParams", "record", "Passive isotropic hyperelastic"),
        ("active_anisotropic", "ActiveAnisoArapMaterialParams", "record", "Active anisotropic fiber"),
    ]),
    ("ArapMaterialParams", False, [
        ("stiffness", 1000.0, "float", "ARAP stiffness parameter (μ) [Pa]."),
        ("psd_strategy", E.MaterialPsdStrategy.PROJECTION, "enum", "Strategy for ensuring positive"),
    ]),
    ("ActiveShapeTargetingArapMaterialParams", False, [
        ("stiffness", 1000.0, "float", "ARAP stiffness parameter (μ) [Pa]."),
        ("shape_target_tensor", [0] * 6, "value", "Shape target tensor (6 values)."),
        ("psd_strategy", E.MaterialPsdStrategy.PROJECTION, "enum", "Strategy for ensuring positive"),
    ]),
    ("SoftMaterialParams", False, [
        ("type", E.SoftMaterialType.NEO_HOOKEAN, "enum", "Material constitutive model."),
        ("neo_hookean", "NeoHookeanMaterialParams", "record", "Parameters for the Neo-Hookean"),
        ("st_venant_kirchhoff", "StVenantKirchhoffMaterialParams", "record", "Parameters for the St. Venant"),
        ("linear_elastic", "LinearElasticMaterialParams", "record", "Parameters for the Linear Elastic"),
        ("active_neo_hookean", "ActiveNeoHookeanMaterialParams", "record", "Parameters for the Active Neo"),
        ("active_shape_targeting_arap", "ActiveShapeTargetingArapMaterialParams", "record",
         "Parameters for the Active Shape"),
        ("arap", "ArapMaterialParams", "record", "Parameters for the ARAP material model."),
        ("density", 1000.0, "float", "Material density in the undeformed configuration"),
        ("mass_damping_coefficient", 0.0, "float", "Mass damping coefficient [1/s]."),
        ("stiffness_damping_coefficient", 0.0, "float", "Stiffness damping coefficient `β` [s]."),
        ("stiffness_damping_include_geometric_term", False, "bool", "[Experimental] Include the geometric"),
    ]),
    ("ContactParams", False, [
        ("penalty_coefficient", 1e9, "float", "Stiffness of the contact penalty force [Pa/m]."),
        ("penalty_smoothing_half_distance", 0.005, "float", "PolyReLU smoothing half-width [m]."),
        ("penalty_threshold_default", 0.001, "float", "Default contact detection threshold [m]."),
        ("penalty_threshold_extra_padding", 0.0, "float", "Extra padding [m] added"),
        ("friction_with_collider_normal", True, "bool", "Use collider's normal"),
        ("max_alignment_normals", 0.0, "float", "Maximum normal alignment threshold."),
        ("viscous_friction_coefficient", 0.0, "float", "Viscous friction coefficient [s/m]."),
        ("coulomb_friction_coefficient", 0.5, "float", "Coulomb friction coefficient (dimensionless)."),
        ("friction_falloff_vel", 0.01, "float", "Velocity threshold for Coulomb friction smoothing"),
        ("normal_viscous_damping_coefficient", 0.0, "float", "Normal viscous damping coefficient [s/m]."),
        ("distance_error_bound", 0.0, "float", "[Experimental] Padding [m]"),
        ("obj_scale", 1.0, "float", "[Experimental] Object scale"),
        ("colliding_penalty_length_scale", 1.0, "float", "[Experimental] Length scale [m]"),
    ]),
    ("ArticulatedJointFrictionParams", True, [
        ("viscous", 0.0, "float", "Viscous friction coefficient [N·s/m or N·m·s/rad]."),
        ("coulomb", 0.0, "float", "Coulomb friction coefficient [N or N·m]."),
        ("falloff_vel", 0.001, "float", "Velocity threshold for dry friction smoothing"),
        ("stiction_extra", 0.0, "float", "[Experimental] Extra stiction force/torque"),
        ("stribeck_vel", 0.0, "float", "[Experimental] Stribeck velocity"),
    ]),
    ("ArticulatedDofInfo", False, [
        ("offset", -1, "int", "Offset of this joint's DoFs in the flattened DoF array."),
        ("trans_size", 0, "int", "Number of translational DoFs for this joint."),
        ("rot_size", 0, "int", "Number of rotational DoFs for this joint."),
    ]),
    ("SaturationHessianParams", False, [
        ("contact_friction", True, "bool", "Use fitted Hessian for contact-friction saturation."),
        ("joint_friction", False, "bool", "Use fitted Hessian for joint-friction saturation."),
        ("constraint_saturation", True, "bool", "Use fitted Hessian for constraint saturation."),
    ]),
    ("ExperimentalEvalParams", False, [
        ("explicit_normals", False, "bool", "Use explicit normals"),
        ("fade_friction", True, "bool", "Fade friction coefficient based on normal alignment."),
        ("implicit_normal_force_for_dissipation", False, "bool", "Treat the normal contact force implicitly"),
        ("fitted_saturation_hessian", "SaturationHessianParams", "record", "Controls whether force-saturation"),
        ("friction_model", E.CoulombFrictionModel.C1_REGULARIZED, "enum", "Selects which Coulomb friction"),
        ("consistency_res_norm", False, "bool", "Validate that the residual is the gradient"),
        ("consistency_res_norm_step", 0.0001, "float", "Step size for finite-difference consistency check."),
    ]),
    ("NonLinearSolverParams", False, [
        ("solver_type", E.NonLinearSolverType.NEWTON, "enum", "Non-linear solver type."),
        ("d_residual_assembly_period", 1, "int", "Every how many non-linear iterations"),
        ("max_iter", 4, "int", "Maximum number of non-linear iterations."),
        ("max_elapsed_time_seconds", 0.0, "float", "Maximum elapsed time [s]."),
        ("convergence_mode", E.NonLinearSolverConvergenceMode.PER_ACTOR_WEIGHTED, "enum",
         "Convergence monitoring mode."),
        ("abs_tol", 0.001, "float", "Absolute residual norm tolerance for convergence."),
        ("rel_tol", 1e-06, "float", "Relative residual norm tolerance for convergence"),
        ("rel_step_tol", 10 * 2.0 ** -52, "float", "Relative tolerance on the L2 norm"),
        ("stop_if_no_improvement", False, "bool", "Stop the solve if the line search"),
        ("psd_proj_mode", E.PsdProjectionMode.ALWAYS, "enum", "Positive Semi-Definite (PSD) projection"),
        ("gradient_descent_fallback", False, "bool", "Fall back to gradient descent"),
        ("explosion_control", True, "bool", "Enable heuristic explosion prevention."),
        ("abs_div_tol", 1e9, "float", "Absolute divergence tolerance."),
        ("rel_div_tol", 1e4, "float", "Relative divergence tolerance"),
        ("line_search_max_iter", 4, "int", "Maximum number of line search iterations."),
        ("line_search_alpha", 0.5, "float", "Step length reduction factor"),
        ("line_search_wolfe1", 1e-4, "float", "Wolfe condition parameter c1"),
        ("line_search_wolfe2", 0.9, "float", "Wolfe condition parameter c2"),
        ("line_search_max_rel_increase", 0.0, "float", "Maximum relative increase in the objective"),
        ("line_search_type", E.LineSearchType.RESIDUAL_NORM, "enum", "Line search type."),
        ("linear_tolerance_strategy", E.LinearToleranceStrategy.EISENSTAT_WALKER2, "enum",
         "Strategy for adaptive linear solver tolerance"),
        ("verbosity", E.VerbosityLevel.WARNING, "enum", "Verbosity level for logging output."),
    ]),
    ("LinearSolverParams", False, [
        ("solver_type", E.LinearSolverType.AUTO, "enum", "Linear solver type."),
        ("preconditioner_type", E.PreconditionerType.PER_ACTOR, "enum", "Preconditioner type."),
        ("norm_type", E.LinearSolverConvergenceNorm.PRECONDITIONED_RESIDUAL_L2, "enum",
         "Norm used for the stopping criteria."),
        ("abs_tol", 1e-9, "float", "Absolute residual norm tolerance for convergence."),
        ("rel_tol", 1e-5, "float", "Relative residual norm tolerance for convergence"),
        ("rel_div_tol", 1e10, "float", "Relative residual norm tolerance for divergence"),
        ("max_iter", -1, "int", "Maximum number of linear solver iterations."),
        ("restart_size", 1000, "int", "Krylov subspace dimension before restarting."),
        ("abort_if_not_spd", False, "bool", "Abort solve if matrix is not SPD."),
        ("verbosity", E.VerbosityLevel.WARNING, "enum", "Verbosity level for logging output."),
    ]),
    ("CoordinateSpace", True, [
        ("axes", E.CoordinateSpaceAxes.FLU, "enum", "Semantic direction of the positive X, Y, and Z axes."),
        ("units_per_meter", 1.0, "float", "Length of one meter"),
    ]),
]

RECORD_IDS = [r[0] for r in RECORDS]


def same_value(actual, expected, kind):
    if kind == "value":
        return list(actual) == list(expected)
    if kind == "record":
        return probes.record_json(actual) == probes.record_json(getattr(k, expected)())
    return type(actual) is type(expected) and actual == expected


def changed(value, kind):
    """A value of the field's kind that differs from `value`."""
    if kind == "int":
        return value + 7
    if kind == "float":
        return value + 0.25
    if kind == "bool":
        return not value
    if kind == "enum":
        return type(value)(0 if value.value != 0 else 1)
    if kind == "value":
        return [v + 2 for v in value]
    return None  # records are changed through their own fields


def mutate(record, fields):
    """Changes the first field of the record, through its nested record if it is one."""
    prop, default, kind, _ = fields[0]
    if kind == "record":
        mutate(getattr(record, prop), FIELDS[default])
    else:
        setattr(record, prop, changed(default, kind))


FIELDS = {r[0]: r[2] for r in RECORDS}


@pytest.mark.parametrize("name,equality,fields", RECORDS, ids=RECORD_IDS)
class TestEveryRecord:
    def test_class_shape(self, name, equality, fields):
        cls = getattr(k, name)
        assert cls.__module__ == "kelvo_physics_double" and len(cls.__bases__) == 1
        with pytest.raises(AttributeError):
            cls().no_such_field = 1

        class Derived(cls):
            pass

        assert isinstance(Derived(), cls)

    def test_keyword_constructor(self, name, equality, fields):
        cls = getattr(k, name)
        doc = cls.__init__.__doc__
        pattern = r"1\. __init__\(self: kelvo_physics_double\.%s, \*, %s\) -> None" % (
            name, ", ".join(r"%s: object = .*?" % f[0] for f in fields))
        assert re.search(pattern, doc, re.DOTALL), doc
        assert "2. __init__(self: kelvo_physics_double.%s) -> None" % name in doc
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            cls(getattr(cls(), fields[0][0]))  # positional
        with pytest.raises(TypeError):
            cls(no_such_field=1)

    def test_defaults_and_properties(self, name, equality, fields):
        cls = getattr(k, name)
        record = cls()
        properties = [n for n, v in vars(cls).items() if isinstance(v, property)]
        assert properties == [f[0] for f in fields]
        for prop, default, kind, doc in fields:
            assert same_value(getattr(record, prop), default, kind), prop
            assert getattr(cls, prop).__doc__.startswith(doc), prop
        # The keyword constructor without arguments and the default constructor agree, and every
        # field given alone changes only itself.
        assert probes.record_json(cls(**{})) == probes.record_json(record)
        for prop, default, kind, _ in fields:
            value = changed(default, kind)
            if value is None:
                continue
            built = cls(**{prop: value})
            assert same_value(getattr(built, prop), value if kind != "float" else float(value), kind) or \
                list(getattr(built, prop)) == value
            for other, other_default, other_kind, _ in fields:
                if other != prop:
                    assert same_value(getattr(built, other), other_default, other_kind), (prop, other)

    def test_setters(self, name, equality, fields):
        cls = getattr(k, name)
        record = cls()
        for prop, default, kind, _ in fields:
            value = changed(default, kind)
            if value is None:
                continue
            setattr(record, prop, value)
            assert list(getattr(record, prop)) == value if kind == "value" else getattr(record, prop) == value
            if kind in ("int", "float", "enum", "record"):
                with pytest.raises(TypeError):
                    setattr(record, prop, "text")
            if kind in ("enum", "value", "record"):
                with pytest.raises(TypeError):
                    setattr(record, prop, None)
                with pytest.raises(TypeError):
                    cls(**{prop: None})

    def test_copies(self, name, equality, fields):
        cls = getattr(k, name)
        record = cls()
        original = probes.record_json(record)
        for duplicate in (copy.copy(record), copy.deepcopy(record), record.__deepcopy__({})):
            assert type(duplicate) is cls and duplicate is not record
            assert probes.record_json(duplicate) == original
            mutate(duplicate, fields)
            assert probes.record_json(duplicate) != original and probes.record_json(record) == original
        with pytest.raises(TypeError):
            record.__deepcopy__(None)

    def test_equality(self, name, equality, fields):
        cls = getattr(k, name)
        a, b = cls(), cls()
        assert a == a and not (a != a)
        assert not (a == 5) and a != 5 and not (a == None) and a != "x"  # noqa: E711
        if equality:
            assert a == b and not (a != b)
            prop, default, kind, _ = next(f for f in fields if f[2] != "record")
            setattr(b, prop, changed(default, kind))
            assert a != b and not (a == b)
            with pytest.raises(TypeError):
                hash(a)
        else:
            assert a != b and not (a == b)  # identity
            assert hash(a) != hash(b)

    def test_json_round_trip(self, name, equality, fields):
        cls = getattr(k, name)
        record = cls()
        for prop, default, kind, _ in fields:
            value = changed(default, kind)
            if value is not None:
                setattr(record, prop, value)
        text = probes.record_json(record)
        read = cls()
        assert probes.record_from_json(read, text) == 0
        assert probes.record_json(read) == text
        if equality:
            assert read == record


# ---- conversions -------------------------------------------------------------------------------

@pytest.mark.parametrize("cls,field,value,expected", [
    (k.ArticulatedCycleJoint, "child", 1.5, "int"),
    (k.ArticulatedCycleJoint, "parent", 2 ** 31, "int"),
    (k.ArticulatedDofInfo, "offset", None, "int"),
    (k.RoutingElement, "type", 1, "RoutingElementType"),
    (k.Sphere, "radius", "x", "float"),
    (k.Plane, "normal", [0, 1], "Real3"),
    (k.GridSdfParams, "min_grid_resolution", [8, 8], "Int3"),
    (k.ContactParams, "friction_with_collider_normal", "yes", "bool"),
    (k.ActiveNeoHookeanMaterialParams, "passive_isotropic", k.StVenantKirchhoffMaterialParams(),
     "NeoHookeanMaterialParams"),
    (k.CoordinateSpace, "axes", 140, "CoordinateSpaceAxes"),
])
def test_conversion_error_text(cls, field, value, expected):
    # The error names the value's type, the type the field takes and the keyword.
    with pytest.raises(RuntimeError) as error:
        cls(**{field: value})
    assert str(error.value) == CAST_ERROR.format(type(value), expected, field)


def test_conversions_in_field_order():
    # None for a record converted before the bad density: not matching (TypeError).
    with pytest.raises(TypeError):
        k.SoftMaterialParams(density="x", arap=None)
    # The bad density comes first: the conversion error.
    with pytest.raises(RuntimeError, match="<class 'str'>"):
        k.SoftMaterialParams(density="x", stiffness_damping_include_geometric_term=None)
    with pytest.raises(RuntimeError, match="<class 'list'>"):
        k.GridSdfParams(resolution_delta=[1, 2], min_grid_resolution=None)


def test_accepted_conversions():
    assert k.SoftMaterialParams(density=2).density == 2.0
    assert k.SoftMaterialParams(stiffness_damping_include_geometric_term=1).stiffness_damping_include_geometric_term
    assert not k.SoftMaterialParams(stiffness_damping_include_geometric_term=None) \
        .stiffness_damping_include_geometric_term
    assert k.ArticulatedDofInfo(offset=True).offset == 1
    params = k.GridSdfParams(resolution_delta=(0.1, 0.2, 0.3), min_grid_resolution=(8, 8, 16))
    assert list(params.resolution_delta) == [0.1, 0.2, 0.3] and list(params.min_grid_resolution) == [8, 8, 16]
    assert k.LinearSolverParams(solver_type=k.LinearSolverType.DEFAULT).solver_type == k.LinearSolverType.AUTO
    record = k.ExperimentalEvalParams()
    record.explicit_normals = None
    assert record.explicit_normals is False
    with pytest.raises(TypeError):
        record.consistency_res_norm_step = "x"
    dof = k.ArticulatedDofInfo()
    with pytest.raises(TypeError):
        dof.offset = 1.5
    dof.offset = True
    assert dof.offset == 1


def test_failed_setter_keeps_value():
    plane = k.Plane(normal=[0, 2, 0])
    with pytest.raises(RuntimeError):
        plane.normal = [1, 2]
    assert list(plane.normal) == [0, 2, 0]  # stored unnormalized, unchanged by the failure


def test_second_init_call_changes_nothing():
    params = k.GridSdfParams(boundary_padding_dist=1.0)
    assert params.__init__(boundary_padding_dist=2.0) is None
    assert params.boundary_padding_dist == 1.0


# ---- views of fields ---------------------------------------------------------------------------

def test_field_views_write_through_and_keep_the_record_alive():
    material = k.SoftMaterialParams()
    neo = material.neo_hookean
    neo.poisson_ratio = 0.3
    assert material.neo_hookean.poisson_ratio == 0.3
    strategy = material.neo_hookean.psd_strategy
    material.neo_hookean.psd_strategy = k.MaterialPsdStrategy.FAST
    assert strategy == k.MaterialPsdStrategy.FAST
    # A record assigned to a field is copied in.
    replacement = k.NeoHookeanMaterialParams(youngs_modulus=5.0)
    material.neo_hookean = replacement
    replacement.youngs_modulus = 6.0
    assert material.neo_hookean.youngs_modulus == 5.0 and neo.youngs_modulus == 5.0
    # Views outlive every other name of their record.
    hessian = k.ExperimentalEvalParams().fitted_saturation_hessian
    delta = k.GridSdfParams().resolution_delta
    anisotropic = k.ActiveNeoHookeanMaterialParams().active_anisotropic
    import gc
    gc.collect()
    hessian.joint_friction = True
    delta[0] = 1.0
    anisotropic.alpha = 5.0
    assert hessian.all_true() and list(delta) == [1.0, 0.25, 0.25] and anisotropic.alpha == 5.0
    box = k.Box()
    box.half_extents[1] = 3.0
    assert list(box.half_extents) == [1.0, 3.0, 1.0]


def test_nan_and_signed_zero_equality():
    assert k.RoutingElement(coefficient=math.nan) != k.RoutingElement(coefficient=math.nan)
    assert k.ArticulatedJointFrictionParams(stribeck_vel=math.nan) != k.ArticulatedJointFrictionParams(
        stribeck_vel=math.nan)
    assert k.CoordinateSpace(units_per_meter=0.0) == k.CoordinateSpace(units_per_meter=-0.0)
    assert k.Box(rotation=[0, 0, 0, 1]) != k.Box(rotation=[0, 0, 0, -1])
    assert k.Box() == k.Box(center=(0, 0, 0))


# ---- per-record methods --------------------------------------------------------------------------

def test_fiber_direction_helpers():
    fiber = k.ActiveAnisoArapMaterialParams()
    assert fiber.get_theta() == 0.0 and fiber.get_phi() == 0.0
    for direction, theta, phi in [((0, 0, 1), math.pi / 2, 0.0), ((0, 0, -1), -math.pi / 2, 0.0),
                                  ((-1, 0, 0), math.pi, 0.0), ((0, 1, 0), 0.0, math.pi / 2)]:
        fiber.aniso_dir = direction
        assert fiber.get_theta() == pytest.approx(theta) and fiber.get_phi() == pytest.approx(phi)
    fiber.aniso_dir = (0, 2, 0)
    assert math.isnan(fiber.get_phi()) and list(fiber.aniso_dir) == [0, 2, 0]
    up = k.ActiveAnisoArapMaterialParams.compute_fiber_direction(0.0, math.pi / 2)
    assert type(up) is k.Real3 and list(up) == pytest.approx([0, 1, 0])
    assert list(fiber.compute_fiber_direction(phi=0.0, theta=math.pi / 2)) == pytest.approx([0, 0, 1])
    with pytest.raises(TypeError):
        k.ActiveAnisoArapMaterialParams.compute_fiber_direction(0.0)
    assert "compute_fiber_direction" in k.ActiveAnisoArapMaterialParams.get_theta.__doc__


def test_contact_threshold_and_dof_layout():
    contact = k.ContactParams(penalty_threshold_default=-0.002, penalty_threshold_extra_padding=0.005)
    assert contact.get_penalty_threshold_dist(True) == 0.005 + -0.002
    assert contact.get_penalty_threshold_dist(add_padding=False) == -0.002
    assert contact.get_penalty_threshold_dist(None) == -0.002
    with pytest.raises(TypeError):
        contact.get_penalty_threshold_dist()
    assert math.copysign(1, k.ContactParams(penalty_threshold_default=-0.0).get_penalty_threshold_dist(False)) == 1
    dof = k.ArticulatedDofInfo(offset=6, trans_size=3, rot_size=3)
    assert (dof.get_trans_offset(), dof.get_rot_offset(), dof.get_size()) == (6, 9, 6)
    assert (k.ArticulatedDofInfo().get_trans_offset(), k.ArticulatedDofInfo().get_rot_offset(),
            k.ArticulatedDofInfo().get_size()) == (-1, -1, 0)
    assert k.ArticulatedDofInfo(offset=2 ** 31 - 1, trans_size=1).get_rot_offset() == -2 ** 31


def test_saturation_hessian_helpers():
    assert not k.SaturationHessianParams().all_true()
    assert k.SaturationHessianParams.all(True).all_true()
    for value, expected in [(False, False), (None, False), (2, True)]:
        flags = k.SaturationHessianParams().all(value)
        assert (flags.contact_friction, flags.joint_friction, flags.constraint_saturation) == (expected,) * 3
    with pytest.raises(TypeError):
        k.SaturationHessianParams.all("yes")


PRESETS = [
    ("default", k.CoordinateSpaceAxes.FLU, 1.0, (0, -1, 0), (0, 0, 1), (1, 0, 0)),
    ("unreal", k.CoordinateSpaceAxes.FRU, 100.0, (0, 1, 0), (0, 0, 1), (1, 0, 0)),
    ("unity", k.CoordinateSpaceAxes.RUF, 1.0, (1, 0, 0), (0, 1, 0), (0, 0, 1)),
    ("open_gl", k.CoordinateSpaceAxes.RUB, 1.0, (1, 0, 0), (0, 1, 0), (0, 0, -1)),
    ("filament", k.CoordinateSpaceAxes.RUB, 1.0, (1, 0, 0), (0, 1, 0), (0, 0, -1)),
]


@pytest.mark.parametrize("preset,axes,units,right,up,forward", PRESETS, ids=[p[0] for p in PRESETS])
def test_coordinate_space_presets(preset, axes, units, right, up, forward):
    space = getattr(k.CoordinateSpace, preset)()
    assert space.axes == axes and space.units_per_meter == units
    assert space == k.CoordinateSpace(axes=axes, units_per_meter=units)
    assert space is not getattr(k.CoordinateSpace, preset)()
    assert space.validate() is None
    for method, expected in [("get_right", right), ("get_up", up), ("get_forward", forward)]:
        result = getattr(space, method)()
        assert type(result) is k.Real3 and list(result) == list(expected)


AXES_MESSAGE = "CoordinateSpaceAxes must map X, Y, and Z to three different orthogonal directions."
UNITS_MESSAGE = "CoordinateSpace::unitsPerMeter must be finite and greater than zero."


@pytest.mark.parametrize("axes,units,message", [
    (0, 1.0, AXES_MESSAGE),
    (0, 0.0, AXES_MESSAGE),  # the first failure wins
    (0 + 8 * 1 + 64 * 4, 1.0, AXES_MESSAGE),  # X right, Y left: one pair
    (140 + 512, 1.0, AXES_MESSAGE),
    (6 + 8 * 2 + 64 * 4, 1.0, AXES_MESSAGE),
    (140, 0.0, UNITS_MESSAGE),
    (140, -1.0, UNITS_MESSAGE),
    (140, math.inf, UNITS_MESSAGE),
    (140, math.nan, UNITS_MESSAGE),
    (140, 5e-324, None),
])
def test_coordinate_space_validation(axes, units, message):
    space = k.CoordinateSpace(axes=k.CoordinateSpaceAxes(axes), units_per_meter=units)
    if message is None:
        assert space.validate() is None
        return
    with pytest.raises(k.Error) as error:
        space.validate()
    text = str(error.value)
    assert text.endswith("): " + message) and "coordinate_space" in text


def test_coordinate_space_directions_of_incomplete_conventions():
    all_right = k.CoordinateSpace(axes=k.CoordinateSpaceAxes(0))
    assert list(all_right.get_right()) == [1, 1, 1] and list(all_right.get_up()) == [0, 0, 0]
    all_forward = k.CoordinateSpace(axes=k.CoordinateSpaceAxes(4 + 8 * 4 + 64 * 4))
    assert list(all_forward.get_forward()) == [1, 1, 1]
    space = k.CoordinateSpace()
    axes = space.axes
    space.axes = k.CoordinateSpaceAxes.RUB
    assert axes == k.CoordinateSpaceAxes.RUB


# ---- module constants ------------------------------------------------------------------------------

def test_module_constants():
    assert type(k.REAL3_ZEROS) is k.Real3 and list(k.REAL3_ZEROS) == [0, 0, 0]
    assert [list(v) for v in (k.REAL3_ONES, k.REAL3_X_AXIS, k.REAL3_Y_AXIS, k.REAL3_Z_AXIS)] == [
        [1, 1, 1], [1, 0, 0], [0, 1, 0], [0, 0, 1]]
    assert type(k.UNIT_INTERVAL) is k.Real2 and list(k.UNIT_INTERVAL) == [0, 1]
    assert list(k.MINUS2_PI_PLUS2_PI) == [-2 * math.pi, 2 * math.pi]
    assert type(k.MESH_DATA_SPACE_DIM) is int and k.MESH_DATA_SPACE_DIM == 3
    assert type(k.AUTO_LINEAR_SOLVER_MAX_ITER) is int and k.AUTO_LINEAR_SOLVER_MAX_ITER == -1
    assert k.GRID_SDF_DEFAULT_BOUNDARY_PADDING == 0.005 and k.DEFAULT_DENSITY == 1000.0
    assert k.DEFAULT_REL_STEP_TOL == 10 * 2.0 ** -52 == k.NonLinearSolverParams().rel_step_tol
    assert k.DEFAULT_BACK_PROPAGATION_EPS_FINITE_DIFF == 1e-07
    assert list(k.QUATERNION_IDENTITY) == [0, 0, 0, 1]
    assert list(k.TRANSFORM_RT_IDENTITY.rotation) == [0, 0, 0, 1]
    assert list(k.TRANSFORM_RT_IDENTITY.translation) == [0, 0, 0]
    assert probes.record_json(k.GRID_SDF_PARAMS_DEFAULT) == probes.record_json(k.GridSdfParams())
    assert k.GRID_SDF_PARAMS_DEFAULT is k.GRID_SDF_PARAMS_DEFAULT
    # Changing the published object never changes a native default.
    k.GRID_SDF_PARAMS_DEFAULT.boundary_padding_dist = 1.0
    try:
        assert k.GridSdfParams().boundary_padding_dist == 0.005
    finally:
        k.GRID_SDF_PARAMS_DEFAULT.boundary_padding_dist = 0.005


def test_json_reads_earlier_names():
    material = k.SoftMaterialParams(type=k.SoftMaterialType.ARAP)
    assert probes.record_from_json(material, '{"type": "StableNeoHookean", "stableNeoHookean": '
                                             '{"youngsModulus": 5}}') > 0  # missing members are reported
    assert material.type == k.SoftMaterialType.NEO_HOOKEAN and material.neo_hookean.youngs_modulus == 5.0
    assert '"neoHookean"' in probes.record_json(material) and "stable" not in probes.record_json(material)


def test_records_do_not_pickle_by_accident():
    with pytest.raises((TypeError, pickle.PicklingError)):
        pickle.dumps(k.ContactParams())


# ---- containers of core records ---------------------------------------------------------------------

# (container class, element, a field of the element and a value for it, JSON of a default element)
CONTAINERS = [
    ("DynamicArrayArticulatedCycleJoint", k.ArticulatedCycleJoint, "parent", 7, '{"child":0,"parent":0}'),
    ("DynamicArrayArticulatedDofInfo", k.ArticulatedDofInfo, "trans_size", 3,
     '{"offset":-1,"rotSize":0,"transSize":0}'),
    ("DynamicArrayArticulatedJointFrictionParams", k.ArticulatedJointFrictionParams, "viscous", 2.5,
     '{"coulomb":0,"falloffVel":0.001,"stictionExtra":0,"stribeckVel":0,"viscous":0}'),
    ("DynamicArrayRoutingElement", k.RoutingElement, "index", 4,
     '{"coefficient":0,"index":0,"localPosition":[0,0,0],"type":"Waypoint"}'),
]


@pytest.mark.parametrize("name,element,field,value,json", CONTAINERS, ids=[c[0] for c in CONTAINERS])
def test_record_containers(name, element, field, value, json):
    cls = getattr(k, name)
    array = cls(3)
    assert len(array) == 3 and all(probes.record_json(e) == probes.record_json(element()) for e in array)
    setattr(array[0], field, value)  # element views write through
    assert getattr(array[0], field) == value
    assert "".join(str(array).split()) == "[%s]" % ",".join("".join(probes.record_json(e).split()) for e in array)
    assert repr(cls()) == "DynamicArray<%s>([])" % element.__name__
    assert array == list(array) and array != 5
    assert "".join(str(cls(1)).split()) == "[%s]" % json
    copied = copy.deepcopy(array)
    setattr(copied[1], field, value)
    assert copied != array
    with pytest.raises(RuntimeError, match="<class 'int'>"):
        cls([element(), 5])
    view = array[2]
    with pytest.raises(BufferError):
        array.extend([element()] * 20)  # would move the element that `view` refers to
    del view


def test_joint_type_container():
    types = k.DynamicArrayArticulatedJointType([k.ArticulatedJointType.CYCLE, k.ArticulatedJointType.INVALID])
    assert "".join(str(types).split()) == '["Cycle","Invalid"]'
    assert k.DynamicArrayArticulatedJointType(2)[1] == k.ArticulatedJointType.FREE
    with pytest.raises(RuntimeError, match="<class 'int'>"):
        k.DynamicArrayArticulatedJointType([1])
    first = types[0]
    types[0] = k.ArticulatedJointType.HARD
    assert first == k.ArticulatedJointType.HARD


def test_views_of_element_fields_pin_the_array():
    routing = k.DynamicArrayRoutingElement(1)
    position = routing[0].local_position
    position[0] = 2.0
    assert routing[0].local_position[0] == 2.0
    with pytest.raises(BufferError):
        routing.clear()
    del position
    import gc
    gc.collect()
    routing.clear()
    assert len(routing) == 0


# A property's getter and setter show the signature of the field's kind: typed ones name the record
# (the first argument) and the field's type; the kinds whose setters convert any object, and spans and
# string views, take objects. ({C}: the owning class, "kelvo_physics_double." elided in the types.)
ACCESSOR_SIGNATURES = [
    ("ContactParams", "penalty_coefficient", "({C}) -> float", "({C}, float) -> None"),
    ("ArticulatedLinkParams", "has_gravity", "({C}) -> bool", "({C}, bool) -> None"),
    ("ActiveShapeTargetingArapMaterialParams", "psd_strategy", "({C}) -> MaterialPsdStrategy",
     "({C}, MaterialPsdStrategy) -> None"),
    ("ArticulatedActorParams", "name", "({C}) -> str", "({C}, str) -> None"),
    ("ActiveAnisoArapMaterialParams", "aniso_dir", "({C}) -> Real3", "(object, object) -> None"),
    ("ArticulatedActorParams", "links", "({C}) -> DynamicArrayArticulatedLinkParams", "(object, object) -> None"),
    ("ArticulatedJointParams", "inertia", "({C}) -> Optional[float]", "({C}, object) -> None"),
    ("ArticulatedActorParams", "joint_velocities", "({C}) -> Optional[DynamicArrayReal]", "(object, object) -> None"),
    ("prefab.SceneParams", "solver", "({C}) -> Optional[SolverParams]", "({C}, object) -> None"),
    ("prefab.ScenePrefab", "actors", "({C}) -> prefab.ActorLists", "({C}, prefab.ActorLists) -> None"),
    ("ArticulatedShapeInfo", "cycles", "(object) -> object", "(object, object) -> None"),
    ("BlendingDataView", "source_shape", "({C}) -> object", "(object, object) -> None"),
]


@pytest.mark.parametrize("owner, name, getter, setter", ACCESSOR_SIGNATURES)
def test_accessor_signatures(owner, name, getter, setter):
    cls = k
    for part in owner.split("."):
        cls = getattr(cls, part)
    prop = vars(cls)[name]

    def shown(function):  # "(arg0: X, arg1: Y) -> Z" as "(X, Y) -> Z", module prefixes elided
        text = function.__doc__.strip().replace("kelvo_physics_double.", "")
        return re.sub(r"arg\d: ", "", text)

    assert shown(prop.fget) == getter.format(C=owner), name
    assert shown(prop.fset) == setter.format(C=owner), name
