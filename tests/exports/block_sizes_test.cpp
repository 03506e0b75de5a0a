// QueryBlockSizes against the calls that follow it, in random sessions of
// ordinary and odd records, each call given a block buffer of exactly the
// bytes the library asked for.
#include <cstring>
#include <random>
#include <string>

#include "support/library_host.h"

using scanband_test::LibraryHost;

namespace {

// Each test gets its own host, loaded and initialised. A failed ASSERT in SetUp keeps the test
// body from running, so the bodies check neither again.
class BlockSizesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.Loaded()) << "cannot load " << SCANBAND_LIBRARY_PATH;
        host.CaptureTrace();
        ASSERT_EQ(host.InitializeDll(1), 0);
    }
    LibraryHost host{SCANBAND_LIBRARY_PATH};
};

// Takes one draw modulo the list length: for {150, 200, 300} a draw of 7 gives index 1, so 200.
// The list must not be empty, as the modulo would divide by zero. A value listed twice comes up
// twice as often.
int32_t Pick(std::mt19937& rng, std::initializer_list<int32_t> values) {
    return *(values.begin() + rng() % values.size());
}

std::string Show(const ImageParam& p, const ImageInfo& i) {
    return "page " + std::to_string(p.lWidthPixels) + " x " + std::to_string(p.lHeightPixels) + " " +
           std::to_string(p.lDepth) + "-bit at " + std::to_string(p.lXResolution) + "/" +
           std::to_string(p.lYResolution) + " mirror " + std::to_string(p.lMirror) + "; block " +
           std::to_string(i.lWidthPixels) + " x " + std::to_string(i.lHeightPixels) + " " +
           std::to_string(i.lDepth) + "-bit, " + std::to_string(i.lInputBufferSize) + " bytes at " +
           std::to_string(i.lXResolution) + "/" + std::to_string(i.lYResolution) + " method " +
           std::to_string(i.lTransferMethod) + " kind " + std::to_string(i.lBlockKind);
}

