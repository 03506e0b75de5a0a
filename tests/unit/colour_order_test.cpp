// Colour order of 24-bit rows: CCD and CIS layouts, pattern modes that
// change nothing, the per-row trace, the stage's conditions and failures.
#include <numeric>
#include <random>

#include "ops/colour_order_kernel.h"
#include "support/trace_capture.h"

using scanband_test::HandlerTest;

namespace {

// Two levels are tested here. The fixture drives the handler, calling SwapBuffer24 directly or
// through ProcessImage, and compares the reordered bytes, the return codes and the exact trace;
// its helpers set the page, run one call on counted bytes and build the parts of the trace that
// the pattern modes share. The parameterised suite below skips the handler and calls the kernels
// on each supported instruction set, checking them against simple loops written in the test. The
// page must be set before a block is given, because the pattern comes from the page and not from
// the block's record.
class ColourOrderTest : public HandlerTest {
protected:
    // The ASSERT ends only this helper when SetParameter fails; the calling test goes on, so a
    // refused page shows up first as this failure and then as whatever follows from it.
    void SetPage(int32_t depth, int32_t width, int32_t pattern) {
        ImageParam page = Page(depth, width);
        page.lPatternMode = pattern;
        ASSERT_EQ(handler->SetParameter(&page, nullptr), 0);
    }
    // Bytes 1, 2, 3, ... of `rows` rows of `width` pixels, reordered; the
    // trace holds the call's lines alone.
    std::vector<uint8_t> Swap(int32_t pattern, int32_t width, int32_t rows) {
        SetPage(24, width, pattern);
        ImageInfo info = Block(24, width, rows);
        // Three bytes a pixel and no padding between rows: 100 pixels by 3 rows make 900 bytes,
        // the size the trace tests expect.
        std::vector<uint8_t> block(static_cast<size_t>(width) * 3 * static_cast<size_t>(rows));
        // The count wraps from 255 to 0 in larger blocks. The tests that compare bytes stay at 21
        // bytes or fewer, so each of their values names one position.
        std::iota(block.begin(), block.end(), uint8_t{1});
        // Cleared after SetPage, so that nothing traced while the page was set gets into the
        // comparison.
        trace.Clear();
        EXPECT_EQ(handler->SwapBuffer24(&info, block.data(), width * 3), 0);
        return block;
    }
    // The lines up to the point where the modes differ. The request for buffer 2 is traced before
    // the mode, which is why a failed scratch buffer leaves that request as the last line.
    static std::vector<std::string> Lines(int32_t pattern, int32_t size) {
        return {"[ZUL]======CImageProcessingHandler::SwapBuffer24======",
                "[ZUL]=====CImageProcessingHandler::AllocateTempMemory===",
                "[ZUL] ******* memory new 2",
                "[ZUL]={SwapBuffer24}====== m_pParam.lPatternMode is " + std::to_string(pattern),
                "[ZUL]={SwapBuffer24}====== m_pTempBuf size is " + std::to_string(size)};
    }
    // The lines compare as whole strings: the delete line ends in a blank, the matching "new 2"
    // line does not.
    static std::vector<std::string> Ending(int32_t size) {
        return {"[ZUL]{SwapBuffer24}Copy m_pTempBuf to pBuffer. size is " + std::to_string(size),
                "[ZUL]=====CImageProcessingHandler::DeleteTempMemory===",
                "[ZUL] ******* memory delete 2 "};
    }
};

TEST_F(ColourOrderTest, LayoutsIntoBlueGreenRed) {
    const std::vector<uint8_t> row2 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // CCD rows hold whole pixels, and the first and third byte of each trade places: 1 2 3 becomes
    // 3 2 1.
    EXPECT_EQ(Swap(SCANBAND_PATTERN_CCD, 2, 2),
              (std::vector<uint8_t>{3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10}));
    // Each row holds its own planes: 1 2 | 3 4 | 5 6, then 7 8 | 9 10 | 11 12.
    EXPECT_EQ(Swap(SCANBAND_PATTERN_CIS, 2, 2),
              (std::vector<uint8_t>{5, 3, 1, 6, 4, 2, 11, 9, 7, 12, 10, 8}));
    // Pattern 2 is neither layout, so the bytes must come back as they went in.
    EXPECT_EQ(Swap(2, 2, 2), row2);
    // An odd width, so that pixels straddle every word boundary.
    std::vector<uint8_t> cis = Swap(SCANBAND_PATTERN_CIS, 7, 1);
    // The planes of 7 start at bytes 0, 7 and 14 and so hold 1 to 7, 8 to 14 and 15 to 21. The
    // last pixel, i = 6, must be 21, 14, 7.
    for (uint8_t i = 0; i < 7; ++i) {
        EXPECT_EQ(cis[3 * i], 15 + i);
        EXPECT_EQ(cis[3 * i + 1], 8 + i);
        EXPECT_EQ(cis[3 * i + 2], 1 + i);
    }
}

TEST_F(ColourOrderTest, CisTracesEveryRow) {
    Swap(SCANBAND_PATTERN_CIS, 100, 3);
    // 900 is 100 pixels of 3 bytes in 3 rows. In the row lines below, lIndexValue4 is the row's
    // first byte, moving on by 300 a row.
    std::vector<std::string> expected = Lines(1, 900);
    for (const char* l : {
             "[ZUL]={SwapBuffer24}=&&&&&&&&&&&&&&&& CIS Mode!!!",
             "[ZUL]{SwapBuffer24}lIndexValue1 is 100,lIndexValue2 is 200,lIndexValue3 is 300",
             "[ZUL]{SwapBuffer24}lIndexValue4 is 0,lCountValue1 is 0,lCountValue2 is 100",
             "[ZUL]{SwapBuffer24}lIndexValue4 is 300,lCountValue1 is 1,lCountValue2 is 100",
             "[ZUL]{SwapBuffer24}lIndexValue4 is 600,lCountValue1 is 2,lCountValue2 is 100"})
        expected.push_back(l);
    for (const std::string& l : Ending(900)) expected.push_back(l);
    // Comparing the whole list also catches an extra line or two lines in the wrong order, which
    // looking for single lines would miss.
    EXPECT_EQ(trace.lines, expected);
}

TEST_F(ColourOrderTest, CcdAndOtherModesTraceNoRows) {
    Swap(SCANBAND_PATTERN_CCD, 100, 3);
    std::vector<std::string> expected = Lines(0, 900);
    // CCD gives the mode and the plane offsets once, with no line per row, although the block has
    // three rows.
    expected.push_back("[ZUL]={SwapBuffer24}=&&&&&&&&&&&&&&&& CCD Mode!!!");
    expected.push_back("[ZUL]{SwapBuffer24}lIndexValue1 is 100,lIndexValue2 is 200,lIndexValue3 is 300");
    for (const std::string& l : Ending(900)) expected.push_back(l);
    EXPECT_EQ(trace.lines, expected);

    // Swap clears the trace again, so this half stands alone. A mode that changes nothing gives
    // neither a mode banner nor offsets, but still takes buffer 2 and copies it back.
    Swap(2, 100, 3);
    expected = Lines(2, 900);
    for (const std::string& l : Ending(900)) expected.push_back(l);
    EXPECT_EQ(trace.lines, expected);
}

TEST_F(ColourOrderTest, RefusalsAndScratchFailure) {
    SetPage(24, 2, SCANBAND_PATTERN_CCD);
    std::vector<uint8_t> block(6, 1);
    ImageInfo info = Block(24, 2, 1);
    // A refusal leaves a single trace line, so it comes before the scratch buffer is asked for,
    // and the handler's status stays 1: bad arguments do not spoil the handler for later calls.
    auto refused = [&](const char* name, ImageInfo* record, uint8_t* data, int32_t widthBytes) {
        trace.Clear();
        EXPECT_EQ(handler->SwapBuffer24(record, data, widthBytes), E_INVALIDARG) << name;
        EXPECT_EQ(trace.lines.size(), 1u) << name;
        EXPECT_EQ(handler->StatusOK(), 1) << name;
    };
    refused("no record", nullptr, block.data(), 6);
    refused("no block", &info, nullptr, 6);
    refused("no row bytes", &info, block.data(), 0);
    // Records whose rows or block cannot be counted in 32 bits.
    const std::pair<int32_t, int32_t> sizes[] = {{-1, 1}, {2, -1}, {100000, 100000}, {800000000, 0}};
    // In turn: a negative width, a negative height, a block of 100000 x 100000 x 3 =
    // 30,000,000,000 bytes, and a row of 800000000 x 3 = 2,400,000,000 bytes, which is over
    // 2,147,483,647 and refused even with no rows.
    for (const auto& wh : sizes) {
        ImageInfo big = info;
        big.lWidthPixels = wh.first;
        big.lHeightPixels = wh.second;
        refused("outsized", &big, block.data(), 6);
    }
    // The outsized records came with this same 6-byte block, so a refusal made only after work had
    // begun would show here.
    EXPECT_EQ(block, std::vector<uint8_t>(6, 1));

    trace.Clear();
    // The next buffer asked for fails. In a direct call that is the scratch buffer, and the error
    // comes back as E_OUTOFMEMORY; through ProcessImage the same failure is reported as E_FAIL.
    scanband::fault::FailAllocation(1);
    EXPECT_EQ(handler->SwapBuffer24(&info, block.data(), 6), E_OUTOFMEMORY);
    EXPECT_EQ(trace.lines.back(), "[ZUL] ******* memory new 2");
    EXPECT_EQ(block, std::vector<uint8_t>(6, 1));
    EXPECT_EQ(handler->BuffersHeld(), 0);
}

TEST_F(ColourOrderTest, StageRunsForColourPagesOnly) {
    const char* const banner = "[ZUL]======CImageProcessingHandler::SwapBuffer24======";
    struct Case {
        int32_t depth, pattern;
        bool runs;
    };
    // The stage needs 24-bit pixels and a pattern other than NONE. Pattern 2 still runs it, though
    // it moves no byte, so the banner and not the pixels tells whether it ran.
    for (const Case c : {Case{24, SCANBAND_PATTERN_CIS, true}, Case{24, 2, true},
                         Case{24, SCANBAND_PATTERN_NONE, false}, Case{8, SCANBAND_PATTERN_CCD, false},
                         Case{1, SCANBAND_PATTERN_CIS, false}}) {
        SetPage(c.depth, 8, c.pattern);
        ImageInfo info = Block(c.depth, 8, 1);
        std::vector<uint8_t> block(96, 0);
        trace.Clear();
        ASSERT_EQ(handler->ProcessImage(&info, block.data(), nullptr, nullptr), 0);
        EXPECT_EQ(trace.Count(banner), c.runs ? 1u : 0u) << c.depth << " " << c.pattern;
    }
}

TEST_F(ColourOrderTest, PartialRowIsReorderedWhole) {
    // Half a row of 4 pixels: the missing pixels are zeros and stay zeros.
    SetPage(24, 4, SCANBAND_PATTERN_CCD);
    ImageInfo info = Block(24, 4, 0);
    // The record says no rows but 6 bytes, two of the four pixels of a row.
    info.lInputBufferSize = 6;
    std::vector<uint8_t> block = {1, 2, 3, 4, 5, 6};
    // The bytes after the input are not zero, so the zeros expected below must have been written
    // by the handler and cannot be left over from the block.
    block.resize(64, 0xEE);
    ASSERT_EQ(handler->ProcessImage(&info, block.data(), nullptr, nullptr), 0);
    // The output is the whole row, 4 pixels of 3 bytes, and not the 6 bytes given.
    EXPECT_EQ(info.lOutputBufferSize, 12);
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 12),
              (std::vector<uint8_t>{3, 2, 1, 6, 5, 4, 0, 0, 0, 0, 0, 0}));
}

