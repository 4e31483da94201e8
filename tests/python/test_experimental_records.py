"""The experimental submodule's enumeration, records and closed-form functions: every record
driven by one table (defaults, properties in order with their docstrings, keyword construction,
setters, copies, JSON), the rules particular to some fields, the control-type containers, the
restitution formulas, the shell material and the tubular rod model."""
import copy
import math
import pickle
import re

import numpy as np
import pytest

import kelvo_physics_double as k
import kelvo_test_probes as probes

X = k.experimental

CAST_ERROR = "Unable to cast Python instance of type"

# ---- the records, one table -------------------------------------------------------------------------

IK_SEE_ALSO = "\n\nSee Also:\n    :attr:`~ranvilor.physics.NonLinearSolverParams.%s`"
IK_ABS_NOTE = "\n\nNote:\n    IK convergence should be primarily driven by absolute tolerance (not\n    relative " \
              "tolerance)."
ACTOR_NAME_FIELDS = [
    ("name", "", "str", "Actor name.", "rod"),
    ("layer", "", "str", "Contact layer name.", "cables"),
    ("world_from_local", k.TransformRT(), "eq", "World-from-local transform applied to the shape.",
     k.TransformRT(k.Quaternion(0, 0, 1, 0), [1, 2, 3])),
]
POINT_CLOUD_FIELD = ("point_cloud_collider", "PointCloudColliderParams", "record",
                     "Geometric and logical properties of the point-cloud collider.", ("radius", 0.5))

