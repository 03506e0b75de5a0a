// Bi-level threshold: eight 8-bit samples become one byte of eight pixels,
// the first sample in the most significant bit, a pixel set where its
// sample reaches the level.
#pragma once

#include <cstddef>
#include <cstdint>

namespace scanband {

// Reads 8 * outputBytes samples of `src` and writes outputBytes bytes.
inline void PackAtLevel(const uint8_t* __restrict src, uint8_t* __restrict dst,
                        size_t outputBytes, int32_t level) {
    // Samples are 0..255, so a level outside that range sets every bit or
    // none; clamping it lets the comparison run on small integers.
    const int32_t cut = level < 0 ? 0 : level > 256 ? 256 : level;
    for (size_t j = 0; j < outputBytes; ++j) {
        const uint8_t* s = src + 8 * j;
        uint32_t bits = 0;
        for (int k = 0; k < 8; ++k) bits |= static_cast<uint32_t>(s[k] >= cut) << (7 - k);
        dst[j] = static_cast<uint8_t>(bits);
    }
}

}  // namespace scanband
