#pragma once
// The error of invalid input, options and file contents: std::invalid_argument with a
// fixed message (ValueError in Python).

#include <stdexcept>

namespace orbiquant {

[[noreturn]] inline void fail(const char* message) { throw std::invalid_argument(message); }

}  // namespace orbiquant
