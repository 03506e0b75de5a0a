#include "handler/workers.h"

#include <chrono>
#include <cstring>
#include <exception>

#include "handler/allocator.h"

#if defined(__GLIBC__)
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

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
// Within one call (SpinThroughCall): looks without giving the processor
// away, then the time before sleeping.
constexpr uint32_t kPausedLooks = 256;
constexpr uint32_t kCallPausedLooks = 2048;
constexpr std::chrono::microseconds kCallWorkerSpin{2000};
// How long Stop looks for the workers' ends before it sleeps on them.
constexpr std::chrono::microseconds kJoinSpin{2000};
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

// Spins until `done()` or the time is up; true when done. After `paused`
// looks it gives its processor away between looks, so that on a busy
// machine the thread it waits for gets to run; a caller that waits for
// the last parts of its call keeps its processor instead (`paused` 0:
// never), to go on the moment they are done.
template <class Done>
bool SpinUntil(const Done& done, std::chrono::microseconds limit, uint32_t paused) {
    const Clock::time_point end = Clock::now() + limit;
    for (uint32_t i = 1;; ++i) {
        if (done()) return true;
        if (paused != 0 && i >= paused) {
            std::this_thread::yield();
        } else {
            Relax();
        }
        if ((i & 63) == 0 && Clock::now() >= end) return done();
    }
}

}  // namespace

