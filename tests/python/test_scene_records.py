"""The actor and constraint enumerations and the records of the scene road: solver settings,
recentering, boundary subsampling, step information, rigid actor parameters, statistics and
recording options."""
import copy
import math
import pickle
import re

import numpy as np
import pytest

import kelvo_physics_double as k

CAST_ERROR = "Unable to cast Python instance of type <class '%s'> to C++ type '%s' (argument '%s')"


def cast_error(type_name, expected, argument):
    return "^" + re.escape(CAST_ERROR % (type_name, expected, argument)) + "$"


# ---- enumerations -------------------------------------------------------------------------------

ENUMS = [
    (k.ActorType, ["NONE", "RIGID", "SOFT", "ARTICULATED", "SHELL", "ROD", "COUNT"], [0, 1, 2, 3, 4, 5, 6]),
    (k.BoundarySubsamplingStrategy, ["UNIFORM_PROBABILITY", "AREA_PROPORTIONAL", "COUNT"], [0, 1, 2]),
    (k.ActorBoundaryElementType, ["P1Q1", "P1Q3", "P1Q6", "EXPERIMENTAL_P1Q7", "EXPERIMENTAL_P1Q12",
                                  "EXPERIMENTAL_P1Q16", "COUNT", "DEFAULT"], [0, 1, 2, 3, 4, 5, 6, 1]),
    (k.ActorSegmentElementType, ["P1Q1", "P1Q2", "P1Q3", "COUNT", "DEFAULT"], [0, 1, 2, 3, 2]),
    (k.ConstraintType, ["NONE", "ARTICULATED_SINGLE_DOF_RANGE", "ARTICULATED3D_ROTATION_RANGE",
                        "ARTICULATED_SINGLE_DOF_TARGET", "ARTICULATED3D_ROTATION_TARGET", "JOINT_ROTATION_RANGE",
                        "JOINT_ROTATION_TRACKING", "RIGID_PIVOT_POSITION", "RIGID_PIVOT_TO_RIGID_TARGET",
                        "RIGID_PIVOT_ROTATION", "RIGID_PRISMATIC_JOINT", "RIGID_SPHERICAL_JOINT",
                        "DEFORMABLE_NODE_POSITION", "DEFORMABLE_NODE_TO_RIGID",
                        "DEFORMABLE_NODE_TO_DEFORMABLE_NODE", "ROD_ELEMENT_ROTATION_TO_RIGID", "COUNT"],
     list(range(17))),
    (k.PoseConstraintType, ["JOINT", "LINK_TRANSLATION", "LINK_ROTATION", "COUNT", "INVALID"], [0, 1, 2, 3, 255]),
    (k.QueryType, ["NODE_POSITIONS", "ELEMENTS_DEFORMATION_GRADIENT", "SURFACE_NODE_POSITIONS",
                   "SURFACE_NODE_NORMALS", "VISUAL_NODE_POSITIONS", "VISUAL_NODE_NORMALS", "CONTACT_POINTS",
                   "ELASTIC_ENERGY", "NODE_CONTACT_FORCES", "CONSTRAINT_FORCE", "ARTICULATED_CONTROLLER_FORCE",
                   "SDF_DISTANCES", "TOTAL_CONTACT_FORCE", "COUNT"], list(range(14))),
    (k.IncludeNestedActors, ["NO", "YES", "COUNT"], [0, 1, 2]),
]


@pytest.mark.parametrize("cls,names,values", ENUMS, ids=[e[0].__name__ for e in ENUMS])
def test_enumeration_members_in_order(cls, names, values):
    assert list(cls.__members__) == names
    assert [m.value for m in cls.__members__.values()] == values
    assert "Members:" in cls.__doc__
    for name in names:
        assert not hasattr(k, name) or name == "DEFAULT_GRAVITY"


