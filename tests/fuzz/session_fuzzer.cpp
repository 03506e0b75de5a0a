// Fuzz target: reads its input as a host session (session_format.h) and
// drives the exports as a driver would, with host buffers exactly as large
// as the host contract requires (host_contract.h), each its own heap
// allocation so that the address sanitizer sees any access beyond it.
//
// Besides the sanitizers it checks what a host relies on after every call:
// the result is one the call can give; a failed call wrote nothing; a
// failed page processes nothing until the next SetParameter; a delivered
// block has exactly the predicted size; an allocation that fails inside a
// block fails that block; no working buffer outlives a call; nothing is
// held once the handler is gone.
#include <algorithm>
#include <cstdio>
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
                    Check(fault::BuffersHeld() == 0, "buffer held after DeleteMemory");
                    break;
                case scanband_fuzz::kOpInitialize: Initialize(r_.U8()); break;
                case scanband_fuzz::kOpFailAlloc:
                    faultAt_ = fault::AllocationCount() + (r_.U8() % 48) + 1;
                    fault::FailAllocation(faultAt_ - fault::AllocationCount());
                    break;
                case scanband_fuzz::kOpHostile: Hostile(r_.U8() % 4); break;
                default: DataCall(); break;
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
        if (size > 0) static_cast<Session*>(self)->spent_ += size;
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
        if (trace & 1) SetTraceSink(&TraceSink, nullptr);
        const int32_t rc = InitializeDll(trace & 1);
        const bool fired = FaultFired(before);
        if (fired) {
            Check(rc == E_OUTOFMEMORY, "InitializeDll under a failed allocation", rc);
            handler_ = false;
        } else {
            Check(rc == 0, "InitializeDll result", rc);
            handler_ = true;
        }
        // A new handler has no page: it processes nothing.
        healthy_ = false;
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
        }
        Check(fault::BuffersHeld() == 0, "buffer held after SetParameter");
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
        const int64_t predicted = scanband_host::ProcessedBlockBytes(page_, info);
        const int64_t need = scanband_host::BlockBufferBytes(page_, info);
        if (need > kMaxHostBlock) return;
        HostBuffer block;
        block.Allocate(static_cast<size_t>(need));
        const size_t given = info.lInputBufferSize > 0 ? static_cast<size_t>(info.lInputBufferSize) : 0;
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
        Call(info, block, fh.get(), ih.get(), file, callback, predicted);
    }

    void Call(ImageInfo& info, HostBuffer& block, BITMAPFILEHEADER* fh, BITMAPINFOHEADER* ih,
              bool file, bool callback, int64_t predicted) {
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
        const int32_t rc = ProcessImage(&info, block.get(), fh, ih);
        const bool fired = FaultFired(count);
        Show("ProcessImage out", info, rc);
        Check(fault::BuffersHeld() == 0, "working buffer held after ProcessImage");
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
        if (pageEnd) {
            Check(rc == 0, "page-end call result", rc);
            Check(block.Equals(blockBefore) && pageBuffer_.Equals(pageBefore), "page-end call wrote data");
            return;
        }
        Check(rc == 0 || rc == 1 || rc == E_FAIL, "ProcessImage result", rc);
        if (fired) Check(rc == E_FAIL, "a failed allocation did not fail the block", rc);
        if (rc < 0) {
            Check(unchanged(), "a failed block wrote to the host");
            healthy_ = false;
            return;
        }
        Check(rc == 0 || (info.lDepth != 1 && info.lDepth != 8 && info.lDepth != 24),
              "result 1 for a supported depth", info.lDepth);
        Check(predicted >= 0, "a block the host cannot size was processed", before.lDepth);
        if (file || callback) {
            Check(info.lOutputBufferSize == predicted, "processed size differs from the host's sizing",
                  info.lOutputBufferSize);
        } else {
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
        r_.U8();
        HostBuffer block;
        block.Allocate(withBlock ? 16 : 0);
        std::memset(block.get(), 0x11, block.size);
        const ImageInfo before = info;
        const std::vector<uint8_t> pageBefore = pageBuffer_.Snapshot();
        const int32_t rc = ProcessImage(&info, withBlock ? block.get() : nullptr, nullptr, nullptr);
        Check(fault::BuffersHeld() == 0, "working buffer held after the page-end call");
        Digest(&rc, sizeof rc);
        Digest(&info, sizeof info);
        Check(pageBuffer_.Equals(pageBefore), "page-end call wrote the page buffer");
        if (!handler_) {
            Check(rc == E_FAIL, "page-end call without a handler", rc);
            return;
        }
        Check(rc == 0, "page-end call result", rc);
        if (!healthy_) Check(std::memcmp(&info, &before, sizeof info) == 0, "page-end call of a failed page wrote the record");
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
                const int64_t need = scanband_host::BlockBufferBytes(page_, info);
                if (need > kMaxHostBlock) return;
                HostBuffer block;
                block.Allocate(static_cast<size_t>(need));
                std::memset(block.get(), 0x77, block.size);
                const ImageInfo before = info;
                const std::vector<uint8_t> blockBefore = block.Snapshot();
                const int32_t rc = ProcessImage(&info, kind == 1 ? nullptr : block.get(), nullptr, nullptr);
                Check(fault::BuffersHeld() == 0, "working buffer held after a refused call");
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
    return 0;
}
