// The contrast threshold's loops of the bit route (see contrast_paths.h for
// what each computes), written once over a vector-traits type V that each
// instruction set's file supplies (V::kLanes 0: the plain loops alone):
//
//   V::W, V::kLanes     a vector of kLanes 16-bit lanes (8 or 16)
//   Load, Store         kLanes uint16_t, unaligned
//   Bytes(p)            kLanes bytes from p, widened
//   Set1, Add, Min, Max (unsigned), And, Or, Xor, AndNot(a, b) = ~a & b
//   Greater(a, b)       signed a > b, lane by lane (all ones or 0)
//   Mask2(a, b)         bit i: lane i of a set, bit kLanes + i: lane i of b
//   Least8, Most8       the least / greatest of 8 uint16_t
//   V::D, V::kLanesD    a vector of kLanesD 32-bit lanes (kLanes / 2)
//   LoadD, Widen(p)     kLanesD uint32_t; kLanesD uint16_t widened
//   SetD, AddD, SubD, MulD (low 32 bits), GreaterD (signed), MaskD
//   Prefix(d)           lane i: lanes 0 to i of d summed
//   Last(d)             the last lane
//
// The word loops of the speck stage are plain C++ that each file's compiler
// widens for its instruction set.
//
// Only the kernel files include this header, each built with its own
// instruction set and instantiating the loops with a traits type of its
// own. Everything here has internal linkage (the unnamed namespace), so no
// function built with one instruction set can stand in for another's at
// link time, as an inline function shared by name could.
#pragma once

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "ops/contrast_paths.h"

