"""Experimental soft actors: create_soft_actor with its extra settings, and the per-element material
fields of a soft actor (their effect on the elastic energy, the shape's per-element data, misuse)."""

import copy

import numpy as np
import pytest

import kelvo_physics_double as k

X = k.experimental
ERROR_TEXT = r"^.+\(\d+\): "

# The six tetrahedra of the unit cube around its main diagonal (corner bits x, y, z).
CUBE_TETS = [0, 1, 3, 7, 0, 5, 1, 7, 0, 2, 3, 7, 0, 6, 2, 7, 0, 4, 5, 7, 0, 6, 4, 7]
CUBE = np.array([c for n in range(8) for c in (n & 1, (n >> 1) & 1, (n >> 2) & 1)], dtype=float) * 0.1


@pytest.fixture
def scene(no_context):
    k.initialize(0)
    yield k.create_scene("experimental soft")


def material(type_=k.SoftMaterialType.NEO_HOOKEAN, E=1e5, nu=0.3, stiffness=2e4):
    m = k.SoftMaterialParams()
    m.type = type_
    for field in (m.neo_hookean, m.st_venant_kirchhoff, m.linear_elastic, m.active_neo_hookean.passive_isotropic):
        field.youngs_modulus = E
        field.poisson_ratio = nu
    m.arap.stiffness = stiffness
    return m


def cube_actor(scene, shape=None, **material_kw):
    shape = shape or k.create_tet_mesh_shape(CUBE, np.array(CUBE_TETS, dtype=np.int32))
    return X.create_soft_actor(scene, k.SoftActorParams(shape=shape, material=material(**material_kw)),
                               X.ExperimentalSoftActorParams())


def deform(actor):
    """A fixed non-uniform deformation: shear plus stretch that grows with the node index."""
    d = np.array([(0.01 * n, 0.004 * (n % 3), -0.002 * (n % 2)) for n in range(8)]).ravel()
    actor.set_displacements(d)
    return actor.get_elastic_energy()


# ---- create_soft_actor ------------------------------------------------------------------------------

@pytest.mark.parametrize("use_recentering", [True, False])
def test_created_actor_is_a_soft_actor_with_the_recentering_switch(scene, use_recentering):
    shape = k.create_tet_mesh_shape(CUBE, np.array(CUBE_TETS, dtype=np.int32))
    actor = X.create_soft_actor(scene, k.SoftActorParams(name="jelly", shape=shape, material=material()),
                                X.ExperimentalSoftActorParams(use_recentering=use_recentering))
    assert actor.get_type() == k.ActorType.SOFT and actor.get_name() == "jelly"
    assert scene.get_actor(actor.get_handle()) is actor
    recentering = actor.get_recentering_params()
    assert recentering.use_recentering is use_recentering
    assert (recentering.rotation_epsilon_deg, recentering.translation_epsilon) == (0.0, 0.0)
    # The actor falls freely like one made by the scene (backward Euler: v_n = n g h).
    for _ in range(10):
        scene.step(0.01)
    v = actor.get_linear_velocity()
    assert v[1] == pytest.approx(-9.8 * 0.1, rel=1e-9) and abs(v[0]) < 1e-12 and abs(v[2]) < 1e-12


@pytest.mark.parametrize("experimental, message", [
    (X.ExperimentalSoftActorParams(collider_type=k.ColliderType.POINT_CLOUD), "Soft actors support the collider types NONE, AUTO, MESH and SDF."),
    (X.ExperimentalSoftActorParams(collider_type=k.ColliderType.BOX), "Soft actors support the collider types NONE, AUTO, MESH and SDF."),
    (X.ExperimentalSoftActorParams(collider_type=k.ColliderType.SDF, sdf=k.GridSdfParams(resolution_delta=k.Real3(0, 1, 1))),
     "Resolution delta must be finite and positive."),
    (X.ExperimentalSoftActorParams(flow=k.ShapeHandle(value=1)), "Experimental soft actors do not support flow shapes"),
])
def test_unsupported_settings_are_refused_and_create_nothing(scene, experimental, message):
    shape = k.create_tet_mesh_shape(CUBE, np.array(CUBE_TETS, dtype=np.int32))
    with pytest.raises(k.Error, match=ERROR_TEXT + message):
        X.create_soft_actor(scene, k.SoftActorParams(shape=shape, material=material()), experimental)
    assert scene.get_num_actors() == 0


