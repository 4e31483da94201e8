"""Hand-run benchmark of contact-rich scenes of each kind (not part of CI).

    source scripts/env.sh build && /usr/bin/python3 benchmarks/bench_contact_scenes.py [steps] [--perf]

Three scenes, each stepped at 60 steps per second after it has come into contact:
- a pile of 100 soft blocks (8 nodes, 6 tetrahedra each) dropped in a column of layers onto a plane;
- a rope of 200 rod elements falling in a loose wave onto a plane and coiling on itself (self contact on);
- a cloth (a 30 x 30 sheet of shell triangles) draped over a static sphere (self contact on).

For each: steps per second of Scene.step (wall clock, a context of no workers: one thread) and the share of the
step spent in contact search. The scene reports no timing of its phases (its performance statistics split a step
into callbacks, solve and recording only), so with --perf the share is measured by sampling: perf attaches to the
scene's process for the timed steps only (`perf record -F 999 -p`), and the share is that of the samples taken in
the contact search's own functions (SEARCH below: the broad phase, the filters, every kind's candidate search and
the building of the stage's contact terms; the terms' evaluation in the Newton iterations is not search). Helpers
they call without inlining count elsewhere, so the share is a lower bound. Without --perf (or without perf on the
machine) the share is not measured.
"""
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np

import kelvo_physics_double as k

X = k.experimental
DT = 1.0 / 60.0


def plane(scene):
    scene.create_rigid_actor(shape=k.create_plane_shape(k.Real3(0, 1, 0), 0.0), is_static=True)


def block_pile(scene):
    """100 soft cubes of side 0.1 m, in 4 layers of 5 x 5, each layer shifted by a third of a block."""
    side = 0.1
    c = np.array([(x, y, z) for z in (0, 1) for y in (0, 1) for x in (0, 1)], float) * side - side / 2
    tets = np.array([0, 1, 3, 7, 0, 5, 1, 7, 0, 2, 3, 7, 0, 6, 2, 7, 0, 4, 5, 7, 0, 6, 4, 7], np.int32)
    shape = k.create_tet_mesh_shape(c.ravel(), tets)
    material = k.SoftMaterialParams()
    material.mass_damping_coefficient = 2.0
    plane(scene)
    for layer in range(4):
        shift = (layer % 3) * side / 3
        for i in range(5):
            for j in range(5):
                at = k.Real3(1.05 * side * (i - 2) + shift, side / 2 + 0.002 + 1.1 * side * layer,
                             1.05 * side * (j - 2) + shift)
                scene.create_soft_actor(shape=shape, material=material, world_from_local=k.TransformRT(translation=at))
    return "100 soft blocks in a pile"


def rope(scene):
    """200 elements of a 2 m rope of radius 5 mm standing in a loose wave, self contact on."""
    plane(scene)
    n, radius = 200, 0.005
    points = [k.Real3(0.1 * math.sin(6 * math.pi * i / n), 0.01 + 2.0 * i / n, 0.08 * math.sin(11 * i / n))
              for i in range(n + 1)]
    model = X.generate_tubular_rod_model_data(points, [k.Real3(0, 0, 1)] * n, radius, 6, False)
    params = X.RodActorParams(shape=k.create_model_shape(model), collider_type=k.ColliderType.POINT_CLOUD,
                              material=X.RodMaterialParams(axial_stiffness=1e3, flexural_stiffness=k.Real2(1e-4, 1e-4),
                                                           mass_damping_coefficient=1.0),
                              point_cloud_collider=X.PointCloudColliderParams(radius=radius, self_contact=True))
    X.create_rod_actor(scene, params)
    return "a 200-element rope coiling"


