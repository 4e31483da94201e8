"""Programs that once ended the interpreter instead of raising: each case runs in a fresh interpreter, so a
regression shows as a failed test rather than a crashed test run."""
import pytest

CASES = {
    "base class called directly": "type(k.Real3()).__mro__[-2]()",
    "protocol-0 reduce of a class without pickling": "k.initialize(0); k.create_scene('s').__reduce__()",
    "protocol-1 pickle of an engine object": "import pickle; k.initialize(0); pickle.dumps(k.get_debug_server(), 1)",
}


@pytest.mark.parametrize("code", CASES.values(), ids=CASES.keys())
def test_raises_type_error_instead_of_crashing(fresh_python, code):
    result = fresh_python(
        "import kelvo_physics_double as k\n"
        "try:\n"
        f"    {code}\n"
        "except TypeError as e:\n"
        "    print('TypeError:', e)\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("TypeError:")
