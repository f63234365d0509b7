/*
 * Turns each structure of a batch into one fixed-width row. A Coulomb, sine or Ewald matrix of its
 * atoms is built into a per-worker scratch vector, and permute_matrix_row then copies it, either
 * reordered or reduced to its eigenvalues, into a row that zeroed_row has cleared. The width
 * functions and coulomb_structure_refusal size the result before it exists.
 * compute_coulomb_matrix_rows and compute_matrix_rows then run one task per structure through
 * run_structures, behind a checks lambda that runs before any task. The size and emptiness tests
 * are repeated inside each task so that every error is raised by its own structure, and the Ewald
 * path holds its errors for a pass that raises them in structure order.
 */
#include "global/matrices.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>

#include "core/batch_driver.hpp"
#include "core/checked_math.hpp"
#include "core/dense_symmetric.hpp"
#include "core/fail.hpp"
#include "core/math_constants.hpp"
#include "core/thread_scratch.hpp"

namespace orbiquant {
namespace {

const char* const kPermutationMessage = "permutation must be 'none', 'sorted_l2', or 'eigenspectrum'";
const char* const kNAtomsMaxMessage = "n_atoms_max must be a positive value";
const char* const kEmptyStructureMessage = "matrix descriptors do not accept empty structures";
const char* const kExceedsMessage = "structure exceeds n_atoms_max";

// Refuses n unless n * n fits in int64 and a vector of that many doubles keeps its byte size
// within PTRDIFF_MAX. This throws std::overflow_error rather than going through fail.
std::size_t square_elements(std::int64_t n) {
    std::int64_t elements = 0;
    if (!checked_mul(n, n, elements) || elements > static_cast<std::int64_t>(PTRDIFF_MAX / sizeof(double))) {
        throw std::overflow_error("structure is too large for a matrix descriptor");
    }
    return static_cast<std::size_t>(elements);
}

// The offsets are prefix sums, so this needs 0 <= s < n_structures.
std::int64_t atom_count(const StructureBatch& batch, std::int64_t s) { return batch.offsets[s + 1] - batch.offsets[s]; }

// Decreasing norm, NaN last, so that the order stays a strict weak one.
bool larger_norm(double a, double b) {
    // Infinity compares above every finite norm, so an infinite row leads. Two NaNs compare equal,
    // and the stable sort keeps them in input order.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

// One worker's matrix, reused structure after structure.
struct MatrixScratch {
    // Holds the current structure's matrix row-major, n x n. Its capacity survives between
    // structures.
    std::vector<double> matrix;
    std::vector<double> row;  // eigenvalues of a row that goes nowhere
    std::size_t capacity_bytes() const { return scratch_bytes(matrix, row); }
};

// Holds the row norms and index order of the "none" and "sorted_l2" paths, leased once per call of
// permute_matrix_row.
struct PermutationScratch {
    std::vector<double> norms;
    std::vector<std::int64_t> order;
    std::size_t capacity_bytes() const { return scratch_bytes(norms, order); }
};

}  // namespace

bool is_matrix_permutation(const std::string& permutation) {
    return permutation == "none" || permutation == "sorted_l2" || permutation == "eigenspectrum";
}

// Only the square is tested, so a negative value whose square fits gives false: -3 gives 9.
bool matrix_width_overflows(std::int64_t n_atoms_max) {
    std::int64_t square = 0;
    return !checked_mul(n_atoms_max, n_atoms_max, square);
}

std::int64_t matrix_row_width(std::int64_t n_atoms_max, const std::string& permutation) {
    // Multiplies unchecked, so callers test matrix_width_overflows first. Every name but
    // "eigenspectrum" gets the square, so 7 gives 49.
    return permutation == "eigenspectrum" ? n_atoms_max : n_atoms_max * n_atoms_max;
}

std::int64_t coulomb_matrix_result_width(std::int64_t n_atoms_max, const std::string& permutation) {
    // These tests come before any look at the permutation name, so a bad n_atoms_max is reported
    // even when the name is unknown.
    if (n_atoms_max < 1 || matrix_width_overflows(n_atoms_max)) fail(kNAtomsMaxMessage);
    return matrix_row_width(n_atoms_max, permutation);
}

std::int64_t matrix_result_width(std::int64_t n_atoms_max, const std::string& permutation) {
    // Values below 1 are reported after the batch checks; a square that cannot be formed is
    // refused here whatever the sign, except where the width needs no square.
    const bool eigenspectrum = permutation == "eigenspectrum";
    // For "eigenspectrum", a negative value with an overflowing square passes this test and is
    // refused at width < 0 below. For "none", -3 passes, gives 9 and is returned, to be refused
    // later by the kernel's n_atoms_max < 1 check.
    if (matrix_width_overflows(n_atoms_max) && (n_atoms_max >= 1 || !eigenspectrum)) fail(kNAtomsMaxMessage);
    const std::int64_t width = matrix_row_width(n_atoms_max, permutation);
    // Only an eigenspectrum width, which equals n_atoms_max, can be negative here, because any
    // square that got this far is non-negative.
    if (width < 0) fail(kNAtomsMaxMessage);
    return width;
}

const char* coulomb_structure_refusal(const StructureBatch& batch, std::int64_t n_atoms_max) {
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        const std::int64_t first = batch.offsets[s], last = batch.offsets[s + 1];
        // The negated test also counts decreasing offsets as empty.
        if (!(last > first)) return kEmptyStructureMessage;
        if (last - first > n_atoms_max) return kExceedsMessage;
    }
    return nullptr;
}

ResultShape coulomb_matrix_result_shape(const StructureBatch& batch, std::int64_t n_atoms_max,
                                        const std::string& permutation) {
    const std::int64_t width = coulomb_matrix_result_width(n_atoms_max, permutation);
    // The width comes first, so a bad n_atoms_max throws before any structure is read. A refused
    // batch gets the empty shape, and its structure's error is raised later by its own task.
    if (coulomb_structure_refusal(batch, n_atoms_max) != nullptr) return {};
    return {batch.n_structures, width, UnwrittenPart::none};
}

void build_coulomb_matrix(const StructureBatch& batch, std::int64_t s, double exponent, std::vector<double>& matrix) {
    const std::int64_t first = batch.offsets[s];
    const std::int64_t n = atom_count(batch, s);
    // assign resizes and zeroes. For n >= 1 the diagonal and both triangles overwrite every entry
    // below.
    matrix.assign(square_elements(n), 0.0);
    // Positions are packed as x, y, z per atom, so structure s starts 3 * first doubles in.
    const double* const r = batch.positions + 3 * first;
    const std::int32_t* const numbers = batch.numbers + first;
    for (std::int64_t i = 0; i < n; ++i) {
        const double zi = static_cast<double>(numbers[i]);
        // The diagonal is 0.5 * Z^exponent: Z = 8 with exponent 2 gives 32.
        matrix[i * n + i] = 0.5 * std::pow(zi, exponent);
        // Only j > i is computed, and the mirrored store fills the lower triangle, which halves
        // the square roots.
        for (std::int64_t j = i + 1; j < n; ++j) {
            const double dx = r[3 * i] - r[3 * j];
            const double dy = r[3 * i + 1] - r[3 * j + 1];
            const double dz = r[3 * i + 2] - r[3 * j + 2];
            // Each off-diagonal entry is Zi * Zj / distance: Z 1 and 8 at distance 2 give 4.
            const double value = zi * static_cast<double>(numbers[j]) / std::sqrt(dx * dx + dy * dy + dz * dz);
            matrix[i * n + j] = value;
            matrix[j * n + i] = value;
        }
    }
}

void build_sine_matrix(const StructureBatch& batch, std::int64_t s, double exponent, std::vector<double>& matrix) {
    // The three rows of a cell are its lattice vectors, stored row-major at nine doubles per
    // structure.
    const double* const c = batch.cells + 9 * s;
    const double det = cell_determinant(c);
    // A singular cell is refused before the matrix is touched, so `matrix` keeps its old contents.
    if (cell_is_singular(det)) fail("cell matrix is singular");
    double b[9];
    inverse_cell(c, det, b);

    const std::int64_t first = batch.offsets[s];
    const std::int64_t n = atom_count(batch, s);
    matrix.assign(square_elements(n), 0.0);
    const double* const r = batch.positions + 3 * first;
    const std::int32_t* const numbers = batch.numbers + first;
    for (std::int64_t i = 0; i < n; ++i) {
        const double zi = static_cast<double>(numbers[i]);
        // Both triangles are computed directly, so i == j is visited here too; the pass below
        // overwrites it.
        for (std::int64_t j = 0; j < n; ++j) {
            const double dx = r[3 * i] - r[3 * j];
            const double dy = r[3 * i + 1] - r[3 * j + 1];
            const double dz = r[3 * i + 2] - r[3 * j + 2];
            double sq[3];
            for (int k = 0; k < 3; ++k) {
                // f is the k-th fractional coordinate of the displacement: the Cartesian row
                // vector times column k of the inverse cell.
                const double f = dx * b[k] + dy * b[3 + k] + dz * b[6 + k];
                // sin^2(pi f) is zero at every integer f, so a displacement by a whole lattice
                // vector contributes nothing on that axis.
                const double t = std::sin(kPi * f);
                sq[k] = t * t;
            }
            // The squared sines are mapped back through the cell rows. The length of that vector
            // takes the place of the Coulomb form's distance.
            const double vx = sq[0] * c[0] + sq[1] * c[3] + sq[2] * c[6];
            const double vy = sq[0] * c[1] + sq[1] * c[4] + sq[2] * c[7];
            const double vz = sq[0] * c[2] + sq[1] * c[5] + sq[2] * c[8];
            const double length = std::sqrt(vx * vx + vy * vy + vz * vz);
            // A length of at most 1e-14, as on the diagonal or between lattice translates, gives 0
            // instead of a division by almost zero.
            matrix[i * n + j] = length > 1e-14 ? zi * static_cast<double>(numbers[j]) / length : 0.0;
        }
    }
    // The diagonal is written last, replacing the 0 the zero-length case put there.
    for (std::int64_t i = 0; i < n; ++i) matrix[i * n + i] = 0.5 * std::pow(static_cast<double>(numbers[i]), exponent);
}

void permute_matrix_row(std::vector<double>& matrix, std::int64_t n, const std::string& permutation,
                        std::int64_t n_atoms_max, double* row) {
    if (permutation == "eigenspectrum") {
        // symmetric_eigenvalues takes an int32 size, so a larger n is refused before the narrowing
        // cast.
        if (n > std::numeric_limits<std::int32_t>::max()) throw std::overflow_error("structure is too large for a matrix descriptor");
        const std::vector<double> values = symmetric_eigenvalues(matrix, static_cast<std::int32_t>(n));
        // Copies n values, largest first in the test's 2 x 2 case. Entries from n up to
        // n_atoms_max are left to the caller's zeroing.
        std::copy(values.begin(), values.end(), row);
        return;
    }
    const bool sorted = permutation == "sorted_l2";
    // The name is only checked here, after the eigenspectrum test. A near miss such as
    // "eigenspectrum " therefore lands here and fails.
    if (!sorted && permutation != "none") fail(kPermutationMessage);

    ScratchLease<PermutationScratch> lease;
    std::vector<std::int64_t>& order = lease->order;
    order.resize(static_cast<std::size_t>(n));
    // The identity order serves "none" as it is; "sorted_l2" reorders it.
    std::iota(order.begin(), order.end(), std::int64_t{0});
    if (sorted) {
        std::vector<double>& norms = lease->norms;
        norms.resize(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) {
            double sum = 0.0;
            // Each norm covers the row's n matrix entries only, not the padding.
            for (std::int64_t j = 0; j < n; ++j) sum += matrix[i * n + j] * matrix[i * n + j];
            norms[i] = std::sqrt(sum);
        }
        // The stable sort keeps rows with equal norms in atom order, so ties give a fixed result.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::int64_t a, std::int64_t b) { return larger_norm(norms[a], norms[b]); });
    }
    // Output row j is input row order[j], and output column k is input column order[k]. The same
    // permutation acts on both sides, so symmetry survives. Rows are spaced n_atoms_max apart, the
    // side of the padded square. For example, order [1, 0] turns [[1,2],[2,5]] into [[5,2],[2,1]].
    for (std::int64_t j = 0; j < n; ++j) {
        const double* const source = matrix.data() + order[j] * n;
        double* const target = row + j * n_atoms_max;
        for (std::int64_t k = 0; k < n; ++k) target[k] = source[order[k]];
    }
}

namespace {

// Row s of the result, zeroed by the structure's own worker (the padding stays zero): every row
// of a call that returns is written so, and the pages are first touched in parallel.
double* zeroed_row(double* out, std::int64_t s, std::int64_t width) {
    // Row s starts s * width doubles in, where width is n_atoms_max or its square.
    double* const row = out + s * width;
    std::fill(row, row + width, 0.0);
    return row;
}

// The matrices read no list; compute_matrix tests the control before its reset.
BatchPlan matrix_plan(ControlRule control) {
    // No cutoff is given, because the matrices are built from the positions directly.
    BatchPlan plan = per_structure_plan(std::nullopt, control);
    plan.preamble.batch = BatchRule::functions;
    return plan;
}

}  // namespace

void compute_coulomb_matrix_rows(const StructureBatch& batch, std::int64_t n_atoms_max,
                                 const std::string& permutation, double exponent, double* out,
                                 const ControlPtr& control) {
    // Set by the checks lambda and read only by the tasks.
    std::int64_t width = 0;
    // A batch the walk below refuses at some structure has only a placeholder for its result.
    bool refused = false;
    // Runs before any task, so a throw here fails the call before any row is written.
    const auto checks = [&] {
        if (!is_finite_value(exponent)) fail("invalid Coulomb matrix parameters: exponent must be finite");
        if (!is_matrix_permutation(permutation)) {
            fail("invalid Coulomb matrix parameters: permutation must be 'none', 'sorted_l2', or 'eigenspectrum'");
        }
        // n_atoms_max is not retested here. The call assumes it already passed
        // coulomb_matrix_result_width when the result was shaped.
        width = matrix_row_width(n_atoms_max, permutation);
        refused = coulomb_structure_refusal(batch, n_atoms_max) != nullptr;
    };
    run_structures(batch, matrix_plan(ControlRule::reset), control, CallChecks{checks}, [&](const StructureTask& task) {
        const std::int64_t n = task.count;
        // These repeat coulomb_structure_refusal's tests, so the offending structure throws from
        // its own task.
        if (n < 1) fail(kEmptyStructureMessage);
        if (n > n_atoms_max) fail(kExceedsMessage);
        const ScratchLease<MatrixScratch> scratch;
        // The matrix is built even for a refused batch, because the eigenspectrum branch below
        // still needs it.
        build_coulomb_matrix(batch, task.index, exponent, scratch->matrix);
        if (refused) {
            // The row goes nowhere, but its permutation may fail before the later structure does.
            if (permutation == "eigenspectrum") {
                // The spectrum goes into the worker's scratch row, n values with stride n, because
                // out has no room in a refused batch.
                scratch->row.resize(static_cast<std::size_t>(n));
                permute_matrix_row(scratch->matrix, n, permutation, n, scratch->row.data());
            }
            return;
        }
        permute_matrix_row(scratch->matrix, n, permutation, n_atoms_max, zeroed_row(out, task.index, width));
    });
}

void compute_matrix_rows(const StructureBatch& batch, const MatrixArguments& arguments, std::int64_t width,
                         double* out, const ControlPtr& control) {
    const std::int64_t n_atoms_max = arguments.n_atoms_max;
    const double exponent = arguments.exponent;
    const std::int32_t kind = arguments.kind;
    const auto checks = [&] {
        // Unlike the Coulomb entry, this entry refuses values below 1 here, in the checks, which
        // matches matrix_result_width leaving them to the kernel.
        if (n_atoms_max < 1) fail("invalid matrix descriptor parameters: n_atoms_max must be at least 1");
        if (exponent <= 0.0 || !is_finite_value(exponent)) {
            fail("invalid matrix descriptor parameters: exponent must be finite and positive");
        }
        // accuracy must lie strictly between 0 and 1, and NaN fails through is_finite_value.
        if (kind == static_cast<std::int32_t>(MatrixKind::ewald)) {
            const double accuracy = arguments.ewald.accuracy;
            if (!is_finite_value(accuracy) || accuracy <= 0.0 || accuracy >= 1.0) {
                fail("accuracy must be between zero and one");
            }
        }
        // Every kind but sine and Coulomb sums Ewald matrices, whose default screening grows with
        // w. Non-finite cutoffs and screening keep their meanings (empty sums, the default).
        if (kind != static_cast<std::int32_t>(MatrixKind::sine) &&
            kind != static_cast<std::int32_t>(MatrixKind::coulomb)) {
            check_finite(arguments.ewald.w, "Ewald w");
        }
    };
    BatchPlan plan = matrix_plan(ControlRule::test_then_reset);
    const std::string& permutation = arguments.permutation;

    if (kind == static_cast<std::int32_t>(MatrixKind::ewald)) {
        // Every structure's Ewald checks come before any other error of the call: the size
        // test, a wrong permutation name (then nothing is computed beyond the checks) and a
        // permutation failure are kept per structure and raised in structure order after all,
        // by a pass that counts the structures as it accepts them (the region counts nothing).
        const bool known = is_matrix_permutation(permutation);
        // Holds one slot per structure: the exception its permutation threw, or empty.
        std::vector<std::exception_ptr> failures;
        plan.progress = ProgressCount::none;
        // Runs in the prepare callback, before any task writes its slot by index.
        const auto prepare = [&] { failures.resize(static_cast<std::size_t>(batch.n_structures)); };
        run_structures(batch, plan, control, CallChecks{checks}, prepare, [&](const StructureTask& task) {
            // prepare_ewald_matrix runs for every structure before the size and name tests, so its
            // own errors come first.
            const EwaldSetup setup = prepare_ewald_matrix(batch, task.index, arguments.ewald);
            // A skipped row stays unwritten, but the pass below then fails the call.
            if (!known || setup.n > n_atoms_max) return;  // the call fails in the pass below
            const ScratchLease<MatrixScratch> scratch;
            fill_ewald_matrix(batch, setup, scratch->matrix);
            // Catching here keeps a permutation failure from overtaking another structure's Ewald
            // error. It is rethrown in order below.
            try {
                permute_matrix_row(scratch->matrix, setup.n, permutation, n_atoms_max,
                                   zeroed_row(out, task.index, width));
            } catch (...) {
                // Each task writes only its own slot.
                failures[static_cast<std::size_t>(task.index)] = std::current_exception();
            }
        });
        // The tests run per structure in index order: size, then name, then the stored failure.
        // The first structure with any of them decides the error.
        accept_structures_in_order(batch, control, [&](std::int64_t s) {
            if (atom_count(batch, s) > n_atoms_max) fail(kExceedsMessage);
            if (!known) fail(kPermutationMessage);
            if (failures[static_cast<std::size_t>(s)]) std::rethrow_exception(failures[static_cast<std::size_t>(s)]);
        });
        return;
    }

    // Every other kind. The size test comes after the only check a builder makes, as if the
    // matrix had been built first, but before its O(n^2) work.
    run_structures(batch, plan, control, CallChecks{checks}, [&](const StructureTask& task) {
        const std::int64_t s = task.index;
        const std::int64_t n = task.count;
        const ScratchLease<MatrixScratch> scratch;
        std::vector<double>& matrix = scratch->matrix;
        if (kind == static_cast<std::int32_t>(MatrixKind::coulomb)) {
            // The size is tested before the O(n^2) build, since the Coulomb builder has no check
            // of its own.
            if (n > n_atoms_max) fail(kExceedsMessage);
            build_coulomb_matrix(batch, s, exponent, matrix);
        } else if (kind == static_cast<std::int32_t>(MatrixKind::sine)) {
            // This repeats build_sine_matrix's singular-cell test ahead of the size test, so a
            // singular, oversized structure reports its cell.
            if (cell_is_singular(cell_determinant(batch.cells + 9 * s))) fail("cell matrix is singular");
            if (n > n_atoms_max) fail(kExceedsMessage);
            build_sine_matrix(batch, s, exponent, matrix);
        } else {
            // The Ewald kind returned above, so only kind values other than the three enumerators
            // reach here. They are built as Ewald matrices without the deferred pass.
            const EwaldSetup setup = prepare_ewald_matrix(batch, s, arguments.ewald);
            if (n > n_atoms_max) fail(kExceedsMessage);
            fill_ewald_matrix(batch, setup, matrix);
        }
        // For these kinds the permutation name is first checked here, so a wrong name fails in the
        // first structure's task once its matrix is built.
        permute_matrix_row(matrix, n, permutation, n_atoms_max, zeroed_row(out, s, width));
    });
}

}  // namespace orbiquant
