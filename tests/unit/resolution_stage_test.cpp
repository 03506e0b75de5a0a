// Resolution conversion in the handler: Resample, ResampleRGB and their
// buffers, Interpolate, and the stage in the block pipeline (sizes, the
// rewritten record, traces and every failure path).
#include <random>

#include "support/random_bytes.h"
#include "support/trace_capture.h"
#include "unit/resample_oracle.h"

using scanband_test::HandlerTest;
using scanband_test::OracleResample;

namespace {

namespace fault = scanband::fault;

using scanband_test::RandomBytes;

// The three byte positions of 24-bit rows, as separate planes.
std::vector<uint8_t> Plane(const std::vector<uint8_t>& rgb, int c) {
    // Starting at `c` and stepping by 3 takes one byte from each pixel: with `c` = 1 the plane is
    // bytes 1, 4, 7 and so on. Row ends play no part, so the rows must hold whole pixels with no
    // padding, or the positions shift from the second row on.
    std::vector<uint8_t> p;
    for (size_t i = static_cast<size_t>(c); i < rgb.size(); i += 3) p.push_back(rgb[i]);
    return p;
}

// What a converted 24-bit block must hold: each byte position resampled as
// its own plane, interleaved again.
// 24-bit rows of `w` pixels with each row's three planes one after the
// other (as a CIS sensor gives them), or back with `back`.
std::vector<uint8_t> Planar(const std::vector<uint8_t>& rows, int32_t w, bool back = false) {
    std::vector<uint8_t> out(rows.size());
    // The row count is the number of whole rows of 3 * `w` bytes, so `w` must be above zero. Bytes
    // after the last whole row are not moved and stay zero in the result.
    for (size_t r = 0; r < rows.size() / (3 * static_cast<size_t>(w)); ++r)
        for (size_t x = 0; x < static_cast<size_t>(w); ++x)
            for (size_t p = 0; p < 3; ++p) {
                // Both indices name the same sample. With `w` = 2 and r = 0, the second byte of
                // the first pixel (x = 0, p = 1) has pixel index 1 and plane index 2, since the
                // first plane takes up bytes 0 and 1. The first byte of the second pixel (x = 1, p
                // = 0) has pixel index 3 and plane index 1.
                const size_t pixel = (r * w + x) * 3 + p, plane = r * 3 * w + p * w + x;
                // Swapping the two indices turns the move round, so a call with `back` undoes a
                // call without it for the same width.
                out[back ? pixel : plane] = rows[back ? plane : pixel];
            }
    return out;
}

// The rows come out with no padding: 602 pixels at 0.5 give 301 pixels, or 903 bytes a row. A test
// that compares them with a padded block has to step the two sides by different row lengths.
std::vector<uint8_t> OracleRGB(const std::vector<uint8_t>& rgb, int32_t w, int32_t h, double fx,
                               double fy) {
    std::vector<uint8_t> out;
    scanband_test::OraclePlane planes[3];
    for (int c = 0; c < 3; ++c) planes[c] = OracleResample(Plane(rgb, c), w, h, fx, fy);
    // The three planes were resampled with the same size and factors, so the sample count of the
    // first one holds for all three.
    for (size_t p = 0; p < planes[0].samples.size(); ++p)
        for (int c = 0; c < 3; ++c) out.push_back(planes[c].samples[p]);
    return out;
}

// Lets the tests call the conversion methods directly, without a block going through the whole
// pipeline first. SetFactors brings the handler into the state those methods rely on, Run sends a
// block through the pipeline, and Between cuts a stretch out of the trace for comparison.
class ResolutionTest : public HandlerTest {
protected:
    void SetUp() override { fault::Reset(); }
    // Disarms a failure that the test armed but did not reach, so that it cannot hit an allocation
    // made later.
    void TearDown() override { fault::FailAllocation(0); }

    // Starts a page at `pageDpi` and makes the handler's factors
    // pageDpi / blockDpi, as the page's first converted block does; with
    // `cisColour`, a colour page whose rows hold their planes as they lie.
    void SetFactors(int32_t pageDpi, int32_t blockDpi, bool cisColour = false) {
        // Setting the page parameters starts a new page. That also turns the status flag back on,
        // which is why tests call this helper again after each failure they provoke.
        ImageParam page = Page(cisColour ? 24 : 8, 16, 0, pageDpi);
        if (cisColour) page.lPatternMode = SCANBAND_PATTERN_CIS;
        ASSERT_EQ(handler->SetParameter(&page, nullptr), 0);
        // Interpolate takes its factors from the block it is given only while the page has seen a
        // single ProcessImage call. A page-end block with no rows makes that one call without
        // needing pixels or buffers.
        ImageInfo end = Block(8, 16, 0);
        end.lBlockKind = SCANBAND_BLOCK_PAGE_END;
        handler->ProcessImage(&end, nullptr, nullptr, nullptr);  // the page's first call
        // 16 x 2 pixels of 8 bits are the 32 input bytes. The largest factor used here is 2, which
        // gives 32 x 4 = 128 bytes, so 256 leave room. The block stays 8-bit on a colour page too,
        // as it serves just to set the factors.
        ImageInfo info = Block(8, 16, 2, blockDpi);
        std::vector<uint8_t> in(32, 0), out(256, 0);
        // An ASSERT returns from this helper and not from the test that called it: a failure here
        // is reported, but the test runs on with whatever factors the handler has.
        ASSERT_EQ(handler->Interpolate(&info, in.data(), out.data(), 16), 0);
        // Several tests compare the complete trace of the next call, so the lines written by this
        // preparation have to go.
        trace.Clear();
    }

    // Passes no bitmap headers. The test that also covers file transfer calls ProcessImage itself
    // and supplies them.
    int32_t Run(ImageInfo& info, std::vector<uint8_t>& block) {
        return handler->ProcessImage(&info, block.data(), nullptr, nullptr);
    }

