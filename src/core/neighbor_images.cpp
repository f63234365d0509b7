#include "core/neighbor_images.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/neighbor_list.hpp"
#include "core/neighbor_translations.hpp"
#include "core/structure_batch.hpp"
#include "core/thread_scratch.hpp"

namespace orbiquant {
namespace neighbor_search {

namespace {

std::string entries_message(double cutoff, const char* amount, double entries) {
    char text[200];
    std::snprintf(text, sizeof(text), "neighbor cutoff %.6g %s %.3g neighbor entries; at most %lld are allowed",
                  cutoff, amount, entries, static_cast<long long>(max_neighbor_entries));
    return text;
}

// The structure's atoms in a grid of bins at least a cutoff wide, for the pruning test "some
// atom lies strictly closer than the cutoff": only the 27 bins around an image can hold one.
// The test's outcome does not depend on the order in which atoms are tried, so the grid gives
// exactly the images the scan over every atom keeps.
struct PruneGrid {
    double lo[3] = {0, 0, 0};
    double width[3] = {1, 1, 1};
    std::int64_t bins[3] = {1, 1, 1};
    bool usable = false;
    ScratchVector<std::int64_t> starts;  // per bin + 1
    ScratchVector<std::int32_t> order;   // atoms grouped by bin
    ScratchVector<std::int32_t> bin_of;  // per atom; -1 for a non-finite position
    ScratchVector<std::int64_t> cursor;  // per bin, while filling

    std::size_t capacity_bytes() const { return scratch_bytes(starts, order, bin_of, cursor); }
};

void build_prune_grid(const double* positions, std::int64_t n, double cutoff, PruneGrid& grid) {
    grid.usable = false;
    double lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
        lo[k] = std::numeric_limits<double>::infinity();
        hi[k] = -std::numeric_limits<double>::infinity();
    }
    std::int64_t finite = 0;
    for (std::int64_t j = 0; j < n; ++j) {
        const double* r = positions + 3 * j;
        if (!(std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]))) continue;
        ++finite;
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], r[k]);
            hi[k] = std::max(hi[k], r[k]);
        }
    }
    if (finite == 0) return;
    // Rounding of the bin coordinates must stay far below the slack between a bin's width and
    // the cutoff; coordinates far larger than the cutoff keep the plain scan.
    const double slack = 1e-8;
    for (int k = 0; k < 3; ++k) {
        if (!(std::fabs(lo[k]) < 1e6 * cutoff && std::fabs(hi[k]) < 1e6 * cutoff)) return;
    }
    const double min_width = cutoff * (1.0 + slack);
    const std::int64_t max_bins = 4 * finite + 64;
    std::int64_t total = 1;
    for (int k = 0; k < 3; ++k) {
        const double extent = hi[k] - lo[k];
        std::int64_t b = static_cast<std::int64_t>(std::min(extent / min_width, 1024.0));
        if (b < 1) b = 1;
        grid.bins[k] = b;
        total *= b;
    }
    while (total > max_bins) {  // sparse atoms: wider bins
        total = 1;
        for (int k = 0; k < 3; ++k) {
            grid.bins[k] = std::max<std::int64_t>(1, grid.bins[k] / 2);
            total *= grid.bins[k];
        }
    }
    for (int k = 0; k < 3; ++k) {
        grid.lo[k] = lo[k];
        grid.width[k] = std::max(min_width, (hi[k] - lo[k]) / static_cast<double>(grid.bins[k]));
    }
    grid.starts.assign(static_cast<std::size_t>(total) + 1, 0);
    grid.bin_of.resize(static_cast<std::size_t>(n));
    for (std::int64_t j = 0; j < n; ++j) {
        const double* r = positions + 3 * j;
        if (!(std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]))) {
            grid.bin_of[j] = -1;
            continue;
        }
        std::int64_t c[3];
        for (int k = 0; k < 3; ++k) c[k] = bin_coord(r[k], grid.lo[k], grid.width[k], grid.bins[k]);
        const std::int64_t b = c[0] + grid.bins[0] * (c[1] + grid.bins[1] * c[2]);
        grid.bin_of[j] = static_cast<std::int32_t>(b);
        ++grid.starts[b + 1];
    }
    for (std::int64_t b = 0; b < total; ++b) grid.starts[b + 1] += grid.starts[b];
    grid.order.resize(static_cast<std::size_t>(finite));
    grid.cursor.assign(grid.starts.begin(), grid.starts.end() - 1);
    for (std::int64_t j = 0; j < n; ++j) {
        if (grid.bin_of[j] >= 0) grid.order[grid.cursor[grid.bin_of[j]]++] = static_cast<std::int32_t>(j);
    }
    grid.usable = true;
}

