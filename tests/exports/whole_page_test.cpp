// Pages converted as a whole: whatever the banding, the page a host puts
// together is the page of one block.
#include <cmath>
#include <cstring>
#include <random>

#include "support/page_runner.h"

using namespace scanband_test;

namespace {

class WholePageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.Loaded()) << "cannot load " << SCANBAND_LIBRARY_PATH;
        ASSERT_EQ(host.InitializeDll(0), 0);
    }
    LibraryHost host{SCANBAND_LIBRARY_PATH};
};

TEST_F(WholePageTest, AnyBandingGivesThePageOfOneBlock) {
    std::mt19937 rng(20261224);
    int compared = 0;
    for (const PageSetup& s : RandomSetups(rng, 300, SCANBAND_OPTION_SEAMLESS)) {
        const std::vector<uint8_t> source = RandomSource(s, rng);
        const PageOutcome whole = RunPage(host, s, source, {s.rows});
        ASSERT_TRUE(whole.ok) << whole.failure << " for " << Describe(s);
        for (int32_t maxBand : {1, 3, 17, 64}) {
            const std::vector<int32_t> bands = RandomBands(s.rows, rng, maxBand);
            const PageOutcome banded = RunPage(host, s, source, bands);
            ASSERT_TRUE(banded.ok) << banded.failure << " for " << Describe(s);
            ASSERT_EQ(banded.rows, whole.rows) << Describe(s);
            ASSERT_EQ(banded.page, whole.page) << Describe(s) << " in bands of up to " << maxBand;
            ++compared;
        }
    }
    EXPECT_GT(compared, 800);
}

// The page's rows are trunc(source rows x factor): a single block gives
// the page the original conversion gives it, banded or not.
TEST_F(WholePageTest, OneBlockIsTheOriginalConversionsPage) {
    std::mt19937 rng(77);
    for (PageSetup s : RandomSetups(rng, 120, SCANBAND_OPTION_SEAMLESS, 1)) {
        if (s.pageEnd) continue;
        const std::vector<uint8_t> source = RandomSource(s, rng);
        const PageOutcome seamless = RunPage(host, s, source, RandomBands(s.rows, rng, 9));
        s.options.lFlags = 0;
        const PageOutcome original = RunPage(host, s, source, {s.rows}, false);
        ASSERT_TRUE(seamless.ok && original.ok) << seamless.failure << original.failure << " for "
                                                << Describe(s);
        EXPECT_EQ(seamless.rows, PageRowsOf(s)) << Describe(s);
        EXPECT_EQ(seamless.page, original.page) << Describe(s);
    }
}

// The reproducer of the height that depended on the banding: 451 x 300 at
// 72 dpi to 150 dpi.
TEST_F(WholePageTest, PageHeightDoesNotDependOnTheBands) {
    PageSetup s;
    s.blockDepth = s.pageDepth = 8;
    s.pattern = SCANBAND_PATTERN_NONE;
    s.width = 451;
    s.rows = 300;
    s.scanDpi = 72;
    s.pageDpi = 150;
    s.method = SCANBAND_TRANSFER_CALLBACK;
    s.pageRows = 700;
    s.pageEnd = true;
    s.options.lSize = sizeof s.options;
    s.options.lFlags = SCANBAND_OPTION_SEAMLESS;
    std::mt19937 rng(3);
    const std::vector<uint8_t> source = RandomSource(s, rng);
    for (int32_t band : {1, 64, 300}) {
        std::vector<int32_t> bands(static_cast<size_t>(300 / band), band);
        if (300 % band) bands.push_back(300 % band);
        const PageOutcome o = RunPage(host, s, source, bands);
        ASSERT_TRUE(o.ok) << o.failure;
        EXPECT_EQ(o.rows, 625) << "bands of " << band;
        EXPECT_EQ(o.page.size(), static_cast<size_t>(625) * 940) << "bands of " << band;
    }
}

TEST_F(WholePageTest, OptionsRecordsOutOfRangeAreRefused) {
    const ScanbandPageOptions good{24, SCANBAND_OPTION_SEAMLESS, SCANBAND_BINARIZE_DIFFUSION, 200, 4, 0};
    EXPECT_EQ(host.SetPageOptions(&good), 0);
    const struct { const char* what; ScanbandPageOptions o; } bad[] = {
        {"short record", {20, 0, 0, 0, 0, 0}},
        {"long record", {28, 0, 0, 0, 0, 0}},
        {"unknown flag", {24, 2, 0, 0, 0, 0}},
        {"negative flags", {24, -1, 0, 0, 0, 0}},
        {"binarization 4", {24, 0, 4, 0, 0, 0}},
        {"binarization -1", {24, 0, -1, 0, 0, 0}},
        {"level 256", {24, 0, 0, 256, 0, 0}},
        {"level -1", {24, 0, 0, -1, 0, 0}},
        {"65 threads", {24, 0, 0, 0, 65, 0}},
        {"-1 threads", {24, 0, 0, 0, -1, 0}},
        {"reserved", {24, 0, 0, 0, 0, 1}},
    };
    for (const auto& b : bad) EXPECT_EQ(host.SetPageOptions(&b.o), E_INVALIDARG) << b.what;
    EXPECT_EQ(host.SetPageOptions(nullptr), 0);
}

