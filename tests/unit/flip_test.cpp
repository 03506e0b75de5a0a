// Vertical flip: row order, block sizes other than rows × pitch, trace,
// refusals and a failed allocation.
#include "support/trace_capture.h"

using scanband_test::HandlerTest;
using Bytes = std::vector<uint8_t>;

namespace {

// Runs the handler's Flip in place on blocks of a few bytes and checks its result code, the bytes
// left in the block, the traced lines and the number of buffers still held. The handler and the
// trace come from the base fixture. The trace is emptied before each test, because two tests
// compare the whole list of lines and one looks at the last.
class FlipTest : public HandlerTest {
protected:
    void SetUp() override { trace.Clear(); }
};

struct FlipCase {
    const char* name;
    int32_t widthBytes, height, size;
    Bytes expected;  // of a block whose row r holds r * 16 + byte index
};

TEST_F(FlipTest, RowOrderTable) {
    const FlipCase cases[] = {
        {"three rows", 4, 3, 12, {32, 33, 34, 35, 16, 17, 18, 19, 0, 1, 2, 3}},
        {"bytes after the rows become zeros", 4, 3, 16,
         {32, 33, 34, 35, 16, 17, 18, 19, 0, 1, 2, 3, 0, 0, 0, 0}},
        // A size that ends inside a row: the whole rows in it are flipped,
        // the part row becomes zeros and no byte past the size is touched.
        {"size ends inside the last row", 4, 3, 10, {16, 17, 18, 19, 0, 1, 2, 3, 0, 0}},
        {"size smaller than one row", 4, 3, 3, {0, 0, 0}},
        {"one row", 4, 1, 4, {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes block(static_cast<size_t>(c.size));
        // With 4-byte rows, i = 9 is byte 1 of row 2 and holds 2 * 16 + 1 = 33. Rows here are
        // shorter than 16 bytes, so no two bytes of a block are equal and a misplaced one shows.
        for (int32_t i = 0; i < c.size; ++i) block[i] = static_cast<uint8_t>(i / c.widthBytes * 16 + i % c.widthBytes);
        ASSERT_EQ(handler->Flip(block.data(), c.widthBytes, c.height, c.size), 0);
        EXPECT_EQ(block, c.expected);
        EXPECT_EQ(handler->BuffersHeld(), 0);
    }
}

TEST_F(FlipTest, TracesItsValuesAroundTheScratchBuffer) {
    Bytes block(12, 1);
    ASSERT_EQ(handler->Flip(block.data(), 4, 3, 12), 0);
    // The list is compared whole, so order, repeats and trailing spaces all count: three values
    // come before the scratch buffer is taken, five between taking and releasing it.
    const std::vector<std::string> expected = {
        "[ZUL]=========CImageProcessingHandler::Flip=======",
        "[ZUL]={Flip}= lSize = 12 ",
        "[ZUL]={Flip}= lWidthBytes = 4 ",
        "[ZUL]={Flip}= lHeight = 3 ",
        "[ZUL]=====CImageProcessingHandler::AllocateTempMemory===",
        "[ZUL] ******* memory new 2",
        "[ZUL]={Flip}= lSize = 12 ",
        "[ZUL]={Flip}= lHeight = 3 ",
        "[ZUL]={Flip}= lWidthBytes = 4 ",
        "[ZUL]={Flip}= lHeight = 3 ",
        "[ZUL]={Flip}= lSize = 12 ",
        "[ZUL]=====CImageProcessingHandler::DeleteTempMemory===",
        "[ZUL] ******* memory delete 2 ",
    };
    EXPECT_EQ(trace.lines, expected);
}

TEST_F(FlipTest, RefusesAfterTracingItsValues) {
    Bytes block(12, 1);
    EXPECT_EQ(handler->Flip(block.data(), 4, 0, 12), E_INVALIDARG);
    // Compared before the other refusals, whose calls add their own lines to the same trace.
    EXPECT_EQ(trace.lines, (std::vector<std::string>{
                               "[ZUL]=========CImageProcessingHandler::Flip=======",
                               "[ZUL]={Flip}= lSize = 12 ", "[ZUL]={Flip}= lWidthBytes = 4 ",
                               "[ZUL]={Flip}= lHeight = 0 "}));
    EXPECT_EQ(handler->Flip(nullptr, 4, 3, 12), E_INVALIDARG);
    EXPECT_EQ(handler->Flip(block.data(), 0, 3, 12), E_INVALIDARG);
    EXPECT_EQ(handler->Flip(block.data(), 4, 3, 0), E_INVALIDARG);
    EXPECT_EQ(handler->Flip(block.data(), -4, 3, 12), E_INVALIDARG);
    EXPECT_EQ(handler->Flip(block.data(), 4, 3, -12), E_INVALIDARG);
    EXPECT_EQ(block, Bytes(12, 1));
    // The trace still holds the lines of all six calls, so this covers each refusal.
    EXPECT_FALSE(trace.Contains("[ZUL] ******* memory new 2"));
}

TEST_F(FlipTest, FailedScratchLeavesTheBlock) {
    Bytes block = {1, 2, 3, 4, 5, 6, 7, 8};
    scanband::fault::FailAllocation(1);
    EXPECT_EQ(handler->Flip(block.data(), 4, 2, 8), E_OUTOFMEMORY);
    scanband::fault::FailAllocation(0);
    EXPECT_EQ(block, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    // The line for the buffer is traced even though the allocation fails, and no release line
    // follows it.
    EXPECT_EQ(trace.lines.back(), "[ZUL] ******* memory new 2");
    EXPECT_EQ(handler->BuffersHeld(), 0);
}

}  // namespace
