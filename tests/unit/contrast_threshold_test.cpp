// The contrast threshold: a whole-page reference in plain loops against the
// row driver of the dynamic method fed in random bands,
// Otsu's level, and what the method is for: solid areas of any size black,
// blank and unevenly lit paper white, faint strokes kept, faint blurred
// bleed-through and isolated specks dropped, the dots of small type kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "ops/contrast_threshold_kernel.h"
#include "ops/threshold_kernel.h"
#include "support/contrast_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;
using scanband::ContrastGeometry;

struct Page {
    int32_t width = 0, height = 0, pitch = 0;
    Bytes samples;
    int At(int32_t x, int32_t y) const { return samples[static_cast<size_t>(y) * pitch + x]; }
    const uint8_t* Row(int32_t y) const { return samples.data() + static_cast<size_t>(y) * pitch; }
};

Page MakePage(int32_t width, int32_t height, const std::function<int(int32_t, int32_t)>& gray,
              uint32_t seed = 1) {
    Page p{width, height, (width + 31) / 32 * 32, {}};
    p.samples.resize(static_cast<size_t>(p.pitch) * height);
    std::mt19937 rng(seed);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < p.pitch; ++x)
            p.samples[static_cast<size_t>(y) * p.pitch + x] =
                static_cast<uint8_t>(x < width ? std::clamp(gray(x, y), 0, 255) : static_cast<int>(rng() % 256));
    return p;
}

bool Black(const Bytes& bits, const Page& p, int32_t x, int32_t y) {
    return !((bits[static_cast<size_t>(y) * (p.pitch / 8) + x / 8] >> (7 - x % 8)) & 1);
}

// A page's resolutions, across and down.
struct Dpi {
    int32_t x, y;
    ContrastGeometry Geometry() const { return scanband::ContrastGeometryFor(x, y); }
};

Bytes Stream(const Page& p, Dpi dpi, const std::vector<int32_t>& bands, bool heightKnown) {
    scanband_test::ContrastStream s(p.width, p.pitch, dpi.x, dpi.y, heightKnown ? p.height : 0, 170);
    int32_t y = 0;
    for (const int32_t h : bands) {
        Bytes band(p.samples.begin() + static_cast<long>(y) * p.pitch,
                   p.samples.begin() + static_cast<long>(y + h) * p.pitch);
        s.Give(band.data(), h);
        y += h;
    }
    s.End();
    return s.Bits();
}

Bytes Whole(const Page& p, Dpi dpi) { return Stream(p, dpi, {p.height}, true); }

