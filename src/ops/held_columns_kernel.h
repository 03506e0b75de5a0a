// The leading columns of a block's rows, copied into rows of their own.
// Rows of `rowBytes` bytes hold `segments` runs that are kept: run s of
// `length` bytes starts at `s * stride` within the row (one run for rows of
// pixels, three for rows of three colour planes, `stride` then being the
// plane's width). The runs of each row go one after the other into `out`,
// `segments * length` bytes a row. Only the first `bytes` bytes of the
// block are read; the rest of `out` is left as it is.
#pragma once

#include <cstdint>
#include <cstring>

namespace scanband {

// Returns how many bytes of `out` came from the block. Those bytes are the
// first ones of `out`, since the runs keep the order of the block.
inline int64_t CopyLeadingColumns(const uint8_t* block, int64_t bytes, int64_t rowBytes,
                                  int64_t rows, int32_t segments, int64_t stride, int64_t length,
                                  uint8_t* out) {
    int64_t copied = 0;
    for (int64_t r = 0; r < rows; ++r) {
        for (int32_t s = 0; s < segments; ++s) {
            const int64_t from = r * rowBytes + s * stride;
            const int64_t avail = bytes - from;
            const int64_t take = avail <= 0 ? 0 : avail < length ? avail : length;
            if (take <= 0) return copied;
            std::memcpy(out + (r * segments + s) * length, block + from, static_cast<size_t>(take));
            copied += take;
            if (take < length) return copied;
        }
    }
    return copied;
}

}  // namespace scanband
