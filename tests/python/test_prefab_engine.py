"""Prefabs in the engine: export of a live scene (rigid, soft, articulated and soft-skinned actors,
every constraint kind, pose controllers, gains and targets changed after creation) and its
faithful re-instantiation, constraint names resolved per prefab, nested prefab references with
placement, scale and names, path resolution, reference cycles, bad prefab files that leave the
scene untouched, failed and interrupted exports, saving and shallow loading, AddToSceneResult."""

import copy
import json
import math
import os
import subprocess
import sys
import time

import numpy as np
import pytest

import kelvo_physics_double as k
from test_soft_skinned_actors import grid, limb_params, nested_softs

P = k.prefab
ERROR_TEXT = r"^.+\(\d+\): "
EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")


@pytest.fixture
def ctx(no_context):
    k.initialize(0)
    yield


# ---- geometry -----------------------------------------------------------------------------------

BOX_FACES = [(0, 2, 1), (0, 3, 2), (4, 5, 6), (4, 6, 7), (0, 1, 5), (0, 5, 4),
             (2, 3, 7), (2, 7, 6), (1, 2, 6), (1, 6, 5), (0, 4, 7), (0, 7, 3)]


def box_corners(hx, hy, hz):
    return [(-hx, -hy, -hz), (hx, -hy, -hz), (hx, hy, -hz), (-hx, hy, -hz),
            (-hx, -hy, hz), (hx, -hy, hz), (hx, hy, hz), (-hx, hy, hz)]


def box_shape(hx, hy=None, hz=None):
    """A closed triangle mesh of a box centred at the origin."""
    corners = box_corners(hx, hy or hx, hz or hx)
    return k.create_tri_mesh_shape([c for p in corners for c in p], [i for f in BOX_FACES for i in f])


def write_box_obj(path, half):
    with open(path, "w") as f:
        for p in box_corners(half, half, half):
            f.write("v %r %r %r\n" % p)
        for a, b, c in BOX_FACES:
            f.write("f %d %d %d\n" % (a + 1, b + 1, c + 1))


CUBE_TETS = [0, 1, 3, 7, 0, 5, 1, 7, 0, 2, 3, 7, 0, 6, 2, 7, 0, 4, 5, 7, 0, 6, 4, 7]


def soft_cube_shape(side=0.2):
    coords = [side * ((c >> a) & 1) - side / 2 for c in range(8) for a in range(3)]
    return k.create_tet_mesh_shape(coords, CUBE_TETS)


def at(x=0.0, y=0.0, z=0.0):
    return k.TransformRT(translation=k.Real3(x, y, z))


def position(actor):
    t = actor.get_root_transform().translation
    return np.array([t[0], t[1], t[2]])


