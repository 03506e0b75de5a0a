// QueryBlockSizes: the sizes a ProcessImage call will work with, worked out
// by the block path's own rules before the call, so that a host never has
// to copy them. Nothing here changes the handler or traces.
#include <cmath>

#include "handler/handler.h"
#include "handler/row_bytes.h"

namespace scanband {

namespace {
constexpr int64_t kMaxBytes = 2147483647;

bool Fits(double v) { return v >= 0.0 && v <= static_cast<double>(kMaxBytes); }
}  // namespace

bool CImageProcessingHandler::PredictBlock(const ImageInfo& info, bool thresholdMode, bool pageEnd,
                                           int32_t* rows, int32_t* bytes) const {
    const ImageParam& p = m_pParam;
    const BlockPlan plan = PlanBlock(info, thresholdMode);
    if (plan.capacity < 0 || RefusedForWork(plan)) return false;
    int32_t pageRowBytes = 0;
    int32_t blockRowBytes = 0;
    if (!RowBytes(p.lWidthPixels, p.lDepth, &pageRowBytes) ||
        !RowBytes(info.lWidthPixels, info.lDepth, &blockRowBytes)) {
        return false;
    }
    int64_t rowCount = info.lInputBufferSize > 0 && info.lInputBufferSize < blockRowBytes
                           ? 1
                           : info.lHeightPixels;
    int64_t size = info.lInputBufferSize;
    int32_t tempWidthBytes = blockRowBytes;
    int64_t width = info.lWidthPixels;

    if (info.lXResolution != p.lXResolution) {
        // The resampler reads whole bytes of the source rows: a row of
        // none (a 4-bit pixel) gives it nothing to read.
        if (info.lXResolution <= 0 || info.lYResolution <= 0 || p.lYResolution <= 0 ||
            p.lXResolution <= 0 || blockRowBytes <= 0) {
            return false;
        }
        // Every block of a page is converted by the factors of the block
        // that set them, and refused at other resolutions. Only a page's
        // first call sets them: after a first call that converted nothing
        // there are none, and a block to convert is refused.
        const bool factorsSet = m_lBlockCount != 0 && (m_dFactorX != 0 || m_dFactorY != 0);
        if (m_lBlockCount != 0 && !factorsSet) return false;
        if (factorsSet && (info.lXResolution != m_lFactorXResolution ||
                           info.lYResolution != m_lFactorYResolution)) {
            return false;
        }
        const double fx = factorsSet ? m_dFactorX : static_cast<double>(p.lXResolution) / info.lXResolution;
        const double fy = factorsSet ? m_dFactorY : static_cast<double>(p.lYResolution) / info.lYResolution;
        const double newWidth = std::trunc(static_cast<double>(info.lWidthPixels) * fx);
        const double newRows = std::trunc(static_cast<double>(rowCount) * fy);
        if (!Fits(newWidth) || !Fits(newRows) || newWidth < 1) return false;
        if (!RowBytes(static_cast<int32_t>(newWidth), info.lDepth, &tempWidthBytes) ||
            tempWidthBytes <= 0) {
            return false;
        }
        // The resampler needs a source row to read; blocks of other depths
        // come back as zeros of the converted size, rows or none.
        if (rowCount <= 0 && (info.lDepth == 1 || info.lDepth == 8 || info.lDepth == 24)) return false;
        width = static_cast<int64_t>(newWidth);
        rowCount = static_cast<int64_t>(newRows);
        size = rowCount * tempWidthBytes;
        // The record gives the converted block's size, which must fit it.
        if (size > kMaxBytes) return false;
    }

    // A 24-bit page reorders every block's rows as 3-byte pixels, whatever
    // the block's depth: rows of no bytes, or pixels beyond the block's
    // buffer, fail it.
    if (p.lDepth == 24 && p.lPatternMode != SCANBAND_PATTERN_NONE) {
        const int64_t held = plan.held.narrow ? plan.held.keptPixels : width;
        if (tempWidthBytes == 0 || rowCount < 0 || width < 0 || width * 3 > kMaxBytes ||
            rowCount * width * 3 > kMaxBytes || rowCount * held * 3 > plan.capacity) {
            return false;
        }
    }

    // Row padding: 1-, 8- and 24-bit rows go to the pitch, other depths
    // stay as they are.
    int64_t blockSize = size;
    const int64_t widthGiven = p.lDepth == 1 ? tempWidthBytes : pageRowBytes;
    if (widthGiven <= 0 || rowCount < 0) return false;
    const int64_t base = thresholdMode ? p.lWidthPixels : widthGiven;
    if (base < 0) return false;
    int64_t pitch = RoundUp(base, thresholdMode ? 32 : 4);
    const int64_t padded = pitch * rowCount;
    if (pitch > kMaxBytes || padded > kMaxBytes) return false;
    if ((info.lDepth == 1 || info.lDepth == 8 || info.lDepth == 24) && padded > 0) blockSize = padded;
    // The stages that walk rows refuse a block of none.
    const bool mirrored = (p.lMirror & SCANBAND_MIRROR_HORIZONTAL) != 0;
    if (mirrored && (rowCount <= 0 || blockSize <= 0 || pitch <= 0)) return false;
    bool held = false;
    if (p.lDepth == 1 && info.lDepth == 8) {
        if (blockSize > plan.capacity) return false;
        if (m_PageOptions.lBinarization == SCANBAND_BINARIZE_DYNAMIC) {
            // Rows come out as the window below them is known.
            if (rowCount < 0 || rowCount * pitch > blockSize || pitch > kMaxBytes ||
                !DynamicTakes(static_cast<int32_t>(pitch))) {
                return false;
            }
            rowCount = DynamicRowsFor(rowCount, pageEnd);
            pitch /= 8;
            blockSize = rowCount * pitch;
            if (blockSize > plan.capacity) return false;
            held = rowCount == 0;
        } else {
            blockSize = static_cast<int64_t>(std::trunc(static_cast<double>(blockSize) * 0.125));
            pitch /= 8;
            if (blockSize <= 0) return false;
        }
    }
    if (IsFileTransfer(info.lTransferMethod) && (p.lMirror & SCANBAND_MIRROR_BOTTOM_UP) && !held &&
        (rowCount <= 0 || blockSize <= 0 || pitch <= 0)) {
        return false;
    }
    // An assembled page takes rows no wider than its own.
    if (IsCallbackTransfer(info.lTransferMethod) && (p.lMirror & SCANBAND_MIRROR_BOTTOM_UP) &&
        (m_pPageBuf == nullptr || pitch > PagePitchBytes())) {
        return false;
    }
    *rows = static_cast<int32_t>(rowCount);
    *bytes = static_cast<int32_t>(blockSize);
    return true;
}

int32_t CImageProcessingHandler::PageEndSizes(const ImageInfo* block, ScanbandBlockSizes* sizes,
                                              bool firstDelivery) const {
    const int32_t rows = m_Dynamic.Started() ? m_Dynamic.RowsFor(0, true) : 0;
    sizes->lBufferBytes = 0;
    sizes->lOutputRows = m_PageInfo.lHeightPixels;
    sizes->lOutputBytes = m_PageInfo.lOutputBufferSize;
    if (rows == 0) return 0;
    const int32_t bytes = rows * (m_DynamicRecord.lPaddedWidthBytes / 8);
    if (IsCallbackTransfer(block->lTransferMethod) && (m_pParam.lMirror & SCANBAND_MIRROR_BOTTOM_UP)) {
        if (!firstDelivery) {
            sizes->lOutputRows = static_cast<int32_t>(static_cast<uint32_t>(m_PageInfo.lHeightPixels) +
                                                      static_cast<uint32_t>(rows));
            sizes->lOutputBytes = static_cast<int32_t>(static_cast<uint32_t>(m_PageInfo.lOutputBufferSize) +
                                                       static_cast<uint32_t>(bytes));
        } else {
            sizes->lOutputRows = rows;
            sizes->lOutputBytes = bytes;
        }
        return 0;
    }
    // Rows of an unknown transfer method go nowhere: the record stays the
    // host's.
    if (!IsFileTransfer(block->lTransferMethod) && !IsCallbackTransfer(block->lTransferMethod)) {
        sizes->lOutputRows = block->lHeightPixels;
        sizes->lOutputBytes = block->lOutputBufferSize;
        return 0;
    }
    sizes->lBufferBytes = bytes;
    sizes->lOutputRows = rows;
    sizes->lOutputBytes = bytes;
    return 0;
}

int32_t CImageProcessingHandler::QueryBlockSizes(const ImageInfo* block, ScanbandBlockSizes* sizes) {
    if (block == nullptr || sizes == nullptr || sizes->lSize != static_cast<int32_t>(sizeof *sizes)) {
        return E_INVALIDARG;
    }
    const bool pageEnd = block->lBlockKind == SCANBAND_BLOCK_PAGE_END;
    const bool bottomUpCallback = IsCallbackTransfer(block->lTransferMethod) &&
                                  (m_pParam.lMirror & SCANBAND_MIRROR_BOTTOM_UP);
    const bool known = IsFileTransfer(block->lTransferMethod) || IsCallbackTransfer(block->lTransferMethod);
    const int32_t given = block->lInputBufferSize > 0 && !pageEnd ? block->lInputBufferSize : 0;
    // What the host's record will say when the call writes nothing.
    auto unchanged = [&](const ImageInfo& record, int32_t buffer) {
        sizes->lBufferBytes = buffer;
        sizes->lOutputRows = record.lHeightPixels;
        sizes->lOutputBytes = record.lOutputBufferSize;
        return 0;
    };
    // A failed page reads nothing, but the host's buffer still holds the
    // block it has.
    if (!m_bStatusOK) return unchanged(*block, given);
    const bool thresholdFor8 = m_pParam.lDepth == 1;

    // A page converted as a whole: the rows this call can finish go
    // through the block path as a block at the page's resolution.
    if ((m_PageOptions.lFlags & SCANBAND_OPTION_SEAMLESS) &&
        (m_Seamless.Started() || (!pageEnd && m_lBlockCount == 0 &&
                                  block->lXResolution != m_pParam.lXResolution))) {
        SeamlessRows probe;
        const SeamlessRows* rowsOf = &m_Seamless;
        if (!m_Seamless.Started()) {
            if (!probe.Start(m_pParam, *block, m_pParam.lPatternMode == SCANBAND_PATTERN_CIS,
                             SeamlessKeptPixels(*block))) {
                return E_FAIL;
            }
            rowsOf = &probe;
        } else if (!pageEnd && !m_Seamless.Continues(*block)) {
            return E_FAIL;
        }
        SeamlessPlan plan;
        if (!PlanSeamless(*rowsOf, *block, pageEnd, &plan)) return E_FAIL;
        if (plan.count == 0) {
            if (pageEnd) return PageEndSizes(block, sizes, !m_bPageInfoTaken);
            if (!known) return unchanged(*block, given);
            sizes->lBufferBytes = given;
            sizes->lOutputRows = 0;
            sizes->lOutputBytes = 0;
            return 0;
        }
        const int32_t rows = plan.outRows;
        const int32_t out = plan.outBytes;
        if (!known) return unchanged(*block, given);
        if (bottomUpCallback) {
            if (!pageEnd) {
                sizes->lBufferBytes = given;
                sizes->lOutputRows = rows;
                sizes->lOutputBytes = out;
                return 0;
            }
            sizes->lBufferBytes = 0;
            const bool first = !m_bPageInfoTaken;
            sizes->lOutputRows = first ? rows : static_cast<int32_t>(static_cast<uint32_t>(m_PageInfo.lHeightPixels) + static_cast<uint32_t>(rows));
            sizes->lOutputBytes = first ? out : static_cast<int32_t>(static_cast<uint32_t>(m_PageInfo.lOutputBufferSize) + static_cast<uint32_t>(out));
            return 0;
        }
        sizes->lBufferBytes = out > given ? out : given;
        sizes->lOutputRows = rows;
        sizes->lOutputBytes = out;
        return 0;
    }

    if (pageEnd) return PageEndSizes(block, sizes, m_lBlockCount == 0);
    int32_t rows = 0;
    int32_t out = 0;
    if (!PredictBlock(*block, thresholdFor8 && block->lDepth == 8, false, &rows, &out)) return E_FAIL;
    if (!known) return unchanged(*block, given);
    sizes->lBufferBytes = bottomUpCallback || out < given ? given : out;
    sizes->lOutputRows = rows;
    sizes->lOutputBytes = out;
    return 0;
}

}  // namespace scanband
