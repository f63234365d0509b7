"""Independent NumPy/SciPy reference of the SOAP expansion and power spectrum.

The density of an atom is a Gaussian exp(-a |r - v|^2), a = 1 / (2 sigma^2), on every
neighbour image v within r_cut + 3.7169221888498383 sigma (the atom's own image included),
times the neighbour's weight. Its projection on R(r) Y_lm(r_hat) follows from the plane-wave
(addition) theorem
    exp(2 a r . v) = 4 pi sum_l i_l(2 a r v) sum_m Y_lm(r_hat) Y_lm(v_hat),
so every coefficient is 4 pi Y_lm(v_hat) exp(-a v^2) int R(r) i_l(2 a r v) r^2 dr, integrated
here numerically (Gauss-Legendre) with scipy's modified spherical Bessel functions and real
spherical harmonics built from scipy's associated Legendre functions; nothing is shared with
the closed forms and recurrences of the module.
"""

import functools
import math

import numpy as np
from scipy.special import lpmv, spherical_in

from conftest import brute_force_neighbors

CUTOFF_SIGMAS = 3.7169221888498383


def real_harmonics(l_max, vectors):
    """Real spherical harmonics of the unit vectors, shape (n, (l_max + 1)^2), slot
    l^2 + l + m for m = -l..l: cosine parts below m = 0, sine parts above."""
    v = np.asarray(vectors, float).reshape(-1, 3)
    r = np.linalg.norm(v, axis=1)
    safe = np.where(r > 0, r, 1.0)
    cos_t = np.clip(v[:, 2] / safe, -1.0, 1.0)
    cos_t = np.where(r > 0, cos_t, 1.0)
    phi = np.arctan2(v[:, 1], v[:, 0])
    out = np.zeros((len(v), (l_max + 1) ** 2))
    for l in range(l_max + 1):
        for m in range(l + 1):
            norm = math.sqrt((2 * l + 1) / (4 * math.pi) * math.factorial(l - m) / math.factorial(l + m))
            p = lpmv(m, l, cos_t)  # includes the Condon-Shortley phase
            if m == 0:
                out[:, l * l + l] = norm * p
            else:
                out[:, l * l + l - m] = math.sqrt(2) * norm * p * np.cos(m * phi)
                out[:, l * l + l + m] = math.sqrt(2) * norm * p * np.sin(m * phi)
    return out


def neighbor_weight(opts, is_centre, species, r):
    w = 1.0
    if is_centre and opts.get("weighting_has_w0", False):
        w = opts["weighting_w0"]  # replaces the distance weighting
    elif opts.get("weighting_has_function", False):
        # defaults of the option record
        r0, c = opts.get("weighting_r0", 1.0), opts.get("weighting_c", 1.0)
        d, m = opts.get("weighting_d", 0.0), opts.get("weighting_m", 1.0)
        x = r / r0
        f = opts["weighting_function"]
        if f == 1:
            w = 0.0 if r > r0 else c * max(0.0, (1 - x) ** 2 * (1 + 2 * x)) ** m
        elif f == 2:
            w = c / (x ** m + d)
        else:
            w = c / (math.exp(-x) + d)
    sw = opts.get("species_weights", [])
    if len(sw):
        w *= sw[species]
    return w


@functools.lru_cache(maxsize=None)
def legendre_nodes(k):
    return np.polynomial.legendre.leggauss(k)


def gauss_legendre(lo, hi, k):
    x, w = legendre_nodes(k)
    return 0.5 * (hi - lo) * x + 0.5 * (hi + lo), 0.5 * (hi - lo) * w


def gto_projections(l, alphas, a, v):
    """For distances v (n,) and exponents alphas (N,): int exp(-a |r - v|^2) r^l
    exp(-alpha r^2) Y_lm(r_hat) d^3r / Y_lm(v_hat) = 4 pi exp(-a v^2) int r^(l+2)
    exp(-(a + alpha) r^2) i_l(2 a v r) dr, numerically; shape (n, N)."""
    alphas = np.asarray(alphas, float)
    v = np.asarray(v, float)
    top = float(np.max(a * v[:, None] / (a + alphas[None, :]) + 14.0 / np.sqrt(a + alphas[None, :])))
    r, w = gauss_legendre(0.0, top, 600)
    bessel = spherical_in(l, 2 * a * v[:, None] * r[None, :])  # (n, k)
    gauss = np.exp(-(a + alphas[:, None]) * r[None, :] ** 2)  # (N, k)
    f = bessel[:, None, :] * gauss[None, :, :] * (w * r ** (l + 2))[None, None, :]
    return 4 * math.pi * np.exp(-a * v * v)[:, None] * f.sum(axis=2)


