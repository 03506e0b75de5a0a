// CImageProcessingHandler: the one processing object behind the exports.
//
// The handler keeps the page's settings, the fourteen numbered working
// buffers and the trace, and runs the exact sequence of effects of every
// call: which buffer is taken when, which line is traced, which code comes
// back, when the health flag drops. The pixel work itself is done by the
// kernels in ops/, which know nothing of this class.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "handler/allocator.h"
#include "handler/buffers.h"
#include "handler/row_bytes.h"
#include "handler/seamless.h"
#include "handler/threshold_rows.h"
#include "handler/workers.h"
#include "ops/resample_kernel.h"
#include "records/records.h"

namespace scanband {

// The columns of a block that its stages work on. The copy-out keeps only
// the first row-pitch bytes of each row, so where a row is longer than the
// pitch the stages hold just the pixels that reach it (and, before a
// conversion, the source pixels those read): buffer 13 then holds rows of
// the held pixels, in the block's own layout (three planes of them a row
// on a CIS page), while the record and the trace go on describing the
// whole rows.
struct HeldColumns {
    bool narrow = false;         // the stages hold fewer pixels than a row has
    bool planar = false;         // rows hold three planes of pixels (CIS)
    int32_t sourcePixels = 0;    // pixels held of each row as it comes
    int32_t keptPixels = 0;      // pixels held of each row after conversion
    int32_t bytesPerPixel = 0;   // 1 or 3 where narrow
};

// How a block will be worked, worked out before anything is allocated.
struct BlockPlan {
    int64_t capacity = -1;  // bytes of buffers 1 and 13; -1 when no real block
    int64_t work = 0;       // bytes of all the buffers the block needs, added up
    int64_t bound = 0;      // the most working memory it may have
    // Bytes from the start of buffer 13 that a stage may read before any
    // stage wrote them: the block's copy, and zeros after it up to here.
    // -1: all of buffer 13.
    int64_t readBytes = -1;
    HeldColumns held;
};

// A block's shape as the stages leave it, worked out before the call: what
// each stage's Predict takes and gives. The fields are those of the
// pipeline's block of the same meaning.
struct BlockShape {
    int64_t rows = 0;        // lRowCount
    int64_t width = 0;       // pixels of a row (TempInfo.lWidthPixels)
    int32_t rowBytes = 0;    // unpadded bytes of a row (lTempWidthBytes)
    int64_t size = 0;        // bytes of the block (TempInfo.lInputBufferSize)
    int64_t blockSize = 0;   // bytes handed on, from padding on (lBlockSize)
    int64_t pitch = 0;       // bytes of a row, from padding on (lPitch)
    bool allHeld = false;    // a method that holds rows holds every row back
};

// What every stage's Predict reads besides the shape.
struct ShapeInput {
    const ImageInfo& info;   // the block's record
    const BlockPlan& plan;
    int32_t pageRowBytes;    // unpadded bytes of a page row
    bool thresholdMode;
    bool pageEnd;            // the call ends the page
    int32_t callsBefore;     // calls of the page before this one
};

// What the block pipeline knows of the block in hand while its stages run:
// the facts one stage leaves for the next travel here. Where the handler
// has a member of the same meaning (the pitch, the threshold mode, the
// factors), the stages keep it set for the host's view and the header, but
// read the value here.
// A plane's strips of output rows left to be made (stages/resolution.cpp).
struct PlaneStrips;
struct PlaneConversion;

struct PipelineBlock {
    ImageInfo TempInfo;           // the block's description, rewritten by stages
    int32_t lWidthBytes = 0;      // unpadded row bytes of the page
    int32_t lTempWidthBytes = 0;  // unpadded row bytes of the block
    int32_t lRowCount = 0;        // rows of the block
    int32_t lBlockSize = 0;       // bytes of processed data, from padding on
    int32_t lResult = 0;          // what the pipeline will return
    int32_t lCapacity = 0;        // bytes of buffer 13 and of the caller's buffer
    HeldColumns held;             // the columns buffer 13 holds
    int32_t lHeldBytes = 0;       // bytes in buffer 13 that hold the block's data
    int32_t lPitch = 0;           // bytes of a row from padding on
    bool thresholdMode = false;   // 8-bit rows of a 1-bit page
    double factorX = 0;           // what a converted block is converted by
    double factorY = 0;
    // The block's rows as the conversion reads them: buffer 13, or the
    // host's block itself when the conversion is the first to read them.
    const uint8_t* unconverted = nullptr;
    // Leading bytes of buffer 13 already in blue-green-red order: the
    // conversion joins a CCD page's planes in that order, and the
    // colour-order stage leaves them as they are.
    int64_t lOrderedBytes = 0;
};

// What a call on a page converted as a whole will do, worked out before
// anything is allocated, by the query and the call alike.
struct SeamlessPlan {
    int32_t sourceRows = 0;   // source rows the block adds
    int32_t count = 0;        // rows the call finishes
    ImageInfo finished{};     // the block those rows make (SeamlessRows::FinishedBlock)
    int32_t outRows = 0;      // what the block path makes of that block
    int32_t outBytes = 0;
    int64_t work = 0;         // memory the conversion takes
    int64_t bound = 0;        // the most it may take
    const char* refusal = nullptr;  // the trace line of a refusal
    bool refusedForWork = false;    // the refusal traces work and bound, in KiB
};

// A block the frame runs, from the copy into buffer 1 to the delivery: a
// host's block as its call gives it, or the rows a page converted as a
// whole finishes, as its row context describes them.
struct FrameBlock {
    ImageInfo shape{};               // the block as the stages get it
    const uint8_t* rows = nullptr;   // its bytes
    // The call ends the page: once delivered, the host's record says so
    // (on an assembled page, it is the page's record).
    bool pageEnd = false;
    // Rows made only as far as the pitch report rows of this width, as the
    // same rows converted block by block do (0: the rows are whole).
    int32_t wholeWidth = 0;
};

class BufferScope;

class CImageProcessingHandler {
public:
    explicit CImageProcessingHandler(int32_t traceSwitch);
    virtual ~CImageProcessingHandler();

