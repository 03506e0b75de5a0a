// Fuzz target: reads its input as a host session (session_format.h) and
// drives the exports as a driver would, with host buffers exactly as large
// as the library asks for before each call (QueryBlockSizes, through
// host_contract.h), each its own heap allocation so that the address
// sanitizer sees any access beyond it.
//
// Besides the sanitizers it checks what a host relies on after every call:
// the result is one the call can give; a failed call wrote nothing; a
// failed page processes nothing until the next SetParameter; a call
// returns the rows and bytes QueryBlockSizes gave, and is refused exactly
// when QueryBlockSizes refused it; asking traces nothing; an allocation
// that fails inside a block fails that block; no working buffer outlives a
// call; nothing is held once the handler is gone.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/host_contract.h"
#include "fuzz/session_format.h"
#include "handler/allocator.h"
#include "scanband/scanband.h"

namespace {

using scanband_fuzz::Reader;
namespace fault = scanband::fault;

// Calls whose host buffers would exceed these are left out: they are
// legal, but slow the search for nothing new.
constexpr int64_t kMaxHostBlock = int64_t{1} << 20;
constexpr int64_t kMaxPageBuffer = int64_t{1} << 22;
constexpr int kMaxOps = 96;
// The library's own buffers above this fail as on a machine short of
// memory: a record may legally ask for gigabytes (a row of a 33-million-bit
// depth), which would only stop the search; failing such an allocation
// is a case the library must handle anyway.
constexpr long long kMaxLibraryBuffer = 2ll << 20;
// And a session ends once the library has been asked for this many bytes
// in all, so that no input takes long (resampling costs in proportion).
constexpr long long kSessionBudget = 16ll << 20;

[[noreturn]] void Violation(const char* what, int32_t value) {
    std::fprintf(stderr, "session invariant broken: %s (%d)\n", what, value);
    std::abort();
}

void Check(bool ok, const char* what, int32_t value = 0) {
    if (!ok) Violation(what, value);
}

// FNV-1a over everything a session hands back to the host (and its trace).
uint64_t g_digest = 0;
uint64_t g_lastDigest = 0;  // of the last whole session, for the replay
long g_traceLines = 0;
void Digest(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t k = 0; k < size; ++k) g_digest = (g_digest ^ p[k]) * 1099511628211ull;
}

// SCANBAND_FUZZ_VERBOSE=1 prints every call, to read a finding.
bool Verbose() {
    static const bool verbose = std::getenv("SCANBAND_FUZZ_VERBOSE") != nullptr;
    return verbose;
}

void Show(const char* what, const ImageInfo& i, int32_t rc) {
    if (!Verbose()) return;
    std::fprintf(stderr,
                 "%s rc=%d dpi %d/%d method %d in %d out %d kind %d depth %d %dx%d pitch %d row %d\n",
                 what, rc, i.lXResolution, i.lYResolution, i.lTransferMethod, i.lInputBufferSize,
                 i.lOutputBufferSize, i.lBlockKind, i.lDepth, i.lWidthPixels, i.lHeightPixels,
                 i.lPaddedWidthBytes, i.lTempWidthBytes);
}

void Show(const ImageParam& p, int32_t rc) {
    if (!Verbose()) return;
    std::fprintf(stderr,
                 "SetParameter rc=%d dpi %d/%d depth %d mirror %d contrast %d brightness %d %dx%d "
                 "pattern %d\n",
                 rc, p.lXResolution, p.lYResolution, p.lDepth, p.lMirror, p.lContrast, p.lBrightness,
                 p.lWidthPixels, p.lHeightPixels, p.lPatternMode);
}

void TraceSink(const char* message, void*) {
    // Every message must be a terminated text that fits the trace buffer.
    const size_t n = std::strlen(message);
    Check(n < 200, "trace message too long");
    Digest(message, n);
    ++g_traceLines;
    if (Verbose()) std::fprintf(stderr, "  %s\n", message);
}

// A heap buffer of exactly `size` bytes (none for 0: a distinct pointer
// that may not be touched).
struct HostBuffer {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
    void Allocate(size_t n) {
        bytes.reset(new uint8_t[n]);
        size = n;
    }
    uint8_t* get() { return bytes.get(); }
    std::vector<uint8_t> Snapshot() const {
        return std::vector<uint8_t>(bytes.get(), bytes.get() + size);
    }
    bool Equals(const std::vector<uint8_t>& s) const {
        return s.size() == size && (size == 0 || std::memcmp(s.data(), bytes.get(), size) == 0);
    }
};

