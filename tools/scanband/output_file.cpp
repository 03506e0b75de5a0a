#include "output_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#define getpid _getpid
#else
#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "image.h"

namespace sbtool {

namespace {

namespace fs = std::filesystem;

std::string SystemError() { return std::strerror(errno); }

// The hidden temporary file being written, for the signal handler.
char g_temporary[4096];
volatile std::sig_atomic_t g_haveTemporary = 0;

extern "C" void RemoveTemporaryAndStop(int sig) {
    if (g_haveTemporary) {
#ifdef _WIN32
        std::remove(g_temporary);
#else
        ::unlink(g_temporary);
#endif
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void SetTemporary(const std::string& path) {
    g_haveTemporary = 0;
    if (path.size() < sizeof g_temporary) {
        std::memcpy(g_temporary, path.c_str(), path.size() + 1);
        g_haveTemporary = 1;
    }
}

std::string HiddenName(const fs::path& dest) {
    static unsigned counter = 0;
    return (dest.parent_path() / ("." + dest.filename().string() + "." + std::to_string(getpid()) + "-" +
                                  std::to_string(counter++) + ".tmp"))
        .string();
}

std::string FolderName(const fs::path& dest) {
    return dest.parent_path().empty() ? std::string(".") : dest.parent_path().string();
}

#ifdef _WIN32

void WriteAtomically(const fs::path& dest, const std::vector<uint8_t>& bytes) {
    std::FILE* f = nullptr;
    std::string temporary;
    for (int attempt = 0; attempt < 100 && f == nullptr; ++attempt) {
        temporary = HiddenName(dest);
        f = std::fopen(temporary.c_str(), "wbx");
        if (f == nullptr && errno != EEXIST) break;
    }
    if (f == nullptr) throw ToolError("cannot create a file in " + FolderName(dest) + ": " + SystemError());
    SetTemporary(temporary);
    auto fail = [&](const std::string& reason) {
        if (f != nullptr) std::fclose(f);
        std::remove(temporary.c_str());
        g_haveTemporary = 0;
        throw ToolError("cannot write " + dest.string() + ": " + reason);
    };
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) fail(SystemError());
    const int closed = std::fclose(f);
    f = nullptr;
    if (closed != 0) fail(SystemError());
    std::error_code ec;
    fs::rename(temporary, dest, ec);
    if (ec) fail(ec.message());
    g_haveTemporary = 0;
}

#else

// Writes every byte, through short writes and interruptions.
bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
    const uint8_t* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Closes, keeping the error of close itself.
    bool Close() {
        const int f = fd;
        fd = -1;
        return ::close(f) == 0;
    }
};

// Holds off SIGINT, SIGTERM and SIGHUP while a hidden name is made and
// recorded for the handler, so that a signal never finds a name made but not
// yet known (left behind), nor one known but not made (someone else's).
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        sigaddset(&held, SIGINT);
        sigaddset(&held, SIGTERM);
        sigaddset(&held, SIGHUP);
        sigprocmask(SIG_BLOCK, &held, &before_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }

private:
    sigset_t before_;
};

// Tests use this to take the path of file systems without O_TMPFILE.
bool UnnamedTemporariesAllowed() {
    const char* v = std::getenv("SCANBAND_NO_UNNAMED_TEMPORARY");
    return v == nullptr || *v == '\0' || std::strcmp(v, "0") == 0;
}

// What a new or replaced file's bits and owner are to be.
struct Keep {
    bool replacing = false;
    struct stat st {};
};

void ApplyKeep(int fd, const Keep& keep) {
    if (!keep.replacing) return;
    // Root replacing someone's file gives it back to them; anyone else
    // cannot, and the file is then theirs, as with any editor.
    if (::geteuid() == 0) (void)::fchown(fd, keep.st.st_uid, keep.st.st_gid);
    (void)::fchmod(fd, keep.st.st_mode & 07777);
}

// The bytes, complete on disk, then the name: there is never a moment when
// the destination holds part of a page.
void WriteAtomically(const fs::path& dest, const std::vector<uint8_t>& bytes, const Keep& keep) {
    const std::string folder = FolderName(dest);
    const std::string name = dest.string();
    Fd f;
#ifdef O_TMPFILE
    if (UnnamedTemporariesAllowed()) {
        f.fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        // Unsupported here (EOPNOTSUPP; EISDIR on kernels that predate it):
        // the hidden name below. Any other error is the folder's and says so.
        if (f.fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            throw ToolError("cannot create a file in " + folder + ": " + SystemError());
        }
    }
    if (f.fd >= 0) {
        auto fail = [&](const std::string& reason) { throw ToolError("cannot write " + name + ": " + reason); };
        if (!WriteAll(f.fd, bytes)) fail(SystemError());
        ApplyKeep(f.fd, keep);
        if (::fsync(f.fd) != 0 && errno != EINVAL) fail(SystemError());
        const std::string self = "/proc/self/fd/" + std::to_string(f.fd);
        // A new file takes its name in one step. A file already there is
        // replaced by a rename, the only atomic replacement: the page gets a
        // hidden name for the moment between the two calls.
        if (!keep.replacing && ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return;
        }
        if (!keep.replacing && errno != EEXIST) fail(SystemError());
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string temporary = HiddenName(dest);
            {
                SignalsHeld held;
                if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                    if (errno == EEXIST) continue;
                    fail(SystemError());
                }
                SetTemporary(temporary);
            }
            const bool renamed = ::rename(temporary.c_str(), name.c_str()) == 0;
            const std::string reason = renamed ? std::string() : SystemError();
            SignalsHeld held;
            if (!renamed) ::unlink(temporary.c_str());
            g_haveTemporary = 0;
            if (!renamed) fail(reason);
            return;
        }
        fail("no free temporary name");
    }
