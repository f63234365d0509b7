"""SoapTurboCalculator: agreement with an independent quadrature reference, compressions
rebuilt from the uncompressed spectrum, option and batch errors in order, central species,
edge cases at the origin and the cutoff, invariances and threads (the shell, progress and
cancellation of every calculator: test_calculator_shell.py)."""


import numpy as np
import pytest

import _orbiquant_core as core
from acsf_reference import Structure, batch_arrays, from_fractional, rotation_matrix, supercell
from soap_turbo_reference import (
    TurboParams,
    compressed_from_products,
    products_from_row,
    reference_rows,
    trivial_from_row,
)

AB_MODES = [f"{a}_{b}" for a in range(3) for b in range(3)]


def make_options(params, num_threads=0):
    o = core.SoapTurboOptions()
    o.species = params.species
    o.alpha_max = params.alpha_max
    o.central_species = params.central_species
    o.atom_sigma_r = params.sigma_r
    o.atom_sigma_r_scaling = params.sigma_r_scaling
    o.atom_sigma_t = params.sigma_t
    o.atom_sigma_t_scaling = params.sigma_t_scaling
    o.amplitude_scaling = params.amplitude_scaling
    o.central_weight = params.central_weight
    o.l_max = params.l_max
    o.rcut_hard = params.rcut_hard
    o.rcut_soft = params.rcut_soft
    o.nf = params.nf
    o.radial_enhancement = params.radial_enhancement
    o.basis = params.basis
    o.compression = params.compression
    o.num_threads = num_threads
    return o


def params(**changes):
    """Two species (8, 1), unequal radial counts, every per-species option away from its
    neutral value, an angular width that grows with distance."""
    base = dict(species=[8, 1], alpha_max=[3, 2], sigma_r=[0.35, 0.3], sigma_t=[0.5, 0.4],
                sigma_r_scaling=[0.05, 0.08], sigma_t_scaling=[0.1, 0.05], amplitude_scaling=[1.0, 0.5],
                central_weight=[1.0, 0.7], l_max=4, rcut_hard=3.5, rcut_soft=3.5, nf=4.0)
    base.update(changes)
    return TurboParams(**base)


def compute(p, structures, num_threads=0, control=None):
    return core.SoapTurboCalculator(make_options(p, num_threads)).compute(*batch_arrays(structures), control=control)


def tiny():
    """Three atoms of two species in a skewed cell; with rcut 3.5 each sees periodic images
    at every distance up to the cutoff."""
    cell = [[4.1, 0.0, 0.0], [0.8, 3.9, 0.0], [-0.5, 0.6, 4.3]]
    return Structure([8, 1, 1], [[0.3, 0.2, 0.1], [1.2, 0.9, 0.4], [0.1, 1.3, 1.6]], cell)


def five_atoms():
    cell = [[4.1, 0.0, 0.0], [1.05, 3.8, 0.0], [0.7, -0.55, 3.95]]
    fractional = [[0.02, 0.05, 0.11], [0.51, 0.48, 0.03], [0.27, 0.81, 0.56], [0.76, 0.23, 0.64], [0.44, 0.12, 0.89]]
    return from_fractional([8, 1, 1, 8, 1], fractional, cell)


def lone(z=8, edge=20.0):
    return Structure([z], [[0.4, 0.3, 0.2]], np.eye(3) * edge)


def assert_close(actual, expected, tol=1e-11):
    np.testing.assert_allclose(actual, expected, rtol=0, atol=tol)


# ---------------------------------------------------------------------------------------
# Agreement with the reference

REFERENCE_CASES = [
    # (basis, rcut_soft, radial_enhancement, amplitude_scaling)
    (0, 3.5, 0, [1.0, 0.5]),
    (0, 3.5, 1, [0.0, 0.0]),
    (0, 2.9, 2, [1.0, 0.5]),
    (0, 2.9, 0, [0.0, 2.0]),
    (1, 3.5, 0, [1.0, 0.5]),
    (1, 3.5, 2, [0.0, 0.0]),
    (1, 2.9, 1, [1.0, 0.5]),
]


