"""compute_pyxtal: parameter checks in order, the SO(3) power spectrum against an
independent SciPy reference (high degrees included), the SO(4) bispectra (index lists,
self terms, weights, rotation invariance), cancellation."""

import numpy as np
import pytest
from scipy import special

import _orbiquant_core as core
from acsf_reference import Structure, batch_arrays, rotation_matrix, supercell, triclinic_two_species
from conftest import brute_force_neighbors


def pyxtal(structures, control=None, **kw):
    return core.compute_pyxtal(*batch_arrays(structures), control=control, **kw)


# ---------------------------------------------------------------------------
# SO(3) reference: overlap inverse square root by eigendecomposition, SciPy's spherical
# harmonics and modified spherical Bessel functions.


def so3_reference(structure, n_max=3, l_max=3, cutoff=3.5, alpha=2.0, weight_on=False):
    n, L, rc, a = n_max, l_max, cutoff, alpha
    i = np.arange(1, n + 1)[:, None]
    k = np.arange(1, n + 1)[None, :]
    S = np.sqrt((2 * k + 5) * (2 * i + 5) * (2 * i + 6) * (2 * i + 7) * (2 * k + 6) * (2 * k + 7)) / (
        (i + k + 5) * (i + k + 6) * (i + k + 7))
    vals, vecs = np.linalg.eigh(S)
    W = vecs @ np.diag(vals ** -0.5) @ vecs.T
    nq = 10 * (n + L + 1)
    x = np.cos((2 * np.arange(1, nq + 1) - 1) * np.pi / (2 * nq))
    r_k = (1 + x) * rc / 2
    w_k = np.sqrt(1 - x**2) * np.exp(-a * r_k**2) * r_k**2 * np.pi / nq * rc / 2
    m = np.arange(1, n + 1)
    norm = np.sqrt(2 * rc ** (2 * m + 7) / ((2 * m + 6) * (2 * m + 5) * (2 * m + 7)))
    phi = (rc - r_k[None, :]) ** (m[:, None] + 2) / norm[:, None]
    G = (W @ phi) * w_k[None, :]
    ii, jj, _, vectors, d2 = brute_force_neighbors(structure.positions, structure.cell, rc)
    Z = np.asarray(structure.numbers)
    rows = []
    for c in range(len(Z)):
        coeff = np.zeros((n, L + 1, 2 * L + 1), complex)
        for e in np.flatnonzero((ii == c) & (d2 > 0) & (np.sqrt(d2) < rc)):
            v = vectors[e]
            r = np.linalg.norm(v)
            theta, azimuth = np.arccos(v[2] / r), np.arctan2(v[1], v[0])
            sign = -1.0 if weight_on and Z[jj[e]] != Z[c] else 1.0
            q = 0.5 * (np.cos(np.pi * r / rc) + 1) * Z[jj[e]] * sign * 4 * np.pi * np.exp(-a * r * r)
            for l in range(L + 1):
                R = G @ special.spherical_in(l, 2 * a * r * r_k)
                y = np.array([special.sph_harm_y(l, mm, theta, azimuth) for mm in range(-l, l + 1)])
                coeff[:, l, : 2 * l + 1] += np.outer(R * q * np.sqrt(2 * np.sqrt(2) * np.pi / np.sqrt(2 * l + 1)), y)
        row = [np.sum((coeff[b2, l] * np.conj(coeff[b1, l])).real)
               for b1 in range(n) for b2 in range(b1 + 1) for l in range(L + 1)]
        rows.append(row)
    return np.array(rows)


@pytest.mark.parametrize(
    "kw",
    [
        {},
        {"n_max": 4, "l_max": 6, "cutoff": 4.0, "alpha": 1.5},
        {"n_max": 2, "l_max": 10, "cutoff": 3.0, "alpha": 3.0},
        {"weight_on": True},
    ],
)
def test_so3_agrees_with_reference(kw):
    s = triclinic_two_species()
    out = pyxtal([s], **kw)
    expected = so3_reference(s, **kw)
    assert out.shape == expected.shape
    np.testing.assert_allclose(out, expected, rtol=1e-8, atol=1e-10 * np.abs(expected).max())


