// Colour order (to be built).
#include "handler/handler.h"

namespace scanband {

int32_t CImageProcessingHandler::RunColourOrderStage(PipelineBlock&) { return 0; }
int32_t CImageProcessingHandler::SwapBuffer24(ImageInfo*, uint8_t*, int32_t) { return 0; }

}  // namespace scanband
