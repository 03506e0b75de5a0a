// What the scanband command's tests need around the program: a scratch
// folder, input files written with real encoders (libpng) or by the format's
// plain rules (PNM, raw), a way to run the program, and its pages decoded by
// OpenCV.
#pragma once

#include <gtest/gtest.h>
#include <png.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
// OpenCV has int64 and uint64 types of its own.
#define TIFF_DISABLE_DEPRECATED
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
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

// How a TIFF test input is laid out.
struct TiffLayout {
    uint16_t compression = COMPRESSION_NONE;
    uint16_t photometric = 0;  // 0: min-is-black for gray and bilevel, RGB for colour
    bool tiled = false;
    bool planes = false;      // colour as three planes
    bool sixteenBits = false;
    bool alpha = false;       // an unassociated alpha of 255 at every pixel
    bool palette = false;     // colour through a palette (the scan's pixels must be few colours)
    uint32_t rowsPerStrip = 3;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    float dpi = 0;
    uint16_t unit = RESUNIT_INCH;
};

// Writes the scans as the pages of one TIFF file with libtiff.
inline void WriteTiff(const fs::path& path, const std::vector<Scan>& pages, const TiffLayout& l = {}) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    for (const Scan& s : pages) {
        const bool colour = s.kind == Scan::Rgb && !l.palette;
        const uint16_t bits = s.kind == Scan::Bilevel ? 1 : l.sixteenBits ? 16 : 8;
        const uint16_t spp = colour ? (l.alpha ? 4 : 3) : 1;
        uint16_t photometric = l.photometric;
        if (photometric == 0) photometric = l.palette ? PHOTOMETRIC_PALETTE : colour ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(s.width));
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(s.height));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
        TIFFSetField(t, TIFFTAG_COMPRESSION, l.compression);
        TIFFSetField(t, TIFFTAG_ORIENTATION, l.orientation);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, l.planes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
        if (l.alpha) {
            const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
            TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
        }
        if (l.dpi > 0) {
            TIFFSetField(t, TIFFTAG_XRESOLUTION, l.dpi);
            TIFFSetField(t, TIFFTAG_YRESOLUTION, l.dpi);
            TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, l.unit);
        }
        // A palette of the scan's own colours, in order of first use.
        std::vector<std::array<uint8_t, 3>> colours;
        std::vector<uint8_t> index;
        if (l.palette) {
            for (int y = 0; y < s.height; ++y)
                for (int x = 0; x < s.width; ++x) {
                    const std::array<uint8_t, 3> c = {s.At(x, y, 0), s.At(x, y, 1), s.At(x, y, 2)};
                    size_t k = 0;
                    while (k < colours.size() && colours[k] != c) ++k;
                    if (k == colours.size()) colours.push_back(c);
                    index.push_back(static_cast<uint8_t>(k));
                }
            std::vector<uint16_t> map[3];
            for (int c = 0; c < 3; ++c) {
                map[c].assign(256, 0);
                for (size_t k = 0; k < colours.size() && k < 256; ++k) map[c][k] = static_cast<uint16_t>(colours[k][c] * 257);
            }
            TIFFSetField(t, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
        }
        // The rows as stored: bottom-left orientation keeps the last row first.
        const bool flip = l.orientation == ORIENTATION_BOTLEFT;
        const int planes = l.planes && colour ? spp : 1;
        const int perPlane = planes > 1 ? 1 : spp;
        const size_t rowBytes = bits == 1 ? (static_cast<size_t>(s.width) + 7) / 8
                                          : static_cast<size_t>(s.width) * perPlane * (bits / 8);
        auto sample = [&](int x, int y, int c) -> uint8_t {
            if (l.palette) return index[static_cast<size_t>(y) * s.width + x];
            return c == 3 ? 255 : s.At(x, y, c);
        };
        auto makeRow = [&](int y, int plane, uint8_t* row) {
            const int sy = flip ? s.height - 1 - y : y;
            std::memset(row, 0, rowBytes);
            if (bits == 1) {
                const bool whiteIsOne = photometric == PHOTOMETRIC_MINISBLACK;
                for (int x = 0; x < s.width; ++x)
                    if ((s.At(x, sy) != 0) == whiteIsOne) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
                return;
            }
            for (int x = 0; x < s.width; ++x)
                for (int k = 0; k < perPlane; ++k) {
                    uint8_t v = sample(x, sy, planes > 1 ? plane : k);
                    if (photometric == PHOTOMETRIC_MINISWHITE) v = static_cast<uint8_t>(255 - v);
                    const size_t at = static_cast<size_t>(x) * perPlane + k;
                    if (bits == 16) {
                        const uint16_t w = static_cast<uint16_t>(v * 257);
                        std::memcpy(row + 2 * at, &w, 2);
                    } else {
                        row[at] = v;
                    }
                }
        };
        if (l.tiled) {
            const uint32_t tw = 16, th = 16;
            TIFFSetField(t, TIFFTAG_TILEWIDTH, tw);
            TIFFSetField(t, TIFFTAG_TILELENGTH, th);
            std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(t)));
            std::vector<uint8_t> row(rowBytes + 64);
            const size_t tileRow = tile.size() / th;
            for (int plane = 0; plane < planes; ++plane)
                for (uint32_t ty = 0; ty < static_cast<uint32_t>(s.height); ty += th)
                    for (uint32_t tx = 0; tx < static_cast<uint32_t>(s.width); tx += tw) {
                        std::fill(tile.begin(), tile.end(), 0);
                        for (uint32_t r = 0; r < th && ty + r < static_cast<uint32_t>(s.height); ++r) {
                            makeRow(static_cast<int>(ty + r), plane, row.data());
                            const size_t from = bits == 1 ? tx / 8 : static_cast<size_t>(tx) * perPlane * (bits / 8);
                            const size_t n = std::min(tileRow, rowBytes - from);
                            std::memcpy(tile.data() + r * tileRow, row.data() + from, n);
                        }
                        ASSERT_GE(TIFFWriteTile(t, tile.data(), tx, ty, 0, static_cast<uint16_t>(plane)), 0);
                    }
        } else {
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, l.rowsPerStrip);
            std::vector<uint8_t> row(rowBytes);
            for (int plane = 0; plane < planes; ++plane)
                for (int y = 0; y < s.height; ++y) {
                    makeRow(y, plane, row.data());
                    ASSERT_GE(TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), static_cast<uint16_t>(plane)), 0);
                }
        }
        ASSERT_TRUE(TIFFWriteDirectory(t));
    }
    TIFFClose(t);
}