// The finite atoms of a pruned enumeration and the plan of its translations.
struct PrunePlan {
    ScratchVector<std::int32_t> finite;
    ScratchVector<double> x, y, z;
    TranslationPlan plan;
    std::size_t capacity_bytes() const { return scratch_bytes(finite, x, y, z) + plan.capacity_bytes(); }
};

inline bool near_some_atom(const PruneGrid& grid, const double* positions, std::int64_t n, double px, double py,
                           double pz, double cutoff) {
    const auto close = [&](std::int64_t m) {
        const double* q = positions + 3 * m;
        const double dx = px - q[0], dy = py - q[1], dz = pz - q[2];
        return std::sqrt((dx * dx + dy * dy) + dz * dz) < cutoff;
    };
    if (!grid.usable) {
        for (std::int64_t m = 0; m < n; ++m) {
            if (close(m)) return true;
        }
        return false;
    }
    const double p[3] = {px, py, pz};
    std::int64_t from[3], to[3];
    for (int k = 0; k < 3; ++k) {
        const double q = std::floor((p[k] - grid.lo[k]) / grid.width[k]);
        if (!(q >= -1.0 && q <= static_cast<double>(grid.bins[k]))) return false;  // NaN included
        const std::int64_t c = static_cast<std::int64_t>(q);
        from[k] = std::max<std::int64_t>(0, c - 1);
        to[k] = std::min<std::int64_t>(grid.bins[k] - 1, c + 1);
    }
    for (std::int64_t cz = from[2]; cz <= to[2]; ++cz) {
        for (std::int64_t cy = from[1]; cy <= to[1]; ++cy) {
            for (std::int64_t cx = from[0]; cx <= to[0]; ++cx) {
                const std::int64_t b = cx + grid.bins[0] * (cy + grid.bins[1] * cz);
                for (std::int64_t e = grid.starts[b]; e < grid.starts[b + 1]; ++e) {
                    if (close(grid.order[e])) return true;
                }
            }
        }
    }
    return false;
}

}  // namespace

CellGeometry cell_geometry(const double* cell) {
    CellGeometry g;
    std::memcpy(g.a, cell, sizeof(g.a));
    const double* a = g.a;
    const double det = cell_determinant(a);
    if (cell_is_singular(det)) throw std::invalid_argument("cell matrix is singular");
    g.det = det;
    double* inv = g.inv;
    inv[0] = (a[4] * a[8] - a[5] * a[7]) / det;
    inv[3] = (a[5] * a[6] - a[3] * a[8]) / det;
    inv[6] = (a[3] * a[7] - a[4] * a[6]) / det;
    inv[1] = (a[2] * a[7] - a[1] * a[8]) / det;
    inv[4] = (a[0] * a[8] - a[2] * a[6]) / det;
    inv[7] = (a[1] * a[6] - a[0] * a[7]) / det;
    inv[2] = (a[1] * a[5] - a[2] * a[4]) / det;
    inv[5] = (a[2] * a[3] - a[0] * a[5]) / det;
    inv[8] = (a[0] * a[4] - a[1] * a[3]) / det;
    return g;
}

// Translations per direction. An image within the cutoff needs |n_k| <= cutoff |b_k| plus the
// spread of the atoms' fractional coordinates along k; the count covers that with a margin for
// rounding (extra translations cost only time: the distance test decides). For atoms wrapped
// into one cell (spread below 1) it is floor(cutoff |b_k| + 1), unless rounding puts the bound
// on an integer.
AtomExtents::AtomExtents() : finite(0) {
    for (int k = 0; k < 3; ++k) {
        umin[k] = rmin[k] = fmin[k] = std::numeric_limits<double>::infinity();
        umax[k] = rmax[k] = fmax[k] = -std::numeric_limits<double>::infinity();
    }
}

