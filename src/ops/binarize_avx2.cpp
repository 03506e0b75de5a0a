// The bi-level kernels' loops with AVX2, sixteen rows of error diffusion
// at once, eight column sums a vector: the traits the loops of
// binarize_body.h are written over. Built with AVX2 switched on for this
// file only, and entered only when the processor and the system support it.
#include "ops/binarize_paths.h"

#if SCANBAND_VECTOR_PATHS

#include <immintrin.h>

#include "ops/binarize_body.h"

namespace scanband {
namespace binarize {
namespace avx2 {
namespace {

// Unaligned, since the error row is entered at offsets such as t0 − 15 and the chunk's byte arrays
// are aligned to 16 bytes only.
__m256i LoadU(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
void StoreU(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
__m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

// The byte shifts, unpacks and packs used here work within each 128-bit half, which is what gives
// the two halves of eight lanes.
struct Traits {
    using W = __m256i;
    static constexpr int32_t kRows = 16;
    // Has to be a multiple of 8, so that the second half's output still falls on whole bytes. In
    // chunk t0 row 8 reads error[t0 − 24] to error[t0 − 17], the last of which row 7 stored in
    // chunk t0 − 8. With 16 it would need cells that are stored only at the end of its own chunk.
    static constexpr int32_t kLag = 24;

    static W Zero() { return _mm256_setzero_si256(); }
    static W Set1(int32_t v) { return _mm256_set1_epi16(static_cast<int16_t>(v)); }
    static W Add(W a, W b) { return _mm256_add_epi16(a, b); }
    static W Sub(W a, W b) { return _mm256_sub_epi16(a, b); }
    static W And(W a, W b) { return _mm256_and_si256(a, b); }
    static W Or(W a, W b) { return _mm256_or_si256(a, b); }
    static W AndNot(W a, W b) { return _mm256_andnot_si256(a, b); }
    static W Min(W a, W b) { return _mm256_min_epi16(a, b); }
    static W Max(W a, W b) { return _mm256_max_epi16(a, b); }
    static W Greater(W a, W b) { return _mm256_cmpgt_epi16(a, b); }
    static W MulHi(W a, W b) { return _mm256_mulhi_epi16(a, b); }
    static W Times16(W a) { return _mm256_slli_epi16(a, 4); }
    static W Div16(W a) { return _mm256_srai_epi16(a, 4); }
    // Nothing crosses from lane 7 to lane 8: row 8 gets row 7's shares through the error row
    // alone.
    static W Up(W a) { return _mm256_slli_si256(a, 2); }
    static W Down(W a) { return _mm256_srli_si256(a, 2); }
    static W FirstLanes() { return _mm256_setr_epi16(-1, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0); }
    // The blend mask repeats for both halves. After eight calls the value put in first has reached
    // lane 0, so lanes run in step order.
    static W PutLast(W out, W v) { return _mm256_blend_epi16(_mm256_srli_si256(out, 2), v, 0x80); }
    static W Load16(const int16_t* p) { return LoadU(p); }
    static void Store16(int16_t* p, W v) { StoreU(p, v); }
    static W Above(const int32_t* error) {
        const __m256i a = LoadU(error), b = LoadU(error - kLag);
        // The pack interleaves by half, so the permutes first pair the low quarters of a and b,
        // then the high ones; lanes 0 to 7 then come from a, 8 to 15 from b.
        return _mm256_packs_epi32(_mm256_permute2x128_si256(a, b, 0x20), _mm256_permute2x128_si256(a, b, 0x31));
    }
    static void Below(int32_t* error, W out) {
        StoreU(error, _mm256_cvtepi16_epi32(_mm256_castsi256_si128(out)));
        StoreU(error - kLag, _mm256_cvtepi16_epi32(_mm256_extracti128_si256(out, 1)));
    }
    static void LaneBytes(W d, uint8_t* bytes) {
        const __m256i align = _mm256_setr_epi16(1, 4, 16, 64, 1, 4, 16, 64, 1, 4, 16, 64, 1, 4, 16, 64);
        // Multiplying by 4^(k mod 4) stands in for a shift count per lane. After the shift by 8 no
        // lane exceeds 255, so the pack never saturates.
        const __m256i packed =
            _mm256_packus_epi16(_mm256_srli_epi16(_mm256_mullo_epi16(d, align), 8), _mm256_setzero_si256());
        _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes), _mm256_castsi256_si128(packed));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + 8), _mm256_extracti128_si256(packed, 1));
    }
    // out[j] lane k = m[k][j] (k < 8 in the low half, k ≥ 8 in the high
    // half), for j < 8.
    static void Transpose(const uint8_t* const* m, W* out) {
        __m256i r[8];
        for (int k = 0; k < 8; ++k) {
            // Rows k and k + 8 share a register, so one pass transposes both 8 × 8 blocks.
            r[k] = _mm256_inserti128_si256(_mm256_castsi128_si256(Load8(m[k])), Load8(m[k + 8]), 1);
        }
        const __m256i zero = _mm256_setzero_si256();
        const __m256i a0 = _mm256_unpacklo_epi8(r[0], r[1]), a1 = _mm256_unpacklo_epi8(r[2], r[3]);
        const __m256i a2 = _mm256_unpacklo_epi8(r[4], r[5]), a3 = _mm256_unpacklo_epi8(r[6], r[7]);
        const __m256i b0 = _mm256_unpacklo_epi16(a0, a1), b1 = _mm256_unpackhi_epi16(a0, a1);
        const __m256i b2 = _mm256_unpacklo_epi16(a2, a3), b3 = _mm256_unpackhi_epi16(a2, a3);
        // c[j] holds columns 2j and 2j + 1, eight rows each; zero-extending them keeps a 0xFF mask
        // byte positive for the signed compare.
        const __m256i c[4] = {_mm256_unpacklo_epi32(b0, b2), _mm256_unpackhi_epi32(b0, b2),
                              _mm256_unpacklo_epi32(b1, b3), _mm256_unpackhi_epi32(b1, b3)};
        for (int j = 0; j < 4; ++j) {
            out[2 * j] = _mm256_unpacklo_epi8(c[j], zero);
            out[2 * j + 1] = _mm256_unpackhi_epi8(c[j], zero);
        }
    }

    using D = __m256i;
    static constexpr int32_t kLanesD = 8;
    static D LoadD(const uint32_t* p) { return LoadU(p); }
    static void StoreD(uint32_t* p, D v) { StoreU(p, v); }
    static D AddD(D a, D b) { return _mm256_add_epi32(a, b); }
    static D SubD(D a, D b) { return _mm256_sub_epi32(a, b); }
    // Reads just eight bytes, so the last full step stays within the row.
    static D WidenD(const uint8_t* p) { return _mm256_cvtepu8_epi32(Load8(p)); }
};

}  // namespace
}  // namespace avx2

Paths Avx2Paths() { return body::MakePaths<avx2::Traits>(); }

}  // namespace binarize
}  // namespace scanband

#endif
