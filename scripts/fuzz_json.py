"""Hand-run fuzzing of the JSON files: feeds truncated, mutated and oversized model documents to every model
loader (`model`), or mutated prefab documents to the prefab loader and instantiation (`prefab`), for the given
number of minutes and stops at the first outcome other than success or kelvo_physics_double.Error (a crash ends
the process, which is reported too).

    source scripts/env.sh build && /usr/bin/python3 scripts/fuzz_json.py {model|prefab} [minutes] [first seed] >/dev/null

Progress goes to standard error; standard output carries the reflection diagnostics of every rejected file.
"""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))

import kelvo_physics_double as k  # noqa: E402
import model_fuzz  # noqa: E402
import prefab_fuzz  # noqa: E402

KINDS = {
    "model": lambda seed, folder, until: model_fuzz.run(seed, until, mutation_count=400, truncation_step=1),
    "prefab": lambda seed, folder, until: prefab_fuzz.run(seed, folder, until, mutation_count=400, truncation_step=1),
}


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in KINDS:
        sys.exit(__doc__)
    run = KINDS[sys.argv[1]]
    minutes = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    k.initialize(0)
    k.enable_log_channel(k.LogChannel.WARNING, False)  # syntax errors are expected by the thousand
    deadline = time.monotonic() + 60 * minutes
    total = 0
    with tempfile.TemporaryDirectory(prefix="kelvo_fuzz_") as folder:
        while time.monotonic() < deadline:
            total += run(seed, folder, deadline)
            print("%s: seed %d done, %d cases so far" % (sys.argv[1], seed, total), file=sys.stderr, flush=True)
            seed += 1
    print("%s: no failure in %d cases" % (sys.argv[1], total), file=sys.stderr)


if __name__ == "__main__":
    main()
