/*
 * Decodes TIFF pages into Image and encodes PageRaster pages as TIFF, with libtiff working on byte
 * vectors through callbacks over a Memory cursor. Decoding opens the bytes, selects a page, checks
 * the declared size and then the strip or tile table, and only after that allocates the image and
 * picks one of four pixel readers by layout. Encoding writes rows into a growing vector, and
 * EncodeGroup4 reopens such output to lift out its compressed strip. Failures become ToolError,
 * with libtiff's last message kept in one process-wide string that each open clears first.
 */
#ifdef SCANBAND_TOOL_TIFF

#include "tiff_io.h"

#define TIFF_DISABLE_DEPRECATED
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace sbtool {

namespace {

// libtiff reports through a process-wide handler; the last error is the
// message a failure gives.
std::string g_lastError;

// The text is cut to 511 characters and a terminator. Each report replaces the one before, so
// where libtiff reports several errors for one failure the last one reaches the user.
void OnTiffError(const char*, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    g_lastError = text;
}

// An empty handler keeps libtiff's default from printing warnings to standard error.
void OnTiffWarning(const char*, const char*, va_list) {}

// Both opening paths call this before they touch libtiff, since an error raised before the
// handlers are set would not reach g_lastError.
void InstallHandlers() {
    static bool installed = false;
    if (installed) return;
    TIFFSetErrorHandler(OnTiffError);
    TIFFSetWarningHandler(OnTiffWarning);
    installed = true;
}

// A file in memory, for reading or for writing.
struct Memory {
    // Exactly one of the two pointers is set: `in` for reading, `out` for writing. The vectors
    // belong to the caller and must outlive the TIFF handle, as must this struct, whose address
    // libtiff keeps.
    const std::vector<uint8_t>* in = nullptr;
    std::vector<uint8_t>* out = nullptr;
    uint64_t position = 0;

    uint64_t Size() const { return in ? in->size() : out->size(); }
};

// Serves both modes, because libtiff also reads back what it has written, for instance to link a
// new directory to the previous one. A read at the end is cut short: with 10 bytes and position 8,
// a request for 4 copies 2 and returns 2; a position past the end gives 0.
tmsize_t MemoryRead(thandle_t h, void* data, tmsize_t n) {
    auto* m = static_cast<Memory*>(h);
    const std::vector<uint8_t>* from = m->in ? m->in : m->out;
    if (n < 0) return -1;
    const uint64_t left = m->position < from->size() ? from->size() - m->position : 0;
    const uint64_t count = std::min<uint64_t>(left, static_cast<uint64_t>(n));
    if (count > 0) std::memcpy(data, from->data() + m->position, count);
    m->position += count;
    return static_cast<tmsize_t>(count);
}

// Overwrites in place and grows the vector only when the write ends beyond it. After a seek past
// the end the gap is filled with zeros: size 8, position 10 and 4 new bytes give size 14, with
// bytes 8 and 9 zero.
tmsize_t MemoryWrite(thandle_t h, void* data, tmsize_t n) {
    auto* m = static_cast<Memory*>(h);
    if (m->out == nullptr || n < 0) return -1;
    const uint64_t end = m->position + static_cast<uint64_t>(n);
    if (end > m->out->size()) m->out->resize(end);
    if (n > 0) std::memcpy(m->out->data() + m->position, data, static_cast<size_t>(n));
    m->position = end;
    return n;
}

// The offset is unsigned, so a step backwards arrives as a wrapped value and the modular addition
// brings it right. The position may go past the end; MemoryRead and MemoryWrite deal with that.
toff_t MemorySeek(thandle_t h, toff_t offset, int whence) {
    auto* m = static_cast<Memory*>(h);
    const uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->position : m->Size();
    m->position = base + offset;
    return m->position;
}

// There is nothing to release here, as the vector belongs to the caller.
int MemoryClose(thandle_t) { return 0; }
toff_t MemorySize(thandle_t h) { return static_cast<Memory*>(h)->Size(); }
// Input is "mapped": libtiff reads strips and tiles straight from the
// bytes, as it does from a mapped file.
int MemoryMap(thandle_t h, void** base, toff_t* size) {
    auto* m = static_cast<Memory*>(h);
    // Returning 0 tells libtiff that there is no mapping, so it falls back on the read and seek
    // callbacks.
    if (m->in == nullptr) return 0;
    *base = const_cast<uint8_t*>(m->in->data());
    *size = m->in->size();
    return 1;
}
// Output is not mapped: its vector may move whenever MemoryWrite resizes it, which would leave
// libtiff with a stale base pointer.
int NoMap(thandle_t, void**, toff_t*) { return 0; }
void NoUnmap(thandle_t, void*, toff_t) {}

// Closing goes through the callbacks, so a Tiff must be destroyed before its Memory. The callers
// get this by declaring the Memory first.
struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using Tiff = std::unique_ptr<TIFF, TiffCloser>;

Tiff OpenForReading(Memory& m, const ReadLimits& limits) {
    InstallHandlers();
    // Cleared so that a message quoted later comes from this file and not from an earlier one.
    g_lastError.clear();
    TIFF* t = nullptr;
#if TIFFLIB_VERSION >= 20221213
    // libtiff's own allocations stay within what an allowed page needs.
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    // Eight bytes a pixel plus 16 MiB: a limit of 1,000,000 pixels allows a single allocation of
    // 24,777,216 bytes.
    const int64_t most = limits.maxPixels * 8 + (INT64_C(16) << 20);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(std::min<int64_t>(most, INT64_MAX / 2)));
    t = TIFFClientOpenExt("input", "r", &m, MemoryRead, MemoryWrite, MemorySeek, MemoryClose, MemorySize, MemoryMap,
                          NoUnmap, options);
    // libtiff copies the settings while opening, so the options can go at once, whether or not the
    // open succeeded.
    TIFFOpenOptionsFree(options);
#else
    (void)limits;
    t = TIFFClientOpen("input", "r", &m, MemoryRead, MemoryWrite, MemorySeek, MemoryClose, MemorySize, MemoryMap,
                       NoUnmap);
#endif
    if (t == nullptr) throw ToolError("not a valid TIFF file: " + g_lastError);
    return Tiff(t);
}

[[noreturn]] void Fail(const std::string& what) {
    throw ToolError("not a valid TIFF file: " + what + (g_lastError.empty() ? "" : ": " + g_lastError));
}

// Returns whole dots per inch, or 0 for unknown: a missing tag, a unit that is neither inch nor
// centimetre, or a result outside kMinDpi to kMaxDpi. For example, 118.11 per centimetre gives
// 299.9994, rounded to 300.
int32_t DpiOf(TIFF* t, ttag_t tag) {
    float v = 0;
    uint16_t unit = RESUNIT_INCH;
    // Written as !(v > 0) so that NaN is turned away along with zero and negative values.
    if (!TIFFGetField(t, tag, &v) || !(v > 0)) return 0;
    TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit);
    double dpi = unit == RESUNIT_CENTIMETER ? v * 2.54 : unit == RESUNIT_INCH ? v : 0;
    dpi = std::round(dpi);
    return dpi >= kMinDpi && dpi <= kMaxDpi ? static_cast<int32_t>(dpi) : 0;
}

