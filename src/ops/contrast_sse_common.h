// The contrast threshold's 128-bit traits that SSE2 and SSE4.1 share: the
// operations SSE2 has already. Each of contrast_sse2.cpp and
// contrast_sse41.cpp derives its traits from these and adds what it makes
// its own way (widening, unsigned least and greatest, 32-bit products).
// Both also take loops below in place of the body's, made of SSE2's
// operations alone: a plan's fill (with the middle test as bytes) and the
// decision over it, the mean window's test over 32- or 16-bit column sums
// (these sixteen pixels a step), the speck squares, the packing and the
// tile rows of tiles 8 to 16 pixels wide; SSE2 alone takes the smoothing
// and the other tile rows below, SSE4.1's own least and greatest serving
// the body's as well. Everything lives in an unnamed namespace, so each
// file compiles its own copy for its own instruction set and no copy is
// shared between them.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ops/contrast_body.h"

namespace scanband {
namespace contrast {
namespace {

struct Sse128Common {
    using W = __m128i;
    static constexpr int kLanes = 8;

    static W Load(const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static void Store(uint16_t* p, W v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static W Set1(int16_t v) { return _mm_set1_epi16(v); }
    static W Add(W a, W b) { return _mm_add_epi16(a, b); }
    static W And(W a, W b) { return _mm_and_si128(a, b); }
    static W Or(W a, W b) { return _mm_or_si128(a, b); }
    static W Xor(W a, W b) { return _mm_xor_si128(a, b); }
    static W AndNot(W a, W b) { return _mm_andnot_si128(a, b); }
    static W Greater(W a, W b) { return _mm_cmpgt_epi16(a, b); }

    static uint32_t Mask2(W a, W b) {
        return static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b)));
    }

    using D = __m128i;
    static constexpr int kLanesD = 4;
    static D LoadD(const uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static D SetD(int32_t v) { return _mm_set1_epi32(v); }
    static D AddD(D a, D b) { return _mm_add_epi32(a, b); }
    static D SubD(D a, D b) { return _mm_sub_epi32(a, b); }
    static D GreaterD(D a, D b) { return _mm_cmpgt_epi32(a, b); }
    static uint32_t MaskD(D m) { return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(m))); }
    static D Prefix(D d) {
        d = _mm_add_epi32(d, _mm_slli_si128(d, 4));
        return _mm_add_epi32(d, _mm_slli_si128(d, 8));
    }
    static int32_t Last(D d) { return _mm_cvtsi128_si32(_mm_shuffle_epi32(d, 0xFF)); }
};


// ------------------------------------------------------------- smoothing

// SmoothRows (contrast_body.h) for 2 kAy + 1 rows and 2 kAx + 1 columns,
// sixteen columns a strip down all the rows. A row's sums across come from
// kAx + 1 loads of 16 bytes, two columns apart, each split into its even
// and odd bytes as 16-bit lanes: the sums of the strip's even columns and
// of its odd columns are then sums of those lanes, with all but one term
// in common (rather than 2 kAx + 1 loads each widened in halves). The
// sums stay split down the rows and are put back in order as they are
// stored. The strip's least and greatest are kept as signed lanes (every S
// lies below 2^15, where signed and unsigned order agree) and go into the
// unsigned columns once at the strip's end.
struct Split {
    __m128i even, odd;  // columns x, x + 2, ..., x + 14 and x + 1, ..., x + 15
};

inline Split AddSplit(Split a, const Split& b) {
    a.even = _mm_add_epi16(a.even, b.even);
    a.odd = _mm_add_epi16(a.odd, b.odd);
    return a;
}

template <int32_t kAx>
inline Split Across(const uint8_t* row, int32_t x, __m128i lowBytes) {
    // Load i, from column x − kAx + 2i: its even lanes hold columns
    // x − kAx + 2i + 2k, its odd lanes those one further.
    __m128i even[kAx + 1], odd[kAx + 1];
    for (int32_t i = 0; i <= kAx; ++i) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x - kAx + 2 * i));
        even[i] = _mm_and_si128(b, lowBytes);
        odd[i] = _mm_srli_epi16(b, 8);
    }
    // Column x + 2k sums loads 0..kAx's even and 0..kAx − 1's odd lanes;
    // x + 2k + 1, loads 1..kAx's even and 0..kAx's odd.
    __m128i common = odd[0];
    for (int32_t i = 1; i < kAx; ++i) common = _mm_add_epi16(common, odd[i]);
    for (int32_t i = 1; i <= kAx; ++i) common = _mm_add_epi16(common, even[i]);
    return Split{_mm_add_epi16(common, even[0]), _mm_add_epi16(common, odd[kAx])};
}

inline void StoreSplit(uint16_t* at, const Split& s) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm_unpacklo_epi16(s.even, s.odd));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 8), _mm_unpackhi_epi16(s.even, s.odd));
}

struct StripExtremes {
    Split lo, hi;
    void Take(const Split& s) {
        lo.even = _mm_min_epi16(lo.even, s.even);
        lo.odd = _mm_min_epi16(lo.odd, s.odd);
        hi.even = _mm_max_epi16(hi.even, s.even);
        hi.odd = _mm_max_epi16(hi.odd, s.odd);
    }
};

