// Expansion of one atom's neighbour density, phase by phase: its neighbours gathered by
// species with their weights, their harmonics (angular), their radial values, and the sums of
// both into the coefficients (accumulate). The kernels of the Gaussian-type basis and the
// harmonics are in soap_radial.cpp and soap_harmonics.cpp; the tabulated basis's radial blocks
// and the cache lookup are here, inlined into the loop over neighbours that uses them (compiled
// apart, that loop took 15 % longer).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "core/math_constants.hpp"
#include "local/soap.hpp"
#include "local/soap_kernels.hpp"

namespace orbiquant {

using soap_kernels::RadialSource;
using soap_kernels::WideAccumulateFunction;

double soap_neighbor_weight(const SoapOptions& o, bool is_centre, std::uint64_t species, double r) {
    double w = 1.0;
    if (o.weighting_has_function) {
        const double x = r / o.weighting_r0;
        switch (o.weighting_function) {
            case soap_weight_poly:
                if (r > o.weighting_r0) {
                    w = 0.0;
                } else {
                    // (1 - x)^2 (1 + 2x) rounds slightly below 0 next to x = 1.
                    const double base = ((x + x) * x) * x + 1.0 - (3.0 * x) * x;
                    w = o.weighting_c * std::pow(std::max(0.0, base), o.weighting_m);
                }
                break;
            case soap_weight_pow:
                w = o.weighting_c / (std::pow(x, o.weighting_m) + o.weighting_d);
                break;
            case soap_weight_exp:
                w = o.weighting_c / (std::exp(-x) + o.weighting_d);
                break;
            default:
                throw std::invalid_argument("invalid SOAP weighting function");
        }
    }
    if (is_centre && o.weighting_has_w0) w = o.weighting_w0;
    if (!o.species_weights.empty()) w *= o.species_weights[species];
    return w;
}

// Beside its callers (see the top of the file).
const double* SoapRadialCache::find(std::uint64_t bits) const {
    if (count_ == 0) return nullptr;
    const std::size_t mask = slot_keys_.size() - 1;
    for (std::size_t s = soap_kernels::mix_bits(bits) & mask;; s = (s + 1) & mask) {
        const std::uint32_t b = slot_blocks_[s];
        if (b == soap_kernels::kEmpty) return nullptr;
        if (slot_keys_[s] == bits) return blocks_.data() + std::size_t(b) * block_size_;
    }
}

namespace {

// Sizes of one expansion.
struct ExpansionShape {
    std::size_t L, L2, N, S, W;
    bool summed;  // summed_species: one block of all neighbours, each with its own species
    bool grouped;  // blocks by species: entries sorted into them
};

ExpansionShape shape_of(const SoapAtomContext& ctx) {
    const SoapOptions& o = ctx.options;
    ExpansionShape z;
    z.L = static_cast<std::size_t>(o.l_max) + 1;
    z.L2 = z.L * z.L;
    z.N = static_cast<std::size_t>(o.n_max);
    z.S = o.species.size();
    z.W = static_cast<std::size_t>(ctx.block_count);
    z.summed = o.compression == soap_summed_species;
    z.grouped = !(z.summed || z.S == 1);
    return z;
}

// Where the Gaussian-type radial values of the atom come from: blocks of the cache (with the
// missing ones computed together), the exponentials alone (their products with gto_a formed in
// the eight-lane sums), or rows computed for this atom.
enum class GtoRadialForm { cached, exponentials, rows };

// Blocks are read in place; room for every neighbour is made first, so that no clearing can
// overwrite a block of this atom. With the eight-lane sums and exponentials that fill whole rows
// (shared over l, or one per value), no rows are written.
GtoRadialForm gto_radial_form(const SoapAtomContext& ctx, SoapWorkspace& ws, std::size_t n,
                              WideAccumulateFunction wide) {
    const SoapOptions& o = ctx.options;
    const SoapTables& t = ctx.tables;
    SoapRadialCache& cache = ws.gto_cache;
    if ((o.compression != soap_full || o.inner_average) && cache.worth_using() && cache.make_room(n)) {
        return GtoRadialForm::cached;
    }
    if (wide != nullptr && (t.gto_b_by_n || soap_kernels::gto_exp_per_value(t))) return GtoRadialForm::exponentials;
    return GtoRadialForm::rows;
}

// Every per-neighbour vector the phases below write, sized for n neighbours: the phases
// themselves allocate nothing.
void size_neighbor_scratch(const SoapAtomContext& ctx, const ExpansionShape& z, std::size_t n, bool gto,
                           GtoRadialForm form, SoapWorkspace& ws) {
    ws.harmonics.resize(n * z.L2);
    ws.vec_x.resize(n);
    ws.vec_y.resize(n);
    ws.vec_z.resize(n);
    ws.distances_squared.resize(n);
    ws.distances.resize(n);
    ws.is_centre.resize(n);
    ws.weights.resize(n);
    if (z.summed) ws.neighbor_species.resize(n);
    if (!gto) return;
    ws.radial_rows.resize(n);
    ws.exponentials.resize(n * soap_kernels::gto_exponent_count(ctx.tables));
    if (form == GtoRadialForm::cached) {
        ws.gto_radial.resize(n);
        ws.radial_fill.resize(n);
    } else if (form == GtoRadialForm::rows) {
        ws.gto_radial.resize(n * z.L * z.N);
        ws.radial_fill.resize(n);
    }
}

// Gather: the centre's row grouped by species, row order kept within each group (a stable
// counting sort), into ws.species_offsets; at each entry's slot its vector, squared distance,
// distance, centre flag (and species, for summed_species); then the weights.
void gather_neighbors(const SoapAtomContext& ctx, const ExpansionShape& z, std::int64_t i, const NeighborView& view,
                      SoapWorkspace& ws) {
    const std::size_t n = static_cast<std::size_t>(view.count);
    std::uint64_t* offsets = ws.species_offsets.data();
    auto species_of = [&](std::size_t k) {
        return static_cast<std::size_t>(ctx.atom_species[ctx.task.local_atom(view.neighbors[k])]);
    };
    if (!z.grouped) {
        offsets[0] = 0;
        offsets[1] = n;
    } else {
        std::uint64_t* counts = ws.species_counts.data();
        std::fill(counts, counts + z.S, 0);
        for (std::size_t k = 0; k < n; ++k) ++counts[species_of(k)];
        offsets[0] = 0;
        for (std::size_t s = 0; s < z.S; ++s) offsets[s + 1] = offsets[s] + counts[s];
        for (std::size_t s = 0; s < z.S; ++s) counts[s] = offsets[s];  // now the next free slot
    }
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t j = z.grouped ? ws.species_counts[species_of(k)]++ : k;
        const double* v = view.vectors + 3 * k;
        ws.vec_x[j] = v[0];
        ws.vec_y[j] = v[1];
        ws.vec_z[j] = v[2];
        const double d2 = view.distances_squared[k];
        ws.distances_squared[j] = d2;
        ws.distances[j] = std::sqrt(d2);
        ws.is_centre[j] = ctx.task.is_self(view, static_cast<std::int64_t>(k), i) ? 1 : 0;
        if (z.summed) ws.neighbor_species[j] = static_cast<std::int32_t>(species_of(k));
    }
    for (std::size_t w = 0; w < (z.summed ? 1 : z.W); ++w) {
        for (std::size_t j = offsets[w]; j < offsets[w + 1]; ++j) {
            const std::uint64_t species = z.summed ? static_cast<std::uint64_t>(ws.neighbor_species[j]) : w;
            ws.weights[j] = soap_neighbor_weight(ctx.options, ws.is_centre[j] != 0, species, ws.distances[j]);
        }
    }
}

// Angular: the harmonics of every slot. The Gaussian-type sums use only the weighted harmonics
// w_j Y_j: those are stored.
void angular_values(const SoapAtomContext& ctx, std::size_t n, SoapWorkspace& ws) {
    const SoapOptions& o = ctx.options;
    soap_kernels::harmonics_of(ctx.tables, o.l_max, n, ws.vec_x.data(), ws.vec_y.data(), ws.vec_z.data(),
                               o.radial_basis == soap_gto ? ws.weights.data() : nullptr, ws.harmonics.data());
}

// Radial (Gaussian-type): where each slot's L N radial values are, in ws.radial_rows.
RadialSource gto_radial_values(const SoapAtomContext& ctx, const ExpansionShape& z, std::size_t n,
                               GtoRadialForm form, SoapWorkspace& ws) {
    const SoapTables& t = ctx.tables;
    const std::size_t D = soap_kernels::gto_exponent_count(t);
    switch (form) {
        case GtoRadialForm::cached: {
            // The distances not yet cached, with their fresh blocks, filled together.
            SoapRadialCache& cache = ws.gto_cache;
            double* missing = ws.gto_radial.data();
            std::size_t misses = 0;
            for (std::size_t j = 0; j < n; ++j) {
                const double d2 = ws.distances_squared[j];
                const std::uint64_t key = soap_kernels::key_bits(d2);
                const double* block = cache.find(key);
                if (block == nullptr) {
                    double* fresh = cache.insert(key);
                    missing[misses] = d2;
                    ws.radial_fill[misses++] = fresh;
                    block = fresh;
                }
                ws.radial_rows[j] = block;
            }
            soap_kernels::gto_rows(t, missing, misses, ws.radial_fill.data(), ws.exponentials.data());
            cache.record_use(n - misses, n);
            return RadialSource{ws.radial_rows.data(), z.N, nullptr};
        }
        case GtoRadialForm::exponentials: {
            double* e = ws.exponentials.data();
            soap_kernels::gto_exponentials(t, ws.distances_squared.data(), n, e);
            for (std::size_t j = 0; j < n; ++j) ws.radial_rows[j] = e + j * D;
            return RadialSource{ws.radial_rows.data(), t.gto_b_by_n ? 0 : z.N, t.gto_a.data()};
        }
        case GtoRadialForm::rows:
            break;
    }
    const std::size_t LN = z.L * z.N;
    double* radial = ws.gto_radial.data();
    for (std::size_t j = 0; j < n; ++j) ws.radial_fill[j] = radial + j * LN;
    soap_kernels::gto_rows(t, ws.distances_squared.data(), n, ws.radial_fill.data(), ws.exponentials.data());
    std::copy(ws.radial_fill.begin(), ws.radial_fill.end(), ws.radial_rows.begin());
    return RadialSource{ws.radial_rows.data(), z.N, nullptr};
}

// Accumulate (Gaussian-type): per species block, the sums of weighted harmonics times radial
// values, contracted with the radial weights into the block's coefficients.
void gto_accumulate(const SoapAtomContext& ctx, const ExpansionShape& z, std::size_t n, const RadialSource& source,
                    WideAccumulateFunction wide, SoapWorkspace& ws) {
    const SoapTables& t = ctx.tables;
    const std::uint64_t* offsets = ws.species_offsets.data();
    const double* wy = ws.harmonics.data();  // weighted
    double* sums = ws.m_sums.data();
    double* coefficients = ws.coefficients.data();
    for (std::size_t w = 0; w < z.W; ++w) {
        const std::size_t begin = offsets[w], end = offsets[w + 1];
        if (begin == end) continue;
        if (wide != nullptr) {
            wide(z.L, n, wy, source, begin, end, sums);
        } else {
            soap_kernels::accumulate_block(z.L, n, z.N, wy, source.rows, begin, end, sums);
        }
        soap_kernels::contract_block(t.gto_betas_t.data(), sums, coefficients + w * z.N * z.L2, z.L, z.N, t.pi_1_5,
                                     ws.m_dots.data());
    }
}

// Radial (tabulated basis): the block for distance r, exp(-a (r^2 + r_g^2)) i_l(2 a r r_g) on
// the grid, index l G + g, by the forward recurrence.
void poly_block(const SoapOptions& o, const SoapTables& t, double r, double* out) {
    const std::size_t G = o.radial_grid.size();
    const int l_max = o.l_max;
    const double a = t.poly_a;
    std::fill(out, out + (std::size_t(l_max) + 1) * G, 0.0);
    for (std::size_t g = 0; g < G; ++g) {
        const double rg = o.radial_grid[g];
        if (r <= 1e-14) {
            out[g] = std::exp(-a * (rg * rg));
            continue;
        }
        if (rg <= 1e-14) {
            out[g] = std::exp(-a * (r * r));
            continue;
        }
        const double q = 0.25 / ((a * r) * rg);
        const double d1 = rg - r, d2 = rg + r;
        const double e1 = std::exp(-a * (d1 * d1));
        const double e2 = std::exp(-a * (d2 * d2));
        const double b0 = (e1 - e2) * q;
        out[g] = b0;
        if (l_max >= 1) out[G + g] = ((e2 + e1) - 2.0 * b0) * q;
        for (int l = 2; l <= l_max; ++l) {
            const double next = out[(l - 2) * G + g] - (double(4 * l - 2) * q) * out[(l - 1) * G + g];
            out[l * G + g] = std::max(0.0, next);
        }
    }
}

// row[g] += b[g] h for g < G: a grid row of poly_scratch and one of a cache block, never the same
// memory (so no overlap test is needed, nor the registers it takes).
[[gnu::always_inline]] inline void add_scaled(double* __restrict row, const double* __restrict b, double h,
                                              std::size_t G) {
    for (std::size_t g = 0; g < G; ++g) row[g] += b[g] * h;
}

// Radial and accumulate (tabulated basis), slot by slot: the slot's radial block (from the
// cache, or computed into it) and its angular projection on the grid, added into the block's
// rows of poly_scratch (index (w L squared + lm) G + g). One loop: each block is used while it
// is in registers and cache, and the cache may start over at any insert.
void poly_accumulate(const SoapAtomContext& ctx, const ExpansionShape& z, std::size_t G, std::size_t n,
                     SoapWorkspace& ws) {
    const std::size_t L = z.L, L2 = z.L2;
    const std::uint64_t* offsets = ws.species_offsets.data();
    const double* distances = ws.distances.data();
    const double* weights = ws.weights.data();
    const double* harmonics = ws.harmonics.data();
    double* scratch = ws.poly_scratch.data();
    std::fill(scratch, scratch + z.W * L2 * G, 0.0);
    SoapRadialCache& cache = ws.poly_cache;
    for (std::size_t w = 0; w < z.W; ++w) {
        for (std::size_t j = offsets[w]; j < offsets[w + 1]; ++j) {
            const double r = distances[j];
            const std::uint64_t key = soap_kernels::key_bits(r);
            const double* block = cache.find(key);
            if (block == nullptr) {
                double* fresh = cache.insert(key);
                poly_block(ctx.options, ctx.tables, r, fresh);
                block = fresh;
            }
            const double* y = harmonics + j;  // slot i at y[i n]
            const double wt = weights[j] * kFourPi;
            double* ps = scratch + (w * L2) * G;
            const double t0 = wt * y[0];
            add_scaled(ps, block, t0, G);
            const double inv_r = 1.0 / r;
            double inv_pow = 1.0;
            for (std::size_t l = 1; l < L; ++l) {
                inv_pow *= inv_r;
                const double tl = r > 1e-14 ? wt * inv_pow : 0.0;
                const double* bl = block + l * G;
                for (std::size_t i = l * l; i < (l + 1) * (l + 1); ++i) {
                    const double h = y[i * n] * tl;
                    double* row = ps + i * G;
                    add_scaled(row, bl, h, G);
                }
            }
        }
    }
}

// Accumulate (tabulated basis), the quadrature: each coefficient += the sum over the grid of
// poly_values times its projection.
void poly_quadrature(const SoapAtomContext& ctx, const ExpansionShape& z, std::size_t G, SoapWorkspace& ws) {
    const double* pv = ctx.tables.poly_values.data();
    const double* scratch = ws.poly_scratch.data();
    double* coefficients = ws.coefficients.data();
    for (std::size_t w = 0; w < z.W; ++w) {
        for (std::size_t nn = 0; nn < z.N; ++nn) {
            double* c = coefficients + (w * z.N + nn) * z.L2;
            for (std::size_t i = 0; i < z.L2; ++i) {
                const double* row = scratch + (w * z.L2 + i) * G;
                double sum = 0.0;
                for (std::size_t g = 0; g < G; ++g) sum += pv[g * z.N + nn] * row[g];
                c[i] += sum;
            }
        }
    }
}

}  // namespace

