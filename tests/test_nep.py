"""NepCalculator: the model file reader (every message in check order), descriptor rows
against a NumPy reference for every version, invariances, the serial and parallel forms,
construction and properties (the shell, progress and cancellation of every calculator:
test_calculator_shell.py)."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from numpy.polynomial import legendre as L

import _orbiquant_core as core
from conftest import random_structure, triclinic_cell
from nep_reference import (
    Q_TABLE,
    ModelParams,
    basis,
    batch_arrays,
    model_text,
    reference_rows,
    write_model,
)

TRUNCATED = "NEP model parameter block is truncated"


def calculator_for(path, num_threads=0):
    options = core.NepOptions()
    options.model_path = str(path)
    options.num_threads = num_threads
    return core.NepCalculator(options)


@pytest.fixture
def make_calc(tmp_path):
    """make_calc(params, num_threads=0, **text options) -> calculator over a fresh file."""
    counter = iter(range(10**6))

    def make(params, num_threads=0, **kwargs):
        path = tmp_path / f"model_{next(counter)}.txt"
        write_model(path, params, **kwargs)
        return calculator_for(path, num_threads)

    return make


def two_species_structure(seed=3, n=7):
    """A tiny triclinic C/H structure; a few atoms only, neighbours through many images."""
    return random_structure(triclinic_cell(), n, species=(6, 1), seed=seed)


def assert_close(actual, expected, rtol=1e-11):
    scale = max(1.0, float(np.max(np.abs(expected)))) if expected.size else 1.0
    np.testing.assert_allclose(actual, expected, rtol=rtol, atol=rtol * scale)


# ---------------------------------------------------------------------------
# Descriptor rows against the reference


REFERENCE_PARAMS = {
    "v3 one type, four- and five-body": ModelParams(version=3, symbols=("C",), radial_cutoffs=(5.0,),
                                                angular_cutoffs=(4.0,), l_max=4, flags=(2, 1)),
    "v4 two types, every order and every block": ModelParams(version=4, l_max=8, flags=(2, 1, 1, 1, 1, 1)),
    "v5 two types": ModelParams(version=5, l_max=6, flags=(0, 1, 0, 1, 0, 1), n_max=(2, 3), basis_size=(6, 2)),
    "v4 two hidden layers and a zbl line": ModelParams(version=4, h1=4, h2=3, zbl=True, l_max=3,
                                                   flags=(1, 0, 1, 1, 1, 0)),
    "v3 with zbl, angular cutoff above the radial": ModelParams(version=3, zbl=True, radial_cutoffs=(3.5, 4.0),
                                                            angular_cutoffs=(4.5, 5.0), l_max=2, flags=(1, 0)),
    "basis size 0": ModelParams(version=4, basis_size=(0, 0), l_max=4, flags=(1, 1, 0, 0, 0, 1)),
    "l_max 0: extra blocks read empty sums": ModelParams(version=4, l_max=0, flags=(1, 1, 1, 1, 1, 1)),
    "l_max 1 with the four-body block": ModelParams(version=4, l_max=1, flags=(1, 0)),
}


@pytest.mark.parametrize("name", sorted(REFERENCE_PARAMS))
def test_rows_match_reference(make_calc, name):
    params = REFERENCE_PARAMS[name].fill()
    calc = make_calc(params)
    assert calc.feature_count == params.dimension
    structures = [two_species_structure(seed) for seed in (3, 4)]
    if params.n_types == 1:
        structures = [(np.full_like(n, 6), p, c) for n, p, c in structures]
    out = calc.compute(*batch_arrays(structures))
    expected = np.vstack([reference_rows(params, *s) for s in structures])
    assert np.any(expected[:, params.n_max[0] + 1:] != 0) or params.l_max == 0
    assert_close(out, expected)


def test_per_type_and_shared_cutoff_lines_agree(make_calc):
    """A 5-token cutoff line gives every type the same cutoffs."""
    params = ModelParams(radial_cutoffs=(4.5, 4.5), angular_cutoffs=(3.7, 3.7), l_max=4, flags=(1, 1)).fill()
    batch = batch_arrays([two_species_structure()])
    shared = make_calc(params, per_type_cutoffs=False).compute(*batch)
    per_type = make_calc(params, per_type_cutoffs=True).compute(*batch)
    assert np.array_equal(shared, per_type)
    assert_close(shared, reference_rows(params, *two_species_structure()))


def test_l_max_0_and_four_body_at_l_max_1_are_zero(make_calc):
    structure = two_species_structure()
    params = ModelParams(l_max=0, flags=(1, 1, 1, 1, 1, 1)).fill()
    out = make_calc(params).compute(*batch_arrays([structure]))
    assert np.all(out[:, params.n_max[0] + 1:] == 0) and np.all(out[:, : params.n_max[0] + 1] != 0)
    params = ModelParams(l_max=1, flags=(1, 0)).fill()
    out = make_calc(params).compute(*batch_arrays([structure]))
    na = params.n_max[1] + 1
    assert np.all(out[:, params.n_max[0] + 1 + na:] == 0)
    assert np.all(out[:, params.n_max[0] + 1: params.n_max[0] + 1 + na] != 0)


def test_q_table_is_the_mth_derivative_of_legendre():
    """The reference's Q_lm are proportional to d^m P_l / dz^m (the table is checked
    against mathematics, not against the module)."""
    for l, row in Q_TABLE.items():
        for m, coeffs in enumerate(row):
            deriv = L.leg2poly(L.legder(np.eye(l + 1)[l], m))
            coeffs = np.asarray(coeffs, float)
            assert len(coeffs) == len(deriv) == l - m + 1
            np.testing.assert_allclose(coeffs, coeffs[-1] / deriv[-1] * deriv, rtol=1e-13, atol=1e-9)


def test_three_body_blocks_follow_the_addition_theorem(make_calc):
    """q_l = (2l + 1) / (4 pi) sum_jk e_j e_k P_l(cos theta_jk): checks the C_lm weights and
    Q_lm polynomials of every order together, independently of their tables."""
    params = ModelParams(symbols=("C",), radial_cutoffs=(4.0,), angular_cutoffs=(4.6,), l_max=8, flags=(0, 0),
                   n_max=(1, 2), basis_size=(2, 3)).fill()
    numbers, positions, cell = random_structure(triclinic_cell(), 5, species=(6,), seed=11)
    out = make_calc(params).compute(*batch_arrays([(numbers, positions, cell)]))
    from conftest import brute_force_neighbors

    ii, _, _, vectors, d2 = brute_force_neighbors(positions, cell, 4.6)
    na, ka = params.n_max[1] + 1, params.basis_size[1]
    coeffs = params.angular.reshape(na, ka + 1, 1)[:, :, 0]
    nr = params.n_max[0] + 1
    for i in range(len(numbers)):
        sel = (ii == i) & (d2 > 0) & (np.sqrt(d2) < 4.6)
        r = np.sqrt(d2[sel])
        e = basis(r, np.full_like(r, 4.6), ka) @ coeffs.T  # (neighbours, channels)
        unit = vectors[sel] / r[:, None]
        cos = np.clip(unit @ unit.T, -1, 1)
        for l in range(1, 9):
            q = (2 * l + 1) / (4 * np.pi) * np.einsum("jn,kn,jk->n", e, e, L.legval(cos, np.eye(l + 1)[l]))
            got = out[i, nr + (l - 1) * na: nr + l * na] / params.scales[nr + (l - 1) * na: nr + l * na]
            np.testing.assert_allclose(got, q, rtol=1e-12, atol=1e-12 * np.max(np.abs(q)))


def test_radial_basis_at_half_cutoff_and_at_the_cutoff(make_calc):
    """With identity coefficients the radial columns are the basis functions: at r = rc / 2
    fc = 0.5 and x = -0.5; a neighbour exactly at rc contributes nothing."""
    params = ModelParams(symbols=("Si",), radial_cutoffs=(5.0,), angular_cutoffs=(2.0,), n_max=(2, 0),
                   basis_size=(2, 0), l_max=0, flags=(0, 0), h1=1)
    params.fill()
    params.radial = np.eye(3).reshape(-1)  # (n (K + 1) + k) T^2 with T = 1
    params.scales = np.ones(params.dimension)
    calc = make_calc(params)
    cell = np.eye(3) * 20.0
    half = calc.compute(*batch_arrays([([14, 14], [[1.0, 1.0, 1.0], [3.5, 1.0, 1.0]], cell)]))
    # phi_0 = fc, phi_1 = (x + 1) / 2 fc, phi_2 = (1 + T_2(x)) / 2 fc with T_2(-0.5) = -0.5.
    np.testing.assert_allclose(half, [[0.5, 0.125, 0.125]] * 2, rtol=0, atol=1e-15)
    at_cutoff = calc.compute(*batch_arrays([([14, 14], [[1.0, 1.0, 1.0], [6.0, 1.0, 1.0]], cell)]))
    assert np.array_equal(at_cutoff, np.zeros((2, 3)))
    inside = calc.compute(*batch_arrays([([14, 14], [[1.0, 1.0, 1.0], [5.999, 1.0, 1.0]], cell)]))
    assert np.all(inside[:, 0] > 0)


@pytest.mark.parametrize("num_threads", [1, 0])
def test_isolated_atom_and_coincident_atoms_give_zero_rows(make_calc, num_threads):
    params = ModelParams(l_max=4, flags=(1, 1, 1, 1, 1, 1)).fill()
    calc = make_calc(params, num_threads)
    big = np.eye(3) * 12.0
    alone = calc.compute(*batch_arrays([([6], [[0.3, 0.2, 0.1]], big)]))
    assert alone.shape == (1, params.dimension) and np.array_equal(alone, np.zeros_like(alone))
    on_top = calc.compute(*batch_arrays([([6, 1], [[2.0, 2.0, 2.0], [2.0, 2.0, 2.0]], big)]))
    assert np.array_equal(on_top, np.zeros_like(on_top))


def test_periodic_images_of_the_centre_count(make_calc):
    """One atom in a small cubic cell sees its own images."""
    params = ModelParams(symbols=("C",), radial_cutoffs=(5.0,), angular_cutoffs=(4.0,), l_max=2, flags=(1, 0)).fill()
    structure = ([6], [[0.1, 0.2, 0.3]], np.eye(3) * 3.1)
    out = make_calc(params).compute(*batch_arrays([structure]))
    assert np.all(out[0, : params.n_max[0] + 1] != 0)
    assert_close(out, reference_rows(params, *structure))


# ---------------------------------------------------------------------------
# Invariances


def random_rotation(seed):
    q, r = np.linalg.qr(np.random.default_rng(seed).normal(size=(3, 3)))
    q = q * np.sign(np.diag(r))
    return q if np.linalg.det(q) > 0 else -q


INVARIANCE_PARAMS = ModelParams(version=4, l_max=8, flags=(1, 1, 1, 1, 1, 1), n_max=(2, 2), basis_size=(3, 3))


@pytest.fixture
def invariance_setup(make_calc):
    params = ModelParams(**{k: getattr(INVARIANCE_PARAMS, k) for k in ("version", "l_max", "flags", "n_max",
                                                               "basis_size")}).fill()
    numbers, positions, cell = random_structure(triclinic_cell(), 9, species=(6, 1), seed=21)
    calc = make_calc(params)
    return calc, params, (numbers, positions, cell), calc.compute(*batch_arrays([(numbers, positions, cell)]))


def test_rotation_invariance_of_every_order_and_block(invariance_setup):
    calc, params, (numbers, positions, cell), base = invariance_setup
    nr, na = params.n_max[0] + 1, params.n_max[1] + 1
    for seed in range(3):
        rot = random_rotation(seed)
        rotated = calc.compute(*batch_arrays([(numbers, positions @ rot.T, cell @ rot.T)]))
        for b in range(params.block_count):  # each block separately: a wrong one cannot hide
            cols = slice(nr + b * na, nr + (b + 1) * na)
            assert np.max(np.abs(base[:, cols])) > 1e-6, b
            assert_close(rotated[:, cols], base[:, cols], rtol=1e-9)
        assert_close(rotated[:, :nr], base[:, :nr], rtol=1e-12)


def test_translation_and_permutation_invariance(invariance_setup):
    calc, _, (numbers, positions, cell), base = invariance_setup
    shifted = calc.compute(*batch_arrays([(numbers, positions + np.array([0.37, -1.2, 2.9]), cell)]))
    assert_close(shifted, base, rtol=1e-10)
    order = np.random.default_rng(5).permutation(len(numbers))
    permuted = calc.compute(*batch_arrays([(numbers[order], positions[order], cell)]))
    assert_close(permuted, base[order], rtol=1e-12)


def test_supercell_rows_equal_the_primitive_rows(invariance_setup):
    calc, _, (numbers, positions, cell), base = invariance_setup
    reps = [(i, j, k) for i in range(2) for j in range(1) for k in range(2)]
    super_positions = np.vstack([positions + (i * cell[0] + j * cell[1]) + k * cell[2] for i, j, k in reps])
    super_cell = np.array([2 * cell[0], cell[1], 2 * cell[2]])
    out = calc.compute(*batch_arrays([(np.tile(numbers, len(reps)), super_positions, super_cell)]))
    assert_close(out, np.tile(base, (len(reps), 1)), rtol=1e-10)


# ---------------------------------------------------------------------------
# Serial and parallel forms


def mixed_batch():
    """Structures of different sizes with an empty one in the middle."""
    structures = []
    for seed, n in [(1, 40), (2, 75), (3, 0), (4, 130), (5, 1)]:
        cell = triclinic_cell() * (1 + n / 60)
        structures.append(random_structure(cell, n, species=(6, 1), seed=seed))
    return batch_arrays(structures)


def test_serial_and_parallel_forms_are_bitwise_equal(make_calc):
    params = ModelParams(l_max=4, flags=(1, 1, 1, 1, 1, 1)).fill()
    batch = mixed_batch()
    serial = make_calc(params, 1).compute(*batch)
    assert serial.shape == (len(batch[0]), params.dimension)
    for threads in (0, 2, 3, 7):
        assert np.array_equal(make_calc(params, threads).compute(*batch), serial), threads
    # One structure alone gives its rows of the batch.
    numbers, positions, cells, pbc, offsets = batch
    s = 3
    lo, hi = offsets[s], offsets[s + 1]
    alone = make_calc(params, 0).compute(numbers[lo:hi], positions[lo:hi], cells[s:s + 1], pbc[s:s + 1],
                                       np.array([0, hi - lo]))
    assert np.array_equal(alone, serial[lo:hi])


@pytest.mark.parametrize("num_threads", [1, 0, 3])
def test_atoms_outside_every_structure_read_as_zeros(make_calc, num_threads):
    params = ModelParams().fill()
    calc = make_calc(params, num_threads)
    numbers = np.array([6, 1, 6], np.int32)
    out = calc.compute(numbers, np.zeros((3, 3)), np.zeros((0, 3, 3)), np.zeros((0, 3), np.int32),
                       np.array([0], np.int64))
    assert np.array_equal(out, np.zeros((3, params.dimension)))


@pytest.mark.parametrize("num_threads", [1, 0])
def test_periodicity_flags_are_never_read(make_calc, num_threads):
    params = ModelParams().fill()
    calc = make_calc(params, num_threads)
    numbers, positions, cells, pbc, offsets = batch_arrays([two_species_structure()])
    periodic = calc.compute(numbers, positions, cells, pbc, offsets)
    assert np.array_equal(calc.compute(numbers, positions, cells, np.array([[0, 7, -1]], np.int32), offsets),
                          periodic)


# ---------------------------------------------------------------------------
# Calculator: construction and properties


def test_properties(tmp_path):
    params = ModelParams(version=4, symbols=("C", "H"), radial_cutoffs=(5.0, 6.0), angular_cutoffs=(4.0, 3.0),
                   n_max=(4, 3), basis_size=(8, 8), l_max=4, flags=(2, 1)).fill()
    path = write_model(tmp_path / "m.txt", params)
    calc = calculator_for(path)
    assert calc.feature_count == 5 + 6 * 4
    assert calc.species == [6, 1]
    assert calc.model_path == path
    assert (calc.radial_cutoff, calc.angular_cutoff) == (6.0, 4.0)
    assert (calc.n_max_radial, calc.n_max_angular, calc.l_max) == (4, 3, 4)
    assert isinstance(calc.feature_count, int) and isinstance(calc.radial_cutoff, float)


def test_dimension_of_the_standard_sizes(make_calc):
    params = ModelParams(symbols=("Si",), radial_cutoffs=(5.0,), angular_cutoffs=(4.0,), n_max=(4, 4),
                   basis_size=(8, 8), l_max=4, flags=(2, 1)).fill()
    assert make_calc(params).feature_count == 35


def test_repeated_symbol_maps_to_its_first_type(make_calc):
    """nep3 2 H H: hydrogen atoms take type 0, whose cutoffs differ from type 1's."""
    params = ModelParams(version=3, symbols=("H", "H"), radial_cutoffs=(3.0, 5.0), angular_cutoffs=(2.5, 4.5),
                   l_max=2, flags=(1, 1)).fill()
    calc = make_calc(params)
    assert calc.species == [1, 1] and calc.radial_cutoff == 5.0
    numbers, positions, cell = random_structure(triclinic_cell(), 6, species=(1,), seed=8)
    out = calc.compute(*batch_arrays([(numbers, positions, cell)]))
    assert_close(out, reference_rows(params, numbers, positions, cell))