TEST_F(ColourOrderTest, StageFailureFreesTheWorkingBuffer) {
    SetPage(24, 4, SCANBAND_PATTERN_CIS);
    ImageInfo info = Block(24, 4, 2);
    const ImageInfo given = info;
    std::vector<uint8_t> block(72, 3);
    trace.Clear();
    scanband::fault::FailAllocation(3);  // buffers 1 and 13, then the scratch
    EXPECT_EQ(handler->ProcessImage(&info, block.data(), nullptr, nullptr), E_FAIL);
    scanband::fault::FailAllocation(0);
    const size_t at = trace.Find("[ZUL] ******* memory new 2");
    // This has to stop the test when nothing is found: npos + 1 wraps to 0 and the next check
    // would read the wrong line.
    ASSERT_NE(at, std::string::npos);
    // The scratch buffer was never held, so no delete of 2 comes between; the buffers taken
    // earlier go back in reverse order, 13 before 1.
    EXPECT_EQ(trace.lines[at + 1], "[ZUL] ******* memory delete 13 ");
    EXPECT_EQ(trace.lines[at + 2], "[ZUL] ******* memory delete 1 ");
    // Unlike a refused argument, a failure inside the stage does clear the status.
    EXPECT_EQ(handler->StatusOK(), 0);
    EXPECT_EQ(handler->BuffersHeld(), 0);
    EXPECT_EQ(block, std::vector<uint8_t>(72, 3));
    EXPECT_EQ(std::memcmp(&info, &given, sizeof info), 0);
}