    CImageProcessingHandler(const CImageProcessingHandler&) = delete;
    CImageProcessingHandler& operator=(const CImageProcessingHandler&) = delete;

    // Lifecycle and buffers.
    int32_t DeleteMemory();
    int32_t AllocateTempMemory(int32_t size);
    void DeleteTempMemory();
    int32_t DeleteResampleRGBMemory();
    void DeleteResampleMemory();
    int32_t DeletePIBMemory();
    void DebugPrint(const char* format, ...);

    // Row arithmetic.
    int32_t GetWidthBytes(int32_t widthPixels, int32_t bitsPerPixel, int32_t* widthBytes);

    // Page driver.
    int32_t SetParameter(const ImageParam* param, uint8_t* pageBuffer);
    int32_t ProcessImage(ImageInfo* info, uint8_t* block, BITMAPFILEHEADER* fileHeader,
                         BITMAPINFOHEADER* infoHeader);

    // Page options and size queries.
    int32_t SetPageOptions(const ScanbandPageOptions* options);
    int32_t QueryBlockSizes(const ImageInfo* block, ScanbandBlockSizes* sizes);

    // Block pipeline.
    int32_t ProcessImageBlock(ImageInfo* info, uint8_t* block);

    // Page assembly.
    int32_t CopyBlockToEntirePage(int32_t rows);
    int32_t CopyBlockBackwards(int32_t lHeightDiff);

    // Row padding.
    int32_t PadWidth(ImageInfo* info, uint8_t* block, int32_t lWidthBytes,
                     int32_t* lOutExtraBytes, int32_t* lOutBlockSize);

    // Resolution conversion.
    int32_t Interpolate(ImageInfo* info, uint8_t* source, uint8_t* destination,
                        int32_t sourceWidthBytes);
    int32_t Resample(uint8_t* source, uint8_t* destination, int32_t lWidthBytes, int32_t rows);
    int32_t ResampleRGB(uint8_t* source, uint8_t* destination, ImageInfo* info,
                        int32_t widthBytes, int32_t deliverBytes);
    int32_t AllocateResampleRGBMemory(int32_t inputPlaneBytes, int32_t outputPlaneBytes);