@pytest.mark.parametrize("basis, rcut_soft, enhancement, amplitude", REFERENCE_CASES)
def test_rows_match_quadrature_reference(basis, rcut_soft, enhancement, amplitude):
    p = params(basis=basis, rcut_soft=rcut_soft, radial_enhancement=enhancement, amplitude_scaling=amplitude)
    s = tiny()
    out = compute(p, [s])
    assert out.shape == (3, 15 * 5)
    assert_close(out, reference_rows(p, s.numbers, s.positions, s.cell))
    assert_close(np.linalg.norm(out, axis=1), np.ones(3), 1e-14)


@pytest.mark.parametrize("basis", [0, 1])
def test_equal_radial_counts_and_high_degree_match_reference(basis):
    # alpha 4 per species (three polynomials and the Gaussian with basis 1), l up to 6,
    # a soft cutoff with a sharp filter, the neighbours nearest the cutoff included.
    p = params(alpha_max=[4, 4], l_max=6, basis=basis, rcut_soft=3.0, nf=2.5, central_weight=[0.6, 1.3])
    s = five_atoms()
    assert_close(compute(p, [s]), reference_rows(p, s.numbers, s.positions, s.cell), 1e-10)


def test_soft_radius_just_below_cutoff_changes_rows():
    # With rcut_soft == rcut_hard the boundary term of the first step is left out; just
    # below, it enters the inner integrals.
    s = tiny()
    equal = compute(params(), [s])
    below = compute(params(rcut_soft=3.5 * (1 - 1e-9)), [s])
    assert np.max(np.abs(equal - below)) > 1e-4
    assert_close(below, reference_rows(params(rcut_soft=3.5 * (1 - 1e-9)), s.numbers, s.positions, s.cell), 1e-9)


# ---------------------------------------------------------------------------------------
# Compression


def direction(row):
    return row / np.linalg.norm(row)


@pytest.mark.parametrize("basis", [0, 1])
@pytest.mark.parametrize("mode", AB_MODES)
def test_ab_compression_rebuilt_from_uncompressed_row(mode, basis):
    p = params(alpha_max=[3, 3], l_max=3, basis=basis)
    s = five_atoms()
    full = compute(p, [s])
    out = compute(params(alpha_max=[3, 3], l_max=3, basis=basis, compression=mode), [s])
    m, L = 6, 4
    for k in range(len(s.numbers)):
        expected = compressed_from_products(products_from_row(full[k], m, L), mode, 2, 3)
        assert out.shape[1] == len(expected)
        assert_close(out[k], direction(expected))
    if mode == "2_2":
        assert np.array_equal(out, full)


@pytest.mark.parametrize("basis", [0, 1])
def test_trivial_compression_keeps_pairs_with_a_block_start(basis):
    s = five_atoms()
    full = compute(params(basis=basis), [s])
    out = compute(params(basis=basis, compression="Trivial"), [s])
    for k in range(len(s.numbers)):
        assert_close(out[k], direction(trivial_from_row(full[k], 5, 5, {0, 3})))


@pytest.mark.parametrize(
    "alpha, l_max, compression, features",
    [
        ([3, 2], 0, "", 15),
        ([3, 2], 0, "trivial", 9),
        ([3, 2], 2, "OFF", 45),
        ([1, 1], 0, "trivial", 3),
        ([4], 1, "trivial", 8),
        ([2, 2], 1, "0_0", 2),
        ([2, 2], 1, "0_1", 4),
        ([2, 2], 1, "0_2", 6),
        ([2, 2], 1, "1_0", 4),
        ([2, 2], 1, "1_1", 8),
        ([2, 2], 1, "1_2", 16),
        ([2, 2], 1, "2_0", 6),
        ([2, 2], 1, "2_1", 16),
        ([2, 2], 1, "2_2", 20),
        ([2, 2], 1, "None", 20),
    ],
)
def test_feature_count_and_row_width(alpha, l_max, compression, features):
    species = [8, 1][: len(alpha)]
    p = params(species=species, alpha_max=alpha, l_max=l_max, compression=compression,
               **{k: v[: len(alpha)] for k, v in dict(sigma_r=[0.35, 0.3], sigma_t=[0.5, 0.4],
                                                       sigma_r_scaling=[0.05, 0.08], sigma_t_scaling=[0.1, 0.05],
                                                       amplitude_scaling=[1.0, 0.5],
                                                       central_weight=[1.0, 0.7]).items()})
    calc = core.SoapTurboCalculator(make_options(p))
    assert calc.feature_count == features
    s = Structure([8], [[0.1, 0.2, 0.3]], np.eye(3) * 2.9)
    assert calc.compute(*batch_arrays([s])).shape == (1, features)


