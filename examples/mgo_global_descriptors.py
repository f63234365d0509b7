"""Coulomb, sine and Ewald matrices, MBTR, EAD and the SO(3)/SO(4) descriptors of rocksalt MgO.

Two structures: the ideal cubic cell and a rattled copy. The matrix functions and MBTR give one
row per structure, EAD and compute_pyxtal one row per atom.
"""

import numpy as np
from ase.build import bulk

import _orbiquant_core as oq


def batch_of(frames):
    """The five batch arrays of a list of ase Atoms."""
    return (np.concatenate([a.numbers for a in frames]).astype(np.int32),
            np.concatenate([a.positions for a in frames]),
            np.array([a.cell.array for a in frames]),
            np.ones((len(frames), 3), dtype=np.int32),
            np.cumsum([0] + [len(a) for a in frames]).astype(np.int64))


ideal = bulk("MgO", "rocksalt", a=4.21, cubic=True)
rattled = ideal.copy()
rattled.rattle(stdev=0.05, seed=4)
batch = batch_of([ideal, rattled])

# Matrices padded to 10 atoms. "eigenspectrum": 10 values per structure, largest |value| first.
n_max = 10
coulomb = oq.compute_coulomb_matrix(*batch, n_max, "eigenspectrum")
sine = oq.compute_matrix(*batch, n_max, "eigenspectrum", kind=0)
ewald = oq.compute_matrix(*batch, n_max, "none", kind=1)  # full 10 x 10 matrix, row-major
print("Coulomb eigenvalues, ideal cell:", np.round(coulomb[0, :8], 3).tolist(), "+ 2 padding zeros")
print("sine eigenvalues, ideal cell:   ", np.round(sine[0, :8], 3).tolist())
E = ewald[0].reshape(n_max, n_max)[:8, :8]  # atom order of the batch: Mg, O, Mg, O, ...
print("Ewald matrix, ideal cell, Mg-O entry E[0,1] =", round(E[0, 1], 4), " Mg-Mg E[0,2] =", round(E[0, 2], 4))
print(f"check ewald_symmetry {np.abs(E - E.T).max():.3e} {np.abs(ewald[0].reshape(n_max, n_max)[8:]).max():.1f}")

# MBTR k2: distance histograms per species pair, 100 bins from 0 to 6 angstrom.
species = [8, 12]
k2 = oq.compute_mbtr(*batch, species, geometry=1, weighting=3, r_cut=6.0, sharpness=2.0,
                     grid_min=0.0, grid_max=6.0, grid_sigma=0.05, grid_n=100)
grid = np.linspace(0.0, 6.0, 100)
blocks = ["O-O", "O-Mg", "Mg-Mg"]  # pair(p, q) = p S + q - p (p + 1) / 2 over S = 2 species
print(f"MBTR k2: {k2.shape}; three blocks of 100 bins: {blocks}")
peaks = [grid[np.argmax(k2[0, b * 100 : (b + 1) * 100])] for b in range(3)]
for name, peak in zip(blocks, peaks):
    print(f"  {name}: highest peak at {peak:.3f} angstrom")
print(f"check mbtr_peaks {peaks[1]:.3f} {peaks[0]:.3f} {peaks[2]:.3f}")

# EAD: (max_degree + 1) x len(eta) x len(rs) values per atom, column (L n_eta + e) n_rs + k.
eta, rs = [1.0], [2.0, 3.0, 4.0]
ead = oq.compute_ead(*batch, max_degree=2, cutoff=5.0, eta=eta, rs=rs)
labels = [f"L={L} eta={e} rs={r}" for L in range(3) for e in eta for r in rs]
print(f"EAD: {ead.shape}; Mg atom 0:", ", ".join(f"{l}: {v:.4f}" for l, v in zip(labels, ead[0])))
print(f"check ead_rows {ead.shape[1]} {np.abs(ead[[0, 2, 4, 6]] - ead[0]).max():.3e}")

# SO(3) power spectrum (kind 0): n_max (l_max + 1)(n_max + 1)/2 columns, (b1, b2, l) with b2 <= b1.
so3 = oq.compute_pyxtal(*batch, kind=0, n_max=3, l_max=3, cutoff=4.0)
labels = [(b1, b2, l) for b1 in range(3) for b2 in range(b1 + 1) for l in range(4)]
print(f"SO(3): {so3.shape}; column 0 = (b1, b2, l) = {labels[0]}: {so3[0, 0]:.4f}")
# SO(4) bispectrum (kind 2), components (j1, j2, j) with j2 <= j1 <= j, doubled momenta up to 2 l_max.
so4 = oq.compute_pyxtal(*batch, kind=2, l_max=2, cutoff=4.0)
print(f"SO(4) bispectrum: {so4.shape}")
print(f"check pyxtal {so3.shape[1]} {so3[:, 0].min():.6f} {so4.shape[1]}")
