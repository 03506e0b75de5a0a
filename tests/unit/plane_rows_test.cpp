// The kernels between a block's rows and the resampler's planes: against
// plain sample-by-sample forms, over rows the block holds whole, in part
// or not at all. Outputs start filled with a marker byte, so a byte the
// kernel should write and does not, or one it writes past its output,
// shows.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ops/isa.h"
#include "ops/plane_rows_kernel.h"
#include "support/random_bytes.h"

namespace {

using scanband::Isa;

// The value is neither 0 nor 255, so a sample UnpackBitRow leaves unwritten cannot pass for a
// clear or a set bit.
constexpr uint8_t kMarker = 0xA5;
constexpr size_t kSlack = 8;  // marker bytes after every output

using scanband_test::RandomBytes;

// The vector is longer than the n bytes asked for, so tests pass n to the kernel and then check
// everything from n to size() for the marker.
std::vector<uint8_t> Marked(size_t n) { return std::vector<uint8_t>(n + kSlack, kMarker); }

// The reference for cut input: an index at or past `available` reads as 0, and a negative
// `available` makes every byte 0. `available` may exceed the vector's size as long as the caller
// keeps i inside it.
uint8_t At(const std::vector<uint8_t>& v, int64_t available, int64_t i) {
    return i < available ? v[static_cast<size_t>(i)] : 0;
}

// A path the processor lacks is left out, so a test looping over these passes there without having
// run it.
std::vector<Isa> Paths() {
    std::vector<Isa> paths;
    for (Isa isa : {Isa::kScalar, Isa::kSse41, Isa::kAvx2}) {
        if (scanband::IsaSupported(isa)) paths.push_back(isa);
    }
    return paths;
}

// What a pixel takes up depends on the test: one bit when unpacking and packing, one byte in
// CopyRowPadded, three bytes when splitting, where `available` is scaled by 3 to match. The
// packing test uses the width alone.
struct RowCase {
    int32_t pixels;
    int64_t available;  // bytes of the input that are there
};

// Widths around whole bytes and vector widths; inputs whole, cut inside a
// byte or pixel, cut to nothing.
const RowCase kRows[] = {{1, 1},   {7, 1},   {8, 1},   {9, 2},   {9, 1},     {17, 0},
                         {31, 3},  {64, 8},  {65, 9},  {100, 5}, {100, 100}, {333, 41},
                         {333, 7}, {1000, 1000}};

TEST(PlaneRowsKernel, UnpackBitRowGivesOneSampleAPixel) {
    for (const RowCase& c : kRows) {
        // Only the bytes the pixels need are allocated, while `available` can claim more: 100
        // pixels take 13 bytes but that case says 100. The kernel therefore has to stop at the
        // width as well as at `available`.
        const std::vector<uint8_t> bits = RandomBytes((c.pixels + 7) / 8, c.pixels);
        std::vector<uint8_t> samples = Marked(c.pixels);
        scanband::UnpackBitRow(bits.data(), c.available, c.pixels, samples.data());
        for (int32_t i = 0; i < c.pixels; ++i) {
            // The leftmost pixel is the highest bit. Pixel 9 is bit 6 of byte 1; with 9 pixels and
            // 1 byte there, pixel 8 falls in the absent byte and is expected to be 0.
            const int bit = (At(bits, c.available, i >> 3) >> (7 - (i & 7))) & 1;
            ASSERT_EQ(samples[i], bit ? 255 : 0) << c.pixels << " pixels, " << c.available << " bytes, pixel " << i;
        }
        for (size_t i = c.pixels; i < samples.size(); ++i) ASSERT_EQ(samples[i], kMarker);
    }
}

TEST(PlaneRowsKernel, PackBitRowSetsTheBitsOfBrightSamples) {
    for (const RowCase& c : kRows) {
        std::vector<uint8_t> samples = RandomBytes(c.pixels, c.pixels + 1);
        samples[0] = 128;  // the midpoint itself counts as bright
        // With 128 before it, this makes the row start with bits 1 and 0, so a threshold one off
        // in either direction fails. A row of one pixel has no second sample to set.
        if (c.pixels > 1) samples[1] = 127;
        const size_t bytes = (c.pixels + 7) / 8;
        std::vector<uint8_t> bits = Marked(bytes);
        scanband::PackBitRow(samples.data(), c.pixels, bits.data());
        // Starting from zero also fixes the unused low bits of the last byte: for 9 pixels, byte 1
        // carries pixel 8 in its top bit and the other seven must be written as 0.
        std::vector<uint8_t> expected(bytes, 0);
        for (int32_t i = 0; i < c.pixels; ++i) {
            if (samples[i] >= 128) expected[i >> 3] |= static_cast<uint8_t>(0x80 >> (i & 7));
        }
        ASSERT_EQ(std::vector<uint8_t>(bits.begin(), bits.begin() + bytes), expected) << c.pixels;
        for (size_t i = bytes; i < bits.size(); ++i) ASSERT_EQ(bits[i], kMarker);
    }
}

TEST(PlaneRowsKernel, UnpackThenPackGivesTheRowBack) {
    const std::vector<uint8_t> bits = RandomBytes(13, 7);
    std::vector<uint8_t> samples(100);
    std::vector<uint8_t> back(13);
    scanband::UnpackBitRow(bits.data(), 13, 100, samples.data());
    scanband::PackBitRow(samples.data(), 100, back.data());
    // The last byte is compared apart because only its top four bits are pixels; the random input
    // may have the lower four set, and they do not survive the round trip.
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.end() - 1),
              std::vector<uint8_t>(bits.begin(), bits.end() - 1));
    EXPECT_EQ(back[12], bits[12] & 0xF0);  // pixels 96 to 99; the bits after them 0
}

