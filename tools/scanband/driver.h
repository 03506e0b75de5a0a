// Drives the library through one page exactly as a scanner driver does:
// SetParameter with the page's settings, one ProcessImage per band of scan
// rows, the page-end call where the transfer needs it, and the BMP file
// assembled from what comes back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "image.h"
#include "options.h"

namespace sbtool {

struct ScannedPage {
    std::vector<uint8_t> bmp;  // the complete file
    int32_t width = 0;
    int32_t height = 0;
    int32_t depth = 0;
    int32_t dpi = 0;
    int32_t blocks = 0;
};

// Called after each block with the blocks done and the blocks in all.
using Progress = std::function<void(int32_t done, int32_t total)>;

// Where a page's scan rows come from: a decoded image, or a device that
// delivers them as it scans. Rows are asked for in order, each band once.
class RowSource {
public:
    RowSource(int32_t w, int32_t h, PixelFormat f) : width(w), height(h), format(f) {}
    virtual ~RowSource() = default;
    // `count` rows from `first` on, back to back; valid until the next call.
    // Throws ToolError.
    virtual const uint8_t* Rows(int32_t first, int32_t count) = 0;

    const int32_t width;
    const int32_t height;
    const PixelFormat format;
};

class ImageRows : public RowSource {
public:
    explicit ImageRows(const Image& image) : RowSource(image.width, image.height, image.format), image_(image) {}
    const uint8_t* Rows(int32_t first, int32_t count) override;

private:
    const Image& image_;
};

// The library must have been initialised. Throws ToolError when the page
// cannot be made: settings the page cannot have, or a library call that
// fails or hands back what the page does not need.
ScannedPage ScanPage(RowSource& scan, int32_t scanDpi, const PageSettings& settings, const Progress& progress);
ScannedPage ScanPage(const Image& scan, int32_t scanDpi, const PageSettings& settings, const Progress& progress);

// "E_FAIL (0x80004005)" and the like.
std::string ResultName(int32_t result);

}  // namespace sbtool
