/*
 * Converts rows between packed bits, three-byte pixels and separate planes when the input may end
 * before the rows do. Byte counts are signed, so a row that starts past the end of its input gets
 * a count of zero or less, which copies nothing and leaves zeros in the output. The pixel routines
 * hand whole pixels to SplitGroups and JoinGroups and finish a partial pixel themselves.
 */
#include "ops/plane_rows_kernel.h"

#include <cstring>

#include "ops/colour_order_kernel.h"

namespace scanband {

namespace {
// Limits `value` to 0..high; `high` must not be negative, since it is returned as it is.
int64_t Clamp(int64_t value, int64_t high) { return value <= 0 ? 0 : value < high ? value : high; }
}  // namespace

void UnpackBitRow(const uint8_t* bits, int64_t available, int32_t pixels, uint8_t* samples) {
    // Whole bytes first, eight samples each; then the pixels of a last
    // byte in part, and zeros for the bytes that are not there.
    const int64_t whole = Clamp(available, static_cast<int64_t>(pixels) / 8);
    for (int64_t k = 0; k < whole; ++k) {
        const unsigned byte = bits[k];
        uint8_t* out = samples + 8 * k;
        for (int b = 0; b < 8; ++b) out[b] = (byte >> (7 - b)) & 1 ? 255 : 0;
    }
    for (int64_t i = 8 * whole; i < pixels; ++i) {
        const int64_t k = i >> 3;
        // The test of k comes first, so bits[k] is not read past the input: with 10 pixels and 1
        // byte available, samples 8 and 9 become 0.
        samples[i] = k < available && ((bits[k] >> (7 - (i & 7))) & 1) ? 255 : 0;
    }
}

void PackBitRow(const uint8_t* samples, int32_t pixels, uint8_t* bits) {
    if (pixels <= 0) return;
    const int32_t bytes = (pixels + 7) / 8;
    for (int32_t k = 0; k < bytes; ++k) {
        const uint8_t* in = samples + 8 * static_cast<int64_t>(k);
        const int32_t n = pixels - 8 * k < 8 ? pixels - 8 * k : 8;
        unsigned byte = 0;
        // Samples from 128 up set their bit. For 10 pixels the second byte has n = 2, so its low
        // six bits stay zero.
        for (int32_t b = 0; b < n; ++b) byte |= (in[b] >= 128 ? 0x80u : 0u) >> b;
        bits[k] = static_cast<uint8_t>(byte);
    }
}

void CopyRowPadded(const uint8_t* row, int64_t available, int32_t width, uint8_t* out) {
    if (width <= 0) return;
    const int64_t take = Clamp(available, width);
    if (take > 0) std::memcpy(out, row, static_cast<size_t>(take));
    std::memset(out + take, 0, static_cast<size_t>(width - take));
}

void SplitPixelsPadded(const uint8_t* row, int64_t available, int64_t pixels, uint8_t* plane0,
                       uint8_t* plane1, uint8_t* plane2, Isa isa) {
    if (pixels <= 0) return;
    const int64_t have = available > 0 ? available : 0;
    // With 7 bytes for 4 pixels, two are whole; plane0[2] takes row[6], plane1[2] and plane2[2]
    // become 0, and so does index 3 of each plane.
    const int64_t whole = Clamp(have / 3, pixels);
    if (whole > 0) SplitGroups(row, static_cast<size_t>(whole), plane0, plane1, plane2, isa);
    uint8_t* const planes[3] = {plane0, plane1, plane2};
    for (int c = 0; c < 3; ++c) {
        // The bytes of a last pixel in part, then zeros.
        uint8_t* plane = planes[c];
        if (whole == pixels) continue;
        plane[whole] = 3 * whole + c < have ? row[3 * whole + c] : 0;
        if (whole + 1 < pixels) std::memset(plane + whole + 1, 0, static_cast<size_t>(pixels - whole - 1));
    }
}

void JoinPixelsPadded(const uint8_t* plane0, const uint8_t* plane1, const uint8_t* plane2,
                      int64_t pixels, int64_t wanted, uint8_t* groups, Isa isa) {
    if (pixels <= 0 || wanted <= 0) return;
    const int64_t whole = wanted / 3 < pixels ? wanted / 3 : pixels;
    if (whole > 0) JoinGroups(plane0, plane1, plane2, static_cast<size_t>(whole), groups, isa);
    if (whole < pixels) {
        const uint8_t* const planes[3] = {plane0, plane1, plane2};
        // Here `whole` is wanted / 3, so the one or two bytes left all belong to pixel `whole`.
        for (int64_t i = 3 * whole; i < wanted; ++i) groups[i] = planes[i % 3][whole];
    }
}

void SplitRowPlane(const uint8_t* block, int64_t bytes, int64_t rowBytes, int c, int32_t width,
                   int32_t rows, uint8_t* plane) {
    for (int64_t r = 0; r < rows; ++r) {
        const int64_t from = r * rowBytes + static_cast<int64_t>(c) * width;
        const int64_t avail = bytes - from;
        // A plane row past the input passes `block` itself, which keeps the pointer inside the
        // buffer; it is not read, as `avail` is then not positive.
        CopyRowPadded(avail > 0 ? block + from : block, avail, width, plane + r * width);
    }
}

void JoinRowPlanes(const uint8_t* const planes[3], int32_t width, int32_t rows, int64_t wanted,
                   uint8_t* out) {
    int64_t at = 0;
    for (int64_t r = 0; r < rows && at < wanted; ++r) {
        for (int c = 0; c < 3 && at < wanted; ++c) {
            // The last run is cut to fit: width 4 and wanted 10 give runs of 4, 4 and 2.
            const int64_t take = wanted - at < width ? wanted - at : width;
            std::memcpy(out + at, planes[c] + r * width, static_cast<size_t>(take));
            at += take;
        }
    }
    if (at < wanted) std::memset(out + at, 0, static_cast<size_t>(wanted - at));
}

void WidenRows(const uint8_t* source, int64_t available, int64_t rowBytes, int64_t rows,
               int64_t stride, uint8_t* out, int64_t outBytes) {
    int64_t at = 0;  // bytes of `out` written
    for (int64_t r = 0; r < rows; ++r) {
        const int64_t start = r * stride;
        if (start >= outBytes) break;
        const int64_t take = Clamp(Clamp(available - r * rowBytes, rowBytes), outBytes - start);
        if (take <= 0) break;
        // Clears the gap after the previous row. `stride` must be at least `rowBytes`, or start -
        // at turns negative and becomes a huge size.
        std::memset(out + at, 0, static_cast<size_t>(start - at));
        std::memcpy(out + start, source + r * rowBytes, static_cast<size_t>(take));
        at = start + take;
    }
    if (at < outBytes) std::memset(out + at, 0, static_cast<size_t>(outBytes - at));
}

}  // namespace scanband
