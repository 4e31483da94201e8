"""Contacts from Python: the layer and actor contact filters and the contacts they allow."""
import copy

import numpy as np
import pytest

import kelvo_physics_double as k

ERROR_TEXT = r"^.+\(\d+\): "


@pytest.fixture
def scene(no_context):
    k.initialize(0)
    yield k.create_scene("contacts")


def at(y):
    return k.TransformRT(translation=k.Real3(0, y, 0))


def make_box(scene, y, layer="", half=0.5):
    shape = k.create_model_shape(box=k.Box(half_extents=k.Real3(half, half, half)))
    return scene.create_rigid_actor(name="box", shape=shape, world_from_local=at(y), layer=layer)


def make_ground(scene, layer="ground"):
    return scene.create_rigid_actor(name="ground", shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0),
                                    is_static=True, layer=layer)


def height(actor):
    return actor.get_root_transform().translation[1]


def run(scene, seconds=1.0, dt=0.02):
    for _ in range(int(round(seconds / dt))):
        scene.step(dt)


# ---- layer names -------------------------------------------------------------------------------------

def test_layer_flags_are_ordered_and_start_enabled(scene):
    assert scene.is_layer_contact_enabled("a", "b") and scene.get_num_contact_layers() == 0
    scene.enable_layer_contact_asymmetric("a", "b", False)
    assert not scene.is_layer_contact_enabled("a", "b") and scene.is_layer_contact_enabled("b", "a")
    assert scene.get_num_contact_layers() == 2
    scene.enable_layer_contact_symmetric(b"a", "b", False)  # bytes name the same layer
    assert not scene.is_layer_contact_enabled("b", "a") and scene.get_num_contact_layers() == 2
    scene.enable_layer_contact_asymmetric("b", "a", True)
    assert scene.is_layer_contact_enabled("b", "a") and not scene.is_layer_contact_enabled("a", "b")
    scene.enable_layer_contact_asymmetric("a", "a", False)  # a layer against itself
    assert not scene.is_layer_contact_enabled("a", "a")
    make_box(scene, 5.0, layer="c")  # actor layers are contact layers too
    names = []
    scene.enumerate_contact_layer_names(names.append)
    assert sorted(names) == ["a", "b", "c"] and scene.get_num_contact_layers() == 3
    # enable: numbers and numpy booleans by their truth, None as false; strings do not convert
    scene.enable_layer_contact_asymmetric("c", "a", np.bool_(False))
    assert not scene.is_layer_contact_enabled("c", "a")
    scene.enable_layer_contact_asymmetric("c", "a", 1)
    assert scene.is_layer_contact_enabled("c", "a")
    scene.enable_layer_contact_asymmetric("c", "a", None)
    assert not scene.is_layer_contact_enabled("c", "a")
    with pytest.raises(TypeError):
        scene.enable_layer_contact_asymmetric("c", "a", "yes")


@pytest.mark.parametrize("a, b", [("", "b"), ("a", ""), ("", "")])
def test_empty_layer_names_are_refused(scene, a, b):
    for method in (scene.enable_layer_contact_asymmetric, scene.enable_layer_contact_symmetric):
        with pytest.raises(k.Error, match=ERROR_TEXT + "Contact layer names must be non-empty"):
            method(a, b, False)
    assert scene.get_num_contact_layers() == 0


def test_layer_limit_is_all_or_nothing(scene):
    for i in range(30):
        scene.enable_layer_contact_asymmetric("L%d" % i, "L0", False)
    assert scene.get_num_contact_layers() == 30
    with pytest.raises(k.Error, match="at most 32 contact layers"):
        scene.enable_layer_contact_asymmetric("new1", "new2", False)  # only one more fits
    assert scene.get_num_contact_layers() == 30 and scene.is_layer_contact_enabled("new1", "new2")
    scene.enable_layer_contact_asymmetric("new1", "L3", False)
    assert scene.get_num_contact_layers() == 31


def test_enumeration_callback_errors_propagate(scene):
    scene.enable_layer_contact_asymmetric("a", "b", False)

    def fail(name):
        raise ValueError("stop at " + name)

    with pytest.raises(ValueError, match="stop at"):
        scene.enumerate_contact_layer_names(fail)


