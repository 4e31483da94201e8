import importlib
import pickle
import sys

import pytest

import kelvo_physics_double as native
import ranvilor.physics as rp

SUBMODULES = ("diffsim", "experimental", "model", "prefab")


@pytest.mark.parametrize("name", ["kelvo_physics_double", "ranvilor.physics"])
def test_module_imports_with_submodules(name):
    module = importlib.import_module(name)
    for sub in SUBMODULES:
        assert hasattr(module, sub), sub


@pytest.mark.parametrize("sub", SUBMODULES)
def test_submodules_import_by_dotted_name(sub):
    assert importlib.import_module("ranvilor.physics." + sub) is getattr(native, sub)
    assert sys.modules["kelvo_physics_double." + sub] is getattr(native, sub)


def test_package_reexports_the_extension_module():
    assert rp.Error is native.Error
    assert rp.Real3 is native.Real3
    assert rp.is_debug is native.is_debug
    assert native.__doc__ is None


def test_error_is_a_runtime_error_of_the_module():
    assert native.Error.__bases__ == (RuntimeError,)
    assert native.Error.__module__ == "kelvo_physics_double"
    assert native.Error.__name__ == "Error"


@pytest.mark.parametrize("interpreter, ok", [
    ("3.11.2 (main, Mar 13 2023) [GCC 12.2.0]", True),
    ("3.11", True),
    ("3.11+", True),
    ("3.12.0", False),
    ("3.110.1", False),
    ("3.1", False),
    ("", False),
])
def test_python_version_check(interpreter, ok):
    message = native._check_python_version("3.11", interpreter)
    if ok:
        assert message is None
    else:
        assert message == ("Python version mismatch: module was compiled for Python 3.11, but the interpreter "
                           "version is incompatible: %s." % interpreter)


def test_the_running_interpreter_passes_the_check():
    assert native._check_python_version("%d.%d" % sys.version_info[:2], sys.version) is None


def test_registry_reports_duplicate_and_missing_classes():
    probes = pytest.importorskip("kelvo_test_probes")
    assert "declared twice" in probes.registry_duplicate()
    assert "never declared" in probes.registry_missing()


def test_pickles_load_in_a_fresh_interpreter(fresh_python):
    values = [native.Int3(1, -2, 3), native.Real2(0.5, -0.0), native.Real3(1e-300, 2, 3), native.Real6(1, 2),
              native.Color(255, 0, 7, 1), native.Quaternion(0, -0.0, 0.6, 0.8),
              native.TransformRT(native.Quaternion(0, 0, 0.6, 0.8), [1, 2, 3]), native.Aabb([1, 2, 3], [4, 5, 6])]
    blob = pickle.dumps(values)
    code = ("import pickle, ranvilor.physics as rp\n"
            "values = pickle.loads(%r)\n"
            "print([type(v).__name__ for v in values])\n"
            "print(pickle.dumps(values) == %r)\n" % (blob, blob))
    done = fresh_python(code)
    assert done.returncode == 0, done.stderr
    names, same = done.stdout.splitlines()
    assert names == str([type(v).__name__ for v in values])
    assert same == "True"


@pytest.mark.parametrize("setup", [
    "",                                       # never initialized
    "k.initialize(0)",                        # live context, no workers
    "k.initialize(4)",                        # live context with worker threads
    "k.initialize(2); k.shutdown()",          # shut down before exit
    "k.initialize(-1)",                       # default worker count
])
def test_interpreter_exits_cleanly(fresh_python, setup):
    done = fresh_python("import kelvo_physics_double as k\n%s\nprint('done')\n" % setup)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "done\n"
    assert done.stderr == ""
