// The pictures the page layer works on: views of 8-bit samples (one or
// three to a pixel) with a signed row step, so that a bottom-up page in
// memory is read top row first without a copy, and owned pictures whose
// bytes come from the library's allocator (AllocateBytes), so that every
// allocation can fail in a test and fails cleanly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "handler/allocator.h"

namespace scanband {
namespace page {

// A picture of `width` x `height` pixels of `channels` samples each; row y
// starts at data + y * stride.
struct View {
    uint8_t* data = nullptr;
    ptrdiff_t stride = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 1;

    uint8_t* Row(int32_t y) const { return data + static_cast<ptrdiff_t>(y) * stride; }
    // The part [left, left + w) x [top, top + h), which must lie inside.
    View Part(int32_t left, int32_t top, int32_t w, int32_t h) const {
        View v = *this;
        v.data = Row(top) + static_cast<ptrdiff_t>(left) * channels;
        v.width = w;
        v.height = h;
        return v;
    }
};

// An owned picture with rows of width * channels bytes back to back.
class Picture {
public:
    Picture() = default;
    ~Picture() { FreeBytes(m_bytes); }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
    Picture(Picture&& o) noexcept : m_bytes(o.m_bytes), m_view(o.m_view) { o.m_bytes = nullptr; o.m_view = View(); }
    Picture& operator=(Picture&& o) noexcept {
        if (this != &o) {
            FreeBytes(m_bytes);
            m_bytes = o.m_bytes;
            m_view = o.m_view;
            o.m_bytes = nullptr;
            o.m_view = View();
        }
        return *this;
    }

    // False (and nothing held) when the bytes cannot be had or would not
    // fit a 32-bit size.
    bool Allocate(int32_t width, int32_t height, int32_t channels) {
        FreeBytes(m_bytes);
        m_bytes = nullptr;
        m_view = View();
        const int64_t bytes = static_cast<int64_t>(width) * height * channels;
        if (width <= 0 || height <= 0 || bytes > 2147483647) return false;
        m_bytes = AllocateBytes(static_cast<int32_t>(bytes));
        if (!m_bytes) return false;
        m_view.data = m_bytes;
        m_view.stride = static_cast<ptrdiff_t>(width) * channels;
        m_view.width = width;
        m_view.height = height;
        m_view.channels = channels;
        return true;
    }
    const View& view() const { return m_view; }

private:
    uint8_t* m_bytes = nullptr;
    View m_view;
};

// Plain arrays of T from the same allocator.
template <class T>
class Array {
public:
    Array() = default;
    ~Array() { FreeBytes(reinterpret_cast<uint8_t*>(m_data)); }
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    // Zero-filled unless `zero` is false; false when memory is short.
    bool Allocate(int64_t count, bool zero = true) {
        FreeBytes(reinterpret_cast<uint8_t*>(m_data));
        m_data = nullptr;
        m_count = 0;
        const int64_t bytes = count * static_cast<int64_t>(sizeof(T));
        if (count < 0 || bytes > 2147483647) return false;
        uint8_t* b = AllocateBytes(static_cast<int32_t>(bytes > 0 ? bytes : 1));
        if (!b) return false;
        if (zero) std::memset(b, 0, static_cast<size_t>(bytes > 0 ? bytes : 1));
        m_data = reinterpret_cast<T*>(b);
        m_count = count;
        return true;
    }
    T* data() const { return m_data; }
    T& operator[](int64_t i) const { return m_data[i]; }
    int64_t size() const { return m_count; }

private:
    T* m_data = nullptr;
    int64_t m_count = 0;
};

}  // namespace page
}  // namespace scanband
