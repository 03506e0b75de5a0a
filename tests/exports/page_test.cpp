// Whole pages through the shared library, loaded by name as a driver does.
#include <cstring>
#include <numeric>

#include "support/library_host.h"

using scanband_test::LibraryHost;

namespace {

// Drives the shared library through LibraryHost with 8-bit, 300 dpi pages and checks the results,
// the records it rewrites, the pixel bytes and the trace lines. The calls run in a fixed order:
// InitializeDll, then SetParameter for the page, then ProcessImage for each block and, on some
// pages, once more with a page-end record. A bottom-up page gathers its rows in the buffer given
// to SetParameter, while a top-down page gets them back in the block buffer itself. The last test
// makes the calls with no handler.
ImageParam Page8(int32_t width, int32_t height, int32_t mirror) {
    ImageParam p;
    std::memset(&p, 0, sizeof p);
    p.lXResolution = p.lYResolution = 300;
    p.lDepth = 8;
    p.lMirror = mirror;
    p.lContrast = p.lBrightness = 128;
    p.lWidthPixels = width;
    p.lHeightPixels = height;
    p.lPatternMode = SCANBAND_PATTERN_NONE;
    return p;
}

// The input size counts packed rows, so 10 pixels by 4 rows gives 40 bytes; ProcessImage then
// reports padded sizes in the same record, here 48.
ImageInfo Block8(int32_t width, int32_t rows, int32_t method) {
    ImageInfo i;
    std::memset(&i, 0, sizeof i);
    i.lXResolution = i.lYResolution = 300;
    i.lTransferMethod = method;
    i.lDepth = 8;
    i.lWidthPixels = width;
    i.lHeightPixels = rows;
    i.lInputBufferSize = width * rows;
    return i;
}

class ExportsTest : public ::testing::Test {
protected:
    // The trace is captured before InitializeDll so that the handler's constructor line already
    // goes to the capture.
    void SetUp() override {
        ASSERT_TRUE(host.Loaded()) << "cannot load " << SCANBAND_LIBRARY_PATH;
        host.CaptureTrace();
        ASSERT_EQ(host.InitializeDll(1), 0);
    }
    // GoogleTest builds a new fixture for each test, so each one has its own host object.
    LibraryHost host{SCANBAND_LIBRARY_PATH};
};

TEST_F(ExportsTest, BottomUpCallbackPageIsAssembledInThePageBuffer) {
    const ImageParam param = Page8(10, 12, SCANBAND_MIRROR_BOTTOM_UP);
    // Ten pixels pad to 12 bytes, times 12 rows. The fill 0xEE cannot pass for a pixel, whose low
    // four bits are at most 9, nor for zero padding, so an unwritten byte fails the check.
    std::vector<uint8_t> page(12 * 12, 0xEE);
    ASSERT_EQ(host.SetParameter(&param, page.data()), 0);
    for (int b = 0; b < 3; ++b) {
        ImageInfo info = Block8(10, 4, SCANBAND_TRANSFER_CALLBACK);
        // Room for four padded rows, though the pixels are packed 10 bytes apart and fill only the
        // first 40. Each value holds the scan row in its high four bits and the column in its low
        // four.
        std::vector<uint8_t> block(48);
        for (int r = 0; r < 4; ++r)
            for (int x = 0; x < 10; ++x) block[r * 10 + x] = static_cast<uint8_t>((b * 4 + r) * 16 + x);
        const std::vector<uint8_t> given = block;
        host.trace.clear();
        EXPECT_EQ(host.ProcessImage(&info, block.data(), nullptr, nullptr), 0);
        EXPECT_EQ(block, given) << "the host's block buffer is not written";
        EXPECT_EQ(info.lWidthPixels, 12);
        EXPECT_EQ(info.lOutputBufferSize, 48);
        // The difference is the topmost page row the block fills: 8, 4, then 0. Block 0 holds scan
        // rows 0 to 3, which go to page rows 11 down to 8.
        const std::string diff = "[ZUL]={ProcessImage}=lHeightDiff = " + std::to_string(8 - 4 * b);
        EXPECT_NE(std::find(host.trace.begin(), host.trace.end(), diff), host.trace.end());
    }
    // Scan row s lands in page row 11 - s, padded with zeros to 12 bytes.
    for (int s = 0; s < 12; ++s)
        for (int x = 0; x < 12; ++x)
            ASSERT_EQ(page[(11 - s) * 12 + x], x < 10 ? (s * 16 + x) & 0xFF : 0) << s << "," << x;

    ImageInfo end;
    // Filling the record with 0x5A shows that the page-end call sets the checked fields itself;
    // only the block kind is an input here.
    std::memset(&end, 0x5A, sizeof end);
    end.lBlockKind = SCANBAND_BLOCK_PAGE_END;
    EXPECT_EQ(host.ProcessImage(&end, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(end.lHeightPixels, 12);
    EXPECT_EQ(end.lInputBufferSize, 144);
    EXPECT_EQ(end.lOutputBufferSize, 144);
    EXPECT_EQ(end.lWidthPixels, 12);
    EXPECT_EQ(end.lPaddedWidthBytes, 12);
    EXPECT_EQ(end.lTempWidthBytes, 10);
    EXPECT_EQ(end.lTransferMethod, SCANBAND_TRANSFER_CALLBACK) << "the first block's record";
    EXPECT_EQ(end.lBlockKind, 0);
}

TEST_F(ExportsTest, TopDownCallbackAndFileTransfersReturnPaddedRows) {
    for (int32_t method : {SCANBAND_TRANSFER_CALLBACK, SCANBAND_TRANSFER_CALLBACK_ALT,
                           SCANBAND_TRANSFER_FILE, SCANBAND_TRANSFER_FILE_ALT}) {
        const ImageParam param = Page8(601, 0, 0);
        ASSERT_EQ(host.SetParameter(&param, nullptr), 0);
        ImageInfo info = Block8(601, 10, method);
        // Rows grow from 601 to 604 bytes in place, so the buffer must hold 6040 bytes although
        // the scan supplies 6010.
        std::vector<uint8_t> block(10 * 604);
        // The values wrap at 256, and as 601 leaves a remainder of 89, each row starts on a
        // different value and a misplaced row shows.
        std::iota(block.begin(), block.begin() + 6010, 0);
        // The packed rows are copied first because the call overwrites them.
        std::vector<uint8_t> source(block.begin(), block.begin() + 6010);
        BITMAPFILEHEADER fh;
        BITMAPINFOHEADER ih;
        EXPECT_EQ(host.ProcessImage(&info, block.data(), &fh, &ih), 0) << method;
        EXPECT_EQ(info.lInputBufferSize, 6040);
        EXPECT_EQ(info.lOutputBufferSize, 6040);
        EXPECT_EQ(info.lPaddedWidthBytes, 604);
        EXPECT_EQ(info.lTempWidthBytes, 601);
        EXPECT_EQ(info.lWidthPixels, 604);
        for (int r = 0; r < 10; ++r)
            for (int x = 0; x < 604; ++x)
                ASSERT_EQ(block[r * 604 + x], x < 601 ? source[r * 601 + x] : 0) << method;
    }
}

TEST_F(ExportsTest, PageEndOnATopDownPageGivesZeros) {
    const ImageParam param = Page8(8, 0, 0);
    ASSERT_EQ(host.SetParameter(&param, nullptr), 0);
    ImageInfo info = Block8(8, 2, SCANBAND_TRANSFER_CALLBACK);
    std::vector<uint8_t> block(16, 1);
    ASSERT_EQ(host.ProcessImage(&info, block.data(), nullptr, nullptr), 0);
    ImageInfo end;
    std::memset(&end, 0x5A, sizeof end);
    end.lBlockKind = SCANBAND_BLOCK_PAGE_END;
    host.trace.clear();
    EXPECT_EQ(host.ProcessImage(&end, nullptr, nullptr, nullptr), 0);
    ImageInfo zero;
    std::memset(&zero, 0, sizeof zero);
    // Comparing the whole record proves that every byte of the 0x5A fill was cleared, the block
    // kind included.
    EXPECT_EQ(std::memcmp(&end, &zero, sizeof end), 0);
    EXPECT_EQ(std::count(host.trace.begin(), host.trace.end(),
                         "[ZUL]={ProcessImage}= ImageInfo.lOutputBufferSize = 0"),
              2);
}

TEST_F(ExportsTest, WrongTransferMethodDeliversNothing) {
    const ImageParam param = Page8(8, 0, 0);
    ASSERT_EQ(host.SetParameter(&param, nullptr), 0);
    // Width 5 would become 8 if the block were processed, so the unchanged record shows that
    // padding never ran.
    ImageInfo info = Block8(5, 2, 1);
    const ImageInfo given = info;
    std::vector<uint8_t> block(16, 3);
    host.trace.clear();
    // The call still returns 0, so a host learns of the wrong method only from the trace and the
    // untouched record.
    EXPECT_EQ(host.ProcessImage(&info, block.data(), nullptr, nullptr), 0);
    EXPECT_EQ(std::memcmp(&info, &given, sizeof info), 0);
    EXPECT_EQ(block, std::vector<uint8_t>(16, 3));
    EXPECT_NE(std::find(host.trace.begin(), host.trace.end(),
                        "[ZUL]={ProcessImage}= wrong transfer method ====="),
              host.trace.end());
    // The page is still healthy: the next block is processed.
    ImageInfo next = Block8(8, 1, SCANBAND_TRANSFER_CALLBACK);
    std::vector<uint8_t> row(8, 9);
    EXPECT_EQ(host.ProcessImage(&next, row.data(), nullptr, nullptr), 0);
    EXPECT_EQ(next.lOutputBufferSize, 8);
}

TEST(ExportsBoundary, CallsWithoutAHandlerAreRefused) {
    LibraryHost host{SCANBAND_LIBRARY_PATH};
    ASSERT_TRUE(host.Loaded());
    // Ending or freeing with no handler counts as success, even twice, whereas the calls that need
    // a page return E_FAIL.
    EXPECT_EQ(host.TerminateDll(), 0);
    EXPECT_EQ(host.TerminateDll(), 0);
    EXPECT_EQ(host.DeleteMemory(), 0);
    ImageParam param;
    std::memset(&param, 0, sizeof param);
    EXPECT_EQ(host.SetParameter(&param, nullptr), E_FAIL);
    ImageInfo info;
    std::memset(&info, 0, sizeof info);
    EXPECT_EQ(host.ProcessImage(&info, nullptr, nullptr, nullptr), E_FAIL);
    // A second InitializeDll replaces the first handler: its destructor runs.
    host.CaptureTrace();
    ASSERT_EQ(host.InitializeDll(1), 0);
    host.trace.clear();
    ASSERT_EQ(host.InitializeDll(1), 0);
    // Two lines at least, so that the first and last exist and are not the same line; the old
    // handler must go before the new one is built.
    ASSERT_GE(host.trace.size(), 2u);
    EXPECT_EQ(host.trace[0], "[ZUL]===CImageProcessingHandler::~CImageProcessingHandler===");
    EXPECT_EQ(host.trace.back(), "[ZUL]===CImageProcessingHandler::CImageProcessingHandler===");
}

}  // namespace
