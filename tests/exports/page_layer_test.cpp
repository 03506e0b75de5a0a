// The page calls through the shared library, as a driver calls them: with
// no handler, refusing bad records without reading or writing anything,
// and tracing nothing.
#include <cstring>
#include <functional>
#include <vector>

#include "support/library_host.h"

using scanband_test::LibraryHost;

namespace {

// A small gray page: paper with a few dark bars, 150 dpi.
struct SmallPage {
    // Rows are 204 bytes for 200 gray pixels, leaving 4 spare bytes that a finished page need not
    // keep. The pixel vector and the bar loop repeat the 204, so all three must change together.
    ScanbandPage page{static_cast<int32_t>(sizeof(ScanbandPage)), 200, 120, 8, 204, 150, 150, 0};
    std::vector<uint8_t> pixels = std::vector<uint8_t>(204 * 120, 240);
    SmallPage() {
        // Draws bars one pixel high at rows 20, 32 and so on to 92, each from column 30 to 169,
        // which leaves paper on all four sides.
        for (int y = 20; y < 100; y += 12)
            for (int x = 30; x < 170; ++x) pixels[y * 204 + x] = 20;
    }
};

// The baseline the tests build on: a valid record with deskew and crop asked for and every other
// field zero. Tests then set single fields, so a refusal can be put down to the field that was
// changed.
ScanbandFinishOptions Options() {
    ScanbandFinishOptions o;
    std::memset(&o, 0, sizeof o);
    o.lSize = sizeof o;
    o.lFlags = SCANBAND_FINISH_DESKEW | SCANBAND_FINISH_CROP;
    return o;
}

// SetUp loads the library but leaves out InitializeDll on purpose: the page calls have to work
// without it, and a test that wants a handler starts one itself.
class PageLayerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host.Loaded()) << "cannot load " << SCANBAND_LIBRARY_PATH; }
    LibraryHost host{SCANBAND_LIBRARY_PATH};
};

TEST_F(PageLayerTest, WorksWithoutAHandlerAndTracesNothing) {
    SmallPage p;
    host.CaptureTrace();
    ScanbandPageFacts facts;
    // The fill makes the reserved fields nonzero beforehand, so finding 0 in them proves that
    // AnalyzePage wrote them. lSize has to be set after the fill, or the fill would overwrite it.
    std::memset(&facts, 0x5A, sizeof facts);
    facts.lSize = sizeof facts;
    ASSERT_EQ(host.AnalyzePage(&p.page, p.pixels.data(), &facts), 0);
    EXPECT_EQ(facts.lContentFound, 1);
    EXPECT_EQ(facts.lReserved72, 0);
    EXPECT_EQ(facts.lReserved76, 0);
    const ScanbandFinishOptions o = Options();
    ScanbandPage fin;
    std::memset(&fin, 0, sizeof fin);
    fin.lSize = sizeof fin;
    // With a null output pointer FinishPage only reports the size: it fills the page record, from
    // which the caller works out the buffer for the second call.
    ASSERT_EQ(host.FinishPage(&p.page, p.pixels.data(), &o, &fin, nullptr), 0);
    EXPECT_EQ(fin.lWidthPixels, 200);
    // The source pitch was 204, so 200 shows that the finished page gets a pitch of its own.
    EXPECT_EQ(fin.lPitch, 200);
    // With a handler and its trace switched on, still nothing traced.
    ASSERT_EQ(host.InitializeDll(1), 0);
    // Cleared after InitializeDll, so that anything traced while starting up is not counted
    // against the page calls.
    host.trace.clear();
    std::vector<uint8_t> out(static_cast<size_t>(fin.lPitch) * fin.lHeightPixels);
    ASSERT_EQ(host.FinishPage(&p.page, p.pixels.data(), &o, &fin, out.data()), 0);
    ASSERT_EQ(host.AnalyzePage(&p.page, p.pixels.data(), &facts), 0);
    EXPECT_TRUE(host.trace.empty());
    EXPECT_EQ(host.TerminateDll(), 0);
}