def write_json(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(data, f)
    return str(path)


# ---- export of a live scene, reloaded into a fresh one ------------------------------------------

def build_scene():
    """Ground, a box resting on it, a box dropped onto that one with their contact disabled, a box
    whose layer does not touch the ground, and a soft cube; solver and gravity changed."""
    scene = k.create_scene("original")
    scene.set_gravity(k.Real3(0.0, -9.0, 0.0))
    ground = scene.create_rigid_actor(name="ground", shape=box_shape(5.0, 0.5, 5.0), world_from_local=at(y=-0.5),
                                      is_static=True, layer="ground")
    lower = scene.create_rigid_actor(name="box", shape=box_shape(0.5), world_from_local=at(y=0.5), layer="a")
    upper = scene.create_rigid_actor(name="box", shape=box_shape(0.5), world_from_local=at(y=1.7), layer="a")
    ghost = scene.create_rigid_actor(name="ghost", shape=box_shape(0.3), world_from_local=at(x=2.0, y=0.4),
                                     layer="b")
    jelly = scene.create_soft_actor(k.SoftActorParams(name="jelly", shape=soft_cube_shape(),
                                                      world_from_local=at(x=-2.0, y=0.15), layer="a"))
    scene.enable_layer_contact_asymmetric("b", "ground", False)
    scene.enable_actor_contact_symmetric(lower.get_handle(), upper.get_handle(), False, k.IncludeNestedActors.NO)
    return scene, [ground, lower, upper, ghost, jelly]


def trajectory(actors, scene, steps=100, dt=0.01):
    out = []
    for _ in range(steps):
        scene.step(dt)
        out.append([tuple(position(a)) for a in actors])
    out.append(list(np.asarray(actors[-1].get_node_positions_local()).ravel()))
    return out


def test_exported_scene_reloads_and_steps_bit_identically(ctx, tmp_path):
    scene, actors = build_scene()
    P.export_scene(scene, "yard", str(tmp_path))
    folder = tmp_path / "yard"
    assert (folder / "yard.kelvo_scene").is_file()
    meshes = sorted(p.name for p in (folder / "generated_assets").iterdir())
    assert len(meshes) == 5 and all(m.endswith(".kelvo.h5") for m in meshes)

    prefab = P.load_from_file(str(folder / "yard.kelvo_scene"), str(tmp_path))
    assert [a.name for a in prefab.actors.rigid] == ["ground", "box", "box1", "ghost"]  # names made unique
    assert [a.name for a in prefab.actors.soft] == ["jelly"]
    assert all(a.shape_file.startswith("./generated_assets/") for a in prefab.actors.rigid)

    fresh = k.create_scene("copy")
    result = P.add_to_scene(prefab, fresh)
    copies = list(result.actors)
    assert [a.get_name() for a in copies] == ["ground", "box", "box1", "ghost", "jelly"]
    assert list(result.filter(k.ActorType.RIGID)) == copies[:4] and list(result.filter(k.ActorType.SOFT)) == copies[4:]
    assert fresh.get_gravity()[1] == -9.0  # scene settings applied
    assert not fresh.is_layer_contact_enabled("b", "ground") and fresh.is_layer_contact_enabled("ground", "b")

    original = trajectory(actors, scene)
    reloaded = trajectory(copies, fresh)
    assert original == reloaded  # same creation order: the same bits
    # The filters act as in the original: the dropped box passes through the lower one onto the
    # ground, and the box in layer "b" falls through the ground.
    final = reloaded[-2]
    assert final[2][1] == pytest.approx(0.5, abs=0.05)
    assert final[3][1] < -2.0


def build_mechanism():
    """Every kind a prefab carries: a static frame, a pendulum box on a spherical joint whose swing a
    rotation tracking and a rotation range hold back, a box pulled by a pivot spring and kept on a
    prismatic joint, a soft cube hung from the frame by a node and holding a second one by a node, a
    two-link articulated arm with a pose controller, a layer filter and an actor filter."""
    scene = k.create_scene("mechanism")
    frame = scene.create_rigid_actor(name="frame", shape=box_shape(0.2), world_from_local=at(y=2.0), is_static=True,
                                     layer="frame")
    bob = scene.create_rigid_actor(name="bob", shape=box_shape(0.1), world_from_local=at(x=0.6, y=2.0), layer="swing")
    sled = scene.create_rigid_actor(name="sled", shape=box_shape(0.15), world_from_local=at(x=-1.0, y=1.0))
    jelly = scene.create_soft_actor(k.SoftActorParams(name="jelly", shape=soft_cube_shape(),
                                                      world_from_local=at(x=1.5, y=1.2)))
    links = [k.ArticulatedLinkParams(parent_link=i - 1, shape=box_shape(0.05, 0.1, 0.05), density=500.0)
             for i in range(2)]
    joints = [k.ArticulatedJointParams(type=k.ArticulatedJointType.REVOLUTE, axis=k.Real3(0.0, 0.0, 1.0),
                                       parent_link_from_joint=at(y=0.0 if i == 0 else 0.2)) for i in range(2)]
    arm = scene.create_articulated_actor(name="arm", links=links, joints=joints, world_from_root=at(x=3.0, y=1.0),
                                         joint_velocities=[0.5, -0.25])
    gains = k.PoseTrackingParams(stiffness=5.0, damping=0.5)
    arm.add_articulated_pose_controller(k.PoseControllerParams(joint_tracking=[gains, gains]))
    blob = scene.create_soft_actor(k.SoftActorParams(name="blob", shape=soft_cube_shape(),
                                                     world_from_local=at(x=1.5, y=0.95)))
    # Created in the order of the prefab's constraint lists.
    scene.create_joint_rotation_range_constraint(actor_a=frame.get_handle(), actor_b=bob.get_handle(),
                                                 angle_range_z=k.Real2(-0.3, 0.3), stiffness=50.0)
    scene.create_joint_rotation_tracking_constraint(actor_a=frame.get_handle(), actor_b=bob.get_handle(),
                                                    stiffness=2.0, damping=0.1)
    scene.create_rigid_pivot_position_constraint(actor=sled.get_handle(), target_position=k.Real3(-1.0, 1.5, 0.0),
                                                 stiffness=200.0, damping=5.0)
    scene.create_rigid_prismatic_joint_constraint(actor_a=frame.get_handle(), actor_b=sled.get_handle(),
                                                  free_axis=k.Real3(0.0, 1.0, 0.0), min=-0.2, max=0.8,
                                                  stiffness=1e4)
    scene.create_rigid_spherical_joint_constraint(actor_a=frame.get_handle(), actor_b=bob.get_handle(),
                                                  local_pos_a=k.Real3(0.0, 0.0, 0.0),
                                                  local_pos_b=k.Real3(-0.6, 0.0, 0.0))
    scene.create_deformable_node_to_rigid_constraint(rigid_actor=frame.get_handle(), deformable_actor=jelly.get_handle(),
                                                     deformable_node_index=7, stiffness=1e4)
    scene.create_deformable_node_to_deformable_node_constraint(actor_a=jelly.get_handle(), actor_b=blob.get_handle(),
                                                               node_index_a=0, node_index_b=6, stiffness=1e3)
    scene.enable_layer_contact_symmetric("frame", "swing", False)
    scene.enable_actor_contact_symmetric(frame.get_handle(), sled.get_handle(), False, k.IncludeNestedActors.NO)
    return scene, [frame, bob, sled, jelly, arm, blob]


def motion(actors, scene, steps=100, dt=0.01):
    """Every actor's root position per step, then the soft nodes and the arm's joint pose."""
    out = []
    for _ in range(steps):
        scene.step(dt)
        out.append([tuple(position(a)) for a in actors])
    out.append(list(np.asarray(actors[3].get_node_positions_local()).ravel()))
    pose = np.zeros(2)
    actors[4].get_articulated_pose(pose)
    out.append(list(pose))
    return out


def test_exported_mechanism_with_constraints_and_controller_steps_bit_identically(ctx, tmp_path):
    scene, actors = build_mechanism()
    P.export_scene(scene, "mechanism", str(tmp_path))
    prefab = P.load_from_file(str(tmp_path / "mechanism" / "mechanism.kelvo_scene"), str(tmp_path))
    assert [a.name for a in prefab.actors.articulated] == ["arm"]
    assert [link.shape_file for link in prefab.actors.articulated[0].links] == [
        "./generated_assets/arm_.kelvo.h5", "./generated_assets/arm_1.kelvo.h5"]
    assert list(prefab.actors.articulated[0].joint_velocities) == [0.5, -0.25]
    assert [c.articulated_actor for c in prefab.controllers] == ["arm"]
    lists = prefab.constraints
    assert [(c.actor_name_a, c.actor_name_b) for c in lists.joint_rotation_tracking] == [("frame", "bob")]
    assert [(c.actor_name_a, c.actor_name_b) for c in lists.rigid_spherical_joint] == [("frame", "bob")]
    assert [c.actor_name for c in lists.rigid_pivot_position] == ["sled"]
    assert [(c.rigid_actor_name, c.deformable_actor_name, c.deformable_node_index)
            for c in lists.deformable_node_to_rigid] == [("frame", "jelly", 7)]

    fresh = k.create_scene("copy")
    result = P.add_to_scene(prefab, fresh)
    copies = {a.get_name(): a for a in result.actors}
    assert sorted(copies) == ["arm", "blob", "bob", "frame", "jelly", "sled"]
    C = k.ConstraintType
    assert type(result.constraints) is k.DynamicArrayConstraint
    assert [c.get_type() for c in result.constraints] == [
        C.JOINT_ROTATION_RANGE, C.JOINT_ROTATION_TRACKING, C.RIGID_PIVOT_POSITION, C.RIGID_PRISMATIC_JOINT,
        C.RIGID_SPHERICAL_JOINT, C.DEFORMABLE_NODE_TO_RIGID, C.DEFORMABLE_NODE_TO_DEFORMABLE_NODE]
    spherical = result.filter(C.RIGID_SPHERICAL_JOINT)
    assert type(spherical) is k.DynamicArrayConstraint
    assert len(spherical) == 1 and spherical[0].get_actor(1) is copies["bob"]
    assert fresh.get_num_constraints() == 7 and copies["arm"].has_articulated_pose_controller()
    assert not fresh.is_layer_contact_enabled("swing", "frame")

    original = motion(actors, scene)
    reloaded = motion([copies[n] for n in ("frame", "bob", "sled", "jelly", "arm", "blob")], fresh)
    assert original == reloaded
    # The joint keeps the bob at its arm's length from the frame (to the joint's stiffness).
    bob, frame = np.array(original[-3][1]), np.array(original[-3][0])
    assert np.linalg.norm(bob - frame) == pytest.approx(0.6, abs=0.01)


# ---- soft-skinned actors ------------------------------------------------------------------------

def tet_grid(lo, hi, n):
    return k.create_tet_mesh_shape(*grid(lo, hi, n))


def build_skinned_scene():
    """A ground box, then a two-link limb whose flesh (two soft pieces in layer "flesh") is tied to
    its bones, swinging from given joint velocities under a pose controller; created in the order in
    which a prefab instance creates its actors."""
    scene = k.create_scene("skinned")
    ground = scene.create_rigid_actor(name="ground", shape=box_shape(2.0, 0.1, 2.0), world_from_local=at(y=-0.5),
                                      is_static=True)
    links = [k.ArticulatedLinkParams(name=name, parent_link=parent, mass=1.0, center_of_mass=k.Real3(0.2, 0.0, 0.0),
                                     moment_of_inertia=k.Real6(1e-3, 0.0, 0.0, 0.015, 0.0, 0.015),
                                     shape=tet_grid((0.02, -0.025, -0.025), (0.38, 0.025, 0.025), (1, 1, 1)))
             for name, parent in (("upper", -1), ("lower", 0))]
    joints = [k.ArticulatedJointParams(type=k.ArticulatedJointType.REVOLUTE, axis=k.Real3(0.0, 0.0, 1.0),
                                       parent_link_from_joint=at(x=x)) for x in (0.0, 0.4)]
    skeleton = k.ArticulatedActorParams(name="limb", links=links, joints=joints, world_from_root=at(y=1.0),
                                        joint_velocities=[0.5, -1.0])
    material = k.SoftMaterialParams()
    material.type = k.SoftMaterialType.NEO_HOOKEAN
    material.neo_hookean.youngs_modulus = 1e5
    softs = [k.SoftActorParams(shape=tet_grid(lo, hi, n), material=material, has_gravity=False, layer="flesh")
             for lo, hi, n in [((0.0, -0.06, -0.06), (0.48, 0.06, 0.06), (4, 2, 2)),
                               ((0.52, -0.06, -0.06), (0.80, 0.06, 0.06), (3, 2, 2))]]
    limb = scene.create_soft_skinned_actor(skeleton_params=skeleton, soft_params=softs,
                                           soft_attach_links=["upper", "lower"], has_gravity=True, has_inertia=True,
                                           has_stress=True)
    gains = k.PoseTrackingParams(stiffness=50.0, damping=1.0)
    limb.add_articulated_pose_controller(k.PoseControllerParams(joint_tracking=[gains, gains]))
    return scene, ground, limb


def limb_motion(scene, limb, steps=100, dt=0.01):
    """Per step, the limb's link transforms and the world positions of its flesh nodes."""
    softs = nested_softs(scene)
    frames = k.DynamicArrayTransformRT([k.TransformRT()] * 2)
    out = []
    for _ in range(steps):
        scene.step(dt)
        limb.get_articulated_link_transforms(frames)
        out.append([tuple(list(f.rotation) + list(f.translation)) for f in frames])
        out.append([tuple(np.asarray(s.get_node_positions_local()).ravel()) for s in softs])
    return out


def test_exported_soft_skinned_actor_reloads_and_steps_bit_identically(ctx, tmp_path):
    scene, ground, limb = build_skinned_scene()
    P.export_scene(scene, "skinned", str(tmp_path))
    path = tmp_path / "skinned" / "skinned.kelvo_scene"
    prefab = P.load_from_file(str(path), "")
    assert [a.name for a in prefab.actors.rigid] == ["ground"]
    assert len(prefab.actors.soft) == 0 and len(prefab.actors.articulated) == 0  # the flesh goes with its limb
    (skinned,) = prefab.actors.soft_skinned
    assert skinned.skeleton_params.name == "limb" and list(skinned.skeleton_params.joint_velocities) == [0.5, -1.0]
    assert list(skinned.soft_attach_links) == ["upper", "lower"]
    assert (skinned.has_gravity, skinned.has_inertia, skinned.has_stress, skinned.enable_colliding_links) == (
        True, True, True, False)
    assert [(s.name, s.layer, s.has_gravity) for s in skinned.soft_params] == [("soft_0", "flesh", False),
                                                                             ("soft_1", "flesh", False)]
    assert [s.shape_file for s in skinned.soft_params] == ["./generated_assets/limb_soft_0.kelvo.h5",
                                                          "./generated_assets/limb_soft_1.kelvo.h5"]
    assert [c.articulated_actor for c in prefab.controllers] == ["limb"]

    fresh = k.create_scene("copy")
    result = P.add_to_scene(prefab, fresh)
    assert [a.get_name() for a in result.actors] == ["ground", "limb"]  # the nested soft actors are not listed
    copy_limb = result.actors[1]
    assert list(result.filter(k.ActorType.ARTICULATED)) == [copy_limb] and len(result.filter(k.ActorType.SOFT)) == 0
    # The ground, the limb, its two nested link actors and its two nested soft actors.
    assert fresh.get_num_actors() == 6 and copy_limb.has_articulated_pose_controller()
    assert [s.get_articulated_actor() for s in nested_softs(fresh)] == [copy_limb.get_handle()] * 2
    assert limb_motion(scene, limb) == limb_motion(fresh, copy_limb)


def test_flesh_bound_by_skinning_data_keeps_it_through_export(ctx, tmp_path):
    # Flesh blended across both bones by the skinning weights of its mesh (no attach links): the exported
    # mesh file carries them, so the copy is bound alike.
    scene = k.create_scene("blended")
    params = limb_params("blended", has_gravity=False)
    params["skeleton_params"].joint_velocities = [1.0, 2.0]
    limb = scene.create_soft_skinned_actor(**params)
    P.export_scene(scene, "blended", str(tmp_path))
    prefab = P.load_from_file(str(tmp_path / "blended" / "blended.kelvo_scene"), "")
    (skinned,) = prefab.actors.soft_skinned
    assert len(skinned.soft_attach_links) == 0
    fresh = k.create_scene("copy")
    copy_limb = P.add_to_scene(prefab, fresh).actors[0]
    (flesh,), (copy_flesh,) = nested_softs(scene), nested_softs(fresh)
    assert copy_flesh.get_mesh().skinning == flesh.get_mesh().skinning
    assert limb_motion(scene, limb, steps=20) == limb_motion(fresh, copy_limb, steps=20)


def test_soft_skinned_prefab_is_placed_and_scaled_as_a_whole(ctx, tmp_path):
    scene, ground, limb = build_skinned_scene()
    P.export_scene(scene, "skinned", str(tmp_path))
    path = str(tmp_path / "skinned" / "skinned.kelvo_scene")
    placed = k.create_scene("placed")
    result = P.add_to_scene(path, "", placed, P.PrefabParams(name="big", scale=2.0, translation=(3.0, 0.0, 0.0)))
    big = result.actors[1]
    assert big.get_name() == "big/limb"
    # Root and joints placed and scaled; the flesh, given in the root frame, scaled with them; its
    # density kept, so its mass grows with the volume.
    np.testing.assert_allclose(position(big), [3.0, 2.0, 0.0], atol=1e-12)
    frames = k.DynamicArrayTransformRT([k.TransformRT()] * 2)
    big.get_articulated_link_transforms(frames)
    np.testing.assert_allclose(list(frames[1].translation), [3.8, 2.0, 0.0], atol=1e-12)
    for small, large in zip(nested_softs(scene), nested_softs(placed)):
        np.testing.assert_allclose(np.asarray(large.get_node_positions_local()),
                                   2.0 * np.asarray(small.get_node_positions_local()), atol=1e-12)
        assert large.get_mass() == pytest.approx(8.0 * small.get_mass(), rel=1e-12)
    placed.step(0.01)

    # A soft-skinned actor goes whole: not alone, and not its nested soft actors alone.
    for actor in (limb, nested_softs(scene)[0]):
        with pytest.raises(k.Error, match="Soft-skinned actors .* cannot be exported on their own"):
            P.export_actor(actor, "part", str(tmp_path))
    P.export_scene_excluding(scene, "rest", str(tmp_path), [limb.get_handle()])
    rest = P.load_from_file(str(tmp_path / "rest" / "rest.kelvo_scene"), "")
    assert [a.name for a in rest.actors.rigid] == ["ground"] and len(rest.actors.soft) == 0
    assert len(rest.actors.soft_skinned) == 0 and len(rest.controllers) == 0


def build_target_scene():
    """Constraints and a pose controller whose gains and targets are changed after creation: a sled
    pulled to a moved pivot target, a crate held at a moved rigid target, a spinner turned to a new
    target rotation, a soft cube (of a stiffer material now) pinned by a moved node target and an arm
    with new controller gains and joint inertia."""
    scene = k.create_scene("targets")
    sled = scene.create_rigid_actor(name="sled", shape=box_shape(0.1), world_from_local=at(y=1.0))
    crate = scene.create_rigid_actor(name="crate", shape=box_shape(0.1), world_from_local=at(x=1.0, y=1.0))
    spinner = scene.create_rigid_actor(name="spinner", shape=box_shape(0.1), world_from_local=at(x=2.0, y=1.0))
    jelly = scene.create_soft_actor(k.SoftActorParams(name="jelly", shape=soft_cube_shape(),
                                                      world_from_local=at(x=-1.0, y=1.0)))
    links = [k.ArticulatedLinkParams(parent_link=i - 1, shape=box_shape(0.05, 0.1, 0.05), density=500.0)
             for i in range(2)]
    joints = [k.ArticulatedJointParams(type=k.ArticulatedJointType.REVOLUTE, axis=k.Real3(0.0, 0.0, 1.0),
                                       parent_link_from_joint=at(y=0.2 * i)) for i in range(2)]
    arm = scene.create_articulated_actor(name="arm", links=links, joints=joints, world_from_root=at(x=3.0, y=1.0))
    gains = k.PoseTrackingParams(stiffness=1.0, damping=0.1)
    arm.add_articulated_pose_controller(k.PoseControllerParams(joint_tracking=[gains, gains]))
    pivot = scene.create_rigid_pivot_position_constraint(actor=sled.get_handle(), target_position=k.Real3(0, 1, 0),
                                                         stiffness=100.0)
    held = scene.create_rigid_pivot_to_rigid_target_constraint(
        actor=crate.get_handle(), target_transform=at(x=1.0, y=1.0), stiffness=100.0)
    turned = scene.create_rigid_pivot_rotation_constraint(actor=spinner.get_handle(), stiffness=10.0)
    pin = scene.create_deformable_node_position_constraint(actor=jelly.get_handle(), node_index=7,
                                                           position=k.Real3(-0.9, 1.1, 0.1), stiffness=1e4)
    # Changed after creation: these are what the export must write.
    pivot.set_target_position(k.Real3(0.3, 1.2, -0.1))
    pivot.set_stiffness(300.0)
    pivot.set_damping(2.0 * math.sqrt(300.0 * sled.get_mass()))  # critically damped
    held.set_target_position(k.Real3(1.2, 1.1, 0.0))
    held.set_target_rotation(k.Quaternion(0.0, 0.0, math.sin(0.2), math.cos(0.2)))
    turned.set_target_rotation(k.Quaternion(0.0, math.sin(0.3), 0.0, math.cos(0.3)))
    turned.set_saturation(0.5)
    pin.set_target_position(k.Real3(-0.9, 1.3, 0.1))
    for c in (pivot, held, turned, pin):
        c.update_old_target()
    gains = k.PoseTrackingParams(stiffness=7.0, damping=0.7, saturation=2.0)
    arm.set_articulated_pose_controller_params(k.PoseControllerParams(joint_tracking=[gains, gains]))
    arm.set_articulated_joint_inertia_params([0.0, 0.02])
    material = jelly.get_soft_material_params()
    material.neo_hookean.youngs_modulus = 2.5e5
    jelly.set_soft_material_params(material)
    return scene, [sled, crate, spinner, jelly, arm]


def test_export_writes_gains_and_targets_changed_after_creation(ctx, tmp_path):
    scene, actors = build_target_scene()
    P.export_scene(scene, "targets", str(tmp_path))
    prefab = P.load_from_file(str(tmp_path / "targets" / "targets.kelvo_scene"), "")
    lists = prefab.constraints
    pivot = lists.rigid_pivot_position[0]
    assert list(pivot.target_position) == [0.3, 1.2, -0.1]
    critical = 2.0 * math.sqrt(300.0 * actors[0].get_mass())
    assert (pivot.stiffness, pivot.damping, pivot.saturation) == (300.0, critical, -1.0)
    held = lists.rigid_pivot_to_rigid_target[0].target_transform
    assert list(held.translation) == [1.2, 1.1, 0.0]
    np.testing.assert_allclose(list(held.rotation), [0.0, 0.0, math.sin(0.2), math.cos(0.2)], atol=1e-15)
    turned = lists.rigid_pivot_rotation[0]
    np.testing.assert_allclose(list(turned.target_rotation), [0.0, 0.6, 0.0], atol=1e-12)
    assert turned.saturation == 0.5
    assert list(lists.deformable_node_position[0].position) == [-0.9, 1.3, 0.1]
    assert [(g.stiffness, g.damping, g.saturation) for g in prefab.controllers[0].joint_tracking] == [(7.0, 0.7, 2.0)] * 2
    assert [j.inertia for j in prefab.actors.articulated[0].joints] == [None, 0.02]
    exported = prefab.actors.soft[0].material
    assert (exported.type, exported.neo_hookean.youngs_modulus) == (actors[3].get_soft_material_params().type, 2.5e5)

    # The re-created scene acts on those values: it follows the original (the rotation target
    # passes through a rotation vector, so to rounding, not bit for bit).
    fresh = k.create_scene("copy")
    copies = {a.get_name(): a for a in P.add_to_scene(prefab, fresh).actors}
    original = motion(actors, scene)
    reloaded = motion([copies[n] for n in ("sled", "crate", "spinner", "jelly", "arm")], fresh)
    for a, b in zip(original, reloaded):
        np.testing.assert_allclose(np.array(a, dtype=float), np.array(b, dtype=float), rtol=0, atol=1e-9)
    # The sled hangs below its moved target by its weight over the stiffness: critically damped, it
    # has come within 2 cm of that rest (about 5 % of its start offset) after 1 s.
    sled = copies["sled"]
    sag = -sled.get_mass() * fresh.get_gravity()[1] / 300.0
    np.testing.assert_allclose(position(sled), [0.3, 1.2 - sag, -0.1], atol=0.02)


def test_constraints_resolve_names_within_their_prefab(ctx, tmp_path):
    write_box_obj(tmp_path / "crate.obj", 0.25)
    part = {"actors": {"rigid": [{"name": "crate", "shape": "./crate.obj", "translation": [0.0, 1.0, 0.0]}]},
            "constraints": {"rigidPivotPosition": [{"actor": "crate", "targetPosition": [0.0, 1.0, 0.0],
                                                    "stiffness": 100.0}]}}
    write_json(tmp_path / "part.kelvo_scene", part)
    top = {"prefabs": [{"name": "left", "path": "./part.kelvo_scene"}, {"name": "right", "path": "./part.kelvo_scene"}],
           "constraints": {"rigidSphericalJoint": [{"actorA": "left/crate", "actorB": "right/crate"}]}}
    path = write_json(tmp_path / "top.kelvo_scene", top)
    scene = k.create_scene("names")
    result = P.add_to_scene(path, str(tmp_path), scene)
    assert [a.get_name() for a in result.actors] == ["left/crate", "right/crate"]
    pivots = list(result.filter(k.ConstraintType.RIGID_PIVOT_POSITION))
    assert [c.get_actor(0).get_name() for c in pivots] == ["left/crate", "right/crate"]
    joint = list(result.filter(k.ConstraintType.RIGID_SPHERICAL_JOINT))[0]
    assert [joint.get_actor(i).get_name() for i in (0, 1)] == ["left/crate", "right/crate"]
    # A nested prefab's constraint cannot reach an actor outside its own subtree.
    part["constraints"]["rigidPivotPosition"][0]["actor"] = "right/crate"
    write_json(tmp_path / "part.kelvo_scene", part)
    with pytest.raises(k.Error, match=r"part\.kelvo_scene', constraints\.rigidPivotPosition\[0\].*'right/crate' "
                                      r"matches no actor"):
        P.add_to_scene(path, str(tmp_path), scene)
    assert scene.get_num_actors() == 2 and scene.get_num_constraints() == 3


QZ45 = [0.0, 0.0, math.sin(math.pi / 8), math.cos(math.pi / 8)]  # 45 degrees about z
PIVOT_WORLD = [0.5 * math.cos(math.pi / 4), 1.0 + 0.5 * math.sin(math.pi / 4), 0.0]


@pytest.mark.parametrize("kind, entry", [
    ("rigidPivotPosition", {"actor": "crate", "localPosition": [0.5, 0.0, 0.0], "targetPosition": PIVOT_WORLD}),
    ("rigidPivotRotation", {"actor": "crate", "targetRotation": [0.0, 0.0, math.pi / 4]}),
])
def test_constraint_targets_follow_the_prefab_placement(ctx, tmp_path, kind, entry):
    """A target met by the actor in the prefab's frame is met wherever the prefab is placed."""
    write_box_obj(tmp_path / "crate.obj", 0.25)
    path = write_json(tmp_path / "held.kelvo_scene", {
        "actors": {"rigid": [{"name": "crate", "shape": "./crate.obj", "rotation": QZ45,
                              "translation": [0.0, 1.0, 0.0]}]},
        "constraints": {kind: [entry]}})
    quarter_y = (0.0, math.sin(math.pi / 4), 0.0, math.cos(math.pi / 4))
    for params in (P.PrefabParams(), P.PrefabParams(rotation=quarter_y, translation=(3.0, 0.0, -2.0)),
                   P.PrefabParams(scale=2.0, translation=(0.0, 4.0, 0.0))):
        scene = k.create_scene("placed")
        constraint = P.add_to_scene(path, str(tmp_path), scene, params).constraints[0]
        assert np.max(np.abs(constraint.get_deviation())) < 1e-12


def test_export_excluding_and_export_actor(ctx, tmp_path):
    scene, (ground, lower, upper, ghost, jelly) = build_scene()
    P.export_scene_excluding(scene, "part", str(tmp_path), [lower.get_handle(), ghost.get_handle()])
    part = P.load_from_file(str(tmp_path / "part" / "part.kelvo_scene"), "")
    assert [a.name for a in part.actors.rigid] == ["ground", "box"]
    # The disabled pair involved an excluded actor: only the layer entry is left.
    assert part.contact_filter.actor_contact_asymmetric is None
    P.export_scene_excluding(scene, "all", str(tmp_path), [])
    assert len(P.load_from_file(str(tmp_path / "all" / "all.kelvo_scene"), "").actors.rigid) == 4
    with pytest.raises(TypeError):
        P.export_scene_excluding(scene, "bad", str(tmp_path), [lower])
    with pytest.raises(TypeError):
        P.export_scene_excluding(scene, "bad", str(tmp_path), None)

    P.export_actor(upper, "crate", str(tmp_path))
    crate = P.load_from_file(str(tmp_path / "crate" / "crate.kelvo_scene"), "")
    assert [a.name for a in crate.actors.rigid] == ["crate"] and crate.contact_filter is None
    assert crate.actors.rigid[0].layer == "a"
    # The present contact layer is exported, not the one the actor was made with.
    jelly.set_contact_layer("moved")
    P.export_actor(jelly, "jelly", str(tmp_path))
    assert P.load_from_file(str(tmp_path / "jelly" / "jelly.kelvo_scene"), "").actors.soft[0].layer == "moved"
    fresh = k.create_scene("crate")
    made = P.add_to_scene(crate, fresh).actors[0]
    assert position(made).tolist() == position(upper).tolist()
    assert made.get_mass() == upper.get_mass()

    sphere = scene.create_rigid_actor(name="ball", shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.1))
    with pytest.raises(k.Error, match="implicit"):
        P.export_actor(sphere, "ball", str(tmp_path))
    for name in ("", "a/b", ".."):
        with pytest.raises(k.Error, match="not a valid folder name"):
            P.export_scene(scene, name, str(tmp_path))


