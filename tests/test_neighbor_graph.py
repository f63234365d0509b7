"""build_neighbor_graph: layout, messages, agreement with independent references,
refusals, thread-count independence and release of the interpreter lock."""

import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _orbiquant_core as core

from conftest import (
    ase_neighbors, brute_force_neighbors, diamond_si, graph_entries, random_structure, rattle,
    sort_entries, triclinic_cell,
)

PBC = np.ones(3, np.int32)


def graph(positions, cell, cutoff, numbers=None):
    positions = np.asarray(positions, dtype=float)
    if numbers is None:
        numbers = np.ones(len(positions), np.int32)
    return core.build_neighbor_graph(numbers, positions, cell, PBC, cutoff)


def check_layout(result, positions, cell):
    """Invariants every graph must satisfy, independent of any reference."""
    positions = np.asarray(positions, dtype=float)
    cell = np.asarray(cell, dtype=float)
    assert isinstance(result, tuple) and len(result) == 5
    row_offsets, neighbors, shifts, vectors, d2 = result
    n = len(positions)
    p = len(neighbors)
    for array, dtype, shape in zip(result, (np.int64, np.int32, np.int32, np.float64, np.float64),
                                   ((n + 1,), (p,), (p, 3), (p, 3), (p,))):
        assert array.dtype == dtype and array.shape == shape and array.flags.c_contiguous
    assert row_offsets[0] == 0 and row_offsets[-1] == p
    assert np.all(np.diff(row_offsets) >= 0)
    assert np.all((neighbors >= 0) & (neighbors < n))
    centres = np.repeat(np.arange(n), np.diff(row_offsets))

    # Vector = image of j minus centre, to rounding of the translation.
    expected = positions[neighbors] + shifts @ cell - positions[centres]
    scale = max(1.0, np.abs(positions[np.isfinite(positions)]).max(initial=0.0), np.abs(cell).max())
    np.testing.assert_allclose(vectors, expected, rtol=0, atol=1e-12 * scale)
    # The squared distance is exactly this expression of the stored vector.
    vx, vy, vz = vectors[:, 0], vectors[:, 1], vectors[:, 2]
    assert np.array_equal(d2, (vx * vx + vy * vy) + vz * vz)

    # No entry twice.
    keys = np.column_stack([centres, neighbors, shifts])
    assert len(np.unique(keys, axis=0)) == p
    # Exactly one home-cell self entry per atom with a finite position, none otherwise.
    is_self = (neighbors == centres) & np.all(shifts == 0, axis=1)
    self_counts = np.bincount(centres[is_self], minlength=n)
    finite = np.all(np.isfinite(positions), axis=1)
    assert np.array_equal(self_counts, finite.astype(int))
    assert np.all(vectors[is_self] == 0.0) and np.all(d2[is_self] == 0.0)


def assert_same_entries(result, reference, exact):
    got = graph_entries(result)
    for name, a, b in zip(("centre", "neighbour", "shift"), got[:3], reference[:3]):
        assert a.shape == b.shape, f"{name}: {len(a)} entries, reference has {len(b)}"
        assert np.array_equal(a, b), name
    if exact:
        # The reference evaluates the same translation and distance expressions.
        assert np.array_equal(got[3], reference[3])
        assert np.array_equal(got[4], reference[4])
    else:
        np.testing.assert_allclose(got[3], reference[3], rtol=0, atol=1e-12 * max(1.0, np.abs(got[3]).max()))
        np.testing.assert_allclose(got[4], reference[4], rtol=1e-12, atol=1e-24)


# ---------------------------------------------------------------------------
# Exact layout of small cases


def test_one_atom_cube_edge_2_cutoff_2_exact_rows():
    result = graph([[0.0, 0.0, 0.0]], 2.0 * np.eye(3), 2.0)
    row_offsets, neighbors, shifts, vectors, d2 = result
    order = [[0, 0, -1], [0, -1, 0], [-1, 0, 0], [0, 0, 0], [0, 0, 1], [0, 1, 0], [1, 0, 0]]
    assert row_offsets.tolist() == [0, 7]
    assert neighbors.tolist() == [0] * 7
    assert shifts.tolist() == order
    assert vectors.tolist() == (2.0 * np.array(order, float)).tolist()
    assert d2.tolist() == [4.0, 4.0, 4.0, 0.0, 4.0, 4.0, 4.0]
    check_layout(result, [[0.0, 0.0, 0.0]], 2.0 * np.eye(3))


def test_one_atom_cube_edge_3_cutoff_1_self_only():
    row_offsets, neighbors, shifts, vectors, d2 = graph([[0.0, 0.0, 0.0]], 3.0 * np.eye(3), 1.0)
    assert row_offsets.tolist() == [0, 1]
    assert neighbors.tolist() == [0] and shifts.tolist() == [[0, 0, 0]]
    assert vectors.tolist() == [[0.0, 0.0, 0.0]] and d2.tolist() == [0.0]


