// The contrast threshold's kernels (see contrast_threshold_kernel.h).
#include "ops/contrast_threshold_kernel.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "ops/contrast_body.h"
#include "ops/contrast_paths.h"
#include "ops/threshold_kernel.h"

namespace scanband {

namespace {

// n × 255 must fit the 16 bits of S: (2a + 1)^2 <= 257.
constexpr int32_t kMostSmoothing = 7;

int32_t Dpi(int32_t dpi) { return std::clamp(dpi, 1, 9600); }

// The plain loops of the bit route.
struct PlainTraits {
    static constexpr int kLanes = 0;
};

// The loops of each path, the path asked for where the processor runs it,
// else the best below it: worked out once.
// Indexed by Isa's values (kScalar, kSse41, kAvx2, kSse2).
struct PathTable {
    contrast::Paths paths[4];
    PathTable() {
        const int32_t sse2 = static_cast<int32_t>(Isa::kSse2), sse41 = static_cast<int32_t>(Isa::kSse41),
                      avx2 = static_cast<int32_t>(Isa::kAvx2);
        paths[0] = contrast::body::MakePaths<PlainTraits>();
        paths[sse2] = paths[sse41] = paths[avx2] = paths[0];
#if SCANBAND_CONTRAST_SSE2
        if (IsaSupported(Isa::kSse2)) paths[sse2] = paths[sse41] = paths[avx2] = contrast::Sse2Paths();
#endif
#if SCANBAND_VECTOR_PATHS
        if (IsaSupported(Isa::kSse41)) paths[sse41] = paths[avx2] = contrast::Sse41Paths();
        if (IsaSupported(Isa::kAvx2)) paths[avx2] = contrast::Avx2Paths();
#endif
    }
};

const contrast::Paths& PathsFor(Isa isa) {
    static const PathTable table;
    return table.paths[std::clamp(static_cast<int32_t>(isa), 0, 3)];
}

int32_t LowestBit(uint64_t m) {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_ctzll(m);
#else
    int32_t b = 0;
    while ((m & 1) == 0) m >>= 1, ++b;
    return b;
#endif
}

// What ContrastRow and the bit route share: the scaled levels of one call.
struct Scaled {
    int32_t n, c, lone, level, page, lift;
    Scaled(const ContrastGeometry& g, int32_t global, int32_t contrast)
        : n((2 * g.smoothX + 1) * (2 * g.smoothY + 1)),
          c(n * std::clamp(contrast, 0, 255)),
          lone(c * 3 / 4),
          level(std::clamp(global, 0, 256)),
          page(n * level),
          lift(c / 4) {}
};

}  // namespace

ContrastGeometry ContrastGeometryFor(int32_t xDpi, int32_t yDpi) {
    const int32_t x = Dpi(xDpi), y = Dpi(yDpi);
    ContrastGeometry g;
    g.smoothX = std::clamp(x / 300, 1, kMostSmoothing);
    g.smoothY = std::clamp(y / 300, 1, kMostSmoothing);
    g.tileX = std::max(2, (x + 16) / 32);
    g.tileY = std::max(2, (y + 16) / 32);
    g.meanX = std::clamp((x + 8) / 16, 1, 512);
    g.meanY = std::clamp((y + 8) / 16, 1, 512);
    // A square speck: its side from the finer resolution.
    g.speck = std::clamp((std::min(x, y) + 50) / 100, 1, 96);
    g.gapX = std::clamp((x + 25) / 50, 1, 192);
    g.gapY = std::clamp((y + 25) / 50, 1, 192);
    return g;
}

void ContrastHistogramAdd(const uint8_t* row, int32_t width, uint32_t* histogram) {
    ContrastHistogramAddRows(row, 0, 1, width, histogram);
}

void ContrastHistogramAddRows(const uint8_t* rows, size_t stride, int32_t count, int32_t width,
                              uint32_t* histogram) {
    if (width <= 0 || count <= 0) return;
    // Four sets of counts in turn, so that a run of one gray does not make
    // each count wait for the one before; 16 bits hold a stretch's counts.
    constexpr int32_t kStretch = 4 * 4 * 16383;
    uint16_t counts[4][256] = {};
    int32_t counted = 0;  // samples in the counts, at most kStretch / 4
    auto flush = [&] {
        for (int32_t v = 0; v < 256; ++v) {
            histogram[v] += static_cast<uint32_t>(counts[0][v]) + counts[1][v] + counts[2][v] + counts[3][v];
            counts[0][v] = counts[1][v] = counts[2][v] = counts[3][v] = 0;
        }
        counted = 0;
    };
    for (int32_t r = 0; r < count; ++r) {
        const uint8_t* row = rows + static_cast<size_t>(r) * stride;
        for (int32_t from = 0; from < width; from += kStretch) {
            const int32_t end = std::min(width, from + kStretch);
            if (counted + (end - from + 3) / 4 > kStretch / 4) flush();
            int32_t x = from;
            for (; x + 12 < end; x += 16) {
                ++counts[0][row[x]];
                ++counts[1][row[x + 4]];
                ++counts[2][row[x + 8]];
                ++counts[3][row[x + 12]];
            }
            for (; x < end; x += 4) ++counts[0][row[x]];
            counted += (end - from + 3) / 4;
        }
    }
    flush();
}

int32_t ContrastFor(int32_t separation) {
    if (separation < kContrastLeast) return kContrastMost;
    return std::clamp(separation * 2 / 5, kContrastLeast, kContrastMost);
}

int32_t OtsuLevel(const uint32_t* histogram, int32_t minSeparation, int32_t* separation) {
    if (separation != nullptr) *separation = 0;
    uint64_t total = 0, weighted = 0, squares = 0;
    for (int32_t i = 0; i < 256; ++i) {
        total += histogram[i];
        weighted += static_cast<uint64_t>(i) * histogram[i];
        squares += static_cast<uint64_t>(i * i) * histogram[i];
    }
    if (total == 0) return 128;
    // Between-class variance × total^2 = (weighted × below − total × belowSum)^2
    // / (below × above); compared as doubles of exact integers, so every
    // platform picks the same level.
    uint64_t below = 0, belowSum = 0;
    double best = -1;
    int32_t level = 128;
    uint64_t bestBelow = 0, bestBelowSum = 0;
    // The counts stay below 2^53: through signed integers, the doubles
    // are the same and need no fix-up for the top bit.
    auto real = [](uint64_t v) { return static_cast<double>(static_cast<int64_t>(v)); };
    const double weightedReal = real(weighted), totalReal = real(total);
    for (int32_t t = 1; t < 256; ++t) {
        const uint32_t count = histogram[t - 1];
        below += count;
        belowSum += static_cast<uint64_t>(t - 1) * count;
        // An empty bin leaves the split as it was at t - 1: the same
        // variance, which does not beat itself.
        if (count == 0 || below == total) continue;
        const double belowReal = real(below), aboveReal = real(total - below);
        const double d = weightedReal * belowReal - totalReal * real(belowSum);
        // Most splits fall well short of the best so far: d^2 against
        // best × below × above, in products alone, tells them without the
        // divisions. Each side is within a few units of rounding of its
        // exact value, so a split short by a millionth there is short of
        // it in the quotient below too.
        if (d * d < best * (belowReal * aboveReal) * (1 - 1e-6)) continue;
        const double v = d / belowReal * d / aboveReal;
        if (v > best) {
            best = v;
            level = t;
            bestBelow = below;
            bestBelowSum = belowSum;
        }
    }
    if (best < 0) return 128;
    // The two means' distance: (weighted − belowSum) / above − belowSum / below.
    const uint64_t above = total - bestBelow;
    const double apart = static_cast<double>(weighted - bestBelowSum) / static_cast<double>(above) -
                         static_cast<double>(bestBelowSum) / static_cast<double>(bestBelow);
    if (separation != nullptr) *separation = static_cast<int32_t>(apart);
    // The variance × total^2, of which the split explains `best`.
    const double variance = static_cast<double>(total) * static_cast<double>(squares) -
                            static_cast<double>(weighted) * static_cast<double>(weighted);
    if (apart < minSeparation || best < variance * 0.8) return 128;
    // Levels up to the lighter part's darkest value split the histogram
    // alike: the middle of them, halfway across the gap between the parts.
    int32_t lightest = level;
    while (histogram[lightest] == 0) ++lightest;
    return (level + lightest + 1) / 2;
}

void ContrastSmoothRow(const uint8_t* const* rows, int32_t smoothY, int32_t width, int32_t smoothX,
                       uint16_t* scratch, uint16_t* sums) {
    ContrastSmoothRow(rows, smoothY, width, smoothX, scratch, sums, BestIsa());
}

void ContrastSmoothRow(const uint8_t* const* rows, int32_t smoothY, int32_t width, int32_t smoothX,
                       uint16_t* scratch, uint16_t* sums, Isa isa) {
    PathsFor(isa).smooth(rows, smoothY, width, smoothX, scratch, sums);
}

void ContrastSmoothTileRow(const uint8_t* const* rows, int32_t smoothY, int32_t width, int32_t smoothX,
                           uint16_t* scratch, uint16_t* sums, uint16_t* least, uint16_t* most, Isa isa) {
    PathsFor(isa).smoothTiles(rows, smoothY, width, smoothX, scratch, sums, least, most);
}

void ContrastSmoothTileRows(const uint8_t* const* rows, int32_t count, int32_t smoothY, int32_t width,
                            int32_t smoothX, uint16_t* scratch, uint16_t* const* sums, uint16_t* least,
                            uint16_t* most, Isa isa) {
    if (count <= 0) return;
    PathsFor(isa).smoothRows(rows, count, smoothY, width, smoothX, scratch, sums, least, most);
}

void ContrastTileColumns(const uint16_t* sums, int32_t width, uint16_t* least, uint16_t* most) {
    ContrastTileColumns(sums, width, least, most, BestIsa());
}

void ContrastTileColumns(const uint16_t* sums, int32_t width, uint16_t* least, uint16_t* most, Isa isa) {
    PathsFor(isa).tileColumns(sums, width, least, most);
}

size_t ContrastScratchLength(int32_t width) { return width > 0 ? 2 * static_cast<size_t>(width) : 0; }

size_t ContrastTileCount(int32_t width, int32_t tileX) {
    return width > 0 && tileX > 0 ? static_cast<size_t>((width + tileX - 1) / tileX) : 0;
}

void ContrastTileRow(const uint16_t* least, const uint16_t* most, int32_t width, int32_t tileX,
                     uint16_t* tileLeast, uint16_t* tileMost) {
    ContrastTileRow(least, most, width, tileX, tileLeast, tileMost, BestIsa());
}

void ContrastTileRow(const uint16_t* least, const uint16_t* most, int32_t width, int32_t tileX,
                     uint16_t* tileLeast, uint16_t* tileMost, Isa isa) {
    if (width <= 0 || tileX <= 0) return;
    PathsFor(isa).tileRow(least, most, width, tileX, tileLeast, tileMost);
}

void ContrastLevels(const uint16_t* const* least, const uint16_t* const* most, int32_t count,
                    int32_t tiles, uint16_t* lo, uint16_t* hi, Isa isa) {
    if (tiles <= 0) return;
    PathsFor(isa).levels(least, most, count, tiles, lo, hi);
}

void ContrastRow(const uint8_t* row, const uint16_t* sums, const uint32_t* columnSums,
                 int32_t windowRows, const uint16_t* lo, const uint16_t* hi, int32_t global,
                 int32_t contrast, const ContrastGeometry& g, int32_t width, uint32_t* scratch,
                 uint8_t* black) {
    if (width <= 0) return;
    const Scaled k(g, global, contrast);
    const int32_t n = k.n, c = k.c, lone = k.lone, level = k.level, page = k.page;
    const int32_t lift = k.lift;  // S + C / 4 <= n × m
    const int32_t rx = std::clamp(g.meanX, 0, width);
    const double rows = std::max(windowRows, 1);
    // The mean window's sum for each pixel (columns [x − rx, x + rx] in the
    // row: at most 255 × 1025 × 1025, within 32 bits), and each pixel's lo
    // and hi.
    uint32_t* windowSums = scratch;
    uint32_t* levels = scratch + width;
    uint64_t sum = 0;
    for (int32_t col = 0; col < rx && col < width; ++col) sum += columnSums[col];
    for (int32_t x = 0; x < width; ++x) {
        if (x + rx < width) sum += columnSums[x + rx];
        if (x - rx - 1 >= 0) sum -= columnSums[x - rx - 1];
        windowSums[x] = static_cast<uint32_t>(sum);
    }
    for (int32_t x = 0, tile = 0; x < width; x += g.tileX, ++tile) {
        const uint32_t both = lo[tile] | static_cast<uint32_t>(hi[tile]) << 16;
        std::fill(levels + x, levels + std::min(width, x + g.tileX), both);
    }
    auto decide = [&](auto darkerThan) {
        for (int32_t x = 0; x < width; ++x) {
            const int32_t l = static_cast<int32_t>(levels[x] & 0xFFFF), h = static_cast<int32_t>(levels[x] >> 16);
            const int32_t s = sums[x];
            const int32_t columns = std::min(x + rx, width - 1) - std::max(x - rx, 0) + 1;
            const bool inPage = s < page, ink = inPage | ((row[x] < level) & (s < page + c));
            const bool middle = 2 * n * row[x] < std::min(h + l, 2 * h - 2 * c);
            const bool local = ((s < l + lone) & inPage) | ((s <= h - lone) & middle & (ink | darkerThan(s, columns, x)));
            black[x] = static_cast<uint8_t>(h - l < c ? inPage : local);
        }
    };
    // (S + lift) × area <= n × sum: in 32 bits where both sides fit them
    // (any window up to 1/4 inch square at 600 dpi), else in doubles
    // (products of integers below 2^53, exact).
    const int64_t area = static_cast<int64_t>(2 * rx + 1) * std::max(windowRows, 1);
    if ((65535 + static_cast<int64_t>(lift)) * area < (int64_t{1} << 31) && n * 255 * area < (int64_t{1} << 31)) {
        const int32_t r32 = std::max(windowRows, 1);
        decide([&](int32_t s, int32_t columns, int32_t x) {
            return (s + lift) * (columns * r32) <= n * static_cast<int32_t>(windowSums[x]);
        });
    } else {
        decide([&](int32_t s, int32_t columns, int32_t x) {
            return (static_cast<double>(s) + lift) * (columns * rows) <=
                   static_cast<double>(n) * static_cast<double>(windowSums[x]);
        });
    }
}

void ContrastSpeckSquares(const uint8_t* const* rows, const ContrastGeometry& g, int32_t width,
                          uint16_t* scratch, uint8_t* squares) {
    const int32_t s = g.speck, gx = g.gapX, gy = g.gapY;
    uint16_t* ring = scratch;           // black pixels of the column in R's rows
    uint16_t* square = scratch + width;  // ... in B's rows
    std::fill(scratch, scratch + 2 * static_cast<size_t>(width), uint16_t{0});
    for (int32_t r = 0; r < s + 2 * gy; ++r) {
        const uint8_t* row = rows[r];
        if (row == nullptr) continue;
        for (int32_t x = 0; x < width; ++x) ring[x] = static_cast<uint16_t>(ring[x] + row[x]);
        if (r >= gy && r < gy + s)
            for (int32_t x = 0; x < width; ++x) square[x] = static_cast<uint16_t>(square[x] + row[x]);
    }
    bool any = false;
    for (int32_t x = 0; x < width; ++x) any = any || ring[x] != 0;
    if (!any) {
        std::fill(squares, squares + width, uint8_t{0});
        return;
    }
    // Running sums of columns [x − gx, x + s + gx) and [x, x + s).
    uint32_t outer = 0, inside = 0;
    for (int32_t c = -gx; c < s + gx; ++c)
        if (c >= 0 && c < width) outer += ring[c];
    for (int32_t c = 0; c < s && c < width; ++c) inside += square[c];
    for (int32_t x = 0; x < width; ++x) {
        squares[x] = inside != 0 && inside == outer ? 1 : 0;
        const int32_t in = x + s + gx, out = x - gx;
        if (in < width) outer += ring[in];
        if (out >= 0) outer -= ring[out];
        if (x + s < width) inside += square[x + s];
        inside -= square[x];
    }
}

void ContrastClearSpecks(const uint8_t* black, const uint8_t* const* squares,
                         const ContrastGeometry& g, int32_t width, uint16_t* scratch, uint8_t* cleared) {
    const int32_t s = g.speck;
    // Column c: whether a square of the rows above starts there.
    uint16_t* starts = scratch;
    std::fill(starts, starts + width, uint16_t{0});
    for (int32_t r = 0; r < s; ++r) {
        if (squares[r] == nullptr) continue;
        for (int32_t x = 0; x < width; ++x) starts[x] = static_cast<uint16_t>(starts[x] | squares[r][x]);
    }
    // Squares starting in columns [x − s + 1, x], counted as x goes.
    uint32_t count = 0;
    for (int32_t x = 0; x < width; ++x) {
        count += starts[x];
        if (x - s >= 0) count -= starts[x - s];
        cleared[x] = static_cast<uint8_t>(black[x] != 0 && count == 0);
    }
}

void ContrastPackRow(const uint8_t* black, const uint8_t* row, int32_t width, int32_t pitch,
                     int32_t level, uint8_t* bits) {
    const int32_t w = MethodPixels(width, pitch);
    uint32_t acc = 0;
    for (int32_t x = 0; x < w; ++x) {
        acc = (acc << 1) | (black[x] == 0 ? 1u : 0u);
        if ((x & 7) == 7) {
            bits[x >> 3] = static_cast<uint8_t>(acc);
            acc = 0;
        }
    }
    if (w % 8 != 0) bits[w >> 3] = static_cast<uint8_t>(acc << (8 - w % 8));
    PackPaddingAtLevel(row, w, pitch, level, bits);
}

namespace contrast {
int32_t PackedPixels(int32_t width, int32_t pitch) { return MethodPixels(width, pitch); }
void PackPadding(const uint8_t* row, int32_t w, int32_t pitch, int32_t level, uint8_t* bits) {
    PackPaddingAtLevel(row, w, pitch, level, bits);
}
}  // namespace contrast

size_t ContrastBitWords(int32_t width) { return width > 0 ? static_cast<size_t>(width + 63) / 64 : 0; }

size_t ContrastPlanLength(int32_t width) { return 3 * contrast::body::PlanStride(width) + ContrastBitWords(width); }

void ContrastPlanRow(const uint16_t* lo, const uint16_t* hi, int32_t global, int32_t contrast,
                     const ContrastGeometry& g, int32_t width, uint16_t* plan, Isa isa) {
    // ContrastRow's rule with each tile's terms worked out once: a pixel
    // is black where S < surely, or S < dark, v < middle and either the
    // page's ink (S below the page's level, or v below it and S below it
    // + C) or the mean window's test. A tile without contrast: S below the
    // page's level alone. S stays below
    // 15 × 15 × 255 + 1, so 0xFFFF is "always".
    const Scaled k(g, global, contrast);
    const contrast::PlanTerms terms{k.c, k.lone, k.page, k.n};
    const contrast::Paths& paths = PathsFor(isa);
    paths.plan(lo, hi, static_cast<int32_t>(ContrastTileCount(width, g.tileX)), g.tileX, width, terms, paths.planFill,
               plan);
}

bool ContrastDecideBitsFirst(const uint8_t* row, const uint16_t* sums, const uint16_t* plan, int32_t global,
                             int32_t contrast, const ContrastGeometry& g, int32_t width, uint64_t* need,
                             uint64_t* black, Isa isa) {
    if (width <= 0) return false;
    const Scaled k(g, global, contrast);
    PathsFor(isa).decide(row, sums, plan, width, k.page, k.level, k.page + k.c, black, need);
    uint64_t any = 0;
    for (size_t i = 0; i < ContrastBitWords(width); ++i) any |= need[i];
    return any != 0;
}

namespace {

template <class C>
void DecideBitsWindow(const uint16_t* sums, const C* columnSums, int32_t windowRows, int32_t global,
                      int32_t contrast, const ContrastGeometry& g, int32_t width, uint64_t* need, uint64_t* black,
                      Isa isa) {
    if (width <= 0) return;
    const Scaled k(g, global, contrast);
    // The mean window's test as ContrastRow makes it: in the vector loops
    // where whole windows' products fit 31 bits, else here, the window's
    // sum slid from the last pixel that needed it, or summed afresh when
    // that is nearer.
    const int32_t rx = std::clamp(g.meanX, 0, width);
    const int32_t r32 = std::max(windowRows, 1);
    const double rows = r32;
    const int64_t area = static_cast<int64_t>(2 * rx + 1) * r32;
    const bool narrow = (65535 + static_cast<int64_t>(k.lift)) * area < (int64_t{1} << 31) &&
                        k.n * 255 * area < (int64_t{1} << 31);
    contrast::Window window{nullptr, nullptr, rx, k.lift, k.n, narrow ? static_cast<int32_t>(area) : 0, narrow};
    if constexpr (std::is_same<C, uint16_t>::value) {
        window.columns16 = columnSums;
        PathsFor(isa).window16(sums, window, width, need, black);
    } else {
        window.columnSums = columnSums;
        PathsFor(isa).window(sums, window, width, need, black);
    }
    uint64_t sum = 0;
    int32_t at = -1;
    const int32_t words = static_cast<int32_t>(ContrastBitWords(width));
    for (int32_t i = 0; i < words; ++i) {
        for (uint64_t m = need[i]; m != 0; m &= m - 1) {
            const int32_t x = i * 64 + LowestBit(m);
            if (at < 0 || x - at > 2 * rx + 1) {
                sum = 0;
                for (int32_t col = std::max(x - rx, 0); col <= std::min(x + rx, width - 1); ++col) sum += columnSums[col];
            } else {
                for (int32_t p = at + 1; p <= x; ++p) {
                    if (p + rx < width) sum += columnSums[p + rx];
                    if (p - rx - 1 >= 0) sum -= columnSums[p - rx - 1];
                }
            }
            at = x;
            const uint32_t windowSum = static_cast<uint32_t>(sum);
            const int32_t s = sums[x];
            const int32_t columns = std::min(x + rx, width - 1) - std::max(x - rx, 0) + 1;
            const bool darker =
                narrow ? static_cast<int64_t>(s + k.lift) * (columns * r32) <=
                             static_cast<int64_t>(k.n) * static_cast<int32_t>(windowSum)
                       : (static_cast<double>(s) + k.lift) * (columns * rows) <=
                             static_cast<double>(k.n) * static_cast<double>(windowSum);
            if (darker) black[i] |= uint64_t{1} << (x & 63);
        }
    }
}

}  // namespace

void ContrastDecideBitsWindow(const uint16_t* sums, const uint32_t* columnSums, int32_t windowRows,
                              int32_t global, int32_t contrast, const ContrastGeometry& g, int32_t width,
                              uint64_t* need, uint64_t* black, Isa isa) {
    DecideBitsWindow(sums, columnSums, windowRows, global, contrast, g, width, need, black, isa);
}

void ContrastDecideBitsWindow(const uint16_t* sums, const uint16_t* columnSums, int32_t windowRows,
                              int32_t global, int32_t contrast, const ContrastGeometry& g, int32_t width,
                              uint64_t* need, uint64_t* black, Isa isa) {
    DecideBitsWindow(sums, columnSums, windowRows, global, contrast, g, width, need, black, isa);
}

bool ContrastNarrowColumns(Isa isa) { return PathsFor(isa).narrowColumns; }

void ContrastMoveColumns(const uint8_t* leave, const uint8_t* enter, uint16_t* columnSums, int32_t width,
                         Isa isa) {
    if (width > 0) PathsFor(isa).columns(leave, enter, columnSums, width);
}

void ContrastDecideBits(const uint8_t* row, const uint16_t* sums, const uint32_t* columnSums,
                        int32_t windowRows, const uint16_t* plan, int32_t global, int32_t contrast,
                        const ContrastGeometry& g, int32_t width, uint64_t* scratch, uint64_t* black,
                        Isa isa) {
    if (ContrastDecideBitsFirst(row, sums, plan, global, contrast, g, width, scratch, black, isa))
        ContrastDecideBitsWindow(sums, columnSums, windowRows, global, contrast, g, width, scratch, black, isa);
}

size_t ContrastSpeckScratchWords(int32_t width, const ContrastGeometry& g) {
    // Three rows, and room past the row's end for the reach of a speck
    // and its gap.
    if (width <= 0) return 0;
    const int64_t reach = std::max<int64_t>(g.speck, 1) + std::max<int64_t>(g.gapX, 1);
    return 3 * ContrastBitWords(width) + static_cast<size_t>((reach + 63) / 64);
}

void ContrastSpeckSquareBits(const uint64_t* const* rows, const ContrastGeometry& g, int32_t width,
                             uint64_t* scratch, uint64_t* squares, Isa isa) {
    if (width <= 0) return;
    PathsFor(isa).speckSquares(rows, g, width, scratch, squares);
}

void ContrastClearPackBits(const uint64_t* black, const uint64_t* const* squares, const ContrastGeometry& g,
                           const uint8_t* row, int32_t width, int32_t pitch, int32_t level, uint64_t* scratch,
                           uint8_t* bits, Isa isa) {
    PathsFor(isa).clearPack(black, squares, g, row, std::max(width, 0), pitch, level, scratch, bits);
}

}  // namespace scanband
