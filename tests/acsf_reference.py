"""Brute-force NumPy ACSF rows and small structure helpers for the ACSF tests.

The reference enumerates every periodic image explicitly and evaluates the symmetry
functions straight from their closed forms, sharing nothing with the native kernels:

    G1 = sum_j fc(r_ij)
    G2 = sum_j exp(-eta (r_ij - Rs)^2) fc(r_ij)
    G3 = sum_j cos(kappa r_ij) fc(r_ij)
    G4 = sum_{j<k, r_jk <= r_cut} 2^(1-zeta) (1 + lambda cos t)^zeta
             exp(-eta (r_ij^2 + r_ik^2 + r_jk^2)) fc(r_ij) fc(r_ik) fc(r_jk)
    G5 = sum_{j<k} 2^(1-zeta) (1 + lambda cos t)^zeta
             exp(-eta (r_ij^2 + r_ik^2)) fc(r_ij) fc(r_ik)

with fc(r) = (cos(pi r / r_cut) + 1) / 2 for r <= r_cut.
"""

from dataclasses import dataclass, field
import itertools
import math

import numpy as np


@dataclass
class AcsfParams:
    species: list
    r_cut: float
    g2: list = field(default_factory=list)  # (eta, rs)
    g3: list = field(default_factory=list)  # kappa
    g4: list = field(default_factory=list)  # (eta, zeta, lambda)
    g5: list = field(default_factory=list)  # (eta, zeta, lambda)

    def feature_count(self):
        s = len(self.species)
        return s * (1 + len(self.g2) + len(self.g3)) + s * (s + 1) // 2 * (len(self.g4) + len(self.g5))

    def radial_stride(self):
        return 1 + len(self.g2) + len(self.g3)

    def pair_block(self, a, b):
        """Column of the first G4 value of the unordered species pair (a, b)."""
        lo, hi = min(a, b), max(a, b)
        return len(self.species) * self.radial_stride() + (lo + hi * (hi + 1) // 2) * (len(self.g4) + len(self.g5))


def image_range(cell, r_cut):
    """Shift bound per lattice direction that covers every image within r_cut of an
    atom whose fractional coordinates lie in [0, 1)."""
    cell = np.asarray(cell, dtype=float)
    volume = abs(np.linalg.det(cell))
    bounds = []
    for i in range(3):
        b, c = cell[(i + 1) % 3], cell[(i + 2) % 3]
        spacing = volume / np.linalg.norm(np.cross(b, c))
        bounds.append(int(math.ceil(r_cut / spacing)) + 1)
    return bounds


def neighbours(positions, cell, i, r_cut, strict=False):
    """Every image (index j, vector) within r_cut of atom i, excluding i's home copy."""
    positions = np.asarray(positions, dtype=float)
    cell = np.asarray(cell, dtype=float)
    na, nb, nc = image_range(cell, r_cut)
    found_idx, found_vec = [], []
    for shift in itertools.product(range(-na, na + 1), range(-nb, nb + 1), range(-nc, nc + 1)):
        translation = np.asarray(shift, dtype=float) @ cell
        vectors = positions + translation - positions[i]
        d = np.linalg.norm(vectors, axis=1)
        keep = d < r_cut if strict else d <= r_cut
        if shift == (0, 0, 0):
            keep[i] = False
        for j in np.nonzero(keep)[0]:
            found_idx.append(int(j))
            found_vec.append(vectors[j])
    return np.asarray(found_idx, dtype=int), np.asarray(found_vec, dtype=float).reshape(-1, 3)


def cutoff(r, r_cut):
    return 0.5 * (np.cos(np.pi * r / r_cut) + 1.0)


def angular(cos_t, zeta, lam):
    return 2.0 ** (1.0 - zeta) * (1.0 + lam * cos_t) ** zeta


def reference_rows(numbers, positions, cell, params, strict=False, clamp=True):
    """ACSF rows of one structure, one row per atom."""
    numbers = np.asarray(numbers)
    index = {z: s for s, z in enumerate(params.species)}
    n_atoms = len(numbers)
    B = params.radial_stride()
    n4 = len(params.g4)
    rows = np.zeros((n_atoms, params.feature_count()))
    with np.errstate(invalid="ignore"):
        for i in range(n_atoms):
            idx, vec = neighbours(positions, cell, i, params.r_cut, strict)
            r = np.linalg.norm(vec, axis=1)
            fc = cutoff(r, params.r_cut)
            kind = np.array([index[int(numbers[j])] for j in idx], dtype=int)
            for s in range(len(params.species)):
                mask = kind == s
                rs_, fs = r[mask], fc[mask]
                col = s * B
                rows[i, col] = fs.sum()
                for m, (eta, rs) in enumerate(params.g2):
                    rows[i, col + 1 + m] = np.sum(np.exp(-eta * (rs_ - rs) ** 2) * fs)
                for m, kappa in enumerate(params.g3):
                    rows[i, col + 1 + len(params.g2) + m] = np.sum(np.cos(kappa * rs_) * fs)
            if not (params.g4 or params.g5) or len(idx) < 2:
                continue
            j, k = np.triu_indices(len(idx), 1)
            rj, rk = r[j], r[k]
            rjk = np.linalg.norm(vec[j] - vec[k], axis=1)
            cos_t = np.einsum("ij,ij->i", vec[j], vec[k]) / (rj * rk)
            if clamp:
                cos_t = np.clip(cos_t, -1.0, 1.0)
            f2 = fc[j] * fc[k]
            inside = rjk <= params.r_cut
            f3 = np.where(inside, cutoff(rjk, params.r_cut), 0.0) * f2
            sj, sk = kind[j], kind[k]
            for a in range(len(params.species)):
                for b in range(a, len(params.species)):
                    mask = ((sj == a) & (sk == b)) | ((sj == b) & (sk == a))
                    col = params.pair_block(a, b)
                    q3 = (rj**2 + rk**2 + rjk**2)[mask]
                    q2 = (rj**2 + rk**2)[mask]
                    for m, (eta, zeta, lam) in enumerate(params.g4):
                        term = angular(cos_t[mask], zeta, lam) * np.exp(-eta * q3) * f3[mask]
                        rows[i, col + m] = np.sum(np.where(inside[mask], term, 0.0))
                    for m, (eta, zeta, lam) in enumerate(params.g5):
                        rows[i, col + n4 + m] = np.sum(angular(cos_t[mask], zeta, lam) * np.exp(-eta * q2) * f2[mask])
    return rows


def count_far_pairs(positions, cell, i, r_cut):
    """Number of neighbour pairs of atom i whose mutual distance exceeds r_cut."""
    _, vec = neighbours(positions, cell, i, r_cut)
    j, k = np.triu_indices(len(vec), 1)
    return int(np.sum(np.linalg.norm(vec[j] - vec[k], axis=1) > r_cut))


# ---------------------------------------------------------------------------
# Structures and batches


@dataclass
class Structure:
    numbers: np.ndarray
    positions: np.ndarray
    cell: np.ndarray

    def __post_init__(self):
        self.numbers = np.asarray(self.numbers, dtype=np.int32)
        self.positions = np.asarray(self.positions, dtype=float).reshape(-1, 3)
        self.cell = np.asarray(self.cell, dtype=float).reshape(3, 3)


def from_fractional(numbers, fractional, cell):
    cell = np.asarray(cell, dtype=float)
    return Structure(numbers, np.asarray(fractional, dtype=float) @ cell, cell)


def batch_arrays(structures):
    """The five batch arrays of a list of structures, in order."""
    counts = [len(s.numbers) for s in structures]
    numbers = np.concatenate([s.numbers for s in structures]) if structures else np.zeros(0, np.int32)
    positions = np.concatenate([s.positions for s in structures]) if structures else np.zeros((0, 3))
    cells = np.array([s.cell for s in structures]).reshape(-1, 3, 3)
    pbc = np.ones((len(structures), 3), dtype=np.int32)
    offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    return numbers.astype(np.int32), positions, cells, pbc, offsets


def supercell(structure, reps):
    """The structure repeated reps[0] x reps[1] x reps[2] times; the primitive atoms
    come first, then each further image in order of (i, j, k) with k fastest."""
    numbers, positions = [], []
    for shift in itertools.product(range(reps[0]), range(reps[1]), range(reps[2])):
        numbers.append(structure.numbers)
        positions.append(structure.positions + np.asarray(shift, dtype=float) @ structure.cell)
    return Structure(np.concatenate(numbers), np.concatenate(positions), structure.cell * np.asarray(reps)[:, None])


def triclinic_two_species():
    """Five atoms of species 8 and 1, wrapped into a skewed cell."""
    cell = [[4.1, 0.0, 0.0], [1.05, 3.8, 0.0], [0.7, -0.55, 3.95]]
    fractional = [
        [0.02, 0.05, 0.11],
        [0.51, 0.48, 0.03],
        [0.27, 0.81, 0.56],
        [0.76, 0.23, 0.64],
        [0.44, 0.12, 0.89],
    ]
    return from_fractional([8, 1, 1, 8, 1], fractional, cell)


def rotation_matrix(axis, angle):
    axis = np.asarray(axis, dtype=float)
    axis = axis / np.linalg.norm(axis)
    x, y, z = axis
    c, s = math.cos(angle), math.sin(angle)
    C = 1.0 - c
    return np.array(
        [
            [c + x * x * C, x * y * C - z * s, x * z * C + y * s],
            [y * x * C + z * s, c + y * y * C, y * z * C - x * s],
            [z * x * C - y * s, z * y * C + x * s, c + z * z * C],
        ]
    )
