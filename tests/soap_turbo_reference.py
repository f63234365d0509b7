"""Independent NumPy/SciPy SOAP-turbo rows, written from the mathematics of the descriptor.

Radial lengths are scaled by the hard cutoff, x = r / rcut_hard. The basis of a species is

    phi_i(x) = sqrt(2 i + 7) (1 - x)^(i + 3) on [0, 1], i < np,
    phi_g(x) = sqrt(2 / sigma) pi^(-1/4) exp(-x^2 / (2 sigma^2)) on x >= 0 (basis 1, last),

orthonormalised with S^(-1/2) of its overlap matrix (computed here by quadrature and an
eigen-decomposition). A neighbour at x is the Gaussian density

    rho(x') = exp(-(x' - x)^2 / (2 s^2)),   s = sigma_r / rcut + x sigma_r_scaling,

on [0, xs] (xs = rcut_soft / rcut), continued on (xs, 1] by rho(x') exp(-(x' - xs)^2 / (2 b^2)),
b = (1 - xs) / nf, when xs < 1 and xs - x < 4 s (further inside it ends at xs). Its projections
on the polynomial functions are integrated numerically (composite Gauss-Legendre); on phi_g
the undamped density is integrated over x' >= 0.

The descriptor's integrals are evaluated by integration by parts, and they leave out the
boundary term at x' = 1 of the first step, s^2 rho(1) for the region that ends there. The
integrals T_j = int (1 - x')^j rho obey T_j = y T_(j-1) + s^2 (j - 1) T_(j-2) + boundary terms
(y = 1 - centre of the Gaussian), so leaving out that one term lowers every T_j by D_j with
D_0 = 0, D_1 = s^2 rho(1) and D_j = y D_(j-1) + s^2 (j - 1) D_(j-2): `omitted_boundary`
subtracts exactly that from the quadrature, so neighbours near the cutoff are checked too.

Angular part: the Gaussian of angular width sigma_t = sigma_t0 + r sigma_t_scaling on the
sphere of radius r gives (rcut / sigma_t)^2 exp(-z) i_l(z) conj(Y_lm), z = r^2 / sigma_t^2,
with i_l the modified spherical Bessel function (SciPy), except where the descriptor takes the
leading power z^l / (2 l + 1)!! (when l z^l / (2 l + 1)!! < 1e-7, and the first-order forms
for l = 0 and 1 at tiny arguments). Coefficients: c_(k, lm) = 4 pi sqrt(rcut) A_lm sum over
neighbours of amp sum_i M_ki <phi_i | rho>, amp = f^amplitude_scaling (f = 1 + 2x^3 - 3x^2,
nothing when f <= 1e-10) times the enhancement, the centre weight for the centre, over s.

With basis 1 the centre's own density is projected without the soft cutoff (polynomials on
[0, 1], phi_g on x' >= 0) and contributes to l = 0 only.

Spectrum: P_pq,l = sum over m = -l .. l of c_p,lm conj(c_q,lm) (all m, from the complex
harmonics of both signs), stored as w P for p <= q (w = sqrt 2 off the diagonal), pairs p
outer, q inner, l innermost; the row is divided by its norm (unless the norm is below 1e-5).
"""

from dataclasses import dataclass, field
import math

import numpy as np
from scipy import special

from acsf_reference import neighbours

SQRT2 = math.sqrt(2.0)


@dataclass
class TurboParams:
    species: list
    alpha_max: list
    sigma_r: list
    sigma_t: list
    sigma_r_scaling: list = None
    sigma_t_scaling: list = None
    amplitude_scaling: list = None
    central_weight: list = None
    central_species: list = field(default_factory=list)
    l_max: int = 3
    rcut_hard: float = 3.5
    rcut_soft: float = 3.5
    nf: float = 4.0
    radial_enhancement: int = 0
    basis: int = 0
    compression: str = ""

    def __post_init__(self):
        n = len(self.species)
        for name, default in (("sigma_r_scaling", 0.0), ("sigma_t_scaling", 0.0), ("amplitude_scaling", 0.0),
                              ("central_weight", 1.0)):
            if getattr(self, name) is None:
                setattr(self, name, [default] * n)

    @property
    def total_radial(self):
        return int(sum(self.alpha_max))

    def block_starts(self):
        return [int(v) for v in np.concatenate([[0], np.cumsum(self.alpha_max)[:-1]])]