def folder_files(folder):
    return {str(p.relative_to(folder)): p.read_bytes() for p in folder.rglob("*") if p.is_file()}


def test_failed_export_leaves_an_existing_folder_intact(ctx, tmp_path):
    scene, actors = build_scene()
    P.export_scene(scene, "yard", str(tmp_path))
    folder = tmp_path / "yard"
    # The prefab file's place is taken by a folder: the export fails once every mesh is written.
    (folder / "yard.kelvo_scene").unlink()
    (folder / "yard.kelvo_scene").mkdir()
    (folder / "yard.kelvo_scene" / "keep.txt").write_text("mine")
    before = folder_files(folder)
    scene.create_rigid_actor(name="extra", shape=box_shape(0.2), world_from_local=at(x=4.0, y=0.2))
    with pytest.raises(k.Error, match=ERROR_TEXT + ".*yard.kelvo_scene': a folder of that name is in the way"):
        P.export_scene(scene, "yard", str(tmp_path))
    assert folder_files(folder) == before  # same files, same bytes, no staged leftovers


def test_export_over_an_existing_one_never_writes_over_its_files(ctx, tmp_path):
    """Until the new prefab file is in place, the folder holds the previous export unchanged: new
    meshes take names no file has, and the previous export's meshes go once it is replaced."""
    scene, actors = build_scene()
    P.export_scene(scene, "yard", str(tmp_path))
    folder = tmp_path / "yard"
    (folder / "generated_assets" / "notes.txt").write_text("mine")
    old = P.load_from_file(str(folder / "yard.kelvo_scene"), "")
    old_meshes = {a.shape_file for a in list(old.actors.rigid) + list(old.actors.soft)}
    scene.create_rigid_actor(name="extra", shape=box_shape(0.2), world_from_local=at(x=4.0, y=0.2))
    P.export_scene(scene, "yard", str(tmp_path))
    new = P.load_from_file(str(folder / "yard.kelvo_scene"), "")
    new_meshes = {a.shape_file for a in list(new.actors.rigid) + list(new.actors.soft)}
    assert len(new_meshes) == 6 and not new_meshes & old_meshes
    assert sorted(folder_files(folder)) == sorted(["yard.kelvo_scene", "generated_assets/notes.txt"] +
                                                  [m[2:] for m in new_meshes])
    fresh = k.create_scene("copy")
    assert len(P.add_to_scene(new, fresh).actors) == 6


