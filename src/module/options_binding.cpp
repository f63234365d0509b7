// The six option classes: a constructor and every field as a read-write attribute.

#include <pybind11/stl.h>

#include "local/acsf_options.hpp"
#include "local/c00psmlff_options.hpp"
#include "local/soap_options.hpp"
#include "local/soap_turbo_options.hpp"
#include "mtp/mtp_options.hpp"
#include "nep/nep_options.hpp"
#include "module/registration.hpp"

namespace orbiquant {

namespace py = pybind11;

// Appends a read-write attribute whose Python name is the stringized field name, so renaming a
// field renames the attribute as well.
#define ORBIQUANT_FIELD(Record, name) .def_readwrite(#name, &Record::name)

// Registers six option classes. Each gets a no-argument constructor that yields the member
// defaults. Nothing here checks that a record's fields are all listed, so a field added to a
// record stays hidden from Python until a line for it is added here.
void register_option_classes(py::module_& m) {
    // Vector fields convert through pybind11/stl.h, which copies. Reading opts.species gives a new
    // Python list, so appending to that list leaves the record unchanged. Assigning a whole list
    // replaces the field.
    py::class_<SoapOptions>(m, "SoapOptions")
        .def(py::init<>())
        ORBIQUANT_FIELD(SoapOptions, species)
        ORBIQUANT_FIELD(SoapOptions, r_cut)
        ORBIQUANT_FIELD(SoapOptions, n_max)
        ORBIQUANT_FIELD(SoapOptions, l_max)
        ORBIQUANT_FIELD(SoapOptions, sigma)
        ORBIQUANT_FIELD(SoapOptions, radial_basis)
        ORBIQUANT_FIELD(SoapOptions, alphas)
        ORBIQUANT_FIELD(SoapOptions, betas)
        ORBIQUANT_FIELD(SoapOptions, radial_grid)
        ORBIQUANT_FIELD(SoapOptions, radial_weights)
        ORBIQUANT_FIELD(SoapOptions, radial_values)
        ORBIQUANT_FIELD(SoapOptions, weighting_function)
        ORBIQUANT_FIELD(SoapOptions, weighting_has_w0)
        ORBIQUANT_FIELD(SoapOptions, weighting_has_function)
        ORBIQUANT_FIELD(SoapOptions, weighting_r0)
        ORBIQUANT_FIELD(SoapOptions, weighting_c)
        ORBIQUANT_FIELD(SoapOptions, weighting_d)
        ORBIQUANT_FIELD(SoapOptions, weighting_m)
        ORBIQUANT_FIELD(SoapOptions, weighting_threshold)
        ORBIQUANT_FIELD(SoapOptions, weighting_w0)
        ORBIQUANT_FIELD(SoapOptions, species_weights)
        ORBIQUANT_FIELD(SoapOptions, compression)
        ORBIQUANT_FIELD(SoapOptions, inner_average)
        ORBIQUANT_FIELD(SoapOptions, outer_average)
        ORBIQUANT_FIELD(SoapOptions, num_threads);

    // Bool fields become Python bool attributes, and double fields become float attributes.
    py::class_<C00PSMlffOptions>(m, "C00PSMlffOptions")
        .def(py::init<>())
        ORBIQUANT_FIELD(C00PSMlffOptions, species)
        ORBIQUANT_FIELD(C00PSMlffOptions, r_cut)
        ORBIQUANT_FIELD(C00PSMlffOptions, n_radial)
        ORBIQUANT_FIELD(C00PSMlffOptions, l_max)
        ORBIQUANT_FIELD(C00PSMlffOptions, cutoff_function)
        ORBIQUANT_FIELD(C00PSMlffOptions, include_radial)
        ORBIQUANT_FIELD(C00PSMlffOptions, include_angular)
        ORBIQUANT_FIELD(C00PSMlffOptions, normalize_radial)
        ORBIQUANT_FIELD(C00PSMlffOptions, normalize_angular)
        ORBIQUANT_FIELD(C00PSMlffOptions, super_vector)
        ORBIQUANT_FIELD(C00PSMlffOptions, radial_weight)
        ORBIQUANT_FIELD(C00PSMlffOptions, angular_weight)
        ORBIQUANT_FIELD(C00PSMlffOptions, exclude_self_interaction)
        ORBIQUANT_FIELD(C00PSMlffOptions, num_threads);

    // compression is a std::string in this record, so the attribute takes and returns a Python str
    // rather than an int as in SoapOptions.
    py::class_<SoapTurboOptions>(m, "SoapTurboOptions")
        .def(py::init<>())
        ORBIQUANT_FIELD(SoapTurboOptions, species)
        ORBIQUANT_FIELD(SoapTurboOptions, alpha_max)
        ORBIQUANT_FIELD(SoapTurboOptions, central_species)
        ORBIQUANT_FIELD(SoapTurboOptions, atom_sigma_r)
        ORBIQUANT_FIELD(SoapTurboOptions, atom_sigma_r_scaling)
        ORBIQUANT_FIELD(SoapTurboOptions, atom_sigma_t)
        ORBIQUANT_FIELD(SoapTurboOptions, atom_sigma_t_scaling)
        ORBIQUANT_FIELD(SoapTurboOptions, amplitude_scaling)
        ORBIQUANT_FIELD(SoapTurboOptions, central_weight)
        ORBIQUANT_FIELD(SoapTurboOptions, l_max)
        ORBIQUANT_FIELD(SoapTurboOptions, rcut_hard)
        ORBIQUANT_FIELD(SoapTurboOptions, rcut_soft)
        ORBIQUANT_FIELD(SoapTurboOptions, nf)
        ORBIQUANT_FIELD(SoapTurboOptions, radial_enhancement)
        ORBIQUANT_FIELD(SoapTurboOptions, basis)
        ORBIQUANT_FIELD(SoapTurboOptions, compression)
        ORBIQUANT_FIELD(SoapTurboOptions, num_threads);

    // The n_g counts are std::int64_t, so a Python int outside that range fails conversion on
    // assignment.
    py::class_<AcsfOptions>(m, "AcsfOptions")
        .def(py::init<>())
        ORBIQUANT_FIELD(AcsfOptions, species)
        ORBIQUANT_FIELD(AcsfOptions, r_cut)
        ORBIQUANT_FIELD(AcsfOptions, g2_params)
        ORBIQUANT_FIELD(AcsfOptions, g3_params)
        ORBIQUANT_FIELD(AcsfOptions, g4_params)
        ORBIQUANT_FIELD(AcsfOptions, g5_params)
        ORBIQUANT_FIELD(AcsfOptions, n_g2)
        ORBIQUANT_FIELD(AcsfOptions, n_g3)
        ORBIQUANT_FIELD(AcsfOptions, n_g4)
        ORBIQUANT_FIELD(AcsfOptions, n_g5)
        ORBIQUANT_FIELD(AcsfOptions, num_threads);

    // potential_path is stored as given; this class neither reads nor checks the file.
    py::class_<MtpOptions>(m, "MtpOptions")
        .def(py::init<>())
        ORBIQUANT_FIELD(MtpOptions, species)
        ORBIQUANT_FIELD(MtpOptions, potential_path)
        ORBIQUANT_FIELD(MtpOptions, min_dist)
        ORBIQUANT_FIELD(MtpOptions, max_dist)
        ORBIQUANT_FIELD(MtpOptions, radial_basis_size)
        ORBIQUANT_FIELD(MtpOptions, radial_funcs_count)
        ORBIQUANT_FIELD(MtpOptions, max_rank)
        ORBIQUANT_FIELD(MtpOptions, num_threads);

    // Both NepOptions fields are exposed, in record order.
    py::class_<NepOptions>(m, "NepOptions")
        .def(py::init<>())
        ORBIQUANT_FIELD(NepOptions, model_path)
        ORBIQUANT_FIELD(NepOptions, num_threads);
}

#undef ORBIQUANT_FIELD

}  // namespace orbiquant
