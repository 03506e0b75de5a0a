// The Windows formatter behind every trace message: wvsprintfA with its own
// output limit, then cut to the caller's buffer.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <string>

#include "platform/platform.h"

namespace {

constexpr size_t kGuard = 16;

// Formats into a buffer of outSize bytes followed by guard bytes, checks
// the guard is untouched and returns the zero-terminated text.
std::string Format(size_t outSize, const char* format, ...) {
    std::string buffer(outSize + kGuard, '#');
    va_list args;
    va_start(args, format);
    scanband::platform::FormatTrace(&buffer[0], outSize, format, args);
    va_end(args);
    EXPECT_EQ(buffer.substr(outSize), std::string(kGuard, '#')) << "written past " << outSize;
    if (outSize == 0) return buffer;
    return std::string(buffer.c_str());
}

TEST(WindowsFormatTrace, SignedDecimalsAndExtraValuesIgnored) {
    EXPECT_EQ(Format(200, "[ZUL]={X}= %d|%d|%d|%d ", INT_MIN, INT_MAX, 0, -1),
              "[ZUL]={X}= -2147483648|2147483647|0|-1 ");
    EXPECT_EQ(Format(200, "[ZUL]={X}= a = %d", 7, 8, 9), "[ZUL]={X}= a = 7");
    EXPECT_EQ(Format(200, "[ZUL] ******* memory new 2"), "[ZUL] ******* memory new 2");
}

TEST(WindowsFormatTrace, CutToTheCallersSize) {
    EXPECT_EQ(Format(8, "[ZUL] value %d", 12345), "[ZUL] v");
    EXPECT_EQ(Format(1, "[ZUL] value %d", 12345), "");
    EXPECT_EQ(Format(0, "[ZUL] value %d", 12345), std::string(kGuard, '#')) << "nothing written";
}

TEST(WindowsFormatTrace, ExpansionPastTheFormattersLimitStaysInBounds) {
    // wvsprintfA stops at 1024 bytes with its terminating zero (Windows
    // documents the limit; Wine keeps 1023 characters and the zero).
    const std::string format = std::string(1500, 'x') + "%d";
    const std::string wide = Format(2000, format.c_str(), 1);
    EXPECT_GE(wide.size(), 1023u);
    EXPECT_LE(wide.size(), 1024u);
    EXPECT_EQ(wide.find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(Format(200, format.c_str(), 1), std::string(199, 'x'));
}

}  // namespace