# (class, class docstring, [(property, default, kind, docstring, changed value)]); kinds: float,
# int, bool, enum, str, value (fixed-size numbers), eq (a class with equality), handle, optional
# (None or a member), array (a container; the changed value is a list), record (a nested record
# given by class name; the changed value is one (field, value) of it). A docstring None means none.
RECORDS = [
    ("LinearTransmissionParams", None, [
        ("joint_indices", [], "array", None, [0, 2]),
        ("joint_coefficients", [], "array", None, [1.0, -1.0]),
    ]),
    ("SpatialTendonParams", None, [
        ("routing_elements", [], "array", None, [k.RoutingElement(index=3, coefficient=0.5)]),
    ]),
    ("DisplacementControlActuatorParams", None, [
        ("target_displacement", 0.0, "float", None, None),
        ("stiffness", 1e9, "float", None, None),
        ("damping", 0.0, "float", None, None),
        ("allow_compressive_force", False, "bool", None, None),
    ]),
    ("ForceControlActuatorParams", None, [
        ("force", 0.0, "float", None, None),
        ("allow_compressive_force", False, "bool", None, None),
    ]),
    ("McKibbenActuatorParams", None, [
        (name, 0.0, "float", None, None) for name in
        ("pressure", "minimum_pressure", "thread_length", "number_of_wraps", "deflated_stiffness",
         "deflated_equilibrium_length")
    ]),
    ("IKSolverParams",
     "Parameters controlling IK solver behavior.\n\nThese parameters configure the Newton solver used for inverse "
     "kinematics\noptimization. The solver finds quasistatic (time-invariant) configurations that\nsatisfy position "
     "and rotation target constraints for articulated bodies.", [
         ("max_iter", 20, "int", "Maximum Newton solver iterations. Higher values allow convergence over larger\n"
                                 "distances." + IK_SEE_ALSO % "max_iter", None),
         ("verbosity", k.VerbosityLevel.WARNING, "enum",
          "Verbosity level passed to the Newton solver." + IK_SEE_ALSO % "verbosity", None),
         ("abs_tol", 0.01, "float", "Absolute residual-norm tolerance for Newton solver convergence." + IK_ABS_NOTE
          + IK_SEE_ALSO % "abs_tol", None),
         ("rel_tol", 1e-8, "float", "Relative error tolerance for Newton solver convergence." + IK_ABS_NOTE
          + IK_SEE_ALSO % "rel_tol", None),
         ("position_error_thres", 0.01, "float",
          "Position error threshold [m] for determining if IK targets are reachable.", None),
         ("rotation_error_thres", 0.01, "float",
          "Rotation error threshold [radians] for determining if IK targets are reachable.", None),
         ("line_search_max_iter", 10, "int",
          "Maximum line search iterations per Newton step." + IK_SEE_ALSO % "line_search_max_iter", None),
         ("max_elapsed_time_seconds", 0.0, "float",
          "Maximum elapsed wall-clock time [s] before the solver stops.\n\nWhen set to a positive value, the solver "
          "will stop after this many seconds have\nelapsed, regardless of convergence. Useful for real-time "
          "applications where a\ntime budget must be enforced.\n\nNote:\n    A value of 0 (default) means no time "
          "limit." + IK_SEE_ALSO % "max_elapsed_time_seconds", None),
     ]),
    ("RodMaterialParams", None, [
        ("linear_density", 0.1, "float", None, None),
        ("linear_rotational_inertia", 1e-6, "float", None, None),
        ("axial_stiffness", 100.0, "float", None, None),
        ("torsional_stiffness", 5e-4, "float", None, None),
        ("flexural_stiffness", [5e-4, 5e-4], "value", None, [1.0, 2.0]),
        ("mass_damping_coefficient", 0.0, "float", None, None),
        ("stiffness_damping_coefficient", 0.0, "float", None, None),
    ]),
    ("PointCloudColliderParams", None, [
        ("radius", 0.01, "float", None, None),
        ("self_contact_exclusion_ratio", 1.5, "float", None, None),
        ("spatial_hash_load_factor", 0.0625, "float", None, None),
        ("self_contact", False, "bool", None, None),
        ("collider_triangle_element_type", None, "optional", None, k.ActorBoundaryElementType.P1Q6),
        ("collider_segment_element_type", None, "optional", None, k.ActorSegmentElementType.P1Q1),
    ]),
    ("RodActorParams", "Parameters for creating an experimental rod actor.", ACTOR_NAME_FIELDS + [
        ("shape", 0, "handle",
         "Shape handle defining the rod geometry. Must be a polyline shape.\n\nNote:\n    Each element's frame axis "
         "is interpreted as one cross-sectional principal\n    axis (the other is the cross product of the segment "
         "direction and that\n    axis); the flexural stiffness components are defined with respect to these\n    "
         "axes.", 7),
        ("contact", "ContactParams", "record", "Contact properties for interactions with volume actors.",
         ("coulomb_friction_coefficient", 0.9)),
        ("contact_element_type", k.ActorSegmentElementType.P1Q3, "enum",
         "Element type controlling the number of contact samples per segment.", None),
        ("material", "RodMaterialParams", "record", "Rod material properties.", ("linear_density", 2.0)),
        ("collider_type", k.ColliderType.NONE, "enum", "Collider type. Set to PointCloud to enable point-cloud "
                                                       "contact.", k.ColliderType.POINT_CLOUD),
        POINT_CLOUD_FIELD,
        ("has_gravity", True, "bool", "Enables gravity.", None),
        ("use_visual_mesh_contact", False, "bool",
         "Places contact samples on the rod's visual (triangular) mesh instead of the\ncenterline.\n\nNote:\n    "
         "Forces are transmitted to rod degrees of freedom through the skinning\n    Jacobian. Requires the rod shape "
         "to have a visual mesh with embedding data.", None),
        ("visual_mesh_contact_element_type", k.ActorBoundaryElementType.P1Q3, "enum",
         "Element type controlling the number of visual-mesh contact samples per triangle.\nOnly used when "
         "visual-mesh contact is enabled.", None),
    ]),
    ("ShellMaterialParams", None, [
        ("membrane_lambda", 300.0, "float", None, None),
        ("membrane_mu", 400.0, "float", None, None),
        ("bending_alpha", 2e-5, "float", None, None),
        ("bending_beta", 7e-5, "float", None, None),
        ("density", 1.0, "float", None, None),
        ("mass_damping_coefficient", 0.0, "float", None, None),
        ("stiffness_damping_coefficient", 0.0, "float", None, None),
    ]),
    ("ShellActorParams", "Parameters for creating an experimental shell actor.", ACTOR_NAME_FIELDS + [
        ("shape", 0, "handle", "Shape handle defining the shell geometry.", 7),
        ("material", "ShellMaterialParams", "record", "Shell material properties.", ("density", 3.0)),
        ("collider_type", k.ColliderType.POINT_CLOUD, "enum", "Collider type used to represent the shell for contact.",
         k.ColliderType.NONE),
        ("contact", "ContactParams", "record", "Contact mechanics properties.", ("coulomb_friction_coefficient", 0.9)),
        POINT_CLOUD_FIELD,
        ("has_gravity", True, "bool", "Enables gravity.", None),
        ("contact_element_type", k.ActorBoundaryElementType.P1Q3, "enum",
         "Element type controlling the number of contact samples per triangle.", None),
    ]),
    ("DebugStats", None, [
        ("max_residual_norm_relative_error", 0.0, "float",
         "Maximum relative error of the residual norm across all integration stages,", None),
    ]),
    ("ExperimentalSoftActorParams", None, [
        ("collider_type", k.ColliderType.NONE, "enum", None, k.ColliderType.SDF),
        ("sdf", "GridSdfParams", "record", None, ("boundary_padding_dist", 0.5)),
        ("flow", 0, "handle", None, 5),
        ("use_recentering", True, "bool", None, None),
    ]),
    ("ExperimentalSoftSkinnedActorParams", None, [
        ("soft_params", [], "array", None, [X.ExperimentalSoftActorParams(use_recentering=False, flow=k.ShapeHandle(value=3))]),
    ]),
]
RECORD_IDS = [r[0] for r in RECORDS]


