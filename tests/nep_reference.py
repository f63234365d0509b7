"""NEP model files written by the tests, and a brute-force NumPy reference of the
descriptor rows computed from the same coefficients.

The reference is written from the mathematics: Chebyshev functions as cos(k arccos x),
the powers (x + iy)^m as complex numbers, neighbours from an image box search, and the
coefficients read from the file layout by reshaping, never through the module.
"""

from dataclasses import dataclass, field

import numpy as np
from ase.data import chemical_symbols

from conftest import brute_force_neighbors

PI = 3.141592653589793
FLAG_NAMES = ("four-body", "five-body", "112", "123", "233", "134")


@dataclass
class ModelParams:
    """Everything a model file says, with the coefficient values in file order."""

    version: int = 4
    symbols: tuple = ("C", "H")
    radial_cutoffs: tuple = (5.0, 4.5)  # per type
    angular_cutoffs: tuple = (4.0, 3.5)
    n_max: tuple = (3, 2)
    basis_size: tuple = (4, 3)
    l_max: int = 4
    flags: tuple = (1, 1, 0, 0, 0, 0)  # the six tokens after l_max (any non-zero sets)
    h1: int = 3
    h2: int = 0
    zbl: bool = False
    seed: int = 0
    # Filled by fill():
    network: np.ndarray = field(default=None, repr=False)
    radial: np.ndarray = field(default=None, repr=False)
    angular: np.ndarray = field(default=None, repr=False)
    scales: np.ndarray = field(default=None, repr=False)

    @property
    def n_types(self):
        return len(self.symbols)

    @property
    def block_count(self):
        return self.l_max + sum(1 for f in self.flags if f != 0)

    @property
    def dimension(self):
        return (self.n_max[0] + 1) + self.block_count * (self.n_max[1] + 1)

    def network_count(self):
        d, t, h1, h2 = self.dimension, self.n_types, self.h1, self.h2
        if h2 > 0:
            return (h1 * (d + 1) + h2 * (h1 + 2)) * t + 1
        return {3: h1 * (d + 2) + 1, 4: h1 * (d + 2) * t + 1, 5: (h1 * (d + 2) + 1) * t + 1}[self.version]

    def radial_count(self):
        return (self.n_max[0] + 1) * (self.basis_size[0] + 1) * self.n_types ** 2

    def angular_count(self):
        return (self.n_max[1] + 1) * (self.basis_size[1] + 1) * self.n_types ** 2

    def fill(self):
        """Distinct random values for every parameter (network values too, so that a
        miscounted network shifts every coefficient)."""
        rng = np.random.default_rng(self.seed)
        self.network = rng.uniform(-1, 1, self.network_count())
        self.radial = rng.uniform(-1, 1, self.radial_count())
        self.angular = rng.uniform(-1, 1, self.angular_count())
        self.scales = rng.uniform(0.5, 2.0, self.dimension)
        return self

    def atomic_numbers(self):
        return [chemical_symbols.index(s) for s in self.symbols]


def model_text(params, per_type_cutoffs=True, extra_values=0, missing_values=0):
    """The text of a model file for `params` (filled), one parameter per line."""
    lines = [f"nep{params.version}{'_zbl' if params.zbl else ''} {params.n_types} {' '.join(params.symbols)}"]
    if params.zbl:
        lines.append("zbl 0.7 1.4")
    if per_type_cutoffs:
        pairs = " ".join(f"{r!r} {a!r}" for r, a in zip(params.radial_cutoffs, params.angular_cutoffs))
        lines.append(f"cutoff {pairs} 30 100")
    else:
        lines.append(f"cutoff {params.radial_cutoffs[0]!r} {params.angular_cutoffs[0]!r} 30 100")
    lines.append(f"n_max {params.n_max[0]} {params.n_max[1]}")
    lines.append(f"basis_size {params.basis_size[0]} {params.basis_size[1]}")
    lines.append("l_max " + " ".join(str(v) for v in (params.l_max,) + tuple(params.flags)))
    lines.append(f"ANN {params.h1} {params.h2}")
    values = np.concatenate([params.network, params.radial, params.angular, params.scales])
    values = np.concatenate([values, np.full(extra_values, 0.25)])
    if missing_values:
        values = values[:-missing_values]
    lines.extend(repr(float(v)) for v in values)
    return "\n".join(lines) + "\n"


