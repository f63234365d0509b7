"""The table of small batches and calls whose results tests/row_hashes.json pins bit for bit
(read by tests/test_row_hashes.py and tools/gen_row_hashes.py).

A case is (name, run, threaded): run(batch, num_threads) returns the result; num_threads is
None for the call's default. Each case is hashed on every batch; a call that refuses a batch
(matrix descriptors refuse empty structures, say) has no entry for it. The potential and
model files are written from the texts below into one temporary folder; their SHA-256 is
kept beside the rows so that a changed text is told apart from changed rows."""

import hashlib
import itertools
import json
import math
import tempfile
from pathlib import Path

import numpy as np

import _orbiquant_core as core
from mtp_reference import invariant_potential, mlip2_text
from nep_reference import ModelParams, model_text

SPECIES = [14, 8]  # Si and O, in calculator order

# ---------------------------------------------------------------------------
# Batches: (numbers, positions, cells, pbc, offsets)


def structure(n_atoms, seed, scale=1.0):
    """Atoms of both species at random fractional coordinates in a skewed, seeded cell
    that is rattled too."""
    rng = np.random.default_rng(seed)
    cell = np.array([[4.1, 0.0, 0.0], [1.3, 3.7, 0.0], [-0.9, 1.1, 4.6]]) * scale
    cell = cell + rng.normal(scale=0.05, size=(3, 3))
    frac = rng.random((n_atoms, 3))
    positions = frac @ cell + rng.normal(scale=0.03, size=(n_atoms, 3))
    numbers = np.array([SPECIES[k % 2] for k in range(n_atoms)], dtype=np.int32)
    return numbers, positions, cell


def arrays(structures, pbc=None):
    numbers = np.concatenate([s[0] for s in structures]).astype(np.int32)
    positions = np.concatenate([np.reshape(s[1], (-1, 3)) for s in structures]).astype(float)
    cells = np.array([s[2] for s in structures], dtype=float).reshape(-1, 3, 3)
    if pbc is None:
        pbc = np.ones((len(structures), 3), np.int32)
    offsets = np.concatenate([[0], np.cumsum([len(s[0]) for s in structures])]).astype(np.int64)
    return numbers, positions, cells, np.asarray(pbc, np.int32), offsets


def empty(seed):
    _, _, cell = structure(0, seed)
    return np.zeros(0, np.int32), np.zeros((0, 3)), cell


def batches():
    """name -> the five batch arrays."""
    many = [structure(n, seed=10 + n, scale=1.0 + 0.04 * n) for n in (3, 6, 4, 8, 5)]
    return {
        "one": arrays([structure(6, seed=1)]),
        "many": arrays(many),
        "with_empty": arrays([empty(20), structure(5, seed=21), empty(22), empty(23), structure(4, seed=24), empty(25)]),
        "mixed_pbc": arrays([structure(5, seed=30), structure(4, seed=31)], pbc=[[1, 0, 1], [0, 0, 0]]),
    }


# ---------------------------------------------------------------------------
# Potential and model files

# Scalars of two labels (as the MLIP-4 tests build them).
MLIP4_BASIS = [
    [0, 0], [1, 0], [0, 1, 1, 1, 1, 1], [1, 1, 2, 2, 2, 2],
    [0, 0, 0, 1, 1, 0, 1, 2, 1, 0, 1, 1], [0, 1, 0, 2, 1, 1, 1, 2, 1, 1, 1, 2],
    [0, 0, 3, 3, 3, 3], [1, 0, 1, 1, 1, 1], [0, 0, 2, 1, 1, 1],
]


def mlip4_text(is_orth):
    radial = ["RadialBasisChebyshev", {"basis_size": 3, "mindist": 1.0, "maxdist": 4.5}]
    labels = 4
    params = np.random.default_rng(0).uniform(-1.0, 1.0, 4 * labels * 3 + len(MLIP4_BASIS) + 2).tolist()
    doc = {"PairDescriptorPot": {"species_order": SPECIES, "params": params, "hypers": [1.0], "radial_basis": radial,
                                 "mtp_basis": {"is_orth": is_orth, "basis_functions": MLIP4_BASIS}}}
    return json.dumps(doc)


