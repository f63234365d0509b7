"""Neighbour graph of a silicon diamond cell: entries per atom and the bond length."""

import numpy as np

import _orbiquant_core as oq

a = 5.431  # lattice constant of silicon, in angstrom
cell = a * np.eye(3)
basis = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0]])
fractional = np.vstack([basis, basis + 0.25])
positions = fractional @ cell
numbers = np.full(len(positions), 14, dtype=np.int32)

row_offsets, neighbors, shifts, vectors, d2 = oq.build_neighbor_graph(
    numbers, positions, cell, np.ones(3, dtype=np.int32), 3.0
)
counts = np.diff(row_offsets)
bond = np.sqrt(d2[d2 > 0].min())
print(f"{len(numbers)} atoms, {len(neighbors)} entries")
print("entries per atom (own entry included):", counts.tolist())
print(f"bond length: {bond:.4f} angstrom (expected {a * np.sqrt(3) / 4:.4f})")
