// The per-workspace caches of radial values: distance bits to a block of values, in an
// open-addressing index, bounded in bytes.

#include <algorithm>
#include <cstring>
#include <limits>

#include "local/soap.hpp"
#include "local/soap_kernels.hpp"

namespace orbiquant {

using soap_kernels::kEmpty;
using soap_kernels::mix_bits;

namespace {

// One index slot holds a 64-bit key of distance bits and a 32-bit block number, so twelve bytes
// are charged per slot.
constexpr std::size_t kSlotBytes = sizeof(std::uint64_t) + sizeof(std::uint32_t);

// Smallest power of two, starting at 16, that gives at least two slots per block. This keeps the
// index at most half full, so the probe in insert ends. For 20 blocks it goes 16, 32, 64.
std::size_t index_slots(std::size_t blocks) {
    std::size_t slots = 16;
    while (slots < 2 * blocks) slots *= 2;
    return slots;
}

// Blocks that fit in the byte bound with their index (a power of two of at least two slots per block).
std::size_t max_blocks(std::size_t block_size) {
    const std::size_t block_bytes = std::max<std::size_t>(1, block_size) * sizeof(double);
    // The first guess charges two slots per block, but rounding up to a power of two can nearly
    // double the index. So the total is checked again and the block count is cut to what the real
    // index leaves.
    std::size_t blocks = SoapRadialCache::max_bytes / (block_bytes + 2 * kSlotBytes);
    const std::size_t index_bytes = index_slots(blocks) * kSlotBytes;
    if (blocks * block_bytes + index_bytes > SoapRadialCache::max_bytes) {
        blocks = index_bytes < SoapRadialCache::max_bytes ? (SoapRadialCache::max_bytes - index_bytes) / block_bytes : 0;
    }
    // At least one block, so insert can always store the block it is asked for.
    return std::max<std::size_t>(1, blocks);
}

}  // namespace

void SoapRadialCache::clear() {
    count_ = 0;
    blocks_.clear();
    // Only slot_blocks_ marks a slot as used, so stale keys may stay. The index keeps its size for
    // the next insert.
    std::fill(slot_blocks_.begin(), slot_blocks_.end(), kEmpty);
}

void SoapRadialCache::bind(std::uint64_t key, const std::vector<double>& key_values, std::uint64_t call_id,
                           std::size_t block_size) {
    // Already checked in this call with the same key and block size: comparing the values is
    // skipped.
    if (verified_call_ == call_id && tag_ == key && block_size_ == block_size) return;
    // The key is a fast pre-check; the values it stands for decide.
    const bool same = tag_ == key && block_size_ == block_size && tag_values_.size() == key_values.size() &&
                      std::memcmp(tag_values_.data(), key_values.data(), key_values.size() * sizeof(double)) == 0;
    if (!same) {
        clear();
        // A new block size changes how many blocks fit. The storage is released, and the empty
        // slot_keys_ makes the next insert size a new index.
        if (block_size_ != block_size) {
            std::vector<double>().swap(blocks_);
            std::vector<std::uint64_t>().swap(slot_keys_);
            std::vector<std::uint32_t>().swap(slot_blocks_);
        }
        tag_ = key;
        tag_values_ = key_values;
        block_size_ = block_size;
    }
    // Later binds in the same call take the fast path above.
    verified_call_ = call_id;
}

// The index is sized once, for the most blocks the byte bound allows. The reserve keeps insert's
// resizes within capacity, so they never move earlier blocks.
void SoapRadialCache::grow_index() {
    const std::size_t blocks = max_blocks(block_size_);
    const std::size_t slots = index_slots(blocks);
    slot_keys_.assign(slots, 0);
    slot_blocks_.assign(slots, kEmpty);
    blocks_.reserve(blocks * block_size_);
}

double* SoapRadialCache::insert(std::uint64_t bits) {
    if (slot_keys_.empty()) grow_index();
    // When the cache is full, every block is dropped, not just one, and the new block goes into an
    // empty index.
    if (count_ >= max_blocks(block_size_)) clear();  // the byte bound: start over
    const std::size_t mask = slot_keys_.size() - 1;
    std::size_t s = mix_bits(bits) & mask;
    while (slot_blocks_[s] != kEmpty) s = (s + 1) & mask;
    slot_keys_[s] = bits;
    slot_blocks_[s] = static_cast<std::uint32_t>(count_);
    ++count_;
    // resize appends the new block's values as zeros.
    blocks_.resize(count_ * block_size_);
    return blocks_.data() + (count_ - 1) * block_size_;
}

bool SoapRadialCache::make_room(std::size_t blocks) {
    const std::size_t limit = max_blocks(block_size_);
    if (blocks > limit) return false;
    // Clearing before a run of inserts keeps insert's own clearing from dropping blocks of that
    // run. A run larger than the bound is refused with false.
    if (count_ + blocks > limit) clear();
    return true;
}

std::size_t SoapRadialCache::bytes() const {
    // Capacities, not sizes: this is the memory held, which clear does not give back.
    return blocks_.capacity() * sizeof(double) + slot_keys_.capacity() * sizeof(std::uint64_t) +
           slot_blocks_.capacity() * sizeof(std::uint32_t);
}

}  // namespace orbiquant
