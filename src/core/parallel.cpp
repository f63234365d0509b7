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

#include <cstring>

namespace orbiquant {

void parallel_copy(void* destination, const void* source, std::size_t bytes, int threads) {
    constexpr std::size_t chunk = std::size_t(1) << 20;
    if (bytes == 0) return;
    if (threads <= 1 || bytes < 4 * chunk) {
        std::memcpy(destination, source, bytes);
        return;
    }
    const std::int64_t pieces = static_cast<std::int64_t>((bytes + chunk - 1) / chunk);
    parallel_for_static(pieces, threads, [&](std::int64_t p) {
        const std::size_t at = static_cast<std::size_t>(p) * chunk;
        std::memcpy(static_cast<char*>(destination) + at, static_cast<const char*>(source) + at,
                    std::min(chunk, bytes - at));
    });
}

}  // namespace orbiquant