EXPORT_LOOP = """
import sys
import kelvo_physics_double as k
k.initialize(0)
scenes = []
for half in (0.1, 0.2):
    scene = k.create_scene("s")
    for i in range(40):
        scene.create_rigid_actor(name="box", shape=k.create_tri_mesh_shape(
            [c * half for c in %r], %r), world_from_local=k.TransformRT(translation=k.Real3(3.0 * i, 0.0, 0.0)))
    scenes.append(scene)
k.prefab.export_scene(scenes[0], "loop", sys.argv[1])
print("ready", flush=True)
while True:
    for scene in scenes[::-1]:
        k.prefab.export_scene(scene, "loop", sys.argv[1])
"""


@pytest.mark.parametrize("delay", [0.0, 0.03, 0.07, 0.12, 0.2, 0.3])
def test_an_export_killed_midway_leaves_a_consistent_prefab(ctx, tmp_path, delay):
    corners = [c for p in box_corners(1.0, 1.0, 1.0) for c in p]
    script = EXPORT_LOOP % (corners, [i for f in BOX_FACES for i in f])
    child = subprocess.Popen([sys.executable, "-c", script, str(tmp_path)], stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ))
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(delay)
    finally:
        child.kill()
        child.wait()
    # The prefab in place is one whole export: all small boxes or all large ones, every mesh there.
    prefab = P.load_from_file(str(tmp_path / "loop" / "loop.kelvo_scene"), "")
    masses = {round(a.get_mass(), 9) for a in P.add_to_scene(prefab, k.create_scene("check")).actors}
    assert len(masses) == 1 and len(prefab.actors.rigid) == 40


