// The resampler's inner loops with SSSE3 and SSE4.1, four output columns a
// vector. Built with those instruction sets switched on for this file only,
// and entered only when the processor has them. Same arithmetic, same
// order as the scalar loops: one multiply, one multiply, one add a term,
// never fused.
#include "ops/resample_paths.h"

#if SCANBAND_RESAMPLE_VECTOR

#include <smmintrin.h>

#include <cstring>

namespace scanband {
namespace resample {

namespace {

// The B-spline of Weight() four lanes at a time, with the same operations
// in the same order; the cube is taken in double and rounded to float.
__m128 PositiveCube(__m128 u) {
    const __m128d lo = _mm_cvtps_pd(u);
    const __m128d hi = _mm_cvtps_pd(_mm_movehl_ps(u, u));
    const __m128 cube = _mm_movelh_ps(_mm_cvtpd_ps(_mm_mul_pd(_mm_mul_pd(lo, lo), lo)),
                                      _mm_cvtpd_ps(_mm_mul_pd(_mm_mul_pd(hi, hi), hi)));
    return _mm_and_ps(_mm_cmpgt_ps(u, _mm_setzero_ps()), cube);
}

__m128 Weight(__m128 x) {
    const __m128 a = PositiveCube(_mm_add_ps(x, _mm_set1_ps(2.0f)));
    const __m128 b = PositiveCube(_mm_add_ps(x, _mm_set1_ps(1.0f)));
    const __m128 c = PositiveCube(x);
    const __m128 d = PositiveCube(_mm_sub_ps(x, _mm_set1_ps(1.0f)));
    const __m128 four = _mm_set1_ps(4.0f);
    const __m128 sum = _mm_sub_ps(_mm_add_ps(_mm_sub_ps(a, _mm_mul_ps(four, b)), _mm_mul_ps(_mm_set1_ps(6.0f), c)),
                                  _mm_mul_ps(four, d));
    return _mm_mul_ps(sum, _mm_set1_ps(0.16666667f));
}

void Weights(const float* fraction, int32_t n, float* const rx[4]) {
    for (int32_t i = 0; i < n; i += 4) {
        const __m128 g = _mm_load_ps(fraction + i);
        for (int m = 0; m < 4; ++m) {
            const __m128 x = _mm_mul_ps(_mm_set1_ps(-1.0f), _mm_sub_ps(_mm_set1_ps(static_cast<float>(m - 1)), g));
            _mm_store_ps(rx[m] + i, Weight(x));
        }
    }
}

// Picks byte m of each 32-bit lane into the lane's low byte.
__m128i ByteOfLanes(int m) {
    const char z = static_cast<char>(0x80);
    const char b = static_cast<char>(m);
    return _mm_setr_epi8(b, z, z, z, static_cast<char>(b + 4), z, z, z, static_cast<char>(b + 8),
                         z, z, z, static_cast<char>(b + 12), z, z, z);
}

// The four bytes that start at each of four offsets of a row, one lane each.
__m128i FourBytesAt(const uint8_t* row, const int32_t* offset) {
    uint32_t v[4];
    for (int q = 0; q < 4; ++q) std::memcpy(&v[q], row + offset[q], 4);
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
}

// Expands the taps in kUsed (bit m for tap m), written out for each set of
// taps so that the loop keeps its pointers in registers.
template <int kUsed>
void ExpandFixed(const uint8_t* row, const ColumnPlan& plan, float* const xsGiven[4]) {
    float* const xs[4] = {xsGiven[0], xsGiven[1], xsGiven[2], xsGiven[3]};
    const int32_t lanesCount = plan.lanes;
    const int32_t* const groupBase = plan.groupBase;
    const uint8_t* const groupPick = plan.groupPick;
    const int32_t* const offset = plan.offset;
    for (int32_t i = 0, g = 0; i < lanesCount; i += kLanePad, ++g) {
        const int32_t base = groupBase[g];
        if (base >= 0) {
            // One window serves all eight lanes: tap m of lane q is byte
            // pick[q] of the window that starts m bytes further on.
            const __m128i pick =
                _mm_load_si128(reinterpret_cast<const __m128i*>(groupPick + g * kWindow));
            const uint8_t* at = row + base;
#define SCANBAND_TAP(m)                                                                             \
    if (kUsed & (1 << m)) {                                                                         \
        const __m128i bytes =                                                                       \
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + m)), pick);      \
        _mm_store_ps(xs[m] + i, _mm_cvtepi32_ps(_mm_cvtepu8_epi32(bytes)));                          \
        _mm_store_ps(xs[m] + i + 4, _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_srli_si128(bytes, 4))));   \
    }
            SCANBAND_TAP(0)
            SCANBAND_TAP(1)
            SCANBAND_TAP(2)
            SCANBAND_TAP(3)
#undef SCANBAND_TAP
        } else if (base == -2) {
            for (int m = 0; m < 4; ++m) {
                if (!(kUsed & (1 << m))) continue;
                for (int q = 0; q < kLanePad; ++q) xs[m][i + q] = static_cast<float>(row[offset[i + q] + m]);
            }
        } else {
            const __m128i lo = FourBytesAt(row, offset + i);
            const __m128i hi = FourBytesAt(row, offset + i + 4);
            for (int m = 0; m < 4; ++m) {
                if (!(kUsed & (1 << m))) continue;
                _mm_store_ps(xs[m] + i, _mm_cvtepi32_ps(_mm_shuffle_epi8(lo, ByteOfLanes(m))));
                _mm_store_ps(xs[m] + i + 4, _mm_cvtepi32_ps(_mm_shuffle_epi8(hi, ByteOfLanes(m))));
            }
        }
    }
}

