// Bottom-up callback pages: each block's rows go, in reverse order, into
// descending rows of the host's page buffer, so that the buffer ends as a
// bottom-up bitmap of the whole page.
#include <cstring>

#include "handler/handler.h"
#include "ops/page_assembly_kernel.h"

namespace scanband {

int32_t CImageProcessingHandler::CopyBlockToEntirePage(int32_t rows) {
    DebugPrint("[ZUL]======CImageProcessingHandler::CopyBlockToEntirePage=====");
    const int32_t lHeightDiff = m_lHeightIndex - rows;
    DebugPrint("[ZUL]={ProcessImage}=lHeightDiff = %d", lHeightDiff);
    const int32_t result = CopyBlockBackwards(lHeightDiff);
    m_lHeightIndex -= rows;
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