def write_model(path, params, **kwargs):
    path.write_text(model_text(params, **kwargs))
    return str(path)


# ---- reference descriptor -------------------------------------------------------------

# Q_lm(z): coefficients of z^0, z^1, ... (row l, entry m), as the mathematics gives them.
Q_TABLE = {
    1: [[0, 1], [1]],
    2: [[-1, 0, 3], [0, 1], [1]],
    3: [[0, -3, 0, 5], [-1, 0, 5], [0, 1], [1]],
    4: [[3, 0, -30, 0, 35], [0, -3, 0, 7], [-1, 0, 7], [0, 1], [1]],
    5: [[0, 15, 0, -70, 0, 63], [1, 0, -14, 0, 21], [0, -1, 0, 3], [-1, 0, 9], [0, 1], [1]],
    6: [[-5, 0, 105, 0, -315, 0, 231], [0, 5, 0, -30, 0, 33], [1, 0, -18, 0, 33], [0, -3, 0, 11],
        [-1, 0, 11], [0, 1], [1]],
    7: [[0, -35, 0, 315, 0, -693, 0, 429], [-5, 0, 135, 0, -495, 0, 429], [0, 15, 0, -110, 0, 143],
        [3, 0, -66, 0, 143], [0, -3, 0, 13], [-1, 0, 13], [0, 1], [1]],
    8: [[35, 0, -1260, 0, 6930, 0, -12012, 0, 6435], [0, -35, 0, 385, 0, -1001, 0, 715],
        [-1, 0, 33, 0, -143, 0, 143], [0, 3, 0, -26, 0, 39], [1, 0, -26, 0, 65], [0, -1, 0, 5],
        [-1, 0, 15], [0, 1], [1]],
}

C_TABLE = {
    1: [0.238732414637843, 0.238732414637844],
    2: [0.099471839432435, 1.193662073189216, 0.298415518297304],
    3: [0.139260575205408, 0.208890862808112, 2.088908628081126, 0.348151438013522],
    4: [0.011190581936149, 0.447623277445956, 0.223811638722978, 3.13336294212169, 0.391670367765212],
    5: [0.01367737792196, 0.205160668829396, 5.744498727223098, 0.239354113634296, 4.308374045417322,
        0.430837404541732],
    6: [0.004041043476943, 0.339447652063184, 0.21215478253949, 0.848619130157958, 0.254585739047388,
        5.60088625904252, 0.466740521586876],
    7: [0.004662742473395, 0.008159799328442, 0.048958795970652, 0.024479397985326, 1.07709351135433,
        0.269273377838582, 7.00110782380315, 0.500079130271654],
    8: [0.000082569397966, 0.011889993307158, 0.208074882875268, 1.525882474418636, 0.228882371162796,
        11.901883300465355, 0.283378173820604, 8.50134521461811, 0.531334075913632],
}


def basis(r, rc, k_max):
    """phi_0 .. phi_K at distances r (< rc): fc, then (1 + T_k(x)) fc / 2."""
    fc = 0.5 * np.cos(PI * r / rc) + 0.5
    x = 2.0 * (r / rc - 1.0) ** 2 - 1.0
    k = np.arange(k_max + 1)
    cheb = np.cos(k[None, :] * np.arccos(np.clip(x, -1.0, 1.0))[:, None])
    phi = 0.5 * (1.0 + cheb) * fc[:, None]
    phi[:, 0] = fc
    return phi


def complex_forms(e, unit, l_max):
    """Per channel, the complex sums S_lm = sum_j e_jn Q_lm(z_j) (x_j + i y_j)^m:
    a dict (l, m) -> array over channels."""
    x, y, z = unit[:, 0], unit[:, 1], unit[:, 2]
    w = x + 1j * y
    out = {}
    for l in range(1, l_max + 1):
        for m in range(l + 1):
            q = np.polynomial.polynomial.polyval(z, Q_TABLE[l][m])
            out[(l, m)] = (e * (q * w ** m)[:, None]).sum(axis=0)
    return out