def test_actor_filter_arguments(scene):
    a, b = make_box(scene, 1.0), make_box(scene, 3.0)
    with pytest.raises(TypeError):
        scene.enable_actor_contact_asymmetric(a.get_handle(), b.get_handle(), False, 1)
    with pytest.raises(TypeError):
        scene.enable_actor_contact_symmetric(a.get_handle(), None, False, k.IncludeNestedActors.NO)
    with pytest.raises(k.Error, match=ERROR_TEXT + "The actor handle does not refer to a live actor"):
        scene.enable_actor_contact_asymmetric(a.get_handle(), k.ActorHandle(), False, k.IncludeNestedActors.YES)
    scene.destroy_actor(b)
    with pytest.raises(k.Error, match="does not refer to a live actor"):
        scene.enable_actor_contact_symmetric(a.get_handle(), b.get_handle(), False, k.IncludeNestedActors.NO)


# ---- the contacts that result ------------------------------------------------------------------------
# A box falls onto a static plane ("ground") for one second; it rests on the plane at 0.5 m or falls
# through it. The plane has no samples of its own: only the box's samples against the plane count,
# so only the (box, ground) direction matters.

NO = k.IncludeNestedActors.NO
YES = k.IncludeNestedActors.YES


def layer(method, a, b, enable):
    return lambda scene, box, ground: getattr(scene, "enable_layer_contact_" + method)(a, b, enable)


def actor(method, first, second, enable, nested=NO):
    def apply(scene, box, ground):
        handles = {"box": box.get_handle(), "ground": ground.get_handle()}
        getattr(scene, "enable_actor_contact_" + method)(handles[first], handles[second], enable, nested)
    return apply


GROUND_CASES = [
    ("nothing disabled", [], True),
    ("layers box->ground off", [layer("asymmetric", "box", "ground", False)], False),
    ("layers ground->box off", [layer("asymmetric", "ground", "box", False)], True),
    ("layers both off", [layer("symmetric", "ground", "box", False)], False),
    ("layers off then on again", [layer("symmetric", "box", "ground", False),
                                   layer("asymmetric", "box", "ground", True)], True),
    ("other layers off", [layer("symmetric", "box", "other", False)], True),
    ("actors box->ground off", [actor("asymmetric", "box", "ground", False)], False),
    ("actors ground->box off", [actor("asymmetric", "ground", "box", False)], True),
    ("actors both off, nested", [actor("symmetric", "ground", "box", False, YES)], False),
    ("actors off then on again", [actor("symmetric", "box", "ground", False),
                                  actor("asymmetric", "box", "ground", True)], True),
    ("layers allow, actors forbid", [layer("symmetric", "box", "ground", True),
                                     actor("asymmetric", "box", "ground", False)], False),
    ("actors allow, layers forbid", [actor("symmetric", "box", "ground", True),
                                     layer("asymmetric", "box", "ground", False)], False),
]


@pytest.mark.parametrize("name, settings, rests", GROUND_CASES, ids=[c[0] for c in GROUND_CASES])
def test_filters_decide_box_on_ground(scene, name, settings, rests):
    ground = make_ground(scene)
    box = make_box(scene, 1.0, layer="box")
    for apply in settings:
        apply(scene, box, ground)
    run(scene)
    if rests:
        assert height(box) == pytest.approx(0.5, abs=0.01)
    else:
        assert height(box) < -3.0  # free fall from 1 m for 1 s: 1 - 4.9 m


# Two dynamic boxes, one on the other, on the ground: each tests its samples against the other, so
# the upper box falls through the lower one only when both directions are off.
STACK_CASES = [
    ("nothing disabled", [], True),
    ("top->bottom off", [("asymmetric", "top", "bottom")], True),
    ("bottom->top off", [("asymmetric", "bottom", "top")], True),
    ("both directions off", [("asymmetric", "top", "bottom"), ("asymmetric", "bottom", "top")], False),
    ("symmetric off", [("symmetric", "bottom", "top")], False),
]


@pytest.mark.parametrize("kind", ["layer", "actor"])
@pytest.mark.parametrize("name, settings, rests", STACK_CASES, ids=[c[0] for c in STACK_CASES])
def test_filters_decide_box_on_box(scene, kind, name, settings, rests):
    make_ground(scene)
    boxes = {"bottom": make_box(scene, 0.5, layer="bottom"), "top": make_box(scene, 1.5, layer="top")}
    for method, first, second in settings:
        if kind == "layer":
            getattr(scene, "enable_layer_contact_" + method)(first, second, False)
        else:
            getattr(scene, "enable_actor_contact_" + method)(boxes[first].get_handle(), boxes[second].get_handle(),
                                                             False, NO)
    run(scene)
    assert height(boxes["bottom"]) == pytest.approx(0.5, abs=0.01)
    if rests:
        assert height(boxes["top"]) == pytest.approx(1.5, abs=0.02)
    else:
        assert height(boxes["top"]) < 1.0  # fell into the lower box


