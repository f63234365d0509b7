"""Requests no call can serve are refused up front, with a message naming the option and its
largest accepted value; non-finite input never becomes a row; long calls stop on cancel, also
inside one structure. The refusals are also run in a process with a capped address space."""

import json
import os
import re
import resource
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import numpy as np
import pytest

import _orbiquant_core as core
from conftest import cancel_once_started, random_structure
from nep_reference import ModelParams, model_text, write_model

NAN = float("nan")
INF = float("inf")
FINITE_POSITIONS = "positions must be finite"
TESTS = Path(__file__).resolve().parent


def batch_of(structures):
    numbers = np.concatenate([n for n, _, _ in structures]).astype(np.int32)
    positions = np.concatenate([p for _, p, _ in structures])
    cells = np.array([c for _, _, c in structures])
    offsets = np.concatenate([[0], np.cumsum([len(n) for n, _, _ in structures])]).astype(np.int64)
    return numbers, positions, cells, np.ones((len(structures), 3), np.int32), offsets


def two_small(species=(14,)):
    """The issue's batch: two 5-atom structures."""
    return batch_of([random_structure(np.eye(3) * 3.0, 5, species, seed) for seed in (1, 2)])


def one_structure(n, a, species=(14,), seed=0):
    return batch_of([random_structure(np.eye(3) * a, n, species, seed)])


def with_nan_position(b):
    numbers, positions, cells, pbc, offsets = b
    positions = positions.copy()
    positions[3, 1] = NAN
    return numbers, positions, cells, pbc, offsets


def c00ps(**changes):
    o = core.C00PSMlffOptions()
    o.species = [14]
    for name, value in changes.items():
        setattr(o, name, value)
    return core.C00PSMlffCalculator(o)


def soap_turbo(species=(14,), alpha=4, **changes):
    o = core.SoapTurboOptions()
    o.species = list(species)
    o.alpha_max = [alpha] * len(species)
    for name, value in dict(atom_sigma_r=0.5, atom_sigma_t=0.5, atom_sigma_r_scaling=0.0,
                            atom_sigma_t_scaling=0.0, amplitude_scaling=0.0, central_weight=1.0).items():
        setattr(o, name, [value] * len(species))
    for name, value in changes.items():
        setattr(o, name, value)
    return core.SoapTurboCalculator(o)


def nep_calculator():
    path = Path(tempfile.mkdtemp()) / "model.txt"
    write_model(path, ModelParams(symbols=("Si",), radial_cutoffs=(4.0,), angular_cutoffs=(3.5,)).fill())
    o = core.NepOptions()
    o.model_path = str(path)
    return core.NepCalculator(o)


def featomic(b, **kw):
    return core.compute_featomic_spherical(*b, **{**dict(species=[14], max_radial=3, max_angular=3, cutoff=3.5), **kw})


# name: (call on the batch, exact ValueError message)
def million_empty():
    """A million empty structures: at n_atoms_max 48 a Coulomb matrix result of 17 GiB."""
    s = 1_000_000
    return (np.zeros(0, np.int32), np.zeros((0, 3)), np.broadcast_to(np.eye(3) * 5.0, (s, 3, 3)),
            np.ones((s, 3), np.int32), np.zeros(s + 1, np.int64))