TEST(PlaneRowsKernel, CopyRowPaddedZerosPastTheBytesThere) {
    for (const RowCase& c : kRows) {
        const std::vector<uint8_t> row = RandomBytes(c.pixels, c.pixels + 2);
        // Besides the listed cut, a negative count must act like an empty row, and a count 5 past
        // the width must still copy no more than the width.
        for (int64_t available : {c.available, int64_t{-3}, int64_t{c.pixels} + 5}) {
            std::vector<uint8_t> out = Marked(c.pixels);
            scanband::CopyRowPadded(row.data(), available, c.pixels, out.data());
            for (int32_t i = 0; i < c.pixels; ++i) ASSERT_EQ(out[i], At(row, available, i));
            for (size_t i = c.pixels; i < out.size(); ++i) ASSERT_EQ(out[i], kMarker);
        }
    }
}

TEST(PlaneRowsKernel, SplitAndJoinPixelsOnEveryPath) {
    for (Isa isa : Paths()) {
        for (const RowCase& c : kRows) {
            const int64_t bytes = 3 * static_cast<int64_t>(c.pixels);
            const std::vector<uint8_t> row = RandomBytes(bytes, c.pixels + 3);
            // Cut at a pixel, inside one (1 and 2 bytes in) and not at all.
            for (int64_t available : {3 * c.available, 3 * c.available + 1, 3 * c.available + 2, bytes}) {
                std::vector<uint8_t> planes[3] = {Marked(c.pixels), Marked(c.pixels), Marked(c.pixels)};
                scanband::SplitPixelsPadded(row.data(), available, c.pixels, planes[0].data(),
                                            planes[1].data(), planes[2].data(), isa);
                for (int k = 0; k < 3; ++k) {
                    for (int32_t p = 0; p < c.pixels; ++p) {
                        // Samples are interleaved, so a cut can leave a pixel partly there. With 9
                        // pixels and 4 bytes, pixel 1 keeps byte 3 in the first plane and gets 0
                        // in the other two.
                        ASSERT_EQ(planes[k][p], At(row, available, 3 * p + k))
                            << scanband::IsaName(isa) << " " << c.pixels << " pixels, " << available;
                    }
                    for (size_t i = c.pixels; i < planes[k].size(); ++i) ASSERT_EQ(planes[k][i], kMarker);
                }
                // And back, whole or cut to `wanted` bytes.
                for (int64_t wanted : {bytes, available, bytes + 4}) {
                    std::vector<uint8_t> joined = Marked(bytes + 4);
                    scanband::JoinPixelsPadded(planes[0].data(), planes[1].data(), planes[2].data(),
                                               c.pixels, wanted, joined.data(), isa);
                    // The join stops at three bytes a pixel even when more are wanted, and the
                    // excess keeps its marker. JoinRowPlanes below differs: it fills the excess
                    // with zeros.
                    const int64_t written = wanted < bytes ? wanted : bytes;
                    // The planes already hold zeros for the bytes that were cut, so the result is
                    // compared with the padded row and not with the source itself.
                    for (int64_t i = 0; i < written; ++i) ASSERT_EQ(joined[i], At(row, available, i));
                    for (size_t i = written; i < joined.size(); ++i) ASSERT_EQ(joined[i], kMarker);
                }
            }
        }
    }
}

