// What the scanband command's tests need around the program: a scratch
// folder, input files written with real encoders (libpng) or by the format's
// plain rules (PNM, raw), a way to run the program, and its pages decoded by
// OpenCV.
#pragma once

#include <gtest/gtest.h>
#include <png.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tooltest {

namespace fs = std::filesystem;

// A test scan as its pixels: one sample a byte (0 or 1 for bilevel images,
// 1 meaning white), three a pixel for colour, in red, green, blue order.
struct Scan {
    enum Kind { Bilevel, Gray, Rgb };
    int width = 0;
    int height = 0;
    Kind kind = Rgb;
    std::vector<uint8_t> samples;

    int Channels() const { return kind == Rgb ? 3 : 1; }
    uint8_t& At(int x, int y, int c = 0) {
        return samples[(static_cast<size_t>(y) * width + x) * Channels() + c];
    }
    uint8_t At(int x, int y, int c = 0) const {
        return samples[(static_cast<size_t>(y) * width + x) * Channels() + c];
    }
};

// Deterministic content with no symmetry: every pixel its own value, so a
// row or column out of place shows.
inline Scan Noise(int width, int height, Scan::Kind kind, uint32_t seed = 1) {
    Scan s;
    s.width = width;
    s.height = height;
    s.kind = kind;
    s.samples.resize(static_cast<size_t>(width) * height * s.Channels());
    uint32_t state = seed * 2654435761u + 12345u;
    for (auto& v : s.samples) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<uint8_t>(state >> 24);
        if (kind == Scan::Bilevel) v = v >= 128 ? 1 : 0;
    }
    return s;
}

// Quadrants of four different values: the top-left one stands out, so a
// mirror moves it right and a flip moves it down.
inline Scan Quadrants(int width, int height, Scan::Kind kind) {
    Scan s;
    s.width = width;
    s.height = height;
    s.kind = kind;
    s.samples.resize(static_cast<size_t>(width) * height * s.Channels());
    const uint8_t rgb[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    const uint8_t gray[4] = {0, 230, 210, 190};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int q = (y >= height / 2) * 2 + (x >= width / 2);
            for (int c = 0; c < s.Channels(); ++c) s.At(x, y, c) = kind == Scan::Rgb ? rgb[q][c] : gray[q];
        }
    return s;
}

// The picture a decoder should give for a page of `scan` at the same
// resolution: BGR for colour, gray levels (bilevel as 0 and 255) otherwise.
inline cv::Mat Expected(const Scan& s, bool mirror = false) {
    cv::Mat m(s.height, s.width, s.kind == Scan::Rgb ? CV_8UC3 : CV_8UC1);
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            const int sx = mirror ? s.width - 1 - x : x;
            if (s.kind == Scan::Rgb) {
                m.at<cv::Vec3b>(y, x) = cv::Vec3b(s.At(sx, y, 2), s.At(sx, y, 1), s.At(sx, y, 0));
            } else {
                m.at<uint8_t>(y, x) = s.kind == Scan::Bilevel ? (s.At(sx, y) ? 255 : 0) : s.At(sx, y);
            }
        }
    return m;
}

// Describes the first difference between two pictures, or returns "".
inline std::string Difference(const cv::Mat& got, const cv::Mat& want, int tolerance = 0) {
    std::ostringstream o;
    if (got.empty()) return "nothing was decoded";
    if (got.rows != want.rows || got.cols != want.cols || got.type() != want.type()) {
        o << "decoded " << got.cols << " x " << got.rows << " with " << got.channels() << " channels, expected "
          << want.cols << " x " << want.rows << " with " << want.channels();
        return o.str();
    }
    const int ch = got.channels();
    for (int y = 0; y < got.rows; ++y)
        for (int x = 0; x < got.cols; ++x)
            for (int c = 0; c < ch; ++c) {
                const int g = got.ptr<uint8_t>(y)[x * ch + c];
                const int w = want.ptr<uint8_t>(y)[x * ch + c];
                if (std::abs(g - w) > tolerance) {
                    o << "pixel (" << x << ", " << y << ") channel " << c << " is " << g << ", expected " << w;
                    return o.str();
                }
            }
    return "";
}

inline cv::Mat Decode(const fs::path& bmp) { return cv::imread(bmp.string(), cv::IMREAD_UNCHANGED); }

