#ifdef SCANBAND_TOOL_JPEG

#include "jpeg_io.h"

#include <csetjmp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

namespace sbtool {

namespace {

// libjpeg reports errors through a callback that must not return: it jumps
// back to the frame that set up the codec, which holds nothing with a
// destructor between the two.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf back;
    char message[JMSG_LENGTH_MAX];
};

void OnError(j_common_ptr codec) {
    auto* e = reinterpret_cast<ErrorManager*>(codec->err);
    (*codec->err->format_message)(codec, e->message);
    std::longjmp(e->back, 1);
}

void OnMessage(j_common_ptr, int) {}

// What EXIF's first directory says about the page.
struct Exif {
    int orientation = 1;  // 1 to 8, as TIFF's Orientation tag
    int32_t dpiX = 0;
    int32_t dpiY = 0;
};

// Reads IFD0 of an EXIF block ("Exif\0\0" and a TIFF header): every offset
// is checked against the block before it is followed.
Exif ParseExif(const uint8_t* data, size_t size) {
    Exif exif;
    if (size < 14 || std::memcmp(data, "Exif\0\0", 6) != 0) return exif;
    const uint8_t* t = data + 6;
    const size_t n = size - 6;
    const bool little = t[0] == 'I' && t[1] == 'I';
    if (!little && !(t[0] == 'M' && t[1] == 'M')) return exif;
    auto u16 = [&](size_t at) -> uint32_t {
        return little ? t[at] | t[at + 1] << 8 : t[at] << 8 | t[at + 1];
    };
    auto u32 = [&](size_t at) -> uint32_t {
        return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
    };
    const uint32_t ifd = u32(4);
    if (ifd > n || n - ifd < 2) return exif;
    const uint32_t entries = u16(ifd);
    double resX = 0, resY = 0;
    uint32_t unit = 2;  // inches
    for (uint32_t i = 0; i < entries; ++i) {
        const size_t e = ifd + 2 + 12 * static_cast<size_t>(i);
        if (e + 12 > n) break;
        const uint32_t tag = u16(e), type = u16(e + 2);
        auto rational = [&]() -> double {
            const uint32_t at = u32(e + 8);
            if (type != 5 || at > n || n - at < 8 || u32(at + 4) == 0) return 0;
            return static_cast<double>(u32(at)) / u32(at + 4);
        };
        if (tag == 0x0112 && type == 3) exif.orientation = static_cast<int>(u16(e + 8));
        else if (tag == 0x011A) resX = rational();
        else if (tag == 0x011B) resY = rational();
        else if (tag == 0x0128 && type == 3) unit = u16(e + 8);
    }
    auto dpi = [&](double v) -> int32_t {
        const double d = std::round(unit == 3 ? v * 2.54 : unit == 2 ? v : 0);
        return d >= kMinDpi && d <= kMaxDpi ? static_cast<int32_t>(d) : 0;
    };
    exif.dpiX = dpi(resX);
    exif.dpiY = dpi(resY);
    // One resolution stated stands for both.
    if (exif.dpiY == 0) exif.dpiY = exif.dpiX;
    if (exif.dpiX == 0) exif.dpiX = exif.dpiY;
    if (exif.orientation < 1 || exif.orientation > 8) exif.orientation = 1;
    return exif;
}

// The page turned upright as EXIF's orientation says: 2 mirrored, 3 turned
// half round, 4 flipped, 5 transposed, 6 turned a quarter clockwise, 7
// transversed, 8 turned a quarter anticlockwise.
Image Upright(Image in, int orientation) {
    if (orientation == 1) return in;
    const bool swap = orientation >= 5;
    Image out;
    out.format = in.format;
    out.width = swap ? in.height : in.width;
    out.height = swap ? in.width : in.height;
    out.dpi = swap ? in.dpiY : in.dpi;
    out.dpiY = swap ? in.dpi : in.dpiY;
    out.Allocate();
    const size_t px = in.format == PixelFormat::Rgb ? 3 : 1;
    const int32_t W = out.width, H = out.height;
    for (int32_t y = 0; y < H; ++y) {
        uint8_t* dst = out.Row(y);
        for (int32_t x = 0; x < W; ++x) {
            int32_t sx = x, sy = y;  // where the stored image holds this pixel
            switch (orientation) {
                case 2: sx = W - 1 - x; break;
                case 3: sx = W - 1 - x; sy = H - 1 - y; break;
                case 4: sy = H - 1 - y; break;
                case 5: sx = y; sy = x; break;
                case 6: sx = y; sy = W - 1 - x; break;
                case 7: sx = H - 1 - y; sy = W - 1 - x; break;
                case 8: sx = H - 1 - y; sy = x; break;
                default: break;
            }
            std::memcpy(dst + x * px, in.Row(sy) + static_cast<size_t>(sx) * px, px);
        }
    }
    return out;
}

struct Decoded {
    Image image;
    Exif exif;
    bool cmyk = false;
    bool adobe = false;
};

// Returns false with e->message set. Holds nothing with a destructor across
// a longjmp but `result`, which lives in the caller.
bool Decode(const std::vector<uint8_t>& bytes, const ReadLimits& limits, Decoded* result, ErrorManager* e,
            std::string* refusal) {
    // A CMYK row, made before the jump target so that no jump skips it.
    std::vector<uint8_t> cmykRow;
    jpeg_decompress_struct codec;
    codec.err = jpeg_std_error(&e->base);
    e->base.error_exit = OnError;
    e->base.emit_message = OnMessage;
    if (setjmp(e->back)) {
        jpeg_destroy_decompress(&codec);
        return false;
    }
    jpeg_create_decompress(&codec);
    jpeg_mem_src(&codec, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_save_markers(&codec, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&codec, TRUE);
    Image& image = result->image;
    const int64_t w = codec.image_width, h = codec.image_height;
    try {
        CheckSize(w, h, limits);
    } catch (const ToolError& err) {
        *refusal = err.what();
        jpeg_destroy_decompress(&codec);
        return false;
    }
    // Every 8 x 8 block takes two bits at the least; chroma may be
    // subsampled: data that cannot hold the pixels declared is refused
    // before they are allocated.
    if (w * h > static_cast<int64_t>(bytes.size()) * 1024 + 65536) {
        *refusal = "truncated JPEG file: " + std::to_string(bytes.size()) + " bytes cannot hold " + std::to_string(w) +
                   " x " + std::to_string(h) + " pixels";
        jpeg_destroy_decompress(&codec);
        return false;
    }
    for (jpeg_saved_marker_ptr m = codec.marker_list; m != nullptr; m = m->next) {
        if (m->marker == JPEG_APP0 + 1) result->exif = ParseExif(m->data, m->data_length);
    }
    if (codec.saw_JFIF_marker && (codec.density_unit == 1 || codec.density_unit == 2)) {
        auto dpi = [&](unsigned v) -> int32_t {
            const double d = std::round(codec.density_unit == 2 ? v * 2.54 : v);
            return d >= kMinDpi && d <= kMaxDpi ? static_cast<int32_t>(d) : 0;
        };
        image.dpi = dpi(codec.X_density);
        image.dpiY = dpi(codec.Y_density);
    } else {
        image.dpi = result->exif.dpiX;
        image.dpiY = result->exif.dpiY;
    }
    const J_COLOR_SPACE in = codec.jpeg_color_space;
    result->cmyk = in == JCS_CMYK || in == JCS_YCCK;
    result->adobe = codec.saw_Adobe_marker;
    codec.out_color_space = in == JCS_GRAYSCALE ? JCS_GRAYSCALE : result->cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&codec);
    image.width = static_cast<int32_t>(w);
    image.height = static_cast<int32_t>(h);
    image.format = in == JCS_GRAYSCALE ? PixelFormat::Gray : PixelFormat::Rgb;
    try {
        image.Allocate();
        if (result->cmyk) cmykRow.resize(static_cast<size_t>(w) * 4);
    } catch (...) {
        jpeg_destroy_decompress(&codec);
        throw;
    }
    while (codec.output_scanline < codec.output_height) {
        const int32_t y = static_cast<int32_t>(codec.output_scanline);
        JSAMPROW row = result->cmyk ? cmykRow.data() : image.Row(y);
        jpeg_read_scanlines(&codec, &row, 1);
        if (result->cmyk) {
            // Adobe's CMYK JPEGs store the inks inverted: 255 is no ink.
            uint8_t* dst = image.Row(y);
            for (int64_t x = 0; x < w; ++x) {
                unsigned c = cmykRow[4 * x], m = cmykRow[4 * x + 1], yy = cmykRow[4 * x + 2], k = cmykRow[4 * x + 3];
                if (!result->adobe) c = 255 - c, m = 255 - m, yy = 255 - yy, k = 255 - k;
                dst[3 * x] = static_cast<uint8_t>((c * k + 127) / 255);
                dst[3 * x + 1] = static_cast<uint8_t>((m * k + 127) / 255);
                dst[3 * x + 2] = static_cast<uint8_t>((yy * k + 127) / 255);
            }
        }
    }
    jpeg_finish_decompress(&codec);
    jpeg_destroy_decompress(&codec);
    return true;
}

}  // namespace

