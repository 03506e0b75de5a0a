// The threads a call may spread its heaviest work over, when the page's
// options ask for more than one (lThreads).
//
// A call stays synchronous: Run returns only when every part of the work is
// done, and the caller's thread takes parts too. The workers only ever run
// the parts they are handed, plain functions over bytes that the caller's
// thread set up: they trace nothing, allocate nothing and touch none of the
// handler's bookkeeping, so the trace routine, the trace sink and every
// result stay on the caller's thread and the bytes do not depend on how the
// work was split. A page with 0 or 1 threads runs every part on the
// caller's thread and starts no thread at all.
//
// The workers start on the first call that has work for them and stay
// (spinning a little after each piece of work, so that the next one of the
// same call starts at once, then asleep) until Stop: a page without
// threads, DeleteMemory and the end of the handler stop them. A worker
// that cannot be started (the system is out of threads) is no failure:
// its parts run on the threads there are, the caller's at least.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#if defined(__GLIBC__)
#include <pthread.h>
#endif

namespace scanband {

// Rows [0, rows) shared out in one contiguous range a part, each worked
// from its first row on, one row at a time: a part whose range is done
// takes the far half of what is left of the started range with most left,
// while that is at least twice `least` rows (a part not started yet goes
// whole to the next thread free). A part so keeps what it made for
// one row for the next (a ring of rows read by several) and starts afresh
// only where it takes over, and a part whose thread starts late or is held
// up by the system leaves its rows to the others instead of making the
// call wait for it.
class SharedRows {
public:
    static constexpr int32_t kMostParts = 64;

    // `parts` (1 to kMostParts) ranges, part p from rows * p / parts on.
    SharedRows(int32_t rows, int32_t parts, int32_t least) : m_parts(parts), m_least(least > 1 ? least : 1) {
        for (int32_t p = 0; p < parts; ++p)
            m_ranges[p].state.store(Pack(static_cast<uint32_t>(int64_t{rows} * p / parts),
                                         static_cast<uint32_t>(int64_t{rows} * (p + 1) / parts)),
                                    std::memory_order_relaxed);
    }
    // Part p started: its range may be taken over from now on.
    void Start(int32_t part) { m_ranges[part].started.store(true, std::memory_order_release); }
    // The first row of part p's range as it stands now.
    int32_t First(int32_t part) const {
        return static_cast<int32_t>(m_ranges[part].state.load(std::memory_order_acquire) >> 32);
    }
    // Row y, the next of part p's range, taken: false when the range ends
    // before it (its rest was taken over, or it is done).
    bool Take(int32_t part, int32_t y) {
        std::atomic<uint64_t>& state = m_ranges[part].state;
        uint64_t s = state.load(std::memory_order_acquire);
        for (;;) {
            const uint32_t end = static_cast<uint32_t>(s);
            if (static_cast<uint32_t>(y) >= end) return false;
            if (state.compare_exchange_weak(s, Pack(static_cast<uint32_t>(y) + 1, end), std::memory_order_acq_rel,
                                            std::memory_order_acquire))
                return true;
        }
    }
    // Part p's range (done) set to the far half of the started range with
    // most left; false when none has enough left to share.
    bool TakeOver(int32_t part) {
        for (;;) {
            int32_t victim = -1;
            uint64_t seen = 0;
            uint32_t most = 0;
            for (int32_t q = 0; q < m_parts; ++q) {
                if (!m_ranges[q].started.load(std::memory_order_acquire)) continue;
                const uint64_t s = m_ranges[q].state.load(std::memory_order_acquire);
                const uint32_t next = static_cast<uint32_t>(s >> 32), end = static_cast<uint32_t>(s);
                if (end > next && end - next > most) {
                    most = end - next;
                    victim = q;
                    seen = s;
                }
            }
            if (victim < 0 || most < 2 * static_cast<uint32_t>(m_least)) return false;
            const uint32_t next = static_cast<uint32_t>(seen >> 32), end = static_cast<uint32_t>(seen);
            const uint32_t middle = next + most / 2;
            if (m_ranges[victim].state.compare_exchange_strong(seen, Pack(next, middle), std::memory_order_acq_rel,
                                                               std::memory_order_acquire)) {
                m_ranges[part].state.store(Pack(middle, end), std::memory_order_release);
                return true;
            }
        }
    }

private:
    static uint64_t Pack(uint32_t next, uint32_t end) { return uint64_t{next} << 32 | end; }
    // A cache line's worth each, so that parts taking their rows do not
    // fight over one line.
    struct Range {
        std::atomic<uint64_t> state{0};  // the next row to make, above the range's end
        std::atomic<bool> started{false};
        char padding[48];
    };
    int32_t m_parts;
    int32_t m_least;
    Range m_ranges[kMostParts];
};

// A worker's thread. With glibc it runs on a stack of its own that the
// pool allocates (the library's threads need little of one), with a
// guard page below it as the system's stacks have, so that
// its end returns no stack pages to the system and it can be joined
// without sleeping: a pool of one call starts and ends its threads at
// every call, and each sleep and wake of the caller costs tens of
// microseconds on a virtual machine.
class WorkerThread {
public:
    WorkerThread() = default;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    ~WorkerThread() { Join(); }

