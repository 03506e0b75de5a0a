// Threshold: the 8-bit samples of a bi-level page packed into 1-bit rows.
#include <cmath>
#include <cstring>

#include "handler/allocator.h"
#include "handler/handler.h"
#include "ops/threshold_kernel.h"

namespace scanband {

int32_t CImageProcessingHandler::Threshold(uint8_t* source, uint8_t* destination,
                                           int32_t sourceSize, int32_t outputSize,
                                           int32_t level) {
    DebugPrint("[ZUL]=======CImageProcessingHandler::Threshold======");
    // Eight samples are read for every output byte: a source that does not
    // hold them, or a missing destination, is refused rather than read or
    // written past.
    if (source == nullptr || destination == nullptr || sourceSize <= 0 || outputSize <= 0 ||
        level == 0 || 8 * static_cast<int64_t>(outputSize) > sourceSize) {
        return E_INVALIDARG;
    }
    if (AllocateTempMemory(outputSize) != 0) return E_OUTOFMEMORY;
    // Every output byte is written whole, which stands for the zero fill.
    PackAtLevel(source, m_pTempBuf, static_cast<size_t>(outputSize), level);
    std::memcpy(destination, m_pTempBuf, static_cast<size_t>(outputSize));
    DeleteTempMemory();
    return 0;
}

int32_t CImageProcessingHandler::RunThresholdStage(PipelineBlock& b) {
    ImageInfo& TempInfo = b.TempInfo;
    // The padded 8-bit block lies within buffer 13; a size that does not
    // fails the block before anything is read.
    if (b.lBlockSize < 0 || b.lBlockSize > b.lCapacity) return E_FAIL;
    const int32_t outputSize = static_cast<int32_t>(std::trunc(b.lBlockSize * 0.125));
    m_pPIBWork = m_store.Take(14, outputSize);
    TraceNew(14);
    if (m_pPIBWork == nullptr) return E_OUTOFMEMORY;
    const int32_t result = Threshold(m_pPIB, m_pPIBWork, b.lBlockSize, outputSize, 170);
    if (result < 0) return result;
    std::memcpy(m_pPIB, m_pPIBWork, static_cast<size_t>(outputSize));
    ReleaseBuffer(14);

    TempInfo.lDepth = 1;
    TempInfo.lInputBufferSize = outputSize;
    TempInfo.lOutputBufferSize = outputSize;
    b.lBlockSize = outputSize;
    m_lPaddedWidthBytes = m_lPaddedWidthBytes / 8;
    DebugPrint("[ZUL]={ProcessImageBlock}=&&&&&  TempInfo.lInputBufferSizeis %d", outputSize);
    return result;
}

}  // namespace scanband
