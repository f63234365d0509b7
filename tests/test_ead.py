"""compute_ead: checks, the cumulative degree sums against a brute-force reference,
atomic-number weights, the cutoff, cancellation."""

from math import factorial

import numpy as np
import pytest

import _orbiquant_core as core
from acsf_reference import Structure, batch_arrays, rotation_matrix, triclinic_two_species
from conftest import brute_force_neighbors

ETA = [0.4, 1.3]
RS = [0.0, 1.1, 2.4]


def ead(structures, control=None, **kw):
    kw.setdefault("eta", ETA)
    kw.setdefault("rs", RS)
    return core.compute_ead(*batch_arrays(structures), control=control, **kw)


def reference(structure, max_degree=3, cutoff=6.0, eta=ETA, rs=RS):
    ii, jj, _, vectors, d2 = brute_force_neighbors(structure.positions, structure.cell, cutoff)
    terms = [(lx, ly, L - lx - ly, L) for L in range(max_degree + 1) for lx in range(L + 1) for ly in range(L - lx + 1)]
    eta, rs = np.asarray(eta), np.asarray(rs)
    rows = []
    for i in range(len(structure.numbers)):
        keep = (ii == i) & (d2 > 0) & (np.sqrt(d2) < cutoff)
        v, r = vectors[keep], np.sqrt(d2[keep])
        Z = np.asarray(structure.numbers)[jj[keep]].astype(float)
        fc = 0.5 * (np.cos(np.pi * r / cutoff) + 1)
        gauss = np.exp(-eta[None, :, None] * (r[:, None, None] - rs[None, None, :]) ** 2)  # (n, eta, rs)
        A = []
        for lx, ly, lz, _ in terms:
            m = v[:, 0] ** lx * v[:, 1] ** ly * v[:, 2] ** lz / np.sqrt(factorial(lx) * factorial(ly) * factorial(lz))
            A.append(np.einsum("n,n,n,nek->ek", m, Z, fc, gauss))
        A = np.array(A)
        degree = np.array([t[3] for t in terms])
        row = [A[degree <= L].__pow__(2).sum(axis=0) * factorial(L) / cutoff ** (2 * L) for L in range(max_degree + 1)]
        rows.append(np.concatenate([x.ravel() for x in row]))
    return np.array(rows)


@pytest.mark.parametrize("max_degree, cutoff", [(3, 6.0), (0, 4.0), (5, 3.2)])
def test_agrees_with_brute_force(max_degree, cutoff):
    s = triclinic_two_species()
    out = ead([s], max_degree=max_degree, cutoff=cutoff)
    assert out.shape == (5, len(ETA) * len(RS) * (max_degree + 1))
    np.testing.assert_allclose(out, reference(s, max_degree, cutoff), rtol=1e-11, atol=1e-13 * np.abs(out).max())


def test_degree_one_includes_degree_zero():
    s = triclinic_two_species()
    out = ead([s], max_degree=1, eta=[0.7], rs=[1.0], cutoff=3.0)
    r0 = reference(s, max_degree=1, cutoff=3.0, eta=[0.7], rs=[1.0])
    np.testing.assert_allclose(out, r0, rtol=1e-12)
    assert np.all(out[:, 1] >= out[:, 0] / 9.0 - 1e-15)  # the degree-0 square over rc^2 is inside


def test_atomic_numbers_weigh_the_neighbours():
    light = Structure([8, 1], [[0.0, 0.0, 0.0], [1.2, 0.3, 0.0]], np.eye(3) * 10.0)
    heavy = Structure([8, 3], light.positions, light.cell)
    a = ead([light], max_degree=0, cutoff=3.0)
    b = ead([heavy], max_degree=0, cutoff=3.0)
    np.testing.assert_allclose(b[0], 9.0 * a[0], rtol=1e-13)  # the O atom sees Z 3 instead of 1
    np.testing.assert_allclose(b[1], a[1], rtol=1e-13)


def test_isolated_atom_and_neighbour_at_the_cutoff():
    s = Structure([8, 8], [[0.0, 0.0, 0.0], [3.0, 0.0, 0.0]], np.diag([6.0, 20.0, 20.0]))
    assert not ead([s], cutoff=3.0).any()
    assert ead([s], cutoff=3.01).any()


def test_rotation_invariance_of_every_degree():
    s = triclinic_two_species()
    R = rotation_matrix([1.0, 0.2, -0.5], 0.9)
    rotated = Structure(s.numbers, s.positions @ R.T, s.cell @ R.T)
    np.testing.assert_allclose(ead([rotated], cutoff=3.5), ead([s], cutoff=3.5), rtol=1e-10, atol=1e-14)


@pytest.mark.parametrize(
    "kw, error, message",
    [
        ({"max_degree": -1}, ValueError, "invalid EAD parameters: max_degree must not be negative"),
        ({"cutoff": 0.0}, ValueError, "invalid EAD parameters: cutoff must be positive"),
        ({"eta": []}, ValueError, "invalid EAD parameters: eta must not be empty"),
        ({"rs": []}, ValueError, "invalid EAD parameters: rs must not be empty"),
        ({"rs": [], "cutoff": -1.0}, ValueError, "invalid EAD parameters: cutoff must be positive"),
        ({"rs": [], "eta": [], "max_degree": -1}, ValueError, "invalid EAD parameters: max_degree must not be negative"),
        ({"cutoff": float("nan")}, ValueError, "neighbor cutoff must be finite and positive"),
        # A negative row width, refused before anything else (the empty rs would come first otherwise).
        ({"max_degree": -2}, ValueError, "invalid EAD parameters: max_degree must not be negative"),
        ({"max_degree": -2, "rs": [], "cutoff": -1.0}, ValueError, "invalid EAD parameters: max_degree must not be negative"),
    ],
)
def test_errors(kw, error, message):
    with pytest.raises(error) as err:
        ead([triclinic_two_species()], **kw)
    assert str(err.value) == message


def test_eta_and_rs_have_no_default():
    with pytest.raises(TypeError):
        core.compute_ead(*batch_arrays([triclinic_two_species()]))


def test_cancellation_and_progress():
    control = core.ComputeControl()
    control.cancel()
    with pytest.raises(core.CancelledError):
        ead([triclinic_two_species()], control=control)
    control = core.ComputeControl()
    empty = Structure(np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3) * 4.0)
    ead([triclinic_two_species(), empty], control=control)
    assert (control.completed(), control.total()) == (2, 2)
