#!/usr/bin/env python3
"""Writes small valid MLIP-4 potentials as seeds of the reader's fuzz target into
tests/fuzz/mlip4_json_fuzz/. Run from the repository root."""

import json
import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "fuzz", "mlip4_json_fuzz")


def potential(species, radial, basis, is_orth=False, hypers=(1.0,), wrap=False, key="PairDescriptorPot"):
    s = len(species)
    labels = max((max(f[: int(((4 * len(f) + 1) ** 0.5 - 1) / 2 + 0.5)]) for f in basis), default=-1) + 1
    size = radial[1]["basis_size"]
    params = [round(0.01 * (i % 17) - 0.05, 3) for i in range(s * s * labels * size + len(basis) + s)]
    doc = {key: {"species_order": species, "params": params, "hypers": list(hypers), "radial_basis": radial,
                 "mtp_basis": {"is_orth": is_orth, "basis_functions": basis}}}
    return ["MTPotential", doc] if wrap else doc


SEEDS = {
    "chebyshev_scalars.json": potential([12], ["RadialBasisChebyshev", {"basis_size": 3, "mindist": 1.0, "maxdist": 5.0}],
                                        [[0, 0], [0, 0, 1, 1, 1, 1], [0, 0, 2, 2, 2, 2]]),
    "cinf_orth.json": potential([8, 12], ["RadialBasisCinf", {"basis_size": 4, "mindist": 0.5, "maxdist": 4.5}],
                                [[0, 0], [1, 0], [0, 1, 1, 1, 1, 1], [1, 0, 1, 1, 1, 1], [0, 0, 2, 2, 2, 2]],
                                is_orth=True),
    "vdw_wrapped.json": potential([14], ["RadialBasisVdw", {"basis_size": 5, "mindist": 1.2, "maxdist": 5.0}],
                                  [[0, 0], [0, 0, 0, 1, 1, 0, 1, 2, 1, 0, 1, 1]], wrap=True, key="pair_descriptor_pot"),
    "vdw_damped.json": potential([1, 8], ["RadialBasisVdwDamped", {"basis_size": 2, "cutoff": 6.0,
                                                                   "params": [-0.3, 2.8, 1.0, 1.4]}],
                                 [[0, 0], [0, 0, 1, 1, 1, 1]], is_orth=True, hypers=(2.0, 3.0)),
    "empty_basis.json": potential([3], ["RadialBasisChebyshev", {"basis_size": 1, "mindist": 0.0, "maxdist": 3.0}], []),
}

os.makedirs(OUT, exist_ok=True)
for name, doc in SEEDS.items():
    with open(os.path.join(OUT, name), "w") as f:
        json.dump(doc, f, separators=(",", ":"))
    print("wrote", name)