NEP_MODELS = {
    "v3": ModelParams(version=3, symbols=("Si", "O"), radial_cutoffs=(3.5, 4.0), angular_cutoffs=(3.0, 3.2),
                      l_max=4, flags=(2, 1)),
    "v4": ModelParams(version=4, symbols=("Si", "O"), radial_cutoffs=(3.5, 3.0), angular_cutoffs=(3.0, 2.8),
                      l_max=4, flags=(1, 1, 1, 1, 1, 1)),
    "v5": ModelParams(version=5, symbols=("Si", "O"), radial_cutoffs=(3.5, 3.0), angular_cutoffs=(3.0, 2.8),
                      l_max=3, flags=(0, 1, 0, 1, 0, 1), n_max=(2, 3), basis_size=(6, 2)),
    "v4_zbl_two_layers": ModelParams(version=4, symbols=("Si", "O"), radial_cutoffs=(3.5, 3.0),
                                     angular_cutoffs=(3.0, 2.8), h1=4, h2=3, zbl=True, l_max=3,
                                     flags=(1, 0, 1, 1, 1, 0)),
}


def file_texts():
    """file name -> text of every potential and model the cases read."""
    texts = {
        "mlip2.mtp": mlip2_text(invariant_potential(species_count=2, radial_funcs=2, basis_size=3)),
        "mlip2_repulsive.mtp": mlip2_text(invariant_potential(radial_basis_type="RBChebyshev_repuls", min_dist=2.2)),
        "mlip4.json": mlip4_text(False),
        "mlip4_orth.json": mlip4_text(True),
    }
    for name, params in NEP_MODELS.items():
        texts[f"nep_{name}.txt"] = model_text(params.fill())
    return texts


_FOLDER = None


def file_path(name):
    """Path of one of file_texts(), written once per process."""
    global _FOLDER
    if _FOLDER is None:
        _FOLDER = tempfile.TemporaryDirectory(prefix="row_hashes_")
        for file_name, text in file_texts().items():
            (Path(_FOLDER.name) / file_name).write_text(text)
    return str(Path(_FOLDER.name) / name)


def text_digest(name):
    return hashlib.sha256(file_texts()[name].encode()).hexdigest()


# ---------------------------------------------------------------------------
# Calls


def options(cls, num_threads=None, **values):
    o = cls()
    for key, value in values.items():
        setattr(o, key, value)
    if num_threads is not None:
        o.num_threads = num_threads
    return o


def calculator_case(calculator, options_class, **values):
    def run(batch, num_threads):
        return calculator(options(options_class, num_threads, **values)).compute(*batch)
    return run


def function_case(function, *args, threaded=False, **kwargs):
    def run(batch, num_threads):
        extra = {} if num_threads is None else {"num_threads": num_threads}
        return function(*batch, *args, **kwargs, **extra)
    return run


def soap_cases():
    n_max, l_max, r_cut = 3, 3, 3.2
    rng = np.random.default_rng(7)
    gto = {"radial_basis": 0, "alphas": list(rng.uniform(0.3, 2.0, n_max * (l_max + 1))),
           "betas": list(rng.normal(size=n_max * n_max * (l_max + 1)))}
    # The tabulated basis in plain Python arithmetic and libm: NumPy's vectorised exp and its
    # LAPACK-based quadrature nodes differ in the last bits between NumPy versions.
    n_grid = 30
    grid = [r_cut * (g + 0.5) / n_grid for g in range(n_grid)]
    centres = [0.5 + (r_cut - 1.0) * n / (n_max - 1) for n in range(n_max)]
    poly = {"radial_basis": 1, "radial_grid": grid, "radial_weights": [r_cut / n_grid] * n_grid,
            "radial_values": [math.exp(-((r - c) ** 2)) for c in centres for r in grid]}
    weighting = {"weighting_has_function": True, "weighting_function": 1, "weighting_r0": 2.5, "weighting_c": 1.3,
                 "weighting_d": 0.5, "weighting_m": 2.0}
    averages = {"per_atom": dict(inner_average=False), "inner": dict(inner_average=True),
                "outer": dict(inner_average=False, outer_average=True)}
    for (basis, radial), compression, (average, flags) in itertools.product(
            (("gto", gto), ("poly", poly)), range(4), averages.items()):
        yield (f"SoapCalculator/{basis}/compression{compression}/{average}",
               calculator_case(core.SoapCalculator, core.SoapOptions, species=SPECIES, r_cut=r_cut, sigma=0.6,
                               n_max=n_max, l_max=l_max, species_weights=[1.0, 0.7], compression=compression,
                               **radial, **flags), True)
    yield ("SoapCalculator/gto/weighted",
           calculator_case(core.SoapCalculator, core.SoapOptions, species=SPECIES, r_cut=r_cut, sigma=0.6, n_max=n_max,
                           l_max=l_max, species_weights=[1.0, 0.7], inner_average=False, **gto, **weighting), True)


