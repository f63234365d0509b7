"""Independent NumPy moment tensor descriptors and a writer of text potentials for the
MTP tests.

Neighbours come from an explicit enumeration of periodic images; the Chebyshev values
come from numpy.polynomial.chebyshev (not a recurrence) and the moment tensors are built
as full NumPy outer products, so nothing here shares code or order with the kernels.

Options path, per centre i and neighbour j of species position s at distance r with
min_dist <= r <= max_dist, x = (r - min_dist) / (max_dist - min_dist):

    g(s, p, k) = x^p ((1 + cos(pi x)) / 2)^2 T_k(2x - 1),    u = r_ij / r
    M(m, c) = sum_j g u^(outer m),   c = (s R + p) B + k
    row = [M(0, c), tr^q M(2q, c) for q = 1 .. r_max // 2] for every c,
          then <M(m, c), M(m, c')> for m = 0 .. r_max, c <= c'.

Text-potential path, per neighbour with 0 < r <= max_dist (C = max(min_dist, r) for the
repulsive basis, else C = r), s = (2C - (min + max)) / (max - min), q = C - max:

    b_k = scaling T_k(s) q^2,   f_mu = sum_k coeff[i_s, j_s, mu, k] b_k
    moment[m] += f_mu x^a y^b z^c / r^(a+b+c)   for basic row m = {mu, a, b, c}
    then moment[k] += mult moment[i] moment[j] row by row, and
    row = [1] + [moment[n] for n in mapping].
"""

from dataclasses import dataclass
import itertools

import numpy as np
from numpy.polynomial import chebyshev

from acsf_reference import neighbours


def cheb(k, t):
    """T_k(t) from the Chebyshev series with a single unit coefficient."""
    coefficients = np.zeros(k + 1)
    coefficients[k] = 1.0
    return float(chebyshev.chebval(t, coefficients))


def outer_power(u, m):
    tensor = np.array(1.0)
    for _ in range(m):
        tensor = np.multiply.outer(tensor, u)
    return tensor


def full_trace(tensor, q):
    """Sum over i_1 .. i_q of component (i_1, i_1, ..., i_q, i_q)."""
    total = 0.0
    for index in itertools.product(range(3), repeat=q):
        total += tensor[tuple(i for i in index for _ in range(2))]
    return total


