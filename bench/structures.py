"""Structures shared by the benchmarks."""

import numpy as np

SI_A = 5.431


def diamond_supercell(reps, a=SI_A, rattle=0.05, seed=0):
    """Rattled diamond silicon of reps conventional cells per axis (one count, or three)."""
    r = (reps, reps, reps) if np.isscalar(reps) else tuple(reps)
    basis = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0]])
    frac = np.vstack([basis, basis + 0.25])
    grid = np.array([[i, j, k] for i in range(r[0]) for j in range(r[1]) for k in range(r[2])], dtype=float)
    frac = (grid[:, None, :] + frac[None, :, :]).reshape(-1, 3)
    cell = a * np.diag(np.array(r, dtype=float))
    positions = frac @ (a * np.eye(3))
    rng = np.random.default_rng(seed)
    positions = positions + rng.normal(scale=rattle, size=positions.shape)
    return positions, cell


def rocksalt_supercell(reps, a=4.21, rattle=0.05, seed=0, numbers=(12, 8)):
    cation = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0]])
    anion = cation + np.array([0.5, 0, 0])
    grid = np.array([[i, j, k] for i in range(reps) for j in range(reps) for k in range(reps)], dtype=float)
    frac = (grid[:, None, :] + np.vstack([cation, anion])[None, :, :]).reshape(-1, 3)
    z = np.tile(np.array([numbers[0]] * 4 + [numbers[1]] * 4, dtype=np.int32), len(grid))
    rng = np.random.default_rng(seed)
    positions = frac @ (a * np.eye(3)) + rng.normal(scale=rattle, size=frac.shape)
    return z, positions, a * reps * np.eye(3)


def small_cells(count, seed=0):
    """Random small cells of 2 to 8 atoms, as one batch."""
    rng = np.random.default_rng(seed)
    numbers, positions, cells, offsets = [], [], [], [0]
    for _ in range(count):
        n = int(rng.integers(2, 9))
        lengths = rng.uniform(3.0, 6.0, size=3)
        cell = np.diag(lengths) + rng.uniform(-0.3, 0.3, size=(3, 3))
        frac = rng.random((n, 3))
        numbers.append(rng.integers(1, 30, size=n).astype(np.int32))
        positions.append(frac @ cell)
        cells.append(cell)
        offsets.append(offsets[-1] + n)
    return (
        np.concatenate(numbers),
        np.vstack(positions),
        np.array(cells),
        np.ones((count, 3), dtype=np.int32),
        np.array(offsets, dtype=np.int64),
    )


def batch_of(structures):
    """The five batch arrays of (numbers, positions, cell) triples."""
    numbers = np.concatenate([s[0] for s in structures]).astype(np.int32)
    positions = np.vstack([s[1] for s in structures])
    cells = np.array([s[2] for s in structures])
    pbc = np.ones((len(structures), 3), dtype=np.int32)
    offsets = np.concatenate([[0], np.cumsum([len(s[0]) for s in structures])]).astype(np.int64)
    return numbers, positions, cells, pbc, offsets