# ---- nested prefabs -----------------------------------------------------------------------------

def write_nested_prefabs(root):
    """parts/crate.kelvo_scene: one crate (its mesh next to it, "./"); main.kelvo_scene includes it
    twice, once by a "./" path and once by a root-relative path, with a contact filter between the
    two instances."""
    os.makedirs(root / "parts", exist_ok=True)
    write_box_obj(root / "parts" / "crate.obj", 0.25)
    write_json(root / "parts" / "crate.kelvo_scene", {
        "actors": {"rigid": [{"name": "crate", "shape": "./crate.obj", "translation": [1.0, 0.0, 0.0]},
                             {"name": "puck", "shape": "./crate.obj", "translation": [0.0, 3.0, 0.0], "mass": 2.0,
                              "centerOfMass": [0.0, 0.1, 0.0], "linearVelocity": [1.0, 0.0, 0.0]}]}})
    quarter = [0.0, math.sin(math.pi / 4), 0.0, math.cos(math.pi / 4)]  # 90 degrees about y
    return write_json(root / "main.kelvo_scene", {
        "actors": {"rigid": [{"name": "base", "shape": "./parts/crate.obj", "isStatic": True}]},
        "prefabs": [
            {"name": "left", "path": "./parts/crate.kelvo_scene", "translation": [-2.0, 0.0, 0.0]},
            {"name": "right", "path": "parts/crate.kelvo_scene", "translation": [2.0, 0.0, 0.0],
             "rotation": quarter, "scale": 2.0},
        ],
        "contactFilter": {"actorContactSymmetric": [{"enable": False, "actors": ["left/crate", "right/crate"]}]},
    })