    // Pixel value operations.
    int32_t Brightness(ImageInfo* info, uint8_t* source, uint8_t* destination);
    int32_t Contrast(ImageInfo* info, uint8_t* block);
    int32_t SwapBuffer24(ImageInfo* info, uint8_t* block, int32_t widthBytes);
    int32_t Threshold(uint8_t* source, uint8_t* destination, int32_t sourceSize,
                      int32_t outputSize, int32_t level);
    // The fixed threshold level: the page options' own, or 170.
    int32_t FixedLevel() const { return m_PageOptions.lThresholdLevel != 0 ? m_PageOptions.lThresholdLevel : 170; }
    int32_t RunDynamicThreshold(PipelineBlock& b, int32_t level);
    // Rows of `pitch` bytes, the threshold mode's padded 8-bit rows.
    int32_t Diffuse(uint8_t* source, uint8_t* destination, int32_t rows, int32_t pitch,
                    int32_t sourceSize, int32_t outputSize, int32_t level);

    // Orientation.
    int32_t Mirror(uint8_t* block, int32_t lWidthBytes, int32_t lHeight, int32_t lSize);
    int32_t MirrorRGB(uint8_t* block, int32_t lHeight, int32_t lWidthBytes, int32_t lSize);
    int32_t MirrorExceptExtraBytes(uint8_t* block, int32_t lHeight, int32_t lWidthBytes,
                                   int32_t lSize);
    int32_t MirrorGray(uint8_t* block, int32_t lHeight, int32_t lWidthBytes, int32_t lSize);
    int32_t MirrorBW(uint8_t* block, int32_t lHeight, int32_t lWidthBytes, int32_t lSize);
    int32_t Flip(uint8_t* block, int32_t lWidthBytes, int32_t lHeight, int32_t lSize);

    // Bitmap headers.
    int32_t BuildBitmapHeader(ImageInfo* info);

