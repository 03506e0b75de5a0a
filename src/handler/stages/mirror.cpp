// Mirror and flip: the handler's side of the orientation operations, with
// their buffers, trace lines and results. The pixel moves are the kernels
// of mirror_kernel.h and flip_kernel.h.
//
// Every operation works on whole rows of lWidthBytes bytes that lie within
// the lSize bytes it was given, and never reads or writes past lSize bytes
// of the block or of its buffers. Bytes that belong to no such row (a
// block size that is not rows × pitch) stay as they were, except where an
// operation fills them: 255 after MirrorExceptExtraBytes, 0 after Flip.
#include <algorithm>
#include <cstring>

#include "handler/allocator.h"
#include "handler/buffer_scope.h"
#include "handler/handler.h"
#include "handler/stages/stage_context.h"
#include "ops/flip_kernel.h"
#include "ops/mirror_kernel.h"

namespace scanband {

namespace {

// A block is refused when it is missing or one of its sizes is not
// positive: there is no row to work on, and a negative size would lead
// outside every buffer.
bool Refused(const uint8_t* block, int32_t lWidthBytes, int32_t lHeight, int32_t lSize) {
    return block == nullptr || lWidthBytes <= 0 || lHeight <= 0 || lSize <= 0;
}

// Rows of lWidthBytes bytes that both the row count and lSize cover.
int32_t WholeRows(int32_t lHeight, int32_t lWidthBytes, int32_t lSize) {
    return std::min(lHeight, lSize / lWidthBytes);
}

size_t Bytes(int32_t rows, int32_t lWidthBytes) {
    return static_cast<size_t>(rows) * static_cast<size_t>(lWidthBytes);
}

}  // namespace

bool CImageProcessingHandler::PredictMirror(const ShapeInput&, BlockShape& s) const {
    // Mirroring walks rows: a block of none is refused.
    return s.rows > 0 && s.blockSize > 0 && s.pitch > 0;
}

int32_t MirrorStage::Run(StageContext& c, PipelineBlock& b) { return c.Mirror(b); }

int32_t CImageProcessingHandler::Mirror(uint8_t* block, int32_t lWidthBytes, int32_t lHeight,
                                        int32_t lSize) {
    return MirrorBlock(block, lWidthBytes, lHeight, lSize, m_bThresholdMode != 0);
}

int32_t CImageProcessingHandler::MirrorBlock(uint8_t* block, int32_t lWidthBytes, int32_t lHeight,
                                             int32_t lSize, bool thresholdMode) {
    DebugPrint("[ZUL]=======CImageProcessingHandler::Mirror========");
    if (Refused(block, lWidthBytes, lHeight, lSize)) return E_INVALIDARG;
    DebugPrint("[ZUL]=======CImageProcessingHandler::Mirror========m_pParam.lDepth / %d",
               m_pParam.lDepth);
    switch (m_pParam.lDepth) {
        case 1:
            // A bi-level page made from 8-bit blocks is mirrored before the
            // threshold, while each byte is still one gray sample: reversing
            // its bits would change the sample that the threshold compares.
            if (thresholdMode) return MirrorGray(block, lHeight, lWidthBytes, lSize);
            return MirrorBW(block, lHeight, lWidthBytes, lSize);
        case 8:
            return MirrorGray(block, lHeight, lWidthBytes, lSize);
        case 24:
            return MirrorRGB(block, lHeight, lWidthBytes, lSize);
        default:
            return 0;
    }
}

int32_t CImageProcessingHandler::MirrorRGB(uint8_t* block, int32_t lHeight, int32_t lWidthBytes,
                                           int32_t lSize) {
    DebugPrint("[ZUL]=========CImageProcessingHandler::MirrorRGB=======");
    if (Refused(block, lWidthBytes, lHeight, lSize) || m_pParam.lWidthPixels < 0) {
        return E_INVALIDARG;
    }
    const int64_t pixelBytes = 3 * static_cast<int64_t>(m_pParam.lWidthPixels);
    const int32_t lTemp =
        lWidthBytes > pixelBytes ? static_cast<int32_t>(lWidthBytes - pixelBytes) : 0;
    DebugPrint("[ZUL]={MirrorRGB} lTemp is %d", lTemp);

    if (lTemp != 0) {
        const int32_t result = MirrorExceptExtraBytes(block, lHeight, lWidthBytes, lSize);
        if (result < 0) return result;
    } else {
        // Buffer 2 is taken and given back as this operation always has
        // (its trace lines and its failure are part of the contract); the
        // rows go straight from the block into buffer 6 and back.
        BufferScope buffers(*this);
        if (!buffers.TakeTemp(lSize)) return E_OUTOFMEMORY;
        if (buffers.Take(BufferId::kMirror, lSize, TraceTaking::kWhenHeld) == nullptr) return E_OUTOFMEMORY;
        const int32_t rows = WholeRows(lHeight, lWidthBytes, lSize);
        // A row whose length is not a multiple of 3 is mirrored up to its
        // last whole pixel; the one or two bytes after it stay in place.
        MirrorRgbRows(block, m_pMirrorBuf, lWidthBytes, rows, lWidthBytes / 3, RowRest::Keep);
        std::memcpy(block, m_pMirrorBuf, Bytes(rows, lWidthBytes));
    }
    DebugPrint("[ZUL]={Mirror}= lTemp after assign is %d", lTemp);
    DebugPrint("[ZUL]={Mirror}= lTempWidthBytes is %d", static_cast<int32_t>(static_cast<uint32_t>(pixelBytes)));
    DebugPrint("[ZUL]={Mirror}= lWidthBytes is %d", lWidthBytes);
    DebugPrint("working");
    return 0;
}

int32_t CImageProcessingHandler::MirrorExceptExtraBytes(uint8_t* block, int32_t lHeight,
                                                        int32_t lWidthBytes, int32_t lSize) {
    DebugPrint("[ZUL]====CImageProcessingHandler::MirrorExceptExtraBytes==");
    if (Refused(block, lWidthBytes, lHeight, lSize) || m_pParam.lWidthPixels < 0) {
        return E_INVALIDARG;
    }
    BufferScope buffers(*this);
    if (!buffers.TakeTemp(lSize)) return E_OUTOFMEMORY;
    if (buffers.Take(BufferId::kMirror, lSize, TraceTaking::kWhenHeld) == nullptr) return E_OUTOFMEMORY;

    // The page's pixels, as many as a row holds; the bytes after them in
    // each row, and every byte outside the rows, become 255.
    const int32_t lIndex = std::min(m_pParam.lWidthPixels, lWidthBytes / 3);
    const int32_t rows = WholeRows(lHeight, lWidthBytes, lSize);
    const size_t mirrored = Bytes(rows, lWidthBytes);
    MirrorRgbRows(block, m_pMirrorBuf, lWidthBytes, rows, lIndex, RowRest::Fill255);
    std::memcpy(block, m_pMirrorBuf, mirrored);
    std::memset(block + mirrored, 255, static_cast<size_t>(lSize) - mirrored);

    DebugPrint("[ZUL]={MirrorExceptExtraBytes}= lIndex is %d", lIndex);
    DebugPrint("[ZUL]={MirrorExceptExtraBytes}= lTempWidthBytes is %d", 3 * lIndex);
    return 0;
}

int32_t CImageProcessingHandler::MirrorGray(uint8_t* block, int32_t lHeight, int32_t lWidthBytes,
                                            int32_t lSize) {
    DebugPrint("[ZUL]=========CImageProcessingHandler::MirrorGray=======");
    if (Refused(block, lWidthBytes, lHeight, lSize) || m_pParam.lWidthPixels < 0) {
        return E_INVALIDARG;
    }
    BufferScope buffers(*this);
    if (!buffers.TakeTemp(lSize)) return E_OUTOFMEMORY;
    const int32_t W = m_pParam.lWidthPixels;
    int32_t samples;
    if (lWidthBytes > W) {
        DebugPrint("[ZUL]={MirrorGray}= lDiff = %d  ", lWidthBytes - W);
        samples = W;  // the extra bytes after them stay where they are
    } else {
        DebugPrint("[ZUL]={MirrorGray}=  lWidthBytes <= m_pParam.lWidthPixels ");
        samples = lWidthBytes;
    }
    const int32_t rows = WholeRows(lHeight, lWidthBytes, lSize);
    std::memcpy(m_pTempBuf, block, Bytes(rows, lWidthBytes));
    MirrorGrayRows(m_pTempBuf, block, lWidthBytes, rows, samples);
    return 0;
}

int32_t CImageProcessingHandler::MirrorBW(uint8_t* block, int32_t lHeight, int32_t lWidthBytes,
                                          int32_t lSize) {
    DebugPrint("[ZUL]=========CImageProcessingHandler::MirrorBW=======");
    if (Refused(block, lWidthBytes, lHeight, lSize) || m_pParam.lWidthPixels < 0) {
        return E_INVALIDARG;
    }
    DebugPrint("[ZUL][KALDEN] MirrorBW / lHeight / %d", lHeight);
    DebugPrint("[ZUL][KALDEN] MirrorBW / lWidthBytes / %d", lWidthBytes);
    DebugPrint("[ZUL][KALDEN] MirrorBW / lSize / %d", lSize);
    BufferScope buffers(*this);
    if (!buffers.TakeTemp(lSize)) return E_OUTOFMEMORY;
    const int32_t W = m_pParam.lWidthPixels;
    if (lWidthBytes > W) {
        DebugPrint("[ZUL][KALDEN] MirrorBW lDiff = %d  ", lWidthBytes - W);
    } else {
        DebugPrint("[ZUL][KALDEN] MirrorBW / lWidthBytes <= m_pParam.lWidthPixels ");
    }
    // An exact mirror of the page's W pixels: pixel j goes to W - 1 - j and
    // the padding bits after them keep their place, so a row still starts
    // with its first pixel where the bitmap header says it does. A row
    // without padding bits is simply reversed bit by bit.
    const int32_t rows = WholeRows(lHeight, lWidthBytes, lSize);
    std::memcpy(m_pTempBuf, block, Bytes(rows, lWidthBytes));
    MirrorBitRows(m_pTempBuf, block, lWidthBytes, rows, W);
    return 0;
}

int32_t CImageProcessingHandler::Flip(uint8_t* block, int32_t lWidthBytes, int32_t lHeight,
                                      int32_t lSize) {
    DebugPrint("[ZUL]=========CImageProcessingHandler::Flip=======");
    DebugPrint("[ZUL]={Flip}= lSize = %d ", lSize);
    DebugPrint("[ZUL]={Flip}= lWidthBytes = %d ", lWidthBytes);
    DebugPrint("[ZUL]={Flip}= lHeight = %d ", lHeight);
    if (Refused(block, lWidthBytes, lHeight, lSize)) return E_INVALIDARG;
    BufferScope buffers(*this);
    if (!buffers.TakeTemp(lSize)) return E_OUTOFMEMORY;
    DebugPrint("[ZUL]={Flip}= lSize = %d ", lSize);
    DebugPrint("[ZUL]={Flip}= lHeight = %d ", lHeight);
    // Only the bytes that no row covers need the zeros: every other byte
    // of buffer 2 receives a row.
    const int32_t rows = WholeRows(lHeight, lWidthBytes, lSize);
    const size_t flipped = Bytes(rows, lWidthBytes);
    std::memset(m_pTempBuf + flipped, 0, static_cast<size_t>(lSize) - flipped);
    DebugPrint("[ZUL]={Flip}= lWidthBytes = %d ", lWidthBytes);
    DebugPrint("[ZUL]={Flip}= lHeight = %d ", lHeight);
    FlipRows(block, m_pTempBuf, lWidthBytes, rows);
    DebugPrint("[ZUL]={Flip}= lSize = %d ", lSize);
    std::memcpy(block, m_pTempBuf, static_cast<size_t>(lSize));
    return 0;
}

}  // namespace scanband
