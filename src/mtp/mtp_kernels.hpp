#pragma once
// Per-atom moment tensor descriptors: from the options alone, and from a loaded text
// potential. Each routine writes one full row; the calculator runs them over structures.

#include <array>
#include <cstdint>
#include <vector>

#include "core/neighbor_list.hpp"
#include "core/thread_scratch.hpp"
#include "mtp/mtp_model.hpp"
#include "mtp/mtp_options.hpp"

namespace orbiquant {

// Highest moment rank the options path accepts.
constexpr int mtp_options_max_rank = 5;

// L = R S B and F = L (r + 1)(L + 1) / 2 + L (r / 2 + 1), in checked arithmetic and without
// validating the options; std::overflow_error when a value cannot be represented.
std::int64_t mtp_options_channel_count(const MtpOptions& options);
std::int64_t mtp_options_feature_count(const MtpOptions& options);

// The option rules of the options path.
bool mtp_options_valid(const MtpOptions& options);
// std::invalid_argument "invalid MTP parameters: <field and rule>" unless mtp_options_valid.
void validate_mtp_options(const MtpOptions& options);

// Neighbours of one centre: its list row and the species position of every batch atom
// (-1 for an atomic number outside the species list).
struct MtpCentre {
    NeighborView view;
    std::int64_t row;  // the centre's list row, as is_self_neighbor expects it
    const std::int32_t* atom_species;
};

// Sizes of the options path, fixed for one call.
struct MtpOptionsLayout {
    std::int64_t radial_funcs;  // R
    std::int64_t basis_size;    // B
    std::int64_t channels;      // L
    int max_rank;               // r, 0 .. mtp_options_max_rank
    std::int64_t features;      // F
    double min_dist;
    double max_dist;
    // Start of each rank's block in the per-atom moment array; rank_block[max_rank + 1] is
    // its length, L (3^0 + ... + 3^r).
    std::int64_t rank_block[mtp_options_max_rank + 2];
};

// Valid options only; std::overflow_error when a size cannot be represented.
MtpOptionsLayout make_mtp_options_layout(const MtpOptions& options);

// The text-potential path, fixed for one model. Moment slots are renumbered densely: basic
// moment m keeps slot m, every other slot that a product row or the mapping names gets the
// next free number. Slots nothing names play no part, so the rows are unchanged, and the
// per-atom moment array is bounded by the file's contents rather than by the slot count
// the file claims.
struct Mlip2Plan {
    std::int64_t species;       // S
    std::int64_t radial_funcs;  // R
    std::int64_t basis_size;    // B
    std::int64_t max_degree;    // D: the largest a + b + c of a basic moment, at least 0
    std::int64_t moment_slots;
    std::int64_t features;  // F = mapping length + 1
    bool repulsive;         // "RBChebyshev_repuls": distances below min_dist are raised to it
    std::vector<std::array<std::int32_t, 4>> times;  // {i, j, multiplier, k}, dense slots
    std::vector<std::int32_t> mapping;               // dense slots
};

Mlip2Plan make_mlip2_plan(const OfficialMtpModel& model);

// Per-thread buffers of both paths, sized by the first atom of a call and reused.
struct MtpScratch {
    std::vector<double> moments;
    std::vector<double> tensor;  // one channel's contribution, every rank
    std::vector<double> basis;
    std::vector<double> radial;
    std::vector<double> powers;  // r^n, x^n, y^n, z^n for n = 0 .. D

    std::size_t capacity_bytes() const { return scratch_bytes(moments, tensor, basis, radial, powers); }
};

// Row of one centre from the options: F values.
void mtp_options_atom(const MtpOptionsLayout& layout, const MtpCentre& centre, double* row, MtpScratch& scratch);

// Row of one centre of species position `centre_species` from a text potential: F values.
void mtp_mlip2_atom(const OfficialMtpModel& model, const Mlip2Plan& plan, const MtpCentre& centre,
                    std::int64_t centre_species, double* row, MtpScratch& scratch);

}  // namespace orbiquant