def test_negative_thread_count_is_refused_after_the_file(tmp_path):
    path = write_model(tmp_path / "m.txt", ModelParams().fill())
    with pytest.raises(ValueError, match="^NEP num_threads must be non-negative$"):
        calculator_for(path, -1)
    (tmp_path / "bad.txt").write_text("nep9 1 H\n")
    with pytest.raises(ValueError, match="^unsupported NEP model version$"):
        calculator_for(tmp_path / "bad.txt", -1)


@pytest.mark.parametrize("num_threads", [1, 0])
def test_unknown_element_before_any_search(make_calc, num_threads):
    calc = make_calc(ModelParams().fill(), num_threads)
    # A singular cell and broken offsets would fail later; the element is found first.
    numbers = np.array([6, 1, 8], np.int32)
    with pytest.raises(ValueError, match="^structure contains an element not present in the NEP model: 8$"):
        calc.compute(numbers, np.zeros((3, 3)), np.zeros((1, 3, 3)), np.ones((1, 3), np.int32),
                     np.array([0, 2], np.int64))
    assert calc.closed() is False
    assert calc.compute(*batch_arrays([two_species_structure()])).shape[0] == 7


BATCH_ERRORS = [
    ("singular cell", "cell matrix is singular",
     lambda: batch_arrays([([6], [[0, 0, 0]], np.diag([3.0, 3.0, 0.0]))])),
    ("non-finite cell", "cell matrix is singular",
     lambda: batch_arrays([([6], [[0, 0, 0]], np.diag([3.0, np.nan, 3.0]))])),
    ("decreasing offsets", "offsets must be monotonic",
     lambda: (np.array([6, 6], np.int32), np.zeros((2, 3)), np.stack([np.eye(3) * 5] * 2),
              np.ones((2, 3), np.int32), np.array([0, 2, 1], np.int64))),
    ("offsets short of the atoms", "offsets do not describe the flattened arrays",
     lambda: (np.array([6, 6], np.int32), np.zeros((2, 3)), np.stack([np.eye(3) * 5]),
              np.ones((1, 3), np.int32), np.array([0, 1], np.int64))),
    ("offsets not from 0", "offsets do not describe the flattened arrays",
     lambda: (np.array([6, 6], np.int32), np.zeros((2, 3)), np.stack([np.eye(3) * 5]),
              np.ones((1, 3), np.int32), np.array([1, 2], np.int64))),
]


