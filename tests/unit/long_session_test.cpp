// One handler through thousands of pages of mixed settings and transfer
// kinds, as a driver in a long-running service drives it: after every page
// the memory held is back at its level, and the same page always gives
// the same bytes, whatever came before it (failed pages, refused blocks,
// failed allocations, DeleteMemory between pages).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fuzz/host_pages.h"
#include "handler/allocator.h"

namespace {

using scanband_host::Call;
using scanband_host::HostPage;
using scanband_host::Outcome;
namespace fault = scanband::fault;

// FNV-1a over everything the host got back from a page.
class Digest {
public:
    void Add(const void* data, size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        for (size_t k = 0; k < size; ++k) h_ = (h_ ^ p[k]) * 1099511628211ull;
    }
    void Add(const std::vector<uint8_t>& v) {
        const uint64_t n = v.size();
        Add(&n, sizeof n);
        Add(v.data(), v.size());
    }
    void Add(const Outcome& o) {
        Add(&o.rc, sizeof o.rc);
        Add(&o.info, sizeof o.info);
        Add(o.block);
        Add(o.fileHeader);
        Add(o.infoHeader);
    }
    uint64_t Value() const { return h_; }

private:
    uint64_t h_ = 14695981039346656037ull;
};

TEST(LongSession, ThousandsOfPagesHoldNothingBetweenPagesAndRepeatExactly) {
    constexpr int kPages = 10000;
    fault::Reset();
    std::vector<scanband_host::PageSession> kinds = scanband_host::TypicalPages();
    // Two larger pages, closer to a real scan: colour bands at 300 dpi for
    // a 150 dpi page assembled bottom-up, and gray bands by file.
    using scanband_host::MakeBlock;
    using scanband_host::MakePage;
    scanband_host::PageSession colour{
        "colour_strip_bottom_up",
        scanband_host::Tone(MakePage(24, 300, 64, 150, SCANBAND_MIRROR_BOTTOM_UP), 140, 128), {}};
    for (int b = 0; b < 4; ++b) {
        colour.calls.push_back(MakeBlock(24, 600, 32, 300, SCANBAND_TRANSFER_CALLBACK, 30 + b));
    }
    colour.calls.push_back(scanband_host::MakePageEnd());
    kinds.push_back(colour);
    scanband_host::PageSession gray{
        "gray_strip_file",
        scanband_host::Tone(MakePage(8, 601, 0, 300, SCANBAND_MIRROR_HORIZONTAL), 128, 150), {}};
    for (int b = 0; b < 3; ++b) {
        gray.calls.push_back(MakeBlock(8, 601, 40, 300, SCANBAND_TRANSFER_FILE, 40 + b));
    }
    kinds.push_back(gray);

    std::vector<HostPage> hosts;
    for (const auto& k : kinds) hosts.emplace_back(k.page);
    std::vector<std::optional<uint64_t>> expected(kinds.size());
    std::vector<int> runs(kinds.size(), 0);

    ASSERT_EQ(InitializeDll(0), 0);
    const long long level = fault::BytesHeld();
    for (int n = 0; n < kPages; ++n) {
        // A mixed order, so that every kind of page follows every other.
        const size_t kind = static_cast<size_t>(n * 7 + n / kinds.size()) % kinds.size();
        const auto& session = kinds[kind];
        HostPage& host = hosts[kind];
        SCOPED_TRACE("page " + std::to_string(n) + ", " + session.name);

        if (n % 211 == 5) {
            // A page that fails on a block the library must refuse.
            ASSERT_EQ(host.Start(), 0);
            Call bad = session.calls.front();
            bad.info.lWidthPixels = 0;
            ASSERT_EQ(host.Send(bad).rc, E_FAIL);
            ASSERT_EQ(host.Send(session.calls.front()).rc, 0);
        } else if (n % 331 == 7) {
            // A page whose block loses an allocation part way.
            ASSERT_EQ(host.Start(), 0);
            fault::FailAllocation(2);
            const int32_t rc = host.Send(session.calls.front()).rc;
            fault::FailAllocation(0);
            ASSERT_EQ(rc, E_FAIL);
        }

        ASSERT_EQ(host.Start(), 0);
        Digest d;
        for (const Call& c : session.calls) {
            const Outcome o = host.Send(c);
            ASSERT_GE(o.rc, 0);
            d.Add(o);
        }
        d.Add(host.PageBytes());
        if (!expected[kind]) expected[kind] = d.Value();
        ASSERT_EQ(d.Value(), *expected[kind]) << "the same page gave other bytes";
        ++runs[kind];

        ASSERT_EQ(fault::BytesHeld(), level) << "memory held grew";
        ASSERT_EQ(fault::BuffersHeld(), 0);
        if (n % 97 == 3) {
            ASSERT_EQ(DeleteMemory(), 0);
        }
    }
    EXPECT_EQ(TerminateDll(), 0);
    EXPECT_EQ(fault::BytesHeld(), 0);
    for (size_t k = 0; k < kinds.size(); ++k) {
        EXPECT_GE(runs[k], kPages / static_cast<int>(kinds.size()) / 2) << kinds[k].name;
    }
}

}  // namespace
