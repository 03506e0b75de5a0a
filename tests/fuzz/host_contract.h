// How a host sizes the buffers it hands to the library, worked out from the
// records alone, before the call, as the README describes it. The fuzz
// harness and the hardening tests allocate exactly these sizes, so that a
// sanitizer sees any access beyond them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "scanband/scanband.h"

namespace scanband_host {

// Bytes of one unpadded row; false for a width or depth of 0 or a row that
// does not fit 32 bits (the library refuses such a block).
inline bool RowBytes(int32_t width, int32_t depth, int64_t* out) {
    if (width == 0 || depth == 0) return false;
    double bytes = depth == 1 ? std::ceil(width * 0.125)
                              : static_cast<double>(width) * depth * 0.125;
    bytes = std::trunc(bytes);
    if (!(bytes >= -2147483648.0 && bytes <= 2147483647.0)) return false;
    *out = static_cast<int64_t>(bytes);
    return true;
}

inline int64_t RoundUp(int64_t x, int64_t n) { return x + (n - x % n) % n; }

// Bytes of one row of the page buffer: the page's row bytes rounded up to a
// multiple of 4. 0 when the page's width or depth cannot give a row.
inline int64_t PagePitch(const ImageParam& page) {
    int64_t row = 0;
    if (!RowBytes(page.lWidthPixels, page.lDepth, &row) || row < 0) return 0;
    return RoundUp(row, 4);
}

// Bytes of the page buffer of a bottom-up callback page.
inline int64_t PageBufferBytes(const ImageParam& page) {
    return page.lHeightPixels > 0 ? page.lHeightPixels * PagePitch(page) : 0;
}

// Bytes of the processed block that a data call hands back in
// lOutputBufferSize, predicted from the page and the block's record; -1
// for a record the library refuses (a negative size, width, height or
// depth, a width or depth of 0, a resolution of 0 or below where the block
// must be converted, a size beyond 32 bits).
inline int64_t ProcessedBlockBytes(const ImageParam& page, const ImageInfo& block) {
    constexpr int64_t kMax = INT32_MAX;
    if (block.lInputBufferSize < 0 || block.lWidthPixels < 0 || block.lHeightPixels < 0 ||
        block.lDepth < 0 || page.lWidthPixels < 0 || page.lDepth < 0 ||
        3 * static_cast<int64_t>(block.lInputBufferSize) > kMax) {
        return -1;
    }
    int64_t blockRow = 0;
    int64_t pageRow = 0;
    if (!RowBytes(block.lWidthPixels, block.lDepth, &blockRow) ||
        !RowBytes(page.lWidthPixels, page.lDepth, &pageRow)) {
        return -1;
    }
    // Less than one row of data counts as one row.
    int64_t rows = block.lInputBufferSize > 0 && block.lInputBufferSize < blockRow
                       ? 1
                       : block.lHeightPixels;
    int64_t width = block.lWidthPixels;
    int64_t size = block.lInputBufferSize;
    int64_t rowBytes = blockRow;
    // A block at another horizontal resolution than the page's is converted:
    // its width by the horizontal factor, its rows by the vertical one.
    if (block.lXResolution != page.lXResolution) {
        if (block.lXResolution <= 0 || page.lXResolution <= 0 || block.lYResolution <= 0 ||
            page.lYResolution <= 0) {
            return -1;
        }
        const double factor = static_cast<double>(page.lXResolution) / block.lXResolution;
        const double factorY = static_cast<double>(page.lYResolution) / block.lYResolution;
        width = static_cast<int64_t>(std::trunc(static_cast<double>(width) * factor));
        const double newRows = std::trunc(static_cast<double>(rows) * factorY);
        if (newRows > kMax) return -1;
        rows = static_cast<int64_t>(newRows);
        if (width < 1 || width > INT32_MAX || rows > INT32_MAX) return -1;
        if (!RowBytes(static_cast<int32_t>(width), block.lDepth, &rowBytes)) return -1;
        size = rowBytes * rows;
        if (size > kMax) return -1;
    }
    const bool threshold = page.lDepth == 1 && block.lDepth == 8;
    if (block.lDepth != 1 && block.lDepth != 8 && block.lDepth != 24) return size;
    const int64_t widthGiven = page.lDepth == 1 ? rowBytes : pageRow;
    const int64_t pitch = threshold ? RoundUp(page.lWidthPixels, 32) : RoundUp(widthGiven, 4);
    int64_t padded = rows * pitch;
    if (padded > kMax) return -1;
    if (padded <= 0) padded = size;
    return threshold ? padded / 8 : padded;
}

// Bytes the host's block buffer must hold for a data call: the block on the
// way in and the processed block on the way out.
inline int64_t BlockBufferBytes(const ImageParam& page, const ImageInfo& block) {
    const int64_t in = std::max<int64_t>(block.lInputBufferSize, 0);
    return std::max(in, ProcessedBlockBytes(page, block));
}

}  // namespace scanband_host
