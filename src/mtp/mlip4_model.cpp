/*
 * Loads an MLIP-4 potential from JSON text into a NativeMtp4Model: the document is parsed, the
 * potential object located, and its species order, parameters, optional scaling, radial basis and
 * basis functions are read into a freshly allocated NativeMtp4ModelData. Basis functions are
 * validated one by one, sorted and deduplicated, then planned with add_basis_function and compiled
 * with compile_mtp4_plan, each under its own step budget from Mlip4LoadLimits. The parameter count
 * is checked last, since it depends on the labels, the radial basis size and data.outputs as they
 * stand after compilation. load_mlip4_json adds file reading and prefixes errors with the path.
 */
#include "mtp/mlip4_model.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/checked_math.hpp"
#include "core/fail.hpp"
#include "core/file_reading.hpp"
#include "mtp/mlip4_json.hpp"
#include "mtp/mlip4_plan.hpp"

namespace orbiquant {
namespace {

Mtp4BasisKey read_basis_function(const Mlip4JsonValue& value) {
    if (value.kind != Mlip4JsonValue::array_kind) fail("MLIP-4 mtp_basis entry must be an integer array");
    Mtp4BasisKey key;
    key.entries.reserve(value.array.size());
    for (const Mlip4JsonValue& v : value.array) key.entries.push_back(json_integer(v));
    const std::int64_t size = static_cast<std::int64_t>(key.entries.size());
    // The list must hold n(n+1) entries for some n ≥ 1, and n is found by solving n² + n = size
    // and rounding: 12 entries give sqrt(49) = 7, n = 3 and 3·4 = 12, which passes; 5 entries give
    // sqrt(21) ≈ 4.58, n = 2 and 2·3 ≠ 5, which fails; an empty list gives n = 0 and fails.
    const std::int64_t n = std::llround((std::sqrt(4.0 * static_cast<double>(size) + 1.0) - 1.0) / 2.0);
    if (n < 1 || n * (n + 1) != size) fail("MLIP-4 basis function has a nonsquare tensor matrix");
    // Negatives are refused before any label or matrix read, so the checks below see only
    // non-negative entries.
    for (std::int32_t e : key.entries) {
        if (e < 0) fail("MLIP-4 basis function contains a negative index");
    }
    // Bounds that keep planning finite and every child's components within reach.
    if (n > mtp4_max_basis_vertices) fail("MLIP-4 basis function has too many vertices");
    key.n = static_cast<std::int32_t>(n);
    // A label is a radial function index; the count of radial functions, one past the largest
    // label, must be an int32 too.
    for (int u = 0; u < key.n; ++u) {
        if (key.label(u) == 2147483647) fail("MLIP-4 basis function label must be less than 2147483647");
    }
    // Every row read through at() must match its column, and the sum of its off-diagonal entries
    // may not exceed its diagonal one: diagonal 2 with off-diagonals 1 and 1 passes, diagonal 1
    // with the same fails. The sum is kept in 64 bits so it cannot overflow.
    for (int r = 0; r < key.n; ++r) {
        std::int64_t contracted = 0;
        for (int c = 0; c < key.n; ++c) {
            if (key.at(r, c) != key.at(c, r)) fail("MLIP-4 basis function has an invalid contraction matrix");
            if (c != r) contracted += key.at(r, c);
        }
        if (contracted > key.at(r, r)) fail("MLIP-4 basis function has an invalid contraction matrix");
    }
    for (int r = 0; r < key.n; ++r) {
        if (key.at(r, r) > mtp4_max_tensor_rank) fail("MLIP-4 basis function rank is too large");
    }
    return key;
}

void check_parameter_length(const NativeMtp4ModelData& data) {
    const char* message = "MLIP-4 MTP params is shorter than the parsed descriptor basis";
    // One more than the largest label, in 64 bits: a label at the int32 maximum has no count.
    std::int64_t radial = 0;
    for (const Mtp4BasisKey& key : data.basis_functions) {
        for (int u = 0; u < key.n; ++u) radial = std::max<std::int64_t>(radial, std::int64_t(key.label(u)) + 1);
    }
    if (radial > 2147483647) fail(message);
    const std::int64_t s = data.species_count;
    // Required count is species² × radial functions × radial basis size + outputs + species: 2
    // species, labels up to 2 (3 radial functions), basis size 8 and 5 outputs need 4·3·8 + 5 + 2
    // = 103. An overflow anywhere gives the same message as too few parameters.
    std::int64_t need = 0;
    if (!checked_mul(s, s, need) || !checked_mul(need, radial, need) ||
        !checked_mul(need, data.radial_basis.basis_size, need) ||
        !checked_add(need, static_cast<std::int64_t>(data.outputs.size()), need) || !checked_add(need, s, need)) {
        fail(message);
    }
    if (static_cast<std::int64_t>(data.params.size()) < need) fail(message);
}

}  // namespace

void load_mlip4_json_text(NativeMtp4Model& model, const std::string& text, const Mlip4LoadLimits& limits) {
    const Mlip4JsonValue root = json_parse_document(text);
    const Mlip4JsonValue* document = &root;
    // A two-element array whose first element is a string is unwrapped to its second element; any
    // other top-level value must itself be the object.
    if (root.kind == Mlip4JsonValue::array_kind && root.array.size() == 2 &&
        root.array[0].kind == Mlip4JsonValue::string_kind) {
        document = &root.array[1];
    }
    if (document->kind != Mlip4JsonValue::object_kind) fail("MLIP-4 potential JSON must be an object or [class, object]");
    // The camel-case key wins; without it the snake-case key is required, so a document with
    // neither reports the missing 'pair_descriptor_pot'.
    const Mlip4JsonValue* potential = document->find("PairDescriptorPot");
    if (!potential) potential = &json_get_member(*document, "pair_descriptor_pot");
    const Mlip4JsonValue& basis = json_get_member(*potential, "mtp_basis");

    // The errors raised before this line leave the model's previous data in place; later ones
    // leave a partly filled NativeMtp4ModelData behind.
    model.data = std::make_unique<NativeMtp4ModelData>();
    NativeMtp4ModelData& data = *model.data;

    // json_elements reads a non-array as empty, so a species_order or params that is not an array
    // gives zero species or parameters rather than an error.
    for (const Mlip4JsonValue& v : json_elements(json_get_member(*potential, "species_order"))) {
        data.species_order.push_back(json_integer(v));
    }
    data.species_count = static_cast<std::int32_t>(data.species_order.size());
    for (const Mlip4JsonValue& v : json_elements(json_get_member(*potential, "params"))) {
        data.params.push_back(json_number(v));
    }
    // hypers is optional; only its first element, when there is one, sets scaling, which otherwise
    // keeps its default.
    if (const Mlip4JsonValue* hypers = potential->find("hypers")) {
        if (!json_elements(*hypers).empty()) data.scaling = json_number(json_elements(*hypers)[0]);
    }
    const Mlip4JsonValue& radial = json_get_member(*potential, "radial_basis");
    if (radial.kind != Mlip4JsonValue::array_kind || radial.array.size() != 2) fail("invalid MLIP-4 radial_basis JSON");
    const std::string& class_name = json_string(radial.array[0]);
    const Mlip4JsonValue& radial_params = radial.array[1];
    const std::int32_t basis_size = json_integer(json_get_member(radial_params, "basis_size"));
    build_mtp4_radial_basis(class_name, basis_size, radial_params, data.radial_basis);

    data.is_orth = json_boolean(json_get_member(basis, "is_orth"));
    for (const Mlip4JsonValue& v : json_elements(json_get_member(basis, "basis_functions"))) {
        data.basis_functions.push_back(read_basis_function(v));
    }
    // Sorting makes equal keys adjacent so unique can drop repeats, and planning then runs in
    // sorted order whatever the document order was.
    std::sort(data.basis_functions.begin(), data.basis_functions.end());
    data.basis_functions.erase(std::unique(data.basis_functions.begin(), data.basis_functions.end()),
                               data.basis_functions.end());
    // One budget object is shared by every add_basis_function call, so plan_steps bounds planning
    // of the whole basis, not of each function.
    Mtp4WorkBudget plan_budget{0, limits.plan_steps, "MLIP-4 basis is too large to plan"};
    for (const Mtp4BasisKey& key : data.basis_functions) add_basis_function(data, key, &plan_budget);
    Mtp4WorkBudget gram_budget{0, limits.gram_steps, "MLIP-4 basis is too large to orthonormalise"};
    compile_mtp4_plan(data, &gram_budget);
    check_parameter_length(data);
}

std::string read_mlip4_file(const std::string& path, std::int64_t max_bytes) {
    // A negative max_bytes is clamped to zero before the unsigned conversion.
    FileText file = read_regular_file(path, static_cast<std::uint64_t>(std::max<std::int64_t>(max_bytes, 0)));
    if (file.status == FileReadStatus::too_large) {
        throw std::invalid_argument("MLIP-4 JSON potential '" + path + "' is larger than " +
                                    std::to_string(max_bytes) + " bytes");
    }
    if (file.status != FileReadStatus::ok) throw std::invalid_argument("cannot open MLIP-4 JSON potential '" + path + "'");
    return std::move(file.text);
}

void load_mlip4_json(NativeMtp4Model& model, const std::string& path) {
    const std::string text = read_mlip4_file(path, mlip4_max_file_bytes);
    // Only std::invalid_argument is rewrapped with the path; exceptions of other types propagate
    // unchanged.
    try {
        load_mlip4_json_text(model, text);
    } catch (const std::invalid_argument& e) {
        // Named as the text reader names its file.
        throw std::invalid_argument("invalid MLIP-4 MTP potential '" + path + "': " + e.what());
    }
}

}  // namespace orbiquant