// Options in force are taken up at SetParameter: a page set up before
// they change keeps its own.
TEST_F(WholePageTest, OptionsApplyFromTheNextPageOnAndRefusalsChangeNothing) {
    PageSetup s;
    s.blockDepth = s.pageDepth = 8;
    s.pattern = SCANBAND_PATTERN_NONE;
    s.width = 40;
    s.rows = 64;
    s.scanDpi = 300;
    s.pageDpi = 150;
    s.method = SCANBAND_TRANSFER_CALLBACK;
    s.options.lSize = sizeof s.options;
    std::mt19937 rng(9);
    const std::vector<uint8_t> source = RandomSource(s, rng);
    const std::vector<int32_t> bands = {5, 7, 13, 39};
    const PageOutcome original = RunPage(host, s, source, bands, false);
    s.options.lFlags = SCANBAND_OPTION_SEAMLESS;
    const PageOutcome seamless = RunPage(host, s, source, bands);
    ASSERT_TRUE(original.ok && seamless.ok);
    EXPECT_NE(original.page, seamless.page) << "the bands' seams are gone";
    // A refused record leaves the seamless options in force.
    const ScanbandPageOptions refused{24, 8, 0, 0, 0, 0};
    ASSERT_EQ(host.SetPageOptions(&refused), E_INVALIDARG);
    // RunPage would set the options itself: the next page goes by hand.
    ImageParam p;
    std::memset(&p, 0, sizeof p);
    p.lXResolution = p.lYResolution = 150;
    p.lDepth = 8;
    p.lContrast = p.lBrightness = 128;
    p.lWidthPixels = 20;
    p.lHeightPixels = 32;
    p.lPatternMode = SCANBAND_PATTERN_NONE;
    ASSERT_EQ(host.SetParameter(&p, nullptr), 0);
    ImageInfo info;
    std::memset(&info, 0, sizeof info);
    info.lXResolution = info.lYResolution = 300;
    info.lTransferMethod = SCANBAND_TRANSFER_CALLBACK;
    info.lDepth = 8;
    info.lWidthPixels = 40;
    info.lHeightPixels = 5;
    info.lInputBufferSize = 200;
    std::vector<uint8_t> block(4096);
    std::memcpy(block.data(), source.data(), 200);
    ASSERT_EQ(host.ProcessImage(&info, block.data(), nullptr, nullptr), 0);
    EXPECT_EQ(info.lHeightPixels, 2) << "rows 0 and 1 read source rows up to 4";
}

// A page narrower than the converted scan keeps what reaches its pitch:
// seamless rows are made only that far, and the page and its records are
// those of the original conversion of one block.
TEST_F(WholePageTest, APageNarrowerThanTheScanKeepsItsOwnColumns) {
    std::mt19937 rng(31);
    const struct { int32_t block, page, pattern; } depths[] = {
        {8, 8, SCANBAND_PATTERN_NONE}, {24, 24, SCANBAND_PATTERN_CCD}, {24, 24, SCANBAND_PATTERN_CIS}, {8, 1, SCANBAND_PATTERN_NONE}};
    for (const auto& d : depths) {
        for (const auto& f : {std::pair<int32_t, int32_t>{300, 150}, {200, 300}, {300, 200}}) {
            PageSetup s;
            s.blockDepth = d.block;
            s.pageDepth = d.page;
            s.pattern = d.pattern;
            s.width = 150;
            // 42 rows: the 42nd is the one that brings each page to its height.
            s.rows = 42;
            s.scanDpi = f.first;
            s.pageDpi = f.second;
            s.pageWidth = 13;
            s.method = SCANBAND_TRANSFER_FILE;
            s.options.lSize = sizeof s.options;
            s.options.lFlags = SCANBAND_OPTION_SEAMLESS;
            const std::vector<uint8_t> source = RandomSource(s, rng);
            const PageOutcome banded = RunPage(host, s, source, RandomBands(s.rows, rng, 7));
            const PageOutcome whole = RunPage(host, s, source, {s.rows});
            s.options.lFlags = 0;
            const PageOutcome original = RunPage(host, s, source, {s.rows}, false);
            ASSERT_TRUE(banded.ok && whole.ok && original.ok) << Describe(s);
            EXPECT_EQ(banded.page, original.page) << Describe(s);
            EXPECT_EQ(whole.page, original.page) << Describe(s);
            ASSERT_EQ(whole.records.size(), 1u);
            EXPECT_EQ(whole.records[0].lWidthPixels, original.records[0].lWidthPixels) << Describe(s);
            EXPECT_EQ(whole.records[0].lTempWidthBytes, original.records[0].lTempWidthBytes) << Describe(s);
            EXPECT_EQ(whole.records[0].lPaddedWidthBytes, original.records[0].lPaddedWidthBytes) << Describe(s);
        }
    }
}

