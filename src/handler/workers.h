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

namespace scanband {

class WorkerPool {
public:
    static constexpr int32_t kMaxThreads = 64;

    WorkerPool() = default;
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

    using Task = void (*)(void* context, int32_t part);
    // Runs task(context, part) for every part in [0, parts) and returns
    // when all are done.
    void Run(int32_t parts, Task task, void* context);

    // body(begin, end) over [0, count) in up to Threads() contiguous
    // ranges of at least `grain` (the whole range in one call when it is
    // one range).
    template <class Body>
    void ForRanges(int64_t count, int64_t grain, const Body& body) {
        const int32_t parts = Parts(count, grain);
        if (parts <= 1) {
            if (count > 0) body(int64_t{0}, count);
            return;
        }
        struct Job {
            const Body* body;
            int64_t count;
            int32_t parts;
        } job{&body, count, parts};
        Run(parts, [](void* context, int32_t part) {
            const Job& j = *static_cast<const Job*>(context);
            (*j.body)(j.count * part / j.parts, j.count * (part + 1) / j.parts);
        }, &job);
    }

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
    // A worker's life; `seen`: the works handed out before it started.
    void Loop(uint64_t seen);
    // Takes parts of the work `state` describes until none is left or
    // another work has come.
    void Work(uint64_t state);

    int32_t m_threads = 1;
    int32_t m_started = 0;
    bool m_startFailed = false;  // no more thread could be started
    std::thread m_workers[kMaxThreads - 1];

    // The work in hand. Its task and context are set before it is handed
    // out and read only by a thread that has taken one of its parts, so
    // they never change under a reader: the caller waits for every part.
    Task m_task = nullptr;
    void* m_context = nullptr;
    uint64_t m_handedOut = 0;
    // Which work (the count of works handed out), its parts, and the next
    // part to take, in one word, so that a part is taken of the work it
    // belongs to or not at all.
    std::atomic<uint64_t> m_state{0};
    std::atomic<int32_t> m_done{0};  // parts of the work in hand done
    std::atomic<bool> m_stop{false};

    // Sleeping, for threads that waited longer than they spin.
    std::mutex m_mutex;
    std::condition_variable m_wake;  // workers: new work or stop
    std::condition_variable m_idle;  // the caller: the last part is done
    std::atomic<int32_t> m_sleeping{0};
    std::atomic<bool> m_callerWaits{false};
};

}  // namespace scanband
