"""MtpCalculator with MLIP-4 JSON potentials: format detection, properties, syntax and
schema messages, the descriptor rows against an independent NumPy contraction of the
moment tensors, orthonormalisation, invariances, errors and cancellation."""

import json
import string

import numpy as np
import pytest

import _orbiquant_core as core
from acsf_reference import Structure, batch_arrays, rotation_matrix, supercell
from conftest import brute_force_neighbors, random_structure, triclinic_cell

CHEBYSHEV = ["RadialBasisChebyshev", {"basis_size": 3, "mindist": 1.0, "maxdist": 4.5}]

# Scalars of two labels: single vertices, pairs, a chain, a triangle and rank-3 pairs.
TWO_SPECIES_BASIS = [
    [0, 0],
    [1, 0],
    [0, 1, 1, 1, 1, 1],
    [1, 1, 2, 2, 2, 2],
    [0, 0, 0, 1, 1, 0, 1, 2, 1, 0, 1, 1],
    [0, 1, 0, 2, 1, 1, 1, 2, 1, 1, 1, 2],
    [0, 0, 3, 3, 3, 3],
    [1, 0, 1, 1, 1, 1],
    [0, 0, 2, 1, 1, 1],  # rank 1: planned, no output
]


def vertex_count(function):
    return int(round((np.sqrt(4 * len(function) + 1) - 1) / 2))


def labels_of(function):
    return function[: vertex_count(function)]


def matrix_of(function):
    n = vertex_count(function)
    return np.array(function[n:]).reshape(n, n)


def rank_of(function):
    m = matrix_of(function)
    return int(np.trace(m) - 2 * np.triu(m, 1).sum())


def document(species, basis, radial=CHEBYSHEV, params=None, is_orth=False, hypers=(1.0,), seed=0):
    s = len(species)
    labels = max((max(labels_of(f)) for f in basis), default=-1) + 1
    b = radial[1]["basis_size"]
    if params is None:
        params = np.random.default_rng(seed).uniform(-1.0, 1.0, s * s * labels * b + len(basis) + s).tolist()
    return {"PairDescriptorPot": {"species_order": list(species), "params": list(params), "hypers": list(hypers),
                                  "radial_basis": radial,
                                  "mtp_basis": {"is_orth": is_orth, "basis_functions": basis}}}


def write(tmp_path, content, name="pot.json"):
    path = tmp_path / name
    if isinstance(content, (dict, list)):
        content = json.dumps(content)
    path.write_bytes(content.encode() if isinstance(content, str) else content)
    return str(path)


def calculator(path, species, num_threads=0):
    o = core.MtpOptions()
    o.species = list(species)
    o.potential_path = path
    o.num_threads = num_threads
    return core.MtpCalculator(o)


def load_error(tmp_path, content):
    """The exception type and message of a load; a ValueError must name the file first."""
    path = write(tmp_path, content)
    with pytest.raises((ValueError, IndexError)) as info:
        calculator(path, [8])
    message = str(info.value)
    if info.type is ValueError:
        prefix = f"invalid MLIP-4 MTP potential '{path}': "
        assert message.startswith(prefix), message
        message = message[len(prefix):]
    return info.type, message


# ---------------------------------------------------------------------------
# Independent reference: brute-force neighbours, the Chebyshev radial basis, full moment
# tensors sum_j f_mu(r_j) u_j^(x k) and one einsum per basis function.


def chebyshev_values(r, radial):
    p = radial[1]
    d = r - p["maxdist"]
    s = (2 * r - (p["mindist"] + p["maxdist"])) / (p["maxdist"] - p["mindist"])
    values = np.polynomial.chebyshev.chebvander(s, p["basis_size"] - 1) * d * d
    return np.where(r < p["maxdist"], values, 0.0)


