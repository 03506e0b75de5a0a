// The vector loops of the shears' taps (see shear_kernel.h for what they
// compute): each does the leading samples it can in whole vectors and
// returns how many; the plain loop does the rest.
//
// This header is included by files built with other instruction sets: it
// must declare only plain data and functions, nothing inline.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ops/isa.h"

namespace scanband {
namespace page {

#if SCANBAND_VECTOR_PATHS
ptrdiff_t CubicTapsAvx2(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, const uint8_t* r3,
                        const int16_t* w0, const int16_t* w1, const int16_t* w2, const int16_t* w3, uint8_t* d,
                        ptrdiff_t n);
ptrdiff_t CubicTapsFixedAvx2(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, const uint8_t* r3,
                             const int16_t* w, uint8_t* d, ptrdiff_t n);
#endif

}  // namespace page
}  // namespace scanband