    // Lines from `first` on, up to and including `last`.
    std::vector<std::string> Between(const std::string& first, const std::string& last) const {
        const size_t a = trace.Find(first);
        // The search for `last` begins where `first` was found, so an earlier line with the same
        // text is passed over. If `first` is missing the search begins at 0, and the next line
        // then returns an empty list.
        const size_t b = trace.Find(last, a == std::string::npos ? 0 : a);
        if (a == std::string::npos || b == std::string::npos) return {};
        // The extra 1 turns the half-open iterator range into one that includes `last`.
        return {trace.lines.begin() + static_cast<long>(a), trace.lines.begin() + static_cast<long>(b) + 1};
    }
};

// Resample writes this line on entry, before it checks its arguments, so counting it gives the
// number of planes that were attempted.
const char* const kResampleBanner = "[ZUL]=======CImageProcessingHandler::Resample=======";

// ------------------------------------------------------------------ Resample

TEST_F(ResolutionTest, ResampleTracesItsStepsAndGivesTheWorkedValues) {
    // The factor is 1, yet the result below is no copy of the row: the step from 0 to 255 comes
    // out as 42 and 212, and the bright end as 254. Equal resolutions must therefore not be taken
    // to mean that Resample leaves the samples as they are.
    SetFactors(300, 300);
    std::vector<uint8_t> row = {0, 0, 0, 255, 255, 255};
    // One byte more than the six expected. It has to keep 0xEE, which shows that nothing is
    // written past lFinalSize.
    std::vector<uint8_t> out(7, 0xEE);
    ASSERT_EQ(handler->Resample(row.data(), out.data(), 6, 1), 0);
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 42, 212, 254, 254, 0xEE}));
    // Compares the complete trace, so an added, missing or moved line fails the test. lFinalSize
    // is the new width times the new height, 6 * 1, and buffers 11 and 12 are both freed before
    // the call returns.
    EXPECT_EQ(trace.lines, (std::vector<std::string>{
                               kResampleBanner,
                               "[ZUL]={Resample}=$$$$$ lWidthBytes is 6",
                               "[ZUL]={Resample}=$$$$$ lNewWidthBytes is 6",
                               "[ZUL]={Resample}=$$$$$ lFinalSize is 6",
                               "[ZUL] ******* memory new 11 ",
                               "[ZUL] ******* memory new 12 ",
                               "[ZUL]={Resample}= doing okay?",
                               "[ZUL]={Resample}= still okay?",
                               "[ZUL]={Resample}= doing wrong?",
                               "[ZUL]={Resample}= lNewHeight is 1",
                               "[ZUL]={Resample}= lNewWidthBytes is 6",
                               "[ZUL] ******* memory delete 11 ",
                               "[ZUL] ******* memory delete 12 ",
                           }));
    EXPECT_EQ(handler->BuffersHeld(), 0);

    // At factor 2 the 4 x 1 block becomes 8 x 2, hence 16 bytes. The two rows made from the one
    // source row differ in their seventh sample, 254 against 255, so one cannot be checked as a
    // copy of the other.
    SetFactors(600, 300);
    std::vector<uint8_t> four = {0, 0, 255, 255};
    std::vector<uint8_t> two(16);
    ASSERT_EQ(handler->Resample(four.data(), two.data(), 4, 1), 0);
    EXPECT_EQ(two, (std::vector<uint8_t>{0, 5, 42, 127, 212, 249, 254, 255, 0, 5, 42, 127, 212,
                                         249, 255, 255}));
}

TEST_F(ResolutionTest, ResampleWithoutFactorsDeliversNothing) {
    // No block has been converted on this page, so the factors are still zero and the final size
    // is 0. The call reports success and keeps the status flag on: whoever calls Resample has to
    // catch a zero width, as a return of 0 does not mean that samples were written.
    ImageParam page = Page(8, 16);
    handler->SetParameter(&page, nullptr);
    std::vector<uint8_t> in(12, 9), out(4, 0xEE);
    EXPECT_EQ(handler->Resample(in.data(), out.data(), 4, 3), 0);
    EXPECT_TRUE(trace.Contains("[ZUL]={Resample}=$$$$$ lFinalSize is 0"));
    EXPECT_EQ(out, std::vector<uint8_t>(4, 0xEE));
    EXPECT_EQ(handler->StatusOK(), 1);
}

TEST_F(ResolutionTest, ResampleRefusesWhatDescribesNoPlane) {
    SetFactors(150, 300);
    std::vector<uint8_t> in(64, 9), out(64, 0xEE);
    const struct { const char* name; bool nullSource; int32_t w, h; } cases[] = {
        {"null source", true, 4, 4}, {"zero width", false, 0, 4}, {"zero rows", false, 4, 0},
        {"negative width", false, -4, 4}, {"negative rows", false, 4, -4},
    };
    for (const auto& c : cases) {
        // The trace is cleared here as well, which the comparison with a single line below depends
        // on.
        SetFactors(150, 300);  // the flag back on
        EXPECT_EQ(handler->Resample(c.nullSource ? nullptr : in.data(), out.data(), c.w, c.h),
                  E_INVALIDARG) << c.name;
        EXPECT_EQ(handler->StatusOK(), 0) << c.name;
        // The banner is the one line traced: the arguments are refused before sizes are worked out
        // or buffers requested.
        EXPECT_EQ(trace.lines, std::vector<std::string>{kResampleBanner}) << c.name;
    }
    EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE));
}

TEST_F(ResolutionTest, ResampleReportsAFailedAllocationAsABadArgument) {
    std::vector<uint8_t> in(64, 9), out(64, 0xEE);
    for (int which : {1, 2}) {
        // This must come before FailAllocation. Preparing the factors makes allocations of its
        // own, and they would use up the count meant for the call under test.
        SetFactors(150, 300);
        fault::FailAllocation(which);  // buffer 11, then buffer 12
        // Resample gives the same code for a failed allocation as for bad arguments, so its caller
        // cannot tell the two apart. ResampleRGB passes the code on unchanged.
        EXPECT_EQ(handler->Resample(in.data(), out.data(), 8, 8), E_INVALIDARG);
        EXPECT_EQ(handler->StatusOK(), 0);
        EXPECT_EQ(handler->BuffersHeld(), 0);
        // The delete line appears only for a buffer that was obtained. When the first allocation
        // fails there is nothing to free; when the second fails, buffer 11 is held and has to go.
        EXPECT_EQ(trace.Contains("[ZUL] ******* memory delete 11 "), which == 2);
        EXPECT_FALSE(trace.Contains("[ZUL]={Resample}= still okay?"));
    }
    EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE));
    EXPECT_EQ(fault::BytesHeld(), 0);
}

// --------------------------------------------------------------- ResampleRGB

TEST_F(ResolutionTest, ResampleRGBWidensRowsToWholePixels) {
    SetFactors(300, 300);
    // Two rows of 7 bytes: each is widened to 9, ending in two zero bytes.
    const std::vector<uint8_t> block = RandomBytes(14, 1);
    // The expected block is widened before it is resampled. The order matters, since the zero
    // bytes become part of the third pixel of each row and take part in the filtering.
    std::vector<uint8_t> widened;
    for (int r = 0; r < 2; ++r) {
        widened.insert(widened.end(), block.begin() + r * 7, block.begin() + r * 7 + 7);
        widened.push_back(0);
        widened.push_back(0);
    }
    // The record says 2 pixels, which would be 6 bytes, but the call below passes 7 as the row
    // width. The 14 bytes divided by 7 give the two rows.
    ImageInfo info = Block(24, 2, 2);
    info.lInputBufferSize = 14;
    std::vector<uint8_t> src = block, out(19, 0xEE);
    ASSERT_EQ(handler->ResampleRGB(src.data(), out.data(), &info, 7, 18), 0);
    // The record's input size is rewritten by the call. 18 is both the widened input, 9 * 2, and
    // the converted block at factor 1.
    EXPECT_EQ(info.lInputBufferSize, 18);
    std::vector<uint8_t> want = OracleRGB(widened, 3, 2, 1.0, 1.0);
    want.push_back(0xEE);
    EXPECT_EQ(out, want);
    // A widened row of 9 bytes is three planes of 3 bytes. Without the widening, 7 / 3 would leave
    // the last pixel out.
    EXPECT_TRUE(trace.Contains("[ZUL]={ResampleRGB}= lWidthBytes for each channel is 3"));

    // GetWidthBytes is left out, so that the list shows just the order of the larger steps: both
    // sets of buffers, one Resample for each plane, then both sets freed.
    std::vector<std::string> banners;
    for (const auto& l : trace.lines)
        if (l.find("CImageProcessingHandler::") != std::string::npos && l.find("GetWidthBytes") == std::string::npos)
            banners.push_back(l);
    EXPECT_EQ(banners, (std::vector<std::string>{
                           "[ZUL]====CImageProcessingHandler::ResampleRGB====",
                           "[ZUL]=====CImageProcessingHandler::AllocateTempMemory===",
                           "[ZUL]=====CImageProcessingHandler::AllocateResampleRGBMemory===",
                           kResampleBanner, kResampleBanner, kResampleBanner,
                           "[ZUL]=====CImageProcessingHandler::DeleteTempMemory===",
                           "[ZUL]=====CImageProcessingHandler::DeleteResampleRGBMemory===",
                       }));
    EXPECT_EQ(handler->BuffersHeld(), 0);
}