def reference_rows(structures, doc, species):
    pot = doc["PairDescriptorPot"]
    radial, params = pot["radial_basis"], np.asarray(pot["params"])
    scaling = pot["hypers"][0] if pot["hypers"] else 1.0
    basis = sorted({tuple(f) for f in pot["mtp_basis"]["basis_functions"]}, key=lambda f: (vertex_count(f), f))
    scalars = [f for f in basis if rank_of(f) == 0]
    s = len(species)
    r_count = max(max(labels_of(f)) for f in basis) + 1
    b = radial[1]["basis_size"]
    cutoff = radial[1]["maxdist"]
    max_rank = max(int(matrix_of(f).diagonal().max()) for f in basis)
    rows = []
    for st in structures:
        i, j, shifts, vectors, d2 = brute_force_neighbors(st.positions, st.cell, cutoff)
        for a in range(len(st.numbers)):
            ia = species.index(int(st.numbers[a]))
            moments = {}
            for mu in range(r_count):
                for k in range(max_rank + 1):
                    moments[mu, k] = np.zeros((3,) * k)
            for e in np.flatnonzero(i == a):
                if j[e] == a and not shifts[e].any():
                    continue
                r = np.sqrt(d2[e])
                if r <= 0 or r > cutoff:
                    continue
                js = species.index(int(st.numbers[j[e]]))
                bv = chebyshev_values(np.array([r]), radial)[0]
                u = vectors[e] / r
                for mu in range(r_count):
                    start = ((s * ia + js) * r_count + mu) * b
                    f = np.dot(bv, params[start : start + b]) * scaling
                    t = np.array(f)
                    for k in range(max_rank + 1):
                        moments[mu, k] = moments[mu, k] + t
                        t = np.multiply.outer(t, u)
            row = []
            for fn in scalars:
                labels, m = labels_of(fn), matrix_of(fn)
                n = len(labels)
                subs = [[] for _ in range(n)]
                letters = iter(string.ascii_letters)
                for u_ in range(n):
                    for w in range(u_ + 1, n):
                        for _ in range(m[u_, w]):
                            c = next(letters)
                            subs[u_].append(c)
                            subs[w].append(c)
                operands = [moments[labels[v], int(m[v, v])] for v in range(n)]
                row.append(np.einsum(",".join("".join(x) for x in subs) + "->", *operands))
            rows.append(row)
    return np.array(rows).reshape(-1, len(scalars))


def two_species_structures():
    a = Structure(*random_structure(triclinic_cell(), 7, species=(8, 14), seed=3))
    cubic = np.eye(3) * 3.9
    b = Structure(*random_structure(cubic, 4, species=(14, 8), seed=5))
    return [a, b]


# ---------------------------------------------------------------------------


def test_rows_match_the_numpy_contraction_of_moment_tensors(tmp_path):
    species = [8, 14]
    doc = document([8, 14], TWO_SPECIES_BASIS, hypers=(1.7,))
    calc = calculator(write(tmp_path, doc), species)
    structures = two_species_structures()
    rows = calc.compute(*batch_arrays(structures))
    expected = reference_rows(structures, doc, species)
    assert rows.shape == expected.shape == (11, 8)
    assert calc.feature_count == 8
    np.testing.assert_allclose(rows, expected, rtol=1e-10, atol=1e-10 * np.abs(expected).max())
    # The same rows on one thread.
    np.testing.assert_array_equal(calculator(write(tmp_path, doc), species, num_threads=1)
                                  .compute(*batch_arrays(structures)), rows)


def test_properties_and_format_detection(tmp_path):
    doc = document([8, 14], TWO_SPECIES_BASIS)
    for prefix in ["", "\n\n  \t", "\r\n"]:
        calc = calculator(write(tmp_path, prefix + json.dumps(doc)), [8, 14])
        assert calc.official_model and calc.official_mlip4
        assert calc.official_format == "MLIP-4"
        assert calc.official_alpha_moment_mapping == []
        assert calc.official_min_dist == 1.0 and calc.official_max_dist == 4.5
        assert calc.official_radial_basis_size == 3
        assert calc.official_radial_funcs_count == 2
        assert calc.official_radial_basis_type == "RadialBasisChebyshev"
        assert calc.feature_count == 8
        assert calc.species == [8, 14]
    wrapped = calculator(write(tmp_path, ["AnyClassName", doc]), [8, 14])
    assert wrapped.feature_count == 8
    damped = document([8], [[0, 0]], radial=["RadialBasisVdwDamped", {"basis_size": 2, "cutoff": 3.5}])
    calc = calculator(write(tmp_path, damped), [8])
    assert (calc.official_radial_basis_type, calc.official_min_dist, calc.official_max_dist) == \
        ("RadialBasisVdwDamped", 0.0, 3.5)


