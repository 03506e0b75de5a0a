// Resolution conversion (to be built).
#include "handler/handler.h"

namespace scanband {

// Each method refuses its work with an error code and leaves its arguments untouched; the stage
// also clears m_bStatusOK, so the failure stays visible in the handler's state.
int32_t CImageProcessingHandler::RunResolutionStage(PipelineBlock&) { m_bStatusOK = 0; return E_FAIL; }
int32_t CImageProcessingHandler::Interpolate(ImageInfo*, uint8_t*, uint8_t*, int32_t) { return E_FAIL; }
int32_t CImageProcessingHandler::Resample(uint8_t*, uint8_t*, int32_t, int32_t) { return E_FAIL; }
int32_t CImageProcessingHandler::ResampleRGB(uint8_t*, uint8_t*, ImageInfo*, int32_t, int32_t) { return E_FAIL; }
// Reports E_OUTOFMEMORY, not E_FAIL, without attempting an allocation.
int32_t CImageProcessingHandler::AllocateResampleRGBMemory(int32_t, int32_t) { return E_OUTOFMEMORY; }

}  // namespace scanband