def structure_coefficients(numbers, positions, cell, opts):
    """Coefficients (n_atoms, W, N, (l_max+1)^2) of one structure."""
    species = list(opts["species"])
    S, N, l_max = len(species), opts["n_max"], opts["l_max"]
    L = l_max + 1
    sigma = opts["sigma"]
    a = 1.0 / (2 * sigma * sigma)
    summed = opts.get("compression", 0) == 1
    W = 1 if summed else S
    cutoff = opts["r_cut"] + CUTOFF_SIGMAS * sigma
    ii, jj, shifts, vecs, d2 = brute_force_neighbors(positions, cell, cutoff)
    n_atoms = len(numbers)
    coeff = np.zeros((n_atoms, W, N, L * L))
    if len(ii) == 0:
        return coeff
    r = np.sqrt(d2)
    s = np.array([species.index(int(z)) for z in np.asarray(numbers)[jj]])
    centre = (ii == jj) & ~np.any(shifts, axis=1)
    wgt = np.array([neighbor_weight(opts, bool(c), int(q), float(d)) for c, q, d in zip(centre, s, r)])
    block = np.zeros_like(s) if summed else s
    y = real_harmonics(l_max, vecs)  # (n, L^2)
    target = ii * W + block  # (atom, block) of every entry
    if opts.get("radial_basis", 0) == 1:
        grid = np.asarray(opts["radial_grid"], float)
        G = len(grid)
        values = np.asarray(opts["radial_values"], float).reshape(N, G)
        pv = np.asarray(opts["radial_weights"], float) * grid ** 2 * values  # (N, G)
    else:
        alphas = np.asarray(opts["alphas"], float).reshape(L, N)
        betas = np.asarray(opts["betas"], float).reshape(L, N, N)
    flat = coeff.reshape(n_atoms * W, N, L * L)
    for l in range(L):
        sl = slice(l * l, (l + 1) * (l + 1))
        if opts.get("radial_basis", 0) == 1:
            # 4 pi exp(-a (r^2 + r_g^2)) i_l(2 a r r_g) on the grid (i_l(0) = 1 for l = 0, else 0)
            x = 2 * a * r[:, None] * grid[None, :]
            radial = np.exp(-a * (r[:, None] ** 2 + grid[None, :] ** 2)) * spherical_in(l, x)
            radial = 4 * math.pi * radial @ pv.T  # (n, N)
        else:
            radial = gto_projections(l, alphas[l], a, r) @ betas[l].T  # (n, N)
        contrib = (wgt[:, None] * radial)[:, :, None] * y[:, None, sl]  # (n, N, 2l+1)
        np.add.at(flat[:, :, sl], target, contrib)
    return coeff


def power_spectrum(c, opts):
    """Row of one coefficient set (W, N, L^2) in the layout of opts["compression"]."""
    l_max, N = opts["l_max"], opts["n_max"]
    S = len(opts["species"])
    comp = opts.get("compression", 0)
    pref = [math.pi * math.sqrt(8.0 / (2 * l + 1)) for l in range(l_max + 1)]

    def p(w1, n1, w2, n2, l, cc=c, dd=c):
        sl = slice(l * l, (l + 1) * (l + 1))
        return pref[l] * float(np.dot(cc[w1, n1, sl], dd[w2, n2, sl]))

    out = []
    if comp == 1:
        for l in range(l_max + 1):
            for n in range(N):
                for q in range(n, N):
                    out.append(p(0, n, 0, q, l))
    elif comp == 2:
        cs = c.sum(axis=0)[None]
        for w in range(S):
            for l in range(l_max + 1):
                for n in range(N):
                    for q in range(N):
                        out.append(p(0, q, w, n, l, cs, c))
    elif comp == 3:
        for w in range(S):
            for l in range(l_max + 1):
                for n in range(N):
                    for q in range(n, N):
                        out.append(p(w, n, w, q, l))
    else:
        for s1 in range(S):
            for s2 in range(s1, S):
                for l in range(l_max + 1):
                    for n in range(N):
                        for q in range(n if s1 == s2 else 0, N):
                            out.append(p(s1, n, s2, q, l))
    return np.array(out)


def soap_rows(numbers, positions, cell, opts):
    """Rows of one structure: per atom, or one averaged row as the options ask."""
    coeff = structure_coefficients(numbers, positions, cell, opts)
    if opts.get("inner_average", True):
        if len(numbers) == 0:
            return np.zeros((1, 0))
        return power_spectrum(coeff.mean(axis=0), opts)[None, :]
    rows = np.array([power_spectrum(c, opts) for c in coeff])
    if opts.get("outer_average", False):
        return rows.mean(axis=0)[None, :]
    return rows
