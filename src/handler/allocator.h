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
// Buffers currently held through AllocateBytes (a buffer of 0 bytes counts).
long BuffersHeld();
void Reset();
// Refuses every byte buffer larger than `bytes`, as a machine short of
// memory does; 0 lifts the limit. Reset does not lift it.
void LimitBufferSize(long long bytes);
// Fills every new byte buffer with `byte` (0 to 255), so that a test can
// run the same work over two fillings and see whether any result depends
// on bytes the library never wrote; -1 leaves new buffers as they come.
void FillNewBuffers(int byte);
// Called at every counted allocation, before it is made or refused:
// `index` is its AllocationCount(), `size` its bytes (-1 for an object
// that is not a byte buffer, such as the handler itself). Null switches
// the observer off.
using Observer = void (*)(long index, int32_t size, void* context);
void SetObserver(Observer observer, void* context);
}  // namespace fault
#endif

}  // namespace scanband
