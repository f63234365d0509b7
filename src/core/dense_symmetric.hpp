#pragma once
// Two small dense routines for real symmetric matrices in row-major storage: the
// eigenvalues (Householder tridiagonalisation, implicit QL) and the inverse square root
// of a positive definite matrix (cyclic-maximum Jacobi). Pure functions; each call
// allocates its own scratch, so any number of threads may call them at once.

#include <cstdint>
#include <vector>

namespace orbiquant {

// Order n and n * n entries, row-major: entry (i, j) at i * n + j.
struct SquareMatrix {
    std::int32_t n = 0;
    std::vector<double> values;
};

// S^(-1/2) of the symmetric positive definite `matrix`, which is left unchanged.
// std::invalid_argument "radial overlap matrix is singular, lower max_radial" when an
// eigenvalue is at most 2^-52; std::invalid_argument when `values` does not hold
// n * n entries or n is negative.
SquareMatrix inverse_sqrt_symmetric(const SquareMatrix& matrix);

// Eigenvalues of the symmetric n x n matrix in `values`, sorted by decreasing absolute
// value. Reads only the lower triangle and the diagonal; `values` is working storage
// and is left overwritten. n <= 0 gives an empty result. std::runtime_error "symmetric
// eigensolver failed to converge" after 100 QL iterations on one eigenvalue;
// std::invalid_argument when `values` holds fewer than n * n entries.
std::vector<double> symmetric_eigenvalues(std::vector<double>& values, std::int32_t n);

}  // namespace orbiquant
