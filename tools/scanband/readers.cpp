#include "readers.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#ifdef SCANBAND_TOOL_PNG
#include <png.h>
#include <csetjmp>
#endif

namespace sbtool {

namespace {

std::string SystemError() { return std::strerror(errno); }

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File OpenForReading(const std::string& path) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) throw ToolError("cannot open: " + SystemError());
    return f;
}

std::vector<uint8_t> ReadAll(std::FILE* f) {
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    if (std::ferror(f)) throw ToolError("cannot read: " + SystemError());
    return bytes;
}

void CheckSides(int64_t width, int64_t height) {
    if (width < 1 || height < 1) throw ToolError("the image has no pixels");
    if (width > kMaxSide || height > kMaxSide) {
        throw ToolError("the image is " + std::to_string(width) + " x " + std::to_string(height) +
                        " pixels; at most " + std::to_string(kMaxSide) + " a side are supported");
    }
}

// Bits beyond the last pixel of a 1-bit row are cleared, so that the bytes
// of a row depend on its pixels alone.
void ClearPaddingBits(Image& image) {
    if (image.format != PixelFormat::Bilevel || image.width % 8 == 0) return;
    const uint8_t keep = static_cast<uint8_t>(0xFF << (8 - image.width % 8));
    const size_t last = image.RowBytes() - 1;
    for (int32_t y = 0; y < image.height; ++y) image.Row(y)[last] &= keep;
}

#ifdef SCANBAND_TOOL_PNG

// What the PNG decoder hands back. It lives in the caller's frame, so a
// longjmp out of libpng skips no destructor.
struct PngResult {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int channels = 0;  // after the transformations: 1 gray, 2 gray+alpha, 3 rgb, 4 rgba
    bool bilevel = false;
    png_uint_32 ppmX = 0, ppmY = 0;  // pixels per metre, 0 if not stated
    std::vector<uint8_t> pixels;
    std::vector<png_bytep> rows;
    char message[200] = {0};
};

