"""Hand-run: the model loader from Python beside h5py and tinyobjloader, in one run.

    source scripts/env.sh build
    /usr/bin/python3 benchmarks/bench_model_h5.py [folder]

Uses the files of benchmarks/bench_model_files.cpp in $KELVO_BENCH_DIR (default /tmp/kelvo_bench_model_files): a
10^6-triangle torus with four-weight skinning as model.h5 and the torus as torus.obj. Missing files are written
here first (the same torus). Prints the best of several runs of:
- `model.load_from_file` and `model.load_from_file_unchecked` of model.h5 beside h5py reading the same datasets
  (every dataset into a new NumPy array of the loader's element type);
- `model.load_from_file` of torus.obj beside tinyobjloader alone, which has no Python module here: its figure comes
  from the C++ benchmark (build/benchmarks/bench_model_files, BM_ObjTinyObjLoaderAlone) run as a subprocess
  when that program exists.
"""
import json
import os
import subprocess
import sys
import timeit

import h5py
import numpy as np

from ranvilor.physics import model as M
import kelvo_physics_double as k

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOLDER = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("KELVO_BENCH_DIR", "/tmp/kelvo_bench_model_files")


def torus(n_major=1000, n_minor=500, big=1.0, small=0.25):
    u, v = np.meshgrid(np.arange(n_major) * 2 * np.pi / n_major, np.arange(n_minor) * 2 * np.pi / n_minor,
                       indexing="ij")
    x = np.stack([(big + small * np.cos(v)) * np.cos(u), small * np.sin(v), (big + small * np.cos(v)) * np.sin(u)],
                 axis=-1).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(n_major), np.arange(n_minor), indexing="ij")
    a, b = i * n_minor + j, ((i + 1) % n_major) * n_minor + j
    c, d = ((i + 1) % n_major) * n_minor + (j + 1) % n_minor, i * n_minor + (j + 1) % n_minor
    t = np.concatenate([np.stack([a, d, c], -1).reshape(-1, 3), np.stack([a, c, b], -1).reshape(-1, 3)])
    return x, t.astype(np.int32)


def write_missing(h5_path, obj_path):
    if os.path.exists(h5_path) and os.path.exists(obj_path):
        return
    x, t = torus()
    if not os.path.exists(obj_path):
        with open(obj_path + ".partial", "w") as f:
            f.write("".join("v %.17g %.17g %.17g\n" % tuple(p) for p in x))
            f.write("".join("f %d %d %d\n" % tuple(f) for f in t + 1))
        os.replace(obj_path + ".partial", obj_path)
    if not os.path.exists(h5_path):
        n = len(x)
        indices = ((np.arange(n)[:, None] + 7 * np.arange(4)[None, :]) % 64).astype(np.int32)
        mesh = k.MeshData(nodes_per_element=3, coordinates=x.ravel(), connectivity=t.ravel(),
                          skinning=k.SkinningData(weights_per_node=4, indices=indices.ravel(),
                                                  weights=np.full(4 * n, 0.25)))
        M.save_to_file(k.ModelData(mesh=mesh), h5_path, k.FileFormat.H5)


def h5py_load(path):
    arrays = {}
    with h5py.File(path, "r") as f:
        def visit(name, obj):
            if isinstance(obj, h5py.Dataset):
                dtype = np.int32 if obj.dtype.kind in "iu" else np.float64
                arrays[name] = obj[...].astype(dtype, copy=False)
        f.visititems(visit)
    return arrays


def best(call, repeat):
    return min(timeit.repeat(call, number=1, repeat=repeat)) * 1e3


def tinyobj_alone_ms():
    program = os.path.join(ROOT, "build", "benchmarks", "bench_model_files")
    if not os.access(program, os.X_OK):
        return None
    env = dict(os.environ, KELVO_BENCH_DIR=FOLDER)
    out = subprocess.run([program, "--benchmark_filter=BM_ObjTinyObjLoaderAlone", "--benchmark_format=json"],
                         capture_output=True, text=True, env=env, check=True).stdout
    runs = json.loads(out)["benchmarks"]
    return min(r["real_time"] for r in runs)  # ms: the benchmark's unit


def main():
    os.makedirs(FOLDER, exist_ok=True)
    h5_path, obj_path = os.path.join(FOLDER, "model.h5"), os.path.join(FOLDER, "torus.obj")
    write_missing(h5_path, obj_path)

    arrays = h5py_load(h5_path)
    for name, a in sorted(arrays.items()):
        print(f"{name:32s} {str(a.shape):16s} {a.dtype}")
    loaded = M.load_from_file(h5_path)
    assert len(loaded.mesh.coordinates) == arrays["mesh/coordinates"].size
    ours = best(lambda: M.load_from_file(h5_path), 10)
    unchecked = best(lambda: M.load_from_file_unchecked(h5_path), 10)
    theirs = best(lambda: h5py_load(h5_path), 10)
    mb = os.path.getsize(h5_path) / 1e6
    print(f"\nHDF5 model file {h5_path} ({mb:.0f} MB), best of 10:")
    print(f"  model.load_from_file            {ours:8.1f} ms   ({ours / theirs:.2f}x h5py)")
    print(f"  model.load_from_file_unchecked  {unchecked:8.1f} ms   ({unchecked / theirs:.2f}x h5py)")
    print(f"  h5py, the same datasets         {theirs:8.1f} ms")

    obj = best(lambda: M.load_from_file(obj_path), 3)
    obj_unchecked = best(lambda: M.load_from_file_unchecked(obj_path), 3)
    tiny = tinyobj_alone_ms()
    mb = os.path.getsize(obj_path) / 1e6
    print(f"\nOBJ file {obj_path} ({mb:.0f} MB, 10^6 triangles), best of 3:")
    ratio = f"   ({obj / tiny:.2f}x tinyobjloader)" if tiny else ""
    print(f"  model.load_from_file            {obj:8.1f} ms{ratio}")
    ratio = f"   ({obj_unchecked / tiny:.2f}x tinyobjloader)" if tiny else ""
    print(f"  model.load_from_file_unchecked  {obj_unchecked:8.1f} ms{ratio}")
    if tiny:
        print(f"  tinyobjloader alone (C++)       {tiny:8.1f} ms")
    else:
        print("  tinyobjloader alone: build/benchmarks/bench_model_files not built")


if __name__ == "__main__":
    main()
