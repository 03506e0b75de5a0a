// A host of our own that drives the exports as a scanner driver does, with
// buffers of exactly the sizes the library asks for (host_contract.h),
// each a heap allocation of its own so that a sanitizer sees any access
// outside it. Used by the fault-injection, hostile-record and long-session
// tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/host_contract.h"
#include "scanband/scanband.h"

namespace scanband_host {

constexpr uint8_t kBlockFill = 0xC3;   // host block bytes beyond the data
constexpr uint8_t kHeaderFill = 0x5A;  // header destinations before a call
constexpr uint8_t kPageFill = 0xA5;    // page buffer before the page

// One ProcessImage call: a data call, or a page-end call (lBlockKind 5,
// no block).
struct Call {
    ImageInfo info;
    std::vector<uint8_t> data;
    // The host block's size when it is not the contract's: only for records
    // the library must refuse before it reads a byte of the block.
    int64_t hostBytes = -1;
    bool PageEnd() const { return info.lBlockKind == SCANBAND_BLOCK_PAGE_END; }
};

// What a call left in the host's hands.
struct Outcome {
    int32_t rc = 0;
    ImageInfo info{};
    std::vector<uint8_t> block;
    std::vector<uint8_t> fileHeader;
    std::vector<uint8_t> infoHeader;
    bool operator==(const Outcome& o) const {
        return rc == o.rc && std::memcmp(&info, &o.info, sizeof info) == 0 && block == o.block &&
               fileHeader == o.fileHeader && infoHeader == o.infoHeader;
    }
    bool operator!=(const Outcome& o) const { return !(*this == o); }
};

inline bool IsFile(int32_t method) {
    return method == SCANBAND_TRANSFER_FILE || method == SCANBAND_TRANSFER_FILE_ALT;
}

inline bool IsBottomUp(const ImageParam& p) { return (p.lMirror & SCANBAND_MIRROR_BOTTOM_UP) != 0; }

class HostPage {
public:
    explicit HostPage(const ImageParam& page) : page_(page) {
        if (IsBottomUp(page_)) {
            pageBytes_ = static_cast<size_t>(PageBufferBytes(page_));
            pageBuffer_.reset(new uint8_t[pageBytes_]);
        }
    }

    const ImageParam& Param() const { return page_; }
    uint8_t* PageBuffer() { return pageBuffer_.get(); }
    std::vector<uint8_t> PageBytes() const {
        return std::vector<uint8_t>(pageBuffer_.get(), pageBuffer_.get() + pageBytes_);
    }

    // SetParameter with the page buffer filled anew.
    int32_t Start() {
        if (pageBuffer_) std::memset(pageBuffer_.get(), kPageFill, pageBytes_);
        return SetParameter(&page_, pageBuffer_.get());
    }

    // The host's block buffer as it is before the call, of the size the
    // library asks for now.
    std::vector<uint8_t> BlockBefore(const Call& c) const {
        if (c.PageEnd()) return {};
        const int64_t n = c.hostBytes >= 0 ? c.hostBytes : AskBlockSizes(c.info).bufferBytes;
        std::vector<uint8_t> b(static_cast<size_t>(n), kBlockFill);
        std::memcpy(b.data(), c.data.data(), std::min(b.size(), c.data.size()));
        return b;
    }

    // What the host holds after the call just sent, `c`, if it wrote nothing.
    Outcome Untouched(const Call& c, int32_t rc) const {
        Outcome o;
        o.rc = rc;
        o.info = c.info;
        o.block = sent_ && std::memcmp(&lastInfo_, &c.info, sizeof lastInfo_) == 0 ? lastBlock_ : BlockBefore(c);
        if (IsFile(c.info.lTransferMethod) && !c.PageEnd()) {
            o.fileHeader.assign(sizeof(BITMAPFILEHEADER), kHeaderFill);
            o.infoHeader.assign(sizeof(BITMAPINFOHEADER), kHeaderFill);
        }
        return o;
    }

    // What the library said of the last call before it was sent.
    const BlockSizes& Asked() const { return asked_; }

    Outcome Send(const Call& c) {
        asked_ = AskBlockSizes(c.info);
        const std::vector<uint8_t> before = BlockBefore(c);
        lastInfo_ = c.info;
        lastBlock_ = before;
        sent_ = true;
        std::unique_ptr<uint8_t[]> block;
        if (!c.PageEnd()) {
            block.reset(new uint8_t[before.size()]);
            if (!before.empty()) std::memcpy(block.get(), before.data(), before.size());
        }
        std::unique_ptr<BITMAPFILEHEADER> fh;
        std::unique_ptr<BITMAPINFOHEADER> ih;
        if (IsFile(c.info.lTransferMethod) && !c.PageEnd()) {
            fh.reset(new BITMAPFILEHEADER);
            ih.reset(new BITMAPINFOHEADER);
            std::memset(fh.get(), kHeaderFill, sizeof *fh);
            std::memset(ih.get(), kHeaderFill, sizeof *ih);
        }
        Outcome o;
        o.info = c.info;
        o.rc = ProcessImage(&o.info, block.get(), fh.get(), ih.get());
        if (block) o.block.assign(block.get(), block.get() + before.size());
        if (fh) {
            const auto* f = reinterpret_cast<const uint8_t*>(fh.get());
            const auto* i = reinterpret_cast<const uint8_t*>(ih.get());
            o.fileHeader.assign(f, f + sizeof *fh);
            o.infoHeader.assign(i, i + sizeof *ih);
        }
        return o;
    }

private:
    ImageParam page_;
    std::unique_ptr<uint8_t[]> pageBuffer_;
    size_t pageBytes_ = 0;
    BlockSizes asked_;
    bool sent_ = false;
    ImageInfo lastInfo_{};
    std::vector<uint8_t> lastBlock_;
};

// Record builders.
inline ImageParam MakePage(int32_t depth, int32_t width, int32_t height, int32_t dpi,
                           int32_t mirror = 0, int32_t pattern = SCANBAND_PATTERN_CCD) {
    ImageParam p;
    std::memset(&p, 0, sizeof p);
    p.lXResolution = p.lYResolution = dpi;
    p.lDepth = depth;
    p.lMirror = mirror;
    p.lContrast = p.lBrightness = 128;
    p.lWidthPixels = width;
    p.lHeightPixels = height;
    p.lPatternMode = pattern;
    return p;
}

// A block of whole rows filled with scan-like bytes (ramps and edges).
inline Call MakeBlock(int32_t depth, int32_t width, int32_t rows, int32_t dpi, int32_t method,
                      int seed = 0) {
    Call c;
    std::memset(&c.info, 0, sizeof c.info);
    c.info.lXResolution = c.info.lYResolution = dpi;
    c.info.lTransferMethod = method;
    c.info.lDepth = depth;
    c.info.lWidthPixels = width;
    c.info.lHeightPixels = rows;
    int64_t row = 0;
    RowBytes(width, depth, &row);
    c.info.lInputBufferSize = static_cast<int32_t>(row * rows);
    c.data.resize(static_cast<size_t>(c.info.lInputBufferSize));
    for (size_t k = 0; k < c.data.size(); ++k) {
        c.data[k] = static_cast<uint8_t>(((k * 7 + static_cast<size_t>(seed) * 29) % 251) ^
                                         ((k / 5) % 2 ? 0xF0 : 0));
    }
    return c;
}

inline Call MakePageEnd() {
    Call c;
    std::memset(&c.info, 0x3C, sizeof c.info);
    c.info.lBlockKind = SCANBAND_BLOCK_PAGE_END;
    return c;
}

}  // namespace scanband_host
