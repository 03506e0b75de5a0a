// Colour order of 24-bit rows: bitmap rows keep each pixel as blue, green,
// red, while sensors deliver red, green, blue, either interleaved (CCD) or
// as three planes one after the other in each row (CIS). Each kernel reads
// `rows` rows of 3 * width bytes from `src` and writes the reordered rows to
// `dst`, a different buffer of the same size; rows are back to back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace scanband {

// CCD: the first and third byte of every pixel change places.
inline void SwapOuterSamples(const uint8_t* __restrict src, uint8_t* __restrict dst,
                             size_t rows, size_t width) {
    const size_t rowBytes = 3 * width;
    for (size_t r = 0; r < rows; ++r) {
        const uint8_t* __restrict in = src + r * rowBytes;
        uint8_t* __restrict out = dst + r * rowBytes;
        for (size_t i = 0; i < width; ++i) {
            const uint8_t a = in[3 * i];
            const uint8_t g = in[3 * i + 1];
            const uint8_t c = in[3 * i + 2];
            out[3 * i] = c;
            out[3 * i + 1] = g;
            out[3 * i + 2] = a;
        }
    }
}

// CIS: planes 0, 1 and 2 of a row become the last, middle and first byte of
// each pixel.
inline void InterleavePlanes(const uint8_t* __restrict src, uint8_t* __restrict dst,
                             size_t rows, size_t width) {
    const size_t rowBytes = 3 * width;
    for (size_t r = 0; r < rows; ++r) {
        const uint8_t* __restrict p0 = src + r * rowBytes;
        const uint8_t* __restrict p1 = p0 + width;
        const uint8_t* __restrict p2 = p1 + width;
        uint8_t* __restrict out = dst + r * rowBytes;
        for (size_t i = 0; i < width; ++i) {
            out[3 * i] = p2[i];
            out[3 * i + 1] = p1[i];
            out[3 * i + 2] = p0[i];
        }
    }
}

}  // namespace scanband