@pytest.mark.parametrize("num_threads", [1, 0])
@pytest.mark.parametrize("name,message,make", BATCH_ERRORS, ids=[c[0] for c in BATCH_ERRORS])
def test_batch_errors(make_calc, num_threads, name, message, make):
    calc = make_calc(ModelParams().fill(), num_threads)
    with pytest.raises(ValueError, match=f"^{message}$"):
        calc.compute(*make())


# ---------------------------------------------------------------------------
# The reader: accepted variants


BASE_LINES = [
    "nep4 2 C H",
    "cutoff 5 4 30 100",
    "n_max 1 1",
    "basis_size 1 1",
    "l_max 1 0 0",
    "ANN 1 0",
]


def base_values(lines=BASE_LINES, version=4, h2=0):
    """Enough parameter values (all 0.5) for a file with these header lines."""
    params = ModelParams(version=version, symbols=tuple(lines[0].split()[2:]), n_max=(1, 1), basis_size=(1, 1),
                   l_max=1, flags=(0, 0), h1=1, h2=h2)
    return params.network_count() + params.radial_count() + params.angular_count() + params.dimension


def file_text(lines, values=None, version=4):
    values = base_values(version=version) if values is None else values
    if isinstance(values, int):
        values = ["0.5"] * values
    return "\n".join(list(lines) + list(values)) + "\n"


