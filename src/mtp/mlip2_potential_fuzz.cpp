// Fuzz target of the text potential reader: any bytes either load or fail with
// std::invalid_argument, never crash, and never claim memory beyond what the bytes can
// describe. A loaded model is also evaluated on a small fixed environment, so that every
// index the reader let through is exercised by the kernel.

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/neighbor_list.hpp"
#include "mtp/mlip2_potential.hpp"
#include "mtp/mtp_kernels.hpp"

namespace {

using namespace orbiquant;

// Centre 0 with its own home entry, a neighbour of the first and one of the last species,
// an atom outside the species list, and a periodic image of the centre.
NeighborList small_list() {
    NeighborList list;
    list.row_offsets = {0, 5, 5, 5, 5};
    list.neighbors = {0, 1, 2, 3, 0};
    list.shifts = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
    list.vectors = {0.0, 0.0, 0.0, 0.3, -0.2, 0.1, 1.7, 0.4, -0.9, -1.1, 0.5, 0.2, 2.5, 0.0, 0.0};
    for (std::size_t k = 0; k < 5; ++k) {
        const double* v = list.vectors.data() + 3 * k;
        list.distances_squared.push_back((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
    }
    return list;
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    OfficialMtpModel model;
    try {
        parse_mlip2_potential(model, "fuzz.mtp", reinterpret_cast<const char*>(data), size);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    // Every stored value took at least one byte of the input.
    check(model.radial_coeffs.size() <= size && model.alpha_index_basic.size() <= size &&
          model.alpha_index_times.size() <= size && model.alpha_moment_mapping.size() <= size);
    const Mlip2Plan plan = make_mlip2_plan(model);
    check(plan.moment_slots <= static_cast<std::int64_t>(4 * size) && plan.max_degree <= mlip2_max_exponent_sum);

    static const NeighborList list = small_list();
    const std::int32_t species[4] = {0, 0, static_cast<std::int32_t>(model.species_count - 1), -1};
    MtpScratch scratch;
    std::vector<double> row(static_cast<std::size_t>(plan.features));
    for (std::int64_t centre_species : {std::int64_t(0), std::int64_t(model.species_count - 1)}) {
        const MtpCentre centre{neighbors_of(list, 0), 0, species};
        mtp_mlip2_atom(model, plan, centre, centre_species, row.data(), scratch);
        check(row[0] == 1.0);
    }
    return 0;
}