void AtomExtents::add(const CellGeometry& g, const double* positions, std::int64_t begin, std::int64_t end) {
    // Extremes of the range alone (conditional moves, no branches), then merged in order.
    AtomExtents range;
    bool all_finite = true;
    for (std::int64_t j = begin; j < end; ++j) {
        const double* r = positions + 3 * j;
        for (int k = 0; k < 3; ++k) {
            const double u = fractional(g, r, k);
            const bool finite_u = std::fabs(u) <= std::numeric_limits<double>::max();
            range.umin[k] = finite_u && u < range.umin[k] ? u : range.umin[k];
            range.umax[k] = finite_u && u > range.umax[k] ? u : range.umax[k];
            range.rmin[k] = r[k] < range.rmin[k] ? r[k] : range.rmin[k];
            range.rmax[k] = r[k] > range.rmax[k] ? r[k] : range.rmax[k];
        }
        all_finite = all_finite && finite3(r);
    }
    if (all_finite) {
        range.finite = end - begin;
        for (int k = 0; k < 3; ++k) {
            range.fmin[k] = range.rmin[k];
            range.fmax[k] = range.rmax[k];
        }
    } else {
        for (std::int64_t j = begin; j < end; ++j) {
            const double* r = positions + 3 * j;
            if (!finite3(r)) continue;
            ++range.finite;
            for (int k = 0; k < 3; ++k) {
                if (r[k] < range.fmin[k]) range.fmin[k] = r[k];
                if (r[k] > range.fmax[k]) range.fmax[k] = r[k];
            }
        }
    }
    merge(range);
}

void AtomExtents::merge(const AtomExtents& later) {
    for (int k = 0; k < 3; ++k) {
        if (later.umin[k] < umin[k]) umin[k] = later.umin[k];
        if (later.umax[k] > umax[k]) umax[k] = later.umax[k];
        if (later.rmin[k] < rmin[k]) rmin[k] = later.rmin[k];
        if (later.rmax[k] > rmax[k]) rmax[k] = later.rmax[k];
        if (later.fmin[k] < fmin[k]) fmin[k] = later.fmin[k];
        if (later.fmax[k] > fmax[k]) fmax[k] = later.fmax[k];
    }
    finite += later.finite;
}

namespace {

// Width of the cell across lattice vector k (the distance between the planes of the other two).
double cell_width(const CellGeometry& g, int k) {
    return 1.0 / std::sqrt((g.inv[k] * g.inv[k] + g.inv[3 + k] * g.inv[3 + k]) + g.inv[6 + k] * g.inv[6 + k]);
}

// What makes axis k need many translations: the atoms' spread (the first atoms of least and
// greatest fractional coordinate named, as indices within the structure) or the cutoff over a
// thin cell.
std::string images_reason(const CellGeometry& g, const AtomExtents& e, const double* positions, std::int64_t n,
                          double cutoff, int k) {
    char text[320];
    const double spread = e.umax[k] >= e.umin[k] ? e.umax[k] - e.umin[k] : 0.0;
    const double width = cell_width(g, k);
    const double reach = cutoff / width;
    if (spread > reach && positions != nullptr) {
        std::int64_t low = -1, high = -1;
        for (std::int64_t j = 0; j < n && (low < 0 || high < 0); ++j) {
            const double u = fractional(g, positions + 3 * j, k);
            if (low < 0 && u == e.umin[k]) low = j;
            if (high < 0 && u == e.umax[k]) high = j;
        }
        std::snprintf(text, sizeof(text),
                      "atoms %lld and %lld of the structure lie %.3g cells apart along lattice vector %d: "
                      "wrap the positions into the cell",
                      static_cast<long long>(low), static_cast<long long>(high), spread, k + 1);
    } else {
        std::snprintf(text, sizeof(text),
                      "the cutoff %.6g spans %.3g cells across lattice vector %d, where the cell is %.3g thick: "
                      "use a thicker cell or a smaller cutoff",
                      cutoff, reach, k + 1, width);
    }
    return text;
}

std::string bytes_text(double bytes) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.3g bytes", bytes);
    return text;
}

}  // namespace

const char* const too_many_images = "neighbor search needs too many periodic images";

