// How well each bi-level method keeps what is on the page: the page set of
// tests/support/page_set.h (one sheet, sixteen degradations) at 200, 300 and
// 600 dpi through scanband's fixed level,
// Otsu's level and the contrast threshold (as kernels, row by row, as the
// library's stages drive them; the dynamic and automatic methods through
// the exports in bands), OpenCV's adaptive thresholds (mean and Gaussian, over the dynamic
// threshold's window) and the best fixed level per page, chosen knowing the
// truth. Prints one table of means and worst cases, and with --pages a line
// per page and method; --ocr adds Tesseract's character accuracy on the
// body text (300 dpi pages), --dpi N measures one resolution, -j N runs N
// pages at once, --dump DIR writes each page, the contrast threshold's
// page and its errors there as PNG.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "ops/contrast_threshold_kernel.h"
#include "ops/threshold_kernel.h"
#include "fuzz/host_session.h"
#include "scanband/scanband.h"
#include "support/contrast_page.h"
#include "support/page_set.h"

namespace {

using scanband_test::Score;
using scanband_test::Sheet;

// Runs each thresholding method on every pairing of degradation and resolution, scores the result
// against the sheet's known truth and prints the comparison. A method turns a gray page into a
// mask in which 255 means black, the form in which results are compared with the truth. Worker
// threads draw pages from an atomic counter and store their results under one lock; main joins
// them before it sorts, summarises and prints. The order of the method list matters, because its
// last entry supplies the pages for the dump and for the comparison between resolutions.
cv::Mat Fixed(const cv::Mat& gray, int level) { return gray < level; }

// A sixteenth of an inch in pixels, rounded to nearest: 200 dpi gives 13, 300 gives 19 and 600
// gives 38. The clamp keeps the radius at 1 or more even for a dpi of 0, and caps it at 512 from
// 8184 dpi up.
int32_t WindowRadius(int32_t dpi) { return std::clamp((dpi + 8) / 16, 1, 512); }

// One level for the whole page: all rows go into the histogram before the level is taken from it.
// Rows are added one by one through ptr(y), so gaps between the rows of a cv::Mat don't matter.
cv::Mat Otsu(const cv::Mat& gray) {
    uint32_t histogram[256] = {};
    for (int y = 0; y < gray.rows; ++y) scanband::ContrastHistogramAdd(gray.ptr(y), gray.cols, histogram);
    return gray < scanband::OtsuLevel(histogram, scanband::kContrastLeast);
}

// The page through the exports as a driver sends it: 8-bit bands of
// `band` rows for a 1-bit page, by callback, top-down, each band's buffer
// of the size QueryBlockSizes gives. The library has one handler, so pages
// take turns.
cv::Mat ThroughExports(const cv::Mat& gray, int dpi, int32_t method, int32_t band) {
    // Held until the function returns, not just for each call: options and parameters are set once
    // per page, so another thread's page coming in between two bands would change them.
    static std::mutex turn;
    // A static local is initialised once even if several threads arrive together. A failed start
    // is remembered and makes each later call fail as well.
    static const bool started = InitializeDll(0) == 0;
    std::lock_guard<std::mutex> hold(turn);
    // In bits, rounded up to whole 32-bit words: 2480 columns give 2496 bits, or 312 bytes a row.
    const int32_t pitch = (gray.cols + 31) / 32 * 32;
    std::vector<uint8_t> bits;
    ScanbandPageOptions options{};
    options.lSize = sizeof options;
    options.lBinarization = method;
    const ImageParam param = scanband_host::MakePage(1, gray.cols, gray.rows, dpi, 0, SCANBAND_PATTERN_NONE);
    bool ok = started && SetPageOptions(&options) == 0 && SetParameter(&param, nullptr) == 0;
    // The last band takes what is left: 3508 rows in bands of 37 make 94 full bands and one of 30.
    for (int32_t y = 0; ok && y < gray.rows; y += band) {
        ImageInfo info =
            scanband_host::MakeBlock(8, gray.cols, std::min(band, gray.rows - y), dpi, SCANBAND_TRANSFER_CALLBACK).info;
        ScanbandBlockSizes sizes{};
        sizes.lSize = sizeof sizes;
        ok = QueryBlockSizes(&info, &sizes) == 0;
        // The same buffer carries gray rows in and packed rows out, so it takes the larger of the
        // two sizes.
        std::vector<uint8_t> buffer(static_cast<size_t>(std::max(sizes.lBufferBytes, info.lInputBufferSize)));
        for (int32_t r = 0; r < info.lHeightPixels; ++r)
            std::memcpy(buffer.data() + static_cast<size_t>(r) * gray.cols, gray.ptr(y + r), gray.cols);
        ok = ok && ProcessImage(&info, buffer.data(), nullptr, nullptr) == 0;
        // lOutputBufferSize is read after the call, and the bytes are appended as they come. No
        // band is checked by itself; the total is checked once the page is done.
        if (ok) bits.insert(bits.end(), buffer.begin(), buffer.begin() + info.lOutputBufferSize);
    }
    // Ends the whole process, even from a worker thread, so that an incomplete page never reaches
    // the scores.
    if (!ok || bits.size() != static_cast<size_t>(pitch / 8) * gray.rows) {
        std::fprintf(stderr, "the exports failed on a %d x %d page at %d dpi\n", gray.cols, gray.rows, dpi);
        std::exit(1);
    }
    return scanband_test::BlackOf(bits, gray.cols, gray.rows, pitch);
}

cv::Mat Adaptive(const cv::Mat& gray, int dpi, int kind) {
    cv::Mat white;
    // OpenCV needs an odd window, hence 2r + 1: 39 pixels at 300 dpi. A pixel turns white when it
    // is brighter than its neighbourhood's mean less 10, and the inversion then gives 255 for
    // black.
    cv::adaptiveThreshold(gray, white, 255, kind, cv::THRESH_BINARY, 2 * WindowRadius(dpi) + 1, 10);
    return ~white;
}

// The best single level for this page, knowing the truth.
cv::Mat Oracle(const cv::Mat& gray, const Sheet& s) {
    // Tries the 62 levels 8, 12, ... 252, so the answer is the best of these rather than of all
    // 256. The strict comparison keeps the lowest level when several score the same.
    double best = -1;
    int level = 128;
    for (int t = 8; t < 256; t += 4) {
        const double f = scanband_test::FMeasure(gray < t, s.truth);
        if (f > best) best = f, level = t;
    }
    return gray < level;
}

// run also gets the sheet, because the adaptive methods need its resolution and the oracle its
// truth. The same objects are called from all worker threads at once, so a method must not keep
// unguarded state.
struct Method {
    const char* name;
    std::function<cv::Mat(const cv::Mat&, const Sheet&)> run;
};

// A method's position here is its index in Result and in the tables, and samePages finds four of
// the entries by their exact names. Renaming one means changing it there too.
std::vector<Method> Methods() {
    return {
        {"scanband fixed 170", [](const cv::Mat& g, const Sheet&) { return Fixed(g, 170); }},
        {"OpenCV adaptive mean", [](const cv::Mat& g, const Sheet& s) { return Adaptive(g, s.dpi, cv::ADAPTIVE_THRESH_MEAN_C); }},
        {"OpenCV adaptive Gaussian", [](const cv::Mat& g, const Sheet& s) { return Adaptive(g, s.dpi, cv::ADAPTIVE_THRESH_GAUSSIAN_C); }},
        {"best fixed level (oracle)", [](const cv::Mat& g, const Sheet& s) { return Oracle(g, s); }},
        {"scanband Otsu level", [](const cv::Mat& g, const Sheet&) { return Otsu(g); }},
        {"scanband automatic (exports, 37-row bands)",
         [](const cv::Mat& g, const Sheet& s) { return ThroughExports(g, s.dpi, SCANBAND_BINARIZE_AUTOMATIC, 37); }},
        {"scanband dynamic (exports, 37-row bands)",
         [](const cv::Mat& g, const Sheet& s) { return ThroughExports(g, s.dpi, SCANBAND_BINARIZE_DYNAMIC, 37); }},
        // Last: the page the resolution comparison and --dump take.
        {"scanband contrast threshold (kernels)", [](const cv::Mat& g, const Sheet& s) { return scanband_test::ContrastThreshold(g, s.dpi); }},
    };
}

// page indexes the degradations and method the list from Methods().
struct Result {
    int page, dpi, method;
    Score score;
};

// worst is the smallest value and most the largest, so the caller picks the one that is bad for
// its score: worst for F and OCR, most for lost ink and specks. Values 90, 70 and 95 give a mean
// of 85, worst 70 and most 95. With nothing added the mean is 0, but worst and most keep their
// starting values.
struct Summary {
    double sum = 0, worst = 1e9, most = -1;
    int n = 0;
    void Add(double v) {
        sum += v;
        worst = std::min(worst, v);
        most = std::max(most, v);
        ++n;
    }
    double Mean() const { return n ? sum / n : 0; }
};

}  // namespace

