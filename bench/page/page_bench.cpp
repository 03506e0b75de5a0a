// The page layer against leptonica's skew finder and deskew, on the same
// A4 300 dpi gray page of text skewed by 2.3 degrees (drawn with OpenCV, as
// the page tests draw theirs).
#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>

#include <chrono>
#include <vector>

#include "handler/workers.h"
#include "page/analyze.h"
#include "page/page_maker.h"

namespace {

using scanband_page_test::MakePage;
using scanband_page_test::PageOf;
using scanband_page_test::SheetDrawing;

struct Pages {
    cv::Mat gray, colour;
    PIX* pix = nullptr;
    Pages() {
        SheetDrawing s;
        s.angle = 2.3;
        s.background = 40;
        s.noise = 2;
        s.lines = 40;
        gray = MakePage(s).image;
        cv::cvtColor(gray, colour, cv::COLOR_GRAY2BGR);
        pix = pixCreate(gray.cols, gray.rows, 8);
        l_uint32* data = pixGetData(pix);
        const l_int32 wpl = pixGetWpl(pix);
        for (int y = 0; y < gray.rows; ++y)
            for (int x = 0; x < gray.cols; ++x) SET_DATA_BYTE(data + y * wpl, x, gray.at<uint8_t>(y, x));
    }
};

const Pages& Page() {
    static const Pages pages;
    return pages;
}

void BM_AnalyzePage(benchmark::State& state) {
    const cv::Mat& m = state.range(0) == 24 ? Page().colour : Page().gray;
    const ScanbandPage page = PageOf(m, 300);
    for (auto _ : state) {
        ScanbandPageFacts f{};
        f.lSize = sizeof f;
        if (AnalyzePage(&page, m.data, &f) != 0) state.SkipWithError("AnalyzePage failed");
        benchmark::DoNotOptimize(f);
    }
}
BENCHMARK(BM_AnalyzePage)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

// The analysis itself over a worker pool, as FinishPage runs it (the
// page's reduction, then every fact; the colour class too with
// range(2)): range(0) the depth, range(1) the threads. The pool is made
// once, so that only the analysis is timed, not starting its threads.
void BM_Analysis(benchmark::State& state) {
    const cv::Mat& m = state.range(0) == 24 ? Page().colour : Page().gray;
    scanband::page::SourcePage src;
    src.base = m.data;
    src.stride = static_cast<ptrdiff_t>(m.step);
    src.width = m.cols;
    src.height = m.rows;
    src.depth = static_cast<int32_t>(state.range(0));
    scanband::WorkerPool pool;
    pool.SetThreads(static_cast<int32_t>(state.range(1)));
    const bool colourClass = state.range(2) != 0;
    for (auto _ : state) {
        scanband::page::Reduced reduced;
        scanband::page::Analysis a;
        if (!scanband::page::Reduce(src, &reduced, &pool) ||
            !scanband::page::AnalyzeReduced(reduced, src.width, src.height, &a, &pool, colourClass))
            state.SkipWithError("analysis failed");
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK(BM_Analysis)->Args({8, 1, 1})->Args({8, 4, 1})->Args({24, 1, 1})->Args({24, 4, 1})
    ->Args({8, 1, 0})->Args({8, 4, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

// FinishPage's two calls, sizing and writing, as a host makes them (or,
// with `once`, the writing call alone into a buffer of the uncut page).
// `analyze`: AnalyzePage first; `handFacts`: its facts go to both calls
// (FinishAnalyzedPage), as the tool does.
void Finish(benchmark::State& state, const cv::Mat& m, ScanbandFinishOptions o, bool analyze, bool once = false,
            bool handFacts = false) {
    const ScanbandPage page = PageOf(m, 300);
    std::vector<uint8_t> out(once ? m.total() * m.elemSize() + 4 * static_cast<size_t>(m.rows) : 0);
    for (auto _ : state) {
        if (once) {
            ScanbandPage fin{};
            fin.lSize = sizeof fin;
            if (FinishPage(&page, m.data, &o, &fin, out.data()) != 0) state.SkipWithError("FinishPage failed");
            benchmark::DoNotOptimize(out.data());
            continue;
        }
        ScanbandPageFacts f{};
        f.lSize = sizeof f;
        if (analyze && AnalyzePage(&page, m.data, &f) != 0) state.SkipWithError("AnalyzePage failed");
        auto finish = [&](ScanbandPage* fin, uint8_t* pixels) {
            return handFacts ? FinishAnalyzedPage(&page, m.data, &f, &o, fin, pixels)
                             : FinishPage(&page, m.data, &o, fin, pixels);
        };
        ScanbandPage fin{};
        fin.lSize = sizeof fin;
        if (finish(&fin, nullptr) != 0) state.SkipWithError("sizing failed");
        out.resize(static_cast<size_t>(fin.lPitch) * fin.lHeightPixels);
        if (finish(&fin, out.data()) != 0) state.SkipWithError("FinishPage failed");
        benchmark::DoNotOptimize(out.data());
    }
}

// Deskew and crop: range(0) the depth, range(1) the threads.
void BM_FinishDeskewCrop(benchmark::State& state) {
    ScanbandFinishOptions o{};
    o.lSize = sizeof o;
    o.lFlags = SCANBAND_FINISH_DESKEW | SCANBAND_FINISH_CROP;
    o.lThreads = static_cast<int32_t>(state.range(1));
    Finish(state, state.range(0) == 24 ? Page().colour : Page().gray, o, false);
}
BENCHMARK(BM_FinishDeskewCrop)->Args({8, 1})->Args({8, 4})->Args({24, 1})->Args({24, 4})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// The writing call alone, as a host that gives the uncut page's size.
void BM_FinishDeskewCropOneCall(benchmark::State& state) {
    ScanbandFinishOptions o{};
    o.lSize = sizeof o;
    o.lFlags = SCANBAND_FINISH_DESKEW | SCANBAND_FINISH_CROP;
    o.lThreads = static_cast<int32_t>(state.range(1));
    Finish(state, state.range(0) == 24 ? Page().colour : Page().gray, o, false, true);
}
BENCHMARK(BM_FinishDeskewCropOneCall)->Args({8, 1})->Args({8, 4})->Args({24, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// A document preset: the facts (for a blank-page decision), then turn,
// deskew, crop and despeckle.
ScanbandFinishOptions CleanOptions(int32_t threads) {
    ScanbandFinishOptions o{};
    o.lSize = sizeof o;
    o.lFlags = SCANBAND_FINISH_DESKEW | SCANBAND_FINISH_CROP;
    o.lRotation = SCANBAND_ROTATE_AUTO;
    o.lDespeckle = 1;
    o.lThreads = threads;
    return o;
}

void BM_CleanPreset(benchmark::State& state) {
    Finish(state, Page().gray, CleanOptions(static_cast<int32_t>(state.range(0))), true);
}
BENCHMARK(BM_CleanPreset)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same, as the tool runs it: the facts analysed once and handed to
// both finishing calls.
void BM_CleanPresetAnalysedOnce(benchmark::State& state) {
    Finish(state, Page().gray, CleanOptions(static_cast<int32_t>(state.range(0))), true, false, true);
}
BENCHMARK(BM_CleanPresetAnalysedOnce)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a piece of work handed to the pool costs beyond its parts: runs of
// one empty part a thread, range(0) the threads, range(1) microseconds
// of the caller's own work between runs (long enough, and the workers
// have gone to sleep), range(2) 1 for a pool of one call's life
// (SpinThroughCall), as the page layer's, 0 for the handler's.
void BM_PoolRun(benchmark::State& state) {
    scanband::WorkerPool pool;
    const int32_t threads = static_cast<int32_t>(state.range(0));
    pool.SetThreads(threads);
    if (state.range(2) != 0) pool.SpinThroughCall();
    const auto gap = std::chrono::microseconds(state.range(1));
    pool.Run(threads, [](void*, int32_t) {}, nullptr);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now() + gap;
        while (std::chrono::steady_clock::now() < start) {
        }
        pool.Run(threads, [](void*, int32_t) {}, nullptr);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
// A fixed count of runs: the gaps are not timed, and would otherwise be
// repeated until the runs alone fill the benchmark's time.
BENCHMARK(BM_PoolRun)->ArgsProduct({{4}, {0, 50, 200, 1000}, {0, 1}})->Iterations(2000)
    ->Unit(benchmark::kMicrosecond)->UseManualTime();

// A pool made, given a piece of work and ended, as each FinishPage call does.
void BM_PoolStartAndStop(benchmark::State& state) {
    const int32_t threads = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        scanband::WorkerPool pool;
        pool.SetThreads(threads);
        pool.SpinThroughCall();
        pool.Run(threads, [](void*, int32_t) {}, nullptr);
    }
}
BENCHMARK(BM_PoolStartAndStop)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What the machine gives at the moment: some 20 ms of plain arithmetic
// split evenly over range(0) threads of a pool, nothing shared, no memory
// touched. Its ratio of 4 threads to 1 is the floor for FinishPage's in
// the same run (a machine busy with other work gives less than 0.25).
void BM_PoolParallelFloor(benchmark::State& state) {
    const int32_t threads = static_cast<int32_t>(state.range(0));
    scanband::WorkerPool pool;
    pool.SetThreads(threads);
    pool.SpinThroughCall();
    struct Sums {
        double part[scanband::WorkerPool::kMaxThreads];
        int64_t steps;
    } sums{{}, 24000000 / threads};
    for (auto _ : state) {
        pool.Run(threads, [](void* context, int32_t part) {
            Sums& s = *static_cast<Sums*>(context);
            double a = 1;
            for (int64_t i = 0; i < s.steps; ++i) a = a * 1.0000001 + 1e-9;
            s.part[part] = a;
        }, &sums);
        benchmark::DoNotOptimize(sums.part[0]);
    }
}
BENCHMARK(BM_PoolParallelFloor)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LeptonicaFindSkew(benchmark::State& state) {
    for (auto _ : state) {
        PIX* bin = pixThresholdToBinary(Page().pix, 130);
        l_float32 angle = 0, conf = 0;
        pixFindSkew(bin, &angle, &conf);
        benchmark::DoNotOptimize(angle);
        pixDestroy(&bin);
    }
}
BENCHMARK(BM_LeptonicaFindSkew)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LeptonicaDeskew(benchmark::State& state) {
    for (auto _ : state) {
        PIX* straight = pixDeskew(Page().pix, 0);
        benchmark::DoNotOptimize(straight);
        pixDestroy(&straight);
    }
}
BENCHMARK(BM_LeptonicaDeskew)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
