"""The module through a process's life: controls shared by concurrent calls, CPU masks, fork
while another thread computes, interpreter exit during a call, and the bounded thread count.

Each process-level case runs in a fresh child (subprocess or fork), so that the runtime's state
of this test process does not decide it."""

import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import _orbiquant_core as core
from conftest import diamond_si, wait_for

CANCELLED = "descriptor computation cancelled"
HERE = os.path.dirname(os.path.abspath(__file__))


def silicon(repeat, seed=0):
    numbers, positions, cell = diamond_si(repeat)
    rng = np.random.default_rng(seed)
    positions = positions + rng.normal(scale=0.05, size=positions.shape)
    return (np.asarray(numbers, np.int32), np.ascontiguousarray(positions), np.asarray(cell, float)[None],
            np.ones((1, 3), np.int32), np.array([0, len(numbers)], np.int64))


def batch_of(cells, repeat=(2, 2, 2)):
    numbers, positions, cell = diamond_si(repeat)
    n = len(numbers)
    rng = np.random.default_rng(1)
    all_positions = np.tile(positions, (cells, 1)) + rng.normal(scale=0.05, size=(cells * n, 3))
    return (np.full(cells * n, 14, np.int32), np.ascontiguousarray(all_positions),
            np.repeat(np.asarray(cell, float)[None], cells, axis=0), np.ones((cells, 3), np.int32),
            np.arange(cells + 1, dtype=np.int64) * n)


def soap_calculator(n_max=4, l_max=4):
    o = core.SoapOptions()
    o.species, o.species_weights = [14], [1.0]
    o.r_cut, o.n_max, o.l_max, o.sigma = 4.5, n_max, l_max, 0.5
    o.alphas = list(np.tile(np.linspace(0.5, 3.0, n_max), l_max + 1))
    o.betas = list(np.tile(np.eye(n_max).ravel(), l_max + 1))
    return core.SoapCalculator(o)


def run_python(script, env=None, timeout=120):
    full_env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")])))
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          env=full_env, timeout=timeout)


# --- one control shared by concurrent calls --------------------------------------------------

CALLS = {
    "soap": lambda b, control: soap_calculator().compute(*b, control=control),
    "sorted distances": lambda b, control: core.compute_featomic_sorted_distances(
        *b, species=[14], cutoff=4.0, max_neighbors=8, num_threads=4, control=control),
    "acsf": lambda b, control: acsf().compute(*b, control=control),
}


def acsf():
    o = core.AcsfOptions()
    o.species, o.r_cut = [14], 5.0
    o.n_g2, o.g2_params = 2, [1.0, 0.0, 0.5, 1.0]
    o.n_g4, o.g4_params = 1, [0.05, 1.0, 1.0]
    return core.AcsfCalculator(o)


@pytest.mark.threads
@pytest.mark.parametrize("family", sorted(CALLS))
def test_no_call_on_a_shared_control_returns_rows_a_clean_call_would_not(family):
    """Two calls share one control while a storm of cancels and resets (the control's own
    reset() from another thread, and each call's own reset) hits it: every call either raises
    CancelledError or returns exactly the rows of a clean call."""
    b = batch_of(24)
    compute = CALLS[family]
    clean = compute(b, None)
    control = core.ComputeControl()
    wrong, finished, cancelled = [], [0], [0]
    stop = threading.Event()

    def storm():
        rng = np.random.default_rng(2)
        while not stop.is_set():
            control.cancel() if rng.random() < 0.5 else control.reset(0)
            stop.wait(float(rng.uniform(0.0, 0.002)))

    def caller():
        for _ in range(25):
            try:
                rows = compute(b, control)
            except core.CancelledError as error:
                assert str(error) == CANCELLED
                cancelled[0] += 1
                continue
            finished[0] += 1
            if not np.array_equal(rows, clean):
                wrong.append(int(np.count_nonzero(np.any(rows != clean, axis=1))))

    stormer = threading.Thread(target=storm)
    callers = [threading.Thread(target=caller) for _ in range(2)]
    stormer.start()
    for t in callers:
        t.start()
    for t in callers:
        t.join()
    stop.set()
    stormer.join()
    assert wrong == [], f"{len(wrong)} calls returned wrong rows ({finished[0]} finished, {cancelled[0]} cancelled)"
    assert cancelled[0] > 0  # the storm reached the calls


