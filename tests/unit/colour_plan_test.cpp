// The plans of a plane's and a colour block's conversion: the sizes of the
// planes, the columns held and made, whether strips can take the planes'
// geometry, and the way a plane is made, from the sizes alone.
#include <gtest/gtest.h>

#include "handler/stages/resample_strips.h"

namespace scanband {
namespace {

struct PlanCase {
    const char* name;
    int32_t rows, rowBytes, heldSource, heldKept;
    double factorX, factorY;
    int32_t planeWidth, newWidth, newRows, sourceWidth, keptWidth, outSamples, planeRowBytes;
    bool stripsFit;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class ColourPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(ColourPlan, SizesThePlanesFromTheBlockAlone) {
    const PlanCase& c = GetParam();
    const ColourConversion p = PlanColourConversion(c.rows, c.rowBytes, c.heldSource, c.heldKept, 1000, 5000,
                                                    c.factorX, c.factorY, false, true);
    EXPECT_EQ(p.planeWidth, c.planeWidth);
    EXPECT_EQ(p.newWidth, c.newWidth);
    EXPECT_EQ(p.newRows, c.newRows);
    EXPECT_EQ(p.sourceWidth, c.sourceWidth);
    EXPECT_EQ(p.keptWidth, c.keptWidth);
    EXPECT_EQ(p.outSamples, c.outSamples);
    EXPECT_EQ(p.rowBytes, c.planeRowBytes);
    EXPECT_EQ(p.planeSamples, int64_t{c.rows} * c.sourceWidth);
    EXPECT_EQ(p.stripsFit, c.stripsFit);
    EXPECT_TRUE(p.blueGreenRed);
    EXPECT_EQ(p.bytes, 1000);
    EXPECT_EQ(p.wanted, 5000);
    // Nothing is cut until the pool is known.
    EXPECT_FALSE(p.SplitByStrips());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ColourPlan,
    ::testing::Values(
        // 300 -> 150 dpi, whole rows.
        PlanCase{"halved", 64, 3 * 100, 0, 0, 0.5, 0.5, 100, 50, 32, 100, 50, 50 * 32, 300, true},
        // Only the columns that reach the pitch are held and made.
        PlanCase{"held_columns", 64, 3 * 100, 40, 20, 0.5, 0.5, 100, 50, 32, 40, 20, 20 * 32, 120, true},
        // 200 -> 300 dpi: factors that are not exact in binary.
        PlanCase{"up_by_one_and_a_half", 10, 3 * 7, 0, 0, 1.5, 1.5, 7, 10, 15, 7, 10, 150, 21, true},
        // A block of one row converted down to none: no strips.
        PlanCase{"no_rows_made", 1, 3 * 8, 0, 0, 0.5, 0.5, 8, 4, 0, 8, 4, 0, 24, false},
        // Planes beyond 32 bits are refused by size, not made.
        PlanCase{"beyond_32_bits", 2000000, 3 * 2000, 0, 0, 4.0, 4.0, 2000, 8000, 8000000, 2000, 8000, -1, 6000, false}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

struct PlaneCase {
    const char* name;
    int32_t widthBytes, rows, heldWidth, keptWidth;
    double factor;
    int32_t newWidthBytes, newRows, finalSize, width, newWidth, outSize;
};

void PrintTo(const PlaneCase& c, std::ostream* os) { *os << c.name; }

class PlanePlan : public ::testing::TestWithParam<PlaneCase> {};

TEST_P(PlanePlan, SizesThePlaneFromItsOwnAlone) {
    const PlaneCase& c = GetParam();
    static uint8_t rows[64];
    const PlaneConversion p = PlanPlaneConversion(c.widthBytes, c.rows, c.heldWidth, c.keptWidth, c.factor,
                                                  c.factor, rows, rows + 32, false);
    EXPECT_EQ(p.newWidthBytes, c.newWidthBytes);
    EXPECT_EQ(p.newRows, c.newRows);
    EXPECT_EQ(p.finalSize, c.finalSize);
    EXPECT_EQ(p.width, c.width);
    EXPECT_EQ(p.newWidth, c.newWidth);
    EXPECT_EQ(p.outSize, c.outSize);
    EXPECT_EQ(p.borderedSize, (int64_t{c.width} + 4) * (int64_t{c.rows} + 4));
    EXPECT_FLOAT_EQ(p.stepX, static_cast<float>(1.0 / c.factor));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlanePlan,
    ::testing::Values(
        PlaneCase{"halved", 100, 64, 0, 0, 0.5, 50, 32, 50 * 32, 100, 50, 50 * 32},
        // Only the columns that reach the pitch are held and made; the
        // trace still gives the whole plane.
        PlaneCase{"held_columns", 100, 64, 40, 20, 0.5, 50, 32, 50 * 32, 40, 20, 20 * 32},
        // Held or kept widths of the whole row or more mean the whole row.
        PlaneCase{"held_whole", 100, 64, 100, 80, 0.5, 50, 32, 50 * 32, 100, 50, 50 * 32},
        PlaneCase{"up_by_one_and_a_half", 7, 10, 0, 0, 1.5, 10, 15, 150, 7, 10, 150},
        // A plane beyond 32 bits has no size to take.
        PlaneCase{"beyond_32_bits", 100000, 100000, 0, 0, 2.0, 200000, 200000, -1, 100000, 200000, -1}),
    [](const ::testing::TestParamInfo<PlaneCase>& info) { return std::string(info.param.name); });

TEST(PlanePlan, ADestinationOverlappingItsSourceIsMadeWhole) {
    static uint8_t rows[4096];
    // 8 rows of 64 samples halved: 256 bytes converted.
    EXPECT_TRUE(PlanPlaneConversion(64, 8, 0, 0, 0.5, 0.5, rows, rows + 512, false).apart);
    EXPECT_TRUE(PlanPlaneConversion(64, 8, 0, 0, 0.5, 0.5, rows + 256, rows, false).apart);
    EXPECT_FALSE(PlanPlaneConversion(64, 8, 0, 0, 0.5, 0.5, rows, rows, false).apart);
    EXPECT_FALSE(PlanPlaneConversion(64, 8, 0, 0, 0.5, 0.5, rows, rows + 511, false).apart);
}

TEST(PlanePlan, TheWayFollowsWhoMakesTheStripsAndWhatTheScheduleFound) {
    struct Case {
        bool callerMakes, callerTakesParts, windows;
        int32_t stripRows;
        PlaneWay way;
    };
    const Case cases[] = {
        {true, true, false, 0, PlaneWay::kLeftToCaller},    // the caller makes every strip
        {false, true, true, 0, PlaneWay::kLeftToCaller},    // parts the caller makes with others
        {false, false, true, 0, PlaneWay::kInParts},
        {false, true, false, 12, PlaneWay::kStripByStrip},  // one thread: strips in the cache
        {false, false, false, 12, PlaneWay::kStripByStrip},
        {false, true, false, 0, PlaneWay::kWhole},          // no windows, no strip fits
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChoosePlaneWay(c.callerMakes, c.callerTakesParts, c.windows, c.stripRows), c.way)
            << c.callerMakes << c.callerTakesParts << c.windows << " " << c.stripRows;
    }
}

}  // namespace
}  // namespace scanband
