// One export call at a time, process-wide. The host is a system service
// whose threads may call the library at once; the handler, its buffers and
// the trace sink are one shared state, so every export runs under one lock
// and calls are served in the order the lock admits them.
//
// A call made from inside another export on the same thread (from the
// trace sink, which runs while the handler is in the middle of its work) is
// refused without touching anything: waiting for the lock would deadlock,
// and going ahead would change the handler under the call that is running.
#pragma once

#include <mutex>

namespace scanband {

class ExportGuard {
public:
    ExportGuard();
    ~ExportGuard();
    ExportGuard(const ExportGuard&) = delete;
    ExportGuard& operator=(const ExportGuard&) = delete;

    // False for a call from inside another export on this thread.
    bool Admitted() const { return lock_.owns_lock(); }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace scanband

// First statement of every export: returns `refused` (nothing for a void
// export) when the call re-enters the library.
#define SCANBAND_SERIALISED(...)                       \
    const ::scanband::ExportGuard exportGuard_;        \
    if (!exportGuard_.Admitted()) return __VA_ARGS__
