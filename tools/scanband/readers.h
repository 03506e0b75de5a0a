// Page images from files: PNG, binary PNM, raw sensor bytes.
#pragma once

#include <string>

#include "image.h"
#include "options.h"

namespace sbtool {

// Reads a PNG or PNM file, told apart by their signatures. Throws ToolError.
Image ReadImageFile(const std::string& path);

// Reads raw sensor bytes of the given geometry. 24-bit bytes are laid out as
// the sensor delivers them (see Sensor); the size must match exactly.
Image ReadRawFile(const std::string& path, const RawGeometry& geometry, Sensor sensor);

// Decoders over bytes already in memory.
Image DecodePnm(const std::vector<uint8_t>& bytes);
Image DecodeRaw(const std::vector<uint8_t>& bytes, const RawGeometry& geometry, Sensor sensor);

}  // namespace sbtool
