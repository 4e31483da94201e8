"""Views of engine memory outlive the objects they were taken from: a span or view record an actor,
constraint or shape handed out (and every NumPy array or buffer made from it) keeps the memory it
points into until the last of them goes. Destroying the owner, its scene or the whole context
meanwhile leaves the view with the last values; it never reads memory the engine gave back."""
import gc

import numpy as np
import pytest

import kelvo_physics_double as k

X = k.experimental
CUBE_TETS = [0, 1, 3, 7, 0, 5, 1, 7, 0, 2, 3, 7, 0, 6, 2, 7, 0, 4, 5, 7, 0, 6, 4, 7]
BOX_FACES = [0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 2, 3, 7, 2, 7, 6, 1, 2, 6, 1, 6, 5, 0, 4, 7, 0, 7, 3]
RECORD_FIELDS = {
    k.MeshDataView: ("coordinates", "connectivity"),
    k.SdfDistances: ("sample_indices", "world_positions", "distances", "distance_grads"),
    k.ArticulatedShapeInfo: ("root_from_links_at_rest", "link_names", "parents", "joint_axes", "joint_names"),
}


def cube_coordinates(lift=0.0):
    return [0.2 * ((c >> a) & 1) - 0.1 + (lift if a == 1 else 0.0) for c in range(8) for a in range(3)]


def soft_cube(scene, lift=0.0, *queries):
    # The shape handle is not kept: the actor is the last owner of its shape data.
    soft = scene.create_soft_actor(shape=k.create_tet_mesh_shape(cube_coordinates(lift), CUBE_TETS))
    for query in queries:
        soft.register_query(query)
    return soft


def ground(scene):
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)


def stepped(scene, actor, steps=3):
    for _ in range(steps):
        scene.step(0.01)
    return actor


def resting_soft(scene, *queries):
    ground(scene)
    return stepped(scene, soft_cube(scene, 0.1, *queries))


def resting_box(scene, query):
    ground(scene)
    box = scene.create_rigid_actor(shape=k.create_model_shape(box=k.Box(half_extents=k.Real3(0.5, 0.5, 0.5))),
                                   world_from_local=k.TransformRT(translation=k.Real3(0, 0.5, 0)))
    box.register_query(query)
    return stepped(scene, box)


def held_soft(scene):
    soft = soft_cube(scene)
    soft.add_boundary_condition_dofs_world([0, 1, 2, 21, 22, 23], [0.5, -0.25, 0.125, 2.0, 2.5, 3.0])
    return soft


def held_rigid(scene):
    rigid = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.1))
    rigid.add_boundary_condition_dofs_world([0, 1, 2], [1.5, -2.5, 3.5])
    return rigid


def box_rigid(scene):
    half = [0.5 * c for p in [(-1, -1, -1), (1, -1, -1), (1, 1, -1), (-1, 1, -1), (-1, -1, 1), (1, -1, 1),
                              (1, 1, 1), (-1, 1, 1)] for c in p]
    return scene.create_rigid_actor(shape=k.create_tri_mesh_shape(half, BOX_FACES))


def rod(scene):
    nodes = [k.Real3(i / 6, 0.0, 0.0) for i in range(7)]
    shape = k.create_model_shape(X.generate_tubular_rod_model_data(nodes, [k.Real3(0, 0, 1)] * 6, 0.02, 6, False))
    return stepped(scene, X.create_rod_actor(scene, X.RodActorParams(shape=shape)))


def arm(scene, controlled=False):
    link = lambda parent: k.ArticulatedLinkParams(
        parent_link=parent, mass=1.0, shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.05),
        center_of_mass=k.Real3(0.0, 0.1, 0.0), moment_of_inertia=k.Real6(1e-3, 0, 0, 1e-3, 0, 1e-3))
    joint = lambda y: k.ArticulatedJointParams(type=k.ArticulatedJointType.REVOLUTE, axis=k.Real3(0, 0, 1),
                                               parent_link_from_joint=k.TransformRT(translation=k.Real3(0, y, 0)))
    actor = scene.create_articulated_actor(links=[link(-1), link(0)], joints=[joint(0.0), joint(0.2)],
                                           joint_velocities=[0.5, -0.25])
    if controlled:
        actor.add_articulated_pose_controller(k.PoseControllerParams())
        actor.register_query(k.QueryType.ARTICULATED_CONTROLLER_FORCE)
        actor.set_articulated_target_pose([0.3, -0.2])
        stepped(scene, actor)
    return actor