template <int32_t kAy, int32_t kAx>
void SmoothStrip(const uint8_t* const* rows, int32_t count, int32_t x, uint16_t* const* sums, uint16_t* least,
                 uint16_t* most) {
    constexpr int32_t kSpan = 2 * kAy + 1;
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    StripExtremes e{{_mm_set1_epi16(0x7FFF), _mm_set1_epi16(0x7FFF)}, {_mm_setzero_si128(), _mm_setzero_si128()}};
    if constexpr (kAy == 1) {
        // q: the sums across of the two rows above the new one, a: of the
        // last of them. Three rows a turn, so that the rows' sums take
        // turns in the same registers.
        Split a = Across<kAx>(rows[1], x, lowBytes), q = AddSplit(Across<kAx>(rows[0], x, lowBytes), a);
        int32_t j = 0;
        for (; j + 3 <= count; j += 3) {
            const Split f0 = Across<kAx>(rows[j + 2], x, lowBytes);
            const Split s0 = AddSplit(q, f0);
            StoreSplit(sums[j] + x, s0);
            e.Take(s0);
            const Split f1 = Across<kAx>(rows[j + 3], x, lowBytes);
            const Split s1 = AddSplit(AddSplit(a, f0), f1);
            StoreSplit(sums[j + 1] + x, s1);
            e.Take(s1);
            const Split f2 = Across<kAx>(rows[j + 4], x, lowBytes);
            const Split s2 = AddSplit(AddSplit(f0, f1), f2);
            StoreSplit(sums[j + 2] + x, s2);
            e.Take(s2);
            q = AddSplit(f1, f2);
            a = f2;
        }
        for (; j < count; ++j) {
            const Split fresh = Across<kAx>(rows[j + 2], x, lowBytes);
            const Split s = AddSplit(q, fresh);
            StoreSplit(sums[j] + x, s);
            e.Take(s);
            q = AddSplit(a, fresh);
            a = fresh;
        }
    } else {
        Split win[kSpan];
        for (int32_t r = 0; r + 1 < kSpan; ++r) win[r] = Across<kAx>(rows[r], x, lowBytes);
        // Row j's new sums across go where row j − 1's oldest were: in a
        // block of kSpan rows the places come round once.
        for (int32_t j = 0; j < count; j += kSpan) {
#pragma GCC unroll 8
            for (int32_t t = 0; t < kSpan; ++t) {
                if (j + t == count) break;
                win[(t + kSpan - 1) % kSpan] = Across<kAx>(rows[j + t + kSpan - 1], x, lowBytes);
                Split s = win[0];
                for (int32_t r = 1; r < kSpan; ++r) s = AddSplit(s, win[r]);
                StoreSplit(sums[j + t] + x, s);
                e.Take(s);
            }
        }
    }
    // In order again, and with the columns' own as unsigned lanes: a − (a ⊖
    // b) and b + (a ⊖ b), ⊖ the saturating difference.
    const __m128i lo[2] = {_mm_unpacklo_epi16(e.lo.even, e.lo.odd), _mm_unpackhi_epi16(e.lo.even, e.lo.odd)};
    const __m128i hi[2] = {_mm_unpacklo_epi16(e.hi.even, e.hi.odd), _mm_unpackhi_epi16(e.hi.even, e.hi.odd)};
    for (int32_t k = 0; k < 2; ++k) {
        __m128i* l = reinterpret_cast<__m128i*>(least + x + 8 * k);
        __m128i* h = reinterpret_cast<__m128i*>(most + x + 8 * k);
        const __m128i a = _mm_loadu_si128(l), b = _mm_loadu_si128(h);
        _mm_storeu_si128(l, _mm_sub_epi16(a, _mm_subs_epu16(a, lo[k])));
        _mm_storeu_si128(h, _mm_add_epi16(b, _mm_subs_epu16(hi[k], b)));
    }
}

constexpr int32_t kSmoothBatchRows = 32;  // rows a call of SmoothStrips at most

template <int32_t kAy, int32_t kAx>
void SmoothStrips(const uint8_t* const* rowsGiven, int32_t count, int32_t width, uint16_t* const* sumsGiven,
                  uint16_t* least, uint16_t* most) {
    constexpr int32_t kSpan = 2 * kAy + 1;
    static_assert(kSpan * (2 * kAx + 1) * 255 < 0x8000, "every S a positive signed lane");
    const int32_t m0 = std::min(kAx, width), m1 = std::max(width - kAx, m0);
    // The pointers in local arrays: stores of sums could alias the given.
    const uint8_t* rows[kSmoothBatchRows + 2 * kAy];
    uint16_t* sums[kSmoothBatchRows];
    std::copy(rowsGiven, rowsGiven + count + 2 * kAy, rows);
    std::copy(sumsGiven, sumsGiven + count, sums);
    int32_t x = m0;
    for (; x + 16 <= m1; x += 16) SmoothStrip<kAy, kAx>(rows, count, x, sums, least, most);
    // A last strip ending at m1, over columns made already where it
    // overlaps them (the same sums again, and the same extremes).
    if (x < m1) {
        SmoothStrip<kAy, kAx>(rows, count, m1 - 16, sums, least, most);
        x = m1;
    }
    // The columns whose sums reach past the row's ends repeat the edge
    // columns.
    auto pixel = [&](int32_t j, int32_t at) {
        uint32_t sum = 0;
        for (int32_t r = 0; r < kSpan; ++r)
            for (int32_t c = at - kAx; c <= at + kAx; ++c) sum += rows[j + r][std::clamp(c, 0, width - 1)];
        const uint16_t v = static_cast<uint16_t>(sum);
        sums[j][at] = v;
        least[at] = std::min(least[at], v);
        most[at] = std::max(most[at], v);
    };
    for (int32_t j = 0; j < count; ++j) {
        for (int32_t at = 0; at < m0; ++at) pixel(j, at);
        for (int32_t at = x; at < width; ++at) pixel(j, at);
    }
}

