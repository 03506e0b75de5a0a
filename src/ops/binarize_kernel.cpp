// Error diffusion and column sums kernels (see binarize_kernel.h): the
// plain loops, and the choice of each call's path.
#include "ops/binarize_kernel.h"

#include <algorithm>

#include "ops/binarize_body.h"
#include "ops/binarize_paths.h"
#include "ops/threshold_kernel.h"

namespace scanband {

namespace {

using binarize::kHalf;
using binarize::kHeldLimit;
using binarize::kWhite;

// The diffusion works in sixteenths of a gray level (binarize_paths.h).
// floor(k × v / 16) = ((k × (v + kBias)) >> 4) − k × kBias / 16 for
// v > −kBias, with a non-negative operand for the shift.
constexpr int32_t kBias = 1 << 16;
constexpr int32_t kBias16 = kBias / 16;

inline int32_t Held(int32_t e) { return std::clamp(e, -kHeldLimit, kHeldLimit); }

// Floyd-Steinberg, pixel by pixel. A pixel's value v (in sixteenths) is its
// sample plus what it has received; it is white from 127.5 up, and its error
// e = v − 255 × white goes floor(7e/16) to the right, floor(3e/16) below
// left, floor(e/16) below right and the rest below, so no error is lost
// inside the page; shares that would leave the page are dropped. Since
// 7 × 4080, 3 × 4080 and 4080 are multiples of 16, floor(k × e / 16) is
// floor(k × v / 16) − k × 255 × white: the shares follow from v and the
// decision side by side.
struct Shares {
    int32_t white, right, belowLeft, below, belowRight;
};
inline Shares Diffuse(int32_t v) {
    const int32_t white = v >= kHalf;
    const int32_t e = v - white * kWhite;
    const int32_t u = e + kBias;
    const int32_t right = ((7 * u) >> 4) - 7 * kBias16;
    const int32_t belowLeft = ((3 * u) >> 4) - 3 * kBias16;
    const int32_t belowRight = (u >> 4) - kBias16;
    return {white, right, belowLeft, e - right - belowLeft - belowRight, belowRight};
}

// One row. error[x] holds what pixel x receives from the row above; it is
// replaced, as the row goes, by what pixel x of the next row receives.
void DiffuseRow(const uint8_t* __restrict row, int32_t* __restrict error, int32_t w, int32_t margin,
                uint8_t* __restrict bits) {
    int32_t right = 0;    // for pixel x of this row
    int32_t pending = 0;  // what pixel x - 1 of the next row has from x - 2 and x - 1
    int32_t next = 0;     // what pixel x of the next row has from x - 1
    uint32_t acc = 0;
    for (int32_t x = 0; x < w; ++x) {
        // A sample within the margin of white or black is that, exactly:
        // no error from it, none taken up by it.
        const int32_t v = row[x] >= 256 - margin ? kWhite : row[x] < margin ? 0 : 16 * row[x] + error[x] + right;
        const Shares s = Diffuse(v);
        right = s.right;
        if (x > 0) error[x - 1] = pending + s.belowLeft;
        pending = Held(next + s.below);
        next = s.belowRight;
        acc = (acc << 1) | static_cast<uint32_t>(s.white);
        if ((x & 7) == 7) {
            bits[x >> 3] = static_cast<uint8_t>(acc);
            acc = 0;
        }
    }
    if (w > 0) error[w - 1] = pending;
    if (w % 8 != 0) bits[w >> 3] = static_cast<uint8_t>(acc << (8 - w % 8));
}

struct PlainTraits {
    static constexpr int32_t kRows = 0;
    static constexpr int32_t kLanesD = 0;
};

// The loops of each path, decided once: those of the path asked for where
// the processor runs it, else the plain ones.
const binarize::Paths& PathsFor(Isa isa) {
    static const binarize::Paths plain = binarize::body::MakePaths<PlainTraits>();
#if SCANBAND_BINARIZE_SSE2
    static const binarize::Paths sse2 = binarize::Sse2Paths();
#endif
#if SCANBAND_VECTOR_PATHS
    static const binarize::Paths avx2 = binarize::Avx2Paths();
    if (isa == Isa::kAvx2 && IsaSupported(isa)) return avx2;
#endif
#if SCANBAND_BINARIZE_SSE2
    if (isa != Isa::kScalar && IsaSupported(isa)) return sse2;
#endif
    static_cast<void>(isa);
    return plain;
}

}  // namespace

size_t DiffusionErrorLength(int32_t width) { return width > 0 ? static_cast<size_t>(width) : 0; }

void DiffuseRows(const uint8_t* src, size_t srcStride, int32_t rows, int32_t* error,
                 int32_t width, int32_t pitch, int32_t level, int32_t margin, uint8_t* dst,
                 size_t dstStride, Isa isa) {
    const int32_t w = MethodPixels(width, pitch);
    margin = std::clamp(margin, 0, kDiffusionMostMargin);
    int32_t r = 0;
    // Rows of fewer than 16 pixels have too short a wavefront to gain. The
    // AVX2 path's groups of sixteen rows leave what groups of eight the
    // SSE2 loops can take; the plain loops do the rest.
    if (w >= 16) {
        for (const binarize::Paths* paths : {&PathsFor(isa), &PathsFor(isa == Isa::kAvx2 ? Isa::kSse41 : isa)}) {
            if (paths->diffuse == nullptr) continue;
            for (; r + paths->diffuseRows <= rows; r += paths->diffuseRows) {
                paths->diffuse(src + static_cast<size_t>(r) * srcStride, srcStride, error, w, margin,
                               dst + static_cast<size_t>(r) * dstStride, dstStride);
            }
        }
    }
    for (; r < rows; ++r) {
        DiffuseRow(src + static_cast<size_t>(r) * srcStride, error, w, margin,
                   dst + static_cast<size_t>(r) * dstStride);
    }
    for (r = 0; r < rows; ++r) {
        PackPaddingAtLevel(src + static_cast<size_t>(r) * srcStride, w, pitch, level,
                    dst + static_cast<size_t>(r) * dstStride);
    }
}

size_t DynamicColumnSumsLength(int32_t width) {
    return width > 0 ? static_cast<size_t>(width) : 0;
}

void DynamicAddRow(const uint8_t* row, uint32_t* columnSums, int32_t width, Isa isa) {
    PathsFor(isa).addRow(row, columnSums, width);
}

void DynamicRemoveRow(const uint8_t* row, uint32_t* columnSums, int32_t width, Isa isa) {
    PathsFor(isa).removeRow(row, columnSums, width);
}

void DynamicReplaceRow(const uint8_t* removed, const uint8_t* added, uint32_t* columnSums, int32_t width,
                       Isa isa) {
    PathsFor(isa).replaceRow(removed, added, columnSums, width);
}

}  // namespace scanband
