// The bi-level kernels' AVX2 loops (see binarize_kernel.h for what they
// compute and binarize_kernel.cpp for the plain and SSE2 loops they match
// bit for bit).
//
// This header is included by files built with other instruction sets: it
// must declare only plain data and functions, nothing inline.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ops/isa.h"

namespace scanband {
namespace binarize {

// The byte with its bits in reverse order, for every byte.
struct ReversedBits {
    uint8_t byte[256];
};
extern const ReversedBits kReversedBits;

// Error diffusion works in sixteenths of a gray level, so that the shares
// 7/16, 3/16 and 1/16 of an error are whole numbers up to rounding.
constexpr int32_t kWhite = 16 * 255;
constexpr int32_t kHalf = 16 * 255 / 2;  // 127.5: white from here up
// What a pixel receives from the two pixels above and above left of it is
// kept within ±kHeldLimit. Real pages stay far below it (that part of the
// error stays below 800), but it bounds every error of any page to
// ±16 × (kHeldLimit + 2) / 6 < 11000 and every pixel's value to
// [−11000, 15100], which 16-bit lanes hold.
constexpr int32_t kHeldLimit = 4096;

#if SCANBAND_VECTOR_PATHS
namespace avx2 {

// Sixteen rows of `w` (at least 16) pixels by error diffusion: the rows'
// decided pixels into dst (bits past w in the last byte 0, the row
// padding left alone) and `error` carried from the row above the sixteen
// to the row below them; samples within `margin` (0 to
// kDiffusionMostMargin) of white or black are exactly that.
void DiffuseSixteenRows(const uint8_t* src, size_t srcStride, int32_t* error, int32_t w, int32_t margin,
                        uint8_t* dst, size_t dstStride);

// The dynamic threshold's whole windows from pixel x (a multiple of 8) on,
// sixteen or eight pixels at a time while they stay below m1: `sum` holds
// the window sum of pixel x − 1 modulo 2^32 and is left holding that of
// the pixel before the one returned. A pixel is black where
// sum × part > value × valueScale, both within 31 bits; shift is a where
// part = 2^a + 1, else -1. Returns the first pixel not decided.
int32_t DynamicWindows(const uint8_t* row, const uint32_t* columnSums, int32_t x, int32_t m1,
                       int32_t rx, uint32_t valueScale, uint32_t part, int32_t shift, uint32_t* sum,
                       uint8_t* bits);

// Column sums plus / minus a row's samples, from column 0 on in whole
// vectors; each returns the columns it did.
int32_t AddRow(const uint8_t* row, uint32_t* columnSums, int32_t width);
int32_t RemoveRow(const uint8_t* row, uint32_t* columnSums, int32_t width);
int32_t ReplaceRow(const uint8_t* removed, const uint8_t* added, uint32_t* columnSums,
                   int32_t width);

}  // namespace avx2
#endif

}  // namespace binarize
}  // namespace scanband
