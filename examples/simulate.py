"""Drops a few boxes and spheres onto a ground plane and simulates two seconds.

Prints the heights of the bodies over time and where they come to rest, records the run to an HDF5
file (simulate_recording.h5 next to this file; layout in docs/RECORDING.md) and, when matplotlib and
h5py are installed, saves a plot of the heights read back from the recording
(simulate_heights.png next to this file).
"""

import os

import ranvilor.physics as rp

TIME_STEP = 1.0 / 60.0  # [s]
DURATION = 2.0          # [s]
REPORT_EVERY = 0.25     # [s]


def main():
    rp.initialize(0)
    scene = rp.create_scene("drop")
    ground = rp.create_plane_shape(rp.Real3(0.0, 1.0, 0.0), 0.0)
    scene.create_rigid_actor(name="ground", shape=ground, is_static=True)

    # (name, shape, resting height of the local origin, start height, x position)
    bodies = []
    for i, (half, height) in enumerate([((0.5, 0.5, 0.5), 2.0), ((0.4, 0.2, 0.3), 3.0), ((0.25, 0.6, 0.25), 4.0)]):
        shape = rp.create_model_shape(box=rp.Box(half_extents=rp.Real3(*half)))
        bodies.append(("box%d" % i, shape, half[1], height, -3.0 + 1.5 * i))
    for i, (radius, height) in enumerate([(0.5, 1.5), (0.3, 2.5), (0.15, 5.0)]):
        shape = rp.create_sphere_shape(rp.Real3(0.0, 0.0, 0.0), radius)
        bodies.append(("sphere%d" % i, shape, radius, height, 1.5 + 1.5 * i))

    actors = []
    for name, shape, _, height, x in bodies:
        pose = rp.TransformRT(translation=rp.Real3(x, height, 0.0))
        actors.append(scene.create_rigid_actor(name=name, shape=shape, world_from_local=pose))

    here = os.path.dirname(os.path.abspath(__file__))
    recording = os.path.join(here, "simulate_recording.h5")
    scene.start_recording(recording, rp.RecordingParams())  # dynamic actors' state, every step

    times = [0.0]
    heights = [[a.get_root_transform().translation[1] for a in actors]]
    steps = round(DURATION / TIME_STEP)
    report_every = round(REPORT_EVERY / TIME_STEP)
    print("%6s" % "t [s]" + "".join("%10s" % a.get_name() for a in actors))
    print("%6.2f" % 0.0 + "".join("%10.4f" % h for h in heights[0]))
    for step in range(1, steps + 1):
        scene.step(TIME_STEP)
        times.append(scene.get_total_simulation_time())
        heights.append([a.get_root_transform().translation[1] for a in actors])
        if step % report_every == 0:
            print("%6.2f" % times[-1] + "".join("%10.4f" % h for h in heights[-1]))

    print("\nresting heights (expected: half height or radius)")
    for (name, _, expected, _, _), h in zip(bodies, heights[-1]):
        print("  %-8s %8.4f m  expected %.4f m  error %+.1e m" % (name, h, expected, h - expected))
    stats = scene.get_performance_stats()
    print("\nlast step: %.1f us, solver %s" % (stats.total_step_duration_sec * 1e6,
                                             scene.get_solver_stats().convergence_status.name))
    scene.stop_recording()
    print("recording saved to", recording)
    save_plot(recording, os.path.join(here, "simulate_heights.png"))
    rp.shutdown()


def save_plot(recording, path):
    """Plots the height of every recorded dynamic actor over time, from the recording file."""
    try:
        import h5py
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib or h5py is not installed: no plot saved")
        return
    figure, axes = plt.subplots(figsize=(8, 4.5))
    with h5py.File(recording, "r") as f:
        times = f["steps/time"][:]
        state = f["dynamic_state"]
        handles, steps, heights = state["handle"][:], state["step"][:], state["position"][:, 1]
        for actor in f["actors"].values():
            rows = handles == actor.attrs["handle"]
            if rows.any():  # static actors: their state is not recorded by default
                axes.plot(times[steps[rows]], heights[rows], label=actor.attrs["name"].decode())
    axes.set_xlabel("time [s]")
    axes.set_ylabel("height [m]")
    axes.set_title("Boxes and spheres dropped on a plane")
    axes.legend()
    figure.savefig(path, dpi=100)
    print("plot saved to", path)


if __name__ == "__main__":
    main()
