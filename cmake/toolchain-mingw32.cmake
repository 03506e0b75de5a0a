# Cross-builds scanband.dll, its import library, the tests and the tools
# as 32-bit Windows binaries with Debian's MinGW-w64 (g++-mingw-w64-i686),
# the DLL a driver for 32-bit Windows loads.
#
#   cmake -S . -B build-windows32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(SCANBAND_MINGW_TRIPLET i686-w64-mingw32)

# Floating point in SSE registers, as on x86-64. The 32-bit compiler's
# default is the x87 unit (-mfpmath=387, FLT_EVAL_METHOD 2), which keeps
# intermediate results in wider registers than float and double and rounds
# them only when they are stored: the resampler's sums then round elsewhere
# than the arithmetic it is written for. At the x87's 64-bit precision the
# size of a converted block comes out one off and its second block is
# refused; at the 53-bit precision a Windows thread starts with, pages still
# differ from the 64-bit build's in single bytes. With SSE every float and
# double operation rounds to its own type, and the 32-bit DLL gives the
# 64-bit build's bytes. (SSE2 is in every processor 32-bit Windows 8 and
# later runs on; GCC realigns the stack where SSE spills need it, since
# 32-bit Windows callers keep only 4-byte alignment.)
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
