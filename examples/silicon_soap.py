"""SOAP rows of bulk silicon, ideal and rattled, with an orthonormal Gaussian-type basis.

The radial basis is built here in NumPy from r_cut and n_max:
  primitives  phi_{l,k}(r) = r^l exp(-alpha_k r^2), k = 0..n_max-1, for every degree l,
  exponents   alpha_k chosen so that phi_{0,k} has fallen to 1e-3 at r_k = r_cut (k+1)/n_max,
              so the widest function is small at r_cut and the others well inside it; where two
              neighbouring r_k would make exponents closer than a factor 1.75 (n_max 5 and above),
              the narrower r_k is moved inwards until they are 1.75 apart, which keeps the overlap
              well conditioned (the near-equal wide functions of the plain rule make it singular
              in double precision from n_max of about 12),
  functions   R_{n,l}(r) = sum_k betas[l, n, k] phi_{l,k}(r), with betas[l] = S_l^(-1/2), the
              inverse square root of the overlap S_l[k, k'] = int_0^inf phi_{l,k} phi_{l,k'} r^2 dr.
              Its entries span many orders of magnitude at high l, so it is not taken directly:
              B = (D S_l D)^(-1/2) D with D = diag(S_l)^(-1/2) (the normalised primitives, whose
              overlap has entries of order 1) is orthonormal, and S_l^(-1/2) is its symmetric
              polar factor U^T B (U the orthogonal factor of B, from its singular values), which
              stays orthonormal to about 1e-11 up to n_max 16 and l_max 20,
so that int_0^inf R_{n,l} R_{n',l} r^2 dr = delta_{n n'} for every l.

Rows are per atom: for one species the columns run over l = 0..l_max and, inside each l, over
the pairs (n, n') with n <= n'. Without a weighting, a neighbour enters the row with its full
Gaussian as soon as it is within r_cut + 3.717 sigma of the centre, so the row jumps there. The
"poly" weighting (weighting_function 1) with weighting_r0 = r_cut multiplies every neighbour's
Gaussian by (1 + 2x^3 - 3x^2)^m, x = r / r_cut, which falls smoothly to 0 at r_cut: rows are
then continuous as neighbours come and go. Run with --check to also print the checks that
tests/test_examples.py reads.
"""

import sys
from math import gamma

import numpy as np
from ase import Atoms
from ase.build import bulk

import _orbiquant_core as oq


def gaussian_basis(r_cut, n_max, l_max, tail=1e-3, closest_ratio=1.75):
    """alphas (n_max (l_max+1) values, index l n_max + k) and betas (index l n_max^2 + n n_max + k)."""
    widths = r_cut * np.arange(1, n_max + 1) / n_max
    for k in range(n_max - 2, -1, -1):  # from the widest inwards: exponents at least closest_ratio apart
        widths[k] = min(widths[k], widths[k + 1] / np.sqrt(closest_ratio))
    alpha = np.log(1.0 / tail) / widths**2
    alphas, betas = [], []
    for l in range(l_max + 1):
        s = alpha[:, None] + alpha[None, :]
        overlap = gamma(l + 1.5) / (2.0 * s ** (l + 1.5))
        scale = 1.0 / np.sqrt(np.diag(overlap))
        values, vectors = np.linalg.eigh(overlap * np.outer(scale, scale))
        orthonormal = (vectors / np.sqrt(values)) @ vectors.T * scale[None, :]
        left, _, right = np.linalg.svd(orthonormal)
        inverse_sqrt = (left @ right).T @ orthonormal  # the symmetric one of the orthonormal bases
        alphas.extend(alpha)
        betas.extend(inverse_sqrt.ravel())
    return np.array(alphas), np.array(betas)


def radial_functions(alphas, betas, n_max, l, r):
    """R_{n,l}(r) for n = 0..n_max-1 on the points r, shape (n_max, len(r))."""
    a = alphas[l * n_max : (l + 1) * n_max]
    b = betas[l * n_max * n_max : (l + 1) * n_max * n_max].reshape(n_max, n_max)
    return b @ (r**l * np.exp(-np.outer(a, r**2)))