#if defined(__GLIBC__)
namespace {
// A worker's stack: the parts it runs are loops over rows with small
// frames, and glibc keeps its own thread data at the stack's top.
constexpr size_t kStackBytes = size_t{1} << 20;

size_t PageBytes() {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : 4096;
}

// The stack's memory, mapped for it alone, its lowest page kept from
// reading and writing, as a thread's stack has it from the system: a
// frame that ran past the stack's end faults there instead of writing
// over whatever lies below. (Taken from the heap instead, closing and
// opening the page again split and joined the heap's mapping at every
// call, at some three times the cost.)
uint8_t* AllocateStack() {
    const size_t page = PageBytes();
    void* memory =
        mmap(nullptr, kStackBytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    if (mprotect(memory, page, PROT_NONE) != 0) {
        munmap(memory, kStackBytes + page);
        return nullptr;
    }
    return static_cast<uint8_t*>(memory);
}

void FreeStack(uint8_t* memory) {
    if (memory != nullptr) munmap(memory, kStackBytes + PageBytes());
}
}  // namespace

void* WorkerThread::Enter(void* self) {
    WorkerThread& t = *static_cast<WorkerThread*>(self);
    t.m_body(t.m_context);
    return nullptr;
}

bool WorkerThread::Start(void (*body)(void* context), void* context) {
    Join();
    m_body = body;
    m_context = context;
    m_stack = AllocateStack();
    if (m_stack == nullptr) return false;
    pthread_attr_t attr;
    bool started = false;
    if (pthread_attr_init(&attr) == 0) {
        started = pthread_attr_setstack(&attr, m_stack + PageBytes(), kStackBytes) == 0 &&
                  pthread_create(&m_thread, &attr, &WorkerThread::Enter, this) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!started) {
        FreeStack(m_stack);
        m_stack = nullptr;
    }
    m_running = started;
    return started;
}

void WorkerThread::Join() {
    if (!m_running) return;
    pthread_join(m_thread, nullptr);
    m_running = false;
    FreeStack(m_stack);
    m_stack = nullptr;
}

bool WorkerThread::TryJoin() {
    if (!m_running) return true;
    if (pthread_tryjoin_np(m_thread, nullptr) != 0) return false;
    m_running = false;
    FreeStack(m_stack);
    m_stack = nullptr;
    return true;
}
#else
bool WorkerThread::Start(void (*body)(void* context), void* context) {
    Join();
    try {
        // A closure of ours, so that the thread's state type, like the
        // rest of the library, stays out of its exported names.
        m_thread = std::thread([body, context] { body(context); });
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void WorkerThread::Join() {
    if (m_thread.joinable()) m_thread.join();
}

bool WorkerThread::TryJoin() {
    Join();
    return true;
}
#endif

WorkerPool::WorkerPool() {
    for (std::atomic<int32_t>& p : m_processors) p.store(-1, std::memory_order_relaxed);
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::SpreadOut(int32_t own) {
#if defined(__GLIBC__)
    // The system puts a thread just made on a processor of its choice, at
    // times that of a thread already busy (the caller's, that made it),
    // and leaves them to share it for milliseconds, while processors
    // stand idle. A thread that wakes from a sleep is placed on an idle
    // processor: so a worker that finds another of the pool's threads
    // where it is sleeps for a moment (tens of microseconds, once).
    int32_t processor = sched_getcpu();
    if (processor < 0) return;
    for (int32_t i = 0; i < kMaxThreads; ++i) {
        if (i != own && m_processors[i].load(std::memory_order_relaxed) == processor) {
            std::this_thread::sleep_for(std::chrono::microseconds(1));
            processor = sched_getcpu();
            break;
        }
    }
    m_processors[own].store(processor, std::memory_order_relaxed);
#else
    (void)own;
#endif
}

void WorkerPool::SetThreads(int32_t threads) {
    const int32_t n = threads < 1 ? 1 : threads > kMaxThreads ? kMaxThreads : threads;
    if (n - 1 < m_started) Stop();
    m_threads = n;
    m_startFailed = false;
}

uint8_t* WorkerPool::Scratch(int64_t bytes) {
    if (bytes > m_scratchBytes) {
        FreeBytes(m_scratch);
        m_scratchBytes = 0;
        m_scratch = bytes <= 2147483647 ? AllocateBytes(static_cast<int32_t>(bytes)) : nullptr;
        if (m_scratch != nullptr) m_scratchBytes = bytes;
    }
    return m_scratch;
}

void WorkerPool::Stop() {
    FreeBytes(m_scratch);
    m_scratch = nullptr;
    m_scratchBytes = 0;
    if (m_started > 0) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop.store(true, std::memory_order_release);
        }
        m_wake.notify_all();
        // The workers end at once: look for their ends for a while before
        // sleeping on the rest.
        auto ended = [this] {
            bool all = true;
            for (int32_t i = 0; i < m_started; ++i) all = m_workers[i].TryJoin() && all;
            return all;
        };
        SpinUntil(ended, kJoinSpin, 0);
        for (int32_t i = 0; i < m_started; ++i) m_workers[i].Join();
        m_started = 0;
        for (std::atomic<int32_t>& p : m_processors) p.store(-1, std::memory_order_relaxed);
        m_stop.store(false, std::memory_order_relaxed);
    }
    m_startFailed = false;
}

void WorkerPool::StartWorkers(int32_t wanted) {
#if defined(__GLIBC__)
    m_processors[0].store(sched_getcpu(), std::memory_order_relaxed);
#endif
    const int32_t before = m_started;
    while (m_started < wanted && !m_startFailed) {
        Start& start = m_starts[m_started];
        start = Start{this, m_handedOut, m_started + 1};
        auto body = [](void* context) {
            const Start& s = *static_cast<const Start*>(context);
            s.pool->Loop(s.seen, s.own);
        };
        if (!ThreadStartPermitted() || !m_workers[m_started].Start(body, &start)) {
            // No thread to be had: the work goes to the threads there are
            // (the caller's at least), and no more are tried for this page.
            m_startFailed = true;
            break;
        }
        ++m_started;
    }
    // A worker the system put on the caller's processor runs only when the
    // caller gives it away, which a caller busy with its parts does not do
    // for milliseconds: given away once, it lets such a worker move on
    // (SpreadOut) at once.
    if (m_started > before) std::this_thread::yield();
}

int32_t WorkerPool::Parts(int64_t count, int64_t grain) const {
    if (count <= 0) return 0;
    if (m_threads <= 1) return 1;
    const int64_t g = grain > 0 ? grain : 1;
    const int64_t ranges = (count + g - 1) / g;
    return ranges < m_threads ? static_cast<int32_t>(ranges) : m_threads;
}

namespace {
// The lowest part not taken in `taken` (which has a bit clear).
int32_t FirstFreePart(uint64_t taken) {
    int32_t p = 0;
    while (taken & (uint64_t{1} << p)) ++p;
    return p;
}
}  // namespace

void WorkerPool::Run(int32_t parts, Task task, void* context) {
    if (parts <= 0) return;
    const int32_t helpers = (parts < m_threads ? parts : m_threads) - 1;
    if (helpers > m_started) StartWorkers(helpers);
    if (m_started == 0 || parts == 1 || parts > 64) {
        for (int32_t p = 0; p < parts; ++p) task(context, p);
        return;
    }
    // No thread reads these now: every part of the last work is done.
    m_task = task;
    m_context = context;
    m_parts = parts;
    m_done.store(0, std::memory_order_relaxed);
    m_taken.store(parts == 64 ? 0 : ~uint64_t{0} << parts, std::memory_order_release);
    m_state.store(++m_handedOut, std::memory_order_seq_cst);
    if (m_sleeping.load(std::memory_order_seq_cst) > 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_wake.notify_all();
    }
    Work(0);
    auto done = [this, parts] { return m_done.load(std::memory_order_seq_cst) == parts; };
    if (!SpinUntil(done, kCallerSpin, 0)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_callerWaits.store(true, std::memory_order_seq_cst);
        m_idle.wait(lock, done);
        m_callerWaits.store(false, std::memory_order_relaxed);
    }
}

void WorkerPool::Work(int32_t own) {
    uint64_t taken = m_taken.load(std::memory_order_acquire);
    while (taken != ~uint64_t{0}) {
        const int32_t part =
            own >= 0 && own < 64 && !(taken & (uint64_t{1} << own)) ? own : FirstFreePart(taken);
        if (!m_taken.compare_exchange_weak(taken, taken | uint64_t{1} << part, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
            continue;
        }
        // The part is ours, and with it the work's task, context and parts.
        const int32_t parts = m_parts;
        m_task(m_context, part);
        if (m_done.fetch_add(1, std::memory_order_seq_cst) + 1 == parts &&
            m_callerWaits.load(std::memory_order_seq_cst)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_idle.notify_all();
        }
        own = -1;
        taken = m_taken.load(std::memory_order_acquire);
    }
}

void WorkerPool::Loop(uint64_t seen, int32_t own) {
    SpreadOut(own);
    const bool longSpin = m_longSpin.load(std::memory_order_relaxed);
    const std::chrono::microseconds spin = longSpin ? kCallWorkerSpin : kWorkerSpin;
    const uint32_t paused = longSpin ? kCallPausedLooks : kPausedLooks;
    for (;;) {
        auto called = [this, seen] {
            return m_state.load(std::memory_order_seq_cst) != seen || m_stop.load(std::memory_order_acquire);
        };
        if (!SpinUntil(called, spin, paused)) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_sleeping.fetch_add(1, std::memory_order_seq_cst);
            m_wake.wait(lock, called);
            m_sleeping.fetch_sub(1, std::memory_order_relaxed);
        }
        if (m_stop.load(std::memory_order_acquire)) return;
        seen = m_state.load(std::memory_order_acquire);
        Work(own);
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
