"""Periodic descriptors of crystal structures: type stub of the extension module.

Names, argument names and defaults are those of the module; tests/test_stub.py checks
them against the running module. The reference for every name is docs/reference.md.
Arguments before a "/" are positional only (they have no keyword name). Option fields are
properties: they read as the type the module returns (a list, a float) and take what the
module converts (a tuple, a set or a NumPy array for a list, NumPy scalars); a field's default
is in the comment of its getter. Installed twice: beside the module, and as the stub-only
package _orbiquant_core-stubs, which is where type checkers look.
"""

from collections.abc import Sequence, Set as AbstractSet
from typing import Any, SupportsFloat, SupportsIndex

import numpy as np
from numpy.typing import ArrayLike, NDArray

_Int = SupportsIndex  # an int or an object with __index__ (NumPy integers); a float is refused
_Float = SupportsFloat | SupportsIndex  # a float, an int, a NumPy scalar
_Bool = bool | np.bool_
# List arguments and fields take any sequence, a set or a 1-D NumPy array.
_IntList = Sequence[_Int] | AbstractSet[_Int] | NDArray[np.integer[Any]]
_FloatList = Sequence[_Float] | AbstractSet[_Float] | NDArray[np.floating[Any] | np.integer[Any]]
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
    species: _IntList,
    geometry: _Int = 1,
    weighting: _Int = 1,
    normalization: _Int = 0,
    grid_min: _Float = 0.0,
    grid_max: _Float = 6.0,
    grid_sigma: _Float = 0.1,
    grid_n: _Int = 50,
    normalize_gaussians: _Bool = True,
    scale: _Float = 0.5,
    threshold: _Float = 0.001,
    r_cut: _Float = 6.0,
    sharpness: _Float = 2.0,
    local: _Bool = False,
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
    eta: _FloatList = ...,
    rs: _FloatList = ...,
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
    weight_on: _Bool = False,
    normalize_u: _Bool = False,
    weight_scale: _Float = 1.0,
    twojmax: _Int = 3,
    diagonal: _Int = 3,
    control: ComputeControl | None = None,
    rfac0: _Float = 1.0,
    neighbor_weights: _FloatList = [],
    rmin0: _Float = 0.0,
    rcutfac: _Float = 1.0,
    neighbor_radii: _FloatList = [],
) -> _Rows: ...


def compute_featomic_atomic_composition(
    numbers: ArrayLike,
    positions: ArrayLike,
    cells: ArrayLike,
    pbc: ArrayLike,
    offsets: ArrayLike,
    species: _IntList,
    per_system: _Bool = True,
    control: ComputeControl | None = None,
) -> _Rows: ...


def compute_featomic_sorted_distances(
    numbers: ArrayLike,
    positions: ArrayLike,
    cells: ArrayLike,
    pbc: ArrayLike,
    offsets: ArrayLike,
    species: _IntList,
    cutoff: _Float,
    max_neighbors: _Int,
    separate_neighbor_types: _Bool = True,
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
    full_neighbor_list: _Bool = True,
    self_pairs: _Bool = False,
    control: ComputeControl | None = None,
) -> tuple[_Rows, _I64]: ...


