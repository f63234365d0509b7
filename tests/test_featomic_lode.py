"""The pair-resolved spherical expansion against the summed expansion and the pair table;
the long-range (LODE) expansion against an independent plane-wave reference for every
exponent; messages and their order, invariances, threads, caches and cancellation."""

import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import _orbiquant_core as core
import featomic_reference as ref
from featomic_reference import batch_dict, cubic, small_batch
import lode_reference as lref
from acsf_reference import Structure, batch_arrays, from_fractional, rotation_matrix, supercell, triclinic_two_species
from conftest import cancel_once_started, diamond_si, rattle

CANCELLED = "descriptor computation cancelled"
INVALID = "invalid Featomic descriptor parameters"
OFFSETS_MONOTONIC = "offsets must be monotonic"
OFFSETS_ARRAYS = "offsets do not describe the flattened arrays"
OUTSIDE = "batch contains an atomic number outside calculator species"
# The atom the bad_offsets batch names: the first atom that is not oxygen, in the first structure
# whose range holds it.
OUTSIDE_BAD_OFFSETS = OUTSIDE + ": 1 (atom 1 in structure 0)"
SINGULAR_BASIS = "Featomic radial basis is numerically singular"
EXPONENT = "LODE exponent must be between 1 and 9"
NO_VECTORS = "no LODE reciprocal vectors for the current cell and k_cutoff"
TOO_MANY = "too many LODE reciprocal vectors for the current cell and k_cutoff"
SPECIES = [8, 1]
BY_PAIR = "compute_featomic_spherical_by_pair"
SPHERICAL = "compute_featomic_spherical"


def tiny_cell():
    """Three atoms of two species in a small skewed cell: few reciprocal vectors."""
    cell = [[3.1, 0.0, 0.0], [0.4, 2.9, 0.0], [-0.3, 0.5, 3.3]]
    return from_fractional([8, 1, 1], [[0.1, 0.2, 0.05], [0.55, 0.4, 0.7], [0.3, 0.8, 0.45]], cell)


def rattled_mgo_like(count, seed=0):
    numbers, positions, cell = diamond_si()
    out = []
    for s in range(count):
        n = numbers.copy()
        n[::2] = 8
        out.append(Structure(n, rattle(positions, 0.1, seed=seed + s), cell))
    return out


SI_SPECIES = [14, 8]


# ---------------------------------------------------------------------------
# The pair-resolved expansion

PAIR_PARAMS = dict(cutoff=3.2, density_width=0.35, max_radial=3, max_angular=3)


def test_by_pair_values_sum_to_the_expansion():
    structures = small_batch()
    b = batch_arrays(structures)
    values, offsets, pairs = core.compute_featomic_spherical_by_pair(*b, SPECIES, **PAIR_PARAMS)
    expansion = core.compute_featomic_spherical(*b, SPECIES, **PAIR_PARAMS)
    numbers = b[0]
    S, N, L2 = len(SPECIES), PAIR_PARAMS["max_radial"] + 1, (PAIR_PARAMS["max_angular"] + 1) ** 2
    assert values.shape == (len(pairs), L2 * N)
    index = {z: k for k, z in enumerate(SPECIES)}
    summed = np.zeros((len(numbers), S, S, L2 * N))
    for row, p in zip(values, pairs):
        i, j = int(p[0]), int(p[1])
        summed[i, index[numbers[i]], index[numbers[j]]] += row
    scale = np.max(np.abs(expansion))
    np.testing.assert_allclose(summed.reshape(len(numbers), -1), expansion, rtol=0, atol=1e-13 * scale)
    assert np.count_nonzero(values) > values.size // 2


def test_by_pair_table_equals_the_pair_list():
    b = batch_dict()
    values, offsets, pairs = core.compute_featomic_spherical_by_pair(**b, species=SPECIES, **PAIR_PARAMS)
    table, table_offsets = core.compute_featomic_neighbor_list(**b, cutoff=PAIR_PARAMS["cutoff"],
                                                               full_neighbor_list=True, self_pairs=True)
    assert np.array_equal(pairs, table)
    assert np.array_equal(offsets, table_offsets)
    assert offsets.dtype == np.int64 and values.dtype == pairs.dtype == np.float64
    assert values.flags.c_contiguous and pairs.flags.c_contiguous


