// The colour-order kernels: their byte picks, their plain loops and the
// choice of path.
#include "ops/colour_order_kernel.h"

#include "ops/colour_order_paths.h"

namespace scanband {
namespace colour {

namespace {

// Where byte j of output block o of a run comes from: source r, byte.
struct From {
    int source, byte;
};

// Swap: byte p of a run from its pixel's mirror byte, counted from the
// block before (block 0 of a run never needs the run before it).
constexpr int SwapSource(int p) { return p - p % 3 + (2 - p % 3); }
constexpr From SwapFrom(int o, int j) {
    const int from = SwapSource(16 * o + j) - 16 * (o - 1);
    return From{from / 16, from % 16};
}
// Split: byte j of plane c from byte 3 j + c of the run.
constexpr From SplitFrom(int c, int j) { return From{(3 * j + c) / 16, (3 * j + c) % 16}; }
// Join: byte p of a run from plane p % 3, pixel p / 3.
constexpr From JoinFrom(int o, int j) { return From{(16 * o + j) % 3, (16 * o + j) / 3}; }

constexpr Picks MakePicks(From (*from)(int, int)) {
    Picks t{};
    for (int o = 0; o < 3; ++o) {
        for (int r = 0; r < 3; ++r) {
            for (int j = 0; j < 16; ++j) {
                const From f = from(o, j);
                t.at[o][r][j] = f.source == r ? static_cast<int8_t>(f.byte) : int8_t{-128};
            }
        }
    }
    return t;
}

size_t SplitScalar(const uint8_t* src, uint8_t* first, uint8_t* second, uint8_t* third,
                   size_t pixels) {
    for (size_t i = 0; i < pixels; ++i) {
        first[i] = src[3 * i];
        second[i] = src[3 * i + 1];
        third[i] = src[3 * i + 2];
    }
    return pixels;
}

size_t SwapScalar(const uint8_t* src, uint8_t* dst, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t a = src[3 * i];
        const uint8_t g = src[3 * i + 1];
        const uint8_t c = src[3 * i + 2];
        dst[3 * i] = c;
        dst[3 * i + 1] = g;
        dst[3 * i + 2] = a;
    }
    return pixels;
}

size_t JoinScalar(const uint8_t* first, const uint8_t* second, const uint8_t* third, uint8_t* dst,
                  size_t pixels) {
    for (size_t i = 0; i < pixels; ++i) {
        dst[3 * i] = first[i];
        dst[3 * i + 1] = second[i];
        dst[3 * i + 2] = third[i];
    }
    return pixels;
}

Paths PathsFor(Isa isa) {
#if SCANBAND_VECTOR_PATHS
    if (IsaSupported(isa)) {
        if (isa == Isa::kAvx2) return Avx2Paths();
        if (isa == Isa::kSse41) return Ssse3Paths();
    }
#else
    (void)isa;
#endif
    return Paths{&SwapScalar, &JoinScalar, &SplitScalar};
}

}  // namespace

const Picks kSwapPicks = MakePicks(&SwapFrom);
const Picks kJoinPicks = MakePicks(&JoinFrom);
const Picks kSplitPicks = MakePicks(&SplitFrom);

}  // namespace colour

void SwapOuterSamples(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride,
                      size_t rows, size_t width, Isa isa) {
    if (rows == 0 || width == 0) return;
    const colour::Paths paths = colour::PathsFor(isa);
    // Rows back to back are one run of pixels.
    if (srcStride == 3 * width && dstStride == 3 * width) {
        width *= rows;
        rows = 1;
    }
    for (size_t r = 0; r < rows; ++r) {
        const uint8_t* in = src + r * srcStride;
        uint8_t* out = dst + r * dstStride;
        const size_t done = paths.swap(in, out, width);
        colour::SwapScalar(in + 3 * done, out + 3 * done, width - done);
    }
}

void InterleavePlanes(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride,
                      size_t rows, size_t width, Isa isa) {
    if (rows == 0 || width == 0) return;
    const colour::Paths paths = colour::PathsFor(isa);
    for (size_t r = 0; r < rows; ++r) {
        const uint8_t* p0 = src + r * srcStride;
        const uint8_t* p1 = p0 + width;
        const uint8_t* p2 = p1 + width;
        uint8_t* out = dst + r * dstStride;
        const size_t done = paths.join(p2, p1, p0, out, width);
        colour::JoinScalar(p2 + done, p1 + done, p0 + done, out + 3 * done, width - done);
    }
}

void SplitGroups(const uint8_t* groups, size_t pixels, uint8_t* first, uint8_t* second,
                 uint8_t* third, Isa isa) {
    const size_t done = colour::PathsFor(isa).split(groups, first, second, third, pixels);
    colour::SplitScalar(groups + 3 * done, first + done, second + done, third + done, pixels - done);
}

void JoinGroups(const uint8_t* first, const uint8_t* second, const uint8_t* third, size_t pixels,
                uint8_t* groups, Isa isa) {
    const size_t done = colour::PathsFor(isa).join(first, second, third, groups, pixels);
    colour::JoinScalar(first + done, second + done, third + done, groups + 3 * done, pixels - done);
}

}  // namespace scanband
