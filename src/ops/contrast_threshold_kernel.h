// Bi-level rows by a contrast threshold: a local threshold that keeps solid
// areas and type of any size, keeps faint strokes, leaves bleed-through and
// uneven paper white, and drops isolated specks.
//
// Why not a mean window alone: a pixel compared with the mean of its window
// comes out white wherever the window sees nothing but the pixel's own
// area, so solid areas and strokes wider than the window come out hollow,
// and paper noise comes out as specks. Here each pixel is compared with the
// darkest and lightest levels around it (ink and paper), and where there is
// no contrast around it at all, with the page's own level (Otsu's, from the
// page's histogram): the inside of a solid area is black because the page's
// ink is, a blank stretch of paper is white because the page's paper is.
//
// Levels. Every pixel has a smoothed value S: the sum of the (2ax + 1) ×
// (2ay + 1) samples around it (rows and columns past the page's edges
// repeat the edge), n = (2ax + 1)(2ay + 1) times the local gray. The page is
// cut into tiles of tx × ty pixels (the last ones cut by the page's edges);
// for each tile, lo and hi are the least and greatest S over the tiles up
// to `kContrastTileReach` tiles away in both directions (fewer at the
// page's edges). With range = hi − lo, C = n × contrast (ContrastFor),
// G = n × global (the page's level), v the
// sample and m the mean of the samples in the (2rx + 1) × (2ry + 1) window
// around it (cut at the page's edges), a pixel is black when
//   range < C:  S < G                                 (no contrast nearby:
//               the page's decision)
//   otherwise:  S < min(lo + 3C/4, G)                 (a lone light pixel
//               amid ink takes its surroundings' side), or
//               S <= hi − 3C/4                        (a lone dark pixel
//               amid paper takes its surroundings' side, as it fails this)
//               and 2 n v < min(hi + lo, 2 hi − 2 C)  (below the middle of
//               ink and paper, and at least C below the paper)
//               and (S < G, or n v < G and S < G + C, or S + C / 4 <= n × m)
//               (the page's ink, or darker than its surroundings: shading
//               alone is neither)
// Why v as well as S for the page's ink: at the outline of a solid area,
// and beside the white type of a reversed one, the smoothing mixes paper
// into S, and the mean window sees mostly the area's own ink, so a pixel
// of full ink would pass neither S < G nor the window's test. Held to
// S < G + C, so that two dark grains of noise amid paper (whose S is
// mostly paper) do not count. And why the lone light pixel's test stands
// alone: inside a solid area, grains of salt lighten their neighbours' S,
// and where two of them make a contrast only a little above C, those
// neighbours, full ink, lie above hi − 3C/4.
// All of it is integer arithmetic, so every platform gives the same bits.
//
// Specks. A black group that fits in a square of `speck` pixels and has no
// other black pixel within `gap` pixels of that square turns white: for a
// pixel p, B(p) is the square of speck × speck pixels with p at its top
// left, R(p) the square `gap` pixels larger on every side; where R(p) holds
// black pixels and all of them lie in B(p), those of B(p) turn white.
// Pixels past the page's edges are white. The dot of an i, a period or a
// comma lies within `gap` of its letter and stays.
//
// The kernels keep nothing between calls; what crosses rows (the rows held,
// the tiles, the column sums, the histogram) lives in arrays the caller
// owns. The dynamic method's row driver (handler/threshold_rows.h) is such
// a caller: it decides a page row by row, holding a bounded number of rows,
// the same whatever the banding.
//
// Two routes give the same bits. The byte route (ContrastRow,
// ContrastSpeckSquares, ContrastClearSpecks, ContrastPackRow) keeps one
// byte per decision and is written in plain loops. The bit route
// (ContrastPlanRow, ContrastDecideBits, ContrastSpeckSquareBits,
// ContrastClearPackBits) keeps 64 decisions a word, works out each tile
// row's thresholds once, and runs the processor's vector paths (`isa`, as
// the bi-level kernels take it): it is the one to use where speed counts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ops/isa.h"

