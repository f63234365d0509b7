"""Module surface: docstring, registration, CancelledError, ComputeControl, exception
translation and argument conversion at the boundary."""

import importlib
import json
import os
import subprocess
import sys
import types
from fractions import Fraction

import numpy as np
import pytest

import _orbiquant_core as core

from conftest import rattle, triclinic_cell, random_structure

# Registration order of the public names; names not built yet are skipped.
REGISTRATION_ORDER = [
    "CancelledError", "ComputeControl", "build_neighbor_graph", "compute_coulomb_matrix",
    "compute_matrix", "compute_mbtr", "compute_ead", "compute_pyxtal",
    "compute_featomic_atomic_composition", "compute_featomic_sorted_distances",
    "compute_featomic_neighbor_list", "compute_featomic_spherical",
    "compute_featomic_spherical_by_pair", "SoapCalculator", "SoapTurboCalculator",
    "AcsfCalculator", "C00PSMlffCalculator", "MtpCalculator", "NepCalculator", "SoapOptions",
    "C00PSMlffOptions", "SoapTurboOptions", "AcsfOptions", "MtpOptions", "NepOptions",
    "_simd_paths", "_simd_path", "_force_simd_path",
]


def test_docstring():
    assert core.__doc__ == "Orbiquant periodic SOAP and ACSF CPU descriptors"


def test_registration_order():
    public = [name for name in vars(core) if not name.startswith("__")]
    assert public == [name for name in REGISTRATION_ORDER if name in public]
    assert public[:3] == ["CancelledError", "ComputeControl", "build_neighbor_graph"]


def test_cancelled_error_class():
    err = core.CancelledError
    assert issubclass(err, Exception)
    assert not issubclass(err, RuntimeError)
    assert err.__bases__ == (Exception,)
    assert err.__module__ == "_orbiquant_core" and err.__name__ == "CancelledError"


def test_reimport_gives_same_module_and_classes():
    first = sys.modules["_orbiquant_core"]
    cancelled, control = first.CancelledError, first.ComputeControl
    del sys.modules["_orbiquant_core"]
    try:
        again = importlib.import_module("_orbiquant_core")
    finally:
        sys.modules["_orbiquant_core"] = first
    assert again is first
    assert again.CancelledError is cancelled
    assert again.ComputeControl is control


class TestComputeControl:
    def test_defaults(self):
        c = core.ComputeControl()
        assert c.cancelled() is False
        assert c.completed() == 0
        assert c.total() == 0

    def test_members_are_methods(self):
        c = core.ComputeControl()
        for name in ("cancel", "cancelled", "completed", "total", "reset"):
            assert isinstance(getattr(c, name), types.MethodType), name
        # Not a property: truth of the bound method says nothing about the flag.
        assert c.cancelled is not False

    def test_cancel_then_reset(self):
        c = core.ComputeControl()
        assert c.cancel() is None
        assert c.cancelled() is True
        c.cancel()
        assert c.cancelled() is True
        assert c.reset(5) is None
        assert (c.cancelled(), c.completed(), c.total()) == (False, 0, 5)

    def test_controls_are_independent(self):
        a, b = core.ComputeControl(), core.ComputeControl()
        a.cancel()
        a.reset(7)
        a.cancel()
        assert (b.cancelled(), b.total()) == (False, 0)

    @pytest.mark.parametrize("value", [0, -1, 5, 2**63 - 1, -(2**63), np.int64(3), np.int32(-4), True])
    def test_reset_stores_any_int64(self, value):
        c = core.ComputeControl()
        c.reset(value)
        assert c.total() == int(value)
        assert type(c.total()) is int

    @pytest.mark.parametrize(
        "args, kwargs",
        [((2.5,), {}), ((5.0,), {}), ((np.float64(5),), {}), (("5",), {}), ((None,), {}),
         ((2**63,), {}), ((-(2**63) - 1,), {}), ((), {"total": 5}), ((), {}), ((1, 2), {})],
        ids=["float", "integral-float", "np-float", "str", "None", "above-int64",
             "below-int64", "keyword", "missing", "too-many"],
    )
    def test_reset_refuses(self, args, kwargs):
        c = core.ComputeControl()
        c.reset(9)
        with pytest.raises(TypeError):
            c.reset(*args, **kwargs)
        assert c.total() == 9

    def test_constructor_takes_no_arguments(self):
        with pytest.raises(TypeError):
            core.ComputeControl(5)


