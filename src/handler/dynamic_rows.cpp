// The row holding of the dynamic threshold.
#include "handler/dynamic_rows.h"

#include <cstring>

#include "handler/allocator.h"
#include "ops/binarize_kernel.h"

namespace scanband {

DynamicRows::~DynamicRows() { Reset(); }

// Also run at the start of every Start and when its allocation fails, so it must work on null
// buffers. The shape fields keep their old values; m_started alone tells whether a page is in
// hand.
void DynamicRows::Reset() {
    FreeBytes(m_ring);
    FreeBytes(reinterpret_cast<uint8_t*>(m_sums));
    m_ring = nullptr;
    m_sums = nullptr;
    m_started = false;
    m_ended = false;
    m_given = m_decided = m_lo = m_hi = 0;
}

bool DynamicRows::CanStart(int32_t width, int32_t pitch, int32_t radiusX, int32_t radiusY) {
    if (width <= 0 || pitch < width || pitch % 8 != 0 || radiusX < 0 || radiusY < 0) return false;
    const int64_t ringBytes = (2 * static_cast<int64_t>(radiusY) + 2) * pitch;
    const int64_t sumBytes = static_cast<int64_t>(DynamicColumnSumsLength(width)) * 4;
    // The order of the tests matters: pitch is at least 8 here, so a ring within 32-bit size keeps
    // radiusY small enough that 2 * radiusY + 1 cannot overflow.
    return ringBytes <= 2147483647 && sumBytes <= 2147483647 && 2 * radiusY + 1 <= kDynamicMaxWindowRows;
}

bool DynamicRows::Start(int32_t width, int32_t pitch, int32_t radiusX, int32_t radiusY, int32_t pageRows) {
    // A refused Start therefore still drops the previous page and its held rows.
    Reset();
    if (!CanStart(width, pitch, radiusX, radiusY)) return false;
    // One row more than the window: sliding to row d reads the leaving row d - radiusY - 1 and the
    // coming row d + radiusY together. With radiusY 1, deciding row 2 needs rows 0 to 3.
    m_ringRows = 2 * static_cast<int64_t>(radiusY) + 2;
    const int64_t ringBytes = m_ringRows * pitch;
    const int64_t sumBytes = static_cast<int64_t>(DynamicColumnSumsLength(width)) * 4;
    m_ring = AllocateBytes(static_cast<int32_t>(ringBytes));
    m_sums = reinterpret_cast<uint32_t*>(AllocateBytes(static_cast<int32_t>(sumBytes)));
    if (m_ring == nullptr || m_sums == nullptr) {
        Reset();
        return false;
    }
    // The sums must match the empty window that Reset left (m_lo == m_hi == 0), since Decide only
    // adjusts them.
    std::memset(m_sums, 0, static_cast<size_t>(sumBytes));
    m_width = width;
    m_pitch = pitch;
    m_radiusX = radiusX;
    m_radiusY = radiusY;
    m_pageRows = pageRows;
    m_started = true;
    return true;
}

bool DynamicRows::EndsWith(int64_t given, bool end) const {
    return end || (m_pageRows > 0 && given >= m_pageRows);
}

int32_t DynamicRows::RowsFor(int64_t rows, bool end) const {
    if (!m_started || m_ended) return 0;
    int64_t given = m_given + (rows > 0 ? rows : 0);
    // Rows past the page's height are not the page's.
    if (m_pageRows > 0 && given > m_pageRows) given = m_pageRows;
    // Must agree with what Add decides: with radiusY 2 and 5 rows given, rows 0 to 2 are ready,
    // and all 5 if the page ends.
    const int64_t upTo = EndsWith(given, end) ? given : given - m_radiusY;
    return static_cast<int32_t>(upTo > m_decided ? upTo - m_decided : 0);
}

const uint8_t* DynamicRows::Row(int64_t r) const {
    return m_ring + (r % m_ringRows) * m_pitch;
}

void DynamicRows::Decide(int64_t d, bool ended, int32_t level, uint8_t* out) {
    const int64_t last = m_given - 1;
    int64_t top = d + m_radiusY;
    if (ended && top > last) top = last;
    const int64_t bottom = d - m_radiusY > 0 ? d - m_radiusY : 0;
    // Mid-page the window moves down one row: one pass over the sums takes
    // the row that leaves and adds the one that comes.
    while (m_hi <= top && m_lo < bottom) {
        DynamicReplaceRow(Row(m_lo), Row(m_hi), m_sums, m_width);
        ++m_lo;
        ++m_hi;
    }
    while (m_hi <= top) DynamicAddRow(Row(m_hi++), m_sums, m_width);
    while (m_lo < bottom) DynamicRemoveRow(Row(m_lo++), m_sums, m_width);
    // The window is cut at the page's edges, so its real row count is passed: 3 for row 0 with
    // radiusY 2, not 5.
    DynamicRow(Row(d), m_sums, static_cast<int32_t>(m_hi - m_lo), m_width, m_pitch, m_radiusX,
               kDynamicPercent, level, out);
}

int32_t DynamicRows::Add(const uint8_t* rows, int32_t count, bool end, int32_t level, uint8_t* out) {
    if (!m_started || m_ended) return 0;
    const size_t outPitch = static_cast<size_t>(m_pitch / 8);
    int32_t made = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (m_pageRows > 0 && m_given >= m_pageRows) break;
        std::memcpy(m_ring + (m_given % m_ringRows) * m_pitch, rows + static_cast<size_t>(i) * m_pitch,
                    static_cast<size_t>(m_pitch));
        ++m_given;
        // Deciding has to keep up with each copied row, because later rows overwrite the ring's
        // oldest ones.
        while (m_decided + m_radiusY <= m_given - 1) {
            Decide(m_decided++, false, level, out + static_cast<size_t>(made++) * outPitch);
        }
    }
    if (EndsWith(m_given, end)) {
        while (m_decided < m_given) Decide(m_decided++, true, level, out + static_cast<size_t>(made++) * outPitch);
        // Further Add calls give 0 rows until the next Start.
        m_ended = true;
    }
    return made;
}

}  // namespace scanband
