import importlib

import pytest


@pytest.mark.parametrize("name", ["kelvo_physics_double", "ranvilor.physics"])
def test_module_imports_with_submodules(name):
    module = importlib.import_module(name)
    for sub in ("diffsim", "experimental", "model", "prefab"):
        assert hasattr(module, sub), sub


def test_package_reexports_the_extension_module():
    import kelvo_physics_double as native
    import ranvilor.physics as rp

    assert rp.Error is native.Error
    assert issubclass(rp.Error, RuntimeError)
    assert rp.is_debug is native.is_debug
