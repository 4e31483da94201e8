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


@pytest.fixture
def tight_scene(no_context):
    """A scene (in a context of no workers) whose Newton solve runs to 1e-9, with up to 100 iterations."""
    no_context.initialize(0)
    scene = no_context.create_scene("tight")
    params = scene.get_solver_params()
    params.non_linear_solver.abs_tol = 1e-9
    params.non_linear_solver.rel_tol = 0.0
    params.non_linear_solver.max_iter = 100
    scene.set_solver_params(params)
    yield scene


@pytest.fixture
def converged_scene(no_context):
    """A scene (in a context of no workers) whose Newton solve converges globally far below the 1 % that contact
    force balances are checked to (the default tolerance leaves a light rod's balance some percent off)."""
    no_context.initialize(0)
    scene = no_context.create_scene("converged")
    params = scene.get_solver_params()
    params.non_linear_solver.convergence_mode = no_context.NonLinearSolverConvergenceMode.GLOBAL
    params.non_linear_solver.abs_tol = 1e-10
    params.non_linear_solver.rel_tol = 1e-14
    params.non_linear_solver.max_iter = 200
    scene.set_solver_params(params)
    yield scene
