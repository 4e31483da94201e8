import os


def test_no_call_ends_the_interpreter(fresh_python):
    script = os.path.join(os.path.dirname(__file__), "sweeps", "call_sweep.py")
    result = fresh_python(open(script).read(), timeout=600)
    last_calls = "\n".join(result.stderr.splitlines()[-5:])
    assert result.returncode == 0, f"exit code {result.returncode}; last calls:\n{last_calls}"
    # The engine's log lines share standard output (through C stdio, flushed in its own order).
    lines = result.stdout.splitlines()
    assert any(line.startswith("calls ") for line in lines)
    # Every public function, class, method and property was called on a live object at least once.
    uncovered = [line for line in lines if line.startswith("uncovered ")]
    assert uncovered == ["uncovered 0"], "\n".join(lines[lines.index(uncovered[0]):] if uncovered else lines[-20:])