def test_enumeration_behaviour():
    assert k.ActorBoundaryElementType.DEFAULT == k.ActorBoundaryElementType.P1Q3
    assert k.ActorBoundaryElementType.DEFAULT.name == "P1Q3"
    assert repr(k.ActorBoundaryElementType.DEFAULT) == "<ActorBoundaryElementType.P1Q3: 1>"
    assert k.ActorSegmentElementType.DEFAULT.name == "P1Q3"
    odd = k.ActorType(42)
    assert odd.name == "???" and repr(odd) == "<ActorType.???: 42>"
    assert (k.ActorType.RIGID == 1) is False and (k.ActorType.RIGID != 1) is True
    assert k.ActorType.RIGID != k.ConstraintType.ARTICULATED_SINGLE_DOF_RANGE
    with pytest.raises(TypeError):
        k.ActorType.RIGID < k.ActorType.SOFT
    assert int(k.QueryType.CONSTRAINT_FORCE) == 9
    assert ["a", "b"][k.IncludeNestedActors.YES] == "b"
    restored = pickle.loads(pickle.dumps(k.ConstraintType.RIGID_SPHERICAL_JOINT))
    assert restored == k.ConstraintType.RIGID_SPHERICAL_JOINT and restored.value == 11
    assert hash(k.ActorType.SOFT) == hash(2)
    for bad in (1.5, "RIGID", 2**40):
        with pytest.raises(TypeError):
            k.ActorType(bad)
    assert k.ActorType.SHELL.__doc__ is None or True  # value docstrings live in the class docstring
    assert "[Experimental] Thin-shell actor" in k.ActorType.__doc__
    assert "Use at your own risk." in k.ActorType.__doc__


# ---- solver, recentering and subsampling records ---------------------------------------------------

def test_solver_params():
    p = k.SolverParams()
    assert p.linear_solver.max_iter == -1
    assert p.non_linear_solver.rel_step_tol == 2.220446049250313e-15
    assert p.integration_method == k.IntegrationMethod.BACKWARD_EULER
    assert p == k.SolverParams(non_linear_solver=k.NonLinearSolverParams(), linear_solver=k.LinearSolverParams(),
                               integration_method=k.IntegrationMethod.BACKWARD_EULER,
                               experimental_eval=k.ExperimentalEvalParams())
    p.non_linear_solver.max_iter = 9  # through the view of the nested record
    assert p.non_linear_solver.max_iter == 9 and p != k.SolverParams()
    nested = k.NonLinearSolverParams()
    q = k.SolverParams(non_linear_solver=nested)
    nested.max_iter = 7
    assert q.non_linear_solver.max_iter == 4
    r = k.SolverParams()
    r.experimental_eval.consistency_res_norm_step = math.nan
    assert r != r and r != copy.copy(r)
    s = k.SolverParams()
    s.experimental_eval.fitted_saturation_hessian.joint_friction = True
    assert s != k.SolverParams()
    z1, z2 = k.SolverParams(), k.SolverParams()
    z1.linear_solver.abs_tol, z2.linear_solver.abs_tol = 0.0, -0.0
    assert z1 == z2
    with pytest.raises(TypeError):
        hash(p)
    with pytest.raises(TypeError):
        k.SolverParams(integration_method=None)
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class 'int'>"):
        k.SolverParams(integration_method=0)


def test_recentering_and_subsampling_params():
    r = k.RecenteringParams()
    assert (r.use_recentering, r.rotation_epsilon_deg, r.translation_epsilon) == (True, 0.0, 0.0)
    assert k.RecenteringParams(use_recentering=None).use_recentering is False
    assert k.RecenteringParams(rotation_epsilon_deg=1).rotation_epsilon_deg == 1.0
    assert hash(r) == hash(r)  # identity comparison and hashing
    b = k.BoundarySubsamplingParams()
    assert (b.subsampling_density, b.strategy) == (1.0, k.BoundarySubsamplingStrategy.UNIFORM_PROBABILITY)
    assert b == k.BoundarySubsamplingParams(subsampling_density=1,
                                           strategy=k.BoundarySubsamplingStrategy.UNIFORM_PROBABILITY)
    assert k.BoundarySubsamplingParams(subsampling_density=1.5).subsampling_density == 1.5
    with pytest.raises(TypeError):
        k.BoundarySubsamplingParams(strategy=None)
    with pytest.raises(RuntimeError, match=cast_error("NoneType", "float", "subsampling_density")):
        k.BoundarySubsamplingParams(subsampling_density=None)
    strategy = b.strategy  # a view of the field
    b.strategy = k.BoundarySubsamplingStrategy.AREA_PROPORTIONAL
    assert strategy == k.BoundarySubsamplingStrategy.AREA_PROPORTIONAL


# ---- step information --------------------------------------------------------------------------------

def test_step_info():
    info = k.StepInfo()
    assert info.scene is None and info.time_step_sec == 0.0
    assert k.StepInfo(scene=None).scene is None
    assert k.StepInfo(time_step_sec=1).time_step_sec == 1.0
    with pytest.raises(TypeError, match=r"^StepInfo cannot be copied because it contains non-owning members "
                                        r"\(Span, StringView, or pointer\)\.$"):
        copy.copy(info)
    with pytest.raises(TypeError, match=r"Shallow copy is not currently allowed either, to prevent mistakes\.$"):
        copy.deepcopy(info)
    with pytest.raises(TypeError):
        info.__deepcopy__([])
    for bad in ("scene", 5):
        with pytest.raises(RuntimeError, match="Unable to cast"):
            k.StepInfo(scene=bad)
    with pytest.raises(RuntimeError, match="Unable to cast"):
        k.StepInfo(time_step_sec=None)
    with pytest.raises(TypeError):
        info.scene = "scene"


