// Pages of a batch in worker processes. The library has one handler a
// process, so pages run side by side only in processes of their own; each
// worker sets up its own handler and takes one page at a time from the
// parent, which reports the outcomes in page order.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace sbtool {

// What became of one page: what it prints on standard output (the summary)
// and on standard error (its messages), whether it failed or was skipped
// (a blank page), its facts (--analyze), and what it hands to the parent
// for a document of every page (a PDF page's image).
struct PageOutcome {
    bool failed = false;
    bool skipped = false;
    std::string out;
    std::string err;
    std::string facts;
    std::string data;
};

struct WorkerCalls {
    std::function<bool()> start;                   // in each worker, before its first page
    std::function<PageOutcome(size_t page)> run;   // in a worker, for one page
    std::function<void()> end;                     // in each worker, after its last page
    std::function<void(size_t page, const PageOutcome&)> done;  // in the parent, in page order
    std::function<PageOutcome(size_t page, const std::string& why)> lost;  // in the parent: a page no worker finished
    std::function<void(size_t finished, size_t pages)> progress;  // in the parent, as pages finish
};

// Whether this build can run workers (not on Windows).
bool WorkersSupported();

// Runs pages 0 .. pages - 1 in `workers` processes. A worker that dies
// fails the page it had, and another takes its place for the rest. Returns
// how workers that had done their pages ended, where that was not well
// (an exit status or a signal): the run has then failed too.
std::vector<std::string> RunInWorkers(size_t pages, size_t workers, const WorkerCalls& calls);

}  // namespace sbtool
