// QueryBlockSizes: the sizes a ProcessImage call will work with, worked out
// by the block path's own rules before the call, so that a host never has
// to copy them. Nothing here changes the handler or traces.
#include <cmath>

#include "handler/handler.h"
#include "handler/stages/stage_table.h"
#include "handler/row_bytes.h"

namespace scanband {

namespace {
constexpr int64_t kMaxBytes = 2147483647;
}  // namespace

// Sets up the shape the stages' predict steps start from, taken from the host's record alone. It
// gives false when the plan's capacity is negative, when RefusedForWork turns the plan down, or
// when RowBytes cannot size a row of the page or of the block.
bool CImageProcessingHandler::EntryShape(const ImageInfo& info, const BlockPlan& plan, BlockShape* shape,
                                         int32_t* pageRowBytes) const {
    if (plan.capacity < 0 || RefusedForWork(plan)) return false;
    int32_t blockRowBytes = 0;
    if (!RowBytes(m_pParam.lWidthPixels, m_pParam.lDepth, pageRowBytes) ||
        !RowBytes(info.lWidthPixels, info.lDepth, &blockRowBytes)) {
        return false;
    }
    // Less than one row counts as one, as the pipeline counts it.
    shape->rows = info.lInputBufferSize > 0 && info.lInputBufferSize < blockRowBytes ? 1 : info.lHeightPixels;
    shape->size = info.lInputBufferSize;
    shape->rowBytes = blockRowBytes;
    shape->width = info.lWidthPixels;
    // The block size starts equal to the input size, so a block that no stage changes is predicted
    // to come out as large as it went in.
    shape->blockSize = shape->size;
    return true;
}

// Predicts the very next call, by passing the handler's current block count as the number of calls
// before it.
bool CImageProcessingHandler::PredictBlock(const ImageInfo& info, bool thresholdMode, bool pageEnd,
                                           int32_t* rows, int32_t* bytes) const {
    return PredictBlockAfter(m_lBlockCount, info, thresholdMode, pageEnd, rows, bytes);
}

// Runs the stages' predict steps over a shape instead of running the stages over pixels. `rows`
// and `bytes` are written only on success, so a caller must not read them after false.
bool CImageProcessingHandler::PredictBlockAfter(int32_t callsBefore, const ImageInfo& info, bool thresholdMode,
                                                bool pageEnd, int32_t* rows, int32_t* bytes) const {
    const BlockPlan plan = PlanBlock(info, thresholdMode, callsBefore);
    BlockShape shape;
    int32_t pageRowBytes = 0;
    if (!EntryShape(info, plan, &shape, &pageRowBytes)) return false;
    const ShapeInput in{info, plan, pageRowBytes, thresholdMode, pageEnd, callsBefore};
    size_t count = 0;
    const Stage* stages = Stages(&count);
    for (size_t i = 0; i < count; ++i) {
        const Stage& stage = stages[i];
        // The null test comes first, so a stage without a predict step is passed over before its
        // `applies` is asked.
        if (stage.predict == nullptr || !stage.applies(m_pParam, info)) continue;
        // Each step gets the same `in` but the shape the steps before it left, so the table's
        // order decides the result. One refusal refuses the whole block.
        if (!(this->*stage.predict)(in, shape)) return false;
    }
    // An assembled page takes rows no wider than its own.
    if (IsCallbackTransfer(info.lTransferMethod) && (m_pParam.lMirror & SCANBAND_MIRROR_BOTTOM_UP) &&
        (m_pPageBuf == nullptr || shape.pitch > PagePitchBytes())) {
        return false;
    }
    *rows = static_cast<int32_t>(shape.rows);
    *bytes = static_cast<int32_t>(shape.blockSize);
    return true;
}

// Sizes for a page end, where rows may still be waiting in m_Dynamic. With none waiting, the
// page's totals in m_PageInfo stand as set first; otherwise the transfer method decides what is
// overwritten.
int32_t CImageProcessingHandler::PageEndSizes(const ImageInfo* block, ScanbandBlockSizes* sizes,
                                              bool firstDelivery) const {
    const int32_t rows = m_Dynamic.Started() ? m_Dynamic.RowsFor(0, true) : 0;
    sizes->lBufferBytes = 0;
    sizes->lOutputRows = m_PageInfo.lHeightPixels;
    sizes->lOutputBytes = m_PageInfo.lOutputBufferSize;
    if (rows == 0) return 0;
    // The padded width is divided by 8, so it counts bits here whatever its name says: a width of
    // 2464 gives 308 bytes a row, and 3 rows give 924.
    const int32_t bytes = rows * (m_DynamicRecord.lPaddedWidthBytes / 8);
    if (IsCallbackTransfer(block->lTransferMethod) && (m_pParam.lMirror & SCANBAND_MIRROR_BOTTOM_UP)) {
        if (!firstDelivery) {
            // The rows are added to the page's totals as unsigned numbers, because signed overflow
            // is undefined in C++ while unsigned addition wraps.
            sizes->lOutputRows = static_cast<int32_t>(static_cast<uint32_t>(m_PageInfo.lHeightPixels) +
                                                      static_cast<uint32_t>(rows));
            sizes->lOutputBytes = static_cast<int32_t>(static_cast<uint32_t>(m_PageInfo.lOutputBufferSize) +
                                                       static_cast<uint32_t>(bytes));
        } else {
            // On a first delivery the totals in m_PageInfo are left out, and the waiting rows
            // alone make up the record.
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

// Tests run from the most general case to the plainest: bad arguments, a failed page, a page
// converted as a whole, a page end, then an ordinary block. `sizes` is written only on the paths
// that return 0.
int32_t CImageProcessingHandler::QueryBlockSizes(const ImageInfo* block, ScanbandBlockSizes* sizes) {
    // The caller must set lSize to the exact size of the structure beforehand; any other value is
    // refused before a field is written.
    if (block == nullptr || sizes == nullptr || sizes->lSize != static_cast<int32_t>(sizeof *sizes)) {
        return E_INVALIDARG;
    }
    const bool pageEnd = block->lBlockKind == SCANBAND_BLOCK_PAGE_END;
    const bool bottomUpCallback = IsCallbackTransfer(block->lTransferMethod) &&
                                  (m_pParam.lMirror & SCANBAND_MIRROR_BOTTOM_UP);
    const bool known = IsFileTransfer(block->lTransferMethod) || IsCallbackTransfer(block->lTransferMethod);
    // Bytes the host's buffer already has to hold on entry. A page end, or an input size of zero
    // or less, counts as 0.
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
        // `probe` stands in for m_Seamless when the page has not started, so that asking leaves
        // the handler's own state alone. It must outlive `rowsOf`, which may point to it.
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
        // The call finishes no rows. At a page end the rows waiting in m_Dynamic can still come
        // out; for another block the buffer need only hold the input.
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
            // At a bottom-up page end the record speaks for the whole page, so these rows are
            // added to the totals unless this is the first delivery.
            sizes->lBufferBytes = 0;
            const bool first = !m_bPageInfoTaken;
            sizes->lOutputRows = first ? rows : static_cast<int32_t>(static_cast<uint32_t>(m_PageInfo.lHeightPixels) + static_cast<uint32_t>(rows));
            sizes->lOutputBytes = first ? out : static_cast<int32_t>(static_cast<uint32_t>(m_PageInfo.lOutputBufferSize) + static_cast<uint32_t>(out));
            return 0;
        }
        // One buffer carries the input in and the result out, so it needs the larger of the two:
        // 1000 bytes in and 1500 out ask for 1500, while 1000 in and 600 out ask for 1000.
        sizes->lBufferBytes = out > given ? out : given;
        sizes->lOutputRows = rows;
        sizes->lOutputBytes = out;
        return 0;
    }

    if (pageEnd) return PageEndSizes(block, sizes, m_lBlockCount == 0);
    int32_t rows = 0;
    int32_t out = 0;
    // Threshold mode needs both a 1-bit job and an 8-bit block. Page end is passed as false
    // because page ends have returned above.
    if (!PredictBlock(*block, thresholdFor8 && block->lDepth == 8, false, &rows, &out)) return E_FAIL;
    if (!known) return unchanged(*block, given);
    // For a bottom-up callback transfer the output size does not enlarge the buffer; otherwise the
    // larger of input and output is taken.
    sizes->lBufferBytes = bottomUpCallback || out < given ? given : out;
    sizes->lOutputRows = rows;
    sizes->lOutputBytes = out;
    return 0;
}

}  // namespace scanband
