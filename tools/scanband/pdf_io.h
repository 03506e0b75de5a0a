// PDF through qpdf: one document of every page of a run, each page one
// image at its resolution (the MediaBox is the pixels times 72 / dpi).
// Images are encoded page by page, where the page is scanned (in a worker
// process for -j), and qpdf writes their streams as they are: bilevel pages
// as CCITT Group 4, gray and colour as JPEG or, lossless, Flate.
#pragma once

#ifdef SCANBAND_TOOL_PDF

#include <cstdint>
#include <string>
#include <vector>

#include "formats.h"
#include "options.h"

namespace sbtool {

// One page's image, encoded, as it travels from a worker to the document.
struct PdfImage {
    int32_t width = 0;
    int32_t height = 0;
    int32_t dpi = 0;
    int32_t components = 1;  // 1 gray or bilevel, 3 colour
    int32_t bits = 8;        // 1 or 8 a component
    std::string filter;      // "CCITTFaxDecode", "DCTDecode" or "FlateDecode"
    std::string data;
};

// Throws ToolError.
PdfImage EncodePdfImage(const PageRaster& page, const Options& options);

// An image as bytes, and back (ParsePdfImage throws ToolError).
std::string SerializePdfImage(const PdfImage& image);
PdfImage ParsePdfImage(const std::string& bytes);

// The document. Throws ToolError.
std::vector<uint8_t> WritePdf(const std::vector<PdfImage>& pages);

}  // namespace sbtool

#endif  // SCANBAND_TOOL_PDF
