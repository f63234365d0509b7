"""Rows of every family, bit for bit as stored (the SHA-256 of each result's bytes in
row_hashes.json, written by tools/gen_row_hashes.py from a reference build), at the call's
default thread count and, where the call takes num_threads, at 1 and 3 threads; then at the
default thread count once more under each narrower SIMD path this processor runs, forced, so
that every copy of every kernel gives the stored rows, and bit for bit the rows of the widest
path on any CPU. On a CPU whose
math features differ from those of the machine that wrote the hashes, the C library rounds the
last bits of exp, pow, ... otherwise: float arrays are then compared through their
fingerprints, within 1e-13 of their sum of magnitudes, integer arrays still bit for bit."""

import contextlib
import json
import math
from pathlib import Path

import numpy as np
import pytest

import _orbiquant_core as core
import row_hash_cases as rh

PINNED = json.loads((Path(__file__).with_name("row_hashes.json")).read_text())
ENTRIES = PINNED["entries"]
SAME_CPU = rh.cpu_features() == PINNED["cpu_features"]
TOLERANCE = 1e-13
CASES = rh.cases()
BATCHES = rh.batches()


# The paths this processor runs, narrowest first; unforced calls take the last.
SIMD_PATHS = core._simd_paths()


def params():
    for entry in ENTRIES:
        for threads in ((None, 1, 3) if entry["threaded"] else (None,)):
            label = entry["name"] if threads is None else f"{entry['name']}/threads{threads}"
            yield pytest.param(entry, threads, None, id=label)
        for path in SIMD_PATHS[:-1]:
            yield pytest.param(entry, None, path, id=f"{entry['name']}/{path}")


@contextlib.contextmanager
def forced_simd_path(path):
    """Every kernel takes its copy for `path` (None: the widest) inside the block."""
    core._force_simd_path(path)
    try:
        yield
    finally:
        core._force_simd_path(None)


def test_table_covers_every_case():
    pinned = {e["name"].split("@")[0] for e in ENTRIES}
    assert pinned == set(CASES)


@pytest.mark.parametrize("entry, threads, path", params())
def test_rows_are_bitwise_those_of_main(entry, threads, path):
    case, batch = entry["name"].split("@")
    run, _ = CASES[case]
    if "file_sha256" in entry:
        assert rh.text_digest(run.file_name) == entry["file_sha256"], (
            f"{entry['name']}: the text of {run.file_name} changed, not the rows; regenerate from main")
    with forced_simd_path(path):
        got = rh.describe(run(BATCHES[batch], threads))
    if path is not None:
        # Bit for bit those of the widest path, on any CPU (the stored hashes may be compared
        # through fingerprints here).
        widest = rh.describe(run(BATCHES[batch], threads))
        assert [g["sha256"] for g in got] == [w["sha256"] for w in widest], (
            f"{entry['name']}: path {path} gives other bits than {SIMD_PATHS[-1]}")
    expected = entry["result"]
    assert len(got) == len(expected), f"{entry['name']}: {len(got)} arrays, expected {len(expected)}"
    for k, (g, e) in enumerate(zip(got, expected)):
        where = (f"{entry['name']} (threads {threads}, path {path or SIMD_PATHS[-1]}), "
                 f"array {k} of shape {e['shape']} {e['dtype']}")
        assert (g["shape"], g["dtype"]) == (e["shape"], e["dtype"]), f"{where}: got shape {g['shape']} {g['dtype']}"
        if SAME_CPU or "fingerprint" not in e:
            assert g["sha256"] == e["sha256"], f"{where}: other bits"
        else:
            assert close_fingerprints(g["fingerprint"], e["fingerprint"]), (
                f"{where}: fingerprint {g['fingerprint']}, expected {e['fingerprint']} within {TOLERANCE:g}")


def close_fingerprints(got, expected):
    scale = expected[0]
    if not math.isfinite(scale):
        return got == expected or all(math.isnan(a) and math.isnan(b) or a == b for a, b in zip(got, expected))
    return all(abs(a - b) <= TOLERANCE * scale + 1e-300 for a, b in zip(got, expected))


def test_fingerprints_tell_a_fault_from_a_rounding():
    # A last-bit rounding passes; a wrong element, two rows swapped, a row of the wrong sign do not.
    rng = np.random.default_rng(5)
    rows = rng.uniform(-2.0, 3.0, size=(40, 30))
    base = rh.fingerprint(rows)
    rounded = rows * (1.0 + rng.choice([-1.0, 0.0, 1.0], size=rows.shape) * 2.0 ** -52)
    assert close_fingerprints(rh.fingerprint(rounded), base)
    for fault in ("element", "swap", "sign"):
        bad = rows.copy()
        if fault == "element":
            bad[3, 4] += 1e-8
        elif fault == "swap":
            bad[[0, 1]] = bad[[1, 0]]
        else:
            bad[7] = -bad[7]
        assert not close_fingerprints(rh.fingerprint(bad), base), fault


def test_forced_paths_are_the_ones_this_processor_runs():
    assert SIMD_PATHS[0] == "generic" and core._simd_path() == SIMD_PATHS[-1]
    assert set(SIMD_PATHS) <= {"generic", "avx", "avx2", "avx512"}
    for path in SIMD_PATHS:
        with forced_simd_path(path):
            assert core._simd_path() == path
    assert core._simd_path() == SIMD_PATHS[-1]
    for path, message in (("sse9", "unknown SIMD path"),
                          *((p, "SIMD path not supported by this processor")
                            for p in ("avx", "avx2", "avx512") if p not in SIMD_PATHS)):
        with pytest.raises(ValueError, match=f"^{message}$"):
            core._force_simd_path(path)
        assert core._simd_path() == SIMD_PATHS[-1]