// SmoothRows with the strips above for the common sizes (rows wide enough
// for a strip), the body's loops otherwise.
template <class V>
void SmoothRows128(const uint8_t* const* rows, int32_t count, int32_t smoothY, int32_t width, int32_t smoothX,
                   uint16_t* scratch, uint16_t* const* sums, uint16_t* least, uint16_t* most) {
    if (smoothY == smoothX && (smoothX == 1 || smoothX == 2) && width >= 16 + 2 * smoothX) {
        for (int32_t j = 0; j < count; j += kSmoothBatchRows) {
            const int32_t n = std::min(kSmoothBatchRows, count - j);
            (smoothX == 1 ? &SmoothStrips<1, 1> : &SmoothStrips<2, 2>)(rows + j, n, width, sums + j, least, most);
        }
        return;
    }
    body::SmoothRows<V>(rows, count, smoothY, width, smoothX, scratch, sums, least, most);
}

// ------------------------------------------------------------------ tiles

// TileRow (contrast_body.h) in signed lanes: the columns offset by kBias as
// they are read, so that every least or greatest after that is one signed
// instruction (SSE2 has no unsigned 16-bit ones), and each tile's extreme
// offset back.
template <bool kLeast>
inline __m128i Extreme(__m128i a, __m128i b) {
    return kLeast ? _mm_min_epi16(a, b) : _mm_max_epi16(a, b);
}

// The extremes of p-long runs of from's n elements, offset by kBias, into
// a: a[j] for j in [0, n − p + 1); a has body::kFoldRoom elements more.
template <bool kLeast>
void SignedRuns(const uint16_t* from, uint16_t* a, int32_t n, int32_t p) {
    const __m128i bias = _mm_set1_epi16(static_cast<int16_t>(kBias));
    auto load = [](const uint16_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
    auto store = [](uint16_t* q, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(q), v); };
    // The first fold from `from` itself, its last vector ending with the
    // last pair (what it makes again comes out the same).
    auto first = [&](int32_t at) {
        store(a + at, Extreme<kLeast>(_mm_xor_si128(load(from + at), bias), _mm_xor_si128(load(from + at + 1), bias)));
    };
    int32_t j = 0;
    for (; j + 8 <= n - 1; j += 8) first(j);
    if (j < n - 1 && n - 1 >= 8) {
        first(n - 1 - 8);
        j = n - 1;
    }
    for (; j < n - 1; ++j) {
        const uint16_t x = from[j] ^ kBias, y = from[j + 1] ^ kBias;
        a[j] = static_cast<uint16_t>(kLeast ? std::min<int16_t>(static_cast<int16_t>(x), static_cast<int16_t>(y))
                                            : std::max<int16_t>(static_cast<int16_t>(x), static_cast<int16_t>(y)));
    }
    // The rest set (read by the folds, in no run's result).
    std::fill(a + n - 1, a + n + body::kFoldRoom, static_cast<uint16_t>(from[n - 1] ^ kBias));
    // Whole vectors past n − k: what they make lies beyond the valid runs.
    for (int32_t k = 2; k < p; k *= 2)
        for (int32_t i = 0; i < n - k; i += 8) store(a + i, Extreme<kLeast>(load(a + i), load(a + i + k)));
}

// The extremes of two tiles of 8 to 16 columns from x, offset by kBias:
// each tile's columns covered by two vectors (from its first and to its
// last column), the two tiles' halves folded together, then quarters,
// then neighbours; lane 0 the first tile's, lane 4 the second's.
template <bool kLeast>
inline __m128i TwoTiles(const uint16_t* a, int32_t x, int32_t tileX, __m128i bias) {
    auto cover = [&](int32_t at) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at));
        const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at + tileX - 8));
        return Extreme<kLeast>(_mm_xor_si128(first, bias), _mm_xor_si128(last, bias));
    };
    const __m128i one = cover(x), two = cover(x + tileX);
    __m128i v = Extreme<kLeast>(_mm_unpacklo_epi64(one, two), _mm_unpackhi_epi64(one, two));
    v = Extreme<kLeast>(v, _mm_shuffle_epi32(v, 0xB1));
    return Extreme<kLeast>(v, _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1));
}