class Session {
public:
    explicit Session(Reader& r) : r_(r) {}

    void Run() {
        fault::Reset();
        fault::LimitBufferSize(kMaxLibraryBuffer);
        fault::SetObserver(&Session::Spend, this);
        const long long heldBefore = fault::BytesHeld();
        Initialize(r_.U8());
        ReadPage();
        ApplySetParameter(false);
        for (int op = 0; op < kMaxOps && !r_.Empty() && spent_ < kSessionBudget; ++op) {
            const uint8_t code = r_.U8() % scanband_fuzz::kOpCount;
            switch (code) {
                case scanband_fuzz::kOpPageEnd: PageEnd(); break;
                case scanband_fuzz::kOpSetParameter: {
                    const bool null = r_.U8() == 0xEE;
                    if (!null) ReadPage();
                    ApplySetParameter(null);
                    break;
                }
                case scanband_fuzz::kOpDeleteMemory:
                    Check(DeleteMemory() == 0, "DeleteMemory result");
                    // Rows a page holds survive it; they go with the page.
                    Check(optionsActive_ || fault::BuffersHeld() == 0, "buffer held after DeleteMemory");
                    mayHold_ = optionsActive_;
                    break;
                case scanband_fuzz::kOpInitialize: Initialize(r_.U8()); break;
                case scanband_fuzz::kOpFailAlloc:
                    faultAt_ = fault::AllocationCount() + (r_.U8() % 48) + 1;
                    fault::FailAllocation(faultAt_ - fault::AllocationCount());
                    break;
                case scanband_fuzz::kOpHostile: Hostile(r_.U8() % 4); break;
                case scanband_fuzz::kOpOptions: Options(); break;
                default: DataCall(); break;
            }
            if (Verbose()) {
                std::fprintf(stderr, "  (op %d: %ld buffers held, %lld bytes spent, %.3f s)\n", code,
                             fault::BuffersHeld(), spent_, static_cast<double>(std::clock()) / CLOCKS_PER_SEC);
            }
        }
        fault::FailAllocation(0);
        Check(TerminateDll() == 0, "TerminateDll result");
        Check(fault::BytesHeld() == heldBefore && fault::BuffersHeld() == 0,
              "memory held after TerminateDll");
        SetTraceSink(nullptr, nullptr);
        fault::LimitBufferSize(0);
        fault::SetObserver(nullptr, nullptr);
    }

private:
    static void Spend(long, int32_t size, void* self) {
        Session* session = static_cast<Session*>(self);
        if (size > 0) session->spent_ += size;
        // Refused by the limit: the call fails as for want of memory.
        if (size > kMaxLibraryBuffer) session->overLimit_ = true;
    }

    // What the library says of a call, asked as a host asks before it: the
    // answer must leave no trace.
    scanband_host::BlockSizes Ask(const ImageInfo& info) {
        const long lines = g_traceLines;
        const scanband_host::BlockSizes asked = scanband_host::AskBlockSizes(info);
        Show("QueryBlockSizes", info, asked.rc);
        if (Verbose()) {
            std::fprintf(stderr, "  asked: buffer %lld rows %d bytes %d\n", static_cast<long long>(asked.bufferBytes),
                         asked.rows, asked.bytes);
        }
        Check(g_traceLines == lines, "QueryBlockSizes traced");
        Check(handler_ || asked.rc == E_FAIL, "QueryBlockSizes without a handler", asked.rc);
        Check(asked.rc == 0 || asked.rc == E_FAIL, "QueryBlockSizes result", asked.rc);
        return asked;
    }

    // True when the armed allocation failure fell within the last call.
    bool FaultFired(long countBefore) {
        if (faultAt_ == 0) return false;
        const long now = fault::AllocationCount();
        if (now < faultAt_) return false;
        const bool fired = countBefore < faultAt_;
        faultAt_ = 0;
        return fired;
    }

