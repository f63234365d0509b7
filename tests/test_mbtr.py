"""compute_mbtr: grid and species checks, block layouts, k1/k2/k3 against an independent
NumPy reference, global and local, weightings, normalisations, invariances, cancellation."""

import itertools

import numpy as np
import pytest
from scipy import special

import _orbiquant_core as core
from acsf_reference import Structure, batch_arrays, rotation_matrix, supercell, triclinic_two_species
from conftest import brute_force_neighbors


def mbtr(structures, species, control=None, **kw):
    return core.compute_mbtr(*batch_arrays(structures), species, control=control, **kw)


# ---------------------------------------------------------------------------
# Independent reference


class Params:
    def __init__(self, **kw):
        self.geometry = 1
        self.weighting = 1
        self.normalization = 0
        self.grid_min, self.grid_max, self.grid_sigma, self.grid_n = 0.0, 6.0, 0.1, 50
        self.normalize_gaussians = True
        self.scale, self.threshold, self.r_cut, self.sharpness = 0.5, 0.001, 6.0, 2.0
        self.local = False
        self.__dict__.update(kw)

    def kwargs(self):
        return dict(self.__dict__)


def ref_cutoff(p):
    base = p.r_cut if p.r_cut > 0 else 0.0
    if p.weighting == 1 and p.scale > 0:
        f = 0.5 if p.geometry in (3, 4) else 1.0
        with np.errstate(invalid="ignore"):
            first = -np.log(p.threshold) * f / p.scale
        rc = base if np.isnan(first) else max(first, base)  # a negative or NaN threshold sets none
        return rc if rc > 0 else p.grid_max
    return p.r_cut if p.r_cut > 0 else p.grid_max


def ref_weight(p, d1, d2=0.0, d3=0.0):
    if p.weighting == 1:
        w = np.exp(-p.scale * (d1 + d2 + d3))
        return 0.0 if w < p.threshold else w
    if p.weighting == 2:
        return 1.0 / d1**2 if d1 <= p.r_cut else 0.0
    if p.weighting == 3:
        if d1 > p.r_cut or d2 > p.r_cut:
            return 0.0
        m = p.sharpness
        g = lambda x: 1 + m * x ** (m + 1) - (m + 1) * x**m  # noqa: E731
        return g(min(1.0, d1 / p.r_cut)) * g(min(1.0, d2 / p.r_cut))
    return 1.0


def ref_gaussian(p, x, w):
    delta = (p.grid_max - p.grid_min) / (p.grid_n - 1)
    lo = p.grid_min - 0.5 * delta + delta * np.arange(p.grid_n)
    s = np.sqrt(2.0) * p.grid_sigma
    mean = (special.erf((lo + delta - x) / s) - special.erf((lo - x) / s)) * 0.5 / delta * w
    if not p.normalize_gaussians:
        mean = mean * p.grid_sigma * np.sqrt(2 * np.pi)
    if not (p.grid_min - 8 * p.grid_sigma <= x <= p.grid_max + 8 * p.grid_sigma):
        return np.zeros(p.grid_n)
    return mean


def pair(a, b, K):
    a, b = min(a, b), max(a, b)
    return a * K + b - a * (a + 1) // 2


def angle(p, c):
    c = np.clip(c, -1.0, 1.0)
    return c if p.geometry == 4 else np.degrees(np.arccos(c))