def extra_blocks(S):
    """The six optional invariants from the channel's sums (zero for absent orders)."""
    def A(l, m):
        return S[(l, m)].real if (l, m) in S else 0.0

    def B(l, m):
        return S[(l, m)].imag if (l, m) in S else 0.0

    A10, A11, B11 = A(1, 0), A(1, 1), B(1, 1)
    A20, A21, B21, A22, B22 = A(2, 0), A(2, 1), B(2, 1), A(2, 2), B(2, 2)
    A30, A31, B31, A32, B32, A33, B33 = A(3, 0), A(3, 1), B(3, 1), A(3, 2), B(3, 2), A(3, 3), B(3, 3)
    A40, A41, B41, A42, B42 = A(4, 0), A(4, 1), B(4, 1), A(4, 2), B(4, 2)
    A43, B43, A44, B44 = A(4, 3), B(4, 3), A(4, 4), B(4, 4)
    S11 = A11 ** 2 + B11 ** 2
    four = (-0.007499480826664 * A20 ** 3 - 0.134990654879954 * A20 * (A21 ** 2 + B21 ** 2)
            + 0.067495327439977 * A20 * (A22 ** 2 + B22 ** 2) + 0.404971964639861 * A22 * (B21 ** 2 - A21 ** 2)
            - 0.809943929279723 * A21 * B21 * B22)
    five = 0.053193621412227 * A10 ** 2 * S11 + 0.026596810706114 * A10 ** 4 + 0.026596810706114 * S11 ** 2
    m112 = (0.16496130509308 * A10 * (A11 * A21 + B11 * B21) + 0.027493550848847 * A10 ** 2 * A20
            - 0.013746775424423 * A20 * S11 + 0.04124032627327 * A22 * (A11 ** 2 - B11 ** 2)
            + 0.08248065254654 * A11 * B11 * B22)
    m123 = (0.033672585398469 * A30 * (A11 * A21 + B11 * B21)
            - 0.008418146349617 * (B11 * A22 * B31 - A11 * B22 * B31 - B11 * B22 * A31 - A11 * A22 * A31)
            - 0.016836292699234 * A20 * (A10 * A30 + B11 * B31 + A11 * A31)
            - 0.067345170796937 * A10 * (B21 * B31 + A21 * A31)
            - 0.042090731748086 * (B11 * A22 * B33 - B11 * B22 * A33 + A11 * A22 * A33 + A11 * B22 * B33)
            - 0.084181463496172 * A10 * (A22 * A32 + B22 * B32)
            - 0.168362926992344 * (B11 * A21 * B32 - B11 * B21 * A32 + A11 * A21 * A32 + A11 * B21 * B32))
    m233 = (0.321473273819474 * (A21 * A32 * A33 + A21 * B32 * B33 + B21 * A32 * B33 - B21 * B32 * A33)
            + 0.192883964291685 * (A21 * A31 * A32 + B21 * A31 * B32 + A21 * B31 * B32 - B21 * B31 * A32)
            - 0.12858930952779 * A30 * (A22 * A32 + B22 * B32)
            + 0.038576792858337 * B22 * A31 * B31
            + 0.032147327381947 * (B22 * B31 * A33 - B22 * A31 * B33 - A22 * A31 * A33 - A22 * B31 * B33)
            - 0.026789439484956 * A20 * (A33 ** 2 + B33 ** 2)
            + 0.025717861905558 * A30 * (A21 * A31 + B21 * B31)
            + 0.019288396429168 * A22 * (A31 ** 2 - B31 ** 2)
            + 0.009644198214584 * A20 * (A31 ** 2 + B31 ** 2)
            + 0.008572620635186 * A20 * A30 ** 2)
    m134 = (0.042526916784005 * (A11 * A33 * A44 + A11 * B33 * B44 - B11 * B33 * A44 + B11 * A33 * B44)
            + 0.036451642957719 * (A10 * A31 * A41 + A10 * B31 * B41 - A11 * A32 * A41 - A11 * B32 * B41
                                   - B11 * B32 * A41 + B11 * A32 * B41)
            + 0.018225821478859 * (A11 * A31 * A42 + A11 * B31 * B42 + B11 * A31 * B42 - B11 * B31 * A42)
            + 0.006075273826286 * (B11 * A33 * B42 - A11 * A33 * A42 - A11 * B33 * B42 - B11 * B33 * A42)
            - 0.003645164295772 * A40 * (A11 * A31 + B11 * B31)
            + 0.004860219061029 * A10 * A30 * A40
            + 0.024301095305146 * A30 * (A11 * A41 + B11 * B41)
            + 0.072903285915437 * A10 * (A32 * A42 + B32 * B42)
            + 0.08505383356801 * A10 * (A33 * A43 + B33 * B43)
            + 0.25516150070403 * (A11 * A32 * A43 + A11 * B32 * B43 + B11 * A32 * B43 - B11 * B32 * A43))
    return [four, five, m112, m123, m233, m134]


