// Output files appear whole or not at all, and what stands at the
// destination is written through, never replaced by something else:
// * "-" is standard output;
// * a device, FIFO or socket (and /dev/stdout and the like) is written
//   straight into;
// * a symbolic link's target is written, in the target's folder;
// * a regular file is written under no name at all (Linux: an unnamed
//   temporary file, given its name when complete) or, where the file system
//   cannot do that, under a hidden temporary name renamed into place; a file
//   that is replaced keeps its permission bits (and, for root, its owner).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sbtool {

// Throws ToolError; leaves neither the destination changed nor a temporary
// file behind when it fails.
void WriteOutput(const std::string& destination, const std::vector<uint8_t>& bytes);

// Removes a hidden temporary file still being written when the process is
// stopped by SIGINT, SIGTERM or SIGHUP (an unnamed one needs no help).
void InstallInterruptCleanup();

// True for "-": the page goes to standard output.
inline bool IsStandardOutput(const std::string& destination) { return destination == "-"; }

// True for "-" and for any name of the stream standard output already is
// (/dev/stdout, /proc/self/fd/1, the file it was redirected to): the page's
// summary then goes to standard error.
bool IsStandardOutputStream(const std::string& destination);

}  // namespace sbtool
