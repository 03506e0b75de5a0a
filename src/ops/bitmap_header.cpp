// Bitmap headers and file finishing (to be built).
#include "handler/handler.h"

namespace scanband {

int32_t CImageProcessingHandler::RunFileFinishing(PipelineBlock&) { return 0; }
int32_t CImageProcessingHandler::BuildBitmapHeader(ImageInfo*) { return 0; }
void CImageProcessingHandler::GetResolution(int32_t* x, int32_t* y, int32_t* r) { *x = 0; *y = 0; *r = 0; }

}  // namespace scanband
