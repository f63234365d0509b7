#include "core/parallel.hpp"

#include <algorithm>
#include <thread>

namespace orbiquant {

int max_thread_count() {
    static const int cap = [] {
        const unsigned hw = std::thread::hardware_concurrency();
        return std::max(256, 4 * static_cast<int>(std::min(hw, 4096u)));
    }();
    return cap;
}

int resolve_thread_count(int requested) {
    if (requested > 0) return std::min(requested, max_thread_count());
    return std::max(1, omp_get_max_threads());
}

}  // namespace orbiquant
