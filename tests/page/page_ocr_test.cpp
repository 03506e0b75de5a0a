// Tesseract, a real consumer of finished pages, reads pages skewed by up to
// five degrees after FinishPage (deskew, crop, dynamic black and white) as
// well as it reads the same page never skewed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "page/page_maker.h"

namespace {

using scanband_page_test::Compose;
using scanband_page_test::Finish;
using scanband_page_test::FinishOptions;
using scanband_page_test::SheetDrawing;

// Lower case, runs of white space as one space.
std::string Normal(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

size_t Distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// What Tesseract reads on an 8-bit picture (written as PGM).
std::string Read(const cv::Mat& page, const std::string& name) {
    // Named by the process too: other runs of the tests may share the folder.
    const std::string base =
        ::testing::TempDir() + "scanband_ocr_" + std::to_string(static_cast<long>(getpid())) + "_" + name;
    {
        std::ofstream pgm(base + ".pgm", std::ios::binary);
        pgm << "P5\n" << page.cols << " " << page.rows << "\n255\n";
        for (int y = 0; y < page.rows; ++y) pgm.write(reinterpret_cast<const char*>(page.ptr(y)), page.cols);
    }
    // One thread: the test runs beside others.
    const std::string command = "OMP_THREAD_LIMIT=1 " + std::string(SCANBAND_TESSERACT) + " " + base + ".pgm " + base +
                                " -l eng --dpi 300 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return "(tesseract failed)";
    std::ifstream txt(base + ".txt");
    std::stringstream text;
    text << txt.rdbuf();
    std::remove((base + ".pgm").c_str());
    std::remove((base + ".txt").c_str());
    return text.str();
}

TEST(PageOcr, SkewedPagesReadAsWellAsTheStraightOneAfterFinishing) {
    SheetDrawing s;
    s.lines = 14;
    s.points = 12;
    s.background = 40;
    s.noise = 3;
    std::vector<std::string> lines;
    const cv::Mat upright = scanband_page_test::TextSheet(s, &lines);
    std::string truth;
    for (const std::string& l : lines) truth += l + " ";
    truth = Normal(truth);
    ScanbandFinishOptions o = FinishOptions(SCANBAND_FINISH_DESKEW | SCANBAND_FINISH_CROP);
    o.lOutputDepth = 1;
    o.lBinarization = SCANBAND_BINARIZE_DYNAMIC;
    auto accuracy = [&](double angle) {
        SheetDrawing k = s;
        k.angle = angle;
        int32_t rc = -1;
        const cv::Mat finished = Finish(Compose(k, upright).image, 300, o, nullptr, &rc);
        EXPECT_EQ(rc, 0);
        const std::string read = Normal(Read(finished, std::to_string(static_cast<int>(angle * 10))));
        return 100.0 * (1.0 - static_cast<double>(Distance(read, truth)) / truth.size());
    };
    const double straight = accuracy(0);
    EXPECT_GT(straight, 90) << "Tesseract reads the straight page";
    for (double angle : {-5.0, -2.4, 0.35, 5.0}) {
        const double a = accuracy(angle);
        EXPECT_GE(a, straight - 1.0) << "skewed by " << angle << " degrees";
        std::printf("skew %5.2f: %.2f %% of characters (straight %.2f %%)\n", angle, a, straight);
    }
}

}  // namespace