    // Read-only views for hosts of our own (tests, tools).
    const ImageParam& Param() const { return m_pParam; }
    const ImageInfo& PageInfo() const { return m_PageInfo; }
    int32_t PageHeightPixels() const { return m_lPageHeightPixels; }
    int32_t HeightIndex() const { return m_lHeightIndex; }
    int32_t PaddedWidthBytes() const { return m_lPaddedWidthBytes; }
    int32_t BlockCount() const { return m_lBlockCount; }
    int32_t StatusOK() const { return m_bStatusOK; }
    int32_t ThresholdMode() const { return m_bThresholdMode; }
    double FactorX() const { return m_dFactorX; }
    double FactorY() const { return m_dFactorY; }
    const BITMAPFILEHEADER& FileHeader() const { return m_bmpFileHeader; }
    const BITMAPINFOHEADER& InfoHeader() const { return m_bmpInfoHeader; }
    const ScanbandPageOptions& PageOptions() const { return m_PageOptions; }
    // Buffer by its number, 1 to 14 (null while not held).
    const uint8_t* Buffer(int number) const;
    // Number of buffers currently held.
    int BuffersHeld() const;
    // Makes the pipeline work on whole rows even where the copy-out keeps
    // only their leading bytes, and on blocks of any working memory, so
    // that a test can compare the two.
    void HoldWholeRows(bool on) { m_bWholeRows = on; }
    // Bytes of storage kept for the numbered buffers, held or not.
    size_t StorageBytes() const { return m_store.StorageBytes(); }
    // Worker threads running for the page's calls (none unless its options
    // ask for more than one thread).
    int32_t WorkerThreads() const { return m_Workers.Workers(); }

private:
    friend class BufferScope;
    friend class StageContext;
    // Stages of the block pipeline (the table in pipeline.cpp says when each
    // runs and what its failure traces). A stage returns its result, or a
    // negative one on failure; the frame's one failure path then releases
    // the block's buffers and clears m_bStatusOK.
    struct Stage;
    static const Stage* Stages(size_t* count);
    class ShapeCheck;
    // Each stage's Predict: false where its Run will refuse the block.
    bool PredictResolution(const ShapeInput& in, BlockShape& s) const;
    bool PredictColourOrder(const ShapeInput& in, BlockShape& s) const;
    bool PredictPadding(const ShapeInput& in, BlockShape& s) const;
    bool PredictMirror(const ShapeInput& in, BlockShape& s) const;
    bool PredictThreshold(const ShapeInput& in, BlockShape& s) const;
    bool PredictFileFinishing(const ShapeInput& in, BlockShape& s) const;
    // True once a call of the page before this one set the conversion
    // factors; `callsBefore` such calls were made.
    bool FactorsSet(int32_t callsBefore) const {
        return callsBefore != 0 && (m_dFactorX != 0 || m_dFactorY != 0);
    }
    bool ConvertedFromHostBlock(const PipelineBlock& b, const Stage& first) const;
    // Puts the block's rows where the stages read them (buffer 13, or the
    // host's block for a conversion that reads it first), then zeros as
    // far as a stage may read them.
    void CopyIn(PipelineBlock& b, const uint8_t* source, const BlockPlan& plan, const Stage& first);
    // Runs the table's stages on the block, each where its condition
    // holds: the stage that failed, or null.
    const Stage* RunStages(PipelineBlock& b, const BlockPlan& plan, const Stage* stages, size_t count);
    // The frame's one failure path: DeletePIBMemory where the stage's
    // failure traces it, then the frame's buffers in their order (13, 14).
    int32_t FailBlock(BufferScope& frameBuffers, bool traceDeletePIBMemory);
    int32_t RunThresholdStage(PipelineBlock& b);
    // File finishing of the block's rows at `rows`: flipped on a bottom-up
    // page, then the headers; for the blocks of the stage table and the
    // rows a page end releases alike.
    int32_t FinishFileRows(uint8_t* rows, PipelineBlock& b);
    // ProcessImageBlock on a block planned already (the driver plans each
    // block once, to size buffer 1), read from `source` and written to
    // `block`. Where `block` is buffer 1, the result changes buffers with
    // buffer 13 instead of being copied.
    int32_t ProcessPlannedBlock(ImageInfo* info, const uint8_t* source, uint8_t* block,
                                const BlockPlan& plan);
    // The block path from the copy into buffer 1 to the delivery of
    // `frame`; `info` and `block` are the host's.
    int32_t RunAndDeliver(ImageInfo* info, const FrameBlock& frame, uint8_t* block,
                          BITMAPFILEHEADER* fileHeader, BITMAPINFOHEADER* infoHeader);
    // The refusals of a block before any work (no block, or one the query
    // refuses that would take much work to fail), then buffer 1 of
    // `capacity` bytes: 0, or the failure's code with the health flag down.
    int32_t TakeBlockBuffer(const BlockPlan& plan, int64_t capacity, const ImageInfo& TempInfo,
                            BufferScope& buffers);
    // Past the result in buffer 1, as far as the delivery of the host's call
    // `info` reads: the block's `given` bytes of `data`, then zeros.
    void FillPastResult(const ImageInfo& info, const ImageInfo& TempInfo, const uint8_t* data, int64_t given,
                        int64_t capacity);
    // A delivered block's rows made narrower than they are reported whole,
    // in the host's record and, where this call took it, the page's.
    void ReportWholeRows(ImageInfo* info, const FrameBlock& frame, bool pageInfoTaken);
    // A page-end call with no rows of its own: the rows a dynamic threshold
    // held back, else the page's record. False when no rows were held.
    bool EndPage(ImageInfo* info, uint8_t* block, BITMAPFILEHEADER* fileHeader,
                 BITMAPINFOHEADER* infoHeader, int32_t* result);
    // Hands the rows the bi-level method held to a page-end call; false
    // when none are held.
    bool FlushDynamicRows(ImageInfo* info, uint8_t* block, BITMAPFILEHEADER* fileHeader,
                          BITMAPINFOHEADER* infoHeader, int32_t* result);
    void Deliver(ImageInfo* info, ImageInfo& TempInfo, uint8_t* block, BITMAPFILEHEADER* fileHeader,
                 BITMAPINFOHEADER* infoHeader, int32_t* result);
    // Bytes of buffer 1 that Deliver reads for the block `TempInfo` of the
    // host's call `info`.
    int64_t DeliveryReach(const ImageInfo& info, const ImageInfo& TempInfo) const;
    // True when the page's bi-level method holds rows across calls (the
    // dynamic threshold and the automatic level).
    bool HoldsRows() const {
        return m_PageOptions.lBinarization == SCANBAND_BINARIZE_DYNAMIC ||
               m_PageOptions.lBinarization == SCANBAND_BINARIZE_AUTOMATIC;
    }
    ThresholdRows::Method HeldRowsMethod() const {
        return m_PageOptions.lBinarization == SCANBAND_BINARIZE_AUTOMATIC ? ThresholdRows::Method::kAutomatic
                                                                          : ThresholdRows::Method::kContrast;
    }
    // Rows the held-rows method gives out from `rows` more rows.
    int32_t DynamicRowsFor(int64_t rows, bool end) const;
    // True when the held-rows method takes `rows` more rows of `pitch`
    // samples: those of the page it started, or a shape it can start
    // with, and rows it can hold.
    bool DynamicTakes(int32_t pitch, int64_t rows) const;
    // The pixels of a converted row that reach the page's row pitch, for a
    // page converted as a whole; 0 when every pixel does.
    int32_t SeamlessKeptPixels(const ImageInfo& first) const;
    // A call on a page converted as a whole.
    bool SeamlessCall(const ImageInfo& info, bool pageEnd) const;
    // False (with the plan's refusal) for a call the page will refuse.
    bool PlanSeamless(const SeamlessRows& rows, const ImageInfo& block, bool pageEnd, SeamlessPlan* plan) const;
    int32_t ProcessSeamless(ImageInfo* info, uint8_t* block, BITMAPFILEHEADER* fileHeader,
                            BITMAPINFOHEADER* infoHeader, bool pageEnd);
    // Starts the page's conversion with its first block, or checks that a
    // later one continues it: the trace line of a refusal, else null.
    const char* EnterSeamless(const ImageInfo& info, bool pageEnd);
    void TraceSeamlessRefusal(const SeamlessPlan& plan);
    void GetResolution(int32_t* xPelsPerMeter, int32_t* yPelsPerMeter, int32_t* result);

