"""A call on a large result: a cancel made once the call has begun always ends it, and the call
never holds the interpreter lock for long (its result is allocated with the lock, its pages
first written without it).

The results here are about 1 GB (432,000 rows); at most one is alive at a time."""

import gc
import os
import sys
import threading
import time

import numpy as np
import pytest

import _orbiquant_core as core
from conftest import diamond_si

CELLS = 2000  # of 216 silicon atoms
CANCELLED = "descriptor computation cancelled"


def silicon_batch(cells=CELLS, seed=0):
    """`cells` rattled 3x3x3 diamond silicon cells as the five batch arrays."""
    numbers, positions, cell = diamond_si((3, 3, 3))
    n = len(numbers)
    rng = np.random.default_rng(seed)
    all_positions = (np.tile(positions, (cells, 1)) + rng.normal(scale=0.05, size=(cells * n, 3)))
    return (np.full(cells * n, 14, np.int32), np.ascontiguousarray(all_positions),
            np.repeat(np.asarray(cell, float)[None], cells, axis=0), np.ones((cells, 3), np.int32),
            np.arange(cells + 1, dtype=np.int64) * n)


def soap(r_cut):
    """252 features a row: 871 MB for the batch."""
    o = core.SoapOptions()
    o.species = [14]
    o.species_weights = [1.0]
    o.r_cut = r_cut
    o.sigma = 0.5 if r_cut > 2 else 0.1
    o.n_max, o.l_max = 8, 6
    o.alphas = [1.0 / (2.0 * (5.0 * (k + 1) / 8) ** 2) for k in range(8)] * 7
    o.betas = list(np.tile(np.eye(8).ravel(), 7))
    o.inner_average = False
    o.compression = 0
    o.num_threads = 4
    return core.SoapCalculator(o)


def mtp(max_dist):
    """336 features a row: 1.16 GB for the batch."""
    o = core.MtpOptions()
    o.species = [14]
    o.min_dist = 0.5
    o.max_dist = max_dist
    o.radial_basis_size = 6
    o.radial_funcs_count = 2
    o.max_rank = 3
    o.num_threads = 4
    return core.MtpCalculator(o)


# Full cutoffs: calls that run for seconds, so that every cancel lands inside them.
SLOW = {"soap": lambda: soap(5.0), "mtp": lambda: mtp(5.0)}
# No neighbour within the cutoff: the whole result written in well under a second.
QUICK = {"soap": lambda: soap(1.0), "mtp": lambda: mtp(1.0)}
FEATURES = {"soap": 252, "mtp": 336}

# The sanitizer build's allocator writes the shadow of every new block while the array is made
# (with the lock held, as any allocation): about 60 ms for a GB there, nothing in the real build.
LOCK_BOUND = 0.25 if "libasan" in os.environ.get("LD_PRELOAD", "") else 0.050


@pytest.fixture(scope="module")
def batch():
    return silicon_batch()


def test_feature_counts_give_results_of_about_a_gigabyte():
    for name, make in QUICK.items():
        assert make().feature_count == FEATURES[name]
        assert 0.8e9 < CELLS * 216 * FEATURES[name] * 8 < 1.2e9


def run_in_thread(call):
    """Starts call() in a thread; returns (thread, started, outcome). `started` is set just
    before the call, while a switch interval far longer than the test keeps the lock with the
    thread until the call itself lets it go: whoever waits on `started` runs only after the call
    has begun."""
    outcome = {}
    started = threading.Event()

    def run():
        try:
            started.set()
            outcome["value"] = call()
        except BaseException as exc:  # handed to the main thread
            outcome["value"] = exc

    thread = threading.Thread(target=run)
    return thread, started, outcome


@pytest.mark.threads
@pytest.mark.parametrize("family", sorted(SLOW))
def test_cancel_after_the_call_began_always_ends_it(family, batch):
    calc = SLOW[family]()
    interval = sys.getswitchinterval()
    for delay in (0.0, 0.010, 0.050):
        control = core.ComputeControl()
        thread, started, outcome = run_in_thread(lambda: calc.compute(*batch, control=control))
        sys.setswitchinterval(100.0)
        try:
            thread.start()
            assert started.wait(30)
        finally:
            sys.setswitchinterval(interval)
        if delay:
            time.sleep(delay)
        control.cancel()
        thread.join(60)
        assert not thread.is_alive()
        got = outcome.pop("value")
        assert isinstance(got, core.CancelledError), f"{family} after {delay * 1e3:.0f} ms: {type(got)}"
        assert str(got) == CANCELLED
        assert control.cancelled()
        del got
        gc.collect()


def worst_gap_during(call):
    """The longest a Python thread sleeping 1 ms in a loop waited between two wake-ups while
    call() ran, in seconds."""
    gaps = []
    stop = threading.Event()

    def beat():
        last = time.perf_counter()
        worst = 0.0
        while not stop.is_set():
            time.sleep(0.001)
            now = time.perf_counter()
            worst = max(worst, now - last)
            last = now
        gaps.append(worst)

    heart = threading.Thread(target=beat)
    heart.start()
    time.sleep(0.02)
    try:
        call()
    finally:
        stop.set()
        heart.join()
    return gaps[0]


@pytest.mark.parametrize("family", sorted(QUICK))
def test_other_threads_run_while_a_large_result_is_made(family, batch):
    # A lock held while the result's pages are written shows in every attempt (0.15 s and more
    # for this size); a busy machine's scheduling delays only in some: the best attempt counts.
    calc = QUICK[family]()
    shape = (len(batch[0]), FEATURES[family])
    best = None
    for _ in range(3):
        result = {}

        def call():
            result["out"] = calc.compute(*batch)

        gap = worst_gap_during(call)
        out = result.pop("out")
        assert out.shape == shape
        del out
        gc.collect()
        best = gap if best is None else min(best, gap)
        print(f"{family}: worst heartbeat gap {gap * 1e3:.1f} ms")
        if best < LOCK_BOUND:
            break
    assert best < LOCK_BOUND, f"{family}: another thread waited {best * 1e3:.0f} ms for the interpreter lock"


@pytest.mark.parametrize("family", sorted(QUICK))
def test_rows_without_neighbours_are_zero_and_rows_outside_structures_too(family):
    # Rows a kernel writes without any neighbour, and a batch whose atoms lie in no structure
    # (no structures at all): every element zero, from a result that was never cleared first.
    calc = QUICK[family]()
    numbers, positions, cells, pbc, offsets = silicon_batch(cells=4)
    shape = (len(numbers), FEATURES[family])
    for _ in range(3):
        # A block just freed is likely the next one handed out, with its old values.
        out = calc.compute(numbers, positions, cells, pbc, offsets)
        assert out.shape == shape
        if family == "soap":
            assert np.all(out[:, 0] > 0)  # the centre's own density
        else:
            assert np.count_nonzero(out) == 0  # no neighbour: every moment 0
        out[:] = 7.0
        del out
        none = calc.compute(numbers, positions, cells[:0], pbc[:0], offsets[:1])
        assert none.shape == shape
        assert np.count_nonzero(none) == 0
        del none