// A tiny block that a huge factor would blow up to gigabytes of columns
// is made only as far as the page's 36 pixels.
TEST_F(WholePageTest, AHugeFactorOnANarrowPageStaysSmall) {
    PageSetup s;
    s.blockDepth = s.pageDepth = 24;
    s.width = 27;
    s.rows = 36;
    s.scanDpi = 1;
    s.pageDpi = 1055;
    s.pageWidth = 36;
    s.pageRows = 100;
    s.pageEnd = true;
    s.method = SCANBAND_TRANSFER_CALLBACK;
    s.options.lSize = sizeof s.options;
    s.options.lFlags = SCANBAND_OPTION_SEAMLESS;
    std::mt19937 rng(2);
    const PageOutcome o = RunPage(host, s, RandomSource(s, rng), {36});
    ASSERT_TRUE(o.ok) << o.failure;
    EXPECT_EQ(o.rows, 100);
}

// Black and white beyond one fixed level, through the exports.
class BinarizationTest : public WholePageTest {
protected:
    // A 1-bit page made from 8-bit blocks of the given rows, in the given
    // bands; returns the page's bits, rows top first.
    PageOutcome Run(int32_t width, int32_t rows, const std::vector<uint8_t>& samples,
                    int32_t binarization, int32_t level, const std::vector<int32_t>& bands,
                    int32_t flags = 0) {
        PageSetup s;
        s.blockDepth = 8;
        s.pageDepth = 1;
        s.pattern = SCANBAND_PATTERN_NONE;
        s.width = width;
        s.rows = rows;
        s.method = SCANBAND_TRANSFER_CALLBACK;
        s.options.lSize = sizeof s.options;
        s.options.lFlags = flags;
        s.options.lBinarization = binarization;
        s.options.lThresholdLevel = level;
        return RunPage(host, s, samples, bands);
    }
    static double WhiteShare(const PageOutcome& o, int32_t width, int32_t x0, int32_t x1) {
        const size_t pitch = static_cast<size_t>((width + 31) / 32 * 4);
        long white = 0, all = 0;
        for (int32_t y = 0; y < o.rows; ++y) {
            for (int32_t x = x0; x < x1; ++x) {
                white += (o.page[y * pitch + x / 8] >> (7 - x % 8)) & 1;
                ++all;
            }
        }
        return static_cast<double>(white) / static_cast<double>(all);
    }
};

TEST_F(BinarizationTest, TheFixedLevelIsTheOptionsOr170) {
    const struct { int32_t level, gray; bool white; } cases[] = {
        {0, 169, false}, {0, 170, true}, {100, 99, false}, {100, 100, true}, {255, 254, false}, {1, 1, true}};
    for (const auto& c : cases) {
        const std::vector<uint8_t> flat(40 * 8, static_cast<uint8_t>(c.gray));
        const PageOutcome o = Run(40, 8, flat, SCANBAND_BINARIZE_FIXED, c.level, {8});
        ASSERT_TRUE(o.ok) << o.failure;
        EXPECT_EQ(WhiteShare(o, 40, 0, 40), c.white ? 1.0 : 0.0) << "level " << c.level << ", gray " << c.gray;
    }
}

