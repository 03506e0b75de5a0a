// The stages in the order a block goes through them, each with the
// condition it runs on.
#include "handler/stages/stage_table.h"

#include "handler/row_bytes.h"

namespace scanband {

const CImageProcessingHandler::Stage* CImageProcessingHandler::Stages(size_t* count) {
    using H = CImageProcessingHandler;
    static const Stage kStages[] = {
        {[](const H& h, const ImageInfo& r) { return r.lXResolution != h.m_pParam.lXResolution; },
         &H::PredictResolution, &H::RunResolutionStage, true, false},
        {[](const H&, const ImageInfo&) { return true; }, nullptr, &H::RunRowCount, false, false},
        {[](const H& h, const ImageInfo&) { return h.m_pParam.lBrightness != 128; }, nullptr,
         &H::RunBrightnessStage, true, false},
        {[](const H& h, const ImageInfo&) { return h.m_pParam.lDepth != 1 && h.m_pParam.lContrast != 128; },
         nullptr, &H::RunContrastStage, false, false},
        {[](const H& h, const ImageInfo&) {
             return h.m_pParam.lDepth == 24 && h.m_pParam.lPatternMode != SCANBAND_PATTERN_NONE;
         },
         &H::PredictColourOrder, &H::RunColourOrderStage, false, false},
        {[](const H&, const ImageInfo&) { return true; }, &H::PredictPadding, &H::RunPaddingStage, false, true},
        {[](const H& h, const ImageInfo&) { return (h.m_pParam.lMirror & SCANBAND_MIRROR_HORIZONTAL) != 0; },
         &H::PredictMirror, &H::RunMirrorStage, false, true},
        {[](const H& h, const ImageInfo& r) { return h.m_pParam.lDepth == 1 && r.lDepth == 8; },
         &H::PredictThreshold, &H::RunThresholdStage, false, true},
        {[](const H&, const ImageInfo& r) { return IsFileTransfer(r.lTransferMethod); }, &H::PredictFileFinishing,
         &H::RunFileFinishing, false, true},
    };
    *count = sizeof kStages / sizeof kStages[0];
    return kStages;
}

}  // namespace scanband
