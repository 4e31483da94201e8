"""Actors from Python: identity, contact parameters, transforms, mass properties and velocities."""
import math
import re

import pytest

import kelvo_physics_double as k

ERROR_TEXT = r"^.+\(\d+\): "


@pytest.fixture
def scene(no_context):
    k.initialize(0)
    yield k.create_scene("actors")


def sphere(scene, radius=0.5, center=(0, 0, 0), **kw):
    return scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(*center), radius), **kw)


def test_identity(scene):
    with pytest.raises(TypeError, match="No constructor defined!$"):
        k.Actor()
    a = sphere(scene, name="ball")
    assert a.get_scene() is scene and scene.get_actor(a.get_handle()) is a
    assert a.get_name() == "ball" and sphere(scene).get_name() == ""
    assert a.get_type() == k.ActorType.RIGID and a.get_type() is not a.get_type()
    assert a.is_static() is False and a.has_root_transform() is True
    assert a.get_collider_type() == k.ColliderType.SPHERE
    floor = scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
    assert floor.get_collider_type() == k.ColliderType.PLANE and floor.is_static()
    assert a.get_convergence_status() == k.ConvergenceStatus.NONE
    scene.step(0.01)
    assert a.get_convergence_status() == k.ConvergenceStatus.CONVERGED
    assert floor.get_convergence_status() == k.ConvergenceStatus.NONE
    handle = a.get_handle()
    del a
    again = scene.get_actor(handle)
    assert again.get_name() == "ball"


def test_contact_params(scene):
    a = sphere(scene)
    params = a.get_contact_params()
    assert params.coulomb_friction_coefficient == 0.5
    params.coulomb_friction_coefficient = 0.9
    assert a.get_contact_params().coulomb_friction_coefficient == 0.5
    a.set_contact_params(params)
    assert a.get_contact_params().coulomb_friction_coefficient == 0.9
    params.coulomb_friction_coefficient = -1.0
    with pytest.raises(k.Error, match=ERROR_TEXT + "The friction coefficient must be non-negative"):
        a.set_contact_params(params)
    assert a.get_contact_params().coulomb_friction_coefficient == 0.9
    with pytest.raises(TypeError):
        a.set_contact_params(None)


def test_transforms(scene):
    turned = k.Quaternion(0, math.sin(0.25), 0, math.cos(0.25))
    pose = k.TransformRT(rotation=turned, translation=k.Real3(1, 2, 3))
    a = sphere(scene, center=(0.5, 0, 0), world_from_local=pose, has_gravity=False)  # centre off the origin
    root = a.get_root_transform()
    assert [root.translation[i] for i in range(3)] == pytest.approx([1, 2, 3], abs=1e-12)
    com_local = a.get_rigid_center_of_mass_local()
    assert [com_local[i] for i in range(3)] == pytest.approx([0.5, 0, 0], abs=1e-12)
    com = a.get_center_of_mass_transform()
    moved = [x for x in (com.translation[0], com.translation[1], com.translation[2])]
    assert moved == pytest.approx([1 + 0.5 * math.cos(0.5), 2, 3 - 0.5 * math.sin(0.5)], abs=1e-12)
    assert list(com.rotation) == pytest.approx(list(turned))
    a.set_root_transform(k.TransformRT(translation=k.Real3(0, 10, 0)))
    assert a.get_root_transform().translation == k.Real3(0, 10, 0)
    a.set_center_of_mass_transform(k.TransformRT(translation=k.Real3(0, 5, 0)))
    assert list(a.get_center_of_mass_transform().translation) == [0, 5, 0]
    assert a.get_root_transform().translation[1] == 5.0 and a.get_root_transform().translation[0] == -0.5
    with pytest.raises(TypeError):
        a.set_root_transform(None)
    with pytest.raises(k.Error, match="finite"):
        a.set_root_transform(k.TransformRT(translation=k.Real3(math.nan, 0, 0)))