// The most bytes of pixels `held` bytes of data can stand for, by the
// compression's largest ratio; 0 where none bounds it: the bilevel codes
// (CCITT, JBIG) on bilevel pages, which give a blank row in a few bits, and
// whose pages take an eighth of a byte a pixel.
uint64_t MostPixelBytes(uint16_t compression, uint64_t held, bool bilevel) {
    // The added constants leave room for very short data: 10 bytes of Deflate are allowed 10 *
    // 1032 + 4096 = 14,416 bytes of pixels. The LZW factor is 4096 bytes for 9 bits, 4096 * 8 / 9,
    // rounded up to 3641.
    switch (compression) {
        case COMPRESSION_NONE: return held;
        case COMPRESSION_PACKBITS: return held * 64;
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE: return held * 1032 + 4096;
        // A code of 9 bits or more stands for a string of at most 4096 bytes.
        case COMPRESSION_LZW: return held * 3641 + 4096;
        // An 8 x 8 block in two bits at the least; chroma may be subsampled.
        case COMPRESSION_JPEG:
        case COMPRESSION_OJPEG: return held * 1024 + 65536;
        case COMPRESSION_CCITTRLE:
        case COMPRESSION_CCITTRLEW:
        case COMPRESSION_CCITTFAX3:
        case COMPRESSION_CCITTFAX4:
        case COMPRESSION_JBIG:
            // Only one-bit, one-sample pages go unbounded. With any other layout these codes take
            // the bound of the default case.
            if (bilevel) return 0;
            [[fallthrough]];
        // Others (zstd, LZMA, ...) reach high ratios on a blank page, but
        // not these; nor does a bilevel code that claims more bits a pixel.
        default: return held * 65536 + 65536;
    }
}

