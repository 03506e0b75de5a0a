// AnalyzePage on synthetic pages of known truth.
#include <gtest/gtest.h>

#include <cmath>

#include "page/page_maker.h"

namespace {

using scanband_page_test::Analyze;
using scanband_page_test::MakePage;
using scanband_page_test::PageSpec;

struct SkewCase {
    const char* name;
    PageSpec spec;
};

TEST(PageSkew, TextPagesAndSheetsWithinATenthOfADegree) {
    const double angles[] = {-5, -3.3, -0.35, -0.2, 0.2, 0.35, 1.7, 5};
    std::vector<SkewCase> cases;
    for (double a : angles) {
        PageSpec s;
        s.angle = a;
        cases.push_back({"plain 300 dpi", s});
    }
    PageSpec s;
    s.angle = 2.6; s.dpi = 200; s.paper = 225; s.noise = 4;
    cases.push_back({"200 dpi, off-white, noise", s});
    s = PageSpec(); s.angle = -1.15; s.dpi = 600; s.blur = 1.5;
    cases.push_back({"600 dpi, blurred", s});
    s = PageSpec(); s.angle = 0.35; s.background = 20;
    cases.push_back({"sheet on black", s});
    s = PageSpec(); s.angle = -4.2; s.background = 128; s.noise = 3;
    cases.push_back({"sheet on gray", s});
    s = PageSpec(); s.angle = 3.05; s.background = 252;
    cases.push_back({"sheet on white", s});
    s = PageSpec(); s.angle = -0.7; s.lines = 8;
    cases.push_back({"eight lines", s});
    for (const SkewCase& c : cases) {
        const auto page = MakePage(c.spec);
        const ScanbandPageFacts f = Analyze(page.image, c.spec.dpi);
        EXPECT_NEAR(f.lSkewHundredths / 100.0, c.spec.angle, 0.1) << c.name << " at " << c.spec.angle;
        EXPECT_GE(f.lSkewConfidence, 50) << c.name << " at " << c.spec.angle;
        std::printf("%-28s %6.2f -> %6.2f conf %d orient %d (%d)\n", c.name, c.spec.angle, f.lSkewHundredths / 100.0,
                    f.lSkewConfidence, f.lOrientation, f.lOrientationConfidence);
    }
}

TEST(PageOrientation, QuarterTurnsOfTextAreToldAndFewLinesAreUnknown) {
    int right = 0, pages = 0;
    for (int turn : {0, 90, 180, 270}) {
        for (int variant = 0; variant < 3; ++variant) {
            PageSpec s;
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
            right += f.lOrientation == page.expectedOrientation;
            EXPECT_EQ(f.lOrientation, page.expectedOrientation) << "turn " << turn << " variant " << variant;
            EXPECT_NEAR(f.lSkewHundredths / 100.0, s.angle, 0.1) << "turn " << turn << " variant " << variant;
            std::printf("turn %d v%d -> %d (%d)\n", turn, variant, f.lOrientation, f.lOrientationConfidence);
        }
        // Too few lines to tell: unknown, never a guess.
        for (int lines : {1, 3}) {
            PageSpec s;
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

}  // namespace
