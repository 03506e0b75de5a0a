// BMP files: the two headers, the colour table, the rows.
#pragma once

#include <cstdint>
#include <vector>

#include "image.h"
#include "readers.h"
#include "scanband/scanband.h"

namespace sbtool {

constexpr int32_t kFileHeaderBytes = 14;
constexpr int32_t kInfoHeaderBytes = 40;

// Bytes of the colour table a page of this depth needs: two entries (black,
// white) for 1-bit pages, a gray ramp of 256 for 8-bit pages, none for 24.
int32_t ColourTableBytes(int32_t depth);

// Headers for a page the tool describes itself (callback transfers): a
// negative height makes a top-down bitmap.
void MakeHeaders(int32_t width, int32_t height, int32_t depth, int32_t pitch, int32_t dpi,
                 bool topDown, BITMAPFILEHEADER* fileHeader, BITMAPINFOHEADER* infoHeader);

// Appends both headers, little-endian field by field, and the colour table.
void AppendHeaders(std::vector<uint8_t>& out, const BITMAPFILEHEADER& fileHeader,
                   const BITMAPINFOHEADER& infoHeader);

// Pixels per metre as the library's own headers state them.
int32_t PixelsPerMetre(int32_t dpi);

// A BMP file of 1, 8 or 24 bits a pixel, uncompressed, bottom-up or
// top-down: every page the tool writes, and what other programs write of
// those kinds. A 1-bit page of black and white is bilevel, a palette of
// grays is gray, any other palette colour. Throws ToolError.
Image DecodeBmp(const std::vector<uint8_t>& bytes, const ReadLimits& limits);

}  // namespace sbtool
