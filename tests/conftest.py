"""Shared structure builders and an independent periodic neighbour reference."""

import itertools
import os
import threading
import time

import numpy as np
import pytest

# Tests that cap a process's address space or read its resident size cannot run against a
# sanitizer build of the module (tools/test.sh preloads the runtime): AddressSanitizer and
# ThreadSanitizer reserve terabytes of shadow memory up front and hold freed blocks back. Such a
# test carries the marker native_memory, or its name is listed here.
NATIVE_MEMORY_TESTS = (
    "test_absurd_cutoff_refused_in_limited_memory",
    "test_memory_returns_near_baseline_after_large_graph",
    "test_hostile_headers_in_a_memory_capped_process",
    "test_hostile_files_are_refused_within_bounded_memory",
    "test_memory_stays_flat_over_many_calls_on_rattled_structures",
)


# A sanitizer runtime preloaded into this interpreter (AddressSanitizer or ThreadSanitizer), if any.
SANITIZER = next((name for name in ("libasan", "libtsan") if name in os.environ.get("LD_PRELOAD", "")), None)


def pytest_configure(config):
    config.addinivalue_line("markers", "native_memory: limits or measures native memory (not run under sanitizers)")
    config.addinivalue_line("markers", "threads: calls on several threads at once (also run under ThreadSanitizer)")


def pytest_collection_modifyitems(config, items):
    if SANITIZER is None:
        return
    skip = pytest.mark.skip(reason="measures or limits native memory, which the sanitizer changes")
    for item in items:
        if item.get_closest_marker("native_memory") or item.originalname in NATIVE_MEMORY_TESTS:
            item.add_marker(skip)


