"""The Featomic family on bulk silicon and rocksalt MgO: compositions, sorted distances, pair
lists, the spherical expansion with its power spectrum, LODE, and the pair-resolved expansion.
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


silicon = bulk("Si", "diamond", a=5.431, cubic=True)  # 8 atoms
mgo = bulk("MgO", "rocksalt", a=4.21, cubic=True)  # 4 Mg + 4 O
mgo.rattle(stdev=0.03, seed=5)
batch = batch_of([silicon, mgo])
species = [8, 12, 14]

counts = oq.compute_featomic_atomic_composition(*batch, species)
print("composition (rows: structures, columns: O, Mg, Si):", counts.tolist())
print(f"check composition {counts.tolist()}")

# Six nearest distances per neighbour species: columns c*6 .. c*6+5 for species c; slots
# beyond the neighbours found hold the cutoff, and a species with no neighbour stays 0.
d = oq.compute_featomic_sorted_distances(*batch, species, 3.0, 6)
print("sorted distances of Si atom 0 (O | Mg | Si):", np.round(d[0], 4).tolist())
print(f"check sorted {d[0, 12]:.12f} {d[0, 15]:.12f} {d[0, 16]:.1f} {np.abs(d[0, :12]).max():.1f}")

pairs, pair_offsets = oq.compute_featomic_neighbor_list(*batch, 2.5)
print(f"pairs within 2.5: {pairs.shape[0]} rows (columns i, j, shift x3, vector x3, distance); "
      f"per structure {np.diff(pair_offsets).tolist()}")
print("first pair row:", np.round(pairs[0], 4).tolist())

# Power spectrum (kind 3): S blocks of S(S+1)/2 x L x N^2 values, one block per centre species.
S, N, L = len(species), 4, 3  # max_radial 3, max_angular 2
ps = oq.compute_featomic_spherical(*batch, species, cutoff=4.0, max_radial=N - 1, max_angular=L - 1, kind=3)
block = ps.shape[1] // S
centre_block = [int(np.flatnonzero(np.abs(row).reshape(S, block).sum(axis=1))[0]) for row in ps]
print(f"power spectrum: {ps.shape}, {S} centre-species blocks of {block}; block filled per atom:",
      [species[b] for b in centre_block])
print(f"check spherical {ps.shape[1]} {centre_block}")

# LODE (kind 4): long-range 1/r potential of each species around every atom, same layout as
# the spherical expansion (S x S x N x L^2 values per atom).
lode = oq.compute_featomic_spherical(*batch, species, kind=4, max_radial=N - 1, max_angular=L - 1,
                                     k_cutoff=2.0, exponent=1, radial_radius=3.0)
print(f"LODE: {lode.shape}")

values, offsets, table = oq.compute_featomic_spherical_by_pair(*batch, species, cutoff=3.0,
                                                                 max_radial=N - 1, max_angular=L - 1)
print(f"pair-resolved expansion: values {values.shape} (column lm N + n), pairs {table.shape}")
