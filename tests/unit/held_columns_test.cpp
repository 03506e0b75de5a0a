// Rows longer than the page's pitch: the copy-out keeps only their leading
// bytes, so the pipeline works on just the pixels that reach the pitch (and
// the source pixels a conversion reads for them). What comes back, the
// record and the trace must be those of whole rows; blocks that would still
// need working memory out of proportion to their bytes are refused.
#include <random>

#include "support/random_bytes.h"
#include "support/trace_capture.h"

using scanband_test::HandlerTest;

namespace {

namespace fault = scanband::fault;

using scanband_test::RandomBytes;

// Everything a page's calls gave back, and the bytes of all the buffers
// they took.
struct PageRun {
    std::vector<int32_t> results;
    std::vector<uint8_t> bytes;  // records, headers and blocks, call by call
    std::vector<std::string> trace;
    int64_t bufferBytes = 0;
    bool operator==(const PageRun& o) const {
        return results == o.results && bytes == o.bytes && trace == o.trace;
    }
};

struct Band {
    int32_t rows;
    int32_t inputBytes;  // -1: the band's whole rows
};

struct PageCase {
    const char* name;
    int32_t pageDepth, pageWidth, pageDpi;
    int32_t depth, width, blockDpiX, blockDpiY;
    int32_t pattern, brightness, contrast, mirror, method;
    std::vector<Band> bands;
};

class HeldColumnsTest : public HandlerTest {
protected:
    void SetUp() override { fault::Reset(); }
    void TearDown() override {
        fault::SetObserver(nullptr, nullptr);
        fault::LimitBufferSize(0);
    }

    static void Observe(long, int32_t size, void* context) {
        if (size > 0) *static_cast<int64_t*>(context) += size;
    }

