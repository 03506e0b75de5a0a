// The page driver's calls on a page converted as a whole: each call adds its
// block's source rows and hands the rows it can finish through the block
// path as a block at the page's resolution.
#include <algorithm>
#include <cstring>

#include "handler/allocator.h"
#include "handler/handler.h"
#include "handler/row_bytes.h"

namespace scanband {

int32_t CImageProcessingHandler::SeamlessKeptPixels(const ImageInfo& first) const {
    if (m_bWholeRows) return 0;
    const bool threshold = m_pParam.lDepth == 1 && first.lDepth == 8;
    const bool kept = (first.lDepth == 24 && m_pParam.lDepth == 24) ||
                      (first.lDepth == 8 && (m_pParam.lDepth == 8 || threshold));
    int32_t pageRow = 0;
    if (!kept || !RowBytes(m_pParam.lWidthPixels, m_pParam.lDepth, &pageRow) || pageRow <= 0) return 0;
    const int64_t pitch = RowPitch(pageRow, threshold);
    const int64_t keep = first.lDepth == 24 ? (pitch + 2) / 3 : pitch;
    return keep <= 2147483647 ? static_cast<int32_t>(keep) : 0;
}

bool CImageProcessingHandler::SeamlessCall(const ImageInfo& info, bool pageEnd) const {
    if (!(m_PageOptions.lFlags & SCANBAND_OPTION_SEAMLESS)) return false;
    if (m_Seamless.Started()) return true;
    // A page starts its seamless conversion with its first block that needs
    // converting; a page at the scan's own resolution needs none.
    return !pageEnd && m_lBlockCount == 1 && info.lXResolution != m_pParam.lXResolution;
}

bool CImageProcessingHandler::PlanSeamless(const SeamlessRows& rows, const ImageInfo& block, bool pageEnd,
                                           SeamlessPlan* plan) const {
    constexpr int64_t kMaxBytes = 2147483647;
    plan->sourceRows = pageEnd ? 0 : rows.SourceRows(block);
    plan->count = rows.RowsFor(plan->sourceRows, pageEnd);
    const int64_t bytes = SizeProduct(plan->count, rows.OutRowBytes());
    if (!rows.Fits(plan->sourceRows, plan->count) || bytes > kMaxBytes) {
        plan->refusal = "[ZUL]={ProcessImage}= seamless: block refused: its rows exceed 2^31 - 1 bytes";
        return false;
    }
    // The conversion's memory is bounded by what the block really holds,
    // as a block's is: 64 times the bytes it gives or its rows make, and
    // 16 MiB besides. The rows it claims past its bytes are zeros, which
    // buy nothing.
    const int64_t given = pageEnd || block.lInputBufferSize < 0 ? 0 : block.lInputBufferSize;
    const int64_t realRows = rows.RowsFor(pageEnd ? 0 : rows.DataRows(block), pageEnd);
    plan->work = rows.WorkFor(plan->sourceRows, plan->count);
    plan->bound = SizeSum(SizeProduct(kWorkPerByte, std::max(given, SizeProduct(realRows, rows.OutRowBytes()))),
                          kClaimFloor);
    if (plan->work > plan->bound) {
        plan->refusedForWork = true;
        return false;
    }
    if (plan->count == 0) return true;
    plan->finished = rows.FinishedBlock(block, plan->count);
    // The finished rows go through the block path: rows it would refuse
    // are refused before they are made.
    if (!PredictBlock(plan->finished, m_pParam.lDepth == 1 && plan->finished.lDepth == 8, pageEnd,
                      &plan->outRows, &plan->outBytes)) {
        plan->refusal = "[ZUL]={ProcessImage}= seamless: block refused: the block path refuses the rows it finishes";
        return false;
    }
    return true;
}

const char* CImageProcessingHandler::EnterSeamless(const ImageInfo& info, bool pageEnd) {
    if (!m_Seamless.Started()) {
        if (!m_Seamless.Start(m_pParam, info, m_pParam.lPatternMode == SCANBAND_PATTERN_CIS,
                              SeamlessKeptPixels(info))) {
            return "[ZUL]={ProcessImage}= seamless: block refused: it gives no rows to convert";
        }
    } else if (!pageEnd && !m_Seamless.Continues(info)) {
        return "[ZUL]={ProcessImage}= seamless: block refused: not the page's first block's format";
    }
    return nullptr;
}

void CImageProcessingHandler::TraceSeamlessRefusal(const SeamlessPlan& plan) {
    if (plan.refusedForWork) {
        auto kib = [](int64_t bytes) { return static_cast<int32_t>(std::min<int64_t>(bytes / 1024, 2147483647)); };
        DebugPrint("[ZUL]={ProcessImage}= seamless: block refused: it needs %d KiB of working memory, more than %d KiB",
                   kib(plan.work + 1023), kib(plan.bound));
    } else {
        DebugPrint("%s", plan.refusal);
    }
}

int32_t CImageProcessingHandler::ProcessSeamless(ImageInfo* info, uint8_t* block,
                                                 BITMAPFILEHEADER* fileHeader,
                                                 BITMAPINFOHEADER* infoHeader, bool pageEnd) {
    auto refuse = [this](const char* why, int32_t code) {
        DebugPrint(why);
        m_Seamless.Reset();
        m_bStatusOK = 0;
        return code;
    };
    if (const char* why = EnterSeamless(*info, pageEnd)) return refuse(why, E_FAIL);
    SeamlessPlan plan;
    const bool planned = PlanSeamless(m_Seamless, *info, pageEnd, &plan);
    const int32_t rows = plan.count;
    DebugPrint("[ZUL]={ProcessImage}= seamless: source rows in %d ", plan.sourceRows);
    DebugPrint("[ZUL]={ProcessImage}= seamless: rows out %d ", rows);
    const bool bottomUpCallback = IsCallbackTransfer(info->lTransferMethod) &&
                                  (m_pParam.lMirror & SCANBAND_MIRROR_BOTTOM_UP);
    // Rows returned to the host's block need a block, and a file transfer
    // its headers, on a page-end call too. Rows of an unknown transfer
    // method go nowhere, and need neither.
    const bool known = IsFileTransfer(info->lTransferMethod) || IsCallbackTransfer(info->lTransferMethod);
    if (rows > 0 && known && !bottomUpCallback &&
        (block == nullptr ||
         (IsFileTransfer(info->lTransferMethod) && (fileHeader == nullptr || infoHeader == nullptr)))) {
        return refuse("[ZUL]={ProcessImage}= seamless: rows to deliver but nowhere to put them",
                      E_INVALIDARG);
    }
    if (!planned) {
        TraceSeamlessRefusal(plan);
        m_Seamless.Reset();
        m_bStatusOK = 0;
        return E_FAIL;
    }
    uint8_t* converted = m_Seamless.OutputRows(static_cast<int32_t>(static_cast<int64_t>(rows) * m_Seamless.OutRowBytes()));
    const int64_t given = pageEnd ? 0 : info->lInputBufferSize;
    if (converted == nullptr || m_Seamless.Add(block, given, plan.sourceRows, pageEnd, converted, m_Workers) != rows) {
        return refuse("[ZUL]={ProcessImage}= seamless: out of memory", E_FAIL);
    }

    // A 1-bit page from 8-bit scans is thresholded whatever a page-end
    // call's record says.
    m_bThresholdMode = m_pParam.lDepth == 1 && m_Seamless.Depth() == 8 ? 1 : 0;
    int32_t result = 0;
    if (rows > 0) {
        // The finished rows go through the frame as a block of their own.
        FrameBlock frame;
        frame.shape = plan.finished;
        frame.rows = converted;
        frame.pageEnd = pageEnd;
        frame.wholeWidth = m_Seamless.Narrowed() ? m_Seamless.FullOutWidth() : 0;
        result = RunAndDeliver(info, frame, block, fileHeader, infoHeader);
    } else if (pageEnd) {
        EndPage(info, block, fileHeader, infoHeader, &result);
    } else if (IsFileTransfer(info->lTransferMethod) || IsCallbackTransfer(info->lTransferMethod)) {
        // No rows yet; a record of an unknown transfer method stays the
        // host's, as it does when rows come.
        info->lXResolution = m_pParam.lXResolution;
        info->lYResolution = m_pParam.lYResolution;
        info->lHeightPixels = 0;
        info->lInputBufferSize = 0;
        info->lOutputBufferSize = 0;
    }
    if (!m_bStatusOK) m_Seamless.Reset();
    return result;
}

}  // namespace scanband
