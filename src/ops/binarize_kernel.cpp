// Error diffusion and dynamic threshold kernels (see binarize_kernel.h).
#include "ops/binarize_kernel.h"

#include <algorithm>
#include <cstring>

#include "ops/binarize_paths.h"
#include "ops/threshold_kernel.h"

// The SSE2 loops are built into this file where the baseline has SSE2
// (every x86-64 processor); the AVX2 ones are in binarize_avx2.cpp. Each
// path gives the same bits; the plain loops do whatever the vector loops
// leave, and all of it on other processors.
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define SCANBAND_BINARIZE_SSE2 1
#include <emmintrin.h>
#else
#define SCANBAND_BINARIZE_SSE2 0
#endif

namespace scanband {

namespace binarize {

namespace {
constexpr ReversedBits MakeReversedBits() {
    ReversedBits t{};
    for (int b = 0; b < 256; ++b) {
        int r = 0;
        for (int i = 0; i < 8; ++i) r |= ((b >> i) & 1) << (7 - i);
        t.byte[b] = static_cast<uint8_t>(r);
    }
    return t;
}
}  // namespace

const ReversedBits kReversedBits = MakeReversedBits();

}  // namespace binarize

namespace {

using binarize::kHalf;
using binarize::kHeldLimit;
using binarize::kReversedBits;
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

#if SCANBAND_BINARIZE_SSE2
// Eight rows at once, one row to a 16-bit lane, as a wavefront: at step t
// lane k works on pixel t − 2k of its row, whose shares from the row above
// lane k − 1 completed at the step before (its pixel t − 2k + 1). What a
// lane completes for the row below moves one lane up each step; lane 0
// reads the carried error of the row above the eight, lane 7 writes that of
// the row below them. The arithmetic is Diffuse's, lane by lane: the values
// fit 16 bits, mulhi(v, k × 4096) is floor(k × v / 16) and an arithmetic
// shift by 4 is floor(v / 16). The shares a lane passes on at once (to the
// right and below left) come from v beside the decision, which keeps the
// path from one step to the next short.
class EightRows {
public:
    EightRows(const uint8_t* src, size_t srcStride, int32_t* error, int32_t w, int32_t margin, uint8_t* dst,
              size_t dstStride)
        : src_(src), srcStride_(srcStride), error_(error), w_(w), margin_(margin), dst_(dst), dstStride_(dstStride),
          whiteFrom_(_mm_set1_epi16(static_cast<int16_t>(255 - margin))),
          blackBelow_(_mm_set1_epi16(static_cast<int16_t>(margin))) {}

