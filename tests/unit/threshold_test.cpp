// Bi-level threshold: the packing at level 170, the method's refusals, and
// threshold mode through the pipeline with its bookkeeping and failures.
#include "support/trace_capture.h"

using scanband_test::HandlerTest;

namespace {

// Each test configures the page with SetPage and describes the incoming block separately with
// Block, because the stage depends on both: it runs when the page is 1-bit and the block is 8-bit.
// Results are read from the caller's buffer, the block record and the trace lines.
class ThresholdTest : public HandlerTest {
protected:
    // ASSERT_EQ returns from the enclosing function on failure, so this helper has to be void; a
    // failure here ends the helper, not the calling test.
    void SetPage(int32_t depth, int32_t width) {
        ImageParam page = Page(depth, width);
        ASSERT_EQ(handler->SetParameter(&page, nullptr), 0);
    }
    // Lines from the first `from` up to, not including, the next `to`.
    std::vector<std::string> From(const std::string& from, const std::string& to) const {
        const size_t a = trace.Find(from);
        // The search for the end starts one line after the first marker, so a marker can't serve
        // as its own end. With either marker absent the result is a single line that no expected
        // list holds, and the comparison fails with a readable message.
        const size_t b = a == std::string::npos ? a : trace.Find(to, a + 1);
        if (b == std::string::npos) return {"<markers missing>"};
        return {trace.lines.begin() + static_cast<long>(a), trace.lines.begin() + static_cast<long>(b)};
    }
};

TEST_F(ThresholdTest, PacksEightSamplesToAByteMostSignificantFirst) {
    struct Case {
        std::vector<uint8_t> samples;
        uint8_t packed;
    };
    // The level itself counts as set: in the first case 255, 170, 200 and 171 give ones and 0,
    // 169, 100 and 10 give zeros, so the bits are 10101010, or 0xAA. The last two cases pin the
    // bit order, with a lone first sample landing in the top bit and a lone last sample in the
    // bottom one.
    const Case cases[] = {
        {{255, 0, 170, 169, 200, 100, 171, 10}, 0xAA},
        {{169, 169, 169, 169, 169, 169, 169, 0}, 0x00},
        {{170, 171, 255, 170, 171, 255, 170, 171}, 0xFF},
        {{170, 0, 0, 0, 0, 0, 0, 0}, 0x80},
        {{0, 0, 0, 0, 0, 0, 0, 171}, 0x01},
    };
    // The cases are joined into one source of 40 samples for 5 bytes, so a single call also
    // crosses byte boundaries.
    std::vector<uint8_t> source;
    std::vector<uint8_t> expected;
    for (const auto& c : cases) {
        source.insert(source.end(), c.samples.begin(), c.samples.end());
        expected.push_back(c.packed);
    }
    // 0x5A is none of the expected bytes, so an output byte that was skipped can't pass unnoticed.
    std::vector<uint8_t> out(expected.size(), 0x5A);
    trace.Clear();
    ASSERT_EQ(handler->Threshold(source.data(), out.data(), static_cast<int32_t>(source.size()),
                                 static_cast<int32_t>(out.size()), 170),
              0);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(trace.lines, (std::vector<std::string>{
                               "[ZUL]=======CImageProcessingHandler::Threshold======",
                               "[ZUL]=====CImageProcessingHandler::AllocateTempMemory===",
                               "[ZUL] ******* memory new 2",
                               "[ZUL]=====CImageProcessingHandler::DeleteTempMemory===",
                               "[ZUL] ******* memory delete 2 ",
                           }));
    EXPECT_EQ(handler->BuffersHeld(), 0);
}

TEST_F(ThresholdTest, ReadsOnlyEightSamplesPerOutputByte) {
    // Exactly 12 bytes: a read of the last four would be past the source.
    std::vector<uint8_t> source = {200, 0, 200, 0, 200, 0, 200, 0, 255, 255, 255, 255};
    // Two bytes are supplied but an output size of 1 is passed, so the second byte shows whether
    // the four trailing samples of 255 were packed as well.
    std::vector<uint8_t> out(2, 0x5A);
    ASSERT_EQ(handler->Threshold(source.data(), out.data(), 12, 1, 170), 0);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(out[1], 0x5A) << "only output-size bytes are written";
}

TEST_F(ThresholdTest, RefusalsAndScratchFailure) {
    std::vector<uint8_t> source(16, 200), out(2, 0x5A);
    struct Refusal {
        const char* name;
        uint8_t* source;
        uint8_t* destination;
        int32_t sourceSize, outputSize, level;
    };
    // Every row changes one argument of a valid call (16 samples, 2 bytes, level 170), so the
    // refusal can be put down to that argument. Two output bytes need 16 samples, hence 15 is too
    // few. A negative output size needs its own check, since 16 is not less than 8 times -2.
    const Refusal refusals[] = {
        {"no source", nullptr, out.data(), 16, 2, 170},
        {"no destination", source.data(), nullptr, 16, 2, 170},
        {"no source size", source.data(), out.data(), 0, 2, 170},
        {"no output size", source.data(), out.data(), 16, 0, 170},
        {"level 0", source.data(), out.data(), 16, 2, 0},
        {"source too small", source.data(), out.data(), 15, 2, 170},
        {"negative source size", source.data(), out.data(), -16, 2, 170},
        {"negative output size", source.data(), out.data(), 16, -2, 170},
    };
    for (const auto& r : refusals) {
        trace.Clear();
        EXPECT_EQ(handler->Threshold(r.source, r.destination, r.sourceSize, r.outputSize, r.level),
                  E_INVALIDARG)
            << r.name;
        // One line means the call stopped before its scratch buffer, which would have added more
        // lines.
        EXPECT_EQ(trace.lines.size(), 1u) << r.name;
    }
    scanband::fault::FailAllocation(1);
    trace.Clear();
    EXPECT_EQ(handler->Threshold(source.data(), out.data(), 16, 2, 170), E_OUTOFMEMORY);
    // The allocation is traced before its outcome is known, so the failed buffer still leaves its
    // "new" line, with no "delete" to follow.
    EXPECT_EQ(trace.lines.back(), "[ZUL] ******* memory new 2");
    EXPECT_EQ(out, std::vector<uint8_t>(2, 0x5A));
    EXPECT_EQ(handler->BuffersHeld(), 0);
}

TEST_F(ThresholdTest, BiLevelPagesFromEightBitBlocks) {
    // Pages of 70 pixels (26 padding bits a row) and of 96 (none), 10 rows;
    // the 8-bit pitch is the width rounded up to 32 samples.
    for (const int32_t width : {70, 96}) {
        SetPage(1, width);
        ImageInfo info = Block(8, width, 10);
        // The fill of 0xEE is 238, above the level, so padding pixels taken from these leftover
        // bytes would come out set and fail the check on the padding bits below.
        std::vector<uint8_t> block(static_cast<size_t>(info.lInputBufferSize) * 3, 0xEE);
        // The samples sit on either side of the level, 170 set and 169 clear. The period of 3
        // doesn't divide 8, so neighbouring bytes differ, and adding r shifts the pattern from row
        // to row, which exposes a wrong pitch.
        for (int32_t r = 0; r < 10; ++r)
            for (int32_t x = 0; x < width; ++x)
                block[static_cast<size_t>(r * width + x)] = (x + r) % 3 == 0 ? 170 : 169;
        trace.Clear();
        ASSERT_EQ(handler->ProcessImage(&info, block.data(), nullptr, nullptr), 0) << width;
        EXPECT_EQ(info.lDepth, 1);
        // 96 padded pixels are 12 bytes a row, times 10 rows.
        EXPECT_EQ(info.lInputBufferSize, 120);
        EXPECT_EQ(info.lOutputBufferSize, 120);
        EXPECT_EQ(info.lPaddedWidthBytes, 96) << "the record keeps the 8-bit pitch";
        EXPECT_EQ(info.lTempWidthBytes, width);
        EXPECT_EQ(info.lWidthPixels, 96);
        // The handler's own pitch is already that of the packed rows, while the record still holds
        // 96.
        EXPECT_EQ(handler->PaddedWidthBytes(), 12);
        for (int32_t r = 0; r < 10; ++r)
            for (int32_t x = 0; x < 96; ++x) {
                // Pixels from the width up to 96 are padding and must be clear. For a set one, row
                // 1 and x 11 give 12, divisible by 3; its bit is bit 4 of byte 13.
                const bool set = x < width && (x + r) % 3 == 0;
                const int bit = (block[static_cast<size_t>(r * 12 + x / 8)] >> (7 - x % 8)) & 1;
                ASSERT_EQ(bit, set ? 1 : 0) << width << " row " << r << " pixel " << x;
            }
        // The scratch buffer lives inside the lifetime of buffer 14, and the new input size is
        // logged only after both are gone. Buffer 13 is released later, which is why its line
        // serves as the end marker.
        EXPECT_EQ(From("[ZUL]={ProcessImageBlock}=&&& m_lPaddedWidthBytes from padding is 96",
                       "[ZUL] ******* memory delete 13 "),
                  (std::vector<std::string>{
                      "[ZUL]={ProcessImageBlock}=&&& m_lPaddedWidthBytes from padding is 96",
                      "[ZUL] ******* memory new 14 ",
                      "[ZUL]=======CImageProcessingHandler::Threshold======",
                      "[ZUL]=====CImageProcessingHandler::AllocateTempMemory===",
                      "[ZUL] ******* memory new 2",
                      "[ZUL]=====CImageProcessingHandler::DeleteTempMemory===",
                      "[ZUL] ******* memory delete 2 ",
                      "[ZUL] ******* memory delete 14 ",
                      "[ZUL]={ProcessImageBlock}=&&&&&  TempInfo.lInputBufferSizeis 120",
                  }))
            << width;
    }
}

TEST_F(ThresholdTest, OtherDepthsAreNotThresholded) {
    // Each pair misses one half of the condition: the first two have a 1-bit page without an 8-bit
    // block, the last an 8-bit block without a 1-bit page.
    const std::pair<int32_t, int32_t> depths[] = {{1, 1}, {1, 24}, {8, 8}};  // page, block
    for (const auto& d : depths) {
        SetPage(d.first, 16);
        ImageInfo info = Block(d.second, 16, 2);
        std::vector<uint8_t> block(static_cast<size_t>(info.lInputBufferSize) * 3 + 64, 200);
        trace.Clear();
        EXPECT_GE(handler->ProcessImage(&info, block.data(), nullptr, nullptr), 0);
        EXPECT_FALSE(trace.Contains("[ZUL]=======CImageProcessingHandler::Threshold======"))
            << d.first << " " << d.second;
        EXPECT_EQ(info.lDepth, d.second);
    }
}

TEST_F(ThresholdTest, FailuresEndTheBlock) {
    struct Case {
        const char* name;
        int32_t rows;
        long failAt;  // buffers 1, 13, padding's scratch, 14, the threshold's scratch
        std::vector<std::string> tail;
    };
    // The number in failAt picks the allocation that fails, counted in the order given above, and
    // 0 lets them all succeed. A buffer that failed to allocate has no "delete" line, so buffer 14
    // appears among the deletions in the first and third cases but not in the second.
    const Case cases[] = {
        // No rows: nothing to pack, so an output size of 0, which is refused.
        {"empty block", 0, 0,
         {"[ZUL] ******* memory new 14 ", "[ZUL]=======CImageProcessingHandler::Threshold======",
          "[ZUL] ******* memory delete 13 ", "[ZUL] ******* memory delete 14 "}},
        {"buffer 14", 2, 4, {"[ZUL] ******* memory new 14 ", "[ZUL] ******* memory delete 13 "}},
        {"scratch", 2, 5,
         {"[ZUL] ******* memory new 2", "[ZUL] ******* memory delete 13 ",
          "[ZUL] ******* memory delete 14 "}},
    };
    for (const auto& c : cases) {
        // A width of 70 needs padding, so the padding's scratch buffer takes the third allocation
        // and buffer 14 becomes the fourth.
        SetPage(1, 70);
        ImageInfo info = Block(8, 70, c.rows);
        const ImageInfo given = info;
        // The 8 extra bytes keep data() pointing at real storage when there are no rows; an empty
        // vector may return null.
        std::vector<uint8_t> block(static_cast<size_t>(info.lInputBufferSize) * 3 + 8, 200);
        const std::vector<uint8_t> before = block;
        trace.Clear();
        scanband::fault::FailAllocation(c.failAt);
        // The pipeline reports E_FAIL for each of these, although Threshold called directly tells
        // a bad argument from a lack of memory.
        EXPECT_EQ(handler->ProcessImage(&info, block.data(), nullptr, nullptr), E_FAIL) << c.name;
        // Disarmed before the next case, whose first case in the table counts on no injected
        // failure.
        scanband::fault::FailAllocation(0);
        EXPECT_EQ(handler->StatusOK(), 0) << c.name;
        EXPECT_EQ(handler->BuffersHeld(), 0) << c.name;
        EXPECT_EQ(block, before) << c.name;
        EXPECT_EQ(std::memcmp(&info, &given, sizeof info), 0) << c.name;
        const size_t at = trace.Find("[ZUL] ******* memory delete 1 ");
        ASSERT_NE(at, std::string::npos) << c.name;
        // Without this check the unsigned subtraction below could wrap round and put the iterator
        // outside the list.
        ASSERT_GE(at, c.tail.size()) << c.name;
        EXPECT_EQ(std::vector<std::string>(trace.lines.begin() + static_cast<long>(at - c.tail.size()),
                                           trace.lines.begin() + static_cast<long>(at)),
                  c.tail)
            << c.name;
    }
}

}  // namespace
