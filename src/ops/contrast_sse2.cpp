// The contrast threshold's loops of the bit route with SSE2 alone, eight
// pixels a vector: the path of an x86-64 processor without SSE4.1. SSE2 is
// in the baseline of every x86-64 processor, so this file needs no switch
// of its own. The operations both 128-bit paths have are in
// contrast_sse_common.h; what SSE4.1 adds (unsigned 16-bit least and
// greatest, byte and word widening, 32-bit products) is made here of SSE2
// operations that give the same lanes.
#include "ops/contrast_paths.h"

#if SCANBAND_CONTRAST_SSE2

#include <emmintrin.h>

#include "ops/contrast_body.h"
#include "ops/contrast_sse_common.h"

namespace scanband {
namespace contrast {
namespace sse2 {
namespace {

struct Traits : Sse128Common {
    static W Bytes(const uint8_t* p) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
    }
    // a − (a ⊖ b) and b + (a ⊖ b), ⊖ the saturating unsigned difference.
    static W Min(W a, W b) { return _mm_sub_epi16(a, _mm_subs_epu16(a, b)); }
    static W Max(W a, W b) { return _mm_add_epi16(b, _mm_subs_epu16(a, b)); }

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

    static D Widen(const uint16_t* p) {
        return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
    }
    // The low 32 bits of each product (the same for signed and unsigned
    // lanes): the even lanes' and the odd lanes' 64-bit products, their
    // low halves put back in order.
    static D MulD(D a, D b) {
        const __m128i even = _mm_mul_epu32(a, b);
        const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
        return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, 0x08), _mm_shuffle_epi32(odd, 0x08));
    }
};

}  // namespace
}  // namespace sse2

Paths Sse2Paths() {
    Paths paths = body::MakePaths<sse2::Traits>();
    paths.planFill = &PlanFill128<sse2::Traits>;
    paths.decide = &Decide128;
    paths.window = &WindowTest128<sse2::Traits>;
    paths.window16 = &WindowTest128Narrow<sse2::Traits>;
    paths.narrowColumns = true;
    paths.smoothRows = &SmoothRows128<sse2::Traits>;
    paths.speckSquares = &SpeckSquares128<sse2::Traits>;
    paths.clearPack = &ClearPack128<sse2::Traits>;
    paths.tileRow = &TileRow128<sse2::Traits, true>;
    return paths;
}

}  // namespace contrast
}  // namespace scanband

#endif
