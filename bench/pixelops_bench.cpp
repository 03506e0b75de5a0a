// Throughput of the tone and colour-order kernels, and of the handler
// methods around them, over one 600 dpi colour page (US Letter, 5100 by
// 6600 pixels, 24 bits). Bytes per second are those of the page.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "handler/handler.h"
#include "ops/colour_order_kernel.h"
#include "ops/tone_kernel.h"
#include "scanband/scanband.h"

namespace {

// Times the tone and colour-order kernels alone, then the handler methods around them, so that the
// two sets of figures can be set against each other. All of them draw on one pseudo-random page
// that is built on first use and then shared; the band and handler benchmarks work on a copy of
// it, because the page is const. Output buffers are allocated before the timed loop, so allocating
// them isn't measured. The registrations at the end supply the arguments that the bodies read
// through state.range.
constexpr size_t kWidth = 5100;
constexpr size_t kRows = 6600;
// 5100 x 6600 x 3 is 100,980,000 bytes, which fits an int32_t, as the casts to the handler's
// 32-bit size fields need.
constexpr size_t kPageBytes = kWidth * kRows * 3;

// A page of varied samples, the same on every run.
const std::vector<uint8_t>& Page() {
    static const std::vector<uint8_t> page = [] {
        std::vector<uint8_t> p(kPageBytes);
        uint32_t x = 12345;
        for (auto& v : p) {
            // A linear congruential step that relies on unsigned wrap-around modulo 2^32. The
            // sample is taken from the top eight bits, because the low bits of such a generator
            // repeat after short periods.
            x = x * 1103515245u + 12345u;
            v = static_cast<uint8_t>(x >> 24);
        }
        return p;
    }();
    return page;
}

// Must be called after the timed loop, when iterations() holds the full count. The product is
// formed in 64 bits: 22 iterations of 100,980,000 bytes would already overflow an int32_t.
void Report(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kPageBytes));
}

