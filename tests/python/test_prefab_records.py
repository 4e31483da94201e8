"""The record classes of the prefab submodule and the engine records they extend: one table of
classes (keywords, defaults, properties and docstrings, copies, equality, JSON text), the list
fields and their setter protocol, and the containers of elements compared by identity."""
import copy
import json
import re
from dataclasses import dataclass, field

import pytest

import kelvo_physics_double as k

P = k.prefab

RIGID_PARAMS = ["name", "layer", "shape", "world_from_local", "collider_type", "is_static", "contact", "sdf",
                "has_gravity", "density", "mass", "center_of_mass", "moment_of_inertia", "boundary_element_type",
                "boundary_subsampling", "linear_velocity", "angular_velocity"]
SOFT_PARAMS = ["name", "layer", "world_from_local", "shape", "material", "contact", "has_gravity", "has_inertia",
               "has_stress", "boundary_element_type"]
JOINT_PARAMS = ["name", "type", "parent_link_from_joint", "axis", "friction", "inertia", "min_limit", "max_limit",
                "limit_stiffness", "limit_damping"]
LINK_PARAMS = ["name", "parent_link", "parent_joint_from_link", "shape", "layer", "collider_type", "contact",
               "has_gravity", "density", "mass", "center_of_mass", "moment_of_inertia", "boundary_element_type",
               "boundary_subsampling"]
SKIN_PARAMS = ["shape", "layer", "contact", "boundary_element_type", "boundary_subsampling"]
RENDER = ["render_model_file", "render_model_scale", "render_model_rotation", "render_model_translation"]
PLACEMENT = ["scale", "shape_rotation", "shape_translation", "rotation", "translation"] + RENDER
CONSTRAINT = ["stiffness", "damping", "saturation"]
CONSTRAINT_LISTS = ["articulated3d_rotation_range", "articulated_single_dof_range", "articulated3d_rotation_target",
                    "articulated_single_dof_target", "joint_rotation_range", "joint_rotation_tracking",
                    "rigid_pivot_position", "rigid_pivot_to_rigid_target", "rigid_pivot_rotation",
                    "rigid_prismatic_joint", "rigid_spherical_joint", "deformable_node_position",
                    "deformable_node_to_rigid", "deformable_node_to_deformable_node"]
IDENTITY = k.Quaternion(0, 0, 0, 1)
ZERO3 = k.Real3(0, 0, 0)
ONE3 = k.Real3(1, 1, 1)
TWO_PI = 6.283185307179586


@dataclass
class Cls:
    name: str
    base: str  # Python base class of the main module, or None
    own: list  # own properties in order
    inherited: list = field(default_factory=list)  # keywords that come from the base, in order
    equality: bool = False  # compares by value (else by identity)
    defaults: dict = field(default_factory=dict)
    change: tuple = ("comment", "a comment")  # a field and a value different from its default
    docs: dict = field(default_factory=dict)  # exact property docstrings
    summary: str = ""  # first line of the class docstring

    @property
    def cls(self):
        return getattr(P, self.name)

    @property
    def keywords(self):
        return self.inherited + self.own


def constraint(name, own_params, names, equality=True, defaults=None, docs=None):
    return Cls(name, name.replace("Prefab", "Params"), names, CONSTRAINT + own_params, equality,
               dict({"stiffness": 1000000.0, "damping": 0.0, "saturation": -1.0,
                     **{n: "" for n in names}}, **(defaults or {})),
               (names[0], "myPrefab/myActor"), docs or {}, "Prefab parameters for a")