    // `callsBefore`: calls of the page before the one the block comes with.
    BlockPlan PlanBlock(const ImageInfo& info, bool thresholdMode, int32_t callsBefore) const;
    // The columns of a block of `width` pixels (`newWidth` once converted,
    // by `factorX`) that its stages hold, for rows padded to `pitch`.
    HeldColumns PlanHeldColumns(const ImageInfo& info, int64_t width, bool converted, double factorX,
                                int64_t newWidth, int64_t newRows, int64_t pitch, bool thresholdMode) const;
    // Bytes of buffer 1 for a block of that plan: every intermediate form
    // of the block fits; -1 when the record cannot describe a real block.
    // For a block that will be refused for its working memory, just its copy.
    int64_t BlockCapacity(const BlockPlan& plan, const ImageInfo& info) const;
    // True for a block whose working memory is beyond its bound.
    bool RefusedForWork(const BlockPlan& plan) const {
        return plan.work > plan.bound && !m_bWholeRows;
    }
    // What the block path makes of a block: its rows and bytes as the
    // record will say, or false when it will fail the block.
    // The query's view: before the call, which is the page's call number
    // m_lBlockCount + 1.
    bool PredictBlock(const ImageInfo& info, bool thresholdMode, bool pageEnd, int32_t* rows,
                      int32_t* bytes) const;
    // The same, for the call that comes after `callsBefore` calls of the page.
    bool PredictBlockAfter(int32_t callsBefore, const ImageInfo& info, bool thresholdMode, bool pageEnd,
                           int32_t* rows, int32_t* bytes) const;
    int32_t PageEndSizes(const ImageInfo* block, ScanbandBlockSizes* sizes, bool firstDelivery) const;
    // The factors a block is converted by: the page's once its first block
    // set them, else those of its own resolutions.
    void BlockFactors(const ImageInfo& info, int32_t callsBefore, double* factorX, double* factorY) const;
    // The shape a block comes into the stages with, or false.
    bool EntryShape(const ImageInfo& info, const BlockPlan& plan, BlockShape* shape, int32_t* pageRowBytes) const;

