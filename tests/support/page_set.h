// A set of synthetic document pages with known ink, for measuring how well
// a bi-level method keeps what is on the page. One sheet (5 × 6.6 inches)
// is drawn with OpenCV at any resolution: type from 6 to 144 pt, body text
// whose words are known, light type, a solid box, a reversed box, a
// redaction bar, a ruled table and faint pencil strokes. Sixteen
// degradations of it (uneven light, yellowed and dark paper, fold shadows,
// low contrast, blur, JPEG, bleed-through of a mirrored back page, noise)
// make the page set; every page is the same sheet, so the truth (the clean
// sheet's ink) is known pixel for pixel at every resolution.
//
// Scores: the F-measure of black over the whole page and over the body
// text, the share of solid areas (box, reversed box, bar) lost to white,
// the share of large type's black lost, specks (black groups touching no
// ink), pieces the table's rules break into beyond one, false black, and
// Tesseract's character accuracy on the body text where the tesseract
// command is installed.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace scanband_test {

constexpr double kSheetWidth = 5.0, kSheetHeight = 6.6;  // inches

struct Sheet {
    int dpi = 300;
    cv::Mat ink;        // CV_32F, 0 (paper) to 1 (full ink), the clean drawing
    cv::Mat light;      // CV_32F, the light type's and pencil's share of `ink`, as darkness
    cv::Mat truth;      // CV_8U, 255 where the clean sheet is ink
    cv::Mat solid;      // CV_8U, 255 on the inked parts of the box, reversed box and bar
    cv::Mat large;      // CV_8U, 255 on the ink of type of 48 pt and more
    cv::Mat rules;      // CV_8U, 255 on the table's rules (and around them)
    cv::Rect body;      // the body text
    std::string text;   // the body text, lines joined by newlines
};

inline int Px(double inches, int dpi) { return static_cast<int>(std::lround(inches * dpi)); }

// Words for body text, chosen by a seed so each page's text is known.
inline std::vector<std::string> Words(uint32_t seed, int count) {
    static const char* const kVocabulary[] = {
        "scanner", "page", "light", "paper", "ink", "window", "level", "margin", "letter", "stroke",
        "table", "border", "column", "shadow", "signal", "yellow", "quick", "brown", "fox", "jumps",
        "over", "lazy", "dog", "pixel", "driver", "record", "image", "copy", "office", "invoice",
        "number", "total", "amount", "date", "name", "address", "street", "city", "report", "annual",
        "figure", "result", "method", "sample", "value", "print", "black", "white", "gray", "note"};
    std::mt19937 rng(seed);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(kVocabulary[rng() % 50]);
    return out;
}

// Hershey simplex at `points`: its cap height is about 0.7 of the size.
inline double FontScale(double points, int dpi) { return 0.7 * points / 72.0 * dpi / 22.0; }

inline void Text(cv::Mat& m, const std::string& s, double x, double baseline, double points, double weight,
                 int dpi, double value = 1.0, int font = cv::FONT_HERSHEY_SIMPLEX) {
    const int thickness = std::max(1, static_cast<int>(std::lround(weight * points / 72.0 * dpi)));
    cv::putText(m, s, cv::Point(Px(x, dpi), Px(baseline, dpi)), font, FontScale(points, dpi), cv::Scalar(value),
                thickness, cv::LINE_AA);
}

// Body text lines of `words` words at `points`, from `top`; returns the
// next line's top.
inline double Paragraph(cv::Mat& m, std::string& text, uint32_t seed, double top, double points, int lines,
                        int words, int dpi) {
    const double lead = points / 72.0 * 1.45;
    for (int l = 0; l < lines; ++l) {
        std::string line;
        for (const std::string& w : Words(seed * 31 + l, words)) line += (line.empty() ? "" : " ") + w;
        Text(m, line, 0.25, top + lead * (l + 1) - points / 72.0 * 0.3, points, 0.09, dpi);
        text += line + "\n";
    }
    return top + lead * lines + 0.05;
}

