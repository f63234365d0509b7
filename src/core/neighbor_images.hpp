#pragma once
// Image enumeration of the neighbour search: the cell's geometry, how many translations the
// cutoff needs, the pruned list of images near some atom, and the bounds of the image box.
// Internal to the search (neighbor_list.cpp and its pieces).

#include <cmath>
#include <cstdint>
#include <string>

#include "core/checked_math.hpp"
#include "core/compute_control.hpp"
#include "core/math_constants.hpp"
#include "core/scratch_vector.hpp"

namespace orbiquant {
namespace neighbor_search {

struct CellGeometry {
    double a[9];
    double inv[9];  // inv[3 r + k]: column k is reciprocal vector k without 2 pi
    double det;
};

// Throws "cell matrix is singular" for a singular or non-finite cell.
CellGeometry cell_geometry(const double* cell);

// The uniform-density estimate of the search's sizes: n atoms spread evenly over a cell of
// volume |det|, so that each atom sees n times the cutoff sphere's share of the cell.
inline double cutoff_sphere_volume(double cutoff) {
    return 4.0 / 3.0 * kPi * cutoff * cutoff * cutoff;
}
// Atoms one centre sees.
inline double uniform_neighbors_per_atom(double n, double det, double cutoff) {
    return n * (cutoff_sphere_volume(cutoff) / std::fabs(det));
}
// Entries of all n centres beyond their own home-cell entries.
inline double uniform_pair_estimate(double n, double det, double cutoff) {
    return n * n * (cutoff_sphere_volume(cutoff) / std::fabs(det));
}

inline double fractional(const CellGeometry& g, const double* p, int k) {
    return (g.inv[k] * p[0] + g.inv[3 + k] * p[1]) + g.inv[6 + k] * p[2];
}

inline bool finite3(const double* p) {
    return is_finite_value(p[0]) && is_finite_value(p[1]) && is_finite_value(p[2]);
}

// Extremes of a structure's atoms as one pass in atom order finds them with strict comparisons
// (of equal extremes the first stays), so that partial extremes of consecutive ranges merged in
// order give the same values: fractional coordinates where finite; Cartesian coordinates of every
// atom, where a NaN never counts; Cartesian coordinates of the atoms with a finite position.
struct AtomExtents {
    double umin[3], umax[3];
    double rmin[3], rmax[3];
    double fmin[3], fmax[3];
    std::int64_t finite;  // atoms with a finite position