TEST_F(ResolutionTest, ResampleRGBTracesThePlaneSizes) {
    // At 0.5 the 4 x 3 block becomes 2 x 1, as 1.5 rows are cut to 1. Three planes of 2 samples
    // make the 6 bytes of `out`.
    SetFactors(150, 300);
    ImageInfo info = Block(24, 4, 3);
    std::vector<uint8_t> src = RandomBytes(36, 2), out(6);
    ASSERT_EQ(handler->ResampleRGB(src.data(), out.data(), &info, 12, 6), 0);
    // The two sizes differ in how they round the height: 3 * 0.5 = 1.5 goes up to 2 rows in the
    // first, giving 2 * 2 = 4, and down to 1 in the second, giving 2 * 1 = 2. The delivered block
    // follows the smaller one.
    const std::vector<std::string> sizes = {
        "[ZUL]={ResampleRGB}= lTempWidthBytes for each channel is 2",
        "[ZUL]={ResampleRGB}===== lTempSize2 with ceil= 4",
        "[ZUL]={ResampleRGB}===== lTempSize2 = 2",
    };
    // The three lines must follow each other directly, so the comparison takes them by position
    // from the first and does not look for each alone.
    const size_t at = trace.Find(sizes[0]);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(std::vector<std::string>(trace.lines.begin() + static_cast<long>(at),
                                       trace.lines.begin() + static_cast<long>(at) + 3),
              sizes);
    EXPECT_EQ(out, OracleRGB(src, 4, 3, 0.5, 0.5));
}

TEST_F(ResolutionTest, ResampleRGBFreesEverythingOnEveryFailure) {
    SetFactors(150, 300);
    const std::vector<uint8_t> src = RandomBytes(8 * 3 * 6, 3);
    // Allocations: 2, 3, 4, 5, 8, 9, 10, then 11 and 12 for each plane.
    for (int which = 1; which <= 13; ++which) {
        SetFactors(150, 300);
        ImageInfo info = Block(24, 8, 6);
        std::vector<uint8_t> in = src, out(36, 0xEE);
        fault::FailAllocation(which);
        // The first seven failures happen in the allocation methods and give E_OUTOFMEMORY. From
        // the eighth on Resample is the one that fails, and its E_INVALIDARG comes through.
        const int32_t want = which <= 7 ? E_OUTOFMEMORY : E_INVALIDARG;
        EXPECT_EQ(handler->ResampleRGB(in.data(), out.data(), &info, 24, 36), want) << which;
        EXPECT_EQ(handler->BuffersHeld(), 0) << which;
        EXPECT_EQ(fault::BytesHeld(), 0) << which;
        // The output stays untouched even when the third plane fails, so nothing may be written to
        // it until all three planes are done.
        EXPECT_EQ(out, std::vector<uint8_t>(36, 0xEE)) << which;
        // A failed plane stops the others.
        const size_t resamples = trace.Count(kResampleBanner);
        // Failures 8 and 9 belong to the first plane, 10 and 11 to the second, 12 and 13 to the
        // third. For 11, (11 - 8) / 2 + 1 = 2: one plane completed and one failed.
        EXPECT_EQ(resamples, which <= 7 ? 0u : static_cast<size_t>((which - 8) / 2 + 1)) << which;
        EXPECT_TRUE(trace.Contains("[ZUL]=====CImageProcessingHandler::DeleteResampleRGBMemory==="));
    }
    ImageInfo info = Block(24, 8, 6);
    std::vector<uint8_t> out(36);
    // The three refusals below must come before the first allocation, so the count may not move.
    const long before = fault::AllocationCount();
    EXPECT_EQ(handler->ResampleRGB(nullptr, out.data(), &info, 24, 36), E_INVALIDARG);
    EXPECT_EQ(handler->ResampleRGB(out.data(), out.data(), &info, 0, 36), E_INVALIDARG);
    EXPECT_EQ(handler->ResampleRGB(out.data(), out.data(), nullptr, 24, 36), E_INVALIDARG);
    EXPECT_EQ(fault::AllocationCount(), before);
}

TEST_F(ResolutionTest, AllocateResampleRGBMemoryGoesOnAfterAFailure) {
    trace.Clear();
    fault::FailAllocation(1);
    // One failure does not end the method. It reports the error but still requests the remaining
    // buffers, so a caller has to run DeleteResampleRGBMemory after an error too, or the other
    // five stay allocated.
    EXPECT_EQ(handler->AllocateResampleRGBMemory(10, 20), E_OUTOFMEMORY);
    // The line for buffer 3 is there although its allocation failed: a "memory new" line records
    // the request and not its success.
    EXPECT_EQ(trace.lines, (std::vector<std::string>{
                               "[ZUL]=====CImageProcessingHandler::AllocateResampleRGBMemory===",
                               "[ZUL] ******* memory new 3 ", "[ZUL] ******* memory new 4 ",
                               "[ZUL] ******* memory new 5 ", "[ZUL] ******* memory new 8 ",
                               "[ZUL] ******* memory new 9 ", "[ZUL] ******* memory new 10 "}));
    EXPECT_EQ(handler->Buffer(3), nullptr);
    EXPECT_EQ(handler->BuffersHeld(), 5);
    handler->DeleteResampleRGBMemory();
    EXPECT_EQ(fault::BytesHeld(), 0);
}

// --------------------------------------------------------------- Interpolate

TEST_F(ResolutionTest, InterpolateSetsTheFactorsOnThePagesFirstBlockOnly) {
    SetFactors(150, 300);
    EXPECT_EQ(handler->FactorX(), 0.5);
    EXPECT_EQ(handler->FactorY(), 0.5);
    // A second page-end block takes the page past its first call, after which Interpolate no
    // longer derives factors.
    ImageInfo end = Block(8, 16, 0);
    end.lBlockKind = SCANBAND_BLOCK_PAGE_END;
    handler->ProcessImage(&end, nullptr, nullptr, nullptr);  // the second call of the page
    // A 600 dpi block on this 150 dpi page would give 0.25 and a width of 4. The factor stays at
    // 0.5, so 16 x 4 becomes 8 x 2, or 16 bytes. The refusal of a differing resolution lies in
    // ProcessImageBlock, which a direct call to Interpolate does not pass through.
    ImageInfo info = Block(8, 16, 4, 600);
    std::vector<uint8_t> in(64, 100), out(64, 0xEE);
    ASSERT_EQ(handler->Interpolate(&info, in.data(), out.data(), 16), 0);
    EXPECT_EQ(handler->FactorX(), 0.5);
    EXPECT_EQ(info.lWidthPixels, 8);
    EXPECT_EQ(info.lInputBufferSize, 16);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 16), std::vector<uint8_t>(16, 100));
}

