"""Hand-run benchmark of JSON model files (not part of CI).

    source scripts/env.sh build && /usr/bin/python3 benchmarks/bench_model_json.py [triangles]

Builds a triangle mesh of about 1M triangles (a grid surface, default), then times:
- model.save_to_file (JSON) against json.dump of the same document by Python's json module;
- model.load_from_file_unchecked and model.load_from_file (repair and checks included) against
  json.load of the same file by Python's json module;
- model.save_to_json_string and model.load_from_bytes_unchecked of that text.
Each figure is the best of 3 runs.
"""
import json
import os
import sys
import tempfile
import time

import numpy as np

import kelvo_physics_double as k


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def grid_mesh(triangles):
    side = int(np.ceil(np.sqrt(triangles / 2))) + 1
    x, y = np.meshgrid(np.linspace(0, 1, side), np.linspace(0, 1, side), indexing="ij")
    z = np.sin(7 * x) * np.cos(5 * y) * 0.1
    coords = np.stack([x, y, z], axis=-1).reshape(-1)
    i, j = np.meshgrid(np.arange(side - 1), np.arange(side - 1), indexing="ij")
    a = (i * side + j).ravel()
    tris = np.stack([a, a + side, a + 1, a + 1, a + side, a + side + 1], axis=-1).reshape(-1).astype(np.int32)
    return k.MeshData(nodes_per_element=3, coordinates=coords, connectivity=tris)


def main():
    triangles = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    model = k.ModelData(mesh=grid_mesh(triangles))
    print("triangles: %d, nodes: %d" % (len(model.mesh.connectivity) // 3, len(model.mesh.coordinates) // 3))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "model.kelvo.json")
        t_save = best(lambda: k.model.save_to_file(model, path, k.FileFormat.JSON))
        size = os.path.getsize(path)
        with open(path) as f:
            document = json.load(f)
        t_py_load = best(lambda: json.load(open(path)))
        t_py_dump = best(lambda: json.dump(document, open(os.path.join(folder, "py.json"), "w"), indent=2))
        t_load = best(lambda: k.model.load_from_file_unchecked(path))
        t_load_checked = best(lambda: k.model.load_from_file(path))
        text = k.model.save_to_json_string(model)
        t_string = best(lambda: k.model.save_to_json_string(model))
        data = text.encode()
        t_bytes = best(lambda: k.model.load_from_bytes_unchecked(data))
    print("file size: %.1f MB" % (size / 1e6))
    rows = [("model.save_to_file (JSON)", t_save), ("json.dump (indent=2)", t_py_dump),
            ("model.load_from_file_unchecked", t_load), ("model.load_from_file (checked)", t_load_checked),
            ("json.load", t_py_load), ("model.save_to_json_string", t_string),
            ("model.load_from_bytes_unchecked", t_bytes)]
    for name, seconds in rows:
        print("%-34s %8.3f s  %7.1f MB/s" % (name, seconds, size / 1e6 / seconds))


if __name__ == "__main__":
    main()
