// The colour-order loops with SSSE3: a run of 16 pixels is three 16-byte
// vectors in and three out, each out vector put together by byte shuffles.
// Built with SSSE3 switched on for this file only, entered only when the
// processor has it.
#include "ops/colour_order_paths.h"

#if SCANBAND_VECTOR_PATHS

#include <tmmintrin.h>

namespace scanband {
namespace colour {

namespace {

__m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
void Store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// A run is loaded whole before any of it is stored, so the swap may work
// in place; and no load reads bytes of a store still in flight.
size_t Swap(const uint8_t* src, uint8_t* dst, size_t pixels) {
    const Picks& k = kSwapPicks;
    const __m128i a1 = Load(k.at[0][1]), a2 = Load(k.at[0][2]);
    const __m128i b0 = Load(k.at[1][0]), b1 = Load(k.at[1][1]), b2 = Load(k.at[1][2]);
    const __m128i c0 = Load(k.at[2][0]), c1 = Load(k.at[2][1]);
    size_t p = 0;
    for (; p + 16 <= pixels; p += 16) {
        const __m128i x = Load(src + 3 * p);
        const __m128i y = Load(src + 3 * p + 16);
        const __m128i z = Load(src + 3 * p + 32);
        const __m128i u = _mm_or_si128(_mm_shuffle_epi8(x, a1), _mm_shuffle_epi8(y, a2));
        const __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(x, b0), _mm_shuffle_epi8(y, b1)),
                                       _mm_shuffle_epi8(z, b2));
        const __m128i w = _mm_or_si128(_mm_shuffle_epi8(y, c0), _mm_shuffle_epi8(z, c1));
        Store(dst + 3 * p, u);
        Store(dst + 3 * p + 16, v);
        Store(dst + 3 * p + 32, w);
    }
    return p;
}

size_t Join(const uint8_t* first, const uint8_t* second, const uint8_t* third, uint8_t* dst,
            size_t pixels) {
    const Picks& k = kJoinPicks;
    __m128i pick[3][3];
    for (int o = 0; o < 3; ++o)
        for (int c = 0; c < 3; ++c) pick[o][c] = Load(k.at[o][c]);
    size_t p = 0;
    for (; p + 16 <= pixels; p += 16) {
        const __m128i x = Load(first + p);
        const __m128i y = Load(second + p);
        const __m128i z = Load(third + p);
        for (int o = 0; o < 3; ++o) {
            Store(dst + 3 * p + 16 * o,
                  _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(x, pick[o][0]), _mm_shuffle_epi8(y, pick[o][1])),
                               _mm_shuffle_epi8(z, pick[o][2])));
        }
    }
    return p;
}

size_t Split(const uint8_t* src, uint8_t* first, uint8_t* second, uint8_t* third, size_t pixels) {
    const Picks& k = kSplitPicks;
    __m128i pick[3][3];
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) pick[c][r] = Load(k.at[c][r]);
    uint8_t* const planes[3] = {first, second, third};
    size_t p = 0;
    for (; p + 16 <= pixels; p += 16) {
        const __m128i x = Load(src + 3 * p);
        const __m128i y = Load(src + 3 * p + 16);
        const __m128i z = Load(src + 3 * p + 32);
        for (int c = 0; c < 3; ++c) {
            Store(planes[c] + p,
                  _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(x, pick[c][0]), _mm_shuffle_epi8(y, pick[c][1])),
                               _mm_shuffle_epi8(z, pick[c][2])));
        }
    }
    return p;
}

}  // namespace

Paths Ssse3Paths() { return Paths{&Swap, &Join, &Split}; }

}  // namespace colour
}  // namespace scanband

#endif
