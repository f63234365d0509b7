/*
 * Builds MBTR rows. Each term is an atom's number, a pair distance or its inverse, or a bond angle
 * in degrees or as a cosine. Each term is weighted, spread with erf over a fixed grid and added to
 * a block of bins picked by the species involved. compute_mbtr validates the parameters in its
 * checks lambda and builds an MbtrContext. run_structures then hands it each structure with its
 * neighbour list: global mode sums every atom's terms into one row per structure, and local mode
 * gives each atom its own row. mbtr_block_count and mbtr_column_count fix the width used by both
 * the result shape and the kernel, and mbtr_normalize rescales each finished row.
 */
#include "global/mbtr.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "core/batch_driver.hpp"
#include "core/checked_math.hpp"
#include "core/fail.hpp"
#include "core/math_constants.hpp"
#include "core/neighbor_list.hpp"
#include "core/species.hpp"
#include "core/thread_scratch.hpp"

namespace orbiquant {

namespace {

// erf(z) is exactly +-1 in double for |z| above about 5.9: bins whose both edges lie beyond
// this many widths s from the value gain exactly zero and are not visited.
constexpr double kErfSaturation = 6.5;

// Block and column counts go through this checked arithmetic, which fails with this message on
// overflow.
constexpr CheckedSize result_size{"MBTR result is too large"};

// Index of the unordered pair (p, q), p <= q, among K kinds.
inline std::int64_t pair_index(std::int64_t p, std::int64_t q, std::int64_t K) {
    // The pair is ordered first, so (q, p) and (p, q) share a block.
    if (p > q) std::swap(p, q);
    // Numbers the upper triangle row by row. With K = 3, (0,0) to (0,2) are 0 to 2, (1,1) is 3,
    // (1,2) is 4 and (2,2) is 5, for K(K+1)/2 indices in all.
    return p * K + q - p * (p + 1) / 2;
}

struct MbtrContext {
    const MbtrParameters& p;
    // S is the species count, and width is grid_n times the block count.
    std::int64_t S;
    std::int64_t grid_n;
    std::int64_t width;  // columns of a row
    // compute_mbtr sets these 8 grid_sigma past each grid end, so a term just outside the grid
    // still adds its tail.
    double x_lo, x_hi;   // values outside are not broadened
    bool degrees;        // angles in degrees (geometry other than the cosine)
    const ControlPtr& control;
};

inline void add_term(const MbtrContext& c, double* row, std::int64_t block, double x, double w) {
    // Zero weights are skipped before broadening, which costs two erf calls per visited bin.
    if (w == 0.0) return;
    // The negated test also drops a NaN x.
    if (!(x >= c.x_lo && x <= c.x_hi)) return;
    // The bins of block b start at b * grid_n in the row.
    mbtr_broaden(row + block * c.grid_n, c.p, x, w);
}

inline double angle_value(const MbtrContext& c, double cosine) {
    // The clamp catches law-of-cosines rounding just past +-1, where acos would return NaN.
    cosine = std::min(1.0, std::max(-1.0, cosine));
    // degrees is true for every geometry but 4. Geometry 3 therefore bins angles in degrees, and
    // geometry 4 bins the raw cosine.
    return c.degrees ? std::acos(cosine) * 180.0 / kPi : cosine;
}

// Entries of a row that take part: positive squared distance and a distance above 1e-12.
inline bool used(double d2, double& d) {
    // The negated test also rejects NaN. A zero squared distance means the atom itself or a
    // coincident one.
    if (!(d2 > 0.0)) return false;
    d = std::sqrt(d2);
    return d > 1e-12;
}

struct Entry {
    // Holds the vector from the centre atom to the neighbour, its length d, and the neighbour's
    // species index (not its atomic number).
    double x, y, z, d;
    std::int32_t species;
};

void fill_entries(const StructureTask& task, std::int64_t i, const std::vector<std::int32_t>& atom_species,
                  std::vector<Entry>& entries) {
    entries.clear();
    const NeighborView view = task.neighbors(i);
    for (std::int64_t k = 0; k < view.count; ++k) {
        double d;
        if (!used(view.distances_squared[k], d)) continue;
        // is_self drops the atom's own entry, even when its distance passed used.
        if (task.is_self(view, k, i)) continue;
        const double* v = view.vectors + 3 * k;
        // by_list_row maps the neighbour-list index to the species index of that atom.
        entries.push_back({v[0], v[1], v[2], d, task.by_list_row(atom_species.data())[view.neighbors[k]]});
    }
}

inline double separation(const Entry& a, const Entry& b) {
    const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt((dx * dx + dy * dy) + dz * dz);
}

void global_k2(const MbtrContext& c, const StructureTask& task, const std::vector<std::int32_t>& atom_species,
               std::int64_t i, double* row) {
    const NeighborView view = task.neighbors(i);
    const std::int64_t atom = task.output_row(i).value;
    const std::int64_t si = atom_species[static_cast<std::size_t>(atom)];
    for (std::int64_t k = 0; k < view.count; ++k) {
        double d;
        if (!used(view.distances_squared[k], d)) continue;
        const std::int32_t* shift = view.shifts + 3 * k;
        double w;
        // A zero shift means both atoms lie in the home cell. There each pair is seen from both
        // atoms, so only the view from the lower index counts, at full weight.
        if (shift[0] == 0 && shift[1] == 0 && shift[2] == 0) {
            if (task.neighbor_atom(view.neighbors[k]).value < atom) continue;  // home pairs once, from the lower index
            w = mbtr_weight(c.p, d, 0.0, 0.0);
        } else {
            w = 0.5 * mbtr_weight(c.p, d, 0.0, 0.0);  // each image pair is seen from both ends
        }
        // Geometry 1 bins the distance, and geometry 2 bins its inverse.
        const double x = c.p.geometry == 1 ? d : 1.0 / d;
        // The block is the unordered species pair: species 0 and 2 among S = 3 go to block 2, the
        // same as 2 and 0.
        add_term(c, row, pair_index(si, task.by_list_row(atom_species.data())[view.neighbors[k]], c.S), x, w);
    }
}

void global_k3(const MbtrContext& c, std::int64_t si, const std::vector<Entry>& e, double* row) {
    const std::int64_t pairs = c.S * (c.S + 1) / 2;
    for (std::size_t a = 0; a < e.size(); ++a) {
        // Pairs grow with the square of a dense cell's entries: checked per entry and per block.
        throw_if_cancelled(c.control);
        for (std::size_t b = a + 1; b < e.size(); ++b) {
            if ((b & 4095) == 0) throw_if_cancelled(c.control);
            // These are the sides of the triangle centre–a–b: da and db from the centre, and dab
            // between the two neighbours.
            const double da = e[a].d, db = e[b].d, dab = separation(e[a], e[b]);
            const double w = mbtr_weight(c.p, da, db, dab);
            if (w == 0.0) continue;
            // Gives the cosine at the centre atom. With da = db = 1 and dab = sqrt(2) it is 0,
            // binned as 90 in degrees.
            const double x = angle_value(c, ((db * db + da * da) - dab * dab) / ((2.0 * da) * db));
            // Blocks are grouped by centre species first, then by the unordered neighbour pair.
            // Since b > a, each neighbour pair is visited once.
            add_term(c, row, si * pairs + pair_index(e[a].species, e[b].species, c.S), x, w);
        }
    }
}

void local_k2(const MbtrContext& c, const std::vector<Entry>& e, double* row) {
    for (const Entry& entry : e) {
        const double w = mbtr_weight(c.p, entry.d, 0.0, 0.0);
        const double x = c.p.geometry == 1 ? entry.d : 1.0 / entry.d;
        // Species k goes to block k + 1, so this writes blocks 1 to S and never block 0.
        add_term(c, row, entry.species + 1, x, w);
    }
}

void local_k3(const MbtrContext& c, const std::vector<Entry>& e, double* row) {
    // Species are shifted by one within K = S + 1 indices. The first T blocks hold angles at the
    // centre, indexed by the unordered neighbour pair. The blocks past T hold angles at a
    // neighbour, indexed by that neighbour's species and then the other's.
    const std::int64_t K = c.S + 1;
    const std::int64_t T = K * (K + 1) / 2;
    for (std::size_t a = 0; a < e.size(); ++a) {
        throw_if_cancelled(c.control);
        for (std::size_t b = a + 1; b < e.size(); ++b) {
            if ((b & 4095) == 0) throw_if_cancelled(c.control);
            const double da = e[a].d, db = e[b].d, dab = separation(e[a], e[b]);
            const double w = mbtr_weight(c.p, da, db, dab);
            if (w == 0.0) continue;
            const std::int64_t sa = e[a].species, sb = e[b].species;
            // at_i is the cosine at the centre. at_a is the cosine at neighbour a, between its
            // sides to the centre and to b; at_b is the same at b.
            const double at_i = ((da * da + db * db) - dab * dab) / ((2.0 * da) * db);
            const double den_a = (2.0 * da) * dab, den_b = (2.0 * db) * dab;
            // A zero side leaves the angle undefined, so cosine 1 is used instead.
            const double at_a = den_a <= 0.0 ? 1.0 : ((da * da + dab * dab) - db * db) / den_a;
            const double at_b = den_b <= 0.0 ? 1.0 : ((db * db + dab * dab) - da * da) / den_b;
            add_term(c, row, pair_index(sa + 1, sb + 1, K), angle_value(c, at_i), w);
            // The index is ordered: a's block uses (sa, sb) and b's uses (sb, sa), so with
            // different species the two neighbour-vertex angles land in different blocks.
            add_term(c, row, T + sa * K + sb + 1, angle_value(c, at_a), w);
            add_term(c, row, T + sb * K + sa + 1, angle_value(c, at_b), w);
        }
    }
}

// One worker's buffers, kept between atoms, structures and calls.
struct MbtrScratch {
    // entries holds the current atom's neighbours, and counts holds the atoms per species used by
    // normalization 3.
    std::vector<Entry> entries;
    std::vector<double> counts;
    std::size_t capacity_bytes() const { return scratch_bytes(entries, counts); }
};

double cell_volume(const double* C) {
    // Returns the absolute determinant of the three cell rows, which is the cell volume.
    return std::fabs((C[0] * (C[4] * C[8] - C[5] * C[7]) - C[1] * (C[3] * C[8] - C[5] * C[6])) +
                     C[2] * (C[7] * C[3] - C[4] * C[6]));
}

}  // namespace

std::int64_t mbtr_block_count(const MbtrParameters& p) {
    const std::int64_t S = static_cast<std::int64_t>(p.species.size());
    // With S = 2 the counts are: geometry 0 gives 2, global k2 3, local k2 3, global k3 6 and
    // local k3 12.
    if (p.geometry == 0) return S;
    const CheckedSize& c = result_size;
    // Local k2 needs S + 1 blocks because local_k2 indexes species + 1. Global k2 uses the
    // unordered species pairs.
    if (p.geometry == 1 || p.geometry == 2) return p.local ? c.add(S, 1) : c.mul(S, c.add(S, 1)) / 2;
    // (S + 1)(3S + 2) / 2 counts the T centre-angle blocks plus those past T. local_k3's highest
    // index, T + (S - 1)K + S, is this count minus one.
    if (p.local) return c.mul(c.add(S, 1), c.add(c.mul(3, S), 2)) / 2;
    // Global k3 needs each centre species times every unordered neighbour pair.
    return c.mul(S, c.mul(S, c.add(S, 1)) / 2);
}

std::int64_t mbtr_column_count(const MbtrParameters& p) {
    // Only a negative grid_n is refused here, using the message for values below 2. A grid_n of 0
    // or 1 passes, and compute_mbtr's checks refuse it later.
    if (p.grid_n < 0) fail("invalid MBTR grid: grid_n must be at least 2");
    return result_size.mul(p.grid_n, mbtr_block_count(p));
}

void check_mbtr_bounds(const MbtrParameters& p) {
    // Far above any real grid: each term is broadened over the whole grid.
    check_at_most(p.grid_n, 100000, "MBTR grid_n");
    // 128 MiB per row.
    if (p.grid_n >= 0) check_at_most(mbtr_column_count(p), std::int64_t(1) << 24, "MBTR row width, grid_n times the species blocks,");
}

void check_mbtr_weighting(const MbtrParameters& p) {
    // k1 weighs every term 1 whatever the weighting.
    if (p.geometry == 0) return;
    if ((p.weighting == 2 || p.weighting == 3) && !(p.r_cut > 0.0)) {
        // d <= r_cut holds for no distance: every weight would be 0.
        fail("MBTR r_cut must be positive with weighting 2 or 3");
    }
    if (p.weighting == 3 && !(p.sharpness > 0.0)) {
        // g is 0 everywhere for m = 0, and not finite at 0 for m < 0.
        fail("MBTR sharpness must be positive with weighting 3");
    }
    if (p.weighting == 1) {
        // exp(-scale (d1 + d2 + d3)) is below 1 at any distance for a positive scale, and 1 for a
        // zero scale: a threshold above would drop every term. A negative scale makes weights
        // that grow with the distance, and any threshold selects some.
        if (p.scale > 0.0 && p.threshold >= 1.0) {
            fail("MBTR threshold must be below 1 with weighting 1 and a positive scale");
        }
        // With scale 0 every weight equals 1, so a threshold of exactly 1 still keeps all terms.
        if (p.scale == 0.0 && p.threshold > 1.0) fail("MBTR threshold must be at most 1 with weighting 1 and scale 0");
    }
}

double mbtr_weight(const MbtrParameters& p, double d1, double d2, double d3) {
    switch (p.weighting) {
        case 1: {
            // k2 callers pass 0 for d2 and d3, which makes this exp(-scale * d1).
            const double w = std::exp(-p.scale * (d3 + (d1 + d2)));
            // A weight under the threshold becomes exactly zero, and add_term then skips it.
            return w < p.threshold ? 0.0 : w;
        }
        case 2:
            // The floor on d1 * d1 keeps a near-zero distance from dividing by zero.
            return d1 <= p.r_cut ? 1.0 / std::max(1e-30, d1 * d1) : 0.0;
        case 3: {
            // The negated test gives weight 0 for a NaN distance. The third side d3 is not tested.
            if (!(d1 <= p.r_cut && d2 <= p.r_cut)) return 0.0;
            const double m = p.sharpness;
            const auto g = [m](double x) {
                x = std::min(1.0, std::max(0.0, x));
                // g falls from 1 at x = 0 to 0 at x = 1. With m = 1 it is (1 - x)^2, so x = 0.5
                // gives 0.25.
                return (1.0 + m * std::pow(x, m + 1.0)) - (m + 1.0) * std::pow(x, m);
            };
            // k2 passes d2 = 0, where g is 1, so only d1 matters there.
            return g(d2 / p.r_cut) * g(d1 / p.r_cut);
        }
        default:
            // Weighting 0, and any other code, gives every term weight 1.
            return 1.0;
    }
}

void mbtr_broaden(double* bins, const MbtrParameters& p, double x, double w) {
    const std::int64_t n = p.grid_n;
    if (n <= 0) return;
    // Grid points are grid_min + i * delta, with both ends included, and bin i spans delta centred
    // on point i.
    const double delta = (p.grid_max - p.grid_min) / (n - 1);
    const double s = 1.4142135623730951 * p.grid_sigma;
    const double first_lo = p.grid_min - 0.5 * delta;
    // Without normalisation, each term is scaled by a factor proportional to grid_sigma.
    const double factor = p.normalize_gaussians ? 1.0 : p.grid_sigma * 2.5066282746310002;
    // Bins [begin, end) can gain anything; the others' edges both lie past the saturation of erf.
    std::int64_t begin = 0, end = n;
    const double reach = kErfSaturation * s;
    // For example, delta 1, first_lo -0.5 and reach 0.9 put x = 5 at from = floor(4.6) - 1 = 3 and
    // to = ceil(6.4) + 1 = 8, so bins 3 to 7 are visited. The extra bin on each side absorbs
    // rounding.
    const double from = std::floor(((x - reach) - first_lo) / delta) - 1.0;
    const double to = std::ceil(((x + reach) - first_lo) / delta) + 1.0;
    // Non-finite bounds, as for a huge x, or a non-positive delta fall back to the whole grid.
    if (std::isfinite(from) && std::isfinite(to) && delta > 0.0) {
        // Both bounds are clamped into [0, n] before the cast, so a distant x gives an empty
        // range.
        begin = from <= 0.0 ? 0 : (from >= static_cast<double>(n) ? n : static_cast<std::int64_t>(from));
        end = to <= 0.0 ? 0 : (to >= static_cast<double>(n) ? n : static_cast<std::int64_t>(to));
    }
    for (std::int64_t i = begin; i < end; ++i) {
        const double lo = first_lo + i * delta;
        const double hi = lo + delta;
        // Half the erf difference over the bin's edges, divided by delta, is the term's mean
        // density over the bin.
        const double e = std::erf((hi - x) / s) - std::erf((lo - x) / s);
        if (p.normalize_gaussians) {
            bins[i] += (e * 0.5 / delta) * w;
        } else {
            bins[i] += factor * (e * 0.5 / delta) * w;
        }
    }
}

void mbtr_normalize(double* row, std::int64_t width, const MbtrParameters& p, std::int64_t n_atoms,
                    const std::vector<double>& N, double volume) {
    switch (p.normalization) {
        case 1: {
            double sum = 0.0;
            for (std::int64_t k = 0; k < width; ++k) sum += row[k] * row[k];
            const double norm = std::sqrt(sum);
            // An all-zero row is left as it is.
            if (norm > 0.0) {
                for (std::int64_t k = 0; k < width; ++k) row[k] /= norm;
            }
            break;
        }
        case 2:
            // Divides by the structure's atom count. In local mode every atom's row gets that same
            // divisor.
            if (n_atoms > 0) {
                for (std::int64_t k = 0; k < width; ++k) row[k] /= static_cast<double>(n_atoms);
            }
            break;
        case 3: {
            // Local rows and k1 are not rescaled by this mode, and their N may be empty.
            if (p.local || p.geometry == 0) break;
            const std::int64_t S = static_cast<std::int64_t>(p.species.size());
            const std::int64_t n = p.grid_n;
            const auto scale_block = [&](std::int64_t block, double factor) {
                for (std::int64_t k = 0; k < n; ++k) row[block * n + k] *= factor;
            };
            if (p.geometry == 1 || p.geometry == 2) {
                for (std::int64_t a = 0; a < S; ++a) {
                    for (std::int64_t b = a; b < S; ++b) {
                        // P is the number of pairs: a species with 4 atoms gives 8, and species
                        // with 2 and 3 atoms give 6.
                        const double P = a == b ? N[a] * 0.5 * N[a] : N[b] * N[a];
                        // Blocks of species absent from the structure (P = 0) keep their values,
                        // which avoids dividing by zero.
                        if (P > 0.0) scale_block(pair_index(a, b, S), volume / ((P * 4.0) * kPi));
                    }
                }
            } else {
                const std::int64_t pairs = S * (S + 1) / 2;
                for (std::int64_t cidx = 0; cidx < S; ++cidx) {
                    for (std::int64_t a = 0; a < S; ++a) {
                        for (std::int64_t b = a; b < S; ++b) {
                            // P is the number of triplets: centre count times both neighbour
                            // counts.
                            const double P = (N[cidx] * N[a]) * N[b];
                            if (P > 0.0) scale_block(cidx * pairs + pair_index(a, b, S), volume / P);
                        }
                    }
                }
            }
            break;
        }
        default:
            break;
    }
}

double mbtr_neighbor_cutoff(const MbtrParameters& p) {
    const double base = p.r_cut > 0.0 ? p.r_cut : 0.0;
    if (p.weighting == 1 && p.scale > 0.0) {
        // For k3, the triangle's three sides add up to at least twice the longer neighbour
        // distance. Neighbours beyond half the k2 reach can therefore never reach the threshold.
        const double f = (p.geometry == 3 || p.geometry == 4) ? 0.5 : 1.0;
        // exp(-scale * d) >= threshold holds up to d = -ln(threshold) / scale. A threshold whose
        // log is -4, with scale 2, gives 2 for k2 and 1 for k3.
        const double from_threshold = -std::log(p.threshold) * f / p.scale;
        // A negative threshold makes the log NaN, which leaves base.
        double rc = std::isnan(from_threshold) ? base : std::max(from_threshold, base);
        // If neither source gives a positive reach, the cutoff falls back to grid_max.
        if (rc <= 0.0) rc = p.grid_max;
        return rc;
    }
    return p.r_cut > 0.0 ? p.r_cut : p.grid_max;
}

ResultShape mbtr_result_shape(const StructureBatch& batch, const MbtrParameters& p) {
    // A bounds failure gives the empty shape, and the same check in compute_mbtr's checks then
    // raises the error.
    if (!passes([&] { check_mbtr_bounds(p); })) return {};
    // Local results have one row per atom of the batch, global results one per structure.
    return {p.local ? batch.n_atoms : batch.n_structures, mbtr_column_count(p), UnwrittenPart::all};
}

void compute_mbtr(const StructureBatch& batch, const MbtrParameters& p, double* out, const ControlPtr& control) {
    std::optional<MbtrContext> context;
    std::vector<std::int32_t> atom_species;
    const auto checks = [&] {
        // Species index of every atom once.
        atom_species = checked_atom_species(batch, p.species);
        if (p.grid_n < 2) fail("invalid MBTR grid: grid_n must be at least 2");
        if (p.grid_min >= p.grid_max) fail("invalid MBTR grid: grid_min must be less than grid_max");
        if (p.grid_sigma <= 0.0) fail("invalid MBTR grid: grid_sigma must be positive");
        if (p.species.empty()) fail("species must not be empty");
        // This loop tests only the sign.
        for (int z : p.species) {
            if (z <= 0) fail("species must contain unique positive atomic numbers");
        }
        // r_cut and threshold keep the meanings the cutoff rule gives them (a NaN r_cut falls back
        // to grid_max, an infinite cutoff is refused by the search), except where no term could
        // ever get a weight.
        check_finite(p.grid_min, "MBTR grid_min");
        check_finite(p.grid_max, "MBTR grid_max");
        check_finite(p.grid_sigma, "MBTR grid_sigma");
        check_finite(p.scale, "MBTR scale");
        check_finite(p.sharpness, "MBTR sharpness");
        check_mbtr_weighting(p);
        check_mbtr_bounds(p);

        // The context is built last, so the tasks only ever see parameters that passed every check
        // above.
        context.emplace(MbtrContext{p, static_cast<std::int64_t>(p.species.size()), p.grid_n, mbtr_column_count(p),
                                    p.grid_min - p.grid_sigma * 8.0, p.grid_max + p.grid_sigma * 8.0,
                                    p.geometry != 4, control});
    };
    // k1 reads no list; the others one list with the images no atom can reach pruned.
    BatchPlan plan = per_structure_plan(
        p.geometry != 0 ? std::optional<double>(mbtr_neighbor_cutoff(p)) : std::nullopt, ControlRule::test_then_reset);
    plan.preamble.batch = BatchRule::functions;
    plan.prune_images = true;
    plan.output = {out, mbtr_result_shape(batch, p)};
    run_structures(batch, plan, control, CallChecks{checks}, [&](const StructureTask& task) {
        const MbtrContext& c = *context;
        const ScratchLease<MbtrScratch> lease;
        MbtrScratch& scratch = *lease;
        const std::int64_t n = task.count;
        double volume = 0.0;
        scratch.counts.clear();
        // The counts and volume are filled only where mbtr_normalize reads them: normalization 3,
        // global, not k1.
        if (p.normalization == 3 && !p.local && p.geometry != 0) {
            scratch.counts.assign(static_cast<std::size_t>(c.S), 0.0);
            // output_row maps the task's atom index to the batch-wide index that atom_species is
            // read with.
            for (std::int64_t i = 0; i < n; ++i) scratch.counts[atom_species[task.output_row(i).value]] += 1.0;
            volume = cell_volume(batch.cells + 9 * task.index);
        }
        if (!p.local) {
            // Every atom adds into the structure's one row: in atom order, on this thread.
            double* row = out + task.index * c.width;
            for (std::int64_t i = 0; i < n; ++i) {
                // One structure can hold millions of atoms: a cancel is seen before each.
                throw_if_cancelled(task.control);
                const std::int64_t atom = task.output_row(i).value;
                if (p.geometry == 0) {
                    // k1 bins the atomic number itself, with weight 1, in the block of the atom's
                    // species.
                    add_term(c, row, atom_species[atom], static_cast<double>(batch.numbers[atom]), 1.0);
                } else if (p.geometry == 1 || p.geometry == 2) {
                    global_k2(c, task, atom_species, i, row);
                } else if (p.geometry == 3 || p.geometry == 4) {
                    fill_entries(task, i, atom_species, scratch.entries);
                    global_k3(c, atom_species[atom], scratch.entries, row);
                }
            }
            // The row is normalised once, after every atom has added its terms.
            mbtr_normalize(row, c.width, p, n, scratch.counts, volume);
            return;
        }
        // Each atom writes only its own row and takes its own scratch lease for its neighbour
        // entries.
        task.for_each_atom([&](std::int64_t i) {
            const ScratchLease<MbtrScratch> atom_lease;
            std::vector<Entry>& entries = atom_lease->entries;
            const std::int64_t atom = task.output_row(i).value;
            double* row = out + atom * c.width;
            if (p.geometry == 0) {
                // Each atom's own k1 term in its own row.
                add_term(c, row, atom_species[atom], static_cast<double>(batch.numbers[atom]), 1.0);
            } else {
                fill_entries(task, i, atom_species, entries);
                if (p.geometry == 1 || p.geometry == 2) {
                    local_k2(c, entries, row);
                } else {
                    local_k3(c, entries, row);
                }
            }
            // Here counts is empty and volume is 0; normalization 3 leaves local rows untouched.
            mbtr_normalize(row, c.width, p, n, scratch.counts, volume);
        });
    });
}

}  // namespace orbiquant
