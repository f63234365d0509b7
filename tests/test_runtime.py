"""The module in its process: forked children, the thread cap, memory left after a large call,
and stopping a long call from the keyboard (the README's example)."""

import _thread
import json
import multiprocessing
import os
import pathlib
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _orbiquant_core as core
from acsf_reference import batch_arrays, from_fractional, supercell
from conftest import wait_for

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



# Every batch entry point on a batch of `count` structures of 5 atoms (NEP: 7), in a child
# forked per call from a process that has started no team, so that the thread count the call
# leaves (the OpenMP runtime keeps a team's threads for the next region) and its peak, polled
# meanwhile, are the call's own.
THREAD_COUNT_CHILD = """
import json, os, pathlib, sys, tempfile, threading, time
import _orbiquant_core as core
from acsf_reference import Structure, batch_arrays, triclinic_two_species
from nep_reference import ModelParams, write_model
import test_c00psmlff, test_mtp, test_soap, test_soap_turbo
from test_nep import calculator_for, two_species_structure
from test_runtime import acsf_options

count = int(sys.argv[1])
structures = [triclinic_two_species()] * count
arrays = batch_arrays(structures)
S = [8, 1]
model = pathlib.Path(tempfile.mkdtemp()) / "nep.txt"
write_model(model, ModelParams(version=4).fill())
nep_arrays = batch_arrays([Structure(*two_species_structure())] * count)
acsf = acsf_options(0)
acsf.species = S
spherical = dict(cutoff=3.0, max_radial=2, max_angular=2)

CASES = {
    "build_neighbor_graph": lambda: core.build_neighbor_graph(
        structures[0].numbers, structures[0].positions, structures[0].cell, [1, 1, 1], 3.0),
    "compute_coulomb_matrix": lambda: core.compute_coulomb_matrix(*arrays, 5, "none"),
    **{f"compute_matrix kind {k}": (lambda k=k: core.compute_matrix(*arrays, 5, "none", kind=k)) for k in (0, 1)},
    **{f"compute_mbtr geometry {g}": (lambda g=g: core.compute_mbtr(*arrays, S, geometry=g)) for g in (1, 3)},
    "compute_ead": lambda: core.compute_ead(*arrays, eta=[0.4], rs=[0.0, 1.1]),
    **{f"compute_pyxtal kind {k}": (lambda k=k: core.compute_pyxtal(*arrays, kind=k)) for k in range(4)},
    "compute_featomic_atomic_composition": lambda: core.compute_featomic_atomic_composition(*arrays, S),
    "compute_featomic_sorted_distances": lambda: core.compute_featomic_sorted_distances(*arrays, S, 3.0, 4),
    "compute_featomic_neighbor_list": lambda: core.compute_featomic_neighbor_list(*arrays, 3.0),
    **{f"compute_featomic_spherical kind {k}": (lambda k=k: core.compute_featomic_spherical(
        *arrays, S, kind=k, **spherical, **({"k_cutoff": 2.0} if k == 4 else {}))) for k in range(5)},
    "compute_featomic_spherical_by_pair": lambda: core.compute_featomic_spherical_by_pair(*arrays, S, **spherical),
    "SoapCalculator": lambda: test_soap.calculator(dict(test_soap.settings(), species=S, num_threads=0)).compute(
        *arrays),
    "SoapTurboCalculator": lambda: test_soap_turbo.compute(test_soap_turbo.params(), structures),
    "AcsfCalculator": lambda: core.AcsfCalculator(acsf).compute(*arrays),
    "C00PSMlffCalculator": lambda: test_c00psmlff.compute(test_c00psmlff.options(), structures),
    "MtpCalculator": lambda: core.MtpCalculator(test_mtp.make_options()).compute(*arrays),
    "NepCalculator": lambda: calculator_for(model).compute(*nep_arrays),
}


def tasks():
    return len(os.listdir("/proc/self/task"))


def threads_started(call):
    peak, done = [0], threading.Event()

    def poll():
        while not done.is_set():
            peak[0] = max(peak[0], tasks())
            time.sleep(0.0005)

    poller = threading.Thread(target=poll)
    poller.start()
    before = tasks()
    call()
    after = tasks()
    done.set()
    poller.join()
    return max(peak[0], after) - before


started = {}
for name, call in CASES.items():
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.write(write, str(threads_started(call)).encode())
        except BaseException as error:
            os.write(write, repr(error).encode())
        os._exit(0)
    os.close(write)
    started[name] = os.read(read, 1000).decode()
    os.close(read)
    os.waitpid(pid, 0)
print(json.dumps(started))
"""


