// The page driver and pipeline frame: traces, results, the health flag,
// delivery, refusal of impossible records and page assembly.
#include "support/trace_capture.h"

using scanband_test::HandlerTest;

namespace {

// Drives whole pages through SetParameter and ProcessImage and checks results, traces, records and
// the bytes delivered. SetParameter opens a page and restores the health flag; blocks then go
// through ProcessImage, and a page-end record closes the page. A block that fails clears the flag,
// after which calls answer 0 without processing until the next SetParameter, so tests that loop
// over failing cases set the page again each time. Bottom-up pages are also assembled in a
// caller's page buffer, filled from its last row upwards with the height index as the position.
class PageDriverTest : public HandlerTest {
protected:
    // The headers default to null, which callback transfers accept; a file transfer without its
    // info header is refused.
    int32_t Run(ImageInfo& info, std::vector<uint8_t>& block, BITMAPFILEHEADER* fh = nullptr,
                BITMAPINFOHEADER* ih = nullptr) {
        return handler->ProcessImage(&info, block.data(), fh, ih);
    }
    // Keeps the buffer lines with their numbers, in trace order, and leaves out the banner lines
    // of AllocateTempMemory and DeleteTempMemory, which lack the asterisks.
    std::vector<std::string> BufferLines() const {
        std::vector<std::string> out;
        for (const auto& l : trace.lines)
            if (l.find("******* memory") != std::string::npos) out.push_back(l);
        return out;
    }
};

TEST_F(PageDriverTest, SetParameterTracesTheSettings) {
    ImageParam page = Page(24, 301, 40, 150);
    page.lBrightness = 140;
    page.lContrast = 90;
    // With the bottom-up value set, the height index starts at the page height, 40, since rows are
    // placed from the bottom.
    page.lMirror = SCANBAND_MIRROR_BOTTOM_UP | 1;
    trace.Clear();
    ASSERT_EQ(handler->SetParameter(&page, nullptr), 0);
    const std::vector<std::string> expected = {
        "[ZUL]CImageProcessingHandler::SetParameter",
        "[ZUL]={SetParameter}=@@@@@@@@ Resolution is 150",
        "[ZUL]={SetParameter}=@@@@@@@@ Depth is 24",
        "[ZUL]={SetParameter}=@@@@@@@@ Brightness is 140",
        "[ZUL]={SetParameter}=@@@@@@@@ Contrast is 90",
        "[ZUL]={SetParameteer}= coming in?",
        "[ZUL]={SetParameter}=@@@@@@@@ m_lPageHeightPixels is 0",
        "[ZUL]={SetParameter}=@@@@@@@@ m_lHeightIndex is 40",
    };
    EXPECT_EQ(trace.lines, expected);
    EXPECT_EQ(handler->StatusOK(), 1);

    page.lMirror = SCANBAND_MIRROR_HORIZONTAL;
    trace.Clear();
    ASSERT_EQ(handler->SetParameter(&page, nullptr), 0);
    EXPECT_FALSE(trace.Contains("[ZUL]={SetParameteer}= coming in?"));
    // The same handler held 40 a moment ago, so SetParameter must reset the index for a page that
    // is not bottom-up.
    EXPECT_EQ(handler->HeightIndex(), 0);
}

TEST_F(PageDriverTest, ABlockAllocatesAndFreesItsBuffersInOrder) {
    ImageParam page = Page(8, 601);
    handler->SetParameter(&page, nullptr);
    ImageInfo info = Block(8, 601, 10);
    // 601 bytes per row pad to 604, so ten rows grow from 6010 to 6040 bytes. The caller's block
    // must have room for the padded rows, as they are delivered into it.
    std::vector<uint8_t> block(6040, 5);
    trace.Clear();
    ASSERT_EQ(Run(info, block), 0);
    // Buffers 1 and 13 span the whole block, while padding's buffer 2 lives and dies inside them.
    // Release runs in the reverse order of allocation.
    EXPECT_EQ(BufferLines(), (std::vector<std::string>{
                                 "[ZUL] ******* memory new 1 ", "[ZUL] ******* memory new 13 ",
                                 "[ZUL] ******* memory new 2", "[ZUL] ******* memory delete 2 ",
                                 "[ZUL] ******* memory delete 13 ", "[ZUL] ******* memory delete 1 "}));
    EXPECT_EQ(trace.lines[0], "[ZUL]======CImageProcessingHandler::ProcessImage=====");
    // The count is traced before this block is added to it, so the first block shows 0.
    EXPECT_EQ(trace.lines[3], "[ZUL]={ProcessImage}=m_lBlockCount= 0 ");
    EXPECT_TRUE(trace.Contains("[ZUL]={ProcessImageBlock}=&&&&&&&&& lWidthBytes(with ceil)is 601"));
    EXPECT_TRUE(trace.Contains("[ZUL]={ProcessImageBlock} - Interpolate  300 / 300 / 1"));
    EXPECT_TRUE(trace.Contains("[ZUL]={ProcessImageBlock}=&&&&& TempInfo.lInputBufferSize from padding is 6040"));
    EXPECT_EQ(trace.lines.back(), "[ZUL]={ProcessImage}= ImageInfo.lWidthPixels = 604");
    EXPECT_EQ(info.lOutputBufferSize, 6040);
    EXPECT_EQ(handler->PageHeightPixels(), 10);
    EXPECT_EQ(handler->BuffersHeld(), 0);
}

TEST_F(PageDriverTest, AFailedBlockStopsThePageUntilTheNextSetParameter) {
    ImageParam page = Page(8, 16);
    handler->SetParameter(&page, nullptr);
    ImageInfo bad = Block(8, 16, 2);
    bad.lWidthPixels = 0;
    const ImageInfo badGiven = bad;
    std::vector<uint8_t> block(64, 9);
    EXPECT_EQ(Run(bad, block), E_FAIL);
    EXPECT_EQ(handler->StatusOK(), 0);
    // A failed block must give back the record byte for byte, so the stages may not leave
    // half-updated fields in it.
    EXPECT_EQ(std::memcmp(&bad, &badGiven, sizeof bad), 0);
    EXPECT_EQ(block, std::vector<uint8_t>(64, 9));
    EXPECT_EQ(handler->BuffersHeld(), 0);

    ImageInfo good = Block(8, 16, 2);
    const ImageInfo goodGiven = good;
    // The answer is 0 although nothing was done, so a caller can't tell from the result alone that
    // the page has failed; StatusOK tells it.
    EXPECT_EQ(Run(good, block), 0);
    EXPECT_EQ(std::memcmp(&good, &goodGiven, sizeof good), 0) << "not processed";
    ImageInfo end;
    // Every byte gets a known odd value, so any write to the record on a failed page shows in the
    // comparison.
    std::memset(&end, 0x33, sizeof end);
    end.lBlockKind = SCANBAND_BLOCK_PAGE_END;
    const ImageInfo endGiven = end;
    EXPECT_EQ(handler->ProcessImage(&end, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(std::memcmp(&end, &endGiven, sizeof end), 0);
    // The failed block, the skipped block and the page end all count, unlike calls refused for
    // null arguments.
    EXPECT_EQ(handler->BlockCount(), 3);

    handler->SetParameter(&page, nullptr);
    // The record can be used again as it stands, because the skipped call did not change it. Its 2
    // rows of 16 bytes now give 32.
    EXPECT_EQ(Run(good, block), 0);
    EXPECT_EQ(good.lOutputBufferSize, 32);
}

TEST_F(PageDriverTest, NullArgumentsAreRefusedAndNotCounted) {
    ImageParam page = Page(8, 16);
    EXPECT_EQ(handler->SetParameter(nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(handler->StatusOK(), 0);
    ImageInfo info = Block(8, 16, 1);
    std::vector<uint8_t> block(16, 1);
    // A null parameter fails the page just as a bad block does, so this valid block is skipped.
    EXPECT_EQ(Run(info, block), 0) << "a failed page answers 0";

    struct Case {
        const char* name;
        // nullHeader withholds the info header only; the file header is passed in every case.
        bool nullRecord, nullBlock, nullHeader;
        int32_t method;
    };
    const Case cases[] = {{"null record", true, false, false, SCANBAND_TRANSFER_CALLBACK},
                          {"null block", false, true, false, SCANBAND_TRANSFER_CALLBACK},
                          {"null header of a file transfer", false, false, true, SCANBAND_TRANSFER_FILE}};
    for (const auto& c : cases) {
        handler->SetParameter(&page, nullptr);
        ImageInfo rec = Block(8, 16, 1, 300, c.method);
        BITMAPFILEHEADER fh;
        BITMAPINFOHEADER ih;
        trace.Clear();
        EXPECT_EQ(handler->ProcessImage(c.nullRecord ? nullptr : &rec, c.nullBlock ? nullptr : block.data(),
                                        &fh, c.nullHeader ? nullptr : &ih),
                  E_INVALIDARG)
            << c.name;
        EXPECT_EQ(handler->StatusOK(), 0) << c.name;
        EXPECT_EQ(handler->BlockCount(), 0) << c.name;
        // Only the entry line is traced: the refusal comes before the block is counted or a buffer
        // is taken.
        EXPECT_EQ(trace.lines.size(), 1u) << c.name;
    }
}

TEST_F(PageDriverTest, ThresholdModeIsAnnouncedOnEveryCallWithAn8BitRecord) {
    ImageParam page = Page(1, 70);
    handler->SetParameter(&page, nullptr);
    // A 1-bit page with an 8-bit record selects threshold mode, and a page end without a block is
    // enough for it.
    ImageInfo end = Block(8, 70, 0);
    end.lBlockKind = SCANBAND_BLOCK_PAGE_END;
    trace.Clear();
    handler->ProcessImage(&end, nullptr, nullptr, nullptr);
    EXPECT_TRUE(trace.Contains("[ZUL]It's BW Threshold Mode!!"));
    EXPECT_EQ(handler->ThresholdMode(), 1);
    ImageInfo bits = Block(1, 70, 1);
    std::vector<uint8_t> row(12, 0);
    trace.Clear();
    handler->ProcessImage(&bits, row.data(), nullptr, nullptr);
    EXPECT_FALSE(trace.Contains("[ZUL]It's BW Threshold Mode!!"));
    // The mode follows the record of the current call: the 1-bit block clears what the 8-bit page
    // end had set.
    EXPECT_EQ(handler->ThresholdMode(), 0);
}

TEST_F(PageDriverTest, PartialAndEmptyBlocks) {
    ImageParam page = Page(8, 100);
    handler->SetParameter(&page, nullptr);
    ImageInfo partial = Block(8, 100, 0);
    // Half of one 100-byte row, with a row count of 0. The rows are worked out from the size and
    // rounded up, so 50 bytes become 1 row, and the half that is absent is delivered as zeros.
    partial.lInputBufferSize = 50;
    std::vector<uint8_t> block(100, 0);
    std::fill(block.begin(), block.begin() + 50, 7);
    ASSERT_EQ(Run(partial, block), 0);
    EXPECT_EQ(partial.lHeightPixels, 1);
    EXPECT_EQ(partial.lOutputBufferSize, 100);
    EXPECT_EQ(std::count(block.begin(), block.begin() + 50, 7), 50);
    EXPECT_EQ(std::count(block.begin() + 50, block.end(), 0), 50);

    ImageInfo empty = Block(8, 100, 3);
    empty.lInputBufferSize = 0;
    // Filled with ones, so the zeros expected below must have been written by the call: 3 rows of
    // 100 bytes without any input.
    std::vector<uint8_t> room(300, 1);
    ASSERT_EQ(Run(empty, room), 0);
    EXPECT_EQ(room, std::vector<uint8_t>(300, 0));
    EXPECT_EQ(empty.lHeightPixels, 3) << "a block of no bytes keeps its rows";
    EXPECT_EQ(empty.lOutputBufferSize, 300);
}

TEST_F(PageDriverTest, UnsupportedDepthComesBackUnpadded) {
    struct Case {
        int32_t mirror, method, result;
    };
    // A callback transfer passes on the 1 with which PadWidth answers a depth it can't pad. With
    // bottom-up assembly the block ends with 0 instead. Either way the size stays 2 × 20 = 40
    // bytes.
    const Case cases[] = {{0, SCANBAND_TRANSFER_CALLBACK, 1},
                          {SCANBAND_MIRROR_BOTTOM_UP, SCANBAND_TRANSFER_CALLBACK, 0}};
    for (const auto& c : cases) {
        ImageParam page = Page(16, 10, 4);
        page.lMirror = c.mirror;
        std::vector<uint8_t> pageBuffer(4 * 20);
        handler->SetParameter(&page, pageBuffer.data());
        ImageInfo info = Block(16, 10, 2, 300, c.method);
        std::vector<uint8_t> block(40, 3);
        EXPECT_EQ(Run(info, block), c.result) << c.mirror;
        EXPECT_EQ(info.lOutputBufferSize, 40);
        EXPECT_EQ(info.lInputBufferSize, 40);
    }
}

// A 4-bit row of 42 pixels is 21 bytes, which padding leaves alone, while
// page assembly takes rows of the 24-byte pitch: past the block's bytes it
// reads zeros, whatever the working buffers held before.
TEST_F(PageDriverTest, PageAssemblyPastAnUnpaddedBlockReadsZeros) {
    // With 0x00 alone, stale buffer contents would look like the expected zeros; 0xFF makes them
    // visible.
    for (int fill : {0x00, 0xFF}) {
        scanband::fault::FillNewBuffers(fill);
        ImageParam page = Page(4, 42, 2);
        page.lMirror = SCANBAND_MIRROR_BOTTOM_UP;
        std::vector<uint8_t> pageBuffer(2 * 24, 0xEE);
        handler->SetParameter(&page, pageBuffer.data());
        ImageInfo info = Block(4, 42, 2);
        std::vector<uint8_t> block(42);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i + 1);
        const std::vector<uint8_t> data = block;
        EXPECT_EQ(Run(info, block), 0);
        scanband::fault::FillNewBuffers(-1);
        // The block has 42 bytes, so the second 24-byte row gets bytes 24 to 41 and then 6 zeros.
        // It is the top row, as the first row goes to the bottom.
        std::vector<uint8_t> expected(48, 0);
        std::copy(data.begin() + 24, data.end(), expected.begin());  // the block's bytes 24 to 47
        std::copy(data.begin(), data.begin() + 24, expected.begin() + 24);  // bytes 0 to 23, the bottom row
        EXPECT_EQ(pageBuffer, expected) << "buffers filled with " << fill;
    }
}

TEST_F(PageDriverTest, ImpossibleRecordsAreRefusedWithNothingWritten) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, as the lambdas below capture nothing.
        void (*mangle)(ImageInfo&);
    };
    // The products must be checked in a type wider than 32 bits or before multiplying: 0x40000000
    // rows of 16 bytes make 2^34, and 0x7FFFFFF0 × 3 is also past the int32_t range.
    const Case cases[] = {
        {"negative size", [](ImageInfo& i) { i.lInputBufferSize = -1; }},
        {"negative width", [](ImageInfo& i) { i.lWidthPixels = -8; }},
        {"negative rows", [](ImageInfo& i) { i.lHeightPixels = -2; }},
        {"negative depth", [](ImageInfo& i) { i.lDepth = -8; }},
        {"three times the size overflows", [](ImageInfo& i) { i.lInputBufferSize = 0x7FFFFFF0; }},
        {"rows times pitch overflows", [](ImageInfo& i) { i.lHeightPixels = 0x40000000; }},
        {"width times depth overflows", [](ImageInfo& i) { i.lWidthPixels = 0x7FFFFFFF; i.lDepth = 24; }},
    };
    ImageParam page = Page(8, 16);
    for (const auto& c : cases) {
        // Needed for each case: the one before left the page failed, and Run would answer 0
        // instead of E_FAIL.
        handler->SetParameter(&page, nullptr);
        ImageInfo info = Block(8, 16, 2);
        c.mangle(info);
        const ImageInfo given = info;
        std::vector<uint8_t> block(32, 4);
        EXPECT_EQ(Run(info, block), E_FAIL) << c.name;
        EXPECT_EQ(handler->StatusOK(), 0) << c.name;
        EXPECT_EQ(std::memcmp(&info, &given, sizeof info), 0) << c.name;
        EXPECT_EQ(block, std::vector<uint8_t>(32, 4)) << c.name;
        EXPECT_EQ(handler->BuffersHeld(), 0) << c.name;
    }
}

TEST_F(PageDriverTest, APageRowLongerThanTheBlockRowFitsTheBuffers) {
    // Rows are padded to the page's pitch: 2 rows of 10 bytes become 2 of
    // 1000, far more than three times the input.
    ImageParam page = Page(8, 1000);
    handler->SetParameter(&page, nullptr);
    ImageInfo info = Block(8, 10, 2);
    // Sized for the output, 2 × 1000 bytes; the input is just the first 20.
    std::vector<uint8_t> block(2000, 0);
    std::fill(block.begin(), block.begin() + 20, 1);
    ASSERT_EQ(Run(info, block), 0);
    EXPECT_EQ(info.lOutputBufferSize, 2000);
    for (int r = 0; r < 2; ++r) {
        // Row 1 has moved from offset 10 to 1000, so its ten ones are looked for there, followed
        // by 990 zeros.
        EXPECT_EQ(std::count(block.begin() + r * 1000, block.begin() + r * 1000 + 10, 1), 10);
        EXPECT_EQ(std::count(block.begin() + r * 1000 + 10, block.begin() + (r + 1) * 1000, 0), 990);
    }
}

TEST_F(PageDriverTest, BottomUpCallbackNeedsAPageBufferWideEnough) {
    ImageParam page = Page(8, 10, 8);
    page.lMirror = SCANBAND_MIRROR_BOTTOM_UP;
    // No page buffer is given. SetParameter's result is not looked at here; the block is what must
    // fail, with its record unchanged and its buffers released.
    handler->SetParameter(&page, nullptr);
    ImageInfo info = Block(8, 10, 4);
    const ImageInfo given = info;
    std::vector<uint8_t> block(48, 1);
    EXPECT_EQ(Run(info, block), E_FAIL);
    EXPECT_EQ(std::memcmp(&info, &given, sizeof info), 0);
    EXPECT_EQ(handler->BuffersHeld(), 0);

    // A 1-bit page from blocks wider than the page has rows wider than the
    // page buffer's.
    ImageParam bits = Page(1, 32, 4);
    bits.lMirror = SCANBAND_MIRROR_BOTTOM_UP;
    // The page's rows take 32 / 8 = 4 bytes and the block's 64 / 8 = 8. Writing those rows would
    // run past each page row, so the block must fail before it touches the 0xAB bytes.
    std::vector<uint8_t> pageBuffer(4 * 4, 0xAB);
    handler->SetParameter(&bits, pageBuffer.data());
    ImageInfo wide = Block(1, 64, 4);
    std::vector<uint8_t> wideBlock(32, 0xFF);
    EXPECT_EQ(Run(wide, wideBlock), E_FAIL);
    EXPECT_EQ(pageBuffer, std::vector<uint8_t>(16, 0xAB));
}

TEST_F(PageDriverTest, PageAssemblyDropsRowsThatDoNotFit) {
    ImageParam page = Page(8, 4, 10);
    page.lMirror = SCANBAND_MIRROR_BOTTOM_UP;
    std::vector<uint8_t> pageBuffer(10 * 4, 0xEE);
    handler->SetParameter(&page, pageBuffer.data());
    // The index starts at 10 and drops by 4 with each block, also below zero. Rows 8 and 9 of the
    // third block still land in page rows 1 and 0, while its other two rows and the whole fourth
    // block are dropped, with 0 as the answer.
    std::vector<int32_t> heightIndex;
    for (int b = 0; b < 4; ++b) {
        ImageInfo info = Block(8, 4, 4);
        std::vector<uint8_t> block(16);
        // Each row is filled with its scan row number, b * 4 + i / 4, so a page row shows which
        // scan row it received.
        for (int i = 0; i < 16; ++i) block[i] = static_cast<uint8_t>(b * 4 + i / 4);
        trace.Clear();
        ASSERT_EQ(Run(info, block), 0);
        heightIndex.push_back(handler->HeightIndex());
    }
    EXPECT_EQ(heightIndex, (std::vector<int32_t>{6, 2, -2, -6}));
    // Scan row s in page row 9 - s; scan rows 10 and up are dropped.
    for (int row = 0; row < 10; ++row)
        EXPECT_EQ(pageBuffer[row * 4], 9 - row) << row;
    // The row count of 0 given here is replaced at the page end by 4 × 4 = 16, although the page
    // buffer holds only 10.
    ImageInfo end = Block(8, 4, 0);
    end.lBlockKind = SCANBAND_BLOCK_PAGE_END;
    ASSERT_EQ(handler->ProcessImage(&end, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(end.lHeightPixels, 16) << "the record counts what was delivered";
}

TEST_F(PageDriverTest, BlocksOfOneAndNoRowsInPageAssembly) {
    ImageParam page = Page(8, 4, 3);
    page.lMirror = SCANBAND_MIRROR_BOTTOM_UP;
    std::vector<uint8_t> pageBuffer(12, 0);
    handler->SetParameter(&page, pageBuffer.data());
    // A block without rows is accepted and must not move the index, or the next row would miss the
    // bottom of the page.
    ImageInfo none = Block(8, 4, 0);
    std::vector<uint8_t> block(4, 5);
    ASSERT_EQ(Run(none, block), 0);
    EXPECT_EQ(handler->HeightIndex(), 3);
    ImageInfo one = Block(8, 4, 1);
    ASSERT_EQ(Run(one, block), 0);
    // After a block, the index is the page row written last: row 2, which is bytes 8 to 11 of the
    // page buffer.
    EXPECT_EQ(handler->HeightIndex(), 2);
    EXPECT_EQ(pageBuffer, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 5, 5, 5, 5}));
}

}  // namespace
