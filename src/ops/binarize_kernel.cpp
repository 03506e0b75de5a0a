// Error diffusion and dynamic threshold kernels (see binarize_kernel.h).
#include "ops/binarize_kernel.h"

#include <algorithm>

#include "ops/threshold_kernel.h"

namespace scanband {

namespace {

// Samples that PackAtLevel would decide in a row of `pitch` samples; the
// method's pixels are cut to them.
int32_t Decided(int32_t width, int32_t pitch) {
    return std::clamp(width, 0, pitch < 0 ? 0 : pitch / 8 * 8);
}

// Bits [0, w) of `bits` hold the method's pixels, the bits after them in
// byte w / 8 are 0: the rest of the row is packed at the fixed level.
void PackPadding(const uint8_t* row, int32_t w, int32_t pitch, int32_t level, uint8_t* bits) {
    const size_t bytes = static_cast<size_t>(pitch / 8);
    size_t full = static_cast<size_t>(w / 8);
    if (w % 8 != 0) {
        uint8_t tail;
        PackAtLevel(row + 8 * full, &tail, 1, level);
        bits[full] = static_cast<uint8_t>(bits[full] | (tail & (0xFFu >> (w % 8))));
        ++full;
    }
    PackAtLevel(row + 8 * full, bits + full, bytes - full, level);
}

// Error diffusion works in sixteenths of a gray level, so that the shares
// 7/16, 3/16, 5/16 and 1/16 of an error are whole numbers up to rounding.
constexpr int32_t kWhite = 16 * 255;
constexpr int32_t kHalf = 16 * 255 / 2;  // 127.5: white from here up
// The error carried into a row is kept within ±kCarryLimit. That never
// happens on real pages (a carried error stays below 1200), but it bounds
// every error of any page to ±16 × (kCarryLimit + 3) / 9 < 2^14, which keeps
// the arithmetic below exact.
constexpr int32_t kCarryLimit = 8192;
// floor(k × e / 16) = ((k × (e + kBias)) >> 4) − k × kBias / 16 for
// e > −kBias, with a non-negative operand for the shift.
constexpr int32_t kBias = 1 << 16;
constexpr int32_t kBias16 = kBias / 16;

inline int32_t Carry(int32_t e) { return std::clamp(e, -kCarryLimit, kCarryLimit); }

// One row of Floyd-Steinberg. error[x] holds, in sixteenths, the error
// diffused into pixel x from the row above; it is replaced, as the row goes,
// by what pixel x of the next row receives. The shares for the row below
// left (3), below (5) and below right (1) are floor(k × e / 16); the share
// to the right takes the rest, so no error is lost inside the page. Shares
// that would leave the page (left of the first column, right of the last)
// are dropped.
void DiffuseRow(const uint8_t* __restrict row, int32_t* __restrict error, int32_t w,
                uint8_t* __restrict bits) {
    int32_t right = 0;    // share for pixel x of this row
    int32_t pending = 0;  // what pixel x - 1 of the next row has received from x - 2 and x - 1
    int32_t next = 0;     // what pixel x of the next row has received from x - 1
    uint32_t acc = 0;
    for (int32_t x = 0; x < w; ++x) {
        const int32_t v = 16 * row[x] + error[x] + right;
        const int32_t white = v >= kHalf;
        const int32_t e = v - white * kWhite;
        const int32_t u = e + kBias;
        const int32_t e1 = (u >> 4) - kBias16;
        const int32_t e3 = ((3 * u) >> 4) - 3 * kBias16;
        const int32_t e5 = ((5 * u) >> 4) - 5 * kBias16;
        right = e - e1 - e3 - e5;
        if (x > 0) error[x - 1] = Carry(pending + e3);
        pending = next + e5;
        next = e1;
        acc = (acc << 1) | static_cast<uint32_t>(white);
        if ((x & 7) == 7) {
            bits[x >> 3] = static_cast<uint8_t>(acc);
            acc = 0;
        }
    }
    if (w > 0) error[w - 1] = Carry(pending);
    if (w % 8 != 0) bits[w >> 3] = static_cast<uint8_t>(acc << (8 - w % 8));
}

}  // namespace

size_t DiffusionErrorLength(int32_t width) { return width > 0 ? static_cast<size_t>(width) : 0; }

void DiffuseRows(const uint8_t* src, size_t srcStride, int32_t rows, int32_t* error,
                 int32_t width, int32_t pitch, int32_t level, uint8_t* dst, size_t dstStride) {
    const int32_t w = Decided(width, pitch);
    for (int32_t r = 0; r < rows; ++r) {
        const uint8_t* row = src + static_cast<size_t>(r) * srcStride;
        uint8_t* bits = dst + static_cast<size_t>(r) * dstStride;
        DiffuseRow(row, error, w, bits);
        PackPadding(row, w, pitch, level, bits);
    }
}

size_t DynamicColumnSumsLength(int32_t width) {
    return width > 0 ? static_cast<size_t>(width) : 0;
}

void DynamicAddRow(const uint8_t* __restrict row, uint32_t* __restrict columnSums,
                   int32_t width) {
    for (int32_t x = 0; x < width; ++x) columnSums[x] += row[x];
}

void DynamicRemoveRow(const uint8_t* __restrict row, uint32_t* __restrict columnSums,
                      int32_t width) {
    for (int32_t x = 0; x < width; ++x) columnSums[x] -= row[x];
}

void DynamicRow(const uint8_t* __restrict row, const uint32_t* __restrict columnSums,
                int32_t windowRows, int32_t width, int32_t pitch, int32_t radiusX,
                int32_t percent, int32_t level, uint8_t* __restrict bits) {
    const int32_t w = Decided(width, pitch);
    const int32_t rx = std::clamp(radiusX, 0, w);
    const uint64_t keep = static_cast<uint64_t>(100 - std::clamp(percent, 0, 100));
    const uint64_t rows100 = static_cast<uint64_t>(std::max(windowRows, 1)) * 100;
    // sum: the columns [x - rx, x + rx] within the row, for the next x.
    uint64_t sum = 0;
    for (int32_t c = 0; c < rx && c < w; ++c) sum += columnSums[c];
    uint32_t acc = 0;
    for (int32_t x = 0; x < w; ++x) {
        if (x + rx < w) sum += columnSums[x + rx];
        if (x - rx - 1 >= 0) sum -= columnSums[x - rx - 1];
        const int32_t lo = std::max(x - rx, 0);
        const int32_t hi = std::min(x + rx, w - 1);
        const uint64_t area100 = static_cast<uint64_t>(hi - lo + 1) * rows100;
        const uint32_t white = row[x] * area100 >= sum * keep;
        acc = (acc << 1) | white;
        if ((x & 7) == 7) {
            bits[x >> 3] = static_cast<uint8_t>(acc);
            acc = 0;
        }
    }
    if (w % 8 != 0) bits[w >> 3] = static_cast<uint8_t>(acc << (8 - w % 8));
    PackPadding(row, w, pitch, level, bits);
}

}  // namespace scanband
