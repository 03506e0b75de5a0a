// The files pages are written as: BMP (the library's own headers), PNG,
// TIFF, PNM and JPEG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver.h"
#include "options.h"

namespace sbtool {

// A page's rows as the writers take them, top row first, straight from the
// bitmap the library made: 24-bit rows are blue, green, red; in 1-bit rows
// 1 is white; rows may be padded beyond their pixels.
struct PageRaster {
    int32_t width = 0;
    int32_t height = 0;
    int32_t depth = 0;
    int32_t dpi = 0;
    const uint8_t* top = nullptr;
    ptrdiff_t stride = 0;  // from a row to the one below; negative for a bottom-up bitmap

    const uint8_t* Row(int32_t y) const { return top + stride * y; }
    size_t RowBytes() const {
        return depth == 1 ? (static_cast<size_t>(width) + 7) / 8 : static_cast<size_t>(width) * (depth / 8);
    }
};

PageRaster RasterOf(const ScannedPage& page);

// The format of an output: --format, else the name's extension, else BMP.
OutputFormat FormatFor(OutputFormat asked, const std::string& output);

// The extension a page of this format and depth is named with by default.
const char* ExtensionFor(OutputFormat format, int32_t depth);

// The bytes of the file.
std::vector<uint8_t> EncodePage(OutputFormat format, const ScannedPage& page, const Options& options);

}  // namespace sbtool
