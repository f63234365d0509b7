"""Featomic functions: compositions, sorted distances and pair tables against brute force;
the spherical expansion and its spectra against an independent quadrature reference;
messages and their order, invariances, threads, caches, progress and cancellation."""

import math
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import _orbiquant_core as core
import featomic_reference as ref
from featomic_reference import batch_dict, cubic, small_batch
from acsf_reference import Structure, batch_arrays, rotation_matrix, supercell, triclinic_two_species
from conftest import brute_force_neighbors, cancel_once_started, diamond_si, rattle

CANCELLED = "descriptor computation cancelled"
INVALID = "invalid Featomic descriptor parameters"
SPECIES = [8, 1]


# ---------------------------------------------------------------------------
# Messages and their order


def bad_offsets(b):
    b["offsets"] = np.array([0, 5, 4, 6])  # not monotonic


def short_offsets(b):
    b["offsets"] = np.array([0, 5, 5, 5])  # misses the last atom


def singular_cell(b):
    b["cells"] = b["cells"].copy()
    b["cells"][0, 2] = b["cells"][0, 0] + b["cells"][0, 1]


def zero_number(b):
    b["numbers"] = b["numbers"].copy()
    b["numbers"][2] = 0


def nan_position(b):
    b["positions"] = b["positions"].copy()
    b["positions"][3, 1] = np.nan


def infinite_position_and_singular_cell(b):
    singular_cell(b)
    b["positions"] = b["positions"].copy()
    b["positions"][-1, 2] = -np.inf


def bad_offsets_and_nan_position(b):
    bad_offsets(b)
    nan_position(b)


def bad_shape(b):
    b["positions"] = b["positions"][:, :2]


def no_structures(b):
    b.update(numbers=np.zeros(0, np.int32), positions=np.zeros((0, 3)), cells=np.zeros((0, 3, 3)),
             pbc=np.zeros((0, 3), np.int32), offsets=np.array([0]))


COMPOSITION = "compute_featomic_atomic_composition"
DISTANCES = "compute_featomic_sorted_distances"
MAX_NEIGHBORS_RANGE = "max_neighbors must be at most 2147483647"
PAIRS = "compute_featomic_neighbor_list"
SPHERICAL = "compute_featomic_spherical"

DEFAULT_ARGS = {
    COMPOSITION: dict(species=SPECIES),
    DISTANCES: dict(species=SPECIES, cutoff=3.0, max_neighbors=4),
    PAIRS: dict(cutoff=3.0),
    SPHERICAL: dict(species=SPECIES, cutoff=3.0, max_radial=2, max_angular=2),
}

NAN, INF = float("nan"), float("inf")
OFFSETS_MONOTONIC = "offsets must be monotonic"
OFFSETS_ARRAYS = "offsets do not describe the flattened arrays"
OUTSIDE = "batch contains an atomic number outside calculator species"
# The atom the bad_offsets batch names: the first atom that is not oxygen, in the first structure
# whose range holds it.
OUTSIDE_BAD_OFFSETS = OUTSIDE + ": 1 (atom 1 in structure 0)"
SINGULAR_BASIS = "Featomic radial basis is numerically singular"
POSITIONS = "positions must be finite"

