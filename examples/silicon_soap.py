"""SOAP rows of a small batch of silicon cells: one row per atom, and one averaged row per cell."""

import numpy as np

import _orbiquant_core as oq

a = 5.431  # lattice constant of silicon, in angstrom
cell = a * np.eye(3)
basis = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0]])
positions = np.vstack([basis, basis + 0.25]) @ cell
rng = np.random.default_rng(0)
cells = [positions, positions + rng.normal(scale=0.05, size=positions.shape)]  # ideal and rattled

numbers = np.full(16, 14, dtype=np.int32)
batch = (numbers, np.vstack(cells), np.array([cell, cell]), np.ones((2, 3), dtype=np.int32),
         np.array([0, 8, 16], dtype=np.int64))

n_max, l_max, r_cut = 4, 4, 4.0
o = oq.SoapOptions()
o.species, o.species_weights = [14], [1.0]
o.n_max, o.l_max, o.r_cut, o.sigma = n_max, l_max, r_cut, 0.5
# Gaussian-type radial functions: exponents for widths spread up to the cutoff, no contraction
o.alphas = [1.0 / (2.0 * (r_cut * (k + 1) / n_max) ** 2) for k in range(n_max)] * (l_max + 1)
o.betas = list(np.tile(np.eye(n_max).ravel(), l_max + 1))
o.inner_average = False

rows = oq.SoapCalculator(o).compute(*batch)
print(f"SOAP per-atom rows: shape {rows.shape}")
print("first row, first 6 values:", np.array2string(rows[0, :6], precision=6))
print("ideal cell: all 8 rows equal:", bool(np.allclose(rows[:8], rows[0])))
o.inner_average = True
means = oq.SoapCalculator(o).compute(*batch)
print(f"SOAP averaged rows: shape {means.shape}, first values",
      np.array2string(means[:, 0], precision=6))
