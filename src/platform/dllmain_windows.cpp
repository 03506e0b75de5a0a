// Load notification of scanband.dll. The library's only per-thread state
// is a flag with no constructor or destructor (interface/export_guard.cpp),
// so thread notices are not wanted; a MinGW-built DLL carries a TLS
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
