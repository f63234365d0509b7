#pragma once
// Freed blocks kept for the next allocations of about their size, and the mapped blocks of
// large result arrays. The C library returns large blocks to the system when they are freed, so
// a loop of calls would fault its results' pages in afresh on every call, each page zeroed by the
// kernel first (a sixth of a call or more for a graph of 13,824 atoms at 6 A). What is kept is
// bounded in bytes and in blocks; the oldest blocks are released to make room.

#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace orbiquant {

class BlockCache {
public:
    static constexpr std::size_t kMaxBlocks = 16;
    using Release = void (*)(void* owner, void* data, std::size_t bytes);

    // Blocks of at least min_bytes and below below_bytes, at most max_bytes of them in all.
    // `release` frees a block the cache drops (called with the cache's lock held).
    BlockCache(std::size_t min_bytes, std::size_t below_bytes, std::size_t max_bytes, Release release,
               void* owner = nullptr);
    ~BlockCache();  // releases the kept blocks
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;

    // A kept block of at least `size` bytes and at most half as many more (the smallest such,
    // the oldest of equals), or null. It is then the caller's again.
    void* take(std::size_t size);
    // True when the block of `bytes` bytes is kept (it is then no longer the caller's); false
    // when it is not of a size this cache keeps.
    bool keep(void* data, std::size_t bytes);

    std::size_t bytes() const;
    std::size_t blocks() const;

private:
    struct Block {
        void* data;
        std::size_t bytes;
    };
    const std::size_t min_bytes_, below_bytes_, max_bytes_;
    const Release release_;
    void* const owner_;
    mutable std::mutex mutex_;
    Block blocks_[kMaxBlocks] = {};  // oldest first
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
};

// Blocks of whole huge pages (2 MiB), mapped on huge-page boundaries and advised for huge pages:
// a large result written by many threads takes a few huge-page faults, each by the thread that
// writes there. Freed blocks are kept for the next of about their size, up to max_kept_bytes;
// the others are unmapped at once, so that memory returns to the system when the arrays go.
class HugePageBlocks {
public:
    static constexpr std::size_t kPage = std::size_t(2) << 20;

    explicit HugePageBlocks(std::size_t max_kept_bytes);
    ~HugePageBlocks();  // unmaps the kept blocks; blocks still allocated stay the callers'
    HugePageBlocks(const HugePageBlocks&) = delete;
    HugePageBlocks& operator=(const HugePageBlocks&) = delete;

    // A block of at least `size` bytes (kPage or more) starting on a huge page, or null when the
    // system has no memory for it.
    void* allocate(std::size_t size);
    // True when `data` is a block mapped here: allocated, or released and kept.
    bool owns(const void* data) const;
    // The owned block's contents, as far as both sizes go, in a block of `size` bytes (from the
    // C library's heap below kPage), the old block released; null with the old block as it was
    // when there is no memory.
    void* reallocate(void* data, std::size_t size);
    // An owned block freed: kept for the next allocation, or unmapped.
    void release(void* data);

    std::size_t kept_bytes() const { return kept_.bytes(); }
    std::size_t mapped_bytes() const;  // kept and allocated

private:
    static void unmap(void* owner, void* data, std::size_t bytes);
    std::size_t size_of(const void* data) const;  // 0 when not owned

    mutable std::mutex mutex_;
    std::unordered_map<const void*, std::size_t> sizes_;  // every mapped block, kept ones too
    std::size_t mapped_ = 0;
    BlockCache kept_;  // last: destroyed first, while the map is alive
};

}  // namespace orbiquant
