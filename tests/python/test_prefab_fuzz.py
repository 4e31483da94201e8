"""Malformed prefab files: every mutated, truncated or wrongly typed prefab document (link and cycle indices
around their bounds, entries dropped or repeated) loads, instantiates and steps, or raises Error, and nothing else
(scripts/fuzz_json.py prefab runs the same cases for minutes)."""

import prefab_fuzz


def test_malformed_prefab_files_give_error_only(no_context, tmp_path):
    prefab_fuzz.k.initialize(0)
    assert prefab_fuzz.run(seed=20261213, folder=str(tmp_path), mutation_count=30, truncation_step=23) > 1000