CUBE2 = 2.0 * np.eye(3)


class TestExceptionTranslation:
    def test_invalid_argument_is_value_error(self):
        with pytest.raises(ValueError) as info:
            core.build_neighbor_graph([1], [[0, 0, 0]], CUBE2, [1, 1, 1], 0.0)
        assert type(info.value) is ValueError
        assert str(info.value) == "neighbor cutoff must be finite and positive"

    def test_length_error_is_value_error(self):
        with pytest.raises(ValueError) as info:
            core.build_neighbor_graph([1], [[0, 0, 0]], 0.01 * np.eye(3), [1, 1, 1], 100.0)
        assert type(info.value) is ValueError
        assert str(info.value) == ("neighbor search needs too many periodic images: 8e+12 images of 1 atom, at most "
                                   "2147483647; the cutoff 100 spans 1e+04 cells across lattice vector 1, where the "
                                   "cell is 0.01 thick: use a thicker cell or a smaller cutoff")

    @pytest.mark.parametrize("numbers", [5, np.int32(5), np.array(3)])
    def test_zero_dimensional_numbers_is_index_error(self, numbers):
        with pytest.raises(IndexError) as info:
            core.build_neighbor_graph(numbers, np.zeros((1, 3)), CUBE2, [1, 1, 1], 1.0)
        message = str(info.value)
        assert message.startswith("invalid axis")
        assert "0" in message and "ndim = 0" in message


