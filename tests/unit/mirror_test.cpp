// Horizontal mirror: the workers by page depth, rows with and without extra
// bytes, the exact mirror of 1-bit rows, threshold mode, traces, failures,
// and block sizes that are not rows × pitch.
#include <random>

#include "ops/mirror_kernel.h"
#include "support/trace_capture.h"

using scanband_test::HandlerTest;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes Repeat(const Bytes& row, int times) {
    Bytes out(row.size() * static_cast<size_t>(times));
    for (size_t i = 0; i < out.size(); ++i) out[i] = row[i % row.size()];
    return out;
}

// Samples 1, 2, 3 … (mod 256), then the given extra bytes.
Bytes Ramp(int n, const Bytes& extra = {}) {
    Bytes row(static_cast<size_t>(n) + extra.size());
    for (size_t i = 0; i < row.size(); ++i)
        row[i] = i < static_cast<size_t>(n) ? static_cast<uint8_t>(i + 1) : extra[i - n];
    return row;
}

// The first n samples reversed, the rest as given.
Bytes Reversed(const Bytes& row, int n) {
    Bytes out = row;
    std::reverse(out.begin(), out.begin() + n);
    return out;
}

// Pixels reversed three bytes at a time, the rest filled with `rest`.
Bytes ReversedRgb(const Bytes& row, int pixels, uint8_t rest) {
    Bytes out(row.size(), rest);
    for (int i = 0; i < pixels; ++i)
        for (int c = 0; c < 3; ++c) out[3 * i + c] = row[3 * (pixels - 1 - i) + c];
    return out;
}

bool BitAt(const Bytes& row, size_t i) { return (row[i / 8] >> (7 - i % 8)) & 1; }

// The model of an exact 1-bit mirror, bit by bit: pixel j of the first
// `pixels` goes to pixels - 1 - j, every later bit stays.
Bytes BitMirrorModel(const Bytes& row, size_t pixels) {
    Bytes out(row.size(), 0);
    for (size_t i = 0; i < 8 * row.size(); ++i) {
        const bool bit = i < pixels ? BitAt(row, pixels - 1 - i) : BitAt(row, i);
        if (bit) out[i / 8] = static_cast<uint8_t>(out[i / 8] | (0x80 >> (i % 8)));
    }
    return out;
}

class MirrorTest : public HandlerTest {
protected:
    // Starts a page; a block depth of 8 on a 1-bit page puts the handler
    // in threshold mode, as the page driver does for each block.
    void StartPage(int32_t depth, int32_t width, int32_t blockDepth = 0) {
        ImageParam page = Page(depth, width);
        ASSERT_EQ(handler->SetParameter(&page, nullptr), 0);
        ImageInfo mode = Block(blockDepth ? blockDepth : depth, width, 0);
        mode.lBlockKind = SCANBAND_BLOCK_PAGE_END;
        handler->ProcessImage(&mode, nullptr, nullptr, nullptr);
        trace.Clear();
    }
};

struct MirrorCase {
    const char* name;
    int32_t pageDepth, pageWidth, blockDepth;
    Bytes row, expected;     // one row of the pitch
    const char* traced;      // a line the worker traces, or null
};

