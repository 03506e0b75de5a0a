/*
 * Picks an output format from the option and the file name, and turns a page's bitmap into the
 * bytes of that file. RasterOf reads the bitmap's own headers and gives a view with the top row
 * first, so EncodePng and EncodePnm can walk it with Row whichever way the rows are stored. The
 * view points into the page's bitmap, so the page must stay alive and unchanged while it is in
 * use. PNG, TIFF and JPEG depend on how the tool was built, and asking for one that was left out
 * throws ToolError.
 */
#include "formats.h"

#include <cmath>
#include <cstring>

#ifdef SCANBAND_TOOL_PNG
#include <png.h>
#endif

#include "bmp.h"
#include "image.h"
#include "jpeg_io.h"
#include "tiff_io.h"

namespace sbtool {

namespace {

// Puts the value together byte by byte, least significant first as BMP headers have it, so neither
// the host's byte order nor the alignment of the offset matters.
uint32_t Read32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Changes A to Z only and ignores the locale, so an extension compares the same way everywhere.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

#ifdef SCANBAND_TOOL_PNG

// Shared by the libpng callbacks: one object is handed over both as the error pointer and as the
// io pointer.
struct PngOut {
    std::vector<uint8_t> bytes;
    char message[200] = {0};
};

// libpng does not allow its error handler to return, so this keeps the text, cut to 199
// characters, and jumps back to the setjmp in WritePng.
void PngWriteError(png_structp png, png_const_charp message) {
    auto* o = static_cast<PngOut*>(png_get_error_ptr(png));
    std::snprintf(o->message, sizeof o->message, "%s", message ? message : "unknown error");
    png_longjmp(png, 1);
}

// An empty handler keeps warnings quiet; given a null one, libpng would print them to standard
// error.
void PngWriteWarning(png_structp, png_const_charp) {}

void PngWrite(png_structp png, png_bytep data, size_t length) {
    auto* o = static_cast<PngOut*>(png_get_io_ptr(png));
    o->bytes.insert(o->bytes.end(), data, data + length);
}

// The bytes go straight into a vector, so nothing waits to be flushed. The function is still
// needed, as libpng's default flush takes the io pointer for a FILE.
void PngFlush(png_structp) {}

// The rows go to libpng as the library made them: libpng takes blue, green,
// red itself, and a 1-bit gray PNG has 1 as white, as the page has.
bool WritePng(const PageRaster& p, std::vector<png_const_bytep>& rows, PngOut* o) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, o, PngWriteError, PngWriteWarning);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    // The jump target must be set before the calls below, which can fail. A longjmp runs no
    // destructors, so the rows and the output belong to EncodePng and nothing local here needs
    // destroying.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, o, PngWrite, PngFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(p.width), static_cast<png_uint_32>(p.height),
                 p.depth == 1 ? 1 : 8, p.depth == 24 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // PNG counts pixels per metre: 300 dpi is 11811.02, rounded to 11811.
    const auto ppm = static_cast<png_uint_32>(std::lround(p.dpi / 0.0254));
    png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);
    png_write_info(png, info);
    if (p.depth == 24) png_set_bgr(png);
    // The cast is for libpng's signature. It copies a row before transforming it, so the page's
    // bitmap keeps its bytes.
    png_write_rows(png, const_cast<png_bytepp>(rows.data()), static_cast<png_uint_32>(rows.size()));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

std::vector<uint8_t> EncodePng(const PageRaster& p) {
    // Pointers spare a copy of the pixels and put the top row first even where the bitmap is
    // bottom-up.
    std::vector<png_const_bytep> rows(static_cast<size_t>(p.height));
    for (int32_t y = 0; y < p.height; ++y) rows[static_cast<size_t>(y)] = p.Row(y);
    PngOut o;
    // Half the raw size is just a starting guess; PngWrite grows the vector when the file needs
    // more.
    o.bytes.reserve(p.RowBytes() * static_cast<size_t>(p.height) / 2);
    if (!WritePng(p, rows, &o)) throw ToolError(std::string("cannot make a PNG file: ") + o.message);
    // bytes is a member of a local, so without the move it would be copied.
    return std::move(o.bytes);
}

#endif  // SCANBAND_TOOL_PNG

// Binary PNM: P4 (1 is black), P5, P6 (red, green, blue).
std::vector<uint8_t> EncodePnm(const PageRaster& p) {
    const char* magic = p.depth == 1 ? "P4" : p.depth == 8 ? "P5" : "P6";
    // P4 has no line for the maximum value, while P5 and P6 need one.
    const std::string header = std::string(magic) + "\n" + std::to_string(p.width) + " " + std::to_string(p.height) +
                               "\n" + (p.depth == 1 ? "" : "255\n");
    const size_t n = p.RowBytes();
    std::vector<uint8_t> out(header.size() + n * static_cast<size_t>(p.height));
    std::memcpy(out.data(), header.data(), header.size());
    uint8_t* dst = out.data() + header.size();
    for (int32_t y = 0; y < p.height; ++y, dst += n) {
        const uint8_t* src = p.Row(y);
        if (p.depth == 24) {
            for (size_t x = 0; x < n; x += 3) {
                dst[x] = src[x + 2];
                dst[x + 1] = src[x + 1];
                dst[x + 2] = src[x];
            }
        } else if (p.depth == 1) {
            for (size_t x = 0; x < n; ++x) dst[x] = static_cast<uint8_t>(~src[x]);
            // Bits past the last pixel are zero.
            if (p.width % 8 != 0) dst[n - 1] &= static_cast<uint8_t>(0xFF << (8 - p.width % 8));
        } else {
            std::memcpy(dst, src, n);
        }
    }
    return out;
}

}  // namespace

