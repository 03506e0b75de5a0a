// Bi-level pages from an A4 page at 300 dpi (2480 × 3508 samples, rows of
// 2496 samples as threshold mode pads them): the fixed level, error
// diffusion and the contrast threshold as kernels over the whole page, and
// each method through the exports in 64-row bands as a driver feeds them
// (the fixed level is the figure the others are held to). The page is half photograph
// (gradients, waves, noise) and half dark text on a gradient, the same
// bytes on every run. Bytes per second are those of the 8-bit page. The
// kernels take the path the library takes: SCANBAND_ISA=sse2, sse41 or
// scalar measures those loops; the contrast threshold's kernels
// run on each path in turn, beside the fixed level and OpenCV's mean
// window of the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ops/binarize_kernel.h"
#include "ops/contrast_threshold_kernel.h"
#include "ops/threshold_kernel.h"
#include "scanband/scanband.h"
#include "support/contrast_stream.h"

#ifdef SCANBAND_BENCH_OPENCV
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr int32_t kWidth = 2480;
constexpr int32_t kRows = 3508;
constexpr int32_t kPitch = (kWidth + 31) / 32 * 32;
constexpr size_t kBitRow = kPitch / 8;
constexpr int32_t kBandRows = 64;

const std::vector<uint8_t>& Samples() {
    static const std::vector<uint8_t> page = [] {
        std::vector<uint8_t> p(static_cast<size_t>(kPitch) * kRows, 0);
        uint32_t noise = 12345;
        for (int32_t y = 0; y < kRows; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                noise = noise * 1664525u + 1013904223u;
                double v;
                if (y < kRows / 2) {
                    v = 30.0 + 150.0 * x / kWidth + 40.0 * y / kRows + 35.0 * std::sin(x * 0.013) * std::cos(y * 0.021) +
                        static_cast<double>(noise >> 27) - 16.0;
                } else {
                    const bool ink = (y % 36 < 28) && (x % 20 < 3 || y % 36 < 3);
                    v = ink ? 10.0 + (noise >> 26) : 120.0 + 110.0 * x / kWidth + static_cast<double>(noise >> 29);
                }
                p[static_cast<size_t>(y) * kPitch + x] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
            }
        return p;
    }();
    return page;
}

void Report(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Samples().size()));
}

void BM_FixedLevelKernel(benchmark::State& state) {
    std::vector<uint8_t> bits(kBitRow * kRows);
    Samples();
    for (auto _ : state) {
        scanband::PackAtLevel(Samples().data(), bits.data(), bits.size(), 170);
        benchmark::DoNotOptimize(bits.data());
        benchmark::ClobberMemory();
    }
    Report(state);
}

void BM_DiffusionKernel(benchmark::State& state) {
    std::vector<uint8_t> bits(kBitRow * kRows);
    std::vector<int32_t> error(scanband::DiffusionErrorLength(kWidth));
    for (auto _ : state) {
        std::fill(error.begin(), error.end(), 0);
        scanband::DiffuseRows(Samples().data(), kPitch, kRows, error.data(), kWidth, kPitch, 170, 0, bits.data(),
                              kBitRow);
        benchmark::DoNotOptimize(bits.data());
        benchmark::ClobberMemory();
    }
    Report(state);
}

// The contrast threshold's row driver, as the dynamic method's stage runs
// it, in the driver's 64-row bands, with the page's held rows and its
// histogram, one thread. Arg: the path (0 plain, 1 SSE4.1, 2 AVX2, 3 SSE2),
// capped at what the processor runs.
void BM_ContrastThresholdKernels(benchmark::State& state) {
    const scanband::Isa isa = scanband::BestIsaUpTo(static_cast<scanband::Isa>(state.range(0)));
    if (isa != static_cast<scanband::Isa>(state.range(0))) {
        state.SkipWithError("the processor does not run this path");
        return;
    }
    Samples();
    for (auto _ : state) {
        scanband_test::ContrastStream stream(kWidth, kPitch, 300, 300, kRows, 170, isa);
        for (int32_t y = 0; y < kRows; y += kBandRows)
            stream.Give(Samples().data() + static_cast<size_t>(y) * kPitch, std::min(kBandRows, kRows - y));
        benchmark::DoNotOptimize(stream.Bits().data());
        benchmark::ClobberMemory();
    }
    Report(state);
}

// The same row driver with a worker pool of `threads` threads (the
// caller's among them), in 64-row bands: the stages' split alone, without
// the rest of the block path.
void BM_ContrastThresholdThreads(benchmark::State& state) {
    const int32_t threads = static_cast<int32_t>(state.range(0));
    scanband::WorkerPool pool;
    pool.SetThreads(threads);
    std::vector<uint8_t> bits(kBitRow * kRows);
    Samples();
    for (auto _ : state) {
        scanband::ThresholdRows rows;
        if (!rows.Start(scanband::ThresholdRows::Method::kContrast, kWidth, kPitch, 300, 300, kRows,
                        scanband::BestIsa(), threads)) {
            state.SkipWithError("the contrast threshold refused the page");
            break;
        }
        size_t made = 0;
        for (int32_t y = 0; y < kRows; y += kBandRows) {
            const int32_t count = std::min(kBandRows, kRows - y);
            made += static_cast<size_t>(rows.Add(Samples().data() + static_cast<size_t>(y) * kPitch, count, false, 170,
                                                 bits.data() + made * kBitRow, &pool));
        }
        benchmark::DoNotOptimize(bits.data());
        benchmark::ClobberMemory();
    }
    Report(state);
}

