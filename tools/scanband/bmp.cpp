/*
 * Writes the headers and colour table of uncompressed BMP files and decodes such files into an
 * Image. On the writing side, MakeHeaders fills the two structures and AppendHeaders turns them
 * into bytes. DecodeBmp checks the headers, size and colour table against the bytes at hand before
 * it touches a pixel, then picks bilevel, gray or RGB from the depth and palette. Its rows come
 * out top row first, whichever way the file stores them.
 */
#include "bmp.h"

#include <algorithm>
#include <cmath>
#include <string>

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

// Rounds up after dividing by slightly less than 0.0254: 300 dpi gives 11811.49, so 11812.
// DecodeBmp turns that back into 300, as 11812 * 0.0254 is 300.02.
int32_t PixelsPerMetre(int32_t dpi) {
    return static_cast<int32_t>(std::ceil(static_cast<double>(dpi) / 0.025399));
}

void MakeHeaders(int32_t width, int32_t height, int32_t depth, int32_t pitch, int32_t dpi,
                 bool topDown, BITMAPFILEHEADER* fh, BITMAPINFOHEADER* ih) {
    // Takes the height as a positive number even for a top-down page; only biHeight carries the
    // sign. The pitch is the bytes of a whole row, padding included.
    const uint32_t imageBytes = static_cast<uint32_t>(pitch) * static_cast<uint32_t>(height);
    fh->bfType = 0x4D42;
    // The pixels start at byte 62 for 1-bit pages, 1078 for 8-bit and 54 for 24-bit.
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

// Going field by field keeps structure padding and the host's byte order out of the file.
void AppendHeaders(std::vector<uint8_t>& out, const BITMAPFILEHEADER& fh, const BITMAPINFOHEADER& ih) {
    Put16(out, fh.bfType);
    Put32(out, fh.bfSize);
    Put16(out, fh.bfReserved1);
    Put16(out, fh.bfReserved2);
    Put32(out, fh.bfOffBits);
    Put32(out, ih.biSize);
    Put32(out, static_cast<uint32_t>(ih.biWidth));
    // A negative height goes out as its two's complement bits, which DecodeBmp casts back to a
    // signed number.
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
        // Two entries become 0 and 255; with 256, each entry is its own index.
        const uint8_t v = static_cast<uint8_t>(entries == 2 ? i * 255 : i);
        out.insert(out.end(), {v, v, v, 0});
    }
}

namespace {

// Neither reader checks bounds: the caller must know that the bytes exist.
uint32_t Get16(const std::vector<uint8_t>& b, size_t at) { return b[at] | b[at + 1] << 8; }
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) { return Get16(b, at) | Get16(b, at + 2) << 16; }

}  // namespace

