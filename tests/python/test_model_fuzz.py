"""Malformed JSON model files: every truncated, mutated, oversized or wrongly typed document loads
or raises Error, and nothing else (scripts/fuzz_json.py model runs the same cases for minutes)."""

import model_fuzz


def test_malformed_model_files_give_error_only():
    assert model_fuzz.run(seed=20261212, mutation_count=40, truncation_step=7) > 1000


def test_fuzzed_files_on_disk(tmp_path):
    import random

    import kelvo_physics_double as k

    rng = random.Random(5)
    path = tmp_path / "fuzz.kelvo.json"
    for data in list(model_fuzz.cases(rng, mutation_count=5, truncation_step=97))[:200]:
        path.write_bytes(data)
        for load in (k.model.load_from_file, k.model.load_from_file_unchecked):
            try:
                load(str(path))
            except k.Error as error:
                assert error.__notes__ == ["Model file: %s" % path]
