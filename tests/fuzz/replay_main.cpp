// Runs the fuzz target over saved inputs (files, or every file of the
// folders given), for builds without libFuzzer: the seed corpus and every
// input that once found a fault are replayed by the ordinary test run.
// With --digests it prints, for every input, a digest of all that the
// session handed back to the host and traced: two builds that print the
// same lines behave the same on those inputs, byte for byte.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" uint64_t ScanbandLastSessionDigest();

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::vector<fs::path> inputs;
    bool digests = false;
    for (int a = 1; a < argc; ++a) {
        if (std::string(argv[a]) == "--digests") {
            digests = true;
            continue;
        }
        const fs::path path(argv[a]);
        if (fs::is_directory(path)) {
            for (const auto& entry : fs::directory_iterator(path))
                if (entry.is_regular_file()) inputs.push_back(entry.path());
        } else {
            inputs.push_back(path);
        }
    }
    std::sort(inputs.begin(), inputs.end());
    for (const auto& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        if (digests) {
            std::printf("%016llx %s\n", static_cast<unsigned long long>(ScanbandLastSessionDigest()),
                        path.filename().string().c_str());
        }
    }
    std::printf("%zu sessions replayed\n", inputs.size());
    return inputs.empty() ? 1 : 0;
}