class TestArgumentConversion:
    @pytest.mark.parametrize(
        "bad",
        [
            {"cutoff": "1.0"},
            {"cutoff": None},
            {"cutoff": [1.0]},
            {"cutoff": object()},
            {"positions": [[0.0, 0.0, "x"]]},
            {"numbers": object()},
        ],
        ids=["cutoff-str", "cutoff-None", "cutoff-list", "cutoff-object", "positions-str", "numbers-object"],
    )
    def test_unconvertible_argument_is_type_error(self, bad):
        args = dict(numbers=[1], positions=[[0.0, 0.0, 0.0]], cell=CUBE2, pbc=[1, 1, 1], cutoff=1.0)
        args.update(bad)
        with pytest.raises(TypeError, match="build_neighbor_graph"):
            core.build_neighbor_graph(**args)

    @pytest.mark.parametrize("kwargs", [{}, {"extra": 1}], ids=["missing", "unknown-keyword"])
    def test_signature_errors_are_type_error(self, kwargs):
        with pytest.raises(TypeError):
            core.build_neighbor_graph([1], [[0, 0, 0]], CUBE2, [1, 1, 1], **kwargs)

    def test_keywords_accepted(self):
        by_keyword = core.build_neighbor_graph(cutoff=2.0, pbc=[1, 1, 1], cell=CUBE2,
                                               positions=[[0.0, 0.0, 0.0]], numbers=[1])
        by_position = core.build_neighbor_graph([1], [[0.0, 0.0, 0.0]], CUBE2, [1, 1, 1], 2.0)
        for a, b in zip(by_keyword, by_position):
            assert np.array_equal(a, b)

    @pytest.fixture
    def structure(self):
        numbers, positions, cell = random_structure(triclinic_cell(), 7, seed=3)
        return numbers, rattle(positions, 0.3, seed=4), cell

    def _same(self, a, b):
        assert len(a) == len(b) == 5
        for x, y in zip(a, b):
            assert x.dtype == y.dtype and np.array_equal(x, y)

    def test_equivalent_argument_forms(self, structure):
        numbers, positions, cell = structure
        n = len(numbers)
        reference = core.build_neighbor_graph(numbers, positions, cell, np.ones(3, np.int32), 3.5)

        strided = np.zeros((2 * n, 6))
        strided[::2, ::2] = positions
        strided_cell = np.zeros((3, 6))
        strided_cell[:, 1::2] = cell
        variants = {
            "numbers-list": dict(numbers=[int(z) for z in numbers]),
            "numbers-float64": dict(numbers=numbers.astype(np.float64)),
            "numbers-int64": dict(numbers=numbers.astype(np.int64)),
            "numbers-uint64": dict(numbers=numbers.astype(np.uint64)),
            "numbers-complex": dict(numbers=numbers.astype(np.complex128)),
            "numbers-2d": dict(numbers=np.zeros((n, 2), np.int64)),
            "positions-list": dict(positions=positions.tolist()),
            "positions-fortran": dict(positions=np.asfortranarray(positions)),
            "positions-strided": dict(positions=strided[::2, ::2]),
            "positions-float32-exact": None,  # filled below
            "cell-fortran": dict(cell=np.asfortranarray(cell)),
            "cell-strided": dict(cell=strided_cell[:, 1::2]),
            "cell-tuple": dict(cell=tuple(map(tuple, cell))),
            "pbc-bool": dict(pbc=[True, False, True]),
            "pbc-float": dict(pbc=np.array([1.0, 0.0, 2.0])),
            "cutoff-float32": dict(cutoff=np.float32(3.5)),
            "cutoff-fraction": dict(cutoff=Fraction(7, 2)),
        }
        assert not variants["positions-strided"]["positions"].flags.c_contiguous
        assert not variants["positions-fortran"]["positions"].flags.c_contiguous
        # Values exact in float32 cast back to the same float64.
        exact = np.round(positions * 64) / 64
        variants["positions-float32-exact"] = dict(positions=exact.astype(np.float32))
        exact_reference = core.build_neighbor_graph(numbers, exact, cell, [1, 1, 1], 3.5)
        for name, change in variants.items():
            args = dict(numbers=numbers, positions=positions, cell=cell, pbc=[1, 1, 1], cutoff=3.5)
            args.update(change)
            expected = exact_reference if name == "positions-float32-exact" else reference
            self._same(core.build_neighbor_graph(**args), expected)

    def test_arguments_not_written(self, structure):
        numbers, positions, cell = structure
        copies = [numbers.copy(), positions.copy(), cell.copy()]
        result = core.build_neighbor_graph(numbers, positions, cell, [1, 1, 1], 3.5)
        for before, after in zip(copies, (numbers, positions, cell)):
            assert np.array_equal(before, after)
        for array in result:
            assert array.flags.c_contiguous and array.flags.owndata and array.flags.writeable
            assert not np.shares_memory(array, positions)


# Integer arrays whose values would change in the cast: (argument, value, message).
INT32_RANGE = "outside the range of int32"
CHANGED_INTEGER_CASES = [
    ("numbers", np.array([2**32 + 1], np.int64), "holds 4294967297, " + INT32_RANGE),
    ("numbers", np.array([2**31], np.int64), "holds 2147483648, " + INT32_RANGE),
    ("numbers", np.array([-(2**31) - 1], np.int64), "holds -2147483649, " + INT32_RANGE),
    ("numbers", np.array([2**63], np.uint64), "holds 9223372036854775808, " + INT32_RANGE),
    ("numbers", [2**70], "holds 1180591620717411303424, " + INT32_RANGE),
    ("numbers", [1.9], "holds 1.9, which is not an integer"),
    ("numbers", np.array([14.0, -0.5]), "holds -0.5, which is not an integer"),
    ("numbers", [float("nan")], "holds nan, which is not an integer"),
    ("numbers", [float("inf")], "holds inf, " + INT32_RANGE),
    ("numbers", np.array([2.0**31]), "holds 2147483648.0, " + INT32_RANGE),
    ("numbers", [14 + 1j], "holds (14+1j), which is not an integer"),
    ("numbers", [Fraction(29, 2)], "holds 14.5, which is not an integer"),
    ("numbers", np.array([Fraction(29, 2)], dtype=object), "holds 14.5, which is not an integer"),
    ("pbc", [1.0, 0.5, 1.0], "holds 0.5, which is not an integer"),
    ("pbc", np.array([1, 1, 2**32], np.int64), "holds 4294967296, " + INT32_RANGE),
]