def gauss_legendre(a, b, panels, order=12):
    """Nodes and weights of a composite Gauss-Legendre rule on [a, b]."""
    t, w = np.polynomial.legendre.leggauss(order)
    edges = np.linspace(a, b, panels + 1)
    half = 0.5 * np.diff(edges)
    mid = 0.5 * (edges[1:] + edges[:-1])
    nodes = (mid[:, None] + half[:, None] * t[None, :]).ravel()
    weights = (half[:, None] * w[None, :]).ravel()
    return nodes, weights


def polynomial(i, x):
    return math.sqrt(2 * i + 7) * np.clip(1.0 - x, 0.0, None) ** (i + 3) * (x <= 1.0)


def central_gaussian(sigma, x):
    return math.sqrt(2.0 / sigma) / math.pi ** 0.25 * np.exp(-x * x / (2 * sigma * sigma))


def omitted_boundary(count, y, width, g1):
    """sqrt(2 i + 7) D_(i+3) for i < count: what leaving out the x' = 1 term of the first
    integration-by-parts step removes from the projection on phi_i."""
    d = [0.0, width * width * g1]
    for j in range(2, count + 3):
        d.append(y * d[j - 1] + width * width * (j - 1) * d[j - 2])
    return np.array([math.sqrt(2 * i + 7) * d[i + 3] for i in range(count)])


class SpeciesBasis:
    def __init__(self, params, t):
        self.alpha = params.alpha_max[t]
        self.with_gaussian = params.basis == 1
        self.sigma = params.sigma_r[t] / params.rcut_hard
        self.np = self.alpha - 1 if self.with_gaussian else self.alpha
        self.M = self._orthonormalizer()

    def functions(self, x):
        """Values of the basis functions at x, one row per function."""
        rows = [polynomial(i, x) for i in range(self.np)]
        if self.with_gaussian:
            rows.append(central_gaussian(self.sigma, x))
        return np.array(rows)

    def _orthonormalizer(self):
        x, w = gauss_legendre(0.0, 1.0, 400)
        values = self.functions(x)
        overlap = (values * w) @ values.T
        if self.with_gaussian:
            # phi_g lives on x >= 0: its self-overlap extends past x = 1, and its overlaps
            # with the polynomials lose the boundary term the descriptor leaves out.
            xg, wg = gauss_legendre(0.0, 1.0 + 60.0 * self.sigma, 800)
            g = central_gaussian(self.sigma, xg)
            overlap[-1, -1] = np.sum(wg * g * g)
            norm = math.sqrt(2.0 / self.sigma) / math.pi ** 0.25
            cut = omitted_boundary(self.np, 1.0, self.sigma, math.exp(-1.0 / (2 * self.sigma ** 2))) * norm
            overlap[-1, :-1] -= cut
            overlap[:-1, -1] -= cut
        lam, vec = np.linalg.eigh(overlap)
        return (vec / np.sqrt(lam)) @ vec.T


def projections(params, basis, x, s):
    """<phi_i | rho> for the Gaussian at x of width s (all lengths scaled)."""
    xs = params.rcut_soft / params.rcut_hard
    rho = lambda xp: np.exp(-(xp - x) ** 2 / (2 * s * s))  # noqa: E731
    nodes, weights = gauss_legendre(0.0, xs, 400)
    out = np.zeros(basis.alpha)
    values = basis.functions(nodes)
    out[: basis.np] = (values[: basis.np] * weights) @ rho(nodes)
    soft = xs < 1.0 and xs - x < 4 * s
    if xs == 1.0:
        out[: basis.np] -= omitted_boundary(basis.np, 1.0 - x, s, rho(1.0))
    elif soft:
        b2 = ((1.0 - xs) / params.nf) ** 2
        damp = lambda xp: np.exp(-(xp - xs) ** 2 / (2 * b2))  # noqa: E731
        nodes, weights = gauss_legendre(xs, 1.0, 400)
        values = basis.functions(nodes)
        out[: basis.np] += (values[: basis.np] * weights) @ (rho(nodes) * damp(nodes))
        # The product of the two Gaussians is a Gaussian of width s' centred at mu.
        width = 1.0 / math.sqrt(1.0 / (s * s) + 1.0 / b2)
        mu = (x / (s * s) + xs / b2) * width * width
        out[: basis.np] -= omitted_boundary(basis.np, 1.0 - mu, width, rho(1.0) * damp(1.0))
    if basis.with_gaussian:
        nodes, weights = gauss_legendre(0.0, max(1.0, x) + 60.0 * max(s, basis.sigma), 1200)
        out[-1] = np.sum(weights * central_gaussian(basis.sigma, nodes) * rho(nodes))
    return out


