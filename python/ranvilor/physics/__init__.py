"""Ranvilor Physics: a double-precision physics engine for Python.

This package re-exports the extension module ``kelvo_physics_double`` and its
submodules ``diffsim``, ``experimental``, ``model`` and ``prefab``.
"""

import sys as _sys

import kelvo_physics_double as _native
from kelvo_physics_double import *  # noqa: F401,F403
from kelvo_physics_double import Error, diffsim, experimental, model, prefab  # noqa: F401

# The submodules are attributes of the extension module; entering them under the package's
# name as well makes `import ranvilor.physics.model` and `from ranvilor.physics.model import ...`
# work like for any package.
for _name in ("diffsim", "experimental", "model", "prefab"):
    _sys.modules[__name__ + "." + _name] = getattr(_native, _name)
del _name

__doc__ = _native.__doc__ or __doc__
