// Colour order of 24-bit rows: bitmap rows keep each pixel as blue, green,
// red, while sensors deliver red, green, blue, either interleaved (CCD) or
// as three planes one after the other in each row (CIS). Each kernel reads
// `rows` rows of 3 * width bytes, `srcStride` bytes apart, from `src` and
// writes the reordered rows, `dstStride` bytes apart, to `dst`. Every path
// (ops/isa.h) gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ops/isa.h"

namespace scanband {

// CCD: the first and third byte of every pixel change places. `dst` may be
// `src` itself (with the same stride): each pixel is read before it is
// written. Otherwise the two must not overlap.
void SwapOuterSamples(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride,
                      size_t rows, size_t width, Isa isa);

// CIS: planes 0, 1 and 2 of a row become the last, middle and first byte of
// each pixel. `src` and `dst` must not overlap: a row's pixels overwrite its
// planes before they are read.
void InterleavePlanes(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride,
                      size_t rows, size_t width, Isa isa);

// Bytes 0, 1 and 2 of `pixels` 3-byte groups into three planes, and back
// (the resampler works plane by plane).
void SplitGroups(const uint8_t* groups, size_t pixels, uint8_t* first, uint8_t* second,
                 uint8_t* third, Isa isa);
void JoinGroups(const uint8_t* first, const uint8_t* second, const uint8_t* third, size_t pixels,
                uint8_t* groups, Isa isa);

}  // namespace scanband
