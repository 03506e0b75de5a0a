// The bi-level kernels' loops, one set per instruction set (see
// binarize_kernel.h for what they compute; binarize_kernel.cpp picks the
// set and does the rest, binarize_body.h holds the loops once).
//
//  - diffuse decides `diffuseRows` rows of `w` pixels (at least 16) by
//    error diffusion at once: the rows' decided pixels into dst (bits past
//    w in the last byte 0, the row padding left alone) and `error` carried
//    from the row above the group to the row below it; samples within
//    `margin` (0 to kDiffusionMostMargin) of white or black are exactly
//    that. Null on the plain path, whose rows go one at a time.
//  - addRow, removeRow and replaceRow are DynamicAddRow, DynamicRemoveRow
//    and DynamicReplaceRow.
//
// This header is included by files built with other instruction sets: it
// must declare only plain data and functions, nothing inline.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ops/isa.h"

// The SSE2 loops are built where the baseline has SSE2 (every x86-64
// processor), without a switch of their own.
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define SCANBAND_BINARIZE_SSE2 1
#else
#define SCANBAND_BINARIZE_SSE2 0
#endif

namespace scanband {
namespace binarize {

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

struct Paths {
    int32_t diffuseRows;
    void (*diffuse)(const uint8_t* src, size_t srcStride, int32_t* error, int32_t w, int32_t margin,
                    uint8_t* dst, size_t dstStride);
    void (*addRow)(const uint8_t* row, uint32_t* columnSums, int32_t width);
    void (*removeRow)(const uint8_t* row, uint32_t* columnSums, int32_t width);
    void (*replaceRow)(const uint8_t* removed, const uint8_t* added, uint32_t* columnSums, int32_t width);
};

Paths ScalarPaths();
#if SCANBAND_BINARIZE_SSE2
Paths Sse2Paths();
#endif
#if SCANBAND_VECTOR_PATHS
Paths Avx2Paths();
#endif

}  // namespace binarize
}  // namespace scanband