// Otsu's level from the whole page's histogram, and the page packed at it.
void BM_OtsuLevelKernels(benchmark::State& state) {
    std::vector<uint8_t> bits(kBitRow * kRows);
    for (auto _ : state) {
        uint32_t histogram[256] = {};
        for (int32_t y = 0; y < kRows; ++y)
            scanband::ContrastHistogramAdd(Samples().data() + static_cast<size_t>(y) * kPitch, kWidth, histogram);
        scanband::PackAtLevel(Samples().data(), bits.data(), bits.size(),
                              scanband::OtsuLevel(histogram, scanband::kContrastLeast));
        benchmark::DoNotOptimize(bits.data());
        benchmark::ClobberMemory();
    }
    Report(state);
}

#ifdef SCANBAND_BENCH_OPENCV
// OpenCV's adaptive threshold over the dynamic threshold's window (37
// pixels at 300 dpi), one thread, the peer the dynamic methods are held to.
void BM_OpenCvAdaptiveThreshold(benchmark::State& state) {
    cv::setNumThreads(1);
    const cv::Mat page(kRows, kWidth, CV_8U, const_cast<uint8_t*>(Samples().data()), kPitch);
    cv::Mat out;
    const int kind = state.range(0) == 0 ? cv::ADAPTIVE_THRESH_MEAN_C : cv::ADAPTIVE_THRESH_GAUSSIAN_C;
    for (auto _ : state) {
        cv::adaptiveThreshold(page, out, 255, kind, cv::THRESH_BINARY, 37, 10);
        benchmark::DoNotOptimize(out.data);
        benchmark::ClobberMemory();
    }
    Report(state);
}
#endif

// Args: the method (SCANBAND_BINARIZE_FIXED, _DYNAMIC, _DIFFUSION,
// _AUTOMATIC), and the threads of the page's options (lThreads; 1 is the
// caller's alone).
void BM_BinarizeThroughExports(benchmark::State& state) {
    ScanbandPageOptions options{};
    options.lSize = sizeof options;
    options.lBinarization = static_cast<int32_t>(state.range(0));
    options.lThreads = static_cast<int32_t>(state.range(1));
    // Each band's buffer has room for the rows a method that holds them
    // may hand out with it (the automatic level: the whole page).
    std::vector<std::vector<uint8_t>> bands;
    std::vector<int32_t> bandRows;
    for (int32_t r = 0; r < kRows; r += kBandRows) {
        bandRows.push_back(std::min(kBandRows, kRows - r));
        bands.emplace_back(std::max(static_cast<size_t>(bandRows.back()) * kPitch, kRows * kBitRow));
    }
    ImageParam param;
    std::memset(&param, 0, sizeof param);
    param.lXResolution = param.lYResolution = 300;
    param.lDepth = 1;
    param.lContrast = param.lBrightness = 128;
    param.lWidthPixels = kWidth;
    param.lHeightPixels = kRows;
    param.lPatternMode = SCANBAND_PATTERN_CCD;
    InitializeDll(0);
    SetPageOptions(&options);
    for (auto _ : state) {
        state.PauseTiming();
        // The driver's bands hold the scan's rows of kWidth samples.
        for (size_t b = 0; b < bands.size(); ++b) {
            const int32_t rows = bandRows[b];
            for (int32_t r = 0; r < rows; ++r)
                std::memcpy(bands[b].data() + static_cast<size_t>(r) * kWidth,
                            Samples().data() + (b * kBandRows + r) * static_cast<size_t>(kPitch), kWidth);
        }
        state.ResumeTiming();
        SetParameter(&param, nullptr);
        for (size_t b = 0; b < bands.size(); ++b) {
            ImageInfo info;
            std::memset(&info, 0, sizeof info);
            info.lXResolution = info.lYResolution = 300;
            info.lTransferMethod = SCANBAND_TRANSFER_CALLBACK;
            info.lDepth = 8;
            info.lWidthPixels = kWidth;
            info.lHeightPixels = bandRows[b];
            info.lInputBufferSize = info.lHeightPixels * kWidth;
            if (ProcessImage(&info, bands[b].data(), nullptr, nullptr) != 0) {
                state.SkipWithError("ProcessImage failed");
                break;
            }
        }
        benchmark::ClobberMemory();
    }
    TerminateDll();
    Report(state);
}

}  // namespace

BENCHMARK(BM_FixedLevelKernel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffusionKernel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContrastThresholdKernels)->ArgName("path")->Arg(0)->Arg(3)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContrastThresholdThreads)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OtsuLevelKernels)->Unit(benchmark::kMillisecond);
#ifdef SCANBAND_BENCH_OPENCV
BENCHMARK(BM_OpenCvAdaptiveThreshold)->ArgName("gaussian")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(BM_BinarizeThroughExports)
    ->ArgNames({"method", "threads"})
    ->ArgsProduct({{SCANBAND_BINARIZE_FIXED, SCANBAND_BINARIZE_DYNAMIC, SCANBAND_BINARIZE_DIFFUSION,
                    SCANBAND_BINARIZE_AUTOMATIC},
                   {1}})
    ->ArgsProduct({{SCANBAND_BINARIZE_FIXED, SCANBAND_BINARIZE_DYNAMIC}, {2, 4, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