// TileRow for tiles of 8 to 16 columns two tiles a step, and with
// kSignedRuns (SSE2, whose unsigned least and greatest take three
// instructions) the runs of other tiles up to body::kRunTile wide in signed
// lanes; the body's loops otherwise.
template <class V, bool kSignedRuns>
void TileRow128(const uint16_t* least, const uint16_t* most, int32_t width, int32_t tileX, uint16_t* tileLeast,
                uint16_t* tileMost) {
    if (tileX >= 8 && tileX <= 16) {
        // Two whole tiles a step, each from the vectors that cover it.
        const __m128i bias = _mm_set1_epi16(static_cast<int16_t>(kBias));
        int32_t x = 0, i = 0;
        for (; x + 2 * tileX <= width; x += 2 * tileX, i += 2) {
            const __m128i lo = TwoTiles<true>(least, x, tileX, bias), hi = TwoTiles<false>(most, x, tileX, bias);
            tileLeast[i] = static_cast<uint16_t>(_mm_extract_epi16(lo, 0) ^ kBias);
            tileLeast[i + 1] = static_cast<uint16_t>(_mm_extract_epi16(lo, 4) ^ kBias);
            tileMost[i] = static_cast<uint16_t>(_mm_extract_epi16(hi, 0) ^ kBias);
            tileMost[i + 1] = static_cast<uint16_t>(_mm_extract_epi16(hi, 4) ^ kBias);
        }
        // The last one or two, the last cut by the row's end.
        if (x < width) body::TileRow<V>(least + x, most + x, width - x, tileX, tileLeast + i, tileMost + i);
        return;
    }
    if (!kSignedRuns || tileX < 2 || tileX > body::kRunTile)
        return body::TileRow<V>(least, most, width, tileX, tileLeast, tileMost);
    int32_t p = 1;
    while (2 * p <= tileX) p *= 2;
    // Blocks of whole tiles, made into runs; a tile's extreme from the two
    // runs of p that cover it.
    constexpr int32_t kPixels = 512;
    uint16_t lows[kPixels + body::kFoldRoom], highs[kPixels + body::kFoldRoom];
    const int32_t perBlock = kPixels / tileX;
    int32_t x0 = 0, i = 0;
    while (width - x0 >= tileX) {
        const int32_t count = std::min(perBlock, (width - x0) / tileX), n = count * tileX;
        SignedRuns<true>(least + x0, lows, n, p);
        SignedRuns<false>(most + x0, highs, n, p);
        for (int32_t t = 0, at = 0; t < count; ++t, at += tileX, ++i) {
            tileLeast[i] = static_cast<uint16_t>(
                std::min(static_cast<int16_t>(lows[at]), static_cast<int16_t>(lows[at + tileX - p])) ^ kBias);
            tileMost[i] = static_cast<uint16_t>(
                std::max(static_cast<int16_t>(highs[at]), static_cast<int16_t>(highs[at + tileX - p])) ^ kBias);
        }
        x0 += n;
    }
    // The last tile, cut by the row's end.
    if (x0 < width) body::TileRow<V>(least + x0, most + x0, width - x0, tileX, tileLeast + i, tileMost + i);
}

// ------------------------------------------------------------------ plan

// The 128-bit paths' plans hold the middle test as bytes, for the decision
// to make against the samples as they are loaded: in place of the row of
// 16-bit `middle` (v below it), bytes of (middle − 1) ^ 0x80, so that v
// passes where v ^ 0x80 is not above it as a signed byte. A tile whose
// middle is 0 (no sample below it) has its `dark` made "never" instead
// (0x8000, below every S offset by kBias): the two tests count only
// together.
struct TileTerms {
    uint16_t dark, surely;
    uint8_t middle;
};

inline TileTerms TermsOf(const uint16_t* const* terms, int32_t i) {
    const uint16_t middle = terms[2][i];
    return TileTerms{middle == 0 ? uint16_t{0x8000} : terms[0][i], terms[1][i],
                     static_cast<uint8_t>(((middle == 0 ? 1 : middle) - 1) ^ 0x80)};
}

inline uint8_t* MiddleBytes(uint16_t* plan, size_t stride) { return reinterpret_cast<uint8_t*>(plan + 2 * stride); }
inline const uint8_t* MiddleBytes(const uint16_t* plan, size_t stride) {
    return reinterpret_cast<const uint8_t*>(plan + 2 * stride);
}

// Tiles up to 16 pixels wide: each 16-bit term spread over a 64-bit word of
// four pixels by a multiply and kStores such words stored from the tile's
// first pixel, the middle over eight (what runs past the tile, the next
// tile overwrites, or the plan's slack takes), rather than a vector made of
// each term for a tile of a vector or two.
template <int32_t kStores>
void PlanFillWords(const uint16_t* const* terms, int32_t first, int32_t count, int32_t tileX, int32_t width,
                   uint16_t* plan) {
    const size_t stride = body::PlanStride(width);
    // The plan's rows in registers: stores into the plan could alias the
    // term pointers.
    uint16_t* const dark = plan;
    uint16_t* const surely = plan + stride;
    uint8_t* const middle = MiddleBytes(plan, stride);
    const uint16_t* const from[3] = {terms[0], terms[1], terms[2]};
    for (int32_t i = 0, x = first * tileX; i < count; ++i, x += tileX) {
        const TileTerms t = TermsOf(from, i);
        const uint64_t d = t.dark * uint64_t{0x0001000100010001}, s = t.surely * uint64_t{0x0001000100010001};
        const uint64_t m = t.middle * uint64_t{0x0101010101010101};
        for (int32_t k = 0; k < kStores; ++k) {
            std::memcpy(dark + x + 4 * k, &d, sizeof d);
            std::memcpy(surely + x + 4 * k, &s, sizeof s);
        }
        for (int32_t k = 0; k < (kStores + 1) / 2; ++k) std::memcpy(middle + x + 8 * k, &m, sizeof m);
    }
}

