#pragma once
// Reading a moment tensor potential from a file: format detection, and the strict reader
// of the text format (version 1.1.0).

#include <cstddef>
#include <cstdint>
#include <string>

#include "mtp/mtp_model.hpp"

namespace orbiquant {

// A text potential is read whole into memory; anything larger is refused before parsing.
constexpr std::size_t mlip2_max_file_bytes = std::size_t(64) << 20;

// Largest a + b + c of a basic moment: the per-neighbour power tables are sized by it.
constexpr std::int64_t mlip2_max_exponent_sum = 64;

// std::invalid_argument "invalid MLIP-2 MTP potential '<path>': <message>".
[[noreturn]] void throw_mtp_format_error(const std::string& path, const std::string& message);

// Fills a fresh model from the file at `path` (text, or JSON when the first non-blank
// character is '{' or '['), or throws std::invalid_argument.
void load_mtp_potential(OfficialMtpModel& model, const std::string& path);

// The text grammar applied to `size` bytes already in memory; `path` names them in messages.
void parse_mlip2_potential(OfficialMtpModel& model, const std::string& path, const char* text,
                           std::size_t size);

}  // namespace orbiquant
