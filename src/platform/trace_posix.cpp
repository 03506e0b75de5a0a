// Trace channel where there is no OutputDebugStringA: standard error, one
// message and its newline in a single write so lines of concurrent
// processes do not interleave.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace scanband {
namespace platform {

void FormatTrace(char* out, size_t outSize, const char* format, va_list args) {
    if (outSize == 0) return;
    int n = std::vsnprintf(out, outSize, format, args);
    if (n < 0) out[0] = '\0';
}

void EmitDefault(const char* message) {
    char line[512];
    size_t len = std::strlen(message);
    if (len > sizeof(line) - 1) len = sizeof(line) - 1;
    std::memcpy(line, message, len);
    line[len] = '\n';
    ssize_t rc;
    do {
        rc = ::write(STDERR_FILENO, line, len + 1);
    } while (rc < 0 && errno == EINTR);
}

}  // namespace platform
}  // namespace scanband
