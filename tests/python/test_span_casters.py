import array

import numpy as np
import pytest

probes = pytest.importorskip("kelvo_test_probes")


def address(buffer):
    return np.frombuffer(buffer, dtype=np.uint8).ctypes.data if not isinstance(buffer, np.ndarray) \
        else buffer.ctypes.data


# (caster, argument, expected values, viewed without copying)
CASES = [
    ("int_span", np.arange(5, dtype=np.int32), [0, 1, 2, 3, 4], True),
    ("int_span", array.array("i", [7, -8]), [7, -8], True),
    ("int_span", np.arange(4, dtype=np.int64), [0, 1, 2, 3], False),
    ("int_span", np.arange(4, dtype=np.float32), [0, 1, 2, 3], False),
    ("int_span", np.array([2.0**40], dtype=np.float64), None, False),
    ("int_span", np.arange(6, dtype=np.int32)[::2], [0, 2, 4], False),
    ("int_span", np.arange(3, dtype=">i4"), [0, 1, 2], False),
    ("int_span", [1, 2, 3], [1, 2, 3], False),
    ("int_span", b"\x01\x02", [1, 2], False),
    ("int_span", [], [], False),
    ("int_span", "abc", None, False),
    ("int_span", [1.0], None, False),
    ("int_span", [2**31], None, False),
    ("real_span", np.arange(3.0), [0.0, 1.0, 2.0], True),
    ("real_span", np.arange(3.0)[::-1], [2.0, 1.0, 0.0], False),
    ("real_span", memoryview(array.array("d", [1.5, 2.5])), [1.5, 2.5], True),
    ("real_span", [1, 2, 3], [1.0, 2.0, 3.0], False),
    ("real_span", np.zeros((2, 2)), None, False),
    ("real_span", "ab", None, False),
]


@pytest.mark.parametrize("caster, argument, expected, viewed", CASES)
def test_read_only_span_casters(caster, argument, expected, viewed):
    function = getattr(probes, caster)
    if expected is None:
        with pytest.raises(TypeError):
            function(argument)
        return
    values, pointer = function(argument)
    assert values == expected
    if viewed:
        assert pointer == np.asarray(argument).ctypes.data
    elif isinstance(argument, np.ndarray) and argument.size:
        assert pointer != argument.ctypes.data


def test_read_only_buffers_are_viewed():
    source = np.arange(3, dtype=np.int32)
    source.setflags(write=False)
    assert probes.int_span(source) == ([0, 1, 2], source.ctypes.data)


def test_unaligned_buffers_are_copied():
    raw = bytearray(17)
    unaligned = np.frombuffer(raw, dtype=np.float64, count=2, offset=1)
    assert probes.real_span(unaligned)[0] == [0.0, 0.0]


def test_buffer_stays_exported_while_the_call_reads_it():
    source = array.array("i", [1, 2, 3])
    with pytest.raises(BufferError):
        probes.int_span_during(source, lambda: source.extend([4]))
    source.extend([4])  # released after the call
    assert probes.int_span_during(source, lambda: None) == [1, 2, 3, 4]


class WrongLength(list):
    def __init__(self, items, length):
        super().__init__(items)
        self.length = length

    def __len__(self):
        return self.length


@pytest.mark.parametrize("items, length, word", [([1, 2, 3], 2, "more"), ([1], 3, "fewer")])
def test_iteration_must_match_len(items, length, word):
    with pytest.raises(TypeError) as info:
        probes.int_span(WrongLength(items, length))
    assert str(info.value) == "Iterating the WrongLength object yielded %s items than its len() of %d." % (
        word, length)


@pytest.mark.parametrize("argument", [None, 5, (x for x in range(3))])
def test_objects_without_len(argument):
    with pytest.raises(TypeError, match="has no len"):
        probes.real_span(argument)


def test_iteration_errors_propagate():
    class Broken:
        def __len__(self):
            return 2

        def __iter__(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        probes.int_span(Broken())