def soap_turbo_cases():
    base = dict(species=SPECIES, alpha_max=[3, 3], atom_sigma_r=[0.35, 0.3], atom_sigma_t=[0.5, 0.4],
                atom_sigma_r_scaling=[0.05, 0.08], atom_sigma_t_scaling=[0.1, 0.05], amplitude_scaling=[1.0, 0.5],
                central_weight=[1.0, 0.7], l_max=3, rcut_hard=3.3, rcut_soft=2.9, nf=4.0)
    modes = ["", "trivial"] + [f"{a}_{b}" for a in range(3) for b in range(3)]
    for basis, mode in itertools.product((0, 1), modes):
        yield (f"SoapTurboCalculator/basis{basis}/compression[{mode}]",
               calculator_case(core.SoapTurboCalculator, core.SoapTurboOptions, basis=basis, compression=mode, **base),
               True)
    for enhancement in (1, 2):
        yield (f"SoapTurboCalculator/radial_enhancement{enhancement}/central_species",
               calculator_case(core.SoapTurboCalculator, core.SoapTurboOptions, radial_enhancement=enhancement,
                               **dict(base, alpha_max=[3, 2], central_species=[8])), True)


def acsf_cases():
    g2 = [(0.3, 0.0), (1.2, 2.1)]
    g3 = [0.7, -1.9]
    g4 = [(0.05, 1.0, 1.0), (0.05, 2.0, -1.0), (0.1, 4.0, -1.0), (0.02, 1.5, -1.0)]
    g5 = [(0.03, 1.0, -1.0), (0.03, 2.0, 1.0), (0.07, 2.5, 1.0)]
    kinds = {"g1": {}, "g2": {"g2": g2}, "g3": {"g3": g3}, "g4": {"g4": g4}, "g5": {"g5": g5},
             "all": {"g2": g2, "g3": g3, "g4": g4, "g5": g5}}
    for name, kind in kinds.items():
        values = {"species": SPECIES, "r_cut": 3.6}
        for key in ("g2", "g3", "g4", "g5"):
            rows = kind.get(key, [])
            values[f"n_{key}"] = len(rows)
            values[f"{key}_params"] = [float(v) for row in rows for v in np.atleast_1d(row)]
        yield f"AcsfCalculator/{name}", calculator_case(core.AcsfCalculator, core.AcsfOptions, **values), True


def c00psmlff_cases():
    base = dict(species=SPECIES, r_cut=3.4, n_radial=5, l_max=3)
    variants = {
        "plain": {}, "radial_only": {"include_angular": False}, "angular_only": {"include_radial": False},
        "normalized": {"normalize_radial": True, "normalize_angular": True},
        "super_vector": {"super_vector": True, "radial_weight": 0.3, "angular_weight": 2.0},
        "with_self": {"exclude_self_interaction": False},
    }
    for code in range(4):
        yield (f"C00PSMlffCalculator/cutoff{code}",
               calculator_case(core.C00PSMlffCalculator, core.C00PSMlffOptions, cutoff_function=code, **base), True)
    for name, changes in variants.items():
        yield (f"C00PSMlffCalculator/{name}",
               calculator_case(core.C00PSMlffCalculator, core.C00PSMlffOptions, **base, **changes), True)


def lazy_file_case(calculator, options_class, file_name, field, **values):
    def run(batch, num_threads):
        o = options(options_class, num_threads, **values)
        setattr(o, field, file_path(file_name))
        return calculator(o).compute(*batch)
    run.file_name = file_name
    return run


