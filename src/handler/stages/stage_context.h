// What a stage of the block pipeline may touch, and the stages' types.
//
// A stage reads the page's settings (never writes them), works on the
// block in buffer 13 through the operations below, takes and gives back its
// own buffers through a BufferScope, traces, and writes only the few
// handler facts named here. The operations are the handler's own methods
// (Interpolate, Brightness, PadWidth, Mirror, ...): their trace lines,
// buffers and result codes are part of what a block does, so the context
// forwards to them rather than doing their work again.
#pragma once

#include <cstdint>

#include "handler/buffer_scope.h"
#include "handler/handler.h"

namespace scanband {

class StageContext {
public:
    explicit StageContext(CImageProcessingHandler& handler) : h_(handler) {}

    // Read only: the page's settings and options.
    const ImageParam& Page() const { return h_.m_pParam; }
    const ScanbandPageOptions& Options() const { return h_.m_PageOptions; }
    // The factors of the page once a call of it before this one set them,
    // and the resolutions of the block that set them.
    bool FactorsSet() const { return h_.FactorsSet(h_.m_lBlockCount - 1); }
    double FactorX() const { return h_.m_dFactorX; }
    double FactorY() const { return h_.m_dFactorY; }
    int32_t FactorXResolution() const { return h_.m_lFactorXResolution; }
    int32_t FactorYResolution() const { return h_.m_lFactorYResolution; }
    // False once the page has failed.
    bool Healthy() const { return h_.m_bStatusOK != 0; }

    // The trace.
    template <typename... Args>
    void Trace(const char* format, Args... args) {
        h_.DebugPrint(format, args...);
    }

    // Buffers: the block in buffer 13, and a scope for the stage's own.
    uint8_t* Work() const { return h_.m_pPIB; }
    BufferScope Buffers() { return BufferScope(h_); }
    // The one stage that gives buffer 13 back early (a converted row of no
    // bytes), before its own failure path.
    void GiveBackWork() { h_.ReleaseBuffer(BufferId::kWork); }

    // The only handler facts a stage writes.
    void Fail() { h_.m_bStatusOK = 0; }
    void AddPageRows(int32_t rows) { h_.m_lPageHeightPixels += rows; }

    // The operations the stages are made of.
    int32_t GetWidthBytes(int32_t widthPixels, int32_t bitsPerPixel, int32_t* widthBytes) {
        return h_.GetWidthBytes(widthPixels, bitsPerPixel, widthBytes);
    }
    int32_t Interpolate(PipelineBlock& b, const uint8_t* rows) {
        return h_.InterpolateHeld(&b.TempInfo, rows, h_.m_pPIB, b.lTempWidthBytes, b.held.narrow ? &b.held : nullptr,
                                  b.lHeldBytes, &b);
    }
    int32_t Brightness(ImageInfo* held) { return h_.Brightness(held, h_.m_pPIB, h_.m_pPIB); }
    int32_t Contrast(ImageInfo* held) { return h_.Contrast(held, h_.m_pPIB); }
    int32_t SwapBuffer24(PipelineBlock& b, int32_t heldPixels) {
        return h_.SwapBuffer24Held(&b.TempInfo, h_.m_pPIB, b.lTempWidthBytes, heldPixels, b.lOrderedBytes);
    }
    int32_t PadWidth(PipelineBlock& b, int32_t widthGiven, int32_t heldRowBytes, int32_t* extraBytes,
                     int32_t* paddedSize) {
        return h_.PadWidthHeld(&b.TempInfo, h_.m_pPIB, widthGiven, extraBytes, paddedSize, heldRowBytes,
                               b.thresholdMode, &b.lPitch);
    }
    int32_t Mirror(const PipelineBlock& b) {
        return h_.MirrorBlock(h_.m_pPIB, b.lPitch, b.TempInfo.lHeightPixels, b.lBlockSize, b.thresholdMode);
    }
    // The threshold stage, which is still a handler method of its own.
    int32_t Threshold(PipelineBlock& b) { return h_.RunThresholdStage(b); }
    int32_t FinishFile(PipelineBlock& b) { return h_.FinishFileRows(h_.m_pPIB, b); }

private:
    CImageProcessingHandler& h_;
};

// The stages, in the order they run (stage_table.cpp lists them with the
// conditions they run on). Each stage's Predict is the handler's const
// method of the same name, which reads the page and the block's shape only.
struct ResolutionStage {
    static int32_t Run(StageContext& c, PipelineBlock& b);
};
struct RowCountStage {
    static int32_t Run(StageContext& c, PipelineBlock& b);
};
struct BrightnessStage {
    static int32_t Run(StageContext& c, PipelineBlock& b);
};
struct ContrastStage {
    static int32_t Run(StageContext& c, PipelineBlock& b);
};
struct ColourOrderStage {
    static int32_t Run(StageContext& c, PipelineBlock& b);
};
struct PaddingStage {
    static int32_t Run(StageContext& c, PipelineBlock& b);
};
struct MirrorStage {
    static int32_t Run(StageContext& c, PipelineBlock& b);
};
struct ThresholdStage {
    static int32_t Run(StageContext& c, PipelineBlock& b);
};
struct FileFinishingStage {
    static int32_t Run(StageContext& c, PipelineBlock& b);
};

}  // namespace scanband
