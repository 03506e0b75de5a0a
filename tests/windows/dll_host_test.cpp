// scanband.dll as a scanner driver meets it: loaded with LoadLibraryA, its
// exports found with GetProcAddress, its trace read where a debugger reads
// it, from OutputDebugStringA.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/library_host.h"

using scanband_test::LibraryHost;

#ifndef DBG_PRINTEXCEPTION_C
#define DBG_PRINTEXCEPTION_C 0x40010006
#endif

namespace {

// OutputDebugStringA raises DBG_PRINTEXCEPTION_C; with no debugger
// attached a vectored handler sees it first: ExceptionInformation[0] holds
// the text's length with its terminating zero, [1] the text.
class DebugOutputCapture {
public:
    // active_ is set before the handler is registered, since Handler may run as soon as
    // registration succeeds and finds its object only through that pointer. The argument 1 puts
    // the handler at the front of the vectored list. One capture may live at a time: a second
    // would take over active_.
    DebugOutputCapture() {
        active_ = this;
        handler_ = ::AddVectoredExceptionHandler(1, &DebugOutputCapture::Handler);
    }
    // Undone in the opposite order: the handler goes first, then the pointer it reads.
    ~DebugOutputCapture() {
        ::RemoveVectoredExceptionHandler(handler_);
        active_ = nullptr;
    }
    // A copy would remove the same handler a second time and clear active_ under the original.
    DebugOutputCapture(const DebugOutputCapture&) = delete;
    DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

