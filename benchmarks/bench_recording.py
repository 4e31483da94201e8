"""Hand-run benchmark of scene recording (not part of CI).

    source scripts/env.sh build && /usr/bin/python3 benchmarks/bench_recording.py [steps]

Time per Scene.step for 1000 boxes resting on a ground plane, without recording and with recording of
the default fields (dynamic state), and of everything (RecordingParams.all(): state of static and
dynamic actors, contact points), the file flushed after every step. Prints the cost per step and per box.
"""
import math
import os
import sys
import tempfile
import time

import kelvo_physics_double as k

COUNT = 1000


def boxes_on_plane(count):
    scene = k.create_scene("boxes%d" % count)
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)
    shape = k.create_model_shape(box=k.Box(half_extents=k.Real3(0.5, 0.5, 0.5)))
    side = math.ceil(math.sqrt(count))
    for i in range(count):
        pose = k.TransformRT(translation=k.Real3(2.0 * (i % side), 0.5, 2.0 * (i // side)))
        scene.create_rigid_actor(shape=shape, world_from_local=pose)
    for _ in range(10):
        scene.step(1 / 60)
    return scene


def per_step(scene, steps):
    start = time.perf_counter()
    for _ in range(steps):
        scene.step(1 / 60)
    return (time.perf_counter() - start) / steps


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    k.initialize(0)
    scene = boxes_on_plane(COUNT)
    plain = per_step(scene, steps)
    print("Scene.step, %d boxes resting on a plane, %d steps of 1/60 s:" % (COUNT, steps))
    print("  no recording              %10.1f us/step" % (plain * 1e6))
    with tempfile.TemporaryDirectory() as folder:
        for label, params in (("default fields", k.RecordingParams()), ("everything", k.RecordingParams.all())):
            path = os.path.join(folder, "bench.h5")
            scene.start_recording(path, params)
            recorded = per_step(scene, steps)
            scene.stop_recording()
            extra = recorded - plain
            print("  recording %-15s %10.1f us/step   +%.1f us/step, +%.2f us/box, file %.1f kB/step" %
                  (label, recorded * 1e6, extra * 1e6, extra * 1e6 / COUNT, os.path.getsize(path) / 1e3 / steps))
    k.shutdown()


if __name__ == "__main__":
    main()
