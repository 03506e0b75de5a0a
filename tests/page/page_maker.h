// Synthetic pages of known truth: an A4 sheet of Latin text drawn with
// OpenCV's fonts, turned by a known angle, on a background or filling the
// picture, with paper tone, noise and blur.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "scanband/scanband.h"

namespace scanband_page_test {

struct SheetDrawing {
    int dpi = 300;
    int lines = 30;         // lines of text; 0 for none
    double angle = 0;       // degrees, counter-clockwise
    int turn = 0;           // clockwise quarter turn of the upright page, before the angle
    int paper = 250;        // paper tone
    int background = -1;    // tone around the sheet, -1: the sheet fills the picture
    double noise = 0;       // standard deviation of added noise
    double blur = 0;        // sigma of a Gaussian blur, pixels
    double points = 11;     // text size
    int seed = 1;
};

// Words of plain English prose, in their order, so that letters come as
// often as they do in a letter or a report.
inline const std::vector<std::string>& Words() {
    static const std::vector<std::string> w = [] {
        const char* text =
            "The committee met on Thursday to discuss the report that had been sent to all members of the "
            "board in the first week of the month. It was agreed that the figures should be checked again "
            "before the final version is printed, and that the chairman would write to the authors to thank "
            "them for their work. Several members said that the new building had helped the staff to work "
            "together, although the heating had failed twice during the winter and the library was still "
            "too small for the number of books that it held. The treasurer explained that the cost of the "
            "repairs would be shared between the two departments, and that a further sum had been set aside "
            "for the purchase of new equipment in the spring. Members were asked to return their comments on "
            "the draft within fourteen days, so that the text could be sent to the printer at the end of the "
            "following month, when the annual meeting will also be held in the main hall of the old school.";
        std::vector<std::string> words;
        std::string cur;
        for (const char* c = text; *c; ++c) {
            if (*c == ' ') {
                words.push_back(cur);
                cur.clear();
            } else {
                cur += *c;
            }
        }
        words.push_back(cur);
        return words;
    }();
    return w;
}

// The sheet's box on the canvas before the angle is applied.
struct Made {
    cv::Mat image;  // CV_8UC1
    cv::Rect sheet;
    int expectedOrientation = 0;  // the clockwise turn that makes it upright
};

inline std::string TextLine(size_t* at, int width, double scale, int thickness) {
    std::string line;
    for (;; ++*at) {
        const std::string& word = Words()[*at % Words().size()];
        const std::string next = line.empty() ? word : line + " " + word;
        int base = 0;
        if (cv::getTextSize(next, cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &base).width > width) break;
        line = next;
    }
    return line;
}

// The upright sheet of text alone, paper white (255) and ink black (0).
inline cv::Mat TextSheet(const SheetDrawing& s, std::vector<std::string>* written = nullptr) {
    const int w = static_cast<int>(std::lround(8.27 * s.dpi));
    const int h = static_cast<int>(std::lround(11.69 * s.dpi));
    cv::Mat sheet(h, w, CV_8UC1, cv::Scalar(255));
    size_t at = static_cast<size_t>(s.seed) * 17;
    // Hershey Simplex capitals are some 22 pixels tall at scale 1.
    const double capPixels = 0.7 * s.points / 72.0 * s.dpi;
    const double scale = capPixels / 22.0;
    const int thickness = std::max(1, static_cast<int>(std::lround(s.dpi / 150.0)));
    const int pitch = static_cast<int>(std::lround(capPixels * 2.0));
    const int margin = s.dpi;
    for (int i = 0; i < s.lines; ++i) {
        const int y = margin + pitch * (i + 1);
        if (y > h - margin) break;
        const std::string line = TextLine(&at, w - 2 * margin, scale, thickness);
        if (written) written->push_back(line);
        cv::putText(sheet, line, cv::Point(margin, y), cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(0), thickness,
                    cv::LINE_AA);
    }
    return sheet;
}

// `ink` (0 ink, 255 paper) on the paper tone, turned, placed, skewed, noised.
inline Made Compose(const SheetDrawing& s, const cv::Mat& upright) {
    Made m;
    cv::Mat sheet = upright;
    if (s.turn == 90) cv::rotate(upright, sheet, cv::ROTATE_90_CLOCKWISE);
    if (s.turn == 180) cv::rotate(upright, sheet, cv::ROTATE_180);
    if (s.turn == 270) cv::rotate(upright, sheet, cv::ROTATE_90_COUNTERCLOCKWISE);
    m.expectedOrientation = (360 - s.turn) % 360;
    cv::Mat toned;
    sheet.convertTo(toned, CV_8UC1, s.paper / 255.0);
    const int border = s.background >= 0 ? s.dpi / 2 : 0;
    cv::Mat canvas(toned.rows + 2 * border, toned.cols + 2 * border, CV_8UC1,
                   cv::Scalar(s.background >= 0 ? s.background : s.paper));
    m.sheet = cv::Rect(border, border, toned.cols, toned.rows);
    toned.copyTo(canvas(m.sheet));
    if (s.angle != 0) {
        const cv::Point2f centre((canvas.cols - 1) / 2.0f, (canvas.rows - 1) / 2.0f);
        const cv::Mat r = cv::getRotationMatrix2D(centre, s.angle, 1.0);
        cv::Mat turned;
        cv::warpAffine(canvas, turned, r, canvas.size(), cv::INTER_CUBIC, cv::BORDER_CONSTANT,
                       cv::Scalar(s.background >= 0 ? s.background : s.paper));
        canvas = turned;
    }
    if (s.blur > 0) cv::GaussianBlur(canvas, canvas, cv::Size(0, 0), s.blur);
    if (s.noise > 0) {
        cv::Mat n(canvas.size(), CV_16SC1);
        cv::RNG rng(static_cast<uint64_t>(s.seed) * 7919u + 1);
        rng.fill(n, cv::RNG::NORMAL, 0, s.noise);
        cv::Mat c16;
        canvas.convertTo(c16, CV_16SC1);
        c16 += n;
        c16.convertTo(canvas, CV_8UC1);
    }
    m.image = canvas;
    return m;
}

inline Made MakePage(const SheetDrawing& s) { return Compose(s, TextSheet(s)); }

inline ScanbandPage PageOf(const cv::Mat& m, int dpi) {
    ScanbandPage p{};
    p.lSize = sizeof p;
    p.lWidthPixels = m.cols;
    p.lHeightPixels = m.rows;
    p.lDepth = m.channels() == 3 ? 24 : 8;
    p.lPitch = static_cast<int32_t>(m.step);
    p.lXResolution = p.lYResolution = dpi;
    p.lFlags = 0;
    return p;
}

inline ScanbandPageFacts Analyze(const cv::Mat& m, int dpi, int32_t* rc = nullptr) {
    ScanbandPageFacts f{};
    f.lSize = sizeof f;
    const ScanbandPage p = PageOf(m, dpi);
    const int32_t r = AnalyzePage(&p, m.data, &f);
    if (rc) *rc = r;
    return f;
}

inline ScanbandFinishOptions FinishOptions(int32_t flags) {
    ScanbandFinishOptions o{};
    o.lSize = sizeof o;
    o.lFlags = flags;
    return o;
}

// The finished page as a picture (8-bit as it is; 1-bit opened to 0 / 255).
inline cv::Mat Finish(const cv::Mat& m, int dpi, const ScanbandFinishOptions& o, ScanbandPage* out = nullptr,
                      int32_t* rc = nullptr) {
    const ScanbandPage p = PageOf(m, dpi);
    ScanbandPage fin{};
    fin.lSize = sizeof fin;
    int32_t r = FinishPage(&p, m.data, &o, &fin, nullptr);
    cv::Mat result;
    if (r == 0) {
        std::vector<uint8_t> bytes(static_cast<size_t>(fin.lPitch) * fin.lHeightPixels);
        ScanbandPage again{};
        again.lSize = sizeof again;
        r = FinishPage(&p, m.data, &o, &again, bytes.data());
        if (r == 0) {
            if (fin.lDepth == 1) {
                result = cv::Mat(fin.lHeightPixels, fin.lWidthPixels, CV_8UC1);
                for (int y = 0; y < fin.lHeightPixels; ++y)
                    for (int x = 0; x < fin.lWidthPixels; ++x)
                        result.at<uint8_t>(y, x) =
                            (bytes[static_cast<size_t>(y) * fin.lPitch + x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
            } else {
                const int type = fin.lDepth == 24 ? CV_8UC3 : CV_8UC1;
                result = cv::Mat(fin.lHeightPixels, fin.lWidthPixels, type, bytes.data(),
                                 static_cast<size_t>(fin.lPitch))
                             .clone();
            }
        }
    }
    if (out) *out = fin;
    if (rc) *rc = r;
    return result;
}

}  // namespace scanband_page_test