@pytest.mark.parametrize("cutoff, inside", [(1.5, True), (np.nextafter(1.5, 0.0), False)])
def test_cutoff_boundary_is_inside(cutoff, inside):
    _, neighbors, shifts, _, d2 = graph([[0.0, 0.0, 0.0], [1.5, 0.0, 0.0]], 10.0 * np.eye(3), cutoff)
    assert (2.25 in d2.tolist()) == inside
    assert len(neighbors) == (4 if inside else 2)


def test_zero_atoms():
    result = core.build_neighbor_graph(np.zeros(0, np.int32), np.zeros((0, 3)), 3.0 * np.eye(3), PBC, 2.0)
    assert [a.shape for a in result] == [(1,), (0,), (0, 3), (0, 3), (0,)]
    assert [a.dtype for a in result] == [np.int64, np.int32, np.int32, np.float64, np.float64]
    assert result[0].tolist() == [0]


@pytest.mark.parametrize("pbc", [[0, 0, 0], [1, 0, 1], [True, False, False], [7, -3, 2]])
def test_periodicity_flags_not_read(pbc):
    numbers, positions, cell = random_structure(triclinic_cell(), 5, seed=11)
    periodic = core.build_neighbor_graph(numbers, positions, cell, PBC, 4.0)
    flagged = core.build_neighbor_graph(numbers, positions, cell, pbc, 4.0)
    for a, b in zip(periodic, flagged):
        assert np.array_equal(a, b)


@pytest.mark.parametrize("bad", [[np.nan, 0.0, 0.0], [0.0, np.inf, 0.0], [0.0, 0.0, -np.inf],
                                 [np.nan, np.nan, np.nan]], ids=["nan", "inf", "-inf", "all-nan"])
def test_non_finite_atom_has_empty_row_and_is_nobodys_neighbour(bad):
    _, positions, cell = random_structure(5.0 * np.eye(3), 5, seed=5)
    positions[2] = bad
    result = graph(positions, cell, 3.0)
    row_offsets, neighbors = result[0], result[1]
    assert row_offsets[3] == row_offsets[2]
    assert 2 not in neighbors.tolist()
    check_layout(result, positions, cell)
    assert_same_entries(result, brute_force_neighbors(positions, cell, 3.0), exact=True)


# ---------------------------------------------------------------------------
# Messages, in the order the checks run

CUBE = 3.0 * np.eye(3)
ONE = dict(numbers=[1], positions=[[0.0, 0.0, 0.0]], cell=CUBE, pbc=[1, 1, 1], cutoff=2.0)
BAD_POSITIONS = [[0.0, 0.0]]
SHAPES = "invalid single-structure neighbor graph shapes"
POSITIONS = "invalid single-structure neighbor positions"
CELL_SHAPE = f"{SHAPES}: cell must have shape (3, 3)"
PBC_SHAPE = f"{SHAPES}: pbc must have shape (3,)"
POSITIONS_SHAPE = f"{POSITIONS}: positions must have shape (n_atoms, 3)"
POSITIONS_ROWS = f"{POSITIONS}: positions must have one row per atom"
CUTOFF = "neighbor cutoff must be finite and positive"
SINGULAR = "cell matrix is singular"
IMAGES = "neighbor search needs too many periodic images"


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(cell=np.eye(3).ravel(), positions=BAD_POSITIONS, cutoff=-1.0), CELL_SHAPE),
        (dict(cell=np.eye(3)[:, :, None], positions=BAD_POSITIONS), CELL_SHAPE),
        (dict(cell=np.eye(2)), CELL_SHAPE),
        (dict(cell=np.eye(3)[:2], pbc=[1, 1]), CELL_SHAPE),
        (dict(pbc=[[1, 1, 1]], positions=BAD_POSITIONS, cutoff=np.nan), PBC_SHAPE),
        (dict(pbc=[1, 1]), PBC_SHAPE),
        (dict(pbc=1), PBC_SHAPE),
        (dict(positions=[[0.0, 0.0]]), POSITIONS_SHAPE),
        (dict(positions=[0.0, 0.0, 0.0], cutoff=0.0), POSITIONS_SHAPE),
        (dict(positions=np.zeros((1, 3, 1))), POSITIONS_SHAPE),
        (dict(numbers=[1, 1, 1], positions=np.zeros((4, 3)), cutoff=0.0), POSITIONS_ROWS),
        (dict(numbers=[], positions=[]), POSITIONS_SHAPE),
        (dict(cutoff=0.0, cell=np.zeros((3, 3))), CUTOFF),
        (dict(cutoff=-0.0), CUTOFF),
        (dict(cutoff=-1.0), CUTOFF),
        (dict(cutoff=np.nan), CUTOFF),
        (dict(cutoff=np.inf), CUTOFF),
        (dict(cutoff=-np.inf), CUTOFF),
        (dict(numbers=[], positions=np.zeros((0, 3)), cutoff=0.0), CUTOFF),
        (dict(cell=np.diag([1.0, 1.0, np.nextafter(1e-14, 0.0)])), SINGULAR),
        (dict(cell=np.zeros((3, 3))), SINGULAR),
        (dict(cell=[[1, 0, 0], [0, 1, 0], [1, 0, 0]]), SINGULAR),
        (dict(cell=np.diag([1.0, np.nan, 1.0])), SINGULAR),
        (dict(cell=np.diag([1.0, np.inf, 1.0])), SINGULAR),
        (dict(cell=np.diag([1e200, 1e200, 1e200])), SINGULAR),
        (dict(numbers=[], positions=np.zeros((0, 3)), cell=np.zeros((3, 3))), SINGULAR),
        # |det| = 1e-14 exactly is regular; the next check refuses the image count.
        (dict(cell=np.diag([1.0, 1.0, 1e-14])),
         IMAGES + ": the cutoff 2 spans 2e+14 cells across lattice vector 3, where the cell is 1e-14 thick: "
         "use a thicker cell or a smaller cutoff"),
    ],
)
def test_messages(change, message):
    args = dict(ONE)
    args.update(change)
    with pytest.raises(ValueError) as info:
        core.build_neighbor_graph(**args)
    assert str(info.value) == message


