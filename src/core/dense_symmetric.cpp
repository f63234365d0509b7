/*
 * Computes two results for real symmetric matrices in row-major storage. inverse_sqrt_symmetric
 * diagonalises a private copy with Jacobi rotations, collecting the rotations into an eigenvector
 * matrix, and then rebuilds V diag(1/sqrt(lambda)) V^T. symmetric_eigenvalues works in place on
 * the caller's storage: Householder reflections reduce the matrix to tridiagonal form, and
 * implicit QL sweeps then reduce that to a diagonal. Both functions report bad storage sizes with
 * the same std::invalid_argument message. Both sort with NaN-aware comparators, so std::sort gets
 * a valid order even when a NaN is present.
 */
#include "core/dense_symmetric.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <stdexcept>

namespace orbiquant {
namespace {

// Both size checks throw with this text, and the tests compare the whole string.
const char* const kStorageMismatch = "square matrix storage does not hold n x n values";

// 2^-52: eigenvalues at or below it make the inverse square root meaningless.
constexpr double kSingularEigenvalue = 2.220446049250313e-16;
// Off-diagonal magnitude below which the Jacobi sweep is done.
constexpr double kJacobiTolerance = 1e-14;
// The limit applies to each index l of the QL loop on its own; reaching it throws
// std::runtime_error.
constexpr int kMaxQlIterations = 100;

// Orders like a < b for numbers, with NaN after every number: a strict weak order
// even when a NaN slips through, so std::sort stays within bounds.
bool ascending_nan_last(double a, double b) {
    // A NaN first argument is never less than anything, and any number is less than a NaN second
    // argument, so NaN ranks after every number.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// Orders like |a| > |b| for numbers, NaN last.
bool larger_magnitude_nan_last(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return std::fabs(a) > std::fabs(b);
}

}  // namespace

SquareMatrix inverse_sqrt_symmetric(const SquareMatrix& matrix) {
    const std::int64_t n = matrix.n;
    // The product is taken in 64 bits, so an int32 order cannot overflow it. The sign test comes
    // first because n = -1 gives n * n = 1, which would accept one stored value.
    if (n < 0 || matrix.values.size() != static_cast<std::size_t>(n * n)) {
        throw std::invalid_argument(kStorageMismatch);
    }
    SquareMatrix result;
    result.n = matrix.n;
    // An order of zero returns n = 0 with empty values.
    if (n == 0) return result;

    // The input is copied, so the caller's matrix stays unchanged. v starts as the identity, and
    // its columns become the eigenvectors as rotations are applied.
    std::vector<double> a = matrix.values;
    std::vector<double> v(static_cast<std::size_t>(n * n), 0.0);
    for (std::int64_t i = 0; i < n; ++i) v[i * n + i] = 1.0;

    // The rotation cap grows with the number of entries; for example, n = 3 allows 450 rotations.
    const std::int64_t max_rotations = 50 * n * n;
    std::int64_t rotations = 0;
    // When n is 1 the loop is skipped, because the single entry is already the eigenvalue.
    while (n > 1) {
        std::int64_t p = 0;
        std::int64_t q = 1;
        double largest = 0.0;
        // Only the upper triangle is scanned. The strict > keeps the first pair found on ties. If
        // every off-diagonal entry is zero, largest stays 0 and the loop ends.
        for (std::int64_t i = 0; i + 1 < n; ++i) {
            for (std::int64_t j = i + 1; j < n; ++j) {
                const double magnitude = std::fabs(a[i * n + j]);
                if (magnitude > largest) {
                    largest = magnitude;
                    p = i;
                    q = j;
                }
            }
        }
        if (largest <= kJacobiTolerance) break;

        const double app = a[p * n + p];
        const double aqq = a[q * n + q];
        const double apq = a[p * n + q];
        // This angle makes the rotated (p, q) entry vanish, which is why it is set to exactly zero
        // below rather than computed. For app == aqq it gives theta = ±pi/4.
        const double theta = 0.5 * std::atan2(2.0 * apq, aqq - app);
        const double s = std::sin(theta);
        const double c = std::cos(theta);
        const double c2 = c * c;
        const double s2 = s * s;
        const double x = (s + s) * c * apq;
        a[p * n + p] = (app * c2 - x) + aqq * s2;
        a[q * n + q] = (app * s2 + x) + aqq * c2;
        a[p * n + q] = 0.0;
        a[q * n + p] = 0.0;
        // Each other row and column is rotated, and both mirrored entries are written, so a stays
        // exactly symmetric.
        for (std::int64_t m = 0; m < n; ++m) {
            if (m == p || m == q) continue;
            const double amp = a[m * n + p];
            const double amq = a[m * n + q];
            const double new_mp = c * amp - s * amq;
            const double new_mq = s * amp + c * amq;
            a[m * n + p] = new_mp;
            a[p * n + m] = new_mp;
            a[m * n + q] = new_mq;
            a[q * n + m] = new_mq;
        }
        // Computes v = v R, so column k of v pairs with diagonal entry k of a.
        for (std::int64_t m = 0; m < n; ++m) {
            const double vmp = v[m * n + p];
            const double vmq = v[m * n + q];
            v[m * n + p] = c * vmp - s * vmq;
            v[m * n + q] = s * vmp + c * vmq;
        }
        ++rotations;
        // Running out of rotations is not an error: the matrix reached so far is used.
        if (rotations >= max_rotations) break;
    }

    std::vector<double> lambda(static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < n; ++k) lambda[k] = a[k * n + k];
    std::vector<std::int64_t> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), std::int64_t{0});
    // A NaN sorts last. Since NaN <= threshold is false, a NaN eigenvalue is not rejected and
    // carries into the output.
    std::sort(order.begin(), order.end(),
              [&](std::int64_t x, std::int64_t y) { return ascending_nan_last(lambda[x], lambda[y]); });

