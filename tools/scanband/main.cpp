// scanband: feeds page images to the scanband library band by band, as a
// scanner driver does, and writes the pages it returns.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
// Windows' C runtime spells these two POSIX calls with a leading underscore; the macros let the
// terminal checks below use one spelling on both platforms.
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include "batch.h"
#include "chart.h"
#include "driver.h"
#include "finishing.h"
#include "formats.h"
#include "image.h"
#include "options.h"
#include "output_file.h"
#include "device.h"
#include "pdf_io.h"
#include "readers.h"
#include "scanband/scanband.h"
#include "tiff_io.h"

namespace fs = std::filesystem;
using namespace sbtool;

namespace {

// The stem of the chart's file name: with no input and no -o it gives scanband-chart plus the
// format's extension, in the current folder.
constexpr const char* kChartName = "scanband-chart";

// StartLibrary hands this to the library as its trace sink. A message is taken to come without a
// line end, so one is added; the second argument is the context pointer, registered as null and
// not used.
void TraceToStandardError(const char* message, void*) {
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
}

// Lets -o name a folder that does not exist yet, which is_directory could not recognise. Both
// separators count on every platform, and the empty check must come first because back() on an
// empty string is undefined.
bool EndsWithSeparator(const std::string& path) {
    return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

// One page of the run: where it comes from and where it goes.
struct PageJob {
    size_t source = 0;  // index into Plan::sources; the chart has none
    bool chart = false;
    int32_t page = 0;   // within its source
    std::string label;  // how messages name it
    std::string output;
    size_t number = 0;  // its place in the run, from 1
};

// The whole run, settled before scanning. A job refers to its source by index, so sources must not
// be reordered once jobs exist.
struct Plan {
    std::vector<Source> sources;  // bytes kept only for standard input
    // Runs parallel to sources: entry i is empty when source i was read. Both vectors must grow
    // together, or RunPage would blame the wrong input.
    std::vector<std::string> unreadable;  // why a source could not be read, if it could not
    std::vector<PageJob> jobs;
    OutputFormat format = OutputFormat::Bmp;  // of every page (one multi-page file: of it)
    std::string multiPageOutput;              // set when all pages go into one TIFF
    ReadLimits limits;
};

// Called while the run is still being planned, so that binary output is refused before any page is
// scanned.
void RefuseTerminal() {
    if (isatty(fileno(stdout))) {
        throw ToolError("standard output is a terminal; redirect it to a file or a program, or give -o FILE");
    }
}

// Options of one format refused for pages of another, where they would
// change nothing.
void CheckFormatOptions(const Options& o, OutputFormat format) {
    if (o.Given("tiff-compression") && format != OutputFormat::Tiff) {
        throw ToolError("--tiff-compression has no effect: the pages are not written as TIFF; leave it out, or write "
                        "TIFF (-o FILE.tif or --format tiff)");
    }
    // PDF is let through as well as JPEG, since the quality option applies to both.
    if (o.Given("jpeg-quality") && format != OutputFormat::Jpeg && format != OutputFormat::Pdf) {
        throw ToolError("--jpeg-quality has no effect: the pages are not written as JPEG or PDF; leave it out, or "
                        "write JPEG (-o FILE.jpg) or PDF (-o FILE.pdf)");
    }
    if (o.lossless && format != OutputFormat::Pdf) {
        throw ToolError("--lossless has no effect: it chooses how a PDF holds gray and colour pages, and the pages "
                        "are not written as PDF; leave it out, or give -o FILE.pdf");
    }
}

// No two pages may go to one file, nor a page over its own input.
void CheckDestinations(const Plan& plan) {
    // Destinations are compared by resolved path, so out/../a.bmp and a.bmp count as one file even
    // if neither exists yet. If a path cannot be resolved, its spelling is the key instead. That
    // choice reads ec straight after weakly_canonical, before the exists calls below overwrite it.
    std::error_code ec;
    std::map<std::string, const PageJob*> seen;
    for (const PageJob& job : plan.jobs) {
        if (IsStandardOutput(job.output)) continue;
        const std::string key = fs::weakly_canonical(job.output, ec).string();
        const auto [first, added] = seen.emplace(ec ? job.output : key, &job);
        if (!added) {
            throw ToolError("the pages of " + first->second->label + " and " + job.label + " would both be written to " +
                            job.output + "; give -o FOLDER/ or --batch PATTERN to name each page apart");
        }
        // File identity is compared here, not the name, so an input reached through a link or
        // another spelling is recognised too. Both files must exist for equivalent to give an
        // answer, hence the two checks before it. The chart is left out because its source index
        // means nothing.
        if (!job.chart && fs::exists(plan.sources[job.source].name, ec) && fs::exists(job.output, ec) &&
            fs::equivalent(plan.sources[job.source].name, job.output, ec)) {
            throw ToolError("the page of " + plan.sources[job.source].name + " would replace the input itself");
        }
    }
}

// What the run does, worked out before any page is scanned: every input's
// pages, and where each goes. -o names the file, or the folder for several
// pages; --batch names every page by its number; otherwise each page goes
// beside its input (a page from standard input to standard output).
Plan MakePlan(const Options& o) {
    Plan plan;
    // Zero means no limit was given on the command line, and the default in ReadLimits stands.
    if (o.maxPixels > 0) plan.limits.maxPixels = o.maxPixels;
    for (const std::string& input : o.inputs) {
        try {
            plan.sources.push_back(ProbeSource(input, o.raw, plan.limits));
            // An empty reason for a readable source keeps this vector in step with sources.
            plan.unreadable.emplace_back();
        } catch (const ToolError& e) {
            // Reported with the page, as any other failure of an input.
            Source unreadable;
            unreadable.name = input;
            plan.sources.push_back(unreadable);
            plan.unreadable.emplace_back(e.what());
        }
    }
    // With no input the run is the test chart, which is one page.
    size_t pages = o.inputs.empty() ? 1 : 0;
    for (const Source& s : plan.sources) pages += static_cast<size_t>(s.pages);
    const bool fromStandardInput = o.inputs.size() == 1 && o.inputs[0] == "-";
    std::string output = o.output;
    // Applies only when standard input is the sole input and nothing else names a destination. A
    // run that prints only facts is left out, so it does not meet the terminal check below.
    if (output.empty() && o.batch.empty() && fromStandardInput && o.WritesPages()) output = "-";

    std::error_code ec;
    const bool toStandardOutput = IsStandardOutput(output);
    // A trailing separator is enough to make it a folder, even one still to be created; without it
    // the path must already be a directory. So -o pages means a file unless the folder pages
    // exists.
    const bool toFolder = !toStandardOutput && !output.empty() &&
                          (EndsWithSeparator(output) || fs::is_directory(output, ec));
    // The name whose extension may decide the format. A folder or standard output has none to
    // offer, so the --batch pattern takes its place, and that may be empty.
    const std::string named = !output.empty() && !toStandardOutput && !toFolder ? output : o.batch;
    // The branches run from one document for all pages down to one file beside each input, and
    // their order matters. --multi-page is kept out of this one so that asking for it with a PDF
    // name reaches the next branch and gets its TIFF-only message.
    if (!o.multiPage && FormatFor(o.format, named) == OutputFormat::Pdf) {
        // A PDF holds every page of the run in one file.
        if (!o.batch.empty()) {
            throw ToolError("--batch names a file for each page, but a PDF holds every page of the run: give -o "
                            "FILE.pdf");
        }
        if (toFolder) throw ToolError("a PDF holds every page of the run in one file: give -o FILE.pdf, not a folder");
        if (output.empty()) {
            if (o.inputs.size() > 1) {
                throw ToolError("a PDF holds every page of the run in one file: give -o FILE.pdf to name it");
            }
            // A single input lends its folder and stem: in/a.tif gives in/a.pdf. Several inputs
            // have no one name to lend, which is why they were refused just above.
            output = o.inputs.empty() ? std::string(kChartName) + ".pdf"
                                      : (fs::path(o.inputs[0]).parent_path() /
                                         (fs::path(o.inputs[0]).stem().string() + ".pdf"))
                                            .string();
        }
        plan.format = OutputFormat::Pdf;
        plan.multiPageOutput = output;
        if (toStandardOutput) RefuseTerminal();
    } else if (o.multiPage) {
        if (output.empty() || toFolder) throw ToolError("--multi-page needs -o FILE.tif (or -o -)");
        // For standard output an empty name is passed, as "-" has no extension to tell a format;
        // --format must then settle on TIFF or the check below refuses.
        plan.format = FormatFor(o.format, toStandardOutput ? std::string() : output);
        if (plan.format != OutputFormat::Tiff) {
            throw ToolError("--multi-page writes TIFF only: give -o FILE.tif or --format tiff");
        }
        plan.multiPageOutput = output;
        if (toStandardOutput) RefuseTerminal();
    } else if (toStandardOutput) {
        if (pages > 1) {
            throw ToolError("several pages cannot go to standard output; give -o FOLDER/, --batch or --multi-page");
        }
        RefuseTerminal();
        plan.format = FormatFor(o.format, "");
    } else if (!output.empty() && !toFolder) {
        if (pages > 1) {
            throw ToolError("with several pages, --output must be a folder: " + output + " is not one; end it with / "
                            "to make it, or give --batch PATTERN, or a PDF (-o FILE.pdf) for one file");
        }
        plan.format = FormatFor(o.format, output);
    } else if (!o.batch.empty()) {
        plan.format = FormatFor(o.format, o.batch);
    } else {
        plan.format = o.format == OutputFormat::Auto ? OutputFormat::Bmp : o.format;
    }

    // Must wait until the branches above have settled the format, which may have come from a file
    // name and not from --format.
    CheckFormatOptions(o, plan.format);

    // The depth may still be 0 here, meaning that it follows the input: ScanAndDeliverPage settles
    // it only once the page has been decoded.
    const std::string extension = ExtensionFor(plan.format, o.page.depth);
    // Names one page, the most binding choice first: the shared document, the --batch pattern, the
    // -o file, the -o folder, then the input's own folder. The -o file can be returned without a
    // number because several pages were refused for it above. With -o out/ and BMP, page 2 of a
    // three-page in/a.tif becomes out/a-2.bmp.
    auto nameFor = [&](const std::string& stem, const fs::path& besideFolder, size_t number) -> std::string {
        if (!plan.multiPageOutput.empty()) return plan.multiPageOutput;
        if (!o.batch.empty()) return BatchName(o.batch, static_cast<int64_t>(number));
        if (toStandardOutput || (!output.empty() && !toFolder)) return output;
        const std::string name = stem + extension;
        return toFolder ? (fs::path(output) / name).string() : (besideFolder / name).string();
    };
    if (o.inputs.empty()) {
        PageJob job;
        job.chart = true;
        job.label = "test chart";
        job.output = nameFor(kChartName, fs::path(), 1);
        job.number = plan.jobs.size() + 1;
        plan.jobs.push_back(job);
    }
    for (size_t i = 0; i < plan.sources.size(); ++i) {
        const Source& s = plan.sources[i];
        const fs::path in(s.name);
        const std::string stem = s.name == "-" ? "stdin" : in.stem().string();
        for (int32_t p = 0; p < s.pages; ++p) {
            PageJob job;
            job.source = i;
            job.page = p;
            const std::string name = s.name == "-" ? "standard input" : s.name;
            job.label = s.pages > 1 ? name + " page " + std::to_string(p + 1) : name;
            // The suffix counts pages within the source, while the number passed to nameFor runs
            // on through the whole run: two inputs of two pages each get the --batch numbers 1 to
            // 4. A source of one page keeps its bare stem.
            job.output = nameFor(s.pages > 1 ? stem + "-" + std::to_string(p + 1) : stem, in.parent_path(),
                                 plan.jobs.size() + 1);
            job.number = plan.jobs.size() + 1;
            plan.jobs.push_back(job);
        }
    }
    // Returns before the destination check and the folder loop, so a run that only prints facts
    // creates no folder and is not refused over names it would not use.
    if (!o.WritesPages()) {
        // Only the facts are printed: no page goes anywhere.
        for (PageJob& job : plan.jobs) job.output.clear();
        return plan;
    }
    // In a multi-page run every job carries the same output name on purpose, which this check
    // would take for a clash.
    if (plan.multiPageOutput.empty()) CheckDestinations(plan);
    // Only once the plan holds is anything made: the folders the pages'
    // names need (-o pages/, --batch out/%03d.tif, -o scans/page.png).
    for (const PageJob& job : plan.jobs) {
        if (IsStandardOutput(job.output)) continue;
        const fs::path folder = fs::path(job.output).parent_path();
        // An empty parent means the current folder, which needs no making. Jobs that share a
        // folder find it there after the first of them has made it.
        if (folder.empty() || fs::is_directory(folder, ec)) continue;
        fs::create_directories(folder, ec);
        if (ec) throw ToolError("cannot make the folder " + folder.string() + " for " + job.output + ": " + ec.message());
    }
    return plan;
}


std::string Seconds(std::chrono::steady_clock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(d).count());
    return text;
}

// Depths other than 24 and 8 are reported as 1-bit, so a new depth needs its own case here.
const char* DepthName(int32_t depth) {
    return depth == 24 ? "24-bit colour" : depth == 8 ? "8-bit gray" : "1-bit";
}

#ifdef __GNUC__
// Lets GCC and Clang check the arguments of each call against its format string at compile time.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
#endif
// printf into a string through a fixed buffer: vsnprintf stops at 1023 characters and ends the
// text, so anything longer is cut.
std::string Format(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Progress of one page on standard error, through reading, scanning (by
// the library's blocks) and writing. On a terminal it is a bar redrawn in
// place, "[2/5] scan.png [#######.......]  50% scanning"; elsewhere (a
// file, a pipe, a log) plain lines, one each tenth of the page and phase.
class PageProgress {
public:
    PageProgress(size_t index, size_t pages, std::string label, bool terminal)
        : index_(index), pages_(pages), label_(std::move(label)), terminal_(terminal) {}

    void Reading() { Show(0, "reading"); }
    // Scanning takes the page to 90 %, writing the rest.
    void Scanned(int32_t done, int32_t total) {
        // The product is taken in 64 bits so that large block counts do not overflow, and the
        // division rounds down: 3 of 8 blocks give 270 / 8 = 33 %. A total of 0 shows 0 % instead
        // of dividing by it.
        Show(total > 0 ? static_cast<int>(90 * static_cast<int64_t>(done) / total) : 0, "scanning");
    }
    void Writing() { Show(90, "writing"); }
    void Done() { Show(100, "done"); }
    // Has to run before anything else goes to standard error, or the text would land on the end of
    // the bar. The sequence returns to the start of the line and erases to its end; off a terminal
    // there is nothing to erase.
    void Clear() {
        if (terminal_ && drawn_) std::fputs("\r\033[K", stderr);
        drawn_ = false;
    }

private:
    void Show(int percent, const char* phase) {
        if (terminal_) {
            constexpr int kWidth = 30;
            // At 50 % the bar starts as 15 # signs, and the resize pads it with dots to 30. The
            // percentage must lie between 0 and 100, as a negative one would turn into a huge
            // length.
            std::string bar(static_cast<size_t>(kWidth * percent / 100), '#');
            bar.resize(kWidth, '.');
            std::fprintf(stderr, "\r\033[K[%zu/%zu] %s [%s] %3d%% %s", index_ + 1, pages_, label_.c_str(),
                         bar.c_str(), percent, phase);
            drawn_ = true;
        } else {
            // Keeps logs short: 33 % and 38 % of scanning fall in the same tenth and give one
            // line, while 90 % scanning and 90 % writing give two because the phase differs.
            // Phases are compared as pointers and not as text, so callers must pass string
            // literals.
            if (percent / 10 == lastTenth_ && phase == lastPhase_) return;
            std::fprintf(stderr, "[%zu/%zu] %s: %d%% %s\n", index_ + 1, pages_, label_.c_str(), percent, phase);
            lastTenth_ = percent / 10;
            lastPhase_ = phase;
        }
        std::fflush(stderr);
    }

    size_t index_;
    size_t pages_;
    std::string label_;
    bool terminal_;
    bool drawn_ = false;
    // No percentage gives this tenth, so the first call prints its line.
    int lastTenth_ = -1;
    const char* lastPhase_ = nullptr;
};

// Scans one page from its rows and delivers it: written to its file, kept
// for a multi-page TIFF, or its PDF image handed back in the outcome.
// Throws ToolError.
void ScanAndDeliverPage(const Options& o, const Plan& plan, const PageJob& job, RowSource& scan, int32_t scanDpi,
                        PageProgress* progress, std::vector<ScannedPage>* kept,
                        std::chrono::steady_clock::time_point start, PageOutcome& outcome) {
    // What follows the input unless the command line says: its kind, and
    // its resolution (the chart's page has one of its own).
    PageSettings settings = o.page;
    // A depth of 0 means follow the input: bilevel gives 1, gray 8 and colour 24. This works on a
    // copy of the settings, so one page's depth does not carry over to the next.
    if (settings.depth == 0) {
        settings.depth = scan.format == PixelFormat::Bilevel ? 1 : scan.format == PixelFormat::Gray ? 8 : 24;
    }
    if (settings.outputDpi == 0) settings.outputDpi = job.chart ? kChartPageDpi : scanDpi;
    // ScanDepth has the last word and takes the depth settled above, so the zero must be resolved
    // before this call.
    settings.depth = ScanDepth(o, settings.depth, scan.format);
    Progress blocks;
    if (progress != nullptr) blocks = [progress](int32_t done, int32_t total) { progress->Scanned(done, total); };
    ScannedPage page = ScanPage(scan, scanDpi, settings, blocks);
    // Finishing comes before any writing because it can decide that the page is skipped. It gets
    // an empty file name when the pages share one document, as no single page then has a file of
    // its own.
    const FinishedPage finished =
        FinishScannedPage(o, job.label, plan.multiPageOutput.empty() ? job.output : std::string(), job.number, page);
    // Copied before the early return below, so that a skipped page and a run that only prints
    // facts still report what was found.
    outcome.facts = finished.facts;
    outcome.skipped = finished.skipped;
    outcome.err += finished.note;
    // Leaves outcome.out and outcome.data empty, so the callers print no summary for this page.
    if (finished.skipped || !o.WritesPages()) {
        if (progress != nullptr) progress->Done();
        return;
    }
    if (progress != nullptr) progress->Writing();
    // Reads the clock and the page when it is called, not here. The branch that writes a file
    // calls it after WriteOutput, so the time shown includes encoding and writing.
    auto summary = [&](const char* verb, const std::string& where) {
        return Format("%s %s: %d x %d, %s, %d dpi (scan %d x %d, %s, %d dpi), %d blocks, %s\n", verb, where.c_str(),
                      page.width, page.height, DepthName(page.depth), page.dpi, scan.width, scan.height,
                      FormatName(scan.format), scanDpi, page.blocks,
                      Seconds(std::chrono::steady_clock::now() - start).c_str());
    };
    // The image travels as a string because the page may have been scanned in a worker process,
    // whose memory the parent does not share. WriteDocument turns it back with ParsePdfImage.
    if (plan.format == OutputFormat::Pdf) {
        // The page's image goes to the parent, which writes the document.
#ifdef SCANBAND_TOOL_PDF
        outcome.data = SerializePdfImage(EncodePdfImage(RasterOf(page), o));
#else
        throw ToolError("this scanband was built without PDF support");
#endif
        outcome.out = summary("scanned", job.label);
    } else if (kept != nullptr) {
        // The summary is made before the page is moved into kept, since it reads the page's size
        // and depth.
        outcome.out = summary("scanned", job.label);
        kept->push_back(std::move(page));
    } else {
        const std::string& destination = job.output;
        // A scanned page already holds its BMP bytes, so only the other formats go through
        // EncodePage.
        if (plan.format == OutputFormat::Bmp) {
            WriteOutput(destination, page.bmp);
        } else {
            WriteOutput(destination, EncodePage(plan.format, page, o));
        }
        outcome.out = summary("wrote", IsStandardOutput(destination) ? "standard output" : destination);
    }
    if (progress != nullptr) progress->Done();
}

// Appends to err and does not replace it, so earlier notes about the page, such as the one on
// unequal resolutions, are still printed. The failed flag is what the callers turn into the exit
// code.
void Failed(PageOutcome& outcome, const std::string& label, const std::string& why) {
    outcome.failed = true;
    outcome.err += "scanband: " + label + ": " + why + "\n";
}

// Reads and scans one page of the plan; with `kept` it keeps the page (for
// a multi-page TIFF) instead of writing it.
PageOutcome RunPage(const Options& o, const Plan& plan, size_t index, PageProgress* progress,
                    std::vector<ScannedPage>* kept) {
    const PageJob& job = plan.jobs[index];
    if (progress != nullptr) progress->Reading();
    PageOutcome outcome;
    const auto start = std::chrono::steady_clock::now();
    // A ToolError or a lack of memory becomes a failed outcome for this page alone, so the caller
    // can go on with the next one.
    try {
        Image scan;
        if (job.chart) {
            scan = o.askewChart ? MakeAskewChart(o.chartSkew) : MakeTestChart();
        } else {
            const Source& probed = plan.sources[job.source];
            // Raises the reason saved by MakePlan, which puts an unreadable input through the same
            // reporting as a page that fails to decode.
            if (!plan.unreadable[job.source].empty()) throw ToolError(plan.unreadable[job.source]);
            // Standard input can be read only once, so its bytes from planning are used; testing
            // the name as well keeps an empty standard input from being loaded again. A file is
            // loaded afresh for each of its pages, which spares the plan from holding every input
            // in memory.
            if (!probed.bytes.empty() || probed.name == "-") {
                scan = DecodePage(probed, job.page, o, plan.limits);
            } else {
                scan = DecodePage(LoadSource(probed.name, o.raw, plan.limits), job.page, o, plan.limits);
            }
        }
        // The command line wins, then the resolution stored in the image, then the default.
        int32_t scanDpi = o.page.scanDpi;
        if (scanDpi == 0) scanDpi = scan.dpi != 0 ? scan.dpi : kDefaultScanDpi;
        // The scan runs at one resolution, the horizontal one: an image of 300 by 600 dpi is
        // scanned at 300, and the user is told. A resolution given on the command line settles the
        // matter and needs no note.
        if (o.page.scanDpi == 0 && scan.dpi != 0 && scan.dpiY != 0 && scan.dpiY != scan.dpi && !o.quiet) {
            outcome.err += Format("scanband: %s: its resolution is %d by %d dpi; scanning at %d dpi\n",
                                  job.label.c_str(), scan.dpi, scan.dpiY, scan.dpi);
        }
        ImageRows rows(scan);
        ScanAndDeliverPage(o, plan, job, rows, scanDpi, progress, kept, start, outcome);
    } catch (const ToolError& e) {
        Failed(outcome, job.label, e.what());
    } catch (const std::bad_alloc&) {
        Failed(outcome, job.label, "out of memory");
    }
    return outcome;
}

// The sink is set before InitializeDll so that trace messages from the start-up itself have
// somewhere to go. InitializeDll returns 0 for success. A true result must be matched by one
// EndLibrary.
bool StartLibrary(const Options& o) {
    if (o.trace) SetTraceSink(&TraceToStandardError, nullptr);
    if (InitializeDll(o.trace ? 1 : 0) != 0) {
        std::fprintf(stderr, "scanband: InitializeDll failed\n");
        return false;
    }
    return true;
}

// Undoes StartLibrary in reverse order, so the sink is still in place while the library shuts
// down.
void EndLibrary(const Options& o) {
    TerminateDll();
    if (o.trace) SetTraceSink(nullptr, nullptr);
}

// There are no more workers than pages: --jobs 8 with 3 pages gives 3. Without --jobs the number
// of cores decides, and hardware_concurrency may return 0 for unknown, which counts as one.
size_t WorkerCount(const Options& o, size_t pages) {
    if (o.jobs > 0) return std::min(static_cast<size_t>(o.jobs), pages);
    const unsigned cores = std::thread::hardware_concurrency();
    return std::max<size_t>(1, std::min<size_t>(cores == 0 ? 1 : cores, pages));
}

// All pages in the one file: a multi-page TIFF of the pages kept, or a PDF
// of the pages' images.
int WriteDocument(const Options& o, const Plan& plan, const std::vector<ScannedPage>& kept,
                  const std::vector<std::string>& images) {
    const std::string& to = plan.multiPageOutput;
    const size_t count = plan.format == OutputFormat::Pdf ? images.size() : kept.size();
    // An empty document is not an error, so the exit code stays 0. The callers come here only when
    // no page failed, so nothing kept means that every page was skipped.
    if (count == 0) {
        // --skip-blank left no page.
        if (!o.quiet) std::fprintf(stderr, "scanband: %s not written: every page was blank\n", to.c_str());
        return 0;
    }
    try {
        std::vector<uint8_t> bytes;
        if (plan.format == OutputFormat::Pdf) {
#ifdef SCANBAND_TOOL_PDF
            std::vector<PdfImage> pages;
            for (const std::string& image : images) pages.push_back(ParsePdfImage(image));
            bytes = WritePdf(pages);
#else
            (void)images;
            throw ToolError("this scanband was built without PDF support");
#endif
        } else {
#ifdef SCANBAND_TOOL_TIFF
            std::vector<PageRaster> rasters;
            for (const ScannedPage& p : kept) rasters.push_back(RasterOf(p));
            bytes = EncodeTiff(rasters, o.tiffCompression);
#else
            (void)kept;
            throw ToolError("this scanband was built without TIFF support");
#endif
        }
        WriteOutput(to, bytes);
        if (!o.quiet) {
            // The line must stay out of standard output when the document itself goes there, and
            // also when the facts of an analysis do.
            std::fprintf(IsStandardOutputStream(to) || o.finish.analyze ? stderr : stdout, "wrote %s: %zu pages\n",
                         IsStandardOutput(to) ? "standard output" : to.c_str(), count);
        }
    } catch (const ToolError& e) {
        std::fprintf(stderr, "scanband: %s: %s\n", IsStandardOutput(to) ? "standard output" : to.c_str(), e.what());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "scanband: %s: out of memory\n", to.c_str());
        return 1;
    }
    return 0;
}

#ifdef SCANBAND_TOOL_SANE
// Pages from a device, one after another as it scans them: where they go
// is worked out before the first (one document, --batch names, -o FILE for
// one page, -o FOLDER/, else scan.bmp or, from a feeder, scan-1.bmp, ...).
int RunDevice(const Options& o) {
    // MakePlan cannot serve here because the number of pages is unknown until the feeder runs out;
    // jobs are added as pages arrive. Exit codes are 2 for a request that cannot be met as given,
    // 1 for a failure and 130 for a cancelled scan.
    Plan plan;
    const std::string& output = o.output;
    std::error_code ec;
    const bool toStandardOutput = IsStandardOutput(output);
    const bool toFolder = !toStandardOutput && !output.empty() && (EndsWithSeparator(output) || fs::is_directory(output, ec));
    try {
        plan.format = FormatFor(o.format, !output.empty() && !toStandardOutput && !toFolder ? output : o.batch);
        if (o.multiPage) {
            if (output.empty() || toFolder) throw ToolError("--multi-page needs -o FILE.tif (or -o -)");
            if (plan.format != OutputFormat::Tiff) {
                throw ToolError("--multi-page writes TIFF only: give -o FILE.tif or --format tiff");
            }
            plan.multiPageOutput = output;
        } else if (plan.format == OutputFormat::Pdf) {
            if (!o.batch.empty()) {
                throw ToolError("--batch names a file for each page, but a PDF holds every page of the run: give -o "
                                "FILE.pdf");
            }
            if (toFolder) throw ToolError("a PDF holds every page of the run in one file: give -o FILE.pdf, not a folder");
            plan.multiPageOutput = output.empty() ? "scan.pdf" : output;
        }
        CheckFormatOptions(o, plan.format);
        if (toStandardOutput) RefuseTerminal();
    } catch (const ToolError& e) {
        std::fprintf(stderr, "scanband: %s\n", e.what());
        return 2;
    }
    std::unique_ptr<Device> device;
    try {
        // Opened only after the options have been checked, so that a refused command line does not
        // touch the device.
        device = std::make_unique<Device>(o);
    } catch (const ToolError& e) {
        std::fprintf(stderr, "scanband: %s\n", e.what());
        return 1;
    }
    const bool onePageFile = plan.multiPageOutput.empty() && o.batch.empty() && !output.empty() && !toFolder;
    // Can be checked only now, as it takes an open device to tell whether it has a feeder.
    if (device->Feeder() && onePageFile) {
        std::fprintf(stderr, "scanband: %s: the document feeder gives page after page, but -o names one file: give -o "
                             "FOLDER/, --batch PATTERN, or -o FILE.pdf\n",
                     o.device.c_str());
        return 2;
    }
    const std::string extension = ExtensionFor(plan.format, o.page.depth);
    auto nameFor = [&](int n) -> std::string {
        if (!plan.multiPageOutput.empty()) return plan.multiPageOutput;
        if (!o.batch.empty()) return BatchName(o.batch, n);
        if (onePageFile) return output;
        const std::string name = (device->Feeder() ? "scan-" + std::to_string(n) : std::string("scan")) + extension;
        return toFolder ? (fs::path(output) / name).string() : name;
    };
    if (!StartLibrary(o)) return 1;
    const bool terminal = isatty(fileno(stderr)) != 0;
    const bool showProgress = !o.quiet && (o.progress || terminal);
    CatchInterruptsWhileScanning(device.get());
    std::vector<ScannedPage> kept;
    std::vector<std::string> images;
    int failed = 0;
    // Without a bound of its own, the loop ends when the device has no further page, when a page
    // fails, after one page without a feeder, or on cancellation.
    for (int n = 1;; ++n) {
        PageJob job;
        job.label = o.device + " page " + std::to_string(n);
        job.number = static_cast<size_t>(n);
        job.output = nameFor(n);
        PageOutcome outcome;
        bool more = true;
        // The total is not known in advance, so the page's own number stands in for it: the third
        // page shows as [3/3].
        PageProgress progress(static_cast<size_t>(n - 1), static_cast<size_t>(n), job.label, terminal);
        try {
            // The folder comes before StartPage: if it cannot be made, no page is started.
            const fs::path folder = IsStandardOutput(job.output) ? fs::path() : fs::path(job.output).parent_path();
            if (!folder.empty() && !fs::is_directory(folder, ec)) {
                fs::create_directories(folder, ec);
                if (ec) throw ToolError("cannot make the folder " + folder.string() + ": " + ec.message());
            }
            // Leaves before the job is recorded, so the attempt that finds no more paper counts
            // neither as a page nor as a failure.
            if (!device->StartPage()) break;
            plan.jobs.push_back(job);
            const auto start = std::chrono::steady_clock::now();
            std::unique_ptr<RowSource> rows = device->PageRows();
            const bool tiffDocument = !plan.multiPageOutput.empty() && plan.format == OutputFormat::Tiff;
            ScanAndDeliverPage(o, plan, job, *rows, device->Dpi(), showProgress ? &progress : nullptr,
                               tiffDocument ? &kept : nullptr, start, outcome);
        } catch (const ToolError& e) {
            Failed(outcome, job.label, e.what());
            // A failure ends the whole run here, unlike a run over files, which goes on with the
            // next page.
            more = false;
        } catch (const std::bad_alloc&) {
            Failed(outcome, job.label, "out of memory");
            more = false;
        }
        progress.Clear();
        if (outcome.failed) ++failed;
        // Only PDF pages carry data, and a skipped page leaves it empty, so images holds just the
        // pages that belong in the document.
        if (!outcome.data.empty()) images.push_back(std::move(outcome.data));
        std::fputs(outcome.err.c_str(), stderr);
        if (!outcome.facts.empty()) std::fputs((outcome.facts + "\n").c_str(), stdout);
        if (!o.quiet && !outcome.out.empty()) {
            const std::string& to = plan.multiPageOutput.empty() ? job.output : plan.multiPageOutput;
            std::fputs(outcome.out.c_str(), IsStandardOutputStream(to) || o.finish.analyze ? stderr : stdout);
            std::fflush(stdout);
        }
        if (!more || !device->Feeder() || ScanWasCancelled()) break;
    }
    device->Stop();
    // The device is released before the library is shut down and before the exit code is worked
    // out, so each return below leaves nothing open.
    device.reset();
    EndLibrary(o);
    InstallInterruptCleanup();
    // Tested before the failures, so a cancelled run gives 130 even if a page also failed. That is
    // the shell's usual code for an interrupted program: 128 plus signal number 2.
    if (ScanWasCancelled()) {
        std::fprintf(stderr, "scanband: the scan was cancelled; the pages before it are written%s\n",
                     plan.multiPageOutput.empty() ? "" : ", the document is not");
        return 130;
    }
    if (plan.multiPageOutput.empty()) return failed ? 1 : 0;
    if (failed) {
        std::fprintf(stderr, "scanband: %s not written: a page failed\n", plan.multiPageOutput.c_str());
        return 1;
    }
    return WriteDocument(o, plan, kept, images);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    // Both live outside the try block because the scanning below still needs them. What is thrown
    // inside it is a refused command line or plan and exits with 2, while failures during the scan
    // exit with 1.
    Options o;
    Plan plan;
    try {
        o = ParseOptions(argc, argv);
        if (o.help) {
            std::fputs(UsageText().c_str(), stdout);
            return 0;
        }
        if (o.version) {
            std::printf("scanband %s\n", SCANBAND_TOOL_VERSION);
            return 0;
        }
        if (o.listDevices || !o.device.empty()) {
#ifdef SCANBAND_TOOL_SANE
            // When both are asked for, listing the devices wins over scanning from one.
            if (!o.listDevices) {
                InstallInterruptCleanup();
                return RunDevice(o);
            }
            const std::vector<std::string> devices = ListDevices();
            for (const std::string& d : devices) std::printf("%s\n", d.c_str());
            if (devices.empty()) std::fprintf(stderr, "scanband: SANE finds no device\n");
            return 0;
#else
            throw ToolError("this scanband was built without SANE: it cannot scan from a device");
#endif
        }
        plan = MakePlan(o);
    } catch (const ToolError& e) {
        std::fprintf(stderr, "scanband: %s\n", e.what());
        return 2;
    }

    InstallInterruptCleanup();
    const size_t pages = plan.jobs.size();
    const bool terminal = isatty(fileno(stderr)) != 0;
    // A single page shows progress only on request, and several show it unasked on a terminal.
    // --quiet overrides both.
    const bool showProgress = !o.quiet && (o.progress || (pages > 1 && terminal));
    int failed = 0;
    // Summaries go to standard output, unless a page does.
    auto report = [&](size_t i, const PageOutcome& outcome) {
        if (outcome.failed) ++failed;
        if (!outcome.err.empty()) std::fputs(outcome.err.c_str(), stderr);
        if (!outcome.facts.empty()) {
            std::fputs((outcome.facts + "\n").c_str(), stdout);
            // Flushed page by page, so a program reading the facts through a pipe gets them as the
            // pages finish.
            std::fflush(stdout);
        }
        if (!o.quiet && !outcome.out.empty()) {
            const std::string& to = plan.multiPageOutput.empty() ? plan.jobs[i].output : plan.multiPageOutput;
            // The facts alone go to standard output.
            std::FILE* summary = IsStandardOutputStream(to) || o.finish.analyze ? stderr : stdout;
            std::fputs(outcome.out.c_str(), summary);
            std::fflush(summary);
        }
    };

    // The pages of a PDF, as each comes back.
    std::vector<std::string> images;
    // The PDF's pages follow the order of these calls. A failed page may add an empty string, but
    // it is not parsed, because a failure keeps the document from being written.
    auto keep = [&](size_t i, const PageOutcome& outcome) {
        if (plan.format == OutputFormat::Pdf && !outcome.skipped) images.push_back(outcome.data);
        report(i, outcome);
    };
    const size_t workers = WorkerCount(o, pages);
    std::vector<ScannedPage> kept;
    // A multi-page TIFF stays in this process, since its pages are collected in kept, and the
    // workers' RunPage call passes no such list. A PDF can use workers because its images come
    // back inside the outcomes.
    if (workers > 1 && (plan.multiPageOutput.empty() || plan.format == OutputFormat::Pdf) && WorkersSupported()) {
        WorkerCalls calls;
        // The library is not started in this branch directly; starting and ending it are handed
        // over as callbacks for RunInWorkers.
        calls.start = [&] { return StartLibrary(o); };
        calls.end = [&] { EndLibrary(o); };
        calls.run = [&](size_t i) { return RunPage(o, plan, i, nullptr, nullptr); };
        // Builds the outcome for a page that brought back none of its own, in the wording Failed
        // uses, so that it is counted and printed like any other failure.
        calls.lost = [&](size_t i, const std::string& why) {
            PageOutcome outcome;
            outcome.failed = true;
            outcome.err = "scanband: " + plan.jobs[i].label + ": " + why + "\n";
            return outcome;
        };
        calls.done = [&](size_t i, const PageOutcome& outcome) {
            // Wipes the running count first, so the page's messages start on a clean line.
            if (showProgress && terminal) std::fputs("\r\033[K", stderr);
            keep(i, outcome);
        };
        if (showProgress) {
            calls.progress = [&](size_t finished, size_t all) {
                // Both format strings take the same two size_t arguments. On a terminal the count
                // is redrawn in place; elsewhere each one gets its own line.
                std::fprintf(stderr, terminal ? "\r\033[K%zu of %zu pages done" : "%zu of %zu pages done\n", finished,
                             all);
                std::fflush(stderr);
            };
        }
        try {
            // A worker that ends badly after delivering its pages still counts as a failure: the
            // exit code becomes 1, and a PDF is not written.
            for (const std::string& ending : RunInWorkers(pages, workers, calls)) {
                std::fprintf(stderr, "scanband: after its last page, %s\n", ending.c_str());
                ++failed;
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "scanband: cannot run worker processes: %s\n", e.what());
            return 1;
        }
        if (showProgress && terminal) std::fputs("\r\033[K", stderr);
    } else {
        // The library is started once for all pages here. A page that fails does not end the loop,
        // so the remaining pages are still scanned.
        if (!StartLibrary(o)) return 1;
        const bool tiffDocument = !plan.multiPageOutput.empty() && plan.format == OutputFormat::Tiff;
        for (size_t i = 0; i < pages; ++i) {
            PageProgress progress(i, pages, plan.jobs[i].label, terminal);
            const PageOutcome outcome =
                RunPage(o, plan, i, showProgress ? &progress : nullptr, tiffDocument ? &kept : nullptr);
            // The bar is cleared before keep prints the page's notes and summary.
            progress.Clear();
            keep(i, outcome);
        }
        EndLibrary(o);
    }
    // Pages with files of their own stay written even if others failed; only the exit code tells
    // of the failure.
    if (plan.multiPageOutput.empty()) return failed ? 1 : 0;
    // A document short of a page is not written.
    if (failed) {
        std::fprintf(stderr, "scanband: %s not written: %d of %zu pages failed\n", plan.multiPageOutput.c_str(), failed,
                     pages);
        return 1;
    }
    return WriteDocument(o, plan, kept, images);

}
