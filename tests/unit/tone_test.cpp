// Brightness and contrast: the worked curves, clamping of settings out of
// range, the two pipeline stages with their buffers and trace, and their
// failure paths.
#include <climits>

#include "ops/tone_kernel.h"
#include "support/trace_capture.h"

using scanband_test::HandlerTest;

namespace {

// The samples of the worked tables, in column order.
const std::vector<uint8_t> kSamples = {0, 1, 50, 100, 127, 128, 129, 200, 254, 255};

// One row of a worked table, where out lines up with kSamples by position.
struct Curve {
    int32_t setting;
    std::vector<uint8_t> out;  // one value per sample of kSamples
};

// Brightness and Contrast take only a record and sample pointers, so the setting must reach the
// handler through SetPage before either is called. The helpers Brighten and Contrasted do both
// steps for a single row of 8-bit samples and return the adjusted row.
class ToneTest : public HandlerTest {
protected:
    // Both settings are set on every call, so nothing carries over from an earlier page. 128 is
    // the neutral value for either one.
    void SetPage(int32_t depth, int32_t width, int32_t brightness, int32_t contrast) {
        ImageParam page = Page(depth, width);
        page.lBrightness = brightness;
        page.lContrast = contrast;
        ASSERT_EQ(handler->SetParameter(&page, nullptr), 0);
    }
    // Runs the brightness method alone, with separate source and destination, so it can also check
    // that the source is left as it was.
    std::vector<uint8_t> Brighten(int32_t setting, const std::vector<uint8_t>& in) {
        SetPage(8, static_cast<int32_t>(in.size()), setting, 128);
        ImageInfo info = Block(8, static_cast<int32_t>(in.size()), 1);
        std::vector<uint8_t> src = in, out(in.size(), 0xEE);
        EXPECT_EQ(handler->Brightness(&info, src.data(), out.data()), 0);
        EXPECT_EQ(src, in) << "the source is only read";
        return out;
    }
    // Contrast has no destination argument and rewrites the block in place, so the copy made here
    // keeps the caller's samples intact.
    std::vector<uint8_t> Contrasted(int32_t setting, const std::vector<uint8_t>& in) {
        SetPage(8, static_cast<int32_t>(in.size()), 128, setting);
        ImageInfo info = Block(8, static_cast<int32_t>(in.size()), 1);
        std::vector<uint8_t> block = in;
        EXPECT_EQ(handler->Contrast(&info, block.data()), 0);
        return block;
    }
    // Lines strictly between the first `from` and the next `to` after it.
    std::vector<std::string> Between(const std::string& from, const std::string& to) const {
        // The range begins one line after the first marker, so two adjacent markers give an empty
        // list. A missing marker gives the one-line placeholder instead, which keeps the two
        // outcomes apart.
        const size_t a = trace.Find(from);
        const size_t b = a == std::string::npos ? a : trace.Find(to, a + 1);
        if (b == std::string::npos) return {"<markers missing>"};
        return {trace.lines.begin() + static_cast<long>(a) + 1,
                trace.lines.begin() + static_cast<long>(b)};
    }
};

// These two markers enclose the tone stages in the pipeline's trace. The second is completed by
// the test with the bytes in an unpadded row, for example 4 for four 8-bit samples or 2 for
// sixteen 1-bit pixels.
const char* const kInterpolate300 = "[ZUL]={ProcessImageBlock} - Interpolate  300 / 300 / 1";
const char* const kBeforePadding = "[ZUL]={ProcessImageBlock}=&&&&& lTempWidthBytes before padding is ";

TEST_F(ToneTest, BrightnessWorkedValues) {
    // A setting becomes an offset of (setting - 128) * 100 / 127, cut toward zero, which is added
    // and clamped. For 64 that is -6400 / 127, or -50, so 100 becomes 50 and 50 becomes 0. For 129
    // it is 100 / 127, or 0, so that row equals the input.
    const Curve curves[] = {
        {0, {0, 0, 0, 0, 27, 28, 29, 100, 154, 155}},
        {2, {0, 0, 0, 1, 28, 29, 30, 101, 155, 156}},
        {64, {0, 0, 0, 50, 77, 78, 79, 150, 204, 205}},
        {129, {0, 1, 50, 100, 127, 128, 129, 200, 254, 255}},
        {130, {1, 2, 51, 101, 128, 129, 130, 201, 255, 255}},
        {192, {50, 51, 100, 150, 177, 178, 179, 250, 255, 255}},
        {255, {100, 101, 150, 200, 227, 228, 229, 255, 255, 255}},
    };
    for (const auto& c : curves) EXPECT_EQ(Brighten(c.setting, kSamples), c.out) << c.setting;
}

TEST_F(ToneTest, ContrastWorkedValues) {
    // Settings below 128 pull samples toward 128 and settings above push them away. With 64, half
    // the distance is removed: 50 is 78 below the middle and moves up by 39 to 89. With 192, 50 is
    // halved to 25, and 200 gains half of its 55 up to 255, giving 227 after truncation.
    const Curve curves[] = {
        {0, {128, 128, 128, 128, 128, 128, 128, 128, 128, 128}},
        {64, {64, 64, 89, 114, 127, 128, 128, 164, 191, 191}},
        {127, {1, 1, 50, 100, 127, 128, 128, 199, 253, 254}},
        {129, {0, 0, 49, 99, 126, 128, 129, 200, 254, 255}},
        {192, {0, 0, 25, 50, 63, 128, 192, 227, 254, 255}},
        {254, {0, 0, 0, 1, 1, 128, 253, 254, 254, 255}},
        {255, {0, 0, 0, 0, 0, 255, 255, 255, 255, 255}},
    };
    for (const auto& c : curves) EXPECT_EQ(Contrasted(c.setting, kSamples), c.out) << c.setting;
}

// Within 0..255 every step of either curve is exact in double precision,
// so each table must equal the exact rational value cut toward zero.
TEST(ToneTables, EqualExactArithmeticForEverySetting) {
    for (int32_t setting = 0; setting < 256; ++setting) {
        scanband::ToneTable bright, contrast;
        const int32_t offset = scanband::BrightnessOffset(setting);
        // C++ integer division cuts toward zero, so negative offsets shrink toward 0 rather than
        // rounding down: setting 126 gives -200 / 127, or -1, not -2.
        ASSERT_EQ(offset, (setting - 128) * 100 / 127) << setting;
        scanband::BuildBrightnessTable(offset, bright);
        scanband::BuildContrastTable(scanband::ContrastPercent(setting), contrast);
        // The top setting is stretched from 127 to 128 so that it reaches a full 100 percent. Only
        // then do the formulas below send everything under the middle to 0 and everything over it
        // to 255.
        const int32_t dn = setting == 255 ? 128 : setting - 128;  // d = dn / 128
        for (int32_t s = 0; s < 256; ++s) {
            ASSERT_EQ(bright[s], std::clamp(s + offset, 0, 255)) << setting << " " << s;
            int32_t want;
            if (s < 128) {
                // Positive dn scales the sample toward 0; otherwise it closes part of the gap to
                // 128. Both numerators stay nonnegative for settings in 0..255, so the single
                // division at the end is the truncation being tested. Dividing the terms
                // separately could lose a unit.
                want = dn > 0 ? s * (128 - dn) / 128 : (128 * s - (128 - s) * dn) / 128;
            } else if (s > 128) {
                // The mirror image for bright samples: positive dn closes part of the gap to 255,
                // otherwise the distance above 128 shrinks. With setting 64, 200 gives (25600 - 72
                // * 64) / 128, or 164.
                want = dn > 0 ? (128 * s + (255 - s) * dn) / 128 : (128 * s + (s - 128) * dn) / 128;
            } else {
                // The middle sample has no distance to scale, so it stays put, except at full
                // contrast where it joins the bright side.
                want = setting == 255 ? 255 : 128;
            }
            ASSERT_EQ(contrast[s], want) << setting << " " << s;
        }
    }
}

TEST_F(ToneTest, BrightnessOffsetsBySetting) {
    // 127, 128 and 129 share offset 0, because a step of one setting is less than a whole unit.
    // Settings outside 0..255 are not limited first: 400 gives 27200 / 127, or 214, and only the
    // samples are clamped afterwards.
    const std::pair<int32_t, int32_t> offsets[] = {
        {0, -100}, {1, -100}, {2, -99}, {64, -50}, {100, -22}, {126, -1}, {127, 0}, {128, 0},
        {129, 0},  {130, 1},  {150, 17}, {192, 50}, {200, 56}, {254, 99}, {255, 100}, {400, 214},
        {-1000, -888}};
    for (const auto& o : offsets) {
        EXPECT_EQ(scanband::BrightnessOffset(o.first), o.second) << o.first;
        // Neighbouring settings can share an offset, as 0 and 1 do, so an old trace line could
        // satisfy the search for the next one.
        trace.Clear();
        Brighten(o.first, {7});
        EXPECT_TRUE(trace.Contains("[ZUL]={AdjustBrightness}=lScaledVal value is " +
                                   std::to_string(o.second)))
            << o.first;
    }
}

TEST_F(ToneTest, TracedContrastPercentIsTruncated) {
    // The percentage is (setting - 128) / 128 cut to a whole number, as in 126 / 128 giving 98 for
    // setting 254, with 255 treated as 100. The traced 0 for 129 doesn't mean the curve is flat:
    // the worked table shows that setting turning 50 into 49.
    const std::pair<int32_t, int32_t> percents[] = {{0, -100}, {127, 0},   {129, 0},
                                                    {192, 50}, {254, 98},  {255, 100},
                                                    {256, 100}, {300, 134}};
    for (const auto& p : percents) {
        trace.Clear();
        Contrasted(p.first, {7});
        EXPECT_TRUE(trace.Contains("[ZUL]={AdjustContrast}=dTempVal is " + std::to_string(p.second)))
            << p.first;
    }
}

TEST_F(ToneTest, SettingsOutOfRangeClampEverySample) {
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);