void Expand(const uint8_t* row, const ColumnPlan& plan, float* const xs[4]) {
    const int used = (plan.used[0] ? 1 : 0) | (plan.used[1] ? 2 : 0) | (plan.used[2] ? 4 : 0) |
                     (plan.used[3] ? 8 : 0);
    switch (used) {
        case 1: return ExpandFixed<1>(row, plan, xs);
        case 2: return ExpandFixed<2>(row, plan, xs);
        case 3: return ExpandFixed<3>(row, plan, xs);
        case 4: return ExpandFixed<4>(row, plan, xs);
        case 5: return ExpandFixed<5>(row, plan, xs);
        case 6: return ExpandFixed<6>(row, plan, xs);
        case 7: return ExpandFixed<7>(row, plan, xs);
        case 8: return ExpandFixed<8>(row, plan, xs);
        case 9: return ExpandFixed<9>(row, plan, xs);
        case 10: return ExpandFixed<10>(row, plan, xs);
        case 11: return ExpandFixed<11>(row, plan, xs);
        case 12: return ExpandFixed<12>(row, plan, xs);
        case 13: return ExpandFixed<13>(row, plan, xs);
        case 14: return ExpandFixed<14>(row, plan, xs);
        case 15: return ExpandFixed<15>(row, plan, xs);
        default: return;  // no tap to expand
    }
}

// Truncation then saturation gives floor clamped to 0..255: the two
// differ only below 0, where both end at 0.
__m128i ClampedBytes(__m128 a, __m128 b) {
    const __m128i words = _mm_packs_epi32(_mm_cvttps_epi32(a), _mm_cvttps_epi32(b));
    return _mm_packus_epi16(words, words);
}

void StoreLow(__m128i bytes, uint8_t* out, int32_t count) {
    if (count >= 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
    } else {
        alignas(16) uint8_t tmp[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(tmp), bytes);
        std::memcpy(out, tmp, static_cast<size_t>(count));
    }
}

// One term of two groups of lanes: sum += (x * ry) * rx.
#define SCANBAND_TERM(acc, t, at)                                                               \
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_mul_ps(_mm_loadu_ps(terms.x[t] + (at)), ry[t]),        \
                                     _mm_load_ps(terms.rx[t] + (at))))

