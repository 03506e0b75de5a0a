// Loads the built shared library by path and resolves its exports by name,
// exactly as a scanner driver does.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "scanband/scanband.h"

namespace scanband_test {

// Binds the exports to function pointers that bear their names, so that a test calls
// host.ProcessImage(...) the same way whether the library was loaded from a path or linked in.
// Construction only binds: the caller checks Loaded() and then calls InitializeDll itself. The
// destructor does the closing half, detaching the trace sink, calling TerminateDll and unloading
// what was loaded. A new export needs its alias, its pointer, a line in both constructors and a
// term in Loaded().
class LibraryHost {
public:
    // Declared with the header's calling convention, as a host must.
    using TraceSinkFn = void(SCANBAND_API*)(const char*, void*);
    using InitializeDllFn = int32_t(SCANBAND_API*)(int32_t);
    using VoidFn = int32_t(SCANBAND_API*)(void);
    using SetParameterFn = int32_t(SCANBAND_API*)(const ImageParam*, uint8_t*);
    using ProcessImageFn = int32_t(SCANBAND_API*)(ImageInfo*, uint8_t*, BITMAPFILEHEADER*,
                                                  BITMAPINFOHEADER*);
    using SetTraceSinkFn = void(SCANBAND_API*)(TraceSinkFn, void*);
    using SetPageOptionsFn = int32_t(SCANBAND_API*)(const ScanbandPageOptions*);
    using QueryBlockSizesFn = int32_t(SCANBAND_API*)(const ImageInfo*, ScanbandBlockSizes*);
    using AnalyzePageFn = int32_t(SCANBAND_API*)(const ScanbandPage*, const uint8_t*, ScanbandPageFacts*);
    using FinishPageFn = int32_t(SCANBAND_API*)(const ScanbandPage*, const uint8_t*, const ScanbandFinishOptions*,
                                                ScanbandPage*, uint8_t*);
    using FinishAnalyzedPageFn = int32_t(SCANBAND_API*)(const ScanbandPage*, const uint8_t*, const ScanbandPageFacts*,
                                                        const ScanbandFinishOptions*, ScanbandPage*, uint8_t*);

    // Never reports a failure itself: if the load fails, every pointer stays null and Loaded()
    // answers false.
    explicit LibraryHost(const char* path) {
#ifdef _WIN32
        handle_ = LoadLibraryA(path);
#else
        // RTLD_NOW makes an unresolved function fail the load here and not at its first call;
        // RTLD_LOCAL keeps the exports from satisfying other libraries' lookups.
        handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
        if (!handle_) return;
        // The cast is unchecked: an alias that differs from the export's real signature still
        // compiles, and the call through it is undefined.
        InitializeDll = reinterpret_cast<InitializeDllFn>(Resolve("InitializeDll"));
        DeleteMemory = reinterpret_cast<VoidFn>(Resolve("DeleteMemory"));
        TerminateDll = reinterpret_cast<VoidFn>(Resolve("TerminateDll"));
        SetParameter = reinterpret_cast<SetParameterFn>(Resolve("SetParameter"));
        ProcessImage = reinterpret_cast<ProcessImageFn>(Resolve("ProcessImage"));
        SetTraceSink = reinterpret_cast<SetTraceSinkFn>(Resolve("SetTraceSink"));
        SetPageOptions = reinterpret_cast<SetPageOptionsFn>(Resolve("SetPageOptions"));
        QueryBlockSizes = reinterpret_cast<QueryBlockSizesFn>(Resolve("QueryBlockSizes"));
        AnalyzePage = reinterpret_cast<AnalyzePageFn>(Resolve("AnalyzePage"));
        FinishPage = reinterpret_cast<FinishPageFn>(Resolve("FinishPage"));
        FinishAnalyzedPage = reinterpret_cast<FinishAnalyzedPageFn>(Resolve("FinishAnalyzedPage"));
    }
#ifdef SCANBAND_BUILDING
    // The exports of the library linked into the program itself (tests
    // that also reach inside it), through the same calls.
    struct Linked {};
    // The :: is needed, since inside the class the bare name means the member pointer. handle_
    // stays null, so linked_ alone marks this host as usable.
    explicit LibraryHost(Linked) : linked_(true) {
        InitializeDll = &::InitializeDll;
        DeleteMemory = &::DeleteMemory;
        TerminateDll = &::TerminateDll;
        SetParameter = &::SetParameter;
        ProcessImage = &::ProcessImage;
        SetTraceSink = &::SetTraceSink;
        SetPageOptions = &::SetPageOptions;
        QueryBlockSizes = &::QueryBlockSizes;
        AnalyzePage = &::AnalyzePage;
        FinishPage = &::FinishPage;
        FinishAnalyzedPage = &::FinishAnalyzedPage;
    }
#endif
    ~LibraryHost() {
        if (linked_) {
            SetTraceSink(nullptr, nullptr);
            TerminateDll();
            return;
        }
        if (!handle_) return;
        // Tested one by one, because a library that lacks some exports still has to be unloaded.
        // The sink goes first, as its context is this object.
        if (SetTraceSink) SetTraceSink(nullptr, nullptr);
        if (TerminateDll) TerminateDll();
#ifdef _WIN32
        FreeLibrary(static_cast<HMODULE>(handle_));
#else
        dlclose(handle_);
#endif
    }
    // A copy would terminate and unload the same library twice, and the sink would still point at
    // the first host.
    LibraryHost(const LibraryHost&) = delete;
    LibraryHost& operator=(const LibraryHost&) = delete;

    // A library that loads but lacks, say, FinishAnalyzedPage counts as not loaded.
    bool Loaded() const {
        return (handle_ || linked_) && InitializeDll && DeleteMemory && TerminateDll && SetParameter &&
               ProcessImage && SetTraceSink && SetPageOptions && QueryBlockSizes && AnalyzePage && FinishPage &&
               FinishAnalyzedPage;
    }
    void* Resolve(const char* name) const {
#ifdef _WIN32
        return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
        return dlsym(handle_, name);
#endif
    }
    // Needs a resolved SetTraceSink, so check Loaded() first. The library then holds this object's
    // address until the destructor clears it.
    void CaptureTrace() { SetTraceSink(&LibraryHost::Sink, this); }

    std::vector<std::string> trace;
    InitializeDllFn InitializeDll = nullptr;
    VoidFn DeleteMemory = nullptr;
    VoidFn TerminateDll = nullptr;
    SetParameterFn SetParameter = nullptr;
    ProcessImageFn ProcessImage = nullptr;
    SetTraceSinkFn SetTraceSink = nullptr;
    SetPageOptionsFn SetPageOptions = nullptr;
    QueryBlockSizesFn QueryBlockSizes = nullptr;
    AnalyzePageFn AnalyzePage = nullptr;
    FinishPageFn FinishPage = nullptr;
    FinishAnalyzedPageFn FinishAnalyzedPage = nullptr;

private:
    // Static, as a plain function pointer carries no object; the host comes back through context.
    // The text is copied into trace.
    static void Sink(const char* message, void* context) {
        static_cast<LibraryHost*>(context)->trace.emplace_back(message);
    }
    void* handle_ = nullptr;
    bool linked_ = false;
};

}  // namespace scanband_test