    // Brightness 400 adds 214: 41 and above saturate.
    std::vector<uint8_t> plus214(256);
    for (int i = 0; i < 256; ++i) plus214[static_cast<size_t>(i)] = static_cast<uint8_t>(std::min(255, i + 214));
    EXPECT_EQ(Brighten(400, all), plus214);
    EXPECT_EQ(Brighten(-1000, all), std::vector<uint8_t>(256, 0));
    // At both integer extremes the scaled distance from 128 exceeds 32 bits. A wrapped product
    // could change sign and send the samples to the wrong end, so these two calls demand full
    // white and full black.
    EXPECT_EQ(Brighten(INT_MAX, all), std::vector<uint8_t>(256, 255));
    EXPECT_EQ(Brighten(INT_MIN, all), std::vector<uint8_t>(256, 0));

    // Contrast 300: below 128 to 0, above to 255, 128 stays; so for any
    // larger positive setting. 256 is the one setting beyond 255 with a
    // percentage of exactly 100, so its middle sample goes to 255.
    std::vector<uint8_t> split(256);
    for (int i = 0; i < 256; ++i) split[static_cast<size_t>(i)] = i < 128 ? 0 : i > 128 ? 255 : 128;
    EXPECT_EQ(Contrasted(300, all), split);
    EXPECT_EQ(Contrasted(INT_MAX, all), split);
    split[128] = 255;
    EXPECT_EQ(Contrasted(256, all), split);
    // A strongly negative setting overshoots 128 and clamps at the far end.
    std::vector<uint8_t> inverted(256);
    // The pull toward 128 is so strong that it carries each sample past the middle and out of
    // range on the opposite side. Only 128 has no distance to multiply and stays.
    for (int i = 0; i < 256; ++i) inverted[static_cast<size_t>(i)] = i < 128 ? 255 : i > 128 ? 0 : 128;
    EXPECT_EQ(Contrasted(INT_MIN, all), inverted);
}