@pytest.mark.parametrize(
    "text, message",
    [
        ("{", "invalid MLIP-4 JSON at byte 1: expected '\"'"),
        ("[1 2]", "invalid MLIP-4 JSON at byte 3: expected ','"),
        ("  [1,]", "invalid MLIP-4 JSON at byte 5: expected a number"),
        ("{} x", "invalid MLIP-4 JSON at byte 3: trailing characters"),
        ("[tru]", "invalid MLIP-4 JSON at byte 1: invalid literal"),
        ("[-]", "invalid MLIP-4 JSON at byte 2: invalid number"),
        ('["\\x"]', "invalid MLIP-4 JSON at byte 4: invalid string escape"),
        ("[" * 600, "invalid MLIP-4 JSON at byte 512: nesting too deep"),
        ("[{}, {}]", "MLIP-4 potential JSON must be an object or [class, object]"),
        ("{}", "MLIP-4 JSON is missing key 'pair_descriptor_pot'"),
    ],
)
def test_syntax_and_shape_messages(tmp_path, text, message):
    assert load_error(tmp_path, text) == (ValueError, message)


RADIAL = "invalid MLIP-4 radial basis parameters"
DAMPED = "invalid MLIP-4 RadialBasisVdwDamped parameters"
LABEL = "MLIP-4 basis function label must be less than 2147483647"


def with_changes(pot=None, basis=None, radial=None):
    doc = document([8], [[0, 0], [0, 0, 1, 1, 1, 1]])
    doc["PairDescriptorPot"].update(pot or {})
    doc["PairDescriptorPot"]["mtp_basis"].update(basis or {})
    if radial is not None:
        doc["PairDescriptorPot"]["radial_basis"] = radial
    return doc


@pytest.mark.parametrize(
    "doc, message",
    [
        (with_changes(pot={"species_order": [1.5]}), "MLIP-4 JSON value is not an integer"),
        (with_changes(pot={"species_order": [True]}), "MLIP-4 JSON value is not a finite number"),
        (with_changes(pot={"params": [1.0] * 3}), "MLIP-4 MTP params is shorter than the parsed descriptor basis"),
        (with_changes(radial=["RadialBasisChebyshev"]), "invalid MLIP-4 radial_basis JSON"),
        (with_changes(radial=["RadialBasisGauss", {"basis_size": 3, "mindist": 1, "maxdist": 4}]),
         "unsupported native MLIP-4 radial basis JSON class"),
        (with_changes(radial=["RadialBasisCinf", {"basis_size": 3, "mindist": 4, "maxdist": 4.5}]),
         f"{RADIAL}: RadialBasisCinf needs mindist <= 0.8 maxdist"),
        (with_changes(radial=["RadialBasisChebyshev", {"basis_size": 0, "mindist": 1, "maxdist": 4}]),
         f"{RADIAL}: size must be in 1..21"),
        (with_changes(radial=["RadialBasisVdw", {"basis_size": 22, "mindist": -1, "maxdist": 4}]),
         f"{RADIAL}: size must be in 1..21"),
        (with_changes(radial=["RadialBasisChebyshev", {"basis_size": 3, "mindist": -1, "maxdist": -2}]),
         f"{RADIAL}: mindist must not be negative"),
        (with_changes(radial=["RadialBasisChebyshev", {"basis_size": 3, "mindist": 4, "maxdist": 4}]),
         f"{RADIAL}: maxdist must be greater than mindist"),
        (with_changes(radial=["RadialBasisVdwDamped", {"basis_size": 3, "cutoff": 4}]),
         f"{DAMPED}: size must be 1 or 2"),
        (with_changes(radial=["RadialBasisVdwDamped", {"basis_size": 0, "cutoff": 0, "params": [1.0]}]),
         f"{DAMPED}: size must be 1 or 2"),
        (with_changes(radial=["RadialBasisVdwDamped", {"basis_size": 2, "cutoff": 0, "params": [1.0]}]),
         f"{DAMPED}: cutoff must be positive"),
        (with_changes(radial=["RadialBasisVdwDamped", {"basis_size": 2, "cutoff": 4, "params": [1.0]}]),
         f"{DAMPED}: params must hold at least 2 values"),
        (with_changes(basis={"is_orth": "yes"}), "MLIP-4 JSON value is not a boolean"),
        (with_changes(basis={"basis_functions": [[0]]}), "MLIP-4 basis function has a nonsquare tensor matrix"),
        (with_changes(basis={"basis_functions": [[0, -1]]}), "MLIP-4 basis function contains a negative index"),
        (with_changes(basis={"basis_functions": [7]}), "MLIP-4 mtp_basis entry must be an integer array"),
        (with_changes(basis={"basis_functions": [[0] * 90]}), "MLIP-4 basis function has too many vertices"),
        (with_changes(basis={"basis_functions": [[0, 0, 1, 2, 0, 1]]}),
         "MLIP-4 basis function has an invalid contraction matrix"),
        (with_changes(basis={"basis_functions": [[2147483646, 0]]}),
         "MLIP-4 MTP params is shorter than the parsed descriptor basis"),
        # a label whose radial function count would not be an int32, before any planning
        (with_changes(basis={"basis_functions": [[2147483647, 0]]}), LABEL),
        (with_changes(basis={"basis_functions": [[2147483647, 2]]}), LABEL),
        (with_changes(basis={"basis_functions": [[0, 0], [2147483647, 0, 0, 1, 1, 1]]}), LABEL),
    ],
)
def test_schema_messages(tmp_path, doc, message):
    assert load_error(tmp_path, doc) == (ValueError, message)