def pivot(scene, *queries):
    body = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.1),
                                    world_from_local=k.TransformRT(translation=k.Real3(0, 1, 0)))
    c = scene.create_rigid_pivot_position_constraint(actor=body.get_handle(), target_position=k.Real3(0, 1.1, 0),
                                                     stiffness=1e3, damping=10.0)
    for query in queries:
        c.register_query(query)
    return stepped(scene, c)


def rotation_range(scene):
    anchor = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.05), is_static=True)
    bob = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.1),
                                   world_from_local=k.TransformRT(translation=k.Real3(1, 0, 0)))
    return scene.create_joint_rotation_range_constraint(actor_a=anchor.get_handle(), actor_b=bob.get_handle(),
                                                        angle_range_z=k.Real2(-0.5, 0.75))


Q = k.QueryType
# (owner, view) per kind of view an engine object hands out: its owner is made in a fresh scene.
VIEWS = {
    "soft node positions": (soft_cube, lambda a: a.get_node_positions_local()),
    "soft displacements": (lambda s: resting_soft(s), lambda a: a.get_displacements()),
    "soft surface node positions": (lambda s: resting_soft(s, Q.SURFACE_NODE_POSITIONS),
                                    lambda a: a.get_surface_mesh_node_positions_local()),
    "soft surface node normals": (lambda s: resting_soft(s, Q.SURFACE_NODE_NORMALS),
                                  lambda a: a.get_surface_mesh_node_normals_local()),
    "soft deformation gradients": (lambda s: resting_soft(s, Q.ELEMENTS_DEFORMATION_GRADIENT),
                                   lambda a: a.get_elements_deformation_gradient()),
    "soft contact points": (lambda s: resting_soft(s, Q.CONTACT_POINTS), lambda a: a.get_contact_points_world()),
    "soft node contact forces": (lambda s: resting_soft(s, Q.NODE_CONTACT_FORCES),
                                 lambda a: a.get_node_contact_forces_world()),
    "soft boundary-condition indices": (held_soft, lambda a: a.get_boundary_condition_dof_indices()),
    "soft boundary-condition values": (held_soft, lambda a: a.get_boundary_condition_dof_values_world()),
    "soft mesh": (soft_cube, lambda a: a.get_mesh()),
    "soft surface mesh": (soft_cube, lambda a: a.get_surface_mesh()),
    "rigid boundary-condition values": (held_rigid, lambda a: a.get_boundary_condition_dof_values_world()),
    "rigid contact points": (lambda s: resting_box(s, Q.CONTACT_POINTS), lambda a: a.get_contact_points_world()),
    "rigid sdf distances": (lambda s: resting_box(s, Q.SDF_DISTANCES), lambda a: a.get_sdf_distances()),
    "rigid surface mesh": (box_rigid, lambda a: a.get_surface_mesh()),
    "rod node positions": (rod, lambda a: a.get_node_positions_local()),
    "rod displacements": (rod, lambda a: a.get_displacements()),
    "articulated friction": (arm, lambda a: a.get_articulated_joint_friction_params()),
    "articulated inertia": (arm, lambda a: a.get_articulated_joint_inertia_params()),
    "articulated controller force": (lambda s: arm(s, True), lambda a: a.get_articulated_controller_force()),
    "articulated shape info": (arm, lambda a: a.get_articulated_shape_info()),
    "constraint force": (lambda s: pivot(s, Q.CONSTRAINT_FORCE), lambda c: c.get_force()),
    "constraint dof indices": (pivot, lambda c: c.get_dof_indices_for_actor(0)),
    "constraint limits": (rotation_range, lambda c: c.get_limit_max_values()),
}


def destroy(scene, owner):
    if isinstance(owner, k.Constraint):
        scene.destroy_constraint(owner)
    else:
        scene.destroy_actor(owner)


ENDINGS = {
    "owner destroyed": destroy,
    "scene destroyed": lambda scene, owner: k.destroy_scene(scene),
    "context shut down": lambda scene, owner: k.shutdown(),
}