# ---- contact queries ---------------------------------------------------------------------------------

def converge_tightly(scene):
    params = scene.get_solver_params()
    params.non_linear_solver.max_iter = 100
    params.non_linear_solver.abs_tol = 1e-11
    params.non_linear_solver.rel_tol = 1e-14
    params.linear_solver.abs_tol = 1e-14
    params.linear_solver.rel_tol = 1e-13
    scene.set_solver_params(params)


def test_queries_register_count_and_cancel(scene):
    ground = make_ground(scene)
    box = make_box(scene, 0.5)
    supported = {t for t in k.QueryType.__members__.values() if box.is_query_supported(t)}
    assert supported == {k.QueryType.CONTACT_POINTS, k.QueryType.TOTAL_CONTACT_FORCE, k.QueryType.SDF_DISTANCES}
    with pytest.raises(k.Error, match=ERROR_TEXT + "The query type is not supported"):
        box.register_query(k.QueryType.NODE_POSITIONS)
    with pytest.raises(TypeError):
        box.register_query(int(k.QueryType.CONTACT_POINTS))
    with pytest.raises(k.Error, match="register QueryType.CONTACT_POINTS"):
        box.get_contact_points_world()
    first = box.register_query(k.QueryType.CONTACT_POINTS)
    second = box.register_query_and_compute(k.QueryType.CONTACT_POINTS)
    assert first.value != 0 and first != second
    with pytest.raises(k.Error, match="step the scene first"):
        box.get_contact_points_world()  # registered, but not computed by a step yet
    scene.step(0.0)  # a zero step computes the registered queries
    assert len(box.get_contact_points_world()) >= 0
    box.cancel_query(first)
    box.cancel_query(first)  # twice: no effect
    box.cancel_query(k.QueryHandle())
    scene.step(0.01)
    assert len(box.get_contact_points_world()) > 0  # `second` is still outstanding
    box.cancel_query(second)
    with pytest.raises(k.Error, match="register QueryType.CONTACT_POINTS"):
        box.get_contact_points_world()
    with pytest.raises(k.Error, match="TOTAL_CONTACT_FORCE"):
        box.get_contact_force_world()
    box.register_query(k.QueryType.TOTAL_CONTACT_FORCE)
    scene.step(0.01)
    with pytest.raises(k.Error, match="must be given"):
        box.get_contact_force_from_actor_world(None)
    assert not ground.is_query_supported(k.QueryType.NODE_CONTACT_FORCES)
    scene.destroy_actor(box)
    assert not box.is_query_supported(k.QueryType.CONTACT_POINTS)
    with pytest.raises(k.Error, match="The actor has been destroyed"):
        box.get_contact_force_world()