void soap_expand_atom(const SoapAtomContext& ctx, std::int64_t i, SoapWorkspace& ws) {
    const SoapOptions& o = ctx.options;
    const ExpansionShape z = shape_of(ctx);
    const bool gto = o.radial_basis == soap_gto;
    std::fill(ws.coefficients.begin(), ws.coefficients.end(), 0.0);
    const NeighborView view = ctx.task.neighbors(i);
    const std::size_t n = static_cast<std::size_t>(view.count);
    const WideAccumulateFunction wide = gto ? soap_kernels::wide_accumulator(z.N) : nullptr;
    const GtoRadialForm form = gto ? gto_radial_form(ctx, ws, n, wide) : GtoRadialForm::rows;
    size_neighbor_scratch(ctx, z, n, gto, form, ws);

    gather_neighbors(ctx, z, i, view, ws);
    angular_values(ctx, n, ws);
    if (gto) {
        const RadialSource source = gto_radial_values(ctx, z, n, form, ws);
        gto_accumulate(ctx, z, n, source, wide, ws);
        return;
    }
    // Tabulated basis: radial values and projections slot by slot, then the quadrature.
    const std::size_t G = o.radial_grid.size();
    poly_accumulate(ctx, z, G, n, ws);
    poly_quadrature(ctx, z, G, ws);
}

}  // namespace orbiquant