def plain(value):
    """A record element of a span (a contact point, friction parameters) as plain values, field by field."""
    if isinstance(value, (bool, int, float, str)):
        return value
    if hasattr(value, "__array__"):
        return np.array(value).tolist()
    fields = [name for name in dir(value) if not name.startswith("_") and not callable(getattr(value, name))]
    return {name: plain(getattr(value, name)) for name in fields} if fields else str(value)


def values(view):
    """What a view shows, as plain Python values."""
    if type(view) in RECORD_FIELDS:
        return {name: values(getattr(view, name)) for name in RECORD_FIELDS[type(view)]}
    if hasattr(view, "__array__"):
        return np.array(view).tolist()
    return [plain(item) for item in view]


def reuse_freed_memory():
    """Makes the heap hand the freed blocks out again, filled with other values."""
    if not k.is_initialized():
        k.initialize(0)
    scene = k.create_scene("reuse")
    for lift in range(8):
        stepped(scene, soft_cube(scene, 3.0 + lift), 1)
        pivot(scene, Q.CONSTRAINT_FORCE)
        arm(scene, True)
    junk = [bytearray(b"\xa5" * n) for n in range(8, 4096, 24)]
    del junk
    k.destroy_scene(scene)


@pytest.mark.parametrize("ending", ENDINGS, ids=list(ENDINGS))
@pytest.mark.parametrize("kind", VIEWS, ids=list(VIEWS))
def test_views_keep_the_last_values_after_their_owner_is_gone(no_context, kind, ending):
    make, take = VIEWS[kind]
    k.initialize(0)
    scene = k.create_scene("views")
    owner = make(scene)
    view = take(owner)
    before = values(view)
    assert before and (not isinstance(before, dict) or any(before.values())), "the case must view something"
    exports = []
    if hasattr(view, "__array__"):
        exports = [np.asarray(view), memoryview(view)]
    gc.collect()
    ENDINGS[ending](scene, owner)
    del owner, scene
    gc.collect()
    reuse_freed_memory()
    assert values(view) == before
    for export in exports:
        assert np.asarray(export).ravel().tolist() == np.asarray(before).ravel().tolist()
    # Views of engine memory stay read-only.
    if exports:
        with pytest.raises(TypeError):
            view[0] = view[0]
        with pytest.raises(ValueError):
            exports[0][0] = 0
    assert values(view) == before


def test_a_view_taken_after_the_owner_is_gone_is_refused_and_older_views_stay(no_context):
    k.initialize(0)
    scene = k.create_scene("views")
    soft = soft_cube(scene)
    positions = soft.get_node_positions_local()
    array = np.asarray(positions)
    before = array.tolist()
    np.testing.assert_allclose(before, cube_coordinates(), atol=1e-15)
    scene.destroy_actor(soft)
    with pytest.raises(k.Error, match="The actor has been destroyed."):
        soft.get_node_positions_local()
    reuse_freed_memory()
    assert array.tolist() == before
    # A span of the dead actor's memory is still an argument like any other: it is read, not freed.
    other = soft_cube(scene, 1.0)
    other.set_node_positions_local(positions)
    np.testing.assert_allclose(np.asarray(other.get_node_positions_local()), before, atol=1e-15)


def test_outgrown_boundary_condition_storage_stays_readable_through_old_views(no_context):
    # Adding conditions moves the listing to larger storage; a view of the old listing keeps its entries.
    k.initialize(0)
    scene = k.create_scene("views")
    soft = soft_cube(scene)
    rigid = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.1))
    # A soft actor takes whole nodes (3 DoFs), a rigid one its centre-of-mass DoFs one by one.
    for actor, dofs in ((soft, lambda n: [3 * (n % 8), 3 * (n % 8) + 1, 3 * (n % 8) + 2]), (rigid, lambda n: [n % 3])):
        width = len(dofs(0))
        actor.add_boundary_condition_dofs_world(dofs(0), [0.5] * width)
        first = actor.get_boundary_condition_dof_values_world()
        for n in range(1, 40):
            actor.add_boundary_condition_dofs_world(dofs(n), [0.5 + n] * width)
        reuse_freed_memory()
        assert list(first) == [0.5] * width
        assert list(actor.get_boundary_condition_dof_values_world()) == [0.5 + n for n in range(40) for _ in range(width)]
