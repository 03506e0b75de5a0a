/* A host built against an installed scanband: one gray page of two bands,
 * scanned at 300 dpi and delivered at 150 dpi, through the exports. It
 * prints the page's size and a checksum of its rows and fails when a call
 * fails or a record comes back other than the page asked for. */
#include <stdio.h>
#include <string.h>

#include <scanband/scanband.h>

enum { kScanWidth = 200, kBandRows = 32, kBands = 2, kPageWidth = 100, kPitch = 100 };

int main(void) {
    ImageParam page;
    memset(&page, 0, sizeof page);
    page.lXResolution = page.lYResolution = 150;
    page.lDepth = 8;
    page.lContrast = page.lBrightness = 128;
    page.lWidthPixels = kPageWidth;
    page.lHeightPixels = kBands * kBandRows / 2;
    page.lPatternMode = SCANBAND_PATTERN_NONE;

    if (InitializeDll(0) != 0 || SetParameter(&page, NULL) != 0) return 1;
    static uint8_t band[kScanWidth * kBandRows];
    unsigned long checksum = 0;
    int rows = 0;
    for (int b = 0; b < kBands; ++b) {
        for (int y = 0; y < kBandRows; ++y)
            for (int x = 0; x < kScanWidth; ++x)
                band[y * kScanWidth + x] = (uint8_t)((x + 3 * (b * kBandRows + y)) & 0xFF);
        ImageInfo info;
        memset(&info, 0, sizeof info);
        info.lXResolution = info.lYResolution = 300;
        info.lTransferMethod = SCANBAND_TRANSFER_CALLBACK;
        info.lDepth = 8;
        info.lWidthPixels = kScanWidth;
        info.lHeightPixels = kBandRows;
        info.lInputBufferSize = kScanWidth * kBandRows;
        const int32_t rc = ProcessImage(&info, band, NULL, NULL);
        if (rc != 0 || info.lWidthPixels != kPageWidth || info.lPaddedWidthBytes != kPitch ||
            info.lHeightPixels != kBandRows / 2) {
            fprintf(stderr, "band %d: rc %d, %d x %d rows of %d bytes\n", b, (int)rc,
                    (int)info.lWidthPixels, (int)info.lHeightPixels, (int)info.lPaddedWidthBytes);
            return 1;
        }
        for (int i = 0; i < info.lOutputBufferSize; ++i) checksum = checksum * 31 + band[i];
        rows += info.lHeightPixels;
    }
    TerminateDll();
    printf("page of %d x %d pixels, checksum %lu\n", kPageWidth, rows, checksum & 0xFFFFFFFFul);
    return 0;
}