void PngError(png_structp png, png_const_charp message) {
    auto* r = static_cast<PngResult*>(png_get_error_ptr(png));
    std::snprintf(r->message, sizeof r->message, "%s", message ? message : "unknown error");
    png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

// Returns false with r->message set when the data is not a valid PNG.
bool DecodePng(std::FILE* f, PngResult* r) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, r, PngError, PngWarning);
    if (png == nullptr) {
        std::snprintf(r->message, sizeof r->message, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        std::snprintf(r->message, sizeof r->message, "out of memory");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, f);
    png_set_user_limits(png, kMaxSide, kMaxSide);
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colourType = 0;
    png_get_IHDR(png, info, &width, &height, &bitDepth, &colourType, nullptr, nullptr, nullptr);
    const bool hasTransparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    r->bilevel = colourType == PNG_COLOR_TYPE_GRAY && bitDepth == 1 && !hasTransparency;
    if (!r->bilevel) {
        png_set_scale_16(png);
        png_set_palette_to_rgb(png);
        png_set_expand_gray_1_2_4_to_8(png);
        png_set_tRNS_to_alpha(png);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    r->width = width;
    r->height = height;
    r->channels = png_get_channels(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    bool allocated = true;
    try {
        r->pixels.resize(rowBytes * height);
        r->rows.resize(height);
    } catch (const std::bad_alloc&) {
        allocated = false;
    }
    if (!allocated) {
        std::snprintf(r->message, sizeof r->message, "out of memory");
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    for (png_uint_32 y = 0; y < height; ++y) r->rows[y] = r->pixels.data() + y * rowBytes;
    png_read_image(png, r->rows.data());
    png_read_end(png, nullptr);
    png_uint_32 x = 0, yRes = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &x, &yRes, &unit) && unit == PNG_RESOLUTION_METER) {
        r->ppmX = x;
        r->ppmY = yRes;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

int32_t DpiFromPixelsPerMetre(png_uint_32 ppm) {
    if (ppm == 0) return 0;
    const double dpi = std::round(static_cast<double>(ppm) * 0.0254);
    return dpi >= 1 && dpi <= kMaxDpi ? static_cast<int32_t>(dpi) : 0;
}

Image ReadPng(std::FILE* f) {
    PngResult r;
    if (!DecodePng(f, &r)) throw ToolError(std::string("not a valid PNG file: ") + r.message);
    CheckSides(r.width, r.height);
    Image image;
    image.width = static_cast<int32_t>(r.width);
    image.height = static_cast<int32_t>(r.height);
    image.dpi = DpiFromPixelsPerMetre(r.ppmX);
    image.dpiY = DpiFromPixelsPerMetre(r.ppmY);
    if (r.bilevel) {
        // A 1-bit gray PNG already has our layout: 1 is white.
        image.format = PixelFormat::Bilevel;
        image.pixels = std::move(r.pixels);
        ClearPaddingBits(image);
        return image;
    }
    const int ch = r.channels;
    image.format = ch >= 3 ? PixelFormat::Rgb : PixelFormat::Gray;
    image.Allocate();
    const int colours = ch >= 3 ? 3 : 1;
    const size_t pixels = static_cast<size_t>(image.width) * image.height;
    const uint8_t* src = r.pixels.data();
    uint8_t* dst = image.pixels.data();
    for (size_t i = 0; i < pixels; ++i, src += ch, dst += colours) {
        // Transparent parts of a page are paper: composite onto white.
        const unsigned alpha = (ch == 2 || ch == 4) ? src[ch - 1] : 255u;
        for (int k = 0; k < colours; ++k)
            dst[k] = static_cast<uint8_t>((src[k] * alpha + 255u * (255u - alpha) + 127u) / 255u);
    }
    return image;
}

#endif  // SCANBAND_TOOL_PNG

// The header of a binary PNM: whitespace-separated numbers, with comments
// from '#' to the end of a line, and one whitespace byte before the data.
class PnmHeader {
public:
    explicit PnmHeader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}

    int64_t Number(const char* what) {
        SkipSpaceAndComments();
        if (pos_ >= bytes_.size() || bytes_[pos_] < '0' || bytes_[pos_] > '9') {
            throw ToolError(std::string("malformed PNM header: no ") + what);
        }
        int64_t v = 0;
        while (pos_ < bytes_.size() && bytes_[pos_] >= '0' && bytes_[pos_] <= '9') {
            v = v * 10 + (bytes_[pos_++] - '0');
            if (v > 1000000000) throw ToolError(std::string("malformed PNM header: ") + what + " too large");
        }
        return v;
    }
    size_t DataStart() {
        if (pos_ >= bytes_.size() || !IsSpace(bytes_[pos_])) {
            throw ToolError("malformed PNM header: no whitespace before the pixel data");
        }
        return pos_ + 1;
    }

private:
    static bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
    void SkipSpaceAndComments() {
        while (pos_ < bytes_.size()) {
            if (IsSpace(bytes_[pos_])) {
                ++pos_;
            } else if (bytes_[pos_] == '#') {
                while (pos_ < bytes_.size() && bytes_[pos_] != '\n' && bytes_[pos_] != '\r') ++pos_;
            } else {
                break;
            }
        }
    }
    const std::vector<uint8_t>& bytes_;
    size_t pos_ = 2;
};

}  // namespace

Image DecodePnm(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 2 || bytes[0] != 'P') throw ToolError("not a PNM file");
    const char kind = static_cast<char>(bytes[1]);
    if (kind == '1' || kind == '2' || kind == '3') {
        throw ToolError(std::string("plain (ASCII) PNM, P") + kind +
                        ", is not supported; give binary P4, P5 or P6");
    }
    if (kind != '4' && kind != '5' && kind != '6') {
        throw ToolError(std::string("PNM kind P") + kind + " is not supported; give P4, P5 or P6");
    }
    PnmHeader header(bytes);
    const int64_t width = header.Number("width");
    const int64_t height = header.Number("height");
    int64_t maxval = 1;
    if (kind != '4') {
        maxval = header.Number("maximum value");
        if (maxval < 1 || maxval > 65535) {
            throw ToolError("malformed PNM header: maximum value " + std::to_string(maxval) +
                            " is not 1 to 65535");
        }
    }
    const size_t start = header.DataStart();
    CheckSides(width, height);

    Image image;
    image.width = static_cast<int32_t>(width);
    image.height = static_cast<int32_t>(height);
    image.format = kind == '4' ? PixelFormat::Bilevel : kind == '5' ? PixelFormat::Gray : PixelFormat::Rgb;
    const size_t sampleBytes = maxval > 255 ? 2 : 1;
    const size_t needed = kind == '4' ? image.RowBytes() * image.height
                                      : image.RowBytes() * image.height * sampleBytes;
    const size_t available = bytes.size() - start;
    if (available < needed) {
        throw ToolError("truncated PNM file: " + std::to_string(available) + " bytes of pixel data, " +
                        std::to_string(width) + " x " + std::to_string(height) + " needs " +
                        std::to_string(needed));
    }
    image.Allocate();
    const uint8_t* src = bytes.data() + start;
    if (kind == '4') {
        // In PBM 1 is black; here 1 is white.
        for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<uint8_t>(~src[i]);
        ClearPaddingBits(image);
        return image;
    }
    const size_t samples = image.pixels.size();
    for (size_t i = 0; i < samples; ++i) {
        const uint32_t v = sampleBytes == 2 ? (static_cast<uint32_t>(src[2 * i]) << 8 | src[2 * i + 1])
                                            : src[i];
        const uint32_t m = static_cast<uint32_t>(maxval);
        image.pixels[i] = static_cast<uint8_t>(v >= m ? 255u : (v * 255u + m / 2) / m);
    }
    return image;
}

