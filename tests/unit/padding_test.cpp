// Row padding: pitch, fitting of rows, record fields and trace.
#include "support/trace_capture.h"

using scanband_test::HandlerTest;

namespace {

// Pads blocks through PadWidth and checks the bytes, the record fields, the out values and the
// trace it leaves. The rows are rewritten in place: each source row is cut or widened with zeros
// to a pitch that follows from the page, not from the block. Check first sets the page, then lets
// a page-end call settle threshold mode, and only then pads, because the pitch depends on both.
// The remaining tests call PadWidth directly and look at trace order, an unsupported depth,
// refused arguments and a failed allocation.
struct PadCase {
    const char* name;
    int32_t pageDepth, pageWidth;  // the page
    int32_t depth, width, rows;    // the block
    // The row width in bytes handed to PadWidth. It need not be the length of a source row: in
    // "8-bit cut" it is 600 while the rows lie 603 bytes apart, and the rows are still found at
    // 603.
    int32_t widthGiven;
    bool thresholdMode;
    // In this table extra is pitch - widthGiven, for example 904 - 903 = 1. widthOut equals the
    // pitch for 8-bit and 1-bit blocks, while 24-bit blocks keep their own pixel width.
    int32_t extra, pitch, widthOut, rowLength;
};

class PadWidthTest : public HandlerTest {
protected:
    // Pads a block whose byte i is i + 1 (mod 256) and checks every byte.
    void Check(const PadCase& c) {
        ImageParam page = Page(c.pageDepth, c.pageWidth);
        ASSERT_EQ(handler->SetParameter(&page, nullptr), 0);
        // Threshold mode is decided per call by the page driver.
        ImageInfo mode = Block(c.depth, c.width, 0);
        // A page-end record is accepted without a block, so this call settles the mode and leaves
        // nothing to pad.
        mode.lBlockKind = SCANBAND_BLOCK_PAGE_END;
        handler->ProcessImage(&mode, nullptr, nullptr, nullptr);
        ASSERT_EQ(handler->ThresholdMode(), c.thresholdMode ? 1 : 0) << c.name;

        ImageInfo info = Block(c.depth, c.width, c.rows);
        // Room for the longer of the two row lengths, since widened rows are written back here.
        // The one byte more keeps the vector from being empty in the "no rows" case, where data()
        // might be null and PadWidth would refuse it.
        std::vector<uint8_t> block(static_cast<size_t>(c.rows) * std::max(c.pitch, c.rowLength) + 1);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i + 1);
        const std::vector<uint8_t> source = block;
        // Start values that no case expects, so an out value that was not written fails the
        // comparison, even where the right size is 0.
        int32_t extra = -1, size = -1;
        ASSERT_EQ(handler->PadWidth(&info, block.data(), c.widthGiven, &extra, &size), 0) << c.name;
        EXPECT_EQ(extra, c.extra) << c.name;
        EXPECT_EQ(size, c.rows * c.pitch) << c.name;
        EXPECT_EQ(handler->PaddedWidthBytes(), c.pitch) << c.name;
        EXPECT_EQ(info.lPaddedWidthBytes, c.pitch) << c.name;
        EXPECT_EQ(info.lTempWidthBytes, c.rowLength) << c.name;
        EXPECT_EQ(info.lWidthPixels, c.widthOut) << c.name;
        for (int32_t r = 0; r < c.rows; ++r)
            for (int32_t x = 0; x < c.pitch; ++x) {
                // Source rows are rowLength apart and padded rows are pitch apart. With 601 and
                // 604, row 1 moves from offset 601 to 604, and bytes 601 to 603 become zeros.
                const uint8_t want = x < c.rowLength ? source[r * c.rowLength + x] : 0;
                ASSERT_EQ(block[r * c.pitch + x], want) << c.name << " row " << r << " byte " << x;
            }
    }
};

