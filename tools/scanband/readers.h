// Page images from files and standard input: PNG, binary PNM, TIFF, JPEG,
// BMP, raw sensor bytes. Every reader checks the size an image declares against the
// pixel limit and against the data the input holds before it allocates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image.h"
#include "options.h"

namespace sbtool {

enum class InputKind { Png, Pnm, Tiff, Jpeg, Bmp, Raw };

// An input held in memory, its kind found from its first bytes.
struct Source {
    std::string name;  // as given; "-" is standard input
    InputKind kind = InputKind::Raw;
    std::vector<uint8_t> bytes;
    int32_t pages = 1;  // a multi-page TIFF holds several
};

// What a reader may take: at most this many pixels a page.
struct ReadLimits {
    int64_t maxPixels = kDefaultMaxPixels;
};

// Reads a file, or standard input for "-", whole; `raw` takes the bytes as
// raw sensor data. Throws ToolError.
Source LoadSource(const std::string& path, bool raw, const ReadLimits& limits);

// The kind and page count of a file without keeping its bytes (a TIFF is
// read to count its pages).
Source ProbeSource(const std::string& path, bool raw, const ReadLimits& limits);

// One page of a source. Throws ToolError.
Image DecodePage(const Source& source, int32_t page, const Options& options, const ReadLimits& limits);

// Decoders over bytes already in memory.
Image DecodePnm(const std::vector<uint8_t>& bytes, const ReadLimits& limits);
Image DecodeRaw(const std::vector<uint8_t>& bytes, const RawGeometry& geometry, Sensor sensor);

// Refuses an image of no pixels, of sides beyond kMaxSide or of more pixels
// than the limit.
void CheckSize(int64_t width, int64_t height, const ReadLimits& limits);

}  // namespace sbtool
