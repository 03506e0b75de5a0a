// The two inner loops of the resampler, one set per instruction set.
//
// The driver in resample_kernel.cpp cuts the output into tiles of columns
// and works out, once per tile, where each output column reads and with
// which four weights; per output row it works out the four row weights.
// The loops here do the rest:
//  - Expand turns one bordered source row into four float rows, one per
//    column offset m: lane i of row m holds the sample at column
//    offset[i] + m. A source row is expanded once per tile and serves every
//    output row that reads it.
//  - Accumulate forms the output samples of one row of the tile, each as
//    sum = 0; for each used l: for each used m: sum += (x[l][m] * ry[l]) * rx[m],
//    then clamps floor(sum) to 0..255.
// A weight that is exactly 0 adds a term of exactly 0, so the driver leaves
// out the rows l and offsets m whose weights are all 0; what is left is
// summed in the order above. Lanes from n up to the next multiple of
// kLanePad hold valid offsets and zero weights and may be computed and
// thrown away.
//
// This header is included by files built with other instruction sets: it
// must declare only plain data and functions, nothing inline.
#pragma once

#include <cstdint>

namespace scanband {
namespace resample {

constexpr int32_t kTileColumns = 256;  // output columns per tile
constexpr int32_t kLanePad = 8;        // tiles are padded to whole vectors

struct Taps {
    int32_t used[4];  // 1 where row l (or offset m) takes part in the sum
};

using ExpandFn = void (*)(const uint8_t* row, const int32_t* offset, int32_t n,
                          const Taps& columns, float* const xs[4]);
using AccumulateFn = void (*)(const float* const x[4][4], const float ry[4], const Taps& rows,
                              const float* const rx[4], const Taps& columns, int32_t n,
                              uint8_t* out);

struct Paths {
    ExpandFn expand;
    AccumulateFn accumulate;
};

Paths ScalarPaths();
#if defined(SCANBAND_RESAMPLE_X86)
Paths Sse41Paths();
Paths Avx2Paths();
#endif

}  // namespace resample
}  // namespace scanband
