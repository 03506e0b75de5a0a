# What the MinGW-w64 toolchain files share (toolchain-mingw64.cmake,
# toolchain-mingw32.cmake); they set SCANBAND_MINGW_TRIPLET and
# CMAKE_SYSTEM_PROCESSOR first.
#
# The -posix variants of the compilers are used: GoogleTest needs their
# thread support. Every binary is linked with -static, so scanband.dll and
# the executables import nothing but system DLLs (no libstdc++-6.dll,
# libgcc_s_seh-1.dll, libgcc_s_dw2-1.dll or libwinpthread-1.dll to ship
# beside them).
#
# When Wine is installed, tests run under it through CTest. The emulator
# carries its own environment: a private Wine prefix in the build tree
# (SCANBAND_WINEPREFIX) and no Wine debug chatter.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${SCANBAND_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SCANBAND_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${SCANBAND_MINGW_TRIPLET}-windres)

# Headers, libraries and packages come from the MinGW tree only, never
# from the build machine; programs (the emulator) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${SCANBAND_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(SCANBAND_WINE NAMES wine wine64)
  if(SCANBAND_WINE)
    set(SCANBAND_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH
        "Private Wine prefix the tests run in")
    set(CMAKE_CROSSCOMPILING_EMULATOR
        ${CMAKE_COMMAND} -E env
        WINEPREFIX=${SCANBAND_WINEPREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
        ${SCANBAND_WINE})
  endif()
endif()
