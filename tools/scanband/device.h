// Scanning from a device through SANE's C library, as a scanning frontend
// does: the device's options set by name, then page after page (an
// automatic document feeder until it is empty), each page's lines handed on
// as sane_read delivers them.
#pragma once

#ifdef SCANBAND_TOOL_SANE

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver.h"
#include "image.h"
#include "options.h"

namespace sbtool {

// "test:0: Noname frontend-tester virtual device" and the like. Throws
// ToolError.
std::vector<std::string> ListDevices();

class Device {
public:
    // Opens the device and sets what the options ask: --source, --mode,
    // --scan-dpi, every --device-option. Throws ToolError.
    explicit Device(const Options& options);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Whether the source is a document feeder, read until it is empty.
    bool Feeder() const { return feeder_; }
    // The resolution the device scans at.
    int32_t Dpi() const { return dpi_; }
    // Starts the next page: false when the feeder is empty after the first.
    // Throws ToolError.
    bool StartPage();
    // The page's lines, from sane_read, for ScanPage.
    std::unique_ptr<RowSource> PageRows();
    // Ends the scan (sane_cancel), as after the last page.
    void Stop();

private:
    class PageLines;
    void Set(const std::string& name, const std::string& value, bool required);

    void* handle_ = nullptr;
    std::string name_;
    bool feeder_ = false;
    int32_t dpi_ = 0;
    int pages_ = 0;
    int64_t maxPixels_ = 0;
};

// Ctrl-C (SIGINT), SIGTERM or SIGHUP while a device scans cancels the scan
// (sane_cancel, which SANE allows from a signal handler): the page being
// read fails with "cancelled" and nothing of it is written.
void CatchInterruptsWhileScanning(Device* device);
bool ScanWasCancelled();

}  // namespace sbtool

#endif  // SCANBAND_TOOL_SANE
