// Bitmap headers and the finishing of file transfers: the fields of both
// headers by depth, growing block by block, pixels per metre, the trace,
// a missing record, and bottom-up pages whose blocks come back flipped.
#include "ops/bitmap_header_kernel.h"
#include "support/trace_capture.h"

using scanband_test::HandlerTest;
using Bytes = std::vector<uint8_t>;

namespace {

// Each test gets a fresh fixture, so the caller's two headers start zeroed and keep their contents
// only from block to block within one test. Tests either pass a whole block through ProcessImage,
// by way of Transfer, and read fh and ih, or call BuildBitmapHeader directly and read the
// handler's own headers. SetParameter has to come first in both cases, because width, depth and
// resolution are taken from the page.
class BitmapHeaderTest : public HandlerTest {
protected:
    BITMAPFILEHEADER fh{};
    BITMAPINFOHEADER ih{};

    int32_t Transfer(ImageInfo& info, Bytes& block) {
        // Rows may become longer in place when they are padded to four bytes, so the buffer needs
        // more room than its input. The resize never shrinks it, keeps the rows at the front, and
        // has to precede data(), since it may reallocate.
        block.resize(std::max<size_t>(block.size(), 3 * static_cast<size_t>(info.lInputBufferSize)));
        return handler->ProcessImage(&info, block.data(), &fh, &ih);
    }
    static Bytes Rows(int32_t rows, int32_t rowBytes) {
        Bytes b(static_cast<size_t>(rows * rowBytes));
        // Row r, column c holds 16r + c + 1 modulo 256, so row 1 of a three-byte pitch is 17, 18,
        // 19. In short rows no sample is zero, which tells samples from zero padding.
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i / rowBytes * 16 + i % rowBytes + 1);
        return b;
    }
};

TEST_F(BitmapHeaderTest, ColourPageHeadersGrowBlockByBlock) {
    ImageParam page = Page(24, 301, 0, 150);
    // The top bit is set, so the value is negative as int32_t; the header must carry the same 32
    // bits unsigned.
    page.lCompression = static_cast<int32_t>(0xDEADBEEFu);
    ASSERT_EQ(handler->SetParameter(&page, nullptr), 0);
    // SetParameter is not repeated between the blocks, so height and sizes accumulate: 32 rows,
    // then 64. The second block takes the other file transfer mode, which must continue the same
    // headers.
    for (int32_t blockNo = 1; blockNo <= 2; ++blockNo) {
        SCOPED_TRACE(blockNo);
        ImageInfo info = Block(24, 301, 32, 150, blockNo == 1 ? SCANBAND_TRANSFER_FILE : SCANBAND_TRANSFER_FILE_ALT);
        Bytes block = Rows(32, 903);
        ASSERT_EQ(Transfer(info, block), 0);
        // 301 pixels of three bytes make 903, padded to 904 per row: 28928 bytes after the first
        // block, 57856 after the second.
        const uint32_t image = static_cast<uint32_t>(blockNo * 32 * 904);
        unsigned char raw[14];
        // Copied out as bytes to check the signature's order in memory, not just its value as a
        // number.
        std::memcpy(raw, &fh, sizeof raw);
        EXPECT_EQ(raw[0], 'B');
        EXPECT_EQ(raw[1], 'M');
        // The file header is packed to 14 bytes, which leaves its 32-bit fields misaligned. The
        // braces make an aligned copy for EXPECT_EQ, which binds its arguments by reference.
        EXPECT_EQ(uint32_t{fh.bfOffBits}, 54u);
        EXPECT_EQ(uint32_t{fh.bfSize}, 54u + image);
        EXPECT_EQ(fh.bfReserved1, 0);
        EXPECT_EQ(fh.bfReserved2, 0);
        EXPECT_EQ(ih.biSize, 40u);
        EXPECT_EQ(ih.biWidth, 301);
        EXPECT_EQ(ih.biHeight, blockNo * 32);
        EXPECT_EQ(ih.biPlanes, 1);
        EXPECT_EQ(ih.biBitCount, 24);
        EXPECT_EQ(ih.biCompression, 0xDEADBEEFu);
        EXPECT_EQ(ih.biSizeImage, image);
        EXPECT_EQ(ih.biXPelsPerMeter, 5906);
        EXPECT_EQ(ih.biYPelsPerMeter, 5906);
        EXPECT_EQ(ih.biClrUsed, 0u);
        EXPECT_EQ(ih.biClrImportant, 0u);
    }
}

