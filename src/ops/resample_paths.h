// The two inner loops of the resampler, one set per instruction set.
//
// The driver in resample_kernel.cpp cuts the output into tiles of columns
// and works out, once per tile, where each output column reads and with
// which four weights; per output row it works out the four row weights.
// The loops here do the rest:
//  - Weights evaluates the B-spline for the column weights of a tile.
//  - Expand turns one bordered source row into four float rows, one per
//    column offset m: lane i of row m holds the sample at bordered column
//    offset[i] + m. A source row is expanded once per tile and serves every
//    output row that reads it.
//  - Accumulate forms the output samples of one row of the tile, each as
//    sum = 0; for each term t in order: sum += (x[t] * ry[t]) * rx[t],
//    then floor(sum) clamped to 0..255. The driver lists the terms row
//    offset outer, column offset inner, and leaves out those whose weights
//    are exactly 0 across the tile: they would add exactly 0.
// Lanes from n up to the next multiple of kLanePad read like the last lane
// and carry zero weights; they may be computed and thrown away.
//
// This header is included by files built with other instruction sets: it
// must declare only plain data and functions, nothing inline.
#pragma once

#include <cstdint>

#include "ops/isa.h"

#define SCANBAND_RESAMPLE_VECTOR SCANBAND_VECTOR_PATHS

namespace scanband {
namespace resample {

constexpr int32_t kTileColumns = 256;  // output columns per tile
constexpr int32_t kLanePad = 8;        // tiles are padded to whole groups of 8 lanes
constexpr int32_t kWindow = 16;        // bytes a vector path reads for one group
constexpr int32_t kPlanLanes = kTileColumns + kLanePad;  // lanes of a tile's arrays
// Strips of output rows read about this many bytes of source rows, which
// stay in the second-level cache while every tile passes over them.
constexpr double kStripSourceBytes = 192.0 * 1024.0;
constexpr int32_t kMinStripRows = 8;
constexpr int32_t kMaxStripRows = 256;

// Where the lanes of one tile read.
struct ColumnPlan {
    int32_t lanes;             // lanes of the tile, a multiple of kLanePad
    const int32_t* offset;     // per lane: bordered column of its leftmost tap
    // Per group of 8 lanes: where a kWindow-byte window of the row starts
    // from which every lane's tap m is byte pick[q] of the window read at
    // base + m. Where the lanes spread wider or the window would run past
    // the row, the group reads lane by lane: -1 when four bytes from each
    // lane's offset stay in the row, -2 when only the used taps do.
    const int32_t* groupBase;
    const uint8_t* groupPick;  // per group: kWindow bytes, 8 used
    int32_t used[4];           // 1 for each column offset m whose weights are not all 0
};

// Everything a tile of output columns needs to know about its columns.
// Its ColumnPlan points into its own arrays: a TilePlan stays where it was
// planned.
struct TilePlan {
    int32_t step;     // d when lane i reads at offset[0] + d x i throughout (1 or 2), else 0
    int32_t used[4];  // column offsets with a weight other than 0
    ColumnPlan plan;  // what Expand fills: with a whole step only taps 0 to d - 1
    alignas(32) int32_t offset[kPlanLanes];
    alignas(32) int32_t groupBase[kPlanLanes / kLanePad];
    alignas(32) uint8_t groupPick[kPlanLanes / kLanePad * kWindow];
    alignas(32) float rx[4][kPlanLanes];
};

// The terms of one output row, in summing order.
struct Terms {
    int32_t count;
    const float* x[16];   // expanded source row of the term's row and column offset
    const float* rx[16];  // the column weights of its column offset
    float ry[16];         // the row weight of its row offset
    // The same terms as a grid, rows outer and column offsets inner: tap m
    // of row r is at rowBase[r] + (m % step) x kPlanLanes + m / step with a
    // whole step, at rowBase[r] + m x kPlanLanes otherwise; the weights of
    // tap m at rxBase + m x kPlanLanes.
    int32_t rows;
    const float* rowBase[4];
    float rowWeight[4];
    int32_t step;
    int32_t columns;  // bit m for each column offset that takes part
    const float* rxBase;
};

// rx[m][i] = B-spline weight of column offset m for a column whose
// position has fraction[i]; the very arithmetic of Weight() in
// resample_kernel.h, lane by lane.
using WeightsFn = void (*)(const float* fraction, int32_t n, float* const rx[4]);
using ExpandFn = void (*)(const uint8_t* row, const ColumnPlan& plan, float* const xs[4]);
using AccumulateFn = void (*)(const Terms& terms, int32_t n, uint8_t* out);

struct Paths {
    WeightsFn weights;
    ExpandFn expand;
    AccumulateFn accumulate;
};

Paths ScalarPaths();
#if SCANBAND_RESAMPLE_VECTOR
Paths Sse41Paths();
Paths Avx2Paths();
#endif

}  // namespace resample
}  // namespace scanband
