// SetPageOptions: what a host asks for beyond the original behaviour, kept
// until it asks again and taken up by the next SetParameter.
#include "handler/handler.h"

namespace scanband {

namespace {
constexpr int32_t kKnownFlags = SCANBAND_OPTION_SEAMLESS;
constexpr int32_t kMaxThreads = 64;
}  // namespace

int32_t CImageProcessingHandler::SetPageOptions(const ScanbandPageOptions* options) {
    DebugPrint("[ZUL]=====CImageProcessingHandler::SetPageOptions===");
    if (options == nullptr) {
        m_Options = ScanbandPageOptions{};
        DebugPrint("[ZUL]={SetPageOptions}= defaults");
        return 0;
    }
    // A record of another size is another version of it: its fields cannot
    // be read as these.
    const bool valid = options->lSize == static_cast<int32_t>(sizeof(ScanbandPageOptions)) &&
                       (options->lFlags & ~kKnownFlags) == 0 &&
                       options->lBinarization >= SCANBAND_BINARIZE_FIXED &&
                       options->lBinarization <= SCANBAND_BINARIZE_AUTOMATIC &&
                       options->lThresholdLevel >= 0 && options->lThresholdLevel <= 255 &&
                       options->lThreads >= 0 && options->lThreads <= kMaxThreads &&
                       options->lReserved == 0;
    if (!valid) {
        DebugPrint("[ZUL]={SetPageOptions}= options refused");
        return E_INVALIDARG;
    }
    m_Options = *options;
    DebugPrint("[ZUL]={SetPageOptions}= lFlags is %d", m_Options.lFlags);
    DebugPrint("[ZUL]={SetPageOptions}= lBinarization is %d", m_Options.lBinarization);
    DebugPrint("[ZUL]={SetPageOptions}= lThresholdLevel is %d", m_Options.lThresholdLevel);
    DebugPrint("[ZUL]={SetPageOptions}= lThreads is %d", m_Options.lThreads);
    return 0;
}

}  // namespace scanband
