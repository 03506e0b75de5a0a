// The stages in the order a block goes through them, each with the
// condition it runs on.
#include "handler/stages/stage_table.h"

#include "handler/row_bytes.h"

namespace scanband {

// The rows of the page so far, counted before the tone stages.
int32_t RowCountStage::Run(StageContext& c, PipelineBlock& b) {
    c.AddPageRows(b.lRowCount);
    return 0;
}

// The threshold's bookkeeping is the handler's own (stages/threshold.cpp).
int32_t ThresholdStage::Run(StageContext& c, PipelineBlock& b) { return c.Threshold(b); }

const CImageProcessingHandler::Stage* CImageProcessingHandler::Stages(size_t* count) {
    using H = CImageProcessingHandler;
    using P = const ImageParam&;
    using R = const ImageInfo&;
    // applies, Predict, Run, failure traces DeletePIBMemory, gives the result,
    // converts the resolution, pads.
    static const Stage kStages[] = {
        {[](P p, R r) { return r.lXResolution != p.lXResolution; }, &H::PredictResolution, &ResolutionStage::Run,
         true, false, true, false},
        {[](P, R) { return true; }, nullptr, &RowCountStage::Run, false, false, false, false},
        {[](P p, R) { return p.lBrightness != 128; }, nullptr, &BrightnessStage::Run, true, false, false, false},
        {[](P p, R) { return p.lDepth != 1 && p.lContrast != 128; }, nullptr, &ContrastStage::Run, false, false,
         false, false},
        {[](P p, R) { return p.lDepth == 24 && p.lPatternMode != SCANBAND_PATTERN_NONE; }, &H::PredictColourOrder,
         &ColourOrderStage::Run, false, false, false, false},
        {[](P, R) { return true; }, &H::PredictPadding, &PaddingStage::Run, false, true, false, true},
        {[](P p, R) { return (p.lMirror & SCANBAND_MIRROR_HORIZONTAL) != 0; }, &H::PredictMirror, &MirrorStage::Run,
         false, true, false, false},
        {[](P p, R r) { return p.lDepth == 1 && r.lDepth == 8; }, &H::PredictThreshold, &ThresholdStage::Run, false,
         true, false, false},
        {[](P, R r) { return IsFileTransfer(r.lTransferMethod); }, &H::PredictFileFinishing,
         &FileFinishingStage::Run, false, true, false, false},
    };
    *count = sizeof kStages / sizeof kStages[0];
    return kStages;
}

}  // namespace scanband
