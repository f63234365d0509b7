"""The shell every calculator shares: construction, close and closed, read-only properties,
the mutex held for a whole computation, progress and cancellation, with each family's
documented differences stated once in DIFFERENCES."""

import threading
import time
from collections import namedtuple
from dataclasses import dataclass, field

import numpy as np
import pytest

import _orbiquant_core as core
from acsf_reference import Structure, batch_arrays, supercell, triclinic_two_species
from conftest import cancel_once_started, wait_for
from mtp_reference import invariant_potential, mlip2_text
from nep_reference import ModelParams, write_model

CANCELLED = "descriptor computation cancelled"
SPECIES = [8, 1]  # the species of triclinic_two_species, in calculator order


def record(options, values):
    for key, value in values.items():
        setattr(options, key, value)
    return options


# ---------------------------------------------------------------------------
# Option records of each family: a small valid one, and a heavy one whose every
# structure takes long enough for a cancel or a close to land inside the call.


def soap_options(workdir, heavy=False, **changes):
    n, l = (12, 16) if heavy else (2, 2)
    rng = np.random.default_rng(0)
    values = {"species": SPECIES, "species_weights": [1.0, 0.8], "r_cut": 9.0 if heavy else 3.0, "sigma": 0.5,
              "n_max": n, "l_max": l, "inner_average": heavy, "alphas": list(rng.uniform(0.3, 2.0, n * (l + 1))),
              "betas": list(rng.normal(size=n * n * (l + 1)))}
    return record(core.SoapOptions(), {**values, **changes})


def acsf_options(workdir, heavy=False, **changes):
    values = {"species": SPECIES, "r_cut": 3.0, "n_g2": 1, "g2_params": [0.5, 0.0]}
    if heavy:
        values.update(r_cut=9.0, n_g4=2, g4_params=[0.01, 1.0, 1.0, 0.02, 2.0, -1.0], n_g5=1,
                      g5_params=[0.01, 1.5, 1.0])
    return record(core.AcsfOptions(), {**values, **changes})


def soap_turbo_options(workdir, heavy=False, **changes):
    values = {"species": SPECIES, "alpha_max": [3, 2], "atom_sigma_r": [0.35, 0.3], "atom_sigma_t": [0.5, 0.4],
              "atom_sigma_r_scaling": [0.05, 0.08], "atom_sigma_t_scaling": [0.1, 0.05],
              "amplitude_scaling": [1.0, 0.5], "central_weight": [1.0, 0.7], "l_max": 4, "rcut_hard": 3.5,
              "rcut_soft": 3.5, "nf": 4.0}
    if heavy:
        values.update(alpha_max=[10, 10], l_max=16, rcut_hard=9.0, rcut_soft=9.0, compression="0_0")
    return record(core.SoapTurboOptions(), {**values, **changes})


def c00ps_options(workdir, heavy=False, **changes):
    values = {"species": SPECIES, "r_cut": 6.0 if heavy else 3.4, "n_radial": 8 if heavy else 5,
              "l_max": 4 if heavy else 3}
    return record(core.C00PSMlffOptions(), {**values, **changes})


def mtp_options(workdir, heavy=False, **changes):
    values = {"species": SPECIES}
    if heavy:
        values.update(max_rank=5, radial_basis_size=4, radial_funcs_count=2, max_dist=8.0)
    return record(core.MtpOptions(), {**values, **changes})


def mlip2_options(workdir, heavy=False, **changes):
    """An MTP calculator over a text potential (its rows come from the file, not the options);
    no potential of this form is slow enough for the tests that need a long call."""
    assert not heavy
    path = workdir / "pot.mtp"
    if not path.exists():
        path.write_text(mlip2_text(invariant_potential()))
    return record(core.MtpOptions(), {"species": SPECIES, "potential_path": str(path), **changes})


def nep_options(workdir, heavy=False, **changes):
    path = workdir / ("nep_heavy.txt" if heavy else "nep.txt")
    if not path.exists():
        sizes = ({"radial_cutoffs": (9.5, 9.5), "angular_cutoffs": (9.5, 9.5), "n_max": (12, 12),
                  "basis_size": (20, 20), "l_max": 8, "flags": (1, 1, 1, 1, 1, 1)} if heavy else {})
        write_model(path, ModelParams(symbols=("O", "H"), **sizes).fill())
    return record(core.NepOptions(), {"model_path": str(path), **changes})


