"""The module in its process: forked children, the thread cap, memory left after a large call,
and stopping a long call from the keyboard (the README's example)."""

import _thread
import multiprocessing
import os
import pathlib
import re
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _orbiquant_core as core
from acsf_reference import batch_arrays, from_fractional, supercell

ROOT = pathlib.Path(__file__).resolve().parent.parent


def silicon(reps):
    f = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0]])
    cell = from_fractional([14] * 8, np.vstack([f, f + 0.25]), np.eye(3) * 5.431)
    s = supercell(cell, (reps, reps, reps))
    rng = np.random.default_rng(reps)
    s.positions = s.positions + rng.normal(scale=0.05, size=s.positions.shape)
    return s


def acsf_options(num_threads, angular=True):
    o = core.AcsfOptions()
    o.species = [14]
    o.r_cut = 5.0
    o.g2_params, o.n_g2 = [0.5, 2.0, 0.1, 0.0], 2
    if angular:
        o.g4_params, o.n_g4 = [0.01, 2.0, -1.0, 0.02, 1.0, 1.0], 2
        o.g5_params, o.n_g5 = [0.01, 1.5, 1.0], 1
    o.num_threads = num_threads
    return o


def work_in_any_process(_):
    """Results that start teams in a parent: a neighbour graph and ACSF rows of one structure
    (atoms over a team) and of several (structures over a team)."""
    s = silicon(2)
    graph = core.build_neighbor_graph(s.numbers, s.positions, s.cell, [1, 1, 1], 5.0)
    calc = core.AcsfCalculator(acsf_options(4))
    one = calc.compute(*batch_arrays([s]))
    many = calc.compute(*batch_arrays([s, silicon(1), s]))
    return [np.asarray(a) for a in graph] + [one, many]


def test_forked_pool_workers_get_results_after_the_parent_computed():
    expected = work_in_any_process(None)  # the parent's OpenMP threads now exist
    pool = multiprocessing.get_context("fork").Pool(2)
    try:
        results = pool.map_async(work_in_any_process, range(3)).get(timeout=120)
    finally:
        pool.terminate()
        pool.join()
    for result in results:
        assert len(result) == len(expected)
        for got, want in zip(result, expected):
            assert got.dtype == want.dtype and np.array_equal(got, want)


def test_forked_child_of_a_forked_child_gets_results():
    expected = work_in_any_process(None)
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # child: computes, forks again, and reports whether both agree
        code = 1
        try:
            mine = work_in_any_process(None)
            grandchild = os.fork()
            if grandchild == 0:
                os._exit(0 if all(np.array_equal(a, b) for a, b in zip(work_in_any_process(None), mine)) else 1)
            _, status = os.waitpid(grandchild, 0)
            same = all(np.array_equal(a, b) for a, b in zip(mine, expected))
            code = 0 if same and os.waitstatus_to_exitcode(status) == 0 else 1
        finally:
            os.write(write, bytes([code]))
            os._exit(code)
    os.close(write)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.05)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        pytest.fail("forked child did not finish")
    assert os.read(read, 1) == b"\x00"
    os.close(read)
    assert os.waitstatus_to_exitcode(status) == 0


def run_python(code, env=None, timeout=300):
    full_env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "tests")] + sys.path))
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env, capture_output=True,
                          text=True, timeout=timeout)


@pytest.mark.parametrize("value", ["100000", "50000", "300"])
def test_default_thread_request_is_capped(value):
    # num_threads 0 follows OMP_NUM_THREADS; far above the cores it must still compute.
    done = run_python(
        """
        import numpy as np
        from test_runtime import work_in_any_process, acsf_options, silicon
        import _orbiquant_core as core
        from acsf_reference import batch_arrays
        s = silicon(2)
        calc = core.AcsfCalculator(acsf_options(0))
        rows = calc.compute(*batch_arrays([s]))
        graph = core.build_neighbor_graph(s.numbers, s.positions, s.cell, [1, 1, 1], 5.0)
        reference = core.AcsfCalculator(acsf_options(1)).compute(*batch_arrays([s]))
        print(int(np.array_equal(rows, reference)), len(graph[1]))
        """,
        env={"OMP_NUM_THREADS": value},
    )
    assert done.returncode == 0, done.stderr[-2000:]
    same, entries = done.stdout.split()
    assert same == "1" and int(entries) > 0


@pytest.mark.native_memory
def test_memory_returns_near_its_baseline_after_a_large_call():
    # Resident sizes in a fresh process: before anything large, at the peak, and after large
    # ACSF calls (one structure of 32,768 atoms, then 64 structures), all results freed.
    done = run_python(
        """
        import gc
        import numpy as np
        import _orbiquant_core as core
        from acsf_reference import batch_arrays
        from test_runtime import acsf_options, silicon

        def rss_mib(field="VmRSS"):
            with open("/proc/self/status") as f:
                line = next(line for line in f if line.startswith(field + ":"))
            return int(line.split()[1]) / 1024

        small, big = silicon(2), silicon(16)
        arrays = batch_arrays([big])
        many = batch_arrays([silicon(3)] * 64)
        calc = core.AcsfCalculator(acsf_options(0, angular=False))
        calc.compute(*batch_arrays([small]))
        calc.compute(*batch_arrays([small] * 8))
        gc.collect()
        base = rss_mib()
        rows = calc.compute(*arrays)
        del rows
        rows = calc.compute(*many)
        del rows
        gc.collect()
        print(base, rss_mib("VmHWM"), rss_mib())
        """
    )
    assert done.returncode == 0, done.stderr[-2000:]
    base, peak, after = map(float, done.stdout.split())
    assert peak - base > 40  # the calls did need a large working set
    assert after - base < 24, (base, peak, after)


def readme_example():
    """The code block of the README's section on stopping a long call."""
    text = (ROOT / "README.md").read_text()
    section = text.split("## Stopping a long call", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_readme_interrupt_example_cancels_the_running_call():
    namespace = {}
    exec(readme_example(), namespace)
    compute_interruptibly = namespace["compute_interruptibly"]

    o = core.AcsfOptions()
    o.species, o.r_cut, o.num_threads = [14], 9.0, 2
    o.g4_params, o.n_g4 = [0.01, 1.0, 1.0], 1
    calc = core.AcsfCalculator(o)
    tiny = from_fractional([14], [[0.0, 0.0, 0.0]], np.eye(3) * 20.0)
    structures = [tiny] + [silicon(1)] * 400
    arrays = batch_arrays(structures)
    control = core.ComputeControl()

    def press_ctrl_c():
        deadline = time.monotonic() + 60
        while control.completed() == 0 and time.monotonic() < deadline:
            time.sleep(0.001)
        _thread.interrupt_main()

    presser = threading.Thread(target=press_ctrl_c)
    presser.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            compute_interruptibly(calc, *arrays, control=control)
    finally:
        presser.join()
    assert control.cancelled()
    assert 0 < control.completed() < control.total() == len(structures)
    # The calculator is free again (the example joined its worker), and
    # without an interrupt the same function returns the rows.
    rows = compute_interruptibly(calc, *batch_arrays([tiny]))
    assert np.array_equal(rows, calc.compute(*batch_arrays([tiny])))


def test_readme_interrupt_example_passes_errors_on():
    namespace = {}
    exec(readme_example(), namespace)
    calc = core.AcsfCalculator(core.AcsfOptions())  # no species: any atom is refused
    with pytest.raises(ValueError, match=r"^batch contains an atomic number outside calculator species: 14 \(atom 0 in structure 0\)$"):
        namespace["compute_interruptibly"](calc, *batch_arrays([silicon(1)]))
