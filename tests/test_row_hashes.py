"""Rows of every family, bit for bit as the unchanged main computed them (the SHA-256 of
each result's bytes in row_hashes.json, written by tools/gen_row_hashes.py), at the call's
default thread count and, where the call takes num_threads, at 1 and 3 threads."""

import json
from pathlib import Path

import pytest

import row_hash_cases as rh

ENTRIES = json.loads((Path(__file__).with_name("row_hashes.json")).read_text())["entries"]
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
        assert g["sha256"] == e["sha256"], f"{where}: other bits"