void image_counts(const CellGeometry& g, const AtomExtents& e, std::int64_t n, double cutoff,
                  std::int64_t counts[3], const double* positions) {
    const double* umin = e.umin;
    const double* umax = e.umax;
    double images = static_cast<double>(n);
    int widest = 0;
    for (int k = 0; k < 3; ++k) {
        const double spread = umax[k] >= umin[k] ? umax[k] - umin[k] : 0.0;
        const double length =
            std::sqrt((g.inv[k] * g.inv[k] + g.inv[3 + k] * g.inv[3 + k]) + g.inv[6 + k] * g.inv[6 + k]);
        const double reach = cutoff * length;
        const double wrapped = std::floor(reach + std::max(1.0, spread));
        const double bound = reach + spread;
        const double needed = std::floor(bound + 1e-9 * (1.0 + bound));
        const double count = std::max(wrapped, needed);
        // 2 n + 1 translations must stay a 32-bit count.
        if (!double_fits(count, 1.0, 1073741823.0)) {
            throw std::length_error(std::string(too_many_images) + ": " +
                                    images_reason(g, e, positions, n, cutoff, k));
        }
        counts[k] = static_cast<std::int64_t>(count);
        if (counts[k] > counts[widest]) widest = k;
        images *= static_cast<double>(2 * counts[k] + 1);
    }
    if (images > static_cast<double>(max_neighbor_images)) {
        char text[160];
        std::snprintf(text, sizeof(text), ": %.3g images of %lld atom%s, at most %lld; ", images,
                      static_cast<long long>(n), n == 1 ? "" : "s", static_cast<long long>(max_neighbor_images));
        throw std::length_error(std::string(too_many_images) + text +
                                images_reason(g, e, positions, n, cutoff, widest));
    }
}

bool passes_memory_budget(double bytes) {
    return bytes > kBudgetFloorBytes && bytes > static_cast<double>(neighbor_memory_budget_bytes());
}

// Entries of a structure of n atoms at uniform density: each atom sees the atoms of
// the cutoff sphere. A request far beyond the budget is refused before any table exists.
void check_entry_estimate(std::int64_t n, double det, double cutoff) {
    if (n == 0) return;
    const double atoms = static_cast<double>(n);
    const double estimate = atoms + uniform_pair_estimate(atoms, det, cutoff);
    if (!(estimate <= static_cast<double>(max_neighbor_entries))) {
        throw std::length_error(entries_message(cutoff, "would give about", estimate));
    }
}

void check_entry_total(std::int64_t total, double cutoff) {
    if (total > max_neighbor_entries) {
        throw std::length_error(entries_message(cutoff, "gives", static_cast<double>(total)));
    }
}

// Every image within the cutoff of some atom is held in the search's table (kTableImageBytes
// each), and each atom alone has about sphere x n / |det| of them: the least the table can be.
void check_image_budget(const CellGeometry& g, std::int64_t n, double cutoff) {
    if (n == 0) return;
    const double per_atom = uniform_neighbors_per_atom(static_cast<double>(n), g.det, cutoff);
    const double bytes = per_atom * static_cast<double>(kTableImageBytes);
    if (!passes_memory_budget(bytes)) return;
    const double budget = static_cast<double>(neighbor_memory_budget_bytes());
    int thinnest = 0;
    for (int k = 1; k < 3; ++k) {
        if (cell_width(g, k) < cell_width(g, thinnest)) thinnest = k;
    }
    char text[400];
    std::snprintf(text, sizeof(text),
                  ": about %.3g images lie within the cutoff of each atom (%s to hold), beyond the memory budget "
                  "of %s; the cutoff %.6g spans %.3g cells across lattice vector %d, where the cell is %.3g thick: "
                  "use a thicker cell or a smaller cutoff",
                  per_atom, bytes_text(bytes).c_str(), bytes_text(budget).c_str(), cutoff,
                  cutoff / cell_width(g, thinnest), thinnest + 1, cell_width(g, thinnest));
    throw std::length_error(std::string(too_many_images) + text);
}

void check_table_images(std::int64_t images, double cutoff) {
    const double bytes = static_cast<double>(images) * static_cast<double>(kTableImageBytes);
    if (!passes_memory_budget(bytes)) return;
    const double budget = static_cast<double>(neighbor_memory_budget_bytes());
    char text[300];
    std::snprintf(text, sizeof(text),
                  ": %lld images lie within the cutoff %.6g of some atom (%s to hold), beyond the memory budget "
                  "of %s: use a thicker cell, a smaller cutoff or fewer atoms",
                  static_cast<long long>(images), cutoff, bytes_text(bytes).c_str(), bytes_text(budget).c_str());
    throw std::length_error(std::string(too_many_images) + text);
}

