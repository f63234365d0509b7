/*
 * Computes per-atom descriptors by summing over each neighbour inside the cutoff. Each neighbour
 * adds, for every (eta, rs) pair, a Gaussian in distance times a normalised Cartesian monomial of
 * its vector, its atomic number and a cosine cutoff, all into a per-atom [term][eta][rs] table.
 * The squares of that table are then summed cumulatively over degrees and scaled. The checks
 * lambda validates the parameters and fills the terms, norms and factorial scales that the
 * per-atom pass reads, so it must run before any atom. Past the degree or table bounds the result
 * shape is empty and the checks throw.
 */
#include "global/ead.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/batch_driver.hpp"
#include "core/checked_math.hpp"
#include "core/cosine_cutoff.hpp"
#include "core/neighbor_list.hpp"
#include "core/result_clearing.hpp"
#include "core/thread_scratch.hpp"

namespace orbiquant {

namespace {

// One worker's accumulator [term][eta][rs] and Gaussian values, kept between atoms and calls.
struct EadScratch {
    // Indexed t * (n_eta * n_rs) + e * n_rs + q.
    std::vector<double> accumulator;
    // Gaussians of the current neighbour at e * n_rs + q.
    std::vector<double> gauss;
    std::size_t capacity_bytes() const { return scratch_bytes(accumulator, gauss); }
};

// Far above any real use: the per-call table of terms times radial functions stays at 128 MiB.
constexpr std::int64_t kMaxDegree = 50;
constexpr std::int64_t kMaxTable = std::int64_t(1) << 24;

// Angular terms of degrees 0 .. max_degree: (D + 1)(D + 2)(D + 3) / 6.
std::int64_t term_count(std::int64_t max_degree) { return (max_degree + 1) * (max_degree + 2) * (max_degree + 3) / 6; }

}  // namespace

// A product that overflows is turned into kMaxTable + 1 so that it is refused with the same
// message. Degree 50 has 23426 terms, which leaves at most 716 radial functions under the 2^24
// cap.
void check_ead_bounds(int max_degree, std::size_t n_eta, std::size_t n_rs) {
    check_at_most(max_degree, kMaxDegree, "EAD max_degree");
    std::int64_t radial = 0, table = 0;
    if (!checked_mul(static_cast<std::int64_t>(n_eta), static_cast<std::int64_t>(n_rs), radial) ||
        !checked_mul(radial, term_count(std::max(max_degree, 0)), table)) {
        table = kMaxTable + 1;
    }
    check_at_most(table, kMaxTable, "EAD table of (max_degree + 1)(max_degree + 2)(max_degree + 3) / 6 len(eta) len(rs) values");
}

// Degree 1 yields (0,0,1), (0,1,0), (1,0,0); degree L adds (L + 1)(L + 2) / 2 terms. The
// degree-sorted order is what the cumulative sum in compute_ead relies on.
std::vector<EadAngularTerm> ead_terms(int max_degree) {
    std::vector<EadAngularTerm> terms;
    for (int L = 0; L <= max_degree; ++L) {
        for (int lx = 0; lx <= L; ++lx) {
            for (int ly = 0; ly <= L - lx; ++ly) terms.push_back({lx, ly, L - lx - ly, L});
        }
    }
    return terms;
}

std::int64_t ead_column_count(int max_degree, std::size_t n_eta, std::size_t n_rs) {
    // Widened before adding 1 so INT_MAX cannot overflow; only max_degree ≤ -2 gives a negative
    // count. Example: 2 eta, 3 rs and degree 2 give 18 columns.
    const std::int64_t degrees = static_cast<std::int64_t>(max_degree) + 1;
    if (degrees < 0) throw std::invalid_argument("invalid EAD parameters: max_degree must not be negative");
    std::int64_t radial = 0, columns = 0;
    if (!checked_mul(static_cast<std::int64_t>(n_eta), static_cast<std::int64_t>(n_rs), radial) ||
        !checked_mul(radial, degrees, columns)) {
        throw std::overflow_error("EAD feature count is too large");
    }
    return columns;
}

ResultShape ead_result_shape(const StructureBatch& batch, int max_degree, std::size_t n_eta, std::size_t n_rs) {
    // A bound failure yields the default, empty shape here instead of an exception, so the error
    // is left to the checks that compute_ead runs.
    if (!passes([&] { check_ead_bounds(max_degree, n_eta, n_rs); })) return {};
    return {batch.n_atoms, ead_column_count(max_degree, n_eta, n_rs), UnwrittenPart::rows_outside_structures};
}

void compute_ead(const StructureBatch& batch, int max_degree, double cutoff, const std::vector<double>& eta,
                 const std::vector<double>& rs, double* out, const ControlPtr& control) {
    std::int64_t columns = 0;
    std::vector<EadAngularTerm> terms;
    std::vector<double> norms, scale;
    // tgamma(1 + n) is n!, so a term (2, 0, 1) gets norm sqrt(2! 0! 1!) = sqrt(2) and degree L
    // gets scale L!; columns, terms, norms and scale are only valid after this has run.
    const auto checks = [&] {
        if (max_degree < 0) throw std::invalid_argument("invalid EAD parameters: max_degree must not be negative");
        if (cutoff <= 0.0) throw std::invalid_argument("invalid EAD parameters: cutoff must be positive");
        if (eta.empty()) throw std::invalid_argument("invalid EAD parameters: eta must not be empty");
        if (rs.empty()) throw std::invalid_argument("invalid EAD parameters: rs must not be empty");
        // The cutoff keeps the meaning the search gives it (NaN is refused there).
        check_finite(eta, "EAD eta");
        check_finite(rs, "EAD rs");
        check_ead_bounds(max_degree, eta.size(), rs.size());
        columns = ead_column_count(max_degree, eta.size(), rs.size());
        terms = ead_terms(max_degree);
        norms.resize(terms.size());
        for (std::size_t t = 0; t < terms.size(); ++t) {
            norms[t] = std::sqrt((std::tgamma(1.0 + terms[t].lx) * std::tgamma(1.0 + terms[t].ly)) *
                                 std::tgamma(1.0 + terms[t].lz));
        }
        scale.resize(static_cast<std::size_t>(max_degree) + 1);
        for (int L = 0; L <= max_degree; ++L) scale[L] = std::tgamma(1.0 + L);
    };
    const double rc = cutoff;
    const std::size_t n_eta = eta.size(), n_rs = rs.size(), radial = n_eta * n_rs;
    BatchPlan plan = per_structure_plan(rc, ControlRule::test_then_reset);
    plan.preamble.batch = BatchRule::functions;
    plan.output = {out, ead_result_shape(batch, max_degree, n_eta, n_rs)};
    run_structures(batch, plan, control, CallChecks{checks}, [&](const StructureTask& task) {
        task.for_each_atom([&](std::int64_t i) {
            const ScratchLease<EadScratch> lease;
            std::vector<double>& A = lease->accumulator;
            std::vector<double>& gauss = lease->gauss;
            // Zeroed for every atom because the leased scratch still holds the previous atom's
            // sums; gauss is fully overwritten per neighbour, so it is only resized.
            A.assign(terms.size() * radial, 0.0);
            gauss.resize(radial);
            const NeighborView view = task.neighbors(i);
            for (std::int64_t k = 0; k < view.count; ++k) {
                throw_if_cancelled(task.control);  // one neighbour costs a term count of powers
                const double d2 = view.distances_squared[k];
                // Skips a zero distance (the centre itself or a coincident atom) and NaN.
                if (!(d2 > 0.0)) continue;
                const double r = std::sqrt(d2);
                if (r >= rc) continue;
                const double fc = cosine_cutoff(r, rc);
                const double Z = static_cast<double>(task.by_list_row(batch.numbers)[view.neighbors[k]]);
                const double* v = view.vectors + 3 * k;
                for (std::size_t e = 0; e < n_eta; ++e) {
                    for (std::size_t q = 0; q < n_rs; ++q) {
                        gauss[e * n_rs + q] = std::exp(((-eta[e]) * (r - rs[q])) * (r - rs[q]));
                    }
                }
                for (std::size_t t = 0; t < terms.size(); ++t) {
                    // Uses the raw, unnormalised vector components, so a term grows as r^degree; a
                    // zero exponent gives pow(x, 0) = 1 even for x = 0.
                    const double m = (std::pow(v[0], terms[t].lx) * std::pow(v[1], terms[t].ly)) *
                                     std::pow(v[2], terms[t].lz) / norms[t];
                    double* a = A.data() + t * radial;
                    for (std::size_t g = 0; g < radial; ++g) a[g] += ((gauss[g] * m) * Z) * fc;
                }
            }
            // Degree L holds the squares of every term of degree 0 .. L.
            double* row = out + task.output_row(i).value * columns;
            // Because t carries over between degrees, each term is added once per g. For
            // max_degree 1, the L = 0 column holds A_0^2 and the L = 1 column adds the three
            // degree-1 squares, times 1! / cutoff^2. Columns are laid out [L][eta][rs].
            for (std::size_t g = 0; g < radial; ++g) {
                double sum = 0.0;
                std::size_t t = 0;
                for (int L = 0; L <= max_degree; ++L) {
                    for (; t < terms.size() && terms[t].degree <= L; ++t) {
                        const double a = A[t * radial + g];
                        sum += a * a;
                    }
                    row[static_cast<std::size_t>(L) * radial + g] = (sum * scale[L]) / std::pow(cutoff, 2.0 * L);
                }
            }
        });
    });
}

}  // namespace orbiquant