def replace(index, line, lines=BASE_LINES):
    out = list(lines)
    out[index] = line
    return out


ACCEPTED = {
    "nep40 reads version 4": replace(0, "nep40 2 C H"),
    "nep4abc reads version 4": replace(0, "nep4abc 2 C H"),
    "nep4_zbl with a zbl line whose tokens are not read": replace(0, "nep4_zbl 2 C H")[:1] + ["zbl x y"]
    + BASE_LINES[1:],
    "cutoff tokens 3 and 4 are not read": replace(1, "cutoff 5 4 abc def"),
    "per-type cutoffs, last two tokens not read": replace(1, "cutoff 5 4 6 4 x y"),
    "signed integers": replace(2, "n_max +1 1"),
    "l_max tokens after the sixth flag are not read": replace(4, "l_max 1 0 0 0 0 0 0 junk"),
    "comments and blank lines": ["# leading comment", "", "nep4 2 C H # trailing"] + ["   ", "\t# only"]
    + BASE_LINES[1:],
}


@pytest.mark.parametrize("name", sorted(ACCEPTED))
def test_accepted_variants(tmp_path, name):
    path = tmp_path / "m.txt"
    path.write_text(file_text(ACCEPTED[name]))
    calc = calculator_for(path)
    assert calc.species == [6, 1] and calc.feature_count == 4