def test_nested_references_place_scale_and_name_instances(ctx, tmp_path):
    main = write_nested_prefabs(tmp_path)
    prefab = P.load_from_file(main, str(tmp_path))
    scene = k.create_scene("nested")
    result = P.add_to_scene(prefab, scene, P.PrefabParams(name="inst", translation=(0.0, 5.0, 0.0)))
    names = [a.get_name() for a in result.actors]
    assert names == ["inst/left/crate", "inst/left/puck", "inst/right/crate", "inst/right/puck", "inst/base"]
    left, left_puck, right, right_puck, base = result.actors
    np.testing.assert_allclose(position(left), [-1.0, 5.0, 0.0], atol=1e-12)
    # The right instance turns its content by 90 degrees about y and doubles its size.
    np.testing.assert_allclose(position(right), [2.0, 5.0, -2.0], atol=1e-12)
    np.testing.assert_allclose(position(base), [0.0, 5.0, 0.0], atol=1e-12)
    assert right.get_mass() == pytest.approx(8.0 * left.get_mass(), rel=1e-12)  # density kept, volume x8
    # A given mass scales with the volume, the centre of mass with the size; velocities turn, unscaled.
    assert (left_puck.get_mass(), right_puck.get_mass()) == (2.0, 16.0)
    np.testing.assert_allclose(list(right_puck.get_rigid_center_of_mass_local()), [0.0, 0.2, 0.0], atol=1e-12)
    np.testing.assert_allclose(list(left_puck.get_linear_velocity()), [1.0, 0.0, 0.0], atol=1e-12)
    np.testing.assert_allclose(list(right_puck.get_linear_velocity()), [0.0, 0.0, -1.0], atol=1e-12)

    # The same prefab by path at half scale: shapes baked at the scale, placements scaled.
    again = P.add_to_scene(main, str(tmp_path), scene, P.PrefabParams(scale=0.5))
    small_left = again.actors[0]
    assert small_left.get_name() == "left/crate"
    assert small_left.get_mass() == pytest.approx(left.get_mass() / 8.0, rel=1e-12)
    np.testing.assert_allclose(position(small_left), [-0.5, 0.0, 0.0], atol=1e-12)
    with pytest.raises(k.Error, match="scale of exactly 1"):
        P.add_to_scene(prefab, scene, P.PrefabParams(scale=2.0))

    # A copy shares the loaded nested prefabs until its shapes are reloaded at another scale.
    bigger = copy.deepcopy(prefab)
    bigger.prefabs[0].scale = 3.0
    P.load_shapes(bigger, str(tmp_path))
    big_left = P.add_to_scene(bigger, scene).actors[0]
    again_left = P.add_to_scene(prefab, scene).actors[0]
    assert big_left.get_mass() == pytest.approx(27.0 * left.get_mass(), rel=1e-12)
    assert again_left.get_mass() == left.get_mass()
    # An unnormalized instance rotation turns without scaling.
    turned = P.add_to_scene(prefab, scene, P.PrefabParams(rotation=(0.0, 0.0, 0.0, 2.0))).actors[0]
    np.testing.assert_allclose(position(turned), [-1.0, 0.0, 0.0], atol=1e-12)