// The strips or tiles must lie inside the file, and hold enough data for
// the pixels declared, before anything is allocated for them.
void CheckData(TIFF* t, const std::vector<uint8_t>& bytes, int64_t pixelBytes) {
    const uint32_t chunks = TIFFIsTiled(t) ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
    if (chunks == 0) Fail("no strips or tiles");
    uint64_t held = 0;
    for (uint32_t i = 0; i < chunks; ++i) {
        int err = 0;
        const uint64_t offset = TIFFGetStrileOffsetWithErr(t, i, &err);
        const uint64_t count = TIFFGetStrileByteCountWithErr(t, i, &err);
        if (err != 0) Fail("unreadable strip or tile table");
        // Comparing with the space left after the offset avoids the sum offset + count, which
        // could wrap round. In a file of 1000 bytes, offset 900 with count 101 is refused since
        // only 100 bytes remain.
        if (offset > bytes.size() || count > bytes.size() - offset) {
            throw ToolError("truncated TIFF file: strip or tile " + std::to_string(i) + " lies beyond its " +
                            std::to_string(bytes.size()) + " bytes");
        }
        held += count;
    }
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    uint16_t bits = 1, samples = 1;
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    // An uncompressed 100 x 100 gray page declares 10,000 bytes, so 9,999 held bytes are refused;
    // under PackBits 157 bytes would pass, as 157 * 64 is 10,048.
    const uint64_t most = MostPixelBytes(compression, held, bits == 1 && samples == 1);
    if (most != 0 && most < static_cast<uint64_t>(pixelBytes)) {
        throw ToolError("truncated TIFF file: " + std::to_string(held) + " bytes of pixel data cannot hold the " +
                        std::to_string(pixelBytes) + " bytes its header declares");
    }
}

// Strips of whole rows read straight into the image: 1-bit, 8-bit gray and
// 8-bit RGB in one plane, as scanners write them.
void ReadStrips(TIFF* t, Image& image) {
    const size_t rowBytes = image.RowBytes();
    // Strips are decoded directly into consecutive image rows, so libtiff's row size must equal
    // the image's. A difference would shift every later row or run past the buffer.
    if (static_cast<size_t>(TIFFScanlineSize64(t)) != rowBytes) Fail("unexpected row size");
    uint32_t rowsPerStrip = 0;
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    // A missing tag yields a huge default, which becomes the page height, meaning one strip. Zero
    // becomes 1, without which the loop below would not advance.
    rowsPerStrip = std::max<uint32_t>(1, std::min<uint32_t>(rowsPerStrip, static_cast<uint32_t>(image.height)));
    for (uint32_t y = 0, strip = 0; y < static_cast<uint32_t>(image.height); y += rowsPerStrip, ++strip) {
        const uint32_t rows = std::min<uint32_t>(rowsPerStrip, static_cast<uint32_t>(image.height) - y);
        // The last strip may be shorter: 10 rows in strips of 4 are read as 4, 4 and 2. A strip
        // that decodes to fewer bytes than wanted counts as a failure.
        const tmsize_t want = static_cast<tmsize_t>(rows * rowBytes);
        if (TIFFReadEncodedStrip(t, strip, image.Row(static_cast<int32_t>(y)), want) != want) {
            Fail("strip " + std::to_string(strip) + " cannot be read");
        }
    }
}

