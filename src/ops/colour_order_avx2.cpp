// The colour-order loops with AVX2: two runs of 16 pixels at a time, 96
// bytes in three 32-byte vectors. Byte shuffles stay within 16-byte lanes,
// so each lane is given the neighbouring blocks it takes bytes from by a
// lane permute (swap) or a broadcast load (join). Built with AVX2 switched
// on for this file only, entered only when the processor and the system
// support it.
#include "ops/colour_order_paths.h"

#if SCANBAND_VECTOR_PATHS

#include <immintrin.h>

namespace scanband {
namespace colour {

namespace {

__m256i Load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
__m256i LoadTwice(const void* p) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(p)));
}
void Store(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

// The picks of blocks o and o2 of a run as the two lanes of one vector.
__m256i Picks2(const Picks& k, int o, int o2, int r) {
    return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(k.at[o2][r]),
                               reinterpret_cast<const __m128i*>(k.at[o][r]));
}

// The picks of the three output vectors of two runs, blocks (0, 1), (2, 3)
// and (4, 5), which are blocks (0, 1), (2, 0) and (1, 2) of a run.
struct PairedPicks {
    __m256i a[3], b[3], c[3];
};
PairedPicks Paired(const Picks& k) {
    PairedPicks p;
    for (int r = 0; r < 3; ++r) {
        p.a[r] = Picks2(k, 0, 1, r);
        p.b[r] = Picks2(k, 2, 0, r);
        p.c[r] = Picks2(k, 1, 2, r);
    }
    return p;
}

__m256i Shuffle3(__m256i x, __m256i px, __m256i y, __m256i py, __m256i z, __m256i pz) {
    return _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(x, px), _mm256_shuffle_epi8(y, py)),
                           _mm256_shuffle_epi8(z, pz));
}

// Blocks 0 to 5 of two runs: vector a holds 0 and 1, b 2 and 3, c 4 and 5.
// Block o reads blocks o - 1, o and o + 1 (never block -1 or 6). All 96
// bytes are loaded before any is stored, so the swap may work in place.
size_t Swap(const uint8_t* src, uint8_t* dst, size_t pixels) {
    const PairedPicks k = Paired(kSwapPicks);
    const __m256i* const pa = k.a;
    const __m256i* const pb = k.b;
    const __m256i* const pc = k.c;
    size_t p = 0;
    for (; p + 32 <= pixels; p += 32) {
        const __m256i a = Load(src + 3 * p);
        const __m256i b = Load(src + 3 * p + 32);
        const __m256i c = Load(src + 3 * p + 64);
        const __m256i ab = _mm256_permute2x128_si256(a, b, 0x21);  // blocks 1, 2
        const __m256i bc = _mm256_permute2x128_si256(b, c, 0x21);  // blocks 3, 4
        const __m256i aa = _mm256_permute2x128_si256(a, a, 0x00);  // blocks 0, 0
        const __m256i cc = _mm256_permute2x128_si256(c, c, 0x11);  // blocks 5, 5
        Store(dst + 3 * p, Shuffle3(aa, pa[0], a, pa[1], ab, pa[2]));
        Store(dst + 3 * p + 32, Shuffle3(ab, pb[0], b, pb[1], bc, pb[2]));
        Store(dst + 3 * p + 64, Shuffle3(bc, pc[0], c, pc[1], cc, pc[2]));
    }
    return p;
}

// Output blocks 0 to 2 take pixels 0 to 15 of the planes, blocks 3 to 5
// pixels 16 to 31; vector b holds blocks 2 and 3, one from each half.
size_t Join(const uint8_t* first, const uint8_t* second, const uint8_t* third, uint8_t* dst,
            size_t pixels) {
    const PairedPicks k = Paired(kJoinPicks);
    const __m256i* const pa = k.a;
    const __m256i* const pb = k.b;
    const __m256i* const pc = k.c;
    const uint8_t* const planes[3] = {first, second, third};
    size_t p = 0;
    for (; p + 32 <= pixels; p += 32) {
        __m256i low[3], both[3], high[3];
        for (int c = 0; c < 3; ++c) {
            low[c] = LoadTwice(planes[c] + p);
            both[c] = Load(planes[c] + p);
            high[c] = LoadTwice(planes[c] + p + 16);
        }
        Store(dst + 3 * p, Shuffle3(low[0], pa[0], low[1], pa[1], low[2], pa[2]));
        Store(dst + 3 * p + 32, Shuffle3(both[0], pb[0], both[1], pb[1], both[2], pb[2]));
        Store(dst + 3 * p + 64, Shuffle3(high[0], pc[0], high[1], pc[1], high[2], pc[2]));
    }
    return p;
}

// Plane bytes 0 to 15 of two runs come from input blocks 0 to 2, bytes 16
// to 31 from blocks 3 to 5: the lanes are paired up as (0, 3), (1, 4) and
// (2, 5), and every lane takes the same picks.
size_t Split(const uint8_t* src, uint8_t* first, uint8_t* second, uint8_t* third, size_t pixels) {
    const Picks& k = kSplitPicks;
    __m256i pick[3][3];
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) pick[c][r] = LoadTwice(k.at[c][r]);
    uint8_t* const planes[3] = {first, second, third};
    size_t p = 0;
    for (; p + 32 <= pixels; p += 32) {
        const __m256i a = Load(src + 3 * p);
        const __m256i b = Load(src + 3 * p + 32);
        const __m256i c = Load(src + 3 * p + 64);
        const __m256i x = _mm256_permute2x128_si256(a, b, 0x30);  // blocks 0, 3
        const __m256i y = _mm256_permute2x128_si256(a, c, 0x21);  // blocks 1, 4
        const __m256i z = _mm256_permute2x128_si256(b, c, 0x30);  // blocks 2, 5
        for (int q = 0; q < 3; ++q)
            Store(planes[q] + p, Shuffle3(x, pick[q][0], y, pick[q][1], z, pick[q][2]));
    }
    return p;
}

}  // namespace

Paths Avx2Paths() { return Paths{&Swap, &Join, &Split}; }

}  // namespace colour
}  // namespace scanband

#endif