def compute_featomic_spherical(
    numbers: ArrayLike,
    positions: ArrayLike,
    cells: ArrayLike,
    pbc: ArrayLike,
    offsets: ArrayLike,
    species: _IntList,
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
    species: _IntList,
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
        inner_average: _Bool = True,
        outer_average: _Bool = False,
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
    @property
    def species(self) -> list[int]: ...  # default []
    @species.setter
    def species(self, value: _IntList, /) -> None: ...
    @property
    def r_cut(self) -> float: ...  # default 6.0
    @r_cut.setter
    def r_cut(self, value: _Float, /) -> None: ...
    @property
    def n_max(self) -> int: ...  # default 8
    @n_max.setter
    def n_max(self, value: _Int, /) -> None: ...
    @property
    def l_max(self) -> int: ...  # default 6
    @l_max.setter
    def l_max(self, value: _Int, /) -> None: ...
    @property
    def sigma(self) -> float: ...  # default 1.0
    @sigma.setter
    def sigma(self, value: _Float, /) -> None: ...
    @property
    def radial_basis(self) -> int: ...  # default 0
    @radial_basis.setter
    def radial_basis(self, value: _Int, /) -> None: ...
    @property
    def alphas(self) -> list[float]: ...  # default []
    @alphas.setter
    def alphas(self, value: _FloatList, /) -> None: ...
    @property
    def betas(self) -> list[float]: ...  # default []
    @betas.setter
    def betas(self, value: _FloatList, /) -> None: ...
    @property
    def radial_grid(self) -> list[float]: ...  # default []
    @radial_grid.setter
    def radial_grid(self, value: _FloatList, /) -> None: ...
    @property
    def radial_weights(self) -> list[float]: ...  # default []
    @radial_weights.setter
    def radial_weights(self, value: _FloatList, /) -> None: ...
    @property
    def radial_values(self) -> list[float]: ...  # default []
    @radial_values.setter
    def radial_values(self, value: _FloatList, /) -> None: ...
    @property
    def weighting_function(self) -> int: ...  # default 0
    @weighting_function.setter
    def weighting_function(self, value: _Int, /) -> None: ...
    @property
    def weighting_has_w0(self) -> bool: ...  # default False
    @weighting_has_w0.setter
    def weighting_has_w0(self, value: _Bool, /) -> None: ...
    @property
    def weighting_has_function(self) -> bool: ...  # default False
    @weighting_has_function.setter
    def weighting_has_function(self, value: _Bool, /) -> None: ...
    @property
    def weighting_r0(self) -> float: ...  # default 1.0
    @weighting_r0.setter
    def weighting_r0(self, value: _Float, /) -> None: ...
    @property
    def weighting_c(self) -> float: ...  # default 1.0
    @weighting_c.setter
    def weighting_c(self, value: _Float, /) -> None: ...
    @property
    def weighting_d(self) -> float: ...  # default 0.0
    @weighting_d.setter
    def weighting_d(self, value: _Float, /) -> None: ...
    @property
    def weighting_m(self) -> float: ...  # default 1.0
    @weighting_m.setter
    def weighting_m(self, value: _Float, /) -> None: ...
    @property
    def weighting_threshold(self) -> float: ...  # default 0.01
    @weighting_threshold.setter
    def weighting_threshold(self, value: _Float, /) -> None: ...
    @property
    def weighting_w0(self) -> float: ...  # default 1.0
    @weighting_w0.setter
    def weighting_w0(self, value: _Float, /) -> None: ...
    @property
    def species_weights(self) -> list[float]: ...  # default []
    @species_weights.setter
    def species_weights(self, value: _FloatList, /) -> None: ...
    @property
    def compression(self) -> int: ...  # default 0
    @compression.setter
    def compression(self, value: _Int, /) -> None: ...
    @property
    def inner_average(self) -> bool: ...  # default True
    @inner_average.setter
    def inner_average(self, value: _Bool, /) -> None: ...
    @property
    def outer_average(self) -> bool: ...  # default False
    @outer_average.setter
    def outer_average(self, value: _Bool, /) -> None: ...
    @property
    def num_threads(self) -> int: ...  # default 0
    @num_threads.setter
    def num_threads(self, value: _Int, /) -> None: ...


class C00PSMlffOptions:
    def __init__(self) -> None: ...
    @property
    def species(self) -> list[int]: ...  # default []
    @species.setter
    def species(self, value: _IntList, /) -> None: ...
    @property
    def r_cut(self) -> float: ...  # default 6.0
    @r_cut.setter
    def r_cut(self, value: _Float, /) -> None: ...
    @property
    def n_radial(self) -> int: ...  # default 8
    @n_radial.setter
    def n_radial(self, value: _Int, /) -> None: ...
    @property
    def l_max(self) -> int: ...  # default 4
    @l_max.setter
    def l_max(self, value: _Int, /) -> None: ...
    @property
    def cutoff_function(self) -> int: ...  # default 0
    @cutoff_function.setter
    def cutoff_function(self, value: _Int, /) -> None: ...
    @property
    def include_radial(self) -> bool: ...  # default True
    @include_radial.setter
    def include_radial(self, value: _Bool, /) -> None: ...
    @property
    def include_angular(self) -> bool: ...  # default True
    @include_angular.setter
    def include_angular(self, value: _Bool, /) -> None: ...
    @property
    def normalize_radial(self) -> bool: ...  # default False
    @normalize_radial.setter
    def normalize_radial(self, value: _Bool, /) -> None: ...
    @property
    def normalize_angular(self) -> bool: ...  # default False
    @normalize_angular.setter
    def normalize_angular(self, value: _Bool, /) -> None: ...
    @property
    def super_vector(self) -> bool: ...  # default False
    @super_vector.setter
    def super_vector(self, value: _Bool, /) -> None: ...
    @property
    def radial_weight(self) -> float: ...  # default 1.0
    @radial_weight.setter
    def radial_weight(self, value: _Float, /) -> None: ...
    @property
    def angular_weight(self) -> float: ...  # default 1.0
    @angular_weight.setter
    def angular_weight(self, value: _Float, /) -> None: ...
    @property
    def exclude_self_interaction(self) -> bool: ...  # default True
    @exclude_self_interaction.setter
    def exclude_self_interaction(self, value: _Bool, /) -> None: ...
    @property
    def num_threads(self) -> int: ...  # default 0
    @num_threads.setter
    def num_threads(self, value: _Int, /) -> None: ...


class SoapTurboOptions:
    def __init__(self) -> None: ...
    @property
    def species(self) -> list[int]: ...  # default []
    @species.setter
    def species(self, value: _IntList, /) -> None: ...
    @property
    def alpha_max(self) -> list[int]: ...  # default []
    @alpha_max.setter
    def alpha_max(self, value: _IntList, /) -> None: ...
    @property
    def central_species(self) -> list[int]: ...  # default []
    @central_species.setter
    def central_species(self, value: _IntList, /) -> None: ...
    @property
    def atom_sigma_r(self) -> list[float]: ...  # default []
    @atom_sigma_r.setter
    def atom_sigma_r(self, value: _FloatList, /) -> None: ...
    @property
    def atom_sigma_r_scaling(self) -> list[float]: ...  # default []
    @atom_sigma_r_scaling.setter
    def atom_sigma_r_scaling(self, value: _FloatList, /) -> None: ...
    @property
    def atom_sigma_t(self) -> list[float]: ...  # default []
    @atom_sigma_t.setter
    def atom_sigma_t(self, value: _FloatList, /) -> None: ...
    @property
    def atom_sigma_t_scaling(self) -> list[float]: ...  # default []
    @atom_sigma_t_scaling.setter
    def atom_sigma_t_scaling(self, value: _FloatList, /) -> None: ...
    @property
    def amplitude_scaling(self) -> list[float]: ...  # default []
    @amplitude_scaling.setter
    def amplitude_scaling(self, value: _FloatList, /) -> None: ...
    @property
    def central_weight(self) -> list[float]: ...  # default []
    @central_weight.setter
    def central_weight(self, value: _FloatList, /) -> None: ...
    @property
    def l_max(self) -> int: ...  # default 6
    @l_max.setter
    def l_max(self, value: _Int, /) -> None: ...
    @property
    def rcut_hard(self) -> float: ...  # default 5.0
    @rcut_hard.setter
    def rcut_hard(self, value: _Float, /) -> None: ...
    @property
    def rcut_soft(self) -> float: ...  # default 5.0
    @rcut_soft.setter
    def rcut_soft(self, value: _Float, /) -> None: ...
    @property
    def nf(self) -> float: ...  # default 1.0
    @nf.setter
    def nf(self, value: _Float, /) -> None: ...
    @property
    def radial_enhancement(self) -> int: ...  # default 0
    @radial_enhancement.setter
    def radial_enhancement(self, value: _Int, /) -> None: ...
    @property
    def basis(self) -> int: ...  # default 0
    @basis.setter
    def basis(self, value: _Int, /) -> None: ...
    @property
    def compression(self) -> str: ...  # default ''
    @compression.setter
    def compression(self, value: str, /) -> None: ...
    @property
    def num_threads(self) -> int: ...  # default 0
    @num_threads.setter
    def num_threads(self, value: _Int, /) -> None: ...


class AcsfOptions:
    def __init__(self) -> None: ...
    @property
    def species(self) -> list[int]: ...  # default []
    @species.setter
    def species(self, value: _IntList, /) -> None: ...
    @property
    def r_cut(self) -> float: ...  # default 6.0
    @r_cut.setter
    def r_cut(self, value: _Float, /) -> None: ...
    @property
    def g2_params(self) -> list[float]: ...  # default []
    @g2_params.setter
    def g2_params(self, value: _FloatList, /) -> None: ...
    @property
    def g3_params(self) -> list[float]: ...  # default []
    @g3_params.setter
    def g3_params(self, value: _FloatList, /) -> None: ...
    @property
    def g4_params(self) -> list[float]: ...  # default []
    @g4_params.setter
    def g4_params(self, value: _FloatList, /) -> None: ...
    @property
    def g5_params(self) -> list[float]: ...  # default []
    @g5_params.setter
    def g5_params(self, value: _FloatList, /) -> None: ...
    @property
    def n_g2(self) -> int: ...  # default 0
    @n_g2.setter
    def n_g2(self, value: _Int, /) -> None: ...
    @property
    def n_g3(self) -> int: ...  # default 0
    @n_g3.setter
    def n_g3(self, value: _Int, /) -> None: ...
    @property
    def n_g4(self) -> int: ...  # default 0
    @n_g4.setter
    def n_g4(self, value: _Int, /) -> None: ...
    @property
    def n_g5(self) -> int: ...  # default 0
    @n_g5.setter
    def n_g5(self, value: _Int, /) -> None: ...
    @property
    def num_threads(self) -> int: ...  # default 0
    @num_threads.setter
    def num_threads(self, value: _Int, /) -> None: ...


class MtpOptions:
    def __init__(self) -> None: ...
    @property
    def species(self) -> list[int]: ...  # default []
    @species.setter
    def species(self, value: _IntList, /) -> None: ...
    @property
    def potential_path(self) -> str: ...  # default ''
    @potential_path.setter
    def potential_path(self, value: str, /) -> None: ...
    @property
    def min_dist(self) -> float: ...  # default 0.0
    @min_dist.setter
    def min_dist(self, value: _Float, /) -> None: ...
    @property
    def max_dist(self) -> float: ...  # default 5.0
    @max_dist.setter
    def max_dist(self, value: _Float, /) -> None: ...
    @property
    def radial_basis_size(self) -> int: ...  # default 4
    @radial_basis_size.setter
    def radial_basis_size(self, value: _Int, /) -> None: ...
    @property
    def radial_funcs_count(self) -> int: ...  # default 1
    @radial_funcs_count.setter
    def radial_funcs_count(self, value: _Int, /) -> None: ...
    @property
    def max_rank(self) -> int: ...  # default 2
    @max_rank.setter
    def max_rank(self, value: _Int, /) -> None: ...
    @property
    def num_threads(self) -> int: ...  # default 0
    @num_threads.setter
    def num_threads(self, value: _Int, /) -> None: ...


class NepOptions:
    def __init__(self) -> None: ...
    @property
    def model_path(self) -> str: ...  # default ''
    @model_path.setter
    def model_path(self, value: str, /) -> None: ...
    @property
    def num_threads(self) -> int: ...  # default 0
    @num_threads.setter
    def num_threads(self, value: _Int, /) -> None: ...
