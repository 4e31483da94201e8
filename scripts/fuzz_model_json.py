"""Hand-run fuzzing of JSON model loading: feeds truncated, mutated and oversized model documents to
every loader for the given number of minutes and stops at the first outcome other than success or
kelvo_physics_double.Error (a crash ends the process, which is reported too).

    source scripts/env.sh build && /usr/bin/python3 scripts/fuzz_model_json.py [minutes] [first seed] >/dev/null

Progress goes to standard error; standard output carries the reflection diagnostics of every rejected file.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))

import kelvo_physics_double as k  # noqa: E402
import model_fuzz  # noqa: E402


def main():
    minutes = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    k.initialize(0)
    k.enable_log_channel(k.LogChannel.WARNING, False)  # syntax errors are expected by the thousand
    deadline = time.monotonic() + 60 * minutes
    total = 0
    while time.monotonic() < deadline:
        total += model_fuzz.run(seed, mutation_count=400, truncation_step=1)
        print("seed %d done, %d cases so far" % (seed, total), file=sys.stderr, flush=True)
        seed += 1
    print("no failure in %d cases" % total, file=sys.stderr)


if __name__ == "__main__":
    main()
