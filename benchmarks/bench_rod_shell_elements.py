"""Hand-run benchmark of the time per element-step of rods and shells against linear tetrahedra (not part of CI).

    source scripts/env.sh build && /usr/bin/python3 benchmarks/bench_rod_shell_elements.py [steps]
    /usr/bin/python3 benchmarks/bench_rod_shell_elements.py --compare BASE_BUILD NEW_BUILD [rounds] [steps]
        [--new-library-path DIR]

Three scenes, each alone in its scene, stepped at 1/60 s single-threaded with the default solver, each held at
one end and swinging under gravity (no contact): a rod of 200 elements, a 20 x 20 sheet (800 triangles) and a
linear-elastic bar of 1920 tetrahedra. Prints the CPU time per Scene.step divided by the element count (a rod's
elements, a shell's triangles, the tetrahedra), and that time divided again by the Newton iterations the steps
took (a linear material's step is one iteration, a rod's or shell's several), the iterations per step, and the
rod's and the shell's time against the tetrahedron's of the same run. With
--compare, runs this script against each build tree in turn (the module of BASE_BUILD, then NEW_BUILD,
alternating, `rounds` times) and prints the medians side by side. --new-library-path runs NEW_BUILD's rounds with
DIR first on LD_LIBRARY_PATH (another BLAS under CHOLMOD, e.g. Debian's OpenBLAS unpacked there): with the same
build as BASE_BUILD and NEW_BUILD, it compares the two BLAS libraries alone.
"""
import os
import statistics
import subprocess
import sys
import time


def scenes(k):
    X = k.experimental
    at = lambda x, y, z: k.TransformRT(translation=k.Real3(x, y, z))

    def rod():
        scene = k.create_scene("rod")
        n = 200
        nodes = [k.Real3(1.0 * i / n, 0.0, 0.0) for i in range(n + 1)]
        shape = k.create_model_shape(X.generate_tubular_rod_model_data(nodes, [k.Real3(0, 0, 1)] * n, 0.01, 6, False))
        params = X.RodActorParams(shape=shape, world_from_local=at(0.0, 1.0, 0.0), collider_type=k.ColliderType.NONE)
        params.material.axial_stiffness = 1e4
        actor = X.create_rod_actor(scene, params)
        actor.add_boundary_condition_nodes_world([0, 1], [0.0, 1.0, 0.0, 1.0 / n, 1.0, 0.0])
        return scene, n

    def shell():
        scene = k.create_scene("shell")
        n = 20
        coords = [c for j in range(n + 1) for i in range(n + 1) for c in (i / n, 0.0, j / n)]
        ids = lambda i, j: i + (n + 1) * j
        tris = [t for j in range(n) for i in range(n)
                for t in (ids(i, j), ids(i + 1, j + 1), ids(i + 1, j), ids(i, j), ids(i, j + 1), ids(i + 1, j + 1))]
        import numpy as np
        shape = k.create_tri_mesh_shape(np.array(coords), np.array(tris, dtype=np.int32))
        params = X.ShellActorParams(shape=shape, world_from_local=at(0.0, 1.0, 0.0), collider_type=k.ColliderType.NONE)
        params.material.membrane_lambda = params.material.membrane_mu = 1e4
        actor = X.create_shell_actor(scene, params)
        held = [ids(0, j) for j in range(n + 1)]
        actor.add_boundary_condition_nodes_world(held, [c for j in range(n + 1) for c in (0.0, 1.0, j / n)])
        return scene, 2 * n * n

    def tets():
        import numpy as np
        scene = k.create_scene("tets")
        n = (20, 4, 4)
        size = (1.0, 0.1, 0.1)
        corner = [0, 1, 3, 7, 0, 5, 1, 7, 0, 2, 3, 7, 0, 6, 2, 7, 0, 4, 5, 7, 0, 6, 4, 7]
        ids = lambda i, j, kk: i + (n[0] + 1) * (j + (n[1] + 1) * kk)
        coords = [c for kk in range(n[2] + 1) for j in range(n[1] + 1) for i in range(n[0] + 1)
                  for c in (size[0] * i / n[0], size[1] * j / n[1], size[2] * kk / n[2])]
        tet = [ids(i + (c & 1), j + ((c >> 1) & 1), kk + ((c >> 2) & 1))
               for kk in range(n[2]) for j in range(n[1]) for i in range(n[0]) for c in corner]
        material = k.SoftMaterialParams()
        material.type = k.SoftMaterialType.LINEAR_ELASTIC
        material.linear_elastic.youngs_modulus = 1e6
        material.linear_elastic.poisson_ratio = 0.3
        actor = scene.create_soft_actor(shape=k.create_tet_mesh_shape(np.array(coords), np.array(tet, dtype=np.int32)),
                                        material=material, world_from_local=at(0.0, 1.0, 0.0))
        held = [ids(0, j, kk) for kk in range(n[2] + 1) for j in range(n[1] + 1)]
        actor.add_boundary_condition_nodes_world(held, [c for i in held for c in coords[3 * i:3 * i + 3]])
        return scene, len(tet) // 4

    return {"rod": rod, "shell": shell, "linear tet": tets}


