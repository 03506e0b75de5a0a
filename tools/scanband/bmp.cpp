#include "bmp.h"

#include <cmath>

namespace sbtool {

namespace {

void Put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

}  // namespace

int32_t ColourTableBytes(int32_t depth) {
    return depth == 1 ? 2 * 4 : depth == 8 ? 256 * 4 : 0;
}

int32_t PixelsPerMetre(int32_t dpi) {
    return static_cast<int32_t>(std::ceil(static_cast<double>(dpi) / 0.025399));
}

void MakeHeaders(int32_t width, int32_t height, int32_t depth, int32_t pitch, int32_t dpi,
                 bool topDown, BITMAPFILEHEADER* fh, BITMAPINFOHEADER* ih) {
    const uint32_t imageBytes = static_cast<uint32_t>(pitch) * static_cast<uint32_t>(height);
    fh->bfType = 0x4D42;
    fh->bfOffBits = static_cast<uint32_t>(kFileHeaderBytes + kInfoHeaderBytes + ColourTableBytes(depth));
    fh->bfSize = fh->bfOffBits + imageBytes;
    fh->bfReserved1 = 0;
    fh->bfReserved2 = 0;
    ih->biSize = kInfoHeaderBytes;
    ih->biWidth = width;
    ih->biHeight = topDown ? -height : height;
    ih->biPlanes = 1;
    ih->biBitCount = static_cast<uint16_t>(depth);
    ih->biCompression = 0;
    ih->biSizeImage = imageBytes;
    ih->biXPelsPerMeter = PixelsPerMetre(dpi);
    ih->biYPelsPerMeter = PixelsPerMetre(dpi);
    ih->biClrUsed = 0;
    ih->biClrImportant = 0;
}

void AppendHeaders(std::vector<uint8_t>& out, const BITMAPFILEHEADER& fh, const BITMAPINFOHEADER& ih) {
    Put16(out, fh.bfType);
    Put32(out, fh.bfSize);
    Put16(out, fh.bfReserved1);
    Put16(out, fh.bfReserved2);
    Put32(out, fh.bfOffBits);
    Put32(out, ih.biSize);
    Put32(out, static_cast<uint32_t>(ih.biWidth));
    Put32(out, static_cast<uint32_t>(ih.biHeight));
    Put16(out, ih.biPlanes);
    Put16(out, ih.biBitCount);
    Put32(out, ih.biCompression);
    Put32(out, ih.biSizeImage);
    Put32(out, static_cast<uint32_t>(ih.biXPelsPerMeter));
    Put32(out, static_cast<uint32_t>(ih.biYPelsPerMeter));
    Put32(out, ih.biClrUsed);
    Put32(out, ih.biClrImportant);
    // Colour table entries are blue, green, red, 0. Bit 1 of a 1-bit page is
    // a sample at or above the threshold: white.
    const int32_t entries = ColourTableBytes(ih.biBitCount) / 4;
    for (int32_t i = 0; i < entries; ++i) {
        const uint8_t v = static_cast<uint8_t>(entries == 2 ? i * 255 : i);
        out.insert(out.end(), {v, v, v, 0});
    }
}

}  // namespace sbtool
