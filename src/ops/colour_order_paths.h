// The colour-order loops, one set per instruction set (see
// colour_order_kernel.h for what they compute).
//
// The loops work in runs of 16 pixels, 48 bytes or three 16-byte blocks:
// output block o of a run takes its bytes from at most three blocks, by
// one byte shuffle each, with the picks below (-128 where a block gives
// nothing). The loops do whole runs and return how many pixels they did;
// the driver does the rest.
//
// This header is included by files built with other instruction sets: it
// must declare only plain data and functions, nothing inline.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ops/isa.h"

namespace scanband {
namespace colour {

// at[o][r]: the pick for output block o of a run from source r.
struct Picks {
    int8_t at[3][3][16];
};
// Swap: output block o from the block before it (r = 0), its own (1) and
// the one after it (2).
extern const Picks kSwapPicks;
// Join: output block o from the first, second and third plane, the run's
// 16 bytes of each.
extern const Picks kJoinPicks;
// Split: plane c's 16 bytes of a run (at[c]) from input block r.
extern const Picks kSplitPicks;

// `pixels` pixels of `src` with bytes 0 and 2 swapped into `dst`; in place
// when dst == src.
using SwapFn = size_t (*)(const uint8_t* src, uint8_t* dst, size_t pixels);
// Pixels whose bytes 0, 1, 2 come from `first`, `second`, `third`.
using JoinFn = size_t (*)(const uint8_t* first, const uint8_t* second, const uint8_t* third,
                          uint8_t* dst, size_t pixels);

// Bytes 0, 1, 2 of `pixels` pixels into `first`, `second`, `third`.
using SplitFn = size_t (*)(const uint8_t* src, uint8_t* first, uint8_t* second, uint8_t* third,
                           size_t pixels);

struct Paths {
    SwapFn swap;
    JoinFn join;
    SplitFn split;
};

#if SCANBAND_VECTOR_PATHS
Paths Ssse3Paths();
Paths Avx2Paths();
#endif

}  // namespace colour
}  // namespace scanband