#endif
    // A hidden temporary file, renamed into place. Exclusive creation: never
    // write through someone else's file.
    std::string temporary;
    {
        SignalsHeld held;
        for (int attempt = 0; attempt < 100 && f.fd < 0; ++attempt) {
            temporary = HiddenName(dest);
            f.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (f.fd < 0 && errno != EEXIST) break;
        }
        if (f.fd < 0) throw ToolError("cannot create a file in " + folder + ": " + SystemError());
        SetTemporary(temporary);
    }
    auto fail = [&](const std::string& reason) {
        SignalsHeld held;
        ::unlink(temporary.c_str());
        g_haveTemporary = 0;
        throw ToolError("cannot write " + name + ": " + reason);
    };
    if (!WriteAll(f.fd, bytes)) fail(SystemError());
    ApplyKeep(f.fd, keep);
    if (::fsync(f.fd) != 0 && errno != EINVAL) fail(SystemError());
    if (!f.Close()) fail(SystemError());
    // Renamed, the name is the page's: the handler must not remove it.
    SignalsHeld held;
    if (::rename(temporary.c_str(), name.c_str()) != 0) fail(SystemError());
    g_haveTemporary = 0;
}

// A device, FIFO or the like takes the bytes as they are: it is never
// replaced, and it has no folder to put a temporary file in.
void WriteStraight(const std::string& dest, const struct stat& st, const std::vector<uint8_t>& bytes) {
    Fd f;
    if (S_ISSOCK(st.st_mode)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (dest.size() >= sizeof address.sun_path) throw ToolError("cannot write " + dest + ": name too long");
        std::memcpy(address.sun_path, dest.c_str(), dest.size() + 1);
        f.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (f.fd < 0 || ::connect(f.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw ToolError("cannot write " + dest + ": " + SystemError());
        }
    } else {
        // A regular file reached through /dev/stdout and the like is the
        // stream the caller redirected: start it afresh.
        const int truncate = S_ISREG(st.st_mode) ? O_TRUNC : 0;
        f.fd = ::open(dest.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | truncate);
        if (f.fd < 0) throw ToolError("cannot write " + dest + ": " + SystemError());
    }
    if (!WriteAll(f.fd, bytes) || !f.Close()) throw ToolError("cannot write " + dest + ": " + SystemError());
}

// Names that stand for a stream this process already holds open.
bool NamesAnOpenStream(const std::string& dest) {
    for (const char* prefix : {"/dev/stdout", "/dev/stderr", "/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"}) {
        if (dest.compare(0, std::strlen(prefix), prefix) == 0) return true;
    }
    return false;
}

// Follows a chain of symbolic links to the name at its end, which need not
// exist yet.
std::string FollowLinks(std::string path) {
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size()) {
            throw ToolError("cannot follow the link " + path + ": " + SystemError());
        }
        const fs::path next(std::string(target.data(), static_cast<size_t>(n)));
        path = next.is_absolute() ? next.string() : (fs::path(path).parent_path() / next).string();
    }
    throw ToolError("cannot follow the link " + path + ": too many levels of links");
}

#endif  // _WIN32

}  // namespace

void InstallInterruptCleanup() {
    std::signal(SIGINT, RemoveTemporaryAndStop);
    std::signal(SIGTERM, RemoveTemporaryAndStop);
#ifdef SIGHUP
    std::signal(SIGHUP, RemoveTemporaryAndStop);
#endif
}

bool IsStandardOutputStream(const std::string& destination) {
    if (IsStandardOutput(destination)) return true;
#ifdef _WIN32
    return false;
#else
    struct stat named, out;
    return ::stat(destination.c_str(), &named) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 &&
           named.st_dev == out.st_dev && named.st_ino == out.st_ino;
#endif
}

void WriteOutput(const std::string& destination, const std::vector<uint8_t>& bytes) {
#ifdef _WIN32
    if (IsStandardOutput(destination)) {
        _setmode(_fileno(stdout), 0x8000 /* _O_BINARY */);
        if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
            throw ToolError("cannot write to standard output: " + SystemError());
        }
        return;
    }
    std::error_code ec;
    if (fs::is_directory(destination, ec)) throw ToolError("cannot write " + destination + ": it is a folder");
    WriteAtomically(fs::path(destination), bytes);
#else
    if (IsStandardOutput(destination)) {
        std::fflush(stdout);
        if (!WriteAll(STDOUT_FILENO, bytes)) throw ToolError("cannot write to standard output: " + SystemError());
        return;
    }
    struct stat st;
    if (::stat(destination.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw ToolError("cannot write " + destination + ": it is a folder");
        if (!S_ISREG(st.st_mode) || NamesAnOpenStream(destination)) {
            WriteStraight(destination, st, bytes);
            return;
        }
        Keep keep;
        keep.replacing = true;
        keep.st = st;
        // The file at the end of any links is the one replaced, in its own
        // folder; the links stay links.
        WriteAtomically(fs::path(FollowLinks(destination)), bytes, keep);
        return;
    }
    if (errno != ENOENT) throw ToolError("cannot write " + destination + ": " + SystemError());
    // Nothing there, or a link to a name not yet taken: that name is made.
    WriteAtomically(fs::path(FollowLinks(destination)), bytes, Keep{});
#endif
}

}  // namespace sbtool
