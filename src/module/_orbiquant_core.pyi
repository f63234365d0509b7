"""Periodic descriptors of crystal structures: type stub of the extension module.

Names, argument names and defaults are those of the module; tests/test_stub.py checks
them against the running module. The reference for every name is docs/reference.md.
Arguments before a "/" are positional only (they have no keyword name).
"""

from collections.abc import Sequence
from typing import SupportsFloat, SupportsIndex, SupportsInt

import numpy as np
from numpy.typing import ArrayLike, NDArray

_Int = SupportsInt | SupportsIndex  # an int or an object with __index__ (a float is refused)
_Float = SupportsFloat | SupportsIndex  # anything float() accepts
_Rows = NDArray[np.float64]
_I32 = NDArray[np.int32]
_I64 = NDArray[np.int64]


class CancelledError(Exception): ...


class ComputeControl:
    def __init__(self) -> None: ...
    def cancel(self) -> None: ...
    def cancelled(self) -> bool: ...
    def completed(self) -> int: ...
    def total(self) -> int: ...
    def reset(self, total: _Int, /) -> None: ...


def build_neighbor_graph(
    numbers: ArrayLike,
    positions: ArrayLike,
    cell: ArrayLike,
    pbc: ArrayLike,
    cutoff: _Float,
) -> tuple[_I64, _I32, _I32, _Rows, _Rows]: ...


def compute_coulomb_matrix(
    numbers: ArrayLike,
    positions: ArrayLike,
    cells: ArrayLike,
    pbc: ArrayLike,
    offsets: ArrayLike,
    n_atoms_max: _Int,
    permutation: str,
    exponent: _Float = 2.4,
    control: ComputeControl | None = None,
) -> _Rows: ...


def compute_matrix(
    numbers: ArrayLike,
    positions: ArrayLike,
    cells: ArrayLike,
    pbc: ArrayLike,
    offsets: ArrayLike,
    n_atoms_max: _Int,
    permutation: str,
    exponent: _Float = 2.4,
    kind: _Int = 0,
    accuracy: _Float = 1e-05,
    w: _Float = 1.0,
    r_cut: _Float = 0.0,
    g_cut: _Float = 0.0,
    a: _Float = 0.0,
    control: ComputeControl | None = None,
) -> _Rows: ...


def compute_mbtr(
    numbers: ArrayLike,
    positions: ArrayLike,
    cells: ArrayLike,
    pbc: ArrayLike,
    offsets: ArrayLike,
    species: Sequence[_Int],
    geometry: _Int = 1,
    weighting: _Int = 1,
    normalization: _Int = 0,
    grid_min: _Float = 0.0,
    grid_max: _Float = 6.0,
    grid_sigma: _Float = 0.1,
    grid_n: _Int = 50,
    normalize_gaussians: bool = True,
    scale: _Float = 0.5,
    threshold: _Float = 0.001,
    r_cut: _Float = 6.0,
    sharpness: _Float = 2.0,
    local: bool = False,
    control: ComputeControl | None = None,
) -> _Rows: ...


def compute_ead(
    numbers: ArrayLike,
    positions: ArrayLike,
    cells: ArrayLike,
    pbc: ArrayLike,
    offsets: ArrayLike,
    max_degree: _Int = 3,
    cutoff: _Float = 6.0,
    # eta and rs are required (they have no default in the module); Python syntax needs a
    # default after max_degree and cutoff, so the stub writes "..." for "no default".
    eta: Sequence[_Float] = ...,
    rs: Sequence[_Float] = ...,
    control: ComputeControl | None = None,
) -> _Rows: ...


def compute_pyxtal(
    numbers: ArrayLike,
    positions: ArrayLike,
    cells: ArrayLike,
    pbc: ArrayLike,
    offsets: ArrayLike,
    kind: _Int = 0,
    n_max: _Int = 3,
    l_max: _Int = 3,
    cutoff: _Float = 3.5,
    alpha: _Float = 2.0,
    weight_on: bool = False,
    normalize_u: bool = False,
    weight_scale: _Float = 1.0,
    twojmax: _Int = 3,
    diagonal: _Int = 3,
    control: ComputeControl | None = None,
    rfac0: _Float = 1.0,
    neighbor_weights: Sequence[_Float] = [],
    rmin0: _Float = 0.0,
    rcutfac: _Float = 1.0,
    neighbor_radii: Sequence[_Float] = [],
) -> _Rows: ...