struct PlanarCase {
    int32_t width, rows;
    int64_t bytes;  // of the block that are there
};

TEST(PlaneRowsKernel, RowPlanesSplitAndJoin) {
    const PlanarCase cases[] = {{1, 1, 3}, {5, 3, 45}, {5, 3, 31}, {5, 3, 10}, {5, 3, 0}, {64, 4, 700}};
    for (const PlanarCase& c : cases) {
        const int64_t rowBytes = 3 * static_cast<int64_t>(c.width);
        const std::vector<uint8_t> block = RandomBytes(rowBytes * c.rows, c.width);
        const size_t planeBytes = static_cast<size_t>(c.width) * c.rows;
        std::vector<uint8_t> planes[3];
        for (int k = 0; k < 3; ++k) {
            planes[k] = Marked(planeBytes);
            scanband::SplitRowPlane(block.data(), c.bytes, rowBytes, k, c.width, c.rows, planes[k].data());
            for (int32_t r = 0; r < c.rows; ++r) {
                for (int32_t i = 0; i < c.width; ++i) {
                    // Each block row holds the three planes' rows one after another. At width 5
                    // with 31 bytes there, row 2 starts at byte 30, so plane 0 gets one real
                    // sample in that row and planes 1 and 2 get only zeros.
                    ASSERT_EQ(planes[k][r * c.width + i], At(block, c.bytes, r * rowBytes + k * c.width + i));
                }
            }
            for (size_t i = planeBytes; i < planes[k].size(); ++i) ASSERT_EQ(planes[k][i], kMarker);
        }
        const uint8_t* const in[3] = {planes[0].data(), planes[1].data(), planes[2].data()};
        const int64_t whole = rowBytes * c.rows;
        for (int64_t wanted : {whole, whole - 2, whole + 5}) {
            std::vector<uint8_t> joined = Marked(whole + 5);
            scanband::JoinRowPlanes(in, c.width, c.rows, wanted, joined.data());
            // Limiting the count to the whole block makes At give 0 for the 5 bytes wanted past
            // its end, without reading beyond the vector.
            for (int64_t i = 0; i < wanted; ++i) ASSERT_EQ(joined[i], At(block, c.bytes < whole ? c.bytes : whole, i));
            for (size_t i = wanted; i < joined.size(); ++i) ASSERT_EQ(joined[i], kMarker);
        }
    }
}

TEST(PlaneRowsKernel, WidenRowsWithinTheOutputGiven) {
    struct Case {
        int64_t rowBytes, rows, stride, available, outBytes;
    };
    // Whole; a block cut inside a row and between rows; an output shorter
    // than the widened rows (a block that said less than its rows) and
    // longer (one that said more).
    const Case cases[] = {{10, 3, 12, 30, 36}, {10, 3, 12, 25, 36}, {10, 3, 12, 20, 36},
                          {10, 3, 12, 25, 31}, {10, 3, 12, 40, 46}, {7, 1, 9, 0, 9},
                          {4, 5, 6, 20, 3}};
    for (const Case& c : cases) {
        // With nothing available the source still gets one byte, so data() points at real storage;
        // the kernel is told 0 and the output must be all zeros.
        const std::vector<uint8_t> source = RandomBytes(c.available > 0 ? c.available : 1, 9);
        std::vector<uint8_t> out = Marked(c.outBytes);
        scanband::WidenRows(source.data(), c.available, c.rowBytes, c.rows, c.stride, out.data(), c.outBytes);
        for (int64_t i = 0; i < c.outBytes; ++i) {
            const int64_t r = i / c.stride;
            const int64_t k = i % c.stride;
            const int64_t from = r * c.rowBytes + k;
            // A byte is 0 in the padding after a row, past the last row, or where the source ran
            // out. For 10-byte rows at stride 12 with 25 bytes there, output byte 28 is source
            // byte 24, while byte 29 would need source byte 25 and is 0. With 40 bytes there, the
            // 10 beyond the three rows never reach the output.
            const uint8_t expected = r < c.rows && k < c.rowBytes ? At(source, c.available, from) : 0;
            ASSERT_EQ(out[i], expected) << "byte " << i << " of case with " << c.available << " bytes";
        }
        for (size_t i = c.outBytes; i < out.size(); ++i) ASSERT_EQ(out[i], kMarker);
    }
}

}  // namespace
