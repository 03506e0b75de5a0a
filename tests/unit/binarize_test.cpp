// Error diffusion and the column sums of a window of rows: a whole-page
// reference in plain loops, the streaming kernel driven band by band as a
// caller drives it (random pages, random bands, mirrored pages), and what
// diffusion is for: flat grays and ramps. The kernels run on every path
// the processor has.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ops/binarize_kernel.h"
#include "ops/mirror_kernel.h"
#include "ops/threshold_kernel.h"

namespace {

using Bytes = std::vector<uint8_t>;
using scanband::Isa;

struct Page {
    int32_t width = 0, height = 0, pitch = 0;
    Bytes samples;  // height rows of pitch samples
    const uint8_t* Row(int32_t y) const { return samples.data() + static_cast<size_t>(y) * pitch; }
    uint8_t& At(int32_t x, int32_t y) { return samples[static_cast<size_t>(y) * pitch + x]; }
    uint8_t At(int32_t x, int32_t y) const { return samples[static_cast<size_t>(y) * pitch + x]; }
    size_t BitRow() const { return static_cast<size_t>(pitch / 8); }
};

// A page whose rows are padded to 32 samples, as threshold mode pads them,
// with padding samples of their own (they are packed at the fixed level).
template <typename Gray>
Page MakePage(int32_t width, int32_t height, Gray gray, uint32_t paddingSeed = 1) {
    Page p;
    p.width = width;
    p.height = height;
    p.pitch = (width + 31) / 32 * 32;
    if (p.pitch == 0) p.pitch = 32;
    p.samples.resize(static_cast<size_t>(p.pitch) * static_cast<size_t>(height));
    std::mt19937 rng(paddingSeed);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < p.pitch; ++x)
            p.At(x, y) = x < width ? static_cast<uint8_t>(gray(x, y)) : static_cast<uint8_t>(rng());
    return p;
}

bool Bit(const Bytes& bits, size_t bitRow, int32_t x, int32_t y) {
    return (bits[static_cast<size_t>(y) * bitRow + static_cast<size_t>(x / 8)] >> (7 - x % 8)) & 1;
}

void SetBit(Bytes& bits, size_t bitRow, int32_t x, int32_t y, bool white) {
    uint8_t& b = bits[static_cast<size_t>(y) * bitRow + static_cast<size_t>(x / 8)];
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (x % 8));
    b = static_cast<uint8_t>(white ? b | mask : b & ~mask);
}

// Every row packed at the fixed level, as threshold mode packs it today; the
// references then replace the page's pixels with their own decisions.
Bytes FixedLevel(const Page& p, int32_t level) {
    Bytes bits(p.BitRow() * static_cast<size_t>(p.height));
    for (int32_t y = 0; y < p.height; ++y)
        scanband::PackAtLevel(p.Row(y), bits.data() + y * p.BitRow(), p.BitRow(), level);
    return bits;
}

int32_t FloorDiv16(int32_t n) { return n >= 0 ? n / 16 : -((-n + 15) / 16); }

// Floyd-Steinberg over the whole page, in sixteenths of a gray level: white
// from 127.5 up, shares floor(7e/16) to the right, floor(3e/16) below left,
// floor(e/16) below right and the rest below, shares leaving the page
// dropped, and what a pixel receives from the two pixels above and above
// left of it held within ±4096.
// With a margin m, samples of 256 − m and up are white and those below m
// black, with no error given or taken.
Bytes ReferenceDiffusion(const Page& p, int32_t level, int32_t margin = 0) {
    Bytes bits = FixedLevel(p, level);
    std::vector<std::vector<int32_t>> err(static_cast<size_t>(p.height) + 1,
                                          std::vector<int32_t>(static_cast<size_t>(p.width) + 2, 0));
    for (int32_t y = 0; y < p.height; ++y) {
        for (int32_t x = 0; x < p.width; ++x) {
            const int32_t sample = p.At(x, y);
            const bool fixed = sample >= 256 - margin || sample < margin;
            const int32_t v = 16 * sample + err[y][x + 1];
            const bool white = fixed ? sample >= 256 - margin : v >= 2040;
            const int32_t e = fixed ? 0 : v - (white ? 4080 : 0);
            const int32_t right = FloorDiv16(7 * e), belowLeft = FloorDiv16(3 * e), belowRight = FloorDiv16(e);
            const int32_t below = e - right - belowLeft - belowRight;
            if (x + 1 < p.width) err[y][x + 2] += right;
            if (x > 0) err[y + 1][x] += belowLeft;
            err[y + 1][x + 1] = std::clamp(err[y + 1][x + 1] + below, -4096, 4096);
            if (x + 1 < p.width) err[y + 1][x + 2] += belowRight;
            SetBit(bits, p.BitRow(), x, y, white);
        }
    }
    return bits;
}

