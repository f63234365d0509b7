/*
 * Tests the checks on a batch of flattened structures: which message each validation rule reports,
 * and which check wins when one input breaks several rules. make_batch and the helpers in
 * `batches` build each input, and one table row per input gives the expected message for each of
 * the four BatchRule values. The loop reaches each rule's column through a pointer to a BatchCase
 * member. Further tests require that validators leave the arrays unchanged, pin the
 * cell-determinant value and its singular threshold, and check that structure_view re-bases one
 * structure with its own two-entry offsets.
 */
#include "core/structure_batch.hpp"

#include <gtest/gtest.h>

#include "core/test_support.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace orbiquant {
namespace {

using testing_support::invalid_argument_message;

// Compared character for character with what() of the std::invalid_argument the rule throws, so
// the text must match the validator's message exactly.
const char* const kInvalid = "invalid structure batch";
const char* const kNull = "structure batch contains null arrays";
const char* const kMonotonic = "offsets must be monotonic";
const char* const kPeriodic = "only fully periodic structures are supported";
const char* const kSingular = "cell matrix is singular";
const char* const kOffsets = "offsets do not describe the flattened arrays";
const char* const kPositions = "positions must be finite";
const char* const kNumbers = "atomic numbers must be positive";

// Planted in cells and positions to reach the finiteness and singularity checks.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

using testing_support::OwnedBatch;

// Carbon atoms at distinct finite positions; every structure has a cubic cell of edge 4
// and is fully periodic. The offsets are taken as given, right or wrong.
OwnedBatch make_batch(const std::vector<std::int64_t>& offsets, std::int64_t n_atoms) {
    OwnedBatch b;
    b.offsets = offsets;
    // Every atom is carbon (6), so the atomic-number rule passes unless a batch overwrites an
    // entry.
    b.numbers.assign(static_cast<std::size_t>(n_atoms), 6);
    for (std::int64_t i = 0; i < n_atoms; ++i) {
        // x grows by 0.5 per atom, so atoms never coincide; atom 2, for example, sits at (1.0,
        // 0.25, 1.0).
        b.positions.insert(b.positions.end(), {0.5 * static_cast<double>(i), 0.25, 1.0});
    }
    // The number of cells and pbc triples comes from offsets.size() - 1, not from n_atoms; offsets
    // {5} give zero structures and so no cells at all.
    for (std::int64_t s = 0; s < b.structures(); ++s) {
        b.cells.insert(b.cells.end(), {4, 0, 0, 0, 4, 0, 0, 0, 4});
        b.pbc.insert(b.pbc.end(), {1, 1, 1});
    }
    return b;
}

void set_cell(OwnedBatch& b, std::int64_t s, const std::vector<double>& cell) {
    // Precondition: structure s already has its nine entries, stored row by row from index 9 * s.
    for (int k = 0; k < 9; ++k) b.cells[static_cast<std::size_t>(9 * s + k)] = cell[static_cast<std::size_t>(k)];
}

void set_pbc(OwnedBatch& b, std::int64_t s, std::int32_t x, std::int32_t y, std::int32_t z) {
    // The three flags of structure s start at index 3 * s; the values are stored as given, so
    // out-of-range flags such as 2 or -1 can be planted.
    b.pbc[static_cast<std::size_t>(3 * s)] = x;
    b.pbc[static_cast<std::size_t>(3 * s + 1)] = y;
    b.pbc[static_cast<std::size_t>(3 * s + 2)] = z;
}

// Determinant 0, which every rule that tests cells reports as singular.
const std::vector<double> kZeroCell = {0, 0, 0, 0, 0, 0, 0, 0, 0};

// Named batches shared by both validators' tables: each row below states what the
// validator in question must report for it.
namespace batches {

// Structure 0 holds atoms 0 and 1, structure 1 holds atom 2.
OwnedBatch valid_two_structures() { return make_batch({0, 2, 3}, 3); }
// The first structure has no atoms, and that alone must not be an error.
OwnedBatch empty_structures() { return make_batch({0, 0, 2}, 2); }
OwnedBatch one_empty_structure() { return make_batch({0, 0}, 0); }
OwnedBatch zero_structures_with_atoms() { return make_batch({5}, 2); }
OwnedBatch zero_structures_null_arrays_nan() {
    // Bad values and null arrays that the table expects to go unread: with zero structures, only
    // the positions rule looks past the counts.
    OwnedBatch b = make_batch({0}, 2);
    b.positions[0] = kNaN;
    b.numbers[1] = -4;
    b.null_numbers = b.null_positions = b.null_cells = b.null_pbc = true;
    return b;
}
OwnedBatch negative_structures() {
    OwnedBatch b = make_batch({0, 1}, 1);
    // The count reported by view() no longer matches the offsets array.
    b.n_structures = -1;
    return b;
}
OwnedBatch negative_atoms() {
    OwnedBatch b = make_batch({0, 1}, 1);
    b.n_atoms = -1;
    return b;
}
OwnedBatch null_offsets_zero_structures() {
    OwnedBatch b = make_batch({0}, 0);
    b.null_offsets = true;
    return b;
}
OwnedBatch null_numbers() {
    OwnedBatch b = make_batch({0, 1}, 1);
    b.null_numbers = true;
    return b;
}
OwnedBatch null_positions() {
    OwnedBatch b = make_batch({0, 1}, 1);
    b.null_positions = true;
    return b;
}
OwnedBatch null_cells() {
    OwnedBatch b = make_batch({0, 1}, 1);
    b.null_cells = true;
    return b;
}
OwnedBatch null_pbc_bad_offsets() {
    // Offsets {0, 7} over one atom, plus a null pbc: the whole-batch rules report the null array
    // first, while the offsets rules report the span.
    OwnedBatch b = make_batch({0, 7}, 1);
    b.null_pbc = true;
    return b;
}
// The last offset is 2 but the batch has 3 atoms, so the span is wrong.
OwnedBatch offsets_short_of_atoms() { return make_batch({0, 2}, 3); }
OwnedBatch offsets_not_from_zero() { return make_batch({1, 3}, 3); }
OwnedBatch offsets_decreasing_at_end() { return make_batch({0, 2, 1}, 3); }
OwnedBatch offsets_short_and_not_periodic() {
    OwnedBatch b = make_batch({0, 2}, 3);
    set_pbc(b, 0, 1, 1, 0);
    return b;
}
OwnedBatch offsets_short_and_singular() {
    OwnedBatch b = make_batch({0, 2}, 3);
    set_cell(b, 0, kZeroCell);
    return b;
}
OwnedBatch offsets_short_and_nan_position() {
    OwnedBatch b = make_batch({0, 2}, 3);
    // positions[4] is the y of atom 1, inside structure 0, so the table can show the span check
    // running before positions are read.
    b.positions[4] = kNaN;
    return b;
}
OwnedBatch not_periodic_and_singular() {
    OwnedBatch b = make_batch({0, 1}, 1);
    set_pbc(b, 0, 1, 1, 0);
    set_cell(b, 0, kZeroCell);
    return b;
}
OwnedBatch pbc_two() {
    OwnedBatch b = make_batch({0, 1}, 1);
    set_pbc(b, 0, 1, 2, 1);
    return b;
}
OwnedBatch pbc_negative() {
    OwnedBatch b = make_batch({0, 1}, 1);
    set_pbc(b, 0, -1, 1, 1);
    return b;
}
OwnedBatch second_structure_not_periodic() {
    OwnedBatch b = make_batch({0, 1, 2}, 2);
    set_pbc(b, 1, 1, 1, 0);
    return b;
}
// Structure 1 decreases and has bad flags: monotonicity is tested before its flags.
OwnedBatch decreasing_before_flags() {
    // Offsets {0, 2, 1, 3}: structure 1 would span from atom 2 back to atom 1.
    OwnedBatch b = make_batch({0, 2, 1, 3}, 3);
    set_pbc(b, 1, 0, 0, 0);
    set_cell(b, 1, kZeroCell);
    return b;
}
// Structure 0 is singular, structure 1 decreases: structures are tested in order.
OwnedBatch singular_before_later_decrease() {
    OwnedBatch b = make_batch({0, 2, 1, 3}, 3);
    set_cell(b, 0, kZeroCell);
    return b;
}
OwnedBatch volume_exactly_threshold() {
    OwnedBatch b = make_batch({0, 1}, 1);
    // Determinant exactly 1e-14, the smallest magnitude the table still accepts.
    set_cell(b, 0, {1e-14, 0, 0, 0, 1, 0, 0, 0, 1});
    return b;
}
OwnedBatch volume_negative_threshold() {
    OwnedBatch b = make_batch({0, 1}, 1);
    // Rows a and b swapped from a diagonal cell: the cofactor expansion gives -1 * (1e-14 * 1) =
    // -1e-14, accepted because its magnitude is compared.
    set_cell(b, 0, {0, 1, 0, 1e-14, 0, 0, 0, 0, 1});
    return b;
}
OwnedBatch volume_just_below_threshold() {
    OwnedBatch b = make_batch({0, 1}, 1);
    // The largest double below 1e-14, so the cell fails by one unit in the last place.
    set_cell(b, 0, {std::nextafter(1e-14, 0.0), 0, 0, 0, 1, 0, 0, 0, 1});
    return b;
}
OwnedBatch nan_cell_entry() {
    OwnedBatch b = make_batch({0, 1}, 1);
    // cells[5] is the z component of row b; the expected report is "singular", because no separate
    // finiteness check exists for cells.
    b.cells[5] = kNaN;
    return b;
}
OwnedBatch inf_cell_entry() {
    OwnedBatch b = make_batch({0, 1}, 1);
    b.cells[0] = kInf;
    return b;
}
OwnedBatch huge_cell_det_overflows() {
    OwnedBatch b = make_batch({0, 1}, 1);
    // The product 1e150^3 = 1e450 overflows to infinity, and an infinite determinant counts as
    // singular.
    set_cell(b, 0, {1e150, 0, 0, 0, 1e150, 0, 0, 0, 1e150});
    return b;
}
OwnedBatch nan_position() {
    OwnedBatch b = make_batch({0, 3}, 3);
    // positions[5] is the z of atom 1.
    b.positions[5] = kNaN;
    return b;
}
OwnedBatch inf_position() {
    OwnedBatch b = make_batch({0, 3}, 3);
    // positions[6] is the x of atom 2.
    b.positions[6] = -kInf;
    return b;
}
OwnedBatch nan_position_and_singular_cell() {
    OwnedBatch b = make_batch({0, 2, 3}, 3);
    b.positions[0] = kNaN;
    set_cell(b, 1, kZeroCell);
    return b;
}
OwnedBatch zero_number_before_nan_atom() {
    OwnedBatch b = make_batch({0, 3}, 3);
    b.numbers[0] = 0;
    // Number 0 on atom 0, NaN on atom 1. The functions rule walks atom by atom, testing the number
    // before the position, so it reports kNumbers; the calculators rule has no number check.
    b.positions[3 * 1 + 2] = kNaN;
    return b;
}
OwnedBatch zero_number_after_nan_atom() {
    OwnedBatch b = make_batch({0, 3}, 3);
    b.positions[3 * 1 + 0] = kNaN;
    b.numbers[2] = 0;
    return b;
}
OwnedBatch negative_number_and_nan_same_atom() {
    OwnedBatch b = make_batch({0, 2}, 2);
    b.numbers[1] = -3;
    // The same atom breaks both checks; the functions rule tests its number first.
    b.positions[3 * 1 + 1] = kNaN;
    return b;
}
OwnedBatch non_positive_numbers() {
    OwnedBatch b = make_batch({0, 2, 3}, 3);
    // 0, -1 and -118: every atom fails the positivity check.
    b.numbers = {0, -1, -118};
    return b;
}

}  // namespace batches

// One input, and what each rule reports for it ("" for a batch it accepts): which message for
// which input, and which check wins when an input breaks several rules.
struct BatchCase {
    // Used only in the scoped trace, to name the failing row.
    const char* description;
    // A builder rather than a stored batch, so each row owns fresh vectors for its view to point
    // into.
    OwnedBatch (*build)();
    // Each column is the expected message for that rule: "" for acceptance, nullptr to skip a rule
    // that would dereference a null array.
    const char* calculators;
    const char* functions;
    const char* offsets;
    const char* offsets_and_positions;
};

TEST(StructureBatchValidation, EachRuleReportsItsFirstBrokenCheck) {
    using namespace batches;
    const std::vector<BatchCase> table = {
        {"two valid structures", valid_two_structures, "", "", "", ""},
        {"empty structures are valid", empty_structures, "", "", "", ""},
        {"one structure without atoms", one_empty_structure, "", "", "", ""},
        {"zero structures pass although atoms exist", zero_structures_with_atoms, "", "", "", ""},
        // Only the positions rule reads past the header of a batch without structures.
        {"zero structures: nothing past the header is read", zero_structures_null_arrays_nan, "", "", "", nullptr},
        {"negative structure count", negative_structures, kInvalid, kInvalid, "", ""},
        {"negative atom count", negative_atoms, kInvalid, kInvalid, kOffsets, kOffsets},
        {"null offsets even with zero structures", null_offsets_zero_structures, kInvalid, kInvalid, "", ""},
        {"null numbers", null_numbers, kNull, kNull, "", ""},
        {"null positions", null_positions, kNull, kNull, "", nullptr},
        {"null cells", null_cells, kNull, kNull, "", ""},
        {"null pbc before the offsets", null_pbc_bad_offsets, kNull, kNull, kOffsets, kOffsets},
        {"offsets [0, 2] over three atoms", offsets_short_of_atoms, kOffsets, kOffsets, kOffsets, kOffsets},
        {"offsets not starting at 0", offsets_not_from_zero, kOffsets, kOffsets, kOffsets, kOffsets},
        {"offsets [0, 2, 1]: monotonicity first, but the functions test the span first", offsets_decreasing_at_end,
         kMonotonic, kOffsets, kMonotonic, kMonotonic},
        {"flags before the span, but the functions test the span first", offsets_short_and_not_periodic, kPeriodic,
         kOffsets, kOffsets, kOffsets},
        {"a singular cell before the span, but the functions test the span first", offsets_short_and_singular,
         kSingular, kOffsets, kOffsets, kOffsets},
        {"the span before positions", offsets_short_and_nan_position, kOffsets, kOffsets, kOffsets, kOffsets},
        {"pbc (1, 1, 0) wins over a singular cell", not_periodic_and_singular, kPeriodic, kPeriodic, "", ""},
        {"pbc flag 2", pbc_two, kPeriodic, kPeriodic, "", ""},
        {"pbc flag -1", pbc_negative, kPeriodic, kPeriodic, "", ""},
        {"second structure not periodic", second_structure_not_periodic, kPeriodic, kPeriodic, "", ""},
        {"decreasing offsets before that structure's flags", decreasing_before_flags, kMonotonic, kMonotonic,
         kMonotonic, kMonotonic},
        {"structure 0 fully tested before structure 1", singular_before_later_decrease, kSingular, kSingular,
         kMonotonic, kMonotonic},
        {"volume exactly 1e-14 passes", volume_exactly_threshold, "", "", "", ""},
        {"volume -1e-14 passes", volume_negative_threshold, "", "", "", ""},
        {"volume just below 1e-14", volume_just_below_threshold, kSingular, kSingular, "", ""},
        {"NaN cell entry: singular, never 'cells must be finite'", nan_cell_entry, kSingular, kSingular, "", ""},
        {"infinite cell entry", inf_cell_entry, kSingular, kSingular, "", ""},
        {"determinant overflowing to infinity", huge_cell_det_overflows, kSingular, kSingular, "", ""},
        {"NaN position", nan_position, kPositions, kPositions, "", kPositions},
        {"-inf position", inf_position, kPositions, kPositions, "", kPositions},
        {"a singular cell before a NaN position", nan_position_and_singular_cell, kSingular, kSingular, "",
         kPositions},
        {"number 0 on an atom before the NaN atom", zero_number_before_nan_atom, kPositions, kNumbers, "",
         kPositions},
        {"NaN atom before the atom with number 0", zero_number_after_nan_atom, kPositions, kPositions, "",
         kPositions},
        {"an atom's number before its position", negative_number_and_nan_same_atom, kPositions, kNumbers, "",
         kPositions},
        {"atomic numbers of 0 and below: only the functions refuse them", non_positive_numbers, "", kNumbers, "", ""},
    };
    // Pairs each rule with the BatchCase column holding its expectation.
    const std::vector<std::pair<BatchRule, const char* BatchCase::*>> rules = {
        {BatchRule::calculators, &BatchCase::calculators},
        {BatchRule::functions, &BatchCase::functions},
        {BatchRule::offsets, &BatchCase::offsets},
        {BatchRule::offsets_and_positions, &BatchCase::offsets_and_positions},
    };
    for (const BatchCase& row : table) {
        // owned must outlive batch, since the view's pointers point into its vectors.
        const OwnedBatch owned = row.build();
        const StructureBatch batch = owned.view();
        for (const auto& [rule, expected] : rules) {
            SCOPED_TRACE(::testing::Message() << row.description << ", rule " << static_cast<int>(rule));
            // row.*expected selects this rule's column of the current row.
            const char* message = row.*expected;
            if (message == nullptr) continue;  // the rule would read a null array
            EXPECT_EQ(invalid_argument_message([&] { check_structure_batch(batch, rule); }), message);
        }
        // BatchRule::none must accept every row, even those with null arrays or negative counts.
        EXPECT_EQ(invalid_argument_message([&] { check_structure_batch(batch, BatchRule::none); }), "");
    }
    // The named validators are the two whole rules.
    const OwnedBatch owned = offsets_short_and_not_periodic();
    // This input separates the two named validators: the calculators reach the pbc flags before
    // the span, the functions check the span first.
    EXPECT_EQ(invalid_argument_message([&] { validate_structure_batch_for_calculators(owned.view()); }), kPeriodic);
    EXPECT_EQ(invalid_argument_message([&] { validate_structure_batch_for_functions(owned.view()); }), kOffsets);
}

TEST(StructureBatchValidation, ValidatorsChangeNothing) {
    // Decreasing offsets make both validators throw; the arrays must still compare equal
    // afterwards.
    OwnedBatch owned = batches::offsets_decreasing_at_end();
    const OwnedBatch before = owned;
    EXPECT_THROW(validate_structure_batch_for_calculators(owned.view()), std::invalid_argument);
    EXPECT_THROW(validate_structure_batch_for_functions(owned.view()), std::invalid_argument);
    EXPECT_EQ(owned.offsets, before.offsets);
    EXPECT_EQ(owned.numbers, before.numbers);
    EXPECT_EQ(owned.positions, before.positions);
    EXPECT_EQ(owned.cells, before.cells);
    EXPECT_EQ(owned.pbc, before.pbc);
}

TEST(CellDeterminant, ValuesAndSingularThreshold) {
    // Rows a, b, c of a triclinic cell; the determinant by cofactors of row a.
    const double triclinic[9] = {2, 0.5, 0.25, 0.125, 3, 0.5, 1, 0.75, 4};
    // Traced: 2 * 11.625 - 0.5 * 0 + 0.25 * (-2.90625) = 23.25 - 0.7265625 = 22.5234375.
    const double expected = 2 * (3 * 4 - 0.5 * 0.75) - 0.5 * (0.125 * 4 - 0.5 * 1) + 0.25 * (0.125 * 0.75 - 3 * 1);
    EXPECT_DOUBLE_EQ(cell_determinant(triclinic), expected);
    const double swapped[9] = {0.125, 3, 0.5, 2, 0.5, 0.25, 1, 0.75, 4};  // rows a and b exchanged
    // Exchanging two rows flips the sign of the determinant, and the value is compared to within a
    // few ulps.
    EXPECT_DOUBLE_EQ(cell_determinant(swapped), -expected);
    const double diagonal[9] = {2, 0, 0, 0, 3, 0, 0, 0, 5};
    // The off-diagonal entries are zero, so the result is exactly 2 * 3 * 5 and EXPECT_EQ applies.
    EXPECT_EQ(cell_determinant(diagonal), 30.0);

    struct Row {
        double det;
        bool singular;
    };
    // Nonsingular means finite with magnitude at least 1e-14: -0.0, both infinities and NaN count
    // as singular, while the largest double does not.
    const Row rows[] = {
        {1e-14, false},  {-1e-14, false}, {std::nextafter(1e-14, 0.0), true}, {0.0, true},
        {-0.0, true},    {1.0, false},    {std::numeric_limits<double>::max(), false},
        {kInf, true},    {-kInf, true},   {kNaN, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.det);
        EXPECT_EQ(cell_is_singular(row.det), row.singular);
    }
}

TEST(StructureView, ViewsOneStructureWithLocalOffsets) {
    // Structure 1 is empty and structure 2 holds atoms 2–4; its cell is changed so the view's cell
    // pointer can be checked by value.
    OwnedBatch owned = make_batch({0, 2, 2, 5}, 5);
    set_cell(owned, 2, {5, 0, 0, 0, 6, 0, 0, 0, 7});
    const StructureBatch batch = owned.view();

    // Primed with -1 so the checks below prove structure_view wrote both entries.
    std::int64_t local[2] = {-1, -1};
    const StructureBatch last = structure_view(batch, 2, local);
    EXPECT_EQ(local[0], 0);
    // Local offsets always start at 0 and end at the structure's atom count, here 5 - 2 = 3.
    EXPECT_EQ(local[1], 3);
    EXPECT_EQ(last.offsets, local);
    EXPECT_EQ(last.n_structures, 1);
    EXPECT_EQ(last.n_atoms, 3);
    // Each array is advanced to the structure's first entry: atom 2 for numbers, 3 * 2 for
    // positions, 9 * 2 for cells, 3 * 2 for pbc.
    EXPECT_EQ(last.numbers, batch.numbers + 2);
    EXPECT_EQ(last.positions, batch.positions + 6);
    EXPECT_EQ(last.cells, batch.cells + 18);
    EXPECT_EQ(last.pbc, batch.pbc + 6);
    // Index 4 is the middle diagonal entry of the cell set above, so the pointer lands on
    // structure 2's own cell.
    EXPECT_EQ(last.cells[4], 6.0);
    EXPECT_NO_THROW(validate_structure_batch_for_functions(last));

    std::int64_t empty_local[2] = {-1, -1};
    // An empty structure still gets a view: offsets {0, 0} and a cell pointer at 9 * 1.
    const StructureBatch empty = structure_view(batch, 1, empty_local);
    EXPECT_EQ(empty_local[0], 0);
    EXPECT_EQ(empty_local[1], 0);
    EXPECT_EQ(empty.n_atoms, 0);
    EXPECT_EQ(empty.cells, batch.cells + 9);
}

}  // namespace
}  // namespace orbiquant
