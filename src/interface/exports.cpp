// The exports: thin forwards to the one handler, one call at a time
// (interface/export_guard.h). A call that arrives while no handler exists
// is refused instead of dereferencing nothing; a call from inside another
// (from the trace sink) is refused with E_FAIL, and SetTraceSink, which
// returns nothing, then changes nothing.
#include <new>

#include "handler/allocator.h"
#include "handler/handler.h"
#include "interface/export_guard.h"
#include "page/page_api.h"
#include "platform/platform.h"

using scanband::CImageProcessingHandler;

namespace {
CImageProcessingHandler* g_pHandler = nullptr;
}

extern "C" {

SCANBAND_EXPORT int32_t SCANBAND_API InitializeDll(int32_t traceSwitch) {
    SCANBAND_SERIALISED(E_FAIL);
    // A second initialisation replaces the handler instead of leaking it.
    if (g_pHandler) {
        delete g_pHandler;
    }
    g_pHandler = nullptr;
    if (!scanband::AllocationPermitted()) return E_OUTOFMEMORY;
    g_pHandler = new (std::nothrow) CImageProcessingHandler(traceSwitch);
    return g_pHandler ? 0 : E_OUTOFMEMORY;
}

SCANBAND_EXPORT int32_t SCANBAND_API DeleteMemory(void) {
    SCANBAND_SERIALISED(E_FAIL);
    if (g_pHandler == nullptr) return 0;
    return g_pHandler->DeleteMemory();
}

SCANBAND_EXPORT int32_t SCANBAND_API TerminateDll(void) {
    SCANBAND_SERIALISED(E_FAIL);
    if (g_pHandler) {
        delete g_pHandler;
        g_pHandler = nullptr;
    }
    return 0;
}

SCANBAND_EXPORT int32_t SCANBAND_API SetParameter(const ImageParam* param, uint8_t* pageBuffer) {
    SCANBAND_SERIALISED(E_FAIL);
    if (g_pHandler == nullptr) return E_FAIL;
    return g_pHandler->SetParameter(param, pageBuffer);
}

SCANBAND_EXPORT int32_t SCANBAND_API ProcessImage(ImageInfo* info, uint8_t* block,
                                                  BITMAPFILEHEADER* fileHeader,
                                                  BITMAPINFOHEADER* infoHeader) {
    SCANBAND_SERIALISED(E_FAIL);
    if (g_pHandler == nullptr) return E_FAIL;
    return g_pHandler->ProcessImage(info, block, fileHeader, infoHeader);
}

SCANBAND_EXPORT int32_t SCANBAND_API SetPageOptions(const ScanbandPageOptions* options) {
    SCANBAND_SERIALISED(E_FAIL);
    if (g_pHandler == nullptr) return E_FAIL;
    return g_pHandler->SetPageOptions(options);
}

SCANBAND_EXPORT int32_t SCANBAND_API QueryBlockSizes(const ImageInfo* block,
                                                     ScanbandBlockSizes* sizes) {
    SCANBAND_SERIALISED(E_FAIL);
    if (g_pHandler == nullptr) return E_FAIL;
    return g_pHandler->QueryBlockSizes(block, sizes);
}

// The page calls need no handler: they work on the page they are given
// alone, before InitializeDll as after TerminateDll.
SCANBAND_EXPORT int32_t SCANBAND_API AnalyzePage(const ScanbandPage* page, const uint8_t* pixels,
                                                 ScanbandPageFacts* facts) {
    SCANBAND_SERIALISED(E_FAIL);
    return scanband::page::AnalyzePage(page, pixels, facts);
}

SCANBAND_EXPORT int32_t SCANBAND_API FinishPage(const ScanbandPage* page, const uint8_t* pixels,
                                                const ScanbandFinishOptions* options,
                                                ScanbandPage* finished, uint8_t* finishedPixels) {
    SCANBAND_SERIALISED(E_FAIL);
    return scanband::page::FinishPage(page, pixels, options, finished, finishedPixels);
}

SCANBAND_EXPORT int32_t SCANBAND_API FinishAnalyzedPage(const ScanbandPage* page, const uint8_t* pixels,
                                                        const ScanbandPageFacts* facts,
                                                        const ScanbandFinishOptions* options,
                                                        ScanbandPage* finished, uint8_t* finishedPixels) {
    SCANBAND_SERIALISED(E_FAIL);
    return scanband::page::FinishAnalyzedPage(page, pixels, facts, options, finished, finishedPixels);
}

SCANBAND_EXPORT void SCANBAND_API SetTraceSink(void(SCANBAND_API* sink)(const char* message,
                                                                        void* context),
                                               void* context) {
    SCANBAND_SERIALISED();
    scanband::platform::SetSink(sink, context);
}

}  // extern "C"
