// Handler lifecycle, buffers, trace routine and row arithmetic.
#include "support/trace_capture.h"

using scanband::CImageProcessingHandler;
using scanband_test::HandlerTest;
using scanband_test::TraceCapture;

namespace {

const std::vector<std::string> kDeleteMemoryBanners = {
    "[ZUL]=========CImageProcessingHandler::DeleteMemory=======",
    "[ZUL]=====CImageProcessingHandler::DeleteResampleRGBMemory===",
    "[ZUL]=====CImageProcessingHandler::DeleteTempMemory===",
    "[ZUL]=====CImageProcessingHandler::DeleteResampleMemory===",
    "[ZUL]=====CImageProcessingHandler::DeleteResampleRGBMemory===",
    "[ZUL]=====CImageProcessingHandler::DeletePIBMemory===",
};

TEST(Lifecycle, ConstructorBannerIsFirstAndUntracedHandlerIsSilent) {
    TraceCapture trace;
    { CImageProcessingHandler silent(0); silent.DeleteMemory(); }
    EXPECT_TRUE(trace.lines.empty());
    { CImageProcessingHandler traced(7); }
    ASSERT_FALSE(trace.lines.empty());
    EXPECT_EQ(trace.lines[0], "[ZUL]===CImageProcessingHandler::CImageProcessingHandler===");
    EXPECT_EQ(trace.lines[1], "[ZUL]===CImageProcessingHandler::~CImageProcessingHandler===");
    std::vector<std::string> rest(trace.lines.begin() + 2, trace.lines.end());
    EXPECT_EQ(rest, kDeleteMemoryBanners);
}

TEST_F(HandlerTest, DeleteMemoryWithNothingHeldTracesSixBannersTwice) {
    trace.Clear();
    EXPECT_EQ(handler->DeleteMemory(), 0);
    EXPECT_EQ(trace.lines, kDeleteMemoryBanners);
    trace.Clear();
    EXPECT_EQ(handler->DeleteMemory(), 0);
    EXPECT_EQ(trace.lines, kDeleteMemoryBanners);
}

TEST_F(HandlerTest, StartsAsAFailedPage) {
    EXPECT_EQ(handler->StatusOK(), 0);
    EXPECT_EQ(handler->ThresholdMode(), 0);
    ImageInfo zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&handler->PageInfo(), &zero, sizeof zero), 0);
}

TEST_F(HandlerTest, AllocateTempMemoryTracesEvenOnFailureAndFreesAHeldBuffer) {
    trace.Clear();
    EXPECT_EQ(handler->AllocateTempMemory(16), 0);
    EXPECT_EQ(handler->AllocateTempMemory(32), 0);  // the first one is freed, not leaked
    EXPECT_EQ(handler->BuffersHeld(), 1);
    scanband::fault::FailAllocation(1);
    EXPECT_EQ(handler->AllocateTempMemory(8), E_OUTOFMEMORY);
    scanband::fault::FailAllocation(0);
    EXPECT_EQ(handler->Buffer(2), nullptr);
    EXPECT_EQ(trace.Count("[ZUL] ******* memory new 2"), 3u);
}

TEST_F(HandlerTest, DeleteMemoryFreesHeldBuffersWithTheirNumbers) {
    handler->AllocateTempMemory(4);
    trace.Clear();
    handler->DeleteMemory();
    std::vector<std::string> expected = kDeleteMemoryBanners;
    expected.insert(expected.begin() + 3, "[ZUL] ******* memory delete 2 ");
    EXPECT_EQ(trace.lines, expected);
    EXPECT_EQ(handler->BuffersHeld(), 0);
}

TEST_F(HandlerTest, DebugPrintIgnoresExtraValuesAndNeverOverrunsItsBuffers) {
    trace.Clear();
    handler->DebugPrint("[ZUL]={X}= a = %d b = %d", 1, -2, 3, 4);
    std::string longFormat(500, 'x');
    longFormat += "%d";
    handler->DebugPrint(longFormat.c_str(), 5);
    ASSERT_EQ(trace.lines.size(), 2u);
    EXPECT_EQ(trace.lines[0], "[ZUL]={X}= a = 1 b = -2");
    EXPECT_EQ(trace.lines[1], std::string(199, 'x'));
}

struct RowBytesCase {
    int32_t width, depth, bytes;
};

TEST_F(HandlerTest, GetWidthBytesTable) {
    const RowBytesCase cases[] = {{601, 1, 76}, {8, 1, 1},     {9, 1, 2},   {601, 8, 601},
                                  {301, 24, 903}, {5, 4, 2},   {1, 1, 1},   {7, 24, 21}};
    for (const auto& c : cases) {
        int32_t out = -1;
        EXPECT_EQ(handler->GetWidthBytes(c.width, c.depth, &out), 0);
        EXPECT_EQ(out, c.bytes) << c.width << " px at " << c.depth << " bits";
    }
}

TEST_F(HandlerTest, GetWidthBytesRefusesZeroWithBannerOnly) {
    for (auto [w, d] : {std::pair{0, 8}, std::pair{8, 0}}) {
        trace.Clear();
        int32_t out = 77;
        EXPECT_EQ(handler->GetWidthBytes(w, d, &out), E_INVALIDARG);
        EXPECT_EQ(out, 77);
        EXPECT_EQ(trace.lines,
                  std::vector<std::string>{"[ZUL]=======CImageProcessingHandler::GetWidthBytes===="});
    }
}

}  // namespace