def nested_class(name):
    return getattr(X, name, None) or getattr(k, name)


def changed(field):
    """A value for the field other than its default (None for nested records)."""
    _, default, kind, _, value = field
    if value is not None and kind != "record":
        return value
    if kind == "float":
        return default + 0.25
    if kind == "int":
        return default + 7
    if kind == "bool":
        return not default
    if kind == "enum":
        return type(default)(0 if default.value != 0 else 1)
    return None


def matches(actual, field, expected):
    """Whether a property's value is `expected` (the default when it is the field's default)."""
    kind = field[2]
    if kind == "record":
        return probes.record_json(actual) == probes.record_json(nested_class(expected)())
    if kind in ("array", "value"):
        as_text = lambda x: probes.record_json(x) if isinstance(x, (k.RoutingElement, X.ExperimentalSoftActorParams)) else x
        return [as_text(x) for x in actual] == [as_text(x) for x in expected]
    if kind == "handle":
        return actual.value == (expected.value if isinstance(expected, k.ShapeHandle) else expected)
    if kind == "float":
        return type(actual) is float and actual == expected
    return type(actual) is type(expected) and actual == expected


def given(field, value):
    return k.ShapeHandle(value=value) if field[2] == "handle" else value


def mutate(record, field):
    prop = field[0]
    if field[2] == "record":
        name, value = field[4]
        setattr(getattr(record, prop), name, value)
    else:
        setattr(record, prop, given(field, changed(field)))


