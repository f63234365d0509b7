// Fuzz target of the NEP model reader: any bytes either parse into a consistent model or
// raise one of the reader's exceptions. A model that parses is also run through the
// descriptor kernel on a small fixed neighbour list, so that sizes taken from the file
// cannot make the kernel or its workspace read or write out of bounds.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>
#include <vector>

#include "core/neighbor_list.hpp"
#include "nep/nep_descriptor.hpp"
#include "nep/nep_model.hpp"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// Every stored value came from a token of its own, so the model can never hold more values
// than the input has bytes: storage stays proportional to the input.
void check_model(const orbiquant::NepModel& m, std::size_t input_bytes) {
    const std::size_t T = static_cast<std::size_t>(m.n_types);
    const std::size_t radial = (std::size_t(m.n_max_radial) + 1) * (std::size_t(m.basis_size_radial) + 1) * T * T;
    const std::size_t angular = (std::size_t(m.n_max_angular) + 1) * (std::size_t(m.basis_size_angular) + 1) * T * T;
    check(m.version >= 3 && m.version <= 5 && T > 0 && m.species.size() == T);
    check(m.l_max >= 0 && m.l_max <= 8 && m.descriptor_dimension >= 1 && m.descriptor_dimension <= 256);
    check(m.radial_coefficients.size() == radial && m.pair_radial_coefficients.size() == radial);
    check(m.angular_coefficients.size() == angular && m.pair_angular_coefficients.size() == angular);
    check(m.pair_radial_cutoffs.size() == T * T && m.pair_angular_cutoffs.size() == T * T);
    check(m.descriptor_scales.size() == static_cast<std::size_t>(m.descriptor_dimension));
    check(radial + angular + m.descriptor_scales.size() <= input_bytes);
}

// Three atoms of type 0 and the last type: neighbours inside and outside the cutoffs, one
// on top of the centre.
void run_kernel(const orbiquant::NepModel& m) {
    orbiquant::NeighborList list;
    list.cutoff = 10.0;
    list.row_offsets = {0, 4, 6, 6};
    list.neighbors = {0, 1, 2, 1, 0, 1};
    const double r = m.radial_cutoff;
    list.vectors = {0, 0, 0, 0.3 * r, 0.1, -0.2, 0, 0, 0.99 * r, 1.5 * r, 0, 0, -0.3 * r, -0.1, 0.2, 0, 0, 0};
    for (std::size_t e = 0; e < list.neighbors.size(); ++e) {
        const double* v = list.vectors.data() + 3 * e;
        list.distances_squared.push_back((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
    }
    const std::int32_t last = m.n_types - 1;
    const std::int32_t types[3] = {0, last, last};
    const std::size_t D = static_cast<std::size_t>(m.descriptor_dimension);
    std::vector<double> out(3 * D + 2, -7.0);
    orbiquant::NepWorkspace workspace;
    workspace.prepare(m);
    for (std::int64_t i = 0; i < 3; ++i) {
        orbiquant::compute_nep_atom_descriptor(m, list, types, orbiquant::ListRow(i), orbiquant::BatchAtom(i),
                                               out.data() + 1, workspace);
    }
    check(out.front() == -7.0 && out.back() == -7.0);  // nothing outside the rows
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orbiquant::NepReadLimits limits;
    limits.max_line_bytes = 1 << 16;
    try {
        const auto model =
            orbiquant::parse_nep_model(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz", limits);
        check_model(*model, size);
        run_kernel(*model);
    } catch (const std::exception&) {
        // Refusing the input is the reader's job; only crashes and sanitizer reports count.
    }
    return 0;
}