// Band heights covering `height` rows: one-row bands, short ones, long ones.
std::vector<int32_t> RandomBands(int32_t height, std::mt19937& rng) {
    std::vector<int32_t> bands;
    for (int32_t left = height; left > 0;) {
        const int32_t kind = static_cast<int32_t>(rng() % 3);
        const int32_t most = kind == 0 ? 1 : kind == 1 ? 7 : std::max(1, height / 2);
        const int32_t h = std::min(left, 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(most)));
        bands.push_back(h);
        left -= h;
    }
    return bands;
}

// Hands out the page band by band in buffers of the band's own size, which
// are spoiled once the band is through, so a caller that keeps pointers
// into a band past its call reads garbage.
template <typename TakeBand>
void ForEachBand(const Page& p, const std::vector<int32_t>& bands, TakeBand take) {
    int32_t y = 0;
    for (const int32_t h : bands) {
        Bytes band(p.samples.begin() + static_cast<long>(y) * p.pitch,
                   p.samples.begin() + static_cast<long>(y + h) * p.pitch);
        take(band.data(), y, h);
        std::fill(band.begin(), band.end(), 0xA5);
        y += h;
    }
}

Bytes StreamDiffusion(const Page& p, const std::vector<int32_t>& bands, int32_t level,
                      Isa isa = scanband::BestIsa(), int32_t margin = 0) {
    Bytes bits(p.BitRow() * static_cast<size_t>(p.height), 0x5A);
    std::vector<int32_t> error(scanband::DiffusionErrorLength(p.width), 0);
    ForEachBand(p, bands, [&](const uint8_t* band, int32_t y, int32_t h) {
        scanband::DiffuseRows(band, static_cast<size_t>(p.pitch), h, error.data(), p.width, p.pitch, level, margin,
                              bits.data() + y * p.BitRow(), p.BitRow(), isa);
    });
    return bits;
}

// Pages of the kinds that matter: noise, flat grays, ramps, hard edges,
// dark marks on a gradient; narrow pages and pages wide enough for the
// vector loops' whole steps.
Page RandomPage(std::mt19937& rng) {
    const int32_t widths[] = {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 70, 96, 150, 263};
    const int32_t width = widths[rng() % 14];
    const int32_t height = 1 + static_cast<int32_t>(rng() % 60);
    const uint32_t kind = rng() % 5;
    const int32_t flat = static_cast<int32_t>(rng() % 256);
    const uint32_t seed = rng();
    std::mt19937 noise(seed);
    return MakePage(width, height, [&](int32_t x, int32_t y) -> int32_t {
        switch (kind) {
            case 0: return static_cast<int32_t>(noise() % 256);
            case 1: return flat;
            case 2: return (x * 255 / std::max(width - 1, 1) + y) % 256;
            case 3: return ((x / 5 + y / 3) % 2) ? 250 : 3;
            default: return (noise() % 9 == 0) ? 20 : 120 + 110 * x / std::max(width, 1);
        }
    }, seed);
}

class BinarizePaths : public ::testing::TestWithParam<Isa> {};