def mtp_cases():
    for rank, basis_size, funcs in ((2, 4, 1), (4, 3, 2), (5, 3, 2)):
        yield (f"MtpCalculator/options/rank{rank}",
               calculator_case(core.MtpCalculator, core.MtpOptions, species=SPECIES, min_dist=0.5, max_dist=3.5,
                               radial_basis_size=basis_size, radial_funcs_count=funcs, max_rank=rank), True)
    for name in ("mlip2.mtp", "mlip2_repulsive.mtp", "mlip4.json", "mlip4_orth.json"):
        yield (f"MtpCalculator/{name}",
               lazy_file_case(core.MtpCalculator, core.MtpOptions, name, "potential_path", species=SPECIES), True)


def nep_cases():
    for name in NEP_MODELS:
        yield (f"NepCalculator/{name}",
               lazy_file_case(core.NepCalculator, core.NepOptions, f"nep_{name}.txt", "model_path"), True)


def matrix_cases():
    for permutation in ("none", "sorted_l2", "eigenspectrum"):
        yield (f"compute_coulomb_matrix/{permutation}", function_case(core.compute_coulomb_matrix, 9, permutation), False)
        for kind in (0, 1, 2):
            yield (f"compute_matrix/kind{kind}/{permutation}",
                   function_case(core.compute_matrix, 9, permutation, kind=kind), False)
    yield ("compute_matrix/kind1/explicit_split",
           function_case(core.compute_matrix, 9, "none", kind=1, a=0.9, r_cut=4.0, g_cut=3.5), False)


def mbtr_cases():
    grids = {1: dict(grid_max=4.5), 2: dict(grid_max=2.0), 3: dict(grid_max=180.0, grid_sigma=4.0),
             4: dict(grid_min=-1.0, grid_max=1.0, grid_sigma=0.05)}
    weightings = {1: (0, 1, 2, 3), 2: (0, 1, 2, 3), 3: (0, 1, 3), 4: (0, 1, 3)}
    for geometry, local in itertools.product((0, 1, 2, 3, 4), (False, True)):
        grid = grids.get(geometry, dict(grid_max=10.0, grid_sigma=0.3))
        for weighting in weightings.get(geometry, (0,)):
            for normalization in (0, 1, 2):
                yield (f"compute_mbtr/geometry{geometry}/weighting{weighting}/norm{normalization}/"
                       f"{'local' if local else 'global'}",
                       function_case(core.compute_mbtr, SPECIES, geometry=geometry, weighting=weighting,
                                     normalization=normalization, local=local, grid_n=20, r_cut=3.5, scale=0.8,
                                     **grid), False)


def ead_cases():
    for degree, cutoff in ((0, 3.0), (3, 3.5), (5, 3.2)):
        yield (f"compute_ead/degree{degree}",
               function_case(core.compute_ead, max_degree=degree, cutoff=cutoff, eta=[0.4, 1.3], rs=[0.0, 1.1, 2.4]),
               False)


def pyxtal_cases():
    variants = {
        "kind0": dict(kind=0), "kind0/weighted": dict(kind=0, weight_on=True),
        "kind1": dict(kind=1), "kind2": dict(kind=2), "kind2/normalize_u": dict(kind=2, normalize_u=True),
        "kind3": dict(kind=3), "kind3/diagonal0": dict(kind=3, twojmax=4, diagonal=0),
        "kind3/rmin0": dict(kind=3, twojmax=4, rmin0=0.4, rfac0=0.9),
        "kind5": dict(kind=5),
    }
    for name, kw in variants.items():
        yield f"compute_pyxtal/{name}", function_case(core.compute_pyxtal, **dict(dict(cutoff=3.2), **kw)), False

    def per_atom(field, values, **kw):
        def run(batch, num_threads):
            per = [values[k % len(values)] for k in range(len(batch[0]))]
            return core.compute_pyxtal(*batch, **kw, **{field: per})
        return run
    yield ("compute_pyxtal/kind2/neighbor_weights",
           per_atom("neighbor_weights", [1.0, 2.0, 0.5], kind=2, cutoff=3.2), False)
    yield ("compute_pyxtal/kind3/neighbor_radii",
           per_atom("neighbor_radii", [1.6, 1.7], kind=3, cutoff=1.0, twojmax=4), False)