PageRaster RasterOf(const ScannedPage& page) {
    // The bitmap the driver assembled: its rows start at bfOffBits, padded
    // to four bytes, bottom row first unless the height is negative.
    const std::vector<uint8_t>& b = page.bmp;
    PageRaster p;
    p.width = page.width;
    p.height = page.height;
    p.depth = page.depth;
    p.dpi = page.dpi;
    // Rounds up to four bytes: 10 pixels at 24 bits are 30 bytes and take 32.
    const size_t pitch = (p.RowBytes() + 3) / 4 * 4;
    const uint32_t offBits = Read32(b, 10);
    // Offset 22 is the height in the info header, 8 bytes after the 14 of the file header; only
    // its sign is used.
    const bool topDown = static_cast<int32_t>(Read32(b, 22)) < 0;
    if (b.size() < offBits + pitch * static_cast<size_t>(p.height)) throw ToolError("the page's bitmap is short");
    const uint8_t* rows = b.data() + offBits;
    p.stride = topDown ? static_cast<ptrdiff_t>(pitch) : -static_cast<ptrdiff_t>(pitch);
    // A bottom-up file has the top row last, and the negative stride leads down the page from
    // there: with pitch 32 and 100 rows, top lies 3168 bytes after the first stored row.
    p.top = topDown ? rows : rows + pitch * static_cast<size_t>(p.height - 1);
    return p;
}

namespace {

// Every extension an output may have, and the format it stands for.
struct Extension {
    const char* name;
    OutputFormat format;
};
// The names are lower case and without a dot, because FormatFor lowers the extension before
// comparing. Their order is also that of the list in its error message.
constexpr Extension kExtensions[] = {
    {"bmp", OutputFormat::Bmp}, {"png", OutputFormat::Png}, {"tif", OutputFormat::Tiff}, {"tiff", OutputFormat::Tiff},
    {"pnm", OutputFormat::Pnm}, {"pbm", OutputFormat::Pnm}, {"pgm", OutputFormat::Pnm}, {"ppm", OutputFormat::Pnm},
    {"jpg", OutputFormat::Jpeg}, {"jpeg", OutputFormat::Jpeg}, {"pdf", OutputFormat::Pdf},
};

// FormatFor offers these words to the user as file endings, so each has to be in kExtensions too.
const char* FormatWord(OutputFormat f) {
    switch (f) {
        case OutputFormat::Png: return "png";
        case OutputFormat::Tiff: return "tiff";
        case OutputFormat::Pnm: return "pnm";
        case OutputFormat::Jpeg: return "jpeg";
        case OutputFormat::Pdf: return "pdf";
        default: return "bmp";
    }
}

}  // namespace

OutputFormat FormatFor(OutputFormat asked, const std::string& output) {
    const size_t dot = output.find_last_of('.');
    const size_t slash = output.find_last_of("/\\");
    // No usable extension: there is no dot, the dot belongs to a folder as in out.d/page, or the
    // name ends in it.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == output.size()) {
        return asked != OutputFormat::Auto ? asked : OutputFormat::Bmp;
    }
    const std::string ext = Lower(output.substr(dot + 1));
    for (const Extension& e : kExtensions) {
        if (ext != e.name) continue;
        if (asked != OutputFormat::Auto && asked != e.format) {
            throw ToolError(output + " is named as a " + FormatWord(e.format) + " file, but --format is " +
                            FormatWord(asked) + ": give a name that ends in ." + FormatWord(asked) +
                            " or leave --format out");
        }
        return e.format;
    }
    // An explicit format makes an unknown extension acceptable, so page.dat can be written as PNG.
    if (asked != OutputFormat::Auto) return asked;
    std::string known;
    for (const Extension& e : kExtensions) known += std::string(known.empty() ? "." : ", .") + e.name;
    throw ToolError(output + ": ." + ext + " is not a kind of file scanband writes (" + known +
                    "); name the file with one of these, or give --format");
}

const char* ExtensionFor(OutputFormat format, int32_t depth) {
    switch (format) {
        case OutputFormat::Png: return ".png";
        case OutputFormat::Tiff: return ".tif";
        case OutputFormat::Jpeg: return ".jpg";
        case OutputFormat::Pdf: return ".pdf";
        // A depth other than 1, 8 or 24 gets the general name.
        case OutputFormat::Pnm: return depth == 1 ? ".pbm" : depth == 8 ? ".pgm" : depth == 24 ? ".ppm" : ".pnm";
        default: return ".bmp";
    }
}

std::vector<uint8_t> EncodePage(OutputFormat format, const ScannedPage& page, const Options& o) {
    switch (format) {
        case OutputFormat::Png:
#ifdef SCANBAND_TOOL_PNG
            return EncodePng(RasterOf(page));
#else
            throw ToolError("this scanband was built without PNG support");
#endif
        case OutputFormat::Tiff:
#ifdef SCANBAND_TOOL_TIFF
            return EncodeTiff({RasterOf(page)}, o.tiffCompression);
#else
            (void)o;
            throw ToolError("this scanband was built without TIFF support");
#endif
        case OutputFormat::Pnm: return EncodePnm(RasterOf(page));
        case OutputFormat::Jpeg:
#ifdef SCANBAND_TOOL_JPEG
            return EncodeJpeg(RasterOf(page), o.jpegQuality);
#else
            throw ToolError("this scanband was built without JPEG support");
#endif
        default: return page.bmp;
    }
}

}  // namespace sbtool