TEST_F(ResolutionTest, InterpolateFailsAZeroWidthAfterTracingItsSizes) {
    SetFactors(150, 300);
    // One pixel at 0.5 is cut to a width of 0, while the 4 rows become 2. The new size is
    // therefore 0.
    ImageInfo info = Block(8, 1, 4);
    const ImageInfo given = info;
    std::vector<uint8_t> in(4, 1), out(4, 0xEE);
    EXPECT_EQ(handler->Interpolate(&info, in.data(), out.data(), 1), E_FAIL);
    EXPECT_EQ(handler->StatusOK(), 0);
    // The record is compared as raw bytes, so a change to any of its fields shows up, not just to
    // those that a conversion rewrites.
    EXPECT_EQ(std::memcmp(&info, &given, sizeof info), 0);
    EXPECT_EQ(out, std::vector<uint8_t>(4, 0xEE));
    // Buffer 7 is requested even for a size of 0 and has to be freed on this path as well. The
    // failure comes after that, without Resample being called.
    EXPECT_EQ(Between("[ZUL]={Interpolate}=lNewWidthBytes is 0", "[ZUL] ******* memory delete 7 "),
              (std::vector<std::string>{"[ZUL]={Interpolate}=lNewWidthBytes is 0",
                                        "[ZUL]={Interpolate}=lNewHeight is 2",
                                        "[ZUL]={Interpolate}=lNewSize is 0",
                                        "[ZUL] ******* memory new 7 ",
                                        "[ZUL] ******* memory delete 7 "}));
    EXPECT_FALSE(trace.Contains(kResampleBanner));
}

TEST_F(ResolutionTest, InterpolateFailuresLeaveRecordAndDestinationAlone) {
    // Buffer 7, then the resampler's buffer 11.
    for (int which : {1, 2}) {
        SetFactors(150, 300);
        ImageInfo info = Block(8, 8, 4);
        const ImageInfo given = info;
        std::vector<uint8_t> in(32, 1), out(32, 0xEE);
        fault::FailAllocation(which);
        // Whichever buffer fails, Interpolate returns E_FAIL: the E_INVALIDARG that Resample gives
        // for buffer 11 is not passed on.
        EXPECT_EQ(handler->Interpolate(&info, in.data(), out.data(), 8), E_FAIL) << which;
        EXPECT_EQ(handler->StatusOK(), 0);
        EXPECT_EQ(handler->BuffersHeld(), 0);
        EXPECT_EQ(std::memcmp(&info, &given, sizeof info), 0);
        EXPECT_EQ(out, std::vector<uint8_t>(32, 0xEE));
    }
    ImageInfo info = Block(8, 8, 4);
    std::vector<uint8_t> buf(32);
    ImageParam page = Page(8, 8, 0, 150);
    handler->SetParameter(&page, nullptr);
    EXPECT_EQ(handler->Interpolate(nullptr, buf.data(), buf.data(), 8), E_INVALIDARG);
    EXPECT_EQ(handler->StatusOK(), 0);
    // Each refusal turns the status flag off, so it has to be turned on again before the next
    // case, or the check after it would pass without testing anything.
    handler->SetParameter(&page, nullptr);
    EXPECT_EQ(handler->Interpolate(&info, nullptr, buf.data(), 8), E_INVALIDARG);
    EXPECT_EQ(handler->StatusOK(), 0);
    handler->SetParameter(&page, nullptr);
    EXPECT_EQ(handler->Interpolate(&info, buf.data(), buf.data(), 0), E_INVALIDARG);
    EXPECT_EQ(handler->StatusOK(), 0);
}

TEST_F(ResolutionTest, InterpolateLeavesOtherDepthsZero) {
    SetFactors(150, 300);
    // 10 x 4 pixels at 0.5 give 5 x 2, and at two bytes a pixel 20 bytes. `out` has four more,
    // which must keep 0xEE.
    ImageInfo info = Block(16, 10, 4);
    std::vector<uint8_t> in(80, 77), out(24, 0xEE);
    // For 16 bits the call succeeds and rewrites the record as for other depths, but no resampling
    // takes place: the destination is filled with zeros and not left as it was.
    ASSERT_EQ(handler->Interpolate(&info, in.data(), out.data(), 20), 0);
    EXPECT_EQ(info.lWidthPixels, 5);
    EXPECT_EQ(info.lInputBufferSize, 20);
    std::vector<uint8_t> want(20, 0);
    want.resize(24, 0xEE);
    EXPECT_EQ(out, want);
    EXPECT_FALSE(trace.Contains(kResampleBanner));
}

// 1-bit rows are resampled pixel by pixel: unpacked to 0 and 255, resampled
// as gray, packed again at 128.
TEST_F(ResolutionTest, InterpolateConvertsBilevelRowsByPixel) {
    // Row bytes are the width rounded up to whole bytes: 300 pixels need 38, and 42 pixels need 6.
    const struct { int32_t pageDpi, width, rows, newWidth, newRowBytes, newRows; } cases[] = {
        {150, 600, 4, 300, 38, 2},  // 75 bytes of a row at 0.5 would give 37
        {600, 21, 3, 42, 6, 6},
    };
    for (const auto& c : cases) {
        SetFactors(c.pageDpi, 300);
        const int32_t rowBytes = (c.width + 7) / 8;
        ImageInfo info = Block(1, c.width, c.rows);
        // The bytes are random up to the end of each row. For 21 pixels in 3 bytes the last three
        // bits belong to no pixel, and as the gray rows below stop at the width, the conversion
        // must not let those bits reach a pixel.
        std::vector<uint8_t> in = RandomBytes(static_cast<size_t>(rowBytes) * c.rows, 4);
        std::vector<uint8_t> out(static_cast<size_t>(c.newRowBytes) * c.newRows + 1, 0xEE);
        ASSERT_EQ(handler->Interpolate(&info, in.data(), out.data(), rowBytes), 0) << c.width;
        EXPECT_EQ(info.lWidthPixels, c.newWidth);
        EXPECT_EQ(info.lInputBufferSize, c.newRowBytes * c.newRows);

        std::vector<uint8_t> gray;
        // The leftmost pixel is the highest bit of a byte. Pixel 9 is in byte 1 and is shifted
        // down by 7 - 1 = 6.
        for (int32_t r = 0; r < c.rows; ++r)
            for (int32_t i = 0; i < c.width; ++i)
                gray.push_back((in[r * rowBytes + i / 8] >> (7 - i % 8)) & 1 ? 255 : 0);
        const double factor = c.pageDpi / 300.0;
        const auto o = OracleResample(gray, c.width, c.rows, factor, factor);
        ASSERT_EQ(o.width, c.newWidth);
        // Starting from zeros also fixes the bits after the last pixel of a row: 42 pixels in 6
        // bytes leave six bits, and 300 pixels in 38 bytes leave four, all of which must be 0.
        std::vector<uint8_t> want(out.size() - 1, 0);
        for (int32_t r = 0; r < o.height; ++r)
            for (int32_t i = 0; i < o.width; ++i)
                if (o.samples[r * o.width + i] >= 128) want[r * c.newRowBytes + i / 8] |= 0x80 >> (i % 8);
        want.push_back(0xEE);
        EXPECT_EQ(out, want) << c.width;
        EXPECT_EQ(handler->BuffersHeld(), 0);
    }
}