// Brightness writes its samples straight to the destination: the same
// bytes whether that is a buffer of its own, the source itself, or a
// buffer that overlaps the source a few bytes on either side.
TEST_F(ToneTest, BrightnessIntoItsOwnSourceOrAnOverlappingBuffer) {
    // The 37 values run from 0 to 252 without wrapping, so they are all distinct and a misplaced
    // byte shows up wherever the result isn't saturated.
    std::vector<uint8_t> in(37);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7);
    const std::vector<uint8_t> expected = Brighten(170, in);
    // There is no SetPage after this point: the calls in the loop use the setting of 170 that
    // Brighten left in the handler.
    ImageInfo info = Block(8, static_cast<int32_t>(in.size()), 1);
    // Shift 0 writes over the source itself, a positive shift puts the destination ahead of it and
    // -3 behind it. In the overlapping cases a write can land on samples not yet read, so the
    // order of work matters. The buffer has 10 spare bytes on either side, which limits any shift
    // added here to -10..10.
    for (int shift : {0, 3, -3, 9}) {
        std::vector<uint8_t> buffer(in.size() + 20, 0);
        uint8_t* source = buffer.data() + 10;
        std::copy(in.begin(), in.end(), source);
        ASSERT_EQ(handler->Brightness(&info, source, source + shift), 0);
        EXPECT_EQ(std::vector<uint8_t>(source + shift, source + shift + in.size()), expected) << shift;
    }
}

