// Mirror and flip over a letter page at 600 dpi (5100 × 6600 pixels): the
// row kernels over the whole page, and the handler's operations band by
// band (64 rows, with their scratch buffers and copies), as the pipeline
// runs them.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "handler/handler.h"
#include "ops/flip_kernel.h"
#include "ops/mirror_kernel.h"

namespace {

// At 24 bits a row is 15300 bytes and the page 100,980,000.
constexpr int32_t kWidth = 5100;
constexpr int32_t kRows = 6600;
constexpr int32_t kBand = 64;

// Bytes per row, rounded up to a multiple of 4. At 1 bit, 5100 pixels take 638 bytes and so 640;
// at 8 and 24 bits the rows (5100 and 15300 bytes) are multiples of 4 already and get no padding.
int32_t Pitch(int32_t depth) {
    const int32_t rowBytes = depth == 1 ? (kWidth + 7) / 8 : kWidth * depth / 8;
    return (rowBytes + 3) / 4 * 4;
}

// Fills the rows, padding included, with a fixed pattern, the same on every run. As 131 is odd,
// the low byte goes through all 256 values before it repeats.
std::vector<uint8_t> PageBytes(int32_t depth, int32_t rows) {
    std::vector<uint8_t> page(static_cast<size_t>(Pitch(depth)) * static_cast<size_t>(rows));
    for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 131 + 7);
    return page;
}

// Times one out-of-place pass over the whole page per iteration. The kernel is a template
// parameter, so the lambdas below are called directly rather than through a function pointer.
template <typename Kernel>
void RunKernel(benchmark::State& state, int32_t depth, Kernel kernel) {
    const std::vector<uint8_t> src = PageBytes(depth, kRows);
    // Zero-filled here, so that the destination's memory is already touched when timing starts.
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        kernel(src.data(), dst.data(), Pitch(depth), kRows);
        // Together these two make the compiler treat the output as read, so it cannot drop the
        // kernel's stores.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}

// The width goes in beside the pitch, since the pitch alone does not tell where a row's pixels
// end.
void BM_MirrorRgbKernel(benchmark::State& state) {
    RunKernel(state, 24, [](const uint8_t* s, uint8_t* d, int32_t pitch, int32_t rows) {
        scanband::MirrorRgbRows(s, d, pitch, rows, kWidth, scanband::RowRest::Keep);
    });
}
void BM_MirrorGrayKernel(benchmark::State& state) {
    RunKernel(state, 8, [](const uint8_t* s, uint8_t* d, int32_t pitch, int32_t rows) {
        scanband::MirrorGrayRows(s, d, pitch, rows, kWidth);
    });
}
// 5100 pixels in 640 bytes: 20 padding bits, so every row takes the shift.
void BM_MirrorBitKernel(benchmark::State& state) {
    RunKernel(state, 1, [](const uint8_t* s, uint8_t* d, int32_t pitch, int32_t rows) {
        scanband::MirrorBitRows(s, d, pitch, rows, kWidth);
    });
}
// No width is passed: a flip reorders whole rows, so the depth only sets how long they are.
void BM_FlipKernel(benchmark::State& state) {
    RunKernel(state, 24, [](const uint8_t* s, uint8_t* d, int32_t pitch, int32_t rows) {
        scanband::FlipRows(s, d, pitch, rows);
    });
}
// The lower bound of any out-of-place pass over the page.
void BM_CopyPage(benchmark::State& state) {
    RunKernel(state, 24, [](const uint8_t* s, uint8_t* d, int32_t pitch, int32_t rows) {
        std::memcpy(d, s, static_cast<size_t>(pitch) * static_cast<size_t>(rows));
    });
}

// The handler's operation on one band at a time, all bands of the page.
template <typename Operation>
void RunBands(benchmark::State& state, int32_t depth, Operation operation) {
    // One handler serves all iterations, so its construction and the page's start stay outside the
    // timing.
    scanband::CImageProcessingHandler handler(0);
    ImageParam page;
    std::memset(&page, 0, sizeof page);
    page.lDepth = depth;
    page.lWidthPixels = kWidth;
    page.lXResolution = page.lYResolution = 600;
    // Must come before the operations: they are passed no width or depth, only the pitch, the row
    // count and the size.
    handler.SetParameter(&page, nullptr);
    // The same buffer goes into each call, so a call works on what the one before left in it.
    std::vector<uint8_t> band = PageBytes(depth, kBand);
    const int32_t pitch = Pitch(depth);
    const int32_t size = pitch * kBand;
    // Whole bands only: 6600 / 64 gives 103, which is 6592 rows.
    const int64_t bands = kRows / kBand;
    for (auto _ : state) {
        for (int64_t b = 0; b < bands; ++b) {
            if (operation(handler, band.data(), pitch, size) != 0) state.SkipWithError("failed");
        }
        benchmark::ClobberMemory();
    }
    // Counts the bytes of the bands actually run, at 24 bits 103 × 979,200 = 100,857,600 per
    // iteration, so the rate compares directly with the kernels'.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bands * size);
}

void BM_MirrorRgbBands(benchmark::State& state) {
    RunBands(state, 24, [](scanband::CImageProcessingHandler& h, uint8_t* b, int32_t pitch, int32_t size) {
        return h.Mirror(b, pitch, kBand, size);
    });
}
void BM_MirrorGrayBands(benchmark::State& state) {
    RunBands(state, 8, [](scanband::CImageProcessingHandler& h, uint8_t* b, int32_t pitch, int32_t size) {
        return h.Mirror(b, pitch, kBand, size);
    });
}
void BM_MirrorBitBands(benchmark::State& state) {
    RunBands(state, 1, [](scanband::CImageProcessingHandler& h, uint8_t* b, int32_t pitch, int32_t size) {
        return h.Mirror(b, pitch, kBand, size);
    });
}
void BM_FlipBands(benchmark::State& state) {
    RunBands(state, 24, [](scanband::CImageProcessingHandler& h, uint8_t* b, int32_t pitch, int32_t size) {
        return h.Flip(b, pitch, kBand, size);
    });
}

}  // namespace

// The plain copy is registered first, as the figure to read the others against.
BENCHMARK(BM_CopyPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MirrorRgbKernel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MirrorGrayKernel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MirrorBitKernel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlipKernel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MirrorRgbBands)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MirrorGrayBands)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MirrorBitBands)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlipBands)->Unit(benchmark::kMillisecond);