TEST_F(ResolutionTest, InterpolateConvertsALargeColourBlockInPlace) {
    // A block larger than a core's cache, converted in strips of rows inside
    // the buffer that holds it: every row must be read before the converted
    // rows reach its bytes. Its last row is short, and the bytes after it
    // (junk here) must read as zeros. On a CIS page the rows hold their
    // planes as they lie, and so do the converted rows.
    const struct { int32_t pageDpi, newWidth, newRows; } cases[] = {{150, 320, 150}, {450, 960, 450}, {600, 1280, 600}};
    const int32_t width = 640, rows = 300, rowBytes = 3 * width;
    for (const bool cis : {false, true})
    for (const auto& c : cases) {
        SCOPED_TRACE(cis ? "CIS" : "pixels");
        // The row layout comes from the page's lPatternMode and not from the block record, so the
        // page has to be set up as CIS before the block is converted.
        SetFactors(c.pageDpi, 300, cis);
        ImageInfo info = Block(24, width, rows);
        // The declared size is 100 bytes below 640 * 3 * 300, which cuts the last row short. The
        // handler has to supply the missing samples itself, since the buffer holds 0xEE there.
        info.lInputBufferSize = rowBytes * rows - 100;
        std::vector<uint8_t> source = RandomBytes(static_cast<size_t>(rowBytes) * rows, 9);
        std::fill(source.end() - 100, source.end(), 0);
        const int32_t newBytes = 3 * c.newWidth * c.newRows;
        // The buffer must hold the larger of the two blocks: 576000 bytes of input, against 144000
        // at 150 dpi, 1296000 at 450 and 2304000 at 600. For the two enlargements the converted
        // rows run on over source rows further down.
        std::vector<uint8_t> buffer(std::max<size_t>(source.size(), static_cast<size_t>(newBytes)) + 1, 0xEE);
        std::copy(source.begin(), source.end() - 100, buffer.begin());
        ASSERT_EQ(handler->Interpolate(&info, buffer.data(), buffer.data(), rowBytes), 0) << c.pageDpi;
        EXPECT_EQ(info.lWidthPixels, c.newWidth);
        EXPECT_EQ(info.lInputBufferSize, newBytes);
        const double f = c.pageDpi / 300.0;
        // OracleRGB expects pixels. The CIS rows are therefore turned into pixels first, and its
        // result is put back into planes using the new width, since the row length has changed.
        std::vector<uint8_t> want = OracleRGB(cis ? Planar(source, width, true) : source, width, rows, f, f);
        if (cis) want = Planar(want, c.newWidth);
        ASSERT_EQ(want.size(), static_cast<size_t>(newBytes));
        EXPECT_TRUE(std::equal(want.begin(), want.end(), buffer.begin())) << c.pageDpi;
        EXPECT_EQ(handler->BuffersHeld(), 0);
    }
}

// ------------------------------------------------------------ the stage

TEST_F(ResolutionTest, AColourBlockAt300ComesBackAt150) {
    ImageParam page = Page(24, 301, 0, 150);
    handler->SetParameter(&page, nullptr);
    // 602 x 64 at 0.5 gives 301 x 32. A row of 301 pixels is 903 bytes and is padded to the next
    // multiple of four, 904.
    ImageInfo info = Block(24, 602, 64);
    const std::vector<uint8_t> source = RandomBytes(602 * 3 * 64, 5);
    std::vector<uint8_t> block = source;
    trace.Clear();
    ASSERT_EQ(Run(info, block), 0);
    EXPECT_EQ(info.lWidthPixels, 301);
    EXPECT_EQ(info.lHeightPixels, 32);
    EXPECT_EQ(info.lXResolution, 150);
    EXPECT_EQ(info.lYResolution, 150);
    // Both sizes count the padded rows, 32 * 904 = 28928. Interpolate itself works without
    // padding, which is why the trace further down gives 32 * 903 = 28896.
    EXPECT_EQ(info.lInputBufferSize, 32 * 904);
    EXPECT_EQ(info.lOutputBufferSize, 32 * 904);
    // The page height adds up converted rows, not the 64 rows that came in.
    EXPECT_EQ(handler->PageHeightPixels(), 32);
    EXPECT_EQ(handler->FactorX(), 0.5);

    const std::vector<uint8_t> want = OracleRGB(source, 602, 64, 0.5, 0.5);
    // The block steps by 904 bytes and the expected rows by 903. The one padding byte at the end
    // of each row must be zero.
    for (int32_t r = 0; r < 32; ++r) {
        ASSERT_EQ(std::memcmp(block.data() + r * 904, want.data() + r * 903, 903), 0) << "row " << r;
        EXPECT_EQ(block[r * 904 + 903], 0);
    }

    const std::vector<std::string> stage = {
        "[ZUL]={ProcessImageBlock} - Interpolate  150 / 300 / 1",
        "[ZUL]={ProcessImageBlock}=### Calculating lNewWidthPixels using dFactor is 301",
        "[ZUL]=======CImageProcessingHandler::GetWidthBytes====",
        "[ZUL]={GetWidthBytes}= widthbytes = 903",
        "[ZUL]={ProcessImageBlock}=### Calculating lNewWidthBytes using GetWidth is 903",
        "[ZUL] ******* memory new 14 ",
        "[ZUL]=====CImageProcessingHandler::Interpolate=======",
        "[ZUL]=======CImageProcessingHandler::GetWidthBytes====",
        "[ZUL]={GetWidthBytes}= widthbytes = 903",
        "[ZUL]={Interpolate}=lNewWidthBytes is 903",
        "[ZUL]={Interpolate}=lNewHeight is 32",
        "[ZUL]={Interpolate}=lNewSize is 28896",
        "[ZUL] ******* memory new 7 ",
        "[ZUL]====CImageProcessingHandler::ResampleRGB====",
    };
    const size_t at = trace.Find(stage[0]);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(std::vector<std::string>(trace.lines.begin() + static_cast<long>(at),
                                       trace.lines.begin() + static_cast<long>(at + stage.size())),
              stage);
    // Searching from `at` on finds the release that belongs to this conversion.
    const size_t end = trace.Find("[ZUL]=====CImageProcessingHandler::DeleteResampleRGBMemory===", at);
    ASSERT_NE(end, std::string::npos);
    // After the six planes are freed: buffer 7, then buffer 14.
    EXPECT_EQ(trace.lines[end + 7], "[ZUL] ******* memory delete 7 ");
    // The buffers nest: 14 belongs to the stage and is obtained before Interpolate is called,
    // while 7 belongs to Interpolate. So 7 has to be freed first.
    EXPECT_EQ(trace.lines[end + 8], "[ZUL] ******* memory delete 14 ");
    EXPECT_EQ(handler->BuffersHeld(), 0);
}

// newWidth is the width before padding, and pitch is the length of a delivered row in bytes,
// rounded up to a multiple of four: 50 colour pixels are 150 bytes and get a pitch of 152.
struct StageCase {
    const char* name;
    int32_t depth, width, rows, blockDpi, pageDpi;
    int32_t newWidth, newRows, pitch;
};