    // The stages' work on held columns, by the block's own facts; with
    // `held` null or not narrow and the handler's members for those facts,
    // exactly the public methods.
    // Interpolate records the factors it converts by in `block` (when not
    // null) and hands them to the resampler.
    int32_t InterpolateHeld(ImageInfo* info, const uint8_t* source, uint8_t* destination,
                            int32_t sourceWidthBytes, const HeldColumns* held, int64_t heldBytes,
                            PipelineBlock* block);
    // What Interpolate makes of a block: the converted block's sizes as the
    // record and the trace give them, and the bytes made of it where only
    // some columns are held.
    struct InterpolatedSize {
        int32_t newWidth = 0, newWidthBytes = 0, newRows = 0;
        int32_t newSize = 0;    // of the converted block
        int32_t heldSize = 0;   // of it as made
        bool narrow = false;    // only the held columns are made
        bool failed = false;    // no converted block (the health flag drops)
    };
    // Worked out with Interpolate's own trace lines.
    InterpolatedSize InterpolatedSizes(const ImageInfo& info, double factorX, double factorY,
                                       const HeldColumns* held);
    // Interpolate's conversion of the block by its depth into `destination`
    // (`held` null: whole rows); blocks of other depths convert to nothing.
    int32_t ConvertByDepth(ImageInfo* info, const uint8_t* source, uint8_t* destination, int32_t sourceWidthBytes,
                           const HeldColumns* held, int64_t heldBytes, double factorX, double factorY,
                           const InterpolatedSize& size, bool blueFirst, int64_t* written);
    // `written` (when not null) gets the bytes of the destination written.
    // With `later` not null, a plane that would be made in strips over
    // threads is left for the caller to make (with other planes' strips)
    // after the bookkeeping, described in `later`; with `later` left on
    // entry, the caller makes every strip itself and the plane is only
    // planned here.
    int32_t ResampleHeld(const uint8_t* source, uint8_t* destination, int32_t lWidthBytes, int32_t rows,
                         int32_t heldWidth, int32_t keptWidth, double factorX, double factorY,
                         int64_t* written, PlaneStrips* later = nullptr);
    // Makes the plane `plane` plans, in the way it chose.
    void MakePlane(const PlaneConversion& plane, PlaneStrips& strips, uint8_t* bordered, PlaneStrips* later);
    // Sets the factors of the page from its first block's resolutions.
    void SetPageFactors(const ImageInfo& first);
    // A 1-bit block converted as gray samples of 0 and 255 and packed again.
    int32_t ResampleBits(const uint8_t* source, uint8_t* destination, int32_t sourceWidthBytes, int32_t rows,
                         int32_t widthPixels, int32_t newWidth, int32_t newRows, int32_t newWidthBytes,
                         double factorX, double factorY, int64_t* written);
    // `blueFirst` joins the planes in blue-green-red order.
    int32_t ResampleRGBHeld(const uint8_t* source, uint8_t* destination, ImageInfo* info,
                            int32_t widthBytes, int32_t deliverBytes, const HeldColumns* held,
                            int64_t heldBytes, double factorX, double factorY, int64_t* written,
                            bool blueFirst = false);
    // The first `orderedBytes` of the block are in order already.
    int32_t SwapBuffer24Held(ImageInfo* info, uint8_t* block, int32_t widthBytes,
                             int32_t heldPixels, int64_t orderedBytes = 0);
    // Also gives the pitch it padded to (and sets m_lPaddedWidthBytes).
    int32_t PadWidthHeld(ImageInfo* info, uint8_t* block, int32_t lWidthBytes,
                         int32_t* lOutExtraBytes, int32_t* lOutBlockSize, int32_t heldRowBytes,
                         bool thresholdMode, int32_t* pitchOut);
    int32_t MirrorBlock(uint8_t* block, int32_t lWidthBytes, int32_t lHeight, int32_t lSize,
                        bool thresholdMode);
    // Bytes of one row of the page buffer.
    int64_t PagePitchBytes() const;
    // The pitch rows of `widthGiven` bytes are padded to: 4 bytes, as BMP
    // rows are; in threshold mode 32 samples of the page's width, so that
    // rows packed eight samples to a byte are again a multiple of 4 bytes.
    int64_t RowPitch(int64_t widthGiven, bool thresholdMode) const {
        return thresholdMode ? RoundUp(m_pParam.lWidthPixels, 32) : RoundUp(widthGiven, 4);
    }
    // True when 24-bit rows hold their colours as three planes (CIS), which
    // the colour-order stage interleaves; the resampler keeps that layout.
    bool PlanarRows() const;

