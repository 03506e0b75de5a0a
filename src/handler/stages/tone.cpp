// Brightness and contrast: every byte of a block is one sample, whatever
// the depth, mapped through the page setting's tone table.
#include <cstdint>
#include <cstring>

#include "handler/allocator.h"
#include "handler/buffer_scope.h"
#include "handler/handler.h"
#include "handler/stages/stage_context.h"
#include "ops/tone_kernel.h"

namespace scanband {

int32_t CImageProcessingHandler::Brightness(ImageInfo* info, uint8_t* source,
                                            uint8_t* destination) {
    DebugPrint("[ZUL]======CImageProcessingHandler::Brightness=======");
    // A negative size or a missing destination would send the copies
    // outside any buffer; they are refused like a missing source.
    if (info == nullptr || source == nullptr || destination == nullptr ||
        info->lInputBufferSize < 0) {
        m_bStatusOK = 0;
        return E_INVALIDARG;
    }
    const int32_t n = info->lInputBufferSize;
    BufferScope buffers(*this);
    if (!buffers.TakeTemp(n)) return E_OUTOFMEMORY;
    DebugPrint("[ZUL]={AdjustBrightness}=brightness default value is %d", 128);
    DebugPrint("[ZUL]={AdjustBrightness}=new brightness value is %d", m_pParam.lBrightness);

    const int32_t lScaledVal = BrightnessOffset(m_pParam.lBrightness);
    DebugPrint("[ZUL]={AdjustBrightness}=lScaledVal value is %d", lScaledVal);
    ToneTable table;
    BuildBrightnessTable(lScaledVal, table);
    // Buffer 2 is taken and given back as the trace tells. Each byte is
    // mapped on its own, so the samples go straight to the destination,
    // even where it is the source itself; only a destination that overlaps
    // the source elsewhere takes the way through buffer 2.
    const uintptr_t from = reinterpret_cast<uintptr_t>(source);
    const uintptr_t to = reinterpret_cast<uintptr_t>(destination);
    const bool apart = to == from || to >= from + static_cast<uint32_t>(n) || from >= to + static_cast<uint32_t>(n);
    if (apart) {
        ApplyToneTable(table, source, destination, static_cast<size_t>(n));
    } else {
        ApplyToneTable(table, source, m_pTempBuf, static_cast<size_t>(n));
        std::memcpy(destination, m_pTempBuf, static_cast<size_t>(n));
    }
    return 0;
}

int32_t CImageProcessingHandler::Contrast(ImageInfo* info, uint8_t* block) {
    DebugPrint("[ZUL]==========CImageProcessingHandler::Contrast=======");
    if (info == nullptr || block == nullptr || info->lInputBufferSize < 0) {
        m_bStatusOK = 0;
        return E_INVALIDARG;
    }
    const int32_t n = info->lInputBufferSize;
    BufferScope buffers(*this);
    if (!buffers.TakeTemp(n)) return E_OUTOFMEMORY;

    const double dTempVal = ContrastPercent(m_pParam.lContrast);
    DebugPrint("[ZUL]={AdjustContrast}=dTempVal is %d", TruncToInt32(dTempVal));
    ToneTable table;
    BuildContrastTable(dTempVal, table);
    // Mapped in place: each byte on its own. Buffer 2 is taken and given
    // back as the trace tells.
    ApplyToneTable(table, block, block, static_cast<size_t>(n));
    return 0;
}

int32_t BrightnessStage::Run(StageContext& c, PipelineBlock& b) {
    ImageInfo& TempInfo = b.TempInfo;
    // A failure takes the stage's failure path, which traces DeletePIBMemory.
    // Where buffer 13 holds only some columns, the bytes that hold data
    // are the first ones; the samples past them stay zero, as past the end
    // of a whole block.
    ImageInfo held = TempInfo;
    if (b.held.narrow) held.lInputBufferSize = b.lHeldBytes;
    // The block must lie within buffer 13 for the copies both ways.
    if (held.lInputBufferSize < 0 || held.lInputBufferSize > b.lCapacity) {
        return E_FAIL;
    }
    BufferScope buffers = c.Buffers();
    if (buffers.Take(BufferId::kWorkOut, held.lInputBufferSize, TraceTaking::kAlways,
                     BufferScope::Until::kStepSucceeds) == nullptr) {
        return E_OUTOFMEMORY;
    }
    // 1-bit blocks pack eight pixels into a byte, which no sample curve
    // fits; they pass through untouched.
    // Buffer 14 is taken and given back as the trace tells; the block is
    // adjusted in buffer 13 itself.
    if (TempInfo.lDepth != 1) {
        const int32_t result = c.Brightness(&held);
        if (result < 0) return result;
    }
    buffers.Done();
    return 0;
}

int32_t ContrastStage::Run(StageContext& c, PipelineBlock& b) {
    ImageInfo held = b.TempInfo;
    if (b.held.narrow) held.lInputBufferSize = b.lHeldBytes;
    if (held.lInputBufferSize < 0 || held.lInputBufferSize > b.lCapacity) return E_FAIL;
    const int32_t result = c.Contrast(&held);
    return result < 0 ? result : 0;
}

}  // namespace scanband