def test_so3_default_layout_and_first_feature():
    out = pyxtal([triclinic_two_species()])
    assert out.shape == (5, 24)
    assert np.all(out[:, 0] >= 0)


def test_so3_weight_on_with_one_element_changes_nothing():
    s = triclinic_two_species()
    one = Structure(np.full(5, 8), s.positions, s.cell)
    np.testing.assert_array_equal(pyxtal([one], weight_on=True), pyxtal([one]))


def test_so3_large_exponent_stays_finite():
    """2 alpha r r_k beyond the range of sinh: the scaled Bessel values keep the rows finite."""
    s = Structure([8, 8], [[0.0, 0.0, 0.0], [2.0, 0.0, 0.0]], np.eye(3) * 12.0)
    out = pyxtal([s], alpha=120.0, cutoff=3.0, n_max=2, l_max=2)
    assert np.all(np.isfinite(out)) and out.any()


def test_isolated_atom_and_neighbour_at_the_cutoff():
    s = Structure([8, 8], [[0.0, 0.0, 0.0], [3.5, 0.0, 0.0]], np.diag([7.0, 20.0, 20.0]))
    assert not pyxtal([s]).any()
    assert pyxtal([s], cutoff=3.6).any()


# ---------------------------------------------------------------------------
# SO(4) bispectra


@pytest.mark.parametrize(
    "kw, count",
    [
        ({"kind": 1}, 30),
        ({"kind": 2}, 30),
        ({"kind": 5}, 30),
        ({"kind": 3}, 8),
        ({"kind": 3, "diagonal": 0}, 15),
        ({"kind": 3, "diagonal": 1}, 7),
        ({"kind": 3, "diagonal": 2}, 4),
        ({"kind": 3, "diagonal": 7}, 15),
        ({"kind": 3, "twojmax": 0}, 1),
        ({"kind": 2, "l_max": 0}, 1),
        ({"kind": 3, "twojmax": 8, "diagonal": 3}, 55),
    ],
)
def test_index_list_lengths(kw, count):
    assert pyxtal([triclinic_two_species()], **kw).shape == (5, count)


def test_isolated_atom_self_terms():
    s = Structure([8], [[1.0, 1.0, 1.0]], np.eye(3) * 10.0)
    two = pyxtal([s], kind=2)
    assert two[0, 0] == pytest.approx(1.0, rel=1e-14)
    four_pi = 4 * np.pi
    assert pyxtal([s], kind=2, normalize_u=True)[0, 0] == pytest.approx(four_pi**3, rel=1e-13)
    one = pyxtal([s], kind=1)
    assert one[0, 0] == pytest.approx(8.0**3, rel=1e-14)
    diag = pyxtal([s], kind=3, diagonal=2)
    assert diag[0, 1] == 0.0 and diag[0, 3] == 0.0  # odd j1 + j2 + j
    np.testing.assert_array_equal(pyxtal([s], kind=5), two)


@pytest.mark.parametrize("kw", [{"kind": 1}, {"kind": 2, "normalize_u": True}, {"kind": 3, "twojmax": 6, "diagonal": 0},
                                {"kind": 3, "twojmax": 4, "rmin0": 0.4, "rfac0": 0.9}])
def test_bispectrum_is_rotation_and_translation_invariant(kw):
    s = triclinic_two_species()
    base = pyxtal([s], cutoff=3.2, **kw)
    R = rotation_matrix([0.4, -0.3, 1.0], 2.1)
    rotated = Structure(s.numbers, s.positions @ R.T, s.cell @ R.T)
    moved = Structure(s.numbers, s.positions + [0.3, 5.0, -1.0], s.cell)
    np.testing.assert_allclose(pyxtal([rotated], cutoff=3.2, **kw), base, rtol=1e-9, atol=1e-11 * np.abs(base).max())
    np.testing.assert_allclose(pyxtal([moved], cutoff=3.2, **kw), base, rtol=1e-9, atol=1e-11 * np.abs(base).max())
    big = supercell(s, (1, 2, 1))
    np.testing.assert_allclose(pyxtal([big], cutoff=3.2, **kw)[:5], base, rtol=1e-9, atol=1e-11 * np.abs(base).max())


