// Bytes of one unpadded row: eight 1-bit pixels to a byte (a partial byte
// counts whole), otherwise width × depth / 8 truncated. Double precision
// in this order of operations, as every size of the library is computed.
#pragma once

#include <cmath>
#include <cstdint>

namespace scanband {

// False when width or depth is 0, or the result does not fit 32 bits.
inline bool RowBytes(int32_t widthPixels, int32_t bitsPerPixel, int32_t* out) {
    if (widthPixels == 0 || bitsPerPixel == 0) return false;
    double bytes = bitsPerPixel == 1
                       ? std::ceil(widthPixels * 0.125)
                       : static_cast<double>(widthPixels) * bitsPerPixel * 0.125;
    bytes = std::trunc(bytes);
    if (!(bytes >= -2147483648.0 && bytes <= 2147483647.0)) return false;
    *out = static_cast<int32_t>(bytes);
    return true;
}

// Rounds x up to the next multiple of n (n > 0, x >= 0).
inline int64_t RoundUp(int64_t x, int64_t n) { return x + (n - x % n) % n; }

}  // namespace scanband

namespace scanband {

// Products and sums of sizes taken from records, which may each be up to
// 2^31 - 1: worked in 64 bits and held at kSizeCeiling, far past every
// limit they are checked against, instead of overflowing.
constexpr int64_t kSizeCeiling = int64_t{1} << 60;

inline int64_t SizeProduct(int64_t a, int64_t b) {
    if (a <= 0 || b <= 0) return 0;
    return a > kSizeCeiling / b ? kSizeCeiling : a * b;
}

// The bounds of a call's working memory. A block may hold this many times
// its own bytes in working buffers (the larger of what comes in and what
// goes out), and this many bytes at least; one that claims more rows than
// its bytes hold is bounded by what those bytes make, and kClaimFloor
// besides, which is also the work past which a block that will be refused
// is refused before any.
constexpr int64_t kWorkPerByte = 64;
constexpr int64_t kWorkFloor = 64 * 1024;
constexpr int64_t kClaimFloor = 16 * 1024 * 1024;

// A size the allocator cannot be asked for becomes -1, which it refuses.
inline int32_t AllocatableSize(int64_t bytes) {
    return bytes >= 0 && bytes <= 2147483647 ? static_cast<int32_t>(bytes) : -1;
}

// A non-negative count from a double product, truncated; `ok` is cleared
// when it does not fit 32 bits. Negative products count as 0.
inline int32_t Count(double value, bool* ok) {
    if (!(value >= 0.0)) return 0;  // negative or not a number
    if (value > 2147483647.0) {
        *ok = false;
        return 0;
    }
    return static_cast<int32_t>(value);
}

inline int64_t SizeSum(int64_t a, int64_t b) {
    const int64_t s = a + b;  // both at most kSizeCeiling: no overflow
    return s > kSizeCeiling ? kSizeCeiling : s;
}

}  // namespace scanband