@pytest.mark.parametrize("text", [" trivial", "trivial ", "3_0", "1_3", "1-1", "1_", "1", "_", "1_1_", "x"])
def test_refused_compression_text_still_has_a_feature_count(text):
    o = make_options(params(compression=text))
    calc = core.SoapTurboCalculator(o)
    assert calc.feature_count == calc.feature_count == 0
    with pytest.raises(ValueError, match="^SOAPTurbo compression must be empty, trivial, or 0_0 through 2_2$"):
        calc.compute(*batch_arrays([tiny()]))


# ---------------------------------------------------------------------------------------
# Errors in order


def base_options():
    return make_options(params())


def changed(**fields):
    o = base_options()
    for k, v in fields.items():
        setattr(o, k, v)
    return o


PARAMS = "invalid SOAPTurbo parameters"
RCUT_HARD = f"{PARAMS}: rcut_hard must be finite and positive"
ENHANCEMENT = f"{PARAMS}: radial_enhancement must be 0, 1 or 2"
LENGTHS = "SOAPTurbo species and alpha_max must have the same non-zero length"
ALPHA = "SOAPTurbo alpha_max exceeds the upstream stable range"
POSITIVE = "SOAPTurbo species parameters must remain positive and finite"
COMPRESSION = "SOAPTurbo compression must be empty, trivial, or 0_0 through 2_2"
EQUAL = "SOAPTurbo 0_0 through 2_2 compression requires equal alpha_max"
CENTRAL = "SOAPTurbo central_species must be contained in species"
NAN, INF = float("nan"), float("inf")

OPTION_ERRORS = [
    (dict(species=[], alpha_max=[]), LENGTHS),
    (dict(alpha_max=[3]), LENGTHS),
    # The length rule comes before every other option rule.
    (dict(species=[8], l_max=-1, atom_sigma_r=[NAN]), LENGTHS),
    (dict(l_max=21, alpha_max=[0, 0]), f"{PARAMS}: l_max must be in 0..20"),
    (dict(l_max=-1), f"{PARAMS}: l_max must be in 0..20"),
    (dict(rcut_hard=NAN), RCUT_HARD),
    (dict(rcut_hard=0.0, rcut_soft=0.0), RCUT_HARD),
    (dict(rcut_hard=INF, rcut_soft=1.0), RCUT_HARD),
    (dict(rcut_soft=-1.0), f"{PARAMS}: rcut_soft must be finite and positive"),
    (dict(rcut_soft=3.5000001), f"{PARAMS}: rcut_soft must not exceed rcut_hard"),
    (dict(nf=0.0), f"{PARAMS}: nf must be finite and positive"),
    (dict(nf=NAN), f"{PARAMS}: nf must be finite and positive"),
    (dict(basis=2), f"{PARAMS}: basis must be 0 or 1"),
    (dict(radial_enhancement=3), ENHANCEMENT),
    (dict(radial_enhancement=-1, atom_sigma_r=[1.0]), ENHANCEMENT),
    (dict(alpha_max=[11, 2]), ALPHA),
    (dict(alpha_max=[12, 2], basis=1), ALPHA),
    (dict(alpha_max=[3, 0]), ALPHA),
    (dict(alpha_max=[-1, 2], atom_sigma_t=[1.0]), ALPHA),
    (dict(atom_sigma_r=[0.3]), "SOAPTurbo atom_sigma_r must have one value per species"),
    (dict(atom_sigma_r=[0.3, NAN], atom_sigma_t=[0.1]), "SOAPTurbo atom_sigma_r must be finite"),
    (dict(atom_sigma_r_scaling=[0.0, INF]), "SOAPTurbo atom_sigma_r_scaling must be finite"),
    (dict(atom_sigma_t=[0.5, 0.4, 0.3]), "SOAPTurbo atom_sigma_t must have one value per species"),
    (dict(atom_sigma_t_scaling=[]), "SOAPTurbo atom_sigma_t_scaling must have one value per species"),
    (dict(amplitude_scaling=[-INF, 0.0], central_weight=[1.0]), "SOAPTurbo amplitude_scaling must be finite"),
    (dict(central_weight=[1.0, NAN]), "SOAPTurbo central_weight must be finite"),
    (dict(atom_sigma_r=[0.0, 0.3]), POSITIVE),
    (dict(atom_sigma_t=[0.5, -0.4]), POSITIVE),
    (dict(atom_sigma_r_scaling=[-0.1, 0.0]), POSITIVE),  # 0.35 - 3.5 * 0.1 = 0 at the cutoff
    (dict(atom_sigma_t_scaling=[0.0, -0.2]), POSITIVE),
    (dict(amplitude_scaling=[0.0, -0.5], compression="bad"), POSITIVE),
    (dict(compression="bad", alpha_max=[4, 5], central_species=[6]), COMPRESSION),
    (dict(compression="1_1", alpha_max=[4, 5], central_species=[6]), EQUAL),
    (dict(compression="2_2", alpha_max=[3, 2]), EQUAL),
    (dict(central_species=[1, 6]), CENTRAL),
]