def test_neighbor_weights_and_radii():
    s = triclinic_two_species()
    base = pyxtal([s], kind=2, cutoff=3.2)
    np.testing.assert_allclose(pyxtal([s], kind=2, cutoff=3.2, neighbor_weights=[1.0] * 5), base, rtol=1e-15)
    np.testing.assert_allclose(pyxtal([s], kind=2, cutoff=3.2, weight_scale=1.0), base, rtol=1e-15)
    assert not np.allclose(pyxtal([s], kind=2, cutoff=3.2, neighbor_weights=[1, 2, 1, 1, 3]), base)
    # Radii of 1.6 with rcutfac 1 give the same per-pair cutoff 3.2 as the plain cutoff (kind 3).
    plain = pyxtal([s], kind=3, cutoff=3.2, twojmax=4)
    np.testing.assert_allclose(pyxtal([s], kind=3, cutoff=1.0, twojmax=4, neighbor_radii=[1.6] * 5), plain,
                               rtol=1e-14)


def bispectrum_triples(J):
    """(j1, j2, j) of every column of kinds 1 and 2: j2 <= j1 <= j, j in steps of 2."""
    return [(j1, j2, j) for j1 in range(J + 1) for j2 in range(j1 + 1)
            for j in range(j1 - j2, min(J, j1 + j2) + 1, 2) if j >= j1]


def dimer(distance, edge=20.0):
    return Structure([8, 1], [[1.0, 1.0, 1.0], [1.0 + distance, 1.0, 1.0]], np.eye(3) * edge)


def test_bispectrum_values_by_hand():
    # Kind 2, a dimer at 2.0 inside the cutoff 3.5: U_0 = 1 for every neighbour, so
    # Utot_0 = 1 + s with the switching factor s, and B(0, 0, 0) = Utot_0^3.
    s = (np.cos(np.pi * 2.0 / 3.5) + 1.0) / 2.0
    rows = pyxtal([dimer(2.0)], kind=2, cutoff=3.5)
    assert rows[0, 0] == pytest.approx((1.0 + s) ** 3, rel=1e-14)
    assert rows[1, 0] == pytest.approx((1.0 + s) ** 3, rel=1e-14)
    # A smaller rfac0 maps the neighbour to a smaller angle: U_0 stays 1, higher channels move.
    half = pyxtal([dimer(2.0)], kind=2, cutoff=3.5, rfac0=0.5)
    assert half[0, 0] == rows[0, 0]
    assert np.count_nonzero(~np.isclose(half, rows, rtol=1e-6)) > half.size // 2


def test_normalize_u_scales_each_column_by_its_three_channels():
    # Block j of Utot is multiplied by 4 pi / sqrt(j + 1) and B(j1, j2, j) is trilinear in the
    # blocks j1, j2 and j.
    structure = triclinic_two_species()
    plain = pyxtal([structure], kind=2, cutoff=3.2)
    scaled = pyxtal([structure], kind=2, cutoff=3.2, normalize_u=True)
    triples = bispectrum_triples(6)
    assert plain.shape[1] == len(triples)
    factor = np.array([(4 * np.pi) ** 3 / np.sqrt((j1 + 1) * (j2 + 1) * (j + 1)) for j1, j2, j in triples])
    seen = np.abs(plain) > 1e-9 * np.abs(plain).max()
    assert seen.any(axis=0).all()  # every column is checked on some atom
    np.testing.assert_allclose(scaled[seen], (plain * factor)[seen], rtol=1e-9)


def test_pair_cutoff_from_radii():
    # Radii 1 and 2 with rcutfac 1 give the pair cutoff 3.0 > 2.5: with kind 3 the search
    # widens to twice the largest radius and the neighbour counts; kinds 1 and 2 search only
    # within `cutoff` (1.0), so the neighbour is not seen and atom 0's row is a lone atom's.
    radii = dict(cutoff=1.0, rcutfac=1.0)
    lone = Structure([8], [[1.0, 1.0, 1.0]], np.eye(3) * 20.0)
    for kind in (1, 2, 3):
        pair_row = pyxtal([dimer(2.5)], kind=kind, neighbor_radii=[1.0, 2.0], **radii)[0]
        lone_row = pyxtal([lone], kind=kind, neighbor_radii=[1.0], **radii)[0]
        if kind == 3:
            assert not np.isclose(pair_row, lone_row, rtol=1e-9).all()
            wider = pyxtal([dimer(3.0)], kind=kind, neighbor_radii=[1.0, 2.0], **radii)[0]
            np.testing.assert_array_equal(wider, lone_row)  # at the pair cutoff: factor 0
        else:
            np.testing.assert_array_equal(pair_row, lone_row)