RIGID_DOC = "Name or hierarchy path identifying rigid actor A."
CLASSES = [
    Cls("SceneParams", None, ["comment", "description", "gravity", "solver"],
        defaults={"comment": None, "description": "", "gravity": None, "solver": None},
        docs={"comment": "Optional serialized comment."},
        summary="Parameters that are global to the :class:`~ranvilor.physics.Scene` in which this"),
    Cls("RigidActorPrefab", "RigidActorParams", ["comment", "shape_file"] + PLACEMENT, RIGID_PARAMS, True,
        {"comment": None, "shape_file": "", "scale": ONE3, "shape_rotation": IDENTITY, "rotation": IDENTITY,
         "translation": ZERO3, "render_model_scale": ONE3, "collider_type": k.ColliderType.AUTO,
         "has_gravity": True, "name": ""}, summary="Prefab parameters for a rigid actor."),
    Cls("SoftActorPrefab", "SoftActorParams",
        ["comment", "shape_file", "collider_type", "sdf", "flow_file", "flow", "use_recentering"] + PLACEMENT,
        SOFT_PARAMS, True,
        {"collider_type": k.ColliderType.NONE, "use_recentering": True, "flow_file": "", "scale": ONE3,
         "has_inertia": True}, summary="Prefab parameters for a soft actor."),
    Cls("ArticulatedJointPrefab", "ArticulatedJointParams", [], JOINT_PARAMS, True,
        {"type": k.ArticulatedJointType.INVALID, "axis": ZERO3, "inertia": None, "min_limit": None,
         "max_limit": None, "limit_stiffness": 100.0, "limit_damping": 0.0},
        change=("name", "elbow"), summary="Joint parameters for an articulated actor prefab."),
    Cls("ArticulatedLinkPrefab", "ArticulatedLinkParams",
        ["shape_file", "shape_scale", "shape_rotation", "shape_translation"] + RENDER, LINK_PARAMS, True,
        {"parent_link": -1, "collider_type": k.ColliderType.AUTO, "has_gravity": True,
         "boundary_element_type": k.ActorBoundaryElementType.P1Q3, "shape_file": "", "shape_scale": ONE3,
         "render_model_scale": ONE3, "shape_rotation": IDENTITY, "render_model_rotation": IDENTITY},
        change=("shape_file", "meshes/arm.obj"), summary="Link parameters for an articulated actor prefab."),
    Cls("ArticulatedSkinPrefab", "ArticulatedSkinParams", ["shape_file"] + RENDER, SKIN_PARAMS, True,
        {"shape_file": "", "render_model_file": "", "render_model_scale": ONE3},
        change=("shape_file", "skin.json"), summary="Skin parameters for an articulated actor prefab."),
    Cls("ArticulatedActorPrefab", None,
        ["comment", "name", "scale", "rotation", "translation", "cycles", "joints", "links", "skin",
         "joint_velocities"], equality=True,
        defaults={"comment": None, "name": "", "scale": 1.0, "rotation": IDENTITY, "translation": ZERO3,
                  "skin": None, "joint_velocities": None},
        docs={"joints": "Joint parameters, one per joint.", "links": "Link parameters, one per link.",
              "skin": "Optional skinned mesh parameters."},
        summary="Prefab parameters for an articulated actor."),
    Cls("SoftSkinnedActorPrefab", None,
        ["comment", "skeleton_params", "soft_params", "soft_attach_links", "enable_colliding_links", "has_gravity",
         "has_inertia", "has_stress"],
        defaults={"comment": None, "enable_colliding_links": False, "has_gravity": False, "has_inertia": False,
                  "has_stress": False},
        docs={"has_stress": "Whether soft material stress is applied."},
        summary="Prefab parameters for a soft skinned actor."),
    Cls("ActorLists", None, ["comment", "articulated", "rigid", "soft", "soft_skinned"],
        defaults={"comment": None},
        docs={"articulated": "Articulated actors.", "rigid": "Rigid actors.", "soft": "Soft actors.",
              "soft_skinned": "Soft skinned actors."},
        summary="Lists of actors grouped by type."),
    constraint("RigidSphericalJointConstraintPrefab", ["local_pos_a", "local_pos_b", "actor_a", "actor_b"],
               ["actor_name_a", "actor_name_b"], docs={"actor_name_a": RIGID_DOC}),
    constraint("RigidPrismaticJointConstraintPrefab", ["free_axis", "actor_a", "actor_b", "max", "min"],
               ["actor_name_a", "actor_name_b"], defaults={"max": None, "min": None}),
    constraint("DeformableNodeToDeformableNodeConstraintPrefab",
               ["node_index_a", "node_index_b", "actor_a", "actor_b", "find_closest"],
               ["actor_name_a", "actor_name_b"], defaults={"node_index_a": -1, "node_index_b": -1},
               docs={"actor_name_b": "Name or hierarchy path identifying deformable actor B."}),
    constraint("DeformableNodeToRigidConstraintPrefab",
               ["rigid_local_pos", "deformable_node_index", "rigid_actor", "deformable_actor", "find_closest",
                "fix_to_deformable_pos"], ["rigid_actor_name", "deformable_actor_name"],
               defaults={"find_closest": False, "fix_to_deformable_pos": True, "deformable_node_index": -1},
               docs={"rigid_actor_name": "Name or hierarchy path identifying the rigid actor.",
                     "deformable_actor_name": "Name or hierarchy path identifying the deformable actor."}),
    constraint("JointRotationRangeConstraintPrefab",
               ["ref_frame_rot_vec", "angle_range_x", "angle_range_y", "angle_range_z", "actor_a", "actor_b",
                "range_around_rest"], ["actor_name_a", "actor_name_b"],
               defaults={"angle_range_x": k.Real2(-TWO_PI, TWO_PI), "range_around_rest": True}),
    constraint("RigidPivotPositionConstraintPrefab", ["target_position", "local_position", "actor"], ["actor_name"]),
    constraint("RigidPivotToRigidTargetConstraintPrefab", ["target_transform", "local_position", "actor"],
               ["actor_name"], defaults={"target_transform": k.TransformRT.identity()}),
    constraint("RigidPivotRotationConstraintPrefab", ["target_rotation", "local_rotation", "actor"], ["actor_name"]),
    constraint("DeformableNodePositionConstraintPrefab", ["node_index", "position", "actor"], ["actor_name"],
               defaults={"node_index": -1},
               docs={"actor_name": "Name or hierarchy path identifying the deformable actor."}),
    constraint("JointRotationTrackingConstraintPrefab", ["ref_frame_rot_vec", "actor_a", "actor_b"],
               ["actor_name_a", "actor_name_b"]),
    constraint("ArticulatedSingleDofTargetConstraintPrefab", ["actor", "joint_index", "dof_index", "target_value"],
               ["actor_name"], docs={"actor_name": "Name or hierarchy path identifying the articulated actor."}),
    constraint("Articulated3dRotationTargetConstraintPrefab", ["actor", "joint_index", "target"], ["actor_name"],
               defaults={"target": IDENTITY}),
    constraint("ArticulatedSingleDofRangeConstraintPrefab",
               ["actor", "joint_index", "dof_index", "min_value", "max_value"], ["actor_name"]),
    constraint("Articulated3dRotationRangeConstraintPrefab", ["actor", "joint_index", "min_values", "max_values"],
               ["actor_name"]),
    Cls("ConstraintLists", None, ["comment"] + CONSTRAINT_LISTS, defaults={"comment": None},
        docs={"rigid_pivot_to_rigid_target":
              "Position constraints attaching a rigid actor's pivot point to a rigid target.",
              "deformable_node_to_deformable_node": "Constraints connecting two deformable actor nodes."},
        summary="Lists of constraints grouped by type."),
    Cls("PoseControllerPrefab", None,
        ["comment", "articulated_actor", "link_pos_tracking", "link_rot_tracking", "joint_tracking"],
        defaults={"comment": None, "articulated_actor": ""},
        docs={"joint_tracking": "Per-joint pose tracking parameters."},
        summary="Prefab parameters for an articulated pose controller."),
    Cls("PrefabReference", None, ["comment", "name", "path", "scale", "rotation", "translation"],
        defaults={"comment": None, "name": "", "path": "", "scale": 1.0, "rotation": IDENTITY,
                  "translation": ZERO3},
        docs={"path": "File path of the nested prefab."},
        summary="Reference to another prefab file (scene or actor) for prefab nesting."),
    Cls("ActorContactEntry", None, ["enable", "actors", "include_nested_actors"], equality=True,
        defaults={"enable": True, "include_nested_actors": True}, change=("enable", False),
        summary="Used by :class:`~ranvilor.physics.prefab.ContactFilter` to enable or disable"),
    Cls("LayerContactEntry", None, ["enable", "layers"], equality=True, defaults={"enable": True},
        change=("enable", False),
        summary="Used by :class:`~ranvilor.physics.prefab.ContactFilter` to enable or disable"),
    Cls("ContactFilter", None,
        ["comment", "actor_contact_asymmetric", "actor_contact_symmetric", "layer_contact_asymmetric",
         "layer_contact_symmetric"], equality=True,
        defaults={"comment": None, "actor_contact_asymmetric": None, "actor_contact_symmetric": None,
                  "layer_contact_asymmetric": None, "layer_contact_symmetric": None},
        summary="Contact filtering parameters for a prefab."),
    Cls("ScenePrefab", None,
        ["comment", "actors", "constraints", "controllers", "prefabs", "scene", "contact_filter"],
        defaults={"comment": None, "scene": None, "contact_filter": None},
        docs={"scene": "Global scene parameters (top-level prefab only).",
              "contact_filter": "Contact filter settings for selective contact filtering."},
        summary="Top-level prefab describing a complete or partial physics scene (possibly just"),
    Cls("PrefabParams", None, ["name", "scale", "rotation", "translation", "apply_scene_settings"],
        defaults={"name": "", "scale": 1.0, "rotation": IDENTITY, "translation": ZERO3,
                  "apply_scene_settings": True},
        change=("name", "left"),
        summary="Parameters for instantiating a :class:`~ranvilor.physics.prefab.ScenePrefab`"),
]
IDS = [c.name for c in CLASSES]