def test_missing_lower_rank_monomial_is_an_index_error(tmp_path):
    assert load_error(tmp_path, document([8], [[0, 2]])) == (IndexError, "map::at")


def test_missing_file_uses_the_text_format_wording(tmp_path):
    path = str(tmp_path / "absent.json")
    with pytest.raises(ValueError, match="^invalid MLIP-2 MTP potential '.*absent.json': cannot open file$"):
        calculator(path, [8])


def test_orthonormalisation_drops_a_dependent_function(tmp_path):
    basis = [[0, 1, 1, 1, 1, 1], [1, 0, 1, 1, 1, 1], [0, 0]]
    structures = two_species_structures()
    plain = calculator(write(tmp_path, document([8, 14], basis), "a.json"), [8, 14])
    orth = calculator(write(tmp_path, document([8, 14], basis, is_orth=True), "b.json"), [8, 14])
    assert (plain.feature_count, orth.feature_count) == (3, 2)
    p = plain.compute(*batch_arrays(structures))
    o = orth.compute(*batch_arrays(structures))
    # Keys sort [0, 0] first, then [0, 1, ...], then [1, 0, ...]: the last one is the duplicate.
    np.testing.assert_array_equal(p[:, 1], p[:, 2])
    np.testing.assert_array_equal(o, p[:, :2])


def test_rotation_permutation_and_supercell_invariance(tmp_path):
    species = [8, 14]
    calc = calculator(write(tmp_path, document(species, TWO_SPECIES_BASIS)), species)
    base = two_species_structures()[0]
    rows = calc.compute(*batch_arrays([base]))
    q = rotation_matrix([0.3, -1.0, 0.6], 1.1)
    rotated = Structure(base.numbers, base.positions @ q.T, base.cell @ q.T)
    np.testing.assert_allclose(calc.compute(*batch_arrays([rotated])), rows, rtol=1e-10, atol=1e-11)
    order = np.random.default_rng(1).permutation(len(base.numbers))
    permuted = Structure(base.numbers[order], base.positions[order], base.cell)
    np.testing.assert_allclose(calc.compute(*batch_arrays([permuted])), rows[order], rtol=1e-11, atol=1e-12)
    big = calc.compute(*batch_arrays([supercell(base, (2, 1, 2))]))
    np.testing.assert_allclose(big, np.tile(rows, (4, 1)), rtol=1e-10, atol=1e-11)


def test_compute_checks_and_errors(tmp_path):
    path = write(tmp_path, document([8, 14], TWO_SPECIES_BASIS))
    structures = two_species_structures()
    with pytest.raises(ValueError, match="^MLIP-4 potential species_order does not match calculator species$"):
        calculator(path, [8]).compute(*batch_arrays(structures))
    # Species positions come from the calculator, not from species_order.
    swapped = calculator(path, [14, 8]).compute(*batch_arrays(structures))
    assert swapped.shape == (11, 8)
    outside = Structure(np.array([8, 26]), np.array([[0.0, 0, 0], [1.2, 0.3, 0.1]]), np.eye(3) * 6)
    with pytest.raises(ValueError, match="^batch contains an atomic number outside MLIP-4 species_order$"):
        calculator(path, [8, 14]).compute(*batch_arrays([structures[0], outside]))
    with pytest.raises(ValueError, match="^species must not contain duplicates$"):
        calculator(path, [8, 8]).compute(*batch_arrays(structures))


