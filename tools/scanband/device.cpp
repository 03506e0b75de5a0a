/*
 * Drives a scanner through SANE, from listing and opening a device to handing out the pixel rows
 * of each page. The constructor applies the options and reads back what the device settled on.
 * After that the order is StartPage, then PageRows, then the rows themselves from top to bottom,
 * and again for the next page of a feeder. An interrupt only sets a process-wide flag, which
 * StartPage and the reading loop turn into a "cancelled" error. Failures reported by SANE while
 * opening, setting options or scanning become a ToolError.
 */
#ifdef SCANBAND_TOOL_SANE

#include "device.h"

#include <sane/sane.h>

#include "readers.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <signal.h>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace sbtool {

namespace {

std::string Status(SANE_Status s) { return sane_strstatus(s); }

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// SANE is set up once for the process, and taken down at its end.
void InitialiseSane() {
    static bool done = false;
    if (done) return;
    SANE_Int version = 0;
    const SANE_Status s = sane_init(&version, nullptr);
    if (s != SANE_STATUS_GOOD) throw ToolError("SANE cannot start: " + Status(s));
    // Registered only after sane_init succeeded, so sane_exit never runs without it; a failed
    // start leaves done false and the next call tries again.
    std::atexit([] { sane_exit(); });
    done = true;
}

// The one object the handler writes; volatile sig_atomic_t is the type the language lets a signal
// handler store to.
volatile std::sig_atomic_t g_cancelled = 0;

// The handler only notes the interrupt: the scan is cancelled by the reading
// loop, outside the handler. Backends are not safe to enter from a signal
// handler in practice (SANE's test backend joins its reader thread there,
// which deadlocks when the interrupted thread holds the allocator's lock).
// The handler is installed without SA_RESTART, so a read blocked in the
// backend returns at once, and with SA_RESETHAND, so a second interrupt
// stops a tool whose device no longer answers.
extern "C" void CancelScan(int) { g_cancelled = 1; }

// The option of this name and its number, or null.
const SANE_Option_Descriptor* Find(SANE_Handle h, const std::string& name, SANE_Int* number) {
    // Option 0 of a SANE device holds the number of options, itself included, so the search runs
    // from 1 to count - 1.
    SANE_Int count = 0;
    if (sane_control_option(h, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD) return nullptr;
    for (SANE_Int i = 1; i < count; ++i) {
        const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, i);
        // A descriptor may have no name, and comparing a std::string with a null pointer is
        // undefined, hence both null checks first.
        if (d != nullptr && d->name != nullptr && name == d->name) {
            *number = i;
            // The descriptor belongs to the backend and must not be freed; *number is written only
            // when the option is found.
            return d;
        }
    }
    return nullptr;
}

// The values a string option may take, as a list for messages.
std::string Choices(const SANE_Option_Descriptor* d) {
    std::string list;
    if (d->constraint_type != SANE_CONSTRAINT_STRING_LIST) return list;
    for (const SANE_String_Const* s = d->constraint.string_list; *s != nullptr; ++s) {
        list += (list.empty() ? "" : ", ") + std::string(*s);
    }
    return list;
}

// False also for a missing option or one without a string list, so the constructor falls back to
// "Gray" when it cannot confirm "Lineart".
bool Offers(const SANE_Option_Descriptor* d, const std::string& value) {
    if (d == nullptr || d->constraint_type != SANE_CONSTRAINT_STRING_LIST) return false;
    for (const SANE_String_Const* s = d->constraint.string_list; *s != nullptr; ++s)
        if (Lower(*s) == Lower(value)) return true;
    return false;
}

// A missing option gives false, and one without a word list gives true, which leaves the decision
// to the device.
bool OffersWord(SANE_Handle h, const std::string& name, SANE_Word value) {
    SANE_Int n = 0;
    const SANE_Option_Descriptor* d = Find(h, name, &n);
    if (d == nullptr || d->constraint_type != SANE_CONSTRAINT_WORD_LIST) return d != nullptr;
    // The first word is the length of the list: {3, 75, 150, 300} offers 75, 150 and 300, at
    // indexes 1 to 3.
    for (SANE_Int i = 1; i <= d->constraint.word_list[0]; ++i)
        if (d->constraint.word_list[i] == value) return true;
    return false;
}

}  // namespace

