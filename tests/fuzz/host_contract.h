// How a host sizes the buffers it hands to the library: the page buffer of
// a bottom-up callback page from the page's record, every block buffer as
// the library says before the call. The fuzz harness and the hardening
// tests allocate exactly these sizes, so that a sanitizer sees any access
// beyond them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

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

// What the library says of a call before it is made (QueryBlockSizes,
// asked after SetParameter): the block buffer the call needs and the rows
// and bytes it will return. For a record the library will refuse (or a
// library with no handler) the host gives the block as it is, whose
// lInputBufferSize bytes the library may copy before it refuses.
struct BlockSizes {
    int32_t rc = E_FAIL;
    int64_t bufferBytes = 0;
    int32_t rows = 0;
    int32_t bytes = 0;
};

inline BlockSizes AskBlockSizes(const ImageInfo& block) {
    ScanbandBlockSizes s;
    std::memset(&s, 0, sizeof s);
    s.lSize = sizeof s;
    BlockSizes out;
    out.rc = QueryBlockSizes(&block, &s);
    if (out.rc == 0) {
        out.bufferBytes = s.lBufferBytes;
        out.rows = s.lOutputRows;
        out.bytes = s.lOutputBytes;
    } else {
        out.bufferBytes = block.lBlockKind == SCANBAND_BLOCK_PAGE_END ? 0 : std::max(block.lInputBufferSize, 0);
    }
    return out;
}

// True when the record a call returned has the rows and bytes the library
// gave beforehand.
inline bool AsAsked(const BlockSizes& asked, const ImageInfo& returned) {
    return asked.rc == 0 && returned.lHeightPixels == asked.rows && returned.lOutputBufferSize == asked.bytes;
}

}  // namespace scanband_host
