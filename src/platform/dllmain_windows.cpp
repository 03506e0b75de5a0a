// Load notification of scanband.dll. The library keeps no per-thread
// state, so thread notices are not wanted; a MinGW-built DLL carries a TLS
// directory, for which DisableThreadLibraryCalls fails, and nothing here
// depends on it succeeding.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        ::DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}