def test_by_pair_isolated_atom_and_a_pair_at_the_cutoff():
    lone = cubic([8], [[1.0, 2.0, 3.0]], 20.0)
    values, offsets, pairs = core.compute_featomic_spherical_by_pair(*batch_arrays([lone]), SPECIES, **PAIR_PARAMS)
    assert np.array_equal(pairs, np.zeros((1, 9)))
    assert offsets.tolist() == [0, 1]
    N = PAIR_PARAMS["max_radial"] + 1
    assert np.all(values[0, :N] != 0.0)
    assert np.all(values[0, N:] == 0.0)
    # The radial values equal the centre entry of the summed expansion: Y_00 times the
    # transformed integrals of the Gaussian at distance 0.
    expansion = core.compute_featomic_spherical(*batch_arrays([lone]), SPECIES, **PAIR_PARAMS)
    assert np.array_equal(expansion[0, :values.shape[1]], values[0])
    # A neighbour exactly at the cutoff is listed and keeps all-zero values.
    pair = cubic([8, 1], [[1.0, 1.0, 1.0], [4.0, 1.0, 1.0]], 20.0)
    values, offsets, pairs = core.compute_featomic_spherical_by_pair(*batch_arrays([pair]), SPECIES, cutoff=3.0,
                                                                     max_radial=2, max_angular=2)
    far = np.flatnonzero(pairs[:, 8] == 3.0)
    assert len(far) == 2
    assert np.all(values[far] == 0.0)


def test_by_pair_values_are_independent_of_species_and_threads():
    st = triclinic_two_species()
    b = batch_arrays([st])
    base = core.compute_featomic_spherical_by_pair(*b, SPECIES, **PAIR_PARAMS)
    swapped = core.compute_featomic_spherical_by_pair(*b, SPECIES[::-1], **PAIR_PARAMS)
    for t in (1, 3, 0):
        again = core.compute_featomic_spherical_by_pair(*b, SPECIES, num_threads=t, **PAIR_PARAMS)
        assert all(np.array_equal(x, y) for x, y in zip(base, again))
    assert all(np.array_equal(x, y) for x, y in zip(base, swapped))


def test_by_pair_l1_follows_y_z_x():
    pair = cubic([8, 1], [[2.0, 2.0, 2.0], [2.6, 1.3, 2.9]], 12.0)
    values, _, pairs = core.compute_featomic_spherical_by_pair(*batch_arrays([pair]), SPECIES, cutoff=3.0,
                                                               max_radial=1, max_angular=1)
    row = int(np.flatnonzero((pairs[:, 0] == 0) & (pairs[:, 1] == 1))[0])
    v = pairs[row, 5:8]
    np.testing.assert_allclose(v, [0.6, -0.7, 0.9], atol=1e-15)
    block = values[row].reshape(4, 2)
    np.testing.assert_allclose(block[1:, 0] / block[2, 0], v[[1, 2, 0]] / v[2], rtol=1e-12)


def test_by_pair_without_structures_and_with_empty_species():
    empty = dict(numbers=np.zeros(0, np.int32), positions=np.zeros((0, 3)), cells=np.zeros((0, 3, 3)),
                 pbc=np.zeros((0, 3), np.int32), offsets=np.array([0]))
    values, offsets, pairs = core.compute_featomic_spherical_by_pair(**empty, species=[], max_radial=2, max_angular=1)
    assert values.shape == (0, 12) and pairs.shape == (0, 9) and offsets.tolist() == [0]


def bad_offsets(b):
    b["offsets"] = np.array([0, 5, 4, 6])


def short_offsets(b):
    b["offsets"] = np.array([0, 5, 5, 5])


def singular_cell(b):
    b["cells"] = b["cells"].copy()
    b["cells"][0, 2] = b["cells"][0, 0] + b["cells"][0, 1]


def singular_empty_cell(b):
    b["cells"] = b["cells"].copy()
    b["cells"][1] = 0.0  # the structure without atoms is checked too


def bad_shape(b):
    b["positions"] = b["positions"][:, :2]


LODE = dict(kind=4, k_cutoff=3.5, max_radial=2, max_angular=2, density_width=0.5)

