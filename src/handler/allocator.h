// Every working buffer of the library comes from here, so that a test build
// can make any one allocation fail and prove that each site copes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace scanband {

// True when the next allocation of any kind may go ahead; counts it.
bool AllocationPermitted();

// True when a worker thread may be started (always, but in the test build
// where a test makes every start fail as a system out of threads does).
bool ThreadStartPermitted();

// A buffer of `size` bytes outside the numbered ones (storage that lasts a
// page, such as the rows a page carries from block to block), or null when
// the allocation fails or `size` is negative. Never throws.
uint8_t* AllocateBytes(int32_t size);
void FreeBytes(uint8_t* buffer);

// The storage behind one handler's numbered working buffers. A buffer lives
// for one operation, but the blocks of a page ask for the same sizes block
// after block, and memory fresh from the system costs a page fault every
// 4 KiB (more than the work done on it). So each number keeps its storage
// when its buffer is given back, and the next buffer of that number reuses
// it, grown when a block needs more and never shrunk; Release returns it
// all to the system. Under AddressSanitizer the storage beyond the buffer
// asked for is poisoned, as is all of it while no buffer holds it, so an
// access outside a buffer is caught as if it were its own allocation.
class BufferStore {
public:
    static constexpr int kNumbers = 14;  // buffers 1 to 14

    BufferStore() = default;
    ~BufferStore();
    BufferStore(const BufferStore&) = delete;
    BufferStore& operator=(const BufferStore&) = delete;

    // Buffer `number` of `size` bytes, or null when `size` is negative or
    // memory is short. A buffer of that number still held is given back
    // first. Never throws.
    uint8_t* Take(int number, int32_t size);
    // Gives buffer `number` back; its storage stays for the next one.
    void Give(int number);
    // Buffers `a` and `b`, both held, trade their storage (and sizes), so
    // that a result can change buffers without being copied. False, and
    // nothing changed, when either is not held.
    bool Swap(int a, int b);
    // Gives every buffer back and returns all storage to the system.
    void Release();
    // Bytes of storage kept, held or not.
    size_t StorageBytes() const;

private:
    struct Storage {
        uint8_t* bytes = nullptr;
        size_t capacity = 0;
        int32_t held = -1;  // size of the buffer that holds it, -1 for none
    };
    Storage m_storage[kNumbers];
};

#ifdef SCANBAND_FAULT_INJECTION
namespace fault {
// Makes the n-th allocation from now (1-based) fail; 0 switches it off.
// Every buffer taken counts as an allocation, whether or not its storage
// was kept from an earlier one.
void FailAllocation(long n);
// Allocations made (or refused) since the last Reset.
long AllocationCount();
// Bytes of the buffers currently held.
long long BytesHeld();
// Buffers currently held (a buffer of 0 bytes counts).
long BuffersHeld();
void Reset();
// Refuses every byte buffer larger than `bytes`, as a machine short of
// memory does; 0 lifts the limit. Reset does not lift it.
void LimitBufferSize(long long bytes);
// Fills every buffer taken with `byte` (0 to 255), so that a test can run
// the same work over two fillings and see whether any result depends on
// bytes the library never wrote; -1 leaves buffers as they come (storage
// kept from an earlier buffer holds that buffer's bytes).
void FillNewBuffers(int byte);
// Called at every counted allocation, before it is made or refused:
// `index` is its AllocationCount(), `size` its bytes (-1 for an object
// that is not a byte buffer, such as the handler itself). Null switches
// the observer off.
using Observer = void (*)(long index, int32_t size, void* context);
void SetObserver(Observer observer, void* context);
// Makes every worker thread start fail (true) or lets them start again.
// Reset does not change it.
void FailThreadStarts(bool fail);
}  // namespace fault
#endif

}  // namespace scanband
