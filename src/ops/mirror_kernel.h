// Horizontal mirror of rows of pixels, out of place: each row of `pitch`
// bytes is read from `src` and its pixels are written to `dst` in reverse
// order. The kernels touch only rows 0 to rows - 1, that is rows × pitch
// bytes of each buffer; the caller makes sure both hold that many.
#pragma once

#include <cstdint>

namespace scanband {

// What a 24-bit row's bytes after its mirrored pixels become.
enum class RowRest {
    Keep,     // copied unchanged from the source row
    Fill255,  // set to 255, as the rows of a BMP's padding are filled here
};

// 24-bit rows: the first `pixels` three-byte pixels of each row are reversed,
// each pixel keeping the order of its bytes. `pixels` is cut to the whole
// pixels a row holds.
void MirrorRgbRows(const uint8_t* src, uint8_t* dst, int32_t pitch, int32_t rows, int32_t pixels,
                   RowRest rest);

// 8-bit rows: the first `pixels` samples of each row are reversed; the
// rest of the destination row is not written.
void MirrorGrayRows(const uint8_t* src, uint8_t* dst, int32_t pitch, int32_t rows,
                    int32_t pixels);

// 1-bit rows, eight pixels to a byte, the leftmost in the most significant
// bit: pixel j of the first `pixels` moves to pixel pixels - 1 - j. The bits
// after them (row padding) keep their place and their value from `src`;
// bytes after the last pixel's byte are not written.
void MirrorBitRows(const uint8_t* src, uint8_t* dst, int32_t pitch, int32_t rows,
                   int32_t pixels);

// The bit order of a byte reversed: 0x80 becomes 0x01, 0xC0 becomes 0x03.
inline uint8_t ReverseBits(uint8_t b) {
    b = static_cast<uint8_t>((b >> 4) | (b << 4));
    b = static_cast<uint8_t>(((b & 0xCC) >> 2) | ((b & 0x33) << 2));
    b = static_cast<uint8_t>(((b & 0xAA) >> 1) | ((b & 0x55) << 1));
    return b;
}

}  // namespace scanband