REFUSALS = {
    "Coulomb matrix of a million empty structures": (
        lambda b: core.compute_coulomb_matrix(*million_empty(), 48, "none"),
        "matrix descriptors do not accept empty structures"),
    "D00OZ-IZOD n_radial": (lambda b: c00ps(n_radial=10**6), "D00OZ-IZOD n_radial must be at most 100"),
    "D00OZ-IZOD l_max": (lambda b: c00ps(l_max=10**6), "D00OZ-IZOD l_max must be at most 50"),
    "D00OZ-IZOD feature count": (
        lambda b: c00ps(species=[1, 6, 7, 8, 14], n_radial=100, l_max=50),
        "D00OZ-IZOD feature count from n_radial, l_max and species must be at most 4194304"),
    "PyXtal kind 3 twojmax": (lambda b: core.compute_pyxtal(*b, kind=3, twojmax=200),
                              "PyXtal twojmax must be at most 50"),
    "PyXtal kind 1 l_max": (lambda b: core.compute_pyxtal(*b, kind=1, l_max=100),
                            "PyXtal l_max of the bispectrum kinds must be at most 25"),
    "PyXtal kind 2 l_max": (lambda b: core.compute_pyxtal(*b, kind=2, l_max=26),
                            "PyXtal l_max of the bispectrum kinds must be at most 25"),
    "PyXtal kind 0 l_max": (lambda b: core.compute_pyxtal(*b, kind=0, l_max=10**6), "PyXtal l_max must be at most 50"),
    "PyXtal kind 0 n_max": (lambda b: core.compute_pyxtal(*b, kind=0, n_max=51), "PyXtal n_max must be at most 50"),
    # The overlap of 30 (or 13) radial functions has negative eigenvalues in rounding: NaN rows.
    "PyXtal kind 0 n_max 30": (lambda b: core.compute_pyxtal(*b, kind=0, n_max=30),
                               "PyXtal radial basis is numerically singular, lower n_max"),
    "PyXtal kind 0 n_max 13": (lambda b: core.compute_pyxtal(*b, kind=0, n_max=13),
                               "PyXtal radial basis is numerically singular, lower n_max"),
    "EAD max_degree 1000": (lambda b: core.compute_ead(*b, max_degree=1000, eta=[1.0], rs=[0.0]),
                            "EAD max_degree must be at most 50"),
    "EAD max_degree 10**6": (lambda b: core.compute_ead(*b, max_degree=10**6, eta=[1.0], rs=[0.0]),
                             "EAD max_degree must be at most 50"),
    "EAD table": (lambda b: core.compute_ead(*b, max_degree=50, eta=[1.0] * 100, rs=[0.0] * 10),
                  "EAD table of (max_degree + 1)(max_degree + 2)(max_degree + 3) / 6 len(eta) len(rs) values "
                  "must be at most 16777216"),
    "EAD eta NaN": (lambda b: core.compute_ead(*b, eta=[1.0, NAN], rs=[0.0]), "EAD eta must be finite"),
    "EAD rs infinite": (lambda b: core.compute_ead(*b, eta=[1.0], rs=[INF]), "EAD rs must be finite"),
    "SOAP-turbo l_max": (lambda b: soap_turbo(l_max=10**6).compute(*b),
                         "invalid SOAPTurbo parameters: l_max must be in 0..20"),
    "SOAP-turbo alpha_max sum": (lambda b: soap_turbo(species=range(1, 52), alpha=10).compute(*b),
                                 "SOAPTurbo sum of alpha_max must be at most 500"),
    "MBTR grid_sigma NaN": (lambda b: core.compute_mbtr(*b, species=[14], grid_sigma=NAN),
                            "MBTR grid_sigma must be finite"),
    "MBTR grid_max NaN": (lambda b: core.compute_mbtr(*b, species=[14], grid_max=NAN), "MBTR grid_max must be finite"),
    "MBTR grid_min infinite": (lambda b: core.compute_mbtr(*b, species=[14], grid_min=-INF),
                               "MBTR grid_min must be finite"),
    "MBTR scale NaN": (lambda b: core.compute_mbtr(*b, species=[14], scale=NAN), "MBTR scale must be finite"),
    "MBTR sharpness NaN": (lambda b: core.compute_mbtr(*b, species=[14], weighting=3, sharpness=NAN),
                           "MBTR sharpness must be finite"),
    "MBTR grid_n": (lambda b: core.compute_mbtr(*b, species=[14], grid_n=10**8), "MBTR grid_n must be at most 100000"),
    "MBTR row width": (lambda b: core.compute_mbtr(*b, species=[14] + list(range(20, 49)), geometry=3, grid_n=100000),
                       "MBTR row width, grid_n times the species blocks, must be at most 16777216"),
    "Ewald w NaN": (lambda b: core.compute_matrix(*b, n_atoms_max=5, permutation="none", kind=1, w=NAN),
                    "Ewald w must be finite"),
    "Ewald w infinite, sequential kind": (
        lambda b: core.compute_matrix(*b, n_atoms_max=5, permutation="none", kind=3, w=INF), "Ewald w must be finite"),
    "Featomic max_radial": (lambda b: featomic(b, max_radial=10**6), "Featomic radial basis is numerically singular"),
    "Featomic max_angular": (lambda b: featomic(b, max_angular=10**5), "Featomic radial basis is numerically singular"),
    "LODE NaN position": (lambda b: featomic(with_nan_position(b), kind=4), FINITE_POSITIONS),
    **{f"Featomic kind {kind} NaN position": (lambda b, kind=kind: featomic(with_nan_position(b), kind=kind),
                                              FINITE_POSITIONS) for kind in range(4)},
    "pair expansion NaN position": (
        lambda b: core.compute_featomic_spherical_by_pair(*with_nan_position(b), species=[14], max_radial=3,
                                                          max_angular=3, cutoff=3.5), FINITE_POSITIONS),
    "SOAP-turbo NaN position": (lambda b: soap_turbo().compute(*with_nan_position(b)), FINITE_POSITIONS),
    "NEP NaN position": (lambda b: nep_calculator().compute(*with_nan_position(b)), FINITE_POSITIONS),
}