std::vector<std::string> ListDevices() {
    InitialiseSane();
    const SANE_Device** list = nullptr;
    // SANE_FALSE asks for network devices as well as local ones. The list stays SANE's property,
    // so its text is copied into the result.
    const SANE_Status s = sane_get_devices(&list, SANE_FALSE);
    if (s != SANE_STATUS_GOOD) throw ToolError("SANE cannot list its devices: " + Status(s));
    std::vector<std::string> out;
    for (const SANE_Device** d = list; *d != nullptr; ++d) {
        out.push_back(std::string((*d)->name) + ": " + (*d)->vendor + " " + (*d)->model + " " + (*d)->type);
    }
    return out;
}

Device::Device(const Options& o) : name_(o.device), maxPixels_(o.maxPixels) {
    InitialiseSane();
    SANE_Handle h = nullptr;
    const SANE_Status s = sane_open(o.device.c_str(), &h);
    if (s != SANE_STATUS_GOOD) {
        throw ToolError("cannot open the device " + o.device + ": " + Status(s) +
                        " (scanband -L lists the devices SANE finds)");
    }
    // Set takes the handle from handle_, so this must come before the first call to it.
    handle_ = h;
    // The order of the settings matters: source, mode and resolution come first and the named
    // device options last, so a device option can override what the page settings chose.
    if (!o.source.empty()) Set("source", o.source, true);
    // The device scans the kind of page asked for: Lineart where it has it,
    // else gray, from which the library makes the page black and white.
    if (o.page.depth != 0) {
        SANE_Int n = 0;
        const SANE_Option_Descriptor* mode = Find(h, "mode", &n);
        const char* wanted = o.page.depth == 24 ? "Color" : o.page.depth == 8 ? "Gray" : "Lineart";
        if (o.page.depth == 1 && !Offers(mode, wanted)) wanted = "Gray";
        // A device without a mode option is left as it is; calling Set for it would throw, since
        // the option is passed as required.
        if (mode != nullptr) Set("mode", wanted, true);
    }
    if (o.page.scanDpi != 0) Set("resolution", std::to_string(o.page.scanDpi), true);
    for (const auto& [name, value] : o.deviceOptions) Set(name, value, true);
    // The source is read back rather than taken from the options, so a source set by a device
    // option, or the device's own default, counts too.
    SANE_Int n = 0;
    const SANE_Option_Descriptor* source = Find(h, "source", &n);
    if (source != nullptr && source->type == SANE_TYPE_STRING) {
        // One zero byte more than the option's size keeps the text terminated even if the backend
        // fills the whole size.
        std::vector<char> value(static_cast<size_t>(std::max<SANE_Int>(source->size, 1)) + 1, '\0');
        if (sane_control_option(h, n, SANE_ACTION_GET_VALUE, value.data(), nullptr) == SANE_STATUS_GOOD) {
            const std::string v = Lower(value.data());
            feeder_ = v.find("feeder") != std::string::npos || v.find("adf") != std::string::npos ||
                      v.find("duplex") != std::string::npos;
        }
    }
    const SANE_Option_Descriptor* resolution = Find(h, "resolution", &n);
    if (resolution != nullptr) {
        SANE_Word v = 0;
        if (sane_control_option(h, n, SANE_ACTION_GET_VALUE, &v, nullptr) == SANE_STATUS_GOOD) {
            // SANE's fixed-point numbers carry 16 fraction bits: 19660800 / 65536 is 300 dpi.
            // Integer options hold the dpi directly.
            dpi_ = resolution->type == SANE_TYPE_FIXED ? static_cast<int32_t>(std::lround(SANE_UNFIX(v))) : v;
        }
    }
    // dpi_ is still 0 when there is no resolution option or it could not be read, so those cases
    // get the default as well.
    if (dpi_ < kMinDpi || dpi_ > kMaxDpi) dpi_ = kDefaultScanDpi;
}

Device::~Device() {
    if (handle_ == nullptr) return;
    // Ends a scan that an error or a cancel left running, before the handle is closed.
    sane_cancel(handle_);
    sane_close(handle_);
}

