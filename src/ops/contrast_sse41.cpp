// The contrast threshold's loops of the bit route with SSE4.1, eight pixels
// a vector: the traits the loops of contrast_body.h are written over. Built
// with that instruction set switched on for this file only, and entered
// only when the processor has it.
#include "ops/contrast_paths.h"

#if SCANBAND_VECTOR_PATHS

#include <smmintrin.h>

#include "ops/contrast_body.h"

namespace scanband {
namespace contrast {
namespace sse41 {
namespace {

struct Traits {
    using W = __m128i;
    static constexpr int kLanes = 8;

    static W Load(const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static void Store(uint16_t* p, W v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static W Bytes(const uint8_t* p) {
        return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    }
    static W Set1(int16_t v) { return _mm_set1_epi16(v); }
    static W Add(W a, W b) { return _mm_add_epi16(a, b); }
    static W Min(W a, W b) { return _mm_min_epu16(a, b); }
    static W Max(W a, W b) { return _mm_max_epu16(a, b); }
    static W And(W a, W b) { return _mm_and_si128(a, b); }
    static W Or(W a, W b) { return _mm_or_si128(a, b); }
    static W Xor(W a, W b) { return _mm_xor_si128(a, b); }
    static W AndNot(W a, W b) { return _mm_andnot_si128(a, b); }
    static W Greater(W a, W b) { return _mm_cmpgt_epi16(a, b); }

    static uint32_t Mask2(W a, W b) {
        return static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b)));
    }
    static uint16_t Least8(const uint16_t* p) {
        return static_cast<uint16_t>(
            _mm_extract_epi16(_mm_minpos_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), 0));
    }
    static uint16_t Most8(const uint16_t* p) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        return static_cast<uint16_t>(
            0xFFFF - _mm_extract_epi16(_mm_minpos_epu16(_mm_xor_si128(v, _mm_set1_epi16(-1))), 0));
    }

    using D = __m128i;
    static constexpr int kLanesD = 4;
    static D LoadD(const uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static D Widen(const uint16_t* p) {
        return _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    }
    static D SetD(int32_t v) { return _mm_set1_epi32(v); }
    static D AddD(D a, D b) { return _mm_add_epi32(a, b); }
    static D SubD(D a, D b) { return _mm_sub_epi32(a, b); }
    static D MulD(D a, D b) { return _mm_mullo_epi32(a, b); }
    static D GreaterD(D a, D b) { return _mm_cmpgt_epi32(a, b); }
    static uint32_t MaskD(D m) { return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(m))); }
    static D Prefix(D d) {
        d = _mm_add_epi32(d, _mm_slli_si128(d, 4));
        return _mm_add_epi32(d, _mm_slli_si128(d, 8));
    }
    static int32_t Last(D d) { return _mm_cvtsi128_si32(_mm_shuffle_epi32(d, 0xFF)); }
};

}  // namespace
}  // namespace sse41

Paths Sse41Paths() { return body::MakePaths<sse41::Traits>(); }

}  // namespace contrast
}  // namespace scanband

#endif
