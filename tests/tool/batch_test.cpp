// The scanband command as scanning software is used: the frontends' option
// names, progress, --batch patterns, and batches in worker processes that
// give exactly what one process gives.
#include <csignal>
#include <chrono>
#include <fstream>
#include <thread>

#include "tool_support.h"

using namespace tooltest;

namespace {

const std::vector<std::string> kSameResolution = {"--scan-dpi", "300", "--dpi", "300"};

// --mode and its names give the pages --depth gives, in any case of letters.
TEST_F(ToolTest, ModeNamesThePagesKind) {
    WritePng(dir / "scan.png", Noise(21, 9, Scan::Rgb, 80));
    struct Case {
        std::vector<std::string> args;
        const char* depth;
    };
    const std::vector<Case> cases = {
        {{"--mode", "Color"}, "24"}, {{"--mode", "colour"}, "24"}, {{"--colour"}, "24"}, {{"--color"}, "24"},
        {{"--mode", "Gray"}, "8"},   {{"--mode", "GREY"}, "8"},    {{"--gray"}, "8"},   {{"--grey"}, "8"},
        {{"--mode", "Lineart"}, "1"}, {{"--bw"}, "1"},             {{"--lineart"}, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        RunResult r = Run(Join(Join({"scan.png", "-o", "by-depth.bmp", "--depth", c.depth}, kSameResolution), {}));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        r = Run(Join(Join({"scan.png", "-o", "by-name.bmp"}, kSameResolution), c.args));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(ReadBytes(dir / "by-name.bmp"), ReadBytes(dir / "by-depth.bmp"));
    }
    const RunResult r = Run({"--mode", "Halftone"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("--mode: 'Halftone' is not a mode (Color, Gray, Lineart or auto)"), std::string::npos) << r.err;
}

// --batch names pages by number; a pattern without exactly one number's
// place is refused before anything runs.
TEST_F(ToolTest, BatchPatternsNameThePages) {
    WritePnm(dir / "a.pgm", Noise(5, 5, Scan::Gray, 81));
    WritePnm(dir / "b.pgm", Noise(5, 5, Scan::Gray, 82));
    RunResult r = Run(Join({"a.pgm", "b.pgm", "--gray", "--batch", "scan%03d-100%%.pnm"}, kSameResolution));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "scan001-100%.pnm"));
    EXPECT_TRUE(fs::exists(dir / "scan002-100%.pnm"));
    // Folders the pattern names are made.
    r = Run(Join({"a.pgm", "b.pgm", "--batch", "new/pages/%d.png"}, kSameResolution));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "new" / "pages" / "2.png"));
    for (const char* bad : {"out.tif", "out%d%d.tif", "out%s.tif", "out%x.tif", "%"}) {
        SCOPED_TRACE(bad);
        r = Run({"a.pgm", "--batch", bad});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find("--batch: "), std::string::npos) << r.err;
    }
    r = Run({"a.pgm", "--batch", "p%d.bmp", "-o", "x.bmp"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("give --batch or --output, not both"), std::string::npos) << r.err;
}

// -p shows each page's progress on standard error through reading,
// scanning and writing, even for one page; where standard error is no
// terminal, as plain lines without a terminal's escapes.
TEST_F(ToolTest, ProgressPerPage) {
    WritePnm(dir / "scan.pgm", Noise(20, 40, Scan::Gray, 83));
    const RunResult r = Run(Join({"scan.pgm", "--gray", "--band", "10", "-p"}, kSameResolution));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err,
              "[1/1] scan.pgm: 0% reading\n"
              "[1/1] scan.pgm: 22% scanning\n"
              "[1/1] scan.pgm: 45% scanning\n"
              "[1/1] scan.pgm: 67% scanning\n"
              "[1/1] scan.pgm: 90% scanning\n"
              "[1/1] scan.pgm: 90% writing\n"
              "[1/1] scan.pgm: 100% done\n");
    EXPECT_EQ(Run(Join({"scan.pgm", "--gray", "--band", "10", "-qp"}, kSameResolution)).err, "");
}

// A batch with a failing page and pages of every kind, run in one process
// and in worker processes.
class Parallel : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        for (int i = 0; i < 9; ++i) {
            const Scan::Kind kind = i % 3 == 0 ? Scan::Rgb : i % 3 == 1 ? Scan::Gray : Scan::Bilevel;
            const std::string name = "in" + std::to_string(i);
            if (i % 2 == 0) WritePng(dir / (name + ".png"), Noise(30 + i, 20 + i, kind, 90 + i));
            else WritePnm(dir / (name + (kind == Scan::Rgb ? ".ppm" : kind == Scan::Gray ? ".pgm" : ".pbm")),
                          Noise(30 + i, 20 + i, kind, 90 + i));
            inputs.push_back(name + (i % 2 == 0 ? ".png" : kind == Scan::Rgb ? ".ppm" : kind == Scan::Gray ? ".pgm" : ".pbm"));
        }
        WriteBytes(dir / "bad.png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 1, 2});
        inputs.insert(inputs.begin() + 4, "bad.png");
        WriteTiff(dir / "doc.tif", {Noise(12, 8, Scan::Gray, 99), Noise(8, 12, Scan::Rgb, 98)});
        inputs.push_back("doc.tif");
    }
    // Summaries without their times, which differ from run to run.
    static std::string WithoutTimes(const std::string& out) {
        std::string lines;
        for (size_t start = 0, end; start < out.size(); start = end + 1) {
            end = out.find('\n', start);
            if (end == std::string::npos) end = out.size();
            const std::string line = out.substr(start, end - start);
            const size_t comma = line.rfind(", ");
            lines += (comma != std::string::npos && line.back() == 's' ? line.substr(0, comma) : line) + "\n";
        }
        return lines;
    }
    std::vector<std::string> inputs;
};

