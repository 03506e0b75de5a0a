// Every record field at its extremes, through the exports, with host
// buffers of exactly the contract's sizes: each record is either processed
// correctly or refused (E_FAIL, nothing written, and the page stops: its
// next block returns 0 unprocessed). Run under the sanitizers, a write or
// read outside any buffer fails the test too.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <functional>
#include <string>

#include "fuzz/host_session.h"
#include "support/hostile_claims.h"
#include "support/trace_capture.h"
#include "handler/allocator.h"

namespace {

using scanband_host::Call;
using scanband_host::HostPage;
using scanband_host::MakeBlock;
using scanband_host::MakePage;
using scanband_host::MakePageEnd;
using scanband_host::Outcome;
namespace fault = scanband::fault;

constexpr int32_t kMin = INT32_MIN;
constexpr int32_t kMax = INT32_MAX;
constexpr int32_t CB = SCANBAND_TRANSFER_CALLBACK;
constexpr int32_t FILE1 = SCANBAND_TRANSFER_FILE;
constexpr int64_t kLargestHostBuffer = int64_t{1} << 26;

enum class Expect {
    kRefused,    // E_FAIL, nothing written, the page stops
    kProcessed,  // a result of 0 or 1, the block of the predicted size
    kBaseline,   // processed exactly as the unchanged record is
    kEither,     // refused, or processed correctly: the choice is the library's
};

struct Case {
    std::string name;
    std::function<void(ImageParam&, Call&)> mutate;
    Expect expect;
    // Further checks of a processed block: the bytes handed back.
    std::function<void(const Call&, const Outcome&)> verify = nullptr;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// An 8-bit page whose rows need no padding, so processed bytes are the
// samples themselves; blocks at the page's resolution.
ImageParam BasePage(int32_t mirror = 0) { return MakePage(8, 16, 8, 300, mirror, SCANBAND_PATTERN_NONE); }
Call BaseBlock(int32_t method = CB) { return MakeBlock(8, 16, 4, 300, method, 1); }

// Each sample of a processed 8-bit block is f(sample given).
std::function<void(const Call&, const Outcome&)> Samples(std::function<int(int)> f) {
    return [f](const Call& c, const Outcome& o) {
        ASSERT_GE(o.block.size(), c.data.size());
        for (size_t k = 0; k < c.data.size(); ++k)
            ASSERT_EQ(o.block[k], f(c.data[k])) << "sample " << k << " was " << int(c.data[k]);
    };
}

Case Page(std::string name, std::function<void(ImageParam&)> m, Expect e,
          std::function<void(const Call&, const Outcome&)> verify = nullptr) {
    return {"page_" + name, [m](ImageParam& p, Call&) { m(p); }, e, verify};
}
Case Block(std::string name, std::function<void(ImageInfo&)> m, Expect e) {
    return {"block_" + name, [m](ImageParam&, Call& c) { m(c.info); }, e};
}

std::vector<Case> Cases() {
    std::vector<Case> t;
    // Page resolutions: the block must be converted to them.
    for (int32_t v : {0, -300, kMin}) {
        t.push_back(Page("xres_" + std::to_string(v), [v](ImageParam& p) { p.lXResolution = v; },
                         Expect::kRefused));
    }
    // Converted by a factor of millions on both axes: beyond 32 bits.
    t.push_back(Page("res_max", [](ImageParam& p) { p.lXResolution = p.lYResolution = kMax; },
                     Expect::kRefused));
    // The vertical resolution is only read for a conversion and the headers.
    for (int32_t v : {0, -1, kMin, kMax}) {
        t.push_back(Page("yres_" + std::to_string(v), [v](ImageParam& p) { p.lYResolution = v; },
                         Expect::kBaseline));
        t.push_back({"page_yres_" + std::to_string(v) + "_file",
                     [v](ImageParam& p, Call& c) {
                         p.lYResolution = v;
                         c.info.lTransferMethod = FILE1;
                     },
                     Expect::kProcessed});
    }
    // A converted block needs both factors: a vertical resolution of 0 or
    // below gives none; any positive one converts the rows by its own.
    for (int32_t v : {0, -1, kMin, 1, 300, 1200}) {
        t.push_back({"page_yres_" + std::to_string(v) + "_converted",
                     [v](ImageParam& p, Call& c) {
                         p.lYResolution = v;
                         c = MakeBlock(8, 32, 4, 600, CB, 5);
                     },
                     v <= 0 ? Expect::kRefused : Expect::kProcessed});
    }
    for (int32_t v : {0, -1, kMin, kMax}) {
        t.push_back(Page("depth_" + std::to_string(v), [v](ImageParam& p) { p.lDepth = v; },
                         Expect::kRefused));
    }
    t.push_back(Page("depth_16", [](ImageParam& p) { p.lDepth = 16; }, Expect::kProcessed));
    t.push_back(Page("depth_4", [](ImageParam& p) { p.lDepth = 4; }, Expect::kProcessed));
    for (int32_t v : {kMin, -1, kMax}) {
        t.push_back({"page_compression_" + std::to_string(v) + "_file",
                     [v](ImageParam& p, Call& c) {
                         p.lCompression = v;
                         c.info.lTransferMethod = FILE1;
                     },
                     Expect::kProcessed});
        t.push_back(Page("pattern_" + std::to_string(v),
                         [v](ImageParam& p) { p.lPatternMode = v; }, Expect::kBaseline));
        t.push_back({"page_pattern_" + std::to_string(v) + "_colour",
                     [v](ImageParam& p, Call& c) {
                         p = MakePage(24, 8, 0, 300, 0, v);
                         c = MakeBlock(24, 8, 4, 300, CB, 2);
                     },
                     Expect::kProcessed});
    }
    // Every bit of lMirror set, or only the sign bit.
    for (int32_t v : {-1, kMin, kMax}) {
        for (int32_t method : {CB, FILE1}) {
            t.push_back({"page_mirror_" + std::to_string(v) + (method == CB ? "_callback" : "_file"),
                         [v, method](ImageParam& p, Call& c) {
                             p.lMirror = v;
                             c.info.lTransferMethod = method;
                         },
                         Expect::kProcessed});
        }
    }
    // Tone settings far outside 0 to 255: the clamps keep every sample in
    // range, and at the extremes the curves are fixed.
    t.push_back(Page("brightness_max", [](ImageParam& p) { p.lBrightness = kMax; }, Expect::kProcessed,
                     Samples([](int) { return 255; })));
    t.push_back(Page("brightness_min", [](ImageParam& p) { p.lBrightness = kMin; }, Expect::kProcessed,
                     Samples([](int) { return 0; })));
    t.push_back(Page("contrast_max", [](ImageParam& p) { p.lContrast = kMax; }, Expect::kProcessed,
                     Samples([](int s) { return s < 128 ? 0 : s > 128 ? 255 : 128; })));
    t.push_back(Page("contrast_min", [](ImageParam& p) { p.lContrast = kMin; }, Expect::kProcessed,
                     Samples([](int s) { return s < 128 ? 255 : s > 128 ? 0 : 128; })));
    for (int32_t v : {-1, 256, 1000}) {
        t.push_back(Page("tone_" + std::to_string(v), [v](ImageParam& p) { p.lBrightness = p.lContrast = v; },
                         Expect::kProcessed));
    }
    for (int32_t v : {0, -1, kMin}) {
        t.push_back(Page("width_" + std::to_string(v), [v](ImageParam& p) { p.lWidthPixels = v; },
                         Expect::kRefused));
    }
    t.push_back(Page("width_max_colour", [](ImageParam& p) {
        p.lDepth = 24;
        p.lWidthPixels = kMax;
    }, Expect::kRefused));
    t.push_back(Page("width_1", [](ImageParam& p) { p.lWidthPixels = 1; }, Expect::kProcessed));
    // A page wider than its blocks by far: every padded row is the page's.
    t.push_back(Page("width_70000", [](ImageParam& p) { p.lWidthPixels = 70000; }, Expect::kProcessed));
    // The page height is only the page buffer's row count.
    for (int32_t v : {0, -1, kMin, kMax}) {
        t.push_back(Page("height_" + std::to_string(v), [v](ImageParam& p) { p.lHeightPixels = v; },
                         Expect::kBaseline));
    }
    for (int32_t v : {0, -1, kMin}) {
        t.push_back(Page("height_" + std::to_string(v) + "_bottom_up",
                         [v](ImageParam& p) {
                             p.lHeightPixels = v;
                             p.lMirror = SCANBAND_MIRROR_BOTTOM_UP;
                         },
                         Expect::kProcessed));
    }
    t.push_back({"page_reserved_all_set",
                 [](ImageParam& p, Call&) {
                     p.lReserved16 = p.lReserved24 = p.lReserved44 = p.lReserved48 = p.lReserved52 =
                         p.lReserved60 = kMin;
                 },
                 Expect::kBaseline});

    // Block resolutions.
    for (int32_t v : {0, -1, kMin}) {
        t.push_back(Block("xres_" + std::to_string(v), [v](ImageInfo& i) { i.lXResolution = v; },
                          Expect::kRefused));
    }
    t.push_back(Block("xres_max", [](ImageInfo& i) { i.lXResolution = kMax; }, Expect::kRefused));
    for (int32_t v : {0, -1, kMin, kMax}) {
        t.push_back(Block("yres_" + std::to_string(v), [v](ImageInfo& i) { i.lYResolution = v; },
                          Expect::kBaseline));
        t.push_back({"block_yres_" + std::to_string(v) + "_converted",
                     [v](ImageParam&, Call& c) {
                         c = MakeBlock(8, 32, 4, 600, CB, 3);
                         c.info.lYResolution = v;
                     },
                     v <= 0 ? Expect::kRefused : Expect::kEither});
    }
    for (int32_t v : {0, -1, 1, 3, kMin, kMax}) {
        t.push_back({"block_method_" + std::to_string(v),
                     [v](ImageParam&, Call& c) { c.info.lTransferMethod = v; }, Expect::kProcessed});
    }
    // Sizes.
    t.push_back(Block("size_0", [](ImageInfo& i) { i.lInputBufferSize = 0; }, Expect::kProcessed));
    t.push_back(Block("size_1", [](ImageInfo& i) { i.lInputBufferSize = 1; }, Expect::kProcessed));
    t.push_back(Block("size_short_by_one", [](ImageInfo& i) { i.lInputBufferSize -= 1; }, Expect::kProcessed));
    t.push_back(Block("size_rows_beyond_data", [](ImageInfo& i) { i.lHeightPixels = 5000; }, Expect::kProcessed));
    for (int32_t v : {-1, kMin, kMax, 715827883 /* 3 times it overflows */}) {
        t.push_back({"block_size_" + std::to_string(v),
                     [v](ImageParam&, Call& c) {
                         c.info.lInputBufferSize = v;
                         c.hostBytes = 64;  // refused before a byte is read
                     },
                     Expect::kRefused});
    }
    // Fields the library does not read on the way in.
    for (int32_t v : {0, -1, kMin, kMax}) {
        t.push_back(Block("out_fields_" + std::to_string(v), [v](ImageInfo& i) {
            i.lOutputBufferSize = i.lPaddedWidthBytes = i.lTempWidthBytes = v;
        }, Expect::kBaseline));
    }
    for (int32_t v : {-1, 4, 6, kMin, kMax}) {
        t.push_back(Block("kind_" + std::to_string(v), [v](ImageInfo& i) { i.lBlockKind = v; },
                          Expect::kBaseline));
    }
    for (int32_t v : {0, -1, -8, kMin}) {
        t.push_back(Block("depth_" + std::to_string(v), [v](ImageInfo& i) { i.lDepth = v; },
                          Expect::kRefused));
    }
    t.push_back(Block("depth_max", [](ImageInfo& i) { i.lDepth = kMax; }, Expect::kRefused));
    for (int32_t v : {2, 4, 7, 16, 32}) {
        t.push_back(Block("depth_" + std::to_string(v), [v](ImageInfo& i) { i.lDepth = v; },
                          Expect::kProcessed));
    }
    t.push_back(Block("depth_24_on_gray_page", [](ImageInfo& i) { i.lDepth = 24; }, Expect::kProcessed));
    t.push_back(Block("depth_1_on_gray_page", [](ImageInfo& i) { i.lDepth = 1; }, Expect::kProcessed));
    for (int32_t v : {0, -1, kMin}) {
        t.push_back(Block("width_" + std::to_string(v), [v](ImageInfo& i) { i.lWidthPixels = v; },
                          Expect::kRefused));
    }
    // Row bytes beyond 32 bits.
    t.push_back({"block_width_colour_row_overflows",
                 [](ImageParam&, Call& c) {
                     c.info.lDepth = 24;
                     c.info.lWidthPixels = 0x40000000;
                     c.hostBytes = 64;
                 },
                 Expect::kRefused});
    for (int32_t v : {-1, kMin}) {
        t.push_back(Block("height_" + std::to_string(v), [v](ImageInfo& i) { i.lHeightPixels = v; },
                          Expect::kRefused));
    }
    t.push_back(Block("height_0", [](ImageInfo& i) { i.lHeightPixels = 0; }, Expect::kProcessed));
    // Row count times row pitch beyond 32 bits, with no data to read.
    t.push_back({"block_rows_times_pitch_overflows",
                 [](ImageParam&, Call& c) {
                     c.info.lHeightPixels = kMax;
                     c.info.lInputBufferSize = 0;
                     c.hostBytes = 64;
                 },
                 Expect::kRefused});
    t.push_back({"block_width_times_rows_overflows",
                 [](ImageParam& p, Call& c) {
                     p.lWidthPixels = 65536;
                     c.info.lWidthPixels = 65536;
                     c.info.lHeightPixels = 65536;
                     c.info.lInputBufferSize = 0;
                     c.hostBytes = 64;
                 },
                 Expect::kRefused});
    // A conversion whose result would not fit 32 bits.
    t.push_back({"block_upscale_overflows",
                 [](ImageParam& p, Call& c) {
                     p.lXResolution = p.lYResolution = 1200;
                     c = MakeBlock(8, 64, 64, 1, CB, 4);
                 },
                 Expect::kRefused});
    return t;
}

class HostileRecords : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        fault::Reset();
        ASSERT_EQ(InitializeDll(0), 0);
    }
    void TearDown() override {
        EXPECT_EQ(TerminateDll(), 0);
        EXPECT_EQ(fault::BytesHeld(), 0);
        EXPECT_EQ(fault::BuffersHeld(), 0);
    }
    Outcome RunOnce(const ImageParam& page, const Call& call, std::vector<uint8_t>* pageBytes) {
        HostPage host(page);
        EXPECT_EQ(host.Start(), 0);
        Outcome o = host.Send(call);
        if (pageBytes) *pageBytes = host.PageBytes();
        return o;
    }
};