template <class V>
void PlanFill128(const uint16_t* const* terms, int32_t first, int32_t count, int32_t tileX, int32_t width,
                 uint16_t* plan) {
    static_assert(body::kPlanSlack >= 16, "a tile's last word stays within the plan");
    if (tileX <= 8) return PlanFillWords<2>(terms, first, count, tileX, width, plan);
    if (tileX <= 12) return PlanFillWords<3>(terms, first, count, tileX, width, plan);
    if (tileX <= 16) return PlanFillWords<4>(terms, first, count, tileX, width, plan);
    // Wider tiles a vector at a time: eight pixels of 16-bit terms, sixteen
    // of the middle's bytes (within the row's 2 stride bytes).
    const size_t stride = body::PlanStride(width);
    uint16_t* const dark = plan;
    uint16_t* const surely = plan + stride;
    uint8_t* const middle = MiddleBytes(plan, stride);
    const uint16_t* const from[3] = {terms[0], terms[1], terms[2]};
    for (int32_t i = 0; i < count; ++i) {
        const int32_t x = (first + i) * tileX, end = std::min(width, x + tileX);
        const TileTerms t = TermsOf(from, i);
        const __m128i d = _mm_set1_epi16(static_cast<int16_t>(t.dark));
        const __m128i s = _mm_set1_epi16(static_cast<int16_t>(t.surely));
        const __m128i m = _mm_set1_epi8(static_cast<char>(t.middle));
        for (int32_t p = x; p < end; p += 8) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dark + p), d);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(surely + p), s);
        }
        for (int32_t p = x; p < end; p += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(middle + p), m);
    }
}

// ---------------------------------------------------------------- decide

// Decide (contrast_body.h) sixteen pixels a step, over a plan made by
// PlanFill128: each comparison of the two eight-lane halves packed to
// bytes, so that the rule's logic and the mask take one vector for all
// sixteen, and the samples compared with the level and the middle as
// bytes. Whole words of 64 pixels at a time, each word's plan state read
// once.
struct DecideLevels {
    __m128i bias, inPage, nearPage;
    __m128i level;      // the level as a signed byte against samples offset by 0x80
    __m128i signBytes;  // 0x80 in every byte
};

inline __m128i Load128(const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Lanes where t > a (the first eight) and t' > b (the last eight), as bytes.
inline __m128i Below16(__m128i t0, __m128i t1, __m128i a, __m128i b) {
    return _mm_packs_epi16(_mm_cmpgt_epi16(t0, a), _mm_cmpgt_epi16(t1, b));
}

// Bit i of *black and *need: pixel x + i's. Where no pixel of the
// sixteen is below its tile's dark threshold (paper, mostly), only the
// sure test can make one black.
template <bool kAllBelowLevel>
inline void Decide16(const uint8_t* row, const uint16_t* sums, const uint16_t* dark, const uint16_t* surely,
                     const uint8_t* middle, int32_t x, const DecideLevels& c, uint32_t* black, uint32_t* need) {
    const __m128i s0 = _mm_xor_si128(Load128(sums + x), c.bias), s1 = _mm_xor_si128(Load128(sums + x + 8), c.bias);
    const __m128i t1 = Below16(Load128(dark + x), Load128(dark + x + 8), s0, s1);
    const __m128i t2 = Below16(Load128(surely + x), Load128(surely + x + 8), s0, s1);
    if (_mm_movemask_epi8(t1) == 0) {
        *black = static_cast<uint32_t>(_mm_movemask_epi8(t2));
        *need = 0;
        return;
    }
    const __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x)), c.signBytes);
    const __m128i above = _mm_cmpgt_epi8(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(middle + x)));
    const __m128i page = Below16(c.inPage, c.inPage, s0, s1);
    const __m128i nearPage = Below16(c.nearPage, c.nearPage, s0, s1);
    const __m128i level = kAllBelowLevel ? nearPage : _mm_and_si128(_mm_cmpgt_epi8(c.level, v), nearPage);
    const __m128i ink = _mm_or_si128(page, level);
    const __m128i t13 = _mm_andnot_si128(above, t1);
    *black = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(t2, _mm_and_si128(t13, ink))));
    *need = static_cast<uint32_t>(_mm_movemask_epi8(_mm_andnot_si128(ink, t13)));
}

