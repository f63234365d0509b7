"""Option records: defaults of every field, and how assigned values are converted."""

import fractions

import numpy as np
import pytest

import _orbiquant_core as core

E = []  # an empty list default

DEFAULTS = {
    "SoapOptions": {
        "species": E,
        "r_cut": 6.0,
        "n_max": 8,
        "l_max": 6,
        "sigma": 1.0,
        "radial_basis": 0,
        "alphas": E,
        "betas": E,
        "radial_grid": E,
        "radial_weights": E,
        "radial_values": E,
        "weighting_function": 0,
        "weighting_has_w0": False,
        "weighting_has_function": False,
        "weighting_r0": 1.0,
        "weighting_c": 1.0,
        "weighting_d": 0.0,
        "weighting_m": 1.0,
        "weighting_threshold": 0.01,
        "weighting_w0": 1.0,
        "species_weights": E,
        "compression": 0,
        "inner_average": True,
        "outer_average": False,
        "num_threads": 0,
    },
    "C00PSMlffOptions": {
        "species": E,
        "r_cut": 6.0,
        "n_radial": 8,
        "l_max": 4,
        "cutoff_function": 0,
        "include_radial": True,
        "include_angular": True,
        "normalize_radial": False,
        "normalize_angular": False,
        "super_vector": False,
        "radial_weight": 1.0,
        "angular_weight": 1.0,
        "exclude_self_interaction": True,
        "num_threads": 0,
    },
    "SoapTurboOptions": {
        "species": E,
        "alpha_max": E,
        "central_species": E,
        "atom_sigma_r": E,
        "atom_sigma_r_scaling": E,
        "atom_sigma_t": E,
        "atom_sigma_t_scaling": E,
        "amplitude_scaling": E,
        "central_weight": E,
        "l_max": 6,
        "rcut_hard": 5.0,
        "rcut_soft": 5.0,
        "nf": 1.0,
        "radial_enhancement": 0,
        "basis": 0,
        "compression": "",
        "num_threads": 0,
    },
    "AcsfOptions": {
        "species": E,
        "r_cut": 6.0,
        "g2_params": E,
        "g3_params": E,
        "g4_params": E,
        "g5_params": E,
        "n_g2": 0,
        "n_g3": 0,
        "n_g4": 0,
        "n_g5": 0,
        "num_threads": 0,
    },
    "MtpOptions": {
        "species": E,
        "potential_path": "",
        "min_dist": 0.0,
        "max_dist": 5.0,
        "radial_basis_size": 4,
        "radial_funcs_count": 1,
        "max_rank": 2,
        "num_threads": 0,
    },
    "NepOptions": {
        "model_path": "",
        "num_threads": 0,
    },
}

DEFAULT_CASES = [(cls, name, value) for cls, fields in DEFAULTS.items() for name, value in fields.items()]


@pytest.mark.parametrize("cls, name, expected", DEFAULT_CASES, ids=[f"{c}.{n}" for c, n, _ in DEFAULT_CASES])
def test_default_value_and_python_type(cls, name, expected):
    value = getattr(getattr(core, cls)(), name)
    assert value == expected
    # bool before int: True == 1 would hide an int field read back as bool and vice versa.
    assert type(value) is type(expected)


@pytest.mark.parametrize("cls", sorted(DEFAULTS))
def test_records_have_exactly_their_fields(cls):
    public = {n for n in dir(getattr(core, cls)) if not n.startswith("_")}
    assert public == set(DEFAULTS[cls])


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class IntOnly:
    def __int__(self):
        return 3


# (record, field, assigned value, value read back); the read-back value is compared
# with == and its type with `is`.
ACCEPTED = [
    ("AcsfOptions", "n_g2", 2**40, 2**40),
    ("AcsfOptions", "n_g4", -(2**63), -(2**63)),
    ("AcsfOptions", "n_g5", 2**63 - 1, 2**63 - 1),
    ("AcsfOptions", "n_g3", np.int32(7), 7),
    ("AcsfOptions", "n_g2", np.int64(2**40), 2**40),
    ("SoapOptions", "n_max", 2**31 - 1, 2**31 - 1),
    ("SoapOptions", "n_max", -(2**31), -(2**31)),
    ("SoapOptions", "n_max", np.int64(5), 5),
    ("SoapOptions", "l_max", np.uint8(3), 3),
    ("SoapOptions", "n_max", Index(4), 4),
    ("SoapOptions", "n_max", IntOnly(), 3),
    ("AcsfOptions", "num_threads", True, 1),
    ("AcsfOptions", "r_cut", 5, 5.0),
    ("AcsfOptions", "r_cut", np.float32(0.5), 0.5),
    ("AcsfOptions", "r_cut", np.int64(3), 3.0),
    ("AcsfOptions", "r_cut", fractions.Fraction(1, 4), 0.25),
    ("AcsfOptions", "r_cut", Index(2), 2.0),
    ("SoapOptions", "inner_average", np.bool_(False), False),
    ("SoapOptions", "outer_average", np.bool_(True), True),
    ("SoapOptions", "inner_average", None, False),
    ("SoapOptions", "outer_average", 5, True),
    ("SoapOptions", "inner_average", 0.0, False),
    ("C00PSMlffOptions", "super_vector", np.int64(2), True),
    ("AcsfOptions", "species", (1, 8), [1, 8]),
    ("AcsfOptions", "species", np.array([14, 8]), [14, 8]),
    ("AcsfOptions", "species", {26}, [26]),
    ("AcsfOptions", "species", frozenset([3]), [3]),
    ("AcsfOptions", "species", (z for z in (5, 6)), [5, 6]),
    ("AcsfOptions", "species", {7: "N"}.keys(), [7]),
    ("AcsfOptions", "species", map(int, ["9", "10"]), [9, 10]),
    ("AcsfOptions", "g2_params", [1, 2], [1.0, 2.0]),
    ("AcsfOptions", "g4_params", np.array([0.5, 1.0, -1.0]), [0.5, 1.0, -1.0]),
    ("SoapTurboOptions", "compression", "trivial", "trivial"),
    ("SoapTurboOptions", "compression", b"abc", "abc"),
    ("MtpOptions", "potential_path", bytearray(b"p.mtp"), "p.mtp"),
    ("NepOptions", "model_path", "n\u00e9p.txt", "n\u00e9p.txt"),
]