TEST_P(HostileRecords, AreProcessedOrRefusedNeverTrusted) {
    const Case& c = GetParam();
    ImageParam page = BasePage();
    Call call = BaseBlock();
    c.mutate(page, call);
    if (scanband_host::IsBottomUp(page)) {
        ASSERT_LE(scanband_host::PageBufferBytes(page), kLargestHostBuffer);
    }

    HostPage host(page);
    ASSERT_EQ(host.Start(), 0);
    if (call.hostBytes < 0) {
        ASSERT_LE(scanband_host::AskBlockSizes(call.info).bufferBytes, kLargestHostBuffer);
    }
    const std::vector<uint8_t> pageBefore = host.PageBytes();
    const Outcome o = host.Send(call);
    const scanband_host::BlockSizes asked = host.Asked();
    EXPECT_EQ(fault::BuffersHeld(), 0) << "a working buffer outlived the call";
    EXPECT_EQ(asked.rc, o.rc < 0 ? E_FAIL : 0) << "QueryBlockSizes and the call disagree on the record";

    Expect e = c.expect;
    if (e == Expect::kEither) e = o.rc < 0 ? Expect::kRefused : Expect::kProcessed;
    if (e == Expect::kRefused) {
        EXPECT_EQ(o, host.Untouched(call, E_FAIL)) << "result " << o.rc << ", or the host's buffers written";
        EXPECT_EQ(host.PageBytes(), pageBefore);
        // The page has stopped: a good block of it is not processed.
        const Call good = BaseBlock();
        const Outcome sentGood = host.Send(good);
        EXPECT_EQ(sentGood, host.Untouched(good, 0));
        const Call end = MakePageEnd();
        const Outcome sentEnd = host.Send(end);
        EXPECT_EQ(sentEnd, host.Untouched(end, 0));
        EXPECT_EQ(host.PageBytes(), pageBefore);
        return;
    }

    ASSERT_TRUE(o.rc == 0 || o.rc == 1) << "result " << o.rc;
    const bool delivered = scanband_host::IsFile(call.info.lTransferMethod) ||
                           ((call.info.lTransferMethod == CB ||
                             call.info.lTransferMethod == SCANBAND_TRANSFER_CALLBACK_ALT) &&
                            !scanband_host::IsBottomUp(page));
    const bool known = scanband_host::IsFile(call.info.lTransferMethod) ||
                       call.info.lTransferMethod == CB ||
                       call.info.lTransferMethod == SCANBAND_TRANSFER_CALLBACK_ALT;
    if (!known) {
        EXPECT_EQ(o, host.Untouched(call, o.rc)) << "a block of an unknown transfer method was delivered";
    } else {
        EXPECT_TRUE(scanband_host::AsAsked(asked, o.info))
            << "QueryBlockSizes gave " << asked.rows << " rows in " << asked.bytes << " bytes, the call "
            << o.info.lHeightPixels << " in " << o.info.lOutputBufferSize;
    }
    if (delivered && c.verify) c.verify(call, o);
    // The page is still healthy: its page-end call returns 0.
    EXPECT_EQ(host.Send(MakePageEnd()).rc, 0);

    if (c.expect == Expect::kBaseline) {
        std::vector<uint8_t> baseBytes, bytes = host.PageBytes();
        const Outcome base = RunOnce(BasePage(page.lMirror), BaseBlock(call.info.lTransferMethod), &baseBytes);
        EXPECT_EQ(o.rc, base.rc);
        EXPECT_EQ(o.block, base.block);
        EXPECT_EQ(o.fileHeader, base.fileHeader);
        EXPECT_EQ(o.infoHeader, base.infoHeader);
        EXPECT_EQ(o.info.lOutputBufferSize, base.info.lOutputBufferSize);
        EXPECT_EQ(o.info.lInputBufferSize, base.info.lInputBufferSize);
        EXPECT_EQ(o.info.lWidthPixels, base.info.lWidthPixels);
        EXPECT_EQ(o.info.lHeightPixels, base.info.lHeightPixels);
        EXPECT_EQ(o.info.lPaddedWidthBytes, base.info.lPaddedWidthBytes);
        EXPECT_EQ(o.info.lTempWidthBytes, base.info.lTempWidthBytes);
        EXPECT_EQ(o.info.lDepth, base.info.lDepth);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileRecords, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

}  // namespace

namespace {

using scanband_test::HandlerTest;

// A bottom-up page whose height is the lowest 32-bit value: each block
// lowers the row index below it, which must stop at the limit (and copy
// nothing) rather than wrap round to a row near the top of the range.
TEST_F(HandlerTest, ThePageRowIndexStopsAtItsLimitInsteadOfWrapping) {
    ImageParam page = Page(8, 16, INT32_MIN);
    page.lMirror = SCANBAND_MIRROR_BOTTOM_UP;
    uint8_t pageBuffer[1] = {0x42};
    ASSERT_EQ(handler->SetParameter(&page, pageBuffer), 0);
    for (int b = 0; b < 2; ++b) {
        ImageInfo info = Block(8, 16, 4);
        std::vector<uint8_t> block(64, 7);
        ASSERT_EQ(handler->ProcessImage(&info, block.data(), nullptr, nullptr), 0);
        EXPECT_EQ(handler->HeightIndex(), INT32_MIN);
    }
    EXPECT_TRUE(trace.Contains("[ZUL]={ProcessImage}=lHeightDiff = -2147483648"));
    EXPECT_EQ(pageBuffer[0], 0x42);
}

}  // namespace

namespace {

// Found by the session fuzzer: a depth of 33,554,489 bits makes a row of
// 1.2 GB, which the library asks for at once. On a machine that cannot give
// it, the block fails cleanly and the page stops.
TEST(HostileRecordsShortOfMemory, ARowOfGigabytesFailsTheBlockCleanly) {
    fault::Reset();
    fault::LimitBufferSize(int64_t{1} << 26);
    ASSERT_EQ(InitializeDll(0), 0);
    ImageParam page = MakePage(33554489, 196, 196, 300, 8, SCANBAND_PATTERN_CIS);
    Call call = MakeBlock(8, 16, 4, 300, CB, 6);
    call.info.lDepth = 33554489;
    call.info.lWidthPixels = 294;
    call.info.lHeightPixels = 104;
    call.info.lInputBufferSize = 36230;
    call.data.resize(36230, 0x21);
    call.hostBytes = 36230;  // the library fails before it writes a byte back
    HostPage host(page);
    ASSERT_EQ(host.Start(), 0);
    const Outcome sentCall = host.Send(call);
    EXPECT_EQ(sentCall, host.Untouched(call, E_FAIL));
    EXPECT_EQ(fault::BuffersHeld(), 0);
    const Call good = BaseBlock();
    const Outcome sentGood = host.Send(good);
    EXPECT_EQ(sentGood, host.Untouched(good, 0));
    fault::LimitBufferSize(0);
    EXPECT_EQ(TerminateDll(), 0);
    EXPECT_EQ(fault::BytesHeld(), 0);
}

}  // namespace

namespace {

// Records of a few bytes claiming huge sizes cost what they hold: the
// query and the call agree, and the working memory the call holds at any
// time stays far below what the claim would buy.
struct Peak {
    long long bytes = 0;
};

void NotePeak(long, int32_t size, void* context) {
    auto* peak = static_cast<Peak*>(context);
    const long long now = fault::BytesHeld() + (size > 0 ? size : 0);
    if (now > peak->bytes) peak->bytes = now;
}

class HostileClaimsTest : public ::testing::TestWithParam<scanband_test::HostileClaim> {};

TEST_P(HostileClaimsTest, CostWhatTheirBytesHold) {
    const scanband_test::HostileClaim& c = GetParam();
    constexpr long long kMostWorkingBytes = 64ll << 20;
    fault::Reset();
    ASSERT_EQ(InitializeDll(0), 0);
    ScanbandPageOptions options;
    std::memset(&options, 0, sizeof options);
    options.lSize = sizeof options;
    options.lFlags = c.flags;
    options.lBinarization = c.binarization;
    ASSERT_EQ(SetPageOptions(&options), 0);
    std::vector<uint8_t> page;
    if (c.page.lMirror & SCANBAND_MIRROR_BOTTOM_UP) {
        page.resize(static_cast<size_t>(scanband_host::PageBufferBytes(c.page)));
    }
    ASSERT_EQ(SetParameter(&c.page, page.empty() ? nullptr : page.data()), 0);
    ImageInfo info = c.block;
    ScanbandBlockSizes sizes;
    std::memset(&sizes, 0, sizeof sizes);
    sizes.lSize = sizeof sizes;
    EXPECT_EQ(QueryBlockSizes(&info, &sizes), c.rc);
    const size_t bytes = c.rc == 0 ? static_cast<size_t>(sizes.lBufferBytes)
                                   : static_cast<size_t>(std::max(info.lInputBufferSize, 0));
    std::vector<uint8_t> block(std::max<size_t>(bytes, 1), 0x5A);
    Peak peak;
    fault::SetObserver(&NotePeak, &peak);
    EXPECT_EQ(ProcessImage(&info, block.data(), nullptr, nullptr), c.rc);
    fault::SetObserver(nullptr, nullptr);
    EXPECT_LE(peak.bytes, kMostWorkingBytes) << "bytes of working memory held at once";
    // Rows a page carries to its next call are the page's until it goes.
    EXPECT_EQ(TerminateDll(), 0);
    EXPECT_EQ(fault::BytesHeld(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileClaimsTest, ::testing::ValuesIn(scanband_test::HostileClaims()),
                         [](const ::testing::TestParamInfo<scanband_test::HostileClaim>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