template <bool kAllBelowLevel>
void DecideRow(const uint8_t* row, const uint16_t* sums, const uint16_t* plan, int32_t width, int32_t page,
               int32_t level, int32_t nearPage, uint64_t* black, uint64_t* need) {
    const size_t stride = body::PlanStride(width);
    const uint16_t* dark = plan;
    const uint16_t* surely = plan + stride;
    const uint8_t* middle = MiddleBytes(plan, stride);
    const uint16_t* wordStates = plan + 3 * stride;
    DecideLevels c;
    c.bias = _mm_set1_epi16(static_cast<int16_t>(kBias));
    c.inPage = _mm_set1_epi16(static_cast<int16_t>(std::min(page, 0xFFFF) ^ kBias));
    c.nearPage = _mm_set1_epi16(static_cast<int16_t>(std::min(nearPage, 0xFFFF) ^ kBias));
    c.level = _mm_set1_epi8(static_cast<char>(std::clamp(level, 0, 255) ^ 0x80));
    c.signBytes = _mm_set1_epi8(static_cast<char>(0x80));
    int32_t x = 0;
    for (; x + 64 <= width; x += 64) {
        const uint16_t state = wordStates[x >> 6];
        uint64_t b = 0, n = 0;
        if (state != 0) {
            if (state == body::kWordBlack) b = ~uint64_t{0};
        } else {
            for (int32_t k = 0; k < 64; k += 16) {
                uint32_t bk, nk;
                Decide16<kAllBelowLevel>(row, sums, dark, surely, middle, x + k, c, &bk, &nk);
                b |= static_cast<uint64_t>(bk) << k;
                n |= static_cast<uint64_t>(nk) << k;
            }
        }
        black[x >> 6] = b;
        need[x >> 6] = n;
    }
    if (x >= width) return;
    uint64_t b = 0, n = 0;
    const int32_t word = x;
    for (; x + 16 <= width; x += 16) {
        uint32_t bk, nk;
        Decide16<kAllBelowLevel>(row, sums, dark, surely, middle, x, c, &bk, &nk);
        b |= static_cast<uint64_t>(bk) << (x - word);
        n |= static_cast<uint64_t>(nk) << (x - word);
    }
    for (; x < width; ++x) {
        const int32_t s = sums[x];
        const bool t1 = s < (dark[x] ^ kBias), t2 = s < (surely[x] ^ kBias);
        const bool ink = (s < page) | ((row[x] < level) & (s < nearPage)), t3 = row[x] <= (middle[x] ^ 0x80);
        b |= static_cast<uint64_t>(t2 | (t1 & t3 & ink)) << (x - word);
        n |= static_cast<uint64_t>(t1 & t3 & !ink) << (x - word);
    }
    black[word >> 6] = b;
    need[word >> 6] = n;
}

// A level above every sample (256) leaves the samples' test out.
void Decide128(const uint8_t* row, const uint16_t* sums, const uint16_t* plan, int32_t width, int32_t page,
               int32_t level, int32_t nearPage, uint64_t* black, uint64_t* need) {
    if (width <= 0) return;
    (level > 255 ? &DecideRow<true> : &DecideRow<false>)(row, sums, plan, width, page, level, nearPage, black, need);
}

// ----------------------------------------------------------- mean window

// The window's test (Darker in contrast_body.h) with 16-bit products: for
// a factor f below 2^16, a × f modulo 2^32 is the low and high halves of
// the 16-bit lanes' products put together (the low lane's high half
// carried into the high lane), so that neither the window's area nor n
// needs a 32-bit multiply.
struct WindowLevels {
    __m128i area, n;  // in every 16-bit lane
    __m128i nLow;     // n in the low half of every 32-bit lane, 0 in the high
    __m128i liftArea;
};

// a × f for f in every 16-bit lane of `f` (f < 2^16), modulo 2^32.
inline __m128i TimesSmall(__m128i a, __m128i f) {
    return _mm_add_epi32(_mm_mullo_epi16(a, f), _mm_slli_epi32(_mm_mulhi_epu16(a, f), 16));
}

// Lanes (16 bits) of the eight pixels from x where the window's test
// fails, over column sums `cs` of 32 or 16 bits; *run holds the window sum
// of pixel x − 1 in every lane and is left holding that of pixel x + 7.
// With kScaledSteps, the window's steps (a column entering less one
// leaving) lie within 16 signed bits, and each is scaled by n in one
// multiply-add of its low half by n and its high half (the sign, or the
// step again) by 0, before the steps are summed: *run holds n × the window
// sum, and so do the sums it gives. (16-bit column sums come only so.)
template <bool kScaledSteps, class C>
inline __m128i Lighter8(const uint16_t* sums, const Window& win, const C* cs, int32_t x, const WindowLevels& c,
                        __m128i* run) {
    static_assert(kScaledSteps || sizeof(C) == 4, "16-bit column sums' steps are scaled");
    __m128i steps[2];
    if constexpr (sizeof(C) == 2) {
        const __m128i d = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cs + x + win.rx)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(cs + x - win.rx - 1)));
        steps[0] = _mm_madd_epi16(_mm_unpacklo_epi16(d, d), c.nLow);
        steps[1] = _mm_madd_epi16(_mm_unpackhi_epi16(d, d), c.nLow);
    } else {
        for (int32_t k = 0; k < 2; ++k) {
            const int32_t at = x + 4 * k;
            const __m128i d = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cs + at + win.rx)),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(cs + at - win.rx - 1)));
            steps[k] = kScaledSteps ? _mm_madd_epi16(d, c.nLow) : d;
        }
    }
    __m128i rhs[2];
    for (int32_t k = 0; k < 2; ++k) {
        __m128i d = steps[k];
        d = _mm_add_epi32(d, _mm_slli_si128(d, 4));
        d = _mm_add_epi32(d, _mm_slli_si128(d, 8));
        const __m128i windowSum = _mm_add_epi32(d, *run);
        *run = _mm_shuffle_epi32(windowSum, 0xFF);
        rhs[k] = kScaledSteps ? windowSum : TimesSmall(windowSum, c.n);
    }
    // S × area of eight 16-bit S: the products' low and high halves.
    const __m128i s = Load128(sums + x);
    const __m128i lo = _mm_mullo_epi16(s, c.area), hi = _mm_mulhi_epu16(s, c.area);
    const __m128i lhs0 = _mm_add_epi32(_mm_unpacklo_epi16(lo, hi), c.liftArea);
    const __m128i lhs1 = _mm_add_epi32(_mm_unpackhi_epi16(lo, hi), c.liftArea);
    return _mm_packs_epi32(_mm_cmpgt_epi32(lhs0, rhs[0]), _mm_cmpgt_epi32(lhs1, rhs[1]));
}