def batch_of(atoms_list):
    numbers = np.concatenate([a.numbers for a in atoms_list]).astype(np.int32)
    positions = np.concatenate([a.positions for a in atoms_list])
    cells = np.array([a.cell.array for a in atoms_list])
    pbc = np.ones((len(atoms_list), 3), dtype=np.int32)
    offsets = np.cumsum([0] + [len(a) for a in atoms_list]).astype(np.int64)
    return numbers, positions, cells, pbc, offsets


def soap_options(r_cut, n_max, l_max, sigma, weighted):
    o = oq.SoapOptions()
    o.species, o.species_weights = [14], [1.0]  # one weight per species, 1 keeps the density as is
    o.r_cut, o.n_max, o.l_max, o.sigma = r_cut, n_max, l_max, sigma
    o.radial_basis = 0  # Gaussian-type functions given by alphas and betas
    o.alphas, o.betas = gaussian_basis(r_cut, n_max, l_max)
    o.inner_average = False  # one row per atom (the default True gives one row per structure)
    if weighted:
        o.weighting_has_function, o.weighting_function = True, 1  # "poly"
        o.weighting_r0, o.weighting_c, o.weighting_m = r_cut, 1.0, 2.0
    return o


def column_labels(n_max, l_max):
    return [f"l={l} n={n} n'={m}" for l in range(l_max + 1) for n in range(n_max) for m in range(n, n_max)]


r_cut, n_max, l_max, sigma = 4.5, 4, 4, 0.5
ideal = bulk("Si", "diamond", a=5.431, cubic=True)  # 8 atoms
rattled = ideal.copy()
rattled.rattle(stdev=0.05, seed=1)
batch = batch_of([ideal, rattled])

calculator = oq.SoapCalculator(soap_options(r_cut, n_max, l_max, sigma, weighted=True))
rows = calculator.compute(*batch)
labels = column_labels(n_max, l_max)
assert rows.shape == (16, calculator.feature_count) and len(labels) == calculator.feature_count
print(f"SOAP rows: {rows.shape[0]} atoms x {rows.shape[1]} features (l_max+1) n_max (n_max+1)/2")
for column in range(4):
    print(f"  column {column} ({labels[column]}): ideal atom 0 {rows[0, column]:.6f}, "
          f"rattled atom 0 {rows[8, column]:.6f}")
print("ideal cell, all 8 rows equal:", bool(np.allclose(rows[:8], rows[0], rtol=1e-12, atol=1e-12)))

o = soap_options(r_cut, n_max, l_max, sigma, weighted=True)
o.inner_average = True
means = oq.SoapCalculator(o).compute(*batch)
print(f"averaged rows (inner_average): {means.shape}; l=0 n=0 n'=0: {means[:, 0]}")

if "--check" in sys.argv:
    # Orthonormality of the basis on a fine radial grid (trapezoid rule on [0, 3 r_cut]).
    r = np.linspace(0.0, 3.0 * r_cut, 40001)
    w = np.full(r.size, r[1])
    w[[0, -1]] *= 0.5
    alphas, betas = gaussian_basis(r_cut, n_max, l_max)
    worst = 0.0
    for l in range(l_max + 1):
        R = radial_functions(alphas, betas, n_max, l, r)
        gram = (R * (w * r**2)) @ R.T
        worst = max(worst, np.abs(gram - np.eye(n_max)).max())
    print(f"check orthonormality {worst:.3e}")
    # A second atom approaches a lone atom in a large cubic cell, crossing r_cut: the change of
    # the centre's row between neighbouring distances, with and without the weighting.
    distances = np.linspace(r_cut - 0.2, r_cut + 3.717 * sigma + 0.2, 241)
    pairs = batch_of([Atoms("Si2", positions=[[0, 0, 0], [d, 0, 0]], cell=20.0 * np.eye(3), pbc=True)
                      for d in distances])
    for weighted in (True, False):
        centre_rows = oq.SoapCalculator(soap_options(r_cut, n_max, l_max, sigma, weighted)).compute(*pairs)[::2]
        jump = (np.abs(np.diff(centre_rows, axis=0)).max(axis=1) / np.abs(centre_rows).max(axis=1)[1:]).max()
        print(f"largest relative change of the centre's row per step, weighting {'on' if weighted else 'off'}: "
              f"{jump:.3e}")
        print(f"check soap_step_{'weighted' if weighted else 'unweighted'} {jump:.3e}")