def wait_for(predicate, timeout=60.0):
    """True once predicate() holds, False after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


def cancel_once_started(call, control, timeout=60.0, after=None):
    """Runs call() in a worker thread, cancels `control` once a structure has completed (or
    the worker has ended, or `after` seconds have passed: for calls inside one structure) and
    returns what the call returned or raised."""
    outcome = {}
    start = time.monotonic()

    def run():
        try:
            outcome["value"] = call()
        except BaseException as exc:  # handed to the main thread
            outcome["value"] = exc

    worker = threading.Thread(target=run)
    worker.start()
    try:
        assert wait_for(lambda: control.completed() > 0 or not worker.is_alive()
                        or (after is not None and time.monotonic() - start >= after), timeout)
    finally:
        control.cancel()
        worker.join(timeout)
    assert not worker.is_alive()
    return outcome["value"]

SI_LATTICE = 5.431  # conventional cubic diamond cell, Å


def diamond_si(repeat=(1, 1, 1), a=SI_LATTICE):
    """Diamond silicon supercell: (numbers, positions, cell), positions inside the cell."""
    basis = np.array(
        [
            [0.0, 0.0, 0.0], [0.0, 0.5, 0.5], [0.5, 0.0, 0.5], [0.5, 0.5, 0.0],
            [0.25, 0.25, 0.25], [0.25, 0.75, 0.75], [0.75, 0.25, 0.75], [0.75, 0.75, 0.25],
        ]
    )
    reps = np.array(list(itertools.product(*(range(r) for r in repeat))), dtype=float)
    frac = (reps[:, None, :] + basis[None, :, :]).reshape(-1, 3) / np.asarray(repeat, dtype=float)
    cell = np.diag(np.asarray(repeat, dtype=float) * a)
    positions = frac @ cell
    numbers = np.full(len(positions), 14, dtype=np.int32)
    return numbers, positions, cell


def rattle(positions, stdev=0.05, seed=0):
    """Positions displaced by independent Gaussian noise (a new array)."""
    rng = np.random.default_rng(seed)
    return positions + rng.normal(scale=stdev, size=positions.shape)


def triclinic_cell():
    """A skewed cell with no right angle and unequal edges (rows are a, b, c)."""
    return np.array(
        [
            [4.1, 0.0, 0.0],
            [1.3, 3.7, 0.0],
            [-0.9, 1.1, 4.6],
        ]
    )


def random_structure(cell, n_atoms, species=(8, 14, 26), seed=0):
    """Atoms at random fractional coordinates in [0, 1) of `cell`, species cycled."""
    rng = np.random.default_rng(seed)
    frac = rng.random((n_atoms, 3))
    numbers = np.array([species[k % len(species)] for k in range(n_atoms)], dtype=np.int32)
    return numbers, frac @ cell, np.asarray(cell, dtype=float)


def brute_force_neighbors(positions, cell, cutoff):
    """Every periodic image within `cutoff` (boundary included), found by testing a box
    of cell translations wider than any image within the cutoff can need.

    Returns (i, j, shifts, vectors, d2) sorted by (i, j, shift). Atoms with a non-finite
    coordinate take no part. The image is positions[j] + t with
    t = (n_a a + n_b b) + n_c c and d2 = (vx*vx + vy*vy) + vz*vz, so that pairs at
    exactly the cutoff are decided by the same rounded values a careful search sees.
    """
    positions = np.asarray(positions, dtype=float).reshape(-1, 3)
    cell = np.asarray(cell, dtype=float)
    finite = np.all(np.isfinite(positions), axis=1)
    index = np.flatnonzero(finite)
    pos = positions[finite]
    empty = (np.zeros(0, np.int64), np.zeros(0, np.int64), np.zeros((0, 3), np.int64),
             np.zeros((0, 3)), np.zeros(0))
    if len(pos) == 0:
        return empty
    inv = np.linalg.inv(cell)
    frac = pos @ inv
    spread = frac.max(axis=0) - frac.min(axis=0)
    recip = np.linalg.norm(inv, axis=0)  # |b_k|: fractional change per Å along k
    reach = np.ceil(cutoff * recip + spread).astype(int) + 1
    limit = cutoff * cutoff
    out_i, out_j, out_s, out_v, out_d = [], [], [], [], []
    ranges = [range(-r, r + 1) for r in reach]
    for na, nb, nc in itertools.product(*ranges):
        t = (na * cell[0] + nb * cell[1]) + nc * cell[2]
        image = pos + t
        v = image[None, :, :] - pos[:, None, :]
        d2 = (v[..., 0] * v[..., 0] + v[..., 1] * v[..., 1]) + v[..., 2] * v[..., 2]
        ii, jj = np.nonzero(d2 <= limit)
        if len(ii) == 0:
            continue
        out_i.append(index[ii])
        out_j.append(index[jj])
        out_s.append(np.tile([na, nb, nc], (len(ii), 1)))
        out_v.append(v[ii, jj])
        out_d.append(d2[ii, jj])
    if not out_i:
        return empty
    result = (np.concatenate(out_i), np.concatenate(out_j), np.concatenate(out_s),
              np.concatenate(out_v), np.concatenate(out_d))
    return sort_entries(*result)


def ase_neighbors(positions, cell, cutoff):
    """The same entries from ase's neighbour list (self entries included), sorted."""
    from ase.neighborlist import primitive_neighbor_list

    i, j, shifts, vectors, d = primitive_neighbor_list(
        "ijSDd", [True, True, True], np.asarray(cell, float), np.asarray(positions, float),
        cutoff, self_interaction=True,
    )
    return sort_entries(i, j, shifts, vectors, d * d)


def sort_entries(i, j, shifts, vectors, d2):
    """Entries ordered by (i, j, shift a, shift b, shift c)."""
    i = np.asarray(i, np.int64)
    j = np.asarray(j, np.int64)
    shifts = np.asarray(shifts, np.int64).reshape(-1, 3)
    order = np.lexsort((shifts[:, 2], shifts[:, 1], shifts[:, 0], j, i))
    return (i[order], j[order], shifts[order], np.asarray(vectors).reshape(-1, 3)[order],
            np.asarray(d2)[order])


def graph_entries(graph):
    """A neighbour graph tuple as sorted (i, j, shifts, vectors, d2) entries."""
    row_offsets, neighbors, shifts, vectors, d2 = graph
    centres = np.repeat(np.arange(len(row_offsets) - 1), np.diff(row_offsets))
    return sort_entries(centres, neighbors, shifts, vectors, d2)


@pytest.fixture
def rattled_si():
    """3x3x3 diamond silicon rattled by 0.05 Å: (numbers, positions, cell)."""
    numbers, positions, cell = diamond_si((3, 3, 3))
    return numbers, rattle(positions, 0.05, seed=1), cell
