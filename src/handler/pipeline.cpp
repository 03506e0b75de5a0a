// ProcessImageBlock: the frame around the stages. It copies the block into
// buffer 13, runs each stage in its place when its condition holds, keeps
// the block's sizes and copies the result out.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "handler/allocator.h"
#include "handler/handler.h"
#include "handler/row_bytes.h"

namespace scanband {

namespace {
constexpr int64_t kMaxBuffer = 2147483647;  // sizes are 32-bit signed
}

int64_t CImageProcessingHandler::BlockCapacity(const ImageInfo& info) const {
    return BlockCapacity(info, m_bThresholdMode != 0);
}

int64_t CImageProcessingHandler::BlockCapacity(const ImageInfo& info, bool thresholdMode) const {
    const ImageParam& p = m_pParam;
    if (info.lInputBufferSize < 0 || info.lWidthPixels < 0 || info.lHeightPixels < 0 ||
        info.lDepth < 0 || p.lWidthPixels < 0 || p.lDepth < 0) {
        return -1;
    }
    int64_t capacity = 3 * static_cast<int64_t>(info.lInputBufferSize);
    int32_t blockRow = 0;
    int32_t pageRow = 0;
    // A zero width or depth fails later, in the pipeline's own row-bytes
    // step; the input copy alone decides the size then.
    if (!RowBytes(info.lWidthPixels, info.lDepth, &blockRow) ||
        !RowBytes(p.lWidthPixels, p.lDepth, &pageRow)) {
        return capacity <= kMaxBuffer ? capacity : -1;
    }
    int64_t width = info.lWidthPixels;
    int64_t rows = (info.lInputBufferSize > 0 && info.lInputBufferSize < blockRow)
                       ? 1
                       : info.lHeightPixels;
    int64_t rowBytes = blockRow;
    auto need = [&capacity](int64_t bytes) { capacity = std::max(capacity, bytes); };
    need(rows * rowBytes);
    if (p.lDepth == 24) need(rows * width * 3);  // colour order reads 3 bytes a pixel

    // A converted block has its rows counted by the vertical factor.
    if (info.lXResolution != p.lXResolution && info.lXResolution > 0 && p.lXResolution > 0 &&
        info.lYResolution > 0 && p.lYResolution > 0) {
        const double factor = static_cast<double>(p.lXResolution) / info.lXResolution;
        const double factorY = static_cast<double>(p.lYResolution) / info.lYResolution;
        const double newWidth = std::trunc(static_cast<double>(width) * factor);
        const double newRows = std::trunc(static_cast<double>(rows) * factorY);
        if (newWidth > kMaxBuffer || newRows > kMaxBuffer) return -1;
        int32_t newRow = 0;
        if (newWidth >= 1 && RowBytes(static_cast<int32_t>(newWidth), info.lDepth, &newRow)) {
            width = static_cast<int64_t>(newWidth);
            rows = static_cast<int64_t>(newRows);
            rowBytes = newRow;
            need(rows * rowBytes);
            if (p.lDepth == 24) need(rows * width * 3);
        }
    }

    const int64_t widthGiven = p.lDepth == 1 ? rowBytes : pageRow;
    if (widthGiven < 0) return -1;
    const int64_t pitch = thresholdMode ? RoundUp(p.lWidthPixels, 32) : RoundUp(widthGiven, 4);
    need(rows * pitch);
    // A dynamic threshold hands out its held rows with the block's.
    if (thresholdMode && m_PageOptions.lBinarization == SCANBAND_BINARIZE_DYNAMIC) {
        need((rows + m_Dynamic.Held()) * (pitch / 8));
    }
    const int64_t rowLength =
        info.lDepth == 24 ? width * 3 : info.lDepth == 8 ? width : widthGiven;
    need(rows * rowLength);
    return capacity <= kMaxBuffer ? capacity : -1;
}

int32_t CImageProcessingHandler::ProcessImageBlock(ImageInfo* info, uint8_t* block) {
    DebugPrint("[ZUL]========CImageProcessingHandler::ProcessImageBlock==");
    if (info == nullptr || (block == nullptr && m_bStatusOK)) {
        m_bStatusOK = 0;
        return E_INVALIDARG;
    }
    // A failed page processes nothing; the driver never calls us then.
    if (!m_bStatusOK) return E_FAIL;

    PipelineBlock b;
    CopyRecord(&b.TempInfo, info);
    ImageInfo& TempInfo = b.TempInfo;
    TempInfo.lOutputBufferSize = TempInfo.lInputBufferSize;
    b.lWidthBytes = 0;
    b.lTempWidthBytes = 0;
    b.lRowCount = 0;
    b.lBlockSize = 0;
    b.lResult = 0;

    auto fail = [this]() {
        ReleaseBuffer(13);
        ReleaseBuffer(14);
        m_bStatusOK = 0;
        return E_FAIL;
    };

    const int64_t capacity = BlockCapacity(TempInfo);
    if (capacity < 0) {
        DebugPrint("[ZUL]={ProcessImageBlock}= block refused: its record describes no block");
        return fail();
    }
    b.lCapacity = static_cast<int32_t>(capacity);
    m_pPIB = m_store.Take(13, b.lCapacity);
    TraceNew(13);
    if (m_pPIB == nullptr) return fail();
    std::memset(m_pPIB, 0, static_cast<size_t>(b.lCapacity));

    if (GetWidthBytes(m_pParam.lWidthPixels, m_pParam.lDepth, &b.lWidthBytes) != 0) return fail();
    DebugPrint("[ZUL]={ProcessImageBlock}=&&&&&&&&& lWidthBytes(with ceil)is %d", b.lWidthBytes);
    if (GetWidthBytes(TempInfo.lWidthPixels, TempInfo.lDepth, &b.lTempWidthBytes) != 0) {
        return fail();
    }
    DebugPrint("[ZUL]={ProcessImageBlock}=&&&&&& lTempWidthBytes(with ceil)is %d",
               b.lTempWidthBytes);

    if (TempInfo.lInputBufferSize > 0 && TempInfo.lInputBufferSize < b.lTempWidthBytes) {
        // Less than one row: it counts as one, the rest reads as zeros.
        b.lRowCount = 1;
        TempInfo.lHeightPixels = 1;
    } else {
        b.lRowCount = TempInfo.lHeightPixels;
    }
    std::memcpy(m_pPIB, block, static_cast<size_t>(TempInfo.lInputBufferSize));
    DebugPrint("[ZUL]={ProcessImageBlock} - Interpolate  %d / %d / %d", m_pParam.lXResolution,
               TempInfo.lXResolution, m_bStatusOK);

    auto stageFailed = [this](int32_t r) { return r < 0 || !m_bStatusOK; };

    if (TempInfo.lXResolution != m_pParam.lXResolution && m_bStatusOK) {
        if (stageFailed(RunResolutionStage(b))) return fail();
    }
    m_lPageHeightPixels += b.lRowCount;
    if (m_pParam.lBrightness != 128) {
        if (stageFailed(RunBrightnessStage(b))) return fail();
    }
    if (m_pParam.lDepth != 1 && m_pParam.lContrast != 128) {
        if (stageFailed(RunContrastStage(b))) return fail();
    }
    if (m_pParam.lDepth == 24 && m_pParam.lPatternMode != SCANBAND_PATTERN_NONE) {
        if (stageFailed(RunColourOrderStage(b))) return fail();
    }

    DebugPrint("[ZUL]={ProcessImageBlock}=&&&&& lTempWidthBytes before padding is %d",
               b.lTempWidthBytes);
    int32_t extraBytes = 0;
    int32_t paddedSize = 0;
    const int32_t widthGiven = m_pParam.lDepth == 1 ? b.lTempWidthBytes : b.lWidthBytes;
    b.lResult = PadWidth(&TempInfo, m_pPIB, widthGiven, &extraBytes, &paddedSize);
    if (stageFailed(b.lResult)) return fail();
    b.lBlockSize = paddedSize > 0 ? paddedSize : TempInfo.lInputBufferSize;
    if (paddedSize > 0) TempInfo.lInputBufferSize = paddedSize;
    TempInfo.lOutputBufferSize = b.lBlockSize;
    DebugPrint("[ZUL]={ProcessImageBlock}=&&&&& TempInfo.lInputBufferSize from padding is %d",
               b.lBlockSize);
    DebugPrint("[ZUL]={ProcessImageBlock}=&&& m_lPaddedWidthBytes from padding is %d",
               m_lPaddedWidthBytes);

    if (m_pParam.lMirror & SCANBAND_MIRROR_HORIZONTAL) {
        b.lResult = RunMirrorStage(b);
        if (stageFailed(b.lResult)) return fail();
    }
    if (m_pParam.lDepth == 1 && TempInfo.lDepth == 8 && m_bStatusOK) {
        b.lResult = RunThresholdStage(b);
        if (stageFailed(b.lResult)) return fail();
    }
    if (IsFileTransfer(TempInfo.lTransferMethod) && m_bStatusOK) {
        b.lResult = RunFileFinishing(b);
        if (stageFailed(b.lResult)) return fail();
    }

    std::memcpy(block, m_pPIB, static_cast<size_t>(b.lBlockSize));
    ReleaseBuffer(13);
    CopyRecord(info, &TempInfo);
    return b.lResult;
}

}  // namespace scanband