@pytest.mark.parametrize("name,doc,fields", RECORDS, ids=RECORD_IDS)
class TestEveryRecord:
    def test_class_shape(self, name, doc, fields):
        cls = getattr(X, name)
        assert cls.__module__ == "kelvo_physics_double.experimental" and len(cls.__bases__) == 1
        assert cls.__doc__ == doc
        for member in ("__eq__", "__ne__", "__repr__", "__str__", "__getstate__", "__reduce__"):
            assert member not in vars(cls), member
        record = cls()
        assert record != copy.copy(record) and record == record  # identity comparison only
        with pytest.raises(AttributeError):
            record.no_such_field = 1
        with pytest.raises((TypeError, pickle.PicklingError)):
            pickle.dumps(record)

    def test_keyword_constructor(self, name, doc, fields):
        cls = getattr(X, name)
        init = cls.__init__.__doc__
        pattern = r"1\. __init__\(self: kelvo_physics_double\.experimental\.%s, \*, %s\) -> None" % (
            name, ", ".join(r"%s: object = .*?" % f[0] for f in fields))
        assert re.search(pattern, init, re.DOTALL), init
        assert "2. __init__(self: kelvo_physics_double.experimental.%s) -> None" % name in init
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            cls(getattr(cls(), fields[0][0]))  # positional
        with pytest.raises(TypeError):
            cls(no_such_field=1)

    def test_defaults_and_properties(self, name, doc, fields):
        cls = getattr(X, name)
        record = cls()
        assert [n for n, v in vars(cls).items() if isinstance(v, property)] == [f[0] for f in fields]
        for field in fields:
            prop, default, _, field_doc, _ = field
            assert matches(getattr(record, prop), field, default), prop
            actual_doc = getattr(cls, prop).__doc__
            if field_doc is None:
                assert not actual_doc, prop
            else:
                assert actual_doc.startswith(field_doc), prop
        assert probes.record_json(cls(**{})) == probes.record_json(record)
        # Each field given alone changes only itself; the caller's object is copied, not kept.
        for field in fields:
            value = changed(field)
            if value is None:
                continue
            argument = given(field, list(value) if isinstance(value, list) else value)
            built = cls(**{field[0]: argument})
            if isinstance(argument, list):
                argument.clear()
            assert matches(getattr(built, field[0]), field, value), field[0]
            for other in fields:
                if other[0] != field[0]:
                    assert matches(getattr(built, other[0]), other, other[1]), (field[0], other[0])

    def test_setters_and_json(self, name, doc, fields):
        cls = getattr(X, name)
        record = cls()
        for field in fields:
            mutate(record, field)
            if field[2] != "record":
                assert matches(getattr(record, field[0]), field, changed(field)), field[0]
            if field[2] in ("int", "float", "enum", "record", "handle"):
                with pytest.raises(TypeError):
                    setattr(record, field[0], "text")
            if field[2] in ("enum", "record", "handle", "eq"):
                with pytest.raises(TypeError):
                    setattr(record, field[0], None)
                with pytest.raises(TypeError):
                    cls(**{field[0]: None})
        text = probes.record_json(record)
        assert text != probes.record_json(cls())
        read = cls()
        assert probes.record_from_json(read, text) == 0
        assert probes.record_json(read) == text

    def test_copies(self, name, doc, fields):
        cls = getattr(X, name)
        record = cls()
        for field in fields:
            mutate(record, field)
        original = probes.record_json(record)
        for duplicate in (copy.copy(record), copy.deepcopy(record), record.__deepcopy__({})):
            assert type(duplicate) is cls and duplicate is not record
            assert probes.record_json(duplicate) == original
            setattr(duplicate, fields[0][0], getattr(cls(), fields[0][0]))  # back to the default
            assert probes.record_json(duplicate) != original and probes.record_json(record) == original
        with pytest.raises(TypeError):
            record.__deepcopy__(None)


# ---- rules of particular fields ------------------------------------------------------------------------

def test_conversions_of_keyword_values():
    assert X.RodMaterialParams(axial_stiffness=5).axial_stiffness == 5.0
    assert X.DisplacementControlActuatorParams(stiffness=5).stiffness == 5.0
    assert X.McKibbenActuatorParams(number_of_wraps=2.5).number_of_wraps == 2.5
    assert X.ForceControlActuatorParams(allow_compressive_force=None).allow_compressive_force is False
    assert X.PointCloudColliderParams(self_contact=None).self_contact is False
    assert X.ShellMaterialParams(density=2).density == 2.0
    assert X.RodActorParams(name=b"cable").name == "cable"
    assert X.RodMaterialParams(flexural_stiffness=(1, 2)).flexural_stiffness == k.Real2(1, 2)
    for cls, keyword, value in [(X.RodMaterialParams, "linear_density", None), (X.ShellMaterialParams, "density", "x"),
                                (X.RodActorParams, "name", None), (X.ShellActorParams, "name", 5),
                                (X.IKSolverParams, "max_iter", 1.5),
                                (X.PointCloudColliderParams, "collider_triangle_element_type", 1),
                                (X.PointCloudColliderParams, "collider_segment_element_type",
                                 k.ActorBoundaryElementType.P1Q1)]:
        with pytest.raises(RuntimeError, match=CAST_ERROR):
            cls(**{keyword: value})
    with pytest.raises(TypeError):
        X.RodActorParams(material=None)
    with pytest.raises(TypeError):
        X.RodActorParams("name")


