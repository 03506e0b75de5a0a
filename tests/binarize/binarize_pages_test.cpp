// The contrast threshold on pages of known ink (tests/support/page_set.h):
// a few degraded pages keep their solid areas, large type and rules, gain
// no specks and no bleed-through, and Tesseract reads their body text; the
// same sheet at 200 and 600 dpi gives the 300 dpi page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "support/contrast_page.h"
#include "support/page_set.h"

namespace {

using scanband_test::Degradations;
using scanband_test::Sheet;

const Sheet& SheetAt(int dpi) {
    static const Sheet s200 = scanband_test::DrawSheet(200), s300 = scanband_test::DrawSheet(300),
                       s600 = scanband_test::DrawSheet(600);
    return dpi == 200 ? s200 : dpi == 600 ? s600 : s300;
}

TEST(BinarizePages, DegradedPagesKeepTheirInkAndTesseractReadsThem) {
    // Uneven light, bleed-through, salt and pepper, low contrast with blur,
    // noise with JPEG, dark paper with a fold; dark paper at 600 dpi, where
    // the smoothing reaches 2 pixels across the solid areas' outlines.
    const std::pair<int, int> pages[] = {{1, 300}, {9, 300}, {10, 300}, {12, 300}, {13, 300}, {15, 300}, {3, 600}};
    for (const auto& [page, dpi] : pages) {
        const auto d = Degradations()[static_cast<size_t>(page)];
        SCOPED_TRACE(::testing::Message() << d.name << " at " << dpi << " dpi");
        const Sheet& sheet = SheetAt(dpi);
        const cv::Mat black = scanband_test::ContrastThreshold(scanband_test::Degrade(sheet, d), dpi, 37);
        const scanband_test::Score s = scanband_test::ScorePage(black, sheet);
        EXPECT_GE(s.f, 95) << d.name;
        EXPECT_LE(s.solidLost, 1.0) << d.name;
        EXPECT_LE(s.largeLost, 1.5) << d.name;
        EXPECT_LE(s.specks, 25) << d.name;
        EXPECT_EQ(s.ruleBreaks, 0) << d.name;
        EXPECT_LE(s.falseBlack, 0.5) << d.name;
        const std::string stem = ::testing::TempDir() + "scanband_binarize_" + std::to_string(::getpid()) + "_" +
                                 std::to_string(page);
        EXPECT_GE(scanband_test::OcrAccuracy(black, sheet, stem, SCANBAND_TESSERACT), 95) << d.name;
    }
}

TEST(BinarizePages, TheSameSheetGivesTheSamePageAtEveryResolution) {
    // Each page brought to the 300 dpi grid; the clean sheet's own drawings
    // differ that much between resolutions, so the pages are held to their
    // own truths' difference plus 1 % of the pixels.
    const auto d = Degradations()[1];
    const Sheet& base = SheetAt(300);
    const cv::Mat page300 = scanband_test::ContrastThreshold(scanband_test::Degrade(base, d), 300);
    for (const int dpi : {200, 600}) {
        const Sheet& sheet = SheetAt(dpi);
        cv::Mat scaled, truth;
        cv::resize(scanband_test::ContrastThreshold(scanband_test::Degrade(sheet, d), dpi), scaled, page300.size(), 0, 0,
                   cv::INTER_AREA);
        cv::resize(sheet.truth, truth, page300.size(), 0, 0, cv::INTER_AREA);
        const double pixels = static_cast<double>(page300.total());
        const double pages = cv::countNonZero((scaled >= 128) != page300) / pixels;
        const double truths = cv::countNonZero((truth >= 128) != base.truth) / pixels;
        EXPECT_LE(pages, truths + 0.01) << dpi << " dpi: " << 100 * pages << " % of pixels differ, the truths "
                                        << 100 * truths << " %";
    }
}

}  // namespace
