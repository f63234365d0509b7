"""An independent reference for the long-range (LODE) expansion, written from the
mathematics: the periodic potential of Gaussian densities as a plane-wave sum over every
reciprocal vector (both k and -k) with complex structure factors, each plane wave expanded
around the centre by Rayleigh's formula, the Fourier transform of the smeared 1/r^p
potential from mpmath's incomplete Gamma function, and the Gaussian-Bessel radial integrals
from mpmath's confluent hypergeometric function. The orbitals, their orthonormalisation and
the real harmonics come from featomic_reference."""

import itertools
import math

import mpmath
import numpy as np
from scipy import integrate, special

import featomic_reference as ref

mpmath.mp.dps = 40


def reciprocal_vectors(cell, k_cutoff):
    """Every k = h B with 0 < |k| < k_cutoff, found in a box wider than the sphere needs."""
    cell = np.asarray(cell, dtype=float)
    B = 2.0 * math.pi * np.linalg.inv(cell).T
    box = [int(math.ceil(k_cutoff * np.linalg.norm(a) / (2.0 * math.pi))) + 1 for a in cell]
    ks = []
    for h in itertools.product(*(range(-n, n + 1) for n in box)):
        if h == (0, 0, 0):
            continue
        k = np.asarray(h, dtype=float) @ B
        if k @ k < k_cutoff**2:
            ks.append(k)
    return np.array(ks).reshape(-1, 3)


def potential(exponent, k, density_width):
    """Fourier transform of 1/r^p smeared by a Gaussian of width density_width:
    pre_p x^((p - 3)/2) Gamma((3 - p)/2, x), x = k^2 sigma^2 / 2, pre_1 = 2 pi sigma^2."""
    p = exponent
    s = mpmath.mpf(density_width)
    x = mpmath.mpf(k) ** 2 * s**2 / 2
    if p == 1:
        pre = 2 * mpmath.pi * s**2
    else:
        pre = (2 * s**2) ** (mpmath.mpf(3 - p) / 2) * mpmath.pi**1.5 / mpmath.gamma(mpmath.mpf(p) / 2)
    return float(pre * x ** (mpmath.mpf(p - 3) / 2) * mpmath.gammainc(mpmath.mpf(3 - p) / 2, x))


def gaussian_bessel(n, l, sigma, k):
    """int_0^inf r^(2 + n) exp(-r^2 / (2 sigma^2)) j_l(k r) dr in closed form."""
    n, l = mpmath.mpf(n), mpmath.mpf(l)
    alpha = 1 / (2 * mpmath.mpf(sigma) ** 2)
    k = mpmath.mpf(k)
    a = (n + l + 3) / 2
    return float(mpmath.sqrt(mpmath.pi) / 2 ** (l + 2) * k**l * mpmath.gamma(a) / mpmath.gamma(l + 1.5)
                 * alpha ** (-a) * mpmath.hyp1f1(a, l + 1.5, -k**2 / (4 * alpha)))


def gaussian_bessel_quadrature(n, l, sigma, k):
    """The same integral by quadrature, for checking the closed form."""
    f = lambda r: r ** (2 + n) * math.exp(-r * r / (2 * sigma**2)) * special.spherical_jn(l, k * r)
    value, _ = integrate.quad(f, 0.0, 40.0 * sigma, limit=800, epsabs=0.0, epsrel=1e-12)
    return value


def radial_integrals(k, max_radial, max_angular, sigma, transform):
    """R[l, n] = int r^2 R_n(r) j_l(k r) dr for the orthonormalised functions."""
    N = max_radial + 1
    R = np.zeros((max_angular + 1, N))
    for l in range(max_angular + 1):
        plain = np.array([gaussian_bessel(m, l, sigma[m], k) for m in range(N)])
        R[l] = plain @ transform
    return R


def lode(numbers, positions, cell, species, density_width, max_radial, max_angular, k_cutoff, exponent,
         radial_radius):
    """c[i, s, n, l^2 + l + m] for every atom i of one structure (complex sum, real result)."""
    positions = np.asarray(positions, dtype=float)
    numbers = np.asarray(numbers)
    cell = np.asarray(cell, dtype=float)
    volume = abs(np.linalg.det(cell))
    sigma, _, transform = ref.gto_basis(max_radial + 1, radial_radius)
    S, N, L2 = len(species), max_radial + 1, (max_angular + 1) ** 2
    index = {z: k for k, z in enumerate(species)}
    ks = reciprocal_vectors(cell, k_cutoff)
    radial = {}
    c = np.zeros((len(numbers), S, N, L2), dtype=complex)
    for k in ks:
        norm = float(np.linalg.norm(k))
        key = round(norm, 12)
        if key not in radial:
            radial[key] = (radial_integrals(norm, max_radial, max_angular, sigma, transform),
                           potential(exponent, norm, density_width))
        R, phi = radial[key]
        Y = ref.real_harmonics(k, max_angular)
        for i in range(len(numbers)):
            for j in range(len(numbers)):
                factor = 4.0 * math.pi / volume * phi * np.exp(1j * (k @ (positions[i] - positions[j])))
                for l in range(max_angular + 1):
                    for m in range(-l, l + 1):
                        lm = l * l + l + m
                        c[i, index[numbers[j]], :, lm] += factor * (1j**l) * Y[lm] * R[l]
    assert np.max(np.abs(c.imag)) <= 1e-9 * max(1.0, np.max(np.abs(c.real)))
    return c.real
