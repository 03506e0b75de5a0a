// SetParameter and ProcessImage: the per-page state, the per-call driver
// and delivery by transfer method.
#include <algorithm>
#include <cstring>

#include "handler/allocator.h"
#include "handler/buffer_scope.h"
#include "handler/handler.h"
#include "handler/row_bytes.h"

namespace scanband {

int32_t CImageProcessingHandler::SetParameter(const ImageParam* param, uint8_t* pageBuffer) {
    DebugPrint("[ZUL]CImageProcessingHandler::SetParameter");
    m_bStatusOK = 1;
    if (param == nullptr) {
        m_bStatusOK = 0;
        return E_INVALIDARG;
    }
    m_pPageBuf = pageBuffer;
    CopyRecord(&m_pParam, param);
    DebugPrint("[ZUL]={SetParameter}=@@@@@@@@ Resolution is %d", m_pParam.lXResolution);
    DebugPrint("[ZUL]={SetParameter}=@@@@@@@@ Depth is %d", m_pParam.lDepth);
    DebugPrint("[ZUL]={SetParameter}=@@@@@@@@ Brightness is %d", m_pParam.lBrightness);
    DebugPrint("[ZUL]={SetParameter}=@@@@@@@@ Contrast is %d", m_pParam.lContrast);
    m_lPageHeightPixels = 0;
    m_lBlockCount = 0;
    m_lPaddedWidthBytes = 0;
    if (m_pParam.lMirror & SCANBAND_MIRROR_BOTTOM_UP) {
        DebugPrint("[ZUL]={SetParameteer}= coming in?");
        m_lHeightIndex = m_pParam.lHeightPixels;
    } else {
        m_lHeightIndex = 0;
    }
    std::memset(&m_PageInfo, 0, sizeof m_PageInfo);
    m_dFactorX = 0;
    m_dFactorY = 0;
    // The page runs with the options asked for up to now; the rows of the
    // page before go.
    m_PageOptions = m_Options;
    // A page without threads leaves none running.
    m_Workers.SetThreads(m_PageOptions.lThreads);
    m_bPageInfoTaken = false;
    m_Seamless.Reset();
    m_Dynamic.Reset();
    FreeBytes(reinterpret_cast<uint8_t*>(m_pDiffusionError));
    m_pDiffusionError = nullptr;
    m_lDiffusionWidth = 0;
    m_ThresholdIsa = BestIsa();
    DebugPrint("[ZUL]={SetParameter}=@@@@@@@@ m_lPageHeightPixels is %d", m_lPageHeightPixels);
    DebugPrint("[ZUL]={SetParameter}=@@@@@@@@ m_lHeightIndex is %d", m_lHeightIndex);
    return 0;
}

int64_t CImageProcessingHandler::PagePitchBytes() const {
    int32_t rowBytes = 0;
    if (!RowBytes(m_pParam.lWidthPixels, m_pParam.lDepth, &rowBytes) || rowBytes < 0) return 0;
    return RoundUp(rowBytes, 4);
}

int32_t CImageProcessingHandler::RunAndDeliver(ImageInfo* info, const FrameBlock& frame, uint8_t* block,
                                               BITMAPFILEHEADER* fileHeader, BITMAPINFOHEADER* infoHeader) {
    const uint8_t* const data = frame.rows;
    const bool pageInfoTaken = m_bPageInfoTaken;
    const bool assembled = IsCallbackTransfer(info->lTransferMethod) && (m_pParam.lMirror & SCANBAND_MIRROR_BOTTOM_UP);
    ImageInfo TempInfo;
    CopyRecord(&TempInfo, &frame.shape);
    DebugPrint("[ZUL]={ProcessImage} TempInfo.lDepth =  %d ", TempInfo.lDepth);
    const int64_t n = TempInfo.lInputBufferSize;  // bytes of the block given

    // Buffer 1 holds the block's largest intermediate form, not just
    // three times its input, so no stage can run past it.
    // The block is planned once, for buffer 1 here and the pipeline after.
    const BlockPlan plan = PlanBlock(TempInfo, m_bThresholdMode != 0, m_lBlockCount - 1);
    BufferScope buffers(*this);
    const int64_t capacity = BlockCapacity(plan, TempInfo);
    int32_t result = TakeBlockBuffer(plan, capacity, TempInfo, buffers);
    // The pipeline copies the block from where it is straight into its
    // working buffer and leaves the result in buffer 1.
    if (m_bStatusOK) result = ProcessPlannedBlock(&TempInfo, data, m_pBlockBuf, plan);
    if (m_bStatusOK && result >= 0 && m_pBlockBuf != nullptr) FillPastResult(*info, TempInfo, data, n, capacity);
    if (result < 0) {
        buffers.GiveBack();
        result = E_FAIL;
        m_bStatusOK = 0;
    }

    if (m_bStatusOK) Deliver(info, TempInfo, block, fileHeader, infoHeader, &result);
    buffers.GiveBack();
    if (m_bStatusOK && frame.wholeWidth > 0) ReportWholeRows(info, frame, pageInfoTaken);
    if (m_bStatusOK && frame.pageEnd) {
        if (assembled) {
            CopyRecord(info, &m_PageInfo);
        } else {
            info->lBlockKind = SCANBAND_BLOCK_PAGE_END;
        }
    }
    return result;
}

int32_t CImageProcessingHandler::TakeBlockBuffer(const BlockPlan& plan, int64_t capacity, const ImageInfo& TempInfo,
                                                 BufferScope& buffers) {
    int32_t result = 0;
    int32_t predictedRows = 0;
    int32_t predictedBytes = 0;
    if (capacity < 0) {
        DebugPrint("[ZUL]={ProcessImage}= block refused: its record describes no block");
        m_bStatusOK = 0;
        result = E_FAIL;
    } else if (plan.work > kClaimFloor && !RefusedForWork(plan) &&
               !PredictBlockAfter(m_lBlockCount - 1, TempInfo, m_bThresholdMode != 0, m_bPageEnding,
                                  &predictedRows, &predictedBytes)) {
        // A block the size query refuses fails somewhere in the block path
        // or at its delivery; where getting there would take much work, it
        // is refused before any, as the query refused it.
        DebugPrint("[ZUL]={ProcessImage}= block refused: the block path would refuse it after %d KiB of work",
                   static_cast<int32_t>(std::min<int64_t>(plan.work / 1024, 2147483647)));
        m_bStatusOK = 0;
        result = E_FAIL;
    } else if (buffers.Take(BufferId::kBlock, static_cast<int32_t>(capacity)) == nullptr) {
        m_bStatusOK = 0;
        result = E_OUTOFMEMORY;
    }
    return result;
}

void CImageProcessingHandler::FillPastResult(const ImageInfo& info, const ImageInfo& TempInfo, const uint8_t* data,
                                             int64_t given, int64_t capacity) {
    // Buffer 1 holds the result. Where the delivery reads past it (rows
    // of a pitch the result does not fill, from a depth padding leaves
    // alone), it reads what a buffer 1 holding the block's copy held:
    // the block's own bytes, then zeros.
    const int64_t done = TempInfo.lOutputBufferSize > 0 ? TempInfo.lOutputBufferSize : 0;
    const int64_t reach = std::min(DeliveryReach(info, TempInfo), capacity);
    if (reach > done) {
        const int64_t copied = std::max(done, std::min(reach, given));
        if (copied > done) {
            std::memcpy(m_pBlockBuf + done, data + done, static_cast<size_t>(copied - done));
        }
        std::memset(m_pBlockBuf + copied, 0, static_cast<size_t>(reach - copied));
    }
}

void CImageProcessingHandler::ReportWholeRows(ImageInfo* info, const FrameBlock& frame, bool pageInfoTaken) {
    auto whole = [&frame](ImageInfo& r) {
        int32_t rowBytes = 0;
        if (RowBytes(frame.wholeWidth, frame.shape.lDepth, &rowBytes)) r.lTempWidthBytes = rowBytes;
        if (frame.shape.lDepth == 24) r.lWidthPixels = frame.wholeWidth;
    };
    if (IsFileTransfer(info->lTransferMethod) || IsCallbackTransfer(info->lTransferMethod)) whole(*info);
    if (!pageInfoTaken && m_bPageInfoTaken) whole(m_PageInfo);
}

bool CImageProcessingHandler::EndPage(ImageInfo* info, uint8_t* block, BITMAPFILEHEADER* fileHeader,
                                      BITMAPINFOHEADER* infoHeader, int32_t* result) {
    if (FlushDynamicRows(info, block, fileHeader, infoHeader, result)) return true;
    CopyRecord(info, &m_PageInfo);
    return false;
}

int64_t CImageProcessingHandler::DeliveryReach(const ImageInfo& info, const ImageInfo& TempInfo) const {
    if (IsCallbackTransfer(info.lTransferMethod) && (m_pParam.lMirror & SCANBAND_MIRROR_BOTTOM_UP)) {
        // CopyBlockToEntirePage: at most the block's rows, of the pitch.
        const int64_t rows = TempInfo.lHeightPixels > 0 ? TempInfo.lHeightPixels : 0;
        return rows * std::max(m_lPaddedWidthBytes, 0);
    }
    return TempInfo.lOutputBufferSize;
}

void CImageProcessingHandler::Deliver(ImageInfo* info, ImageInfo& TempInfo, uint8_t* block,
                                      BITMAPFILEHEADER* fileHeader, BITMAPINFOHEADER* infoHeader,
                                      int32_t* result) {
    const int32_t method = info->lTransferMethod;
    if (IsFileTransfer(method)) {
        std::memcpy(fileHeader, &m_bmpFileHeader, kFileHeaderBytes);
        std::memcpy(infoHeader, &m_bmpInfoHeader, kInfoHeaderBytes);
        CopyRecord(info, &TempInfo);
        m_Workers.Copy(block, m_pBlockBuf, static_cast<size_t>(TempInfo.lOutputBufferSize));
    } else if (IsCallbackTransfer(method) && (m_pParam.lMirror & SCANBAND_MIRROR_BOTTOM_UP)) {
        DebugPrint("[ZUL]={ProcessImage}=m_pParam.lMirror= %d ", m_pParam.lMirror);
        // The page is assembled in the host's buffer, which holds
        // lHeightPixels rows of the page's pitch: a block without a
        // buffer, or with rows wider than that pitch, cannot go there.
        if (m_pPageBuf == nullptr || m_lPaddedWidthBytes > PagePitchBytes()) {
            DebugPrint("[ZUL]={ProcessImage}= page buffer missing or narrower than the block");
            ReleaseBuffer(BufferId::kBlock);
            *result = E_FAIL;
            m_bStatusOK = 0;
        } else {
            // The page's record is its first delivered block's; on a page
            // converted as a whole that need not be the first call's.
            const bool first = m_Seamless.Started() ? !m_bPageInfoTaken : m_lBlockCount == 1;
            if (first) {
                CopyRecord(&m_PageInfo, &TempInfo);
                m_bPageInfoTaken = true;
            }
            *result = CopyBlockToEntirePage(TempInfo.lHeightPixels);
            if (!first) {
                // Page totals wrap like the host's own 32-bit sums.
                auto add = [](int32_t a, int32_t b) {
                    return static_cast<int32_t>(static_cast<uint32_t>(a) +
                                                static_cast<uint32_t>(b));
                };
                m_PageInfo.lHeightPixels = add(m_PageInfo.lHeightPixels, TempInfo.lHeightPixels);
                m_PageInfo.lInputBufferSize =
                    add(m_PageInfo.lInputBufferSize, TempInfo.lInputBufferSize);
                m_PageInfo.lOutputBufferSize =
                    add(m_PageInfo.lOutputBufferSize, TempInfo.lOutputBufferSize);
            }
            CopyRecord(info, &TempInfo);
        }
    } else if (IsCallbackTransfer(method)) {
        m_Workers.Copy(block, m_pBlockBuf, static_cast<size_t>(TempInfo.lOutputBufferSize));
        CopyRecord(info, &TempInfo);
    } else {
        DebugPrint("[ZUL]={ProcessImage}= wrong transfer method =====");
    }
}

bool CImageProcessingHandler::FlushDynamicRows(ImageInfo* info, uint8_t* block,
                                               BITMAPFILEHEADER* fileHeader,
                                               BITMAPINFOHEADER* infoHeader, int32_t* result) {
    if (!m_Dynamic.Started()) return false;
    const int32_t rows = m_Dynamic.RowsFor(0, true);
    if (rows == 0) return false;
    DebugPrint("[ZUL]={ProcessImage}= page end: rows held by the dynamic threshold %d ", rows);
    const int32_t pitch = m_DynamicRecord.lPaddedWidthBytes / 8;
    const bool bottomUpCallback =
        IsCallbackTransfer(info->lTransferMethod) && (m_pParam.lMirror & SCANBAND_MIRROR_BOTTOM_UP);
    const bool file = IsFileTransfer(info->lTransferMethod);
    // Rows of an unknown transfer method go nowhere: they need no block.
    const bool known = file || IsCallbackTransfer(info->lTransferMethod);
    if (known && !bottomUpCallback && (block == nullptr || (file && (fileHeader == nullptr || infoHeader == nullptr)))) {
        DebugPrint("[ZUL]={ProcessImage}= rows to deliver but nowhere to put them");
        m_bStatusOK = 0;
        *result = E_INVALIDARG;
        return true;
    }
    const int64_t bytes = static_cast<int64_t>(rows) * pitch;
    PipelineBlock released;
    ImageInfo& TempInfo = released.TempInfo;
    CopyRecord(&TempInfo, &m_DynamicRecord);
    TempInfo.lTransferMethod = info->lTransferMethod;
    TempInfo.lBlockKind = info->lBlockKind;
    TempInfo.lHeightPixels = rows;
    TempInfo.lInputBufferSize = static_cast<int32_t>(bytes);
    TempInfo.lOutputBufferSize = static_cast<int32_t>(bytes);
    TakeBuffer(BufferId::kBlock, bytes <= 2147483647 ? static_cast<int32_t>(bytes) : -1);
    if (m_pBlockBuf == nullptr) {
        m_bStatusOK = 0;
        *result = E_FAIL;
        return true;
    }
    const int32_t level = FixedLevel();
    m_Dynamic.Add(nullptr, 0, true, level, m_pBlockBuf, &m_Workers);
    m_lPageHeightPixels = static_cast<int32_t>(m_Dynamic.Decided());
    m_lPaddedWidthBytes = pitch;
    *result = 0;
    if (file) {
        released.lRowCount = rows;
        released.lPitch = pitch;
        released.lBlockSize = static_cast<int32_t>(bytes);
        released.thresholdMode = true;
        if (FinishFileRows(m_pBlockBuf, released) < 0) {
            *result = E_FAIL;
            m_bStatusOK = 0;
        }
    }
    if (m_bStatusOK) Deliver(info, TempInfo, block, fileHeader, infoHeader, result);
    ReleaseBuffer(BufferId::kBlock);
    if (m_bStatusOK && bottomUpCallback) CopyRecord(info, &m_PageInfo);
    return true;
}

int32_t CImageProcessingHandler::ProcessImage(ImageInfo* info, uint8_t* block,
                                              BITMAPFILEHEADER* fileHeader,
                                              BITMAPINFOHEADER* infoHeader) {
    DebugPrint("[ZUL]======CImageProcessingHandler::ProcessImage=====");
    const bool pageEnd = info != nullptr && info->lBlockKind == SCANBAND_BLOCK_PAGE_END;
    // A file transfer needs somewhere to put the headers, just as every data
    // call needs a block.
    const bool missingDestination =
        info != nullptr && !pageEnd &&
        (block == nullptr ||
         (IsFileTransfer(info->lTransferMethod) && (fileHeader == nullptr || infoHeader == nullptr)));
    if (info == nullptr || (m_bStatusOK && missingDestination)) {
        m_bStatusOK = 0;
        return E_INVALIDARG;
    }
    DebugPrint("[ZUL]={ProcessImage}=m_pParam.lMirror= %d ", m_pParam.lMirror);
    DebugPrint("[ZUL]={ProcessImage}=ImageInfo->lTransferMethod= %d ", info->lTransferMethod);
    DebugPrint("[ZUL]={ProcessImage}=m_lBlockCount= %d ", m_lBlockCount);
    if (m_pParam.lDepth == 1 && info->lDepth == 8) {
        m_bThresholdMode = 1;
        DebugPrint("[ZUL]It's BW Threshold Mode!!");
    } else {
        m_bThresholdMode = 0;
    }
    ++m_lBlockCount;

    int32_t result = 0;
    m_bPageEnding = pageEnd;
    if (m_bStatusOK && SeamlessCall(*info, pageEnd)) {
        result = ProcessSeamless(info, block, fileHeader, infoHeader, pageEnd);
    } else if (m_bStatusOK && pageEnd) {
        if (!EndPage(info, block, fileHeader, infoHeader, &result)) {
            DebugPrint("[ZUL]={ProcessImage}= ImageInfo.lOutputBufferSize = %d", info->lOutputBufferSize);
        }
    } else if (m_bStatusOK) {
        FrameBlock frame;
        frame.shape = *info;
        frame.rows = block;
        result = RunAndDeliver(info, frame, block, fileHeader, infoHeader);
    }
    // A failed page makes no more rows: those it held go now, not at the
    // next SetParameter.
    if (!m_bStatusOK) m_Dynamic.Reset();
    DebugPrint("[ZUL]={ProcessImage}= ImageInfo.lOutputBufferSize = %d", info->lOutputBufferSize);
    DebugPrint("[ZUL]={ProcessImage}= ImageInfo.lHeightPixels = %d", info->lHeightPixels);
    DebugPrint("[ZUL]={ProcessImage}= ImageInfo.lWidthPixels = %d", info->lWidthPixels);
    return result;
}

}  // namespace scanband
