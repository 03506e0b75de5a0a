// Handler lifecycle, buffers, trace routine and row arithmetic.
#include "handler/buffer_scope.h"
#include "support/trace_capture.h"

using scanband::CImageProcessingHandler;
using scanband_test::HandlerTest;
using scanband_test::TraceCapture;

namespace {

// The order matters as well as the text: tests compare whole traces against this list, and one
// inserts a line by position. The DeleteResampleRGBMemory banner is expected twice, second and
// fifth.
const std::vector<std::string> kDeleteMemoryBanners = {
    "[ZUL]=========CImageProcessingHandler::DeleteMemory=======",
    "[ZUL]=====CImageProcessingHandler::DeleteResampleRGBMemory===",
    "[ZUL]=====CImageProcessingHandler::DeleteTempMemory===",
    "[ZUL]=====CImageProcessingHandler::DeleteResampleMemory===",
    "[ZUL]=====CImageProcessingHandler::DeleteResampleRGBMemory===",
    "[ZUL]=====CImageProcessingHandler::DeletePIBMemory===",
};

// Each handler lives in its own braces, so its destructor has already traced when the lines are
// checked. Destruction traces its own banner, then the same six lines as an explicit DeleteMemory.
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
    // The second call must trace the same six lines, so the banners don't depend on a buffer being
    // held.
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
    // Armed with 1, the very next allocation fails; 0 disarms it before anything else allocates.
    scanband::fault::FailAllocation(1);
    EXPECT_EQ(handler->AllocateTempMemory(8), E_OUTOFMEMORY);
    scanband::fault::FailAllocation(0);
    // The 32-byte buffer is gone although its replacement failed, so no old pointer stays behind.
    // The count of 3 below covers two successes and one failure.
    EXPECT_EQ(handler->Buffer(2), nullptr);
    EXPECT_EQ(trace.Count("[ZUL] ******* memory new 2"), 3u);
}

TEST_F(HandlerTest, DeleteMemoryFreesHeldBuffersWithTheirNumbers) {
    handler->AllocateTempMemory(4);
    trace.Clear();
    handler->DeleteMemory();
    std::vector<std::string> expected = kDeleteMemoryBanners;
    // Position 3 is just after the DeleteTempMemory banner, so the line for buffer 2 must follow
    // the banner of the step that frees it.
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
    // Of 500 x's only the first 199 characters come out, so the %d at the end, and its 5, never
    // appear.
    EXPECT_EQ(trace.lines[1], std::string(199, 'x'));
}

struct RowBytesCase {
    int32_t width, depth, bytes;
};

TEST_F(HandlerTest, GetWidthBytesTable) {
    // At 1 bit a part-filled byte counts as a whole one: 9 pixels take 2 bytes, and 601 take 76.
    // The 4-bit row expects 2 bytes for 5 pixels, which is 20 bits, so no extra byte is counted
    // there.
    const RowBytesCase cases[] = {{601, 1, 76}, {8, 1, 1},     {9, 1, 2},   {601, 8, 601},
                                  {301, 24, 903}, {5, 4, 2},   {1, 1, 1},   {7, 24, 21}};
    for (const auto& c : cases) {
        // Starting from -1, which no row expects, shows up a call that returns 0 without storing a
        // result.
        int32_t out = -1;
        EXPECT_EQ(handler->GetWidthBytes(c.width, c.depth, &out), 0);
        EXPECT_EQ(out, c.bytes) << c.width << " px at " << c.depth << " bits";
    }
}

TEST_F(HandlerTest, GetWidthBytesRefusesZeroWithBannerOnly) {
    for (auto [w, d] : {std::pair{0, 8}, std::pair{8, 0}}) {
        trace.Clear();
        // The 77 must survive, since a refused call leaves the caller's value alone.
        int32_t out = 77;
        EXPECT_EQ(handler->GetWidthBytes(w, d, &out), E_INVALIDARG);
        EXPECT_EQ(out, 77);
        EXPECT_EQ(trace.lines,
                  std::vector<std::string>{"[ZUL]=======CImageProcessingHandler::GetWidthBytes===="});
    }
}

// A scope gives back what it holds in the order its buffers were declared,
// however the step ends; a buffer held until the step succeeds stays held
// on failure (for the frame's failure path), and a buffer 2 that could not
// be taken traces no DeleteTempMemory.
TEST_F(HandlerTest, BufferScopeGivesBackInTheDeclaredOrder) {
    using scanband::BufferId;
    using scanband::BufferScope;
    const std::string tempBanner = "[ZUL]=====CImageProcessingHandler::DeleteTempMemory===";
    for (const bool succeeds : {false, true}) {
        SCOPED_TRACE(succeeds ? "the step succeeds" : "the step fails");
        trace.Clear();
        {
            BufferScope buffers(*handler);
            ASSERT_NE(buffers.Take(BufferId::kResampleDestination, 8), nullptr);
            // This is the one buffer whose return depends on Succeeded(); the other three go back
            // when the scope ends either way.
            ASSERT_NE(buffers.Take(BufferId::kWorkOut, 8, scanband::TraceTaking::kAlways,
                                   BufferScope::Until::kStepSucceeds), nullptr);
            ASSERT_TRUE(buffers.TakeTemp(8));
            ASSERT_NE(buffers.Take(BufferId::kResampleSource, 8), nullptr);
            // Drops the lines traced while taking, leaving only what the end of the scope traces.
            trace.Clear();
            if (succeeds) buffers.Succeeded();
        }
        // Buffers go back in the order taken, not by number: 12, 14, 2, 11 on success. On failure
        // 14 is skipped and remains the one buffer held.
        std::vector<std::string> expected = {"[ZUL] ******* memory delete 12 "};
        if (succeeds) expected.push_back("[ZUL] ******* memory delete 14 ");
        expected.insert(expected.end(), {tempBanner, "[ZUL] ******* memory delete 2 ",
                                         "[ZUL] ******* memory delete 11 "});
        EXPECT_EQ(trace.lines, expected);
        EXPECT_EQ(handler->BuffersHeld(), succeeds ? 0 : 1);
        // Frees the buffer kept by the failing pass, so the next pass starts with none held.
        handler->DeletePIBMemory();
    }
    trace.Clear();
    {
        BufferScope buffers(*handler);
        scanband::fault::FailAllocation(1);
        EXPECT_FALSE(buffers.TakeTemp(8));
        scanband::fault::FailAllocation(0);
    }
    EXPECT_EQ(trace.Count(tempBanner), 0u);
    EXPECT_EQ(handler->BuffersHeld(), 0);
}

}  // namespace
