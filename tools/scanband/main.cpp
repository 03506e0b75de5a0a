// scanband: feeds page images to the scanband library band by band, as a
// scanner driver does, and writes the pages it returns as BMP files.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include "chart.h"
#include "driver.h"
#include "image.h"
#include "options.h"
#include "output_file.h"
#include "readers.h"
#include "scanband/scanband.h"

namespace fs = std::filesystem;
using namespace sbtool;

namespace {

constexpr const char* kChartOutput = "scanband-chart.bmp";

void TraceToStandardError(const char* message, void*) {
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
}

bool EndsWithSeparator(const std::string& path) {
    return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

// Where each input's page goes: -o names the file, or the folder for
// several inputs; otherwise beside the input, with the extension .bmp.
std::vector<std::string> OutputPaths(const Options& o) {
    std::vector<std::string> outputs;
    std::error_code ec;
    if (IsStandardOutput(o.output)) {
        if (o.inputs.size() > 1) throw ToolError("several pages cannot go to standard output; give -o FOLDER/");
        if (isatty(fileno(stdout))) {
            throw ToolError("standard output is a terminal; redirect it to a file or a program, or give -o FILE");
        }
        outputs.push_back(o.output);
        return outputs;
    }
    const bool toFolder = !o.output.empty() && (EndsWithSeparator(o.output) || fs::is_directory(o.output, ec));
    if (o.inputs.size() > 1 && !o.output.empty() && !toFolder) {
        throw ToolError("with several inputs, --output must be a folder: " + o.output);
    }
    // A folder named with a trailing separator is made if it is missing.
    if (toFolder && !fs::is_directory(o.output, ec)) {
        fs::create_directories(o.output, ec);
        if (ec) throw ToolError("cannot make the folder " + o.output + ": " + ec.message());
    }
    if (o.inputs.empty()) {
        outputs.push_back(o.output.empty() ? kChartOutput
                          : toFolder       ? (fs::path(o.output) / kChartOutput).string()
                                           : o.output);
        return outputs;
    }
    std::set<std::string> seen;
    for (const std::string& input : o.inputs) {
        const fs::path in(input);
        const fs::path name = in.stem().string() + ".bmp";
        std::string out;
        if (o.output.empty()) out = (in.parent_path() / name).string();
        else if (toFolder) out = (fs::path(o.output) / name).string();
        else out = o.output;
        const std::string key = fs::weakly_canonical(out, ec).string();
        if (!seen.insert(ec ? out : key).second) {
            throw ToolError("two inputs would both be written to " + out);
        }
        if (fs::exists(in, ec) && fs::exists(out, ec) && fs::equivalent(in, out, ec)) {
            throw ToolError("the page of " + input + " would replace the input itself");
        }
        outputs.push_back(out);
    }
    return outputs;
}

std::string Seconds(std::chrono::steady_clock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(d).count());
    return text;
}

const char* DepthName(int32_t depth) {
    return depth == 24 ? "24-bit colour" : depth == 8 ? "8-bit gray" : "1-bit";
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::vector<std::string> outputs;
    try {
        o = ParseOptions(argc, argv);
        if (o.help) {
            std::fputs(UsageText(), stdout);
            return 0;
        }
        if (o.version) {
            std::printf("scanband %s\n", SCANBAND_TOOL_VERSION);
            return 0;
        }
        outputs = OutputPaths(o);
    } catch (const ToolError& e) {
        std::fprintf(stderr, "scanband: %s\n", e.what());
        return 2;
    }

    InstallInterruptCleanup();
    if (o.trace) SetTraceSink(&TraceToStandardError, nullptr);
    if (InitializeDll(o.trace ? 1 : 0) != 0) {
        std::fprintf(stderr, "scanband: InitializeDll failed\n");
        return 1;
    }

    const size_t pages = outputs.size();
    const bool showProgress = pages > 1 && !o.quiet && isatty(fileno(stderr));
    int failed = 0;
    for (size_t i = 0; i < pages; ++i) {
        const bool chart = o.inputs.empty();
        const std::string name = chart ? "test chart" : o.inputs[i];
        const auto start = std::chrono::steady_clock::now();
        try {
            const Image scan = chart ? MakeTestChart()
                               : o.raw ? ReadRawFile(name, o.rawGeometry, o.page.sensor)
                                       : ReadImageFile(name);
            int32_t scanDpi = o.page.scanDpi;
            if (scanDpi == 0) scanDpi = scan.dpi != 0 ? scan.dpi : kDefaultScanDpi;
            if (o.page.scanDpi == 0 && scan.dpi != 0 && scan.dpiY != 0 && scan.dpiY != scan.dpi && !o.quiet) {
                std::fprintf(stderr,
                             "scanband: %s: its resolution is %d by %d dpi; scanning at %d dpi\n",
                             name.c_str(), scan.dpi, scan.dpiY, scan.dpi);
            }
            Progress progress;
            if (showProgress) {
                progress = [&](int32_t done, int32_t total) {
                    std::fprintf(stderr, "\r[%zu/%zu] %s: block %d of %d", i + 1, pages, name.c_str(), done,
                                 total);
                    std::fflush(stderr);
                };
            }
            const ScannedPage page = ScanPage(scan, scanDpi, o.page, progress);
            if (showProgress) std::fputs("\r\033[K", stderr);
            WriteOutput(outputs[i], page.bmp);
            if (!o.quiet) {
                // A page on standard output leaves the summary to standard error.
                std::FILE* summary = IsStandardOutputStream(outputs[i]) ? stderr : stdout;
                std::fprintf(summary, "wrote %s: %d x %d, %s, %d dpi (scan %d x %d, %s, %d dpi), %d blocks, %s\n",
                            IsStandardOutput(outputs[i]) ? "standard output" : outputs[i].c_str(), page.width, page.height, DepthName(page.depth), page.dpi,
                            scan.width, scan.height, FormatName(scan.format), scanDpi, page.blocks,
                            Seconds(std::chrono::steady_clock::now() - start).c_str());
                std::fflush(summary);
            }
        } catch (const ToolError& e) {
            if (showProgress) std::fputs("\r\033[K", stderr);
            std::fprintf(stderr, "scanband: %s: %s\n", name.c_str(), e.what());
            ++failed;
        } catch (const std::bad_alloc&) {
            if (showProgress) std::fputs("\r\033[K", stderr);
            std::fprintf(stderr, "scanband: %s: out of memory\n", name.c_str());
            ++failed;
        }
    }
    TerminateDll();
    if (o.trace) SetTraceSink(nullptr, nullptr);
    return failed ? 1 : 0;
}