# (function, batch change, arguments, exception, message): where two faults are present,
# the message shows which check comes first.
ERROR_CASES = [
    (BY_PAIR, bad_shape, {"cutoff": 0.0}, ValueError,
     "invalid StructureBatch array shapes: positions must have shape (n_atoms, 3)"),
    (BY_PAIR, bad_offsets, {"cutoff": float("nan"), "species": [8]}, ValueError, f"{INVALID}: cutoff must be finite and positive"),
    (BY_PAIR, bad_offsets, {"density_width": 0.0}, ValueError, f"{INVALID}: density_width must be finite and positive"),
    (BY_PAIR, bad_offsets, {"max_angular": -1}, ValueError, f"{INVALID}: max_angular must not be negative"),
    (BY_PAIR, bad_offsets, {"species": [8], "max_radial": 171}, ValueError, OUTSIDE_BAD_OFFSETS),
    (BY_PAIR, bad_offsets, {"species": [8, 8, 1]}, ValueError, "species must not contain duplicates"),
    (BY_PAIR, bad_offsets, {"max_radial": 171}, ValueError, OFFSETS_MONOTONIC),
    (BY_PAIR, short_offsets, {}, ValueError, OFFSETS_ARRAYS),
    (BY_PAIR, singular_cell, {"max_radial": 171}, ValueError, "cell matrix is singular"),
    (BY_PAIR, None, {"max_radial": 171}, ValueError, SINGULAR_BASIS),
    (BY_PAIR, None, {"max_radial": 30}, ValueError, "radial overlap matrix is singular, lower max_radial"),
    (SPHERICAL, bad_offsets, {**LODE, "species": [8], "exponent": 10}, ValueError, OUTSIDE_BAD_OFFSETS),
    (SPHERICAL, bad_offsets, {**LODE, "exponent": 0}, ValueError, f"{INVALID}: exponent must be positive"),
    (SPHERICAL, bad_offsets, {**LODE, "exponent": 10}, ValueError, EXPONENT),
    (SPHERICAL, singular_cell, {**LODE, "exponent": 2**31 - 1}, ValueError, EXPONENT),
    (SPHERICAL, bad_offsets, {**LODE, "k_cutoff": 0.1}, ValueError, OFFSETS_MONOTONIC),
    (SPHERICAL, short_offsets, {**LODE, "k_cutoff": 0.1}, ValueError, OFFSETS_ARRAYS),
    (SPHERICAL, singular_cell, {**LODE, "max_radial": 171}, ValueError, "cell matrix is singular"),
    (SPHERICAL, singular_empty_cell, {**LODE, "max_radial": 171}, ValueError, "cell matrix is singular"),
    (SPHERICAL, None, {**LODE, "k_cutoff": 0.1, "max_radial": 171}, ValueError, NO_VECTORS),
    (SPHERICAL, None, {**LODE, "k_cutoff": 1e12}, ValueError, TOO_MANY),
    (SPHERICAL, None, {**LODE, "k_cutoff": 1e300}, ValueError, TOO_MANY),
    (SPHERICAL, None, {**LODE, "max_radial": 171}, ValueError, SINGULAR_BASIS),
    (SPHERICAL, None, {**LODE, "max_radial": 30}, ValueError, "radial overlap matrix is singular, lower max_radial"),
]


@pytest.mark.parametrize("name, change, args, exc, message", ERROR_CASES,
                         ids=[f"{c[0][17:]}-{i}" for i, c in enumerate(ERROR_CASES)])
def test_error_messages_in_order(name, change, args, exc, message):
    b = batch_dict()
    if change is not None:
        change(b)
    with pytest.raises(exc) as info:
        getattr(core, name)(**b, **{"species": SPECIES, "cutoff": 3.0, **args})
    assert str(info.value) == message


def test_no_vectors_when_the_cutoff_is_the_shortest_vector():
    # A cubic cell of side 2 pi: the shortest reciprocal vectors have length 1, and a
    # vector exactly at k_cutoff is not used.
    st = cubic([8], [[0.1, 0.2, 0.3]], 2 * np.pi)
    with pytest.raises(ValueError) as info:
        core.compute_featomic_spherical(*batch_arrays([st]), SPECIES, kind=4, k_cutoff=1.0)
    assert str(info.value) == NO_VECTORS
    out = core.compute_featomic_spherical(*batch_arrays([st]), SPECIES, kind=4, k_cutoff=1.0 + 1e-12,
                                          max_radial=1, max_angular=1)
    assert np.any(out != 0.0)


