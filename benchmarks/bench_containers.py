"""Hand-run benchmark of the numeric containers' NumPy paths (not part of CI).

    source scripts/env.sh build && /usr/bin/python3 benchmarks/bench_containers.py [count]

Compares, for a DynamicArrayReal of `count` doubles (default 10 million):
  numpy.asarray(container)        zero-copy view through the buffer protocol
  container.__array__()           one copy into a new NumPy array
  DynamicArrayReal(ndarray)       construction from a NumPy array (one block copy)
against numpy.copy of the same data (a memcpy plus NumPy's allocation).
"""
import sys
import timeit

import numpy as np

import kelvo_physics_double as k


def best(stmt, number):
    return min(timeit.repeat(stmt, number=number, repeat=7)) / number


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
    data = np.random.default_rng(1).random(count)
    array = k.DynamicArrayReal(data)
    assert np.array_equal(np.asarray(array), data)

    rows = [
        ("numpy.copy(ndarray)", best(lambda: np.copy(data), 5)),
        ("numpy.asarray(DynamicArrayReal)", best(lambda: np.asarray(array), 1000)),
        ("DynamicArrayReal.__array__()", best(lambda: array.__array__(), 5)),
        ("DynamicArrayReal(ndarray)", best(lambda: k.DynamicArrayReal(data), 5)),
    ]
    reference = rows[0][1]
    print(f"{count} doubles ({count * 8 / 1e6:.0f} MB)")
    for name, seconds in rows:
        print(f"  {name:34s} {seconds * 1e3:10.3f} ms   {seconds / reference:8.4f} x numpy.copy")


if __name__ == "__main__":
    main()