TEST_F(ToneTest, ColourPixelsAreAdjustedBytewise) {
    // The three bytes of a pixel go through the curve independently: 10 is halved to 5, 128 stays,
    // and 250 gains half of 5, giving 252 after truncation.
    EXPECT_EQ(Contrasted(192, {10, 128, 250}), (std::vector<uint8_t>{5, 128, 252}));
}

TEST_F(ToneTest, MethodTraceOnAnEmptyBlock) {
    SetPage(8, 4, 200, 128);
    // Zero rows is a valid block, not a refusal: the scratch buffer is still allocated and
    // released and the offset still traced, but no sample is written, so dst keeps its 2.
    ImageInfo info = Block(8, 4, 0);
    uint8_t src = 1, dst = 2;
    trace.Clear();
    ASSERT_EQ(handler->Brightness(&info, &src, &dst), 0);
    EXPECT_EQ(dst, 2);
    EXPECT_EQ(trace.lines, (std::vector<std::string>{
                               "[ZUL]======CImageProcessingHandler::Brightness=======",
                               "[ZUL]=====CImageProcessingHandler::AllocateTempMemory===",
                               "[ZUL] ******* memory new 2",
                               "[ZUL]={AdjustBrightness}=brightness default value is 128",
                               "[ZUL]={AdjustBrightness}=new brightness value is 200",
                               "[ZUL]={AdjustBrightness}=lScaledVal value is 56",
                               "[ZUL]=====CImageProcessingHandler::DeleteTempMemory===",
                               "[ZUL] ******* memory delete 2 ",
                           }));
    EXPECT_EQ(handler->BuffersHeld(), 0);
}

TEST_F(ToneTest, MethodRefusalsAndScratchFailure) {
    ImageInfo info = Block(8, 4, 1);
    ImageInfo negative = info;
    // The copy differs from the good record in its size alone, so a refusal can only be due to the
    // sign.
    negative.lInputBufferSize = -4;
    std::vector<uint8_t> src = {1, 2, 3, 4}, dst(4, 9);

    // Refused right after the banner, with the health flag cleared.
    auto refused = [&](const char* name, auto call) {
        // A refusal clears the health flag and setting the page raises it again. Doing this before
        // each call ties the cleared flag to that call rather than to an earlier one.
        SetPage(8, 4, 200, 60);
        trace.Clear();
        EXPECT_EQ(call(), E_INVALIDARG) << name;
        EXPECT_EQ(handler->StatusOK(), 0) << name;
        EXPECT_EQ(trace.lines.size(), 1u) << name;
    };
    auto& h = *handler;
    refused("no record", [&] { return h.Brightness(nullptr, src.data(), dst.data()); });
    refused("no source", [&] { return h.Brightness(&info, nullptr, dst.data()); });
    refused("no destination", [&] { return h.Brightness(&info, src.data(), nullptr); });
    refused("negative size", [&] { return h.Brightness(&negative, src.data(), dst.data()); });
    refused("no record", [&] { return h.Contrast(nullptr, src.data()); });
    refused("no block", [&] { return h.Contrast(&info, nullptr); });
    refused("negative size", [&] { return h.Contrast(&negative, src.data()); });
    // Checked once after all the refusals: none of them wrote to the brightness destination or to
    // the block that contrast would change in place.
    EXPECT_EQ(dst, std::vector<uint8_t>(4, 9));
    EXPECT_EQ(src, (std::vector<uint8_t>{1, 2, 3, 4}));

    // No scratch buffer: nothing written, the health flag left to the caller.
    SetPage(8, 4, 200, 60);
    src = {1, 2, 3, 4};
    trace.Clear();
    // The failure is armed separately for each method, as each makes its scratch buffer the first
    // allocation of its call.
    scanband::fault::FailAllocation(1);
    EXPECT_EQ(handler->Brightness(&info, src.data(), dst.data()), E_OUTOFMEMORY);
    EXPECT_EQ(trace.lines.back(), "[ZUL] ******* memory new 2");
    scanband::fault::FailAllocation(1);
    EXPECT_EQ(handler->Contrast(&info, src.data()), E_OUTOFMEMORY);
    EXPECT_EQ(trace.lines.back(), "[ZUL] ******* memory new 2");
    EXPECT_EQ(dst, std::vector<uint8_t>(4, 9));
    EXPECT_EQ(src, (std::vector<uint8_t>{1, 2, 3, 4}));
    // Unlike a refused argument, a failed allocation leaves the flag raised when the method is
    // called directly. Within ProcessImage the same failure ends with the flag cleared.
    EXPECT_EQ(handler->StatusOK(), 1);
    EXPECT_EQ(handler->BuffersHeld(), 0);
}

