"""ACSF, SOAP-turbo and D00OZ-IZOD rows of rocksalt MgO, ideal and rattled.

Each calculator gives one row per atom; the printed labels say which column is which.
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


ideal = bulk("MgO", "rocksalt", a=4.21, cubic=True)  # 4 Mg, 4 O; Mg-O bond 2.105
rattled = ideal.copy()
rattled.rattle(stdev=0.05, seed=2)
batch = batch_of([ideal, rattled])
numbers = batch[0]
species = [8, 12]  # O is species 0, Mg species 1

# ACSF: per neighbour species G1, two G2, one G3; per species pair one G4 and one G5.
o = oq.AcsfOptions()
o.species, o.r_cut = species, 5.0
o.n_g2, o.g2_params = 2, [1.0, 2.1, 1.0, 3.0]  # (eta, Rs) pairs
o.n_g3, o.g3_params = 1, [1.5]  # kappa
o.n_g4, o.g4_params = 1, [0.05, 1.0, -1.0]  # (eta, zeta, lambda)
o.n_g5, o.g5_params = 1, [0.05, 1.0, 1.0]
acsf = oq.AcsfCalculator(o)
rows = acsf.compute(*batch)
S, B = len(species), 1 + o.n_g2 + o.n_g3
labels = [f"{name}[{s}]" for s in species for name in ["G1", "G2a", "G2b", "G3"]]
pairs = [(species[a], species[b]) for b in range(S) for a in range(b + 1)]  # pair number a + b(b+1)/2
labels += [f"{name}[{p}-{q}]" for p, q in pairs for name in ["G4", "G5"]]
assert len(labels) == acsf.feature_count == rows.shape[1]
print(f"ACSF: {rows.shape[0]} atoms x {rows.shape[1]} features")
for i in (0, 1):  # atom 0 is Mg, atom 1 is O
    print(f"  atom {i} (Z={numbers[i]}):", ", ".join(f"{l}={v:.4f}" for l, v in zip(labels[:B * S], rows[i])))
# G1 of an ideal-crystal atom is the cutoff function summed over its neighbour shells.
fc = lambda r: 0.5 * (np.cos(np.pi * r / 5.0) + 1.0)
# Shell k = 1..5 at (a/2) sqrt(k) holds 6, 12, 8, 6, 24 atoms, unlike for odd k.
shells = [(4.21 / 2 * np.sqrt(k), n, k % 2 == 1) for k, n in zip(range(1, 6), (6, 12, 8, 6, 24))]
g1_unlike = sum(n * fc(r) for r, n, unlike in shells if unlike)
g1_like = sum(n * fc(r) for r, n, unlike in shells if not unlike)
print(f"G1 of Mg atom 0: O neighbours {rows[0, 0]:.10f} (shells give {g1_unlike:.10f}), "
      f"Mg neighbours {rows[0, B]:.10f} (shells give {g1_like:.10f})")
print(f"check acsf_g1 {abs(rows[0, 0] - g1_unlike) + abs(rows[0, B] - g1_like):.3e}")

# SOAP-turbo: unit-length rows of the O atoms only, with the amplitude factor that switches
# neighbours off smoothly at rcut_hard.
t = oq.SoapTurboOptions()
t.species, t.alpha_max, t.central_species = species, [4, 4], [8]
t.l_max, t.rcut_hard, t.rcut_soft = 4, 4.5, 4.0
t.atom_sigma_r, t.atom_sigma_t = [0.5, 0.5], [0.5, 0.5]
t.atom_sigma_r_scaling, t.atom_sigma_t_scaling = [0.0, 0.0], [0.0, 0.0]
t.amplitude_scaling, t.central_weight = [1.0, 1.0], [1.0, 1.0]
turbo = oq.SoapTurboCalculator(t)
rows = turbo.compute(*batch)
m, L = sum(t.alpha_max), t.l_max + 1
print(f"SOAP-turbo: {rows.shape}; columns are radial pairs (p, q), p <= q < {m}, each with l = 0..{L - 1}")
print("  p < 4 are O radial functions, p >= 4 Mg ones; column 0 is (p, q, l) = (0, 0, 0)")
norms = np.linalg.norm(rows, axis=1)
print("row norms: O atoms", np.round(norms[numbers == 8], 12).tolist(), "Mg atoms", norms[numbers == 12].tolist())
print(f"check turbo_norms {np.abs(norms[numbers == 8] - 1).max():.3e} {np.abs(rows[numbers == 12]).max():.3e}")

# D00OZ-IZOD: a radial block per neighbour species, then one angular block per degree l.
c = oq.C00PSMlffOptions()
c.species, c.r_cut, c.n_radial, c.l_max = species, 5.0, 4, 2
d00 = oq.C00PSMlffCalculator(c)
rows = d00.compute(*batch)
r = d00.radial_counts
radial = len(species) * r[0]
print(f"D00OZ-IZOD: {rows.shape}; radial_counts {r}: columns 0..{radial - 1} radial "
      f"(species x {r[0]}), then angular blocks of " +
      ", ".join(f"{(2 * k) * (2 * k + 1) // 2} (l={l})" for l, k in enumerate(r)))
print(f"check d00_ideal_spread {np.abs(rows[[0, 2, 4, 6]] - rows[0]).max():.3e} {rows.shape[1]}")