TEST_P(BinarizePaths, AnyBandingGivesTheWholePageAndPaddingAtTheFixedLevel) {
    const Isa isa = GetParam();
    std::mt19937 rng(20261224);
    for (int trial = 0; trial < 300; ++trial) {
        Page page = RandomPage(rng);
        const bool mirrored = rng() % 2;
        if (mirrored) {
            // Mirrored before the threshold, as threshold mode does: only the
            // page's samples move, the padding stays.
            Page m = page;
            scanband::MirrorGrayRows(page.samples.data(), m.samples.data(), page.pitch, page.height,
                                     page.width);
            page = m;
        }
        const int32_t levels[] = {170, 1, 128, 255, 0, 300};
        const int32_t level = levels[rng() % 6];
        const int32_t margins[] = {0, 0, scanband::kDiffusionMargin, 40};
        const int32_t margin = margins[rng() % 4];
        const std::vector<int32_t> bands = RandomBands(page.height, rng);
        SCOPED_TRACE(::testing::Message() << "trial " << trial << ": " << page.width << " x " << page.height
                                          << " mirrored " << mirrored << " level " << level << " margin " << margin
                                          << " bands " << bands.size());
        ASSERT_EQ(StreamDiffusion(page, bands, level, isa, margin), ReferenceDiffusion(page, level, margin));
    }
}

// An A4 row's width at 300 dpi (an odd one): each path gives the plain
// loops' bits, in bands that fill the vector loops' groups of rows and
// leave some over.
TEST_P(BinarizePaths, FullWidthPagesGiveThePlainLoopsBits) {
    const Isa isa = GetParam();
    std::mt19937 noise(7);
    const Page page = MakePage(2475, 75, [&noise](int32_t x, int32_t y) -> int32_t {
        return y < 40 ? static_cast<int32_t>(30 + 150 * x / 2475 + 40 * std::sin(x * 0.013 + y) + noise() % 32)
                      : (x % 20 < 3 || y % 36 < 3) ? 10 + static_cast<int32_t>(noise() % 40)
                                                  : 120 + 110 * x / 2475 + static_cast<int32_t>(noise() % 8);
    });
    const std::vector<int32_t> bands = {33, 1, 16, 25};
    EXPECT_EQ(StreamDiffusion(page, bands, 170, isa), StreamDiffusion(page, bands, 170, Isa::kScalar));
    EXPECT_EQ(StreamDiffusion(page, bands, 170, isa, scanband::kDiffusionMargin),
              StreamDiffusion(page, bands, 170, Isa::kScalar, scanband::kDiffusionMargin));
}

// The column sums as a window moves down a page: rows added, replaced and
// removed in the orders a caller takes, on sums that start anywhere (they
// work modulo 2^32), against sums kept by hand; columns past the width stay
// as they were. Widths on both sides of the vector loops' whole steps.
TEST_P(BinarizePaths, ColumnSumsFollowTheWindow) {
    const Isa isa = GetParam();
    std::mt19937 rng(20261226);
    for (const int32_t width : {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 2475}) {
        const int32_t height = 12;
        std::vector<Bytes> rows(height, Bytes(static_cast<size_t>(width) + 8));
        for (auto& row : rows)
            for (auto& v : row) v = static_cast<uint8_t>(rng());
        std::vector<uint32_t> sums(static_cast<size_t>(width) + 8);
        for (auto& v : sums) v = static_cast<uint32_t>(rng());
        std::vector<uint32_t> want = sums;
        auto step = [&](int32_t removed, int32_t added) {
            for (int32_t x = 0; x < width; ++x) {
                if (removed >= 0) want[x] -= rows[removed][x];
                if (added >= 0) want[x] += rows[added][x];
            }
            if (removed >= 0 && added >= 0) {
                scanband::DynamicReplaceRow(rows[removed].data(), rows[added].data(), sums.data(), width, isa);
            } else if (added >= 0) {
                scanband::DynamicAddRow(rows[added].data(), sums.data(), width, isa);
            } else {
                scanband::DynamicRemoveRow(rows[removed].data(), sums.data(), width, isa);
            }
            ASSERT_EQ(sums, want) << "width " << width << " removed " << removed << " added " << added;
        };
        // A window of five rows down the page, then out at its end.
        for (int32_t y = 0; y < height + 5; ++y) step(y >= 5 ? y - 5 : -1, y < height ? y : -1);
    }
}