# ---------------------------------------------------------------------------
# The families and what the documentation says differs between them


OUTSIDE = "batch contains an atomic number outside calculator species: 26 (atom 4 in structure 0)"
DUPLICATES = "species must not contain duplicates"

# The documented differences between the calculators:
# - lock first: takes its mutex, then tests the closed flag, so a close() made while a call
#   waits for the mutex stops that call; the others test the flag first and run it;
# - resets: reset(n_structures) at the start of a call forgets a cancel made before it; the
#   others never reset, so such a cancel ends the call and the counts run on over calls;
# - counts: completed grows by one per finished structure;
# - atomless early: a batch without atoms returns its empty result before the control is
#   read or reset.
Rules = namedtuple("Rules", "lock_first resets counts atomless_early")
#                       lock first  resets  counts  atomless early
DIFFERENCES = {
    "SOAP":       Rules(True,       True,   True,   False),
    "ACSF":       Rules(True,       True,   True,   False),
    "SOAPTurbo":  Rules(False,      True,   True,   True),
    "D00OZ-IZOD": Rules(True,       True,   True,   False),
    "MTP":        Rules(False,      False,  True,   True),
    "MTP-MLIP-2": Rules(False,      False,  True,   True),
    "NEP":        Rules(False,      False,  False,  True),
}


@dataclass(frozen=True)
class Family:
    name: str
    cls: type
    options: object  # options(workdir, heavy=False, **changes) -> a valid record
    closed: str  # the message of a closed calculator
    outside: str = OUTSIDE  # the message for an atom of element 26 (atom 4 of structure 0)
    refused: dict = field(default_factory=dict)  # case -> (option changes, the message compute gives)
    later: dict = field(default_factory=dict)  # record fields changed after construction
    properties: tuple = ()  # read-only properties beyond feature_count and species
    slow: bool = True  # has a heavy record: a call long enough for a close or a cancel to land inside

    @property
    def rules(self):
        return DIFFERENCES[self.name]


MTP_PROPERTIES = ("official_model", "official_mlip4", "official_format", "official_alpha_moment_mapping",
                  "official_min_dist", "official_max_dist", "official_radial_basis_size", "official_radial_funcs_count",
                  "official_radial_basis_type")

FAMILIES = [
    Family("SOAP", core.SoapCalculator, soap_options, "SOAP calculator is closed",
           refused={"invalid options": ({"l_max": -5}, "invalid SOAP parameters: l_max must be in 0..20"),
                    "duplicate species": ({"species": [8, 8], "species_weights": [1.0, 1.0]}, DUPLICATES)},
           later={"species": [8, 1, 26], "l_max": 1, "n_max": 5}),
    Family("ACSF", core.AcsfCalculator, acsf_options, "ACSF calculator is closed",
           refused={"invalid counts": ({"n_g2": -1}, "invalid ACSF parameters: n_g2 must not be negative"),
                    "huge count": ({"n_g2": 2**61}, "invalid ACSF parameters: g2_params must hold 2 x n_g2 values"),
                    "duplicate species": ({"species": [8, 8]}, DUPLICATES)},
           later={"species": [1, 8, 26], "r_cut": 2.0, "n_g2": 0, "g2_params": [], "n_g5": 7}),
    Family("SOAPTurbo", core.SoapTurboCalculator, soap_turbo_options, "SOAPTurbo calculator is closed",
           refused={"invalid options": ({"l_max": 21}, "invalid SOAPTurbo parameters: l_max must be in 0..20"),
                    "default species": ({"species": [], "alpha_max": []},
                                        "SOAPTurbo species and alpha_max must have the same non-zero length")},
           later={"species": [1], "l_max": 1}),
    Family("D00OZ-IZOD", core.C00PSMlffCalculator, c00ps_options, "D00OZ-IZOD calculator is closed",
           later={"species": [8], "n_radial": 2, "l_max": 1},
           properties=("radial_counts",)),
    Family("MTP", core.MtpCalculator, mtp_options, "MTP calculator is closed",
           refused={"invalid options": ({"max_rank": 6}, "invalid MTP parameters: max_rank must be in 0..5")},
           later={"max_rank": 5, "species": [8, 1, 26], "potential_path": "/nonexistent/pot.mtp"},
           properties=MTP_PROPERTIES),
    Family("MTP-MLIP-2", core.MtpCalculator, mlip2_options, "MTP calculator is closed",
           refused={"species count": ({"species": [8, 1, 26]},
                                  "MLIP-2 potential species_count does not match calculator species")},
           later={"species": [8, 1, 26], "potential_path": "/nonexistent/pot.mtp"},
           properties=MTP_PROPERTIES, slow=False),
    Family("NEP", core.NepCalculator, nep_options, "NEP calculator is closed",
           outside="structure contains an element not present in the NEP model: 26",
           later={"model_path": "/nonexistent/model.txt", "num_threads": -3},
           properties=("model_path", "radial_cutoff", "angular_cutoff", "n_max_radial", "n_max_angular", "l_max")),
]
assert [f.name for f in FAMILIES] == list(DIFFERENCES)