def test_empty_basis_and_empty_batch(tmp_path):
    empty = calculator(write(tmp_path, document([8, 14], [], params=[0.0, 0.0])), [8, 14])
    assert empty.feature_count == 0 and empty.official_radial_funcs_count == 0
    rows = empty.compute(*batch_arrays(two_species_structures()))
    assert rows.shape == (11, 0) and rows.dtype == np.float64
    calc = calculator(write(tmp_path, document([8, 14], TWO_SPECIES_BASIS), "b.json"), [8, 14])
    numbers, positions, cells, pbc, offsets = batch_arrays([])
    assert calc.compute(numbers, positions, cells, pbc, offsets).shape == (0, 8)


def test_cancelled_control_ends_the_call_and_counts_nothing(tmp_path):
    calc = calculator(write(tmp_path, document([8, 14], TWO_SPECIES_BASIS)), [8, 14])
    control = core.ComputeControl()
    control.cancel()
    with pytest.raises(core.CancelledError):
        calc.compute(*batch_arrays(two_species_structures()), control=control)
    assert control.completed() == 0
    # Also for a batch without atoms, and before a repeated species is reported.
    with pytest.raises(core.CancelledError):
        calc.compute(*batch_arrays([]), control=control)
    path = write(tmp_path, document([8, 14], TWO_SPECIES_BASIS), "c.json")
    with pytest.raises(core.CancelledError):
        calculator(path, [8, 8]).compute(*batch_arrays(two_species_structures()), control=control)
    fresh = core.ComputeControl()
    calc.compute(*batch_arrays(two_species_structures()), control=fresh)
    calc.compute(*batch_arrays(two_species_structures()), control=fresh)
    assert (fresh.completed(), fresh.total()) == (4, 0)


def test_hostile_documents_are_refused(tmp_path):
    cases = [
        "[" * 100000,
        '{"a":' * 100000,
        json.dumps(document([8], [[2147483646, 0]], params=[0.5] * 100)),
        json.dumps(document([8], [[0, 12], [0, 10], [0, 8], [0, 6], [0, 4], [0, 2], [0, 0], [0, 0, 12, 0, 0, 12]],
                            params=[0.5] * 100)),
        '["' + "x" * 1000000 + '", 5]',
    ]
    for text in cases:
        with pytest.raises(ValueError):
            calculator(write(tmp_path, text), [8])


# ---------------------------------------------------------------------------
# Values that cannot be rows


@pytest.mark.parametrize("number", ["1e400", "-1e999"])
def test_numbers_beyond_the_doubles_are_refused_at_load(tmp_path, number):
    text = json.dumps(document([8], [[0, 0]])).replace('"params": [', '"params": [' + number + ", ", 1)
    kind, message = load_error(tmp_path, text)
    assert kind is ValueError
    assert message.startswith("invalid MLIP-4 JSON at byte ") and message.endswith(": invalid number")


@pytest.mark.parametrize("num_threads", [1, 0, 3])
@pytest.mark.parametrize("index", [0, 2])
def test_rows_that_overflow_are_refused_naming_the_file(tmp_path, num_threads, index):
    species = [8, 14]
    doc = document(species, TWO_SPECIES_BASIS)
    structures = two_species_structures()
    # Entries 0 and 2 are radial coefficients of the O-O pair (label 0, basis functions 0 and 2).
    doc["PairDescriptorPot"]["params"][index] = 1e308  # finite, but its products are not
    path = write(tmp_path, doc, "overflowing.json")
    calc = calculator(path, species, num_threads)
    with pytest.raises(ValueError) as info:
        calc.compute(*batch_arrays(structures))
    assert str(info.value) == (f"invalid MLIP-4 MTP potential '{path}': descriptor values are not finite "
                               "(its values overflow)")
    # The rows are checked, not the file: a batch that never meets the pair gets its rows.
    silicon = [Structure(np.full_like(s.numbers, 14), s.positions, s.cell) for s in structures]
    np.testing.assert_allclose(calc.compute(*batch_arrays(silicon)), reference_rows(silicon, doc, species),
                               rtol=1e-10, atol=1e-10)
    # Large values that do not overflow are rows as any others.
    doc["PairDescriptorPot"]["params"][index] = 1e20
    out = calculator(write(tmp_path, doc, "large.json"), species, num_threads).compute(*batch_arrays(structures))
    expected = reference_rows(structures, doc, species)
    assert np.all(np.isfinite(out)) and np.abs(out).max() > 1e20
    np.testing.assert_allclose(out, expected, rtol=1e-9, atol=1e-9 * np.abs(expected).max())