    // Runs body(context) on a new thread; false when none can be started.
    bool Start(void (*body)(void* context), void* context);
    // Joins the thread, if it was started.
    void Join();
    // Joins it only when it has ended already; true when it is joined (or
    // was never started).
    bool TryJoin();

private:
#if defined(__GLIBC__)
    static void* Enter(void* self);
    pthread_t m_thread{};
    uint8_t* m_stack = nullptr;  // mapped, its lowest page the guard
    bool m_running = false;
    void (*m_body)(void*) = nullptr;
    void* m_context = nullptr;
#else
    std::thread m_thread;
#endif
};

class WorkerPool {
public:
    static constexpr int32_t kMaxThreads = 64;

    WorkerPool();
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The threads later calls may use, the caller's own among them; 0 or 1
    // (or fewer workers than run now) stops the workers at once.
    void SetThreads(int32_t threads);
    int32_t Threads() const { return m_threads; }
    // Worker threads running now.
    int32_t Workers() const { return m_started; }
    // Ends and joins every worker; later work starts them again.
    void Stop();
    // For a pool that lives for one call of the host's and ends with it:
    // its workers wait for the call's next piece of work for some
    // milliseconds before they sleep (and give their processor away only
    // after the first tenth of one), as the call's serial stretches
    // between pieces are short and waking a sleeping thread costs tens of
    // microseconds at each one. Set before the first Run.
    void SpinThroughCall() { m_longSpin.store(true, std::memory_order_relaxed); }

    using Task = void (*)(void* context, int32_t part);
    // Runs task(context, part) for every part in [0, parts) and returns
    // when all are done.
    void Run(int32_t parts, Task task, void* context);

    // body(part, begin, end) over [0, count) in Parts(count, grain)
    // contiguous ranges, part p from count * p / parts on (the whole range
    // in one call when it is one range).
    template <class Body>
    void ForParts(int64_t count, int64_t grain, const Body& body) {
        ForPartsOf(count, Parts(count, grain), body);
    }
    // The same over `parts` ranges, however many there are (a caller that
    // cuts its work into more parts than threads, to even it out).
    template <class Body>
    void ForPartsOf(int64_t count, int32_t parts, const Body& body) {
        if (parts <= 1) {
            if (count > 0) body(int32_t{0}, int64_t{0}, count);
            return;
        }
        struct Job {
            const Body* body;
            int64_t count;
            int32_t parts;
        } job{&body, count, parts};
        Run(parts, [](void* context, int32_t part) {
            const Job& j = *static_cast<const Job*>(context);
            (*j.body)(part, j.count * part / j.parts, j.count * (part + 1) / j.parts);
        }, &job);
    }
    // body(begin, end) over the same ranges.
    template <class Body>
    void ForRanges(int64_t count, int64_t grain, const Body& body) {
        ForParts(count, grain, [&body](int32_t, int64_t begin, int64_t end) { body(begin, end); });
    }

