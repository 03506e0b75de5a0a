#include "handler/handler.h"
#include "handler/row_bytes.h"

namespace scanband {

int32_t CImageProcessingHandler::GetWidthBytes(int32_t widthPixels, int32_t bitsPerPixel,
                                               int32_t* widthBytes) {
    DebugPrint("[ZUL]=======CImageProcessingHandler::GetWidthBytes====");
    int32_t bytes = 0;
    // A row too long for 32 bits cannot belong to a real block and is
    // refused like a zero width.
    if (widthBytes == nullptr || !RowBytes(widthPixels, bitsPerPixel, &bytes)) {
        return E_INVALIDARG;
    }
    DebugPrint("[ZUL]={GetWidthBytes}= widthbytes = %d", bytes);
    *widthBytes = bytes;
    return 0;
}

}  // namespace scanband