template <int kTerms>
void AccumulateFixed(const Terms& terms, int32_t n, uint8_t* out) {
    __m128 ry[kTerms];
    for (int t = 0; t < kTerms; ++t) ry[t] = _mm_set1_ps(terms.ry[t]);
    // Sixteen lanes at a time: four independent sums hide the latency of
    // each sum's chain of additions.
    int32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128 a = _mm_setzero_ps(), b = _mm_setzero_ps(), c = _mm_setzero_ps(), d = _mm_setzero_ps();
        for (int t = 0; t < kTerms; ++t) {
            SCANBAND_TERM(a, t, i);
            SCANBAND_TERM(b, t, i + 4);
            SCANBAND_TERM(c, t, i + 8);
            SCANBAND_TERM(d, t, i + 12);
        }
        StoreLow(ClampedBytes(a, b), out + i, 8);
        StoreLow(ClampedBytes(c, d), out + i + 8, 8);
    }
    // Lanes are padded to whole groups of 8.
    for (; i < n; i += 8) {
        __m128 a = _mm_setzero_ps(), b = _mm_setzero_ps();
        for (int t = 0; t < kTerms; ++t) {
            SCANBAND_TERM(a, t, i);
            SCANBAND_TERM(b, t, i + 4);
        }
        StoreLow(ClampedBytes(a, b), out + i, n - i);
    }
}

#undef SCANBAND_TERM

// Where tap m of a row lies from the row's first expanded tap.
constexpr int TapOffset(int step, int m) {
    return step ? (m % step) * kPlanLanes + m / step : m * kPlanLanes;
}

// The terms as a grid of kRows rows by the column offsets in kColumns,
// written out so that each row's expanded taps and the column weights are
// reached from one register each.
template <int kRows, int kStep, int kColumns>
void AccumulateGrid(const Terms& terms, int32_t n, uint8_t* out) {
    const float* row[kRows];
    __m128 ry[kRows];
    for (int r = 0; r < kRows; ++r) {
        row[r] = terms.rowBase[r];
        ry[r] = _mm_set1_ps(terms.rowWeight[r]);
    }
    const float* const rx = terms.rxBase;
    constexpr int kTap[4] = {TapOffset(kStep, 0), TapOffset(kStep, 1), TapOffset(kStep, 2),
                             TapOffset(kStep, 3)};
#define SCANBAND_GRID_TERM(acc, r, m, at)                                                      \
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_mul_ps(_mm_loadu_ps(row[r] + kTap[m] + (at)), ry[r]), \
                                     _mm_load_ps(rx + (m) * kPlanLanes + (at))))
    // Lanes are padded to whole groups of 8: sixteen lanes at a time, then
    // eight.
    int32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128 a = _mm_setzero_ps(), b = _mm_setzero_ps(), c = _mm_setzero_ps(), d = _mm_setzero_ps();
        for (int r = 0; r < kRows; ++r) {
            for (int m = 0; m < 4; ++m) {
                if (!(kColumns & (1 << m))) continue;
                SCANBAND_GRID_TERM(a, r, m, i);
                SCANBAND_GRID_TERM(b, r, m, i + 4);
                SCANBAND_GRID_TERM(c, r, m, i + 8);
                SCANBAND_GRID_TERM(d, r, m, i + 12);
            }
        }
        StoreLow(ClampedBytes(a, b), out + i, 8);
        StoreLow(ClampedBytes(c, d), out + i + 8, 8);
    }
    for (; i < n; i += 8) {
        __m128 a = _mm_setzero_ps(), b = _mm_setzero_ps();
        for (int r = 0; r < kRows; ++r) {
            for (int m = 0; m < 4; ++m) {
                if (!(kColumns & (1 << m))) continue;
                SCANBAND_GRID_TERM(a, r, m, i);
                SCANBAND_GRID_TERM(b, r, m, i + 4);
            }
        }
        StoreLow(ClampedBytes(a, b), out + i, n - i);
    }
#undef SCANBAND_GRID_TERM
}

// The grids the usual factors give: every tap (most factors), the first
// three (whole and half fractions), the last three; whole steps of 1 and 2.
template <int kStep, int kColumns>
bool AccumulateRows(const Terms& terms, int32_t n, uint8_t* out) {
    switch (terms.rows) {
        case 3: AccumulateGrid<3, kStep, kColumns>(terms, n, out); return true;
        case 4: AccumulateGrid<4, kStep, kColumns>(terms, n, out); return true;
        default: return false;
    }
}

bool AccumulateAsGrid(const Terms& terms, int32_t n, uint8_t* out) {
    switch (terms.step * 16 + terms.columns) {
        case 0 * 16 + 15: return AccumulateRows<0, 15>(terms, n, out);
        case 0 * 16 + 7: return AccumulateRows<0, 7>(terms, n, out);
        case 0 * 16 + 14: return AccumulateRows<0, 14>(terms, n, out);
        case 1 * 16 + 7: return AccumulateRows<1, 7>(terms, n, out);
        case 2 * 16 + 7: return AccumulateRows<2, 7>(terms, n, out);
        case 2 * 16 + 15: return AccumulateRows<2, 15>(terms, n, out);
        default: return false;
    }
}