    uint8_t*& Slot(BufferId id);
    void TraceNew(BufferId id);
    // Takes buffer `id` of `size` bytes into its member, traces it as
    // `trace` says, and returns it (null when memory is short).
    uint8_t* TakeBuffer(BufferId id, int32_t size, TraceTaking trace = TraceTaking::kAlways);
    // Frees buffer `id` if it is held, with its trace line.
    void ReleaseBuffer(BufferId id);

    // The members, in the order the host's view of the object expects.
    ImageParam m_pParam;
    ImageInfo m_PageInfo;
    int32_t m_lPageHeightPixels;
    int32_t m_lHeightIndex;
    int32_t m_lPaddedWidthBytes;
    int32_t m_lBlockCount;
    int32_t m_bTrace;
    char m_szTrace[200];
    char m_szFormat[204];
    va_list* m_pTraceArgs;
    int32_t m_bStatusOK;
    int32_t m_bThresholdMode;
    BITMAPFILEHEADER m_bmpFileHeader;
    BITMAPINFOHEADER m_bmpInfoHeader;
    double m_dFactorX;
    double m_dFactorY;
    uint8_t* m_pPageBuf;
    uint8_t* m_pBlockBuf;         // 1
    uint8_t* m_pTempBuf;          // 2
    uint8_t* m_pChannelIn[3];     // 3, 4, 5
    uint8_t* m_pMirrorBuf;        // 6
    uint8_t* m_pInterpBuf;        // 7
    uint8_t* m_pChannelOut[3];    // 8, 9, 10
    uint8_t* m_pResampleSrc;      // 11
    uint8_t* m_pResampleDst;      // 12
    uint8_t* m_pPIB;              // 13
    uint8_t* m_pPIBWork;          // 14
    // The resolutions of the block that set the factors; a page keeps them.
    // They mean something only while a factor is set.
    int32_t m_lFactorXResolution;
    int32_t m_lFactorYResolution;

    // Beyond the original object: the page options asked for, those in
    // force for the page in hand, and the rows a page converted as a whole
    // carries from block to block.
    ScanbandPageOptions m_Options;
    ScanbandPageOptions m_PageOptions;
    bool m_bPageInfoTaken;
    SeamlessRows m_Seamless;
    // The error that diffusion carries from row to row, the page's.
    int32_t* m_pDiffusionError;
    int32_t m_lDiffusionWidth;
    // The vector path the page's bi-level kernels take, chosen at
    // SetParameter, once for the page.
    Isa m_ThresholdIsa;
    // The rows the dynamic threshold or the automatic level holds back, the
    // record of its last block, and whether the call in hand ends the page.
    ThresholdRows m_Dynamic;
    ImageInfo m_DynamicRecord;
    bool m_bPageEnding;

    // The storage behind the numbered buffers, kept for the page.
    BufferStore m_store;
    // Set by tests only: whole rows, whatever the copy-out keeps.
    bool m_bWholeRows;
    // Where the page's converted columns read, planned by its first
    // converted block.
    resample::ResamplePlan m_ResamplePlan;
    // The threads a call spreads its heaviest work over (lThreads).
    WorkerPool m_Workers;
};

}  // namespace scanband
