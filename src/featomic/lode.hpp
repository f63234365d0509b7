#pragma once
// The long-range (LODE) kind of compute_featomic_spherical: the potential of each species'
// Gaussian densities, summed in reciprocal space and expanded around every atom on the GTO
// radial basis times real spherical harmonics.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/batch_driver.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "featomic/featomic_parameters.hpp"

namespace orbiquant {

struct LodeKVector {
    double k[3];
    double k_hat[3];  // k / |k|
    double k_norm;    // |k|
};

// Largest number of candidate lattice points one cell's enumeration may visit: an absurd
// k_cutoff is refused rather than run for days.
constexpr std::int64_t max_lode_candidates = std::int64_t(1) << 26;

// One vector of every pair k, -k of the reciprocal lattice with 0 < |k| < k_cutoff, handed
// out in blocks in their fixed order: (0, 0, h3), then (0, h2, h3), then (h1, h2, h3).
// Throws "cell matrix is singular", and "too many LODE reciprocal vectors for the current
// cell and k_cutoff" when the search box is too large.
class LodeReciprocalVectors {
public:
    LodeReciprocalVectors(const double* cell, double k_cutoff);

    double volume() const { return volume_; }
    const std::int32_t* counts() const { return n_; }
    // Starts the enumeration again from the first vector.
    void restart() { cursor_ = 0; }
    // Writes the next vectors (at most `capacity`) to `out`; returns how many, 0 at the end.
    std::size_t next(LodeKVector* out, std::size_t capacity);

private:
    double b_[3][3];
    double k_cutoff2_;
    double volume_;
    std::int32_t n_[3];
    std::int64_t phase_end_[3];  // cumulative candidate counts of the three phases
    std::int64_t cursor_ = 0;
};

// Bytes of radial integrals one worker keeps between structures and calls.
constexpr std::size_t lode_radial_cache_bytes = std::size_t(16) << 20;

// The orthonormalised radial integrals R_ln(|k|) of one worker, keyed by the exact |k|, for
// one (max_radial, max_angular, radius). Bounded: once the entries would pass the byte
// budget the map starts again empty (entries are recomputed as they are met).
class LodeRadialCache {
public:
    explicit LodeRadialCache(std::size_t max_bytes = lode_radial_cache_bytes) : max_bytes_(max_bytes) {}

    // Empties the cache when the key differs from the stored one; `width` values per entry.
    void use_key(std::int32_t max_radial, std::int32_t max_angular, double radius, std::size_t width);

    // The entry of |k|, filled by compute(double* out) when absent. The pointer holds until
    // the next call.
    template <class Compute>
    const double* find_or_insert(double k, Compute&& compute) {
        const auto found = index_.find(k);
        if (found != index_.end()) return values_.data() + found->second;
        if (index_.size() >= max_entries_) {
            index_.clear();
            values_.clear();
        }
        const std::size_t at = values_.size();
        values_.resize(at + width_);
        try {
            compute(values_.data() + at);
        } catch (...) {
            values_.resize(at);
            throw;
        }
        index_.emplace(k, at);
        return values_.data() + at;
    }

    std::size_t size() const { return index_.size(); }
    std::size_t capacity_bytes() const;

private:
    static constexpr std::size_t node_bytes = sizeof(std::pair<const double, std::size_t>) + 2 * sizeof(void*);
    std::size_t max_bytes_;
    bool valid_ = false;
    std::int32_t max_radial_ = -1;
    std::int32_t max_angular_ = -1;
    double radius_ = 0.0;
    std::size_t width_ = 0;
    std::size_t max_entries_ = 0;
    std::unordered_map<double, std::size_t> index_;  // |k| -> offset into values_
    std::vector<double> values_;
};

// The whole half-space list of one cell (rows a_1, a_2, a_3).
std::vector<LodeKVector> lode_reciprocal_vectors(const double* cell, double k_cutoff);

// E1(x); +infinity for x <= 0.
double lode_exponential_integral(double x);

// Fourier transform of the smeared 1 / r^p potential at |k| for p = 1 .. 9.
double lode_potential(int exponent, double k_norm, double density_width);

// M(a, b, z) (Kummer's function) for b > 0 and any real z; "Featomic radial integral
// overflow" when a series turns non-finite.
double hypergeometric_1f1(double a, double b, double z);

// Fills `out` (n_atoms rows of the expansion's feature count) under `plan`, whose preamble is the
// entry point's: its first checks step runs `checks` (parameters and species, filling
// `atom_species` with the species index of every atom), its second LODE's own.
void compute_featomic_lode(const StructureBatch& batch, const FeatomicParameters& parameters, BatchPlan plan,
                           const std::function<void()>& checks, const std::vector<std::int32_t>& atom_species,
                           double* out, const ControlPtr& control);

}  // namespace orbiquant