# ---------------------------------------------------------------------------
# LODE against the plane-wave reference

REFERENCE_PARAMS = {
    # x = k^2 sigma^2 / 2 below 1 for the shortest vectors (the series of E1), the radial
    # integrals in the series and transformed series of 1F1.
    "narrow": dict(density_width=0.6, max_radial=3, max_angular=3, k_cutoff=4.0, radial_radius=3.0),
    # x well above 1 (the continued fraction of E1) and wide orbitals: the large-argument
    # forms of 1F1, the recurrence in its first argument for l - n >= 4.
    "wide": dict(density_width=1.3, max_radial=3, max_angular=5, k_cutoff=4.0, radial_radius=30.0),
}


@pytest.fixture(scope="module", params=sorted(REFERENCE_PARAMS))
def lode_params(request):
    return REFERENCE_PARAMS[request.param]


@pytest.mark.parametrize("exponent", range(1, 10))
def test_lode_against_plane_wave_reference(lode_params, exponent):
    st = tiny_cell()
    params = dict(lode_params, exponent=exponent)
    c = lref.lode(st.numbers, st.positions, st.cell, SPECIES, **params)
    expected = ref.expansion_rows(c, st.numbers, SPECIES)
    out = core.compute_featomic_spherical(*batch_arrays([st]), SPECIES, kind=4, **params)
    scale = np.max(np.abs(expected))
    np.testing.assert_allclose(out, expected, rtol=0, atol=2e-12 * scale)


def test_reference_radial_closed_form_against_quadrature():
    for n, l, sigma, k in [(0, 0, 0.8, 1.3), (3, 1, 1.1, 2.2), (1, 4, 0.6, 3.7), (2, 2, 2.0, 0.9)]:
        closed = lref.gaussian_bessel(n, l, sigma, k)
        quad = lref.gaussian_bessel_quadrature(n, l, sigma, k)
        assert abs(closed - quad) <= 1e-10 * max(abs(closed), 1e-3)


def test_huge_orbitals_reach_the_far_asymptotic_form():
    # y = k^2 sigma^2 / 2 of several hundred to thousands: where a capped series alone
    # would be far off or overflow.
    st = tiny_cell()
    params = dict(density_width=0.5, max_radial=3, max_angular=3, k_cutoff=4.0, radial_radius=60.0, exponent=1)
    c = lref.lode(st.numbers, st.positions, st.cell, SPECIES, **params)
    expected = ref.expansion_rows(c, st.numbers, SPECIES)
    out = core.compute_featomic_spherical(*batch_arrays([st]), SPECIES, kind=4, **params)
    assert np.all(np.isfinite(out))
    np.testing.assert_allclose(out, expected, rtol=0, atol=1e-12 * np.max(np.abs(expected)))


def test_one_atom_per_cell_has_no_odd_channels():
    st = Structure([8], [[0.4, -0.3, 1.1]], [[3.0, 0.2, 0.0], [0.5, 2.7, 0.1], [-0.2, 0.3, 3.4]])
    out = core.compute_featomic_spherical(*batch_arrays([st]), SPECIES, kind=4, k_cutoff=4.0, max_radial=2,
                                          max_angular=4, density_width=0.5)
    block = out[0].reshape(2, 2, 25, 3)
    assert np.all(block[1] == 0.0) and np.all(block[0, 1] == 0.0)  # other centre species, absent species
    lm = np.arange(25)
    l = np.floor(np.sqrt(lm)).astype(int)
    assert np.all(block[0, 0][l % 2 == 1] == 0.0)
    assert np.all(block[0, 0][l == 0] != 0.0)