@pytest.mark.parametrize("fields, message", OPTION_ERRORS)
def test_option_errors_in_order(fields, message):
    calc = core.SoapTurboCalculator(changed(**fields))
    numbers, positions, cells, pbc, offsets = batch_arrays([tiny()])
    # A batch error of every later step as well: the option check wins.
    numbers = numbers.copy()
    numbers[0] = 6
    offsets = np.array([0, 2])
    with pytest.raises(ValueError) as info:
        calc.compute(numbers, positions, cells, pbc, offsets)
    assert str(info.value) == message


VALID_OPTIONS = [
    dict(rcut_soft=3.5),
    dict(rcut_soft=1e-9),
    dict(alpha_max=[11, 1], basis=1, atom_sigma_r=[0.1, 0.3]),
    dict(alpha_max=[10, 1]),
    dict(central_weight=[0.0, -2.0]),
    dict(amplitude_scaling=[0.0, 0.0]),
    dict(atom_sigma_r_scaling=[-0.09, 0.0]),
    dict(compression="TRIVIAL", alpha_max=[4, 5]),
    dict(compression="NoNe"),
    dict(compression="Off"),
    dict(compression="1_1", alpha_max=[4, 4]),
    dict(central_species=[1, 1]),
    dict(l_max=0),
    dict(l_max=20),
    dict(num_threads=-2),
]


@pytest.mark.parametrize("fields", VALID_OPTIONS)
def test_valid_edge_options(fields):
    calc = core.SoapTurboCalculator(changed(**fields))
    out = calc.compute(*batch_arrays([tiny()]))
    assert out.shape == (3, calc.feature_count)
    assert np.all(np.isfinite(out))


def test_singular_overlap_propagates_from_the_basis():
    # Eleven functions of one species are near the edge of double precision: for a wider
    # Gaussian the smallest overlap eigenvalue falls below 2^-52.
    calc = core.SoapTurboCalculator(changed(alpha_max=[11, 1], basis=1, atom_sigma_r=[0.35, 0.3]))
    with pytest.raises(ValueError, match="^radial overlap matrix is singular, lower max_radial$"):
        calc.compute(*batch_arrays([tiny()]))


BATCH_ERRORS = [
    # (numbers, offsets, message): offsets before species, monotonic before the ends.
    ([8, 1, 6], [0, 2, 1, 3], "offsets must be monotonic"),
    ([8, 1, 6], [1, 2, 3], "offsets do not describe the flattened arrays"),
    ([8, 1, 6], [0, 1, 2], "offsets do not describe the flattened arrays"),
    ([8, 0, 1], [0, 3], "atomic numbers must be positive"),
    ([8, 1, 6], [0, 3], "batch contains an atomic number outside calculator species: 6 (atom 2 in structure 0)"),
]


@pytest.mark.parametrize("numbers, offsets, message", BATCH_ERRORS)
def test_batch_errors_after_option_checks(numbers, offsets, message):
    s = tiny()
    n = len(offsets) - 1
    calc = core.SoapTurboCalculator(base_options())
    with pytest.raises(ValueError) as info:
        calc.compute(np.array(numbers), s.positions, np.tile(s.cell, (n, 1, 1)), np.ones((n, 3)), np.array(offsets))
    assert str(info.value) == message