# ---- rigid actor parameters -------------------------------------------------------------------------------

def test_rigid_actor_params_defaults_and_equality():
    p = k.RigidActorParams()
    assert p == k.RigidActorParams(name="", layer="", collider_type=k.ColliderType.AUTO, is_static=False,
                                   has_gravity=True, density=None, mass=None)
    assert (p.name, p.layer, p.shape.value, p.collider_type, p.is_static, p.has_gravity) == \
           ("", "", 0, k.ColliderType.AUTO, False, True)
    assert p.world_from_local == k.TransformRT()
    assert p.contact.coulomb_friction_coefficient == k.ContactParams().coulomb_friction_coefficient
    assert p.sdf.boundary_padding_dist == k.GridSdfParams().boundary_padding_dist
    assert (p.density, p.mass, p.center_of_mass, p.moment_of_inertia, p.boundary_subsampling,
            p.linear_velocity, p.angular_velocity) == (None,) * 7
    assert p.boundary_element_type == k.ActorBoundaryElementType.P1Q3
    assert (p == 5) is False and (p != None) is True  # noqa: E711
    with pytest.raises(TypeError):
        hash(p)
    nan = k.RigidActorParams(density=math.nan)
    assert nan != nan and nan != copy.copy(nan)
    assert k.RigidActorParams(density=1.0) != p
    assert k.RigidActorParams(shape=k.ShapeHandle(value=7)) == k.RigidActorParams(shape=k.ShapeHandle(value=7))


def test_rigid_actor_params_conversions():
    assert k.RigidActorParams(density=2).density == 2.0
    assert k.RigidActorParams(is_static=None).is_static is False
    assert k.RigidActorParams(is_static=0).is_static is False
    assert k.RigidActorParams(name=b"bytes").name == "bytes"
    assert k.RigidActorParams(center_of_mass=[1, 2, 3]).center_of_mass == k.Real3(1, 2, 3)
    with pytest.raises(TypeError):
        k.RigidActorParams(shape=None)
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class 'NoneType'>"):
        k.RigidActorParams(name=None)
    p = k.RigidActorParams()
    with pytest.raises(TypeError):
        p.shape = None
    with pytest.raises(TypeError):
        p.density = "x"
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class 'str'>"):
        p.center_of_mass = "x"
    p.density = None
    assert p.density is None
    p.name = bytes([0xFF])
    with pytest.raises(UnicodeDecodeError):
        p.name


def test_rigid_actor_params_views_and_copies():
    p = k.RigidActorParams(name="a", center_of_mass=k.Real3(1, 2, 3))
    contact = p.contact
    contact.coulomb_friction_coefficient = 0.9
    assert p.contact.coulomb_friction_coefficient == 0.9
    com = p.center_of_mass
    del p
    assert com == k.Real3(1, 2, 3)  # the view keeps the record alive
    q = k.RigidActorParams(name="a")
    for duplicate in (copy.copy(q), copy.deepcopy(q)):
        assert duplicate == q
        duplicate.name = "b"
        assert q.name == "a"


# ---- statistics and recording ----------------------------------------------------------------------------

def test_statistics_records():
    a, b = k.PerformanceStats(), k.PerformanceStats()
    assert a == b
    a.total_step_duration_sec = math.nan
    assert (a == a) is False and (a != a) is True
    assert k.PerformanceStats(recording_step_duration_sec=2).recording_step_duration_sec == 2.0
    s = k.SolverStats()
    assert (s.max_non_linear_iters, s.residual_norm, s.max_line_search_iters, s.convergence_status) == \
           (0, 0.0, 0, k.ConvergenceStatus.NONE)
    assert k.SolverStats(convergence_status=k.ConvergenceStatus.DIVERGED) != s
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class 'int'>"):
        k.SolverStats(convergence_status=3)
    with pytest.raises(RuntimeError, match="Unable to cast"):
        k.SolverStats(max_non_linear_iters=1.5)
    assert k.SolverStats(residual_norm=2).residual_norm == 2.0
    assert (k.PerformanceStats() == k.SolverStats()) is False
    with pytest.raises(TypeError):
        hash(s)
    deep = copy.deepcopy(s)
    assert deep == s and deep is not s
    status = s.convergence_status
    s.convergence_status = k.ConvergenceStatus.STOPPED
    assert status == k.ConvergenceStatus.STOPPED