inline Sheet DrawSheet(int dpi, uint32_t seed = 1) {
    Sheet s;
    s.dpi = dpi;
    const cv::Size size(Px(kSheetWidth, dpi), Px(kSheetHeight, dpi));
    cv::Mat dark(size, CV_32F, cv::Scalar(0)), light(size, CV_32F, cv::Scalar(0));
    cv::Mat solid(size, CV_8U, cv::Scalar(0)), large(size, CV_8U, cv::Scalar(0)), rules(size, CV_8U, cv::Scalar(0));
    // Large type, bold: 144, 72 and 48 pt.
    cv::Mat big(size, CV_32F, cv::Scalar(0));
    Text(big, "Ag", 0.2, 1.45, 144, 0.16, dpi);
    Text(big, "Bd", 2.7, 0.95, 72, 0.14, dpi);
    Text(big, "Cex", 2.7, 1.6, 48, 0.13, dpi);
    large = big > 0.5;
    dark = cv::max(dark, big);
    // Headings 36, 24 and 18 pt, and light type at 36 and 48 pt.
    Text(dark, "Heading", 0.2, 2.1, 24, 0.1, dpi);
    Text(dark, "Subtitle line", 2.0, 2.1, 18, 0.1, dpi);
    Text(light, "Faint", 3.6, 1.15, 36, 0.12, dpi, 0.45);
    Text(light, "Soft", 3.75, 1.75, 48, 0.13, dpi, 0.45);
    // Body text 12, 10, 8 and 6 pt.
    double top = 2.25;
    const double bodyTop = top;
    top = Paragraph(dark, s.text, seed * 7 + 1, top, 12, 3, 7, dpi);
    top = Paragraph(dark, s.text, seed * 7 + 2, top, 10, 3, 8, dpi);
    top = Paragraph(dark, s.text, seed * 7 + 3, top, 8, 2, 10, dpi);
    top = Paragraph(dark, s.text, seed * 7 + 4, top, 6, 2, 13, dpi);
    s.body = cv::Rect(Px(0.15, dpi), Px(bodyTop, dpi), Px(4.7, dpi), Px(top - bodyTop, dpi));
    // A solid box, a reversed box and a redaction bar.
    const double boxTop = std::max(top + 0.1, 4.05);
    cv::Mat boxes(size, CV_32F, cv::Scalar(0));
    cv::rectangle(boxes, cv::Rect(Px(0.2, dpi), Px(boxTop, dpi), Px(1.2, dpi), Px(0.6, dpi)), cv::Scalar(1), cv::FILLED);
    cv::rectangle(boxes, cv::Rect(Px(1.6, dpi), Px(boxTop, dpi), Px(1.8, dpi), Px(0.6, dpi)), cv::Scalar(1), cv::FILLED);
    Text(boxes, "REVERSED", 1.75, boxTop + 0.4, 16, 0.12, dpi, 0.0);
    cv::rectangle(boxes, cv::Rect(Px(3.6, dpi), Px(boxTop + 0.2, dpi), Px(1.2, dpi), Px(0.15, dpi)), cv::Scalar(1),
                  cv::FILLED);
    solid = boxes > 0.5;
    dark = cv::max(dark, boxes);
    // A table: 4 × 4 cells, rules of 1 pt, 9 pt text in the cells.
    const double tableTop = boxTop + 0.75, cellW = 1.15, cellH = 0.25;
    cv::Mat grid(size, CV_32F, cv::Scalar(0));
    const int rule = std::max(1, Px(1.0 / 72, dpi));
    for (int i = 0; i <= 4; ++i) {
        cv::line(grid, cv::Point(Px(0.2, dpi), Px(tableTop + i * cellH, dpi)),
                 cv::Point(Px(0.2 + 4 * cellW, dpi), Px(tableTop + i * cellH, dpi)), cv::Scalar(1), rule);
        cv::line(grid, cv::Point(Px(0.2 + i * cellW, dpi), Px(tableTop, dpi)),
                 cv::Point(Px(0.2 + i * cellW, dpi), Px(tableTop + 4 * cellH, dpi)), cv::Scalar(1), rule);
    }
    cv::dilate(grid > 0.5, rules, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));
    dark = cv::max(dark, grid);
    const std::vector<std::string> cells = Words(seed * 7 + 5, 16);
    for (int i = 0; i < 16; ++i)
        Text(dark, cells[i], 0.3 + (i % 4) * cellW, tableTop + (i / 4) * cellH + 0.18, 9, 0.09, dpi);
    // Pencil: thin faint lines, a curve and a word.
    const double pencilTop = tableTop + 4 * cellH + 0.15;
    const int pencil = std::max(1, Px(0.012, dpi));
    cv::line(light, cv::Point(Px(0.3, dpi), Px(pencilTop + 0.1, dpi)), cv::Point(Px(2.4, dpi), Px(pencilTop + 0.15, dpi)),
             cv::Scalar(0.4), pencil, cv::LINE_AA);
    cv::ellipse(light, cv::Point(Px(3.4, dpi), Px(pencilTop + 0.2, dpi)), cv::Size(Px(0.6, dpi), Px(0.15, dpi)), 0, 0,
                300, cv::Scalar(0.4), pencil, cv::LINE_AA);
    Text(light, "pencil note", 0.4, pencilTop + 0.4, 16, 0.05, dpi, 0.4, cv::FONT_HERSHEY_SCRIPT_SIMPLEX);
    s.ink = cv::max(dark, light);
    s.light = light;
    // Ink is where the drawing is at least half as dark as its own stroke:
    // light type and pencil count wherever they were drawn.
    s.truth = (dark > 0.5) | (light > 0.2);
    s.solid = solid & s.truth;
    s.large = large;
    s.rules = rules;
    return s;
}