int main(int argc, char** argv) {
    bool ocr = false, pages = false;
    std::string dump;
    std::vector<int> dpis = {200, 300, 600};
    int jobs = 8;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but comes last fails its i + 1 test and ends up at the
        // usage message. --dpi replaces the whole list, which also turns off the comparison
        // between resolutions.
        if (a == "--ocr") ocr = true;
        else if (a == "--pages") pages = true;
        else if (a == "--dump" && i + 1 < argc) dump = argv[++i];
        else if (a == "--dpi" && i + 1 < argc) dpis = {std::atoi(argv[++i])};
        else if (a == "-j" && i + 1 < argc) jobs = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: %s [--ocr] [--pages] [--dpi N] [-j N] [--dump DIR]\n", argv[0]);
            return 2;
        }
    }
    if (ocr && !scanband_test::TesseractInstalled()) {
        std::fprintf(stderr, "tesseract is not installed: no OCR figures\n");
        ocr = false;
    }
    // The jobs already run pages in parallel; OpenCV's own threads on top would compete with them
    // for the same cores.
    cv::setNumThreads(1);
    const auto degradations = scanband_test::Degradations();
    const auto methods = Methods();
    std::map<int, Sheet> sheets;
    // Every sheet is drawn before a thread starts. The workers look sheets up with operator[],
    // which inserts a missing key, and that would be a data race.
    for (const int dpi : dpis) sheets[dpi] = scanband_test::DrawSheet(dpi);
    struct Job {
        int page, dpi;
    };
    std::vector<Job> work;
    for (const int dpi : dpis)
        for (int p = 0; p < static_cast<int>(degradations.size()); ++p) work.push_back({p, dpi});
    std::vector<Result> results;
    std::map<std::pair<int, int>, cv::Mat> contrastPages;  // (page, dpi): the contrast threshold's page
    // Guards results and contrastPages, and is also held while the dump's images are written.
    std::mutex lock;
    // Gives methods.size() for an unknown name. The result is used unchecked as an index into a
    // page's masks, so the names in samePages must match the list exactly.
    auto methodNamed = [&methods](const char* name) {
        size_t m = 0;
        while (m < methods.size() && std::string(methods[m].name) != name) ++m;
        return m;
    };
    const std::vector<std::pair<size_t, size_t>> samePages = {
        {methodNamed("scanband dynamic (exports, 37-row bands)"), methodNamed("scanband contrast threshold (kernels)")},
        {methodNamed("scanband automatic (exports, 37-row bands)"), methodNamed("scanband Otsu level")}};
    std::atomic<int> differing{0};
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < jobs; ++t)
        threads.emplace_back([&] {
            // next++ hands each index to one thread only, and a thread stops at the first index
            // past the end. Threads with quick pages simply take more of them.
            for (size_t i; (i = next++) < work.size();) {
                const Job job = work[i];
                const Sheet& sheet = sheets[job.dpi];
                const cv::Mat gray = scanband_test::Degrade(sheet, degradations[static_cast<size_t>(job.page)]);
                // Keeps this page's masks for the comparison below. Copying a cv::Mat shares its
                // pixels, so this costs little.
                std::vector<cv::Mat> blacks;
                for (size_t m = 0; m < methods.size(); ++m) {
                    const cv::Mat black = methods[m].run(gray, sheet);
                    blacks.push_back(black);
                    Score s = scanband_test::ScorePage(black, sheet);
                    if (ocr && job.dpi == 300) {
                        // Process id, page and method keep the files of parallel jobs apart. The
                        // resolution can be left out, since only 300 dpi pages get here.
                        const std::string stem = "/tmp/scanband_quality_" + std::to_string(::getpid()) + "_" +
                                                 std::to_string(job.page) + "_" + std::to_string(m);
                        s.ocr = scanband_test::OcrAccuracy(black, sheet, stem);
                    }
                    // Taken only after the thresholding, scoring and OCR, so the slow work runs in
                    // parallel.
                    std::lock_guard<std::mutex> hold(lock);
                    results.push_back({job.page, job.dpi, static_cast<int>(m), s});
                    if (m + 1 == methods.size()) contrastPages[{job.page, job.dpi}] = black;
                    if (!dump.empty() && m + 1 == methods.size()) {
                        const std::string stem = dump + "/" + std::to_string(job.dpi) + "_" + std::to_string(job.page);
                        cv::imwrite(stem + "_gray.png", gray);
                        cv::imwrite(stem + "_contrast.png", ~black);
                        // The exclusive or marks both kinds of error alike: black that was lost
                        // and black that should be white.
                        cv::imwrite(stem + "_errors.png", (black ^ sheet.truth));
                        // A strip from 60 % of the height down, a seventh of the page high: rows
                        // 2104 to 2604 of 3508. Gray page, result and errors are stacked for
                        // viewing together.
                        const cv::Rect band(0, gray.rows * 6 / 10, gray.cols, gray.rows / 7);
                        cv::Mat strip;
                        cv::vconcat(std::vector<cv::Mat>{gray(band), ~black(band), (black ^ sheet.truth)(band)}, strip);
                        cv::imwrite(stem + "_strip.png", strip);
                    }
                }
                // The exports give the kernels' pages, bit for bit.
                for (const auto& [exported, kernels] : samePages) {
                    // Needs no lock: blacks belongs to this page alone and differing is atomic.
                    if (cv::countNonZero(blacks[exported] != blacks[kernels]) != 0) ++differing;
                }
            }
        });
    for (auto& t : threads) t.join();
    // Threads finish in no fixed order. Method, resolution and page together identify a result, so
    // sorting by them gives the same order on every run.
    std::sort(results.begin(), results.end(), [](const Result& a, const Result& b) {
        return std::tie(a.method, a.dpi, a.page) < std::tie(b.method, b.dpi, b.page);
    });
    if (pages) {
        std::printf("%-28s %4s %-20s %6s %6s %6s %6s %6s %5s %6s %6s\n", "method", "dpi", "page", "F", "Ftext",
                    "solid", "large", "specks", "rules", "false", "ocr");
        for (const Result& r : results)
            std::printf("%-28s %4d %-20s %6.1f %6.1f %6.1f %6.1f %6d %5d %6.2f %6.1f\n", methods[r.method].name, r.dpi,
                        degradations[static_cast<size_t>(r.page)].name, r.score.f, r.score.fText, r.score.solidLost,
                        r.score.largeLost, r.score.specks, r.score.ruleBreaks, r.score.falseBlack, r.score.ocr);
        std::printf("\n");
    }
    std::printf("%zu pages (%zu degradations at", work.size(), degradations.size());
    for (const int d : dpis) std::printf(" %d", d);
    std::printf(" dpi)\n\n");
    std::printf("| method | F mean / worst | text F mean / worst | solid lost %% mean / worst | large type lost %% "
                "mean / worst | specks mean / most | rule breaks (pages > 0) | bleed false black %% | OCR %% mean / "
                "worst |\n|---|---|---|---|---|---|---|---|---|\n");
    for (size_t m = 0; m < methods.size(); ++m) {
        Summary f, ft, solid, large, specks, ocrs;
        int broken = 0;
        double bleed = 0;
        for (const Result& r : results) {
            if (r.method != static_cast<int>(m)) continue;
            f.Add(r.score.f);
            ft.Add(r.score.fText);
            solid.Add(r.score.solidLost);
            large.Add(r.score.largeLost);
            specks.Add(r.score.specks);
            // A negative value means no OCR score, and counting it would spoil the mean. If no
            // page has a score, the table's cell stays empty.
            if (r.score.ocr >= 0) ocrs.Add(r.score.ocr);
            // Counts pages, not breaks: a page with five breaks adds 1.
            broken += r.score.ruleBreaks > 0;
            if (std::string(degradations[static_cast<size_t>(r.page)].name).find("bleed") != std::string::npos)
                bleed = std::max(bleed, r.score.falseBlack);
        }
        std::printf("| %s | %.1f / %.1f | %.1f / %.1f | %.1f / %.1f | %.1f / %.1f | %.0f / %.0f | %d | %.2f |", methods[m].name,
                    f.Mean(), f.worst, ft.Mean(), ft.worst, solid.Mean(), solid.most, large.Mean(), large.most,
                    specks.Mean(), specks.most, broken, bleed);
        if (ocrs.n) std::printf(" %.1f / %.1f |\n", ocrs.Mean(), ocrs.worst);
        else std::printf(" |\n");
    }
    std::printf("\nthe exports against the kernels (dynamic, automatic): %d of %zu pages differ\n", differing.load(),
                2 * work.size());
    // The same sheet at every resolution: each page brought to the lowest
    // resolution's grid and compared with that resolution's page.
    if (dpis.size() > 1) {
        const int low = *std::min_element(dpis.begin(), dpis.end());
        double worst = 0, truths = 0;
        for (const int dpi : dpis) {
            if (dpi == low) continue;
            cv::Mat truth;
            // Area averaging turns the mask into shades, and 128 or more counts as black again.
            // Where the size exactly halves, three black pixels of four average 191 and stay
            // black, while one averages 64 and is dropped.
            cv::resize(sheets[dpi].truth, truth, sheets[low].truth.size(), 0, 0, cv::INTER_AREA);
            const double pixels = static_cast<double>(truth.total());
            // How far the clean sheets differ merely from being drawn at another resolution; the
            // contrast threshold's figure is to be read against this one.
            truths = std::max(truths, 100.0 * cv::countNonZero((truth >= 128) != sheets[low].truth) / pixels);
            for (int p = 0; p < static_cast<int>(degradations.size()); ++p) {
                const cv::Mat& base = contrastPages[{p, low}];
                cv::Mat scaled;
                cv::resize(contrastPages[{p, dpi}], scaled, base.size(), 0, 0, cv::INTER_AREA);
                // The largest share over all pages and resolutions, not a mean, so a single bad
                // page sets it.
                worst = std::max(worst, 100.0 * cv::countNonZero((scaled >= 128) != base) / pixels);
            }
        }
        std::printf("\ncontrast threshold, each page at higher resolutions brought to %d dpi: at most %.2f %% of "
                    "pixels differ from the %d dpi page (the clean sheet's truths themselves: %.2f %%)\n",
                    low, worst, low, truths);
    }
    return 0;
}