def test_only_present_species_and_the_centre_block_are_written():
    structures = [tiny_cell(), Structure([1, 1], [[0.1, 0.2, 0.3], [1.4, 1.1, 0.9]], np.eye(3) * 3.2)]
    out = core.compute_featomic_spherical(*batch_arrays(structures), SPECIES, kind=4, max_radial=1, max_angular=1)
    blocks = out.reshape(len(out), 2, 2, 8)
    numbers = np.concatenate([s.numbers for s in structures])
    for row, z in zip(blocks, numbers):
        centre = SPECIES.index(z)
        assert np.all(row[1 - centre] == 0.0)
    assert np.all(blocks[3:, :, 0] == 0.0)  # no oxygen in the second structure
    assert np.all(blocks[:3, :, :][np.arange(3), [0, 1, 1]].any(axis=-1))


# ---------------------------------------------------------------------------
# Invariances

INV = dict(kind=4, k_cutoff=3.3, max_radial=3, max_angular=3, density_width=0.6, exponent=1)


def invariants(out, n_atoms, S=2, N=4, L=4):
    """Per atom, species pair, l and (n, n'): sum over m of c c, invariant under rotations."""
    c = out.reshape(n_atoms, S, S, L * L, N)
    result = []
    for l in range(L):
        block = c[:, :, :, l * l:(l + 1) ** 2, :]
        result.append(np.einsum("aisxn,aitxm->aistnm", block, block))
    return np.stack(result, axis=-1)


def assert_close(actual, expected, tol=1e-11):
    np.testing.assert_allclose(actual, expected, rtol=0, atol=tol * max(1.0, float(np.max(np.abs(expected)))))


@pytest.mark.parametrize("exponent", [1, 3, 6])
def test_rotation_invariance(exponent):
    st = triclinic_two_species()
    R = rotation_matrix([0.3, -1.0, 0.6], 1.1)
    rotated = Structure(st.numbers, st.positions @ R.T, st.cell @ R.T)
    params = dict(INV, exponent=exponent)
    a = core.compute_featomic_spherical(*batch_arrays([st]), SPECIES, **params)
    b = core.compute_featomic_spherical(*batch_arrays([rotated]), SPECIES, **params)
    assert_close(invariants(b, 5), invariants(a, 5))
    assert not np.allclose(a, b)


def test_translation_wrapping_and_permutation():
    st = triclinic_two_species()
    base = core.compute_featomic_spherical(*batch_arrays([st]), SPECIES, **INV)
    shifted = Structure(st.numbers, st.positions + np.array([0.37, -1.2, 2.9]), st.cell)
    assert_close(core.compute_featomic_spherical(*batch_arrays([shifted]), SPECIES, **INV), base)
    wrapped = st.positions.copy()
    wrapped[2] += st.cell[0] - 2 * st.cell[2]
    moved = Structure(st.numbers, wrapped, st.cell)
    assert_close(core.compute_featomic_spherical(*batch_arrays([moved]), SPECIES, **INV), base)
    order = np.array([3, 0, 4, 2, 1])
    permuted = Structure(st.numbers[order], st.positions[order], st.cell)
    assert_close(core.compute_featomic_spherical(*batch_arrays([permuted]), SPECIES, **INV), base[order])


@pytest.mark.parametrize("exponent", [1, 4])
def test_supercell_rows_repeat(exponent):
    st = triclinic_two_species()
    big = supercell(st, (2, 1, 2))
    params = dict(INV, exponent=exponent)
    small = core.compute_featomic_spherical(*batch_arrays([st]), SPECIES, **params)
    large = core.compute_featomic_spherical(*batch_arrays([big]), SPECIES, **params)
    assert_close(large, np.tile(small, (4, 1)))


# ---------------------------------------------------------------------------
# Threads, caches, progress and cancellation

THREADS = dict(kind=4, k_cutoff=2.5, max_radial=4, max_angular=4, density_width=0.5, exponent=3)


def test_identical_for_every_thread_count():
    structures = rattled_mgo_like(5) + [cubic([], np.zeros((0, 3)), 4.0)]
    batch = batch_arrays(structures)
    results = [core.compute_featomic_spherical(*batch, SI_SPECIES, num_threads=t, **THREADS) for t in (1, 2, 3, 8, 0)]
    assert all(np.array_equal(results[0], r) for r in results[1:])
    single = [core.compute_featomic_spherical(*batch_arrays(structures[:1]), SI_SPECIES, num_threads=t, **THREADS)
              for t in (1, 4)]
    assert np.array_equal(single[0], single[1])
    assert np.array_equal(single[0], results[0][:8])