// Runs a command through the shell, returning its standard output.
inline std::string Shell(const std::string& command, int* status = nullptr) {
    std::string out;
    std::FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    const int rc = pclose(p);
    if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// A SANE configuration with SANE's test device alone, in `dir`/sane (Debian
// ships test.conf in libsane-common, and dll.conf with the test backend
// commented out); returns its folder, for SANE_CONFIG_DIR.
inline fs::path TestDeviceConfiguration(const fs::path& dir) {
    const fs::path sane = dir / "sane";
    fs::create_directories(sane);
    std::ofstream(sane / "dll.conf") << "test\n";
    std::error_code ec;
    fs::copy_file("/etc/sane.d/test.conf", sane / "test.conf", fs::copy_options::overwrite_existing, ec);
    return sane;
}

inline bool HaveProgram(const std::string& name) {
    int status = 0;
    Shell("command -v " + name + " >/dev/null 2>&1", &status);
    return status == 0;
}

inline std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

inline std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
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
    // Address space the program may take, in bytes (0: no limit). Without
    // effect in sanitizer builds, whose shadow memory needs it all.
    uint64_t memoryLimit = 0;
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
#if !defined(__SANITIZE_ADDRESS__)
        if (how.memoryLimit != 0) {
            const rlimit limit = {how.memoryLimit, how.memoryLimit};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
        }
#endif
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
