// Bicubic B-spline resampling of one plane of 8-bit samples.
//
// Every output sample is the floored weighted sum of a 4 x 4 neighbourhood
// of a plane that carries a two-sample border (copies of the edge). The
// weights come from the uniform cubic B-spline evaluated in single
// precision, and each sum is formed in one fixed order: from 0, source row
// offset outer, column offset inner, each term (S x Ry) x Rx. Drivers
// compare our output byte for byte across platforms and releases, so the
// arithmetic is part of the contract: the vector paths below produce
// exactly the bytes of the scalar path.
#pragma once

#include <cstdint>

#include "ops/isa.h"
#include "ops/resample_paths.h"

namespace scanband {
namespace resample {

// The correctly rounded single-precision cube. The product of three floats
// taken in double is exact up to one rounding, and rounding that to float
// gives the correctly rounded cube for every argument the kernel sees;
// C libraries' powf(u, 3) do not all manage that, and a Linux and a Windows
// build must agree.
static inline float Cube(float u) {
    return static_cast<float>(static_cast<double>(u) * static_cast<double>(u) *
                              static_cast<double>(u));
}

static inline float PositiveCube(float u) { return u > 0.0f ? Cube(u) : 0.0f; }

// The cubic B-spline, (4 - 6x^2 + 3|x|^3) / 6 within 1 of the origin and
// (2 - |x|)^3 / 6 out to 2, written as a sum of truncated cubes. The order
// of the operations and the constants are fixed: they decide the last bit.
static inline float Weight(float x) {
    return (((PositiveCube(x + 2.0f) - 4.0f * PositiveCube(x + 1.0f)) + 6.0f * PositiveCube(x)) -
            4.0f * PositiveCube(x - 1.0f)) *
           0.16666667f;
}

// The code paths of the kernel, each giving the same bytes (ops/isa.h).
using ::scanband::BestIsa;
using ::scanband::Isa;
using ::scanband::IsaName;
using ::scanband::IsaSupported;

// Where every output column of one geometry (source width, output width,
// column step, path) reads, and with which weights: the same for every
// band of a page and each of its colour planes, and about as costly to
// work out as resampling a band. The caller builds it once (PlanColumns)
// and keeps it for the page; the kernel only reads it, so one plan may
// serve several calls at once. A plan points into itself: it is never
// copied.
struct ResamplePlan {
    static constexpr int32_t kTiles = 20;  // output rows of up to 5120 samples

    ResamplePlan() = default;
    ResamplePlan(const ResamplePlan&) = delete;
    ResamplePlan& operator=(const ResamplePlan&) = delete;

    int32_t tileCount = 0;  // 0 until planned
    int32_t width = 0;
    int32_t newWidth = 0;
    float stepX = 0.0f;
    Isa isa = Isa::kScalar;
    TilePlan tiles[kTiles];
};

// Makes `plan` the plan of the geometry, unless it already is. False (and
// the plan left empty) for a geometry wider than a plan holds, or with no
// columns; the kernel then plans each tile as it goes. Allocates nothing.
bool PlanColumns(ResamplePlan* plan, int32_t width, int32_t newWidth, float stepX, Isa isa);

// Surrounds a width x height plane (rows without gaps) with a border two
// samples wide that repeats the nearest sample, giving (width + 4) x
// (height + 4) samples. width and height must be at least 1.
void BorderPlane(const uint8_t* source, int32_t width, int32_t height, uint8_t* bordered);
// The part of BorderPlane's work that falls to source rows [firstRow,
// firstRow + rows): their bordered rows, and the two rows above the first
// or below the last source row where the range holds it. Ranges that
// cover the plane give exactly BorderPlane's plane.
void BorderRows(const uint8_t* source, int32_t width, int32_t height, int32_t firstRow, int32_t rows,
                uint8_t* bordered);

// The window of source rows that output rows [firstRow, firstRow +
// newRows) of a height-row plane read, as ResampleWindow takes it: its
// first source row and its rows (at least 1).
void WindowFor(int32_t height, int32_t firstRow, int32_t newRows, float stepY, int32_t* windowFirst,
               int32_t* windowRows);
// A bordered window, as ResampleWindow reads it, of a width x height
// plane: windowRows + 4 rows of width + 4 samples, row b holding source
// row windowFirst + b - 2 (held to the plane's first and last rows) with
// two copies of its edge samples on either side: the rows BorderPlane
// makes of the whole plane.
void BorderWindow(const uint8_t* source, int32_t width, int32_t height, int32_t windowFirst,
                  int32_t windowRows, uint8_t* bordered);
// The same window's bordered rows from `fromRow` on, the rows before it
// being there already.
void BorderWindowFrom(const uint8_t* source, int32_t width, int32_t height, int32_t windowFirst,
                      int32_t windowRows, int32_t fromRow, uint8_t* bordered);

// Resamples a bordered plane of a width x height source into newWidth x
// newHeight samples (rows without gaps). Output column k and row j map to
// source column k x stepX and row j x stepY. Source positions past the last
// row or column are held at it, so every read stays inside the bordered
// plane whatever the steps. A sum outside 0..255 is clamped. `columns` is
// used where it is the plan of width, newWidth, stepX and the path taken;
// otherwise (or when null) each tile of columns is planned on the way.
void ResampleBordered(const uint8_t* bordered, int32_t width, int32_t height, uint8_t* out,
                      int32_t newWidth, int32_t newHeight, float stepX, float stepY, Isa isa,
                      const ResamplePlan* columns = nullptr);

// Output rows [firstRow, firstRow + newRows) of the plane ResampleBordered
// would make from a width x height source, read from a bordered window of
// it: bordered row b of the window holds source row windowFirst + b - 2
// (rows before the first and after the last are copies of the edge rows),
// for windowRows + 4 rows. Output row j reads source rows e - 1 to e + 2 of
// e = floor(j x stepY) held at height - 1; the window must hold them, and
// reads outside it are held at its first and last rows. A height not yet
// known may be given as any value past the rows read. Rows go to `out`
// without gaps, first row first. `columns` as for ResampleBordered.
void ResampleWindow(const uint8_t* bordered, int32_t width, int32_t height, int32_t windowFirst,
                    int32_t windowRows, uint8_t* out, int32_t newWidth, int32_t firstRow,
                    int32_t newRows, float stepX, float stepY, Isa isa,
                    const ResamplePlan* columns = nullptr);

}  // namespace resample
}  // namespace scanband
