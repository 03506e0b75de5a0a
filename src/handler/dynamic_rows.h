// The rows a dynamic threshold holds back: a pixel is decided by the window
// around it, so a row waits for the rows below it that its window reaches,
// and the page's last rows are decided when the page ends. What is held
// between calls is the window's rows, never the page.
#pragma once

#include <cstdint>

#include "handler/row_context.h"

namespace scanband {

class DynamicRows final : public RowContext {
public:
    DynamicRows() = default;
    ~DynamicRows() override;
    DynamicRows(const DynamicRows&) = delete;
    DynamicRows& operator=(const DynamicRows&) = delete;

    void Reset() override;
    bool Started() const override { return m_started; }
    // width pixels decided per row, pitch samples per row (a multiple of 8),
    // the window's half sizes, and the page's rows (0 or less: no limit).
    bool Start(int32_t width, int32_t pitch, int32_t radiusX, int32_t radiusY, int32_t pageRows);
    // False where Start refuses the page before it allocates: a shape that
    // gives no rows, or buffers beyond 32-bit sizes.
    static bool CanStart(int32_t width, int32_t pitch, int32_t radiusX, int32_t radiusY);
    bool Fits(int32_t width, int32_t pitch) const { return width == m_width && pitch == m_pitch; }
    // Rows given but not decided yet.
    int64_t Held() const override { return m_given - m_decided; }
    int64_t Decided() const { return m_decided; }
    // Rows that adding `rows` rows (`end`: the page ends with them) decides.
    int32_t RowsFor(int64_t rows, bool end) const override;
    // Adds rows (pitch samples each, back to back) and writes the rows it
    // decides, pitch / 8 bytes each, to `out`; returns their number.
    int32_t Add(const uint8_t* rows, int32_t count, bool end, int32_t level, uint8_t* out);

private:
    bool EndsWith(int64_t given, bool end) const;
    const uint8_t* Row(int64_t r) const;
    void Decide(int64_t d, bool ended, int32_t level, uint8_t* out);

    bool m_started = false;
    bool m_ended = false;
    int32_t m_width = 0, m_pitch = 0, m_radiusX = 0, m_radiusY = 0, m_pageRows = 0;
    int64_t m_ringRows = 0;
    int64_t m_given = 0, m_decided = 0, m_lo = 0, m_hi = 0;
    uint8_t* m_ring = nullptr;
    uint32_t* m_sums = nullptr;
};

}  // namespace scanband