// The method over the whole page, from its definition: smoothed sums with
// the edges repeated, tiles, each tile row's levels from its reach and the
// page's level from the rows that had arrived when its reach was finished,
// the mean window cut at the edges, then specks.
Bytes Reference(const Page& p, const ContrastGeometry& g) {
    const int32_t w = p.width, h = p.height, reach = scanband::kContrastTileReach;
    const int n = (2 * g.smoothX + 1) * (2 * g.smoothY + 1);
    auto sample = [&](int32_t x, int32_t y) { return p.At(std::clamp(x, 0, w - 1), std::clamp(y, 0, h - 1)); };
    std::vector<int> s(static_cast<size_t>(w) * h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            int sum = 0;
            for (int32_t j = -g.smoothY; j <= g.smoothY; ++j)
                for (int32_t i = -g.smoothX; i <= g.smoothX; ++i) sum += sample(x + i, y + j);
            s[static_cast<size_t>(y) * w + x] = sum;
        }
    const int32_t tilesX = (w + g.tileX - 1) / g.tileX, tilesY = (h + g.tileY - 1) / g.tileY;
    std::vector<int> least(static_cast<size_t>(tilesX) * tilesY, 1 << 30), most(least.size(), -1);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const size_t t = static_cast<size_t>(y / g.tileY) * tilesX + x / g.tileX;
            least[t] = std::min(least[t], s[static_cast<size_t>(y) * w + x]);
            most[t] = std::max(most[t], s[static_cast<size_t>(y) * w + x]);
        }
    std::vector<uint8_t> black(static_cast<size_t>(w) * h);
    for (int32_t ty = 0; ty < tilesY; ++ty) {
        // The rows arrived when tile row ty + reach was finished: up to the
        // smoothing below its last row, or the whole page.
        const int64_t lastRow = static_cast<int64_t>(ty + reach + 1) * g.tileY - 1 + g.smoothY;
        const int32_t rows = lastRow + 1 <= h - 1 ? static_cast<int32_t>(lastRow + 1) : h;
        uint32_t histogram[256] = {};
        for (int32_t y = 0; y < rows; ++y)
            for (int32_t x = 0; x < w; x += 4) ++histogram[p.At(x, y)];
        int32_t separation = 0;
        const int global = scanband::OtsuLevel(histogram, scanband::kContrastLeast, &separation);
        const int c = n * scanband::ContrastFor(separation);
        for (int32_t y = ty * g.tileY; y < std::min(h, (ty + 1) * g.tileY); ++y)
            for (int32_t x = 0; x < w; ++x) {
                int lo = 1 << 30, hi = -1;
                for (int32_t j = std::max(0, ty - reach); j <= std::min(tilesY - 1, ty + reach); ++j)
                    for (int32_t i = std::max(0, x / g.tileX - reach); i <= std::min(tilesX - 1, x / g.tileX + reach); ++i) {
                        lo = std::min(lo, least[static_cast<size_t>(j) * tilesX + i]);
                        hi = std::max(hi, most[static_cast<size_t>(j) * tilesX + i]);
                    }
                int64_t sum = 0, area = 0;
                for (int32_t j = std::max(0, y - g.meanY); j <= std::min(h - 1, y + g.meanY); ++j)
                    for (int32_t i = std::max(0, x - g.meanX); i <= std::min(w - 1, x + g.meanX); ++i) {
                        sum += p.At(i, j);
                        ++area;
                    }
                const int v = p.At(x, y), sv = s[static_cast<size_t>(y) * w + x], page = n * global;
                bool b;
                if (hi - lo < c) b = sv < page;
                else if (sv < lo + c * 3 / 4 && sv < page) b = true;
                else if (sv > hi - c * 3 / 4) b = false;
                else
                    b = 2 * n * v < std::min(hi + lo, 2 * hi - 2 * c) &&
                        (sv < page || (v < global && sv < page + c) || (sv + c / 4) * area <= n * sum);
                black[static_cast<size_t>(y) * w + x] = b;
            }
    }
    auto isBlack = [&](int32_t x, int32_t y) {
        return x >= 0 && x < w && y >= 0 && y < h && black[static_cast<size_t>(y) * w + x];
    };
    // A speck square at p: black in R(p), all of it in B(p).
    std::vector<uint8_t> square(black.size());
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            int inner = 0, all = 0;
            for (int32_t j = y - g.gapY; j < y + g.speck + g.gapY; ++j)
                for (int32_t i = x - g.gapX; i < x + g.speck + g.gapX; ++i) {
                    const bool b = isBlack(i, j);
                    all += b;
                    inner += b && i >= x && i < x + g.speck && j >= y && j < y + g.speck;
                }
            square[static_cast<size_t>(y) * w + x] = inner > 0 && inner == all;
        }
    Bytes bits(static_cast<size_t>(p.pitch / 8) * h);
    std::vector<uint8_t> kept(static_cast<size_t>(w));
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            bool speck = false;
            for (int32_t j = std::max(0, y - g.speck + 1); j <= y; ++j)
                for (int32_t i = std::max(0, x - g.speck + 1); i <= x; ++i) speck = speck || square[static_cast<size_t>(j) * w + i];
            kept[static_cast<size_t>(x)] = isBlack(x, y) && !speck;
        }
        scanband::ContrastPackRow(kept.data(), p.Row(y), w, p.pitch, 170, bits.data() + static_cast<size_t>(y) * (p.pitch / 8));
    }
    return bits;
}

std::vector<int32_t> RandomBands(int32_t height, std::mt19937& rng) {
    std::vector<int32_t> bands;
    for (int32_t left = height; left > 0;) {
        const int32_t most = rng() % 2 ? 1 + static_cast<int32_t>(rng() % 9) : std::max(1, height / 2);
        const int32_t h = std::min(left, 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(most)));
        bands.push_back(h);
        left -= h;
    }
    return bands;
}