@pytest.mark.parametrize("input_path, root, prefab_file, expected", [
    ("/abs/mesh.obj", "/root", "/dir/p.kelvo_scene", "/abs/mesh.obj"),
    ("./mesh.obj", "/root", "/dir/sub/p.kelvo_scene", "/dir/sub/mesh.obj"),
    ("./mesh.obj", "/root", "", "/root/mesh.obj"),
    ("meshes/m.obj", "/root/", "/dir/p.kelvo_scene", "/root/meshes/m.obj"),
    ("meshes/m.obj", "", "/dir/p.kelvo_scene", "meshes/m.obj"),
])
def test_prefab_paths_resolve_by_their_form(input_path, root, prefab_file, expected):
    assert P.get_prefab_full_path(input_path, root, prefab_file) == expected


def test_reference_cycles_are_errors(ctx, tmp_path):
    write_json(tmp_path / "a.kelvo_scene", {"prefabs": [{"name": "b", "path": "./b.kelvo_scene"}]})
    write_json(tmp_path / "b.kelvo_scene", {"prefabs": [{"name": "a", "path": "./a.kelvo_scene"}]})
    write_json(tmp_path / "self.kelvo_scene", {"prefabs": [{"name": "me", "path": "self.kelvo_scene"}]})
    with pytest.raises(k.Error, match=ERROR_TEXT + ".*b.kelvo_scene.*prefabs\\[0\\].*must not reference itself"):
        P.load_from_file(str(tmp_path / "a.kelvo_scene"), str(tmp_path))
    with pytest.raises(k.Error, match="must not reference itself"):
        P.load_from_file(str(tmp_path / "self.kelvo_scene"), str(tmp_path))
    shallow = P.shallow_load_from_file(str(tmp_path / "a.kelvo_scene"))
    with pytest.raises(k.Error, match="must not reference itself"):
        P.load_nested_prefabs(shallow, str(tmp_path))


def test_saved_text_holds_only_the_top_level_and_loads_shallow(ctx, tmp_path):
    main = write_nested_prefabs(tmp_path)
    full = P.load_from_file(main, str(tmp_path))
    text = P.save_to_json_string(full)
    saved = json.loads(text)
    assert [a["name"] for a in saved["actors"]["rigid"]] == ["base"]
    assert [r["name"] for r in saved["prefabs"]] == ["left", "right"] and "actors" not in saved["prefabs"][0]
    shallow = P.shallow_load_from_json_string(text)
    scene = k.create_scene("s")
    with pytest.raises(k.Error, match="prefabs\\[0\\].*not loaded"):
        P.add_to_scene(shallow, scene)
    P.load_nested_prefabs(shallow, str(tmp_path))
    with pytest.raises(k.Error, match="shape is not loaded"):
        P.add_to_scene(shallow, scene)
    shapes = k.get_num_shapes()
    P.ensure_fully_loaded(shallow, str(tmp_path))
    assert k.get_num_shapes() == shapes + 5
    P.ensure_fully_loaded(shallow, str(tmp_path))  # nothing left to load
    assert k.get_num_shapes() == shapes + 5
    assert len(P.add_to_scene(shallow, scene).actors) == 5
    assert scene.get_num_actors() == 5

    # From JSON text, "./" paths resolve under the root; a nested file's own "./" paths in its folder.
    from_text = P.load_from_json_string(text, str(tmp_path))
    assert [a.get_name() for a in P.add_to_scene(from_text, scene).actors][-1] == "base"

    target = tmp_path / "new" / "deeper" / "saved.kelvo_scene"
    P.save_to_json_file(full, str(target))
    assert P.save_to_json_string(P.shallow_load_from_file(str(target))) == text

    # JSON holds no NaN: an Error, and the file in place stays as it was.
    full.actors.rigid[0].translation = k.Real3(math.nan, 0.0, 0.0)
    for save in (lambda: P.save_to_json_string(full), lambda: P.save_to_json_file(full, str(target))):
        with pytest.raises(k.Error, match=ERROR_TEXT + "The prefab holds a non-finite number"):
            save()
    assert P.save_to_json_string(P.shallow_load_from_file(str(target))) == text


# ---- bad prefab files ---------------------------------------------------------------------------

CRATE = {"name": "crate", "shape": "./crate.obj"}

BAD_PREFABS = [
    # (prefab JSON or raw text, what the message must name)
    ({"actors": {"rigid": [{"name": "crate", "shape": "./missing.obj"}]}},
     r"actors\.rigid\[0\] \('crate'\).*missing\.obj"),
    ({"actors": {"rigid": [CRATE]}, "contactFilter": {"actorContactSymmetric": [
        {"enable": False, "actors": ["crate", "ghost"]}]}},
     r"contactFilter\.actorContactSymmetric\[0\].*'ghost' matches no actor"),
    ({"actors": {"rigid": [CRATE, CRATE]}, "contactFilter": {"actorContactAsymmetric": [
        {"enable": False, "actors": ["crate", "crate"]}]}},
     r"contactFilter\.actorContactAsymmetric\[0\].*'crate' matches more than one actor"),
    ({"actors": {"rigid": [CRATE]}, "contactFilter": {"layerContactSymmetric": [
        {"enable": False, "layers": ["a", "b", "c"]}]}},
     r"contactFilter\.layerContactSymmetric\[0\].*exactly 2 layers"),
    ({"actors": {"rigid": [{"name": "crate", "shape": "./crate.obj", "isStatic": "yes"}]}},
     r"actors\.rigid\[0\]\.isStatic"),
    ({"actors": {"rigid": [{"name": "crate", "shape": "./crate.obj", "sahpe": "x"}]}},
     r"actors\.rigid\[0\]\.sahpe"),
    ({"actors": {"rigid": "crate"}}, r"'actors\.rigid'"),
    ('{"actors": {"rigid": [{"name": "crate", "shape": "./cra', r"not valid JSON"),
    ("[1, 2]", r"does not hold a JSON object"),
    # The engine refuses the second actor: found before the first one is created.
    ({"actors": {"rigid": [CRATE, {"name": "slippery", "shape": "./crate.obj",
                                   "contact": {"coulombFrictionCoefficient": -1.0}}]}},
     r"actors\.rigid\[1\] \('slippery'\).*Coulomb friction"),
    ({"actors": {"rigid": [{"name": "crate", "shape": "./crate.obj", "scale": [1.0, 0.0, 1.0]}]}},
     r"actors\.rigid\[0\] \('crate'\).*scale must be finite and non-zero"),
    ({"actors": {"soft": [{"name": "jelly", "shape": "./crate.obj", "scale": [-1.0, 1.0, 1.0]}]}},
     r"actors\.soft\[0\] \('jelly'\).*scale must be finite and strictly positive"),
    ({"actors": {"articulated": [{"name": "arm"}]}}, r"actors\.articulated\[0\] \('arm'\).*at least one link"),
    ({"actors": {"articulated": [{"name": "arm", "links": [{"shape": "./missing.obj"}]}]}},
     r"actors\.articulated\[0\] \('arm'\), links\[0\].*missing\.obj"),
    ({"actors": {"softSkinned": [{}]}}, r"actors\.softSkinned\[0\] \(''\).*non-Hard joint"),
    ({"actors": {"softSkinned": [{"skeletonParams": {"name": "limb"}, "softParams": [
        {"name": "flesh", "shape": "./crate.obj", "scale": [1.0, 2.0, 1.0]}]}]}},
     r"actors\.softSkinned\[0\] \('limb'\), softParams\[0\] \('flesh'\).*uniform"),
    ({"actors": {"softSkinned": [{"skeletonParams": {"name": "limb"}, "softParams": [{"name": "flesh"}]}]}},
     r"actors\.softSkinned\[0\] \('limb'\), softParams\[0\] \('flesh'\).*no shape file"),
    ({"constraints": {"rigidSphericalJoint": [{}]}}, r"constraints\.rigidSphericalJoint\[0\].*'' matches no actor"),
    ({"actors": {"rigid": [CRATE]}, "constraints": {"rigidPivotPosition": [{"actor": "nobody"}]}},
     r"constraints\.rigidPivotPosition\[0\].*'nobody' matches no actor"),
    ({"actors": {"rigid": [CRATE, {"name": "lid", "shape": "./crate.obj"}]}, "constraints": {"rigidSphericalJoint": [
        {"actorA": "crate", "actorB": "lid"}, {"actorA": "crate", "actorB": "box"}]}},
     r"constraints\.rigidSphericalJoint\[1\].*'box' matches no actor"),
    # Refused by the engine once the actors and the first constraint exist: all of it is undone.
    ({"actors": {"rigid": [CRATE]}, "constraints": {"rigidPivotPosition": [
        {"actor": "crate"}, {"actor": "crate", "stiffness": -1.0}]}},
     r"constraints\.rigidPivotPosition\[1\].*[Ss]tiffness"),
    ({"actors": {"rigid": [CRATE]}, "controllers": [{"articulatedActor": "arm"}]},
     r"controllers\[0\].*'arm' matches no actor"),
    ({"actors": {"rigid": [CRATE]}, "controllers": [{"articulatedActor": "crate"}]}, r"controllers\[0\]: "),
    ({"actors": {"rigid": [CRATE]}, "prefabs": [{"name": "n", "path": "./ok.kelvo_scene", "scale": 0.0}]},
     r"prefabs\[0\] \('n'\).*strictly positive"),
    ({"prefabs": [{"name": "n", "path": "./missing.kelvo_scene"}]}, r"missing\.kelvo_scene.*File not found"),
]


