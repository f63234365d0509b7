#pragma once
// Options of the NEP calculator: plain values with defaults, validated by the
// calculator that reads them.

#include <string>

namespace orbiquant {

struct NepOptions {
    std::string model_path;
    int num_threads = 0;
};

}  // namespace orbiquant
