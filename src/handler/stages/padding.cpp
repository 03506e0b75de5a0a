// PadWidth: every row of the block to the row pitch.
#include <cstring>

#include "handler/buffer_scope.h"
#include "handler/handler.h"
#include "handler/stages/stage_context.h"
#include "handler/row_bytes.h"
#include "ops/padding_kernel.h"

namespace scanband {

// Pads a block whose rows are stored at full length: it hands the work to PadWidthHeld with -1 for
// no shortened rows and with the handler's own threshold flag. The local pitch can be dropped
// because the same value is left in m_lPaddedWidthBytes and in info->lPaddedWidthBytes.
int32_t CImageProcessingHandler::PadWidth(ImageInfo* info, uint8_t* block, int32_t lWidthBytes,
                                          int32_t* lOutExtraBytes, int32_t* lOutBlockSize) {
    int32_t pitch = 0;
    return PadWidthHeld(info, block, lWidthBytes, lOutExtraBytes, lOutBlockSize, -1,
                        m_bThresholdMode != 0, &pitch);
}

// Works out the pitch and block size that PaddingStage::Run will arrive at, without touching
// pixels, so the width choice, the limits and the fallback size here have to change together with
// Run and PadWidthHeld.
bool CImageProcessingHandler::PredictPadding(const ShapeInput& in, BlockShape& s) const {
    // 1-, 8- and 24-bit rows go to the pitch, other depths stay as they are.
    constexpr int64_t kMaxBytes = 2147483647;
    // The same choice as widthGiven in Run: a 1-bit page goes by the current row bytes, other
    // depths by the row bytes of the page.
    const int64_t widthGiven = m_pParam.lDepth == 1 ? s.rowBytes : in.pageRowBytes;
    if (widthGiven <= 0 || s.rows < 0) return false;
    const int64_t base = in.thresholdMode ? m_pParam.lWidthPixels : widthGiven;
    if (base < 0) return false;
    s.pitch = RowPitch(widthGiven, in.thresholdMode);
    const int64_t padded = SizeProduct(s.pitch, s.rows);
    if (s.pitch > kMaxBytes || padded > kMaxBytes) return false;
    const int32_t depth = in.info.lDepth;
    // Zero rows or another depth keep the size the block came with, as Run does when it gets no
    // padded size.
    s.blockSize = (depth == 1 || depth == 8 || depth == 24) && padded > 0 ? padded : s.size;
    return true;
}

int32_t PaddingStage::Run(StageContext& c, PipelineBlock& b) {
    ImageInfo& TempInfo = b.TempInfo;
    c.Trace("[ZUL]={ProcessImageBlock}=&&&&& lTempWidthBytes before padding is %d", b.lTempWidthBytes);
    // Both start at 0 because PadWidthHeld leaves them unwritten for a depth it does not pad;
    // paddedSize of 0 then selects the fallback below.
    int32_t extraBytes = 0;
    int32_t paddedSize = 0;
    const int32_t widthGiven = c.Page().lDepth == 1 ? b.lTempWidthBytes : b.lWidthBytes;
    // A narrow block stores just the kept pixels of each row, so its rows lie closer together than
    // the width says: 50 kept pixels of 3 bytes give 150. The value -1 means the rows are whole.
    const int32_t heldRowBytes = b.held.narrow ? b.held.keptPixels * b.held.bytesPerPixel : -1;
    const int32_t result = c.PadWidth(b, widthGiven, heldRowBytes, &extraBytes, &paddedSize);
    // Only negative results stop the stage. The 1 for an unpadded depth passes on, and the block
    // keeps its input size.
    if (result < 0) return result;
    b.lBlockSize = paddedSize > 0 ? paddedSize : TempInfo.lInputBufferSize;
    if (paddedSize > 0) TempInfo.lInputBufferSize = paddedSize;
    TempInfo.lOutputBufferSize = b.lBlockSize;
    c.Trace("[ZUL]={ProcessImageBlock}=&&&&& TempInfo.lInputBufferSize from padding is %d", b.lBlockSize);
    c.Trace("[ZUL]={ProcessImageBlock}=&&& m_lPaddedWidthBytes from padding is %d", b.lPitch);
    return result;
}

// The block's rows lie `heldRowBytes` apart when not negative: the leading
// bytes of rows the trace still describes whole.
int32_t CImageProcessingHandler::PadWidthHeld(ImageInfo* info, uint8_t* block,
                                              int32_t lWidthBytes, int32_t* lOutExtraBytes,
                                              int32_t* lOutBlockSize, int32_t heldRowBytes,
                                              bool thresholdMode, int32_t* pitchOut) {
    DebugPrint("[ZUL]=========CImageProcessingHandler::PadWidth========");
    // A height of 0 is accepted and leads to a block size of 0.
    if (info == nullptr || block == nullptr || lWidthBytes <= 0 || info->lHeightPixels < 0 ||
        lOutExtraBytes == nullptr || lOutBlockSize == nullptr) {
        return E_INVALIDARG;
    }
    DebugPrint("[ZUL]={PadWidth}=&&&&&&&&&&&&& ImageInfo->lWidthPixels is %d", info->lWidthPixels);
    DebugPrint("[ZUL]={PadWidth}=&&&&&&&&&&&&& ImageInfo->lDepth is %d", info->lDepth);
    DebugPrint("[ZUL]={PadWidth}=&&&&&&&&&&&&& lWidthBytes is %d", lWidthBytes);

    // Threshold mode pads 8-bit rows to 32 samples, so that rows packed
    // eight samples to a byte are again a multiple of 4 bytes.
    const int64_t base = thresholdMode ? m_pParam.lWidthPixels : lWidthBytes;
    const int64_t align = thresholdMode ? 32 : 4;
    // Only threshold mode can fail here, since lWidthBytes was already found positive.
    if (base < 0) return E_INVALIDARG;
    // The outer remainder turns a full step into 0 when base is already aligned. With 301 bytes
    // and a step of 4 this gives 3 and a pitch of 304; with 1000 samples and a step of 32 it gives
    // 24 and a pitch of 1024, which packs to 128 bytes.
    const int64_t extra64 = (align - base % align) % align;
    const int64_t pitch64 = base + extra64;
    const int64_t size64 = pitch64 * info->lHeightPixels;
    // The sums are made in 64 bits so that this test sees the true values; the casts below rely on
    // it.
    if (pitch64 > 2147483647 || size64 > 2147483647) return E_INVALIDARG;
    const int32_t lExtraBytes = static_cast<int32_t>(extra64);
    const int32_t pitch = static_cast<int32_t>(pitch64);
    const int32_t rows = info->lHeightPixels;
    const int32_t blockSize = static_cast<int32_t>(size64);

    // The pitch is published before the buffer is taken and the depth is looked at, so it stays
    // set even when the call then returns E_OUTOFMEMORY or 1.
    m_lPaddedWidthBytes = pitch;
    *pitchOut = pitch;
    DebugPrint("[ZUL]={PadWidth}=&&&&&&&&&&&&&&&& lExtraBytes is %d", lExtraBytes);
    DebugPrint("[ZUL]={PadWidth}=&&&&&&&&&&&&&&&& m_lPaddedWidthBytes is %d", pitch);
    info->lPaddedWidthBytes = pitch;
    DebugPrint("[KALDEN] ########### ADD m_lPaddedWidthBytes info to ImageInfo structure");
    DebugPrint("[ZUL]={PadWidth}=&&&&&&&&&&&&&&&& ImageInfo->lHeightPixels is %d", rows);

    BufferScope buffers(*this);
    if (!buffers.TakeTemp(blockSize)) return E_OUTOFMEMORY;

    int32_t rowLength;
    switch (info->lDepth) {
        case 24:
            DebugPrint("[ZUL]={PadWidth}=&&&&&&&&& ImageInfo->lWidthPixels 2 is %d",
                       info->lWidthPixels);
            rowLength = info->lWidthPixels * 3;
            break;
        case 8:
            // The old width has to be read before the next line replaces it with the pitch, or the
            // unpadded row length would be lost.
            rowLength = info->lWidthPixels;
            info->lWidthPixels = pitch;
            break;
        case 1:
            rowLength = lWidthBytes;
            info->lWidthPixels = pitch;
            break;
        default:
            DebugPrint("Invalid depth of image information");
            return 1;
    }
    DebugPrint("[ZUL]={PadWidth}=&&&&&&&&&  lTempWidthBytes is %d", rowLength);
    DebugPrint("[ZUL]={PadWidth}=&&&&&&&&&&&&  lTempWidthBytes is %d", rowLength);
    info->lTempWidthBytes = rowLength;
    DebugPrint("[KALDEN] ########### ADD lTempWidthBytes info to ImageInfo structure");

    // The probes show the last byte of the first row and the first of the
    // second; an index past buffer 2 (one row, or none) shows 0.
    auto probe = [this, blockSize](int32_t index) {
        DebugPrint("[ZUL]={PadWidth}=&&&&&&&&&&&& m_pTempBuf[%d] ", index);
        const int32_t value = index >= 0 && index < blockSize ? m_pTempBuf[index] : 0;
        DebugPrint("[ZUL]={PadWidth}=============is %d", value);
    };
    if (rowLength != pitch) {
        if (rowLength > pitch) {
            DebugPrint("[ZUL]={PadWidth}=&&&&&&&&&&&&  lTempDifference is %d", rowLength - pitch);
        } else {
            DebugPrint("[ZUL]={PadWidth}=&&&&&&&&&&&&  lTempDifference is %d", pitch - rowLength);
            DebugPrint("[ZUL]={PadWidth}=&&&&&&&&&&&&  come in here????? ");
        }
        // The distance between rows as they lie in the block. A held length counts only when it is
        // shorter than the row: with 303-byte rows, 150 is used, while -1 or 400 gives 303.
        const int32_t stride = heldRowBytes >= 0 && heldRowBytes < rowLength ? heldRowBytes : rowLength;
        FitRows(block, stride, m_pTempBuf, pitch, rows);
        probe(pitch - 1);
        probe(pitch);
        if (rowLength < pitch) {
            DebugPrint("[ZUL]={PadWidth}=====ImageInfo->lWidthPixelsis %d", info->lWidthPixels);
        }
        // The rows are rebuilt in buffer 2 and copied back whole, so the block needs room for
        // pitch × rows bytes, which can be more than it held: 100 rows of 301 bytes grow from
        // 30100 to 30400.
        std::memcpy(block, m_pTempBuf, static_cast<size_t>(blockSize));
    }

    *lOutExtraBytes = lExtraBytes;
    *lOutBlockSize = blockSize;
    DebugPrint("[ZUL]={PadWidth}=&&&&&&&&&&&& lOutExtraBytes is %d", lExtraBytes);
    DebugPrint("[ZUL]={PadWidth}=&&&&&&&&&&& lOutBlockSize is %d", blockSize);
    DebugPrint("[ZUL]={PadWidth}=&&&&&&&&&&& m_lPaddedWidthBytes is %d", pitch);
    DebugPrint("[ZUL]={PadWidth}=&&&&&&&&&&& lExtraBytes is %d", lExtraBytes);
    return 0;
}

}  // namespace scanband