namespace scanband {

// ---- Geometry, from the resolution --------------------------------------

// Tiles this far away in each direction give a tile its ink and paper.
constexpr int32_t kContrastTileReach = 4;

struct ContrastGeometry {
    int32_t smoothX = 1, smoothY = 1;  // ax, ay: the smoothing's half sizes
    int32_t tileX = 9, tileY = 9;      // tx, ty
    int32_t meanX = 19, meanY = 19;    // rx, ry: the mean window's half sizes
    int32_t speck = 3;                 // the largest speck's side, pixels
    int32_t gapX = 6, gapY = 6;        // the clear margin around a speck
};

// The sizes for a page of xDpi × yDpi: smoothing 1/300 inch (at least one
// pixel), tiles 1/32 inch (ink and paper seen 1/8 to 5/32 inch away), the
// mean window 1/8 inch square, specks up to 1/100 inch with 1/50 inch
// clear around them. Resolutions are taken within 1 to 9600.
ContrastGeometry ContrastGeometryFor(int32_t xDpi, int32_t yDpi);

// The documented contrasts, in gray levels. C, the contrast a stroke needs
// against the paper around it to be ink (with less contrast than that
// around it, a pixel takes the page's level), is 2/5 of the distance
// between the page's ink and paper (the means of Otsu's two classes),
// kContrastLeast to kContrastMost; kContrastMost on a page that has shown
// no ink yet. A pixel lighter than the page's level is ink only where it
// is also C / 4 darker than the mean around it.
constexpr int32_t kContrastLeast = 24;
constexpr int32_t kContrastMost = 48;

// C for a page whose ink and paper lie `separation` apart (OtsuLevel);
// a separation below kContrastLeast is no ink.
int32_t ContrastFor(int32_t separation);

// ---- The page's level ----------------------------------------------------

// Adds every fourth sample of the first `width` samples (columns 0, 4, 8,
// ...) to a 256-bin histogram.
void ContrastHistogramAdd(const uint8_t* row, int32_t width, uint32_t* histogram);
// ContrastHistogramAdd of `count` rows `stride` bytes apart, at once.
void ContrastHistogramAddRows(const uint8_t* rows, size_t stride, int32_t count, int32_t width,
                              uint32_t* histogram);

// Otsu's level of a 256-bin histogram: the level t (1 to 255) that splits
// it into [0, t) and [t, 255] with the largest variance between the two
// (where levels across a gap of empty bins split it alike, the middle of
// them).
// Where the two parts' means lie less than `minSeparation` apart (a page of
// paper alone, or of one gray), where the split explains less than 4/5 of
// the histogram's variance (paper under a gradient of light: a split of an
// even spread explains 3/4), or where the histogram is empty, there is no
// ink to tell from the paper: 128. `separation`, where given, receives the
// distance of the two means in gray levels (rounded down; 0 for an empty
// or one-valued histogram).
int32_t OtsuLevel(const uint32_t* histogram, int32_t minSeparation, int32_t* separation = nullptr);

// ---- Smoothing and tiles -------------------------------------------------

// Kernels with a `scratch` argument overwrite this many of its elements
// for rows of `width` pixels.
size_t ContrastScratchLength(int32_t width);

// S of one row: `rows` points at the 2ay + 1 rows around it, the top one
// first (rows past the page's edges given as the edge row). Writes `width`
// sums.
void ContrastSmoothRow(const uint8_t* const* rows, int32_t smoothY, int32_t width, int32_t smoothX,
                       uint16_t* scratch, uint16_t* sums);

// Column by column, the least and greatest S of a tile row's rows so far:
// `least` and `most` start at 0xFFFF and 0 for each tile row.
void ContrastTileColumns(const uint16_t* sums, int32_t width, uint16_t* least, uint16_t* most);

// uint16_t elements of a tile row's per-tile least / greatest S.
size_t ContrastTileCount(int32_t width, int32_t tileX);

// The tiles of a finished tile row from its columns.
void ContrastTileRow(const uint16_t* least, const uint16_t* most, int32_t width, int32_t tileX,
                     uint16_t* tileLeast, uint16_t* tileMost);

// lo and hi of each tile of one tile row: `least` and `most` point at the
// tile rows up to kContrastTileReach away above and below it that the page
// has, `count` of them.
void ContrastLevels(const uint16_t* const* least, const uint16_t* const* most, int32_t count,
                    int32_t tiles, uint16_t* lo, uint16_t* hi, Isa isa = BestIsa());

// ---- The decision --------------------------------------------------------

// Decides one row's first `width` pixels into `black` (1 black, 0 white):
// `row` its samples, `sums` its S, `columnSums` the column sums of the mean
// window's `windowRows` rows (DynamicAddRow and its kin), lo / hi its tile
// row's levels, `global` the page's level (OtsuLevel) and `contrast` its C
// (ContrastFor), in gray levels.
void ContrastRow(const uint8_t* row, const uint16_t* sums, const uint32_t* columnSums,
                 int32_t windowRows, const uint16_t* lo, const uint16_t* hi, int32_t global,
                 int32_t contrast, const ContrastGeometry& g, int32_t width, uint32_t* scratch,
                 uint8_t* black);

// ---- Specks --------------------------------------------------------------

// Whether R(p) of the pixels of row y holds black and all of it in B(p):
// `rows` points at the decided rows y − gapY to y + speck + gapY − 1 (null
// for rows past the page's edges). Writes `width` flags (1: a speck's
// square).
void ContrastSpeckSquares(const uint8_t* const* rows, const ContrastGeometry& g, int32_t width,
                          uint16_t* scratch, uint8_t* squares);

// A decided row with its specks cleared: `squares` points at the square
// flags of rows y − speck + 1 to y (null past the page's top).
void ContrastClearSpecks(const uint8_t* black, const uint8_t* const* squares,
                         const ContrastGeometry& g, int32_t width, uint16_t* scratch, uint8_t* cleared);

// Packs `width` decisions (1 black) into a 1-bit row of pitch / 8 bytes, a
// set bit white, first pixel in the most significant bit, the padding
// [width, pitch) of `row` at the fixed `level` as PackAtLevel packs it.
void ContrastPackRow(const uint8_t* black, const uint8_t* row, int32_t width, int32_t pitch,
                     int32_t level, uint8_t* bits);

// ContrastSmoothRow, ContrastTileColumns and ContrastTileRow on the given
// path (the forms above take BestIsa()).
void ContrastSmoothRow(const uint8_t* const* rows, int32_t smoothY, int32_t width, int32_t smoothX,
                       uint16_t* scratch, uint16_t* sums, Isa isa);
void ContrastTileColumns(const uint16_t* sums, int32_t width, uint16_t* least, uint16_t* most, Isa isa);
void ContrastTileRow(const uint16_t* least, const uint16_t* most, int32_t width, int32_t tileX,
                     uint16_t* tileLeast, uint16_t* tileMost, Isa isa);

// ContrastSmoothRow, then ContrastTileColumns of its sums, in one pass.
void ContrastSmoothTileRow(const uint8_t* const* rows, int32_t smoothY, int32_t width, int32_t smoothX,
                           uint16_t* scratch, uint16_t* sums, uint16_t* least, uint16_t* most,
                           Isa isa = BestIsa());

// ContrastSmoothTileRow of `count` rows at once (the same sums and
// columns): `rows` points at the count + 2ay rows from ay above the first
// to ay below the last, `sums` at the count rows of sums.
void ContrastSmoothTileRows(const uint8_t* const* rows, int32_t count, int32_t smoothY, int32_t width,
                            int32_t smoothX, uint16_t* scratch, uint16_t* const* sums, uint16_t* least,
                            uint16_t* most, Isa isa = BestIsa());

// ---- The bit route -------------------------------------------------------

// A row of decisions as bits: bit x % 64 of word x / 64 is pixel x, set
// where black; the bits past the width are 0. Words of a row of `width`:
size_t ContrastBitWords(int32_t width);

// A tile row's thresholds, from its lo / hi (ContrastLevels), the page's
// level and C, for ContrastDecideBits: three of them for each pixel, and
// which stretches of 64 pixels are decided by their tiles alone (those
// without contrast that lie wholly above or below the page's level; the
// smoothed values of a tile lie within its lo and hi).
// uint16_t elements of a plan for rows of `width`:
size_t ContrastPlanLength(int32_t width);
void ContrastPlanRow(const uint16_t* lo, const uint16_t* hi, int32_t global, int32_t contrast,
                     const ContrastGeometry& g, int32_t width, uint16_t* plan, Isa isa = BestIsa());

// ContrastRow's decisions of one row as bits into `black`, the tile row's
// lo and hi given as its plan (made with the same global and contrast).
// `scratch`: ContrastBitWords(width) words.
void ContrastDecideBits(const uint8_t* row, const uint16_t* sums, const uint32_t* columnSums,
                        int32_t windowRows, const uint16_t* plan, int32_t global, int32_t contrast,
                        const ContrastGeometry& g, int32_t width, uint64_t* scratch, uint64_t* black,
                        Isa isa = BestIsa());

// ContrastDecideBits in two steps, for a caller that brings the mean
// window's column sums up to date only for rows that need them: first the
// decisions that do not rest on the window into `black`, those that do
// into `need` (ContrastBitWords(width) words), true where there are any;
// then the window's test for the pixels of `need` into `black` (`need` is
// overwritten).
bool ContrastDecideBitsFirst(const uint8_t* row, const uint16_t* sums, const uint16_t* plan, int32_t global,
                             int32_t contrast, const ContrastGeometry& g, int32_t width, uint64_t* need,
                             uint64_t* black, Isa isa = BestIsa());
void ContrastDecideBitsWindow(const uint16_t* sums, const uint32_t* columnSums, int32_t windowRows,
                              int32_t global, int32_t contrast, const ContrastGeometry& g, int32_t width,
                              uint64_t* need, uint64_t* black, Isa isa = BestIsa());

// The mean window's column sums in 16 bits, for windows of up to
// kContrastNarrowColumnRows rows (a column of 255s stays within 65535):
// half the memory to go over as the window moves. ContrastMoveColumns
// takes away `leave`'s first `width` samples and adds `enter`'s (either
// may be null); ContrastDecideBitsWindow over them gives the same bits.
constexpr int32_t kContrastNarrowColumnRows = 65535 / 255;
// Whether the path's window test is the quicker over 16-bit column sums.
bool ContrastNarrowColumns(Isa isa = BestIsa());
void ContrastMoveColumns(const uint8_t* leave, const uint8_t* enter, uint16_t* columnSums, int32_t width,
                         Isa isa = BestIsa());
void ContrastDecideBitsWindow(const uint16_t* sums, const uint16_t* columnSums, int32_t windowRows,
                              int32_t global, int32_t contrast, const ContrastGeometry& g, int32_t width,
                              uint64_t* need, uint64_t* black, Isa isa = BestIsa());

// ContrastSpeckSquares over rows of bits (null past the page's edges):
// the square flags of row y as bits. `scratch`: ContrastSpeckScratchWords
// for the same geometry.
size_t ContrastSpeckScratchWords(int32_t width, const ContrastGeometry& g);
void ContrastSpeckSquareBits(const uint64_t* const* rows, const ContrastGeometry& g, int32_t width,
                             uint64_t* scratch, uint64_t* squares, Isa isa = BestIsa());

// ContrastClearSpecks then ContrastPackRow over bits: the decided row
// `black` with the specks of the square rows y − speck + 1 to y cleared
// (null past the page's top), packed into `bits` with the padding from
// `row`. `scratch`: ContrastSpeckScratchWords(width, g) words.
void ContrastClearPackBits(const uint64_t* black, const uint64_t* const* squares, const ContrastGeometry& g,
                           const uint8_t* row, int32_t width, int32_t pitch, int32_t level, uint64_t* scratch,
                           uint8_t* bits, Isa isa = BestIsa());

}  // namespace scanband
