// Threads inside a call (the page options' lThreads): the same bytes,
// records and trace as one thread, on every kind of page, and no thread
// at all unless a page asks for them.
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

#include "support/page_runner.h"

using namespace scanband_test;

namespace {

// Threads of this process now.
int CountThreads() {
    int count = 0;
#ifdef _WIN32
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    }
    CloseHandle(snapshot);
#else
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    while (const dirent* e = readdir(tasks)) {
        if (e->d_name[0] != '.') ++count;
    }
    closedir(tasks);
#endif
    return count;
}

// The count once it settles at `expected` (a joined thread leaves the
// system's list a moment after the join), or what it is after a while.
int ThreadsSettlingAt(int expected) {
    int now = CountThreads();
    for (int i = 0; i < 200 && now != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        now = CountThreads();
    }
    return now;
}

class PageThreadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.Loaded()) << "cannot load " << SCANBAND_LIBRARY_PATH;
        ASSERT_EQ(host.InitializeDll(1), 0);
        host.CaptureTrace();
    }
    // The page, and the trace of its calls but for the options' own line
    // that names the thread count.
    PageOutcome Run(PageSetup s, int32_t threads, const std::vector<uint8_t>& source,
                    const std::vector<int32_t>& bands, std::vector<std::string>* trace) {
        s.options.lThreads = threads;
        host.trace.clear();
        PageOutcome o = RunPage(host, s, source, bands);
        trace->clear();
        for (const std::string& line : host.trace) {
            if (line.find("lThreads is") == std::string::npos) trace->push_back(line);
        }
        return o;
    }
    LibraryHost host{SCANBAND_LIBRARY_PATH};
};

bool SameRecords(const std::vector<ImageInfo>& a, const std::vector<ImageInfo>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof(ImageInfo)) != 0) return false;
    }
    return true;
}

// Random pages of every depth, factor and mode (converted block by block
// and as a whole; CCD, CIS and no colour order; every binarization;
// transfers, directions, mirror, tone), narrow and wide enough for the
// work to be split, in random bands.
TEST_F(PageThreadsTest, ThreadsGiveTheBytesRecordsAndTraceOfOne) {
    std::mt19937 rng(1224);
    int compared = 0;
    for (int32_t flags : {0, static_cast<int32_t>(SCANBAND_OPTION_SEAMLESS)}) {
        for (uint32_t widths : {60u, 1600u}) {
            for (const PageSetup& s : RandomSetups(rng, 40, flags, 4, widths)) {
                const std::vector<uint8_t> source = RandomSource(s, rng);
                const std::vector<int32_t> bands = RandomBands(s.rows, rng, 48);
                std::vector<std::string> oneTrace;
                const PageOutcome one = Run(s, 1, source, bands, &oneTrace);
                for (int32_t threads : {2, 3, 8}) {
                    std::vector<std::string> trace;
                    const PageOutcome many = Run(s, threads, source, bands, &trace);
                    ASSERT_EQ(many.ok, one.ok) << many.failure << one.failure << " for " << Describe(s);
                    ASSERT_EQ(many.failure, one.failure) << Describe(s);
                    ASSERT_EQ(many.rows, one.rows) << Describe(s);
                    ASSERT_TRUE(many.page == one.page) << threads << " threads, " << Describe(s);
                    ASSERT_TRUE(SameRecords(many.records, one.records)) << threads << " threads, " << Describe(s);
                    ASSERT_EQ(trace, oneTrace) << threads << " threads, " << Describe(s);
                    ++compared;
                }
            }
        }
    }
    EXPECT_GT(compared, 400);
}

