// Every working buffer of the library comes from here, so that a test build
// can make any one allocation fail and prove that each site copes.
#pragma once

#include <cstdint>

namespace scanband {

// A buffer of `size` bytes, or null when the allocation fails or `size` is
// negative. Never throws.
uint8_t* AllocateBytes(int32_t size);
void FreeBytes(uint8_t* buffer);

// True when the next allocation of any kind may go ahead; counts it.
bool AllocationPermitted();

// Returns to the system the freed buffers kept for reuse by later blocks.
void ReleaseCachedBuffers();

#ifdef SCANBAND_FAULT_INJECTION
namespace fault {
// Makes the n-th allocation from now (1-based) fail; 0 switches it off.
void FailAllocation(long n);
// Allocations made (or refused) since the last Reset.
long AllocationCount();
// Bytes currently held through AllocateBytes.
long long BytesHeld();
void Reset();
}  // namespace fault
#endif

}  // namespace scanband
