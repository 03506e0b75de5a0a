// The trace sink shared by every platform: a host-installed callback, or
// the platform's default channel.
#include "platform/platform.h"

namespace scanband {
namespace platform {

void EmitDefault(const char* message);  // per platform

namespace {
TraceSink g_sink = nullptr;
void* g_sinkContext = nullptr;
}  // namespace

void SetSink(TraceSink sink, void* context) {
    g_sink = sink;
    g_sinkContext = sink ? context : nullptr;
}

void EmitTrace(const char* message) {
    if (g_sink) {
        g_sink(message, g_sinkContext);
    } else {
        EmitDefault(message);
    }
}

}  // namespace platform
}  // namespace scanband
