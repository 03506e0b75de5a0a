// Places a block's rows into a page, the block's first row in page row
// topRow - 1 and each next row one page row higher up in memory.
#pragma once

#include <cstdint>
#include <cstring>

namespace scanband {

// Copies min(rows, topRow) rows of `pitch` bytes. Offsets are 64-bit: a
// colour page at high resolution is larger than 2 GiB.
inline void CopyRowsBackwards(const uint8_t* block, uint8_t* page, int32_t pitch,
                              int64_t topRow, int64_t rows) {
    if (pitch <= 0 || topRow <= 0 || rows <= 0) return;
    if (rows > topRow) rows = topRow;
    const size_t p = static_cast<size_t>(pitch);
    for (int64_t r = 0; r < rows; ++r) {
        std::memcpy(page + static_cast<size_t>(topRow - 1 - r) * p, block + static_cast<size_t>(r) * p, p);
    }
}

}  // namespace scanband