// Converts the text to the option's own type and sends it to the device. With required false only
// a missing option is passed over; an inactive option, a bad value or a refusal by the device
// still throws.
void Device::Set(const std::string& name, const std::string& value, bool required) {
    SANE_Handle h = handle_;
    SANE_Int n = 0;
    const SANE_Option_Descriptor* d = Find(h, name, &n);
    const std::string what = name_ + ": option " + name + " = " + value;
    if (d == nullptr) {
        if (!required) return;
        throw ToolError(what + ": the device has no option " + name + " (scanimage -d " + name_ +
                        " --help lists those it has)");
    }
    // Whether an option is active can depend on others already set, so the order of the calls can
    // decide if this passes.
    if (!SANE_OPTION_IS_ACTIVE(d->cap) || !SANE_OPTION_IS_SETTABLE(d->cap)) {
        throw ToolError(what + ": the option cannot be set now (inactive, or read-only)");
    }
    SANE_Status s = SANE_STATUS_GOOD;
    SANE_Int info = 0;
    auto number = [&](double* out) {
        char* end = nullptr;
        *out = std::strtod(value.c_str(), &end);
        // The whole text must be a number: "300dpi" stops at the d and is refused. Empty text
        // needs its own test, because strtod stops at its terminator too.
        if (value.empty() || *end != '\0') throw ToolError(what + ": '" + value + "' is not a number");
    };
    switch (d->type) {
        case SANE_TYPE_BOOL: {
            const std::string v = Lower(value);
            SANE_Bool b = v == "yes" || v == "true" || v == "1" || v == "on";
            if (!b && v != "no" && v != "false" && v != "0" && v != "off") {
                throw ToolError(what + ": give yes or no");
            }
            s = sane_control_option(h, n, SANE_ACTION_SET_VALUE, &b, &info);
            break;
        }
        case SANE_TYPE_INT:
        case SANE_TYPE_FIXED: {
            double v = 0;
            number(&v);
            // SANE_FIX scales by 65536, so 2.5 becomes 163840; an integer option rounds to the
            // nearest, so 299.6 becomes 300.
            SANE_Word w = d->type == SANE_TYPE_FIXED ? SANE_FIX(v) : static_cast<SANE_Word>(std::lround(v));
            // The list is checked after rounding, and for integer options only; a fixed-point
            // value is judged by the device in the call below.
            if (d->type == SANE_TYPE_INT && !OffersWord(h, name, w)) {
                throw ToolError(what + ": the device does not offer " + value);
            }
            s = sane_control_option(h, n, SANE_ACTION_SET_VALUE, &w, &info);
            break;
        }
        case SANE_TYPE_STRING: {
            // A value from the device's list, in any case of letters.
            std::string v = value;
            if (d->constraint_type == SANE_CONSTRAINT_STRING_LIST) {
                bool found = false;
                for (const SANE_String_Const* c = d->constraint.string_list; *c != nullptr && !found; ++c) {
                    if (Lower(*c) == Lower(value)) {
                        // The device's own spelling is sent, not the user's: "color" goes out as
                        // "Color" if the list has it so.
                        v = *c;
                        found = true;
                    }
                }
                // "ADF" for the feeder, whatever the device calls it.
                for (const SANE_String_Const* c = d->constraint.string_list; *c != nullptr && !found; ++c) {
                    const std::string offered = Lower(*c);
                    // Reached only without a direct match, and the first fitting entry wins: with
                    // "Flatbed", "ADF Front" and "ADF Duplex" on offer, "adf" picks "ADF Front".
                    if (Lower(value) == "adf" &&
                        (offered.find("feeder") != std::string::npos || offered.find("adf") != std::string::npos)) {
                        v = *c;
                        found = true;
                    }
                }
                if (!found) throw ToolError(what + ": the device offers " + Choices(d));
            }
            std::vector<char> buffer(static_cast<size_t>(std::max<SANE_Int>(d->size, 1)) + 1, '\0');
            // Keeps the copy below inside the buffer: v.size() + 1 bytes are copied, so 33 bytes
            // of buffer take 32 characters and the terminator.
            if (v.size() >= buffer.size()) throw ToolError(what + ": the value is too long");
            std::memcpy(buffer.data(), v.c_str(), v.size() + 1);
            s = sane_control_option(h, n, SANE_ACTION_SET_VALUE, buffer.data(), &info);
            break;
        }
        case SANE_TYPE_BUTTON:
            // A button has no value; setting it triggers its action.
            s = sane_control_option(h, n, SANE_ACTION_SET_VALUE, nullptr, &info);
            break;
        default:
            throw ToolError(what + ": options of this kind cannot be set from the command line");
    }
    if (s != SANE_STATUS_GOOD) throw ToolError(what + ": " + Status(s));
}

