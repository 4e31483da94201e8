"""Articulated links and skins resting on soft actors: the link's (or the skin's) contact samples meet the soft
surface, and the soft surface's nodes meet the link's shape. The forces both sides report balance the weight they
carry and are equal and opposite; the contact points lie on both surfaces."""
import numpy as np
import pytest

import kelvo_physics_double as k
from test_articulated_skin import bar_mesh, free_link, skin_shape
from test_soft_contacts import slab, tight_scene

X = k.experimental
J = k.ArticulatedJointType
Q = k.QueryType
HALF = 0.05  # the link's box
MASS = 0.5


@pytest.fixture
def scene(no_context):
    k.initialize(0)
    yield tight_scene("links on soft")


def settle(scene, steps=400, dt=1 / 60):
    for _ in range(steps):
        scene.step(dt)


def vec(r):
    return np.array([r[0], r[1], r[2]])


def link_box(scene):
    """A box link on a FREE joint, its bottom 5 mm above the slab's top (y = 0): (articulated actor, link actor)."""
    shape = k.create_model_shape(box=k.Box(half_extents=k.Real3(HALF, HALF, HALF)))
    link = k.ArticulatedLinkParams(shape=shape, mass=MASS)
    actor = scene.create_articulated_actor(links=[link], joints=[k.ArticulatedJointParams(type=J.FREE)],
                                           world_from_root=k.TransformRT(translation=k.Real3(0.02, HALF + 0.005, 0.03)))
    return actor, scene.get_actor(actor.get_nested_link_actors()[0])


@pytest.mark.parametrize("collider", [None, k.ColliderType.SDF], ids=["mesh", "sdf"])
def test_a_link_rests_on_a_soft_slab(scene, collider):
    """The link's weight (1 %) is what its contact samples and the slab's nodes under it report, equal and opposite
    on the two actors (to the solver's tolerance); the link's contact points lie on its bottom face, and the slab's
    surface under them is the slab's top within the penalty's layer (2 x 5 mm)."""
    base = slab(scene, collider)
    actor, link = link_box(scene)
    for q in (Q.TOTAL_CONTACT_FORCE, Q.CONTACT_POINTS):
        link.register_query(q)
    base.register_query(Q.TOTAL_CONTACT_FORCE)
    base.register_query(Q.NODE_CONTACT_FORCES)
    settle(scene)
    weight = MASS * -scene.get_gravity()[1]
    on_link = vec(link.get_contact_force_world())
    on_slab = vec(base.get_contact_force_from_actor_world(link))
    np.testing.assert_allclose(on_link, [0.0, weight, 0.0], atol=1e-2 * weight)
    np.testing.assert_allclose(on_slab, -on_link, atol=1e-6 * weight)
    nodes = base.get_node_contact_forces_world()
    np.testing.assert_allclose(sum(vec(f.force) for f in nodes), vec(base.get_contact_force_world()),
                               atol=1e-9 * weight)
    com = vec(link.get_center_of_mass_transform().translation)
    points = link.get_contact_points_world()
    held = [p for p in points if p.actor_a == link.get_handle()]
    assert len(held) > 0  # the link's own samples press on the slab
    for p in held:
        assert p.actor_b == base.get_handle()
        assert vec(p.pos_a)[1] == pytest.approx(com[1] - HALF, abs=1e-3)  # on the link's bottom face
        assert abs(vec(p.pos_b)[1]) < 0.011  # on the slab's surface
    assert abs(com[1] - HALF) < 0.011


def test_a_skin_rests_on_a_soft_slab(scene):
    """A shapeless link with a skin rests on a soft slab on its skin's samples: they carry its weight (1 %)."""
    base = slab(scene)
    base.register_query(Q.TOTAL_CONTACT_FORCE)
    coords, tris = bar_mesh(-0.1, 0.1, 0.03, 0.1, 2)
    actor = scene.create_articulated_actor(
        links=[free_link()], joints=[k.ArticulatedJointParams(type=J.FREE)],
        world_from_root=k.TransformRT(translation=k.Real3(0.0, 0.035, 0.0)),
        skin=k.ArticulatedSkinParams(shape=skin_shape(coords, tris)))
    link = scene.get_actor(actor.get_nested_link_actors()[0])
    settle(scene)
    weight = 1.0 * -scene.get_gravity()[1]
    np.testing.assert_allclose(vec(base.get_contact_force_world()), [0.0, -weight, 0.0], atol=1e-2 * weight)
    assert abs(link.get_center_of_mass_transform().translation[1] - 0.03) < 0.011