void Accumulate(const Terms& terms, int32_t n, uint8_t* out) {
    if (AccumulateAsGrid(terms, n, out)) return;
    switch (terms.count) {
        case 1: return AccumulateFixed<1>(terms, n, out);
        case 2: return AccumulateFixed<2>(terms, n, out);
        case 3: return AccumulateFixed<3>(terms, n, out);
        case 4: return AccumulateFixed<4>(terms, n, out);
        case 5: return AccumulateFixed<5>(terms, n, out);
        case 6: return AccumulateFixed<6>(terms, n, out);
        case 7: return AccumulateFixed<7>(terms, n, out);
        case 8: return AccumulateFixed<8>(terms, n, out);
        case 9: return AccumulateFixed<9>(terms, n, out);
        case 10: return AccumulateFixed<10>(terms, n, out);
        case 11: return AccumulateFixed<11>(terms, n, out);
        case 12: return AccumulateFixed<12>(terms, n, out);
        case 13: return AccumulateFixed<13>(terms, n, out);
        case 14: return AccumulateFixed<14>(terms, n, out);
        case 15: return AccumulateFixed<15>(terms, n, out);
        case 16: return AccumulateFixed<16>(terms, n, out);
        default: {
            // No term: every sum stays 0.
            for (int32_t i = 0; i < n; ++i) out[i] = 0;
        }
    }
}


// 16 pixels (48 bytes) at a time: each plane's 16 bytes gathered from the
// three 16-byte blocks by one shuffle each.
const int8_t kSplitPick[3][3][16] = {
    {{0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
     {-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1},
     {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13}},
    {{1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
     {-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1},
     {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14}},
    {{2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
     {-1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1},
     {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15}},
};

// And back: output block b takes its bytes from the three planes.
const int8_t kJoinPick[3][3][16] = {
    {{0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, 5},
     {-1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1},
     {-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1}},
    {{-1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10, -1},
     {5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10},
     {-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1}},
    {{-1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1, -1},
     {-1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1},
     {10, -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15}},
};

__m128i Pick(const int8_t* pick) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(pick)); }

void Split(const uint8_t* groups, int64_t pixels, uint8_t* const planes[3]) {
    int64_t p = 0;
    for (; p + 16 <= pixels; p += 16) {
        const __m128i in[3] = {
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(groups + 3 * p)),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(groups + 3 * p + 16)),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(groups + 3 * p + 32))};
        for (int c = 0; c < 3; ++c) {
            const __m128i v = _mm_or_si128(
                _mm_or_si128(_mm_shuffle_epi8(in[0], Pick(kSplitPick[c][0])),
                             _mm_shuffle_epi8(in[1], Pick(kSplitPick[c][1]))),
                _mm_shuffle_epi8(in[2], Pick(kSplitPick[c][2])));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(planes[c] + p), v);
        }
    }
    for (; p < pixels; ++p) {
        for (int c = 0; c < 3; ++c) planes[c][p] = groups[3 * p + c];
    }
}

void Join(const uint8_t* const planes[3], int64_t pixels, uint8_t* groups) {
    int64_t p = 0;
    for (; p + 16 <= pixels; p += 16) {
        const __m128i in[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(planes[0] + p)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes[1] + p)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes[2] + p))};
        for (int b = 0; b < 3; ++b) {
            const __m128i v = _mm_or_si128(
                _mm_or_si128(_mm_shuffle_epi8(in[0], Pick(kJoinPick[b][0])),
                             _mm_shuffle_epi8(in[1], Pick(kJoinPick[b][1]))),
                _mm_shuffle_epi8(in[2], Pick(kJoinPick[b][2])));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(groups + 3 * p + 16 * b), v);
        }
    }
    for (; p < pixels; ++p) {
        for (int c = 0; c < 3; ++c) groups[3 * p + c] = planes[c][p];
    }
}

}  // namespace

Paths Sse41Paths() { return Paths{&Weights, &Expand, &Accumulate, &Split, &Join}; }

}  // namespace resample
}  // namespace scanband

#endif
