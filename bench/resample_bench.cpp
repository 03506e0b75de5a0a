// Resolution conversion of an A4 page with photographic content (smooth
// gradients, waves and noise; the same bytes on every run):
//  - through the exports, in bands of 64 rows as a driver feeds them, at
//    300 dpi to 150 and 200 dpi, 24-bit and 8-bit, and a 600 dpi colour
//    page to 300 dpi; and converted as a whole (seamless) beside the
//    default, block by block;
//  - the bare kernel on the whole page, on each code path;
//  - the literal sample-by-sample algorithm (the tests' oracle) on one band;
//  - one memcpy of the input page, and OpenCV's cv::resize on one thread
//    (INTER_CUBIC and INTER_AREA) where OpenCV is installed, as peers.
// Every figure comes from the same process on the same input, so they
// compare as ratios. items_per_second counts output samples.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "../tests/unit/resample_oracle.h"
#include "photo_page.h"
#include "ops/resample_kernel.h"
#include "scanband/scanband.h"

#if defined(SCANBAND_BENCH_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using scanband::resample::Isa;

constexpr int32_t kBandRows = 64;


using scanband_bench::Page;
using scanband_bench::PhotoPage;

int32_t Pitch(int32_t width, int32_t channels) { return (width * channels + 3) / 4 * 4; }

// ------------------------------------------------------- through the exports

// The page (its top `pageRows` rows, 0 for all) through the exports in
// 64-row bands, converted block by block or (`flags`
// SCANBAND_OPTION_SEAMLESS) as a whole, with `threads` the page options'
// lThreads. Each call's buffer is checked against QueryBlockSizes, as a
// host sizes it.
void ConvertPageThroughExports(benchmark::State& state, int32_t depth, int32_t scanDpi, int32_t targetDpi,
                               int32_t flags, int32_t threads = 0, int32_t pageRows = 0) {
    const int32_t channels = depth / 8;
    const Page& page = PhotoPage(scanDpi, channels, pageRows);
    const double factor = static_cast<double>(targetDpi) / scanDpi;
    const int32_t newWidth = static_cast<int32_t>(page.width * factor);
    const size_t rowBytes = static_cast<size_t>(page.width) * channels;

    // The driver's band buffers, each with room for its processed band and
    // the few rows a page converted as a whole may hand over with it.
    std::vector<std::vector<uint8_t>> bands;
    for (int32_t r = 0; r < page.height; r += kBandRows) {
        const int32_t rows = page.height - r < kBandRows ? page.height - r : kBandRows;
        const size_t out = static_cast<size_t>(rows * factor + 4) * Pitch(newWidth, channels);
        bands.emplace_back(std::max(out, rows * rowBytes));
    }
    std::vector<uint8_t> end(bands.front().size());
    ImageParam param;
    std::memset(&param, 0, sizeof param);
    param.lXResolution = param.lYResolution = targetDpi;
    param.lDepth = depth;
    param.lContrast = param.lBrightness = 128;
    param.lWidthPixels = newWidth;
    param.lHeightPixels = static_cast<int32_t>(page.height * factor);
    param.lPatternMode = SCANBAND_PATTERN_CCD;
    ScanbandPageOptions options;
    std::memset(&options, 0, sizeof options);
    options.lSize = sizeof options;
    options.lFlags = flags;
    options.lThreads = threads;
    InitializeDll(0);
    SetPageOptions(&options);
    int64_t samples = 0;
    auto sized = [&](const ImageInfo& info, size_t buffer) {
        ScanbandBlockSizes sizes;
        std::memset(&sizes, 0, sizeof sizes);
        sizes.lSize = sizeof sizes;
        return QueryBlockSizes(&info, &sizes) == 0 && static_cast<size_t>(sizes.lBufferBytes) <= buffer;
    };
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t b = 0; b < bands.size(); ++b) {
            const size_t from = b * kBandRows * rowBytes;
            const size_t n = std::min(kBandRows * rowBytes, page.bytes.size() - from);
            std::memcpy(bands[b].data(), page.bytes.data() + from, n);
        }
        state.ResumeTiming();
        SetParameter(&param, nullptr);
        samples = 0;
        for (size_t b = 0; b < bands.size(); ++b) {
            ImageInfo info;
            std::memset(&info, 0, sizeof info);
            info.lXResolution = info.lYResolution = scanDpi;
            info.lTransferMethod = SCANBAND_TRANSFER_CALLBACK;
            info.lDepth = depth;
            info.lWidthPixels = page.width;
            info.lHeightPixels = std::min<int32_t>(kBandRows, page.height - static_cast<int32_t>(b) * kBandRows);
            info.lInputBufferSize = static_cast<int32_t>(info.lHeightPixels * rowBytes);
            if (!sized(info, bands[b].size()) || ProcessImage(&info, bands[b].data(), nullptr, nullptr) != 0) {
                state.SkipWithError("ProcessImage failed");
                break;
            }
            samples += static_cast<int64_t>(info.lWidthPixels) * info.lHeightPixels * channels;
        }
        // Rows still held come with the page-end call.
        ImageInfo last;
        std::memset(&last, 0, sizeof last);
        last.lTransferMethod = SCANBAND_TRANSFER_CALLBACK;
        last.lBlockKind = SCANBAND_BLOCK_PAGE_END;
        if (flags != 0 && (!sized(last, end.size()) || ProcessImage(&last, end.data(), nullptr, nullptr) != 0)) {
            state.SkipWithError("the page-end call failed");
        }
        samples += static_cast<int64_t>(last.lWidthPixels) * last.lHeightPixels * channels;
        benchmark::ClobberMemory();
    }
    TerminateDll();
    state.SetItemsProcessed(state.iterations() * samples);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.bytes.size()));
}

