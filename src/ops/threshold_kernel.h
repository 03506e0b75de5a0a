// Bi-level threshold: eight 8-bit samples become one byte of eight pixels,
// the first sample in the most significant bit, a pixel set where its
// sample reaches the level.
#pragma once

#include <cstddef>
#include <algorithm>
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

// The bi-level methods other than the fixed level decide the first `width`
// samples of a row of `pitch` samples (a multiple of 8): the samples they
// decide, cut to the whole bytes of the row.
inline int32_t MethodPixels(int32_t width, int32_t pitch) {
    return std::clamp(width, 0, pitch < 0 ? 0 : pitch / 8 * 8);
}

// Bits [0, w) of `bits` hold a method's pixels and the bits after them in
// byte w / 8 are 0: the rest of the row, [w, pitch), is packed at the fixed
// level as PackAtLevel packs it.
inline void PackPaddingAtLevel(const uint8_t* row, int32_t w, int32_t pitch, int32_t level,
                               uint8_t* bits) {
    if (pitch < 8) return;
    const size_t bytes = static_cast<size_t>(pitch / 8);
    size_t full = static_cast<size_t>(w / 8);
    if (w % 8 != 0) {
        uint8_t tail;
        PackAtLevel(row + 8 * full, &tail, 1, level);
        bits[full] = static_cast<uint8_t>(bits[full] | (tail & (0xFFu >> (w % 8))));
        ++full;
    }
    PackAtLevel(row + 8 * full, bits + full, bytes - full, level);
}

}  // namespace scanband