def test_resting_box_contact_forces_balance_its_weight(scene):
    """At rest the contact forces carry the weight exactly (up to the solve's residual)."""
    converge_tightly(scene)
    ground = make_ground(scene)
    box = make_box(scene, 0.52)
    for actor in (box, ground):
        actor.register_query(k.QueryType.CONTACT_POINTS)
        actor.register_query(k.QueryType.TOTAL_CONTACT_FORCE)
    run(scene, seconds=3.0, dt=0.01)
    weight = box.get_mass() * 9.8
    points = box.get_contact_points_world()
    # the samples of the bottom face: its 4 corners (its two triangles share the two on their diagonal) and
    # the 3 inner points of each triangle (P1Q3), none of the side walls'
    assert len(points) == 4 + 2 * 3
    total = np.zeros(3)
    for p in points:
        assert p.actor_a == box.get_handle() and p.actor_b == ground.get_handle()
        assert list(p.normal) == pytest.approx([0, 1, 0], abs=1e-12)
        assert p.pos_a[1] == pytest.approx(p.distance, abs=1e-12)  # the plane is y = 0
        assert list(p.pos_b) == pytest.approx([p.pos_a[0], 0.0, p.pos_a[2]], abs=1e-12)
        # each stands for its share of the 1 m^2 face (below); its triangle and barycentric coordinates
        # give its position
        assert p.int_weight > 0 and p.element_index >= 0
        assert sum(p.parametric_coords) == pytest.approx(1.0, abs=1e-12) and min(p.parametric_coords) >= 0
        total += np.array(list(p.force))
    assert sum(p.int_weight for p in points) == pytest.approx(1.0, rel=1e-12)
    assert total[1] == pytest.approx(weight, rel=1e-6)
    assert abs(total[0]) < 1e-6 * weight and abs(total[2]) < 1e-6 * weight
    force = np.array(list(box.get_contact_force_world()))
    assert force == pytest.approx(total, abs=1e-9 * weight)
    assert np.array(list(box.get_contact_force_from_actor_world(ground))) == pytest.approx(total, abs=1e-9 * weight)
    # the ground gets the reaction, reported with the same samples
    assert np.array(list(ground.get_contact_force_world())) == pytest.approx(-total, abs=1e-9 * weight)
    assert len(ground.get_contact_points_world()) == len(points)
    # a symmetric load has no moment about the centre
    assert np.abs(np.array(list(box.get_contact_torque_world()))).max() < 1e-6 * weight


