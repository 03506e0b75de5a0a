// Asking the processor which vector paths it runs.
#include "ops/isa.h"

#include <cstdlib>
#include <initializer_list>
#include <cstring>

#if SCANBAND_VECTOR_PATHS
#if defined(_MSC_VER)
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#endif

namespace scanband {

namespace {

#if SCANBAND_VECTOR_PATHS
struct CpuFeatures {
    bool sse41 = false;
    bool avx2 = false;
};

void Cpuid(uint32_t leaf, uint32_t sub, uint32_t r[4]) {
#if defined(_MSC_VER)
    int v[4];
    __cpuidex(v, static_cast<int>(leaf), static_cast<int>(sub));
    for (int i = 0; i < 4; ++i) r[i] = static_cast<uint32_t>(v[i]);
#else
    __cpuid_count(leaf, sub, r[0], r[1], r[2], r[3]);
#endif
}

uint64_t EnabledStateMask() {
#if defined(_MSC_VER)
    return _xgetbv(0);
#else
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<uint64_t>(hi) << 32) | lo;
#endif
}

CpuFeatures DetectFeatures() {
    CpuFeatures f;
    uint32_t r[4] = {0, 0, 0, 0};
    Cpuid(0, 0, r);
    const uint32_t maxLeaf = r[0];
    if (maxLeaf < 1) return f;
    Cpuid(1, 0, r);
    const uint32_t ecx = r[2];
    const bool ssse3 = (ecx >> 9) & 1;
    f.sse41 = ssse3 && ((ecx >> 19) & 1);
    // AVX registers are usable only if the system saves them on a switch.
    const bool osxsave = (ecx >> 27) & 1;
    const bool avx = (ecx >> 28) & 1;
    if (maxLeaf >= 7 && osxsave && avx && (EnabledStateMask() & 6) == 6) {
        Cpuid(7, 0, r);
        f.avx2 = f.sse41 && ((r[1] >> 5) & 1);
    }
    return f;
}

const CpuFeatures& Features() {
    static const CpuFeatures features = DetectFeatures();
    return features;
}
#endif

}  // namespace

const char* IsaName(Isa isa) {
    switch (isa) {
        case Isa::kAvx2: return "avx2";
        case Isa::kSse41: return "sse4.1";
        case Isa::kSse2: return "sse2";
        default: return "scalar";
    }
}

bool IsaSupported(Isa isa) {
    switch (isa) {
        case Isa::kScalar: return true;
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
        case Isa::kSse2: return true;
#endif
#if SCANBAND_VECTOR_PATHS
        case Isa::kSse41: return Features().sse41;
        case Isa::kAvx2: return Features().avx2;
#endif
        default: return false;
    }
}

Isa IsaCap(const char* value) {
    if (value == nullptr) return Isa::kAvx2;
    if (std::strcmp(value, "scalar") == 0) return Isa::kScalar;
    if (std::strcmp(value, "sse2") == 0) return Isa::kSse2;
    if (std::strcmp(value, "sse41") == 0 || std::strcmp(value, "sse4.1") == 0) return Isa::kSse41;
    return Isa::kAvx2;
}

namespace {
// The paths from the narrowest.
int32_t Width(Isa isa) {
    switch (isa) {
        case Isa::kSse2: return 1;
        case Isa::kSse41: return 2;
        case Isa::kAvx2: return 3;
        default: return 0;
    }
}
}  // namespace

Isa BestIsaUpTo(Isa cap) {
    for (const Isa isa : {Isa::kAvx2, Isa::kSse41, Isa::kSse2})
        if (Width(cap) >= Width(isa) && IsaSupported(isa)) return isa;
    return Isa::kScalar;
}

namespace {
const char* IsaVariable() {
#if defined(_MSC_VER)
#pragma warning(suppress : 4996)  // getenv is safe here: read once, never kept
#endif
    return std::getenv("SCANBAND_ISA");
}
}  // namespace

Isa BestIsa() {
    // Read once: a path that changed between the blocks of a page would
    // still give the same bytes, but a host that set the variable expects
    // it to hold for the whole process.
    static const Isa best = BestIsaUpTo(IsaCap(IsaVariable()));
    return best;
}

}  // namespace scanband
