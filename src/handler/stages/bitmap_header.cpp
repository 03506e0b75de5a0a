// The BMP file and information headers of file transfers, and the file
// finishing stage that builds them after each block.
#include "handler/handler.h"
#include "handler/stages/stage_context.h"
#include "ops/bitmap_header_kernel.h"

namespace scanband {

bool CImageProcessingHandler::PredictFileFinishing(const ShapeInput&, BlockShape& s) const {
    // A bottom-up page's rows are reversed: a block of none is refused,
    // unless a method that holds rows holds every row back.
    return !(m_pParam.lMirror & SCANBAND_MIRROR_BOTTOM_UP) || s.allHeld ||
           (s.rows > 0 && s.blockSize > 0 && s.pitch > 0);
}

int32_t FileFinishingStage::Run(StageContext& c, PipelineBlock& b) { return c.FinishFile(b); }

int32_t CImageProcessingHandler::FinishFileRows(uint8_t* rows, PipelineBlock& b) {
    // A bottom-up page: the block's rows are reversed so that they can be
    // written to the file as they come, in the bitmap's own row order.
    // A method that holds rows may hold every row of a block back: no row,
    // no flip.
    const bool noRowsHeld = b.lRowCount == 0 && b.thresholdMode && HoldsRows();
    if ((m_pParam.lMirror & SCANBAND_MIRROR_BOTTOM_UP) && !noRowsHeld) {
        const int32_t result = Flip(rows, b.lPitch, b.lRowCount, b.lBlockSize);
        if (result < 0) return result;
    }
    return BuildBitmapHeader(&b.TempInfo);
}

void CImageProcessingHandler::GetResolution(int32_t* xPelsPerMeter, int32_t* yPelsPerMeter,
                                            int32_t* result) {
    if (!m_bStatusOK) {
        *xPelsPerMeter = 0;
        *yPelsPerMeter = 0;
        *result = E_FAIL;
        return;
    }
    DebugPrint("[ZUL]======CImageProcessingHandler::GetResolution=======");
    const int32_t dwX = PixelsPerMetre(m_pParam.lXResolution);
    const int32_t dwY = PixelsPerMetre(m_pParam.lYResolution);
    DebugPrint("[ZUL]={GetResolution}=dwXRes is %d", dwX);
    DebugPrint("[ZUL]={GetResolution}=dwYRes is %d", dwY);
    DebugPrint("[ZUL]={GetResolution}=dwX is %d", dwX);
    DebugPrint("[ZUL]={GetResolution}=dwY is %d", dwY);
    *xPelsPerMeter = dwX;
    *yPelsPerMeter = dwY;
    *result = 0;
}

int32_t CImageProcessingHandler::BuildBitmapHeader(ImageInfo* info) {
    DebugPrint("[ZUL]======CImageProcessingHandler::BuildBitmapHeader=====");
    // Without a record the headers are still filled, with no resolution,
    // and the block fails.
    if (info == nullptr) m_bStatusOK = 0;
    DebugPrint("[ZUL]={BuildBitmapHeader}=&&&&&&&&&&& m_pParam.lWidthPixels is %d",
               m_pParam.lWidthPixels);

    m_bmpFileHeader.bfType = 0x4D42;  // "BM"
    m_bmpFileHeader.bfSize = 0;
    m_bmpFileHeader.bfReserved1 = 0;
    m_bmpFileHeader.bfReserved2 = 0;
    // Rows start after both headers and the colour table of the page's
    // depth (2 entries for 1 bit, 256 for 8, none for 24).
    m_bmpFileHeader.bfOffBits = BitmapOffBits(m_pParam.lDepth);

    m_bmpInfoHeader.biSize = 40;
    DebugPrint("[ZUL]={BuildBitmapHeader}=TempBmpInfoHeader.biSize is %d", 40);
    m_bmpInfoHeader.biWidth = 0;
    m_bmpInfoHeader.biHeight = 0;
    m_bmpInfoHeader.biPlanes = 1;
    m_bmpInfoHeader.biBitCount = static_cast<uint16_t>(m_pParam.lDepth);
    m_bmpInfoHeader.biCompression = static_cast<uint32_t>(m_pParam.lCompression);
    m_bmpInfoHeader.biSizeImage = 0;
    m_bmpInfoHeader.biXPelsPerMeter = 0;
    m_bmpInfoHeader.biYPelsPerMeter = 0;
    m_bmpInfoHeader.biClrUsed = 0;
    m_bmpInfoHeader.biClrImportant = 0;
    DebugPrint("[ZUL]={BuildBitmapHeader}=m_bmpFileHeader.bfSize is %d",
               static_cast<int32_t>(m_bmpFileHeader.bfSize));
    DebugPrint("[ZUL]={BuildBitmapHeader}=m_bmpInfoHeader.biPlanes is %d",
               static_cast<int32_t>(m_bmpInfoHeader.biPlanes));
    DebugPrint("[ZUL]={BuildBitmapHeader}=m_bmpInfoHeader.biBitCount is %d",
               static_cast<int32_t>(m_bmpInfoHeader.biBitCount));

    int32_t xPelsPerMeter = 0;
    int32_t yPelsPerMeter = 0;
    int32_t result = 0;
    GetResolution(&xPelsPerMeter, &yPelsPerMeter, &result);
    DebugPrint("[ZUL]={BuildBitmapHeader}=XResPerMeter is %d", xPelsPerMeter);
    DebugPrint("[ZUL]={BuildBitmapHeader}=YResPerMeter is %d", yPelsPerMeter);
    m_bmpInfoHeader.biXPelsPerMeter = xPelsPerMeter;
    m_bmpInfoHeader.biYPelsPerMeter = yPelsPerMeter;
    DebugPrint("[ZUL]={BuildBitmapHeader}=m_bmpInfoHeader.XResPerMeter is %d",
               static_cast<int32_t>(m_bmpInfoHeader.biXPelsPerMeter));
    DebugPrint("[ZUL]={BuildBitmapHeader}=m_bmpInfoHeader.YResPerMeter is %d",
               static_cast<int32_t>(m_bmpInfoHeader.biYPelsPerMeter));

    m_bmpInfoHeader.biWidth = m_pParam.lWidthPixels;
    DebugPrint("[ZUL]={BuildBitmapHeader}=m_bmpInfoHeader.biWidth is %d",
               static_cast<int32_t>(m_bmpInfoHeader.biWidth));
    m_bmpInfoHeader.biHeight = m_lPageHeightPixels;
    DebugPrint("[ZUL]={BuildBitmapHeader}=m_bmpInfoHeader.biHeight is %d",
               static_cast<int32_t>(m_bmpInfoHeader.biHeight));

    m_bmpInfoHeader.biSizeImage = BitmapImageBytes(m_lPaddedWidthBytes, m_lPageHeightPixels);
    m_bmpFileHeader.bfSize = m_bmpFileHeader.bfOffBits + m_bmpInfoHeader.biSizeImage;
    DebugPrint("[ZUL]={BuildBitmapHeader}=TempBmpInfoHeader.biSizeImage is %d",
               static_cast<int32_t>(m_bmpInfoHeader.biSizeImage));
    return result;
}

}  // namespace scanband
