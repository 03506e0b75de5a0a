// Trace channel of the Windows build: the system's own formatter and the
// debug-output channel that a debugger or DebugView shows.
#include <windows.h>

#include <cstring>

#include "platform/platform.h"

namespace scanband {
namespace platform {

namespace {
// wvsprintfA writes at most 1024 characters and their terminating zero; a
// buffer of that size is never overrun, whatever the format expands to.
constexpr size_t kFormatterLimit = 1024;
}  // namespace

// Every trace format carries %d conversions of 32-bit values only: the
// system formatter has no floating-point conversions at all.
void FormatTrace(char* out, size_t outSize, const char* format, va_list args) {
    if (outSize == 0) return;
    char text[kFormatterLimit + 1];
    text[0] = '\0';
    int n = ::wvsprintfA(text, format, args);
    if (n < 0) n = 0;
    size_t len = static_cast<size_t>(n);
    if (len > kFormatterLimit) len = kFormatterLimit;
    text[len] = '\0';
    len = std::strlen(text);
    if (len > outSize - 1) len = outSize - 1;
    std::memcpy(out, text, len);
    out[len] = '\0';
}

void EmitDefault(const char* message) { ::OutputDebugStringA(message); }

}  // namespace platform
}  // namespace scanband
