// A 24-bit CIS page at 600 dpi with brightness, contrast and mirror,
// delivered as a bottom-up BMP file: every stage of the chain shows in the
// bytes that come back.
#include <cstring>

#include "support/library_host.h"

using scanband_test::LibraryHost;

namespace {

// Input samples chosen so that brightness 192 (+50) and then contrast 192
// land on known values: 0→50→25, 50→100→50, 78→128→128, 79→129→192,
// 150→200→227, 204→254→254, 205→255→255.
const uint8_t kIn[] = {0, 50, 78, 79, 150, 204, 205};
const uint8_t kOut[] = {25, 50, 128, 192, 227, 254, 255};

uint8_t Sample(int plane, int row, int x) { return kIn[(plane * 3 + row * 5 + x) % 7]; }
uint8_t Expected(int plane, int row, int x) { return kOut[(plane * 3 + row * 5 + x) % 7]; }

TEST(FullChain, CisPageWithToneAndMirrorAsBottomUpFile) {
    LibraryHost host{SCANBAND_LIBRARY_PATH};
    ASSERT_TRUE(host.Loaded());
    ASSERT_EQ(host.InitializeDll(0), 0);

    constexpr int W = 37;           // 111 bytes a row, pitch 112
    constexpr int kPitch = 112;
    constexpr int kRows = 4;        // rows per block
    ImageParam page;
    std::memset(&page, 0, sizeof page);
    page.lXResolution = page.lYResolution = 600;
    page.lDepth = 24;
    page.lMirror = SCANBAND_MIRROR_BOTTOM_UP | SCANBAND_MIRROR_HORIZONTAL;
    page.lBrightness = 192;
    page.lContrast = 192;
    page.lWidthPixels = W;
    page.lHeightPixels = 3 * kRows;
    page.lPatternMode = SCANBAND_PATTERN_CIS;
    ASSERT_EQ(host.SetParameter(&page, nullptr), 0);

    for (int b = 0; b < 3; ++b) {
        std::vector<uint8_t> block(kRows * kPitch, 0);
        for (int r = 0; r < kRows; ++r)
            for (int plane = 0; plane < 3; ++plane)
                for (int x = 0; x < W; ++x)
                    block[r * W * 3 + plane * W + x] = Sample(plane, b * kRows + r, x);
        ImageInfo info;
        std::memset(&info, 0, sizeof info);
        info.lXResolution = info.lYResolution = 600;
        info.lTransferMethod = SCANBAND_TRANSFER_FILE;
        info.lDepth = 24;
        info.lWidthPixels = W;
        info.lHeightPixels = kRows;
        info.lInputBufferSize = kRows * W * 3;
        BITMAPFILEHEADER fh;
        BITMAPINFOHEADER ih;
        ASSERT_EQ(host.ProcessImage(&info, block.data(), &fh, &ih), 0) << "block " << b;
        EXPECT_EQ(info.lOutputBufferSize, kRows * kPitch);
        EXPECT_EQ(info.lPaddedWidthBytes, kPitch);

        // Rows come back flipped within the block, pixels mirrored, planes
        // interleaved as blue, green, red, the pad byte left by the mirror.
        for (int out = 0; out < kRows; ++out) {
            const int scanRow = b * kRows + (kRows - 1 - out);
            for (int x = 0; x < W; ++x) {
                const int src = W - 1 - x;
                const uint8_t* px = &block[out * kPitch + x * 3];
                ASSERT_EQ(px[0], Expected(2, scanRow, src)) << b << "/" << out << "/" << x;
                ASSERT_EQ(px[1], Expected(1, scanRow, src)) << b << "/" << out << "/" << x;
                ASSERT_EQ(px[2], Expected(0, scanRow, src)) << b << "/" << out << "/" << x;
            }
            EXPECT_EQ(block[out * kPitch + 111], 255);
        }

        const int rowsSoFar = (b + 1) * kRows;
        // Copies: the file header is packed, its fields cannot be bound by reference.
        const uint16_t type = fh.bfType;
        const uint32_t offBits = fh.bfOffBits, fileSize = fh.bfSize;
        EXPECT_EQ(type, 0x4D42);
        EXPECT_EQ(offBits, 54u);
        EXPECT_EQ(fileSize, 54u + rowsSoFar * kPitch);
        EXPECT_EQ(ih.biSize, 40u);
        EXPECT_EQ(ih.biWidth, W);
        EXPECT_EQ(ih.biHeight, rowsSoFar);
        EXPECT_EQ(ih.biBitCount, 24);
        EXPECT_EQ(ih.biSizeImage, static_cast<uint32_t>(rowsSoFar * kPitch));
        EXPECT_EQ(ih.biXPelsPerMeter, 23623);
        EXPECT_EQ(ih.biYPelsPerMeter, 23623);
    }
}

}  // namespace
