// JPEG through libjpeg-turbo: pages in (gray, colour, CMYK; the resolution
// from JFIF or EXIF; EXIF's orientation applied) and out (gray or colour,
// the resolution in JFIF, a quality of 1 to 100).
#pragma once

#ifdef SCANBAND_TOOL_JPEG

#include <cstdint>
#include <vector>

#include "formats.h"
#include "image.h"
#include "readers.h"

namespace sbtool {

// Throws ToolError.
Image DecodeJpeg(const std::vector<uint8_t>& bytes, const ReadLimits& limits);

// A 1-bit page is written as gray, black 0 and white 255: JPEG has no
// bilevel kind.
std::vector<uint8_t> EncodeJpeg(const PageRaster& page, int32_t quality);

}  // namespace sbtool

#endif  // SCANBAND_TOOL_JPEG
