// The storage behind the numbered buffers: kept from block to block, grown
// and never shrunk, given back to the system on DeleteMemory; still seen by
// the fault hook and the address sanitizer buffer by buffer.
#include <gtest/gtest.h>

#include <vector>

#include "support/trace_capture.h"

#if defined(__SANITIZE_ADDRESS__)
#define SCANBAND_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SCANBAND_TEST_ASAN 1
#endif
#endif
#ifdef SCANBAND_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

using scanband_test::HandlerTest;

namespace {

namespace fault = scanband::fault;

TEST(BufferStore, KeepsStorageGrowsItAndGivesItBack) {
    scanband::BufferStore store;
    uint8_t* first = store.Take(13, 1000);
    ASSERT_NE(first, nullptr);
    const size_t kept = store.StorageBytes();
    EXPECT_GE(kept, 1000u);
    store.Give(13);
    EXPECT_EQ(store.StorageBytes(), kept) << "storage freed with its buffer";
    // A smaller buffer of the same number reuses the storage.
    EXPECT_EQ(store.Take(13, 600), first);
#ifdef SCANBAND_TEST_ASAN
    // Beyond the size asked for, the storage is out of bounds.
    EXPECT_FALSE(__asan_address_is_poisoned(first + 599));
    EXPECT_TRUE(__asan_address_is_poisoned(first + 600));
    store.Give(13);
    EXPECT_TRUE(__asan_address_is_poisoned(first)) << "a given-back buffer stays readable";
#endif
    // Other numbers have storage of their own; a larger buffer grows it.
    uint8_t* other = store.Take(2, 10);
    EXPECT_NE(other, first);
    uint8_t* grown = store.Take(13, 100000);
    ASSERT_NE(grown, nullptr);
    EXPECT_GE(store.StorageBytes(), 100010u);
    EXPECT_EQ(store.Take(13, -1), nullptr);
    store.Release();
    EXPECT_EQ(store.StorageBytes(), 0u);
}

TEST(BufferStore, TwoHeldBuffersTradeTheirStorage) {
    fault::Reset();
    scanband::BufferStore store;
    uint8_t* one = store.Take(1, 100);
    uint8_t* thirteen = store.Take(13, 300);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(thirteen, nullptr);
    EXPECT_FALSE(store.Swap(1, 2)) << "buffer 2 is not held";
    ASSERT_TRUE(store.Swap(1, 13));
    EXPECT_EQ(fault::BytesHeld(), 400);
#ifdef SCANBAND_TEST_ASAN
    // Each storage keeps its own size: buffer 1 now ends after 300 bytes.
    EXPECT_FALSE(__asan_address_is_poisoned(thirteen + 299));
    EXPECT_TRUE(__asan_address_is_poisoned(one + 100));
#endif
    // Giving buffer 13 back gives back the storage it now has; the next
    // buffer 1 of that size has the result's storage again.
    store.Give(13);
    store.Give(1);
    EXPECT_EQ(fault::BytesHeld(), 0);
    EXPECT_EQ(store.Take(1, 300), thirteen);
    EXPECT_EQ(store.Take(13, 100), one);
    fault::Reset();
}

TEST(BufferStore, EveryBufferTakenIsCountedFilledAndMayFail) {
    fault::Reset();
    scanband::BufferStore store;
    uint8_t* p = store.Take(1, 64);
    ASSERT_NE(p, nullptr);
    std::fill(p, p + 64, uint8_t{0x11});
    store.Give(1);
    EXPECT_EQ(fault::BuffersHeld(), 0);
    EXPECT_EQ(fault::BytesHeld(), 0);

    // Kept storage is handed out like fresh memory: filled, and refusable.
    fault::FillNewBuffers(0x22);
    p = store.Take(1, 64);
    fault::FillNewBuffers(-1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(p, p + 64), std::vector<uint8_t>(64, 0x22));
    EXPECT_EQ(fault::BytesHeld(), 64);
    fault::FailAllocation(1);
    EXPECT_EQ(store.Take(1, 32), nullptr);
    EXPECT_EQ(fault::BuffersHeld(), 0) << "the buffer it replaced is still counted";
    EXPECT_EQ(fault::AllocationCount(), 3);
    fault::Reset();
}

// A page of converted colour blocks: the storage is sized by the first
// block, the later ones of the same size take no more, and DeleteMemory
// gives it all back while the trace still shows every buffer's lifetime.
TEST_F(HandlerTest, StorageLastsThePageAndGoesWithDeleteMemory) {
    ImageParam page = Page(24, 150, 0, 150);
    page.lPatternMode = SCANBAND_PATTERN_CCD;
    ASSERT_EQ(handler->SetParameter(&page, nullptr), 0);
    std::vector<size_t> storage;
    for (int b = 0; b < 4; ++b) {
        ImageInfo info = Block(24, 300, 16);
        std::vector<uint8_t> block(static_cast<size_t>(info.lInputBufferSize) * 2, uint8_t(b));
        trace.Clear();
        ASSERT_EQ(handler->ProcessImage(&info, block.data(), nullptr, nullptr), 0);
        EXPECT_EQ(trace.Count("[ZUL] ******* memory new 13 "), 1u);
        EXPECT_EQ(trace.Count("[ZUL] ******* memory delete 13 "), 1u);
        EXPECT_EQ(handler->BuffersHeld(), 0);
        storage.push_back(handler->StorageBytes());
    }
    EXPECT_GT(storage[0], 0u);
    EXPECT_EQ(storage, std::vector<size_t>(4, storage[0]));
    handler->DeleteMemory();
    EXPECT_EQ(handler->StorageBytes(), 0u);
}

}  // namespace
