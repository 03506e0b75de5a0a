/*
 * Loads page images and decodes them into one layout: 8-bit gray, 8-bit red, green, blue, or 1-bit
 * rows in which 1 is white. LoadSource reads the whole input, tells its kind from the first bytes
 * and counts its pages; DecodePage then hands the bytes to the decoder for that kind. ProbeSource
 * finds kind and pages without keeping a file's bytes, so a file has to go through LoadSource
 * before it can be decoded. The caller's ReadLimits bound both the bytes read and the pixels
 * declared, and problems are reported as ToolError.
 */
#include "readers.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#ifdef _WIN32
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "bmp.h"
#include "jpeg_io.h"
#include "tiff_io.h"

#ifdef SCANBAND_TOOL_PNG
#include <png.h>
#include <csetjmp>
#endif

namespace sbtool {

namespace {

// Reads errno as it stands, so call it straight after the failed call, before another one can
// change errno.
std::string SystemError() { return std::strerror(errno); }

// unique_ptr does not call its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File OpenForReading(const std::string& path) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) throw ToolError("cannot open: " + SystemError());
    return f;
}

// No image of the allowed pixels takes more bytes than this: 16-bit colour
// samples, plus room for headers and metadata.
size_t MaxInputBytes(const ReadLimits& limits) {
    const int64_t cap = limits.maxPixels * 6 + (INT64_C(16) << 20);
    // Where size_t has 32 bits the clamp makes the cap fit and leaves room for ReadAll to add a
    // chunk's length without wrapping. With 64 bits it changes nothing.
    return static_cast<size_t>(std::min<int64_t>(cap, static_cast<int64_t>(SIZE_MAX / 2)));
}

// Reads to the end of a file or pipe. The result never grows beyond the cap, whether or not the
// size was known beforehand.
std::vector<uint8_t> ReadAll(std::FILE* f, const ReadLimits& limits) {
    const size_t cap = MaxInputBytes(limits);
    std::vector<uint8_t> bytes;
#ifndef _WIN32
    // A file says how large it is: one allocation, and a file too large for
    // any allowed image is refused before a byte is read.
    struct stat st;
    // Pipes and devices have no useful size and skip this block. A regular file can still grow
    // while it is read, so the loop below checks the cap again.
    if (::fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) {
        if (static_cast<uint64_t>(st.st_size) > cap) {
            throw ToolError("the file is " + std::to_string(st.st_size) +
                            " bytes, more than any image of --max-pixels " + std::to_string(limits.maxPixels) +
                            " takes");
        }
        bytes.reserve(static_cast<size_t>(st.st_size));
    }
#endif
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        // Checked before the chunk is added; an input of exactly cap bytes is still accepted.
        if (bytes.size() + n > cap) {
            throw ToolError("the input holds more than " + std::to_string(cap) +
                            " bytes, more than any image of --max-pixels " + std::to_string(limits.maxPixels) +
                            " takes");
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    // fread returns 0 both at the end and on an error, and this tells the two apart.
    if (std::ferror(f)) throw ToolError("cannot read: " + SystemError());
    return bytes;
}

// Bits beyond the last pixel of a 1-bit row are cleared, so that the bytes
// of a row depend on its pixels alone.
void ClearPaddingBits(Image& image) {
    // A width that is a multiple of 8 must leave here: the shift below would be 8, the mask 0, and
    // the last eight real pixels of each row would be wiped.
    if (image.format != PixelFormat::Bilevel || image.width % 8 == 0) return;
    // For a width of 10, two pixels lie in the last byte: the shift is 6 and the mask 0xC0, which
    // keeps the top two bits.
    const uint8_t keep = static_cast<uint8_t>(0xFF << (8 - image.width % 8));
    const size_t last = image.RowBytes() - 1;
    for (int32_t y = 0; y < image.height; ++y) image.Row(y)[last] &= keep;
}

#ifdef SCANBAND_TOOL_PNG

// What the PNG decoder hands back. It lives in the caller's frame, so a
// longjmp out of libpng skips no destructor.
struct PngResult {
    // Borrowed from the caller, who must keep it alive during decoding; position is PngRead's
    // place in it and never passes its size.
    const std::vector<uint8_t>* input = nullptr;
    size_t position = 0;
    ReadLimits limits;
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int channels = 0;  // after the transformations: 1 gray, 2 gray+alpha, 3 rgb, 4 rgba
    bool bilevel = false;
    bool sixteenBits = false;  // the rows hold big-endian 16-bit samples
    png_uint_32 ppmX = 0, ppmY = 0;  // pixels per metre, 0 if not stated
    PixelBytes pixels;  // every byte written by libpng
    std::vector<png_bytep> rows;
    // A fixed array, so PngError can fill it without allocating just before it jumps away.
    char message[200] = {0};
    bool refused = false;  // valid, but declaring more than it may
};

// libpng requires that its error handler does not return. The jump lands at the setjmp in
// DecodePng, which frees the libpng structures and returns false; a message longer than 199
// characters is cut.
void PngError(png_structp png, png_const_charp message) {
    auto* r = static_cast<PngResult*>(png_get_error_ptr(png));
    std::snprintf(r->message, sizeof r->message, "%s", message ? message : "unknown error");
    png_longjmp(png, 1);
}

// Does nothing, so a PNG that libpng merely warns about is still decoded.
void PngWarning(png_structp, png_const_charp) {}

void PngRead(png_structp png, png_bytep data, size_t length) {
    auto* r = static_cast<PngResult*>(png_get_io_ptr(png));
    // Compares with the bytes left instead of adding to position, so a huge length cannot wrap.
    // png_error does not return, so the copy is not reached when data is short.
    if (r->input->size() - r->position < length) png_error(png, "Read Error: the file ends early");
    std::memcpy(data, r->input->data() + r->position, length);
    r->position += length;
}

// Returns false with r->message set when the data is not a valid PNG or
// declares more than it may.
bool DecodePng(PngResult* r) {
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
    // Errors in the libpng calls below come back here with a nonzero value. No object with a
    // destructor may be alive in this function across such a call, because the jump would skip it.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, r, PngRead);
    // libpng's own limits: the sides, and what one chunk of metadata and
    // all of them together may ask for.
    png_set_user_limits(png, kMaxSide, kMaxSide);
    png_set_chunk_cache_max(png, 1000);
    png_set_chunk_malloc_max(png, 8u << 20);
    // Reads the chunks up to the image data, so the limits and the read function must be set
    // before it.
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colourType = 0;
    png_get_IHDR(png, info, &width, &height, &bitDepth, &colourType, nullptr, nullptr, nullptr);
    // The header is checked before anything is allocated for the pixels:
    // against the limit, and against the data, since deflate makes at most
    // 1032 bytes of each byte it holds.
    const int64_t samplesPerPixel = png_get_channels(png, info);
    const int64_t rowBits = static_cast<int64_t>(width) * samplesPerPixel * bitDepth;
    // An 8-bit colour image of 10000 x 10000 has rows of 30000 bytes plus 1, in all 300010000.
    // Divided by 1032 that is just over 290707, so an input of 290707 bytes or fewer is refused
    // below.
    const int64_t declared = static_cast<int64_t>(height) * (1 + (rowBits + 7) / 8);  // a filter byte a row
    const int64_t held = static_cast<int64_t>(r->input->size());
    // The exception is turned into a message here because the libpng structures must be freed
    // before leaving; refused makes the caller pass the message on without calling the file
    // invalid.
    try {
        CheckSize(width, height, r->limits);
    } catch (const ToolError& e) {
        std::snprintf(r->message, sizeof r->message, "%s", e.what());
        r->refused = true;
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    if (declared > held * 1032) {
        std::snprintf(r->message, sizeof r->message,
                      "truncated PNG file: it declares %u x %u pixels (%lld bytes), more than %lld bytes of PNG "
                      "data can hold",
                      static_cast<unsigned>(width), static_cast<unsigned>(height), static_cast<long long>(declared),
                      static_cast<long long>(held));
        r->refused = true;
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    const bool hasTransparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    // Only plain 1-bit gray stays packed. A 1-bit palette image has colours to look up, and one
    // with tRNS needs an alpha channel, so both are expanded below.
    r->bilevel = colourType == PNG_COLOR_TYPE_GRAY && bitDepth == 1 && !hasTransparency;
    // 16-bit samples are read as they are and reduced by the tool's one rule.
    r->sixteenBits = bitDepth == 16;
    if (!r->bilevel) {
        png_set_palette_to_rgb(png);
        png_set_expand_gray_1_2_4_to_8(png);
        png_set_tRNS_to_alpha(png);
    }
    png_set_interlace_handling(png);
    // Applies the transformations requested above, so the channel count and row length must be
    // asked for after it: a palette image with tRNS goes from 1 channel to 4.
    png_read_update_info(png, info);
    r->width = width;
    r->height = height;
    r->channels = png_get_channels(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    bool allocated = true;
    // Caught on the spot, since an exception leaving this function would leak the libpng
    // structures.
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
    // libpng writes through these pointers straight into pixels, which must not be resized until
    // the image has been read.
    for (png_uint_32 y = 0; y < height; ++y) r->rows[y] = r->pixels.data() + y * rowBytes;
    png_read_image(png, r->rows.data());
    // Checks the rest of the file without storing it. The resolution is not lost, because pHYs has
    // to come before the image data.
    png_read_end(png, nullptr);
    png_uint_32 x = 0, yRes = 0;
    int unit = 0;
    // With an unknown unit pHYs gives just the shape of a pixel, so the resolution stays 0, not
    // stated.
    if (png_get_pHYs(png, info, &x, &yRes, &unit) && unit == PNG_RESOLUTION_METER) {
        r->ppmX = x;
        r->ppmY = yRes;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// 11811 pixels per metre times 0.0254 is 299.9994, which rounds to 300. A result outside 1 to
// kMaxDpi counts as not stated, and the range is tested before the cast to an integer.
int32_t DpiFromPixelsPerMetre(png_uint_32 ppm) {
    if (ppm == 0) return 0;
    const double dpi = std::round(static_cast<double>(ppm) * 0.0254);
    return dpi >= 1 && dpi <= kMaxDpi ? static_cast<int32_t>(dpi) : 0;
}

// Wraps the libpng part: turns its false into a ToolError, then brings the rows into the tool's
// layout by reducing 16-bit samples and removing alpha.
Image DecodePng(const std::vector<uint8_t>& bytes, const ReadLimits& limits) {
    PngResult r;
    r.input = &bytes;
    r.limits = limits;
    if (!DecodePng(&r)) {
        throw ToolError(r.refused ? std::string(r.message) : std::string("not a valid PNG file: ") + r.message);
    }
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
    if (r.sixteenBits) {
        // In place: sample i moves from byte 2i to byte i.
        const size_t samples = static_cast<size_t>(image.width) * image.height * static_cast<size_t>(ch);
        uint8_t* p = r.pixels.data();
        // Going upwards is what makes this work in place: sample 3 reads bytes 6 and 7 and writes
        // byte 3, so no byte is overwritten before it has been read. Alpha samples are reduced
        // too, so the compositing below sees 8-bit values throughout.
        for (size_t i = 0; i < samples; ++i) p[i] = Reduce16(static_cast<uint32_t>(p[2 * i]) << 8 | p[2 * i + 1]);
        r.pixels.resize(samples);
    }
    if (ch == 1 || ch == 3) {
        // Already our layout.
        image.pixels = std::move(r.pixels);
        return image;
    }
    // Here ch is 2 or 4. The result has one channel fewer than the source and gets a buffer of its
    // own, for which width, height and format must already be set.
    image.Allocate();
    const int colours = ch >= 3 ? 3 : 1;
    const size_t pixels = static_cast<size_t>(image.width) * image.height;
    const uint8_t* src = r.pixels.data();
    uint8_t* dst = image.pixels.data();
    for (size_t i = 0; i < pixels; ++i, src += ch, dst += colours) {
        // Transparent parts of a page are paper: composite onto white.
        const unsigned alpha = (ch == 2 || ch == 4) ? src[ch - 1] : 255u;
        // Adding 127 rounds the division to the nearest value: a sample of 100 with alpha 128
        // gives (12800 + 32385 + 127) / 255 = 177. Alpha 255 leaves the sample unchanged and alpha
        // 0 gives 255.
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
    // Keeps a reference, so the bytes must outlive the header. Reading starts behind the two magic
    // bytes, whose presence the caller has to check first.
    explicit PnmHeader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}

    // Returns the next number and leaves pos_ on the byte after its last digit, where DataStart
    // expects it; what names the number in error messages.
    int64_t Number(const char* what) {
        SkipSpaceAndComments();
        if (pos_ >= bytes_.size() || bytes_[pos_] < '0' || bytes_[pos_] > '9') {
            throw ToolError(std::string("malformed PNM header: no ") + what);
        }
        int64_t v = 0;
        while (pos_ < bytes_.size() && bytes_[pos_] >= '0' && bytes_[pos_] <= '9') {
            v = v * 10 + (bytes_[pos_++] - '0');
            // Tested after every digit, so v stays far below the range of int64_t however long the
            // run of digits is.
            if (v > 1000000000) throw ToolError(std::string("malformed PNM header: ") + what + " too large");
        }
        return v;
    }
    // Call it after the last number. It steps over exactly one whitespace byte, because the next
    // may be a pixel that looks like whitespace, such as a gray value of 32 or 10.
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

Image DecodePnm(const std::vector<uint8_t>& bytes, const ReadLimits& limits) {
    if (bytes.size() < 2 || bytes[0] != 'P') throw ToolError("not a PNM file");
    const char kind = static_cast<char>(bytes[1]);
    if (kind == '1' || kind == '2' || kind == '3') {
        throw ToolError(std::string("plain (ASCII) PNM, P") + kind +
                        ", is not supported; give binary P4, P5 or P6");
    }
    // P7 ends here: Sniff takes it for a PNM, so the user is told which kinds are supported.
    if (kind != '4' && kind != '5' && kind != '6') {
        throw ToolError(std::string("PNM kind P") + kind + " is not supported; give P4, P5 or P6");
    }
    PnmHeader header(bytes);
    const int64_t width = header.Number("width");
    const int64_t height = header.Number("height");
    // P4 headers carry no maximum value; leaving it at 1 also gives sampleBytes 1 below.
    int64_t maxval = 1;
    if (kind != '4') {
        maxval = header.Number("maximum value");
        if (maxval < 1 || maxval > 65535) {
            throw ToolError("malformed PNM header: maximum value " + std::to_string(maxval) +
                            " is not 1 to 65535");
        }
    }
    const size_t start = header.DataStart();
    // Has to come before the casts to 32 bits and the size calculations, which rely on bounded
    // sides.
    CheckSize(width, height, limits);

    Image image;
    image.width = static_cast<int32_t>(width);
    image.height = static_cast<int32_t>(height);
    image.format = kind == '4' ? PixelFormat::Bilevel : kind == '5' ? PixelFormat::Gray : PixelFormat::Rgb;
    const size_t sampleBytes = maxval > 255 ? 2 : 1;
    const size_t needed = kind == '4' ? image.RowBytes() * image.height
                                      : image.RowBytes() * image.height * sampleBytes;
    // DataStart found a byte before start, so start is at most the size and this cannot wrap; it
    // is 0 when the file ends with the header.
    const size_t available = bytes.size() - start;
    // Extra bytes are accepted and ignored, so a file with several images yields its first. A P5
    // of 100 x 50 with a maximum of 1000 needs 100 * 50 * 2 = 10000 bytes.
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
        // Two-byte samples come high byte first: 0x03 0xE8 is 1000.
        const uint32_t v = sampleBytes == 2 ? (static_cast<uint32_t>(src[2 * i]) << 8 | src[2 * i + 1])
                                            : src[i];
        image.pixels[i] = Rescale(v, static_cast<uint32_t>(maxval));
    }
    return image;
}

Image DecodeRaw(const std::vector<uint8_t>& bytes, const RawGeometry& g, Sensor sensor) {
    Image image;
    image.width = g.width;
    image.height = g.height;
    image.format = g.depth == 24 ? PixelFormat::Rgb : g.depth == 8 ? PixelFormat::Gray : PixelFormat::Bilevel;
    const size_t needed = image.RowBytes() * static_cast<size_t>(image.height);
    // Raw bytes have no header to check against, so the length must match exactly: 100 x 50 at 24
    // bits takes 15000 bytes, and one more or less is refused.
    if (bytes.size() != needed) {
        throw ToolError("raw input of " + std::to_string(bytes.size()) + " bytes does not match " +
                        std::to_string(g.width) + " x " + std::to_string(g.height) + " at " +
                        std::to_string(g.depth) + " bits, which needs " + std::to_string(needed) +
                        " bytes");
    }
    image.Allocate();
    // The sensor matters for colour alone, and Ccd colour is already in red, green, blue order.
    // ClearPaddingBits leaves anything but bilevel rows alone.
    if (image.format != PixelFormat::Rgb || sensor == Sensor::Ccd) {
        image.pixels.assign(bytes.begin(), bytes.end());
        ClearPaddingBits(image);
        return image;
    }
    const size_t w = static_cast<size_t>(g.width);
    for (int32_t y = 0; y < g.height; ++y) {
        const uint8_t* src = bytes.data() + y * 3 * w;
        uint8_t* dst = image.Row(y);
        for (size_t x = 0; x < w; ++x) {
            // Each line holds its three planes one after another. With w = 4 red is at 0 to 3,
            // green at 4 to 7 and blue at 8 to 11, so pixel 1 takes bytes 1, 5 and 9.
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

// The sides are bounded before they are multiplied, which keeps the product in range. An image of
// exactly maxPixels passes.
void CheckSize(int64_t width, int64_t height, const ReadLimits& limits) {
    if (width < 1 || height < 1) throw ToolError("the image has no pixels");
    if (width > kMaxSide || height > kMaxSide) {
        throw ToolError("the image is " + std::to_string(width) + " x " + std::to_string(height) +
                        " pixels; at most " + std::to_string(kMaxSide) + " a side are supported");
    }
    if (width * height > limits.maxPixels) {
        throw ToolError("the image is " + std::to_string(width) + " x " + std::to_string(height) +
                        " pixels, more than --max-pixels " + std::to_string(limits.maxPixels));
    }
}

namespace {

// Each test checks the length before it looks at a byte, so short and empty inputs fall through to
// the errors at the end. No test looks beyond byte 8, which is why ProbeSource can make do with
// that many.
InputKind Sniff(const std::vector<uint8_t>& b, bool standardInput) {
    static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (b.size() >= 8 && std::memcmp(b.data(), kPng, 8) == 0) return InputKind::Png;
    if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return InputKind::Pnm;
    // II marks little-endian and MM big-endian files, so the version number's bytes swap places;
    // 42 is classic TIFF and 43 BigTIFF.
    if (b.size() >= 4 && ((b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0) ||
                          (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43)))) {
        return InputKind::Tiff;
    }
    if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return InputKind::Jpeg;
    if (b.size() >= 2 && b[0] == 'B' && b[1] == 'M') return InputKind::Bmp;
    if (b.empty()) {
        throw ToolError(standardInput ? "nothing came in: pipe a page image into scanband (scanimage --format=pnm | "
                                        "scanband -)"
                                      : "the file is empty (0 bytes): give a page image");
    }
    throw ToolError("not a PNG, PNM, TIFF, JPEG or BMP file (for raw sensor bytes give --raw WIDTHxHEIGHT)");
}

// Without TIFF support a TIFF is refused here, while it is being loaded, and not first in
// DecodePage.
void CountPages(Source& s, const ReadLimits& limits) {
    s.pages = 1;
    if (s.kind != InputKind::Tiff) return;
#ifdef SCANBAND_TOOL_TIFF
    s.pages = CountTiffPages(s.bytes, limits);
#else
    (void)limits;
    throw ToolError("this scanband was built without TIFF support");
#endif
}

}  // namespace

Source LoadSource(const std::string& path, bool raw, const ReadLimits& limits) {
    Source s;
    s.name = path;
    if (path == "-") {
#ifdef _WIN32
        // In text mode Windows would turn CR LF into LF and take byte 0x1A for the end, which
        // corrupts image data.
        _setmode(_fileno(stdin), 0x8000 /* _O_BINARY */);
#endif
        s.bytes = ReadAll(stdin, limits);
    } else {
        File f = OpenForReading(path);
        s.bytes = ReadAll(f.get(), limits);
    }
    // Raw input has no signature, so it is not sniffed; an empty raw file passes here and fails
    // DecodeRaw's length check.
    s.kind = raw ? InputKind::Raw : Sniff(s.bytes, path == "-");
    CountPages(s, limits);
    return s;
}

Source ProbeSource(const std::string& path, bool raw, const ReadLimits& limits) {
    // Standard input can be read just once, so its bytes stay in the source for decoding.
    if (path == "-") return LoadSource(path, raw, limits);
    Source s;
    s.name = path;
    // Returns before the file is opened, so a missing raw file is noticed only when it is loaded.
    if (raw) return s;  // one page, read when it is scanned
    {
        File f = OpenForReading(path);
        s.bytes.resize(8);
        // Shrinks to what was really read: a 3-byte file leaves 3 bytes, and an empty one leaves
        // none for Sniff to report.
        s.bytes.resize(std::fread(s.bytes.data(), 1, s.bytes.size(), f.get()));
        if (std::ferror(f.get())) throw ToolError("cannot read: " + SystemError());
    }
    s.kind = Sniff(s.bytes, false);
    // Counting TIFF pages takes the whole file, so it is loaded here and its bytes are dropped
    // again below.
    if (s.kind == InputKind::Tiff) s = LoadSource(path, raw, limits);
    s.bytes.clear();
    s.bytes.shrink_to_fit();
    return s;
}

// Needs the complete bytes, as LoadSource leaves them. The page number is used for TIFF alone; the
// other kinds decode their one image whatever it is.
Image DecodePage(const Source& s, int32_t page, const Options& o, const ReadLimits& limits) {
    switch (s.kind) {
        case InputKind::Raw:
            // The raw size comes from the options, not from the data, and DecodeRaw does not check
            // it against the limits itself.
            CheckSize(o.rawGeometry.width, o.rawGeometry.height, limits);
            return DecodeRaw(s.bytes, o.rawGeometry, o.page.sensor);
        case InputKind::Pnm:
            return DecodePnm(s.bytes, limits);
        case InputKind::Png:
#ifdef SCANBAND_TOOL_PNG
            return DecodePng(s.bytes, limits);
#else
            throw ToolError("this scanband was built without PNG support");
#endif
        case InputKind::Bmp:
            return DecodeBmp(s.bytes, limits);
        case InputKind::Jpeg:
#ifdef SCANBAND_TOOL_JPEG
            return DecodeJpeg(s.bytes, limits);
#else
            throw ToolError("this scanband was built without JPEG support");
#endif
        case InputKind::Tiff:
#ifdef SCANBAND_TOOL_TIFF
            return DecodeTiff(s.bytes, page, limits);
#else
            (void)page;
            throw ToolError("this scanband was built without TIFF support");
#endif
    }
    throw ToolError("unknown input kind");
}

}  // namespace sbtool
