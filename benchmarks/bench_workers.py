"""Hand-run table of every C++ benchmark scene that takes a worker count: 1 thread against 8 workers (not part of CI).

    /usr/bin/python3 benchmarks/bench_workers.py [rounds] [BENCH_DIR ...]

Runs the scenes of engine_physics_step, engine_articulated_step, engine_soft_cube, engine_soft_elements and
engine_face_contact from each BENCH_DIR (default: build/benchmarks) at their worker counts, one scene at a time,
the directories and the worker counts alternating inside each round (the machine is shared: a burst of load
elsewhere hits every column alike), and prints the median wall-clock time per run of the rounds (5 by default).
Columns: the time with no workers (the calling thread alone), with 1 worker and with 8 (engine_soft_elements
counts threads: its "1" is the calling thread alone, its "8" the calling thread and 7 workers), and the ratio of
the 8-worker time to the 1-thread time (below 1: the workers help). With two directories (a build before and after
a change) both sets of columns are printed side by side. Prints the load average before and after.
"""
import json
import os
import statistics
import subprocess
import sys

# (program, benchmark name pattern with {w} for the worker count, worker counts, label)
SCENES = [
    ("engine_physics_step", "BM_StepRestingBodies/bodies:%d/workers:{w}/spheres:%d/" % (n, s), (0, 1, 8),
     "%d %s resting" % (n, "spheres" if s else "boxes"))
    for s in (0, 1) for n in (100, 1000, 10000)
] + [
    ("engine_physics_step", "BM_StepCubeStack/workers:{w}/", (0, 1, 8), "10-cube stack"),
    ("engine_articulated_step", "BM_StepHumanoidOnPlane/workers:{w}/", (0, 1, 8), "30-link humanoid"),
    ("engine_face_contact", "BM_RestingBoxesByContactSamples/boxes:1000/faces:1/workers:{w}/", (0, 8),
     "1000 boxes, face samples"),
] + [
    ("engine_soft_cube", "BM_SoftCubeStep/cells:%d/workers:{w}/" % c, (0, 1, 8), "soft cube %d^3 cells" % c)
    for c in (6, 12)
] + [
    ("engine_soft_elements", "BM_SoftElementsHessian/%d/{w}/%d/" % (side, t), (1, 8),
     "soft elements %s, %d^3 cells" % (name, side))
    for t, name in ((0, "Neo-Hookean"), (5, "ARAP")) for side in (5, 12)
]


def run(directory, program, name, min_time):
    cmd = [os.path.join(directory, program), "--benchmark_filter=^" + name.replace("+", "\\+"),
           "--benchmark_format=json", "--benchmark_min_time=%g" % min_time]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    if not runs:
        raise SystemExit("no benchmark matches %s in %s" % (name, program))
    b = runs[0]
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
    return b["real_time"] * scale  # microseconds


def main():
    args = sys.argv[1:]
    rounds = int(args.pop(0)) if args and args[0].isdigit() else 5
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    dirs = args or [os.path.join(root, "build", "benchmarks")]
    min_time = float(os.environ.get("MIN_TIME", "0.2"))
    print("load average before: %.1f %.1f %.1f" % os.getloadavg())
    columns = []
    for d in dirs:
        prefix = d + ": " if len(dirs) > 1 else ""
        columns += [prefix + c for c in ("0 workers", "1 worker", "8 workers", "8 / 1")]
    print("| scene | " + " | ".join(columns) + " |")
    print("|---" * (1 + 4 * len(dirs)) + "|")
    for program, pattern, workers, label in SCENES:
        times = {(d, w): [] for d in dirs for w in workers}
        for r in range(rounds):
            order = [(d, w) for d in dirs for w in workers]
            if r % 2:
                order.reverse()
            for d, w in order:
                times[(d, w)].append(run(d, program, pattern.format(w=w), min_time))
        cells = []
        for d in dirs:
            med = {w: statistics.median(times[(d, w)]) for w in workers}
            one = med[1] if program == "engine_soft_elements" else med[0]
            shown = {0: None, 1: None, 8: None}
            if program == "engine_soft_elements":
                shown[0], shown[8] = med[1], med[8]
            else:
                shown.update(med)
            cells += ["%.0f us" % shown[w] if shown[w] is not None else "" for w in (0, 1, 8)]
            cells.append("%.2f" % (med[8] / one))
        print("| %s | %s |" % (label, " | ".join(cells)), flush=True)
    print("load average after: %.1f %.1f %.1f" % os.getloadavg())


if __name__ == "__main__":
    main()