def keywords_of(cls):
    """Keyword names of the keyword constructor (the first overload of __init__), in order."""
    doc = cls.__init__.__doc__  # default values print over several lines
    first = doc[doc.index("1. __init__("):doc.index("2. __init__(")]
    assert ", *, " in first and first.rstrip().endswith(") -> None"), first
    return re.findall(r"(\w+): object = ", first)


def own_properties(cls):
    return [n for n, v in vars(cls).items() if isinstance(v, property)]


# ---------------------------------------------------------------------------------------------
# One table over every class.
# ---------------------------------------------------------------------------------------------

def test_the_table_covers_every_record_class():
    classes = {n for n in dir(P) if isinstance(getattr(P, n), type) and not n.startswith("DynamicArray")}
    assert classes == set(IDS) | {"AddToSceneResult"}  # the add-to-scene result: test_prefab_engine.py


@pytest.mark.parametrize("c", CLASSES, ids=IDS)
def test_class_registration(c):
    cls = c.cls
    assert cls.__name__ == c.name and cls.__module__ == "kelvo_physics_double.prefab"
    assert cls.__doc__.startswith(c.summary)
    if c.base:
        assert cls.__bases__ == (getattr(k, c.base),)
    else:
        assert len(cls.__bases__) == 1 and cls.__bases__[0].__name__ == "pybind11_object"
    with pytest.raises(AttributeError):
        cls().misspelt_field = 1