// The kernels on every path the machine has, against the plain meaning of
// each layout: widths across every remainder of the vector runs, rows with
// gaps between them (which must stay untouched), and the swap in place.
class ColourOrderKernels : public ::testing::TestWithParam<scanband::Isa> {};

// Gaps are bytes added after the 3 * width of each row. At width 10, the geometry {1, 5, 2} gives
// strides of 31 and 35, so source and destination rows drift apart.
struct Geometry {
    size_t srcGap, dstGap, rows;
};
const Geometry kGeometries[] = {{0, 0, 1}, {0, 0, 3}, {1, 5, 2}, {7, 3, 3}, {13, 0, 2}};

// A fixed seed gives the same bytes on each run, so a failing width can be repeated.
std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

TEST_P(ColourOrderKernels, MatchThePlainLayouts) {
    const scanband::Isa isa = GetParam();
    for (size_t width = 1; width <= 67; ++width) {
        for (const Geometry& g : kGeometries) {
            const size_t srcStride = 3 * width + g.srcGap, dstStride = 3 * width + g.dstGap;
            // Five bytes follow the last row's gap; in the outputs, which are compared whole, they
            // catch a kernel that writes past the end.
            const std::vector<uint8_t> src = Noise(srcStride * g.rows + 5, static_cast<uint32_t>(width));
            // Results and expected rows start from the same noise, so a byte no layout writes must
            // still match, gaps included.
            const std::vector<uint8_t> before = Noise(dstStride * g.rows + 5, 99);
            std::vector<uint8_t> ccd = before, cis = before;
            std::vector<uint8_t> wantCcd = before, wantCis = before;
            for (size_t r = 0; r < g.rows; ++r) {
                const uint8_t* in = src.data() + r * srcStride;
                for (size_t i = 0; i < width; ++i) {
                    for (size_t c = 0; c < 3; ++c) {
                        wantCcd[r * dstStride + 3 * i + c] = in[3 * i + 2 - c];
                        // Output byte c comes from plane 2 - c. At width 2, pixel 1 takes in[5],
                        // in[3] and in[1].
                        wantCis[r * dstStride + 3 * i + c] = in[(2 - c) * width + i];
                    }
                }
            }
            scanband::SwapOuterSamples(src.data(), srcStride, ccd.data(), dstStride, g.rows, width, isa);
            scanband::InterleavePlanes(src.data(), srcStride, cis.data(), dstStride, g.rows, width, isa);
            const std::string where = "width " + std::to_string(width) + ", strides " +
                                      std::to_string(srcStride) + "/" + std::to_string(dstStride);
            ASSERT_EQ(ccd, wantCcd) << "CCD, " << where;
            ASSERT_EQ(cis, wantCis) << "CIS, " << where;

            // In place: the rows as the source gave them, gaps kept.
            std::vector<uint8_t> inPlace = src, wantInPlace = src;
            for (size_t r = 0; r < g.rows; ++r)
                for (size_t i = 0; i < width; ++i)
                    std::swap(wantInPlace[r * srcStride + 3 * i], wantInPlace[r * srcStride + 3 * i + 2]);
            // Source and destination are the same rows, so a kernel that stored a vector before
            // reading all the samples it covers would pick up bytes already swapped.
            scanband::SwapOuterSamples(inPlace.data(), srcStride, inPlace.data(), srcStride, g.rows, width,
                                       isa);
            ASSERT_EQ(inPlace, wantInPlace) << "CCD in place, " << where;
        }
    }
}