def test_extra_values_are_ignored_and_hex_values_read(tmp_path):
    params = ModelParams().fill()
    batch = batch_arrays([two_species_structure()])
    (tmp_path / "a.txt").write_text(model_text(params))
    (tmp_path / "b.txt").write_text(model_text(params, extra_values=3))
    text = model_text(params).splitlines()
    # The same values in hexadecimal form, two per line, with comments between.
    header, values = text[:6], [float(v).hex() for v in text[6:]]
    lines = header + [" ".join(values[i:i + 2]) + "  # pair" for i in range(0, len(values), 2)]
    (tmp_path / "c.txt").write_text("\n".join(lines) + "\n")
    rows = [calculator_for(tmp_path / f"{n}.txt").compute(*batch) for n in "abc"]
    assert np.array_equal(rows[0], rows[1]) and np.array_equal(rows[0], rows[2])


def test_element_table_matches_the_periodic_table(tmp_path):
    from ase.data import chemical_symbols

    symbols = chemical_symbols[1:95]
    header = f"nep4 {len(symbols)} " + " ".join(symbols)
    params = ModelParams(symbols=tuple(symbols), n_max=(0, 0), basis_size=(0, 0), l_max=0, flags=(0, 0), h1=1)
    values = params.network_count() + params.radial_count() + params.angular_count() + params.dimension
    lines = [header, "cutoff 5 4 30 100", "n_max 0 0", "basis_size 0 0", "l_max 0 0 0", "ANN 1 0"]
    path = tmp_path / "all.txt"
    path.write_text(file_text(lines, values))
    assert calculator_for(path).species == list(range(1, 95))


# ---------------------------------------------------------------------------
# The reader: every format error, in check order


