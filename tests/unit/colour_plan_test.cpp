// The plan of a colour block's conversion: the sizes of its planes, the
// columns held and made, and whether strips can take the planes' geometry,
// from the block's sizes alone.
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

}  // namespace
}  // namespace scanband
