// The numbered buffers one step of the handler takes, and how they are
// given back.
//
// Each buffer's taking and giving back are trace lines drivers' logs and
// the tests read ("memory new 7", "memory delete 7"), so the order of the
// give-backs is part of what a step does. A BufferScope gives back what it
// holds, in the order its buffers were declared, when the step ends (at the
// scope's end, or where the step calls GiveBack), on success and failure
// alike. Two buffers are given back in another way than by their own line:
// buffer 2 through DeleteTempMemory and the colour planes 3 to 5 and 8 to
// 10 through DeleteResampleRGBMemory, banners and all, as those methods
// always did.
//
// A stage's buffer 14 is the exception: the stage gives it back when it
// succeeds, but on failure it stays for the frame's one failure path, which
// gives back buffer 13 before buffer 14 (the frame's own scope declares
// them in that order).
#pragma once

#include <cstdint>
#include <cstdlib>

#include "handler/buffers.h"
#include "handler/handler.h"

namespace scanband {

class BufferScope {
public:
    // When a declared buffer is given back.
    enum class Until {
        kStepEnds,       // when the step ends, however it ends
        kStepSucceeds,   // when the step succeeds; on failure, by the frame
    };

    explicit BufferScope(CImageProcessingHandler& handler) : h_(handler) {}
    ~BufferScope() { GiveBack(); }
    BufferScope(const BufferScope&) = delete;
    BufferScope& operator=(const BufferScope&) = delete;

    // Takes buffer `id` and declares it, unless declared already (null when
    // memory is short; a buffer not held gives back nothing and traces
    // nothing).
    uint8_t* Take(BufferId id, int32_t size, TraceTaking trace = TraceTaking::kAlways,
                  Until until = Until::kStepEnds) {
        if (!Declared(id)) Declare(id, until);
        return h_.TakeBuffer(id, size, trace);
    }
    // Buffer 2 through AllocateTempMemory; declared only when it was taken,
    // so that a step whose buffer 2 was refused traces no DeleteTempMemory.
    bool TakeTemp(int32_t size) {
        if (h_.AllocateTempMemory(size) != 0) return false;
        Declare(BufferId::kTemp, Until::kStepEnds);
        return true;
    }
    // Declares a buffer the step gives back whether or not it was taken:
    // for buffer 2 and the planes (kChannelIn), the banner of the method
    // that gives them back is traced even then, as those steps always did.
    void Declare(BufferId id, Until until = Until::kStepEnds) {
        if (count_ == kMost) std::abort();  // a step declares a few buffers, never more
        entries_[count_++] = Entry{id, until};
    }
    // The step succeeded: buffers held until then go back too.
    void Succeeded() { succeeded_ = true; }
    // The step succeeded, and gives back what it holds now.
    void Done() {
        succeeded_ = true;
        GiveBack();
    }
    // Gives back now, in the declared order, what the step gives back.
    void GiveBack() {
        for (int i = 0; i < count_; ++i) {
            const Entry& e = entries_[i];
            if (e.until == Until::kStepSucceeds && !succeeded_) continue;
            if (e.id == BufferId::kTemp) {
                h_.DeleteTempMemory();
            } else if (e.id == BufferId::kChannelIn) {
                h_.DeleteResampleRGBMemory();
            } else {
                h_.ReleaseBuffer(e.id);
            }
        }
        count_ = 0;
    }

private:
    bool Declared(BufferId id) const {
        for (int i = 0; i < count_; ++i) {
            if (entries_[i].id == id) return true;
        }
        return false;
    }
    struct Entry {
        BufferId id;
        Until until;
    };
    static constexpr int kMost = 4;
    CImageProcessingHandler& h_;
    Entry entries_[kMost] = {};
    int count_ = 0;
    bool succeeded_ = false;
};

}  // namespace scanband
