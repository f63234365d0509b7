/*
 * Tests permute_matrix_row and the width helpers. An output row pre-filled with a sentinel shows
 * which entries each permutation writes. NaN and infinite norms check the sort order, and values
 * next to the square root of the int64 maximum probe the overflow edge.
 */
#include "global/matrices.hpp"

#include <gtest/gtest.h>

#include "core/test_support.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace orbiquant {
namespace {

using testing_support::error;
using testing_support::outcome;

// No permutation of the test matrices can produce this value, so any entry still equal to it was
// not written.
constexpr double kSentinel = -12345.0;

TEST(PermuteMatrixRow, WritesOnlyTheMatrixBlock) {
    // 2 x 2 matrix with the larger row norm second, padded to 3 atoms.
    std::vector<double> m = {1.0, 2.0, 2.0, 5.0};
    std::vector<double> row(9, kSentinel);
    // With stride 3, the 2 x 2 block fills entries 0, 1, 3 and 4, and the rest keep the sentinel.
    permute_matrix_row(m, 2, "none", 3, row.data());
    EXPECT_EQ(row, std::vector<double>({1, 2, kSentinel, 2, 5, kSentinel, kSentinel, kSentinel, kSentinel}));

    std::vector<double> sorted(9, kSentinel);
    // The row norms are sqrt(5) and sqrt(29), so the order is [1, 0] and both rows and columns
    // swap.
    permute_matrix_row(m, 2, "sorted_l2", 3, sorted.data());
    EXPECT_EQ(sorted, std::vector<double>({5, 2, kSentinel, 2, 1, kSentinel, kSentinel, kSentinel, kSentinel}));

    std::vector<double> spectrum(3, kSentinel);
    // This is a copy, because eigenspectrum may overwrite its input.
    std::vector<double> work = m;
    permute_matrix_row(work, 2, "eigenspectrum", 3, spectrum.data());
    // Trace 6 and determinant 1 give the eigenvalues 3 + sqrt(8) and 3 - sqrt(8), largest first.
    EXPECT_NEAR(spectrum[0], 3.0 + std::sqrt(8.0), 1e-14);
    EXPECT_NEAR(spectrum[1], 3.0 - std::sqrt(8.0), 1e-14);
    EXPECT_EQ(spectrum[2], kSentinel);
}

TEST(PermuteMatrixRow, InfiniteAndNanNormsKeepAValidOrder) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Row norms: NaN, inf, 1. NaN rows go last; the infinite row leads.
    std::vector<double> m = {nan, 0, 0, 0, inf, 0, 0, 0, 1};
    std::vector<double> row(9, 0.0);
    // The order becomes [1, 2, 0], so the diagonal reads inf, 1, NaN.
    permute_matrix_row(m, 3, "sorted_l2", 3, row.data());
    EXPECT_EQ(row[0], inf);
    EXPECT_EQ(row[4], 1.0);
    EXPECT_TRUE(std::isnan(row[8]));
}

TEST(PermuteMatrixRow, RejectsOtherStrings) {
    // Different case, an empty name, a prefix and a trailing space all fail the exact comparison.
    for (const char* name : {"None", "", "sorted", "eigenspectrum "}) {
        std::vector<double> m = {1.0};
        std::vector<double> row(1, 0.0);
        EXPECT_EQ(outcome([&] { permute_matrix_row(m, 1, name, 1, row.data()); }),
                  error<std::invalid_argument>("permutation must be 'none', 'sorted_l2', or 'eigenspectrum'"))
            << name;
    }
}

TEST(MatrixRowWidth, SquareOverflowAndWidths) {
    EXPECT_FALSE(matrix_width_overflows(3037000499));  // floor(sqrt(2^63 - 1))
    EXPECT_TRUE(matrix_width_overflows(3037000500));
    // The sign makes no difference, because the square is the same.
    EXPECT_TRUE(matrix_width_overflows(-3037000500));
    EXPECT_TRUE(matrix_width_overflows(std::numeric_limits<std::int64_t>::min()));
    EXPECT_EQ(matrix_row_width(7, "eigenspectrum"), 7);
    EXPECT_EQ(matrix_row_width(7, "none"), 49);
    // Any name but "eigenspectrum", even an invalid one, gets the square.
    EXPECT_EQ(matrix_row_width(7, "anything"), 49);
}

}  // namespace
}  // namespace orbiquant
