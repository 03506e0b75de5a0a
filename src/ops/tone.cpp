// Brightness and contrast (to be built).
#include "handler/handler.h"

namespace scanband {

int32_t CImageProcessingHandler::RunBrightnessStage(PipelineBlock&) { return 0; }
int32_t CImageProcessingHandler::RunContrastStage(PipelineBlock&) { return 0; }
int32_t CImageProcessingHandler::Brightness(ImageInfo*, uint8_t*, uint8_t*) { return 0; }
int32_t CImageProcessingHandler::Contrast(ImageInfo*, uint8_t*) { return 0; }

}  // namespace scanband