    void Initialize(uint8_t trace) {
        const long before = fault::AllocationCount();
        // Verbose, every session shows its trace.
        const bool traced = (trace & 1) || Verbose();
        if (traced) SetTraceSink(&TraceSink, nullptr);
        const int32_t rc = InitializeDll(traced ? 1 : 0);
        const bool fired = FaultFired(before);
        if (fired) {
            Check(rc == E_OUTOFMEMORY, "InitializeDll under a failed allocation", rc);
            handler_ = false;
        } else {
            Check(rc == 0, "InitializeDll result", rc);
            handler_ = true;
        }
        // A new handler has no page: it processes nothing, and its options
        // are the defaults.
        healthy_ = false;
        optionsAsked_ = false;
        threadsAsked_ = false;
        optionsActive_ = false;
        mayHold_ = false;
        Check(fault::BuffersHeld() == 0, "buffer held after InitializeDll");
    }

    void ReadPage() {
        ImageParam& p = page_;
        std::memset(&p, 0, sizeof p);
        p.lXResolution = r_.Sel(scanband_fuzz::kRes);
        const uint8_t y = r_.U8();
        p.lYResolution = y == 255 ? r_.I32() : y == 0 ? p.lXResolution
                                              : scanband_fuzz::kRes[y % scanband_fuzz::Count(scanband_fuzz::kRes)];
        p.lDepth = r_.Sel(scanband_fuzz::kDepth);
        p.lCompression = r_.U8();
        p.lMirror = r_.U8();
        p.lContrast = r_.Sel(scanband_fuzz::kTone);
        p.lBrightness = r_.Sel(scanband_fuzz::kTone);
        p.lWidthPixels = r_.Dim();
        p.lHeightPixels = r_.Dim();
        p.lPatternMode = r_.Sel(scanband_fuzz::kPattern);
        const uint8_t reserved = r_.U8();
        p.lReserved16 = p.lReserved24 = p.lReserved44 = p.lReserved48 = p.lReserved52 =
            p.lReserved60 = static_cast<int32_t>(reserved * 0x01010101u);
        nullPageBuffer_ = r_.U8() == 1;
    }

    bool BottomUp() const { return (page_.lMirror & SCANBAND_MIRROR_BOTTOM_UP) != 0; }

    void ApplySetParameter(bool nullRecord) {
        const long before = fault::AllocationCount();
        uint8_t* buffer = nullptr;
        // A refused SetParameter keeps the previous page's buffer, so that
        // one stays alive.
        if (!nullRecord) {
            pageBuffer_.bytes.reset();
            pageBuffer_.size = 0;
        }
        if (!nullRecord && !nullPageBuffer_) {
            // Only bottom-up pages have a page buffer; a top-down page gets
            // one of no bytes, which the library must never touch.
            const int64_t n = BottomUp() ? scanband_host::PageBufferBytes(page_) : 0;
            if (n <= kMaxPageBuffer) {
                pageBuffer_.Allocate(static_cast<size_t>(n));
                std::memset(pageBuffer_.get(), 0xA5, pageBuffer_.size);
                buffer = pageBuffer_.get();
            }
        }
        const int32_t rc = SetParameter(nullRecord ? nullptr : &page_, buffer);
        FaultFired(before);
        Show(page_, rc);
        if (!handler_) {
            Check(rc == E_FAIL, "SetParameter without a handler", rc);
            return;
        }
        if (nullRecord) {
            Check(rc == E_INVALIDARG, "SetParameter with a null record", rc);
            healthy_ = false;
        } else {
            Check(rc == 0, "SetParameter result", rc);
            healthy_ = true;
            optionsActive_ = optionsAsked_;
            // Threads keep their scratch from call to call, until DeleteMemory.
            mayHold_ = mayHold_ || optionsActive_ || threadsAsked_;
        }
        // A page with options keeps its output buffer for the next until
        // DeleteMemory, and its held rows until a page replaces it.
        Check(fault::BuffersHeld() == 0 || mayHold_, "buffer held after SetParameter");
    }

    int32_t BlockResolution() {
        const uint8_t b = r_.U8();
        const int64_t x = page_.lXResolution;
        auto fit = [](int64_t v) {
            return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
        };
        if (b == 255) return r_.I32();
        switch (b % 8) {
            case 3: return fit(x * 2);
            case 4: return fit(x / 2);
            case 5: return fit(x / 3 * 2);
            case 6: return fit(x / 2 * 3);
            case 7: return r_.Sel(scanband_fuzz::kRes);
            default: return fit(x);
        }
    }