@pytest.mark.parametrize("c", CLASSES, ids=IDS)
def test_keywords_and_defaults(c):
    cls = c.cls
    assert keywords_of(cls) == c.keywords
    a, b = cls(), cls(**{kw: getattr(cls(), kw) for kw in c.keywords})
    for name, value in c.defaults.items():
        assert getattr(a, name) == value, name
        assert getattr(b, name) == value, name
    with pytest.raises(TypeError):
        cls(1)
    with pytest.raises(TypeError):
        cls(no_such_keyword=1)
    name, value = c.change
    assert getattr(cls(**{name: value}), name) == value


@pytest.mark.parametrize("c", CLASSES, ids=IDS)
def test_properties_in_order_with_docstrings(c):
    cls = c.cls
    assert own_properties(cls) == c.own
    for name in c.own:
        doc = vars(cls)[name].__doc__
        assert doc and not doc.startswith(name), name
        if name in c.docs:
            assert doc == c.docs[name]
    if c.base:  # the inherited properties are the base's own objects
        base = getattr(k, c.base)
        for name in c.inherited:
            assert name not in vars(cls) and getattr(cls, name) is getattr(base, name)
    if "comment" in c.own:
        assert vars(cls)["comment"].__doc__ == "Optional serialized comment."
        r = cls(comment="")
        assert r.comment == ""
        r.comment = "note"
        assert copy.copy(r).comment == "note"
        r.comment = None
        assert r.comment is None


@pytest.mark.parametrize("c", CLASSES, ids=IDS)
def test_copies_are_independent(c):
    cls = c.cls
    name, value = c.change
    a = cls(**{name: value})
    memo = {}
    for b in (copy.copy(a), copy.deepcopy(a), a.__deepcopy__(memo)):
        assert type(b) is cls and b is not a and getattr(b, name) == value
        setattr(b, name, getattr(cls(), name))
        assert getattr(a, name) == value
    assert memo == {}
    with pytest.raises(TypeError):
        a.__deepcopy__([])


@pytest.mark.parametrize("c", CLASSES, ids=IDS)
def test_equality(c):
    cls = c.cls
    name, value = c.change
    a, b = cls(), cls()
    if c.equality:
        assert a == b and not (a != b)
        changed = cls(**{name: value})
        assert a != changed and not (a == changed)
        with pytest.raises(TypeError):
            hash(a)
    else:
        assert a != b and a == a
        hash(a)
    assert not (a == 1) and a != 1
    if c.base:  # records of different classes are never equal
        base = getattr(k, c.base)()
        assert not (a == base) and not (base == a) and a != base


# ---------------------------------------------------------------------------------------------
# Particular rules.
# ---------------------------------------------------------------------------------------------

def test_inherited_fields_stay_keywords_and_properties():
    r = P.RigidActorPrefab(name="crate", shape_file="meshes/crate.obj", is_static=None, density=None)
    assert (r.name, r.shape_file, r.is_static, r.density) == ("crate", "meshes/crate.obj", False, None)
    assert r.shape.value == 0 and isinstance(r, k.RigidActorParams)
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type"):
        P.RigidActorPrefab(name=None)
    with pytest.raises(TypeError):
        P.RigidActorPrefab(shape=None)
    j = P.ArticulatedJointPrefab()
    assert own_properties(P.ArticulatedJointPrefab) == [] and isinstance(j, k.ArticulatedJointParams)
    s = P.RigidSphericalJointConstraintPrefab(stiffness=2, actor_name_a="a\u00e9")
    assert s.stiffness == 2.0 and s.actor_name_a == "a\u00e9"
    with pytest.raises(RuntimeError):
        P.RigidSphericalJointConstraintPrefab(stiffness="2")
    with pytest.raises(TypeError):
        P.RigidPivotPositionConstraintPrefab(local_position=None)
    assert P.RigidPrismaticJointConstraintPrefab(min=None, max=0.5).max == 0.5
    with pytest.raises(TypeError):
        s.actor_name_b = 5


def test_value_fields_are_views_that_keep_their_record():
    r = P.RigidActorPrefab()
    t = r.translation
    t[0] = 5.0
    assert r.translation[0] == 5.0
    scale = P.SoftActorPrefab().scale
    scale[1] = 2.0
    assert list(scale) == [1.0, 2.0, 1.0]  # the view kept its record alive
    with pytest.raises(TypeError):
        r.translation = None
    with pytest.raises(TypeError):
        P.SoftActorPrefab().sdf = None