    PageRun RunPage(const PageCase& c, bool wholeRows) {
        handler->HoldWholeRows(wholeRows);
        PageRun run;
        fault::SetObserver(&HeldColumnsTest::Observe, &run.bufferBytes);
        ImageParam page = Page(c.pageDepth, c.pageWidth, 0, c.pageDpi);
        page.lPatternMode = c.pattern;
        page.lBrightness = c.brightness;
        page.lContrast = c.contrast;
        page.lMirror = c.mirror;
        trace.Clear();
        handler->SetParameter(&page, nullptr);
        uint32_t seed = 1;
        for (const Band& band : c.bands) {
            ImageInfo info = Block(c.depth, c.width, band.rows, c.blockDpiX, c.method);
            info.lYResolution = c.blockDpiY;
            if (band.inputBytes >= 0) info.lInputBufferSize = band.inputBytes;
            std::vector<uint8_t> block = RandomBytes(static_cast<size_t>(info.lInputBufferSize), seed++);
            block.resize(block.size() * 3 + (1 << 20));
            BITMAPFILEHEADER fh;
            BITMAPINFOHEADER ih;
            std::memset(&fh, 0, sizeof fh);
            std::memset(&ih, 0, sizeof ih);
            run.results.push_back(handler->ProcessImage(&info, block.data(), &fh, &ih));
            auto add = [&run](const void* p, size_t n) {
                const auto* b = static_cast<const uint8_t*>(p);
                run.bytes.insert(run.bytes.end(), b, b + n);
            };
            add(&info, sizeof info);
            add(&fh, sizeof fh);
            add(&ih, sizeof ih);
            if (run.results.back() >= 0) add(block.data(), static_cast<size_t>(info.lOutputBufferSize));
        }
        run.trace = trace.lines;
        fault::SetObserver(nullptr, nullptr);
        handler->HoldWholeRows(false);
        EXPECT_EQ(handler->BuffersHeld(), 0) << c.name;
        return run;
    }
};

constexpr int32_t CB = SCANBAND_TRANSFER_CALLBACK;
constexpr int32_t FILE_ = SCANBAND_TRANSFER_FILE;
constexpr int32_t CCD = SCANBAND_PATTERN_CCD;
constexpr int32_t CIS = SCANBAND_PATTERN_CIS;
constexpr int32_t NONE = SCANBAND_PATTERN_NONE;

TEST_F(HeldColumnsTest, CutRowsComeBackAsWholeRowsWouldWithTheirRecordAndTrace) {
    const PageCase cases[] = {
        {"gray, rows cut", 8, 333, 300, 8, 1000, 300, 300, CCD, 150, 90, 0, CB, {{10, -1}, {3, -1}}},
        {"gray, less than a row", 8, 333, 300, 8, 5000, 300, 300, CCD, 128, 128, 0, CB, {{40, 1332}}},
        {"gray, last row in part", 8, 100, 300, 8, 300, 300, 300, CCD, 170, 60, 0, CB, {{5, 950}}},
        {"colour, one pixel past the pitch", 24, 301, 300, 24, 400, 300, 300, CCD, 140, 110, 0, CB,
         {{6, -1}}},
        {"CIS, last row in part", 24, 301, 300, 24, 400, 300, 300, CIS, 100, 150, 0, CB, {{6, 5 * 1200 + 700}}},
        {"colour in bitmap order", 24, 50, 300, 24, 97, 300, 300, NONE, 128, 128, 0, CB, {{4, -1}}},
        {"gray 1/2", 8, 100, 150, 8, 400, 300, 300, CCD, 150, 90, 0, CB, {{12, -1}, {12, -1}}},
        {"gray 2/3, mirrored", 8, 90, 200, 8, 400, 300, 300, CCD, 128, 128, SCANBAND_MIRROR_HORIZONTAL, CB,
         {{9, -1}, {6, -1}}},
        {"CIS 3/2", 24, 50, 300, 24, 120, 200, 200, CIS, 160, 80, 0, CB, {{8, -1}, {8, -1}}},
        {"colour 2, bottom-up file", 24, 41, 300, 24, 77, 150, 150, CCD, 90, 170, SCANBAND_MIRROR_BOTTOM_UP,
         FILE_, {{7, -1}, {5, -1}}},
        {"CIS 1/2, part of a row", 24, 33, 150, 24, 200, 300, 300, CIS, 128, 128, 0, CB, {{4, 1500}}},
        {"colour 21 x 10.5", 24, 36, 21, 24, 27, 1, 2, CCD, 128, 128, 0, CB, {{36, -1}}},
        {"bi-level from gray", 1, 70, 300, 8, 200, 300, 300, CCD, 150, 128, 0, CB, {{10, -1}}},
        {"bi-level from gray 1/2", 1, 50, 150, 8, 300, 300, 300, CCD, 128, 128, SCANBAND_MIRROR_HORIZONTAL, CB,
         {{10, -1}, {10, -1}}},
        // A block of no rows comes back as the bytes it brought.
        {"gray, no rows but bytes", 8, 32, 200, 8, 45, 200, 200, CCD, 200, 255, 0, CB, {{0, 96}}},
        {"colour, no rows but bytes", 24, 10, 300, 24, 40, 300, 300, CCD, 150, 90, 0, CB, {{0, 500}}},
    };
    for (const PageCase& c : cases) {
        const PageRun whole = RunPage(c, true);
        const PageRun held = RunPage(c, false);
        for (int32_t r : whole.results) EXPECT_GE(r, 0) << c.name;
        EXPECT_TRUE(held == whole) << c.name;
        EXPECT_EQ(held.trace, whole.trace) << c.name;
        // The buffers never grow (most shrink; some are sized by the
        // block's input alone).
        EXPECT_LE(held.bufferBytes, whole.bufferBytes) << c.name;
    }
}

// A gray block whose record claims rows of 2^31 - 1 pixels but brings
// 13,320 bytes, for a 333-pixel page at its own resolution: one row, of
// which 336 bytes are kept, as from a row just longer than the block.
TEST_F(HeldColumnsTest, ARowOfTwoGigapixelsKeepsWhatAShortRowKeeps) {
    const std::vector<uint8_t> data = RandomBytes(13320, 9);
    auto run = [&](int32_t width, bool wholeRows, ImageInfo* info) {
        handler->HoldWholeRows(wholeRows);
        ImageParam page = Page(8, 333, 0, 300);
        handler->SetParameter(&page, nullptr);
        *info = Block(8, 1, 40);
        info->lWidthPixels = width;
        info->lInputBufferSize = 13320;
        std::vector<uint8_t> block = data;
        EXPECT_EQ(handler->ProcessImage(info, block.data(), nullptr, nullptr), 0) << width;
        handler->HoldWholeRows(false);
        block.resize(static_cast<size_t>(info->lOutputBufferSize));
        return block;
    };
    ImageInfo huge, shortRow;
    const std::vector<uint8_t> got = run(2147483647, false, &huge);
    const std::vector<uint8_t> want = run(13321, true, &shortRow);
    EXPECT_EQ(got, want);
    EXPECT_EQ(got, std::vector<uint8_t>(data.begin(), data.begin() + 336));
    EXPECT_EQ(huge.lTempWidthBytes, 2147483647);
    shortRow.lTempWidthBytes = huge.lTempWidthBytes;
    EXPECT_EQ(std::memcmp(&huge, &shortRow, sizeof huge), 0);
    EXPECT_EQ(handler->BuffersHeld(), 0);
}

// A 27 x 36 colour block at 1 x 2 dpi for a 36-pixel page at 1055 dpi:
// 18,990 rows of 28,485 pixels of which 36 are kept. Its first 1055 rows
// read only the first four source rows and three source columns, so a
// block of just those, converted as whole rows, gives them too.
TEST_F(HeldColumnsTest, ABlockConvertedBy1055KeepsWhatItsCornerGives) {
    const std::vector<uint8_t> data = RandomBytes(27 * 36 * 3, 10);
    ImageParam page = Page(24, 36, 0, 1055);
    page.lPatternMode = CCD;
    handler->SetParameter(&page, nullptr);
    ImageInfo info = Block(24, 27, 36, 1);
    info.lYResolution = 2;
    std::vector<uint8_t> block = data;
    block.resize(18990 * 108);
    ASSERT_EQ(handler->ProcessImage(&info, block.data(), nullptr, nullptr), 0);
    EXPECT_EQ(info.lHeightPixels, 18990);
    EXPECT_EQ(info.lWidthPixels, 28485);
    EXPECT_EQ(info.lTempWidthBytes, 85455);
    EXPECT_EQ(info.lOutputBufferSize, 18990 * 108);

    std::vector<uint8_t> corner(3 * 4 * 3);
    for (int r = 0; r < 4; ++r) std::memcpy(&corner[r * 9], &data[r * 81], 9);
    handler->HoldWholeRows(true);
    handler->SetParameter(&page, nullptr);
    ImageInfo small = Block(24, 3, 4, 1);
    small.lYResolution = 2;
    std::vector<uint8_t> out = corner;
    out.resize(2110 * 108);
    ASSERT_EQ(handler->ProcessImage(&small, out.data(), nullptr, nullptr), 0);
    handler->HoldWholeRows(false);
    ASSERT_EQ(small.lHeightPixels, 2110);
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 1055 * 108),
              std::vector<uint8_t>(out.begin(), out.begin() + 1055 * 108));
    EXPECT_EQ(handler->BuffersHeld(), 0);
}

