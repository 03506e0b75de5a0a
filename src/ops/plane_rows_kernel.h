// Rows as the resampler takes them and gives them back: one plane of 8-bit
// samples a colour. The resampler works on planes; a block's rows hold
// packed bits (1-bit), interleaved 3-byte pixels (24-bit) or three planes
// one after the other (a CIS sensor's 24-bit rows). These kernels turn one
// into the other. Each reads only the `available` bytes it is given (a
// block the host filled only in part) and writes every byte of its output,
// zeros where the input held nothing, so no caller has to clear first.
#pragma once

#include <cstdint>

#include "ops/isa.h"

namespace scanband {

// `pixels` 1-bit pixels (the leftmost in the top bit) as samples of 0 and
// 255; bits past `available` bytes read as 0.
void UnpackBitRow(const uint8_t* bits, int64_t available, int32_t pixels, uint8_t* samples);

// `pixels` samples as 1-bit pixels, set where a sample is 128 or more;
// writes the (pixels + 7) / 8 bytes that hold them, the bits past the last
// pixel 0.
void PackBitRow(const uint8_t* samples, int32_t pixels, uint8_t* bits);

// The first `width` bytes of `row`, of which `available` are there, into
// `out`; zeros past them.
void CopyRowPadded(const uint8_t* row, int64_t available, int32_t width, uint8_t* out);

// `pixels` 3-byte pixels of `row`, of which `available` bytes are there,
// split into three planes by byte position; zeros past them.
void SplitPixelsPadded(const uint8_t* row, int64_t available, int64_t pixels, uint8_t* plane0,
                       uint8_t* plane1, uint8_t* plane2, Isa isa);

// Three planes of `pixels` samples joined into the first `wanted` bytes of
// 3-byte pixels: `wanted` past 3 * pixels writes nothing more, a `wanted`
// that is not a whole number of pixels ends with the first bytes of the
// next pixel, which the planes must then hold.
void JoinPixelsPadded(const uint8_t* plane0, const uint8_t* plane1, const uint8_t* plane2,
                      int64_t pixels, int64_t wanted, uint8_t* groups, Isa isa);

// Plane `c` of `rows` rows of `rowBytes` bytes that hold their three planes
// one after the other, `width` samples each from `c * width` on, into
// `rows` plane rows `width` apart. Only the first `bytes` bytes of the
// block are read.
void SplitRowPlane(const uint8_t* block, int64_t bytes, int64_t rowBytes, int c, int32_t width,
                   int32_t rows, uint8_t* plane);

// Rows of three planes of `width` x `rows` samples, the planes of each row
// one after the other, up to `wanted` bytes; bytes past the planes' rows
// are zeros.
void JoinRowPlanes(const uint8_t* const planes[3], int32_t width, int32_t rows, int64_t wanted,
                   uint8_t* out);

// `rows` rows of `rowBytes` bytes, of which the first `available` bytes are
// there, into rows `stride` bytes apart (stride >= rowBytes), within the
// `outBytes` bytes of `out`, every one of which is written: the bytes after
// each row, of rows not there and past the last row are zeros.
void WidenRows(const uint8_t* source, int64_t available, int64_t rowBytes, int64_t rows,
               int64_t stride, uint8_t* out, int64_t outBytes);

}  // namespace scanband
