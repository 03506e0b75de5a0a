// The processor's vector paths that kernels may take, chosen at run time.
//
// The library is built for the baseline of its architecture; files of the
// vector paths get wider instruction sets of their own (cmake/kernels.cmake)
// and are entered only after asking the processor. This header is included
// by those files: it declares only plain data and functions, nothing inline.
#pragma once

#include <cstdint>

// The vector paths exist for x86 builds whose build system gives their
// files the instruction-set switches (cmake/kernels.cmake does).
#if defined(SCANBAND_RESAMPLE_X86) && \
    (defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86))
#define SCANBAND_VECTOR_PATHS 1
#else
#define SCANBAND_VECTOR_PATHS 0
#endif

namespace scanband {

// The code paths of the kernels, each giving the same bytes. kSse41 means
// SSE4.1 with SSSE3 (the colour-order kernels use SSSE3 alone); kSse2, the
// baseline of x86-64, is the path of a processor without them (kernels
// without loops of their own for it take their plain ones). From the
// narrowest: kScalar, kSse2, kSse41, kAvx2 (kSse2 came last, so it has the
// last value).
enum class Isa : int32_t { kScalar = 0, kSse41 = 1, kAvx2 = 2, kSse2 = 3 };

const char* IsaName(Isa isa);
// True when the path is built into this library and the processor runs it.
bool IsaSupported(Isa isa);
// The path the library takes, decided once per process: the fastest
// supported one, or at most the one the environment variable SCANBAND_ISA
// names ("scalar", "sse2", "sse41", "avx2"; others are ignored).
Isa BestIsa();
// The fastest supported path no wider than `cap` (for `limit` from
// SCANBAND_ISA; exposed so that tests can see the rule without a new
// process).
Isa BestIsaUpTo(Isa cap);
// What SCANBAND_ISA asks for, read from `value` (null or unknown: kAvx2).
Isa IsaCap(const char* value);

}  // namespace scanband
