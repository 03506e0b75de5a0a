// The pool a call spreads its work over: every part exactly once, the
// workers it keeps, and a system out of threads.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/trace_capture.h"

namespace {

using scanband::WorkerPool;
namespace fault = scanband::fault;

// Makes every thread start fail for the life of the object.
struct NoThreads {
    NoThreads() { fault::FailThreadStarts(true); }
    ~NoThreads() { fault::FailThreadStarts(false); }
};

TEST(WorkerPool, RangesCoverTheCountOnceInContiguousPieces) {
    const struct { int32_t threads; int64_t count, grain; int32_t parts; } cases[] = {
        {1, 1000, 1, 1},  {4, 1000, 1, 4},  {4, 1000, 300, 4}, {4, 1000, 400, 3},
        {4, 3, 1, 3},     {8, 1, 1, 1},     {3, 0, 1, 0},      {64, 100, 1, 64},
        {5, 7, 0, 5},     {2, 1 << 20, 16384, 2},
    };
    for (const auto& c : cases) {
        WorkerPool pool;
        pool.SetThreads(c.threads);
        EXPECT_EQ(pool.Parts(c.count, c.grain), c.parts) << c.threads << " " << c.count << " " << c.grain;
        std::vector<std::atomic<int>> seen(static_cast<size_t>(c.count));
        std::atomic<int> ranges{0};
        pool.ForRanges(c.count, c.grain, [&](int64_t begin, int64_t end) {
            ASSERT_LT(begin, end);
            ++ranges;
            for (int64_t i = begin; i < end; ++i) ++seen[static_cast<size_t>(i)];
        });
        EXPECT_EQ(ranges.load(), c.parts);
        for (int64_t i = 0; i < c.count; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)].load(), 1) << i;
    }
}

TEST(WorkerPool, KeepsItsWorkersUntilFewerThreadsOrStop) {
    WorkerPool pool;
    auto work = [&pool] {
        std::atomic<int64_t> sum{0};
        pool.ForRanges(10000, 1, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) sum += i;
        });
        EXPECT_EQ(sum.load(), int64_t{10000} * 9999 / 2);
    };
    work();
    EXPECT_EQ(pool.Workers(), 0);  // one thread: the caller's alone
    pool.SetThreads(4);
    EXPECT_EQ(pool.Workers(), 0);  // started on first need
    work();
    EXPECT_EQ(pool.Workers(), 3);
    pool.SetThreads(8);
    EXPECT_EQ(pool.Workers(), 3);
    for (int i = 0; i < 100; ++i) work();  // works back to back, each waited for
    EXPECT_EQ(pool.Workers(), 7);
    pool.SetThreads(2);
    EXPECT_EQ(pool.Workers(), 0);
    work();
    EXPECT_EQ(pool.Workers(), 1);
    pool.Stop();
    EXPECT_EQ(pool.Workers(), 0);
    work();
    EXPECT_EQ(pool.Workers(), 1);
}

TEST(WorkerPool, WithoutThreadsTheCallerDoesEveryPart) {
    const NoThreads none;
    WorkerPool pool;
    pool.SetThreads(6);
    std::vector<uint8_t> from(1 << 20), to(1 << 20);
    for (size_t i = 0; i < from.size(); ++i) from[i] = static_cast<uint8_t>(i * 7);
    pool.Copy(to.data(), from.data(), from.size());
    EXPECT_EQ(to, from);
    EXPECT_EQ(pool.Workers(), 0);
}