TEST_F(PageLayerTest, BadRecordsAreRefusedWithNothingWritten) {
    using Change = std::function<void(ScanbandPage&, ScanbandFinishOptions&)>;
    // Each change spoils one thing in a record that is otherwise valid. Several values sit right
    // at the limit: pitch 199 is one short of 200 gray pixels, and margin 101 and despeckle 51 are
    // one above the 100 and 50 that the tiny pages are finished with. At 24 bits the row needs 600
    // bytes and the pitch is still 204.
    const std::vector<std::pair<const char*, Change>> cases = {
        {"page lSize", [](ScanbandPage& p, ScanbandFinishOptions&) { p.lSize = 28; }},
        {"zero width", [](ScanbandPage& p, ScanbandFinishOptions&) { p.lWidthPixels = 0; }},
        {"negative height", [](ScanbandPage& p, ScanbandFinishOptions&) { p.lHeightPixels = -1; }},
        {"depth 16", [](ScanbandPage& p, ScanbandFinishOptions&) { p.lDepth = 16; }},
        {"pitch below the row", [](ScanbandPage& p, ScanbandFinishOptions&) { p.lPitch = 199; }},
        {"24-bit row in an 8-bit pitch", [](ScanbandPage& p, ScanbandFinishOptions&) { p.lDepth = 24; }},
        {"zero resolution", [](ScanbandPage& p, ScanbandFinishOptions&) { p.lXResolution = 0; }},
        {"negative resolution", [](ScanbandPage& p, ScanbandFinishOptions&) { p.lYResolution = -300; }},
        {"unknown page flag", [](ScanbandPage& p, ScanbandFinishOptions&) { p.lFlags = 2; }},
        {"2^31 bytes", [](ScanbandPage& p, ScanbandFinishOptions&) {
             // 65536 * 32768 is exactly 2^31, one more than a signed 32-bit integer holds, though
             // each factor is fine alone. The pixel vector is far smaller, so the refusal must
             // come before any pixel is read.
             p.lPitch = 65536;
             p.lHeightPixels = 32768;
         }},
        {"options lSize", [](ScanbandPage&, ScanbandFinishOptions& o) { o.lSize = 36; }},
        {"unknown finish flag", [](ScanbandPage&, ScanbandFinishOptions& o) { o.lFlags = 4; }},
        {"rotation 45", [](ScanbandPage&, ScanbandFinishOptions& o) { o.lRotation = 45; }},
        {"margin 101", [](ScanbandPage&, ScanbandFinishOptions& o) { o.lCropMargin = 101; }},
        {"dropout 4", [](ScanbandPage&, ScanbandFinishOptions& o) { o.lDropout = 4; }},
        {"output depth 24", [](ScanbandPage&, ScanbandFinishOptions& o) { o.lOutputDepth = 24; }},
        {"binarization 4", [](ScanbandPage&, ScanbandFinishOptions& o) { o.lBinarization = 4; }},
        {"level 256", [](ScanbandPage&, ScanbandFinishOptions& o) { o.lThresholdLevel = 256; }},
        {"despeckle 51", [](ScanbandPage&, ScanbandFinishOptions& o) { o.lDespeckle = 51; }},
        {"65 threads", [](ScanbandPage&, ScanbandFinishOptions& o) { o.lThreads = 65; }},
    };
    SmallPage p;
    for (const auto& c : cases) {
        // Fresh copies for every case, so that one case's change doesn't carry over into the next.
        ScanbandPage page = p.page;
        ScanbandFinishOptions o = Options();
        c.second(page, o);
        ScanbandPageFacts facts;
        std::memset(&facts, 0x5A, sizeof facts);
        facts.lSize = sizeof facts;
        const ScanbandPageFacts factsBefore = facts;
        // AnalyzePage takes no options, so it would rightly accept the cases that spoil only
        // those. Comparing with the untouched page tells the two groups apart without marking each
        // case.
        const bool pageBad = std::memcmp(&page, &p.page, sizeof page) != 0;
        if (pageBad) {
            EXPECT_EQ(host.AnalyzePage(&page, p.pixels.data(), &facts), E_INVALIDARG) << c.first;
            EXPECT_EQ(std::memcmp(&facts, &factsBefore, sizeof facts), 0) << c.first;
        }
        ScanbandPage fin;
        std::memset(&fin, 0x5A, sizeof fin);
        fin.lSize = sizeof fin;
        const ScanbandPage finBefore = fin;
        // Far too small for a finished page, which is enough here because a refused call must not
        // write a single byte.
        std::vector<uint8_t> out(64, 0x77);
        EXPECT_EQ(host.FinishPage(&page, p.pixels.data(), &o, &fin, out.data()), E_INVALIDARG) << c.first;
        EXPECT_EQ(std::memcmp(&fin, &finBefore, sizeof fin), 0) << c.first;
        EXPECT_EQ(out, std::vector<uint8_t>(64, 0x77)) << c.first;
    }
    // Null pointers and output records of another size.
    ScanbandPageFacts facts;
    facts.lSize = sizeof facts;
    // From here each call has one bad argument and good ones beside it, so the refusal can only
    // come from that argument.
    EXPECT_EQ(host.AnalyzePage(nullptr, p.pixels.data(), &facts), E_INVALIDARG);
    EXPECT_EQ(host.AnalyzePage(&p.page, nullptr, &facts), E_INVALIDARG);
    EXPECT_EQ(host.AnalyzePage(&p.page, p.pixels.data(), nullptr), E_INVALIDARG);
    facts.lSize = 76;
    EXPECT_EQ(host.AnalyzePage(&p.page, p.pixels.data(), &facts), E_INVALIDARG);
    const ScanbandFinishOptions o = Options();
    ScanbandPage fin;
    fin.lSize = sizeof fin;
    // The null output pointer at the end is not the fault in these calls, since that is how a
    // caller asks for the size.
    EXPECT_EQ(host.FinishPage(&p.page, p.pixels.data(), nullptr, &fin, nullptr), E_INVALIDARG);
    EXPECT_EQ(host.FinishPage(&p.page, nullptr, &o, &fin, nullptr), E_INVALIDARG);
    EXPECT_EQ(host.FinishPage(&p.page, p.pixels.data(), &o, nullptr, nullptr), E_INVALIDARG);
    fin.lSize = 0;
    EXPECT_EQ(host.FinishPage(&p.page, p.pixels.data(), &o, &fin, nullptr), E_INVALIDARG);
}

