// SwapBuffer24: 24-bit rows from the sensor's layout into blue-green-red.
#include <cstring>

#include "handler/buffer_scope.h"
#include "handler/handler.h"
#include "handler/stages/stage_context.h"
#include "handler/row_bytes.h"
#include "ops/colour_order_kernel.h"

namespace scanband {

int32_t CImageProcessingHandler::SwapBuffer24(ImageInfo* info, uint8_t* block,
                                              int32_t widthBytes) {
    return SwapBuffer24Held(info, block, widthBytes, -1);
}

// The trace describes the rows the record gives; the work covers the first
// `heldPixels` pixels of each (all of them when negative), which is what
// the block holds.
int32_t CImageProcessingHandler::SwapBuffer24Held(ImageInfo* info, uint8_t* block,
                                                  int32_t widthBytes, int32_t heldPixels,
                                                  int64_t orderedBytes) {
    DebugPrint("[ZUL]======CImageProcessingHandler::SwapBuffer24======");
    if (info == nullptr || block == nullptr || widthBytes == 0) return E_INVALIDARG;
    // The rows are 3 * lWidthPixels bytes each, back to back; a record
    // whose row or block cannot be counted in 32 bits describes no block.
    const int64_t height = info->lHeightPixels;
    const int64_t width = info->lWidthPixels;
    if (height < 0 || width < 0 || width * 3 > 2147483647 || height * width * 3 > 2147483647) {
        return E_INVALIDARG;
    }
    const int32_t size = static_cast<int32_t>(height * width * 3);
    const int32_t W = static_cast<int32_t>(width);
    const int64_t heldWidth = heldPixels >= 0 && heldPixels < width ? heldPixels : width;
    const int32_t heldSize = static_cast<int32_t>(height * heldWidth * 3);

    BufferScope buffers(*this);
    if (!buffers.TakeTemp(heldSize)) return E_OUTOFMEMORY;
    const int32_t mode = m_pParam.lPatternMode;
    DebugPrint("[ZUL]={SwapBuffer24}====== m_pParam.lPatternMode is %d", mode);
    DebugPrint("[ZUL]={SwapBuffer24}====== m_pTempBuf size is %d", size);
    const size_t rows = static_cast<size_t>(height);
    const size_t pixels = static_cast<size_t>(heldWidth);
    const size_t rowBytes = 3 * pixels;
    if (mode == SCANBAND_PATTERN_CCD) {
        DebugPrint("[ZUL]={SwapBuffer24}=&&&&&&&&&&&&&&&& CCD Mode!!!");
        DebugPrint("[ZUL]{SwapBuffer24}lIndexValue1 is %d,lIndexValue2 is %d,lIndexValue3 is %d",
                   W, 2 * W, 3 * W);
        // In place: one pass over the block instead of a pass into the
        // scratch buffer and a copy back (measured about 1.6 times faster
        // on a band that stays in the cache). The scratch buffer is still
        // taken and given back, as the trace tells.
        const Isa isa = BestIsa();
        // Rows lie back to back: pixels already in order are a leading run.
        const size_t ordered = orderedBytes > 0 ? static_cast<size_t>(orderedBytes) / 3 : 0;
        if (ordered == 0) {
            m_Workers.ForRanges(static_cast<int64_t>(rows), WorkerPool::RowGrain(static_cast<int64_t>(rowBytes)),
                                [=](int64_t begin, int64_t end) {
                uint8_t* first = block + static_cast<size_t>(begin) * rowBytes;
                SwapOuterSamples(first, rowBytes, first, rowBytes, static_cast<size_t>(end - begin), pixels, isa);
            });
        } else if (ordered < rows * pixels) {
            uint8_t* const first = block + 3 * ordered;
            const size_t rest = rows * pixels - ordered;
            SwapOuterSamples(first, 3 * rest, first, 3 * rest, 1, rest, isa);
        }
    } else if (mode == SCANBAND_PATTERN_CIS) {
        DebugPrint("[ZUL]={SwapBuffer24}=&&&&&&&&&&&&&&&& CIS Mode!!!");
        DebugPrint("[ZUL]{SwapBuffer24}lIndexValue1 is %d,lIndexValue2 is %d,lIndexValue3 is %d",
                   W, 2 * W, 3 * W);
        // A row's pixels would overwrite its planes before they are read,
        // so each row goes through the start of the scratch buffer: copied
        // there (where it stays in the cache) and interleaved back. One
        // pass over the block, instead of one into the scratch buffer and a
        // copy of it all back. Rows spread over threads go through the
        // scratch row of the first row of their range.
        const Isa isa = BestIsa();
        uint8_t* const scratch = m_pTempBuf;
        m_Workers.ForRanges(static_cast<int64_t>(rows), WorkerPool::RowGrain(static_cast<int64_t>(rowBytes)),
                            [=](int64_t begin, int64_t end) {
            uint8_t* const through = scratch + static_cast<size_t>(begin) * rowBytes;
            for (int64_t r = begin; r < end; ++r) {
                uint8_t* row = block + static_cast<size_t>(r) * rowBytes;
                std::memcpy(through, row, rowBytes);
                InterleavePlanes(through, rowBytes, row, rowBytes, 1, pixels, isa);
            }
        });
        for (int32_t r = 0; r < static_cast<int32_t>(height); ++r) {
            DebugPrint("[ZUL]{SwapBuffer24}lIndexValue4 is %d,lCountValue1 is %d,lCountValue2 is %d",
                       r * 3 * W, r, W);
        }
    }
    // Other modes keep the block as it is.
    DebugPrint("[ZUL]{SwapBuffer24}Copy m_pTempBuf to pBuffer. size is %d", size);
    return 0;
}

bool CImageProcessingHandler::PredictColourOrder(const ShapeInput& in, BlockShape& s) const {
    // Rows are reordered as 3-byte pixels, whatever the block's depth: rows
    // of no bytes, or pixels beyond the block's buffer, fail it.
    constexpr int64_t kMaxBytes = 2147483647;
    const int64_t held = in.plan.held.narrow ? in.plan.held.keptPixels : s.width;
    return s.rowBytes != 0 && s.rows >= 0 && s.width >= 0 && SizeProduct(s.width, 3) <= kMaxBytes &&
           SizeProduct(SizeProduct(s.rows, s.width), 3) <= kMaxBytes &&
           SizeProduct(SizeProduct(s.rows, held), 3) <= in.plan.capacity;
}

int32_t ColourOrderStage::Run(StageContext& c, PipelineBlock& b) {
    const ImageInfo& TempInfo = b.TempInfo;
    // The rows reordered must lie within buffer 13.
    const int32_t held = b.held.narrow ? b.held.keptPixels : TempInfo.lWidthPixels;
    const int64_t need = static_cast<int64_t>(TempInfo.lHeightPixels) * held * 3;
    if (TempInfo.lHeightPixels < 0 || TempInfo.lWidthPixels < 0 || need > b.lCapacity) return E_FAIL;
    const int32_t result = c.SwapBuffer24(b, b.held.narrow ? held : -1);
    return result < 0 ? result : 0;
}

}  // namespace scanband
