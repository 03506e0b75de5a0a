// The resampler's vector loops with SSSE3 and SSE4.1, four output columns a
// vector: the traits the loops of resample_body.h are written over. Built
// with those instruction sets switched on for this file only, and entered
// only when the processor has them.
#include "ops/resample_paths.h"

#if SCANBAND_RESAMPLE_VECTOR

#include <smmintrin.h>

#include <cstring>

#include "ops/resample_body.h"

namespace scanband {
namespace resample {
namespace sse41 {
namespace {

struct Traits {
    using F = __m128;
    static constexpr int kLanes = 4;

    static F Zero() { return _mm_setzero_ps(); }
    static F Set1(float v) { return _mm_set1_ps(v); }
    static F Load(const float* p) { return _mm_load_ps(p); }
    static F LoadU(const float* p) { return _mm_loadu_ps(p); }
    static void Store(float* p, F v) { _mm_store_ps(p, v); }
    static F Add(F a, F b) { return _mm_add_ps(a, b); }
    static F Sub(F a, F b) { return _mm_sub_ps(a, b); }
    static F Mul(F a, F b) { return _mm_mul_ps(a, b); }

    static F PositiveCube(F u) {
        const __m128d lo = _mm_cvtps_pd(u);
        const __m128d hi = _mm_cvtps_pd(_mm_movehl_ps(u, u));
        const __m128 cube = _mm_movelh_ps(_mm_cvtpd_ps(_mm_mul_pd(_mm_mul_pd(lo, lo), lo)),
                                          _mm_cvtpd_ps(_mm_mul_pd(_mm_mul_pd(hi, hi), hi)));
        return _mm_and_ps(_mm_cmpgt_ps(u, _mm_setzero_ps()), cube);
    }

    static void StoreBytes8(float* x, __m128i bytes) {
        _mm_store_ps(x, _mm_cvtepi32_ps(_mm_cvtepu8_epi32(bytes)));
        _mm_store_ps(x + 4, _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_srli_si128(bytes, 4))));
    }

    struct Words {
        __m128i lo, hi;
    };
    static Words FourBytesAt(const uint8_t* row, const int32_t* offset) {
        uint32_t v[8];
        for (int q = 0; q < 8; ++q) std::memcpy(&v[q], row + offset[q], 4);
        return Words{_mm_loadu_si128(reinterpret_cast<const __m128i*>(v)),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 4))};
    }
    static void StoreTap(float* x, Words words, int m) {
        const char z = static_cast<char>(0x80);
        const char b = static_cast<char>(m);
        const __m128i pick = _mm_setr_epi8(b, z, z, z, static_cast<char>(b + 4), z, z, z,
                                           static_cast<char>(b + 8), z, z, z, static_cast<char>(b + 12), z, z, z);
        _mm_store_ps(x, _mm_cvtepi32_ps(_mm_shuffle_epi8(words.lo, pick)));
        _mm_store_ps(x + 4, _mm_cvtepi32_ps(_mm_shuffle_epi8(words.hi, pick)));
    }

    // Truncation then saturation gives floor clamped to 0..255: the two
    // differ only below 0, where both end at 0.
    static __m128i Bytes8(const F* sums) {
        const __m128i words = _mm_packs_epi32(_mm_cvttps_epi32(sums[0]), _mm_cvttps_epi32(sums[1]));
        return _mm_packus_epi16(words, words);
    }
};

}  // namespace
}  // namespace sse41

Paths Sse41Paths() { return body::MakePaths<sse41::Traits>(); }

}  // namespace resample
}  // namespace scanband

#endif