template <bool kScaledSteps, class C>
void WindowChunks(const uint16_t* sums, const Window& win, const C* cs, const WindowLevels& c, int32_t width,
                  uint64_t* need, uint64_t* black) {
    constexpr int32_t kChunk = 16;
    // Chunks whose pixels' windows all lie in the row: [w0, w1).
    const int32_t w0 = win.rx + 1, w1 = width - win.rx - kChunk + 1;
    __m128i run = _mm_setzero_si128();
    int32_t runAt = -1;  // the pixel whose window sum `run` holds
    for (int32_t x = (w0 + kChunk - 1) / kChunk * kChunk; x < w1; x += kChunk) {
        if ((x & 63) == 0 && need[x >> 6] == 0) {
            x += 64 - kChunk;
            continue;
        }
        const uint64_t n = (need[x >> 6] >> (x & 63)) & 0xFFFF;
        if (n == 0) continue;
        if (runAt != x - 1) {
            uint32_t sum = 0;
            for (int32_t col = x - 1 - win.rx; col <= x - 1 + win.rx; ++col) sum += cs[col];
            if (kScaledSteps) sum *= static_cast<uint32_t>(win.n);
            run = _mm_set1_epi32(static_cast<int32_t>(sum));
        }
        const __m128i first = Lighter8<kScaledSteps>(sums, win, cs, x, c, &run);
        const __m128i second = Lighter8<kScaledSteps>(sums, win, cs, x + 8, c, &run);
        const uint64_t darker = ~static_cast<uint64_t>(_mm_movemask_epi8(_mm_packs_epi16(first, second))) & 0xFFFF;
        black[x >> 6] |= (n & darker) << (x & 63);
        need[x >> 6] &= ~(n << (x & 63));
        runAt = x + kChunk - 1;
    }
}

// The window's levels, and whether its steps lie within 16 signed bits: a
// column of the window's rows sums at most 255 a row, so a step of a window
// of up to 128 rows does. False where the loops above cannot make the test
// (an area or an n of 2^16 or more).
inline bool WindowLevelsOf(const Window& win, WindowLevels* c, bool* scaledSteps) {
    if (win.area < 0 || win.area > 0xFFFF || win.n < 0 || win.n > 0xFFFF || win.lift < 0) return false;
    c->area = _mm_set1_epi16(static_cast<int16_t>(win.area));
    c->n = _mm_set1_epi16(static_cast<int16_t>(win.n));
    c->nLow = _mm_set1_epi32(win.n);
    c->liftArea =
        _mm_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(win.lift) * static_cast<uint32_t>(win.area)));
    *scaledSteps = win.area / (2 * win.rx + 1) * 255 <= 0x7FFF && win.n <= 0x7FFF;
    return true;
}

// WindowTest (contrast_body.h) sixteen pixels a chunk over 32-bit column
// sums; windows the loops above cannot take, the body's loop.
template <class V>
void WindowTest128(const uint16_t* sums, const Window& win, int32_t width, uint64_t* need, uint64_t* black) {
    if (!win.narrow) return;
    WindowLevels c;
    bool scaled = false;
    if (win.columnSums == nullptr || !WindowLevelsOf(win, &c, &scaled))
        return body::WindowTest<V>(sums, win, width, need, black);
    (scaled ? &WindowChunks<true, uint32_t> : &WindowChunks<false, uint32_t>)(sums, win, win.columnSums, c, width,
                                                                                 need, black);
}

// The same over 16-bit column sums, for windows whose steps are scaled.
template <class V>
void WindowTest128Narrow(const uint16_t* sums, const Window& win, int32_t width, uint64_t* need, uint64_t* black) {
    if (!win.narrow) return;
    WindowLevels c;
    bool scaled = false;
    if (win.columns16 == nullptr || !WindowLevelsOf(win, &c, &scaled) || !scaled)
        return body::WindowTest<V>(sums, win, width, need, black);
    WindowChunks<true, uint16_t>(sums, win, win.columns16, c, width, need, black);
}

// ---------------------------------------------------------------- specks

