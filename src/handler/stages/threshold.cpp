// Threshold: the 8-bit samples of a bi-level page packed into 1-bit rows.
#include <cmath>
#include <cstring>

#include "handler/allocator.h"
#include "handler/handler.h"
#include "handler/row_bytes.h"
#include "ops/binarize_kernel.h"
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

int32_t CImageProcessingHandler::Diffuse(uint8_t* source, uint8_t* destination, int32_t rows,
                                         int32_t pitch, int32_t sourceSize, int32_t outputSize,
                                         int32_t level) {
    DebugPrint("[ZUL]=======CImageProcessingHandler::Diffuse======");
    // The rows are padded 8-bit rows of the threshold pitch; the error
    // carried from row to row is the page's, so a page diffuses the same
    // whatever its banding.
    const int32_t width = m_pParam.lWidthPixels;
    if (source == nullptr || destination == nullptr || rows <= 0 || pitch <= 0 || pitch % 8 != 0 ||
        width <= 0 || width > pitch || static_cast<int64_t>(rows) * pitch > sourceSize ||
        static_cast<int64_t>(rows) * (pitch / 8) > outputSize) {
        return E_INVALIDARG;
    }
    if (m_pDiffusionError == nullptr || m_lDiffusionWidth != width) {
        const size_t length = DiffusionErrorLength(width);
        if (length > static_cast<size_t>(2147483647 / 4)) return E_INVALIDARG;
        FreeBytes(reinterpret_cast<uint8_t*>(m_pDiffusionError));
        m_pDiffusionError = reinterpret_cast<int32_t*>(AllocateBytes(static_cast<int32_t>(length * 4)));
        m_lDiffusionWidth = 0;
        if (m_pDiffusionError == nullptr) return E_OUTOFMEMORY;
        std::memset(m_pDiffusionError, 0, length * 4);
        m_lDiffusionWidth = width;
    }
    DebugPrint("[ZUL]={Diffuse}= rows is %d", rows);
    // Paper within the margin of white (a converted white comes back as 254)
    // stays white, and black black, instead of carrying error into dots.
    DiffuseRows(source, static_cast<size_t>(pitch), rows, m_pDiffusionError, width, pitch, level, kDiffusionMargin,
                destination, static_cast<size_t>(pitch / 8), m_ThresholdIsa);
    return 0;
}

int32_t CImageProcessingHandler::DynamicRowsFor(int64_t rows, bool end) const {
    if (m_Dynamic.Started()) return m_Dynamic.RowsFor(rows, end);
    // A page's first rows: nothing is held yet.
    return ThresholdRows::FirstRows(HeldRowsMethod(), m_pParam.lXResolution, m_pParam.lYResolution,
                                    m_pParam.lHeightPixels, rows, end);
}

bool CImageProcessingHandler::DynamicTakes(int32_t pitch, int64_t rows) const {
    if (m_Dynamic.Started()) return m_Dynamic.Fits(m_pParam.lWidthPixels, pitch) && m_Dynamic.Holds(rows);
    return ThresholdRows::CanStart(HeldRowsMethod(), m_pParam.lWidthPixels, pitch, m_pParam.lXResolution,
                                   m_pParam.lYResolution) &&
           ThresholdRows::Holds(HeldRowsMethod(), 0, rows, pitch, m_pParam.lHeightPixels);
}

