// A plain host of the block path, as the command-line tool is one: a single
// block buffer, reused for every band of an A4 colour page that it pushes
// through the exports, at 150, 300, 600 and 1200 dpi converted to half and
// in bands of 16, 64, 256 and 1024 rows. In the same process, on the same
// pages and in turns (so that they see the same machine), one memcpy of the
// input page and OpenCV's cv::resize INTER_CUBIC on one thread (where
// OpenCV is installed) are timed as peers.
//
// Only the library's calls are timed: the host copies each band into its
// block buffer between them, as a driver reads the scanner. Minor page
// faults (getrusage) are counted around every call, so that they are the
// library's alone; the host's own buffers are touched before.
//
// The first page of a fresh process, as the tool runs, is measured in a
// child process per resolution (this program run again with --first-page).
//
//   scanband_block_host [--repetitions N]      the table, as Markdown
//   scanband_block_host --first-page DPI BAND  one page; prints its figures
//   scanband_block_host --pages DPI BAND N     N pages of one case (for a profiler)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../photo_page.h"
#include "fuzz/host_contract.h"
#include "scanband/scanband.h"

#if defined(SCANBAND_BENCH_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using scanband_bench::Page;
using scanband_bench::PhotoPage;
using Clock = std::chrono::steady_clock;

long MinorFaults() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

struct PageRun {
    double seconds = 0;       // in the library's calls
    long firstFaults = 0;     // minor faults in the first block's call
    long laterFaults = 0;     // in all later blocks' calls together
    long laterBlocks = 0;
    bool ok = true;
};

ImageParam PageParam(const Page& page, int32_t targetDpi, int32_t scanDpi) {
    ImageParam p;
    std::memset(&p, 0, sizeof p);
    p.lXResolution = p.lYResolution = targetDpi;
    p.lDepth = 24;
    p.lContrast = p.lBrightness = 128;
    p.lWidthPixels = static_cast<int32_t>(static_cast<int64_t>(page.width) * targetDpi / scanDpi);
    p.lHeightPixels = static_cast<int32_t>(static_cast<int64_t>(page.height) * targetDpi / scanDpi);
    p.lPatternMode = SCANBAND_PATTERN_CCD;
    return p;
}

ImageInfo BandInfo(const Page& page, int32_t scanDpi, int32_t row, int32_t bandRows) {
    ImageInfo info;
    std::memset(&info, 0, sizeof info);
    info.lXResolution = info.lYResolution = scanDpi;
    info.lTransferMethod = SCANBAND_TRANSFER_CALLBACK;
    info.lDepth = 24;
    info.lWidthPixels = page.width;
    info.lHeightPixels = std::min(bandRows, page.height - row);
    info.lInputBufferSize = info.lHeightPixels * page.width * 3;
    return info;
}

// The host's one block buffer: room for its largest band in and out, as
// the library says on a page started to ask (block by block, a band's sizes
// follow from its own record).
std::vector<uint8_t> BlockBuffer(const Page& page, int32_t scanDpi, int32_t targetDpi, int32_t bandRows) {
    const ImageParam param = PageParam(page, targetDpi, scanDpi);
    int64_t most = 0;
    if (SetParameter(&param, nullptr) != 0) return {};
    for (int32_t row = 0; row < page.height; row += bandRows) {
        const ImageInfo info = BandInfo(page, scanDpi, row, bandRows);
        most = std::max(most, scanband_host::AskBlockSizes(info).bufferBytes);
    }
    // Touched now, so that its faults are not counted as the library's.
    return std::vector<uint8_t>(static_cast<size_t>(most), 1);
}

PageRun RunPage(const Page& page, int32_t scanDpi, int32_t targetDpi, int32_t bandRows,
                std::vector<uint8_t>& buffer) {
    PageRun run;
    const ImageParam param = PageParam(page, targetDpi, scanDpi);
    const size_t rowBytes = static_cast<size_t>(page.width) * 3;
    auto t0 = Clock::now();
    if (SetParameter(&param, nullptr) != 0) run.ok = false;
    run.seconds += Seconds(t0, Clock::now());
    for (int32_t row = 0, block = 0; row < page.height && run.ok; row += bandRows, ++block) {
        ImageInfo info = BandInfo(page, scanDpi, row, bandRows);
        std::memcpy(buffer.data(), page.bytes.data() + static_cast<size_t>(row) * rowBytes,
                    static_cast<size_t>(info.lInputBufferSize));
        const long f0 = MinorFaults();
        t0 = Clock::now();
        if (ProcessImage(&info, buffer.data(), nullptr, nullptr) != 0) run.ok = false;
        run.seconds += Seconds(t0, Clock::now());
        const long faults = MinorFaults() - f0;
        if (block == 0) {
            run.firstFaults = faults;
        } else {
            run.laterFaults += faults;
            ++run.laterBlocks;
        }
    }
    return run;
}