@pytest.mark.parametrize("content, entry", BAD_PREFABS)
def test_bad_prefab_files_name_file_and_entry_and_add_nothing(ctx, tmp_path, content, entry):
    write_box_obj(tmp_path / "crate.obj", 0.25)
    write_json(tmp_path / "ok.kelvo_scene", {"actors": {"rigid": [CRATE]}})
    path = tmp_path / "bad.kelvo_scene"
    path.write_text(content if isinstance(content, str) else json.dumps(content))

    scene = k.create_scene("victim")
    keep = scene.create_rigid_actor(name="keep", shape=box_shape(0.5), layer="old")
    scene.enable_layer_contact_symmetric("old", "other", False)
    state, layers = k.DynamicArrayUint8(), []
    scene.capture_state_to_bytes(state)
    scene.enumerate_contact_layer_names(layers.append)
    gravity, shapes = list(scene.get_gravity()), k.get_num_shapes()

    with pytest.raises(k.Error, match=ERROR_TEXT + ".*bad\\.kelvo_scene.*" + entry):
        P.add_to_scene(str(path), str(tmp_path), scene)

    after, names = k.DynamicArrayUint8(), []
    scene.capture_state_to_bytes(after)
    scene.enumerate_contact_layer_names(names.append)
    assert scene.get_num_actors() == 1 and scene.get_actor(keep.get_handle()) is keep
    assert scene.get_num_constraints() == 0
    assert list(after) == list(state) and names == layers and list(scene.get_gravity()) == gravity
    assert k.get_num_shapes() == shapes  # shapes loaded for the attempt are released


def test_new_layers_must_fit_beside_the_scenes_own(ctx, tmp_path):
    write_box_obj(tmp_path / "crate.obj", 0.25)
    scene = k.create_scene("full")
    for i in range(30):  # with the default layer, 31 of 32 in use
        scene.enable_layer_contact_asymmetric("L%d" % i, "L0", False)
    two = write_json(tmp_path / "two.kelvo_scene", {"actors": {"rigid": [
        {"name": "a", "shape": "./crate.obj", "layer": "new1"}, {"name": "b", "shape": "./crate.obj", "layer": "new2"}]}})
    with pytest.raises(k.Error, match="2 new contact layers; the scene has room for 1"):
        P.add_to_scene(two, str(tmp_path), scene)
    assert scene.get_num_actors() == 0 and scene.get_num_contact_layers() == 30  # named layers only
    one = write_json(tmp_path / "one.kelvo_scene", {"actors": {"rigid": [
        {"name": "a", "shape": "./crate.obj", "layer": "new1"}, {"name": "b", "shape": "./crate.obj", "layer": "L3"}]}})
    assert len(P.add_to_scene(one, str(tmp_path), scene).actors) == 2


def test_bad_json_text_and_missing_file(ctx, tmp_path):
    with pytest.raises(k.Error, match=ERROR_TEXT + "The prefab \\(JSON text\\) has an entry .*'prefabs\\[0\\]\\.scale'"):
        P.shallow_load_from_json_string('{"prefabs": [{"scale": "big"}]}')
    with pytest.raises(k.Error, match=ERROR_TEXT + "Cannot read the prefab file '.*nowhere.kelvo_scene': File not found"):
        P.load_from_file(str(tmp_path / "nowhere.kelvo_scene"), "")
    with pytest.raises(TypeError):
        P.add_to_scene(None, k.create_scene("x"))
    with pytest.raises(k.Error, match="The scene is None"):
        P.add_to_scene(P.ScenePrefab(), None)


# ---- AddToSceneResult ---------------------------------------------------------------------------

def test_add_to_scene_result_members(ctx):
    result = P.AddToSceneResult()
    assert len(result.actors) == 0 and len(result.constraints) == 0
    assert len(result.filter(k.ActorType.RIGID)) == 0 and len(result.filter(k.ConstraintType.NONE)) == 0
    with pytest.raises(TypeError, match=r"^AddToSceneResult cannot be copied because it contains non-owning members "
                                        r"\(Span, StringView, or pointer\)\.$"):
        copy.copy(result)
    with pytest.raises(TypeError, match="Shallow copy is not currently allowed either, to prevent mistakes."):
        copy.deepcopy(result)
    scene = k.create_scene("r")
    a = scene.create_rigid_actor(name="a", shape=box_shape(0.5))
    b = scene.create_soft_actor(k.SoftActorParams(name="b", shape=soft_cube_shape(), world_from_local=at(x=3.0)))
    made = P.AddToSceneResult(actors=[a, b, a])
    assert [x.get_name() for x in made.actors] == ["a", "b", "a"]
    assert list(made.filter(k.ActorType.SOFT)) == [b]
    with pytest.raises(TypeError):
        made.filter(1)
    with pytest.raises(TypeError):
        P.AddToSceneResult(actors=None)


# ---- the example ---------------------------------------------------------------------------------

def test_prefab_example_runs():
    script = os.path.join(EXAMPLES, "prefab_scene.py")
    done = subprocess.run([sys.executable, script], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert "resting" in done.stdout
