// The dynamic threshold (the contrast threshold) and the automatic level
// through the exports: in any banding, top-down or bottom-up, by callback
// or file, with the page's height known or not, a host gets the page that
// the method gives the page decided whole, and the size query tells it
// every call's rows and bytes first. FinishPage gives the same page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "handler/threshold_rows.h"
#include "ops/contrast_threshold_kernel.h"
#include "ops/threshold_kernel.h"
#include "support/contrast_stream.h"
#include "support/page_runner.h"

using namespace scanband_test;

namespace {

using Bytes = std::vector<uint8_t>;

int32_t Pitch8(int32_t width) { return (width + 31) / 32 * 32; }

// Rows of `pitch` samples, the rows past `width` filled with `padding`.
Bytes Padded(const Bytes& source, int32_t width, int32_t rows, int32_t pitch, uint8_t padding) {
    Bytes p(static_cast<size_t>(pitch) * rows, padding);
    for (int32_t y = 0; y < rows; ++y)
        std::memcpy(&p[static_cast<size_t>(y) * pitch], &source[static_cast<size_t>(y) * width], width);
    return p;
}

// The page decided whole, 1-bit rows top first.
Bytes Reference(int32_t method, const Bytes& padded, int32_t width, int32_t rows, int32_t pitch, int32_t dpi,
                int32_t level) {
    if (method == SCANBAND_BINARIZE_DYNAMIC) {
        ContrastStream s(width, pitch, dpi, dpi, rows, level);
        s.Give(padded.data(), rows);
        s.End();
        return s.Bits();
    }
    uint32_t histogram[256] = {};
    for (int32_t y = 0; y < rows; ++y)
        scanband::ContrastHistogramAdd(&padded[static_cast<size_t>(y) * pitch], width, histogram);
    const int32_t page = scanband::OtsuLevel(histogram, scanband::kContrastLeast);
    Bytes bits(static_cast<size_t>(pitch / 8) * rows);
    for (int32_t y = 0; y < rows; ++y)
        scanband::PackAtLevel(&padded[static_cast<size_t>(y) * pitch], &bits[static_cast<size_t>(y) * (pitch / 8)],
                              static_cast<size_t>(pitch / 8), page);
    return bits;
}

// Text-like marks, solid boxes, faint strokes and specks on paper that is
// even, shaded or of any gray; now and then nothing but paper.
Bytes Drawn(std::mt19937& rng, int32_t width, int32_t rows) {
    const int paper = 110 + static_cast<int>(rng() % 140), ink = static_cast<int>(rng() % 100);
    const int kind = static_cast<int>(rng() % 5);
    const uint32_t seed = rng();
    Bytes page(static_cast<size_t>(width) * rows);
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < width; ++x) {
            std::mt19937 cell(seed ^ static_cast<uint32_t>(x / 6 * 7919 + y / 4 * 104729));
            const uint32_t r = cell() % 12;
            const int base = kind == 1 ? paper - x * 70 / width : kind == 2 ? paper - (y % 50) : paper;
            int v = base + static_cast<int>(cell() % 7) - 3;
            if (kind != 4 && r == 0) v = ink;
            if (kind != 4 && r == 1) v = base - 40;
            if (kind == 3 && x > width / 3 && x < width / 2 && y > rows / 4) v = ink;  // a solid box
            page[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
    return page;
}

std::vector<int32_t> OddBands(int32_t rows, std::mt19937& rng) {
    std::vector<int32_t> bands;
    for (int32_t left = rows; left > 0;) {
        const int32_t b = std::min(left, 1 + 2 * static_cast<int32_t>(rng() % 6));
        bands.push_back(b);
        left -= b;
    }
    return bands;
}

// The page's 1-bit rows top first: an assembled page from the foot of the
// host's buffer up.
Bytes TopFirst(const PageOutcome& o, const PageSetup& s, int32_t rows, int32_t bitRow) {
    if (!(Callback(s) && BottomUp(s))) return o.page;
    Bytes page(static_cast<size_t>(bitRow) * rows);
    const int32_t bufferRows = static_cast<int32_t>(o.page.size() / static_cast<size_t>(bitRow));
    for (int32_t y = 0; y < rows && y < bufferRows; ++y)
        std::memcpy(&page[static_cast<size_t>(y) * bitRow], &o.page[static_cast<size_t>(bufferRows - 1 - y) * bitRow],
                    static_cast<size_t>(bitRow));
    return page;
}

TEST(HeldRowsThreshold, AnyBandingTransferAndRowOrderGiveThePageDecidedWhole) {
    LibraryHost host{LibraryHost::Linked{}};
    ASSERT_EQ(host.InitializeDll(0), 0);
    std::mt19937 rng(20261226);
    const int32_t dpis[] = {75, 150, 200, 300, 600};
    const int32_t methods[] = {SCANBAND_TRANSFER_FILE, SCANBAND_TRANSFER_CALLBACK, SCANBAND_TRANSFER_FILE_ALT,
                               SCANBAND_TRANSFER_CALLBACK_ALT};
    int compared = 0;
    for (int trial = 0; trial < 48; ++trial) {
        PageSetup s;
        s.blockDepth = 8;
        s.pageDepth = 1;
        s.pattern = SCANBAND_PATTERN_NONE;
        s.width = 1 + static_cast<int32_t>(rng() % 150);
        s.rows = 1 + static_cast<int32_t>(rng() % 220);
        s.scanDpi = s.pageDpi = dpis[rng() % 5];
        s.method = methods[rng() % 4];
        s.mirror = rng() % 2 ? SCANBAND_MIRROR_BOTTOM_UP : 0;
        const bool heightKnown = rng() % 2 == 0;
        s.pageEnd = !heightKnown || rng() % 4 == 0;
        s.pageRows = heightKnown ? s.rows : s.rows + 1 + static_cast<int32_t>(rng() % 40);
        s.options.lSize = sizeof s.options;
        s.options.lBinarization = trial % 3 == 2 ? SCANBAND_BINARIZE_AUTOMATIC : SCANBAND_BINARIZE_DYNAMIC;
        s.options.lThresholdLevel = static_cast<int32_t>(rng() % 256);
        const Bytes source = Drawn(rng, s.width, s.rows);
        const int32_t pitch = Pitch8(s.width);
        const int32_t level = s.options.lThresholdLevel != 0 ? s.options.lThresholdLevel : 170;
        // Row padding pads the 8-bit rows with zeros.
        const Bytes expected = Reference(s.options.lBinarization, Padded(source, s.width, s.rows, pitch, 0), s.width,
                                         s.rows, pitch, s.pageDpi, level);
        const std::vector<std::vector<int32_t>> bandings = {
            std::vector<int32_t>(static_cast<size_t>(s.rows), 1), OddBands(s.rows, rng),
            RandomBands(s.rows, rng, std::max(1, s.rows / 2)), {s.rows}};
        for (const std::vector<int32_t>& bands : bandings) {
            SCOPED_TRACE(::testing::Message() << "trial " << trial << ": " << Describe(s) << ", "
                                              << (heightKnown ? "height known" : "height unknown") << ", "
                                              << bands.size() << " bands");
            const PageOutcome o = RunPage(host, s, source, bands);
            ASSERT_TRUE(o.ok) << o.failure;
            ASSERT_EQ(TopFirst(o, s, s.rows, pitch / 8), expected);
            if (s.options.lBinarization == SCANBAND_BINARIZE_AUTOMATIC && !(Callback(s) && BottomUp(s))) {
                // The page comes out whole once it is complete, none of it before.
                const long delivering = std::count_if(o.records.begin(), o.records.end(),
                                                      [](const ImageInfo& r) { return r.lHeightPixels > 0; });
                EXPECT_EQ(delivering, 1);
            }
            ++compared;
        }
    }
    EXPECT_EQ(compared, 48 * 4);
}

// FinishPage's dynamic and automatic black and white are the block path's
// methods over the whole page (its rows padded white).
TEST(HeldRowsThreshold, FinishPageGivesTheMethodsPage) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 12; ++trial) {
        const int32_t w = 1 + static_cast<int32_t>(rng() % 160), h = 1 + static_cast<int32_t>(rng() % 160);
        const int32_t dpi = trial % 2 ? 300 : 150;
        const int32_t method = trial % 3 == 0 ? SCANBAND_BINARIZE_AUTOMATIC : SCANBAND_BINARIZE_DYNAMIC;
        const Bytes gray = Drawn(rng, w, h);
        const int32_t pitch = (w + 3) / 4 * 4;
        const Bytes pixels = Padded(gray, w, h, pitch, 0);
        const ScanbandPage page{static_cast<int32_t>(sizeof(ScanbandPage)), w, h, 8, pitch, dpi, dpi, 0};
        ScanbandFinishOptions o;
        std::memset(&o, 0, sizeof o);
        o.lSize = sizeof o;
        o.lOutputDepth = 1;
        o.lBinarization = method;
        ScanbandPage fin;
        std::memset(&fin, 0, sizeof fin);
        fin.lSize = sizeof fin;
        ASSERT_EQ(FinishPage(&page, pixels.data(), &o, &fin, nullptr), 0);
        ASSERT_EQ(fin.lPitch, Pitch8(w) / 8);
        Bytes out(static_cast<size_t>(fin.lPitch) * fin.lHeightPixels);
        ASSERT_EQ(FinishPage(&page, pixels.data(), &o, &fin, out.data()), 0);
        EXPECT_EQ(out, Reference(method, Padded(gray, w, h, Pitch8(w), 255), w, h, Pitch8(w), dpi, 170))
            << "trial " << trial << ": " << w << " x " << h << " at " << dpi << " dpi, method " << method;
    }
}

