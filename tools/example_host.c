/* A small host: pushes a built-in synthetic page through the exports block
 * by block, as a scanner driver does, and prints each returned record. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "scanband/scanband.h"

static void print_record(const char* what, const ImageInfo* r, int32_t rc) {
    printf("%-10s rc=%-11d %4dx%-4d depth %2d  in %7d  out %7d  pitch %5d  row %5d  dpi %dx%d\n",
           what, rc, r->lWidthPixels, r->lHeightPixels, r->lDepth, r->lInputBufferSize,
           r->lOutputBufferSize, r->lPaddedWidthBytes, r->lTempWidthBytes, r->lXResolution,
           r->lYResolution);
}

int main(void) {
    enum { kWidth = 301, kHeight = 150, kBand = 64 };
    ImageParam param;
    memset(&param, 0, sizeof param);
    param.lXResolution = 300;
    param.lYResolution = 300;
    param.lDepth = 24;
    param.lMirror = SCANBAND_MIRROR_BOTTOM_UP;
    param.lContrast = 128;
    param.lBrightness = 128;
    param.lWidthPixels = kWidth;
    param.lHeightPixels = kHeight;
    param.lPatternMode = SCANBAND_PATTERN_CCD;

    /* The page buffer of a bottom-up callback page: lHeightPixels rows of
     * the page's pitch, its row bytes rounded up to a multiple of 4. */
    const int32_t pitch = (kWidth * 3 + 3) / 4 * 4;
    uint8_t* page = calloc((size_t)pitch * kHeight, 1);
    uint8_t* block = NULL;
    size_t blockBytes = 0;
    if (!page) return 1;

    if (InitializeDll(0) != 0) return 1;
    SetParameter(&param, page);
    int rc = 0;
    for (int top = 0; top < kHeight && rc == 0; top += kBand) {
        int rows = kHeight - top < kBand ? kHeight - top : kBand;
        ImageInfo info;
        memset(&info, 0, sizeof info);
        info.lXResolution = 300;
        info.lYResolution = 300;
        info.lTransferMethod = SCANBAND_TRANSFER_CALLBACK;
        info.lDepth = 24;
        info.lWidthPixels = kWidth;
        info.lHeightPixels = rows;
        info.lInputBufferSize = rows * kWidth * 3;
        /* The library says how large the block buffer must be for this call
         * (the block going in and what comes back). */
        ScanbandBlockSizes sizes;
        memset(&sizes, 0, sizeof sizes);
        sizes.lSize = sizeof sizes;
        if (QueryBlockSizes(&info, &sizes) != 0) {
            rc = 1;
            break;
        }
        if ((size_t)sizes.lBufferBytes > blockBytes) {
            uint8_t* grown = realloc(block, (size_t)sizes.lBufferBytes);
            if (!grown) {
                rc = 1;
                break;
            }
            block = grown;
            blockBytes = (size_t)sizes.lBufferBytes;
        }
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < kWidth; ++x) {
                uint8_t* p = block + ((size_t)y * kWidth + x) * 3;
                p[0] = (uint8_t)(x * 255 / kWidth);        /* red ramp */
                p[1] = (uint8_t)((top + y) * 255 / kHeight); /* green ramp */
                p[2] = (uint8_t)(((x / 16) + (top + y) / 16) % 2 ? 255 : 0);
            }
        int32_t r = ProcessImage(&info, block, NULL, NULL);
        print_record("block", &info, r);
        if (r < 0) rc = 1;
    }
    ImageInfo end;
    memset(&end, 0, sizeof end);
    end.lBlockKind = SCANBAND_BLOCK_PAGE_END;
    int32_t r = ProcessImage(&end, NULL, NULL, NULL);
    print_record("page end", &end, r);
    TerminateDll();
    printf("page assembled bottom-up: %d rows of %d bytes\n", end.lHeightPixels, pitch);
    free(page);
    free(block);
    return rc;
}
