// Output files appear whole or not at all: each is written beside its
// destination under a temporary name and renamed into place when complete.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sbtool {

// Throws ToolError; leaves neither the destination changed nor a temporary
// file behind when it fails.
void WriteFileAtomically(const std::string& destination, const std::vector<uint8_t>& bytes);

// Removes a temporary file still being written when the process is stopped
// by a signal.
void InstallInterruptCleanup();

}  // namespace sbtool
