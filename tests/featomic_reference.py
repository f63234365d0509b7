"""An independent reference for the Featomic spherical expansion, written from the
mathematics: Gaussian-type orbitals orthonormalised with NumPy's eigendecomposition, the
angular projection of each neighbour Gaussian by the Funk-Hecke identity with scipy's
modified Bessel functions, radial integrals by adaptive quadrature, and real spherical
harmonics derived from scipy's complex ones."""

import math

import numpy as np
from scipy import integrate, special

from acsf_reference import Structure, batch_arrays, triclinic_two_species
from conftest import brute_force_neighbors


def gto_basis(n_radial, radius):
    """(sigma, norm, transform) of the orthonormalised orbitals g_n = r^n exp(-r^2 / (2 sigma_n^2)):
    R_n = sum_m transform[m, n] g_m, orthonormal with weight r^2 on the half line."""
    n = np.arange(n_radial)
    sigma = np.maximum(1.0, np.sqrt(n)) * radius / n_radial
    # Plain overlap: int_0^inf r^(2 + i + j) exp(-(a_i + a_j) r^2) dr, here by quadrature.
    alpha = 1.0 / (2.0 * sigma**2)
    gram = np.empty((n_radial, n_radial))
    for i in range(n_radial):
        for j in range(i, n_radial):
            value, _ = integrate.quad(lambda r: r ** (2 + i + j) * math.exp(-(alpha[i] + alpha[j]) * r * r),
                                      0.0, np.inf, epsabs=0.0, epsrel=1e-13, limit=200)
            gram[i, j] = gram[j, i] = value
    norm = 1.0 / np.sqrt(np.diag(gram))
    overlap = gram * np.outer(norm, norm)
    w, v = np.linalg.eigh(overlap)
    inverse_sqrt = (v / np.sqrt(w)) @ v.T
    return sigma, norm, norm[:, None] * inverse_sqrt


def radial_functions(r, sigma, transform):
    """R_n(r) for every n (rows: points of r)."""
    r = np.asarray(r, dtype=float)
    n = np.arange(len(sigma))
    g = r[..., None] ** n * np.exp(-(r[..., None] ** 2) / (2.0 * sigma**2))
    return g @ transform


def real_harmonics(vector, l_max):
    """Real spherical harmonics without the Condon-Shortley phase, lm = l^2 + l + m order,
    from scipy's complex harmonics (which carry the phase). A zero vector points along z."""
    x, y, z = vector
    d = math.sqrt(x * x + y * y + z * z)
    if d < 1e-6:
        theta, phi = 0.0, 0.0
    else:
        theta, phi = math.acos(max(-1.0, min(1.0, z / d))), math.atan2(y, x)
    out = np.zeros((l_max + 1) ** 2)
    for l in range(l_max + 1):
        for m in range(-l, l + 1):
            ylm = complex(special.sph_harm_y(l, abs(m), theta, phi))
            if m == 0:
                value = ylm.real
            elif m > 0:
                value = math.sqrt(2.0) * (-1) ** m * ylm.real
            else:
                value = math.sqrt(2.0) * (-1) ** m * ylm.imag
            out[l * l + l + m] = value
    return out


def cutoff_weight(r, cutoff):
    w = min(cutoff, 0.5)
    if r <= cutoff - w:
        return 1.0
    return 0.5 * (math.cos((r - cutoff + w) * math.pi / w) + 1.0)


def scaled_in(l, x):
    """exp(-x) i_l(x), the modified spherical Bessel function, without overflow."""
    if x == 0.0:
        return 1.0 if l == 0 else 0.0
    return math.sqrt(math.pi / (2.0 * x)) * special.ive(l + 0.5, x)