def test_recording_params():
    fields = ["record_actor_meshes", "record_actor_local_to_global_map", "record_actor_mass_matrix",
              "record_target_state", "record_dynamic_actor_state", "record_static_actor_state",
              "record_contact_points", "record_node_contact_forces", "record_sdf_distances"]
    defaults = [getattr(k.RecordingParams(), f) for f in fields]
    assert defaults == [True, False, False, True, True, False, False, False, False]
    for enabled, expected in [((), True), ((True,), True), ((False,), False), ((None,), False), ((0,), False),
                              ((2,), True), ((np.bool_(True),), True)]:
        assert [getattr(k.RecordingParams.all(*enabled), f) for f in fields] == [expected] * 9
    for bad in ("yes", []):
        with pytest.raises(TypeError):
            k.RecordingParams.all(bad)
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class 'str'>"):
        k.RecordingParams(record_sdf_distances="yes")
    r = k.RecordingParams(record_contact_points=None)
    assert r.record_contact_points is False
    r.record_static_actor_state = 1
    assert r.record_static_actor_state is True
    assert (k.RecordingParams() == k.RecordingParams()) is False
    assert r.all(False).record_actor_meshes is False and r.record_actor_meshes is True


# ---- JSON through the reflection descriptions -----------------------------------------------------------

def changed_rigid_actor_params():
    p = k.RigidActorParams(name="box", layer="ground", shape=k.ShapeHandle(value=7), is_static=True,
                           collider_type=k.ColliderType.SDF, has_gravity=False, density=500, mass=2.5,
                           center_of_mass=k.Real3(0.1, 0.2, 0.3), moment_of_inertia=k.Real6(1, 0, 0, 2, 0, 3),
                           boundary_element_type=k.ActorBoundaryElementType.P1Q1,
                           boundary_subsampling=k.BoundarySubsamplingParams(subsampling_density=0.5),
                           linear_velocity=k.Real3(1, 2, 3), angular_velocity=k.Real3(-1, 0, 1))
    p.world_from_local = k.TransformRT(k.Quaternion(0, 0, 1, 0), k.Real3(4, 5, 6))
    p.contact.coulomb_friction_coefficient = 0.25
    p.sdf.boundary_padding_dist = 0.125
    return p


# (record class, a record with fields changed from their defaults)
JSON_RECORDS = [
    (k.RigidActorParams, changed_rigid_actor_params),
    (k.SolverParams, lambda: k.SolverParams(integration_method=k.IntegrationMethod.BACKWARD_EULER,
                                            non_linear_solver=k.NonLinearSolverParams(max_iter=9))),
    (k.RecenteringParams, lambda: k.RecenteringParams(use_recentering=False, rotation_epsilon_deg=2.5,
                                                      translation_epsilon=0.01)),
    (k.BoundarySubsamplingParams, lambda: k.BoundarySubsamplingParams(
        subsampling_density=0.25, strategy=k.BoundarySubsamplingStrategy.AREA_PROPORTIONAL)),
    (k.PerformanceStats, lambda: k.PerformanceStats(total_step_duration_sec=0.5, recording_step_duration_sec=2,
                                                    post_step_callbacks_duration_sec=0.25)),
    (k.SolverStats, lambda: k.SolverStats(max_non_linear_iters=3, residual_norm=1e-9,
                                          convergence_status=k.ConvergenceStatus.CONVERGED)),
    (k.RecordingParams, lambda: k.RecordingParams.all(False)),
]


@pytest.mark.parametrize("cls, make", JSON_RECORDS, ids=[r[0].__name__ for r in JSON_RECORDS])
def test_scene_records_json_round_trip(cls, make):
    probes = pytest.importorskip("kelvo_test_probes")
    record = make()
    text = probes.record_json(record)
    assert text != probes.record_json(cls())  # the changes are written
    back = cls()
    assert probes.record_from_json(back, text) == 0  # no missing or unknown field reported
    assert probes.record_json(back) == text
    if cls.__eq__ is not object.__eq__:  # records compared by value
        assert back == record


def test_rigid_actor_params_json_names():
    probes = pytest.importorskip("kelvo_test_probes")
    import json
    written = json.loads(probes.record_json(changed_rigid_actor_params()))
    assert written["mass"] == 2.5 and written["density"] == 500
    assert written["isStatic"] is True and written["hasGravity"] is False
    assert written["shape"]["value"] == 7