def test_cell_at_singularity_threshold_is_searched():
    # |det| = 1e-14 passes; a cutoff below the thin edge finds only the self entry.
    result = graph([[0.0, 0.0, 0.0]], np.diag([1.0, 1.0, 1e-14]), 0.5e-14)
    assert result[0].tolist() == [0, 1] and result[2].tolist() == [[0, 0, 0]]


# ---------------------------------------------------------------------------
# Agreement with independent references


def _triclinic_three_species():
    numbers, positions, cell = random_structure(triclinic_cell(), 9, species=(1, 8, 26), seed=7)
    return numbers, positions, cell, 4.5


def _rattled_si():
    numbers, positions, cell = diamond_si((3, 3, 3))
    return numbers, rattle(positions, 0.05, seed=1), cell, 5.0


def _unwrapped_triclinic():
    # Atoms moved by whole lattice vectors: fractional coordinates several cells apart.
    numbers, positions, cell = random_structure(triclinic_cell(), 6, seed=8)
    lattice = np.random.default_rng(9).integers(-4, 5, size=(6, 3))
    return numbers, positions + lattice @ cell, cell, 5.0


def _unwrapped_far_apart():
    numbers, positions, cell = random_structure(2.5 * np.eye(3), 3, seed=10)
    positions[1] += 30 * cell[0] - 7 * cell[2]
    return numbers, positions, cell, 3.0


def _small_cell_large_cutoff():
    numbers, positions, cell = random_structure(0.55 * triclinic_cell(), 2, seed=12)
    return numbers, positions, cell, 9.0


def _wide_cell_tiny_cutoff():
    # 1e-3 Å bins over a 100 Å box: far too many to tabulate densely.
    rng = np.random.default_rng(13)
    cell = np.array([[100.0, 0.0, 0.0], [3.0, 99.0, 0.0], [-2.0, 1.0, 101.0]])
    positions = rng.random((40, 3)) @ cell
    positions[1] = positions[0] + [4e-4, -3e-4, 2e-4]
    positions[2] = positions[0] + [-1e-4, 6e-4, 0.0]
    positions[3] = [2e-4, 50.0, 50.0]
    positions[4] = [100.0 - 5e-4, 50.0, 50.0]  # neighbour of atom 3 across the a face
    return np.ones(40, np.int32), positions, cell, 1e-3


def _diamond_at_bond_length():
    # Every nearest-neighbour bond sits at the cutoff: decided by the rounded values.
    numbers, positions, cell = diamond_si((2, 2, 2))
    return numbers, positions, cell, float(np.linalg.norm(positions[4] - positions[0]))


REFERENCE_CASES = {
    "triclinic-3-species": (_triclinic_three_species, True),
    "rattled-si-3x3x3": (_rattled_si, True),
    "unwrapped-triclinic": (_unwrapped_triclinic, True),
    "unwrapped-30-cells": (_unwrapped_far_apart, True),
    "small-cell-large-cutoff": (_small_cell_large_cutoff, True),
    "wide-cell-tiny-cutoff": (_wide_cell_tiny_cutoff, False),
    "diamond-bonds-at-cutoff": (_diamond_at_bond_length, False),
}


@pytest.mark.parametrize("builder, with_ase", REFERENCE_CASES.values(), ids=REFERENCE_CASES.keys())
def test_matches_references(builder, with_ase):
    numbers, positions, cell, cutoff = builder()
    result = core.build_neighbor_graph(numbers, positions, cell, PBC, cutoff)
    check_layout(result, positions, cell)
    reference = brute_force_neighbors(positions, cell, cutoff)
    assert len(reference[0]) > len(positions)  # some real neighbours
    assert_same_entries(result, reference, exact=True)
    if with_ase:
        assert_same_entries(result, ase_neighbors(positions, cell, cutoff), exact=False)


def test_tiny_cutoff_finds_close_pairs():
    _, positions, cell, cutoff = _wide_cell_tiny_cutoff()
    row_offsets, neighbors, shifts, _, _ = graph(positions, cell, cutoff)
    rows = [sorted(zip(neighbors[row_offsets[i]:row_offsets[i + 1]].tolist(),
                       map(tuple, shifts[row_offsets[i]:row_offsets[i + 1]].tolist()))) for i in range(5)]
    assert rows[0] == [(0, (0, 0, 0)), (1, (0, 0, 0)), (2, (0, 0, 0))]
    assert rows[3] == [(3, (0, 0, 0)), (4, (-1, 0, 0))]
    assert rows[4] == [(3, (1, 0, 0)), (4, (0, 0, 0))]


