// Where the scanband command's pages go: links are written through, devices,
// FIFOs, sockets and standard output are written into and never replaced,
// replaced files keep their permission bits, and a page killed mid-write
// leaves nothing behind.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "tool_support.h"

using namespace tooltest;

namespace {

const std::vector<std::string> kSmallPage = {"scan.pgm", "--scan-dpi", "300", "--dpi", "300", "--gray"};

class Output : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        scan = Noise(23, 9, Scan::Gray, 40);
        WritePnm(dir / "scan.pgm", scan);
        // The page as an ordinary file, to compare every other destination with.
        const RunResult r = Run(Join(kSmallPage, {"-o", "reference.bmp"}));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        reference = ReadBytes(dir / "reference.bmp");
        ASSERT_EQ(Difference(Decode(dir / "reference.bmp"), Expected(scan)), "");
    }
    mode_t ModeOf(const fs::path& p) const {
        struct stat st;
        EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
        return st.st_mode;
    }
    Scan scan;
    std::vector<uint8_t> reference;
};

// A link is written through: the target gets the page, in the target's own
// folder, and the link stays a link. A link to a name not yet taken makes
// that file.
TEST_F(Output, WritesThroughSymbolicLinks) {
    fs::create_directory(dir / "elsewhere");
    WriteBytes(dir / "elsewhere" / "target.bmp", {'o', 'l', 'd'});
    fs::create_symlink("elsewhere/target.bmp", dir / "link.bmp");
    fs::create_symlink("link.bmp", dir / "link-to-link.bmp");
    fs::create_symlink("elsewhere/new.bmp", dir / "dangling.bmp");
    for (const char* name : {"link.bmp", "link-to-link.bmp"}) {
        SCOPED_TRACE(name);
        const RunResult r = Run(Join(kSmallPage, {"-o", name}));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(fs::is_symlink(dir / name));
        EXPECT_EQ(ReadBytes(dir / "elsewhere" / "target.bmp"), reference);
    }
    const RunResult r = Run(Join(kSmallPage, {"-o", "dangling.bmp"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.bmp"));
    EXPECT_EQ(ReadBytes(dir / "elsewhere" / "new.bmp"), reference);
    std::set<std::string> elsewhere;
    for (const auto& e : fs::directory_iterator(dir / "elsewhere")) elsewhere.insert(e.path().filename().string());
    EXPECT_EQ(elsewhere, (std::set<std::string>{"target.bmp", "new.bmp"}));
    EXPECT_EQ(Files(), (std::set<std::string>{"scan.pgm", "reference.bmp", "elsewhere", "link.bmp",
                                              "link-to-link.bmp", "dangling.bmp"}));
}

// A FIFO takes the page's bytes and stays a FIFO.
TEST_F(Output, WritesIntoAFifo) {
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    std::vector<uint8_t> got;
    std::thread reader([&] { got = ReadBytes(dir / "pipe"); });
    const RunResult r = Run(Join(kSmallPage, {"-o", "pipe"}));
    reader.join();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(got, reference);
    EXPECT_TRUE(S_ISFIFO(ModeOf(dir / "pipe")));
}

// A socket takes the page's bytes over a connection and stays a socket.
TEST_F(Output, WritesIntoASocket) {
    const fs::path path = dir / "socket";
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    std::vector<uint8_t> got;
    std::thread reader([&] {
        const int c = accept(listener, nullptr, nullptr);
        uint8_t buffer[65536];
        ssize_t n;
        while (c >= 0 && (n = read(c, buffer, sizeof buffer)) > 0) got.insert(got.end(), buffer, buffer + n);
        if (c >= 0) close(c);
    });
    const RunResult r = Run(Join(kSmallPage, {"-o", "socket"}));
    if (r.exitCode != 0) shutdown(listener, SHUT_RDWR);
    reader.join();
    close(listener);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(got, reference);
    EXPECT_TRUE(S_ISSOCK(ModeOf(path)));
}

// A character device is written into, never replaced: a node of its own
// standing for /dev/null, so that a regression cannot replace the real one.
TEST_F(Output, WritesIntoADeviceAndKeepsIt) {
    if (geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
    ASSERT_EQ(mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
    const RunResult r = Run(Join(kSmallPage, {"-o", "null"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const mode_t mode = ModeOf(dir / "null");
    EXPECT_TRUE(S_ISCHR(mode));
    struct stat st;
    ASSERT_EQ(stat((dir / "null").c_str(), &st), 0);
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
    EXPECT_EQ(Files(), (std::set<std::string>{"scan.pgm", "reference.bmp", "null"}));
}

// "-o -" and "-o /dev/stdout" write to standard output, whatever it is, and
// the summary goes to standard error; /dev/stdout stays what it was.
TEST_F(Output, WritesToStandardOutput) {
    const bool wasLink = fs::is_symlink("/dev/stdout");
    for (const char* name : {"-", "/dev/stdout"}) {
        SCOPED_TRACE(name);
        RunHow how;
        how.stdoutPath = (dir / "captured").string();
        const RunResult r = Run(Join(kSmallPage, {"-o", name}), how);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(ReadBytes(dir / "captured"), reference);
        EXPECT_NE(r.err.find("wrote "), std::string::npos) << r.err;
        fs::remove(dir / "captured");
    }
    EXPECT_EQ(fs::is_symlink("/dev/stdout"), wasLink);
    EXPECT_EQ(Files(), (std::set<std::string>{"scan.pgm", "reference.bmp"}));
}

// An image is not written to a terminal.
TEST_F(Output, RefusesATerminal) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    RunHow how;
    how.stdoutPath = ptsname(master);
    const RunResult r = Run(Join(kSmallPage, {"-o", "-"}), how);
    close(master);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("standard output is a terminal"), std::string::npos) << r.err;
}

// A replaced file keeps its permission bits: as its owner and, for a file
// of someone else's, as root, who also keeps the owner.
TEST_F(Output, AReplacedFileKeepsItsPermissionBits) {
    WriteBytes(dir / "private.bmp", {'o', 'l', 'd'});
    ASSERT_EQ(chmod((dir / "private.bmp").c_str(), 0600), 0);
    RunResult r = Run(Join(kSmallPage, {"-o", "private.bmp"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadBytes(dir / "private.bmp"), reference);
    EXPECT_EQ(ModeOf(dir / "private.bmp") & 07777, 0600u);

    if (geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
    // An ordinary user in a folder of their own.
    ASSERT_EQ(chown(dir.c_str(), kOrdinaryUid, kOrdinaryUid), 0);
    for (const char* name : {"scan.pgm", "private.bmp"}) ASSERT_EQ(chown((dir / name).c_str(), kOrdinaryUid, kOrdinaryUid), 0);
    ASSERT_EQ(chmod((dir / "private.bmp").c_str(), 0640), 0);
    RunHow user;
    user.uid = kOrdinaryUid;
    r = Run(Join(kSmallPage, {"-o", "private.bmp", "--brightness", "140"}), user);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(ReadBytes(dir / "private.bmp"), reference);
    EXPECT_EQ(ModeOf(dir / "private.bmp") & 07777, 0640u);
    // Root replacing the user's file.
    r = Run(Join(kSmallPage, {"-o", "private.bmp"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadBytes(dir / "private.bmp"), reference);
    struct stat st;
    ASSERT_EQ(stat((dir / "private.bmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(kOrdinaryUid));
    // A new file follows the user's umask as any program's does.
    r = Run(Join(kSmallPage, {"-o", "fresh.bmp"}), user);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(stat((dir / "fresh.bmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(kOrdinaryUid));
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

// Waits until `ready` holds for the running program or it ends.
bool WaitFor(pid_t pid, const std::function<bool()>& ready) {
    for (int i = 0; i < 200000; ++i) {
        if (ready()) return true;
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return false;
}

// Whether the program holds an unnamed file open for writing in `folder`.
bool WritesUnnamedFile(pid_t pid, const fs::path& folder) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = fs::read_symlink(e.path(), ec).string();
        if (!ec && target.rfind(folder.string() + "/#", 0) == 0) return true;
    }
    return false;
}

// Killed with SIGKILL while the page is being written, the program leaves
// no file, not even a hidden one, and the page that was there stays. The
// large page (4960 x 7016 in colour, 104 MB) is caught while its unnamed
// file is open.
TEST_F(Output, KilledWhileWritingLeavesNothing) {
    const std::vector<std::string> args = {"--dpi", "600", "-o", "chart.bmp"};
    WriteBytes(dir / "chart.bmp", {'o', 'l', 'd'});
    const std::set<std::string> before = Files();
    RunHow how;
    const pid_t pid = SpawnTool(args, dir, how);
    const bool caught = WaitFor(pid, [&] { return WritesUnnamedFile(pid, dir); });
    kill(pid, SIGKILL);
    const RunResult r = WaitTool(pid, dir, how);
    ASSERT_TRUE(caught) << "the program ended before it wrote: " << r.err;
    EXPECT_EQ(r.exitCode, 128 + SIGKILL);
    EXPECT_EQ(Files(), before);
    EXPECT_EQ(ReadBytes(dir / "chart.bmp"), (std::vector<uint8_t>{'o', 'l', 'd'}));
}

// Where the file system has no unnamed files, the page is written under a
// hidden name: SIGTERM or SIGINT mid-write removes it. (SIGKILL cannot be
// caught and leaves it, as the README says.)
TEST_F(Output, InterruptedWhileWritingUnderAHiddenNameRemovesIt) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        WriteBytes(dir / "chart.bmp", {'o', 'l', 'd'});
        const std::set<std::string> before = Files();
        RunHow how;
        how.env = {{"SCANBAND_NO_UNNAMED_TEMPORARY", "1"}};
        const pid_t pid = SpawnTool({"--dpi", "600", "-o", "chart.bmp"}, dir, how);
        const bool caught = WaitFor(pid, [&] { return Files().size() > before.size(); });
        kill(pid, sig);
        const RunResult r = WaitTool(pid, dir, how);
        ASSERT_TRUE(caught) << "the program ended before it wrote: " << r.err;
        EXPECT_EQ(r.exitCode, 128 + sig);
        EXPECT_EQ(Files(), before);
        EXPECT_EQ(ReadBytes(dir / "chart.bmp"), (std::vector<uint8_t>{'o', 'l', 'd'}));
    }
    // Left alone, the same path gives the same page as the unnamed one.
    RunHow how;
    how.env = {{"SCANBAND_NO_UNNAMED_TEMPORARY", "1"}};
    ASSERT_EQ(Run(Join(kSmallPage, {"-o", "hidden.bmp"}), how).exitCode, 0);
    EXPECT_EQ(ReadBytes(dir / "hidden.bmp"), reference);
}

}  // namespace
