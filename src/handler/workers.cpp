#include "handler/workers.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>

#include "handler/allocator.h"

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <intrin.h>
#endif

namespace scanband {

namespace {

using Clock = std::chrono::steady_clock;

// How long a thread that waits for work (or for the workers to finish)
// keeps looking before it sleeps: the pieces of one call come a few
// microseconds apart, and waking a sleeping thread costs tens of them.
constexpr std::chrono::microseconds kWorkerSpin{100};
constexpr std::chrono::microseconds kCallerSpin{500};
// Copies and fills below this many bytes a thread are not worth a thread.
constexpr int64_t kCopyGrain = 64 * 1024;

inline void Relax() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    __builtin_ia32_pause();
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// Spins until `done()` or the time is up; true when done.
template <class Done>
bool SpinUntil(const Done& done, std::chrono::microseconds limit) {
    const Clock::time_point end = Clock::now() + limit;
    for (uint32_t i = 1;; ++i) {
        if (done()) return true;
        Relax();
        if ((i & 63) == 0 && Clock::now() >= end) return done();
    }
}

}  // namespace

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::SetThreads(int32_t threads) {
    const int32_t n = threads < 1 ? 1 : threads > kMaxThreads ? kMaxThreads : threads;
    if (n - 1 < m_started) Stop();
    m_threads = n;
    m_startFailed = false;
}

void WorkerPool::Stop() {
    if (m_started > 0) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop.store(true, std::memory_order_release);
        }
        m_wake.notify_all();
        for (int32_t i = 0; i < m_started; ++i) m_workers[i].join();
        m_started = 0;
        m_stop.store(false, std::memory_order_relaxed);
    }
    m_startFailed = false;
}

void WorkerPool::StartWorkers(int32_t wanted) {
    while (m_started < wanted && !m_startFailed) {
        try {
            if (!ThreadStartPermitted()) {
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            // A closure of ours, so that the thread's state type, like the
            // rest of the library, stays out of its exported names.
            const uint64_t seen = m_handedOut;
            m_workers[m_started] = std::thread([this, seen] { Loop(seen); });
            ++m_started;
        } catch (const std::exception&) {
            // No thread to be had: the work goes to the threads there are
            // (the caller's at least), and no more are tried for this page.
            m_startFailed = true;
        }
    }
}

int32_t WorkerPool::Parts(int64_t count, int64_t grain) const {
    if (count <= 0) return 0;
    if (m_threads <= 1) return 1;
    const int64_t g = grain > 0 ? grain : 1;
    const int64_t ranges = (count + g - 1) / g;
    return ranges < m_threads ? static_cast<int32_t>(ranges) : m_threads;
}

namespace {
// The state word: bits 16 and up count the works handed out, bits 8 to 15
// hold the parts of the one in hand, bits 0 to 7 the next part to take.
constexpr uint64_t State(uint64_t work, int32_t parts) {
    return work << 16 | static_cast<uint64_t>(parts) << 8;
}
constexpr uint64_t WorkOf(uint64_t state) { return state >> 16; }
constexpr int32_t PartsOf(uint64_t state) { return static_cast<int32_t>(state >> 8 & 0xFF); }
constexpr int32_t NextOf(uint64_t state) { return static_cast<int32_t>(state & 0xFF); }
}  // namespace

void WorkerPool::Run(int32_t parts, Task task, void* context) {
    if (parts <= 0) return;
    const int32_t helpers = (parts < m_threads ? parts : m_threads) - 1;
    if (helpers > m_started) StartWorkers(helpers);
    if (m_started == 0 || parts == 1 || parts > 0xFF) {
        for (int32_t p = 0; p < parts; ++p) task(context, p);
        return;
    }
    // No thread reads these now: every part of the last work is done.
    m_task = task;
    m_context = context;
    m_done.store(0, std::memory_order_relaxed);
    const uint64_t state = State(++m_handedOut, parts);
    m_state.store(state, std::memory_order_seq_cst);
    if (m_sleeping.load(std::memory_order_seq_cst) > 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_wake.notify_all();
    }
    Work(state);
    auto done = [this, parts] { return m_done.load(std::memory_order_seq_cst) == parts; };
    if (!SpinUntil(done, kCallerSpin)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_callerWaits.store(true, std::memory_order_seq_cst);
        m_idle.wait(lock, done);
        m_callerWaits.store(false, std::memory_order_relaxed);
    }
}

void WorkerPool::Work(uint64_t state) {
    const uint64_t work = WorkOf(state);
    uint64_t s = m_state.load(std::memory_order_acquire);
    while (WorkOf(s) == work && NextOf(s) < PartsOf(s)) {
        if (!m_state.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
            continue;
        }
        // The part is ours, and with it the work's task and context.
        m_task(m_context, NextOf(s));
        if (m_done.fetch_add(1, std::memory_order_seq_cst) + 1 == PartsOf(s) &&
            m_callerWaits.load(std::memory_order_seq_cst)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_idle.notify_all();
        }
        s = m_state.load(std::memory_order_acquire);
    }
}

void WorkerPool::Loop(uint64_t seen) {
    for (;;) {
        auto called = [this, seen] {
            return WorkOf(m_state.load(std::memory_order_seq_cst)) != seen ||
                   m_stop.load(std::memory_order_acquire);
        };
        if (!SpinUntil(called, kWorkerSpin)) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_sleeping.fetch_add(1, std::memory_order_seq_cst);
            m_wake.wait(lock, called);
            m_sleeping.fetch_sub(1, std::memory_order_relaxed);
        }
        if (m_stop.load(std::memory_order_acquire)) return;
        const uint64_t state = m_state.load(std::memory_order_acquire);
        seen = WorkOf(state);
        Work(state);
    }
}

void WorkerPool::Copy(void* to, const void* from, size_t bytes) {
    uint8_t* const out = static_cast<uint8_t*>(to);
    const uint8_t* const in = static_cast<const uint8_t*>(from);
    ForRanges(static_cast<int64_t>(bytes), kCopyGrain, [out, in](int64_t begin, int64_t end) {
        std::memcpy(out + begin, in + begin, static_cast<size_t>(end - begin));
    });
}

void WorkerPool::Fill(void* to, int value, size_t bytes) {
    uint8_t* const out = static_cast<uint8_t*>(to);
    ForRanges(static_cast<int64_t>(bytes), kCopyGrain, [out, value](int64_t begin, int64_t end) {
        std::memset(out + begin, value, static_cast<size_t>(end - begin));
    });
}

}  // namespace scanband