// ---- Degradations --------------------------------------------------------

struct Degradation {
    const char* name;
    double paper = 232, inkLevel = 25;  // gray levels of paper and full ink
    double uneven = 0;                  // light falling to 1 − uneven in a corner
    double fold = 0;                    // depth of a fold shadow across the page
    double blur = 0;                    // Gaussian blur, inches
    int jpeg = 0;                       // JPEG quality, 0: none
    double bleed = 0;                   // darkness of the back page seen through
    double pepper = 0;                  // share of pixels turned black or white
    double noise = 0;                   // Gaussian noise, gray levels
};

inline std::vector<Degradation> Degradations() {
    std::vector<Degradation> d(16);
    d[0].name = "clean";
    d[1] = d[0], d[1].name = "uneven light", d[1].uneven = 0.6;
    d[2] = d[0], d[2].name = "yellowed paper", d[2].paper = 188, d[2].inkLevel = 45, d[2].uneven = 0.2;
    d[3] = d[0], d[3].name = "dark paper", d[3].paper = 140, d[3].inkLevel = 35;
    d[4] = d[0], d[4].name = "fold shadow", d[4].fold = 0.55;
    d[5] = d[0], d[5].name = "low contrast", d[5].paper = 205, d[5].inkLevel = 140;
    d[6] = d[0], d[6].name = "blur", d[6].blur = 0.003;
    d[7] = d[0], d[7].name = "heavy blur", d[7].blur = 0.007;
    d[8] = d[0], d[8].name = "jpeg", d[8].jpeg = 10;
    d[9] = d[0], d[9].name = "bleed-through", d[9].bleed = 0.22;
    d[10] = d[0], d[10].name = "salt and pepper", d[10].pepper = 0.01;
    d[11] = d[0], d[11].name = "noise", d[11].noise = 16;
    d[12] = d[0], d[12].name = "uneven+noise+jpeg", d[12].uneven = 0.45, d[12].noise = 8, d[12].jpeg = 25;
    d[13] = d[5], d[13].name = "low contrast+blur", d[13].blur = 0.004;
    d[14] = d[9], d[14].name = "bleed+uneven", d[14].uneven = 0.4;
    d[15] = d[3], d[15].name = "dark paper+fold", d[15].fold = 0.35;
    return d;
}

// The scan of `sheet` under `d`: an 8-bit gray page.
inline cv::Mat Degrade(const Sheet& sheet, const Degradation& d, uint32_t seed = 5) {
    const int dpi = sheet.dpi;
    cv::Mat ink = sheet.ink.clone();
    if (d.bleed > 0) {
        // The back page: another sheet, mirrored, blurred, seen faintly.
        Sheet back = DrawSheet(dpi, seed + 100);
        cv::Mat b;
        cv::flip(back.ink, b, 1);
        cv::GaussianBlur(b, b, cv::Size(0, 0), 0.006 * dpi);
        ink = cv::max(ink, b * d.bleed);
    }
    cv::Mat gray = d.paper - ink * (d.paper - d.inkLevel);
    if (d.blur > 0) cv::GaussianBlur(gray, gray, cv::Size(0, 0), d.blur * dpi);
    if (d.uneven > 0 || d.fold > 0) {
        cv::Mat lightMap(gray.size(), CV_32F);
        for (int y = 0; y < gray.rows; ++y)
            for (int x = 0; x < gray.cols; ++x) {
                const double u = static_cast<double>(x) / gray.cols, v = static_cast<double>(y) / gray.rows;
                double l = 1.0 - d.uneven * (0.6 * u * u + 0.4 * v) * (0.7 + 0.3 * std::sin(5 * v));
                const double f = (u - 0.62) * kSheetWidth / 0.18;  // a fold 0.18 inch wide
                l *= 1.0 - d.fold * std::exp(-f * f);
                lightMap.at<float>(y, x) = static_cast<float>(l);
            }
        gray = gray.mul(lightMap);
    }
    std::mt19937 rng(seed);
    if (d.noise > 0) {
        // A generator of the page's own: cv::randn draws from a per-thread
        // one, so pages drawn on several threads would differ run to run.
        cv::Mat n(gray.size(), CV_32F);
        cv::RNG noise(seed);
        noise.fill(n, cv::RNG::NORMAL, 0, d.noise);
        gray += n;
    }
    cv::Mat out;
    gray.convertTo(out, CV_8U);
    if (d.pepper > 0) {
        std::uniform_real_distribution<double> u(0, 1);
        for (int y = 0; y < out.rows; ++y)
            for (int x = 0; x < out.cols; ++x) {
                const double r = u(rng);
                if (r < d.pepper / 2) out.at<uint8_t>(y, x) = 0;
                else if (r < d.pepper) out.at<uint8_t>(y, x) = 255;
            }
    }
    if (d.jpeg > 0) {
        std::vector<uint8_t> buf;
        cv::imencode(".jpg", out, buf, {cv::IMWRITE_JPEG_QUALITY, d.jpeg});
        out = cv::imdecode(buf, cv::IMREAD_GRAYSCALE);
    }
    return out;
}

