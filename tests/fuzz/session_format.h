// The byte format in which the fuzz harness reads a host session, and a
// writer for it (for the seed corpus and for regression cases).
//
//   session := trace:u8 page op*
//   page    := xres:Sel(Res) yres:u8|Sel(Res) depth:Sel(Depth) compression:u8
//              mirror:u8 contrast:Sel(Tone) brightness:Sel(Tone) width:Dim
//              height:Dim pattern:Sel(Pattern) reserved:u8 pagebuf:u8
//   op      := u8, taken modulo kOpCount, then its operands (see Op)
//
// Sel(T) is one byte: 255 is followed by a raw little-endian int32, any
// other value picks T[byte % size]. Dim is one byte below 254 taken as is,
// 254 followed by a u16, or 255 followed by a raw int32. The reader gives
// zeros once the input is used up, so every input is a valid session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "scanband/scanband.h"

namespace scanband_fuzz {

constexpr int32_t kRes[] = {300, 150, 200, 600, 100, 75, 1200, 0, -300, 450, 1};
constexpr int32_t kDepth[] = {24, 8, 1, 16, 0, 4, 32, -8};
constexpr int32_t kTone[] = {128, 0, 255, 64, 200, 127, 129, 1000, -5, 128};
constexpr int32_t kPattern[] = {0, 1, 1280, 2, -1};
constexpr int32_t kMethod[] = {128, 2, 256, 512, 1, 0, 130};

template <size_t N>
constexpr int32_t Count(const int32_t (&)[N]) {
    return static_cast<int32_t>(N);
}

enum Op : uint8_t {
    kOpBlock = 0,        // 0..4: a data call (the common case)
    kOpPageEnd = 5,      // null:u8 garbage:u8 — a page-end call
    kOpSetParameter = 6, // null:u8 (0xEE: null record) page
    kOpDeleteMemory = 7,
    kOpInitialize = 8,   // trace:u8
    kOpFailAlloc = 9,    // n:u8 — the (n % 48 + 1)-th next allocation fails
    kOpHostile = 10,     // kind:u8 — calls that break the calling rules
    kOpOptions = 11,     // flags:u8 (0xEE: null) binarization:u8 level:u8 threads:u8 form:u8
    kOpCount = 12,
};

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : p_(data), n_(size) {}
    bool Empty() const { return n_ == 0; }
    size_t Left() const { return n_; }
    uint8_t U8() {
        if (n_ == 0) return 0;
        --n_;
        return *p_++;
    }
    uint16_t U16() {
        uint16_t lo = U8();
        return static_cast<uint16_t>(lo | (U8() << 8));
    }
    int32_t I32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(U8()) << (8 * i);
        return static_cast<int32_t>(v);
    }
    template <size_t N>
    int32_t Sel(const int32_t (&table)[N]) {
        const uint8_t b = U8();
        return b == 255 ? I32() : table[b % N];
    }
    int32_t Dim() {
        const uint8_t b = U8();
        if (b == 255) return I32();
        if (b == 254) return U16();
        return b;
    }
    // Copies up to `size` bytes of the input; returns how many.
    size_t Bytes(uint8_t* out, size_t size) {
        const size_t k = size < n_ ? size : n_;
        if (k) std::memcpy(out, p_, k);
        p_ += k;
        n_ -= k;
        return k;
    }

private:
    const uint8_t* p_;
    size_t n_;
};

// Encodes a session in the format above, always in its explicit forms.
class Writer {
public:
    std::vector<uint8_t> bytes;

    void U8(uint8_t v) { bytes.push_back(v); }
    void U16(uint16_t v) {
        U8(static_cast<uint8_t>(v));
        U8(static_cast<uint8_t>(v >> 8));
    }
    void I32(int32_t v) {
        const uint32_t u = static_cast<uint32_t>(v);
        for (int i = 0; i < 4; ++i) U8(static_cast<uint8_t>(u >> (8 * i)));
    }
    template <size_t N>
    void Sel(const int32_t (&table)[N], int32_t value) {
        for (size_t i = 0; i < N; ++i) {
            if (table[i] == value) {
                U8(static_cast<uint8_t>(i));
                return;
            }
        }
        U8(255);
        I32(value);
    }
    void Dim(int32_t v) {
        if (v >= 0 && v < 254) {
            U8(static_cast<uint8_t>(v));
        } else if (v >= 0 && v <= 65535) {
            U8(254);
            U16(static_cast<uint16_t>(v));
        } else {
            U8(255);
            I32(v);
        }
    }

