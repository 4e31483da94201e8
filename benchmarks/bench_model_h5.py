"""Hand-run: h5py reading the datasets of the HDF5 model file that bench_model_files writes.

    build/benchmarks/bench_model_files --benchmark_filter=H5ModelLoad   # writes the file once
    /usr/bin/python3 benchmarks/bench_model_h5.py [path]

Reads what the model loader reads (every dataset into a new NumPy array of the loader's element type, plus the
group and attribute lookups are negligible here) and prints the best of several runs, for comparison with
BM_H5ModelLoad.
"""
import os
import sys
import timeit

import h5py
import numpy as np

DEFAULT = os.path.join(os.environ.get("KELVO_BENCH_DIR", "/tmp/kelvo_bench_model_files"), "model.h5")


def load(path):
    arrays = {}
    with h5py.File(path, "r") as f:
        def visit(name, obj):
            if isinstance(obj, h5py.Dataset):
                dtype = np.int32 if obj.dtype.kind in "iu" else np.float64
                arrays[name] = obj[...].astype(dtype, copy=False)
        f.visititems(visit)
    return arrays


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else DEFAULT
    arrays = load(path)
    for name, a in sorted(arrays.items()):
        print(f"{name:32s} {str(a.shape):16s} {a.dtype}")
    best = min(timeit.repeat(lambda: load(path), number=1, repeat=10))
    print(f"h5py load of {path}: {best * 1e3:.1f} ms (best of 10)")


if __name__ == "__main__":
    main()