bool Device::StartPage() {
    const SANE_Status s = sane_start(handle_);
    // An empty feeder is the normal end once a page has started, but an error before the first
    // one.
    if (s == SANE_STATUS_NO_DOCS && pages_ > 0) return false;
    if (s == SANE_STATUS_NO_DOCS) throw ToolError("the document feeder is empty: load the pages, then scan");
    // The flag is tested before the general failure, so an interrupted start reports "cancelled"
    // whatever status the backend gave.
    if (s == SANE_STATUS_CANCELLED || g_cancelled) throw ToolError("cancelled");
    if (s != SANE_STATUS_GOOD) throw ToolError("cannot start the scan: " + Status(s));
    ++pages_;
    return true;
}

void Device::Stop() { sane_cancel(handle_); }

// The lines of one page as sane_read delivers them, turned into the tool's
// pixels: 1-bit lines inverted (SANE's 1 is black), 16-bit samples rounded
// to 8 bits, padding past a line's pixels dropped.
class Device::PageLines : public RowSource {
public:
    // The handle is borrowed from the Device, which must outlive this object.
    PageLines(SANE_Handle h, const std::string& name, const SANE_Parameters& p, PixelFormat format)
        : RowSource(p.pixels_per_line, p.lines, format), handle_(h), name_(name), params_(p),
          lines_() {}

    // Bands must be asked for in order, top to bottom, without gaps or repeats: sane_read only
    // moves forward, and first serves the error messages alone. The returned pointer is good until
    // the next call, which reuses the buffer.
    const uint8_t* Rows(int32_t first, int32_t count) override {
        const size_t rowBytes = RowBytes(format, width);
        const size_t lineBytes = static_cast<size_t>(params_.bytes_per_line);
        // The band's lines in as few sane_read calls as the device allows.
        lines_.resize(lineBytes * static_cast<size_t>(count));
        Read(first, lines_.data(), lines_.size(), lineBytes);
        out_.resize(rowBytes * static_cast<size_t>(count));
        for (int32_t r = 0; r < count; ++r) {
            const uint8_t* line = lines_.data() + lineBytes * static_cast<size_t>(r);
            uint8_t* dst = out_.data() + rowBytes * static_cast<size_t>(r);
            if (params_.depth == 16) {
                for (size_t i = 0; i < rowBytes; ++i) {
                    uint16_t v;
                    std::memcpy(&v, line + 2 * i, 2);  // the host's byte order
                    dst[i] = Reduce16(v);
                }
            } else if (params_.depth == 1) {
                for (size_t i = 0; i < rowBytes; ++i) dst[i] = static_cast<uint8_t>(~line[i]);
                // Inverting also flips the unused bits of the last byte, so they are cleared: at
                // width 10 the mask is 0xFF << 6, cut to 0xC0, which keeps the two real pixels.
                if (width % 8 != 0) dst[rowBytes - 1] &= static_cast<uint8_t>(0xFF << (8 - width % 8));
            } else {
                // Lines may be longer than rowBytes but not shorter; PageRows has checked that.
                std::memcpy(dst, line, rowBytes);
            }
        }
        return out_.data();
    }

private:
    // `size` bytes of lines from line `first` on.
    void Read(int32_t first, uint8_t* data, size_t size, size_t lineBytes) {
        size_t got = 0;
        // sane_read may deliver less than was asked for, even part of a line, so the loop runs
        // until the band is full.
        while (got < size) {
            // SANE_Int is signed 32-bit, so a larger band is asked for in pieces.
            const SANE_Int most = static_cast<SANE_Int>(std::min<size_t>(size - got, INT32_MAX));
            SANE_Int n = 0;
            const SANE_Status s = sane_read(handle_, data + got, most, &n);
            // Whole lines received so far: with first 64, 100-byte lines and 250 bytes in, this is
            // 66.
            const int32_t line = first + static_cast<int32_t>(got / lineBytes);
            // Here the handler's note takes effect: a read cut short by a signal may return any
            // status, so the flag is tested ahead of the others.
            if (s == SANE_STATUS_CANCELLED || g_cancelled) throw ToolError("cancelled");
            if (s == SANE_STATUS_EOF) {
                throw ToolError("the device ended the page after " + std::to_string(line) + " of its " +
                                std::to_string(height) + " lines");
            }
            if (s != SANE_STATUS_GOOD) {
                throw ToolError("reading line " + std::to_string(line + 1) + " of " + std::to_string(height) +
                                " failed: " + Status(s));
            }
            got += static_cast<size_t>(std::max<SANE_Int>(n, 0));
        }
    }

