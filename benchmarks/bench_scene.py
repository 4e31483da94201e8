"""Hand-run benchmark of the scene road through the Python API (not part of CI).

    source scripts/env.sh build && /usr/bin/python3 benchmarks/bench_scene.py [steps]

1. Time per Scene.step for N boxes resting on a ground plane (N = 100, 1000, 10000), laid out on a
   grid with gaps so that every box touches only the ground; the boxes are settled first.
2. The cost of one Actor.get_root_transform() call against a bare module function that returns a
   TransformRT (kelvo_test_probes.identity_transform, built with the tests), measured in the same run:
   the difference is what the actor lookup, the one-thread check and the engine call add.
"""
import math
import sys
import time
import timeit

import kelvo_physics_double as k
import kelvo_test_probes as probes


def best(stmt, number, repeat=7):
    return min(timeit.repeat(stmt, number=number, repeat=repeat)) / number


def boxes_on_plane(count):
    scene = k.create_scene("boxes%d" % count)
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
    shape = k.create_model_shape(box=k.Box(half_extents=k.Real3(0.5, 0.5, 0.5)))
    side = math.ceil(math.sqrt(count))
    actors = []
    for i in range(count):
        pose = k.TransformRT(translation=k.Real3(2.0 * (i % side), 0.5, 2.0 * (i // side)))
        actors.append(scene.create_rigid_actor(shape=shape, world_from_local=pose))
    for _ in range(10):
        scene.step(1 / 60)
    return scene, actors


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    k.initialize(0)
    print("Scene.step, boxes resting on a plane (1/60 s steps, single-threaded):")
    previous = None
    for count in (100, 1000, 10000):
        scene, actors = boxes_on_plane(count)
        start = time.perf_counter()
        for _ in range(steps):
            scene.step(1 / 60)
        per_step = (time.perf_counter() - start) / steps
        growth = "" if previous is None else "   x%.1f for x10 boxes" % (per_step / previous)
        print("  N = %5d   %10.1f us/step   %6.2f us/box%s" % (count, per_step * 1e6, per_step * 1e6 / count, growth))
        previous = per_step
        drift = max(abs(a.get_root_transform().translation[1] - 0.5) for a in actors)
        assert drift < 2e-3, drift
        k.destroy_scene(scene)

    scene, actors = boxes_on_plane(100)
    actor = actors[0]
    bare = best(probes.identity_transform, 200000)
    method = best(actor.get_root_transform, 200000)
    print("\nOne call, best of 7 x 200000:")
    print("  identity_transform()            %7.1f ns" % (bare * 1e9))
    print("  Actor.get_root_transform()      %7.1f ns   (+%.1f ns)" % (method * 1e9, (method - bare) * 1e9))
    k.shutdown()


if __name__ == "__main__":
    main()
