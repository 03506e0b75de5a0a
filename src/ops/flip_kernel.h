// Vertical flip, out of place: row k of `dst` receives row rows - 1 - k of
// `src`. Only rows × pitch bytes of either buffer are touched.
#pragma once

#include <cstdint>
#include <cstring>

namespace scanband {

inline void FlipRows(const uint8_t* src, uint8_t* dst, int32_t pitch, int32_t rows) {
    if (pitch <= 0 || rows <= 0) return;
    const size_t p = static_cast<size_t>(pitch);
    const size_t n = static_cast<size_t>(rows);
    for (size_t k = 0; k < n; ++k) std::memcpy(dst + k * p, src + (n - 1 - k) * p, p);
}

}  // namespace scanband