int FirstPage(int32_t dpi, int32_t bandRows) {
    const Page& page = PhotoPage(dpi, 3);
    // The library sizes the block buffer, so it is loaded first.
    if (InitializeDll(0) != 0) return 1;
    std::vector<uint8_t> buffer = BlockBuffer(page, dpi, dpi / 2, bandRows);
    if (buffer.empty()) return 1;
    const PageRun run = RunPage(page, dpi, dpi / 2, bandRows, buffer);
    TerminateDll();
    std::printf("%.9f %ld %ld %ld\n", run.seconds, run.firstFaults, run.laterFaults, run.laterBlocks);
    return run.ok ? 0 : 1;
}

// Runs this program again for the first page of a fresh process.
bool FreshFirstPage(const char* self, int32_t dpi, int32_t bandRows, PageRun* out) {
    int pipeFd[2];
    if (pipe(pipeFd) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        dup2(pipeFd[1], 1);
        close(pipeFd[0]);
        close(pipeFd[1]);
        const std::string d = std::to_string(dpi), b = std::to_string(bandRows);
        execl(self, self, "--first-page", d.c_str(), b.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeFd[1]);
    char text[256] = {};
    size_t got = 0;
    for (ssize_t n; got < sizeof text - 1 && (n = read(pipeFd[0], text + got, sizeof text - 1 - got)) > 0;)
        got += static_cast<size_t>(n);
    close(pipeFd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           std::sscanf(text, "%lf %ld %ld %ld", &out->seconds, &out->firstFaults, &out->laterFaults,
                       &out->laterBlocks) == 4;
}

struct Case {
    int32_t dpi, bandRows;
    bool convert;
    std::vector<double> seconds;
    PageRun last;
};

}  // namespace

// One case alone, `count` pages in a long session, for a profiler.
int Pages(int32_t dpi, int32_t bandRows, int count) {
    const Page& page = PhotoPage(dpi, 3);
    if (InitializeDll(0) != 0) return 1;
    std::vector<uint8_t> buffer = BlockBuffer(page, dpi, dpi / 2, bandRows);
    if (buffer.empty()) return 1;
    std::vector<double> seconds;
    for (int i = 0; i < count; ++i) {
        const PageRun run = RunPage(page, dpi, dpi / 2, bandRows, buffer);
        if (!run.ok) return 1;
        seconds.push_back(run.seconds);
    }
    TerminateDll();
    std::printf("%d dpi, %d-row bands: median %.3f ms of %d pages\n", dpi, bandRows, Median(seconds) * 1e3, count);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--first-page") == 0)
        return FirstPage(std::atoi(argv[2]), std::atoi(argv[3]));
    if (argc == 5 && std::strcmp(argv[1], "--pages") == 0)
        return Pages(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    int repetitions = 7;
    if (argc == 3 && std::strcmp(argv[1], "--repetitions") == 0) repetitions = std::atoi(argv[2]);
#if defined(SCANBAND_BENCH_OPENCV)
    cv::setNumThreads(1);
#endif

    const int32_t dpis[] = {150, 300, 600, 1200};
    const int32_t bands[] = {16, 64, 256, 1024};
    std::vector<Case> cases;
    for (int32_t dpi : dpis)
        for (int32_t band : bands) cases.push_back(Case{dpi, band, true, {}, {}});
    cases.push_back(Case{300, 64, false, {}, {}});  // no conversion: the other stages alone

    // Fresh processes first, before this one holds the big pages.
    struct Fresh {
        int32_t dpi;
        PageRun run;
        bool ok;
    };
    std::vector<Fresh> fresh;
    for (int32_t dpi : dpis) {
        Fresh f{dpi, {}, false};
        std::vector<double> s;
        for (int r = 0; r < std::max(1, repetitions / 2); ++r) {
            f.ok = FreshFirstPage("/proc/self/exe", dpi, 64, &f.run);
            if (!f.ok) break;
            s.push_back(f.run.seconds);
        }
        f.run.seconds = Median(s);
        fresh.push_back(f);
    }

    std::vector<double> memcpySeconds, cubicSeconds;
    const Page& page300 = PhotoPage(300, 3);
    std::vector<uint8_t> copy(page300.bytes.size(), 1);
    if (InitializeDll(0) != 0) return 1;
    std::vector<std::vector<uint8_t>> buffers;
    for (const Case& c : cases) {
        buffers.push_back(BlockBuffer(PhotoPage(c.dpi, 3), c.dpi, c.convert ? c.dpi / 2 : c.dpi, c.bandRows));
        if (buffers.back().empty()) {
            std::fprintf(stderr, "the library gave no block buffer size at %d dpi\n", c.dpi);
            return 1;
        }
    }
    // One page of each case first: the session is long, not fresh.
    for (size_t i = 0; i < cases.size(); ++i) {
        Case& c = cases[i];
        RunPage(PhotoPage(c.dpi, 3), c.dpi, c.convert ? c.dpi / 2 : c.dpi, c.bandRows, buffers[i]);
    }
    for (int r = 0; r < repetitions; ++r) {
        auto t0 = Clock::now();
        std::memcpy(copy.data(), page300.bytes.data(), page300.bytes.size());
        memcpySeconds.push_back(Seconds(t0, Clock::now()));
#if defined(SCANBAND_BENCH_OPENCV)
        const cv::Mat src(page300.height, page300.width, CV_8UC3, const_cast<uint8_t*>(page300.bytes.data()));
        cv::Mat dst;
        t0 = Clock::now();
        cv::resize(src, dst, cv::Size(page300.width / 2, page300.height / 2), 0, 0, cv::INTER_CUBIC);
        cubicSeconds.push_back(Seconds(t0, Clock::now()));
#endif
        for (size_t i = 0; i < cases.size(); ++i) {
            Case& c = cases[i];
            c.last = RunPage(PhotoPage(c.dpi, 3), c.dpi, c.convert ? c.dpi / 2 : c.dpi, c.bandRows, buffers[i]);
            if (!c.last.ok) {
                std::fprintf(stderr, "a page at %d dpi in %d-row bands failed\n", c.dpi, c.bandRows);
                return 1;
            }
            c.seconds.push_back(c.last.seconds);
        }
    }
    TerminateDll();

    const double memcpy300 = Median(memcpySeconds);
    const double cubic300 = Median(cubicSeconds);
    auto find = [&](int32_t dpi, int32_t band, bool convert) -> const Case& {
        for (const Case& c : cases)
            if (c.dpi == dpi && c.bandRows == band && c.convert == convert) return c;
        return cases.front();
    };
    auto perPixel = [](double seconds, int32_t dpi) {
        const Page& p = PhotoPage(dpi, 3);
        return seconds * 1e9 / (static_cast<double>(p.width) * p.height);
    };

    std::printf("Medians of %d pages each, one core, in turns in one process.\n\n", repetitions);
    std::printf("One memcpy of the 300 dpi input page: %.2f ms", memcpy300 * 1e3);
    if (cubic300 > 0) std::printf("; OpenCV INTER_CUBIC 300 to 150 dpi: %.2f ms", cubic300 * 1e3);
    std::printf("\n\n");

    std::printf("| A4 24-bit, to half the dpi, long session | 16 rows | 64 rows | 256 rows | 1024 rows |"
                " 16 / 64 | 1024 / 64 | ns per input pixel (64) | per pixel / 300 dpi's |"
                " minor faults: first block, later blocks |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    const double base = perPixel(Median(find(300, 64, true).seconds), 300);
    for (int32_t dpi : dpis) {
        std::printf("| %d dpi |", dpi);
        for (int32_t band : bands) std::printf(" %.2f ms |", Median(find(dpi, band, true).seconds) * 1e3);
        const double t64 = Median(find(dpi, 64, true).seconds);
        const Case& c64 = find(dpi, 64, true);
        std::printf(" %.2f | %.2f | %.3f | %.2f | %ld, %ld |\n", Median(find(dpi, 16, true).seconds) / t64,
                    Median(find(dpi, 1024, true).seconds) / t64, perPixel(t64, dpi),
                    perPixel(t64, dpi) / base, c64.last.firstFaults, c64.last.laterFaults);
    }
    std::printf("\n| 300 dpi page, 64-row bands | Time | x memcpy | x OpenCV INTER_CUBIC |\n|---|---|---|---|\n");
    const double t300 = Median(find(300, 64, true).seconds);
    const double copy300 = Median(find(300, 64, false).seconds);
    std::printf("| 300 to 150 dpi | %.2f ms | %.2f | %s |\n", t300 * 1e3, t300 / memcpy300,
                cubic300 > 0 ? std::to_string(t300 / cubic300).substr(0, 4).c_str() : "");
    std::printf("| no conversion | %.2f ms | %.2f | |\n", copy300 * 1e3, copy300 / memcpy300);

    std::printf("\n| First page of a fresh process, 64-row bands | Time | ns per input pixel |"
                " per pixel / 300 dpi's | minor faults: first block, later blocks |\n|---|---|---|---|---|\n");
    double freshBase = 0;
    for (const Fresh& f : fresh)
        if (f.dpi == 300 && f.ok) freshBase = perPixel(f.run.seconds, 300);
    for (const Fresh& f : fresh) {
        if (!f.ok) {
            std::printf("| %d dpi | failed | | | |\n", f.dpi);
            continue;
        }
        std::printf("| %d dpi | %.2f ms | %.3f | %.2f | %ld, %ld |\n", f.dpi, f.run.seconds * 1e3,
                    perPixel(f.run.seconds, f.dpi), freshBase > 0 ? perPixel(f.run.seconds, f.dpi) / freshBase : 0.0,
                    f.run.firstFaults, f.run.laterFaults);
    }
    return 0;
}