TEST_F(Parallel, WorkersGiveWhatOneProcessGives) {
    const std::vector<std::string> settings = {"--scan-dpi", "300", "--dpi", "200", "--band", "7"};
    const RunResult one = Run(Join(Join(inputs, settings), {"-j", "1", "-o", "one/"}));
    const RunResult four = Run(Join(Join(inputs, settings), {"-j4", "-o", "four/"}));
    EXPECT_EQ(one.exitCode, 1);
    EXPECT_EQ(four.exitCode, one.exitCode);
    EXPECT_EQ(four.err, one.err);
    EXPECT_NE(one.err.find("bad.png: not a valid PNG file"), std::string::npos) << one.err;
    std::string fourOut = WithoutTimes(four.out), oneOut = WithoutTimes(one.out);
    fourOut = ReplaceAll(fourOut, "four/", "one/");
    EXPECT_EQ(fourOut, oneOut);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "one")) names.insert(e.path().filename().string());
    EXPECT_EQ(names.size(), inputs.size());  // the bad page is missing, the TIFF gives two
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ReadBytes(dir / "four" / name), ReadBytes(dir / "one" / name));
    }
    std::set<std::string> fourNames;
    for (const auto& e : fs::directory_iterator(dir / "four")) fourNames.insert(e.path().filename().string());
    EXPECT_EQ(fourNames, names);
    // The default runs one worker a core, at most one a page: the same again.
    const RunResult cores = Run(Join(Join(inputs, settings), {"-o", "cores/"}));
    EXPECT_EQ(cores.exitCode, 1);
    EXPECT_EQ(ReplaceAll(WithoutTimes(cores.out), "cores/", "one/"), oneOut);
}

// A page whose library call crashes its worker fails alone: the worker's
// end is reported, another worker takes over, and every other page is
// written as one process writes it.
TEST_F(Parallel, AWorkerThatCrashesFailsItsPageAlone) {
    const std::vector<std::string> settings = {"--scan-dpi", "300", "--dpi", "300"};
    const RunResult one = Run(Join(Join(inputs, settings), {"-j", "1", "-o", "one/"}));
    const RunResult crashed = Run(Join(Join(inputs, settings), {"-j", "3", "-o", "three/"}),
                                  {{"LD_LIBRARY_PATH", SCANBAND_FAILING_LIBRARY_DIR}, {"SCANBAND_TEST_CRASH_WIDTH", "33"}});
    EXPECT_EQ(crashed.exitCode, 1);
    EXPECT_NE(crashed.err.find("scanband: in3.ppm: the worker process was stopped by signal 6"), std::string::npos)
        << crashed.err;
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "three")) names.insert(e.path().filename().string());
    EXPECT_EQ(names.count("in3.bmp"), 0u);
    EXPECT_EQ(names.size(), inputs.size() - 1);  // bad.png and in3.ppm are missing, the TIFF gives two
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ReadBytes(dir / "three" / name), ReadBytes(dir / "one" / name));
    }
}

// The worker processes of a running program.
std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::vector<pid_t> children;
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child;
    while (f >> child) children.push_back(child);
    return children;
}

bool Gone(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    return text.empty() || (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z');
}

// A batch stopped while pages are in progress leaves every finished page
// whole and no partial or hidden file: by SIGINT or SIGTERM to the parent,
// and by SIGKILL, after which its workers end with it.
TEST(InterruptedBatch, LeavesFinishedPagesOnly) {
    char pattern[] = "/tmp/scanband-tool-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    // Large pages: the test chart as a 300 dpi scan, to 600 dpi pages of 104 MB.
    ASSERT_EQ(RunTool({"--resolution", "300", "--format", "pnm", "-o", "chart.ppm"}, dir).exitCode, 0);
    std::vector<std::string> args = {"--scan-dpi", "300", "--resolution", "600", "-j", "2", "-o", "out/"};
    for (int i = 0; i < 6; ++i) {
        const std::string name = "page" + std::to_string(i) + ".ppm";
        fs::create_hard_link(dir / "chart.ppm", dir / name);
        args.push_back(name);
    }
    const RunResult reference = RunTool({"--scan-dpi", "300", "--resolution", "600", "chart.ppm"}, dir);
    ASSERT_EQ(reference.exitCode, 0) << reference.err;
    const std::vector<uint8_t> page = ReadBytes(dir / "chart.bmp");
    for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        fs::remove_all(dir / "out");
        fs::create_directory(dir / "out");
        RunHow how;
        const pid_t pid = SpawnTool(args, dir, how);
        auto finished = [&] {
            size_t n = 0;
            for (const auto& e : fs::directory_iterator(dir / "out")) n += e.path().filename().string()[0] != '.';
            return n;
        };
        std::vector<pid_t> workers;
        for (int i = 0; i < 100000 && finished() == 0; ++i) {
            if (workers.size() < 2) workers = ChildrenOf(pid);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        kill(pid, sig);
        const RunResult r = WaitTool(pid, dir, how);
        EXPECT_EQ(r.exitCode, 128 + sig) << r.err;
        for (pid_t w : workers) {
            for (int i = 0; i < 5000 && !Gone(w); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_TRUE(Gone(w)) << "worker " << w << " outlived the batch";
        }
        size_t whole = 0;
        for (const auto& e : fs::directory_iterator(dir / "out")) {
            SCOPED_TRACE(e.path().string());
            EXPECT_EQ(ReadBytes(e.path()), page);
            ++whole;
        }
        EXPECT_GE(whole, 1u);
        EXPECT_LT(whole, 6u) << "the batch ended before it was stopped";
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