V = ValueError
DIMENSIONS = "invalid NEP descriptor dimensions"
ERRORS = [
    # header
    ("empty file", [], V, "invalid NEP model header"),
    ("only comments", ["# nep4 1 H", "   "], V, "invalid NEP model header"),
    ("two header tokens", ["nep4 1"], V, "invalid NEP model header"),
    ("header not first", ["cutoff 5 4 30 100", "nep4 1 H"], V, "invalid NEP model header"),
    ("header word", ["nap4 1 H"], V, "invalid NEP model header"),
    ("no version", ["nep 1 H"], V, "invalid NEP version: "),
    ("letter version", ["nepx 1 H"], V, "invalid NEP version: x"),
    ("version 6", ["nep6 1 H"], V, "unsupported NEP model version"),
    ("version before kind", ["nep6_spin 1 H"], V, "unsupported NEP model version"),
    ("spin", ["nep4_spin 1 H"], V, "NepCalculator currently supports ordinary NEP descriptors only"),
    ("charge", ["nep3_charge1 1 H"], V, "NepCalculator currently supports ordinary NEP descriptors only"),
    ("dipole", ["nep5_dipole 1 H"], V, "NepCalculator currently supports ordinary NEP descriptors only"),
    ("polarizability", ["nep4_polarizability 1 H"], V,
     "NepCalculator currently supports ordinary NEP descriptors only"),
    ("type count not a number", ["nep4 two C H"], V, "invalid number of NEP atom types: two"),
    ("type count too large for int", ["nep4 4294967297 C H"], V, "invalid number of NEP atom types: 4294967297"),
    ("too few symbols", ["nep4 2 C"], V, "NEP model header has an invalid atom type list"),
    ("too many symbols", ["nep4 1 C H"], V, "NEP model header has an invalid atom type list"),
    ("zero types", ["nep4 0 C"], V, "NEP model header has an invalid atom type list"),
    ("negative types", ["nep4 -1 C"], V, "NEP model header has an invalid atom type list"),
    ("unknown symbol", ["nep4 1 Xx"], V, "unknown element in NEP model: Xx"),
    ("symbols are case-sensitive", ["nep4 2 C h"], V, "unknown element in NEP model: h"),
    ("beyond plutonium", ["nep4 1 Am"], V, "unknown element in NEP model: Am"),
    # line 1 and the cutoffs
    ("header only", ["nep4 2 C H"], V, "unexpected end of NEP model"),
    ("zbl line only", ["nep4_zbl 2 C H", "zbl 1 2"], V, "unexpected end of NEP model"),
    ("spin cutoff", ["nep4 2 C H", "spin_cutoff 5 4"], V, "spin NEP descriptors are not supported by NepCalculator"),
    ("missing cutoff", ["nep4 2 C H", "n_max 1 1"], V, "NEP model is missing cutoff"),
    ("zbl then no cutoff", ["nep4 2 C H", "zbl", "cut 5 4 30 100"], V, "NEP model is missing cutoff"),
    ("cutoff value count", ["nep4 2 C H", "cutoff 5 4 30"], V, "NEP cutoff line has an invalid number of values"),
    ("cutoff value count per type", ["nep4 2 C H", "cutoff 5 4 6 4 30"], V,
     "NEP cutoff line has an invalid number of values"),
    ("radial cutoff", ["nep4 2 C H", "cutoff x 4 30 100"], V, "invalid radial cutoff: x"),
    ("angular cutoff", ["nep4 2 C H", "cutoff 5 4,0 30 100"], V, "invalid angular cutoff: 4,0"),
    ("per-type cutoffs in token order", ["nep4 2 C H", "cutoff 5 q r 4 30 100"], V, "invalid angular cutoff: q"),
    ("non-finite cutoff", ["nep4 2 C H", "cutoff inf 4 30 100"], V, "invalid radial cutoff: inf"),
    ("nan cutoff", ["nep4 2 C H", "cutoff 5 nan 30 100"], V, "invalid angular cutoff: nan"),
    ("zero radial cutoff", ["nep4 2 C H", "cutoff 0 4 30 100"], V, "NEP cutoffs must be positive"),
    ("negative angular cutoff of type 1", ["nep4 2 C H", "cutoff 5 4 6 -4 30 100"], V,
     "NEP cutoffs must be positive"),
    # n_max, basis_size, l_max
    ("no n_max line", BASE_LINES[:2], V, "unexpected end of NEP model"),
    ("n_max token count", replace(2, "n_max 1")[:3], V, "invalid NEP n_max line"),
    ("n_max word", replace(2, "nmax 1 1")[:3], V, "invalid NEP n_max line"),
    ("radial n_max", replace(2, "n_max 1.0 1")[:3], V, "invalid radial n_max: 1.0"),
    ("angular n_max", replace(2, "n_max 1 99999999999")[:3], V, "invalid angular n_max: 99999999999"),
    ("no basis_size line", BASE_LINES[:3], V, "unexpected end of NEP model"),
    ("basis_size token count", replace(3, "basis_size 1 1 1")[:4], V, "invalid NEP basis_size line"),
    ("radial basis size", replace(3, "basis_size - 1")[:4], V, "invalid radial basis size: -"),
    ("angular basis size", replace(3, "basis_size 1 1x")[:4], V, "invalid angular basis size: 1x"),
    ("no l_max line", BASE_LINES[:4], V, "unexpected end of NEP model"),
    ("l_max without flags", replace(4, "l_max 4")[:5], V, "invalid NEP l_max line"),
    ("l_max with one flag token", replace(4, "l_max 4 2")[:5], V, "invalid NEP l_max line"),
    ("l_max word", replace(4, "lmax 4 2 1")[:5], V, "invalid NEP l_max line"),
    ("l_max value", replace(4, "l_max four 2 1")[:5], V, "invalid l_max: four"),
    ("l_max 9", replace(4, "l_max 9 0 0")[:5], V, "NEP l_max must be in [0, 8]"),
    ("l_max -1 before its flags", replace(4, "l_max -1 x 0")[:5], V, "NEP l_max must be in [0, 8]"),
    ("angular flag", replace(4, "l_max 4 2 1 0 0 0 z")[:5], V, "invalid NEP angular flag: z"),
    ("negative n_max", replace(2, "n_max -1 1")[:5], V, f"{DIMENSIONS}: radial n_max must not be negative"),
    ("negative angular n_max", replace(2, "n_max 1 -1")[:5], V, f"{DIMENSIONS}: angular n_max must not be negative"),
    ("negative radial basis size", replace(3, "basis_size -1 -1")[:5], V,
     f"{DIMENSIONS}: radial basis size must not be negative"),
    ("negative basis size", replace(3, "basis_size 1 -1")[:5], V, f"{DIMENSIONS}: angular basis size must not be negative"),
    ("l_max checked before dimensions", replace(4, "l_max 9 0 0", replace(3, "basis_size -1 1"))[:5], V,
     "NEP l_max must be in [0, 8]"),
    ("dimension 257", replace(4, "l_max 1 0 0", replace(2, "n_max 255 0"))[:5], V,
     f"{DIMENSIONS}: descriptor dimension 257 is outside 1..256"),
    ("angular blocks beyond 256",
     replace(4, "l_max 8 1 1 1 1 1 1", replace(2, "n_max 0 18"))[:5], V,
     f"{DIMENSIONS}: descriptor dimension 267 is outside 1..256"),
    # ANN
    ("no ANN line", BASE_LINES[:5], V, "unexpected end of NEP model"),
    ("ANN token count", replace(5, "ANN 1 0 0")[:6], V, "invalid NEP ANN line"),
    ("ANN word", replace(5, "ann 1 0")[:6], V, "invalid NEP ANN line"),
    ("first layer", replace(5, "ANN 1e2 0")[:6], V, "invalid NEP first hidden layer size: 1e2"),
    ("second layer", replace(5, "ANN 1 x")[:6], V, "invalid NEP second hidden layer size: x"),
    ("zero first layer", replace(5, "ANN 0 -1")[:6], V, "invalid NEP ANN sizes: the first hidden layer size must be positive"),
    ("negative second layer", replace(5, "ANN 3 -1")[:6], V,
     "invalid NEP ANN sizes: the second hidden layer size must not be negative"),
    ("two layers in version 3", replace(5, "ANN 3 2", replace(0, "nep3 2 C H"))[:6], V,
     "unsupported two-layer NEP model"),
    ("two layers in version 5", replace(5, "ANN 3 2", replace(0, "nep5 2 C H"))[:6], V,
     "unsupported two-layer NEP model"),
]

