// The block pipeline's table of stages: the one list that the block path
// runs and the size query folds over, in the order they run.
#pragma once

#include "handler/handler.h"
#include "handler/stages/stage_context.h"

namespace scanband {

// A stage of the block pipeline: when it runs, what it makes of a block's
// shape (Predict, which the size query folds over this same table), what
// it does (Run, through what its context lets it touch), and what its
// failure path traces before the frame's one failure path runs.
struct CImageProcessingHandler::Stage {
    // Whether the stage runs for a block of this record on this page; no
    // stage before it changes the record's fields read here.
    bool (*applies)(const ImageParam& page, const ImageInfo& record);
    bool (CImageProcessingHandler::*predict)(const ShapeInput& in, BlockShape& s) const;  // null: shape kept
    int32_t (*run)(StageContext& context, PipelineBlock& b);
    bool traceDeletePIBMemory;  // the failure goes through DeletePIBMemory, banner and all
    bool givesResult;           // its result is the block's result from then on
    // The resolution conversion: the first stage to read the block may read
    // it from the host's block instead of a copy in buffer 13.
    bool convertsResolution;
    // Row padding: from here on the block's own size and pitch describe it.
    bool pads;
};

}  // namespace scanband
