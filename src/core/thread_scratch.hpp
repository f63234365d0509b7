#pragma once
// Per-thread scratch kept between items and calls, within a byte budget.
//
// A scratch type is any default-constructible struct with a member
//     std::size_t capacity_bytes() const;
// (the bytes its containers hold; `scratch_bytes(...)` adds them up). Each thread has one
// instance per type. A ScratchLease hands it out; when the outermost lease of a thread ends
// and the instance holds more than the budget, its storage is released, so a huge call does
// not leave its buffers resident while a steady stream of ordinary calls faults nothing in.

#include <cstddef>
#include <vector>

namespace orbiquant {

// Storage one scratch instance may keep per thread after a use.
constexpr std::size_t thread_scratch_budget_bytes = std::size_t(32) << 20;

template <class T, class A>
std::size_t scratch_bytes(const std::vector<T, A>& v) {
    return v.capacity() * sizeof(T);
}

template <class First, class... Rest>
std::size_t scratch_bytes(const First& first, const Rest&... rest) {
    if constexpr (sizeof...(rest) == 0) {
        return scratch_bytes(first);
    } else {
        return scratch_bytes(first) + scratch_bytes(rest...);
    }
}

template <class Scratch>
class ScratchLease {
public:
    explicit ScratchLease(std::size_t budget_bytes = thread_scratch_budget_bytes)
        : state_(thread_state()), budget_(budget_bytes) {
        ++state_.depth;
    }
    ~ScratchLease() {
        // Only the outermost lease trims: an inner one may still be referenced by its caller.
        if (--state_.depth == 0 && state_.scratch.capacity_bytes() > budget_) state_.scratch = Scratch();
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

    Scratch& operator*() const { return state_.scratch; }
    Scratch* operator->() const { return &state_.scratch; }

private:
    struct State {
        Scratch scratch;
        int depth = 0;
    };
    static State& thread_state() {
        thread_local State state;
        return state;
    }

    State& state_;
    std::size_t budget_;
};

}  // namespace orbiquant
