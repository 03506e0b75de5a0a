// FinishPage on synthetic pages of known truth.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "page/page_maker.h"

namespace {

using scanband_page_test::Analyze;
using scanband_page_test::Finish;
using scanband_page_test::FinishOptions;
using scanband_page_test::MakePage;
using scanband_page_test::PageOf;
using scanband_page_test::SheetDrawing;

// Size and type are compared first, so every row read from b exists and is as long as a's. Only
// cols * elemSize bytes of a row count, so two pictures with different steps can still be equal.
// The empty picture Finish returns on failure never equals a real page.
bool SameRows(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return false;
    for (int y = 0; y < a.rows; ++y)
        if (std::memcmp(a.ptr(y), b.ptr(y), static_cast<size_t>(a.cols) * a.elemSize()) != 0) return false;
    return true;
}

// The gray page m as 1-bit rows (a set bit white, at 128), rows padded to
// 32 bits: the record and the pixels.
void OneBit(const cv::Mat& m, ScanbandPage& page, std::vector<uint8_t>& pixels) {
    // Only depth and pitch change here. Size, resolution and flags must already be in the record,
    // so callers run PageOf first.
    page.lDepth = 1;
    // 1854 pixels give (1854 + 31) / 32 = 58 words, or 232 bytes, with two padding bits at the end
    // of each row.
    page.lPitch = (m.cols + 31) / 32 * 4;
    // The caller's 8-bit copy is discarded here. Starting from zero means black by default and
    // clear padding, so the loop only has to set the white bits.
    pixels.assign(static_cast<size_t>(page.lPitch) * m.rows, 0);
    // The leftmost pixel is the highest bit: x = 10 lands in byte 1 as 0x80 >> 2 = 0x20.
    for (int y = 0; y < m.rows; ++y)
        for (int x = 0; x < m.cols; ++x)
            if (m.at<uint8_t>(y, x) >= 128) pixels[static_cast<size_t>(y) * page.lPitch + x / 8] |= 0x80 >> (x % 8);
}

// Each sheet is finished and the result analysed again, so the skew and margins checked are those
// of the output. The expected size is the sheet's box before the angle was applied, which is what
// a straightened and cropped page should come back to.
TEST(FinishDeskewCrop, SheetsComeOutStraightAndCutToTheSheet) {
    struct Case {
        double angle;
        int background;
        int dpi;
    };
    // The canvas keeps its size when the sheet is skewed, so the half-inch border has to hold the
    // corners. At 5 degrees and 300 dpi a corner reaches about 1389 pixels from the centre of a
    // canvas 1390 pixels to each side; a steeper angle would cut the sheet itself.
    for (const Case& c : {Case{-5, 20, 300}, Case{-0.35, 128, 300}, Case{0.2, 30, 300}, Case{2.8, 90, 200},
                          Case{4.4, 40, 300}}) {
        SheetDrawing s;
        s.angle = c.angle;
        s.background = c.background;
        s.dpi = c.dpi;
        s.noise = 2;
        const auto page = MakePage(s);
        ScanbandPage fin{};
        int32_t rc = -1;
        const cv::Mat out = Finish(page.image, s.dpi, FinishOptions(SCANBAND_FINISH_DESKEW | SCANBAND_FINISH_CROP),
                                   &fin, &rc);
        ASSERT_EQ(rc, 0);
        // A fiftieth of an inch: 6 pixels at 300 dpi, 4 at 200. Width and height get twice that,
        // as both opposite edges may be off.
        const double tolerance = 6.0 * s.dpi / 300;
        std::printf("angle %.2f: %dx%d for a sheet of %dx%d\n", c.angle, out.cols, out.rows, page.sheet.width, page.sheet.height);
        EXPECT_NEAR(out.cols, page.sheet.width, 2 * tolerance) << c.angle;
        EXPECT_NEAR(out.rows, page.sheet.height, 2 * tolerance) << c.angle;
        const ScanbandPageFacts f = Analyze(out, s.dpi);
        EXPECT_NEAR(f.lSkewHundredths / 100.0, 0, 0.1) << c.angle;
        // The finished page is the sheet: its border is paper, not background.
        EXPECT_EQ(f.lSheetFound, 0) << c.angle;
        // Nothing written was cut: the text keeps its inch of margin.
        EXPECT_NEAR(f.lContentLeft, s.dpi, 8 + tolerance) << c.angle;
        // The right side gets a wider allowance, 90 pixels at 300 dpi, because TextLine breaks at
        // whole words and leaves the lines ragged.
        EXPECT_NEAR(f.lContentRight, out.cols - s.dpi, 0.3 * s.dpi) << c.angle;
    }
}

// Paper and background share the tone 250, so the half-inch border is there but has no visible
// edge. Cropping must then leave the picture's size alone, while the text still gives enough to
// straighten it by.
TEST(FinishDeskewCrop, ASheetWithoutContrastIsLeftUncut) {
    SheetDrawing s;
    s.angle = 1.4;
    s.background = 250;
    s.paper = 250;
    const auto page = MakePage(s);
    // Checks the premise first: if a sheet were found here, the size check below would test
    // something else.
    EXPECT_EQ(Analyze(page.image, 300).lSheetFound, 0);
    const cv::Mat out = Finish(page.image, 300, FinishOptions(SCANBAND_FINISH_DESKEW | SCANBAND_FINISH_CROP));
    EXPECT_EQ(out.size(), page.image.size());
    EXPECT_NEAR(Analyze(out, 300).lSkewHundredths / 100.0, 0, 0.1);
}

// At 0.03 degrees a line drifts only about 1.3 pixels over the 2481-pixel width, and the blank
// page has no text to measure a skew from. Both must come back byte for byte, which shows that
// nothing was resampled.
TEST(FinishDeskew, SmallAnglesAndBlankPagesAreLeftAsTheyAre) {
    SheetDrawing s;
    s.angle = 0.03;
    const cv::Mat nearlyStraight = MakePage(s).image;
    // The drawing is reused, so the nearly straight page has to be made before these changes.
    // Noise keeps the blank page from being one flat tone.
    s.lines = 0;
    s.angle = 0;
    s.noise = 3;
    const cv::Mat blank = MakePage(s).image;
    for (const cv::Mat* m : {&nearlyStraight, &blank}) {
        int32_t rc = -1;
        const cv::Mat out = Finish(*m, 300, FinishOptions(SCANBAND_FINISH_DESKEW), nullptr, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_TRUE(SameRows(out, *m));
    }
}

// The page is drawn with a quarter or half turn and a small skew on top, so the automatic turn has
// to find the orientation of text that is not level.
TEST(FinishTurn, AutoTurnMakesThePageUpright) {
    for (int turn : {90, 180, 270}) {
        SheetDrawing s;
        s.turn = turn;
        s.angle = 1.2;
        const auto page = MakePage(s);
        ScanbandFinishOptions o = FinishOptions(SCANBAND_FINISH_DESKEW);
        o.lRotation = SCANBAND_ROTATE_AUTO;
        ScanbandPage fin{};
        const cv::Mat out = Finish(page.image, 300, o, &fin);
        ASSERT_FALSE(out.empty());
        // With no crop asked for, a quarter turn just swaps the sides: a 3507 x 2481 picture comes
        // out 2481 wide. A half turn keeps the width.
        EXPECT_EQ(out.cols, turn == 180 ? page.image.cols : page.image.rows);
        const ScanbandPageFacts f = Analyze(out, 300);
        EXPECT_EQ(f.lOrientation, 0) << turn;
        EXPECT_NEAR(f.lSkewHundredths / 100.0, 0, 0.1) << turn;
    }
}

// The same bytes from the sizing call's record, from one thread or many,
// and from a bottom-up page as from the page top-down.
// A host that hands back the facts AnalyzePage gave gets the very record
// and bytes FinishPage gives, for every step and any threads: turned,
// skewed, on a background and filling the picture, gray, colour and
// bi-level, top-down and bottom-up.
TEST(FinishAnalyzed, GivesWhatFinishPageGives) {
    struct Case {
        const char* name;
        double angle;
        int turn;
        int background;
        int depth;  // of the page
        int32_t flags, rotation, outDepth, dropout, despeckle, threads;
        bool bottomUp;
    };
    const int32_t both = SCANBAND_FINISH_DESKEW | SCANBAND_FINISH_CROP;
    // Values follow the order of the fields above. A background of -1 means the sheet fills the
    // picture, while 0 is a real black border, so the two rows exercise different pages.
    const Case cases[] = {
        {"deskew and crop on black", 2.3, 0, 40, 8, both, 0, 0, 0, 0, 1, false},
        {"turned, the clean preset", -1.7, 90, 200, 8, both, SCANBAND_ROTATE_AUTO, 0, 0, 1, 3, true},
        {"upside down, crop alone", 0.6, 180, 30, 8, SCANBAND_FINISH_CROP, SCANBAND_ROTATE_AUTO, 1, 0, 2, 4, false},
        {"filling the picture, deskew alone", -3.4, 0, -1, 8, SCANBAND_FINISH_DESKEW, 0, 1, 0, 0, 2, true},
        {"colour, red dropped", 1.2, 270, 60, 24, both, SCANBAND_ROTATE_AUTO, 0, SCANBAND_DROPOUT_RED, 1, 4, false},
        {"bi-level", -2.0, 0, 0, 1, both, SCANBAND_ROTATE_AUTO, 0, 0, 1, 1, false},
        {"below the least angle", 0.03, 0, 40, 8, both, 0, 0, 0, 0, 1, false},
    };
    for (const Case& c : cases) {
        SheetDrawing s;
        s.dpi = 200;
        s.angle = c.angle;
        s.turn = c.turn;
        s.background = c.background;
        s.noise = 2;
        cv::Mat m = MakePage(s).image;
        // The colour page needs a red bar, BGR (40, 40, 230), or dropping red would have nothing
        // to act on.
        if (c.depth == 24) {
            cv::cvtColor(m, m, cv::COLOR_GRAY2BGR);
            cv::rectangle(m, cv::Rect(300, 500, 400, 40), cv::Scalar(40, 40, 230), cv::FILLED);
        }
        // Must follow the colour conversion, since depth and pitch are read from the picture's
        // channels and step.
        ScanbandPage page = PageOf(m, s.dpi);
        // One flat copy is enough because a freshly allocated cv::Mat has no gaps between rows, so
        // its step equals cols * elemSize.
        std::vector<uint8_t> pixels(m.data, m.data + m.total() * m.elemSize());
        if (c.depth == 1) OneBit(m, page, pixels);
        // Reversing the rows and setting the flag together describe the same picture as before.
        // This comes after OneBit because it moves rows by the record's final pitch.
        if (c.bottomUp) {
            page.lFlags = SCANBAND_PAGE_BOTTOM_UP;
            std::vector<uint8_t> flipped(pixels.size());
            for (int y = 0; y < m.rows; ++y)
                std::memcpy(&flipped[static_cast<size_t>(m.rows - 1 - y) * page.lPitch],
                            &pixels[static_cast<size_t>(y) * page.lPitch], static_cast<size_t>(page.lPitch));
            pixels.swap(flipped);
        }
        ScanbandPageFacts facts{};
        facts.lSize = sizeof facts;
        ASSERT_EQ(AnalyzePage(&page, pixels.data(), &facts), 0) << c.name;
        // The options are built after the analysis, and the one facts record serves both
        // FinishAnalyzedPage calls below, sizing and writing.
        ScanbandFinishOptions o = FinishOptions(c.flags);
        o.lRotation = c.rotation;
        o.lOutputDepth = c.outDepth;
        o.lDropout = c.dropout;
        o.lDespeckle = c.despeckle;
        o.lCropMargin = 4;
        o.lThreads = c.threads;
        // All three start zeroed with the same lSize, so comparing whole records shows up any
        // field that only one of the calls fills.
        ScanbandPage plain{}, given{}, givenSized{};
        plain.lSize = given.lSize = givenSized.lSize = sizeof plain;
        // With a null pixel pointer the call only fills the record, whose pitch and height then
        // size the buffers.
        ASSERT_EQ(FinishPage(&page, pixels.data(), &o, &plain, nullptr), 0) << c.name;
        ASSERT_EQ(FinishAnalyzedPage(&page, pixels.data(), &facts, &o, &givenSized, nullptr), 0) << c.name;
        EXPECT_EQ(std::memcmp(&plain, &givenSized, sizeof plain), 0) << c.name;
        const size_t bytes = static_cast<size_t>(plain.lPitch) * plain.lHeightPixels;
        // The two buffers start with different contents, 0 and 0xA5, so a byte that one call
        // leaves unwritten, row padding included, is likely to show in the comparison. The 64
        // extra bytes of b are a guard against writing past the end.
        std::vector<uint8_t> a(bytes), b(bytes + 64, 0xA5);
        ASSERT_EQ(FinishPage(&page, pixels.data(), &o, &plain, a.data()), 0) << c.name;
        ASSERT_EQ(FinishAnalyzedPage(&page, pixels.data(), &facts, &o, &given, b.data()), 0) << c.name;
        EXPECT_EQ(std::memcmp(&plain, &given, sizeof plain), 0) << c.name;
        EXPECT_EQ(std::memcmp(a.data(), b.data(), bytes), 0) << c.name;
        for (size_t i = bytes; i < b.size(); ++i) ASSERT_EQ(b[i], 0xA5) << c.name << ": written past the page";
    }
}

// For each output depth one sizing record is held against the writing calls with one and four
// threads, and then the page is finished again from rows stored in reverse.
TEST(FinishRecords, SizingThreadsAndRowOrderAgree) {
    SheetDrawing s;
    s.angle = -2.2;
    s.background = 30;
    s.dpi = 200;
    cv::Mat colour;
    cv::cvtColor(MakePage(s).image, colour, cv::COLOR_GRAY2BGR);
    cv::rectangle(colour, cv::Rect(300, 500, 400, 200), cv::Scalar(40, 40, 230), cv::FILLED);
    const ScanbandPage page = PageOf(colour, s.dpi);
    // A depth of 0 keeps the page's own, here 24. The binarization mode is set in every round,
    // though only the 1-bit round asks for a bi-level result.
    for (int depth : {0, 8, 1}) {
        ScanbandFinishOptions o = FinishOptions(SCANBAND_FINISH_DESKEW | SCANBAND_FINISH_CROP);
        o.lOutputDepth = depth;
        o.lBinarization = SCANBAND_BINARIZE_DYNAMIC;
        o.lDespeckle = 1;
        o.lCropMargin = 5;
        ScanbandPage sized{};
        sized.lSize = sizeof sized;
        // lThreads is still 0 here, so the sizing record is made under a third thread setting and
        // must match those for 1 and 4.
        ASSERT_EQ(FinishPage(&page, colour.data, &o, &sized, nullptr), 0);
        const size_t bytes = static_cast<size_t>(sized.lPitch) * sized.lHeightPixels;
        // Different fills again, so bytes neither call wrote would differ in the comparison. Only
        // the first buffer carries the guard bytes.
        std::vector<uint8_t> one(bytes + 64, 0xA5), many(bytes, 0);
        o.lThreads = 1;
        ScanbandPage a{}, b{};
        a.lSize = b.lSize = sizeof a;
        ASSERT_EQ(FinishPage(&page, colour.data, &o, &a, one.data()), 0);
        EXPECT_EQ(std::memcmp(&a, &sized, sizeof a), 0);
        for (size_t i = bytes; i < one.size(); ++i) ASSERT_EQ(one[i], 0xA5) << "written past the page";
        o.lThreads = 4;
        ASSERT_EQ(FinishPage(&page, colour.data, &o, &b, many.data()), 0);
        EXPECT_EQ(std::memcmp(&b, &sized, sizeof b), 0);
        EXPECT_EQ(0, std::memcmp(one.data(), many.data(), bytes)) << "depth " << depth;
        EXPECT_EQ(sized.lDepth, depth == 0 ? 24 : depth);

        // The page bottom-up in memory: the finished rows come bottom-up too.
        cv::Mat flipped;
        // A flip code of 0 reverses the rows. Both pictures are continuous and equally wide, so
        // the pitch copied from the top-down record still holds.
        cv::flip(colour, flipped, 0);
        ScanbandPage up = page;
        up.lFlags = SCANBAND_PAGE_BOTTOM_UP;
        // Reuses the top-down size, so the test relies on row order not changing the finished
        // page's size.
        std::vector<uint8_t> reversed(bytes);
        ScanbandPage r{};
        r.lSize = sizeof r;
        ASSERT_EQ(FinishPage(&up, flipped.data, &o, &r, reversed.data()), 0);
        EXPECT_EQ(r.lFlags, SCANBAND_PAGE_BOTTOM_UP);
        EXPECT_EQ(r.lHeightPixels, sized.lHeightPixels);
        // Row y in memory must equal row height - 1 - y of the top-down result, over the full
        // pitch and so with its padding. The options still ask for four threads, while the
        // reference came from one.
        for (int y = 0; y < r.lHeightPixels; ++y)
            ASSERT_EQ(0, std::memcmp(&reversed[static_cast<size_t>(y) * r.lPitch],
                                     &one[static_cast<size_t>(r.lHeightPixels - 1 - y) * r.lPitch],
                                     static_cast<size_t>(r.lPitch)))
                << "row " << y;
    }
}

// A turn alone moves every pixel exactly where OpenCV's turn puts it, on
// gray and colour pages of sizes that are no multiple of the blocks the
// turn works in, with one thread and several.
TEST(FinishTurn, EveryPixelLandsWhereTheTurnPutsIt) {
    // A fixed seed gives the same random pages on each run, so a failure can be repeated.
    cv::RNG rng(23);
    for (const cv::Size size : {cv::Size(1, 1), cv::Size(37, 53), cv::Size(300, 171), cv::Size(1029, 517)})
        for (int channels : {1, 3}) {
            cv::Mat m(size, channels == 1 ? CV_8UC1 : CV_8UC3);
            rng.fill(m, cv::RNG::UNIFORM, 0, 256);
            for (const int turn : {90, 180, 270})
                for (const int32_t threads : {1, 3}) {
                    SCOPED_TRACE(::testing::Message() << size << " of " << channels << ", turn " << turn << ", "
                                                      << threads << " threads");
                    // No flags, so neither deskew nor crop can move a pixel and the result can be
                    // held to cv::rotate exactly.
                    ScanbandFinishOptions o = FinishOptions(0);
                    o.lRotation = turn;
                    o.lThreads = threads;
                    ScanbandPage fin{};
                    const cv::Mat out = Finish(m, 300, o, &fin);
                    cv::Mat expected;
                    cv::rotate(m, expected,
                               turn == 90 ? cv::ROTATE_90_CLOCKWISE
                                          : turn == 180 ? cv::ROTATE_180 : cv::ROTATE_90_COUNTERCLOCKWISE);
                    // SameRows also checks the size, so a 37 x 53 page that did not come out 53 x
                    // 37 after a quarter turn fails here.
                    EXPECT_TRUE(SameRows(out, expected));
                }
        }
}

// Every thread count gives one thread's record and bytes, for pages of
// each depth and the steps that share their work among threads: turn,
// deskew and crop, colour dropout, binarization and the speck removal,
// on a page strewn with specks of one to three pixels across, of a few
// shapes over and over, wherever the parts of the rows meet.
TEST(FinishThreads, EveryThreadCountGivesOneThreadsBytes) {
    SheetDrawing s;
    s.dpi = 150;
    s.angle = 0.6;
    s.turn = 90;
    s.background = 30;
    s.noise = 3;
    cv::Mat gray = MakePage(s).image;
    // Positions come from multiplying by primes instead of a random generator, so they repeat from
    // run to run. The width cycles with k and the height with k / 3, nine shapes in all: k = 5 is
    // 3 wide and 2 high. Taking the remainder by the side less 4 keeps every speck inside the
    // picture.
    for (int k = 0; k < 300; ++k)
        cv::rectangle(gray, cv::Rect(k * 7919 % (gray.cols - 4), k * 104729 % (gray.rows - 4), 1 + k % 3, 1 + k / 3 % 3),
                      cv::Scalar(10), cv::FILLED);
    cv::Mat colour;
    // Converted after the specks are drawn, so the colour page carries them too.
    cv::cvtColor(gray, colour, cv::COLOR_GRAY2BGR);
    cv::rectangle(colour, cv::Rect(200, 300, 300, 40), cv::Scalar(40, 40, 230), cv::FILLED);
    struct Case {
        int depth;  // of the page
        int32_t outDepth, binarization, dropout, despeckle;
    };
    const Case cases[] = {
        {8, 0, 0, 0, 2},
        {8, 1, SCANBAND_BINARIZE_DYNAMIC, 0, 1},
        {24, 0, 0, 0, 3},
        {24, 8, 0, SCANBAND_DROPOUT_RED, 2},
        {24, 1, SCANBAND_BINARIZE_DIFFUSION, SCANBAND_DROPOUT_RED, 2},
        {1, 0, 0, 0, 2},
    };
    for (const Case& c : cases) {
        const cv::Mat& m = c.depth == 24 ? colour : gray;
        ScanbandPage page = PageOf(m, s.dpi);
        std::vector<uint8_t> pixels(m.data, m.data + m.total() * m.elemSize());
        if (c.depth == 1) OneBit(m, page, pixels);
        ScanbandFinishOptions o = FinishOptions(SCANBAND_FINISH_DESKEW | SCANBAND_FINISH_CROP);
        o.lRotation = SCANBAND_ROTATE_AUTO;
        o.lOutputDepth = c.outDepth;
        o.lBinarization = c.binarization;
        o.lDropout = c.dropout;
        o.lDespeckle = c.despeckle;
        // These keep the one-thread result for the later rounds, so 1 has to stay first in the
        // list of thread counts.
        std::vector<uint8_t> one;
        ScanbandPage first{};
        for (int32_t threads : {1, 2, 3, 4, 7, 16, 64}) {
            SCOPED_TRACE(::testing::Message() << "depth " << c.depth << " to " << c.outDepth << ", " << threads
                                              << " threads");
            o.lThreads = threads;
            ScanbandPage fin{};
            fin.lSize = sizeof fin;
            // The page is sized anew for each thread count, so a record that depended on the
            // threads would be caught below as well.
            ASSERT_EQ(FinishPage(&page, pixels.data(), &o, &fin, nullptr), 0);
            std::vector<uint8_t> out(static_cast<size_t>(fin.lPitch) * fin.lHeightPixels);
            ASSERT_EQ(FinishPage(&page, pixels.data(), &o, &fin, out.data()), 0);
            if (threads == 1) {
                one = out;
                first = fin;
                continue;
            }
            EXPECT_EQ(std::memcmp(&fin, &first, sizeof fin), 0);
            EXPECT_TRUE(out == one);
        }
    }
}

TEST(FinishDropout, RedFormLinesGoWhiteWhileBlackAndBlueStay) {
    // Lines and text are drawn without anti-aliasing, so every pixel has exactly one of the four
    // colours and the masks below can pick them by equality.
    cv::Mat form(600, 800, CV_8UC3, cv::Scalar(250, 250, 250));
    for (int y = 100; y < 600; y += 100) cv::line(form, cv::Point(20, y), cv::Point(780, y), cv::Scalar(40, 40, 230), 3);
    cv::putText(form, "Black text", cv::Point(40, 90), cv::FONT_HERSHEY_SIMPLEX, 1.5, cv::Scalar(10, 10, 10), 4);
    cv::putText(form, "Blue ink", cv::Point(40, 290), cv::FONT_HERSHEY_SIMPLEX, 1.5, cv::Scalar(200, 60, 30), 4);
    ScanbandFinishOptions o = FinishOptions(0);
    o.lDropout = SCANBAND_DROPOUT_RED;
    ScanbandPage fin{};
    const cv::Mat out = Finish(form, 300, o, &fin);
    // The page goes in as 24-bit and no output depth is set, yet dropping a colour yields gray.
    ASSERT_EQ(fin.lDepth, 8);
    // The masks come from the input, so they only fit the output if nothing was moved or resized.
    ASSERT_EQ(out.size(), form.size());
    cv::Mat lineMask, blackMask, blueMask;
    cv::inRange(form, cv::Scalar(40, 40, 230), cv::Scalar(40, 40, 230), lineMask);
    cv::inRange(form, cv::Scalar(10, 10, 10), cv::Scalar(10, 10, 10), blackMask);
    cv::inRange(form, cv::Scalar(200, 60, 30), cv::Scalar(200, 60, 30), blueMask);
    double lo = 0, hi = 0;
    // The darkest pixel under the mask bounds them all. Plain luma would turn this red into about
    // 97, so 245 shows that the colour was really dropped.
    cv::minMaxLoc(out, &lo, &hi, nullptr, nullptr, lineMask);
    EXPECT_GE(lo, 245);
    // For ink the lightest pixel is the one that matters, hence hi here and for the blue below.
    cv::minMaxLoc(out, &lo, &hi, nullptr, nullptr, blackMask);
    EXPECT_LE(hi, 60);
    cv::minMaxLoc(out, &lo, &hi, nullptr, nullptr, blueMask);
    EXPECT_LE(hi, 100);
    // After the fixed level the lines are gone and the text is there.
    o.lOutputDepth = 1;
    const cv::Mat bits = Finish(form, 300, o);
    // Finish opens bits to 0 or 255, so the masked count is the number of white pixels: all of the
    // line pixels, and none of the black text.
    EXPECT_EQ(cv::countNonZero(bits & lineMask), cv::countNonZero(lineMask));
    EXPECT_EQ(cv::countNonZero(bits & blackMask), 0);
}

// A bi-level page as the host holds it: eight pixels a byte, set is white.
std::vector<uint8_t> Pack(const cv::Mat& m, ScanbandPage* page) {
    // Same row layout as OneBit: 1400 pixels take 176 bytes with eight padding bits. Unlike
    // OneBit, this replaces the whole record and fixes the resolution at 300, so it suits only
    // pages drawn at 300 dpi.
    const int pitch = (m.cols + 31) / 32 * 4;
    std::vector<uint8_t> bytes(static_cast<size_t>(pitch) * m.rows, 0);
    for (int y = 0; y < m.rows; ++y)
        for (int x = 0; x < m.cols; ++x)
            if (m.at<uint8_t>(y, x) >= 128) bytes[static_cast<size_t>(y) * pitch + x / 8] |= 0x80 >> (x % 8);
    *page = ScanbandPage{static_cast<int32_t>(sizeof(ScanbandPage)), m.cols, m.rows, 1, pitch, 300, 300, 0};
    return bytes;
}

// Reverses Pack: x = 10 is read from byte 1 shifted right by 5. Rows are taken top-down whatever
// lFlags says, and padding bits are skipped.
cv::Mat Unpack(const std::vector<uint8_t>& bytes, const ScanbandPage& p) {
    cv::Mat m(p.lHeightPixels, p.lWidthPixels, CV_8UC1);
    for (int y = 0; y < m.rows; ++y)
        for (int x = 0; x < m.cols; ++x)
            m.at<uint8_t>(y, x) = (bytes[static_cast<size_t>(y) * p.lPitch + x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
    return m;
}

TEST(FinishDespeckle, SpecksUpToTheSizeGoAndSmallTextStays) {
    // 8-point text with its periods, i-dots and commas, black and white.
    cv::Mat text(700, 1400, CV_8UC1, cv::Scalar(255));
    // The same sum as in TextSheet: 8-point capitals are about 23.3 pixels tall at 300 dpi, a
    // scale of about 1.06.
    const double scale = 0.7 * 8 / 72.0 * 300 / 22.0;
    for (int i = 0; i < 8; ++i)
        cv::putText(text, "It is i, j, i; a dot. Fix it, quickly: i.i.i, ok.", cv::Point(30, 60 + 80 * i),
                    cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(0), 2, cv::LINE_8);
    cv::Mat dusty = text.clone();
    cv::RNG rng(5);
    int specks = 0;
    // Up to 400 tries for 120 specks, since many places are refused. The check at the end demands
    // at least 100, so the test cannot pass with almost nothing to remove.
    for (int i = 0; i < 400 && specks < 120; ++i) {
        const int side = 1 + i % 3;
        const cv::Rect r(rng.uniform(2, text.cols - 6), rng.uniform(2, text.rows - 6), side, side);
        // The speck with two pixels around it, 7 x 7 for the largest. The ranges drawn above keep
        // this box inside the picture, which taking a region of a cv::Mat requires.
        const cv::Rect ring(r.x - 2, r.y - 2, side + 4, side + 4);
        // Looks at the dusty page, not the plain text, so earlier specks count too: two that
        // touched could grow past the size to be removed, and one on a stroke would belong to the
        // letter.
        if (cv::countNonZero(255 - dusty(ring)) != 0) continue;  // isolated only
        dusty(r).setTo(cv::Scalar(0));
        ++specks;
    }
    ScanbandPage page{};
    const std::vector<uint8_t> bits = Pack(dusty, &page);
    ScanbandFinishOptions o = FinishOptions(0);
    o.lDespeckle = 1;  // a hundredth of an inch: 3 pixels at 300 dpi
    ScanbandPage fin{};
    fin.lSize = sizeof fin;
    ASSERT_EQ(FinishPage(&page, bits.data(), &o, &fin, nullptr), 0);
    ASSERT_EQ(fin.lDepth, 1);
    std::vector<uint8_t> out(static_cast<size_t>(fin.lPitch) * fin.lHeightPixels);
    ASSERT_EQ(FinishPage(&page, bits.data(), &o, &fin, out.data()), 0);
    const cv::Mat clean = Unpack(out, fin);
    cv::Mat diff;
    // Compared with the text before dusting, so a speck left behind and a lost period or i-dot
    // both count as differences.
    cv::compare(clean, text, diff, cv::CMP_NE);
    EXPECT_EQ(cv::countNonZero(diff), 0) << "of " << specks << " specks";
    EXPECT_GE(specks, 100);
}

TEST(FinishDeskew, BiLevelPagesKeepTheirStrokes) {
    SheetDrawing s;
    s.angle = 1.8;
    s.lines = 12;
    const cv::Mat gray = MakePage(s).image;
    cv::Mat bw;
    // The gray steps from smooth letter edges and the skew become pure black and white, so the ink
    // can be counted.
    cv::threshold(gray, bw, 160, 255, cv::THRESH_BINARY);
    ScanbandPage page{};
    const std::vector<uint8_t> bits = Pack(bw, &page);
    ScanbandFinishOptions o = FinishOptions(SCANBAND_FINISH_DESKEW);
    ScanbandPage fin{};
    fin.lSize = sizeof fin;
    ASSERT_EQ(FinishPage(&page, bits.data(), &o, &fin, nullptr), 0);
    std::vector<uint8_t> out(static_cast<size_t>(fin.lPitch) * fin.lHeightPixels);
    ASSERT_EQ(FinishPage(&page, bits.data(), &o, &fin, out.data()), 0);
    ASSERT_EQ(fin.lDepth, 1);
    const cv::Mat straight = Unpack(out, fin);
    // Whole pixels moved, none blurred away: the ink keeps its count.
    const int before = bw.rows * bw.cols - cv::countNonZero(bw);
    // Ink is whatever is not white, over the whole picture. Corners uncovered by the rotation and
    // filled with black would therefore raise this count.
    const int after = straight.rows * straight.cols - cv::countNonZero(straight);
    EXPECT_NEAR(after, before, before * 0.02);
    EXPECT_NEAR(Analyze(straight, 300).lSkewHundredths / 100.0, 0, 0.1);
}

}  // namespace
