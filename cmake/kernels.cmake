# Instruction-set switches for the files of the vector paths.
#
# The library as a whole is built for the baseline of its architecture (any
# x86-64 processor runs it; never -march=native). Only the files below get
# wider instruction sets, and the library enters them after asking the
# processor at run time (src/ops/isa.cpp). FMA stays off
# everywhere: a fused multiply-add rounds once where the resampler's
# arithmetic rounds twice.

include(CheckCXXCompilerFlag)

function(scanband_configure_kernels target)
  if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^([xX]86_64|AMD64|amd64|x64|i[3-6]86|x86)$")
    return()  # other processors take the scalar path
  endif()
  set(ops ${PROJECT_SOURCE_DIR}/src/ops)
  if(MSVC)
    # MSVC compiles SSE4.1 intrinsics without a switch; /arch:AVX2 keeps
    # the AVX2 file in one encoding and does not contract into FMA under
    # /fp:precise.
    set(ssse3_flags "")
    set(sse41_flags "")
    set(avx2_flags /arch:AVX2)
  else()
    set(ssse3_flags -mssse3)
    set(sse41_flags -mssse3 -msse4.1)
    set(avx2_flags -mavx2 -mno-fma)
    # MinGW does not align the stack to 32 bytes for AVX spills; the
    # assembler can turn aligned vector moves into unaligned ones.
    if(MINGW)
      check_cxx_compiler_flag("-Wa,-muse-unaligned-vector-move" SCANBAND_HAS_UNALIGNED_VECTOR_MOVE)
      if(SCANBAND_HAS_UNALIGNED_VECTOR_MOVE)
        list(APPEND avx2_flags -Wa,-muse-unaligned-vector-move)
      endif()
    endif()
  endif()
  set_source_files_properties(${ops}/resample_sse41.cpp ${ops}/contrast_sse41.cpp TARGET_DIRECTORY ${target}
    PROPERTIES COMPILE_OPTIONS "${sse41_flags}")
  set_source_files_properties(${ops}/resample_avx2.cpp ${ops}/colour_order_avx2.cpp
    ${ops}/binarize_avx2.cpp ${ops}/contrast_avx2.cpp ${PROJECT_SOURCE_DIR}/src/page/shear_avx2.cpp
    TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS "${avx2_flags}")
  set_source_files_properties(${ops}/colour_order_ssse3.cpp TARGET_DIRECTORY ${target}
    PROPERTIES COMPILE_OPTIONS "${ssse3_flags}")
  target_compile_definitions(${target} PRIVATE SCANBAND_RESAMPLE_X86)
endfunction()
