"""The 22 core enumerations: one table for what they share, then the cases that single ones name."""
import pickle

import pytest

import kelvo_physics_double as k

# (class, number of members, start of the class docstring, the value of DEFAULT's name or None,
#  a few (member, value) pairs)
ENUMS = [
    ("ArticulatedJointType", 8, "Types of joints in an articulated body.", None,
     [("FREE", 0), ("CYCLE", 5), ("COUNT", 6), ("INVALID", 6)]),
    ("RoutingElementType", 2, "Selects how a :class:`~ranvilor.physics.RoutingElement`", None,
     [("WAYPOINT", 0), ("LINEAR_JOINT", 1)]),
    ("VerbosityLevel", 5, "Verbosity levels for solvers and optimizers.", None, [("ERROR", 1), ("COUNT", 4)]),
    ("ConvergenceStatus", 5, "Convergence status of the non-linear solver.", None, [("NONE", 0), ("DIVERGED", 3)]),
    ("SoftMaterialType", 7, "Material constitutive models for soft bodies.", None, [("ARAP", 5), ("COUNT", 6)]),
    ("MaterialPsdStrategy", 7, "Strategy for ensuring positive semi-definite (PSD) Hessian", None,
     [("MATERIAL_DEFAULT", 0), ("NONE", 1), ("PROJECTION", 2)]),
    ("GridSdfResolutionMode", 8, "The maximum voxel size for an SDF", None, [("MEAN_EDGE", 5), ("EXPLICIT", 6)]),
    ("FileFormat", 3, "File format options used when saving model data.", None, [("H5", 1)]),
    ("MeshFileType", 6, "Mesh file format hint for shape and model loading.", None, [("LEGACY", 0), ("OBJ", 4)]),
    ("ColliderType", 9, "Collision detection geometry for an", None, [("NONE", 0), ("POINT_CLOUD", 7)]),
    ("LogChannel", 5, "Log message channel.", None, [("ERROR", 3), ("COUNT", 4)]),
    ("CoulombFrictionModel", 4, "Coulomb friction regularization model.", "C1_REGULARIZED", [("COUNT", 2)]),
    ("NonLinearSolverType", 5, "Non-linear solver algorithm.", "NEWTON", [("SR1", 2)]),
    ("NonLinearSolverConvergenceMode", 4, "Convergence monitoring mode for the non-linear solver",
     "PER_ACTOR_WEIGHTED", [("GLOBAL", 0)]),
    ("PsdProjectionMode", 6, "Positive Semi-Definite (PSD) projection modes", "ALWAYS", [("IF_FAIL_ALWAYS", 3)]),
    ("LineSearchType", 9, "Line-search strategy used by the non-linear solver.", "RESIDUAL_NORM",
     [("NONE", 0), ("ARMIJO_OR_RESIDUAL_NORM", 6)]),
    ("LinearToleranceStrategy", 6, "Strategy for adapting linear solver tolerance", "EISENSTAT_WALKER2",
     [("EISENSTAT_WALKER3", 3)]),
    ("LinearSolverType", 16, "Linear solver algorithm.", "AUTO",
     [("LDLT", 5), ("LU", 6), ("AUTO", 13), ("COUNT", 14)]),
    ("PreconditionerType", 15, "Preconditioner types for the linear solver.", "PER_ACTOR",
     [("NONE", 0), ("LU", 5), ("LDLT", 8), ("COUNT", 13)]),
    ("LinearSolverConvergenceNorm", 5, "Norm types for the stopping criteria", "PRECONDITIONED_RESIDUAL_L2",
     [("RESIDUAL_PRECONDITIONER_INDUCED", 2)]),
    ("IntegrationMethod", 10, "Time-integration method.", "BACKWARD_EULER", [("SYMPLECTIC_DIRK22", 7)]),
    ("CoordinateSpaceAxes", 49, "Combination of axis directions", "FLU",
     [("UFR", 34), ("FUR", 20), ("BDL", 93), ("LDB", 345), ("RUF", 272), ("RUB", 336), ("FRU", 132), ("FLU", 140)]),
]


