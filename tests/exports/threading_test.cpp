// The library under a host with several threads, through the shared library
// as a driver loads it: calls are served one at a time, in the order the
// library admits them, and a call from inside the trace sink is refused
// without touching the work in progress. The ThreadSanitizer build runs
// these tests as well.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/host_pages.h"
#include "support/library_host.h"

using scanband_host::Call;
using scanband_host::IsBottomUp;
using scanband_host::IsFile;
using scanband_host::PageBufferBytes;
using scanband_host::PageSession;
using scanband_test::LibraryHost;

namespace {

// The block buffer a call needs, as the library says on the page it holds
// now; the block as it is for a record it will refuse.
int64_t AskedBufferBytes(LibraryHost& host, const ImageInfo& info) {
    ScanbandBlockSizes sizes{};
    sizes.lSize = sizeof sizes;
    if (host.QueryBlockSizes(&info, &sizes) == 0) return sizes.lBufferBytes;
    return info.lBlockKind == SCANBAND_BLOCK_PAGE_END ? 0 : std::max<int64_t>(info.lInputBufferSize, 0);
}

// Everything a page left in the host's hands: each call's result code,
// record, block and headers, then the page buffer.
std::vector<uint8_t> RunPage(LibraryHost& host, const PageSession& s) {
    std::vector<uint8_t> page(IsBottomUp(s.page) ? static_cast<size_t>(PageBufferBytes(s.page)) : 0,
                              0xA5);
    std::vector<uint8_t> out;
    auto append = [&out](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    };
    const int32_t started = host.SetParameter(&s.page, page.empty() ? nullptr : page.data());
    append(&started, sizeof started);
    for (const Call& c : s.calls) {
        ImageInfo info = c.info;
        std::vector<uint8_t> block;
        if (!c.PageEnd()) {
            block.assign(static_cast<size_t>(AskedBufferBytes(host, c.info)), 0xC3);
            std::memcpy(block.data(), c.data.data(), c.data.size());
        }
        BITMAPFILEHEADER fh;
        BITMAPINFOHEADER ih;
        std::memset(&fh, 0x5A, sizeof fh);
        std::memset(&ih, 0x5A, sizeof ih);
        const bool file = IsFile(c.info.lTransferMethod) && !c.PageEnd();
        const int32_t rc = host.ProcessImage(&info, block.empty() ? nullptr : block.data(),
                                             file ? &fh : nullptr, file ? &ih : nullptr);
        append(&rc, sizeof rc);
        append(&info, sizeof info);
        append(block.data(), block.size());
        append(&fh, sizeof fh);
        append(&ih, sizeof ih);
    }
    append(page.data(), page.size());
    return out;
}

class ThreadingTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host.Loaded()) << "cannot load " << SCANBAND_LIBRARY_PATH; }
    LibraryHost host{SCANBAND_LIBRARY_PATH};
    const std::vector<PageSession> pages = scanband_host::TypicalPages();
};