# (function, batch change, argument changes, exception, message): where two faults are
# present, the message shows which check comes first.
ERROR_CASES = [
    (COMPOSITION, bad_shape, {}, ValueError,
     "invalid StructureBatch array shapes: positions must have shape (n_atoms, 3)"),
    (COMPOSITION, None, {"species": [8, 1, 8]}, ValueError, "species must not contain duplicates"),
    (COMPOSITION, zero_number, {}, ValueError, "atomic numbers must be positive"),
    (COMPOSITION, bad_offsets, {"species": [8]}, ValueError, OUTSIDE_BAD_OFFSETS),
    (COMPOSITION, bad_offsets, {}, ValueError, OFFSETS_MONOTONIC),
    (COMPOSITION, short_offsets, {}, ValueError, OFFSETS_ARRAYS),
    # a negative row width: refused first, before the offsets and the cutoff
    (DISTANCES, bad_offsets, {"max_neighbors": -1, "cutoff": NAN}, ValueError, "max_neighbors must be positive"),
    # beyond int32 at any size: a ValueError naming the argument, after the array shapes, before the
    # offsets and the cutoff
    (DISTANCES, bad_offsets, {"max_neighbors": 2**31, "cutoff": NAN}, ValueError, MAX_NEIGHBORS_RANGE),
    (DISTANCES, None, {"max_neighbors": 2**63}, ValueError, MAX_NEIGHBORS_RANGE),
    (DISTANCES, None, {"max_neighbors": np.uint64(2**64 - 1)}, ValueError, MAX_NEIGHBORS_RANGE),
    (DISTANCES, None, {"max_neighbors": 10**30}, ValueError, MAX_NEIGHBORS_RANGE),
    (DISTANCES, None, {"max_neighbors": -(10**30), "cutoff": NAN}, ValueError, "max_neighbors must be positive"),
    (DISTANCES, None, {"cutoff": NAN, "species": [8]}, ValueError, f"{INVALID}: cutoff must be finite and positive"),
    (DISTANCES, None, {"cutoff": INF}, ValueError, f"{INVALID}: cutoff must be finite and positive"),
    (DISTANCES, None, {"cutoff": 0.0}, ValueError, f"{INVALID}: cutoff must be finite and positive"),
    (DISTANCES, None, {"cutoff": -1.0}, ValueError, f"{INVALID}: cutoff must be finite and positive"),
    (DISTANCES, bad_offsets, {"species": [8], "max_neighbors": 0}, ValueError, OUTSIDE_BAD_OFFSETS),
    (DISTANCES, bad_offsets, {"max_neighbors": 0}, ValueError, "max_neighbors must be positive"),
    (DISTANCES, no_structures, {"species": [], "max_neighbors": -1}, ValueError, "max_neighbors must be positive"),
    (DISTANCES, bad_offsets, {}, ValueError, OFFSETS_MONOTONIC),
    (DISTANCES, short_offsets, {}, ValueError, OFFSETS_ARRAYS),
    (DISTANCES, singular_cell, {}, ValueError, "cell matrix is singular"),
    (DISTANCES, bad_offsets_and_nan_position, {}, ValueError, OFFSETS_MONOTONIC),
    (DISTANCES, nan_position, {"max_neighbors": 0}, ValueError, "max_neighbors must be positive"),
    (DISTANCES, nan_position, {}, ValueError, POSITIONS),
    (DISTANCES, infinite_position_and_singular_cell, {}, ValueError, POSITIONS),
    (PAIRS, bad_offsets, {"cutoff": 0.0}, ValueError, "neighbor cutoff must be finite and positive"),
    (PAIRS, None, {"cutoff": NAN}, ValueError, "neighbor cutoff must be finite and positive"),
    (PAIRS, None, {"cutoff": INF}, ValueError, "neighbor cutoff must be finite and positive"),
    (PAIRS, bad_offsets, {}, ValueError, OFFSETS_MONOTONIC),
    (PAIRS, short_offsets, {}, ValueError, OFFSETS_ARRAYS),
    (PAIRS, singular_cell, {}, ValueError, "cell matrix is singular"),
    (PAIRS, nan_position, {"cutoff": -1.0}, ValueError, "neighbor cutoff must be finite and positive"),
    (PAIRS, bad_offsets_and_nan_position, {}, ValueError, OFFSETS_MONOTONIC),
    (PAIRS, nan_position, {}, ValueError, POSITIONS),
    (PAIRS, infinite_position_and_singular_cell, {}, ValueError, POSITIONS),
    (SPHERICAL, None, {"cutoff": 0.0, "species": []}, ValueError, f"{INVALID}: cutoff must be finite and positive"),
    (SPHERICAL, None, {"density_width": 0.0}, ValueError, f"{INVALID}: density_width must be finite and positive"),
    (SPHERICAL, None, {"density_width": NAN}, ValueError, f"{INVALID}: density_width must be finite and positive"),
    (SPHERICAL, None, {"max_radial": -1}, ValueError, f"{INVALID}: max_radial must not be negative"),
    (SPHERICAL, None, {"max_angular": -1}, ValueError, f"{INVALID}: max_angular must not be negative"),
    (SPHERICAL, None, {"k_cutoff": 0.0}, ValueError, f"{INVALID}: k_cutoff must be finite and positive"),
    (SPHERICAL, None, {"k_cutoff": INF}, ValueError, f"{INVALID}: k_cutoff must be finite and positive"),
    (SPHERICAL, None, {"exponent": 0}, ValueError, f"{INVALID}: exponent must be positive"),
    (SPHERICAL, None, {"radial_radius": INF}, ValueError, f"{INVALID}: radial_radius must be finite and positive"),
    (SPHERICAL, None, {"species": [], "max_radial": 2**31 - 1, "max_angular": 2**31 - 1}, ValueError,
     "species must not be empty"),
    (SPHERICAL, None, {"species": [8], "max_radial": 2**31 - 1, "max_angular": 2**31 - 1}, OverflowError,
     "Featomic feature count is too large"),
    (SPHERICAL, bad_offsets, {"species": [1, 1, 8]}, ValueError, "species must not contain duplicates"),
    (SPHERICAL, bad_offsets, {"species": [8], "kind": 4}, ValueError, OUTSIDE_BAD_OFFSETS),
    (SPHERICAL, bad_offsets, {"kind": 4}, ValueError, OFFSETS_MONOTONIC),
    (SPHERICAL, bad_offsets, {"max_radial": 171}, ValueError, OFFSETS_MONOTONIC),
    (SPHERICAL, short_offsets, {}, ValueError, OFFSETS_ARRAYS),
    (SPHERICAL, singular_cell, {"max_radial": 171}, ValueError, "cell matrix is singular"),
    (SPHERICAL, None, {"max_radial": 171, "max_angular": 0}, ValueError, SINGULAR_BASIS),
    (SPHERICAL, None, {"max_radial": 0, "max_angular": 171}, ValueError, SINGULAR_BASIS),
    (SPHERICAL, None, {"max_radial": 30, "max_angular": 0}, ValueError,
     "radial overlap matrix is singular, lower max_radial"),
    # No atoms: the result has no rows, and the overflowing Gamma is found without building
    # a million channels first.
    (SPHERICAL, no_structures, {"max_angular": 10**6}, ValueError, SINGULAR_BASIS),
]