// Every row made once, each range from its first row on and in order,
// whichever thread makes it: with a part held up until the others are
// done, a thread come free takes over the far half of its rest, and again
// of what is left while enough is left; a count of one part, or of no
// thread at all, leaves the ranges as they were cut.
TEST(WorkerPool, SharedRowsAreMadeOnceAndAHeldUpPartsRestIsTakenOver) {
    constexpr int32_t kRows = 1000, kLeast = 8;
    const struct { int32_t threads, parts; bool workers; } cases[] = {
        {4, 4, true}, {3, 7, true}, {4, 1, true}, {4, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.threads << " threads, " << c.parts << " parts");
        std::unique_ptr<NoThreads> none(c.workers ? nullptr : new NoThreads);
        WorkerPool pool;
        pool.SetThreads(c.threads);
        std::vector<std::atomic<int>> made(kRows);
        std::atomic<int32_t> ranges{0}, outside{0}, inOrder{0};
        const int32_t held = c.parts > 1 ? kRows / c.parts : kRows;  // part 0's rows
        pool.ForSharedRows(kRows, c.parts, kLeast, [&](int32_t part, int32_t first, const auto& take) {
            ++ranges;
            int32_t y = first;
            for (; take(y); ++y) {
                if (++made[static_cast<size_t>(y)] != 1) ++outside;
                if (part == 0 && y == 0 && c.workers && c.parts > 1) {
                    // Held up until every row but part 0's is made.
                    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    auto others = [&] {
                        int32_t n = 0;
                        for (int32_t r = held; r < kRows; ++r) n += made[static_cast<size_t>(r)].load();
                        return n == kRows - held;
                    };
                    while (!others() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
                }
            }
            if (y > first) ++inOrder;
        });
        for (int32_t r = 0; r < kRows; ++r) ASSERT_EQ(made[static_cast<size_t>(r)].load(), 1) << r;
        EXPECT_EQ(outside.load(), 0);
        EXPECT_EQ(inOrder.load(), ranges.load());  // no range was handed out empty
        if (c.parts > 1 && c.workers)
            EXPECT_GT(ranges.load(), c.parts);  // part 0's rest taken over
        else
            EXPECT_EQ(ranges.load(), c.parts);
    }
}

class HandlerThreadsTest : public scanband_test::HandlerTest {
protected:
    // A 24-bit page at 600 dpi converted to 300 in four blocks, each with
    // rows enough for four threads; the bytes each call returns, one after
    // the other.
    std::vector<uint8_t> Page(int32_t threads) {
        ScanbandPageOptions options{};
        options.lSize = sizeof options;
        options.lThreads = threads;
        EXPECT_EQ(handler->SetPageOptions(&options), 0);
        ImageParam page = HandlerTest::Page(24, 600, 512);
        page.lPatternMode = SCANBAND_PATTERN_CCD;
        EXPECT_EQ(handler->SetParameter(&page, nullptr), 0);
        std::mt19937 rng(5);
        std::vector<uint8_t> out;
        for (int b = 0; b < 4; ++b) {
            ImageInfo info = Block(24, 1201, 256, 600);
            std::vector<uint8_t> block(static_cast<size_t>(info.lInputBufferSize));
            for (auto& v : block) v = static_cast<uint8_t>(rng());
            EXPECT_EQ(handler->ProcessImage(&info, block.data(), nullptr, nullptr), 0);
            out.insert(out.end(), block.begin(), block.begin() + info.lOutputBufferSize);
        }
        return out;
    }
};

TEST_F(HandlerThreadsTest, AWorkerThatCannotStartLeavesItsWorkToTheCaller) {
    const std::vector<uint8_t> one = Page(1);
    EXPECT_EQ(handler->WorkerThreads(), 0);
    {
        const NoThreads none;
        EXPECT_EQ(Page(4), one);
        EXPECT_EQ(handler->WorkerThreads(), 0);
    }
    EXPECT_EQ(Page(4), one);
    EXPECT_EQ(handler->WorkerThreads(), 3);
    EXPECT_EQ(handler->DeleteMemory(), 0);
    EXPECT_EQ(handler->WorkerThreads(), 0);
}

#if defined(__GLIBC__)
// Whether the page just below the calling thread's stack is closed to
// reading and writing, as the system's maps list it.
bool StackHasGuard() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    void* low = nullptr;
    size_t size = 0;
    const bool known = pthread_attr_getstack(&attr, &low, &size) == 0;
    pthread_attr_destroy(&attr);
    if (!known) return false;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long begin = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, perms) == 3 &&
            end == reinterpret_cast<uintptr_t>(low))
            return std::string(perms) == "---p";
    }
    return false;
}

// A worker runs on a stack of the pool's own memory: one that ran past
// its end must fault on the page below it, not write over the heap there.
TEST(WorkerPool, AWorkersStackEndsAtAClosedPage) {
    WorkerPool pool;
    pool.SetThreads(2);
    // Both parts at once, so that one of them runs on the worker: each
    // waits for the other to have started.
    struct Seen {
        std::atomic<int> started{0};
        std::atomic<int> guarded{0};
        std::thread::id caller = std::this_thread::get_id();
        std::atomic<int> onWorker{0};
    } seen;
    pool.Run(2, [](void* context, int32_t) {
        auto& s = *static_cast<Seen*>(context);
        s.started.fetch_add(1);
        while (s.started.load() < 2) std::this_thread::yield();
        if (std::this_thread::get_id() != s.caller) {
            s.onWorker.fetch_add(1);
            if (StackHasGuard()) s.guarded.fetch_add(1);
        }
    }, &seen);
    ASSERT_EQ(seen.onWorker.load(), 1);
    EXPECT_EQ(seen.guarded.load(), 1);
}
#endif

}  // namespace