# ---------------------------------------------------------------------------
# Checks, cancellation


PARAMETERS = "invalid PyXtal descriptor parameters"


@pytest.mark.parametrize(
    "kw, message",
    [
        ({"cutoff": 0.0}, f"{PARAMETERS}: cutoff must be finite and positive"),
        ({"cutoff": float("inf")}, f"{PARAMETERS}: cutoff must be finite and positive"),
        ({"alpha": float("inf")}, f"{PARAMETERS}: alpha must be finite and positive"),
        ({"alpha": -1.0}, f"{PARAMETERS}: alpha must be finite and positive"),
        ({"weight_scale": float("nan"), "neighbor_weights": [1.0]}, f"{PARAMETERS}: weight_scale must be finite"),
        ({"rfac0": 0.0}, f"{PARAMETERS}: rfac0 must be finite and positive"),
        ({"rmin0": -0.1}, f"{PARAMETERS}: rmin0 must be finite and non-negative"),
        ({"rmin0": float("nan")}, f"{PARAMETERS}: rmin0 must be finite and non-negative"),
        ({"rcutfac": 0.0}, f"{PARAMETERS}: rcutfac must be finite and positive"),
        ({"kind": 2, "l_max": -1}, f"{PARAMETERS}: l_max must not be negative"),
        ({"n_max": 0}, f"{PARAMETERS}: n_max must be positive"),
        ({"kind": 3, "twojmax": -1}, f"{PARAMETERS}: twojmax must not be negative"),
        # the first rule broken names its field
        ({"cutoff": 0.0, "alpha": 0.0, "n_max": 0}, f"{PARAMETERS}: cutoff must be finite and positive"),
        ({"rcutfac": float("nan"), "n_max": 0}, f"{PARAMETERS}: rcutfac must be finite and positive"),
        ({"neighbor_weights": [1.0], "rmin0": 9.0}, "neighbor_weights must contain one value per atom"),
        ({"rmin0": 4.0}, "cutoff must be larger than rmin0"),
        ({"neighbor_radii": [1.0]}, "neighbor_radii must contain one value per atom"),
        ({"neighbor_radii": [1.0, 1.0, 0.0, 1.0, 1.0]}, "neighbor_radii must be finite and positive"),
        ({"neighbor_radii": [1.0] * 5, "rmin0": 2.0}, "neighbor radii and rcutfac must define a cutoff larger than rmin0"),
        ({"neighbor_weights": [1.0, 1.0, float("inf"), 1.0, 1.0]}, "neighbor_weights must be finite"),
        # Kind 0: a negative row width, refused before anything else.
        ({"l_max": -3}, "invalid PyXtal descriptor parameters: l_max must not be negative"),
        ({"l_max": -3, "cutoff": 0.0}, "invalid PyXtal descriptor parameters: l_max must not be negative"),
    ],
)
def test_errors_in_order(kw, message):
    with pytest.raises(ValueError) as err:
        pyxtal([triclinic_two_species()], **kw)
    assert str(err.value) == message


def test_absurd_bispectrum_size_is_refused_before_allocation():
    with pytest.raises(ValueError, match="^PyXtal twojmax must be at most 50$"):
        pyxtal([triclinic_two_species()], kind=3, twojmax=2**30, diagonal=0)


def test_control_in_the_middle_and_cancellation():
    s = triclinic_two_species()
    control = core.ComputeControl()
    control.cancel()
    with pytest.raises(core.CancelledError):
        core.compute_pyxtal(*batch_arrays([s]), 0, 3, 3, 3.5, 2.0, False, False, 1.0, 3, 3, control)
    control = core.ComputeControl()
    pyxtal([s, s], control=control, kind=2)
    assert (control.completed(), control.total()) == (2, 2)