def reference_rows(params, numbers, positions, cell):
    """Descriptor rows of every atom of one periodic structure (full periodicity)."""
    numbers = np.asarray(numbers)
    positions = np.asarray(positions, dtype=float)
    T = params.n_types
    z_list = params.atomic_numbers()
    types = np.array([z_list.index(z) for z in numbers])  # the first type of a symbol
    nr, na = params.n_max[0] + 1, params.n_max[1] + 1
    kr, ka = params.basis_size[0], params.basis_size[1]
    rad = params.radial.reshape(nr, kr + 1, T * T)
    ang = params.angular.reshape(na, ka + 1, T * T)
    rc_t = np.asarray(params.radial_cutoffs, float)
    ra_t = np.asarray(params.angular_cutoffs, float)
    cutoff = max(rc_t.max(), ra_t.max())
    ii, jj, _, vectors, d2 = brute_force_neighbors(positions, cell, cutoff)
    rows = np.zeros((len(numbers), params.dimension))
    for i in range(len(numbers)):
        sel = (ii == i) & (d2 > 0)
        j, v = jj[sel], vectors[sel]
        r = np.sqrt(d2[sel])
        p = types[i] * T + types[j]
        rc = (rc_t[types[i]] + rc_t[types[j]]) * 0.5
        ra = (ra_t[types[i]] + ra_t[types[j]]) * 0.5
        radial = np.zeros(nr)
        inside = r < rc
        if inside.any():
            phi = basis(r[inside], rc[inside], kr)
            c = rad[:, :, p[inside]]  # (n, k, neighbours)
            radial = np.einsum("nkj,jk->n", c, phi)
        invariants = np.zeros((params.block_count, na))
        if params.l_max >= 1:
            inside = r < ra
            if inside.any():
                phi = basis(r[inside], ra[inside], ka)
                e = np.einsum("nkj,jk->jn", ang[:, :, p[inside]], phi)
                unit = v[inside] / r[inside][:, None]
                S = complex_forms(e, unit, params.l_max)
            else:
                S = {(l, m): np.zeros(na, complex) for l in range(1, params.l_max + 1) for m in range(l + 1)}
            for b in range(params.l_max):
                l = b + 1
                invariants[b] = sum(C_TABLE[l][m] * np.abs(S[(l, m)]) ** 2 for m in range(l + 1))
            extras = extra_blocks(S)
            b = params.l_max
            for k, flag in enumerate(params.flags):
                if flag != 0:
                    invariants[b] = extras[k]
                    b += 1
        row = np.concatenate([radial, invariants.reshape(-1)])
        rows[i] = row * params.scales
    return rows


def batch_arrays(structures):
    """The five batch arrays of a list of (numbers, positions, cell) structures."""
    numbers = np.concatenate([np.asarray(n, np.int32) for n, _, _ in structures]) if structures else np.zeros(0, np.int32)
    positions = (np.concatenate([np.asarray(p, float).reshape(-1, 3) for _, p, _ in structures])
                 if structures else np.zeros((0, 3)))
    cells = np.array([np.asarray(c, float) for _, _, c in structures]).reshape(-1, 3, 3)
    pbc = np.ones((len(structures), 3), np.int32)
    offsets = np.concatenate([[0], np.cumsum([len(n) for n, _, _ in structures])]).astype(np.int64)
    return numbers, positions, cells, pbc, offsets