def reference(structure, species, p):
    S = len(species)
    sp = np.array([species.index(z) for z in structure.numbers])
    n = len(sp)
    ii, jj, shifts, vectors, d2 = brute_force_neighbors(structure.positions, structure.cell, ref_cutoff(p))
    d = np.sqrt(d2)
    keep = d > 1e-12
    ii, jj, shifts, vectors, d = ii[keep], jj[keep], shifts[keep], vectors[keep], d[keep]
    K = S + 1
    if p.geometry in (1, 2):
        blocks = K if p.local else S * K // 2
    else:
        blocks = K * (3 * S + 2) // 2 if p.local else S * S * K // 2
    rows = np.zeros((n if p.local else 1, blocks, p.grid_n))
    for i in range(n):
        mine = np.flatnonzero(ii == i)
        target = rows[i if p.local else 0]
        if p.geometry in (1, 2):
            for e in mine:
                home = not shifts[e].any()
                if not p.local and home and jj[e] < i:
                    continue
                w = ref_weight(p, d[e])
                if not p.local and not home:
                    w *= 0.5
                x = d[e] if p.geometry == 1 else 1.0 / d[e]
                block = sp[jj[e]] + 1 if p.local else pair(sp[i], sp[jj[e]], S)
                target[block] += ref_gaussian(p, x, w)
        else:
            for a, b in itertools.combinations(mine, 2):
                da, db = d[a], d[b]
                dab = np.linalg.norm(vectors[a] - vectors[b])
                w = ref_weight(p, da, db, dab)
                if w == 0:
                    continue
                sa, sb = sp[jj[a]], sp[jj[b]]
                cos_i = (da**2 + db**2 - dab**2) / (2 * da * db)
                if not p.local:
                    target[sp[i] * (S * K // 2) + pair(sa, sb, S)] += ref_gaussian(p, angle(p, cos_i), w)
                    continue
                T = K * (K + 1) // 2
                cos_a = (da**2 + dab**2 - db**2) / (2 * da * dab)
                cos_b = (db**2 + dab**2 - da**2) / (2 * db * dab)
                target[pair(sa + 1, sb + 1, K)] += ref_gaussian(p, angle(p, cos_i), w)
                target[T + sa * K + sb + 1] += ref_gaussian(p, angle(p, cos_a), w)
                target[T + sb * K + sa + 1] += ref_gaussian(p, angle(p, cos_b), w)
    return rows.reshape(len(rows), -1)


def assert_close(actual, expected, atol=1e-11):
    scale = max(1.0, float(np.max(np.abs(expected))))
    np.testing.assert_allclose(actual, expected, rtol=1e-9, atol=atol * scale)


def small_cell():
    """Three atoms of two species in a skewed cell, small enough for brute-force k3."""
    cell = np.array([[3.3, 0.0, 0.0], [0.8, 3.1, 0.0], [-0.4, 0.6, 3.6]])
    frac = np.array([[0.05, 0.1, 0.2], [0.55, 0.45, 0.15], [0.3, 0.7, 0.65]])
    return Structure([8, 1, 1], frac @ cell, cell)


# ---------------------------------------------------------------------------
# Checks and layout


@pytest.mark.parametrize(
    "structures, species, kw, message",
    [
        ([small_cell()], [8, 1], {"grid_n": 1}, "invalid MBTR grid: grid_n must be at least 2"),
        ([small_cell()], [8, 1], {"grid_min": 6.0}, "invalid MBTR grid: grid_min must be less than grid_max"),
        ([small_cell()], [8, 1], {"grid_sigma": 0.0}, "invalid MBTR grid: grid_sigma must be positive"),
        ([small_cell()], [8, 1, 0], {"grid_sigma": -1.0}, "invalid MBTR grid: grid_sigma must be positive"),
        ([], [], {}, "species must not be empty"),
        ([small_cell()], [8, 1, 0], {}, "species must contain unique positive atomic numbers"),
        ([small_cell()], [8, 1, 1], {"grid_n": 1}, "species must not contain duplicates"),
        ([small_cell()], [8], {"grid_n": 1}, "batch contains an atomic number outside calculator species: 1 (atom 1 in structure 0)"),
        ([small_cell()], [], {}, "batch contains an atomic number outside calculator species: 8 (atom 0 in structure 0)"),
        # A negative row width, refused before anything else, the species check included.
        ([small_cell()], [8, 1], {"grid_n": -3}, "invalid MBTR grid: grid_n must be at least 2"),
        ([small_cell()], [8], {"grid_n": -1}, "invalid MBTR grid: grid_n must be at least 2"),
        ([small_cell()], [8, 1], {"threshold": 0.0}, "neighbor cutoff must be finite and positive"),
    ],
)
def test_errors_in_order(structures, species, kw, message):
    with pytest.raises(ValueError) as err:
        mbtr(structures, species, **kw)
    assert str(err.value) == message


NAN = float("nan")
INF = float("inf")
R_CUT = "MBTR r_cut must be positive with weighting 2 or 3"
SHARPNESS = "MBTR sharpness must be positive with weighting 3"
BELOW_1 = "MBTR threshold must be below 1 with weighting 1 and a positive scale"
AT_MOST_1 = "MBTR threshold must be at most 1 with weighting 1 and scale 0"


@pytest.mark.parametrize(
    "kw, message",
    [
        # No distance is <= r_cut: every weight would be 0.
        (dict(weighting=2, r_cut=NAN), R_CUT),
        (dict(weighting=2, r_cut=0.0), R_CUT),
        (dict(weighting=2, r_cut=-1.0), R_CUT),
        (dict(weighting=3, r_cut=NAN), R_CUT),
        (dict(weighting=3, r_cut=-1.0, local=True), R_CUT),
        (dict(weighting=3, r_cut=0.0, geometry=3, grid_max=180.0), R_CUT),
        (dict(weighting=2, r_cut=-1.0, geometry=7), R_CUT),
        # g(x) = 1 + m x^(m+1) - (m+1) x^m is 0 everywhere for m = 0, not finite at 0 below.
        (dict(weighting=3, sharpness=0.0), SHARPNESS),
        (dict(weighting=3, sharpness=-0.5, geometry=4, grid_min=-1.0, grid_max=1.0), SHARPNESS),
        # exp(-scale (d1 + d2 + d3)) < 1 at every distance: nothing reaches the threshold.
        (dict(weighting=1, threshold=1.0), BELOW_1),
        (dict(weighting=1, threshold=2.0), BELOW_1),
        (dict(weighting=1, threshold=INF, scale=1e-3), BELOW_1),
        (dict(weighting=1, threshold=1.5, scale=0.0), AT_MOST_1),
        # After the finiteness rules, before the bounds and the cancel test.
        (dict(weighting=2, r_cut=0.0, sharpness=NAN), "MBTR sharpness must be finite"),
        (dict(weighting=1, threshold=2.0, scale=INF), "MBTR scale must be finite"),
        (dict(weighting=2, r_cut=0.0, grid_n=200000), R_CUT),
        (dict(weighting=2, r_cut=0.0, grid_sigma=0.0), "invalid MBTR grid: grid_sigma must be positive"),
    ],
)
def test_weightings_that_weigh_nothing_are_refused(kw, message):
    for control in (None, core.ComputeControl()):
        if control is not None:
            control.cancel()
        with pytest.raises(ValueError) as err:
            mbtr([small_cell()], [8, 1], control=control, **kw)
        assert str(err.value) == message


@pytest.mark.parametrize("bad", [NAN, 0.0, -1.0])
def test_r_cut_not_positive_keeps_the_meanings_of_the_cutoff_rule(bad):
    s = small_cell()
    grid = dict(grid_max=4.5, grid_n=40)
    # Unity: the search falls back to grid_max.
    unity = mbtr([s], [8, 1], weighting=0, r_cut=bad, **grid)
    np.testing.assert_array_equal(unity, mbtr([s], [8, 1], weighting=0, r_cut=4.5, **grid))
    assert unity.max() > 1.0
    # Exponential: the threshold alone sets the cutoff; r_cut weighs nothing.
    for geometry in (1, 3):
        kw = dict(grid, geometry=geometry, weighting=1, scale=0.8, local=geometry == 3)
        if geometry == 3:
            kw.update(grid_max=180.0, grid_sigma=4.0)
        rows = mbtr([s], [8, 1], r_cut=bad, **kw)
        np.testing.assert_array_equal(rows, mbtr([s], [8, 1], r_cut=1e-3, **kw))
        if geometry == 1:
            assert_close(rows, reference(s, [8, 1], Params(r_cut=bad, **kw)))
        assert rows.min() >= 0.0 and rows.max() > 1e-3
    # k1 weighs every atom 1 whatever the weighting and r_cut.
    k1 = dict(geometry=0, grid_min=0.0, grid_max=10.0, grid_sigma=0.3, grid_n=20)
    np.testing.assert_array_equal(mbtr([s], [8, 1], weighting=2, r_cut=bad, **k1),
                                  mbtr([s], [8, 1], weighting=0, **k1))


@pytest.mark.parametrize("threshold", [NAN, -1.0])
def test_negative_or_nan_threshold_keeps_every_exponential_weight_within_r_cut(threshold):
    p = Params(geometry=1, weighting=1, threshold=threshold, r_cut=4.0, grid_n=40, grid_max=4.5, grid_sigma=0.15,
               scale=0.8)
    s = small_cell()
    assert ref_cutoff(p) == 4.0
    assert_close(mbtr([s], [8, 1], **p.kwargs()), reference(s, [8, 1], p))


def test_scale_zero_or_negative_thresholds_that_select_are_kept():
    s = small_cell()
    grid = dict(grid_max=4.5, grid_n=40, r_cut=4.0)
    # Scale 0: every weight is exactly 1, which a threshold of 1 keeps.
    np.testing.assert_array_equal(mbtr([s], [8, 1], weighting=1, scale=0.0, threshold=1.0, **grid),
                                  mbtr([s], [8, 1], weighting=0, **grid))
    # A negative scale: weights grow with the distance, a threshold of 2 keeps the far pairs only.
    p = Params(geometry=1, weighting=1, scale=-0.25, threshold=2.0, grid_sigma=0.1, **grid)
    rows = mbtr([s], [8, 1], **p.kwargs())
    assert rows.max() > 0.1
    assert_close(rows, reference(s, [8, 1], p))


def test_cancelled_control_before_the_call():
    control = core.ComputeControl()
    control.cancel()
    with pytest.raises(core.CancelledError):
        mbtr([small_cell()], [8, 1], control=control)
    with pytest.raises(ValueError, match="^invalid MBTR grid: grid_n must be at least 2$"):  # checks come first
        mbtr([small_cell()], [8, 1], control=control, grid_n=1)
    control = core.ComputeControl()
    mbtr([small_cell()] * 3, [8, 1], control=control, geometry=0)
    assert (control.completed(), control.total()) == (3, 3)


@pytest.mark.parametrize(
    "geometry, local, blocks",
    [(0, False, 3), (0, True, 3), (1, False, 6), (2, True, 4), (3, False, 18), (4, True, 22), (7, False, 18)],
)
def test_shapes(geometry, local, blocks):
    s = small_cell()
    s = Structure([8, 1, 26], s.positions, s.cell)
    out = mbtr([s, s], [8, 1, 26], geometry=geometry, local=local, grid_n=7)
    assert out.shape == (6 if local else 2, 7 * blocks)


def test_one_atom_sees_six_images_at_half_weight():
    one = Structure([8], [[0.0, 0.0, 0.0]], np.eye(3) * 2.0)
    out = mbtr([one], [8], geometry=1, weighting=0, r_cut=2.5, grid_n=200)
    delta = 6.0 / 199
    assert out.sum() * delta == pytest.approx(3.0, rel=1e-12)
    assert 2.0 - delta <= 6.0 * np.argmax(out[0]) / 199 <= 2.0 + delta


def test_species_order_and_home_pair_counted_once():
    """Species [8, 1]: blocks (O,O), (O,H), (H,H). An O-H pair 1 Å apart in a big cell,
    unit weights: only block (O,H) is filled, with total weight 1."""
    s = Structure([1, 8], [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]], np.eye(3) * 20.0)
    out = mbtr([s], [8, 1], geometry=1, weighting=0, r_cut=3.0, grid_n=100).reshape(3, 100)
    delta = 6.0 / 99
    assert not out[0].any() and not out[2].any()
    assert out[1].sum() * delta == pytest.approx(1.0, rel=1e-12)


def test_peak_heights_without_gaussian_normalisation():
    s = Structure([8, 8], [[0.0, 0.0, 0.0], [1.5, 0.0, 0.0]], np.eye(3) * 20.0)
    out = mbtr([s], [8], geometry=1, weighting=0, r_cut=3.0, grid_min=0.0, grid_max=3.0, grid_n=3001,
               normalize_gaussians=False, grid_sigma=0.2)
    assert out[0, 1500] == pytest.approx(1.0, rel=1e-5)


# ---------------------------------------------------------------------------
# Values against the reference


@pytest.mark.parametrize("geometry", [1, 2])
@pytest.mark.parametrize("weighting", [0, 1, 2, 3])
@pytest.mark.parametrize("local", [False, True])
def test_k2_agrees_with_reference(geometry, weighting, local):
    p = Params(geometry=geometry, weighting=weighting, local=local, r_cut=4.0, grid_n=40,
               grid_max=4.5 if geometry == 1 else 2.0, grid_sigma=0.15, scale=0.8)
    s = small_cell()
    assert_close(mbtr([s], [8, 1], **p.kwargs()), reference(s, [8, 1], p))


@pytest.mark.parametrize("geometry", [3, 4])
@pytest.mark.parametrize("weighting", [1, 3])
@pytest.mark.parametrize("local", [False, True])
def test_k3_agrees_with_reference(geometry, weighting, local):
    grid = dict(grid_min=0.0, grid_max=180.0, grid_sigma=4.0) if geometry == 3 else \
        dict(grid_min=-1.0, grid_max=1.0, grid_sigma=0.05)
    p = Params(geometry=geometry, weighting=weighting, local=local, r_cut=3.5, grid_n=30, scale=1.2, **grid)
    s = small_cell()
    # Straight angles (an atom's two opposite images) sit where acos amplifies rounding.
    assert_close(mbtr([s], [8, 1], **p.kwargs()), reference(s, [8, 1], p), atol=1e-8 if geometry == 3 else 1e-11)


def test_unknown_geometry_takes_the_k3_layout():
    s = small_cell()
    kw = dict(r_cut=3.5, grid_min=0.0, grid_max=180.0, grid_sigma=4.0, grid_n=20, scale=1.2)
    assert not mbtr([s], [8, 1], geometry=9, **kw).any()
    np.testing.assert_array_equal(mbtr([s], [8, 1], geometry=9, local=True, **kw),
                                  mbtr([s], [8, 1], geometry=3, local=True, **kw))


def test_local_k1_rows_hold_each_atoms_own_term():
    """More structures than atoms (empty structures in between) must stay inside the result."""
    s = Structure([8, 1], [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]], np.eye(3) * 5.0)
    empty = Structure(np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3) * 5.0)
    kw = dict(geometry=0, grid_min=0.0, grid_max=10.0, grid_n=11, grid_sigma=0.3)
    out = mbtr([empty, s, empty, empty], [8, 1], local=True, **kw)
    glob = mbtr([s], [8, 1], **kw)
    assert out.shape == (2, 22)
    np.testing.assert_allclose(out.sum(axis=0), glob[0], rtol=1e-14)
    assert not out[0, 11:].any() and not out[1, :11].any()
    assert np.argmax(out[0, :11]) == 8 and np.argmax(out[1, 11:]) == 1