// The offset is 14 + 40 bytes of headers plus four bytes per palette entry, for depths 1, 2, 4 and
// 8: depth 4 gives 54 + 16 * 4 = 118. Other depths, zero and negative ones included, have no
// palette and give 54.
TEST_F(BitmapHeaderTest, OffsetOfTheRowsByDepth) {
    // 8 first, so that a later depth shows it does not keep 1078.
    const struct { int32_t depth; uint32_t offBits; } cases[] = {
        {8, 1078}, {16, 54}, {1, 62}, {24, 54}, {4, 118}, {2, 70}, {32, 54}, {0, 54}, {-3, 54},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        ImageParam page = Page(c.depth, 10);
        handler->SetParameter(&page, nullptr);
        // The block stays at depth 8 throughout, so the offset must follow the page's depth and
        // not the record's.
        ImageInfo info = Block(8, 10, 1);
        ASSERT_EQ(handler->BuildBitmapHeader(&info), 0);
        EXPECT_EQ(uint32_t{handler->FileHeader().bfOffBits}, c.offBits);
        // The field is 16 bits wide and unsigned, so depth -3 is stored as 65533.
        EXPECT_EQ(handler->InfoHeader().biBitCount, static_cast<uint16_t>(c.depth));
    }
}

// 70 pixels take 9 bytes, padded to 12, so ten rows make 120 and the file 62 + 120 = 182.
TEST_F(BitmapHeaderTest, BiLevelPageUsesTheOneBitPitch) {
    ImageParam page = Page(1, 70, 0, 300);
    handler->SetParameter(&page, nullptr);
    ImageInfo info = Block(1, 70, 10, 300, SCANBAND_TRANSFER_FILE);
    Bytes block = Rows(10, 9);
    ASSERT_EQ(Transfer(info, block), 0);
    EXPECT_EQ(ih.biWidth, 70);
    EXPECT_EQ(ih.biBitCount, 1);
    EXPECT_EQ(ih.biSizeImage, 120u);
    EXPECT_EQ(uint32_t{fh.bfSize}, 182u);
    EXPECT_EQ(uint32_t{fh.bfOffBits}, 62u);
    EXPECT_EQ(ih.biXPelsPerMeter, 11812);
    EXPECT_EQ(ih.biYPelsPerMeter, 11812);
}

TEST(BitmapHeaderKernel, PixelsPerMetreRoundUpAndSaturate) {
    // Rounding goes towards positive infinity, so -150 gives -5905 while 150 gives 5906. The
    // factor is slightly above 1 / 0.0254: 240 dpi must give 9450, where the exact 9448.8 would
    // round up to 9449. Results beyond int32_t stick at its limits, starting at 54543938 dpi.
    const struct { int32_t dpi, ppm; } cases[] = {
        {20, 788}, {25, 985}, {0, 0}, {150, 5906}, {240, 9450}, {300, 11812}, {-150, -5905},
        {54543937, 2147483642}, {54543938, 2147483647}, {2147483647, 2147483647},
        {-2147483647 - 1, -2147483647 - 1},
    };
    for (const auto& c : cases) EXPECT_EQ(scanband::PixelsPerMetre(c.dpi), c.ppm) << c.dpi;
}

TEST_F(BitmapHeaderTest, ResolutionsAreConvertedSeparately) {
    ImageParam page = Page(8, 10);
    page.lXResolution = 20;
    page.lYResolution = 25;
    handler->SetParameter(&page, nullptr);
    ImageInfo info = Block(8, 10, 1);
    ASSERT_EQ(handler->BuildBitmapHeader(&info), 0);
    EXPECT_EQ(handler->InfoHeader().biXPelsPerMeter, 788);
    EXPECT_EQ(handler->InfoHeader().biYPelsPerMeter, 985);
}