Image DecodeRaw(const std::vector<uint8_t>& bytes, const RawGeometry& g, Sensor sensor) {
    Image image;
    image.width = g.width;
    image.height = g.height;
    image.format = g.depth == 24 ? PixelFormat::Rgb : g.depth == 8 ? PixelFormat::Gray : PixelFormat::Bilevel;
    const size_t needed = image.RowBytes() * static_cast<size_t>(image.height);
    if (bytes.size() != needed) {
        throw ToolError("raw input of " + std::to_string(bytes.size()) + " bytes does not match " +
                        std::to_string(g.width) + " x " + std::to_string(g.height) + " at " +
                        std::to_string(g.depth) + " bits, which needs " + std::to_string(needed) +
                        " bytes");
    }
    image.Allocate();
    if (image.format != PixelFormat::Rgb || sensor == Sensor::Ccd) {
        image.pixels = bytes;
        ClearPaddingBits(image);
        return image;
    }
    const size_t w = static_cast<size_t>(g.width);
    for (int32_t y = 0; y < g.height; ++y) {
        const uint8_t* src = bytes.data() + y * 3 * w;
        uint8_t* dst = image.Row(y);
        for (size_t x = 0; x < w; ++x) {
            if (sensor == Sensor::Cis) {  // red, green and blue planes
                dst[3 * x] = src[x];
                dst[3 * x + 1] = src[w + x];
                dst[3 * x + 2] = src[2 * w + x];
            } else {  // blue, green, red pixels
                dst[3 * x] = src[3 * x + 2];
                dst[3 * x + 1] = src[3 * x + 1];
                dst[3 * x + 2] = src[3 * x];
            }
        }
    }
    return image;
}

Image ReadImageFile(const std::string& path) {
    File f = OpenForReading(path);
    uint8_t signature[8] = {0};
    const size_t n = std::fread(signature, 1, sizeof signature, f.get());
    if (std::ferror(f.get())) throw ToolError("cannot read: " + SystemError());
    static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (n == 8 && std::memcmp(signature, kPng, 8) == 0) {
#ifdef SCANBAND_TOOL_PNG
        std::rewind(f.get());
        return ReadPng(f.get());
#else
        throw ToolError("this scanband was built without PNG support");
#endif
    }
    if (n >= 2 && signature[0] == 'P' && signature[1] >= '1' && signature[1] <= '7') {
        std::rewind(f.get());
        return DecodePnm(ReadAll(f.get()));
    }
    if (n == 0) throw ToolError("the file is empty");
    throw ToolError("not a PNG or PNM file (for raw sensor bytes give --raw WIDTHxHEIGHT)");
}

Image ReadRawFile(const std::string& path, const RawGeometry& geometry, Sensor sensor) {
    File f = OpenForReading(path);
    return DecodeRaw(ReadAll(f.get()), geometry, sensor);
}

}  // namespace sbtool
