// The resampling kernel: the cube, the worked values, and byte identity of
// every code path with a literal sample-by-sample reading of the algorithm.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ops/resample_kernel.h"
#include "unit/resample_oracle.h"

namespace scanband_test {

namespace {

using scanband::resample::Isa;

std::vector<Isa> SupportedIsas() {
    std::vector<Isa> out;
    for (Isa isa : {Isa::kScalar, Isa::kSse41, Isa::kAvx2})
        if (scanband::resample::IsaSupported(isa)) out.push_back(isa);
    return out;
}

// The library's resampler on a plain plane: border, then the kernel, with
// the columns planned as the handler plans them (one plan kept from call to
// call and planned again when the geometry changes).
std::vector<uint8_t> Production(const std::vector<uint8_t>& plane, int32_t w, int32_t h,
                                double factorX, double factorY, Isa isa) {
    const int32_t nw = static_cast<int32_t>(std::floor(w * factorX));
    const int32_t nh = static_cast<int32_t>(std::floor(h * factorY));
    std::vector<uint8_t> bordered(static_cast<size_t>(w + 4) * (h + 4));
    scanband::resample::BorderPlane(plane.data(), w, h, bordered.data());
    // One guard byte past the end catches a write beyond the plane.
    std::vector<uint8_t> out(static_cast<size_t>(nw) * nh + 1, 0xA5);
    static scanband::resample::ResamplePlan plan;
    const float stepX = 1.0f / static_cast<float>(factorX);
    scanband::resample::PlanColumns(&plan, w, nw, stepX, isa);
    scanband::resample::ResampleBordered(bordered.data(), w, h, out.data(), nw, nh, stepX,
                                         1.0f / static_cast<float>(factorY), isa, &plan);
    EXPECT_EQ(out.back(), 0xA5) << "written past the output plane";
    out.pop_back();
    return out;
}

// SCANBAND_ISA caps the path; a path the processor lacks falls to the next
// one it has, and a name the library does not know changes nothing.
TEST(VectorPathChoice, EnvironmentCapsThePath) {
    using scanband::BestIsaUpTo;
    using scanband::IsaCap;
    EXPECT_EQ(IsaCap(nullptr), Isa::kAvx2);
    EXPECT_EQ(IsaCap("avx512"), Isa::kAvx2);
    EXPECT_EQ(IsaCap("scalar"), Isa::kScalar);
    EXPECT_EQ(IsaCap("sse41"), Isa::kSse41);
    EXPECT_EQ(IsaCap("sse2"), Isa::kSse2);
    EXPECT_EQ(IsaCap("avx2"), Isa::kAvx2);
    EXPECT_EQ(BestIsaUpTo(Isa::kScalar), Isa::kScalar);
    const Isa best = BestIsaUpTo(Isa::kAvx2);
    EXPECT_TRUE(scanband::IsaSupported(best));
    const Isa sse2 = scanband::IsaSupported(Isa::kSse2) ? Isa::kSse2 : Isa::kScalar;
    EXPECT_EQ(BestIsaUpTo(Isa::kSse2), sse2);
    EXPECT_EQ(BestIsaUpTo(Isa::kSse41), scanband::IsaSupported(Isa::kSse41) ? Isa::kSse41 : sse2);
    EXPECT_EQ(scanband::BestIsa(), BestIsaUpTo(IsaCap(std::getenv("SCANBAND_ISA"))));
}

// The cube must be the correctly rounded one, checked in exact integer
// arithmetic: u = M x 2^E with M < 2^24, so u^3 = M^3 x 2^3E exactly.
TEST(ResampleCube, IsCorrectlyRoundedOverTheKernelsRange) {
#if defined(__SIZEOF_INT128__)
    using u128 = unsigned __int128;
    uint32_t lo, hi;
    float from = std::ldexp(1.0f, -40), to = 4.0f;
    std::memcpy(&lo, &from, 4);
    std::memcpy(&hi, &to, 4);
    long checked = 0;
    for (uint64_t bits = lo; bits <= hi; bits += 997) {
        const uint32_t b32 = static_cast<uint32_t>(bits);
        float u;
        std::memcpy(&u, &b32, 4);
        int ex = 0;
        const double fr = std::frexp(static_cast<double>(u), &ex);
        const uint64_t mant = static_cast<uint64_t>(std::ldexp(fr, 24));
        const int e2 = ex - 24;
        const u128 cube = static_cast<u128>(mant) * mant * mant;
        int length = 0;
        while ((cube >> length) != 0) ++length;
        int shift = length - 24;
        u128 q = cube >> shift;
        const u128 rem = cube - (q << shift);
        const u128 half = static_cast<u128>(1) << (shift - 1);
        if (rem > half || (rem == half && (q & 1))) ++q;
        const float want = static_cast<float>(std::ldexp(static_cast<double>(q), shift + 3 * e2));
        ASSERT_EQ(scanband::resample::Cube(u), want) << "u = " << u;
        ++checked;
    }
    EXPECT_GT(checked, 300000);
#else
    GTEST_SKIP() << "needs 128-bit integers";
#endif
}

struct WorkedCase {
    const char* name;
    int32_t width, height;
    std::vector<uint8_t> plane;
    double factor;
    int32_t newWidth, newHeight;
    std::vector<uint8_t> expected;
};

std::vector<WorkedCase> WorkedCases() {
    std::vector<WorkedCase> cases = {
        {"factor 1 is a 1-4-1 blur", 6, 1, {0, 0, 0, 255, 255, 255}, 1.0, 6, 1,
         {0, 0, 42, 212, 254, 254}},
        {"factor 2, two rows of eight", 4, 1, {0, 0, 255, 255}, 2.0, 8, 2,
         {0, 5, 42, 127, 212, 249, 254, 255, 0, 5, 42, 127, 212, 249, 255, 255}},
    };
    // Flat planes at 0.5: single precision loses a level on some of them.
    const struct { uint8_t in, out; } flats[] = {{255, 254}, {3, 2}, {6, 5}, {12, 11},
                                                 {24, 23},   {39, 38}, {100, 100}};
    for (const auto& f : flats) {
        cases.push_back({"flat plane at 0.5", 10, 6, std::vector<uint8_t>(60, f.in), 0.5, 5, 3,
                         std::vector<uint8_t>(15, f.out)});
    }
    return cases;
}

TEST(ResampleKernel, WorkedValuesOnEveryPath) {
    for (const WorkedCase& c : WorkedCases()) {
        const OraclePlane o = OracleResample(c.plane, c.width, c.height, c.factor, c.factor);
        EXPECT_EQ(o.samples, c.expected) << "oracle: " << c.name;
        for (Isa isa : SupportedIsas()) {
            EXPECT_EQ(Production(c.plane, c.width, c.height, c.factor, c.factor, isa), c.expected)
                << c.name << " (" << int(c.expected[0]) << ") on " << scanband::resample::IsaName(isa);
        }
    }
}

// The sum falls just below 0 when a nearly-zero negative weight meets a
// bright row next to black ones; the sample is 0, never wrapped to 255.
TEST(ResampleKernel, ASumJustBelowZeroGivesZero) {
    const double factor = 0.24;
    const float step = 1.0f / static_cast<float>(factor);
    const int32_t h = 1100;  // the first such row at 0.24 reads source row 1025
    int32_t row = -1, e = 0;
    for (int32_t j = 0; j < static_cast<int32_t>(std::floor(h * factor)); ++j) {
        const float y = static_cast<float>(j) * step;
        const float f = y - std::floor(y);
        e = static_cast<int32_t>(std::floor(y));
        if (OracleR(2.0f - f) < 0.0f && e + 2 < h) {
            row = j;
            break;
        }
    }
    ASSERT_GE(row, 0) << "no output row just past a source row";
    const int32_t w = 10;
    std::vector<uint8_t> plane(static_cast<size_t>(w) * h, 0);
    for (int32_t i = 0; i < w; ++i) plane[(e + 2) * w + i] = 255;
    const OraclePlane o = OracleResample(plane, w, h, factor, factor);
    for (int32_t k = 0; k < o.width; ++k) {
        ASSERT_EQ(o.floored[row * o.width + k], -1) << "the sum is not below 0 here";
    }
    for (Isa isa : SupportedIsas()) {
        const std::vector<uint8_t> out = Production(plane, w, h, factor, factor, isa);
        EXPECT_EQ(out, o.samples) << scanband::resample::IsaName(isa);
        for (int32_t k = 0; k < o.width; ++k) EXPECT_EQ(out[row * o.width + k], 0);
    }
}

// Randomised planes of many shapes, at the factors drivers use and a few
// awkward ones, on every path this processor runs.
TEST(ResampleKernel, EveryPathMatchesTheLiteralAlgorithm) {
    const double factors[] = {0.5, 2.0 / 3.0, 1.0, 1.5, 2.0, 0.24};
    const struct { int32_t w, h; } shapes[] = {
        {1, 1}, {1, 9}, {13, 1}, {2, 3}, {7, 5}, {9, 17}, {31, 4}, {33, 12}, {257, 6}, {301, 37}, {120, 211}, {6, 1300},
    };
    std::mt19937 rng(20240611);
    const std::vector<Isa> isas = SupportedIsas();
    long compared = 0;
    for (const auto& shape : shapes) {
        for (int content = 0; content < 2; ++content) {
            std::vector<uint8_t> plane(static_cast<size_t>(shape.w) * shape.h);
            if (content == 0) {
                for (auto& v : plane) v = static_cast<uint8_t>(rng());
            } else {
                // Hard edges of black and white: the sums land near 0 and
                // 255, where any change of order shows.
                for (auto& v : plane) v = (rng() & 3) == 0 ? 255 : 0;
            }
            for (double factor : factors) {
                const OraclePlane o = OracleResample(plane, shape.w, shape.h, factor, factor);
                for (Isa isa : isas) {
                    const std::vector<uint8_t> out =
                        Production(plane, shape.w, shape.h, factor, factor, isa);
                    ASSERT_EQ(out, o.samples) << shape.w << " x " << shape.h << " at " << factor
                                              << " on " << scanband::resample::IsaName(isa);
                    compared += static_cast<long>(out.size());
                }
            }
        }
    }
    EXPECT_GT(compared, 100000);
}

// Column plans are kept from call to call for the same geometry; planes of
// one width at nearby factors (22 columns either way) must not share them.
TEST(ResampleKernel, PlansOfOneGeometryServeNoOther) {
    std::mt19937 rng(11);
    std::vector<uint8_t> plane(45 * 9);
    for (auto& v : plane) v = static_cast<uint8_t>(rng());
    for (Isa isa : SupportedIsas()) {
        for (double factor : {0.5, 0.49, 0.5, 0.499}) {
            const OraclePlane o = OracleResample(plane, 45, 9, factor, factor);
            ASSERT_EQ(o.width, 22);
            EXPECT_EQ(Production(plane, 45, 9, factor, factor, isa), o.samples)
                << factor << " on " << scanband::resample::IsaName(isa);
        }
    }
}

// Unequal factors: columns and rows step by their own factors, and every
// read stays in the plane even where rows run out before columns.
TEST(ResampleKernel, UnequalFactorsMatchTheLiteralAlgorithm) {
    const struct { double fx, fy; } pairs[] = {{0.5, 1.0}, {2.0, 0.5}, {1.0, 1.7}, {0.24, 2.0}};
    std::mt19937 rng(7);
    std::vector<uint8_t> plane(45 * 19);
    for (auto& v : plane) v = static_cast<uint8_t>(rng());
    for (const auto& p : pairs) {
        const OraclePlane o = OracleResample(plane, 45, 19, p.fx, p.fy);
        for (Isa isa : SupportedIsas()) {
            EXPECT_EQ(Production(plane, 45, 19, p.fx, p.fy, isa), o.samples)
                << p.fx << " x " << p.fy << " on " << scanband::resample::IsaName(isa);
        }
    }
}

// Any run of output rows made from a window of source rows that holds what
// they read is the run of rows the whole plane gives: the border stands in
// for rows before the first and after the last only at the plane's edges.
TEST(ResampleKernel, RowsFromAWindowAreTheWholePlanesRows) {
    const double factors[] = {0.25, 0.5, 2.0 / 3.0, 1.0, 1.5, 2.0};
    std::mt19937 rng(5150);
    const int32_t w = 37, h = 53;
    std::vector<uint8_t> plane(static_cast<size_t>(w) * h);
    for (auto& v : plane) v = static_cast<uint8_t>(rng());
    for (double factor : factors) {
        const OraclePlane o = OracleResample(plane, w, h, factor, factor);
        const float step = 1.0f / static_cast<float>(factor);
        for (Isa isa : SupportedIsas()) {
            for (int trial = 0; trial < 40; ++trial) {
                const int32_t first = static_cast<int32_t>(rng() % o.height);
                const int32_t count = 1 + static_cast<int32_t>(rng() % (o.height - first));
                // The source rows those output rows read, held in the plane.
                auto held = [&](int32_t j) {
                    const int32_t e = static_cast<int32_t>(std::floor(static_cast<float>(j) * step));
                    return e < h - 1 ? e : h - 1;
                };
                const int32_t from = held(first) - 1;
                const int32_t to = held(first + count - 1) + 2;
                const int32_t lo = from < 0 ? 0 : from;
                const int32_t hi = to > h - 1 ? h - 1 : to;
                const int32_t rows = hi - lo + 1;
                // The window: its rows bordered, with edge copies only where
                // the plane itself ends.
                std::vector<uint8_t> window(static_cast<size_t>(w + 4) * (rows + 4));
                for (int32_t b = 0; b < rows + 4; ++b) {
                    int32_t r = lo + b - 2;
                    r = r < 0 ? 0 : r > h - 1 ? h - 1 : r;
                    uint8_t* out = window.data() + static_cast<size_t>(b) * (w + 4);
                    const uint8_t* in = plane.data() + static_cast<size_t>(r) * w;
                    std::memcpy(out + 2, in, w);
                    out[0] = out[1] = in[0];
                    out[w + 2] = out[w + 3] = in[w - 1];
                }
                std::vector<uint8_t> out(static_cast<size_t>(o.width) * count + 1, 0xA5);
                static scanband::resample::ResamplePlan plan;
                scanband::resample::PlanColumns(&plan, w, o.width, step, isa);
                scanband::resample::ResampleWindow(window.data(), w, h, lo, rows, out.data(),
                                                   o.width, first, count, step, step, isa, &plan);
                ASSERT_EQ(out.back(), 0xA5) << "written past the rows asked for";
                out.pop_back();
                const std::vector<uint8_t> expected(
                    o.samples.begin() + static_cast<ptrdiff_t>(first) * o.width,
                    o.samples.begin() + static_cast<ptrdiff_t>(first + count) * o.width);
                ASSERT_EQ(out, expected) << "rows " << first << " to " << first + count - 1
                                         << " at " << factor << " on "
                                         << scanband::resample::IsaName(isa);
            }
        }
    }
}

// A plan is only a shortcut: the kernel gives the same bytes with the
// plan of its columns, with none, with a plan of other columns (which it
// must not use) and for columns too many for a plan (which it plans tile by
// tile).
TEST(ResamplePlan, GivesTheBytesOfPlanningOnTheWay) {
    using scanband::resample::PlanColumns;
    using scanband::resample::ResamplePlan;
    std::mt19937 rng(7);
    for (Isa isa : SupportedIsas()) {
        for (const int32_t w : {37, 300, 8000}) {
            const int32_t h = 9;
            std::vector<uint8_t> plane(static_cast<size_t>(w) * h);
            for (auto& v : plane) v = static_cast<uint8_t>(rng());
            std::vector<uint8_t> bordered(static_cast<size_t>(w + 4) * (h + 4));
            scanband::resample::BorderPlane(plane.data(), w, h, bordered.data());
            const int32_t nw = w * 2 / 3, nh = h * 2 / 3;
            const float step = 1.5f;
            auto run = [&](const ResamplePlan* plan) {
                std::vector<uint8_t> out(static_cast<size_t>(nw) * nh);
                scanband::resample::ResampleBordered(bordered.data(), w, h, out.data(), nw, nh, step,
                                                     step, isa, plan);
                return out;
            };
            const std::vector<uint8_t> unplanned = run(nullptr);
            ResamplePlan own, other;
            const bool fits = nw <= ResamplePlan::kTiles * 256;
            EXPECT_EQ(PlanColumns(&own, w, nw, step, isa), fits) << w;
            EXPECT_EQ(PlanColumns(&other, w, nw, 1.25f, isa), fits) << w;
            EXPECT_EQ(run(&own), unplanned) << w << " on " << scanband::resample::IsaName(isa);
            EXPECT_EQ(run(&other), unplanned) << w << " on " << scanband::resample::IsaName(isa);
        }
    }
}

}  // namespace
}  // namespace scanband_test