TEST_F(ResolutionTest, ConvertedBlocksHaveTheirSizesAndSamples) {
    // Several sizes do not divide evenly and are cut down: 37 x 9 at 0.5 is 18.5 x 4.5 and becomes
    // 18 x 4, and 1601 at 1.5 is 2401.5 and becomes 2401.
    const StageCase cases[] = {
        {"gray 200 to 300", 8, 100, 10, 200, 300, 150, 15, 152},
        {"gray 300 to 150", 8, 37, 9, 300, 150, 18, 4, 20},
        {"gray doubled", 8, 40, 8, 150, 300, 80, 16, 80},
        {"colour doubled", 24, 25, 6, 150, 300, 50, 12, 152},
        {"colour 600 to 400", 24, 31, 12, 600, 400, 20, 8, 60},
        // Blocks larger than a core's cache are made in strips of rows.
        {"large colour 300 to 150", 24, 640, 300, 300, 150, 320, 150, 960},
        {"large colour doubled", 24, 600, 300, 150, 300, 1200, 600, 3600},
        {"large colour 600 to 400", 24, 601, 301, 600, 400, 400, 200, 1200},
        {"large gray 300 to 150", 8, 2000, 400, 300, 150, 1000, 200, 1000},
        {"large gray 200 to 300", 8, 1601, 400, 200, 300, 2401, 600, 2404},
    };
    for (const StageCase& c : cases) {
        ImageParam page = Page(c.depth, c.newWidth, 0, c.pageDpi);
        handler->SetParameter(&page, nullptr);
        ImageInfo info = Block(c.depth, c.width, c.rows, c.blockDpi);
        const int32_t bpp = c.depth / 8;
        const std::vector<uint8_t> source = RandomBytes(static_cast<size_t>(info.lInputBufferSize), 6);
        // The host's buffer has room for the converted block.
        std::vector<uint8_t> block = source;
        // Conversion happens in the caller's buffer, so doubling needs more room than the source
        // takes: 40 x 8 gray pixels are 320 bytes and come back as 80 x 16 = 1280.
        block.resize(static_cast<size_t>(c.newRows) * c.pitch + source.size());
        ASSERT_EQ(Run(info, block), 0) << c.name;
        // Padding widens 8-bit rows to the pitch, pixels included.
        EXPECT_EQ(info.lWidthPixels, c.depth == 8 ? c.pitch : c.newWidth) << c.name;
        EXPECT_EQ(info.lHeightPixels, c.newRows) << c.name;
        EXPECT_EQ(info.lXResolution, c.pageDpi) << c.name;
        EXPECT_EQ(info.lOutputBufferSize, c.newRows * c.pitch) << c.name;
        const double f = static_cast<double>(c.pageDpi) / c.blockDpi;
        const std::vector<uint8_t> want =
            bpp == 3 ? OracleRGB(source, c.width, c.rows, f, f)
                     : OracleResample(source, c.width, c.rows, f, f).samples;
        const int32_t rowBytes = c.newWidth * bpp;
        // Only the samples of each row are compared. The padding up to the pitch is skipped, since
        // the expected rows have none.
        for (int32_t r = 0; r < c.newRows; ++r) {
            ASSERT_EQ(std::memcmp(block.data() + r * c.pitch, want.data() + r * rowBytes,
                                  static_cast<size_t>(rowBytes)), 0)
                << c.name << " row " << r;
        }
        EXPECT_EQ(handler->BuffersHeld(), 0) << c.name;
    }
}

TEST_F(ResolutionTest, UnequalFactorsStepRowsByTheVerticalOne) {
    ImageParam page = Page(8, 20, 0, 300);
    handler->SetParameter(&page, nullptr);
    ImageInfo info = Block(8, 40, 6, 600);
    // The horizontal factor is 300 / 600 = 0.5 and the vertical one 300 / 300 = 1, so 40 x 6
    // becomes 20 x 6. Swapped factors would give 40 x 3. A row of 20 bytes needs no padding, so
    // the whole block can be compared in one piece.
    info.lYResolution = 300;
    const std::vector<uint8_t> source = RandomBytes(240, 7);
    std::vector<uint8_t> block = source;
    ASSERT_EQ(Run(info, block), 0);
    EXPECT_EQ(info.lWidthPixels, 20);
    EXPECT_EQ(info.lHeightPixels, 6);
    const auto want = OracleResample(source, 40, 6, 0.5, 1.0);
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 120), want.samples);
}

TEST_F(ResolutionTest, ASixteenBitBlockComesBackAsZeros) {
    ImageParam page = Page(16, 5, 0, 150);
    handler->SetParameter(&page, nullptr);
    ImageInfo info = Block(16, 10, 4);
    std::vector<uint8_t> block(80, 0x5A);
    EXPECT_GE(Run(info, block), 0);
    EXPECT_EQ(info.lWidthPixels, 5);
    EXPECT_EQ(info.lHeightPixels, 2);
    // 5 pixels of two bytes make a row of 10 bytes, and two rows make 20. Unlike the 8-bit and
    // 24-bit rows, these are not padded to a multiple of four.
    EXPECT_EQ(info.lOutputBufferSize, 20);
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 20), std::vector<uint8_t>(20, 0));
}

TEST_F(ResolutionTest, ANarrowBlockFailsTheStage) {
    ImageParam page = Page(8, 1, 0, 150);
    handler->SetParameter(&page, nullptr);
    ImageInfo info = Block(8, 1, 4);
    const ImageInfo given = info;
    std::vector<uint8_t> block(4, 3);
    trace.Clear();
    // The width of 0 is noticed in the stage, before Interpolate is called. Called directly with
    // such a block, Interpolate finds the zero width itself.
    EXPECT_EQ(Run(info, block), E_FAIL);
    EXPECT_EQ(handler->StatusOK(), 0);
    EXPECT_EQ(std::memcmp(&info, &given, sizeof info), 0);
    EXPECT_EQ(block, std::vector<uint8_t>(4, 3));
    // Buffer 13 is freed before 14 is requested on this path, so 14 is the one left for
    // DeletePIBMemory to free.
    EXPECT_EQ(Between("[ZUL]={ProcessImageBlock}=### Calculating lNewWidthPixels using dFactor is 0",
                      "[ZUL] ******* memory delete 14 "),
              (std::vector<std::string>{
                  "[ZUL]={ProcessImageBlock}=### Calculating lNewWidthPixels using dFactor is 0",
                  "[ZUL]=======CImageProcessingHandler::GetWidthBytes====",
                  "[ZUL] ******* memory delete 13 ",
                  "[ZUL]={ProcessImageBlock}=### Calculating lNewWidthBytes using GetWidth is 0",
                  "[ZUL] ******* memory new 14 ",
                  "[ZUL]=====CImageProcessingHandler::DeletePIBMemory===",
                  "[ZUL] ******* memory delete 14 ",
              }));
    EXPECT_FALSE(trace.Contains("[ZUL]=====CImageProcessingHandler::Interpolate======="));
    EXPECT_EQ(handler->BuffersHeld(), 0);
}