// 1-bit tiles: their widths are multiples of 16 pixels, so each tile's rows
// start on a byte of the page's row.
void ReadBilevelTiles(TIFF* t, Image& image) {
    uint32_t tw = 0, th = 0;
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
    // The copy below works on whole bytes, so the code insists on a width divisible by 8; zero
    // sides would also stall the loops.
    if (tw == 0 || th == 0 || tw % 8 != 0) Fail("unusable tile size");
    std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize64(t)));
    const size_t tileRow = tw / 8;
    // The copy reaches up to tileRow * th bytes into the buffer, so libtiff's own figure for the
    // tile must cover that.
    if (tile.size() < tileRow * th) Fail("unexpected tile size");
    const size_t rowBytes = image.RowBytes();
    for (uint32_t y = 0; y < static_cast<uint32_t>(image.height); y += th)
        for (uint32_t x = 0; x < static_cast<uint32_t>(image.width); x += tw) {
            if (TIFFReadTile(t, tile.data(), x, y, 0, 0) < 0) Fail("a tile cannot be read");
            // Tiles at the right edge stick out beyond the page. With 13-byte rows and tiles 64
            // pixels wide, the second tile starts at byte 8 and copies min(8, 5) = 5 bytes.
            const size_t from = x / 8, n = std::min(tileRow, rowBytes - from);
            for (uint32_t r = 0; r < th && y + r < static_cast<uint32_t>(image.height); ++r) {
                std::memcpy(image.Row(static_cast<int32_t>(y + r)) + from, tile.data() + r * tileRow, n);
            }
        }
}

// Everything else through libtiff's RGBA reader (tiles, planes, palettes,
// 16-bit samples, orientations), a strip's or tile's height of rows at a
// time. Transparent parts are paper: composited onto white.
void ReadThroughRgba(TIFF* t, Image& image, bool gray) {
    char message[1024] = {0};
    if (!TIFFRGBAImageOK(t, message)) throw ToolError(std::string("TIFF pixel layout not supported: ") + message);
    TIFFRGBAImage img;
    if (!TIFFRGBAImageBegin(&img, t, 0, message)) Fail(message);
    // Releases libtiff's reader state on each way out, including the exceptions thrown in the loop
    // below.
    struct End {
        TIFFRGBAImage* img;
        ~End() { TIFFRGBAImageEnd(img); }
    } end{&img};
    // libtiff's default puts the bottom row first in the raster; asking for top-left lets raster
    // row r go to image row y + r.
    img.req_orientation = ORIENTATION_TOPLEFT;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &orientation);
    uint32_t chunk = 0;
    if (TIFFIsTiled(t)) TIFFGetField(t, TIFFTAG_TILELENGTH, &chunk);
    else TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &chunk);
    const uint32_t w = static_cast<uint32_t>(image.width), h = static_cast<uint32_t>(image.height);
    // Another orientation can put any row anywhere: the page in one go.
    if (orientation != ORIENTATION_TOPLEFT || chunk == 0 || chunk > h) chunk = h;
    // One packed 32-bit pixel each, so working in chunks holds four bytes a pixel for some rows
    // rather than for the whole page.
    std::vector<uint32_t> raster(static_cast<size_t>(w) * chunk);
    for (uint32_t y = 0; y < h; y += chunk) {
        const uint32_t rows = std::min(chunk, h - y);
        img.row_offset = static_cast<int>(y);
        img.col_offset = 0;
        if (!TIFFRGBAImageGet(&img, raster.data(), w, rows)) Fail("rows " + std::to_string(y) + " on cannot be read");
        for (uint32_t r = 0; r < rows; ++r) {
            const uint32_t* src = raster.data() + static_cast<size_t>(r) * w;
            uint8_t* dst = image.Row(static_cast<int32_t>(y + r));
            for (uint32_t x = 0; x < w; ++x) {
                const uint32_t p = src[x];
                // Colours come with their alpha multiplied in.
                const unsigned paper = 255u - TIFFGetA(p);
                // Adds white in proportion to the missing opacity: black at alpha 128 becomes 0 +
                // 127 = 127, and a fully transparent pixel 255. The minimum stops a sum above 255
                // from wrapping to a dark value.
                const auto over = [paper](unsigned c) { return static_cast<uint8_t>(std::min(255u, c + paper)); };
                if (gray) {
                    // Gray sources come out with equal red, green and blue, so one channel is
                    // enough.
                    dst[x] = over(TIFFGetR(p));
                } else {
                    dst[3 * x] = over(TIFFGetR(p));
                    dst[3 * x + 1] = over(TIFFGetG(p));
                    dst[3 * x + 2] = over(TIFFGetB(p));
                }
            }
        }
    }
}