def test_lattice_translation_of_atoms_only_changes_shifts():
    numbers, positions, cell = random_structure(triclinic_cell(), 6, seed=14)
    lattice = np.random.default_rng(15).integers(-5, 6, size=(6, 3))
    wrapped = graph_entries(core.build_neighbor_graph(numbers, positions, cell, PBC, 5.5))
    moved = graph_entries(core.build_neighbor_graph(numbers, positions + lattice @ cell, cell, PBC, 5.5))
    i, j, shifts, vectors, d2 = wrapped
    # r_j + K_j + S' - (r_i + K_i) = r_j + S - r_i  gives  S' = S + K_i - K_j.
    expected = sort_entries(i, j, shifts + lattice[i] - lattice[j], vectors, d2)
    for a, b in zip(moved[:3], expected[:3]):
        assert np.array_equal(a, b)
    np.testing.assert_allclose(moved[3], expected[3], rtol=0, atol=1e-12 * 60)
    np.testing.assert_allclose(moved[4], expected[4], rtol=1e-11, atol=1e-20)


# ---------------------------------------------------------------------------
# Refusals of searches that cannot be represented


_THIN = "use a thicker cell or a smaller cutoff"
_WRAP = "wrap the positions into the cell"


# What is too large, and what to change: the cutoff over a thin cell, or the atoms' spread.
@pytest.mark.parametrize(
    "positions, cell, cutoff, detail",
    [
        ([[0.0, 0.0, 0.0]], 0.01 * np.eye(3), 100.0,
         "8e+12 images of 1 atom, at most 2147483647; the cutoff 100 spans 1e+04 cells across lattice vector 1, "
         "where the cell is 0.01 thick: " + _THIN),
        ([[0.0, 0.0, 0.0]], np.eye(3), 645.0,
         "2.16e+09 images of 1 atom, at most 2147483647; the cutoff 645 spans 645 cells across lattice vector 1, "
         "where the cell is 1 thick: " + _THIN),
        ([[0.0, 0.0, 0.0]], np.diag([1e-6, 1e4, 1e4]), 1e4,
         "the cutoff 10000 spans 1e+10 cells across lattice vector 1, where the cell is 1e-06 thick: " + _THIN),
        ([[0.0, 0.0, 0.0], [1e12, 0.0, 0.0]], np.eye(3), 1.0,
         "atoms 0 and 1 of the structure lie 1e+12 cells apart along lattice vector 1: " + _WRAP),
        ([[0.0, 0.0, 0.0], [0.0, 0.0, -3e9]], np.eye(3), 0.5,
         "atoms 1 and 0 of the structure lie 3e+09 cells apart along lattice vector 3: " + _WRAP),
        (np.zeros((300, 3)), np.eye(3), 100.0,
         "2.51e+09 images of 300 atoms, at most 2147483647; the cutoff 100 spans 100 cells across lattice "
         "vector 1, where the cell is 1 thick: " + _THIN),
    ],
    ids=["tiny-cell", "product-just-over", "one-direction", "1e12-cells-apart", "3e9-cells-apart",
         "many-atoms"],
)
def test_too_many_images_refused(positions, cell, cutoff, detail):
    with pytest.raises(ValueError) as info:
        graph(positions, cell, cutoff)
    assert str(info.value) == IMAGES + ": " + detail


# ---------------------------------------------------------------------------
# Threads and the interpreter lock

_THREAD_SCRIPT = textwrap.dedent(
    """
    import sys
    import numpy as np
    import _orbiquant_core as core
    data = np.load(sys.argv[1])
    result = core.build_neighbor_graph(data["numbers"], data["positions"], data["cell"],
                                       data["pbc"], float(data["cutoff"]))
    np.savez(sys.argv[2], *result)
    """
)


def test_identical_for_every_thread_count(tmp_path):
    # Large enough that image enumeration and binning run on the team as well.
    numbers, positions, cell = diamond_si((7, 7, 7))
    positions = rattle(positions, 0.05, seed=16)
    inputs = tmp_path / "inputs.npz"
    np.savez(inputs, numbers=numbers, positions=positions, cell=cell, pbc=PBC, cutoff=5.0)
    script = tmp_path / "run.py"
    script.write_text(_THREAD_SCRIPT)
    runs = {}
    for threads in (1, 2, 3, 8):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), PYTHONPATH=os.pathsep.join(sys.path))
        out = tmp_path / f"graph_{threads}.npz"
        subprocess.run([sys.executable, str(script), str(inputs), str(out)], env=env, check=True,
                       timeout=120)
        with np.load(out) as saved:
            runs[threads] = [saved[f"arr_{k}"] for k in range(5)]
    here = core.build_neighbor_graph(numbers, positions, cell, PBC, 5.0)
    check_layout(here, positions, cell)
    for threads, arrays in runs.items():
        for k, (a, b) in enumerate(zip(arrays, here)):
            assert a.dtype == b.dtype and np.array_equal(a, b), (threads, k)


