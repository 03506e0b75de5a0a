// Mirror and flip (to be built).
#include "handler/handler.h"

namespace scanband {

// Each method returns 0 at once and its parameters are unnamed, so buffers and the pipeline block
// leave with the bytes they came in with, whatever the sizes passed, and a result of 0 carries no
// information.
int32_t CImageProcessingHandler::RunMirrorStage(PipelineBlock&) { return 0; }
int32_t CImageProcessingHandler::Mirror(uint8_t*, int32_t, int32_t, int32_t) { return 0; }
int32_t CImageProcessingHandler::MirrorRGB(uint8_t*, int32_t, int32_t, int32_t) { return 0; }
int32_t CImageProcessingHandler::MirrorExceptExtraBytes(uint8_t*, int32_t, int32_t, int32_t) { return 0; }
int32_t CImageProcessingHandler::MirrorGray(uint8_t*, int32_t, int32_t, int32_t) { return 0; }
int32_t CImageProcessingHandler::MirrorBW(uint8_t*, int32_t, int32_t, int32_t) { return 0; }
int32_t CImageProcessingHandler::Flip(uint8_t*, int32_t, int32_t, int32_t) { return 0; }

}  // namespace scanband
