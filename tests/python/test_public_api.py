"""The module's public names against the checked-in table tests/python/data/public_api.txt.

Every name of the table must exist in the built module, unless it is covered by a pattern of
tests/python/data/public_api_not_available.txt; every such pattern that still covers a missing name must be
mentioned in the README's section "Names not available here", and that section names nothing else. A listed
pattern whose names have all appeared since is reported as a warning (the lists should then shrink), not as a
failure, so that the test holds while features land."""
import fnmatch
import os
import re
import warnings

import pytest

import kelvo_physics_double as k

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(HERE, "data", "public_api.txt")
NOT_AVAILABLE = os.path.join(HERE, "data", "public_api_not_available.txt")
README = os.path.join(HERE, "..", "..", "README.md")
README_SECTION = "### Names not available here"
SUBMODULES = ("model", "diffsim", "experimental", "prefab")
IDENTIFIER = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def read_table(path=TABLE):
    """[(owner, name)] in file order; owner "" is the module, "prefab" a submodule, "prefab.X" a class."""
    entries, owner = [], None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("[") and line.endswith("]"):
                owner = line[1:-1]
                assert owner == "" or all(IDENTIFIER.match(p) for p in owner.split(".")), f"line {number}: {line}"
                continue
            assert owner is not None, f"line {number}: a name before the first [owner] line"
            assert IDENTIFIER.match(line), f"line {number}: not a name: {line!r}"
            entries.append((owner, line))
    return entries


def read_patterns(path=NOT_AVAILABLE):
    with open(path, encoding="utf-8") as f:
        return [line.strip() for line in f if line.strip() and not line.startswith("#")]


def readme_names(path=README):
    """The backticked names of the README section README_SECTION (up to the next heading)."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    start = text.find(README_SECTION + "\n")
    assert start >= 0, f"README.md has no section {README_SECTION!r}"
    body = text[start + len(README_SECTION):]
    end = re.search(r"^#", body, re.MULTILINE)
    body = body[:end.start()] if end else body
    return {t for t in re.findall(r"`([^`]+)`", body) if re.fullmatch(r"[A-Za-z_*][A-Za-z0-9_.*]*", t)}


def qualified(owner, name):
    return f"{owner}.{name}" if owner else name


def defines(cls, name):
    """A dunder counts only where the class or one of its own bases defines it (not object or pybind11's base)."""
    for c in cls.__mro__:
        if c is object or c.__name__ == "pybind11_object":
            continue
        if name in vars(c):
            return True
    return False


def has_name(owner, name):
    if isinstance(owner, type) and name.startswith("__") and name.endswith("__"):
        return defines(owner, name)
    try:
        getattr(owner, name)
    except AttributeError:
        return False
    except Exception:  # a property of the class object itself that raises still exists
        return True
    return True


def resolve(owner):
    """The module, submodule or class named `owner`, or None."""
    obj = k
    for part in owner.split(".") if owner else ():
        obj = getattr(obj, part, None)
        if obj is None:
            return None
    return obj


def missing_names(entries):
    missing = []
    for owner, name in entries:
        obj = resolve(owner)
        if obj is None or not has_name(obj, name):
            missing.append(qualified(owner, name))
    return missing


def covering_pattern(path, patterns, missing=()):
    """The pattern covering `path`, or one of its owners that is `missing` itself (a missing class takes its
    members with it; the members a present class lacks need patterns of their own)."""
    parts = path.split(".")
    for n in range(len(parts), 0, -1):
        prefix = ".".join(parts[:n])
        if n < len(parts) and prefix not in missing:
            continue
        for pattern in patterns:
            if fnmatch.fnmatchcase(prefix, pattern):
                return pattern
    return None


ENTRIES = read_table()
PATTERNS = read_patterns()


class _Plain:
    pass


class _WithRepr:
    value = property(lambda self: 1)

    def __repr__(self):
        return "x"

    def method(self):
        pass


class _Derived(_WithRepr):
    pass


@pytest.mark.parametrize("owner, name, expected", [
    (_WithRepr, "__repr__", True),   # defined by the class itself
    (_Derived, "__repr__", True),    # inherited from a base of its own
    (_Plain, "__repr__", False),     # only object's
    (_Plain, "__eq__", False),
    (_WithRepr, "value", True),      # property
    (_WithRepr, "method", True),
    (_Plain, "method", False),
    (k, "create_scene", True),
    (k, "no_such_function", False),
    (k.Real3, "__add__", True),
    (k.ActorHandle, "__iter__", False),
])
def test_name_check(owner, name, expected):
    assert has_name(owner, name) is expected


@pytest.mark.parametrize("path, patterns, missing, expected", [
    ("Constraint", ["Constraint"], {"Constraint"}, "Constraint"),
    ("Constraint.get_type", ["Constraint"], {"Constraint"}, "Constraint"),  # the member of a missing class
    ("Constraint.get_type", ["Constraint"], set(), None),  # a present class does not excuse its members
    ("prefab.load_from_file", ["prefab.load_*"], set(), "prefab.load_*"),
    ("ConstraintType", ["Constraint"], set(), None),  # a pattern is not a prefix of names
    ("Scene.create_x_constraint", ["create_*_constraint"], set(), None),  # nor matched below its owner
    ("create_x_constraint", ["create_*_constraint"], set(), "create_*_constraint"),
])
def test_pattern_cover(path, patterns, missing, expected):
    assert covering_pattern(path, patterns, missing) == expected


def test_table_has_no_duplicates_and_covers_the_submodules():
    seen = set()
    duplicates = [qualified(o, n) for o, n in ENTRIES if (o, n) in seen or seen.add((o, n))]
    assert not duplicates
    assert {n for o, n in ENTRIES if o == ""} >= set(SUBMODULES)
    assert len(ENTRIES) > 3000


def test_every_public_name_exists_or_is_listed_as_not_available():
    missing = missing_names(ENTRIES)
    unlisted = [p for p in missing if covering_pattern(p, PATTERNS, set(missing)) is None]
    assert not unlisted, f"{len(unlisted)} public names are missing:\n" + "\n".join(unlisted)


def test_not_available_list_agrees_with_the_readme():
    missing = missing_names(ENTRIES)
    names = {qualified(o, n) for o, n in ENTRIES}
    used = {covering_pattern(p, PATTERNS, set(missing)) for p in missing} - {None}
    unknown = [p for p in PATTERNS if not any(covering_pattern(n, [p]) for n in names)]
    assert not unknown, f"patterns that match no public name: {unknown}"
    stale = [p for p in PATTERNS if p not in used]
    if stale:
        warnings.warn(f"listed as not available but present now (drop them from {os.path.basename(NOT_AVAILABLE)} "
                      f"and the README): {stale}")
    in_readme = readme_names()
    assert not sorted(used - in_readme), f"README section {README_SECTION!r} lacks {sorted(used - in_readme)}"
    assert not sorted(in_readme - set(PATTERNS)), (
        f"README section {README_SECTION!r} names {sorted(in_readme - set(PATTERNS))}, which "
        f"{os.path.basename(NOT_AVAILABLE)} does not list")