TEST_F(BlockSizesTest, FiguresAreWhatTheCallThenDoes) {
    // The fixed seed makes every run draw the same sessions, so a failure repeats. An rng call
    // added or removed anywhere below shifts all later draws and so changes the sessions.
    std::mt19937 rng(1224);
    long calls = 0, refused = 0;
    for (int session = 0; session < 400; ++session) {
        ScanbandPageOptions options{};
        options.lSize = sizeof options;
        options.lFlags = rng() % 2 ? SCANBAND_OPTION_SEAMLESS : 0;
        options.lBinarization = static_cast<int32_t>(rng() % 3);
        ASSERT_EQ(host.SetPageOptions(&options), 0);
        ImageParam p;
        std::memset(&p, 0, sizeof p);
        p.lXResolution = Pick(rng, {150, 200, 300});
        p.lYResolution = rng() % 8 ? p.lXResolution : Pick(rng, {100, 300});
        p.lDepth = Pick(rng, {1, 8, 24});
        p.lMirror = static_cast<int32_t>(rng() % 8);
        p.lBrightness = rng() % 2 ? 128 : static_cast<int32_t>(rng() % 256);
        p.lContrast = rng() % 2 ? 128 : static_cast<int32_t>(rng() % 256);
        p.lWidthPixels = 1 + static_cast<int32_t>(rng() % 70);
        p.lHeightPixels = static_cast<int32_t>(rng() % 90);
        p.lPatternMode = Pick(rng, {SCANBAND_PATTERN_CCD, SCANBAND_PATTERN_CIS, SCANBAND_PATTERN_NONE});
        // Rows are padded to 4 bytes. A 1-bit page 33 pixels wide needs 64 / 32 * 4 = 8 bytes; a
        // 24-bit one of 37 pixels has 111 bytes and gets 112.
        const size_t pitch = static_cast<size_t>(p.lDepth == 1 ? (p.lWidthPixels + 31) / 32 * 4
                                                               : (p.lWidthPixels * p.lDepth / 8 + 3) / 4 * 4);
        // The extra byte keeps the vector from being empty when the page height is 0. It is
        // declared outside the block loop so that it outlives every ProcessImage call of the
        // session.
        std::vector<uint8_t> pageBuffer(pitch * static_cast<size_t>(p.lHeightPixels > 0 ? p.lHeightPixels : 0) + 1);
        ASSERT_EQ(host.SetParameter(&p, pageBuffer.data()), 0);
        const int32_t scan = Pick(rng, {p.lXResolution, 300, 600, 100});
        const int32_t depth = rng() % 6 ? (p.lDepth == 1 && rng() % 2 ? 8 : p.lDepth) : Pick(rng, {0, 16, 32});
        // Blocks reach 90 pixels while the page stops at 70, so some are wider than their page.
        // One draw in ten gives a width of 0 or 1.
        const int32_t width = rng() % 10 ? 1 + static_cast<int32_t>(rng() % 90) : Pick(rng, {0, 1});
        const int32_t method = Pick(rng, {SCANBAND_TRANSFER_FILE, SCANBAND_TRANSFER_CALLBACK,
                                          SCANBAND_TRANSFER_FILE_ALT, SCANBAND_TRANSFER_CALLBACK_ALT, 1});
        const int blocks = 1 + static_cast<int>(rng() % 6);
        // The loop runs once past the data blocks: the extra round sends the page-end record,
        // which has zero in all but its method and kind.
        for (int b = 0; b <= blocks; ++b) {
            ImageInfo info;
            std::memset(&info, 0, sizeof info);
            info.lTransferMethod = method;
            if (b == blocks) {
                info.lBlockKind = SCANBAND_BLOCK_PAGE_END;
            } else {
                // Drawn afresh for each block, so about one block in twelve has resolution 0 or
                // one that differs from its neighbours within the same page.
                info.lXResolution = rng() % 12 ? scan : Pick(rng, {0, scan + 1});
                info.lYResolution = info.lXResolution;
                info.lDepth = depth;
                info.lWidthPixels = width;
                info.lHeightPixels = rng() % 10 ? static_cast<int32_t>(rng() % 40) : 0;
                // 1-bit rows round up to whole bytes, so 9 pixels take 2; at 24 bits, 10 pixels
                // take 30. Depth 0 gives a row of no bytes.
                const int32_t rowBytes = depth == 1 ? (width + 7) / 8 : width * depth / 8;
                info.lInputBufferSize = info.lHeightPixels * rowBytes;
                // Now and then a block that holds less than its rows.
                if (rng() % 8 == 0 && info.lInputBufferSize > 0) {
                    // The modulo gives 0 up to one byte less than the rows need. The test for a
                    // size above 0 also keeps it from dividing by zero.
                    info.lInputBufferSize = static_cast<int32_t>(rng() % info.lInputBufferSize);
                }
            }
            ScanbandBlockSizes sizes{};
            sizes.lSize = sizeof sizes;
            const int32_t q = host.QueryBlockSizes(&info, &sizes);
            // Built before ProcessImage, which writes its results into the same record, so that
            // messages show the block as it was sent.
            const std::string what = Show(p, info) + ", block " + std::to_string(b) + ", flags " +
                                     std::to_string(options.lFlags) + ", binarization " +
                                     std::to_string(options.lBinarization);
            ImageInfo again = info;
            ScanbandBlockSizes twice{};
            twice.lSize = sizeof twice;
            ASSERT_EQ(host.QueryBlockSizes(&again, &twice), q) << "a query changes nothing: " << what;
            ASSERT_EQ(std::memcmp(&sizes, &twice, sizeof sizes), 0) << what;
            const size_t given = static_cast<size_t>(info.lInputBufferSize > 0 ? info.lInputBufferSize : 0);
            // A refused record gets the input bytes it names, and must fail.
            const size_t bytes = q == 0 ? static_cast<size_t>(sizes.lBufferBytes) : given;
            std::vector<uint8_t> block(bytes + 16, 0x5A);
            // Stops at the smaller of the two sizes, so the input never spills into the 16 guard
            // bytes even if the library asked for less than the block names.
            for (size_t i = 0; i < given && i < bytes; ++i) block[i] = static_cast<uint8_t>(rng());
            BITMAPFILEHEADER fh;
            BITMAPINFOHEADER ih;
            host.trace.clear();
            const int32_t r = host.ProcessImage(&info, block.data(), &fh, &ih);
            ++calls;
            // Checked before the result is looked at, so the guard bytes must survive refused and
            // failed calls too.
            for (size_t i = bytes; i < block.size(); ++i) {
                ASSERT_EQ(block[i], 0x5A) << "written past lBufferBytes: " << what;
            }
            if (q != 0) {
                ++refused;
                EXPECT_EQ(q, E_FAIL) << what;
                EXPECT_LT(r, 0) << "the query refused a block the call took: " << what;
                // A refused block ends the session, so each session adds at most one to the
                // refused count.
                break;
            }
            if (r < 0) {
                std::string lines;
                for (const auto& l : host.trace) lines += l + "\n";
                ADD_FAILURE() << "the call failed a block the query took: " << what << "\n" << lines;
                break;
            }
            EXPECT_EQ(info.lHeightPixels, sizes.lOutputRows) << what;
            EXPECT_EQ(info.lOutputBufferSize, sizes.lOutputBytes) << what;
        }
    }
    // These floors keep the test from passing on too little: 400 sessions that all stopped at
    // their first block would make only 400 calls, and without refusals the E_FAIL branch would go
    // untried.
    EXPECT_GT(calls, 1000);
    EXPECT_GT(refused, 20);
}

TEST_F(BlockSizesTest, BadArgumentsAndAFailedPage) {
    ScanbandBlockSizes sizes{};
    sizes.lSize = sizeof sizes;
    ImageInfo info;
    std::memset(&info, 0, sizeof info);
    EXPECT_EQ(host.QueryBlockSizes(nullptr, &sizes), E_INVALIDARG);
    EXPECT_EQ(host.QueryBlockSizes(&info, nullptr), E_INVALIDARG);
    ScanbandBlockSizes wrong{};
    wrong.lSize = 12;
    EXPECT_EQ(host.QueryBlockSizes(&info, &wrong), E_INVALIDARG);
    // A failed page processes nothing and writes nothing.
    ASSERT_EQ(host.SetParameter(nullptr, nullptr), E_INVALIDARG);
    // After the refused SetParameter the query still succeeds, but asks for no buffer and hands
    // back the record's own figures. The odd values 7 and 99 show that they were copied and not
    // computed.
    info.lHeightPixels = 7;
    info.lOutputBufferSize = 99;
    ASSERT_EQ(host.QueryBlockSizes(&info, &sizes), 0);
    EXPECT_EQ(sizes.lBufferBytes, 0);
    EXPECT_EQ(sizes.lOutputRows, 7);
    EXPECT_EQ(sizes.lOutputBytes, 99);
}

}  // namespace