    AtomExtents();
    // Atoms [begin, end) of `positions`, after those already added.
    void add(const CellGeometry& g, const double* positions, std::int64_t begin, std::int64_t end);
    void merge(const AtomExtents& later);
};

// Start of every refusal of a search for its periodic images.
extern const char* const too_many_images;

// Translations per direction (-counts[k] .. counts[k]) for the structure's n atoms of extents
// `e`; refuses a box of more than max_neighbor_images images, naming the axis and, when the
// atoms' spread is the cause and `positions` is given, the atoms.
void image_counts(const CellGeometry& g, const AtomExtents& e, std::int64_t n, double cutoff,
                  std::int64_t counts[3], const double* positions = nullptr);

// Refusals of requests beyond max_neighbor_entries: by the estimate at uniform density
// before any table exists, and by the exact total once counted.
void check_entry_estimate(std::int64_t n, double det, double cutoff);
void check_entry_total(std::int64_t total, double cutoff);

// Bytes of one image of a search's table (position, atom, shift).
constexpr std::int64_t kTableImageBytes = 3 * 8 + 4 + 3 * 4;
// Tables and results below this size are never refused for memory (the budget is not looked up).
constexpr double kBudgetFloorBytes = static_cast<double>(std::int64_t(64) << 20);

// Whether `bytes` pass the memory budget (neighbor_memory_budget_bytes); never below the floor.
bool passes_memory_budget(double bytes);

// Refusals for memory (neighbor_memory_budget_bytes), before anything is allocated: the images
// within the cutoff of each atom at uniform density (the least the table must hold), the exact
// number of images the table would hold, and a result of `entries` entries of `entry_bytes`
// and `rows` row offsets (`amount`: "would give about" for an estimate, "gives" once counted).
void check_image_budget(const CellGeometry& g, std::int64_t n, double cutoff);
void check_table_images(std::int64_t images, double cutoff);
void check_result_budget(double entries, double entry_bytes, double rows, double cutoff, const char* amount);

// Lower bounds of the entries a structure's rows hold, found before anything is built: for every
// pair of atoms and every translation of the other two axes, the translations along the axis of
// most translations whose image lies within the cutoff (less a margin, so that rounding cannot
// lose one) of the centre, counted from the roots of a quadratic. Computed only where that is
// little work against what it guards (a thin cell: few atoms, many translations along one axis);
// `known` is false otherwise.
struct EntryBounds {
    bool known = false;
    double total = 0.0;        // entries of all rows
    double largest_row = 0.0;  // entries of the largest row (also images of the table at least)
};
EntryBounds entry_lower_bounds(const CellGeometry& g, const double* positions, std::int64_t n,
                               const std::int64_t counts[3], double cutoff);

// trunc((p - lo) / width), lowered to bins - 1 and raised to 0 (NaN counts as 0). The
// cast truncates exactly like trunc for the values that reach it.
inline std::int64_t bin_coord(double p, double lo, double width, std::int64_t bins) {
    const double q = (p - lo) / width;
    if (!(q >= 0.0)) return 0;
    const double top = static_cast<double>(bins - 1);
    if (q >= top) return bins - 1;
    return static_cast<std::int64_t>(q);
}

// One periodic image of the pruned enumeration.
struct Image {
    double p[3];
    std::int32_t atom;
    std::int32_t shift[3];
};

// One translation of the image box.
struct Translation {
    double v[3];
    std::int32_t shift[3];
};

// Translation from its shift, in the fixed evaluation order.
inline void translation_of(const double* a, const std::int32_t shift[3], double v[3]) {
    const double da = shift[0], db = shift[1], dc = shift[2];
    v[0] = (da * a[0] + db * a[3]) + dc * a[6];
    v[1] = (da * a[1] + db * a[4]) + dc * a[7];
    v[2] = (da * a[2] + db * a[5]) + dc * a[8];
}

// The pruned enumeration: home images first, then translated images near some atom.
// CancelledError when `control` (may be null) is cancelled meanwhile.
void enumerate_pruned_images(const CellGeometry& g, const double* positions, std::int64_t first_atom,
                             std::int64_t n, const std::int64_t counts[3], double cutoff,
                             ScratchVector<Image>& images, const ComputeControl* control = nullptr);

// Componentwise bounds of all images of the box (lattice_bounds) or of a pruned list.
void lattice_bounds(const double* a, const AtomExtents& e, const std::int64_t counts[3], double lo[3], double hi[3]);
void pruned_bounds(const ScratchVector<Image>& images, double lo[3], double hi[3]);

// Translations of the box by number, a outermost, then b, then c, each ascending: the first
// of a range by division, the following ones by stepping.
struct BoxTranslations {
    const double* a;
    std::int64_t counts[3];

    Translation at(std::int64_t index) const {
        const std::int64_t nb = 2 * counts[1] + 1, nc = 2 * counts[2] + 1;
        Translation tr;
        tr.shift[0] = static_cast<std::int32_t>(index / (nb * nc) - counts[0]);
        tr.shift[1] = static_cast<std::int32_t>((index / nc) % nb - counts[1]);
        tr.shift[2] = static_cast<std::int32_t>(index % nc - counts[2]);
        translation_of(a, tr.shift, tr.v);
        return tr;
    }

    void step(Translation& tr) const {
        if (++tr.shift[2] > counts[2]) {
            tr.shift[2] = static_cast<std::int32_t>(-counts[2]);
            if (++tr.shift[1] > counts[1]) {
                tr.shift[1] = static_cast<std::int32_t>(-counts[1]);
                ++tr.shift[0];
            }
        }
        translation_of(a, tr.shift, tr.v);
    }
};

}  // namespace neighbor_search
}  // namespace orbiquant
