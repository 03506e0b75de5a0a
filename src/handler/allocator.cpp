#include "handler/allocator.h"

#include <cstddef>
#include <new>
#ifdef SCANBAND_FAULT_INJECTION
#include <cstring>
#endif

namespace scanband {

#ifdef SCANBAND_FAULT_INJECTION
namespace {
long g_count = 0;
long g_failAt = 0;
long long g_held = 0;
}  // namespace

namespace fault {
void FailAllocation(long n) { g_failAt = n == 0 ? 0 : g_count + n; }
long AllocationCount() { return g_count; }
long long BytesHeld() { return g_held; }
void Reset() {
    g_count = 0;
    g_failAt = 0;
}
}  // namespace fault

bool AllocationPermitted() {
    ++g_count;
    return g_count != g_failAt;
}

// A size prefix lets the test build account for the bytes held.
uint8_t* AllocateBytes(int32_t size) {
    if (!AllocationPermitted() || size < 0) return nullptr;
    uint8_t* raw = new (std::nothrow) uint8_t[static_cast<size_t>(size) + 16];
    if (!raw) return nullptr;
    long long n = size;
    std::memcpy(raw, &n, sizeof n);
    g_held += n;
    return raw + 16;
}

void FreeBytes(uint8_t* buffer) {
    if (!buffer) return;
    uint8_t* raw = buffer - 16;
    long long n;
    std::memcpy(&n, raw, sizeof n);
    g_held -= n;
    delete[] raw;
}
#else
bool AllocationPermitted() { return true; }

uint8_t* AllocateBytes(int32_t size) {
    if (size < 0) return nullptr;
    return new (std::nothrow) uint8_t[static_cast<size_t>(size)];
}

void FreeBytes(uint8_t* buffer) { delete[] buffer; }
#endif

}  // namespace scanband