@pytest.mark.parametrize("cls, name, value, expected", ACCEPTED)
def test_accepted_assignment(cls, name, value, expected):
    record = getattr(core, cls)()
    setattr(record, name, value)
    got = getattr(record, name)
    assert got == expected
    assert type(got) is type(expected)
    if isinstance(expected, list):
        assert all(type(v) is type(e) for v, e in zip(got, expected))


REFUSED = [
    ("SoapOptions", "n_max", 6.0),
    ("SoapOptions", "n_max", np.float64(6.0)),
    ("AcsfOptions", "n_g2", 1.0),
    ("AcsfOptions", "num_threads", 2.5),
    ("SoapOptions", "n_max", 2**40),
    ("SoapOptions", "n_max", 2**31),
    ("SoapOptions", "n_max", -(2**31) - 1),
    ("SoapOptions", "n_max", np.int64(2**40)),
    ("AcsfOptions", "n_g2", 2**63),
    ("AcsfOptions", "n_g3", -(2**63) - 1),
    ("AcsfOptions", "n_g4", None),
    ("AcsfOptions", "n_g4", "3"),
    ("AcsfOptions", "r_cut", "1.0"),
    ("AcsfOptions", "r_cut", None),
    ("SoapOptions", "inner_average", "yes"),
    ("SoapOptions", "inner_average", [1]),
    ("AcsfOptions", "species", "18"),
    ("AcsfOptions", "species", b"\x01\x08"),
    ("AcsfOptions", "species", 8),
    ("AcsfOptions", "species", None),
    ("AcsfOptions", "species", [1, 2.5]),
    ("AcsfOptions", "species", [1, 2**31]),
    ("AcsfOptions", "g2_params", "1.0"),
    ("AcsfOptions", "g2_params", [1.0, "x"]),
    ("SoapTurboOptions", "alpha_max", "8"),
    ("SoapTurboOptions", "compression", 5),
    ("SoapTurboOptions", "compression", None),
    ("MtpOptions", "potential_path", ["a"]),
    ("NepOptions", "model_path", 1.5),
]


def sentinel(value):
    """A valid value of the same field type, distinct from the default."""
    if isinstance(value, bool):
        return not value
    if isinstance(value, int):
        return 3
    if isinstance(value, float):
        return 2.5
    if isinstance(value, str):
        return "kept"
    return [1]


@pytest.mark.parametrize("cls, name, value", REFUSED)
def test_refused_assignment_leaves_field_unchanged(cls, name, value):
    record = getattr(core, cls)()
    before = sentinel(DEFAULTS[cls][name])
    setattr(record, name, before)
    with pytest.raises(TypeError):
        setattr(record, name, value)
    assert getattr(record, name) == before


@pytest.mark.parametrize("cls", sorted(DEFAULTS))
def test_unknown_attribute(cls):
    record = getattr(core, cls)()
    with pytest.raises(AttributeError):
        record.no_such_field = 1
    with pytest.raises(AttributeError):
        record.no_such_field


@pytest.mark.parametrize(
    "cls, name, value",
    [
        ("AcsfOptions", "species", [1, 8]),
        ("AcsfOptions", "g3_params", [0.5, 1.5]),
        ("SoapTurboOptions", "central_species", [14]),
        ("SoapOptions", "alphas", [0.1]),
    ],
)
def test_list_fields_are_copied_on_every_access(cls, name, value):
    record = getattr(core, cls)()
    source = list(value)
    setattr(record, name, source)
    source.append(99)  # the record took a copy
    first, second = getattr(record, name), getattr(record, name)
    assert first == second == value
    assert first is not second
    first.append(42)
    first[0] = -1
    assert getattr(record, name) == value


def test_text_field_read_gives_a_fresh_str():
    record = core.MtpOptions()
    record.potential_path = b"model.mtp"
    assert record.potential_path == "model.mtp"
    assert isinstance(record.potential_path, str)


def test_records_are_independent():
    a, b = core.AcsfOptions(), core.AcsfOptions()
    a.species = [1]
    a.r_cut = 3.0
    assert b.species == [] and b.r_cut == 6.0


def test_calculator_keeps_its_own_copy():
    options = core.AcsfOptions()
    options.species = [1]
    calc = core.AcsfCalculator(options)
    options.species = [1, 8]
    options.n_g2 = 1
    options.g2_params = [1.0, 0.0]
    assert calc.species == [1]
    assert calc.feature_count == 1