by_family = pytest.mark.parametrize("family", FAMILIES, ids=[f.name for f in FAMILIES])
by_slow_family = pytest.mark.parametrize("family", [f for f in FAMILIES if f.slow],
                                         ids=[f.name for f in FAMILIES if f.slow])


def calculator(family, workdir, heavy=False, **changes):
    return family.cls(family.options(workdir, heavy, **changes))


def lone(z=8, edge=20.0):
    return Structure([z], [[0.4, 0.3, 0.2]], np.eye(3) * edge)


def mixed(n_structures):
    """Structures of several sizes, one atom alone in a large cell among them."""
    return [triclinic_two_species(), lone(8), supercell(triclinic_two_species(), (1, 2, 1)), lone(1)][:n_structures]


def small():
    return batch_arrays([triclinic_two_species()])


HEAVY_COUNT = 400


def heavy():
    """A lone atom, which the first worker finishes at once, then many slow structures."""
    return batch_arrays([lone(8)] + [supercell(triclinic_two_species(), (2, 2, 2))] * HEAVY_COUNT)


def without_atoms(n_structures):
    return (np.zeros(0, np.int32), np.zeros((0, 3)), np.tile(np.eye(3) * 5.0, (n_structures, 1, 1)),
            np.ones((n_structures, 3), np.int32), np.zeros(n_structures + 1, np.int64))


def with_element_26():
    numbers, *rest = small()
    numbers = numbers.copy()
    numbers[4] = 26
    return (numbers, *rest)


def outcome_of(call):
    try:
        return call()
    except BaseException as exc:  # handed to the asserting thread
        return exc


# ---------------------------------------------------------------------------
# Construction, close, properties


@by_family
def test_new_calculator_is_open_and_close_is_idempotent(family, tmp_path):
    calc = calculator(family, tmp_path)
    assert calc.closed() is False
    assert calc.close() is None
    assert calc.closed() is True
    calc.close()
    assert calc.closed() is True


@by_family
def test_properties_survive_close(family, tmp_path):
    calc = calculator(family, tmp_path)
    names = ("feature_count", "species", *family.properties)
    before = {name: getattr(calc, name) for name in names}
    calc.close()
    assert {name: getattr(calc, name) for name in names} == before
    assert before["species"] == SPECIES and before["feature_count"] > 0


@by_family
def test_properties_are_read_only(family, tmp_path):
    calc = calculator(family, tmp_path)
    for name in ("feature_count", "species", *family.properties):
        with pytest.raises(AttributeError):
            setattr(calc, name, getattr(calc, name))


@by_family
def test_species_property_is_a_fresh_copy(family, tmp_path):
    calc = calculator(family, tmp_path)
    first = calc.species
    first.append(99)
    assert calc.species == SPECIES
    assert calc.species is not calc.species


@by_family
@pytest.mark.parametrize("arg", ["other record", None, 3, "x"])
def test_constructor_refuses_other_records(family, arg):
    if arg == "other record":
        arg = core.MtpOptions() if family.cls is not core.MtpCalculator else core.AcsfOptions()
    with pytest.raises(TypeError):
        family.cls(arg)


@by_family
def test_constructor_option_has_no_keyword(family, tmp_path):
    with pytest.raises(TypeError):
        family.cls(options=family.options(tmp_path))


@by_family
def test_changing_options_after_construction_changes_nothing(family, tmp_path):
    options = family.options(tmp_path)
    calc = family.cls(options)
    before = (calc.feature_count, calc.species, calc.compute(*small()))
    record(options, family.later)
    assert (calc.feature_count, calc.species) == before[:2]
    assert np.array_equal(calc.compute(*small()), before[2])


