// A main for the fuzz targets where libFuzzer is not available: every file named on the
// command line, and every file in a folder named there, goes through the target once.
// Options ("-runs=0" and the like) belong to libFuzzer and are ignored, so both builds
// run a corpus with the same command.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool runFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A copy of exactly the input's size, so a read past its end is caught as libFuzzer would.
    std::vector<uint8_t> input(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(input.empty() ? nullptr : input.data(), input.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with('-')) continue;
        std::error_code ec;
        if (std::filesystem::is_directory(arg, ec)) {
            for (const auto& entry : std::filesystem::directory_iterator(arg, ec)) {
                if (entry.is_regular_file()) files.push_back(entry.path());
            }
        } else {
            files.emplace_back(arg);
        }
    }
    std::sort(files.begin(), files.end());
    // An empty corpus is a mistake in the test's path, not a pass.
    if (files.empty()) {
        std::fprintf(stderr, "no input files\n");
        return 1;
    }
    int failed = 0;
    for (const auto& f : files) failed += runFile(f) ? 0 : 1;
    std::printf("%zu inputs run, %d unreadable\n", files.size(), failed);
    return failed == 0 ? 0 : 1;
}