TEST_F(MirrorTest, RowsOfEveryDepthTable) {
    const Bytes gray601 = Ramp(601, {0xE0, 0xE1, 0xE2});
    const Bytes gray600 = Ramp(600);
    Bytes rgb301 = Ramp(903, {0});
    Bytes bw96(12, 0);
    bw96[0] = 0x80;
    Bytes bw96Out(12, 0);
    bw96Out[11] = 0x01;
    // 70 pixels in 12 bytes: pixel 0 and pixel 68 set, and padding bits
    // (the last 2 bits of byte 8 and bytes 9 to 11) with values of their own.
    const Bytes bw70 = {0x80, 0, 0, 0, 0, 0, 0, 0, 0x08 | 0x03, 0xAB, 0xCD, 0xEF};
    const Bytes bw70Out = {0x40, 0, 0, 0, 0, 0, 0, 0, 0x04 | 0x03, 0xAB, 0xCD, 0xEF};
    // A bi-level page of 70 pixels from 8-bit blocks: 70 samples, then 26
    // padding samples; the samples keep their values (200 is not 19).
    Bytes thr = Ramp(70, Bytes(26, 0x55));
    thr[0] = 200;
    thr[69] = 170;
    const MirrorCase cases[] = {
        {"24-bit 4 px", 24, 4, 24, Ramp(12), {10, 11, 12, 7, 8, 9, 4, 5, 6, 1, 2, 3}, nullptr},
        {"24-bit 2 px, extra bytes", 24, 2, 24, {1, 2, 3, 4, 5, 6, 0, 0},
         {4, 5, 6, 1, 2, 3, 255, 255}, "[ZUL]={MirrorRGB} lTemp is 2"},
        {"24-bit 301 px", 24, 301, 24, rgb301, ReversedRgb(rgb301, 301, 255), nullptr},
        {"8-bit 601 px keeps extras", 8, 601, 8, gray601, Reversed(gray601, 601),
         "[ZUL]={MirrorGray}= lDiff = 3  "},
        {"8-bit 600 px", 8, 600, 8, gray600, Reversed(gray600, 600),
         "[ZUL]={MirrorGray}=  lWidthBytes <= m_pParam.lWidthPixels "},
        {"1-bit 96 px", 1, 96, 1, bw96, bw96Out,
         "[ZUL][KALDEN] MirrorBW / lWidthBytes <= m_pParam.lWidthPixels "},
        {"1-bit 70 px, padding bits stay", 1, 70, 1, bw70, bw70Out, nullptr},
        {"1-bit 3 px in 4 bytes", 1, 3, 1, {0x80 | 0x15, 1, 2, 3}, {0x20 | 0x15, 1, 2, 3},
         "[ZUL][KALDEN] MirrorBW lDiff = 1  "},
        {"1-bit 12 px", 1, 12, 1, {0xF0, 0x10 | 0x0A, 0, 0}, {0x80, 0xF0 | 0x0A, 0, 0}, nullptr},
        {"threshold mode 70 px", 1, 70, 8, thr, Reversed(thr, 70), "[ZUL]={MirrorGray}= lDiff = 26  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartPage(c.pageDepth, c.pageWidth, c.blockDepth);
        const int32_t pitch = static_cast<int32_t>(c.row.size());
        Bytes block = Repeat(c.row, 3);  // three rows, to see the stride
        ASSERT_EQ(handler->Mirror(block.data(), pitch, 3, pitch * 3), 0);
        EXPECT_EQ(block, Repeat(c.expected, 3));
        if (c.traced) {
            EXPECT_TRUE(trace.Contains(c.traced));
        }
        EXPECT_EQ(handler->BuffersHeld(), 0);
    }
}

TEST_F(MirrorTest, OneBitRowsAreExactMirrorsAtEveryWidth) {
    std::mt19937 random(7);
    for (int32_t width = 1; width <= 260; ++width) {
        const int32_t pitch = ((width + 7) / 8 + 3) / 4 * 4;
        StartPage(1, width);
        Bytes block(static_cast<size_t>(2 * pitch));
        for (auto& b : block) b = static_cast<uint8_t>(random());
        const Bytes row0(block.begin(), block.begin() + pitch), row1(block.begin() + pitch, block.end());
        ASSERT_EQ(handler->Mirror(block.data(), pitch, 2, 2 * pitch), 0);
        ASSERT_EQ(Bytes(block.begin(), block.begin() + pitch), BitMirrorModel(row0, width)) << width;
        ASSERT_EQ(Bytes(block.begin() + pitch, block.end()), BitMirrorModel(row1, width)) << width;
    }
}

TEST(MirrorKernel, BitRowsNarrowerThanThePagesPixelsReverseWholeRows) {
    // A pitch that holds fewer bits than the page has pixels: the whole
    // row is reversed bit by bit, as for a row without padding bits.
    const Bytes row = {0x80, 0x01, 0x3C, 0x0F};
    Bytes out(4);
    scanband::MirrorBitRows(row.data(), out.data(), 4, 1, 1000);
    EXPECT_EQ(out, (Bytes{0xF0, 0x3C, 0x80, 0x01}));
}

TEST_F(MirrorTest, RgbRowsWithoutExtraBytesStopAtTheirLastWholePixel) {
    // 3 × W is 9 > 7, so there are no extra bytes, but a row of 7 bytes
    // holds two whole pixels and one byte more.
    StartPage(24, 3);
    Bytes block = Repeat({1, 2, 3, 4, 5, 6, 7}, 2);
    ASSERT_EQ(handler->MirrorRGB(block.data(), 2, 7, 14), 0);
    EXPECT_EQ(block, Repeat({4, 5, 6, 1, 2, 3, 7}, 2));
}

TEST_F(MirrorTest, ThreeHundredAndOnePixelRowsTraceTheExtraBytesPath) {
    StartPage(24, 301);
    Bytes block(904, 9);
    ASSERT_EQ(handler->Mirror(block.data(), 904, 1, 904), 0);
    const std::vector<std::string> expected = {
        "[ZUL]=======CImageProcessingHandler::Mirror========",
        "[ZUL]=======CImageProcessingHandler::Mirror========m_pParam.lDepth / 24",
        "[ZUL]=========CImageProcessingHandler::MirrorRGB=======",
        "[ZUL]={MirrorRGB} lTemp is 1",
        "[ZUL]====CImageProcessingHandler::MirrorExceptExtraBytes==",
        "[ZUL]=====CImageProcessingHandler::AllocateTempMemory===",
        "[ZUL] ******* memory new 2",
        "[ZUL] ******* memory new 6 ",
        "[ZUL]={MirrorExceptExtraBytes}= lIndex is 301",
        "[ZUL]={MirrorExceptExtraBytes}= lTempWidthBytes is 903",
        "[ZUL]=====CImageProcessingHandler::DeleteTempMemory===",
        "[ZUL] ******* memory delete 2 ",
        "[ZUL] ******* memory delete 6 ",
        "[ZUL]={Mirror}= lTemp after assign is 1",
        "[ZUL]={Mirror}= lTempWidthBytes is 903",
        "[ZUL]={Mirror}= lWidthBytes is 904",
        "working",
    };
    EXPECT_EQ(trace.lines, expected);
}

TEST_F(MirrorTest, OneBitRowsTraceTheirValues) {
    StartPage(1, 96);
    Bytes block(24, 0);
    ASSERT_EQ(handler->Mirror(block.data(), 12, 2, 24), 0);
    const std::vector<std::string> expected = {
        "[ZUL]=======CImageProcessingHandler::Mirror========",
        "[ZUL]=======CImageProcessingHandler::Mirror========m_pParam.lDepth / 1",
        "[ZUL]=========CImageProcessingHandler::MirrorBW=======",
        "[ZUL][KALDEN] MirrorBW / lHeight / 2",
        "[ZUL][KALDEN] MirrorBW / lWidthBytes / 12",
        "[ZUL][KALDEN] MirrorBW / lSize / 24",
        "[ZUL]=====CImageProcessingHandler::AllocateTempMemory===",
        "[ZUL] ******* memory new 2",
        "[ZUL][KALDEN] MirrorBW / lWidthBytes <= m_pParam.lWidthPixels ",
        "[ZUL]=====CImageProcessingHandler::DeleteTempMemory===",
        "[ZUL] ******* memory delete 2 ",
    };
    EXPECT_EQ(trace.lines, expected);
}

TEST_F(MirrorTest, DepthWithoutAWorkerLeavesTheBlock) {
    StartPage(16, 4);
    Bytes block = Ramp(16);
    EXPECT_EQ(handler->Mirror(block.data(), 8, 2, 16), 0);
    EXPECT_EQ(block, Ramp(16));
    EXPECT_EQ(trace.lines, (std::vector<std::string>{
                               "[ZUL]=======CImageProcessingHandler::Mirror========",
                               "[ZUL]=======CImageProcessingHandler::Mirror========m_pParam.lDepth / 16"}));
}

TEST_F(MirrorTest, RefusesMissingBlocksAndSizesThatAreNotPositive) {
    using Worker = int32_t (scanband::CImageProcessingHandler::*)(uint8_t*, int32_t, int32_t, int32_t);
    // Mirror takes the row length first, the workers the row count.
    struct Args { bool block; int32_t widthBytes, height, size; };
    const Args bad[] = {{false, 4, 1, 4}, {true, 0, 1, 4}, {true, 4, 0, 4}, {true, 4, 1, 0},
                        {true, -4, 1, 4}, {true, 4, -1, 4}, {true, 4, 1, -4}};
    const Worker workers[] = {&scanband::CImageProcessingHandler::MirrorRGB,
                              &scanband::CImageProcessingHandler::MirrorExceptExtraBytes,
                              &scanband::CImageProcessingHandler::MirrorGray,
                              &scanband::CImageProcessingHandler::MirrorBW};
    StartPage(24, 1);
    Bytes block(4, 7);
    for (const auto& a : bad) {
        uint8_t* p = a.block ? block.data() : nullptr;
        EXPECT_EQ(handler->Mirror(p, a.widthBytes, a.height, a.size), E_INVALIDARG);
        for (Worker w : workers) EXPECT_EQ((handler.get()->*w)(p, a.height, a.widthBytes, a.size), E_INVALIDARG);
    }
    EXPECT_EQ(block, Bytes(4, 7));
    for (const auto& line : trace.lines) EXPECT_EQ(line.find("memory new"), std::string::npos) << line;
}

struct FailCase {
    const char* name;
    int32_t depth, width, pitch;
    long failAt;  // which allocation of the call fails
};

TEST_F(MirrorTest, FailedAllocationsLeaveTheBlockAndFreeEverything) {
    const FailCase cases[] = {
        {"gray, buffer 2", 8, 6, 8, 1},
        {"bits, buffer 2", 1, 64, 8, 1},
        {"rgb, buffer 2", 24, 4, 12, 1},
        {"rgb, buffer 6", 24, 4, 12, 2},
        {"rgb extra bytes, buffer 2", 24, 3, 12, 1},
        {"rgb extra bytes, buffer 6", 24, 3, 12, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartPage(c.depth, c.width);
        Bytes block = Ramp(2 * c.pitch);
        scanband::fault::FailAllocation(c.failAt);
        EXPECT_EQ(handler->Mirror(block.data(), c.pitch, 2, 2 * c.pitch), E_OUTOFMEMORY);
        scanband::fault::FailAllocation(0);
        EXPECT_EQ(block, Ramp(2 * c.pitch));
        EXPECT_EQ(handler->BuffersHeld(), 0);
        EXPECT_FALSE(trace.Contains("[ZUL] ******* memory new 6 "));
        EXPECT_FALSE(trace.Contains("working")) << "closing lines follow success only";
        EXPECT_EQ(trace.Contains("[ZUL] ******* memory delete 2 "), c.failAt == 2);
    }
}

struct SizeCase {
    const char* name;
    int32_t depth, width, blockDepth, pitch, rows, size;
};

// A block size that is not rows × pitch: only the whole rows inside it are
// mirrored, and nothing outside it is read or written (the block is a
// buffer of exactly that size, which the address sanitizer watches).
TEST_F(MirrorTest, BlockSizesOtherThanRowsTimesPitchStayInsideTheBlock) {
    const SizeCase cases[] = {
        {"gray, short", 8, 5, 8, 8, 3, 20},      {"gray, long", 8, 5, 8, 8, 2, 21},
        {"bits, short", 1, 70, 1, 12, 4, 30},    {"bits, long", 1, 70, 1, 12, 1, 13},
        {"rgb, short", 24, 4, 24, 12, 3, 30},    {"rgb, long", 24, 4, 24, 12, 2, 29},
        {"rgb extra, short", 24, 3, 24, 12, 3, 31}, {"rgb extra, long", 24, 3, 24, 12, 1, 14},
        {"threshold, short", 1, 40, 8, 64, 2, 100}, {"smaller than a row", 8, 5, 8, 8, 2, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartPage(c.depth, c.width, c.blockDepth);
        const Bytes given = Ramp(c.size);
        Bytes block = given;
        ASSERT_EQ(handler->Mirror(block.data(), c.pitch, c.rows, c.size), 0);
        const int32_t whole = std::min(c.rows, c.size / c.pitch);
        const size_t covered = static_cast<size_t>(whole * c.pitch);
        // Each whole row is mirrored as a block of exactly that row would be.
        for (int32_t r = 0; r < whole; ++r) {
            Bytes row(given.begin() + r * c.pitch, given.begin() + (r + 1) * c.pitch);
            ASSERT_EQ(handler->Mirror(row.data(), c.pitch, 1, c.pitch), 0);
            EXPECT_TRUE(std::equal(row.begin(), row.end(), block.begin() + r * c.pitch)) << "row " << r;
        }
        const bool fills = c.depth == 24 && c.pitch > 3 * c.width;
        for (size_t i = covered; i < block.size(); ++i)
            ASSERT_EQ(block[i], fills ? 255 : given[i]) << "byte " << i;
    }
}

TEST_F(MirrorTest, PipelineMirrorsEveryRowAndKeepsThePadding) {
    ImageParam page = Page(8, 5);
    page.lMirror = SCANBAND_MIRROR_HORIZONTAL;
    handler->SetParameter(&page, nullptr);
    ImageInfo info = Block(8, 5, 2);
    Bytes block = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    block.resize(64);
    ASSERT_EQ(handler->ProcessImage(&info, block.data(), nullptr, nullptr), 0);
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 16),
              (Bytes{5, 4, 3, 2, 1, 0, 0, 0, 10, 9, 8, 7, 6, 0, 0, 0}));
    EXPECT_EQ(info.lOutputBufferSize, 16);
}

TEST_F(MirrorTest, FailingMirrorStageEndsTheBlock) {
    ImageParam page = Page(8, 5);
    page.lMirror = SCANBAND_MIRROR_HORIZONTAL;
    handler->SetParameter(&page, nullptr);
    ImageInfo info = Block(8, 5, 2);
    const ImageInfo given = info;
    Bytes block = Ramp(10);
    block.resize(64);
    const Bytes blockGiven = block;
    trace.Clear();
    // Buffers 1, 13, padding's 2, then the mirror's 2.
    scanband::fault::FailAllocation(4);
    EXPECT_EQ(handler->ProcessImage(&info, block.data(), nullptr, nullptr), E_FAIL);
    scanband::fault::FailAllocation(0);
    EXPECT_EQ(handler->StatusOK(), 0);
    EXPECT_EQ(block, blockGiven);
    EXPECT_EQ(std::memcmp(&info, &given, sizeof info), 0);
    EXPECT_EQ(trace.Count("[ZUL] ******* memory delete 13 "), 1u);
    const size_t failed = trace.Find("[ZUL]=========CImageProcessingHandler::MirrorGray=======");
    ASSERT_NE(failed, std::string::npos);
    EXPECT_NE(trace.Find("[ZUL] ******* memory delete 13 ", failed), std::string::npos);
    EXPECT_EQ(handler->BuffersHeld(), 0);
}

}  // namespace