// 16-bit gray or colour samples, in strips or tiles, in one plane or
// several, reduced to 8 bits by the tool's one rule.
void ReadSixteenBits(TIFF* t, Image& image, uint16_t samples, bool planes, bool minIsWhite) {
    const uint32_t w = static_cast<uint32_t>(image.width), h = static_cast<uint32_t>(image.height);
    const uint32_t channels = image.format == PixelFormat::Rgb ? 3 : 1;
    const uint32_t perPixel = planes ? 1 : samples;  // samples a pixel in one plane's data
    // Stores one sample at its pixel and channel. Min-is-white samples are inverted at full 16-bit
    // precision, before Reduce16.
    auto put = [&](uint32_t x, uint32_t y, uint32_t c, uint16_t v) {
        image.Row(static_cast<int32_t>(y))[x * channels + c] = Reduce16(minIsWhite ? 65535u - v : v);
    };
    const uint16_t planeCount = planes ? samples : 1;
    if (!TIFFIsTiled(t)) {
        // TIFFReadScanline fills a whole libtiff row, so its size must match the buffer of w *
        // perPixel samples made next.
        if (static_cast<uint64_t>(TIFFScanlineSize64(t)) != static_cast<uint64_t>(w) * perPixel * 2) {
            Fail("unexpected row size");
        }
        std::vector<uint16_t> row(static_cast<size_t>(w) * perPixel);
        // Planes are finished one after another and rows go in order, since compressed strips
        // decode sequentially. With separate planes each row holds one channel and the plane
        // number is the channel.
        for (uint16_t plane = 0; plane < planeCount; ++plane)
            for (uint32_t y = 0; y < h; ++y) {
                if (TIFFReadScanline(t, row.data(), y, plane) < 0) Fail("row " + std::to_string(y) + " cannot be read");
                for (uint32_t x = 0; x < w; ++x)
                    for (uint32_t c = 0; c < (planes ? 1 : channels); ++c) put(x, y, planes ? plane : c, row[x * perPixel + c]);
            }
        return;
    }
    uint32_t tw = 0, th = 0;
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
    if (tw == 0 || th == 0) Fail("unusable tile size");
    // Sized in 16-bit units, so the samples are properly aligned; the extra element covers an odd
    // byte count.
    std::vector<uint16_t> tile(static_cast<size_t>(TIFFTileSize64(t)) / 2 + 1);
    if (tile.size() * 2 < static_cast<size_t>(tw) * th * perPixel * 2) Fail("unexpected tile size");
    for (uint16_t plane = 0; plane < planeCount; ++plane)
        for (uint32_t ty = 0; ty < h; ty += th)
            for (uint32_t tx = 0; tx < w; tx += tw) {
                if (TIFFReadTile(t, tile.data(), tx, ty, 0, plane) < 0) Fail("a tile cannot be read");
                for (uint32_t r = 0; r < th && ty + r < h; ++r)
                    for (uint32_t x = 0; x < tw && tx + x < w; ++x)
                        for (uint32_t c = 0; c < (planes ? 1 : channels); ++c) {
                            // Tile rows are tw pixels apart even where the page cuts the tile.
                            // With tw 16, three samples a pixel, r 2, x 3 and c 1, the index is (2
                            // * 16 + 3) * 3 + 1 = 106.
                            put(tx + x, ty + r, planes ? plane : c, tile[(static_cast<size_t>(r) * tw + x) * perPixel + c]);
                        }
            }
}

}  // namespace

