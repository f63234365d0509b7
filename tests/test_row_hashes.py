"""Rows of every family, bit for bit as stored (the SHA-256 of each result's bytes in
row_hashes.json, written by tools/gen_row_hashes.py from a reference build), at the call's
default thread count and, where the call takes num_threads, at 1 and 3 threads. On a CPU whose
math features differ from those of the machine that wrote the hashes, the C library rounds the
last bits of exp, pow, ... otherwise: float arrays are then compared through their
fingerprints, within 1e-13 of their sum of magnitudes, integer arrays still bit for bit."""

import json
import math
from pathlib import Path

import numpy as np
import pytest

import row_hash_cases as rh

PINNED = json.loads((Path(__file__).with_name("row_hashes.json")).read_text())
ENTRIES = PINNED["entries"]
SAME_CPU = rh.cpu_features() == PINNED["cpu_features"]
TOLERANCE = 1e-13
CASES = rh.cases()
BATCHES = rh.batches()


def params():
    for entry in ENTRIES:
        for threads in ((None, 1, 3) if entry["threaded"] else (None,)):
            label = entry["name"] if threads is None else f"{entry['name']}/threads{threads}"
            yield pytest.param(entry, threads, id=label)


def test_table_covers_every_case():
    pinned = {e["name"].split("@")[0] for e in ENTRIES}
    assert pinned == set(CASES)


@pytest.mark.parametrize("entry, threads", params())
def test_rows_are_bitwise_those_of_main(entry, threads):
    case, batch = entry["name"].split("@")
    run, _ = CASES[case]
    if "file_sha256" in entry:
        assert rh.text_digest(run.file_name) == entry["file_sha256"], (
            f"{entry['name']}: the text of {run.file_name} changed, not the rows; regenerate from main")
    got = rh.describe(run(BATCHES[batch], threads))
    expected = entry["result"]
    assert len(got) == len(expected), f"{entry['name']}: {len(got)} arrays, expected {len(expected)}"
    for k, (g, e) in enumerate(zip(got, expected)):
        where = f"{entry['name']} (threads {threads}), array {k} of shape {e['shape']} {e['dtype']}"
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
