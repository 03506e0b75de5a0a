// The records as the library sees them. They are the boundary's own types;
// every copy moves exactly the bytes of the record, as the host does.
#pragma once

#include <cstring>

#include "scanband/scanband.h"

namespace scanband {

constexpr int32_t kImageParamBytes = 64;
constexpr int32_t kImageInfoBytes = 44;
constexpr int32_t kFileHeaderBytes = 14;
constexpr int32_t kInfoHeaderBytes = 40;

inline void CopyRecord(ImageInfo* to, const ImageInfo* from) {
    std::memcpy(to, from, kImageInfoBytes);
}

inline void CopyRecord(ImageParam* to, const ImageParam* from) {
    std::memcpy(to, from, kImageParamBytes);
}

inline bool IsFileTransfer(int32_t method) {
    return method == SCANBAND_TRANSFER_FILE || method == SCANBAND_TRANSFER_FILE_ALT;
}

inline bool IsCallbackTransfer(int32_t method) {
    return method == SCANBAND_TRANSFER_CALLBACK || method == SCANBAND_TRANSFER_CALLBACK_ALT;
}

}  // namespace scanband