    bool Installed() const { return handler_ != nullptr; }
    // GoogleTest itself reports failures on this channel too: take the
    // library's lines as soon as its calls are done.
    std::vector<std::string> Take() {
        // The swap leaves lines_ empty, so each call returns only what arrived since the one
        // before.
        std::vector<std::string> taken;
        taken.swap(lines_);
        return taken;
    }

private:
    // Runs on the thread that raised the exception. Vectored handlers serve the whole process, so
    // output from threads started later is caught as well.
    static LONG CALLBACK Handler(EXCEPTION_POINTERS* info) {
        const EXCEPTION_RECORD* record = info->ExceptionRecord;
        // Exceptions of other kinds are passed on untouched, and the parameter count is checked
        // before the two parameters are read.
        if (record->ExceptionCode != DBG_PRINTEXCEPTION_C || record->NumberParameters < 2 ||
            active_ == nullptr) {
            return EXCEPTION_CONTINUE_SEARCH;
        }
        const size_t length = static_cast<size_t>(record->ExceptionInformation[0]);
        const char* text = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
        // The length counts the terminating zero: "abc" arrives as 4 and is stored as 3
        // characters. A length of 0 gives an empty string instead of wrapping round to a huge
        // size.
        active_->lines_.emplace_back(text, length > 0 ? length - 1 : 0);
        // Ends the search, so no later handler sees the exception and the raising thread carries
        // on.
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    // Static because the system passes a vectored handler nothing but the exception, no context of
    // the caller's.
    static DebugOutputCapture* active_;
    void* handler_ = nullptr;
    std::vector<std::string> lines_;
};
DebugOutputCapture* DebugOutputCapture::active_ = nullptr;

// Compared line by line and in order, so the banner that appears twice must stay twice.
const std::vector<std::string> kDeleteMemoryBanners = {
    "[ZUL]=========CImageProcessingHandler::DeleteMemory=======",
    "[ZUL]=====CImageProcessingHandler::DeleteResampleRGBMemory===",
    "[ZUL]=====CImageProcessingHandler::DeleteTempMemory===",
    "[ZUL]=====CImageProcessingHandler::DeleteResampleMemory===",
    "[ZUL]=====CImageProcessingHandler::DeleteResampleRGBMemory===",
    "[ZUL]=====CImageProcessingHandler::DeletePIBMemory===",
};

// A top-down 8-bit page of 10 by 4 pixels, delivered by callback: the
// block is padded to a pitch of 12 bytes.
ImageParam Page() {
    ImageParam p;
    std::memset(&p, 0, sizeof p);
    p.lXResolution = p.lYResolution = 300;
    p.lDepth = 8;
    p.lContrast = p.lBrightness = 128;
    p.lWidthPixels = 10;
    p.lHeightPixels = 4;
    p.lPatternMode = SCANBAND_PATTERN_NONE;
    return p;
}

ImageInfo Block() {
    ImageInfo i;
    std::memset(&i, 0, sizeof i);
    i.lXResolution = i.lYResolution = 300;
    i.lTransferMethod = SCANBAND_TRANSFER_CALLBACK;
    i.lDepth = 8;
    i.lWidthPixels = 10;
    i.lHeightPixels = 4;
    // The rows go in packed, 10 bytes by 4 rows, without the padding they come back with.
    i.lInputBufferSize = 40;
    return i;
}

// Runs the page through the exports with the given trace switch and checks
// the processed block; the trace goes wherever the caller has routed it.
void RunPage(LibraryHost& host, int32_t traceSwitch) {
    // A failed ASSERT leaves only this function; the calling test goes on to its own checks.
    ASSERT_EQ(host.InitializeDll(traceSwitch), 0);
    const ImageParam param = Page();
    ASSERT_EQ(host.SetParameter(&param, nullptr), 0);
    ImageInfo info = Block();
    // Room for the padded result, 4 rows of 12. Bytes 40 to 47 start as 0xEE, so padding there
    // that was never written would not pass for zero.
    std::vector<uint8_t> block(48, 0xEE);
    for (int i = 0; i < 40; ++i) block[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(host.ProcessImage(&info, block.data(), nullptr, nullptr), 0);
    EXPECT_EQ(info.lPaddedWidthBytes, 12);
    EXPECT_EQ(info.lWidthPixels, 12);
    EXPECT_EQ(info.lOutputBufferSize, 48);
    // Each row moves from a 10-byte to a 12-byte pitch: the pixel at row 2, column 5 goes in at
    // byte 25 and must come back, still 25, at byte 29.
    for (int r = 0; r < 4; ++r)
        for (int x = 0; x < 12; ++x)
            ASSERT_EQ(block[r * 12 + x], x < 10 ? r * 10 + x : 0) << r << "," << x;
    // Ends the handler's life, so the next RunPage starts with the constructor's banner and a
    // block count of 0. The tests that compare whole traces between runs depend on this.
    EXPECT_EQ(host.TerminateDll(), 0);
}

class DllHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed ASSERT in SetUp keeps the test body from running.
        if (::IsDebuggerPresent()) GTEST_SKIP() << "an attached debugger takes the debug output first";
        ASSERT_TRUE(capture.Installed());
        ASSERT_TRUE(host.Loaded()) << "cannot load " << SCANBAND_LIBRARY_PATH << " or its exports";
    }
    // Declared before host, so it is listening before the library loads and is removed only after
    // host is destroyed.
    DebugOutputCapture capture;
    LibraryHost host{SCANBAND_LIBRARY_PATH};
};

TEST_F(DllHostTest, ExportTableHoldsExactlyThePlainNames) {
    // A module handle is the address the image is mapped at; the offsets read from its headers
    // below are all relative to it.
    const auto* base = reinterpret_cast<const BYTE*>(::GetModuleHandleA(SCANBAND_LIBRARY_PATH));
    ASSERT_NE(base, nullptr);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ASSERT_NE(dir.VirtualAddress, 0u);
    const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);

    EXPECT_STRCASEEQ(reinterpret_cast<const char*>(base + exports->Name), "scanband.dll");
    EXPECT_EQ(exports->NumberOfFunctions, exports->NumberOfNames) << "no export without a name";
    const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    const auto* ordinals = reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
    const auto* functions = reinterpret_cast<const DWORD*>(base + exports->AddressOfFunctions);
    std::vector<std::string> found;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        const char* name = reinterpret_cast<const char*>(base + names[i]);
        found.emplace_back(name);
        // Names and functions are not parallel: entry i of the ordinal table gives the index into
        // the function table. If ordinals[2] is 5, the third name belongs to functions[5].
        EXPECT_EQ(host.Resolve(name), base + functions[ordinals[i]]) << name;
    }
    std::sort(found.begin(), found.end());
    const std::vector<std::string> expected = {"AnalyzePage", "DeleteMemory", "FinishAnalyzedPage", "FinishPage", "InitializeDll", "ProcessImage",
                                               "QueryBlockSizes", "SetPageOptions", "SetParameter",
                                               "SetTraceSink",   "TerminateDll"};
    EXPECT_EQ(found, expected);
}