// Facts handed back that AnalyzePage cannot have written are refused, with
// nothing written; the facts it wrote are taken.
TEST_F(PageLayerTest, FinishingRefusesFactsAnalyzePageCannotWrite) {
    SmallPage p;
    ScanbandPageFacts facts;
    std::memset(&facts, 0, sizeof facts);
    facts.lSize = sizeof facts;
    // The cases start from facts that AnalyzePage really wrote, so each altered copy is wrong in
    // one field only.
    ASSERT_EQ(host.AnalyzePage(&p.page, p.pixels.data(), &facts), 0);
    const ScanbandFinishOptions o = Options();
    // The skew is tried at both ends, 801 and -801, because a check of one sign would let the
    // other through.
    const std::vector<std::pair<const char*, std::function<void(ScanbandPageFacts&)>>> cases = {
        {"another size", [](ScanbandPageFacts& f) { f.lSize = 76; }},
        {"skew beyond the search", [](ScanbandPageFacts& f) { f.lSkewHundredths = 801; }},
        {"skew beyond the search, the other way", [](ScanbandPageFacts& f) { f.lSkewHundredths = -801; }},
        {"confidence above 100", [](ScanbandPageFacts& f) { f.lSkewConfidence = 101; }},
        {"a negative confidence", [](ScanbandPageFacts& f) { f.lOrientationConfidence = -1; }},
        {"no quarter turn", [](ScanbandPageFacts& f) { f.lOrientation = 45; }},
        {"an unknown colour class", [](ScanbandPageFacts& f) { f.lColourClass = 3; }},
        {"a flag of 2", [](ScanbandPageFacts& f) { f.lBlank = 2; }},
        {"a reserved field set", [](ScanbandPageFacts& f) { f.lReserved76 = 1; }},
    };
    for (const auto& c : cases) {
        ScanbandPageFacts bad = facts;
        c.second(bad);
        ScanbandPage fin;
        std::memset(&fin, 0x5A, sizeof fin);
        fin.lSize = sizeof fin;
        const ScanbandPage finBefore = fin;
        std::vector<uint8_t> out(64, 0x77);
        EXPECT_EQ(host.FinishAnalyzedPage(&p.page, p.pixels.data(), &bad, &o, &fin, out.data()), E_INVALIDARG)
            << c.first;
        EXPECT_EQ(std::memcmp(&fin, &finBefore, sizeof fin), 0) << c.first;
        EXPECT_EQ(out, std::vector<uint8_t>(64, 0x77)) << c.first;
    }
    ScanbandPage fin;
    std::memset(&fin, 0, sizeof fin);
    fin.lSize = sizeof fin;
    // Null facts are refused; they don't make the call analyse the page itself.
    EXPECT_EQ(host.FinishAnalyzedPage(&p.page, p.pixels.data(), nullptr, &o, &fin, nullptr), E_INVALIDARG);
    EXPECT_EQ(host.FinishAnalyzedPage(&p.page, p.pixels.data(), &facts, nullptr, &fin, nullptr), E_INVALIDARG);
    // The unaltered facts are accepted with the same page and options, which shows that the
    // refusals above came from the altered fields.
    ASSERT_EQ(host.FinishAnalyzedPage(&p.page, p.pixels.data(), &facts, &o, &fin, nullptr), 0);
    EXPECT_EQ(fin.lWidthPixels, 200);
}

}  // namespace

