// The handler's numbered working buffers, by what each holds. The numbers
// are those the trace gives ("memory new 13"), which drivers' logs and the
// tests read, so they stay as they are.
#pragma once

namespace scanband {

enum class BufferId : int {
    kBlock = 1,                // the driver's block: the copy a call works on and hands out
    kTemp = 2,                 // a stage's scratch copy
    kChannelIn = 3,            // 3 to 5: a colour block's planes before conversion
    kMirror = 6,               // rows being mirrored
    kInterpolated = 7,         // the converted block
    kChannelOut = 8,           // 8 to 10: a colour block's planes after conversion
    kResampleSource = 11,      // a plane with its border, as the resampler reads it
    kResampleDestination = 12, // the resampled plane
    kWork = 13,                // the block the stages work on
    kWorkOut = 14,             // what a stage makes of it
};

constexpr int Number(BufferId id) { return static_cast<int>(id); }

// Plane `c` (0 to 2) of the planes that start at `first`.
constexpr BufferId PlaneBuffer(BufferId first, int c) { return static_cast<BufferId>(Number(first) + c); }

// When a buffer's "memory new" line is traced: always, as most are, or
// only once the buffer is held.
enum class TraceTaking { kAlways, kWhenHeld };

}  // namespace scanband
