"""Independent NumPy references for the Coulomb, sine and Ewald sum matrices and their
row permutations, written from the formulas with brute-force image sums."""

import itertools
import math

import numpy as np
from scipy.special import erfc


def batch(structures):
    """(numbers, positions, cells, pbc, offsets) of [(numbers, positions, cell), ...]."""
    numbers = [np.asarray(z, dtype=np.int32).reshape(-1) for z, _, _ in structures]
    positions = [np.asarray(r, dtype=float).reshape(-1, 3) for _, r, _ in structures]
    counts = [len(z) for z in numbers]
    return (
        np.concatenate(numbers) if numbers else np.zeros(0, np.int32),
        np.concatenate(positions) if positions else np.zeros((0, 3)),
        np.array([np.asarray(c, dtype=float) for _, _, c in structures]).reshape(-1, 3, 3),
        np.ones((len(structures), 3), np.int32),
        np.concatenate([[0], np.cumsum(counts)]).astype(np.int64),
    )


def coulomb(z, r, exponent=2.4):
    z = np.asarray(z, float)
    r = np.asarray(r, float)
    with np.errstate(divide="ignore"):
        m = np.outer(z, z) / np.linalg.norm(r[:, None, :] - r[None, :, :], axis=2)
    np.fill_diagonal(m, 0.5 * z**exponent)
    return m


def sine(z, r, cell, exponent=2.4):
    z = np.asarray(z, float)
    r = np.asarray(r, float)
    cell = np.asarray(cell, float)
    frac = (r[:, None, :] - r[None, :, :]) @ np.linalg.inv(cell)
    v = np.sin(np.pi * frac) ** 2 @ cell
    length = np.linalg.norm(v, axis=2)
    with np.errstate(divide="ignore"):
        m = np.where(length > 1e-14, np.outer(z, z) / length, 0.0)
    np.fill_diagonal(m, 0.5 * z**exponent)
    return m


def ewald_defaults(n, cell, accuracy=1e-5, w=1.0):
    """Default screening alpha and cutoffs (r_cut, g_cut) from the atom count and volume."""
    volume = abs(np.linalg.det(cell))
    alpha = math.sqrt(math.pi) * (n * w / volume**2) ** (1.0 / 6.0)
    s = math.sqrt(-math.log(accuracy))
    return alpha, s / alpha, 2.0 * alpha * s


def ewald(z, r, cell, accuracy=1e-5, w=1.0, r_cut=0.0, g_cut=0.0, a=0.0):
    """Ewald sum matrix by brute force: every lattice image of every partner within r_cut
    (no wrapping, a box of translations wider than r_cut), every reciprocal vector within
    g_cut (a box wider than g_cut), then the self and background terms."""
    q = np.asarray(z, float)
    r = np.asarray(r, float)
    cell = np.asarray(cell, float)
    n = len(q)
    volume = abs(np.linalg.det(cell))
    alpha = a if a > 0 else math.sqrt(math.pi) * (n * w / volume**2) ** (1.0 / 6.0)
    if r_cut <= 0 and g_cut <= 0:
        s = math.sqrt(-math.log(accuracy))
        r_cut, g_cut = s / alpha, 2.0 * alpha * s
    inverse = np.linalg.inv(cell)
    recip = 2.0 * np.pi * inverse.T  # rows b_c, b_c . a_d = 2 pi delta

    # Real space: images r_b + t - r_a for all t in a box covering the sphere r_cut.
    spread = np.abs((r[None, :, :] - r[:, None, :]) @ inverse).reshape(-1, 3).max(axis=0)
    reach = [int(math.ceil(r_cut * np.linalg.norm(inverse[:, c]) + spread[c])) + 2 for c in range(3)]
    t = np.array(list(itertools.product(*(range(-k, k + 1) for k in reach))), float) @ cell
    d = r[None, :, None, :] + t[None, None, :, :] - r[:, None, None, :]  # [a, b, t]
    dist = np.linalg.norm(d, axis=3)
    keep = (dist**2 > 1e-16) & (dist**2 <= r_cut**2)
    with np.errstate(divide="ignore", invalid="ignore"):
        terms = np.where(keep, erfc(alpha * dist) / dist, 0.0)
    real = terms.sum(axis=2) * np.outer(q, q)

    # Reciprocal space.
    reach = [int(math.ceil(g_cut / np.linalg.norm(recip[c]))) + 2 for c in range(3)]
    h = np.array(list(itertools.product(*(range(-k, k + 1) for k in reach))), float)
    k = h @ recip
    k2 = (k**2).sum(axis=1)
    k, k2 = k[(k2 > 1e-24) & (k2 <= g_cut**2)], k2[(k2 > 1e-24) & (k2 <= g_cut**2)]
    weight = np.exp(-k2 / (4 * alpha**2)) / k2
    phase = (r[:, None, :] - r[None, :, :]) @ k.T  # [a, b, k]
    kmat = (np.cos(phase) * weight).sum(axis=2)

    qq = np.outer(q, q)
    m = 4 * np.pi / volume * kmat * qq + real - np.pi * qq / (volume * alpha**2)
    diag = (
        0.5 * (4 * np.pi / volume * np.diag(kmat) * q**2 + np.diag(real))
        - alpha / math.sqrt(math.pi) * q**2
        - np.pi * q**2 / (2 * volume * alpha**2)
    )
    np.fill_diagonal(m, diag)
    return m


def permuted_row(m, permutation, n_atoms_max):
    """The padded row of one matrix under "none", "sorted_l2" or "eigenspectrum"."""
    n = len(m)
    if permutation == "eigenspectrum":
        values = np.linalg.eigvalsh(m)
        row = np.zeros(n_atoms_max)
        row[:n] = values[np.argsort(-np.abs(values), kind="stable")]
        return row
    order = np.arange(n)
    if permutation == "sorted_l2":
        order = np.argsort(-np.linalg.norm(m, axis=1), kind="stable")
    padded = np.zeros((n_atoms_max, n_atoms_max))
    padded[:n, :n] = m[np.ix_(order, order)]
    return padded.reshape(-1)