TEST_F(ToneTest, BothStagesInThePipeline) {
    // 129 runs the brightness stage with an offset of 0; 254 then spreads
    // the samples away from 128.
    SetPage(8, 4, 129, 254);
    ImageInfo info = Block(8, 4, 1);
    // Only the first four bytes are samples; the rest is room in the block. With setting 254 they
    // should become 127 * 2 / 128, or 1, then 128 unchanged, 129 + 124 = 253 and 200 + 54 = 254.
    std::vector<uint8_t> block = {127, 128, 129, 200, 0, 0, 0, 0, 0, 0, 0, 0};
    trace.Clear();
    ASSERT_EQ(handler->ProcessImage(&info, block.data(), nullptr, nullptr), 0);
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 4),
              (std::vector<uint8_t>{1, 128, 253, 254}));
    // Brightness runs first and takes buffer 14 besides its scratch buffer, while contrast works
    // in the block and needs only the scratch one. Buffer 14 is released before contrast begins.
    EXPECT_EQ(Between(kInterpolate300, std::string(kBeforePadding) + "4"),
              (std::vector<std::string>{
                  "[ZUL] ******* memory new 14 ",
                  "[ZUL]======CImageProcessingHandler::Brightness=======",
                  "[ZUL]=====CImageProcessingHandler::AllocateTempMemory===",
                  "[ZUL] ******* memory new 2",
                  "[ZUL]={AdjustBrightness}=brightness default value is 128",
                  "[ZUL]={AdjustBrightness}=new brightness value is 129",
                  "[ZUL]={AdjustBrightness}=lScaledVal value is 0",
                  "[ZUL]=====CImageProcessingHandler::DeleteTempMemory===",
                  "[ZUL] ******* memory delete 2 ",
                  "[ZUL] ******* memory delete 14 ",
                  "[ZUL]==========CImageProcessingHandler::Contrast=======",
                  "[ZUL]=====CImageProcessingHandler::AllocateTempMemory===",
                  "[ZUL] ******* memory new 2",
                  "[ZUL]={AdjustContrast}=dTempVal is 98",
                  "[ZUL]=====CImageProcessingHandler::DeleteTempMemory===",
                  "[ZUL] ******* memory delete 2 ",
              }));
    EXPECT_EQ(info.lOutputBufferSize, 4);
    EXPECT_EQ(handler->BuffersHeld(), 0);
}