def test_optional_fields():
    s = P.SceneParams()
    s.gravity = (0, 0, -9.81)
    assert s.gravity == k.Real3(0, 0, -9.81)
    s.gravity = None
    assert s.gravity is None
    s.solver = k.SolverParams()
    assert s.solver == k.SolverParams()
    s.solver = None
    assert s.solver is None

    a = P.ArticulatedActorPrefab()
    a.skin = P.ArticulatedSkinPrefab()
    a.skin.shape_file = "skin.json"
    assert a.skin.shape_file == "skin.json"
    a.skin = None
    assert a.skin is None
    a.joint_velocities = [0.5, 1.5]
    assert type(a.joint_velocities) is k.DynamicArrayReal and len(a.joint_velocities) == 2
    with pytest.raises(RuntimeError):
        a.joint_velocities = 3
    assert list(a.joint_velocities) == [0.5, 1.5]
    a.joint_velocities = None
    assert a.joint_velocities is None

    f = P.ContactFilter()
    f.actor_contact_symmetric = []
    assert len(f.actor_contact_symmetric) == 0 and f != P.ContactFilter()
    f.actor_contact_symmetric.append(P.ActorContactEntry(actors=["a", "b"]))
    before = copy.copy(f)
    f.actor_contact_symmetric.append(P.ActorContactEntry())
    assert f != before
    f.actor_contact_symmetric = None
    assert f.actor_contact_symmetric is None and f == P.ContactFilter()
    assert P.ContactFilter(comment="x") != P.ContactFilter()

    p = P.ScenePrefab()
    p.scene = P.SceneParams(description="d")
    assert p.scene.description == "d"
    p.scene = None
    assert p.scene is None
    with pytest.raises(TypeError):
        P.ScenePrefab(actors=None)


def test_contact_entries_compare_names_in_order():
    a = P.ActorContactEntry(actors=["x", "y"])
    assert a != P.ActorContactEntry(actors=["y", "x"])
    assert a != P.ActorContactEntry(actors=["x", "y"], include_nested_actors=False)
    assert len(P.ActorContactEntry(actors=["a", "b", "c"]).actors) == 3
    assert P.LayerContactEntry(layers=["a", "b"]) == P.LayerContactEntry(layers=["a", "b"])


def test_prefab_reference_stores_any_placement():
    for scale in (0.0, -1.0):
        assert P.PrefabReference(scale=scale).scale == scale


# ---------------------------------------------------------------------------------------------
# List fields: the setter protocol and the lists of ActorLists and ConstraintLists.
# ---------------------------------------------------------------------------------------------

LIST_FIELDS = [  # (class, property, container class, element class, a field of the element, its value for i)
    ("ActorLists", "articulated", P.DynamicArrayArticulatedActorPrefab, P.ArticulatedActorPrefab, "scale", float),
    ("ActorLists", "rigid", P.DynamicArrayRigidActorPrefab, P.RigidActorPrefab, "shape_file", str),
    ("ActorLists", "soft", P.DynamicArraySoftActorPrefab, P.SoftActorPrefab, "shape_file", str),
    ("ActorLists", "soft_skinned", P.DynamicArraySoftSkinnedActorPrefab, P.SoftSkinnedActorPrefab, "comment", str),
    ("ArticulatedActorPrefab", "cycles", k.DynamicArrayArticulatedCycleJointParams, k.ArticulatedCycleJointParams,
     "child_link", int),
    ("ArticulatedActorPrefab", "joints", P.DynamicArrayArticulatedJointPrefab, P.ArticulatedJointPrefab, "name", str),
    ("ArticulatedActorPrefab", "links", P.DynamicArrayArticulatedLinkPrefab, P.ArticulatedLinkPrefab, "parent_link",
     int),
    ("SoftSkinnedActorPrefab", "soft_params", P.DynamicArraySoftActorPrefab, P.SoftActorPrefab, "name", str),
    ("SoftSkinnedActorPrefab", "soft_attach_links", k.DynamicArrayString, None, None, lambda i: "link %d" % i),
    ("PoseControllerPrefab", "joint_tracking", k.DynamicArrayPoseTrackingParams, k.PoseTrackingParams, "stiffness",
     float),
    ("ScenePrefab", "prefabs", P.DynamicArrayPrefabReference, P.PrefabReference, "name", str),
    ("ScenePrefab", "controllers", P.DynamicArrayPoseControllerPrefab, P.PoseControllerPrefab, "articulated_actor",
     str),
] + [
    ("ConstraintLists", name, getattr(P, "DynamicArray" + cls), getattr(P, cls), "damping", float)
    for name, cls in zip(CONSTRAINT_LISTS, [
        "Articulated3dRotationRangeConstraintPrefab", "ArticulatedSingleDofRangeConstraintPrefab",
        "Articulated3dRotationTargetConstraintPrefab", "ArticulatedSingleDofTargetConstraintPrefab",
        "JointRotationRangeConstraintPrefab", "JointRotationTrackingConstraintPrefab",
        "RigidPivotPositionConstraintPrefab", "RigidPivotToRigidTargetConstraintPrefab",
        "RigidPivotRotationConstraintPrefab", "RigidPrismaticJointConstraintPrefab",
        "RigidSphericalJointConstraintPrefab", "DeformableNodePositionConstraintPrefab",
        "DeformableNodeToRigidConstraintPrefab", "DeformableNodeToDeformableNodeConstraintPrefab"])
]
LIST_IDS = ["%s.%s" % row[:2] for row in LIST_FIELDS]