    void ReadBlock(ImageInfo& i) {
        std::memset(&i, 0, sizeof i);
        i.lXResolution = BlockResolution();
        const uint8_t y = r_.U8();
        i.lYResolution = y == 255 ? r_.I32() : y == 0 ? i.lXResolution
                                              : scanband_fuzz::kRes[y % scanband_fuzz::Count(scanband_fuzz::kRes)];
        i.lTransferMethod = r_.Sel(scanband_fuzz::kMethod);
        const uint8_t kind = r_.U8();
        i.lBlockKind = kind == 255 ? r_.I32() : kind == 5 ? 5 : 0;
        const uint8_t d = r_.U8();
        switch (d % 6) {
            case 2: i.lDepth = 8; break;
            case 3: i.lDepth = 24; break;
            case 4: i.lDepth = 1; break;
            case 5: i.lDepth = r_.Sel(scanband_fuzz::kDepth); break;
            default: i.lDepth = page_.lDepth; break;
        }
        const uint8_t w = r_.U8();
        switch (w % 4) {
            case 2: i.lWidthPixels = page_.lWidthPixels; break;
            case 3: i.lWidthPixels = r_.Dim(); break;
            default:
                // The width a scanner delivers for this page at the block's
                // resolution.
                if (page_.lXResolution > 0 && i.lXResolution > 0) {
                    const int64_t w = static_cast<int64_t>(page_.lWidthPixels) * i.lXResolution /
                                      page_.lXResolution;
                    i.lWidthPixels = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(w, INT32_MIN), INT32_MAX));
                } else {
                    i.lWidthPixels = page_.lWidthPixels;
                }
                break;
        }
        i.lHeightPixels = r_.Dim();
        int64_t row = 0;
        const bool hasRow = scanband_host::RowBytes(i.lWidthPixels, i.lDepth, &row) && row > 0;
        const int64_t whole = hasRow ? row * i.lHeightPixels : 0;
        const uint8_t m = r_.U8();
        int64_t in = whole;
        switch (m % 6) {
            case 3: in = hasRow ? r_.U16() % row : 0; break;
            case 4: in = r_.Dim(); break;
            case 5: in = whole + static_cast<int8_t>(r_.U8()); break;
            default: break;
        }
        i.lInputBufferSize = in >= INT32_MIN && in <= INT32_MAX ? static_cast<int32_t>(in) : INT32_MAX;
        const int32_t garbage = static_cast<int32_t>(r_.U8() * 0x01010101u);
        i.lOutputBufferSize = garbage;
        i.lPaddedWidthBytes = garbage;
        i.lTempWidthBytes = garbage;
    }

    void DataCall() {
        ImageInfo info;
        ReadBlock(info);
        const scanband_host::BlockSizes asked = Ask(info);
        const int64_t need = asked.bufferBytes;
        if (need > kMaxHostBlock) return;
        HostBuffer block;
        block.Allocate(static_cast<size_t>(need));
        // A page-end call reads no block: the host has none to fill.
        const size_t given = info.lInputBufferSize > 0 && info.lBlockKind != SCANBAND_BLOCK_PAGE_END
                                 ? static_cast<size_t>(info.lInputBufferSize)
                                 : 0;
        const size_t got = r_.Bytes(block.get(), given);
        for (size_t k = got; k < block.size; ++k) block.get()[k] = static_cast<uint8_t>(k * 31 + 7);

        const bool file = info.lTransferMethod == SCANBAND_TRANSFER_FILE ||
                          info.lTransferMethod == SCANBAND_TRANSFER_FILE_ALT;
        const bool callback = info.lTransferMethod == SCANBAND_TRANSFER_CALLBACK ||
                              info.lTransferMethod == SCANBAND_TRANSFER_CALLBACK_ALT;
        std::unique_ptr<BITMAPFILEHEADER> fh;
        std::unique_ptr<BITMAPINFOHEADER> ih;
        if (file) {
            fh.reset(new BITMAPFILEHEADER);
            ih.reset(new BITMAPINFOHEADER);
            std::memset(fh.get(), 0x5A, sizeof *fh);
            std::memset(ih.get(), 0x5A, sizeof *ih);
        }
        Call(info, block, fh.get(), ih.get(), file, callback, asked);
    }

    void Call(ImageInfo& info, HostBuffer& block, BITMAPFILEHEADER* fh, BITMAPINFOHEADER* ih,
              bool file, bool callback, const scanband_host::BlockSizes& asked) {
        const ImageInfo before = info;
        const std::vector<uint8_t> blockBefore = block.Snapshot();
        const std::vector<uint8_t> pageBefore = pageBuffer_.Snapshot();
        BITMAPFILEHEADER fhBefore{};
        BITMAPINFOHEADER ihBefore{};
        if (fh) fhBefore = *fh;
        if (ih) ihBefore = *ih;
        const bool pageEnd = info.lBlockKind == SCANBAND_BLOCK_PAGE_END;
        const long count = fault::AllocationCount();

        Show("ProcessImage  in", info, 0);
        overLimit_ = false;
        const int32_t rc = ProcessImage(&info, block.get(), fh, ih);
        const bool fired = FaultFired(count);
        const bool shortOfMemory = fired || overLimit_;
        Show("ProcessImage out", info, rc);
        // A page with options may hold source rows from call to call.
        Check(mayHold_ || fault::BuffersHeld() == 0, "working buffer held after ProcessImage");
        Digest(&rc, sizeof rc);
        Digest(&info, sizeof info);
        Digest(block.get(), block.size);
        Digest(pageBuffer_.get(), pageBuffer_.size);
        if (fh) Digest(fh, sizeof *fh);
        if (ih) Digest(ih, sizeof *ih);

        auto unchanged = [&]() {
            return std::memcmp(&info, &before, sizeof info) == 0 && block.Equals(blockBefore) &&
                   pageBuffer_.Equals(pageBefore) && (!fh || std::memcmp(fh, &fhBefore, sizeof *fh) == 0) &&
                   (!ih || std::memcmp(ih, &ihBefore, sizeof *ih) == 0);
        };
        if (!handler_) {
            Check(rc == E_FAIL && unchanged(), "ProcessImage without a handler", rc);
            return;
        }
        if (!healthy_) {
            Check(rc == 0 && unchanged(), "ProcessImage on a failed page", rc);
            return;
        }
        if (pageEnd && !optionsActive_) {
            Check(rc == 0, "page-end call result", rc);
            Check(block.Equals(blockBefore) && pageBuffer_.Equals(pageBefore), "page-end call wrote data");
            Check(scanband_host::AsAsked(asked, info), "page-end record differs from QueryBlockSizes",
                  info.lHeightPixels);
            return;
        }
        // A page-end call of a page with options may hand over the rows
        // still held, as a data call does.
        Check(rc == 0 || rc == 1 || rc == E_FAIL, "ProcessImage result", rc);
        // What a call makes costs as much as what it allocates: a page that
        // reuses its buffers from call to call still spends the budget, and
        // so does each row (a row of a pixel or two costs its own setting up).
        if (rc >= 0) Made(info);
        if (fired) Check(rc == E_FAIL, "a failed allocation did not fail the block", rc);
        if (rc < 0) {
            Check(unchanged(), "a failed block wrote to the host");
            Check(shortOfMemory || asked.rc == E_FAIL, "a block QueryBlockSizes accepted was refused", asked.rc);
            healthy_ = false;
            return;
        }
        Check(rc == 0 || (info.lDepth != 1 && info.lDepth != 8 && info.lDepth != 24),
              "result 1 for a supported depth", info.lDepth);
        Check(asked.rc == 0, "a block QueryBlockSizes refused was processed", before.lDepth);
        Check(scanband_host::AsAsked(asked, info), "the call's rows or bytes differ from QueryBlockSizes",
              info.lOutputBufferSize);
        // A page-end call returns the page's record whatever its method.
        if (!file && !callback && !pageEnd) {
            Check(unchanged(), "a block of an unknown transfer method was delivered");
        }
        if (callback && BottomUp()) {
            Check(block.Equals(blockBefore), "a bottom-up callback block wrote the block buffer");
        }
    }

    void PageEnd() {
        ImageInfo info;
        std::memset(&info, 0x3C, sizeof info);
        info.lBlockKind = SCANBAND_BLOCK_PAGE_END;
        const bool withBlock = (r_.U8() & 1) == 0;
        // The record's other fields are garbage, or name a transfer method.
        const uint8_t method = r_.U8();
        if (method != 0) info.lTransferMethod = scanband_fuzz::kMethod[(method - 1) % scanband_fuzz::Count(scanband_fuzz::kMethod)];
        const bool file = info.lTransferMethod == SCANBAND_TRANSFER_FILE ||
                          info.lTransferMethod == SCANBAND_TRANSFER_FILE_ALT;
        const scanband_host::BlockSizes asked = Ask(info);
        if (asked.bufferBytes > kMaxHostBlock) return;
        HostBuffer block;
        block.Allocate(withBlock ? static_cast<size_t>(asked.bufferBytes) : 0);
        std::memset(block.get(), 0x11, block.size);
        const std::vector<uint8_t> blockBefore = block.Snapshot();
        std::unique_ptr<BITMAPFILEHEADER> fh;
        std::unique_ptr<BITMAPINFOHEADER> ih;
        if (file && withBlock) {
            fh.reset(new BITMAPFILEHEADER);
            ih.reset(new BITMAPINFOHEADER);
        }
        const ImageInfo before = info;
        const std::vector<uint8_t> pageBefore = pageBuffer_.Snapshot();
        const long count = fault::AllocationCount();
        overLimit_ = false;
        const int32_t rc = ProcessImage(&info, withBlock ? block.get() : nullptr, fh.get(), ih.get());
        const bool shortOfMemory = FaultFired(count) || overLimit_;
        Check(mayHold_ || fault::BuffersHeld() == 0, "working buffer held after the page-end call");
        Digest(&rc, sizeof rc);
        Digest(&info, sizeof info);
        Digest(block.get(), block.size);
        Digest(pageBuffer_.get(), pageBuffer_.size);
        const bool wroteNothing = std::memcmp(&info, &before, sizeof info) == 0 && block.Equals(blockBefore) &&
                                  pageBuffer_.Equals(pageBefore);
        if (!handler_) {
            Check(rc == E_FAIL && wroteNothing, "page-end call without a handler", rc);
            return;
        }
        if (!healthy_) {
            Check(rc == 0 && wroteNothing, "page-end call of a failed page", rc);
            return;
        }
        if (!optionsActive_) {
            Check(rc == 0, "page-end call result", rc);
            Check(block.Equals(blockBefore) && pageBuffer_.Equals(pageBefore), "page-end call wrote data");
            Check(scanband_host::AsAsked(asked, info), "page-end record differs from QueryBlockSizes",
                  info.lHeightPixels);
            return;
        }
        // Rows still held go to the host's block, or to the page buffer of a
        // bottom-up callback page; without a block or headers to take them
        // the call is refused.
        Check(rc == 0 || rc == E_FAIL || rc == E_INVALIDARG, "page-end call result", rc);
        if (rc < 0) {
            Check(wroteNothing, "a failed page-end call wrote to the host");
            Check(rc == E_INVALIDARG || shortOfMemory || asked.rc == E_FAIL,
                  "a page-end call QueryBlockSizes accepted failed", rc);
            healthy_ = false;
            return;
        }
        Check(scanband_host::AsAsked(asked, info), "page-end record differs from QueryBlockSizes",
              info.lHeightPixels);
        Made(info);
    }

    void Made(const ImageInfo& info) {
        if (info.lOutputBufferSize > 0) spent_ += info.lOutputBufferSize;
        if (info.lHeightPixels > 0) spent_ += 256ll * info.lHeightPixels;
    }

    // SetPageOptions with a record of the right or a wrong form; the options
    // apply from the next SetParameter.
    void Options() {
        const uint8_t flags = r_.U8();
        const uint8_t binarization = r_.U8();
        const uint8_t level = r_.U8();
        const uint8_t threads = r_.U8();
        const uint8_t form = r_.U8();
        ScanbandPageOptions o;
        std::memset(&o, 0, sizeof o);
        o.lSize = form % 8 == 1 ? 20 : form % 8 == 2 ? 28 : static_cast<int32_t>(sizeof o);
        o.lFlags = (flags & 1 ? SCANBAND_OPTION_SEAMLESS : 0) | (flags & 0x80 ? 0x100 : 0);
        // 0 to 2 as they come, 3 (the automatic level) and an unknown -1
        // from the rest.
        o.lBinarization = binarization % 4 != 3 ? binarization % 4 : binarization & 4 ? SCANBAND_BINARIZE_AUTOMATIC : -1;
        o.lThresholdLevel = level;
        // A few threads, or a count out of range: many more threads than
        // the machine's cores make a sanitized build crawl.
        o.lThreads = threads >= 248 ? 64 + (threads - 247) : threads % 5;
        o.lReserved = form % 8 == 3 ? 1 : 0;
        const bool null = flags == 0xEE;
        const bool valid = null || (o.lSize == static_cast<int32_t>(sizeof o) && (o.lFlags & ~SCANBAND_OPTION_SEAMLESS) == 0 &&
                                    o.lBinarization >= 0 && o.lThreads <= 64 && o.lReserved == 0);
        const int32_t rc = SetPageOptions(null ? nullptr : &o);
        Digest(&rc, sizeof rc);
        Check(mayHold_ || fault::BuffersHeld() == 0, "buffer held after SetPageOptions");
        if (!handler_) {
            Check(rc == E_FAIL, "SetPageOptions without a handler", rc);
            return;
        }
        Check(rc == (valid ? 0 : E_INVALIDARG), "SetPageOptions result", rc);
        if (valid) {
            optionsAsked_ = !null && (o.lFlags != 0 || o.lBinarization != 0 || o.lThresholdLevel != 0);
            threadsAsked_ = !null && o.lThreads > 1;
        }
    }

    void Hostile(uint8_t kind) {
        switch (kind) {
            case 0: {
                const int32_t rc = ProcessImage(nullptr, nullptr, nullptr, nullptr);
                Check(rc == (handler_ ? E_INVALIDARG : E_FAIL), "ProcessImage with a null record", rc);
                if (handler_) healthy_ = false;
                break;
            }
            case 1:
            case 2: {
                // A data call without a block, or a file transfer without
                // its header destinations.
                ImageInfo info;
                ReadBlock(info);
                info.lBlockKind = 0;
                if (kind == 2) info.lTransferMethod = SCANBAND_TRANSFER_FILE;
                const int64_t need = Ask(info).bufferBytes;
                if (need > kMaxHostBlock) return;
                HostBuffer block;
                block.Allocate(static_cast<size_t>(need));
                std::memset(block.get(), 0x77, block.size);
                const ImageInfo before = info;
                const std::vector<uint8_t> blockBefore = block.Snapshot();
                const int32_t rc = ProcessImage(&info, kind == 1 ? nullptr : block.get(), nullptr, nullptr);
                Check(mayHold_ || fault::BuffersHeld() == 0, "working buffer held after a refused call");
                Check(std::memcmp(&info, &before, sizeof info) == 0 && block.Equals(blockBefore),
                      "a refused call wrote to the host");
                if (!handler_) {
                    Check(rc == E_FAIL, "refused call without a handler", rc);
                } else if (healthy_) {
                    Check(rc == E_INVALIDARG, "a call without its buffers on a healthy page", rc);
                    healthy_ = false;
                } else {
                    Check(rc == 0, "a call without its buffers on a failed page", rc);
                }
                break;
            }
            default:
                // The handler goes away; every call is refused until a new one.
                Check(TerminateDll() == 0, "TerminateDll result");
                Check(fault::BuffersHeld() == 0, "buffer held after TerminateDll");
                handler_ = false;
                optionsAsked_ = false;
                threadsAsked_ = false;
                optionsActive_ = false;
                mayHold_ = false;
                Check(TerminateDll() == 0, "second TerminateDll result");
                Check(DeleteMemory() == 0, "DeleteMemory without a handler");
                Check(SetParameter(&page_, nullptr) == E_FAIL, "SetParameter without a handler");
                break;
        }
    }

    Reader& r_;
    ImageParam page_{};
    HostBuffer pageBuffer_;
    bool nullPageBuffer_ = false;
    bool handler_ = false;
    bool healthy_ = false;
    long faultAt_ = 0;
    long long spent_ = 0;
    bool overLimit_ = false;
    // Options asked for (taken up by the next SetParameter), and those of
    // the page: with them a page-end call may hand over rows.
    bool optionsAsked_ = false;
    bool optionsActive_ = false;
    bool threadsAsked_ = false;
    // Since a page with options: buffers may be held between calls.
    bool mayHold_ = false;
};

}  // namespace

// The session runs twice, the library's new buffers filled with 0x00 the
// first time and 0xFF the second: any difference in what the host got back
// means a result read bytes of a working buffer that nothing had written.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint64_t digests[2];
    for (int pass = 0; pass < 2; ++pass) {
        g_digest = 14695981039346656037ull;
        fault::FillNewBuffers(pass == 0 ? 0x00 : 0xFF);
        Reader reader(data, size);
        Session session(reader);
        session.Run();
        digests[pass] = g_digest;
    }
    fault::FillNewBuffers(-1);
    Check(digests[0] == digests[1], "a result depends on working memory nothing wrote");
    g_lastDigest = digests[0];
    return 0;
}

extern "C" uint64_t ScanbandLastSessionDigest() { return g_lastDigest; }