// Dark marks, faint marks, specks and gradients on paper of any gray.
Page RandomPage(std::mt19937& rng, int32_t width, int32_t height) {
    const int paper = 120 + static_cast<int>(rng() % 130), ink = static_cast<int>(rng() % 110);
    const uint32_t seed = rng();
    const int kind = static_cast<int>(rng() % 4);
    return MakePage(width, height, [=](int32_t x, int32_t y) {
        std::mt19937 cell(seed ^ static_cast<uint32_t>(x / 7 * 7919 + y / 5 * 104729));
        const uint32_t r = cell() % 16;
        const int base = kind == 0 ? paper : kind == 1 ? paper - x * 60 / std::max(width, 1) : paper - (y % 40);
        if (kind == 3) return static_cast<int>(cell() % 256);
        return r == 0 ? ink : r == 1 ? base - 60 : base + static_cast<int>(cell() % 9) - 4;
    }, seed);
}

TEST(ContrastThresholdTest, AnyBandingGivesTheReferencePage) {
    std::mt19937 rng(20261226);
    const int32_t dpis[] = {1, 75, 200, 300, 600};
    for (int trial = 0; trial < 40; ++trial) {
        const int32_t dpi = dpis[rng() % 5];
        const Dpi resolution{dpi, dpis[rng() % 5]};
        const ContrastGeometry g = resolution.Geometry();
        const int32_t width = 1 + static_cast<int32_t>(rng() % 140), height = 1 + static_cast<int32_t>(rng() % 150);
        const Page page = RandomPage(rng, width, height);
        const std::vector<int32_t> bands = RandomBands(height, rng);
        SCOPED_TRACE(::testing::Message() << "trial " << trial << ": " << width << " x " << height << " tiles "
                                          << g.tileX << " x " << g.tileY << " bands " << bands.size());
        const Bytes reference = Reference(page, g);
        ASSERT_EQ(Stream(page, resolution, bands, true), reference);
        ASSERT_EQ(Stream(page, resolution, bands, false), reference);
    }
}

TEST(ContrastThresholdTest, OtsuLevelSplitsAtTheWidestGapBetweenInkAndPaper) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, uint32_t>> bins;  // value, count
        int32_t level, separation;
    };
    const Case cases[] = {
        {"empty", {}, 128, 0},
        {"one gray", {{200, 500}}, 128, 0},
        {"ink and paper", {{25, 100}, {232, 900}}, 129, 207},
        {"too close to tell", {{200, 100}, {210, 900}}, 128, 10},
        {"noisy ink and paper", {{30, 50}, {40, 50}, {220, 400}, {230, 500}}, 131, 190},
        {"an even spread", {{100, 1}, {120, 1}, {140, 1}, {160, 1}, {180, 1}, {200, 1}}, 128, 60},
    };
    for (const Case& c : cases) {
        uint32_t histogram[256] = {};
        for (const auto& [value, count] : c.bins) histogram[value] = count;
        int32_t separation = -1;
        EXPECT_EQ(scanband::OtsuLevel(histogram, scanband::kContrastLeast, &separation), c.level) << c.name;
        EXPECT_EQ(separation, c.separation) << c.name;
    }
}

