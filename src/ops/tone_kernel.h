// Tone curves. Brightness and contrast map every sample on its own, so a
// page setting turns into one 256-entry table and a block into a run of
// table lookups. The tables are computed with the very double-precision
// operations, in the same order, that a per-sample evaluation would use,
// so a lookup gives the identical byte.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace scanband {

using ToneTable = uint8_t[256];

// A double known to be finite, cut toward zero and kept within 32 bits, so
// the conversion is always defined.
inline int32_t TruncToInt32(double v) {
    v = std::trunc(v);
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int32_t>(v);
}

// The offset added to every sample: (setting - 128) / 127 of 100, cut
// toward zero. Any 32-bit setting gives an offset well inside 32 bits.
inline int32_t BrightnessOffset(int32_t brightness) {
    return TruncToInt32(((static_cast<double>(brightness) - 128.0) / 127.0) * 100.0);
}

inline void BuildBrightnessTable(int32_t offset, ToneTable table) {
    for (int32_t s = 0; s < 256; ++s) {
        const int64_t v = static_cast<int64_t>(s) + offset;
        table[s] = static_cast<uint8_t>(v > 255 ? 255 : v < 0 ? 0 : v);
    }
}

// The contrast in percent: exactly 100 at 255, else (setting - 128) / 128
// of 100, computed as (setting - 128) * 0.0078125 * 100.
inline double ContrastPercent(int32_t contrast) {
    if (contrast == 255) return 100.0;
    return ((static_cast<double>(contrast) - 128.0) * 0.0078125) * 100.0;
}

// A positive contrast pushes samples away from the middle (below 128 towards
// 0, above towards 255); zero or negative draws them towards 128. The middle
// sample itself moves only at full contrast.
inline void BuildContrastTable(double percent, ToneTable table) {
    const double d = percent / 100.0;
    for (int32_t i = 0; i < 256; ++i) {
        const double s = static_cast<double>(i);
        double b;
        if (i == 128) {
            table[i] = percent == 100.0 ? 255 : 128;
            continue;
        }
        if (i < 128) {
            b = percent > 0.0 ? s - d * s : s - (128.0 - s) * d;
        } else {
            b = percent > 0.0 ? (255.0 - s) * d + s : (s - 128.0) * d + s;
        }
        if (b > 255.0) b = 255.0;
        if (b < 0.0) b = 0.0;
        table[i] = static_cast<uint8_t>(b);  // within 0..255, so this cuts toward zero
    }
}

// dst[i] = table[src[i]] for n bytes; src and dst may be the same buffer.
// Eight samples are read and written as one word: a lookup is a gather,
// which the baseline vector units cannot do, and left to itself the
// compiler emulates it with vectors at a loss.
inline void ApplyToneTable(const ToneTable table, const uint8_t* src, uint8_t* dst, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t in;
        std::memcpy(&in, src + i, 8);
        uint64_t out = 0;
        for (int k = 0; k < 8; ++k) {
            out |= static_cast<uint64_t>(table[static_cast<uint8_t>(in >> (8 * k))]) << (8 * k);
        }
        std::memcpy(dst + i, &out, 8);
    }
    for (; i < n; ++i) dst[i] = table[src[i]];
}

}  // namespace scanband
