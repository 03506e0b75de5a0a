/*
 * Spreads the pages of a batch over forked processes and hands the outcomes back in page order;
 * the Windows build runs the pages one after another in the calling process instead. Each worker
 * has two pipes: page numbers go down one, and a fixed header followed by four byte strings comes
 * back on the other. The parent polls the result pipes, feeds a worker its next page once an
 * outcome is in, and replaces workers that die. Process ids are mirrored in a global table so that
 * the signal handler can find them.
 */
#include "batch.h"

#ifdef _WIN32

namespace sbtool {

bool WorkersSupported() { return false; }

// The worker count is ignored, and done directly follows each run, so page order needs no
// buffering. There is no process to lose, so the list of endings is empty.
std::vector<std::string> RunInWorkers(size_t pages, size_t, const WorkerCalls& calls) {
    calls.start();
    for (size_t i = 0; i < pages; ++i) calls.done(i, calls.run(i));
    calls.end();
    return {};
}

}  // namespace sbtool

#else

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include "output_file.h"

namespace sbtool {

namespace {

// Doubles as the "no more pages" message to a worker and as the mark of an idle one, so page
// numbers must stay below it.
constexpr uint32_t kNoPage = 0xFFFFFFFFu;
// The most a page may hand back: an uncompressed A3 colour page at 600 dpi
// and then some.
constexpr uint32_t kMostData = 1u << 30;

// The workers' ids, for the signal handler: an interrupted parent stops
// its workers, whose pages in progress then leave nothing.
constexpr size_t kMostWorkers = 1024;
volatile pid_t g_workers[kMostWorkers];
volatile std::sig_atomic_t g_workerCount = 0;

// After signalling the workers it restores the default action and raises the same signal again, so
// the parent still ends by that signal.
extern "C" void StopWorkersAndStop(int sig) {
    for (std::sig_atomic_t i = 0; i < g_workerCount; ++i) {
        // The test matters: kill with 0 or a negative id addresses whole groups of processes, not
        // one.
        if (g_workers[i] > 0) ::kill(g_workers[i], SIGTERM);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// A pipe may deliver a message in pieces, so this loops until n bytes are in. End of file gives
// false even after a partial read; n of 0 gives true without reading, which empty parts rely on.
bool ReadFull(int fd, void* data, size_t n) {
    auto* p = static_cast<uint8_t*>(data);
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool WriteFull(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const ssize_t put = ::write(fd, p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

// A page's outcome on the wire: page, failed and skipped, the four parts'
// lengths, the parts.
bool SendOutcome(int fd, uint32_t page, const PageOutcome& o) {
    // A refusal here ends the worker's loop; the parent then sees the pipe close and fails the
    // page.
    if (o.data.size() > kMostData) return false;
    // Six words in host byte order, which is enough between processes forked from one another. The
    // second word holds flags: 1 failed, 2 skipped, 3 both.
    const uint32_t head[6] = {page,
                              (o.failed ? 1u : 0u) | (o.skipped ? 2u : 0u),
                              static_cast<uint32_t>(o.out.size()),
                              static_cast<uint32_t>(o.err.size()),
                              static_cast<uint32_t>(o.facts.size()),
                              static_cast<uint32_t>(o.data.size())};
    std::string message(reinterpret_cast<const char*>(head), sizeof head);
    message += o.out;
    message += o.err;
    message += o.facts;
    // The data goes out on its own, so a large image is not copied into the message first.
    return WriteFull(fd, message.data(), message.size()) && WriteFull(fd, o.data.data(), o.data.size());
}

bool ReceiveOutcome(int fd, uint32_t* page, PageOutcome* o) {
    uint32_t head[6];
    // The lengths are checked before the resizes below, so a garbled header cannot ask for
    // gigabytes of text; each text part may have at most 16 MiB. On false, the outcome may be
    // partly filled and must not be used.
    if (!ReadFull(fd, head, sizeof head) || head[2] > (1u << 24) || head[3] > (1u << 24) || head[4] > (1u << 24) ||
        head[5] > kMostData) {
        return false;
    }
    *page = head[0];
    o->failed = (head[1] & 1u) != 0;
    o->skipped = (head[1] & 2u) != 0;
    o->out.resize(head[2]);
    o->err.resize(head[3]);
    o->facts.resize(head[4]);
    o->data.resize(head[5]);
    return ReadFull(fd, o->out.data(), o->out.size()) && ReadFull(fd, o->err.data(), o->err.size()) &&
           ReadFull(fd, o->facts.data(), o->facts.size()) && ReadFull(fd, o->data.data(), o->data.size());
}

[[noreturn]] void WorkerMain(int jobs, int results, const WorkerCalls& calls) {
    InstallInterruptCleanup();
    ::signal(SIGPIPE, SIG_DFL);
#ifdef __linux__
    // A parent killed outright takes its workers with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
    // Status 3 reaches the parent through waitpid, and a page already sent to this worker is then
    // reported as lost.
    if (!calls.start()) _exit(3);
    uint32_t page;
    // Ends on the no-page mark or when the parent closes the pipe, whichever is seen first.
    while (ReadFull(jobs, &page, sizeof page) && page != kNoPage) {
        const PageOutcome o = calls.run(page);
        if (!SendOutcome(results, page, o)) break;
    }
    calls.end();
    // _exit skips the exit handlers and static destructors inherited from the parent, and with
    // them the flushing of stdio, so that is done by hand.
    std::fflush(nullptr);
    _exit(0);
}

struct Worker {
    pid_t pid = -1;
    int jobs = -1;     // parent writes page numbers
    int results = -1;  // parent reads outcomes
    uint32_t page = kNoPage;  // the page it has, if any
};

Worker StartWorker(const WorkerCalls& calls, const std::vector<Worker>& others) {
    int jobs[2], results[2];
    if (::pipe(jobs) != 0) throw std::runtime_error(std::strerror(errno));
    if (::pipe(results) != 0) {
        ::close(jobs[0]);
        ::close(jobs[1]);
        throw std::runtime_error(std::strerror(errno));
    }
    // Text still buffered at the fork would exist in both processes and be printed twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::strerror(errno));
    if (pid == 0) {
        ::close(jobs[1]);
        ::close(results[0]);
        // A sibling's job pipe left open here would keep that sibling from seeing end of file when
        // the parent closes its own end.
        for (const Worker& w : others) {
            if (w.jobs >= 0) ::close(w.jobs);
            if (w.results >= 0) ::close(w.results);
        }
        WorkerMain(jobs[0], results[1], calls);
    }
    ::close(jobs[0]);
    ::close(results[1]);
    Worker w;
    w.pid = pid;
    w.jobs = jobs[1];
    w.results = results[0];
    return w;
}

// Expects a status from waitpid without options, which reports only ended processes: by a signal
// or by an exit status.
std::string HowItEnded(int status) {
    if (WIFSIGNALED(status)) {
        return std::string("the worker process was stopped by signal ") + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    }
    return "the worker process ended with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

bool WorkersSupported() { return true; }

std::vector<std::string> RunInWorkers(size_t pages, size_t count, const WorkerCalls& calls) {
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<Worker> workers;
    size_t next = 0, finished = 0, reported = 0, lost = 0;
    std::vector<std::string> endings;
    std::map<size_t, PageOutcome> waiting;  // outcomes not yet reported in order
    // Holds back outcomes that come early. If page 2 finishes first, it waits; page 0 is reported
    // on arrival, and page 1 then releases both 1 and 2.
    auto record = [&](size_t page, PageOutcome o) {
        waiting[page] = std::move(o);
        ++finished;
        for (auto it = waiting.find(reported); it != waiting.end(); it = waiting.find(reported)) {
            calls.done(reported, it->second);
            waiting.erase(it);
            ++reported;
        }
        if (calls.progress) calls.progress(finished, pages);
    };
    auto publish = [&] {
        // The count is zero while the table changes, so a signal arriving midway does not walk
        // half-written entries.
        g_workerCount = 0;
        for (size_t i = 0; i < workers.size() && i < kMostWorkers; ++i) g_workers[i] = workers[i].pid;
        g_workerCount = static_cast<std::sig_atomic_t>(std::min(workers.size(), kMostWorkers));
    };
    // Gives a worker its next page, or tells it there is none.
    auto feed = [&](Worker& w) {
        w.page = next < pages ? static_cast<uint32_t>(next++) : kNoPage;
        // With SIGPIPE ignored, writing to a dead worker fails instead of killing the parent.
        if (!WriteFull(w.jobs, &w.page, sizeof w.page) && w.page != kNoPage) {
            // It died before it could take the page: the page goes back.
            --next;
            w.page = kNoPage;
        }
        if (w.page == kNoPage) {
            ::close(w.jobs);
            w.jobs = -1;
        }
    };
    ::signal(SIGINT, StopWorkersAndStop);
    ::signal(SIGTERM, StopWorkersAndStop);
    ::signal(SIGHUP, StopWorkersAndStop);
    for (size_t i = 0; i < count && i < pages; ++i) {
        workers.push_back(StartWorker(calls, workers));
        publish();
        feed(workers.back());
    }
    while (reported < pages) {
        std::vector<pollfd> fds;
        for (const Worker& w : workers) fds.push_back({w.results, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::strerror(errno));
        }
        // The vector keeps its size in this loop, because fds[i] belongs to workers[i]; dead
        // workers are only marked, then removed afterwards.
        for (size_t i = 0; i < workers.size(); ++i) {
            if (fds[i].revents == 0) continue;
            Worker& w = workers[i];
            uint32_t page;
            PageOutcome o;
            const bool received = ReceiveOutcome(w.results, &page, &o);
            if (received && page == w.page) {
                record(page, std::move(o));
                feed(w);
                continue;
            }
            // The worker is gone (its end of the pipe closed) or talks
            // nonsense: its page fails, and a new worker takes over if pages
            // are left.
            if (received) ::kill(w.pid, SIGKILL);
            ::close(w.results);
            if (w.jobs >= 0) ::close(w.jobs);
            int status = 0;
            ::waitpid(w.pid, &status, 0);
            if (w.page != kNoPage) ++lost;
            w.pid = -1;
            w.results = w.jobs = -1;
            if (w.page == kNoPage) {
                // A worker without a page was expected to leave, so only a bad ending is noted.
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) endings.push_back(HowItEnded(status));
            } else {
                // Lost pages go through record too; otherwise reported would never reach pages and
                // the outer loop would not end.
                record(w.page, calls.lost(w.page, HowItEnded(status)));
            }
        }
        std::vector<Worker> alive;
        for (const Worker& w : workers) {
            if (w.pid > 0) alive.push_back(w);
        }
        workers.swap(alive);
        // Workers that die before their first page would be replaced for
        // ever: past one loss a page, the pages left fail.
        while (next < pages && workers.size() < count && lost <= pages) {
            workers.push_back(StartWorker(calls, workers));
            publish();
            feed(workers.back());
        }
        // Nobody is left to take the remaining pages, so they fail here and the count still
        // completes.
        if (workers.empty()) {
            while (next < pages) {
                const size_t page = next++;
                record(page, calls.lost(page, "no worker process could run it"));
            }
        }
        publish();
    }
    // These workers had not yet been reaped when the last page was reported. Closing the job pipe
    // comes before waitpid, so that one still waiting for a page can end.
    for (Worker& w : workers) {
        if (w.jobs >= 0) ::close(w.jobs);
        ::close(w.results);
        int status = 0;
        ::waitpid(w.pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) endings.push_back(HowItEnded(status));
    }
    g_workerCount = 0;
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    return endings;
}

}  // namespace sbtool

#endif  // _WIN32
