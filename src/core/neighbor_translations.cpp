#include "core/neighbor_translations.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace orbiquant {
namespace neighbor_search {

namespace {

void check_control(const ComputeControl* control) {
    if (control != nullptr && control->is_cancelled()) throw CancelledError();
}

// Beyond this many clusters the atoms count as one: pairs of clusters cost more than they save.
constexpr std::int64_t kMaxClusters = 32;

// The least and greatest of v[0..m), m > 0.
void axis_bounds(const double* v, std::int64_t m, double& lo, double& hi) {
    double least = std::numeric_limits<double>::infinity(), most = -least;  // locals: no store per atom
    for (std::int64_t q = 0; q < m; ++q) {
        least = std::min(least, v[q]);
        most = std::max(most, v[q]);
    }
    lo = least;
    hi = most;
}

// Groups of the atoms along one axis, whose coordinates v span [lo, hi]: in order of the
// coordinate, a new group wherever two neighbours in that order lie more than `gap` apart.
// Returns the number of groups and adds group x `scale` to keys[q] (only when there are
// several; the keys are made, all zero, when first needed).
std::int64_t add_axis_groups(const double* v, std::int64_t m, double lo, double hi, double gap, std::int64_t scale,
                             bool& keys_made, TranslationPlan& plan) {
    if (!(hi - lo > gap)) return 1;
    if (!keys_made) {
        plan.keys.assign(static_cast<std::size_t>(m), 0);
        keys_made = true;
    }
    ScratchVector<std::int32_t>& order = plan.order;
    order.resize(static_cast<std::size_t>(m));
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [v](std::int32_t l, std::int32_t r) { return v[l] < v[r]; });
    std::int64_t group = 0;
    for (std::int64_t i = 1; i < m; ++i) {
        if (v[order[i]] - v[order[i - 1]] > gap) ++group;
        plan.keys[static_cast<std::size_t>(order[i])] += group * scale;
    }
    return group + 1;
}

// The clusters of the atoms (cells of the product of the axes' groups that hold atoms), whose
// coordinates span [lo[k], hi[k]] along axis k: their number, plan.cluster_of and plan.boxes.
std::int64_t set_clusters(const double* const xyz[3], std::int64_t m, const double lo[3], const double hi[3],
                          const double gap[3], TranslationPlan& plan) {
    std::int64_t scale = 1;
    bool keys_made = false;
    for (int k = 0; k < 3 && scale > 0; ++k) {
        const std::int64_t groups = add_axis_groups(xyz[k], m, lo[k], hi[k], gap[k], scale, keys_made, plan);
        scale = groups > (std::int64_t(1) << 20) || scale > (std::int64_t(1) << 40) ? 0 : scale * groups;
    }
    std::int64_t clusters = 1;
    plan.cluster_of.assign(static_cast<std::size_t>(m), 0);
    if (scale > 1) {
        ScratchVector<std::int64_t> distinct(plan.keys.begin(), plan.keys.end());
        std::sort(distinct.begin(), distinct.end());
        clusters = std::unique(distinct.begin(), distinct.end()) - distinct.begin();
        if (clusters <= kMaxClusters) {
            for (std::int64_t q = 0; q < m; ++q) {
                plan.cluster_of[static_cast<std::size_t>(q)] = static_cast<std::int32_t>(
                    std::lower_bound(distinct.begin(), distinct.begin() + clusters, plan.keys[static_cast<std::size_t>(q)]) -
                    distinct.begin());
            }
        } else {
            clusters = 1;
        }
    }
    plan.boxes.resize(static_cast<std::size_t>(6 * clusters));
    if (clusters == 1) {
        // One cluster's box is the atoms' bounds, which the loop below would find again.
        for (int k = 0; k < 3; ++k) {
            plan.boxes[static_cast<std::size_t>(k)] = lo[k];
            plan.boxes[static_cast<std::size_t>(3 + k)] = hi[k];
        }
        return clusters;
    }
    for (std::int64_t c = 0; c < clusters; ++c) {
        for (int k = 0; k < 3; ++k) {
            plan.boxes[static_cast<std::size_t>(6 * c + k)] = std::numeric_limits<double>::infinity();
            plan.boxes[static_cast<std::size_t>(6 * c + 3 + k)] = -std::numeric_limits<double>::infinity();
        }
    }
    for (std::int64_t q = 0; q < m; ++q) {
        double* box = plan.boxes.data() + 6 * plan.cluster_of[static_cast<std::size_t>(q)];
        for (int k = 0; k < 3; ++k) {
            box[k] = std::min(box[k], xyz[k][q]);
            box[3 + k] = std::max(box[3 + k], xyz[k][q]);
        }
    }
    return clusters;
}

// Integers of [lo, hi] widened by one on each side, within [-count, count]; false when none.
bool integer_range(double lo, double hi, std::int64_t count, std::int64_t& from, std::int64_t& to) {
    const double bound = static_cast<double>(count);
    const double f = std::max(-bound, std::floor(lo) - 1.0);
    const double t = std::min(bound, std::ceil(hi) + 1.0);
    if (!(f <= t)) return false;  // NaN included
    from = static_cast<std::int64_t>(f);
    to = static_cast<std::int64_t>(t);
    return true;
}

// The pieces of one pair of clusters: lattice points (a, b, c) of the box whose translation lies
// in the box [lo, hi], as runs of c per (a, b), in (a, b) order.
void add_run(TranslationPlan& plan, std::int32_t a, std::int32_t b, std::int64_t c0, std::int64_t c1,
             std::int32_t set);

// The c of [c0, c1] whose translation u + c C lies within `ball` of the box [lo, hi], widened by
// one on each side (the squared distance to a box is convex along a line: its least point by
// ternary search, then each end by bisection). False when there is none.
bool ball_range(const double u[3], const double* C, const double lo[3], const double hi[3], double ball,
                std::int64_t& c0, std::int64_t& c1) {
    const auto d2_at = [&](double c) {
        double d2 = 0.0;
        for (int k = 0; k < 3; ++k) {
            const double w = u[k] + c * C[k];
            const double out = std::max({0.0, lo[k] - w, w - hi[k]});
            d2 += out * out;
        }
        return d2;
    };
    const auto far = [&](double c) { return d2_at(c) > ball * ball; };
    double a = static_cast<double>(c0), b = static_cast<double>(c1);
    for (int step = 0; step < 200 && b - a > 1e-3; ++step) {
        const double m1 = a + (b - a) / 3.0, m2 = b - (b - a) / 3.0;
        if (d2_at(m1) <= d2_at(m2)) {
            b = m2;
        } else {
            a = m1;
        }
    }
    const double best = 0.5 * (a + b);
    if (far(best)) return false;
    double from = static_cast<double>(c0), to = static_cast<double>(c1);
    if (far(from)) {
        double inside = best;
        for (int step = 0; step < 200 && inside - from > 0.25; ++step) {
            const double mid = 0.5 * (from + inside);
            (far(mid) ? from : inside) = mid;
        }
    }
    if (far(to)) {
        double inside = best;
        for (int step = 0; step < 200 && to - inside > 0.25; ++step) {
            const double mid = 0.5 * (inside + to);
            (far(mid) ? to : inside) = mid;
        }
    }
    c0 = std::max(c0, static_cast<std::int64_t>(std::floor(from)) - 1);
    c1 = std::min(c1, static_cast<std::int64_t>(std::ceil(to)) + 1);
    return c0 <= c1;
}

// Runs longer than this are cut down to the ball around the box.
constexpr std::int64_t kBallRun = 64;

// With `alone` (one cluster) the pieces are the runs themselves. With `ball` above 0 only the
// translations within `ball` of the box less its reach (core_lo, core_hi) are kept, for runs
// long enough to gain from it.
void pair_pieces(const CellGeometry& g, const std::int64_t counts[3], const double lo[3], const double hi[3],
                 const double core_lo[3], const double core_hi[3], double ball, std::int32_t cluster, bool alone,
                 TranslationPlan& plan, const ComputeControl* control) {
    std::int64_t from[2], to[2];
    for (int j = 0; j < 2; ++j) {
        double fmin = 0.0, fmax = 0.0;
        for (int r = 0; r < 3; ++r) {
            const double c = g.inv[3 * r + j];
            const double l = c * lo[r], h = c * hi[r];
            fmin += std::min(l, h);
            fmax += std::max(l, h);
        }
        if (!integer_range(fmin, fmax, counts[j], from[j], to[j])) return;
    }
    const double* A = g.a;
    const double* B = g.a + 3;
    const double* C = g.a + 6;
    std::int64_t since_test = 0;
    for (std::int64_t a = from[0]; a <= to[0]; ++a) {
        for (std::int64_t b = from[1]; b <= to[1]; ++b) {
            if (++since_test == 4096) {
                check_control(control);
                since_test = 0;
            }
            double cl = -std::numeric_limits<double>::infinity(), ch = std::numeric_limits<double>::infinity();
            bool empty = false;
            for (int k = 0; k < 3 && !empty; ++k) {
                const double u = static_cast<double>(a) * A[k] + static_cast<double>(b) * B[k];
                if (C[k] == 0.0) {
                    empty = u < lo[k] || u > hi[k];
                    continue;
                }
                const double t1 = (lo[k] - u) / C[k], t2 = (hi[k] - u) / C[k];
                cl = std::max(cl, std::min(t1, t2));
                ch = std::min(ch, std::max(t1, t2));
            }
            std::int64_t c0 = 0, c1 = 0;
            if (empty || !(cl <= ch) || !integer_range(cl, ch, counts[2], c0, c1)) continue;
            if (ball > 0.0 && c1 - c0 > kBallRun) {
                const double u[3] = {static_cast<double>(a) * A[0] + static_cast<double>(b) * B[0],
                                     static_cast<double>(a) * A[1] + static_cast<double>(b) * B[1],
                                     static_cast<double>(a) * A[2] + static_cast<double>(b) * B[2]};
                if (!ball_range(u, C, core_lo, core_hi, ball, c0, c1)) continue;
            }
            if (alone) {
                add_run(plan, static_cast<std::int32_t>(a), static_cast<std::int32_t>(b), c0, c1, -1);
                continue;
            }
            plan.pieces.push_back({static_cast<std::int32_t>(a), static_cast<std::int32_t>(b),
                                   static_cast<std::int32_t>(c0), static_cast<std::int32_t>(c1), cluster});
        }
    }
}

std::int32_t set_of_mask(std::uint64_t mask, std::int64_t clusters, TranslationPlan& plan) {
    if (clusters <= 1 || mask == (std::uint64_t(1) << clusters) - 1) return -1;
    for (std::size_t s = 0; s < plan.masks.size(); ++s) {
        if (plan.masks[s] == mask) return static_cast<std::int32_t>(s);
    }
    plan.masks.push_back(mask);
    for (std::int64_t q = 0; q < plan.m; ++q) {
        if ((mask >> plan.cluster_of[static_cast<std::size_t>(q)]) & 1u) plan.set_atoms.push_back(static_cast<std::int32_t>(q));
    }
    plan.set_starts.push_back(static_cast<std::int64_t>(plan.set_atoms.size()));
    return static_cast<std::int32_t>(plan.masks.size() - 1);
}

void add_run(TranslationPlan& plan, std::int32_t a, std::int32_t b, std::int64_t c0, std::int64_t c1,
             std::int32_t set) {
    if (!plan.runs.empty()) {
        TranslationRun& last = plan.runs.back();
        if (last.a == a && last.b == b && last.atoms == set && last.c1 + 1 == c0) {
            last.c1 = static_cast<std::int32_t>(c1);
            return;
        }
    }
    plan.runs.push_back({a, b, static_cast<std::int32_t>(c0), static_cast<std::int32_t>(c1), set});
}

constexpr std::int64_t kEventBias = std::int64_t(1) << 31;

// The pieces of one (a, b), several clusters: runs of c over which the same clusters are to be
// tested, from a sweep over the pieces' ends.
void join_pieces(const TranslationPlan::Piece* first, const TranslationPlan::Piece* last, std::int64_t clusters,
                 TranslationPlan& plan) {
    ScratchVector<std::int64_t>& events = plan.keys;
    events.clear();
    for (const TranslationPlan::Piece* p = first; p != last; ++p) {
        // Position (made positive), then start (1) or end (0), then cluster.
        events.push_back(((kEventBias + p->c0) << 8) | 128 | p->cluster);
        events.push_back(((kEventBias + p->c1 + 1) << 8) | p->cluster);
    }
    std::sort(events.begin(), events.end());
    std::int32_t active[kMaxClusters] = {};
    std::uint64_t mask = 0;
    for (std::size_t e = 0; e < events.size();) {
        const std::int64_t key = events[e] >> 8;
        for (; e < events.size() && (events[e] >> 8) == key; ++e) {
            const std::int32_t cluster = static_cast<std::int32_t>(events[e] & 63);
            active[cluster] += (events[e] & 128) ? 1 : -1;
            if (active[cluster] > 0) {
                mask |= std::uint64_t(1) << cluster;
            } else {
                mask &= ~(std::uint64_t(1) << cluster);
            }
        }
        if (mask == 0 || e == events.size()) continue;
        add_run(plan, first->a, first->b, key - kEventBias, (events[e] >> 8) - kEventBias - 1,
                set_of_mask(mask, clusters, plan));
    }
}

}  // namespace