@pytest.mark.threads
def test_interpreter_lock_released_during_search():
    rng = np.random.default_rng(17)
    edge = 74.0
    positions = rng.random((20000, 3)) * edge
    numbers = np.ones(len(positions), np.int32)
    cell = edge * np.eye(3)
    state = {"inside": False, "result": None}

    def search():
        state["inside"] = True
        state["result"] = core.build_neighbor_graph(numbers, positions, cell, PBC, 6.0)
        state["inside"] = False

    # With a huge switch interval no thread is forced off the lock: this thread can only
    # see the worker "inside" the call if the call itself gave the lock away.
    previous = sys.getswitchinterval()
    sys.setswitchinterval(10.0)
    seen_inside = 0
    try:
        worker = threading.Thread(target=search)
        worker.start()
        while worker.is_alive():
            if state["inside"]:
                seen_inside += 1
            time.sleep(0)  # hands the lock over when the worker wants it
        worker.join()
    finally:
        sys.setswitchinterval(previous)
    assert state["result"] is not None and state["result"][0][-1] > 20000
    assert seen_inside > 0


# ---------------------------------------------------------------------------
# Images at exactly the cutoff: every image with d2 <= cutoff^2 is listed, also when the
# atoms' fractional coordinates span a whole cell or more (unwrapped or on the far face).

_HEX = [[1.0, 0.0, 0.0], [0.5, np.sqrt(3.0) / 2.0, 0.0], [0.0, 0.0, 1.6]]
_THIN = [[0.0, 1.0, 0.0], [0.1, 0.0, 0.0], [0.0, 0.0, 3.0]]

EXACT_CASES = {
    # The second atom is the first moved by b: the pairs with shift (0, +-11, 0) are 1.0 apart.
    "thin-cell-atom-one-b-away": ([[0.0, 0.0, 0.0], [0.1, 0.0, 0.0]], _THIN, 1.0, 92),
    "thin-cell-atoms-two-b-apart": ([[0.0, 0.0, 0.0], [0.2, 0.0, 0.0], [0.4, 0.0, 0.0]],
                                    [[0.0, 1.0, 0.0], [0.2, 0.0, 0.0], [0.0, 0.0, 3.0]], 1.0, 113),
    "atom-on-the-far-face": ([[0.0, 0.0, 0.0], [2.0, 1.0, 1.0]], 2.0 * np.eye(3), 2.0, None),
    "atoms-on-far-corner-and-face": ([[0.0, 0.0, 0.0], [1.5, 1.5, 1.5], [1.5, 0.0, 0.75]], 1.5 * np.eye(3),
                                     1.5, None),
    "unwrapped-three-cells-along-a": ([[0.0, 0.0, 0.0], [3.0, 0.0, 0.0]], np.eye(3), 1.0, None),
    "unwrapped-negative-half-cells": ([[0.0, 0.0, 0.0], [-2.5, 0.0, 0.0]], np.diag([0.5, 1.0, 1.0]), 1.0, None),
    "hexagonal-cutoff-a": ([[0.0, 0.0, 0.0]], _HEX, 1.0, 7),
    "hexagonal-two-atoms": ([[0.0, 0.0, 0.0], [0.5, np.sqrt(3.0) / 6.0, 0.0]], _HEX, 1.0, None),
    "skewed-thin-cutoff-a": ([[0.0, 0.0, 0.0], [0.7, 0.05, 0.0]],
                             [[0.7, 0.0, 0.0], [0.3, 0.05, 0.0], [0.1, 0.2, 2.0]], 0.7, None),
    "skewed-unwrapped": ([[0.0, 0.0, 0.0], [2.4, 0.5, 1.0]],
                         [[1.2, 0.0, 0.0], [0.4, 0.9, 0.0], [-0.3, 0.2, 1.1]], 1.2, None),
    "cubic-face-diagonal": ([[0.0, 0.0, 0.0]], np.eye(3), float(np.hypot(1.0, 1.0)), 19),
    "orthorhombic-unequal-edges": ([[0.0, 0.0, 0.0], [0.3, 0.37, 2.9]], np.diag([1.0, 0.37, 2.9]), 1.11, None),
}


@pytest.mark.parametrize("positions, cell, cutoff, count", EXACT_CASES.values(), ids=EXACT_CASES.keys())
def test_images_at_exactly_the_cutoff(positions, cell, cutoff, count):
    positions = np.asarray(positions, float)
    cell = np.asarray(cell, float)
    result = graph(positions, cell, cutoff)
    check_layout(result, positions, cell)
    reference = brute_force_neighbors(positions, cell, cutoff)
    # Some pair must sit on the boundary, or the case tests nothing.
    assert np.any(reference[4] == cutoff * cutoff) or np.any(np.abs(reference[4] - cutoff * cutoff) < 1e-12)
    assert_same_entries(result, reference, exact=True)
    if count is not None:
        assert len(result[1]) == count


# ---------------------------------------------------------------------------
# Memory: an absurd request is refused before anything is allocated, and a large search
# leaves little behind once its result is freed. Each runs in a fresh interpreter.

