// Captures the library's trace, message by message, for tests that check
// exact sequences.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "handler/allocator.h"
#include "handler/handler.h"
#include "scanband/scanband.h"

namespace scanband_test {

// Gathers the library's trace messages as strings, in arrival order, so that tests can count or
// find exact lines. Construction registers the object's own address as the sink's context, and
// destruction clears the sink; copying is deleted because that address must stay tied to one
// object. The fixture below joins a capture with a handler and fills in the structures its tests
// pass.
class TraceCapture {
public:
    TraceCapture() { SetTraceSink(&TraceCapture::Sink, this); }
    ~TraceCapture() { SetTraceSink(nullptr, nullptr); }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::vector<std::string> lines;
    void Clear() { lines.clear(); }
    size_t Count(const std::string& line) const {
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }
    bool Contains(const std::string& line) const { return Count(line) > 0; }
    // Index of the first line equal to `line` at or after `from`, or npos.
    size_t Find(const std::string& line, size_t from = 0) const {
        // A `from` past the end gives npos; passing the last hit plus one finds the next repeat.
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i] == line) return i;
        return std::string::npos;
    }

private:
    static void Sink(const char* message, void* context) {
        // Builds a std::string from the message, so the library's buffer need not outlive the
        // call.
        static_cast<TraceCapture*>(context)->lines.emplace_back(message);
    }
};

// A traced handler, its trace, and helpers to build records.
class HandlerTest : public ::testing::Test {
protected:
    TraceCapture trace;
    // Declared after `trace`, so it is built once the sink is set and destroyed before the sink is
    // cleared.
    std::unique_ptr<scanband::CImageProcessingHandler> handler =
        std::make_unique<scanband::CImageProcessingHandler>(1);

    static ImageParam Page(int32_t depth, int32_t width, int32_t height = 0, int32_t dpi = 300) {
        ImageParam p;
        std::memset(&p, 0, sizeof p);
        p.lXResolution = dpi;
        p.lYResolution = dpi;
        p.lDepth = depth;
        p.lContrast = 128;
        p.lBrightness = 128;
        p.lWidthPixels = width;
        p.lHeightPixels = height;
        p.lPatternMode = SCANBAND_PATTERN_NONE;
        return p;
    }
    static ImageInfo Block(int32_t depth, int32_t width, int32_t rows, int32_t dpi = 300,
                           int32_t method = SCANBAND_TRANSFER_CALLBACK) {
        ImageInfo i;
        std::memset(&i, 0, sizeof i);
        i.lXResolution = dpi;
        i.lYResolution = dpi;
        i.lTransferMethod = method;
        i.lDepth = depth;
        i.lWidthPixels = width;
        i.lHeightPixels = rows;
        // One-bit rows round up to whole bytes: width 9 gives (9 + 7) / 8 = 2.
        int32_t rowBytes = depth == 1 ? (width + 7) / 8 : width * depth / 8;
        i.lInputBufferSize = rowBytes * rows;
        return i;
    }
};

}  // namespace scanband_test