TEST_F(BitmapHeaderTest, TracesEveryFieldAsItIsSet) {
    ImageParam page = Page(8, 601, 0, 20);
    page.lYResolution = 25;
    handler->SetParameter(&page, nullptr);
    ImageInfo info = Block(8, 601, 10, 20, SCANBAND_TRANSFER_FILE);
    Bytes block = Rows(10, 601);
    ASSERT_EQ(Transfer(info, block), 0);
    // The transfer traces other steps before the headers, so the comparison starts at the
    // builder's first line and then demands an unbroken run. The file size reads 0 there because
    // it is traced before it is computed.
    const size_t from = trace.Find("[ZUL]======CImageProcessingHandler::BuildBitmapHeader=====");
    ASSERT_NE(from, std::string::npos);
    const std::vector<std::string> expected = {
        "[ZUL]======CImageProcessingHandler::BuildBitmapHeader=====",
        "[ZUL]={BuildBitmapHeader}=&&&&&&&&&&& m_pParam.lWidthPixels is 601",
        "[ZUL]={BuildBitmapHeader}=TempBmpInfoHeader.biSize is 40",
        "[ZUL]={BuildBitmapHeader}=m_bmpFileHeader.bfSize is 0",
        "[ZUL]={BuildBitmapHeader}=m_bmpInfoHeader.biPlanes is 1",
        "[ZUL]={BuildBitmapHeader}=m_bmpInfoHeader.biBitCount is 8",
        "[ZUL]======CImageProcessingHandler::GetResolution=======",
        "[ZUL]={GetResolution}=dwXRes is 788",
        "[ZUL]={GetResolution}=dwYRes is 985",
        "[ZUL]={GetResolution}=dwX is 788",
        "[ZUL]={GetResolution}=dwY is 985",
        "[ZUL]={BuildBitmapHeader}=XResPerMeter is 788",
        "[ZUL]={BuildBitmapHeader}=YResPerMeter is 985",
        "[ZUL]={BuildBitmapHeader}=m_bmpInfoHeader.XResPerMeter is 788",
        "[ZUL]={BuildBitmapHeader}=m_bmpInfoHeader.YResPerMeter is 985",
        "[ZUL]={BuildBitmapHeader}=m_bmpInfoHeader.biWidth is 601",
        "[ZUL]={BuildBitmapHeader}=m_bmpInfoHeader.biHeight is 10",
        "[ZUL]={BuildBitmapHeader}=TempBmpInfoHeader.biSizeImage is 6040",
        "[ZUL] ******* memory delete 13 ",
    };
    // Guards the iterator range below, which would otherwise run past the end of a short trace.
    ASSERT_GE(trace.lines.size(), from + expected.size());
    EXPECT_EQ(std::vector<std::string>(trace.lines.begin() + from, trace.lines.begin() + from + expected.size()),
              expected);
    EXPECT_EQ(uint32_t{fh.bfOffBits}, 1078u);
    EXPECT_EQ(uint32_t{fh.bfSize}, 1078u + 6040u);
}

// A null record fails the call and clears the status, yet everything that comes from the page is
// still filled in. Only the resolution step is skipped, so both fields stay 0 although the page
// has 150 dpi.
TEST_F(BitmapHeaderTest, MissingRecordFillsTheHeadersWithoutResolution) {
    ImageParam page = Page(24, 301, 0, 150);
    handler->SetParameter(&page, nullptr);
    trace.Clear();
    EXPECT_EQ(handler->BuildBitmapHeader(nullptr), E_FAIL);
    EXPECT_EQ(handler->StatusOK(), 0);
    EXPECT_EQ(handler->InfoHeader().biXPelsPerMeter, 0);
    EXPECT_EQ(handler->InfoHeader().biYPelsPerMeter, 0);
    EXPECT_EQ(handler->InfoHeader().biWidth, 301);
    EXPECT_EQ(handler->FileHeader().bfType, 0x4D42);
    EXPECT_EQ(uint32_t{handler->FileHeader().bfOffBits}, 54u);
    EXPECT_FALSE(trace.Contains("[ZUL]======CImageProcessingHandler::GetResolution======="));
    EXPECT_TRUE(trace.Contains("[ZUL]={BuildBitmapHeader}=XResPerMeter is 0"));
}

