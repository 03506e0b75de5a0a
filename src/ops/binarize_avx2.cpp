// The bi-level kernels' loops with AVX2: sixteen rows of error diffusion
// at once, sixteen pixels of the dynamic threshold a step. Built with AVX2
// switched on for this file only, entered only when the processor and the
// system support it. Everything here but the entry points has internal
// linkage and nothing comes from an inline function of a shared header, so
// no code built with these switches can stand in for baseline code at link
// time.
#include "ops/binarize_paths.h"

#if SCANBAND_VECTOR_PATHS

#include <immintrin.h>

namespace scanband {
namespace binarize {
namespace avx2 {

namespace {

__m256i LoadU(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
void StoreU(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
__m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

// The SSE2 wavefront of eight rows (binarize_kernel.cpp) twice over: the
// low half of each vector holds rows 0 to 7, the high half rows 8 to 15,
// lane k of a half at pixel t − 2k at step t, the high half kLag pixels
// behind the low one. Byte shifts stay within halves, so what row 7
// completes for row 8 goes through the carried-error row, as what the row
// above the sixteen gives row 0 does: row 7 writes error[t − 15] at step t,
// row 8 reads it at step t + kLag − 15, and row 15 writes its own value
// there 15 steps later. The lag leaves the store a few steps to be read
// back, off the path from one step to the next. The errors for row 0 and
// row 8 of a chunk of eight steps come in one load each, those of rows 7
// and 15 go out in one store each.
constexpr int32_t kLag = 24;

class SixteenRows {
public:
    SixteenRows(const uint8_t* src, size_t srcStride, int32_t* error, int32_t w, int32_t margin, uint8_t* dst,
                size_t dstStride)
        : src_(src), srcStride_(srcStride), error_(error), w_(w), margin_(margin), dst_(dst), dstStride_(dstStride),
          whiteFrom_(_mm256_set1_epi16(static_cast<int16_t>(255 - margin))),
          blackBelow_(_mm256_set1_epi16(static_cast<int16_t>(margin))) {}

    void Run() {
        const int32_t lastByte = (w_ - 1) / 8 * 8;
        for (int32_t t0 = 0; t0 <= lastByte + 16 + kLag; t0 += 8) {
            // Inside, every lane has all its pixels of the chunk, and the
            // errors it reads and writes lie in the row.
            if (t0 >= 16 + kLag && t0 + 8 < w_) {
                Chunk<true>(t0);
            } else {
                Chunk<false>(t0);
            }
        }
    }

private:
    // Pixel j of the chunk for lane k (rows 0 to 15).
    static int32_t First(int32_t t0, int32_t k) { return t0 - 2 * (k % 8) - (k < 8 ? 0 : kLag); }

    template <bool inside>
    void Chunk(int32_t t0) {
        const uint8_t* rows[16];
        alignas(16) uint8_t tile[16][8];
        alignas(16) uint8_t live[16][8];
        for (int32_t k = 0; k < 16; ++k) {
            const uint8_t* row = src_ + static_cast<size_t>(k) * srcStride_;
            const int32_t first = First(t0, k);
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
        __m256i samples[8], lives[8];
        Transpose(rows, samples);
        if (!inside) {
            const uint8_t* lived[16];
            for (int32_t k = 0; k < 16; ++k) lived[k] = live[k];
            Transpose(lived, lives);
            for (auto& l : lives) l = _mm256_cmpgt_epi16(l, zero_);
        }
        // Word j of each half: what row 0 (low) and row 8 (high) receive
        // from the row above at step t0 + j.
        __m256i above;
        int32_t* const error = error_;
        if (inside) {
            const __m256i a = LoadU(error + t0), b = LoadU(error + t0 - kLag);
            above = _mm256_packs_epi32(_mm256_permute2x128_si256(a, b, 0x20),
                                       _mm256_permute2x128_si256(a, b, 0x31));
        } else {
            alignas(16) int16_t in[16];
            for (int32_t j = 0; j < 8; ++j) {
                const int32_t t = t0 + j, u = t - kLag;
                in[j] = static_cast<int16_t>(t < w_ ? error[t] : 0);
                in[8 + j] = static_cast<int16_t>(u >= 0 && u < w_ ? error[u] : 0);
            }
            above = LoadU(in);
        }
        __m256i right = right_, pending = pending_, next = next_, done = done_, decisions = decisions_;
        __m256i out = zero_;  // word j of each half: what rows 7 and 15 completed at step t0 + j
        // Kept a loop: unrolled, the eight sample vectors stay in registers
        // and the lane state goes to the stack between steps.
#if defined(__GNUC__)
#pragma GCC unroll 1
#endif
        for (int32_t j = 0; j < 8; ++j) {
            // Lane k of a half receives what lane k − 1 completed at the
            // last step, lane 0 what the row above gave: the two come apart
            // and are added, so that the shift is the only step between
            // the lane state and the next value.
            const __m256i fromAbove = _mm256_and_si256(above, firstWords_);
            above = _mm256_srli_si256(above, 2);
            const __m256i given = _mm256_add_epi16(_mm256_slli_epi16(samples[j], 4), fromAbove);
            __m256i v = _mm256_add_epi16(_mm256_add_epi16(given, right), _mm256_slli_si256(done, 2));
            // A lane without a pixel has value 0, hence no shares.
            if (!inside) v = _mm256_and_si256(v, lives[j]);
            if (margin_ > 0) {
                // Samples within the margin: exactly white or black.
                const __m256i white = _mm256_cmpgt_epi16(samples[j], whiteFrom_);
                const __m256i fixed = _mm256_or_si256(white, _mm256_cmpgt_epi16(blackBelow_, samples[j]));
                v = _mm256_or_si256(_mm256_andnot_si256(fixed, v), _mm256_and_si256(white, white_));
            }
            const __m256i isWhite = _mm256_cmpgt_epi16(v, half_);
            right = _mm256_sub_epi16(_mm256_mulhi_epi16(v, mul7_), _mm256_and_si256(isWhite, w7_));
            const __m256i belowLeft =
                _mm256_sub_epi16(_mm256_mulhi_epi16(v, mul3_), _mm256_and_si256(isWhite, w3_));
            const __m256i e = _mm256_sub_epi16(v, _mm256_and_si256(isWhite, white_));
            const __m256i belowRight = _mm256_srai_epi16(e, 4);
            const __m256i below =
                _mm256_sub_epi16(_mm256_sub_epi16(e, right), _mm256_add_epi16(belowLeft, belowRight));
            done = _mm256_add_epi16(pending, belowLeft);
            pending = _mm256_min_epi16(_mm256_max_epi16(_mm256_add_epi16(next, below), lo_), hi_);
            next = belowRight;
            decisions = _mm256_sub_epi16(_mm256_add_epi16(decisions, decisions), isWhite);
            out = _mm256_blend_epi16(_mm256_srli_si256(out, 2), done, 0x80);
        }
        right_ = right;
        pending_ = pending;
        next_ = next;
        done_ = done;
        decisions_ = decisions;
        // Rows 7 and 15 completed pixels t0 − 15 to t0 − 8 and kLag before
        // them of the row below each.
        if (inside) {
            StoreU(error + t0 - 15, _mm256_cvtepi16_epi32(_mm256_castsi256_si128(out)));
            StoreU(error + t0 - kLag - 15, _mm256_cvtepi16_epi32(_mm256_extracti128_si256(out, 1)));
        } else {
            alignas(16) int16_t completed[16];
            StoreU(completed, out);
            for (int32_t j = 0; j < 8; ++j) {
                const int32_t t = t0 + j - 15, u = t - kLag;
                if (t >= 0 && t < w_) error[t] = completed[j];
                if (u >= 0 && u < w_) error[u] = completed[8 + j];
            }
        }
        // Lane k's last 16 decisions (the newest in bit 0) shifted so that
        // the byte to write comes out in bits 8 to 15: lanes 0 to 3 of a
        // half write the byte at First + 8 − 16, lanes 4 to 7 the one
        // before it.
        const __m256i align = _mm256_setr_epi16(1, 4, 16, 64, 1, 4, 16, 64, 1, 4, 16, 64, 1, 4, 16, 64);
        alignas(16) uint8_t bytes[32];
        StoreU(bytes, _mm256_packus_epi16(_mm256_srli_epi16(_mm256_mullo_epi16(decisions, align), 8), zero_));
        for (int32_t k = 0; k < 16; ++k) {
            const int32_t at = t0 - (k < 8 ? 0 : kLag) - (k % 8 < 4 ? 8 : 16);
            if (inside || (at >= 0 && at < w_)) {
                dst_[static_cast<size_t>(k) * dstStride_ + static_cast<size_t>(at / 8)] = bytes[k < 8 ? k : k + 8];
            }
        }
    }

    // out[j] word k = m[k][j] (k < 8 in the low half, k ≥ 8 in the high
    // half), for j < 8.
    void Transpose(const uint8_t* const* m, __m256i* out) const {
        __m256i r[8];
        for (int k = 0; k < 8; ++k) {
            r[k] = _mm256_inserti128_si256(_mm256_castsi128_si256(Load8(m[k])), Load8(m[k + 8]), 1);
        }
        const __m256i a0 = _mm256_unpacklo_epi8(r[0], r[1]), a1 = _mm256_unpacklo_epi8(r[2], r[3]);
        const __m256i a2 = _mm256_unpacklo_epi8(r[4], r[5]), a3 = _mm256_unpacklo_epi8(r[6], r[7]);
        const __m256i b0 = _mm256_unpacklo_epi16(a0, a1), b1 = _mm256_unpackhi_epi16(a0, a1);
        const __m256i b2 = _mm256_unpacklo_epi16(a2, a3), b3 = _mm256_unpackhi_epi16(a2, a3);
        const __m256i c[4] = {_mm256_unpacklo_epi32(b0, b2), _mm256_unpackhi_epi32(b0, b2),
                              _mm256_unpacklo_epi32(b1, b3), _mm256_unpackhi_epi32(b1, b3)};
        for (int j = 0; j < 4; ++j) {
            out[2 * j] = _mm256_unpacklo_epi8(c[j], zero_);
            out[2 * j + 1] = _mm256_unpackhi_epi8(c[j], zero_);
        }
    }

    const uint8_t* const src_;
    const size_t srcStride_;
    int32_t* const error_;
    const int32_t w_, margin_;
    uint8_t* const dst_;
    const size_t dstStride_;
    const __m256i whiteFrom_, blackBelow_;  // samples above / below these are white / black
    const __m256i zero_ = _mm256_setzero_si256();
    const __m256i firstWords_ = _mm256_setr_epi16(-1, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0);  // word 0 of each half
    const __m256i half_ = _mm256_set1_epi16(kHalf - 1);
    const __m256i mul7_ = _mm256_set1_epi16(7 * 4096), mul3_ = _mm256_set1_epi16(3 * 4096);
    const __m256i w7_ = _mm256_set1_epi16(7 * kWhite / 16), w3_ = _mm256_set1_epi16(3 * kWhite / 16);
    const __m256i white_ = _mm256_set1_epi16(kWhite);
    const __m256i lo_ = _mm256_set1_epi16(-kHeldLimit), hi_ = _mm256_set1_epi16(kHeldLimit);
    // Per lane: the share for its next pixel, what the row below has from
    // the last two pixels and from the last one, the cell it completed at
    // the last step, and its last 16 decisions.
    __m256i right_ = zero_, pending_ = zero_, next_ = zero_, done_ = zero_, decisions_ = zero_;
};

// The change of the window sum at pixels at to at + 7, summed up to each:
// a column comes in and one goes out.
__m256i Steps(const uint32_t* columnSums, int32_t at, int32_t rx) {
    __m256i d = _mm256_sub_epi32(LoadU(columnSums + at + rx), LoadU(columnSums + at - rx - 1));
    d = _mm256_add_epi32(d, _mm256_slli_si256(d, 4));
    d = _mm256_add_epi32(d, _mm256_slli_si256(d, 8));
    // The high half adds the low half's total.
    const __m256i low = _mm256_shuffle_epi32(d, 0xFF);
    return _mm256_add_epi32(d, _mm256_permute2x128_si256(low, low, 0x08));
}

// sum × part modulo 2^32, lane by lane: a shift and an add where part is
// 2^a + 1, else from 16-bit products of both halves of each lane.
template <bool byShift>
__m256i BySumScale(__m256i sums, __m128i shift, __m256i part) {
    if (byShift) return _mm256_add_epi32(sums, _mm256_sll_epi32(sums, shift));
    return _mm256_add_epi32(_mm256_mullo_epi16(sums, part), _mm256_slli_epi32(_mm256_mulhi_epu16(sums, part), 16));
}

template <bool byShift>
int32_t Windows(const uint8_t* row, const uint32_t* columnSums, int32_t x, int32_t m1, int32_t rx,
                uint32_t valueScale, uint32_t part, int32_t shift, uint32_t* sum, uint8_t* bits) {
    const __m128i by = _mm_cvtsi32_si128(shift);
    const __m256i sumScale = _mm256_set1_epi16(static_cast<int16_t>(part));
    const __m256i scaleLow = _mm256_set1_epi16(static_cast<int16_t>(valueScale & 0xFFFF));
    const __m256i scaleHigh = _mm256_set1_epi16(static_cast<int16_t>(valueScale >> 16));
    const __m256i seven = _mm256_set1_epi32(7);
    __m256i last = _mm256_set1_epi32(static_cast<int32_t>(*sum));
    // value × valueScale from 16-bit products of the 8 or 16 samples in
    // `v` as words; unpacked lo and hi, each half a run of four pixels.
    auto products = [&](__m256i v, __m256i* lo, __m256i* hi) {
        const __m256i low = _mm256_mullo_epi16(v, scaleLow);
        const __m256i high = _mm256_add_epi16(_mm256_mulhi_epu16(v, scaleLow), _mm256_mullo_epi16(v, scaleHigh));
        *lo = _mm256_unpacklo_epi16(low, high);
        *hi = _mm256_unpackhi_epi16(low, high);
    };
    // The eight pixels from `at` black where sum × part > value × scale,
    // the first pixel in bit 0.
    auto black = [&](int32_t at, __m256i scaled) {
        const __m256i d = Steps(columnSums, at, rx);
        const __m256i s = _mm256_add_epi32(d, last);
        last = _mm256_add_epi32(last, _mm256_permutevar8x32_epi32(d, seven));
        return _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(BySumScale<byShift>(s, by, sumScale), scaled)));
    };
    for (; x + 16 <= m1; x += 16) {
        // Samples 0-3, 8-11, 4-7, 12-15 as words put pixels 0 to 7 in the
        // low unpack and 8 to 15 in the high one, each in order.
        const __m128i samples = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x)),
                                                  _MM_SHUFFLE(3, 1, 2, 0));
        __m256i lo, hi;
        products(_mm256_cvtepu8_epi16(samples), &lo, &hi);
        bits[x >> 3] = static_cast<uint8_t>(~kReversedBits.byte[black(x, lo)]);
        bits[(x >> 3) + 1] = static_cast<uint8_t>(~kReversedBits.byte[black(x + 8, hi)]);
    }
    if (x + 8 <= m1) {
        // Samples 0-3 in the low half and 4-7 in the high one.
        const __m128i samples = _mm_unpacklo_epi32(Load8(row + x), _mm_setzero_si128());
        __m256i lo, hi;
        products(_mm256_cvtepu8_epi16(samples), &lo, &hi);
        bits[x >> 3] = static_cast<uint8_t>(~kReversedBits.byte[black(x, lo)]);
        x += 8;
    }
    *sum = static_cast<uint32_t>(_mm256_cvtsi256_si32(last));
    return x;
}

}  // namespace

void DiffuseSixteenRows(const uint8_t* src, size_t srcStride, int32_t* error, int32_t w, int32_t margin,
                        uint8_t* dst, size_t dstStride) {
    SixteenRows(src, srcStride, error, w, margin, dst, dstStride).Run();
}

int32_t DynamicWindows(const uint8_t* row, const uint32_t* columnSums, int32_t x, int32_t m1,
                       int32_t rx, uint32_t valueScale, uint32_t part, int32_t shift, uint32_t* sum,
                       uint8_t* bits) {
    if (shift >= 0) return Windows<true>(row, columnSums, x, m1, rx, valueScale, part, shift, sum, bits);
    return Windows<false>(row, columnSums, x, m1, rx, valueScale, part, shift, sum, bits);
}

int32_t AddRow(const uint8_t* row, uint32_t* columnSums, int32_t width) {
    int32_t x = 0;
    for (; x + 8 <= width; x += 8) {
        StoreU(columnSums + x, _mm256_add_epi32(LoadU(columnSums + x), _mm256_cvtepu8_epi32(Load8(row + x))));
    }
    return x;
}

int32_t RemoveRow(const uint8_t* row, uint32_t* columnSums, int32_t width) {
    int32_t x = 0;
    for (; x + 8 <= width; x += 8) {
        StoreU(columnSums + x, _mm256_sub_epi32(LoadU(columnSums + x), _mm256_cvtepu8_epi32(Load8(row + x))));
    }
    return x;
}

int32_t ReplaceRow(const uint8_t* removed, const uint8_t* added, uint32_t* columnSums, int32_t width) {
    int32_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256i change =
            _mm256_sub_epi32(_mm256_cvtepu8_epi32(Load8(added + x)), _mm256_cvtepu8_epi32(Load8(removed + x)));
        StoreU(columnSums + x, _mm256_add_epi32(LoadU(columnSums + x), change));
    }
    return x;
}

}  // namespace avx2
}  // namespace binarize
}  // namespace scanband

#endif