void BM_BrightnessKernel(benchmark::State& state) {
    std::vector<uint8_t> out(kPageBytes);
    scanband::ToneTable table;
    for (auto _ : state) {
        // The table is rebuilt in every iteration, so its cost is part of the figure. The level
        // 192 is the one BM_BrightnessMethod sets.
        scanband::BuildBrightnessTable(scanband::BrightnessOffset(192), table);
        scanband::ApplyToneTable(table, Page().data(), out.data(), kPageBytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    Report(state);
}

void BM_ContrastKernel(benchmark::State& state) {
    std::vector<uint8_t> out(kPageBytes);
    scanband::ToneTable table;
    for (auto _ : state) {
        scanband::BuildContrastTable(scanband::ContrastPercent(64), table);
        scanband::ApplyToneTable(table, Page().data(), out.data(), kPageBytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    Report(state);
}

void BM_CcdKernel(benchmark::State& state) {
    std::vector<uint8_t> out(kPageBytes);
    for (auto _ : state) {
        scanband::SwapOuterSamples(Page().data(), 3 * kWidth, out.data(), 3 * kWidth, kRows, kWidth,
                                   static_cast<scanband::Isa>(state.range(0)));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    Report(state);
}

// The random page serves as planar input just as well as interleaved, since only the time counts
// and not the picture. range(0) is cast to Isa without a check, so registrations must use valid
// values.
void BM_CisKernel(benchmark::State& state) {
    std::vector<uint8_t> out(kPageBytes);
    for (auto _ : state) {
        scanband::InterleavePlanes(Page().data(), 3 * kWidth, out.data(), 3 * kWidth, kRows, kWidth,
                                   static_cast<scanband::Isa>(state.range(0)));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    Report(state);
}

// The CCD swap as the stage may do it on one 64-row band of an A4 page at
// 300 dpi (which stays in the cache): into a second buffer and copied
// back, or in place. Args: path, in place.
void BM_CcdBandStage(benchmark::State& state) {
    constexpr size_t width = 2480, rows = 64, bytes = width * rows * 3;
    const auto isa = static_cast<scanband::Isa>(state.range(0));
    // band starts as the page's first 476,160 bytes, regardless of the page's wider rows. temp is
    // allocated for both variants, outside the timed loop.
    std::vector<uint8_t> band(Page().begin(), Page().begin() + bytes), temp(bytes);
    for (auto _ : state) {
        if (state.range(1)) {
            scanband::SwapOuterSamples(band.data(), 3 * width, band.data(), 3 * width, rows, width, isa);
        } else {
            scanband::SwapOuterSamples(band.data(), 3 * width, temp.data(), 3 * width, rows, width, isa);
            // Copying back leaves the result in band, where the in-place variant leaves it too, so
            // both variants do the complete job.
            std::memcpy(band.data(), temp.data(), bytes);
        }
        benchmark::DoNotOptimize(band.data());
        benchmark::ClobberMemory();
    }
    // Report would count a whole page, so the band's own size is used here.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// The CIS interleave as the stage may do it on the same band: into a
// second buffer and copied back, or row by row through a one-row scratch
// (which stays in the cache) back into the band. Args: path, by rows.
void BM_CisBandStage(benchmark::State& state) {
    constexpr size_t width = 2480, rows = 64, bytes = width * rows * 3;
    const auto isa = static_cast<scanband::Isa>(state.range(0));
    std::vector<uint8_t> band(Page().begin(), Page().begin() + bytes), temp(bytes);
    for (auto _ : state) {
        if (state.range(1)) {
            for (size_t r = 0; r < rows; ++r) {
                uint8_t* row = band.data() + r * 3 * width;
                // Interleaving a row over itself would overwrite plane samples before they are
                // read: pixel 0 fills bytes 0 to 2 but needs the samples at 0, 2480 and 4960.
                // Hence the row is copied out first; only temp's first 7440 bytes are used here.
                std::memcpy(temp.data(), row, 3 * width);
                scanband::InterleavePlanes(temp.data(), 3 * width, row, 3 * width, 1, width, isa);
            }
        } else {
            scanband::InterleavePlanes(band.data(), 3 * width, temp.data(), 3 * width, rows, width, isa);
            std::memcpy(band.data(), temp.data(), bytes);
        }
        benchmark::DoNotOptimize(band.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// The handler methods, with their scratch buffer and copies, tracing off.
class Handler {
public:
    explicit Handler(int32_t pattern, int32_t brightness = 128, int32_t contrast = 128)
        : handler_(0), block_(Page()) {
        // Both structures are zeroed first, so each field not set below is 0. Resolution, depth
        // and width get the same values in the parameter and in the block description.
        ImageParam p;
        std::memset(&p, 0, sizeof p);
        p.lXResolution = p.lYResolution = 600;
        p.lDepth = 24;
        p.lWidthPixels = static_cast<int32_t>(kWidth);
        p.lBrightness = brightness;
        p.lContrast = contrast;
        p.lPatternMode = pattern;
        handler_.SetParameter(&p, nullptr);
        std::memset(&info_, 0, sizeof info_);
        info_.lXResolution = info_.lYResolution = 600;
        info_.lDepth = 24;
        info_.lWidthPixels = static_cast<int32_t>(kWidth);
        info_.lHeightPixels = static_cast<int32_t>(kRows);
        info_.lInputBufferSize = static_cast<int32_t>(kPageBytes);
        out_.resize(kPageBytes);
    }
    scanband::CImageProcessingHandler handler_;
    ImageInfo info_;
    std::vector<uint8_t> block_;
    std::vector<uint8_t> out_;
};

void BM_BrightnessMethod(benchmark::State& state) {
    Handler h(SCANBAND_PATTERN_CCD, 192);
    for (auto _ : state) {
        h.handler_.Brightness(&h.info_, h.block_.data(), h.out_.data());
        benchmark::ClobberMemory();
    }
    Report(state);
}

void BM_ContrastMethod(benchmark::State& state) {
    Handler h(SCANBAND_PATTERN_CCD, 128, 64);
    for (auto _ : state) {
        h.handler_.Contrast(&h.info_, h.block_.data());
        benchmark::ClobberMemory();
    }
    Report(state);
}

void BM_SwapBuffer24(benchmark::State& state) {
    Handler h(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        h.handler_.SwapBuffer24(&h.info_, h.block_.data(), static_cast<int32_t>(kWidth * 3));
        benchmark::ClobberMemory();
    }
    Report(state);
}

}  // namespace

BENCHMARK(BM_BrightnessKernel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContrastKernel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CcdKernel)->ArgName("path")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CisKernel)->ArgName("path")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
// ArgsProduct runs both variants on each of the three paths, six runs in all.
BENCHMARK(BM_CisBandStage)
    ->ArgNames({"path", "byrows"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CcdBandStage)
    ->ArgNames({"path", "inplace"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BrightnessMethod)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContrastMethod)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwapBuffer24)
    ->Arg(SCANBAND_PATTERN_CCD)
    ->Arg(SCANBAND_PATTERN_CIS)
    ->ArgName("pattern")
    ->Unit(benchmark::kMillisecond);