// SpeckSquares (contrast_body.h) with the rows of a square (kQ of them)
// and the other rows of its reach (kO) ORed two words a vector, all of
// them at once in registers, for the common sizes; the widening that
// follows is the body's. Rows past the page's edges are stood in for by
// another of their group (ORing a row twice changes nothing).
template <int32_t kQ, int32_t kO>
bool GatherSpeckRows(const uint64_t* const* inSquare, const uint64_t* const* others, int32_t n, uint64_t* q,
                     uint64_t* o, uint64_t* u) {
    auto load = [](const uint64_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    auto store = [](uint64_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); };
    __m128i seen = _mm_setzero_si128();
    int32_t i = 0;
    for (; i + 2 <= n; i += 2) {
        __m128i qi = load(inSquare[0] + i), oi = load(others[0] + i);
        for (int32_t r = 1; r < kQ; ++r) qi = _mm_or_si128(qi, load(inSquare[r] + i));
        for (int32_t r = 1; r < kO; ++r) oi = _mm_or_si128(oi, load(others[r] + i));
        store(q + i, qi);
        store(o + i, oi);
        store(u + i, _mm_or_si128(qi, oi));
        seen = _mm_or_si128(seen, qi);
    }
    bool any = _mm_movemask_epi8(_mm_cmpeq_epi8(seen, _mm_setzero_si128())) != 0xFFFF;
    for (; i < n; ++i) {
        uint64_t qi = 0, oi = 0;
        for (int32_t r = 0; r < kQ; ++r) qi |= inSquare[r][i];
        for (int32_t r = 0; r < kO; ++r) oi |= others[r][i];
        q[i] = qi;
        o[i] = oi;
        u[i] = qi | oi;
        any |= qi != 0;
    }
    return any;
}

template <class V>
void SpeckSquares128(const uint64_t* const* rows, const ContrastGeometry& g, int32_t width, uint64_t* scratch,
                     uint64_t* squares) {
    const int32_t n = body::Words(width), s = g.speck, gy = g.gapY;
    using Gather = bool (*)(const uint64_t* const*, const uint64_t* const*, int32_t, uint64_t*, uint64_t*, uint64_t*);
    // 200, 300 and 600 dpi.
    const Gather gather = s == 2 && gy == 4   ? &GatherSpeckRows<2, 8>
                          : s == 3 && gy == 6 ? &GatherSpeckRows<3, 12>
                          : s == 6 && gy == 12 ? &GatherSpeckRows<6, 24>
                                               : nullptr;
    if (gather == nullptr || width <= 0) return body::SpeckSquares<V>(rows, g, width, scratch, squares);
    const uint64_t* inSquare[6];
    const uint64_t* others[24];
    const uint64_t* someSquare = nullptr;
    const uint64_t* someOther = nullptr;
    for (int32_t r = 0; r < s + 2 * gy; ++r)
        if (rows[r] != nullptr) (r >= gy && r < gy + s ? someSquare : someOther) = rows[r];
    if (someSquare == nullptr) {
        std::fill(squares, squares + n, uint64_t{0});
        return;
    }
    if (someOther == nullptr) return body::SpeckSquares<V>(rows, g, width, scratch, squares);
    for (int32_t r = 0, k = 0; r < s + 2 * gy; ++r) {
        if (r >= gy && r < gy + s)
            inSquare[r - gy] = rows[r] != nullptr ? rows[r] : someSquare;
        else
            others[k++] = rows[r] != nullptr ? rows[r] : someOther;
    }
    uint64_t* q = scratch;
    uint64_t* o = scratch + n;
    uint64_t* u = scratch + 2 * static_cast<size_t>(n);
    std::fill(u + n, u + n + (s + g.gapX + 63) / 64, uint64_t{0});
    if (!gather(inSquare, others, n, q, o, u)) {
        std::fill(squares, squares + n, uint64_t{0});
        return;
    }
    body::SpeckWiden(q, o, u, n, g, squares);
}

// ClearPack (contrast_body.h) with the whole words packed two a vector:
// each byte's bits reversed by the same masks and shifts as the body's.
template <class V>
void ClearPack128(const uint64_t* black, const uint64_t* const* squares, const ContrastGeometry& g,
                  const uint8_t* row, int32_t width, int32_t pitch, int32_t level, uint64_t* scratch,
                  uint8_t* bits) {
    const uint64_t* kept = body::ClearSpeckBits(black, squares, g, body::Words(width), scratch);
    const int32_t whole = PackedPixels(width, pitch) / 64;
    const __m128i ones = _mm_set1_epi8(-1), m1 = _mm_set1_epi8(0x55), m2 = _mm_set1_epi8(0x33),
                  m4 = _mm_set1_epi8(0x0F);
    int32_t i = 0;
    for (; i + 2 <= whole; i += 2) {
        __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kept + i)), ones);
        v = _mm_or_si128(_mm_and_si128(_mm_srli_epi64(v, 1), m1), _mm_slli_epi64(_mm_and_si128(v, m1), 1));
        v = _mm_or_si128(_mm_and_si128(_mm_srli_epi64(v, 2), m2), _mm_slli_epi64(_mm_and_si128(v, m2), 2));
        v = _mm_or_si128(_mm_and_si128(_mm_srli_epi64(v, 4), m4), _mm_slli_epi64(_mm_and_si128(v, m4), 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bits + 8 * i), v);
    }
    body::PackBitsFrom(kept, i, row, width, pitch, level, bits);
}

}  // namespace
}  // namespace contrast
}  // namespace scanband
