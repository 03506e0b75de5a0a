// The deskew's cubic taps on every path the processor runs, against the
// taps summed in 32 bits: every phase's weights, rows of widths around the
// vector steps, and samples at the extremes where the 16-bit sums come
// closest to their limits.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "page/shear_kernel.h"

namespace {

using scanband::Isa;
using scanband::page::CubicTaps;
using scanband::page::CubicTapsFixed;
using scanband::page::CubicWeights;

uint8_t Exact(const uint8_t* const r[4], const int16_t w[4], size_t i) {
    int32_t sum = 2048;
    for (int k = 0; k < 4; ++k) sum += w[k] * r[k][i];
    sum >>= 12;
    return static_cast<uint8_t>(sum < 0 ? 0 : sum > 255 ? 255 : sum);
}

// Samples: random, or 255 under the positive weights and 0 under the
// negative ones (the largest sum), or the other way round (the least).
std::vector<std::vector<uint8_t>> Rows(std::mt19937& rng, size_t n, int kind, const std::vector<int32_t>& phases) {
    std::vector<std::vector<uint8_t>> rows(4, std::vector<uint8_t>(n));
    for (size_t i = 0; i < n; ++i)
        for (int k = 0; k < 4; ++k) {
            const bool positive = CubicWeights(phases[i])[k] > 0;
            rows[k][i] = kind == 0 ? static_cast<uint8_t>(rng()) : (positive == (kind == 1)) ? 255 : 0;
        }
    return rows;
}

class ShearPaths : public ::testing::TestWithParam<Isa> {};

TEST_P(ShearPaths, TapsAreTheExactSumsOnEveryPhase) {
    const Isa isa = GetParam();
    std::mt19937 rng(5);
    for (const size_t n : {1, 15, 31, 32, 33, 63, 64, 65, 97, 517})
        for (int kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE(::testing::Message() << "width " << n << " samples of kind " << kind);
            // One weight for the whole row, every phase.
            for (int32_t phase = 0; phase <= 256; ++phase) {
                const auto rows = Rows(rng, n, kind, std::vector<int32_t>(n, phase));
                const uint8_t* r[4] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
                std::vector<uint8_t> d(n + 1, 0xA5);
                CubicTapsFixed(r[0], r[1], r[2], r[3], CubicWeights(phase), d.data(), static_cast<ptrdiff_t>(n), isa);
                for (size_t i = 0; i < n; ++i) ASSERT_EQ(d[i], Exact(r, CubicWeights(phase), i)) << "phase " << phase;
                ASSERT_EQ(d[n], 0xA5) << "written past the row";
            }
            // A phase of its own for each sample.
            std::vector<int32_t> phases(n);
            for (auto& p : phases) p = static_cast<int32_t>(rng() % 257);
            std::vector<std::vector<int16_t>> w(4, std::vector<int16_t>(n));
            for (size_t i = 0; i < n; ++i)
                for (int k = 0; k < 4; ++k) w[k][i] = CubicWeights(phases[i])[k];
            const auto rows = Rows(rng, n, kind, phases);
            const uint8_t* r[4] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
            std::vector<uint8_t> d(n + 1, 0xA5);
            CubicTaps(r[0], r[1], r[2], r[3], w[0].data(), w[1].data(), w[2].data(), w[3].data(), d.data(),
                      static_cast<ptrdiff_t>(n), isa);
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(d[i], Exact(r, CubicWeights(phases[i]), i)) << "sample " << i;
            ASSERT_EQ(d[n], 0xA5) << "written past the row";
        }
}

std::vector<Isa> Paths() {
    std::vector<Isa> paths{Isa::kScalar};
    if (scanband::IsaSupported(Isa::kAvx2)) paths.push_back(Isa::kAvx2);
    return paths;
}

INSTANTIATE_TEST_SUITE_P(EveryPath, ShearPaths, ::testing::ValuesIn(Paths()),
                         [](const ::testing::TestParamInfo<Isa>& info) { return std::string(scanband::IsaName(info.param)); });

}  // namespace
