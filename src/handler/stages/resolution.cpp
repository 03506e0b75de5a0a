// Resolution conversion: the stage in the block pipeline, Interpolate, and
// the bicubic resampler's handler methods (Resample, ResampleRGB and their
// buffers). The arithmetic lives in resample_kernel.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "handler/allocator.h"
#include "handler/buffer_scope.h"
#include "handler/handler.h"
#include "handler/row_bytes.h"
#include "handler/stages/resample_strips.h"
#include "handler/stages/stage_context.h"
#include "ops/plane_rows_kernel.h"
#include "ops/resample_kernel.h"

namespace scanband {

namespace {

constexpr int64_t kMaxBytes = 2147483647;  // sizes are 32-bit signed

}  // namespace

bool CImageProcessingHandler::PlanarRows() const {
    return m_pParam.lDepth == 24 && m_pParam.lPatternMode == SCANBAND_PATTERN_CIS;
}

int32_t CImageProcessingHandler::AllocateResampleRGBMemory(int32_t inputPlaneBytes,
                                                           int32_t outputPlaneBytes) {
    DebugPrint("[ZUL]=====CImageProcessingHandler::AllocateResampleRGBMemory===");
    int32_t result = 0;
    for (BufferId first : {BufferId::kChannelIn, BufferId::kChannelOut}) {
        for (int c = 0; c < 3; ++c) {
            const int32_t size = first == BufferId::kChannelIn ? inputPlaneBytes : outputPlaneBytes;
            if (TakeBuffer(PlaneBuffer(first, c), size) == nullptr) result = E_OUTOFMEMORY;
        }
    }
    return result;
}

int32_t CImageProcessingHandler::Resample(uint8_t* source, uint8_t* destination,
                                          int32_t lWidthBytes, int32_t rows) {
    return ResampleHeld(source, destination, lWidthBytes, rows, 0, 0, m_dFactorX, m_dFactorY, nullptr);
}

// A plane of which only the first `heldWidth` samples of each row are held
// (rows `heldWidth` apart), resampled into its first `keptWidth` output
// columns (rows `keptWidth` apart); 0 means the whole row. The trace gives
// the whole plane's sizes. The caller holds enough columns for the kept
// ones: two past the last centre tap, so that every sample read is one the
// whole plane has in the same place.
int32_t CImageProcessingHandler::ResampleHeld(const uint8_t* source, uint8_t* destination,
                                              int32_t lWidthBytes, int32_t rows, int32_t heldWidth,
                                              int32_t keptWidth, double factorX, double factorY,
                                              int64_t* written, PlaneStrips* later) {
    DebugPrint("[ZUL]=======CImageProcessingHandler::Resample=======");
    // A negative count describes no plane and is refused like a zero one.
    if (source == nullptr || destination == nullptr || lWidthBytes <= 0 || rows <= 0) {
        m_bStatusOK = 0;
        return E_INVALIDARG;
    }
    // A caller that asked for the strips (`later` left on entry) makes
    // them itself from windows of its own: the plane is only planned here.
    PlaneConversion plane = PlanPlaneConversion(lWidthBytes, rows, heldWidth, keptWidth, factorX, factorY, source,
                                                destination, later != nullptr && later->left);
    DebugPrint("[ZUL]={Resample}=$$$$$ lWidthBytes is %d", lWidthBytes);
    DebugPrint("[ZUL]={Resample}=$$$$$ lNewWidthBytes is %d", plane.newWidthBytes);
    DebugPrint("[ZUL]={Resample}=$$$$$ lFinalSize is %d", plane.finalSize);

    BufferScope buffers(*this);
    buffers.Take(BufferId::kResampleSource, AllocatableSize(plane.borderedSize));
    buffers.Take(BufferId::kResampleDestination, plane.outSize);
    DebugPrint("[ZUL]={Resample}= doing okay?");
    if (m_pResampleSrc == nullptr || m_pResampleDst == nullptr) {
        // This method reports a failed allocation as a bad argument.
        m_bStatusOK = 0;
        return E_INVALIDARG;
    }
    uint8_t* windows = nullptr;
    SchedulePlaneConversion(m_Workers, later != nullptr, &plane, &windows);
    uint8_t* const bordered = m_pResampleSrc;
    if (plane.BorderedWhole()) {
        const int32_t width = plane.width;
        m_Workers.ForRanges(rows, WorkerPool::RowGrain(width), [=](int64_t begin, int64_t end) {
            resample::BorderRows(source, width, rows, static_cast<int32_t>(begin),
                                 static_cast<int32_t>(end - begin), bordered);
        });
    }
    DebugPrint("[ZUL]={Resample}= still okay?");
    DebugPrint("[ZUL]={Resample}= doing wrong?");
    DebugPrint("[ZUL]={Resample}= lNewHeight is %d", plane.newRows);
    DebugPrint("[ZUL]={Resample}= lNewWidthBytes is %d", plane.newWidthBytes);
    const resample::Isa isa = resample::BestIsa();
    resample::PlanColumns(&m_ResamplePlan, plane.width, plane.newWidth, plane.stepX, isa);
    // The destination holds the resampled plane (the caller's contract);
    // the kernel writes it there straight, buffer 12 being taken and given
    // back as the trace tells. A plane made whole was read into buffer 11
    // first, so the destination may be the source itself; strips are made
    // only from a source apart from it. Strips of output rows are
    // independent: each is made as the whole plane would make it.
    PlaneStrips strips;
    strips.source = source;
    strips.destination = destination;
    strips.width = plane.width;
    strips.rows = rows;
    strips.newWidth = plane.newWidth;
    strips.newRows = plane.newRows;
    strips.stepX = plane.stepX;
    strips.stepY = plane.stepY;
    strips.isa = isa;
    strips.plan = &m_ResamplePlan;
    strips.windows = windows;
    strips.slot = plane.slot;
    MakePlane(plane, strips, bordered, later);
    if (written != nullptr) *written = plane.outSize;
    return 0;
}

void CImageProcessingHandler::MakePlane(const PlaneConversion& plane, PlaneStrips& strips, uint8_t* bordered,
                                        PlaneStrips* later) {
    switch (plane.way) {
        case PlaneWay::kLeftToCaller:
            strips.left = true;
            *later = strips;
            break;
        case PlaneWay::kStripByStrip:
            MakePlaneStripByStrip(strips, bordered, plane.stripRows);
            break;
        case PlaneWay::kInParts:
            m_Workers.ForParts(plane.newRows, WorkerPool::RowGrain(plane.newWidth),
                               [&strips](int32_t part, int64_t begin, int64_t end) { strips.Make(part, begin, end); });
            break;
        case PlaneWay::kWhole:
            MakePlaneWhole(m_Workers, strips, bordered, WorkerPool::RowGrain(plane.newWidth));
            break;
    }
}

int32_t CImageProcessingHandler::ResampleRGB(uint8_t* source, uint8_t* destination, ImageInfo* info,
                                             int32_t widthBytes, int32_t deliverBytes) {
    return ResampleRGBHeld(source, destination, info, widthBytes, deliverBytes, nullptr, 0, m_dFactorX,
                           m_dFactorY, nullptr);
}

// With `held` narrow, the block holds the first held.sourcePixels pixels of
// each row (three planes of them on a CIS page), `heldBytes` of them data,
// and the first held.keptPixels pixels of each converted row are made;
// the trace gives the whole rows' sizes.
int32_t CImageProcessingHandler::ResampleRGBHeld(const uint8_t* source, uint8_t* destination,
                                                 ImageInfo* info, int32_t widthBytes,
                                                 int32_t deliverBytes, const HeldColumns* held,
                                                 int64_t heldBytes, double factorX, double factorY,
                                                 int64_t* written, bool blueFirst) {
    DebugPrint("[ZUL]====CImageProcessingHandler::ResampleRGB====");
    // A negative row length describes no row and is refused like a zero one.
    if (source == nullptr || destination == nullptr || info == nullptr || widthBytes <= 0) {
        return E_INVALIDARG;
    }
    const int32_t rows = info->lHeightPixels;
    const int32_t given = info->lInputBufferSize;
    int32_t result = 0;
    // Buffer 2 and the planes are given back however the conversion ends,
    // banners and all, even where they could not be taken.
    BufferScope buffers(*this);
    buffers.Declare(BufferId::kTemp);
    buffers.Declare(BufferId::kChannelIn);

    // Rows are widened to whole 3-byte groups so that every plane sample
    // has its three bytes.
    const int32_t extra = (3 - widthBytes % 3) % 3;
    const bool narrow = held != nullptr && held->narrow && extra == 0;
    const int64_t widened = static_cast<int64_t>(rows) * extra + given;
    if (AllocateTempMemory(AllocatableSize(widened)) != 0) {
        result = E_OUTOFMEMORY;
    } else {
        // Rows already whole are split straight from the block; buffer 2
        // holds the rows only when they have to be widened.
        const uint8_t* groups = source;
        int32_t n = widthBytes;
        if (extra > 0) {
            // Only the bytes the block holds are read; a row the block
            // holds only in part keeps zeros after its end.
            WidenRows(source, given, widthBytes, rows, static_cast<int64_t>(widthBytes) + extra,
                      m_pTempBuf, widened);
            info->lInputBufferSize = static_cast<int32_t>(widened);
            n = widthBytes + extra;
            groups = m_pTempBuf;
        }
        ColourConversion c = PlanColourConversion(rows, n, narrow ? held->sourcePixels : 0, narrow ? held->keptPixels : 0,
                                                  narrow ? heldBytes : info->lInputBufferSize, deliverBytes, factorX,
                                                  factorY, PlanarRows(), blueFirst);
        DebugPrint("[ZUL]={ResampleRGB}= lTempWidthBytes for each channel is %d", c.newWidth);
        DebugPrint("[ZUL]={ResampleRGB}===== lTempSize2 with ceil= %d",
                   static_cast<int32_t>(static_cast<int64_t>(c.ceilRows) * c.newWidth));
        DebugPrint("[ZUL]={ResampleRGB}===== lTempSize2 = %d", c.planeOutSamples);
        result = AllocateResampleRGBMemory(AllocatableSize(c.planeSamples), c.outSamples);
        c.rows = groups;
        for (int p = 0; p < 3; ++p) {
            c.in[p] = m_pChannelIn[p];
            c.out[p] = m_pChannelOut[p];
        }
        // How the work is cut depends on the threads, and on one thread on
        // the cache: decided once the planes are held.
        if (result == 0) ScheduleColourConversion(m_Workers, &c);
        if (result == 0 && !c.SplitByStrips()) SplitColourPlanes(m_Workers, c);
        if (result == 0) {
            DebugPrint("[ZUL]={ResampleRGB}= lWidthBytes for each channel is %d", c.planeWidth);
            for (int p = 0; p < 3 && result == 0; ++p) {
                // Planes made by the strips are only planned there.
                c.strips[p].left = c.SplitByStrips();
                result = ResampleHeld(m_pChannelIn[p], m_pChannelOut[p], c.planeWidth, rows, c.sourceWidth,
                                      c.keptWidth, factorX, factorY, nullptr, &c.strips[p]);
            }
            if (result == 0) MakeLeftPlanes(m_Workers, c);
            if (result == 0) {
                DebugPrint("[ZUL]={ResampleRGB}= after all the resample!");
                DebugPrint("[ZUL]={ResampleRGB}= why doesn't work?");
                JoinColourPlanes(m_Workers, c, destination);
                if (written != nullptr) *written = c.JoinedBytes();
                DebugPrint("[ZUL]={ResampleRGB}= after memcpy the result of resample!");
            }
        }
    }
    return result;
}

int32_t CImageProcessingHandler::Interpolate(ImageInfo* info, uint8_t* source,
                                             uint8_t* destination, int32_t sourceWidthBytes) {
    return InterpolateHeld(info, source, destination, sourceWidthBytes, nullptr, 0, nullptr);
}

// With `held` narrow, the source holds the leading columns `held` names,
// `heldBytes` of them data, and the destination receives the kept columns
// of each converted row, rows held.keptPixels pixels apart; the record and
// the trace give the whole converted block.
void CImageProcessingHandler::SetPageFactors(const ImageInfo& first) {
    // A resolution of 0 or below gives no factor: the factors stay 0, and
    // the block fails for want of a width.
    const bool usable = m_pParam.lXResolution > 0 && m_pParam.lYResolution > 0 && first.lXResolution > 0 &&
                        first.lYResolution > 0;
    m_dFactorX = usable ? static_cast<double>(m_pParam.lXResolution) / first.lXResolution : 0;
    m_dFactorY = usable ? static_cast<double>(m_pParam.lYResolution) / first.lYResolution : 0;
    m_lFactorXResolution = first.lXResolution;
    m_lFactorYResolution = first.lYResolution;
}

int32_t CImageProcessingHandler::ResampleBits(const uint8_t* source, uint8_t* destination, int32_t sourceWidthBytes,
                                              int32_t rows, int32_t widthPixels, int32_t newWidth, int32_t newRows,
                                              int32_t newWidthBytes, double factorX, double factorY,
                                              int64_t* written) {
    // Pixels, not bytes, are resampled: each row is unpacked to one sample
    // a pixel (0 or 255), resampled as gray, and packed again at the
    // midpoint, the leftmost pixel in the top bit.
    int32_t result = 0;
    BufferScope buffers(*this);
    buffers.Declare(BufferId::kTemp);  // DeleteTempMemory however it ends
    const int64_t rowPixels = static_cast<int64_t>(sourceWidthBytes) * 8;
    const int32_t planeWidth = static_cast<int32_t>(widthPixels < rowPixels ? widthPixels : rowPixels);
    bool ok = planeWidth > 0 && rows > 0;
    const int32_t outWidth = Count(std::floor(planeWidth * factorX), &ok);
    const int32_t outRows = Count(std::floor(rows * factorY), &ok);
    const int64_t planeBytes = static_cast<int64_t>(planeWidth) * (rows > 0 ? rows : 0);
    const int64_t outBytes = static_cast<int64_t>(outWidth) * outRows;
    ok = ok && outWidth <= newWidth && outRows <= newRows;
    if (!ok || AllocateTempMemory(AllocatableSize(planeBytes + outBytes)) != 0) {
        result = E_FAIL;
    } else {
        uint8_t* plane = m_pTempBuf;
        uint8_t* resampled = m_pTempBuf + planeBytes;
        for (int64_t r = 0; r < rows; ++r) {
            UnpackBitRow(source + r * sourceWidthBytes, sourceWidthBytes, planeWidth, plane + r * planeWidth);
        }
        result = ResampleHeld(plane, resampled, planeWidth, rows, 0, 0, factorX, factorY, nullptr);
        if (result == 0) {
            const int32_t packed = (outWidth + 7) / 8;
            for (int64_t r = 0; r < outRows; ++r) {
                uint8_t* bits = destination + r * newWidthBytes;
                PackBitRow(resampled + r * outWidth, outWidth, bits);
                std::memset(bits + packed, 0, static_cast<size_t>(newWidthBytes - packed));
            }
            *written = static_cast<int64_t>(outRows) * newWidthBytes;
        }
    }
    return result;
}

CImageProcessingHandler::InterpolatedSize CImageProcessingHandler::InterpolatedSizes(const ImageInfo& info,
                                                                                     double factorX, double factorY,
                                                                                     const HeldColumns* held) {
    InterpolatedSize size;
    bool fits = true;
    size.newWidth = Count(std::trunc(info.lWidthPixels * factorX), &fits);
    if (GetWidthBytes(fits ? size.newWidth : 0, info.lDepth, &size.newWidthBytes) != 0 || size.newWidthBytes <= 0) {
        size.newWidthBytes = 0;
        size.failed = true;
    }
    size.newRows = Count(std::floor(info.lHeightPixels * factorY), &fits);
    size.newSize = AllocatableSize(static_cast<int64_t>(size.newWidthBytes) * size.newRows);
    if (!fits || size.newSize < 0 || info.lHeightPixels < 0) {
        size.failed = true;
        size.newSize = 0;
    }
    if (size.failed) {
        size.newWidthBytes = 0;
        size.newSize = 0;
        m_bStatusOK = 0;
    }
    DebugPrint("[ZUL]={Interpolate}=lNewWidthBytes is %d", size.newWidthBytes);
    DebugPrint("[ZUL]={Interpolate}=lNewHeight is %d", size.newRows);
    DebugPrint("[ZUL]={Interpolate}=lNewSize is %d", size.newSize);
    // Only 8-bit and 24-bit blocks are ever held in part.
    size.narrow = held != nullptr && held->narrow && !size.failed && (info.lDepth == 8 || info.lDepth == 24);
    size.heldSize = size.narrow ? AllocatableSize(static_cast<int64_t>(size.newRows) * held->keptPixels *
                                                  (info.lDepth == 24 ? 3 : 1))
                                : size.newSize;
    return size;
}

int32_t CImageProcessingHandler::ConvertByDepth(ImageInfo* info, const uint8_t* source, uint8_t* destination,
                                                int32_t sourceWidthBytes, const HeldColumns* held, int64_t heldBytes,
                                                double factorX, double factorY, const InterpolatedSize& size,
                                                bool blueFirst, int64_t* written) {
    const int32_t rows = info->lHeightPixels;
    if (info->lDepth == 8) {
        // The plane's width is its row length; a row longer than the
        // block's pixels would deliver more than the converted block.
        bool ok = true;
        const int64_t out = static_cast<int64_t>(Count(std::floor(sourceWidthBytes * factorX), &ok)) *
                            Count(std::floor(rows * factorY), &ok);
        return ok && out <= size.newSize
                   ? ResampleHeld(source, destination, sourceWidthBytes, rows, held ? held->sourcePixels : 0,
                                  held ? held->keptPixels : 0, factorX, factorY, written)
                   : E_FAIL;
    }
    if (info->lDepth == 1) {
        return ResampleBits(source, destination, sourceWidthBytes, rows, info->lWidthPixels, size.newWidth,
                            size.newRows, size.newWidthBytes, factorX, factorY, written);
    }
    if (info->lDepth == 24) {
        // ResampleRGB records widened rows in the record; a failed call
        // leaves the record as it came.
        const int32_t given = info->lInputBufferSize;
        const int32_t result = ResampleRGBHeld(source, destination, info, sourceWidthBytes, size.heldSize, held,
                                               heldBytes, factorX, factorY, written, blueFirst);
        if (result < 0) info->lInputBufferSize = given;
        return result;
    }
    return 0;
}

int32_t CImageProcessingHandler::InterpolateHeld(ImageInfo* info, const uint8_t* source,
                                                 uint8_t* destination, int32_t sourceWidthBytes,
                                                 const HeldColumns* held, int64_t heldBytes,
                                                 PipelineBlock* block) {
    DebugPrint("[ZUL]=====CImageProcessingHandler::Interpolate=======");
    if (info == nullptr || destination == nullptr ||
        (m_bStatusOK && (source == nullptr || sourceWidthBytes <= 0))) {
        m_bStatusOK = 0;
        return E_INVALIDARG;
    }
    // The page's first call sets the factors every block of it is
    // converted by.
    if (m_lBlockCount == 1) SetPageFactors(*info);
    // The factors the block is converted by, handed on to the resampler and
    // kept in the block's facts.
    const double factorX = m_dFactorX;
    const double factorY = m_dFactorY;
    if (block != nullptr) {
        block->factorX = factorX;
        block->factorY = factorY;
    }
    // The pixels of a CCD colour page go into blue-green-red order after
    // the conversion (the tone stages between map every byte alike), so
    // the converted planes are joined in that order straight away.
    const bool blueFirst =
        block != nullptr && m_pParam.lDepth == 24 && m_pParam.lPatternMode == SCANBAND_PATTERN_CCD;

    const InterpolatedSize size = InterpolatedSizes(*info, factorX, factorY, held);
    bool failed = size.failed;
    // Buffer 7 is taken and given back as the trace tells; the converted
    // block is written to the destination straight, once every source row
    // has been read (the destination may be the source itself), and only
    // on success. Bytes no conversion wrote are zeros.
    BufferScope buffers(*this);
    if (buffers.Take(BufferId::kInterpolated, size.heldSize) == nullptr) {
        m_bStatusOK = 0;
        return E_FAIL;
    }

    int64_t written = 0;
    if (m_bStatusOK && ConvertByDepth(info, source, destination, sourceWidthBytes, size.narrow ? held : nullptr,
                                      heldBytes, factorX, factorY, size, blueFirst, &written) < 0) {
        failed = true;
    }
    if (failed) {
        buffers.GiveBack();
        m_bStatusOK = 0;
        return E_FAIL;
    }

    if (written < size.heldSize) {
        m_Workers.Fill(destination + written, 0, static_cast<size_t>(size.heldSize - written));
    }
    if (blueFirst && info->lDepth == 24) block->lOrderedBytes = size.heldSize;
    info->lWidthPixels = size.newWidth;
    info->lInputBufferSize = size.newSize;
    return 0;
}

bool CImageProcessingHandler::PredictResolution(const ShapeInput& in, BlockShape& s) const {
    const ImageInfo& info = in.info;
    const ImageParam& p = m_pParam;
    // The resampler reads whole bytes of the source rows: a row of none (a
    // 4-bit pixel) gives it nothing to read.
    if (info.lXResolution <= 0 || info.lYResolution <= 0 || p.lYResolution <= 0 || p.lXResolution <= 0 ||
        s.rowBytes <= 0) {
        return false;
    }
    // Every block of a page is converted by the factors of the block that
    // set them, and refused at other resolutions. Only a page's first call
    // sets them: after a first call that converted nothing there are none,
    // and a block to convert is refused.
    const bool factorsSet = FactorsSet(in.callsBefore);
    if (in.callsBefore != 0 && !factorsSet) return false;
    if (factorsSet && (info.lXResolution != m_lFactorXResolution || info.lYResolution != m_lFactorYResolution)) {
        return false;
    }
    double fx = 0;
    double fy = 0;
    BlockFactors(info, in.callsBefore, &fx, &fy);
    const double newWidth = std::trunc(static_cast<double>(info.lWidthPixels) * fx);
    const double newRows = std::trunc(static_cast<double>(s.rows) * fy);
    auto fits = [](double v) { return v >= 0.0 && v <= static_cast<double>(kMaxBytes); };
    if (!fits(newWidth) || !fits(newRows) || newWidth < 1) return false;
    int32_t newRowBytes = 0;
    if (!RowBytes(static_cast<int32_t>(newWidth), info.lDepth, &newRowBytes) || newRowBytes <= 0) return false;
    // The resampler needs a source row to read; blocks of other depths come
    // back as zeros of the converted size, rows or none.
    if (s.rows <= 0 && (info.lDepth == 1 || info.lDepth == 8 || info.lDepth == 24)) return false;
    s.width = static_cast<int64_t>(newWidth);
    s.rows = static_cast<int64_t>(newRows);
    s.rowBytes = newRowBytes;
    s.size = s.rows * newRowBytes;
    s.blockSize = s.size;
    // The record gives the converted block's size, which must fit it.
    return s.size <= kMaxBytes;
}

int32_t ResolutionStage::Run(StageContext& c, PipelineBlock& b) {
    ImageInfo& TempInfo = b.TempInfo;
    // Every failure below takes the stage's failure path, which traces
    // DeletePIBMemory (the frame's table says so).
    // Without a positive resolution on both axes there is no factor to
    // convert by.
    if (TempInfo.lXResolution <= 0 || TempInfo.lYResolution <= 0 || c.Page().lYResolution <= 0) {
        c.Trace("[ZUL]={ProcessImageBlock}= block refused: its resolution is not positive");
        return E_FAIL;
    }
    // Every block of a page is converted by the factors of the block that
    // set them; one at other resolutions would be sized by its own. The
    // resolutions are compared as the integers they are: a factor worked
    // out again need not equal the stored one to the last bit (x87).
    const bool factorsSet = c.FactorsSet();
    if (factorsSet && (TempInfo.lXResolution != c.FactorXResolution() ||
         TempInfo.lYResolution != c.FactorYResolution())) {
        c.Trace("[ZUL]={ProcessImageBlock}= block refused: its resolution is not the page's first block's");
        return E_FAIL;
    }
    // A later block at those resolutions is sized by the stored factors,
    // the very values Interpolate converts it by.
    const double dFactor =
        factorsSet ? c.FactorX() : static_cast<double>(c.Page().lXResolution) / TempInfo.lXResolution;
    const double dFactorY =
        factorsSet ? c.FactorY() : static_cast<double>(c.Page().lYResolution) / TempInfo.lYResolution;

    bool fits = true;
    const int32_t lNewWidthPixels = Count(std::trunc(TempInfo.lWidthPixels * dFactor), &fits);
    const int32_t newRows = Count(std::trunc(b.lRowCount * dFactorY), &fits);
    c.Trace("[ZUL]={ProcessImageBlock}=### Calculating lNewWidthPixels using dFactor is %d",
               lNewWidthPixels);
    int32_t lNewWidthBytes = 0;
    if (c.Healthy()) {
        if (c.GetWidthBytes(fits ? lNewWidthPixels : 0, TempInfo.lDepth, &lNewWidthBytes) != 0 ||
            lNewWidthBytes <= 0) {
            lNewWidthBytes = 0;
            c.GiveBackWork();
            c.Fail();
        }
    }
    c.Trace("[ZUL]={ProcessImageBlock}=### Calculating lNewWidthBytes using GetWidth is %d",
               lNewWidthBytes);

    const int64_t newSize = static_cast<int64_t>(lNewWidthBytes) * newRows;
    // Buffer 13 may hold only the columns that reach the page's pitch.
    const bool narrow = b.held.narrow;
    const int64_t heldSize =
        narrow ? static_cast<int64_t>(b.held.keptPixels) * b.held.bytesPerPixel * newRows : newSize;
    // The frame sized buffer 13 for the converted block; a block it did not
    // size for is not written into it.
    const bool room = heldSize <= b.lCapacity;
    BufferScope buffers = c.Buffers();
    uint8_t* const workOut = buffers.Take(BufferId::kWorkOut, room ? AllocatableSize(heldSize) : -1,
                                          TraceTaking::kAlways, BufferScope::Until::kStepSucceeds);
    if (workOut == nullptr || !c.Healthy()) return E_FAIL;
    // Buffer 14 is taken and given back as the trace tells; Interpolate
    // reads the whole source before it writes, so the block is converted
    // in buffer 13 itself.
    const uint8_t* const rows = b.unconverted != nullptr ? b.unconverted : c.Work();
    if (c.Interpolate(b, rows) < 0 || !c.Healthy()) {
        return E_FAIL;
    }
    b.lHeldBytes = static_cast<int32_t>(heldSize);
    buffers.Done();
    TempInfo.lHeightPixels = newRows;
    TempInfo.lWidthPixels = lNewWidthPixels;
    TempInfo.lInputBufferSize = static_cast<int32_t>(newSize);
    TempInfo.lOutputBufferSize = static_cast<int32_t>(newSize);
    TempInfo.lXResolution = c.Page().lXResolution;
    TempInfo.lYResolution = c.Page().lYResolution;
    b.lTempWidthBytes = lNewWidthBytes;
    b.lRowCount = newRows;
    return 0;
}

}  // namespace scanband
