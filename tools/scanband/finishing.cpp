/*
 * Turns a delivered page into the finished one by handing bitmap records to the page layer.
 * FinishScannedPage sets the order: facts first, then the blank test, then an early end if no
 * pages are written, then up to two passes of Finish. Each pass views the old bitmap through
 * ViewOf without copying it and builds a new one with its own headers. Facts hold only for the
 * page they were taken from, so they go to the first pass and are worked out again once that pass
 * has changed the page. Failures of the page layer surface as ToolError.
 */
#include "finishing.h"

#include <cstdio>
#include <cstring>

#include "bmp.h"
#include "formats.h"

namespace sbtool {

namespace {

// The bitmap the driver assembled, as the page layer's record: its rows as
// they lie in the file, bottom-up unless its height is negative.
struct PageView {
    ScanbandPage page;
    // Points into the bmp of the ScannedPage, so the view must not outlive that page or a change
    // to its bytes.
    const uint8_t* pixels;
};

PageView ViewOf(const ScannedPage& scanned) {
    const PageRaster r = RasterOf(scanned);
    PageView v;
    std::memset(&v.page, 0, sizeof v.page);
    v.page.lSize = sizeof v.page;
    v.page.lWidthPixels = r.width;
    v.page.lHeightPixels = r.height;
    v.page.lDepth = r.depth;
    const bool bottomUp = r.stride < 0;
    // The record's pitch is positive either way and the direction goes into lFlags: a stride of
    // -32 becomes pitch 32 with SCANBAND_PAGE_BOTTOM_UP.
    v.page.lPitch = static_cast<int32_t>(bottomUp ? -r.stride : r.stride);
    v.page.lXResolution = r.dpi;
    v.page.lYResolution = r.dpi;
    v.page.lFlags = bottomUp ? SCANBAND_PAGE_BOTTOM_UP : 0;
    // The bottom row of a bottom-up bitmap lies first in memory. Starting at r.top there would run
    // past the end of the buffer.
    v.pixels = bottomUp ? r.Row(r.height - 1) : r.top;
    return v;
}

ScanbandPageFacts Analyze(const PageView& v) {
    ScanbandPageFacts facts;
    std::memset(&facts, 0, sizeof facts);
    facts.lSize = sizeof facts;
    const int32_t rc = AnalyzePage(&v.page, v.pixels, &facts);
    if (rc != 0) throw ToolError("AnalyzePage failed: " + ResultName(rc));
    return facts;
}

// Takes just the binarization, threshold and threads from the user's options and leaves the other
// settings zero; the caller sets the steps it wants on top.
ScanbandFinishOptions NoFinishing(const Options& o) {
    ScanbandFinishOptions f;
    std::memset(&f, 0, sizeof f);
    f.lSize = sizeof f;
    f.lBinarization = o.page.binarization;
    f.lThresholdLevel = o.page.thresholdLevel;
    // One thread or fewer is passed as 0, while 4 goes through as 4.
    f.lThreads = o.page.threads > 1 ? o.page.threads : 0;
    return f;
}

// The finished page as a bitmap of the tool's own headers, rows in the
// order the page had. `facts`: the page's facts where they are known
// already. A page is analysed once: where finishing needs the facts and
// they are not known, they are worked out first, and both calls take them.
ScannedPage Finish(const ScannedPage& scanned, const ScanbandFinishOptions& options,
                   const ScanbandPageFacts* facts = nullptr) {
    const PageView v = ViewOf(scanned);
    ScanbandPageFacts own;
    if (facts == nullptr && (options.lRotation == SCANBAND_ROTATE_AUTO ||
                             (options.lFlags & (SCANBAND_FINISH_DESKEW | SCANBAND_FINISH_CROP)) != 0)) {
        own = Analyze(v);
        facts = &own;
    }
    // Sizing and writing both go through here, so they get the same page, facts and options and
    // can be expected to agree on the result.
    auto finish = [&](ScanbandPage* record, uint8_t* pixels) {
        return facts != nullptr ? FinishAnalyzedPage(&v.page, v.pixels, facts, &options, record, pixels)
                                : FinishPage(&v.page, v.pixels, &options, record, pixels);
    };
    ScanbandPage sized;
    // The zeroing also serves the memcmp further down: it compares whole records, so bytes that no
    // call sets must be equal in both.
    std::memset(&sized, 0, sizeof sized);
    sized.lSize = sizeof sized;
    int32_t rc = finish(&sized, nullptr);
    if (rc != 0) throw ToolError("FinishPage (sizing) failed: " + ResultName(rc));
    // The pitch includes the padding, so this is the room for whole rows as they lie in the file:
    // pitch 32 and 100 rows take 3200 bytes.
    const size_t bytes = static_cast<size_t>(sized.lPitch) * static_cast<size_t>(sized.lHeightPixels);
    ScannedPage out;
    out.width = sized.lWidthPixels;
    out.height = sized.lHeightPixels;
    out.depth = sized.lDepth;
    out.dpi = sized.lXResolution;
    out.blocks = scanned.blocks;
    BITMAPFILEHEADER fh;
    BITMAPINFOHEADER ih;
    std::memset(&fh, 0, sizeof fh);
    std::memset(&ih, 0, sizeof ih);
    MakeHeaders(out.width, out.height, out.depth, sized.lPitch, out.dpi, (sized.lFlags & SCANBAND_PAGE_BOTTOM_UP) == 0,
                &fh, &ih);
    AppendHeaders(out.bmp, fh, ih);
    const size_t offset = out.bmp.size();
    // The pixels follow right after the headers. The pointer for the writing call is taken only
    // after this resize, which may move the buffer.
    out.bmp.resize(offset + bytes);
    ScanbandPage written;
    std::memset(&written, 0, sizeof written);
    written.lSize = sizeof written;
    rc = finish(&written, out.bmp.data() + offset);
    if (rc != 0) throw ToolError("FinishPage failed: " + ResultName(rc));
    // The headers were made from the sizing call, so if the second record differs they would not
    // describe the pixels behind them.
    if (std::memcmp(&written, &sized, sizeof sized) != 0) {
        throw ToolError("FinishPage wrote a page of " + std::to_string(written.lWidthPixels) + " x " +
                        std::to_string(written.lHeightPixels) + " pixels, not the " +
                        std::to_string(sized.lWidthPixels) + " x " + std::to_string(sized.lHeightPixels) +
                        " of its sizing call");
    }
    return out;
}

// The depth --mode auto gives a page delivered at `depth` of this colour
// class, as FinishPage's lOutputDepth (0: as it is).
int32_t AutoDepth(int32_t depth, int32_t colourClass) {
    // Black and white wins at any depth but 1; gray counts only from 24. A gray page already at 8
    // gives 0, and so does a page with colour.
    if (depth != 1 && colourClass == SCANBAND_COLOUR_BW) return 1;
    if (depth == 24 && colourClass == SCANBAND_COLOUR_GRAY) return 8;
    return 0;
}

void AppendString(std::string& out, const std::string& text) {
    out += '"';
    for (const char c : text) {
        // A plain char may be signed. A byte such as 0xC3 would then be negative and pass for a
        // control character below 0x20.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
}

std::string Box(int32_t found, int32_t left, int32_t top, int32_t right, int32_t bottom) {
    // The edges are ignored when nothing was found, so a reader of the JSON gets null and not a
    // box of stray numbers.
    if (!found) return "null";
    return "[" + std::to_string(left) + ", " + std::to_string(top) + ", " + std::to_string(right) + ", " +
           std::to_string(bottom) + "]";
}

}  // namespace

int32_t ScanDepth(const Options& o, int32_t depth, PixelFormat input) {
    if (o.finish.dropout == 0) return depth;
    if (input != PixelFormat::Rgb) {
        throw ToolError(std::string("--dropout needs a colour scan, and this one is ") +
                        (input == PixelFormat::Gray ? "gray" : "black and white") + ": leave --dropout out");
    }
    return 24;
}

std::string FactsJson(const ScanbandPageFacts& f, const std::string& label, const std::string& name, size_t number,
                      const ScannedPage& page) {
    std::string j = "{\"page\": ";
    if (name.empty()) {
        j += std::to_string(number);
    } else {
        AppendString(j, name);
    }
    j += ", \"input\": ";
    AppendString(j, label);
    char skew[32];
    // The sign is written apart because whole-number division loses it on small angles: -5 gives 0
    // and 05, printed as -0.05, and -150 gives -1.50.
    std::snprintf(skew, sizeof skew, "%s%d.%02d", f.lSkewHundredths < 0 ? "-" : "",
                  (f.lSkewHundredths < 0 ? -f.lSkewHundredths : f.lSkewHundredths) / 100,
                  (f.lSkewHundredths < 0 ? -f.lSkewHundredths : f.lSkewHundredths) % 100);
    const char* colour = f.lColourClass == SCANBAND_COLOUR_BW     ? "bw"
                         : f.lColourClass == SCANBAND_COLOUR_GRAY ? "gray"
                                                                  : "colour";
    j += ", \"width\": " + std::to_string(page.width) + ", \"height\": " + std::to_string(page.height) +
         ", \"depth\": " + std::to_string(page.depth) + ", \"dpi\": " + std::to_string(page.dpi) +
         ", \"skew_degrees\": " + skew + ", \"skew_confidence\": " + std::to_string(f.lSkewConfidence) +
         ", \"sheet\": " + Box(f.lSheetFound, f.lSheetLeft, f.lSheetTop, f.lSheetRight, f.lSheetBottom) +
         ", \"content\": " +
         Box(f.lContentFound, f.lContentLeft, f.lContentTop, f.lContentRight, f.lContentBottom) +
         ", \"blank\": " + (f.lBlank ? "true" : "false") + ", \"blank_score\": " + std::to_string(f.lBlankScore) +
         ", \"colour\": \"" + colour + "\", \"orientation\": " +
         (f.lOrientation == SCANBAND_ORIENTATION_UNKNOWN ? std::string("null") : std::to_string(f.lOrientation)) +
         ", \"orientation_confidence\": " + std::to_string(f.lOrientationConfidence) + "}";
    return j;
}

FinishedPage FinishScannedPage(const Options& o, const std::string& label, const std::string& name, size_t number,
                               ScannedPage& page) {
    const FinishSettings& s = o.finish;
    FinishedPage result;
    ScanbandPageFacts facts;
    std::memset(&facts, 0, sizeof facts);
    // When none of these is set the facts stay zero and are not passed on; Finish then works out
    // its own if a step needs them.
    const bool analysed = s.analyze || s.skipBlank || s.autoMode;
    if (analysed) facts = Analyze(ViewOf(page));
    const ScanbandPageFacts* known = analysed ? &facts : nullptr;
    // A page that is not written is known by its number.
    if (s.analyze) result.facts = FactsJson(facts, label, o.WritesPages() ? name : std::string(), number, page);
    // skipBlank is one of the conditions for the analysis above, so lBlank is a real result here
    // and not the zero it started with.
    if (s.skipBlank && facts.lBlank) {
        result.skipped = true;
        result.note = "scanband: " + label + ": skipped as blank (blank score " + std::to_string(facts.lBlankScore) +
                      ")" + (name.empty() || !o.WritesPages() ? std::string() : ", " + name + " not written") + "\n";
        return result;
    }
    if (!o.WritesPages()) return result;

    ScanbandFinishOptions f = NoFinishing(o);
    f.lFlags = (s.deskew ? SCANBAND_FINISH_DESKEW : 0) | (s.crop ? SCANBAND_FINISH_CROP : 0);
    f.lRotation = s.rotation;
    f.lDropout = s.dropout;
    f.lDespeckle = s.despeckle;
    if (s.dropout != 0) {
        // The colour scan made gray without the colour; black and white
        // where the page's kind says, or where --mode auto finds no gray on
        // the page without it, decided only once the colour is gone.
        f.lOutputDepth = o.page.depth == 1 ? 1 : 0;
        if (s.autoMode) {
            // Despeckling is held back for the second pass, so that it is not done twice.
            f.lDespeckle = 0;
            // Finish builds its result in a bitmap of its own, so page can be both its source and
            // the target of the assignment.
            page = Finish(page, f, known);
            ScanbandFinishOptions last = NoFinishing(o);
            // The earlier facts describe the colour scan. With the colour dropped the page may
            // fall into another class, so it is analysed afresh.
            const ScanbandPageFacts dropped = Analyze(ViewOf(page));
            last.lOutputDepth = AutoDepth(page.depth, dropped.lColourClass);
            last.lDespeckle = s.despeckle;
            // The second pass is left out when it would change neither depth nor speckles. An
            // 8-bit page now classed as black and white gets depth 1 here.
            if (last.lOutputDepth != 0 || last.lDespeckle != 0) page = Finish(page, last, &dropped);
            return result;
        }
    } else if (s.autoMode) {
        f.lOutputDepth = AutoDepth(page.depth, facts.lColourClass);
    }
    // With no step asked for and no change of depth, page keeps the bitmap it came with, headers
    // included.
    if (s.Finishes() || f.lOutputDepth != 0) page = Finish(page, f, known);
    return result;
}

}  // namespace sbtool
