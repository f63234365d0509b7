"""A cancel from another thread ends a running call with CancelledError in every phase of the call:
the neighbour search of a large structure (table building, counting, row writing), the block
path of a structure whose list is searched a block of atoms at a time, the kernels' own tables,
the atoms, and the neighbours of one atom that has a huge count of them. Each case is cancelled
at delays spread over its uncancelled time; the bound on the time from cancel() to the raise is
generous (a loaded shared machine), the figures are printed, and bench/bench_cancel_latency.py
measures the real tails."""

import threading
import time

import numpy as np
import pytest

import _orbiquant_core as oq
from conftest import diamond_si, rattle

BOUND = 1.0  # seconds from cancel() to the raise; the goal is 0.1 s (see the benchmark)
FRACTIONS = (0.03, 0.12, 0.25, 0.45)  # of the uncancelled call's time


def silicon(repeat, seed=0):
    numbers, positions, cell = diamond_si(repeat)
    return (numbers, rattle(positions, seed=seed), cell[None], np.ones((1, 3), np.int32),
            np.array([0, len(numbers)], np.int64))


def many_cells(count):
    parts = [silicon((2, 2, 2), seed=s) for s in range(count)]
    n = len(parts[0][0])
    return (np.concatenate([p[0] for p in parts]), np.vstack([p[1] for p in parts]),
            np.concatenate([p[2] for p in parts]), np.ones((count, 3), np.int32),
            np.arange(count + 1, dtype=np.int64) * n)


def soap(r_cut):
    o = oq.SoapOptions()
    o.species, o.species_weights = [14], [1.0]
    o.n_max, o.l_max, o.r_cut, o.sigma = 3, 2, r_cut, 0.5
    o.inner_average = False
    o.alphas = [1.0 / (2.0 * (r_cut * (k + 1) / o.n_max) ** 2) for k in range(o.n_max)] * (o.l_max + 1)
    o.betas = [float(i == j) for _ in range(o.l_max + 1) for i in range(o.n_max) for j in range(o.n_max)]
    return oq.SoapCalculator(o)


def acsf():
    o = oq.AcsfOptions()
    o.species, o.r_cut = [14], 5.0
    o.g2_params, o.n_g2 = [0.05, 0.0, 0.5, 0.0], 2
    return oq.AcsfCalculator(o)


def mtp():
    o = oq.MtpOptions()
    o.species, o.max_dist, o.max_rank, o.radial_basis_size = [14], 5.0, 4, 8
    return oq.MtpCalculator(o)


def case(name):
    """The batch and call(control) of a case."""
    if name == "soap block path":
        # 151,632 atoms: a list past half the driver's budget, searched and computed in blocks.
        batch, calc = silicon((27, 27, 26)), soap(5.0)
        return lambda control: calc.compute(*batch, control=control)
    if name == "acsf large structure":
        batch, calc = silicon((24, 24, 24)), acsf()
        return lambda control: calc.compute(*batch, control=control)
    if name == "featomic spread structure":
        batch = silicon((16, 16, 16))
        return lambda control: oq.compute_featomic_spherical(
            *batch, [14], cutoff=5.0, max_radial=3, max_angular=2, kind=0, control=control)
    if name == "mbtr k2 local, pruned search":
        batch = silicon((8, 8, 8))
        return lambda control: oq.compute_mbtr(
            *batch, [14], geometry=2, grid_min=0.0, grid_max=1.0, grid_sigma=0.02, grid_n=100, local=True,
            control=control)
    if name == "mtp spread structure":
        batch, calc = silicon((16, 16, 16)), mtp()
        return lambda control: calc.compute(*batch, control=control)
    if name == "many-structure batch":
        batch, calc = many_cells(3000), soap(5.0)
        return lambda control: calc.compute(*batch, control=control)
    raise ValueError(name)


