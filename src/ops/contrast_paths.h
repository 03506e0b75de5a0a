// The contrast threshold's loops of the bit route, one set per instruction
// set (see contrast_threshold_kernel.h for what they compute; the driver in
// contrast_threshold_kernel.cpp picks the set and does the rest).
//
//  - Smooth, SmoothTiles, SmoothRows, TileColumns, TileRow and Levels are
//    ContrastSmoothRow, ContrastSmoothTileRow, ContrastSmoothTileRows,
//    ContrastTileColumns, ContrastTileRow and ContrastLevels.
//  - PlanFill writes tiles' thresholds over their pixels; Plan is
//    ContrastPlanRow.
//  - Decide decides a row against its tile row's plan (ContrastPlanRow)
//    without the mean window: `black` gets the pixels that are black
//    whatever the window says, `need` those that are black only where the
//    window's test holds (not the page's ink by `page`, n × the page's
//    level, `level` and `nearPage`, n × (level + C); below the middle of ink
//    and paper; not too light). Both rows of bits.
//  - Window makes the window's test for the pixels of `need` where it can
//    (Window::narrow, whole windows) and takes them out of `need`.
//  - Window16 is Window for 16-bit column sums (Window::columns16), the
//    body's loop on every path; narrowColumns: whether the driver is to
//    keep 16-bit sums on this path (where Window itself takes them).
//  - Columns moves 16-bit column sums of the mean window by a row: takes
//    away `leave`'s samples and adds `enter`'s (either may be null).
//  - SpeckSquares and ClearPack are ContrastSpeckSquareBits and
//    ContrastClearPackBits.
//
// This header is included by files built with other instruction sets: it
// must declare only plain data and functions, nothing inline.
#pragma once

#include <cstdint>

#include "ops/contrast_threshold_kernel.h"
#include "ops/isa.h"

// The SSE2 loops are built where the baseline has SSE2 (every x86-64
// processor), without a switch of their own.
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define SCANBAND_CONTRAST_SSE2 1
#else
#define SCANBAND_CONTRAST_SSE2 0
#endif

namespace scanband {
namespace contrast {

// Plan thresholds are kept offset by kBias, so that signed 16-bit
// comparisons order the unsigned sums.
constexpr int32_t kBias = 0x8000;

// The mean window's test, (S + lift) × area <= n × the window's sum, for
// the vector loops to make where the whole window lies in the row and
// every product stays within 31 bits (`narrow`).
struct Window {
    // The column sums, one of the two given: 16-bit ones where a column of
    // the window's rows cannot pass 65535.
    const uint32_t* columnSums;
    const uint16_t* columns16;
    int32_t rx;    // the window's half width, within the row
    int32_t lift;  // C / 4
    int32_t n;
    int32_t area;  // (2 rx + 1) × the window's rows
    bool narrow;
};

// The scaled terms of a plan (ContrastPlanRow): C, 3C / 4, n × the page's
// level, and n, all in sums of n samples.
struct PlanTerms {
    int32_t c, lone, page, n;
};

using PlanFillLoop = void (*)(const uint16_t* const* terms, int32_t first, int32_t count, int32_t tileX,
                              int32_t width, uint16_t* plan);

struct Paths {
    void (*smooth)(const uint8_t* const* rows, int32_t smoothY, int32_t width, int32_t smoothX,
                   uint16_t* scratch, uint16_t* sums);
    void (*smoothTiles)(const uint8_t* const* rows, int32_t smoothY, int32_t width, int32_t smoothX,
                        uint16_t* scratch, uint16_t* sums, uint16_t* least, uint16_t* most);
    void (*smoothRows)(const uint8_t* const* rows, int32_t count, int32_t smoothY, int32_t width, int32_t smoothX,
                       uint16_t* scratch, uint16_t* const* sums, uint16_t* least, uint16_t* most);
    void (*tileColumns)(const uint16_t* sums, int32_t width, uint16_t* least, uint16_t* most);
    void (*tileRow)(const uint16_t* least, const uint16_t* most, int32_t width, int32_t tileX,
                    uint16_t* tileLeast, uint16_t* tileMost);
    void (*levels)(const uint16_t* const* least, const uint16_t* const* most, int32_t count, int32_t tiles,
                   uint16_t* lo, uint16_t* hi);
    PlanFillLoop planFill;
    void (*plan)(const uint16_t* lo, const uint16_t* hi, int32_t tiles, int32_t tileX, int32_t width,
                 const PlanTerms& terms, PlanFillLoop fill, uint16_t* plan);
    void (*decide)(const uint8_t* row, const uint16_t* sums, const uint16_t* plan, int32_t width,
                   int32_t page, int32_t level, int32_t nearPage, uint64_t* black, uint64_t* need);
    void (*window)(const uint16_t* sums, const Window& window, int32_t width, uint64_t* need,
                   uint64_t* black);
    void (*window16)(const uint16_t* sums, const Window& window, int32_t width, uint64_t* need,
                     uint64_t* black);
    void (*columns)(const uint8_t* leave, const uint8_t* enter, uint16_t* columnSums, int32_t width);
    void (*speckSquares)(const uint64_t* const* rows, const ContrastGeometry& g, int32_t width,
                         uint64_t* scratch, uint64_t* squares);
    void (*clearPack)(const uint64_t* black, const uint64_t* const* squares, const ContrastGeometry& g,
                      const uint8_t* row, int32_t width, int32_t pitch, int32_t level, uint64_t* scratch,
                      uint8_t* bits);
    bool narrowColumns;
};

// MethodPixels and PackPaddingAtLevel, built for the baseline: the loops
// above call these rather than the inline functions, whose copies built for
// another instruction set the linker could otherwise keep for every caller.
int32_t PackedPixels(int32_t width, int32_t pitch);
void PackPadding(const uint8_t* row, int32_t w, int32_t pitch, int32_t level, uint8_t* bits);

Paths ScalarPaths();
#if SCANBAND_CONTRAST_SSE2
Paths Sse2Paths();
#endif
#if SCANBAND_VECTOR_PATHS
Paths Sse41Paths();
Paths Avx2Paths();
#endif

}  // namespace contrast
}  // namespace scanband