void check_result_budget(double entries, double entry_bytes, double rows, double cutoff, const char* amount) {
    const double bytes = entries * entry_bytes + 8.0 * rows;
    if (!passes_memory_budget(bytes)) return;
    const double budget = static_cast<double>(neighbor_memory_budget_bytes());
    char text[300];
    std::snprintf(text, sizeof(text),
                  "neighbor cutoff %.6g %s %.3g neighbor entries; their %s pass the memory budget of %s: "
                  "use a smaller cutoff or fewer atoms per call",
                  cutoff, amount, entries, bytes_text(bytes).c_str(), bytes_text(budget).c_str());
    throw std::length_error(text);
}

EntryBounds entry_lower_bounds(const CellGeometry& g, const double* positions, std::int64_t n,
                               const std::int64_t counts[3], double cutoff) {
    EntryBounds bounds;
    int axis = 0;
    for (int k = 1; k < 3; ++k) {
        if (counts[k] > counts[axis]) axis = k;
    }
    const int k1 = axis == 0 ? 1 : 0, k2 = axis == 2 ? 1 : 2;
    const double columns = static_cast<double>(2 * counts[k1] + 1) * static_cast<double>(2 * counts[k2] + 1);
    constexpr double kMostWork = static_cast<double>(1 << 22);
    if (!(static_cast<double>(n) * static_cast<double>(n) * columns <= kMostWork)) return bounds;
    const double* L = g.a + 3 * axis;
    const double* L1 = g.a + 3 * k1;
    const double* L2 = g.a + 3 * k2;
    const double ll = (L[0] * L[0] + L[1] * L[1]) + L[2] * L[2];
    const double reach = cutoff * (1.0 - 1e-9);
    const double top = static_cast<double>(counts[axis]);
    for (std::int64_t i = 0; i < n; ++i) {
        const double* ri = positions + 3 * i;
        if (!finite3(ri)) continue;
        double row = 0.0;
        for (std::int64_t j = 0; j < n; ++j) {
            const double* rj = positions + 3 * j;
            if (!finite3(rj)) continue;
            for (std::int64_t s1 = -counts[k1]; s1 <= counts[k1]; ++s1) {
                for (std::int64_t s2 = -counts[k2]; s2 <= counts[k2]; ++s2) {
                    double w[3];
                    for (int d = 0; d < 3; ++d) {
                        w[d] = (rj[d] - ri[d]) + static_cast<double>(s1) * L1[d] + static_cast<double>(s2) * L2[d];
                    }
                    const double wl = (w[0] * L[0] + w[1] * L[1]) + w[2] * L[2];
                    const double ww = (w[0] * w[0] + w[1] * w[1]) + w[2] * w[2];
                    const double disc = wl * wl - ll * (ww - reach * reach);
                    if (!(disc > 0.0)) continue;
                    const double root = std::sqrt(disc);
                    // One translation off each end of the interval, against rounding.
                    const double lo = std::max(-top, std::ceil((-wl - root) / ll) + 1.0);
                    const double hi = std::min(top, std::floor((-wl + root) / ll) - 1.0);
                    if (hi >= lo) row += hi - lo + 1.0;
                }
            }
        }
        bounds.total += row;
        bounds.largest_row = std::max(bounds.largest_row, row);
    }
    bounds.known = true;
    return bounds;
}