// Args: bits per pixel, scan dpi, target dpi.
void BM_ConvertPageThroughExports(benchmark::State& state) {
    ConvertPageThroughExports(state, static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)),
                              static_cast<int32_t>(state.range(2)), 0);
}
BENCHMARK(BM_ConvertPageThroughExports)
    ->ArgNames({"bits", "from", "to"})
    ->Args({24, 300, 150})
    ->Args({24, 300, 200})
    ->Args({8, 300, 150})
    ->Args({8, 300, 200})
    ->Args({24, 600, 300})
    ->Args({24, 300, 300})  // no conversion: what the rest of the pipeline costs
    ->Args({8, 300, 300})
    ->Unit(benchmark::kMillisecond);

// The same page converted as a whole (SCANBAND_OPTION_SEAMLESS) beside the
// default, block by block, in the same process. Args: bits per pixel, scan
// dpi, target dpi, seamless.
void BM_SeamlessConvertThroughExports(benchmark::State& state) {
    ConvertPageThroughExports(state, static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)),
                              static_cast<int32_t>(state.range(2)),
                              state.range(3) != 0 ? SCANBAND_OPTION_SEAMLESS : 0);
}
BENCHMARK(BM_SeamlessConvertThroughExports)
    ->ArgNames({"bits", "from", "to", "seamless"})
    ->Args({24, 300, 150, 0})
    ->Args({24, 300, 150, 1})
    ->Args({24, 300, 200, 0})
    ->Args({24, 300, 200, 1})
    ->Args({8, 300, 150, 0})
    ->Args({8, 300, 150, 1})
    ->Unit(benchmark::kMillisecond);

// A quarter of an A4 page at 1200 dpi (9920 x 3508, the top quarter),
// 24-bit, converted to 600 dpi with the call's work split over threads.
// Args: lThreads, seamless. Compare each thread count with lThreads 1.
void BM_ThreadsConvertThroughExports(benchmark::State& state) {
    ConvertPageThroughExports(state, 24, 1200, 600, state.range(1) != 0 ? SCANBAND_OPTION_SEAMLESS : 0,
                              static_cast<int32_t>(state.range(0)), scanband_bench::A4Height(1200) / 4);
}
BENCHMARK(BM_ThreadsConvertThroughExports)
    ->ArgNames({"threads", "seamless"})
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ------------------------------------------------------------ bare kernel

