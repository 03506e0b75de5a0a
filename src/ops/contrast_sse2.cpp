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

// The smoothing of the common sizes (kRows rows, half width kAx),
// sixteen pixels a step: each row's sixteen samples loaded at once and
// widened in two halves, rather than eight loaded and widened at a time as
// the traits' Bytes does, and two vectors of sums across them a step. The
// rest (the row's ends, a last part step) as SmoothSized does it.
template <int kRows, int kAx, bool kTiles>
void SmoothSized16(const uint8_t* const* rowsGiven, int32_t width, uint16_t* scratch, uint16_t* sums,
                   uint16_t* least, uint16_t* most) {
    // The row pointers in registers: stores of sums could alias them.
    const uint8_t* rows[kRows];
    for (int32_t r = 0; r < kRows; ++r) rows[r] = rowsGiven[r];
    const __m128i zero = _mm_setzero_si128();
    int32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[0] + x));
        __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
        for (int32_t r = 1; r < kRows; ++r) {
            v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + x));
            lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(v, zero));
            hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(v, zero));
        }
        Traits::Store(scratch + x, lo);
        Traits::Store(scratch + x + 8, hi);
    }
    for (; x < width; ++x) {
        uint32_t a = 0;
        for (int32_t r = 0; r < kRows; ++r) a += rows[r][x];
        scratch[x] = static_cast<uint16_t>(a);
    }
    auto across = [&](int32_t at) {
        __m128i acc = Traits::Load(scratch + at - kAx);
        for (int32_t k = 1; k <= 2 * kAx; ++k) acc = _mm_add_epi16(acc, Traits::Load(scratch + at - kAx + k));
        Traits::Store(sums + at, acc);
        if (kTiles) {
            Traits::Store(least + at, Traits::Min(Traits::Load(least + at), acc));
            Traits::Store(most + at, Traits::Max(Traits::Load(most + at), acc));
        }
    };
    auto one = [&](int32_t at) {
        uint32_t sum = 0;
        for (int32_t c = at - kAx; c <= at + kAx; ++c) sum += scratch[std::clamp(c, 0, width - 1)];
        sums[at] = static_cast<uint16_t>(sum);
        if (kTiles) {
            least[at] = std::min(least[at], sums[at]);
            most[at] = std::max(most[at], sums[at]);
        }
    };
    // Columns [x − kAx, x + kAx] lie in the row for x in [m0, m1).
    const int32_t m0 = std::min(kAx, width), m1 = std::max(width - kAx, m0);
    for (x = 0; x < m0; ++x) one(x);
    for (; x + 16 <= m1; x += 16) {
        across(x);
        across(x + 8);
    }
    if (x + 8 <= m1) {
        across(x);
        x += 8;
    }
    for (; x < width; ++x) one(x);
}

void SmoothTiles16(const uint8_t* const* rows, int32_t smoothY, int32_t width, int32_t smoothX,
                   uint16_t* scratch, uint16_t* sums, uint16_t* least, uint16_t* most) {
    if (width <= 0) return;
    const bool tiles = least != nullptr;
    if (smoothY == 1 && smoothX == 1)
        return (tiles ? &SmoothSized16<3, 1, true> : &SmoothSized16<3, 1, false>)(rows, width, scratch, sums, least, most);
    if (smoothY == 2 && smoothX == 2)
        return (tiles ? &SmoothSized16<5, 2, true> : &SmoothSized16<5, 2, false>)(rows, width, scratch, sums, least, most);
    body::SmoothTiles<Traits>(rows, smoothY, width, smoothX, scratch, sums, least, most);
}

void Smooth16(const uint8_t* const* rows, int32_t smoothY, int32_t width, int32_t smoothX, uint16_t* scratch,
              uint16_t* sums) {
    SmoothTiles16(rows, smoothY, width, smoothX, scratch, sums, nullptr, nullptr);
}

}  // namespace
}  // namespace sse2

Paths Sse2Paths() {
    Paths paths = body::MakePaths<sse2::Traits>();
    paths.smooth = &sse2::Smooth16;
    paths.smoothTiles = &sse2::SmoothTiles16;
    paths.planFill = &PlanFill128<sse2::Traits>;
    paths.decide = &Decide128;
    paths.window = &WindowTest128<sse2::Traits>;
    return paths;
}

}  // namespace contrast
}  // namespace scanband

#endif