// A block that brings one row of data but claims two million, converted by
// 1/64: hundreds of megabytes of source plane for 125 KB of output. It is
// refused before anything is allocated; the same rows with their data are
// converted.
TEST_F(HeldColumnsTest, ABlockNeedingWorkOutOfProportionToItsBytesIsRefused) {
    ImageParam page = Page(8, 1, 0, 300);
    handler->SetParameter(&page, nullptr);
    ImageInfo info = Block(8, 64, 2000000, 19200);
    info.lInputBufferSize = 64;
    const ImageInfo given = info;
    std::vector<uint8_t> block(64 * 3, 7);
    const std::vector<uint8_t> before = block;
    ScanbandBlockSizes sizes;
    std::memset(&sizes, 0, sizeof sizes);
    sizes.lSize = sizeof sizes;
    EXPECT_EQ(handler->QueryBlockSizes(&info, &sizes), E_FAIL);
    trace.Clear();
    fault::LimitBufferSize(int64_t{1} << 24);  // nothing larger is ever asked for
    EXPECT_EQ(handler->ProcessImage(&info, block.data(), nullptr, nullptr), E_FAIL);
    EXPECT_EQ(handler->StatusOK(), 0);
    EXPECT_EQ(std::memcmp(&info, &given, sizeof info), 0);
    EXPECT_EQ(block, before);
    EXPECT_EQ(handler->BuffersHeld(), 0);
    EXPECT_FALSE(trace.Contains("[ZUL] ******* memory new 13 "));
    const size_t at = trace.Find("[ZUL]========CImageProcessingHandler::ProcessImageBlock==");
    ASSERT_NE(at, std::string::npos);
    ASSERT_LT(at + 1, trace.lines.size());
    EXPECT_EQ(trace.lines[at + 1].rfind("[ZUL]={ProcessImageBlock}= block refused: it needs ", 0), 0u)
        << trace.lines[at + 1];
    EXPECT_EQ(handler->PageHeightPixels(), 0);

    // The page has failed: nothing more is processed.
    ImageInfo next = Block(8, 64, 64, 19200);
    std::vector<uint8_t> rows(64 * 64 * 3, 7);
    const std::vector<uint8_t> untouched = rows;
    handler->ProcessImage(&next, rows.data(), nullptr, nullptr);
    EXPECT_EQ(rows, untouched);
    EXPECT_EQ(handler->PageHeightPixels(), 0);

    // Rows that are all there are worked, however few are kept.
    handler->SetParameter(&page, nullptr);
    ImageInfo real = Block(8, 64, 20000, 19200);
    std::vector<uint8_t> full(64 * 20000 * 3, 7);
    ASSERT_EQ(handler->QueryBlockSizes(&real, &sizes), 0);
    ASSERT_EQ(handler->ProcessImage(&real, full.data(), nullptr, nullptr), 0);
    EXPECT_EQ(real.lHeightPixels, 312);
    EXPECT_EQ(real.lOutputBufferSize, 312 * 4);
    EXPECT_EQ(sizes.lOutputRows, 312);
    EXPECT_EQ(sizes.lOutputBytes, 312 * 4);
    EXPECT_EQ(handler->BuffersHeld(), 0);
}

}  // namespace
