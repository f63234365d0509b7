#include "core/block_cache.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace orbiquant {
namespace {

constexpr std::size_t kib = 1024;
constexpr std::size_t mib = kib * kib;

// Blocks of the tests are plain heap blocks of the size they are kept with.
void free_block(void*, void* data, std::size_t) { std::free(data); }
void* block(std::size_t bytes) { return std::malloc(bytes); }

TEST(BlockCache, TakesTheSmallestKeptBlockOfAboutTheSize) {
    BlockCache cache(64 * kib, 1024 * kib, 4096 * kib, &free_block);
    void* a = block(128 * kib);
    void* b = block(96 * kib);
    void* c = block(512 * kib);
    ASSERT_TRUE(cache.keep(a, 128 * kib));
    ASSERT_TRUE(cache.keep(b, 96 * kib));
    ASSERT_TRUE(cache.keep(c, 512 * kib));
    EXPECT_EQ(cache.blocks(), 3u);
    EXPECT_EQ(cache.bytes(), (128 + 96 + 512) * kib);
    // 90 KiB fits in both a and b: the smaller one; 300 KiB fits in none within half as much
    // again (c is more than 450 KiB), nor does anything below the sizes the cache keeps.
    EXPECT_EQ(cache.take(90 * kib), b);
    EXPECT_EQ(cache.take(300 * kib), nullptr);
    EXPECT_EQ(cache.take(10), nullptr);
    EXPECT_EQ(cache.take(90 * kib), a);
    EXPECT_EQ(cache.take(400 * kib), c);
    EXPECT_EQ(cache.take(400 * kib), nullptr);
    EXPECT_EQ(cache.blocks(), 0u);
    EXPECT_EQ(cache.bytes(), 0u);
    std::free(a);
    std::free(b);
    std::free(c);
}

TEST(BlockCache, ReleasesTheOldestToStayWithinItsBytesAndBlocks) {
    BlockCache cache(64 * kib, 1024 * kib, 350 * kib, &free_block);
    std::vector<void*> kept;
    for (int k = 0; k < 4; ++k) {
        kept.push_back(block(100 * kib));
        ASSERT_TRUE(cache.keep(kept.back(), 100 * kib));
    }
    // The first was released to make room for the fourth.
    EXPECT_EQ(cache.blocks(), 3u);
    EXPECT_EQ(cache.bytes(), 300 * kib);
    EXPECT_EQ(cache.take(100 * kib), kept[1]);
    EXPECT_EQ(cache.take(100 * kib), kept[2]);
    EXPECT_EQ(cache.take(100 * kib), kept[3]);
    EXPECT_EQ(cache.take(100 * kib), nullptr);
    for (int k = 1; k < 4; ++k) std::free(kept[static_cast<std::size_t>(k)]);

    // Blocks outside the sizes kept, or larger than the whole bound, are refused, and the kept
    // ones stay.
    void* small = block(16 * kib);
    void* first = block(100 * kib);
    void* large = block(400 * kib);
    EXPECT_FALSE(cache.keep(nullptr, 100 * kib));
    EXPECT_FALSE(cache.keep(small, 16 * kib));
    ASSERT_TRUE(cache.keep(first, 100 * kib));
    EXPECT_FALSE(cache.keep(large, 400 * kib));
    EXPECT_EQ(cache.blocks(), 1u);
    std::free(small);
    std::free(large);

    // At most kMaxBlocks blocks, however small; the destructor frees what is kept.
    BlockCache counted(64 * kib, 1024 * kib, 1u << 30, &free_block);
    for (std::size_t k = 0; k <= BlockCache::kMaxBlocks; ++k) ASSERT_TRUE(counted.keep(block(64 * kib), 64 * kib));
    EXPECT_EQ(counted.blocks(), BlockCache::kMaxBlocks);
}

TEST(HugePageBlocks, MapsWholeHugePagesOnTheirBoundariesAndKeepsFreedOnes) {
    HugePageBlocks blocks(10 * mib);
    auto* a = static_cast<char*>(blocks.allocate(3 * mib));
    auto* b = static_cast<char*>(blocks.allocate(2 * mib));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % HugePageBlocks::kPage, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % HugePageBlocks::kPage, 0u);
    EXPECT_EQ(blocks.mapped_bytes(), 6 * mib);
    EXPECT_TRUE(blocks.owns(a) && blocks.owns(b));
    int on_stack = 0;
    EXPECT_FALSE(blocks.owns(&on_stack) || blocks.owns(a + 64) || blocks.owns(nullptr));
    std::memset(a, 7, 4 * mib);  // the whole mapping is writable
    std::memset(b, 9, 2 * mib);

    // A freed block is kept and given to the next allocation of about its size.
    blocks.release(a);
    EXPECT_EQ(blocks.kept_bytes(), 4 * mib);
    EXPECT_EQ(blocks.mapped_bytes(), 6 * mib);
    EXPECT_EQ(blocks.allocate(3 * mib + 5), a);
    EXPECT_EQ(a[4 * mib - 1], 7);  // not faulted in again: the old bytes are still there
    EXPECT_EQ(blocks.kept_bytes(), 0u);
    // Sizes are whole pages: 2.5 MiB takes a kept 4 MiB block (1.6 times as many bytes).
    blocks.release(a);
    EXPECT_EQ(blocks.allocate(5 * mib / 2), a);

    // Grown, the contents move to a larger block and the old one is kept; shrunk within half
    // of it, the block stays; shrunk below a huge page, the contents move to the heap.
    auto* grown = static_cast<char*>(blocks.reallocate(b, 6 * mib));
    ASSERT_NE(grown, nullptr);
    EXPECT_NE(grown, b);
    EXPECT_EQ(grown[2 * mib - 1], 9);
    EXPECT_EQ(blocks.kept_bytes(), 2 * mib);
    EXPECT_EQ(blocks.reallocate(grown, 5 * mib), grown);
    auto* heap = static_cast<char*>(blocks.reallocate(grown, 1000));
    ASSERT_NE(heap, nullptr);
    EXPECT_FALSE(blocks.owns(heap));
    EXPECT_EQ(heap[999], 9);
    std::free(heap);
    EXPECT_EQ(blocks.kept_bytes(), 8 * mib);

    // Beyond the bound, the oldest kept blocks are unmapped; a block larger than the bound is
    // unmapped at once.
    void* c = blocks.allocate(7 * mib);
    blocks.release(c);
    EXPECT_LE(blocks.kept_bytes(), 10 * mib);
    EXPECT_EQ(blocks.mapped_bytes(), 4 * mib + blocks.kept_bytes());
    void* d = blocks.allocate(12 * mib);
    blocks.release(d);
    EXPECT_FALSE(blocks.owns(d));
    blocks.release(a);
    EXPECT_LE(blocks.kept_bytes(), 10 * mib);
    EXPECT_EQ(blocks.mapped_bytes(), blocks.kept_bytes());
}

}  // namespace
}  // namespace orbiquant
