#pragma once
// Packing the set lanes of a four-lane mask to the front with one byte shuffle: the indices of
// accepted elements stored whole, without a store and an add per lane.

#include <immintrin.h>

#include <cstdint>

namespace orbiquant {

// Per 4-bit mask, the bytes that move the 32-bit lanes of its set bits to the front, in order;
// the lanes after them repeat lane 0 (written, then overwritten by the next store or ignored).
struct LaneCompressTable {
    alignas(16) std::uint8_t bytes[16][16];
    constexpr LaneCompressTable() : bytes() {
        for (int mask = 0; mask < 16; ++mask) {
            int at = 0;
            for (int lane = 0; lane < 4; ++lane) {
                if (((mask >> lane) & 1) == 0) continue;
                for (int b = 0; b < 4; ++b) bytes[mask][4 * at + b] = static_cast<std::uint8_t>(4 * lane + b);
                ++at;
            }
            for (; at < 4; ++at) {
                for (int b = 0; b < 4; ++b) bytes[mask][4 * at + b] = static_cast<std::uint8_t>(b);
            }
        }
    }
};
inline constexpr LaneCompressTable kLaneCompress{};

// first + lane for the set lanes of `mask` (four bits), stored in order from out[0] on as four
// 32-bit values (room for 4).
[[gnu::target("avx2"), gnu::always_inline]] inline void store_set_lanes_avx2(std::int32_t* out, std::int32_t first,
                                                                            unsigned mask) {
    const __m128i index = _mm_add_epi32(_mm_set1_epi32(first), _mm_setr_epi32(0, 1, 2, 3));
    const __m128i order = _mm_load_si128(reinterpret_cast<const __m128i*>(kLaneCompress.bytes[mask]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(index, order));
}

}  // namespace orbiquant
