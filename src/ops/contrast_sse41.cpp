// The contrast threshold's loops of the bit route with SSE4.1, eight pixels
// a vector: the traits the loops of contrast_body.h are written over (those
// SSE2 has already in contrast_sse_common.h, SSE4.1's own here). Built
// with that instruction set switched on for this file only, and entered
// only when the processor has it.
#include "ops/contrast_paths.h"

#if SCANBAND_VECTOR_PATHS

#include <smmintrin.h>

#include "ops/contrast_body.h"
#include "ops/contrast_sse_common.h"

namespace scanband {
namespace contrast {
namespace sse41 {
namespace {

struct Traits : Sse128Common {
    static W Bytes(const uint8_t* p) {
        return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    }
    static W Min(W a, W b) { return _mm_min_epu16(a, b); }
    static W Max(W a, W b) { return _mm_max_epu16(a, b); }

    static uint16_t Least8(const uint16_t* p) {
        return static_cast<uint16_t>(
            _mm_extract_epi16(_mm_minpos_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), 0));
    }
    static uint16_t Most8(const uint16_t* p) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        return static_cast<uint16_t>(
            0xFFFF - _mm_extract_epi16(_mm_minpos_epu16(_mm_xor_si128(v, _mm_set1_epi16(-1))), 0));
    }

    static D Widen(const uint16_t* p) {
        return _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    }
    static D MulD(D a, D b) { return _mm_mullo_epi32(a, b); }
};

}  // namespace
}  // namespace sse41

Paths Sse41Paths() {
    Paths paths = body::MakePaths<sse41::Traits>();
    paths.planFill = &PlanFill128<sse41::Traits>;
    paths.decide = &Decide128;
    paths.window = &WindowTest128<sse41::Traits>;
    paths.window16 = &WindowTest128Narrow<sse41::Traits>;
    paths.speckSquares = &SpeckSquares128<sse41::Traits>;
    paths.clearPack = &ClearPack128<sse41::Traits>;
    paths.tileRow = &TileRow128<sse41::Traits, false>;
    paths.narrowColumns = true;
    return paths;
}

}  // namespace contrast
}  // namespace scanband

#endif
