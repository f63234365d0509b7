#pragma once
// Waiting on a 32-bit word (Linux futexes), for the runtime's sleeps and the calculator lock.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace orbiquant {

// Sleeps while `word` holds `expected` (or until woken, or spuriously); with `timeout` also until
// that much time has passed. True unless the timeout passed.
inline bool futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec* timeout = nullptr) {
    const long r = syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout,
                           nullptr, 0);
    return !(r != 0 && errno == ETIMEDOUT);
}

// Wakes up to `count` threads sleeping on `word`.
inline void futex_wake(std::atomic<std::uint32_t>& word, int count) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace orbiquant