Image DecodeJpeg(const std::vector<uint8_t>& bytes, const ReadLimits& limits) {
    Decoded result;
    ErrorManager e;
    e.message[0] = '\0';
    std::string refusal;
    if (!Decode(bytes, limits, &result, &e, &refusal)) {
        throw ToolError(!refusal.empty() ? refusal : std::string("not a valid JPEG file: ") + e.message);
    }
    return Upright(std::move(result.image), result.exif.orientation);
}

std::vector<uint8_t> EncodeJpeg(const PageRaster& p, int32_t quality) {
    ErrorManager e;
    e.message[0] = '\0';
    jpeg_compress_struct codec;
    codec.err = jpeg_std_error(&e.base);
    e.base.error_exit = OnError;
    e.base.emit_message = OnMessage;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Rows of a 1-bit page as gray, one at a time.
    std::vector<uint8_t> gray(p.depth == 1 ? static_cast<size_t>(p.width) : 0);
    if (setjmp(e.back)) {
        jpeg_destroy_compress(&codec);
        std::free(buffer);
        throw ToolError(std::string("cannot make a JPEG file: ") + e.message);
    }
    jpeg_create_compress(&codec);
    jpeg_mem_dest(&codec, &buffer, &size);
    codec.image_width = static_cast<JDIMENSION>(p.width);
    codec.image_height = static_cast<JDIMENSION>(p.height);
    // The page's 24-bit rows are blue, green, red: libjpeg-turbo takes them so.
    codec.input_components = p.depth == 24 ? 3 : 1;
    codec.in_color_space = p.depth == 24 ? JCS_EXT_BGR : JCS_GRAYSCALE;
    jpeg_set_defaults(&codec);
    jpeg_set_quality(&codec, quality, TRUE);
    codec.write_JFIF_header = TRUE;
    codec.density_unit = 1;  // dots per inch
    codec.X_density = static_cast<UINT16>(p.dpi);
    codec.Y_density = static_cast<UINT16>(p.dpi);
    jpeg_start_compress(&codec, TRUE);
    for (int32_t y = 0; y < p.height; ++y) {
        JSAMPROW row;
        if (p.depth == 1) {
            const uint8_t* src = p.Row(y);
            for (int32_t x = 0; x < p.width; ++x) gray[static_cast<size_t>(x)] = (src[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
            row = gray.data();
        } else {
            row = const_cast<JSAMPROW>(p.Row(y));
        }
        jpeg_write_scanlines(&codec, &row, 1);
    }
    jpeg_finish_compress(&codec);
    jpeg_destroy_compress(&codec);
    std::vector<uint8_t> out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

}  // namespace sbtool

#endif  // SCANBAND_TOOL_JPEG