def measure(steps):
    import kelvo_physics_double as k
    k.initialize(0)
    out = {}
    for name, make in scenes(k).items():
        scene, elements = make()
        for _ in range(3):
            scene.step(1 / 60)
        start = time.process_time()
        iterations = 0
        for _ in range(steps):
            scene.step(1 / 60)
            iterations += scene.get_solver_stats().max_non_linear_iters
        us = (time.process_time() - start) / steps / elements * 1e6
        out[name] = us
        out[name + " per iteration"] = us * steps / iterations
        out[name + " iterations per step"] = iterations / steps
        k.destroy_scene(scene)
    k.shutdown()
    for name in ("rod", "shell"):
        out[name + " / linear tet"] = out[name] / out["linear tet"]
    return out


def compare(base, new, rounds, steps, new_library_path=None):
    results = {"base": [], "new": []}
    for _ in range(rounds):
        for label, build in (("base", base), ("new", new)):
            env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"), PYTHONDONTWRITEBYTECODE="1")
            if label == "new" and new_library_path:
                env["LD_LIBRARY_PATH"] = os.pathsep.join(p for p in (new_library_path, env.get("LD_LIBRARY_PATH")) if p)
            text = subprocess.run([sys.executable, os.path.abspath(__file__), str(steps)], env=env, check=True,
                                  capture_output=True, text=True).stdout
            results[label].append({line.split(":")[0]: float(line.split(":")[1]) for line in text.splitlines()})
    print("us per element-step, medians of %d alternating rounds of %d steps" % (rounds, steps))
    print("%-30s | %10s | %10s | %9s | %s" % ("element", "base", "new", "new/base", "new / new linear tet"))
    med = {label: {name: statistics.median(r[name] for r in runs) for name in runs[0]}
           for label, runs in results.items()}
    for name in med["new"]:
        tet = "linear tet" + next((end for end in (" per iteration", " iterations per step") if name.endswith(end)), "")
        against = "" if name.endswith(" / linear tet") else "%.2f" % (med["new"][name] / med["new"][tet])
        print("%-30s | %10.2f | %10.2f | %9.3f | %s" % (name, med["base"][name], med["new"][name],
                                                       med["new"][name] / med["base"][name], against))


def main():
    args = sys.argv[1:]
    library_path = None
    if "--new-library-path" in args:
        at = args.index("--new-library-path")
        library_path = args[at + 1]
        del args[at:at + 2]
    if args and args[0] == "--compare":
        rounds = int(args[3]) if len(args) > 3 else 3
        steps = int(args[4]) if len(args) > 4 else 30
        compare(args[1], args[2], rounds, steps, library_path)
        return
    steps = int(args[0]) if args else 30
    for name, us in measure(steps).items():
        print("%s: %.3f" % (name, us))


if __name__ == "__main__":
    main()
