#include "interface/export_guard.h"

namespace scanband {

namespace {
std::mutex g_exportMutex;
// Set while this thread is inside an export.
thread_local bool t_inExport = false;
}  // namespace

ExportGuard::ExportGuard() {
    if (t_inExport) return;
    lock_ = std::unique_lock<std::mutex>(g_exportMutex);
    t_inExport = true;
}

ExportGuard::~ExportGuard() {
    if (lock_.owns_lock()) t_inExport = false;
}

}  // namespace scanband