// The pruned enumeration: home images first, then translated images near some atom.
void enumerate_pruned_images(const CellGeometry& g, const double* positions, std::int64_t first_atom,
                             std::int64_t n, const std::int64_t counts[3], double cutoff,
                             ScratchVector<Image>& images, const ComputeControl* control) {
    const double* a = g.a;
    images.clear();
    images.reserve(static_cast<std::size_t>(n));
    for (std::int64_t j = 0; j < n; ++j) {
        const double* r = positions + 3 * j;
        images.push_back(Image{{r[0], r[1], r[2]}, static_cast<std::int32_t>(first_atom + j), {0, 0, 0}});
    }
    const ScratchLease<PruneGrid> grid;
    build_prune_grid(positions, n, cutoff, *grid);
    // Only translations that can bring an image within the cutoff of some atom can keep one:
    // those of the plan (for the finite atoms; an image of any other is near no atom). The image
    // of shift (-a, -b, -c) is that of the plan's translation (a, b, c), so the plan is walked
    // backwards to enumerate a, b, c ascending.
    const ScratchLease<PrunePlan> lease;
    PrunePlan& pp = *lease;
    pp.finite.clear();
    pp.x.clear();
    pp.y.clear();
    pp.z.clear();
    for (std::int64_t j = 0; j < n; ++j) {
        const double* r = positions + 3 * j;
        if (!finite3(r)) continue;
        pp.finite.push_back(static_cast<std::int32_t>(j));
        pp.x.push_back(r[0]);
        pp.y.push_back(r[1]);
        pp.z.push_back(r[2]);
    }
    const double reach[3] = {cutoff, cutoff, cutoff};
    plan_translations(g, counts, pp.x.data(), pp.y.data(), pp.z.data(), static_cast<std::int64_t>(pp.finite.size()),
                      reach, cutoff, pp.plan, control);
    std::int64_t tested = 0;
    for (std::size_t r = pp.plan.runs.size(); r-- > 0;) {
        const TranslationRun& run = pp.plan.runs[r];
        const std::int32_t* set = pp.plan.set_data(run.atoms);
        const std::int64_t size = pp.plan.set_size(run.atoms);
        const std::int64_t ia = -static_cast<std::int64_t>(run.a), ib = -static_cast<std::int64_t>(run.b);
        for (std::int64_t c = run.c1; c >= run.c0; --c) {
            const std::int64_t ic = -c;
            if (ia == 0 && ib == 0 && ic == 0) continue;
            for (std::int64_t k = 0; k < size; ++k) {
                // An image far from every atom tests all atoms of 27 bins: a few hundred
                // images at a time between tests of the control.
                if ((tested++ & 255) == 0 && control != nullptr && control->is_cancelled()) throw CancelledError();
                const std::int64_t j = pp.finite[static_cast<std::size_t>(set == nullptr ? k : set[k])];
                const double* r = positions + 3 * j;
                const double g0 = fractional(g, r, 0) - static_cast<double>(ia);
                const double g1 = fractional(g, r, 1) - static_cast<double>(ib);
                const double g2 = fractional(g, r, 2) - static_cast<double>(ic);
                const double px = (g0 * a[0] + g1 * a[3]) + g2 * a[6];
                const double py = (g0 * a[1] + g1 * a[4]) + g2 * a[7];
                const double pz = (g0 * a[2] + g1 * a[5]) + g2 * a[8];
                if (!near_some_atom(*grid, positions, n, px, py, pz, cutoff)) continue;
                images.push_back(Image{{px, py, pz},
                                       static_cast<std::int32_t>(first_atom + j),
                                       {static_cast<std::int32_t>(-ia), static_cast<std::int32_t>(-ib),
                                        static_cast<std::int32_t>(-ic)}});
            }
        }
    }
}

// Componentwise bounds of the images of the whole box. Rounded products and sums are monotonic
// in each argument, so each component of a translation, (a a0k + b a1k) + c a2k as evaluated, is
// monotonic in a, b and c separately, and rmin + v in v: the extremes over the box are those of
// its corners, exactly the values a pass over every image finds (of equal extremes only the sign
// of a zero can differ, which the padding of the bounds removes). One pass over the atoms and
// eight translations, whatever the box.
void lattice_bounds(const double* a, const AtomExtents& e, const std::int64_t counts[3], double lo[3], double hi[3]) {
    const double* rmin = e.rmin;
    const double* rmax = e.rmax;
    for (int k = 0; k < 3; ++k) {
        lo[k] = std::numeric_limits<double>::infinity();
        hi[k] = -std::numeric_limits<double>::infinity();
    }
    std::int32_t shift[3];
    double v[3];
    for (int corner = 0; corner < 8; ++corner) {
        for (int r = 0; r < 3; ++r) {
            const std::int64_t n = counts[r];
            shift[r] = static_cast<std::int32_t>((corner >> r) & 1 ? n : -n);
        }
        translation_of(a, shift, v);
        for (int k = 0; k < 3; ++k) {
            const double l = rmin[k] + v[k], h = rmax[k] + v[k];
            if (l < lo[k]) lo[k] = l;
            if (h > hi[k]) hi[k] = h;
        }
    }
}

void pruned_bounds(const ScratchVector<Image>& images, double lo[3], double hi[3]) {
    for (int k = 0; k < 3; ++k) {
        lo[k] = std::numeric_limits<double>::infinity();
        hi[k] = -std::numeric_limits<double>::infinity();
    }
    for (const Image& im : images) {
        for (int k = 0; k < 3; ++k) {
            if (im.p[k] < lo[k]) lo[k] = im.p[k];
            if (im.p[k] > hi[k]) hi[k] = im.p[k];
        }
    }
}

}  // namespace neighbor_search
}  // namespace orbiquant