    SANE_Handle handle_;
    std::string name_;
    SANE_Parameters params_;
    std::vector<uint8_t> lines_;
    std::vector<uint8_t> out_;
};

// Call it after StartPage succeeded: SANE guarantees exact parameters only once the scan has
// started. The checks here are what PageLines relies on when it converts lines without testing
// them again.
std::unique_ptr<RowSource> Device::PageRows() {
    SANE_Parameters p;
    const SANE_Status s = sane_get_parameters(handle_, &p);
    if (s != SANE_STATUS_GOOD) throw ToolError("the device gives no page parameters: " + Status(s));
    if (!p.last_frame || (p.format != SANE_FRAME_GRAY && p.format != SANE_FRAME_RGB)) {
        throw ToolError("the device sends the page in separate colour frames (three-pass), which scanband does not "
                        "take; scan in one pass");
    }
    // SANE reports -1 lines when the height is not known in advance.
    if (p.lines < 1) {
        throw ToolError("the device does not say how many lines the page has (a hand scanner): scanband needs the "
                        "page's height before it starts");
    }
    if (p.depth != 1 && p.depth != 8 && p.depth != 16) {
        throw ToolError("lines of " + std::to_string(p.depth) + " bits a sample are not supported");
    }
    if (p.depth == 1 && p.format == SANE_FRAME_RGB) throw ToolError("1-bit colour lines are not supported");
    ReadLimits limits;
    // Without a limit from the options, the default of ReadLimits stands.
    if (maxPixels_ > 0) limits.maxPixels = maxPixels_;
    CheckSize(p.pixels_per_line, p.lines, limits);
    const PixelFormat format = p.format == SANE_FRAME_RGB ? PixelFormat::Rgb
                               : p.depth == 1             ? PixelFormat::Bilevel
                                                          : PixelFormat::Gray;
    // 16-bit samples take two bytes each, so a gray line of 100 pixels needs at least 200 bytes
    // from the device.
    const size_t needed = RowBytes(format, p.pixels_per_line) * (p.depth == 16 ? 2 : 1);
    // The sign is tested first, since a negative count cast to size_t would pass as a huge one.
    if (p.bytes_per_line < 0 || static_cast<size_t>(p.bytes_per_line) < needed) {
        throw ToolError("the device's lines of " + std::to_string(p.bytes_per_line) + " bytes cannot hold " +
                        std::to_string(p.pixels_per_line) + " pixels");
    }
    return std::make_unique<PageLines>(handle_, name_, p, format);
}

void CatchInterruptsWhileScanning(Device*) {
    // Cleared before the handlers go in, so an interrupt that arrives right after is not wiped
    // out.
    g_cancelled = 0;
#ifdef SA_RESETHAND
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = CancelScan;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    // SA_RESETHAND works per signal: after one SIGINT the next SIGINT has its default effect,
    // while SIGTERM and SIGHUP still reach the handler.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
#else
    std::signal(SIGINT, CancelScan);
    std::signal(SIGTERM, CancelScan);
#endif
}

// Stays true until CatchInterruptsWhileScanning is called again.
bool ScanWasCancelled() { return g_cancelled != 0; }

}  // namespace sbtool

#endif  // SCANBAND_TOOL_SANE
