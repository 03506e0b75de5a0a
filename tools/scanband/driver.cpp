#include "driver.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "bmp.h"
#include "scanband/scanband.h"

namespace sbtool {

namespace {

constexpr int64_t kMaxLibrarySize = 2147483647;  // the library's sizes are 32-bit signed

// One band of scan rows and what the library makes of it.
struct Band {
    int32_t firstRow;
    int32_t rows;
    int32_t rowsOut;
};

// "1 row", "64 rows".
std::string Rows(int64_t n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); }

int64_t RoundUp(int64_t v, int64_t n) { return (v + n - 1) / n * n; }

int64_t RowBytesAt(int64_t width, int32_t depth) {
    return depth == 1 ? (width + 7) / 8 : depth == 8 ? width : 3 * width;
}

std::string Describe(const Band& b) {
    return "scan rows " + std::to_string(b.firstRow) + " to " + std::to_string(b.firstRow + b.rows - 1);
}

// The scan's rows as the sensor hands them over, at the block's depth.
void EncodeBand(const RowSource& scan, const uint8_t* rows, const Band& band, int32_t blockDepth, Sensor sensor,
                uint8_t* out) {
    const size_t w = static_cast<size_t>(scan.width);
    const size_t rowBytes = RowBytes(scan.format, scan.width);
    // Rows already in the block's layout go as they are: a bilevel scan as
    // 1-bit blocks (the only scan that is), gray as gray, colour to a CCD.
    const bool asIs = blockDepth == 1 || (blockDepth == 8 && scan.format == PixelFormat::Gray) ||
                      (blockDepth == 24 && scan.format == PixelFormat::Rgb && sensor == Sensor::Ccd);
    if (asIs) {
        std::memcpy(out, rows, rowBytes * static_cast<size_t>(band.rows));
        return;
    }
    for (int32_t r = 0; r < band.rows; ++r) {
        const uint8_t* src = rows + rowBytes * static_cast<size_t>(r);
        for (size_t x = 0; x < w; ++x) {
            uint8_t red, green, blue;
            switch (scan.format) {
                case PixelFormat::Bilevel:
                    red = green = blue = (src[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
                    break;
                case PixelFormat::Gray:
                    red = green = blue = src[x];
                    break;
                default:
                    red = src[3 * x];
                    green = src[3 * x + 1];
                    blue = src[3 * x + 2];
                    break;
            }
            if (blockDepth == 8) {
                out[x] = scan.format == PixelFormat::Rgb ? Luma(red, green, blue) : red;
            } else if (sensor == Sensor::Ccd) {
                out[3 * x] = red;
                out[3 * x + 1] = green;
                out[3 * x + 2] = blue;
            } else if (sensor == Sensor::Cis) {
                out[x] = red;
                out[w + x] = green;
                out[2 * w + x] = blue;
            } else {
                // No colour-order stage runs: hand the bytes over in bitmap order.
                out[3 * x] = blue;
                out[3 * x + 1] = green;
                out[3 * x + 2] = red;
            }
        }
        out += blockDepth == 8 ? w : 3 * w;
    }
}

ImageInfo BlockRecord(const Band& band, int32_t scanDpi, int32_t method, int32_t depth, int32_t width,
                      int64_t bytes) {
    ImageInfo info;
    std::memset(&info, 0, sizeof info);
    info.lXResolution = scanDpi;
    info.lYResolution = scanDpi;
    info.lTransferMethod = method;
    info.lInputBufferSize = static_cast<int32_t>(bytes);
    info.lDepth = depth;
    info.lWidthPixels = width;
    info.lHeightPixels = band.rows;
    return info;
}

[[noreturn]] void LibraryFailed(const char* call, int32_t result, int32_t block, int32_t blocks,
                                const Band* band) {
    std::string where;
    if (band != nullptr) {
        where = " on block " + std::to_string(block) + " of " + std::to_string(blocks) + " (" +
                Describe(*band) + ")";
    }
    throw ToolError(std::string(call) + " failed" + where + ": " + ResultName(result));
}

// The headers that came back with the page's last block must describe the
// page the tool asked for, or the file would not show it.
void CheckFileHeaders(const BITMAPFILEHEADER& fh, const BITMAPINFOHEADER& ih, int32_t width,
                      int32_t height, int32_t depth, int32_t pitch) {
    const uint32_t imageBytes = static_cast<uint32_t>(pitch) * static_cast<uint32_t>(height);
    const uint32_t offBits = static_cast<uint32_t>(kFileHeaderBytes + kInfoHeaderBytes + ColourTableBytes(depth));
    struct Field {
        const char* name;
        int64_t got;
        int64_t want;
    };
    const Field fields[] = {
        {"bfType", fh.bfType, 0x4D42},
        {"bfOffBits", fh.bfOffBits, offBits},
        {"bfSize", fh.bfSize, static_cast<int64_t>(offBits) + imageBytes},
        {"biSize", ih.biSize, kInfoHeaderBytes},
        {"biWidth", ih.biWidth, width},
        {"biHeight", ih.biHeight, height},
        {"biPlanes", ih.biPlanes, 1},
        {"biBitCount", ih.biBitCount, depth},
        {"biCompression", ih.biCompression, 0},
        {"biSizeImage", ih.biSizeImage, imageBytes},
    };
    for (const Field& f : fields) {
        if (f.got != f.want) {
            throw ToolError(std::string("the bitmap headers returned with the last block do not describe "
                                        "the page: ") +
                            f.name + " is " + std::to_string(f.got) + ", not " + std::to_string(f.want));
        }
    }
    if (ih.biClrUsed != 0 && ih.biClrUsed != static_cast<uint32_t>(ColourTableBytes(depth) / 4)) {
        throw ToolError("the bitmap headers returned with the last block do not describe the page: biClrUsed is " +
                        std::to_string(ih.biClrUsed));
    }
}

}  // namespace

std::string ResultName(int32_t result) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08" PRIX32, static_cast<uint32_t>(result));
    switch (result) {
        case SCANBAND_S_OK: return "S_OK";
        case SCANBAND_S_UNPADDED: return "1 (block returned unpadded)";
        case SCANBAND_E_INVALIDARG: return std::string("E_INVALIDARG (") + hex + ")";
        case SCANBAND_E_OUTOFMEMORY: return std::string("E_OUTOFMEMORY (") + hex + ")";
        case SCANBAND_E_FAIL: return std::string("E_FAIL (") + hex + ")";
        default: return result < 0 ? std::string(hex) : std::to_string(result);
    }
}

const uint8_t* ImageRows::Rows(int32_t first, int32_t) { return image_.Row(first); }

ScannedPage ScanPage(const Image& scan, int32_t scanDpi, const PageSettings& settings, const Progress& progress) {
    ImageRows rows(scan);
    return ScanPage(rows, scanDpi, settings, progress);
}

ScannedPage ScanPage(RowSource& scan, int32_t scanDpi, const PageSettings& s, const Progress& progress) {
    const int32_t depth = s.depth;
    const bool convert = scanDpi != s.outputDpi;
    const double factor = static_cast<double>(s.outputDpi) / static_cast<double>(scanDpi);
    // A bilevel scan goes to a 1-bit page as 1-bit blocks where no
    // resampling is needed; anything else goes as 8-bit gray blocks and the
    // library's threshold makes the page bilevel.
    const int32_t blockDepth =
        depth != 1 ? depth : (scan.format == PixelFormat::Bilevel && !convert ? 1 : 8);

    // The page's width is the scan's at the page's resolution, as a driver
    // sets it; every block size comes from the library itself.
    const int64_t width =
        convert ? static_cast<int64_t>(std::trunc(static_cast<double>(scan.width) * factor)) : scan.width;
    if (width < 1) {
        throw ToolError("a scan " + std::to_string(scan.width) + " pixels wide has no pixels at " +
                        std::to_string(s.outputDpi) + " dpi");
    }
    const int64_t pitch = RoundUp(RowBytesAt(width, depth), 4);
    const int64_t inRowBytes = RowBytesAt(scan.width, blockDepth);
    if (inRowBytes * std::min(s.bandRows, scan.height) > kMaxLibrarySize) {
        throw ToolError("a band of " + Rows(s.bandRows) + " of " + std::to_string(scan.width) +
                        " pixels is too large for the library's 32-bit sizes; give a smaller --band");
    }

    const bool file = s.transfer == Transfer::File;
    const bool assembled = !file && s.bottomUp;  // the library assembles the page in our buffer
    const int32_t method = file ? SCANBAND_TRANSFER_FILE : SCANBAND_TRANSFER_CALLBACK;
    ImageParam param;
    std::memset(&param, 0, sizeof param);
    param.lXResolution = s.outputDpi;
    param.lYResolution = s.outputDpi;
    param.lDepth = depth;
    param.lCompression = 0;
    param.lMirror = (s.bottomUp ? SCANBAND_MIRROR_BOTTOM_UP : 0) | (s.mirror ? SCANBAND_MIRROR_HORIZONTAL : 0);
    param.lContrast = s.contrast;
    param.lBrightness = s.brightness;
    param.lWidthPixels = static_cast<int32_t>(width);
    param.lPatternMode = s.sensor == Sensor::Ccd   ? SCANBAND_PATTERN_CCD
                         : s.sensor == Sensor::Cis ? SCANBAND_PATTERN_CIS
                                                   : SCANBAND_PATTERN_NONE;
    ScanbandPageOptions options;
    std::memset(&options, 0, sizeof options);
    options.lSize = sizeof options;
    options.lFlags = s.seamless ? SCANBAND_OPTION_SEAMLESS : 0;
    options.lBinarization = s.binarization;
    options.lThresholdLevel = s.thresholdLevel;
    // 0 and 1 are the same to the library; 0 keeps a run without threads
    // handing over the very record (and trace) it always did.
    options.lThreads = s.threads > 1 ? s.threads : 0;

    std::vector<Band> bands;
    for (int32_t y = 0; y < scan.height; y += s.bandRows) bands.push_back({y, std::min(s.bandRows, scan.height - y), 0});
    int32_t blocks = static_cast<int32_t>(bands.size());

    // Whatever happens to the page, its working buffers go.
    struct ReleaseBuffers {
        ~ReleaseBuffers() { DeleteMemory(); }
    } release;
    auto ask = [&](const ImageInfo& info, ScanbandBlockSizes* sizes) {
        std::memset(sizes, 0, sizeof *sizes);
        sizes->lSize = sizeof *sizes;
        return QueryBlockSizes(&info, sizes);
    };
    auto record = [&](const Band& b) {
        return BlockRecord(b, scanDpi, method, blockDepth, scan.width, b.rows * inRowBytes);
    };

    int64_t height = 0;
    if (s.seamless) {
        // Converted as a whole, the page has the rows of the scan as one block.
        height = convert ? static_cast<int64_t>(std::trunc(static_cast<double>(scan.height) * factor)) : scan.height;
    } else {
        // Block by block, a band's rows follow from its own record, so a page
        // started only to ask tells the page's height before the page starts
        // (a bottom-up page assembled by the library needs it for its buffer).
        ImageParam asking = param;
        asking.lMirror &= ~SCANBAND_MIRROR_BOTTOM_UP;
        int32_t rc = SetPageOptions(nullptr);
        if (rc == 0) rc = SetParameter(&asking, nullptr);
        if (rc != 0) LibraryFailed("SetParameter", rc, 0, blocks, nullptr);
        // A band the library would refuse counts as one without rows.
        auto rowsOf = [&](size_t k) {
            ImageInfo info = record(bands[k]);
            info.lTransferMethod = SCANBAND_TRANSFER_CALLBACK;
            ScanbandBlockSizes sizes;
            const int32_t q = ask(info, &sizes);
            bands[k].rowsOut = q == 0 ? sizes.lOutputRows : 0;
            return q;
        };
        for (size_t k = 0; k < bands.size(); ++k) {
            int32_t q = rowsOf(k);
            if (bands[k].rowsOut > 0) continue;
            if (k + 1 < bands.size()) {
                throw ToolError("--band " + std::to_string(s.bandRows) + ": a band of " + Rows(s.bandRows) +
                                " scanned at " + std::to_string(scanDpi) + " dpi gives no row at " +
                                std::to_string(s.outputDpi) + " dpi; give a larger --band (or leave out --banded)");
            }
            if (k > 0) {
                // A last band too short to give a row joins the one before.
                bands[k - 1].rows += bands[k].rows;
                bands.pop_back();
                q = rowsOf(--k);
            }
            if (q != 0) LibraryFailed("QueryBlockSizes", q, static_cast<int32_t>(k) + 1, blocks, &bands[k]);
        }
        blocks = static_cast<int32_t>(bands.size());
        for (const Band& b : bands) height += b.rowsOut;
    }
    if (height < 1) {
        throw ToolError("a scan " + std::to_string(scan.height) + " rows high has no rows at " +
                        std::to_string(s.outputDpi) + " dpi");
    }
    if (pitch * height > kMaxLibrarySize) {
        throw ToolError("the page, " + std::to_string(width) + " x " + std::to_string(height) +
                        " pixels, is too large for the library's 32-bit sizes");
    }
    param.lHeightPixels = static_cast<int32_t>(height);

    // The page buffer of a bottom-up callback page: lHeightPixels rows of the
    // page's row pitch. Other pages collect the rows as they come back.
    std::vector<uint8_t> page(assembled ? static_cast<size_t>(pitch * height) : 0);
    std::vector<uint8_t> returned;
    if (!assembled) returned.reserve(static_cast<size_t>(pitch * height));
    std::vector<int32_t> returnedRows;  // the rows of each call that gave any, in order
    int32_t rc = SetPageOptions(&options);
    if (rc == 0) rc = SetParameter(&param, assembled ? page.data() : nullptr);
    if (rc != 0) LibraryFailed("SetParameter", rc, 0, blocks, nullptr);

    BITMAPFILEHEADER fileHeader;
    BITMAPINFOHEADER infoHeader;
    std::memset(&fileHeader, 0, sizeof fileHeader);
    std::memset(&infoHeader, 0, sizeof infoHeader);
    std::vector<uint8_t> block;
    // One call with a block buffer of the size the library asked for; what
    // comes back must be what it said, and rows of this page.
    auto send = [&](ImageInfo& info, const ScanbandBlockSizes& sizes, int32_t k, const Band* band) {
        const std::string which = band != nullptr ? "block " + std::to_string(k) + " of " + std::to_string(blocks) +
                                                        " (" + Describe(*band) + ")"
                                                  : std::string("the page-end call");
        rc = ProcessImage(&info, band != nullptr || !assembled ? block.data() : nullptr, &fileHeader, &infoHeader);
        if (rc != 0) LibraryFailed(band != nullptr ? "ProcessImage" : "ProcessImage (page end)", rc, k, blocks, band);
        if (info.lHeightPixels != sizes.lOutputRows || info.lOutputBufferSize != sizes.lOutputBytes) {
            throw ToolError("ProcessImage returned " + which + " as " + std::to_string(info.lHeightPixels) +
                            " rows in " + std::to_string(info.lOutputBufferSize) + " bytes, not the " +
                            std::to_string(sizes.lOutputRows) + " rows in " + std::to_string(sizes.lOutputBytes) +
                            " bytes that QueryBlockSizes gave");
        }
        if (assembled || info.lHeightPixels == 0) return;
        const int64_t bytes = static_cast<int64_t>(info.lHeightPixels) * pitch;
        if (info.lHeightPixels < 0 || info.lOutputBufferSize != bytes ||
            static_cast<int64_t>(returned.size()) + bytes > pitch * height) {
            throw ToolError("ProcessImage returned " + which + " as " + std::to_string(info.lHeightPixels) +
                            " rows in " + std::to_string(info.lOutputBufferSize) + " bytes, not rows of " +
                            std::to_string(pitch) + " bytes within the page's " + std::to_string(height));
        }
        returned.insert(returned.end(), block.begin(), block.begin() + bytes);
        returnedRows.push_back(info.lHeightPixels);
    };
    ScanbandBlockSizes sizes;
    for (int32_t k = 0; k < blocks; ++k) {
        const Band& band = bands[static_cast<size_t>(k)];
        ImageInfo info = record(band);
        const int32_t q = ask(info, &sizes);
        if (q != 0) LibraryFailed("QueryBlockSizes", q, k + 1, blocks, &band);
        block.resize(std::max(block.size(), static_cast<size_t>(sizes.lBufferBytes)));
        EncodeBand(scan, scan.Rows(band.firstRow, band.rows), band, blockDepth, s.sensor, block.data());
        send(info, sizes, k + 1, &band);
        if (progress) progress(k + 1, blocks);
    }
    // The page-end call: a bottom-up page assembled by the library gets its
    // record; a page whose rows may come after their block gets the rows
    // the library still holds.
    ImageInfo end;
    std::memset(&end, 0, sizeof end);
    end.lTransferMethod = method;
    end.lBlockKind = SCANBAND_BLOCK_PAGE_END;
    rc = ask(end, &sizes);
    if (rc != 0) LibraryFailed("QueryBlockSizes (page end)", rc, 0, blocks, nullptr);
    if (assembled || sizes.lOutputRows != 0) {
        block.resize(std::max(block.size(), static_cast<size_t>(sizes.lBufferBytes)));
        send(end, sizes, 0, nullptr);
    }
    if (assembled) {
        if (end.lHeightPixels != height || end.lOutputBufferSize != pitch * height) {
            throw ToolError("the page-end call returned a page of " + std::to_string(end.lHeightPixels) +
                            " rows in " + std::to_string(end.lOutputBufferSize) + " bytes, not " +
                            std::to_string(height) + " rows of " + std::to_string(pitch) + " bytes");
        }
    } else if (static_cast<int64_t>(returned.size()) != pitch * height) {
        throw ToolError("the library returned " + std::to_string(returned.size() / static_cast<size_t>(pitch)) +
                        " of the page's " + std::to_string(height) + " rows");
    }

    ScannedPage out;
    out.width = static_cast<int32_t>(width);
    out.height = static_cast<int32_t>(height);
    out.depth = depth;
    out.dpi = s.outputDpi;
    out.blocks = blocks;
    const size_t rowBytes = static_cast<size_t>(pitch);
    const size_t rows = static_cast<size_t>(height);
    std::vector<uint8_t>& bmp = out.bmp;
    bmp.reserve(kFileHeaderBytes + kInfoHeaderBytes + ColourTableBytes(depth) + rowBytes * rows);
    if (file) {
        CheckFileHeaders(fileHeader, infoHeader, out.width, out.height, depth, static_cast<int32_t>(pitch));
        AppendHeaders(bmp, fileHeader, infoHeader);
        // The headers describe a bottom-up bitmap: the page's last row comes
        // first in the file. Each call's rows of a bottom-up page come back
        // already reversed, so the calls' order alone is reversed; those of a
        // top-down page come back top row first, so every row is reversed.
        size_t end = returned.size();
        for (auto c = returnedRows.rbegin(); c != returnedRows.rend(); ++c) {
            const size_t n = static_cast<size_t>(*c) * rowBytes;
            const uint8_t* start = returned.data() + end - n;
            if (s.bottomUp) {
                bmp.insert(bmp.end(), start, start + n);
            } else {
                for (size_t r = static_cast<size_t>(*c); r-- > 0;)
                    bmp.insert(bmp.end(), start + r * rowBytes, start + (r + 1) * rowBytes);
            }
            end -= n;
        }
    } else {
        MakeHeaders(out.width, out.height, depth, static_cast<int32_t>(pitch), s.outputDpi, !s.bottomUp,
                    &fileHeader, &infoHeader);
        AppendHeaders(bmp, fileHeader, infoHeader);
        // A bottom-up page is assembled by the library as a bottom-up bitmap;
        // a top-down page is written as it came back, in a top-down bitmap.
        const std::vector<uint8_t>& rowsData = assembled ? page : returned;
        bmp.insert(bmp.end(), rowsData.begin(), rowsData.end());
    }
    return out;
}

}  // namespace sbtool