# ---------------------------------------------------------------------------
# Normalisations


def test_normalisations_by_hand():
    s = small_cell()
    kw = dict(geometry=1, weighting=1, r_cut=4.0, grid_n=30, grid_max=4.5, scale=0.8)
    raw = mbtr([s], [8, 1], **kw)
    np.testing.assert_allclose(mbtr([s], [8, 1], normalization=1, **kw), raw / np.linalg.norm(raw), rtol=1e-14)
    np.testing.assert_allclose(mbtr([s], [8, 1], normalization=2, **kw), raw / 3.0, rtol=1e-14)
    local = mbtr([s], [8, 1], local=True, **kw)
    np.testing.assert_allclose(mbtr([s], [8, 1], local=True, normalization=2, **kw), local / 3.0, rtol=1e-14)
    np.testing.assert_array_equal(mbtr([s], [8, 1], local=True, normalization=3, **kw), local)
    # One O and two H: P(O,O) = 0.5 (block unchanged... scaled by V/(2 pi)), P(O,H) = 2, P(H,H) = 2.
    V = abs(np.linalg.det(s.cell))
    factors = np.repeat([V / (0.5 * 4 * np.pi), V / (2 * 4 * np.pi), V / (2 * 4 * np.pi)], 30)
    np.testing.assert_allclose(mbtr([s], [8, 1], normalization=3, **kw), raw * factors, rtol=1e-13)
    # A species with no atoms leaves its blocks unchanged.
    three = mbtr([s], [8, 1, 26], normalization=3, **kw).reshape(6, 30)
    plain = mbtr([s], [8, 1, 26], **kw).reshape(6, 30)
    np.testing.assert_array_equal(three[[2, 4, 5]], plain[[2, 4, 5]])
    k3 = dict(geometry=4, weighting=1, r_cut=3.5, grid_min=-1.0, grid_max=1.0, grid_sigma=0.05, grid_n=20, scale=1.2)
    raw3 = mbtr([s], [8, 1], **k3).reshape(6, 20)
    norm3 = mbtr([s], [8, 1], normalization=3, **k3).reshape(6, 20)
    counts = {0: 1.0, 1: 2.0}
    blocks = [(c, a, b) for c in range(2) for a in range(2) for b in range(a, 2)]
    for k, (c, a, b) in enumerate(blocks):
        np.testing.assert_allclose(norm3[k], raw3[k] * V / (counts[c] * counts[a] * counts[b]), rtol=1e-13)