def test_setter_conversions_and_failures_keep_the_value():
    rod = X.RodActorParams(name="a")
    rod.has_gravity = None
    assert rod.has_gravity is False
    with pytest.raises(TypeError):
        rod.name = None
    assert rod.name == "a"
    shell = X.ShellMaterialParams()
    with pytest.raises(TypeError):
        shell.density = "heavy"
    with pytest.raises(TypeError):
        shell.density = None
    assert shell.density == 1.0
    pc = X.PointCloudColliderParams()
    pc.collider_triangle_element_type = k.ActorBoundaryElementType.P1Q6
    assert pc.collider_triangle_element_type == k.ActorBoundaryElementType.P1Q6
    pc.collider_triangle_element_type = None
    assert pc.collider_triangle_element_type is None
    material = X.RodMaterialParams()
    with pytest.raises(RuntimeError, match=CAST_ERROR):
        material.flexural_stiffness = "stiff"
    with pytest.raises(TypeError):
        material.flexural_stiffness = None
    assert material.flexural_stiffness == k.Real2(5e-4, 5e-4)
    name = "a rather long name with ünïcode"
    rod.name = name
    assert rod.name == name
    rod.layer = bytes([0xFF])
    with pytest.raises(UnicodeDecodeError):
        rod.layer


def test_views_write_through_and_keep_the_record_alive():
    rod = X.RodActorParams()
    material = rod.material
    material.linear_density = 2.0
    assert rod.material.linear_density == 2.0
    rod.point_cloud_collider.radius = 0.25
    assert rod.point_cloud_collider.radius == 0.25
    stiffness = rod.material.flexural_stiffness
    stiffness[0] = 3.0
    assert rod.material.flexural_stiffness[0] == 3.0
    kind = rod.collider_type
    rod.collider_type = k.ColliderType.POINT_CLOUD
    assert kind == k.ColliderType.POINT_CLOUD
    del rod
    material.linear_density = 4.0  # the view kept the rod alive
    shell = X.ShellActorParams()
    other = X.ShellMaterialParams(density=5.0)
    shell.material = other
    other.density = 6.0
    assert shell.material.density == 5.0  # assignment copies
    transmission = X.LinearTransmissionParams(joint_indices=[0, 2])
    indices = transmission.joint_indices
    indices.append(4)
    assert list(transmission.joint_indices) == [0, 2, 4]
    del transmission
    assert list(indices) == [0, 2, 4]
    tendon = X.SpatialTendonParams(routing_elements=[k.RoutingElement()])
    with pytest.raises(TypeError):  # None converts to no array: the setter does not match
        tendon.routing_elements = None
    assert len(tendon.routing_elements) == 1


def test_copies_share_only_the_shape():
    rod = X.RodActorParams(name="first", shape=k.ShapeHandle(value=11))
    duplicate = copy.deepcopy(rod)
    duplicate.name = "second"
    duplicate.material.linear_density = 9.0
    assert (rod.name, rod.material.linear_density) == ("first", 0.1)
    assert duplicate.shape.value == rod.shape.value == 11
    tendon = X.SpatialTendonParams(routing_elements=[k.RoutingElement(index=1)])
    clone = copy.copy(tendon)
    clone.routing_elements[0].index = 5
    assert tendon.routing_elements[0].index == 1


# ---- ControlType and its containers -------------------------------------------------------------------

def test_control_type():
    assert list(X.ControlType.__members__) == ["SINGLE_DOF", "LINK_POS", "LINK_ROT", "FORCE", "COUNT"]
    assert X.ControlType(3) == X.ControlType.FORCE and int(X.ControlType.COUNT) == 4
    assert (X.ControlType.FORCE == 3) is False and (X.ControlType.SINGLE_DOF != 0) is True
    assert X.ControlType.LINK_ROT.name == "LINK_ROT" and hash(X.ControlType.LINK_POS) == hash(1)
    assert not hasattr(X, "SINGLE_DOF")
    assert X.ControlType.__doc__.startswith("Control type of the individual control channels")
    assert "See Also:" in X.ControlType.__doc__
    assert "PD target on a single-DoF joint. Consumes 1 value." in X.ControlType.__doc__
    assert pickle.loads(pickle.dumps(X.ControlType.LINK_POS)) == X.ControlType.LINK_POS
    with pytest.raises(TypeError):
        X.ControlType.FORCE < X.ControlType.COUNT