int32_t CountTiffPages(const std::vector<uint8_t>& bytes, const ReadLimits& limits) {
    Memory m;
    m.in = &bytes;
    Tiff t = OpenForReading(m, limits);
    const tdir_t n = TIFFNumberOfDirectories(t.get());
    if (n < 1) Fail("no pages");
    // The cap keeps the count well within int32_t.
    return static_cast<int32_t>(std::min<tdir_t>(n, 1000000));
}

Image DecodeTiff(const std::vector<uint8_t>& bytes, int32_t page, const ReadLimits& limits) {
    Memory m;
    m.in = &bytes;
    Tiff tiff = OpenForReading(m, limits);
    TIFF* t = tiff.get();
    // Opening already selects the first page, so only later ones need a directory change. The
    // message counts from 1, the parameter from 0.
    if (page > 0 && !TIFFSetDirectory(t, static_cast<tdir_t>(page))) {
        Fail("page " + std::to_string(page + 1) + " cannot be read");
    }
    // These stay 0 if the tags are missing, and CheckSize then refuses the page.
    uint32_t width = 0, height = 0;
    uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISWHITE, planar = PLANARCONFIG_CONTIG,
             orientation = ORIENTATION_TOPLEFT, extra = 0;
    uint16_t* extraTypes = nullptr;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &orientation);
    TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extra, &extraTypes);
    // The tag has no default in libtiff, so a file without it is taken as RGB from three samples
    // up and as min-is-white below that.
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric)) {
        photometric = samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISWHITE;
    }
    CheckSize(width, height, limits);
    // Worked out after CheckSize has bounded the sides. Rows round up to whole bytes: 100 one-bit
    // pixels take (100 + 7) / 8 = 13 bytes, 100 pixels of 8-bit RGB take 300.
    const int64_t rowBytes = (static_cast<int64_t>(width) * bits * samples + 7) / 8;
    CheckData(t, bytes, rowBytes * height);

    Image image;
    image.width = static_cast<int32_t>(width);
    image.height = static_cast<int32_t>(height);
    image.dpi = DpiOf(t, TIFFTAG_XRESOLUTION);
    image.dpiY = DpiOf(t, TIFFTAG_YRESOLUTION);
    const bool grayPhotometric = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    // The layouts ReadStrips can copy unchanged. A single sample makes the planar setting
    // irrelevant; an extra sample such as alpha rules the page out because it needs compositing.
    const bool plain = orientation == ORIENTATION_TOPLEFT && !TIFFIsTiled(t) &&
                       (planar == PLANARCONFIG_CONTIG || samples == 1) && bits == 8 && extra == 0;
    if (grayPhotometric && bits == 1 && samples == 1 && orientation == ORIENTATION_TOPLEFT) {
        image.format = PixelFormat::Bilevel;
        image.Allocate();
        if (TIFFIsTiled(t)) ReadBilevelTiles(t, image);
        else ReadStrips(t, image);
        // Here 1 is white, as in min-is-black data.
        if (photometric == PHOTOMETRIC_MINISWHITE) {
            for (uint8_t& b : image.pixels) b = static_cast<uint8_t>(~b);
        }
        if (image.width % 8 != 0) {
            // Clears the unused low bits of each row's last byte, after the inversion above, which
            // may have set them. At width 13 five bits are used, so the mask is 0xF8.
            const uint8_t keep = static_cast<uint8_t>(0xFF << (8 - image.width % 8));
            for (int32_t y = 0; y < image.height; ++y) image.Row(y)[image.RowBytes() - 1] &= keep;
        }
    } else if (plain && grayPhotometric && samples == 1) {
        image.format = PixelFormat::Gray;
        image.Allocate();
        ReadStrips(t, image);
        if (photometric == PHOTOMETRIC_MINISWHITE) {
            for (uint8_t& b : image.pixels) b = static_cast<uint8_t>(255 - b);
        }
    } else if (plain && photometric == PHOTOMETRIC_RGB && samples == 3) {
        image.format = PixelFormat::Rgb;
        image.Allocate();
        ReadStrips(t, image);
    } else if (bits == 16 && orientation == ORIENTATION_TOPLEFT && extra == 0 &&
               ((grayPhotometric && samples == 1) || (photometric == PHOTOMETRIC_RGB && samples == 3))) {
        image.format = grayPhotometric ? PixelFormat::Gray : PixelFormat::Rgb;
        image.Allocate();
        // One sample a pixel has no separate planes to walk, whatever the tag says.
        ReadSixteenBits(t, image, samples, planar == PLANARCONFIG_SEPARATE && samples > 1,
                        photometric == PHOTOMETRIC_MINISWHITE);
    } else {
        // Takes what the branches above leave, such as palettes, alpha, turned pages and 8-bit
        // tiles. Only gray photometrics stay gray; the rest become RGB.
        image.format = grayPhotometric ? PixelFormat::Gray : PixelFormat::Rgb;
        image.Allocate();
        ReadThroughRgba(t, image, grayPhotometric);
    }
    return image;
}