// Colour pages wide enough that every piece of work is split, at every
// factor, as wide as the scan or narrower (the block's columns past the
// page's pitch are not worked on), in random bands.
TEST_F(PageThreadsTest, WideColourPagesGiveTheBytesOfOneThread) {
    std::mt19937 rng(77);
    const struct { int32_t scan, page; } factors[] = {{600, 150}, {300, 150}, {300, 200}, {200, 300}, {150, 300}};
    int compared = 0;
    for (const auto& f : factors) {
        for (int32_t pattern : {SCANBAND_PATTERN_CCD, SCANBAND_PATTERN_CIS}) {
            for (int32_t flags : {0, 0, static_cast<int32_t>(SCANBAND_OPTION_SEAMLESS)}) {
                PageSetup s;
                s.blockDepth = s.pageDepth = 24;
                s.pattern = pattern;
                s.scanDpi = f.scan;
                s.pageDpi = f.page;
                s.width = 900 + static_cast<int32_t>(rng() % 800);
                s.rows = 40 + static_cast<int32_t>(rng() % 80);
                s.method = rng() % 2 ? SCANBAND_TRANSFER_FILE : SCANBAND_TRANSFER_CALLBACK;
                s.options.lSize = sizeof s.options;
                s.options.lFlags = flags;
                if (rng() % 2) s.pageWidth = PageWidthOf(s) / 2 + 1;
                s.pageRows = PageRowsOf(s);
                const std::vector<uint8_t> source = RandomSource(s, rng);
                const std::vector<int32_t> bands = RandomBands(s.rows, rng, 64);
                std::vector<std::string> oneTrace;
                const PageOutcome one = Run(s, 1, source, bands, &oneTrace);
                for (int32_t threads : {2, 3, 8}) {
                    std::vector<std::string> trace;
                    const PageOutcome many = Run(s, threads, source, bands, &trace);
                    ASSERT_EQ(many.ok, one.ok) << many.failure << one.failure << " for " << Describe(s);
                    ASSERT_TRUE(many.page == one.page) << threads << " threads, " << Describe(s);
                    ASSERT_TRUE(SameRecords(many.records, one.records)) << threads << " threads, " << Describe(s);
                    ASSERT_EQ(trace, oneTrace) << threads << " threads, " << Describe(s);
                    ++compared;
                }
            }
        }
    }
    EXPECT_EQ(compared, 90);
}

// A 24-bit page converted down, wide and tall enough that every split
// of the work has several ranges.
PageSetup WidePage(int32_t threads) {
    PageSetup s;
    s.blockDepth = s.pageDepth = 24;
    s.pattern = SCANBAND_PATTERN_CCD;
    s.width = 1201;
    s.rows = 256;
    s.scanDpi = 600;
    s.pageDpi = 300;
    s.method = SCANBAND_TRANSFER_CALLBACK;
    s.options.lSize = sizeof s.options;
    s.options.lThreads = threads;
    return s;
}

// The default starts no thread; a page with threads starts at most its
// count less the caller's, and a page without threads, DeleteMemory and
// TerminateDll end them.
TEST_F(PageThreadsTest, ThreadsRunOnlyForPagesThatAskForThem) {
    std::mt19937 rng(9);
    const std::vector<uint8_t> source = RandomSource(WidePage(0), rng);
    const std::vector<int32_t> bands = {64, 64, 64, 64};
    const int before = CountThreads();
    ASSERT_GT(before, 0);
    for (int32_t threads : {0, 1}) {
        ASSERT_TRUE(RunPage(host, WidePage(threads), source, bands).ok);
        EXPECT_EQ(CountThreads(), before) << "lThreads " << threads;
    }
    auto threaded = [&] {
        const PageOutcome o = RunPage(host, WidePage(4), source, bands);
        ASSERT_TRUE(o.ok) << o.failure;
        const int during = CountThreads();
        EXPECT_GT(during, before);
        EXPECT_LE(during, before + 3);
    };
    threaded();
    // The next page without threads leaves none running.
    ASSERT_TRUE(RunPage(host, WidePage(0), source, {64}).ok);
    EXPECT_EQ(ThreadsSettlingAt(before), before) << "after a page without threads";
    threaded();
    ASSERT_EQ(host.DeleteMemory(), 0);
    EXPECT_EQ(ThreadsSettlingAt(before), before) << "after DeleteMemory";
    threaded();
    ASSERT_EQ(host.TerminateDll(), 0);
    EXPECT_EQ(ThreadsSettlingAt(before), before) << "after TerminateDll";
}

}  // namespace