def radial_projection(r, l, density_width, sigma, transform):
    """int_0^inf r'^2 R_n(r') rho_l(r') dr' for a normalised Gaussian of width density_width at
    distance r, rho_l its projection on channel l (Funk-Hecke), for every n."""
    a = 1.0 / (2.0 * density_width**2)
    norm = (math.pi * density_width**2) ** -0.75

    def integrand(rp):
        angular = 4.0 * math.pi * math.exp(-a * (r - rp) ** 2) * scaled_in(l, 2.0 * a * r * rp)
        return rp * rp * norm * angular * radial_functions(rp, sigma, transform)

    lo, hi = max(0.0, r - 14.0 * density_width), r + 14.0 * density_width
    value, _ = integrate.quad_vec(integrand, lo, hi, epsabs=1e-15, epsrel=1e-12, limit=400)
    return value


def expansion(numbers, positions, cell, species, cutoff, density_width, max_radial, max_angular):
    """c[i][s][n][l^2 + l + m] for every atom i of one structure."""
    sigma, _, transform = gto_basis(max_radial + 1, cutoff)
    S, N, L2 = len(species), max_radial + 1, (max_angular + 1) ** 2
    index = {z: k for k, z in enumerate(species)}
    ii, jj, _, vectors, d2 = brute_force_neighbors(positions, cell, cutoff)
    c = np.zeros((len(numbers), S, N, L2))
    for i, j, v, dd in zip(ii, jj, vectors, d2):
        r = math.sqrt(dd)
        if r >= cutoff:
            continue
        wc = cutoff_weight(r, cutoff)
        Y = real_harmonics(v, max_angular)
        for l in range(max_angular + 1):
            R = wc * radial_projection(r, l, density_width, sigma, transform)
            for m in range(-l, l + 1):
                c[i, index[numbers[j]], :, l * l + l + m] += R * Y[l * l + l + m]
    return c


def expansion_rows(c, numbers, species):
    """Spherical expansion rows: centre-species blocks of (s, lm, n) with n fastest."""
    n_atoms, S, N, L2 = c.shape
    rows = np.zeros((n_atoms, S, S, L2, N))
    index = {z: k for k, z in enumerate(species)}
    for i in range(n_atoms):
        rows[i, index[numbers[i]]] = c[i].transpose(0, 2, 1)
    return rows.reshape(n_atoms, -1)


def radial_spectrum_rows(c, numbers, species):
    n_atoms, S, N, _ = c.shape
    rows = np.zeros((n_atoms, S, S, N))
    index = {z: k for k, z in enumerate(species)}
    for i in range(n_atoms):
        rows[i, index[numbers[i]]] = c[i, :, :, 0]
    return rows.reshape(n_atoms, -1)


def power_spectrum_rows(c, numbers, species, max_angular):
    """Pairs s1 <= s2; per pair, per l, the (n, n') matrix of
    f (-1)^l / sqrt(2l + 1) sum_m c[s1, n, lm] c[s2, n', lm], f = sqrt(2) across species."""
    n_atoms, S, N, _ = c.shape
    L = max_angular + 1
    pairs = [(s1, s2) for s1 in range(S) for s2 in range(s1, S)]
    rows = np.zeros((n_atoms, S, len(pairs), L, N, N))
    index = {z: k for k, z in enumerate(species)}
    for i in range(n_atoms):
        for q, (s1, s2) in enumerate(pairs):
            f = 1.0 if s1 == s2 else math.sqrt(2.0)
            for l in range(L):
                block = c[i, s1, :, l * l:(l + 1) ** 2] @ c[i, s2, :, l * l:(l + 1) ** 2].T
                rows[i, index[numbers[i]], q, l] = f * (-1) ** l / math.sqrt(2 * l + 1) * block
    return rows.reshape(n_atoms, -1)


# Small batches shared by the Featomic tests.


def cubic(numbers, positions, side):
    return Structure(numbers, positions, np.eye(3) * side)


def small_batch():
    """A triclinic two-species cell, an empty structure and one atom in a cell smaller
    than the cutoffs used here (so it sees its own images)."""
    return [triclinic_two_species(), cubic([], np.zeros((0, 3)), 5.0), cubic([1], [[0.3, 0.2, 0.1]], 2.1)]


def batch_dict(structures=None):
    numbers, positions, cells, pbc, offsets = batch_arrays(small_batch() if structures is None else structures)
    return dict(numbers=numbers, positions=positions, cells=cells, pbc=pbc, offsets=offsets)