@pytest.mark.parametrize("count", [1, 4])
def test_small_batches_start_few_threads_whatever_the_default(count):
    # OMP_NUM_THREADS far above the cores: a call on a few atoms still runs on the few threads
    # the small-work rule gives it, never on the default team (one structure, or one per
    # structure at most; ACSF with angular functions gives a thread to every 2 atoms).
    done = run_python(f"import sys; sys.argv[1:] = ['{count}']\n" + THREAD_COUNT_CHILD,
                      env={"OMP_NUM_THREADS": "100000", "OPENBLAS_NUM_THREADS": "1"}, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    started = json.loads(done.stdout)
    entry_points = {name for name in dir(core) if name.startswith(("compute_", "build_")) or name.endswith("Calculator")}
    assert {name.split()[0] for name in started} == entry_points
    bound = {1: 1, 4: 3}[count]
    too_many = {name: n for name, n in started.items() if not (n.isdigit() and int(n) <= bound)}
    assert too_many == {}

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


@pytest.fixture
def sigint_raises():
    """Ctrl-C handled by Python for the test's duration, also when the test process started
    with SIGINT ignored (a background job of a non-interactive shell)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def test_readme_interrupt_example_cancels_the_running_call(sigint_raises):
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
        wait_for(lambda: control.completed() > 0)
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
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler  # the handler before the call
    # The calculator is free again (the example joined its worker), and
    # without an interrupt the same function returns the rows.
    rows = compute_interruptibly(calc, *batch_arrays([tiny]))
    assert np.array_equal(rows, calc.compute(*batch_arrays([tiny])))


def custom_sigint_handler(signum, frame):
    pass


# The handler before the call is back afterwards, whether the call returned rows or raised.
@pytest.mark.parametrize("before", [signal.default_int_handler, custom_sigint_handler, signal.SIG_IGN],
                         ids=["default", "custom", "ignored"])
def test_readme_interrupt_example_passes_errors_on_and_restores_the_handler(before):
    namespace = {}
    exec(readme_example(), namespace)
    compute_interruptibly = namespace["compute_interruptibly"]
    previous = signal.signal(signal.SIGINT, before)
    try:
        calc = core.AcsfCalculator(core.AcsfOptions())  # no species: any atom is refused
        with pytest.raises(ValueError, match=r"^batch contains an atomic number outside calculator species: 14 \(atom 0 in structure 0\)$"):
            compute_interruptibly(calc, *batch_arrays([silicon(1)]))
        assert signal.getsignal(signal.SIGINT) is before
        o = core.AcsfOptions()
        o.species = [14]
        calc = core.AcsfCalculator(o)
        rows = compute_interruptibly(calc, *batch_arrays([silicon(1)]))
        assert np.array_equal(rows, calc.compute(*batch_arrays([silicon(1)])))
        assert signal.getsignal(signal.SIGINT) is before
    finally:
        signal.signal(signal.SIGINT, previous)


# A child that runs the README's function on an MTP batch of a few seconds, after "ready".
INTERRUPTED_CHILD = """
import sys
import _orbiquant_core as core
from acsf_reference import batch_arrays
from test_mtp import make_options, rattled_batch
namespace = {}
exec(sys.argv[1], namespace)
calc = core.MtpCalculator(make_options(num_threads=2, max_rank=5, basis_size=4, radial_funcs=2))
arrays = batch_arrays(rattled_batch(1) * 4000)
print("ready", flush=True)
namespace["compute_interruptibly"](calc, *arrays)
print("finished", flush=True)
"""


# The same with SOAP, whose call resets its control: a Ctrl-C before that reset must not be lost.
INTERRUPTED_RESETTING_CHILD = """
import sys
import _orbiquant_core as core
from test_process_life import batch_of, soap_calculator
namespace = {}
exec(sys.argv[1], namespace)
calc = soap_calculator(n_max=6, l_max=6)
arrays = batch_of(3000)
print("ready", flush=True)
namespace["compute_interruptibly"](calc, *arrays)
print("finished", flush=True)
"""


def restore_default_sigint():
    signal.signal(signal.SIGINT, signal.SIG_DFL)  # so that the child's Python installs its handler


# Seconds after "ready" of each SIGINT sent; the last two send a second one during the wait.
INTERRUPT_TIMES = [(0.0,), (0.001,), (0.005,), (0.01,), (0.02,), (0.05,), (0.1,), (0.2,), (0.3,), (0.5,),
                   (0.05, 0.06), (0.2, 0.2)]


@pytest.mark.parametrize("script, schedule", [
    (INTERRUPTED_CHILD, INTERRUPT_TIMES),
    # Signals landing before the call's own reset, again and again.
    (INTERRUPTED_RESETTING_CHILD, [(0.0,), (0.0005,), (0.001,), (0.002,), (0.003,), (0.005,)] * 3),
], ids=["mtp", "soap before its reset"])
def test_readme_interrupt_example_ends_cleanly_on_real_sigint(script, schedule):
    # Every run must end by KeyboardInterrupt, soon, never by the call running to its end.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "tests")] + sys.path))
    outcomes = []
    for times in schedule:
        child = subprocess.Popen([sys.executable, "-c", script, readme_example()],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                                 preexec_fn=restore_default_sigint)
        try:
            assert child.stdout.readline() == "ready\n", child.stderr.read()[-2000:]
            start = time.monotonic()
            for at in times:
                time.sleep(max(0.0, start + at - time.monotonic()))
                child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=60)
        finally:
            if child.poll() is None:
                child.kill()
                child.communicate()
        outcomes.append((times, child.returncode, out, err.strip().splitlines()[-1:], "terminate called" in err))
    for times, code, out, last, aborted in outcomes:
        # A second Ctrl-C may land only after the call ended and KeyboardInterrupt is on its way
        # out (a cancel ends the call within a millisecond or so): Python then reports that one
        # instead, by losing sys.stderr as it prints.
        endings = [["KeyboardInterrupt"], ["lost sys.stderr"]] if len(times) > 1 else [["KeyboardInterrupt"]]
        assert (code, out, aborted) == (-signal.SIGINT, "", False) and last in endings, (times, code, last)


# Every family whose threads once could not be refused, at 1 thread and at 8 in a process whose
# process limit admits `spare` more threads: the 8-thread call computes on the threads it got.
THREAD_LIMIT_CHILD = """
import os, pathlib, resource, sys, tempfile
import numpy as np
import _orbiquant_core as core
from acsf_reference import Structure, batch_arrays
from nep_reference import ModelParams, write_model
import test_mtp, test_soap
from test_nep import calculator_for, two_species_structure
from test_runtime import silicon

spare = int(sys.argv[1])
si = [silicon(2), silicon(1), silicon(2)]
arrays = batch_arrays(si)
model = pathlib.Path(tempfile.mkdtemp()) / "nep.txt"
write_model(model, ModelParams(version=4).fill())
nep_arrays = batch_arrays([Structure(*two_species_structure(n=40))] * 3)
spherical = dict(cutoff=4.0, max_radial=3, max_angular=3)

def cases(threads):  # every model file is read here, before the limit
    soap = test_soap.calculator(dict(test_soap.settings(), species=[14], species_weights=[1.0], num_threads=threads))
    nep = calculator_for(model, threads)
    mtp = core.MtpCalculator(test_mtp.make_options(species=[14], num_threads=threads))
    return {
        "SoapCalculator": lambda: soap.compute(*arrays),
        "NepCalculator": lambda: nep.compute(*nep_arrays),
        "MtpCalculator": lambda: mtp.compute(*arrays),
        **{f"spherical kind {k}": (lambda k=k: core.compute_featomic_spherical(
            *arrays, [14], kind=k, num_threads=threads, **spherical, **({"k_cutoff": 2.0} if k == 4 else {})))
           for k in (0, 3, 4)},
    }

expected = {name: call() for name, call in cases(1).items()}
limited = cases(8)
tasks = len(os.listdir("/proc/self/task"))
if os.getuid() == 0:  # the limit binds no root process: run as nobody
    os.setgid(65534)
    os.setuid(65534)
    mine = tasks
else:
    mine = sum(1 for p in pathlib.Path("/proc").glob("[0-9]*/task/*")
               if p.stat().st_uid == os.getuid())
resource.setrlimit(resource.RLIMIT_NPROC, (mine + spare, mine + spare))
bad = [name for name, call in limited.items() if not np.array_equal(call(), expected[name])]
print("differ:", bad, "tasks:", len(os.listdir("/proc/self/task")))
"""


@pytest.mark.parametrize("spare", [0, 2])
def test_threads_that_cannot_be_created_leave_fewer_workers(spare):
    # "libgomp: Thread creation failed" once ended the whole interpreter here.
    done = run_python(f"import sys; sys.argv[1:] = ['{spare}']\n" + THREAD_LIMIT_CHILD,
                      env={"OMP_NUM_THREADS": "8", "OPENBLAS_NUM_THREADS": "1"}, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "differ: []" in done.stdout, done.stdout