def test_duplicate_species_are_refused_by_the_species_check():
    o = changed(species=[8, 8])
    with pytest.raises(ValueError, match="^species must not contain duplicates$"):
        core.SoapTurboCalculator(o).compute(*batch_arrays([tiny()]))


def test_default_options_count_no_features():
    calc = core.SoapTurboCalculator(core.SoapTurboOptions())
    assert calc.feature_count == 0 and calc.species == []


def test_overflowing_feature_count_is_refused_by_the_option_check():
    big = 2 ** 31 - 1
    o = changed(alpha_max=[big, big], l_max=big)
    calc = core.SoapTurboCalculator(o)
    with pytest.raises(OverflowError, match="^SOAPTurbo feature count is too large$"):
        calc.feature_count
    with pytest.raises(ValueError, match=f"^{PARAMS}: l_max must be in 0..20$"):
        calc.compute(*batch_arrays([tiny()]))


def test_negative_feature_count_gets_a_placeholder():
    calc = core.SoapTurboCalculator(changed(l_max=-3))
    assert calc.feature_count < 0
    with pytest.raises(ValueError, match=f"^{PARAMS}: l_max must be in 0..20$"):
        calc.compute(*batch_arrays([tiny()]))


# ---------------------------------------------------------------------------------------
# Central species, the origin and the cutoff


def test_central_species_selects_rows():
    s = five_atoms()
    every = compute(params(), [s])
    oxygen = compute(params(central_species=[8]), [s])
    hydrogen = oxygen[s.numbers == 1]
    assert np.all(hydrogen == 0.0)
    assert np.array_equal(oxygen[s.numbers == 8], every[s.numbers == 8])
    assert_close(np.linalg.norm(oxygen[s.numbers == 8], axis=1), np.ones(2), 1e-14)
    assert np.array_equal(compute(params(central_species=[1, 8]), [s]), every)