def test_create_misuse(scene):
    shape = k.create_tet_mesh_shape(CUBE, np.array(CUBE_TETS, dtype=np.int32))
    params, extra = k.SoftActorParams(shape=shape, material=material()), X.ExperimentalSoftActorParams()
    with pytest.raises(k.Error, match=ERROR_TEXT + "A scene is required."):
        X.create_soft_actor(None, params, extra)
    with pytest.raises(k.Error, match=ERROR_TEXT + "The shape handle does not refer to a shape."):
        X.create_soft_actor(scene, k.SoftActorParams(), extra)
    for args in ((scene, None, extra), (scene, params, None), (scene, extra, params)):
        with pytest.raises(TypeError):
            X.create_soft_actor(*args)
    k.destroy_scene(scene)
    with pytest.raises(k.Error):
        X.create_soft_actor(scene, params, extra)


def test_records_keep_copies_and_views():
    record = X.ExperimentalSoftActorParams(use_recentering=None, flow=k.ShapeHandle(value=4))
    assert record.use_recentering is False
    duplicate = copy.copy(record)
    duplicate.sdf.boundary_padding_dist = 0.5
    assert record.sdf.boundary_padding_dist == k.GridSdfParams().boundary_padding_dist
    assert duplicate.flow.value == record.flow.value == 4
    sdf = X.ExperimentalSoftActorParams().sdf  # the view keeps its record alive
    sdf.min_grid_resolution = k.Int3(9, 9, 9)
    assert list(sdf.min_grid_resolution) == [9, 9, 9]

    first, second = X.ExperimentalSoftActorParams(), X.ExperimentalSoftActorParams(use_recentering=False)
    skinned = X.ExperimentalSoftSkinnedActorParams(soft_params=[first, second])
    first.use_recentering = False
    assert [p.use_recentering for p in skinned.soft_params] == [True, False]
    skinned.soft_params.append(X.ExperimentalSoftActorParams(collider_type=k.ColliderType.SDF))
    assert len(skinned.soft_params) == 3 and skinned.soft_params[2].collider_type == k.ColliderType.SDF
    deep = copy.deepcopy(skinned)
    deep.soft_params[0].use_recentering = False
    assert skinned.soft_params[0].use_recentering is True
    assert isinstance(skinned.soft_params, X.DynamicArrayExperimentalSoftActorParams)
    skinned.soft_params = []
    assert len(skinned.soft_params) == 0 and len(deep.soft_params) == 3
    with pytest.raises(TypeError):
        skinned.soft_params = None
    with pytest.raises((TypeError, RuntimeError)):
        skinned.soft_params = [1, 2]
    assert len(skinned.soft_params) == 0


def test_records_hold_their_flow_shape_alive(scene):
    """A flow handle in a record (or in a record inside a skinned record's list, which may grow and
    move its elements) keeps the shape; the last record gone releases it; a failed construction
    keeps no reference."""
    import gc
    before = k.get_num_shapes()
    shape = k.create_sphere_shape(k.Real3(0, 0, 0), 1.0)
    record = X.ExperimentalSoftActorParams(flow=shape)
    skinned = X.ExperimentalSoftSkinnedActorParams(soft_params=[record])
    del shape, record
    gc.collect()
    for _ in range(5):
        skinned.soft_params.append(X.ExperimentalSoftActorParams())
    assert k.get_num_shapes() == before + 1
    del skinned
    gc.collect()
    assert k.get_num_shapes() == before
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type"):
        X.ExperimentalSoftActorParams(flow=k.create_sphere_shape(k.Real3(0, 0, 0), 1.0), use_recentering=[1])
    gc.collect()
    assert k.get_num_shapes() == before


# ---- per-element material fields -----------------------------------------------------------------------

def test_fields_start_as_the_actor_material_and_are_copies(scene):
    actor = cube_actor(scene, E=3e5)
    for e in range(6):
        field = X.get_soft_material_params_field(actor, e)
        assert field.type == k.SoftMaterialType.NEO_HOOKEAN and field.neo_hookean.youngs_modulus == 3e5
    field.neo_hookean.youngs_modulus = 1.0  # a new record: the actor keeps its material
    assert X.get_soft_material_params_field(actor, 5).neo_hookean.youngs_modulus == 3e5


@pytest.mark.parametrize("type_", [k.SoftMaterialType.NEO_HOOKEAN, k.SoftMaterialType.ST_VENANT_KIRCHHOFF,
                                   k.SoftMaterialType.LINEAR_ELASTIC])