@pytest.mark.parametrize("name", sorted(REFUSALS))
def test_refused_with_a_message_naming_the_option(name):
    call, message = REFUSALS[name]
    with pytest.raises(ValueError) as info:
        call(two_small())
    assert str(info.value) == message


def test_bounds_themselves_are_accepted():
    b = two_small()
    assert c00ps(n_radial=100, l_max=2).feature_count > 0
    assert c00ps(n_radial=2, l_max=50).feature_count > 0
    assert core.compute_pyxtal(*b, kind=3, twojmax=6, diagonal=2).shape == (10, 7)
    assert core.compute_ead(*b, max_degree=50, eta=[1.0], rs=[0.0]).shape == (10, 51)
    assert core.compute_mbtr(*b, species=[14], grid_n=100000).shape == (2, 100000)
    assert soap_turbo(species=range(1, 51), alpha=10, l_max=0, compression="0_0").compute(*b).shape == (10, 1)
    # Infinities the rules define stay: two coincident atoms have an infinite Coulomb entry.
    numbers, positions, cells, pbc, offsets = b
    positions = positions.copy()
    positions[1] = positions[0]
    rows = core.compute_matrix(numbers, positions, cells, pbc, offsets, n_atoms_max=5, permutation="none", kind=2)
    assert np.isinf(rows[0, 1]) and np.isinf(rows[0, 5])


def test_outside_species_names_the_number_and_its_structure():
    numbers, positions, cells, pbc, offsets = two_small()
    numbers = numbers.copy()
    numbers[7] = 8
    with pytest.raises(ValueError) as info:
        soap_turbo().compute(numbers, positions, cells, pbc, offsets)
    assert str(info.value) == "batch contains an atomic number outside calculator species: 8 (atom 7 in structure 1)"


def test_nep_element_that_is_not_utf8_keeps_the_readers_message(tmp_path):
    params = ModelParams(symbols=("Si",), radial_cutoffs=(4.0,), angular_cutoffs=(3.5,)).fill()
    text = model_text(params).encode()
    header, rest = text.split(b"\n", 1)
    assert header.split()[2] == b"Si"
    path = tmp_path / "model.txt"
    path.write_bytes(header.replace(b"Si", b"S\xff\\") + b"\n" + rest)
    o = core.NepOptions()
    o.model_path = str(path)
    with pytest.raises(ValueError) as info:
        core.NepCalculator(o)
    assert str(info.value).endswith("unknown element in NEP model: S\\xff\\x5c")