@pytest.mark.threads
def test_a_cancel_while_two_calls_run_ends_both_whatever_their_resets():
    """One stop button for two workers: the second call's own reset must not clear the cancel
    for the first."""
    b = batch_of(200)
    calculator_a, calculator_b = soap_calculator(), soap_calculator()
    control = core.ComputeControl()
    outcomes = {}

    def run(name, calculator):
        try:
            calculator.compute(*b, control=control)
            outcomes[name] = "rows"
        except core.CancelledError:
            outcomes[name] = "cancelled"

    first = threading.Thread(target=run, args=("first", calculator_a))
    first.start()
    wait_for(lambda: control.completed() > 0)
    control.cancel()
    second = threading.Thread(target=run, args=("second", calculator_b))
    second.start()  # its reset forgets the cancel for itself only
    first.join()
    second.join()
    assert outcomes == {"first": "cancelled", "second": "rows"}


# --- CPU masks -------------------------------------------------------------------------------

MASK_SCRIPT = """
    import os
    {before}
    import numpy as np
    import _orbiquant_core as core
    from test_process_life import silicon
    allowed = os.sched_getaffinity(0)
    numbers, positions, cells, pbc, offsets = silicon((6, 6, 6))
    core.compute_featomic_sorted_distances(numbers, positions, cells, pbc, offsets, species=[14],
                                           cutoff=5.0, max_neighbors=4, num_threads=8)
    masks = [os.sched_getaffinity(int(t)) for t in os.listdir("/proc/self/task")]
    print(len(masks), sorted(allowed), all(m == allowed for m in masks))
"""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two CPUs")
@pytest.mark.parametrize("env", [{"OMP_PROC_BIND": "close", "OMP_PLACES": "cores"}, {"OMP_PROC_BIND": "spread"},
                                 {"OMP_PROC_BIND": "true"}], ids=["close", "spread", "true"])
def test_openmp_binding_settings_do_not_pin_the_team(env):
    result = run_python(MASK_SCRIPT.format(before=""), env=env)
    assert result.returncode == 0, result.stderr
    words = result.stdout.split()
    assert int(words[0]) > 2 and words[-1] == "True", result.stdout


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 3, reason="needs three CPUs")
def test_no_thread_leaves_the_process_mask():
    mask = sorted(os.sched_getaffinity(0))[:2]
    result = run_python(MASK_SCRIPT.format(before=f"os.sched_setaffinity(0, {mask!r})"))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split()[-1] == "True", result.stdout


# --- fork ------------------------------------------------------------------------------------

# The AddressSanitizer runtime's allocator has no fork handler: a child forked while another
# thread is inside it inherits its lock held and hangs at its first allocation there. The plain
# and ThreadSanitizer runs cover these.
not_under_address_sanitizer = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                                 reason="fork with running threads is not safe under AddressSanitizer")

@pytest.mark.threads
@not_under_address_sanitizer
def test_forked_child_computes_with_a_calculator_another_parent_thread_held():
    """The fork lands while another thread of the parent is inside compute on the calculator:
    the child's own call on it must not wait for that thread, which does not exist there."""
    b = batch_of(600)
    calculator = soap_calculator()
    small = batch_of(2)
    expected = calculator.compute(*small)
    control = core.ComputeControl()
    def hold():
        try:
            calculator.compute(*b, control=control)
        except core.CancelledError:
            pass  # cancelled once the child has forked: the lock is held only as long as needed

    worker = threading.Thread(target=hold)
    worker.start()
    wait_for(lambda: control.completed() > 0)
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            rows = calculator.compute(*small)
            code = 0 if np.array_equal(rows, expected) else 2
        finally:
            os.write(write, bytes([code]))
            os._exit(code)
    control.cancel()
    worker.join()
    os.close(write)
    try:
        ready = wait_for(lambda: os.waitpid(pid, os.WNOHANG)[0] == pid, timeout=30)
    finally:
        reported = os.read(read, 1)
        os.close(read)
    if not ready:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    assert reported == bytes([0]) and ready, "the child hung or computed other rows"


