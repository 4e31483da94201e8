import os
import subprocess
import sys

import pytest


def run_python(code, *, timeout=60):
    """Runs `code` in a fresh interpreter with the test environment, its output captured through pipes;
    returns the finished process. PYTHONUNBUFFERED is left out, so that the child's standard output is
    buffered as on a machine that does not set it, whatever the environment running the tests sets."""
    env = {name: value for name, value in os.environ.items() if name != "PYTHONUNBUFFERED"}
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, env=env)


@pytest.fixture
def fresh_python():
    return run_python


@pytest.fixture
def no_context():
    """Makes sure no context is alive before and after the test."""
    import kelvo_physics_double as k

    if k.is_initialized():
        k.shutdown()
    yield k
    if k.is_initialized():
        k.shutdown()