// Groups to planes and back, as the resampler takes colour rows apart.
TEST_P(ColourOrderKernels, SplitAndJoinGroups) {
    const scanband::Isa isa = GetParam();
    // Counts on both sides of 16 and 32, where a vector run ends and single pixels remain.
    for (size_t pixels : {size_t{1}, size_t{15}, size_t{16}, size_t{31}, size_t{32}, size_t{33},
                          size_t{47}, size_t{64}, size_t{67}, size_t{200}}) {
        const std::vector<uint8_t> groups = Noise(3 * pixels, static_cast<uint32_t>(pixels));
        // One guard byte after each plane and after the groups.
        std::vector<uint8_t> planes(3 * (pixels + 1), 0xA5), joined(3 * pixels + 1, 0x5A);
        // Planes lie pixels + 1 apart, which leaves each guard at index pixels. With one pixel,
        // the guards are bytes 1, 3 and 5 of six.
        uint8_t* p0 = planes.data();
        uint8_t* p1 = p0 + pixels + 1;
        uint8_t* p2 = p1 + pixels + 1;
        scanband::SplitGroups(groups.data(), pixels, p0, p1, p2, isa);
        for (size_t i = 0; i < pixels; ++i) {
            ASSERT_EQ(p0[i], groups[3 * i]) << pixels << " pixels, pixel " << i;
            ASSERT_EQ(p1[i], groups[3 * i + 1]) << pixels << " pixels, pixel " << i;
            ASSERT_EQ(p2[i], groups[3 * i + 2]) << pixels << " pixels, pixel " << i;
        }
        EXPECT_EQ(p0[pixels], 0xA5);
        EXPECT_EQ(p1[pixels], 0xA5);
        EXPECT_EQ(p2[pixels], 0xA5);
        scanband::JoinGroups(p0, p1, p2, pixels, joined.data(), isa);
        EXPECT_EQ(joined.back(), 0x5A);
        // The guard goes once checked, so that the sizes agree for the comparison.
        joined.pop_back();
        ASSERT_EQ(joined, groups) << pixels << " pixels";
    }
}

// Only paths this processor supports are listed, since running the others would stop the program
// with an illegal instruction.
std::vector<scanband::Isa> Paths() {
    std::vector<scanband::Isa> out;
    for (scanband::Isa isa : {scanband::Isa::kScalar, scanband::Isa::kSse41, scanband::Isa::kAvx2})
        if (scanband::IsaSupported(isa)) out.push_back(isa);
    return out;
}

INSTANTIATE_TEST_SUITE_P(EveryPath, ColourOrderKernels, ::testing::ValuesIn(Paths()),
                         [](const ::testing::TestParamInfo<scanband::Isa>& info) {
                             // GoogleTest needs a distinct name of letters, digits or underscores
                             // for each value, so a path added to the list above needs a name here
                             // too.
                             return std::string(info.param == scanband::Isa::kAvx2    ? "avx2"
                                                : info.param == scanband::Isa::kSse41 ? "sse41"
                                                                                      : "scalar");
                         });

}  // namespace