namespace {

// Threads inside a call: the same bytes as one thread (and, under
// ThreadSanitizer, no race between the parts).
TEST_F(PageLayerTest, ThreadsGiveTheSameBytes) {
    const int32_t w = 1500, h = 400, pitch = 3 * w;
    std::vector<uint8_t> pixels(static_cast<size_t>(pitch) * h, 35);
    // The paper's left edge moves one pixel right every 30 rows, from column 10 at the top to 22
    // at the bottom, while the right edge stays upright. The dark surround and the slant give the
    // deskew and crop steps an edge to work on.
    for (int y = 10; y < h - 10; ++y)
        for (int x = 10 + y / 30; x < w - 10; ++x) {
            // Ink fills one band of 7 rows in four, and in it 10 columns out of every 15. At row
            // 30, column 12, 30 / 7 is 4 and 12 / 5 is 2, so the pixel is ink.
            const bool ink = (y / 7) % 4 == 0 && (x / 5) % 3 != 0;
            for (int c = 0; c < 3; ++c) pixels[static_cast<size_t>(y) * pitch + 3 * x + c] = ink ? 20 : 240;
        }
    const ScanbandPage page{static_cast<int32_t>(sizeof(ScanbandPage)), w, h, 24, pitch, 200, 200, 0};
    std::vector<uint8_t> results[2];
    for (int i = 0; i < 2; ++i) {
        ScanbandFinishOptions o = Options();
        // The first run uses one thread and is the reference; the second uses four, with all other
        // options equal.
        o.lThreads = i == 0 ? 1 : 4;
        o.lDropout = SCANBAND_DROPOUT_RED;
        ScanbandPage fin;
        std::memset(&fin, 0, sizeof fin);
        fin.lSize = sizeof fin;
        ASSERT_EQ(host.FinishPage(&page, pixels.data(), &o, &fin, nullptr), 0);
        results[i].resize(static_cast<size_t>(fin.lPitch) * fin.lHeightPixels);
        ASSERT_EQ(host.FinishPage(&page, pixels.data(), &o, &fin, results[i].data()), 0);
    }
    // Comparing the vectors covers their length too, so a different finished size fails as well as
    // a different byte.
    EXPECT_EQ(results[0], results[1]);
}

}  // namespace

namespace {

// Pages of every depth down to a single pixel, a single row and a single
// column, with every step asked for: each is analysed and finished, and
// the finished page fits what the sizing call said.
TEST_F(PageLayerTest, TinyAndThinPagesOfEveryDepth) {
    const int32_t sizes[][2] = {{1, 1}, {1, 37}, {53, 1}, {2, 2}, {9, 300}, {300, 9}};
    for (int32_t depth : {1, 8, 24}) {
        for (const auto& size : sizes) {
            const int32_t w = size[0], h = size[1];
            // The packed row plus 3 spare bytes, so the pitch often isn't a multiple of 4: a 1-bit
            // row of 9 pixels takes 2 + 3 = 5 bytes, a 24-bit row of 53 takes 159 + 3 = 162.
            const int32_t pitch = (w * depth + 7) / 8 + 3;
            std::vector<uint8_t> pixels(static_cast<size_t>(pitch) * h);
            // A fixed pattern of values from 0 to 250 that also fills the spare bytes at the end
            // of each row.
            for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 37 % 251);
            const ScanbandPage page{static_cast<int32_t>(sizeof(ScanbandPage)), w, h, depth, pitch, 300, 300,
                                    SCANBAND_PAGE_BOTTOM_UP};
            ScanbandPageFacts facts;
            std::memset(&facts, 0, sizeof facts);
            facts.lSize = sizeof facts;
            ASSERT_EQ(host.AnalyzePage(&page, pixels.data(), &facts), 0) << depth << " " << w << "x" << h;
            // The sheet may reach the page's edge but not pass it, however small the page.
            EXPECT_LE(facts.lSheetRight, w);
            EXPECT_LE(facts.lSheetBottom, h);
            for (int32_t outDepth : {0, 8, 1}) {
                ScanbandFinishOptions o = Options();
                o.lRotation = SCANBAND_ROTATE_AUTO;
                o.lDropout = SCANBAND_DROPOUT_GREEN;
                o.lOutputDepth = outDepth;
                o.lBinarization = SCANBAND_BINARIZE_DIFFUSION;
                // 50 here and 100 for the margin are the largest values accepted; both reach well
                // beyond a page of one or two pixels.
                o.lDespeckle = 50;
                o.lCropMargin = 100;
                // More threads than a page of one or two rows has rows, so dividing the work has
                // to cope with parts that get none.
                o.lThreads = 3;
                ScanbandPage fin;
                std::memset(&fin, 0, sizeof fin);
                fin.lSize = sizeof fin;
                ASSERT_EQ(host.FinishPage(&page, pixels.data(), &o, &fin, nullptr), 0);
                // Widened before multiplying, so the product isn't formed in 32 bits.
                const size_t bytes = static_cast<size_t>(fin.lPitch) * fin.lHeightPixels;
                std::vector<uint8_t> out(bytes + 16, 0xEE);
                ASSERT_EQ(host.FinishPage(&page, pixels.data(), &o, &fin, out.data()), 0);
                // The 16 bytes after the finished page must keep their fill, which shows that the
                // second call stays within the size the first one reported.
                for (size_t i = bytes; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "written past the page";
            }
        }
    }
}

}  // namespace