TEST_F(DllHostTest, TracedPageReachesTheDebugChannelLineByLine) {
    RunPage(host, 1);
    const std::vector<std::string> lines = capture.Take();
    const std::vector<std::string> opening = {
        "[ZUL]===CImageProcessingHandler::CImageProcessingHandler===",
        "[ZUL]CImageProcessingHandler::SetParameter",
        "[ZUL]={SetParameter}=@@@@@@@@ Resolution is 300",
        "[ZUL]={SetParameter}=@@@@@@@@ Depth is 8",
        "[ZUL]={SetParameter}=@@@@@@@@ Brightness is 128",
        "[ZUL]={SetParameter}=@@@@@@@@ Contrast is 128",
        "[ZUL]={SetParameter}=@@@@@@@@ m_lPageHeightPixels is 0",
        "[ZUL]={SetParameter}=@@@@@@@@ m_lHeightIndex is 0",
        "[ZUL]======CImageProcessingHandler::ProcessImage=====",
        "[ZUL]={ProcessImage}=m_pParam.lMirror= 0 ",
        "[ZUL]={ProcessImage}=ImageInfo->lTransferMethod= 128 ",
        "[ZUL]={ProcessImage}=m_lBlockCount= 0 ",
    };
    // ProcessImage's last lines, then TerminateDll: the destructor's
    // banner and DeleteMemory with nothing left to free.
    std::vector<std::string> closing = {
        "[ZUL]={ProcessImage}= ImageInfo.lOutputBufferSize = 48",
        "[ZUL]={ProcessImage}= ImageInfo.lHeightPixels = 4",
        "[ZUL]={ProcessImage}= ImageInfo.lWidthPixels = 12",
        "[ZUL]===CImageProcessingHandler::~CImageProcessingHandler===",
    };
    closing.insert(closing.end(), kDeleteMemoryBanners.begin(), kDeleteMemoryBanners.end());
    // Keeps the two ranges below inside the trace and apart from each other: 12 opening and 10
    // closing lines need at least 23 in all.
    ASSERT_GT(lines.size(), opening.size() + closing.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + opening.size()), opening);
    EXPECT_EQ(std::vector<std::string>(lines.end() - closing.size(), lines.end()), closing);
    // Neither line is in the opening or closing list, so both are looked for in the whole trace;
    // one of each means that buffer was allocated once and freed once.
    for (const char* line : {"[ZUL] ******* memory new 13 ", "[ZUL] ******* memory delete 13 "})
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
}

TEST_F(DllHostTest, SinkReceivesWhatTheDebugChannelWouldAndSilencesIt) {
    RunPage(host, 1);
    const std::vector<std::string> onChannel = capture.Take();
    ASSERT_FALSE(onChannel.empty());

    // Set before InitializeDll and removed after TerminateDll, so the sink must see the
    // constructor's and destructor's lines too for the traces to match.
    host.CaptureTrace();
    RunPage(host, 1);
    EXPECT_EQ(capture.Take(), std::vector<std::string>());
    EXPECT_EQ(host.trace, onChannel);

    host.SetTraceSink(nullptr, nullptr);
    RunPage(host, 1);
    EXPECT_EQ(capture.Take(), onChannel) << "a null sink restores the debug channel";
}

TEST_F(DllHostTest, UntracedLibrarySendsNothing) {
    RunPage(host, 0);
    EXPECT_EQ(capture.Take(), std::vector<std::string>());
}

// A driver may call from a thread started after the library was loaded:
// thread notices reach DllMain when they cannot be switched off.
DWORD WINAPI RunPageOnThread(void* context) {
    RunPage(*static_cast<LibraryHost*>(context), 1);
    return 0;
}

TEST_F(DllHostTest, PageRunsOnAThreadStartedAfterLoading) {
    HANDLE thread = ::CreateThread(nullptr, 0, &RunPageOnThread, &host, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // The thread uses the fixture's host and its output fills capture, so it must have ended
    // before the lines are taken or the fixture goes away.
    ASSERT_EQ(::WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    ::CloseHandle(thread);
    const std::vector<std::string> lines = capture.Take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "[ZUL]===CImageProcessingHandler::CImageProcessingHandler===");
}

}  // namespace
