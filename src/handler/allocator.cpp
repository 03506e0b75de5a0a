#include "handler/allocator.h"

#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifdef SCANBAND_FAULT_INJECTION
#include <unordered_map>
#endif

namespace scanband {

#ifdef SCANBAND_FAULT_INJECTION
namespace {
long g_count = 0;
long g_failAt = 0;
long long g_held = 0;
long long g_limit = 0;
int g_fill = -1;
fault::Observer g_observer = nullptr;
void* g_observerContext = nullptr;

// Sizes are kept beside the buffers rather than in a prefix, so that each
// buffer is exactly as large as asked and a sanitizer sees any access
// outside it, before it as well as after it.
std::unordered_map<const uint8_t*, int32_t>& Sizes() {
    static auto* sizes = new std::unordered_map<const uint8_t*, int32_t>();
    return *sizes;
}

bool Permit(int32_t size) {
    ++g_count;
    if (g_observer) g_observer(g_count, size, g_observerContext);
    return g_count != g_failAt;
}
}  // namespace

namespace fault {
void FailAllocation(long n) { g_failAt = n == 0 ? 0 : g_count + n; }
long AllocationCount() { return g_count; }
long long BytesHeld() { return g_held; }
long BuffersHeld() { return static_cast<long>(Sizes().size()); }
void Reset() {
    g_count = 0;
    g_failAt = 0;
}
void LimitBufferSize(long long bytes) { g_limit = bytes; }
void FillNewBuffers(int byte) { g_fill = byte; }
void SetObserver(Observer observer, void* context) {
    g_observer = observer;
    g_observerContext = context;
}
}  // namespace fault

// The test build keeps nothing for reuse: every buffer is its own
// allocation, so that each failure and each access is seen where it happens.
void ReleaseCachedBuffers() {}

bool AllocationPermitted() { return Permit(-1); }

uint8_t* AllocateBytes(int32_t size) {
    if (!Permit(size) || size < 0 || (g_limit > 0 && size > g_limit)) return nullptr;
    uint8_t* buffer = new (std::nothrow) uint8_t[static_cast<size_t>(size)];
    if (!buffer) return nullptr;
    try {
        Sizes().emplace(buffer, size);
    } catch (...) {
        delete[] buffer;
        return nullptr;
    }
    g_held += size;
    if (g_fill >= 0) std::memset(buffer, g_fill, static_cast<size_t>(size));
    return buffer;
}

void FreeBytes(uint8_t* buffer) {
    if (!buffer) return;
    auto& sizes = Sizes();
    auto it = sizes.find(buffer);
    if (it != sizes.end()) {
        g_held -= it->second;
        sizes.erase(it);
    }
    delete[] buffer;
}
#else
// The blocks of a page all ask for the same few buffer sizes, block after
// block. Fresh memory from the system costs a page fault every 4 KiB, more
// than the work done on it, and large blocks go straight back to the system
// when freed. So a few freed buffers are kept and handed out again; a
// capacity header in front of each buffer says how large it really is.
namespace {
constexpr size_t kHeader = 16;                  // keeps the buffer 16-byte aligned
constexpr size_t kSmallest = 64 * 1024;         // smaller ones are cheap anyway
constexpr size_t kMostKept = 256u * 1024 * 1024;
constexpr int kSlots = 8;

struct Kept {
    uint8_t* raw;
    size_t capacity;
};

std::mutex g_mutex;
Kept g_kept[kSlots];
size_t g_keptBytes = 0;

#if defined(__SANITIZE_ADDRESS__)
#define SCANBAND_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SCANBAND_ASAN 1
#endif
#endif

// Under AddressSanitizer a kept buffer stays poisoned, and a reused one is
// poisoned beyond the size asked for, so overruns are still caught.
void Poison(uint8_t* p, size_t n) {
#ifdef SCANBAND_ASAN
    __asan_poison_memory_region(p, n);
#else
    (void)p;
    (void)n;
#endif
}
void Unpoison(uint8_t* p, size_t n) {
#ifdef SCANBAND_ASAN
    __asan_unpoison_memory_region(p, n);
#else
    (void)p;
    (void)n;
#endif
}

// The capacity header is poisoned as well, so that an access just before a
// buffer is caught like one just after it.
size_t CapacityOf(uint8_t* raw) {
    Unpoison(raw, kHeader);
    size_t capacity;
    std::memcpy(&capacity, raw, sizeof capacity);
    Poison(raw, kHeader);
    return capacity;
}

struct ReleaseAtUnload {
    ~ReleaseAtUnload() { ReleaseCachedBuffers(); }
} g_releaseAtUnload;
}  // namespace

bool AllocationPermitted() { return true; }

uint8_t* AllocateBytes(int32_t size) {
    if (size < 0) return nullptr;
    const size_t want = static_cast<size_t>(size);
    uint8_t* raw = nullptr;
    if (want >= kSmallest) {
        std::lock_guard<std::mutex> lock(g_mutex);
        int best = -1;
        for (int i = 0; i < kSlots; ++i) {
            const size_t c = g_kept[i].capacity;
            // A kept buffer serves a request of at least half its size.
            if (g_kept[i].raw && c >= want && c / 2 <= want &&
                (best < 0 || c < g_kept[best].capacity)) {
                best = i;
            }
        }
        if (best >= 0) {
            raw = g_kept[best].raw;
            g_keptBytes -= g_kept[best].capacity;
            g_kept[best] = Kept{nullptr, 0};
        }
    }
    if (raw) {
        Unpoison(raw + kHeader, want);
        return raw + kHeader;
    }
    raw = new (std::nothrow) uint8_t[want + kHeader];
    if (!raw) return nullptr;
    std::memcpy(raw, &want, sizeof want);
    Poison(raw, kHeader);
    return raw + kHeader;
}

void FreeBytes(uint8_t* buffer) {
    if (!buffer) return;
    uint8_t* raw = buffer - kHeader;
    const size_t capacity = CapacityOf(raw);
    if (capacity >= kSmallest) {
        std::lock_guard<std::mutex> lock(g_mutex);
        int slot = -1;
        for (int i = 0; i < kSlots && slot < 0; ++i)
            if (!g_kept[i].raw) slot = i;
        if (slot < 0) {
            // Full: the smallest kept buffer makes room for a larger one.
            int smallest = 0;
            for (int i = 1; i < kSlots; ++i)
                if (g_kept[i].capacity < g_kept[smallest].capacity) smallest = i;
            if (g_kept[smallest].capacity < capacity) {
                g_keptBytes -= g_kept[smallest].capacity;
                Unpoison(g_kept[smallest].raw, kHeader + g_kept[smallest].capacity);
                delete[] g_kept[smallest].raw;
                g_kept[smallest] = Kept{nullptr, 0};
                slot = smallest;
            }
        }
        if (slot >= 0 && g_keptBytes + capacity <= kMostKept) {
            Poison(buffer, capacity);
            g_kept[slot] = Kept{raw, capacity};
            g_keptBytes += capacity;
            return;
        }
    }
    Unpoison(raw, kHeader + capacity);
    delete[] raw;
}

void ReleaseCachedBuffers() {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (Kept& k : g_kept) {
        if (k.raw) {
            Unpoison(k.raw, kHeader + k.capacity);
            delete[] k.raw;
        }
        k = Kept{nullptr, 0};
    }
    g_keptBytes = 0;
}
#endif

}  // namespace scanband
