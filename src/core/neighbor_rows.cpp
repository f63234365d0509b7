#include "core/neighbor_rows.hpp"

#include <algorithm>

namespace orbiquant {
namespace neighbor_search {

namespace {

enum class ScanMode { count, collect };

template <ScanMode Mode>
std::int64_t scan_centre(const SearchTables& t, std::int64_t i, ScanScratch& scratch, std::size_t base = 0) {
    const std::int32_t* cb = t.centre_bins.data() + 3 * i;
    if (t.empty || cb[0] < 0) return 0;
    const double* r = t.positions + 3 * i;
    const double rx = r[0], ry = r[1], rz = r[2];
    const double limit = t.cutoff_squared;
    const double* px = t.px.data();
    const double* py = t.py.data();
    const double* pz = t.pz.data();
    std::int64_t found = 0;
    std::int32_t* accepted = scratch.accepted.data() + base;
    auto scan_range = [&](std::int64_t begin, std::int64_t end) {
        if constexpr (Mode == ScanMode::count) {
            std::int64_t c = 0;
            for (std::int64_t m = begin; m < end; ++m) {
                const double vx = px[m] - rx, vy = py[m] - ry, vz = pz[m] - rz;
                const double d2 = (vx * vx + vy * vy) + vz * vz;
                c += (d2 <= limit) ? 1 : 0;
            }
            found += c;
        } else {
            // Branchless (acceptance is close to random): keep the indices of accepted images.
            const std::size_t needed = base + static_cast<std::size_t>(found + (end - begin));
            if (scratch.accepted.size() < needed) {
                scratch.accepted.resize(2 * needed);
                accepted = scratch.accepted.data() + base;
            }
            for (std::int64_t m = begin; m < end; ++m) {
                const double vx = px[m] - rx, vy = py[m] - ry, vz = pz[m] - rz;
                const double d2 = (vx * vx + vy * vy) + vz * vz;
                accepted[found] = static_cast<std::int32_t>(m);
                found += (d2 <= limit) ? 1 : 0;
            }
        }
    };
    const std::int64_t cx = cb[0], cy = cb[1], cz = cb[2];
    const std::int64_t z0 = std::max<std::int64_t>(0, cz - 1), z1 = std::min(t.bins[2] - 1, cz + 1);
    const std::int64_t y0 = std::max<std::int64_t>(0, cy - 1), y1 = std::min(t.bins[1] - 1, cy + 1);
    const std::int64_t x0 = std::max<std::int64_t>(0, cx - 1), x1 = std::min(t.bins[0] - 1, cx + 1);
    for (std::int64_t z = z0; z <= z1; ++z) {
        for (std::int64_t y = y0; y <= y1; ++y) {
            if (t.dense) {
                // Bins x0..x1 of one (y, z) row are consecutive: one contiguous range.
                const std::int64_t row = t.dims[0] * ((y - t.rlo[1]) + t.dims[1] * (z - t.rlo[2])) - t.rlo[0];
                scan_range(t.bin_starts[row + x0], t.bin_starts[row + x1 + 1]);
            } else {
                const SparseBin probe{z, y, x0, 0, 0};
                auto it = std::lower_bound(t.sparse.begin(), t.sparse.end(), probe,
                                           [](const SparseBin& l, const SparseBin& r) {
                                               if (l.iz != r.iz) return l.iz < r.iz;
                                               if (l.iy != r.iy) return l.iy < r.iy;
                                               return l.ix < r.ix;
                                           });
                for (; it != t.sparse.end() && it->iz == z && it->iy == y && it->ix <= x1; ++it) {
                    scan_range(it->begin, it->end);
                }
            }
        }
    }
    return found;
}

}  // namespace

std::int64_t count_centre(const SearchTables& t, std::int64_t i, ScanScratch& scratch) {
    return scan_centre<ScanMode::count>(t, i, scratch);
}

std::int64_t collect_centre(const SearchTables& t, std::int64_t i, ScanScratch& scratch, std::size_t base) {
    return scan_centre<ScanMode::collect>(t, i, scratch, base);
}

void emit_centre(const SearchTables& t, std::int64_t i, const std::int32_t* accepted, std::int64_t found,
                 const NeighborArrays& out, std::int64_t at) {
    const double* r = t.positions + 3 * i;
    const double rx = r[0], ry = r[1], rz = r[2];
    const double* px = t.px.data();
    const double* py = t.py.data();
    const double* pz = t.pz.data();
    std::int32_t* nb = out.neighbors + at;
    double* vec = out.vectors + 3 * at;
    double* dist = out.distances_squared + at;
    std::int32_t* sh = out.shifts ? out.shifts + 3 * at : nullptr;
    const std::int32_t* atoms = t.atom.data();
    const std::int32_t* shifts = t.shift.data();
    for (std::int64_t k = 0; k < found; ++k) {
        const std::int64_t m = accepted[k];
        const double vx = px[m] - rx, vy = py[m] - ry, vz = pz[m] - rz;
        nb[k] = atoms[m];
        vec[3 * k] = vx;
        vec[3 * k + 1] = vy;
        vec[3 * k + 2] = vz;
        dist[k] = (vx * vx + vy * vy) + vz * vz;
        if (sh) {
            sh[3 * k] = shifts[3 * m];
            sh[3 * k + 1] = shifts[3 * m + 1];
            sh[3 * k + 2] = shifts[3 * m + 2];
        }
    }
}

void fill_centre(const SearchTables& t, std::int64_t i, ScanScratch& scratch, const NeighborArrays& out,
                 std::int64_t at) {
    const std::int64_t found = collect_centre(t, i, scratch);
    emit_centre(t, i, scratch.accepted.data(), found, out, at);
}

}  // namespace neighbor_search
}  // namespace orbiquant