TEST_F(ResolutionTest, FailuresInTheStageTakeItsFailurePath) {
    // Allocations of an 8-bit block: 1, 13, 14, 7, 11, 12.
    const struct { int which; bool interpolated; bool held14; } cases[] = {
        {3, false, false}, {4, true, true}, {5, true, true}, {6, true, true},
    };
    for (const auto& c : cases) {
        ImageParam page = Page(8, 8, 0, 150);
        handler->SetParameter(&page, nullptr);
        ImageInfo info = Block(8, 16, 4);
        std::vector<uint8_t> block(64, 3);
        trace.Clear();
        fault::FailAllocation(c.which);
        EXPECT_EQ(Run(info, block), E_FAIL) << c.which;
        EXPECT_EQ(handler->StatusOK(), 0);
        EXPECT_EQ(handler->BuffersHeld(), 0);
        // The converted rows are put into the caller's block only after the whole conversion has
        // succeeded, so a failure leaves the source as it was given.
        EXPECT_EQ(block, std::vector<uint8_t>(64, 3));
        EXPECT_EQ(trace.Contains("[ZUL]=====CImageProcessingHandler::Interpolate======="), c.interpolated);
        const size_t at = trace.Find("[ZUL]=====CImageProcessingHandler::DeletePIBMemory===");
        ASSERT_NE(at, std::string::npos) << c.which;
        // The two lines after the banner are read by index, so the trace has to reach that far.
        ASSERT_LT(at + 2, trace.lines.size());
        EXPECT_EQ(trace.lines[at + 1], "[ZUL] ******* memory delete 13 ");
        // Checked in both directions: the line must be there when buffer 14 was held and must not
        // be when its allocation was the one that failed.
        EXPECT_EQ(trace.lines[at + 2] == "[ZUL] ******* memory delete 14 ", c.held14) << c.which;
        EXPECT_EQ(fault::BytesHeld(), 0);
    }
}

// Whatever allocation fails, a colour conversion frees everything, writes
// nothing back and fails the page.
TEST_F(ResolutionTest, EveryAllocationOfAColourConversionMayFail) {
    const std::vector<uint8_t> source = RandomBytes(20 * 3 * 8, 8);
    bool succeeded = false;
    // Moves the failure one allocation further each time until it lies behind the last one and the
    // block converts. The limit of 40 ends the loop if that never happens, and the check after the
    // loop then fails.
    for (int which = 1; which < 40 && !succeeded; ++which) {
        ImageParam page = Page(24, 10, 0, 150);
        handler->SetParameter(&page, nullptr);
        ImageInfo info = Block(24, 20, 8);
        std::vector<uint8_t> block = source;
        fault::FailAllocation(which);
        const int32_t result = Run(info, block);
        // On the round that succeeds, the armed failure has not been used and must not stay armed
        // for later allocations.
        fault::FailAllocation(0);
        EXPECT_EQ(handler->BuffersHeld(), 0) << which;
        EXPECT_EQ(fault::BytesHeld(), 0) << which;
        if (result == 0) {
            succeeded = true;
            // A success at 17 or below would mean that a failed allocation went unnoticed. The 17
            // are buffers 1, 13, 14 and 7 and the 13 allocations of ResampleRGB.
            EXPECT_GT(which, 17);  // the conversion alone makes 17
            break;
        }
        // At this level the cause no longer shows: the E_OUTOFMEMORY or E_INVALIDARG given further
        // down comes out as E_FAIL.
        EXPECT_EQ(result, E_FAIL) << which;
        EXPECT_EQ(handler->StatusOK(), 0) << which;
        EXPECT_EQ(block, source) << which;
    }
    EXPECT_TRUE(succeeded);
}

TEST_F(ResolutionTest, ABlockWithoutAPositiveResolutionIsRefused) {
    // Each axis is tested by itself. In the last case the horizontal resolution would give a valid
    // 0.5, but the vertical one is zero.
    const struct { int32_t x, y; } cases[] = {{0, 300}, {-300, -300}, {600, 0}};
    for (const auto& c : cases) {
        ImageParam page = Page(8, 8, 0, 300);
        handler->SetParameter(&page, nullptr);
        ImageInfo info = Block(8, 16, 4);
        info.lXResolution = c.x;
        info.lYResolution = c.y;
        std::vector<uint8_t> block(64, 3);
        trace.Clear();
        EXPECT_EQ(Run(info, block), E_FAIL) << c.x;
        EXPECT_EQ(handler->StatusOK(), 0);
        // The resolutions are checked before the factors are worked out, so a refused block leaves
        // no factor behind, not even for the axis that was valid.
        EXPECT_EQ(handler->FactorX(), 0.0);
        EXPECT_EQ(handler->BuffersHeld(), 0);
        EXPECT_FALSE(trace.Contains("[ZUL]=====CImageProcessingHandler::Interpolate======="));
        EXPECT_TRUE(trace.Contains("[ZUL]={ProcessImageBlock}= block refused: its resolution is not positive"));
    }
}

TEST_F(ResolutionTest, LaterBlocksUseTheFirstBlocksFactors) {
    ImageParam page = Page(8, 8, 0, 300);
    handler->SetParameter(&page, nullptr);
    std::vector<uint8_t> block(64, 50);
    ImageInfo first = Block(8, 16, 4, 600);
    ASSERT_EQ(Run(first, block), 0);
    ImageInfo second = Block(8, 16, 4, 600);
    // The first conversion wrote its result into this buffer, so the source has to be filled in
    // again before it serves as the second block.
    std::fill(block.begin(), block.end(), 50);
    ASSERT_EQ(Run(second, block), 0);
    EXPECT_EQ(second.lHeightPixels, 2);
    // Each block turns 4 rows into 2, and the height adds up over the page.
    EXPECT_EQ(handler->PageHeightPixels(), 4);

    // One resolution per page: a block at another one is refused.
    ImageInfo other = Block(8, 32, 4, 1200);
    std::vector<uint8_t> wide(128, 50);
    trace.Clear();
    EXPECT_EQ(Run(other, wide), E_FAIL);
    EXPECT_EQ(handler->FactorX(), 0.5);
    EXPECT_FALSE(trace.Contains("[ZUL]=====CImageProcessingHandler::Interpolate======="));

    // A page whose first block needed no conversion has no factors: its
    // later converted blocks fail for want of a width.
    handler->SetParameter(&page, nullptr);
    ImageInfo plain = Block(8, 8, 4, 300);
    std::vector<uint8_t> small(32, 50);
    ASSERT_EQ(Run(plain, small), 0);
    ImageInfo late = Block(8, 16, 4, 600);
    std::fill(block.begin(), block.end(), 50);
    trace.Clear();
    EXPECT_EQ(Run(late, block), E_FAIL);
    // This zero width is found inside Interpolate, after the stage has let the block through,
    // unlike the one that comes from a block too narrow to convert.
    EXPECT_TRUE(trace.Contains("[ZUL]={Interpolate}=lNewWidthBytes is 0"));
    EXPECT_EQ(handler->BuffersHeld(), 0);
}