std::vector<uint8_t> EncodeTiff(const std::vector<PageRaster>& pages, TiffCompression compression) {
    InstallHandlers();
    g_lastError.clear();
    std::vector<uint8_t> out;
    Memory m;
    m.out = &out;
    // Classic TIFF holds 4 GB; BigTIFF ("8") beyond that.
    uint64_t total = 0;
    for (const PageRaster& p : pages) total += p.RowBytes() * static_cast<uint64_t>(p.height);
    // Judged by the uncompressed size and switched at 3 GiB, which leaves a margin below the
    // classic limit for tags and for data that compresses badly.
    const char* mode = total > (UINT64_C(3) << 30) ? "w8" : "w";
    Tiff tiff(TIFFClientOpen("output", mode, &m, MemoryRead, MemoryWrite, MemorySeek, MemoryClose, MemorySize, NoMap,
                             NoUnmap));
    if (!tiff) throw ToolError("cannot make a TIFF file: " + g_lastError);
    TIFF* t = tiff.get();
    std::vector<uint8_t> row;
    for (size_t i = 0; i < pages.size(); ++i) {
        const PageRaster& p = pages[i];
        const bool bilevel = p.depth == 1;
        // TIFFWriteDirectory starts the next page with fresh fields, so the tags are set again for
        // each page.
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(p.width));
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(p.height));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(bilevel ? 1 : 8));
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(p.depth == 24 ? 3 : 1));
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
        // Fax readers take bilevel pages as min-is-white.
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                     p.depth == 24 ? PHOTOMETRIC_RGB : bilevel ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK);
        TIFFSetField(t, TIFFTAG_XRESOLUTION, static_cast<float>(p.dpi));
        TIFFSetField(t, TIFFTAG_YRESOLUTION, static_cast<float>(p.dpi));
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(t, TIFFTAG_SOFTWARE, "scanband");
        if (pages.size() > 1) {
            TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
            // Both values are 16-bit in the file, so they stop at 65535 instead of wrapping.
            TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(std::min<size_t>(i, 65535)),
                         static_cast<uint16_t>(std::min<size_t>(pages.size(), 65535)));
        }
        if (bilevel) {
            TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
            // The whole page goes into one strip, which EncodeGroup4 relies on.
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(p.height));
        } else {
            const uint16_t c = compression == TiffCompression::Deflate ? COMPRESSION_ADOBE_DEFLATE
                               : compression == TiffCompression::Lzw   ? COMPRESSION_LZW
                                                                       : COMPRESSION_NONE;
            TIFFSetField(t, TIFFTAG_COMPRESSION, c);
            // Stores differences between neighbouring pixels, which usually compress better. The
            // tag belongs to the codec, so it must follow the compression tag.
            if (c != COMPRESSION_NONE) TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
            // Strips of some 256 KB: each starts the compressor afresh,
            // which libtiff's default of 8 KB makes a good part of the work.
            const size_t rowBytes = std::max<size_t>(1, p.RowBytes());
            // With rows of 7440 bytes this gives 262,144 / 7440 = 35 rows. A row longer than 256
            // KB would give 0 and is raised to 1.
            const uint32_t rows = static_cast<uint32_t>(std::max<size_t>(1, (256u << 10) / rowBytes));
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, std::min(rows, static_cast<uint32_t>(p.height)));
        }
        const size_t n = p.RowBytes();
        row.resize(n);
        for (int32_t y = 0; y < p.height; ++y) {
            const uint8_t* src = p.Row(y);
            if (p.depth == 24) {
                // PageRaster holds the channels in reverse order, so 10, 20, 30 is written as 30,
                // 20, 10. The loop handles whole triples, so a 24-bit row must be a multiple of
                // three bytes.
                for (size_t x = 0; x < n; x += 3) {
                    row[x] = src[x + 2];
                    row[x + 1] = src[x + 1];
                    row[x + 2] = src[x];
                }
            } else if (bilevel) {
                // Matches the min-is-white tag set above: a source byte 0xF0 is written as 0x0F.
                for (size_t x = 0; x < n; ++x) row[x] = static_cast<uint8_t>(~src[x]);
            } else {
                std::memcpy(row.data(), src, n);
            }
            if (TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0) < 0) {
                throw ToolError("cannot make a TIFF file: " + g_lastError);
            }
        }
        if (!TIFFWriteDirectory(t)) throw ToolError("cannot make a TIFF file: " + g_lastError);
    }
    // Closes the file while `out` is still in place, so that anything libtiff has yet to write
    // lands in the vector before it is returned.
    tiff.reset();
    return out;
}

