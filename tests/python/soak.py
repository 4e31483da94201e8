"""A soak of random scene operations: actors created and destroyed, constraints, steps, state capture
prefab text, and views of actors' arrays kept for a while (past the actor's destruction). Memory must stay
flat once warmed up.

By hand (long mode):   python3 tests/python/soak.py --minutes 10 [--with-soft] [--with-articulated]
In the suite:          test_bounded_state.py runs `soak(operations=...)` briefly.

Soft actors are left out unless asked for (--with-soft adds them), and so are articulated and soft-skinned
actors (--with-articulated adds them: two-link arms with joint limits and a pose controller, and arms holding a
soft cube).
"""
import argparse
import collections
import random
import resource
import time

import numpy as np

import kelvo_physics_double as k

CUBE_TETS = [0, 1, 3, 7, 0, 5, 1, 7, 0, 2, 3, 7, 0, 6, 2, 7, 0, 4, 5, 7, 0, 6, 4, 7]


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / (1 << 20)


def at(x, y, z):
    return k.TransformRT(translation=k.Real3(x, y, z))


class Soak:
    """Random operations on one scene with a bounded number of live actors."""

    def __init__(self, seed, max_actors=40, with_soft=False, with_articulated=False):
        self.rng = random.Random(seed)
        # The kinds besides rigid actors, made in the last 40 % of the draws.
        self.extras = ([self.soft] if with_soft else []) + ([self.arm, self.skinned] if with_articulated else [])
        self.max_actors = max_actors
        self.scene = k.create_scene("soak")
        self.scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
        self.sphere = k.create_sphere_shape(k.Real3(0, 0, 0), 0.2)
        self.box = k.create_model_shape(box=k.Box(half_extents=k.Real3(0.2, 0.1, 0.3)))
        coords = [0.2 * ((c >> a) & 1) - 0.1 for c in range(8) for a in range(3)]
        self.cube = k.create_tet_mesh_shape(coords, CUBE_TETS)
        self.link_sphere = k.create_sphere_shape(k.Real3(0, 0, 0), 0.2)  # holds the cube's nodes
        self.actors = []
        self.destroyed = 0
        self.state = k.DynamicArrayUint8()
        self.views = collections.deque(maxlen=20)
        self.steps = 0
        self.diverged = 0  # steps the solver refused (the world left as it was)

    # Half the side of the cube about a new actor's origin that holds any kind made here (an arm reaches
    # 0.5 along x), with a margin.
    REACH = 0.6

    def place(self):
        """A place whose cube of half side REACH is clear of every live actor's box (bodies made inside one
        another start in a deep overlap, which is not what this soak is about), or None after 20 draws."""
        boxes = [box for a in self.actors for box in self.boxes(a)]
        for _ in range(20):
            p = (self.rng.uniform(-3, 3), self.rng.uniform(0.5, 3), self.rng.uniform(-3, 3))
            if all(any(p[i] + self.REACH < lo[i] or p[i] - self.REACH > hi[i] for i in range(3)) for lo, hi in boxes):
                return at(*p)
        return None

    def boxes(self, actor):
        """Boxes about an actor: its own, or one per link of an articulated actor (spheres of radius 0.2)."""
        if actor.get_type() != k.ActorType.ARTICULATED:
            box = actor.get_aabb_world()
            return [(box.min, box.max)]
        frames = k.DynamicArrayTransformRT([k.TransformRT()] * 2)  # the arms here have two links
        actor.get_articulated_link_transforms(frames)
        centres = [t.translation for t in frames]
        return [([c[i] - 0.2 for i in range(3)], [c[i] + 0.2 for i in range(3)]) for c in centres]

    def create(self):
        if len(self.actors) >= self.max_actors:
            return self.destroy()
        kind = self.rng.random()
        place = self.place()
        if place is None:
            return self.destroy()
        if kind < 0.6 or not self.extras:
            shape = self.sphere if self.rng.random() < 0.5 else self.box
            self.actors.append(self.scene.create_rigid_actor(shape=shape, world_from_local=place))
        else:
            make = self.extras[min(int((kind - 0.6) / 0.4 * len(self.extras)), len(self.extras) - 1)]
            self.actors.append(make(place))

    def soft(self, place):
        return self.scene.create_soft_actor(shape=self.cube, world_from_local=place)

    def arm_params(self, place):
        link = lambda parent, name: k.ArticulatedLinkParams(
            name=name, parent_link=parent, mass=1.0, shape=self.link_sphere,
            moment_of_inertia=k.Real6(1e-3, 0, 0, 1e-3, 0, 1e-3))
        joint = lambda offset: k.ArticulatedJointParams(
            type=k.ArticulatedJointType.REVOLUTE, axis=k.Real3(0, 0, 1), parent_link_from_joint=at(offset, 0, 0),
            min_limit=k.Real3(-1, 0, 0), max_limit=k.Real3(1, 0, 0))
        return k.ArticulatedActorParams(links=[link(-1, "upper"), link(0, "lower")], joints=[joint(0.0), joint(0.3)],
                                        world_from_root=place)

    def arm(self, place):
        arm = self.scene.create_articulated_actor(self.arm_params(place))
        arm.add_articulated_pose_controller(k.PoseControllerParams())
        return arm

    def skinned(self, place):
        # The flesh is given in the skeleton's root frame, about the upper link.
        return self.scene.create_soft_skinned_actor(
            skeleton_params=self.arm_params(place),
            soft_params=[k.SoftActorParams(shape=self.cube, has_gravity=False)],
            soft_attach_links=["upper"], has_gravity=True, has_inertia=True, has_stress=True)

    def destroy(self):
        if self.actors:
            self.scene.destroy_actor(self.actors.pop(self.rng.randrange(len(self.actors))))
            self.destroyed += 1

    def view(self):
        """Keeps a view of a random actor's memory (a soft actor's node positions as a NumPy array, a rigid
        actor's surface mesh) among the last 20 taken; the actor may be destroyed meanwhile."""
        if self.actors:
            actor = self.rng.choice(self.actors)
            is_soft = actor.get_type() == k.ActorType.SOFT
            self.views.append(np.asarray(actor.get_node_positions_local()) if is_soft else actor.get_surface_mesh())

    def step(self):
        self.scene.step(0.01)
        self.steps += 1
        self.diverged += self.scene.get_solver_stats().convergence_status == k.ConvergenceStatus.DIVERGED

    def capture(self):
        self.state.clear()  # a capture appends to the buffer
        self.scene.capture_state_to_bytes(self.state)

    def prefab_text(self):
        prefab = k.prefab.shallow_load_from_json_string(
            '{"actors": {"rigid": [{"name": "a%d", "translation": [0.0, -0.0, 1.5]}]}}' % self.rng.randrange(1000))
        k.prefab.save_to_json_string(prefab)

    def run(self, operations):
        table = [self.create] * 4 + [self.destroy] * 3 + [self.step] * 2 + [self.capture, self.prefab_text, self.view]
        for _ in range(operations):
            self.rng.choice(table)()


