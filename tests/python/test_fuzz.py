"""Seeded, time-bounded fuzzing of call sequences (tests/python/fuzz/fuzz_calls.py): each batch runs in a child
process; a crash or a hang fails the test and prints the batch's replay script.

KELVO_FUZZ_SECONDS (default 15) sets the time budget and KELVO_FUZZ_SEED (default 1) the first seed; a long
hand run: KELVO_FUZZ_SECONDS=3600 pytest -s tests/python/test_fuzz.py, or
python tests/python/fuzz/fuzz_calls.py --seconds 3600 --seed 1000."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "fuzz"))
import fuzz_calls  # noqa: E402


def test_random_call_sequences_never_crash_or_hang():
    seconds = float(os.environ.get("KELVO_FUZZ_SECONDS", "15"))
    seed = int(os.environ.get("KELVO_FUZZ_SEED", "1"))
    batches, failure = fuzz_calls.run_batches(seconds, seed, log=lambda text: None)
    if failure is not None:
        failed_seed, reason, script = failure
        print(f"---- replay script of batch {failed_seed} ----\n{script}")
        raise AssertionError(f"fuzz batch {failed_seed} failed ({reason}); its replay script is printed above")
    assert batches >= 1
