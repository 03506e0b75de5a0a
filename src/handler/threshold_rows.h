// The rows a bi-level method that looks past a row holds back.
//
// The contrast threshold (the dynamic method) decides a pixel from the
// rows around it: the smoothing, the tiles within reach below it, the mean
// window and the speck test all read rows that come later. A row is given
// out once the rows it reads have arrived; what is held between calls is
// those rows and the per-tile levels, never the page: at most
// ContrastHeldRows() rows of the page's pitch and a few rows of sums.
//
// The automatic level (Otsu's level of the page's histogram) needs the
// whole page before its first row: the page's 8-bit rows are held until it
// is complete (its lHeightPixels rows, or the page end), then all of them
// are given out at that one level. That holds the page (rows x pitch
// bytes); a page whose rows would pass 2^31 - 1 bytes is refused.
//
// Both are given out as the rows arrive, the same whatever the banding.
#pragma once

#include <cstdint>

#include "handler/row_context.h"
#include "ops/contrast_threshold_kernel.h"
#include "ops/isa.h"

namespace scanband {

class ThresholdRows final : public RowContext {
public:
    enum class Method { kContrast, kAutomatic };

    ThresholdRows() = default;
    ~ThresholdRows() override;
    ThresholdRows(const ThresholdRows&) = delete;
    ThresholdRows& operator=(const ThresholdRows&) = delete;

    void Reset() override;
    bool Started() const override { return m_started; }
    // width pixels decided per row, pitch samples per row (a multiple of 8),
    // the page's resolutions, the page's rows (0 or less: the page end ends
    // it), and the kernels' path for the page.
    bool Start(Method method, int32_t width, int32_t pitch, int32_t xDpi, int32_t yDpi, int32_t pageRows,
               Isa isa = BestIsa());
    // False where Start refuses the page before it allocates: a shape that
    // gives no rows, or state beyond 32-bit sizes.
    static bool CanStart(Method method, int32_t width, int32_t pitch, int32_t xDpi, int32_t yDpi);
    bool Fits(int32_t width, int32_t pitch) const { return width == m_width && pitch == m_pitch; }
    // Whether `rows` more rows can be held: the automatic level's page stays
    // within 32-bit sizes. `given`, `pitch` and `pageRows` of a page not
    // started yet.
    static bool Holds(Method method, int64_t given, int64_t rows, int32_t pitch, int32_t pageRows);
    bool Holds(int64_t rows) const { return m_ended || Holds(m_method, m_given, rows, m_pitch, m_pageRows); }
    // Rows received and not given out yet.
    int64_t Held() const override { return m_given - m_final; }
    // Rows given out.
    int64_t Decided() const { return m_final; }
    // Rows that adding `rows` rows (`end`: the page ends with them) gives out.
    int32_t RowsFor(int64_t rows, bool end) const override;
    // The same for the first rows of a page not started yet.
    static int32_t FirstRows(Method method, int32_t xDpi, int32_t yDpi, int32_t pageRows, int64_t rows, bool end);
    // Makes room for `rows` more rows; false when memory is short (nothing
    // changed then).
    bool Reserve(int64_t rows);
    // Adds rows (pitch samples each, back to back; room made by Reserve)
    // and writes the rows it gives out, pitch / 8 bytes each, to `out`;
    // returns their number. `level`: the fixed level the padding of a row
    // (past `width`) is packed at by the contrast threshold.
    int32_t Add(const uint8_t* rows, int32_t count, bool end, int32_t level, uint8_t* out);

private:
    // Rows given out once `given` rows have come (`ended`: all of them).
    static int64_t FinishedAfter(Method method, const ContrastGeometry& g, int64_t given, bool ended);
    static int64_t Clamped(int64_t given, int32_t pageRows);
    bool EndsWith(int64_t given, bool end) const;
    void Give(const uint8_t* row);
    void CountRows();
    void End(int32_t level, uint8_t* out, int32_t* made);
    void Smooth(int32_t level, uint8_t* out, int32_t* made);
    void Settle(int32_t level, uint8_t* out, int32_t* made);
    void Finish(int32_t level, uint8_t* out, int32_t* made);
    void Decide(int32_t global, int32_t contrast);
    void MeanWindow(int64_t d);
    void MakeFinal(int32_t level, uint8_t* out, int32_t* made);

    uint8_t* Raw(int64_t r) const;
    uint16_t* SmoothRow(int64_t r) const;
    uint16_t* TileLeast(int64_t j) const;
    uint16_t* TileMost(int64_t j) const;
    uint64_t* Decision(int64_t r) const;
    uint64_t* Square(int64_t r) const;

    bool m_started = false;
    bool m_ended = false;
    Method m_method = Method::kContrast;
    Isa m_isa = Isa::kScalar;
    int32_t m_width = 0, m_pitch = 0, m_pageRows = 0;
    ContrastGeometry m_g;
    int32_t m_tiles = 0;
    int64_t m_rawRows = 0, m_smoothRows = 0, m_tileRows = 0, m_decidedRows = 0;
    uint32_t m_histogram[256] = {};
    int64_t m_words = 0;  // 64-bit words of a row of decisions
    int64_t m_given = 0, m_counted = 0, m_smoothed = 0, m_tilesDone = 0, m_decided = 0, m_squaresDone = 0, m_final = 0;
    int64_t m_lo = 0, m_hi = 0;  // the mean window's column sums hold rows [m_lo, m_hi)

    // One allocation carved into the contrast threshold's arrays, or the
    // automatic level's page of m_capacity rows.
    uint8_t* m_storage = nullptr;
    int64_t m_capacity = 0;
    uint8_t* m_raw = nullptr;
    uint16_t *m_smooth = nullptr, *m_least = nullptr, *m_most = nullptr;
    uint16_t *m_tileLeast = nullptr, *m_tileMost = nullptr, *m_levelLo = nullptr, *m_levelHi = nullptr;
    uint16_t *m_scratch16 = nullptr, *m_plan = nullptr;
    uint32_t* m_sums = nullptr;
    uint64_t *m_decisions = nullptr, *m_squares = nullptr, *m_scratchBits = nullptr;
};

// Rows of the page's pitch the contrast threshold holds at most for a
// page of these resolutions.
int64_t ContrastHeldRows(int32_t xDpi, int32_t yDpi);

}  // namespace scanband
