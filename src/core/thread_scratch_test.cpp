#include "core/thread_scratch.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace orbiquant {
namespace {

constexpr std::size_t kib = 1024;
constexpr std::size_t mib = kib * kib;

// Each test has a scratch type of its own, so that no other test's thread state is seen.
template <int Tag>
struct Bytes {
    std::vector<char> data;
    std::size_t capacity_bytes() const { return scratch_bytes(data); }
};

TEST(ScratchLease, OutermostLeaseTrimsStorageAboveItsBudget) {
    {
        const ScratchLease<Bytes<0>> lease(kib);
        lease->data.resize(mib);
    }
    const ScratchLease<Bytes<0>> next(kib);
    EXPECT_EQ(next->data.capacity(), 0u);
}

TEST(ScratchLease, StorageWithinTheBudgetIsKeptForTheNextLease) {
    {
        const ScratchLease<Bytes<1>> lease(kib);
        lease->data.resize(kib);
    }
    const ScratchLease<Bytes<1>> next(kib);
    EXPECT_GE(next->data.capacity(), kib);
}

TEST(ScratchLease, NoTrimWhileAnOuterLeaseLives) {
    {
        const ScratchLease<Bytes<2>> outer(kib);
        {
            const ScratchLease<Bytes<2>> inner(kib);
            inner->data.resize(mib);
        }
        // The outer lease may still hold references into the storage.
        EXPECT_GE(outer->data.capacity(), mib);
        const ScratchLease<Bytes<2>> again(kib);
        EXPECT_GE(again->data.capacity(), mib);
    }
    const ScratchLease<Bytes<2>> next(kib);
    EXPECT_EQ(next->data.capacity(), 0u);
}

TEST(ScratchBytes, AddsTheCapacityOfEveryContainer) {
    std::vector<double> a;
    a.reserve(3);
    std::vector<int> b;
    b.reserve(5);
    EXPECT_EQ(scratch_bytes(a, b), a.capacity() * sizeof(double) + b.capacity() * sizeof(int));
}

}  // namespace
}  // namespace orbiquant