def l_of_features(p):
    m = sum(p.alpha_max)
    return np.tile(np.arange(p.l_max + 1), m * (m + 1) // 2)


def test_lone_atom_polynomial_basis_has_only_degree_zero():
    p = params()
    out = compute(p, [lone(8), lone(1)])
    assert np.all(out[:, l_of_features(p) > 0] == 0.0)
    assert_close(np.linalg.norm(out, axis=1), np.ones(2), 1e-14)
    assert_close(out, np.vstack([reference_rows(p, [z], [[0.4, 0.3, 0.2]], np.eye(3) * 20.0) for z in (8, 1)]))


def test_lone_atom_gaussian_basis_centre_weight():
    p = params(basis=1, central_weight=[0.0, 0.7])
    out = compute(p, [lone(8), lone(1)])
    assert np.all(out[0] == 0.0)  # weight 0: the centre contributes nothing
    assert np.all(out[1, l_of_features(p) > 0] == 0.0)
    assert_close(np.linalg.norm(out[1]), 1.0, 1e-14)
    assert_close(out[1], reference_rows(p, [1], [[0.4, 0.3, 0.2]], np.eye(3) * 20.0)[0])


def test_row_with_tiny_norm_is_left_unnormalised():
    p = params(basis=1, central_weight=[1e-9, 1.0])
    out = compute(p, [lone(8)])[0]
    unit = compute(params(basis=1), [lone(8)])[0]
    norm = np.linalg.norm(out)
    assert 0.0 < norm < 1e-5
    assert_close(out / norm, unit, 1e-12)


@pytest.mark.parametrize("basis", [0, 1])
def test_neighbour_exactly_at_cutoff_contributes_nothing(basis):
    # In a cubic cell of edge rcut_hard the six nearest images sit at exactly rcut_hard.
    p = params(basis=basis, rcut_hard=4.0, rcut_soft=4.0, amplitude_scaling=[0.0, 0.0])
    alone = compute(p, [lone(8, 20.0)])
    at_cutoff = compute(p, [lone(8, 4.0)])
    inside = compute(p, [lone(8, 4.0 * (1 - 1e-6))])
    assert np.array_equal(at_cutoff, alone)
    assert np.max(np.abs(inside - alone)) > 1e-6


def test_periodic_images_of_the_centre_are_neighbours():
    s = lone(1, 2.9)  # images at 2.9 < rcut 3.5
    out = compute(params(), [s])
    assert np.any(out[0, l_of_features(params()) > 0] != 0.0)
    assert_close(out, reference_rows(params(), s.numbers, s.positions, s.cell))


def test_near_cutoff_amplitude_scaling_silences_neighbour():
    # f = 1 + 2x^3 - 3x^2 <= 1e-10 just inside the cutoff: no radial coefficients at all.
    p = params(rcut_hard=4.0, rcut_soft=4.0, amplitude_scaling=[1.0, 1.0])
    assert np.array_equal(compute(p, [lone(8, 4.0 * (1 - 1e-6))]), compute(p, [lone(8, 20.0)]))


def test_periodicity_flags_are_not_examined():
    s = tiny()
    numbers, positions, cells, pbc, offsets = batch_arrays([s])
    calc = core.SoapTurboCalculator(base_options())
    open_flags = calc.compute(numbers, positions, cells, np.zeros_like(pbc), offsets)
    assert np.array_equal(open_flags, calc.compute(numbers, positions, cells, pbc, offsets))


# ---------------------------------------------------------------------------------------
# Invariances


INVARIANCE_CASES = [(0, ""), (1, ""), (0, "2_1"), (1, "trivial")]


def invariance_params(basis, compression):
    alpha = [3, 3] if compression not in ("", "trivial") else [3, 2]
    return params(basis=basis, compression=compression, alpha_max=alpha, rcut_soft=3.0)


@pytest.mark.parametrize("basis, compression", INVARIANCE_CASES)
def test_rotation_and_translation_invariance(basis, compression):
    p = invariance_params(basis, compression)
    s = five_atoms()
    base = compute(p, [s])
    R = rotation_matrix([0.3, -0.7, 0.5], 1.1)
    rotated = Structure(s.numbers, s.positions @ R.T, s.cell @ R.T)
    shifted = Structure(s.numbers, s.positions + np.array([7.3, -2.1, 0.45]), s.cell)
    assert_close(compute(p, [rotated]), base, 1e-12)
    assert_close(compute(p, [shifted]), base, 1e-12)


@pytest.mark.parametrize("basis, compression", INVARIANCE_CASES)
def test_permutation_and_supercell_invariance(basis, compression):
    p = invariance_params(basis, compression)
    s = five_atoms()
    base = compute(p, [s])
    order = np.array([3, 0, 4, 2, 1])
    permuted = Structure(s.numbers[order], s.positions[order], s.cell)
    assert_close(compute(p, [permuted]), base[order], 1e-12)
    big = compute(p, [supercell(s, (2, 1, 2))])
    assert_close(big, np.tile(base, (4, 1)), 1e-12)


# ---------------------------------------------------------------------------------------
# Batches, threads, progress


def mixed_batch():
    rng = np.random.default_rng(3)
    out = [tiny(), five_atoms(), lone(1, 2.9)]
    for k in range(5):
        cell = np.diag(rng.uniform(3.5, 5.0, 3)) + rng.uniform(-0.4, 0.4, (3, 3))
        n = int(rng.integers(2, 7))
        out.append(from_fractional(rng.choice([8, 1], n), rng.random((n, 3)), cell))
    return out


def test_rows_identical_for_every_thread_count_and_batch_split():
    p = params(basis=1, rcut_soft=3.0, compression="trivial")
    structures = mixed_batch() * 2
    results = [compute(p, structures, num_threads=t) for t in (1, 2, 3, 8, 0)]
    for other in results[1:]:
        assert np.array_equal(results[0], other)
    separate = np.concatenate([compute(p, [s], num_threads=1) for s in structures])
    assert np.array_equal(results[0], separate)
    one = [supercell(five_atoms(), (2, 2, 1))]
    assert np.array_equal(compute(p, one, num_threads=1), compute(p, one, num_threads=5))


def test_atoms_without_structures_give_zero_rows():
    control = core.ComputeControl()
    calc = core.SoapTurboCalculator(base_options())
    out = calc.compute([8, 1], np.ones((2, 3)), np.zeros((0, 3, 3)), np.zeros((0, 3)), [0], control=control)
    assert out.shape == (2, 75) and np.all(out == 0.0)
    assert control.total() == 0
