// Fits rows to a pitch: each row of `rowLength` bytes becomes `pitch` bytes,
// cut to its first pitch bytes or ended with zero bytes. BMP rows are
// padded to 4 bytes, which is where the pitch comes from.
#pragma once

#include <cstdint>
#include <cstring>

namespace scanband {

inline void FitRows(const uint8_t* src, int32_t rowLength, uint8_t* dst, int32_t pitch,
                    int32_t rows) {
    if (rowLength < 0 || pitch <= 0 || rows <= 0) return;
    const size_t keep = static_cast<size_t>(rowLength < pitch ? rowLength : pitch);
    const size_t fill = static_cast<size_t>(pitch) - keep;
    for (int32_t r = 0; r < rows; ++r) {
        uint8_t* out = dst + static_cast<size_t>(r) * static_cast<size_t>(pitch);
        std::memcpy(out, src + static_cast<size_t>(r) * static_cast<size_t>(rowLength), keep);
        if (fill) std::memset(out + keep, 0, fill);
    }
}

}  // namespace scanband