_ABSURD_SCRIPT = textwrap.dedent(
    """
    import resource
    import numpy as np
    import _orbiquant_core as core
    # 300 atoms in a 1 A cube with cutoff 20 would need about 3e9 entries (150 GB).
    positions = np.random.default_rng(0).random((300, 3))
    limit = 1 << 30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        core.build_neighbor_graph(np.ones(300, np.int32), positions, np.eye(3), np.ones(3, np.int32), 20.0)
    except ValueError as error:
        print(error)
    """
)


def test_absurd_cutoff_refused_in_limited_memory():
    env = dict(os.environ, OMP_NUM_THREADS="2", PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", _ABSURD_SCRIPT], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == ("neighbor cutoff 20 would give about 3.02e+09 neighbor entries; "
                                   "at most 1073741824 are allowed")


# A degenerate cell under a 2 GiB address-space cap: the memory budget is then half the cap
# (a quarter of the physical memory where that is less), and what would pass it is refused before
# it is allocated, with the same message from every entry point; what fits is computed within a
# small multiple of its result.
_BUDGET_SCRIPT = textwrap.dedent(
    """
    import json, os, resource, sys
    import numpy as np
    import _orbiquant_core as core
    limit = 2 << 30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    budget = float(int(min(os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") / 4, limit / 2)))

    def peak():
        # This process's own high-water mark (getrusage's may hold the parent's from before exec).
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))

    def thin(thickness):
        cell = np.diag([5.0, 5.0, thickness])
        return np.ones(1, np.int32), np.zeros((1, 3)), cell, np.ones(3, np.int32)

    def dense(n, edge, seed=0):
        positions = np.random.default_rng(seed).random((n, 3)) * edge
        return np.ones(n, np.int32), positions, edge * np.eye(3), np.ones(3, np.int32)

    def batch(numbers, positions, cell, pbc):
        return numbers, positions, cell[None], pbc[None], np.array([0, len(numbers)], np.int64)

    def acsf(structure, cutoff):
        o = core.AcsfOptions()
        o.species, o.r_cut, o.n_g2, o.g2_params = [1], cutoff, 1, [0.5, 0.0]
        return core.AcsfCalculator(o).compute(*batch(*structure))

    def outcome(call):
        try:
            return ["ok", call()]
        except Exception as error:
            return [type(error).__name__, str(error)]

    out = {"budget": budget}
    if sys.argv[1] == "fits":
        graph = core.build_neighbor_graph(*thin(1e-6), 3.0)
        out["pairs"] = len(graph[1])
        out["result_bytes"] = sum(a.nbytes for a in graph)
        out["peak_bytes"] = peak()
        print(json.dumps(out))
        sys.exit(0)
    out["graph"] = outcome(lambda: core.build_neighbor_graph(*thin(1e-6), 10.0) and None)
    out["featomic"] = outcome(lambda: core.compute_featomic_neighbor_list(*batch(*thin(1e-6)), 10.0) and None)
    out["acsf"] = outcome(lambda: acsf(thin(1e-6), 10.0) and None)
    # 2,000 atoms in a 10 A cube at cutoff 12: 2.9e7 entries, 1.39e9 bytes of pairs.
    out["entries"] = outcome(lambda: core.compute_featomic_neighbor_list(*batch(*dense(2000, 10.0)), 12.0) and None)
    # The same search for ACSF holds its list a block at a time: computed.
    out["acsf_blocks"] = outcome(lambda: acsf(dense(2000, 10.0), 12.0).shape)
    print(json.dumps(out))
    """
)