def options_feature_count(n_species, radial_funcs, basis_size, max_rank):
    L = n_species * radial_funcs * basis_size
    return L * (max_rank // 2 + 1) + (max_rank + 1) * L * (L + 1) // 2


def options_rows(structure, species, min_dist=0.0, max_dist=5.0, basis_size=4, radial_funcs=1, max_rank=2):
    numbers, positions, cell = structure.numbers, structure.positions, structure.cell
    S, R, B = len(species), radial_funcs, basis_size
    L = S * R * B
    rows = []
    for i in range(len(numbers)):
        M = [np.zeros((L,) + (3,) * m) for m in range(max_rank + 1)]
        idx, vectors = neighbours(positions, cell, i, max_dist)
        for j, v in zip(idx, vectors):
            if int(numbers[j]) not in species:
                continue
            s = species.index(int(numbers[j]))
            r = float(np.linalg.norm(v))
            if r <= 0.0 or r < min_dist or r > max_dist:
                continue
            x = (r - min_dist) / (max_dist - min_dist)
            fc = ((1.0 + np.cos(np.pi * x)) / 2.0) ** 2
            u = v / r
            for p in range(R):
                for k in range(B):
                    g = x**p * fc * cheb(k, 2.0 * x - 1.0)
                    c = (s * R + p) * B + k
                    for m in range(max_rank + 1):
                        M[m][c] += g * outer_power(u, m)
        row = []
        for c in range(L):
            row.append(M[0][c])
            row.extend(full_trace(M[2 * q][c], q) for q in range(1, max_rank // 2 + 1))
        for m in range(max_rank + 1):
            for c in range(L):
                for c2 in range(c, L):
                    row.append(float(np.sum(M[m][c] * M[m][c2])))
        rows.append(row)
    return np.array(rows, dtype=float).reshape(len(numbers), -1)


@dataclass
class Mlip2Potential:
    """The fields of a text potential. coeffs has shape (S, S, R, B)."""

    coeffs: np.ndarray
    basic: list  # rows (mu, a, b, c)
    times: list  # rows (i, j, multiplier, k)
    mapping: list
    moments_count: int = None
    radial_basis_type: str = "RBChebyshev"
    min_dist: float = 1.5
    max_dist: float = 4.5
    scaling: float = 1.0
    name: str = "pot"

    def __post_init__(self):
        self.coeffs = np.asarray(self.coeffs, dtype=float)
        if self.moments_count is None:
            used = [len(self.basic) - 1] + [max(i, j, k) for i, j, _, k in self.times] + list(self.mapping)
            self.moments_count = max(used) + 1

    @property
    def species_count(self):
        return self.coeffs.shape[0]

    @property
    def radial_funcs(self):
        return self.coeffs.shape[2]

    @property
    def basis_size(self):
        return self.coeffs.shape[3]


def brace(values):
    return "{" + ", ".join(values) + "}"


def mlip2_text(pot, tag=True, basis_scaling=None):
    """The potential in the text format; `scaling` goes before species_count, and an
    extra factor `basis_scaling` (if given) after the radial basis type."""
    lines = ["MTP", "version = 1.1.0"]
    if pot.name is not None:
        lines.append(f"potential_name = {pot.name}")
    if pot.scaling != 1.0:
        lines.append(f"scaling = {pot.scaling!r}")
    lines.append(f"species_count = {pot.species_count}")
    if tag:
        lines.append("potential_tag = ")
    lines.append(f"radial_basis_type = {pot.radial_basis_type}")
    if basis_scaling is not None:
        lines.append(f"\tscaling = {basis_scaling!r}")
    lines += [
        f"\tmin_dist = {pot.min_dist!r}",
        f"\tmax_dist = {pot.max_dist!r}",
        f"\tradial_basis_size = {pot.basis_size}",
        f"\tradial_funcs_count = {pot.radial_funcs}",
        "\tradial_coeffs",
    ]
    for i, j in itertools.product(range(pot.species_count), repeat=2):
        lines.append(f"\t\t{i}-{j}")
        for mu in range(pot.radial_funcs):
            lines.append("\t\t\t" + brace(repr(float(v)) for v in pot.coeffs[i, j, mu]))
    lines += [
        f"alpha_moments_count = {pot.moments_count}",
        f"alpha_index_basic_count = {len(pot.basic)}",
        "alpha_index_basic = " + brace(brace(str(v) for v in row) for row in pot.basic),
        f"alpha_index_times_count = {len(pot.times)}",
        "alpha_index_times = " + brace(brace(str(v) for v in row) for row in pot.times),
        f"alpha_scalar_moments = {len(pot.mapping)}",
        "alpha_moment_mapping = " + brace(str(v) for v in pot.mapping),
    ]
    return "\n".join(lines) + "\n"


def invariant_potential(species_count=2, radial_funcs=2, basis_size=3, seed=0, **kwargs):
    """A potential whose mapped moments are rotation invariant, built from contractions:
    per radial function the scalar moment, |v|^2 of the rank-1 moment, the Frobenius norm
    of the rank-2 moment (off-diagonal products with multiplier 2), v.M.v through three
    intermediate slots (rows that read slots earlier rows wrote), and the dot product of
    the rank-1 moments of the first two radial functions."""
    rng = np.random.default_rng(seed)
    coeffs = rng.normal(size=(species_count, species_count, radial_funcs, basis_size))
    basic, times, mapping = [], [], []
    exps1 = [(1, 0, 0), (0, 1, 0), (0, 0, 1)]
    exps2 = [(2, 0, 0), (0, 2, 0), (0, 0, 2), (1, 1, 0), (1, 0, 1), (0, 1, 1)]
    layout = []
    for mu in range(radial_funcs):
        start = len(basic)
        basic.append((mu, 0, 0, 0))
        basic += [(mu,) + e for e in exps1]
        basic += [(mu,) + e for e in exps2]
        layout.append(start)
    slot = len(basic)

    def new_slot():
        nonlocal slot
        slot += 1
        return slot - 1

    # (component pair) -> slot of the symmetric rank-2 entry
    def m2(start, a, b):
        key = tuple(sorted((a, b)))
        order = [(0, 0), (1, 1), (2, 2), (0, 1), (0, 2), (1, 2)]
        return start + 4 + order.index(key)

    for mu, start in enumerate(layout):
        vec = [start + 1, start + 2, start + 3]
        norm1 = new_slot()
        times += [(v, v, 1, norm1) for v in vec]
        frob = new_slot()
        times += [(m2(start, a, a), m2(start, a, a), 1, frob) for a in range(3)]
        times += [(m2(start, a, b), m2(start, a, b), 2, frob) for a, b in ((0, 1), (0, 2), (1, 2))]
        t = [new_slot() for _ in range(3)]
        for a in range(3):
            times += [(m2(start, a, b), vec[b], 1, t[a]) for b in range(3)]
        vmv = new_slot()
        times += [(t[a], vec[a], 1, vmv) for a in range(3)]
        mapping += [start, norm1, frob, vmv]
    if radial_funcs > 1:
        cross = new_slot()
        times += [(layout[0] + 1 + a, layout[1] + 1 + a, 1, cross) for a in range(3)]
        mapping.append(cross)
    return Mlip2Potential(coeffs, basic, times, mapping, **kwargs)


def mlip2_rows(pot, structure, species):
    numbers, positions, cell = structure.numbers, structure.positions, structure.cell
    lo, hi = pot.min_dist, pot.max_dist
    rows = []
    for i in range(len(numbers)):
        moments = np.zeros(pot.moments_count)
        si = species.index(int(numbers[i]))
        idx, vectors = neighbours(positions, cell, i, hi)
        for j, v in zip(idx, vectors):
            if int(numbers[j]) not in species:
                continue
            sj = species.index(int(numbers[j]))
            r = float(np.linalg.norm(v))
            if r <= 0.0 or r > hi:
                continue
            c = max(lo, r) if pot.radial_basis_type == "RBChebyshev_repuls" else r
            s = (2.0 * c - (lo + hi)) / (hi - lo)
            q = c - hi
            b = np.array([pot.scaling * cheb(k, s) * q * q for k in range(pot.basis_size)])
            f = pot.coeffs[si, sj] @ b
            for m, (mu, a, bb, cc) in enumerate(pot.basic):
                moments[m] += f[mu] * v[0] ** a * v[1] ** bb * v[2] ** cc / r ** (a + bb + cc)
        for a, b, mult, k in pot.times:
            moments[k] += mult * moments[a] * moments[b]
        rows.append([1.0] + [moments[n] for n in pot.mapping])
    return np.array(rows, dtype=float).reshape(len(numbers), -1)
