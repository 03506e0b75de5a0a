#include "handler/allocator.h"

#include <cstring>
#include <new>
#include <utility>
#ifdef SCANBAND_FAULT_INJECTION
#include <atomic>
#include <unordered_map>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define SCANBAND_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SCANBAND_ASAN 1
#endif
#endif
#ifdef SCANBAND_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace scanband {

namespace {

void Poison(uint8_t* p, size_t n) {
#ifdef SCANBAND_ASAN
    if (n) __asan_poison_memory_region(p, n);
#else
    (void)p;
    (void)n;
#endif
}

void Unpoison(uint8_t* p, size_t n) {
#ifdef SCANBAND_ASAN
    if (n) __asan_unpoison_memory_region(p, n);
#else
    (void)p;
    (void)n;
#endif
}

// Storage grows by an eighth more than asked, so that blocks whose sizes
// differ by a row (a converted block has one row more or less every few
// blocks) do not grow it again each time.
size_t GrownCapacity(size_t want) { return want + want / 8; }

}  // namespace

#ifdef SCANBAND_FAULT_INJECTION
namespace {
long g_count = 0;
long g_failAt = 0;
long long g_held = 0;
long g_buffers = 0;
long long g_limit = 0;
int g_fill = -1;
fault::Observer g_observer = nullptr;
std::atomic<bool> g_failThreadStarts{false};
void* g_observerContext = nullptr;

bool Permit(int32_t size) {
    ++g_count;
    if (g_observer) g_observer(g_count, size, g_observerContext);
    return g_count != g_failAt;
}

// Sizes are kept beside the buffers rather than in a prefix, so that each
// buffer is exactly as large as asked and a sanitizer sees any access
// outside it, before it as well as after it.
std::unordered_map<const uint8_t*, int32_t>& Sizes() {
    static auto* sizes = new std::unordered_map<const uint8_t*, int32_t>();
    return *sizes;
}
}  // namespace

namespace fault {
void FailAllocation(long n) { g_failAt = n == 0 ? 0 : g_count + n; }
long AllocationCount() { return g_count; }
long long BytesHeld() { return g_held; }
long BuffersHeld() { return g_buffers; }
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
void FailThreadStarts(bool fail) { g_failThreadStarts.store(fail); }
}  // namespace fault

bool AllocationPermitted() { return Permit(-1); }
bool ThreadStartPermitted() { return !g_failThreadStarts.load(); }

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
    ++g_buffers;
    if (g_fill >= 0) std::memset(buffer, g_fill, static_cast<size_t>(size));
    return buffer;
}

void FreeBytes(uint8_t* buffer) {
    if (!buffer) return;
    auto& sizes = Sizes();
    auto it = sizes.find(buffer);
    if (it != sizes.end()) {
        g_held -= it->second;
        --g_buffers;
        sizes.erase(it);
    }
    delete[] buffer;
}
#else
bool AllocationPermitted() { return true; }
bool ThreadStartPermitted() { return true; }

uint8_t* AllocateBytes(int32_t size) {
    if (size < 0) return nullptr;
    return new (std::nothrow) uint8_t[static_cast<size_t>(size)];
}

void FreeBytes(uint8_t* buffer) { delete[] buffer; }
#endif

BufferStore::~BufferStore() { Release(); }

uint8_t* BufferStore::Take(int number, int32_t size) {
    if (number < 1 || number > kNumbers) return nullptr;
    Give(number);
#ifdef SCANBAND_FAULT_INJECTION
    if (!Permit(size) || (g_limit > 0 && size > g_limit)) return nullptr;
#endif
    if (size < 0) return nullptr;
    Storage& s = m_storage[number - 1];
    const size_t want = static_cast<size_t>(size);
    if (s.bytes == nullptr || s.capacity < want) {
        // The old storage goes first, so that the page never holds both.
        if (s.bytes) {
            Unpoison(s.bytes, s.capacity);
            delete[] s.bytes;
            s = Storage{};
        }
        size_t capacity = GrownCapacity(want);
        uint8_t* bytes = new (std::nothrow) uint8_t[capacity];
        if (bytes == nullptr && capacity > want) {
            capacity = want;
            bytes = new (std::nothrow) uint8_t[capacity];
        }
        if (bytes == nullptr) return nullptr;
        // Fresh storage is written once as it is made, so that the block
        // that grows it faults its pages in, not the later blocks that
        // reuse it (which may write less of it, or other buffers' storage
        // after two buffers traded theirs).
        std::memset(bytes, 0, want);
        s.bytes = bytes;
        s.capacity = capacity;
    }
    Unpoison(s.bytes, want);
    Poison(s.bytes + want, s.capacity - want);
    s.held = size;
#ifdef SCANBAND_FAULT_INJECTION
    g_held += size;
    ++g_buffers;
    if (g_fill >= 0) std::memset(s.bytes, g_fill, want);
#endif
    return s.bytes;
}

void BufferStore::Give(int number) {
    if (number < 1 || number > kNumbers) return;
    Storage& s = m_storage[number - 1];
    if (s.held < 0) return;
#ifdef SCANBAND_FAULT_INJECTION
    g_held -= s.held;
    --g_buffers;
#endif
    s.held = -1;
    Poison(s.bytes, s.capacity);
}

bool BufferStore::Swap(int a, int b) {
    if (a < 1 || a > kNumbers || b < 1 || b > kNumbers) return false;
    Storage& x = m_storage[a - 1];
    Storage& y = m_storage[b - 1];
    if (x.held < 0 || y.held < 0) return false;
    std::swap(x, y);
    return true;
}

void BufferStore::Release() {
    for (int n = 1; n <= kNumbers; ++n) {
        Give(n);
        Storage& s = m_storage[n - 1];
        if (s.bytes) {
            Unpoison(s.bytes, s.capacity);
            delete[] s.bytes;
        }
        s = Storage{};
    }
}

size_t BufferStore::StorageBytes() const {
    size_t total = 0;
    for (const Storage& s : m_storage) total += s.capacity;
    return total;
}

}  // namespace scanband
