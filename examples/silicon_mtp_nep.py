"""Moment tensor (MTP) rows from options alone, and NEP rows of a model file, for rattled silicon.

A real NEP model comes from training; here a small model file with random coefficients is
written to a temporary directory to show how the rows are laid out.
"""

import os
import tempfile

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


ideal = bulk("Si", "diamond", a=5.431, cubic=True)
rattled = ideal.copy()
rattled.rattle(stdev=0.05, seed=3)
batch = batch_of([ideal, rattled])

# MTP from options: L = species x radial_funcs_count x radial_basis_size channels.
o = oq.MtpOptions()
o.species, o.min_dist, o.max_dist = [14], 1.5, 5.0
o.radial_basis_size, o.radial_funcs_count, o.max_rank = 4, 2, 2
mtp = oq.MtpCalculator(o)
control = oq.ComputeControl()
rows = mtp.compute(*batch, control=control)
L, H = 1 * o.radial_funcs_count * o.radial_basis_size, o.max_rank // 2 + 1
print(f"MTP: {rows.shape[0]} atoms x {rows.shape[1]} features = L H + (r+1) L (L+1)/2 with L={L}, H={H}")
print("  channel c = p * radial_basis_size + k (power p, Chebyshev degree k); columns c*H .. c*H+H-1:")
for c in range(3):
    print(f"  channel {c}: M0 = {rows[0, c * H]:.6f}, trace of M2 = {rows[0, c * H + 1]:.6f}")
first_products = rows[0, L * H : L * H + 3]
print("  then rank-0 products <M0(c), M0(c')> for c <= c':", np.round(first_products, 6).tolist(), "...")
# The trace of a rank-2 moment equals the rank-0 moment, since every direction is a unit vector.
print(f"check mtp_trace {np.abs(rows[:, 1::H][:, :L] - rows[:, 0::H][:, :L]).max():.3e}")
print(f"progress after the call: completed {control.completed()}, total {control.total()} (never reset)")


def nep_model_text(rng, symbols=("Si",), n_max=(4, 3), basis=(6, 6), l_max=4, flags=(1, 0), hidden=5):
    """A NEP version 4 model file with random coefficients."""
    types = len(symbols)
    blocks = l_max + sum(1 for f in flags if f)
    dimension = (n_max[0] + 1) + blocks * (n_max[1] + 1)
    counts = [hidden * (dimension + 2) * types + 1,  # network
              (n_max[0] + 1) * (basis[0] + 1) * types**2,  # radial coefficients
              (n_max[1] + 1) * (basis[1] + 1) * types**2,  # angular coefficients
              dimension]  # one scale per descriptor column
    lines = [f"nep4 {types} {' '.join(symbols)}", "cutoff 5.0 4.0 30 100", f"n_max {n_max[0]} {n_max[1]}",
             f"basis_size {basis[0]} {basis[1]}", f"l_max {l_max} {' '.join(map(str, flags))}", f"ANN {hidden} 0"]
    values = rng.uniform(-1.0, 1.0, sum(counts[:3]))
    lines += [repr(float(v)) for v in values] + ["1.0"] * counts[3]
    return "\n".join(lines) + "\n", dimension


with tempfile.TemporaryDirectory() as directory:
    text, dimension = nep_model_text(np.random.default_rng(0))
    path = os.path.join(directory, "nep.txt")
    with open(path, "w") as handle:
        handle.write(text)
    n = oq.NepOptions()
    n.model_path = path
    nep = oq.NepCalculator(n)
    rows = nep.compute(*batch)
R, A = nep.n_max_radial + 1, nep.n_max_angular + 1
print(f"NEP: {rows.shape}; radial cutoff {nep.radial_cutoff}, angular cutoff {nep.angular_cutoff}")
print(f"  columns 0..{R - 1}: radial channels; then blocks of {A} angular channels: "
      f"l = 1..{nep.l_max}, then the four-body block")
print("  atom 0, radial:", np.round(rows[0, :R], 6).tolist())
print("  l = 1 block: ideal atom 0 (zero: the site is tetrahedral)", np.round(rows[0, R : R + A], 6).tolist(),
      "rattled atom 8", np.round(rows[8, R : R + A], 6).tolist())
print(f"check nep_layout {rows.shape[1]} {dimension} {np.abs(rows[:8] - rows[0]).max():.3e}")