@pytest.mark.parametrize("argument, value, message", CHANGED_INTEGER_CASES,
                         ids=[f"{a}-{i}" for i, (a, _, _) in enumerate(CHANGED_INTEGER_CASES)])
def test_integer_arrays_refuse_values_the_cast_would_change(argument, value, message):
    args = dict(numbers=[14], positions=[[0.0, 0.0, 0.0]], cell=CUBE2, pbc=[1, 1, 1], cutoff=1.0)
    args[argument] = value
    with pytest.raises(ValueError) as info:
        core.build_neighbor_graph(**args)
    assert type(info.value) is ValueError
    assert str(info.value) == "integer array argument holds " + message.removeprefix("holds ")


OFFSET_CASES = [
    (np.array([0.0, 1.5]), "integer array argument holds 1.5, which is not an integer"),
    (np.array([0.0, 2.0**63]), "integer array argument holds 9.223372036854776e+18, outside the range of int64"),
    (np.array([0, 2**63], np.uint64), "integer array argument holds 9223372036854775808, outside the range of int64"),
    ([0, 2**64], "integer array argument holds 18446744073709551616, outside the range of int64"),
]


@pytest.mark.parametrize("offsets, message", OFFSET_CASES, ids=[m[29:50] for _, m in OFFSET_CASES])
def test_offsets_refuse_values_outside_int64_or_fractional(offsets, message):
    calc = core.AcsfCalculator(core.AcsfOptions())
    with pytest.raises(ValueError) as info:
        calc.compute([1], [[0.0, 0.0, 0.0]], [CUBE2], [[1, 1, 1]], offsets)
    assert str(info.value) == message


# Run in a child whose address space is capped 64 MiB above what it holds once its arrays exist:
# each call needs a cast copy larger than that while its arguments are converted.
CAPPED_CONVERSION = """
import json, resource, sys
import numpy as np
import _orbiquant_core as core

def vm_size():
    with open("/proc/self/status") as f:
        return int(next(line for line in f if line.startswith("VmSize:")).split()[1]) * 1024

cube = np.eye(3) * 2.0
one = dict(numbers=np.array([14], np.int32), positions=np.zeros((1, 3)), cells=cube[None], pbc=np.ones((1, 3), np.int32),
           offsets=np.array([0, 1], np.int64))
big_positions = np.zeros((1 << 23, 3), np.float32)   # 96 MiB; its float64 copy 192 MiB
big_numbers = np.zeros(1 << 25, np.int64)            # 256 MiB; its int32 copy 128 MiB
big_offsets = np.zeros(1 << 25, np.int32)            # 128 MiB; its int64 copy 256 MiB
calls = {
    "graph positions": lambda: core.build_neighbor_graph([14], big_positions, cube, [1, 1, 1], 1.0),
    "graph numbers": lambda: core.build_neighbor_graph(big_numbers, [[0.0, 0.0, 0.0]], cube, [1, 1, 1], 1.0),
    # a sequence NumPy must first turn into an array of 256 MiB
    "graph numbers range": lambda: core.build_neighbor_graph(range(1 << 25), [[0.0, 0.0, 0.0]], cube, [1, 1, 1], 1.0),
    "batch positions": lambda: core.compute_featomic_neighbor_list(**dict(one, positions=big_positions), cutoff=1.0),
    "batch offsets": lambda: core.AcsfCalculator(core.AcsfOptions()).compute(**dict(one, offsets=big_offsets)),
    "small float32": lambda: core.compute_featomic_neighbor_list(**dict(one, positions=np.zeros((1, 3), np.float32)),
                                                                 cutoff=1.0),
}
limit = vm_size() + (64 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
seen = {}
for name, call in calls.items():
    try:
        call()
        seen[name] = "no error"
    except BaseException as exc:
        seen[name] = type(exc).__name__
print(json.dumps(seen))
"""


@pytest.mark.native_memory
def test_memory_exhausted_while_converting_an_argument_is_a_memory_error():
    done = subprocess.run([sys.executable, "-c", CAPPED_CONVERSION], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, OMP_NUM_THREADS="2"))
    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout.splitlines()[-1]) == {
        "graph positions": "MemoryError", "graph numbers": "MemoryError", "graph numbers range": "MemoryError",
        "batch positions": "MemoryError",
        "batch offsets": "MemoryError", "small float32": "no error"}


