// The resampler's driver (tiles, weights, source rows), its scalar loops,
// and the choice of vector path at run time.
#include "ops/resample_kernel.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "ops/resample_paths.h"

#if defined(SCANBAND_RESAMPLE_X86)
#if defined(_MSC_VER)
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#endif

namespace scanband {
namespace resample {

namespace {

// ---------------------------------------------------------------- scalar

void ExpandScalar(const uint8_t* row, const int32_t* offset, int32_t n, const Taps& columns,
                  float* const xs[4]) {
    for (int32_t m = 0; m < 4; ++m) {
        if (!columns.used[m]) continue;
        float* x = xs[m];
        for (int32_t i = 0; i < n; ++i) x[i] = static_cast<float>(row[offset[i] + m]);
    }
}

inline uint8_t ClampedFloor(float sum) {
    const float whole = std::floor(sum);
    if (whole <= 0.0f) return 0;
    if (whole >= 255.0f) return 255;
    return static_cast<uint8_t>(whole);
}

void AccumulateScalar(const float* const x[4][4], const float ry[4], const Taps& rows,
                      const float* const rx[4], const Taps& columns, int32_t n, uint8_t* out) {
    for (int32_t i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (int32_t l = 0; l < 4; ++l) {
            if (!rows.used[l]) continue;
            for (int32_t m = 0; m < 4; ++m) {
                if (!columns.used[m]) continue;
                sum += (x[l][m][i] * ry[l]) * rx[m][i];
            }
        }
        out[i] = ClampedFloor(sum);
    }
}

// ------------------------------------------------------------ processor

#if defined(SCANBAND_RESAMPLE_X86)
struct CpuFeatures {
    bool sse41 = false;
    bool avx2 = false;
};

void Cpuid(uint32_t leaf, uint32_t sub, uint32_t r[4]) {
#if defined(_MSC_VER)
    int v[4];
    __cpuidex(v, static_cast<int>(leaf), static_cast<int>(sub));
    for (int i = 0; i < 4; ++i) r[i] = static_cast<uint32_t>(v[i]);
#else
    __cpuid_count(leaf, sub, r[0], r[1], r[2], r[3]);
#endif
}

uint64_t EnabledStateMask() {
#if defined(_MSC_VER)
    return _xgetbv(0);
#else
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<uint64_t>(hi) << 32) | lo;
#endif
}

CpuFeatures DetectFeatures() {
    CpuFeatures f;
    uint32_t r[4] = {0, 0, 0, 0};
    Cpuid(0, 0, r);
    const uint32_t maxLeaf = r[0];
    if (maxLeaf < 1) return f;
    Cpuid(1, 0, r);
    const uint32_t ecx = r[2];
    const bool ssse3 = (ecx >> 9) & 1;
    f.sse41 = ssse3 && ((ecx >> 19) & 1);
    // AVX registers are usable only if the system saves them on a switch.
    const bool osxsave = (ecx >> 27) & 1;
    const bool avx = (ecx >> 28) & 1;
    if (maxLeaf >= 7 && osxsave && avx && (EnabledStateMask() & 6) == 6) {
        Cpuid(7, 0, r);
        f.avx2 = f.sse41 && ((r[1] >> 5) & 1);
    }
    return f;
}

const CpuFeatures& Features() {
    static const CpuFeatures features = DetectFeatures();
    return features;
}
#endif

Paths PathsFor(Isa isa) {
#if defined(SCANBAND_RESAMPLE_X86)
    if (isa == Isa::kAvx2) return Avx2Paths();
    if (isa == Isa::kSse41) return Sse41Paths();
#else
    (void)isa;
#endif
    return ScalarPaths();
}

// The source index of a floored position, held at `last` (positions never
// go below 0: steps and output indices are not negative).
inline int32_t HeldIndex(float whole, int32_t last) {
    if (!(whole > 0.0f)) return 0;
    if (static_cast<double>(whole) >= static_cast<double>(last)) return last;
    return static_cast<int32_t>(whole);
}

}  // namespace

Paths ScalarPaths() { return Paths{&ExpandScalar, &AccumulateScalar}; }

const char* IsaName(Isa isa) {
    switch (isa) {
        case Isa::kAvx2: return "avx2";
        case Isa::kSse41: return "sse4.1";
        default: return "scalar";
    }
}

bool IsaSupported(Isa isa) {
    switch (isa) {
        case Isa::kScalar: return true;
#if defined(SCANBAND_RESAMPLE_X86)
        case Isa::kSse41: return Features().sse41;
        case Isa::kAvx2: return Features().avx2;
#endif
        default: return false;
    }
}

Isa BestIsa() {
    if (IsaSupported(Isa::kAvx2)) return Isa::kAvx2;
    if (IsaSupported(Isa::kSse41)) return Isa::kSse41;
    return Isa::kScalar;
}

void BorderPlane(const uint8_t* source, int32_t width, int32_t height, uint8_t* bordered) {
    if (width <= 0 || height <= 0) return;
    const size_t w = static_cast<size_t>(width);
    const size_t stride = w + 4;
    for (int32_t r = 0; r < height; ++r) {
        const uint8_t* in = source + static_cast<size_t>(r) * w;
        uint8_t* out = bordered + static_cast<size_t>(r + 2) * stride;
        std::memcpy(out + 2, in, w);
        out[0] = out[1] = in[0];
        out[w + 2] = out[w + 3] = in[w - 1];
    }
    std::memcpy(bordered, bordered + 2 * stride, stride);
    std::memcpy(bordered + stride, bordered + 2 * stride, stride);
    const uint8_t* last = bordered + static_cast<size_t>(height + 1) * stride;
    std::memcpy(bordered + static_cast<size_t>(height + 2) * stride, last, stride);
    std::memcpy(bordered + static_cast<size_t>(height + 3) * stride, last, stride);
}

void ResampleBordered(const uint8_t* bordered, int32_t width, int32_t height, uint8_t* out,
                      int32_t newWidth, int32_t newHeight, float stepX, float stepY, Isa isa) {
    if (width <= 0 || height <= 0 || newWidth <= 0 || newHeight <= 0) return;
    if (!IsaSupported(isa)) isa = Isa::kScalar;
    const Paths paths = PathsFor(isa);
    const size_t stride = static_cast<size_t>(width) + 4;

    // Per tile: where each output column reads (the bordered column of its
    // leftmost tap) and its four column weights; the expanded source rows,
    // four at a time, kept while successive output rows read them.
    alignas(32) int32_t offset[kTileColumns];
    alignas(32) float rx[4][kTileColumns];
    alignas(32) float ring[4][4][kTileColumns];
    const float* const rxRows[4] = {rx[0], rx[1], rx[2], rx[3]};

    for (int32_t k0 = 0; k0 < newWidth; k0 += kTileColumns) {
        const int32_t n = newWidth - k0 < kTileColumns ? newWidth - k0 : kTileColumns;
        const int32_t padded = (n + kLanePad - 1) / kLanePad * kLanePad;
        Taps columns = {{0, 0, 0, 0}};
        for (int32_t i = 0; i < n; ++i) {
            const float x = static_cast<float>(k0 + i) * stepX;
            const float whole = std::floor(x);
            const float g = x - whole;
            offset[i] = HeldIndex(whole, width - 1) + 1;
            for (int32_t m = 0; m < 4; ++m) {
                const float w = Weight(-1.0f * (static_cast<float>(m - 1) - g));
                rx[m][i] = w;
                if (w != 0.0f) columns.used[m] = 1;
            }
        }
        for (int32_t i = n; i < padded; ++i) {
            offset[i] = 1;
            for (int32_t m = 0; m < 4; ++m) rx[m][i] = 0.0f;
        }

        // Source rows run from -1 to height + 1; four consecutive ones
        // fall into four distinct slots.
        int32_t tag[4] = {-2, -2, -2, -2};
        for (int32_t j = 0; j < newHeight; ++j) {
            const float y = static_cast<float>(j) * stepY;
            const float whole = std::floor(y);
            const float f = y - whole;
            const int32_t e = HeldIndex(whole, height - 1);
            float ry[4];
            Taps rows = {{0, 0, 0, 0}};
            const float* x[4][4] = {};
            for (int32_t l = 0; l < 4; ++l) {
                ry[l] = Weight(static_cast<float>(l - 1) - f);
                if (ry[l] == 0.0f) continue;
                rows.used[l] = 1;
                const int32_t r = e + l - 1;
                const int32_t slot = (r + 1) & 3;
                float* const xs[4] = {ring[slot][0], ring[slot][1], ring[slot][2], ring[slot][3]};
                if (tag[slot] != r) {
                    paths.expand(bordered + static_cast<size_t>(r + 2) * stride, offset, padded,
                                 columns, xs);
                    tag[slot] = r;
                }
                for (int32_t m = 0; m < 4; ++m) x[l][m] = xs[m];
            }
            paths.accumulate(x, ry, rows, rxRows, columns, n,
                             out + static_cast<size_t>(j) * static_cast<size_t>(newWidth) +
                                 static_cast<size_t>(k0));
        }
    }
}

}  // namespace resample
}  // namespace scanband
