// AnalyzePage on synthetic pages of known truth.
#include <gtest/gtest.h>

#include <cmath>

#include "page/page_maker.h"

namespace {

using scanband_page_test::Analyze;
using scanband_page_test::MakePage;
using scanband_page_test::SheetDrawing;

// The drawing is both the input and the truth: its angle is what the analysis must find and its
// dpi is what the analysis is told. The name only labels failures and the printed table.
struct SkewCase {
    const char* name;
    SheetDrawing drawing;
};

// The skew comes back in hundredths of a degree, so a page drawn at 1.7 should give about 170, and
// 160 to 180 passes. The small angles of 0.2 and 0.35 matter because the tolerance is half of 0.2:
// an analysis that always answered 0 would fail them.
TEST(PageSkew, TextPagesAndSheetsWithinATenthOfADegree) {
    const double angles[] = {-5, -3.3, -0.35, -0.2, 0.2, 0.35, 1.7, 5};
    std::vector<SkewCase> cases;
    for (double a : angles) {
        SheetDrawing s;
        s.angle = a;
        cases.push_back({"plain 300 dpi", s});
    }
    SheetDrawing s;
    // The three angles share one drawing, so dpi, paper and noise stay set from round to round.
    for (double a : {2.6, -4.6, 0.9}) {
        s.angle = a; s.dpi = 200; s.paper = 225; s.noise = 4;
        cases.push_back({"200 dpi, off-white, noise", s});
    }
    // Each further case starts from a fresh drawing; otherwise the 200 dpi, gray level 225 and
    // noise of the loop above would carry over into it.
    s = SheetDrawing(); s.angle = -1.15; s.dpi = 600; s.blur = 1.5;
    cases.push_back({"600 dpi, blurred", s});
    s = SheetDrawing(); s.angle = 0.35; s.background = 20;
    cases.push_back({"sheet on black", s});
    s = SheetDrawing(); s.angle = -4.2; s.background = 128; s.noise = 3;
    cases.push_back({"sheet on gray", s});
    s = SheetDrawing(); s.angle = 3.05; s.background = 252;
    cases.push_back({"sheet on white", s});
    s = SheetDrawing(); s.angle = -0.7; s.lines = 8;
    cases.push_back({"eight lines", s});
    for (const SkewCase& c : cases) {
        const auto page = MakePage(c.drawing);
        const ScanbandPageFacts f = Analyze(page.image, c.drawing.dpi);
        EXPECT_NEAR(f.lSkewHundredths / 100.0, c.drawing.angle, 0.1) << c.name << " at " << c.drawing.angle;
        EXPECT_GE(f.lSkewConfidence, 50) << c.name << " at " << c.drawing.angle;
        std::printf("%-28s %6.2f -> %6.2f conf %d orient %d (%d)\n", c.name, c.drawing.angle, f.lSkewHundredths / 100.0,
                    f.lSkewConfidence, f.lOrientation, f.lOrientationConfidence);
    }
}

// Four turns by three variants make 12 pages. Variant 0 is straight, variant 1 is skewed with only
// 6 lines, and variant 2 is skewed the other way at 200 dpi on darker, noisy paper.
TEST(PageOrientation, QuarterTurnsOfTextAreToldAndFewLinesAreUnknown) {
    int right = 0, pages = 0;
    for (int turn : {0, 90, 180, 270}) {
        for (int variant = 0; variant < 3; ++variant) {
            SheetDrawing s;
            s.turn = turn;
            s.seed = 3 + variant;
            s.angle = variant == 0 ? 0.0 : variant == 1 ? 2.3 : -4.1;
            s.dpi = variant == 2 ? 200 : 300;
            s.lines = variant == 1 ? 6 : 30;
            s.paper = variant == 2 ? 230 : 250;
            s.noise = variant == 2 ? 3 : 0;
            const auto page = MakePage(s);
            const ScanbandPageFacts f = Analyze(page.image, s.dpi);
            ++pages;
            // The expected value comes from the page maker, so the test does not itself assume how
            // a turn maps to an orientation.
            right += f.lOrientation == page.expectedOrientation;
            EXPECT_EQ(f.lOrientation, page.expectedOrientation) << "turn " << turn << " variant " << variant;
            // The skew is judged apart from the quarter turn: a page turned by 90 and skewed by
            // 2.3 must report about 230, not 9230.
            EXPECT_NEAR(f.lSkewHundredths / 100.0, s.angle, 0.1) << "turn " << turn << " variant " << variant;
            std::printf("turn %d v%d -> %d (%d)\n", turn, variant, f.lOrientation, f.lOrientationConfidence);
        }
        // Too few lines to tell: unknown, never a guess.
        for (int lines : {1, 3}) {
            // Six lines must be told above and three must not be here; a count of four or five is
            // left open by this test.
            SheetDrawing s;
            s.turn = turn;
            s.lines = lines;
            s.seed = 11 + lines;
            const ScanbandPageFacts f = Analyze(MakePage(s).image, s.dpi);
            EXPECT_EQ(f.lOrientation, SCANBAND_ORIENTATION_UNKNOWN) << "turn " << turn << ", " << lines << " lines";
            EXPECT_EQ(f.lOrientationConfidence, 0);
        }
    }
    EXPECT_EQ(right, pages);
}

// A page of paper alone, then with something on it.
cv::Mat Paper(int tone, double noise, int seed = 5) {
    SheetDrawing s;
    s.lines = 0;
    s.paper = tone;
    s.noise = noise;
    s.seed = seed;
    return MakePage(s).image;
}

TEST(PageBlank, PaperAloneIsBlankAndAnythingWrittenIsNot) {
    struct Case {
        const char* name;
        // Copying a cv::Mat shares its pixels, so each case below draws on a page of its own.
        cv::Mat page;
        bool blank;
    };
    std::vector<Case> cases;
    cases.push_back({"noise 250 +- 3", Paper(250, 3), true});
    cases.push_back({"off-white 225 +- 4", Paper(225, 4), true});
    {
        // The back's print showing through at 8 %: mirrored text, faint.
        SheetDrawing back;
        back.seed = 9;
        cv::Mat text = scanband_page_test::TextSheet(back), mirrored;
        cv::flip(text, mirrored, 1);
        cv::Mat page;
        // This maps 0..255 to 230..250: black print becomes 230 and paper of 250 stays at 250, so
        // the show-through is at most 20 levels darker than the paper.
        mirrored.convertTo(page, CV_8UC1, 0.08 * 250 / 255.0, 250 * 0.92);
        cv::GaussianBlur(page, page, cv::Size(0, 0), 1.5);
        cases.push_back({"8 % show-through", page, true});
    }
    {
        cv::Mat page = Paper(248, 2);
        cv::RNG rng(77);
        for (int i = 0; i < 300; ++i) {
            // The upper bound of uniform is exclusive, so x is at most cols - 4 and the 3-pixel
            // square stays inside the page; a Rect reaching outside would throw. The fixed seed
            // gives the same specks on every run.
            const int x = rng.uniform(0, page.cols - 3), y = rng.uniform(0, page.rows - 3);
            page(cv::Rect(x, y, 3, 3)).setTo(cv::Scalar(10));
        }
        cases.push_back({"300 specks of 3 x 3", page, true});
    }
    {
        cv::Mat page = Paper(245, 2);
        // Pixels per millimetre at 300 dpi, about 11.8: the holes are centred 141 pixels from the
        // left edge with a radius of 35.
        const double mm = 300 / 25.4;
        for (double y : {0.2, 0.5, 0.8})
            cv::circle(page, cv::Point(static_cast<int>(12 * mm), static_cast<int>(y * page.rows)),
                       static_cast<int>(3 * mm), cv::Scalar(25), cv::FILLED, cv::LINE_AA);
        cases.push_back({"punched holes", page, true});
    }
    {
        cv::Mat page = Paper(250, 3);
        std::vector<cv::Point> stroke;
        for (int i = 0; i <= 60; ++i) {
            const double t = i / 60.0;
            // The stroke runs 450 pixels to the right, about 38 mm at 300 dpi, in some three waves
            // of 60 pixels either way, and climbs 40 pixels, since rows count downwards.
            stroke.emplace_back(static_cast<int>(1500 + 450 * t),
                                static_cast<int>(2900 + 60 * std::sin(t * 19) - 40 * t));
        }
        cv::polylines(page, stroke, false, cv::Scalar(40), 3, cv::LINE_AA);
        cases.push_back({"a lone signature", page, false});
    }
    {
        cv::Mat page = Paper(250, 3);
        cv::putText(page, "7", cv::Point(page.cols / 2, page.rows - 200), cv::FONT_HERSHEY_SIMPLEX, 1.4,
                    cv::Scalar(0), 2, cv::LINE_AA);
        cases.push_back({"a lone page number", page, false});
    }
    {
        SheetDrawing s;
        s.lines = 3;
        s.noise = 3;
        cases.push_back({"three lines", MakePage(s).image, false});
    }
    for (const Case& c : cases) {
        // The resolution is fixed here, so a case drawn at another dpi would be measured at the
        // wrong scale.
        const ScanbandPageFacts f = Analyze(c.page, 300);
        EXPECT_EQ(f.lBlank, c.blank ? 1 : 0) << c.name << " (score " << f.lBlankScore << ")";
        EXPECT_EQ(f.lContentFound, c.blank ? 0 : 1) << c.name;
        if (c.blank) {
            // Text pages must reach a confidence of 50 in the skew test, so a threshold between 30
            // and 50 separates them from blank ones.
            EXPECT_LT(f.lSkewConfidence, 30) << c.name;
        }
        std::printf("%-24s blank %d score %d skewconf %d\n", c.name, f.lBlank, f.lBlankScore, f.lSkewConfidence);
    }
}

TEST(PageSheet, TheSheetStandsOutFromItsBackgroundOrIsLeftWhole) {
    struct Case {
        int background;
        int paper;
        bool found;
    };
    // In the last case the background has the tone of the paper, so there is no edge to find and
    // the box must be the whole image.
    for (const Case& c : {Case{20, 245, true}, Case{128, 240, true}, Case{250, 250, false}}) {
        SheetDrawing s;
        s.background = c.background;
        s.paper = c.paper;
        s.noise = 2;
        const auto page = MakePage(s);
        const ScanbandPageFacts f = Analyze(page.image, 300);
        // ASSERT leaves the test at once, as the box checks below depend on this answer.
        ASSERT_EQ(f.lSheetFound, c.found ? 1 : 0) << "background " << c.background;
        if (c.found) {
            EXPECT_NEAR(f.lSheetLeft, page.sheet.x, 6);
            EXPECT_NEAR(f.lSheetTop, page.sheet.y, 6);
            // Right and bottom are exclusive, one past the last pixel, which is why a whole page
            // gives cols and rows.
            EXPECT_NEAR(f.lSheetRight, page.sheet.x + page.sheet.width, 6);
            EXPECT_NEAR(f.lSheetBottom, page.sheet.y + page.sheet.height, 6);
        } else {
            EXPECT_EQ(f.lSheetLeft, 0);
            EXPECT_EQ(f.lSheetTop, 0);
            EXPECT_EQ(f.lSheetRight, page.image.cols);
            EXPECT_EQ(f.lSheetBottom, page.image.rows);
        }
        // The text lies within the content box, which lies within the sheet.
        EXPECT_EQ(f.lContentFound, 1);
        EXPECT_GE(f.lContentLeft, f.lSheetLeft);
        EXPECT_LE(f.lContentRight, f.lSheetRight);
        // The text starts one inch inside the sheet, so the dpi serves as the margin in pixels:
        // 300 to the right of the sheet's edge, and about 340 below its top.
        EXPECT_NEAR(f.lContentLeft, page.sheet.x + s.dpi, 12);
        EXPECT_NEAR(f.lContentTop, page.sheet.y + s.dpi + 40, 30);
    }
}

// The three channels come out equal, so the page is 24-bit yet holds no colour until a case adds
// some.
cv::Mat Colour(const cv::Mat& gray) {
    cv::Mat c;
    cv::cvtColor(gray, c, cv::COLOR_GRAY2BGR);
    return c;
}

TEST(PageColour, ClassOfLettersPhotosAndStamps) {
    struct Case {
        const char* name;
        cv::Mat page;
        int32_t expected;
    };
    SheetDrawing s;
    s.noise = 2;
    // Several cases start from this page, and the first holds its very pixels, so a case that
    // draws must work on a copy, from Colour or clone.
    const cv::Mat letter = MakePage(s).image;
    std::vector<Case> cases;
    cases.push_back({"a printed letter, 8-bit", letter, SCANBAND_COLOUR_BW});
    cases.push_back({"a printed letter, 24-bit", Colour(letter), SCANBAND_COLOUR_BW});
    {
        // Red and blue one pixel off the green at every edge.
        std::vector<cv::Mat> ch;
        cv::split(Colour(letter), ch);
        cv::Mat shifted;
        // The matrix moves a channel by +1 in x and the next one by -1. Channels are in the order
        // blue, green, red, so red goes right, blue goes left and green stays; the replicated
        // border keeps the page edge from gaining a coloured column.
        const cv::Mat right = (cv::Mat_<double>(2, 3) << 1, 0, 1, 0, 1, 0);
        const cv::Mat left = (cv::Mat_<double>(2, 3) << 1, 0, -1, 0, 1, 0);
        cv::warpAffine(ch[2], ch[2], right, letter.size(), cv::INTER_NEAREST, cv::BORDER_REPLICATE);
        cv::warpAffine(ch[0], ch[0], left, letter.size(), cv::INTER_NEAREST, cv::BORDER_REPLICATE);
        cv::merge(ch, shifted);
        cases.push_back({"misregistered by a pixel", shifted, SCANBAND_COLOUR_BW});
    }
    {
        cv::Mat yellow = Colour(letter);
        yellow.forEach<cv::Vec3b>([](cv::Vec3b& p, const int*) {
            // Scaling keeps black at 0 while paper of 250 becomes blue 196, green 235, red 250:
            // the tint lies in the paper and not in the print.
            p = cv::Vec3b(static_cast<uint8_t>(p[0] * 200 / 255), static_cast<uint8_t>(p[1] * 240 / 255), p[2]);
        });
        cases.push_back({"black text on yellowish paper", yellow, SCANBAND_COLOUR_BW});
    }
    {
        cv::Mat stamped = Colour(letter);
        // 5 mm at 300 dpi is 59 pixels.
        const int side = static_cast<int>(std::lround(5 * 300 / 25.4));
        stamped(cv::Rect(1800, 3000, side, side)).setTo(cv::Scalar(190, 70, 30));
        cases.push_back({"a 5 mm blue stamp", stamped, SCANBAND_COLOUR_COLOUR});
    }
    {
        cv::Mat photo = letter.clone();
        // The area is a view into photo, so writing to it changes the page. The waves run smoothly
        // between 60 and 180, giving midtones that a printed letter lacks.
        cv::Mat area = photo(cv::Rect(400, 1200, 1600, 1200));
        for (int y = 0; y < area.rows; ++y)
            for (int x = 0; x < area.cols; ++x)
                area.at<uint8_t>(y, x) = static_cast<uint8_t>(60 + 120 * (0.5 + 0.5 * std::sin(x / 90.0) * std::cos(y / 70.0)));
        cases.push_back({"a gray photo, 8-bit", photo, SCANBAND_COLOUR_GRAY});
        cases.push_back({"a gray photo, 24-bit", Colour(photo), SCANBAND_COLOUR_GRAY});
    }
    for (const Case& c : cases) {
        const ScanbandPageFacts f = Analyze(c.page, 300);
        EXPECT_EQ(f.lColourClass, c.expected) << c.name;
    }
}

}  // namespace
