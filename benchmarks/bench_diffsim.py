"""Hand-run benchmark of back-propagation against the forward step (not part of CI).

    source scripts/env.sh build && /usr/bin/python3 benchmarks/bench_diffsim.py [steps] [rounds]

Boxes sliding with friction on a ground plane, laid out with gaps so that each touches only the
ground, for about 100 and 1000 DoFs (6 per box). Each round runs the same steps forward from the same
state, then backward over them. Reports, per step and as the best of the rounds (the machine may be
shared): the forward step (with the two state captures the backward pass needs), the backward step
(prepare_back_propagate, a loss seed and back_propagate), and their ratio.
"""
import sys
import time

import numpy as np

import kelvo_physics_double as k
from bench_scene import boxes_on_plane

D = k.diffsim
DT = 1.0 / 60.0


def sliding_boxes(count):
    scene, actors = boxes_on_plane(count)
    for actor in actors:
        actor.set_velocity(k.Real3(1.0, 0.0, 0.5), k.Real3(0.0, 0.0, 0.0))  # sliding with friction
    D.make_scene_differentiable(scene)
    return scene, actors


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    k.initialize(0)
    print("%8s %8s %14s %14s %8s" % ("DoFs", "boxes", "forward [ms]", "backward [ms]", "ratio"))
    for dofs in (100, 1000):
        count = max(1, round(dofs / 6))
        scene, actors = sliding_boxes(count)
        start_state = scene.capture_state()
        forward = backward = float("inf")
        for _ in range(rounds):
            scene.restore_state(start_state, False)
            states = [scene.capture_state()]
            start = time.perf_counter()
            for _ in range(steps):
                scene.step(DT)
                states.append(scene.capture_state())
            forward = min(forward, (time.perf_counter() - start) / steps)
            D.reset_back_propagation(scene)
            start = time.perf_counter()
            for step in range(steps, 0, -1):
                D.prepare_back_propagate(scene, states[step], states[step - 1])
                D.get_center_of_mass_transform_backward(actors[0], np.ones(7))
                D.back_propagate(scene)
            backward = min(backward, (time.perf_counter() - start) / steps)
            for state in states:
                scene.release_state(state)
        print("%8d %8d %14.3f %14.3f %8.2f" % (6 * count, count, 1e3 * forward, 1e3 * backward, backward / forward))
    k.shutdown()


if __name__ == "__main__":
    main()
