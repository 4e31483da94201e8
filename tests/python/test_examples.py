"""The examples run to their end and do what they say."""
import os
import re

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")


def test_optimize_throw_converges_in_a_few_dozen_iterations(fresh_python):
    path = os.path.abspath(os.path.join(EXAMPLES, "optimize_throw.py"))
    done = fresh_python("import runpy; runpy.run_path(%r, run_name='__main__')" % path, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    losses = [float(x) for x in re.findall(r"loss (\S+)", done.stdout)]
    assert 3 <= len(losses) <= 48 and losses[-1] < 1e-10
    assert all(b < a for a, b in zip(losses, losses[1:]))  # every gradient step improves