int32_t CImageProcessingHandler::RunDynamicThreshold(PipelineBlock& b, int32_t level) {
    ImageInfo& TempInfo = b.TempInfo;
    DebugPrint("[ZUL]=======CImageProcessingHandler::DynamicThreshold======");
    const int32_t pitch = b.lPitch;
    const int32_t rows = b.lRowCount;
    if (rows < 0 || pitch <= 0 || static_cast<int64_t>(rows) * pitch > b.lBlockSize) return E_FAIL;
    // Refused before anything is allocated, as the size query refuses it.
    if (!DynamicTakes(pitch, rows)) return E_FAIL;
    if (!m_Dynamic.Started() && !m_Dynamic.Start(HeldRowsMethod(), m_pParam.lWidthPixels, pitch,
                                                 m_pParam.lXResolution, m_pParam.lYResolution,
                                                 m_pParam.lHeightPixels, m_ThresholdIsa, m_Workers.Threads())) {
        return E_OUTOFMEMORY;
    }
    const int32_t count = m_Dynamic.RowsFor(rows, m_bPageEnding);
    const int64_t outputSize = static_cast<int64_t>(count) * (pitch / 8);
    if (outputSize > b.lCapacity) return E_FAIL;
    if (!m_Dynamic.Reserve(rows)) return E_OUTOFMEMORY;
    TakeBuffer(BufferId::kWorkOut, static_cast<int32_t>(outputSize));
    if (m_pPIBWork == nullptr) return E_OUTOFMEMORY;
    m_Dynamic.Add(m_pPIB, rows, m_bPageEnding, level, m_pPIBWork, &m_Workers);
    std::memcpy(m_pPIB, m_pPIBWork, static_cast<size_t>(outputSize));
    ReleaseBuffer(BufferId::kWorkOut);
    DebugPrint("[ZUL]={DynamicThreshold}= rows in %d ", rows);
    DebugPrint("[ZUL]={DynamicThreshold}= rows out %d ", count);

    TempInfo.lDepth = 1;
    TempInfo.lHeightPixels = count;
    TempInfo.lInputBufferSize = static_cast<int32_t>(outputSize);
    TempInfo.lOutputBufferSize = static_cast<int32_t>(outputSize);
    b.lRowCount = count;
    b.lBlockSize = static_cast<int32_t>(outputSize);
    b.lPitch = pitch / 8;
    m_lPaddedWidthBytes = b.lPitch;
    // The page's rows so far are the rows handed out.
    m_lPageHeightPixels = static_cast<int32_t>(m_Dynamic.Decided());
    CopyRecord(&m_DynamicRecord, &TempInfo);
    return 0;
}

bool CImageProcessingHandler::PredictThreshold(const ShapeInput& in, BlockShape& s) const {
    constexpr int64_t kMaxBytes = 2147483647;
    if (s.blockSize > in.plan.capacity) return false;
    if (HoldsRows()) {
        // Rows come out as the rows they are decided from are known.
        if (s.rows < 0 || SizeProduct(s.rows, s.pitch) > s.blockSize || s.pitch > kMaxBytes ||
            !DynamicTakes(static_cast<int32_t>(s.pitch), s.rows)) {
            return false;
        }
        s.rows = DynamicRowsFor(s.rows, in.pageEnd);
        s.pitch /= 8;
        s.blockSize = s.rows * s.pitch;
        s.allHeld = s.rows == 0;
        return s.blockSize <= in.plan.capacity;
    }
    s.blockSize = static_cast<int64_t>(std::trunc(static_cast<double>(s.blockSize) * 0.125));
    s.pitch /= 8;
    return s.blockSize > 0;
}

int32_t CImageProcessingHandler::RunThresholdStage(PipelineBlock& b) {
    ImageInfo& TempInfo = b.TempInfo;
    // The padded 8-bit block lies within buffer 13; a size that does not
    // fails the block before anything is read.
    if (b.lBlockSize < 0 || b.lBlockSize > b.lCapacity) return E_FAIL;
    const int32_t level = FixedLevel();
    if (HoldsRows()) return RunDynamicThreshold(b, level);
    const int32_t outputSize = static_cast<int32_t>(std::trunc(b.lBlockSize * 0.125));
    TakeBuffer(BufferId::kWorkOut, outputSize);
    if (m_pPIBWork == nullptr) return E_OUTOFMEMORY;
    // A block of no rows (a record that brings bytes but no row) has no
    // error to carry: its bytes are packed as the fixed level packs them.
    const bool diffuse = m_PageOptions.lBinarization == SCANBAND_BINARIZE_DIFFUSION && b.lRowCount > 0;
    const int32_t result = diffuse
                               ? Diffuse(m_pPIB, m_pPIBWork, b.lRowCount, b.lPitch, b.lBlockSize,
                                         outputSize, level)
                               : Threshold(m_pPIB, m_pPIBWork, b.lBlockSize, outputSize, level);
    if (result < 0) return result;
    std::memcpy(m_pPIB, m_pPIBWork, static_cast<size_t>(outputSize));
    ReleaseBuffer(BufferId::kWorkOut);

    TempInfo.lDepth = 1;
    TempInfo.lInputBufferSize = outputSize;
    TempInfo.lOutputBufferSize = outputSize;
    b.lBlockSize = outputSize;
    b.lPitch /= 8;
    m_lPaddedWidthBytes = b.lPitch;
    DebugPrint("[ZUL]={ProcessImageBlock}=&&&&&  TempInfo.lInputBufferSizeis %d", outputSize);
    return result;
}

}  // namespace scanband
