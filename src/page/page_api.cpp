// The page layer's calls: the records checked, the page analysed, the
// finishing steps run in their fixed order.
#include "page/page_api.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "handler/threshold_rows.h"
#include "handler/workers.h"
#include "ops/binarize_kernel.h"
#include "ops/contrast_threshold_kernel.h"
#include "ops/threshold_kernel.h"
#include "page/analyze.h"
#include "page/finish.h"

namespace scanband {
namespace page {

namespace {

// PageValid's ceiling on both resolutions. With it, a margin of at most 100 times a resolution
// stays at 960000, so the 32-bit products in MakePlan's margin sums cannot overflow.
constexpr int32_t kMostResolution = 9600;
// The skew AnalyzePage can report: its search's range and a little more.
constexpr int32_t kMostSkewHundredths = 800;

// Bytes that hold one row's samples, rounded up to a whole byte and without row padding. The width
// is widened first, as width times 24 can pass 32 bits. Ten pixels take (10 + 7) / 8 = 2 bytes at
// depth 1 and 30 at depth 24.
int64_t RowBytes(int32_t width, int32_t depth) { return (static_cast<int64_t>(width) * depth + 7) / 8; }

// Accepts a page record only with the exact record size, positive dimensions, a depth of 1, 8 or
// 24 and no flag but bottom-up. The later steps divide and index by these fields without checking
// them again.
bool PageValid(const ScanbandPage* page) {
    if (page == nullptr || page->lSize != static_cast<int32_t>(sizeof(ScanbandPage))) return false;
    if (page->lWidthPixels <= 0 || page->lHeightPixels <= 0) return false;
    if (page->lDepth != 1 && page->lDepth != 8 && page->lDepth != 24) return false;
    if (page->lXResolution <= 0 || page->lYResolution <= 0 || page->lXResolution > kMostResolution ||
        page->lYResolution > kMostResolution)
        return false;
    if ((page->lFlags & ~SCANBAND_PAGE_BOTTOM_UP) != 0) return false;
    // A row needs at least one byte here, so this also refuses a zero or negative pitch. The
    // direction of the rows comes from the flag alone.
    if (page->lPitch < RowBytes(page->lWidthPixels, page->lDepth)) return false;
    // Keeps the whole picture within 2147483647 bytes, multiplied in 64 bits so that the check
    // itself cannot overflow.
    return static_cast<int64_t>(page->lPitch) * page->lHeightPixels <= 2147483647;
}

// Checks each option against its range. Zero has a meaning of its own in two of them: an output
// depth of 0 lets MakePlan choose the depth, and a threshold level of 0 makes Write use 170.
bool OptionsValid(const ScanbandFinishOptions* o) {
    if (o == nullptr || o->lSize != static_cast<int32_t>(sizeof(ScanbandFinishOptions))) return false;
    if ((o->lFlags & ~(SCANBAND_FINISH_DESKEW | SCANBAND_FINISH_CROP)) != 0) return false;
    if (o->lRotation != SCANBAND_ROTATE_AUTO && o->lRotation != 0 && o->lRotation != 90 && o->lRotation != 180 &&
        o->lRotation != 270)
        return false;
    return o->lCropMargin >= 0 && o->lCropMargin <= 100 && o->lDropout >= SCANBAND_DROPOUT_NONE &&
           o->lDropout <= SCANBAND_DROPOUT_BLUE &&
           (o->lOutputDepth == 0 || o->lOutputDepth == 1 || o->lOutputDepth == 8) &&
           o->lBinarization >= SCANBAND_BINARIZE_FIXED && o->lBinarization <= SCANBAND_BINARIZE_AUTOMATIC &&
           o->lThresholdLevel >= 0 && o->lThresholdLevel <= 255 && o->lDespeckle >= 0 && o->lDespeckle <= 50 &&
           o->lThreads >= 0 && o->lThreads <= WorkerPool::kMaxThreads;
}

// Describes the caller's pixels without copying them, so they must outlive the result. Row 0 is
// the top row in either order: for a bottom-up page of 3 rows and pitch 100, base is pixels + 200
// and stride -100, so row 2 lands at pixels + 0.
SourcePage SourceOf(const ScanbandPage& p, const uint8_t* pixels) {
    SourcePage s;
    const bool bottomUp = (p.lFlags & SCANBAND_PAGE_BOTTOM_UP) != 0;
    s.stride = bottomUp ? -static_cast<ptrdiff_t>(p.lPitch) : p.lPitch;
    s.base = pixels + (bottomUp ? static_cast<ptrdiff_t>(p.lHeightPixels - 1) * p.lPitch : 0);
    s.width = p.lWidthPixels;
    s.height = p.lHeightPixels;
    s.depth = p.lDepth;
    s.xResolution = p.lXResolution;
    s.yResolution = p.lYResolution;
    return s;
}

// Fills the record a host may later hand to FinishAnalyzedPage. Clearing it first leaves the
// reserved fields zero, which FactsValid demands, and leaves the content box zero when no content
// was found.
void ToFacts(const Analysis& a, ScanbandPageFacts* f) {
    std::memset(f, 0, sizeof *f);
    f->lSize = sizeof(ScanbandPageFacts);
    // Kept in hundredths of a degree: 1.234 becomes 123. MakePlan rounds a fresh analysis the same
    // way, so both routes straighten by one angle.
    f->lSkewHundredths = static_cast<int32_t>(std::lround(a.skewDegrees * 100));
    f->lSkewConfidence = a.skewConfidence;
    f->lSheetFound = a.sheetFound ? 1 : 0;
    f->lSheetLeft = a.sheet.left;
    f->lSheetTop = a.sheet.top;
    f->lSheetRight = a.sheet.right;
    f->lSheetBottom = a.sheet.bottom;
    f->lContentFound = a.contentFound ? 1 : 0;
    if (a.contentFound) {
        f->lContentLeft = a.content.left;
        f->lContentTop = a.content.top;
        f->lContentRight = a.content.right;
        f->lContentBottom = a.content.bottom;
    }
    f->lBlank = a.contentFound ? 0 : 1;
    f->lBlankScore = a.marks;
    f->lColourClass = a.colourClass;
    f->lOrientation = a.orientation;
    f->lOrientationConfidence = a.orientationConfidence;
}

// The plan of one FinishPage call, the same for its sizing call and for
// the call that writes.
struct Plan {
    // Clockwise degrees: 0, 90, 180 or 270. The turn comes before the deskew, and the skew angle
    // is applied to the turned page.
    int32_t turn = 0;
    double skew = 0;  // degrees to straighten, 0 for none
    bool crop = false;
    // Right and bottom are exclusive: the finished width is right - left. It covers the whole page
    // unless a crop was found.
    Box box;  // after turn and deskew
    int32_t width = 0, height = 0;  // after turn and deskew
    int32_t outDepth = 8;
    int32_t xResolution = 0, yResolution = 0;
    // Write takes its fill colour and tones from here. Those are read only when skew is not 0, and
    // MakePlan has then analysed the tones, with or without given facts.
    Analysis analysis;
};

// The facts a host may hand back: what AnalyzePage can have written.
bool FactsValid(const ScanbandPageFacts* f) {
    // The sheet and content boxes are not checked, because MakePlan does not read them from the
    // facts: a crop finds the sheet again on the reduced page.
    if (f == nullptr || f->lSize != static_cast<int32_t>(sizeof(ScanbandPageFacts))) return false;
    const auto flag = [](int32_t v) { return v == 0 || v == 1; };
    return std::abs(f->lSkewHundredths) <= kMostSkewHundredths && f->lSkewConfidence >= 0 &&
           f->lSkewConfidence <= 100 && flag(f->lSheetFound) && flag(f->lContentFound) && flag(f->lBlank) &&
           f->lColourClass >= SCANBAND_COLOUR_BW && f->lColourClass <= SCANBAND_COLOUR_COLOUR &&
           (f->lOrientation == -1 || f->lOrientation == 0 || f->lOrientation == 90 || f->lOrientation == 180 ||
            f->lOrientation == 270) &&
           f->lOrientationConfidence >= 0 && f->lOrientationConfidence <= 100 && f->lReserved72 == 0 &&
           f->lReserved76 == 0;
}

// `sizing`: for the record alone, which the angle does not change (a
// deskewed page keeps its size) unless the page is cropped. `facts`
// (or null): the page's facts as AnalyzePage gave them, in place of the
// skew and orientation search; the page's tones are read again, as they
// are not among the facts.
int32_t MakePlan(const ScanbandPage& p, const SourcePage& src, const ScanbandFinishOptions& o,
                 const ScanbandPageFacts* facts, WorkerPool* pool, bool sizing, Plan* plan) {
    const bool crop = (o.lFlags & SCANBAND_FINISH_CROP) != 0;
    // Only the analysis is skipped for a sizing call, since the angle does not alter the size. A
    // crop still forces it through needAnalysis, as the box depends on the skew.
    const bool deskew = !sizing && (o.lFlags & SCANBAND_FINISH_DESKEW) != 0;
    const bool needAnalysis = o.lRotation == SCANBAND_ROTATE_AUTO || crop || deskew;
    Reduced reduced;
    // Given facts replace the search for skew and orientation. The page is then reduced only for a
    // crop or a deskew; for a turn alone its pixels are not read here.
    if (facts != nullptr) {
        Analysis& a = plan->analysis;
        a.skewDegrees = facts->lSkewHundredths / 100.0;
        a.skewConfidence = facts->lSkewConfidence;
        a.orientation = facts->lOrientation;
        a.orientationConfidence = facts->lOrientationConfidence;
        Box reducedSheet;
        if ((crop || deskew) &&
            (!Reduce(src, &reduced, pool) || !AnalyzeTones(reduced, p.lWidthPixels, p.lHeightPixels, &a, &reducedSheet, pool)))
            return E_OUTOFMEMORY;
    } else if (needAnalysis) {
        if (!Reduce(src, &reduced, pool) ||
            !AnalyzeReduced(reduced, p.lWidthPixels, p.lHeightPixels, &plan->analysis, pool, false))
            return E_OUTOFMEMORY;
    }
    const Analysis& a = plan->analysis;
    // An orientation of -1 becomes 0, so under automatic rotation such a page is not turned. A
    // rotation named in the options is used whatever the analysis says.
    plan->turn = o.lRotation == SCANBAND_ROTATE_AUTO ? std::max(0, a.orientation) : o.lRotation;
    // A quarter turn exchanges the axes, and the resolutions must follow the sides: 2480 x 3508 at
    // 300 x 200 becomes 3508 x 2480 at 200 x 300.
    const bool swap = plan->turn == 90 || plan->turn == 270;
    plan->width = swap ? p.lHeightPixels : p.lWidthPixels;
    plan->height = swap ? p.lWidthPixels : p.lHeightPixels;
    plan->xResolution = swap ? p.lYResolution : p.lXResolution;
    plan->yResolution = swap ? p.lXResolution : p.lYResolution;
    // The page is straightened by the angle the facts report, to the
    // hundredth of a degree, so that a host holding the facts gets the
    // very same page.
    const double reported = std::lround(a.skewDegrees * 100) / 100.0;
    // With too little confidence or too small an angle skew stays 0, and both the crop search
    // below and Write then leave out the deskew altogether.
    if ((o.lFlags & SCANBAND_FINISH_DESKEW) && a.skewConfidence >= kLeastSkewConfidence &&
        std::fabs(reported) >= kLeastSkewDegrees)
        plan->skew = reported;
    // The whole page is the default, and it stands if no crop is asked for, the tones lack
    // contrast or the sheet found is empty.
    plan->box = Box{0, 0, plan->width, plan->height};
    if ((o.lFlags & SCANBAND_FINISH_CROP) && a.tones.contrast) {
        // The sheet found again on the reduced page, turned and
        // straightened as the page will be.
        View g = reduced.gray.view();
        // These own the samples that g comes to view, so they must live until the sheet has been
        // found.
        Picture turned, wa;
        if (plan->turn != 0) {
            if (!Turn(g, plan->turn, &turned, pool)) return E_OUTOFMEMORY;
            g = turned.view();
        }
        Box s;
        if (plan->skew != 0) {
            // The sheet's first pass counts the straightened rows as they
            // are made, while they are in the cache.
            const uint8_t fill[3] = {static_cast<uint8_t>(a.tones.background), 0, 0};
            SheetScratch sheet;
            // Must come before Deskew, whose threads call Count through the sink with part numbers
            // below the pool's thread count. FindSheetCounted then uses the finished counts, so it
            // can only follow Deskew.
            if (!sheet.Start(g.width, g.height, a.tones, pool->Threads())) return E_OUTOFMEMORY;
            const RowSink sink{[](void* context, int32_t part, int32_t y, const uint8_t* row) {
                                   static_cast<SheetScratch*>(context)->Count(part, y, row);
                               },
                               &sheet};
            if (!Deskew(g, plan->skew, true, fill, 0, 0, g.width, g.height, pool, &wa, &g, nullptr, &sink) ||
                !FindSheetCounted(g, a.tones, sheet, &s, pool))
                return E_OUTOFMEMORY;
        } else if (!FindSheet(g, a.tones, &s, pool)) {
            return E_OUTOFMEMORY;
        }
        // Sheet edges are in reduced pixels and are scaled back by this factor; the margin is
        // already in full-size pixels. A margin of 25 at resolution 300 gives lround(25 * 300 /
        // 100.0) = 75 pixels.
        const int32_t f = reduced.factor;
        const int32_t mx = static_cast<int32_t>(std::lround(o.lCropMargin * plan->xResolution / 100.0));
        const int32_t my = static_cast<int32_t>(std::lround(o.lCropMargin * plan->yResolution / 100.0));
        // The margin widens the box, which is then held inside the page. With factor 4 and margin
        // 75, a left edge of 40 gives 160 - 75 = 85, while one of 10 gives -35 and so 0. The sums
        // are in 64 bits because an edge times the factor is not bounded here.
        Box b{static_cast<int32_t>(std::max<int64_t>(0, int64_t{s.left} * f - mx)),
              static_cast<int32_t>(std::max<int64_t>(0, int64_t{s.top} * f - my)),
              static_cast<int32_t>(std::min<int64_t>(plan->width, int64_t{s.right} * f + mx)),
              static_cast<int32_t>(std::min<int64_t>(plan->height, int64_t{s.bottom} * f + my))};
        if (b.right > b.left && b.bottom > b.top) {
            plan->box = b;
            plan->crop = true;
        }
    }
    const bool dropped = p.lDepth == 24 && o.lDropout != SCANBAND_DROPOUT_NONE;
    // A depth asked for wins. Otherwise a 24-bit page with a dropout becomes 8-bit gray, and any
    // other page keeps its depth; 24-bit output therefore never comes with a dropout.
    plan->outDepth = o.lOutputDepth != 0 ? o.lOutputDepth : dropped ? 8 : p.lDepth;
    return 0;
}

// Row bytes rounded up to a multiple of 4: ten 24-bit pixels take 30 bytes and get 32. A result of
// -1 means the pitch does not fit 32 bits, which Finish reports as E_OUTOFMEMORY.
int32_t Pitch(int32_t width, int32_t depth) {
    const int64_t bytes = (RowBytes(width, depth) + 3) / 4 * 4;
    return bytes > 2147483647 ? -1 : static_cast<int32_t>(bytes);
}

// Bi-level rows of `gray` (rows of `pitch8` samples, a multiple of 32,
// padded white) into `out` rows of pitch8 / 8 bytes. The dynamic method
// runs on `rows`, started for the page, exactly as the block path runs it
// on a page of one block, over the pool's threads.
void Binarize(const View& gray, int32_t pitch8, int32_t method, int32_t level, uint8_t* out,
              ThresholdRows& rows, Array<int32_t>& error, WorkerPool& pool) {
    const int32_t w = gray.width, h = gray.height;
    // Equals the finished page's pitch, as both round the row up to 32 bits: for width 100, pitch8
    // is 128 and gives 16 bytes, and Pitch rounds 13 bytes up to 16.
    const size_t outBytes = static_cast<size_t>(pitch8 / 8);
    // Error diffusion carries each pixel's rounding error on to its neighbours, so the rows are
    // given in one call, top to bottom, and not shared among the pool's threads.
    if (method == SCANBAND_BINARIZE_DIFFUSION) {
        DiffuseRows(gray.data, static_cast<size_t>(gray.stride), h, error.data(), w, pitch8, level, kDiffusionMargin, out, outBytes);
        return;
    }
    // The level comes from the whole page's histogram, replacing the one passed in, so every row
    // must be counted before any is packed. Only w samples a row are counted, which keeps the
    // white padding out.
    if (method == SCANBAND_BINARIZE_AUTOMATIC) {
        uint32_t histogram[256] = {};
        for (int32_t y = 0; y < h; ++y) ContrastHistogramAdd(gray.Row(y), w, histogram);
        level = OtsuLevel(histogram, kContrastLeast);
    }
    if (method != SCANBAND_BINARIZE_DYNAMIC) {
        for (int32_t y = 0; y < h; ++y) PackAtLevel(gray.Row(y), out + y * outBytes, outBytes, level);
        return;
    }
    if (gray.stride == pitch8) {
        rows.Add(gray.Row(0), h, true, level, out, &pool);
        return;
    }
    int32_t made = 0;
    // Add returns how many rows it finished, which need not be the number it was given, so the
    // output place follows made and not y. The third argument marks the last row.
    for (int32_t y = 0; y < h; ++y) made += rows.Add(gray.Row(y), 1, y == h - 1, level, out + made * outBytes, &pool);
}

// Reverses the row order in place by swapping from both ends towards the middle. An odd middle row
// stays where it is, and a height of 1 does nothing.
void FlipRows(uint8_t* pixels, int32_t pitch, int32_t height) {
    for (int32_t a = 0, b = height - 1; a < b; ++a, --b) {
        uint8_t* ra = pixels + static_cast<ptrdiff_t>(a) * pitch;
        uint8_t* rb = pixels + static_cast<ptrdiff_t>(b) * pitch;
        for (int32_t i = 0; i < pitch; ++i) std::swap(ra[i], rb[i]);
    }
}

// Takes the page through unpacking, turn, deskew or crop, and the change of depth. Whatever can
// fail comes before the first write to outPixels, so an error leaves them untouched; a new
// allocation must keep to that. outPixels must hold fin's pitch times its height.
int32_t Write(const ScanbandPage& p, const SourcePage& src, const ScanbandFinishOptions& o, const Plan& plan,
              const ScanbandPage& fin, uint8_t* outPixels, WorkerPool& pool) {
    const Analysis& a = plan.analysis;
    // The page as 8-bit samples, top row first.
    View v;
    // The view v points into one of these, or into the caller's pixels, at each stage. They are
    // declared out here so that the samples outlive the blocks that make them.
    Picture unpacked, turned, wa;
    // Runs body over the row range [0, count), in one piece on a single thread or in ranges across
    // the pool. A body may write only the rows of its own range.
    auto rows = [&pool](int32_t count, int64_t rowBytes, const auto& body) {
        if (pool.Threads() <= 1)
            body(int64_t{0}, static_cast<int64_t>(count));
        else
            pool.ForRanges(count, WorkerPool::RowGrain(rowBytes), body);
    };
    if (p.lDepth == 1) {
        if (!unpacked.Allocate(p.lWidthPixels, p.lHeightPixels, 1)) return E_OUTOFMEMORY;
        v = unpacked.view();
        rows(v.height, v.width, [&](int64_t y0, int64_t y1) {
            for (int32_t y = static_cast<int32_t>(y0); y < y1; ++y) {
                const uint8_t* r = src.Row(y);
                uint8_t* d = v.Row(y);
                // The leftmost pixel is the highest bit: x = 10 reads byte 1, shifted right by 7 -
                // 2 = 5. A set bit becomes 255, which is white.
                for (int32_t x = 0; x < v.width; ++x) d[x] = ((r[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
            }
        });
    } else {
        v.data = const_cast<uint8_t*>(src.base);  // read only
        v.stride = src.stride;
        v.width = src.width;
        v.height = src.height;
        v.channels = p.lDepth == 24 ? 3 : 1;
    }
    if (plan.turn != 0) {
        if (!Turn(v, plan.turn, &turned, &pool)) return E_OUTOFMEMORY;
        v = turned.view();
        // Let go only now that v views the turned copy; before that, v may still point into it.
        unpacked = Picture();
    }
    const int32_t level = o.lThresholdLevel != 0 ? o.lThresholdLevel : 170;
    const int32_t w = fin.lWidthPixels, h = fin.lHeightPixels;
    const int32_t pitch = fin.lPitch;
    const bool bottomUp = (fin.lFlags & SCANBAND_PAGE_BOTTOM_UP) != 0;
    // The speck size scales with the lower of the two resolutions: 3 at 300 gives 9 pixels, while
    // 50 at 600 gives 300 and is held to 255.
    const int32_t largest = static_cast<int32_t>(
        std::min<int64_t>(255, std::lround(o.lDespeckle * std::min(fin.lXResolution, fin.lYResolution) / 100.0)));
    SpeckScratch specks;
    if (!specks.Allocate(largest, w, h, &pool)) return E_OUTOFMEMORY;
    // The finished 8 or 24-bit rows, in the page's row order.
    View dst;
    dst.channels = plan.outDepth == 24 ? 3 : 1;
    // As in SourceOf, row 0 is the top of the page, so the steps that write through dst need not
    // know the row order.
    dst.data = outPixels + (bottomUp ? static_cast<ptrdiff_t>(h - 1) * pitch : 0);
    dst.stride = bottomUp ? -static_cast<ptrdiff_t>(pitch) : pitch;
    dst.width = w;
    dst.height = h;
    // A page that keeps its depth is straightened straight into the
    // finished rows; Deskew writes nothing before all it needs is had.
    const bool direct = plan.skew != 0 && p.lDepth != 1 && plan.outDepth == p.lDepth;
    if (plan.skew != 0) {
        uint8_t fill[3] = {a.fill[0], a.fill[1], a.fill[2]};
        if (p.lDepth != 24) fill[0] = fill[1] = fill[2] = static_cast<uint8_t>(a.tones.contrast ? a.tones.background : a.tones.paper);
        // The fill must be pure black or white, as the samples of a bi-level page are: 200 becomes
        // 255 and 100 becomes 0.
        if (p.lDepth == 1) fill[0] = fill[0] >= 128 ? 255 : 0;
        // The crop box goes in with the angle, so only the kept part is made. Afterwards v covers
        // just that box, which is why the other branch narrows v itself.
        if (!Deskew(v, plan.skew, p.lDepth != 1, fill, plan.box.left, plan.box.top, plan.box.right, plan.box.bottom,
                    &pool, &wa, &v, direct ? &dst : nullptr))
            return E_OUTOFMEMORY;
        unpacked = Picture();
        turned = Picture();
    } else {
        // Without a deskew the crop is only a narrower view of the same samples; nothing is copied
        // yet.
        v = v.Part(plan.box.left, plan.box.top, plan.box.right - plan.box.left, plan.box.bottom - plan.box.top);
    }

    // The channel numbers follow the blue, green, red order of the samples. No dropout gives -1,
    // which makes DropColour compute plain luma.
    const int32_t dropChannel = o.lDropout == SCANBAND_DROPOUT_RED     ? 2
                                : o.lDropout == SCANBAND_DROPOUT_GREEN ? 1
                                : o.lDropout == SCANBAND_DROPOUT_BLUE  ? 0
                                                                       : -1;
    // 1-bit: through 8-bit rows padded white to a multiple of 32.
    const int32_t pitch8 = (w + 31) / 32 * 32;
    Picture gray;
    ThresholdRows contrast;
    Array<int32_t> error;
    // A bi-level page stays exactly as its samples are.
    const int32_t method = p.lDepth == 1 ? SCANBAND_BINARIZE_FIXED : o.lBinarization;
    if (plan.outDepth == 1) {
        if (!gray.Allocate(pitch8, h, 1)) return E_OUTOFMEMORY;
        if (method == SCANBAND_BINARIZE_DYNAMIC &&
            !contrast.Start(ThresholdRows::Method::kContrast, w, pitch8, fin.lXResolution, fin.lYResolution, h,
                            BestIsa(), pool.Threads()))
            return E_OUTOFMEMORY;
        if (method == SCANBAND_BINARIZE_DIFFUSION && !error.Allocate(static_cast<int64_t>(DiffusionErrorLength(w))))
            return E_OUTOFMEMORY;
    }
    // Nothing can fail from here on.
    if (plan.outDepth == 24 || plan.outDepth == 8) {
        // The padding of each row zero.
        const size_t rowBytes = static_cast<size_t>(w) * dst.channels;
        rows(h, pitch, [&](int64_t y0, int64_t y1) {
            for (int32_t y = static_cast<int32_t>(y0); y < y1; ++y) {
                // With direct, Deskew has already put the samples here and only the padding is
                // left to clear. When the channel counts differ, DropColour fills the samples
                // afterwards.
                if (v.channels == dst.channels && !direct) std::memcpy(dst.Row(y), v.Row(y), rowBytes);
                std::memset(dst.Row(y) + rowBytes, 0, static_cast<size_t>(pitch) - rowBytes);
            }
        });
        if (v.channels != dst.channels) DropColour(v, dropChannel, dst, &pool);
        // Runs last, on the finished samples, so specks are judged after the turn, deskew and
        // dropout. The threshold level also decides what counts as dark here, even though nothing
        // is binarized.
        DespeckleSamples(dst, specks, level, &pool);
        return 0;
    }
    // 1-bit: every byte of every row is packed, the padding as white.
    View g = gray.view();
    // Narrows the view to the real pixels but keeps its stride, so the padding lies beyond each
    // row's width and the histogram does not see it.
    g.width = w;
    rows(h, pitch8, [&](int64_t y0, int64_t y1) {
        for (int32_t y = static_cast<int32_t>(y0); y < y1; ++y) {
            if (v.channels == 1) std::memcpy(g.Row(y), v.Row(y), static_cast<size_t>(w));
            std::memset(g.Row(y) + w, 255, static_cast<size_t>(pitch8 - w));
        }
    });
    if (v.channels == 3) DropColour(v, dropChannel, g, &pool);
    // A bi-level page holds only 0 and 255, so the fixed level 128 separates them whatever level
    // the options name.
    Binarize(g, pitch8, method, p.lDepth == 1 ? 128 : level, outPixels, contrast, error, pool);
    DespeckleBits(outPixels, pitch, w, h, specks, &pool);
    // Binarize and DespeckleBits work with the top row first, so the order is reversed only once
    // both are done.
    if (bottomUp) FlipRows(outPixels, pitch, h);
    return 0;
}

}  // namespace

// The caller must set the record's lSize beforehand. The facts are written only after the analysis
// succeeds, so an error leaves the record as it was.
int32_t AnalyzePage(const ScanbandPage* page, const uint8_t* pixels, ScanbandPageFacts* facts) {
    if (!PageValid(page) || pixels == nullptr || facts == nullptr ||
        facts->lSize != static_cast<int32_t>(sizeof(ScanbandPageFacts)))
        return E_INVALIDARG;
    const ScanbandPage p = *page;
    const SourcePage src = SourceOf(p, pixels);
    Reduced reduced;
    Analysis a;
    if (!Reduce(src, &reduced) || !AnalyzeReduced(reduced, p.lWidthPixels, p.lHeightPixels, &a)) return E_OUTOFMEMORY;
    ToFacts(a, facts);
    return 0;
}

namespace {

// Serves both public finishing calls. With null finishedPixels it only fills the finished record,
// so a caller can learn the pitch and size to allocate; the second call plans afresh and arrives
// at the same record.
int32_t Finish(const ScanbandPage* page, const uint8_t* pixels, const ScanbandPageFacts* facts,
               const ScanbandFinishOptions* options, ScanbandPage* finished, uint8_t* finishedPixels) {
    if (!PageValid(page) || pixels == nullptr || !OptionsValid(options) || finished == nullptr ||
        finished->lSize != static_cast<int32_t>(sizeof(ScanbandPage)))
        return E_INVALIDARG;
    // The records are copied first and only the copies are read from here on, so finished may even
    // be the same record as page.
    const ScanbandPage p = *page;
    const ScanbandFinishOptions o = *options;
    ScanbandPageFacts givenFacts;
    if (facts != nullptr) givenFacts = *facts;
    const SourcePage src = SourceOf(p, pixels);
    WorkerPool pool;
    pool.SetThreads(o.lThreads);
    pool.SpinThroughCall();
    Plan plan;
    const int32_t rc = MakePlan(p, src, o, facts ? &givenFacts : nullptr, &pool, finishedPixels == nullptr, &plan);
    if (rc != 0) return rc;
    ScanbandPage fin;
    fin.lSize = sizeof(ScanbandPage);
    fin.lWidthPixels = plan.box.right - plan.box.left;
    fin.lHeightPixels = plan.box.bottom - plan.box.top;
    fin.lDepth = plan.outDepth;
    fin.lPitch = Pitch(fin.lWidthPixels, fin.lDepth);
    fin.lXResolution = plan.xResolution;
    fin.lYResolution = plan.yResolution;
    fin.lFlags = p.lFlags;
    // The limit PageValid sets for an incoming page, applied to the result. The pitch is tested
    // first because -1 would make the product negative and pass.
    if (fin.lPitch < 0 || static_cast<int64_t>(fin.lPitch) * fin.lHeightPixels > 2147483647) return E_OUTOFMEMORY;
    if (finishedPixels != nullptr) {
        // On failure the finished record is not updated; it is assigned only after the pixels are
        // complete.
        const int32_t w = Write(p, src, o, plan, fin, finishedPixels, pool);
        if (w != 0) return w;
    }
    *finished = fin;
    return 0;
}

}  // namespace

int32_t FinishPage(const ScanbandPage* page, const uint8_t* pixels, const ScanbandFinishOptions* options,
                   ScanbandPage* finished, uint8_t* finishedPixels) {
    return Finish(page, pixels, nullptr, options, finished, finishedPixels);
}

// Null facts are refused here and not searched for; FinishPage is the call that does its own
// analysis.
int32_t FinishAnalyzedPage(const ScanbandPage* page, const uint8_t* pixels, const ScanbandPageFacts* facts,
                           const ScanbandFinishOptions* options, ScanbandPage* finished, uint8_t* finishedPixels) {
    if (!FactsValid(facts)) return E_INVALIDARG;
    return Finish(page, pixels, facts, options, finished, finishedPixels);
}

}  // namespace page
}  // namespace scanband