@pytest.mark.parametrize("owner, prop, container, element, attr, value", LIST_FIELDS, ids=LIST_IDS)
def test_list_setter_protocol(owner, prop, container, element, attr, value):
    def make(i):
        return value(i) if element is None else element(**{attr: value(i)})

    def text(items):  # elements of some classes compare by identity: compare their JSON text
        return str(container(list(items)))

    record = getattr(P, owner)()
    view = getattr(record, prop)
    assert type(view) is container and len(view) == 0
    items = [make(i) for i in (1, 2, 3)]
    setattr(record, prop, items)  # converted copy, moved in: exact capacity
    stored = getattr(record, prop)
    assert len(stored) == 3 and stored.capacity() == 3
    assert text(stored) == text(items)
    if element is not None:  # the record holds copies
        setattr(items[0], attr, value(9))
        assert text(stored) != text(items) and getattr(stored[0], attr) == value(1)
    stored.append(make(4))  # appending through the view changes the record
    assert len(getattr(record, prop)) == 4
    setattr(record, prop, getattr(record, prop))  # its own view: contents unchanged
    assert len(getattr(record, prop)) == 4
    with pytest.raises(RuntimeError, match="Unable to cast"):
        setattr(record, prop, [make(5), object()])
    assert len(getattr(record, prop)) == 4
    with pytest.raises(TypeError):
        setattr(record, prop, None)
    setattr(record, prop, [])
    assert len(getattr(record, prop)) == 0
    setattr(record, prop, container([make(6)]))
    assert len(getattr(record, prop)) == 1

    # A copy of the owner holds lists of its own.
    dup = copy.deepcopy(record)
    getattr(dup, prop).append(make(7))
    assert len(getattr(record, prop)) == 1 and len(getattr(dup, prop)) == 2

    # A keyword takes the same values as the setter.
    assert len(getattr(getattr(P, owner)(**{prop: items}), prop)) == 3


def test_constraint_lists_refuse_the_neighbouring_kind():
    lists = P.ConstraintLists()
    lists.rigid_pivot_position = [P.RigidPivotPositionConstraintPrefab()]
    with pytest.raises(RuntimeError, match="Unable to cast"):
        lists.rigid_pivot_rotation = [P.RigidPivotPositionConstraintPrefab()]
    with pytest.raises(RuntimeError, match="Unable to cast"):
        lists.rigid_pivot_rotation = P.DynamicArrayRigidPivotPositionConstraintPrefab(lists.rigid_pivot_position)
    assert len(lists.rigid_pivot_rotation) == 0
    copied = copy.copy(lists)
    copied.rigid_pivot_position[0].actor_name = "moved"
    assert lists.rigid_pivot_position[0].actor_name == ""


def test_scene_prefab_default_and_deep_copy():
    p = P.ScenePrefab()
    assert p.comment is None and p.scene is None and p.contact_filter is None
    assert all(len(getattr(p.actors, n)) == 0 for n in ("articulated", "rigid", "soft", "soft_skinned"))
    assert all(len(getattr(p.constraints, n)) == 0 for n in CONSTRAINT_LISTS)
    p.actors.rigid.append(P.RigidActorPrefab(name="crate"))
    p.prefabs = [P.PrefabReference(name="a"), P.PrefabReference(name="b")]
    dup = copy.deepcopy(p)
    dup.actors.rigid.append(P.RigidActorPrefab())
    dup.prefabs[0].name = "renamed"
    assert len(p.actors.rigid) == 1 and p.prefabs[0].name == "a"
    assert p != dup and p == p


# ---------------------------------------------------------------------------------------------
# JSON text of the elements, through the reflection descriptions.
# ---------------------------------------------------------------------------------------------