def featomic_cases():
    for per_system in (True, False):
        yield (f"compute_featomic_atomic_composition/per_system{int(per_system)}",
               function_case(core.compute_featomic_atomic_composition, SPECIES, per_system=per_system), False)
    for separate in (True, False):
        yield (f"compute_featomic_sorted_distances/separate{int(separate)}",
               function_case(core.compute_featomic_sorted_distances, SPECIES, 3.0, 5,
                             separate_neighbor_types=separate), True)
    for full, self_pairs in itertools.product((True, False), (False, True)):
        yield (f"compute_featomic_neighbor_list/full{int(full)}/self{int(self_pairs)}",
               function_case(core.compute_featomic_neighbor_list, 3.0, full_neighbor_list=full,
                             self_pairs=self_pairs), False)
    sphere = dict(cutoff=3.0, density_width=0.4, max_radial=3, max_angular=3)
    for kind in range(4):
        yield (f"compute_featomic_spherical/kind{kind}",
               function_case(core.compute_featomic_spherical, SPECIES, kind=kind, **sphere), True)
    for exponent in (1, 3):
        yield (f"compute_featomic_spherical/kind4/exponent{exponent}",
               function_case(core.compute_featomic_spherical, SPECIES, kind=4, k_cutoff=2.5, max_radial=2,
                             max_angular=2, density_width=0.5, exponent=exponent), True)
    yield ("compute_featomic_spherical/kind2/radial_radius",
           function_case(core.compute_featomic_spherical, SPECIES, kind=2, radial_radius=2.5, **sphere), True)
    yield ("compute_featomic_spherical_by_pair",
           function_case(core.compute_featomic_spherical_by_pair, SPECIES, **sphere), True)


def neighbor_graph_cases():
    def graph(cutoff):
        def run(batch, num_threads):
            numbers, positions, cells, pbc, offsets = batch
            parts = []
            for s in range(len(cells)):
                a, b = offsets[s], offsets[s + 1]
                parts.extend(core.build_neighbor_graph(numbers[a:b], positions[a:b], cells[s], pbc[s], cutoff))
            return tuple(parts)
        return run
    for cutoff in (2.5, 4.0):
        yield f"build_neighbor_graph/cutoff{cutoff}", graph(cutoff), False


def cases():
    """name -> (run, threaded)."""
    groups = (soap_cases, soap_turbo_cases, acsf_cases, c00psmlff_cases, mtp_cases, nep_cases, matrix_cases,
              mbtr_cases, ead_cases, pyxtal_cases, featomic_cases, neighbor_graph_cases)
    table = {}
    for group in groups:
        for name, run, threaded in group():
            assert name not in table, name
            table[name] = (run, threaded)
    return table


# ---------------------------------------------------------------------------
# Hashes


def fingerprint(a):
    """A float array's sum of magnitudes and four fixed pseudo-random projections: the check of
    its rows on a CPU other than the one the hashes were written on, within a relative tolerance
    (the C library's CPU-specific routines may round the last bits of exp, pow, ... otherwise)."""
    x = np.asarray(a, dtype=np.float64).ravel()
    weights = np.random.default_rng(x.size).uniform(-1.0, 1.0, size=(4, x.size))
    with np.errstate(all="ignore"):
        return [float(np.abs(x).sum())] + [float(v) for v in weights @ x]


def describe(result):
    """[{shape, dtype, sha256}] of an array or of each array of a tuple; float arrays also carry
    their fingerprint."""
    parts = result if isinstance(result, tuple) else (result,)
    out = []
    for part in parts:
        a = np.ascontiguousarray(part)
        d = {"shape": list(a.shape), "dtype": str(a.dtype), "sha256": hashlib.sha256(a.tobytes()).hexdigest()}
        if a.dtype.kind == "f":
            d["fingerprint"] = fingerprint(a)
        out.append(d)
    return out


# The CPU features that select the C library's routines for exp, log, pow, sin, cos (and the
# module's own vector code): hashes written on a CPU with other features are compared through
# the fingerprints instead of bit for bit.
MATH_FEATURES = ("avx", "avx2", "fma", "avx512f")


def cpu_features():
    try:
        text = Path("/proc/cpuinfo").read_text()
    except OSError:
        return []
    flags = next((line.split(":", 1)[1].split() for line in text.splitlines() if line.startswith("flags")), [])
    return [f for f in MATH_FEATURES if f in flags]


def entry_name(case, batch):
    return f"{case}@{batch}"
