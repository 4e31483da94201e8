"""Ranvilor Physics: a double-precision physics engine for Python.

This package re-exports the extension module ``kelvo_physics_double`` and its
submodules ``diffsim``, ``experimental``, ``model`` and ``prefab``.
"""

import kelvo_physics_double as _native
from kelvo_physics_double import *  # noqa: F401,F403
from kelvo_physics_double import diffsim, experimental, model, prefab  # noqa: F401

__doc__ = _native.__doc__ or __doc__