TEST_F(BitmapHeaderTest, BottomUpFileTransferFlipsEachBlockBeforeTheHeaders) {
    for (int32_t mirror : {SCANBAND_MIRROR_BOTTOM_UP, SCANBAND_MIRROR_BOTTOM_UP | SCANBAND_MIRROR_HORIZONTAL, 0}) {
        SCOPED_TRACE(mirror);
        ImageParam page = Page(8, 3);
        page.lMirror = mirror;
        // Setting the parameters again restarts the page, which is why the height is 3 on every
        // pass rather than 3, 6, 9.
        handler->SetParameter(&page, nullptr);
        ImageInfo info = Block(8, 3, 3, 300, SCANBAND_TRANSFER_FILE);
        Bytes block = Rows(3, 3);  // rows {1,2,3} {17,18,19} {33,34,35}
        // Without this, a flip traced on an earlier pass would be found on the pass with no
        // mirroring.
        trace.Clear();
        ASSERT_EQ(Transfer(info, block), 0);
        Bytes rows[3] = {{1, 2, 3, 0}, {17, 18, 19, 0}, {33, 34, 35, 0}};
        // Only the three samples are reversed; the padding byte stays last, so the first row
        // becomes 3, 2, 1, 0.
        if (mirror & SCANBAND_MIRROR_HORIZONTAL)
            for (auto& r : rows) std::reverse(r.begin(), r.begin() + 3);
        if (mirror & SCANBAND_MIRROR_BOTTOM_UP) std::swap(rows[0], rows[2]);
        Bytes expected;
        for (const auto& r : rows) expected.insert(expected.end(), r.begin(), r.end());
        EXPECT_EQ(Bytes(block.begin(), block.begin() + 12), expected);
        EXPECT_EQ(ih.biHeight, 3);
        EXPECT_EQ(ih.biSizeImage, 12u);
        const size_t flip = trace.Find("[ZUL]=========CImageProcessingHandler::Flip=======");
        const size_t header = trace.Find("[ZUL]======CImageProcessingHandler::BuildBitmapHeader=====");
        ASSERT_NE(header, std::string::npos);
        if (mirror & SCANBAND_MIRROR_BOTTOM_UP) {
            // A missing flip fails here too, since npos is larger than any position.
            EXPECT_LT(flip, header);
        } else {
            EXPECT_EQ(flip, std::string::npos);
        }
    }
}

TEST_F(BitmapHeaderTest, HeaderResultReplacesUnpaddedBlocksResult) {
    ImageParam page = Page(16, 4);
    page.lMirror = SCANBAND_MIRROR_BOTTOM_UP;
    handler->SetParameter(&page, nullptr);
    // Unsupported depth: padding returns 1 and leaves the 8-byte rows; the
    // flip still reverses them, and the header's 0 is the result.
    ImageInfo info = Block(16, 4, 2, 300, SCANBAND_TRANSFER_FILE);
    Bytes block = Rows(2, 8);
    ASSERT_EQ(Transfer(info, block), 0);
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 16), (Bytes{17, 18, 19, 20, 21, 22, 23, 24, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(uint32_t{fh.bfOffBits}, 54u);

    // With a callback transfer no headers are built, so nothing replaces padding's 1 and it
    // reaches the caller.
    ImageInfo callback = Block(16, 4, 2, 300, SCANBAND_TRANSFER_CALLBACK_ALT);
    page.lMirror = 0;
    handler->SetParameter(&page, nullptr);
    Bytes again = Rows(2, 8);
    again.resize(48);
    EXPECT_EQ(handler->ProcessImage(&callback, again.data(), nullptr, nullptr), 1);
}

TEST_F(BitmapHeaderTest, FailingFlipEndsTheBlock) {
    ImageParam page = Page(8, 4);
    page.lMirror = SCANBAND_MIRROR_BOTTOM_UP;
    handler->SetParameter(&page, nullptr);
    ImageInfo info = Block(8, 4, 2, 300, SCANBAND_TRANSFER_FILE);
    const ImageInfo given = info;
    // Four-byte rows need no padding, so any change to the block would have to come from the flip.
    Bytes block = Rows(2, 4);
    block.resize(24);
    const Bytes blockGiven = block;
    // Buffers 1, 13, padding's 2, then the flip's 2.
    scanband::fault::FailAllocation(4);
    EXPECT_EQ(handler->ProcessImage(&info, block.data(), &fh, &ih), E_FAIL);
    // The fault setting lives outside the fixture, so it is disarmed before anything else runs.
    // The check above is an EXPECT, which lets the test reach this line even when it fails.
    scanband::fault::FailAllocation(0);
    EXPECT_EQ(handler->StatusOK(), 0);
    EXPECT_EQ(block, blockGiven);
    EXPECT_EQ(std::memcmp(&info, &given, sizeof info), 0);
    EXPECT_FALSE(trace.Contains("[ZUL]======CImageProcessingHandler::BuildBitmapHeader====="));
    // The early return must still release the buffers taken before the failed allocation.
    EXPECT_EQ(handler->BuffersHeld(), 0);
}

}  // namespace
