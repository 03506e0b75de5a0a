// The cubic taps of the deskew's shears: four source rows weighted and
// summed, sample by sample, on the plain path or the processor's vector
// path (the same bytes on every path).
//
// A weight w (in 4096ths) is used as w = 64 hi + lo, 0 <= lo < 64. With
// samples below 256 and the Catmull-Rom weights of CubicWeights,
// sum(hi r) stays within 16 signed bits and sum(lo r) within 16 unsigned
// bits, and (sum(w r) + 2048) >> 12 is exactly
// (sum(hi r) + (sum(lo r) >> 6) + 32) >> 6: the taps are summed in 16-bit
// lanes, twice as many at a time as 32-bit sums.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ops/isa.h"

namespace scanband {
namespace page {

// The four Catmull-Rom weights in 4096ths (summing to 4096) for a phase of
// 0 to 256 256ths of a sample past the second tap.
const int16_t* CubicWeights(int32_t phase);

// d[i] = r0[i] w0[i] + r1[i] w1[i] + r2[i] w2[i] + r3[i] w3[i], in 4096ths,
// rounded and clamped to a sample, for i in [0, n): weights of
// CubicWeights for each sample.
void CubicTaps(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, const uint8_t* r3, const int16_t* w0,
               const int16_t* w1, const int16_t* w2, const int16_t* w3, uint8_t* d, ptrdiff_t n, Isa isa);
// The same with the four weights w (of CubicWeights) for every sample.
void CubicTapsFixed(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, const uint8_t* r3, const int16_t w[4],
                    uint8_t* d, ptrdiff_t n, Isa isa);

}  // namespace page
}  // namespace scanband