std::vector<Isa> Paths() {
    std::vector<Isa> out;
    for (const Isa isa : {Isa::kScalar, Isa::kSse41, Isa::kAvx2})
        if (scanband::IsaSupported(isa)) out.push_back(isa);
    return out;
}

INSTANTIATE_TEST_SUITE_P(EveryPath, BinarizePaths, ::testing::ValuesIn(Paths()),
                         [](const ::testing::TestParamInfo<Isa>& info) {
                             return std::string(info.param == Isa::kAvx2    ? "avx2"
                                                : info.param == Isa::kSse41 ? "sse41"
                                                                            : "scalar");
                         });

double WhiteShare(const Bytes& bits, const Page& p, int32_t x0, int32_t x1) {
    int64_t white = 0;
    for (int32_t y = 0; y < p.height; ++y)
        for (int32_t x = x0; x < x1; ++x) white += Bit(bits, p.BitRow(), x, y);
    return static_cast<double>(white) / (static_cast<double>(x1 - x0) * p.height);
}

TEST(BinarizeTest, DiffusionGivesFlatGraysTheirShareOfWhite) {
    for (const int32_t g : {0, 1, 17, 64, 127, 128, 200, 254, 255}) {
        const Page page = MakePage(480, 320, [g](int32_t, int32_t) { return g; });
        const Bytes bits = StreamDiffusion(page, {page.height}, 170);
        const double share = WhiteShare(bits, page, 0, page.width);
        EXPECT_NEAR(share, g / 255.0, 0.01) << "gray " << g;
        if (g == 0 || g == 255) {
            EXPECT_EQ(share, g / 255.0);
        }
    }
}

TEST(BinarizeTest, DiffusionWithItsMarginKeepsPaperWhiteAndGraysTheirShare) {
    // Paper as a conversion leaves it (254, with a level either side), and
    // flat grays: within the margin exactly white or black, elsewhere their
    // share within 1 %.
    const Page paper = MakePage(480, 320, [](int32_t x, int32_t y) { return 253 + (x * 7 + y * 3) % 3; });
    const int32_t margin = scanband::kDiffusionMargin;
    EXPECT_EQ(WhiteShare(StreamDiffusion(paper, {100, 220}, 170, scanband::BestIsa(), margin), paper, 0, paper.width),
              1.0);
    for (const int32_t g : {0, 2, 3, 17, 128, 252, 253, 254, 255}) {
        const Page page = MakePage(480, 320, [g](int32_t, int32_t) { return g; });
        const double share = WhiteShare(StreamDiffusion(page, {page.height}, 170, scanband::BestIsa(), margin), page, 0,
                                        page.width);
        EXPECT_NEAR(share, g / 255.0, 0.01) << "gray " << g;
        if (g < margin || g >= 256 - margin) {
            EXPECT_EQ(share, g < margin ? 0.0 : 1.0) << "gray " << g;
        }
    }
}

TEST(BinarizeTest, DiffusionTurnsARampIntoARampOfDotDensity) {
    // 0 to 255 across 1024 columns; the density of each strip of 32 columns
    // follows the strip's mean gray and never falls from strip to strip.
    const Page page = MakePage(1024, 256, [](int32_t x, int32_t) { return x * 255 / 1023; });
    const Bytes bits = StreamDiffusion(page, {page.height}, 170);
    double before = 0;
    for (int32_t x0 = 0; x0 < page.width; x0 += 32) {
        double mean = 0;
        for (int32_t x = x0; x < x0 + 32; ++x) mean += page.At(x, 0) / 255.0 / 32;
        const double share = WhiteShare(bits, page, x0, x0 + 32);
        EXPECT_NEAR(share, mean, 0.02) << "columns " << x0;
        EXPECT_GE(share, before - 0.005) << "columns " << x0;
        before = share;
    }
}

}  // namespace
