// The resampler's driver (tiles, weights, source rows), its scalar loops,
// and the choice of vector path at run time.
#include "ops/resample_kernel.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "ops/resample_paths.h"

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <intrin.h>
#endif

namespace scanband {
namespace resample {

namespace {

// ---------------------------------------------------------------- scalar

void ExpandScalar(const uint8_t* row, const ColumnPlan& plan, float* const xs[4]) {
    for (int32_t m = 0; m < 4; ++m) {
        if (!plan.used[m]) continue;
        float* x = xs[m];
        for (int32_t i = 0; i < plan.lanes; ++i) x[i] = static_cast<float>(row[plan.offset[i] + m]);
    }
}

inline uint8_t ClampedFloor(float sum) {
    const float whole = std::floor(sum);
    if (whole <= 0.0f) return 0;
    if (whole >= 255.0f) return 255;
    return static_cast<uint8_t>(whole);
}

void WeightsScalar(const float* fraction, int32_t n, float* const rx[4]) {
    for (int32_t m = 0; m < 4; ++m) {
        for (int32_t i = 0; i < n; ++i) rx[m][i] = Weight(-1.0f * (static_cast<float>(m - 1) - fraction[i]));
    }
}

void AccumulateScalar(const Terms& terms, int32_t n, uint8_t* out) {
    for (int32_t i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (int32_t t = 0; t < terms.count; ++t) sum += (terms.x[t][i] * terms.ry[t]) * terms.rx[t][i];
        out[i] = ClampedFloor(sum);
    }
}

Paths PathsFor(Isa isa) {
#if SCANBAND_RESAMPLE_VECTOR
    if (isa == Isa::kAvx2) return Avx2Paths();
    if (isa == Isa::kSse41) return Sse41Paths();
#else
    (void)isa;
#endif
    return ScalarPaths();
}

// Asks for a line of memory ahead of its use; a hint, never a fault.
inline void Prefetch(const uint8_t* p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p);
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
    _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
#else
    (void)p;
#endif
}

// The source index of a floored position, held at `last` (positions never
// go below 0: steps and output indices are not negative).
inline int32_t HeldIndex(float whole, int32_t last) {
    if (!(whole > 0.0f)) return 0;
    if (static_cast<double>(whole) >= static_cast<double>(last)) return last;
    return static_cast<int32_t>(whole);
}


void PlanTile(TilePlan* t, int32_t k0, int32_t n, int32_t width, float stepX, const Paths& paths) {
    const int32_t stride = width + 4;
    const int32_t lanes = (n + kLanePad - 1) / kLanePad * kLanePad;
    alignas(32) float fraction[kTileColumns];
    for (int32_t i = 0; i < n; ++i) {
        const float x = static_cast<float>(k0 + i) * stepX;
        const float whole = std::floor(x);
        fraction[i] = x - whole;
        t->offset[i] = HeldIndex(whole, width - 1) + 1;
    }
    for (int32_t i = n; i < lanes; ++i) fraction[i] = 0.0f;
    float* const rx[4] = {t->rx[0], t->rx[1], t->rx[2], t->rx[3]};
    paths.weights(fraction, lanes, rx);
    for (int32_t m = 0; m < 4; ++m) {
        t->used[m] = 0;
        for (int32_t i = 0; i < n && !t->used[m]; ++i) t->used[m] = t->rx[m][i] != 0.0f;
        for (int32_t i = n; i < kPlanLanes; ++i) t->rx[m][i] = 0.0f;
    }

    // A whole step (factors 1 and 1/2) means neighbouring lanes share taps:
    // only the first d taps are expanded, over one lane more.
    const int32_t d = n > 1 ? t->offset[1] - t->offset[0] : 0;
    bool whole = d == 1 || d == 2;
    for (int32_t i = 1; i < n && whole; ++i) whole = t->offset[i] == t->offset[0] + d * i;
    t->step = whole ? d : 0;
    const int32_t expandLanes = whole ? lanes + kLanePad : lanes;
    // Lanes past the tile read in the row and never go back: the first of
    // them is the lane a whole step needs, the rest are held at the row's
    // end.
    for (int32_t i = n; i < expandLanes; ++i) {
        int32_t at = whole ? t->offset[0] + d * i : t->offset[n - 1];
        if (whole && at > stride - d) at = stride - d;
        t->offset[i] = at;
    }

    // Offsets never decrease along a row, so a group's lanes lie between
    // its first lane's offset and its last one's.
    for (int32_t g = 0; g < expandLanes / kLanePad; ++g) {
        const int32_t* o = t->offset + g * kLanePad;
        const bool fits = o[kLanePad - 1] - o[0] < kWindow &&
                          static_cast<int64_t>(o[0]) + 3 + kWindow <= stride;
        // Otherwise the lanes are fetched one by one: four bytes at a time
        // where the last lane's four stay in the row, else byte by byte.
        t->groupBase[g] = fits ? o[0] : o[kLanePad - 1] + 4 <= stride ? -1 : -2;
        uint8_t* pick = t->groupPick + g * kWindow;
        for (int32_t q = 0; q < kLanePad; ++q) pick[q] = fits ? static_cast<uint8_t>(o[q] - o[0]) : 0x80;
        for (int32_t q = kLanePad; q < kWindow; ++q) pick[q] = 0x80;
    }
    t->plan.lanes = expandLanes;
    t->plan.offset = t->offset;
    t->plan.groupBase = t->groupBase;
    t->plan.groupPick = t->groupPick;
    for (int32_t m = 0; m < 4; ++m) t->plan.used[m] = whole ? m < d : t->used[m];
}

bool PlanFits(const ResamplePlan& plan, int32_t width, int32_t newWidth, float stepX, Isa isa) {
    return plan.tileCount > 0 && plan.width == width && plan.newWidth == newWidth &&
           plan.stepX == stepX && plan.isa == isa;
}

}  // namespace

bool PlanColumns(ResamplePlan* plan, int32_t width, int32_t newWidth, float stepX, Isa isa) {
    if (!IsaSupported(isa)) isa = Isa::kScalar;
    if (PlanFits(*plan, width, newWidth, stepX, isa)) return true;
    plan->tileCount = 0;
    const int32_t tileCount = newWidth > 0 ? (newWidth - 1) / kTileColumns + 1 : 0;
    if (width <= 0 || tileCount == 0 || tileCount > ResamplePlan::kTiles) return false;
    const Paths paths = PathsFor(isa);
    for (int32_t t = 0; t < tileCount; ++t) {
        const int32_t k0 = t * kTileColumns;
        PlanTile(&plan->tiles[t], k0, newWidth - k0 < kTileColumns ? newWidth - k0 : kTileColumns,
                 width, stepX, paths);
    }
    plan->width = width;
    plan->newWidth = newWidth;
    plan->stepX = stepX;
    plan->isa = isa;
    plan->tileCount = tileCount;
    return true;
}

Paths ScalarPaths() {
    return Paths{&WeightsScalar, &ExpandScalar, &AccumulateScalar};
}

void BorderPlane(const uint8_t* source, int32_t width, int32_t height, uint8_t* bordered) {
    BorderRows(source, width, height, 0, height, bordered);
}

void BorderRows(const uint8_t* source, int32_t width, int32_t height, int32_t firstRow, int32_t rows,
                uint8_t* bordered) {
    if (width <= 0 || height <= 0 || firstRow < 0 || rows <= 0 || firstRow >= height) return;
    const int32_t endRow = rows < height - firstRow ? firstRow + rows : height;
    const size_t w = static_cast<size_t>(width);
    const size_t stride = w + 4;
    for (int32_t r = firstRow; r < endRow; ++r) {
        const uint8_t* in = source + static_cast<size_t>(r) * w;
        uint8_t* out = bordered + static_cast<size_t>(r + 2) * stride;
        std::memcpy(out + 2, in, w);
        out[0] = out[1] = in[0];
        out[w + 2] = out[w + 3] = in[w - 1];
    }
    if (firstRow == 0) {
        std::memcpy(bordered, bordered + 2 * stride, stride);
        std::memcpy(bordered + stride, bordered + 2 * stride, stride);
    }
    if (endRow == height) {
        const uint8_t* last = bordered + static_cast<size_t>(height + 1) * stride;
        std::memcpy(bordered + static_cast<size_t>(height + 2) * stride, last, stride);
        std::memcpy(bordered + static_cast<size_t>(height + 3) * stride, last, stride);
    }
}

void WindowFor(int32_t height, int32_t firstRow, int32_t newRows, float stepY, int32_t* windowFirst,
               int32_t* windowRows) {
    // Centres never go down as rows go on: the first row's and the last's
    // bound them, found as the kernel finds them.
    auto centre = [height, stepY](int32_t j) {
        return HeldIndex(std::floor(static_cast<float>(j) * stepY), height - 1);
    };
    const int32_t first = newRows > 0 ? centre(firstRow) : 0;
    const int32_t last = newRows > 0 ? centre(firstRow + newRows - 1) : 0;
    *windowFirst = first > 0 ? first - 1 : 0;
    *windowRows = last + 1 - *windowFirst;  // up to source row last + 2
}

void BorderWindow(const uint8_t* source, int32_t width, int32_t height, int32_t windowFirst,
                  int32_t windowRows, uint8_t* bordered) {
    BorderWindowFrom(source, width, height, windowFirst, windowRows, 0, bordered);
}

void BorderWindowFrom(const uint8_t* source, int32_t width, int32_t height, int32_t windowFirst,
                      int32_t windowRows, int32_t fromRow, uint8_t* bordered) {
    if (width <= 0 || height <= 0 || windowRows <= 0) return;
    const size_t w = static_cast<size_t>(width);
    const size_t stride = w + 4;
    for (int32_t b = fromRow > 0 ? fromRow : 0; b < windowRows + 4; ++b) {
        int32_t r = windowFirst + b - 2;
        r = r < 0 ? 0 : r > height - 1 ? height - 1 : r;
        const uint8_t* in = source + static_cast<size_t>(r) * w;
        uint8_t* out = bordered + static_cast<size_t>(b) * stride;
        std::memcpy(out + 2, in, w);
        out[0] = out[1] = in[0];
        out[w + 2] = out[w + 3] = in[w - 1];
    }
}

void ResampleBordered(const uint8_t* bordered, int32_t width, int32_t height, uint8_t* out,
                      int32_t newWidth, int32_t newHeight, float stepX, float stepY, Isa isa,
                      const ResamplePlan* columns) {
    ResampleWindow(bordered, width, height, 0, height, out, newWidth, 0, newHeight, stepX, stepY,
                   isa, columns);
}

void ResampleWindow(const uint8_t* bordered, int32_t width, int32_t height, int32_t windowFirst,
                    int32_t windowRows, uint8_t* out, int32_t newWidth, int32_t firstRow,
                    int32_t newRows, float stepX, float stepY, Isa isa,
                    const ResamplePlan* columns) {
    if (width <= 0 || height <= 0 || windowRows <= 0 || newWidth <= 0 || newRows <= 0 ||
        firstRow < 0) {
        return;
    }
    // Bordered row b of the window holds source row windowFirst + b - 2.
    const int32_t lastBordered = windowRows + 3;
    if (!IsaSupported(isa)) isa = Isa::kScalar;
    const Paths paths = PathsFor(isa);
    const size_t stride = static_cast<size_t>(width) + 4;

    // Output rows go in strips whose source rows stay in the processor's
    // second-level cache while the tiles of columns pass over them one by
    // one; a tall plane read tile by tile from top to bottom would come
    // from memory again for every tile.
    const double sourceRows = kStripSourceBytes / static_cast<double>(stride);
    const double fitting = sourceRows / (stepY > 0.0f ? static_cast<double>(stepY) : 1.0);
    const int32_t stripRows = fitting >= kMaxStripRows ? kMaxStripRows
                              : fitting <= kMinStripRows ? kMinStripRows
                                                         : static_cast<int32_t>(fitting);

    // Per strip: each output row's source row and its four row weights.
    int32_t rowSource[kMaxStripRows];
    float rowWeight[kMaxStripRows][4];
    // Per tile: its columns, and the expanded source rows, four at a time,
    // kept while successive output rows read them.
    TilePlan own;
    alignas(32) float ring[4][4][kPlanLanes];
    // The caller's plan serves when it is the plan of these columns; without
    // one, each tile is planned as it comes, strip after strip.
    const bool planned = columns != nullptr && PlanFits(*columns, width, newWidth, stepX, isa);

    for (int32_t j0 = 0; j0 < newRows; j0 += stripRows) {
        const int32_t rows = newRows - j0 < stripRows ? newRows - j0 : stripRows;
        for (int32_t jj = 0; jj < rows; ++jj) {
            // Positions come from the page's own row index, so that a row
            // made from a window is the row the whole plane would give.
            const float y = static_cast<float>(firstRow + j0 + jj) * stepY;
            const float whole = std::floor(y);
            const float f = y - whole;
            rowSource[jj] = HeldIndex(whole, height - 1) - windowFirst;
            for (int32_t l = 0; l < 4; ++l) rowWeight[jj][l] = Weight(static_cast<float>(l - 1) - f);
        }

        for (int32_t k0 = 0; k0 < newWidth; k0 += kTileColumns) {
            const int32_t n = newWidth - k0 < kTileColumns ? newWidth - k0 : kTileColumns;
            const TilePlan* plannedTile = &own;
            if (planned) {
                plannedTile = &columns->tiles[k0 / kTileColumns];
            } else {
                PlanTile(&own, k0, n, width, stepX, paths);
            }
            const TilePlan& tile = *plannedTile;
            const ColumnPlan& plan = tile.plan;
            const int32_t d = tile.step;
            const int32_t spanEnd = tile.offset[plan.lanes - 1] + 3;  // last byte read of a row
            // Window rows run from -1 to windowRows + 1; four consecutive
            // ones fall into four distinct slots.
            int32_t tag[4] = {-3, -3, -3, -3};
            for (int32_t jj = 0; jj < rows; ++jj) {
                const int32_t e = rowSource[jj];
                Terms terms;
                terms.count = 0;
                terms.rows = 0;
                terms.step = d;
                terms.columns = (tile.used[0] ? 1 : 0) | (tile.used[1] ? 2 : 0) |
                                (tile.used[2] ? 4 : 0) | (tile.used[3] ? 8 : 0);
                terms.rxBase = tile.rx[0];
                for (int32_t l = 0; l < 4; ++l) {
                    const float ry = rowWeight[jj][l];
                    if (ry == 0.0f) continue;
                    // A caller's window always holds the rows its output
                    // rows read; holding the index inside it keeps every
                    // read in the window whatever the caller asks.
                    int32_t r = e + l - 1;
                    if (r < -2) r = -2;
                    if (r > lastBordered - 2) r = lastBordered - 2;
                    const int32_t slot = (r + 2) & 3;
                    float* const xs[4] = {ring[slot][0], ring[slot][1], ring[slot][2], ring[slot][3]};
                    if (tag[slot] != r) {
                        // A tile reads a short stretch of each row, too
                        // short for the processor to see the stream coming:
                        // the stretch two rows on is asked for now.
                        if (r + 4 <= lastBordered) {
                            const uint8_t* ahead = bordered + static_cast<size_t>(r + 4) * stride;
                            for (int32_t c = tile.offset[0]; c < spanEnd; c += 64) Prefetch(ahead + c);
                            Prefetch(ahead + spanEnd);
                        }
                        paths.expand(bordered + static_cast<size_t>(r + 2) * stride, plan, xs);
                        tag[slot] = r;
                    }
                    terms.rowBase[terms.rows] = ring[slot][0];
                    terms.rowWeight[terms.rows] = ry;
                    ++terms.rows;
                    for (int32_t m = 0; m < 4; ++m) {
                        if (!tile.used[m]) continue;
                        // With a whole step d, tap m of lane i is tap m - d
                        // of lane i + 1.
                        terms.x[terms.count] = d > 0 && m >= d ? xs[m % d] + m / d : xs[m];
                        terms.rx[terms.count] = tile.rx[m];
                        terms.ry[terms.count] = ry;
                        ++terms.count;
                    }
                }
                paths.accumulate(terms, n,
                                 out + static_cast<size_t>(j0 + jj) * static_cast<size_t>(newWidth) +
                                     static_cast<size_t>(k0));
            }
        }
    }
}

}  // namespace resample
}  // namespace scanband