Image DecodeBmp(const std::vector<uint8_t>& b, const ReadLimits& limits) {
    // These 54 bytes cover every fixed header field read below, and keep the unsigned subtraction
    // in the next size check from wrapping.
    if (b.size() < kFileHeaderBytes + kInfoHeaderBytes || b[0] != 'B' || b[1] != 'M') {
        throw ToolError("truncated BMP file: " + std::to_string(b.size()) + " bytes hold no complete headers");
    }
    const uint32_t offBits = Get32(b, 10);
    const uint32_t infoSize = Get32(b, 14);
    // BITMAPINFOHEADER and its later versions (V4, V5) start alike.
    if (infoSize < kInfoHeaderBytes || infoSize > b.size() - kFileHeaderBytes) {
        throw ToolError("BMP header of " + std::to_string(infoSize) +
                        " bytes is not supported; give a BMP with a BITMAPINFOHEADER (Windows 3 or later)");
    }
    const int64_t width = static_cast<int32_t>(Get32(b, 18));
    // Widened to 64 bits because the lowest 32-bit height, -2147483648, has no positive 32-bit
    // counterpart.
    const int64_t signedHeight = static_cast<int32_t>(Get32(b, 22));
    const uint32_t bits = Get16(b, 28), compression = Get32(b, 30);
    const bool topDown = signedHeight < 0;
    const int64_t height = topDown ? -signedHeight : signedHeight;
    if (bits != 1 && bits != 8 && bits != 24) {
        throw ToolError("BMP of " + std::to_string(bits) + " bits a pixel is not supported; give 1, 8 or 24");
    }
    if (compression != 0) {
        throw ToolError("compressed BMP (compression " + std::to_string(compression) +
                        ") is not supported; give an uncompressed one");
    }
    CheckSize(width, height, limits);
    // Rows are padded to four bytes: 10 pixels of 24 bits are 240 bits, so 271 / 32 * 4 makes 32
    // bytes.
    const size_t rowBytes = (static_cast<size_t>(width) * bits + 31) / 32 * 4;
    // Dividing the bytes left by the row size avoids a product of height and row size that could
    // overflow. The offset is tested first so that the subtraction cannot wrap.
    if (offBits > b.size() || (b.size() - offBits) / rowBytes < static_cast<size_t>(height)) {
        throw ToolError("truncated BMP file: " + std::to_string(b.size()) + " bytes cannot hold " + std::to_string(width) +
                        " x " + std::to_string(height) + " pixels of " + std::to_string(bits) + " bits from byte " +
                        std::to_string(offBits));
    }
    // The colour table: blue, green, red, 0, after the info header.
    std::vector<uint8_t> red, green, blue;
    if (bits != 24) {
        const size_t most = size_t{1} << bits;
        size_t entries = Get32(b, 46);
        // A count of 0 stands for a full table; a larger count than the depth can index is cut to
        // that many.
        if (entries == 0 || entries > most) entries = most;
        const size_t table = kFileHeaderBytes + infoSize;
        if (table > offBits || (offBits - table) / 4 < entries) {
            throw ToolError("truncated BMP file: the colour table of " + std::to_string(entries) +
                            " entries does not fit before the pixels");
        }
        // The tables have room for every possible index, so a pixel that points past the stored
        // entries decodes as black instead of reading out of range.
        red.assign(most, 0);
        green.assign(most, 0);
        blue.assign(most, 0);
        for (size_t i = 0; i < entries; ++i) {
            blue[i] = b[table + 4 * i];
            green[i] = b[table + 4 * i + 1];
            red[i] = b[table + 4 * i + 2];
        }
    }
    // Stays true for 24-bit files, whose tables are empty, which is why the format choice below
    // tests the depth as well.
    bool grays = true;
    for (size_t i = 0; i < red.size(); ++i) grays = grays && red[i] == green[i] && green[i] == blue[i];
    Image image;
    image.width = static_cast<int32_t>(width);
    image.height = static_cast<int32_t>(height);
    const int32_t ppmX = static_cast<int32_t>(Get32(b, 38)), ppmY = static_cast<int32_t>(Get32(b, 42));
    auto dpi = [](int32_t ppm) -> int32_t {
        const double d = std::round(ppm * 0.0254);
        // A resolution outside the accepted range becomes 0 rather than an error.
        return d >= kMinDpi && d <= kMaxDpi ? static_cast<int32_t>(d) : 0;
    };
    image.dpi = dpi(ppmX);
    image.dpiY = dpi(ppmY);
    // Either order of black and white counts. A 1-bit file with other grays, say 0 and 128,
    // becomes Gray instead.
    const bool bilevel = bits == 1 && grays && ((red[0] == 0 && red[1] == 255) || (red[0] == 255 && red[1] == 0));
    image.format = bilevel ? PixelFormat::Bilevel : grays && bits != 24 ? PixelFormat::Gray : PixelFormat::Rgb;
    image.Allocate();
    for (int64_t y = 0; y < height; ++y) {
        // In a bottom-up file the first stored row is the lowest: with 3 rows, y = 0 reads stored
        // row 2.
        const uint8_t* src = b.data() + offBits + rowBytes * static_cast<size_t>(topDown ? y : height - 1 - y);
        uint8_t* dst = image.Row(static_cast<int32_t>(y));
        if (bilevel) {
            // Here 1 is white.
            const bool invert = red[1] == 0;
            // Whole bytes are copied, flipped when entry 1 is the black one.
            for (size_t i = 0; i < image.RowBytes(); ++i) dst[i] = invert ? static_cast<uint8_t>(~src[i]) : src[i];
            // Clears the bits past the last pixel, which may be set in the file or by the flip. At
            // width 10 the mask is 0xC0, keeping two bits.
            if (width % 8 != 0) dst[image.RowBytes() - 1] &= static_cast<uint8_t>(0xFF << (8 - width % 8));
            continue;
        }
        for (int64_t x = 0; x < width; ++x) {
            if (bits == 24) {
                // The file stores blue first, the image red first.
                dst[3 * x] = src[3 * x + 2];
                dst[3 * x + 1] = src[3 * x + 1];
                dst[3 * x + 2] = src[3 * x];
                continue;
            }
            // The leftmost pixel is the highest bit: x = 10 is bit 5 of byte 1.
            const uint8_t index = bits == 8 ? src[x] : (src[x / 8] >> (7 - x % 8)) & 1;
            if (image.format == PixelFormat::Gray) {
                // One channel is enough as all three are equal, but the lookup is still needed: a
                // gray palette may be in any order.
                dst[x] = red[index];
            } else {
                dst[3 * x] = red[index];
                dst[3 * x + 1] = green[index];
                dst[3 * x + 2] = blue[index];
            }
        }
    }
    return image;
}

}  // namespace sbtool