// Otsu's level by its definition, every split's variance divided out:
// the first of the largest, then the rules for no ink and the gap's middle.
int32_t PlainOtsuLevel(const uint32_t* histogram, int32_t minSeparation, int32_t* separation) {
    *separation = 0;
    uint64_t total = 0, weighted = 0, squares = 0;
    for (int32_t i = 0; i < 256; ++i) {
        total += histogram[i];
        weighted += static_cast<uint64_t>(i) * histogram[i];
        squares += static_cast<uint64_t>(i * i) * histogram[i];
    }
    if (total == 0) return 128;
    auto real = [](uint64_t v) { return static_cast<double>(static_cast<int64_t>(v)); };
    uint64_t below = 0, belowSum = 0, bestBelow = 0, bestBelowSum = 0;
    double best = -1;
    int32_t level = 128;
    for (int32_t t = 1; t < 256; ++t) {
        below += histogram[t - 1];
        belowSum += static_cast<uint64_t>(t - 1) * histogram[t - 1];
        if (histogram[t - 1] == 0 || below == total) continue;
        const double d = real(weighted) * real(below) - real(total) * real(belowSum);
        const double v = d / real(below) * d / real(total - below);
        if (v > best) best = v, level = t, bestBelow = below, bestBelowSum = belowSum;
    }
    if (best < 0) return 128;
    const double apart = static_cast<double>(weighted - bestBelowSum) / static_cast<double>(total - bestBelow) -
                         static_cast<double>(bestBelowSum) / static_cast<double>(bestBelow);
    *separation = static_cast<int32_t>(apart);
    const double variance = static_cast<double>(total) * static_cast<double>(squares) -
                            static_cast<double>(weighted) * static_cast<double>(weighted);
    if (apart < minSeparation || best < variance * 0.8) return 128;
    int32_t lightest = level;
    while (histogram[lightest] == 0) ++lightest;
    return (level + lightest + 1) / 2;
}

// Histograms of pages and of worse: two peaks of any spread, mirror images
// (whose splits tie exactly), sparse bins, counts of whole large pages.
TEST(ContrastThresholdTest, OtsuLevelIsTheFirstOfTheLargestSplits) {
    std::mt19937 rng(21);
    for (int trial = 0; trial < 4000; ++trial) {
        uint32_t histogram[256] = {};
        const uint32_t kind = static_cast<uint32_t>(trial % 4), scale = 1u << (rng() % 24);
        const int32_t a = static_cast<int32_t>(rng() % 256), b = static_cast<int32_t>(rng() % 256);
        const int32_t spread = 1 + static_cast<int32_t>(rng() % 40);
        for (int32_t k = 0; k < 64; ++k) {
            const int32_t at = (k % 2 == 0 ? a : b) + static_cast<int32_t>(rng() % (2 * spread)) - spread;
            if (kind == 3 && rng() % 4 != 0) continue;
            histogram[std::clamp(at, 0, 255)] += 1 + static_cast<uint32_t>(rng() % scale);
        }
        if (kind == 1) {
            // A mirror image about the middle of its bins.
            for (int32_t v = 0; v < 128; ++v) histogram[255 - v] = histogram[v];
        }
        if (kind == 2) {
            for (int32_t v = 0; v < 256; ++v) histogram[v] = histogram[v] != 0 ? 1u << (rng() % 3) : 0;
        }
        int32_t separation = -1, plainSeparation = -1;
        const int32_t level = scanband::OtsuLevel(histogram, scanband::kContrastLeast, &separation);
        ASSERT_EQ(level, PlainOtsuLevel(histogram, scanband::kContrastLeast, &plainSeparation)) << "trial " << trial;
        ASSERT_EQ(separation, plainSeparation) << "trial " << trial;
    }
}

double BlackShare(const Bytes& bits, const Page& p, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    int64_t black = 0;
    for (int32_t y = y0; y < y1; ++y)
        for (int32_t x = x0; x < x1; ++x) black += Black(bits, p, x, y);
    return static_cast<double>(black) / (static_cast<double>(x1 - x0) * (y1 - y0));
}

// A 300 dpi page with a little noise on paper of `paper`, lit unevenly
// where `uneven`.
int Paper(int32_t x, int32_t y, int paper, bool uneven) {
    uint32_t h = static_cast<uint32_t>(x) * 0x9E3779B1u ^ static_cast<uint32_t>(y) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 13;
    const int noise = static_cast<int>(h % 13) - 6;
    return paper + noise - (uneven ? x / 8 + y / 12 : 0);
}