def test_d00oz_izod_constructor_lets_other_threads_run():
    # The basis of the largest accepted sizes takes a while to build; a thread counting meanwhile
    # must get the interpreter lock.
    import threading

    ticks = []
    done = threading.Event()

    def count():
        while not done.is_set():
            ticks.append(1)
            done.wait(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        before = len(ticks)
        c00ps(n_radial=100, l_max=50)
        during = len(ticks) - before
    finally:
        done.set()
        counter.join()
    assert during > 0


def dense_cell():
    """Five atoms in a 0.3 Å cell: every atom has about a hundred thousand neighbours at 5 Å."""
    return batch_of([random_structure(np.eye(3) * 0.3, 5, (14,), 3)])


# name: call(control) on one structure that runs for seconds unless cancelled
LONG_CALLS = {
    "SOAP-turbo": lambda c: soap_turbo(alpha=10, l_max=12, rcut_hard=9.0, rcut_soft=9.0).compute(
        *one_structure(4000, 25.0), control=c),
    "Featomic kind 0": lambda c: featomic(one_structure(3000, 26.0), kind=0, max_radial=8, max_angular=8,
                                          cutoff=7.0, control=c),
    "Featomic kind 3": lambda c: featomic(one_structure(3000, 26.0), kind=3, max_radial=8, max_angular=8,
                                          cutoff=7.0, control=c),
    "LODE": lambda c: featomic(one_structure(1500, 20.0), kind=4, max_radial=6, max_angular=6, k_cutoff=6.0,
                               control=c),
    "pair expansion": lambda c: core.compute_featomic_spherical_by_pair(
        *one_structure(3000, 20.0), species=[14], max_radial=8, max_angular=8, cutoff=7.0, control=c),
    "MBTR k3": lambda c: core.compute_mbtr(*dense_cell(), species=[14], geometry=3, control=c),
    "MBTR local k3": lambda c: core.compute_mbtr(*dense_cell(), species=[14], geometry=3, local=True, control=c),
    "EAD": lambda c: core.compute_ead(*one_structure(100, 10.0), max_degree=30, eta=[1.0, 0.5], rs=[0.0, 1.0],
                                      control=c),
    "PyXtal kind 0": lambda c: core.compute_pyxtal(*one_structure(100, 8.0), kind=0, n_max=10, l_max=30, cutoff=6.0,
                                                   control=c),
    "PyXtal kind 1": lambda c: core.compute_pyxtal(*one_structure(20, 6.0), kind=1, l_max=20, cutoff=5.0, control=c),
    "PyXtal kind 3": lambda c: core.compute_pyxtal(*one_structure(20, 6.0), kind=3, twojmax=40, cutoff=5.0,
                                                   control=c),
    "D00OZ-IZOD dense cell": lambda c: c00ps().compute(*dense_cell(), control=c),
}


@pytest.mark.parametrize("name", sorted(LONG_CALLS))
def test_cancel_stops_a_call_inside_one_structure(name):
    control = core.ComputeControl()
    outcome = cancel_once_started(lambda: LONG_CALLS[name](control), control, after=0.2)
    assert isinstance(outcome, core.CancelledError), outcome


# Run in a child whose address space is capped 1 GiB above what it holds after the imports: a
# refusal that first allocated a large table or result fails there with MemoryError instead.
CHILD = """
import json, resource, sys, threading
import test_limits as t
import _orbiquant_core as core

def vm_size():
    with open("/proc/self/status") as f:
        return int(next(line for line in f if line.startswith("VmSize:")).split()[1]) * 1024

t.two_small()
limit = vm_size() + (1 << 30)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
seen = {}
for name in json.loads(sys.argv[1]):
    try:
        t.REFUSALS[name][0](t.two_small())
        seen[name] = "no error"
    except BaseException as exc:
        seen[name] = type(exc).__name__ + ": " + str(exc)
for name in json.loads(sys.argv[2]):
    control = core.ComputeControl()
    timer = threading.Timer(0.5, control.cancel)
    timer.start()
    try:
        t.LONG_CALLS[name](control)
        seen[name] = "no error"
    except BaseException as exc:
        seen[name] = type(exc).__name__ + ": " + str(exc)
    timer.cancel()
print(json.dumps(seen))
"""


@pytest.mark.native_memory
def test_refusals_and_dense_cells_in_a_capped_address_space():
    refusals = sorted(REFUSALS)
    dense = ["D00OZ-IZOD dense cell", "MBTR k3", "MBTR local k3"]
    env = dict(os.environ, OMP_NUM_THREADS="2",
               PYTHONPATH=os.pathsep.join([str(TESTS)] + sys.path))
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(refusals), json.dumps(dense)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    seen = json.loads(done.stdout.splitlines()[-1])
    for name in refusals:
        assert seen[name] == "ValueError: " + REFUSALS[name][1], name
    for name in dense:
        assert seen[name] == "CancelledError: descriptor computation cancelled", name
