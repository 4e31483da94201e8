import os
import subprocess
import sys

import pytest


def run_python(code, *, timeout=60):
    """Runs `code` in a fresh interpreter with the test environment; returns the finished process."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ))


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
