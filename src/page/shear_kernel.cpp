// The shears' taps (see shear_kernel.h).
#include "page/shear_kernel.h"

#include <algorithm>
#include <cmath>

#include "page/shear_paths.h"

namespace scanband {
namespace page {

namespace {

// Catmull-Rom weights in 4096ths for 256 phases between two samples.
struct Table {
    // 257 rows, not 256, because phase 256 is valid too: it gives 0, 0, 4096, 0, the third tap
    // alone.
    int16_t w[257][4];
    Table() {
        for (int p = 0; p <= 256; ++p) {
            const double f = p / 256.0;
            const double v[4] = {(-f * f * f + 2 * f * f - f) / 2, (3 * f * f * f - 5 * f * f + 2) / 2,
                                 (-3 * f * f * f + 4 * f * f + f) / 2, (f * f * f - f * f) / 2};
            int sum = 0;
            for (int k = 0; k < 4; ++k) {
                w[p][k] = static_cast<int16_t>(std::lround(v[k] * 4096));
                sum += w[p][k];
            }
            // Rounding each weight can leave the sum off 4096; the second tap absorbs the
            // difference, so four equal samples come out unchanged.
            w[p][1] = static_cast<int16_t>(w[p][1] + 4096 - sum);
        }
    }
};

// The shift rounds down, so a negative weight still has a low part of 0 to 63: -100 splits into -2
// and 28. The high part wraps to unsigned, and the sums stay right modulo 65536.
inline uint16_t High(int32_t w) { return static_cast<uint16_t>(w >> 6); }
inline uint16_t Low(int32_t w) { return static_cast<uint16_t>(w & 63); }

inline uint8_t Taps(uint16_t hi, uint16_t lo) {
    // The signed cast recovers negative sums: at phase 128 (-256, 2304, 2304, -256), samples 255,
    // 0, 0, 255 give hi = -2040, then -2008 >> 6 = -32, clamped to 0.
    const int16_t v = static_cast<int16_t>(static_cast<int16_t>(hi + (lo >> 6) + 32) >> 6);
    return static_cast<uint8_t>(std::min<int16_t>(std::max<int16_t>(v, 0), 255));
}

}  // namespace

const int16_t* CubicWeights(int32_t phase) {
    // Built once, on the first call; the returned pointer stays valid until the program ends. The
    // phase indexes directly, so callers keep it within 0 to 256.
    static const Table table;
    return table.w[phase];
}

void CubicTaps(const uint8_t* __restrict r0, const uint8_t* __restrict r1, const uint8_t* __restrict r2,
               const uint8_t* __restrict r3, const int16_t* __restrict w0, const int16_t* __restrict w1,
               const int16_t* __restrict w2, const int16_t* __restrict w3, uint8_t* __restrict d, ptrdiff_t n,
               Isa isa) {
    ptrdiff_t i = 0;
#if SCANBAND_VECTOR_PATHS
    if (isa == Isa::kAvx2) i = CubicTapsAvx2(r0, r1, r2, r3, w0, w1, w2, w3, d, n);
#else
    (void)isa;
#endif
    // Takes up where the vector loop stopped: with n = 100 that did 96 samples, leaving 4. On the
    // plain path i is still 0.
    for (; i < n; ++i) {
        const uint16_t h = static_cast<uint16_t>(High(w0[i]) * r0[i] + High(w1[i]) * r1[i] + High(w2[i]) * r2[i] +
                                                 High(w3[i]) * r3[i]);
        const uint16_t l = static_cast<uint16_t>(Low(w0[i]) * r0[i] + Low(w1[i]) * r1[i] + Low(w2[i]) * r2[i] +
                                                 Low(w3[i]) * r3[i]);
        d[i] = Taps(h, l);
    }
}

void CubicTapsFixed(const uint8_t* __restrict r0, const uint8_t* __restrict r1, const uint8_t* __restrict r2,
                    const uint8_t* __restrict r3, const int16_t w[4], uint8_t* __restrict d, ptrdiff_t n, Isa isa) {
    ptrdiff_t i = 0;
#if SCANBAND_VECTOR_PATHS
    if (isa == Isa::kAvx2) i = CubicTapsFixedAvx2(r0, r1, r2, r3, w, d, n);
#else
    (void)isa;
#endif
    // The weights are the same for every sample, so they are split once, ahead of the loop.
    const uint16_t h0 = High(w[0]), h1 = High(w[1]), h2 = High(w[2]), h3 = High(w[3]);
    const uint16_t l0 = Low(w[0]), l1 = Low(w[1]), l2 = Low(w[2]), l3 = Low(w[3]);
    for (; i < n; ++i) {
        const uint16_t h = static_cast<uint16_t>(h0 * r0[i] + h1 * r1[i] + h2 * r2[i] + h3 * r3[i]);
        const uint16_t l = static_cast<uint16_t>(l0 * r0[i] + l1 * r1[i] + l2 * r2[i] + l3 * r3[i]);
        d[i] = Taps(h, l);
    }
}

}  // namespace page
}  // namespace scanband