def soak(operations=None, minutes=None, seed=1, with_soft=False, with_articulated=False, report=None):
    """Runs the soak after a warm-up of 2000 operations; returns the RSS growth [MB] after it, the
    number of actors destroyed meanwhile (a destroyed actor's record and world slot are given back once no
    Python object refers to it, so the growth stays flat) and the number of steps that diverged, warm-up
    included (none should: actors are made apart from one another and fall onto the ground). `report(start, now,
    destroyed, live)` is called after every 1000 operations of a timed run with the RSS [MB] after the
    warm-up and now, the actors destroyed since the warm-up and the actors alive."""
    k.initialize(0)
    try:
        runner = Soak(seed, with_soft=with_soft, with_articulated=with_articulated)
        runner.run(2000)
        start = rss_mb()
        destroyed = runner.destroyed
        if minutes is not None:
            end = time.time() + 60.0 * minutes
            while time.time() < end:
                runner.run(1000)
                if report:
                    report(start, rss_mb(), runner.destroyed - destroyed, len(runner.actors))
        else:
            runner.run(operations)
        return rss_mb() - start, runner.destroyed - destroyed, runner.diverged
    finally:
        k.shutdown()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--with-soft", action="store_true", help="create and destroy soft actors too")
    parser.add_argument("--with-articulated", action="store_true",
                        help="create and destroy articulated and soft-skinned actors too")
    args = parser.parse_args()
    def show(start, now, destroyed, live):
        print("RSS %.1f MB after warm-up, %.1f MB now: growth %.1f MB (%d actors destroyed since, %d alive)"
              % (start, now, now - start, destroyed, live), flush=True)

    grown, destroyed, diverged = soak(minutes=args.minutes, seed=args.seed, with_soft=args.with_soft,
                            with_articulated=args.with_articulated, report=show)
    print("final: growth %.1f MB over %d destroyed actors; %d steps diverged" % (grown, destroyed, diverged),
          flush=True)