@pytest.mark.parametrize("name, change, args, exc, message", ERROR_CASES,
                         ids=[f"{c[0][17:]}-{i}" for i, c in enumerate(ERROR_CASES)])
def test_error_messages_in_order(name, change, args, exc, message):
    b = batch_dict()
    if change is not None:
        change(b)
    kwargs = {**DEFAULT_ARGS[name], **args}
    with pytest.raises(exc) as info:
        getattr(core, name)(**b, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("name", [DISTANCES, PAIRS])
@pytest.mark.parametrize("value", [NAN, INF])
def test_a_lone_structure_with_a_non_finite_position_is_refused_before_its_cell(name, value):
    # A lone structure is searched before the structures are walked: the positions still come first.
    s = triclinic_two_species()
    positions = s.positions.copy()
    positions[-1, 0] = value
    numbers, positions, cells, pbc, offsets = batch_arrays([Structure(s.numbers, positions, s.cell)])
    for cell in (cells, np.zeros_like(cells)):
        with pytest.raises(ValueError) as info:
            getattr(core, name)(numbers, positions, cell, pbc, offsets, **DEFAULT_ARGS[name])
        assert str(info.value) == POSITIONS


def test_radial_radius_not_positive_means_the_cutoff():
    b = batch_dict()
    args = dict(species=SPECIES, cutoff=3.0, max_radial=2, max_angular=2, kind=4, k_cutoff=3.0)
    default = core.compute_featomic_spherical(**b, **args)
    for radius in (0.0, -0.0, -1.0, NAN, -INF):
        np.testing.assert_array_equal(core.compute_featomic_spherical(**b, **args, radial_radius=radius), default)
    np.testing.assert_array_equal(core.compute_featomic_spherical(**b, **args, radial_radius=3.0), default)
    assert not np.array_equal(core.compute_featomic_spherical(**b, **args, radial_radius=2.5), default)


def test_max_neighbors_takes_integers_not_floats():
    b = batch_dict()
    kwargs = dict(DEFAULT_ARGS[DISTANCES], max_neighbors=3)
    expected = core.compute_featomic_sorted_distances(**b, **kwargs)
    for value in (np.int64(3), np.uint8(3), np.int32(3)):
        kwargs["max_neighbors"] = value
        assert np.array_equal(core.compute_featomic_sorted_distances(**b, **kwargs), expected)
    kwargs["max_neighbors"] = 3.0
    with pytest.raises(TypeError, match="incompatible function arguments"):
        core.compute_featomic_sorted_distances(**b, **kwargs)


def test_failed_basis_is_not_cached():
    b = batch_dict()
    good = core.compute_featomic_spherical(**b, species=SPECIES, cutoff=3.0, max_radial=2, max_angular=2)
    with pytest.raises(ValueError, match="lower max_radial"):
        core.compute_featomic_spherical(**b, species=SPECIES, cutoff=3.0, max_radial=30, max_angular=2)
    with pytest.raises(ValueError, match="lower max_radial"):
        core.compute_featomic_spherical(**b, species=SPECIES, cutoff=3.0, max_radial=30, max_angular=2)
    again = core.compute_featomic_spherical(**b, species=SPECIES, cutoff=3.0, max_radial=2, max_angular=2)
    assert np.array_equal(good, again)


def test_conversions_at_the_boundary():
    b = batch_dict()
    expected = core.compute_featomic_atomic_composition(**b, species=SPECIES)
    for species in ((8, 1), np.array([8, 1]), [np.int64(8), np.int64(1)]):
        assert np.array_equal(core.compute_featomic_atomic_composition(**b, species=species), expected)
    with pytest.raises(TypeError):
        core.compute_featomic_atomic_composition(**b, species="81")
    with pytest.raises(TypeError):
        core.compute_featomic_spherical(**b, species=SPECIES, max_radial=2.0)
    strided = dict(b, positions=np.asfortranarray(b["positions"]))
    assert np.array_equal(core.compute_featomic_spherical(**strided, species=SPECIES, cutoff=3.0),
                          core.compute_featomic_spherical(**b, species=SPECIES, cutoff=3.0))


# ---------------------------------------------------------------------------
# Compositions and sorted distances against brute force


@pytest.mark.parametrize("per_system", [True, False])
def test_composition_counts(per_system):
    structures = small_batch() + [Structure([1, 1, 8, 1], np.arange(12.0).reshape(4, 3), np.eye(3) * 9.0)]
    numbers, positions, cells, pbc, offsets = batch_arrays(structures)
    species = [1, 6, 8]  # a species no atom has keeps its column at zero
    out = core.compute_featomic_atomic_composition(numbers, positions, cells, pbc, offsets, species, per_system)
    onehot = (numbers[:, None] == np.array(species)[None, :]).astype(float)
    if per_system:
        expected = np.array([onehot[offsets[s]:offsets[s + 1]].sum(axis=0) for s in range(len(structures))])
    else:
        expected = onehot
    assert out.dtype == np.float64 and out.flags.c_contiguous
    assert np.array_equal(out, expected)


def test_composition_edge_batches():
    b = batch_dict()
    no_structures(b)
    control = core.ComputeControl()
    out = core.compute_featomic_atomic_composition(**b, species=SPECIES, control=control)
    assert out.shape == (0, 2) and control.completed() == 0
    # Empty species with no atoms: zero columns.
    out = core.compute_featomic_atomic_composition(**b, species=[], per_system=False)
    assert out.shape == (0, 0)
    with pytest.raises(ValueError, match=OUTSIDE):
        core.compute_featomic_atomic_composition(**batch_dict(), species=[])


def brute_sorted_distances(structures, species, cutoff, max_neighbors, separate):
    rows = []
    for st in structures:
        i, j, shifts, _, d2 = brute_force_neighbors(st.positions, st.cell, cutoff)
        for a in range(len(st.numbers)):
            keep = (i == a) & ~((j == a) & np.all(shifts == 0, axis=1))
            d, nb = np.sqrt(d2[keep]), st.numbers[j[keep]]
            groups = [np.sort(d[nb == z]) for z in species] if separate else [np.sort(d)]
            row = []
            for g in groups:
                block = np.zeros(max_neighbors)
                if len(g):
                    block[:] = cutoff
                    block[:min(len(g), max_neighbors)] = g[:max_neighbors]
                row.append(block)
            rows.append(np.concatenate(row))
    return np.array(rows)


@pytest.mark.parametrize("separate", [True, False])
@pytest.mark.parametrize("max_neighbors", [1, 2, 3, 40])
def test_sorted_distances_against_brute_force(separate, max_neighbors):
    structures = small_batch()
    cutoff = 2.7
    species = [1, 8, 6]  # 6 has no atom: its block stays zero
    out = core.compute_featomic_sorted_distances(*batch_arrays(structures), species, cutoff, max_neighbors,
                                                 separate)
    expected = brute_sorted_distances(structures, species, cutoff, max_neighbors, separate)
    assert out.shape == expected.shape
    np.testing.assert_allclose(out, expected, rtol=1e-14, atol=0)
    if separate:
        assert np.all(out[:, 2 * max_neighbors:] == 0.0)


def test_sorted_distances_single_atom_lists_only_its_images():
    # One atom in a cubic cell of side 2: images at 2 (six), 2 sqrt 2 (twelve); cutoff 2.9.
    st = cubic([8], [[0.1, 0.2, 0.3]], 2.0)
    out = core.compute_featomic_sorted_distances(*batch_arrays([st]), [8], 2.9, 20)
    expected = np.array([2.0] * 6 + [2 * math.sqrt(2)] * 12 + [2.9] * 2)
    np.testing.assert_allclose(out[0], expected, rtol=1e-14)
    # A neighbour exactly at the cutoff is listed (inclusive test); none at all keeps zeros.
    pair = cubic([8, 8], [[0.0, 0.0, 0.0], [2.0, 0.0, 0.0]], 10.0)
    out = core.compute_featomic_sorted_distances(*batch_arrays([pair]), [8], 2.0, 2, False)
    assert np.array_equal(out, [[2.0, 2.0], [2.0, 2.0]])
    out = core.compute_featomic_sorted_distances(*batch_arrays([pair]), [8], 1.5, 2, False)
    assert np.array_equal(out, np.zeros((2, 2)))


# ---------------------------------------------------------------------------
# Pair tables against a brute-force periodic search


def brute_pairs(structures, cutoff, full, self_pairs):
    rows, offsets, base = [], [0], 0
    for st in structures:
        i, j, shifts, vectors, d2 = brute_force_neighbors(st.positions, st.cell, cutoff)
        for a, b, t, v, dd in zip(i, j, shifts, vectors, d2):
            home = a == b and not t.any()
            if home and not self_pairs:
                continue
            if a != b and not full and b < a:
                continue
            rows.append([a + base, b + base, *t, *v, math.sqrt(dd)])
        base += len(st.numbers)
        offsets.append(len(rows))
    return np.array(rows).reshape(-1, 9), np.array(offsets)


def sorted_rows(rows):
    order = np.lexsort((rows[:, 4], rows[:, 3], rows[:, 2], rows[:, 1], rows[:, 0]))
    return rows[order]


@pytest.mark.parametrize("full, self_pairs", [(True, False), (False, False), (True, True), (False, True)])
def test_pair_list_against_brute_force(full, self_pairs):
    structures = small_batch() + [triclinic_two_species()]
    cutoff = 2.6
    pairs, offsets = core.compute_featomic_neighbor_list(*batch_arrays(structures), cutoff, full, self_pairs)
    expected, expected_offsets = brute_pairs(structures, cutoff, full, self_pairs)
    assert pairs.dtype == np.float64 and pairs.shape[1] == 9 and offsets.dtype == np.int64
    assert np.array_equal(offsets, expected_offsets)
    assert offsets[1] == offsets[2]  # the empty structure adds no row
    for s in range(len(structures)):
        got = pairs[offsets[s]:offsets[s + 1]]
        assert np.all(np.diff(got[:, 0]) >= 0)  # centres in ascending order
        got, want = sorted_rows(got), sorted_rows(expected[offsets[s]:offsets[s + 1]])
        assert np.array_equal(got[:, :5], want[:, :5])
        np.testing.assert_allclose(got[:, 5:], want[:, 5:], rtol=0, atol=1e-12)


def test_half_list_keeps_both_images_of_an_atom_with_itself():
    st = cubic([8], [[0.5, 0.5, 0.5]], 2.0)
    for self_pairs in (False, True):
        pairs, offsets = core.compute_featomic_neighbor_list(*batch_arrays([st]), 2.0, False, self_pairs)
        shifts = {tuple(r) for r in pairs[:, 2:5].astype(int)}
        images = {(1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1)}
        assert shifts == (images | {(0, 0, 0)} if self_pairs else images)
        home = pairs[np.all(pairs[:, 2:5] == 0, axis=1)]
        assert np.array_equal(home, np.zeros((1, 9)) if self_pairs else np.zeros((0, 9)))


def test_pair_list_without_structures():
    b = batch_dict()
    no_structures(b)
    pairs, offsets = core.compute_featomic_neighbor_list(**b, cutoff=3.0)
    assert pairs.shape == (0, 9) and np.array_equal(offsets, [0])


# ---------------------------------------------------------------------------
# The spherical expansion against the independent reference


REFERENCE_CASES = {
    # A triclinic two-species cell: both branches of the radial integral (near neighbours in
    # the series, far ones in the asymptotic form) and the smooth switch near the cutoff.
    "triclinic": (triclinic_two_species(), dict(cutoff=3.2, density_width=0.3, max_radial=3, max_angular=3)),
    # A cutoff below 0.5 switches the whole range; a neighbour at 0.2 is weighted
    # (cos(pi 0.2 / 0.3) + 1) / 2.
    "short-cutoff": (cubic([1, 8], [[1.0, 1.0, 1.0], [1.2, 1.0, 1.0]], 6.0),
                     dict(cutoff=0.3, density_width=0.1, max_radial=2, max_angular=2)),
    # High angular channels: the Legendre and azimuth recurrences far from their start.
    "high-l": (cubic([8, 1], [[2.0, 2.0, 2.0], [2.9, 1.1, 3.3]], 15.0),
               dict(cutoff=3.0, density_width=0.5, max_radial=2, max_angular=12)),
}


@pytest.fixture(scope="module", params=sorted(REFERENCE_CASES))
def reference_case(request):
    st, params = REFERENCE_CASES[request.param]
    c = ref.expansion(st.numbers, st.positions, st.cell, SPECIES, **params)
    return st, params, c


def assert_close(actual, expected):
    scale = max(1.0, float(np.max(np.abs(expected))))
    np.testing.assert_allclose(actual, expected, rtol=0, atol=5e-13 * scale)


def test_expansion_against_reference(reference_case):
    st, params, c = reference_case
    out = core.compute_featomic_spherical(*batch_arrays([st]), SPECIES, **params)
    expected = ref.expansion_rows(c, st.numbers, SPECIES)
    assert out.shape == expected.shape
    assert_close(out, expected)
    for kind in (1, 5, -1):
        assert np.array_equal(core.compute_featomic_spherical(*batch_arrays([st]), SPECIES, kind=kind, **params), out)


def test_spectra_against_reference(reference_case):
    st, params, c = reference_case
    radial = core.compute_featomic_spherical(*batch_arrays([st]), SPECIES, kind=2, **params)
    assert_close(radial, ref.radial_spectrum_rows(c, st.numbers, SPECIES))
    power = core.compute_featomic_spherical(*batch_arrays([st]), SPECIES, kind=3, **params)
    assert_close(power, ref.power_spectrum_rows(c, st.numbers, SPECIES, params["max_angular"]))


def test_spectra_from_the_module_expansion():
    """The radial and power spectra recomputed from the module's own expansion rows."""
    st = triclinic_two_species()
    params = dict(cutoff=3.5, density_width=0.4, max_radial=4, max_angular=3)
    S, N, L = 2, 5, 4
    expansion = core.compute_featomic_spherical(*batch_arrays([st]), SPECIES, **params)
    c = expansion.reshape(-1, S, S, L * L, N)[np.arange(len(st.numbers)), [SPECIES.index(z) for z in st.numbers]]
    c = c.transpose(0, 1, 3, 2)  # (atom, s, n, lm)
    radial = core.compute_featomic_spherical(*batch_arrays([st]), SPECIES, kind=2, **params)
    assert_close(radial, ref.radial_spectrum_rows(c, st.numbers, SPECIES))
    power = core.compute_featomic_spherical(*batch_arrays([st]), SPECIES, kind=3, **params)
    assert_close(power, ref.power_spectrum_rows(c, st.numbers, SPECIES, L - 1))
    # Only the centre's own species block of a row is written.
    rows = power.reshape(len(st.numbers), S, -1)
    for a, z in enumerate(st.numbers):
        assert np.all(rows[a, 1 - SPECIES.index(z)] == 0.0)


def test_isolated_atom_closed_form():
    # Alone in a cell far larger than the cutoff, an atom sees only itself at r = 0:
    # c[s][n][0][0] = Y_00 sum_k transform[k][n] A_k^-p Gamma(p) / Gamma(q) (pi / w^2)^(3/4).
    cutoff, width, max_radial = 4.0, 0.35, 5
    st = cubic([8], [[1.0, 2.0, 3.0]], 30.0)
    out = core.compute_featomic_spherical(*batch_arrays([st]), SPECIES, cutoff=cutoff, density_width=width,
                                          max_radial=max_radial, max_angular=3)
    sigma, _, transform = ref.gto_basis(max_radial + 1, cutoff)
    k = np.arange(max_radial + 1)
    a = 1.0 / (2 * width**2)
    A = a + 1.0 / (2 * sigma**2)
    p = (k + 3) / 2.0
    gamma = np.array([math.gamma(x) for x in p]) / math.gamma(1.5)
    integrals = A**-p * gamma * (math.pi / width**2) ** 0.75
    expected = np.zeros((2, 2, 16, max_radial + 1))
    expected[0, 0, 0] = 0.28209479177387814 * (integrals @ transform)
    assert_close(out[0], expected.ravel())
    # The same coefficients by quadrature of the centred Gaussian against the basis.
    quadrature = 0.28209479177387814 * ref.radial_projection(0.0, 0, width, sigma, transform)
    assert_close(out[0].reshape(2, 2, 16, -1)[0, 0, 0], quadrature)


# ---------------------------------------------------------------------------
# Invariances


def rattled_si_cells(count, seed=0):
    numbers, positions, cell = diamond_si()
    out = []
    for s in range(count):
        n = numbers.copy()
        n[::3] = 8
        out.append(Structure(n, rattle(positions, 0.1, seed=seed + s), cell))
    return out


SI_SPECIES = [14, 8]
SPHERE = dict(cutoff=3.9, density_width=0.4, max_radial=4, max_angular=4)


@pytest.mark.parametrize("kind", [2, 3])
def test_rotation_invariance_of_spectra(kind):
    st = triclinic_two_species()
    R = rotation_matrix([0.3, -1.0, 0.6], 1.1)
    rotated = Structure(st.numbers, st.positions @ R.T, st.cell @ R.T)
    a = core.compute_featomic_spherical(*batch_arrays([st]), SPECIES, kind=kind, **SPHERE)
    b = core.compute_featomic_spherical(*batch_arrays([rotated]), SPECIES, kind=kind, **SPHERE)
    assert_close(b, a)


def test_expansion_l1_rotates_as_y_z_x():
    # The l = 1 coefficients of a neighbour are proportional to (y, z, x) of its vector.
    pair = cubic([8, 1], [[2.0, 2.0, 2.0], [2.6, 1.3, 2.9]], 12.0)
    out = core.compute_featomic_spherical(*batch_arrays([pair]), SPECIES, max_radial=1, max_angular=1, cutoff=3.0)
    block = out[0].reshape(2, 2, 4, 2)[0, 1]  # centre 8, neighbour species 1: (lm, n)
    v = np.array([0.6, -0.7, 0.9])
    np.testing.assert_allclose(block[1:, 0] / block[1:, 0][1], v[[1, 2, 0]] / v[2], rtol=1e-12)


@pytest.mark.parametrize("kind", [0, 3])
def test_translation_wrapping_and_permutation(kind):
    st = triclinic_two_species()
    base = core.compute_featomic_spherical(*batch_arrays([st]), SPECIES, kind=kind, **SPHERE)
    shifted = Structure(st.numbers, st.positions + np.array([0.37, -1.2, 2.9]), st.cell)
    assert_close(core.compute_featomic_spherical(*batch_arrays([shifted]), SPECIES, kind=kind, **SPHERE), base)
    wrapped = st.positions.copy()
    wrapped[2] += st.cell[0] - 2 * st.cell[2]
    moved = Structure(st.numbers, wrapped, st.cell)
    assert_close(core.compute_featomic_spherical(*batch_arrays([moved]), SPECIES, kind=kind, **SPHERE), base)
    order = np.array([3, 0, 4, 2, 1])
    permuted = Structure(st.numbers[order], st.positions[order], st.cell)
    assert_close(core.compute_featomic_spherical(*batch_arrays([permuted]), SPECIES, kind=kind, **SPHERE),
                 base[order])


def test_supercell_rows_repeat():
    st = triclinic_two_species()
    reps = (2, 1, 2)
    big = supercell(st, reps)
    small = core.compute_featomic_spherical(*batch_arrays([st]), SPECIES, **SPHERE)
    large = core.compute_featomic_spherical(*batch_arrays([big]), SPECIES, **SPHERE)
    assert_close(large, np.tile(small, (4, 1)))


# ---------------------------------------------------------------------------
# Threads, caches, progress and cancellation


def test_identical_for_every_thread_count():
    structures = rattled_si_cells(5) + [cubic([], np.zeros((0, 3)), 4.0)]
    for kind in (0, 3):
        batch = batch_arrays(structures)
        results = [core.compute_featomic_spherical(*batch, SI_SPECIES, kind=kind, num_threads=t, **SPHERE)
                   for t in (1, 2, 3, 8, 0)]
        assert all(np.array_equal(results[0], r) for r in results[1:])
        one = batch_arrays(structures[:1])
        single = [core.compute_featomic_spherical(*one, SI_SPECIES, kind=kind, num_threads=t, **SPHERE) for t in (1, 4)]
        assert np.array_equal(single[0], single[1])
        assert np.array_equal(single[0], results[0][:8])
    distances = [core.compute_featomic_sorted_distances(*batch_arrays(structures), SI_SPECIES, 3.0, 6, num_threads=t)
                 for t in (1, 3, 8)]
    assert all(np.array_equal(distances[0], d) for d in distances[1:])


OTHER = dict(cutoff=3.1, density_width=0.3, max_radial=3, max_angular=2)


def test_alternating_parameters_equal_a_fresh_process(tmp_path):
    structures = rattled_si_cells(2)
    batch = batch_arrays(structures)
    first = core.compute_featomic_spherical(*batch, SI_SPECIES, **SPHERE)
    other = core.compute_featomic_spherical(*batch, SI_SPECIES, **OTHER)
    again = core.compute_featomic_spherical(*batch, SI_SPECIES, **SPHERE)
    assert np.array_equal(first, again)
    np.savez(tmp_path / "batch.npz", *batch)
    script = (
        "import numpy as np, _orbiquant_core as core\n"
        f"d = np.load({str(tmp_path / 'batch.npz')!r}); b = [d[f'arr_{{i}}'] for i in range(5)]\n"
        f"np.save({str(tmp_path / 'fresh.npy')!r}, core.compute_featomic_spherical(*b, {SI_SPECIES!r}, **{OTHER!r}))\n"
    )
    subprocess.run([sys.executable, "-c", script], check=True, cwd=Path(__file__).parent)
    assert np.array_equal(np.load(tmp_path / "fresh.npy"), other)


@pytest.mark.threads
def test_two_threads_keep_their_own_caches():
    batch = batch_arrays(rattled_si_cells(2))
    expected = {
        "a": core.compute_featomic_spherical(*batch, SI_SPECIES, num_threads=1, **SPHERE),
        "b": core.compute_featomic_spherical(*batch, SI_SPECIES, num_threads=1, **OTHER),
    }
    failures = []

    def run(name, params):
        for _ in range(4):
            out = core.compute_featomic_spherical(*batch, SI_SPECIES, num_threads=1, **params)
            if not np.array_equal(out, expected[name]):
                failures.append(name)

    threads = [threading.Thread(target=run, args=("a", SPHERE)), threading.Thread(target=run, args=("b", OTHER))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not failures


@pytest.mark.parametrize("name", [COMPOSITION, DISTANCES, PAIRS, SPHERICAL])
def test_progress_and_an_earlier_cancel_is_forgotten(name):
    b = batch_dict()
    control = core.ComputeControl()
    control.cancel()
    getattr(core, name)(**b, **DEFAULT_ARGS[name], control=control)
    assert not control.cancelled()
    assert control.completed() == control.total() == 3


@pytest.mark.parametrize("kind", [0, 3])
def test_cancel_during_spherical(kind):
    tiny = cubic([8], [[0.0, 0.0, 0.0]], 20.0)
    batch = batch_arrays([tiny] + rattled_si_cells(1) * 300)
    control = core.ComputeControl()
    exc = cancel_once_started(
        lambda: core.compute_featomic_spherical(*batch, SI_SPECIES, kind=kind, num_threads=1, control=control),
        control)
    assert isinstance(exc, core.CancelledError), f"expected cancellation, got {type(exc)}"
    assert str(exc) == CANCELLED
    assert 0 < control.completed() < control.total() == 301