    void Run() {
        const int32_t lastByte = (w_ - 1) / 8 * 8;
        for (int32_t t0 = 0; t0 <= lastByte + 16; t0 += 8) {
            // Inside, every lane has all its pixels of the chunk, lane 0
            // reads and lane 7 writes a column of the row.
            if (t0 >= 16 && t0 + 8 < w_) {
                Chunk<true>(t0);
            } else {
                Chunk<false>(t0);
            }
        }
    }

private:
    template <bool inside>
    void Chunk(int32_t t0) {
        // Lane k's pixels t0 − 2k to t0 − 2k + 7 in an 8 × 8 tile, and at
        // the row's ends which of them exist.
        const uint8_t* rows[8];
        alignas(16) uint8_t tile[8][8];
        alignas(16) uint8_t live[8][8];
        for (int32_t k = 0; k < 8; ++k) {
            const uint8_t* row = src_ + static_cast<size_t>(k) * srcStride_;
            const int32_t first = t0 - 2 * k;
            if (inside) {
                rows[k] = row + first;
                continue;
            }
            for (int32_t j = 0; j < 8; ++j) {
                const bool in = first + j >= 0 && first + j < w_;
                tile[k][j] = in ? row[first + j] : 0;
                live[k][j] = in ? 0xFF : 0;
            }
            rows[k] = tile[k];
        }
        __m128i samples[8], lives[8];
        Transpose(rows, samples);
        if (!inside) {
            const uint8_t* lived[8];
            for (int32_t k = 0; k < 8; ++k) lived[k] = live[k];
            Transpose(lived, lives);
            for (auto& l : lives) l = _mm_cmpgt_epi16(l, zero_);
        }
        // The lane state in locals: stores to the error row may alias
        // members, not these.
        __m128i right = right_, pending = pending_, next = next_, done = done_, decisions = decisions_;
        int32_t* const error = error_;
        for (int32_t j = 0; j < 8; ++j) {
            const int32_t t = t0 + j;
            const int32_t above = inside || t < w_ ? error[t] : 0;
            __m128i v = _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(samples[j], 4), right),
                                      _mm_cvtsi32_si128(static_cast<uint16_t>(above)));
            v = _mm_add_epi16(v, _mm_slli_si128(done, 2));
            // A lane without a pixel has value 0, hence no shares.
            if (!inside) v = _mm_and_si128(v, lives[j]);
            if (margin_ > 0) {
                // Samples within the margin: exactly white or black.
                const __m128i white = _mm_cmpgt_epi16(samples[j], whiteFrom_);
                const __m128i fixed = _mm_or_si128(white, _mm_cmplt_epi16(samples[j], blackBelow_));
                v = _mm_or_si128(_mm_andnot_si128(fixed, v), _mm_and_si128(white, white_));
            }
            const __m128i isWhite = _mm_cmpgt_epi16(v, half_);
            right = _mm_sub_epi16(_mm_mulhi_epi16(v, mul7_), _mm_and_si128(isWhite, w7_));
            const __m128i belowLeft = _mm_sub_epi16(_mm_mulhi_epi16(v, mul3_), _mm_and_si128(isWhite, w3_));
            const __m128i e = _mm_sub_epi16(v, _mm_and_si128(isWhite, white_));
            const __m128i belowRight = _mm_srai_epi16(e, 4);
            const __m128i below = _mm_sub_epi16(_mm_sub_epi16(e, right), _mm_add_epi16(belowLeft, belowRight));
            done = _mm_add_epi16(pending, belowLeft);
            pending = _mm_min_epi16(_mm_max_epi16(_mm_add_epi16(next, below), lo_), hi_);
            next = belowRight;
            decisions = _mm_sub_epi16(_mm_add_epi16(decisions, decisions), isWhite);
            // Lane 7 has completed pixel t − 15 of the row below the eight.
            if (inside || (t - 15 >= 0 && t - 15 < w_)) {
                error[t - 15] = static_cast<int16_t>(_mm_extract_epi16(done, 7));
            }
        }
        right_ = right;
        pending_ = pending;
        next_ = next;
        done_ = done;
        decisions_ = decisions;
        // Lane k's last 16 decisions (the newest in bit 0) shifted so that
        // the byte to write comes out in bits 8 to 15: lanes 0 to 3 write
        // the byte at t0 − 8, lanes 4 to 7 the one at t0 − 16.
        const __m128i align = _mm_setr_epi16(1, 4, 16, 64, 1, 4, 16, 64);
        alignas(16) uint8_t bytes[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(bytes),
                        _mm_packus_epi16(_mm_srli_epi16(_mm_mullo_epi16(decisions, align), 8), zero_));
        for (int32_t k = 0; k < 8; ++k) {
            const int32_t at = k < 4 ? t0 - 8 : t0 - 16;
            if (inside || (at >= 0 && at < w_)) {
                dst_[static_cast<size_t>(k) * dstStride_ + static_cast<size_t>(at / 8)] = bytes[k];
            }
        }
    }