def scaled_bessel(l_max, z):
    """exp(-z) i_l(z), l = 0 .. l_max, with the descriptor's small-argument forms."""
    out = np.zeros(l_max + 1)
    for l in range(l_max + 1):
        lead = z ** l / special.factorial2(2 * l + 1)
        if l == 0 and math.sqrt(z) < 1e-7:
            out[l] = 1.0 - z
        elif l == 1 and z / 1000.0 < 1e-7:
            out[l] = (z - z * z) / 3.0
        elif l >= 2 and l * lead < 1e-7:
            out[l] = lead
        else:
            out[l] = math.sqrt(math.pi / (2 * z)) * special.ive(l + 0.5, z)
    return out


def angular(params, t, vector, r):
    """A[l, m + l_max] = (rcut / sigma_t)^2 exp(-z) i_l(z) conj(Y_lm) for m = -l .. l."""
    L = params.l_max
    sigma_t = params.sigma_t[t] + r * params.sigma_t_scaling[t]
    iota = scaled_bessel(L, (r / sigma_t) ** 2)
    if r > 0:
        theta = math.acos(np.clip(vector[2] / r, -1.0, 1.0))
        phi = math.atan2(vector[1], vector[0])
    else:
        theta = phi = 0.0
    A = np.zeros((L + 1, 2 * L + 1), complex)
    for l in range(L + 1):
        for m in range(-l, l + 1):
            A[l, m + L] = np.conj(special.sph_harm_y(l, m, theta, phi)) * iota[l]
    return A * (params.rcut_hard / sigma_t) ** 2


def amplitude(params, t, x, s, centre):
    amp = 1.0 / s
    if params.amplitude_scaling[t] != 0.0:
        f = 1 + 2 * x ** 3 - 3 * x ** 2
        if f <= 1e-10:
            return 0.0
        amp *= f ** params.amplitude_scaling[t]
    if centre:
        amp *= params.central_weight[t]
    if params.radial_enhancement == 1:
        amp *= math.sqrt(2 / math.pi) * s + x
    elif params.radial_enhancement == 2:
        amp *= x * x + s * s + 2 * math.sqrt(2 / math.pi) * s * x
    return amp


def coefficients(params, bases, numbers, positions, cell, i):
    """c[p, l, m + l_max] of atom i."""
    index = {z: k for k, z in enumerate(params.species)}
    starts = params.block_starts()
    L = params.l_max
    c = np.zeros((params.total_radial, L + 1, 2 * L + 1), complex)
    rcut = params.rcut_hard

    def add(t, vector, r, centre):
        if r >= rcut:
            return
        basis = bases[t]
        x = r / rcut
        s = params.sigma_r[t] / rcut + x * params.sigma_r_scaling[t]
        amp = amplitude(params, t, x, s, centre)
        if amp == 0.0:
            return
        # With basis 1 the centre is projected without the soft cutoff.
        if centre and basis.with_gaussian:
            proj = projections_undamped(params, basis, s)
        else:
            proj = projections(params, basis, x, s)
        radial = math.sqrt(rcut) * amp * (basis.M @ proj)
        A = angular(params, t, vector, r)
        c[starts[t]: starts[t] + basis.alpha] += 4 * math.pi * radial[:, None, None] * A[None]

    t0 = index[int(numbers[i])]
    add(t0, np.zeros(3), 0.0, True)
    idx, vecs = neighbours(positions, cell, i, rcut, strict=True)
    for j, v in zip(idx, vecs):
        add(index[int(numbers[j])], v, float(np.linalg.norm(v)), False)
    return c