// The page must have depth 1: that depth is what makes EncodeTiff choose Group 4, whatever
// compression is passed.
std::vector<uint8_t> EncodeGroup4(const PageRaster& page) {
    // The page as a Group 4 TIFF of one strip, whose bytes are the stream.
    const std::vector<uint8_t> tiff = EncodeTiff({page}, TiffCompression::None);
    Memory m;
    m.in = &tiff;
    Tiff t = OpenForReading(m, ReadLimits());
    if (TIFFNumberOfStrips(t.get()) != 1) throw ToolError("cannot make Group 4 data: more than one strip");
    int err = 0;
    const uint64_t count = TIFFGetStrileByteCountWithErr(t.get(), 0, &err);
    // Checked before the buffer is allocated, since a strip cannot be larger than the file that
    // contains it.
    if (err != 0 || count > tiff.size()) throw ToolError("cannot make Group 4 data: " + g_lastError);
    std::vector<uint8_t> g4(static_cast<size_t>(count));
    // The raw read returns the strip's bytes still compressed, and a short read is an error.
    if (TIFFReadRawStrip(t.get(), 0, g4.data(), static_cast<tmsize_t>(count)) != static_cast<tmsize_t>(count)) {
        throw ToolError("cannot make Group 4 data: " + g_lastError);
    }
    return g4;
}

}  // namespace sbtool

#endif  // SCANBAND_TOOL_TIFF
