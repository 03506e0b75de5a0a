// Mirror kernels. Every row is a plain loop. Byte order is reversed eight
// bytes at a time through a 64-bit word, which is as fast as a vector
// shuffle on processors without byte shuffles and is what the compiler
// vectorises further where it has them; offsets are size_t because a
// block can approach 2 GiB.
#include "ops/mirror_kernel.h"

#include <algorithm>
#include <cstring>

namespace scanband {

namespace {

// The eight bytes of `v` in reverse order, whatever the machine's byte
// order (the result is the same bytes in memory, reversed).
inline uint64_t ReverseBytes64(uint64_t v) {
    v = ((v & 0x00FF00FF00FF00FFull) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFull);
    v = ((v & 0x0000FFFF0000FFFFull) << 16) | ((v >> 16) & 0x0000FFFF0000FFFFull);
    return (v << 32) | (v >> 32);
}

// The bit order of each of the eight bytes of `v` reversed.
inline uint64_t ReverseBitsInBytes64(uint64_t v) {
    v = ((v & 0x0F0F0F0F0F0F0F0Full) << 4) | ((v >> 4) & 0x0F0F0F0F0F0F0F0Full);
    v = ((v & 0x3333333333333333ull) << 2) | ((v >> 2) & 0x3333333333333333ull);
    return ((v & 0x5555555555555555ull) << 1) | ((v >> 1) & 0x5555555555555555ull);
}

// d[i] = s[n - 1 - i] for i < n, with the bits of every byte reversed too
// when `bits` is set.
template <bool bits>
inline void ReverseRun(const uint8_t* __restrict s, uint8_t* __restrict d, size_t n) {
    const size_t words = n / 8;
    for (size_t k = 0; k < words; ++k) {
        uint64_t v;
        std::memcpy(&v, s + n - 8 * (k + 1), 8);
        v = ReverseBytes64(v);
        if (bits) v = ReverseBitsInBytes64(v);
        std::memcpy(d + 8 * k, &v, 8);
    }
    // The last n % 8 bytes of d come from the first n % 8 of s.
    const size_t tail = n % 8;
    uint8_t* dt = d + 8 * words;
    for (size_t i = 0; i < tail; ++i) dt[i] = bits ? ReverseBits(s[tail - 1 - i]) : s[tail - 1 - i];
}

}  // namespace

void MirrorRgbRows(const uint8_t* src, uint8_t* dst, int32_t pitch, int32_t rows, int32_t pixels,
                   RowRest rest) {
    if (pitch <= 0 || rows <= 0) return;
    const size_t p = static_cast<size_t>(pitch);
    const size_t n = static_cast<size_t>(std::clamp(pixels, 0, pitch / 3));
    const size_t bytes = 3 * n;
    for (size_t r = 0; r < static_cast<size_t>(rows); ++r) {
        const uint8_t* __restrict s = src + r * p;
        uint8_t* __restrict d = dst + r * p;
        if (n > 0) {
            // Inner pixels move as four bytes, the fourth being overwritten
            // by the next pixel; the first and last destination pixels move
            // byte by byte so that nothing outside the pixels is touched.
            const uint8_t* last = s + bytes - 3;
            d[0] = last[0];
            d[1] = last[1];
            d[2] = last[2];
            for (size_t i = 1; i + 1 < n; ++i) std::memcpy(d + 3 * i, s + 3 * (n - 1 - i), 4);
            if (n > 1) {
                d[bytes - 3] = s[0];
                d[bytes - 2] = s[1];
                d[bytes - 1] = s[2];
            }
        }
        if (rest == RowRest::Keep) {
            std::memcpy(d + bytes, s + bytes, p - bytes);
        } else {
            std::memset(d + bytes, 255, p - bytes);
        }
    }
}

void MirrorGrayRows(const uint8_t* src, uint8_t* dst, int32_t pitch, int32_t rows,
                    int32_t pixels) {
    if (pitch <= 0 || rows <= 0) return;
    const size_t p = static_cast<size_t>(pitch);
    const size_t n = static_cast<size_t>(std::clamp(pixels, 0, pitch));
    for (size_t r = 0; r < static_cast<size_t>(rows); ++r) {
        ReverseRun<false>(src + r * p, dst + r * p, n);
    }
}

void MirrorBitRows(const uint8_t* src, uint8_t* dst, int32_t pitch, int32_t rows,
                   int32_t pixels) {
    if (pitch <= 0 || rows <= 0 || pixels <= 0) return;
    const size_t p = static_cast<size_t>(pitch);
    const size_t bits = std::min(static_cast<size_t>(pixels), 8 * p);
    const size_t nb = (bits + 7) / 8;  // bytes that hold pixels
    // Reversing those bytes and the bits of each reverses the row's first
    // 8 × nb bits, which leaves the pixels `shift` bits (the padding bits of
    // byte nb - 1) too far towards the end of the row; a shift towards its
    // start puts pixel 0 at bit `bits` - 1 and the last pixel at bit 0.
    const unsigned shift = static_cast<unsigned>(8 * nb - bits);
    const unsigned keep = 0xFFu >> (8 - shift);  // the padding bits of byte nb - 1
    for (size_t r = 0; r < static_cast<size_t>(rows); ++r) {
        const uint8_t* __restrict s = src + r * p;
        uint8_t* __restrict d = dst + r * p;
        ReverseRun<true>(s, d, nb);
        if (shift == 0) continue;
        for (size_t k = 0; k + 1 < nb; ++k) {
            d[k] = static_cast<uint8_t>((unsigned{d[k]} << shift) | (unsigned{d[k + 1]} >> (8 - shift)));
        }
        d[nb - 1] = static_cast<uint8_t>(((unsigned{d[nb - 1]} << shift) & ~keep) | (s[nb - 1] & keep));
    }
}

}  // namespace scanband