def _budget_run(part):
    env = dict(os.environ, OMP_NUM_THREADS="2", PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", _BUDGET_SCRIPT, part], env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.native_memory
def test_degenerate_cell_within_memory_budget():
    out = _budget_run("refusals")
    budget = f"{out['budget']:.3g} bytes"
    thin = (IMAGES + ": about 1.68e+08 images lie within the cutoff of each atom (6.7e+09 bytes to hold), "
            f"beyond the memory budget of {budget}; the cutoff 10 spans 1e+07 cells across lattice vector 3, "
            "where the cell is 1e-06 thick: use a thicker cell or a smaller cutoff")
    for name in ("graph", "featomic", "acsf"):
        assert out[name] == ["ValueError", thin], name
    assert out["entries"] == ["ValueError", "neighbor cutoff 12 gives 2.9e+07 neighbor entries; their 1.39e+09 "
                              f"bytes pass the memory budget of {budget}: use a smaller cutoff or fewer atoms "
                              "per call"]
    assert out["acsf_blocks"][0] == "ok"
    out = _budget_run("fits")
    # One atom with its images 1e-6 apart along c, the cell 5 wide across: the images within 3 are
    # those of shifts (0, 0, k) for |k| <= 3e6, 6,000,001 of them (its own included).
    assert out["pairs"] == 6_000_001
    assert out["peak_bytes"] <= 3 * out["result_bytes"] + (256 << 20), out


# The same 40,000 random atoms (a 40 A cube of them) in their own cube and in one twice as long
# each way, through ACSF's one-structure path under a 768 MiB cap: the larger cell's mean density
# promises an eighth of the list, but the rows hold nearly as many entries (about 9e6, 440 MB),
# so its blocks are sized from the counted rows and it peaks no higher than the dense cell.
_SPARSE_SCRIPT = textwrap.dedent(
    """
    import resource, sys
    import numpy as np
    import _orbiquant_core as core
    limit = 768 << 20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    edge = float(sys.argv[1])
    positions = np.random.default_rng(3).random((40000, 3)) * 40.0
    o = core.AcsfOptions()
    o.species, o.r_cut, o.n_g2, o.g2_params = [1], 5.0, 1, [0.5, 0.0]
    core.AcsfCalculator(o).compute(np.ones(40000, np.int32), positions, (edge * np.eye(3))[None],
                                   np.ones((1, 3), np.int32), np.array([0, 40000], np.int64))
    with open("/proc/self/status") as f:  # this process's own high-water mark
        print(next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:")))
    """
)


@pytest.mark.native_memory
def test_sparse_structure_blocks_sized_from_counted_rows():
    env = dict(os.environ, OMP_NUM_THREADS="2", PYTHONPATH=os.pathsep.join(sys.path))
    peaks = {}
    for edge in ("40", "80"):
        done = subprocess.run([sys.executable, "-c", _SPARSE_SCRIPT, edge], env=env, capture_output=True,
                              text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        peaks[edge] = int(done.stdout)
    assert peaks["80"] <= peaks["40"] + (32 << 20), peaks


_RSS_SCRIPT = textwrap.dedent(
    """
    import gc, resource
    import numpy as np
    import _orbiquant_core as core

    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * resource.getpagesize()

    def high_water():  # of this process image (ru_maxrss would include the parent's)
        with open("/proc/self/status") as f:
            line = next(l for l in f if l.startswith("VmHWM:"))
        return int(line.split()[1]) * 1024

    rng = np.random.default_rng(3)
    edge = (20000 / 0.05) ** (1 / 3)  # silicon's density
    positions = rng.random((20000, 3)) * edge
    numbers = np.ones(20000, np.int32)
    pbc = np.ones(3, np.int32)
    core.build_neighbor_graph(numbers[:64], positions[:64] / 8, np.eye(3) * edge / 8, pbc, 2.0)
    gc.collect()
    before = resident()
    graph = core.build_neighbor_graph(numbers, positions, np.eye(3) * edge, pbc, 7.0)
    result = sum(a.nbytes for a in graph)
    peak = high_water()
    del graph
    gc.collect()
    after = resident()
    # Calls of other sizes after it: what is kept for the next call does not pile up.
    for cutoff in (6.0, 7.5, 5.0, 7.0):
        graph = core.build_neighbor_graph(numbers, positions, np.eye(3) * edge, pbc, cutoff)
        del graph
    gc.collect()
    print(before, after, resident(), peak, result)
    """
)


_REPEAT_FAULTS_SCRIPT = textwrap.dedent(
    """
    import resource
    import numpy as np
    import _orbiquant_core as core

    rng = np.random.default_rng(5)
    edge = (8000 / 0.05) ** (1 / 3)
    positions = rng.random((8000, 3)) * edge
    numbers = np.ones(8000, np.int32)
    faults = []
    for _ in range(4):
        start = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        graph = core.build_neighbor_graph(numbers, positions, np.eye(3) * edge, np.ones(3, np.int32), 6.0)
        faults.append(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - start)
        size = sum(a.nbytes for a in graph)
        del graph
    print(size, *faults)
    """
)


@pytest.mark.native_memory
@pytest.mark.parametrize("threads", [1, 4])
def test_repeated_large_graphs_fault_in_no_new_result_pages(threads):
    # The freed result's arrays (several of 2 MiB or more) are kept for the next call, whose
    # rows then go to pages already in memory; fresh ones would take a fault per page, or per
    # huge page at least (nine here), and be zeroed by the system first.
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", _REPEAT_FAULTS_SCRIPT], env=env, capture_output=True, text=True,
                          timeout=120, check=True)
    size, first, *repeats = map(int, done.stdout.split())
    assert size > 16 << 20
    assert first > 8 and min(repeats) <= 2, (first, repeats)


@pytest.mark.parametrize("threads", [1, 4])
def test_memory_returns_near_baseline_after_large_graph(threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", _RSS_SCRIPT], env=env, capture_output=True, text=True,
                          timeout=120, check=True)
    before, after, after_more, peak, result = map(int, done.stdout.split())
    mib = 1 << 20
    assert result > 60 * mib  # about 1.46 million entries
    # Kept scratch stays within a bounded fraction of the result it served, and the freed result
    # arrays kept for the next call within their 64 MiB, however many calls came since...
    assert after - before < (24 + 64) * mib, (after - before) / mib
    assert after_more - before < (24 + 64) * mib, (after_more - before) / mib
    # ...and the peak is the result plus bounded scratch, not a second copy of it.
    assert peak - before < result + 32 * mib, (peak - before - result) / mib


def test_large_result_arrays_own_huge_page_aligned_data():
    # Enough entries that the vectors take several 2 MiB pages.
    numbers, positions, cell = diamond_si((10, 10, 10))
    positions = rattle(positions, 0.05, seed=23)
    try:
        from numpy._core.multiarray import get_handler_name as handler_name
    except ImportError:  # NumPy 1
        from numpy.core.multiarray import get_handler_name as handler_name
    before = handler_name()
    result = core.build_neighbor_graph(numbers, positions, cell, PBC, 5.0)
    check_layout(result, positions, cell)
    # Only the arrays of this call took the module's allocator; what Python allocates after it
    # takes the handler it had before.
    assert handler_name() == before
    assert handler_name(np.empty(1 << 20)) == before
    two_mib = 2 << 20
    for array in result:
        assert array.flags.owndata and array.flags.writeable
        assert handler_name(array) == "orbiquant_huge_page"
        if array.nbytes >= two_mib:
            assert array.ctypes.data % two_mib == 0
    # Grown and shrunk in place, the data keeps its values; the arrays are freed as any other.
    offsets, neighbors, shifts, vectors, d2 = result
    assert vectors.nbytes >= 2 * two_mib
    kept = vectors[:1000].copy()
    vectors.resize((len(vectors) * 2, 3), refcheck=False)
    assert np.array_equal(vectors[:1000], kept) and not vectors[len(d2):].any()
    d2.resize(10, refcheck=False)
    assert d2.shape == (10,)
    del result, offsets, neighbors, shifts, vectors, d2


def test_results_of_repeated_calls_are_separate_and_equal():
    # Arrays of a few hundred KiB whose memory a later call may take again once they are freed:
    # live results never share memory, and every call writes the same values whatever memory it got.
    numbers, positions, cell = diamond_si((3, 3, 3))
    small = rattle(positions, 0.05, seed=5)
    numbers_big, positions_big, cell_big = diamond_si((4, 4, 4))
    big = rattle(positions_big, 0.05, seed=6)
    first = core.build_neighbor_graph(numbers, small, cell, PBC, 5.0)
    first_big = core.build_neighbor_graph(numbers_big, big, cell_big, PBC, 5.0)
    assert first[3].nbytes >= 64 << 10 and first_big[3].nbytes < 2 << 20
    reference = [a.copy() for a in first]
    reference_big = [a.copy() for a in first_big]
    for _ in range(3):
        # Freed in varying orders, then made again at both sizes, with one result held alive.
        held = core.build_neighbor_graph(numbers, small, cell, PBC, 5.0)
        del first, first_big
        first_big = core.build_neighbor_graph(numbers_big, big, cell_big, PBC, 5.0)
        first = core.build_neighbor_graph(numbers, small, cell, PBC, 5.0)
        for result, expected in ((held, reference), (first, reference), (first_big, reference_big)):
            for array, want in zip(result, expected):
                assert array.dtype == want.dtype and np.array_equal(array, want)
        for a in held:
            for b in list(first) + list(first_big):
                assert not np.shares_memory(a, b)
        held[3][:] = np.nan  # written through: the other results keep their values
        assert np.array_equal(first[3], reference[3]) and np.array_equal(first_big[3], reference_big[3])
        del held


# Atoms far outside the cell (an unwrapped frame, a slip of whole cells): the pairs are those of
# the wrapped structure, each far atom's shifts moved by its cells, the vectors equal to rounding.
@pytest.mark.parametrize(
    "moves",
    [{7: (0, 0, -800)}, {7: (0, 0, -800), 11: (300, 0, 0)}, {3: (0, 41, 0), 4: (0, -41, 0)}],
    ids=["one-far-along-c", "two-far", "apart-along-b"],
)
def test_far_atoms_give_the_wrapped_pairs(moves):
    rng = np.random.default_rng(8)
    cell = np.array([[12.0, 0.0, 0.0], [1.5, 11.0, 0.0], [-0.8, 0.6, 13.0]])
    wrapped = rng.random((600, 3)) @ cell
    moved = wrapped.copy()
    cells = np.zeros((600, 3), np.int64)
    for atom, m in moves.items():
        cells[atom] = m
        moved[atom] += np.asarray(m, float) @ cell
    def pairs(result):
        offsets, neighbors, shifts, vectors, _ = result
        centres = np.repeat(np.arange(600), np.diff(offsets))
        return centres, neighbors, shifts, vectors
    ci, nj, sh, vec = pairs(graph(wrapped, cell, 4.0))
    cm, nm, shm, vecm = pairs(graph(moved, cell, 4.0))
    # An image of j seen from i at shift s in the wrapped frame is at s - cells[j] + cells[i] once moved.
    adjusted = shm + cells[nm] - cells[cm]
    want = sorted(zip(ci.tolist(), nj.tolist(), map(tuple, sh.tolist())))
    got = sorted(zip(cm.tolist(), nm.tolist(), map(tuple, adjusted.tolist())))
    assert got == want
    key = lambda c, n, s: np.lexsort((s[:, 2], s[:, 1], s[:, 0], n, c))
    a, b = key(ci, nj, sh), key(cm, nm, adjusted)
    np.testing.assert_allclose(vecm[b], vec[a], rtol=0, atol=1e-9)
