// The contrast threshold's loops of the bit route with SSE2 alone, eight
// pixels a vector: the path of an x86-64 processor without SSE4.1. SSE2 is
// in the baseline of every x86-64 processor, so this file needs no switch
// of its own; what SSE4.1 adds (unsigned 16-bit least and greatest, byte
// and word widening, 32-bit products) is made of SSE2 operations that give
// the same lanes.
#include "ops/contrast_paths.h"

#if SCANBAND_CONTRAST_SSE2

#include <emmintrin.h>

#include "ops/contrast_body.h"

namespace scanband {
namespace contrast {
namespace sse2 {
namespace {

struct Traits {
    using W = __m128i;
    static constexpr int kLanes = 8;

    static W Load(const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static void Store(uint16_t* p, W v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static W Bytes(const uint8_t* p) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
    }
    static W Set1(int16_t v) { return _mm_set1_epi16(v); }
    static W Add(W a, W b) { return _mm_add_epi16(a, b); }
    // a − (a ⊖ b) and b + (a ⊖ b), ⊖ the saturating unsigned difference.
    static W Min(W a, W b) { return _mm_sub_epi16(a, _mm_subs_epu16(a, b)); }
    static W Max(W a, W b) { return _mm_add_epi16(b, _mm_subs_epu16(a, b)); }
    static W And(W a, W b) { return _mm_and_si128(a, b); }
    static W Or(W a, W b) { return _mm_or_si128(a, b); }
    static W Xor(W a, W b) { return _mm_xor_si128(a, b); }
    static W AndNot(W a, W b) { return _mm_andnot_si128(a, b); }
    static W Greater(W a, W b) { return _mm_cmpgt_epi16(a, b); }

    static uint32_t Mask2(W a, W b) {
        return static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b)));
    }
    // Lanes folded onto lane 0: halves, then quarters, then neighbours.
    static W Fold(W v, W (*pick)(W, W)) {
        v = pick(v, _mm_shuffle_epi32(v, 0x4E));
        v = pick(v, _mm_shuffle_epi32(v, 0xB1));
        return pick(v, _mm_shufflelo_epi16(v, 0xB1));
    }
    static uint16_t Least8(const uint16_t* p) {
        return static_cast<uint16_t>(_mm_extract_epi16(Fold(Load(p), &Min), 0));
    }
    static uint16_t Most8(const uint16_t* p) {
        return static_cast<uint16_t>(_mm_extract_epi16(Fold(Load(p), &Max), 0));
    }

    using D = __m128i;
    static constexpr int kLanesD = 4;
    static D LoadD(const uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static D Widen(const uint16_t* p) {
        return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
    }
    static D SetD(int32_t v) { return _mm_set1_epi32(v); }
    static D AddD(D a, D b) { return _mm_add_epi32(a, b); }
    static D SubD(D a, D b) { return _mm_sub_epi32(a, b); }
    // The low 32 bits of each product (the same for signed and unsigned
    // lanes): the even lanes' and the odd lanes' 64-bit products, their
    // low halves put back in order.
    static D MulD(D a, D b) {
        const __m128i even = _mm_mul_epu32(a, b);
        const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
        return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, 0x08), _mm_shuffle_epi32(odd, 0x08));
    }
    static D GreaterD(D a, D b) { return _mm_cmpgt_epi32(a, b); }
    static uint32_t MaskD(D m) { return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(m))); }
    static D Prefix(D d) {
        d = _mm_add_epi32(d, _mm_slli_si128(d, 4));
        return _mm_add_epi32(d, _mm_slli_si128(d, 8));
    }
    static int32_t Last(D d) { return _mm_cvtsi128_si32(_mm_shuffle_epi32(d, 0xFF)); }
};

}  // namespace
}  // namespace sse2

Paths Sse2Paths() { return body::MakePaths<sse2::Traits>(); }

}  // namespace contrast
}  // namespace scanband

#endif