// The automatic level holds the page's 8-bit rows: as many as 32-bit sizes
// take, counted up to the page's height where it is known.
TEST(HeldRowsThreshold, TheAutomaticLevelHoldsNoMoreThan32BitSizesTake) {
    using scanband::ThresholdRows;
    constexpr auto kAutomatic = ThresholdRows::Method::kAutomatic;
    const int32_t pitch = 4096;
    const int64_t most = 2147483647 / pitch;
    EXPECT_TRUE(ThresholdRows::Holds(kAutomatic, 0, most, pitch, 0));
    EXPECT_FALSE(ThresholdRows::Holds(kAutomatic, 0, most + 1, pitch, 0));
    EXPECT_FALSE(ThresholdRows::Holds(kAutomatic, most, 1, pitch, 0));
    // Rows past a known height are not the page's, and not held.
    EXPECT_TRUE(ThresholdRows::Holds(kAutomatic, 0, most + 100, pitch, 1000));
    EXPECT_TRUE(ThresholdRows::Holds(ThresholdRows::Method::kContrast, most, most, pitch, 0));
}

}  // namespace

namespace {

// A page wide and tall enough that each stage of a step splits into
// several parts: strokes, a solid box, faint marks and specks on paper
// under uneven light, noise from a fixed generator.
Bytes SplitPage(int32_t width, int32_t rows, uint32_t seed) {
    Bytes page(static_cast<size_t>(width) * rows);
    uint32_t noise = seed;
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < width; ++x) {
            noise = noise * 1664525u + 1013904223u;
            int v = 200 - x * 60 / width - (y % 97) / 3 + static_cast<int>(noise >> 28) - 8;
            if ((y % 23 < 17) && (x % 13 < 2 || y % 23 < 2)) v = 40 + static_cast<int>(noise >> 27);
            if (x > width / 2 && x < width / 2 + 90 && y > rows / 3 && y < rows / 3 + 70) v = 25;
            if ((x + 3 * y) % 211 == 0) v -= 30;
            if ((noise >> 20) % 997 == 0) v = 0;
            page[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
    return page;
}

}  // namespace

// Each stage of the contrast threshold's steps split over threads gives
// the rows of one thread in any banding, the page's height known or not.
TEST(HandlerThreads, ContrastThresholdGivesOneThreadsBitsForAnyThreadsAndBanding) {
    using scanband::ThresholdRows;
    std::mt19937 rng(2612);
    const struct { int32_t width, rows, dpi; } pages[] = {{1300, 300, 300}, {700, 420, 150}, {900, 260, 600}};
    int compared = 0;
    for (const auto& p : pages) {
        const int32_t pitch = Pitch8(p.width);
        const Bytes padded = Padded(SplitPage(p.width, p.rows, rng()), p.width, p.rows, pitch, 255);
        const Bytes expected =
            Reference(SCANBAND_BINARIZE_DYNAMIC, padded, p.width, p.rows, pitch, p.dpi, 170);
        const std::vector<std::vector<int32_t>> bandings = {std::vector<int32_t>(static_cast<size_t>(p.rows), 1),
                                                            OddBands(p.rows, rng), RandomBands(p.rows, rng, 150),
                                                            {p.rows}};
        for (const int32_t threads : {1, 2, 3, 5, 8}) {
            scanband::WorkerPool pool;
            pool.SetThreads(threads);
            for (size_t b = 0; b < bandings.size(); ++b) {
                const bool heightKnown = (b + static_cast<size_t>(threads)) % 2 == 0;
                ThresholdRows rows;
                ASSERT_TRUE(rows.Start(ThresholdRows::Method::kContrast, p.width, pitch, p.dpi, p.dpi,
                                       heightKnown ? p.rows : 0, scanband::BestIsa(), threads));
                Bytes out;
                int32_t at = 0;
                for (size_t i = 0; i < bandings[b].size(); ++i) {
                    const int32_t count = bandings[b][i];
                    const bool end = i + 1 == bandings[b].size();
                    const int32_t made = rows.RowsFor(count, end);
                    Bytes bits(static_cast<size_t>(made) * (pitch / 8) + 1);
                    ASSERT_EQ(rows.Add(&padded[static_cast<size_t>(at) * pitch], count, end, 170, bits.data(), &pool),
                              made);
                    out.insert(out.end(), bits.begin(), bits.end() - 1);
                    at += count;
                }
                ASSERT_EQ(out, expected) << p.width << " x " << p.rows << " at " << p.dpi << " dpi, " << threads
                                         << " threads, banding " << b << (heightKnown ? ", height known" : "");
                ++compared;
            }
        }
    }
    EXPECT_EQ(compared, 3 * 5 * 4);
}