def projections_undamped(params, basis, s):
    """The centre's density (x = 0) on every function, no soft cutoff."""
    nodes, weights = gauss_legendre(0.0, 1.0, 400)
    rho = np.exp(-nodes ** 2 / (2 * s * s))
    out = np.zeros(basis.alpha)
    out[: basis.np] = (basis.functions(nodes)[: basis.np] * weights) @ rho
    out[: basis.np] -= omitted_boundary(basis.np, 1.0, s, math.exp(-1.0 / (2 * s * s)))
    nodes, weights = gauss_legendre(0.0, 1.0 + 60.0 * s, 1200)
    out[-1] = np.sum(weights * central_gaussian(basis.sigma, nodes) * np.exp(-nodes ** 2 / (2 * s * s)))
    return out


def pair_products(c):
    """P[p, q, l] = sum over m of c_p,lm conj(c_q,lm), real."""
    return np.einsum("plm,qlm->pql", c, np.conj(c)).real


def uncompressed_row(P):
    m = P.shape[0]
    out = []
    for p in range(m):
        for q in range(p, m):
            w = 1.0 if p == q else SQRT2
            out.extend(w * P[p, q])
    return np.array(out)


def normalise(row):
    n = math.sqrt(float(np.sum(row * row)))
    return row / n if n >= 1e-5 else row.copy()


def reference_rows(params, numbers, positions, cell):
    """Uncompressed, normalised rows of every atom (zeros for non-central species)."""
    bases = [SpeciesBasis(params, t) for t in range(len(params.species))]
    m, L = params.total_radial, params.l_max + 1
    rows = np.zeros((len(numbers), m * (m + 1) // 2 * L))
    central = set(params.central_species) or set(params.species)
    for i, z in enumerate(numbers):
        if int(z) not in central:
            continue
        rows[i] = normalise(uncompressed_row(pair_products(coefficients(params, bases, numbers, positions, cell, i))))
    return rows


def products_from_row(row, m, L):
    """P[p, q, l] recovered from an uncompressed row (the sqrt 2 undone off the diagonal)."""
    P = np.zeros((m, m, L))
    k = 0
    for p in range(m):
        for q in range(p, m):
            w = 1.0 if p == q else SQRT2
            P[p, q] = P[q, p] = row[k: k + L] / w
            k += L
    return P


def compressed_from_products(P, mode, species_count, alpha):
    """The compressed features by their meaning, before normalisation.

    Non-symmetric modes: feature (U, V, l) = sum of P[p, q, l] over u(p) = U, v(q) = V.
    Symmetric modes (u = v): the pair of classes lo <= hi, sum over u(p) = lo, u(q) = hi,
    times sqrt 2 when lo < hi.
    """
    m, _, L = P.shape
    S, A = species_count, alpha
    s_of = lambda p: p // A  # noqa: E731
    n_of = lambda p: p % A  # noqa: E731
    table = {
        "0_0": (lambda p: 0, None, 1),
        "0_1": (s_of, lambda q: 0, 1),
        "0_2": (s_of, None, S),
        "1_0": (n_of, lambda q: 0, 1),
        "1_1": (lambda p: p, lambda q: 0, 1),
        "1_2": (lambda p: p, s_of, S),
        "2_0": (n_of, None, A),
        "2_1": (lambda p: p, n_of, A),
        "2_2": (lambda p: p, None, S * A),
    }
    u, v, V = table[mode]
    if v is None:
        K = V
        out = []
        for lo in range(K):
            for hi in range(lo, K):
                total = np.zeros(L)
                for p in range(m):
                    for q in range(m):
                        if u(p) == lo and u(q) == hi:
                            total += P[p, q]
                out.extend(total * (SQRT2 if lo < hi else 1.0))
        return np.array(out)
    U = max(u(p) for p in range(m)) + 1
    out = np.zeros((U, V, L))
    for p in range(m):
        for q in range(m):
            out[u(p), v(q)] += P[p, q]
    return out.reshape(-1)


def trivial_from_row(row, m, L, starts):
    """The uncompressed row restricted to the pairs with p or q a block start."""
    keep = []
    k = 0
    for p in range(m):
        for q in range(p, m):
            if p in starts or q in starts:
                keep.extend(row[k: k + L])
            k += L
    return np.array(keep)
