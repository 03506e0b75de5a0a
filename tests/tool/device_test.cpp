// Scanning from a device: SANE's own test device, set up in a SANE
// configuration of the test's own, scanned by the tool and, for the same
// page, by SANE's frontend scanimage, whose page through the tool must be
// the same bytes.
#include <csignal>
#include <chrono>
#include <thread>

#include "tool_support.h"

using namespace tooltest;

namespace {

class Device : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        if (!HaveProgram("scanimage")) FAIL() << "scanimage (Debian's sane-utils) is not installed: scripts/setup.sh installs it";
        const fs::path sane = TestDeviceConfiguration(dir);
        // SANE's test backend leaves the buffers of its reader thread behind
        // when a scan ends early, and sane_exit unloads it, so that no leak
        // checker can name whose they are: leaks are not looked for in the
        // tool's runs here (memory errors still are; scripts/valgrind.sh
        // checks the tool's own leaks).
        env = {{"SANE_CONFIG_DIR", sane.string()},
               {"ASAN_OPTIONS", "halt_on_error=1:detect_leaks=0"}};
        int status = 0;
        const std::string list = Shell("SANE_CONFIG_DIR=" + sane.string() + " scanimage -L 2>&1", &status);
        if (list.find("test:0") == std::string::npos) FAIL() << "SANE's test device is missing: " << list;
    }
    // scanimage with the test's SANE configuration.
    void ScanImage(const std::string& args, const std::string& to) {
        int status = 0;
        const std::string out = Shell("cd " + dir.string() + " && SANE_CONFIG_DIR=sane scanimage -d test:0 " + args +
                                          " --format=pnm > " + to + " 2>&1",
                                      &status);
        ASSERT_EQ(status, 0) << out;
    }
    RunResult Scan(const std::vector<std::string>& args) { return Run(Join({"-d", "test:0"}, args), env); }
    std::vector<std::pair<std::string, std::string>> env;
};

// Every kind of scan the device makes (colour, gray, 16-bit gray, 1-bit
// lines) gives the page the same scan gives through scanimage, byte for
// byte, whatever the band and however sane_read splits the lines.
TEST_F(Device, GivesThePageScanimageGives) {
    struct Case {
        const char* name;
        std::vector<std::string> tool;
        const char* frontend;
        std::vector<std::string> file;  // how the tool takes scanimage's page
    };
    const std::vector<Case> cases = {
        {"colour", {"--mode", "Color", "--device-option", "test-picture=Color pattern", "--scan-dpi", "100"},
         "--mode Color --test-picture 'Color pattern' --resolution 100", {"--scan-dpi", "100"}},
        {"gray", {"--mode", "Gray", "--device-option", "test-picture=Color pattern", "--scan-dpi", "75"},
         "--mode Gray --test-picture 'Color pattern' --resolution 75", {"--scan-dpi", "75"}},
        {"16-bit gray",
         {"--mode", "Gray", "--device-option", "depth=16", "--device-option", "test-picture=Color pattern",
          "--scan-dpi", "75"},
         "--mode Gray --depth 16 --test-picture 'Color pattern' --resolution 75", {"--scan-dpi", "75"}},
        {"1-bit",
         {"--mode", "Lineart", "--device-option", "depth=1", "--device-option", "test-picture=Grid", "--scan-dpi", "90"},
         "--mode Gray --depth 1 --test-picture Grid --resolution 90", {"--scan-dpi", "90"}},
        {"small reads, another band",
         {"--mode", "Color", "--device-option", "read-limit=yes", "--device-option", "read-limit-size=777",
          "--device-option", "test-picture=Color pattern", "--scan-dpi", "100", "--band", "7", "--dpi", "60"},
         "--mode Color --test-picture 'Color pattern' --resolution 100", {"--scan-dpi", "100", "--band", "7", "--dpi", "60"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanImage(c.frontend, "frontend.pnm");
        RunResult r = Run(Join({"frontend.pnm", "-o", "from-file.bmp"}, c.file));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        r = Scan(Join(c.tool, {"-o", "from-device.bmp"}));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("wrote from-device.bmp"), std::string::npos) << r.out;
        EXPECT_EQ(ReadBytes(dir / "from-device.bmp"), ReadBytes(dir / "from-file.bmp"));
    }
}

// A document feeder is read until it is empty (the test device's holds 10
// pages): one file a page by --batch, or every page in one document.
TEST_F(Device, ReadsTheFeederUntilItIsEmpty) {
    const std::vector<std::string> feeder = {"--source", "ADF", "--scan-dpi", "30", "--device-option", "br-y=30"};
    RunResult r = Scan(Join(feeder, {"--batch", "pages/%02d.png"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (int i = 1; i <= 10; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%02d.png", i);
        EXPECT_TRUE(fs::exists(dir / "pages" / name)) << name;
    }
    EXPECT_FALSE(fs::exists(dir / "pages" / "11.png"));
    r = Scan(Join(feeder, {"--multi-page", "-o", "doc.tif"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("wrote doc.tif: 10 pages"), std::string::npos) << r.out;
    EXPECT_EQ(Shell("tiffinfo " + (dir / "doc.tif").string() + " 2>/dev/null | grep -c 'Image Width'"), "10\n");
    // -o FILE cannot hold page after page.
    r = Scan(Join(feeder, {"-o", "one.png"}));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("the document feeder gives page after page, but -o names one file"), std::string::npos)
        << r.err;
}

// A device that fails mid-page fails the page, named, and leaves nothing;
// Ctrl-C while it scans cancels the scan cleanly, and nothing of the page
// is written.
TEST_F(Device, AFailureOrACancelLeavesNoPage) {
    RunResult r = Scan({"--device-option", "read-return-value=SANE_STATUS_IO_ERROR", "-o", "page.bmp"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("scanband: test:0 page 1: reading line 1 of 196 failed: Error during device I/O"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir / "page.bmp"));

    RunHow how;
    how.env = env;
    // A page of some 1 MB, in pieces 0.2 s apart: some 4 s in all.
    const pid_t pid = SpawnTool({"-d", "test:0", "--scan-dpi", "300", "--device-option", "read-delay=yes",
                                 "--device-option", "read-delay-duration=200000", "-o", "slow.bmp"},
                                dir, how);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    kill(pid, SIGINT);
    r = WaitTool(pid, dir, how);
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_NE(r.err.find("test:0 page 1: cancelled"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the scan was cancelled"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "slow.bmp"));
}

TEST_F(Device, ListsDevicesAndRefusesWhatHasNoEffect) {
    RunResult r = Run({"-L"}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("test:0: Noname frontend-tester virtual device"), std::string::npos) << r.out;
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"-d", "test:0", "a.png"}, "give inputs or -d DEVICE, not both"},
        {{"--source", "ADF"}, "--source sets an option of a device and has no effect without -d DEVICE"},
        {{"-d", "test:0", "-j", "2"}, "-j has no effect with -d DEVICE"},
    };
    for (const auto& [args, message] : refused) {
        SCOPED_TRACE(args[1]);
        r = Run(args, env);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
    r = Scan({"--device-option", "colour-space=srgb"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("test:0: option colour-space = srgb: the device has no option colour-space"), std::string::npos)
        << r.err;
    r = Run({"-d", "nosuch:0"}, env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("cannot open the device nosuch:0"), std::string::npos) << r.err;
}

}  // namespace
