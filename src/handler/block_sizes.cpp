// QueryBlockSizes: placeholder until the size rule lands.
#include "handler/handler.h"

namespace scanband {

int32_t CImageProcessingHandler::QueryBlockSizes(const ImageInfo* block, ScanbandBlockSizes* sizes) {
    if (block == nullptr || sizes == nullptr || sizes->lSize != static_cast<int32_t>(sizeof *sizes)) {
        return E_INVALIDARG;
    }
    return E_FAIL;
}

}  // namespace scanband
