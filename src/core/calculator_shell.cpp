#include "core/calculator_shell.hpp"

#include "core/futex.hpp"
#include "core/parallel.hpp"

namespace orbiquant {

namespace {

constexpr std::uint32_t held = 1, contended = 2;

std::uint32_t own_tag() { return fork_generation() << 2; }

}  // namespace

bool CalculatorMutex::try_lock() {
    const std::uint32_t mine = own_tag();
    std::uint32_t seen = word_.load(std::memory_order_relaxed);
    for (;;) {
        // Free, or held by a thread of an earlier process generation: nobody here releases it.
        if (seen != 0 && (seen & ~3u) == mine) return false;
        if (word_.compare_exchange_weak(seen, mine | held, std::memory_order_acquire, std::memory_order_relaxed)) {
            return true;
        }
    }
}

void CalculatorMutex::lock() {
    const std::uint32_t mine = own_tag();
    std::uint32_t seen = 0;
    if (word_.compare_exchange_strong(seen, mine | held, std::memory_order_acquire, std::memory_order_relaxed)) return;
    for (;;) {
        if (seen == 0 || (seen & ~3u) != mine) {
            // Taken as contended: a waiter may be asleep, so the unlock must wake one.
            if (word_.compare_exchange_weak(seen, mine | contended, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
                return;
            }
            continue;
        }
        if ((seen & 3u) == held &&
            !word_.compare_exchange_weak(seen, mine | contended, std::memory_order_relaxed)) {
            continue;
        }
        futex_wait(word_, mine | contended);
        seen = word_.load(std::memory_order_relaxed);
    }
}

void CalculatorMutex::unlock() {
    if ((word_.exchange(0, std::memory_order_release) & 3u) == contended) futex_wake(word_, 1);
}

}  // namespace orbiquant