def compute_featomic_atomic_composition(
    numbers: ArrayLike,
    positions: ArrayLike,
    cells: ArrayLike,
    pbc: ArrayLike,
    offsets: ArrayLike,
    species: Sequence[_Int],
    per_system: bool = True,
    control: ComputeControl | None = None,
) -> _Rows: ...


def compute_featomic_sorted_distances(
    numbers: ArrayLike,
    positions: ArrayLike,
    cells: ArrayLike,
    pbc: ArrayLike,
    offsets: ArrayLike,
    species: Sequence[_Int],
    cutoff: _Float,
    max_neighbors: _Int,
    separate_neighbor_types: bool = True,
    num_threads: _Int = 0,
    control: ComputeControl | None = None,
) -> _Rows: ...


def compute_featomic_neighbor_list(
    numbers: ArrayLike,
    positions: ArrayLike,
    cells: ArrayLike,
    pbc: ArrayLike,
    offsets: ArrayLike,
    cutoff: _Float,
    full_neighbor_list: bool = True,
    self_pairs: bool = False,
    control: ComputeControl | None = None,
) -> tuple[_Rows, _I64]: ...


def compute_featomic_spherical(
    numbers: ArrayLike,
    positions: ArrayLike,
    cells: ArrayLike,
    pbc: ArrayLike,
    offsets: ArrayLike,
    species: Sequence[_Int],
    cutoff: _Float = 6.0,
    density_width: _Float = 0.3,
    max_radial: _Int = 6,
    max_angular: _Int = 4,
    kind: _Int = 0,
    k_cutoff: _Float = 2.5,
    exponent: _Int = 1,
    radial_radius: _Float = 0.0,
    num_threads: _Int = 0,
    control: ComputeControl | None = None,
) -> _Rows: ...


def compute_featomic_spherical_by_pair(
    numbers: ArrayLike,
    positions: ArrayLike,
    cells: ArrayLike,
    pbc: ArrayLike,
    offsets: ArrayLike,
    species: Sequence[_Int],
    cutoff: _Float = 6.0,
    density_width: _Float = 0.3,
    max_radial: _Int = 6,
    max_angular: _Int = 4,
    num_threads: _Int = 0,
    control: ComputeControl | None = None,
) -> tuple[_Rows, _I64, _Rows]: ...


class SoapCalculator:
    def __init__(self, options: SoapOptions, /) -> None: ...
    @property
    def feature_count(self) -> int: ...
    @property
    def species(self) -> list[int]: ...
    def close(self) -> None: ...
    def closed(self) -> bool: ...
    def compute(
        self,
        numbers: ArrayLike,
        positions: ArrayLike,
        cells: ArrayLike,
        pbc: ArrayLike,
        offsets: ArrayLike,
        control: ComputeControl | None = None,
        num_threads: _Int = 0,
        inner_average: bool = True,
        outer_average: bool = False,
    ) -> _Rows: ...


class SoapTurboCalculator:
    def __init__(self, options: SoapTurboOptions, /) -> None: ...
    @property
    def feature_count(self) -> int: ...
    @property
    def species(self) -> list[int]: ...
    def close(self) -> None: ...
    def closed(self) -> bool: ...
    def compute(
        self,
        numbers: ArrayLike,
        positions: ArrayLike,
        cells: ArrayLike,
        pbc: ArrayLike,
        offsets: ArrayLike,
        control: ComputeControl | None = None,
    ) -> _Rows: ...


class AcsfCalculator:
    def __init__(self, options: AcsfOptions, /) -> None: ...
    @property
    def feature_count(self) -> int: ...
    @property
    def species(self) -> list[int]: ...
    def close(self) -> None: ...
    def closed(self) -> bool: ...
    def compute(
        self,
        numbers: ArrayLike,
        positions: ArrayLike,
        cells: ArrayLike,
        pbc: ArrayLike,
        offsets: ArrayLike,
        control: ComputeControl | None = None,
    ) -> _Rows: ...


class C00PSMlffCalculator:
    def __init__(self, options: C00PSMlffOptions, /) -> None: ...
    @property
    def feature_count(self) -> int: ...
    @property
    def species(self) -> list[int]: ...
    @property
    def radial_counts(self) -> list[int]: ...
    def close(self) -> None: ...
    def closed(self) -> bool: ...
    def compute(
        self,
        numbers: ArrayLike,
        positions: ArrayLike,
        cells: ArrayLike,
        pbc: ArrayLike,
        offsets: ArrayLike,
        control: ComputeControl | None = None,
    ) -> _Rows: ...


