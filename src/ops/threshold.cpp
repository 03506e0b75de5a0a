// Bi-level threshold (to be built).
#include "handler/handler.h"

namespace scanband {

int32_t CImageProcessingHandler::RunThresholdStage(PipelineBlock&) { return 0; }
int32_t CImageProcessingHandler::Threshold(uint8_t*, uint8_t*, int32_t, int32_t, int32_t) { return 0; }

}  // namespace scanband