@pytest.mark.threads
@not_under_address_sanitizer
def test_forked_child_spreads_a_large_structure_over_a_team_of_its_own():
    script = """
        import os, numpy as np
        import _orbiquant_core as core
        from test_process_life import silicon
        b = silicon((6, 6, 6))
        def call():
            return core.compute_featomic_sorted_distances(*b, species=[14], cutoff=5.0, max_neighbors=8,
                                                          num_threads=4)
        parent = call()  # the parent's team exists
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            rows = call()
            with open("/proc/self/status") as status:
                threads = int(next(l for l in status if l.startswith("Threads:")).split()[1])
            os.write(write, b"%d %d" % (threads, int(np.array_equal(rows, parent))))
            os._exit(0)
        os.waitpid(pid, 0)
        print(os.read(read, 64).decode())
    """
    result = run_python(script)
    assert result.returncode == 0, result.stderr
    threads, same = map(int, result.stdout.split())
    assert threads > 1 and same == 1, result.stdout


# --- interpreter exit ------------------------------------------------------------------------

EXIT_SCRIPT = """
    import threading, time
    import numpy as np
    import _orbiquant_core as core
    from test_process_life import batch_of, soap_calculator
    b = batch_of(40)
    calculator = soap_calculator()
    def loop():
        while True:
            {call}
    threading.Thread(target=loop, daemon=True).start()
    time.sleep({delay})
    print("main ends")
"""

EXIT_CALLS = {
    "calculator": "calculator.compute(*b, num_threads={threads})",
    "function": "core.compute_featomic_sorted_distances(*b, species=[14], cutoff=4.0, max_neighbors=8, "
                "num_threads={threads})",
}


@pytest.mark.parametrize("threads", [0, 1], ids=["default team", "one thread"])
@pytest.mark.parametrize("kind", sorted(EXIT_CALLS))
def test_interpreter_exit_while_a_daemon_thread_computes_ends_cleanly(kind, threads):
    for delay in (0.05, 0.2, 0.5):
        call = EXIT_CALLS[kind].format(threads=threads)
        result = run_python(EXIT_SCRIPT.format(call=call, delay=delay))
        assert (result.returncode, result.stdout.strip()) == (0, "main ends"), result.stderr[-2000:]


def test_interpreter_exit_status_is_kept():
    script = EXIT_SCRIPT.format(call=EXIT_CALLS["calculator"].format(threads=0), delay=0.1) + "    raise SystemExit(3)\n"
    result = run_python(script)
    assert result.returncode == 3, result.stderr[-2000:]


# --- a bounded thread count ------------------------------------------------------------------

def test_many_calling_threads_share_one_worker_budget_and_give_threads_back():
    script = """
        import os, threading, time
        import numpy as np
        import _orbiquant_core as core
        from test_process_life import batch_of, soap_calculator
        def count():
            return len(os.listdir("/proc/self/task"))
        b = batch_of(64)
        before = count()
        most = [0]
        done = threading.Event()
        def watch():
            while not done.is_set():
                most[0] = max(most[0], count())
                time.sleep(0.001)
        def call():
            calculator = soap_calculator()
            for _ in range(3):
                calculator.compute(*b, num_threads=8)
        watcher = threading.Thread(target=watch)
        watcher.start()
        callers = [threading.Thread(target=call) for _ in range(32)]
        for t in callers: t.start()
        for t in callers: t.join()
        done.set(); watcher.join()
        deadline = time.monotonic() + 10
        while count() > before and time.monotonic() < deadline:
            time.sleep(0.05)
        budget = max(8, 2 * os.cpu_count())
        print(before, most[0], count(), budget)
    """
    result = run_python(script)
    assert result.returncode == 0, result.stderr
    before, most, after, budget = map(int, result.stdout.split())
    assert most <= before + 32 + 1 + budget, result.stdout  # the callers, the watcher and the workers
    assert after == before, result.stdout