@by_family
def test_result_is_a_new_float64_c_array(family, tmp_path):
    calc = calculator(family, tmp_path)
    out = calc.compute(*small())
    assert out.dtype == np.float64 and out.flags.c_contiguous and out.flags.owndata
    assert out.shape == (5, calc.feature_count)


@by_family
def test_error_leaves_calculator_open_and_usable(family, tmp_path):
    calc = calculator(family, tmp_path)
    with pytest.raises(ValueError) as info:
        calc.compute(*with_element_26())
    assert str(info.value) == family.outside
    assert calc.closed() is False
    assert calc.compute(*small()).shape == (5, calc.feature_count)


# ---------------------------------------------------------------------------
# A closed calculator


def closed_cases():
    singular = batch_arrays([Structure([8], [[0, 0, 0]], np.zeros((3, 3)))])
    batches = {"valid": small, "empty batch": lambda: batch_arrays([]), "element 26": with_element_26,
               "singular cell": lambda: singular}
    for family in FAMILIES:
        for name, batch in batches.items():
            yield pytest.param(family, {}, None, batch, id=f"{family.name}-{name}")
        for name, (changes, message) in family.refused.items():
            yield pytest.param(family, changes, message, small, id=f"{family.name}-{name}")


@pytest.mark.parametrize("family, changes, message, batch", closed_cases())
def test_closed_calculator_refuses_before_any_check(family, changes, message, batch, tmp_path):
    calc = calculator(family, tmp_path, **changes)
    if message is not None:  # what the same call gives on the open calculator
        with pytest.raises(ValueError) as info:
            calc.compute(*batch())
        assert str(info.value) == message
    calc.close()
    with pytest.raises(RuntimeError) as info:
        calc.compute(*batch())
    assert str(info.value) == family.closed


SHAPE_ERRORS = {
    "offsets": (lambda arrays: (*arrays[:4], np.zeros(0, np.int64)),
                "invalid StructureBatch array shapes: offsets must be one-dimensional with at least one entry"),
    "positions": (lambda arrays: (arrays[0], arrays[1].ravel(), *arrays[2:]),
                  "invalid StructureBatch array shapes: positions must have shape (n_atoms, 3)"),
}


@by_family
@pytest.mark.parametrize("case", sorted(SHAPE_ERRORS))
def test_shape_errors_come_before_the_closed_test(family, case, tmp_path):
    calc = calculator(family, tmp_path)
    calc.close()
    broken, message = SHAPE_ERRORS[case]
    with pytest.raises(ValueError) as info:
        calc.compute(*broken(small()))
    assert str(info.value) == message


@pytest.mark.threads
@by_slow_family
def test_close_while_a_compute_waits_for_the_mutex(family, tmp_path):
    """A computes a long batch and holds the mutex; B then waits for it; close() while B waits
    stops B only in a family that tests the closed flag after taking the mutex."""
    calc = calculator(family, tmp_path, heavy=True, num_threads=2)
    control_a = core.ComputeControl()
    results = {}

    def run(key, batch, control=None):
        results[key] = outcome_of(lambda: calc.compute(*batch, control=control))

    a = threading.Thread(target=run, args=("a", heavy(), control_a))
    a.start()
    try:
        if family.rules.counts:
            assert wait_for(lambda: control_a.completed() > 0 or not a.is_alive())
        else:
            time.sleep(0.2)  # nothing to watch: give A the time to take the mutex
        assert a.is_alive() and control_a.completed() < HEAVY_COUNT, "batch A finished too early to test the wait"
        b = threading.Thread(target=run, args=("b", small()))
        b.start()
        time.sleep(0.1)  # B reaches the mutex; it cannot finish while A holds it
        assert b.is_alive() or not a.is_alive()
        calc.close()
    finally:
        control_a.cancel()
        a.join(60)
    b.join(60)
    assert not a.is_alive() and not b.is_alive()
    if family.rules.lock_first:
        assert isinstance(results["b"], RuntimeError) and str(results["b"]) == family.closed
    else:
        assert isinstance(results["b"], np.ndarray) and results["b"].shape[1] == calc.feature_count
    # A had passed the closed test before close(); it ends by the cancel (or finished).
    assert isinstance(results["a"], (core.CancelledError, np.ndarray))
    with pytest.raises(RuntimeError) as info:
        calc.compute(*small())
    assert str(info.value) == family.closed


