// A page image as the tool holds it between reading and scanning: rows of
// pixels back to back, without padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace sbtool {

// Every failure the tool reports to its user: the text is the whole message.
class ToolError : public std::runtime_error {
public:
    explicit ToolError(const std::string& message) : std::runtime_error(message) {}
};

enum class PixelFormat {
    Bilevel,  // 8 pixels a byte, leftmost in the most significant bit, 1 = white
    Gray,     // one byte a pixel, 0 = black
    Rgb,      // red, green, blue bytes
};

// The largest width or height the tool accepts: the library's sizes are
// 32-bit, and a band of such rows still fits them.
constexpr int32_t kMaxSide = 65535;

size_t RowBytes(PixelFormat format, int32_t width);

// An allocator whose elements start unset: a decoder that fills a page's
// bytes whole would otherwise write each byte twice.
template <typename T>
struct UnsetAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <typename U>
    UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using PixelBytes = std::vector<uint8_t, UnsetAllocator<uint8_t>>;
const char* FormatName(PixelFormat format);

struct Image {
    int32_t width = 0;
    int32_t height = 0;
    PixelFormat format = PixelFormat::Rgb;
    PixelBytes pixels;
    int32_t dpi = 0;   // horizontal resolution the file states, 0 if none
    int32_t dpiY = 0;  // vertical resolution the file states, 0 if none

    size_t RowBytes() const { return sbtool::RowBytes(format, width); }
    const uint8_t* Row(int32_t y) const { return pixels.data() + static_cast<size_t>(y) * RowBytes(); }
    uint8_t* Row(int32_t y) { return pixels.data() + static_cast<size_t>(y) * RowBytes(); }
    // Allocates zeroed pixels for the geometry already set.
    void Allocate();
};

// A sample of `maxval` levels as 8 bits, rounded to the nearest level: the
// one rule for 16-bit samples from every container (PNG, PNM, TIFF).
inline uint8_t Rescale(uint32_t v, uint32_t maxval) {
    return static_cast<uint8_t>(v >= maxval ? 255u : (v * 255u + maxval / 2) / maxval);
}
inline uint8_t Reduce16(uint32_t v) { return Rescale(v, 65535); }

// The usual luma weights (ITU-R BT.601), rounded to the nearest level.
inline uint8_t Luma(uint8_t r, uint8_t g, uint8_t b) {
    return static_cast<uint8_t>((299u * r + 587u * g + 114u * b + 500u) / 1000u);
}

}  // namespace sbtool
