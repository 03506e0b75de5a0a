// The contrast threshold's 128-bit traits that SSE2 and SSE4.1 share: the
// operations SSE2 has already. Each of contrast_sse2.cpp and
// contrast_sse41.cpp derives its traits from these and adds what it makes
// its own way (widening, unsigned least and greatest, 32-bit products). The
// traits live in an unnamed namespace, so each file compiles its own copy
// for its own instruction set and no copy is shared between them.
#pragma once

#include <emmintrin.h>

#include <cstdint>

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

}  // namespace
}  // namespace contrast
}  // namespace scanband
