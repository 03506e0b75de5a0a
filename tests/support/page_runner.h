// Runs a whole page through the exports as a driver does: the page's
// settings once, then its source rows in bands, then (where the page asks
// for one) a page-end call; and puts the page together from what comes
// back, top row first, whatever the transfer and direction.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/library_host.h"

namespace scanband_test {

struct PageSetup {
    int32_t blockDepth = 8;  // 1, 8 or 24
    int32_t pageDepth = 8;   // 1 with 8-bit blocks: the threshold stage
    int32_t pattern = SCANBAND_PATTERN_CCD;
    int32_t width = 0, rows = 0;  // source pixels and rows
    int32_t scanDpi = 300, pageDpi = 300;
    int32_t method = SCANBAND_TRANSFER_FILE;
    int32_t mirror = 0;
    int32_t brightness = 128, contrast = 128;
    int32_t pageRows = 0;  // the page's lHeightPixels; 0: what the scan gives
    int32_t pageWidth = 0; // the page's lWidthPixels; 0: what the scan gives
    bool pageEnd = false;  // end the page with a page-end call
    ScanbandPageOptions options{};
};

inline std::string Describe(const PageSetup& s) {
    std::ostringstream o;
    o << s.blockDepth << "-bit blocks for a " << s.pageDepth << "-bit page, pattern " << s.pattern
      << ", " << s.width << " x " << s.rows << " at " << s.scanDpi << " -> " << s.pageDpi
      << " dpi, method " << s.method << ", mirror " << s.mirror << ", tone " << s.brightness << "/"
      << s.contrast << ", page rows " << s.pageRows << (s.pageEnd ? ", page-end" : "")
      << ", flags " << s.options.lFlags << ", binarization " << s.options.lBinarization;
    return o.str();
}

inline int32_t RowBytesOf(int32_t width, int32_t depth) {
    return depth == 1 ? (width + 7) / 8 : static_cast<int32_t>(static_cast<int64_t>(width) * depth / 8);
}

inline int32_t PageWidthOf(const PageSetup& s) {
    if (s.pageWidth > 0) return s.pageWidth;
    return static_cast<int32_t>(std::trunc(s.width * (static_cast<double>(s.pageDpi) / s.scanDpi)));
}

inline int32_t PageRowsOf(const PageSetup& s) {
    if (s.pageRows > 0) return s.pageRows;
    return static_cast<int32_t>(std::trunc(s.rows * (static_cast<double>(s.pageDpi) / s.scanDpi)));
}

inline bool BottomUp(const PageSetup& s) { return (s.mirror & SCANBAND_MIRROR_BOTTOM_UP) != 0; }
inline bool Callback(const PageSetup& s) {
    return s.method == SCANBAND_TRANSFER_CALLBACK || s.method == SCANBAND_TRANSFER_CALLBACK_ALT;
}

struct PageOutcome {
    bool ok = true;
    std::string failure;
    std::vector<uint8_t> page;  // rows top first
    int32_t rows = 0;
    std::vector<ImageInfo> records;
};

// Bands of random heights (at least 1 row) that add up to `rows`.
inline std::vector<int32_t> RandomBands(int32_t rows, std::mt19937& rng, int32_t maxBand) {
    std::vector<int32_t> bands;
    for (int32_t left = rows; left > 0;) {
        const int32_t b = std::min<int32_t>(left, 1 + static_cast<int32_t>(rng() % maxBand));
        bands.push_back(b);
        left -= b;
    }
    return bands;
}

// Block buffers are sized by the library's own figures when `exact`, else
// with room to spare; the guard bytes past them must come back untouched.
inline PageOutcome RunPage(LibraryHost& host, const PageSetup& s, const std::vector<uint8_t>& source,
                           const std::vector<int32_t>& bands, bool exact = true) {
    PageOutcome out;
    auto fail = [&out](const std::string& why) {
        if (out.ok) out.failure = why;
        out.ok = false;
    };
    if (host.SetPageOptions(&s.options) != 0) {
        fail("SetPageOptions refused the options");
        return out;
    }
    ImageParam p;
    std::memset(&p, 0, sizeof p);
    p.lXResolution = p.lYResolution = s.pageDpi;
    p.lDepth = s.pageDepth;
    p.lMirror = s.mirror;
    p.lContrast = s.contrast;
    p.lBrightness = s.brightness;
    p.lWidthPixels = PageWidthOf(s);
    p.lHeightPixels = PageRowsOf(s);
    p.lPatternMode = s.pattern;
    const int64_t pitch = (RowBytesOf(p.lWidthPixels, p.lDepth) + 3) / 4 * 4;
    const bool assembled = Callback(s) && BottomUp(s);
    std::vector<uint8_t> pageBuffer(assembled ? static_cast<size_t>(pitch * p.lHeightPixels) : 0, 0xEE);
    if (host.SetParameter(&p, assembled ? pageBuffer.data() : nullptr) != 0) {
        fail("SetParameter failed");
        return out;
    }
    const int32_t rowBytes = RowBytesOf(s.width, s.blockDepth);
    constexpr size_t kGuard = 16;
    int64_t at = 0;
    auto call = [&](ImageInfo info, const uint8_t* rows, int64_t given) {
        size_t bufferBytes = static_cast<size_t>(given) + static_cast<size_t>(pitch) * (4 * s.rows + 16);
        ScanbandBlockSizes sizes{};
        sizes.lSize = sizeof sizes;
        const int32_t q = host.QueryBlockSizes(&info, &sizes);
        if (exact) {
            if (q != 0) {
                fail("QueryBlockSizes failed on a block the page needs");
                return;
            }
            bufferBytes = static_cast<size_t>(sizes.lBufferBytes);
        }
        std::vector<uint8_t> block(bufferBytes + kGuard, 0xC3);
        if (given > 0) std::memcpy(block.data(), rows, static_cast<size_t>(given));
        BITMAPFILEHEADER fh;
        BITMAPINFOHEADER ih;
        const int32_t r = host.ProcessImage(&info, block.data(), &fh, &ih);
        if (r != 0) {
            fail("ProcessImage returned " + std::to_string(r));
            return;
        }
        for (size_t i = bufferBytes; i < block.size(); ++i) {
            if (block[i] != 0xC3) {
                fail("written past the block buffer");
                return;
            }
        }
        if (exact && q == 0 && (info.lHeightPixels != sizes.lOutputRows ||
                                info.lOutputBufferSize != sizes.lOutputBytes)) {
            fail("QueryBlockSizes predicted " + std::to_string(sizes.lOutputRows) + " rows / " +
                 std::to_string(sizes.lOutputBytes) + " bytes, the call gave " +
                 std::to_string(info.lHeightPixels) + " / " + std::to_string(info.lOutputBufferSize));
        }
        out.records.push_back(info);
        if (assembled || info.lHeightPixels <= 0) {
            // A page-end call's record on an assembled page is the page's.
            if (!(assembled && rows == nullptr)) out.rows += std::max(0, info.lHeightPixels);
            return;
        }
        const size_t bytes = static_cast<size_t>(info.lOutputBufferSize);
        const size_t rowPitch = bytes / static_cast<size_t>(info.lHeightPixels);
        std::vector<uint8_t> got(block.begin(), block.begin() + static_cast<ptrdiff_t>(bytes));
        if (!Callback(s) && BottomUp(s)) {
            // A bottom-up file transfer gets each block's rows reversed.
            std::vector<uint8_t> flipped(bytes);
            for (int32_t y = 0; y < info.lHeightPixels; ++y) {
                std::memcpy(flipped.data() + y * rowPitch,
                            got.data() + (info.lHeightPixels - 1 - y) * rowPitch, rowPitch);
            }
            got.swap(flipped);
        }
        out.page.insert(out.page.end(), got.begin(), got.end());
        out.rows += info.lHeightPixels;
    };
    for (int32_t band : bands) {
        ImageInfo info;
        std::memset(&info, 0, sizeof info);
        info.lXResolution = info.lYResolution = s.scanDpi;
        info.lTransferMethod = s.method;
        info.lDepth = s.blockDepth;
        info.lWidthPixels = s.width;
        info.lHeightPixels = band;
        info.lInputBufferSize = band * rowBytes;
        call(info, source.data() + at, info.lInputBufferSize);
        at += info.lInputBufferSize;
        if (!out.ok) return out;
    }
    if (s.pageEnd || assembled) {
        ImageInfo end;
        std::memset(&end, 0, sizeof end);
        end.lTransferMethod = s.method;
        end.lBlockKind = SCANBAND_BLOCK_PAGE_END;
        call(end, nullptr, 0);
    }
    if (assembled) out.page = pageBuffer;
    return out;
}

inline std::vector<uint8_t> RandomSource(const PageSetup& s, std::mt19937& rng) {
    std::vector<uint8_t> v(static_cast<size_t>(RowBytesOf(s.width, s.blockDepth)) * s.rows);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Random pages of every kind: depths, factors, widths that are not
// multiples of 4, transfers and directions, mirror and tone.
// Widths run from 5 to 4 + `widths`.
inline std::vector<PageSetup> RandomSetups(std::mt19937& rng, int count, int32_t flags,
                                         uint32_t binarizations = 4, uint32_t widths = 60) {
    const struct { int32_t scan, page; } factors[] = {
        {600, 150}, {300, 150}, {300, 200}, {200, 300}, {150, 300}, {100, 300}, {300, 300}};
    const struct { int32_t block, page, pattern; } depths[] = {
        {8, 8, SCANBAND_PATTERN_NONE}, {24, 24, SCANBAND_PATTERN_CCD}, {24, 24, SCANBAND_PATTERN_CIS},
        {24, 24, SCANBAND_PATTERN_NONE}, {1, 1, SCANBAND_PATTERN_NONE}, {8, 1, SCANBAND_PATTERN_NONE}};
    const int32_t methods[] = {SCANBAND_TRANSFER_FILE, SCANBAND_TRANSFER_CALLBACK,
                               SCANBAND_TRANSFER_FILE_ALT, SCANBAND_TRANSFER_CALLBACK_ALT};
    std::vector<PageSetup> setups;
    for (int i = 0; i < count; ++i) {
        PageSetup s;
        const auto& f = factors[rng() % 7];
        const auto& d = depths[rng() % 6];
        s.blockDepth = d.block;
        s.pageDepth = d.page;
        s.pattern = d.pattern;
        s.scanDpi = f.scan;
        s.pageDpi = f.page;
        s.width = 5 + static_cast<int32_t>(rng() % widths);
        s.rows = 1 + static_cast<int32_t>(rng() % 90);
        s.method = methods[rng() % 4];
        s.mirror = static_cast<int32_t>(rng() % 2) * SCANBAND_MIRROR_BOTTOM_UP +
                   static_cast<int32_t>(rng() % 2) * SCANBAND_MIRROR_HORIZONTAL;
        if (rng() % 3 == 0) {
            s.brightness = static_cast<int32_t>(rng() % 256);
            s.contrast = static_cast<int32_t>(rng() % 256);
        }
        s.options.lSize = sizeof s.options;
        s.options.lFlags = flags;
        if (s.pageDepth == 1 && s.blockDepth == 8) {
            s.options.lBinarization = static_cast<int32_t>(rng() % binarizations);
            s.options.lThresholdLevel = static_cast<int32_t>(rng() % 256);
        }
        // Some pages end with a page-end call on a page buffer taller than
        // the scan; the others end with the block that completes them.
        if (rng() % 3 == 0) {
            s.pageEnd = true;
            s.pageRows = PageRowsOf(s) + 1 + static_cast<int32_t>(rng() % 5);
        }
        if (PageWidthOf(s) < 1 || PageRowsOf(s) < 1) continue;
        if (!s.pageEnd) {
            // The page is complete with the first source row that brings it
            // to its height; rows after that are not the page's.
            const int32_t height = PageRowsOf(s);
            const double f = static_cast<double>(s.pageDpi) / s.scanDpi;
            while (s.rows > 1 && std::trunc((s.rows - 1) * f) >= height) --s.rows;
            s.pageRows = height;
        }
        setups.push_back(s);
    }
    return setups;
}

}  // namespace scanband_test