def cloth(scene):
    """A 1 m sheet of 30 x 30 cells (1800 triangles) held flat 2 cm above a static sphere of radius 0.3 m."""
    n, size = 30, 1.0
    coords = np.array([(size * (i / n - 0.5), 0.0, size * (j / n - 0.5)) for j in range(n + 1) for i in range(n + 1)])
    ids = lambda i, j: i + (n + 1) * j
    tris = np.array([t for j in range(n) for i in range(n)
                     for t in (ids(i, j), ids(i + 1, j + 1), ids(i + 1, j), ids(i, j), ids(i, j + 1), ids(i + 1, j + 1))],
                    np.int32)
    plane(scene)
    scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.3), is_static=True,
                             world_from_local=k.TransformRT(translation=k.Real3(0.0, 0.4, 0.0)))
    params = X.ShellActorParams(shape=k.create_tri_mesh_shape(coords.ravel(), tris),
                                world_from_local=k.TransformRT(translation=k.Real3(0.0, 0.72, 0.0)),
                                material=X.ShellMaterialParams(membrane_lambda=5e3, membrane_mu=1e4, bending_alpha=1e-5,
                                                               bending_beta=1e-5, density=0.2,
                                                               mass_damping_coefficient=1.0),
                                point_cloud_collider=X.PointCloudColliderParams(radius=0.005, self_contact=True))
    X.create_shell_actor(scene, params)
    return "cloth on a sphere"


SCENES = {"blocks": (block_pile, 60), "rope": (rope, 90), "cloth": (cloth, 60)}


# The functions of the contact search (every kind's): a sample of the step in one of them counts as search.
SEARCH = re.compile(r"AddStageContacts|FindContactCandidates|SweepOverlappingPairs|SweepBounds|FattenedBounds|"
                    r"AppendSampleCandidates|MergePlanePairs|SpatialHash|MakePointCloudContactEnergy|"
                    r"MakeSurfaceContactEnergy|MakeContactEnergy|AddContactTerms|ContactCandidate")


def run(name, steps, warmup, profile):
    """Builds and warms up the scene, then times `steps` steps (sampled by perf into the file `profile`, if given):
    (title, steps per second)."""
    scene = k.create_scene(name)
    title = SCENES[name][0](scene)
    for _ in range(warmup):
        scene.step(DT)
    perf = None
    if profile:
        perf = subprocess.Popen(["perf", "record", "-q", "-F", "999", "-p", str(os.getpid()), "-o", profile],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # (perf attaches)
    start = time.perf_counter()
    for _ in range(steps):
        scene.step(DT)
    elapsed = time.perf_counter() - start
    if perf is not None:
        perf.send_signal(signal.SIGINT)
        perf.wait()
    k.destroy_scene(scene)
    return title, steps / elapsed


def search_share(profile):
    """The share of the samples whose function is one of the contact search's (their own time: what they call
    without inlining, such as a mesh's closest-point queries, counts elsewhere, so the share is a lower bound)."""
    report = subprocess.run(["perf", "report", "-i", profile, "--stdio", "--sort", "symbol"], check=True,
                            capture_output=True, text=True).stdout
    total = search = 0.0
    for line in report.splitlines():
        fields = line.split()
        if len(fields) < 3 or not fields[0].endswith("%"):
            continue
        share = float(fields[0].rstrip("%"))
        total += share
        if SEARCH.search(line):
            search += share
    return search / total if total > 0 else None


def measure(name, steps, warmup, use_perf):
    """Runs one scene in a fresh process (so that each starts alike): (title, steps per second, search share)."""
    with tempfile.TemporaryDirectory() as tmp:
        profile = os.path.join(tmp, "perf.data") if use_perf else ""
        out = subprocess.run([sys.executable, __file__, "--child", name, str(steps), str(warmup), profile], check=True,
                             capture_output=True, text=True).stdout
        title, rate = out.strip().splitlines()[-1].split("|")
        return title, float(rate), search_share(profile) if use_perf else None


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        k.initialize(0)  # no workers: the step runs on this thread
        print("%s|%f" % run(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]))
        k.shutdown()
        return
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    use_perf = "--perf" in sys.argv and shutil.which("perf") is not None
    scale = float(args[0]) / 60 if args else 1.0
    print("scene | steps/s | contact search share of the step")
    for name, (_, warmup) in SCENES.items():
        title, rate, share = measure(name, max(1, int(60 * scale)), warmup, use_perf)
        print("%-28s | %8.1f | %s" % (title, rate, "%.0f %%" % (100 * share) if share is not None else "-"))


if __name__ == "__main__":
    main()
