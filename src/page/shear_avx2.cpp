// The shears' taps with AVX2, 32 samples a step in two vectors of sixteen
// 16-bit lanes. Built with AVX2 switched on for this file only, and
// entered only when the processor and the system support it.
#include "page/shear_paths.h"

#if SCANBAND_VECTOR_PATHS

#include <immintrin.h>

namespace scanband {
namespace page {

namespace {

// Sixteen samples from p as 16-bit lanes.
__m256i Widen(const uint8_t* p) { return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }

// The high and low sums of four taps into a sample each, rounded,
// shifted and clamped to 0..255 (the pack saturates), lanes in order.
__m256i Round(__m256i hi, __m256i lo) {
    return _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(hi, _mm256_srli_epi16(lo, 6)), _mm256_set1_epi16(32)),
                             6);
}

// A tap's weight split into its high part (weight >> 6) and its low six
// bits, so that each product stays within 16 bits.
struct Weights {
    __m256i high[4], low[4];
};

// Sixteen samples of four rows weighed by their taps and rounded.
__m256i Taps(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, const uint8_t* r3, const Weights& t) {
    const __m256i a0 = Widen(r0), a1 = Widen(r1), a2 = Widen(r2), a3 = Widen(r3);
    const __m256i hi = _mm256_add_epi16(
        _mm256_add_epi16(_mm256_mullo_epi16(t.high[0], a0), _mm256_mullo_epi16(t.high[1], a1)),
        _mm256_add_epi16(_mm256_mullo_epi16(t.high[2], a2), _mm256_mullo_epi16(t.high[3], a3)));
    const __m256i lo = _mm256_add_epi16(
        _mm256_add_epi16(_mm256_mullo_epi16(t.low[0], a0), _mm256_mullo_epi16(t.low[1], a1)),
        _mm256_add_epi16(_mm256_mullo_epi16(t.low[2], a2), _mm256_mullo_epi16(t.low[3], a3)));
    return Round(hi, lo);
}

void Store(uint8_t* d, __m256i a, __m256i b) {
    // The pack takes 128-bit halves: a0 b0 a1 b1, put back in order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), packed);
}

}  // namespace

ptrdiff_t CubicTapsAvx2(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, const uint8_t* r3,
                        const int16_t* w0, const int16_t* w1, const int16_t* w2, const int16_t* w3, uint8_t* d,
                        ptrdiff_t n) {
    const __m256i low = _mm256_set1_epi16(63);
    ptrdiff_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i half[2];
        for (int k = 0; k < 2; ++k) {
            const ptrdiff_t j = i + 16 * k;
            const __m256i v[4] = {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w0 + j)),
                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w1 + j)),
                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w2 + j)),
                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w3 + j))};
            Weights t;
            for (int q = 0; q < 4; ++q) {
                t.high[q] = _mm256_srai_epi16(v[q], 6);
                t.low[q] = _mm256_and_si256(v[q], low);
            }
            half[k] = Taps(r0 + j, r1 + j, r2 + j, r3 + j, t);
        }
        Store(d + i, half[0], half[1]);
    }
    return i;
}

ptrdiff_t CubicTapsFixedAvx2(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, const uint8_t* r3,
                             const int16_t* w, uint8_t* d, ptrdiff_t n) {
    Weights t;
    for (int q = 0; q < 4; ++q) {
        t.high[q] = _mm256_set1_epi16(static_cast<int16_t>(w[q] >> 6));
        t.low[q] = _mm256_set1_epi16(static_cast<int16_t>(w[q] & 63));
    }
    ptrdiff_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const ptrdiff_t j = i + 16;
        Store(d + i, Taps(r0 + i, r1 + i, r2 + i, r3 + i, t), Taps(r0 + j, r1 + j, r2 + j, r3 + j, t));
    }
    return i;
}

}  // namespace page
}  // namespace scanband

#endif
