// The bi-level kernels' loops with SSE2, eight rows of error diffusion at
// once, four column sums a vector: the traits the loops of binarize_body.h
// are written over. SSE2 is in the baseline of every x86-64 processor, so
// this file needs no switch of its own; elsewhere it is empty.
#include "ops/binarize_paths.h"

#if SCANBAND_BINARIZE_SSE2

#include <emmintrin.h>

#include <cstring>

#include "ops/binarize_body.h"

namespace scanband {
namespace binarize {
namespace sse2 {
namespace {

__m128i LoadU(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
void StoreU(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

struct Traits {
    using W = __m128i;
    static constexpr int32_t kRows = 8;
    static constexpr int32_t kLag = 0;

    static W Zero() { return _mm_setzero_si128(); }
    static W Set1(int32_t v) { return _mm_set1_epi16(static_cast<int16_t>(v)); }
    static W Add(W a, W b) { return _mm_add_epi16(a, b); }
    static W Sub(W a, W b) { return _mm_sub_epi16(a, b); }
    static W And(W a, W b) { return _mm_and_si128(a, b); }
    static W Or(W a, W b) { return _mm_or_si128(a, b); }
    static W AndNot(W a, W b) { return _mm_andnot_si128(a, b); }
    static W Min(W a, W b) { return _mm_min_epi16(a, b); }
    static W Max(W a, W b) { return _mm_max_epi16(a, b); }
    static W Greater(W a, W b) { return _mm_cmpgt_epi16(a, b); }
    static W MulHi(W a, W b) { return _mm_mulhi_epi16(a, b); }
    static W Times16(W a) { return _mm_slli_epi16(a, 4); }
    static W Div16(W a) { return _mm_srai_epi16(a, 4); }
    static W Up(W a) { return _mm_slli_si128(a, 2); }
    static W Down(W a) { return _mm_srli_si128(a, 2); }
    static W FirstLanes() { return _mm_setr_epi16(-1, 0, 0, 0, 0, 0, 0, 0); }
    static W PutLast(W out, W v) {
        return _mm_or_si128(_mm_srli_si128(out, 2), _mm_and_si128(v, _mm_setr_epi16(0, 0, 0, 0, 0, 0, 0, -1)));
    }
    static W Load16(const int16_t* p) { return LoadU(p); }
    static void Store16(int16_t* p, W v) { StoreU(p, v); }
    static W Above(const int32_t* error) { return _mm_packs_epi32(LoadU(error), LoadU(error + 4)); }
    static void Below(int32_t* error, W out) {
        // Each lane sign-extended to 32 bits.
        StoreU(error, _mm_srai_epi32(_mm_unpacklo_epi16(out, out), 16));
        StoreU(error + 4, _mm_srai_epi32(_mm_unpackhi_epi16(out, out), 16));
    }
    static void LaneBytes(W d, uint8_t* bytes) {
        const __m128i align = _mm_setr_epi16(1, 4, 16, 64, 1, 4, 16, 64);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes),
                         _mm_packus_epi16(_mm_srli_epi16(_mm_mullo_epi16(d, align), 8), _mm_setzero_si128()));
    }
    // out[j] lane k = m[k][j], for j < 8.
    static void Transpose(const uint8_t* const* m, W* out) {
        __m128i r[8];
        for (int k = 0; k < 8; ++k) r[k] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(m[k]));
        const __m128i zero = _mm_setzero_si128();
        const __m128i a0 = _mm_unpacklo_epi8(r[0], r[1]), a1 = _mm_unpacklo_epi8(r[2], r[3]);
        const __m128i a2 = _mm_unpacklo_epi8(r[4], r[5]), a3 = _mm_unpacklo_epi8(r[6], r[7]);
        const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
        const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
        const __m128i c[4] = {_mm_unpacklo_epi32(b0, b2), _mm_unpackhi_epi32(b0, b2),
                              _mm_unpacklo_epi32(b1, b3), _mm_unpackhi_epi32(b1, b3)};
        for (int j = 0; j < 4; ++j) {
            out[2 * j] = _mm_unpacklo_epi8(c[j], zero);
            out[2 * j + 1] = _mm_unpackhi_epi8(c[j], zero);
        }
    }

    using D = __m128i;
    static constexpr int32_t kLanesD = 4;
    static D LoadD(const uint32_t* p) { return LoadU(p); }
    static void StoreD(uint32_t* p, D v) { StoreU(p, v); }
    static D AddD(D a, D b) { return _mm_add_epi32(a, b); }
    static D SubD(D a, D b) { return _mm_sub_epi32(a, b); }
    static D WidenD(const uint8_t* p) {
        int32_t four;
        std::memcpy(&four, p, 4);
        const __m128i zero = _mm_setzero_si128();
        return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero), zero);
    }
};

// ReplaceRow sixteen columns a step: the two rows' samples interleaved as
// bytes (added, removed) and widened to 16-bit pairs, each pair's
// difference one multiply-add into the sums' 32-bit lanes (rather than
// each row widened, subtracted, and the difference sign-extended).
void ReplaceRow16(const uint8_t* removed, const uint8_t* added, uint32_t* columnSums, int32_t width) {
    const __m128i zero = _mm_setzero_si128(), plusMinus = _mm_set1_epi32(-0xFFFF);
    int32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i a = LoadU(added + x), r = LoadU(removed + x);
        const __m128i pairs[2] = {_mm_unpacklo_epi8(a, r), _mm_unpackhi_epi8(a, r)};
        for (int32_t k = 0; k < 2; ++k) {
            uint32_t* at = columnSums + x + 8 * k;
            const __m128i low = _mm_madd_epi16(_mm_unpacklo_epi8(pairs[k], zero), plusMinus);
            const __m128i high = _mm_madd_epi16(_mm_unpackhi_epi8(pairs[k], zero), plusMinus);
            StoreU(at, _mm_add_epi32(LoadU(at), low));
            StoreU(at + 4, _mm_add_epi32(LoadU(at + 4), high));
        }
    }
    body::ReplaceRow<Traits>(removed + x, added + x, columnSums + x, width - x);
}

}  // namespace
}  // namespace sse2

Paths Sse2Paths() {
    Paths paths = body::MakePaths<sse2::Traits>();
    paths.replaceRow = &sse2::ReplaceRow16;
    return paths;
}

}  // namespace binarize
}  // namespace scanband

#endif