inline void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> ReadBytes(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// 1-bit rows: eight pixels a byte, leftmost in the top bit, `one` for white.
inline std::vector<uint8_t> PackedRows(const Scan& s, bool whiteIsOne) {
    const size_t rowBytes = (static_cast<size_t>(s.width) + 7) / 8;
    std::vector<uint8_t> out(rowBytes * s.height, 0);
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x)
            if ((s.At(x, y) != 0) == whiteIsOne) out[y * rowBytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    return out;
}

// A PNG written by libpng, with a pHYs chunk when dpi is given.
inline void WritePng(const fs::path& path, const Scan& s, int dpi = 0) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<uint8_t> packed = s.kind == Scan::Bilevel ? PackedRows(s, true) : s.samples;
    const size_t rowBytes = s.kind == Scan::Bilevel ? (static_cast<size_t>(s.width) + 7) / 8
                                                    : static_cast<size_t>(s.width) * s.Channels();
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        FAIL() << "libpng could not write " << path;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(s.width), static_cast<png_uint_32>(s.height),
                 s.kind == Scan::Bilevel ? 1 : 8, s.kind == Scan::Rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (dpi > 0) {
        const auto ppm = static_cast<png_uint_32>(std::lround(dpi / 0.0254));
        png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);
    }
    png_write_info(png, info);
    for (int y = 0; y < s.height; ++y) png_write_row(png, packed.data() + y * rowBytes);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

// Binary PNM: P4 for bilevel (1 is black), P5 for gray, P6 for colour.
inline void WritePnm(const fs::path& path, const Scan& s) {
    const char* magic = s.kind == Scan::Bilevel ? "P4" : s.kind == Scan::Gray ? "P5" : "P6";
    std::string header = std::string(magic) + "\n# written by the tool tests\n" + std::to_string(s.width) + " " +
                         std::to_string(s.height) + "\n" + (s.kind == Scan::Bilevel ? "" : "255\n");
    std::vector<uint8_t> bytes(header.begin(), header.end());
    const std::vector<uint8_t> data = s.kind == Scan::Bilevel ? PackedRows(s, false) : s.samples;
    bytes.insert(bytes.end(), data.begin(), data.end());
    WriteBytes(path, bytes);
}

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// How the program is started: extra environment entries, the user it runs
// as (root switches to it; -1 keeps the caller's), and what its standard
// input and output are (a path; empty: files in the scratch folder).
struct RunHow {
    std::vector<std::pair<std::string, std::string>> env;
    int uid = -1;
    std::string stdinPath = "/dev/null";
    std::string stdoutPath;
};

// An unprivileged account for the cases where who runs the program
// matters; tests that need one skip without root.
constexpr int kOrdinaryUid = 65534;

// Starts the program in `cwd` as a user would from a shell.
inline pid_t SpawnTool(const std::vector<std::string>& args, const fs::path& cwd, const RunHow& how) {
    const std::string outFile = how.stdoutPath.empty() ? (cwd / ".stdout").string() : how.stdoutPath;
    const fs::path errFile = cwd / ".stderr";
    std::vector<std::string> argv = {SCANBAND_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        for (const auto& [k, v] : how.env) setenv(k.c_str(), v.c_str(), 1);
        if (!std::freopen(how.stdinPath.c_str(), "rb", stdin) || !std::freopen(outFile.c_str(), "wb", stdout) ||
            !std::freopen(errFile.c_str(), "wb", stderr)) {
            _exit(126);
        }
        if (how.uid >= 0) {
            const gid_t gid = static_cast<gid_t>(how.uid);
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(static_cast<uid_t>(how.uid)) != 0) _exit(126);
        }
        execv(cargs[0], cargs.data());
        _exit(127);
    }
    return pid;
}

// Waits for a spawned program and collects what it printed.
inline RunResult WaitTool(pid_t pid, const fs::path& cwd, const RunHow& how) {
    RunResult r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    auto text = [](const fs::path& p) {
        const std::vector<uint8_t> b = ReadBytes(p);
        return std::string(b.begin(), b.end());
    };
    if (how.stdoutPath.empty()) {
        r.out = text(cwd / ".stdout");
        fs::remove(cwd / ".stdout");
    }
    r.err = text(cwd / ".stderr");
    fs::remove(cwd / ".stderr");
    return r;
}

inline RunResult RunTool(const std::vector<std::string>& args, const fs::path& cwd, const RunHow& how) {
    return WaitTool(SpawnTool(args, cwd, how), cwd, how);
}

inline RunResult RunTool(const std::vector<std::string>& args, const fs::path& cwd,
                         const std::vector<std::pair<std::string, std::string>>& env = {}) {
    RunHow how;
    how.env = env;
    return RunTool(args, cwd, how);
}

// A scratch folder for one test, removed afterwards.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/scanband-tool-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    RunResult Run(const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env = {}) {
        return RunTool(args, dir, env);
    }
    RunResult Run(const std::vector<std::string>& args, const RunHow& how) { return RunTool(args, dir, how); }
    // The names in the scratch folder, to see what a run left behind.
    std::set<std::string> Files() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (name != ".stdout" && name != ".stderr") names.insert(name);
        }
        return names;
    }
    fs::path dir;
};

}  // namespace tooltest
