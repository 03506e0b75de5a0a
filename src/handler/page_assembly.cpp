// Bottom-up callback pages: each block's rows go, in reverse order, into
// descending rows of the host's page buffer, so that the buffer ends as a
// bottom-up bitmap of the whole page.
#include <cstdint>
#include <cstring>

#include "handler/handler.h"
#include "ops/page_assembly_kernel.h"

namespace scanband {

namespace {
// m_lHeightIndex starts at the host's page height, whatever that is, and
// only falls: the difference stops at the 32-bit limit instead of wrapping
// round to a row that is not there.
int32_t Below(int32_t index, int32_t rows) {
    const int64_t d = static_cast<int64_t>(index) - rows;
    return d < INT32_MIN ? INT32_MIN : d > INT32_MAX ? INT32_MAX : static_cast<int32_t>(d);
}
}  // namespace

int32_t CImageProcessingHandler::CopyBlockToEntirePage(int32_t rows) {
    DebugPrint("[ZUL]======CImageProcessingHandler::CopyBlockToEntirePage=====");
    const int32_t lHeightDiff = Below(m_lHeightIndex, rows);
    DebugPrint("[ZUL]={ProcessImage}=lHeightDiff = %d", lHeightDiff);
    const int32_t result = CopyBlockBackwards(lHeightDiff);
    m_lHeightIndex = lHeightDiff;
    return result;
}

int32_t CImageProcessingHandler::CopyBlockBackwards(int32_t lHeightDiff) {
    DebugPrint("[ZUL]======CImageProcessingHandler::CopyBlockBackwards=====");
    DebugPrint("[ZUL]={CopyBlockBackwards}= m_lPaddedWidthBytes = %d", m_lPaddedWidthBytes);
    DebugPrint("[ZUL]={CopyBlockBackwards}= m_lPageHeightPixels = %d ", m_lPageHeightPixels);
    DebugPrint("[ZUL]={CopyBlockBackwards}=$$$$$ m_lHeightIndex is %d", m_lHeightIndex);
    DebugPrint("[ZUL]={CopyBlockBackwards}=$$$$$ lHeightDiff is %d", lHeightDiff);
    const int64_t rows = lHeightDiff >= 0 ? static_cast<int64_t>(m_lHeightIndex) - lHeightDiff
                                          : m_lHeightIndex;
    if (m_pPageBuf && m_pBlockBuf) {
        CopyRowsBackwards(m_pBlockBuf, m_pPageBuf, m_lPaddedWidthBytes, m_lHeightIndex, rows);
    }
    return 0;
}

}  // namespace scanband
