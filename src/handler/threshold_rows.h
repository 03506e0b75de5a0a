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
//
// The contrast threshold works in steps of up to kStepRows rows: a step
// takes the rows that have arrived, smooths those it can, finishes their
// tile rows, decides the tile rows whose reach is finished and makes final
// the rows whose decisions below are made, each stage over all of its rows
// at once. Every row's bits are a function of the page's rows alone (the
// page's level for a tile row is that of the rows up to a fixed one after
// it), so a stage's rows can be split over threads (`parts` of Start, the
// pool given to Add): the bits are the same for any number of them and any
// banding.
#pragma once

#include <cstdint>

#include "handler/row_context.h"
#include "handler/workers.h"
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
    // it), the kernels' path for the page, and the threads Add may spread a
    // step over (room for each is made at the start; where it cannot be,
    // fewer).
    bool Start(Method method, int32_t width, int32_t pitch, int32_t xDpi, int32_t yDpi, int32_t pageRows,
               Isa isa = BestIsa(), int32_t parts = 1);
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
    // (past `width`) is packed at by the contrast threshold. With `pool`,
    // each stage of a step is spread over its threads (up to Start's parts).
    int32_t Add(const uint8_t* rows, int32_t count, bool end, int32_t level, uint8_t* out,
                WorkerPool* pool = nullptr);

    // The most rows a stage of a step takes.
    static constexpr int32_t kStepRows = 64;
    // The most parts a step is split into.
    static constexpr int32_t kMostParts = 16;

private:
    // What each part of a step works in: the kernels' scratch, a tile
    // row's columns, a tile row's levels and plan, the mean window's
    // column sums (of rows [lo, hi), kept from step to step by part 0) and
    // the page's histogram.
    struct Part {
        uint16_t *scratch16 = nullptr, *least = nullptr, *most = nullptr;
        uint16_t *levelLo = nullptr, *levelHi = nullptr, *plan = nullptr;
        uint32_t* sums = nullptr;
        uint16_t* narrowSums = nullptr;  // the same room, where the window's columns fit 16 bits
        uint64_t* scratchBits = nullptr;
        uint64_t* squares = nullptr;  // speck rows of squares made again
        int64_t lo = 0, hi = 0;
        uint32_t histogram[256];  // the page's, up to the part's tile row
    };
    // Rows given out once `given` rows have come (`ended`: all of them).
    static int64_t FinishedAfter(Method method, const ContrastGeometry& g, int64_t given, bool ended);
    static int64_t Clamped(int64_t given, int32_t pageRows);
    bool EndsWith(int64_t given, bool end) const;
    void CountSegment(int64_t t);
    void EndAutomatic(uint8_t* out, int32_t* made);
    // Runs the stages until none can go on with the rows arrived.
    void Steps(int32_t level, uint8_t* out, int32_t* made, WorkerPool* pool);
    bool SmoothStep(WorkerPool* pool);
    bool DecideStep(WorkerPool* pool);
    bool FinalStep(int32_t level, uint8_t* out, int32_t* made, WorkerPool* pool);
    // body(part, begin, end) over [0, count) in parts of at least `grain`.
    template <class Body>
    void Split(WorkerPool* pool, int64_t count, int64_t grain, const Body& body);
    void SmoothTileRows(Part& part, int64_t first, int64_t last, int64_t s0, int64_t s1, bool complete);
    void DecideTileRow(Part& part, int64_t j, int32_t global, int32_t contrast);
    void MeanWindow(Part& part, int64_t d) const;

    uint8_t* Raw(int64_t r) const;
    uint16_t* SmoothRow(int64_t r) const;
    uint16_t* TileLeast(int64_t j) const;
    uint16_t* TileMost(int64_t j) const;
    uint64_t* Decision(int64_t r) const;
    uint64_t* Square(int64_t r) const;
    uint32_t* Counts(int64_t t) const;

    bool m_started = false;
    bool m_ended = false;
    Method m_method = Method::kContrast;
    Isa m_isa = Isa::kScalar;
    int32_t m_width = 0, m_pitch = 0, m_pageRows = 0;
    ContrastGeometry m_g;
    int32_t m_tiles = 0;
    int32_t m_parts = 1;
    bool m_narrowColumns = false;  // the mean window's column sums in 16 bits
    Part m_part[kMostParts];
    int64_t m_rawRows = 0, m_smoothRows = 0, m_tileRows = 0, m_decidedRows = 0, m_squareRows = 0;
    uint32_t m_histogram[256] = {};
    int64_t m_words = 0;  // 64-bit words of a row of decisions
    // m_counted: the tile rows whose segments the histogram holds.
    int64_t m_given = 0, m_counted = 0, m_smoothed = 0, m_tilesDone = 0, m_decided = 0, m_squaresDone = 0, m_final = 0;

    // One allocation carved into the contrast threshold's arrays, or the
    // automatic level's page of m_capacity rows.
    uint8_t* m_storage = nullptr;
    int64_t m_capacity = 0;
    uint8_t* m_raw = nullptr;
    // The columns of a tile row a step leaves unfinished: read from m_least
    // and m_most, written to the other pair, the two swapped after it.
    uint16_t *m_smooth = nullptr, *m_least = nullptr, *m_most = nullptr, *m_leastOut = nullptr, *m_mostOut = nullptr;
    uint16_t *m_tileLeast = nullptr, *m_tileMost = nullptr;
    uint64_t *m_decisions = nullptr, *m_squares = nullptr;
    uint32_t* m_counts = nullptr;  // each tile row's segment of the page's histogram
};

// Rows of the page's pitch the contrast threshold holds at most for a
// page of these resolutions.
int64_t ContrastHeldRows(int32_t xDpi, int32_t yDpi);

}  // namespace scanband
