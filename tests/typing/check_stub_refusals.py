"""What the stub must refuse: each line marked "E:" must give exactly one mypy error there
(tools/test.sh counts them), since the module raises TypeError for it at run time."""

import numpy as np

import _orbiquant_core as oq

o = oq.SoapOptions()
o.n_max = 6.0  # E: a float where an integer is taken
o.l_max = np.float64(4.0)  # E: a NumPy float is no integer either
o.species = [14.0]  # E: floats in a list of integers
o.r_cut = "6.5"  # E: a string is no real
o.alphas = "0.5"  # E: a string is no list of reals
calculator = oq.SoapCalculator(o)
calculator.compute([14], [[0.0, 0.0, 0.0]], [[[5.0, 0, 0], [0, 5.0, 0], [0, 0, 5.0]]], [[1, 1, 1]], [0, 1],
                   num_threads=2.0)  # E: num_threads is an integer
oq.compute_featomic_sorted_distances([14], [[0.0, 0.0, 0.0]], [np.eye(3)], [[1, 1, 1]], [0, 1], [14], 3.0,
                                     max_neighbors=4.0)  # E: max_neighbors is an integer
oq.ComputeControl().reset(1.5)  # E: reset takes an integer
