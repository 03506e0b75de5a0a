#include "output_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include "image.h"

namespace sbtool {

namespace {

// The temporary file being written, for the signal handler.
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

}  // namespace

void InstallInterruptCleanup() {
    std::signal(SIGINT, RemoveTemporaryAndStop);
    std::signal(SIGTERM, RemoveTemporaryAndStop);
#ifdef SIGHUP
    std::signal(SIGHUP, RemoveTemporaryAndStop);
#endif
}

void WriteFileAtomically(const std::string& destination, const std::vector<uint8_t>& bytes) {
    namespace fs = std::filesystem;
    const fs::path dest(destination);
    std::error_code ec;
    if (fs::is_directory(dest, ec)) throw ToolError("cannot write " + destination + ": it is a folder");
    fs::path dir = dest.parent_path();
    static unsigned counter = 0;
    std::FILE* f = nullptr;
    std::string temporary;
    for (int attempt = 0; attempt < 100 && f == nullptr; ++attempt) {
        temporary = (dir / ("." + dest.filename().string() + "." + std::to_string(getpid()) + "-" +
                            std::to_string(counter++) + ".tmp"))
                        .string();
        // Exclusive creation: never write through someone else's file.
        f = std::fopen(temporary.c_str(), "wbx");
        if (f == nullptr && errno != EEXIST) break;
    }
    if (f == nullptr) {
        throw ToolError("cannot create a file in " + (dir.empty() ? std::string(".") : dir.string()) +
                        ": " + std::strerror(errno));
    }
    SetTemporary(temporary);
    auto fail = [&](const std::string& reason) {
        if (f != nullptr) std::fclose(f);
        std::remove(temporary.c_str());
        g_haveTemporary = 0;
        throw ToolError("cannot write " + destination + ": " + reason);
    };
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        fail(std::strerror(errno));
    }
    if (std::fflush(f) != 0) fail(std::strerror(errno));
#ifndef _WIN32
    // Complete on disk before it takes the destination's name.
    if (::fsync(fileno(f)) != 0 && errno != EINVAL) fail(std::strerror(errno));
#endif
    const int closed = std::fclose(f);
    f = nullptr;
    if (closed != 0) fail(std::strerror(errno));
    fs::rename(temporary, dest, ec);
    if (ec) fail(ec.message());
    g_haveTemporary = 0;
}

}  // namespace sbtool