# ---------------------------------------------------------------------------
# Invariances


@pytest.mark.parametrize("geometry", [1, 3])
def test_invariances(geometry):
    kw = dict(geometry=geometry, r_cut=3.5, grid_n=40, scale=1.0,
              grid_max=6.0 if geometry == 1 else 180.0, grid_sigma=0.1 if geometry == 1 else 3.0)
    s = triclinic_two_species()
    base = mbtr([s], [8, 1], normalization=2, **kw)
    R = rotation_matrix([0.2, 0.9, -0.4], 2.3)
    perm = np.array([2, 4, 0, 1, 3])
    cases = [
        Structure(s.numbers, s.positions @ R.T, s.cell @ R.T),
        Structure(s.numbers, s.positions + np.array([1.3, -0.2, 7.7]), s.cell),
        Structure(s.numbers[perm], s.positions[perm], s.cell),
        supercell(s, (2, 1, 1)),
    ]
    for other in cases:
        np.testing.assert_allclose(mbtr([other], [8, 1], normalization=2, **kw), base, rtol=1e-9, atol=1e-12)
    local = mbtr([s], [8, 1], local=True, **kw)
    np.testing.assert_allclose(mbtr([cases[2]], [8, 1], local=True, **kw), local[perm], rtol=1e-9, atol=1e-12)
