/*
 * Keeps freed blocks for reuse and maps huge-page-aligned blocks that can be handed back to it.
 * BlockCache holds at most kMaxBlocks blocks in an array ordered oldest first, under its own
 * mutex. HugePageBlocks records every mapped block in sizes_, whether allocated or kept, and
 * passes freed blocks to its BlockCache. When the cache drops a block, it calls unmap while
 * holding the cache lock, and unmap then takes the map lock; no path takes the two locks the other
 * way round.
 */
#include "core/block_cache.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace orbiquant {

BlockCache::BlockCache(std::size_t min_bytes, std::size_t below_bytes, std::size_t max_bytes, Release release,
                       void* owner)
    : min_bytes_(min_bytes), below_bytes_(below_bytes), max_bytes_(max_bytes), release_(release), owner_(owner) {}

BlockCache::~BlockCache() {
    for (std::size_t k = 0; k < count_; ++k) release_(owner_, blocks_[k].data, blocks_[k].bytes);
}

void* BlockCache::take(std::size_t size) {
    if (size < min_bytes_ || size >= below_bytes_) return nullptr;
    const std::lock_guard<std::mutex> lock(mutex_);
    std::size_t best = count_;
    for (std::size_t k = 0; k < count_; ++k) {
        // Fit rule: the block may exceed the request by at most half of it. For 90 KiB, a 128 KiB
        // block (38 KiB over) fits, while for 300 KiB a 512 KiB block (212 over 150) does not. The
        // strict < keeps the oldest of equal sizes.
        if (blocks_[k].bytes >= size && blocks_[k].bytes - size <= size / 2 &&
            (best == count_ || blocks_[k].bytes < blocks_[best].bytes)) {
            best = k;
        }
    }
    if (best == count_) return nullptr;
    void* data = blocks_[best].data;
    bytes_ -= blocks_[best].bytes;
    // Shifting down keeps the rest oldest first, which keep relies on when it drops from the
    // front.
    for (std::size_t k = best + 1; k < count_; ++k) blocks_[k - 1] = blocks_[k];
    --count_;
    return data;
}

bool BlockCache::keep(void* data, std::size_t bytes) {
    if (data == nullptr || bytes < min_bytes_ || bytes >= below_bytes_ || bytes > max_bytes_) return false;
    const std::lock_guard<std::mutex> lock(mutex_);
    std::size_t dropped = 0;
    // This loop ends because bytes <= max_bytes_: once everything is dropped, bytes_ is 0. The
    // count test only holds when the array is full, so it drops at most one block for that reason.
    while (count_ - dropped == kMaxBlocks || bytes_ + bytes > max_bytes_) {
        release_(owner_, blocks_[dropped].data, blocks_[dropped].bytes);
        bytes_ -= blocks_[dropped].bytes;
        ++dropped;
    }
    for (std::size_t k = dropped; k < count_; ++k) blocks_[k - dropped] = blocks_[k];
    count_ -= dropped;
    blocks_[count_++] = {data, bytes};
    bytes_ += bytes;
    return true;
}

std::size_t BlockCache::bytes() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

std::size_t BlockCache::blocks() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

HugePageBlocks::HugePageBlocks(std::size_t max_kept_bytes)
    : kept_(kPage, SIZE_MAX, max_kept_bytes, &HugePageBlocks::unmap, this) {}

HugePageBlocks::~HugePageBlocks() = default;

void* HugePageBlocks::allocate(std::size_t size) {
    // Guards the rounding below against overflow.
    if (size > SIZE_MAX / 2) return nullptr;
    // Whole pages are asked of the cache: a block is kept with the bytes it maps.
    const std::size_t bytes = (std::max(size, kPage) + kPage - 1) / kPage * kPage;
    if (void* kept = kept_.take(bytes)) return kept;
    // Mapped one huge page longer, then cut to the boundary.
    void* mapped = mmap(nullptr, bytes + kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(mapped);
    // For a mapping that starts 1 MiB past a boundary, aligned is 1 MiB further on. That 1 MiB
    // head is cut here, and the tail cut below is begin + kPage - aligned, also 1 MiB, leaving
    // exactly `bytes`.
    const std::uintptr_t aligned = (begin + kPage - 1) / kPage * kPage;
    if (aligned > begin) munmap(mapped, aligned - begin);
    if (aligned + bytes < begin + bytes + kPage) {
        munmap(reinterpret_cast<void*>(aligned + bytes), begin + kPage - aligned);
    }
    void* data = reinterpret_cast<void*>(aligned);
    madvise(data, bytes, MADV_HUGEPAGE);  // advice only: failure is harmless
    try {
        const std::lock_guard<std::mutex> lock(mutex_);
        sizes_.emplace(data, bytes);
        mapped_ += bytes;
    } catch (const std::bad_alloc&) {
        munmap(data, bytes);
        return nullptr;
    }
    return data;
}

std::size_t HugePageBlocks::size_of(const void* data) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = sizes_.find(data);
    return found == sizes_.end() ? 0 : found->second;
}

bool HugePageBlocks::owns(const void* data) const { return data != nullptr && size_of(data) != 0; }

void* HugePageBlocks::reallocate(void* data, std::size_t size) {
    const std::size_t bytes = size_of(data);
    // Uses the same fit rule as take, on the unrounded size. A 6 MiB block asked for 5 MiB stays.
    // An unowned pointer gives bytes 0, so it never stays, nothing is copied, and release ignores
    // it.
    if (bytes >= size && size >= kPage && bytes - size <= size / 2) return data;
    void* moved = size < kPage ? std::malloc(size == 0 ? 1 : size) : allocate(size);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, data, std::min(bytes, size));
    release(data);
    return moved;
}

void HugePageBlocks::release(void* data) {
    const std::size_t bytes = size_of(data);
    if (bytes == 0) return;
    // Refused blocks are larger than the cache's byte bound and are unmapped at once.
    if (!kept_.keep(data, bytes)) unmap(this, data, bytes);
}

std::size_t HugePageBlocks::mapped_bytes() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return mapped_;
}

// Also serves as the cache's Release callback, with owner set to this HugePageBlocks. munmap runs
// after the map lock is dropped.
void HugePageBlocks::unmap(void* owner, void* data, std::size_t bytes) {
    auto* self = static_cast<HugePageBlocks*>(owner);
    {
        const std::lock_guard<std::mutex> lock(self->mutex_);
        self->sizes_.erase(data);
        self->mapped_ -= bytes;
    }
    munmap(data, bytes);
}

}  // namespace orbiquant
