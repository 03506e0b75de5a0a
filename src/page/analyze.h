// Whole-page analysis: skew, sheet and content boxes, blank or not, colour
// class and orientation, worked out on the page reduced to about 150 dpi.
//
// Everything here is a plain function over pictures (page_image.h); the
// only state is what the caller holds. Results depend on the page's
// samples alone, never on threads or on the processor's vector paths.
#pragma once

#include <cstdint>

#include "page/page_image.h"

namespace scanband {
class WorkerPool;
namespace page {

// A page as the host holds it: depth 1 (a set bit is white), 8 or 24
// (blue-green-red); row y (0 the page's top row) at base + y * stride.
struct SourcePage {
    const uint8_t* base = nullptr;
    ptrdiff_t stride = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t depth = 8;
    int32_t xResolution = 300;
    int32_t yResolution = 300;

    const uint8_t* Row(int32_t y) const { return base + static_cast<ptrdiff_t>(y) * stride; }
};

// The page reduced by `factor` in both directions (each sample the mean
// of a factor x factor block, cut at the page's edges): its luma, and its
// colour for a 24-bit page, as three planes (blue, green, red), and those
// halved once more (each sample the rounded mean of a 2 x 2 block, cut at
// the edges) for the colour class, which looks at areas millimetres across.
struct Reduced {
    Picture gray;
    Picture colour[3];  // empty unless the page is 24-bit
    Picture half[3];    // the same
    int32_t factor = 1;
    int32_t dpi = 150;  // the reduced picture's resolution

    bool HasColour() const { return colour[0].view().data != nullptr; }
};

// The reduction that brings `dpi` to about 150.
int32_t ReductionFor(int32_t dpi);
// `pool` (or null) may share the rows among threads; the result is the same.
bool Reduce(const SourcePage& page, Reduced* out, WorkerPool* pool = nullptr);
// Luma of blue-green-red, weights summing to 256.
inline int32_t Luma(int32_t b, int32_t g, int32_t r) { return (29 * b + 150 * g + 77 * r + 128) >> 8; }

// A box, right and bottom exclusive.
struct Box {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// The tones of a reduced page: its background (what lies around the
// sheet, read on the picture's border) and its paper, and whether the two
// differ enough to tell the sheet from its background.
struct Tones {
    int32_t background = 255;
    int32_t paper = 255;
    bool contrast = false;
};
Tones FindTones(const View& gray, WorkerPool* pool = nullptr);
// The sheet's box in the reduced picture; the whole picture when the tones
// have no contrast. False when memory is short.
bool FindSheet(const View& gray, const Tones& tones, Box* box, WorkerPool* pool = nullptr);

// FindSheet's working memory, and its first pass made a row at a time:
// the paper of each row and of each column counted. FindSheetCounted
// finds the sheet of a picture whose every row was counted once (Start,
// then Count for each row, as the rows are made: a part's rows on one
// thread at a time), without reading the rows again.
struct SheetScratch {
    Array<double> rows, cols;
    Array<int32_t> counts, rowCounts;
    Array<int32_t> held;  // rows each part holds in `recent`, a cache line apart
    Array<uint8_t> recent;
    int32_t parts = 1;
    int32_t width = 0;
    uint8_t cut = 0, flip = 0;  // a sample is paper when (sample ^ flip) > cut
    static constexpr int32_t kHeldSpacing = 16;

    bool Allocate(int32_t width, int32_t height, int32_t parts);
    // For `parts` parts over a picture of `tones` (with contrast).
    bool Start(int32_t width, int32_t height, const Tones& tones, int32_t parts);
    void Count(int32_t part, int32_t y, const uint8_t* row);
};
bool FindSheetCounted(const View& gray, const Tones& tones, SheetScratch& scratch, Box* out,
                      WorkerPool* pool = nullptr);

struct Analysis {
    double skewDegrees = 0;  // counter-clockwise positive
    int32_t skewConfidence = 0;
    Tones tones;
    bool sheetFound = false;
    Box sheet;  // page pixels
    bool contentFound = false;
    Box content;  // page pixels
    int32_t marks = 0;
    int32_t colourClass = 0;  // SCANBAND_COLOUR_*
    int32_t orientation = -1;  // clockwise turn that makes the page upright, -1 unknown
    int32_t orientationConfidence = 0;
    // The background's colour (blue, green, red; all three the luma for a
    // page without colour), to fill what a turn or deskew uncovers.
    uint8_t fill[3] = {255, 255, 255};
};

// Skew below this many degrees is not corrected: a turn that small moves
// no pixel by more than a fraction over a page's width.
constexpr double kLeastSkewDegrees = 0.05;
// Skew found with less confidence is not corrected.
constexpr int32_t kLeastSkewConfidence = 30;

// The tones, the sheet (also in reduced pixels, `reducedSheet`) and the
// fill alone: the part of the analysis that reads no ink. False when
// memory is short.
bool AnalyzeTones(const Reduced& reduced, int32_t width, int32_t height, Analysis* out, Box* reducedSheet,
                  WorkerPool* pool = nullptr);

// False when memory is short. Without `colourClass` the colour class is
// not worked out, nor the content's box and the marks' count beyond the
// first (finishing needs only whether there is content).
bool AnalyzeReduced(const Reduced& reduced, int32_t width, int32_t height, Analysis* out,
                    WorkerPool* pool = nullptr, bool colourClass = true);

}  // namespace page
}  // namespace scanband