    // out[j] lane k = m[k][j], for j < 8.
    void Transpose(const uint8_t* const* m, __m128i* out) const {
        __m128i r[8];
        for (int k = 0; k < 8; ++k) r[k] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(m[k]));
        const __m128i a0 = _mm_unpacklo_epi8(r[0], r[1]), a1 = _mm_unpacklo_epi8(r[2], r[3]);
        const __m128i a2 = _mm_unpacklo_epi8(r[4], r[5]), a3 = _mm_unpacklo_epi8(r[6], r[7]);
        const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
        const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
        const __m128i c[4] = {_mm_unpacklo_epi32(b0, b2), _mm_unpackhi_epi32(b0, b2),
                              _mm_unpacklo_epi32(b1, b3), _mm_unpackhi_epi32(b1, b3)};
        for (int j = 0; j < 4; ++j) {
            out[2 * j] = _mm_unpacklo_epi8(c[j], zero_);
            out[2 * j + 1] = _mm_unpackhi_epi8(c[j], zero_);
        }
    }

    const uint8_t* const src_;
    const size_t srcStride_;
    int32_t* const error_;
    const int32_t w_, margin_;
    uint8_t* const dst_;
    const size_t dstStride_;
    const __m128i whiteFrom_, blackBelow_;  // samples above / below these are white / black
    const __m128i zero_ = _mm_setzero_si128();
    const __m128i half_ = _mm_set1_epi16(kHalf - 1);
    const __m128i mul7_ = _mm_set1_epi16(7 * 4096), mul3_ = _mm_set1_epi16(3 * 4096);
    const __m128i w7_ = _mm_set1_epi16(1785), w3_ = _mm_set1_epi16(765);
    const __m128i white_ = _mm_set1_epi16(kWhite);
    const __m128i lo_ = _mm_set1_epi16(-kHeldLimit), hi_ = _mm_set1_epi16(kHeldLimit);
    // Per lane: the share for its next pixel, what the row below has from
    // the last two pixels and from the last one, the cell it completed at
    // the last step, and its last 16 decisions.
    __m128i right_ = zero_, pending_ = zero_, next_ = zero_, done_ = zero_, decisions_ = zero_;
};

// The dynamic threshold's whole windows eight pixels at a time, as
// binarize::avx2::DynamicWindows (binarize_paths.h) does them sixteen at a
// time.
template <bool byShift>
int32_t Sse2Windows(const uint8_t* row, const uint32_t* columnSums, int32_t x, int32_t m1,
                    int32_t rx, uint32_t valueScale, uint32_t part, int32_t shift, uint32_t* sum,
                    uint8_t* bits) {
    // sum × part modulo 2^32 lane by lane: a shift and an add where part is
    // 2^a + 1, else from 16-bit products of both halves of each lane.
    const __m128i by = _mm_cvtsi32_si128(shift);
    const __m128i sumScale = _mm_set1_epi16(static_cast<int16_t>(part));
    auto bySumScale = [by, sumScale](__m128i sums) {
        if (byShift) return _mm_add_epi32(sums, _mm_sll_epi32(sums, by));
        return _mm_add_epi32(_mm_mullo_epi16(sums, sumScale), _mm_slli_epi32(_mm_mulhi_epu16(sums, sumScale), 16));
    };
    const __m128i zero = _mm_setzero_si128();
    const __m128i scaleLow = _mm_set1_epi16(static_cast<int16_t>(valueScale & 0xFFFF));
    const __m128i scaleHigh = _mm_set1_epi16(static_cast<int16_t>(valueScale >> 16));
    __m128i last = _mm_set1_epi32(static_cast<int32_t>(*sum));
    // What the window sum changes by at pixels at to at + 3, summed up to
    // each: a column comes in and one goes out.
    auto steps = [&](int32_t at) {
        __m128i d = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(columnSums + at + rx)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(columnSums + at - rx - 1)));
        d = _mm_add_epi32(d, _mm_slli_si128(d, 4));
        return _mm_add_epi32(d, _mm_slli_si128(d, 8));
    };
    for (; x + 8 <= m1; x += 8) {
        const __m128i d0 = steps(x);
        const __m128i d1 = _mm_add_epi32(steps(x + 4), _mm_shuffle_epi32(d0, 0xFF));
        const __m128i s0 = _mm_add_epi32(d0, last), s1 = _mm_add_epi32(d1, last);
        last = _mm_add_epi32(last, _mm_shuffle_epi32(d1, 0xFF));
        // value × valueScale from 16-bit products.
        const __m128i v = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + x)), zero);
        const __m128i low = _mm_mullo_epi16(v, scaleLow);
        const __m128i high = _mm_add_epi16(_mm_mulhi_epu16(v, scaleLow), _mm_mullo_epi16(v, scaleHigh));
        // Black where sum × part > value × valueScale.
        const __m128i black0 = _mm_cmpgt_epi32(bySumScale(s0), _mm_unpacklo_epi16(low, high));
        const __m128i black1 = _mm_cmpgt_epi32(bySumScale(s1), _mm_unpackhi_epi16(low, high));
        const __m128i black = _mm_packs_epi32(black0, black1);
        const int first = _mm_movemask_epi8(_mm_packs_epi16(black, black)) & 0xFF;  // pixel x in bit 0
        bits[x >> 3] = static_cast<uint8_t>(~kReversedBits.byte[first]);
    }
    *sum = static_cast<uint32_t>(_mm_cvtsi128_si32(last));
    return x;
}

