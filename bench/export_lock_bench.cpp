// What the one process-wide lock of the exports costs a block when no other
// thread holds it: taking and releasing it alone, and a whole export call
// that does nothing else (DeleteMemory with no handler). Each block a host
// sends is one ProcessImage call, so this is the cost per block; compare it
// with BM_ConvertPageThroughExports' time per page over its 55 bands.
#include <benchmark/benchmark.h>

#include "interface/export_guard.h"
#include "scanband/scanband.h"

namespace {

void BM_ExportLockUncontended(benchmark::State& state) {
    for (auto _ : state) {
        const scanband::ExportGuard guard;
        benchmark::DoNotOptimize(guard.Admitted());
    }
}
BENCHMARK(BM_ExportLockUncontended);

void BM_EmptyExportCall(benchmark::State& state) {
    TerminateDll();
    for (auto _ : state) benchmark::DoNotOptimize(DeleteMemory());
}
BENCHMARK(BM_EmptyExportCall);

}  // namespace