def test_registration_order_and_module():
    names = [name for name, *_ in ENUMS]
    assert all(getattr(k, name).__module__ == "kelvo_physics_double" for name in names)
    assert not hasattr(k, "FREE") and not hasattr(k, "JSON")  # enumerators are not exported


@pytest.mark.parametrize("name,count,doc,default,values", ENUMS, ids=[e[0] for e in ENUMS])
def test_enumeration(name, count, doc, default, values):
    cls = getattr(k, name)
    members = cls.__members__
    assert len(members) == count
    assert cls.__doc__.startswith(doc) and "\n\nMembers:\n\n  " in cls.__doc__
    for member, value in values:
        assert members[member].value == value and int(members[member]) == value
    if default is not None:
        assert list(members)[-1] == "DEFAULT" and cls.DEFAULT.name == default
        assert cls.DEFAULT == members[default] and cls.DEFAULT is not members[default]
        assert hash(cls.DEFAULT) == hash(members[default])
    first = next(iter(members.values()))
    assert first == cls(first.value) and first != first.value and first != None  # noqa: E711
    assert bool(first) and [10, 20, 30][cls(1)] == 20
    assert pickle.loads(pickle.dumps(first)) == first
    with pytest.raises(TypeError):
        first < first  # noqa: B015
    with pytest.raises(TypeError):
        cls(1.0)


def test_member_docstrings():
    doc = k.LogChannel.__doc__
    assert doc == "Log message channel.\n\nMembers:\n\n  VERBOSE\n\n  INFO\n\n  WARNING\n\n  ERROR\n\n  COUNT"
    assert "\n\n  NONE : No collision representation." in k.ColliderType.__doc__
    assert "\n\n  PLANE : Represent the actor as an infinite plane.\n    \n    Note:\n        Only supported" \
        in k.ColliderType.__doc__
    assert "  FLU : X-forward, Y-left, Z-up (Default)." in k.CoordinateSpaceAxes.__doc__
    assert "  LDB : X-left, Y-down, Z-backward." in k.CoordinateSpaceAxes.__doc__
    assert "Use at your own risk." in k.LinearSolverType.__doc__


def test_aliases_and_unnamed_values():
    alias = k.ArticulatedJointType.INVALID
    assert alias.name == "COUNT" and repr(alias) == "<ArticulatedJointType.COUNT: 6>"
    assert str(k.CoordinateSpaceAxes.DEFAULT) == "CoordinateSpaceAxes.FLU"
    unnamed = k.ArticulatedJointType(42)
    assert unnamed.name == "???" and repr(unnamed) == "<ArticulatedJointType.???: 42>"
    assert pickle.loads(pickle.dumps(k.CoulombFrictionModel.DEFAULT)).name == "C1_REGULARIZED"
    assert k.LogChannel.INFO != k.VerbosityLevel.ERROR
    assert k.LineSearchType.NONE != k.PreconditionerType.NONE


def test_coordinate_space_axes_numbering():
    members = list(k.CoordinateSpaceAxes.__members__.items())
    assert [name for name, _ in members[:8]] == ["RUF", "RUB", "RDF", "RDB", "LUF", "LUB", "LDF", "LDB"]
    assert [name for name, _ in members[40:48]] == ["FUR", "FUL", "FDR", "FDL", "BUR", "BUL", "BDR", "BDL"]
    codes = {"R": 0, "L": 1, "U": 2, "D": 3, "F": 4, "B": 5}
    for name, member in members[:48]:
        assert member.value == codes[name[0]] + 8 * codes[name[1]] + 64 * codes[name[2]]
        assert len({codes[c] // 2 for c in name}) == 3
    assert max(member.value for _, member in members) == 345
    assert k.CoordinateSpaceAxes(65535).value == 65535 and k.CoordinateSpaceAxes(0).name == "???"
    for bad in (65536, -1):
        with pytest.raises(TypeError):
            k.CoordinateSpaceAxes(bad)


def test_record_enumeration_fields_refuse_integers():
    with pytest.raises(TypeError):
        k.RoutingElement().type = 1
    with pytest.raises(RuntimeError):
        k.NeoHookeanMaterialParams(psd_strategy=2)
    assert k.NeoHookeanMaterialParams(psd_strategy=k.MaterialPsdStrategy.NONE).psd_strategy.value == 1
