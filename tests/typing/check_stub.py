"""Typed use of the module's main entry points, as the docs and examples/ write them: `mypy
--strict` on this file, with the module installed from a wheel into a fresh venv, must pass
(tools/test.sh). tests/typing/check_stub_refusals.py holds what the stub must refuse."""

import numpy as np
from numpy.typing import NDArray

import _orbiquant_core as oq

numbers = np.array([14, 14], dtype=np.int32)
positions = np.array([[0.0, 0.0, 0.0], [1.3575, 1.3575, 1.3575]])
cells = np.array([np.eye(3) * 5.431])
pbc = np.ones((1, 3), dtype=np.int32)
offsets = np.array([0, 2], dtype=np.int64)

# SOAP with a Gaussian-type basis given as NumPy arrays, as examples/silicon_soap.py does.
o = oq.SoapOptions()
o.species, o.species_weights = [14], [1.0]
o.r_cut, o.n_max, o.l_max, o.sigma = 4.5, 2, 1, 0.5
o.alphas = np.array([0.3, 1.2, 0.3, 1.2])
o.betas = np.arange(8, dtype=np.float64)
o.n_max = np.int64(2)  # NumPy integers where integers are taken
o.inner_average = np.bool_(False)  # NumPy booleans where flags are taken
o.weighting_has_function, o.weighting_function = True, 1
calculator = oq.SoapCalculator(o)
control = oq.ComputeControl()
rows: NDArray[np.float64] = calculator.compute(numbers, positions, cells, pbc, offsets, control=control)
width: int = calculator.feature_count
done: int = control.completed()
species_read: list[int] = o.species

# ACSF: parameters as tuples; lists of the batch arrays as plain Python lists.
a = oq.AcsfOptions()
a.species = (14,)
a.r_cut = np.float32(6.0)
a.g2_params, a.n_g2 = (1.0, 0.0), 1
acsf = oq.AcsfCalculator(a).compute([14], [[0.0, 0.0, 0.0]], [np.eye(3) * 5.0], [[1, 1, 1]], [0, 1])

# Module functions: species as a set and an array, reals as NumPy scalars.
mbtr = oq.compute_mbtr(numbers, positions, cells, pbc, offsets, {14}, grid_n=np.int32(20), local=np.bool_(False))
pairs, counts = oq.compute_featomic_neighbor_list(numbers, positions, cells, pbc, offsets, np.float64(3.0))
spherical = oq.compute_featomic_spherical(numbers, positions, cells, pbc, offsets, np.array([14]), max_radial=4)
ead = oq.compute_ead(numbers, positions, cells, pbc, offsets, eta=np.array([1.0]), rs=[0.0])
graph_offsets, first, second, shifts, vectors = oq.build_neighbor_graph(numbers, positions, cells[0], pbc[0], 3.0)

m = oq.MtpOptions()
m.species, m.max_rank = [14], 4
n = oq.NepOptions()
n.model_path, n.num_threads = "nep.txt", 2

try:
    control.cancel()
except oq.CancelledError:
    pass