def test_control_type_containers():
    channels = X.DynamicArrayControlType([X.ControlType.LINK_POS, X.ControlType.FORCE])
    assert channels.__module__ == "kelvo_physics_double.experimental"
    assert list(channels) == [X.ControlType.LINK_POS, X.ControlType.FORCE]
    assert str(channels) == '[\n  "LinkPos",\n  "Force"\n]'
    assert repr(X.DynamicArrayControlType([X.ControlType.COUNT])).startswith("DynamicArray<ControlType>(")
    assert "4" in str(X.DynamicArrayControlType([X.ControlType.COUNT]))
    element = channels[0]
    channels[0] = X.ControlType.LINK_ROT
    assert element == X.ControlType.LINK_ROT  # a view of the element
    with pytest.raises(BufferError):
        channels.resize(64)  # would move the viewed element
    del element
    channels.resize(3)
    assert channels[2] == X.ControlType.SINGLE_DOF
    assert pickle.loads(pickle.dumps(channels)) == channels
    with pytest.raises(RuntimeError, match=CAST_ERROR):
        X.DynamicArrayControlType([1])  # an int is no ControlType
    span = X.SpanConstControlType(channels)
    assert len(span) == 3 and span[0] == X.ControlType.LINK_ROT


# ---- restitution --------------------------------------------------------------------------------------

def test_restitution_formulas_invert_each_other():
    for v in (0.5, 2.0, 30.0):
        for e in (1.0, 0.9, 0.5, 0.25, 1e-3):
            c = X.calibrate_normal_viscous_damping_coefficient(e, v)
            assert X.effective_coefficient_of_restitution(c, v) == pytest.approx(e, rel=1e-12)
            alpha = c * v
            assert alpha == pytest.approx((1 - e) * (1 + 4.5 * e) / (e * (1 + 8 / 3 * e)), rel=1e-13)
    assert X.effective_coefficient_of_restitution(0, 3) == 1.0
    assert X.calibrate_normal_viscous_damping_coefficient(cor=1, impact_velocity=3) == 0.0
    assert X.calibrate_normal_viscous_damping_coefficient.__doc__.startswith(
        "calibrate_normal_viscous_damping_coefficient(cor: float, impact_velocity: float) -> float")


@pytest.mark.parametrize("function,args", [
    (X.calibrate_normal_viscous_damping_coefficient, (0.0, 1.0)),
    (X.calibrate_normal_viscous_damping_coefficient, (1.5, 1.0)),
    (X.calibrate_normal_viscous_damping_coefficient, (math.nan, 1.0)),
    (X.calibrate_normal_viscous_damping_coefficient, (0.5, 0.0)),
    (X.calibrate_normal_viscous_damping_coefficient, (0.5, math.inf)),
    (X.effective_coefficient_of_restitution, (-1.0, 1.0)),
    (X.effective_coefficient_of_restitution, (math.inf, 1.0)),
    (X.effective_coefficient_of_restitution, (1.0, -2.0)),
])
def test_restitution_argument_rules(function, args):
    with pytest.raises(k.Error, match=r"\.cpp\(\d+\): .*must be finite"):
        function(*args)


# ---- shell material -------------------------------------------------------------------------------------

def test_shell_material_from_3d_isotropic():
    E, nu, rho, h = 2e6, 0.3, 1200.0, 0.002
    p = X.shell_material_params_from3d_isotropic(E, nu, rho, h)
    assert isinstance(p, X.ShellMaterialParams)
    lam, mu = E * nu / (1 - nu * nu), E / (2 * (1 + nu))
    assert p.membrane_lambda == pytest.approx(lam * h, rel=1e-15)
    assert p.membrane_mu == pytest.approx(mu * h, rel=1e-15)
    assert p.bending_alpha == pytest.approx(lam * h ** 3 / 12, rel=1e-15)
    assert p.bending_beta == pytest.approx(mu * h ** 3 / 12, rel=1e-15)
    assert p.density == pytest.approx(rho * h, rel=1e-15)
    # Pure bending stores the Kirchhoff plate energy ½ D k².
    assert 0.5 * p.bending_alpha + p.bending_beta == pytest.approx(0.5 * E * h ** 3 / (12 * (1 - nu * nu)))
    for args, message in (((0.0, 0.3, 1.0, 1.0), "youngsModulus3d must be finite and positive"),
                          ((1.0, 0.5, 1.0, 1.0), "poissonsRatio3d must be in the interval"),
                          ((1.0, 0.3, -1.0, 1.0), "density3d must be finite and positive"),
                          ((1.0, 0.3, 0.0, 1.0), "density3d must be finite and positive"),  # a massless shell
                          ((1.0, 0.3, 1.0, 0.0), "thickness must be finite and positive")):
        with pytest.raises(k.Error, match=r"\.cpp\(\d+\): " + message):
            X.shell_material_params_from3d_isotropic(*args)


