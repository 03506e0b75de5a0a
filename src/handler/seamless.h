// A page converted as a whole: the source rows that its next output rows
// still need, carried from block to block.
//
// Converted block by block, each block is resampled with its own edge rows
// repeated and its rows truncated on their own, which leaves a seam at
// every block boundary and a page height that depends on the banding. Here
// every output row j of the page is made from source rows around j / factor
// of the whole page, as one block holding all of them would make it: a row
// is returned as soon as the source rows it reads are known, and the page's
// last rows (the bottom edge repeated) when the page ends. What is carried
// between calls is a few source rows, never the page.
#pragma once

#include <cstdint>

#include "handler/row_context.h"
#include "handler/workers.h"
#include "ops/resample_kernel.h"
#include "records/records.h"

namespace scanband {

class SeamlessRows final : public RowContext {
public:
    SeamlessRows() = default;
    ~SeamlessRows() override;
    SeamlessRows(const SeamlessRows&) = delete;
    SeamlessRows& operator=(const SeamlessRows&) = delete;

    // Forgets the page and lets its rows go.
    void Reset() override;
    bool Started() const override { return m_started; }
    // True once the page has all its rows: later rows are not the page's.
    bool Ended() const { return m_ended; }
    // Source rows stored for output rows still to come.
    int64_t Held() const override { return m_started && !m_ended ? m_sourceRows - m_base : 0; }

    // Takes the page's geometry from its first converted block: false for a
    // depth other than 1, 8 or 24, a resolution that is not positive, or a
    // width that converts to nothing. `planar`: 24-bit rows hold a red, a
    // green and a blue plane one after the other (a CIS sensor's rows).
    // `keep`: the pixels of each output row that reach the page's row pitch
    // (0: all of them); only those are made, from the source pixels they read.
    bool Start(const ImageParam& page, const ImageInfo& first, bool planar, int32_t keep = 0);
    // True when a later block has the first block's depth, width and
    // resolutions, so that its rows continue the same source plane.
    bool Continues(const ImageInfo& block) const;

    // Source rows a block's record gives, counted as the block pipeline
    // counts them: a block holding less than one row counts as one.
    int32_t SourceRows(const ImageInfo& block) const;
    // Output rows that adding `rows` source rows would return now; `end`:
    // the page ends with them (a page-end call).
    int32_t RowsFor(int64_t rows, bool end) const override;
    // False when adding `rows` source rows and making `count` output rows
    // would need a buffer beyond 32-bit sizes, which Add refuses.
    bool Fits(int64_t rows, int64_t count) const;
    // Bytes of memory that adding `rows` source rows and making `count`
    // output rows takes beyond what the page holds already.
    int64_t WorkFor(int64_t rows, int64_t count) const;
    // The source rows of `block` that its bytes hold (a part row counts
    // whole); the rest of the rows it claims read as zeros.
    int64_t DataRows(const ImageInfo& block) const;
    // Adds the rows (bytes past `bytes` read as zeros) and writes the rows
    // it can finish into `out`, which holds RowsFor(rows, end) rows of
    // OutRowBytes(). Returns their number, or -1 when memory ran out (the
    // page is then lost). The rows' work is spread over `workers`.
    int32_t Add(const uint8_t* block, int64_t bytes, int32_t rows, bool end, uint8_t* out,
                WorkerPool& workers);

    // Room for `bytes` bytes of output rows, kept from call to call so that
    // the blocks of a page reuse it; null when memory is short.
    uint8_t* OutputRows(int32_t bytes);
    // Lets the kept output room go (the rows carried stay).
    void ReleaseOutput();

    int32_t Depth() const { return m_depth; }
    int32_t OutWidth() const { return m_outWidth; }
    // The width of a whole converted row, which rows made narrower still report.
    int32_t FullOutWidth() const { return m_fullOutWidth; }
    bool Narrowed() const { return m_outWidth != m_fullOutWidth; }
    int32_t OutRowBytes() const { return m_outRowBytes; }
    // The block that `count` finished rows make for the block path: the
    // record of the call they come with (its transfer method and the rest),
    // at the page's resolution, of the rows' width, depth and bytes, and of
    // no block kind. `count` rows fit 32-bit sizes (the plan checked them).
    ImageInfo FinishedBlock(const ImageInfo& call, int32_t count) const;

private:
    bool EndsWith(int64_t sourceRows, bool end) const;
    // Of `rows` more source rows, those the page still reads: a page whose
    // height is reached reads no row after the last one that height needs.
    int64_t Taken(int64_t rows) const;
    int64_t LastRowFor(int64_t sourceRows, bool ended) const;
    bool Reserve(int64_t rows);
    // Writes one source row into the store (only into its own rows: rows
    // may be put at once from several threads).
    void PutRow(const uint8_t* row, int64_t available, int64_t at, resample::Isa isa) const;
    void Compact();

    bool m_started = false;
    bool m_ended = false;
    bool m_planar = false;
    int32_t m_depth = 0;
    int32_t m_width = 0;      // source pixels of a row
    int32_t m_rowBytes = 0;   // source bytes of a row
    int32_t m_xRes = 0, m_yRes = 0;
    int32_t m_pageXRes = 0, m_pageYRes = 0;  // what the rows are converted to
    int32_t m_planes = 1;
    int32_t m_planeWidth = 0;  // samples of a plane row
    int32_t m_outWidth = 0;    // samples of an output plane row
    int32_t m_fullOutWidth = 0;
    int32_t m_outRowBytes = 0;
    int32_t m_pageRows = 0;    // the page's lHeightPixels; 0 or less: no limit
    int64_t m_neededRows = 0;  // source rows that make m_pageRows rows; 0: no limit
    double m_factorY = 0;
    float m_stepX = 0, m_stepY = 0;
    resample::ResamplePlan m_columns;  // where the page's output columns read

    int64_t m_sourceRows = 0;  // source rows received
    int64_t m_delivered = 0;   // output rows returned
    int64_t m_base = 0;        // source row at store row 2
    int64_t m_capacityRows = 0;
    uint8_t* m_store[3] = {nullptr, nullptr, nullptr};  // bordered rows, per plane
    uint8_t* m_scratch = nullptr;  // resampled planes before they are joined or packed
    int64_t m_scratchBytes = 0;
    uint8_t* m_output = nullptr;
    int32_t m_outputBytes = 0;
};

}  // namespace scanband
