// The resampler's vector loops with AVX2, eight output columns a vector:
// the traits the loops of resample_body.h are written over. Built with AVX2
// switched on for this file only (never FMA: a fused multiply-add rounds
// once where the algorithm rounds twice), and entered only when the
// processor and the system support it.
#include "ops/resample_paths.h"

#if SCANBAND_RESAMPLE_VECTOR

#include <immintrin.h>

#include <cstring>

#include "ops/resample_body.h"

namespace scanband {
namespace resample {
namespace avx2 {
namespace {

struct Traits {
    using F = __m256;
    static constexpr int kLanes = 8;

    static F Zero() { return _mm256_setzero_ps(); }
    static F Set1(float v) { return _mm256_set1_ps(v); }
    static F Load(const float* p) { return _mm256_load_ps(p); }
    static F LoadU(const float* p) { return _mm256_loadu_ps(p); }
    static void Store(float* p, F v) { _mm256_store_ps(p, v); }
    static F Add(F a, F b) { return _mm256_add_ps(a, b); }
    static F Sub(F a, F b) { return _mm256_sub_ps(a, b); }
    static F Mul(F a, F b) { return _mm256_mul_ps(a, b); }

    static F PositiveCube(F u) {
        const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(u));
        const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(u, 1));
        const __m128 cubeLo = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_mul_pd(lo, lo), lo));
        const __m128 cubeHi = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_mul_pd(hi, hi), hi));
        const __m256 cube = _mm256_insertf128_ps(_mm256_castps128_ps256(cubeLo), cubeHi, 1);
        return _mm256_and_ps(_mm256_cmp_ps(u, _mm256_setzero_ps(), _CMP_GT_OQ), cube);
    }

    static void StoreBytes8(float* x, __m128i bytes) {
        _mm256_store_ps(x, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)));
    }

    // (Loads one by one: the gather instruction is slow on many cores.)
    using Words = __m256i;
    static Words FourBytesAt(const uint8_t* row, const int32_t* offset) {
        uint32_t v[8];
        for (int q = 0; q < 8; ++q) std::memcpy(&v[q], row + offset[q], 4);
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v));
    }
    static void StoreTap(float* x, Words words, int m) {
        const char z = static_cast<char>(0x80);
        const char b = static_cast<char>(m);
        const char c = static_cast<char>(m + 4);
        const char d = static_cast<char>(m + 8);
        const char e = static_cast<char>(m + 12);
        const __m256i pick = _mm256_setr_epi8(b, z, z, z, c, z, z, z, d, z, z, z, e, z, z, z,  //
                                              b, z, z, z, c, z, z, z, d, z, z, z, e, z, z, z);
        _mm256_store_ps(x, _mm256_cvtepi32_ps(_mm256_shuffle_epi8(words, pick)));
    }

    // Truncation then saturation gives floor clamped to 0..255: the two
    // differ only below 0, where both end at 0.
    static __m128i Bytes8(const F* sums) {
        const __m256i v = _mm256_cvttps_epi32(sums[0]);
        const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        return _mm_packus_epi16(words, words);
    }
};

}  // namespace
}  // namespace avx2

Paths Avx2Paths() { return body::MakePaths<avx2::Traits>(); }

}  // namespace resample
}  // namespace scanband

#endif
