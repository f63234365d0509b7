"""Writes tests/row_hashes.json: for every case and batch of tests/row_hash_cases.py, the
shape, dtype and SHA-256 of the bytes of the result (of each array, for tuples), with a
fingerprint of each float array and the CPU features the C library's math routines depend on.

Run it from a build of an unchanged main only, never from a branch under change:

    PYTHONPATH=/work/baseline /work/main/.venv/bin/python tools/gen_row_hashes.py

The hashes are of this platform's libm (exp, cos, pow, ... round differently elsewhere, and
differently on CPUs with other vector features) and of this compiler's code: on a CPU with
other features the test compares the fingerprints within a relative tolerance instead; on
another platform regenerate them from a build of an unchanged main first, then compare the
branch."""

import json
import sys
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent / "tests"
sys.path.insert(0, str(TESTS))

import row_hash_cases as rh  # noqa: E402


def main():
    batches = rh.batches()
    entries = []
    for case, (run, threaded) in rh.cases().items():
        for batch_name, batch in batches.items():
            try:
                result = run(batch, None)
            except (ValueError, RuntimeError, TypeError):
                continue  # this call refuses this batch; nothing to pin
            parts = rh.describe(result)
            if threaded:
                for threads in (1, 3):
                    again = rh.describe(run(batch, threads))
                    if again != parts:
                        raise SystemExit(f"{rh.entry_name(case, batch_name)}: {threads} threads give other bits")
            entry = {"name": rh.entry_name(case, batch_name), "threaded": threaded, "result": parts}
            file_name = getattr(run, "file_name", None)
            if file_name is not None:
                entry["file_sha256"] = rh.text_digest(file_name)
            entries.append(entry)
    out = TESTS / "row_hashes.json"
    lines = ",\n".join(json.dumps(entry, sort_keys=True) for entry in entries)  # one entry per line
    features = json.dumps(rh.cpu_features())
    out.write_text('{"cpu_features": ' + features + ', "entries": [\n' + lines + "\n]}\n")
    print(f"{len(entries)} entries written to {out}")


if __name__ == "__main__":
    main()