class MtpCalculator:
    def __init__(self, options: MtpOptions, /) -> None: ...
    @property
    def feature_count(self) -> int: ...
    @property
    def species(self) -> list[int]: ...
    @property
    def official_model(self) -> bool: ...
    @property
    def official_mlip4(self) -> bool: ...
    @property
    def official_format(self) -> str: ...
    @property
    def official_alpha_moment_mapping(self) -> list[int]: ...
    @property
    def official_min_dist(self) -> float: ...
    @property
    def official_max_dist(self) -> float: ...
    @property
    def official_radial_basis_size(self) -> int: ...
    @property
    def official_radial_funcs_count(self) -> int: ...
    @property
    def official_radial_basis_type(self) -> str: ...
    def close(self) -> None: ...
    def closed(self) -> bool: ...
    def compute(
        self,
        numbers: ArrayLike,
        positions: ArrayLike,
        cells: ArrayLike,
        pbc: ArrayLike,
        offsets: ArrayLike,
        control: ComputeControl | None = None,
    ) -> _Rows: ...


class NepCalculator:
    def __init__(self, options: NepOptions, /) -> None: ...
    @property
    def feature_count(self) -> int: ...
    @property
    def species(self) -> list[int]: ...
    @property
    def model_path(self) -> str: ...
    @property
    def radial_cutoff(self) -> float: ...
    @property
    def angular_cutoff(self) -> float: ...
    @property
    def n_max_radial(self) -> int: ...
    @property
    def n_max_angular(self) -> int: ...
    @property
    def l_max(self) -> int: ...
    def close(self) -> None: ...
    def closed(self) -> bool: ...
    def compute(
        self,
        numbers: ArrayLike,
        positions: ArrayLike,
        cells: ArrayLike,
        pbc: ArrayLike,
        offsets: ArrayLike,
        control: ComputeControl | None = None,
    ) -> _Rows: ...


class SoapOptions:
    def __init__(self) -> None: ...
    species: list[int] = []
    r_cut: float = 6.0
    n_max: int = 8
    l_max: int = 6
    sigma: float = 1.0
    radial_basis: int = 0
    alphas: list[float] = []
    betas: list[float] = []
    radial_grid: list[float] = []
    radial_weights: list[float] = []
    radial_values: list[float] = []
    weighting_function: int = 0
    weighting_has_w0: bool = False
    weighting_has_function: bool = False
    weighting_r0: float = 1.0
    weighting_c: float = 1.0
    weighting_d: float = 0.0
    weighting_m: float = 1.0
    weighting_threshold: float = 0.01
    weighting_w0: float = 1.0
    species_weights: list[float] = []
    compression: int = 0
    inner_average: bool = True
    outer_average: bool = False
    num_threads: int = 0


class C00PSMlffOptions:
    def __init__(self) -> None: ...
    species: list[int] = []
    r_cut: float = 6.0
    n_radial: int = 8
    l_max: int = 4
    cutoff_function: int = 0
    include_radial: bool = True
    include_angular: bool = True
    normalize_radial: bool = False
    normalize_angular: bool = False
    super_vector: bool = False
    radial_weight: float = 1.0
    angular_weight: float = 1.0
    exclude_self_interaction: bool = True
    num_threads: int = 0


class SoapTurboOptions:
    def __init__(self) -> None: ...
    species: list[int] = []
    alpha_max: list[int] = []
    central_species: list[int] = []
    atom_sigma_r: list[float] = []
    atom_sigma_r_scaling: list[float] = []
    atom_sigma_t: list[float] = []
    atom_sigma_t_scaling: list[float] = []
    amplitude_scaling: list[float] = []
    central_weight: list[float] = []
    l_max: int = 6
    rcut_hard: float = 5.0
    rcut_soft: float = 5.0
    nf: float = 1.0
    radial_enhancement: int = 0
    basis: int = 0
    compression: str = ''
    num_threads: int = 0


class AcsfOptions:
    def __init__(self) -> None: ...
    species: list[int] = []
    r_cut: float = 6.0
    g2_params: list[float] = []
    g3_params: list[float] = []
    g4_params: list[float] = []
    g5_params: list[float] = []
    n_g2: int = 0
    n_g3: int = 0
    n_g4: int = 0
    n_g5: int = 0
    num_threads: int = 0


class MtpOptions:
    def __init__(self) -> None: ...
    species: list[int] = []
    potential_path: str = ''
    min_dist: float = 0.0
    max_dist: float = 5.0
    radial_basis_size: int = 4
    radial_funcs_count: int = 1
    max_rank: int = 2
    num_threads: int = 0


class NepOptions:
    def __init__(self) -> None: ...
    model_path: str = ''
    num_threads: int = 0
