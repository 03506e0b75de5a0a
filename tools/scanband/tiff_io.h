// TIFF through libtiff: pages in (strips and tiles, 1-, 8-, 16-bit samples,
// gray, colour, palette, the resolution tags, several pages a file) and out
// (CCITT Group 4 for 1-bit pages, Deflate or LZW for gray and colour, the
// resolution tags, one or several pages a file).
#pragma once

#ifdef SCANBAND_TOOL_TIFF

#include <cstdint>
#include <vector>

#include "formats.h"
#include "image.h"
#include "readers.h"

namespace sbtool {

int32_t CountTiffPages(const std::vector<uint8_t>& bytes, const ReadLimits& limits);

// Page `page` (from 0) of a TIFF file. Throws ToolError.
Image DecodeTiff(const std::vector<uint8_t>& bytes, int32_t page, const ReadLimits& limits);

std::vector<uint8_t> EncodeTiff(const std::vector<PageRaster>& pages, TiffCompression compression);

// A 1-bit page's CCITT Group 4 data as libtiff encodes it, one stream of
// the whole page (for PDF).
std::vector<uint8_t> EncodeGroup4(const PageRaster& page);

}  // namespace sbtool

#endif  // SCANBAND_TOOL_TIFF
