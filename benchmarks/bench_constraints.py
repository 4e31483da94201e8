"""Hand-run benchmark of constraints in the implicit step (not part of CI).

    source scripts/env.sh build && /usr/bin/python3 benchmarks/bench_constraints.py [steps]

Time per Scene.step for a hanging chain of N spheres (N = 10, 100, 1000) joined by spherical joints,
the first one to a static anchor, against the same spheres falling freely (no constraint): the
difference is what the constraint terms (assembly, coupling blocks, solve) cost.
"""
import sys
import time

import kelvo_physics_double as k


def chain(count, joined):
    scene = k.create_scene("chain%d" % count)
    shape = k.create_sphere_shape(k.Real3(0, 0, 0), 0.05)
    anchor = scene.create_rigid_actor(shape=shape, is_static=True)
    previous = anchor
    for i in range(1, count + 1):
        link = scene.create_rigid_actor(shape=shape, world_from_local=k.TransformRT(translation=k.Real3(0.2 * i, 0, 0)))
        scene.enable_actor_contact_symmetric(previous.get_handle(), link.get_handle(), False, k.IncludeNestedActors.NO)
        if joined:
            scene.create_rigid_spherical_joint_constraint(actor_a=previous.get_handle(), actor_b=link.get_handle(),
                                                          local_pos_a=k.Real3(0.1, 0, 0),
                                                          local_pos_b=k.Real3(-0.1, 0, 0))
        previous = link
    return scene


def time_steps(scene, steps):
    scene.step(1 / 60)
    start = time.perf_counter()
    for _ in range(steps):
        scene.step(1 / 60)
    return (time.perf_counter() - start) / steps


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    k.initialize(0)
    print("%6s %14s %14s %10s" % ("links", "joined [ms]", "free [ms]", "Newton it"))
    for count in (10, 100, 1000):
        joined = chain(count, True)
        t_joined = time_steps(joined, steps)
        iterations = joined.get_solver_stats().max_non_linear_iters
        t_free = time_steps(chain(count, False), steps)
        print("%6d %14.3f %14.3f %10d" % (count, 1e3 * t_joined, 1e3 * t_free, iterations))
    k.shutdown()


if __name__ == "__main__":
    main()