PARAMETER_ERRORS = [
    ("underflow", ["1e-400"], "invalid NEP parameter: 1e-400"),
    ("overflow", ["1e400"], "invalid NEP parameter: 1e400"),
    ("nan", ["nan"], "invalid NEP parameter: nan"),
    ("infinity", ["-inf"], "invalid NEP parameter: -inf"),
    ("trailing characters", ["1.5x"], "invalid NEP parameter: 1.5x"),
    ("hex prefix only", ["0x"], "invalid NEP parameter: 0x"),
    ("decimal comma", ["1,5"], "invalid NEP parameter: 1,5"),
]


@pytest.mark.parametrize("name,lines,exc,message", ERRORS, ids=[e[0] for e in ERRORS])
def test_format_errors(tmp_path, name, lines, exc, message):
    path = tmp_path / "m.txt"
    path.write_text("\n".join(lines) + ("\n" if lines else ""))
    with pytest.raises(exc) as info:
        calculator_for(path)
    assert str(info.value) == message


@pytest.mark.parametrize("name,bad,message", PARAMETER_ERRORS, ids=[e[0] for e in PARAMETER_ERRORS])
def test_parameter_errors_even_beyond_the_needed_values(tmp_path, name, bad, message):
    needed = base_values()
    for position in (0, needed - 1, needed + 2):  # first, last needed, beyond the needed ones
        values = ["0.5"] * (needed + 3)
        values[position] = bad[0]
        path = tmp_path / f"m{position}.txt"
        path.write_text(file_text(BASE_LINES, values))
        with pytest.raises(ValueError) as info:
            calculator_for(path)
        assert str(info.value) == message


def test_truncated_parameter_block(tmp_path):
    needed = base_values()
    (tmp_path / "short.txt").write_text(file_text(BASE_LINES, needed - 1))
    with pytest.raises(ValueError, match=f"^{TRUNCATED}$"):
        calculator_for(tmp_path / "short.txt")
    # A bad token is reported before the count is compared.
    (tmp_path / "bad.txt").write_text(file_text(BASE_LINES, ["0.5"] * (needed - 2) + ["x"]))
    with pytest.raises(ValueError, match="^invalid NEP parameter: x$"):
        calculator_for(tmp_path / "bad.txt")
    (tmp_path / "exact.txt").write_text(file_text(BASE_LINES, needed))
    assert calculator_for(tmp_path / "exact.txt").feature_count == 4


@pytest.mark.parametrize("version,h2", [(3, 0), (4, 0), (5, 0), (4, 2)])
def test_network_counts_of_every_version(tmp_path, version, h2):
    lines = replace(5, f"ANN 1 {h2}", replace(0, f"nep{version} 2 C H"))
    needed = base_values(lines, version=version, h2=h2)
    (tmp_path / "ok.txt").write_text(file_text(lines, needed))
    assert calculator_for(tmp_path / "ok.txt").feature_count == 4
    (tmp_path / "short.txt").write_text(file_text(lines, needed - 1))
    with pytest.raises(ValueError, match=f"^{TRUNCATED}$"):
        calculator_for(tmp_path / "short.txt")


def test_files_that_cannot_be_opened(tmp_path):
    missing = str(tmp_path / "missing.txt")
    with pytest.raises(RuntimeError) as info:
        calculator_for(missing)
    assert str(info.value) == "could not open NEP model: " + missing
    with pytest.raises(RuntimeError) as info:
        calculator_for(tmp_path)
    assert str(info.value) == "could not open NEP model: " + str(tmp_path)
    with pytest.raises(RuntimeError, match="^could not open NEP model: $"):
        calculator_for("")
    # A NUL would cut the path short at the system call: never opened.
    real = write_model(tmp_path / "real.txt", ModelParams().fill())
    with pytest.raises(RuntimeError) as info:
        calculator_for(real + "\0ignored")
    assert str(info.value).startswith("could not open NEP model: " + real)
    # A FIFO without a writer must not block the constructor.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with pytest.raises(RuntimeError) as info:
        calculator_for(fifo)
    assert str(info.value) == "could not open NEP model: " + str(fifo)