def cancelled_after(call, delay):
    """What the call ended with after a cancel `delay` seconds in, and the seconds from cancel()
    to its end."""
    control = oq.ComputeControl()
    outcome = {}

    def run():
        try:
            call(control)
            outcome["end"] = "returned"
        except BaseException as error:  # handed to the test thread
            outcome["end"] = error
        outcome["at"] = time.perf_counter()

    worker = threading.Thread(target=run)
    worker.start()
    time.sleep(delay)
    cancelled_at = time.perf_counter()
    control.cancel()
    worker.join(60.0)
    assert not worker.is_alive()
    return outcome["end"], outcome["at"] - cancelled_at


@pytest.mark.parametrize("name", ["soap block path", "acsf large structure", "featomic spread structure",
                                  "mbtr k2 local, pruned search", "mtp spread structure", "many-structure batch"])
def test_cancel_in_every_phase_raises_cancelled_error_promptly(name):
    call = case(name)
    call(None)  # the first call faults in its scratch and result pages: slower than the rest
    t0 = time.perf_counter()
    call(None)
    duration = time.perf_counter() - t0
    latencies = []
    for fraction in FRACTIONS:
        end, latency = cancelled_after(call, fraction * duration)
        assert isinstance(end, oq.CancelledError), (fraction, end)
        assert str(end) == "descriptor computation cancelled"
        latencies.append(latency)
    print(f"{name}: call {duration:.2f} s, cancel to raise " + ", ".join(f"{x * 1e3:.0f} ms" for x in latencies))
    assert max(latencies) < BOUND


def lone_atom(edge):
    """One atom in a periodic cube of `edge` angstrom: every image within the cutoff is a
    neighbour of that atom, so its one row takes the whole call."""
    return (np.array([8], np.int32), np.full((1, 3), 0.1 * edge), (edge * np.eye(3))[None],
            np.ones((1, 3), np.int32), np.array([0, 1], np.int64))


def dense_call(name):
    """The first cube edge (a huge neighbour count) and call(batch, control) of a case."""
    if name == "soap-turbo":
        from test_soap_turbo import make_options, params

        calc = oq.SoapTurboCalculator(make_options(params(alpha_max=[8, 8], l_max=8, rcut_hard=8.0, rcut_soft=8.0), num_threads=1))
        return 0.25, lambda batch, control: calc.compute(*batch, control=control)
    if name == "ead":
        from test_ead import ETA, RS

        return 0.5, lambda batch, control: oq.compute_ead(*batch, max_degree=30, cutoff=5.0, eta=ETA, rs=RS,
                                                           control=control)
    if name == "so4 bispectrum":
        return 0.3, lambda batch, control: oq.compute_pyxtal(*batch, kind=3, cutoff=6.0, twojmax=12,
                                                              control=control)
    raise ValueError(name)


def timed(call, batch):
    call(batch, None)  # faults in scratch and result pages
    t0 = time.perf_counter()
    call(batch, None)
    return time.perf_counter() - t0


# The kernels check the control between the neighbours of one atom: a cancel a third into the
# one atom's row ends the call long before the row would be done.
@pytest.mark.parametrize("name", ["soap-turbo", "ead", "so4 bispectrum"])
def test_cancel_inside_one_atom_with_a_huge_neighbour_count(name):
    edge, call = dense_call(name)
    # The neighbour count, and with it the time, goes as edge^-3: about 1 s of work.
    duration = timed(call, lone_atom(edge))
    for _ in range(3):
        if 0.7 < duration < 2.0:
            break
        edge *= min(4.0, max(0.01, duration)) ** (1.0 / 3.0)
        duration = timed(call, lone_atom(edge))
    batch = lone_atom(edge)
    end, latency = cancelled_after(lambda control: call(batch, control), duration / 3.0)
    print(f"{name}: edge {edge:.3f}, call {duration:.2f} s, cancel to raise {latency * 1e3:.0f} ms")
    assert isinstance(end, oq.CancelledError) and str(end) == "descriptor computation cancelled", end
    assert latency < duration / 4.0
