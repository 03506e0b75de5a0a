// What the host platform provides: the debug-output channel and its
// formatter. Nothing outside this layer knows which platform it runs on.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace scanband {
namespace platform {

// Formats `format` (only %d conversions occur) with `args` into `out`,
// never writing more than `outSize` bytes, always zero-terminated.
void FormatTrace(char* out, size_t outSize, const char* format, va_list args);

// Hands one finished message to the debug-output channel, or to the sink
// that SetTraceSink installed.
void EmitTrace(const char* message);

using TraceSink = void (*)(const char* message, void* context);
void SetSink(TraceSink sink, void* context);

}  // namespace platform
}  // namespace scanband