def test_a_supercell_in_many_vector_blocks_repeats_the_cell():
    # Two thousand reciprocal vectors: the per-worker tables run in several blocks, each
    # coefficient still summing every vector in order; the small cell needs one block.
    st = tiny_cell()
    params = dict(kind=4, k_cutoff=4.0, max_radial=1, max_angular=2, density_width=0.6, exponent=1)
    small = core.compute_featomic_spherical(*batch_arrays([st]), SPECIES, **params)
    large = core.compute_featomic_spherical(*batch_arrays([supercell(st, (5, 5, 5))]), SPECIES, **params)
    assert_close(large, np.tile(small, (125, 1)))


OTHER = dict(THREADS, density_width=0.8, exponent=1)
THIRD = dict(THREADS, radial_radius=4.0)


def test_cached_integrals_equal_a_fresh_process(tmp_path):
    batch = batch_arrays(rattled_mgo_like(2))
    first = core.compute_featomic_spherical(*batch, SI_SPECIES, **THREADS)
    other = core.compute_featomic_spherical(*batch, SI_SPECIES, **OTHER)  # same radial key, cache reused
    third = core.compute_featomic_spherical(*batch, SI_SPECIES, **THIRD)  # new key
    again = core.compute_featomic_spherical(*batch, SI_SPECIES, **THREADS)
    assert np.array_equal(first, again)
    assert not np.array_equal(first, third)
    np.savez(tmp_path / "batch.npz", *batch)
    script = (
        "import numpy as np, _orbiquant_core as core\n"
        f"d = np.load({str(tmp_path / 'batch.npz')!r}); b = [d[f'arr_{{i}}'] for i in range(5)]\n"
        f"np.save({str(tmp_path / 'other.npy')!r}, core.compute_featomic_spherical(*b, {SI_SPECIES!r}, **{OTHER!r}))\n"
        f"np.save({str(tmp_path / 'third.npy')!r}, core.compute_featomic_spherical(*b, {SI_SPECIES!r}, **{THIRD!r}))\n"
    )
    subprocess.run([sys.executable, "-c", script], check=True, cwd=Path(__file__).parent)
    assert np.array_equal(np.load(tmp_path / "other.npy"), other)
    assert np.array_equal(np.load(tmp_path / "third.npy"), third)


@pytest.mark.threads
def test_two_threads_keep_their_own_caches():
    batch = batch_arrays(rattled_mgo_like(2))
    expected = {name: core.compute_featomic_spherical(*batch, SI_SPECIES, num_threads=1, **params)
                for name, params in (("a", THREADS), ("b", THIRD))}
    failures = []

    def run(name, params):
        for _ in range(3):
            if not np.array_equal(core.compute_featomic_spherical(*batch, SI_SPECIES, num_threads=1, **params),
                                  expected[name]):
                failures.append(name)

    threads = [threading.Thread(target=run, args=("a", THREADS)), threading.Thread(target=run, args=("b", THIRD))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not failures


@pytest.mark.parametrize("name, args", [(BY_PAIR, PAIR_PARAMS), (SPHERICAL, LODE)])
def test_progress_and_an_earlier_cancel_is_forgotten(name, args):
    b = batch_dict()
    control = core.ComputeControl()
    control.cancel()
    getattr(core, name)(**b, species=SPECIES, **args, control=control)
    assert not control.cancelled()
    assert control.completed() == control.total() == 3


@pytest.mark.parametrize("name, args", [(BY_PAIR, dict(cutoff=3.9, max_radial=4, max_angular=4)),
                                        (SPHERICAL, dict(THREADS, num_threads=1))])
def test_cancel_during_the_walk(name, args):
    tiny = cubic([8], [[0.0, 0.0, 0.0]], 20.0)
    batch = batch_arrays([tiny] + rattled_mgo_like(1) * 400)
    control = core.ComputeControl()
    exc = cancel_once_started(lambda: getattr(core, name)(*batch, SI_SPECIES, control=control, **args), control)
    assert isinstance(exc, core.CancelledError), f"expected cancellation, got {type(exc)}"
    assert str(exc) == CANCELLED
    assert 0 < control.completed() < control.total() == 401