int32_t Sse2DynamicWindows(const uint8_t* row, const uint32_t* columnSums, int32_t x, int32_t m1,
                           int32_t rx, uint32_t valueScale, uint32_t part, int32_t shift, uint32_t* sum,
                           uint8_t* bits) {
    if (shift >= 0) return Sse2Windows<true>(row, columnSums, x, m1, rx, valueScale, part, shift, sum, bits);
    return Sse2Windows<false>(row, columnSums, x, m1, rx, valueScale, part, shift, sum, bits);
}
#endif

// Whether a call takes the AVX2 loops, the SSE2 ones or neither: those of
// the path asked for where the processor runs it. The SSE2 loops also do
// what the AVX2 ones leave (diffusion's groups of eight rows).
bool TakesAvx2(Isa isa) {
    return SCANBAND_VECTOR_PATHS && isa == Isa::kAvx2 && IsaSupported(isa);
}
bool TakesSse2(Isa isa) {
    return SCANBAND_BINARIZE_SSE2 && isa != Isa::kScalar && IsaSupported(isa);
}

using WindowsFn = int32_t (*)(const uint8_t* row, const uint32_t* columnSums, int32_t x, int32_t m1,
                              int32_t rx, uint32_t valueScale, uint32_t part, int32_t shift,
                              uint32_t* sum, uint8_t* bits);
WindowsFn WindowsFor(Isa isa) {
#if SCANBAND_VECTOR_PATHS
    if (TakesAvx2(isa)) return &binarize::avx2::DynamicWindows;
#endif
#if SCANBAND_BINARIZE_SSE2
    if (TakesSse2(isa)) return &Sse2DynamicWindows;
#endif
    return nullptr;
}

}  // namespace

size_t DiffusionErrorLength(int32_t width) { return width > 0 ? static_cast<size_t>(width) : 0; }