JSON_CASES = [
    (P.DynamicArrayPrefabReference, P.PrefabReference(),
     {"name": "", "path": "", "rotation": [0, 0, 0, 1], "scale": 1, "translation": [0, 0, 0]}),
    (P.DynamicArrayPoseControllerPrefab, P.PoseControllerPrefab(comment="c", link_pos_tracking=[k.PoseTrackingParams()]),
     {"_comment": "c", "articulatedActor": "", "jointTracking": [], "linkRotTracking": [],
      "linkPosTracking": [{"damping": 0, "saturation": -1, "stiffness": 0}]}),
    (P.DynamicArrayLayerContactEntry, P.LayerContactEntry(), {"enable": True, "layers": []}),
    (P.DynamicArrayActorContactEntry, P.ActorContactEntry(actors=["a", "b"]), {"enable": True, "actors": ["a", "b"]}),
    (P.DynamicArrayRigidSphericalJointConstraintPrefab,
     P.RigidSphericalJointConstraintPrefab(actor_a=k.ActorHandle(value=7), actor_name_a="a"),
     {"actorA": "a", "actorB": "", "damping": 0, "localPosA": [0, 0, 0], "localPosB": [0, 0, 0],
      "saturation": -1, "stiffness": 1000000}),
    (P.DynamicArrayDeformableNodeToRigidConstraintPrefab, P.DeformableNodeToRigidConstraintPrefab(),
     {"deformableActor": "", "deformableNodeIndex": -1, "damping": 0, "findClosest": False,
      "fixToDeformablePos": True, "rigidActor": "", "rigidLocalPos": [0, 0, 0], "saturation": -1,
      "stiffness": 1000000}),
]


@pytest.mark.parametrize("container, element, expected", JSON_CASES, ids=[c[0].__name__ for c in JSON_CASES])
def test_json_text_of_default_records(container, element, expected):
    assert json.loads(str(container([element]))) == [expected]


def test_json_text_of_actor_prefabs_names_files_not_handles():
    rigid = json.loads(str(P.DynamicArrayRigidActorPrefab([P.RigidActorPrefab(shape_file="crate.obj")])))[0]
    assert rigid["shape"] == "crate.obj" and "worldFromLocal" not in rigid and "_comment" not in rigid
    assert rigid["colliderType"] == "Auto" and rigid["boundaryElementType"] == "P1Q3"
    assert rigid["scale"] == [1, 1, 1] and "density" not in rigid
    soft = json.loads(str(P.DynamicArraySoftActorPrefab([P.SoftActorPrefab()])))[0]
    assert (soft["colliderType"], soft["useRecentering"], soft["flow"]) == ("None", True, "")
    assert "worldFromLocal" not in soft and set(soft["sdf"]) == {"resolutionMode", "resolutionDelta",
                                                                 "boundaryPaddingDist", "minGridResolution"}
    link = json.loads(str(P.DynamicArrayArticulatedLinkPrefab([P.ArticulatedLinkPrefab(shape_file="arm.obj")])))[0]
    assert link["shape"] == "arm.obj" and link["parentLink"] == -1
    skinned = json.loads(str(P.DynamicArraySoftSkinnedActorPrefab([P.SoftSkinnedActorPrefab()])))[0]
    assert [skinned[n] for n in ("enableCollidingLinks", "hasGravity", "hasInertia", "hasStress")] == [False] * 4


# ---------------------------------------------------------------------------------------------
# Containers whose elements compare by identity (the container table test needs element
# equality in Python): equality by value, text, copies and pickling refusal.
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("container, make", [
    (P.DynamicArrayPoseControllerPrefab, lambda i: P.PoseControllerPrefab(articulated_actor=str(i))),
    (P.DynamicArrayPrefabReference, lambda i: P.PrefabReference(scale=i)),
    (P.DynamicArraySoftSkinnedActorPrefab, lambda i: P.SoftSkinnedActorPrefab(has_gravity=bool(i))),
], ids=["PoseControllerPrefab", "PrefabReference", "SoftSkinnedActorPrefab"])
def test_containers_of_identity_elements(container, make):
    assert container.__module__ == "kelvo_physics_double.prefab" and not hasattr(k, container.__name__)
    a = container([make(0), make(1)])
    assert a == container([make(0), make(1)]) and a != container([make(1), make(0)])
    assert len(json.loads(str(a))) == 2 and repr(a).startswith("DynamicArray<")
    b = copy.deepcopy(a)
    b.append(make(2))
    assert len(a) == 2 and a != b
    cls, _ = a.__reduce__()
    assert cls is container
    with pytest.raises(TypeError):
        hash(a)


# ---------------------------------------------------------------------------------------------
# The engine records that prefab records extend or list (main module).
# ---------------------------------------------------------------------------------------------