// Threads call every export at random, each with its own records and
// buffers. Every buffer is as large as the largest the call may need for
// any page of the table, since the page the library holds may be another
// thread's. Each result must be one the call may give; afterwards one
// thread's page gives exactly the bytes it gave before.
TEST_F(ThreadingTest, ThreadsCallingEveryExportAtRandomAreServedOneAtATime) {
    ASSERT_EQ(host.InitializeDll(0), 0);
    const std::vector<uint8_t> reference = RunPage(host, pages[0]);
    // Each call's buffer: the largest the library asks for on any page of
    // the table, each page asked as it starts.
    std::vector<std::vector<int64_t>> largest(pages.size());
    for (size_t held = 0; held < pages.size(); ++held) {
        std::vector<uint8_t> pageBuffer(static_cast<size_t>(PageBufferBytes(pages[held].page)));
        ASSERT_EQ(host.SetParameter(&pages[held].page, pageBuffer.data()), 0);
        for (size_t p = 0; p < pages.size(); ++p) {
            largest[p].resize(pages[p].calls.size(), 0);
            for (size_t c = 0; c < pages[p].calls.size(); ++c) {
                largest[p][c] = std::max(largest[p][c], AskedBufferBytes(host, pages[p].calls[c].info));
            }
        }
    }

    constexpr int kThreads = 6;
    constexpr int kCallsPerThread = 2000;
    std::atomic<long> traced{0};
    // Two sinks to switch between; the trace never goes to the default channel.
    auto sink = [](const char*, void* context) {
        static_cast<std::atomic<long>*>(context)->fetch_add(1, std::memory_order_relaxed);
    };
    auto otherSink = [](const char*, void* context) {
        static_cast<std::atomic<long>*>(context)->fetch_add(2, std::memory_order_relaxed);
    };
    host.SetTraceSink(sink, &traced);
    std::vector<std::string> failures(kThreads);
    std::vector<int> processed(kThreads, 0);
    // Each thread's page buffers live until every thread is done: a page a
    // thread started stays the handler's page, and another thread's block
    // may be assembled into it, after that thread has made its last call.
    std::vector<std::vector<std::vector<uint8_t>>> threadPageBuffers(kThreads);
    for (auto& buffers : threadPageBuffers) {
        for (const PageSession& s : pages) buffers.emplace_back(static_cast<size_t>(PageBufferBytes(s.page)));
    }
    auto work = [&](int t) {
        std::mt19937 random(1234u + static_cast<unsigned>(t));
        std::vector<std::vector<uint8_t>>& pageBuffers = threadPageBuffers[t];
        std::vector<uint8_t> block;
        BITMAPFILEHEADER fh;
        BITMAPINFOHEADER ih;
        size_t current = 0;
        auto fail = [&](const char* what, int32_t rc) {
            failures[t] += std::string(what) + " returned " + std::to_string(rc) + "\n";
        };
        for (int i = 0; i < kCallsPerThread; ++i) {
            const unsigned pick = random() % 22;
            if (pick == 0) {
                if (int32_t rc = host.InitializeDll(static_cast<int32_t>(random() % 2))) fail("InitializeDll", rc);
            } else if (pick == 1) {
                if (int32_t rc = host.TerminateDll()) fail("TerminateDll", rc);
            } else if (pick == 2) {
                if (int32_t rc = host.DeleteMemory()) fail("DeleteMemory", rc);
            } else if (pick == 3) {
                host.SetTraceSink(random() % 2 ? +sink : +otherSink, &traced);
            } else if (pick == 20) {
                // Options that leave every size as the host sized it.
                ScanbandPageOptions o{};
                o.lSize = sizeof o;
                o.lBinarization = static_cast<int32_t>(random() % 3);
                o.lThresholdLevel = static_cast<int32_t>(random() % 256);
                o.lThreads = static_cast<int32_t>(random() % 5);
                if (int32_t rc = host.SetPageOptions(random() % 4 ? &o : nullptr); rc != 0 && rc != E_FAIL)
                    fail("SetPageOptions", rc);
            } else if (pick == 21) {
                const std::vector<Call>& calls = pages[current].calls;
                ScanbandBlockSizes sizes{};
                sizes.lSize = sizeof sizes;
                const int32_t rc = host.QueryBlockSizes(&calls[random() % calls.size()].info, &sizes);
                if (rc != 0 && rc != E_FAIL) fail("QueryBlockSizes", rc);
            } else if (pick < 7) {
                current = random() % pages.size();
                const int32_t rc = host.SetParameter(&pages[current].page, pageBuffers[current].data());
                if (rc != 0 && rc != E_FAIL) fail("SetParameter", rc);
            } else {
                const std::vector<Call>& calls = pages[current].calls;
                const size_t k = random() % calls.size();
                const Call& c = calls[k];
                ImageInfo info = c.info;
                block.assign(static_cast<size_t>(c.PageEnd() ? 0 : largest[current][k]), 0);
                if (!c.data.empty()) std::memcpy(block.data(), c.data.data(), c.data.size());
                const int32_t rc = host.ProcessImage(&info, c.PageEnd() ? nullptr : block.data(), &fh, &ih);
                if (rc != 0 && rc != 1 && rc != E_FAIL && rc != E_INVALIDARG) fail("ProcessImage", rc);
                if (rc == 0 && !c.PageEnd()) ++processed[t];
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], "") << "thread " << t;
        EXPECT_GT(processed[t], 0) << "thread " << t << " had no block processed";
    }
    EXPECT_GT(traced.load(), 0);

    host.SetTraceSink(nullptr, nullptr);
    ASSERT_EQ(host.InitializeDll(0), 0);
    EXPECT_EQ(RunPage(host, pages[0]), reference);
}