TEST(ContrastThresholdTest, SolidAreasOfAnySizeStayBlackAndPaperStaysWhite) {
    const Dpi dpi{300, 300};
    struct Case {
        const char* name;
        int32_t side;  // the box's side, pixels (300 dpi: 30 is 1/10 inch, 480 is 1.6 inches)
        int ink, paper;
        bool uneven, reversed, salt;
    };
    const Case cases[] = {
        {"small box", 30, 25, 232, false, false, false},
        {"large box", 480, 25, 232, false, false, false},
        {"box on dark paper", 300, 35, 140, false, false, false},
        {"box in uneven light", 300, 25, 232, true, false, false},
        {"low-contrast box", 300, 140, 205, false, false, false},
        {"reversed box", 300, 25, 232, false, true, false},
        {"box with salt", 300, 25, 232, false, false, true},
    };
    for (const Case& c : cases) {
        const int32_t size = c.side + 200;
        auto in = [&](int32_t x, int32_t y) { return x >= 100 && x < 100 + c.side && y >= 100 && y < 100 + c.side; };
        // The reversed box has a white bar across it, 1/10 inch high.
        auto white = [&](int32_t x, int32_t y) {
            return c.reversed && in(x, y) && y >= 100 + c.side / 2 && y < 130 + c.side / 2 && x >= 130 &&
                   x < 70 + c.side;
        };
        const Page page = MakePage(size, size, [&](int32_t x, int32_t y) {
            // Salt on 0.6 % of the box: where two grains lie near each
            // other there is contrast around them, and each grain lightens
            // its neighbours' smoothed levels.
            if (c.salt && in(x, y) && Paper(x, y, 6, false) == 0 && Paper(y, x, 6, false) == 0) return 255;
            return in(x, y) && !white(x, y) ? c.ink + Paper(x, y, 0, false) : Paper(x, y, c.paper, c.uneven);
        });
        const Bytes bits = Whole(page, dpi);
        // Within 1/1000 of the box white, the bar's outline and the salt too.
        int64_t lost = 0, area = 0;
        for (int32_t y = 100; y < 100 + c.side; ++y)
            for (int32_t x = 100; x < 100 + c.side; ++x)
                if (!white(x, y)) lost += !Black(bits, page, x, y), ++area;
        EXPECT_LE(static_cast<double>(lost) / static_cast<double>(area), 0.001) << c.name;
        EXPECT_EQ(BlackShare(bits, page, 0, 0, size, 95), 0.0) << c.name;
        if (c.reversed) {
            EXPECT_EQ(BlackShare(bits, page, 133, 103 + c.side / 2, 67 + c.side, 127 + c.side / 2), 0.0) << c.name;
        }
    }
}

TEST(ContrastThresholdTest, FaintStrokesStayAndBleedThroughAndSpecksGo) {
    const Dpi dpi{300, 300};
    // Paper 232 with full ink (a dark word block) so the page's contrast is
    // full; a pencil line 4 pixels wide, 80 levels darker than the paper; a
    // blurred bleed-through line 30 levels darker; lone specks of 1 and 2
    // pixels; and a 2 × 2 dot 3 pixels above a stem, as on an i.
    const Page page = MakePage(600, 300, [](int32_t x, int32_t y) {
        if (x < 100 && y < 60) return 25;                                      // the dark block
        if (y >= 100 && y < 104 && x >= 150 && x < 550) return 152;            // pencil
        if (y >= 200 && y < 212 && x >= 150 && x < 550)                        // bleed-through
            return 232 - static_cast<int>(30 * std::exp(-std::pow((y - 205.5) / 3.0, 2)));
        if ((x == 300 && y == 150) || (x >= 400 && x < 402 && y == 160)) return 10;  // specks
        if (x >= 40 && x < 42 && y >= 240 && y < 260) return 25;             // a stem
        if (x >= 40 && x < 42 && y >= 235 && y < 237) return 25;             // its dot
        return Paper(x, y, 232, false);
    });
    const Bytes bits = Whole(page, dpi);
    EXPECT_EQ(BlackShare(bits, page, 160, 100, 540, 104), 1.0) << "pencil";
    EXPECT_EQ(BlackShare(bits, page, 140, 190, 560, 222), 0.0) << "bleed-through";
    EXPECT_EQ(BlackShare(bits, page, 290, 140, 410, 170), 0.0) << "specks";
    EXPECT_EQ(BlackShare(bits, page, 40, 235, 42, 237), 1.0) << "the dot";
    EXPECT_EQ(BlackShare(bits, page, 40, 240, 42, 260), 1.0) << "the stem";
    EXPECT_EQ(BlackShare(bits, page, 110, 60, 600, 99), 0.0) << "paper";
}

}  // namespace
