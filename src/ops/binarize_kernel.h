// Bi-level rows by error diffusion, and the column sums of a window of rows.
//
// Error diffusion turns one row of 8-bit samples into a 1-bit row the way
// PackAtLevel does (eight pixels to a byte, the first sample in the most
// significant bit, a set bit is white): the first `width` samples are
// decided by the method, the row padding [width, pitch) is packed at the
// fixed `level` exactly as PackAtLevel packs it. `pitch` is the 8-bit row
// length (a multiple of 8, at least `width`); a 1-bit row is pitch / 8 bytes.
// All arithmetic is on integers, so every platform and every path gives
// the same bits. `isa` picks the path (isa.h): the plain loops, the SSE2
// ones (for kSse2 and kSse41) or the AVX2 ones; a path the processor lacks falls to
// the plain loops.
//
// The kernels keep nothing between calls: everything that crosses rows (the
// carried error, the column sums) lives in arrays the caller owns and sizes
// with the *Length functions. The bits depend only on the page's rows, never
// on how the page was split into blocks.
//
// Error diffusion: Floyd and Steinberg's, every row left to right
// ----------------------------------------------------------------
//   std::vector<int32_t> error(DiffusionErrorLength(width));
//   at page start:  zero every element of `error`;
//   for each block: DiffuseRows(block, pitch, rows, error.data(), width, pitch,
//                               level, margin, out, pitch / 8);
// Rows go in page order, top row first, each exactly once; every row is
// decided as soon as it is given (nothing is held back), so the page's last
// row needs nothing special. A mirrored row is just a row.
//
// With a margin m (0: none), a sample of 256 − m or more is white and one
// below m is black, exactly: it passes on no error and takes up none of
// what its neighbours pass it. Paper that a resolution conversion left at
// 254 (kDiffusionMargin takes 253 to 255) thus stays white instead of
// gathering its shortfall into dots, and the share of white in a flat gray
// elsewhere stays g / 255.
//
// Column sums of a window of rows
// --------------------------------
// The contrast threshold's mean window keeps, for each column, the sum of
// the window's rows: DynamicAddRow / DynamicRemoveRow add and take away a
// row as the window moves down the page (a removed row must be the very
// samples that were added), so each row costs O(width) whatever the
// window. With at most kDynamicMaxWindowRows rows in a window no sum
// leaves 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ops/isa.h"

namespace scanband {

// ---- Error diffusion ------------------------------------------------------

// The margin that keeps paper white (253 to 255) and black black (0 to 2):
// a flat gray of 253 comes out all white, 0.8 % more than its share.
constexpr int32_t kDiffusionMargin = 3;
// The most margin taken (larger ones are cut to it).
constexpr int32_t kDiffusionMostMargin = 64;

// int32_t elements of the carried-error array for rows of `width` pixels.
size_t DiffusionErrorLength(int32_t width);

// Decides `rows` rows: row i is read at src + i × srcStride (pitch samples)
// and written at dst + i × dstStride (pitch / 8 bytes). `error` carries the
// diffused error from the row before (zero at page start) and is left
// holding it for the row after.
void DiffuseRows(const uint8_t* src, size_t srcStride, int32_t rows, int32_t* error,
                 int32_t width, int32_t pitch, int32_t level, int32_t margin, uint8_t* dst,
                 size_t dstStride, Isa isa = BestIsa());

// ---- Column sums ---------------------------------------------------------

// The most rows one window may sum: a column sum of 255 per row stays
// within 32 bits.
constexpr int32_t kDynamicMaxWindowRows = 16843009;  // (2^32 - 1) / 255

// uint32_t elements of the column sums for rows of `width` pixels.
size_t DynamicColumnSumsLength(int32_t width);

// Adds / removes the first `width` samples of `row` to / from the sums.
void DynamicAddRow(const uint8_t* row, uint32_t* columnSums, int32_t width, Isa isa = BestIsa());
void DynamicRemoveRow(const uint8_t* row, uint32_t* columnSums, int32_t width, Isa isa = BestIsa());
// DynamicRemoveRow(removed) and DynamicAddRow(added) in one pass over the
// sums, for the usual step in a page's middle where one row leaves the
// window as one comes in.
void DynamicReplaceRow(const uint8_t* removed, const uint8_t* added, uint32_t* columnSums,
                       int32_t width, Isa isa = BestIsa());

}  // namespace scanband
