"""Memory kept by destroyed objects, measured in a child interpreter: `python3 churn_memory.py KIND N`
creates and destroys N objects of one kind after a warm-up and prints the resident-set growth per
destroyed object [bytes] and the number of stale objects checked. The kinds are the keys of KINDS."""
import gc
import resource
import sys

import numpy as np

import kelvo_physics_double as k

X = k.experimental
CUBE_TETS = [0, 1, 3, 7, 0, 5, 1, 7, 0, 2, 3, 7, 0, 6, 2, 7, 0, 4, 5, 7, 0, 6, 4, 7]


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()


def cube_shape():
    coords = [0.2 * ((c >> a) & 1) - 0.1 for c in range(8) for a in range(3)]
    return k.create_tet_mesh_shape(coords, CUBE_TETS)


def rod_shape(n=6):
    nodes = [k.Real3(i / n, 0.0, 0.0) for i in range(n + 1)]
    return k.create_model_shape(X.generate_tubular_rod_model_data(nodes, [k.Real3(0, 0, 1)] * n, 0.02, 6, False))


def sheet_shape(n=3):
    ids = lambda i, j: i + (n + 1) * j
    coords = [c for j in range(n + 1) for i in range(n + 1) for c in (i / n, 0.0, j / n)]
    tris = [t for j in range(n) for i in range(n)
            for t in (ids(i, j), ids(i + 1, j + 1), ids(i + 1, j), ids(i, j), ids(i, j + 1), ids(i + 1, j + 1))]
    return k.create_tri_mesh_shape(coords, tris)


def articulated_params(radius=0.05):
    link = lambda parent: k.ArticulatedLinkParams(parent_link=parent, mass=1.0, shape=k.create_sphere_shape(
        k.Real3(0, 0, 0), radius), moment_of_inertia=k.Real6(1e-3, 0, 0, 1e-3, 0, 1e-3))
    joint = k.ArticulatedJointParams(type=k.ArticulatedJointType.REVOLUTE, axis=k.Real3(0, 0, 1))
    return dict(links=[link(-1), link(0)], joints=[joint, joint])


def skinned_params():
    params = articulated_params(radius=0.2)  # holding the flesh's nodes
    params["links"][0].name, params["links"][1].name = "upper", "lower"
    return dict(skeleton_params=k.ArticulatedActorParams(**params), soft_params=[k.SoftActorParams(shape=cube_shape(), has_gravity=False)],
                soft_attach_links=["upper"], has_gravity=True, has_inertia=True, has_stress=True)


class Churn:
    """One kind: `make(scene)` creates an object and returns it with its destroy call."""

    def __init__(self):
        k.initialize(0)
        self.scene = k.create_scene("churn")
        self.sphere = k.create_sphere_shape(k.Real3(0, 0, 0), 0.1)
        self.cube, self.rod, self.sheet = cube_shape(), rod_shape(), sheet_shape()
        self.articulated, self.skinned = articulated_params(), skinned_params()
        self.anchor = self.scene.create_rigid_actor(shape=self.sphere)

    def actor(self, actor):
        return actor, lambda: self.scene.destroy_actor(actor), "The actor has been destroyed."

    def make(self, kind):
        s = self.scene
        if kind == "rigid":
            return self.actor(s.create_rigid_actor(shape=self.sphere))
        if kind == "soft":
            return self.actor(s.create_soft_actor(shape=self.cube))
        if kind == "viewed soft":  # destroyed while views of its node array, mesh and a NumPy array live
            actor = s.create_soft_actor(shape=self.cube)
            views = [actor.get_node_positions_local(), actor.get_surface_mesh()]
            views.append(np.asarray(views[0]))

            def destroy():
                s.destroy_actor(actor)
                views.clear()  # the last views go: what they held is given back
            return actor, destroy, "The actor has been destroyed."
        if kind == "articulated":
            return self.actor(s.create_articulated_actor(**self.articulated))
        if kind == "soft-skinned":
            return self.actor(s.create_soft_skinned_actor(**self.skinned))
        if kind == "rod":
            return self.actor(X.create_rod_actor(s, X.RodActorParams(shape=self.rod)))
        if kind == "shell":
            return self.actor(X.create_shell_actor(s, X.ShellActorParams(shape=self.sheet)))
        if kind == "filtered rigid":  # kept out of contact with 20 static actors (40 filter pairs)
            if not hasattr(self, "walls"):
                self.walls = [s.create_rigid_actor(shape=self.sphere, is_static=True) for _ in range(20)]
            actor = s.create_rigid_actor(shape=self.sphere)
            for wall in self.walls:
                s.enable_actor_contact_symmetric(wall.get_handle(), actor.get_handle(), False,
                                                 k.IncludeNestedActors.NO)
            return self.actor(actor)
        if kind == "scene":  # with a rigid and a soft actor in it
            scene = k.create_scene("churned")
            scene.create_rigid_actor(shape=self.sphere)
            scene.create_soft_actor(shape=self.cube)
            return scene, lambda: k.destroy_scene(scene), "The scene has been destroyed."
        if kind == "constraint":
            c = s.create_rigid_pivot_position_constraint(actor=self.anchor.get_handle())
            return c, lambda: s.destroy_constraint(c), "The constraint has been destroyed."
        raise ValueError(kind)


def stale_call(obj):
    """A call every stale actor or constraint answers with Error."""
    if isinstance(obj, k.Constraint):
        return obj.set_stiffness(1.0)
    if isinstance(obj, k.Scene):
        return obj.capture_state_to_bytes(k.DynamicArrayUint8())
    return obj.get_contact_params()


def churn(kind, count):
    runner = Churn()

    def cycle(n, keep):
        for _ in range(n):
            obj, destroy, _ = runner.make(kind)
            destroy()
            if len(keep) < 50:
                keep.append(obj)  # a few stale objects, checked at the end
        gc.collect()

    stale = []
    cycle(count // 5, stale)  # warm-up: containers reach their working size
    before = rss_bytes()
    cycle(count, stale)
    grown = (rss_bytes() - before) / count
    runner.scene.step(0.01)  # the step passes over the dead slots
    message = runner.make(kind)[2]
    raised = 0
    for obj in stale:
        try:
            stale_call(obj)
        except k.Error as e:
            raised += message in str(e)
    k.shutdown()
    return grown, raised, len(stale)


if __name__ == "__main__":
    grown, raised, checked = churn(sys.argv[1], int(sys.argv[2]))
    print(grown, raised, checked)
