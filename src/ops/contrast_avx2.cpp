// The contrast threshold's loops of the bit route with AVX2, sixteen pixels
// a vector: the traits the loops of contrast_body.h are written over. Built
// with that instruction set switched on for this file only, and entered
// only when the processor has it.
#include "ops/contrast_paths.h"

#if SCANBAND_VECTOR_PATHS

#include <immintrin.h>

#include "ops/contrast_body.h"

namespace scanband {
namespace contrast {
namespace avx2 {
namespace {

struct Traits {
    using W = __m256i;
    static constexpr int kLanes = 16;

    static W Load(const uint16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void Store(uint16_t* p, W v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static W Bytes(const uint8_t* p) {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    static W Set1(int16_t v) { return _mm256_set1_epi16(v); }
    static W Add(W a, W b) { return _mm256_add_epi16(a, b); }
    static W Min(W a, W b) { return _mm256_min_epu16(a, b); }
    static W Max(W a, W b) { return _mm256_max_epu16(a, b); }
    static W And(W a, W b) { return _mm256_and_si256(a, b); }
    static W Or(W a, W b) { return _mm256_or_si256(a, b); }
    static W Xor(W a, W b) { return _mm256_xor_si256(a, b); }
    static W AndNot(W a, W b) { return _mm256_andnot_si256(a, b); }
    static W Greater(W a, W b) { return _mm256_cmpgt_epi16(a, b); }

    // The pack interleaves the two by 128-bit halves: a's low, b's low,
    // a's high, b's high; the permute puts a's halves before b's.
    static uint32_t Mask2(W a, W b) {
        return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_permute4x64_epi64(_mm256_packs_epi16(a, b), 0xD8)));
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

    using D = __m256i;
    static constexpr int kLanesD = 8;
    static D LoadD(const uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static D Widen(const uint16_t* p) {
        return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    static D SetD(int32_t v) { return _mm256_set1_epi32(v); }
    static D AddD(D a, D b) { return _mm256_add_epi32(a, b); }
    static D SubD(D a, D b) { return _mm256_sub_epi32(a, b); }
    static D MulD(D a, D b) { return _mm256_mullo_epi32(a, b); }
    static D GreaterD(D a, D b) { return _mm256_cmpgt_epi32(a, b); }
    static uint32_t MaskD(D m) { return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(m))); }
    // Within each half, then the low half's total into the high half.
    static D Prefix(D d) {
        d = _mm256_add_epi32(d, _mm256_slli_si256(d, 4));
        d = _mm256_add_epi32(d, _mm256_slli_si256(d, 8));
        const __m256i lowTotal = _mm256_shuffle_epi32(d, 0xFF);
        return _mm256_add_epi32(d, _mm256_permute2x128_si256(lowTotal, lowTotal, 0x08));
    }
    static int32_t Last(D d) { return _mm256_extract_epi32(d, 7); }
};

}  // namespace
}  // namespace avx2

Paths Avx2Paths() { return body::MakePaths<avx2::Traits>(); }

}  // namespace contrast
}  // namespace scanband

#endif