def test_field_of_resting_boxes_reports_each_boxs_contacts(scene):
    """A report of more contact terms than stay in the caches (over 32768: written past them) holds the same
    contacts as a small one: each resting box's 10 samples on the ground, with their sides, normal, points, shares
    of the face and forces carrying its weight."""
    ground = make_ground(scene)
    shape = k.create_model_shape(box=k.Box(half_extents=k.Real3(0.5, 0.5, 0.5)))
    boxes = []
    for i in range(3500):  # 35,000 samples on the ground
        place = k.TransformRT(translation=k.Real3(1.5 * (i % 60), 0.5005, 1.5 * (i // 60)))
        boxes.append(scene.create_rigid_actor(name="box", shape=shape, world_from_local=place))
    for box in boxes:
        box.register_query(k.QueryType.CONTACT_POINTS)
        box.register_query(k.QueryType.TOTAL_CONTACT_FORCE)
    run(scene, seconds=0.4, dt=0.02)
    weight = boxes[0].get_mass() * 9.8
    for box in boxes:
        points = box.get_contact_points_world()
        assert len(points) == 4 + 2 * 3
        assert all(p.actor_a == box.get_handle() and p.actor_b == ground.get_handle() for p in points)
        normals = np.array([list(p.normal) for p in points])
        pos_a = np.array([list(p.pos_a) for p in points])
        pos_b = np.array([list(p.pos_b) for p in points])
        distances = np.array([p.distance for p in points])
        forces = np.array([list(p.force) for p in points])
        assert np.abs(normals - [0.0, 1.0, 0.0]).max() < 1e-9
        assert np.abs(pos_a[:, 1] - distances).max() < 1e-9  # the plane is y = 0
        assert np.abs(pos_b[:, [0, 2]] - pos_a[:, [0, 2]]).max() < 1e-9 and np.abs(pos_b[:, 1]).max() < 1e-9
        assert sum(p.int_weight for p in points) == pytest.approx(1.0, rel=1e-12)
        assert all(p.element_index >= 0 for p in points)
        total = forces.sum(axis=0)
        assert total[1] == pytest.approx(weight, rel=0.05)
        assert np.array(list(box.get_contact_force_world())) == pytest.approx(total, abs=1e-9 * weight)


def test_stacked_boxes_forces_from_each_actor(scene):
    converge_tightly(scene)
    ground = make_ground(scene)
    bottom, top = make_box(scene, 0.5), make_box(scene, 1.5)
    for actor in (bottom, top):
        actor.register_query(k.QueryType.TOTAL_CONTACT_FORCE)
    run(scene, seconds=3.0, dt=0.01)
    weight = bottom.get_mass() * 9.8
    assert top.get_contact_force_from_actor_world(bottom)[1] == pytest.approx(weight, rel=1e-6)
    assert top.get_contact_force_from_actor_world(ground)[1] == 0.0
    assert bottom.get_contact_force_from_actor_world(top)[1] == pytest.approx(-weight, rel=1e-6)
    assert bottom.get_contact_force_from_actor_world(ground)[1] == pytest.approx(2 * weight, rel=1e-6)
    assert bottom.get_contact_force_world()[1] == pytest.approx(weight, rel=1e-6)


def test_contact_records_and_their_containers(scene):
    p = k.ContactPoint()
    assert (p.element_index, p.sample_index, p.int_weight, p.actor_a.value) == (-1, 0, 0.0, 0)
    assert list(p.pos_a) == [0, 0, 0] and p != k.ContactPoint()  # identity comparison only
    q = k.ContactPoint(element_index=5, force=[1, 2, 3])
    assert q.element_index == 5 and list(q.force) == [1, 2, 3] and q.sample_index == 0
    q.pos_a[0] = 1.0  # the getter refers to the record
    assert q.pos_a[0] == 1.0
    with pytest.raises(TypeError):
        q.sample_index = 1.5
    n = k.NodeContactForce(index=3, force=[0, 1, 0])
    assert n.index == 3 and list(n.force) == [0, 1, 0]
    points = k.DynamicArrayContactPoint([q, p])
    assert len(points) == 2 and points[0].element_index == 5
    assert '"elementIndex"' in repr(points) and '"posA"' in repr(points)
    assert len(k.DynamicArrayNodeContactForce([n])) == 1
    # the span an actor hands out stays readable, also across later steps
    make_ground(scene)
    box = make_box(scene, 0.5)
    box.register_query(k.QueryType.CONTACT_POINTS)
    scene.step(0.01)
    span = box.get_contact_points_world()
    assert type(span).__name__ == "SpanConstContactPoint" and len(span) > 0
    for _ in range(3):
        scene.step(0.01)
    assert all(point.actor_a == box.get_handle() for point in span)


def test_node_contact_forces_are_not_for_rigid_actors(scene):
    box = make_box(scene, 0.5)
    with pytest.raises(k.Error, match=ERROR_TEXT + "Rigid actors have no node contact forces"):
        box.get_node_contact_forces_world()
    scene.update_debugger()  # nothing pending; callable whether or not the scene steps


def test_sdf_distances_record():
    d = k.SdfDistances()
    assert [len(x) for x in (d.sample_indices, d.world_positions, d.distances, d.distance_grads)] == [0] * 4
    assert d.max_sdf_far_distance_evaluation == 0.0
    assert type(d.sample_indices) is k.SpanConstInt and type(d.distances) is k.SpanConstReal
    assert type(d.world_positions) is k.SpanConstReal3 and type(d.distance_grads) is k.SpanConstReal3
    distances = np.array([0.5, -0.25])
    positions = k.DynamicArrayReal3([k.Real3(1, 2, 3), k.Real3(4, 5, 6)])
    d = k.SdfDistances(sample_indices=k.DynamicArrayInt([3, 7]), world_positions=positions, distances=distances,
                       distance_grads=positions, max_sdf_far_distance_evaluation=0.125)
    assert list(d.sample_indices) == [3, 7] and d.world_positions[1] == k.Real3(4, 5, 6)
    assert d.max_sdf_far_distance_evaluation == 0.125
    distances[0] = 2.0
    assert d.distances[0] == 2.0  # a float64 array is viewed in place
    short = r"^SdfDistances cannot be copied because it contains non-owning members \(Span, StringView, or pointer\)\."
    with pytest.raises(TypeError, match=short + "$"):
        copy.copy(d)
    with pytest.raises(TypeError, match=short + " Shallow copy is not currently allowed either, to prevent mistakes.$"):
        copy.deepcopy(d)
    assert not (k.SdfDistances() == k.SdfDistances())  # no value equality
    with pytest.raises(TypeError):
        d.max_sdf_far_distance_evaluation = "x"
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type"):
        k.SdfDistances(world_positions=[k.Real3(), 5])


# ---- boundary elements of rigid actors ---------------------------------------------------------------

def cube_mesh_shape(half):
    v = np.array([(-1, -1, -1), (1, -1, -1), (1, 1, -1), (-1, 1, -1), (-1, -1, 1), (1, -1, 1), (1, 1, 1), (-1, 1, 1)],
                 float) * half
    f = np.array([(0, 2, 1), (0, 3, 2), (4, 5, 6), (4, 6, 7), (0, 1, 5), (0, 5, 4), (2, 3, 7), (2, 7, 6), (1, 2, 6),
                  (1, 6, 5), (0, 4, 7), (0, 7, 3)], np.int32)
    return k.create_tri_mesh_shape(v.ravel(), f.ravel()), v, f


ELEMENT_POINTS = [(k.ActorBoundaryElementType.P1Q1, 1), (k.ActorBoundaryElementType.P1Q3, 3),
                  (k.ActorBoundaryElementType.P1Q6, 6), (k.ActorBoundaryElementType.EXPERIMENTAL_P1Q7, 7),
                  (k.ActorBoundaryElementType.EXPERIMENTAL_P1Q12, 12),
                  (k.ActorBoundaryElementType.EXPERIMENTAL_P1Q16, 16)]


@pytest.mark.parametrize("kind", ["box", "mesh"])
@pytest.mark.parametrize("element, points_per_triangle", ELEMENT_POINTS)
def test_resting_face_sinks_by_weight_over_penalty_times_area(scene, kind, element, points_per_triangle):
    """The penalty coefficient is a pressure per metre of penetration over the contact area: a 1 m x 1 m
    face resting on a plane (hard penalty, zero threshold) sinks by m g / (k A), whatever the element type,
    held by the samples of its two triangles (the face's 4 corners, the two on their diagonal shared, and their
    element points), each standing for its share of the face."""
    converge_tightly(scene)
    hard = k.ContactParams(penalty_smoothing_half_distance=0.0, penalty_threshold_default=0.0)
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True, contact=hard)
    shape = (k.create_model_shape(box=k.Box(half_extents=k.Real3(0.5, 0.5, 0.5))) if kind == "box"
             else cube_mesh_shape(0.5)[0])
    contact = k.ContactParams(penalty_coefficient=1e5)
    box = scene.create_rigid_actor(shape=shape, world_from_local=at(0.5), contact=contact, mass=10.0,
                                   boundary_element_type=element)
    box.register_query(k.QueryType.CONTACT_POINTS)
    run(scene, seconds=2.0, dt=0.01)
    expected = 10.0 * 9.8 / (1e5 * 1.0)
    assert 0.5 - height(box) == pytest.approx(expected, rel=1e-6)
    points = box.get_contact_points_world()
    assert len(points) == 4 + 2 * points_per_triangle
    assert sum(p.int_weight for p in points) == pytest.approx(1.0, rel=1e-12)


def free_link(scene, shape, y, **link):
    """The one link actor of an articulated actor whose link floats on a free joint at height y."""
    actor = scene.create_articulated_actor(
        links=[k.ArticulatedLinkParams(shape=shape, **link)], joints=[k.ArticulatedJointParams(type=k.ArticulatedJointType.FREE)],
        world_from_root=at(y))
    return scene.get_actor(actor.get_nested_link_actors()[0])


@pytest.mark.parametrize("kind", ["box", "mesh"])
@pytest.mark.parametrize("element, points_per_triangle", ELEMENT_POINTS)
def test_a_resting_link_face_sinks_as_a_rigid_ones(scene, kind, element, points_per_triangle):
    """A link samples its boundary as a rigid actor does: the quadrature points of the element type, each standing
    for its share of the surface, so a 1 m x 1 m face of a free link on a plane sinks by m g / (k A) too."""
    converge_tightly(scene)
    hard = k.ContactParams(penalty_smoothing_half_distance=0.0, penalty_threshold_default=0.0)
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True, contact=hard)
    shape = (k.create_model_shape(box=k.Box(half_extents=k.Real3(0.5, 0.5, 0.5))) if kind == "box"
             else cube_mesh_shape(0.5)[0])
    link = free_link(scene, shape, 0.5, contact=k.ContactParams(penalty_coefficient=1e5), mass=10.0,
                     boundary_element_type=element)
    run(scene, seconds=2.0, dt=0.01)
    assert 0.5 - height(link) == pytest.approx(10.0 * 9.8 / (1e5 * 1.0), rel=1e-6)


@pytest.mark.parametrize("owner", ["rigid", "link"])
@pytest.mark.parametrize("density, strategy, rests", [
    (1.0, k.BoundarySubsamplingStrategy.UNIFORM_PROBABILITY, True),
    (0.0, k.BoundarySubsamplingStrategy.UNIFORM_PROBABILITY, False),
    (0.0, k.BoundarySubsamplingStrategy.AREA_PROPORTIONAL, False),
])
def test_subsampling_keeps_the_samples_of_rigid_actors_and_links(scene, owner, density, strategy, rests):
    """With no triangle kept a box has no contact samples and falls through the plane; with every one it rests."""
    make_ground(scene)
    shape = cube_mesh_shape(0.5)[0]
    sampling = k.BoundarySubsamplingParams(subsampling_density=density, strategy=strategy)
    actor = (scene.create_rigid_actor(shape=shape, world_from_local=at(0.6), boundary_subsampling=sampling)
             if owner == "rigid" else free_link(scene, shape, 0.6, boundary_subsampling=sampling))
    run(scene, seconds=1.0, dt=0.01)
    assert (height(actor) > 0.4) == rests


@pytest.mark.parametrize("element, points_per_triangle", ELEMENT_POINTS[:3])
@pytest.mark.parametrize("density, strategy", [
    (1.0, k.BoundarySubsamplingStrategy.UNIFORM_PROBABILITY),
    (0.5, k.BoundarySubsamplingStrategy.UNIFORM_PROBABILITY),
    (0.5, k.BoundarySubsamplingStrategy.AREA_PROPORTIONAL),
])
def test_a_link_keeps_the_samples_a_rigid_actor_keeps(scene, element, points_per_triangle, density, strategy):
    """A mesh cube as a rigid actor and as a free link, with the same element type and subsampling, side by side on
    the plane: the same samples of their bottom faces touch it (by sample, triangle and barycentric coordinates);
    all of the face's with every triangle kept, fewer with half of them."""
    ground = make_ground(scene).get_handle().value
    sampling = k.BoundarySubsamplingParams(subsampling_density=density, strategy=strategy)
    shape = cube_mesh_shape(0.5)[0]
    beside = k.TransformRT(translation=k.Real3(2.0, 0.5, 0.0))
    owners = [scene.create_rigid_actor(shape=shape, world_from_local=beside, boundary_subsampling=sampling,
                                       boundary_element_type=element),
              free_link(scene, shape, 0.5, boundary_subsampling=sampling, boundary_element_type=element)]
    for actor in owners:
        actor.register_query(k.QueryType.CONTACT_POINTS)
    scene.step(0.01)
    samples = [sorted((p.sample_index, p.element_index, tuple(p.parametric_coords))
                      for p in actor.get_contact_points_world()
                      if (p.actor_a.value, p.actor_b.value) == (actor.get_handle().value, ground))
               for actor in owners]
    assert samples[0] == samples[1]
    face = 4 + 2 * points_per_triangle
    assert len(samples[0]) == face if density == 1.0 else 0 < len(samples[0]) < face


@pytest.mark.parametrize("sampling, message", [
    (dict(boundary_subsampling=k.BoundarySubsamplingParams(subsampling_density=1.5)), "density must lie in"),
    (dict(boundary_subsampling=k.BoundarySubsamplingParams(subsampling_density=float("nan"))), "density must lie in"),
    (dict(boundary_element_type=k.ActorBoundaryElementType.COUNT), "element type or subsampling strategy"),
])
def test_a_links_sampling_is_checked(scene, sampling, message):
    with pytest.raises(k.Error, match=message):
        free_link(scene, cube_mesh_shape(0.5)[0], 1.0, **sampling)
    assert scene.get_num_actors() == 0


def test_contact_points_name_their_triangle_and_barycentric_coordinates(scene):
    shape, vertices, faces = cube_mesh_shape(0.5)
    make_ground(scene)
    box = scene.create_rigid_actor(shape=shape, world_from_local=at(0.5),
                                   boundary_element_type=k.ActorBoundaryElementType.P1Q6)
    box.register_query(k.QueryType.CONTACT_POINTS)
    run(scene, seconds=0.5, dt=0.01)
    pose = box.get_root_transform()
    q = pose.rotation
    x, y, z, w = q.tolist()
    u = np.array([x, y, z])
    points = box.get_contact_points_world()
    assert len(points) == 4 + 2 * 6 and {p.element_index for p in points} == {4, 5}  # the bottom face (y = -0.5)
    for p in points:
        local = np.asarray(list(p.parametric_coords)) @ vertices[faces[p.element_index]]
        rotated = local + 2.0 * np.cross(u, np.cross(u, local) + w * local)
        assert np.array(list(p.pos_a)) == pytest.approx(rotated + np.array(list(pose.translation)), abs=1e-12)