// The page's resolution pair is the one of the block that set the factors;
// a later block is measured against it as integers, whatever factor its
// own resolutions would give.
TEST_F(ResolutionTest, ALaterBlockAtOtherResolutionsIsRefused) {
    const struct {
        const char* name;
        int32_t x, y;
        bool refused;
    } cases[] = {
        {"the same pair", 300, 300, false},
        {"another horizontal one", 301, 300, true},
        {"another vertical one", 300, 299, true},
        {"both others", 600, 600, true},
    };
    for (const auto& c : cases) {
        // 30 x 9 at 200 / 300 gives 20 x 6. The first block sets the factors and the pair that the
        // later blocks are measured against.
        ImageParam page = Page(8, 20, 0, 200);
        handler->SetParameter(&page, nullptr);
        std::vector<uint8_t> block(30 * 9, 40);
        ImageInfo first = Block(8, 30, 9, 300);
        ASSERT_EQ(Run(first, block), 0) << c.name;
        // Three later blocks show that the accepted pair holds for more than the next block. They
        // also make the total height 4 * 6 = 24, against 6 when the first later block is refused.
        for (int n = 0; n < 3; ++n) {
            ImageInfo later = Block(8, 30, 9, 300);
            later.lXResolution = c.x;
            later.lYResolution = c.y;
            std::vector<uint8_t> data(30 * 9 * 4, 40);
            const std::vector<uint8_t> given = data;
            trace.Clear();
            const int32_t result = Run(later, data);
            if (!c.refused) {
                ASSERT_EQ(result, 0) << c.name << " block " << n;
                EXPECT_EQ(later.lHeightPixels, 6) << c.name;
                continue;
            }
            EXPECT_EQ(result, E_FAIL) << c.name;
            // The refusal comes before anything is written, so the caller still has its source
            // rows.
            EXPECT_EQ(data, given) << c.name;
            EXPECT_TRUE(trace.Contains(
                "[ZUL]={ProcessImageBlock}= block refused: its resolution is not the page's first block's"))
                << c.name;
            EXPECT_FALSE(trace.Contains("[ZUL]=====CImageProcessingHandler::Interpolate=======")) << c.name;
            EXPECT_EQ(handler->BuffersHeld(), 0) << c.name;
            break;  // the page has failed
        }
        EXPECT_EQ(handler->PageHeightPixels(), c.refused ? 6 : 24) << c.name;
    }

    // A new page takes the resolutions of its own first converted block.
    ImageParam page = Page(8, 20, 0, 200);
    handler->SetParameter(&page, nullptr);
    std::vector<uint8_t> block(30 * 9 * 4, 40);
    // The factors are 200 / 100 = 2 across and 200 / 400 = 0.5 down, so 30 x 9 becomes 60 x 4, the
    // 4.5 rows being cut to 4.
    ImageInfo first = Block(8, 30, 9, 100);
    first.lYResolution = 400;
    ASSERT_EQ(Run(first, block), 0);
    ImageInfo second = first;
    std::fill(block.begin(), block.end(), 40);
    EXPECT_EQ(Run(second, block), 0);
    EXPECT_EQ(second.lHeightPixels, 4);
}


// A CIS row holds a red, a green and a blue plane one after the other, a
// CCD row the same samples as pixels: converted, both must give the same
// page, byte for byte, brightness and contrast included.
TEST_F(ResolutionTest, CisRowsConvertLikeTheSameScanInCcdLayout) {
    // The widths are chosen so that many rows need cutting or padding: 37 pixels at 0.5 become 18,
    // or 54 bytes in a row of 56. In each case `rows` is a multiple of `band`, because the loop
    // below sends whole bands.
    const struct {
        int32_t pageDpi, blockDpi, width, rows, band;
        int32_t mirror, method;
    } cases[] = {
        {150, 300, 37, 24, 8, 0, SCANBAND_TRANSFER_CALLBACK},
        {200, 300, 41, 18, 6, 0, SCANBAND_TRANSFER_CALLBACK},
        {300, 200, 23, 10, 5, SCANBAND_MIRROR_HORIZONTAL, SCANBAND_TRANSFER_CALLBACK},
        {300, 150, 15, 9, 3, 0, SCANBAND_TRANSFER_CALLBACK},
        {300, 150, 15, 9, 9, SCANBAND_MIRROR_BOTTOM_UP, SCANBAND_TRANSFER_FILE},
        {75, 300, 29, 16, 16, 0, SCANBAND_TRANSFER_CALLBACK},
    };
    for (const auto& c : cases) {
        const int32_t w = c.width;
        const std::vector<uint8_t> rgb =
            RandomBytes(static_cast<size_t>(w) * 3 * c.rows, static_cast<uint32_t>(c.width + c.pageDpi));
        const std::vector<uint8_t> cis = Planar(rgb, w);

        // Every block's bytes and record, one after the other.
        auto run = [&](int32_t pattern, const std::vector<uint8_t>& rows) {
            const int32_t newWidth = w * c.pageDpi / c.blockDpi;
            ImageParam page = Page(24, newWidth, 0, c.pageDpi);
            page.lPatternMode = pattern;
            page.lBrightness = 150;
            page.lContrast = 100;
            page.lMirror = c.mirror;
            handler->SetParameter(&page, nullptr);
            std::vector<uint8_t> out;
            for (int32_t top = 0; top < c.rows; top += c.band) {
                ImageInfo info = Block(24, w, c.band, c.blockDpi, c.method);
                const size_t bytes = static_cast<size_t>(info.lInputBufferSize);
                std::vector<uint8_t> block(rows.begin() + top * 3 * w,
                                           rows.begin() + top * 3 * w + static_cast<long>(bytes));
                // The conversion is done in place, and the block may double in both directions and
                // be padded as well, so the buffer is made far larger than the band.
                block.resize(bytes * 20);
                // The headers are needed for the file transfer case and are passed in the others
                // too.
                BITMAPFILEHEADER fh;
                BITMAPINFOHEADER ih;
                EXPECT_EQ(handler->ProcessImage(&info, block.data(), &fh, &ih), 0);
                const auto* record = reinterpret_cast<const uint8_t*>(&info);
                // The record goes into the result along with the samples, so both layouts must
                // also agree on sizes, resolutions and the remaining fields.
                out.insert(out.end(), record, record + sizeof info);
                out.insert(out.end(), block.begin(), block.begin() + info.lOutputBufferSize);
            }
            return out;
        };
        // The conversion traces the same lines either way.
        const std::string start = "[ZUL]={ProcessImageBlock} - Interpolate  " + std::to_string(c.pageDpi) +
                                  " / " + std::to_string(c.blockDpi) + " / 1";
        // Returns the stretch from the start of the conversion to the first line saying that a
        // result was copied, so it covers the first converted block of the page.
        auto conversion = [this, &start]() {
            return Between(start,
                           "[ZUL]={ResampleRGB}= after memcpy the result of resample!");
        };
        trace.Clear();
        const std::vector<uint8_t> ccd = run(SCANBAND_PATTERN_CCD, rgb);
        // Taken before the trace is cleared for the second run, as the lines would be gone
        // afterwards.
        const std::vector<std::string> ccdTrace = conversion();
        trace.Clear();
        EXPECT_EQ(run(SCANBAND_PATTERN_CIS, cis), ccd) << c.pageDpi << "/" << c.blockDpi << " " << w;
        // Between returns an empty list when a line is missing. Two empty lists would be equal, so
        // without this check the comparison below could pass with no conversion traced at all.
        EXPECT_FALSE(ccdTrace.empty());
        EXPECT_EQ(conversion(), ccdTrace);
        EXPECT_EQ(handler->BuffersHeld(), 0);
    }
}

}  // namespace