// A call from another thread while a block is in progress (held up in the
// trace sink) waits for the block: the block completes as it would alone,
// and the other thread's TerminateDll takes effect after it.
TEST_F(ThreadingTest, CallFromAnotherThreadWaitsForTheCallInProgress) {
    const PageSession one{"one_block", pages[0].page, {pages[0].calls[0]}};
    host.SetTraceSink([](const char*, void*) {}, nullptr);
    ASSERT_EQ(host.InitializeDll(1), 0);
    const std::vector<uint8_t> alone = RunPage(host, one);

    struct Context {
        LibraryHost* host;
        std::thread other;
        std::atomic<bool> otherReturned{false};
        bool otherReturnedDuringTheCall = false;
        int32_t otherRc = -1;
    } context;
    context.host = &host;
    host.SetTraceSink(
        [](const char* message, void* p) {
            auto* c = static_cast<Context*>(p);
            if (c->other.joinable() || !std::strstr(message, "::ProcessImage")) return;
            c->other = std::thread([c] {
                c->otherRc = c->host->TerminateDll();
                c->otherReturned = true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            c->otherReturnedDuringTheCall = c->otherReturned;
        },
        &context);
    EXPECT_EQ(RunPage(host, one), alone);
    ASSERT_TRUE(context.other.joinable());
    context.other.join();
    EXPECT_FALSE(context.otherReturnedDuringTheCall);
    EXPECT_EQ(context.otherRc, 0);
    host.SetTraceSink(nullptr, nullptr);
    EXPECT_EQ(host.SetParameter(&one.page, nullptr), E_FAIL) << "the handler is gone after the block";
}

// Each export called from inside the trace sink is refused (E_FAIL; the
// sink stays as it is) and the page and its trace are exactly those of a
// sink that makes no call.
struct Reentry {
    const char* name;
    std::function<int32_t(LibraryHost&)> call;
};

class ReentryTest : public ThreadingTest, public ::testing::WithParamInterface<Reentry> {};

TEST_P(ReentryTest, CallFromTheTraceSinkIsRefusedAndChangesNothing) {
    // A bottom-up callback page with a page-end call: conversion, assembly
    // in the page buffer and the page's record.
    const PageSession& s = pages[3];
    host.CaptureTrace();
    ASSERT_EQ(host.InitializeDll(1), 0);
    host.trace.clear();
    const std::vector<uint8_t> plain = RunPage(host, s);
    const std::vector<std::string> plainTrace = host.trace;
    ASSERT_FALSE(plainTrace.empty());

    struct Context {
        LibraryHost* host;
        const Reentry* reentry;
        std::vector<std::string> trace;
        std::vector<int32_t> results;
    } context{&host, &GetParam(), {}, {}};
    ASSERT_EQ(host.InitializeDll(1), 0);
    host.SetTraceSink(
        [](const char* message, void* p) {
            auto* c = static_cast<Context*>(p);
            c->trace.emplace_back(message);
            c->results.push_back(c->reentry->call(*c->host));
        },
        &context);
    EXPECT_EQ(RunPage(host, s), plain);
    EXPECT_EQ(context.trace, plainTrace);
    EXPECT_EQ(context.results, std::vector<int32_t>(context.trace.size(), E_FAIL));
    // Nor does it change the next page (options take effect at SetParameter).
    host.CaptureTrace();
    EXPECT_EQ(RunPage(host, s), plain);
    host.SetTraceSink(nullptr, nullptr);
    host.InitializeDll(0);
}

int32_t Refused() { return E_FAIL; }

INSTANTIATE_TEST_SUITE_P(
    EveryExport, ReentryTest,
    ::testing::Values(
        Reentry{"InitializeDll", [](LibraryHost& h) { return h.InitializeDll(1); }},
        Reentry{"DeleteMemory", [](LibraryHost& h) { return h.DeleteMemory(); }},
        Reentry{"TerminateDll", [](LibraryHost& h) { return h.TerminateDll(); }},
        Reentry{"SetParameter",
                [](LibraryHost& h) {
                    const ImageParam p = scanband_host::MakePage(8, 10, 0, 300);
                    return h.SetParameter(&p, nullptr);
                }},
        Reentry{"ProcessImage",
                [](LibraryHost& h) {
                    Call c = scanband_host::MakeBlock(8, 10, 2, 300, SCANBAND_TRANSFER_CALLBACK);
                    c.data.resize(64);
                    return h.ProcessImage(&c.info, c.data.data(), nullptr, nullptr);
                }},
        Reentry{"SetPageOptions",
                [](LibraryHost& h) {
                    ScanbandPageOptions o{};
                    o.lSize = sizeof o;
                    o.lFlags = SCANBAND_OPTION_SEAMLESS;
                    return h.SetPageOptions(&o);
                }},
        Reentry{"QueryBlockSizes",
                [](LibraryHost& h) {
                    const Call c = scanband_host::MakeBlock(8, 10, 2, 300, SCANBAND_TRANSFER_CALLBACK);
                    ScanbandBlockSizes sizes{};
                    sizes.lSize = sizeof sizes;
                    return h.QueryBlockSizes(&c.info, &sizes);
                }},
        // Returns nothing: refused, it must leave the sink in place.
        Reentry{"SetTraceSink",
                [](LibraryHost& h) {
                    h.SetTraceSink(nullptr, nullptr);
                    return Refused();
                }}),
    [](const ::testing::TestParamInfo<Reentry>& info) { return std::string(info.param.name); });

}  // namespace