def test_mass_properties(scene):
    r = 0.5
    a = sphere(scene, radius=r)
    mass = 1000.0 * 4 / 3 * math.pi * r ** 3
    assert a.get_mass() == pytest.approx(mass) and a.get_density() == pytest.approx(1000.0)
    inertia = a.get_rigid_moment_of_inertia_local()
    assert list(inertia) == pytest.approx([0.4 * mass * r * r, 0, 0, 0.4 * mass * r * r, 0, 0.4 * mass * r * r])
    a.set_density(500.0)
    assert a.get_mass() == pytest.approx(mass / 2)
    with pytest.raises(k.Error, match="The density must be positive"):
        a.set_density(-1.0)
    with pytest.raises(TypeError):
        a.set_density("heavy")
    a.set_inertia_properties(2.0, k.Real3(0.1, 0, 0), k.Real6(1, -0.1, 0, 2, 0, 3))
    assert a.get_mass() == 2.0 and list(a.get_rigid_center_of_mass_local()) == pytest.approx([0.1, 0, 0])
    assert list(a.get_rigid_moment_of_inertia_local()) == pytest.approx([1, -0.1, 0, 2, 0, 3])
    a.set_inertia_properties(mass=3.0, center_of_mass=[0, 0, 0], moment_of_inertia=[1, 0, 0, 1, 0, 1])
    assert a.get_mass() == 3.0
    with pytest.raises(k.Error, match="The mass must be positive"):
        a.set_inertia_properties(0.0, k.Real3(0, 0, 0), k.Real6(1, 0, 0, 1, 0, 1))
    with pytest.raises(k.Error, match="Elastic energy is only supported"):
        a.get_elastic_energy()
    box = scene.create_rigid_actor(shape=k.create_model_shape(box=k.Box(half_extents=k.Real3(1, 2, 3))), mass=6.0)
    ixx = 6.0 * (4 * 4 + 6 * 6) / 12  # m (b^2 + c^2) / 12 with full extents 2, 4, 6
    assert box.get_rigid_moment_of_inertia_local()[0] == pytest.approx(ixx)


def test_static_actors(scene):
    floor = scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
    for call in (floor.get_mass, floor.get_density, floor.get_rigid_moment_of_inertia_local,
                 floor.get_rigid_center_of_mass_local, floor.get_center_of_mass_transform):
        with pytest.raises(k.Error, match=ERROR_TEXT + "The operation is not supported for static actors"):
            call()
    floor.set_velocity(k.Real3(0, 0, 0), k.Real3(0, 0, 0))
    with pytest.raises(k.Error, match="A static body only takes a zero velocity"):
        floor.set_velocity(k.Real3(1, 0, 0), k.Real3(0, 0, 0))
    assert floor.get_linear_velocity() == k.Real3(0, 0, 0)


def test_velocities(scene):
    a = sphere(scene, has_gravity=False)
    a.set_velocity(k.Real3(1, 0, 0), k.Real3(0, 0, 2))
    assert a.get_linear_velocity() == k.Real3(1, 0, 0) and a.get_angular_velocity() == k.Real3(0, 0, 2)
    a.set_velocity(linear_vel=[0, 1, 0], angular_vel=[3, 0, 0])
    assert a.get_linear_velocity() == k.Real3(0, 1, 0) and a.get_angular_velocity() == k.Real3(3, 0, 0)
    a.set_velocity([3, 0, 0], [0, 1, 0])
    assert a.get_linear_velocity() == k.Real3(3, 0, 0)
    with pytest.raises(k.Error, match="The velocities must be finite"):
        a.set_velocity([math.inf, 0, 0], [0, 0, 0])
    with pytest.raises(TypeError):
        a.set_velocity(None, [0, 0, 0])
    scene.step(0.5)
    assert a.get_root_transform().translation[0] == 1.5


@pytest.mark.parametrize("owner, name, phrases", [
    (k.Actor, "set_soft_material_params",
     ["ELASTIC_ENERGY", "elastic energy baseline", "experimental.set_soft_material_params_field", "set_density"]),
    (k.Actor, "add_boundary_condition_dofs_world_permanent",
     ["cannot be cleared", "clear_boundary_conditions", "per-step", "only once"]),
    (k.Actor, "set_articulated_pose_controller_params",
     ["grouped by constraint type", "empty", "zero gains", "get_articulated_pose_constraints"]),
    (k.prefab.SoftSkinnedActorPrefab, "soft_params", ["flow_file", "(1, 1, 1)"]),
])
def test_docstrings_carry_the_usage_notes(owner, name, phrases):
    """Notes that change how a call must be used (what invalidates a result, what cannot be undone,
    how arrays broadcast) are part of the docstrings users read."""
    doc = getattr(owner, name).__doc__
    for phrase in phrases:
        assert phrase in doc, (name, phrase)
