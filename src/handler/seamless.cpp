// Seam-free conversion of a page delivered in blocks.
#include "handler/seamless.h"

#include <cmath>
#include <cstring>

#include "handler/allocator.h"
#include "handler/row_bytes.h"
#include "ops/plane_rows_kernel.h"
#include "ops/resample_kernel.h"

namespace scanband {

namespace {
constexpr int64_t kMaxBytes = 2147483647;  // sizes are 32-bit signed

// The source row that output row j is centred on, as the resampler finds it.
int64_t CentreRow(int64_t j, float step) {
    return static_cast<int64_t>(std::floor(static_cast<float>(j) * step));
}
}  // namespace

SeamlessRows::~SeamlessRows() {
    Reset();
    FreeBytes(m_output);
}

void SeamlessRows::ReleaseOutput() {
    FreeBytes(m_output);
    m_output = nullptr;
    m_outputBytes = 0;
}

uint8_t* SeamlessRows::OutputRows(int32_t bytes) {
    if (bytes < 0) return nullptr;
    if (m_output == nullptr || bytes > m_outputBytes) {
        FreeBytes(m_output);
        m_outputBytes = 0;
        // At least one byte, so that no rows still has a buffer.
        m_output = AllocateBytes(bytes > 0 ? bytes : 1);
        if (m_output == nullptr) return nullptr;
        m_outputBytes = bytes > 0 ? bytes : 1;
    }
    return m_output;
}

void SeamlessRows::Reset() {
    for (uint8_t*& plane : m_store) {
        FreeBytes(plane);
        plane = nullptr;
    }
    FreeBytes(m_scratch);
    m_scratch = nullptr;
    m_scratchBytes = 0;
    m_capacityRows = 0;
    m_started = false;
    m_ended = false;
    m_sourceRows = 0;
    m_delivered = 0;
    m_base = 0;
}

ImageInfo SeamlessRows::FinishedBlock(const ImageInfo& call, int32_t count) const {
    ImageInfo block;
    CopyRecord(&block, &call);
    block.lXResolution = m_pageXRes;
    block.lYResolution = m_pageYRes;
    block.lWidthPixels = m_outWidth;
    block.lHeightPixels = count;
    block.lInputBufferSize = static_cast<int32_t>(static_cast<int64_t>(count) * m_outRowBytes);
    block.lDepth = m_depth;
    block.lBlockKind = 0;
    return block;
}

bool SeamlessRows::Start(const ImageParam& page, const ImageInfo& first, bool planar, int32_t keep) {
    Reset();
    const int32_t depth = first.lDepth;
    if (depth != 1 && depth != 8 && depth != 24) return false;
    if (page.lXResolution <= 0 || page.lYResolution <= 0 || first.lXResolution <= 0 ||
        first.lYResolution <= 0 || first.lWidthPixels <= 0) {
        return false;
    }
    int32_t rowBytes = 0;
    if (!RowBytes(first.lWidthPixels, depth, &rowBytes) || rowBytes <= 0) return false;
    const double factorX = static_cast<double>(page.lXResolution) / first.lXResolution;
    const double factorY = static_cast<double>(page.lYResolution) / first.lYResolution;
    const int32_t planeWidth = depth == 8 ? rowBytes : first.lWidthPixels;
    const double outWidth = std::trunc(static_cast<double>(planeWidth) * factorX);
    if (!(outWidth >= 1.0) || outWidth > static_cast<double>(kMaxBytes)) return false;
    int32_t outRowBytes = 0;
    if (!RowBytes(static_cast<int32_t>(outWidth), depth, &outRowBytes) || outRowBytes <= 0) {
        return false;
    }
    // Pixels past the pitch are cut off at the copy-out: they are not made,
    // and the source pixels beyond the last one the kept pixels read (two
    // past its centre) are not held.
    const float stepX = 1.0f / static_cast<float>(factorX);
    int32_t planePixels = planeWidth;
    int32_t madeWidth = static_cast<int32_t>(outWidth);
    if (keep >= 1 && keep < madeWidth && depth != 1) {
        madeWidth = keep;
        if (!RowBytes(madeWidth, depth, &outRowBytes) || outRowBytes <= 0) return false;
    }
    if (depth != 1) {
        // The last made pixel reads at most two source pixels past its
        // centre: a row reduced a millionfold holds only those.
        const float centre = std::floor(static_cast<float>(madeWidth - 1) * stepX);
        const int64_t reach = (centre > 0.0f ? static_cast<int64_t>(centre) : 0) + 3;
        if (reach < planePixels) planePixels = static_cast<int32_t>(reach);
    }
    m_depth = depth;
    m_planar = planar && depth == 24;
    m_width = first.lWidthPixels;
    m_rowBytes = rowBytes;
    m_xRes = first.lXResolution;
    m_yRes = first.lYResolution;
    m_pageXRes = page.lXResolution;
    m_pageYRes = page.lYResolution;
    m_planes = depth == 24 ? 3 : 1;
    m_planeWidth = planePixels;
    m_outWidth = madeWidth;
    m_fullOutWidth = static_cast<int32_t>(outWidth);
    m_outRowBytes = outRowBytes;
    m_pageRows = page.lHeightPixels;
    m_factorY = factorY;
    // A page whose height is reached before its scan ends is converted
    // from the fewest source rows that make that height, whatever the
    // banding: rows after them are never read, the last of them is the
    // bottom edge.
    m_neededRows = 0;
    if (m_pageRows > 0) {
        const double guess = std::ceil(static_cast<double>(m_pageRows) / factorY);
        if (guess <= static_cast<double>(kMaxBytes)) {
            auto makes = [&](int64_t s) { return std::trunc(static_cast<double>(s) * factorY) >= m_pageRows; };
            int64_t n = guess > 1.0 ? static_cast<int64_t>(guess) : 1;
            while (n > 1 && makes(n - 1)) --n;
            while (!makes(n)) ++n;
            m_neededRows = n;
        }
    }
    m_stepX = stepX;
    m_stepY = 1.0f / static_cast<float>(factorY);
    m_started = true;
    return true;
}

bool SeamlessRows::Continues(const ImageInfo& block) const {
    return m_started && block.lDepth == m_depth && block.lWidthPixels == m_width &&
           block.lXResolution == m_xRes && block.lYResolution == m_yRes &&
           block.lHeightPixels >= 0 && block.lInputBufferSize >= 0;
}

int64_t SeamlessRows::Taken(int64_t rows) const {
    const int64_t adding = rows > 0 ? rows : 0;
    if (m_neededRows <= 0) return adding;
    const int64_t room = m_neededRows - m_sourceRows;
    return room <= 0 ? 0 : adding < room ? adding : room;
}

int64_t SeamlessRows::DataRows(const ImageInfo& block) const {
    const int64_t rows = SourceRows(block);
    if (block.lInputBufferSize <= 0 || m_rowBytes <= 0) return 0;
    const int64_t held = (static_cast<int64_t>(block.lInputBufferSize) + m_rowBytes - 1) / m_rowBytes;
    return held < rows ? held : rows;
}

int64_t SeamlessRows::WorkFor(int64_t rows, int64_t count) const {
    const int64_t adding = Taken(rows);
    const int64_t stride = static_cast<int64_t>(m_planeWidth) + 4;
    // The store grows by doubling: twice the rows added, at most.
    const int64_t store = adding > 0 ? SizeProduct(SizeProduct(2 * (adding + 4), stride), m_planes) : 0;
    const int64_t made = count > 0 ? count : 0;
    const int64_t scratch = m_depth == 8 ? 0 : SizeProduct(SizeProduct(made, m_outWidth), m_planes);
    return SizeSum(store, SizeSum(scratch, SizeProduct(made, m_outRowBytes)));
}

int32_t SeamlessRows::SourceRows(const ImageInfo& block) const {
    if (block.lInputBufferSize > 0 && block.lInputBufferSize < m_rowBytes) return 1;
    return block.lHeightPixels > 0 ? block.lHeightPixels : 0;
}

bool SeamlessRows::EndsWith(int64_t sourceRows, bool end) const {
    if (end) return true;
    return m_pageRows > 0 &&
           std::trunc(static_cast<double>(sourceRows) * m_factorY) >= static_cast<double>(m_pageRows);
}

int64_t SeamlessRows::LastRowFor(int64_t sourceRows, bool ended) const {
    double total = std::trunc(static_cast<double>(sourceRows) * m_factorY);
    if (m_pageRows > 0 && total > m_pageRows) total = m_pageRows;
    if (total > static_cast<double>(kMaxBytes)) total = static_cast<double>(kMaxBytes);
    const int64_t rows = total > 0 ? static_cast<int64_t>(total) : 0;
    if (ended) return rows > m_delivered ? rows : m_delivered;
    // Row j reads source rows up to two past its centre. Centres never go
    // down as j goes up, so the rows that can be made are a run from the
    // first not yet delivered: its end is found by halving, not row by row,
    // which on a page converted up a millionfold would take seconds.
    int64_t first = m_delivered;
    int64_t end = rows > first ? rows : first;
    while (first < end) {
        const int64_t mid = first + (end - first) / 2;
        if (CentreRow(mid, m_stepY) + 2 <= sourceRows - 1) {
            first = mid + 1;
        } else {
            end = mid;
        }
    }
    return first;
}

int32_t SeamlessRows::RowsFor(int64_t rows, bool end) const {
    if (!m_started || m_ended) return 0;
    const int64_t sourceRows = m_sourceRows + Taken(rows);
    if (sourceRows == 0) return 0;
    return static_cast<int32_t>(LastRowFor(sourceRows, EndsWith(sourceRows, end)) - m_delivered);
}

bool SeamlessRows::Fits(int64_t rows, int64_t count) const {
    const int64_t adding = Taken(rows);
    if (m_sourceRows + adding > kMaxBytes) return false;
    const int64_t stride = static_cast<int64_t>(m_planeWidth) + 4;
    if (adding > 0 && (m_sourceRows + adding - m_base + 4) * stride > kMaxBytes) return false;
    return m_depth == 8 || count <= 0 || SizeProduct(SizeProduct(count, m_outWidth), m_planes) <= kMaxBytes;
}

bool SeamlessRows::Reserve(int64_t rows) {
    if (rows <= m_capacityRows) return true;
    const int64_t stride = static_cast<int64_t>(m_planeWidth) + 4;
    int64_t capacity = m_capacityRows * 2 > rows ? m_capacityRows * 2 : rows;
    if (capacity * stride > kMaxBytes) capacity = rows;
    if (capacity * stride > kMaxBytes) return false;
    const int64_t used = (m_sourceRows - m_base + 4) * stride;
    for (int c = 0; c < m_planes; ++c) {
        uint8_t* grown = AllocateBytes(static_cast<int32_t>(capacity * stride));
        if (grown == nullptr) return false;
        if (m_store[c]) std::memcpy(grown, m_store[c], static_cast<size_t>(used));
        FreeBytes(m_store[c]);
        m_store[c] = grown;
    }
    m_capacityRows = capacity;
    return true;
}

void SeamlessRows::PutRow(const uint8_t* row, int64_t available, int64_t at, resample::Isa isa) const {
    const int64_t stride = static_cast<int64_t>(m_planeWidth) + 4;
    const int64_t index = at - m_base + 2;
    const int64_t have = available < 0 ? 0 : available;
    const int32_t w = m_planeWidth;
    if (m_depth == 24 && !m_planar) {
        SplitPixelsPadded(row, have, w, m_store[0] + index * stride + 2,
                          m_store[1] + index * stride + 2, m_store[2] + index * stride + 2, isa);
    }
    for (int c = 0; c < m_planes; ++c) {
        uint8_t* out = m_store[c] + index * stride + 2;
        if (m_depth == 8) {
            CopyRowPadded(row, have, w, out);
        } else if (m_depth == 24 && m_planar) {
            // A CIS row: red, green and blue planes one after the other.
            const int64_t from = static_cast<int64_t>(c) * m_width;
            if (have > from) {
                CopyRowPadded(row + from, have - from, w, out);
            } else {
                CopyRowPadded(row, 0, w, out);
            }
        } else if (m_depth == 1) {
            // 1-bit pixels are resampled as samples of 0 and 255.
            UnpackBitRow(row, have, w, out);
        }
        out[-2] = out[-1] = out[0];
        out[w] = out[w + 1] = out[w - 1];
        if (at == 0) {
            std::memcpy(m_store[c], out - 2, static_cast<size_t>(stride));
            std::memcpy(m_store[c] + stride, out - 2, static_cast<size_t>(stride));
        }
    }
}

void SeamlessRows::Compact() {
    int64_t base = CentreRow(m_delivered, m_stepY);
    if (base > m_sourceRows - 1) base = m_sourceRows - 1;
    // Store rows 0 and 1 are real rows only from the third source row on.
    if (base < 2 || base <= m_base) return;
    const int64_t stride = static_cast<int64_t>(m_planeWidth) + 4;
    const int64_t shift = base - m_base;
    const int64_t kept = m_sourceRows - m_base + 4 - shift;
    for (int c = 0; c < m_planes; ++c) {
        std::memmove(m_store[c], m_store[c] + shift * stride, static_cast<size_t>(kept * stride));
    }
    m_base = base;
}

int32_t SeamlessRows::Add(const uint8_t* block, int64_t bytes, int32_t rows, bool end, uint8_t* out,
                          WorkerPool& workers) {
    if (!m_started || m_ended) return 0;
    const int64_t adding = Taken(rows);
    if (m_sourceRows + adding > kMaxBytes) return -1;
    if (adding > 0) {
        if (!Reserve(m_sourceRows + adding - m_base + 4)) return -1;
        const resample::Isa isa = resample::BestIsa();
        const int64_t first = m_sourceRows;
        workers.ForRanges(adding, WorkerPool::RowGrain(m_rowBytes), [&](int64_t begin, int64_t end) {
            for (int64_t r = begin; r < end; ++r) {
                PutRow(block + r * m_rowBytes, bytes - r * m_rowBytes, first + r, isa);
            }
        });
        m_sourceRows += adding;
        // The bottom edge repeated, for the rows that read past the last
        // source row; rows added later overwrite it.
        const int64_t stride = static_cast<int64_t>(m_planeWidth) + 4;
        const int64_t last = m_sourceRows - m_base + 1;
        for (int c = 0; c < m_planes; ++c) {
            std::memcpy(m_store[c] + (last + 1) * stride, m_store[c] + last * stride, static_cast<size_t>(stride));
            std::memcpy(m_store[c] + (last + 2) * stride, m_store[c] + last * stride, static_cast<size_t>(stride));
        }
    }
    if (m_sourceRows == 0) {
        m_ended = end;
        return 0;
    }
    const bool ended = EndsWith(m_sourceRows, end);
    const int64_t last = LastRowFor(m_sourceRows, ended);
    const int64_t count = last - m_delivered;
    if (count > 0) {
        const int64_t planeBytes = count * m_outWidth;
        const bool direct = m_depth == 8;
        if (!direct && m_scratchBytes < planeBytes * m_planes) {
            if (planeBytes * m_planes > kMaxBytes) return -1;
            FreeBytes(m_scratch);
            m_scratchBytes = 0;
            m_scratch = AllocateBytes(static_cast<int32_t>(planeBytes * m_planes));
            if (m_scratch == nullptr) return -1;
            m_scratchBytes = planeBytes * m_planes;
        }
        // A height not yet known lies past every row read.
        const int32_t height = ended ? static_cast<int32_t>(m_sourceRows) : static_cast<int32_t>(kMaxBytes);
        const resample::Isa isa = resample::BestIsa();
        resample::PlanColumns(&m_columns, m_planeWidth, m_outWidth, m_stepX, isa);
        // Strips of output rows, each made as the whole would make it.
        workers.ForRanges(count, WorkerPool::RowGrain(m_planes * m_outWidth), [&](int64_t begin, int64_t end) {
            for (int c = 0; c < m_planes; ++c) {
                uint8_t* plane = (direct ? out : m_scratch + c * planeBytes) + begin * m_outWidth;
                resample::ResampleWindow(m_store[c], m_planeWidth, height, static_cast<int32_t>(m_base),
                                         static_cast<int32_t>(m_sourceRows - m_base), plane, m_outWidth,
                                         static_cast<int32_t>(m_delivered + begin),
                                         static_cast<int32_t>(end - begin), m_stepX, m_stepY, isa, &m_columns);
            }
        });
        if (m_depth == 24 && m_planar) {
            const uint8_t* const planes[3] = {m_scratch, m_scratch + planeBytes, m_scratch + 2 * planeBytes};
            JoinRowPlanes(planes, m_outWidth, static_cast<int32_t>(count), count * m_outRowBytes, out);
        } else if (m_depth == 24) {
            const uint8_t* planes = m_scratch;
            workers.ForRanges(planeBytes, WorkerPool::kPixelGrain, [=](int64_t begin, int64_t end) {
                JoinPixelsPadded(planes + begin, planes + planeBytes + begin, planes + 2 * planeBytes + begin,
                                 end - begin, 3 * (end - begin), out + 3 * begin, isa);
            });
        } else if (m_depth == 1) {
            // Packed again at the midpoint, the leftmost pixel in the top bit.
            for (int64_t r = 0; r < count; ++r) {
                PackBitRow(m_scratch + r * m_outWidth, m_outWidth, out + r * m_outRowBytes);
            }
        }
    }
    m_delivered = last;
    if (ended) {
        const bool started = m_started;
        const int64_t delivered = m_delivered;
        Reset();
        m_started = started;
        m_delivered = delivered;
        m_ended = true;
    } else {
        Compact();
    }
    return static_cast<int32_t>(count);
}

}  // namespace scanband