    result.values.assign(static_cast<std::size_t>(n * n), 0.0);
    for (std::int64_t i = 0; i < n; ++i) {
        for (std::int64_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (const std::int64_t k : order) {
                // The smallest eigenvalue comes first, so a singular matrix fails at once.
                if (lambda[k] <= kSingularEigenvalue) {
                    throw std::invalid_argument("radial overlap matrix is singular, lower max_radial");
                }
                // Negative eigenvalues are also at or below the threshold, so an indefinite matrix
                // is rejected too. Entries (i, j) and (j, i) form the same products in the same
                // order, so the result is bit-for-bit symmetric.
                sum += (v[i * n + k] * v[j * n + k]) / std::sqrt(lambda[k]);
            }
            result.values[i * n + j] = sum;
        }
    }
    return result;
}

std::vector<double> symmetric_eigenvalues(std::vector<double>& values, std::int32_t order) {
    // A non-positive order returns empty without looking at the storage.
    if (order <= 0) return {};
    const std::int64_t n = order;
    // Only too few entries are rejected; anything past n * n is ignored.
    if (values.size() < static_cast<std::size_t>(n * n)) throw std::invalid_argument(kStorageMismatch);
    double* const a = values.data();
    std::vector<double> d(static_cast<std::size_t>(n), 0.0);
    std::vector<double> e(static_cast<std::size_t>(n), 0.0);

    // Householder reduction to tridiagonal form; only the lower triangle is touched.
    for (std::int64_t i = n - 1; i >= 1; --i) {
        const std::int64_t l = i - 1;
        double* const row_i = a + i * n;
        double scale = 0.0;
        // A zero scale means row i left of the diagonal is already zero. In that case no
        // reflection is built, and that zero becomes the subdiagonal entry.
        for (std::int64_t k = 0; k <= l; ++k) scale += std::fabs(row_i[k]);
        if (scale == 0.0) {
            e[i] = row_i[l];
            continue;
        }
        double h = 0.0;
        for (std::int64_t k = 0; k <= l; ++k) {
            // Dividing by scale keeps the sum of squares in h from overflowing or underflowing.
            row_i[k] /= scale;
            h += row_i[k] * row_i[k];
        }
        double f = row_i[l];
        // g takes the sign opposite to f, so f - g adds magnitudes instead of cancelling.
        double g = f > 0.0 ? -std::sqrt(h) : std::sqrt(h);
        e[i] = scale * g;
        h -= f * g;
        row_i[l] = f - g;
        f = 0.0;
        // Computes e[j] = (A u)_j / h from the lower triangle only. Entries above the diagonal are
        // read as a[k * n + j] with k > j.
        for (std::int64_t j = 0; j <= l; ++j) {
            double lower = 0.0;
            for (std::int64_t k = 0; k <= j; ++k) lower += a[j * n + k] * row_i[k];
            double upper = 0.0;
            for (std::int64_t k = j + 1; k <= l; ++k) upper += a[k * n + j] * row_i[k];
            g = lower + upper;
            e[j] = g / h;
            f += e[j] * row_i[j];
        }
        // hh is u^T p / (2h). The loop forms q = p - hh u and subtracts u q^T + q u^T from the
        // lower triangle.
        const double hh = f / (h + h);
        for (std::int64_t j = 0; j <= l; ++j) {
            f = row_i[j];
            g = e[j] - hh * f;
            e[j] = g;
            for (std::int64_t k = 0; k <= j; ++k) a[j * n + k] -= (f * e[k] + g * row_i[k]);
        }
    }
    // After this shift, e[k] couples d[k] with d[k + 1], and the last entry is zero.
    for (std::int64_t i = 0; i < n; ++i) d[i] = a[i * n + i];
    for (std::int64_t k = 1; k < n; ++k) e[k - 1] = e[k];
    e[n - 1] = 0.0;

    // Implicit QL with shifts on the tridiagonal (d, e).
    for (std::int64_t l = 0; l < n; ++l) {
        int iterations = 0;
        for (;;) {
            std::int64_t m = l;
            for (; m < n - 1; ++m) {
                const double dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
                // e[m] counts as negligible when adding it to its neighbours' magnitudes leaves
                // the sum unchanged. A NaN never passes this test, so NaN input runs until the
                // iteration limit.
                if (std::fabs(e[m]) + dd == dd) break;
            }
            // If no split lies above l, d[l] has converged and the next index is taken.
            if (m == l) break;
            if (iterations == kMaxQlIterations) throw std::runtime_error("symmetric eigensolver failed to converge");
            ++iterations;
            // The shift is taken from the 2x2 block at l.
            double g = (d[l + 1] - d[l]) / (e[l] + e[l]);
            double r = std::hypot(g, 1.0);
            // A true sign transfer: g = -0 takes -r.
            g = (d[m] - d[l]) + e[l] / (g + std::copysign(r, g));
            double s = 1.0;
            double c = 1.0;
            double p = 0.0;
            for (std::int64_t i = m - 1; i >= l; --i) {
                const double f = s * e[i];
                const double b = c * e[i];
                // Dividing by the larger of f and g keeps the ratio at most 1 in magnitude, so
                // hypot and the reciprocal cannot overflow.
                if (std::fabs(f) >= std::fabs(g)) {
                    c = g / f;
                    r = std::hypot(c, 1.0);
                    e[i + 1] = f * r;
                    s = 1.0 / r;
                    c = c * s;
                } else {
                    s = f / g;
                    r = std::hypot(s, 1.0);
                    e[i + 1] = g * r;
                    c = 1.0 / r;
                    s = s * c;
                }
                g = d[i + 1] - p;
                r = (d[i] - g) * s + (c + c) * b;
                p = s * r;
                d[i + 1] = g + p;
                g = c * r - b;
            }
            d[l] -= p;
            e[l] = g;
            e[m] = 0.0;
        }
    }
    // Values of equal magnitude have no fixed order under this comparator.
    std::sort(d.begin(), d.end(), larger_magnitude_nan_last);
    return d;
}

}  // namespace orbiquant
