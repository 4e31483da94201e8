import math

import pytest

import kelvo_physics_double as k


def test_build_flags():
    assert k.is_debug() is False
    assert k.uses_double_precision() is True
    assert k.uses_hdf5() is True


def test_lifecycle(no_context):
    assert k.is_initialized() is False
    k.initialize(0)
    assert k.is_initialized() is True
    with pytest.raises(RuntimeError, match="already initialized"):
        k.initialize(0)
    assert k.is_initialized() is True
    k.shutdown()
    assert k.is_initialized() is False
    with pytest.raises(RuntimeError, match="not initialized"):
        k.shutdown()
    assert k.is_initialized() is False


@pytest.mark.parametrize("bad", [2.0, "1", None, 2**31])
def test_initialize_refuses_non_int_counts(no_context, bad):
    with pytest.raises(TypeError):
        k.initialize(bad)
    assert not k.is_initialized()


@pytest.mark.parametrize("count", [0, 1, -1, 10**6])
def test_initialize_accepts_any_int_count(no_context, count):
    k.initialize(num_worker_threads=count)
    assert k.is_initialized()


def test_engine_errors_reach_python_as_error_with_location(no_context):
    with pytest.raises(k.Error) as info:
        k.release_shape(None)
    text = str(info.value)
    assert info.value.args == (text,)
    assert isinstance(info.value, RuntimeError)
    location, message = text.split(": ", 1)
    assert location.endswith(")") and "context.cpp(" in location
    assert int(location[location.rindex("(") + 1:-1]) > 0
    assert message == "Ranvilor Physics is not initialized. Call initialize() first."


def test_release_shape(no_context):
    k.initialize(0)
    assert k.release_shape(None) is None
    with pytest.raises(TypeError):
        k.release_shape(5)


def test_overload_sets():
    doc = k.normalize.__doc__
    assert doc.count("Return a unit-length copy") == 3
    assert doc.index("Real2") < doc.index("Real3") < doc.index("Quaternion")


@pytest.mark.parametrize("value, expected", [
    (k.Real2(3, 4), (0.6000000000000001, 0.8)),
    (k.Real2(0, 0), (0.0, 0.0)),
    (k.Real3(0, 0, 0), (0.0, 0.0, 0.0)),
    (k.Real3(0, 0, 5), (0.0, 0.0, 1.0)),
    (k.Quaternion(0, 0, 0, 2), (0.0, 0.0, 0.0, 1.0)),
    (k.Quaternion(0, 0, 0, 0), (0.0, 0.0, 0.0, 0.0)),
    # Tiny and huge inputs still come out with unit length (no underflow or overflow of squares).
    (k.Real3(0, 0, 1e-310), (0.0, 0.0, 1.0)),
    (k.Real2(3e-320, 4e-320), (0.6, 0.8)),
    (k.Real3(1e300, 0, -1e300), (math.sqrt(0.5), 0.0, -math.sqrt(0.5))),
    (k.Quaternion(0, 0, 3e200, 4e200), (0.0, 0.0, 0.6, 0.8)),
    (k.Quaternion(1e-200, 0, 0, 0), (1.0, 0.0, 0.0, 0.0)),
])
def test_normalize(value, expected):
    result = k.normalize(value)
    assert type(result) is type(value)
    assert list(result) == pytest.approx(expected, rel=1e-15, abs=0)
    if not any(expected):
        assert all(c == 0 and math.copysign(1, c) == 1 for c in result)


def test_normalize_exact_rounding_and_sequences():
    assert list(k.normalize(k.Real2(3, 4))) == [0.6000000000000001, 0.8]
    assert list(k.normalize([3.0, 4.0])) == [0.6000000000000001, 0.8]
    assert type(k.normalize([1, 2, 3])) is k.Real3
    assert type(k.normalize((0, 0, 0, 2))) is k.Quaternion
    assert all(math.isnan(c) for c in k.normalize(k.Real3(math.nan, 0, 0)))
    with pytest.raises(TypeError):
        k.normalize([1, 2, 3, 4, 5])


LOG_SCRIPT = """\
import kelvo_physics_double as k
k.log('50%s done', k.LogChannel.WARNING)
k.log('plain info')
k.log('hidden', k.LogChannel.VERBOSE)
k.log('counted', k.LogChannel.COUNT)
k.log('an error', channel=k.LogChannel.ERROR)
"""


def test_log_writes_file_and_line_of_the_caller(tmp_path, fresh_python):
    script = tmp_path / "logging_script.py"
    script.write_text(LOG_SCRIPT)
    done = fresh_python("import runpy; runpy.run_path(%r)" % str(script))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "%s(2): [Kelvo] [WARNING] 50%%s done" % script,
        "%s(3): [Kelvo] plain info" % script,
        "%s(6): [Kelvo] [ERROR] an error" % script,
    ]


def test_log_channel_enumeration():
    assert [int(c) for c in (k.LogChannel.VERBOSE, k.LogChannel.INFO, k.LogChannel.WARNING, k.LogChannel.ERROR,
                             k.LogChannel.COUNT)] == [0, 1, 2, 3, 4]
    with pytest.raises(TypeError):
        k.log("x", None)
    with pytest.raises(TypeError):
        k.log("x", 2)