TEST_F(PadWidthTest, PitchAndRowsTable) {
    // The threshold rows hold one sample per bit of the packed row: 70 pixels take 12 bytes, which
    // is 96 bits, so the pitch is 96 samples and 26 are padding.
    const PadCase cases[] = {
        {"24-bit widened", 24, 301, 24, 301, 32, 903, false, 1, 904, 301, 903},
        {"8-bit widened", 8, 601, 8, 601, 3, 601, false, 3, 604, 604, 601},
        {"8-bit exact", 8, 600, 8, 600, 2, 600, false, 0, 600, 600, 600},
        {"8-bit cut", 8, 600, 8, 603, 2, 600, false, 0, 600, 600, 603},
        {"24-bit cut keeps next pixel", 24, 301, 24, 302, 2, 903, false, 1, 904, 302, 906},
        {"threshold 70", 1, 70, 8, 70, 2, 70, true, 26, 96, 96, 70},
        {"threshold 96", 1, 96, 8, 96, 2, 96, true, 0, 96, 96, 96},
        {"bi-level from 1-bit", 1, 70, 1, 70, 3, 9, false, 3, 12, 12, 9},
        {"no rows", 8, 601, 8, 601, 0, 601, false, 3, 604, 604, 601},
    };
    // A failed ASSERT in Check returns from Check only, so the cases after it still run.
    for (const auto& c : cases) Check(c);
}

TEST_F(PadWidthTest, WidenedRowsTraceInOrder) {
    ImageParam page = Page(8, 5);
    handler->SetParameter(&page, nullptr);
    ImageInfo info = Block(8, 5, 2);
    // Two rows of 5 bytes with room for two of 8. After padding, byte 7 is the last zero of row 0
    // and byte 8 is the 6 that starts row 1, which are the values the two probes trace.
    std::vector<uint8_t> block = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0, 0, 0, 0};
    int32_t extra, size;
    trace.Clear();
    ASSERT_EQ(handler->PadWidth(&info, block.data(), 5, &extra, &size), 0);
    const std::vector<std::string> expected = {
        "[ZUL]=========CImageProcessingHandler::PadWidth========",
        "[ZUL]={PadWidth}=&&&&&&&&&&&&& ImageInfo->lWidthPixels is 5",
        "[ZUL]={PadWidth}=&&&&&&&&&&&&& ImageInfo->lDepth is 8",
        "[ZUL]={PadWidth}=&&&&&&&&&&&&& lWidthBytes is 5",
        "[ZUL]={PadWidth}=&&&&&&&&&&&&&&&& lExtraBytes is 3",
        "[ZUL]={PadWidth}=&&&&&&&&&&&&&&&& m_lPaddedWidthBytes is 8",
        "[KALDEN] ########### ADD m_lPaddedWidthBytes info to ImageInfo structure",
        "[ZUL]={PadWidth}=&&&&&&&&&&&&&&&& ImageInfo->lHeightPixels is 2",
        "[ZUL]=====CImageProcessingHandler::AllocateTempMemory===",
        "[ZUL] ******* memory new 2",
        "[ZUL]={PadWidth}=&&&&&&&&&  lTempWidthBytes is 5",
        "[ZUL]={PadWidth}=&&&&&&&&&&&&  lTempWidthBytes is 5",
        "[KALDEN] ########### ADD lTempWidthBytes info to ImageInfo structure",
        "[ZUL]={PadWidth}=&&&&&&&&&&&&  lTempDifference is 3",
        "[ZUL]={PadWidth}=&&&&&&&&&&&&  come in here????? ",
        "[ZUL]={PadWidth}=&&&&&&&&&&&& m_pTempBuf[7] ",
        "[ZUL]={PadWidth}=============is 0",
        "[ZUL]={PadWidth}=&&&&&&&&&&&& m_pTempBuf[8] ",
        "[ZUL]={PadWidth}=============is 6",
        "[ZUL]={PadWidth}=====ImageInfo->lWidthPixelsis 8",
        "[ZUL]={PadWidth}=&&&&&&&&&&&& lOutExtraBytes is 3",
        "[ZUL]={PadWidth}=&&&&&&&&&&& lOutBlockSize is 16",
        "[ZUL]={PadWidth}=&&&&&&&&&&& m_lPaddedWidthBytes is 8",
        "[ZUL]={PadWidth}=&&&&&&&&&&& lExtraBytes is 3",
        "[ZUL]=====CImageProcessingHandler::DeleteTempMemory===",
        "[ZUL] ******* memory delete 2 ",
    };
    EXPECT_EQ(trace.lines, expected);
}