// ---- Scores --------------------------------------------------------------

struct Score {
    double f = 0, fText = 0;     // F-measure, percent
    double solidLost = 0;        // percent of the solid areas' ink white
    double largeLost = 0;        // percent of large type's ink white
    int specks = 0;              // black groups touching no ink
    int ruleBreaks = 0;          // pieces of the rules beyond one
    double falseBlack = 0;       // percent of the page black where it is paper
    double ocr = -1;             // character accuracy, percent (-1: not run)
};

inline double FMeasure(const cv::Mat& black, const cv::Mat& truth, const cv::Mat& mask = cv::Mat()) {
    cv::Mat tp = black & truth, fp = black & ~truth, fn = ~black & truth;
    if (!mask.empty()) {
        tp &= mask;
        fp &= mask;
        fn &= mask;
    }
    const double t = cv::countNonZero(tp), p = cv::countNonZero(fp), n = cv::countNonZero(fn);
    return t == 0 ? 0 : 100.0 * 2 * t / (2 * t + p + n);
}

inline int Components(const cv::Mat& m) {
    cv::Mat labels;
    return cv::connectedComponents(m, labels, 8) - 1;
}

// `black`: CV_8U, 255 where the method made the pixel black.
inline Score ScorePage(const cv::Mat& black, const Sheet& s) {
    Score r;
    r.f = FMeasure(black, s.truth);
    cv::Mat body(black.size(), CV_8U, cv::Scalar(0));
    body(s.body).setTo(255);
    r.fText = FMeasure(black, s.truth, body);
    r.solidLost = 100.0 * cv::countNonZero(s.solid & ~black) / std::max(1, cv::countNonZero(s.solid));
    r.largeLost = 100.0 * cv::countNonZero(s.large & ~black) / std::max(1, cv::countNonZero(s.large));
    // Specks: groups of black that touch no ink within 1/100 inch.
    cv::Mat near;
    const int reach = std::max(1, Px(0.01, s.dpi));
    cv::dilate(s.truth, near, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * reach + 1, 2 * reach + 1)));
    cv::Mat labels, stats, centroids;
    const int n = cv::connectedComponentsWithStats(black, labels, stats, centroids, 8);
    std::vector<uint8_t> touches(static_cast<size_t>(n), 0);
    for (int y = 0; y < black.rows; ++y) {
        const int* l = labels.ptr<int>(y);
        const uint8_t* t = near.ptr<uint8_t>(y);
        for (int x = 0; x < black.cols; ++x)
            if (l[x] > 0 && t[x]) touches[static_cast<size_t>(l[x])] = 1;
    }
    for (int i = 1; i < n; ++i) r.specks += touches[static_cast<size_t>(i)] ? 0 : 1;
    r.ruleBreaks = std::max(0, Components(black & s.rules) - 1);
    r.falseBlack = 100.0 * cv::countNonZero(black & ~s.truth & ~near) / static_cast<double>(black.total());
    return r;
}

// ---- Tesseract -----------------------------------------------------------

inline bool TesseractInstalled(const std::string& tesseract = "tesseract") {
    return std::system((tesseract + " --version > /dev/null 2>&1").c_str()) == 0;
}

inline std::string Normalized(const std::string& s) {
    std::string out;
    bool space = false;
    for (const char c : s) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f') {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

inline size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= b.size(); ++j)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

// Tesseract's character accuracy on the body text of `black`, in percent,
// using `stem` for its files (one thread: other work runs beside it).
inline double OcrAccuracy(const cv::Mat& black, const Sheet& s, const std::string& stem,
                          const std::string& tesseract = "tesseract") {
    cv::Mat page = ~black(s.body);
    const std::string image = stem + ".png";
    cv::imwrite(image, page);
    const std::string command = "OMP_THREAD_LIMIT=1 " + tesseract + " " + image + " " + stem + " --psm 6 --dpi " + std::to_string(s.dpi) +
                                " -l eng > /dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return 0;
    std::string text;
    if (FILE* f = std::fopen((stem + ".txt").c_str(), "rb")) {
        char buf[4096];
        size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
        std::fclose(f);
    }
    std::remove(image.c_str());
    std::remove((stem + ".txt").c_str());
    const std::string truth = Normalized(s.text), read = Normalized(text);
    const double d = static_cast<double>(EditDistance(truth, read));
    return std::max(0.0, 100.0 * (1.0 - d / static_cast<double>(truth.size())));
}

}  // namespace scanband_test
