// The arithmetic of the BMP headers: pure functions of the page settings.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace scanband {

// Bytes before the first row: the two headers (14 + 40) and the colour
// table a BMP of that depth carries, 4 bytes for each of 2^depth entries
// up to 8 bits per pixel and none above (or for a depth that is no depth).
inline uint32_t BitmapOffBits(int32_t depth) {
    const uint32_t headers = 14 + 40;
    if (depth < 1 || depth > 8) return headers;
    return headers + 4u * (1u << depth);
}

// Pixels per metre of a resolution in dots per inch: dpi / 0.025399
// rounded up. A resolution whose value does not fit the 32-bit field
// (beyond about 54 million dpi) saturates instead of wrapping.
inline int32_t PixelsPerMetre(int32_t dpi) {
    const double ppm = std::ceil(static_cast<double>(dpi) / 0.025399);
    constexpr double kMax = std::numeric_limits<int32_t>::max();
    constexpr double kMin = std::numeric_limits<int32_t>::min();
    if (ppm >= kMax) return std::numeric_limits<int32_t>::max();
    if (ppm <= kMin) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(ppm);
}

// pitch × rows as the 32-bit field holds it: the product taken modulo
// 2^32, so that no size leads to undefined arithmetic.
inline uint32_t BitmapImageBytes(int32_t pitch, int32_t rows) {
    return static_cast<uint32_t>(pitch) * static_cast<uint32_t>(rows);
}

}  // namespace scanband
