// ProcessImageBlock: the frame around the stages. It plans the block,
// copies it into buffer 13 (zeros after it only as far as a stage reads
// them), runs the table of stages in order, each where its condition
// holds, with one failure path for all, and hands the result out: to the
// caller's block, or to the driver's buffer 1 by trading storage.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "handler/allocator.h"
#include "handler/buffer_scope.h"
#include "handler/handler.h"
#include "handler/stages/stage_table.h"
#include "handler/row_bytes.h"
#include "ops/held_columns_kernel.h"

namespace scanband {

namespace {
constexpr int64_t kMaxBuffer = 2147483647;  // sizes are 32-bit signed

// The last source column the resampler reads its centre tap from for
// output column `column`: the single-precision position it works out,
// floored, held at the last column.
int64_t CentreColumn(int64_t column, double factorX, int64_t lastColumn) {
    const float step = 1.0f / static_cast<float>(factorX);
    const float whole = std::floor(static_cast<float>(column) * step);
    if (!(whole > 0.0f)) return 0;
    if (static_cast<double>(whole) >= static_cast<double>(lastColumn)) return lastColumn;
    return static_cast<int64_t>(whole);
}
}  // namespace

void CImageProcessingHandler::BlockFactors(const ImageInfo& info, int32_t callsBefore, double* factorX,
                                           double* factorY) const {
    if (FactorsSet(callsBefore)) {
        *factorX = m_dFactorX;
        *factorY = m_dFactorY;
        return;
    }
    *factorX = static_cast<double>(m_pParam.lXResolution) / info.lXResolution;
    *factorY = static_cast<double>(m_pParam.lYResolution) / info.lYResolution;
}

namespace {

// A block's sizes as the plan works them out: the rows and pixels it comes
// with, what a conversion makes of them, the pitch, and the pixels held.
struct BlockGeometry {
    int64_t input = 0;         // lInputBufferSize
    int32_t blockRow = 0;      // unpadded bytes of a block row
    int64_t width = 0;
    int64_t rows = 0;          // as the pipeline counts them
    bool converted = false;
    double factorX = 0, factorY = 0;
    int64_t newWidth = 0, newRows = 0, newRowBytes = 0;
    int64_t widthGiven = 0;    // the row bytes padding pads
    int64_t pitch = 0;
    int64_t sourcePixels = 0, keptPixels = 0;      // held of each row, before and after conversion
    int64_t sourceRowBytes = 0, keptRowBytes = 0;
    int32_t depth = 0;         // the block's
};

// Working memory of a block: the most buffer 13 holds of any form of it.
int64_t Capacity(const BlockGeometry& g, int32_t pageDepth) {
    // Every size is a product of record fields: worked with checked
    // arithmetic, so that a record at the limits of its fields is refused
    // instead of overflowing.
    int64_t capacity = 3 * g.input;
    auto need = [&capacity](int64_t bytes) { capacity = std::max(capacity, bytes); };
    need(SizeProduct(g.rows, g.sourceRowBytes));
    if (pageDepth == 24) need(SizeProduct(SizeProduct(g.rows, g.sourcePixels), 3));  // colour order reads 3 bytes a pixel
    if (g.converted) {
        need(SizeProduct(g.newRows, g.keptRowBytes));
        if (pageDepth == 24) need(SizeProduct(SizeProduct(g.newRows, g.keptPixels), 3));
    }
    need(SizeProduct(g.newRows, g.pitch));
    const int64_t rowLength =
        g.depth == 24 ? SizeProduct(g.keptPixels, 3) : g.depth == 8 ? g.keptPixels : g.widthGiven;
    need(SizeProduct(g.newRows, rowLength));
    return capacity;
}

// Buffers 1 and 13, and the stages' scratch buffers, none larger than
// buffer 13; a conversion adds its own, each of which must have a 32-bit
// size too (-1 when one has not).
int64_t Work(const BlockGeometry& g, int64_t capacity) {
    int64_t work = 3 * capacity;
    if (!g.converted) return work;
    const int64_t converted = SizeProduct(g.newRows, g.keptRowBytes);                  // buffers 7 and 14
    const int64_t bordered = SizeProduct(g.sourcePixels + 4, SizeSum(g.rows, 4));      // buffer 11
    const int64_t plane = SizeProduct(g.newRows, g.keptPixels);                         // buffer 12
    int64_t buffers[] = {converted, bordered, plane, SizeProduct(g.rows, g.sourcePixels), 0, 0};
    work = SizeSum(work, SizeSum(2 * converted, SizeSum(bordered, plane)));
    if (g.depth == 24) {
        work = SizeSum(work, SizeSum(3 * buffers[3], 3 * plane));  // the planes, 3 to 5 and 8 to 10
    }
    if (g.depth == 1) {
        buffers[4] = SizeProduct(g.rows, std::min<int64_t>(g.width, int64_t{8} * g.blockRow));
        buffers[5] = SizeProduct(g.newRows, g.newWidth);
        work = SizeSum(work, SizeSum(buffers[4], buffers[5]));
    }
    for (int64_t bytes : buffers) {
        if (bytes > kMaxBuffer) return -1;
    }
    return work;
}

// The most working memory a block may have: 64 times the larger of what
// comes in and what goes out, and 64 KiB.
int64_t WorkBound(int64_t input, int64_t output) {
    return SizeSum(SizeProduct(kWorkPerByte, std::max(input, output)), kWorkFloor);
}

// The same bound, for the rows a block claims and for those its bytes
// hold. Rows a block claims past its bytes read as zeros: a record claiming
// millions of them on a few bytes must not buy gigabytes of work. Such a
// block is bounded by what the rows its bytes hold make, and a fixed
// allowance besides.
int64_t BlockBound(const BlockGeometry& g) {
    const bool padded = g.depth == 1 || g.depth == 8 || g.depth == 24;
    auto output = [&](int64_t newRowCount) {
        return padded ? SizeProduct(newRowCount, g.pitch)
                      : g.converted ? SizeProduct(newRowCount, g.newRowBytes) : g.input;
    };
    int64_t bound = WorkBound(g.input, output(g.newRows));
    const int64_t dataRows = g.blockRow <= 0  ? g.rows
                             : g.input <= 0   ? 0
                             : g.input < g.blockRow ? 1
                                                    : (g.input + g.blockRow - 1) / g.blockRow;
    if (dataRows < g.rows) {
        const int64_t dataNewRows =
            g.converted ? static_cast<int64_t>(std::trunc(static_cast<double>(dataRows) * g.factorY)) : dataRows;
        const int64_t claimBound =
            SizeSum(SizeProduct(kWorkPerByte, std::max(g.input, output(dataNewRows))), kClaimFloor);
        bound = std::min(bound, claimBound);
    }
    return bound;
}

}  // namespace

BlockPlan CImageProcessingHandler::PlanBlock(const ImageInfo& info, bool thresholdMode, int32_t callsBefore) const {
    BlockPlan plan;
    const ImageParam& p = m_pParam;
    if (info.lInputBufferSize < 0 || info.lWidthPixels < 0 || info.lHeightPixels < 0 ||
        info.lDepth < 0 || p.lWidthPixels < 0 || p.lDepth < 0) {
        return plan;
    }
    BlockGeometry g;
    g.input = info.lInputBufferSize;
    g.depth = info.lDepth;
    int32_t pageRow = 0;
    // A zero width or depth fails later, in the pipeline's own row-bytes
    // step; the input copy alone decides the size then.
    if (!RowBytes(info.lWidthPixels, info.lDepth, &g.blockRow) ||
        !RowBytes(p.lWidthPixels, p.lDepth, &pageRow)) {
        plan.capacity = 3 * g.input <= kMaxBuffer ? 3 * g.input : -1;
        plan.work = 6 * g.input;
        plan.bound = WorkBound(g.input, 0);
        return plan;
    }
    g.width = info.lWidthPixels;
    g.rows = (g.input > 0 && g.input < g.blockRow) ? 1 : info.lHeightPixels;

    // A converted block has its rows counted by the vertical factor.
    g.newWidth = g.width;
    g.newRows = g.rows;
    g.newRowBytes = g.blockRow;
    if (info.lXResolution != p.lXResolution && info.lXResolution > 0 && p.lXResolution > 0 &&
        info.lYResolution > 0 && p.lYResolution > 0) {
        BlockFactors(info, callsBefore, &g.factorX, &g.factorY);
        const double w = std::trunc(static_cast<double>(g.width) * g.factorX);
        const double h = std::trunc(static_cast<double>(g.rows) * g.factorY);
        if (w > kMaxBuffer || h > kMaxBuffer) return plan;
        int32_t newRow = 0;
        if (w >= 1 && RowBytes(static_cast<int32_t>(w), info.lDepth, &newRow)) {
            g.converted = true;
            g.newWidth = static_cast<int64_t>(w);
            g.newRows = static_cast<int64_t>(h);
            g.newRowBytes = newRow;
        }
    }

    g.widthGiven = p.lDepth == 1 ? g.newRowBytes : pageRow;
    if (g.widthGiven < 0) return plan;
    g.pitch = RowPitch(g.widthGiven, thresholdMode);
    plan.held = PlanHeldColumns(info, g.width, g.converted, g.factorX, g.newWidth, g.newRows, g.pitch, thresholdMode);
    const HeldColumns& held = plan.held;
    const int32_t bpp = info.lDepth == 24 ? 3 : 1;
    g.sourcePixels = held.narrow ? held.sourcePixels : g.width;
    g.keptPixels = held.narrow ? held.keptPixels : g.newWidth;
    g.sourceRowBytes = held.narrow ? g.sourcePixels * bpp : g.blockRow;
    g.keptRowBytes = held.narrow ? g.keptPixels * bpp : g.newRowBytes;

    int64_t capacity = Capacity(g, p.lDepth);
    // A method that holds rows hands them out with the block's. Those
    // rows are the page's, not the block's: what they add is allowed for
    // beyond the block's own bound, so that no ordinary band fails for the
    // held rows it happens to finish.
    int64_t heldAllowance = 0;
    if (thresholdMode && HoldsRows()) {
        const int64_t withHeld = SizeProduct(SizeSum(g.newRows, m_Dynamic.Held()), g.pitch / 8);
        if (withHeld > capacity) {
            heldAllowance = 3 * (withHeld - capacity);
            capacity = withHeld;
        }
    }
    if (capacity > kMaxBuffer) return plan;
    const int64_t work = Work(g, capacity);
    if (work < 0) return plan;
    plan.work = work;
    plan.capacity = capacity;
    // Where the block keeps its depth (or is thresholded), every stage
    // reads either the block's rows, as far as they go, or what an earlier
    // stage wrote. A block of another depth may be read further (the
    // colour order reads three bytes a pixel of any block).
    if (info.lDepth == p.lDepth || thresholdMode) {
        plan.readBytes = std::min(capacity, SizeProduct(g.rows, g.sourceRowBytes));
    }
    plan.bound = SizeSum(BlockBound(g), heldAllowance);
    return plan;
}

HeldColumns CImageProcessingHandler::PlanHeldColumns(const ImageInfo& info, int64_t width, bool converted,
                                                      double factorX, int64_t newWidth, int64_t newRows,
                                                      int64_t pitch, bool thresholdMode) const {
    // Rows longer than the pitch are cut to it at the copy-out: 8-bit and
    // 24-bit rows, whose pixels the stages keep apart, are worked only as
    // far as the pixels that reach the pitch, and a conversion reads only
    // the source pixels those need (two either side of each centre tap).
    HeldColumns held;
    const ImageParam& p = m_pParam;
    const bool stagesKeepPixels = (info.lDepth == 24 && p.lDepth == 24) ||
                                  (info.lDepth == 8 && (p.lDepth == 8 || thresholdMode));
    const bool unconverted = info.lXResolution == p.lXResolution;
    const int32_t bpp = info.lDepth == 24 ? 3 : 1;
    // A block of no rows is delivered as the bytes it holds, not as padded
    // rows, so it is held whole.
    if (!stagesKeepPixels || m_bWholeRows || !(converted || unconverted) || newRows <= 0) return held;
    const int64_t keep = bpp == 3 ? (pitch + 2) / 3 : pitch;
    if (keep < 1 || keep >= newWidth) return held;
    held.narrow = true;
    held.planar = bpp == 3 && PlanarRows();
    held.keptPixels = static_cast<int32_t>(keep);
    held.sourcePixels = held.keptPixels;
    held.bytesPerPixel = bpp;
    if (converted) {
        const int64_t reach = CentreColumn(keep - 1, factorX, width - 1) + 3;
        held.sourcePixels = static_cast<int32_t>(std::min(width, reach));
    }
    return held;
}

int64_t CImageProcessingHandler::BlockCapacity(const BlockPlan& plan, const ImageInfo& info) const {
    // A block refused for its working memory needs room for its copy only.
    if (plan.capacity >= 0 && RefusedForWork(plan)) {
        return 3 * static_cast<int64_t>(info.lInputBufferSize) <= kMaxBuffer
                   ? 3 * static_cast<int64_t>(info.lInputBufferSize)
                   : -1;
    }
    return plan.capacity;
}

#ifdef SCANBAND_CHECK_SHAPES
// Checking builds hold every stage to its Predict: a stage that runs where
// its Predict refused, or leaves a block of another shape, is a size rule
// written twice that has drifted, and the size query would lie.
class CImageProcessingHandler::ShapeCheck {
public:
    ShapeCheck(const CImageProcessingHandler& h, const ImageInfo& info, const BlockPlan& plan, bool thresholdMode)
        : h_(h), info_(info), plan_(plan) {
        int32_t pageRowBytes = 0;
        entered_ = h.EntryShape(info_, plan_, &shape_, &pageRowBytes);
        thresholdMode_ = thresholdMode;
        pageRowBytes_ = pageRowBytes;
    }
    void Before(const Stage& stage) {
        if (!entered_ || stage.predict == nullptr) return;
        const ShapeInput in{info_, plan_, pageRowBytes_, thresholdMode_, h_.m_bPageEnding, h_.m_lBlockCount - 1};
        predicted_ = (h_.*stage.predict)(in, shape_);
    }
    void After(const Stage& stage, size_t index, const PipelineBlock& b) {
        if (!entered_ || stage.predict == nullptr) return;
        if (stage.pads) padded_ = true;
        // Padding rewrites the record's width and size to the padded rows;
        // from there on the block's own size and pitch are what count.
        const bool same = shape_.rows == b.lRowCount && shape_.rowBytes == b.lTempWidthBytes &&
                          (padded_ ? shape_.blockSize == b.lBlockSize && shape_.pitch == b.lPitch
                                   : shape_.size == b.TempInfo.lInputBufferSize &&
                                         shape_.width == b.TempInfo.lWidthPixels);
        if (predicted_ && same) return;
        std::fprintf(stderr,
                     "scanband: stage %zu %s its Predict: rows %lld/%d, row bytes %d/%d, width %lld/%d, "
                     "size %lld/%d, block %lld/%d, pitch %lld/%d\n",
                     index, predicted_ ? "made another shape than" : "ran where refused by", static_cast<long long>(shape_.rows),
                     b.lRowCount, shape_.rowBytes, b.lTempWidthBytes, static_cast<long long>(shape_.width),
                     b.TempInfo.lWidthPixels, static_cast<long long>(shape_.size), b.TempInfo.lInputBufferSize,
                     static_cast<long long>(shape_.blockSize), b.lBlockSize, static_cast<long long>(shape_.pitch),
                     b.lPitch);
        std::abort();
    }

private:
    const CImageProcessingHandler& h_;
    const ImageInfo info_;
    const BlockPlan& plan_;
    BlockShape shape_;
    int32_t pageRowBytes_ = 0;
    bool thresholdMode_ = false;
    bool entered_ = false;
    bool predicted_ = true;
    bool padded_ = false;
};
#endif

int32_t CImageProcessingHandler::FailBlock(BufferScope& frameBuffers, bool traceDeletePIBMemory) {
    if (traceDeletePIBMemory) DeletePIBMemory();
    frameBuffers.GiveBack();
    m_bStatusOK = 0;
    return E_FAIL;
}

// A block converted before any other stage reads it is read by the
// conversion from the host's block, which writes the converted block into
// buffer 13: it is not copied in first. That takes a conversion that reads
// no byte past the block's: a colour one (the rest read as zeros) or a gray
// one of whole rows, on a page of the block's depth.
bool CImageProcessingHandler::ConvertedFromHostBlock(const PipelineBlock& b, const Stage& first) const {
    const ImageInfo& info = b.TempInfo;
    if (!first.convertsResolution || !first.applies(m_pParam, b.TempInfo)) return false;
    if (b.held.narrow || info.lInputBufferSize <= 0 || info.lDepth != m_pParam.lDepth) return false;
    if (info.lDepth == 24) return true;
    return info.lDepth == 8 && info.lHeightPixels > 0 &&
           static_cast<int64_t>(info.lHeightPixels) * b.lTempWidthBytes <= info.lInputBufferSize;
}

void CImageProcessingHandler::CopyIn(PipelineBlock& b, const uint8_t* source, const BlockPlan& plan,
                                     const Stage& first) {
    if (b.held.narrow) {
        // Row r's held pixels, or on a CIS page the held samples of each of
        // its three planes, one after the other.
        const HeldColumns& h = b.held;
        const int32_t segments = h.planar ? 3 : 1;
        const int64_t stride = h.planar ? b.TempInfo.lWidthPixels : 0;
        const int64_t length = static_cast<int64_t>(h.sourcePixels) * (h.planar ? 1 : h.bytesPerPixel);
        b.lHeldBytes = static_cast<int32_t>(CopyLeadingColumns(source, b.TempInfo.lInputBufferSize,
                                                               b.lTempWidthBytes, b.lRowCount,
                                                               segments, stride, length, m_pPIB));
    } else if (ConvertedFromHostBlock(b, first)) {
        b.unconverted = source;
        b.lHeldBytes = b.TempInfo.lInputBufferSize;
    } else {
        m_Workers.Copy(m_pPIB, source, static_cast<size_t>(b.TempInfo.lInputBufferSize));
        b.lHeldBytes = b.TempInfo.lInputBufferSize;
    }
    // Past the copy, zeros as far as a stage may read them.
    const int64_t zeroEnd = plan.readBytes >= 0 ? plan.readBytes : b.lCapacity;
    if (zeroEnd > b.lHeldBytes) {
        m_Workers.Fill(m_pPIB + b.lHeldBytes, 0, static_cast<size_t>(zeroEnd - b.lHeldBytes));
    }
}

const CImageProcessingHandler::Stage* CImageProcessingHandler::RunStages(PipelineBlock& b,
                                                                        [[maybe_unused]] const BlockPlan& plan,
                                                                        const Stage* stages, size_t count) {
    StageContext context(*this);
#ifdef SCANBAND_CHECK_SHAPES
    ShapeCheck check(*this, b.TempInfo, plan, b.thresholdMode);
#endif
    for (size_t i = 0; i < count; ++i) {
        const Stage& stage = stages[i];
        if (!stage.applies(m_pParam, b.TempInfo)) continue;
#ifdef SCANBAND_CHECK_SHAPES
        check.Before(stage);
#endif
        const int32_t result = stage.run(context, b);
        if (stage.givesResult) b.lResult = result;
        if (result < 0 || !m_bStatusOK) return &stage;
#ifdef SCANBAND_CHECK_SHAPES
        check.After(stage, i, b);
#endif
    }
    return nullptr;
}

int32_t CImageProcessingHandler::ProcessImageBlock(ImageInfo* info, uint8_t* block) {
    BlockPlan plan;
    if (info != nullptr) plan = PlanBlock(*info, m_bThresholdMode != 0, m_lBlockCount - 1);
    return ProcessPlannedBlock(info, block, block, plan);
}

int32_t CImageProcessingHandler::ProcessPlannedBlock(ImageInfo* info, const uint8_t* source,
                                                     uint8_t* block, const BlockPlan& plan) {
    DebugPrint("[ZUL]========CImageProcessingHandler::ProcessImageBlock==");
    if (info == nullptr || ((block == nullptr || source == nullptr) && m_bStatusOK)) {
        m_bStatusOK = 0;
        return E_INVALIDARG;
    }
    // A failed page processes nothing; the driver never calls us then.
    if (!m_bStatusOK) return E_FAIL;

    // The block's working buffer and a stage's buffer 14, given back in
    // this order by the failure path, and 13 by the copy-out.
    BufferScope buffers(*this);
    buffers.Declare(BufferId::kWork);
    buffers.Declare(BufferId::kWorkOut);
    PipelineBlock b;
    CopyRecord(&b.TempInfo, info);
    ImageInfo& TempInfo = b.TempInfo;
    TempInfo.lOutputBufferSize = TempInfo.lInputBufferSize;
    b.thresholdMode = m_bThresholdMode != 0;

    if (plan.capacity < 0) {
        DebugPrint("[ZUL]={ProcessImageBlock}= block refused: its record describes no block");
        return FailBlock(buffers, false);
    }
    if (RefusedForWork(plan)) {
        // In KiB, which 32 bits hold for every block a record can describe.
        DebugPrint("[ZUL]={ProcessImageBlock}= block refused: it needs %d KiB of working memory, more than %d KiB",
                   static_cast<int32_t>((plan.work + 1023) / 1024), static_cast<int32_t>(plan.bound / 1024));
        return FailBlock(buffers, false);
    }
    b.lCapacity = static_cast<int32_t>(plan.capacity);
    b.held = plan.held;
    if (buffers.Take(BufferId::kWork, b.lCapacity) == nullptr) return FailBlock(buffers, false);

    if (GetWidthBytes(m_pParam.lWidthPixels, m_pParam.lDepth, &b.lWidthBytes) != 0) return FailBlock(buffers, false);
    DebugPrint("[ZUL]={ProcessImageBlock}=&&&&&&&&& lWidthBytes(with ceil)is %d", b.lWidthBytes);
    if (GetWidthBytes(TempInfo.lWidthPixels, TempInfo.lDepth, &b.lTempWidthBytes) != 0) {
        return FailBlock(buffers, false);
    }
    DebugPrint("[ZUL]={ProcessImageBlock}=&&&&&& lTempWidthBytes(with ceil)is %d",
               b.lTempWidthBytes);

    if (TempInfo.lInputBufferSize > 0 && TempInfo.lInputBufferSize < b.lTempWidthBytes) {
        // Less than one row: it counts as one, the rest reads as zeros.
        b.lRowCount = 1;
        TempInfo.lHeightPixels = 1;
    } else {
        b.lRowCount = TempInfo.lHeightPixels;
    }
    size_t count = 0;
    const Stage* stages = Stages(&count);
    CopyIn(b, source, plan, stages[0]);
    DebugPrint("[ZUL]={ProcessImageBlock} - Interpolate  %d / %d / %d", m_pParam.lXResolution,
               TempInfo.lXResolution, m_bStatusOK);

    if (const Stage* failed = RunStages(b, plan, stages, count)) return FailBlock(buffers, failed->traceDeletePIBMemory);

    // The driver's buffer 1 takes buffer 13's storage, result and all.
    if (block != m_pBlockBuf || !m_store.Swap(Number(BufferId::kBlock), Number(BufferId::kWork))) {
        m_Workers.Copy(block, m_pPIB, static_cast<size_t>(b.lBlockSize));
    } else {
        std::swap(m_pBlockBuf, m_pPIB);
    }
    buffers.Done();
    CopyRecord(info, &TempInfo);
    return b.lResult;
}

}  // namespace scanband