struct Planes {
    int32_t width, height;
    std::vector<std::vector<uint8_t>> bordered;
};

const Planes& BorderedPlanes(int32_t channels) {
    static std::map<int32_t, Planes> cache;
    auto it = cache.find(channels);
    if (it != cache.end()) return it->second;
    const Page& page = PhotoPage(300, channels);
    Planes p{page.width, page.height, {}};
    for (int32_t c = 0; c < channels; ++c) {
        std::vector<uint8_t> plane(static_cast<size_t>(page.width) * page.height);
        for (size_t i = 0; i < plane.size(); ++i) plane[i] = page.bytes[i * channels + c];
        std::vector<uint8_t> b(static_cast<size_t>(page.width + 4) * (page.height + 4));
        scanband::resample::BorderPlane(plane.data(), page.width, page.height, b.data());
        p.bordered.push_back(std::move(b));
    }
    return cache.emplace(channels, std::move(p)).first->second;
}

// Args: bits per pixel, target dpi, path (0 scalar, 1 SSE4.1, 2 AVX2).
void BM_KernelOnWholePage(benchmark::State& state) {
    const int32_t channels = static_cast<int32_t>(state.range(0)) / 8;
    const double factor = static_cast<double>(state.range(1)) / 300.0;
    const Isa isa = static_cast<Isa>(state.range(2));
    if (!scanband::resample::IsaSupported(isa)) {
        state.SkipWithError("path not supported here");
        return;
    }
    const Planes& planes = BorderedPlanes(channels);
    const int32_t nw = static_cast<int32_t>(std::floor(planes.width * factor));
    const int32_t nh = static_cast<int32_t>(std::floor(planes.height * factor));
    const float step = 1.0f / static_cast<float>(factor);
    std::vector<uint8_t> out(static_cast<size_t>(nw) * nh);
    // The columns planned once, as the handler plans them for a page.
    static scanband::resample::ResamplePlan plan;
    scanband::resample::PlanColumns(&plan, planes.width, nw, step, isa);
    for (auto _ : state) {
        for (int32_t c = 0; c < channels; ++c) {
            scanband::resample::ResampleBordered(planes.bordered[c].data(), planes.width,
                                                 planes.height, out.data(), nw, nh, step, step, isa,
                                                 &plan);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(scanband::resample::IsaName(isa));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(nw) * nh * channels);
}
BENCHMARK(BM_KernelOnWholePage)
    ->ArgNames({"bits", "to", "path"})
    ->ArgsProduct({{24, 8}, {150, 200}, {2, 1, 0}})
    ->Unit(benchmark::kMillisecond);

// The kernel on one band of 64 rows of the 8-bit page at 0.5, the band the
// literal algorithm below works on. Args: path.
void BM_KernelOnOneBand(benchmark::State& state) {
    const Isa isa = static_cast<Isa>(state.range(0));
    if (!scanband::resample::IsaSupported(isa)) {
        state.SkipWithError("path not supported here");
        return;
    }
    const Page& page = PhotoPage(300, 1);
    std::vector<uint8_t> bordered(static_cast<size_t>(page.width + 4) * (kBandRows + 4));
    scanband::resample::BorderPlane(page.bytes.data(), page.width, kBandRows, bordered.data());
    const int32_t nw = page.width / 2;
    const int32_t nh = kBandRows / 2;
    std::vector<uint8_t> out(static_cast<size_t>(nw) * nh);
    static scanband::resample::ResamplePlan plan;
    scanband::resample::PlanColumns(&plan, page.width, nw, 2.0f, isa);
    for (auto _ : state) {
        scanband::resample::ResampleBordered(bordered.data(), page.width, kBandRows, out.data(), nw,
                                             nh, 2.0f, 2.0f, isa, &plan);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(scanband::resample::IsaName(isa));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(nw) * nh);
}
BENCHMARK(BM_KernelOnOneBand)->ArgName("path")->Arg(2)->Arg(1)->Arg(0);

// The same band sample by sample as the algorithm reads (the tests'
// oracle); compare its items_per_second with the kernel's. Arg 0 takes the
// cube as a product in double, arg 1 with the C library's powf as the
// algorithm words it (not correctly rounded everywhere, so for timing only).
struct LibraryPowf {
    float operator()(float u) const { return std::pow(u, 3.0f); }
};
void BM_LiteralAlgorithmOnOneBand(benchmark::State& state) {
    const Page& page = PhotoPage(300, 1);
    const std::vector<uint8_t> band(page.bytes.begin(),
                                    page.bytes.begin() + static_cast<long>(page.width) * kBandRows);
    int64_t samples = 0;
    for (auto _ : state) {
        const auto o = state.range(0) == 0
                           ? scanband_test::OracleResample(band, page.width, kBandRows, 0.5, 0.5)
                           : scanband_test::OracleResample<LibraryPowf>(band, page.width, kBandRows,
                                                                        0.5, 0.5);
        samples = static_cast<int64_t>(o.samples.size());
        benchmark::DoNotOptimize(o.samples.data());
    }
    state.SetLabel(state.range(0) == 0 ? "cube as product" : "powf");
    state.SetItemsProcessed(state.iterations() * samples);
}
BENCHMARK(BM_LiteralAlgorithmOnOneBand)->ArgName("powf")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ----------------------------------------------------------------- peers

// Args: bits per pixel, scan dpi.
void BM_MemcpyOfInputPage(benchmark::State& state) {
    const Page& page = PhotoPage(static_cast<int32_t>(state.range(1)),
                                 static_cast<int32_t>(state.range(0)) / 8);
    std::vector<uint8_t> to(page.bytes.size(), 1);
    for (auto _ : state) {
        std::memcpy(to.data(), page.bytes.data(), page.bytes.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.bytes.size()));
}
BENCHMARK(BM_MemcpyOfInputPage)
    ->ArgNames({"bits", "from"})
    ->Args({24, 300})
    ->Args({8, 300})
    ->Args({24, 600})
    ->Unit(benchmark::kMillisecond);

#if defined(SCANBAND_BENCH_OPENCV)
// Args: bits per pixel, target dpi, 0 for INTER_CUBIC or 1 for INTER_AREA.
void BM_OpenCvResize(benchmark::State& state) {
    cv::setNumThreads(1);
    const int32_t channels = static_cast<int32_t>(state.range(0)) / 8;
    const double factor = static_cast<double>(state.range(1)) / 300.0;
    const Page& page = PhotoPage(300, channels);
    const cv::Mat src(page.height, page.width, channels == 3 ? CV_8UC3 : CV_8UC1,
                      const_cast<uint8_t*>(page.bytes.data()));
    const cv::Size size(static_cast<int>(page.width * factor), static_cast<int>(page.height * factor));
    const int interpolation = state.range(2) == 0 ? cv::INTER_CUBIC : cv::INTER_AREA;
    cv::Mat dst;
    for (auto _ : state) {
        cv::resize(src, dst, size, 0, 0, interpolation);
        benchmark::DoNotOptimize(dst.data);
    }
    state.SetLabel(interpolation == cv::INTER_CUBIC ? "INTER_CUBIC" : "INTER_AREA");
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(size.area()) * channels);
}
BENCHMARK(BM_OpenCvResize)
    ->ArgNames({"bits", "to", "area"})
    ->ArgsProduct({{24, 8}, {150, 200}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
#endif

}  // namespace