def test_overlong_line_is_refused(tmp_path):
    path = tmp_path / "long.txt"
    with open(path, "w") as f:
        f.write("nep4 1 H\n# " + "x" * (1 << 26) + "\n")
    with pytest.raises(OverflowError, match="^NEP model line is too large$"):
        calculator_for(path)


# ---------------------------------------------------------------------------
# Hostile headers: refused without a crash or a large allocation (own process, memory cap)


def hostile_lines():
    t_radial = 5793  # T^2 (n_max + 1)(basis + 1) just past 2^64 with 256 x 2^31
    wrap_h1 = 2**31 - 1
    cases = {
        "angular coefficients": (
            ["nep4 3 H H H", "cutoff 5 4 30 100", "n_max 0 2147483646", "basis_size 0 2147483646",
             "l_max 0 0 0", "ANN 1 0"],
            "OverflowError", "NEP angular coefficients is too large"),
        "radial coefficients": (
            [f"nep4 {t_radial} " + " ".join(["H"] * t_radial), "cutoff 5 4 30 100", "n_max 255 0",
             "basis_size 2147483647 0", "l_max 0 0 0", "ANN 1 0"],
            "OverflowError", "NEP radial coefficients is too large"),
        "two-layer network": (
            ["nep4 4 H H H H", "cutoff 5 4 30 100", "n_max 0 0", "basis_size 0 0", "l_max 0 0 0",
             "ANN 2147483647 2147483647"],
            "OverflowError", "NEP network is too large"),
        # network + radial + angular + D = 2^64 exactly: an unchecked sum wraps to 0 values.
        "sum that wraps": (
            ["nep4 2 H H", "cutoff 5 4 30 100", "n_max 0 2147483646", f"basis_size {2**30 - 1} 2147483646",
             "l_max 0 0 0", f"ANN {wrap_h1} 0"],
            "OverflowError", "NEP parameter count is too large"),
        "huge counts without overflow": (
            ["nep4 1 H", "cutoff 5 4 30 100", "n_max 200 2147483646", "basis_size 2147483646 2147483646",
             "l_max 0 0 0", "ANN 2147483647 0"],
            "ValueError", TRUNCATED),
    }
    return cases


def test_the_wrapping_case_really_wraps():
    params = ModelParams(version=4, symbols=("H", "H"), n_max=(0, 2**31 - 2), basis_size=(2**30 - 1, 2**31 - 2),
                   l_max=0, flags=(0, 0), h1=2**31 - 1)
    total = params.network_count() + params.radial_count() + params.angular_count() + params.dimension
    assert total == 2**64


@pytest.mark.parametrize("name", sorted(hostile_lines()))
def test_hostile_headers_in_a_memory_capped_process(tmp_path, name):
    lines, exc, message = hostile_lines()[name]
    path = tmp_path / "hostile.txt"
    path.write_text("\n".join(lines) + "\n0.5\n" * 3)
    script = textwrap.dedent(f"""
        import resource, sys
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        import _orbiquant_core as core
        o = core.NepOptions()
        o.model_path = {str(path)!r}
        try:
            core.NepCalculator(o)
        except Exception as e:
            print(type(e).__name__ + ": " + str(e))
        else:
            print("accepted")
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == f"{exc}: {message}"


# ---------------------------------------------------------------------------
# Finite values that overflow


def overflow_message(path):
    return f"NEP model gives descriptor values that are not finite (its values overflow): {path}"


@pytest.mark.parametrize("num_threads", [1, 0, 3])
@pytest.mark.parametrize("part", ["radial", "angular", "scales", "last scale"])
def test_rows_that_overflow_are_refused_naming_the_file(tmp_path, num_threads, part):
    params = ModelParams(l_max=4, flags=(1, 1)).fill()
    structures = [two_species_structure(seed) for seed in (3, 4)]
    # Entry 3 of a coefficient block is that of the H-H pair (n = k = 0); scale 0 is column 0, and
    # the last scale the last column (whose values reach 1.2 here: 1.7e308 times them overflows).
    index = {"scales": 0, "last scale": params.dimension - 1}.get(part, 3)
    huge = 1.7e308 if part == "last scale" else 1e308
    part = "scales" if part == "last scale" else part
    getattr(params, part)[index] = huge  # finite, but its products are not
    path = write_model(tmp_path / f"{part}{index}.txt", params)
    calc = calculator_for(path, num_threads)
    with pytest.raises(ValueError) as info:
        calc.compute(*batch_arrays(structures))
    assert str(info.value) == overflow_message(path)
    # The rows are checked, not the file: a batch that never meets the pair gets its rows.
    if part != "scales":
        carbon = [(np.full_like(n, 6), p, c) for n, p, c in structures]
        out = calc.compute(*batch_arrays(carbon))
        assert_close(out, np.vstack([reference_rows(params, *s) for s in carbon]))
    # Large values that do not overflow are rows as any others.
    getattr(params, part)[index] = 1e60
    calc = calculator_for(write_model(tmp_path / f"{part}{index}_large.txt", params), num_threads)
    out = calc.compute(*batch_arrays(structures))
    assert np.all(np.isfinite(out)) and np.abs(out).max() > 1e50
    assert_close(out, np.vstack([reference_rows(params, *s) for s in structures]))