void DiffuseRows(const uint8_t* src, size_t srcStride, int32_t rows, int32_t* error,
                 int32_t width, int32_t pitch, int32_t level, int32_t margin, uint8_t* dst,
                 size_t dstStride, Isa isa) {
    const int32_t w = MethodPixels(width, pitch);
    margin = std::clamp(margin, 0, kDiffusionMostMargin);
    int32_t r = 0;
    // Rows of fewer than 16 pixels have too short a wavefront to gain.
#if SCANBAND_VECTOR_PATHS
    if (w >= 16 && TakesAvx2(isa)) {
        for (; r + 16 <= rows; r += 16) {
            binarize::avx2::DiffuseSixteenRows(src + static_cast<size_t>(r) * srcStride, srcStride, error, w, margin,
                                               dst + static_cast<size_t>(r) * dstStride, dstStride);
        }
    }
#endif
#if SCANBAND_BINARIZE_SSE2
    if (w >= 16 && TakesSse2(isa)) {
        for (; r + 8 <= rows; r += 8) {
            EightRows(src + static_cast<size_t>(r) * srcStride, srcStride, error, w, margin,
                      dst + static_cast<size_t>(r) * dstStride, dstStride)
                .Run();
        }
    }
#endif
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

void DynamicAddRow(const uint8_t* __restrict row, uint32_t* __restrict columnSums,
                   int32_t width, Isa isa) {
    int32_t x = 0;
#if SCANBAND_VECTOR_PATHS
    if (TakesAvx2(isa)) x = binarize::avx2::AddRow(row, columnSums, width);
#endif
    for (; x < width; ++x) columnSums[x] += row[x];
}

void DynamicRemoveRow(const uint8_t* __restrict row, uint32_t* __restrict columnSums,
                      int32_t width, Isa isa) {
    int32_t x = 0;
#if SCANBAND_VECTOR_PATHS
    if (TakesAvx2(isa)) x = binarize::avx2::RemoveRow(row, columnSums, width);
#endif
    for (; x < width; ++x) columnSums[x] -= row[x];
}

void DynamicReplaceRow(const uint8_t* __restrict removed, const uint8_t* __restrict added,
                       uint32_t* __restrict columnSums, int32_t width, Isa isa) {
    int32_t x = 0;
#if SCANBAND_VECTOR_PATHS
    if (TakesAvx2(isa)) x = binarize::avx2::ReplaceRow(removed, added, columnSums, width);
#endif
    // Modulo 2^32 the difference is the same as removing and then adding.
    for (; x < width; ++x) {
        columnSums[x] += static_cast<uint32_t>(int32_t{added[x]} - int32_t{removed[x]});
    }
}

void DynamicRow(const uint8_t* __restrict row, const uint32_t* __restrict columnSums,
                int32_t windowRows, int32_t width, int32_t pitch, int32_t radiusX,
                int32_t percent, int32_t level, uint8_t* __restrict bits, Isa isa) {
    const int32_t w = MethodPixels(width, pitch);
    const int32_t rx = std::clamp(radiusX, 0, w);
    const uint64_t rows = static_cast<uint64_t>(std::max(windowRows, 1));
    // value × area × 100 >= sum × keep, both sides divided by gcd(100, keep).
    const uint64_t keep = static_cast<uint64_t>(100 - std::clamp(percent, 0, 100));
    uint64_t g = 100, r = keep;
    while (r != 0) {
        const uint64_t t = g % r;
        g = r;
        r = t;
    }
    const uint64_t scale = 100 / g, part = keep / g;
    uint32_t acc = 0;
    auto emit = [&](int32_t x, uint32_t white) {
        acc = (acc << 1) | white;
        if ((x & 7) == 7) {
            bits[x >> 3] = static_cast<uint8_t>(acc);
            acc = 0;
        }
    };
    // sum: the columns [x - rx, x + rx] within the row, for the next x.
    uint64_t sum = 0;
    for (int32_t c = 0; c < rx && c < w; ++c) sum += columnSums[c];
    // A window cut by an edge, in 64 bits.
    auto edge = [&](int32_t x) {
        if (x + rx < w) sum += columnSums[x + rx];
        if (x - rx - 1 >= 0) sum -= columnSums[x - rx - 1];
        const int32_t lo = std::max(x - rx, 0);
        const int32_t hi = std::min(x + rx, w - 1);
        const uint64_t area = static_cast<uint64_t>(hi - lo + 1) * rows;
        emit(x, row[x] * area * scale >= sum * part);
    };
    // Whole windows lie in [rx + 1, w - rx): each step adds one column and
    // drops one, and the area stays. Where 255 × area × max(scale, part)
    // stays below 2^31 (at 15 %, radii up to 320 in both directions) the
    // products fit signed 32-bit lanes.
    const int32_t m0 = std::min(rx + 1, w), m1 = std::max(w - rx, m0);
    const uint64_t area = static_cast<uint64_t>(2 * rx + 1) * rows;
    int32_t x = 0;
    for (; x < m0; ++x) edge(x);
    const WindowsFn windows = WindowsFor(isa);
    if (windows != nullptr && m1 - m0 >= 16 && 255 * area * std::max(scale, part) < (uint64_t{1} << 31)) {
        for (; (x & 7) != 0; ++x) edge(x);
        // sum × part by a shift and an add where part is 2^a + 1 (17 at
        // 15 %), else by products (part < 2^15).
        int32_t a = 0;
        while (a < 7 && (1 << a) + 1 != static_cast<int32_t>(part)) ++a;
        uint32_t low = static_cast<uint32_t>(sum);
        x = windows(row, columnSums, x, m1, rx, static_cast<uint32_t>(area * scale),
                    static_cast<uint32_t>(part), a < 7 ? a : -1, &low, bits);
        sum = low;
    }
    for (; x < w; ++x) edge(x);
    if (w % 8 != 0) bits[w >> 3] = static_cast<uint8_t>(acc << (8 - w % 8));
    PackPaddingAtLevel(row, w, pitch, level, bits);
}

}  // namespace scanband
