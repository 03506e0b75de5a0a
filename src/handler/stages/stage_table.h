// The block pipeline's table of stages: the one list that the block path
// runs and the size query folds over, in the order they run.
#pragma once

#include "handler/handler.h"

namespace scanband {

// A stage of the block pipeline: when it runs, what it makes of a block's
// shape (Predict, which the size query folds over this same table), what
// it does (Run), and what its failure path traces before the frame's one
// failure path runs.
struct CImageProcessingHandler::Stage {
    // Whether the stage runs for a block of this record, which no stage
    // before it changes in the fields read here.
    bool (*applies)(const CImageProcessingHandler& h, const ImageInfo& record);
    bool (CImageProcessingHandler::*predict)(const ShapeInput& in, BlockShape& s) const;  // null: shape kept
    int32_t (CImageProcessingHandler::*run)(PipelineBlock& b);
    bool traceDeletePIBMemory;  // the failure goes through DeletePIBMemory, banner and all
    bool givesResult;           // its result is the block's result from then on
};

}  // namespace scanband
