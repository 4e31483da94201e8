"""Hand-run benchmark of back-propagation against the forward step (not part of CI).

    source scripts/env.sh build && /usr/bin/python3 benchmarks/bench_diffsim.py [steps] [rounds]
    source scripts/env.sh build && /usr/bin/python3 benchmarks/bench_diffsim.py rods [steps] [rounds] [BASE_BUILD]

Boxes sliding with friction on a ground plane, laid out with gaps so that each touches only the
ground, for about 100 and 1000 DoFs (6 per box). Each round runs the same steps forward from the same
state, then backward over them. Reports, per step and as the best of the rounds (the machine may be
shared): the forward step (with the two state captures the backward pass needs), the backward step
(prepare_back_propagate, a loss seed and back_propagate), and their ratio.

`rods`: a free rod of 25, 50 and 100 segments falling and bending (4 DoFs per node), the same
measurement as medians of the rounds. With BASE_BUILD (another build tree), each round runs the
rods under that build's module and under this one, alternating, in fresh interpreters, and reports
both side by side.
"""
import os
import subprocess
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


def falling_rod(segments):
    scene = k.create_scene("rod%d" % segments)
    nodes = [k.Real3(i / segments, 0.05 * np.sin(6.0 * i / segments), 0.0) for i in range(segments + 1)]
    model = k.experimental.generate_tubular_rod_model_data(nodes, [k.Real3(0, 0, 1)] * segments, 0.02, 6, False)
    params = k.experimental.RodActorParams(shape=k.create_model_shape(model),
                                           world_from_local=k.TransformRT(translation=k.Real3(0.0, 2.0, 0.0)))
    params.material.axial_stiffness = 1e4
    rod = k.experimental.create_rod_actor(scene, params)
    D.make_scene_differentiable(scene)
    return scene, rod


ROD_SEGMENTS = (25, 50, 100)


def time_rod(segments, steps):
    """(forward, backward) seconds per step of one round on a new rod."""
    scene, rod = falling_rod(segments)
    dofs = np.arange(rod.get_num_dofs() - 1, dtype=np.int32)  # (the last node's twist is padding)
    forces = 0.01 * np.sin(np.arange(dofs.size))
    states = [scene.capture_state()]
    start = time.perf_counter()
    for _ in range(steps):
        rod.set_external_forces_on_dofs(dofs, forces)
        scene.step(DT)
        states.append(scene.capture_state())
    forward = (time.perf_counter() - start) / steps
    D.reset_back_propagation(scene)
    gradient = np.zeros(dofs.size)
    start = time.perf_counter()
    for step in range(steps, 0, -1):
        D.prepare_back_propagate(scene, states[step], states[step - 1])
        D.back_propagate(scene)
        D.set_external_forces_on_dofs_backward(rod, dofs, gradient)
    backward = (time.perf_counter() - start) / steps
    for state in states:
        scene.release_state(state)
    k.destroy_scene(scene)
    return forward, backward


def rods(steps, rounds, base):
    """Medians of the rounds; with a base build, alternating with it in fresh interpreters."""
    if os.environ.get("KELVO_BENCH_ONE_ROUND"):
        k.initialize(0)
        for segments in ROD_SEGMENTS:
            print(segments, *time_rod(segments, steps))
        k.shutdown()
        return
    here = os.path.dirname(os.path.abspath(__file__))
    builds = [("base", base), ("this", None)] if base else [("this", None)]
    results = {name: {s: [] for s in ROD_SEGMENTS} for name, _ in builds}
    for _ in range(rounds):
        for name, tree in builds:
            env = dict(os.environ, KELVO_BENCH_ONE_ROUND="1")
            if tree:
                env["PYTHONPATH"] = os.path.join(tree, "python") + os.pathsep + env.get("PYTHONPATH", "")
            out = subprocess.run([sys.executable, os.path.join(here, "bench_diffsim.py"), "rods", str(steps)], env=env,
                                 check=True, capture_output=True, text=True).stdout
            for line in out.splitlines():
                segments, forward, backward = line.split()
                results[name][int(segments)].append((float(forward), float(backward)))
    print("rod, %d steps, medians of %d rounds [ms per step]" % (steps, rounds))
    print("%8s %6s" % ("segments", "DoFs") + "".join("   %10s %10s %7s" % (n + " fwd", n + " bwd", "ratio")
                                                      for n, _ in builds))
    for segments in ROD_SEGMENTS:
        row = "%8d %6d" % (segments, 4 * (segments + 1) - 1)
        for name, _ in builds:
            forward = float(np.median([f for f, _ in results[name][segments]]))
            backward = float(np.median([b for _, b in results[name][segments]]))
            row += "   %10.2f %10.2f %7.1f" % (1e3 * forward, 1e3 * backward, backward / forward)
        print(row)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "rods":
        rods(int(sys.argv[2]) if len(sys.argv) > 2 else 5, int(sys.argv[3]) if len(sys.argv) > 3 else 3,
             sys.argv[4] if len(sys.argv) > 4 else None)
        return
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
