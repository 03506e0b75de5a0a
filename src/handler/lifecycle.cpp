// Construction, destruction, the numbered buffers and the trace routine.
#include <cstring>
#include <initializer_list>

#include "handler/allocator.h"
#include "handler/handler.h"
#include "platform/platform.h"

namespace scanband {

CImageProcessingHandler::CImageProcessingHandler(int32_t traceSwitch)
    : m_lPageHeightPixels(0),
      m_lHeightIndex(0),
      m_lPaddedWidthBytes(0),
      m_lBlockCount(0),
      m_bTrace(traceSwitch),
      m_pTraceArgs(nullptr),
      // No page has been set up yet, so a block that arrives now finds a
      // failed page and is not processed.
      m_bStatusOK(0),
      m_bThresholdMode(0),
      m_dFactorX(0),
      m_dFactorY(0),
      m_pPageBuf(nullptr),
      m_pBlockBuf(nullptr),
      m_pTempBuf(nullptr),
      m_pChannelIn{nullptr, nullptr, nullptr},
      m_pMirrorBuf(nullptr),
      m_pInterpBuf(nullptr),
      m_pChannelOut{nullptr, nullptr, nullptr},
      m_pResampleSrc(nullptr),
      m_pResampleDst(nullptr),
      m_pPIB(nullptr),
      m_pPIBWork(nullptr),
      m_lFactorXResolution(0),
      m_lFactorYResolution(0),
      m_Options{},
      m_PageOptions{},
      m_bPageInfoTaken(false),
      m_pDiffusionError(nullptr),
      m_lDiffusionWidth(0),
      m_ThresholdIsa(Isa::kScalar),
      m_DynamicRecord{},
      m_bPageEnding(false),
      m_bWholeRows(false) {
    std::memset(&m_pParam, 0, sizeof m_pParam);
    std::memset(&m_PageInfo, 0, sizeof m_PageInfo);
    std::memset(&m_bmpFileHeader, 0, sizeof m_bmpFileHeader);
    std::memset(&m_bmpInfoHeader, 0, sizeof m_bmpInfoHeader);
    m_szTrace[0] = '\0';
    m_szFormat[0] = '\0';
    DebugPrint("[ZUL]===CImageProcessingHandler::CImageProcessingHandler===");
}

CImageProcessingHandler::~CImageProcessingHandler() {
    DebugPrint("[ZUL]===CImageProcessingHandler::~CImageProcessingHandler===");
    DeleteMemory();
    FreeBytes(reinterpret_cast<uint8_t*>(m_pDiffusionError));
}

uint8_t*& CImageProcessingHandler::Slot(BufferId id) {
    const int number = Number(id);
    switch (id) {
        case BufferId::kBlock: return m_pBlockBuf;
        case BufferId::kTemp: return m_pTempBuf;
        case BufferId::kMirror: return m_pMirrorBuf;
        case BufferId::kInterpolated: return m_pInterpBuf;
        case BufferId::kResampleSource: return m_pResampleSrc;
        case BufferId::kResampleDestination: return m_pResampleDst;
        case BufferId::kWork: return m_pPIB;
        case BufferId::kWorkOut: return m_pPIBWork;
        default: break;
    }
    if (number >= 3 && number <= 5) return m_pChannelIn[number - 3];
    return m_pChannelOut[number - 8];
}

const uint8_t* CImageProcessingHandler::Buffer(int number) const {
    if (number < 1 || number > 14) return nullptr;
    return const_cast<CImageProcessingHandler*>(this)->Slot(static_cast<BufferId>(number));
}

int CImageProcessingHandler::BuffersHeld() const {
    int held = 0;
    for (int n = 1; n <= 14; ++n) held += Buffer(n) != nullptr;
    return held;
}

void CImageProcessingHandler::TraceNew(BufferId id) {
    // Buffer 2's line has always been traced without the trailing space.
    if (id == BufferId::kTemp) {
        DebugPrint("[ZUL] ******* memory new 2");
    } else {
        DebugPrint("[ZUL] ******* memory new %d ", Number(id));
    }
}

uint8_t* CImageProcessingHandler::TakeBuffer(BufferId id, int32_t size, TraceTaking trace) {
    // A buffer still held from an operation that ended early is given back
    // first (Take does), so that replacing the reference never leaks it.
    uint8_t*& slot = Slot(id);
    slot = m_store.Take(Number(id), size);
    if (trace == TraceTaking::kAlways || slot != nullptr) TraceNew(id);
    return slot;
}

void CImageProcessingHandler::ReleaseBuffer(BufferId id) {
    uint8_t*& slot = Slot(id);
    if (slot) {
        DebugPrint("[ZUL] ******* memory delete %d ", Number(id));
        m_store.Give(Number(id));
        slot = nullptr;
    }
}

int32_t CImageProcessingHandler::DeleteMemory() {
    DebugPrint("[ZUL]=========CImageProcessingHandler::DeleteMemory=======");
    ReleaseBuffer(BufferId::kBlock);
    DeleteResampleRGBMemory();
    ReleaseBuffer(BufferId::kMirror);
    ReleaseBuffer(BufferId::kInterpolated);
    DeleteTempMemory();
    DeleteResampleMemory();
    DeleteResampleRGBMemory();
    DeletePIBMemory();
    // The host asked for the memory back: the storage kept for the next
    // blocks goes too.
    m_store.Release();
    m_Seamless.ReleaseOutput();
    // The threads go with the memory: a host that asks for everything back
    // (as before unloading the library) keeps no thread of ours.
    m_Workers.Stop();
    return 0;
}

int32_t CImageProcessingHandler::AllocateTempMemory(int32_t size) {
    DebugPrint("[ZUL]=====CImageProcessingHandler::AllocateTempMemory===");
    return TakeBuffer(BufferId::kTemp, size) ? 0 : E_OUTOFMEMORY;
}

void CImageProcessingHandler::DeleteTempMemory() {
    DebugPrint("[ZUL]=====CImageProcessingHandler::DeleteTempMemory===");
    ReleaseBuffer(BufferId::kTemp);
}

int32_t CImageProcessingHandler::DeleteResampleRGBMemory() {
    DebugPrint("[ZUL]=====CImageProcessingHandler::DeleteResampleRGBMemory===");
    for (BufferId first : {BufferId::kChannelIn, BufferId::kChannelOut}) {
        for (int c = 0; c < 3; ++c) ReleaseBuffer(PlaneBuffer(first, c));
    }
    return 0;
}

void CImageProcessingHandler::DeleteResampleMemory() {
    DebugPrint("[ZUL]=====CImageProcessingHandler::DeleteResampleMemory===");
    ReleaseBuffer(BufferId::kResampleSource);
    ReleaseBuffer(BufferId::kResampleDestination);
}

int32_t CImageProcessingHandler::DeletePIBMemory() {
    DebugPrint("[ZUL]=====CImageProcessingHandler::DeletePIBMemory===");
    ReleaseBuffer(BufferId::kWork);
    ReleaseBuffer(BufferId::kWorkOut);
    return 0;
}

void CImageProcessingHandler::DebugPrint(const char* format, ...) {
    if (m_bTrace == 0 || format == nullptr) return;
    va_list args;
    va_start(args, format);
    m_pTraceArgs = &args;
    // Both copies are cut at their capacity: a format or message longer
    // than the buffers is shortened, never written past them.
    size_t len = std::strlen(format);
    if (len > sizeof m_szFormat - 1) len = sizeof m_szFormat - 1;
    std::memcpy(m_szFormat, format, len);
    m_szFormat[len] = '\0';
    platform::FormatTrace(m_szTrace, sizeof m_szTrace, m_szFormat, *m_pTraceArgs);
    m_pTraceArgs = nullptr;
    va_end(args);
    platform::EmitTrace(m_szTrace);
}

}  // namespace scanband