    void Start(uint8_t trace, const ImageParam& page, bool nullPageBuffer = false) {
        U8(trace);
        Page(page, nullPageBuffer);
    }
    void Page(const ImageParam& p, bool nullPageBuffer = false) {
        Sel(kRes, p.lXResolution);
        U8(255);  // explicit vertical resolution
        I32(p.lYResolution);
        Sel(kDepth, p.lDepth);
        U8(static_cast<uint8_t>(p.lCompression));
        U8(static_cast<uint8_t>(p.lMirror));
        Sel(kTone, p.lContrast);
        Sel(kTone, p.lBrightness);
        Dim(p.lWidthPixels);
        Dim(p.lHeightPixels);
        Sel(kPattern, p.lPatternMode);
        U8(0);
        U8(nullPageBuffer ? 1 : 0);
    }
    // A data call with the record's fields as given and `data` as its bytes
    // (the harness fills any rest of lInputBufferSize with a pattern).
    void Block(const ImageInfo& i, const std::vector<uint8_t>& data) {
        U8(kOpBlock);
        U8(7);  // explicit horizontal resolution
        Sel(kRes, i.lXResolution);
        U8(255);
        I32(i.lYResolution);
        Sel(kMethod, i.lTransferMethod);
        U8(i.lBlockKind == SCANBAND_BLOCK_PAGE_END ? 5 : 0);
        U8(5);  // explicit depth
        Sel(kDepth, i.lDepth);
        U8(3);  // explicit width
        Dim(i.lWidthPixels);
        Dim(i.lHeightPixels);
        U8(4);  // explicit input size
        Dim(i.lInputBufferSize);
        U8(0);  // garbage in the fields the library does not read
        const size_t n = data.size();
        bytes.insert(bytes.end(), data.begin(), data.end());
        // The harness consumes lInputBufferSize bytes (or what is left).
        if (n < static_cast<size_t>(i.lInputBufferSize > 0 ? i.lInputBufferSize : 0)) {
            bytes.resize(bytes.size() + static_cast<size_t>(i.lInputBufferSize) - n, 0);
        }
    }
    void PageEnd() {
        U8(kOpPageEnd);
        U8(1);  // null block
        U8(0);
    }
    // A page-end call with a block of the size the library asks for, and
    // the headers of a file transfer.
    void PageEnd(int32_t method) {
        U8(kOpPageEnd);
        U8(0);
        for (size_t i = 0; i < sizeof kMethod / sizeof kMethod[0]; ++i) {
            if (kMethod[i] == method) U8(static_cast<uint8_t>(i + 1));
        }
    }
    // SetPageOptions with a record of the right size.
    void Options(bool seamless, int32_t binarization, int32_t level, int32_t threads = 0) {
        U8(kOpOptions);
        U8(seamless ? 1 : 0);
        U8(static_cast<uint8_t>(binarization));
        U8(static_cast<uint8_t>(level));
        U8(static_cast<uint8_t>(threads));
        U8(0);
    }
    void SetParameter(const ImageParam& p, bool nullPageBuffer = false) {
        U8(kOpSetParameter);
        U8(0);
        Page(p, nullPageBuffer);
    }
    void NullSetParameter() {
        U8(kOpSetParameter);
        U8(0xEE);
    }
    void DeleteMemory() { U8(kOpDeleteMemory); }
    void Initialize(uint8_t trace) {
        U8(kOpInitialize);
        U8(trace);
    }
    void FailAllocation(uint8_t n) {
        U8(kOpFailAlloc);
        U8(n);
    }
    void Hostile(uint8_t kind) {
        U8(kOpHostile);
        U8(kind);
    }
};

}  // namespace scanband_fuzz
