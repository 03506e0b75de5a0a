// Every allocation the library makes, failed in turn.
//
// For each page of the table, a clean run counts the allocations of every
// call; then each of them is made to fail in a run of its own, and the
// host must find: E_FAIL; its block, record, headers and page buffer as it
// gave them; no working buffer left held; a failed page that processes
// nothing more and a page-end call that writes nothing; DeleteMemory then
// back to nothing held; and the same page, set up again, giving exactly the
// clean run's results.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz/host_pages.h"
#include "handler/allocator.h"

namespace {

using scanband_host::Call;
using scanband_host::HostPage;
using scanband_host::MakeBlock;
using scanband_host::MakePage;
using scanband_host::MakePageEnd;
using scanband_host::Outcome;
namespace fault = scanband::fault;

using scanband_host::TypicalPages;
constexpr int32_t CB = SCANBAND_TRANSFER_CALLBACK;
constexpr int32_t BOTTOM_UP = SCANBAND_MIRROR_BOTTOM_UP;
// A page of the table and the page options it runs with (zero: none).
struct Config : scanband_host::PageSession {
    ScanbandPageOptions options{};
};

std::vector<Config> Configs() {
    std::vector<Config> t;
    for (const scanband_host::PageSession& p : TypicalPages()) t.push_back({p, {}});
    // The methods that hold rows from call to call: the dynamic threshold's
    // state, and the page that the automatic level holds and grows.
    const ScanbandPageOptions dynamic{static_cast<int32_t>(sizeof(ScanbandPageOptions)), 0,
                                      SCANBAND_BINARIZE_DYNAMIC, 0, 0, 0};
    ScanbandPageOptions automatic = dynamic;
    automatic.lBinarization = SCANBAND_BINARIZE_AUTOMATIC;
    t.push_back({{"bw_dynamic_bottom_up_file_page_end",
                  MakePage(1, 50, 0, 300, BOTTOM_UP),
                  {MakeBlock(8, 50, 30, 300, SCANBAND_TRANSFER_FILE, 30),
                   MakeBlock(8, 50, 40, 300, SCANBAND_TRANSFER_FILE, 31), MakePageEnd()}},
                 dynamic});
    t.push_back({{"bw_automatic_callback_page_end",
                  MakePage(1, 50, 0, 150),
                  {MakeBlock(8, 50, 100, 150, CB, 32), MakeBlock(8, 50, 200, 150, CB, 33), MakePageEnd()}},
                 automatic});
    t.push_back({{"bw_automatic_bottom_up_callback",
                  MakePage(1, 40, 30, 200, BOTTOM_UP),
                  {MakeBlock(8, 40, 10, 200, CB, 34), MakeBlock(8, 40, 20, 200, CB, 35), MakePageEnd()}},
                 automatic});
    return t;
}

void PrintTo(const Config& c, std::ostream* os) { *os << c.name; }

// SetParameter of the page, with its options.
int32_t StartPage(HostPage& host, const Config& cfg) {
    const int32_t rc = SetPageOptions(cfg.options.lSize != 0 ? &cfg.options : nullptr);
    return rc != 0 ? rc : host.Start();
}

// A clean run of a page, with the allocations of each call and what each
// allocation was for.
struct Reference {
    std::vector<Outcome> outcomes;
    std::vector<long> allocations;            // per call
    std::vector<std::vector<std::string>> sites;  // per call, per allocation
    std::vector<uint8_t> pageBytes;
};

struct TraceLog {
    std::vector<std::string> lines;
    std::vector<size_t> allocationAt;  // trace position of each allocation
    static void Sink(const char* m, void* c) { static_cast<TraceLog*>(c)->lines.emplace_back(m); }
    static void Observe(long, int32_t, void* c) {
        auto* log = static_cast<TraceLog*>(c);
        log->allocationAt.push_back(log->lines.size());
    }
};

// The operation a banner names, or "" for a line that is no banner.
std::string BannerOf(const std::string& line) {
    const size_t at = line.find("CImageProcessingHandler::");
    if (line.rfind("[ZUL]", 0) != 0 || at == std::string::npos) return "";
    const size_t from = at + 25;
    return line.substr(from, line.find('=', from) - from);
}

// Names an allocation by the buffer it made and the operation it serves:
// the nearest operation before it, or for buffer 14 the stage work after
// it (buffer 14 belongs to the stage around that work).
std::string SiteName(const std::vector<std::string>& lines, size_t at) {
    static const std::set<std::string> helpers = {"AllocateTempMemory", "AllocateResampleRGBMemory",
                                                  "GetWidthBytes"};
    std::string buffer;
    size_t line = at;
    for (; line < lines.size(); ++line) {
        const std::string& l = lines[line];
        if (l.rfind("[ZUL] ******* memory new ", 0) == 0) {
            buffer = l.substr(25);
            while (!buffer.empty() && buffer.back() == ' ') buffer.pop_back();
            break;
        }
    }
    if (buffer.empty()) return "unnamed";
    if (buffer == "14") {
        for (size_t k = line + 1; k < lines.size(); ++k) {
            if (lines[k] == "[ZUL] ******* memory delete 14 ") return "14 in a stage with no work";
            const std::string b = BannerOf(lines[k]);
            if (!b.empty() && !helpers.count(b)) return "14 for " + b;
        }
    }
    for (size_t k = at; k-- > 0;) {
        const std::string b = BannerOf(lines[k]);
        if (!b.empty() && !helpers.count(b)) return buffer + " in " + b;
    }
    return buffer;
}

Reference RunReference(const Config& cfg) {
    Reference ref;
    TraceLog log;
    SetTraceSink(&TraceLog::Sink, &log);
    fault::SetObserver(&TraceLog::Observe, &log);
    EXPECT_EQ(InitializeDll(1), 0);
    HostPage host(cfg.page);
    EXPECT_EQ(StartPage(host, cfg), 0);
    for (const Call& c : cfg.calls) {
        const size_t first = log.allocationAt.size();
        const long before = fault::AllocationCount();
        ref.outcomes.push_back(host.Send(c));
        EXPECT_TRUE(scanband_host::AsAsked(host.Asked(), ref.outcomes.back().info))
            << cfg.name << ": the clean run's record is not what QueryBlockSizes gave";
        ref.allocations.push_back(fault::AllocationCount() - before);
        std::vector<std::string> names;
        for (size_t a = first; a < log.allocationAt.size(); ++a)
            names.push_back(SiteName(log.lines, log.allocationAt[a]));
        ref.sites.push_back(names);
        EXPECT_GE(ref.outcomes.back().rc, 0) << cfg.name << ": the clean run fails";
        // A page whose method holds rows keeps them, in one allocation.
        EXPECT_LE(fault::BuffersHeld(), cfg.options.lBinarization != 0 ? 1 : 0);
    }
    ref.pageBytes = host.PageBytes();
    fault::SetObserver(nullptr, nullptr);
    EXPECT_EQ(TerminateDll(), 0);
    SetTraceSink(nullptr, nullptr);
    EXPECT_EQ(fault::BytesHeld(), 0);
    return ref;
}

class FaultSites : public ::testing::TestWithParam<Config> {
protected:
    void SetUp() override { fault::Reset(); }
    void TearDown() override {
        fault::FailAllocation(0);
        TerminateDll();
    }
};

TEST_P(FaultSites, EveryAllocationOfEveryCallFailsCleanly) {
    const Config& cfg = GetParam();
    const Reference ref = RunReference(cfg);
    if (HasFailure()) return;
    long failed = 0;
    for (size_t i = 0; i < cfg.calls.size(); ++i) {
        for (long k = 1; k <= ref.allocations[i]; ++k) {
            const std::string where = std::string(cfg.name) + ", call " + std::to_string(i + 1) +
                                      ", allocation " + std::to_string(k) + " (" +
                                      ref.sites[i][static_cast<size_t>(k - 1)] + ")";
            SCOPED_TRACE(where);
            ASSERT_EQ(InitializeDll(0), 0);
            HostPage host(cfg.page);
            ASSERT_EQ(StartPage(host, cfg), 0);
            for (size_t j = 0; j < i; ++j) {
                ASSERT_EQ(host.Send(cfg.calls[j]), ref.outcomes[j]);
            }
            const std::vector<uint8_t> pageBefore = host.PageBytes();
            const Call& call = cfg.calls[i];

            fault::FailAllocation(k);
            const Outcome failedCall = host.Send(call);
            fault::FailAllocation(0);
            ++failed;

            EXPECT_EQ(failedCall, host.Untouched(call, E_FAIL))
                << "result " << failedCall.rc << ", or the host's block, record or headers written";
            EXPECT_EQ(host.PageBytes(), pageBefore) << "page buffer written";
            EXPECT_EQ(fault::BuffersHeld(), 0) << "a working buffer is still held";
            EXPECT_EQ(fault::BytesHeld(), 0);

            // The page has failed: its next block and its page-end call
            // process and write nothing.
            const Outcome sentCall = host.Send(call);
            EXPECT_EQ(sentCall, host.Untouched(call, 0));
            const Call end = MakePageEnd();
            const Outcome sentEnd = host.Send(end);
            EXPECT_EQ(sentEnd, host.Untouched(end, 0));
            EXPECT_EQ(host.PageBytes(), pageBefore);

            EXPECT_EQ(DeleteMemory(), 0);
            EXPECT_EQ(fault::BuffersHeld(), 0);
            EXPECT_EQ(fault::BytesHeld(), 0);

            // The same page again gives the clean run's results, byte for byte.
            ASSERT_EQ(StartPage(host, cfg), 0);
            for (size_t j = 0; j < cfg.calls.size(); ++j) {
                EXPECT_EQ(host.Send(cfg.calls[j]), ref.outcomes[j]) << "call " << j + 1 << " after recovery";
            }
            EXPECT_EQ(host.PageBytes(), ref.pageBytes);
            ASSERT_EQ(TerminateDll(), 0);
            EXPECT_EQ(fault::BytesHeld(), 0);
            if (HasFailure()) return;
        }
    }
    std::printf("[ fault    ] %s: %ld allocations failed in turn\n", cfg.name, failed);
    EXPECT_GT(failed, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, FaultSites, ::testing::ValuesIn(Configs()),
                         [](const ::testing::TestParamInfo<Config>& info) { return info.param.name; });

// The handler's own allocation: E_OUTOFMEMORY, no handler (every call is
// refused and nothing is written), and a later InitializeDll that works.
TEST(FaultSitesInitializeDll, AFailedInitializeDllLeavesNoHandler) {
    fault::Reset();
    const ImageParam page = MakePage(8, 16, 4, 300, BOTTOM_UP);
    const Call block = MakeBlock(8, 16, 4, 300, CB, 20);
    for (const bool replacing : {false, true}) {
        SCOPED_TRACE(replacing ? "replacing a handler" : "first handler");
        if (replacing) {
            ASSERT_EQ(InitializeDll(0), 0);
        }
        fault::FailAllocation(1);
        EXPECT_EQ(InitializeDll(0), E_OUTOFMEMORY);
        fault::FailAllocation(0);
        HostPage host(page);
        EXPECT_EQ(host.Start(), E_FAIL);
        const Outcome sentBlock = host.Send(block);
        EXPECT_EQ(sentBlock, host.Untouched(block, E_FAIL));
        EXPECT_EQ(host.PageBytes(), std::vector<uint8_t>(host.PageBytes().size(), scanband_host::kPageFill));
        EXPECT_EQ(DeleteMemory(), 0);
        EXPECT_EQ(TerminateDll(), 0);
        EXPECT_EQ(fault::BytesHeld(), 0);

        ASSERT_EQ(InitializeDll(0), 0);
        ASSERT_EQ(host.Start(), 0);
        EXPECT_EQ(host.Send(block).rc, 0);
        EXPECT_EQ(TerminateDll(), 0);
        EXPECT_EQ(fault::BytesHeld(), 0);
    }
}

// The table, taken together, reaches the allocation of every numbered
// buffer; the figure of sites by pages is printed for the record.
TEST(FaultSitesCoverage, TheTableReachesEveryBuffer) {
    fault::Reset();
    std::map<std::string, int> pagesPerSite;
    std::set<std::string> buffers;
    long total = 0;
    int calls = 0;
    for (const Config& cfg : Configs()) {
        const Reference ref = RunReference(cfg);
        std::set<std::string> here;
        for (size_t i = 0; i < ref.sites.size(); ++i) {
            total += ref.allocations[i];
            ++calls;
            for (const std::string& s : ref.sites[i]) {
                here.insert(s);
                buffers.insert(s.substr(0, s.find(' ')));
            }
        }
        for (const std::string& s : here) ++pagesPerSite[s];
    }
    int pairs = 0;
    for (const auto& [site, pages] : pagesPerSite) {
        std::printf("[ fault    ] site buffer %-40s reached by %d page(s)\n", site.c_str(), pages);
        pairs += pages;
    }
    std::printf("[ fault    ] %zu sites and InitializeDll; %zu pages, %d calls; %d site-page pairs; "
                "%ld allocations failed in turn, and InitializeDll's twice\n",
                pagesPerSite.size(), Configs().size(), calls, pairs, total);
    std::set<std::string> expected;
    for (int n = 1; n <= 14; ++n) expected.insert(std::to_string(n));
    EXPECT_EQ(buffers, expected);
}

}  // namespace

// The page calls: each of their allocations failed in turn gives
// E_OUTOFMEMORY with the finished page and its record untouched and
// nothing left held, and the next call gives the clean run's bytes.
TEST(FaultSitesPageLayer, EveryAllocationOfThePageCallsFailsCleanly) {
    // A skewed sheet of bars on a dark background, so that every step runs.
    const int32_t w = 240, h = 300, pitch = 3 * w;
    std::vector<uint8_t> pixels(static_cast<size_t>(pitch) * h, 30);
    for (int y = 20; y < h - 20; ++y)
        for (int x = 20 + y / 40; x < w - 20 + y / 40 && x < w; ++x) {
            const bool bar = (y / 9) % 3 == 0 && x > 40 && x < w - 40;
            for (int c = 0; c < 3; ++c) pixels[static_cast<size_t>(y) * pitch + 3 * x + c] = bar ? 10 : 245;
        }
    const ScanbandPage page{static_cast<int32_t>(sizeof(ScanbandPage)), w, h, 24, pitch, 150, 150, 0};
    ScanbandPageFacts given{};
    given.lSize = sizeof given;
    ASSERT_EQ(AnalyzePage(&page, pixels.data(), &given), 0);
    // FinishPage, or FinishAnalyzedPage with the page's facts.
    auto finishPage = [&](bool withFacts, const ScanbandFinishOptions& o, ScanbandPage* fin, uint8_t* out) {
        return withFacts ? FinishAnalyzedPage(&page, pixels.data(), &given, &o, fin, out)
                         : FinishPage(&page, pixels.data(), &o, fin, out);
    };
    // With threads, the speck removal's parts have windows and marks of
    // their own.
    for (int32_t threads : {0, 3})
    for (bool withFacts : {false, true})
    for (int depth : {0, 8, 1}) {
        ScanbandFinishOptions o;
        std::memset(&o, 0, sizeof o);
        o.lSize = sizeof o;
        o.lFlags = SCANBAND_FINISH_DESKEW | SCANBAND_FINISH_CROP;
        o.lRotation = SCANBAND_ROTATE_AUTO;
        o.lDropout = depth == 0 ? SCANBAND_DROPOUT_NONE : SCANBAND_DROPOUT_RED;
        o.lOutputDepth = depth;
        o.lBinarization = SCANBAND_BINARIZE_DYNAMIC;
        o.lDespeckle = 2;
        o.lThreads = threads;
        fault::Reset();
        ScanbandPage fin{};
        fin.lSize = sizeof fin;
        ASSERT_EQ(finishPage(withFacts, o, &fin, nullptr), 0);
        const std::vector<uint8_t> untouched(static_cast<size_t>(fin.lPitch) * fin.lHeightPixels, 0xC3);
        std::vector<uint8_t> clean = untouched;
        fault::Reset();
        ASSERT_EQ(finishPage(withFacts, o, &fin, clean.data()), 0);
        const long finishAllocations = fault::AllocationCount();
        ASSERT_GT(finishAllocations, 5);
        int fallbacks = 0;
        for (long n = 1; n <= finishAllocations; ++n) {
            fault::Reset();
            fault::FailAllocation(n);
            std::vector<uint8_t> out = untouched;
            ScanbandPage again;
            std::memset(&again, 0x11, sizeof again);
            again.lSize = sizeof again;
            const ScanbandPage before = again;
            const int32_t rc = finishPage(withFacts, o, &again, out.data());
            EXPECT_EQ(fault::BuffersHeld(), 0) << "allocation " << n;
            if (threads > 1 && rc == 0) {
                // The page's tones are counted in one part when the tables
                // of several cannot be had: the same page.
                EXPECT_TRUE(out == clean) << "allocation " << n;
                ++fallbacks;
                continue;
            }
            EXPECT_EQ(rc, E_OUTOFMEMORY) << "allocation " << n;
            EXPECT_EQ(std::memcmp(&again, &before, sizeof again), 0) << "allocation " << n;
            EXPECT_TRUE(out == untouched) << "allocation " << n;
            fault::Reset();
            ASSERT_EQ(finishPage(withFacts, o, &again, out.data()), 0);
            EXPECT_TRUE(out == clean) << "allocation " << n;
        }
        // Only the tones' tables fall back so.
        EXPECT_LE(fallbacks, 2);
    }
    fault::Reset();
    ScanbandPageFacts facts{};
    facts.lSize = sizeof facts;
    ASSERT_EQ(AnalyzePage(&page, pixels.data(), &facts), 0);
    const ScanbandPageFacts reference = facts;
    const long analyzeAllocations = fault::AllocationCount();
    for (long n = 1; n <= analyzeAllocations; ++n) {
        fault::Reset();
        fault::FailAllocation(n);
        std::memset(&facts, 0x22, sizeof facts);
        facts.lSize = sizeof facts;
        const ScanbandPageFacts before = facts;
        EXPECT_EQ(AnalyzePage(&page, pixels.data(), &facts), E_OUTOFMEMORY) << "allocation " << n;
        EXPECT_EQ(std::memcmp(&facts, &before, sizeof facts), 0);
        EXPECT_EQ(fault::BuffersHeld(), 0);
    }
    fault::Reset();
    ASSERT_EQ(AnalyzePage(&page, pixels.data(), &facts), 0);
    EXPECT_EQ(std::memcmp(&facts, &reference, sizeof facts), 0);
}
