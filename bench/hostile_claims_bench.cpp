// What records of a few bytes that claim huge sizes cost: the size query
// and the call, one benchmark each, with the call's peak resident memory.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#ifdef __linux__
#include <sys/resource.h>
#endif

#include "scanband/scanband.h"
#include "support/hostile_claims.h"

namespace {

// Gives the library the options before the page, then starts the page with SetParameter. The
// caller owns the page buffer, which stays empty, and goes in as null, unless the claim is
// bottom-up.
void StartPage(const scanband_test::HostileClaim& c, std::vector<uint8_t>* page) {
    ScanbandPageOptions options;
    std::memset(&options, 0, sizeof options);
    options.lSize = sizeof options;
    options.lFlags = c.flags;
    options.lBinarization = c.binarization;
    SetPageOptions(&options);
    if (c.page.lMirror & SCANBAND_MIRROR_BOTTOM_UP) {
        // Rows are rounded up to 4 bytes: 101 pixels at 24 bits make 303, so 304. The 64-bit
        // product keeps a huge claimed width from overflowing.
        page->assign(static_cast<size_t>((static_cast<int64_t>(c.page.lWidthPixels) * c.page.lDepth / 8 + 3) / 4 * 4) *
                         static_cast<size_t>(c.page.lHeightPixels),
                     0);
    }
    SetParameter(&c.page, page->empty() ? nullptr : page->data());
}

void BM_HostileClaim(benchmark::State& state, scanband_test::HostileClaim c) {
    InitializeDll(0);
    std::vector<uint8_t> page;
    for (auto _ : state) {
        StartPage(c, &page);
        // A copy, so that each round starts from the claim's own record.
        ImageInfo info = c.block;
        ScanbandBlockSizes sizes;
        std::memset(&sizes, 0, sizeof sizes);
        sizes.lSize = sizeof sizes;
        const int32_t q = QueryBlockSizes(&info, &sizes);
        // A refused query falls back on the claimed input size, with negatives taken as 0; the
        // extra byte keeps the vector from being empty.
        std::vector<uint8_t> block(q == 0 ? static_cast<size_t>(sizes.lBufferBytes) + 1
                                          : static_cast<size_t>(info.lInputBufferSize > 0 ? info.lInputBufferSize : 0) + 1);
        benchmark::DoNotOptimize(ProcessImage(&info, block.data(), nullptr, nullptr));
    }
#ifdef __linux__
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in kilobytes, as the whole process's high-water mark.
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
#endif
    TerminateDll();
}

// The initializer registers one benchmark per claim before main runs; the value itself is not
// used.
const int kRegistered = [] {
    for (const scanband_test::HostileClaim& c : scanband_test::HostileClaims()) {
        benchmark::RegisterBenchmark((std::string("HostileClaim/") + c.name).c_str(), BM_HostileClaim, c)
            ->Unit(benchmark::kMillisecond);
    }
    return 0;
}();

}  // namespace
