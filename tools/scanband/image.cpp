/*
 * Works out row sizes for the three pixel layouts, names them, and gives an image zeroed storage;
 * a negative width or height counts as zero.
 */
#include "image.h"

namespace sbtool {

size_t RowBytes(PixelFormat format, int32_t width) {
    const size_t w = width > 0 ? static_cast<size_t>(width) : 0;
    switch (format) {
        case PixelFormat::Bilevel: return (w + 7) / 8;
        case PixelFormat::Gray: return w;
        case PixelFormat::Rgb: return 3 * w;
    }
    return 0;
}

const char* FormatName(PixelFormat format) {
    switch (format) {
        case PixelFormat::Bilevel: return "1-bit";
        case PixelFormat::Gray: return "8-bit gray";
        case PixelFormat::Rgb: return "24-bit colour";
    }
    return "?";
}

void Image::Allocate() {
    // The explicit 0 is needed: a plain resize would leave the bytes of UnsetAllocator unset.
    pixels.assign(RowBytes() * static_cast<size_t>(height > 0 ? height : 0), 0);
}

}  // namespace sbtool