def test_element_energies_add_up(scene, type_):
    """The elastic energy is a sum over the elements and, for these models, proportional to Young's
    modulus at fixed Poisson ratio: doubling one element's modulus adds that element's energy, and
    the six additions together give the whole energy again."""
    actor = cube_actor(scene, type_=type_)
    base = deform(actor)
    assert base > 0.0
    stiffer = material(type_=type_, E=2e5)
    added = 0.0
    for e in range(6):
        X.set_soft_material_params_field(actor, stiffer, e)
        assert X.get_soft_material_params_field(actor, e).neo_hookean.youngs_modulus == 2e5
        energy = actor.get_elastic_energy()
        added += energy - base
        base = energy
        # The other elements keep the actor's material.
        if e < 5:
            assert X.get_soft_material_params_field(actor, e + 1).neo_hookean.youngs_modulus == 1e5
    assert added == pytest.approx(base / 2.0, rel=1e-12)


def test_an_element_may_take_another_material_type_and_give_it_back(scene):
    actor = cube_actor(scene)
    base = deform(actor)
    X.set_soft_material_params_field(actor, material(type_=k.SoftMaterialType.ARAP, stiffness=5e6), 2)
    assert X.get_soft_material_params_field(actor, 2).type == k.SoftMaterialType.ARAP
    assert actor.get_elastic_energy() > base
    X.set_soft_material_params_field(actor, material(), 2)
    assert actor.get_elastic_energy() == pytest.approx(base, rel=1e-12)


def test_setting_the_whole_material_replaces_the_fields(scene):
    actor = cube_actor(scene)
    base = deform(actor)
    X.set_soft_material_params_field(actor, material(E=4e5), 0)
    actor.set_soft_material_params(material(E=2e5))
    assert [X.get_soft_material_params_field(actor, e).neo_hookean.youngs_modulus for e in range(6)] == [2e5] * 6
    assert actor.get_elastic_energy() == pytest.approx(2.0 * base, rel=1e-12)


def test_fields_follow_the_shape_per_element_data(scene):
    young = [1e5, 2e5, 3e5, 4e5, 5e5, 6e5]
    poisson = [0.2, 0.25, 0.3, 0.35, 0.4, 0.45]
    shape = k.create_model_shape(
        mesh=k.MeshData(nodes_per_element=4, coordinates=CUBE, connectivity=CUBE_TETS),
        material=k.PerElementSoftMaterialData(youngs_modulus=young, poisson_ratio=poisson))
    actor = cube_actor(scene, shape=shape, E=7e5, nu=0.1)
    fields = [X.get_soft_material_params_field(actor, e) for e in range(6)]
    assert [f.neo_hookean.youngs_modulus for f in fields] == young
    assert [f.neo_hookean.poisson_ratio for f in fields] == poisson
    # Data of another material type leave the actor's material in every field.
    other = cube_actor(scene, shape=shape, type_=k.SoftMaterialType.LINEAR_ELASTIC, E=7e5, nu=0.1)
    assert {X.get_soft_material_params_field(other, e).linear_elastic.youngs_modulus for e in range(6)} == {7e5}
    # Setting an element's own record back leaves the energy as it was.
    base = deform(actor)
    X.set_soft_material_params_field(actor, fields[3], 3)
    assert actor.get_elastic_energy() == pytest.approx(base, rel=1e-12)


def test_field_misuse(scene):
    actor = cube_actor(scene)
    rigid = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 1.0))
    good = material()
    denser = material()
    denser.density = 2000.0
    damped = material()
    damped.stiffness_damping_coefficient = 0.1
    bad = material(E=-1.0)
    for call, message in [
        (lambda: X.get_soft_material_params_field(actor, -1), "element index is out of range"),
        (lambda: X.get_soft_material_params_field(actor, 6), "element index is out of range"),
        (lambda: X.set_soft_material_params_field(actor, good, 6), "element index is out of range"),
        (lambda: X.get_soft_material_params_field(rigid, 0), "belong to soft actors only"),
        (lambda: X.set_soft_material_params_field(rigid, good, 0), "belong to soft actors only"),
        (lambda: X.get_soft_material_params_field(None, 0), "An actor is required."),
        (lambda: X.set_soft_material_params_field(actor, denser, 0), "keep the actor's density and damping"),
        (lambda: X.set_soft_material_params_field(actor, damped, 0), "keep the actor's density and damping"),
        (lambda: X.set_soft_material_params_field(actor, bad, 0), "Young's modulus"),
    ]:
        with pytest.raises(k.Error, match=message):
            call()
    assert X.get_soft_material_params_field(actor, 0).neo_hookean.youngs_modulus == 1e5
    with pytest.raises(TypeError):
        X.set_soft_material_params_field(actor, None, 0)
    scene.destroy_actor(actor)
    with pytest.raises(k.Error, match="destroyed"):
        X.get_soft_material_params_field(actor, 0)