TEST_F(ToneTest, OneBitPagesAndBlocks) {
    // A 1-bit block: buffer 14 comes and goes, nothing else; a 1-bit page
    // is never contrast-adjusted.
    SetPage(1, 16, 255, 0);
    ImageInfo info = Block(1, 16, 2);
    std::vector<uint8_t> block = {0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    trace.Clear();
    ASSERT_EQ(handler->ProcessImage(&info, block.data(), nullptr, nullptr), 0);
    EXPECT_EQ(Between(kInterpolate300, std::string(kBeforePadding) + "2"),
              (std::vector<std::string>{"[ZUL] ******* memory new 14 ",
                                        "[ZUL] ******* memory delete 14 "}));
    // The pixel bytes come through untouched and only move: two bytes a row become four, so the
    // second row goes from offset 2 to offset 4.
    EXPECT_EQ(block[0], 0x12);
    EXPECT_EQ(block[1], 0x34);
    EXPECT_EQ(block[4], 0x56) << "rows padded to 4 bytes";
    EXPECT_EQ(block[5], 0x78);
}

TEST_F(ToneTest, ThresholdModeBrightensButDoesNotContrast) {
    // 8-bit blocks for a 1-bit page: +100 lifts 100 over the level of 170,
    // while contrast 255 (which would send 100 to 0) does not run.
    SetPage(1, 8, 255, 255);
    ImageInfo info = Block(8, 8, 1);
    // The offset of 100 turns 100 into 200 and 69 into 169, one below the level, so the bits
    // alternate and give 0xAA. Contrast after brightness would drive both to 255 and give 0xFF, so
    // the packed byte by itself shows that the stage was skipped.
    std::vector<uint8_t> block = {100, 69, 100, 69, 100, 69, 100, 69};
    block.resize(96, 0);
    trace.Clear();
    ASSERT_EQ(handler->ProcessImage(&info, block.data(), nullptr, nullptr), 0);
    EXPECT_EQ(block[0], 0xAA);
    EXPECT_FALSE(trace.Contains("[ZUL]==========CImageProcessingHandler::Contrast======="));
    EXPECT_TRUE(trace.Contains("[ZUL]={AdjustBrightness}=lScaledVal value is 100"));
}

TEST_F(ToneTest, StageFailuresEndTheBlock) {
    struct Case {
        const char* name;
        int32_t brightness, contrast;
        long failAt;  // 1: buffer 1, 2: buffer 13, then the stage's buffers
        std::vector<std::string> tail;
    };
    // Brightness 128 skips its stage together with buffer 14, so in the last case the third
    // allocation is already contrast's scratch buffer. The brightness failures pass through
    // DeletePIBMemory and the contrast failure does not. As before, the buffer that failed has no
    // "delete" line.
    const Case cases[] = {
        {"buffer 14", 200, 128, 3,
         {"[ZUL] ******* memory new 14 ", "[ZUL]=====CImageProcessingHandler::DeletePIBMemory===",
          "[ZUL] ******* memory delete 13 "}},
        {"brightness scratch", 200, 128, 4,
         {"[ZUL] ******* memory new 2", "[ZUL]=====CImageProcessingHandler::DeletePIBMemory===",
          "[ZUL] ******* memory delete 13 ", "[ZUL] ******* memory delete 14 "}},
        {"contrast scratch", 128, 200, 3,
         {"[ZUL] ******* memory new 2", "[ZUL] ******* memory delete 13 "}},
    };
    for (const auto& c : cases) {
        SetPage(8, 4, c.brightness, c.contrast);
        ImageInfo info = Block(8, 4, 2);
        const ImageInfo given = info;
        // A sample of 7 would change under either setting of 200, to 63 by brightness or 3 by
        // contrast, so an unchanged block shows that the failed stage wrote nothing back.
        std::vector<uint8_t> block(24, 7);
        trace.Clear();
        scanband::fault::FailAllocation(c.failAt);
        // The stage's E_OUTOFMEMORY is not passed on; the caller of ProcessImage sees E_FAIL.
        EXPECT_EQ(handler->ProcessImage(&info, block.data(), nullptr, nullptr), E_FAIL) << c.name;
        // Cleared at once so that no pending failure reaches the setup of the next case.
        scanband::fault::FailAllocation(0);
        EXPECT_EQ(handler->StatusOK(), 0) << c.name;
        EXPECT_EQ(handler->BuffersHeld(), 0) << c.name;
        EXPECT_EQ(block, std::vector<uint8_t>(24, 7)) << c.name;
        // The record is compared byte by byte with the copy taken before the call, so a failed
        // block must not leave any partly updated sizes or depth.
        EXPECT_EQ(std::memcmp(&info, &given, sizeof info), 0) << c.name;
        // The stage's own failure path, then the driver frees buffer 1.
        const size_t at = trace.Find("[ZUL] ******* memory delete 1 ");
        ASSERT_NE(at, std::string::npos) << c.name;
        // At least as many lines as the tail holds must come before the marker, or the unsigned
        // subtraction below would wrap.
        ASSERT_GE(at, c.tail.size()) << c.name;
        EXPECT_EQ(std::vector<std::string>(trace.lines.begin() + static_cast<long>(at - c.tail.size()),
                                           trace.lines.begin() + static_cast<long>(at)),
                  c.tail)
            << c.name;
    }
}

}  // namespace