@pytest.mark.parametrize(
    "numbers, pbc, offsets",
    [
        ([1, 1], [[1, 1, 1]], [0, 2]),
        (np.array([1, 1], np.int64), np.array([[1, 1, 1]], np.int64), np.array([0, 2], np.int32)),
        (np.array([1.0, 1.0]), np.array([[1.0, 1.0, 1.0]]), np.array([0.0, 2.0])),
        (np.array([1, 1], np.uint8), np.array([[True, True, True]]), np.array([0, 2], np.uint64)),
        ((1, 1), ((1, 1, 1),), (0, 2)),
        (np.array([1, 1], dtype=object), [[1, 1, 1]], [np.int16(0), 2.0]),
        (np.array([-(2**31) + 2**31 + 1, 1], np.int64), [[1, 1, 1]], [0, 2]),
    ],
    ids=["lists", "int64", "float64", "uint8-bool-uint64", "tuples", "objects", "int64-in-range"],
)
def test_integral_values_of_any_numeric_type_convert(numbers, pbc, offsets):
    options = core.AcsfOptions()
    options.species = [1]
    calc = core.AcsfCalculator(options)
    positions = [[0.0, 0.0, 0.0], [1.0, 0.5, 0.25]]
    expected = calc.compute(np.array([1, 1], np.int32), positions, [CUBE2], np.ones((1, 3), np.int32),
                            np.array([0, 2], np.int64))
    assert np.any(expected != 0.0)
    assert np.array_equal(calc.compute(numbers, positions, [CUBE2], pbc, offsets), expected)


SHAPES = "invalid StructureBatch array shapes"
OFFSETS_SHAPE = f"{SHAPES}: offsets must be one-dimensional with at least one entry"
LENGTHS = "StructureBatch arrays have inconsistent lengths"
ONE_ATOM = dict(numbers=[1], positions=[[0.0, 0.0, 0.0]], cells=[CUBE2], pbc=[[1, 1, 1]], offsets=[0, 1])
BATCH_SHAPE_CASES = [
    ({"pbc": np.zeros((0, 3), np.int32)}, LENGTHS),
    ({"pbc": np.ones((2, 3), np.int32)}, LENGTHS),
    ({"pbc": [1, 1, 1]}, f"{SHAPES}: pbc must have shape (n_structures, 3)"),
    ({"pbc": np.ones((1, 2), np.int32)}, f"{SHAPES}: pbc must have shape (n_structures, 3)"),
    ({"pbc": np.ones((1, 4), np.int32), "offsets": []}, f"{SHAPES}: pbc must have shape (n_structures, 3)"),
    ({"cells": np.zeros((0, 3, 3))}, LENGTHS),
    ({"cells": np.stack([CUBE2, CUBE2])}, LENGTHS),
    ({"cells": CUBE2, "pbc": [1, 1, 1]}, f"{SHAPES}: cells must have shape (n_structures, 3, 3)"),
    ({"positions": [[0.0, 0.0]], "cells": CUBE2}, f"{SHAPES}: positions must have shape (n_atoms, 3)"),
    ({"positions": np.zeros((2, 3))}, LENGTHS),
    ({"numbers": [[1]], "positions": [0.0, 0.0, 0.0]}, f"{SHAPES}: numbers must be one-dimensional"),
    ({"offsets": np.zeros(0, np.int64)}, OFFSETS_SHAPE),
    ({"offsets": [[0, 1]]}, OFFSETS_SHAPE),
    ({"offsets": [0, 1, 1]}, LENGTHS),
]


@pytest.mark.parametrize("change, message", BATCH_SHAPE_CASES, ids=[str(c) for c, _ in BATCH_SHAPE_CASES])
def test_batch_array_shapes_checked_before_anything_is_read(change, message):
    options = core.AcsfOptions()
    options.species = [1]
    args = dict(ONE_ATOM, **change)
    with pytest.raises(ValueError) as info:
        core.AcsfCalculator(options).compute(**args)
    assert str(info.value) == message