namespace scanband {
namespace contrast {
namespace body {
namespace {

int32_t Words(int32_t width) { return width > 0 ? (width + 63) / 64 : 0; }

// A plan holds its three thresholds a row of PlanStride(width) apart (the
// row and room for a tile's last vector store), then for each whole word of
// the row whether its tiles decide it without its pixels: kWordWhite,
// kWordBlack, or 0.
constexpr int32_t kPlanSlack = 16;
constexpr uint16_t kWordWhite = 1, kWordBlack = 2;
size_t PlanStride(int32_t width) { return width > 0 ? static_cast<size_t>(width) + kPlanSlack : 0; }

// ------------------------------------------------------------- smoothing

// kRows rows and half width kAx where given (0: from the arguments), so
// that the common sizes' loops are unrolled; with least / most given, the
// sums also go into the tile row's columns (TileColumns).
template <class V, int kRows, int kAx>
void SmoothSized(const uint8_t* const* rowsGiven, int32_t smoothY, int32_t width, int32_t smoothX,
                 uint16_t* scratch, uint16_t* sums, uint16_t* least, uint16_t* most) {
    const int32_t count = kRows > 0 ? kRows : 2 * smoothY + 1, ax = kAx > 0 ? kAx : smoothX;
    const bool tiles = least != nullptr;
    // The row pointers in registers: stores of sums could alias them.
    const uint8_t* rows[15];
    for (int32_t r = 0; r < count; ++r) rows[r] = rowsGiven[r];
    // Column sums (at most 15 × 255), then across them; n × 255 stays
    // within 16 bits, so sums of 16-bit lanes are exact.
    int32_t x = 0;
    if constexpr (V::kLanes > 0) {
        for (; x + V::kLanes <= width; x += V::kLanes) {
            typename V::W acc = V::Bytes(rows[0] + x);
            for (int32_t r = 1; r < count; ++r) acc = V::Add(acc, V::Bytes(rows[r] + x));
            V::Store(scratch + x, acc);
        }
    }
    for (; x < width; ++x) {
        uint32_t a = 0;
        for (int32_t r = 0; r < count; ++r) a += rows[r][x];
        scratch[x] = static_cast<uint16_t>(a);
    }
    auto put = [&](int32_t at, uint32_t sum) {
        sums[at] = static_cast<uint16_t>(sum);
        if (tiles) {
            least[at] = std::min(least[at], sums[at]);
            most[at] = std::max(most[at], sums[at]);
        }
    };
    auto edge = [&](int32_t at) {
        uint32_t sum = 0;
        for (int32_t c = at - ax; c <= at + ax; ++c) sum += scratch[std::clamp(c, 0, width - 1)];
        put(at, sum);
    };
    // Columns [x − ax, x + ax] lie in the row for x in [m0, m1).
    const int32_t m0 = std::min(ax, width), m1 = std::max(width - ax, m0);
    x = 0;
    for (; x < m0; ++x) edge(x);
    if constexpr (V::kLanes > 0) {
        for (; x + V::kLanes <= m1; x += V::kLanes) {
            typename V::W acc = V::Load(scratch + x - ax);
            for (int32_t k = 1; k <= 2 * ax; ++k) acc = V::Add(acc, V::Load(scratch + x - ax + k));
            V::Store(sums + x, acc);
            if (tiles) {
                V::Store(least + x, V::Min(V::Load(least + x), acc));
                V::Store(most + x, V::Max(V::Load(most + x), acc));
            }
        }
    }
    for (; x < m1; ++x) {
        uint32_t sum = 0;
        for (int32_t c = x - ax; c <= x + ax; ++c) sum += scratch[c];
        put(x, sum);
    }
    for (; x < width; ++x) edge(x);
}

template <class V>
void SmoothTiles(const uint8_t* const* rows, int32_t smoothY, int32_t width, int32_t smoothX, uint16_t* scratch,
                 uint16_t* sums, uint16_t* least, uint16_t* most) {
    if (width <= 0) return;
    if (smoothY == 1 && smoothX == 1)
        return SmoothSized<V, 3, 1>(rows, smoothY, width, smoothX, scratch, sums, least, most);
    if (smoothY == 2 && smoothX == 2)
        return SmoothSized<V, 5, 2>(rows, smoothY, width, smoothX, scratch, sums, least, most);
    SmoothSized<V, 0, 0>(rows, std::clamp(smoothY, 0, 7), width, smoothX, scratch, sums, least, most);
}

// S of `count` rows into sums[0 .. count − 1] and the tile row's columns,
// rows[j .. j + 2ay] the rows around row j. Strips of kLanes columns go
// down all the rows at once: each row's sums across (2ax + 1) columns are
// made once and added up over the 2ay + 1 rows of each row below (the
// same exact integers as down then across), and the strip's least and
// greatest stay in registers until its last row. Columns whose sums reach
// past the row's ends, and those after the last whole strip, are made as
// SmoothSized makes them.
template <class V, int kRows, int kAx>
void SmoothRowsSized(const uint8_t* const* rows, int32_t count, int32_t smoothY, int32_t width, int32_t smoothX,
                     uint16_t* const* sums, uint16_t* least, uint16_t* most) {
    const int32_t span = kRows > 0 ? kRows : 2 * smoothY + 1, ax = kAx > 0 ? kAx : smoothX;
    const int32_t m0 = std::min(ax, width), m1 = std::max(width - ax, m0);
    int32_t strips = m0;  // the end of the whole strips
    if constexpr (V::kLanes > 0) {
        using W = typename V::W;
        // kWide vectors a strip, so that each row's lines of samples and
        // of sums are gone over in one visit.
        auto strip = [&](auto wide, int32_t x) {
            constexpr int32_t kWide = decltype(wide)::value;
            auto across = [&](const uint8_t* row, int32_t at) {
                W a = V::Bytes(row + at - ax);
                for (int32_t k = 1; k <= 2 * ax; ++k) a = V::Add(a, V::Bytes(row + at - ax + k));
                return a;
            };
            W window[kWide][15];
            W lo[kWide], hi[kWide];
            for (int32_t v = 0; v < kWide; ++v) {
                const int32_t at = x + v * V::kLanes;
                for (int32_t r = 0; r + 1 < span; ++r) window[v][r] = across(rows[r], at);
                lo[v] = V::Load(least + at);
                hi[v] = V::Load(most + at);
            }
            for (int32_t j = 0; j < count; ++j) {
                for (int32_t v = 0; v < kWide; ++v) {
                    const int32_t at = x + v * V::kLanes;
                    window[v][span - 1] = across(rows[j + span - 1], at);
                    W s = window[v][0];
                    for (int32_t r = 1; r < span; ++r) s = V::Add(s, window[v][r]);
                    V::Store(sums[j] + at, s);
                    lo[v] = V::Min(lo[v], s);
                    hi[v] = V::Max(hi[v], s);
                    for (int32_t r = 0; r + 1 < span; ++r) window[v][r] = window[v][r + 1];
                }
            }
            for (int32_t v = 0; v < kWide; ++v) {
                V::Store(least + x + v * V::kLanes, lo[v]);
                V::Store(most + x + v * V::kLanes, hi[v]);
            }
        };
        int32_t x = m0;
        for (; x + 2 * V::kLanes <= m1; x += 2 * V::kLanes) strip(std::integral_constant<int32_t, 2>{}, x);
        for (; x + V::kLanes <= m1; x += V::kLanes) strip(std::integral_constant<int32_t, 1>{}, x);
        // The columns left before m1 by a strip ending at m1 (over columns
        // made already: the same sums again, and the same extremes).
        if (x < m1 && m1 - m0 >= V::kLanes) {
            strip(std::integral_constant<int32_t, 1>{}, m1 - V::kLanes);
            x = m1;
        }
        strips = x;
    }
    // The rest, pixel by pixel (rows and columns past the edges repeat
    // the edge ones).
    auto pixel = [&](int32_t j, int32_t at) {
        uint32_t sum = 0;
        for (int32_t r = 0; r < span; ++r)
            for (int32_t c = at - ax; c <= at + ax; ++c) sum += rows[j + r][std::clamp(c, 0, width - 1)];
        const uint16_t v = static_cast<uint16_t>(sum);
        sums[j][at] = v;
        least[at] = std::min(least[at], v);
        most[at] = std::max(most[at], v);
    };
    for (int32_t j = 0; j < count; ++j) {
        for (int32_t at = 0; at < m0; ++at) pixel(j, at);
        for (int32_t at = strips; at < width; ++at) pixel(j, at);
    }
}

template <class V>
void SmoothRows(const uint8_t* const* rows, int32_t count, int32_t smoothY, int32_t width, int32_t smoothX,
                uint16_t* scratch, uint16_t* const* sums, uint16_t* least, uint16_t* most) {
    if (width <= 0) return;
    if constexpr (V::kLanes == 0) {
        // The plain loops a row at a time, as the tests' reference.
        for (int32_t j = 0; j < count; ++j)
            SmoothTiles<V>(rows + j, smoothY, width, smoothX, scratch, sums[j], least, most);
    } else {
        (void)scratch;
        if (smoothY == 1 && smoothX == 1)
            return SmoothRowsSized<V, 3, 1>(rows, count, smoothY, width, smoothX, sums, least, most);
        if (smoothY == 2 && smoothX == 2)
            return SmoothRowsSized<V, 5, 2>(rows, count, smoothY, width, smoothX, sums, least, most);
        SmoothRowsSized<V, 0, 0>(rows, count, std::clamp(smoothY, 0, 7), width, smoothX, sums, least, most);
    }
}

template <class V>
void Smooth(const uint8_t* const* rows, int32_t smoothY, int32_t width, int32_t smoothX, uint16_t* scratch,
            uint16_t* sums) {
    SmoothTiles<V>(rows, smoothY, width, smoothX, scratch, sums, nullptr, nullptr);
}

template <class V>
void TileColumns(const uint16_t* sums, int32_t width, uint16_t* least, uint16_t* most) {
    int32_t x = 0;
    if constexpr (V::kLanes > 0) {
        for (; x + V::kLanes <= width; x += V::kLanes) {
            const typename V::W s = V::Load(sums + x);
            V::Store(least + x, V::Min(V::Load(least + x), s));
            V::Store(most + x, V::Max(V::Load(most + x), s));
        }
    }
    for (; x < width; ++x) {
        least[x] = std::min(least[x], sums[x]);
        most[x] = std::max(most[x], sums[x]);
    }
}

// a[j] = min (kLeast) or max of a[j] and a[j + k], for j in [0, n), in
// place (a has n + k elements): from the bottom up, each vector's two
// loads come before its store, and no later load reads what it stored.
// Applied with k = 1, 2, 4, ..., p / 2, a[j] becomes the extreme of
// a[j .. j + p − 1].
template <class V, bool kLeast>
void Fold(uint16_t* a, int32_t n, int32_t k) {
    int32_t j = 0;
    if constexpr (V::kLanes > 0) {
        for (; j + V::kLanes <= n; j += V::kLanes) {
            const typename V::W x = V::Load(a + j), y = V::Load(a + j + k);
            V::Store(a + j, kLeast ? V::Min(x, y) : V::Max(x, y));
        }
    }
    for (; j < n; ++j) a[j] = kLeast ? std::min(a[j], a[j + k]) : std::max(a[j], a[j + k]);
}

// Fold over whole vectors: [0, n) and up to kLanes − 1 past it (a has
// n + k + kLanes − 1 elements set). What it makes past the n it is asked
// for lies beyond the valid runs, where it stays.
template <class V, bool kLeast>
void FoldVectors(uint16_t* a, int32_t n, int32_t k) {
    if constexpr (V::kLanes > 0) {
        for (int32_t j = 0; j < n; j += V::kLanes) {
            const typename V::W x = V::Load(a + j), y = V::Load(a + j + k);
            V::Store(a + j, kLeast ? V::Min(x, y) : V::Max(x, y));
        }
    } else {
        Fold<V, kLeast>(a, n, k);
    }
}

// Room past a block's elements for FoldVectors.
constexpr int32_t kFoldRoom = 16;

// The extremes of p-long runs of a's n elements, in place (a[j] for j in
// [0, n − p + 1)); p a power of two; a has kFoldRoom elements more set.
template <class V, bool kLeast>
void Runs(uint16_t* a, int32_t n, int32_t p) {
    for (int32_t k = 1; k < p; k *= 2) FoldVectors<V, kLeast>(a, n - k, k);
}

// Runs of the n elements of `from` into `a` (which `from` is left as it
// is by), p a power of two.
template <class V, bool kLeast>
void RunsOf(const uint16_t* from, uint16_t* a, int32_t n, int32_t p) {
    if (p == 1) {
        std::copy(from, from + n, a);
        return;
    }
    // The first fold from `from` itself: a[j] from from[j] and from[j + 1].
    int32_t j = 0;
    if constexpr (V::kLanes > 0) {
        auto fold = [&](int32_t at) {
            const typename V::W x = V::Load(from + at), y = V::Load(from + at + 1);
            V::Store(a + at, kLeast ? V::Min(x, y) : V::Max(x, y));
        };
        for (; j + V::kLanes <= n - 1; j += V::kLanes) fold(j);
        // The last vector ending with the last pair (from `from`, so that
        // what it makes again comes out the same).
        if (j < n - 1 && n - 1 >= V::kLanes) {
            fold(n - 1 - V::kLanes);
            j = n - 1;
        }
    }
    for (; j < n - 1; ++j) a[j] = kLeast ? std::min(from[j], from[j + 1]) : std::max(from[j], from[j + 1]);
    // The rest set (read by the folds, in no run's result).
    std::fill(a + n - 1, a + n + kFoldRoom, from[n - 1]);
    for (int32_t k = 2; k < p; k *= 2) FoldVectors<V, kLeast>(a, n - k, k);
}

// Tiles up to this wide have their extremes from runs (a tile's from
// the two runs of the largest power of two within it that cover it).
constexpr int32_t kRunTile = 64;

template <class V>
void TileRow(const uint16_t* least, const uint16_t* most, int32_t width, int32_t tileX, uint16_t* tileLeast,
             uint16_t* tileMost) {
    int32_t x0 = 0, i = 0;
    if (V::kLanes > 0 && tileX <= kRunTile) {
        int32_t p = 1;
        while (2 * p <= tileX) p *= 2;
        // Blocks of whole tiles, copied out and made into runs.
        constexpr int32_t kPixels = 512;
        uint16_t lows[kPixels + kFoldRoom], highs[kPixels + kFoldRoom];
        const int32_t perBlock = kPixels / tileX;
        while (width - x0 >= tileX) {
            const int32_t count = std::min(perBlock, (width - x0) / tileX), n = count * tileX;
            RunsOf<V, true>(least + x0, lows, n, p);
            RunsOf<V, false>(most + x0, highs, n, p);
            for (int32_t t = 0, at = 0; t < count; ++t, at += tileX, ++i) {
                tileLeast[i] = std::min(lows[at], lows[at + tileX - p]);
                tileMost[i] = std::max(highs[at], highs[at + tileX - p]);
            }
            x0 += n;
        }
    }
    for (; x0 < width; x0 += tileX, ++i) {
        const int32_t x1 = std::min(width, x0 + tileX);
        uint16_t lo = 0xFFFF, hi = 0;
        int32_t x = x0;
        if constexpr (V::kLanes > 0) {
            for (; x + 8 <= x1; x += 8) {
                lo = std::min(lo, V::Least8(least + x));
                hi = std::max(hi, V::Most8(most + x));
            }
            // A tile's last part eight of its own again, the last eight
            // (an extreme is that of any covering, overlapped or not).
            if (x < x1 && x1 - x0 >= 8) {
                lo = std::min(lo, V::Least8(least + x1 - 8));
                hi = std::max(hi, V::Most8(most + x1 - 8));
                x = x1;
            }
        }
        for (; x < x1; ++x) {
            lo = std::min(lo, least[x]);
            hi = std::max(hi, most[x]);
        }
        tileLeast[i] = lo;
        tileMost[i] = hi;
    }
}

// ContrastLevels in plain loops: down the tile rows into lo and hi, then
// across them in place, by blocks: a block's own levels and kReach on each
// side are copied out first (those before it kept from the block before),
// so that each tile's reach is a fixed run of the copy.
template <class V>
void PlainLevels(const uint16_t* const* least, const uint16_t* const* most, int32_t count, int32_t tiles,
                 uint16_t* lo, uint16_t* hi) {
    std::fill(lo, lo + tiles, uint16_t{0xFFFF});
    std::fill(hi, hi + tiles, uint16_t{0});
    for (int32_t r = 0; r < count; ++r)
        for (int32_t i = 0; i < tiles; ++i) {
            lo[i] = std::min(lo[i], least[r][i]);
            hi[i] = std::max(hi[i], most[r][i]);
        }
    constexpr int32_t kReach = kContrastTileReach, kBlock = 256;
    uint16_t lows[kBlock + 2 * kReach], highs[kBlock + 2 * kReach];
    uint16_t keptLo[kReach], keptHi[kReach];
    std::fill(keptLo, keptLo + kReach, uint16_t{0xFFFF});
    std::fill(keptHi, keptHi + kReach, uint16_t{0});
    for (int32_t b = 0; b < tiles; b += kBlock) {
        const int32_t m = std::min(kBlock, tiles - b);
        std::copy(keptLo, keptLo + kReach, lows);
        std::copy(keptHi, keptHi + kReach, highs);
        for (int32_t j = kReach; j < m + 2 * kReach; ++j) {
            const int32_t t = b - kReach + j;
            lows[j] = t < tiles ? lo[t] : uint16_t{0xFFFF};
            highs[j] = t < tiles ? hi[t] : uint16_t{0};
        }
        std::copy(lows + m, lows + m + kReach, keptLo);
        std::copy(highs + m, highs + m + kReach, keptHi);
        for (int32_t i = 0; i < m; ++i) {
            uint16_t l = lows[i], h = highs[i];
            for (int32_t k = 1; k <= 2 * kReach; ++k) {
                l = std::min(l, lows[i + k]);
                h = std::max(h, highs[i + k]);
            }
            lo[b + i] = l;
            hi[b + i] = h;
        }
    }
}

// ContrastLevels: down the tile rows, then across kContrastTileReach
// tiles each way (a run of 2 reach + 1 from the two runs of 8 that cover
// it), a block of tiles at a time, each block's down from the tile rows
// again with its reach on each side (tiles past the row's ends count
// nothing).
template <class V>
void Levels(const uint16_t* const* least, const uint16_t* const* most, int32_t count, int32_t tiles, uint16_t* lo,
            uint16_t* hi) {
    if constexpr (V::kLanes == 0) {
        PlainLevels<V>(least, most, count, tiles, lo, hi);
        return;
    }
    constexpr int32_t kReach = kContrastTileReach, kSpan = 2 * kReach + 1, kBlock = 512;
    constexpr int32_t kRun = kSpan >= 8 ? 8 : kSpan >= 4 ? 4 : kSpan >= 2 ? 2 : 1;
    static_assert(kRun <= kSpan && 2 * kRun >= kSpan, "a span is covered by two runs");
    uint16_t lows[kBlock + 2 * kReach + kFoldRoom], highs[kBlock + 2 * kReach + kFoldRoom];
    for (int32_t b = 0; b < tiles; b += kBlock) {
        const int32_t m = std::min(kBlock, tiles - b), n = m + 2 * kReach;
        // lows[j] and highs[j]: tile b − reach + j's, for j in [j0, j1).
        const int32_t j0 = std::max(0, kReach - b), j1 = std::min(n, tiles - b + kReach);
        std::fill(lows, lows + n + kFoldRoom, uint16_t{0xFFFF});
        std::fill(highs, highs + n + kFoldRoom, uint16_t{0});
        for (int32_t r = 0; r < count; ++r) {
            // Tile b − reach + j of the tile row at l[j − j0].
            const uint16_t* l = least[r] + (b - kReach + j0);
            const uint16_t* h = most[r] + (b - kReach + j0);
            int32_t j = j0;
            if constexpr (V::kLanes > 0) {
                auto down = [&](int32_t at) {
                    V::Store(lows + at, V::Min(V::Load(lows + at), V::Load(l + (at - j0))));
                    V::Store(highs + at, V::Max(V::Load(highs + at), V::Load(h + (at - j0))));
                };
                for (; j + V::kLanes <= j1; j += V::kLanes) down(j);
                // The last vector ending at j1 (the extremes of tiles it
                // took already come out the same).
                if (j < j1 && j1 - j0 >= V::kLanes) {
                    down(j1 - V::kLanes);
                    j = j1;
                }
            }
            for (; j < j1; ++j) {
                lows[j] = std::min(lows[j], l[j - j0]);
                highs[j] = std::max(highs[j], h[j - j0]);
            }
        }
        Runs<V, true>(lows, n, kRun);
        Runs<V, false>(highs, n, kRun);
        int32_t i = 0;
        if constexpr (V::kLanes > 0) {
            auto across = [&](int32_t at) {
                V::Store(lo + b + at, V::Min(V::Load(lows + at), V::Load(lows + at + kSpan - kRun)));
                V::Store(hi + b + at, V::Max(V::Load(highs + at), V::Load(highs + at + kSpan - kRun)));
            };
            for (; i + V::kLanes <= m; i += V::kLanes) across(i);
            if (i < m && m >= V::kLanes) {
                across(m - V::kLanes);
                i = m;
            }
        }
        for (; i < m; ++i) {
            lo[b + i] = std::min(lows[i], lows[i + kSpan - kRun]);
            hi[b + i] = std::max(highs[i], highs[i + kSpan - kRun]);
        }
    }
}

// Each of the tiles first to first + count − 1 of a plan row: its three
// thresholds (terms[t][i] for tile first + i) over its pixels.
template <class V>
void PlanFill(const uint16_t* const* terms, int32_t first, int32_t count, int32_t tileX, int32_t width,
              uint16_t* plan) {
    const size_t stride = PlanStride(width);
    uint16_t* const at[3] = {plan, plan + stride, plan + 2 * stride};
    if constexpr (V::kLanes > 0) {
        if (tileX <= V::kLanes) {
            // One vector a tile, from its first pixel: what runs past it,
            // the next tile overwrites, or the plan's slack takes.
            uint16_t *a = at[0] + static_cast<size_t>(first) * tileX, *b = at[1] + (a - at[0]),
                     *c = at[2] + (a - at[0]);
            for (int32_t i = 0; i < count; ++i, a += tileX, b += tileX, c += tileX) {
                V::Store(a, V::Set1(static_cast<int16_t>(terms[0][i])));
                V::Store(b, V::Set1(static_cast<int16_t>(terms[1][i])));
                V::Store(c, V::Set1(static_cast<int16_t>(terms[2][i])));
            }
            return;
        }
    }
    for (int32_t i = 0; i < count; ++i) {
        const int32_t x = (first + i) * tileX, end = std::min(width, x + tileX);
        if constexpr (V::kLanes > 0) {
            // A whole vector a time: what runs past the tile, the next
            // tile overwrites, or the plan's slack takes.
            const typename V::W a = V::Set1(static_cast<int16_t>(terms[0][i]));
            const typename V::W b = V::Set1(static_cast<int16_t>(terms[1][i]));
            const typename V::W c = V::Set1(static_cast<int16_t>(terms[2][i]));
            for (int32_t p = x; p < end; p += V::kLanes) {
                V::Store(at[0] + p, a);
                V::Store(at[1] + p, b);
                V::Store(at[2] + p, c);
            }
        } else {
            for (int32_t t = 0; t < 3; ++t) std::fill(at[t] + x, at[t] + end, terms[t][i]);
        }
    }
}

// ContrastPlanRow: the terms of a block of tiles at a time, tile by tile
// (a loop each file's compiler widens), then each written over its pixels
// (`fill`, the path's PlanFill) and gathered into the states of the words
// it covers.
template <class V>
void Plan(const uint16_t* lo, const uint16_t* hi, int32_t tiles, int32_t tileX, int32_t width, const PlanTerms& k,
          PlanFillLoop fill, uint16_t* plan) {
    const int32_t bias = kBias;
    // A tile without contrast whose least S is at the page's level or
    // above is white throughout; one whose greatest is below it, black.
    uint16_t* wordStates = plan + 3 * PlanStride(width);
    // (The last word's state, of a part word, is never read.)
    std::fill(wordStates, wordStates + Words(width), static_cast<uint16_t>(kWordWhite | kWordBlack));
    constexpr int32_t kBlock = 128;
    uint16_t dark[kBlock], surely[kBlock], middle[kBlock];
    int32_t state[kBlock];
    const uint16_t* const terms[3] = {dark, surely, middle};
    const float twoN = static_cast<float>(2 * k.n);
    const int32_t flatSurely = std::min(k.page, 0xFFFF);
    int32_t word = -1;  // the word whose state `gathered` holds
    uint16_t gathered = 0;
    for (int32_t b = 0; b < tiles; b += kBlock) {
        const int32_t m = std::min(kBlock, tiles - b);
        for (int32_t i = 0; i < m; ++i) {
            // Without branches, so that the loop is widened.
            const int32_t l = lo[b + i], h = hi[b + i];
            const int32_t contrasty = h - l >= k.c;
            // 2 n v < M for whole v: v <= (M − 1) / 2n. The quotient of
            // whole numbers below 2^17 and 2^9 in floats truncates to the
            // whole quotient: its rounding stays far below 1 / 2n.
            const int32_t mid = std::min(h + l, 2 * h - 2 * k.c);
            const int32_t v = static_cast<int32_t>(static_cast<float>(std::max(mid - 1, 0)) / twoN) + 1;
            const int32_t d = std::min(std::max(h - k.lone + 1, 0), 0xFFFF);
            const int32_t sure = std::min(std::max(std::min(l + k.lone, k.page), 0), 0xFFFF);
            dark[i] = static_cast<uint16_t>((contrasty * d + (1 - contrasty) * 0xFFFF) ^ bias);
            surely[i] = static_cast<uint16_t>((contrasty * sure + (1 - contrasty) * flatSurely) ^ bias);
            middle[i] = static_cast<uint16_t>(contrasty * (mid >= 1) * std::min(v, 256));
            state[i] = (1 - contrasty) * ((l >= k.page) * kWordWhite + (h < k.page) * kWordBlack);
        }
        fill(terms, b, m, tileX, width, plan);
        constexpr int32_t kRun = 32;
        for (int32_t r = 0; r < m; r += kRun) {
            const int32_t e = std::min(m, r + kRun);
            int32_t any = 0;
            for (int32_t i = r; i < e; ++i) any |= state[i];
            if (any == 0) {
                // A run of tiles with contrast: every word they touch is
                // decided by its pixels.
                const int32_t first = (b + r) * tileX >> 6, last = (std::min(width, (b + e) * tileX) - 1) >> 6;
                if (word >= 0 && word != first) wordStates[word] = gathered;
                std::fill(wordStates + first, wordStates + last + 1, uint16_t{0});
                word = last;
                gathered = 0;
                continue;
            }
            for (int32_t i = r; i < e; ++i) {
                // The words from the tile's first pixel to its last; the
                // tiles come in order, so a word's are one after another
                // and its state is gathered in a register, stored as the
                // next word begins.
                const int32_t x = (b + i) * tileX, first = x >> 6, last = (std::min(width, x + tileX) - 1) >> 6;
                for (int32_t w = first; w <= last; ++w) {
                    if (w != word) {
                        if (word >= 0) wordStates[word] = gathered;
                        word = w;
                        gathered = kWordWhite | kWordBlack;
                    }
                    gathered = static_cast<uint16_t>(gathered & state[i]);
                }
            }
        }
    }
    if (word >= 0) wordStates[word] = gathered;
}

// ---------------------------------------------------------------- decide

// kLanesD column sums from p, as 32-bit lanes.
template <class V>
typename V::D ColumnsD(const uint32_t* p) {
    return V::LoadD(p);
}
template <class V>
typename V::D ColumnsD(const uint16_t* p) {
    return V::Widen(p);
}

// The mean window's test for the kLanes pixels from x (whole windows):
// bit i set where pixel x + i passes it. `run` holds the window sum of
// pixel x − 1 and is left holding that of the chunk's last pixel.
template <class V, class C>
uint64_t Darker(const uint16_t* sums, const Window& win, const C* cs, int32_t x, uint32_t* run) {
    const typename V::D lift = V::SetD(win.lift), area = V::SetD(win.area), n = V::SetD(win.n);
    uint64_t bits = 0;
    for (int32_t k = 0; k < V::kLanes; k += V::kLanesD) {
        const int32_t at = x + k;
        // Each step adds the column entering and drops the one leaving.
        // The running sum goes on by the chunk's total, taken from the
        // steps alone, so that one chunk's sums do not wait for the last's
        // (a scalar add is all that runs from chunk to chunk).
        const typename V::D step = V::SubD(ColumnsD<V>(cs + at + win.rx), ColumnsD<V>(cs + at - win.rx - 1));
        const typename V::D steps = V::Prefix(step);
        const typename V::D windowSum = V::AddD(steps, V::SetD(static_cast<int32_t>(*run)));
        *run += static_cast<uint32_t>(V::Last(steps));
        const typename V::D lhs = V::MulD(V::AddD(V::Widen(sums + at), lift), area);
        const typename V::D rhs = V::MulD(windowSum, n);
        bits |= static_cast<uint64_t>(V::MaskD(V::GreaterD(lhs, rhs)) ^ ((1u << V::kLanesD) - 1)) << k;
    }
    return bits;
}

template <class V>
void Decide(const uint8_t* row, const uint16_t* sums, const uint16_t* plan, int32_t width, int32_t page,
            int32_t level, int32_t nearPage, uint64_t* black, uint64_t* need) {
    const int32_t words = Words(width);
    const uint16_t* dark = plan;                            // S below it: not too light (offset by kBias)
    const uint16_t* surely = plan + PlanStride(width);      // S below it: black (offset by kBias)
    const uint16_t* middle = plan + 2 * PlanStride(width);  // v below it: below the middle
    int32_t x = 0;
    if constexpr (V::kLanes > 0) {
        const typename V::W bias = V::Set1(static_cast<int16_t>(kBias));
        const typename V::W inPageBelow = V::Set1(static_cast<int16_t>(std::min(page, 0xFFFF) ^ kBias));
        const typename V::W levelBelow = V::Set1(static_cast<int16_t>(level));
        const typename V::W nearPageBelow = V::Set1(static_cast<int16_t>(std::min(nearPage, 0xFFFF) ^ kBias));
        const uint16_t* wordStates = plan + 3 * PlanStride(width);
        // Two vectors a time: their black and need lanes each become one
        // mask of 2 kLanes bits.
        constexpr int32_t kStep = 2 * V::kLanes;
        auto lanes = [&](int32_t at, typename V::W* black, typename V::W* need) {
            const typename V::W s = V::Xor(V::Load(sums + at), bias);
            const typename V::W t1 = V::Greater(V::Load(dark + at), s);
            const typename V::W t2 = V::Greater(V::Load(surely + at), s);
            const typename V::W v = V::Bytes(row + at);
            const typename V::W ink =
                V::Or(V::Greater(inPageBelow, s), V::And(V::Greater(levelBelow, v), V::Greater(nearPageBelow, s)));
            const typename V::W t13 = V::And(t1, V::Greater(V::Load(middle + at), v));
            *black = V::Or(t2, V::And(t13, ink));
            *need = V::AndNot(ink, t13);
        };
        // Whole words: each made in registers and stored once, or taken
        // from its tiles alone.
        for (; x + 64 <= width; x += 64) {
            const int32_t w = x >> 6;
            if (wordStates[w] != 0) {
                black[w] = wordStates[w] == kWordBlack ? ~uint64_t{0} : 0;
                need[w] = 0;
                continue;
            }
            uint64_t blackWord = 0, needWord = 0;
            for (int32_t k = 0; k < 64; k += kStep) {
                typename V::W b0, n0, b1, n1;
                lanes(x + k, &b0, &n0);
                lanes(x + k + V::kLanes, &b1, &n1);
                blackWord |= static_cast<uint64_t>(V::Mask2(b0, b1)) << k;
                needWord |= static_cast<uint64_t>(V::Mask2(n0, n1)) << k;
            }
            black[w] = blackWord;
            need[w] = needWord;
        }
        std::fill(black + (x >> 6), black + words, uint64_t{0});
        std::fill(need + (x >> 6), need + words, uint64_t{0});
        // The last part word.
        uint64_t blackWord = 0, needWord = 0;
        const int32_t from = x;
        for (; x + kStep <= width; x += kStep) {
            typename V::W b0, n0, b1, n1;
            lanes(x, &b0, &n0);
            lanes(x + V::kLanes, &b1, &n1);
            blackWord |= static_cast<uint64_t>(V::Mask2(b0, b1)) << (x - from);
            needWord |= static_cast<uint64_t>(V::Mask2(n0, n1)) << (x - from);
        }
        // Then a vector at a time, the last one ending at the row's end
        // (over pixels made already where it overlaps them: the same bits
        // again).
        const typename V::W none = V::Set1(0);
        auto one = [&](int32_t at) {
            typename V::W b, n;
            lanes(at, &b, &n);
            blackWord |= static_cast<uint64_t>(V::Mask2(b, none)) << (at - from);
            needWord |= static_cast<uint64_t>(V::Mask2(n, none)) << (at - from);
        };
        for (; x + V::kLanes <= width; x += V::kLanes) one(x);
        if (x < width && width - V::kLanes >= from) {
            one(width - V::kLanes);
            x = width;
        }
        if (x > from) {
            black[from >> 6] = blackWord;
            need[from >> 6] = needWord;
        }
    } else {
        std::fill(black, black + words, uint64_t{0});
        std::fill(need, need + words, uint64_t{0});
    }
    for (; x < width; ++x) {
        const int32_t s = sums[x];
        const bool t1 = s < (dark[x] ^ kBias), t2 = s < (surely[x] ^ kBias);
        const bool ink = (s < page) | ((row[x] < level) & (s < nearPage)), t3 = row[x] < middle[x];
        black[x >> 6] |= static_cast<uint64_t>(t2 | (t1 & t3 & ink)) << (x & 63);
        need[x >> 6] |= static_cast<uint64_t>(t1 & t3 & !ink) << (x & 63);
    }
}

template <class V, class C>
void WindowTestOf(const uint16_t* sums, const Window& win, const C* cs, int32_t width, uint64_t* need,
                  uint64_t* black) {
    // Chunks whose pixels' windows all lie in the row: [w0, w1).
    const int32_t w0 = win.rx + 1, w1 = width - win.rx - V::kLanes + 1;
    constexpr uint64_t kChunk = (uint64_t{1} << V::kLanes) - 1;
    uint32_t run = 0;
    int32_t runAt = -1;  // the pixel whose window sum `run` holds
    for (int32_t x = (w0 + V::kLanes - 1) / V::kLanes * V::kLanes; x < w1; x += V::kLanes) {
        if ((x & 63) == 0 && need[x >> 6] == 0) {
            x += 64 - V::kLanes;
            continue;
        }
        const uint64_t n = (need[x >> 6] >> (x & 63)) & kChunk;
        if (n == 0) continue;
        if (runAt != x - 1) {
            run = 0;
            for (int32_t c = x - 1 - win.rx; c <= x - 1 + win.rx; ++c) run += cs[c];
        }
        black[x >> 6] |= (n & Darker<V>(sums, win, cs, x, &run)) << (x & 63);
        need[x >> 6] &= ~(n << (x & 63));
        runAt = x + V::kLanes - 1;
    }
}

template <class V>
void WindowTest(const uint16_t* sums, const Window& win, int32_t width, uint64_t* need, uint64_t* black) {
    if constexpr (V::kLanes > 0) {
        if (!win.narrow) return;
        if (win.columns16 != nullptr) return WindowTestOf<V>(sums, win, win.columns16, width, need, black);
        WindowTestOf<V>(sums, win, win.columnSums, width, need, black);
    } else {
        (void)sums, (void)win, (void)width, (void)need, (void)black;
    }
}

// The sums take away `leave` and add `enter` (16-bit lanes wrap alike, so
// a sum that stays within 16 bits comes out exact): plain loops that each
// file's compiler widens.
template <class V>
void Columns(const uint8_t* leave, const uint8_t* enter, uint16_t* columnSums, int32_t width) {
    if (leave != nullptr && enter != nullptr) {
        for (int32_t x = 0; x < width; ++x)
            columnSums[x] = static_cast<uint16_t>(columnSums[x] + enter[x] - leave[x]);
    } else if (enter != nullptr) {
        for (int32_t x = 0; x < width; ++x) columnSums[x] = static_cast<uint16_t>(columnSums[x] + enter[x]);
    } else if (leave != nullptr) {
        for (int32_t x = 0; x < width; ++x) columnSums[x] = static_cast<uint16_t>(columnSums[x] - leave[x]);
    }
}

// ----------------------------------------------------------------- words

// Pixels past the row's ends are white: the bits shifted in are 0.

// a |= a moved k bits towards pixel 0 (bit x gains bit x + k), in place.
void OrDown(uint64_t* a, int32_t n, int32_t k) {
    const int32_t q = k >> 6, r = k & 63;
    if (q >= n) return;
    int32_t i = 0;
    if (r == 0) {
        for (; i + q < n; ++i) a[i] |= a[i + q];
        return;
    }
    for (; i + q + 1 < n; ++i) a[i] |= (a[i + q] >> r) | (a[i + q + 1] << (64 - r));
    a[i] |= a[i + q] >> r;
}

// a |= a moved k bits away from pixel 0 (bit x gains bit x − k), in place.
void OrUp(uint64_t* a, int32_t n, int32_t k) {
    const int32_t q = k >> 6, r = k & 63;
    if (q >= n) return;
    int32_t i = n - 1;
    if (r == 0) {
        for (; i >= q; --i) a[i] |= a[i - q];
        return;
    }
    for (; i > q; --i) a[i] |= (a[i - q] << r) | (a[i - q - 1] >> (64 - r));
    a[q] |= a[0] << r;
}

// dst |= src moved k bits towards pixel 0, over dst's n words (src has
// srcN, and 0 past them).
void OrMovedDown(uint64_t* dst, int32_t n, const uint64_t* src, int32_t srcN, int32_t k) {
    const int32_t q = k >> 6, r = k & 63;
    int32_t i = 0;
    if (r == 0) {
        for (const int32_t end = std::min(n, srcN - q); i < end; ++i) dst[i] |= src[i + q];
        return;
    }
    for (const int32_t end = std::min(n, srcN - q - 1); i < end; ++i)
        dst[i] |= (src[i + q] >> r) | (src[i + q + 1] << (64 - r));
    if (i < n && i + q < srcN) dst[i] |= src[i + q] >> r;
}

// dst |= src moved one bit away from pixel 0, over n words.
void OrMovedUp1(uint64_t* dst, int32_t n, const uint64_t* src) {
    if (n <= 0) return;
    dst[0] |= src[0] << 1;
    for (int32_t i = 1; i < n; ++i) dst[i] |= (src[i] << 1) | (src[i - 1] >> 63);
}

// In place, bit x: any of bits [x, x + length) (kForward) or
// (x − length, x] of a, length >= 1.
template <bool kForward>
void Widen(uint64_t* a, int32_t n, int32_t length) {
    int32_t p = 1;
    for (; 2 * p <= length; p *= 2) kForward ? OrDown(a, n, p) : OrUp(a, n, p);
    if (p < length) kForward ? OrDown(a, n, length - p) : OrUp(a, n, length - p);
}

// ----------------------------------------------------------------- specks

// With Q the rows of B, O the other rows of R and U both: p's square holds
// black and R(p) none outside it when Q has a pixel in [x, x + s), O none
// there, and U none in [x − gx, x) or [x + s, x + s + gx). The last two
// come from one widening: U in (k − gx, k] at k = x − 1 and x + s + gx − 1.
// The squares from Q, O and U (`scratch` of SpeckSquares: U's words past
// the row's end 0).
void SpeckWiden(uint64_t* q, uint64_t* o, uint64_t* u, int32_t n, const ContrastGeometry& g, uint64_t* squares) {
    const int32_t s = g.speck, gx = g.gapX, un = n + (s + gx + 63) / 64;
    Widen<false>(u, un, gx);
    Widen<true>(o, n, s);
    Widen<true>(q, n, s);
    OrMovedUp1(o, n, u);
    OrMovedDown(o, n, u, un, s + gx - 1);
    for (int32_t i = 0; i < n; ++i) squares[i] = q[i] & ~o[i];
}

template <class V>
void SpeckSquares(const uint64_t* const* rows, const ContrastGeometry& g, int32_t width, uint64_t* scratch,
                  uint64_t* squares) {
    const int32_t n = Words(width), s = g.speck, gx = g.gapX, gy = g.gapY;
    uint64_t* q = scratch;
    uint64_t* o = scratch + n;
    // U's widening reaches s + gx − 1 past the row's end: words of room.
    uint64_t* u = scratch + 2 * static_cast<size_t>(n);
    const int32_t un = n + (s + gx + 63) / 64;
    std::fill(q, q + 2 * static_cast<size_t>(n), uint64_t{0});
    std::fill(u + n, u + un, uint64_t{0});
    for (int32_t r = 0; r < s + 2 * gy; ++r) {
        const uint64_t* row = rows[r];
        if (row == nullptr) continue;
        uint64_t* into = r >= gy && r < gy + s ? q : o;
        for (int32_t i = 0; i < n; ++i) into[i] |= row[i];
    }
    uint64_t seen = 0;
    for (int32_t i = 0; i < n; ++i) {
        u[i] = q[i] | o[i];
        seen |= q[i];
    }
    if (seen == 0) {
        std::fill(squares, squares + n, uint64_t{0});
        return;
    }
    SpeckWiden(q, o, u, n, g, squares);
}

// The decided row `black` with the specks of the square rows cleared:
// `black` itself where there are none, else `scratch` + n words.
const uint64_t* ClearSpeckBits(const uint64_t* black, const uint64_t* const* squares, const ContrastGeometry& g,
                               int32_t n, uint64_t* scratch) {
    const int32_t s = g.speck;
    uint64_t* starts = scratch;
    uint64_t* cleared = scratch + n;
    std::fill(starts, starts + n, uint64_t{0});
    for (int32_t r = 0; r < s; ++r) {
        if (squares[r] == nullptr) continue;
        for (int32_t i = 0; i < n; ++i) starts[i] |= squares[r][i];
    }
    uint64_t seen = 0;
    for (int32_t i = 0; i < n; ++i) seen |= starts[i];
    if (seen == 0) return black;
    // A pixel of a speck has a square's start in [x − s + 1, x].
    Widen<false>(starts, n, s);
    for (int32_t i = 0; i < n; ++i) cleared[i] = black[i] & ~starts[i];
    return cleared;
}

// Packs the decisions `kept` from word `first` on (the bytes before it
// packed already) as ContrastPackRow packs them: a set bit white, the
// first pixel in the most significant bit, each byte's bits reversed a
// word at a time.
void PackBitsFrom(const uint64_t* kept, int32_t first, const uint8_t* row, int32_t width, int32_t pitch,
                  int32_t level, uint8_t* bits) {
    const int32_t w = PackedPixels(width, pitch);
    auto white = [](uint64_t v) {
        v = ~v;
        v = ((v >> 1) & 0x5555555555555555u) | ((v & 0x5555555555555555u) << 1);
        v = ((v >> 2) & 0x3333333333333333u) | ((v & 0x3333333333333333u) << 2);
        return ((v >> 4) & 0x0F0F0F0F0F0F0F0Fu) | ((v & 0x0F0F0F0F0F0F0F0Fu) << 4);
    };
    int32_t j = 8 * first;
    for (int32_t i = first; i < w / 64; ++i) {
        const uint64_t v = white(kept[i]);
        for (int32_t b = 0; b < 8; ++b) bits[j + b] = static_cast<uint8_t>(v >> (8 * b));
        j += 8;
    }
    if (j < (w + 7) / 8) {
        const uint64_t v = white(kept[j / 8]);
        for (; j < (w + 7) / 8; ++j) bits[j] = static_cast<uint8_t>(v >> (8 * (j % 8)));
        if (w % 8 != 0) bits[w / 8] = static_cast<uint8_t>(bits[w / 8] & (0xFF00u >> (w % 8)));
    }
    PackPadding(row, w, pitch, level, bits);
}

template <class V>
void ClearPack(const uint64_t* black, const uint64_t* const* squares, const ContrastGeometry& g,
               const uint8_t* row, int32_t width, int32_t pitch, int32_t level, uint64_t* scratch,
               uint8_t* bits) {
    PackBitsFrom(ClearSpeckBits(black, squares, g, Words(width), scratch), 0, row, width, pitch, level, bits);
}

template <class V>
Paths MakePaths() {
    return Paths{&Smooth<V>,    &SmoothTiles<V>, &SmoothRows<V>,   &TileColumns<V>, &TileRow<V>, &Levels<V>,
                 &PlanFill<V>, &Plan<V>,        &Decide<V>,      &WindowTest<V>,  &WindowTest<V>,   &Columns<V>,     &SpeckSquares<V>,
                 &ClearPack<V>,   true};
}

}  // namespace
}  // namespace body
}  // namespace contrast
}  // namespace scanband