# ---- tubular rod model ------------------------------------------------------------------------------------

def closed_outward_volume(model):
    tube = model.visual_mesh
    points = np.asarray(tube.coordinates).reshape(-1, 3)
    triangles = np.asarray(tube.connectivity).reshape(-1, 3)
    edges = {}
    for a, b, c in triangles:
        for edge in ((a, b), (b, c), (c, a)):
            edges[edge] = edges.get(edge, 0) + 1
    assert all(count == 1 and edges.get((b, a)) == 1 for (a, b), count in edges.items())
    p0, p1, p2 = points[triangles[:, 0]], points[triangles[:, 1]], points[triangles[:, 2]]
    return float(np.sum(np.einsum("ij,ij->i", p0, np.cross(p1, p2)))) / 6.0


def test_tubular_rod_model_data():
    nodes = [k.Real3(0, 0, 0), k.Real3(0, 0, 1), k.Real3(0, 0, 2)]
    axes = k.DynamicArrayReal3([k.Real3(1, 0, 0), k.Real3(1, 0, 0)])
    model = X.generate_tubular_rod_model_data(nodes, axes, 0.1, 16, False)
    assert isinstance(model, k.ModelData)
    assert model.mesh.nodes_per_element == 2 and list(model.mesh.connectivity) == [0, 1, 1, 2]
    assert list(model.element_frame_axes) == [1, 0, 0, 1, 0, 0]
    assert model.visual_mesh.nodes_per_element == 3
    section = 0.5 * 16 * 0.01 * math.sin(2 * math.pi / 16)
    assert closed_outward_volume(model) == pytest.approx(section * 2.0, rel=1e-12)
    assert model.visual_mesh.skinning.weights_per_node == 1
    assert list(model.visual_mesh.skinning.indices) == [0] * 16 + [1] * 32 + [0, 1]  # element of each vertex
    # Axes are stored unit and perpendicular to their elements.
    tilted = X.generate_tubular_rod_model_data(nodes, [k.Real3(2, 0, 2), k.Real3(0, -3, 1)], 0.1, 4, False)
    assert list(tilted.element_frame_axes) == [1, 0, 0, 0, -1, 0]
    # A ring: the last node joins the first; None is taken as false, a numpy bool is accepted.
    ring = [k.Real3(math.cos(a), math.sin(a), 0) for a in np.linspace(0, 2 * math.pi, 12, endpoint=False)]
    model = X.generate_tubular_rod_model_data(ring, [k.Real3(0, 0, 1)] * 12, 0.05, 8, np.bool_(True))
    assert list(model.mesh.connectivity)[-2:] == [11, 0]
    assert closed_outward_volume(model) > 0
    open_model = X.generate_tubular_rod_model_data(ring, [k.Real3(0, 0, 1)] * 11, 0.05, 8, None)
    assert open_model.visual_mesh.get_num_nodes() == 12 * 8 + 2
    with pytest.raises(TypeError):
        X.generate_tubular_rod_model_data(nodes, axes, 0.1, 8.0, False)
    with pytest.raises(k.Error, match="one axis per rod element"):
        X.generate_tubular_rod_model_data(nodes, [k.Real3(1, 0, 0)], 0.1, 8, False)
    with pytest.raises(k.Error, match="not parallel"):
        X.generate_tubular_rod_model_data(nodes, [k.Real3(0, 0, 1)] * 2, 0.1, 8, False)