void plan_translations(const CellGeometry& g, const std::int64_t counts[3], const double* x, const double* y,
                       const double* z, std::int64_t m, const double reach[3], double ball, TranslationPlan& plan,
                       const ComputeControl* control) {
    plan.m = m;
    plan.runs.clear();
    plan.pieces.clear();
    plan.masks.clear();
    plan.set_atoms.clear();
    plan.set_starts.assign(1, 0);
    plan.run_images.assign(1, 0);
    if (m == 0) return;
    const double* const xyz[3] = {x, y, z};
    // Rounding of the translations and images stays far below this margin; an axis's gap is wider
    // than the cell along it, so that atoms wrapped into the cell are one cluster.
    double pad[3], gap[3], lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
        double along = 0.0, extent = 0.0;
        for (int r = 0; r < 3; ++r) {
            along += std::fabs(g.a[3 * r + k]) * static_cast<double>(counts[r]);
            extent += std::fabs(g.a[3 * r + k]);
        }
        axis_bounds(xyz[k], m, lo[k], hi[k]);
        const double largest = std::max(std::fabs(lo[k]), std::fabs(hi[k]));  // the largest |coordinate|
        pad[k] = 1e-9 * (2.0 * largest + along + reach[k]);
        gap[k] = extent + 2.0 * reach[k] + pad[k];
    }
    const std::int64_t clusters = set_clusters(xyz, m, lo, hi, gap, plan);
    check_control(control);
    for (std::int64_t p = 0; p < clusters; ++p) {
        const double* centres = plan.boxes.data() + 6 * p;
        for (std::int64_t q = 0; q < clusters; ++q) {
            const double* atoms = plan.boxes.data() + 6 * q;
            double lo[3], hi[3], core_lo[3], core_hi[3];
            for (int k = 0; k < 3; ++k) {
                core_lo[k] = centres[k] - atoms[3 + k] - pad[k];
                core_hi[k] = centres[3 + k] - atoms[k] + pad[k];
                lo[k] = core_lo[k] - reach[k];
                hi[k] = core_hi[k] + reach[k];
            }
            pair_pieces(g, counts, lo, hi, core_lo, core_hi, ball * (1.0 + 1e-9), static_cast<std::int32_t>(q),
                        clusters == 1, plan, control);
        }
    }
    check_control(control);
    if (clusters > 1) {
        std::sort(plan.pieces.begin(), plan.pieces.end(), [](const TranslationPlan::Piece& l, const TranslationPlan::Piece& r) {
            if (l.a != r.a) return l.a < r.a;
            if (l.b != r.b) return l.b < r.b;
            return l.c0 < r.c0;
        });
        const TranslationPlan::Piece* pieces = plan.pieces.data();
        const std::size_t n = plan.pieces.size();
        for (std::size_t i = 0; i < n;) {
            std::size_t j = i;
            while (j < n && pieces[j].a == pieces[i].a && pieces[j].b == pieces[i].b) ++j;
            join_pieces(pieces + i, pieces + j, clusters, plan);
            i = j;
        }
    }
    plan.run_images.resize(plan.runs.size() + 1);
    for (std::size_t r = 0; r < plan.runs.size(); ++r) {
        const TranslationRun& run = plan.runs[r];
        plan.run_images[r + 1] =
            plan.run_images[r] + (static_cast<std::int64_t>(run.c1) - run.c0 + 1) * plan.set_size(run.atoms);
    }
}

PlanCursor plan_cursor(const TranslationPlan& plan, std::int64_t index) {
    const std::int64_t* starts = plan.run_images.data();
    const std::int64_t n = static_cast<std::int64_t>(plan.runs.size());
    const std::int64_t run = std::upper_bound(starts, starts + n + 1, index) - starts - 1;
    const std::int64_t within = index - starts[run];
    const std::int64_t size = plan.set_size(plan.runs[static_cast<std::size_t>(run)].atoms);
    return {run, within / size, within % size};
}

}  // namespace neighbor_search
}  // namespace orbiquant