    // body(part, first, take) for each range of SharedRows(rows, parts,
    // least) a part works: rows first, first + 1, ... while take(row) says
    // the row is the part's. Which thread makes a row must not change it.
    template <class Body>
    void ForSharedRows(int32_t rows, int32_t parts, int32_t least, const Body& body) {
        const int32_t n = parts < 1 ? 1 : parts > SharedRows::kMostParts ? SharedRows::kMostParts : parts;
        SharedRows shared(rows, n, least);
        struct Job {
            const Body* body;
            SharedRows* shared;
        } job{&body, &shared};
        Run(n, [](void* context, int32_t part) {
            const Job& j = *static_cast<const Job*>(context);
            SharedRows& s = *j.shared;
            auto take = [&s, part](int32_t y) { return s.Take(part, y); };
            s.Start(part);
            do {
                (*j.body)(part, s.First(part), take);
            } while (s.TakeOver(part));
        }, &job);
    }

    // At least `bytes` of scratch for the parts of one piece of work, kept
    // (grown, never shrunk) until Stop; null when memory is short.
    uint8_t* Scratch(int64_t bytes);

    // Ranges worth a thread: pixels by the 16 Ki, rows of some 16 KiB.
    static constexpr int64_t kPixelGrain = 16384;
    static int64_t RowGrain(int64_t rowBytes) {
        return rowBytes >= kPixelGrain ? 1 : kPixelGrain / (rowBytes > 0 ? rowBytes : 1);
    }

    // memcpy and memset, spread over the threads for large sizes.
    void Copy(void* to, const void* from, size_t bytes);
    void Fill(void* to, int value, size_t bytes);

    // The ranges ForRanges would make of `count` items of `grain`.
    int32_t Parts(int64_t count, int64_t grain) const;

private:
    void StartWorkers(int32_t wanted);
    // A worker's life; `seen`: the works handed out before it started,
    // `own`: the part it takes first.
    void Loop(uint64_t seen, int32_t own);
    // Takes parts of the work in hand, `own` first, until none is left.
    void Work(int32_t own);

    int32_t m_threads = 1;
    int32_t m_started = 0;
    bool m_startFailed = false;  // no more thread could be started
    WorkerThread m_workers[kMaxThreads - 1];
    // What each worker starts with (see Loop).
    struct Start {
        WorkerPool* pool;
        uint64_t seen;
        int32_t own;
    } m_starts[kMaxThreads - 1] = {};
    uint8_t* m_scratch = nullptr;
    int64_t m_scratchBytes = 0;

    // The work in hand. Its task, context and parts are set before its
    // parts are handed out and read only by a thread that has taken one,
    // so they never change under a reader: the caller waits for every part
    // before it sets the next work.
    Task m_task = nullptr;
    void* m_context = nullptr;
    int32_t m_parts = 0;
    uint64_t m_handedOut = 0;
    // One bit a part, set by the thread that takes it. Part p is the first
    // choice of thread p (the caller 0, worker i i + 1), and any thread
    // takes what is left once its own is done: the ranges of a call's
    // pieces of work cover the block alike, so a thread mostly finds its
    // part's bytes in its own cache, and a late thread holds nobody up.
    std::atomic<uint64_t> m_taken{~uint64_t{0}};
    std::atomic<uint64_t> m_state{0};  // the works handed out, which wakes workers
    std::atomic<int32_t> m_done{0};    // parts of the work in hand done
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_longSpin{false};

    // Sleeping, for threads that waited longer than they spin.
    std::mutex m_mutex;
    std::condition_variable m_wake;  // workers: new work or stop
    std::condition_variable m_idle;  // the caller: the last part is done
    std::atomic<int32_t> m_sleeping{0};
    std::atomic<bool> m_callerWaits{false};

    // The processor each thread (the caller 0, worker i i + 1) was last
    // seen on, -1 for none: a worker that finds itself beside another of
    // the pool's threads has the system place it again (SpreadOut).
    std::atomic<int32_t> m_processors[kMaxThreads];
    void SpreadOut(int32_t own);
};

}  // namespace scanband