TEST_F(PadWidthTest, ProbesOutsideTheBufferPrintZero) {
    ImageParam page = Page(8, 5);
    handler->SetParameter(&page, nullptr);
    ImageInfo info = Block(8, 5, 1);
    // One row pads to 8 bytes, indexes 0 to 7, so the probe of index 8 lies past the end and must
    // trace 0 instead of reading it.
    std::vector<uint8_t> block = {9, 9, 9, 9, 9, 0, 0, 0};
    int32_t extra, size;
    trace.Clear();
    ASSERT_EQ(handler->PadWidth(&info, block.data(), 5, &extra, &size), 0);
    const size_t at = trace.Find("[ZUL]={PadWidth}=&&&&&&&&&&&& m_pTempBuf[8] ");
    // Must stop the test on failure: npos + 1 wraps to 0 and the next line would compare the wrong
    // trace line.
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(trace.lines[at + 1], "[ZUL]={PadWidth}=============is 0");
}

TEST_F(PadWidthTest, UnsupportedDepthLeavesBlockAndOutValues) {
    ImageParam page = Page(16, 10);
    handler->SetParameter(&page, nullptr);
    ImageInfo info = Block(16, 10, 2);
    std::vector<uint8_t> block(40, 7);
    int32_t extra = -5, size = -5;
    trace.Clear();
    // The answer 1 is neither success nor an E_ code. The pitch, 10 × 16 / 8 = 20, is already in
    // the record by then, but the block, the out values and the pixel width are not touched, and
    // buffer 2 is released.
    EXPECT_EQ(handler->PadWidth(&info, block.data(), 20, &extra, &size), 1);
    EXPECT_EQ(block, std::vector<uint8_t>(40, 7));
    EXPECT_EQ(extra, -5);
    EXPECT_EQ(size, -5);
    EXPECT_EQ(info.lPaddedWidthBytes, 20);
    EXPECT_EQ(info.lWidthPixels, 10);
    const std::vector<std::string> tail(trace.lines.end() - 3, trace.lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Invalid depth of image information",
                                              "[ZUL]=====CImageProcessingHandler::DeleteTempMemory===",
                                              "[ZUL] ******* memory delete 2 "}));
    EXPECT_EQ(handler->BuffersHeld(), 0);
}

TEST_F(PadWidthTest, RefusalsAndAllocationFailure) {
    ImageParam page = Page(8, 10);
    handler->SetParameter(&page, nullptr);
    ImageInfo info = Block(8, 10, 2);
    std::vector<uint8_t> block(24, 1);
    int32_t extra = 0, size = 0;
    EXPECT_EQ(handler->PadWidth(&info, block.data(), 0, &extra, &size), E_INVALIDARG);
    EXPECT_EQ(handler->PadWidth(nullptr, block.data(), 10, &extra, &size), E_INVALIDARG);
    EXPECT_EQ(handler->PadWidth(&info, nullptr, 10, &extra, &size), E_INVALIDARG);
    EXPECT_EQ(handler->PaddedWidthBytes(), 0) << "refusals leave the pitch alone";

    // The allocation comes after the pitch is recorded and before the row length is, so the
    // failure must leave lTempWidthBytes at 0.
    scanband::fault::FailAllocation(1);
    EXPECT_EQ(handler->PadWidth(&info, block.data(), 10, &extra, &size), E_OUTOFMEMORY);
    scanband::fault::FailAllocation(0);
    EXPECT_EQ(info.lWidthPixels, 10);
    EXPECT_EQ(info.lTempWidthBytes, 0);
    EXPECT_EQ(block, std::vector<uint8_t>(24, 1));
}

}  // namespace