# ---------------------------------------------------------------------------
# Progress and cancellation


@pytest.mark.threads
@by_family
@pytest.mark.parametrize("n_structures", [0, 1, 4])
def test_progress_over_calls_sharing_a_control(family, n_structures, tmp_path):
    calc = calculator(family, tmp_path)
    structures = mixed(n_structures)
    batch = batch_arrays(structures)
    control = core.ComputeControl()
    out = calc.compute(*batch, control=control)
    assert out.shape == (sum(len(s.numbers) for s in structures), calc.feature_count)
    calc.compute(*batch, control=control)
    # A batch without atoms ends some calls before the control is touched.
    reached = n_structures > 0 or not family.rules.atomless_early
    per_call = n_structures if family.rules.counts and reached else 0
    if family.rules.resets and reached:
        assert (control.completed(), control.total(), control.cancelled()) == (n_structures, n_structures, False)
    else:  # the count runs on over calls and the total keeps its value
        assert (control.completed(), control.total(), control.cancelled()) == (2 * per_call, 0, False)
    control.reset(10)
    calc.compute(*batch, control=control)
    if family.rules.resets and reached:
        assert (control.completed(), control.total()) == (n_structures, n_structures)
    else:
        assert (control.completed(), control.total()) == (per_call, 10)


@by_family
@pytest.mark.parametrize("num_threads", [1, 2])
@pytest.mark.parametrize("n_structures", [1, 3])
@pytest.mark.parametrize("earlier_call", [True, False])
def test_cancel_made_before_the_call(family, num_threads, n_structures, earlier_call, tmp_path):
    calc = calculator(family, tmp_path, num_threads=num_threads)
    batch = batch_arrays(mixed(n_structures))
    control = core.ComputeControl()
    if not earlier_call:  # a cancel, a reset of its own, another cancel
        control.cancel()
    control.reset(-4)
    if earlier_call:
        calc.compute(*batch_arrays(mixed(2)), control=control)
    before = (control.total(), control.completed())
    control.cancel()
    if family.rules.resets:  # forgotten
        out = calc.compute(*batch, control=control)
        assert (control.cancelled(), control.completed(), control.total()) == (False, n_structures, n_structures)
        assert np.array_equal(out, calc.compute(*batch))
    else:  # honoured, and the counts stay
        with pytest.raises(core.CancelledError) as info:
            calc.compute(*batch, control=control)
        assert str(info.value) == CANCELLED
        assert (control.cancelled(), control.total(), control.completed()) == (True, *before)
        assert before == (-4, 2 if family.rules.counts and earlier_call else 0)


@by_family
@pytest.mark.parametrize("num_threads", [1, 0])
@pytest.mark.parametrize("n_structures", [0, 2])
def test_batch_without_atoms_and_a_cancelled_control(family, num_threads, n_structures, tmp_path):
    calc = calculator(family, tmp_path, num_threads=num_threads)
    control = core.ComputeControl()
    control.reset(7)
    control.cancel()
    out = calc.compute(*without_atoms(n_structures), control=control)
    assert out.shape == (0, calc.feature_count) and out.dtype == np.float64
    if family.rules.atomless_early:  # the empty result comes before the control is read or reset
        assert (control.cancelled(), control.total(), control.completed()) == (True, 7, 0)
    else:
        assert (control.cancelled(), control.total(), control.completed()) == (False, n_structures, n_structures)


@pytest.mark.threads
@by_slow_family
@pytest.mark.parametrize("num_threads", [1, 3])
def test_cancel_during_compute(family, num_threads, tmp_path):
    calc = calculator(family, tmp_path, heavy=True, num_threads=num_threads)
    control = core.ComputeControl()
    exc = cancel_once_started(lambda: calc.compute(*heavy(), control=control), control,
                              after=None if family.rules.counts else 0.2)
    assert isinstance(exc, core.CancelledError), f"expected cancellation, got {type(exc)}"
    assert str(exc) == CANCELLED
    assert control.cancelled()
    structures = HEAVY_COUNT + 1
    if family.rules.resets:
        assert 0 < control.completed() < control.total() == structures
    elif family.rules.counts:
        assert 0 < control.completed() < structures and control.total() == 0
    else:
        assert control.completed() == control.total() == 0
    # The calculator stays usable after a cancelled call.
    assert calc.compute(*small()).shape[1] == calc.feature_count