ENGINE_RECORDS = [  # (class, Python base, number of keywords, defaults)
    ("SoftActorParams", None, 10, {"has_gravity": True, "has_inertia": True, "has_stress": True, "name": "",
                                   "boundary_element_type": k.ActorBoundaryElementType.P1Q3}),
    ("ArticulatedCycleJointParams", None, 4, {"parent_link": -1, "child_link": -1, "stiffness": 50000.0,
                                              "joint_from_child_link": k.TransformRT.identity()}),
    ("ArticulatedJointParams", None, 10, {"type": k.ArticulatedJointType.INVALID, "limit_stiffness": 100.0,
                                          "limit_damping": 0.0, "inertia": None}),
    ("ArticulatedLinkParams", None, 14, {"parent_link": -1, "collider_type": k.ColliderType.AUTO, "mass": None}),
    ("ArticulatedSkinParams", None, 5, {"layer": "", "boundary_subsampling": None}),
    ("ArticulatedActorParams", None, 7, {"name": "", "world_from_root": k.TransformRT.identity(), "skin": None,
                                         "joint_velocities": None}),
    ("ConstraintParams", None, 3, {"stiffness": 1000000.0, "damping": 0.0, "saturation": -1.0}),
    ("RigidSphericalJointConstraintParams", "ConstraintParams", 7, {"local_pos_a": ZERO3}),
    ("RigidPrismaticJointConstraintParams", "ConstraintParams", 8, {"max": None, "min": None}),
    ("DeformableNodeToDeformableNodeConstraintParams", "ConstraintParams", 8, {"node_index_b": -1}),
    ("RodElementRotationToRigidConstraintParams", "ConstraintParams", 7, {"element_index": 0}),
    ("DeformableNodeToRigidConstraintParams", "ConstraintParams", 9, {"fix_to_deformable_pos": True}),
    ("JointRotationRangeConstraintParams", "ConstraintParams", 10, {"angle_range_z": k.Real2(-TWO_PI, TWO_PI)}),
    ("RigidPivotPositionConstraintParams", "ConstraintParams", 6, {"target_position": ZERO3}),
    ("RigidPivotToRigidTargetConstraintParams", "ConstraintParams", 6, {"local_position": ZERO3}),
    ("RigidPivotRotationConstraintParams", "ConstraintParams", 6, {"local_rotation": ZERO3}),
    ("DeformableNodePositionConstraintParams", "ConstraintParams", 6, {"node_index": -1}),
    ("JointRotationTrackingConstraintParams", "ConstraintParams", 6, {"ref_frame_rot_vec": ZERO3}),
    ("ArticulatedSingleDofTargetConstraintParams", "ConstraintParams", 7, {"target_value": 0.0}),
    ("Articulated3dRotationTargetConstraintParams", "ConstraintParams", 6, {"target": IDENTITY}),
    ("ArticulatedSingleDofRangeConstraintParams", "ConstraintParams", 8, {"max_value": 0.0}),
    ("Articulated3dRotationRangeConstraintParams", "ConstraintParams", 7, {"max_values": ZERO3}),
    ("PoseTrackingParams", None, 3, {"stiffness": 0.0, "damping": 0.0, "saturation": -1.0}),
]


@pytest.mark.parametrize("name, base, count, defaults", ENGINE_RECORDS, ids=[r[0] for r in ENGINE_RECORDS])
def test_engine_records(name, base, count, defaults):
    cls = getattr(k, name)
    assert cls.__module__ == "kelvo_physics_double" and cls.__doc__
    assert cls.__bases__[0] is (getattr(k, base) if base else cls.__bases__[0]) and len(keywords_of(cls)) == count
    if base:
        assert keywords_of(cls)[:3] == CONSTRAINT and not set(CONSTRAINT) & set(own_properties(cls))
    a = cls()
    for field_name, value in defaults.items():
        assert getattr(a, field_name) == value, field_name
    assert a == cls() and not (a != cls())
    assert copy.deepcopy(a) == a and type(copy.copy(a)) is cls
    with pytest.raises(TypeError):
        hash(a)
    if base:  # a derived record never equals its base or another kind
        assert a != getattr(k, base)() and not (getattr(k, base)() == a)
        assert a != k.RigidPivotPositionConstraintParams() or name == "RigidPivotPositionConstraintParams"


def test_soft_skinned_actor_params():
    cls = k.SoftSkinnedActorParams
    assert keywords_of(cls) == ["skeleton_params", "soft_params", "soft_attach_links", "enable_colliding_links",
                                "has_gravity", "has_inertia", "has_stress"]
    a = cls(soft_params=[k.SoftActorParams(name="a"), k.SoftActorParams(name="b")])
    assert [a.has_gravity, a.has_inertia, a.has_stress, a.enable_colliding_links] == [False] * 4
    assert a != cls() and a == a and a.skeleton_params == k.ArticulatedActorParams()
    assert type(a.soft_params) is k.DynamicArraySoftActorParams and len(a.soft_params) == 2
    with pytest.raises(RuntimeError):
        a.soft_params = [k.SoftActorParams(), 1]
    with pytest.raises(TypeError):
        a.soft_params = None
    assert len(a.soft_params) == 2
    b = copy.deepcopy(a)
    b.soft_params.append(k.SoftActorParams())
    assert len(a.soft_params) == 2
    skeleton = k.ArticulatedActorParams(links=[k.ArticulatedLinkParams()], skin=k.ArticulatedSkinParams())
    a.skeleton_params = skeleton
    assert a.skeleton_params == skeleton and a.skeleton_params.skin is not None
    a.skeleton_params = k.ArticulatedActorParams()
    assert a.skeleton_params.skin is None
