// Fuzz target of the MLIP-4 reader: JSON syntax, the document schema, planning and
// compilation (with orthonormalisation when the document asks for it).

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "mtp/mlip4_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    orbiquant::NativeMtp4Model model;
    // Small work budgets keep every input well inside the per-input time limit.
    orbiquant::Mlip4LoadLimits limits;
    limits.plan_steps = std::int64_t(1) << 20;
    limits.gram_steps = std::int64_t(1) << 18;
    try {
        orbiquant::load_mlip4_json_text(model, text, limits);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return 0;
}