TEST_F(BinarizationTest, DiffusionGivesTheGraysShareOfWhiteWhateverTheBands) {
    const int32_t w = 200, h = 200;
    std::mt19937 rng(4);
    for (int gray : {0, 1, 64, 128, 200, 254, 255}) {
        const std::vector<uint8_t> flat(static_cast<size_t>(w) * h, static_cast<uint8_t>(gray));
        const PageOutcome whole = Run(w, h, flat, SCANBAND_BINARIZE_DIFFUSION, 0, {h});
        const PageOutcome banded = Run(w, h, flat, SCANBAND_BINARIZE_DIFFUSION, 0, RandomBands(h, rng, 23));
        ASSERT_TRUE(whole.ok && banded.ok) << whole.failure << banded.failure;
        EXPECT_EQ(banded.page, whole.page) << "gray " << gray;
        EXPECT_NEAR(WhiteShare(whole, w, 0, w), gray / 255.0, 0.01) << "gray " << gray;
    }
    // A ramp left to right becomes a ramp of dot density.
    std::vector<uint8_t> ramp(static_cast<size_t>(w) * h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) ramp[y * w + x] = static_cast<uint8_t>(x * 255 / (w - 1));
    const PageOutcome o = Run(w, h, ramp, SCANBAND_BINARIZE_DIFFUSION, 0, RandomBands(h, rng, 40));
    ASSERT_TRUE(o.ok) << o.failure;
    for (int32_t x0 = 0; x0 + 20 <= w; x0 += 20) {
        const double mean = (x0 + 9.5) * 255.0 / (w - 1) / 255.0;
        EXPECT_NEAR(WhiteShare(o, w, x0, x0 + 20), mean, 0.03) << "columns " << x0 << " to " << x0 + 19;
    }
}

// Paper a conversion brings back as 253 or 254 stays white, and black
// within the same margin stays black: no error is carried into dots.
TEST_F(BinarizationTest, DiffusionKeepsPaperWhiteAndBlackBlack) {
    const int32_t w = 120, h = 60;
    for (int gray : {253, 254, 255, 0, 1, 2}) {
        const std::vector<uint8_t> flat(static_cast<size_t>(w) * h, static_cast<uint8_t>(gray));
        const PageOutcome o = Run(w, h, flat, SCANBAND_BINARIZE_DIFFUSION, 0, {h});
        ASSERT_TRUE(o.ok) << o.failure;
        EXPECT_EQ(WhiteShare(o, w, 0, w), gray > 128 ? 1.0 : 0.0) << "gray " << gray;
    }
    // Just outside the margin the gray's share of white holds again.
    const std::vector<uint8_t> flat(static_cast<size_t>(w) * h, 250);
    EXPECT_NEAR(WhiteShare(Run(w, h, flat, SCANBAND_BINARIZE_DIFFUSION, 0, {h}), w, 0, w), 250 / 255.0, 0.01);
}

// Dark text on an uneven light-gray background: the dynamic threshold
// gives black text on white where the fixed level gives a black page; a
// page of one gray stays one; bands make no difference.
TEST_F(BinarizationTest, DynamicThresholdFindsTextOnAShadedBackground) {
    const int32_t w = 240, h = 160;
    std::vector<uint8_t> page(static_cast<size_t>(w) * h);
    std::vector<bool> ink(page.size(), false);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            // Background from 120 on the left to 197 on the right.
            uint8_t v = static_cast<uint8_t>(120 + x * 77 / (w - 1));
            // Strokes two pixels wide every 12 columns, in rows of "text".
            const bool stroke = (y / 20) % 2 == 1 && x % 12 < 2 && x < 200;
            if (stroke) v = 10 + static_cast<uint8_t>(x % 40);
            page[y * w + x] = v;
            ink[y * w + x] = stroke;
        }
    }
    std::mt19937 rng(12);
    const PageOutcome whole = Run(w, h, page, SCANBAND_BINARIZE_DYNAMIC, 0, {h});
    const PageOutcome banded = Run(w, h, page, SCANBAND_BINARIZE_DYNAMIC, 0, RandomBands(h, rng, 11));
    const PageOutcome fixed = Run(w, h, page, SCANBAND_BINARIZE_FIXED, 0, {h});
    ASSERT_TRUE(whole.ok && banded.ok && fixed.ok) << whole.failure << banded.failure << fixed.failure;
    ASSERT_EQ(whole.rows, h);
    EXPECT_EQ(banded.page, whole.page);
    const size_t pitch = static_cast<size_t>((w + 31) / 32 * 4);
    long wrong = 0;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const bool white = (whole.page[y * pitch + x / 8] >> (7 - x % 8)) & 1;
            wrong += white == ink[y * w + x];
        }
    }
    EXPECT_LT(wrong, w * h / 100) << "pixels on the wrong side";
    EXPECT_LT(WhiteShare(fixed, w, 0, w), 0.4) << "the fixed level turns most of the page black";
    // A page without contrast takes the page's decision whole: a dark one
    // black, a light one white.
    for (const int gray : {90, 200}) {
        const std::vector<uint8_t> flat(static_cast<size_t>(w) * h, static_cast<uint8_t>(gray));
        const PageOutcome uniform = Run(w, h, flat, SCANBAND_BINARIZE_DYNAMIC, 0, RandomBands(h, rng, 30));
        ASSERT_TRUE(uniform.ok) << uniform.failure;
        EXPECT_EQ(WhiteShare(uniform, w, 0, w), gray > 128 ? 1.0 : 0.0) << "gray " << gray;
    }
}

}  // namespace
